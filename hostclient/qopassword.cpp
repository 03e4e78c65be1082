#include "hostclient/qopassword.h"

// The digest functions themselves, not the EVP interface: an EVP fetch loads
// the configuration and registers every algorithm of the default provider,
// about 2 MB of resident memory in each program that logs in to the host, for
// the one digest the host's login needs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <stdexcept>

namespace qopw {

std::string Md5HexText(const void* data, size_t len) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  constexpr unsigned n = MD5_DIGEST_LENGTH;
  MD5_CTX ctx;
  if (MD5_Init(&ctx) != 1 || MD5_Update(&ctx, data, len) != 1 || MD5_Final(digest, &ctx) != 1)
    throw std::runtime_error("MD5 digest failed (libcrypto)");
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "<";
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  out += '>';
  return out;
}

bool IsResponseForm(const std::string& s) {
  if (s.size() != 34 || s.front() != '<' || s.back() != '>') return false;
  for (size_t i = 1; i < 33; ++i) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace qopw

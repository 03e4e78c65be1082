#include "hostclient/qopassword.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qopw {

std::string Md5HexText(const void* data, size_t len) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data, len, digest, &n, EVP_md5(), nullptr) != 1 || n != 16)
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

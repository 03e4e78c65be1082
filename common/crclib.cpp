/*
 * Computes CRCs of strings, buffers and files in two families. The width-based functions run a
 * byte step from kCrcInit and return the register without a final complement, while Crc32OfFile
 * uses zlib, which does its own complements, so their results for the same bytes are not
 * interchangeable.
 */
#include "common/crclib.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

#include "platform/errors.h"

namespace {

// The block size does not affect the result, since the CRC is carried from block to block.
constexpr size_t kFileBlock = 64 * 1024;

uint32_t Feed(int width, uint32_t crc, const unsigned char* p, size_t n) {
  if (width == 16) {
    // Only the low half of the start value counts here: 0xFFFFFFFF becomes 0xFFFF.
    uint16_t c = static_cast<uint16_t>(crc);
    for (size_t i = 0; i < n; ++i) c = Crc16UpdateAug(c, p[i]);
    return c;
  }
  for (size_t i = 0; i < n; ++i) crc = Crc32Update(crc, p[i]);
  return crc;
}

}  // namespace

uint16_t Crc16OfBuffer(const void* buf, size_t len) {
  const auto* p = static_cast<const unsigned char*>(buf);
  uint16_t crc = 0;
  for (size_t i = 0; i < len; ++i) crc = Crc16Update(crc, p[i]);
  return crc;
}

uint32_t CrcOfStr(int width, std::string_view s) {
  // An empty text gives the full 0xFFFFFFFF even for width 16.
  if ((width != 16 && width != 32) || s.empty()) return kCrcInit;
  return Feed(width, kCrcInit, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

uint32_t CrcOfStrUpper(int width, std::string_view s) {
  std::string u(s);
  // Only ASCII letters are raised, so the key does not depend on the locale.
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return CrcOfStr(width, u);
}

uint32_t CrcOfStrUpper32(std::string_view s) { return CrcOfStrUpper(32, s); }

int64_t CrcOfOpenFile(int width, int fd, int64_t startPos) {
  std::vector<unsigned char> buf(kFileBlock);
  uint32_t crc = kCrcInit;
  off_t pos = static_cast<off_t>(startPos < 0 ? 0 : startPos);
  for (;;) {
    // pread takes its own offset, so the caller's file position does not move.
    ssize_t n = pread(fd, buf.data(), buf.size(), pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a read error: the CRC of what was read
    if (width == 16 || width == 32) crc = Feed(width, crc, buf.data(), static_cast<size_t>(n));
    pos += n;
  }
  return crc;
}

int64_t CrcOfFile(int width, const std::string& name, int64_t startPos) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    plat::SetLastErrorFromErrno(errno);
    // A CRC of 0xFFFFFFFF comes back as 4294967295 in 64 bits, so it cannot be mistaken for this
    // -1.
    return -1;
  }
  int64_t crc = CrcOfOpenFile(width, fd, startPos);
  close(fd);
  return crc;
}

bool Crc32OfFile(const std::string& name, uint32_t& crc) {
  crc = 0;
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    plat::SetLastErrorFromErrno(errno);
    return false;
  }
  // zlib's table-sliced CRC-32 is the same function as ZIP's and several times
  // faster than a byte step: whole received files go through it.
  std::vector<unsigned char> buf(kFileBlock);
  uLong z = crc32(0L, Z_NULL, 0);
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      plat::SetLastErrorFromErrno(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    z = crc32(z, buf.data(), static_cast<uInt>(n));
  }
  close(fd);
  // The result is stored only after a complete read; a failure leaves 0, never the CRC of a part.
  if (ok) crc = static_cast<uint32_t>(z);
  return ok;
}

uint32_t CrcOfFile32(const std::string& name) {
  uint32_t crc = 0;
  return Crc32OfFile(name, crc) ? crc : 0;
}

/*
 * Expands SZDD-compressed data, in memory or from one file into a new one. The file function reads
 * the whole input, has the memory function decode it and writes the result only when decoding
 * succeeded, so input and output are both held in memory. Data without the SZDD header counts as
 * not compressed and comes out unchanged. Failures are returned as LZERROR codes, with the system
 * error beside them where there is one.
 */
#include "utils/patch/lzexpand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace {

constexpr unsigned char kMagic[8] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33};
constexpr size_t kHeaderLen = 14;
constexpr size_t kWindow = 4096;
constexpr size_t kStart = kWindow - 16;

bool ReadAll(int fd, std::string& data) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    data.append(buf, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

uint64_t LzMaxExpandedSize(uint64_t InputSize) {
  if (InputSize <= kHeaderLen) return 0;
  // A group is one flag byte and eight items; a match item is two bytes that
  // give at most 18. Nine bytes out per byte in is above any group's yield.
  return (InputSize - kHeaderLen) * 9;
}

bool IsSzdd(std::string_view Data) {
  return Data.size() >= kHeaderLen && std::memcmp(Data.data(), kMagic, sizeof kMagic) == 0;
}

// Out is cleared first, so Data must not view Out's own bytes. After an error Out can hold the
// part decoded so far. Input left over once the header's size is reached is ignored.
int32_t LzExpandData(std::string_view Data, std::string& Out) {
  Out.clear();
  if (!IsSzdd(Data)) {
    Out.assign(Data);
    return 0;
  }
  if (Data[8] != 'A') return LZERROR_UNKNOWNALG;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(Data[i]); };
  const uint32_t size = byte(10) | byte(11) << 8 | byte(12) << 16 | static_cast<uint32_t>(byte(13)) << 24;
  // The header's size is a claim: the data can make at most 18 bytes of every
  // two (a match) after its flag byte. A larger claim is data that ends
  // before its size, refused before anything is reserved for it.
  if (size > LzMaxExpandedSize(Data.size())) return LZERROR_READ;
  Out.reserve(size);
  std::array<unsigned char, kWindow> window;
  // A match may point at window positions not written yet; those read as spaces.
  window.fill(' ');
  size_t pos = kStart;
  size_t in = kHeaderLen;
  while (Out.size() < size) {
    if (in >= Data.size()) return LZERROR_READ;
    const unsigned flags = byte(in++);
    for (int bit = 0; bit < 8 && Out.size() < size; ++bit) {
      if (flags & (1u << bit)) {
        if (in >= Data.size()) return LZERROR_READ;
        const unsigned char c = byte(in++);
        Out.push_back(static_cast<char>(c));
        window[pos] = c;
        pos = (pos + 1) & (kWindow - 1);
      } else {
        if (in + 1 >= Data.size()) return LZERROR_READ;
        const unsigned a = byte(in), b = byte(in + 1);
        in += 2;
        // The low byte and the high nibble of the second form a 12-bit window position, the low
        // nibble the length less 3: F0 F2 gives position 0xFF0 (4080) and length 5. Copying
        // bytewise lets a match read what it has just written: after a first literal A, stored at
        // 4080, this pair yields five more.
        size_t from = a | ((b & 0xF0u) << 4);
        for (unsigned len = (b & 0x0Fu) + 3; len > 0 && Out.size() < size; --len) {
          const unsigned char c = window[from];
          from = (from + 1) & (kWindow - 1);
          Out.push_back(static_cast<char>(c));
          window[pos] = c;
          pos = (pos + 1) & (kWindow - 1);
        }
      }
    }
  }
  return 0;
}

int32_t LzExpandFile(const std::string& In, const std::string& Out, uint32_t* SysError) {
  const auto fail = [&](int32_t code, int err) {
    if (SysError) *SysError = err ? plat::WinErrorFromErrno(err) : 0;
    return code;
  };
  const int in = ::open(In.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(LZERROR_BADINHANDLE, errno);
  std::string data;
  const bool read = ReadAll(in, data);
  // Saved here because close may overwrite errno.
  const int readErr = errno;
  ::close(in);
  if (!read) return fail(LZERROR_BADINHANDLE, readErr);
  // O_EXCL refuses an existing file, so the unlink below removes only a file this call created.
  const int out = ::open(Out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return fail(LZERROR_BADOUTHANDLE, errno);
  std::string expanded;
  int32_t rc = LzExpandData(data, expanded);
  int err = 0;
  if (rc == 0 && (!WriteAll(out, expanded) || ::fsync(out) != 0)) {
    rc = LZERROR_WRITE;
    err = errno;
  }
  if (::close(out) != 0 && rc == 0) {
    rc = LZERROR_WRITE;
    err = errno;
  }
  if (rc != 0) ::unlink(Out.c_str());
  return fail(rc, err);
}

/*
 * Fills buffers from g_source or getrandom(2) in one retry loop, which RandomHex also uses before
 * it turns the bytes into text.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace plat {

namespace {
std::atomic<TRandomSource> g_source{nullptr};
}  // namespace

void SetRandomSourceForTest(TRandomSource source) { g_source.store(source); }

bool RandomBytes(void* p, size_t n, std::string& why) {
  uint8_t* b = static_cast<uint8_t*>(p);
  int failures = 0;
  while (n > 0) {
    const TRandomSource source = g_source.load();
    const ssize_t r = source != nullptr ? source(b, n, 0) : ::getrandom(b, n, 0);
    if (r > 0) {
      // A source may give fewer bytes than asked for, so the loop goes on behind them.
      b += r;
      n -= static_cast<size_t>(r);
      failures = 0;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno; EIO stands in, and counting it keeps the loop from spinning for
    // ever.
    const int err = r < 0 ? errno : EIO;
    if (++failures >= kRandomTries) {
      why = "no random bytes from the system (getrandom failed " + std::to_string(failures) +
            " times: " + std::strerror(err) + ")";
      return false;
    }
  }
  return true;
}

std::string RandomHex(size_t n, std::string& why) {
  std::string bytes(n, '\0');
  if (!RandomBytes(bytes.data(), n, why)) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (unsigned char x : bytes) {
    // High four bits first: 0x3f gives "3f".
    s += kHex[x >> 4];
    s += kHex[x & 15];
  }
  return s;
}

}  // namespace plat

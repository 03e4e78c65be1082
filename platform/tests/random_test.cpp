#include "platform/random.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// What the stand-in source does: fail with Errno for its first Failures
// calls (0 always), then hand out at most Chunk bytes of 0xA5 a call.
int g_failures = 0, g_errno = 0, g_calls = 0;
size_t g_chunk = 0;
ssize_t Source(void* buf, size_t len, unsigned int) {
  ++g_calls;
  if (g_failures < 0 || g_calls <= g_failures) {
    errno = g_errno;
    return -1;
  }
  const size_t n = len < g_chunk ? len : g_chunk;
  std::memset(buf, 0xA5, n);
  return static_cast<ssize_t>(n);
}

struct SourceGuard {
  SourceGuard() { plat::SetRandomSourceForTest(&Source); }
  ~SourceGuard() { plat::SetRandomSourceForTest(nullptr); }
};

// A source that keeps failing is given up after a few tries, with the
// reason; interruptions and short reads are waited out.
TEST(Random, AFailingSourceIsGivenUpAfterAFewTries) {
  SourceGuard guard;
  const struct {
    const char* what;
    int failures, err;
    size_t chunk;
    bool ok;
    int calls;  // -1: not checked
  } cases[] = {
      {"always failing", -1, EAGAIN, 16, false, plat::kRandomTries},
      {"a few failures", plat::kRandomTries - 1, EAGAIN, 16, true, plat::kRandomTries},
      {"interrupted, long", 50, EINTR, 16, true, 51},
      {"short reads", 0, 0, 3, true, 6},
  };
  for (const auto& c : cases) {
    g_failures = c.failures;
    g_errno = c.err;
    g_chunk = c.chunk;
    g_calls = 0;
    unsigned char b[16] = {};
    std::string why;
    EXPECT_EQ(plat::RandomBytes(b, sizeof b, why), c.ok) << c.what;
    EXPECT_EQ(g_calls, c.calls) << c.what;
    if (c.ok) {
      EXPECT_EQ(b[15], 0xA5) << c.what;
      EXPECT_TRUE(why.empty()) << c.what;
    } else {
      EXPECT_NE(why.find("getrandom failed 5 times"), std::string::npos) << why;
      EXPECT_NE(why.find(std::strerror(EAGAIN)), std::string::npos) << why;
    }
  }
  g_failures = -1;
  std::string why;
  EXPECT_EQ(plat::RandomHex(8, why), "");
  EXPECT_FALSE(why.empty());
}

TEST(Random, HexOfTheSystemSource) {
  std::string why;
  const std::string a = plat::RandomHex(8, why), b = plat::RandomHex(8, why);
  EXPECT_EQ(a.size(), 16u) << why;
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

}  // namespace

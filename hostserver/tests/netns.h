// What the tests of strangers from many addresses share: each outer test
// starts its test program again inside a private network namespace (unshare
// -n as root, else unshare -rn) with KZ_HOST_STRANGERS set, which registers
// the inner tests: they need the namespace and exist only there. Inside, lo
// takes every address of 10.77.0.0/16, so that strangers come from addresses
// that are not this machine's loopback.
#pragma once
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

#include "hostserver/tests/hosttest.h"

namespace hosttest {

constexpr char kInsideVariable[] = "KZ_HOST_STRANGERS";
// The server's address inside the namespace.
constexpr char kServerAddress[] = "10.77.0.1";

using InnerTest = std::pair<const char*, void (*)()>;

// Registers SUITE.NAME for each inner test when this program runs inside
// the namespace; whether it does.
inline bool RegisterInside(const char* suite, std::initializer_list<InnerTest> tests) {
  if (!std::getenv(kInsideVariable)) return false;
  for (auto [name, fn] : tests) {
    testing::RegisterTest(suite, name, nullptr, nullptr, __FILE__, __LINE__, [fn = fn]() -> testing::Test* {
      struct Inner : testing::Test {
        void (*body)();
        explicit Inner(void (*b)()) : body(b) {}
        void TestBody() override { body(); }
      };
      return new Inner(fn);
    });
  }
  return true;
}

// Runs the inner test TEST ("Suite.Name") in a private network namespace and
// reports its result; skipped where this system gives no such namespace.
inline void RunInNamespace(const std::string& test) {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // As root, a network namespace alone, so that a stranger can be another
  // Unix user inside it; else one of this user's own.
  const std::string unshare = geteuid() == 0 ? "-n" : "-rn";
  RunResult r = RunProgram({"/usr/bin/unshare", unshare, self, "--gtest_filter=" + test, "--gtest_color=no"},
                           {{kInsideVariable, "1"}}, 300000);
  if (r.output.find("[ RUN      ] " + test) == std::string::npos || r.output.find("[  SKIPPED ]") != std::string::npos)
    GTEST_SKIP() << "no private network namespace here (unshare " << unshare << ", or ip inside it, failed): "
                 << r.output;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("[       OK ] " + test), std::string::npos) << r.output;
}

// Inside: lo up, and every address of 10.77.0.0/16 this machine's own.
inline void Network() {
  std::string ip;
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) ip = p;
  if (ip.empty()) GTEST_SKIP() << "no ip program";
  const RunResult r = RunProgram({"/bin/sh", "-c", ip + " link set lo up && " + ip + " route replace local 10.77.0.0/16 dev lo"},
                                 {}, 30000);
  if (r.exitCode != 0) GTEST_SKIP() << "cannot set up lo: " << r.output;
}

// The address of stranger I: 10.77.(1 + I / 250).(1 + I % 250), from BASE on.
inline std::string Stranger(int base, int i) {
  const int k = base + i;
  return "10.77." + std::to_string(1 + k / 250) + "." + std::to_string(1 + k % 250);
}

// Whether this process may become user UID: root of a user namespace that
// maps it (where unshare -rn made one, it maps root alone).
inline bool UidMapped(long long uid) {
  std::ifstream map("/proc/self/uid_map");
  for (long long inside, outside, count; map >> inside >> outside >> count;)
    if (inside <= uid && uid < inside + count) return true;
  return false;
}

}  // namespace hosttest

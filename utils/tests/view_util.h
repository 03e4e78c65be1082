// What the viewer tests share: an installation root with its configuration, the
// queue writers pointed at it, and a run of a viewer program in that root on a
// fixed clock (output and exit code).
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/datelib.h"
#include "platform/clock.h"
#include "tests/support/kztest.h"

namespace viewtest {

inline constexpr const char* kFakeNow = "2026-03-01T12:00:00";

struct RunResult {
  std::string out;
  int rc = -1;
};

// Runs build/bin/PROG with ARGS in DIR (no shell), standard output and error
// together, on the fixed clock in UTC. Extra "NAME=VALUE" entries go into its
// environment.
inline RunResult RunIn(const std::string& dir, const std::string& prog, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}) {
  const std::string bin = std::string(KZ_BIN_DIR) + "/" + prog;
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::setenv("KZ_FAKE_TIME", kFakeNow, 1);
    ::setenv("TZ", "UTC", 1);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  RunResult r;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.rc = WEXITSTATUS(status);
  return r;
}

// Starts build/bin/PROG with ARGS in DIR on the fixed clock, its output
// discarded; the process id.
inline pid_t SpawnIn(const std::string& dir, const std::string& prog, const std::vector<std::string>& args) {
  const std::string bin = std::string(KZ_BIN_DIR) + "/" + prog;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::setenv("KZ_FAKE_TIME", kFakeNow, 1);
    ::setenv("TZ", "UTC", 1);
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status of a started process, -1 when it did not exit (killed).
inline int WaitFor(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A stamp of a local date and time.
inline TMsgStamp Stamp(int y, int m, int d, int hh, int mm) {
  return SwapWords(PackDosDateTime(TDosDateTime{static_cast<uint16_t>(y), static_cast<uint16_t>(m),
                                                static_cast<uint16_t>(d), static_cast<uint16_t>(hh),
                                                static_cast<uint16_t>(mm), 0}));
}

// An installation root: ROOT/SYSTEM/KZCFG.STD with the defaults and the echomail
// outbound ROOT/OUTBOUND/; the process's system directory points into it (the
// queue writers use it) and the clock stands at kFakeNow, in UTC.
class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path();
    sys = root + "/SYSTEM/";
    std::filesystem::create_directories(sys);
    TKZConfig cfg;
    ASSERT_TRUE(FillConfigDefaults(cfg, root));
    ASSERT_TRUE(WriteConfigFile(sys + "KZCFG.STD", cfg));
    out = cfg.EchoOutPath.str();
    std::filesystem::create_directories(out);
    ASSERT_TRUE(SetRootDir(root));
    auto t = plat::ParseIsoTime(kFakeNow);
    ASSERT_TRUE(t.has_value());
    plat::SetFakeTime(*t);
  }
  void TearDown() override { plat::SetFakeTime(std::nullopt); }

  RunResult Run(const std::string& prog, const std::vector<std::string>& args) { return RunIn(root, prog, args); }
  bool Exists(const std::string& path) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  }

  kztest::TzGuard tz{"UTC"};
  kztest::TempDir dir{"kzview"};
  std::string root, sys, out;  // sys and out end in "/"
};

}  // namespace viewtest

// The benchmarks' child programs: started with the caller's file actions
// (descriptors, directory), timed, and measured alone, CPU and peak resident
// memory of the program itself (through bench_peakrun, see bench/peakrun.c:
// started straight from a benchmark, a program's ru_maxrss would begin at the
// benchmark's own peak).
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace childrun {

struct TRun {
  int exitCode = -1;
  double secs = 0;     // wall
  double cpuSecs = 0;  // user + system of the program alone
  double maxRssMb = 0; // peak resident memory of the program alone; -1 when unknown
};

// Runs ARGV with the file actions FA, which gain the report descriptor.
inline TRun Run(const std::vector<std::string>& argv, posix_spawn_file_actions_t* fa) {
  constexpr int kReportFd = 3;
  TRun r;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_adddup2(fa, report[1], kReportFd);
  std::vector<std::string> full{std::string(KZ_BIN_DIR) + "/bench_peakrun", std::to_string(kReportFd)};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const std::string& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const bool started = posix_spawn(&pid, args[0], fa, nullptr, args.data(), environ) == 0;
  ::close(report[1]);
  if (started) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::string text;
    char buf[128];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
      if (n > 0) text.append(buf, size_t(n));
      else if (errno != EINTR) break;
    }
    long kb = 0;
    long long userUs = 0, sysUs = 0;
    if (std::sscanf(text.c_str(), "%ld %lld %lld", &kb, &userUs, &sysUs) == 3) {
      r.maxRssMb = double(kb) / 1024.0;
      r.cpuSecs = double(userUs + sysUs) / 1e6;
    } else {
      r.maxRssMb = -1;
    }
  }
  ::close(report[0]);
  return r;
}

}  // namespace childrun

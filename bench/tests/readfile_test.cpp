#include "bench/readfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

namespace {

// A process's /proc file opened while it ran and read after it was reaped:
// the read fails with ESRCH, and the reader gives an empty text instead of
// throwing (the watcher of a peer's CPU met this when the peer ended).
TEST(BenchReadFile, AProcFileOfAProcessThatEndedReadsAsEmpty) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  EXPECT_NE(BenchReadFile(stat).find(std::to_string(pid) + " ("), std::string::npos);
  const int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
  const int probe = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(probe, 0);
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  // The kernel's answer the reader meets.
  char c;
  errno = 0;
  EXPECT_EQ(::read(probe, &c, 1), -1);
  EXPECT_EQ(errno, ESRCH);
  ::close(probe);
  EXPECT_EQ(BenchReadAll(fd), "");
  ::close(fd);
  EXPECT_EQ(BenchReadFile(stat), "");
}

}  // namespace

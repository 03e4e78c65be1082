// Reports what a started child sees, for the process tests: one line per
// argument ("arg:..."), its working directory ("cwd:..."), every open
// descriptor above 2 ("fd:N"), and what standard input gives ("stdin:EOF" or
// "stdin:TEXT"), its session and process group ("sid:N", "pgid:N"), its
// umask ("umask:0NNN"), and how many signals it starts with blocked or
// ignored ("blocked:N", "ignored:N").
// Options (before the reported arguments are printed):
//   --exit=N    exit with N        --sleep=MS  sleep first
//   --stderr=T  write T to standard error
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  int exitCode = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::puts("usage: probe [--exit=N] [--sleep=MS] [--stderr=TEXT] ARGS...");
      return 0;
    }
    if (std::strncmp(argv[i], "--exit=", 7) == 0) exitCode = std::atoi(argv[i] + 7);
    if (std::strncmp(argv[i], "--sleep=", 8) == 0) usleep(static_cast<useconds_t>(std::atoi(argv[i] + 8)) * 1000);
    if (std::strncmp(argv[i], "--stderr=", 9) == 0) std::fprintf(stderr, "%s\n", argv[i] + 9);
  }
  std::fflush(stderr);
  for (int i = 1; i < argc; ++i) std::printf("arg:%s\n", argv[i]);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) std::printf("cwd:%s\n", cwd);
  std::printf("sid:%d\npgid:%d\n", static_cast<int>(getsid(0)), static_cast<int>(getpgrp()));
  const mode_t mask = umask(0);
  umask(mask);
  std::printf("umask:%04o\n", static_cast<unsigned>(mask));
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  int nBlocked = 0, nIgnored = 0;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&blocked, sig) == 1) ++nBlocked;
    struct sigaction act {};
    if (sigaction(sig, nullptr, &act) == 0 && act.sa_handler == SIG_IGN) ++nIgnored;
  }
  std::printf("blocked:%d\nignored:%d\n", nBlocked, nIgnored);
  if (DIR* d = opendir("/proc/self/fd")) {
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 2 && fd != self) std::printf("fd:%d\n", fd);
    }
    closedir(d);
  }
  char buf[64];
  ssize_t n = read(0, buf, sizeof buf);
  if (n <= 0)
    std::printf("stdin:EOF\n");
  else
    std::printf("stdin:%.*s\n", static_cast<int>(n), buf);
  return exitCode;
}

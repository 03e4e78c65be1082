// Runs a peer or one of our programs from a setup test, without a shell.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/kztest.h"

namespace cfgtest {

// Runs args (args[0] a path, or a name looked up in PATH) in dir with standard
// output and error into *out; the exit status (128 + signal when killed).
inline int RunProgram(const std::string& dir, std::vector<std::string> args, std::string* out = nullptr) {
  kztest::TempDir tmp("cfgrun");
  const std::string outPath = tmp.path() + "/out";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = kztest::ReadFile(outPath);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace cfgtest

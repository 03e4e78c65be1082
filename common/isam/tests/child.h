// A child program with pipes to its stdin and stdout, for multi-process tests.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin
  int out = -1;  // its stdout

  bool Start(const std::vector<std::string>& argv) {
    int a[2], b[2];
    if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      dup2(a[0], 0);
      dup2(b[1], 1);
      std::vector<char*> args;
      for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(a[0]);
    close(b[1]);
    in = a[1];
    out = b[0];
    return true;
  }
  // One line of its output without the newline; "" at its end.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  void Say(const std::string& s) {
    std::string t = s + "\n";
    (void)!write(in, t.data(), t.size());
  }
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    in = out = -1;
    return status;
  }
  void Kill() { kill(pid, SIGKILL); }
};

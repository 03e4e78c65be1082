// The point at which a kill-safety helper ends itself with SIGKILL: the AT-th
// time EVENT is hit. Output is flushed first, so the test sees every line
// written before the kill.
#pragma once
#include <signal.h>

#include <cstdio>
#include <string>

struct KillPoint {
  std::string event;
  int at = 0;
  int seen = 0;
  void Hit(const std::string& e) {
    if (e == event && ++seen == at) {
      std::fflush(stdout);
      raise(SIGKILL);
    }
  }
};

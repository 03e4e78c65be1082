// A main window that answers the shutdown messages, for the kzcmd tests:
//   receiver CLASS ANSWER LOG [DELAYMS]
// registers CLASS, prints "ready", appends every message it gets to LOG as
// "0x%x", answers the shutdown query (0x857) with ANSWER after DELAYMS, and
// ends after the shutdown-now message (0x858) or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/winmsg.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnTerm(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: receiver CLASS ANSWER LOG [DELAYMS]\n");
    return 2;
  }
  const std::string log = argv[3];
  const long answer = std::strtol(argv[2], nullptr, 10);
  const int delayMs = argc > 4 ? std::atoi(argv[4]) : 0;
  signal(SIGTERM, OnTerm);
  bool done = false;
  auto window = plat::MessageWindow::Create(argv[1], [&](uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
    if (FILE* f = std::fopen(log.c_str(), "a")) {
      std::fprintf(f, "0x%x\n", msg);
      std::fclose(f);
    }
    if (msg == 0x857) {
      if (delayMs > 0) usleep(static_cast<useconds_t>(delayMs) * 1000);
      return answer;
    }
    if (msg == 0x858) done = true;
    return 0;
  });
  if (!window) {
    std::fprintf(stderr, "receiver: %s\n", plat::WinMsgProblemText().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (!done && !g_stop) {
    pollfd p{window->WaitFd(), POLLIN, 0};
    if (poll(&p, 1, 100) > 0) window->ProcessMessages();
  }
  return 0;
}

// A program with one running copy, for the single-instance and window-message tests
// and the demo. The first copy says "first copy" and then follows commands on its
// standard input; a second copy says what it found and ends.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/winmsg.h"

namespace {

// Set in Handle, which serves the window once it has its own thread, and polled by the loop in
// main, hence atomic.
std::atomic<bool> g_closing{false};
std::atomic<int> g_handled{0};

// The text and its newline go out in a single unbuffered write, so a program reading the pipe sees
// the line at once and lines from the two threads do not mix.
void Say(const std::string& line) {
  std::string s = line + "\n";
  (void)!write(1, s.data(), s.size());
}

intptr_t Handle(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  // Counted before the message is examined, so every message that arrives here is included in the
  // "count" answer.
  ++g_handled;
  if (msg == plat::WM_SYSCOMMAND && wParam == plat::SC_RESTORE) {
    Say("restore requested");
    return 0;
  }
  if (msg == plat::WM_USER + 1111) {
    Say("stop request");
    return 1;
  }
  // WM_USER is 0x400, so this is the 0x858 named in the usage text. The loop in main sees the flag
  // on its next pass, at most about 50 ms later.
  if (msg == plat::WM_USER + 1112) {
    Say("close");
    g_closing = true;
    return 0;
  }
  Say("message " + std::to_string(msg) + " " + std::to_string(wParam) + " " + std::to_string(lParam));
  // Answering with the sum lets a sender check that both parameters arrived: 2 and 3 give 5.
  return static_cast<intptr_t>(wParam) + lParam;
}

void Usage() {
  Say("usage: platform_helper_instance CLASS [--window] [--for MS]\n"
      "  Takes the single-instance lock of CLASS. A second copy prints\n"
      "  \"another copy exists, window found\" (and asks the first to restore itself)\n"
      "  or \"another copy exists, no window\" and exits with 3.\n"
      "  The first copy prints \"first copy\" and reads commands from standard input:\n"
      "  \"window\" registers the window class, \"count\" prints the messages handled\n"
      "  and refused; end of input or the message 0x858 ends it.\n"
      "  --window registers the window at once; --for MS ends it after MS milliseconds.");
}

}  // namespace

// Exit codes: 0 for a normal end or help, 1 for wrong arguments, 2 when the check or the window
// fails, 3 when another copy exists.
int main(int argc, char** argv) {
  std::string className;
  bool windowNow = false;
  long forMs = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    }
    if (a == "--window") {
      windowNow = true;
    } else if (a == "--for" && i + 1 < argc) {
      forMs = strtol(argv[++i], nullptr, 10);
    } else if (className.empty() && a[0] != '-') {
      className = a;
    } else {
      Usage();
      return 1;
    }
  }
  if (className.empty()) {
    Usage();
    return 1;
  }
  plat::InstanceCheck check = plat::CheckSingleInstance(className, true);
  if (check.error) {
    Say("error " + std::to_string(check.error) + ": " + plat::WinMsgProblemText());
    return 2;
  }
  if (check.anotherCopy) {
    Say(check.window ? "another copy exists, window found, restore requested" : "another copy exists, no window");
    return 3;
  }
  Say("first copy");
  std::unique_ptr<plat::MessageWindow> window;
  auto openWindow = [&] {
    window = plat::MessageWindow::Create(className, Handle);
    if (!window || !window->StartThread()) {
      Say("error: " + plat::WinMsgProblemText());
      exit(2);
    }
    Say("window");
  };
  if (windowNow) openWindow();
  std::string line;
  long waited = 0;
  bool inputOpen = true;
  while (!g_closing) {
    if (forMs >= 0 && waited >= forMs) break;
    struct pollfd pfd {0, POLLIN, 0};
    // Once input has ended, poll is given no descriptors and only sleeps for 50 ms. A closed input
    // would otherwise report ready every time and make the loop spin.
    int pr = poll(&pfd, inputOpen ? 1 : 0, 50);
    // Time is counted in passes of 50, so "--for 200" ends after four.
    waited += 50;
    if (pr <= 0) continue;
    char buf[256];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      if (forMs < 0) break;  // end of input ends a copy without a time limit
      inputOpen = false;
      continue;
    }
    // A read may bring part of a line or several lines. Whole ones are taken off the front, and
    // the rest waits for the next read.
    line.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = line.find('\n')) != std::string::npos) {
      std::string cmd = line.substr(0, nl);
      line.erase(0, nl + 1);
      if (cmd == "window" && !window) {
        openWindow();
      } else if (cmd == "count") {
        Say("handled " + std::to_string(g_handled.load()) + " refused " +
            std::to_string(window ? window->RefusedPeers() : 0));
      }
    }
  }
  // The window goes before "bye" is printed, so whoever reads that line knows it is no longer
  // there.
  window.reset();
  Say("bye");
  return 0;
}

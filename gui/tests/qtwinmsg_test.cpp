// Window messages on the GUI thread, late answers, and the single running copy of a
// GUI program (consoledemo).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <QTimer>

#include "gui/qtwinmsg.h"
#include "gui/tests/guiapp.h"
#include "tests/support/kztest.h"

// Handed to posix_spawn, so that a started program inherits the runtime and registry directories
// set by the test.
extern char** environ;

namespace {

// A private runtime directory for the message sockets and locks of one test.
class RuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    // The old value is copied into a string before setenv, which may invalidate the pointer from
    // getenv. had_ keeps an unset variable apart from an empty one, so TearDown restores the exact
    // state.
    const char* old = getenv("XDG_RUNTIME_DIR");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_)
      setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  kztest::TempDir dir{"kzguirun"};
  std::string old_;
  bool had_ = false;
};

TEST_F(RuntimeDir, MessagesReachTheGuiThreadAndAnswerLater) {
  const std::thread::id gui = std::this_thread::get_id();
  std::thread::id seenOn;
  // The handler needs the window to defer its reply, but it is passed to Create before the window
  // exists. The pointer is filled in before the thread that sends messages starts.
  TGuiMessageWindow* self = nullptr;
  uint64_t token = 0;
  auto w = TGuiMessageWindow::Create("TKZEchoTestForm", [&](uint32_t msg, uintptr_t wParam, intptr_t) -> intptr_t {
    seenOn = std::this_thread::get_id();
    if (msg == plat::WM_USER + 0x457) {
      // Answered when the run ends, not now.
      token = self->DeferReply();
      return 0;
    }
    return intptr_t(wParam) + 1;
  });
  ASSERT_NE(w, nullptr) << plat::WinMsgProblemText();
  self = w.get();
  std::atomic<intptr_t> quick{0}, late{0};
  std::atomic<bool> lateDone{false};
  // The messages must come from another thread: SendMessage blocks until it is answered, and the
  // answer is made by the event loop of this thread. The first message carries 41 and gets 42 back
  // at once.
  std::thread caller([&] {
    plat::HWND h = plat::FindWindow("TKZEchoTestForm");
    quick = plat::SendMessage(h, plat::WM_USER, 41, 0);
    intptr_t r = 0;
    // On a timeout late keeps its 0, so the comparison with 0x857 fails instead of the test
    // hanging.
    if (plat::SendMessageTimeout(h, plat::WM_USER + 0x457, 0, 0, 10000, &r)) late = r;
    lateDone = true;
  });
  // Waits by running the event loop. A plain sleep would keep the handler from running, and the
  // caller would never be answered.
  auto until = [](const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) QApplication::processEvents(QEventLoop::AllEvents, 20);
  };
  // The caller sends the deferred message only after quick has its value, so a token also means
  // that the first answer arrived.
  until([&] { return token != 0; });
  ASSERT_NE(token, 0u);
  EXPECT_EQ(quick.load(), 42);
  EXPECT_EQ(seenOn, gui);
  // The run ends a little later: its answer reaches the waiting caller.
  QTimer::singleShot(50, [&] { w->Reply(token, 0x857); });
  until([&] { return lateDone.load(); });
  caller.join();
  EXPECT_EQ(late.load(), 0x857);
}

// Runs a program with its output in a pipe.
struct Program {
  pid_t pid = -1;
  int fd = -1;
  std::string out;
  // argv is taken by value because posix_spawn wants writable character pointers, and av points
  // into these strings. When the spawn fails pid stays -1, and the destructor then signals nobody.
  explicit Program(std::vector<std::string> argv) {
    int p[2];
    // Both pipe ends close by themselves in the started program; only the copy made on descriptor
    // 1 survives the exec.
    if (pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<char*> av;
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or read would never report the end of output after the
    // program exits.
    close(p[1]);
    fd = p[0];
  }
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) close(fd);
  }
  // Output is collected in out across calls, so a text split over two reads is still found, and
  // one that was read earlier matches without waiting. Returns false on a timeout, an error or the
  // end of output.
  bool WaitFor(const std::string& text, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.find(text) == std::string::npos) {
      // The remaining time is worked out anew in each round, so a program that keeps printing
      // cannot stretch the deadline.
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd pf{fd, POLLIN, 0};
      if (left <= 0 || poll(&pf, 1, left) <= 0) return false;
      char buf[512];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, size_t(n));
    }
    return true;
  }
  // Returns the exit code, or -1 when a signal ended the program. Clearing pid keeps the
  // destructor from signalling a process number that is already reaped.
  int Wait() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

TEST_F(RuntimeDir, ASecondConsoleDemoRestoresTheFirstAndEnds) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("KZ_REGISTRY_DIR", (dir / "reg").c_str(), 1);
  const std::string demo = std::string(KZ_BIN_DIR) + "/consoledemo";
  Program first({demo, "--hold", "20000"});
  // The second copy may start only when the first one is ready, otherwise there would be no
  // running copy to find.
  ASSERT_TRUE(first.WaitFor("consoledemo: ready", 20000)) << first.out;
  Program second({demo});
  ASSERT_TRUE(second.WaitFor("another copy runs", 20000)) << second.out;
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_TRUE(first.WaitFor("restored by a second copy", 10000)) << first.out;
  unsetenv("KZ_REGISTRY_DIR");
}

}  // namespace

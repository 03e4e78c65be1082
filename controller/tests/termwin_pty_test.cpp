// The terminal window on a pseudo-terminal served by the virtual modem program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>

#include "controller/termwin.h"
#include "gui/bconsole.h"
#include "gui/testseams.h"
#include "gui/tests/guiapp.h"
#include "mailer/comlib.h"
#include "mailer/apterm.h"

extern char** environ;

namespace {

bool WaitFor(const std::function<bool()>& Done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (Done()) return true;
  }
  return Done();
}

std::string Trim(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

class TermWinPty : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    InstallTermiosPortDriver();
    char dir[] = "/tmp/kz_termpty_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    link_ = dir_ + "/ttyV0";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string prog = std::string(KZ_BIN_DIR) + "/vmodem";
    std::vector<std::string> args = {prog, "--link", link_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string ready;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') ready.push_back(c);
    ::close(out[0]);
    ASSERT_EQ(ready.rfind("READY ", 0), 0u) << ready;
  }
  void TearDown() override {
    ClosePort(port_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // The seam starts its list again only when the variable changes: leave it reset.
    setenv("KZ_TEST_ANSWERS", "-", 1);
    NextTestAnswer();
    unsetenv("KZ_TEST_DIALOGS");
    unsetenv("KZ_TEST_ANSWERS");
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string dir_, link_;
  pid_t pid_ = -1;
  TPortRec* port_ = nullptr;
};

// A loopback listener that the virtual modem's call reaches (a number that is a port
// number is dialled as that port).
class CallPeer {
 public:
  CallPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error(std::string("loopback listener: ") + std::strerror(errno));
    port_ = ntohs(a.sin_port);
  }
  ~CallPeer() {
    if (call_ >= 0) ::close(call_);
    if (listen_ >= 0) ::close(listen_);
  }
  uint16_t Port() const { return port_; }
  // Waits (running the window's events: its key pump sends the dial command) for the call.
  bool Answer() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        if (call_ >= 0) ::close(call_);
        call_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        return call_ >= 0;
      }
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return false;
  }
  // Whether the modem ended the call (end of stream) within Ms.
  bool Ended(int Ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{call_, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        char buf[256];
        const ssize_t n = ::recv(call_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      }
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return false;
  }

 private:
  int listen_ = -1, call_ = -1;
  uint16_t port_ = 0;
};

}  // namespace

TEST_F(TermWinPty, AtzShowsOkExitAsksAndYesHangsUpTheCall) {
  ASSERT_EQ(OpenComPort(port_, link_, 38400, 4096, 2048, 10), 0);
  const std::string log = dir_ + "/dialogs.log";
  setenv("KZ_TEST_DIALOGS", log.c_str(), 1);
  setenv("KZ_TEST_ANSWERS", "No,Yes", 1);
  CallPeer peer;
  TTermWinForm w(port_);
  w.show();
  auto type = [&](const std::string& text) {
    for (char c : text) w.QOC->KeyTyped(c);
  };
  auto shows = [&](const std::string& text) {
    for (int r = 0; r < 25; ++r)
      if (Trim(w.QOC->Model().RowText(r)).rfind(text, 0) == 0) return true;
    return false;
  };
  type("ATZ\r");
  EXPECT_TRUE(WaitFor([&] { return shows("OK"); }));
  // On a pseudo-terminal the open peer is the carrier; CTS and RTS stay off.
  EXPECT_TRUE(WaitFor([&] { return w.Lamps().Dcd; }));
  EXPECT_FALSE(w.Lamps().Cts);
  EXPECT_FALSE(w.Lamps().Rts);
  if (const char* dir = std::getenv("KZ_CONTROLLER_SHOTS")) {
    setenv("KZ_TEST_SHOTS", dir, 1);
    SaveTestShot(&w, "termwin_atz");
    unsetenv("KZ_TEST_SHOTS");
  }
  // A call by hand: the modem dials the listener's port. Options, Hangup ends it
  // and the window stays.
  const std::string dial = "ATDT" + std::to_string(peer.Port()) + "\r";
  type(dial);
  ASSERT_TRUE(peer.Answer());
  EXPECT_TRUE(WaitFor([&] { return shows("CONNECT 33600"); }));
  w.Hangup1->trigger();
  EXPECT_TRUE(peer.Ended(30000));
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.ReaderRunning());

  w.ClearScreen1->trigger();
  type(dial);
  ASSERT_TRUE(peer.Answer());
  EXPECT_TRUE(WaitFor([&] { return shows("CONNECT 33600"); }));

  w.Exit1->trigger();  // No: the window and the call stay
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.ReaderRunning());
  EXPECT_FALSE(peer.Ended(300));
  w.Exit1->trigger();  // Yes: the line is hung up and the modem ends the call
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.ReaderRunning());
  EXPECT_TRUE(peer.Ended(30000));
  std::ifstream in(log);
  const std::string dialogs((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(dialogs.find("Terminal Window.  Active Port. Hangup? | No"), std::string::npos) << dialogs;
  EXPECT_NE(dialogs.find("Terminal Window.  Active Port. Hangup? | Yes"), std::string::npos) << dialogs;
}

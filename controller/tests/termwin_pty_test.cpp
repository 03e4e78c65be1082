// The terminal window on a pseudo-terminal served by the virtual modem program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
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

}  // namespace

TEST_F(TermWinPty, AtzShowsOkAndExitAsksBecauseThePeerIsOpen) {
  ASSERT_EQ(OpenComPort(port_, link_, 38400, 4096, 2048, 10), 0);
  const std::string log = dir_ + "/dialogs.log";
  setenv("KZ_TEST_DIALOGS", log.c_str(), 1);
  setenv("KZ_TEST_ANSWERS", "No,Yes", 1);
  TTermWinForm w(port_);
  w.show();
  for (char c : std::string("ATZ\r")) w.QOC->KeyTyped(c);
  auto shows = [&](const char* text) {
    for (int r = 0; r < 10; ++r)
      if (Trim(w.QOC->Model().RowText(r)) == text) return true;
    return false;
  };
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
  w.Exit1->trigger();
  EXPECT_TRUE(w.isVisible());
  w.Exit1->trigger();
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.ReaderRunning());
  std::ifstream in(log);
  const std::string dialogs((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(dialogs.find("Terminal Window.  Active Port. Hangup? | No"), std::string::npos) << dialogs;
  EXPECT_NE(dialogs.find("Terminal Window.  Active Port. Hangup? | Yes"), std::string::npos) << dialogs;
}

// The host error boxes and the server choice of a GUI program against a host server:
// in this process (login failures), as a child program (no QApplication, no server),
// and with qoserver in a private network namespace (the selection dialog).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <QCursor>
#include <QDir>

#include "common/qoapi.h"
#include "common/qoserror.h"
#include "gui/qoerrapi.h"
#include "gui/tests/guiapp.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"
#include "tests/support/kztest.h"

using namespace hosttest;

namespace {

// Initialised before main runs, so a server named in the caller's environment is gone before the
// first test. Tests that need one set the variables themselves.
const std::string kWork = [] {
  std::string d = MakeHostTestDir();
  unsetenv("BrakkenServer");
  unsetenv("BrakkenServerIP");
  return d;
}();

// A separate program, because this process already has its QApplication and could not show how the
// boxes behave without one.
const std::string kHelper = std::string(KZ_BIN_DIR) + "/guihost_helper_hostgui";

class HostErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    QApplication::setApplicationName("hosterrors");
    SetRegistryText("UpdWaitSecs", "1");
    std::filesystem::create_directories(dir / "shots");
    // Child programs inherit these variables, so a box shown by the helper lands in the same log
    // that Log() reads.
    setenv("KZ_TEST_DIALOGS", (dir / "dialogs.log").c_str(), 1);
    setenv("KZ_TEST_SHOTS", (dir / "shots").c_str(), 1);
  }
  void TearDown() override {
    // The context is deleted while the connection still stands, and the thread's pointer is
    // cleared last. Tests that never logged in have no context to delete.
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
    for (const char* v : {"BrakkenServer", "BrakkenServerIP", "KZ_DISCOVERY_PORT", "KZ_TEST_DIALOGS", "KZ_TEST_SHOTS"})
      unsetenv(v);
    // The pictures must be copied here, since the temporary directory goes with the fixture.
    if (const char* keep = getenv("KZ_GUI_SHOTS_DIR")) {
      for (const auto& e : std::filesystem::directory_iterator(dir / "shots"))
        std::filesystem::copy_file(e.path(), std::string(keep) + "/" + e.path().filename().string(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
  }
  std::string Log() { return kztest::ReadFile(dir / "dialogs.log"); }
  int Shots() {
    int n = 0;
    // The comparison adds 1 for each .png file and 0 for anything else.
    for (const auto& e : std::filesystem::directory_iterator(dir / "shots")) n += e.path().extension() == ".png";
    return n;
  }
  kztest::TempDir dir{"kzguihost"};
};

TEST_F(HostErrors, LoginFailureBoxes) {
  LocalServer s;
  ASSERT_EQ(s.Start(), "");
  // Name, address and discovery port together point the login at the server started in this
  // process, not at one on the network.
  setenv("BrakkenServer", s.opt.name.c_str(), 1);
  setenv("BrakkenServerIP", "127.0.0.1", 1);
  setenv("KZ_DISCOVERY_PORT", std::to_string(s.server->DiscoveryPort()).c_str(), 1);
  SetRegistryText("SystemPassword", "not-the-secret");
  ASSERT_FALSE(HostLogin("+ GUI test"));
  // Read straight after the failed login, before another call can replace the error.
  const uint32_t err = plat::GetLastError();
  ASSERT_EQ(err, 0x20000005u) << HostErrorText(err);
  // The same box gives different advice by error: 20000005 says to check the system password, 2
  // says to see whether QOSERVER is loaded.
  ShowHostLoginError(err);
  ShowHostLoginError(2);
  const std::string log = Log();
  // The log writes a carriage return as the two characters \r, which keeps each box on one line.
  // The boxes' text on standard error has the real character.
  EXPECT_NE(log.find("hosterrors | Brakkn! Server Login Failure.\\r\\rServer Error (20000005) " +
                     HostErrorText(0x20000005) + "\\r\\rCheck System Password | OK\n"),
            std::string::npos)
      << log;
  // The code is right-aligned in eight places, so 2 is preceded by seven spaces.
  EXPECT_NE(log.find("Server Error (       2) " + HostErrorText(2) + "\\r\\rCheck to see if QOSERVER is loaded | OK\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Shots(), 2);
}

TEST_F(HostErrors, ApiErrorAfterACallWithoutContext) {
  SetBrakkenThreadContext(nullptr);
  // Stands for a caller that is busy when the error comes up; the box has to leave this cursor as
  // it found it.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  TMsgHeader h{};
  // The call must fail with 0 first, since ShowHostApiError reports the error it leaves behind.
  ASSERT_EQ(DeleteMessage(&h), 0);
  ShowHostApiError("DeleteMessage");
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor) << "the caller's cursor is back";
  // Qt stacks override cursors, so one restore empties the stack only if the box removed exactly
  // what it added.
  QApplication::restoreOverrideCursor();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "one cursor set, one taken back";
  const std::string log = Log();
  EXPECT_NE(log.find("hosterrors | DeleteMessage, Error: (000020000002) " + HostErrorText(0x20000002) + " | OK\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Shots(), 1);
}

TEST_F(HostErrors, WithoutQApplicationTheTextsGoToStandardError) {
  // The order of the redirections matters: standard error is joined to the captured output first,
  // and only then is standard output thrown away. The other way round both would be lost.
  RunResult r = RunProgram({"/bin/sh", "-c", kHelper + " errors 2>&1 >/dev/null"}, {}, 20000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Brakkn! Server Login Failure.\r\rServer Error (       2) "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("DeleteMessage, Error: (000020000002) " + HostErrorText(0x20000002)), std::string::npos)
      << r.output;
}

TEST_F(HostErrors, NoServerIsAMessageBoxAndNothingOnStandardError) {
  const std::string err = dir / "stderr.txt";
  // Standard error goes to its own file, so r.output holds only the printed result and the file
  // can be checked for being empty.
  RunResult r = RunProgram({"/bin/sh", "-c", kHelper + " --gui connect 2>" + err},
                           {{"BrakkenServer", "nobody-here"}, {"BrakkenServerIP", "127.0.0.1"},
                            {"KZ_DISCOVERY_PORT", "9"}},
                           30000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("rc=0 err=20000002"), std::string::npos) << r.output;
  EXPECT_EQ(kztest::ReadFile(err), "");
  EXPECT_NE(Log().find("Error | There are no Brakken! servers available. | OK\n"), std::string::npos) << Log();
}

TEST_F(HostErrors, SelectionDialogCancelled) {
  const std::string work = dir / "ns";
  std::filesystem::create_directories(work);
  // unshare -rn gives the script its own user and network namespace, so it needs no root rights
  // and sees no servers from the real network. The last argument is the answer for the dialog.
  RunResult r = RunProgram({"/usr/bin/unshare", "-rn", "/bin/sh", std::string(KZ_TEST_SOURCE_DIR) + "/choice.sh",
                            KZ_BIN_DIR, work, "Cancel"},
                           {}, 60000);
  // Some systems forbid such namespaces; that says nothing about the dialog, so the test is
  // skipped, not failed.
  if (r.exitCode == 90 || r.output.find("unshare") != std::string::npos)
    GTEST_SKIP() << "no private network namespace here: " << r.output;
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("rc=0 err=20000002"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("registry unchanged"), std::string::npos) << r.output;
  EXPECT_EQ(kztest::ReadFile(work + "/stderr.txt"), "");
  const std::string log = kztest::ReadFile(work + "/dialogs.log");
  // Comparing the whole log also proves that no second box followed the cancelled one. A tab parts
  // the server's name from its description.
  EXPECT_EQ(log, "Select Brakken Server | OTHER\tOther system | Cancel\n");
  EXPECT_TRUE(std::filesystem::exists(work + "/Select_Brakken_Server.png"));
  if (const char* keep = getenv("KZ_GUI_SHOTS_DIR"))
    std::filesystem::copy_file(work + "/Select_Brakken_Server.png", std::string(keep) + "/Select_Brakken_Server.png",
                               std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

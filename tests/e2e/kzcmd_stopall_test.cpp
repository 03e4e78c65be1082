// kzcmd /STOPALL end to end: kzecho runs offscreen on an installation made by
// kzinit against qoserver, beside KZONLINE (offscreen or --headless, one
// front-end line on a standalone virtual modem) or a window of its class that
// agrees to stop; both are asked, both end, and each leaves its .DWN file.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/winmsg.h"
#include "tests/e2e/kzonlineinst.h"
#include "tests/support/kztest.h"
#include "tests/support/mailenv.h"

namespace fs = std::filesystem;
using hosttest::RunResult;

namespace {

class KzCmdStopAll : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inst.Start()) << inst.Why();
    // Window messages of these programs only: a runtime directory of the test's own.
    runtime = kzonlineinst::PrivateRuntimeDir(scratch.path());
  }
  void TearDown() override {
    for (auto* c : {&echo, &online, &modem, &other}) {
      if (*c) {
        (*c)->Kill();
        (*c)->Finish(10000);
      }
    }
  }
  std::map<std::string, std::string> Env() {
    return kzonlineinst::WindowedEnv(inst, scratch / "dialogs.txt", "", runtime);
  }
  // kzcmd /STOPALL run in the installation's root, as an operator runs it.
  std::vector<std::string> Kzcmd() {
    return {"/usr/bin/env", "-C", inst.Root(), std::string(KZ_BIN_DIR) + "/kzcmd", "/STOPALL"};
  }
  // kzecho started in the installation's root, and ready. Call through
  // ASSERT_NO_FATAL_FAILURE.
  void StartEcho() {
    echo = std::make_unique<hosttest::Child>(
        std::vector<std::string>{"/usr/bin/env", "-C", inst.Root(), std::string(KZ_BIN_DIR) + "/kzecho"}, Env());
    ASSERT_TRUE(echo->Started());
    ASSERT_TRUE(WaitFile(inst.Path("KZECHO.LOG"), "******* DATA PROCESSOR READY ********", 60000)) << echo->Output();
  }
  // A window of the controller's class, started in Dir (its root), that
  // writes the messages it gets to Log; ready. Call through ASSERT_NO_FATAL_FAILURE.
  void StartControllerWindow(std::unique_ptr<hosttest::Child>& child, const std::string& dir, const std::string& log) {
    child = std::make_unique<hosttest::Child>(
        std::vector<std::string>{"/usr/bin/env", "-C", dir, std::string(KZ_BIN_DIR) + "/startup_helper_receiver",
                                 "TKZOnlineControllerForm", "1", log},
        Env());
    ASSERT_TRUE(child->WaitFor("ready\n", 10000)) << child->Output();
  }
  bool WaitFile(const std::string& path, const std::string& text, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
      if (fs::exists(path) && kztest::ReadFile(path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  mailenv::Installation inst;
  kztest::TempDir scratch{"kzcmd"};
  std::string runtime;
  std::unique_ptr<hosttest::Child> echo, online, modem, other;
};

// With a line for KZONLINE: node 1 is a front-end node whose port is the link
// of a standalone virtual modem in ROOT.
class KzCmdStopAllWithLine : public KzCmdStopAll {
 protected:
  void SetUp() override {
    inst.SeedExtra = kzonlineinst::VmodemLinesSeed({"Mailer line"});
    KzCmdStopAll::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(kzonlineinst::SetLineValue(1, "QOModemProfile", 1));
    ASSERT_GT(kzonlineinst::StartVmodem(inst, modem, "modem1"), 0);
  }
};

}  // namespace

TEST_F(KzCmdStopAll, StopsKzechoAndTheControllerWindow) {
  ASSERT_NO_FATAL_FAILURE(StartEcho());
  const std::string onlineLog = scratch / "online.log";
  ASSERT_NO_FATAL_FAILURE(StartControllerWindow(online, inst.Root(), onlineLog));

  // From another folder (another installation's root) nothing of this one is reached.
  RunResult r = hosttest::RunProgram(
      {"/usr/bin/env", "-C", scratch.path(), std::string(KZ_BIN_DIR) + "/kzcmd", "/STOPALL"}, Env(), 30000);
  EXPECT_EQ(r.output, "App \"KZONLINE\" Shutdown = FALSE\nApp \"KZECHO\" Shutdown = FALSE\n");
  EXPECT_EQ(r.exitCode, 1);

  r = hosttest::RunProgram(Kzcmd(), Env(), 120000);
  EXPECT_EQ(r.output, "App \"KZONLINE\" Shutdown = TRUE\nApp \"KZECHO\" Shutdown = TRUE\n");
  EXPECT_EQ(r.exitCode, 0);

  RunResult e = echo->Finish(60000);
  echo.reset();
  EXPECT_EQ(e.exitCode, 0) << e.output;
  EXPECT_EQ(kztest::ReadFile(inst.Path("INBOUND/SEMA/KZECHO.DWN")), "--\r\n");
  RunResult o = online->Finish(10000);
  online.reset();
  EXPECT_EQ(o.exitCode, 0) << o.output;
  EXPECT_EQ(kztest::ReadFile(onlineLog), "0x857\n0x858\n");

  // Nothing left to stop.
  r = hosttest::RunProgram(Kzcmd(), Env(), 30000);
  EXPECT_EQ(r.output, "App \"KZONLINE\" Shutdown = FALSE\nApp \"KZECHO\" Shutdown = FALSE\n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(KzCmdStopAllWithLine, StopsKzechoAndKzonline) {
  // KZONLINE's window, when this tree's kzonline has its windows.
  online = std::make_unique<hosttest::Child>(kzonlineinst::OnlineArgv(inst, {}), Env());
  ASSERT_TRUE(online->Started());
  const std::string oldRuntime = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  bool window = false;
  for (int i = 0; i < 450 && !window; ++i) {
    window = static_cast<bool>(plat::FindWindow("TKZOnlineControllerForm", inst.Root()));
    if (!window && online->WaitForAny({"--headless"}, 200) == 0) {
      RunResult usage = online->Finish(10000);
      online.reset();
      if (usage.exitCode == 2) GTEST_SKIP() << "kzonline runs only --headless in this tree";
      FAIL() << usage.output;
    }
  }
  if (oldRuntime.empty()) {
    unsetenv("XDG_RUNTIME_DIR");
  } else {
    setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
  }
  ASSERT_TRUE(window) << online->Output();
  ASSERT_NO_FATAL_FAILURE(StartEcho());

  RunResult r = hosttest::RunProgram(Kzcmd(), Env(), 120000);
  EXPECT_EQ(r.output, "App \"KZONLINE\" Shutdown = TRUE\nApp \"KZECHO\" Shutdown = TRUE\n");
  EXPECT_EQ(r.exitCode, 0);
  RunResult e = echo->Finish(60000);
  echo.reset();
  EXPECT_EQ(e.exitCode, 0) << e.output;
  RunResult o = online->Finish(60000);
  online.reset();
  EXPECT_EQ(o.exitCode, 0) << o.output;
  EXPECT_EQ(kztest::ReadFile(inst.Path("INBOUND/SEMA/KZECHO.DWN")), "--\r\n");
  EXPECT_NE(kztest::ReadFile(inst.Path("INBOUND/SEMA/KZONLINE.DWN")).find("--"), std::string::npos);
}

// kzonline --headless has no window, yet kzcmd /STOPALL in its root reaches it
// as it reaches the controller window: the query is logged on its line and
// agreed to, the stop ends the lines and the program. A window of the
// controller's class in another root (another installation) is not asked.
TEST_F(KzCmdStopAllWithLine, StopsAHeadlessKzonlineOfThisRootOnly) {
  // Nothing scans here: the event start does not wait for scanners.
  ASSERT_NO_FATAL_FAILURE(kzonlineinst::SetLineValue(1, "NetScanWaitSecs", 0));
  ASSERT_NO_FATAL_FAILURE(kzonlineinst::SetLineValue(1, "EchoScanWaitSecs", 0));
  online = std::make_unique<hosttest::Child>(kzonlineinst::OnlineArgv(inst, {"--headless"}), Env());
  ASSERT_TRUE(online->Started());
  ASSERT_TRUE(online->WaitFor("Waiting for call", 90000)) << online->Output();
  const std::string otherLog = scratch / "other.log";
  ASSERT_NO_FATAL_FAILURE(StartControllerWindow(other, scratch.path(), otherLog));
  ASSERT_NO_FATAL_FAILURE(StartEcho());

  RunResult r = hosttest::RunProgram(Kzcmd(), Env(), 120000);
  EXPECT_EQ(r.output, "App \"KZONLINE\" Shutdown = TRUE\nApp \"KZECHO\" Shutdown = TRUE\n");
  EXPECT_EQ(r.exitCode, 0);
  RunResult o = online->Finish(60000);
  online.reset();
  EXPECT_FALSE(o.timedOut) << o.output;
  EXPECT_EQ(o.exitCode, 0) << o.output;
  EXPECT_NE(o.output.find("Application Shut Down Request"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("kzonline: stop request (kzcmd), stopping the lines"), std::string::npos) << o.output;
  EXPECT_NE(kztest::ReadFile(inst.Path("KZW1.LOG")).find("Application Shut Down Request"), std::string::npos);
  EXPECT_NE(kztest::ReadFile(inst.Path("INBOUND/SEMA/KZONLINE.DWN")).find("--"), std::string::npos);
  RunResult e = echo->Finish(60000);
  echo.reset();
  EXPECT_EQ(e.exitCode, 0) << e.output;

  // Nothing of this root is left to stop.
  r = hosttest::RunProgram(Kzcmd(), Env(), 30000);
  EXPECT_EQ(r.output, "App \"KZONLINE\" Shutdown = FALSE\nApp \"KZECHO\" Shutdown = FALSE\n");
  EXPECT_EQ(r.exitCode, 1);
  // The other root's window was not asked, and still answers from its own root.
  EXPECT_EQ(kztest::ReadFile(otherLog), "");
  r = hosttest::RunProgram(
      {"/usr/bin/env", "-C", scratch.path(), std::string(KZ_BIN_DIR) + "/kzcmd", "/STOP", "KZONLINE"}, Env(), 30000);
  EXPECT_EQ(r.output, "App \"KZONLINE\" Shutdown = TRUE\n");
  EXPECT_EQ(kztest::ReadFile(otherLog), "0x857\n0x858\n");
}

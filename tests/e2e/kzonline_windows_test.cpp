// kzonline with its windows (offscreen) as an installation runs it: qoserver
// with a front-end node whose port is a standalone virtual modem, kzinit's
// ROOT as the current directory. The stop utility's two messages, the EXIT.ALL
// semaphore and the end of the session (SIGTERM) each close it in order.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/lasterror.h"
#include "platform/winmsg.h"
#include "tests/e2e/kzonlineinst.h"
#include "tests/support/notfixedfont.h"

namespace {

namespace fs = std::filesystem;
using kzonlineinst::WaitPath;

const std::string& kWork = mailenv::WorkRoot();

class KzonlineWindows : public kzonlineinst::KzonlineLine {
 protected:
  void SetUp() override {
    // This process sends the window messages: it shares kzonline's runtime directory.
    mailenv::SharedRuntimeDir();
    KzonlineLine::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(kzonlineinst::SetLineValue(1, "ShowWindow", 1));
    // The dispatcher every 2 seconds.
    ASSERT_NO_FATAL_FAILURE(UseSemaphoreSecs(2));
    fs::create_directories(shots_);
  }
  void TearDown() override {
    kzonlineinst::StopChild(online_, 40000);
    KzonlineLine::TearDown();
  }
  std::map<std::string, std::string> Env() {
    auto env = kzonlineinst::WindowedEnv(inst_, dialogs_, shots_, mailenv::SharedRuntimeDir());
    for (const auto& [k, v] : extraEnv_) env[k] = v;
    return env;
  }
  void Start() {
    online_ = std::make_unique<hosttest::Child>(Online({}), Env());
    ASSERT_TRUE(online_->Started());
    ASSERT_TRUE(WaitLog("Waiting for call", 90000)) << LineLog() << online_->Output();
  }
  std::string LineLog() { return kztest::ReadFile(inst_.Path("KZW1.LOG")); }
  std::string HostLog() { return kztest::ReadFile(inst_.Root() + "/../data/logs/BRAKKEN.LOG"); }
  bool WaitLog(const std::string& text, int ms) {
    for (int waited = 0; waited < ms; waited += 100) {
      if (LineLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The program ended by itself, in order.
  void ExpectOrderlyEnd(const std::string& hostLine) {
    const hosttest::RunResult r = online_->Finish(60000);
    online_.reset();
    EXPECT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(kztest::ReadFile(sema_ + "KZONLINE.DWN"), "--\r\n");
    EXPECT_NE(HostLog().find(hostLine), std::string::npos) << HostLog();
    EXPECT_NE(LineLog().find("Shutdown in progress"), std::string::npos) << LineLog();
    // No close question was asked.
    EXPECT_EQ(kztest::ReadFile(dialogs_).find("KZ Online Controller"), std::string::npos)
        << kztest::ReadFile(dialogs_);
  }

  std::string dialogs_ = scratch_.path() + "/dialogs.txt";
  std::string shots_ = scratch_.path() + "/shots";
  std::unique_ptr<hosttest::Child> online_;
  std::map<std::string, std::string> extraEnv_;
};

}  // namespace

TEST_F(KzonlineWindows, StopRequestIsAnsweredAndCloseRequestCloses) {
  Start();
  // Pictures of the main window and of the line window once ready.
  WaitPath(shots_ + "/kzonline_line_1.png", true, 5000);
  EXPECT_TRUE(fs::exists(shots_ + "/kzonline_ready.png")) << online_->Output();
  EXPECT_TRUE(fs::exists(shots_ + "/kzonline_line_1.png")) << online_->Output();
  EXPECT_NE(HostLog().find("KZOnline Startup"), std::string::npos) << HostLog();

  plat::HWND w = plat::FindWindow("TKZOnlineControllerForm", inst_.Root());
  intptr_t result = 0;
  ASSERT_TRUE(plat::SendMessageTimeout(w, 0x857, 0, 0, 20000, &result)) << plat::GetLastError();
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(WaitLog("Application Shut Down Request", 5000)) << LineLog();
  intptr_t closed = 0;
  ASSERT_TRUE(plat::SendMessageTimeout(w, 0x858, 0, 0, 20000, &closed)) << plat::GetLastError();
  ExpectOrderlyEnd("KZOnline Shutdown");
}

// Under a font setup whose fixed fonts Qt reports as not fixed-pitch the program
// starts with its line window (a console) and stops in order.
TEST_F(KzonlineWindows, StartsAndStopsWhenNoFontIsReportedFixed) {
  extraEnv_["FONTCONFIG_FILE"] = kztest::WriteNotFixedFontconfig(scratch_.path());
  Start();
  EXPECT_TRUE(WaitPath(shots_ + "/kzonline_line_1.png", true, 10000)) << online_->Output();
  EXPECT_TRUE(fs::exists(shots_ + "/kzonline_ready.png")) << online_->Output();
  plat::HWND w = plat::FindWindow("TKZOnlineControllerForm", inst_.Root());
  intptr_t closed = 0;
  ASSERT_TRUE(plat::SendMessageTimeout(w, 0x858, 0, 0, 20000, &closed)) << plat::GetLastError();
  ExpectOrderlyEnd("KZOnline Shutdown");
}

TEST_F(KzonlineWindows, ExitAllClosesWithoutTheQuestionAndStays) {
  Start();
  kztest::WriteFile(sema_ + "$EXIT.ALL", "-Empty-\r\n");
  ASSERT_TRUE(WaitLog("System Shutdown", 20000)) << LineLog();
  ExpectOrderlyEnd("KZOnline Shutdown");
  EXPECT_TRUE(fs::exists(sema_ + "$EXIT.ALL"));
}

TEST_F(KzonlineWindows, SigtermEndsTheSession) {
  Start();
  online_->Term();
  ExpectOrderlyEnd("KZOnline END SESSION Shutdown");
  EXPECT_NE(LineLog().find("Windows System END SESSION Request"), std::string::npos) << LineLog();
}

TEST_F(KzonlineWindows, FileSemaphoreRunsItsScriptOnALine) {
  const kzonlineinst::MarkerScript m = kzonlineinst::WriteMarkerScript(short_.path());
  ASSERT_EQ(m.def.Process.str(), m.script);
  ASSERT_NO_FATAL_FAILURE(kzonlineinst::WriteSemaDefinition(inst_, m.def));
  Start();
  ASSERT_TRUE(WaitPath(m.marker, true, 60000)) << LineLog() << online_->Output();
  EXPECT_EQ(kztest::ReadFile(m.marker), "ran\n");
  EXPECT_TRUE(WaitPath(m.trigger, false, 10000));
  plat::HWND w = plat::FindWindow("TKZOnlineControllerForm", inst_.Root());
  intptr_t closed = 0;
  ASSERT_TRUE(plat::SendMessageTimeout(w, 0x858, 0, 0, 20000, &closed)) << plat::GetLastError();
  ExpectOrderlyEnd("KZOnline Shutdown");
}

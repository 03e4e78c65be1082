// kzonline with its windows (offscreen) as an installation runs it: qoserver
// with a front-end node whose port is a standalone virtual modem, kzinit's
// ROOT as the current directory. The stop utility's two messages, the EXIT.ALL
// semaphore and the end of the session (SIGTERM) each close it in order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "platform/winmsg.h"
#include "tests/support/kztest.h"
#include "tests/support/mailenv.h"

namespace {

namespace fs = std::filesystem;

const std::string& kWork = mailenv::WorkRoot();

const std::string& RuntimeDir() {
  static const std::string dir = [] {
    const std::string d = mailenv::WorkRoot() + "/run";
    fs::create_directories(d);
    ::chmod(d.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

class KzonlineWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kWork;
    RuntimeDir();
    inst_.SeedExtra = R"(,
  "modem_profiles": [{"name": "VMODEM", "speed": 38400, "answer_mode": 0, "option52": 0, "option84": 0,
                      "init": "ATE0V1|", "answer": "ATA|", "offhook": "ATH1|", "command408": "CONNECT",
                      "reset": "ATZ|"}],
  "nodes": [{"number": 1, "name": "Mailer line", "flags": 32, "modem_profile": "VMODEM", "computer": "",
             "port": "modem1"}])";
    ASSERT_TRUE(inst_.Start()) << inst_.Why();
    plat::RegKey k;
    ASSERT_EQ(0u, k.Create(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillbrook\\Vantorim Ravelo\\KZOnline\\node1"));
    ASSERT_EQ(0u, plat::RegSetDword(k.Handle(), "QOModemProfile", 1));
    ASSERT_EQ(0u, plat::RegSetDword(k.Handle(), "ShowWindow", 1));

    // The dispatcher every 2 seconds.
    TKZConfig cfg{};
    std::string why;
    const std::string cfgFile = inst_.Sys() + "/KZCFG.STD";
    ASSERT_TRUE(ReadConfigRec(cfgFile, cfg, &why)) << why;
    cfg.SemaphoreSecs = 2;
    ASSERT_TRUE(WriteConfigFile(cfgFile, cfg, &why)) << why;
    sema_ = cfg.SemaphorePath.str();
    if (!sema_.empty() && sema_.back() != '/') sema_ += '/';
    if (!sema_.empty() && sema_.front() != '/') sema_ = inst_.Root() + "/" + sema_;
    fs::create_directories(sema_);
    fs::create_directories(shots_);

    modem_ = std::make_unique<hosttest::Child>(
        std::vector<std::string>{std::string(KZ_BIN_DIR) + "/vmodem", "--link", inst_.Path("modem1")},
        std::map<std::string, std::string>{});
    ASSERT_TRUE(modem_->Started());
    ASSERT_TRUE(modem_->WaitFor("READY ", 10000)) << modem_->Output();
  }
  void TearDown() override {
    if (online_) {
      online_->Term();
      online_->Finish(40000);
    }
    if (modem_) {
      modem_->Term();
      modem_->Finish(5000);
    }
  }
  std::map<std::string, std::string> Env() {
    auto env = inst_.Env();
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["KZ_TEST_DIALOGS"] = dialogs_;
    env["KZ_TEST_SHOTS"] = shots_;
    env["XDG_RUNTIME_DIR"] = RuntimeDir();
    // The dialogs library (splash, shutdown question) of the build.
    env["KZ_LIB_DIR"] = fs::weakly_canonical(fs::path(KZ_BIN_DIR) / "../lib").string();
    return env;
  }
  void Start() {
    online_ = std::make_unique<hosttest::Child>(
        std::vector<std::string>{"/usr/bin/env", "-C", inst_.Root(), std::string(KZ_BIN_DIR) + "/kzonline"}, Env());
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

  mailenv::Installation inst_;
  kztest::TempDir scratch_{"kzonlinewin"};
  std::string dialogs_ = scratch_.path() + "/dialogs.txt";
  std::string shots_ = scratch_.path() + "/shots";
  std::string sema_;
  std::unique_ptr<hosttest::Child> modem_;
  std::unique_ptr<hosttest::Child> online_;
  // Short paths: the record holds 79 characters of trigger and 50 of program.
  kztest::TempDir short_{kztest::TempDir::Under{"/tmp"}, "kzw"};
};

}  // namespace

TEST_F(KzonlineWindows, StopRequestIsAnsweredAndCloseRequestCloses) {
  Start();
  // Pictures of the main window and of the line window once ready.
  for (int i = 0; i < 100 && !fs::exists(shots_ + "/kzonline_line_1.png"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(shots_ + "/kzonline_ready.png")) << online_->Output();
  EXPECT_TRUE(fs::exists(shots_ + "/kzonline_line_1.png")) << online_->Output();
  EXPECT_NE(HostLog().find("KZOnline Startup"), std::string::npos) << HostLog();

  plat::HWND w = plat::FindWindow("TKZOnlineControllerForm");
  intptr_t result = 0;
  ASSERT_TRUE(plat::SendMessageTimeout(w, 0x857, 0, 0, 20000, &result)) << plat::GetLastError();
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(WaitLog("Application Shut Down Request", 5000)) << LineLog();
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
  const std::string script = short_ / "mark.sh";
  const std::string marker = short_ / "MARKER";
  const std::string trigger = short_ / "GO.FLG";
  kztest::WriteFile(script, "#!/bin/sh\necho ran > " + marker + "\n");
  ::chmod(script.c_str(), 0700);
  kztest::WriteFile(trigger, "go\n");
  TEventSemaRec def{};
  def.Task = 0;
  def.TriggerFile = trigger;
  def.Process = script;
  def.Comment = "Marker script";
  def.Wait = 1;
  def.DeleteTrigger = 1;
  ASSERT_EQ(def.Process.str(), script);
  {
    std::ofstream f(inst_.Sys() + "/" + kEventSemaFile, std::ios::binary);
    f.write(reinterpret_cast<const char*>(&def), sizeof def);
  }
  Start();
  for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(marker)) << LineLog();
  EXPECT_EQ(kztest::ReadFile(marker), "ran\n");
  for (int i = 0; i < 100 && fs::exists(trigger); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(trigger));
  plat::HWND w = plat::FindWindow("TKZOnlineControllerForm");
  intptr_t closed = 0;
  ASSERT_TRUE(plat::SendMessageTimeout(w, 0x858, 0, 0, 20000, &closed)) << plat::GetLastError();
  ExpectOrderlyEnd("KZOnline Shutdown");
}

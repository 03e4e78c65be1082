// kzonline --headless and the semaphores: a KZEFSEMA.DAT definition whose
// trigger file exists runs its script on a line and the trigger goes, and
// $EXIT.ALL stops every line, stays in place and leaves "--" in KZONLINE.DWN.
// The installation is qoserver with a front-end node whose port is a
// standalone virtual modem (vmodem --link), kzinit's ROOT the current directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "hostserver/tests/hosttest.h"
#include "platform/registry.h"
#include "tests/support/kztest.h"
#include "tests/support/mailenv.h"

namespace {

namespace fs = std::filesystem;

const std::string& kWork = mailenv::WorkRoot();

class KzonlineSemaphores : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kWork;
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

    // The dispatcher (and the line's idle test) every 2 seconds.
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

    modem_ = std::make_unique<hosttest::Child>(
        std::vector<std::string>{std::string(KZ_BIN_DIR) + "/vmodem", "--link", inst_.Path("modem1")},
        std::map<std::string, std::string>{});
    ASSERT_TRUE(modem_->Started());
    ASSERT_TRUE(modem_->WaitFor("READY ", 10000)) << modem_->Output();
  }
  void TearDown() override {
    if (modem_) {
      modem_->Term();
      modem_->Finish(5000);
    }
  }
  // The single-instance lock lives in the runtime directory: a private one, so
  // that kzonline runs of other tests at the same time are no other copy.
  std::map<std::string, std::string> Env() const {
    auto env = inst_.Env();
    env["XDG_RUNTIME_DIR"] = runtime_.path();
    return env;
  }
  std::vector<std::string> Online(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/env", "-C", inst_.Root(), std::string(KZ_BIN_DIR) + "/kzonline"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static bool WaitForFile(const std::string& path, int ms) {
    for (int i = 0; i < ms / 100; ++i) {
      if (fs::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fs::exists(path);
  }

  mailenv::Installation inst_;
  std::unique_ptr<hosttest::Child> modem_;
  std::string sema_;
  // Short paths: the record holds 79 characters of trigger and 50 of program.
  kztest::TempDir short_{kztest::TempDir::Under{"/tmp"}, "kzs"};
  kztest::TempDir runtime_{"kzrun"};
};

}  // namespace

TEST_F(KzonlineSemaphores, TriggerRunsItsScriptOnALineAndExitAllStopsEveryLine) {
  const std::string script = short_ / "mark.sh";
  const std::string marker = short_ / "MARKER";
  const std::string trigger = short_ / "GO.FLG";
  kztest::WriteFile(script, "#!/bin/sh\necho ran > " + marker + "\n");
  ::chmod(script.c_str(), 0700);
  kztest::WriteFile(trigger, "go\n");

  TEventSemaRec def{};
  def.Task = 0;  // the first free line waiting for calls
  def.TriggerFile = short_.path() + "/g*.flg";  // the operator's spelling: wildcards, any case
  def.Process = script;
  def.Comment = "Marker script";
  def.Wait = 1;
  def.DeleteTrigger = 1;
  def.OnlyWhenLineFree = 1;
  ASSERT_EQ(def.Process.str(), script) << "the script path must fit the record";
  {
    std::ofstream f(inst_.Sys() + "/" + kEventSemaFile, std::ios::binary);
    f.write(reinterpret_cast<const char*>(&def), sizeof def);
  }

  hosttest::Child online(Online({"--headless"}), Env());
  ASSERT_TRUE(online.Started());
  ASSERT_TRUE(online.WaitFor("Waiting for call", 90000)) << online.Output();
  ASSERT_TRUE(WaitForFile(marker, 60000)) << online.Output();
  EXPECT_EQ(kztest::ReadFile(marker), "ran\n");
  ASSERT_TRUE(online.WaitFor("+ Processing Script : Marker script", 10000)) << online.Output();
  EXPECT_FALSE(fs::exists(trigger)) << online.Output();

  // EXIT.ALL: every line stops, the program ends by itself.
  kztest::WriteFile(sema_ + "$EXIT.ALL", "-Empty-\r\n");
  const hosttest::RunResult r = online.Finish(60000);
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("kzonline: EXIT.ALL, stopping the lines")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("[1] ")) << r.output;
  EXPECT_TRUE(fs::exists(sema_ + "$EXIT.ALL"));
  EXPECT_EQ(kztest::ReadFile(sema_ + "KZONLINE.DWN"), "--\r\n");
  const std::string log = kztest::ReadFile(inst_.Path("KZW1.LOG"));
  EXPECT_NE(std::string::npos, log.find("System Shutdown")) << log;
  EXPECT_NE(std::string::npos, log.find("+ Processing Script : Marker script")) << log;
}

TEST_F(KzonlineSemaphores, SigtermAlsoLeavesTheDownFlag) {
  // A flag left by an earlier run is removed at the start.
  kztest::WriteFile(sema_ + "KZONLINE.DWN", "--\r\n--\r\n");
  hosttest::Child online(Online({"--headless"}), Env());
  ASSERT_TRUE(online.Started());
  ASSERT_TRUE(online.WaitFor("[1] ", 30000)) << online.Output();
  online.Term();
  const hosttest::RunResult r = online.Finish(40000);
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_EQ(kztest::ReadFile(sema_ + "KZONLINE.DWN"), "--\r\n");
}

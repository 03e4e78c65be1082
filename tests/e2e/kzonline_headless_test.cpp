// kzonline --headless as an installation runs it: qoserver with a front-end
// node whose port is a standalone virtual modem (vmodem --link), kzinit's ROOT
// as the current directory. The line initialises its modem and waits for calls;
// SIGTERM stops it and the program ends 0, leaving the port trace with --trace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "hostserver/tests/hosttest.h"
#include "platform/registry.h"
#include "tests/support/kztest.h"
#include "tests/support/mailenv.h"

namespace {

namespace fs = std::filesystem;

const std::string& kWork = mailenv::WorkRoot();

class KzonlineHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kWork;
    // Node 1 is a front-end node on any computer with the modem profile of
    // the virtual modem; its port is the modem's link, relative to ROOT
    // (kzonline runs there).
    inst_.SeedExtra = R"(,
  "modem_profiles": [{"name": "VMODEM", "speed": 38400, "answer_mode": 0, "option52": 0, "option84": 0,
                      "init": "ATE0V1|", "answer": "ATA|", "offhook": "ATH1|", "command408": "CONNECT",
                      "reset": "ATZ|"}],
  "nodes": [{"number": 1, "name": "Mailer line", "flags": 32, "modem_profile": "VMODEM", "computer": "",
             "port": "modem1"}])";
    ASSERT_TRUE(inst_.Start()) << inst_.Why();
    // The line takes its modem commands from the host's profile.
    plat::RegKey k;
    ASSERT_EQ(0u, k.Create(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillbrook\\Vantorim Ravelo\\KZOnline\\node1"));
    ASSERT_EQ(0u, plat::RegSetDword(k.Handle(), "QOModemProfile", 1));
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
  std::vector<std::string> Online(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/env", "-C", inst_.Root(), std::string(KZ_BIN_DIR) + "/kzonline"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  mailenv::Installation inst_;
  std::unique_ptr<hosttest::Child> modem_;
};

}  // namespace

TEST_F(KzonlineHeadless, ALineWaitsForCallsAndSigtermStopsItWithItsTrace) {
  hosttest::Child online(Online({"--headless", "--trace"}), inst_.Env());
  ASSERT_TRUE(online.Started());
  // The first event selection waits for the scanners before the line waits.
  ASSERT_TRUE(online.WaitFor("[1] ", 30000)) << online.Output();
  ASSERT_TRUE(online.WaitFor("Waiting for call", 90000)) << online.Output();
  online.Term();
  const hosttest::RunResult r = online.Finish(40000);
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("kzonline: signal 15, stopping the lines")) << r.output;

  // What crossed the port: the reset and the modem's answer, owner only.
  const std::string trace = inst_.Path("COMTRACE.1");
  ASSERT_TRUE(fs::exists(trace)) << r.output;
  const std::string text = kztest::ReadFile(trace);
  EXPECT_NE(std::string::npos, text.find("Transmit: AT")) << text;
  EXPECT_NE(std::string::npos, text.find("OK")) << text;
  struct stat st {};
  ASSERT_EQ(0, ::stat(trace.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // The line log in ROOT has the line's start.
  EXPECT_NE(std::string::npos, kztest::ReadFile(inst_.Path("KZW1.LOG")).find("Waiting for call"));
}

TEST_F(KzonlineHeadless, ManualIsRefusedWithoutWindows) {
  const hosttest::RunResult manual = hosttest::RunProgram(Online({"--headless", "/MANUAL"}), inst_.Env(), 30000);
  EXPECT_EQ(2, manual.exitCode) << manual.output;
  EXPECT_NE(std::string::npos, manual.output.find("/MANUAL is refused")) << manual.output;
}

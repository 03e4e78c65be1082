// kzonline --headless and the semaphores: a KZEFSEMA.DAT definition whose
// trigger file exists runs its script on a line and the trigger goes, and
// $EXIT.ALL stops every line, stays in place and leaves "--" in KZONLINE.DWN.
// The installation is qoserver with a front-end node whose port is a
// standalone virtual modem (vmodem --link), kzinit's ROOT the current directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/kzonlineinst.h"

namespace {

namespace fs = std::filesystem;
using kzonlineinst::WaitPath;

const std::string& kWork = mailenv::WorkRoot();

class KzonlineSemaphores : public kzonlineinst::KzonlineLine {
 protected:
  void SetUp() override {
    KzonlineLine::SetUp();
    if (HasFatalFailure()) return;
    // The dispatcher (and the line's idle test) every 2 seconds.
    UseSemaphoreSecs(2);
  }
};

}  // namespace

TEST_F(KzonlineSemaphores, TriggerRunsItsScriptOnALineAndExitAllStopsEveryLine) {
  kzonlineinst::MarkerScript m = kzonlineinst::WriteMarkerScript(short_.path());
  m.def.TriggerFile = short_.path() + "/g*.flg";  // the operator's spelling: wildcards, any case
  m.def.OnlyWhenLineFree = 1;
  ASSERT_EQ(m.def.Process.str(), m.script) << "the script path must fit the record";
  ASSERT_NO_FATAL_FAILURE(kzonlineinst::WriteSemaDefinition(inst_, m.def));

  hosttest::Child online(Online({"--headless"}), Env());
  ASSERT_TRUE(online.Started());
  ASSERT_TRUE(online.WaitFor("Waiting for call", 90000)) << online.Output();
  ASSERT_TRUE(WaitPath(m.marker, true, 60000)) << online.Output();
  EXPECT_EQ(kztest::ReadFile(m.marker), "ran\n");
  ASSERT_TRUE(online.WaitFor("+ Processing Script : Marker script", 10000)) << online.Output();
  EXPECT_FALSE(fs::exists(m.trigger)) << online.Output();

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

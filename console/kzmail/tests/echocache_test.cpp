// The tosser's echo lookups are kept for the run and follow the echo base:
// an echo added or changed by another program while the run goes on is seen
// within the recheck interval.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/cfglib.h"
#include "common/isam/filer.h"
#include "console/kzmail/mailprocs.h"
#include "console/kzmail/mailrun.h"
#include "databases/mechodb.h"
#include "tests/support/kztest.h"

namespace {

void AddEcho(const std::string& sys, const std::string& tag, uint16_t conf) {
  TMailEchoBase db(sys);
  ASSERT_TRUE(db.IsOpen);
  TMailEchoRec e{};
  e.Tag = tag;
  e.Conference = conf;
  int32_t ref = 0;
  ASSERT_GT(db.AddEcho(ref, e), 0);
}

TEST(EchoCache, KeptLookupsFollowChangesOfTheEchoBase) {
  if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  kztest::TempDir dir{"kzechocache"};
  const std::string sys = dir.path() + "/";
  AddEcho(sys, "ECHO.A", 5);
  // Lookups are kept only once the base's files are older than their clock tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  TMailRun run;
  run.SysDir = sys;
  std::string why;
  ASSERT_TRUE(FillConfigDefaults(run.Cfg, dir.path() + "/", &why)) << why;
  TMailEchoBase echoes(sys);
  ASSERT_TRUE(echoes.IsOpen);
  run.EchoBase = &echoes;
  TmyTossPacket tosser(run);
  TMailEchoRec rec{};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tosser.FindEcho("ECHO.A", rec));
    EXPECT_EQ(rec.Conference, 5);
    EXPECT_FALSE(tosser.FindEcho("ECHO.B", rec));
  }
  // Another program adds the missing echo: the kept "not found" goes once
  // the files are looked at again.
  AddEcho(sys, "ECHO.B", 7);
  std::this_thread::sleep_for(std::chrono::milliseconds(TmyTossPacket::kEchoRecheckMs + 50));
  ASSERT_TRUE(tosser.FindEcho("ECHO.B", rec));
  EXPECT_EQ(rec.Conference, 7);
  EXPECT_TRUE(tosser.FindEcho("ECHO.A", rec));
  tosser.Destroy();
}

}  // namespace

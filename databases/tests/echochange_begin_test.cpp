// Two programs begin a node change at the same moment (two processes of the
// beginchange helper, released together), round after round: one proceeds
// under its own plan on disk, the other is told what to do; a finish never
// takes the marker while its writer works; and a kill of either, at any
// step of its begin or after it, leaves a whole plan of one of them (or none)
// that the next finish completes, and no work file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <string>

#include "databases/echochange.h"
#include "databases/tests/db_fixture.h"
#include "platform/tests/test_util.h"
#include "tests/support/beginrace.h"

namespace {

namespace fs = std::filesystem;

std::string Helper() { return std::string(KZ_BIN_DIR) + "/databases_helper_beginchange"; }

// The addresses a helper's plan names (its node moves from /1 to /2).
std::set<std::string> PlanOf(int net) {
  const std::string n = "1:" + std::to_string(net) + "/";
  return {n + "1", n + "2"};
}

// Names of the folder that belong to node change markers or their work files.
std::vector<std::string> MarkerNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("KZNODCHG.TMP", 0) == 0) out.push_back(name);
  }
  return out;
}

class TwoChangesAtOnce : public DbTest {};

}  // namespace

TEST_F(TwoChangesAtOnce, OneProceedsTheOtherIsToldAndAKillOfEitherLosesNothing) {
  const std::string marker = EchoChangeMarkerPath(dir_, kNodeChangeKind);
  const std::string underWay = "no another node change is under way in another program (" + marker +
                               "); make this change again once it has ended";
  const std::string unfinished = "no an earlier node change did not finish (" + marker +
                                 "); start the configuration program again, or run kzrepair /ALL, to finish it, "
                                 "then make this change again";
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const kztest::RaceRound r(round);
    const int nets[2] = {100 + 2 * round, 101 + 2 * round};
    kztest::RacePair pair(r, {Helper(), dir_, std::to_string(nets[0])}, {Helper(), dir_, std::to_string(nets[1])});
    ASSERT_TRUE(pair.Go());

    if (r.KillInBegin()) {
      SCOPED_TRACE("killed at step " + std::to_string(r.killAt));
      kztest::Child& killed = pair[r.killedIndex];
      kztest::Child& other = pair[1 - r.killedIndex];
      const int killedNet = nets[r.killedIndex];
      const int otherNet = nets[1 - r.killedIndex];
      // Killed at its step, unless told first that the other's change is
      // under way.
      const std::string saidKilled = killed.ReadLine();
      EXPECT_TRUE(saidKilled.empty() || saidKilled == underWay) << saidKilled;
      killed.Finish();
      const std::string said = other.ReadLine();
      if (!saidKilled.empty()) {
        EXPECT_EQ(said, "yes mine");
      }
      const std::set<std::string> pending = PendingNodeChangeAddrs(dir_);
      if (said == "yes mine") {
        EXPECT_EQ(pending, PlanOf(otherNet));
        EXPECT_EQ(other.Ask("done"), "done");
      } else {
        // The killed one had named its marker: its plan is there whole.
        EXPECT_EQ(r.killAt, 5) << said;
        EXPECT_TRUE(said == unfinished || said == underWay) << said;
        EXPECT_EQ(pending, PlanOf(killedNet));
      }
      EXPECT_EQ(other.Finish(), 0);
      const TEchoChangeFinish f = FinishEchoChanges(dir_);
      EXPECT_FALSE(f.Busy);
      EXPECT_EQ(f.Finished, f.Markers);
      EXPECT_EQ(MarkerNames(dir_), std::vector<std::string>{}) << "a marker or work file is left";
      continue;
    }

    // A finish meanwhile never takes the marker of a change under way.
    const TEchoChangeFinish during = FinishEchoChanges(dir_);
    EXPECT_EQ(during.Finished, 0);
    const std::string said[2] = {pair[0].ReadLine(), pair[1].ReadLine()};
    const int w = kztest::TheOneToldYes(said[0], said[1]);
    ASSERT_GE(w, 0);
    kztest::Child& winner = pair[w];
    kztest::Child& loser = pair[1 - w];
    const int winnerNet = nets[w];
    EXPECT_EQ(said[w], "yes mine") << "the one told yes works under another's plan";
    EXPECT_EQ(said[1 - w], underWay);
    EXPECT_EQ(loser.Finish(), 0);
    EXPECT_EQ(PendingNodeChangeAddrs(dir_), PlanOf(winnerNet));
    const TEchoChangeFinish busy = FinishEchoChanges(dir_);
    EXPECT_TRUE(busy.Busy);
    EXPECT_EQ(busy.Finished, 0);
    EXPECT_EQ(PendingNodeChangeAddrs(dir_), PlanOf(winnerNet));

    if (r.ending == kztest::RaceEnding::kWinnerEnds) {
      EXPECT_EQ(winner.Ask("done"), "done");
      EXPECT_EQ(winner.Finish(), 0);
      EXPECT_FALSE(fs::exists(marker));
    } else {
      ::kill(winner.pid(), SIGKILL);
      winner.Finish();
      // What the marker keeps is the killed writer's plan, and the next
      // finish takes it.
      EXPECT_EQ(PendingNodeChangeAddrs(dir_), PlanOf(winnerNet));
      const TEchoChangeFinish f = FinishEchoChanges(dir_);
      EXPECT_FALSE(f.Busy);
      EXPECT_EQ(f.Markers, 1);
      EXPECT_EQ(f.Finished, 1);
    }
    EXPECT_EQ(MarkerNames(dir_), std::vector<std::string>{}) << "a marker or work file is left";
  }
}

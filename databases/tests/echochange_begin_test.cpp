// Two programs begin a node change at the same moment (two processes of the
// beginchange helper, released together), round after round: one proceeds
// under its own plan on disk, the other is told what to do; a finish never
// takes the marker while its writer works; and a kill of either, at any
// step of its begin or after it, leaves a whole plan of one of them (or none)
// that the next finish completes, and no work file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "common/changemarker.h"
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

namespace {

// The exit code of FN run in a child process whose file handles are all in
// use: every open there fails (EMFILE).
int InChildOutOfFileHandles(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int lowest = ::dup(0);
    if (lowest >= 0) ::close(lowest);
    const struct rlimit rl { rlim_t(lowest), rlim_t(lowest) };
    _exit(lowest < 0 || ::setrlimit(RLIMIT_NOFILE, &rl) != 0 ? 99 : fn());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A change that ends removes its own marker only: one moved away by hand
// while it ran, with another change begun under the name meanwhile, leaves
// that other change's marker (and its lock) in place.
TEST_F(TwoChangesAtOnce, DoneRemovesOnlyTheMarkerItHolds) {
  const std::string path = EchoChangeMarkerPath(dir_, kNodeChangeKind);
  changemark::TChangeMarker first(path), second(path);
  std::string why;
  ASSERT_EQ(first.Begin("first\n", why), changemark::TChangeMarker::TBegin::Begun) << why;
  ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
  ASSERT_EQ(second.Begin("second\n", why), changemark::TChangeMarker::TBegin::Begun) << why;
  EXPECT_TRUE(first.Done());
  EXPECT_EQ(ReadWhole(path), "second\n");
  EXPECT_EQ(changemark::MarkerHeld(path), 1);
  EXPECT_TRUE(second.Done());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(ReadWhole(path + ".moved"), "first\n");
}

// A marker this program cannot open (here: no file handle left) may be a
// change under way: a finish that sets unreadable markers aside says so and
// leaves it, and no program moves a regular marker it does not hold.
TEST_F(TwoChangesAtOnce, AMarkerThatCannotBeOpenedIsNeverSetAside) {
  const std::string path = EchoChangeMarkerPath(dir_, kNodeChangeKind);
  changemark::TChangeMarker underWay(path);
  std::string why;
  ASSERT_EQ(underWay.Begin("under way\n", why), changemark::TChangeMarker::TBegin::Begun) << why;
  const int rc = InChildOutOfFileHandles([&] {
    const TEchoChangeFinish f = FinishEchoChanges(dir_, {}, true);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 1;  // moved
    if (f.SetAside != 0 || f.Lines.size() != 1) return 2;
    return f.Lines[0].find(path + " cannot be opened: " + std::strerror(EMFILE) +
                           ": it is left in place, as it may be a node change under way; no other node change") == 2
               ? 0
               : 3;
  });
  EXPECT_EQ(rc, 0) << "1 set aside, 2 or 3 not said as it should be";
  EXPECT_EQ(ReadWhole(path), "under way\n");
  changemark::TChangeMarker other(path);
  errno = 0;
  EXPECT_EQ(other.SetAside(), "");
  EXPECT_EQ(errno, ENOLCK);
  EXPECT_EQ(ReadWhole(path), "under way\n");
  EXPECT_TRUE(underWay.Done());
  EXPECT_EQ(MarkerNames(dir_), std::vector<std::string>{});
}

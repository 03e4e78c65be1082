// Two programs begin a network rename at the same moment (two processes of
// the beginrename helper, released together), round after round: one proceeds
// under its own marker on disk, the other is told what to do; a take-over
// never gets the marker while its writer works; and a kill of either, at any
// step of its begin or after it, leaves the whole marker of one of them (or
// none), which the next take-over completes, and no work file behind.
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
#include <map>
#include <string>
#include <vector>

#include "config/core/netsetup.h"
#include "config/tests/nodebookfixture.h"
#include "databases/masterdb.h"
#include "platform/tests/test_util.h"
#include "tests/support/beginrace.h"

namespace {

namespace fs = std::filesystem;
using namespace netsetup;

std::string Helper() { return std::string(KZ_BIN_DIR) + "/config_helper_beginrename"; }

struct TQuiet : TWalkProgress {
  std::vector<std::string> Errors;
  void Begin(const std::string&, int) override {}
  void Info(const std::string&) override {}
  void Step() override {}
  void End() override {}
  void Error(const std::string& text) override { Errors.push_back(text); }
};

// The rename a helper makes in a round: OLD<round><side> to NEW<round><side>.
struct TRename {
  std::string Old, New;
};
TRename RenameOf(int round, char side) {
  const std::string n = std::to_string(round) + side;
  return {"OLD" + n, "NEW" + n};
}

// Names of the folder that belong to the rename marker or its work files.
std::vector<std::string> MarkerNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("KZNETREN.TMP", 0) == 0) out.push_back(name);
  }
  return out;
}

class TwoRenamesAtOnce : public cfgtest::SystemDirTest {
 protected:
  static constexpr int kRounds = 150;

  // Every network of every round has a master echo, an echo and a link under
  // its old name; the network file defines the new names.
  void SetUp() override {
    cfgtest::SystemDirTest::SetUp();
    std::vector<TNetworkRec> defs;
    TMasterEchoBase master(sys + "KZMNETDB.DAT");
    TMailEchoBase echoes(sys);
    TEchoLinkBase links(sys + "KZMLINK.DAT");
    ASSERT_TRUE(master.IsOpen && echoes.IsOpen && links.IsOpen);
    for (int round = 0; round < kRounds; ++round)
      for (const char side : {'A', 'B'}) {
        const TRename r = RenameOf(round, side);
        TNetworkRec def = NewNetworkRec(kMail, "");
        def.Name = r.New;
        defs.push_back(def);
        TMasterEchoRec m{};
        m.NetName = r.Old;
        m.Tag = "E" + r.Old;
        ASSERT_GT(master.AddEcho(m), 0);
        TMailEchoRec e{};
        e.NetName = r.Old;
        e.Tag = "E" + r.Old;
        e.Conference = uint16_t(2 * round + (side == 'B'));
        int32_t ref = 0;
        ASSERT_GT(echoes.AddEcho(ref, e), 0);
        TEchoLinkRec l{};
        l.NetName = r.Old;
        l.Tag = "E" + r.Old;
        l.Node = StrToAddr("2:200/1");
        ASSERT_GT(links.AddLink(l), 0);
      }
    ASSERT_TRUE(SaveRecordFile(sys + "KZMNET.DAT", defs).Ok);
  }

  // How many master echoes, echoes and links carry each network name.
  std::map<std::string, int> Carried() {
    std::map<std::string, int> out;
    TMasterEchoBase master(sys + "KZMNETDB.DAT");
    TMailEchoBase echoes(sys);
    TEchoLinkBase links(sys + "KZMLINK.DAT");
    EXPECT_TRUE(master.IsOpen && echoes.IsOpen && links.IsOpen) << "IsamError " << IsamError;
    EXPECT_TRUE(master.ForEach([&](int32_t, const TMasterEchoRec& r) { return ++out[r.NetName.str()], true; }));
    EXPECT_TRUE(echoes.ForEach([&](int32_t, const TMailEchoRec& r) { return ++out[r.NetName.str()], true; }));
    EXPECT_TRUE(links.ForEach([&](int32_t, const TEchoLinkRec& r) { return ++out[r.NetName.str()], true; }));
    return out;
  }
  // The round's renames that were made are whole, the others not begun.
  void ExpectRenamed(int round, bool a, bool b) {
    const std::map<std::string, int> carried = Carried();
    const auto count = [&](const std::string& n) { return carried.count(n) ? carried.at(n) : 0; };
    for (const auto& [side, made] : {std::pair{'A', a}, std::pair{'B', b}}) {
      const TRename r = RenameOf(round, side);
      EXPECT_EQ(count(r.Old), made ? 0 : 3) << r.Old;
      EXPECT_EQ(count(r.New), made ? 3 : 0) << r.New;
    }
  }
  // The marker on disk names R.
  bool MarkerIs(const TRename& r) {
    TRenameMarker mk;
    return ReadRenameMarker(sys, mk) && mk.Kind == kMail && mk.OldName == r.Old && mk.NewName == r.New;
  }
  // Takes over the marker a killed program left and completes its rename.
  void Complete(const TRename& r) {
    RenameCascade finish(sys, kFile);
    TRenameMarker mk;
    std::string why;
    ASSERT_TRUE(finish.TakePending(mk, why)) << why;
    EXPECT_EQ(mk.OldName, r.Old);
    EXPECT_EQ(mk.NewName, r.New);
    TQuiet p;
    EXPECT_TRUE(finish.Run(mk.OldName, mk.NewName, p));
    EXPECT_TRUE(p.Errors.empty()) << p.Errors.front();
  }
};

}  // namespace

TEST_F(TwoRenamesAtOnce, OneProceedsTheOtherIsToldAndAKillOfEitherLosesNothing) {
  const std::string marker = RenameMarkerPath(sys);
  const auto underWay = [&](const TRename& r) {
    return "no another rename of network " + r.Old + " to " + r.New + " is under way in another program (" +
           marker + "); make this change again once it has ended";
  };
  const auto unfinished = [&](const TRename& r) {
    return "no an earlier rename of network " + r.Old + " to " + r.New + " did not finish (" + marker +
           "); open the network manager again and complete it, then make this change again";
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const kztest::RaceRound r(round);
    const TRename renames[2] = {RenameOf(round, 'A'), RenameOf(round, 'B')};
    kztest::RacePair pair(r, {Helper(), sys, renames[0].Old, renames[0].New},
                          {Helper(), sys, renames[1].Old, renames[1].New});
    ASSERT_TRUE(pair.Go());

    if (r.KillInBegin()) {
      SCOPED_TRACE("killed at step " + std::to_string(r.killAt));
      const int killedIndex = r.killedIndex;
      kztest::Child& killed = pair[killedIndex];
      kztest::Child& other = pair[1 - killedIndex];
      const TRename& killedRename = renames[killedIndex];
      const TRename& otherRename = renames[1 - killedIndex];
      // Killed at its step, unless told first that the other's rename is
      // under way.
      const std::string saidKilled = killed.ReadLine();
      EXPECT_TRUE(saidKilled.empty() || saidKilled == underWay(otherRename)) << saidKilled;
      killed.Finish();
      const std::string said = other.ReadLine();
      if (!saidKilled.empty()) {
        EXPECT_EQ(said, "yes mine");
      }
      if (said == "yes mine") {
        EXPECT_TRUE(MarkerIs(otherRename));
        EXPECT_EQ(other.Ask("done"), "done");
        EXPECT_EQ(other.Finish(), 0);
        ExpectRenamed(round, killedIndex == 1, killedIndex == 0);
      } else {
        // The killed one had named its marker: its rename is there whole.
        EXPECT_EQ(r.killAt, 5) << said;
        EXPECT_TRUE(said == unfinished(killedRename) || said == underWay(killedRename)) << said;
        EXPECT_TRUE(MarkerIs(killedRename));
        EXPECT_EQ(other.Finish(), 0);
        Complete(killedRename);
        ExpectRenamed(round, killedIndex == 0, killedIndex == 1);
      }
      // The next start of the network manager finds nothing to complete, and
      // the killed one's work file is gone.
      RenameCascade next(sys, kMail);
      TRenameMarker mk;
      std::string why;
      EXPECT_FALSE(next.TakePending(mk, why));
      EXPECT_EQ(why, "");
      EXPECT_EQ(MarkerNames(sys), std::vector<std::string>{}) << "a marker or work file is left";
      continue;
    }

    // A take-over meanwhile never gets the marker of a rename under way.
    {
      RenameCascade during(sys, kMail);
      TRenameMarker mk;
      std::string why;
      EXPECT_FALSE(during.TakePending(mk, why));
    }
    const std::string said[2] = {pair[0].ReadLine(), pair[1].ReadLine()};
    const int w = kztest::TheOneToldYes(said[0], said[1]);
    ASSERT_GE(w, 0);
    const bool aYes = w == 0;
    kztest::Child& winner = pair[w];
    kztest::Child& loser = pair[1 - w];
    const TRename& winnerRename = renames[w];
    EXPECT_EQ(said[w], "yes mine") << "the one told yes works under another's marker";
    EXPECT_EQ(said[1 - w], underWay(winnerRename));
    EXPECT_EQ(loser.Finish(), 0);
    EXPECT_TRUE(MarkerIs(winnerRename));
    {
      RenameCascade busy(sys, kMail);
      TRenameMarker mk;
      std::string why;
      EXPECT_FALSE(busy.TakePending(mk, why));
      EXPECT_EQ(why, "A rename of network " + winnerRename.Old + " to " + winnerRename.New +
                         " is under way in another program");
    }
    EXPECT_TRUE(MarkerIs(winnerRename));

    if (r.ending == kztest::RaceEnding::kWinnerEnds) {
      EXPECT_EQ(winner.Ask("done"), "done");
      EXPECT_EQ(winner.Finish(), 0);
      EXPECT_FALSE(fs::exists(marker));
    } else {
      ::kill(winner.pid(), SIGKILL);
      winner.Finish();
      // What the marker keeps is the killed writer's rename, and the next
      // take-over completes it.
      EXPECT_TRUE(MarkerIs(winnerRename));
      Complete(winnerRename);
    }
    ExpectRenamed(round, aYes, !aYes);
    EXPECT_EQ(MarkerNames(sys), std::vector<std::string>{}) << "a marker or work file is left";
  }
}

// A marker that holds no rename (damaged, or no file) would refuse every
// later rename: the take-over sets it aside and says what to check, and a
// rename begins again.
TEST_F(TwoRenamesAtOnce, AMarkerHoldingNoRenameIsSetAsideAndSaid) {
  const std::string marker = RenameMarkerPath(sys);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string said;
  };
  const std::string advice = "the master echoes, echoes and links of the network renamed last may still carry its "
                             "old name; check them in the master echo list and move them with Move";
  const std::vector<Case> cases = {
      {"cut short", [&] { kztest::WriteFile(marker, "1\nOLD0A\n"); }, marker + " is damaged"},
      {"a directory", [&] { fs::create_directory(marker); }, marker + " is no file, not a change marker"},
      {"a symbolic link", [&] { fs::create_symlink(sys + "KZMNET.DAT", marker); },
       marker + " is a symbolic link, not a change marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    RenameCascade refused(sys, kMail);
    std::string why;
    EXPECT_FALSE(refused.WriteMarker("OLD0A", "NEW0A", why));
    EXPECT_EQ(why, marker + " holds no rename that can be read; open the network manager again, which sets it "
                            "aside, then make this change again");
    RenameCascade finish(sys, kMail);
    TRenameMarker mk;
    EXPECT_FALSE(finish.TakePending(mk, why));
    EXPECT_EQ(why, c.said + ": set aside as " + marker + ".BAD; " + advice);
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
    fs::remove_all(marker + ".BAD");
    ASSERT_TRUE(refused.WriteMarker("OLD0A", "NEW0A", why)) << why;
    TQuiet p;
    EXPECT_TRUE(refused.Run("OLD0A", "NEW0A", p));
    EXPECT_FALSE(fs::exists(marker));
  }
  ExpectRenamed(0, true, false);
  // The link was set aside, never followed.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sys + "KZMNET.DAT")));
}

// A rename marker this program cannot open (here: no file handle left) may
// be a rename under way: the take-over says so and leaves it in place, never
// setting aside what it could not lock.
TEST_F(TwoRenamesAtOnce, AMarkerThatCannotBeOpenedIsLeftInPlace) {
  const std::string marker = RenameMarkerPath(sys);
  RenameCascade underWay(sys, kMail);
  std::string why;
  ASSERT_TRUE(underWay.WriteMarker("OLD0A", "NEW0A", why)) << why;
  const std::string before = kztest::ReadFile(marker);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int lowest = ::dup(0);
    if (lowest >= 0) ::close(lowest);
    const struct rlimit rl { rlim_t(lowest), rlim_t(lowest) };
    if (lowest < 0 || ::setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(99);
    RenameCascade finish(sys, kMail);
    TRenameMarker mk;
    std::string said;
    if (finish.TakePending(mk, said)) _exit(4);
    struct stat st {};
    if (::lstat(marker.c_str(), &st) != 0) _exit(1);  // moved
    _exit(said.rfind(marker + " cannot be opened: " + std::strerror(EMFILE) + "; it is left in place, as it may be a "
                                                                              "rename under way",
                     0) == 0
              ? 0
              : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 set aside, 2 not said as it should be, 4 taken";
  EXPECT_EQ(kztest::ReadFile(marker), before);
}

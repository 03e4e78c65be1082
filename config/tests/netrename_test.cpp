// The rename cascade over a fixture of three mail networks: every master echo,
// echo and link of the old name moves with its keys, the others stay byte for
// byte, and a cascade killed at any point is completed from its marker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "config/core/netsetup.h"
#include "config/tests/nodebookfixture.h"
#include "databases/dbrebuild.h"
#include "databases/masterdb.h"
#include "hostserver/tests/hosttest.h"

namespace {

namespace fs = std::filesystem;
using namespace netsetup;

// Keeps the titles and errors a cascade reports, so that a test can check them after the run, and
// drops its other messages.
struct TQuiet : TWalkProgress {
  std::vector<std::string> Titles, Errors;
  void Begin(const std::string& title, int) override { Titles.push_back(title); }
  void Info(const std::string&) override {}
  void Step() override {}
  void End() override {}
  void Error(const std::string& text) override { Errors.push_back(text); }
};

// Records by their reference, read over index keyNr.
template <typename Rec>
using TImage = std::map<int32_t, Rec>;

// Every record of a database through one of its walks.
template <typename Rec, typename Walk>
TImage<Rec> ImageOf(Walk walk) {
  // The callback returns true to keep the walk going. A walk that breaks off fails the test, but
  // the records read so far are still returned.
  TImage<Rec> out;
  EXPECT_TRUE(walk([&](int32_t ref, const Rec& r) {
    out[ref] = r;
    return true;
  }));
  return out;
}

// The records as they must be after FIDO became FIDONET, without the engine's
// bytes and references (a rebuild after a crash may renumber them), sorted.
template <typename Rec>
std::vector<std::string> Contents(const TImage<Rec>& image, bool renamed) {
  std::vector<std::string> out;
  // Each record is copied out of the map, so the name set below does not change the caller's
  // image.
  for (auto [ref, r] : image) {
    // Only the image taken before the rename is passed with this flag. The one taken afterwards is
    // compared as it is, so a record still named FIDO shows up as a difference.
    if (renamed && r.NetName.str() == "FIDO") r.NetName = "FIDONET";
    // Taking all the bytes behind the first four makes a change in any field count, not just one
    // in the name.
    out.emplace_back(reinterpret_cast<const char*>(&r) + 4, sizeof r - 4);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Holds 1000 echoes for each of three networks, with three links to an echo: 3000 master echoes,
// 3000 echoes and 9000 links. A rename of FIDO must touch a third of them.
class NetRename : public cfgtest::SystemDirTest {
 protected:
  static constexpr int kEchoes = 1000;
  // FIDO stands between the other two, so records on both sides of it have to stay as they are. It
  // is also the second definition, which the tests edit as number 2.
  const std::vector<std::string> nets{"AMIGA", "FIDO", "ZNET"};

  // The fixture is built once per run and copied into each test's directory.
  void SetUp() override {
    cfgtest::SystemDirTest::SetUp();
    // Static, so the copy outlasts the single test and serves the later ones in the same run.
    static kztest::TempDir copy("kzcfgrenfix");
    static bool built = false;
    if (built) {
      for (const auto& f : fs::directory_iterator(copy.path()))
        fs::copy_file(f.path(), sys + f.path().filename().string());
      return;
    }
    Build();
    // A failed ASSERT in Build leaves only Build. Without this check a half-filled fixture would
    // be copied and handed to the later tests.
    if (HasFatalFailure()) return;
    for (const auto& f : fs::directory_iterator(sys))
      fs::copy_file(f.path(), copy.path() + "/" + f.path().filename().string());
    // Set last, after the copying, so a failed build is tried again by the next test.
    built = true;
  }
  void Build() {
    std::vector<TNetworkRec> recs;
    for (const std::string& n : nets) {
      TNetworkRec r = NewNetworkRec(kMail, "");
      r.Name = n;
      recs.push_back(r);
    }
    ASSERT_TRUE(SaveRecordFile(sys + "KZMNET.DAT", recs).Ok);
    TMasterEchoBase master(sys + "KZMNETDB.DAT");
    TMailEchoBase echoes(sys);
    TEchoLinkBase links(sys + "KZMLINK.DAT");
    ASSERT_TRUE(master.IsOpen && echoes.IsOpen && links.IsOpen);
    for (const std::string& n : nets)
      for (int i = 0; i < kEchoes; ++i) {
        // The tag carries the network's name, as in FIDO.E17, so it is unique over all networks.
        // The rename must leave it alone and change only NetName.
        const std::string tag = n + ".E" + std::to_string(i);
        TMasterEchoRec m{};
        m.NetName = n;
        m.Tag = tag;
        m.Description = "Echo " + std::to_string(i);
        ASSERT_GT(master.AddEcho(m), 0);
        TMailEchoRec e{};
        e.NetName = n;
        e.Tag = tag;
        e.Conference = uint16_t(i);
        int32_t ref = 0;
        ASSERT_GT(echoes.AddEcho(ref, e), 0);
        for (int node = 1; node <= 3; ++node) {
          TEchoLinkRec l{};
          l.NetName = n;
          l.Tag = tag;
          l.Node = StrToAddr("2:200/" + std::to_string(node));
          // Makes sure that the address text was understood: 2:200/1 must give a zone above zero.
          ASSERT_GT(l.Node.zone, 0);
          ASSERT_GT(links.AddLink(l), 0);
        }
      }
  }

  struct TState {
    TImage<TMasterEchoRec> Master;
    TImage<TMailEchoRec> Echoes;
    TImage<TEchoLinkRec> Links;
  };
  // Opens the databases for itself and closes them on return, so nothing is held open when a
  // cascade starts afterwards.
  TState State(const std::string& dir) {
    TState s;
    TMasterEchoBase master(dir + "KZMNETDB.DAT");
    TMailEchoBase echoes(dir);
    TEchoLinkBase links(dir + "KZMLINK.DAT");
    // Not an ASSERT, since a fatal check may stand only in a function that returns nothing.
    EXPECT_TRUE(master.IsOpen && echoes.IsOpen && links.IsOpen) << "IsamError " << IsamError;
    s.Master = ImageOf<TMasterEchoRec>([&](auto fn) { return master.ForEach(fn); });
    s.Echoes = ImageOf<TMailEchoRec>([&](auto fn) { return echoes.ForEach(fn); });
    s.Links = ImageOf<TEchoLinkRec>([&](auto fn) { return links.ForEach(fn); });
    return s;
  }

  // Every record of the new name is found by every key of its database.
  template <typename Db, typename Rec>
  void ExpectKeyed(Db& db, const TImage<Rec>& image, int keys) {
    // Builds each key from the record itself and looks it up, so an index entry left under the old
    // name shows as a record not found. The records of the other networks are probed too.
    for (const auto& [ref, r] : image) {
      ASSERT_NE(r.NetName.str(), "FIDO");
      for (int k = 1; k <= keys; ++k) {
        int32_t found = 0;
        ASSERT_EQ(db.ProbeKey(k, db.KeyOf(&r, k), found), TKeyedBase::Probe::Found) << r.Tag.str() << " key " << k;
        // Only a unique key must lead to this very record; under any other key a different record
        // with the same value may be found first.
        if (db.IsUniqueIndex(k)) {
          EXPECT_EQ(found, ref) << r.Tag.str() << " key " << k;
        }
      }
    }
  }

  void ExpectRenamed(const std::string& dir, const TState& before, const std::string& what) {
    TState after = State(dir);
    EXPECT_EQ(Contents(after.Master, false), Contents(before.Master, true)) << what;
    EXPECT_EQ(Contents(after.Echoes, false), Contents(before.Echoes, true)) << what;
    EXPECT_EQ(Contents(after.Links, false), Contents(before.Links, true)) << what;
    TMasterEchoBase master(dir + "KZMNETDB.DAT");
    TMailEchoBase echoes(dir);
    TEchoLinkBase links(dir + "KZMLINK.DAT");
    // The last argument is the number of keys to probe in each database: three, five and four.
    ExpectKeyed<TMasterEchoBase, TMasterEchoRec>(master, after.Master, 3);
    ExpectKeyed<TMailEchoBase, TMailEchoRec>(echoes, after.Echoes, 5);
    ExpectKeyed<TEchoLinkBase, TEchoLinkRec>(links, after.Links, 4);
    // A completed cascade has removed its marker; one left behind would make the next start offer
    // the rename again.
    EXPECT_FALSE(fs::exists(RenameMarkerPath(dir))) << what;
  }
  // Has a separate program check the files on disk, so the result does not rest on the classes
  // that wrote them. The quotes keep a path with blanks in one piece.
  void ExpectChecked(const std::string& dir) {
    for (const char* db : {"KZMNETDB", "KZMECHO", "KZMLINK"})
      EXPECT_EQ(system(("'" KZ_BIN_DIR "/isamtool' check '" + dir + db + "' > /dev/null").c_str()), 0) << db;
  }
};

TEST_F(NetRename, EveryRecordOfTheOldNameMovesWithItsKeys) {
  const TState before = State(sys);
  NetworkSetupModel m(sys, kMail, "");
  m.Load();
  TNetworkRec e = m.BeginEdit(2);
  ASSERT_EQ(e.Name.str(), "FIDO");
  e.Name = "FIDONET";
  RenameCascade cascade(sys, kMail);
  std::string why;
  // The marker is written before the definition is saved. If the program ended between the two,
  // the new name would be in no definition and the marker could be dropped; the other way round, a
  // saved new name would have no trace of the records still to move.
  ASSERT_TRUE(cascade.WriteMarker("FIDO", "FIDONET", why)) << why;
  ASSERT_EQ(m.CommitEdit(2, e).RenamedFrom, "FIDO");
  TQuiet p;
  ASSERT_TRUE(cascade.Run("FIDO", "FIDONET", p));
  EXPECT_TRUE(p.Errors.empty()) << p.Errors.front();
  EXPECT_EQ(p.Titles, (std::vector<std::string>{"Updating Master Echos....", "Updating Personal Echos....",
                                                "Updating Echo Links...."}));
  // The counts stand in the order of the titles above: 1000 master echoes, 1000 echoes and 3000
  // links.
  EXPECT_EQ(cascade.Changed[0], kEchoes);
  EXPECT_EQ(cascade.Changed[1], kEchoes);
  EXPECT_EQ(cascade.Changed[2], 3 * kEchoes);
  ExpectRenamed(sys, before, "whole run");
  ExpectChecked(sys);
}

TEST_F(NetRename, AMarkerForANameNeverSavedIsDropped) {
  std::string why;
  {
    // Noted, and the program ended before the edit was saved.
    RenameCascade cascade(sys, kMail);
    // The cascade that wrote the marker is gone at the end of this block. While it lived, the
    // marker would count as a rename under way and could not be taken over.
    ASSERT_TRUE(cascade.WriteMarker("FIDO", "NEVERSAVED", why)) << why;
  }
  TRenameMarker mk;
  ASSERT_TRUE(ReadRenameMarker(sys, mk));
  EXPECT_EQ(RenameMarkerQuestion(mk), "A rename of network FIDO to NEVERSAVED did not finish. Complete it now?");
  RenameCascade finish(sys, kMail);
  // False with an empty reason means that nothing is left to do, as opposed to a take-over that
  // was refused. No definition is called NEVERSAVED, so there is nothing to complete.
  EXPECT_FALSE(finish.TakePending(mk, why));
  EXPECT_EQ(why, "");
  EXPECT_FALSE(ReadRenameMarker(sys, mk));
}

TEST_F(NetRename, AKilledCascadeIsCompletedFromItsMarker) {
  const TState before = State(sys);
  // The definition carries the new name, as after the editor's save.
  {
    NetworkSetupModel m(sys, kMail, "");
    m.Load();
    TNetworkRec e = m.BeginEdit(2);
    e.Name = "FIDONET";
    // No marker is written here, so one found in a round's folder comes from the helper program.
    ASSERT_TRUE(m.CommitEdit(2, e).Saved.Ok);
  }
  kztest::TempDir work("kzcfgren");
  const std::string dir = work.path() + "/SYSTEM/";
  // Seeded afresh in each run, so the kills fall at different points from one run to the next.
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 5; ++round) {
    std::string output;
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Each round starts from the untouched fixture, because the round before has renamed its copy.
    for (const auto& f : fs::directory_iterator(sys)) fs::copy_file(f.path(), dir + f.path().filename().string());
    {
      hosttest::Child child({std::string(KZ_BIN_DIR) + "/config_helper_netrename", dir, "1", "FIDO", "FIDONET", "50"},
                            {});
      ASSERT_TRUE(child.WaitFor("running", 30000)) << child.Output();
      // The wait of 0 to 400 milliseconds starts once the helper says that it is running, so the
      // kill can fall early, in the middle or after the end.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
      child.Kill();
      // Waits for the killed program to be gone before its files are opened, and keeps its output
      // for the check below.
      output = child.Finish(30000).output;
    }
    const std::string what = "round " + std::to_string(round);
    TRenameMarker mk;
    if (!ReadRenameMarker(dir, mk)) {
      // The kill came after the end: nothing is left to complete.
      EXPECT_NE(output.find("done"), std::string::npos) << what;
      ExpectRenamed(dir, before, what);
      continue;
    }
    // Built for file networks although the marker is for a mail network: the take-over must use
    // the kind from the marker, or the mail databases would stay unfinished.
    RenameCascade finish(dir, kFile);
    TRenameMarker taken;
    std::string why;
    ASSERT_TRUE(finish.TakePending(taken, why)) << what << ": " << why;
    EXPECT_EQ(taken.Kind, mk.Kind);
    EXPECT_EQ(taken.OldName, mk.OldName);
    EXPECT_EQ(taken.NewName, mk.NewName);
    // A database the kill left in use is rebuilt first, as after any crash.
    const std::pair<TDbKind, bool> dbs[] = {{TDbKind::MasterMail, TMasterEchoBase(dir + "KZMNETDB.DAT").IsOpen},
                                            {TDbKind::MailEchoes, TMailEchoBase(dir).IsOpen},
                                            {TDbKind::MailLinks, TEchoLinkBase(dir + "KZMLINK.DAT").IsOpen}};
    // The bases opened for this table were temporaries, closed again by now, so a rebuild does not
    // meet a file that this test still holds open.
    for (const auto& [kind, open] : dbs) {
      if (open) continue;
      TIsamRebuildResult rebuilt;
      ASSERT_TRUE(RebuildSuiteDatabase(kind, dir, {}, rebuilt)) << what;
    }
    TQuiet p;
    // The killed run may have moved part of the records already, so this one has to cope with both
    // names side by side. For that reason only the end state is compared and not the number of
    // changes.
    ASSERT_TRUE(finish.Run(mk.OldName, mk.NewName, p)) << what;
    ExpectRenamed(dir, before, what);
    ExpectChecked(dir);
  }
}

}  // namespace

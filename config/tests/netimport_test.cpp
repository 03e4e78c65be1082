// The network manager's master echo list (rows, New, Edit, Delete) and its
// NA/NO import (the forced update of one network, the FDN pick), over a
// system directory of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/core/masterlist.h"
#include "config/core/nanoimport.h"
#include "config/core/netsetup.h"
#include "config/tests/nodebookfixture.h"
#include "databases/masterdb.h"

namespace {

namespace fs = std::filesystem;
using namespace netsetup;

// Gives each test a new KZMNETDB.DAT holding five echos of three networks, three of them FIDO's.
// The other two are there to be left out or collided with: OTHER belongs to FIDONET, whose name
// begins with FIDO, and AMY.CHAT is a tag held by another network. The database that fills the
// file is local to SetUp, so it is gone before a test's model opens the same file.
class MasterList : public cfgtest::SystemDirTest {
 protected:
  void SetUp() override {
    SystemDirTest::SetUp();
    file = sys + "KZMNETDB.DAT";
    TMasterEchoBase db(file);
    ASSERT_TRUE(db.IsOpen);
    // ZED goes in first though it sorts last, so rows that come out in tag order must owe it to
    // the key and not to the order of adding.
    for (const auto& [net, tag, desc] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"AMIGA", "AMY.CHAT", "Amiga chat"},
             {"FIDO", "ZED", "The last one"},
             {"FIDO", "A_VERY_LONG_ECHO_TAG_NAME_X", "Longer than its column"},
             {"FIDO", "BEER", ""},
             {"FIDONET", "OTHER", "Not FIDO's"}}) {
      TMasterEchoRec r{};
      r.NetName = net;
      r.Tag = tag;
      r.Description = desc;
      // A result above 0 is the new echo's reference. A fatal failure here makes gtest skip the
      // test body, so no test runs on a half-filled list.
      ASSERT_GT(db.AddEcho(r), 0) << tag;
    }
  }
  // The network's rows as the browser walks its key range.
  std::vector<std::string> Rows(MasterListModel& m) {
    // Walks the whole of key 3, network and tag, and keeps the keys that start with the model's
    // KeyRange, turning each hit into its display line with Row. The model must have been opened
    // first, as Db() is dereferenced unchecked.
    std::vector<std::string> out;
    TMasterEchoBase& db = *m.Db();
    const std::string range = m.KeyRange();
    db.ClearKey(3);
    int32_t ref = 0;
    std::string key;
    while (db.NextKey(3, ref, key))
      if (key.compare(0, range.size(), range) == 0) out.push_back(m.Row(ref));
    return out;
  }
  // Looks a tag up across all networks, not only the model's. The tests count on a reference above
  // 0 when it is found and -1 when it is not; the record read on the way is dropped.
  int32_t RefOf(MasterListModel& m, const std::string& tag) {
    TMasterEchoRec r{};
    return m.Db()->FindEcho(tag, r);
  }
  std::string file;
};

TEST_F(MasterList, HeaderAndRowsAreTheNetworksPaddedLines) {
  MasterListModel m(file, "FIDO");
  ASSERT_TRUE(m.Open()) << m.Error();
  const std::string header = MasterListModel::Header();
  EXPECT_EQ(header.size(), 128u);
  EXPECT_EQ(header.substr(0, 37), "Echo Tag                  Description");
  // The title ends at column 37, so the remaining 91 of the 128 characters have to be blanks.
  EXPECT_EQ(header.find_first_not_of(' ', 37), std::string::npos);
  // Takes texts of at most 128 characters; with a longer one the unsigned subtraction would wrap
  // round to a huge count. "BEER" with its column is 26 characters and gets 102 blanks more.
  auto pad = [](std::string s) { return s + std::string(128 - s.size(), ' '); };
  // Descriptions start at column 26. The 27-character tag is not cut: it runs over its column, and
  // its description follows after one blank, at 28. An echo without a description still gives a
  // full-width line, and FIDONET's OTHER must not show up under FIDO.
  EXPECT_EQ(Rows(m), (std::vector<std::string>{
                         pad("A_VERY_LONG_ECHO_TAG_NAME_X Longer than its column"),
                         pad("BEER                      "),
                         pad("ZED                       The last one"),
                     }));
}

TEST_F(MasterList, NewEditAndDeleteChangeTheDatabase) {
  MasterListModel m(file, "FIDO");
  ASSERT_TRUE(m.Open()) << m.Error();

  // The new record comes with the network filled in and the tag empty. CheckTag treats a tag of
  // blanks like an empty one, and an empty answer means the tag will do.
  TMasterEchoRec r = m.BeginNew();
  EXPECT_EQ(r.NetName.str(), "FIDO");
  EXPECT_EQ(MasterListModel::CheckTag(r), "No Echo Tag defined");
  r.Tag = "   ";
  EXPECT_EQ(MasterListModel::CheckTag(r), "No Echo Tag defined");
  r.Tag = "NEW.ECHO";
  r.Description = "Brand new";
  r.OnlyInNoFile = 1;
  EXPECT_EQ(MasterListModel::CheckTag(r), "");
  EXPECT_EQ(m.Add(r), "");
  const int32_t ref = RefOf(m, "NEW.ECHO");
  ASSERT_GT(ref, 0);

  // A tag the list holds already, even under another network, is refused and
  // the echo that has it stays as it was.
  TMasterEchoRec dup = m.BeginNew();
  // BeginNew has put FIDO in this record, so storing it would move the tag to another network. The
  // refusal names the network that holds the tag.
  dup.Tag = "AMY.CHAT";
  dup.Description = "Taken over?";
  EXPECT_EQ(m.Add(dup), "Echo Tag AMY.CHAT already defined in network AMIGA");
  TMasterEchoRec amy{};
  ASSERT_GT(m.Db()->FindEcho("AMY.CHAT", amy), 0);
  EXPECT_EQ(amy.NetName.str(), "AMIGA");
  EXPECT_EQ(amy.Description.str(), "Amiga chat");

  std::string why;
  TMasterEchoRec e{};
  // The record is read in full and then edited, so Change gets a complete echo back and not just
  // the altered fields.
  ASSERT_TRUE(m.Get(ref, e, why)) << why;
  EXPECT_EQ(e.OnlyInNoFile, 1);
  e.Tag = "RENAMED.ECHO";
  e.Description = "Changed";
  e.OnlyInNoFile = 0;
  EXPECT_EQ(m.Change(ref, e), "");
  // The old tag must no longer be found, while the new one leads to the same reference: a change
  // rewrites the echo in place and does not add a second one.
  EXPECT_EQ(RefOf(m, "NEW.ECHO"), -1);
  TMasterEchoRec back{};
  ASSERT_EQ(m.Db()->FindEcho("RENAMED.ECHO", back), ref);
  EXPECT_EQ(back.Description.str(), "Changed");
  EXPECT_EQ(back.OnlyInNoFile, 0);
  // Found by the network-and-tag key too.
  int32_t byNet = 0;
  // Rows walks key 3, so a rename that updated only the tag key would leave the browser's list
  // wrong.
  EXPECT_EQ(m.Db()->ProbeKey(3, NetTagKeyText("FIDO", "RENAMED.ECHO"), byNet), TKeyedBase::Probe::Found);
  EXPECT_EQ(byNet, ref);

  // Onto another echo's tag: refused, nothing changed.
  e.Tag = "ZED";
  // Both echos are FIDO's here. The echo must still be found under its former tag at the same
  // reference after the refusal.
  EXPECT_EQ(m.Change(ref, e), "Echo Tag ZED already defined");
  ASSERT_EQ(m.Db()->FindEcho("RENAMED.ECHO", back), ref);

  EXPECT_EQ(MasterListModel::DeleteQuestion(back), "Delete this Master Echo: RENAMED.ECHO ?");
  EXPECT_EQ(m.Delete(ref), "");
  EXPECT_EQ(RefOf(m, "RENAMED.ECHO"), -1);
  // Three FIDO rows at the start, one added and one deleted. The refused AMY.CHAT was to go in
  // under FIDO, so it would have shown as a fourth.
  EXPECT_EQ(Rows(m).size(), 3u);
}

TEST_F(MasterList, AListThatDoesNotOpenIsSaid) {
  // A directory where the list file should be.
  MasterListModel m(sys + "NOWHERE/KZMNETDB.DAT", "FIDO");
  EXPECT_FALSE(m.Open());
  // Only the start of the message and the path are compared; what stands between them is left
  // open.
  EXPECT_EQ(m.Error().rfind("Error With Master Database ", 0), 0u) << m.Error();
  EXPECT_NE(m.Error().find(" " + sys + "NOWHERE/KZMNETDB.DAT"), std::string::npos) << m.Error();
  // After a failed Open there is no database to use, so a caller has to look at Open's result
  // before it touches Db().
  EXPECT_EQ(m.Db(), nullptr);
}

// ---- the NA/NO import ---------------------------------------------------------------

class NanoImport : public cfgtest::SystemDirTest {
 protected:
  // Raw lists get a directory of their own below the test's root, apart from the system directory
  // with the network files and master lists. A test writes its raw files there, saves the network
  // records where the run is to find them, and then calls Start on a model.
  void SetUp() override {
    SystemDirTest::SetUp();
    nano = root.path() + "/NANO/";
    fs::create_directories(nano);
    cfg.NaNoPath = nano;
  }
  // Builds the record in memory only. Start looks the network up in the saved network file, so a
  // test that expects an update has to pass the record to SaveRecordFile as well.
  TNetworkRec Net(uint8_t kind, const std::string& name, const std::string& na, const std::string& no) {
    TNetworkRec r = NewNetworkRec(kind, "");
    r.Name = name;
    r.NaFile = na;
    r.NoFile = no;
    return r;
  }
  std::string NetFile(uint8_t kind) const { return sys + (kind == kFile ? "KZFNET.DAT" : "KZMNET.DAT"); }
  std::vector<std::string> MasterTags(uint8_t kind, const std::string& net) {
    std::vector<std::string> out;
    TMasterEchoBase db(sys + (kind == kFile ? "KZFNETDB.DAT" : "KZMNETDB.DAT"));
    // EXPECT and not ASSERT, because gtest's fatal checks can't be used in a function that returns
    // a value.
    EXPECT_TRUE(db.IsOpen);
    EXPECT_TRUE(db.ForEach([&](int32_t, const TMasterEchoRec& r) {
      // The name is compared whole, so another network's echos never slip in. Each hit becomes
      // "TAG=description", which lets one comparison check both.
      if (r.NetName.view() == net) out.push_back(r.Tag.str() + "=" + r.Description.str());
      return true;
    }));
    return out;
  }
  struct TLines {
    std::vector<std::string> Log, Errors;
    int Idles = 0;
    config::TGuiNetworkUpdate::THooks Hooks() {
      // The order is idle, log line, error line. The hooks capture this, so the TLines object must
      // outlive the Start call that uses them.
      return {[this] { ++Idles; }, [this](const std::string& l) { Log.push_back(l); },
              [this](const std::string& l) { Errors.push_back(l); }};
    }
    // Searches Log only, by the start of the line; what went to the error hook has to be looked
    // for in Errors.
    bool Has(const std::string& prefix) const {
      return std::any_of(Log.begin(), Log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
  };
  TKZConfig cfg{};
  std::string nano;
};

TEST_F(NanoImport, TheWindowOpensOnlyForANetworkWithRawNames) {
  EXPECT_EQ(NanoImportModel::CannotOpen(Net(kMail, "FIDO", "", "")), "No NANO files defined");
  EXPECT_EQ(NanoImportModel::CannotOpen(Net(kMail, "FIDO", "", "FIDO.NO")), "");
  EXPECT_EQ(NanoImportModel::CannotOpen(Net(kFile, "FDN", "FDN.NA", "")), "");
  NanoImportModel mail(cfg, sys, kMail, Net(kMail, "FIDO", "FIDO", ""));
  EXPECT_EQ(mail.Caption(), "Import Master Mail Network Echos: FIDO");
  EXPECT_FALSE(mail.ShowFdnPanel());
  // A name without an extension gets .NA, while RAW.LST below keeps its own. An empty name gives
  // an empty path and not the bare directory.
  EXPECT_EQ(mail.RawFile(true), nano + "FIDO.NA");
  EXPECT_EQ(mail.RawFile(false), "");
  NanoImportModel file(cfg, sys, kFile, Net(kFile, "FILES", "", "RAW.LST"));
  EXPECT_EQ(file.Caption(), "Import Master File Network Echos: FILES");
  EXPECT_TRUE(file.ShowFdnPanel());
  EXPECT_EQ(file.RawFile(false), nano + "RAW.LST");
}

TEST_F(NanoImport, StartRunsEvenWithAutoUpdateOffAndTakesTheRecordBack) {
  TNetworkRec fido = Net(kMail, "FIDO", "FIDO.NA", "");
  fido.AutoUpdate = 0;
  // AMIGA is saved too and has a raw list ready, so its empty master list further down shows that
  // the run kept to the one network.
  ASSERT_TRUE(SaveRecordFile(NetFile(kMail), std::vector<TNetworkRec>{Net(kMail, "AMIGA", "AMIGA.NA", ""), fido}).Ok);
  kztest::WriteFile(nano + "FIDO.NA", "FIDO.CHAT Chatting\r\nFIDO.TECH Technique\r\n");
  kztest::WriteFile(nano + "AMIGA.NA", "AMY.ONE One\r\n");
  NanoImportModel m(cfg, sys, kMail, fido);
  TLines lines;
  ASSERT_TRUE(m.Start("", lines.Hooks()));
  EXPECT_TRUE(lines.Has("# Processing Mail Network: FIDO")) << ::testing::PrintToString(lines.Log);
  EXPECT_FALSE(lines.Has("# Auto Update Disabled"));
  EXPECT_TRUE(lines.Errors.empty()) << ::testing::PrintToString(lines.Errors);
  EXPECT_GT(lines.Idles, 0);
  EXPECT_EQ(MasterTags(kMail, "FIDO"), (std::vector<std::string>{"FIDO.CHAT=Chatting", "FIDO.TECH=Technique"}));
  // Only the window's network.
  EXPECT_TRUE(MasterTags(kMail, "AMIGA").empty());
  // The record the update wrote back, with its new stamp.
  EXPECT_NE(m.Network().NaTime, 0u);
  TNetworkRec onDisk{};
  ASSERT_TRUE(FindNetworkInFile(NetFile(kMail), "FIDO", onDisk));
  // The stamp has to be the same in the file and in the model's record: Start both saves it and
  // takes it back.
  EXPECT_EQ(onDisk.NaTime, m.Network().NaTime);
}

TEST_F(NanoImport, ErrorsOfTheRunGoToTheErrorLineAndChangeNothing) {
  TNetworkRec fido = Net(kMail, "FIDO", "FIDO.NA", "");
  // A recognisable stamp, so that a failed run which still touched it would show, in the model or
  // on disk.
  fido.NaTime = 1234;
  ASSERT_TRUE(SaveRecordFile(NetFile(kMail), std::vector<TNetworkRec>{fido}).Ok);
  kztest::WriteFile(nano + "FIDO.NA", "; only a comment\r\n");
  NanoImportModel m(cfg, sys, kMail, fido);
  TLines lines;
  EXPECT_FALSE(m.Start("", lines.Hooks()));
  // The cause comes first, then the line that says the network was left alone. A list with nothing
  // but a comment counts as having no echos.
  ASSERT_EQ(lines.Errors.size(), 2u) << ::testing::PrintToString(lines.Log);
  EXPECT_EQ(lines.Errors[0], "! No Echos in Raw NA File: " + nano + "FIDO.NA");
  EXPECT_EQ(lines.Errors[1], "! Mail Network FIDO Not Updated");
  EXPECT_EQ(m.Network().NaTime, 1234u);
  TNetworkRec onDisk{};
  ASSERT_TRUE(FindNetworkInFile(NetFile(kMail), "FIDO", onDisk));
  EXPECT_EQ(onDisk.NaTime, 1234u);
}

TEST_F(NanoImport, ANetworkNotYetSavedIsNotFound) {
  ASSERT_TRUE(SaveRecordFile(NetFile(kMail), std::vector<TNetworkRec>{Net(kMail, "AMIGA", "AMIGA.NA", "")}).Ok);
  kztest::WriteFile(nano + "FRESH.NA", "FRESH.ONE One\r\n");
  // Made with New in the manager, the manager's OK not given yet.
  NanoImportModel m(cfg, sys, kMail, Net(kMail, "FRESH", "FRESH.NA", ""));
  TLines lines;
  EXPECT_FALSE(m.Start("", lines.Hooks()));
  // This line is expected in the log, since Has does not look at Errors.
  EXPECT_TRUE(lines.Has("! Mail Network FRESH not defined in ")) << ::testing::PrintToString(lines.Log);
  EXPECT_TRUE(MasterTags(kMail, "FRESH").empty());
}

// Tags are stored upper-cased, as every import stores them; a description
// longer than the record holds is cut and the cut is said with its line; a
// line is taken whole, so a tag past column 255 stays whole; an AREA line
// without its tag is refused with its line.
TEST_F(NanoImport, TagsAreStoredUpperCasedAndWhatIsCutIsSaid) {
  std::string words;
  while (words.size() < 400) words += "word ";
  // The loop stops at exactly 400 characters, 80 times "word ", and so ends in a blank. Dropping
  // that blank and adding "s" keeps the length at 400 with a letter last, so trimming can't change
  // the count the message reports.
  words.resize(399);
  words += "s";  // 400 characters, no blank at the end
  // 251 blanks put the 12-character tag at columns 252 to 263, across column 255.
  const std::string far = std::string(250, ' ') + " FAR.AWAY.TAG Far away";
  kztest::WriteFile(nano + "FILES.NA", "fido.lower A lower-case tag\r\n"
                                       "LONG.ONE " + words + "\r\n" +
                                       far + "\r\n"
                                       "AREA\r\n"
                                       "AREA NEWFILES 1 FLAGSLONGER10 The new files\r\n");
  const TNetworkRec files = Net(kFile, "FILES", "FILES.NA", "");
  ASSERT_TRUE(SaveRecordFile(NetFile(kFile), std::vector<TNetworkRec>{files}).Ok);
  NanoImportModel m(cfg, sys, kFile, files);
  TLines lines;
  ASSERT_TRUE(m.Start("", lines.Hooks())) << ::testing::PrintToString(lines.Log);
  // Four of the five lines are stored, listed by tag and not in file order. The 80 characters kept
  // of the long description end in a blank, which stays.
  EXPECT_EQ(MasterTags(kFile, "FILES"),
            (std::vector<std::string>{"FAR.AWAY.TAG=Far away", "FIDO.LOWER=A lower-case tag",
                                      "LONG.ONE=" + words.substr(0, 80), "NEWFILES=The new files"}));
  const std::string at = "! Line ";
  const std::string of = " of " + nano + "FILES.NA";
  EXPECT_TRUE(lines.Has(at + "2" + of + ": echo LONG.ONE: description cut to 80 of its 400 characters"))
      << ::testing::PrintToString(lines.Log);
  EXPECT_TRUE(lines.Has(at + "5" + of + ": echo NEWFILES: flags 'FLAGSLONGER10' cut to 10 characters"))
      << ::testing::PrintToString(lines.Log);
  // Cuts are only logged, but a refused line goes to the error hook. It does not fail the run:
  // Start still returned true and the line after it was imported.
  EXPECT_EQ(lines.Errors, std::vector<std::string>{at + "4" + of + " refused: an AREA line without its echo tag"});
}

TEST_F(NanoImport, PickOffersEachFdnOnceSortedAndJoinsTheChosen) {
  kztest::WriteFile(nano + "FILES.NA", "TAG1 FDN1: first\r\nTAG2 fdn2 second\r\nTAG3 FDN2 third\r\n");
  kztest::WriteFile(nano + "FILES.NO", "TAG4 ABC: fourth\r\nTAG5 FDN1 again\r\nTAG6\r\n");
  NanoImportModel both(cfg, sys, kFile, Net(kFile, "FILES", "FILES", "FILES"));
  // The FDN is the first word of the description, without its colon and upper-cased, so "fdn2" and
  // "FDN2" are one choice and FDN1 from both files is offered once. TAG6 has no description and
  // adds nothing.
  EXPECT_EQ(both.PickChoices(), (std::vector<std::string>{"ABC", "FDN1", "FDN2"}));
  NanoImportModel naOnly(cfg, sys, kFile, Net(kFile, "FILES", "FILES.NA", ""));
  EXPECT_EQ(naOnly.PickChoices(), (std::vector<std::string>{"FDN1", "FDN2"}));
  EXPECT_EQ(NanoImportModel::JoinPicked({"FDN1", "FDN2"}), "FDN1 FDN2");
  EXPECT_EQ(NanoImportModel::JoinPicked({}), "");

  // Missing or empty raw files offer nothing.
  kztest::WriteFile(nano + "EMPTY.NA", "");
  for (const char* na : {"MISSING", "EMPTY"}) {
    NanoImportModel m(cfg, sys, kFile, Net(kFile, "FILES", na, "ALSO.MISSING"));
    EXPECT_TRUE(m.PickChoices().empty()) << na;
  }
}

TEST_F(NanoImport, TheFdnTagRestrictsAFileNetworkAndBlankTakesEveryFdn) {
  const std::string list =
      "AREA NEWFILES 1 0 FDNA: new files\r\n"
      "AREA NODELIST 1 0 FDNB: nodelists\r\n"
      "AREA SDSFILES 1 0 fdna more of A\r\n";
  kztest::WriteFile(nano + "FILES.NA", list);
  const TNetworkRec files = Net(kFile, "FILES", "FILES.NA", "");
  ASSERT_TRUE(SaveRecordFile(NetFile(kFile), std::vector<TNetworkRec>{files}).Ok);
  {
    NanoImportModel m(cfg, sys, kFile, files);
    EXPECT_EQ(m.PickChoices(), (std::vector<std::string>{"FDNA", "FDNB"}));
    TLines lines;
    // The given tag is trimmed and compared without regard to case, so it takes both "FDNA:" and
    // "fdna" and leaves NODELIST out.
    ASSERT_TRUE(m.Start(" fdna ", lines.Hooks())) << ::testing::PrintToString(lines.Log);
    EXPECT_EQ(MasterTags(kFile, "FILES"),
              (std::vector<std::string>{"NEWFILES=FDNA: new files", "SDSFILES=fdna more of A"}));
  }
  {
    // A second run over the same, unchanged raw file, now without a tag: it still goes through and
    // adds the NODELIST echo that the first one passed over.
    NanoImportModel m(cfg, sys, kFile, files);
    TLines lines;
    ASSERT_TRUE(m.Start("", lines.Hooks())) << ::testing::PrintToString(lines.Log);
    EXPECT_EQ(MasterTags(kFile, "FILES"), (std::vector<std::string>{"NEWFILES=FDNA: new files",
                                                                     "NODELIST=FDNB: nodelists",
                                                                     "SDSFILES=fdna more of A"}));
  }
}

}  // namespace

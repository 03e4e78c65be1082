// The repair over a damaged system directory, its refusal of a database in
// use, its replacement stopped after each step, and the program's command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/isam/filer.h"
#include "common/isam/isamcheck.h"
#include "common/logapi.h"
#include "databases/echochange.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/masterdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "nodelist/kzrepair/repair.h"
#include "nodelist/kzrepair/tests/repair_fixture.h"
#include "tests/support/kztest.h"

namespace {

using namespace repairtest;

class Repair : public repairtest::TRepairFixture {};

TEST_F(Repair, DamagedSystemIsRebuiltWithTheRightLines) {
  MakeDamagedSystem();
  TRepair repair = MakeRepair();
  repair.Verbose = true;
  EXPECT_TRUE(repair.RebuildNodeBook()) << Lines();
  EXPECT_TRUE(repair.RebuildMailEchoes()) << Lines();
  EXPECT_TRUE(repair.RebuildEchoLinks(1)) << Lines();

  EXPECT_TRUE(Said("* Rebuilding node book. " + Sys() + "KZNODE.DAT")) << Lines();
  EXPECT_TRUE(Said("- OLD UsedRecs      : 4 (includes Status Record)")) << Lines();
  EXPECT_TRUE(Said("? I/O ERROR 100 (ERROR READ PAST END OF FILE) \"Retrieving ref 5\"")) << Lines();
  EXPECT_TRUE(Said("- Reindexed Node: 1:2/3 (Ann Sysop)")) << Lines();
  EXPECT_FALSE(Said("- Reindexed Node: 1:2/5 (Freed Byhand)")) << Lines();
  EXPECT_TRUE(Said("- NEW UsedRecs      : 2")) << Lines();
  EXPECT_TRUE(Said("- Node Book Database Repair Complete")) << Lines();
  EXPECT_EQ(Count("! Adding New Mail Network : "), 1) << Lines();
  EXPECT_TRUE(Said("! Adding New Mail Network : \"UNKNOWN\"")) << Lines();
  EXPECT_TRUE(Said("? Database Error => Adding key 1 (Conf: 1 Echo: GOOD Net: FIDONET)")) << Lines();
  EXPECT_TRUE(Said("- Echo Record Deleted: GOOD")) << Lines();
  EXPECT_TRUE(Said("- Mail Echo \"MISSING\" does not exist. Deleting Link for 1:2/3")) << Lines();
  EXPECT_TRUE(Said("- Mail Echo \"ASLEEP\" does not exist. Deleting Link for 1:2/3")) << Lines();
  EXPECT_TRUE(Said("- Node 1:9/9 does not exist. Deleting Link GOOD")) << Lines();
  EXPECT_TRUE(Said("- Node 1:2/4 Security Mismatch. Deleting Mail Link SECURE")) << Lines();
  EXPECT_TRUE(Said("- Mail Echo Link Database Repair Complete")) << Lines();

  for (const char* dat : {"KZNODE.DAT", "KZMECHO.DAT", "KZMLINK.DAT"}) ExpectClean(dat);
  // Every kept record is found again by its keys.
  TNBBase nodes(Sys());
  TNodeBookRec n{};
  EXPECT_GE(nodes.FindNode("1:2/3", n), 0);
  EXPECT_GE(nodes.FindNode("1:2/4", n), 0);
  EXPECT_LT(nodes.FindNode("1:2/5", n), 0);
  TMailEchoBase echoes(Sys());
  TMailEchoRec e{};
  ASSERT_GE(echoes.FindEcho("NONET", e), 0);
  EXPECT_EQ(e.NetName.str(), "UNKNOWN");
  EXPECT_EQ(echoes.CountEchoes(), 5);
  TEchoLinkBase links(Sys() + "KZMLINK.DAT");
  EXPECT_EQ(links.CountLinks(), 2);
  TEchoLinkRec l{};
  l.Node = StrToAddr("1:2/3");
  l.Tag = "SECURE";
  EXPECT_GE(links.FindLink(l), 0);
  // UNKNOWN went into the network file once, after FIDONET.
  EXPECT_EQ(std::filesystem::file_size(Sys() + "KZMNET.DAT"), 2 * sizeof(TNetworkRec));
}

// A configuration program killed while echo GOOD became NEWTAG: the echo
// database holds NEWTAG, its links are still under GOOD, the change's marker
// is there. The link rebuild keeps those links (no echo of their tag exists
// yet) and the finish moves them under NEWTAG.
TEST_F(Repair, TheLinksOfAnEchoWithAChangePendingAreKeptAndMoved) {
  MakeSys();
  WriteNet("FIDONET");
  AddNode("1:2/3", "Ann Sysop", 10);
  AddNode("1:2/4", "Bob Sysop", 10);
  AddEcho("GOOD", "FIDONET", 1);
  AddLink("1:2/3", "GOOD");
  AddLink("1:2/4", "GOOD");
  AddLink("1:2/4", "MISSING");  // dropped as ever
  {
    TMailEchoBase db(Sys());
    TMailEchoRec old{};
    const int32_t ref = db.FindEcho("GOOD", old);
    ASSERT_GT(ref, 0);
    TMailEchoRec now = old;
    now.Tag = "NEWTAG";
    TEchoChangeMarker marker(Sys(), 1);
    std::string why;
    ASSERT_TRUE(marker.Begin({EchoChangeItem(ref, old, now)}, false, why)) << why;
    ASSERT_EQ(db.ChangeEcho(ref, now), ref);
    // The program dies here: the marker stays, nobody holds it.
  }
  TRepair repair = MakeRepair();
  EXPECT_TRUE(repair.RebuildMailEchoes()) << Lines();
  EXPECT_TRUE(repair.RebuildEchoLinks(1)) << Lines();
  EXPECT_TRUE(Said("- Mail Echo \"GOOD\" has a change pending: its links are kept")) << Lines();
  EXPECT_EQ(Count("- Mail Echo \"GOOD\" does not exist"), 0) << Lines();
  EXPECT_TRUE(Said("- Mail Echo \"MISSING\" does not exist. Deleting Link for 1:2/4")) << Lines();
  EXPECT_TRUE(repair.FinishEchoChanges()) << Lines();
  EXPECT_TRUE(Said("+ The Mail echo change is finished")) << Lines();
  EXPECT_FALSE(std::filesystem::exists(EchoChangeMarkerPath(Sys(), 1)));
  EXPECT_EQ(MailLinks(), (std::vector<std::string>{"NEWTAG 1:2/3", "NEWTAG 1:2/4"}));
}

// A node manager killed while node 1:2/3 became 1:2/30: the node book holds
// 1:2/30, its links are still under 1:2/3, the change's marker is there. The
// link rebuild keeps those links (no node of their address exists yet) and
// the finish moves them to 1:2/30.
TEST_F(Repair, TheLinksOfANodeWithAChangePendingAreKeptAndMoved) {
  MakeSys();
  WriteNet("FIDONET");
  AddNode("1:2/3", "Ann Sysop", 10);
  AddEcho("GOOD", "FIDONET", 1);
  AddEcho("OTHER", "FIDONET", 2);
  AddLink("1:2/3", "GOOD");
  AddLink("1:2/3", "OTHER");
  AddLink("1:2/3", "MISSING");  // dropped as ever
  AddLink("1:9/9", "GOOD");     // likewise
  {
    TNBBase book(Sys());
    TNodeBookRec old{};
    const int32_t ref = book.FindNode("1:2/3", old);
    ASSERT_GT(ref, 0);
    TNodeBookRec now = old;
    now.Addr = StrToAddr("1:2/30");
    TEchoChangeMarker marker(Sys(), kNodeChangeKind);
    std::string why;
    ASSERT_TRUE(marker.Begin({EchoChangeItem(ref, old, now)}, false, why)) << why;
    ASSERT_EQ(book.ChangeNode(ref, now), ref);
    // The program dies here: the marker stays, nobody holds it.
  }
  EXPECT_EQ(PendingNodeChangeAddrs(Sys()), (std::set<std::string>{"1:2/3", "1:2/30"}));
  TRepair repair = MakeRepair();
  EXPECT_TRUE(repair.RebuildNodeBook()) << Lines();
  EXPECT_TRUE(repair.RebuildEchoLinks(1)) << Lines();
  EXPECT_TRUE(Said("- Node 1:2/3 has a change pending: its links are kept")) << Lines();
  EXPECT_EQ(Count("- Node 1:2/3 does not exist"), 0) << Lines();
  EXPECT_TRUE(Said("- Mail Echo \"MISSING\" does not exist. Deleting Link for 1:2/3")) << Lines();
  EXPECT_TRUE(Said("- Node 1:9/9 does not exist. Deleting Link GOOD")) << Lines();
  EXPECT_TRUE(repair.FinishEchoChanges()) << Lines();
  EXPECT_TRUE(Said("+ The node change is finished")) << Lines();
  EXPECT_FALSE(std::filesystem::exists(EchoChangeMarkerPath(Sys(), kNodeChangeKind)));
  EXPECT_TRUE(PendingNodeChangeAddrs(Sys()).empty());
  EXPECT_EQ(MailLinks(), (std::vector<std::string>{"GOOD 1:2/30", "OTHER 1:2/30"}));
}

// A link database whose echoes are not there: without a live link there is
// nothing to check (it is rebuilt, and no echo database is made); with one
// the rebuild is refused and the links are kept byte for byte.
TEST_F(Repair, ALinkDatabaseWithoutItsEchoesIsRefusedOnlyWhenItHoldsALink) {
  MakeSys();
  AddNode("1:2/3", "Ann Sysop", 10);
  const std::string links = Sys() + "KZFLINK.DAT";
  { TEchoLinkBase db(links); ASSERT_TRUE(db.IsOpen); }
  const struct {
    const char* what;
    bool link;
    int rc;
  } cases[] = {{"no link", false, 0}, {"a link", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.link) {
      TEchoLinkBase db(links);
      TEchoLinkRec r{};
      r.Node = StrToAddr("1:2/3");
      r.Tag = "FILES";
      r.NetName = "FIDONET";
      ASSERT_GT(db.AddLink(r), 0);
    }
    const std::string before = ReadFile(links);
    const ProgRun r = Program(dir_.path(), "/FILE");
    EXPECT_EQ(r.rc, c.rc) << r.out;
    const bool refused = r.out.find("The links cannot be checked: the File Echo Database " + Sys() +
                                    "KZFECHO.DAT is not there; " + links + " is kept as it was") != std::string::npos;
    EXPECT_EQ(refused, c.link) << r.out;
    if (c.link) {
      EXPECT_EQ(ReadFile(links), before);
    }
    EXPECT_FALSE(std::filesystem::exists(Sys() + "KZFECHO.DAT"));
  }
}

// The node book's files hold passwords: a rebuild leaves none of them
// readable by others, and the old files' journal (here one an older version
// left open to all, with a record in it) goes with the old files.
TEST_F(Repair, TheNodeBookStaysTheOwnersAndTheOldJournalGoes) {
  MakeSys();
  AddNode("1:2/3", "Ann Sysop", 10);
  kztest::WriteFile(Sys() + "KZNODE.JNL", std::string(2048, '\0') + "SESSIONPW");
  ::chmod((Sys() + "KZNODE.JNL").c_str(), 0644);
  TRepair repair = MakeRepair();
  EXPECT_TRUE(repair.RebuildNodeBook()) << Lines();
  TNBBase nodes(Sys());  // a program opens it again
  ASSERT_TRUE(nodes.IsOpen);
  TNodeBookRec n{};
  EXPECT_GE(nodes.FindNode("1:2/3", n), 0);
  for (const auto& e : std::filesystem::directory_iterator(Sys())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("KZNODE.", 0) != 0) continue;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << name;
    EXPECT_EQ(kztest::ReadFile(e.path().string()).find("SESSIONPW"), std::string::npos) << name;
  }
}

TEST_F(Repair, ADatabaseInUseIsLeftByteForByte) {
  MakeSys();
  WriteNet("FIDONET");
  AddEcho("GOOD", "FIDONET", 1);
  const std::string before[3] = {ReadFile(Sys() + "KZMECHO.DAT"), ReadFile(Sys() + "KZMECHO.IX"),
                                 ReadFile(Sys() + "KZMECHO.DIA")};
  Holder holder(Sys());
  ASSERT_TRUE(holder.Started());
  TRepair repair = MakeRepair();
  EXPECT_FALSE(repair.RebuildMailEchoes());
  EXPECT_TRUE(Said("? I/O ERROR 5 (ERROR FILE ACCESS DENIED) \"Deleting " + Sys() + "KZMECHO.DAT\"")) << Lines();
  EXPECT_TRUE(Said("? Mail Echo Database is open. Shut down all programs before using repair")) << Lines();
  EXPECT_EQ(ReadFile(Sys() + "KZMECHO.DAT"), before[0]);
  EXPECT_EQ(ReadFile(Sys() + "KZMECHO.IX"), before[1]);
  EXPECT_EQ(ReadFile(Sys() + "KZMECHO.DIA"), before[2]);
  // The program says the same and fails.
  const ProgRun r = Program(dir_.path(), "/MAIL");
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("? I/O ERROR 5 (ERROR FILE ACCESS DENIED) \"Deleting " + Sys() + "KZMECHO.DAT\"\n"
                       "? Mail Echo Database is open. Shut down all programs before using repair\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(Sys() + "KZMECHO.DAT"), before[0]);
  EXPECT_EQ(ReadFile(Sys() + "KZMECHO.IX"), before[1]);
  EXPECT_EQ(ReadFile(Sys() + "KZMECHO.DIA"), before[2]);
  ASSERT_TRUE(holder.Stop());
  // Once the holder is gone the same repair goes through.
  EXPECT_TRUE(repair.RebuildMailEchoes()) << Lines();
  ExpectClean("KZMECHO.DAT");
}

// A replacement stopped after each of its steps (as if killed there) is
// settled by the next run: the database is whole, old or new.
TEST_F(Repair, ReplacementStoppedAtEveryStepIsSettledByTheNextRun) {
  for (int step = 1; step <= 7; ++step) {
    SCOPED_TRACE("stopped after step " + std::to_string(step));
    std::filesystem::remove_all(Sys());
    MakeSys();
    AddNode("1:2/3", "Ann Sysop");
    AddNode("1:2/4", "Bob Sysop");
    {
      TRepair first = MakeRepair();
      first.StopAfterStep = [step](int s) { return s == step; };
      EXPECT_FALSE(first.RebuildNodeBook());
    }
    ASSERT_TRUE(std::filesystem::exists(Sys() + "KZNODE.RPJ")) << "the journal tells the next run";
    lines_.clear();
    TRepair next = MakeRepair();
    ASSERT_TRUE(next.RecoverInterruptedReplaces()) << Lines();
    const std::string said = step >= 6 ? "! " + Sys() + "KZNODE.DAT: finishing the replacement a stopped repair left"
                                       : "! " + Sys() + "KZNODE.DAT: the old database is put back (a stopped repair left it half replaced)";
    EXPECT_TRUE(Said(said)) << Lines();
    ExpectClean("KZNODE.DAT");
    for (const char* leftover : {"KZNODE.RPJ", "KZNODE$OLD.DAT", "KZNODE$OLD.IX", "KZNODE$OLD.DIA"})
      EXPECT_FALSE(std::filesystem::exists(Sys() + leftover)) << leftover;
    TNBBase nodes(Sys());
    ASSERT_TRUE(nodes.IsOpen);
    TNodeBookRec n{};
    EXPECT_GE(nodes.FindNode("1:2/3", n), 0);
    EXPECT_GE(nodes.FindNode("1:2/4", n), 0);
    EXPECT_EQ(nodes.CountNodes(), 2);
  }
}

TEST_F(Repair, NetworkFileAndErrorTexts) {
  MakeSys();
  const std::string file = Sys() + "KZMNET.DAT";
  TNetworkRec a{}, b{};
  a.Name = "FIDONET";
  b.Name = "fidonet";  // another name: case counts
  ASSERT_TRUE(AddNetworkToFile(file, a));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(AddNetworkToFile(file, a));
  ASSERT_TRUE(AddNetworkToFile(file, b));
  EXPECT_EQ(std::filesystem::file_size(file), 2 * sizeof(TNetworkRec));
  // A cut last record: the next one is written at the record boundary.
  AppendBytes(file, "CUT", 3);
  TNetworkRec c{};
  c.Name = "OTHERNET";
  ASSERT_TRUE(AddNetworkToFile(file, c));
  EXPECT_EQ(std::filesystem::file_size(file), 3 * sizeof(TNetworkRec));
  TNetworkRec empty{};
  ASSERT_TRUE(AddNetworkToFile(file, empty));
  EXPECT_EQ(std::filesystem::file_size(file), 3 * sizeof(TNetworkRec));

  const std::pair<int, const char*> texts[] = {{2, "ERROR FILE NOT FOUND"}, {5, "ERROR FILE ACCESS DENIED"},
                                               {100, "ERROR READ PAST END OF FILE"}, {163, "ERROR FILE SHARING LOCK ERROR"},
                                               {216, "ERROR GP FAULT"}, {13, ""}, {0, ""}};
  for (const auto& [code, text] : texts) EXPECT_EQ(DosErrorText(code), text) << code;
}

TEST_F(Repair, FindEchoByTagWantsAnActiveEchoOfExactlyThatTag) {
  MakeSys();
  AddEcho("GOOD.ECHO", "FIDONET", 1);
  AddEcho("ASLEEP", "FIDONET", 2, 0, 1);
  TMailEchoRec r{};
  EXPECT_TRUE(FindMailEchoByTag(Sys(), "good.echo", r));
  EXPECT_EQ(r.Conference, 1);
  EXPECT_FALSE(FindMailEchoByTag(Sys(), "ASLEEP", r));
  EXPECT_FALSE(FindMailEchoByTag(Sys(), "GOOD", r));
  TFileEchoRec f{};
  EXPECT_FALSE(FindFileEchoByTag(Sys(), "GOOD.ECHO", f));
}

TEST_F(Repair, ProgramUsageKillLogAndAnotherCurrentDirectory) {
  // Without switches the window is wanted: without a display, the usage and exit code 4.
  for (const char* args : {"", "/?", "--help"}) {
    const ProgRun u = Program(dir_.path(), args);
    const bool bare = *args == '\0';
    EXPECT_EQ(u.rc, bare ? 4 : 0) << args;
    EXPECT_EQ(u.out.find("\nno display: use the command-line switches\n") != std::string::npos, bare) << u.out;
    EXPECT_EQ(u.out.rfind("Vantorim Ravelo/Win Repair Utility v3.0pr Build: ", 0), 0u) << u.out;
    EXPECT_NE(u.out.find("\n\nsyntax: kzrepair [options]\nStarting KZREPAIR with no options runs in interactive mode.\n\n"
                         "options:\n\n/ALL           repair all databases, then set aside a change marker\n"),
              std::string::npos)
        << u.out;
    EXPECT_NE(u.out.find("/KILLLOG       Delete repair log before starting.\n"), std::string::npos) << u.out;
  }
  // ROOT is whatever directory is current; its SYSTEM is repaired.
  MakeSys();
  AddNode("1:2/3", "Ann Sysop");
  AddNode("1:2/4", "Bob Sysop");
  ProgRun r = Program(dir_.path(), "/V /NODE");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("- Reindexed Node: 1:2/3 (Ann Sysop)\n- Reindexed Node: 1:2/4 (Bob Sysop)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("# System Directory: " + Sys() + "\n"), std::string::npos) << r.out;
  const std::string log = ReadFile(dir_.path() + "/kzrepair.log");
  EXPECT_NE(log.find(" - Reindexed Node: 1:2/4 (Bob Sysop)"), std::string::npos) << log;
  r = Program(dir_.path(), "/KILLLOG");
  EXPECT_EQ(r.rc, 0) << r.out;
  const std::string after = ReadFile(dir_.path() + "/kzrepair.log");
  EXPECT_EQ(after.find("Reindexed"), std::string::npos) << after;
  EXPECT_NE(after.find("kzrepair.log Deleted"), std::string::npos) << after;
  // File echoes were never made here: not in use yet, which is no failure.
  r = Program(dir_.path(), "/FILE");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("- File Echo Database not in use yet (no " + Sys() + "KZFECHO.DAT)\n"), std::string::npos)
      << r.out;
}

// Another database's data file in a database's place is refused before a
// record is read: it stays byte for byte, no network is added, no link goes.
TEST_F(Repair, AnotherDatabasesFileIsRefusedAndNothingChanges) {
  MakeSys();
  WriteNet("FIDONET");
  AddNode("1:2/3", "Ann Sysop");
  AddEcho("GOOD", "FIDONET", 1);
  AddLink("1:2/3", "GOOD");
  {
    TFileEchoBase db(Sys());
    TFileEchoRec r{};
    r.Tag = "FILES";
    r.NetName = "FILENET";
    r.Conference = 1;
    int32_t ref = 0;
    ASSERT_GE(db.AddEcho(ref, r), 0);
  }
  {
    TEchoLinkBase db(Sys() + "KZFLINK.DAT");
    TEchoLinkRec r{};
    r.Node = StrToAddr("1:2/3");
    r.Tag = "FILES";
    r.NetName = "FILENET";
    ASSERT_GE(db.AddLink(r), 0);
  }
  for (const char* m : {"KZMNETDB.DAT", "KZFNETDB.DAT"}) {
    TMasterEchoBase db(Sys() + m);
    TMasterEchoRec r{};
    r.Tag = "LISTED";
    r.NetName = "FIDONET";
    ASSERT_GE(db.AddEcho(r), 0) << m;
  }
  const struct {
    const char* target;
    const char* foreign;
    const char* display;
    bool (*run)(TRepair&);
  } cases[] = {
      {"KZNODE", "KZMECHO", "Node Book", [](TRepair& r) { return r.RebuildNodeBook(); }},
      {"KZMNETDB", "KZMLINK", "Master Mail", [](TRepair& r) { return r.RebuildMasterList(1); }},
      {"KZFNETDB", "KZNODE", "Master File", [](TRepair& r) { return r.RebuildMasterList(2); }},
      {"KZMECHO", "KZFECHO", "Mail Echo Database", [](TRepair& r) { return r.RebuildMailEchoes(); }},
      {"KZFECHO", "KZMECHO", "File Echo Database", [](TRepair& r) { return r.RebuildFileEchoes(); }},
      {"KZMLINK", "KZMNETDB", "Mail link Database", [](TRepair& r) { return r.RebuildEchoLinks(1); }},
      {"KZFLINK", "KZFECHO", "File link Database", [](TRepair& r) { return r.RebuildEchoLinks(2); }},
  };
  const std::string nets = ReadFile(Sys() + "KZMNET.DAT");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.foreign) + ".DAT in the place of " + c.target + ".DAT");
    const std::string target = Sys() + c.target + ".DAT";
    const std::string own = ReadFile(target), foreign = ReadFile(Sys() + c.foreign + ".DAT");
    std::ofstream(target, std::ios::binary | std::ios::trunc) << foreign;
    lines_.clear();
    TRepair repair = MakeRepair();
    EXPECT_FALSE(c.run(repair)) << Lines();
    EXPECT_EQ(Count("? " + target + " is not the " + c.display + "'s data file: its header gives "), 1) << Lines();
    EXPECT_EQ(ReadFile(target), foreign);
    EXPECT_EQ(ReadFile(Sys() + "KZMNET.DAT"), nets);
    EXPECT_FALSE(std::filesystem::exists(Sys() + "KZFNET.DAT"));
    std::ofstream(target, std::ios::binary | std::ios::trunc) << own;
  }

  // The program on the mail echoes with the file echoes' file in their
  // place: it fails, and the links it cannot check stay as they are.
  const std::string links = ReadFile(Sys() + "KZMLINK.DAT");
  std::filesystem::copy_file(Sys() + "KZFECHO.DAT", Sys() + "KZMECHO.DAT",
                             std::filesystem::copy_options::overwrite_existing);
  const ProgRun r = Program(dir_.path(), "/MAIL");
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("? The links cannot be checked: the Mail Echo Database " + Sys() + "KZMECHO.DAT cannot be read"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("does not exist. Deleting Link"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(Sys() + "KZMLINK.DAT"), links);
  EXPECT_EQ(ReadFile(Sys() + "KZMNET.DAT"), nets);
  const std::string log = ReadFile(dir_.path() + "/kzrepair.log");
  EXPECT_EQ(log.find('\0'), std::string::npos);
  EXPECT_EQ(log.find('\xFF'), std::string::npos);
}

// Damage inside the records: a tag whose length byte lies beyond its
// capacity is cut at its first NUL (or its record dropped when it has
// none), a page of random bytes drops each record it hit, and every such
// record is named; the good records and their links stay, and the exit code
// says that damage was met.
TEST_F(Repair, DamagedRecordsAreNamedAndNothingGoodIsDropped) {
  struct Case {
    const char* name;
    std::function<void(std::fstream&)> damage;  // on KZMECHO.DAT
    std::vector<std::string> said;              // lines of the log, without their time
    std::vector<std::string> tags;              // the echoes after the repair
    size_t links;                               // mail links after the repair
  };
  const auto at = [](int record, int offset) {
    return static_cast<std::streamoff>(record * sizeof(TMailEchoRec) + offset);
  };
  const std::vector<Case> cases = {
      {"a tag length of 0xFF",
       [&](std::fstream& f) {
         f.seekp(at(3, 23));
         f.put(static_cast<char>(0xFF));
       },
       {"! Record 3: its tag had the length 255 for 80 characters; cut at its first NUL to \"ECHO.3\""},
       {"ECHO.1", "ECHO.2", "ECHO.3", "ECHO.4", "ECHO.5"},
       5 * 6},
      {"a tag without its end",
       [&](std::fstream& f) {
         f.seekp(at(2, 23));
         f.put(static_cast<char>(0xFF));
         f.write(std::string(80, 'X').data(), 80);
       },
       {"! Record 2 dropped: its tag has the length 255 for 80 characters and no end"},
       {"ECHO.1", "ECHO.3", "ECHO.4", "ECHO.5"},
       4 * 6},
      {"a page of random bytes",
       [&](std::fstream& f) {
         std::string junk(3 * sizeof(TMailEchoRec), '\0');
         uint32_t x = 0x2545F491;
         for (char& ch : junk) {
           x ^= x << 13, x ^= x >> 17, x ^= x << 5;
           ch = static_cast<char>(x >> 24);
         }
         // Status words no free chain has.
         for (int k = 0; k < 3; ++k) junk.replace(k * sizeof(TMailEchoRec), 4, "\x77\x66\x55\x44");
         f.seekp(at(2, 0));
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       },
       {"! Record 2 dropped: damaged (its status word 1146447479 is neither 0 nor a free-record link)",
        "! Record 3 dropped: damaged (its status word 1146447479 is neither 0 nor a free-record link)",
        "! Record 4 dropped: damaged (its status word 1146447479 is neither 0 nor a free-record link)"},
       {"ECHO.1", "ECHO.5"},
       2 * 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    MakeSys();
    WriteNet("FIDONET");
    for (int n = 1; n <= 6; ++n) AddNode("1:2/" + std::to_string(n), "Sysop " + std::to_string(n));
    for (int e = 1; e <= 5; ++e) {
      AddEcho("ECHO." + std::to_string(e), "FIDONET", static_cast<uint16_t>(e));
      for (int n = 1; n <= 6; ++n) AddLink("1:2/" + std::to_string(n), "ECHO." + std::to_string(e));
    }
    {
      std::fstream f(Sys() + "KZMECHO.DAT", std::ios::binary | std::ios::in | std::ios::out);
      c.damage(f);
    }
    const std::string nets = ReadFile(Sys() + "KZMNET.DAT");
    const ProgRun r = Program(dir_.path(), "/MAIL");
    EXPECT_EQ(r.rc, 2) << r.out;
    for (const std::string& line : c.said) EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
    std::vector<std::string> tags;
    TMailEchoBase echoes(Sys());
    ASSERT_TRUE(echoes.IsOpen);
    ASSERT_TRUE(echoes.ForEach([&](int32_t, const TMailEchoRec& e) {
      tags.push_back(e.Tag.str());
      return true;
    }));
    EXPECT_EQ(tags, c.tags) << r.out;
    TEchoLinkBase links(Sys() + "KZMLINK.DAT");
    EXPECT_EQ(links.CountLinks(), static_cast<int32_t>(c.links)) << r.out;
    EXPECT_EQ(ReadFile(Sys() + "KZMNET.DAT"), nets) << "no network from the damage";
    const std::string log = ReadFile(dir_.path() + "/kzrepair.log");
    EXPECT_EQ(log.find('\0'), std::string::npos);
    for (const char* dat : {"KZMECHO.DAT", "KZMLINK.DAT"}) ExpectClean(dat);
  }
}

// A fresh installation has none of the databases yet: each is not in use,
// which is no failure, and the repair makes none of them.
TEST_F(Repair, AFreshInstallationIsNotInUseYet) {
  const std::string root = dir_.path() + "/root";
  const std::string init = "KZ_REGISTRY_DIR='" + dir_.path() + "/reg' BrakkenServer=nobody-here "
                           "BrakkenServerIP=127.0.0.1 KZ_DISCOVERY_PORT=9 '" KZ_BIN_DIR "/kzinit' '" + root +
                           "' >/dev/null 2>&1";
  ASSERT_EQ(system(init.c_str()), 0);
  std::vector<std::string> before;
  for (const auto& e : std::filesystem::directory_iterator(root + "/SYSTEM")) before.push_back(e.path().filename());
  std::sort(before.begin(), before.end());
  const ProgRun r = Program(root, "/ALL");
  EXPECT_EQ(r.rc, 0) << r.out;
  for (const char* db : {"Node Book", "Mail Echo Database", "Mail link Database", "File Echo Database",
                         "File link Database", "Master Mail", "Master File"})
    EXPECT_NE(r.out.find(std::string("- ") + db + " not in use yet (no "), std::string::npos) << db << "\n" << r.out;
  EXPECT_EQ(r.out.find("I/O ERROR"), std::string::npos) << r.out;
  std::vector<std::string> after;
  for (const auto& e : std::filesystem::directory_iterator(root + "/SYSTEM")) after.push_back(e.path().filename());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}

// The whole log of "kzrepair /ALL /V" over the damaged system, without its
// times, the date of its separator and the temporary directory's name.
TEST_F(Repair, ProgramLogOfAllVerboseMatchesGolden) {
  MakeDamagedSystem();
  { TFileEchoBase e(Sys()); ASSERT_TRUE(e.IsOpen); }
  { TEchoLinkBase l(Sys() + "KZFLINK.DAT"); ASSERT_TRUE(l.IsOpen); }
  { TMasterEchoBase m(Sys() + "KZMNETDB.DAT"); ASSERT_TRUE(m.IsOpen); }
  { TMasterEchoBase m(Sys() + "KZFNETDB.DAT"); ASSERT_TRUE(m.IsOpen); }
  const ProgRun r = Program(dir_.path(), "/ALL /V");
  EXPECT_EQ(r.rc, 0) << r.out;
  std::istringstream log(ReadFile(dir_.path() + "/kzrepair.log"));
  std::string line, text;
  while (std::getline(log, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(std::string(70, '-'), 0) == 0) line = std::string(70, '-') + " mm/dd/yy";
    else if (line.size() > 9 && line[2] == ':' && line[5] == ':') line = line.substr(9);
    for (size_t at; (at = line.find(Sys())) != std::string::npos;) line.replace(at, Sys().size(), "@SYS@/");
    text += line + "\n";
  }
  EXPECT_EQ(text, ReadFile(std::string(KZ_TEST_SOURCE_DIR) + "/golden/all_verbose.log"));
  for (const char* dat : {"KZNODE.DAT", "KZMECHO.DAT", "KZMLINK.DAT", "KZFECHO.DAT", "KZFLINK.DAT", "KZMNETDB.DAT",
                          "KZFNETDB.DAT"})
    ExpectClean(dat);
}

}  // namespace

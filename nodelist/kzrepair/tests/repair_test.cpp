// The repair over a damaged system directory, its refusal of a database in
// use, its replacement stopped after each step, and the program's command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/isam/filer.h"
#include "common/isam/isamcheck.h"
#include "common/logapi.h"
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
  // Without switches the window is wanted: without a display, the usage and exit code 2.
  for (const char* args : {"", "/?", "--help"}) {
    const ProgRun u = Program(dir_.path(), args);
    const bool bare = *args == '\0';
    EXPECT_EQ(u.rc, bare ? 2 : 0) << args;
    EXPECT_EQ(u.out.find("\nno display: use the command-line switches\n") != std::string::npos, bare) << u.out;
    EXPECT_EQ(u.out.rfind("Vantorim Ravelo/Win Repair Utility v3.0pr Build: ", 0), 0u) << u.out;
    EXPECT_NE(u.out.find("\n\nsyntax: kzrepair [options]\nStarting KZREPAIR with no options runs in interactive mode.\n\n"
                         "options:\n\n/ALL           repair all databases\n"),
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
  // A chosen rebuild that cannot be done: exit non-zero.
  r = Program(dir_.path(), "/FILE");
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("? I/O ERROR 2 (ERROR FILE NOT FOUND) \"Opening Old Database\""), std::string::npos) << r.out;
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

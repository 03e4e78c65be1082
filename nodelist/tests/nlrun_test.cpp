// The KZNLIST run: the compile of every definition with its log, statistics
// and install, cancels, and the definitions' stamps.
#include "nodelist/nlrun.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "databases/nlfind.h"
#include "nodelist/nlfiles.h"
#include "nodelist/tests/nl_fixture.h"

namespace {

using namespace nltest;

// Runs one complete compile, then checks it from outside: the log file, the pass and status
// notices, the output directory, two lookups and the stamp in the definition.
TEST(NlRun, FixtureCompileLogEqualsTheGoldenLog) {
  TNlRoot r;
  WriteRaw(r.raw + "NODELIST.100", kFixtureList);
  TRecordSink sink;
  TCompileRun run(r.root, sink, false);
  ASSERT_TRUE(run.Create());
  run.ResetCompileForm();
  ASSERT_TRUE(run.CompileNodelists()) << ::testing::PrintToString(sink.messages);
  const auto got = Normalized(kztest::ReadFile(r.root + "KZNLIST.LOG"), r.root);
  const std::string goldenPath = std::string(KZ_TEST_SOURCE_DIR) + "/golden/KZNLIST.LOG";
  // With KZ_UPDATE_GOLDEN set, even to an empty value, this run's log replaces the golden file
  // first, so the comparison below passes whatever was logged.
  if (getenv("KZ_UPDATE_GOLDEN")) {
    std::ofstream o(goldenPath, std::ios::trunc);
    for (const std::string& l : got) o << l << "\n";
  }
  EXPECT_EQ(got, ReadLines(goldenPath));
  EXPECT_EQ(sink.passStates.back(), "3X");
  EXPECT_TRUE(sink.HasStatus("Successful Compile Completed."));
  EXPECT_TRUE(sink.HasStatus("Sorting S Keys"));
  EXPECT_TRUE(sink.HasStatus("Sorting Zone 3"));
  // The directory holds the installed set only.
  std::set<std::string> names;
  // Directory order is unspecified, so the names go into a sorted set; comparing whole sets
  // catches a leftover work file as well as a missing one.
  for (const auto& e : fs::directory_iterator(r.nl)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"KZNLDAT.DAT", "KZNLIDX.DAT", "KZNLIDX.IX"}));
  TNodelistRec e{};
  EXPECT_TRUE(FindNodelistEntry(r.nl, TFtnAddr{}, "3:3/1", e, true));
  EXPECT_TRUE(FindNodelistEntry(r.nl, TFtnAddr{}, "2:250/1.1", e, true));
  // The lookup stays open between calls, so it is closed before the temporary root goes away.
  CloseNodelistLookup();
  // The definition keeps the compiled list's stamp: its date with the halves exchanged.
  plat::File f;
  ASSERT_EQ(f.Open(r.raw + "NODELIST.100", plat::kAccessRead, plat::kShareReadWrite), 0u);
  uint32_t dos = 0;
  ASSERT_EQ(f.GetDosTime(&dos), 0u);
  // For example, a DOS time of 0x5C8A6000 must be stored as 0x60005C8A.
  EXPECT_EQ(r.ReadDefs()[0].CompiledStamp, (dos << 16) | (dos >> 16));
}

// Compiles the fixture, then runs again with the run's cancel requested when
// pass `pass` starts: the installed set stays as it was and no work file is left.
void CancelAtPass(int pass) {
  TNlRoot r;
  WriteRaw(r.raw + "NODELIST.100", kFixtureList);
  {
    // The inner scope destroys the first run and its sink, so the cancelled run below starts with
    // new ones.
    TRecordSink sink;
    TCompileRun run(r.root, sink, false);
    ASSERT_TRUE(run.Create());
    run.ResetCompileForm();
    ASSERT_TRUE(run.CompileNodelists());
  }
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(r.nl))
    before[e.path().filename().string()] = kztest::ReadFile(e.path().string());
  // This list differs from the fixture, so data installed in spite of the cancel would not match
  // the bytes saved in `before`.
  WriteRaw(r.raw + "NODELIST.107", {"Zone,5,Other,L,S,-Unpublished-,9600,"});
  TRecordSink sink;
  TCompileRun run(r.root, sink, false);
  ASSERT_TRUE(run.Create());
  run.ResetCompileForm();
  sink.onPass = [&](int p, const std::string& state) {
    // Notices of other passes and other states are ignored: with `pass` 2, everything reported for
    // pass 1 goes by and the cancel comes at 2 with "*".
    if (p == pass && state == "*") run.RequestCancel();
  };
  EXPECT_FALSE(run.CompileNodelists());
  std::map<std::string, std::string> after;
  for (const auto& e : fs::directory_iterator(r.nl))
    after[e.path().filename().string()] = kztest::ReadFile(e.path().string());
  // Comparing names and full contents catches an added, lost or altered file alike.
  EXPECT_EQ(after, before) << "pass " << pass;
  EXPECT_TRUE(TRecordSink::Has(sink.log, " ! Compile cancelled, the installed nodelist is kept"));
}

TEST(NlRun, CancelKeepsTheInstalledNodelist) {
  // A failed ASSERT only returns from the helper, so the remaining passes still run, each with its
  // own root.
  for (int pass : {1, 2, 3}) CancelAtPass(pass);
}

TEST(NlRun, NoRawListLeavesTheInstalledSet) {
  TNlRoot r;
  TRecordSink sink;
  TCompileRun run(r.root, sink, false);
  ASSERT_TRUE(run.Create());
  run.ResetCompileForm();
  EXPECT_FALSE(run.CompileNodelists());
  // Comparing the whole vector also fails if a second message appears.
  EXPECT_EQ(sink.messages, std::vector<std::string>{"No nodelist found for networks. Check Nodelist Definition Locations"});
  EXPECT_TRUE(fs::is_empty(r.nl));
}

TEST(NlRun, MissingConfigurationRefusesTheCompile) {
  TNlRoot r;
  fs::remove(r.sys + "KZCFG.STD");
  TRecordSink sink;
  // Passing true makes the run unattended.
  TCompileRun run(r.root, sink, true);
  EXPECT_FALSE(run.Create());
  // Called although Create failed: the form reset must cope with such a run, and the compile below
  // must refuse it.
  run.ResetCompileForm();
  ASSERT_FALSE(sink.messages.empty());
  EXPECT_EQ(sink.messages[0].rfind("Missing KZ configuration File. Start KZCONFIG", 0), 0u);
  // Unattended: the message is in the log too.
  EXPECT_TRUE(TRecordSink::HasPrefix(sink.log, "Missing KZ configuration File. Start KZCONFIG"));
  EXPECT_FALSE(run.CompileNodelists());
}

TEST(NlRun, EmptyPathsFallBack) {
  TNlRoot r;
  r.cfg.WorkPath = "";
  // The run is given only the root path, so the changed configuration has to be on disk before
  // Create.
  r.SaveConfig();
  TRecordSink sink;
  TCompileRun run(r.root, sink, false);
  ASSERT_TRUE(run.Create());
  run.ResetCompileForm();
  EXPECT_EQ(run.TempDir(), run.OutputDir());
  EXPECT_EQ(run.OutputDir(), r.nl);
}

// A reader that keeps the nodelist open across an install sees the new node
// on its next lookup.
TEST(NlRun, OpenLookupSeesTheNewList) {
  TNlRoot r;
  WriteRaw(r.raw + "NODELIST.100", kFixtureList);
  TRecordSink sink;
  {
    TCompileRun run(r.root, sink, false);
    ASSERT_TRUE(run.Create());
    run.ResetCompileForm();
    ASSERT_TRUE(run.CompileNodelists());
  }
  TNodelistRec e{};
  // This opens the lookup on the first list. It is deliberately not closed before the second
  // compile, as closing it would hide a reader stuck on the old files.
  ASSERT_TRUE(FindNodelistEntry(r.nl, TFtnAddr{}, "2:250/1", e, true));
  EXPECT_FALSE(FindNodelistEntry(r.nl, TFtnAddr{}, "2:250/77", e, true));
  auto list = kFixtureList;
  list.push_back("Zone,2,Z,L,S,-Unpublished-,9600,");
  // The Zone and Host lines place the node that follows, so entry 77 becomes 2:250/77.
  list.push_back("Host,250,N,L,S,-Unpublished-,9600,");
  list.push_back(",77,Newcomer_BBS,Oslo,New_Comer,-Unpublished-,9600,");
  WriteRaw(r.raw + "NODELIST.107", list);
  // Making the old list an hour older keeps the two file times from tying, so day 107 is clearly
  // the newer.
  SetAge(r.raw + "NODELIST.100", -3600);
  {
    TCompileRun run(r.root, sink, false);
    ASSERT_TRUE(run.Create());
    run.ResetCompileForm();
    ASSERT_TRUE(run.CompileNodelists());
  }
  ASSERT_TRUE(FindNodelistEntry(r.nl, TFtnAddr{}, "2:250/77", e, true));
  // Underscores in the raw list come back as spaces: New_Comer is read as "New Comer".
  EXPECT_EQ(e.Sysop.str(), "New Comer");
  CloseNodelistLookup();
}

}  // namespace

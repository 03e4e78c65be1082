// The nodediff update: plain and archived diffs and lists, CRC checks, the
// week steps, deletions, and what a cancel leaves.
#include "nodelist/nodediff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nodelist/nlfiles.h"
#include "nodelist/tests/nl_fixture.h"
#include "platform/clock.h"

namespace {

using namespace nltest;

class NodeDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    // NODELIST.100, the generator's NODELIST.107 (kept aside) and NODEDIFF.107.
    ASSERT_TRUE(Generate({"list", r.raw + "NODELIST.100", "--day", "100", "--nodes", "300"}));
    ASSERT_TRUE(Generate({"next", r.raw + "NODELIST.100", gen.path() + "/NODELIST.107", "--day", "107"}));
    ASSERT_TRUE(Generate({"diff", r.raw + "NODELIST.100", gen.path() + "/NODELIST.107", r.raw + "NODEDIFF.107"}));
    SetAge(r.raw + "NODELIST.100", -7 * 86400);
  }
  uint8_t Run(int32_t adjustedHigh = -1) {
    TKZConfig cfg{};
    std::string why;
    EXPECT_TRUE(LoadConfig(r.sys + "KZCFG.STD", cfg, &why)) << why;
    TNodeDiffUpdate u(cfg, r.sys, r.root + "KZNDIFF.LOG", sink, cancel);
    u.AdjustedHigh = adjustedHigh;
    return u.NodeDiffCheckAll();
  }
  bool Logged(const std::string& line) const { return TRecordSink::Has(sink.diff, line); }
  bool LoggedPrefix(const std::string& line) const { return TRecordSink::HasPrefix(sink.diff, line); }

  TNlRoot r;
  kztest::TempDir gen{"kznlgen"};
  TRecordSink sink;
  std::atomic<bool> cancel{false};
};

TEST_F(NodeDiff, AppliesTheNextWeeksDiffAndLooksForTheOneAfter) {
  EXPECT_EQ(Run(), kDiffUpdated);
  EXPECT_EQ(kztest::ReadFile(r.raw + "NODELIST.107"), kztest::ReadFile(gen.path() + "/NODELIST.107"));
  EXPECT_FALSE(fs::exists(r.raw + "NODELIST.100"));  // delete old list is set
  EXPECT_TRUE(fs::exists(r.raw + "NODEDIFF.107"));   // delete new diff is not
  EXPECT_TRUE(Logged(" + Old raw list deleted: " + r.raw + "NODELIST.100"));
  EXPECT_TRUE(Logged(" ! No Next Generation Diff File Found (" + r.raw + "NODEDIFF.114)"));
  EXPECT_TRUE(Logged(" + Successful NodeDiff Update or New Nodelist Found"));
  // The compiled-list stamp is the compiler's, written once it installed the list.
  EXPECT_EQ(r.ReadDefs()[0].CompiledStamp, 0u);
  // The log file holds the same lines.
  EXPECT_NE(kztest::ReadFile(r.root + "KZNDIFF.LOG").find(" + New Node list: " + r.raw + "NODELIST.107\r\n"),
            std::string::npos);
}

TEST_F(NodeDiff, AgreesWithNlpatch) {
  const std::string nlpatch = "/usr/lib/ifmail/nlpatch";
  if (access(nlpatch.c_str(), X_OK) != 0) GTEST_SKIP() << nlpatch << " is not installed";
  // nlpatch refuses a diff that ends in Ctrl-Z: it gets the diff without it.
  kztest::TempDir peer("kznlpeer");
  fs::copy_file(r.raw + "NODELIST.100", peer / "NODELIST.100");
  std::string d = kztest::ReadFile(r.raw + "NODEDIFF.107");
  ASSERT_EQ(d.back(), '\x1A');
  d.pop_back();
  kztest::WriteFile(peer / "NODEDIFF.107", d);
  const std::string p = peer.path();
  kztest::WriteFile(peer / "config", "logfile " + p + "/iflog\ndebugfile " + p + "/ifdebug\naddress 2:999/999\n" +
                                         "nodelist " + p + "/nodelist\ninbound " + p + "\noutbound " + p +
                                         "\ndatabase " + p + "/db\nsequencer " + p + "/seq\npublic " + p + "\n");
  const TRunResult pr = RunIn(p, {nlpatch, "-I", p + "/config", p + "/NODELIST.100", p + "/NODEDIFF.107"});
  ASSERT_EQ(pr.exitCode, 0) << pr.out << pr.err;
  ASSERT_EQ(Run(), kDiffUpdated);
  std::string ours = kztest::ReadFile(r.raw + "NODELIST.107");
  ASSERT_EQ(ours.back(), '\x1A');
  ours.pop_back();
  EXPECT_EQ(ours, kztest::ReadFile(peer / "NODELIST.107"));
}

TEST_F(NodeDiff, ZippedDiffAloneIsUnpackedBySignature) {
  const std::string zipped = r.raw + "NODEDIFF.A07";
  ASSERT_TRUE(Generate({"zip", r.raw + "NODEDIFF.107", zipped}));
  fs::remove(r.raw + "NODEDIFF.107");
  EXPECT_EQ(Run(), kDiffUpdated);
  EXPECT_TRUE(Logged(" + Looking for compressed raw diff (NODEDIFF.?07)"));
  EXPECT_TRUE(Logged(" + Compressed raw diff found. Extracting NODEDIFF.A07"));
  EXPECT_EQ(kztest::ReadFile(r.raw + "NODELIST.107"), kztest::ReadFile(gen.path() + "/NODELIST.107"));
  // Nothing of the private unpack directory is left.
  for (const auto& e : fs::directory_iterator(r.raw))
    EXPECT_NE(e.path().filename().string().rfind(".kz", 0), 0u) << e.path();
}

TEST_F(NodeDiff, NewerZippedListIsTakenFirst) {
  // NODELIST.093 is older than the zipped NODELIST.100.
  fs::rename(r.raw + "NODELIST.100", gen.path() + "/NODELIST.100");
  WriteRaw(r.raw + "NODELIST.093", {";A old list"});
  SetAge(r.raw + "NODELIST.093", -30 * 86400);
  SetAge(gen.path() + "/NODELIST.100", -7 * 86400);
  ASSERT_TRUE(Generate({"zip", gen.path() + "/NODELIST.100", r.raw + "NODELIST.A00"}));
  EXPECT_EQ(Run(), kDiffUpdated);
  EXPECT_TRUE(Logged(" + Compressed raw list found: " + r.raw + "NODELIST.A00"));
  EXPECT_TRUE(Logged(" + Using raw list found : " + r.raw + "NODELIST.100"));
  EXPECT_EQ(kztest::ReadFile(r.raw + "NODELIST.107"), kztest::ReadFile(gen.path() + "/NODELIST.107"));
}

// A damaged diff, with the configuration's CRC check on and off, never makes a
// list: the old one stays the newest raw list, the diff is set aside (whatever
// the delete options say), the log says why and the run reports the damage.
TEST_F(NodeDiff, ADamagedDiffNeverReplacesTheList) {
  const std::string oldList = kztest::ReadFile(r.raw + "NODELIST.100");
  const auto cases = DamagedDiffs(kztest::ReadFile(r.raw + "NODEDIFF.107"));
  for (const auto& c : cases) {
    for (bool check : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (check ? ", check on" : ", check off"));
      r.cfg.NodeDiffCrcCheck = check;
      r.SaveConfig();
      auto defs = r.ReadDefs();
      defs[0].DeleteNewDiff = 1;  // delete new diff: a damaged one is kept aside all the same
      defs[0].CompiledStamp = RawListStamp(r.raw + "NODELIST.100");
      r.WriteDefs(defs);
      for (const auto& e : fs::directory_iterator(r.raw))
        if (e.path().extension() == ".BAD") fs::remove(e.path());
      kztest::WriteFile(r.raw + "NODEDIFF.107", c.diff);
      sink.diff.clear();
      TKZConfig cfg{};
      std::string why;
      ASSERT_TRUE(LoadConfig(r.sys + "KZCFG.STD", cfg, &why)) << why;
      TNodeDiffUpdate u(cfg, r.sys, r.root + "KZNDIFF.LOG", sink, cancel);
      EXPECT_EQ(u.NodeDiffCheckAll(), kDiffCrcError);
      EXPECT_EQ(u.Damaged(), 1);
      EXPECT_TRUE(c.log ? LoggedPrefix(c.log)
                        : Logged(" ! WARNING. CRC MISMATCH!") || LoggedPrefix(" ! DAMAGED DIFF: "))
          << ::testing::PrintToString(sink.diff);
      EXPECT_TRUE(Logged(" ! " + r.raw + "NODELIST.107 not written; " + r.raw + "NODELIST.100 stays the current list"));
      EXPECT_TRUE(Logged(" ! NodeDiff CRC Error"));
      EXPECT_FALSE(Logged(" + Successful NodeDiff Update or New Nodelist Found"));
      EXPECT_EQ(kztest::ReadFile(r.raw + "NODELIST.100"), oldList);
      EXPECT_FALSE(fs::exists(r.raw + "NODELIST.107"));
      EXPECT_EQ(NewestNodelistDay(r.raw + "NODELIST.*"), 100);
      EXPECT_FALSE(fs::exists(r.raw + "NODEDIFF.107"));
      EXPECT_EQ(kztest::ReadFile(r.raw + "NODEDIFF_107.BAD"), c.diff);
      EXPECT_TRUE(Logged(" ! Damaged diff set aside as " + r.raw + "NODEDIFF_107.BAD"));
      EXPECT_EQ(r.ReadDefs()[0].CompiledStamp, RawListStamp(r.raw + "NODELIST.100"));
      for (const auto& e : fs::directory_iterator(r.raw))
        EXPECT_NE(e.path().filename().string().rfind(".kz", 0), 0u) << e.path();
    }
  }
}

// Lists received whole are checked only with the configuration's check on; a
// damaged one is then set aside and the list before it stays the newest.
TEST_F(NodeDiff, AWholeListFailingItsCheckIsSetAsideWhenTheCheckIsOn) {
  fs::remove(r.raw + "NODEDIFF.107");
  std::string damaged = kztest::ReadFile(gen.path() + "/NODELIST.107");
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'X' ? 'Y' : 'X';
  kztest::WriteFile(r.raw + "NODELIST.107", damaged);
  EXPECT_EQ(Run(), kDiffUpdated);  // newer than the (empty) stamp: taken
  EXPECT_TRUE(fs::exists(r.raw + "NODELIST.107"));
  r.cfg.NodeDiffCrcCheck = 1;
  r.SaveConfig();
  sink.diff.clear();
  Run();
  EXPECT_TRUE(Logged(" ! CRC ERROR IN RAW LIST " + r.raw + "NODELIST.107"));
  EXPECT_TRUE(Logged(" ! Damaged raw list set aside as " + r.raw + "NODELIST_107.BAD"));
  EXPECT_TRUE(Logged(" + Highest uncompressed raw list found : " + r.raw + "NODELIST.100"));
  EXPECT_EQ(NewestNodelistDay(r.raw + "NODELIST.*"), 100);
  EXPECT_EQ(kztest::ReadFile(r.raw + "NODELIST_107.BAD"), damaged);
}

// With "Delete Old List" off the lists of one run tie on their DOS time: the
// later day wins, so the newest is the one compiled.
TEST_F(NodeDiff, SeveralDiffsInOneRunLeaveTheNewestListNewest) {
  auto defs = r.ReadDefs();
  defs[0].DeleteOldList = 0;
  r.WriteDefs(defs);
  ASSERT_TRUE(Generate({"next", gen.path() + "/NODELIST.107", gen.path() + "/NODELIST.114", "--day", "114"}));
  ASSERT_TRUE(Generate({"next", gen.path() + "/NODELIST.114", gen.path() + "/NODELIST.121", "--day", "121"}));
  ASSERT_TRUE(Generate({"diff", gen.path() + "/NODELIST.107", gen.path() + "/NODELIST.114", r.raw + "NODEDIFF.114"}));
  ASSERT_TRUE(Generate({"diff", gen.path() + "/NODELIST.114", gen.path() + "/NODELIST.121", r.raw + "NODEDIFF.121"}));
  EXPECT_EQ(Run(), kDiffUpdated);
  for (const char* day : {"107", "114", "121"})
    EXPECT_EQ(kztest::ReadFile(r.raw + "NODELIST." + day), kztest::ReadFile(gen.path() + "/NODELIST." + day)) << day;
  // However the two-second DOS times fell in this run, the same time means the later day.
  fs::last_write_time(r.raw + "NODELIST.114", fs::last_write_time(r.raw + "NODELIST.121"));
  fs::last_write_time(r.raw + "NODELIST.107", fs::last_write_time(r.raw + "NODELIST.121"));
  EXPECT_EQ(NewestNodelistDay(r.raw + "NODELIST.*"), 121);
}

// A list longer than one write chunk: the CRC taken chunk by chunk over what
// is written still equals the list's own, and a line changed late in the diff
// (in the last chunk) is still caught.
TEST_F(NodeDiff, AListOfSeveralWriteChunksIsCheckedWhole) {
  ASSERT_TRUE(Generate({"list", r.raw + "NODELIST.100", "--day", "100", "--nodes", "20000"}));
  ASSERT_TRUE(Generate({"next", r.raw + "NODELIST.100", gen.path() + "/NODELIST.107", "--day", "107"}));
  ASSERT_TRUE(Generate({"diff", r.raw + "NODELIST.100", gen.path() + "/NODELIST.107", r.raw + "NODEDIFF.107"}));
  const std::string want = kztest::ReadFile(gen.path() + "/NODELIST.107");
  ASSERT_GT(want.size(), 1u << 20);
  auto defs = r.ReadDefs();
  defs[0].DeleteOldList = 0;
  r.WriteDefs(defs);
  const std::string diff = kztest::ReadFile(r.raw + "NODEDIFF.107");

  EXPECT_EQ(Run(), kDiffUpdated);
  EXPECT_EQ(kztest::ReadFile(r.raw + "NODELIST.107"), want);

  // The last added line's first letter changed: same length, other CRC.
  fs::remove(r.raw + "NODELIST.107");
  std::string bad = diff;
  const size_t lastAdd = bad.rfind("\r\nA");
  ASSERT_NE(lastAdd, std::string::npos);
  const size_t line = bad.find("\r\n", lastAdd + 2) + 2;
  const size_t letter = bad.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", line);
  ASSERT_LT(letter, bad.find("\r\n", line));
  bad[letter] = bad[letter] == 'x' ? 'y' : 'x';
  kztest::WriteFile(r.raw + "NODEDIFF.107", bad);
  sink.diff.clear();
  EXPECT_EQ(Run(), kDiffCrcError);
  EXPECT_TRUE(Logged(" ! WARNING. CRC MISMATCH!")) << ::testing::PrintToString(sink.diff);
  EXPECT_FALSE(fs::exists(r.raw + "NODELIST.107"));
}

// Lines end at CR LF, a CR or LF alone, or before a Ctrl-Z, which ends the
// text: the sixteen-bytes-a-step scan splits every text as a byte walk does,
// wherever the ends fall against its steps.
TEST(TextLines, SplitsEveryTextAsAByteWalkDoes) {
  const auto byteWalk = [](std::string_view t) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < t.size() && t[i] != '\x1A') {
      size_t j = i;
      while (j < t.size() && t[j] != '\r' && t[j] != '\n' && t[j] != '\x1A') ++j;
      out.emplace_back(t.substr(i, j - i));
      if (j < t.size() && t[j] == '\r') ++j, j += j < t.size() && t[j] == '\n';
      else if (j < t.size() && t[j] == '\n') ++j;
      i = j;
    }
    return out;
  };
  uint32_t seed = 53;
  const char alphabet[] = {'a', ',', ' ', '\r', '\n', '\x1A', '\xFF', '\0'};
  for (int round = 0; round < 3000; ++round) {
    seed = seed * 1103515245u + 12345u;
    const size_t len = (seed >> 8) % 120;
    std::string t;
    for (size_t k = 0; k < len; ++k) {
      seed = seed * 1103515245u + 12345u;
      // Mostly ordinary bytes, so that lines run past sixteen bytes.
      const uint32_t pick = (seed >> 16) % 100;
      t.push_back(pick < 8 ? alphabet[pick] : static_cast<char>('A' + pick % 26));
    }
    TTextLines lines(t);
    std::vector<std::string> got;
    for (std::string_view l; lines.Next(l);) got.emplace_back(l);
    ASSERT_EQ(got, byteWalk(t)) << ::testing::PrintToString(t);
  }
}

// A file read a block at a time gives the lines the whole text gives: a CR LF
// split by a block's end, a line longer than a block, a last line without its
// end, a Ctrl-Z ending the text early.
TEST(TextLines, AFileReadInBlocksSplitsAsTheWholeText) {
  constexpr size_t kBlock = TFileLines::kBlock;
  const auto lineOf = [](size_t n, char c) { return std::string(n, c); };
  std::string crlfSplit = lineOf(kBlock - 1, 'a') + "\r\n" + "next\r\n";
  std::string lfAtEnd = lineOf(kBlock - 1, 'b') + "\n" + "x\r" + "y";
  std::string longLine = "first\r\n" + lineOf(3 * kBlock + 17, 'c') + "\r\nlast";
  std::string eofMid = lineOf(kBlock + 5, 'd') + "\r\n" + "e\x1A" + lineOf(kBlock, 'f') + "\r\n";
  std::string manyShort;
  for (int i = 0; manyShort.size() < 3 * kBlock; ++i)
    manyShort += std::string(static_cast<size_t>(i % 97), 'g') + (i % 5 == 0 ? "\n" : i % 7 == 0 ? "\r" : "\r\n");
  kztest::TempDir dir("kzfilelines");
  int k = 0;
  for (const std::string* text : {&crlfSplit, &lfAtEnd, &longLine, &eofMid, &manyShort}) {
    const std::string path = dir.path() + "/t" + std::to_string(k++);
    kztest::WriteFile(path, *text);
    std::vector<std::string> want, got;
    TTextLines whole(*text);
    for (std::string_view l; whole.Next(l);) want.emplace_back(l);
    TFileLines file;
    ASSERT_EQ(file.Open(path), 0u);
    for (std::string_view l; file.Next(l);) got.emplace_back(l);
    EXPECT_EQ(file.Error(), 0u);
    ASSERT_EQ(got.size(), want.size()) << k;
    EXPECT_TRUE(got == want) << k;
  }
  TFileLines missing;
  EXPECT_EQ(missing.Open(dir.path() + "/none"), 2u);
}

TEST_F(NodeDiff, AnArchivedListNoArchiverKnowsIsNamedInTheLog) {
  // An ARJ archive where only zip is configured (a kzinit installation).
  kztest::WriteFile(r.raw + "NODELIST.A14", std::string("\x60\xEA", 2) + std::string(200, 'x'));
  EXPECT_EQ(Run(), kDiffUpdated);
  EXPECT_TRUE(Logged(" ! " + r.raw + "NODELIST.A14: no archiver of KZARCH.DAT unpacks it; passed over"))
      << ::testing::PrintToString(sink.diff);
}

TEST_F(NodeDiff, GoodCrcPassesTheCheck) {
  r.cfg.NodeDiffCrcCheck = 1;
  r.SaveConfig();
  EXPECT_EQ(Run(), kDiffUpdated);
  EXPECT_FALSE(Logged(" ! WARNING. CRC MISMATCH!"));
}

TEST_F(NodeDiff, NothingToDo) {
  fs::remove(r.raw + "NODEDIFF.107");
  auto defs = r.ReadDefs();
  defs[0].CompiledStamp = RawListStamp(r.raw + "NODELIST.100");
  r.WriteDefs(defs);
  EXPECT_EQ(Run(), kDiffNothing);
  EXPECT_TRUE(Logged(" ! No NodeDiff Update was done"));
  // A list newer than the compiled one counts as an update.
  defs[0].CompiledStamp = 1;
  r.WriteDefs(defs);
  sink.diff.clear();
  EXPECT_EQ(Run(), kDiffUpdated);
  EXPECT_TRUE(Logged(" ! However, a newer raw node list was found."));
}

TEST_F(NodeDiff, AdjustedHighLooksForThatDayFirst) {
  EXPECT_EQ(Run(201), kDiffUpdated);  // the stamp differs: a newer raw list
  EXPECT_TRUE(Logged(" + Adjusted High       : 201"));
  EXPECT_TRUE(Logged(" + Checking for next generation diff file, Day 201"));
  EXPECT_FALSE(Logged(" + Checking for next generation diff file, Day 107"));
}

TEST_F(NodeDiff, DayAfterTheYearsEndIsTheFirstFriday) {
  fs::rename(r.raw + "NODELIST.100", r.raw + "NODELIST.361");
  plat::SetFakeTime(plat::ParseIsoTime("2027-01-05T12:00:00"));
  Run();
  plat::SetFakeTime(std::nullopt);
  EXPECT_EQ(FirstFridayOfYear(2027), 1);
  EXPECT_EQ(FirstFridayOfYear(2026), 2);
  EXPECT_EQ(FirstFridayOfYear(2021), 1);
  EXPECT_EQ(FirstFridayOfYear(2022), 7);
  EXPECT_TRUE(Logged(" + First Friday of Year 2027 is 1"));
  EXPECT_TRUE(Logged(" + Checking for next generation diff file, Day 001"));
}

TEST_F(NodeDiff, CancelInTheMiddleKeepsOldListAndDiff) {
  sink.onDiffProgress = [&](int percent) {
    if (percent > 0) cancel = true;
  };
  EXPECT_NE(Run(), kDiffUpdated);
  EXPECT_TRUE(fs::exists(r.raw + "NODELIST.100"));
  EXPECT_TRUE(fs::exists(r.raw + "NODEDIFF.107"));
  EXPECT_FALSE(fs::exists(r.raw + "NODELIST.107"));
  for (const auto& e : fs::directory_iterator(r.raw))
    EXPECT_NE(e.path().filename().string().rfind(".kz", 0), 0u) << e.path();
}

// A diff whose first line names no old list can never be applied: damaged,
// set aside. One whose old list is not there (yet) is only a failure: kept.
TEST_F(NodeDiff, DiffWithoutDayNumberIsDamagedAndOneWithoutItsOldListWaits) {
  kztest::WriteFile(r.raw + "NODEDIFF.107", ";A no day here\r\nC1\r\n");
  EXPECT_EQ(Run(), kDiffCrcError);
  EXPECT_TRUE(Logged(" ! DAMAGED DIFF: no day number in its first line"));
  EXPECT_TRUE(Logged(" ! Damaged diff set aside as " + r.raw + "NODEDIFF_107.BAD"));
  fs::remove(r.raw + "NODEDIFF_107.BAD");
  kztest::WriteFile(r.raw + "NODEDIFF.107",
                    ";A FidoNet Nodelist for Friday, April 3, 2026 -- Day number 093 : 1\r\nC1\r\n");
  sink.diff.clear();
  EXPECT_EQ(Run(), kDiffNothing);
  EXPECT_TRUE(Logged(" ! ERROR 2 : opening " + r.raw + "NODELIST.093"));
  EXPECT_FALSE(fs::exists(r.raw + "NODELIST.107"));
  EXPECT_TRUE(fs::exists(r.raw + "NODEDIFF.107"));
  // A day number that would leave the raw directory names no list either.
  kztest::WriteFile(r.raw + "NODEDIFF.107",
                    ";A FidoNet Nodelist for Friday, April 3, 2026 -- Day number ../x : 1\r\nC1\r\n");
  sink.diff.clear();
  EXPECT_EQ(Run(), kDiffCrcError);
  EXPECT_TRUE(Logged(" ! DAMAGED DIFF: no day number in its first line"));
  EXPECT_FALSE(fs::exists(r.raw + "NODEDIFF.107"));
}

TEST_F(NodeDiff, CompressesTheNewList) {
  auto defs = r.ReadDefs();
  defs[0].CompressNewList = 1;
  r.WriteDefs(defs);
  EXPECT_EQ(Run(), kDiffUpdated);
  EXPECT_TRUE(fs::exists(r.raw + "NODELIST.Z07"));
  TArchiverRec a{};
  EXPECT_EQ(DetectArchiver(r.raw + "NODELIST.Z07", a), 0);
}

TEST_F(NodeDiff, NoDefinitions) {
  fs::remove(r.sys + "KZNLDEF.DAT");
  EXPECT_EQ(Run(), kDiffNothing);
  EXPECT_TRUE(Logged(r.sys + "KZNLDEF.DAT NOT FOUND. CHECK NODELIST DEFINITION"));
}

}  // namespace

namespace {

// Writes a zip archive whose member NAME is a symbolic link to TARGET.
bool ZipWithSymlink(const std::string& archive, const std::string& name, const std::string& target) {
  const std::string py =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "i = zipfile.ZipInfo(sys.argv[2])\n"
      "i.create_system = 3\n"
      "i.external_attr = 0o120777 << 16\n"
      "z.writestr(i, sys.argv[3])\n"
      "z.close()\n";
  return RunIn(".", {"/usr/bin/python3", "-c", py, archive, name, target}).exitCode == 0;
}

TEST_F(NodeDiff, ArchivesFromOutsideYieldOnlyPlainFiles) {
  fs::rename(r.raw + "NODEDIFF.107", gen.path() + "/NODEDIFF.107");
  // A link where the diff should be is dropped, and nothing is applied.
  ASSERT_TRUE(ZipWithSymlink(r.raw + "NODEDIFF.A07", "NODEDIFF.107", "/etc/passwd"));
  EXPECT_NE(Run(), kDiffCrcError);
  EXPECT_TRUE(Logged(" ! Unpacked entry dropped: NODEDIFF.107"));
  EXPECT_FALSE(fs::exists(r.raw + "NODEDIFF.107"));
  EXPECT_FALSE(fs::exists(r.raw + "NODELIST.107"));
  // An archive its archiver cannot unpack: its failure is logged, nothing comes out.
  kztest::WriteFile(r.raw + "NODEDIFF.A07", std::string("PK\x03\x04", 4) + std::string(200, 'x'));
  sink.diff.clear();
  Run();
  EXPECT_TRUE(LoggedPrefix(" ! Decompression Error ("));
  EXPECT_TRUE(Logged(" ! File                : " + r.raw + "NODEDIFF.A07"));
  EXPECT_FALSE(fs::exists(r.raw + "NODELIST.107"));
  for (const auto& e : fs::directory_iterator(r.raw))
    EXPECT_NE(e.path().filename().string().rfind(".kz", 0), 0u) << e.path();
}

TEST_F(NodeDiff, LogDefaultsToKzndiffLogInRoot) {
  TKZConfig cfg{};
  TNodeDiffUpdate u(cfg, r.sys, "", sink, cancel);
  u.DiffLog("line");
  EXPECT_EQ(kztest::ReadFile(r.root + "KZNDIFF.LOG"), "line\r\n");
}

}  // namespace

// The TIC reader over one fixture file per case, and the TIC writer against
// golden files on a fixed clock (KZ_UPDATE_GOLDEN=1 rewrites them).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/datelib.h"
#include "common/execlib.h"
#include "engine/tic/ticlib.h"
#include "platform/clock.h"
#include "tests/support/kztest.h"

namespace {

// Fixtures under data are inputs that the reader tests name without a path, because Config() makes
// this directory the TIC inbound. The files under golden hold the expected output of the writer,
// which CheckGolden() compares byte for byte.
const std::string kData = std::string(KZ_TEST_SOURCE_DIR) + "/data/";
const std::string kGolden = std::string(KZ_TEST_SOURCE_DIR) + "/golden/";

// The reader falls back on the SysopName set here when a TO line has no name, which is why several
// tests expect "Sys Op".
TKZConfig Config(const std::string& ticIn, bool msgAnnounce, bool uploaderName) {
  TKZConfig cfg{};
  cfg.TicsInPath = ticIn;
  cfg.MainAddr.address = TFtnAddr{2, 250, 1, 0};
  cfg.SysopName = "Sys Op";
  cfg.TicMsgAnnounce = msgAnnounce ? 1 : 0;
  cfg.TicUploaderName = uploaderName ? 1 : 0;
  return cfg;
}

// Keys come in list order, so comparing the result also checks sorting. A null list and an empty
// one both give an empty vector.
std::vector<std::string> Keys(const TStrList* list) {
  std::vector<std::string> out;
  for (TStrNode* n = list ? list->Head : nullptr; n; n = n->Next) out.push_back(n->KeyStr());
  return out;
}

class TicRead : public ::testing::Test {
 protected:
  // The reference returned is good until the next Read(), which destroys the processor behind it.
  // Tests that read twice therefore keep the first one in a block of its own.
  TTicProcessor& Read(const std::string& fixture, bool msgAnnounce = true,
                      TTicSource source = TTicSource::Inbound) {
    if (proc_) proc_->Destroy();
    proc_.reset();  // before the next one: each gives the thread's parser defaults back
    proc_ = std::make_unique<TTicProcessor>(1, Config(kData, msgAnnounce, true));
    // A fatal ASSERT needs a function returning void, so a failed read is reported here and the
    // test goes on with whatever was parsed.
    EXPECT_EQ(proc_->ReadTicFile(fixture, source), 0) << fixture;
    return *proc_;
  }
  void TearDown() override {
    if (proc_) proc_->Destroy();
  }
  std::unique_ptr<TTicProcessor> proc_;
};

TEST_F(TicRead, KeywordsInAnyCaseValuesKeepTheirCase) {
  auto& p = Read("keywords_case.tic");
  EXPECT_EQ(p.Tic.Area.str(), "MixedCase_Tag");  // the last AREA line holds
  EXPECT_EQ(p.Tic.File.str(), "a.zip");
  EXPECT_EQ(p.Tic.Desc.str(), "keeps Its Case");
  EXPECT_EQ(p.Tic.Pw.str(), "SECRET");
  EXPECT_TRUE(p.Tic.Update && p.Tic.Export && p.Tic.PostMsg);
  EXPECT_FALSE(p.Tic.Hatch);
}

TEST_F(TicRead, ToWithAndWithoutName) {
  {
    auto& p = Read("to_with_name.tic");
    EXPECT_EQ(p.Tic.ToName.str(), "Jane Doe");
    EXPECT_EQ(AddrToStr(p.Tic.ToAddr), "2:250/9");
  }
  auto& p = Read("to_address_only.tic");
  // The line had only an address, so the name is the configured sysop's.
  EXPECT_EQ(p.Tic.ToName.str(), "Sys Op");
  EXPECT_EQ(AddrToStr(p.Tic.ToAddr), "2:250/9");
}

// Fifteen long description lines are kept, at indexes 0 to 14. The surplus line is ignored and the
// read still answers 0.
TEST_F(TicRead, SixteenthLdescIsDropped) {
  auto& p = Read("ldesc16.tic");
  EXPECT_EQ(p.Tic.LDescCount, 15);
  EXPECT_EQ(p.Tic.LDesc[0].str(), "line 1");
  EXPECT_EQ(p.Tic.LDesc[14].str(), "line 15");
}

// Only plain hex digits make a CRC. A 0x prefix or other text leaves it at 0, and the TIC is still
// read without an error.
TEST_F(TicRead, CrcValues) {
  const struct {
    const char* fixture;
    uint32_t crc;
  } cases[] = {{"crc_hex.tic", 0x1A2B3C4Du}, {"crc_0x.tic", 0}, {"crc_nonhex.tic", 0}};
  for (const auto& c : cases) EXPECT_EQ(Read(c.fixture).Tic.Crc, c.crc) << c.fixture;
}

// The same fixture is read with the option on and off, so the empty result at the end comes from
// the option and not from the input.
TEST_F(TicRead, MsgAnnounceSortedUniqueAndOnlyWhenSwitchedOn) {
  {
    auto& p = Read("msgannounce.tic", true);
    EXPECT_EQ(Keys(p.Tic.MsgAnnounceList), (std::vector<std::string>{"ANNOUNCE", "FILES"}));
    for (TStrNode* n = p.Tic.MsgAnnounceList->Head; n; n = n->Next) EXPECT_EQ(n->Tag, 1);
  }
  auto& p = Read("msgannounce.tic", false);
  EXPECT_TRUE(Keys(p.Tic.MsgAnnounceList).empty());
}

TEST_F(TicRead, ALoneCarriageReturnEndsALine) {
  auto& p = Read("cr_only.tic");
  EXPECT_EQ(p.Tic.Area.str(), "T");
  EXPECT_EQ(p.Tic.File.str(), "a.zip");
  EXPECT_EQ(p.Tic.Desc.str(), "two");
  EXPECT_EQ(p.Tic.Pw.str(), "INJ");
}

TEST_F(TicRead, CommentAndBlankSemicolonLines) {
  EXPECT_EQ(Read("comments.tic").Tic.Area.str(), "KEEP");
}

// A missing zone or net stays 0 and is not filled from the main address 2:250/1. The unary plus
// turns each field into a plain int value for the comparison.
TEST_F(TicRead, AddressesWithoutZoneOrNetParseWithZero) {
  auto& p = Read("origin_no_zone.tic");
  EXPECT_EQ(+p.Tic.Origin.zone, 0);
  EXPECT_EQ(+p.Tic.Origin.net, 1);
  EXPECT_EQ(+p.Tic.Origin.node, 2);
  EXPECT_EQ(+p.Tic.From.zone, 0);
  EXPECT_EQ(+p.Tic.From.net, 0);
  EXPECT_EQ(+p.Tic.From.node, 3);
}

// A path in a received name is cut down to its last part. A name that cannot be made usable
// becomes empty and sets UnsafeNames, which plain cutting does not.
TEST_F(TicRead, ReceivedNamesBecomeBareNames) {
  {
    auto& p = Read("file_path.tic");
    EXPECT_EQ(p.Tic.File.str(), "b.zip");
    EXPECT_EQ(p.Tic.Replaces.str(), "c.zip");
    EXPECT_FALSE(p.UnsafeNames);
  }
  auto& p = Read("file_unsafe.tic");
  EXPECT_EQ(p.Tic.File.str(), "");
  EXPECT_EQ(p.Tic.Replaces.str(), "");
  EXPECT_TRUE(p.UnsafeNames);
}

// One and the same TIC is read from both sources. From the inbound its HATCH line is dropped,
// HatchIgnored is set and the file name loses its path; from the hatch directory the flag counts
// and the full path is kept.
TEST_F(TicRead, HatchOnlyFromTheHatchDirectory) {
  {
    auto& p = Read("hatch.tic");
    EXPECT_FALSE(p.Tic.Hatch);
    EXPECT_TRUE(p.HatchIgnored);
    EXPECT_EQ(p.Tic.File.str(), "new.zip");
  }
  kztest::TempDir dir("tichatch");
  std::filesystem::create_directories(dir.path() + "/HATCH");
  std::filesystem::copy_file(kData + "hatch.tic", dir.path() + "/HATCH/hatch.tic");
  // This processor lives inside the lifetime of the fixture's one. It ends first, so the saved
  // parser defaults are given back in reverse order.
  TTicProcessor p(1, Config(dir.path(), true, true));
  // The name is looked up in HATCH below the TIC inbound, which is why the copy was put there.
  ASSERT_EQ(p.ReadTicFile("hatch.tic", TTicSource::Hatch), 0);
  EXPECT_TRUE(p.Tic.Hatch);
  EXPECT_FALSE(p.HatchIgnored);
  EXPECT_EQ(p.Tic.File.str(), "/srv/files/hatch/new.zip");
  p.Destroy();
}

TEST_F(TicRead, FlagsListsAndEmptyArea) {
  auto& p = Read("flags_lists.tic");
  EXPECT_EQ(p.Tic.Area.str(), "");
  EXPECT_FALSE(p.Tic.Update);
  EXPECT_FALSE(p.Tic.Export);
  EXPECT_FALSE(p.Tic.PostMsg);
  EXPECT_EQ(p.Tic.Created.str(), "Created by Someone");
  EXPECT_EQ(p.Tic.UploaderName.str(), "Up Loader");
  // Text after the address stays part of the key, as it does for the path lines below.
  EXPECT_EQ(Keys(p.Tic.SeenByList), (std::vector<std::string>{"2:250/1 extra", "2:250/2"}));
  EXPECT_EQ(Keys(p.Tic.PathList), (std::vector<std::string>{"2:250/1 1700000000 text"}));
}

// A missing file and a directory of that name give the same answer, 2.
TEST(TicReadMissing, AFileThatCannotBeOpenedAnswersTwo) {
  TTicProcessor p(1, Config(kData, true, true));
  EXPECT_EQ(p.ReadTicFile("no_such.tic"), 2);
  kztest::TempDir dir("ticdir");
  std::filesystem::create_directory(dir.path() + "/dir.tic");
  TTicProcessor q(1, Config(dir.path(), true, true));
  EXPECT_EQ(q.ReadTicFile("dir.tic"), 2);
  q.Destroy();
  // The defaults are in place even though nothing was read: the sysop as addressee and Update on,
  // which a TIC has to switch off.
  EXPECT_EQ(p.Tic.ToName.str(), "Sys Op");
  EXPECT_TRUE(p.Tic.Update);
  p.Destroy();
}

// ---- writer ----

void CheckGolden(const std::string& name, const std::string& got) {
  const std::string path = kGolden + name;
  // In update mode the file is written first and then compared with itself, so such a run passes
  // with any output. The new files have to be looked over by hand.
  if (const char* u = std::getenv("KZ_UPDATE_GOLDEN"); u && *u == '1') kztest::WriteFile(path, got);
  EXPECT_EQ(got, kztest::ReadFile(path)) << name;
}

// The written text depends on the clock and the time zone, so both are fixed for each test.
// TearDown gives up the zone guard before it calls InitTimeZone() again; in the other order the
// test's zone would be the one read.
class TicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::SetFakeTime(plat::ParseIsoTime("2026-03-01T12:00:00Z"));
    InitTimeZone();
  }
  void TearDown() override {
    plat::SetFakeTime(std::nullopt);
    tz_.reset();
    InitTimeZone();
  }
  // Reads the common source TIC, writes it for one downlink and returns the text. Each call takes
  // a new number for its file, since the writer refuses an existing one.
  std::string Write(bool uploaderName, bool msgAnnounce, bool wrapped, const TTicDownlink& dl) {
    TTicProcessor p(1, Config(kData, msgAnnounce, uploaderName));
    EXPECT_EQ(p.ReadTicFile("write_source.tic"), 0);
    // Set after the read, because this stands for what an import does when it wraps DESC into the
    // long description.
    p.Tic.DescWrapped = wrapped;
    const std::string path = out_.path() + "/out" + std::to_string(++n_) + ".tic";
    const std::vector<TFtnAddr> downlinks = {TFtnAddr{2, 250, 9, 0}, TFtnAddr{2, 250, 10, 2}};
    EXPECT_TRUE(p.WriteTicFile(path, dl, downlinks)) << p.LastWriteError;
    // Never over an existing file.
    EXPECT_FALSE(p.WriteTicFile(path, dl, downlinks));
    // The second write must leave this error, which tells the caller that the file is already
    // there.
    EXPECT_EQ(p.LastWriteError, 80u);
    p.Destroy();
    return kztest::ReadFile(path);
  }
  // A member, so the zone is set before SetUp runs. Summer time starts on the last Sunday in
  // March, so the fake 12:00 UTC on 1 March is 13:00 local time.
  std::unique_ptr<kztest::TzGuard> tz_ = std::make_unique<kztest::TzGuard>("CET-1CEST,M3.5.0,M10.5.0/3");
  kztest::TempDir out_{"ticwrite"};
  int n_ = 0;
};

TEST_F(TicWrite, DownlinkWithPasswordAndOptionalLinesOn) {
  TTicDownlink dl{TFtnAddr{2, 250, 9, 0}, TFtnAddr{2, 250, 1, 0}, "Jane Doe", "SECRET"};
  CheckGolden("with_password.tic", Write(true, true, false, dl));
}

// The last two fields of the downlink, name and password, are empty here, and both option flags
// are off, so this golden file shows the shortest form of the output.
TEST_F(TicWrite, DownlinkWithoutPasswordOrNameAndOptionalLinesOff) {
  TTicDownlink dl{TFtnAddr{2, 250, 10, 2}, TFtnAddr{2, 250, 1, 5}, "", ""};
  CheckGolden("without_password.tic", Write(false, false, false, dl));
}

TEST_F(TicWrite, WrappedDescriptionWritesNoLdescLines) {
  TTicDownlink dl{TFtnAddr{2, 250, 9, 0}, TFtnAddr{2, 250, 1, 0}, "Jane Doe", "SECRET"};
  const std::string got = Write(true, true, true, dl);
  // Checked apart from the golden file, so it also holds in a run that rewrites the golden files.
  EXPECT_EQ(got.find("Ldesc "), std::string::npos);
  CheckGolden("wrapped.tic", got);
}

}  // namespace

namespace {

// The processor's copy of the TIC settings block: named fields at the block's
// offsets, the same bytes as the configuration holds at 4007.
TEST(TicSettings, TheBlockIsCopiedWholeAtItsOffsets) {
  // Nearly every field gets a value of its own, so that two swapped fields show up in the byte
  // comparison.
  TKZConfig cfg{};
  cfg.TicKillBadTics = 1;
  cfg.TicKillBadPasswords = 2;
  cfg.TicKillOrphans = 3;
  cfg.TicKillDupeFiles = 4;
  cfg.TicCheckDupes = 5;
  cfg.TicMaxDupes = 0x01020304;
  cfg.TicAutoAdd = 6;
  cfg.TicAfterSessions = 7;
  cfg.AutoAddPath = "/srv/pass/";
  cfg.TicDefaultLevel = 0x0A0B;
  cfg.TicDefaultFlags = 0x11223344;
  cfg.TicSystemDate = 8;
  cfg.TicCheckAllTics = 9;
  cfg.TicCreateKztsLst = 10;
  cfg.TicCommand = "kztic tics";
  cfg.TicLine = -2;
  cfg.TicUploaderName = 11;
  cfg.TicMsgAnnounce = 12;
  cfg.TicKillPassthruNoLinks = 13;
  cfg.LongDirNames = 14;
  TTicProcessor p(1, cfg);
  // Starts as zeros, so the unused ends of the strings and the bytes no field sets are expected to
  // be zero too.
  std::vector<uint8_t> img(110, 0);
  for (int i = 0; i < 5; ++i) img[size_t(i)] = uint8_t(i + 1);
  // Numbers are stored low byte first: 0x01020304 becomes 04 03 02 01 at offsets 5 to 8.
  img[5] = 4, img[6] = 3, img[7] = 2, img[8] = 1;
  img[9] = 6, img[10] = 7;
  // A string is a length byte followed by its characters: 10 here, then the ten characters of the
  // path from offset 12. The command at offset 73 is laid out the same way.
  img[11] = 10;
  std::memcpy(&img[12], "/srv/pass/", 10);
  img[64] = 0x0B, img[65] = 0x0A;
  img[66] = 0x44, img[67] = 0x33, img[68] = 0x22, img[69] = 0x11;
  img[70] = 8, img[71] = 9, img[72] = 10;
  img[73] = 10;
  std::memcpy(&img[74], "kztic tics", 10);
  // -2 as a 16-bit number is 0xFFFE, so FE comes first.
  img[99] = 0xFE, img[100] = 0xFF;
  img[102] = 11, img[103] = 12, img[104] = 13, img[105] = 14;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&p.Options);
  // Comparing vectors also compares their lengths, so the block has to be exactly 110 bytes.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof p.Options), img);
  // MaxDupes lies at the odd offset 5. The plus hands the test macro a copy, where a reference to
  // the field itself would be unaligned.
  EXPECT_EQ(+p.Options.MaxDupes, 0x01020304);
  EXPECT_EQ(p.Options.PassthruBase.str(), "/srv/pass/");
  EXPECT_EQ(+p.Options.TicLine, -2);
  p.Destroy();
}

TEST(TicSettings, TheParserDefaultsAreZeroWhileAProcessorLives) {
  // The defaults outlive the test, so the old values are kept and put back at the end. The checks
  // between are EXPECTs, so a failed one does not skip that.
  const uint16_t zone = DefaultZone, net = DefaultNet;
  DefaultZone = 2;
  DefaultNet = 250;
  {
    TTicProcessor p(1, TKZConfig{});
    EXPECT_EQ(DefaultZone, 0);
    EXPECT_EQ(DefaultNet, 0);
    p.Destroy();
  }
  EXPECT_EQ(DefaultZone, 2);
  EXPECT_EQ(DefaultNet, 250);
  DefaultZone = zone;
  DefaultNet = net;
}

}  // namespace

namespace {

// A TIC over the size bound is refused unread; one just under it, full of
// MSGANNOUNCE lines, is read in time linear in its size.
TEST(TicReadBounds, HugeTicRefusedAndManyAnnounceLinesReadFast) {
  kztest::TempDir dir("ticbig");
  std::string big = "Area X\r\n";
  while (big.size() <= kTicMaxSize) big += "Desc filler filler filler filler filler\r\n";
  kztest::WriteFile(dir.path() + "/big.tic", big);
  std::string many = "Area X\r\n";
  // The longest line, with CONF29999, is 23 bytes. The last one starts below the limit less 64, so
  // the file ends at least 41 bytes under the limit. Names repeat after 30000 lines, which also
  // gives the list duplicates to drop.
  for (int i = 0; many.size() < kTicMaxSize - 64; ++i) many += "MsgAnnounce CONF" + std::to_string(i % 30000) + "\r\n";
  kztest::WriteFile(dir.path() + "/many.tic", many);
  TTicProcessor p(1, Config(dir.path(), true, true));
  // The size has its own answer, apart from the 2 of a file that cannot be opened, and the same
  // processor can read the next TIC afterwards.
  EXPECT_EQ(p.ReadTicFile("big.tic"), kTicTooLarge);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(p.ReadTicFile("many.tic"), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(+p.Tic.MsgAnnounceList->Count, 30000);
  // Keys are sorted as text, not by number, so CONF10 follows CONF1 and comes before CONF2.
  EXPECT_EQ(p.Tic.MsgAnnounceList->Head->KeyStr(), "CONF0");
  EXPECT_EQ(p.Tic.MsgAnnounceList->Head->Next->KeyStr(), "CONF1");
  EXPECT_EQ(p.Tic.MsgAnnounceList->Head->Next->Next->KeyStr(), "CONF10");
  // Quadratic insertion took seconds here; the bound is generous for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(20));
  p.Destroy();
}

TEST(TicNames, DirectoryNamesAndNamesATicMayNotTake) {
  const struct {
    const char* tag;
    const char* shortName;
  } dirs[] = {{"NODEDIFF", "NODEDIFF"}, {"PTECHO123", "PTECHO12.3"}, {"PTECHO1234", "PTECHO12.34"},
              {"VERYLONGTAGNAME", "VERYLONG.TAG"}};
  // A tag of up to eight characters is its own short name. A longer one gets a dot after the
  // eighth and at most three more: VERYLONGTAGNAME gives VERYLONG.TAG and loses NAME. With long
  // names on, the tag is used whole.
  for (const auto& d : dirs) {
    SCOPED_TRACE(d.tag);
    EXPECT_EQ(TagDirName(d.tag, false), d.shortName);
    EXPECT_EQ(TagDirName(d.tag, true), d.tag);
    EXPECT_TRUE(IsBareName(TagDirName(d.tag, false)));
  }
  // Names the mail and TIC handling uses itself, in any case: Z_ names ending in .TIC, ALLTICS
  // with or without an extension, and eight hex digits with .PKT or a weekday extension of two
  // letters and one more character.
  for (const char* n : {"Z_VICTIM.TIC", "z_victim.tic", "ALLTICS.ZIP", "alltics.a01", "ALLTICS", "00000001.PKT",
                        "0000abcd.mo1", "DEADBEEF.SU0", "DEADBEEF.FRZ"})
    EXPECT_TRUE(IsTicReservedName(n)) << n;
  // Near misses that must pass: MOD looks like a weekday extension but SONG is not eight hex
  // digits, NOTHEX00 has letters past F, and .MO lacks its third character.
  for (const char* n : {"NODEDIFF.A12", "SONG.MOD", "README.TXT", "DEADBEEF.ZIP", "NOTHEX00.MO1", "TICKET.ZIP",
                        "ALLTICSX.ZIP", "DEADBEEF.MO"})
    EXPECT_FALSE(IsTicReservedName(n)) << n;
}

}  // namespace

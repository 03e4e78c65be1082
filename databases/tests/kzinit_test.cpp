/*
 * Checks the defaults written for a new installation: the configuration record with its
 * directories, addresses and host texts, and the files of nodelist definitions, archivers and
 * events. SetConfigDefaults runs first where a test needs a record, because the nodelist
 * definitions take their directory from it. The nodelist and event tests then read the file back
 * as raw bytes and copy them over the record types, so sizes and offsets on disk are checked along
 * with the values. Several tests also check what a refused or repeated call leaves untouched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/archlib.h"
#include "common/cfglib.h"
#include "common/tests/cfg_testdir.h"
#include "databases/kzinit.h"
#include "hostclient/qorecords.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty vector, so the size checks in the tests also catch a
// file that was never made.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The texts are C strings: the zero fill leaves the fields not set here empty. strcpy checks no
// length, so phone must fit its field.
TMakebrak HostRecord(const char* phone) {
  TMakebrak m;
  std::memset(static_cast<void*>(&m), 0, sizeof m);
  std::strcpy(m.SystemName, "Tarnhaven Test Board");
  std::strcpy(m.SysopName, "Ada Sysop");
  std::strcpy(m.Location, "Lowtown, Nowhere");
  std::strcpy(m.Phone, phone);
  return m;
}

// The root has no final slash, yet the expected paths have one separator after it and end in a
// slash themselves. HostValuesAndAreaCode passes a root that already has the slash.
TEST(ConfigDefaults, RootWithoutSlashAndEveryDirectory) {
  TKZConfig cfg;
  std::string why;
  ASSERT_TRUE(SetConfigDefaults("/srv/KZW", cfg, nullptr, &why)) << why;
  EXPECT_EQ(cfg.InboundPath.str(), "/srv/KZW/INBOUND/");
  EXPECT_EQ(cfg.EchoInPath.str(), "/srv/KZW/INBOUND/ECHO/");
  EXPECT_EQ(cfg.SemaphorePath.str(), "/srv/KZW/INBOUND/SEMA/");
  EXPECT_EQ(cfg.TicsOutPath.str(), "/srv/KZW/OUTBOUND/");
  EXPECT_EQ(cfg.PreTossPath.str(), "/srv/KZW/WORK/PRETOSS/");
  EXPECT_EQ(cfg.UnSecurePath.str(), "/srv/KZW/BAD/UNSECURE/");
  EXPECT_EQ(cfg.NetmailPath.str(), "/srv/KZW/NETSDM/");
  EXPECT_EQ(cfg.NaNoPath.str(), "/srv/KZW/NANO/");
  EXPECT_EQ(cfg.FaxRcvdDir.str(), "/srv/KZW/FAX/RCVD/");
  EXPECT_EQ(cfg.TermDownDir.str(), "/srv/KZW/TERM/DOWN/");
  EXPECT_EQ(cfg.NodeListPath.str(), "/srv/KZW/NODELIST/");
  EXPECT_EQ(cfg.AutoAddPath.str(), cfg.FilesPath.str());
  EXPECT_EQ(cfg.FormatMark, 512);
  EXPECT_EQ(cfg.Revision, 3);
  TFtnAddr main = cfg.MainAddr.address, second = cfg.SecondAddr.address;
  EXPECT_EQ(AddrToStr(main), "99:1/999");
  EXPECT_EQ(AddrToStr(second), "99:1/1");
  EXPECT_EQ(cfg.NetFlags, 1044);
}

TEST(ConfigDefaults, NoHostLeavesHostTextsEmpty) {
  TKZConfig cfg;
  ASSERT_TRUE(SetConfigDefaults("/srv/kz", cfg, nullptr));
  EXPECT_TRUE(cfg.SysopName.empty());
  EXPECT_TRUE(cfg.SystemName.empty());
  EXPECT_TRUE(cfg.Location.empty());
  EXPECT_TRUE(cfg.Phone.empty());
  EXPECT_TRUE(cfg.OriginText.empty());
  EXPECT_TRUE(cfg.AreaCode.empty());
}

TEST(ConfigDefaults, HostValuesAndAreaCode) {
  TKZConfig cfg;
  TMakebrak host = HostRecord("1-800-555-0100");
  ASSERT_TRUE(SetConfigDefaults("/srv/kz/", cfg, &host));
  EXPECT_EQ(cfg.SysopName.str(), "Ada Sysop");
  EXPECT_EQ(cfg.SystemName.str(), "Tarnhaven Test Board");
  // The origin text has no source of its own in HostRecord; it takes the system name.
  EXPECT_EQ(cfg.OriginText.str(), "Tarnhaven Test Board");
  EXPECT_EQ(cfg.Location.str(), "Lowtown, Nowhere");
  EXPECT_EQ(cfg.Phone.str(), "1-800-555-0100");
  EXPECT_EQ(cfg.AreaCode.str(), "800");
  // The texts sit at the record's offsets.
  const auto* raw = reinterpret_cast<const uint8_t*>(&cfg);
  // A text is a length byte followed by its characters: 1906 holds 9, the length of "Ada Sysop",
  // and the characters start at 1907.
  EXPECT_EQ(raw[1906], 9);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 1907), 9), "Ada Sysop");
}

// A leading "1-" is skipped and the code runs to the next dash or the end: "1-800-555-0100" gives
// "800", "1-4" gives "4" and "1-" leaves nothing. "011-44-20" does not begin with "1-", so its
// first group "011" is the code.
TEST(ConfigDefaults, AreaCodeCases) {
  const struct {
    const char* phone;
    const char* code;
  } cases[] = {
      {"1-800-555-0100", "800"}, {"212-555-0100", "212"}, {"", ""}, {"1-", ""}, {"45", "45"},
      {"1-4", "4"},              {"011-44-20", "011"},
  };
  for (const auto& c : cases) EXPECT_EQ(AreaCodeOfPhone(c.phone), c.code) << c.phone;
}

// The roots tried are 41 and 81 characters long. A refusal must not leave a mix of old and new
// paths, so the record still has to show the paths of the first, accepted call.
TEST(ConfigDefaults, TooLongRootIsRefusedAndRecordKept) {
  TKZConfig cfg;
  ASSERT_TRUE(SetConfigDefaults("/srv/kz", cfg, nullptr));
  std::string why;
  const std::string root = "/" + std::string(40, 'r');
  EXPECT_FALSE(SetConfigDefaults(root, cfg, nullptr, &why));
  EXPECT_NE(why.find("does not fit"), std::string::npos) << why;
  EXPECT_EQ(cfg.InboundPath.str(), "/srv/kz/INBOUND/");
  EXPECT_FALSE(SetConfigDefaults("/" + std::string(80, 'r'), cfg, nullptr, &why));
  EXPECT_FALSE(FillDefaultPaths(root, cfg, &why));
  EXPECT_EQ(cfg.WorkPath.str(), "/srv/kz/WORK/");
}

TEST(ConfigDefaults, EmptyRootIsTheCurrentDirectory) {
  TestDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.Root());
  TKZConfig cfg;
  const bool ok = SetConfigDefaults("", cfg, nullptr);
  // Restored before the assertion, because a failing ASSERT_TRUE leaves the test at once and later
  // tests would then run in the temporary directory.
  fs::current_path(old);
  ASSERT_TRUE(ok);
  // The system reports the current directory with symbolic links resolved, so the expected root
  // has to be resolved too.
  EXPECT_EQ(cfg.InboundPath.str(), fs::canonical(dir.Root()).string() + "/INBOUND/");
}

TEST(NlDefs, TwoDefinitionsWrittenOnceOnly) {
  TestDir dir;
  TKZConfig cfg;
  ASSERT_TRUE(SetConfigDefaults(dir.Root(), cfg, nullptr));
  const std::string file = dir.Path("KZNLDEF.DAT");
  std::string why;
  ASSERT_TRUE(CreateDefaultNlDefs(file, cfg, &why)) << why;
  std::vector<uint8_t> bytes = ReadAll(file);
  // Two records of 169 bytes. The memcpy below relies on TNlDefRec having exactly that size;
  // padding in the struct would shift the second record.
  ASSERT_EQ(bytes.size(), 338u);
  TNlDefRec defs[2];
  std::memcpy(defs, bytes.data(), sizeof defs);
  EXPECT_EQ(defs[0].NetName.str(), "FIDONET");
  EXPECT_EQ(defs[0].NodelistName.str(), "NODELIST");
  EXPECT_EQ(defs[0].DiffName.str(), "NODEDIFF");
  EXPECT_EQ(defs[1].NetName.str(), "KZNET");
  EXPECT_EQ(defs[1].NodelistName.str(), "XNETLIST");
  EXPECT_TRUE(defs[1].DiffName.empty());
  for (const auto& d : defs) {
    EXPECT_EQ(d.Dir.str(), cfg.NodeListPath.str());
    EXPECT_EQ(d.NotInUse, 0);
    EXPECT_EQ(d.DeleteNewDiff, 0);
    EXPECT_EQ(d.DeleteOldList, 1);
    EXPECT_EQ(d.MoveInbound, 0);
  }
  // Every other byte is 0: golden image of the first record's fixed bytes.
  std::vector<uint8_t> expect(169, 0);
  const std::string net = "FIDONET", list = "NODELIST", diff = "NODEDIFF", path = cfg.NodeListPath.str();
  // Length byte first, then the text: 8 at byte 5 announces "NODELIST" from byte 6, and the next
  // text starts at 14. Unused bytes behind a short text must be 0 as well, so leftover memory in a
  // record would show here.
  expect[5] = 8;
  std::memcpy(&expect[6], list.data(), 8);
  expect[14] = 8;
  std::memcpy(&expect[15], diff.data(), 8);
  expect[23] = 7;
  std::memcpy(&expect[24], net.data(), 7);
  expect[39] = static_cast<uint8_t>(path.size());
  std::memcpy(&expect[40], path.data(), path.size());
  // DeleteOldList, the one flag that is set.
  expect[120] = 1;
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 169), expect);

  // An existing file is left as it is, even one that is not a definitions file.
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << "kept"; }
  // Success is reported although these four bytes are no record, so repeating the call cannot cost
  // a user an existing file.
  ASSERT_TRUE(CreateDefaultNlDefs(file, cfg, &why)) << why;
  EXPECT_EQ(ReadAll(file).size(), 4u);
  // No work file is left beside it.
  size_t entries = 0;
  // The one regular file expected is KZNLDEF.DAT itself; a leftover work file would make it two.
  for (const auto& e : fs::directory_iterator(dir.Root())) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1u);
}

TEST(NlDefs, UnwritableDirectoryIsReported) {
  TestDir dir;
  TKZConfig cfg;
  ASSERT_TRUE(SetConfigDefaults(dir.Root(), cfg, nullptr));
  std::string why;
  // The missing directory is not created on the way; the call fails and the reason names the path.
  EXPECT_FALSE(CreateDefaultNlDefs(dir.Path("missing/KZNLDEF.DAT"), cfg, &why));
  EXPECT_NE(why.find("missing/KZNLDEF.DAT"), std::string::npos) << why;
}

TEST(DefaultArchivers, ZipRecordDetectsAZip) {
  TestDir dir;
  // The root must be set before SystemDir() is used. FindArchiver and DetectArchiver are given no
  // path to the archiver file, so it has to be written where they look for it.
  ASSERT_TRUE(SetRootDir(dir.Root()));
  fs::create_directories(SystemDir());
  std::string why;
  ASSERT_TRUE(CreateDefaultArchivers(SystemDir() + kArchiverFileName, &why)) << why;
  ASSERT_EQ(ReadAll(SystemDir() + kArchiverFileName).size(), 278u);
  TArchiverRec rec;
  ASSERT_TRUE(FindArchiver("ZIP", rec));
  EXPECT_EQ(rec.Inactive, 0);
  EXPECT_EQ(rec.CompressCmd.str(), "zip -q -j %f %s");
  EXPECT_EQ(rec.DecompressCmd.str(), "unzip -o -j %f");
  // A file that starts as a zip local header is found by the signature.
  { std::ofstream(dir.Path("a.zip"), std::ios::binary) << std::string("PK\x03\x04rest", 8); }
  TArchiverRec found;
  // 0 is the result for a recognised file. The block above closes the stream, so its eight bytes
  // are on disk before they are read.
  EXPECT_EQ(DetectArchiver(dir.Path("a.zip"), found), 0);
  EXPECT_EQ(found.Tag.str(), "ZIP");
}

}  // namespace

namespace {

TEST(DefaultEvents, MissingOrEmptyFileGets101Records) {
  TestDir dir;
  TKZConfig cfg;
  ASSERT_TRUE(SetConfigDefaults(dir.Root(), cfg, nullptr));
  const std::string file = dir.Path("KZEVTS.DAT");
  // The order matters: the first pass finds no file, and the second cuts the file made by the
  // first to zero length.
  for (bool startEmpty : {false, true}) {
    if (startEmpty) std::ofstream(file, std::ios::binary | std::ios::trunc).close();
    std::string why;
    ASSERT_TRUE(CreateDefaultEvents(file, cfg, &why)) << why;
    std::vector<uint8_t> bytes = ReadAll(file);
    // 101 records of 238 bytes, numbered 0 to 100; record 0 is the active one.
    ASSERT_EQ(bytes.size(), 24038u);
    std::vector<TEventRec> recs(101);
    std::memcpy(recs.data(), bytes.data(), bytes.size());
    const TEventRec& r0 = recs[0];
    EXPECT_EQ(r0.Active, 1);
    EXPECT_EQ(r0.Title.str(), "Default Event");
    EXPECT_EQ(r0.StartTime, 0);
    // The last second of a day, 24 * 3600 - 1, so with a start of 0 the event covers the whole
    // day.
    EXPECT_EQ(r0.StopTime, 86399);
    EXPECT_EQ(r0.MaxCost, -1);
    EXPECT_EQ(r0.MinRate, 1200);
    EXPECT_EQ(r0.Line, 0);
    EXPECT_EQ(bytes[170], 0xFF);
    EXPECT_EQ(bytes[171], 0xFF);
    for (int i = 0; i <= 100; ++i) {
      EXPECT_EQ(recs[i].EventNr, i);
      if (i > 0) {
        EXPECT_EQ(recs[i].Active, 0) << i;
      }
    }
  }
}

TEST(DefaultEvents, ExistingFileKeptAndUnopenableReportedNotWiped) {
  TestDir dir;
  TKZConfig cfg;
  ASSERT_TRUE(SetConfigDefaults(dir.Root(), cfg, nullptr));
  const std::string file = dir.Path("KZEVTS.DAT");
  { std::ofstream(file, std::ios::binary) << std::string(238, 'e'); }
  std::string why;
  // 238 bytes is the size of one event record, so a file with fewer than 101 records is kept as it
  // stands and not filled up.
  ASSERT_TRUE(CreateDefaultEvents(file, cfg, &why)) << why;
  EXPECT_EQ(ReadAll(file), std::vector<uint8_t>(238, 'e'));

  // A directory in the file's place cannot be opened as the events file.
  const std::string blocked = dir.Path("blocked/KZEVTS.DAT");
  fs::create_directories(blocked);
  // Something inside the directory lets the last check tell whether it was removed and made again.
  fs::create_directories(blocked + "/inside");
  EXPECT_FALSE(CreateDefaultEvents(blocked, cfg, &why));
  EXPECT_NE(why.find("cannot open the events file"), std::string::npos) << why;
  EXPECT_TRUE(fs::is_directory(blocked + "/inside"));
}

}  // namespace

/*
 * Checks the layouts of packed configuration records byte for byte, then the lookups that read
 * them from disk. Each test fills a record, builds the expected image separately from numeric
 * offsets and compares the two. It then writes images below the test root and queries them, so a
 * moved field shows up in the comparison before any reader is involved.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "common/tests/cfg_testdir.h"
#include "databases/aliaslib.h"
#include "databases/masterdb.h"
#include "databases/seclib.h"
#include "tests/support/recimage.h"

// The records of KZDSECV.DAT, KZDSECF.DAT, KZALIAS.DAT and the network files,
// each filled with a distinct value in every field, against the images built
// from their formats' offset tables; the readers read the values back.

namespace {

class ConfigRecordImages : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp and skips the test body, so nothing is written under a root
    // that was not set.
    ASSERT_TRUE(SetRootDir(dir.Root()));
    std::filesystem::create_directories(SystemDir());
  }
  TestDir dir;
};

using kztest::BytesOf;
using kztest::FirstDifference;
using kztest::RecImage;

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(ConfigRecordImages, SecurityRecordsAgainstTheirImages) {
  TSecValueRec v{};
  v.Keep0[0] = 0x10;
  v.Label = "Trusted hubs level";
  v.Level = 0x1234;
  // Index 49 of a field at offset 27 is byte 76, the last of the 77, so the image also pins the
  // record's end.
  v.Keep27[49] = 0x20;
  RecImage vi(77);
  vi.U8(0, 0x10).Str(4, "Trusted hubs level").U16(25, 0x1234).U8(76, 0x20);
  EXPECT_EQ(BytesOf(v), vi.bytes()) << FirstDifference(BytesOf(v), vi.bytes());

  TSecFlagLabelRec f{};
  f.Reserved0[3] = 0x30;
  f.Label = "Flag A label";
  // Fifty characters fill the field completely: length byte at 25, text up to 75, and the next
  // field starts at 76.
  f.Comment = std::string(50, 'c');
  f.Reserved76[0] = 0x40;
  RecImage fi(126);
  fi.U8(3, 0x30).Str(4, "Flag A label").Str(25, std::string(50, 'c')).U8(76, 0x40);
  EXPECT_EQ(BytesOf(f), fi.bytes()) << FirstDifference(BytesOf(f), fi.bytes());

  RecImage low(77);
  low.Str(4, "Low").U16(25, 10);
  // The lower level goes first because SecLabelAtLevel takes the last fitting record. The queries
  // then hit 0x1234 exactly, fall just below it to "Low" (10), and fall below both.
  WriteBytes(SystemDir() + kSecValueFile, low.bytes() + vi.bytes());
  EXPECT_EQ(SecLabelAtLevel(0x1234), "Trusted hubs level");
  EXPECT_EQ(SecLabelAtLevel(0x1233), "Low");
  EXPECT_EQ(SecLabelAtLevel(9), "");
}

TEST_F(ConfigRecordImages, AliasRecordAgainstItsImage) {
  TAliasRec r{};
  r.Keep0[1] = 0x50;
  r.Deleted = 0;
  r.Addr.address = TFtnAddr{2, 5020, 1234, 7};
  r.Addr.domain = "fidonet";
  r.Comment = "Second zone address";
  r.AkaNumber = 3;
  r.NotPresented = 1;
  r.Keep73[46] = 0x60;
  RecImage img(120);
  img.U8(1, 0x50).Addr(5, 2, 5020, 1234, 7).Str(13, "fidonet").Str(39, "Second zone address").U16(70, 3).U8(72, 1);
  img.U8(119, 0x60);
  EXPECT_EQ(BytesOf(r), img.bytes()) << FirstDifference(BytesOf(r), img.bytes());

  WriteBytes(SystemDir() + "KZALIAS.DAT", img.bytes());
  EXPECT_EQ(AliasAddrText(3), "2:5020/1234.7@fidonet");
  EXPECT_EQ(AliasAddrText(4), "");
}

TEST_F(ConfigRecordImages, NetworkRecordFoundInItsFile) {
  TNetworkRec r{};
  r.VersionMark = kNetworkRecMark;
  r.RecordSize = kNetworkRecSize;
  r.Name = "FILENET";
  r.Uplink = TFtnAddr{21, 1, 100, 0};
  r.PassThruPath = "/kz/files/";
  r.Zone = 21;
  RecImage img(559);
  img.U32(5, kNetworkRecMark).U16(9, 559).Addr(119, 21, 1, 100, 0).Str(127, "FILENET").Str(338, "/kz/files/");
  img.U16(389, 21);
  ASSERT_EQ(BytesOf(r), img.bytes());
  RecImage other(559);
  // The wanted record comes second, at byte 559, so the lookup has to get past a record with
  // another name.
  other.Str(127, "OTHER");
  WriteBytes(SystemDir() + "KZFNET.DAT", other.bytes() + img.bytes());
  TNetworkRec got{};
  ASSERT_TRUE(FindNetworkInFile(SystemDir() + "KZFNET.DAT", "FILENET", got));
  EXPECT_EQ(BytesOf(got), img.bytes());
  ASSERT_TRUE(FindNetworkRec(2, "FILENET", got));
  EXPECT_EQ(got.PassThruPath.str(), "/kz/files/");
}

}  // namespace

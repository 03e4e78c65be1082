// The configuration program's records declared in kzfuncs: each filled with a
// distinct value in every field equals the image built from its format's
// offset table, and the readers read the values back from that image.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/kzfuncs.h"
#include "common/tests/cfg_testdir.h"
#include "tests/support/recimage.h"

namespace fs = std::filesystem;
using kztest::BytesOf;
using kztest::FirstDifference;
using kztest::RecImage;

namespace {

// Every test gets its own TestDir as the program's root, so the record files one test writes are
// not there for the next. A failed ASSERT in SetUp keeps the test body from running.
class ConfigRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SetRootDir(dir.Root()));
    fs::create_directories(SystemDir());
  }
  // Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
  // the bytes are on disk before a reader opens the file. The name is appended as it stands, so
  // SystemDir() has to end in a separator.
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(SystemDir() + name, std::ios::binary | std::ios::trunc) << bytes;
  }
  TestDir dir;
};

// A macro, so that a failure is reported at the calling test's line. The offset in the message can
// be looked up in the image calls below it. Both arguments are evaluated more than once.
#define EXPECT_IMAGE(rec, img)                                                  \
  EXPECT_EQ(BytesOf(rec), (img).bytes())                                        \
      << "first difference at offset " << FirstDifference(BytesOf(rec), (img).bytes())

TEST_F(ConfigRecords, DialTranslation) {
  // 7 characters and 53 sevens make 60. With its length byte the field fills 66 to 126, right up
  // to the comment at 127.
  const std::string phone60 = "049-30-" + std::string(53, '7');  // the whole 60 characters
  TDialTransRec r{};
  r.Reserved0[0] = 0x11;
  r.NotInUse = 0;
  r.PhoneOrAddr = "49-30-";
  r.NewPhone = phone60;
  r.Comment = "Berlin, twenty chars";
  r.UseLongDistPrefix = 1;
  r.Reserved149[48] = 0x99;
  RecImage img(198);
  img.U8(0, 0x11).Str(5, "49-30-").Str(66, phone60).Str(127, "Berlin, twenty chars").U8(148, 1).U8(197, 0x99);
  EXPECT_IMAGE(r, img);

  // The prefix "49-30-" is replaced by the new number and the rest, "1234", is kept. longDistOff
  // starts out true, so the false below shows that the call set it from the record's flag.
  Write("KZTRANS.DAT", img.bytes());
  bool longDistOff = true;
  std::string out;
  DialTranslate("49-30-1234", "", longDistOff, out);
  EXPECT_EQ(out, phone60 + "1234");
  EXPECT_FALSE(longDistOff);

  // A record written by an older reader's idea of the field: a length byte of
  // 81 at 66 reaches into the comment; the new number is its first 60 characters.
  RecImage old(198);
  // U8 must come after Str, which writes the true length 60 at offset 66. A length of 81 would run
  // from 67 to 147, over the whole comment. Byte 148 is not set here, hence longDistOff is true at
  // the end.
  old.Str(5, "2:240/1").Str(66, phone60).U8(66, 81).Str(127, "comment");
  Write("KZTRANS.DAT", old.bytes());
  DialTranslate("1-800", "2:240/1", longDistOff, out);
  EXPECT_EQ(out, phone60);
  EXPECT_TRUE(longDistOff);
}

TEST_F(ConfigRecords, Cost) {
  TCostRec r{};
  r.Reserved0[3] = 0x22;
  r.PhoneSpec = "011-44-";
  r.MailerCost = 25;
  r.UserFee = -1;
  r.Comment = "United Kingdom";
  r.Reserved121[0] = 0x33;
  RecImage img(171);
  img.U8(3, 0x22).Str(5, "011-44-").U16(66, 25).U16(68, 0xFFFF).Str(70, "United Kingdom").U8(121, 0x33);
  EXPECT_IMAGE(r, img);

  // The shorter "011-" also fits the number looked up, but this record has byte 4 set, so the
  // answer must be 25 and not 7.
  RecImage off(171);
  off.U8(4, 1).Str(5, "011-").U16(66, 7).U16(68, 8);
  // The file is plain records end to end without a header, so the second one starts at 171.
  Write("KZCOST.DAT", img.bytes() + off.bytes());
  uint16_t cost = 0, fee = 0;
  CostLookup("011-44-20", cost, fee);
  EXPECT_EQ(cost, 25);
  EXPECT_EQ(fee, 0xFFFF);  // an imported -1 keeps its bits
}

TEST_F(ConfigRecords, NodelistDefinition) {
  TKZConfig cfg{};
  // The defaults have to be filled in first, because InboundPath is read from them further down.
  ASSERT_TRUE(FillConfigDefaults(cfg, RootDir()));
  const std::string nlDir = RootDir() + "NL/";
  fs::create_directories(nlDir);
  TNlDefRec r{};
  r.Reserved0[1] = 0x44;
  r.NotInUse = 0;
  r.NodelistName = "NODELIST";
  r.DiffName = "NODEDIFF";
  r.NetName = "FIDONET";
  r.Dir = nlDir;
  r.DeleteNewDiff = 1;
  r.DeleteOldList = 2;
  r.CompiledStamp = 0x60215A8Cu;
  r.MoveInbound = 1;
  r.CompressNewList = 3;
  r.ArchiverTag = "ARJ";
  r.Reserved131[5] = 0x55;
  RecImage img(169);
  img.U8(1, 0x44).Str(5, "NODELIST").Str(14, "NODEDIFF").Str(23, "FIDONET").Str(39, nlDir);
  img.U8(119, 1).U8(120, 2).U32(121, 0x60215A8Cu).U8(125, 1).U8(126, 3).Str(127, "ARJ").U8(136, 0x55);
  EXPECT_IMAGE(r, img);

  Write("KZNLDEF.DAT", img.bytes());
  const std::string inbound = cfg.InboundPath.str();
  fs::create_directories(inbound);
  // The file carries the record's DiffName with a numeric extension. With MoveInbound set it has
  // to end up in the record's Dir.
  std::ofstream(inbound + "NODEDIFF.123") << "diff";
  EXPECT_TRUE(MoveInboundNodelists(cfg, inbound));
  EXPECT_TRUE(fs::exists(nlDir + "NODEDIFF.123"));
}

TEST_F(ConfigRecords, Uploader) {
  TUploaderRec r{};
  r.Reserved0[0] = 0x66;
  r.Reserved4 = 0x77;
  // Four different parts, so that two swapped ones would show. They take 8 bytes, two each, from
  // offset 5 to the name at 13.
  r.Addr = TFtnAddr{2, 240, 1, 5};
  r.Name = std::string(50, 'U');
  r.Reserved64[99] = 0x88;
  RecImage img(164);
  img.U8(0, 0x66).U8(4, 0x77).Addr(5, 2, 240, 1, 5).Str(13, std::string(50, 'U')).U8(163, 0x88);
  EXPECT_IMAGE(r, img);

  Write("KZUPLDNM.DAT", img.bytes());
  EXPECT_EQ(UploaderNameOf(TFtnAddr{2, 240, 1, 5}), std::string(50, 'U'));
}

TEST_F(ConfigRecords, NetworkFindByName) {
  TNetworkRec r{};
  r.Reserved0[2] = 0x01;
  r.NotInUse = 0;
  r.VersionMark = kNetworkRecMark;
  r.RecordSize = kNetworkRecSize;
  r.NaTime = 0x11223344;
  r.NoTime = 0x55667788;
  r.Description = "FidoNet echomail";
  r.Reserved70[0] = 0x02;
  r.Uplink = TFtnAddr{2, 240, 1, 0};
  r.Name = "FIDONET";
  r.NaFile = "FIDONET.NA";
  r.NoFile = "FIDONET.NO";
  r.UplinkProgram = "AREAFIX";
  r.UplinkPassword = "SECRET";
  r.UplinkRequests = 1;
  // Two separate bits, 1024 + 4, which the image holds as the word 1028.
  r.UplinkFlags = 1024 | 4;
  r.NeedLevel = 20;
  r.NeedFlags = 0x80000001u;
  r.AutoUpdate = 1;
  r.Reserved287[50] = 0x03;
  r.PassThruPath = "/kz/pass/";
  r.Zone = 2;
  r.DefaultAka = 0xFFFF;
  r.Origin = "The default origin of the network";
  r.MoveLists = 1;
  r.ExportNaFile = "OUT.NA";
  r.ExportNoFile = "OUT.NO";
  r.DeleteVanished = 1;
  r.VanishedTo = "ORPHANS";
  r.ReportConference = 7;
  r.PostReports = 1;
  r.Reserved506[52] = 0x04;
  RecImage img(559);
  img.U8(2, 0x01).U32(5, 0x12340200).U16(9, 559).U32(11, 0x11223344).U32(15, 0x55667788);
  img.Str(19, "FidoNet echomail").U8(70, 0x02).Addr(119, 2, 240, 1, 0).Str(127, "FIDONET");
  img.Str(143, "FIDONET.NA").Str(194, "FIDONET.NO").Str(245, "AREAFIX").Str(266, "SECRET").U8(277, 1);
  img.U16(278, 1028).U16(280, 20).U32(282, 0x80000001u).U8(286, 1).U8(337, 0x03).Str(338, "/kz/pass/");
  img.U16(389, 2).U16(391, 0xFFFF).Str(393, "The default origin of the network").U8(459, 1);
  img.Str(460, "OUT.NA").Str(473, "OUT.NO").U8(486, 1).Str(487, "ORPHANS").U16(503, 7).U8(505, 1).U8(558, 0x04);
  EXPECT_IMAGE(r, img);
  // The explicit length is needed: the literal begins with a zero byte and would otherwise give an
  // empty string. The mark 0x12340200 is stored low byte first.
  EXPECT_EQ(std::string(img.bytes(), 5, 4), std::string("\x00\x02\x34\x12", 4));  // the mark's bytes

  Write("KZMNET.DAT", img.bytes());
  // Starts zeroed, so equality with the image shows that the reader filled in the fields.
  TNetworkRec got{};
  ASSERT_TRUE(FindNetworkRec(1, "FIDONET", got));
  EXPECT_EQ(BytesOf(got), img.bytes());
  EXPECT_FALSE(FindNetworkRec(1, "fidonet", got));  // the name is compared exactly
  EXPECT_FALSE(FindNetworkRec(2, "FIDONET", got));
}

}  // namespace

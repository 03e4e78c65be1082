// The file request tables' and the file semaphores' records against images
// built byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/kzfuncs.h"

namespace {

// Puts a length-prefixed text at an offset of an image.
void PutStr(std::vector<uint8_t>& img, size_t off, const std::string& s) {
  img[off] = static_cast<uint8_t>(s.size());
  std::memcpy(img.data() + off + 1, s.data(), s.size());
}

template <class Rec>
std::vector<uint8_t> Bytes(const Rec& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(p, p + sizeof r);
}

TEST(FreqRecords, FreqDirRecordMatchesItsImage) {
  TFreqDirRec r{};
  r.Skip = 1;
  r.SecuredOnly = 1;
  r.MemberOnly = 0;
  r.GroupAddr = "2:240/* 2:241/* 1:*/*.*";  // 23 of 25
  r.Password = "SECRETWORD";
  r.FileArea = 0x1234;
  r.FileSpec = "/pub/files/*.ZIP";

  std::vector<uint8_t> img(302, 0);
  img[4] = 1;
  img[5] = 1;
  PutStr(img, 7, "2:240/* 2:241/* 1:*/*.*");
  PutStr(img, 33, "SECRETWORD");
  img[44] = 0x34;
  img[45] = 0x12;
  PutStr(img, 46, "/pub/files/*.ZIP");
  EXPECT_EQ(Bytes(r), img);

  // The group address holds 25 characters and the file mask 255.
  TFreqDirRec full{};
  full.GroupAddr = std::string(30, 'G');
  full.FileSpec = std::string(300, 'S');
  EXPECT_EQ(full.GroupAddr.str(), std::string(25, 'G'));
  EXPECT_EQ(full.FileSpec.str(), std::string(255, 'S'));
  EXPECT_EQ(Bytes(full)[7], 25);
  EXPECT_EQ(Bytes(full)[46], 255);
}

TEST(FreqRecords, MagicRecordMatchesItsImage) {
  TMagicRec r{};
  r.Status = kMagicInactive;
  r.Skip = 2;
  r.SecuredOnly = 0;
  r.MemberOnly = 1;
  r.GroupAddr = "2:*/* 1:234/5";
  r.NewestOnly = 1;
  r.Password = "PW";
  r.MagicName = "NODELIST";
  r.FileSpec = "/pub/NODELIST.* /pub/NODEDIFF.*";

  std::vector<uint8_t> img(316, 0);
  img[0] = img[1] = img[2] = img[3] = 0xFF;
  img[4] = 2;
  img[6] = 1;
  PutStr(img, 7, "2:*/* 1:234/5");
  img[28] = 1;
  PutStr(img, 33, "PW");
  PutStr(img, 44, "NODELIST");
  PutStr(img, 60, "/pub/NODELIST.* /pub/NODEDIFF.*");
  EXPECT_EQ(Bytes(r), img);

  TMagicRec full{};
  full.GroupAddr = std::string(25, 'G');
  full.MagicName = std::string(16, 'M');
  EXPECT_EQ(full.GroupAddr.str(), std::string(20, 'G'));
  EXPECT_EQ(full.MagicName.str(), std::string(15, 'M'));
  EXPECT_EQ(Bytes(full)[28], 0);  // the group address never runs into the flag after it
}

TEST(EventSemaRecord, MatchesItsImage) {
  TEventSemaRec r{};
  r.Reserved0[1] = 0xAB;  // reserved bytes are kept as read
  r.Inactive = 1;
  r.Task = -2;
  r.TriggerFile = "/var/spool/kz/*.FLG";
  r.Process = "RUNME.SH arg";
  r.FreePort = 1;
  r.ModemBusy = 2;
  r.Minimised = 3;
  r.Wait = 4;
  r.DeleteTrigger = 5;
  r.Comment = "Nightly";
  r.OnlyWhenLineFree = 6;
  r.Reserved195[42] = 0xCD;

  std::vector<uint8_t> img(238, 0);
  img[1] = 0xAB;
  img[4] = 1;
  img[5] = 0xFE;
  img[6] = 0xFF;
  PutStr(img, 7, "/var/spool/kz/*.FLG");
  PutStr(img, 87, "RUNME.SH arg");
  img[138] = 1;
  img[139] = 2;
  img[140] = 3;
  img[141] = 4;
  img[142] = 5;
  PutStr(img, 143, "Nightly");
  img[194] = 6;
  img[237] = 0xCD;
  EXPECT_EQ(Bytes(r), img);

  // The trigger holds 79 characters, process and comment 50: none runs into
  // the byte after it.
  TEventSemaRec full{};
  full.TriggerFile = std::string(90, 'T');
  full.Process = std::string(60, 'P');
  full.Comment = std::string(60, 'C');
  const std::vector<uint8_t> b = Bytes(full);
  EXPECT_EQ(b[7], 79);
  EXPECT_EQ(b[87], 50);
  EXPECT_EQ(b[138], 0);
  EXPECT_EQ(b[143], 50);
  EXPECT_EQ(b[194], 0);
}

}  // namespace

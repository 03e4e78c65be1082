// Golden bytes of the host records most of the suite reads: each record is
// filled field by field and compared with an image written from the offsets
// of the interface (not from the structs).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hostclient/qorecords.h"

namespace {

// One expected field: its raw bytes and where they start in the record.
struct Put {
  size_t offset;
  std::vector<uint8_t> bytes;
};

// Begins with all zeros, so bytes not named by a Put are expected to be zero as well, gaps and
// reserved areas included. Each Put must fit within size, and where two overlap the later one
// wins.
std::vector<uint8_t> Image(size_t size, std::initializer_list<Put> puts) {
  std::vector<uint8_t> img(size, 0);
  for (const Put& p : puts) std::memcpy(img.data() + p.offset, p.bytes.data(), p.bytes.size());
  return img;
}

// Builds little-endian bytes by shifting, whatever the host's byte order: 345 is 0x159 and becomes
// 59 01 00 00.
std::vector<uint8_t> Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
std::vector<uint8_t> Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// Leaves out the terminating zero; the zeros already in the image stand for it and for the rest of
// the field.
std::vector<uint8_t> Text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

template <typename T>
std::vector<uint8_t> Bytes(const T& rec) {
  // Copies sizeof rec bytes, so comparing with an image checks the record's size along with its
  // contents.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&rec);
  return std::vector<uint8_t>(p, p + sizeof rec);
}

}  // namespace

TEST(HostRecords, MessageHeaderGoldenBytes) {
  // The braces zero the fields not set below, which the all-zero background of the image relies
  // on.
  TMsgHeader h{};
  h.Key = 0x01020304;
  h.Conference = 7;
  h.MessageId = 1001;
  h.MessageNumber = 12;
  h.From.UserId = 5;
  std::strcpy(h.From.Name, "Sysop");
  std::strcpy(h.From.Title, "Boss");
  h.To.UserId = 6;
  std::strcpy(h.To.Name, "All");
  std::strcpy(h.Subject, "Hello");
  // Eight different bytes, so a wrong byte order or a shifted field cannot go unnoticed.
  h.MessageTime = 0x0102030405060708ull;
  // True is stored as -1, which appears in the image as four 0xFF bytes.
  h.Private = -1;
  h.Reference = 900;
  h.FtnOrig = {2, 280, 5, 1};
  // Four 16-bit numbers like FtnOrig, starting at 324. The last one is 0 at offset 330, so it
  // needs no entry in the image.
  h.FtnDest = {2, 5020, 9, 0};
  // The two flags together make 0x0C00, expected at offset 332.
  h.FidoFlags = kMsgFtnSent | kMsgFtnCrash;
  h.MsgSize = 345;
  std::strcpy(h.Network, "KZTOSS");
  std::strcpy(h.Attachment, "FILE.ZIP");
  h.MessageFlags = 0x40;
  // Nested records shift as a whole: From starts at 16 with its name at 20, and To starts at 104
  // with its name at 108, four bytes in both cases.
  auto want = Image(512, {{0, Le32(0x01020304)},
                          {4, Le32(7)},
                          {8, Le32(1001)},
                          {12, Le32(12)},
                          {16, Le32(5)},
                          {20, Text("Sysop")},
                          {92, Text("Boss")},
                          {104, Le32(6)},
                          {108, Text("All")},
                          {192, Text("Hello")},
                          {272, {8, 7, 6, 5, 4, 3, 2, 1}},
                          {288, Le32(0xFFFFFFFF)},
                          {308, Le32(900)},
                          {316, Le16(2)},
                          {318, Le16(280)},
                          {320, Le16(5)},
                          {322, Le16(1)},
                          {324, Le16(2)},
                          {326, Le16(5020)},
                          {328, Le16(9)},
                          {332, Le32(0x0C00)},
                          {336, Le32(345)},
                          {348, Text("KZTOSS")},
                          {360, Text("FILE.ZIP")},
                          {388, Le32(0x40)}});
  EXPECT_EQ(Bytes(h), want);
}

TEST(HostRecords, UserRecordGoldenBytes) {
  TUserRecord u{};
  u.User.UserId = 44;
  std::strcpy(u.User.Name, "Jane Doe");
  std::strcpy(u.User.Title, "Ms");
  std::strcpy(u.From, "Oslo");
  std::strcpy(u.Security[0], "Sysop");
  // First and last entries fix the array's stride: they are expected at 156 and 372, and 216 / 9
  // gives 24 bytes per entry.
  std::strcpy(u.Security[9], "Last");
  u.MultipleLogins = 1;
  std::strcpy(u.FullName, "Jane Q. Doe");
  std::strcpy(u.Country, "NO");
  u.Sex = 2;
  u.LinesPerPage = 24;
  std::strcpy(u.Language, "English");
  // Expected at offset 756, which is not a multiple of 8. Natural alignment of a 64-bit field
  // would move it and everything after it, so the struct must not insert padding here.
  u.LastCall = 0x1122334455667788ull;
  u.Conference = 3;
  u.TotalCalls = 99;
  u.LockedOut = -1;
  // The reserved area starts at 860, so element 35 is byte 895, the last of the 896. Setting it
  // shows that the record ends there.
  u.Reserved860[35] = 0xEE;
  auto want = Image(896, {{4, Le32(44)},
                          {8, Text("Jane Doe")},
                          {80, Text("Ms")},
                          {92, Text("Oslo")},
                          {156, Text("Sysop")},
                          {372, Text("Last")},
                          {400, Le32(1)},
                          {408, Text("Jane Q. Doe")},
                          {652, Text("NO")},
                          {684, Le32(2)},
                          {716, Le32(24)},
                          {744, Text("English")},
                          {756, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
                          {796, Le32(3)},
                          {828, Le32(99)},
                          {848, Le32(0xFFFFFFFF)},
                          {895, {0xEE}}});
  EXPECT_EQ(Bytes(u), want);
}

TEST(HostRecords, FileRecordAndNodeRecordsGoldenBytes) {
  TFullFileRecord f{};
  f.File.RecordId = 1;
  f.File.Area = 2;
  std::strcpy(f.File.FileName, "NODELIST.Z34");
  std::strcpy(f.File.Password, "pw");
  f.File.Size = 4096;
  f.File.Offline = -1;
  std::strcpy(f.File.Uploader.Name, "KZTIC");
  f.File.HasLongDescription = -1;
  std::strcpy(f.LongDescription[0], "line 1");
  std::strcpy(f.LongDescription[14], "line 15");
  auto want = Image(1792, {{0, Le32(1)},
                           {4, Le32(2)},
                           {8, Text("NODELIST.Z34")},
                           {100, Text("pw")},
                           {136, Le32(4096)},
                           {172, Le32(0xFFFFFFFF)},
                           {196, Text("KZTIC")},
                           {284, Le32(0xFFFFFFFF)},
                           {592, Text("line 1")},
                           {1712, Text("line 15")}});
  EXPECT_EQ(Bytes(f), want);

  TNodeConfig c{};
  c.Flags = kNodeFrontEnd;
  std::strcpy(c.ModemProfile, "US Robotics");
  std::strcpy(c.Port, "/dev/ttyS0");
  // kNodeFrontEnd is expected as 0x20 at the start, and the unused rest of the 128 bytes must be
  // zero.
  EXPECT_EQ(Bytes(c), Image(128, {{0, Le32(0x20)}, {4, Text("US Robotics")}, {52, Text("/dev/ttyS0")}}));

  TModemProfile m{};
  m.PortSpeed = 19200;
  m.AnswerMode = 2;
  // The number in this field's name is its byte offset, as with Command1344 below; moving either
  // field would make the name wrong.
  std::strcpy(m.Command88, "ATZ");
  std::strcpy(m.AnswerCommand, "ATA");
  std::strcpy(m.Command1344, "AT&F");
  EXPECT_EQ(Bytes(m), Image(2048, {{40, Le32(19200)},
                                   {80, Le32(2)},
                                   {88, Text("ATZ")},
                                   {152, Text("ATA")},
                                   {1344, Text("AT&F")}}));

  TMakebrak mk{};
  std::strcpy(mk.SystemName, "Tarnhaven BBS");
  std::strcpy(mk.SysopName, "Jane Doe");
  // The first four bytes are left unset and expected to be zero; the system name follows at 4 and
  // the sysop name at 56.
  EXPECT_EQ(Bytes(mk), Image(2008, {{4, Text("Tarnhaven BBS")}, {56, Text("Jane Doe")}}));
}

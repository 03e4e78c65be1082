/*
 * Checks the fixed-size string that keeps a length byte in front of its characters, as used in
 * packed records. The tests compare raw memory as well as text, because such records are laid out
 * byte by byte. Assignment cuts what is too long and clears what is left over, while try_assign
 * refuses it instead.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "common/strlib.h"

namespace {

#pragma pack(push, 1)
// Packed, so the fields follow each other without gaps: Flag at 0, Name at 1 to 11, Ext at 12 to
// 15, Count at 16 and 17. Each string takes one byte more than its capacity.
struct SampleRec {
  uint8_t Flag;
  ShortStr<10> Name;
  ShortStr<3> Ext;
  uint16_t Count;
};
#pragma pack(pop)
static_assert(sizeof(SampleRec) == 1 + 11 + 4 + 2);
static_assert(offsetof(SampleRec, Name) == 1);
static_assert(offsetof(SampleRec, Ext) == 12);
static_assert(offsetof(SampleRec, Count) == 16);

TEST(ShortStr, StoresLengthByteAndCharactersCutAtCapacity) {
  SampleRec rec{};
  rec.Flag = 7;
  rec.Name = std::string("ECHOMAIL.LONGNAME");
  rec.Ext = "PKT";
  rec.Count = 0x1234;
  // The bytes in memory: a length of 10 with the cut name, then a length of 3. Count has its low
  // byte first, so this holds on little-endian machines.
  const unsigned char expected[] = {7, 10, 'E', 'C', 'H', 'O', 'M', 'A', 'I', 'L', '.', 'L',
                                    3, 'P', 'K', 'T', 0x34, 0x12};
  static_assert(sizeof expected == sizeof rec);
  EXPECT_EQ(0, std::memcmp(&rec, expected, sizeof rec));
  EXPECT_EQ(rec.Name.view(), "ECHOMAIL.L");
  EXPECT_EQ(rec.Name.size(), 10u);
}

TEST(ShortStr, ShorterValueZeroesTheOldTail) {
  ShortStr<6> s = "ABCDEF";
  s = "XY";
  // C to F must be gone and not just lie behind the new length, so that equal strings have equal
  // bytes.
  const unsigned char expected[] = {2, 'X', 'Y', 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(&s, expected, sizeof s));
  EXPECT_EQ(std::string(s), "XY");
  EXPECT_TRUE(s == "XY");
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.str(), "");
}

TEST(ShortStr, TryAssignRefusesValuesThatDoNotFit) {
  ShortStr<4> s = "KEEP";
  EXPECT_FALSE(s.try_assign("TOOLONG"));
  // A refused value leaves the old one whole.
  EXPECT_EQ(s.view(), "KEEP");
  EXPECT_TRUE(s.try_assign("OK"));
  EXPECT_EQ(s.view(), "OK");
  EXPECT_TRUE(ShortStr<4>::fits("ABCD"));
  EXPECT_FALSE(ShortStr<4>::fits("ABCDE"));
}

TEST(ShortStr, DamagedLengthByteReadsAsFull) {
  ShortStr<3> s = "AB";
  s.len = 200;  // as read from a damaged record
  // The size is held to the capacity, so a bad length cannot lead to a read past the three
  // characters.
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.view(), std::string_view("AB\0", 3));
}

TEST(ShortStr, ConvertsBetweenCapacitiesAndKeepsBytesAbove127) {
  ShortStr<20> wide = std::string("caf\xE9 \x01ok");
  // Going from 20 to 4 characters cuts in the same way as text does. The fourth is the byte E9.
  ShortStr<4> narrow = wide;
  EXPECT_EQ(narrow.view(), "caf\xE9");
  narrow = ShortStr<2>("zz");
  EXPECT_EQ(narrow.view(), "zz");
  ShortStr<20> copy = wide;
  EXPECT_TRUE(copy == wide);
  std::string_view v = wide;
  EXPECT_EQ(v, std::string_view("caf\xE9 \x01ok"));
}

}  // namespace

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/base36.h"
#include "common/bitset.h"
#include "common/numlib.h"

namespace {

TEST(BitSet, FlagWords) {
  EXPECT_FALSE(WordHasFlags(0, 0xFFFF));
  EXPECT_TRUE(WordHasFlags(6, 7));
  EXPECT_FALSE(WordHasFlags(6, 4));
  EXPECT_FALSE(LongHasFlags(0, 0xFFFFFFFF));
  EXPECT_TRUE(LongHasFlags(0x80000001, 0xFFFFFFFF));
  EXPECT_FALSE(LongHasFlags(0x80000001, 0x7FFFFFFF));
  EXPECT_TRUE(LongLacksFlags(6, 4));
  EXPECT_FALSE(LongLacksFlags(6, 6));
  EXPECT_FALSE(LongLacksFlags(0, 0));
  EXPECT_TRUE(LongAnyFlag(6, 4));
  EXPECT_FALSE(LongAnyFlag(6, 9));
  EXPECT_FALSE(LongAnyFlag(0, 0xFFFFFFFF));

  uint8_t b = 0x0F;
  SetByteFlags(b, 0x81, true);
  EXPECT_EQ(b, 0x8F);
  SetByteFlags(b, 0x03, false);
  EXPECT_EQ(b, 0x8C);
  uint16_t w = 0;
  SetWordFlags(w, 0x8000, true);
  EXPECT_EQ(w, 0x8000);
  SetWordFlags(w, 0xFFFF, false);
  EXPECT_EQ(w, 0);
  uint32_t l = 0xFFFFFFFF;
  SetLongFlags(l, 1024 | 2, false);
  EXPECT_EQ(l, 0xFFFFFBFDu);
  EXPECT_EQ(FlagsWith<uint32_t>(l, 1024, true), 0xFFFFFFFDu);
}

TEST(BitSet, BitArray) {
  EXPECT_EQ(BitPosition(9).ByteNo, 2);
  EXPECT_EQ(BitPosition(9).BitNo, 1);
  EXPECT_EQ(BitPosition(0).ByteNo, 1);
  EXPECT_EQ(BitPosition(0).BitNo, 0);
  EXPECT_EQ(BitPosition(65535).ByteNo, 8192);
  EXPECT_EQ(BitPosition(65535).BitNo, 7);

  std::array<uint8_t, kMsgNumMapSize> map{};
  EXPECT_FALSE(BitIsSet(map, 32767));
  SetBitOn(map, 32767);
  EXPECT_TRUE(BitIsSet(map, 32767));
  EXPECT_EQ(map[4095], 0x80);
  SetBitOn(map, 9);
  EXPECT_EQ(map[1], 0x02);
  EXPECT_FALSE(BitIsSet(map, 8));
  EXPECT_FALSE(BitIsSet(map, 10));
  SetBitOn(map, 32768);  // beyond the set: ignored
  EXPECT_FALSE(BitIsSet(map, 32768));
  int set = 0;
  for (uint32_t i = 0; i < 32768; ++i) set += BitIsSet(map, i);
  EXPECT_EQ(set, 2);
}

TEST(Base36, Digits) {
  struct {
    std::string got, want;
  } cases[] = {
      {Base36Str2(280), "7S"},   {Base36Str2(1296), "00"},  {Base36Str2(35), "0Z"},    {Base36Str2(0), "00"},
      {Base36Str2(1295), "ZZ"},  {Base36Str2(65535), "KF"}, {Base36Str3(46655), "ZZZ"}, {Base36Str3(46656), "000"},
      {Base36Str3(36), "010"},   {Base36Str3(65535), "EKF"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(NumLib, WrapInRange) {
  struct {
    int32_t value, lo, hi, want;
  } cases[] = {
      {0, 1, 7, 7},   {9, 1, 7, 2},   {-20, 1, 7, 7},  {4, 1, 7, 4},     {1, 1, 7, 1},  {7, 1, 7, 7},
      {8, 1, 7, 1},   {20, 1, 7, 1},  {36, 0, 35, 0},  {-1, 0, 35, 35},
      {INT32_MIN, 0, INT32_MAX, 0},  // no overflow on a wide range
      {INT32_MAX, INT32_MIN, -1, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WrapInRange(c.value, c.lo, c.hi), c.want) << c.value << " in " << c.lo << ".." << c.hi;
  EXPECT_EQ(SwapWords(0x247570EF), 0x70EF2475u);
  EXPECT_EQ(SwapWords(SwapWords(0x12345678)), 0x12345678u);
}

TEST(NumLib, SecsToMinSecStr) {
  EXPECT_EQ(SecsToMinSecStr(75), "    1:15");
  EXPECT_EQ(SecsToMinSecStr(0), "    0:00");
  EXPECT_EQ(SecsToMinSecStr(59), "    0:59");
  EXPECT_EQ(SecsToMinSecStr(3600 * 30 + 5), " 1800:05");
  EXPECT_EQ(SecsToMinSecStr(-3), "    0:00");
}

}  // namespace

#include "common/apmisc.h"

#include <gtest/gtest.h>

#include <vector>

#include <cstring>

#include "common/aptimer.h"
#include "common/tpzcrc.h"

namespace {

TEST(ApStatusText, CodePartSelectsTheText) {
  struct Case {
    uint16_t code;
    const char* text;
  } cases[] = {
      {0, "Ok"},
      {2923, "Timed out waiting for data"},
      {12923, "Timed out waiting for data"},
      {12926, "User aborted while waiting"},
      {8905, "No device layer installed"},
      {18904, "Invalid Argument. General programming error"},
      {9993, "Unknown packet type received"},
      {1, "Unknown error code 1"},
      {10001, "Unknown error code 10001"},
      {12970, "Unknown error code 12970"},
      {65535, "Unknown error code 65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(ApStatusText(c.code), c.text) << c.code;
  std::string out = "old";
  ApStatusText(2941, out);
  EXPECT_EQ(out, "Failed to open or write to the trace file");
}

TEST(ApMisc, CrcAndChecksumSteps) {
  const char* digits = "123456789";
  uint16_t crc16 = 0;
  for (const char* p = digits; *p; ++p) crc16 = ApCrc16Update(static_cast<uint8_t>(*p), crc16);
  EXPECT_EQ(crc16, 0xBEEF);
  crc16 = ApCrc16Update(0, ApCrc16Update(0, crc16));
  EXPECT_EQ(crc16, 0x31C3);  // the XMODEM check value

  uint32_t crc32 = 0xFFFFFFFFu;
  for (const char* p = digits; *p; ++p) crc32 = ApCrc32Update(static_cast<uint8_t>(*p), crc32);
  EXPECT_EQ(~crc32, 0xCBF43926u);  // the standard CRC-32 check value

  uint16_t sum = 0xFFFF;
  sum = UpdateChecksum(2, sum);
  EXPECT_EQ(sum, 1);
}

// The block steps agree with the byte steps at every length and alignment
// around their eight-byte stride, from any starting value.
TEST(ApMisc, CrcBlocksEqualTheByteSteps) {
  uint8_t data[64];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (const uint32_t start : {0u, 0xFFFFu, 0x1D0Fu, 0xFFFFFFFFu})
    for (size_t at = 0; at < 8; ++at)
      for (size_t n = 0; at + n <= sizeof data; ++n) {
        uint16_t c16 = static_cast<uint16_t>(start);
        uint32_t c32 = start;
        for (size_t i = 0; i < n; ++i) {
          c16 = Crc16Update(c16, data[at + i]);
          c32 = Crc32Update(c32, data[at + i]);
        }
        ASSERT_EQ(Crc16Block(static_cast<uint16_t>(start), data + at, n), c16) << "at " << at << ", " << n << " bytes";
        ASSERT_EQ(Crc32Block(start, data + at, n), c32) << "at " << at << ", " << n << " bytes";
      }
}

// Long blocks take another way where the CPU has one: every length around
// its steps (a lane of 16 bytes, four lanes, the tail) and any register.
TEST(ApMisc, LongCrc16BlocksEqualTheByteSteps) {
  std::vector<uint8_t> data(70000);
  uint32_t x = 12345;
  for (uint8_t& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  std::vector<size_t> lengths;
  for (size_t n = 200; n < 600; ++n) lengths.push_back(n);
  for (size_t n : {4095, 4096, 4097, 65536, 65537 + 15, 69990}) lengths.push_back(n);
  for (const uint16_t start : {0x0000, 0xFFFF, 0x8001})
    for (size_t at : {0, 3})
      for (size_t n : lengths) {
        uint16_t want = start;
        for (size_t i = 0; i < n; ++i) want = Crc16Update(want, data[at + i]);
        ASSERT_EQ(Crc16Block(start, data.data() + at, n), want) << "at " << at << ", " << n << " bytes, from " << start;
      }
  // A block taken in two pieces gives what it gives whole.
  EXPECT_EQ(Crc16Block(Crc16Block(0, data.data(), 1000), data.data() + 1000, 9000), Crc16Block(0, data.data(), 10000));
}

TEST(ApMisc, MemoryAndFlags) {
  void* p = nullptr;
  ASSERT_TRUE(GetMemCheck(p, 100));
  std::memset(p, 0xAA, 100);
  FreeMemCheck(p, 100);
  EXPECT_EQ(p, nullptr);
  FreeMemCheck(p, 100);  // nil is ignored

  EXPECT_TRUE(FlagIsSet(0x1077, 0x1000));
  EXPECT_FALSE(FlagIsSet(0x1077, 0x0008));
  uint32_t flags = 0x10;
  SetFlag(flags, 0x8001);
  EXPECT_EQ(flags, 0x8011u);
  ClearFlag(flags, 0x11);
  EXPECT_EQ(flags, 0x8000u);
}

TEST(ApTimer, SecondsAndTicks) {
  EXPECT_EQ(SecsToTicks(10), 182);
  EXPECT_EQ(TicksToSecs(182), 10);
  EXPECT_EQ(TicksToSecs(0), 0);
  EXPECT_EQ(SecsToTicks(1), 18);
  EXPECT_EQ(TicksToSecs(9), 0);
  EXPECT_EQ(TicksToSecs(10), 1);  // just over half a second rounds up
}

TEST(ApTimer, ExpiryAndElapsedAcrossTheCounterDrop) {
  TTickTimer t;
  NewTimerAt(t, 0, 1000);
  EXPECT_FALSE(TimerExpiredAt(t, 1000));
  EXPECT_TRUE(TimerExpiredAt(t, 1001));

  NewTimerAt(t, 100000000, 5);
  EXPECT_EQ(t.ExpireTicks - t.StartTicks, kTickWrap);
  EXPECT_EQ(RemainingTicksAt(t, 5), kTickWrap);

  NewTimerAt(t, 20, 39045150);
  const int32_t afterDrop = -39045154;
  EXPECT_EQ(ElapsedTicksAt(t, afterDrop), 10);
  EXPECT_FALSE(TimerExpiredAt(t, afterDrop));
  EXPECT_EQ(RemainingTicksAt(t, afterDrop), 10);
  EXPECT_TRUE(TimerExpiredAt(t, afterDrop + 11));
  EXPECT_EQ(RemainingTicksAt(t, afterDrop + 30), 0);

  NewTimerAt(t, 50, 100);
  EXPECT_EQ(ElapsedTicksAt(t, 130), 30);
  EXPECT_EQ(RemainingTicksAt(t, 130), 20);
  EXPECT_EQ(RemainingTicksAt(t, 500), 0);
}

TEST(ApTimer, LiveTimerRunsOnTheTickCounter) {
  TTickTimer t;
  NewTimerSecs(t, 10);
  EXPECT_FALSE(TimerExpired(t));
  EXPECT_GE(RemainingSecs(t), 9);
  ExpireTimerNow(t);
  EXPECT_LE(RemainingTicks(t), 0);
}

}  // namespace

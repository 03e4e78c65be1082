/*
 * Checks the clock functions, the per-thread last error and the watch for clock steps. Wall time
 * can be faked by KZ_FAKE_TIME or inside the process, tick counts by a ManualTickClock. The
 * environment, the time zone and the fakes belong to the whole process, so a test that sets one
 * takes it back before it ends, or later tests would read a false time.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/lasterror.h"

namespace {

TEST(Clock, FakeTimeFromEnvironmentIsLocalOrUtc) {
  setenv("TZ", "UTC", 1);
  tzset();
  setenv("KZ_FAKE_TIME", "2026-03-01T12:34:56", 1);
  EXPECT_EQ(plat::UnixNow(), 1772368496);
  // EST5 is five hours behind UTC, so the same text without a Z now names 17:34:56 UTC, 18000
  // seconds later.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(plat::UnixNow(), 1772368496 + 5 * 3600);
  setenv("KZ_FAKE_TIME", "2026-03-01T12:34:56Z", 1);
  EXPECT_EQ(plat::UnixNow(), 1772368496);
  // 12:34:56 UTC is 07:34:56 in EST5: the Z settles how the text is read, not the zone LocalNow
  // answers in.
  std::tm tm = plat::LocalNow();
  EXPECT_EQ(tm.tm_hour, 7);
  unsetenv("KZ_FAKE_TIME");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(Clock, MalformedFakeTimeIsIgnored) {
  // A month out of range, no date at all, an offset cut short, and a date without a time.
  for (const char* bad : {"2026-13-01T00:00:00", "yesterday", "2026-01-01T00:00:00+1", "2026-01-01"}) {
    EXPECT_FALSE(plat::ParseIsoTime(bad).has_value()) << bad;
  }
  setenv("KZ_FAKE_TIME", "garbage", 1);
  int64_t now = plat::UnixNow();
  EXPECT_GT(now, 1700000000);  // the real clock
  unsetenv("KZ_FAKE_TIME");
}

TEST(Clock, InProcessFakeOverridesEnvironment) {
  setenv("KZ_FAKE_TIME", "2026-03-01T12:34:56Z", 1);
  plat::SetFakeTime(plat::ParseIsoTime("2000-01-01T00:00:00Z"));
  EXPECT_EQ(plat::UnixNow(), 946684800);
  // Clearing the in-process time uncovers the environment's again, which is still set.
  plat::SetFakeTime(std::nullopt);
  EXPECT_EQ(plat::UnixNow(), 1772368496);
  unsetenv("KZ_FAKE_TIME");
}

TEST(Clock, TicksAdvance) {
  uint64_t a = plat::GetTickCount64();
  plat::SleepMs(120);
  uint64_t b = plat::GetTickCount64();
  // Ten milliseconds of slack below the 120 slept.
  EXPECT_GE(b - a, 110u);
  EXPECT_EQ(plat::TickCount55(), static_cast<uint32_t>(plat::GetTickCount64() / 55));
}

TEST(LastError, PerThreadAndMappedFromErrno) {
  plat::SetLastError(0);
  EXPECT_EQ(plat::SetLastErrorFromErrno(ENOENT), 2u);
  EXPECT_EQ(plat::GetLastError(), 2u);
  // 99 is a value the new thread cannot report by chance: 0 shows that it has an error of its own,
  // not the 2 set here.
  uint32_t seenInOther = 99;
  std::thread t([&] { seenInOther = plat::GetLastError(); });
  t.join();
  EXPECT_EQ(seenInOther, 0u);
  EXPECT_EQ(plat::WinErrorFromErrno(EAGAIN), 33u);
  EXPECT_EQ(plat::WinErrorFromErrno(EEXIST), 183u);
  EXPECT_FALSE(plat::WinErrorText(32).empty());
  EXPECT_TRUE(plat::WinErrorText(424242).empty());
}

}  // namespace

TEST(Clock, ManualTicksMoveOnlyWhenAdvancedAndLeaveTheMonotonicCounterAlone) {
  {
    // The block bounds the clock's life: its destructor gives the real ticks back, as the checks
    // after the block show.
    plat::ManualTickClock clock(5000);
    EXPECT_TRUE(plat::ManualTicksSet());
    EXPECT_EQ(plat::GetTickCount(), 5000u);
    EXPECT_EQ(plat::TickCount55(), 5000u / 55);
    const uint64_t before = plat::GetTickCount64();
    plat::SleepMs(20);
    EXPECT_EQ(plat::GetTickCount(), 5000u);
    EXPECT_GE(plat::GetTickCount64(), before + 20);  // waits on processes keep real time
    clock.Advance(550);
    EXPECT_EQ(plat::GetTickCount(), 5550u);
    // 5550 / 55 rounds down to 100; before the advance 5000 / 55 gave 90.
    EXPECT_EQ(plat::TickCount55(), 5550u / 55);
  }
  EXPECT_FALSE(plat::ManualTicksSet());
  const uint32_t a = plat::GetTickCount();
  plat::SleepMs(15);
  // Unsigned subtraction stays right even if the 32-bit count wraps between the two readings.
  EXPECT_GE(plat::GetTickCount() - a, 15u);
}

namespace {
int64_t g_offset = 0;
int64_t FakeOffset() { return g_offset; }
}  // namespace

// Which settings of the clock count as a step: the small corrections a
// machine's clock keeping makes do not, however often they come; a second or
// more does, in either direction, at once or added up.
TEST(ClockStepWatch, OnlyASecondOrMoreCounts) {
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, bool>> offsets;  // offset after each setting, counts
  };
  // Offsets are in nanoseconds, a million to the millisecond.
  constexpr int64_t ms = 1'000'000;
  // Each offset is measured from the last one that counted, or from the start. In the small steps
  // 400 and 800 ms stay under a second from 0, 1200 counts and becomes the new base, and 1500 is
  // only 300 beyond it.
  const Case cases[] = {
      {"set to the same time", {{0, false}, {0, false}, {0, false}}},
      {"a few milliseconds each way", {{3 * ms, false}, {-2 * ms, false}, {1 * ms, false}}},
      {"a second forward", {{1000 * ms, true}, {1000 * ms, false}}},
      {"an hour back", {{-3600'000 * ms, true}, {-3600'000 * ms, false}}},
      {"small steps that add up", {{400 * ms, false}, {800 * ms, false}, {1200 * ms, true}, {1500 * ms, false}}},
      {"back to where it was", {{5000 * ms, true}, {0, true}, {300 * ms, false}}},
  };
  for (const Case& c : cases) {
    g_offset = 0;
    plat::TClockStepWatch watch(FakeOffset);
    for (const auto& [offset, counts] : c.offsets) EXPECT_EQ(watch.Counts(offset), counts) << c.what << " " << offset;
  }
  // Nothing was set: nothing counts.
  plat::TClockStepWatch real;
  EXPECT_GE(real.Fd(), 0);
  EXPECT_FALSE(real.Stepped());
}

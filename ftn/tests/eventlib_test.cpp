/*
 * Checks which event is current or next on a line at a faked time. The Events cases write records
 * straight to the event file with Save, set a FakeClock and ask for the event, mostly by number
 * through Current and Next. Each Save replaces the earlier records, and their order in the vector
 * matters, since it settles ties. Times are seconds of the day, written as multiples of H, and a
 * FakeClock has to be in place before a query that depends on the time.
 */
#include "ftn/eventlib.h"

#include <gtest/gtest.h>

#include "ftn/tests/ftn_test_util.h"

using ftntest::FakeClock;
using ftntest::SysDir;

namespace {

constexpr int32_t H = 3600;

// The fields not set here, such as Line, DayMask and RepeatKind, keep what InitEventRec gives
// them. Dates of 0 make the event valid all year.
TEventRec Ev(int nr, int32_t start, int32_t stop, const char* title = "") {
  TKZConfig cfg{};
  TEventRec r;
  InitEventRec(static_cast<int16_t>(nr), r, cfg);
  r.Active = 1;
  r.StartTime = start;
  r.StopTime = stop;
  r.Title = title;
  r.StartDate = 0;
  r.StopDate = 0;
  return r;
}

struct Events : ::testing::Test {
  SysDir sys;
  void Save(const std::vector<TEventRec>& recs) { ftntest::WriteEntries(sys / kEventFile, recs); }
  // Number of the current event, -1 when none.
  int Current(int16_t line = 1) {
    TEventRec r;
    return GetCurrentEvent(line, r) ? r.EventNr : -1;
  }
  // CUR is the number of an event to pass over; the default -1 passes over none.
  int Next(int16_t cur = -1, int16_t line = 1) {
    TEventRec r;
    return GetNextEvent(line, cur, r) ? r.EventNr : -1;
  }
};

}  // namespace

TEST_F(Events, LatestStartedWindowIsCurrent) {
  FakeClock clock("2026-04-15T10:30:20");
  // At 10:30 events 1 and 2 are both open and 2 began later; event 3 has not begun.
  Save({Ev(1, 8 * H, 12 * H), Ev(2, 10 * H, 11 * H), Ev(3, 11 * H, 12 * H)});
  TEventRec r;
  ASSERT_TRUE(GetCurrentEvent(1, r));
  EXPECT_EQ(2, r.EventNr);
  EXPECT_EQ(10 * H, r.RunStart);
  EXPECT_EQ(11 * H, r.RunEnd);
  // Equal starts: the later record wins.
  Save({Ev(1, 10 * H, 12 * H), Ev(2, 10 * H, 11 * H), Ev(4, 10 * H, 12 * H)});
  EXPECT_EQ(4, Current());
  // The stop itself is outside the window.
  clock.Set("2026-04-15T11:00:00");
  EXPECT_EQ(4, Current());
  // Event 4 runs until 12:00 and would hide the result, so event 2 is saved alone to show that
  // 11:00 is outside its window.
  Save({Ev(2, 10 * H, 11 * H)});
  EXPECT_EQ(-1, Current());
}

TEST_F(Events, LineDayAndActiveTests) {
  FakeClock clock("2026-04-15T10:30:00");  // a Wednesday
  std::vector<TEventRec> recs{Ev(1, 0, 86399), Ev(2, 0, 86399), Ev(3, 0, 86399), Ev(4, 0, 86399)};
  recs[0].Line = 2;
  recs[1].Line = -1;
  // Bit 0 is Sunday, so bit 3 is Wednesday and the mask becomes 0x77.
  recs[2].DayMask = 0x7F & ~(1 << 3);  // not on Wednesdays
  recs[3].Active = 0;
  Save(recs);
  EXPECT_EQ(2, Current(1));
  EXPECT_EQ(2, Current(2));  // same start: the later record
  recs[1].Active = 0;
  Save(recs);
  EXPECT_EQ(1, Current(2));
  EXPECT_EQ(-1, Current(3));
}

TEST_F(Events, OnceEventsThatRanArePassedOver) {
  FakeClock clock("2026-04-15T10:30:00");
  std::vector<TEventRec> recs{Ev(1, 10 * H, 12 * H)};
  recs[0].Flags |= kEvOnce;
  // The last run lies inside today's window, which uses the event up for today; a run dated
  // yesterday does not.
  recs[0].LastRunDate = TodayNum();
  recs[0].LastRunTime = 10 * H;
  Save(recs);
  EXPECT_EQ(-1, Current());
  EXPECT_EQ(-1, Next());
  recs[0].LastRunDate = TodayNum() - 1;
  Save(recs);
  EXPECT_EQ(1, Current());

  // Monthly: a run anywhere in this month counts.
  recs[0].RepeatKind = kRepeatMonthly;
  // On 15 April a run on 1 April blocks the event, while one on 30 March, though only 16 days
  // back, belongs to another month.
  recs[0].LastRunDate = DayNumOf(1, 4, 2026);
  Save(recs);
  EXPECT_EQ(-1, Current());
  recs[0].LastRunDate = DayNumOf(30, 3, 2026);
  Save(recs);
  EXPECT_EQ(1, Current());

  // Yearly and other kinds with Once are never current.
  recs[0].RepeatKind = kRepeatYearly;
  Save(recs);
  EXPECT_EQ(-1, Current());
}

TEST_F(Events, HourlyEvents) {
  FakeClock clock("2026-04-15T10:30:00");
  std::vector<TEventRec> recs{Ev(1, 8 * H, 12 * H), Ev(2, 6 * H, 20 * H)};
  recs[1].RepeatKind = kRepeatHourly;
  recs[1].HourStep = 2;
  Save(recs);
  TEventRec r;
  ASSERT_TRUE(GetCurrentEvent(1, r));
  // By the latest-start rule event 1 (08:00) would beat event 2 (06:00); an hourly event that is
  // due goes before that comparison.
  EXPECT_EQ(2, r.EventNr);  // taken at once
  EXPECT_EQ(10 * H, r.RunStart);
  EXPECT_EQ(12 * H, r.RunEnd);
  // With Once, run at 09:40 today: the window 09:00-11:00 is done.
  recs[1].Flags |= kEvOnce;
  recs[1].LastRunDate = TodayNum();
  recs[1].LastRunTime = 9 * H + 40 * 60;
  Save(recs);
  EXPECT_EQ(1, Current());
  // Its next run: two hours after the last one, on the hour.
  ASSERT_TRUE(GetNextEvent(1, 1, r));
  EXPECT_EQ(2, r.EventNr);
  EXPECT_EQ(11 * H, r.RunStart);
  EXPECT_EQ(12 * H, r.RunEnd);
  // A next run past the stop time is passed over.
  clock.Set("2026-04-15T19:10:00");
  // 19:00 plus two hours is 21:00, past the stop at 20:00. Event 1 is passed over by its number,
  // so nothing is left.
  recs[1].LastRunTime = 19 * H;
  Save(recs);
  EXPECT_EQ(-1, Next(1));
}

TEST_F(Events, StopTime2359RunsToTheEndOfTheDay) {
  FakeClock clock("2026-04-15T23:59:40");
  // 86340 is 23:59:00, and the clock stands at 86380. As the stop is outside the window, the event
  // is current only because reading it moves that stop to 86399.
  Save({Ev(1, 23 * H, 86340)});
  EXPECT_EQ(1, Current());
  TEventRec r;
  ASSERT_TRUE(ReadEventRec(0, r));
  EXPECT_EQ(86399, r.StopTime);
  EXPECT_EQ(86399, r.RunEnd);
  EXPECT_EQ(23 * H, r.RunStart);
  // Record positions count from 0, so 1 is already past the end.
  EXPECT_FALSE(ReadEventRec(1, r));
}

TEST_F(Events, WindowsOverMidnight) {
  FakeClock clock("2026-04-15T23:30:00");
  Save({Ev(1, 22 * H, 2 * H), Ev(2, 8 * H, 12 * H)});
  EXPECT_EQ(1, Current());
  clock.Set("2026-04-16T01:00:00");
  EXPECT_EQ(1, Current());
  clock.Set("2026-04-16T02:00:00");
  EXPECT_EQ(-1, Current());
  // Among two windows, the one begun later is current, also across midnight.
  clock.Set("2026-04-16T01:00:00");
  // At 01:00 event 3 began 30 minutes ago and event 1 three hours ago, on the day before.
  // Comparing the bare start times, 1800 and 79200, would pick the wrong one. Event 3 stands
  // first, so record order cannot decide it either.
  Save({Ev(3, 30 * 60, 5 * H), Ev(1, 22 * H, 2 * H)});
  EXPECT_EQ(3, Current());
  // Event 3 starts at 00:30 and is not open yet.
  clock.Set("2026-04-16T00:10:00");
  EXPECT_EQ(1, Current());
  // A window whose stop equals its start is empty.
  Save({Ev(4, 0, 0), Ev(5, 10 * H, 10 * H)});
  clock.Set("2026-04-16T00:00:30");
  EXPECT_EQ(-1, Current());
  clock.Set("2026-04-16T10:00:00");
  EXPECT_EQ(-1, Current());
}

TEST_F(Events, DateRanges) {
  std::vector<TEventRec> recs{Ev(1, 0, 86399)};
  // The years stored here play no part: the 1996 range holds in 2026 and 2031. Both end days are
  // included, from 1 March 00:00 to 31 May 23:00.
  recs[0].StartDate = DayNumOf(1, 3, 1996);
  recs[0].StopDate = DayNumOf(31, 5, 1996);
  Save(recs);
  for (const char* t : {"2026-04-15T12:00:00", "2031-04-15T12:00:00", "2026-03-01T00:00:00", "2026-05-31T23:00:00"}) {
    FakeClock clock(t);
    EXPECT_EQ(1, Current()) << t;
  }
  {
    FakeClock clock("2026-06-01T12:00:00");
    EXPECT_EQ(-1, Current());
  }
  // Over New Year: 1 December to 31 January.
  recs[0].StartDate = DayNumOf(1, 12, 2025);
  recs[0].StopDate = DayNumOf(31, 1, 2025);
  Save(recs);
  const std::pair<const char*, int> cases[] = {{"2026-01-05T12:00:00", 1}, {"2026-12-20T12:00:00", 1},
                                               {"2026-02-15T12:00:00", -1}, {"2026-11-30T12:00:00", -1},
                                               {"2026-12-31T23:00:00", 1}, {"2027-01-01T00:00:00", 1}};
  for (auto [t, want] : cases) {
    FakeClock clock(t);
    EXPECT_EQ(want, Current()) << t;
  }
  // Stored 0: from 1 January, to 31 December.
  recs[0].StartDate = 0;
  recs[0].StopDate = 0;
  Save(recs);
  FakeClock clock("2026-12-31T12:00:00");
  EXPECT_EQ(1, Current());
}

TEST_F(Events, NextEvent) {
  FakeClock clock("2026-04-15T23:00:00");
  // From 23:00, event 3 is 30 minutes away, events 2 and 4 two hours, and event 1, which began at
  // 22:00, 23 hours.
  Save({Ev(1, 22 * H, 86399), Ev(2, 1 * H, 5 * H), Ev(3, 23 * H + 30 * 60, 86399), Ev(4, 1 * H, 4 * H)});
  TEventRec r;
  ASSERT_TRUE(GetNextEvent(1, 3, r));
  EXPECT_EQ(2, r.EventNr);  // 01:00 tomorrow: 7,200 s away; equal offsets keep the earlier record
  EXPECT_EQ(H, r.RunStart);
  EXPECT_EQ(3, Next(1));    // 23:30 today comes first
  // Events of another line are not next.
  auto recs = ftntest::ReadEntries<TEventRec>(sys / kEventFile);
  for (auto& e : recs) e.Line = 5;
  Save(recs);
  EXPECT_EQ(-1, Next(3, 1));
  EXPECT_EQ(3, Next(2, 5));
}

TEST_F(Events, WriteTitleAndSecsToStart) {
  // Two records share number 7. Reading a title and writing a record both use the first, so
  // "Second" must survive the write below.
  Save({Ev(1, 0, 86399, "Default Event"), Ev(7, H, 2 * H, "Night"), Ev(7, H, 2 * H, "Second")});
  EXPECT_EQ("Night", GetEventTitle(7));
  EXPECT_EQ("", GetEventTitle(8));
  TEventRec r = Ev(7, 3 * H, 4 * H, "Changed");
  r.LastRunDate = 1234;
  EXPECT_TRUE(WriteEventRec(r));
  EXPECT_EQ("Changed", GetEventTitle(7));
  auto all = ftntest::ReadEntries<TEventRec>(sys / kEventFile);
  EXPECT_EQ("Second", all[2].Title.str());
  EXPECT_EQ(1234, all[1].LastRunDate);
  // An unknown number is refused, not appended.
  EXPECT_FALSE(WriteEventRec(Ev(9, 0, 1)));

  FakeClock clock("2026-06-07T23:00:00");  // a Sunday
  TEventRec mon = Ev(3, H, 2 * H);
  mon.DayMask = 1 << 1;
  mon.RunStart = H;
  // From 23:00 on Sunday to 01:00 on Monday is 3600 + 3600 seconds. The first argument is what
  // comes back when no start is found.
  EXPECT_EQ(7200, SecsToEventStart(-5, mon));
  // The search does not go on to the same weekday a week later.
  mon.DayMask = 1;  // Sundays only: today, but 01:00 has passed
  EXPECT_EQ(-5, SecsToEventStart(-5, mon));
  mon.RunStart = 23 * H + 30 * 60;
  EXPECT_EQ(1800, SecsToEventStart(-5, mon));
  mon.DayMask = 0;
  EXPECT_EQ(-5, SecsToEventStart(-5, mon));
}

TEST(EventFlags, Texts) {
  // 67 is 1 + 2 + 64. The names follow the bits from lowest to highest, and no bits give an empty
  // text.
  EXPECT_EQ("Scan, Toss, Freq", EventFlagsToStr(67));
  EXPECT_EQ("", EventFlagsToStr(0));
  EXPECT_EQ("Toss, Reset, Once, CM, NonCM", EventFlagsToStr(2 | 4096 | 8192 | 0x1000000 | 0x2000000));
  EXPECT_EQ("NoAkas, NoHuman, NoFAT, NoEchos, PickUp, NoFax, NoAnswer, Music, ClearStats, TrimLogs, "
            "AreaFixNotify, FileFixNotify",
            EventFlagsToStr(4 | 8 | 16 | 32 | 128 | 256 | 1024 | 2048 | 0x4000 | 0x200000 | 0x400000 | 0x800000));
}

// Nothing is saved here, so the event file does not exist; each lookup must report that nothing
// was found.
TEST_F(Events, MissingFile) {
  FakeClock clock("2026-04-15T10:00:00");
  TEventRec r;
  EXPECT_FALSE(GetCurrentEvent(1, r));
  EXPECT_FALSE(GetNextEvent(1, 0, r));
  EXPECT_FALSE(ReadEventRec(0, r));
  EXPECT_EQ("", GetEventTitle(0));
}

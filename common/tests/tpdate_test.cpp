/*
 * Checks the date and time helpers in four steps: day numbers against std::chrono, calendar
 * limits, arithmetic on seconds of the day, and text pictures with the current time. Dates are day
 * numbers counted from 1 January 1900 as 0, with 0xFFFF for no valid date; times are seconds since
 * midnight, and the time parser answers -1 for bad input. The last test swaps in a fake platform
 * clock and must restore it.
 */
#include "common/tpdate.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"

namespace {

TEST(TpDate, DayNumbersRoundTripAgainstChrono) {
  using namespace std::chrono;
  const sys_days base = year{1900} / January / 1;
  // The counter is wider than TDayNum and narrows at the calls; ASSERT stops at the first mismatch
  // instead of reporting thousands.
  for (uint32_t n = 0; n <= kMaxDayNum; ++n) {
    year_month_day ymd{base + days{n}};
    int y = static_cast<int>(ymd.year()), m = static_cast<int>(static_cast<unsigned>(ymd.month())),
        d = static_cast<int>(static_cast<unsigned>(ymd.day()));
    ASSERT_EQ(n, DayNumOf(d, m, y)) << y << "-" << m << "-" << d;
    int d2, m2, y2;
    SplitDayNum(static_cast<TDayNum>(n), d2, m2, y2);
    ASSERT_EQ(y, y2) << n;
    ASSERT_EQ(m, m2) << n;
    ASSERT_EQ(d, d2) << n;
    // Both sides count Sunday as 0, so day 0, a Monday, gives 1.
    ASSERT_EQ(weekday{base + days{n}}.c_encoding(), static_cast<unsigned>(DayNumToWeekday(static_cast<TDayNum>(n))));
  }
  EXPECT_EQ(0xFFFF, DayNumOf(1, 1, 2079));
  int d, m, y;
  SplitDayNum(0xFFFF, d, m, y);
  EXPECT_EQ(0, d);
  EXPECT_EQ(0, m);
  EXPECT_EQ(0, y);
}

TEST(TpDate, CalendarEdgeCases) {
  EXPECT_EQ(0, DayNumOf(1, 1, 1900));
  EXPECT_EQ(58, DayNumOf(28, 2, 1900));
  EXPECT_EQ(59, DayNumOf(1, 3, 1900));
  // 70 years of 365 days make 25550, plus 17 leap days from 1904 to 1968.
  EXPECT_EQ(25567, DayNumOf(1, 1, 1970));
  EXPECT_EQ(65378, DayNumOf(31, 12, 2078));
  EXPECT_EQ(0xFFFF, DayNumOf(29, 2, 1900));
  EXPECT_EQ(DayNumOf(31, 12, 1999), DayNumOf(31, 12, 99));
  EXPECT_EQ(DayNumOf(1, 1, 1980), DayNumOf(1, 1, 80));  // two-digit years: 80-99 are 19xx
  EXPECT_EQ(DayNumOf(1, 1, 2078), DayNumOf(1, 1, 78));  // 00-79 are 20xx
  EXPECT_EQ(DayNumOf(5, 3, 2005), DayNumOf(5, 3, 5));
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_FALSE(IsLeapYear(4000));
  EXPECT_EQ(0, MonthLength(13, 2000));
  EXPECT_EQ(1, DayNumToWeekday(0));
  EXPECT_EQ(4, DayNumToWeekday(25567));
}

TEST(TpDate, TimeOfDay) {
  // Half an hour rounds up, and 24:00 wraps to 0; passing true cuts down to 23:00 instead.
  EXPECT_EQ(0, RoundTimeToHour(JoinSeconds(23, 30, 0), false));
  EXPECT_EQ(JoinSeconds(23, 0, 0), RoundTimeToHour(JoinSeconds(23, 30, 0), true));
  EXPECT_EQ(JoinSeconds(11, 0, 0), RoundTimeToMinute(JoinSeconds(10, 59, 30), false));
  EXPECT_EQ(JoinSeconds(10, 59, 0), RoundTimeToMinute(JoinSeconds(10, 59, 29), false));
  int h, m, s;
  SplitSeconds(-1, h, m, s);
  EXPECT_EQ(0, h + m + s);
  SplitSeconds(45296, h, m, s);
  EXPECT_EQ(12, h);
  EXPECT_EQ(34, m);
  EXPECT_EQ(56, s);
  EXPECT_EQ(100, AddToTimeOfDay(86300, 0, 3, 20));
  uint16_t days;
  int32_t secs;
  // 6400 seconds to midnight plus 100 after it make 6500, under a full day, so days stays 0 in
  // either argument order.
  DateTimeStampDiff({100, 80000}, {101, 100}, days, secs);
  EXPECT_EQ(0, days);
  EXPECT_EQ(6500, secs);
  DateTimeStampDiff({101, 100}, {100, 80000}, days, secs);
  EXPECT_EQ(0, days);
  EXPECT_EQ(6500, secs);
  TDateTimeStamp b;
  // 100 - 200 falls below zero, so a day is borrowed: 86400 - 100 = 86300 on day 99.
  IncDateTimeStamp({100, 100}, 0, -200, b);
  EXPECT_EQ(99, b.day);
  EXPECT_EQ(86300, b.secs);
  IncDateTimeStamp({100, 86000}, 2, 1000, b);
  EXPECT_EQ(103, b.day);
  EXPECT_EQ(600, b.secs);
}

TEST(TpDate, Pictures) {
  TDayNum d = DayNumOf(5, 3, 1998);
  EXPECT_EQ(d, ParseDatePic("mm/dd/yy", "03/05/98"));
  EXPECT_EQ(DayNumOf(1, DefaultMonth(), DefaultYear()), ParseDatePic("mm/dd/yy", "3/5/98"));
  EXPECT_EQ(0xFFFF, ParseDatePic("mm/dd/yy", "02/30/98"));
  EXPECT_EQ(0xFFFF, ParseDatePic("mm/dd/yy", "0x/05/98"));
  EXPECT_EQ(0xFFFF, ParseDatePic("mm/dd/yy", "  /05/98"));
  EXPECT_EQ(DayNumOf(5, 3, 2026), ParseDatePic("mm/dd/yy", "03/05/26"));
  EXPECT_EQ("03/05/1998", FormatDatePic("mm/dd/yyyy", d));
  // Upper-case picture letters pad with blanks, lower-case ones with zeros.
  EXPECT_EQ(" 3/ 5/98", FormatDatePic("MM/DD/YY", d));
  EXPECT_EQ("  /  /    ", FormatDatePic("mm/dd/yyyy", 0xFFFF));
  EXPECT_EQ(1800, ParseTimePic("hh:mm te", "12:30 am"));
  EXPECT_EQ(45000, ParseTimePic("hh:mm te", "12:30 pm"));
  EXPECT_EQ(-1, ParseTimePic("hh:mm te", "00:30 am"));
  EXPECT_EQ(-1, ParseTimePic("hh:mm te", "01:30 xm"));
  EXPECT_EQ(-1, ParseTimePic("hh:mm:ss", "24:00:00"));
  EXPECT_EQ(0, ParseTimePic("hh:mm:ss", "23:60:00"));
  EXPECT_EQ("01:05 pm", FormatTimePic("hh:mm te", JoinSeconds(13, 5, 0)));
  EXPECT_EQ("12:10 am", FormatTimePic("hh:mm te", JoinSeconds(0, 10, 0)));
  EXPECT_EQ("  :  :  ", FormatTimePic("hh:mm:ss", -1));
  // Bit 0 is Sunday: 0x55 sets bits 0, 2, 4 and 6, and form 0 prints a dash for each unset day.
  EXPECT_EQ("S-T-T-S", DayMaskToStr(0x55, 0));
  EXPECT_EQ("SMTWTFS", DayMaskToStr(0x7F, 0));
  EXPECT_EQ("Mon Wed ", DayMaskToStr(0x0A, 1));
  EXPECT_EQ("", DayMaskToStr(0, 1));
  EXPECT_EQ("", DayMaskToStr(0x7F, 2));
}

TEST(TpDate, TodayFollowsThePlatformClock) {
  plat::SetFakeTime(plat::ParseIsoTime("2026-03-01T12:34:56"));
  EXPECT_EQ(DayNumOf(1, 3, 2026), TodayNum());
  EXPECT_EQ(JoinSeconds(12, 34, 56), NowSeconds());
  EXPECT_EQ("03/01/26", TodayPic("mm/dd/yy"));
  EXPECT_EQ("12:34", NowPic("hh:mm"));
  // The fake time is process-wide, so later tests would inherit it without this reset; EXPECT lets
  // a failed check still reach it.
  plat::SetFakeTime(std::nullopt);
}

}  // namespace

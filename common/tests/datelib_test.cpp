/*
 * Checks the conversions between packed DOS date-times, word-swapped message stamps, FTN date
 * texts, FILETIME values and Unix seconds, most of them by fixed examples and round trips. Results
 * that depend on the zone or the current time run under a TzGuard and a FakeTime, which change
 * state shared by the whole process and hold only for their scope. The last test compares the file
 * time functions with the headers written by the zip program.
 */
#include "common/datelib.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "common/dosextra.h"
#include "common/tests/test_util.h"
#include "platform/clock.h"

namespace {

using kztest::TempDir;
using kztest::TzGuard;

// Holds the program's clock at one moment for the life of the object. The destructor goes back to
// no fake time, not to an earlier one, so two of these must not be nested.
struct FakeTime {
  explicit FakeTime(const char* iso) { plat::SetFakeTime(plat::ParseIsoTime(iso)); }
  ~FakeTime() { plat::SetFakeTime(std::nullopt); }
};

TEST(DateLib, PackingAndMessageDates) {
  // The date goes in the high word: (1998 - 1980) << 9 | 3 << 5 | 5 = 0x2465. The time is 14 << 11
  // | 7 << 5 | 31 / 2 = 0x70EF. Halving the seconds loses the odd one, so 31 comes back as 30.
  TDosPacked p = PackDosDateTime({1998, 3, 5, 14, 7, 31});
  EXPECT_EQ(0x2465u, p >> 16);
  EXPECT_EQ(0x70EFu, p & 0xFFFF);
  TDosDateTime r = UnpackDosDateTime(p);
  EXPECT_EQ(30, r.Sec);
  // A message stamp has the date in the low word and the time in the high one. Passing one form
  // where the other is expected swaps date and time, hence the SwapWords calls throughout these
  // tests.
  TMsgStamp s = SwapWords(p);
  EXPECT_EQ(0x70EF2465u, s);
  EXPECT_EQ("05 Mar 98  14:07:30", MsgDateStr(s));
  EXPECT_EQ("DFE 00000000", MsgDateStr(0));
  EXPECT_EQ("DFE 002D2460", MsgDateStr(0x002D2460));  // day 0: the value as passed
  // The same letters stand for month or minutes by position: after the hours, MM means minutes.
  EXPECT_EQ("980305140730", FormatStamp("YYMMDDHHMMSS", s));
  EXPECT_EQ("03/05/98 14:07", FormatStamp("mm/dd/yy hh:mm", s));
  // With "ampm" in the format the hours run to twelve, so 14 becomes 02.
  EXPECT_EQ("05 Mar 98  02:07pm", FormatStamp("dd mmm YY  HH:MMampm", s));
  EXPECT_EQ("03/05/98", FileDateFmtStr("mm/dd/yy", p));
  EXPECT_EQ("Thursday March 1998", FileDateFmtStr("dddd mmmm yyyy", p));
  EXPECT_EQ(DayNumOf(5, 3, 1998), StampToDayNum(s));
}

TEST(DateLib, FtnDateTexts) {
  struct Case {
    const char* text;
    TDosDateTime want;
  } cases[] = {
      {"05 Mar 98  14:07:30", {1998, 3, 5, 14, 7, 30}},
      {"Thu  5 Mar 98 14:07", {1998, 3, 5, 14, 7, 0}},
      {"05 Mar 05  14:07:30", {2005, 3, 5, 14, 7, 30}},  // two-digit years 00-79 are 20xx
      {"31 Dec 79  23:59:58", {2079, 12, 31, 23, 59, 58}},
      {"01 Jan 80  00:00:00", {1980, 1, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // FtnDateToStamp returns the message form, so its words are swapped before unpacking. The
    // seconds in the table are even and survive the DOS form.
    TDosDateTime r = UnpackDosDateTime(SwapWords(FtnDateToStamp(c.text)));
    EXPECT_EQ(c.want.Year, r.Year) << c.text;
    EXPECT_EQ(c.want.Month, r.Month) << c.text;
    EXPECT_EQ(c.want.Day, r.Day) << c.text;
    EXPECT_EQ(c.want.Hour, r.Hour) << c.text;
    EXPECT_EQ(c.want.Min, r.Min) << c.text;
    EXPECT_EQ(c.want.Sec, r.Sec) << c.text;
  }
  // Unreadable text still yields a stamp, so a caller has to check the date to notice the failure.
  EXPECT_FALSE(ValidDosDateTime(SwapWords(FtnDateToStamp("garbage"))));
  EXPECT_TRUE(IsFtnDate("05 Mar 98  14:07:30"));
  EXPECT_TRUE(IsFtnDate("Thu  5 Mar 98 14:07"));
  EXPECT_FALSE(IsFtnDate("05 Xyz 98"));
  EXPECT_TRUE(IsFtnDate("05 NFE 98"));
  EXPECT_FALSE(IsFtnDate(""));
  EXPECT_EQ(3, MonthNameIndex("mar"));
  // Case does not matter, but all three letters are needed; 0 means no match.
  EXPECT_EQ(0, MonthNameIndex("ma"));
  EXPECT_EQ("01:02:05", SecsToHMSStr(3725));
  // Hours are not wrapped into days: 360000 / 3600 = 100.
  EXPECT_EQ("100:00:00", SecsToHMSStr(360000));
}

TEST(DateLib, Zones) {
  EXPECT_EQ(-300, ZoneTextToMinutes("EST"));
  // Zone names are matched with their case. An unknown name gives 0, just as UTC does, so the
  // result cannot show a failure.
  EXPECT_EQ(0, ZoneTextToMinutes("est"));
  EXPECT_EQ(60, ZoneTextToMinutes("+0100"));
  EXPECT_EQ(-330, ZoneTextToMinutes("-0530"));
  EXPECT_EQ(90, ZoneTextToMinutes("0130"));
  EXPECT_EQ(0, ZoneTextToMinutes(""));
  EXPECT_EQ("-0500", ZoneOffsetText(-300));
  // East of UTC the text has no plus sign, though the parser above accepts one.
  EXPECT_EQ("0100", ZoneOffsetText(60));
  EXPECT_EQ("0000", ZoneOffsetText(0));
  TFileTime ft = 0;
  ASSERT_TRUE(FileDateToFileTime(SwapWords(PackDosDateTime({2026, 3, 1, 12, 0, 0})), ft));
  TFileTime moved = ft;
  AdjustFileTimeToZone("-0500", moved);
  // The zone's offset is subtracted, so -0500 moves the time five hours forward, from local time
  // to UTC. FILETIME counts units of 100 ns, 10000000 to the second.
  EXPECT_EQ(5LL * 3600 * 10000000, static_cast<int64_t>(moved - ft));
  moved = ft;
  AdjustFileTimeToZone("", moved);
  EXPECT_EQ(ft, moved);
}

// TZUTC and local FTN dates are taken for the moment stamped, in whatever zone.
TEST(DateLib, TzutcUnderSeveralZones) {
  struct Case {
    // In these POSIX zone strings the sign is reversed: EST5 is five hours behind UTC and CET-1
    // one hour ahead.
    const char* tz;
    const char* utc;  // the fixed moment
    const char* tzutc;
    const char* local;
  } cases[] = {
      {"UTC0", "2026-01-15T12:00:00Z", "0000", "15 Jan 26  12:00:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "2026-01-15T12:00:00Z", "-0500", "15 Jan 26  07:00:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "2026-07-15T12:00:00Z", "-0400", "15 Jul 26  08:00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-07-15T23:30:00Z", "0200", "16 Jul 26  01:30:00"},
      {"IST-5:30", "2026-01-15T12:00:00Z", "0530", "15 Jan 26  17:30:00"},
      {"NPT-5:45", "2026-01-15T12:00:00Z", "0545", "15 Jan 26  17:45:00"},
      {"<-0330>3:30", "2026-01-15T12:00:00Z", "-0330", "15 Jan 26  08:30:00"},
  };
  for (const auto& c : cases) {
    TzGuard tz(c.tz);
    FakeTime ft(c.utc);
    std::string date, tzutc;
    FtnDateNowLocal(date, tzutc);
    EXPECT_EQ(c.tzutc, tzutc) << c.tz << " at " << c.utc;
    EXPECT_EQ(c.local, date) << c.tz << " at " << c.utc;
    EXPECT_EQ(c.tzutc, TzutcOf(plat::UnixNow())) << c.tz;
    EXPECT_EQ(plat::UnixNow(), UnixTimeUtc()) << c.tz;
    // UnixTimeNow is the UTC count shifted by the local offset. For "0530" that is 330 * 60 =
    // 19800 seconds more than UnixTimeUtc.
    EXPECT_EQ(plat::UnixNow() + ZoneTextToMinutes(tzutc) * 60, UnixTimeNow()) << c.tz;
  }
  {
    TzGuard tz("UTC0");
    // Loads the zone just set, before its name is asked for.
    InitTimeZone();
    EXPECT_EQ("GMT", TimeZoneText());
    EXPECT_EQ("Thu Jan 1 0:0:0 1970 GMT", UnixTimeToStr(0));
    FakeTime ft("2026-03-01T12:34:56Z");
    EXPECT_EQ("01 Mar 26  12:34:56", FtnDateNow());
  }
  {
    TzGuard tz("EST5EDT,M3.2.0,M11.1.0");
    FakeTime ft("2026-03-01T12:34:56Z");
    EXPECT_EQ("01 Mar 26  12:34:56", FtnDateNow());  // Via lines stay UTC
  }
  // Both guards have ended, so this loads the restored zone again for the tests that follow.
  InitTimeZone();
}

TEST(DateLib, FileTimes) {
  TFileTime ft = 0;
  // A zero stamp is accepted and stays zero, while month 13 below is refused.
  EXPECT_TRUE(FileDateToFileTime(0, ft));
  EXPECT_EQ(0u, ft);
  EXPECT_FALSE(FileDateToFileTime(SwapWords(PackDosDateTime({1998, 13, 5, 0, 0, 0})), ft));
  // FileDateToFileTime takes the word-swapped form, but FileTimeToDosDate returns the plain packed
  // one. This ft is also the base for the later checks.
  ASSERT_TRUE(FileDateToFileTime(SwapWords(PackDosDateTime({1998, 3, 5, 14, 7, 30})), ft));
  EXPECT_EQ(PackDosDateTime({1998, 3, 5, 14, 7, 30}), FileTimeToDosDate(ft));
  EXPECT_EQ("05 Mar 98  14:07:30", FileTimeToFtnDate(ft));
  // The text and its FILETIME keep an odd second (a DOS date-time would not).
  struct OddCase {
    const char* text;
    bool valid;
    const char* back;
  } odd[] = {
      {"05 Mar 98  14:07:31", true, "05 Mar 98  14:07:31"},
      {"Thu  5 Mar 98 14:07", true, "05 Mar 98  14:07:00"},
      {"05 Mar 98  14:07:60", false, ""},
      {"31 Feb 98  14:07:31", false, ""},
      {"garbage", false, ""},
  };
  for (const auto& c : odd) {
    TFileTime exact = 0;
    EXPECT_EQ(FtnDateToFileTime(c.text, exact), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(FtnDateOfFileTime(exact), c.back) << c.text;
    }
  }
  TFileTime one = 0, two = 0;
  ASSERT_TRUE(FtnDateToFileTime("01 Mar 26  12:00:00", one));
  ASSERT_TRUE(FtnDateToFileTime("01 Mar 26  12:00:01", two));
  EXPECT_EQ(two - one, 10000000u);
  EXPECT_EQ(FileTimeToFtnDate(two), "01 Mar 26  12:00:00");  // the DOS form keeps even seconds
  // 2500000 units of 100 ns are a quarter of a second. In this format nn stands for the minutes.
  EXPECT_EQ("1998-03-05 14:07:30.250",
            FormatFileTime("yyyy-mm-dd hh:nn:ss.zzz", ft + 2500000));
  // With the top bit set the value is beyond what FILETIME conversion accepts, and the formatter
  // returns an error text.
  EXPECT_EQ("DateConvert Error", FormatFileTime("yyyy", 0x8000000000000000ULL));
  EXPECT_EQ(0u, FileTimeToDosDate(0));  // 1601 has no DOS date
  TFileTime later = 0;
  ASSERT_TRUE(FileDateToFileTime(SwapWords(PackDosDateTime({1998, 3, 6, 0, 0, 10})), later));
  // The rest of 5 March is 86400 - 50850 = 35550 seconds, and 10 more make 35560. The result is
  // positive when the second time is the later one.
  EXPECT_EQ(86400 - (14 * 3600 + 7 * 60 + 30) + 10, FileTimeDiffSecs(ft, later));
  EXPECT_EQ(-FileTimeDiffSecs(ft, later), FileTimeDiffSecs(later, ft));
  {
    TzGuard tz("UTC0");
    FakeTime f("2026-03-01T12:00:00Z");
    EXPECT_EQ(PackDosDateTime({2026, 3, 1, 12, 0, 0}), FileTimeToDosDate(NowFileTime()));
    EXPECT_EQ(PackDosDateTime({2026, 3, 1, 12, 0, 0}), NowFileDate());
  }
  {
    TzGuard tz("EST5EDT,M3.2.0,M11.1.0");
    FakeTime f("2026-03-01T12:00:00Z");
    // NowFileTime is local time: 12:00 UTC is 07:00 here, as daylight saving has not begun on 1
    // March.
    EXPECT_EQ(PackDosDateTime({2026, 3, 1, 7, 0, 0}), FileTimeToDosDate(NowFileTime()));
    EXPECT_EQ(SwapWords(PackDosDateTime({2026, 3, 1, 7, 0, 0})), NowDosStamp());
    TFileTime local = NowFileTime();
    EXPECT_EQ(local, FileTimeToLocalFileTime(LocalFileTimeToFileTime(local)));
  }
}

TEST(DateLib, UnixTimeIn64Bits) {
  SYSTEMTIME st;
  UnixSecsToSysTime(0, st);
  EXPECT_EQ(1970, st.wYear);
  // 1 January 1970 was a Thursday, so the 0 shows that the weekday is not worked out.
  EXPECT_EQ(0, st.wDayOfWeek);
  // Past 2038 and past 2106 the 64-bit count stays right.
  for (int64_t secs : {int64_t{0}, int64_t{951782400}, int64_t{2147483648}, int64_t{4102444800}, int64_t{4354819200}}) {
    // The values include 29 February 2000, 2^31 and 1 January 2108, which is past 2^32.
    UnixSecsToSysTime(secs, st);
    EXPECT_EQ(secs, SysTimeToUnixSecs(st)) << secs;
  }
  UnixSecsToSysTime(4102444800, st);  // 2100-01-01
  EXPECT_EQ(2100, st.wYear);
  EXPECT_EQ(1, st.wMonth);
  EXPECT_EQ(1, st.wDay);
}

// zip keeps each member's mtime as a local DOS date-time in its local header: our
// conversion of the file's time must give the same two words.
TEST(DateLib, DosDateTimesMatchZipLocalHeaders) {
  if (system("command -v zip >/dev/null 2>&1") != 0) GTEST_FAIL() << "zip is missing (scripts/deps.sh installs it)";
  for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    TzGuard tz(zone);
    TempDir dir;
    // All are even, since DOS times count in steps of two seconds. The first is 2 January 1980, so
    // that it is still 1980 west of UTC. The November 2023 and July 2025 times fall on either side
    // of the daylight saving change.
    const int64_t times[] = {315532800 + 86400, 889106850, 1700000000, 1751371234, 2147483646, 4102444798};
    std::vector<std::string> names;
    for (size_t i = 0; i < std::size(times); ++i) {
      std::string name = "f" + std::to_string(i) + ".txt";
      kztest::WriteFile(dir / name, "data " + name);
      struct timespec ts[2] = {{times[i], 0}, {times[i], 0}};
      ASSERT_EQ(0, utimensat(AT_FDCWD, (dir / name).c_str(), ts, 0));
      names.push_back(name);
    }
    // Running zip inside the directory stores bare names, and -X leaves out extra file attributes.
    std::string cmd = "cd '" + dir.path() + "' && zip -q -X out.zip";
    for (auto& n : names) cmd += " " + n;
    ASSERT_EQ(0, system(cmd.c_str())) << cmd;
    std::string zip = kztest::ReadFile(dir / "out.zip");
    size_t pos = 0;
    size_t seen = 0;
    // Walks the local headers by their signature. Each has 30 fixed bytes, with the time at 10,
    // the date at 12 and the name length at 26, and then the name.
    while ((pos = zip.find(std::string("PK\x03\x04", 4), pos)) != std::string::npos) {
      auto u16 = [&](size_t off) {
        // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended.
        return static_cast<uint32_t>(static_cast<unsigned char>(zip[pos + off]) |
                                     (static_cast<unsigned char>(zip[pos + off + 1]) << 8));
      };
      uint32_t dosTime = u16(10), dosDate = u16(12), nameLen = u16(26);
      std::string name = zip.substr(pos + 30, nameLen);
      // The digit after "f" is the index into times, which works as long as there are at most ten
      // files.
      size_t i = static_cast<size_t>(name[1] - '0');
      struct stat sb;
      ASSERT_EQ(0, stat((dir / name).c_str(), &sb));
      // 11644473600 is the number of seconds from 1601, where FILETIME starts, to 1970.
      TFileTime utc = static_cast<TFileTime>((static_cast<int64_t>(sb.st_mtim.tv_sec) + 11644473600LL) * 10000000LL);
      EXPECT_EQ((dosDate << 16) | dosTime, FileTimeToDosDate(FileTimeToLocalFileTime(utc)))
          << zone << " " << name << " mtime " << times[i];
      EXPECT_EQ((dosDate << 16) | dosTime, FileDateByName(dir / name)) << zone << " " << name;
      EXPECT_EQ((dosDate << 16) | dosTime, FileTimeByName(dir / name)) << zone << " " << name;
      TFileTime local = 0;
      uint32_t size = 0;
      ASSERT_TRUE(GetFileTimeAndSize(dir / name, local, size));
      EXPECT_EQ((dosDate << 16) | dosTime, FileTimeToDosDate(local)) << zone << " " << name;
      EXPECT_EQ(("data " + name).size(), size);
      ++seen;
      pos += 30 + nameLen;
    }
    // Without this count an archive in which no header was found would pass.
    EXPECT_EQ(names.size(), seen);
    TFileTime ft = 0;
    uint32_t size = 0;
    EXPECT_FALSE(GetFileTimeAndSize(dir.path(), ft, size));  // a directory
    EXPECT_FALSE(GetFileTimeAndSize(dir / "none*", ft, size));
  }
}

}  // namespace

/*
 * Converts moments between packed DOS dates, message stamps, FILETIME ticks, Unix seconds,
 * SYSTEMTIME, day-count doubles and texts. Most conversions pass through Fields: the source is
 * split into calendar fields, tested with FieldsValid where it may hold no real date, and then
 * formatted by FormatFields or turned back into seconds. Fields carry no zone, so local time is
 * made by adding the offset to the seconds before they are split. The zone text is worked out on
 * first use and cached for the process.
 */
#include "common/datelib.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/dirlib.h"
#include "platform/clock.h"

namespace {

constexpr int64_t kFileTimeUnixOffset = 11644473600LL;  // seconds 1601-01-01 .. 1970-01-01
// A tick is 100 nanoseconds, so 10000 ticks make one millisecond.
constexpr int64_t kTicksPerSec = 10000000LL;

const char* const kMonth3[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDay3[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

struct Fields {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0, dow = 0;  // dow 0 = Sunday
};

// Rounds down where C++ division rounds toward zero, which keeps moments before 1970 on the right
// day: -1 / 86400 gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysOf(int y, int mo, int d) {
  using namespace std::chrono;
  // The month must be 1 to 12, because chrono leaves the result for others unspecified; callers
  // that may hold bad fields test them first.
  return sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}}
      .time_since_epoch()
      .count();
}

Fields FieldsOfUnix(int64_t secs) {
  using namespace std::chrono;
  int64_t days = FloorDiv(secs, 86400);
  // Always 0 to 86399: for -1 second the day is -1 and the rest 86399, which is 1969-12-31
  // 23:59:59.
  int64_t rest = secs - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  Fields f;
  f.y = static_cast<int>(ymd.year());
  f.mo = static_cast<int>(static_cast<unsigned>(ymd.month()));
  f.d = static_cast<int>(static_cast<unsigned>(ymd.day()));
  f.h = static_cast<int>(rest / 3600);
  f.mi = static_cast<int>(rest % 3600 / 60);
  f.s = static_cast<int>(rest % 60);
  // This is days + 4 modulo 7, never negative: day 0 gives 4 (Thursday), and day -5 gives -1 + 7 =
  // 6 (Saturday).
  f.dow = static_cast<int>(FloorDiv(days + 4, 7) * -7 + days + 4);  // 1970-01-01 was a Thursday
  return f;
}

// Milliseconds are not part of the result; a caller that wants to keep them passes them to
// FileTimeOfUnix separately.
int64_t UnixOfFields(const Fields& f) { return DaysOf(f.y, f.mo, f.d) * 86400 + f.h * 3600 + f.mi * 60 + f.s; }

bool FieldsValid(const Fields& f) {
  // The month is tested before MonthLength is asked about it. The year is not tested here, so
  // callers with a limited range check it themselves.
  return f.mo >= 1 && f.mo <= 12 && f.d >= 1 && f.d <= MonthLength(f.mo, f.y) && f.h >= 0 && f.h < 24 &&
         f.mi >= 0 && f.mi < 60 && f.s >= 0 && f.s < 60;
}

Fields FieldsOfDos(TDosPacked packed) {
  TDosDateTime r = UnpackDosDateTime(packed);
  Fields f;
  f.y = r.Year, f.mo = r.Month, f.d = r.Day, f.h = r.Hour, f.mi = r.Min, f.s = r.Sec;
  // The weekday needs a real date to be computed. Bad fields are still returned, with weekday 0,
  // so that the caller can test them.
  if (FieldsValid(f)) f.dow = FieldsOfUnix(UnixOfFields(f)).dow;
  return f;
}

bool FieldsOfFileTime(TFileTime ft, Fields& f) {
  // Larger values would turn negative in the signed arithmetic below.
  if (ft > 0x7FFFFFFFFFFFFFFFULL) return false;
  int64_t ticks = static_cast<int64_t>(ft);
  int64_t secs = ticks / kTicksPerSec - kFileTimeUnixOffset;
  f = FieldsOfUnix(secs);
  // The remainder of a second in ticks, cut to milliseconds: 1234567 ticks give 123, and the rest
  // is dropped.
  f.ms = static_cast<int>(ticks % kTicksPerSec / 10000);
  return true;
}

TFileTime FileTimeOfUnix(int64_t secs, int ms = 0) {
  // Moments before 1601 would be negative and wrap in the unsigned result, which is why
  // SystemTimeToFileTime refuses earlier years.
  return static_cast<TFileTime>((secs + kFileTimeUnixOffset) * kTicksPerSec + int64_t{ms} * 10000);
}

char Up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool StartsNoCase(std::string_view s, size_t at, std::string_view what) {
  // AT must not lie beyond the end of the text, or the unsigned subtraction wraps.
  if (s.size() - at < what.size()) return false;
  for (size_t i = 0; i < what.size(); ++i)
    if (Up(s[at + i]) != Up(what[i])) return false;
  return true;
}

std::string Num(int v, int width) {
  char buf[16];
  // The width is a minimum: 7 with width 2 gives "07", while 123 with width 1 stays "123".
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  return buf;
}

// The half-day marker starting at AT: 4 for "ampm", 5 for "am/pm", 3 for "a/p" (any
// case), 0 when none starts there.
size_t HalfDayMarkAt(std::string_view pat, size_t at) {
  if (StartsNoCase(pat, at, "ampm")) return 4;
  if (StartsNoCase(pat, at, "am/pm")) return 5;
  if (StartsNoCase(pat, at, "a/p")) return 3;
  return 0;
}

// The date-time pattern formatter shared by the stamp, packed and FILETIME texts.
// Text between double or single quotes prints as it stands; Ok turns false when a
// quote is not closed (the rest of the pattern is then printed as text).
std::string FormatFields(std::string_view pat, const Fields& f, bool* ok = nullptr) {
  if (ok) *ok = true;
  // Any half-day marker switches every hour of the pattern to the 12-hour clock.
  bool twelve = false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] == '"' || pat[i] == '\'') {
      size_t e = pat.find(pat[i], i + 1);
      if (e == std::string_view::npos) break;
      // Quoted text is skipped, so a marker inside it does not switch the clock.
      i = e;
    } else if (HalfDayMarkAt(pat, i) != 0) {
      twelve = true;
    }
  }
  const bool pm = f.h >= 12;
  std::string out;
  // Tells whether "m" or "mm" means minutes: it does when the last field letter was an hour.
  // Separators, quoted text and half-day markers leave the flag alone, so "hh:mm" works, while any
  // other field clears it.
  bool afterHour = false;
  size_t i = 0;
  while (i < pat.size()) {
    char c = Up(pat[i]);
    if (c == '"' || c == '\'') {
      size_t e = pat.find(pat[i], i + 1);
      if (e == std::string_view::npos) {
        if (ok) *ok = false;
        // Without a closing quote the text runs to the end of the pattern, and the step past E
        // then ends the loop.
        e = pat.size();
      }
      out.append(pat.substr(i + 1, e - i - 1));
      i = e + 1;
      continue;
    }
    if (c == 'A') {
      // An "a" that starts no marker falls through and is printed as an ordinary character.
      if (size_t n = HalfDayMarkAt(pat, i)) {
        if (n == 4)
          out += pm ? "pm" : "am";  // "ampm" always prints lower case
        else if (n == 5)
          out.append(pat.substr(pm ? i + 3 : i, 2));  // "am/pm" in the case written
        else
          out += pat[pm ? i + 2 : i];  // "a/p" likewise
        i += n;
        continue;
      }
    }
    // The length of a run of one field letter picks the form of the field; any other character is
    // handled singly.
    size_t n = 1;
    if (c == 'D' || c == 'M' || c == 'Y' || c == 'H' || c == 'N' || c == 'S' || c == 'Z')
      while (i + n < pat.size() && Up(pat[i + n]) == c) ++n;
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    int hour12 = f.h % 12 == 0 ? 12 : f.h % 12;
    switch (c) {
      case 'D':
        // One or two letters give the day number, three the short weekday and more the full one.
        if (n <= 2) out += Num(f.d, static_cast<int>(n));
        else if (n == 3) out += kDay3[f.dow];
        else out += kEnglishWeekdays[f.dow];
        afterHour = false;
        break;
      case 'M':
        // In "hh:mm dd mm" the first "mm" prints minutes; the day then clears the flag, so the
        // second prints the month. Three or more letters give a month name even after an hour.
        if (afterHour && n <= 2) {
          out += Num(f.mi, static_cast<int>(n));
        } else if (n <= 2) {
          out += Num(f.mo, static_cast<int>(n));
        } else {
          int m = f.mo >= 1 && f.mo <= 12 ? f.mo - 1 : 0;
          out += n == 3 ? kMonth3[m] : kEnglishMonths[m];
        }
        afterHour = false;
        break;
      case 'Y':
        // Up to two letters print 2024 as "24", more print it as "2024".
        out += n <= 2 ? Num(f.y % 100, 2) : Num(f.y, 4);
        afterHour = false;
        break;
      case 'H':
        out += Num(twelve ? hour12 : f.h, n >= 2 ? 2 : 1);
        afterHour = true;
        break;
      case 'N':
        out += Num(f.mi, n >= 2 ? 2 : 1);
        afterHour = false;
        break;
      case 'S':
        out += Num(f.s, n >= 2 ? 2 : 1);
        afterHour = false;
        break;
      case 'Z':
        // 5 milliseconds print as "5" for one or two letters and as "005" for three or more.
        out += Num(f.ms, n >= 3 ? 3 : 1);
        afterHour = false;
        break;
      default:
        out += pat[i];  // '/' and ':' are this system's separators already
        break;
    }
    i += n;
  }
  return out;
}

std::string DfeText(uint32_t value) {
  char buf[16];
  // Shown in place of a date whose fields are impossible, so the raw value can still be read from
  // the text.
  std::snprintf(buf, sizeof buf, "DFE %08X", value);
  return buf;
}

// Offset of local time from UTC at a moment, in minutes.
int LocalOffsetMinutes(int64_t unixSeconds) {
  // The offset is the one in force at that moment, daylight saving included, and is negative west
  // of Greenwich.
  std::tm tm = plat::LocalTimeOf(unixSeconds);
  return static_cast<int>(tm.tm_gmtoff / 60);
}

uint16_t WordOf(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size()) return 0;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    // Any character that is no digit, even a trailing blank, makes the whole text 0.
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
    // Tested after every digit, so V cannot overflow however long the text is.
    if (v > 0x7FFFFFFF) return 0;
  }
  // A negative number is kept modulo 65536: "-300" gives 65236, which IntOf reads back as -300.
  return static_cast<uint16_t>(neg ? -v : v);
}

int IntOf(std::string_view s) { return static_cast<int16_t>(WordOf(s)); }

std::string_view Sub(std::string_view s, size_t from1, size_t len) {
  // Positions count from 1. A start beyond the end gives an empty view, where substr alone would
  // throw.
  if (from1 - 1 >= s.size()) return {};
  return s.substr(from1 - 1, len);
}

std::string g_zoneText;
std::once_flag g_zoneOnce;

}  // namespace

TDosPacked PackDosDateTime(const TDosDateTime& r) {
  // The year counts from 1980 in seven bits and must be 1980 to 2107. For 2024-03-15 the date word
  // is 44 * 512 + 3 * 32 + 15 = 22639.
  uint16_t date = static_cast<uint16_t>((r.Year - 1980) * 512 + r.Month * 32 + r.Day);
  // Seconds are kept in steps of two: 13:45:31 gives 13 * 2048 + 45 * 32 + 15 = 28079, which
  // unpacks as 13:45:30.
  uint16_t time = static_cast<uint16_t>(r.Hour * 2048 + r.Min * 32 + r.Sec / 2);
  return (uint32_t{date} << 16) | time;
}

// Nothing is checked here: the bits can hold month 0 or 15, minute 63 or second 62, so callers
// test the fields before relying on them.
TDosDateTime UnpackDosDateTime(TDosPacked p) {
  TDosDateTime r;
  r.Year = static_cast<uint16_t>(1980 + (p >> 25));
  r.Month = static_cast<uint16_t>((p >> 21) & 15);
  r.Day = static_cast<uint16_t>((p >> 16) & 31);
  r.Hour = static_cast<uint16_t>((p >> 11) & 31);
  r.Min = static_cast<uint16_t>((p >> 5) & 63);
  r.Sec = static_cast<uint16_t>((p & 31) * 2);
  return r;
}

// A packed value of 0 is not valid, since its month and day are 0.
bool ValidDosDateTime(TDosPacked p) { return FieldsValid(FieldsOfDos(p)); }

void GetSysDate(int& year, int& month, int& day, int& dayOfWeek) {
  // The weekday returned runs from 1 for Sunday to 7, one more than the value in Fields.
  std::tm tm = plat::LocalNow();
  year = tm.tm_year + 1900, month = tm.tm_mon + 1, day = tm.tm_mday, dayOfWeek = tm.tm_wday + 1;
}

void GetSysTime(int& hour, int& min, int& sec, int& msec) {
  // Seconds and milliseconds come from one clock reading; two readings could fall on either side
  // of a second.
  auto now = plat::Now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::tm tm = plat::LocalTimeOf(FloorDiv(ms, 1000));
  hour = tm.tm_hour, min = tm.tm_min, sec = tm.tm_sec, msec = static_cast<int>(ms - FloorDiv(ms, 1000) * 1000);
}

TDosPacked NowFileDate() {
  std::tm tm = plat::LocalNow();
  TDosDateTime r{static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint16_t>(tm.tm_mon + 1),
                 static_cast<uint16_t>(tm.tm_mday),        static_cast<uint16_t>(tm.tm_hour),
                 static_cast<uint16_t>(tm.tm_min),         static_cast<uint16_t>(tm.tm_sec)};
  return PackDosDateTime(r);
}

// A message stamp is the packed date passed through SwapWords; the functions that read a stamp
// apply the same call to get the packed form back.
TMsgStamp NowDosStamp() { return SwapWords(NowFileDate()); }

TDayNum StampToDayNum(TMsgStamp stamp) {
  TDosDateTime r = UnpackDosDateTime(SwapWords(stamp));
  return DayNumOf(r.Day, r.Month, r.Year);
}

std::string FormatStamp(std::string_view pattern, TMsgStamp stamp) {
  Fields f = FieldsOfDos(SwapWords(stamp));
  // The text shows the stamp as it was given, with its words still in stamp order.
  if (!FieldsValid(f)) return DfeText(stamp);
  return FormatFields(pattern, f);
}

std::string FileDateFmtStr(std::string_view pattern, TDosPacked packed) {
  Fields f = FieldsOfDos(packed);
  if (!FieldsValid(f)) return DfeText(packed);
  return FormatFields(pattern, f);
}

std::string MsgDateStr(TMsgStamp stamp) { return FormatStamp("dd mmm YY  HH:MM:SS", stamp); }

// This is UTC, unlike FtnDateNowLocal. In the pattern "mmm" is the month name, and "MM" prints
// minutes because it follows the hour.
std::string FtnDateNow() { return FormatFields("dd mmm YY  HH:MM:SS", FieldsOfUnix(plat::UnixNow())); }

void FtnDateNowLocal(std::string& date, std::string& tzutc) {
  int64_t now = plat::UnixNow();
  int offset = LocalOffsetMinutes(now);
  // The date and the zone text use the same moment and offset, so they agree even when daylight
  // saving changes around the call.
  date = FormatFields("dd mmm YY  HH:MM:SS", FieldsOfUnix(now + int64_t{offset} * 60));
  tzutc = ZoneOffsetText(offset);
}

std::string FtnDateNowLocal() {
  std::string date, tz;
  FtnDateNowLocal(date, tz);
  return date;
}

std::string TzutcOf(int64_t unixSeconds) { return ZoneOffsetText(LocalOffsetMinutes(unixSeconds)); }

std::string SecsToHMSStr(int64_t secs) {
  if (secs < 0) secs = 0;
  char buf[32];
  // Hours are not wrapped into days: 360000 seconds give "100:00:00".
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                static_cast<long long>(secs % 3600 / 60), static_cast<long long>(secs % 60));
  return buf;
}

namespace {

// The fields of an FTN date text ("dd mmm yy  hh:mm:ss", a weekday name may
// lead), read as FtnDateToStamp reads them.
TDosDateTime FtnDateFields(std::string_view text) {
  std::string_view t = text.substr(0, std::min<size_t>(21, text.size()));
  if (size_t nul = t.find('\0'); nul != std::string_view::npos) t = t.substr(0, nul);
  std::string_view first3 = t.substr(0, std::min<size_t>(3, t.size()));
  // A leading weekday and the character after it are dropped, so that "Mon 01 Jan 24 02:34" is
  // read from "01" on and the fixed positions below fit both forms.
  if (!first3.empty() && std::string_view("MonTueWedThuFriSatSun").find(first3) != std::string_view::npos)
    t = t.size() > 4 ? t.substr(4) : std::string_view();
  TDosDateTime r{};
  r.Day = WordOf(Sub(t, 1, 2));
  // An unknown month name gives 0, which FieldsValid later refuses.
  r.Month = static_cast<uint16_t>(MonthNameIndex(Sub(t, 4, 3)));
  r.Year = static_cast<uint16_t>(FullYear(WordOf(Sub(t, 8, 2)) % 100));
  // The blanks before the time are stripped, so one or two of them are accepted. Missing seconds
  // are read from an empty piece and give 0.
  std::string_view tm = Sub(t, 11, 9);
  while (!tm.empty() && tm.front() == ' ') tm.remove_prefix(1);
  r.Hour = WordOf(Sub(tm, 1, 2));
  r.Min = WordOf(Sub(tm, 4, 2));
  r.Sec = WordOf(Sub(tm, 7, 2));
  return r;
}

}  // namespace

// The fields are packed without a check, unlike in FtnDateToFileTime, so a text that is no date
// still yields some stamp.
TMsgStamp FtnDateToStamp(std::string_view text) { return SwapWords(PackDosDateTime(FtnDateFields(text))); }

bool FtnDateToFileTime(std::string_view text, TFileTime& ft) {
  if (!IsFtnDate(text)) return false;
  const TDosDateTime r = FtnDateFields(text);
  Fields f;
  f.y = r.Year, f.mo = r.Month, f.d = r.Day, f.h = r.Hour, f.mi = r.Min, f.s = r.Sec;
  // The years a DOS date-time holds, as the stamp of the same text.
  if (!FieldsValid(f) || f.y < 1980 || f.y > 2107) return false;
  // Built from the fields rather than from the packed stamp, so an odd second survives.
  ft = FileTimeOfUnix(UnixOfFields(f));
  return true;
}

bool IsFtnDate(std::string_view text) {
  auto upper3 = [&](size_t from1) {
    std::string u(Sub(text, from1, 3));
    for (char& c : u) c = Up(c);
    return u;
  };
  size_t monthPos = 4;
  std::string head = upper3(1);
  // After a weekday the month name stands four characters later: in "Mon 01 Jan 24" it starts at
  // position 8. Only the month name decides; day, year and time are not examined.
  if (!head.empty() && std::string_view("MONTUEWEDTHUFRISATSUN").find(head) != std::string_view::npos) monthPos = 8;
  std::string m = upper3(monthPos);
  return !m.empty() && std::string_view("JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC").find(m) != std::string_view::npos;
}

int MonthNameIndex(std::string_view text) {
  // Only the first three letters count, in any case, so "March" gives 3.
  if (text.size() < 3) return 0;
  for (int m = 0; m < 12; ++m)
    if (Up(text[0]) == Up(kMonth3[m][0]) && Up(text[1]) == Up(kMonth3[m][1]) && Up(text[2]) == Up(kMonth3[m][2]))
      return m + 1;
  return 0;
}

std::string UnixTimeToStr(int64_t secs) {
  Fields f = FieldsOfUnix(secs);
  std::string zone = TimeZoneText().empty() ? "GMT" : TimeZoneText();
  char buf[96];
  // The seconds are split as they stand and the zone text is only appended, so a caller that wants
  // local time must have added the offset already, as UnixTimeNow does. Numbers are not padded:
  // "Fri Mar 15 9:5:3 2024 GMT".
  std::snprintf(buf, sizeof buf, "%s %s %d %d:%d:%d %d %s", kDay3[f.dow], kMonth3[f.mo - 1], f.d, f.h, f.mi, f.s,
                f.y, zone.c_str());
  return buf;
}

TFileTime NowFileTime() {
  auto now = plat::Now();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  int64_t secs = FloorDiv(ms, 1000);
  // The result is local time, not UTC.
  return FileTimeOfUnix(secs + int64_t{LocalOffsetMinutes(secs)} * 60, static_cast<int>(ms - secs * 1000));
}

TDosPacked FileTimeToDosDate(TFileTime ft) {
  Fields f;
  // Years that do not fit the packed form give 0, which is no valid date and so can mean "none".
  if (!FieldsOfFileTime(ft, f) || f.y < 1980 || f.y > 2107) return 0;
  TDosDateTime r{static_cast<uint16_t>(f.y), static_cast<uint16_t>(f.mo), static_cast<uint16_t>(f.d),
                 static_cast<uint16_t>(f.h), static_cast<uint16_t>(f.mi), static_cast<uint16_t>(f.s)};
  return PackDosDateTime(r);
}

TDosPacked FileTimeToPackedDate(TFileTime ft) { return FileTimeToDosDate(ft); }

bool FileDateToFileTime(TMsgStamp stamp, TFileTime& ft) {
  // Stamp 0 means no date and becomes FILETIME 0 with success; the validity test below would
  // refuse it.
  if (stamp == 0) {
    ft = 0;
    return true;
  }
  Fields f = FieldsOfDos(SwapWords(stamp));
  if (!FieldsValid(f)) return false;
  ft = FileTimeOfUnix(UnixOfFields(f));
  return true;
}

// Passing through the packed form rounds an odd second down and turns a year outside 1980 to 2107
// into the "DFE" text.
std::string FileTimeToFtnDate(TFileTime ft) { return MsgDateStr(SwapWords(FileTimeToDosDate(ft))); }

std::string FtnDateOfFileTime(TFileTime ft) {
  Fields f;
  // The packed form serves only as a test of the range; the text is made from the full fields and
  // keeps odd seconds.
  if (FileTimeToDosDate(ft) == 0 || !FieldsOfFileTime(ft, f)) return MsgDateStr(0);
  return FormatFields("dd mmm YY  HH:MM:SS", f);
}

std::string FormatFileTime(std::string_view pattern, TFileTime ft) {
  std::string out;
  if (!FormatFileTimeChecked(pattern, ft, out)) return "DateConvert Error";
  return out;
}

bool FormatFileTimeChecked(std::string_view pattern, TFileTime ft, std::string& out) {
  out.clear();
  Fields f;
  if (!FieldsOfFileTime(ft, f)) return false;
  bool ok = true;
  std::string text = FormatFields(pattern, f, &ok);
  // OUT stays empty when a quote in the pattern is not closed.
  if (ok) out = std::move(text);
  return ok;
}

double FileTimeToDateTime(TFileTime ft) {
  // TDateTime counts days from 1899-12-30, which is day 109205 of the FILETIME epoch.
  constexpr double kTicksPerDay = 864000000000.0;
  return static_cast<double>(ft) / kTicksPerDay - 109205.0;
}

TFileTime DateTimeToFileTime(double dt) {
  // Before 1899-12-30 the whole days count back while the fraction still counts
  // forward from midnight (-1.25 is 1899-12-29 06:00).
  const double days = std::trunc(dt);
  const double frac = std::fabs(dt - days);
  // Rounding to the nearest millisecond absorbs the small error of the binary fraction. For -1.25
  // the sum is day 109204 plus 21600000 ms, six hours.
  const int64_t ms = static_cast<int64_t>(std::llround((days + 109205.0) * 86400000.0 + frac * 86400000.0));
  // Dates before 1601 have no FILETIME and give 0.
  if (ms < 0) return 0;
  return static_cast<TFileTime>(ms) * 10000;
}

double NowDateTime() { return FileTimeToDateTime(NowFileTime()); }

int64_t FileTimeDiffSecs(TFileTime ft1, TFileTime ft2) {
  Fields a, b;
  if (!FieldsOfFileTime(ft1, a) || !FieldsOfFileTime(ft2, b)) return 0;
  // Positive when the second time is the later one. Parts of a second are ignored, so 0.9 s and
  // 1.1 s are one second apart; a time that cannot be split gives 0, as equal times do.
  return (DaysOf(b.y, b.mo, b.d) - DaysOf(a.y, a.mo, a.d)) * 86400 +
         ((b.h * 3600 + b.mi * 60 + b.s) - (a.h * 3600 + a.mi * 60 + a.s));
}

bool GetFileTimeAndSize(const std::string& name, TFileTime& ft, uint32_t& size) {
  TKYFindData f;
  uint32_t rc = DirFindFirst(name, 0xFF, f);
  // The search is closed before the result is looked at, so every return leaves it closed.
  DirFindClose(f);
  if (rc != 0 || (f.Attr & kFaDirectory)) return false;
  // The time handed out is local. TIME and SIZE are left untouched when the call fails.
  ft = FileTimeToLocalFileTime(f.FindData.lastWrite);
  size = f.Size;
  return true;
}

bool FileTimeToSystemTime(TFileTime ft, SYSTEMTIME& st) {
  Fields f;
  // 30827 is the last year a SYSTEMTIME may hold.
  if (!FieldsOfFileTime(ft, f) || f.y > 30827) return false;
  st = SYSTEMTIME{static_cast<uint16_t>(f.y), static_cast<uint16_t>(f.mo), static_cast<uint16_t>(f.dow),
                  static_cast<uint16_t>(f.d), static_cast<uint16_t>(f.h),  static_cast<uint16_t>(f.mi),
                  static_cast<uint16_t>(f.s), static_cast<uint16_t>(f.ms)};
  return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME& st, TFileTime& ft) {
  Fields f;
  f.y = st.wYear, f.mo = st.wMonth, f.d = st.wDay, f.h = st.wHour, f.mi = st.wMinute, f.s = st.wSecond;
  // FILETIME starts in 1601, so earlier years are refused. The weekday in the input is ignored.
  if (f.y < 1601 || !FieldsValid(f) || st.wMilliseconds > 999) return false;
  ft = FileTimeOfUnix(UnixOfFields(f), st.wMilliseconds);
  return true;
}

TFileTime FileTimeToLocalFileTime(TFileTime utc) {
  int64_t secs = static_cast<int64_t>(utc / kTicksPerSec) - kFileTimeUnixOffset;
  // A negative offset wraps in the cast, and the unsigned addition then subtracts it correctly;
  // one hour is 36000000000 ticks.
  return utc + static_cast<TFileTime>(int64_t{LocalOffsetMinutes(secs)} * 60 * kTicksPerSec);
}

TFileTime LocalFileTimeToFileTime(TFileTime local) {
  int64_t secs = static_cast<int64_t>(local / kTicksPerSec) - kFileTimeUnixOffset;
  // The offset in force at the UTC moment found with the offset of the local reading.
  int64_t guess = secs - int64_t{LocalOffsetMinutes(secs)} * 60;
  return local - static_cast<TFileTime>(int64_t{LocalOffsetMinutes(guess)} * 60 * kTicksPerSec);
}

int64_t UnixTimeNow() {
  int64_t now = plat::UnixNow();
  // These are seconds of the local clock, so they differ from UnixTimeUtc by the zone offset.
  return now + int64_t{LocalOffsetMinutes(now)} * 60;
}

// The UTC of this moment, not the local clock less the zone text of the start: the
// offset changes at daylight saving and the text may be "GMT" for any plain zone.
int64_t UnixTimeUtc() { return plat::UnixNow(); }

int64_t SysTimeToUnixSecs(const SYSTEMTIME& st) {
  // No field is checked, so the month must be 1 to 12; milliseconds are dropped.
  return DaysOf(st.wYear, st.wMonth, st.wDay) * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
}

void UnixSecsToSysTime(int64_t secs, SYSTEMTIME& st) {
  Fields f = FieldsOfUnix(secs);
  // Clears the weekday and the milliseconds, which are not filled in below.
  st = SYSTEMTIME{};
  st.wYear = static_cast<uint16_t>(f.y);
  st.wMonth = static_cast<uint16_t>(f.mo);
  st.wDay = static_cast<uint16_t>(f.d);
  st.wHour = static_cast<uint16_t>(f.h);
  st.wMinute = static_cast<uint16_t>(f.mi);
  st.wSecond = static_cast<uint16_t>(f.s);
}

std::string ZoneOffsetText(int minutes) {
  int a = minutes < 0 ? -minutes : minutes;
  char buf[16];
  // A positive offset has no sign: 330 gives "0530" and -210 gives "-0330".
  std::snprintf(buf, sizeof buf, "%s%02d%02d", minutes < 0 ? "-" : "", a / 60, a % 60);
  return buf;
}

std::string GetTimeZoneText() {
  // Sets the C library's daylight variable, which is read below.
  tzset();
  int offset = LocalOffsetMinutes(plat::UnixNow());
  // "GMT" is used only for a zone without daylight saving rules; one that has them gives "0000"
  // while its offset is 0.
  if (daylight == 0 && offset == 0) return "GMT";
  return ZoneOffsetText(offset);
}

int ZoneTextToMinutes(std::string_view text) {
  static const struct {
    const char* name;
    int minutes;
  } kZones[] = {{"UT", 0},      {"UTC", 0},     {"GMT", 0},     {"EST", -300}, {"EDT", -240}, {"CST", -360},
                {"CDT", -300},  {"MST", -420},  {"MDT", -360},  {"PST", -480}, {"PDT", -420}};
  for (const auto& z : kZones)
    if (text == z.name) return z.minutes;
  if (text.empty()) return 0;
  int v = IntOf(text);
  // Hours and minutes are split from the decimal number, and both parts keep its sign: "-0330" is
  // -330, giving -30 + -3 * 60 = -210.
  return v % 100 + (v / 100) * 60;
}

const std::string& TimeZoneText() {
  // The once flag lets several threads ask first at the same time while only one of them writes
  // the text.
  std::call_once(g_zoneOnce, [] { g_zoneText = GetTimeZoneText().substr(0, 10); });
  return g_zoneText;
}

void InitTimeZone() {
  (void)TimeZoneText();
  // The call above uses up the once flag, so a later first use cannot write the text again. This
  // assignment is not covered by the flag and must not run while another thread reads the text.
  g_zoneText = GetTimeZoneText().substr(0, 10);
}

void ShiftFileTime(int minutes, TFileTime& ft) {
  if (minutes == 0) return;
  Fields f;
  if (!FieldsOfFileTime(ft, f)) return;
  // The offset is subtracted, which turns a local time of that zone into UTC: 12:00 with 60
  // minutes becomes 11:00. Ticks below a millisecond are lost, except with offset 0, where the
  // time is left untouched.
  ft = FileTimeOfUnix(UnixOfFields(f) - int64_t{minutes} * 60, f.ms);
}

void AdjustFileTimeToZone(std::string_view zoneText, TFileTime& ft) {
  if (!zoneText.empty()) ShiftFileTime(ZoneTextToMinutes(zoneText), ft);
}

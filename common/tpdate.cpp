/*
 * Converts between calendar dates, day numbers, seconds of the day and texts laid out by a picture
 * such as "dd/mm/yyyy". Parsing reads each field at the place its letter has in the picture,
 * checks the values and joins them into one number; formatting splits the number and writes digits
 * over the letters. Failures travel as kBadDate and kBadTime, which the formatters show as blank
 * fields. Apart from the name tables, the only state kept is the year and month taken from the
 * clock on first use.
 */
#include "common/tpdate.h"

#include <algorithm>

#include "platform/clock.h"

const char* const kEnglishMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
const char* const kEnglishWeekdays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};

namespace {

struct Defaults {
  int year, month;
};

// The clock is read once, on the first call, and the result is kept until the program ends. A
// program that runs past New Year goes on using the old year as its default, while TodayNum reads
// the clock anew.
const Defaults& StartDefaults() {
  static const Defaults d = [] {
    std::tm tm = plat::LocalNow();
    return Defaults{tm.tm_year + 1900, tm.tm_mon + 1};
  }();
  return d;
}

std::string_view Cut20(std::string_view s) { return s.substr(0, std::min<size_t>(20, s.size())); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// First position and length of the field of Letter (lower case sought first); npos when absent.
struct Field {
  size_t pos = std::string_view::npos;
  size_t len = 0;
};

// Letter must be given in lower case. A lower-case match wins even if an upper-case one stands
// earlier, and the run may mix cases: in "dd/mm/yyyy" the letter y gives position 6 and length 4,
// in "MMmm" the letter m gives 2 and 2.
Field FindField(std::string_view pic, char letter) {
  Field f;
  size_t p = pic.find(letter);
  if (p == std::string_view::npos) p = pic.find(static_cast<char>(letter - 'a' + 'A'));
  if (p == std::string_view::npos) return f;
  f.pos = p;
  size_t e = p;
  while (e < pic.size() && Lower(pic[e]) == letter) ++e;
  f.len = e - p;
  return f;
}

enum class Read { Absent, Ok, Invalid };

// Reads a field of Text at the positions of Letter in Pic (blanks skipped, decimal).
Read ReadField(std::string_view pic, std::string_view text, char letter, int& value) {
  Field f = FindField(pic, letter);
  if (f.pos == std::string_view::npos || text.size() != pic.size()) return Read::Absent;
  int64_t v = 0;
  bool any = false;
  for (size_t i = f.pos; i < f.pos + f.len; ++i) {
    char c = text[i];
    if (c == ' ') continue;
    if (c < '0' || c > '9') return Read::Invalid;
    v = v * 10 + (c - '0');
    // The limit stops a long run of digits before v can overflow and keeps the cast to int exact.
    if (v > 1000000) return Read::Invalid;
    any = true;
  }
  if (!any) return Read::Invalid;
  value = static_cast<int>(v);
  return Read::Ok;
}

// Writes Value right-aligned into the field of Letter; Blank leaves every position blank.
void FillField(std::string& out, std::string_view pic, char letter, int value, bool blank) {
  Field f = FindField(pic, letter);
  if (f.pos == std::string_view::npos) return;
  std::string digits = blank ? std::string() : std::to_string(value);
  for (size_t k = 0; k < f.len; ++k) {
    size_t i = f.pos + f.len - 1 - k;
    if (k < digits.size()) out[i] = digits[digits.size() - 1 - k];
    else if (blank) out[i] = ' ';
    else out[i] = (pic[i] >= 'a' && pic[i] <= 'z') ? '0' : ' ';
  }
}

void SetLetter(std::string& out, std::string_view pic, char letter, char value) {
  Field f = FindField(pic, letter);
  if (f.pos != std::string_view::npos) out[f.pos] = value;
}

}  // namespace

int DefaultYear() { return StartDefaults().year; }
int DefaultMonth() { return StartDefaults().month; }

// With the pivot at 1980, 79 becomes 2079 and 80 becomes 1980. Negative years and years from 100
// up pass unchanged, so a second call does no harm.
int FullYear(int year) {
  if (year >= 0 && year < 100) return (1900 + year < CenturyPivot) ? 2000 + year : 1900 + year;
  return year;
}

bool IsLeapYear(int year) { return year % 4 == 0 && year % 4000 != 0 && (year % 100 != 0 || year % 400 == 0); }

// An unknown month has length 0, which no day from 1 up can satisfy.
int MonthLength(int month, int year) {
  switch (month) {
    case 2: return IsLeapYear(FullYear(year)) ? 29 : 28;
    case 4: case 6: case 9: case 11: return 30;
    case 1: case 3: case 5: case 7: case 8: case 10: case 12: return 31;
    default: return 0;
  }
}

bool ValidDate(int day, int month, int year) {
  year = FullYear(year);
  if (day < 1 || month < 1 || month > 12 || year < 1900 || year > 2078) return false;
  return day <= MonthLength(month, year);
}

TDayNum DayNumOf(int day, int month, int year) {
  year = FullYear(year);
  if (!ValidDate(day, month, year)) return kBadDate;
  if (year == 1900 && month <= 2) return static_cast<TDayNum>(month == 1 ? day - 1 : day + 30);
  // Counts months from March, so that a leap day ends the counting year and does not shift later
  // months. For 1970-01-01 mp is 10 and yp is 69: 306 + 25202 + 1 + 58 = 25567. The plain
  // four-year cycle of 1461 days suffices, since 2000 is a leap year and 2100 is out of range.
  int mp = month > 2 ? month - 3 : month + 9;
  int yp = year - 1900 - (month <= 2 ? 1 : 0);
  return static_cast<TDayNum>((mp * 153 + 2) / 5 + (yp * 1461) / 4 + day + 58);
}

void SplitDayNum(TDayNum dayNum, int& day, int& month, int& year) {
  if (dayNum == kBadDate) {
    day = month = year = 0;
    return;
  }
  if (dayNum <= 30) {
    year = 1900, month = 1, day = dayNum + 1;
    return;
  }
  if (dayNum <= 58) {
    year = 1900, month = 2, day = dayNum - 30;
    return;
  }
  // Reverses DayNumOf and needs a day from 59 up, as 58 would make c negative. For 25567 c is
  // 102035, which gives year 69 and a remainder of 1226; that becomes 306 * 5 + 2 = 1532, so month
  // 10 and day 1, shifted to January 1970.
  int32_t c = 4 * static_cast<int32_t>(dayNum) - 233;
  year = c / 1461;
  c = ((c % 1461) / 4) * 5 + 2;
  month = c / 153;
  day = (c % 153 + 5) / 5;
  if (month > 9) {
    month -= 9;
    ++year;
  } else {
    month += 3;
  }
  year += 1900;
}

// Day 0 was a Monday, hence the added 1. kBadDate is not recognised here, so the caller has to
// rule it out.
int DayNumToWeekday(TDayNum dayNum) { return (dayNum + 1) % 7; }

TDayNum TodayNum() {
  std::tm tm = plat::LocalNow();
  return DayNumOf(tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

// The outer remainder turns 23:59:60, which joins to 86400, into 0.
int32_t JoinSeconds(int h, int m, int s) { return ((h % 24) * 3600 + m * 60 + s) % 86400; }

void SplitSeconds(int32_t secs, int& h, int& m, int& s) {
  if (secs < 0) {
    h = m = s = 0;
    return;
  }
  h = secs / 3600;
  m = (secs % 3600) / 60;
  s = secs % 60;
}

bool ValidTime(int h, int m, int s) { return h >= 0 && h <= 23 && m >= 0 && m <= 60 && s >= 0 && s <= 60; }

int32_t NowSeconds() {
  std::tm tm = plat::LocalNow();
  return JoinSeconds(tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int32_t AddToTimeOfDay(int32_t secs, int h, int m, int s) { return (secs + JoinSeconds(h, m, s)) % 86400; }

// The minutes decide, with 30 rounding up. 23:30 becomes 24 * 3600 and wraps to 0, and the change
// of day is not reported.
int32_t RoundTimeToHour(int32_t secs, bool truncate) {
  int32_t hour = secs / 3600;
  if (!truncate && (secs % 3600) / 60 >= 30) ++hour;
  return (hour * 3600) % 86400;
}

int32_t RoundTimeToMinute(int32_t secs, bool truncate) {
  int32_t minute = secs / 60;
  if (!truncate && secs % 60 >= 30) ++minute;
  return (minute * 60) % 86400;
}

void DateTimeStampDiff(const TDateTimeStamp& a, const TDateTimeStamp& b, uint16_t& days, int32_t& secs) {
  TDateTimeStamp x = a, y = b;
  // Puts the earlier stamp first, so the result is the distance in either argument order and the
  // borrow below cannot make d negative. Day 10 at 82800 and day 11 at 3600 give s = -79200, which
  // becomes 7200 with d = 0.
  if (x.day > y.day || (x.day == y.day && x.secs > y.secs)) std::swap(x, y);
  int32_t d = static_cast<int32_t>(y.day) - x.day;
  int32_t s = y.secs - x.secs;
  if (s < 0) {
    s += 86400;
    --d;
  }
  days = static_cast<uint16_t>(d);
  secs = s;
}

// Division truncates towards zero, so a negative remainder is moved up by one day: day 10 at 3600
// plus -7200 seconds gives -3600, hence 82800 on day 9. Both fields of a are read before b is
// written, so they may be the same object.
void IncDateTimeStamp(const TDateTimeStamp& a, int32_t days, int32_t secs, TDateTimeStamp& b) {
  int64_t total = static_cast<int64_t>(a.secs) + secs;
  int64_t d = static_cast<int64_t>(a.day) + days + total / 86400;
  total %= 86400;
  if (total < 0) {
    total += 86400;
    --d;
  }
  b.day = static_cast<TDayNum>(d);
  b.secs = static_cast<int32_t>(total);
}

TDayNum ParseDatePic(std::string_view picture, std::string_view text) {
  std::string_view pic = Cut20(picture), t = Cut20(text);
  // Fields missing from the picture take these values, so "mm/yyyy" yields the first day of the
  // month.
  int month = DefaultMonth(), day = 1, year = DefaultYear();
  if (ReadField(pic, t, 'm', month) == Read::Invalid) return kBadDate;
  if (ReadField(pic, t, 'd', day) == Read::Invalid) return kBadDate;
  if (ReadField(pic, t, 'y', year) == Read::Invalid) return kBadDate;
  if (!ValidDate(day, month, year)) return kBadDate;
  return DayNumOf(day, month, year);
}

std::string FormatDatePic(std::string_view picture, TDayNum dayNum) {
  std::string_view pic = Cut20(picture);
  std::string out(pic);
  int day, month, year;
  SplitDayNum(dayNum, day, month, year);
  bool blank = dayNum == kBadDate;
  // The places are looked up in pic and not in out, whose letters are being overwritten. A bad
  // date blanks the fields but keeps the separators.
  FillField(out, pic, 'm', month, blank);
  FillField(out, pic, 'd', day, blank);
  FillField(out, pic, 'y', year, blank);
  return out;  // the date separator is '/'
}

std::string TodayPic(std::string_view picture) { return FormatDatePic(picture, TodayNum()); }

int32_t ParseTimePic(std::string_view picture, std::string_view text) {
  std::string_view pic = Cut20(picture), t = Cut20(text);
  int h = 0, m = 0, s = 0;
  if (ReadField(pic, t, 'h', h) == Read::Invalid) return kBadTime;
  if (ReadField(pic, t, 'm', m) == Read::Invalid) return kBadTime;
  if (ReadField(pic, t, 's', s) == Read::Invalid) return kBadTime;
  auto charAt = [&](size_t p) -> char {
    char c = p < t.size() ? t[p] : ' ';
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  };
  // A blank marker counts as a.m. The hour 12 becomes 0 in the morning and stays 12 after noon:
  // "12:30am" under "hh:mmte" gives 1800.
  if (size_t tp = pic.find('t'); tp != std::string_view::npos) {
    char c = charAt(tp);
    if (c == ' ' || c == 'A') {
      if (h == 12) h = 0;
      else if (h < 1 || h > 11) return kBadTime;
    } else if (c == 'P') {
      if (h <= 11) h += 12;
      else if (h != 12) return kBadTime;
    } else {
      return kBadTime;
    }
  }
  if (size_t ep = pic.find('e'); ep != std::string_view::npos) {
    char c = charAt(ep);
    if (c != ' ' && c != 'M') return kBadTime;
  }
  if (!ValidTime(h, m, s)) return kBadTime;
  return JoinSeconds(h, m, s);
}

std::string FormatTimePic(std::string_view picture, int32_t secs) {
  std::string_view pic = Cut20(picture);
  std::string out(pic);
  bool blank = secs < 0;
  int h, m, s;
  SplitSeconds(secs, h, m, s);
  bool twelve = FindField(pic, 't').pos != std::string_view::npos;
  bool pm = h >= 12;
  int shown = h;
  // Hours 0 and 12 both show as 12 and 13 shows as 1, so 0 seconds under "hh:mmte" reads
  // "12:00am".
  if (twelve) shown = h % 12 == 0 ? 12 : h % 12;
  FillField(out, pic, 'h', shown, blank);
  FillField(out, pic, 'm', m, blank);
  FillField(out, pic, 's', s, blank);
  if (twelve) SetLetter(out, pic, 't', blank ? ' ' : (pm ? 'p' : 'a'));
  SetLetter(out, pic, 'e', blank ? ' ' : 'm');
  return out;  // the time separator is ':'
}

std::string NowPic(std::string_view picture) { return FormatTimePic(picture, NowSeconds()); }

// Bit 0 is Sunday and bit 7 is ignored. Mask 0x0A gives "-M-W---" in style 0 and "Mon Wed " with
// its closing blank in style 1.
std::string DayMaskToStr(uint8_t mask, int style) {
  std::string out;
  if (style == 0) {
    for (int d = 0; d < 7; ++d) out += (mask & (1u << d)) ? kEnglishWeekdays[d][0] : '-';
  } else if (style == 1) {
    for (int d = 0; d < 7; ++d)
      if (mask & (1u << d)) out += std::string(kEnglishWeekdays[d], 3) + ' ';
  }
  return out;
}

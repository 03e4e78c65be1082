/*
 * Keeps the event records in kEventFile and works out which event a line is in, which one follows
 * and how long it is until a start. The selections load the whole file, filter the records by
 * line, weekday and yearly date range, and compare the working times RunStart and RunEnd, which
 * the read rule fills from the stored times. SecsToEventStart turns such a RunStart into real
 * seconds through LocalWallInstant. The functions that open the file hold g_eventMu, which is not
 * recursive, so a helper called under it must not lock it again.
 */
#include "ftn/eventlib.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/datelib.h"
#include "common/fiolib.h"
#include "common/querecs.h"
#include "platform/clock.h"

namespace {

// The event lock: every access to KZEVTS.DAT in this process.
std::mutex g_eventMu;

constexpr int32_t kDaySecs = 86400;

std::string EventPath() { return AddBackSlash(SystemDir()) + kEventFile; }

// InWindow leaves out the stop second and the current time is cut to the minute, so a stop of
// 86340 (23:59) would lose the last minute of the day; 86399 keeps it. The selections may then
// change RunStart and RunEnd while StartTime and StopTime keep the event's own window.
void ApplyReadRule(TEventRec& rec) {
  if (rec.StopTime == 86340) rec.StopTime = 86399;
  rec.RunStart = rec.StartTime;
  rec.RunEnd = rec.StopTime;
}

// Every record of the file, read under the file lock (the caller holds the event lock).
bool ReadAllEvents(std::vector<TEventRec>& out) {
  plat::File f;
  if (OpenLockedFile(f, EventPath(), true, false) != 0) return false;
  TEventRec rec;
  for (uint64_t i = 0; ReadQueEntry(f, i, rec); ++i) {
    ApplyReadRule(rec);
    out.push_back(rec);
  }
  CloseLockedFile(f, true);
  return true;
}

// (month, day) as month * 100 + day; a stored 0 is the given default.
int MonthDayKey(uint16_t dayNum, int defaultKey) {
  // A date that is not set leaves that end of the range open, as the caller passes 101 or 1231.
  if (dayNum == 0 || dayNum == kBadDate) return defaultKey;
  int d, m, y;
  SplitDayNum(dayNum, d, m, y);
  // The year is dropped, so a range recurs yearly: 5 March gives 305 in any year.
  return m * 100 + d;
}

// start <= now < stop; over midnight when stop < start; empty when equal.
bool InWindow(int32_t start, int32_t stop, int32_t now) {
  if (start < stop) return start <= now && now < stop;
  // From 22:00 to 02:00 (79200 to 7200), 01:00 (3600) is inside through the second test.
  if (start > stop) return now >= start || now < stop;
  return false;
}

struct Today {
  TDayNum day;
  int month;
  int key;       // month * 100 + day
  int weekday;   // 0 Sunday
  int32_t now;   // seconds, truncated to the minute
};

Today GetToday() {
  Today t;
  t.day = TodayNum();
  int d, m, y;
  SplitDayNum(t.day, d, m, y);
  t.month = m;
  t.key = m * 100 + d;
  t.weekday = DayNumToWeekday(t.day);
  t.now = RoundTimeToMinute(NowSeconds(), true);
  return t;
}

// The tests both selections share. A record line of -1 or 0 stands for all lines, and bit 0 of
// DayMask is Sunday.
bool PassesCommon(const TEventRec& rec, int16_t line, const Today& t) {
  if (!rec.Active) return false;
  const int16_t el = rec.Line;
  if (el != -1 && el != 0 && el != line) return false;
  if (!(rec.DayMask & (1u << t.weekday))) return false;
  const int from = MonthDayKey(rec.StartDate, 101);
  const int to = MonthDayKey(rec.StopDate, 1231);
  if (from <= to) return from <= t.key && t.key <= to;
  // A range from 1 November to 28 February has the keys 1101 and 228: 24 December (1224) passes by
  // the first test, 15 January (115) by the second, and 1 June (601) by neither.
  return t.key >= from || t.key <= to;  // over New Year
}

int MonthOf(uint16_t dayNum) {
  // 0 equals no real month, so an event without a last run date counts as not yet run this month.
  if (dayNum == kBadDate) return 0;
  int d, m, y;
  SplitDayNum(dayNum, d, m, y);
  return m;
}

}  // namespace

void InitEventRec(int16_t eventNr, TEventRec& rec, const TKZConfig& cfg) {
  rec = TEventRec{};
  rec.EventNr = static_cast<uint16_t>(eventNr);
  rec.DayMask = 255;
  rec.RepeatKind = kRepeatDaily;
  rec.Kind = 1;
  rec.Flags = kEvScan | kEvToss | kEvFreq;
  rec.Slide = 0;
  rec.StartTime = 0;
  rec.StopTime = 86399;
  // Only month and day are compared later, so these two dates mean the whole year, whatever year
  // it is.
  rec.StartDate = DayNumOf(1, 1, 1996);
  rec.StopDate = DayNumOf(31, 12, 1996);
  rec.MaxCost = -1;
  rec.TrimDays = 4;
  rec.Line = 0;
  rec.MinRate = 1200;
  rec.BusyRedials = cfg.BusyLimit;
  rec.TimeoutRedials = cfg.DialFailLimit;
  rec.BadConnRedials = cfg.BadConnectLimit;
  rec.UnreliableLimit = cfg.UnreliableLimit;
}

bool ReadEventRec(uint16_t index, TEventRec& rec) {
  std::lock_guard<std::mutex> lock(g_eventMu);
  plat::File f;
  if (OpenLockedFile(f, EventPath(), true, false) != 0) return false;
  TEventRec r;
  bool ok = ReadQueEntry(f, index, r);
  CloseLockedFile(f, true);
  if (!ok) return false;
  ApplyReadRule(r);
  // The caller's record is touched only after a successful read.
  rec = r;
  return true;
}

// Replaces the first record with the same EventNr in place. Nothing is appended: an unknown number
// gives false. Search and write happen under one file lock, so the index found still belongs to
// that record when it is written.
bool WriteEventRec(const TEventRec& rec) {
  std::lock_guard<std::mutex> lock(g_eventMu);
  plat::File f;
  if (OpenLockedFile(f, EventPath(), true, false) != 0) return false;
  bool ok = false;
  TEventRec r;
  const uint16_t nr = rec.EventNr;
  for (uint64_t i = 0; ReadQueEntry(f, i, r); ++i) {
    if (r.EventNr != nr) continue;
    ok = WriteQueEntry(f, i, rec);
    break;
  }
  CloseLockedFile(f, true);
  return ok;
}

std::string GetEventTitle(int16_t eventNr) {
  std::lock_guard<std::mutex> lock(g_eventMu);
  plat::File f;
  if (OpenUntypedFile(f, EventPath(), 64) != 0) return {};
  std::string title;
  TEventRec r;
  for (uint64_t i = 0; ReadQueEntry(f, i, r); ++i) {
    if (r.EventNr != static_cast<uint16_t>(eventNr)) continue;
    title = r.Title.str();
    break;
  }
  CloseUntypedFile(f);
  return title;
}

// Among the windows open now, the one that began last wins, so a short event inside a long one
// takes over. An hourly event goes before both: the first in file order that passes ends the
// search. Out is left alone when nothing is found.
bool GetCurrentEvent(int16_t line, TEventRec& out) {
  std::lock_guard<std::mutex> lock(g_eventMu);
  std::vector<TEventRec> all;
  if (!ReadAllEvents(all)) return false;
  const Today t = GetToday();
  const TEventRec* best = nullptr;
  TEventRec hourly;
  int32_t bestDist = kDaySecs;
  for (TEventRec& rec : all) {
    if (!PassesCommon(rec, line, t)) continue;
    if (!InWindow(rec.RunStart, rec.RunEnd, t.now)) continue;
    const int32_t step = int32_t{rec.HourStep} * 3600;
    // A once-only event that has had its run for the period is passed over; the continue
    // statements in the switch go on to the next record. Once-only events of a repeat kind not
    // named here are not selected at all.
    if (rec.Flags & kEvOnce) {
      bool ranToday = rec.LastRunDate == t.day;
      switch (rec.RepeatKind) {
        case kRepeatDaily:
          if (ranToday) continue;
          break;
        case kRepeatMonthly:
          if (MonthOf(rec.LastRunDate) == t.month) continue;
          break;
        case kRepeatHourly: {
          // With a step of 2 hours and a last run today at 14:25, the block runs from 14:00 until
          // 16:00.
          int32_t from = RoundTimeToHour(rec.LastRunTime, true);
          if (ranToday && t.now >= from && t.now < from + step) continue;
          break;
        }
        default:
          continue;
      }
    }
    if (rec.RepeatKind == kRepeatHourly) {
      rec.RunStart = RoundTimeToHour(t.now, true);
      // The end wraps at midnight: at 23:10 with a step of 2 the window is 82800 to 3600.
      rec.RunEnd = (rec.RunStart + step) % kDaySecs;
      hourly = rec;
      best = &hourly;
      break;
    }
    int32_t dist = t.now - rec.RunStart;
    // At 01:00 a window begun at 22:00 gives 3600 - 79200 + 86400 = 10800, three hours ago.
    if (dist < 0) dist += kDaySecs;  // a window begun before midnight
    // On equal starts the later record in the file wins.
    if (dist <= bestDist) {
      bestDist = dist;
      best = &rec;
    }
  }
  if (!best) return false;
  out = *best;
  return true;
}

// Picks the start nearest ahead of now, leaving out the event the caller is in. On equal offsets
// the earlier record in the file stays, the reverse of GetCurrentEvent.
bool GetNextEvent(int16_t line, int16_t curEventNr, TEventRec& out) {
  std::lock_guard<std::mutex> lock(g_eventMu);
  std::vector<TEventRec> all;
  if (!ReadAllEvents(all)) return false;
  const Today t = GetToday();
  const TEventRec* best = nullptr;
  int32_t bestOffset = 0;
  for (TEventRec& rec : all) {
    if (!PassesCommon(rec, line, t)) continue;
    if (rec.EventNr == static_cast<uint16_t>(curEventNr)) continue;
    if ((rec.Flags & kEvOnce) && rec.RepeatKind == kRepeatDaily && rec.LastRunDate == t.day) continue;
    if (rec.RepeatKind == kRepeatHourly) {
      const int32_t step = int32_t{rec.HourStep} * 3600;
      int32_t base = t.now;
      // A run still within its step counts from the run, not from now. Step 2, run at 14:25, now
      // 15:00: next is 16:25, and the window below becomes 16:00 to 17:00.
      if (rec.LastRunDate == t.day && t.now >= rec.LastRunTime && t.now < rec.LastRunTime + step)
        base = rec.LastRunTime;
      int32_t next = (base + step) % kDaySecs;
      // RunEnd still holds the event's own stop time here, so this test must come before the two
      // assignments that replace it.
      if (!InWindow(rec.StartTime, rec.RunEnd, next)) continue;
      rec.RunStart = RoundTimeToHour(next, true);
      rec.RunEnd = rec.RunStart + 3600;
    }
    int32_t offset = rec.RunStart - t.now;
    if (offset < 0) offset += kDaySecs;  // tomorrow
    if (!best || offset < bestOffset) {
      best = &rec;
      bestOffset = offset;
    }
  }
  if (!best) return false;
  out = *best;
  return true;
}

namespace {

// A broken-down local time as seconds on a scale without zone offsets, so
// that two wall-clock readings compare as they read.
int64_t WallKey(const std::tm& tm) {
  // Only the calendar fields are copied: the daylight flag and zone offset of the source must not
  // enter the comparison.
  std::tm t{};
  t.tm_year = tm.tm_year;
  t.tm_mon = tm.tm_mon;
  t.tm_mday = tm.tm_mday;
  t.tm_hour = tm.tm_hour;
  t.tm_min = tm.tm_min;
  t.tm_sec = tm.tm_sec;
  return static_cast<int64_t>(timegm(&t));
}

int64_t WallKeyAt(int64_t t) { return WallKey(plat::LocalTimeOf(t)); }

}  // namespace

// Turns a local day and second of the day into a real instant. Where the clock shows that time
// twice, the first pass later than After is taken; if none is later, the last one is returned, so
// the result may lie at or before After.
int64_t LocalWallInstant(TDayNum day, int32_t secs, int64_t after) {
  int d, m, y;
  SplitDayNum(day, d, m, y);
  std::tm base{};
  base.tm_year = y - 1900;
  base.tm_mon = m - 1;
  // Secs may reach a full day: a start of 86399 rounded up to the minute is 86400 and becomes
  // 00:00 of the next day.
  base.tm_mday = d + secs / kDaySecs;
  secs %= kDaySecs;
  base.tm_hour = secs / 3600;
  base.tm_min = secs / 60 % 60;
  base.tm_sec = secs % 60;
  const int64_t want = WallKey(base);  // timegm normalises a day past the month's end
  // The reading in standard and in daylight time: where the clock passes it
  // once, one of them reads back; where it passes it twice (the hour the clock
  // goes back), both do; in the hour the clock skips, neither does.
  int64_t cand[2];
  std::vector<int64_t> valid;
  for (int dst = 0; dst <= 1; ++dst) {
    std::tm t = base;
    t.tm_isdst = dst;
    cand[dst] = static_cast<int64_t>(mktime(&t));
    // mktime may shift a time that does not fit the daylight flag given, so a candidate counts
    // only if it reads back as the time wanted.
    if (WallKeyAt(cand[dst]) == want) valid.push_back(cand[dst]);
  }
  if (!valid.empty()) {
    std::sort(valid.begin(), valid.end());
    for (int64_t v : valid)
      if (v > after) return v;
    return valid.back();
  }
  // Skipped: the first moment the clock reads later than it, found between
  // the two readings.
  int64_t lo = std::min(cand[0], cand[1]), hi = std::max(cand[0], cand[1]);
  // The search below needs an upper end that reads no earlier than the time wanted.
  if (WallKeyAt(hi) < want) return hi;
  // Hi keeps reading at or past the time wanted while the range halves. If the clock jumps from
  // 02:00 to 03:00 and 02:30 is wanted, the two candidates read 01:30 and 03:30, and the search
  // ends at 03:00.
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (WallKeyAt(mid) >= want)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// Gives the wait until the event starts on the first day its DayMask allows, today included.
// DefaultSecs comes back when today is allowed but the start is reached or past, and when the mask
// has no weekday set.
int32_t SecsToEventStart(int32_t defaultSecs, const TEventRec& rec) {
  const int64_t now = plat::UnixNow();
  const std::tm tm = plat::LocalTimeOf(now);
  const TDayNum today = DayNumOf(tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  const int wd = DayNumToWeekday(today);
  // The event is current from the minute its start falls in on (the
  // selection compares whole minutes), so the wait ends at that minute.
  const int32_t start = (rec.RunStart + 59) / 60 * 60;
  // Seconds of real time: the clock may go forward or back on the way.
  auto until = [&](int d) {
    // At 01:00 on a night when the clock skips an hour, a start at 04:00 is 7200 seconds away, not
    // 10800.
    const int64_t at = LocalWallInstant(static_cast<TDayNum>(today + d), start, now);
    return static_cast<int32_t>(std::min<int64_t>(at - now, INT32_MAX));
  };
  if (rec.DayMask & (1u << wd)) {
    const int32_t left = until(0);
    return left > 0 ? left : defaultSecs;
  }
  // Six days are enough, since the seventh is today's weekday again, which was tested above.
  for (int d = 1; d <= 6; ++d)
    if (rec.DayMask & (1u << ((wd + d) % 7))) return until(d);
  return defaultSecs;
}

std::string EventFlagsToStr(int32_t flags) {
  static const struct {
    int32_t bit;
    const char* text;
  } kTexts[] = {
      {kEvScan, "Scan,"},           {kEvToss, " Toss,"},         {kEvNoAkas, " NoAkas,"},
      {kEvNoHuman, " NoHuman,"},    {kEvNoFAT, " NoFAT,"},       {kEvNoEchos, " NoEchos,"},
      {kEvReset, " Reset,"},        {kEvOnce, " Once,"},         {kEvFreq, " Freq,"},
      {kEvPickUp, " PickUp,"},      {kEvNoFax, " NoFax,"},       {kEvNoAnswer, " NoAnswer,"},
      {kEvMusic, " Music,"},        {kEvClearStats, " ClearStats,"}, {kEvTrimLogs, " TrimLogs,"},
      {kEvAreaFixNotify, " AreaFixNotify,"}, {kEvFileFixNotify, " FileFixNotify,"}, {kEvCM, " CM,"},
      {kEvNonCM, " NonCM,"},
  };
  std::string s;
  for (const auto& t : kTexts)
    if (flags & t.bit) s += t.text;
  // The texts bring their own separators, so the ends are tidied here: Toss with Freq builds "
  // Toss, Freq," and returns "Toss, Freq". No known flag gives an empty string.
  if (!s.empty() && s.back() == ',') s.pop_back();
  return StrTrimLead(s);
}

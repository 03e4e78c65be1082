#include "ftn/eventlib.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "common/datelib.h"
#include "common/fiolib.h"
#include "common/querecs.h"

namespace {

// The event lock: every access to KZEVTS.DAT in this process.
std::mutex g_eventMu;

constexpr int32_t kDaySecs = 86400;

std::string EventPath() { return AddBackSlash(SystemDir()) + kEventFile; }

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
  if (dayNum == 0 || dayNum == kBadDate) return defaultKey;
  int d, m, y;
  SplitDayNum(dayNum, d, m, y);
  return m * 100 + d;
}

// start <= now < stop; over midnight when stop < start; empty when equal.
bool InWindow(int32_t start, int32_t stop, int32_t now) {
  if (start < stop) return start <= now && now < stop;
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

bool PassesCommon(const TEventRec& rec, int16_t line, const Today& t) {
  if (!rec.Active) return false;
  const int16_t el = rec.Line;
  if (el != -1 && el != 0 && el != line) return false;
  if (!(rec.DayMask & (1u << t.weekday))) return false;
  const int from = MonthDayKey(rec.StartDate, 101);
  const int to = MonthDayKey(rec.StopDate, 1231);
  if (from <= to) return from <= t.key && t.key <= to;
  return t.key >= from || t.key <= to;  // over New Year
}

int MonthOf(uint16_t dayNum) {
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
  rec = r;
  return true;
}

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
      rec.RunEnd = (rec.RunStart + step) % kDaySecs;
      hourly = rec;
      best = &hourly;
      break;
    }
    int32_t dist = t.now - rec.RunStart;
    if (dist < 0) dist += kDaySecs;  // a window begun before midnight
    if (dist <= bestDist) {
      bestDist = dist;
      best = &rec;
    }
  }
  if (!best) return false;
  out = *best;
  return true;
}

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
      if (rec.LastRunDate == t.day && t.now >= rec.LastRunTime && t.now < rec.LastRunTime + step)
        base = rec.LastRunTime;
      int32_t next = (base + step) % kDaySecs;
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

int32_t SecsToEventStart(int32_t defaultSecs, const TEventRec& rec) {
  const TDayNum today = TodayNum();
  const int wd = DayNumToWeekday(today);
  const int32_t now = NowSeconds();
  const int32_t start = rec.RunStart;
  if (rec.DayMask & (1u << wd)) return start >= now ? start - now : defaultSecs;
  for (int d = 1; d <= 6; ++d)
    if (rec.DayMask & (1u << ((wd + d) % 7))) return d * kDaySecs + start - now;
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
  if (!s.empty() && s.back() == ',') s.pop_back();
  return StrTrimLead(s);
}

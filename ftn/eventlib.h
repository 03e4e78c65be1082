// EventLib: the mailer's schedule. KZEVTS.DAT in the system directory (SystemDir())
// holds 238-byte TEventRec records; this unit reads and writes them and decides
// which event is current for a line and which comes next.
//
// Windows: start <= now < stop; a window whose stop lies before its start runs
// over midnight; a window whose stop equals its start is empty. Date ranges are
// compared by (month, day); a range whose end lies before its start runs over New
// Year. All access in a process goes through one lock; processes take the file's
// lock (OpenLockedFile).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/cfglib.h"
#include "common/strlib.h"
#include "common/tpdate.h"

inline constexpr const char* kEventFile = "KZEVTS.DAT";

// Event flag bits (TEventRec.Flags).
enum : int32_t {
  kEvScan = 1, kEvToss = 2, kEvNoAkas = 4, kEvNoHuman = 8, kEvNoFAT = 16, kEvNoEchos = 32, kEvFreq = 64,
  kEvPickUp = 128, kEvNoFax = 256, kEvNoAnswer = 1024, kEvMusic = 2048, kEvOnce = 4096, kEvReset = 8192,
  kEvClearStats = 0x4000, kEvTrimLogs = 0x200000, kEvAreaFixNotify = 0x400000, kEvFileFixNotify = 0x800000,
  kEvCM = 0x1000000, kEvNonCM = 0x2000000,
};
// Repeat kinds.
enum : uint8_t { kRepeatDaily = 0, kRepeatMonthly = 1, kRepeatHourly = 2, kRepeatYearly = 3 };

#pragma pack(push, 1)
struct TEventRec {
  uint8_t Reserved0[4];       // 0
  uint8_t Active;             // 4
  int16_t Line;               // 5: task; -1 or 0 any line
  uint16_t EventNr;           // 7
  int16_t Aka;                // 9: alias number; 0 or -1 the main address
  ShortStr<25> Title;         // 11
  uint8_t Kind;               // 37: 1 mailer, 2 exec, 3 exec and wait
  uint8_t Slide;              // 38
  uint8_t ShutDown;           // 39
  uint8_t FreePort;           // 40
  int32_t Flags;              // 41
  uint8_t Reserved45[4];      // 45
  uint8_t DayMask;            // 49: bit 0 Sunday
  uint16_t StartDate;         // 50: TDayNum, 0 = 1 January
  int32_t StartTime;          // 52: seconds of the day
  int32_t StopTime;           // 56: 86340 reads as 86399
  uint8_t RepeatKind;         // 60
  uint16_t StopDate;          // 61: 0 = 31 December
  int16_t TrimDays;           // 63
  uint16_t HourStep;          // 65
  uint8_t Reserved67[14];     // 67
  int32_t LastRunTime;        // 81
  uint16_t LastRunDate;       // 85
  ShortStr<80> Command;       // 87
  int16_t MinCost;            // 168
  int16_t MaxCost;            // 170: -1 no maximum
  int32_t MinRate;            // 172
  uint16_t BusyRedials;       // 176
  int32_t RunStart;           // 178: filled by the reader
  int32_t RunEnd;             // 182: filled by the reader
  uint16_t TimeoutRedials;    // 186
  uint16_t BadConnRedials;    // 188
  uint16_t UnreliableLimit;   // 190
  uint8_t Reserved192[44];    // 192
  uint16_t WorkWord;          // 236
};
static_assert(sizeof(TEventRec) == 238);
static_assert(offsetof(TEventRec, Active) == 4);
static_assert(offsetof(TEventRec, Line) == 5);
static_assert(offsetof(TEventRec, EventNr) == 7);
static_assert(offsetof(TEventRec, Aka) == 9);
static_assert(offsetof(TEventRec, Title) == 11);
static_assert(offsetof(TEventRec, Kind) == 37);
static_assert(offsetof(TEventRec, Slide) == 38);
static_assert(offsetof(TEventRec, ShutDown) == 39);
static_assert(offsetof(TEventRec, FreePort) == 40);
static_assert(offsetof(TEventRec, Flags) == 41);
static_assert(offsetof(TEventRec, DayMask) == 49);
static_assert(offsetof(TEventRec, StartDate) == 50);
static_assert(offsetof(TEventRec, StartTime) == 52);
static_assert(offsetof(TEventRec, StopTime) == 56);
static_assert(offsetof(TEventRec, RepeatKind) == 60);
static_assert(offsetof(TEventRec, StopDate) == 61);
static_assert(offsetof(TEventRec, TrimDays) == 63);
static_assert(offsetof(TEventRec, HourStep) == 65);
static_assert(offsetof(TEventRec, LastRunTime) == 81);
static_assert(offsetof(TEventRec, LastRunDate) == 85);
static_assert(offsetof(TEventRec, Command) == 87);
static_assert(offsetof(TEventRec, MinCost) == 168);
static_assert(offsetof(TEventRec, MaxCost) == 170);
static_assert(offsetof(TEventRec, MinRate) == 172);
static_assert(offsetof(TEventRec, BusyRedials) == 176);
static_assert(offsetof(TEventRec, RunStart) == 178);
static_assert(offsetof(TEventRec, RunEnd) == 182);
static_assert(offsetof(TEventRec, TimeoutRedials) == 186);
static_assert(offsetof(TEventRec, BadConnRedials) == 188);
static_assert(offsetof(TEventRec, UnreliableLimit) == 190);
static_assert(offsetof(TEventRec, WorkWord) == 236);
#pragma pack(pop)

// A cleared event numbered EventNr with the defaults (all days, daily, mailer,
// Scan Toss Freq, 00:00 to 86399, 1996-01-01 to 1996-12-31, no maximum cost, four
// trim days, any line, 1200 bps) and the redial limits of the configuration.
void InitEventRec(int16_t eventNr, TEventRec& rec, const TKZConfig& cfg);

bool GetCurrentEvent(int16_t line, TEventRec& rec);
bool GetNextEvent(int16_t line, int16_t curEventNr, TEventRec& rec);
// Record Index, with the stop-time rule applied and the run-time window filled.
bool ReadEventRec(uint16_t index, TEventRec& rec);
// Rewrites the first record with REC's event number; false when there is none or
// the file cannot be opened or written.
bool WriteEventRec(const TEventRec& rec);
// Title of the first record with that number; empty when none.
std::string GetEventTitle(int16_t eventNr);
// Seconds of real time until REC's start (the minute its start falls in) on
// the next day its day mask names; DefaultSecs when it runs today and has
// already started.
int32_t SecsToEventStart(int32_t defaultSecs, const TEventRec& rec);
// The Unix time at which the local clock first reads SECS (0 to 86400) of DAY:
// of two such moments (the hour the clock goes back) the first after AFTER,
// and where the clock skips the reading, the moment it jumps past it.
int64_t LocalWallInstant(TDayNum day, int32_t secs, int64_t after);
std::string EventFlagsToStr(int32_t flags);

// The suite's four time forms (packed DOS date-time, TMsgStamp, FILETIME, Unix time)
// and the FTN date texts. Every clock read goes through platform/clock (KZ_FAKE_TIME).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/numlib.h"  // SwapWords
#include "common/tpdate.h"

// Packed DOS date-time: date in the high word, time in the low word.
using TDosPacked = uint32_t;
// A packed DOS date-time with its two words exchanged (date low, time high).
using TMsgStamp = uint32_t;
// 100-nanosecond intervals since 1601-01-01. The ones made here from the clock or a
// file's entry are local times, as the host's records keep them.
using TFileTime = uint64_t;

#pragma pack(push, 1)
struct TDosDateTime {
  uint16_t Year;  // full year, e.g. 1998
  uint16_t Month;
  uint16_t Day;
  uint16_t Hour;
  uint16_t Min;
  uint16_t Sec;
};
static_assert(sizeof(TDosDateTime) == 12);

struct SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);
#pragma pack(pop)

TDosPacked PackDosDateTime(const TDosDateTime& rec);
TDosDateTime UnpackDosDateTime(TDosPacked packed);
// True when the packed fields form a real date and time.
bool ValidDosDateTime(TDosPacked packed);

void GetSysDate(int& year, int& month, int& day, int& dayOfWeek);  // dayOfWeek 1 = Sunday
void GetSysTime(int& hour, int& min, int& sec, int& msec);
TDosPacked NowFileDate();
TMsgStamp NowDosStamp();
TDayNum StampToDayNum(TMsgStamp stamp);

// Date-time patterns: d dd ddd dddd, m mm mmm mmmm, yy yyyy, h hh, n nn, s ss, z zzz,
// "ampm" (12-hour clock, "am" or "pm"); an m right after an hour element is the
// minute; letters in any case; quoted text as it stands.
std::string FormatStamp(std::string_view pattern, TMsgStamp stamp);
std::string FileDateFmtStr(std::string_view pattern, TDosPacked packed);
// "dd mmm YY  HH:MM:SS"; "DFE " + 8 hex digits for a stamp that is no valid date.
std::string MsgDateStr(TMsgStamp stamp);
// The current UTC time as an FTN date text (Via lines).
std::string FtnDateNow();
// The current local time as an FTN date text, and the TZUTC of the same moment.
std::string FtnDateNowLocal();
void FtnDateNowLocal(std::string& date, std::string& tzutc);
// TZUTC of the local zone at a moment: "0100", "-0500", "0000" at UTC.
std::string TzutcOf(int64_t unixSeconds);
std::string SecsToHMSStr(int64_t secs);
TMsgStamp FtnDateToStamp(std::string_view text);
// The FTN date text as a FILETIME with its whole seconds (a DOS date-time keeps
// even seconds only). False when the text is no date of the years 1980..2107.
bool FtnDateToFileTime(std::string_view text, TFileTime& ft);
bool IsFtnDate(std::string_view text);
int MonthNameIndex(std::string_view text);
std::string UnixTimeToStr(int64_t secs);

// FILETIME.
TFileTime NowFileTime();
TDosPacked FileTimeToDosDate(TFileTime ft);  // 0 when FT lies outside 1980..2107
TDosPacked FileTimeToPackedDate(TFileTime ft);
bool FileDateToFileTime(TMsgStamp stamp, TFileTime& ft);
// "dd mmm YY  HH:MM:SS" through a DOS date-time (even seconds).
std::string FileTimeToFtnDate(TFileTime ft);
// The same with the whole seconds (two messages one second apart keep apart);
// "DFE 00000000" outside 1980..2107.
std::string FtnDateOfFileTime(TFileTime ft);
// Pattern elements as FormatStamp's, and besides: "am/pm" and "a/p" (12-hour clock,
// the half printed in the case written: "AM/PM" gives "PM", "a/p" gives "p"), and
// text between double or single quotes printed as it stands. "DateConvert Error"
// for a time that does not convert or a pattern with an unclosed quote.
std::string FormatFileTime(std::string_view pattern, TFileTime ft);
// The same, reporting instead: false (Out empty) for a pattern it cannot apply (an
// unclosed quote) or a time that does not convert. Callers that keep an operator's
// pattern check it with this and fall back to their default.
bool FormatFileTimeChecked(std::string_view pattern, TFileTime ft, std::string& out);
// TDateTime values (days since 1899-12-30, the time of day as the fraction) as the
// held-mail index keeps its save time; the same local time as the FILETIME.
double FileTimeToDateTime(TFileTime ft);
TFileTime DateTimeToFileTime(double dt);
double NowDateTime();
int64_t FileTimeDiffSecs(TFileTime ft1, TFileTime ft2);
// False when nothing matches Name (a name or mask) or the first match is a directory;
// else the last-write time as a local FILETIME and the low 32 bits of the size.
bool GetFileTimeAndSize(const std::string& name, TFileTime& ft, uint32_t& size);
bool FileTimeToSystemTime(TFileTime ft, SYSTEMTIME& st);
bool SystemTimeToFileTime(const SYSTEMTIME& st, TFileTime& ft);
// UTC FILETIME (as the file system keeps it) to local time and back.
TFileTime FileTimeToLocalFileTime(TFileTime utc);
TFileTime LocalFileTimeToFileTime(TFileTime local);

// Unix time, in 64 bits; formats holding 32 bits take the low 32 (unsigned).
int64_t UnixTimeNow();  // local wall clock counted as if it were UTC
int64_t UnixTimeUtc();
int64_t SysTimeToUnixSecs(const SYSTEMTIME& st);
void UnixSecsToSysTime(int64_t secs, SYSTEMTIME& st);
std::string ZoneOffsetText(int minutes);
std::string GetTimeZoneText();
int ZoneTextToMinutes(std::string_view text);
// The zone text set once at start (cut to 10); InitTimeZone sets it again.
const std::string& TimeZoneText();
void InitTimeZone();
void ShiftFileTime(int minutes, TFileTime& ft);
void AdjustFileTimeToZone(std::string_view zoneText, TFileTime& ft);

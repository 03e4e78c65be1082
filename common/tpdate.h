// Day numbers (days since 1900-01-01), seconds of the day, and their picture texts.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// 0 is 1900-01-01; the last valid day is 65378 (2078-12-31); 0xFFFF is "no valid date".
using TDayNum = uint16_t;
constexpr TDayNum kBadDate = 0xFFFF;
constexpr TDayNum kMaxDayNum = 65378;
constexpr TDayNum kUnixEpochDay = 25567;  // 1970-01-01
// Seconds of the day 0..86399; -1 is "no valid time".
constexpr int32_t kBadTime = -1;

// Two-digit years: 00-79 are 20xx, 80-99 are 19xx.
constexpr int CenturyPivot = 1980;

#pragma pack(push, 1)
struct TDateTimeStamp {
  TDayNum day;
  int32_t secs;
};
static_assert(sizeof(TDateTimeStamp) == 6);
static_assert(offsetof(TDateTimeStamp, secs) == 2);
#pragma pack(pop)

// A year below 100 as a full year (CenturyPivot).
int FullYear(int year);

bool IsLeapYear(int year);
int MonthLength(int month, int year);
bool ValidDate(int day, int month, int year);
TDayNum DayNumOf(int day, int month, int year);
void SplitDayNum(TDayNum dayNum, int& day, int& month, int& year);
int DayNumToWeekday(TDayNum dayNum);  // 0 = Sunday
TDayNum TodayNum();

int32_t JoinSeconds(int h, int m, int s);
void SplitSeconds(int32_t secs, int& h, int& m, int& s);
bool ValidTime(int h, int m, int s);
int32_t NowSeconds();
int32_t AddToTimeOfDay(int32_t secs, int h, int m, int s);
int32_t RoundTimeToHour(int32_t secs, bool truncate);
int32_t RoundTimeToMinute(int32_t secs, bool truncate);
void DateTimeStampDiff(const TDateTimeStamp& a, const TDateTimeStamp& b, uint16_t& days, int32_t& secs);
void IncDateTimeStamp(const TDateTimeStamp& a, int32_t days, int32_t secs, TDateTimeStamp& b);

// Pictures: 'm' month, 'd' day, 'y' year; 'h', 'm', 's', 't' (a/p), 'e' (the m of am/pm).
// Lower-case letters give zero-filled fields, upper-case ones blank-filled fields.
TDayNum ParseDatePic(std::string_view picture, std::string_view text);
std::string FormatDatePic(std::string_view picture, TDayNum dayNum);
std::string TodayPic(std::string_view picture);
int32_t ParseTimePic(std::string_view picture, std::string_view text);
std::string FormatTimePic(std::string_view picture, int32_t secs);
std::string NowPic(std::string_view picture);
// Style 0: "SMTWTFS" with '-' for unset days; style 1: "Mon Wed "; others: empty.
std::string DayMaskToStr(uint8_t mask, int style);

// Today's year and month when the unit was first used (defaults of date parsing).
int DefaultYear();
int DefaultMonth();

extern const char* const kEnglishMonths[12];    // "January" .. "December"
extern const char* const kEnglishWeekdays[7];  // "Sunday" .. "Saturday"

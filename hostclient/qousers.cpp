// Users and user variables of libqosrv.so, and the local value helpers that
// keep dates and booleans in the user variables.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvint.h"
#include "platform/lasterror.h"

using qoproc::ArgRef;
using qoproc::I;
using qoproc::In;
using qoproc::Out;
using qosrv::CtxCall;

namespace {


// AddNewUser and UpdateUser carry a fresh system-login response for the
// thread's context ahead of the record.
int32_t WithSystemResponse(uint16_t op, TUserRecord* rec) {
  // A thread without a context stops here with last error 0x20000002, before any response is
  // computed.
  if (!qosrv::TakeContext()) return 0;
  std::string response;
  if (!qosrv::MakeSystemResponse(response)) return 0;
  // The response must precede the record, as arguments are matched to the procedure's row by
  // position. Out only hands over a writable pointer; whether the record also travels to the
  // server is decided by the table.
  return CtxCall(op, {In(response.c_str()), Out(rec)});
}

// The section shared by the profile getters and setters; they must agree on it, or a stored value
// would not be found again.
constexpr const char* kProfile = "profile";

// FILETIME to a broken-down UTC time, as it is (no conversion to local time).
bool FileTimeToTm(TFileTime ft, std::tm& tm, int& ms) {
  const uint64_t kEpochDiff = 116444736000000000ull;  // 1601 to 1970 in 100 ns
  int64_t t100 = int64_t(ft) - int64_t(kEpochDiff);
  // Rounds towards the earlier second, since plain division would round negative values towards
  // zero and make the milliseconds negative. For t100 = -1, secs is -1 and ms becomes 9999999 /
  // 10000 = 999, that is 23:59:59.999 on 31 December 1969.
  int64_t secs = t100 >= 0 ? t100 / 10000000 : -((-t100 + 9999999) / 10000000);
  ms = int((t100 - secs * 10000000) / 10000);
  time_t tt = time_t(secs);
  return gmtime_r(&tt, &tm) != nullptr;
}

// A Windows date or time picture: d dd ddd dddd M MM MMM MMMM y yy yyyy,
// h hh H HH m mm s ss t tt; text in single quotes is copied.
std::string FormatPicture(const std::string& pic, const std::tm& tm) {
  static const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  std::string out;
  size_t i = 0;
  while (i < pic.size()) {
    char c = pic[i];
    if (c == '\'') {
      size_t e = pic.find('\'', i + 1);
      // Without a closing quote the rest of the picture is copied. The quotes themselves are
      // dropped, so "h 'hours'" at five gives "5 hours".
      out += pic.substr(i + 1, (e == std::string::npos ? pic.size() : e) - i - 1);
      i = e == std::string::npos ? pic.size() : e + 1;
      continue;
    }
    // The length of the run of equal letters selects the form, so "dddd" is handled as one item
    // and not as four.
    size_t n = 1;
    while (i + n < pic.size() && pic[i + n] == c) ++n;
    char buf[32];
    buf[0] = 0;
    // Hours 0 and 12 both show as 12 on the 12-hour clock; 13 shows as 1.
    int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    switch (c) {
      case 'd':
        // One or two letters give the day of the month, three the weekday cut to three characters
        // ("Wed"), four or more its full name.
        if (n == 1) std::snprintf(buf, sizeof buf, "%d", tm.tm_mday);
        else if (n == 2) std::snprintf(buf, sizeof buf, "%02d", tm.tm_mday);
        else if (n == 3) std::snprintf(buf, sizeof buf, "%.3s", kDays[tm.tm_wday]);
        else std::snprintf(buf, sizeof buf, "%s", kDays[tm.tm_wday]);
        break;
      case 'M':
        // tm_mon counts from 0, hence the 1 added for numbers but not for the index into kMonths.
        if (n == 1) std::snprintf(buf, sizeof buf, "%d", tm.tm_mon + 1);
        else if (n == 2) std::snprintf(buf, sizeof buf, "%02d", tm.tm_mon + 1);
        else if (n == 3) std::snprintf(buf, sizeof buf, "%.3s", kMonths[tm.tm_mon]);
        else std::snprintf(buf, sizeof buf, "%s", kMonths[tm.tm_mon]);
        break;
      case 'y':
        // For 2005, "y" gives 5, "yy" gives 05, and three or more letters give 2005.
        if (n <= 2) std::snprintf(buf, sizeof buf, n == 1 ? "%d" : "%02d", (tm.tm_year + 1900) % 100);
        else std::snprintf(buf, sizeof buf, "%04d", tm.tm_year + 1900);
        break;
      case 'h': std::snprintf(buf, sizeof buf, n == 1 ? "%d" : "%02d", hour12); break;
      case 'H': std::snprintf(buf, sizeof buf, n == 1 ? "%d" : "%02d", tm.tm_hour); break;
      case 'm': std::snprintf(buf, sizeof buf, n == 1 ? "%d" : "%02d", tm.tm_min); break;
      case 's': std::snprintf(buf, sizeof buf, n == 1 ? "%d" : "%02d", tm.tm_sec); break;
      // Hour 12 already counts as PM and hour 0 as AM, matching hour12 above.
      case 't': std::snprintf(buf, sizeof buf, "%s", n == 1 ? (tm.tm_hour < 12 ? "A" : "P") : (tm.tm_hour < 12 ? "AM" : "PM")); break;
      // Separators and unknown letters are copied as a whole run. The continue goes to the outer
      // loop and skips the shared append below, since i has already moved on.
      default: out.append(n, c); i += n; continue;
    }
    out += buf;
    i += n;
  }
  return out;
}

// Shared by the date and time exports: reads the profile date, formats it in UTC and copies the
// text. The return value says whether a date exists, not whether its text fitted.
int32_t ProfileDateStr(int32_t id, const char* key, const char* format, char* buffer, int32_t size, bool time) {
  // Cleared first, so each later way out without a copy leaves an empty string, not old contents.
  if (buffer && size > 0) buffer[0] = 0;
  TFileTime ft = 0;
  if (!GetUserProfileDate(id, key, &ft)) return 0;
  std::tm tm{};
  int ms = 0;
  if (!FileTimeToTm(ft, tm, ms)) return 1;  // formatting failed: still a date
  // The locale's short forms where no picture is given.
  std::string text = FormatPicture(format ? format : (time ? "h:mm:ss tt" : "M/d/yyyy"), tm);
  // Copies the whole text or nothing, never a cut one. "12/31/2024" has 10 characters and needs
  // size 11; with size 10 the buffer stays empty and the result is still 1.
  if (buffer && size > 0 && text.size() < size_t(size)) std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

}  // namespace

extern "C" {

int32_t AddNewUser(TUserRecord* rec) { return WithSystemResponse(125, rec); }
int32_t UpdateUser(TUserRecord* rec) { return WithSystemResponse(144, rec); }
int32_t DeleteOtherUser(const TUserRecord* rec) { return CtxCall(126, {In(rec)}); }
int32_t GetUserById(int32_t id, TUserRecord* rec, int32_t* position) {
  return CtxCall(127, {I(id), Out(rec), Out(position)});
}
int32_t GetUserByLastName(const char* lastName, TUserRecord* rec, int32_t* position) {
  return CtxCall(128, {In(lastName), Out(rec), Out(position)});
}
int32_t GetUserByName(const char* name, TUserRecord* rec, int32_t* position) {
  return CtxCall(129, {In(name), Out(rec), Out(position)});
}
int32_t GetUserBySecurity(const char* security, TUserRecord* rec, int32_t* position) {
  return CtxCall(130, {In(security), Out(rec), Out(position)});
}
int32_t GetUserVariable(int32_t id, const char* section, const char* key, const char* defaultValue, char* value,
                        int32_t size) {
  return CtxCall(131, {I(id), In(section), In(key), In(defaultValue), Out(value), I(size)});
}
int32_t GetUserVariables(int32_t id, void* block, int32_t size, int32_t* used) {
  // The count goes in as the room in block and comes back as the server's figure. A local copy
  // keeps *used untouched when the call fails.
  int32_t n = size;
  if (!CtxCall(132, {I(id), Out(block), Out(&n)})) return 0;
  if (used) *used = n;
  return 1;
}
int32_t GetFirstUser(int32_t key, TUserRecord* rec, int32_t* position) {
  return CtxCall(133, {I(key), Out(rec), Out(position)});
}
int32_t GetLastUser(int32_t key, TUserRecord* rec, int32_t* position) {
  return CtxCall(134, {I(key), Out(rec), Out(position)});
}
int32_t GetNextUser(int32_t key, TUserRecord* rec, int32_t* position) {
  return CtxCall(135, {I(key), Out(rec), Out(position)});
}
int32_t GetPrevUser(int32_t key, TUserRecord* rec, int32_t* position) {
  return CtxCall(136, {I(key), Out(rec), Out(position)});
}
int32_t GetTotalUsers(void) {
  // A failed call and an empty user base both return 0; the last-error value has the status of a
  // failure.
  int32_t v = 0;
  return CtxCall(137, {Out(&v)}) ? v : 0;
}
int32_t SearchUserById(int32_t id, TUserRecord* rec, int32_t* position) {
  return CtxCall(138, {I(id), Out(rec), Out(position)});
}
int32_t SearchUserByLastName(const char* lastName, TUserRecord* rec, int32_t* position) {
  return CtxCall(139, {In(lastName), Out(rec), Out(position)});
}
int32_t SearchUserByName(const char* name, TUserRecord* rec, int32_t* position) {
  return CtxCall(140, {In(name), Out(rec), Out(position)});
}
int32_t SearchUserBySecurity(const char* security, TUserRecord* rec, int32_t* position) {
  return CtxCall(141, {In(security), Out(rec), Out(position)});
}
int32_t SetUserVariable(int32_t id, const char* section, const char* key, const char* value) {
  return CtxCall(142, {I(id), In(section), In(key), In(value)});
}
int32_t SetUserVariables(int32_t id, const char* block) { return CtxCall(143, {I(id), In(block)}); }

// ---- local value helpers ----

int32_t ProfileDateToFileDate(const char* text, TFileTime* date) {
  // Zeroed before any check, so every refusal leaves a zero date behind.
  if (date) *date = 0;
  // Accepts '*', any one character, ':' and 16 hex digits, 19 characters in all. The tests run
  // left to right, and checking text[1] for NUL before reading text[2] keeps a one-character
  // string from being read past its end.
  if (!text || text[0] != '*' || text[1] == 0 || text[2] != ':' || std::strlen(text) != 19) return 0;
  uint64_t v = 0;
  for (int i = 3; i < 19; ++i) {
    char c = text[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return 0;
    // Sixteen digits of four bits fill the 64 bits exactly, so nothing is shifted out. The digits
    // "01d9" turn v into 0x1, 0x1d and then 0x1d9.
    v = v << 4 | uint64_t(d);
  }
  if (date) *date = v;  // high half from the first eight digits, as a FILETIME's
  return 1;
}

int32_t GetUserVariableDate(int32_t id, const char* section, const char* key, TFileTime* date) {
  if (date) *date = 0;
  char buf[256];
  if (!GetUserVariable(id, section, key, "", buf, sizeof buf)) return 0;
  // Ends the text whatever the server sent, because the checks that follow read up to a NUL.
  buf[sizeof buf - 1] = 0;
  // An empty value means no date: the result is 0 and *date stays 0.
  if (!buf[0]) return 0;
  return ProfileDateToFileDate(buf, date);
}

int32_t GetUserProfileDate(int32_t id, const char* key, TFileTime* date) {
  return GetUserVariableDate(id, kProfile, key, date);
}

int32_t GetUserProfileDateStr(int32_t id, const char* key, const char* format, char* buffer, int32_t size) {
  // The last argument only picks the default picture. With a format given, this export and
  // GetUserProfileTimeStr give the same text.
  return ProfileDateStr(id, key, format, buffer, size, false);
}

int32_t GetUserProfileTimeStr(int32_t id, const char* key, const char* format, char* buffer, int32_t size) {
  return ProfileDateStr(id, key, format, buffer, size, true);
}

int32_t SetUserVariableDate(int32_t id, const char* section, const char* key, const TFileTime* date) {
  // A null pointer is treated like a zero date, which skips the formatting below.
  TFileTime d = date ? *date : 0;
  char text[24] = "";
  // Writes the high half first, the order ProfileDateToFileDate reads. The 3 + 16 characters and
  // the NUL take 20 of the 24 bytes.
  if (d != 0) std::snprintf(text, sizeof text, "*T:%08x%08x", unsigned(d >> 32), unsigned(d & 0xFFFFFFFFu));
  return SetUserVariable(id, section, key, text);
}

int32_t SetUserProfileDate(int32_t id, const char* key, const TFileTime* date) {
  return SetUserVariableDate(id, kProfile, key, date);
}

int32_t SetUserProfileSystemTime(int32_t id, const char* key, const TSystemTime* time) {
  TFileTime ft = 0;
  // Year 1601 is the lower limit because FILETIME counts from there. Input that fails this test is
  // not reported: ft stays 0 and the zero date is still passed on below.
  if (time && time->Month >= 1 && time->Month <= 12 && time->Day >= 1 && time->Day <= 31 && time->Hour < 24 &&
      time->Minute < 60 && time->Second < 60 && time->Milliseconds < 1000 && time->Year >= 1601) {
    std::tm tm{};
    tm.tm_year = time->Year - 1900;
    tm.tm_mon = time->Month - 1;
    tm.tm_mday = time->Day;
    tm.tm_hour = time->Hour;
    tm.tm_min = time->Minute;
    tm.tm_sec = time->Second;
    // timegm does not reject a day past the month's end but carries it over: 31 February 2023
    // becomes 3 March. Converting back then gives day 3 instead of 31, which exposes the bad date.
    time_t secs = timegm(&tm);
    std::tm back{};
    gmtime_r(&secs, &back);
    if (back.tm_mday == time->Day)  // 31 February and the like cannot be converted
      ft = TFileTime((int64_t(secs) * 10000000 + int64_t(time->Milliseconds) * 10000) + 116444736000000000ll);
  }
  return SetUserProfileDate(id, key, &ft);
}

int32_t GetUserProfileBool(int32_t id, const char* key, int32_t* value) {
  char buf[25];
  // Passes "0" as the default, so a key that was never set can read as false, not as an error.
  if (!GetUserVariable(id, kProfile, key, "0", buf, sizeof buf)) return 0;
  buf[sizeof buf - 1] = 0;
  if (!buf[0]) return 0;
  std::string t = buf;
  // The cast matters: toupper is undefined for negative values, which a plain char above 127 may
  // have.
  for (char& c : t) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Any other text, such as "2" or "Y", counts as false. The return value tells that a value was
  // read; the boolean itself goes through the pointer.
  bool yes = t == "1" || t == "TRUE" || t == "YES" || t == "ON" || t == "SI";
  if (value) *value = yes ? 1 : 0;
  return 1;
}

int32_t SetUserProfileBool(int32_t id, const char* key, int32_t value) {
  // Any nonzero value is stored as "1", so 5 reads back as 1.
  return SetUserVariable(id, kProfile, key, value ? "1" : "0");
}

}  // extern "C"

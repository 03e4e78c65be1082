/*
 * Translates a user record into the strings, flags and combo indexes of an edit form, and writes
 * an edited form back over the same record. The caller keeps the result of RecordToForm untouched
 * and hands it to FormToRecord as Shown beside the edited values, because only dates whose text
 * differs from it are converted again. The text parsers leave their outputs alone on failure,
 * which lets a bad entry fall back to the old value. Stored times are UTC FILETIMEs, while the
 * date texts are local time.
 */
#include "libs/acctdlgs/usermap.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/datelib.h"
#include "common/tpdate.h"
#include "libs/acctdlgs/accthost.h"
#include "platform/clock.h"

// The position in these lists is the number stored in the record, so reordering entries changes
// what existing records mean, and adding one widens the range ComboIndex accepts.
const std::vector<std::string> kEditorNames = {"Prompt", "Line Editor", "Full Screen"};
const std::vector<std::string> kHelpLevelNames = {"Novice", "Regular", "Expert"};
const std::vector<std::string> kScreenNames = {"Auto Detect", "TTY", "ANSI"};
const std::vector<std::string> kFileDispNames = {"Single Line", "Double Line", "Full Screen", "Ansi Screen"};
const std::vector<std::string> kMsgDispNames = {"Scroll", "Clear", "Keep Header"};

namespace {

constexpr int32_t kDefaultLines = 23;
// Flags are written as -1, yet RecordToForm reads any nonzero value as set.
constexpr int32_t kTrue = -1;

template <size_t N>
std::string Text(const char (&field)[N]) {
  return FieldText(field, N);
}

template <size_t N>
void SetText(char (&field)[N], const std::string& text) {
  SetFieldText(field, N, text);
}

// A value outside the list becomes -1, which ComboValue later takes as "keep the old one": a
// stored 7 with a list of three shows no selection and is still 7 after saving.
int ComboIndex(int32_t value, const std::vector<std::string>& list) {
  return value >= 0 && size_t(value) < list.size() ? int(value) : -1;
}

// Packed fields are copied by value, never bound by reference.
int32_t ComboValue(int32_t old, int index) { return index >= 0 ? int32_t(index) : old; }

int32_t CounterValue(int32_t old, const std::string& text) {
  int32_t v = 0;
  return ParseCounter(text, v) ? v : old;
}

bool LocalParts(TFileTime Ft, SYSTEMTIME& St) {
  // Zero stands for no date, so it is turned away before the conversion would make a day in 1601
  // of it.
  if (Ft == 0) return false;
  return FileTimeToSystemTime(FileTimeToLocalFileTime(Ft), St);
}

// A local date and time of day as a FILETIME (UTC); false when it does not convert.
bool FileTimeOfLocal(int Year, int Month, int Day, int Hour, int Minute, int Second, TFileTime& Ft) {
  SYSTEMTIME st{};
  st.wYear = uint16_t(Year);
  st.wMonth = uint16_t(Month);
  st.wDay = uint16_t(Day);
  st.wHour = uint16_t(Hour);
  st.wMinute = uint16_t(Minute);
  st.wSecond = uint16_t(Second);
  TFileTime local = 0;
  if (!SystemTimeToFileTime(st, local)) return false;
  Ft = LocalFileTimeToFileTime(local);
  return true;
}

// A date field alone (midnight): unchanged keeps FT; a changed text that is a date
// sets it; one that is not clears it when CLEARBAD, else keeps it.
void SetDate(TFileTime& Ft, const std::string& Text, const std::string& Shown, bool ClearBad) {
  // The comparison is on the text, so an untouched field keeps its exact FILETIME, with the time
  // of day and the century that mm/dd/yy cannot show.
  if (Text == Shown) return;
  int y = 0, m = 0, d = 0;
  TFileTime ft = 0;
  if (ParseDateText(Text, y, m, d) && FileTimeOfLocal(y, m, d, 0, 0, 0, ft)) {
    Ft = ft;
  } else if (ClearBad) {
    Ft = 0;
  }
}

// A date with its time of day: the parts left alone, or that do not parse, keep
// the old value's.
void SetDateTime(TFileTime& Ft, const std::string& DateT, const std::string& DateShown, const std::string& TimeT,
                 const std::string& TimeShown) {
  if (DateT == DateShown && TimeT == TimeShown) return;
  SYSTEMTIME old{};
  const bool haveOld = LocalParts(Ft, old);
  // Starts from the old local parts; the edits below replace only what parses. With 03/07/24
  // 10:15:42 stored, a new date 03/09/24 gives 03/09/24 10:15:42, and a new time 11:20 gives
  // 03/07/24 11:20:00.
  int y = haveOld ? old.wYear : 0, mo = old.wMonth, d = old.wDay;
  int h = haveOld ? old.wHour : 0, mi = haveOld ? old.wMinute : 0, s = haveOld ? old.wSecond : 0;
  bool haveDate = haveOld;
  if (DateT != DateShown) {
    int ny = 0, nm = 0, nd = 0;
    if (ParseDateText(DateT, ny, nm, nd)) {
      y = ny, mo = nm, d = nd;
      haveDate = true;
    }
  }
  if (TimeT != TimeShown) {
    int nh = 0, nmi = 0;
    if (ParseTimeText(TimeT, nh, nmi)) h = nh, mi = nmi, s = 0;
  }
  TFileTime ft = 0;
  // A time typed where no date was stored and none was entered changes nothing, as there is no day
  // to attach it to.
  if (haveDate && FileTimeOfLocal(y, mo, d, h, mi, s, ft)) Ft = ft;
}

// Takes the run of digits at At and moves At past it; an empty result means that no digit stood
// there and At has not moved.
std::string Digits(const std::string& Text, size_t& At) {
  const size_t start = At;
  while (At < Text.size() && Text[At] >= '0' && Text[At] <= '9') ++At;
  return Text.substr(start, At - start);
}

std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

std::string DateText(TFileTime Ft) {
  SYSTEMTIME st{};
  if (!LocalParts(Ft, st)) return kNoDateText;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%02u", unsigned(st.wMonth), unsigned(st.wDay), unsigned(st.wYear % 100));
  return buf;
}

std::string TimeText(TFileTime Ft) {
  SYSTEMTIME st{};
  if (!LocalParts(Ft, st)) return kNoTimeText;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u", unsigned(st.wHour), unsigned(st.wMinute));
  return buf;
}

// One cursor runs through the trimmed text, and each t[at++] tests and consumes a separator after
// the bounds check. " 3/7/2024 " yields "3", "7" and "2024", so Month 3, Day 7, Year 2024;
// "3/7/024" fails on its three-digit year.
bool ParseDateText(const std::string& Text, int& Year, int& Month, int& Day) {
  const std::string t = Trimmed(Text);
  size_t at = 0;
  const std::string m = Digits(t, at);
  if (m.empty() || m.size() > 2 || at >= t.size() || t[at++] != '/') return false;
  const std::string d = Digits(t, at);
  if (d.empty() || d.size() > 2 || at >= t.size() || t[at++] != '/') return false;
  const std::string y = Digits(t, at);
  if (at != t.size() || (y.size() != 2 && y.size() != 4)) return false;
  // The length checks above let at most four digits through, so std::stoi cannot throw here.
  const int year = y.size() == 2 ? FullYear(std::stoi(y)) : std::stoi(y);
  const int month = std::stoi(m), day = std::stoi(d);
  if (year < 1601 || !ValidDate(day, month, year)) return false;
  Year = year, Month = month, Day = day;
  return true;
}

bool ParseTimeText(const std::string& Text, int& Hour, int& Minute) {
  const std::string t = Trimmed(Text);
  size_t at = 0;
  const std::string h = Digits(t, at);
  if (h.empty() || h.size() > 2 || at >= t.size() || t[at++] != ':') return false;
  const std::string m = Digits(t, at);
  // Minutes need both digits while hours may have one: 9:05 passes, 9:5 does not.
  if (m.size() != 2 || at != t.size()) return false;
  const int hour = std::stoi(h), minute = std::stoi(m);
  if (hour > 23 || minute > 59) return false;
  Hour = hour, Minute = minute;
  return true;
}

bool ParseCounter(const std::string& Text, int32_t& Value) {
  const std::string t = Trimmed(Text);
  size_t at = t.empty() || (t[0] != '-' && t[0] != '+') ? 0 : 1;
  const std::string digits = Digits(t, at);
  // Ten digits cover the 32-bit range and keep std::stoll from overflowing; leading zeros count
  // too, so 00000000005 is refused.
  if (digits.empty() || at != t.size() || digits.size() > 10) return false;
  long long v = std::stoll(digits);
  if (t[0] == '-') v = -v;
  // The sign is applied in 64 bits first, so -2147483648 passes while 2147483648 fails.
  if (v < INT32_MIN || v > INT32_MAX) return false;
  Value = int32_t(v);
  return true;
}

TFileTime UtcNowFileTime() {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(plat::Now().time_since_epoch()).count();
  constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
  // FILETIME ticks are 100 ns, 10000 to the millisecond, counted from 1601 instead of 1970: ms =
  // 1000 gives 116444736010000000.
  return TFileTime(ms * 10000 + kUnixEpochAsFileTime);
}

TUserFormValues RecordToForm(const TUserRecord& Rec, const std::string& DataNumber, const std::string& FaxNumber) {
  TUserFormValues v;
  v.Username = Text(Rec.User.Name);
  v.Title = Text(Rec.User.Title);
  v.From = Text(Rec.From);
  v.RealName = Text(Rec.FullName);
  v.VPhone = Text(Rec.VoicePhone);
  // These two come from the arguments, and FormToRecord does not write them, so an edit to them
  // does not reach the record.
  v.DPhone = DataNumber;
  v.FPhone = FaxNumber;
  v.Company = Text(Rec.Company);
  v.Address1 = Text(Rec.Address1);
  v.Address2 = Text(Rec.Address2);
  v.City = Text(Rec.City);
  v.State = Text(Rec.State);
  v.Zip = Text(Rec.PostalCode);
  v.Country = Text(Rec.Country);
  // An out-of-range value shows as 0, and saving then writes that 0, unlike the combos, which keep
  // theirs.
  v.Sex = Rec.Sex >= 0 && Rec.Sex <= 2 ? int(Rec.Sex) : 0;
  v.Logins = Rec.MultipleLogins != 0;
  v.LockOut = Rec.LockedOut != 0;
  v.Security = Text(Rec.Security[0]);
  // Empty slots are skipped, so gaps close up: securities in slots 1 and 3 are in slots 1 and 2
  // after saving.
  for (size_t i = 1; i <= kMaxSecondary; ++i) {
    std::string s = FieldText(Rec.Security[i], sizeof Rec.Security[i]);
    if (!s.empty()) v.Secondary.push_back(s);
  }
  v.Editor = ComboIndex(Rec.Editor, kEditorNames);
  v.HelpLevel = ComboIndex(Rec.HelpLevel, kHelpLevelNames);
  v.Screen = ComboIndex(Rec.ScreenDisplay, kScreenNames);
  v.FileDisp = ComboIndex(Rec.FileListDisplay, kFileDispNames);
  v.MsgDisp = ComboIndex(Rec.MessageDisplay, kMsgDispNames);
  v.Lines = std::to_string(Rec.LinesPerPage);
  v.Language = Text(Rec.Language);
  v.Hotkeys = Rec.HotKeys != 0;
  v.Quote = Rec.QuoteOnReply != 0;
  v.SortList = Rec.SortedListings != 0;
  v.Chat = Rec.ChatAvailable != 0;
  v.Prompt = Rec.EraseMore != 0;
  // The first and the last call are always formatted; the others show no date as blanks.
  v.LastDate = DateText(Rec.LastCall);
  v.LastTime = TimeText(Rec.LastCall);
  v.FilesDate = DateText(Rec.NewFilesSince);
  v.FilesTime = TimeText(Rec.NewFilesSince);
  v.ExpireDate = DateText(Rec.Expiry);
  v.FirstDate = DateText(Rec.FirstCall);
  v.BirthDate = DateText(Rec.BirthDate);
  v.Conf = std::to_string(Rec.Conference);
  v.MsgsWrt = std::to_string(Rec.MessagesWritten);
  v.Uplds = std::to_string(Rec.UploadFiles);
  v.UpldsK = std::to_string(Rec.UploadKb);
  v.Dnlds = std::to_string(Rec.DownloadFiles);
  v.DnldsK = std::to_string(Rec.DownloadKb);
  v.TDnldCount = std::to_string(Rec.DownloadFilesToday);
  v.TDnldK = std::to_string(Rec.DownloadKbToday);
  v.TimesOn = std::to_string(Rec.TotalCalls);
  v.TimeLeft = std::to_string(Rec.TimeLeft);
  v.MinsLog = std::to_string(Rec.MinutesLogged);
  v.SubCredit = std::to_string(Rec.SubscriptionBalance);
  v.NetCredit = std::to_string(Rec.NetmailBalance);
  return v;
}

// Rec must still hold the old values on entry, since rejected counters, unselected combos and
// unchanged dates fall back to them.
void FormToRecord(const TUserFormValues& V, const TUserFormValues& Shown, TUserRecord& Rec) {
  SetText(Rec.User.Name, V.Username);
  SetText(Rec.User.Title, V.Title);
  SetText(Rec.From, V.From);
  // Empty: the host keeps the password it has.
  SetText(Rec.Password, V.Password);
  // Cleared as a whole so that a secondary removed from a longer list does not remain behind the
  // shorter one.
  std::memset(Rec.Security, 0, sizeof Rec.Security);
  SetText(Rec.Security[0], V.Security);
  for (size_t i = 0; i < V.Secondary.size() && i < kMaxSecondary; ++i) SetText(Rec.Security[i + 1], V.Secondary[i]);
  Rec.MultipleLogins = V.Logins ? kTrue : 0;
  SetText(Rec.FullName, V.RealName);
  SetText(Rec.VoicePhone, V.VPhone);
  SetText(Rec.Company, V.Company);
  SetText(Rec.Address1, V.Address1);
  SetText(Rec.Address2, V.Address2);
  SetText(Rec.City, V.City);
  SetText(Rec.State, V.State);
  SetText(Rec.PostalCode, V.Zip);
  SetText(Rec.Country, V.Country);
  Rec.Sex = V.Sex;
  Rec.Editor = ComboValue(Rec.Editor, V.Editor);
  Rec.HelpLevel = ComboValue(Rec.HelpLevel, V.HelpLevel);
  Rec.ScreenDisplay = ComboValue(Rec.ScreenDisplay, V.Screen);
  Rec.FileListDisplay = ComboValue(Rec.FileListDisplay, V.FileDisp);
  Rec.MessageDisplay = ComboValue(Rec.MessageDisplay, V.MsgDisp);
  int32_t lines = 0;
  Rec.LinesPerPage = ParseCounter(V.Lines, lines) ? lines : kDefaultLines;
  Rec.HotKeys = V.Hotkeys ? kTrue : 0;
  Rec.QuoteOnReply = V.Quote ? kTrue : 0;
  Rec.SortedListings = V.SortList ? kTrue : 0;
  Rec.ChatAvailable = V.Chat ? kTrue : 0;
  Rec.EraseMore = V.Prompt ? kTrue : 0;
  SetText(Rec.Language, V.Language);

  // The dates pass through ft because a packed field cannot be bound to the TFileTime& that the
  // setters take.
  TFileTime ft = Rec.LastCall;
  SetDateTime(ft, V.LastDate, Shown.LastDate, V.LastTime, Shown.LastTime);
  Rec.LastCall = ft;
  ft = Rec.NewFilesSince;
  SetDateTime(ft, V.FilesDate, Shown.FilesDate, V.FilesTime, Shown.FilesTime);
  Rec.NewFilesSince = ft;
  ft = Rec.Expiry;
  // Only the expiry passes true: blanking its text is how it is removed, while a bad first call or
  // birth date is ignored.
  SetDate(ft, V.ExpireDate, Shown.ExpireDate, true);
  Rec.Expiry = ft;
  ft = Rec.FirstCall;
  SetDate(ft, V.FirstDate, Shown.FirstDate, false);
  Rec.FirstCall = ft;
  ft = Rec.BirthDate;
  SetDate(ft, V.BirthDate, Shown.BirthDate, false);
  Rec.BirthDate = ft;

  Rec.Conference = CounterValue(Rec.Conference, V.Conf);
  Rec.MessagesWritten = CounterValue(Rec.MessagesWritten, V.MsgsWrt);
  Rec.UploadFiles = CounterValue(Rec.UploadFiles, V.Uplds);
  Rec.UploadKb = CounterValue(Rec.UploadKb, V.UpldsK);
  Rec.DownloadFiles = CounterValue(Rec.DownloadFiles, V.Dnlds);
  Rec.DownloadKb = CounterValue(Rec.DownloadKb, V.DnldsK);
  Rec.DownloadFilesToday = CounterValue(Rec.DownloadFilesToday, V.TDnldCount);
  Rec.DownloadKbToday = CounterValue(Rec.DownloadKbToday, V.TDnldK);
  Rec.TotalCalls = CounterValue(Rec.TotalCalls, V.TimesOn);
  Rec.TimeLeft = CounterValue(Rec.TimeLeft, V.TimeLeft);
  Rec.MinutesLogged = CounterValue(Rec.MinutesLogged, V.MinsLog);
  Rec.SubscriptionBalance = CounterValue(Rec.SubscriptionBalance, V.SubCredit);
  Rec.NetmailBalance = CounterValue(Rec.NetmailBalance, V.NetCredit);
  Rec.LockedOut = V.LockOut ? kTrue : 0;
}

// The limit is tested before the duplicates, so a name already in a list of nine gets Full, not
// AlreadyListed. Names that differ only in case count as the same; the spelling already in the
// list stays.
TAddSecondary AddSecondary(std::vector<std::string>& List, const std::string& Name) {
  if (List.size() >= kMaxSecondary) return TAddSecondary::Full;
  for (const std::string& s : List)
    if (strcasecmp(s.c_str(), Name.c_str()) == 0) return TAddSecondary::AlreadyListed;
  List.push_back(Name);
  return TAddSecondary::Added;
}

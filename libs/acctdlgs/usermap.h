// The user editor's field map without windows: a TUserRecord as the values of
// the editor's controls and back. Only mapped fields are written back; every other
// byte of the record stays as read.
//
// Rules the form relies on:
//  - Texts go to their fields cut to the field's width less one (the edits take
//    no more). The password is never shown: the field starts empty, an empty
//    field leaves the record's password empty (the host's "unchanged"), a typed
//    one is the new password.
//  - Check boxes are -1 / 0; combo boxes store their index (one without a
//    selection keeps the record's value); sex is 0 unknown, 1 male, 2 female.
//  - Counters are decimal; a text that is not a whole number keeps the old value.
//    "Lines per page" stores 23 when not a number.
//  - Dates are "mm/dd/yy" in local time (FILETIME 0 shows "  /  /  " for the
//    expiry, the new files date and the birth date); the last call and the new
//    files date have a time "hh:mm". A date or time text the operator did not
//    change keeps the FILETIME as read. A changed date is read as "mm/dd/yy" (two
//    digits: 00-79 are 20xx, 80-99 19xx) or "mm/dd/yyyy", at midnight with the
//    time field's time of day; an expiry that is no date clears the expiry, any
//    other date or time that does not parse keeps its old value.
//  - The security block (240 bytes) is cleared, then holds the primary security
//    and the secondaries in list order.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "hostclient/qorecords.h"

// At most nine secondary securities.
constexpr size_t kMaxSecondary = 9;

struct TUserFormValues {
  // General
  std::string Username, Title, From, Password;
  std::string RealName, VPhone, DPhone, FPhone;
  std::string Company, Address1, Address2, City, State, Zip, Country;
  int Sex = 0;
  bool Logins = false;
  bool LockOut = false;
  // Security
  std::string Security;
  std::vector<std::string> Secondary;
  // Preferences
  int Editor = -1, HelpLevel = -1, Screen = -1, FileDisp = -1, MsgDisp = -1;
  std::string Lines, Language;
  bool Hotkeys = false, Quote = false, SortList = false, Chat = false, Prompt = false;
  // History / Accounting
  std::string LastDate, LastTime, FilesDate, FilesTime, ExpireDate, FirstDate, BirthDate;
  std::string Conf, MsgsWrt, Uplds, UpldsK, Dnlds, DnldsK, TDnldCount, TDnldK, TimesOn, TimeLeft, MinsLog;
  std::string SubCredit, NetCredit;

  bool operator==(const TUserFormValues&) const = default;
};

// The combo lists of the Preferences page, in index order.
extern const std::vector<std::string> kEditorNames;
extern const std::vector<std::string> kHelpLevelNames;
extern const std::vector<std::string> kScreenNames;
extern const std::vector<std::string> kFileDispNames;
extern const std::vector<std::string> kMsgDispNames;

// The record's values as the controls show them; the two phone numbers come from
// the user variables. A combo value outside its list shows as no selection (-1).
TUserFormValues RecordToForm(const TUserRecord& Rec, const std::string& DataNumber, const std::string& FaxNumber);

// The controls' values into REC (which holds the record as read). SHOWN is what
// RecordToForm gave, to tell a changed date from one left alone.
void FormToRecord(const TUserFormValues& Values, const TUserFormValues& Shown, TUserRecord& Rec);

// Dates and times of the editor, local time. A FILETIME that does not convert
// (0 among them) is "  /  /  " and "  :  ".
std::string DateText(TFileTime Ft);
std::string TimeText(TFileTime Ft);
constexpr const char* kNoDateText = "  /  /  ";
constexpr const char* kNoTimeText = "  :  ";
// "mm/dd/yy" or "mm/dd/yyyy" (one-digit month and day taken too): false when no
// date of 1601 or later.
bool ParseDateText(const std::string& Text, int& Year, int& Month, int& Day);
// "hh:mm": false when no time of day.
bool ParseTimeText(const std::string& Text, int& Hour, int& Minute);
// A whole number (blanks around it allowed) that fits 32 bits.
bool ParseCounter(const std::string& Text, int32_t& Value);

// The current time as a FILETIME (UTC, as the host keeps its dates).
TFileTime UtcNowFileTime();

// The secondary securities of the Security page.
enum class TAddSecondary { Added, AlreadyListed, Full };
TAddSecondary AddSecondary(std::vector<std::string>& List, const std::string& Name);

// EditGlob: the settings that the mail reader, the message editor and their dialogs
// share: one global TEditorOptions record, the Internet header filter list and the
// names of the user's files.
//
// The stored part of the record lives in the registry (HKEY_LOCAL_MACHINE, below the
// product key, one group per sub-key). Integers, colours and Booleans are written as
// DWORD values and texts as strings; a value is read in either form, so a value an
// operator typed as text still counts. Colours are 0x00BBGGRR.
//
// Use: at start the reader calls LoadEditorOptions, copies the logged-in user into
// EditorOptions and sets UserPath; at its close it calls SaveEditorOptions. The
// dialogs work on a copy and assign it back on OK. Every access from another thread
// (the reader's sound playback) holds SettingsLock.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hostclient/qorecords.h"
#include "platform/registry.h"

namespace editglob {
inline const plat::HKEY kRegistryRoot = plat::HKEY_LOCAL_MACHINE;
inline constexpr const char* kCompanyKey = "Software\\Quillbrook";
inline constexpr const char* kProductKey = "Software\\Quillbrook\\Vantorim Ravelo";
inline constexpr const char* kUserFileName = "user.ini";
inline constexpr const char* kAdminFileName = "admin.ini";
inline constexpr const char* kFilterSection = "InternetHeaderFilters";
}  // namespace editglob

// Font settings. Style bits: 0 bold, 1 italic, 2 underline, 3 strike-out.
enum : uint8_t { kFontBold = 1, kFontItalic = 2, kFontUnderline = 4, kFontStrikeOut = 8 };
struct TmyFontData {
  std::string Name;
  uint8_t Style = 0;
  int32_t Size = 0;
  uint32_t Color = 0;    // 0x00BBGGRR
  uint32_t BkColor = 0;  // 0x00BBGGRR
  bool operator==(const TmyFontData&) const = default;
};

// The settings record (in memory only; its stored values are the registry's).
struct TEditorOptions {
  // The user part: set by the reader after the login, never stored.
  TUserRecord UserRecord{};
  TUserNameRec UserName{};  // its UserId is the user of every host call made for the user
  bool Sysop = false;       // the right to edit users
  bool RightOne = false;    // the first object right
  bool EditAny = false;     // the right to edit, delete and export any message
  int32_t LastConference = 0;
  std::string UserNameText;  // capacity 100
  bool Emoticons = false;
  bool AutoJumpConf = false;
  bool ShowKludges = false;
  bool SnoopMode = false;
  bool FollowLast = false;
  bool ReadSelected = false;
  bool BeepDirect = false;
  bool UseSoundEvents = false;
  int32_t AutoSaveConf = 0;  // -1: no backup conference
  bool AutoSpell = false;
  uint32_t KludgeColor = 0;
  uint32_t HeaderColor = 0;
  uint32_t QuoteColor = 0;
  uint32_t SearchColor = 0;
  uint32_t URLColor = 0;
  TmyFontData ReaderFont;  // its BkColor is the reader's background
  std::string FolderLocation;
  std::string FolderExtension;
  std::string DownloadPath;
  std::string UploadPath;
  std::string DateFormat;  // capacity 50
  bool ToolPanel = false;
  bool MsgPanel = false;
  bool StatusPanel = false;
  bool QuoteMail = false;
  std::string ExternalEditor;
  std::string ReplyHeader;
  std::string Signature;
  std::string TagLine;
  int32_t FidoFlags = 0;
  TmyFontData EditorFont;
  std::string NewsAddress;
  TmyFontData PrintFont;
  bool InetFilterOn = false;
  std::string BrowserCommand;  // capacity 100

  // The stored values only (the user part is not compared).
  bool SameStored(const TEditorOptions& other) const;
};

// Capacities of the texts (longer stored values are cut when read).
inline constexpr size_t kShortTextCap = 255;
inline constexpr size_t kDateFormatCap = 50;
inline constexpr size_t kBrowserCommandCap = 100;
inline constexpr size_t kUserNameCap = 100;

// The unit's values.
extern TEditorOptions EditorOptions;
extern std::vector<std::string> HeaderFilters;  // "name=1" (viewable) or "name=0" (hidden)
extern std::recursive_mutex SettingsLock;
extern std::string UserPath;  // the logged-in user's directory, ending in "/"; default "Users/"
extern std::string AdminDir;  // directory of admin.ini; empty: the current directory

// The height of the primary screen in pixels, which picks the default font size
// (10 points above 480 pixels, else 8). The program installs the display's
// (QtPrimaryScreenHeight of editglobqt.h); tests give their own. Without one the
// screen counts as higher than 480.
using TScreenHeightSource = std::function<int()>;
void SetScreenHeightSource(TScreenHeightSource source);
int PrimaryScreenHeight();

// The defaults of every stored value; the user part is left alone.
void SetEditorDefaults(TEditorOptions& opts = EditorOptions);
// Defaults, then every stored value found in the registry (the product key is not
// created). A value that cannot be read keeps its default.
void LoadEditorOptions(TEditorOptions& opts = EditorOptions);
// Writes every stored value (creating the product key), then the header filter list
// into section "InternetHeaderFilters" of UserPath + "user.ini", which afterwards
// holds exactly that list. The registry's error code, or 0; an INI write that fails
// raises EIniFileException.
uint32_t SaveEditorOptions(const TEditorOptions& opts = EditorOptions,
                           const std::vector<std::string>& filters = HeaderFilters);

// The eight values "Font.Name" ... "Font.Strikout" of a group below the product key;
// reading keeps the current values as defaults.
void ReadFontData(const std::string& group, TmyFontData& font);
uint32_t WriteFontData(const std::string& group, const TmyFontData& font);

// admin.ini in AdminDir (found without regard to case; "admin.ini" when missing).
std::string AdminIniPath();
// The user's user.ini.
std::string UserIniPath();
// Replaces FILTERS by section "InternetHeaderFilters" of admin.ini; true when the
// section had entries.
bool LoadDefaultFilters(std::vector<std::string>& filters = HeaderFilters);
// Appends name + "=" + the flag as a decimal number.
void AddHeaderFilter(const std::string& name, int flag, std::vector<std::string>& filters = HeaderFilters);
// The value "WebSite" of group "Profile" under the company key; empty when none is
// stored (there is no built-in address). True when one was found.
bool ReadWebSiteAddress(std::string& address);

// One value of a group below the product key, read as DWORD or as text (a missing
// group or value, or one that is no number, answers false and leaves VALUE).
bool ReadSettingInt(const std::string& group, const std::string& name, int32_t& value);
bool ReadSettingText(const std::string& group, const std::string& name, std::string& value);
// The full registry key of a group (product key + "\" + group), for RegBatch writes.
std::string SettingKey(const std::string& group);

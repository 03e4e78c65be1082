/*
 * Loads, saves and compares the shared settings record through one table, Fields(), whose rows tie
 * a registry group and value name to a member. Loading sets the defaults first and lets each
 * readable value override one; saving queues every row and the three fonts in one batch, commits
 * it and then writes the filter list to the user's INI file. The value readers accept a DWORD or
 * text and leave their target alone on failure, which keeps the defaults standing. The functions
 * work on the caller's record and take no lock themselves.
 */
#include "tools/editglob.h"

#include <cstdlib>
#include <optional>
#include <variant>

#include "common/inilib.h"
#include "common/strlib.h"
#include "platform/files.h"

using editglob::kAdminFileName;
using editglob::kCompanyKey;
using editglob::kFilterSection;
using editglob::kProductKey;
using editglob::kRegistryRoot;
using editglob::kUserFileName;

TEditorOptions EditorOptions;
std::vector<std::string> HeaderFilters;
std::recursive_mutex SettingsLock;
std::string UserPath = "Users/";
std::string AdminDir;

namespace {

// A local static is built on first use, so a source installed during the static initialisation of
// another unit finds it ready.
TScreenHeightSource& ScreenSource() {
  static TScreenHeightSource source;
  return source;
}

// One stored value: its group, its name and where it lives in the record.
struct TField {
  const char* Group;
  const char* Name;
  // The alternative held decides the stored form: text goes out as a string, the other three as
  // DWORD.
  std::variant<bool TEditorOptions::*, int32_t TEditorOptions::*, uint32_t TEditorOptions::*,
               std::string TEditorOptions::*>
      Member;
  // Applied when reading only; saving writes the member at its full length.
  size_t Cap = kShortTextCap;  // texts only
};

constexpr const char* kFolder = "KZEdit\\Folder";
constexpr const char* kAttach = "KZEdit\\Attach";
constexpr const char* kRead = "KZEdit\\ReadOptions";
constexpr const char* kEdit = "KZEdit\\EditOptions";
constexpr const char* kNetmail = "KZEdit\\NetmailOptions";
constexpr const char* kSound = "KZEdit\\SoundOptions";
constexpr const char* kPrint = "KZEdit\\PrintOptions";
constexpr const char* kBrowser = "Internet\\Browser";

const std::vector<TField>& Fields() {
  using O = TEditorOptions;
  // Load, save and SameStored all walk this table, so a new stored setting needs a row here and a
  // default in SetEditorDefaults. Rows of one group stand together because the loader reopens its
  // key whenever the group changes. The fonts have no row and are handled apart in all three.
  static const std::vector<TField> fields = {
      {kFolder, "Location", &O::FolderLocation},
      {kFolder, "Extension", &O::FolderExtension},
      {kAttach, "Download", &O::DownloadPath},
      {kAttach, "Upload", &O::UploadPath},
      {kRead, "InetFilterOn", &O::InetFilterOn},
      {kRead, "ShowKludges", &O::ShowKludges},
      {kRead, "SnoopMode", &O::SnoopMode},
      {kRead, "FollowLast", &O::FollowLast},
      {kRead, "ReadSelected", &O::ReadSelected},
      {kRead, "AutoJumpConf", &O::AutoJumpConf},
      {kRead, "Emoticons", &O::Emoticons},
      {kRead, "LastConference", &O::LastConference},
      {kRead, "KludgeColor", &O::KludgeColor},
      {kRead, "HeaderColor", &O::HeaderColor},
      {kRead, "QuoteColor", &O::QuoteColor},
      {kRead, "SearchColor", &O::SearchColor},
      {kRead, "URLColor", &O::URLColor},
      {kRead, "DateFormat", &O::DateFormat, kDateFormatCap},
      {kRead, "ToolPanel", &O::ToolPanel},
      {kRead, "MsgPanel", &O::MsgPanel},
      {kRead, "StatusPanel", &O::StatusPanel},
      {kEdit, "QuoteMail", &O::QuoteMail},
      {kEdit, "AutoSpell", &O::AutoSpell},
      {kEdit, "ExternalEditor", &O::ExternalEditor},
      {kEdit, "Signature", &O::Signature},
      {kEdit, "NewsAddress", &O::NewsAddress},
      {kEdit, "ReplyHeader", &O::ReplyHeader},
      {kEdit, "TagLine", &O::TagLine},
      {kEdit, "AutoSaveConf", &O::AutoSaveConf},
      {kNetmail, "FidoFlags", &O::FidoFlags},
      {kSound, "BeepDirect", &O::BeepDirect},
      {kSound, "UseSoundEvents", &O::UseSoundEvents},
      {kBrowser, "Command", &O::BrowserCommand, kBrowserCommandCap},
  };
  return fields;
}

// A number written as text: decimal, or "$"/"0x" hexadecimal (colours).
std::optional<int64_t> NumberOfText(std::string text) {
  text = StrTrimBoth(text);
  if (text.empty()) return std::nullopt;
  int base = 10;
  size_t at = 0;
  if (text[0] == '$') {
    base = 16;
    at = 1;
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    at = 2;
  }
  const char* begin = text.c_str() + at;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  long long v = std::strtoll(begin, &end, base);
  // The whole text must be consumed: "12ab" is refused, and so is a lone "$", where nothing
  // follows the prefix. "0x" alone is too short for the prefix test, parses as 0 and is refused at
  // the "x".
  if (end == begin || *end != '\0' || errno != 0) return std::nullopt;
  return v;
}

// The value NAME of an open key, read as DWORD or as text.
struct TStoredValue {
  bool Found = false;
  bool IsDword = false;
  uint32_t Dword = 0;
  std::string Text;
};

TStoredValue ReadValue(plat::HKEY key, const std::string& name) {
  TStoredValue v;
  uint32_t type = 0;
  std::string data;
  if (plat::RegGetValue(key, name, &type, &data) != 0) return v;
  if (type == plat::REG_DWORD && data.size() == 4) {
    v.Found = v.IsDword = true;
    // Lowest byte first, so the bytes 10 01 00 00 (hex) give 0x0110, or 272. Casting through
    // uint8_t stops a char above 0x7F from being sign-extended into the higher bytes.
    v.Dword = uint32_t(uint8_t(data[0])) | uint32_t(uint8_t(data[1])) << 8 | uint32_t(uint8_t(data[2])) << 16 |
              uint32_t(uint8_t(data[3])) << 24;
  } else if (type == plat::REG_SZ || type == plat::REG_EXPAND_SZ) {
    v.Found = true;
    v.Text = data.substr(0, data.find('\0'));
  }
  return v;
}

bool ReadBoolValue(plat::HKEY key, const std::string& name, bool& out) {
  TStoredValue v = ReadValue(key, name);
  if (!v.Found) return false;
  if (v.IsDword) {
    out = v.Dword != 0;
    return true;
  }
  std::string t = StrUpCase(StrTrimBoth(v.Text));
  if (t == "TRUE" || t == "YES" || t == "ON") {
    out = true;
    return true;
  }
  if (t == "FALSE" || t == "NO" || t == "OFF") {
    out = false;
    return true;
  }
  // By now the text is upper case, so "0x1" arrives as "0X1", a prefix NumberOfText takes too.
  // Text that is no number either leaves out as it was.
  if (std::optional<int64_t> n = NumberOfText(t)) {
    out = *n != 0;
    return true;
  }
  return false;
}

bool ReadIntValue(plat::HKEY key, const std::string& name, uint32_t& out) {
  TStoredValue v = ReadValue(key, name);
  if (!v.Found) return false;
  if (v.IsDword) {
    out = v.Dword;
    return true;
  }
  std::optional<int64_t> n = NumberOfText(v.Text);
  // Takes the signed and the unsigned 32-bit range together, so "-1" and "4294967295" both give
  // 0xFFFFFFFF, and a caller casting to int32_t gets -1 from either.
  if (!n || *n < INT32_MIN || *n > int64_t(UINT32_MAX)) return false;
  out = uint32_t(*n);
  return true;
}

bool ReadTextValue(plat::HKEY key, const std::string& name, std::string& out, size_t cap) {
  TStoredValue v = ReadValue(key, name);
  if (!v.Found) return false;
  // A number stored where text is expected counts as its decimal digits: DWORD 5 gives "5".
  out = v.IsDword ? std::to_string(v.Dword) : v.Text;
  if (out.size() > cap) out.resize(cap);
  return true;
}

void ReadFontFrom(plat::HKEY key, TmyFontData& font) {
  ReadTextValue(key, "Font.Name", font.Name, kShortTextCap);
  uint32_t n;
  if (ReadIntValue(key, "Font.Size", n)) font.Size = int32_t(n);
  if (ReadIntValue(key, "Font.Color", n)) font.Color = n;
  if (ReadIntValue(key, "Font.BkColor", n)) font.BkColor = n;
  const std::pair<const char*, uint8_t> styles[] = {
      {"Font.Bold", kFontBold}, {"Font.Italic", kFontItalic}, {"Font.Underline", kFontUnderline},
      {"Font.Strikout", kFontStrikeOut}};
  for (const auto& [name, bit] : styles) {
    bool b;
    // Only a readable value touches its bit. With Style 3 and Font.Italic 0 the result is 3 & ~2 =
    // 1, so bold stays; a missing value leaves its bit at the default.
    if (ReadBoolValue(key, name, b)) font.Style = b ? uint8_t(font.Style | bit) : uint8_t(font.Style & ~bit);
  }
}

// Only queues; nothing reaches the registry until the caller commits the batch. The value names
// must match those in ReadFontFrom letter for letter, "Font.Strikout" included, or a saved style
// would not be read back.
void QueueFont(plat::RegBatch& batch, const std::string& group, const TmyFontData& font) {
  const std::string sub = std::string(kProductKey) + "\\" + group;
  batch.SetString(kRegistryRoot, sub, "Font.Name", font.Name);
  batch.SetDword(kRegistryRoot, sub, "Font.Size", uint32_t(font.Size));
  batch.SetDword(kRegistryRoot, sub, "Font.Color", font.Color);
  batch.SetDword(kRegistryRoot, sub, "Font.BkColor", font.BkColor);
  batch.SetDword(kRegistryRoot, sub, "Font.Bold", (font.Style & kFontBold) ? 1 : 0);
  batch.SetDword(kRegistryRoot, sub, "Font.Italic", (font.Style & kFontItalic) ? 1 : 0);
  batch.SetDword(kRegistryRoot, sub, "Font.Underline", (font.Style & kFontUnderline) ? 1 : 0);
  batch.SetDword(kRegistryRoot, sub, "Font.Strikout", (font.Style & kFontStrikeOut) ? 1 : 0);
}

}  // namespace

bool TEditorOptions::SameStored(const TEditorOptions& o) const {
  for (const TField& f : Fields()) {
    bool same = std::visit([&](auto member) { return this->*member == o.*member; }, f.Member);
    if (!same) return false;
  }
  return ReaderFont == o.ReaderFont && EditorFont == o.EditorFont && PrintFont == o.PrintFont;
}

void SetScreenHeightSource(TScreenHeightSource source) { ScreenSource() = std::move(source); }

int PrimaryScreenHeight() {
  const TScreenHeightSource& s = ScreenSource();
  return s ? s() : 0;
}

void SetEditorDefaults(TEditorOptions& o) {
  const int height = PrimaryScreenHeight();
  // Without a known screen the larger size is taken: any display of today is higher.
  const int32_t textSize = (height == 0 || height > 480) ? 10 : 8;
  o.FolderLocation = "Folder/";
  o.FolderExtension = "CAB";
  o.DownloadPath.clear();
  o.UploadPath.clear();
  o.InetFilterOn = true;
  o.ShowKludges = o.SnoopMode = o.FollowLast = o.ReadSelected = false;
  o.AutoJumpConf = o.Emoticons = true;
  o.LastConference = 0;
  // The blue byte is the highest, so 0x0000FF is red and 0xFF0000 blue.
  o.KludgeColor = 0x0000FF;
  o.HeaderColor = 0xFF0000;
  o.QuoteColor = 0x00FF00;
  o.SearchColor = 0xFFFFFF;
  o.URLColor = 0xFF0000;
  o.ReaderFont = {"Courier New", 0, textSize, 0xFFFF00, 0x000000};
  o.DateFormat = "dd mmm yyyy,  hh:mma/p";
  o.ToolPanel = o.MsgPanel = o.StatusPanel = true;
  o.QuoteMail = o.AutoSpell = true;
  o.ExternalEditor.clear();
  o.Signature.clear();
  o.NewsAddress.clear();
  // The doubled backslash puts a backslash and an "n" into the text, not a line break.
  o.ReplyHeader = "\\nOn #D# #TA#, #AN# wrote to #RN#:\\n";
  o.TagLine = "Vantorim Ravelo & Brakken!..... Nice!!!!";
  o.AutoSaveConf = -1;
  o.EditorFont = {"Courier New", 0, textSize, 0x000000, 0xFFFFFF};
  o.FidoFlags = 6;  // immediate + direct
  o.BeepDirect = o.UseSoundEvents = true;
  o.PrintFont = {"Courier New", 0, 10, 0x000000, 0x000000};
  o.BrowserCommand.clear();
}

void LoadEditorOptions(TEditorOptions& o) {
  // Has to come first: everything after it only overrides, so a missing key, group or value leaves
  // the default in place.
  SetEditorDefaults(o);
  plat::RegKey product;
  if (product.Open(kRegistryRoot, kProductKey) != 0) return;
  std::string group;
  plat::RegKey key;
  bool keyOpen = false;
  for (const TField& f : Fields()) {
    if (group != f.Group) {
      group = f.Group;
      key.Close();
      // The group name is remembered even when the open fails, so a missing group is tried once
      // and its remaining rows are skipped.
      keyOpen = key.Open(product.Handle(), group) == 0;
    }
    if (!keyOpen) continue;
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(o.*member)>;
          if constexpr (std::is_same_v<T, bool>) {
            ReadBoolValue(key.Handle(), f.Name, o.*member);
          } else if constexpr (std::is_same_v<T, std::string>) {
            ReadTextValue(key.Handle(), f.Name, o.*member, f.Cap);
          } else {
            uint32_t n;
            // Serves both integer types; for int32_t the cast turns 0xFFFFFFFF back into -1, the
            // AutoSaveConf value for no backup conference.
            if (ReadIntValue(key.Handle(), f.Name, n)) o.*member = T(n);
          }
        },
        f.Member);
  }
  key.Close();
  // A separate pass, since kPrint has no row in Fields() and its key is not opened by the loop
  // above.
  const std::pair<const char*, TmyFontData TEditorOptions::*> fonts[] = {
      {kRead, &TEditorOptions::ReaderFont}, {kEdit, &TEditorOptions::EditorFont}, {kPrint, &TEditorOptions::PrintFont}};
  for (const auto& [g, member] : fonts) {
    plat::RegKey k;
    if (k.Open(product.Handle(), g) == 0) ReadFontFrom(k.Handle(), o.*member);
  }
}

uint32_t SaveEditorOptions(const TEditorOptions& o, const std::vector<std::string>& filters) {
  plat::RegBatch batch;
  for (const TField& f : Fields()) {
    const std::string sub = std::string(kProductKey) + "\\" + f.Group;
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(o.*member)>;
          if constexpr (std::is_same_v<T, bool>) {
            batch.SetDword(kRegistryRoot, sub, f.Name, (o.*member) ? 1 : 0);
          } else if constexpr (std::is_same_v<T, std::string>) {
            batch.SetString(kRegistryRoot, sub, f.Name, o.*member);
          } else {
            batch.SetDword(kRegistryRoot, sub, f.Name, uint32_t(o.*member));
          }
        },
        f.Member);
  }
  QueueFont(batch, kRead, o.ReaderFont);
  QueueFont(batch, kEdit, o.EditorFont);
  QueueFont(batch, kPrint, o.PrintFont);
  // One commit covers fields and fonts. The filter list below is written even when this fails, so
  // rc speaks for the registry alone.
  const uint32_t rc = batch.Commit();
  // The section is replaced whole, so a filter removed in the dialog stays removed.
  IniReplaceSectionList(UserIniPath(), kFilterSection, filters);
  return rc;
}

void ReadFontData(const std::string& group, TmyFontData& font) {
  plat::RegKey k;
  if (k.Open(kRegistryRoot, std::string(kProductKey) + "\\" + group) == 0) ReadFontFrom(k.Handle(), font);
}

uint32_t WriteFontData(const std::string& group, const TmyFontData& font) {
  plat::RegBatch batch;
  QueueFont(batch, group, font);
  return batch.Commit();
}

std::string AdminIniPath() {
  const std::string dir = AdminDir.empty() ? std::string("./") : AddBackSlash(AdminDir);
  // The search gets "." for the current directory, while dir keeps its "./" for the path built
  // below. A file named "ADMIN.INI" comes back in that spelling.
  std::optional<std::string> name = plat::FindNameNoCase(dir == "./" ? "." : dir, kAdminFileName);
  return dir + (name ? *name : std::string(kAdminFileName));
}

std::string UserIniPath() { return AddBackSlash(UserPath) + kUserFileName; }

bool LoadDefaultFilters(std::vector<std::string>& filters) {
  return IniReadSectionList(AdminIniPath(), kFilterSection, filters);
}

void AddHeaderFilter(const std::string& name, int flag, std::vector<std::string>& filters) {
  // "Received" with 0 gives "Received=0". Nothing checks for a name already in the list, so a
  // second call adds a second entry.
  filters.push_back(name + "=" + std::to_string(flag));
}

bool ReadWebSiteAddress(std::string& address) {
  address.clear();
  plat::RegKey k;
  if (k.Open(kRegistryRoot, std::string(kCompanyKey) + "\\Profile") != 0) return false;
  // A stored but empty text counts as none, unlike in ReadSettingText, which answers true for it.
  return ReadTextValue(k.Handle(), "WebSite", address, kShortTextCap) && !address.empty();
}

bool ReadSettingInt(const std::string& group, const std::string& name, int32_t& value) {
  plat::RegKey k;
  if (k.Open(kRegistryRoot, SettingKey(group)) != 0) return false;
  uint32_t n;
  if (!ReadIntValue(k.Handle(), name, n)) return false;
  // Assigned only after a good read, so a caller may put its own default into value beforehand.
  value = int32_t(n);
  return true;
}

bool ReadSettingText(const std::string& group, const std::string& name, std::string& value) {
  plat::RegKey k;
  if (k.Open(kRegistryRoot, SettingKey(group)) != 0) return false;
  return ReadTextValue(k.Handle(), name, value, kShortTextCap);
}

std::string SettingKey(const std::string& group) { return std::string(kProductKey) + "\\" + group; }

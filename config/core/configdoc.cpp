/*
 * Keeps one configuration record in memory and moves it between its file, the host and the
 * operator. A node name picks the file: SetNode stores the checked name and FilePath works the
 * path out from it again at each use. Start comes first, because it sets up the directory, the
 * host home and the first record that the other operations work on. Load fills cfg_ and settles
 * changed_, which BeforeOpen and CloseQuery consult before they save. The host's functions are
 * tested before each call, so a TConfigDocHost with empty members still works, with a fallback
 * value or a skipped step.
 */
#include "config/core/configdoc.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/ftnaddr.h"
#include "common/hosthome.h"
#include "common/qoapi.h"
#include "databases/echochange.h"
#include "databases/kzinit.h"
#include "hostclient/qosrvdata.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/registry.h"

namespace {

constexpr const char* kConfigKey = "SOFTWARE\\Quillbrook\\Vantorim Ravelo\\KZConfig";
constexpr const char* kExpertValue = "Expert";
constexpr const char* kHostIniName = "QO:\\KZDATA\\KZ.INI";

// Changes a to z only, whatever the locale, so a name gives the same file name on each machine.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

bool IsStandardText(const std::string& text) { return text.empty() || Upper(text) == KZConfigDoc::kStandard; }

}  // namespace

TConfigDocHost TConfigDocHost::Real() {
  TConfigDocHost h;
  h.ReadHomeDir = [] {
    std::string dir;
    if (!ReadHostHomeDir("", dir)) std::fprintf(stderr, "kzconfig: the registry could not be read\n");
    return dir;
  };
  h.WriteHomeDir = [](const std::string& dir) { return WriteHostHomeDir(dir); };
  h.WriteHostIni = [](const TKZConfig& cfg, uint32_t& error) {
    std::string why;
    // The leading :: is needed: inside this class the plain name means the member WriteHostIni,
    // not the free function.
    if (::WriteHostIni(cfg, &why)) return true;
    // Taken before the message is printed, since later calls may replace the last error.
    error = plat::GetLastError();
    std::fprintf(stderr, "kzconfig: %s\n", why.c_str());
    return false;
  };
  h.SysopName = [] { return GetHostSysopName(); };
  h.Defaults = [](TKZConfig& cfg, std::string& why) {
    TMakebrak host{};
    // Without the host's data the defaults are still made; SetConfigDefaults then gets a null
    // pointer in its place.
    const bool haveHost = GetHostMakebrak(host);
    return SetConfigDefaults("", cfg, haveHost ? &host : nullptr, &why);
  };
  h.ReadShowWarnings = [] {
    plat::HKEY key = nullptr;
    uint32_t value = 1;
    if (plat::RegOpenKey(plat::HKEY_LOCAL_MACHINE, kConfigKey, &key) == 0) {
      // A failed read puts 1 back, so a missing key and a missing value both leave the warnings
      // on.
      if (plat::RegGetDword(key, kExpertValue, &value) != 0) value = 1;
      plat::RegCloseKey(key);
    }
    return value != 0;
  };
  h.WriteShowWarnings = [](bool on) {
    plat::HKEY key = nullptr;
    if (plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, kConfigKey, &key) != 0) return false;
    const bool ok = plat::RegSetDword(key, kExpertValue, on ? 1 : 0) == 0;
    plat::RegCloseKey(key);
    return ok;
  };
  return h;
}

// The document keeps a reference to ui, which must outlive it; the host functions are its own
// copy.
KZConfigDoc::KZConfigDoc(TConfigDocUi& ui, TConfigDocHost host) : ui_(ui), host_(std::move(host)) {}

// ---- names ----------------------------------------------------------------------

bool KZConfigDoc::ValidNodeText(const std::string& text) {
  // Tested before the length, because "STANDARD" has eight letters and would fail the limit of
  // three.
  if (IsStandardText(text)) return true;
  if (text.size() > 3) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

std::string KZConfigDoc::CanonicalNodeText(const std::string& text) {
  if (!ValidNodeText(text)) return {};
  return IsStandardText(text) ? kStandard : Upper(text);
}

std::string KZConfigDoc::FileNameOf(const std::string& text) {
  if (!ValidNodeText(text)) return {};
  return IsStandardText(text) ? "KZCFG.STD" : "KZCFG." + Upper(text);
}

// An existing file keeps the spelling it has on disk: with kzcfg.3 present, "3" gives that file,
// so a save does not put a second KZCFG.3 beside it. An invalid name gives an empty path.
std::string KZConfigDoc::PathOf(const std::string& text) {
  const std::string name = FileNameOf(text);
  if (name.empty()) return {};
  const std::string dir = SystemDir();
  if (std::optional<std::string> found = plat::FindNameNoCase(dir, name)) return dir + *found;
  return dir + name;
}

std::vector<std::string> KZConfigDoc::ConfigurationNames() {
  // The set merges files whose names differ only in case, such as kzcfg.a and KZCFG.A, and sorts
  // the names.
  std::set<std::string> names;
  const std::string dir = SystemDir();
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // "KZCFG." has six characters, so seven is the shortest name that still has an extension.
      if (name.size() < 7 || Upper(name.substr(0, 6)) != "KZCFG.") continue;
      struct stat st {};
      if (stat((dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string ext = Upper(name.substr(6));
      if (ext == "STD") {
        // Listed under the name that FileNameOf turns back into KZCFG.STD.
        names.insert(kStandard);
      } else if (ValidNodeText(ext) && !IsStandardText(ext)) {
        names.insert(ext);
      }
    }
    closedir(d);
  }
  std::vector<std::string> out;
  // The standard name goes first, out of sorted order: KZCFG.STD, kzcfg.b and KZCFG.12 give
  // STANDARD, 12, B. A directory that cannot be opened gives an empty list.
  if (names.count(kStandard)) out.push_back(kStandard);
  for (const std::string& n : names)
    if (n != kStandard) out.push_back(n);
  return out;
}

bool KZConfigDoc::SetNode(const std::string& text) {
  if (!ValidNodeText(text)) {
    ui_.Message("Invalid Configuration Name");
    return false;
  }
  node_ = CanonicalNodeText(text);
  return true;
}

// ---- operations -------------------------------------------------------------------

void KZConfigDoc::SetShowWarnings(bool on) {
  showWarnings_ = on;
  if (host_.WriteShowWarnings && !host_.WriteShowWarnings(on))
    ui_.Error("The setting \"Display Setup Warnings\" could not be stored in the registry.");
}

bool KZConfigDoc::Start() {
  // KZCONFIG makes a new installation ("New Setup") where it is started.
  if (!MakeSystemDir()) return false;
  // An echo change that a killed run left half done is finished first.
  const TEchoChangeFinish finished = FinishEchoChanges(SystemDir());
  if (finished.Markers > 0) {
    std::string text;
    for (const std::string& l : finished.Lines) text += (text.empty() ? "" : "\r") + l;
    ui_.Message(text);
  }
  showWarnings_ = host_.ReadShowWarnings ? host_.ReadShowWarnings() : true;
  // Must come before Load, which may fall through to Defaults, and those use the host home set
  // here.
  SetHostHome(host_.ReadHomeDir ? host_.ReadHomeDir() : std::string());
  node_ = kStandard;
  Load();
  return true;
}

void KZConfigDoc::SetHostHome(const std::string& dir) {
  hostHome_ = dir;
  SetHostHomeDir(dir);
}

void KZConfigDoc::Defaults() {
  std::string why;
  if (!host_.Defaults || !host_.Defaults(cfg_, why)) {
    // The root comes from the current directory; only a root too long for the
    // record's paths stops the defaults.
    ui_.Error("The default configuration cannot be made: " + why);
    // A failed call may have filled part of the record, so it is emptied as a whole.
    cfg_ = TKZConfig{};
  }
}

// Replaces cfg_ without asking, so edits not yet saved are lost. node_ stays as it is in both
// fallbacks: opening "3" without a KZCFG.3 shows the standard record's values, and the next save
// writes them to KZCFG.3.
KZConfigDoc::TLoadSource KZConfigDoc::Load() {
  TLoadSource from = TLoadSource::Own;
  if (ReadConfigRec(FilePath(), cfg_)) {
    changed_ = false;
  } else if (ReadConfigRec(PathOf(kStandard), cfg_)) {
    from = TLoadSource::Standard;
    changed_ = true;
  } else {
    ui_.Message("No Configuration File Found. New Setup");
    Defaults();
    from = TLoadSource::Defaults;
    changed_ = true;
  }
  RefreshSysopName();
  return from;
}

bool KZConfigDoc::WarningsPass() {
  if (!showWarnings_) return true;
  // As an unsigned 16-bit number, -1 and 65535 are the same value, 0xFFFF, which counts as no
  // conference chosen.
  const uint16_t conference = static_cast<uint16_t>(cfg_.NetmailConference);
  // The answer is returned at once, so one call shows one warning at most; the address is looked
  // at only when a conference is set.
  if (conference == 0xFFFF) return ui_.WarningIgnored(kNoNetmailConference);
  if (cfg_.MainAddr.address.zone == 0) return ui_.WarningIgnored(kNoPrimaryAddress);
  return true;
}

bool KZConfigDoc::Save(bool check) {
  if (check && !WarningsPass()) return false;
  const std::string path = FilePath();
  std::string why;
  const bool written = WriteConfigFile(path, cfg_, &why);
  if (!written) {
    std::fprintf(stderr, "kzconfig: %s\n", why.c_str());
    ui_.Error("Error Writing " + path);
  }
  if (host_.WriteHomeDir && !host_.WriteHomeDir(hostHome_))
    ui_.Error("The host's home directory could not be stored in the registry.");
  uint32_t error = 0;
  if (host_.WriteHostIni && !host_.WriteHostIni(cfg_, error)) {
    char code[16];
    // Eight hexadecimal digits: error 5 is shown as 00000005.
    std::snprintf(code, sizeof code, "%08X", error);
    ui_.Error(std::string("Error (") + code + ") Writing " + kHostIniName);
  }
  // Only the record decides. A failed registry or KZ.INI write has been reported, but does not
  // leave the configuration marked as changed.
  changed_ = !written;
  return written;
}

void KZConfigDoc::BeforeOpen() {
  if (changed_) Save(true);
}

// A refused name returns before Load, so the current node and its edits stay.
bool KZConfigDoc::OpenNode(const std::string& text) {
  if (!SetNode(text)) return false;
  Load();
  return true;
}

void KZConfigDoc::Delete() {
  if (node_ == kStandard) {
    ui_.Message("Cannot Delete Standard Configuration");
    return;
  }
  if (!ui_.AskYesNo("Delete this configuration for NODE " + node_ + "?")) return;
  const std::string path = FilePath();
  // A file that is not there counts as deleted: a node that was opened from a fallback and never
  // saved has none.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    ui_.Error("Error (" + std::to_string(plat::WinErrorFromErrno(errno)) + ") Deleting " + path);
    return;
  }
  // The deleted name must not stay current, or the next save would create its file again.
  node_ = kStandard;
  Load();
}

void KZConfigDoc::ResetDefaults() {
  if (!ui_.AskYesNo("Reset Configuration Back to default settings?")) return;
  Defaults();
}

bool KZConfigDoc::CloseQuery() {
  // Runs even when nothing was changed, so an unfinished setup can hold the window open. This is
  // also why the save below skips the check: the operator would be asked twice.
  if (!WarningsPass()) return false;
  if (!changed_) return true;
  switch (ui_.AskYesNoCancel("Save Configuration?")) {
    case 6:
      // A record that could not be written keeps the window open: closing would
      // lose the changes the operator just chose to keep.
      return Save(false);
    case 7:
      return true;
    // Cancel, and any other answer that is neither Yes nor No, keeps the window open.
    default:
      return false;
  }
}

std::string KZConfigDoc::EndSession() const {
  return changed_ ? "the changes to " + FilePath() + " were not saved and are not written" : std::string();
}

void KZConfigDoc::RefreshSysopName() { sysop_ = host_.SysopName ? host_.SysopName() : std::string(); }

// A copy of the values at this moment; the window has to ask again after an edit or a load.
KZConfigDoc::TPanel KZConfigDoc::Panel() const {
  TPanel p;
  p.Node = node_;
  p.HostPath = hostHome_;
  p.FidoAddress = FullAddrToStr(cfg_.MainAddr);
  p.HostName = cfg_.SystemName.str();
  p.SysopName = sysop_;
  return p;
}

#include "common/cfglib.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>

#include "common/cfgio.h"
#include "platform/errors.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
std::string g_root = "/var/lib/kz/";
std::string g_system = "/var/lib/kz/SYSTEM/";
std::string g_hostHome;
ConfigMessageHook g_hook;

constexpr size_t kMaxExpanded = 255;

std::string Slashes(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::string AddSlash(std::string_view p) {
  std::string s(p);
  if (!s.empty() && s.back() != '/' && s.back() != '\\') s += '/';
  return s;
}

std::string DelSlash(std::string_view p) {
  std::string s(p);
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Position of the first occurrence of pattern in text ignoring ASCII case.
size_t FindNoCase(std::string_view text, std::string_view pattern, size_t from = 0) {
  if (pattern.empty() || text.size() < pattern.size()) return std::string::npos;
  for (size_t i = from; i + pattern.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < pattern.size() && Lower(text[i + k]) == Lower(pattern[k])) ++k;
    if (k == pattern.size()) return i;
  }
  return std::string::npos;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && FindNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

void Report(const std::string& text) {
  ConfigMessageHook hook;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    hook = g_hook;
  }
  if (hook)
    hook(text);
  else
    std::cerr << text << std::endl;
}

void SetWhy(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

// The 17 path fields LoadConfig expands, in its order, with their names.
struct PathField {
  const char* label;
  ShortStr<50> TKZConfig::*field;
};
const PathField kExpandedPaths[17] = {
    {"NodeListPath", &TKZConfig::NodeListPath},   {"AutoAddPath", &TKZConfig::AutoAddPath},
    {"InboundPath", &TKZConfig::InboundPath},     {"EchoOutPath", &TKZConfig::EchoOutPath},
    {"EchoInPath", &TKZConfig::EchoInPath},       {"TicsOutPath", &TKZConfig::TicsOutPath},
    {"TicsInPath", &TKZConfig::TicsInPath},       {"WorkPath", &TKZConfig::WorkPath},
    {"UnSecurePath", &TKZConfig::UnSecurePath},   {"BadMailPath", &TKZConfig::BadMailPath},
    {"PassThruPath", &TKZConfig::PassThruPath},   {"PreTossPath", &TKZConfig::PreTossPath},
    {"SemaphorePath", &TKZConfig::SemaphorePath}, {"BadTicsPath", &TKZConfig::BadTicsPath},
    {"NetmailPath", &TKZConfig::NetmailPath},     {"NaNoPath", &TKZConfig::NaNoPath},
    {"FilesPath", &TKZConfig::FilesPath},
};

int IndexOf(ShortStr<50> TKZConfig::*field) {
  for (int i = 0; i < 17; ++i)
    if (kExpandedPaths[i].field == field) return i;
  return -1;
}

// Expands the path fields of a record. A field's macros that name other fields
// take those fields' expanded values, whatever their order; a chain of references
// that comes back to a field it started from is refused.
class PathExpander {
 public:
  explicit PathExpander(const TKZConfig& raw) : raw_(raw) {}

  bool Expand(int index, std::string& out, std::string& why) {
    if (done_[index]) {
      out = value_[index];
      return true;
    }
    const char* label = kExpandedPaths[index].label;
    if (active_[index]) {
      why = std::string(label) + " refers to itself through its path macros";
      return false;
    }
    active_[index] = true;
    std::string text = ResolveDirPath((raw_.*(kExpandedPaths[index].field)).view());
    if (text.find('%') != std::string::npos) {
      for (const auto& m : kConfigMacros) {
        size_t at = FindNoCase(text, m.name);
        if (at == std::string::npos) continue;
        std::string value;
        if (m.field == nullptr) {
          value = std::string(m.name) == "%root%" ? RootDir() : SystemDir();
        } else if (!Expand(IndexOf(m.field), value, why)) {
          if (why.rfind(label, 0) != 0) why = std::string(label) + " -> " + why;
          active_[index] = false;
          return false;
        }
        std::string next = text.substr(0, at) + value + text.substr(at + std::strlen(m.name));
        if (next.size() <= kMaxExpanded) text = std::move(next);
      }
    }
    active_[index] = false;
    done_[index] = true;
    value_[index] = text;
    out = text;
    return true;
  }

 private:
  const TKZConfig& raw_;
  std::array<bool, 17> active_{};
  std::array<bool, 17> done_{};
  std::array<std::string, 17> value_;
};

}  // namespace

const ConfigMacro kConfigMacros[19] = {
    {"%root%", nullptr},
    {"%system%", nullptr},
    {"%nodelist%", &TKZConfig::NodeListPath},
    {"%inbound%", &TKZConfig::InboundPath},
    {"%echoout%", &TKZConfig::EchoOutPath},
    {"%echoin%", &TKZConfig::EchoInPath},
    {"%ticout%", &TKZConfig::TicsOutPath},
    {"%ticin%", &TKZConfig::TicsInPath},
    {"%work%", &TKZConfig::WorkPath},
    {"%unsecure%", &TKZConfig::UnSecurePath},
    {"%badmail%", &TKZConfig::BadMailPath},
    {"%passthru%", &TKZConfig::PassThruPath},
    {"%pretoss%", &TKZConfig::PreTossPath},
    {"%sema%", &TKZConfig::SemaphorePath},
    {"%badtic%", &TKZConfig::BadTicsPath},
    {"%sdm%", &TKZConfig::NetmailPath},
    {"%nano%", &TKZConfig::NaNoPath},
    {"%files%", &TKZConfig::FilesPath},
    {"%autoadd%", &TKZConfig::AutoAddPath},
};

// ---- field table ------------------------------------------------------------------

#define KZCFG_FIELD(f, kind) \
  ConfigFieldInfo { #f, static_cast<uint16_t>(offsetof(TKZConfig, f)), static_cast<uint16_t>(sizeof(TKZConfig::f)), kind }
const ConfigFieldInfo kConfigFields[] = {
    KZCFG_FIELD(FormatMark, 'l'),
    KZCFG_FIELD(Reserved4, 'x'),
    KZCFG_FIELD(Reserved25, 'x'),
    KZCFG_FIELD(HostMainDir, 'S'),
    KZCFG_FIELD(InboundPath, 'S'),
    KZCFG_FIELD(EchoInPath, 'S'),
    KZCFG_FIELD(EchoOutPath, 'S'),
    KZCFG_FIELD(TicsInPath, 'S'),
    KZCFG_FIELD(TicsOutPath, 'S'),
    KZCFG_FIELD(PassThruPath, 'S'),
    KZCFG_FIELD(PreTossPath, 'S'),
    KZCFG_FIELD(BadMailPath, 'S'),
    KZCFG_FIELD(BadTicsPath, 'S'),
    KZCFG_FIELD(SemaphorePath, 'S'),
    KZCFG_FIELD(WorkPath, 'S'),
    KZCFG_FIELD(UnSecurePath, 'S'),
    KZCFG_FIELD(NetmailPath, 'S'),
    KZCFG_FIELD(NaNoPath, 'S'),
    KZCFG_FIELD(FilesPath, 'S'),
    KZCFG_FIELD(Setting845, 'x'),
    KZCFG_FIELD(LogoFile, 'S'),
    KZCFG_FIELD(WelcomeFile, 'S'),
    KZCFG_FIELD(DownFile, 'S'),
    KZCFG_FIELD(MailerFile, 'S'),
    KZCFG_FIELD(Setting1151, 'x'),
    KZCFG_FIELD(DetectNavigator, 'b'),
    KZCFG_FIELD(Iemsi, 'b'),
    KZCFG_FIELD(Setting1157, 'x'),
    KZCFG_FIELD(DetectAnsi, 'b'),
    KZCFG_FIELD(DetectRip, 'b'),
    KZCFG_FIELD(Setting1162, 'x'),
    KZCFG_FIELD(ModemFromHostProfile, 'b'),
    KZCFG_FIELD(Setting1263, 'x'),
    KZCFG_FIELD(ModemSetting1275, 'w'),
    KZCFG_FIELD(ModemSpeed, 'l'),
    KZCFG_FIELD(ModemReset, 'S'),
    KZCFG_FIELD(ModemInit, 'S'),
    KZCFG_FIELD(ModemAnswer, 'S'),
    KZCFG_FIELD(ModemOffHook, 'S'),
    KZCFG_FIELD(CallerIdPrefix, 'S'),
    KZCFG_FIELD(RingWindowSecs, 'w'),
    KZCFG_FIELD(ModemWaitSecs, 'w'),
    KZCFG_FIELD(RingsToAnswer, 'w'),
    KZCFG_FIELD(BusyLimit, 'w'),
    KZCFG_FIELD(AnswerMode, 'b'),
    KZCFG_FIELD(Setting1545, 'b'),
    KZCFG_FIELD(Setting1546, 'w'),
    KZCFG_FIELD(Setting1548, 'x'),
    KZCFG_FIELD(RingText, 'S'),
    KZCFG_FIELD(ConnectText, 'S'),
    KZCFG_FIELD(BusyText, 'S'),
    KZCFG_FIELD(NoCarrierText, 'S'),
    KZCFG_FIELD(NoDialToneText, 'S'),
    KZCFG_FIELD(VoiceText, 'S'),
    KZCFG_FIELD(Setting1738, 'b'),
    KZCFG_FIELD(Setting1739, 'b'),
    KZCFG_FIELD(AreaCode, 'S'),
    KZCFG_FIELD(DialString, 'S'),
    KZCFG_FIELD(DialCommand, 'S'),
    KZCFG_FIELD(DialRetrySecs, 'w'),
    KZCFG_FIELD(Setting1815, 'x'),
    KZCFG_FIELD(AlwaysReopenPort, 'b'),
    KZCFG_FIELD(CallerIdOn, 'b'),
    KZCFG_FIELD(ReinitSecs, 'w'),
    KZCFG_FIELD(DialFailLimit, 'w'),
    KZCFG_FIELD(BadConnectLimit, 'w'),
    KZCFG_FIELD(UnreliableLimit, 'w'),
    KZCFG_FIELD(Setting1832, 'x'),
    KZCFG_FIELD(MainAddr, 'a'),
    KZCFG_FIELD(SecondAddr, 'a'),
    KZCFG_FIELD(SysopName, 'S'),
    KZCFG_FIELD(SystemName, 'S'),
    KZCFG_FIELD(Location, 'S'),
    KZCFG_FIELD(Phone, 'S'),
    KZCFG_FIELD(OriginText, 'S'),
    KZCFG_FIELD(NodelistFlags, 'S'),
    KZCFG_FIELD(MailerSwitch, 'x'),
    KZCFG_FIELD(PollQueueSecs, 'w'),
    KZCFG_FIELD(SemaphoreSecs, 'w'),
    KZCFG_FIELD(FatAttach, 'b'),
    KZCFG_FIELD(HandshakeMethods, 'b'),
    KZCFG_FIELD(Keep2202, 'x'),
    KZCFG_FIELD(ForceSessionPwd, 'b'),
    KZCFG_FIELD(Keep2207, 'x'),
    KZCFG_FIELD(TermUpDir, 'S'),
    KZCFG_FIELD(TermDownDir, 'S'),
    KZCFG_FIELD(Setting2398, 'b'),
    KZCFG_FIELD(Setting2399, 'b'),
    KZCFG_FIELD(Keep2400, 'x'),
    KZCFG_FIELD(TermModemString, 'S'),
    KZCFG_FIELD(NetmailConference, 'i'),
    KZCFG_FIELD(ForcePrivate, 'b'),
    KZCFG_FIELD(KillEmptyNetmail, 'b'),
    KZCFG_FIELD(Setting2662, 'b'),
    KZCFG_FIELD(ForwardAttach, 'b'),
    KZCFG_FIELD(ForceIntl, 'b'),
    KZCFG_FIELD(NetFlags, 'w'),
    KZCFG_FIELD(Setting2667, 'b'),
    KZCFG_FIELD(ForwardNetmail, 'b'),
    KZCFG_FIELD(Setting2669, 'b'),
    KZCFG_FIELD(NetmailMsgCopy, 'b'),
    KZCFG_FIELD(ForwardFlags, 'w'),
    KZCFG_FIELD(MaxRouteCost, 'w'),
    KZCFG_FIELD(NetmailLine, 'w'),
    KZCFG_FIELD(Setting2677, 'b'),
    KZCFG_FIELD(BounceUnknown, 'b'),
    KZCFG_FIELD(ConvertNetmailAttach, 'b'),
    KZCFG_FIELD(SubjectAttach, 'b'),
    KZCFG_FIELD(NetmailHeaderCase, 'b'),
    KZCFG_FIELD(CapitalizeHeaders, 'b'),
    KZCFG_FIELD(Keep2683, 'x'),
    KZCFG_FIELD(FaxQueueDir, 'S'),
    KZCFG_FIELD(FaxBadDir, 'S'),
    KZCFG_FIELD(FaxHoldDir, 'S'),
    KZCFG_FIELD(FaxSetting2952, 'i'),
    KZCFG_FIELD(FaxSetting2954, 'i'),
    KZCFG_FIELD(FaxHeader, 'S'),
    KZCFG_FIELD(FaxCoverFile, 'S'),
    KZCFG_FIELD(Setting3158, 'b'),
    KZCFG_FIELD(FaxReset, 'S'),
    KZCFG_FIELD(FaxString, 'S'),
    KZCFG_FIELD(FaxRcvdDir, 'S'),
    KZCFG_FIELD(FaxSetting3312, 'S'),
    KZCFG_FIELD(FaxSetting3316, 'S'),
    KZCFG_FIELD(Printer, 'S'),
    KZCFG_FIELD(FaxAnswer, 'S'),
    KZCFG_FIELD(Setting3376, 'b'),
    KZCFG_FIELD(Keep3377, 'x'),
    KZCFG_FIELD(Setting3386, 'b'),
    KZCFG_FIELD(Setting3387, 'b'),
    KZCFG_FIELD(FaxDial, 'S'),
    KZCFG_FIELD(AllowFileRequests, 'b'),
    KZCFG_FIELD(FreqSessionFiles, 'l'),
    KZCFG_FIELD(FreqSessionBytes, 'l'),
    KZCFG_FIELD(FreqDailyFiles, 'l'),
    KZCFG_FIELD(FreqDailyBytes, 'l'),
    KZCFG_FIELD(FreqMinSpeed, 'l'),
    KZCFG_FIELD(Setting3446, 'x'),
    KZCFG_FIELD(Keep3449, 'x'),
    KZCFG_FIELD(AutoScan, 'b'),
    KZCFG_FIELD(IncBundleExt, 'b'),
    KZCFG_FIELD(ExportMinDisk, 'l'),
    KZCFG_FIELD(MaxBundleSize, 'l'),
    KZCFG_FIELD(MsgsPerPacket, 'w'),
    KZCFG_FIELD(OutboundSampleMins, 'w'),
    KZCFG_FIELD(BundleAgeDays, 'b'),
    KZCFG_FIELD(Setting3514, 'b'),
    KZCFG_FIELD(EchomailLine, 'w'),
    KZCFG_FIELD(CapitalizeNewEchoes, 'b'),
    KZCFG_FIELD(NoTimeZone, 'b'),
    KZCFG_FIELD(StrictSeenBy, 'b'),
    KZCFG_FIELD(Keep3520, 'x'),
    KZCFG_FIELD(TossAfterSessions, 'b'),
    KZCFG_FIELD(KillOrphans, 'b'),
    KZCFG_FIELD(KillUnreadable, 'b'),
    KZCFG_FIELD(NodeBookOnly, 'b'),
    KZCFG_FIELD(DetailLog, 'b'),
    KZCFG_FIELD(DupeSwitches, 'b'),
    KZCFG_FIELD(CorrectDates, 'b'),
    KZCFG_FIELD(ImportMinDisk, 'l'),
    KZCFG_FIELD(MaxDupes, 'l'),
    KZCFG_FIELD(InboundSampleMins, 'w'),
    KZCFG_FIELD(BackupPackets, 'b'),
    KZCFG_FIELD(OldestMailDays, 'w'),
    KZCFG_FIELD(OwnDestOnly, 'b'),
    KZCFG_FIELD(KillBadDates, 'b'),
    KZCFG_FIELD(KillOld, 'b'),
    KZCFG_FIELD(KillDupes, 'b'),
    KZCFG_FIELD(KillUnsecure, 'b'),
    KZCFG_FIELD(KillRefused, 'b'),
    KZCFG_FIELD(CheckPktPassword, 'b'),
    KZCFG_FIELD(TossCommand, 'x'),
    KZCFG_FIELD(HeaderCaseOnImport, 'b'),
    KZCFG_FIELD(Keep3654, 'x'),
    KZCFG_FIELD(NodeListPath, 'S'),
    KZCFG_FIELD(AutoCompile, 'b'),
    KZCFG_FIELD(CreateSysopIndex, 'b'),
    KZCFG_FIELD(Keep3783, 'b'),
    KZCFG_FIELD(ExcludeZones, 'S'),
    KZCFG_FIELD(IntlPrefix, 'S'),
    KZCFG_FIELD(CountryPrefix, 'S'),
    KZCFG_FIELD(NodeDiffCrcCheck, 'b'),
    KZCFG_FIELD(Keep3908, 'x'),
    KZCFG_FIELD(TicKillBadTics, 'b'),
    KZCFG_FIELD(TicKillBadPasswords, 'b'),
    KZCFG_FIELD(TicKillOrphans, 'b'),
    KZCFG_FIELD(TicKillDupeFiles, 'b'),
    KZCFG_FIELD(TicCheckDupes, 'b'),
    KZCFG_FIELD(TicMaxDupes, 'l'),
    KZCFG_FIELD(TicAutoAdd, 'b'),
    KZCFG_FIELD(TicAfterSessions, 'b'),
    KZCFG_FIELD(AutoAddPath, 'S'),
    KZCFG_FIELD(Keep4069, 'x'),
    KZCFG_FIELD(TicDefaultLevel, 'w'),
    KZCFG_FIELD(TicDefaultFlags, 'l'),
    KZCFG_FIELD(TicSystemDate, 'b'),
    KZCFG_FIELD(TicCheckAllTics, 'b'),
    KZCFG_FIELD(TicCreateKztsLst, 'b'),
    KZCFG_FIELD(TicCommand, 'S'),
    KZCFG_FIELD(TicLine, 'w'),
    KZCFG_FIELD(Keep4108, 'b'),
    KZCFG_FIELD(TicUploaderName, 'b'),
    KZCFG_FIELD(TicMsgAnnounce, 'b'),
    KZCFG_FIELD(TicKillPassthruNoLinks, 'b'),
    KZCFG_FIELD(LongDirNames, 'b'),
    KZCFG_FIELD(Keep4113, 'x'),
    KZCFG_FIELD(DialPrefix, 'S'),
    KZCFG_FIELD(CapBit2Line, 'w'),
    KZCFG_FIELD(CapBit4Line, 'w'),
    KZCFG_FIELD(Setting4152, 'x'),
    KZCFG_FIELD(Revision, 'w'),
    KZCFG_FIELD(ClosingMark, 'w'),
};
#undef KZCFG_FIELD
const size_t kConfigFieldCount = sizeof kConfigFields / sizeof kConfigFields[0];

// ---- directories --------------------------------------------------------------

std::string RootDir() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_root;
}

std::string SystemDir() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_system;
}

bool SetRootDir(std::string_view root) {
  std::string r = AddSlash(Slashes(root));
  std::string s = r + "SYSTEM/";
  if (r.size() > kMaxRootDirLen || s.size() > kMaxRootDirLen) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_root = r;
  g_system = s;
  return true;
}

bool SetSystemDir(std::string_view dir) {
  std::string s = AddSlash(Slashes(dir));
  if (s.size() > kMaxRootDirLen) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_system = s;
  return true;
}

void InitSystemDir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  std::string root = ec ? std::string("./") : AddSlash(cwd.string());
  if (root.size() > kMaxRootDirLen) root.resize(kMaxRootDirLen);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_root = root;
  g_system = root + "SYSTEM/";
}

bool CheckSystemDir() {
  InitSystemDir();
  std::string dir = SystemDir();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (fs::create_directory(dir, ec) || fs::is_directory(dir)) return true;
  Report("Error Creating Directory: \"" + dir + "\"");
  return false;
}

void InitRootDir() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_root.empty()) return;
  std::error_code ec;
  fs::path sys = fs::absolute(fs::path(DelSlash(g_system)), ec).lexically_normal();
  // "/a/b/.." normalises to "/a/": the system directory is /a, its root /.
  if (!sys.has_filename() && sys.has_relative_path()) sys = sys.parent_path();
  std::string root = AddSlash(sys.parent_path().string());
  if (!ec && root.size() <= kMaxRootDirLen) g_root = root;
}

void SetConfigMessageHook(ConfigMessageHook hook) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hook = std::move(hook);
}

void SetHostHomeDir(std::string_view dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hostHome = std::string(dir);
}

// ---- the record ------------------------------------------------------------------

bool SetConfigPath(ShortStr<50>& field, std::string_view path, std::string_view label, std::string* why) {
  if (field.try_assign(path)) return true;
  SetWhy(why, std::string(label) + " does not fit its 50-character field (" + std::to_string(path.size()) +
                  " characters): " + std::string(path));
  return false;
}

bool FillConfigDefaults(TKZConfig& cfg, std::string_view rootDir, std::string* why) {
  std::memset(static_cast<void*>(&cfg), 0, sizeof cfg);
  const std::string root = AddSlash(Slashes(rootDir));
  cfg.FormatMark = 512;

  const struct {
    ShortStr<50> TKZConfig::*field;
    const char* label;
    const char* dir;
  } paths[] = {
      {&TKZConfig::InboundPath, "InboundPath", "INBOUND/"},
      {&TKZConfig::EchoInPath, "EchoInPath", "INBOUND/ECHO/"},
      {&TKZConfig::EchoOutPath, "EchoOutPath", "OUTBOUND/"},
      {&TKZConfig::TicsInPath, "TicsInPath", "INBOUND/TICS/"},
      {&TKZConfig::TicsOutPath, "TicsOutPath", "OUTBOUND/"},
      {&TKZConfig::PassThruPath, "PassThruPath", "WORK/PASSTHRU/"},
      {&TKZConfig::PreTossPath, "PreTossPath", "WORK/PRETOSS/"},
      {&TKZConfig::BadMailPath, "BadMailPath", "BAD/MAIL/"},
      {&TKZConfig::BadTicsPath, "BadTicsPath", "BAD/TICS/"},
      {&TKZConfig::SemaphorePath, "SemaphorePath", "INBOUND/SEMA/"},
      {&TKZConfig::WorkPath, "WorkPath", "WORK/"},
      {&TKZConfig::UnSecurePath, "UnSecurePath", "BAD/UNSECURE/"},
      {&TKZConfig::NetmailPath, "NetmailPath", "NETSDM/"},
      {&TKZConfig::NaNoPath, "NaNoPath", "NANO/"},
      {&TKZConfig::FilesPath, "FilesPath", "FILES/"},
      {&TKZConfig::TermUpDir, "terminal upload directory", "TERM/UP/"},
      {&TKZConfig::TermDownDir, "terminal download directory", "TERM/DOWN/"},
      {&TKZConfig::FaxQueueDir, "fax queue directory", "FAX/QUE/"},
      {&TKZConfig::FaxBadDir, "fax bad directory", "FAX/BAD/"},
      {&TKZConfig::FaxHoldDir, "fax hold directory", "FAX/HOLD/"},
      {&TKZConfig::FaxRcvdDir, "fax received directory", "FAX/RCVD/"},
      {&TKZConfig::NodeListPath, "NodeListPath", "NODELIST/"},
      {&TKZConfig::AutoAddPath, "AutoAddPath", "FILES/"},
  };
  for (const auto& p : paths)
    if (!SetConfigPath(cfg.*(p.field), root + p.dir, p.label, why)) return false;

  cfg.LogoFile = "LOGO.TXT";
  cfg.WelcomeFile = "WELCOME.TXT";
  cfg.DownFile = "DOWN.TXT";
  cfg.MailerFile = "MAILER.TXT";
  cfg.DetectNavigator = 1;
  cfg.Iemsi = 1;
  cfg.DetectAnsi = 1;
  cfg.DetectRip = 1;
  cfg.ModemSetting1275 = 1;
  cfg.ModemSpeed = 38400;
  // Each command ends in "|" (carriage return): a modem acts on none without.
  cfg.ModemReset = "~~ATH0Z|";
  cfg.ModemInit = "ATE0V1Q0M0&D2&C1X4|";
  cfg.ModemAnswer = "ATA|";
  cfg.ModemOffHook = "ATM0H1|";
  cfg.CallerIdPrefix = "NMBR =";
  cfg.RingWindowSecs = 10;
  cfg.ModemWaitSecs = 45;
  cfg.RingsToAnswer = 1;
  cfg.BusyLimit = 6;
  cfg.Setting1546 = 2047;
  cfg.RingText = "RING";
  cfg.ConnectText = "CONNECT";
  cfg.BusyText = "BUSY";
  cfg.NoCarrierText = "NO CARRIER";
  cfg.NoDialToneText = "NO DIAL";
  cfg.VoiceText = "VOICE";
  cfg.Setting1738 = 4;
  cfg.DialString = "|";
  cfg.DialCommand = "ATDT";
  cfg.DialRetrySecs = 5;
  cfg.ReinitSecs = 300;
  cfg.DialFailLimit = 3;
  cfg.BadConnectLimit = 2;
  cfg.UnreliableLimit = 5;
  cfg.MainAddr.address = TFtnAddr{99, 1, 999, 0};
  cfg.SecondAddr.address = TFtnAddr{99, 1, 1, 0};
  cfg.NodelistFlags = "CM,XX,H16,V32B,V34,V42B,V32T,VFC,UKZ";
  const uint8_t switches[14] = {1, 1, 0, 1, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1};
  std::memcpy(cfg.MailerSwitch, switches, sizeof switches);
  cfg.PollQueueSecs = 10;
  cfg.SemaphoreSecs = 60;
  cfg.ForceSessionPwd = 1;
  cfg.TermModemString = "ATZ|~~ATE1M1&D2&C1|";
  cfg.NetmailConference = -1;
  cfg.ForcePrivate = 1;
  cfg.KillEmptyNetmail = 1;
  cfg.ForceIntl = 1;
  cfg.NetFlags = 1044;
  cfg.Setting2669 = 1;
  cfg.ForwardFlags = 1040;
  cfg.SubjectAttach = 1;
  cfg.NetmailHeaderCase = 1;
  cfg.CapitalizeHeaders = 1;
  cfg.FaxSetting2952 = 30;
  cfg.FaxSetting2954 = -1;
  cfg.FaxHeader = "$D  $T   From: $S  $I                            Page $P of $N";
  cfg.FaxCoverFile = "FAXCOVER.TXT";
  cfg.Setting3158 = 1;
  cfg.FaxReset = "ATZ";
  cfg.FaxString = "FAX";
  cfg.FaxSetting3312 = "1";
  cfg.FaxSetting3316 = "1";
  cfg.Printer = "PRN";
  cfg.FaxAnswer = "AT+FCLASS=1;+FAA=1;A";
  cfg.Setting3386 = 3;
  cfg.Setting3387 = 1;
  cfg.FaxDial = "ATDT";
  cfg.AllowFileRequests = 1;
  cfg.FreqMinSpeed = 2400;
  std::memset(cfg.Setting3446, 1, sizeof cfg.Setting3446);
  cfg.AutoScan = 1;
  cfg.IncBundleExt = 1;
  cfg.ExportMinDisk = 5000000;
  cfg.CapitalizeNewEchoes = 1;
  cfg.TossAfterSessions = 1;
  cfg.NodeBookOnly = 1;
  cfg.DupeSwitches = 15;
  cfg.CorrectDates = 1;
  cfg.ImportMinDisk = 5000000;
  cfg.MaxDupes = 16000;
  cfg.OldestMailDays = 45;
  cfg.CheckPktPassword = 1;
  cfg.HeaderCaseOnImport = 1;
  cfg.AutoCompile = 1;
  cfg.CreateSysopIndex = 1;
  cfg.IntlPrefix = "011-";
  cfg.CountryPrefix = "1-";
  cfg.TicKillDupeFiles = 1;
  cfg.TicCheckDupes = 1;
  cfg.TicMaxDupes = 16000;
  cfg.TicAfterSessions = 1;
  cfg.TicCheckAllTics = 1;
  cfg.TicUploaderName = 1;
  cfg.TicMsgAnnounce = 1;
  cfg.DialPrefix = "ATDT";
  cfg.Revision = kConfigRevision;
  cfg.ClosingMark = kConfigMark;
  return true;
}

bool UpgradeConfig(TKZConfig& cfg) {
  bool changed = false;
  if (cfg.Revision == 0) {
    if (cfg.HandshakeMethods == 0) cfg.HandshakeMethods = 31;
    if (cfg.DialPrefix.empty()) cfg.DialPrefix = cfg.DialCommand;
    if (cfg.DialFailLimit == 0) cfg.DialFailLimit = 3;
    if (cfg.BadConnectLimit == 0) cfg.BadConnectLimit = 2;
    if (cfg.UnreliableLimit == 0) cfg.UnreliableLimit = 5;
    if (cfg.CapitalizeHeaders == 0) cfg.CapitalizeHeaders = 1;
    if (cfg.CapitalizeNewEchoes == 0) cfg.CapitalizeNewEchoes = 1;
    cfg.Revision = kConfigRevision;
    changed = true;
  }
  if (cfg.Revision <= 2) {
    if (cfg.AutoAddPath.empty()) cfg.AutoAddPath = "./Files/";
    cfg.FilesPath = cfg.AutoAddPath;
    cfg.Revision = kConfigRevision;
    changed = true;
  }
  return changed;
}

bool ReadConfigRec(const std::string& fileName, TKZConfig& cfg, std::string* why) {
  InitRootDir();
  std::string err;
  cfgio::LockedFile file;
  if (!file.Open(fileName, false, err)) {
    SetWhy(why, err);
    return false;
  }
  TKZConfig rec;
  long got = cfgio::ReadAt(file.fd(), &rec, sizeof rec, 0, err, fileName);
  if (got < 0) {
    SetWhy(why, err);
    return false;
  }
  if (static_cast<size_t>(got) != sizeof rec) {
    SetWhy(why, fileName + " holds " + std::to_string(got) + " bytes, not a whole " +
                    std::to_string(kKZConfigSize) + "-byte configuration record");
    return false;
  }
  if (UpgradeConfig(rec)) {
    // Still under the lock: no reader sees the file half written.
    if (!cfgio::ReplaceFile(fileName, &rec, sizeof rec, err)) {
      SetWhy(why, "cannot write the upgraded record back: " + err);
      return false;
    }
  }
  cfg = rec;
  return true;
}

bool LoadConfig(const std::string& fileName, TKZConfig& cfg, std::string* why) {
  TKZConfig rec;
  if (!ReadConfigRec(fileName, rec, why)) return false;
  TKZConfig expanded = rec;
  PathExpander expander(rec);
  for (int i = 0; i < 17; ++i) {
    const auto& p = kExpandedPaths[i];
    std::string value, err;
    if (!expander.Expand(i, value, err)) {
      SetWhy(why, fileName + ": " + err);
      return false;
    }
    if (!SetConfigPath(expanded.*(p.field), value, p.label, &err)) {
      SetWhy(why, fileName + ": " + err);
      return false;
    }
  }
  cfg = expanded;
  return true;
}

bool WriteConfigFile(const std::string& fileName, TKZConfig& cfg, std::string* why) {
  cfg.Revision = kConfigRevision;
  cfg.ClosingMark = kConfigMark;
  std::string err;
  cfgio::LockedFile file;
  if (!file.Open(fileName, true, err)) {
    SetWhy(why, err);
    return false;
  }
  if (!cfgio::ReplaceFile(fileName, &cfg, sizeof cfg, err)) {
    SetWhy(why, err);
    return false;
  }
  return true;
}

// ---- configured paths and macros ---------------------------------------------

std::string ResolvePath(std::string_view path) {
  std::string out = Slashes(path);
  if (!out.empty() && out[0] == '.') {
    std::string full = RootDir() + out;
    bool dir = full.back() == '/';
    out = fs::path(full).lexically_normal().string();
    if (dir) out = AddSlash(out);
  }
  auto joinTo = [](const std::string& base, std::string rest) {
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    return base + rest;
  };
  if (StartsNoCase(out, "kzs:"))
    out = joinTo(SystemDir(), out.substr(4));
  else if (StartsNoCase(out, "kz:"))
    out = joinTo(RootDir(), out.substr(3));
  return out;
}

std::string ResolveDirPath(std::string_view path) { return AddSlash(ResolvePath(path)); }

std::string ExpandConfigMacros(const TKZConfig& cfg, std::string_view textIn) {
  std::string text(textIn);
  if (text.find('%') == std::string::npos) return text;
  for (const auto& m : kConfigMacros) {
    size_t at = FindNoCase(text, m.name);
    if (at == std::string::npos) continue;
    std::string value;
    if (m.field == nullptr)
      value = std::string(m.name) == "%root%" ? RootDir() : SystemDir();
    else
      value = (cfg.*(m.field)).str();
    std::string next = text.substr(0, at) + value + text.substr(at + std::strlen(m.name));
    if (next.size() <= kMaxExpanded) text = std::move(next);
  }
  return text;
}

std::string ExpandConfigPath(const TKZConfig& cfg, std::string_view path) {
  return ExpandConfigMacros(cfg, ResolveDirPath(path));
}

bool CheckConfigPath(std::string_view label, std::string_view path, bool mustExist) {
  if (path.empty()) {
    if (mustExist) Report(std::string(label) + " IS NOT DEFINED!");
    return false;
  }
  std::string dir = AddSlash(path);
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::create_directories(dir, ec);
  if (fs::is_directory(dir)) return true;
  uint32_t code = plat::WinErrorFromErrno(ec ? ec.value() : EEXIST);
  Report("I/O ERROR " + std::to_string(code) + " Problem with creating " + std::string(label) + " [" +
         std::string(path) + "]");
  return false;
}

bool CheckConfigPaths(const TKZConfig& cfg) {
  const PathField checked[16] = {
      {"NodeListPath", &TKZConfig::NodeListPath},   {"InboundPath", &TKZConfig::InboundPath},
      {"EchoOutPath", &TKZConfig::EchoOutPath},     {"EchoInPath", &TKZConfig::EchoInPath},
      {"TicsOutPath", &TKZConfig::TicsOutPath},     {"TicsInPath", &TKZConfig::TicsInPath},
      {"WorkPath", &TKZConfig::WorkPath},           {"UnSecurePath", &TKZConfig::UnSecurePath},
      {"BadMailPath", &TKZConfig::BadMailPath},     {"PassThruPath", &TKZConfig::PassThruPath},
      {"PreTossPath", &TKZConfig::PreTossPath},     {"SemaphorePath", &TKZConfig::SemaphorePath},
      {"BadTicsPath", &TKZConfig::BadTicsPath},     {"NetmailPath", &TKZConfig::NetmailPath},
      {"NaNoPath", &TKZConfig::NaNoPath},           {"FilesPath", &TKZConfig::FilesPath},
  };
  for (const auto& p : checked)
    if (!CheckConfigPath(p.label, (cfg.*(p.field)).view(), true)) return false;
  return true;
}

bool ExpandPathMacro(std::string_view token, std::string& value, size_t maxLen) {
  value.clear();
  std::string name(token);
  if (!name.empty() && name.front() == '[') name.erase(0, 1);
  if (!name.empty() && name.back() == ']') name.pop_back();
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  auto env = [](const std::string& var) {
    const char* v = std::getenv(var.c_str());
    return std::string(v ? v : "");
  };
  if (name == "KZSYS" || name == "SYSPATH") {
    value = SystemDir();
  } else if (name == "QO5PATH") {
    std::lock_guard<std::mutex> lock(g_mutex);
    value = g_hostHome;
  } else if (name == "EXEPATH") {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) value = AddSlash(exe.parent_path().string());
  } else if (name == "CURPATH") {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) value = cwd.string();
  } else if (name == "WINDIR" || name == "TEMP") {
    value = env(name);
  } else if (name.size() > 1 && name.back() == '=') {
    // The variable's own spelling: environment names are case-sensitive here.
    std::string var(token);
    if (!var.empty() && var.front() == '[') var.erase(0, 1);
    if (!var.empty() && var.back() == ']') var.pop_back();
    var.pop_back();
    value = env(var);
  } else {
    return false;
  }
  if (value.size() > maxLen) value.resize(maxLen);
  return true;
}

std::string ExpandPathMacros(std::string_view text) {
  std::string out(text);
  // Scanning resumes after each inserted value, so a value that itself holds a
  // bracketed name is never expanded again (no endless expansion).
  size_t from = 0;
  for (;;) {
    size_t b = out.find('[', from);
    size_t c = out.find(']', from);
    if (b == std::string::npos || c == std::string::npos || b >= c) break;
    std::string token = out.substr(b, c - b + 1);
    std::string value;
    if (!ExpandPathMacro(token, value, kMaxExpanded)) break;
    if (c + 1 < out.size()) {
      char next = out[c + 1];
      if (next == '\\' || next == '/')
        value = DelSlash(value);
      else if (next != ' ' && next != '"' && next != ']')
        value = AddSlash(value);
    }
    out.replace(b, token.size(), value);
    from = b + value.size();
  }
  return out;
}

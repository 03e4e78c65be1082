/*
 * Keeps the installation's root and system directories and carries the configuration record
 * between its file and the programs: defaults, upgrade, reading, path expansion and writing.
 * LoadConfig builds on ReadConfigRec, which derives the root from the system directory, reads the
 * record as raw bytes under the file's lock and writes an upgraded one back; PathExpander then
 * works out the path fields for a copy. Relative paths, "kz:" prefixes and %root% take the
 * directories in force at that moment, so these are set before loading. The record functions give
 * their reason in *why, while the directory checks report through the message hook or stderr.
 */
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

// Guards the directories, the host home and the hook below. It is not recursive: code that holds
// it must use the variables themselves, because a call to RootDir(), SystemDir() or Report() would
// lock it a second time.
std::mutex g_mutex;
// The directories carry their closing slash, since file and folder names are appended to them
// directly. These values stand until a setter or one of the Init functions replaces them.
std::string g_root = "/var/lib/kz/";
std::string g_system = "/var/lib/kz/SYSTEM/";
std::string g_hostHome;
ConfigMessageHook g_hook;

// The limit is applied in two ways: a %name% replacement that would make the text longer is
// skipped, while the value of a bracketed macro is cut to it.
constexpr size_t kMaxExpanded = 255;

std::string Slashes(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// An empty path stays empty. Were it given a slash, an unset field would turn into "/", the root
// of the file system. A closing backslash counts as a slash already there.
std::string AddSlash(std::string_view p) {
  std::string s(p);
  if (!s.empty() && s.back() != '/' && s.back() != '\\') s += '/';
  return s;
}

// The size test keeps a lone "/" whole, so the root directory does not become an empty path;
// "/srv/kz//" loses both slashes.
std::string DelSlash(std::string_view p) {
  std::string s(p);
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Position of the first occurrence of pattern in text ignoring ASCII case.
size_t FindNoCase(std::string_view text, std::string_view pattern, size_t from = 0) {
  // An empty pattern is never found, which also makes StartsNoCase answer false for an empty
  // prefix.
  if (pattern.empty() || text.size() < pattern.size()) return std::string::npos;
  // The sum on the left avoids subtracting unsigned sizes, so a start position beyond the end
  // simply ends the search.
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
  // The hook is copied under the lock and called after its release, so a hook may itself call
  // RootDir() or replace the hook without a deadlock.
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
// The order is the one in which LoadConfig expands the fields, and so decides which of several
// faulty fields is reported first. The count 17 is repeated in IndexOf, in PathExpander's arrays
// and in LoadConfig's loop, so a new row means changing them together.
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

// Turns a macro's field into its row number. PathExpander uses the answer as an array index
// without testing for -1, so each field named in kConfigMacros must also have a row in
// kExpandedPaths.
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
  // Keeps a reference to the record, not a copy: the record must outlive the expander and must not
  // change meanwhile, since finished values are remembered.
  explicit PathExpander(const TKZConfig& raw) : raw_(raw) {}

  // Works depth first: before a macro is replaced, the field it names is expanded by the same
  // method. With WorkPath "/w/" and InboundPath "%work%in", the second becomes "%work%in/", then
  // asks for WorkPath and ends as "/w/in/". False means a loop of references, with the chain in
  // why.
  bool Expand(int index, std::string& out, std::string& why) {
    // Each field is worked out once; later references and LoadConfig's own turn for that field
    // take the remembered value.
    if (done_[index]) {
      out = value_[index];
      return true;
    }
    const char* label = kExpandedPaths[index].label;
    // The field is still being expanded further up the call chain, so its value depends on itself.
    // Without this stop the recursion would not end.
    if (active_[index]) {
      why = std::string(label) + " refers to itself through its path macros";
      return false;
    }
    active_[index] = true;
    // "./" and "kz:" are resolved before the macros, field by field, so a value inserted below has
    // had its own prefix resolved already. It also ends in a slash unless empty, which is why a
    // macro can be followed directly by a name.
    std::string text = ResolveDirPath((raw_.*(kExpandedPaths[index].field)).view());
    if (text.find('%') != std::string::npos) {
      // One pass over the table, replacing the first occurrence of each name. Values of other
      // fields arrive fully expanded, so they need no second pass.
      for (const auto& m : kConfigMacros) {
        size_t at = FindNoCase(text, m.name);
        if (at == std::string::npos) continue;
        std::string value;
        if (m.field == nullptr) {
          // Only %root% and %system% have no field, so a null field that is not %root% means the
          // system directory.
          value = std::string(m.name) == "%root%" ? RootDir() : SystemDir();
        } else if (!Expand(IndexOf(m.field), value, why)) {
          // Each level puts its own label in front while the error travels back. If InboundPath
          // holds "%work%" and WorkPath "%inbound%", expanding InboundPath gives "InboundPath ->
          // WorkPath -> InboundPath refers to itself through its path macros". A field that names
          // itself directly already starts the message, so its label is not repeated.
          if (why.rfind(label, 0) != 0) why = std::string(label) + " -> " + why;
          active_[index] = false;
          return false;
        }
        std::string next = text.substr(0, at) + value + text.substr(at + std::strlen(m.name));
        // A result beyond the limit is dropped and the macro's name stays in the text as it was;
        // the other macros are still tried.
        if (next.size() <= kMaxExpanded) text = std::move(next);
      }
    }
    // The mark covers only the time on the call chain. Two fields that both use %work% are no
    // loop, and leaving it set would make the next reference look like one.
    active_[index] = false;
    done_[index] = true;
    value_[index] = text;
    out = text;
    return true;
  }

 private:
  const TKZConfig& raw_;
  // Set while a field is being expanded, whereas done_ is set once its value is final; a reference
  // to a field that is active but not done is a loop.
  std::array<bool, 17> active_{};
  std::array<bool, 17> done_{};
  std::array<std::string, 17> value_;
};

}  // namespace

// Replacement goes through this table once from top to bottom, so a macro inside an inserted value
// is still seen if its row comes later, but not if it comes earlier. An entry without a field
// takes its value from RootDir() or SystemDir().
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

#define KZCFG_FIELD(f, kind, caption)                                                                          \
  ConfigFieldInfo {                                                                                              \
    #f, static_cast<uint16_t>(offsetof(TKZConfig, f)), static_cast<uint16_t>(sizeof(TKZConfig::f)), kind, caption \
  }
// The caption is the editing dialog and its control, as the operator sees them.
const ConfigFieldInfo kConfigFields[] = {
    KZCFG_FIELD(FormatMark, 'l', ""),
    KZCFG_FIELD(Reserved4, 'x', ""),
    KZCFG_FIELD(Reserved25, 'x', ""),
    KZCFG_FIELD(HostMainDir, 'S', "Main directory of the host server"),
    KZCFG_FIELD(InboundPath, 'S', "Directory Setup: Mailer Inbound Path"),
    KZCFG_FIELD(EchoInPath, 'S', "Directory Setup: Echo Import Path"),
    KZCFG_FIELD(EchoOutPath, 'S', "Directory Setup: Echo Export Path"),
    KZCFG_FIELD(TicsInPath, 'S', "Directory Setup: TIC Import Path"),
    KZCFG_FIELD(TicsOutPath, 'S', "Directory Setup: TIC Export Path"),
    KZCFG_FIELD(PassThruPath, 'S', "Directory Setup: Passthru Path"),
    KZCFG_FIELD(PreTossPath, 'S', "Directory Setup: Pretoss Path"),
    KZCFG_FIELD(BadMailPath, 'S', "Directory Setup: Bad Mail Path"),
    KZCFG_FIELD(BadTicsPath, 'S', "Directory Setup: Bad TICS Path"),
    KZCFG_FIELD(SemaphorePath, 'S', "Directory Setup: Semaphore Path"),
    KZCFG_FIELD(WorkPath, 'S', "Directory Setup: Work Path"),
    KZCFG_FIELD(UnSecurePath, 'S', "Directory Setup: Unsecured Files"),
    KZCFG_FIELD(NetmailPath, 'S', "Directory Setup: *.MSG Netmail Path"),
    KZCFG_FIELD(NaNoPath, 'S', "Directory Setup: NANO Path"),
    KZCFG_FIELD(FilesPath, 'S', "Directory Setup: TIC Passthru Base Path"),
    KZCFG_FIELD(Setting845, 'x', ""),
    KZCFG_FIELD(LogoFile, 'S', "General Setup: Connect Introduction File"),
    KZCFG_FIELD(WelcomeFile, 'S', "General Setup: Welcome Introduction File"),
    KZCFG_FIELD(DownFile, 'S', "General Setup: Maintenance Display File"),
    KZCFG_FIELD(MailerFile, 'S', "General Setup: Mailer Only Display File"),
    KZCFG_FIELD(Setting1151, 'x', ""),
    KZCFG_FIELD(DetectNavigator, 'b', "General Setup: Detect Brakken Navigator"),
    KZCFG_FIELD(Iemsi, 'b', "General Setup: Support IEMSI"),
    KZCFG_FIELD(Setting1157, 'x', ""),
    KZCFG_FIELD(DetectAnsi, 'b', "General Setup: Detect ANSI Callers"),
    KZCFG_FIELD(DetectRip, 'b', "General Setup: Detect RIP Callers"),
    KZCFG_FIELD(AutoDropSecs, 'w', "General Setup: Auto Drop Time: (seconds)"),
    KZCFG_FIELD(Setting1164, 'x', ""),
    KZCFG_FIELD(ModemFromHostProfile, 'b', "Modem Setup: Use Brakken Modem Commands (Not the ones below)"),
    KZCFG_FIELD(Setting1263, 'x', ""),
    KZCFG_FIELD(ModemSetting1275, 'w', ""),
    KZCFG_FIELD(ModemSpeed, 'l', ""),
    KZCFG_FIELD(ModemReset, 'S', "Modem Setup: Modem Reset"),
    KZCFG_FIELD(ModemInit, 'S', "Modem Setup: Modem Init/Setup"),
    KZCFG_FIELD(ModemAnswer, 'S', "Modem Setup: Answer Modem"),
    KZCFG_FIELD(ModemOffHook, 'S', "Modem Setup: Make Modem Busy"),
    KZCFG_FIELD(CallerIdPrefix, 'S', "Modem Setup: Caller ID"),
    KZCFG_FIELD(RingWindowSecs, 'w', "Modem Setup: Answer Wait Time (secs)"),
    KZCFG_FIELD(ModemWaitSecs, 'w', "Modem Setup: Connect Wait Time (secs)"),
    KZCFG_FIELD(RingsToAnswer, 'w', "Modem Setup: Answer Ring Count"),
    KZCFG_FIELD(BusyLimit, 'w', "Modem Setup: Modem Busy Redials"),
    KZCFG_FIELD(AnswerMode, 'b', ""),
    KZCFG_FIELD(Setting1545, 'b', ""),
    KZCFG_FIELD(Setting1546, 'w', ""),
    KZCFG_FIELD(Setting1548, 'x', ""),
    KZCFG_FIELD(RingText, 'S', "Modem Setup: Incoming RING"),
    KZCFG_FIELD(ConnectText, 'S', "Modem Setup: CONNECT"),
    KZCFG_FIELD(BusyText, 'S', "Modem Setup: BUSY"),
    KZCFG_FIELD(NoCarrierText, 'S', "Modem Setup: NO CARRIER"),
    KZCFG_FIELD(NoDialToneText, 'S', "Modem Setup: NO DIAL TONE"),
    KZCFG_FIELD(VoiceText, 'S', "Modem Setup: VOICE"),
    KZCFG_FIELD(Setting1738, 'b', ""),
    KZCFG_FIELD(Setting1739, 'b', ""),
    KZCFG_FIELD(AreaCode, 'S', ""),
    KZCFG_FIELD(DialString, 'S', "Modem Setup: Dial Suffix"),
    KZCFG_FIELD(DialCommand, 'S', "Modem Setup: Local Dial Prefix"),
    KZCFG_FIELD(DialRetrySecs, 'w', "Modem Setup: Redial Wait Time (secs)"),
    KZCFG_FIELD(Setting1815, 'x', ""),
    KZCFG_FIELD(AlwaysReopenPort, 'b', "Modem Setup: Reopen Port During Modem Reset"),
    KZCFG_FIELD(CallerIdOn, 'b', "Modem Setup: Detect Caller ID"),
    KZCFG_FIELD(ReinitSecs, 'w', "Modem Setup: Auto Modem Reset (secs)"),
    KZCFG_FIELD(DialFailLimit, 'w', "Modem Setup: No Response/Timeout Redials"),
    KZCFG_FIELD(BadConnectLimit, 'w', "Modem Setup: Post Connection Error Redials"),
    KZCFG_FIELD(UnreliableLimit, 'w', "Modem Setup: Unreliable Poll Limit"),
    KZCFG_FIELD(Setting1832, 'x', ""),
    KZCFG_FIELD(MainAddr, 'a', "General Fidonet Mailer Setup: Primary FTN Address"),
    KZCFG_FIELD(SecondAddr, 'a', "General Fidonet Mailer Setup: FTN Address (Boss (Hub))"),
    KZCFG_FIELD(SysopName, 'S', "General Fidonet Mailer Setup: Sysop Name"),
    KZCFG_FIELD(SystemName, 'S', "General Fidonet Mailer Setup: System Name"),
    KZCFG_FIELD(Location, 'S', "General Fidonet Mailer Setup: System Location"),
    KZCFG_FIELD(Phone, 'S', "General Fidonet Mailer Setup: Data Phone Number"),
    KZCFG_FIELD(OriginText, 'S', "Mail Processor Options: Default Origin Line"),
    KZCFG_FIELD(NodelistFlags, 'S', "General Fidonet Mailer Setup: EMSI Flags"),
    KZCFG_FIELD(EnableMailer, 'b', "General Fidonet Mailer Setup: Enable Fidonet Mailer"),
    KZCFG_FIELD(AllowHumans, 'b', "General Fidonet Mailer Setup: Allow Human Callers"),
    KZCFG_FIELD(SecuredSystem, 'b', "General Fidonet Mailer Setup: Secured System"),
    KZCFG_FIELD(PresentAkas, 'b', "General Fidonet Mailer Setup: Present all Alias Addresses"),
    KZCFG_FIELD(ForceAreafixPwd, 'b', "General Fidonet Mailer Setup: Force Areafix Password"),
    KZCFG_FIELD(ForceFilefixPwd, 'b', "General Fidonet Mailer Setup: Force FileFix Password"),
    KZCFG_FIELD(CreateResponseCopies, 'b', "General Fidonet Mailer Setup: Create Response Copies"),
    KZCFG_FIELD(Setting2189, 'b', ""),
    KZCFG_FIELD(MatchAkas, 'b', "General Fidonet Mailer Setup: Match AKA Addresses"),
    KZCFG_FIELD(Zmodem8K, 'b', "General Fidonet Mailer Setup: Use Zmodem 8K Block Transfer"),
    KZCFG_FIELD(ZmodemRecovery, 'b', "General Fidonet Mailer Setup: Use Zmodem Recovery"),
    KZCFG_FIELD(OverwriteNewer, 'b', "General Fidonet Mailer Setup: Overwrite Existing File if Newer"),
    KZCFG_FIELD(OverwriteDifferent, 'b', "General Fidonet Mailer Setup: Overwrite Existing if Different"),
    KZCFG_FIELD(TransferLogs, 'b', "General Fidonet Mailer Setup: Create File Transfer Logs"),
    KZCFG_FIELD(PollQueueSecs, 'w', "General Fidonet Mailer Setup: Poll Queue Sampling Time (secs)"),
    KZCFG_FIELD(SemaphoreSecs, 'w', "General Fidonet Mailer Setup: Semaphore Sampling Time (secs)"),
    KZCFG_FIELD(FatAttach, 'b', ""),
    KZCFG_FIELD(HandshakeMethods, 'b', "General Fidonet Mailer Setup: Automatic Detection (1), Allow EMSI (2), Allow WAZOO (4), Allow DietIFNA (8), Allow FTS-0001 (16)"),
    KZCFG_FIELD(BatchMode3, 'b', ""),
    KZCFG_FIELD(XferOption2, 'b', ""),
    KZCFG_FIELD(XferOption3, 'b', ""),
    KZCFG_FIELD(UseUnknownWazooCode, 'b', "General Fidonet Mailer Setup: Use Unknown WAZOO Product Code"),
    KZCFG_FIELD(ForceSessionPwd, 'b', "General Fidonet Mailer Setup: Force Session Passwords"),
    KZCFG_FIELD(CallerIdChecks, 'b', "General Fidonet Mailer Setup: Check Bad Human Callier ID (2), Check Bad FTN Caller ID (4)"),
    KZCFG_FIELD(Keep2208, 'x', ""),
    KZCFG_FIELD(TermUpDir, 'S', ""),
    KZCFG_FIELD(TermDownDir, 'S', ""),
    KZCFG_FIELD(Setting2398, 'b', ""),
    KZCFG_FIELD(Setting2399, 'b', ""),
    KZCFG_FIELD(Keep2400, 'x', ""),
    KZCFG_FIELD(TermModemString, 'S', ""),
    KZCFG_FIELD(NetmailConference, 'i', "FidoNet Netmail Setup: Primary Brakken Netmail Conference"),
    KZCFG_FIELD(ForcePrivate, 'b', "FidoNet Netmail Setup: Force All Netmail Private"),
    KZCFG_FIELD(KillEmptyNetmail, 'b', "FidoNet Netmail Setup: Kill Empty Netmail"),
    KZCFG_FIELD(SetDeleteWhenSent, 'b', "FidoNet Netmail Setup: Set Delete Flag When Sent in QO Message"),
    KZCFG_FIELD(ForwardAttach, 'b', "FidoNet Netmail Setup: Allow File Attachment Forwarding"),
    KZCFG_FIELD(ForceIntl, 'b', "FidoNet Netmail Setup: Force INTL control line"),
    KZCFG_FIELD(NetFlags, 'w', "FidoNet Netmail Setup: Default Flags for users"),
    KZCFG_FIELD(DoorAskCrash, 'b', "FidoNet Netmail Setup: Prompt user for Crash/Immediate Mail"),
    KZCFG_FIELD(ForwardNetmail, 'b', "FidoNet Netmail Setup: Allow Netmail Forwarding"),
    KZCFG_FIELD(DoorAskDest, 'b', "FidoNet Netmail Setup: Prompt for Destination Name"),
    KZCFG_FIELD(NetmailMsgCopy, 'b', "FidoNet Netmail Setup: Create Copy in *.MSG format"),
    KZCFG_FIELD(ForwardFlags, 'w', "FidoNet Netmail Setup: Forwarding Netmail Flags"),
    KZCFG_FIELD(MaxRouteCost, 'i', "FidoNet Netmail Setup: Minumum Cost to Force Direct"),
    KZCFG_FIELD(NetmailLine, 'w', "General Fidonet Mailer Setup: Node to handle Netmail Polls"),
    KZCFG_FIELD(DoorAskSubject, 'b', "FidoNet Netmail Setup: Prompt for Subject"),
    KZCFG_FIELD(BounceUnknown, 'b', "FidoNet Netmail Setup: Bounce Undeliverable Mail"),
    KZCFG_FIELD(ConvertNetmailAttach, 'b', "FidoNet Netmail Setup: Convert File Attachments to Brakken!"),
    KZCFG_FIELD(SubjectAttach, 'b', "FidoNet Netmail Setup: Use Subject for Brakken! File Attachments"),
    KZCFG_FIELD(NetmailHeaderCase, 'b', "FidoNet Netmail Setup: Incoming Netmail: Capitalize Headers (1), Force UpperCase Headers (2)"),
    KZCFG_FIELD(CapitalizeHeaders, 'b', "FidoNet Netmail Setup: Outgoing Netmail: Capitalize Headers (TO/FROM)"),
    KZCFG_FIELD(Keep2683, 'x', ""),
    KZCFG_FIELD(FaxQueueDir, 'S', ""),
    KZCFG_FIELD(FaxBadDir, 'S', ""),
    KZCFG_FIELD(FaxHoldDir, 'S', ""),
    KZCFG_FIELD(FaxSetting2952, 'i', ""),
    KZCFG_FIELD(FaxSetting2954, 'i', ""),
    KZCFG_FIELD(FaxHeader, 'S', ""),
    KZCFG_FIELD(FaxCoverFile, 'S', ""),
    KZCFG_FIELD(Setting3158, 'b', ""),
    KZCFG_FIELD(FaxReset, 'S', ""),
    KZCFG_FIELD(FaxString, 'S', ""),
    KZCFG_FIELD(FaxRcvdDir, 'S', ""),
    KZCFG_FIELD(FaxSetting3312, 'S', ""),
    KZCFG_FIELD(FaxSetting3316, 'S', ""),
    KZCFG_FIELD(Printer, 'S', ""),
    KZCFG_FIELD(FaxAnswer, 'S', ""),
    KZCFG_FIELD(Setting3376, 'b', ""),
    KZCFG_FIELD(Keep3377, 'x', ""),
    KZCFG_FIELD(Setting3386, 'b', ""),
    KZCFG_FIELD(Setting3387, 'b', ""),
    KZCFG_FIELD(FaxDial, 'S', ""),
    KZCFG_FIELD(AllowFileRequests, 'b', "File Request Setup: Allow File Requesting"),
    KZCFG_FIELD(FreqSessionFiles, 'l', "File Request Setup: Session Limits: Maximum files"),
    KZCFG_FIELD(FreqSessionBytes, 'l', "File Request Setup: Session Limits: Maximum Bytes"),
    KZCFG_FIELD(FreqDailyFiles, 'l', "File Request Setup: Daily Limits: Maximum Files"),
    KZCFG_FIELD(FreqDailyBytes, 'l', "File Request Setup: Daily Limits: Maximum Bytes"),
    KZCFG_FIELD(FreqMinSpeed, 'l', "File Request Setup: Minimum Connect Speed"),
    KZCFG_FIELD(SendRequestReports, 'b', "File Request Setup: Send Request Reports"),
    KZCFG_FIELD(SearchMultiplePaths, 'b', "File Request Setup: Search Multiple Paths"),
    KZCFG_FIELD(AllowWildcardRequests, 'b', "File Request Setup: Allow Wild Card Searches"),
    KZCFG_FIELD(Keep3449, 'x', ""),
    KZCFG_FIELD(AutoScan, 'b', "Mail Processor Options: Auto Scan When New Mail Created"),
    KZCFG_FIELD(IncBundleExt, 'b', "Mail Processor Options: Auto Increment Bundle Extension"),
    KZCFG_FIELD(ExportMinDisk, 'l', "Mail Processor Options: Minimum Disk Space (bytes) (export)"),
    KZCFG_FIELD(MaxBundleSize, 'l', "Mail Processor Options: Maximum Bundle Size (bytes)"),
    KZCFG_FIELD(MsgsPerPacket, 'w', "Mail Processor Options: Maximum Messages per PKT"),
    KZCFG_FIELD(OutboundSampleMins, 'w', "Mail Processor Options: Outbound Sampling Time (mins)"),
    KZCFG_FIELD(BundleAgeDays, 'b', "Mail Processor Options: Kill Old Bundles (days)"),
    KZCFG_FIELD(Setting3514, 'b', ""),
    KZCFG_FIELD(EchomailLine, 'w', "General Fidonet Mailer Setup: Node to handle EchoMail Polls"),
    KZCFG_FIELD(CapitalizeNewEchoes, 'b', "Mail Processor Options: Capitalize Headers (Default for new echos)"),
    KZCFG_FIELD(NoTimeZone, 'b', "Mail Processor Options: Do not add Time Zone Information"),
    KZCFG_FIELD(StrictSeenBy, 'b', "Mail Processor Options: Strict Seen-by Checking"),
    KZCFG_FIELD(Keep3520, 'x', ""),
    KZCFG_FIELD(TossAfterSessions, 'b', "Mail Processor Options: Auto Toss Echo Mail Arrival"),
    KZCFG_FIELD(KillOrphans, 'b', "Mail Processor Options: Kill Orphan Mail"),
    KZCFG_FIELD(KillUnreadable, 'b', "Mail Processor Options: Kill Unreadable Mail"),
    KZCFG_FIELD(NodeBookOnly, 'b', "Mail Processor Options: Accept Mail From Node Book Nodes Only"),
    KZCFG_FIELD(DetailLog, 'b', "Mail Processor Options: Detail Tosser Log"),
    KZCFG_FIELD(DupeSwitches, 'b', "Mail Processor Options: Echo Import Dupe Options"),
    KZCFG_FIELD(CorrectDates, 'b', "Mail Processor Options: Correct Bad Fido Dates"),
    KZCFG_FIELD(ImportMinDisk, 'l', "Mail Processor Options: Minimum Disk Space (bytes) (import)"),
    KZCFG_FIELD(MaxDupes, 'l', "Mail Processor Options: Max Dupes to Check"),
    KZCFG_FIELD(InboundSampleMins, 'w', "Mail Processor Options: Inbound Sampling Time (mins)"),
    KZCFG_FIELD(BackupPackets, 'b', ""),
    KZCFG_FIELD(OldestMailDays, 'w', "Mail Processor Options: Oldest Mail allowed (Days)"),
    KZCFG_FIELD(OwnDestOnly, 'b', "Mail Processor Options: Accept Mail Addressed To Your System Only"),
    KZCFG_FIELD(KillBadDates, 'b', "Mail Processor Options: Kill Bad Dates"),
    KZCFG_FIELD(KillOld, 'b', "Mail Processor Options: Kill Old Mail"),
    KZCFG_FIELD(KillDupes, 'b', "Mail Processor Options: Kill Duplicate Mail"),
    KZCFG_FIELD(KillUnsecure, 'b', "Mail Processor Options: Kill Unsecured Mail"),
    KZCFG_FIELD(KillRefused, 'b', "Mail Processor Options: Kill Mail Brakken! does not accept"),
    KZCFG_FIELD(CheckPktPassword, 'b', "Mail Processor Options: Check for Mail PKT Password, If Any"),
    KZCFG_FIELD(TossCommand, 'x', ""),
    KZCFG_FIELD(HeaderCaseOnImport, 'b', "Mail Processor Options: Capitalize Headers (1), Force Headers UpperCase (2)"),
    KZCFG_FIELD(Keep3654, 'x', ""),
    KZCFG_FIELD(NodeListPath, 'S', "Nodelist Setup: Compiled Nodelist Path"),
    KZCFG_FIELD(AutoCompile, 'b', "Nodelist Setup: Auto Compile Nodelist"),
    KZCFG_FIELD(CreateSysopIndex, 'b', "Nodelist Setup: Create Sysop Index (NOT USED)"),
    KZCFG_FIELD(Keep3783, 'b', ""),
    KZCFG_FIELD(ExcludeZones, 'S', "Nodelist Setup: Zones to Exclude"),
    KZCFG_FIELD(IntlPrefix, 'S', "Nodelist Setup: International  Dial String"),
    KZCFG_FIELD(CountryPrefix, 'S', "Nodelist Setup: Domestic Country Code"),
    KZCFG_FIELD(NodeDiffCrcCheck, 'b', ""),
    KZCFG_FIELD(Keep3908, 'x', ""),
    KZCFG_FIELD(TicKillBadTics, 'b', "Tic Processor Setup: Kill bad TICS"),
    KZCFG_FIELD(TicKillBadPasswords, 'b', "Tic Processor Setup: Kill bad passwords"),
    KZCFG_FIELD(TicKillOrphans, 'b', "Tic Processor Setup: Kill Orphans"),
    KZCFG_FIELD(TicKillDupeFiles, 'b', "Tic Processor Setup: Kill duplicate files"),
    KZCFG_FIELD(TicCheckDupes, 'b', "Tic Processor Setup: Check for duplicate files"),
    KZCFG_FIELD(TicMaxDupes, 'l', "Tic Processor Setup: Max dupe to check"),
    KZCFG_FIELD(TicAutoAdd, 'b', "Tic Processor Setup: Auto Add Unknowns (Orphans)"),
    KZCFG_FIELD(TicAfterSessions, 'b', "Tic Processor Setup: Process new TIC arrivals"),
    KZCFG_FIELD(AutoAddPath, 'S', "Tic Processor Setup: Passthru File Base Path"),
    KZCFG_FIELD(Keep4069, 'x', ""),
    KZCFG_FIELD(TicDefaultLevel, 'w', "Tic Processor Setup: Default Security"),
    KZCFG_FIELD(TicDefaultFlags, 'l', ""),
    KZCFG_FIELD(TicSystemDate, 'b', "Tic Processor Setup: Import using System Date/Time"),
    KZCFG_FIELD(TicCheckAllTics, 'b', "Tic Processor Setup: Check for ALLTICS.XXX"),
    KZCFG_FIELD(TicCreateKztsLst, 'b', "Tic Processor Setup: Create KZTS.LST file"),
    KZCFG_FIELD(TicCommand, 'S', ""),
    KZCFG_FIELD(TicLine, 'i', "General Fidonet Mailer Setup: Node to handle TIC Polls"),
    KZCFG_FIELD(Keep4108, 'b', ""),
    KZCFG_FIELD(TicUploaderName, 'b', "Tic Processor Setup: Use TIC UploaderName keyword"),
    KZCFG_FIELD(TicMsgAnnounce, 'b', "Tic Processor Setup: Use TIC MsgAnnounce keyword"),
    KZCFG_FIELD(TicKillPassthruNoLinks, 'b', "Tic Processor Setup: Kill Passthrus with no links"),
    KZCFG_FIELD(LongDirNames, 'b', ""),
    KZCFG_FIELD(Keep4113, 'x', ""),
    KZCFG_FIELD(DialPrefix, 'S', "Modem Setup: Long Distance Dial Prefix"),
    KZCFG_FIELD(CapBit2Line, 'w', "General Fidonet Mailer Setup: Node to handle Remote ISDN Polls"),
    KZCFG_FIELD(CapBit4Line, 'w', ""),
    KZCFG_FIELD(Setting4152, 'x', ""),
    KZCFG_FIELD(Revision, 'w', ""),
    KZCFG_FIELD(ClosingMark, 'w', ""),
};
#undef KZCFG_FIELD
// Taken from the table itself, so adding or removing a row needs no change here.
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

// Sets both directories together: "/srv/kz" gives "/srv/kz/" and "/srv/kz/SYSTEM/". A system
// directory chosen earlier with SetSystemDir is replaced, so a separate one has to be set after
// this call.
bool SetRootDir(std::string_view root) {
  std::string r = AddSlash(Slashes(root));
  std::string s = r + "SYSTEM/";
  // Both lengths are tested before either directory changes, so a refusal leaves the old pair in
  // force. The second is 7 characters longer and is the one that decides.
  if (r.size() > kMaxRootDirLen || s.size() > kMaxRootDirLen) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_root = r;
  g_system = s;
  return true;
}

// Changes the system directory alone. The root keeps its old value until InitRootDir runs, which
// ReadConfigRec does before it opens the file; the root then becomes the parent of the directory
// set here.
bool SetSystemDir(std::string_view dir) {
  std::string s = AddSlash(Slashes(dir));
  if (s.size() > kMaxRootDirLen) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_system = s;
  return true;
}

// Takes the current directory as the root and replaces both directories, including ones set by
// SetRootDir or SetSystemDir. Whether the system directory exists is left to CheckSystemDir and
// MakeSystemDir.
void InitSystemDir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // Without a readable current directory the root becomes "./", which still refers to wherever the
  // process stands.
  std::string root = ec ? std::string("./") : AddSlash(cwd.string());
  if (root.size() > kMaxRootDirLen) root.resize(kMaxRootDirLen);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_root = root;
  g_system = root + "SYSTEM/";
}

// Starts by resetting both directories from the current one, so the answer concerns the place the
// program was started in, not a directory set before the call. On success that pair stays in
// force.
bool CheckSystemDir() {
  InitSystemDir();
  const std::string dir = SystemDir();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  Report("No System Directory: \"" + dir + "\" (run in the installation's root)");
  return false;
}

bool MakeSystemDir() {
  InitSystemDir();
  std::string dir = SystemDir();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  // create_directory answers false when the directory is already there, so the second look accepts
  // one that another process made since the test above. Only the last level is made, its parent
  // being the current directory.
  if (fs::create_directory(dir, ec) || fs::is_directory(dir)) return true;
  Report("Error Creating Directory: \"" + dir + "\"");
  return false;
}

// Derives the root as the parent of the system directory: "/srv/kz/SYSTEM/" gives "/srv/kz/". The
// variables are used directly because the lock is held for the whole function. If the absolute
// path cannot be found or the result is too long, the old root stays.
void InitRootDir() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // An empty root, as SetRootDir("") leaves it, is kept empty and not derived.
  if (g_root.empty()) return;
  std::error_code ec;
  // The closing slash has to go first: the parent of "/srv/kz/SYSTEM/" would be "/srv/kz/SYSTEM",
  // the same directory again. A relative system directory is completed from the current directory.
  fs::path sys = fs::absolute(fs::path(DelSlash(g_system)), ec).lexically_normal();
  // "/a/b/.." normalises to "/a/": the system directory is /a, its root /.
  if (!sys.has_filename() && sys.has_relative_path()) sys = sys.parent_path();
  std::string root = AddSlash(sys.parent_path().string());
  if (!ec && root.size() <= kMaxRootDirLen) g_root = root;
}

// An empty hook sends the reports back to stderr.
void SetConfigMessageHook(ConfigMessageHook hook) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hook = std::move(hook);
}

// Kept as given, with no slash added; ExpandPathMacro hands it out as the value of QO5PATH.
void SetHostHomeDir(std::string_view dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hostHome = std::string(dir);
}

// ---- the record ------------------------------------------------------------------

std::string PathTooLongText(size_t capacity, std::string_view text) {
  return "Path too long (at most " + std::to_string(capacity) + " characters): " + std::string(text);
}

// A path that does not fit is refused and never shortened, since a cut path would name a different
// directory. The 50 in the message repeats the field type's capacity and has to change with it.
bool SetConfigPath(ShortStr<50>& field, std::string_view path, std::string_view label, std::string* why) {
  if (field.try_assign(path)) return true;
  SetWhy(why, std::string(label) + " does not fit its 50-character field (" + std::to_string(path.size()) +
                  " characters): " + std::string(path));
  return false;
}

// Writes the default directories in full, below rootDir, with no macros in them. The longest
// addition, "WORK/PASSTHRU/", has 14 characters, so rootDir may take 36 with its closing slash;
// one of 37 fails at PassThruPath with 51. On false, cfg is already zeroed and partly filled and
// must not be used as a record.
bool FillConfigDefaults(TKZConfig& cfg, std::string_view rootDir, std::string* why) {
  // Fields not assigned below are thereby 0 or empty, whatever cfg held before. The record is
  // later written to disk byte for byte, so nothing old may remain in it.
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
  // DialCommand and DialPrefix carry no "|" because the number still has to follow them; the
  // carriage return comes from this suffix.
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
  cfg.EnableMailer = 1;
  cfg.AllowHumans = 1;
  cfg.PresentAkas = 1;
  cfg.ForceAreafixPwd = 1;
  cfg.ForceFilefixPwd = 1;
  cfg.MatchAkas = 1;
  cfg.Zmodem8K = 1;
  cfg.OverwriteNewer = 1;
  cfg.OverwriteDifferent = 1;
  cfg.TransferLogs = 1;
  cfg.PollQueueSecs = 10;
  cfg.SemaphoreSecs = 60;
  cfg.ForceSessionPwd = 1;
  cfg.TermModemString = "ATZ|~~ATE1M1&D2&C1|";
  cfg.NetmailConference = -1;
  cfg.ForcePrivate = 1;
  cfg.KillEmptyNetmail = 1;
  cfg.ForceIntl = 1;
  cfg.NetFlags = 1044;
  cfg.DoorAskDest = 1;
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
  cfg.SendRequestReports = 1;
  cfg.SearchMultiplePaths = 1;
  cfg.AllowWildcardRequests = 1;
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
  // A new record is marked as current, because UpgradeConfig takes revision 0 for an old record
  // and would fill in fields again.
  cfg.Revision = kConfigRevision;
  cfg.ClosingMark = kConfigMark;
  return true;
}

// Brings an older record up to date in memory and answers whether it did, which tells
// ReadConfigRec to write it back. Revision alone decides which steps run.
bool UpgradeConfig(TKZConfig& cfg) {
  bool changed = false;
  // In such a record a zero or empty field counts as never set and gets a default, while other
  // values stay. This includes the two switches CapitalizeHeaders and CapitalizeNewEchoes, whose 0
  // cannot be told from an unset one.
  if (cfg.Revision == 0) {
    // 31 is 1 + 2 + 4 + 8 + 16, the sum of all five methods listed in this field's caption.
    if (cfg.HandshakeMethods == 0) cfg.HandshakeMethods = 31;
    // Long-distance calls thus begin with the same command as local ones until a prefix of their
    // own is set.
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
    // FilesPath is overwritten here even when it holds something, unlike AutoAddPath, which is
    // only filled when empty. The default "./Files/" starts with a dot, so ResolvePath later
    // places it under the root.
    cfg.FilesPath = cfg.AutoAddPath;
    cfg.Revision = kConfigRevision;
    changed = true;
  }
  return changed;
}

// Gives the record as stored, with its path macros unexpanded. cfg is assigned only at the very
// end, so every failure leaves the caller's record as it was. The file must already exist, and its
// lock is held until the function returns.
bool ReadConfigRec(const std::string& fileName, TKZConfig& cfg, std::string* why) {
  // Comes first so that the root agrees with the system directory by the time LoadConfig resolves
  // paths.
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
  // A shorter file is refused, because the rest of the record would be undefined. A longer one
  // passes, and only its first record is read.
  if (static_cast<size_t>(got) != sizeof rec) {
    SetWhy(why, fileName + " holds " + std::to_string(got) + " bytes, not a whole " +
                    std::to_string(kKZConfigSize) + "-byte configuration record");
    return false;
  }
  // The lock is already held here, hence ReplaceFile below and not ReplaceFileLocked, which takes
  // the lock itself. If the write fails the whole read fails, so no program goes on with an
  // upgrade that the file does not have.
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

// Gives the record with its 17 path fields expanded; other directories, such as TermUpDir, stay as
// read. Writing this result back would replace the operator's macros with their present values, so
// a record to be edited comes from ReadConfigRec.
bool LoadConfig(const std::string& fileName, TKZConfig& cfg, std::string* why) {
  TKZConfig rec;
  if (!ReadConfigRec(fileName, rec, why)) return false;
  // Results go into a second copy because the expander keeps reading the stored texts from rec;
  // expanding in place would feed it changed fields.
  TKZConfig expanded = rec;
  PathExpander expander(rec);
  for (int i = 0; i < 17; ++i) {
    const auto& p = kExpandedPaths[i];
    std::string value, err;
    if (!expander.Expand(i, value, err)) {
      SetWhy(why, fileName + ": " + err);
      return false;
    }
    // Expansion may pass through up to 255 characters, but the result has to fit the field again:
    // a WorkPath of 47 characters makes "%work%TICS/" 52 long, and the load fails with that
    // field's name.
    if (!SetConfigPath(expanded.*(p.field), value, p.label, &err)) {
      SetWhy(why, fileName + ": " + err);
      return false;
    }
  }
  cfg = expanded;
  return true;
}

// Stamps the revision and the closing mark into the caller's record as well, even if the write
// then fails. ReplaceFileLocked takes the lock, so the caller need not.
bool WriteConfigFile(const std::string& fileName, TKZConfig& cfg, std::string* why) {
  cfg.Revision = kConfigRevision;
  cfg.ClosingMark = kConfigMark;
  // No carry-over is passed, so the previous content is replaced whole, whoever wrote it. The
  // false marks the file as not secret: a new one gets the usual mode less the umask, an existing
  // one keeps its mode.
  const cfgio::ReplaceResult r =
      cfgio::ReplaceFileLocked(fileName, std::string(reinterpret_cast<const char*>(&cfg), sizeof cfg), false);
  if (!r.ok) SetWhy(why, r.why);
  return r.ok;
}

// ---- configured paths and macros ---------------------------------------------

std::string ResolvePath(std::string_view path) {
  std::string out = Slashes(path);
  if (!out.empty() && out[0] == '.') {
    std::string full = RootDir() + out;
    // Normalising drops the slash after a final "..", so "./../" becomes ".."; the mark lets it be
    // put back for a path given as a directory.
    bool dir = full.back() == '/';
    out = fs::path(full).lexically_normal().string();
    if (dir) out = AddSlash(out);
  }
  // The base brings its own slash, so leading ones are taken off the rest and "kz:/logs" and
  // "kz:logs" give the same path.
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

// An empty path stays empty, so an unset field is not mistaken for the root directory.
std::string ResolveDirPath(std::string_view path) { return AddSlash(ResolvePath(path)); }

// Inserts field values as they stand in cfg, without expanding them first as PathExpander does. It
// is therefore meant for a record from LoadConfig: with a stored WorkPath of "%root%w/", "%work%x"
// would become "%root%w/x" and stay so, because %root% has already had its turn.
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
    // As in PathExpander, a replacement that would make the text too long is left out and the
    // macro's name remains.
    if (next.size() <= kMaxExpanded) text = std::move(next);
  }
  return text;
}

// The prefix is resolved before the macros, so a path such as "%work%tmp" gets its closing slash
// first and its directory afterwards.
std::string ExpandConfigPath(const TKZConfig& cfg, std::string_view path) {
  return ExpandConfigMacros(cfg, ResolveDirPath(path));
}

// Answers whether the directory exists at the end, making it and its missing parents if need be.
// An empty path is false in either case; mustExist only decides whether that is reported.
bool CheckConfigPath(std::string_view label, std::string_view path, bool mustExist) {
  if (path.empty()) {
    if (mustExist) Report(std::string(label) + " IS NOT DEFINED!");
    return false;
  }
  std::string dir = AddSlash(path);
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  // The call's own answer is not used, being false also for a directory that is already there; the
  // test that follows decides.
  fs::create_directories(dir, ec);
  if (fs::is_directory(dir)) return true;
  // If no error came back although there is still no directory, EEXIST stands in, so the report
  // has a code to show.
  uint32_t code = plat::WinErrorFromErrno(ec ? ec.value() : EEXIST);
  Report("I/O ERROR " + std::to_string(code) + " Problem with creating " + std::string(label) + " [" +
         std::string(path) + "]");
  return false;
}

// Makes the missing directories in table order and stops at the first that fails, leaving the
// later ones unmade and unreported. It needs a record with expanded paths: from a stored one,
// "%work%" would be created as a directory of that very name. AutoAddPath is expanded by
// LoadConfig but not checked here.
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

// Takes a name with or without its brackets, in any case. False means the name is unknown; a known
// name that has no value, such as an unset variable, answers true with an empty text.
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
    // SystemDir() above takes the lock itself, while the host home is read directly and needs it
    // here.
    std::lock_guard<std::mutex> lock(g_mutex);
    value = g_hostHome;
  } else if (name == "EXEPATH") {
    std::error_code ec;
    // On Linux this link names the running program's own file, so the result does not depend on
    // the current directory or on how the program was called.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) value = AddSlash(exe.parent_path().string());
  } else if (name == "CURPATH") {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // Given without a closing slash, unlike EXEPATH; ExpandPathMacros adds one when a name
    // follows.
    if (!ec) value = cwd.string();
  } else if (name == "WINDIR" || name == "TEMP") {
    value = env(name);
  } else if (name.size() > 1 && name.back() == '=') {
    // The variable's own spelling: environment names are case-sensitive here.
    std::string var(token);
    // Starts again from the token because name is in capitals by now. "[Home=]" loses its brackets
    // and then the "=", and the variable looked up is "Home".
    if (!var.empty() && var.front() == '[') var.erase(0, 1);
    if (!var.empty() && var.back() == ']') var.pop_back();
    var.pop_back();
    value = env(var);
  } else {
    return false;
  }
  // A value that is too long is cut, not refused, and the answer is still true.
  if (value.size() > maxLen) value.resize(maxLen);
  return true;
}

// Replaces bracketed names from left to right and stops at the first unknown one, leaving it and
// everything after it as written: "[x] [KZSYS]" comes back unchanged.
std::string ExpandPathMacros(std::string_view text) {
  std::string out(text);
  // Scanning resumes after each inserted value, so a value that itself holds a
  // bracketed name is never expanded again (no endless expansion).
  size_t from = 0;
  for (;;) {
    size_t b = out.find('[', from);
    size_t c = out.find(']', from);
    // Also ends the scan when a "]" stands before the next "[", since the two do not form a pair.
    if (b == std::string::npos || c == std::string::npos || b >= c) break;
    std::string token = out.substr(b, c - b + 1);
    std::string value;
    if (!ExpandPathMacro(token, value, kMaxExpanded)) break;
    // Fits the value to what follows so that exactly one separator stands between them. With the
    // current directory "/srv/kz", both "[CURPATH]/log" and "[CURPATH]log" give "/srv/kz/log". At
    // the end of the text, or before a space, a quote or "]", the value goes in as it is.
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

// kzsend: writes one netmail message (a note, a file attach or a file request)
// as a stored message into the netmail directory, for a batch file or an
// operator without the GUI, and can leave the NET semaphore so that the data
// processor scans the netmail directory at once.
#include <string>

#include "common/cfglib.h"
#include "common/cmdlib.h"
#include "common/dosextra.h"
#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "engine/makefido.h"
#include "ftn/attachlib.h"
#include "platform/errors.h"
#include "platform/lasterror.h"
#include "utils/queview.h"

namespace {

constexpr const char* kPidText = "KZ/Win v3.0pr";
constexpr const char* kTearText = "Vantorim Ravelo/Win/Brakken5! v3.0pr";
constexpr uint32_t kMaxMsgNumber = 65535;  // stored message numbers are 16-bit

void Usage() {
  Say("KZSEND <DestAddress> <options> [/CFG location of KZCFG file]");
  Say("Options:  [] optional, <> required");
  Say();
  Say(" </S Subject>          Subject or File                   ");
  Say(" [/D DestName]         Destination name, Default is Sysop");
  Say(" [/Y From Address]     Default is your primary address   ");
  Say(" [/O OrigName]         Default is your sysop name        ");
  Say(" [/N]                  Create semaphore for netmail scan ");
  Say(" [/P NetmailPath]      Default is SDM netmail path in config");
  Say(" [/M TextFile]         Message. Default empty message    ");
  Say(" [/F flags]            Default is PID (Pvt/Immed/direct) ");
  Say("     flags: ");
  Say("     P-private  C-crash   I-immediate  D-direct  H-hold");
  Say("     A-attach   R-request K-kill msg   F-kill file");
  Say("     If A or R is used, /S must have the file name.");
  Say();
  Say("Examples:");
  Say("  KZSEND 2:200/2 /D John Smith /S Meeting tonight /M note.txt /N");
  Say("  KZSEND 2:200/2 /F CA /S /srv/files/nodelist.zip");
}

// The switches that end a joined value. Paths on this system start with "/" as
// well, so only KZSEND's own switches end one.
bool IsOwnSwitch(const std::string& param) {
  std::string s = StrUpCase(param);
  if (s.size() > 1 && s[0] == '-') s[0] = '/';
  for (const char* sw : {"/?", "/CFG", "/N", "/M", "/P", "/Y", "/D", "/O", "/F", "/S"})
    if (s == sw) return true;
  return false;
}

// The value of a switch: the next parameter, or (Joined) every following
// parameter up to the next switch, joined with single blanks.
std::string SwitchValue(const char* sw, bool joined, bool* present = nullptr) {
  uint8_t at = 0;
  const bool found = FindParam(sw, 0, at);
  if (present) *present = found;
  if (!found) return {};
  if (!joined) {
    const std::string next = CmdParamStr(at + 1);
    return IsOwnSwitch(next) ? std::string() : next;
  }
  std::string v;
  for (int i = at + 1; i <= CmdParamCount(); ++i) {
    const std::string p = CmdParamStr(i);
    if (IsOwnSwitch(p)) break;
    v += (v.empty() ? "" : " ") + p;
  }
  return v;
}

// Exit codes.
enum : int {
  kSendDone = 0,
  kSendRefused = 2,   // the command line cannot make a message: nothing written
  kSendFailed = 4,    // the message (or its semaphore) could not be written
};

struct TFlags {
  bool Private = true, Crash = false, Immediate = true, Direct = true, Hold = false;
  bool Attach = false, Request = false, KillSent = false, KillFile = false, EchoStyle = false;
};

TFlags FlagsOfLetters(const std::string& letters) {
  TFlags f;
  f.Private = f.Immediate = f.Direct = false;
  for (char c : StrUpCase(letters)) {
    switch (c) {
      case 'P': f.Private = true; break;
      case 'C': f.Crash = true; break;
      case 'I': f.Immediate = true; break;
      case 'D': f.Direct = true; break;
      case 'H': f.Hold = true; break;
      case 'A': f.Attach = true; break;
      case 'R': f.Request = true; break;
      case 'K': f.KillSent = true; break;
      case 'F': f.KillFile = true; break;
      case 'E': f.EchoStyle = true; break;
      default: break;
    }
  }
  return f;
}

std::string ErrorReason(uint32_t code) {
  const std::string text = plat::WinErrorText(code);
  return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace

int main(int argc, char** argv) {
  CmdLineInit(argc, argv);
  Say(std::string("KZSend v") + kViewVersion);
  uint8_t at = 0;
  if (CmdParamCount() == 0 || FindParam("/?", 0, at) || CmdParamStr(1) == "--help") {
    Usage();
    if (CmdParamStr(1) == "--help") {
      Say();
      Say("Run in the installation root: the configuration is ROOT/SYSTEM/KZCFG.STD unless");
      Say("/CFG names its directory. Local time stamps the message.");
      Say("An attached file (/F A) must be a file of the inbound, files or outbound");
      Say("directory, named by its whole path: the mailer sends no other, so such a");
      Say("message is refused here.");
      Say("Exit codes: 0 written (or this help), 2 refused command line (nothing written),");
      Say("4 the message or its semaphore could not be written (also when the netmail");
      Say("folder is a link, another user's or open to every user's writing).");
    }
    return kSendDone;
  }
  // The values that run up to the next switch take any word, "/..." paths too.
  if (const std::string problem =
          UnknownSwitchProblem({{"/?"}, {"--HELP"}, {"/CFG", -1}, {"/N"}, {"/M", 1}, {"/P", -1}, {"/Y", 1},
                                {"/D", -1}, {"/O", -1}, {"/F", 1}, {"/S", -1}});
      !problem.empty()) {
    Say("! " + problem + " (KZSEND /? lists them)");
    return kSendRefused;
  }

  bool cfgGiven = false;
  const std::string cfgDir = SwitchValue("/CFG", true, &cfgGiven);
  if (cfgGiven && !cfgDir.empty()) {
    if (!SetSystemDir(AddBackSlash(cfgDir))) {
      Say("! The /CFG directory is longer than 90 characters: " + cfgDir);
      return kSendRefused;
    }
  } else {
    // Outside an installation the message is written without a configuration.
    InitSystemDir();
  }

  TKZConfig cfg{};
  std::string netmailDir = "net/";
  std::string semaDir;
  std::string why;
  if (LoadConfig(SystemDir() + "KZCFG.STD", cfg, &why)) {
    netmailDir = cfg.NetmailPath.str();
    semaDir = cfg.SemaphorePath.str();
  } else {
    cfg = TKZConfig{};
    Say("! No KZ Configuration File Found in " + SystemDir());
    Say("! Non-KZ operations");
  }
  const bool semaphore = HasParam("/N");

  TFullAddr dest{};
  std::string addrWhy;
  if (!ParseFtnAddr(CmdParamStr(1), dest, &addrWhy)) {
    Say("Destination Address not defined properly.");
    Say(addrWhy);
    return kSendRefused;
  }
  const std::string textFile = SwitchValue("/M", false);
  bool pathGiven = false;
  const std::string pathValue = SwitchValue("/P", true, &pathGiven);
  if (pathGiven) netmailDir = pathValue;
  netmailDir = AddBackSlash(netmailDir);

  bool fromGiven = false;
  std::string origText = SwitchValue("/Y", false, &fromGiven);
  if (!fromGiven) origText = cfg.MainAddr.address.zone != 0 ? FullAddrToStr(cfg.MainAddr) : std::string();
  TFullAddr orig{};
  if (!ParseFtnAddr(origText, orig, &addrWhy)) {
    Say("Your Address (/Y) is not defined properly or check configuration.");
    Say(addrWhy);
    return kSendRefused;
  }

  bool given = false;
  std::string toName = SwitchValue("/D", true, &given);
  if (!given) toName = "Sysop";
  std::string fromName = SwitchValue("/O", true, &given);
  if (!given) fromName = cfg.SysopName.str();
  toName = toName.substr(0, 35);
  fromName = fromName.substr(0, 35);
  if (fromName.empty()) {
    Say("No Sender Name Provided. Use /O or check configuration");
    // Which of the two was empty, and where the name lives.
    if (given)
      Say("/O was given without a name.");
    else
      Say("The sysop name in " + SystemDir() + "KZCFG.STD is empty: set it with KZCONFIG, or give /O name.");
    return kSendRefused;
  }

  bool flagsGiven = false;
  const std::string letters = SwitchValue("/F", false, &flagsGiven);
  TFlags flags = flagsGiven ? FlagsOfLetters(letters) : TFlags{};
  if (flags.Attach && flags.Request) {
    Say("Both Attach and Request is set. Can't have both");
    return kSendRefused;
  }
  const std::string subjectGiven = SwitchValue("/S", true);
  const std::string subject = subjectGiven.substr(0, 72);
  if (subject.empty()) {
    Say(flags.Attach || flags.Request ? "No file name (/S) Provided" : "No Subject (/S) Provided");
    return kSendRefused;
  }
  if (flags.Attach) {
    // The mailer would keep such a message in its queue for ever: its files
    // are refused here, before the remote could be told of them.
    if (subjectGiven.size() > subject.size()) {
      Say("The file names (/S) are longer than the 72 characters of a subject: nothing written");
      return kSendRefused;
    }
    const std::vector<std::string> dirs = AttachDirs(cfg);
    bool ok = true;
    for (const std::string& w : StrSplitWords(subject)) {
      std::string path;
      const TAttachCheck c = CheckAttachWord(w, dirs, path);
      if (c != TAttachCheck::Accepted) {
        Say("! " + AttachRefusalText(c, w));
        ok = false;
      }
    }
    if (!ok) {
      Say("Attached file(s) refused: nothing written");
      return kSendRefused;
    }
  }
  if (!flags.Crash && !flags.Immediate) flags.Hold = true;  // neither crash nor immediate: held

  TMakeFidoParams p;
  p.FromName = fromName;
  p.ToName = toName;
  p.Subject = subject;
  // The addresses as read, printed anew: the writer reads its texts again,
  // and a text written longer (leading zeros, blanks) would be cut there and
  // name another node.
  p.OrigAddrText = FullAddrToStr(orig);
  p.DestAddrText = FullAddrToStr(dest);
  p.TextFileName = textFile;
  p.WrapWidth = 80;
  p.PidText = kPidText;
  p.TearText = textFile.empty() ? std::string() : kTearText;
  p.WriteIntl = p.WriteFlags = !flags.EchoStyle;
  p.WriteMsgId = true;
  p.EchoStyle = flags.EchoStyle;
  p.Private = flags.Private;
  p.Crash = flags.Crash;
  p.FileAttach = flags.Attach;
  p.FileRequest = flags.Request;
  p.KillSent = flags.KillSent;
  p.Hold = flags.Hold;
  p.Direct = flags.Direct;
  p.Immediate = flags.Immediate;
  p.KillFile = flags.KillFile;

  // The next number after the highest; a number another writer took meanwhile
  // is passed over, never replaced.
  uint32_t low = 0, high = 0, count = 0;
  MsgNumberRange(netmailDir + "*.msg", low, high, count);
  int rc = kFidoMsgNotCreated;
  std::string refusal;
  for (uint32_t number = high + 1;; ++number) {
    if (number > kMaxMsgNumber) {
      Say("! No free message number in " + netmailDir + " (the highest is 65535): nothing written");
      return kSendFailed;
    }
    p.MsgFileName = netmailDir + std::to_string(number) + ".msg";
    rc = MakeFidoMsg(p, &refusal);
    if (rc != kFidoMsgNotCreated || plat::GetLastError() != plat::ERROR_FILE_EXISTS) break;
  }
  if (rc == kFidoMsgDirRefused) {
    Say("! " + refusal);
    return kSendFailed;
  }
  if (rc != kFidoMsgWritten) {
    const uint32_t code = plat::GetLastError();
    Say("ERROR: " + std::to_string(rc) + " FIDO MSG CREATION FAILED, " + p.MsgFileName);
    Say("! " + (rc == kFidoMsgNoTextFile ? "Cannot open " + textFile : std::string("Cannot write the message")) +
        ": " + ErrorReason(code));
    return kSendFailed;
  }
  Say("FIDO MSG CREATED, " + p.MsgFileName);
  if (semaphore) {
    const std::string sema = AddBackSlash(semaDir) + "$NET.0";
    if (!AppendLine(sema, "")) {
      Say("! Cannot write the semaphore " + sema + ": " + ErrorReason(plat::GetLastError()));
      return kSendFailed;
    }
  }
  return kSendDone;
}

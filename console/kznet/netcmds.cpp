#include "console/kznet/netcmds.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "common/attrlib.h"
#include "common/cmdlib.h"
#include "common/datelib.h"
#include "common/dosextra.h"
#include "common/fiolib.h"
#include "common/isam/btinit.h"
#include "common/logapi.h"
#include "common/qoapi.h"
#include "common/qoserror.h"
#include "common/qofileio.h"
#include "common/qscanlib.h"
#include "common/querecs.h"
#include "common/strlib.h"
#include "databases/aliaslib.h"
#include "databases/nlfind.h"
#include "ftn/kzquelib.h"
#include "ftn/pktlib.h"
#include "ftn/routelib.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "mailer/sessdir.h"
#include "mailer/sessout.h"
#include "platform/files.h"
#include "platform/lasterror.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kBanner = "KZNET/WIN v3.0pr";
constexpr const char* kConfigName = "KZCFG.STD";

void Console(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Log(const std::string& text) { ConLogLine(text); }

std::string Hex8(uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// KZNET's own switches, as typed in any case and with "-" for "/". Values are
// whatever follows a switch up to the next of these: paths here start with
// "/" as well.
std::string SwitchName(const std::string& param) {
  std::string u = Upper(param);
  if (u.size() > 1 && u[0] == '-') u[0] = '/';
  return u;
}

bool IsOwnSwitch(const std::string& param) {
  const std::string u = SwitchName(param);
  for (const char* sw : {"/SCAN", "/PACK", "/SENT", "/FASTPACK", "/FILE", "/PATH", "/T", "/V", "/H", "/?"})
    if (u == sw) return true;
  return false;
}

bool IsHelpParam(const std::string& param) {
  const std::string u = Upper(param);
  return u == "/H" || u == "/?" || u == "-?" || u == "?" || u == "-H" || u == "--HELP";
}

// A task number: 0 .. 32767, digits only.
bool ParseTask(const std::string& text, int16_t& task) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const int v = std::stoi(text);
  if (v > 32767) return false;
  task = static_cast<int16_t>(v);
  return true;
}

class TmyNetRouter : public TNetRouter {
 public:
  void WriteLog(const std::string& text) override { Log(text); }
};

class TmyNetQueScanner : public TQueScanner {
 public:
  using TQueScanner::TQueScanner;
  void WriteLog(const std::string& text) override { Log(text); }
};


// Entries this task holds Locked.
int32_t LockedByTask(int16_t task) {
  plat::File f;
  if (OpenLockedFile(f, SystemDir() + kNetQueueFile, true, false) != 0) return 0;
  int32_t n = 0;
  TNetQueRec rec{};
  for (uint64_t i = 0; ReadQueEntry(f, i, rec); ++i)
    if (rec.Status == kQueLive && (rec.Flags & kMailLocked) != 0 && rec.Line == KzNetLockLine(task)) ++n;
  CloseLockedFile(f, true);
  return n;
}

void RemoveNetBusy(const TKZConfig& cfg, int16_t task) {
  const std::string sema = NetBusyPath(cfg, task);
  std::error_code ec;
  if (!fs::remove(sema, ec) && ec) Log("! Cannot delete " + sema + ": " + ec.message());
}

// Copies the host attachment of a packed message into Dir under its bare name;
// an existing file there is never replaced. In the mailer's work directory a
// *.PKT would be tossed as received mail by the next session: such a name,
// chosen by a host user, is refused there.
void CopyHostAttachment(const TMsgHeader& hdr, const std::string& dir, bool mailerWorkDir) {
  const std::string raw(hdr.Attachment, strnlen(hdr.Attachment, sizeof hdr.Attachment));
  if (raw.empty()) return;
  const std::string name = HostAttachName(raw);
  if (name.empty()) {
    Log("! Host attachment name refused: " + raw);
    return;
  }
  if (mailerWorkDir && plat::WildcardMatch("*.pkt", name)) {
    Log("! Host attachment name refused in the work directory (a packet name): " + name);
    return;
  }
  const std::string target = AddBackSlash(dir.empty() ? std::string(".") : dir) + name;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    Log("! Host attachment not copied, " + target + " exists");
    return;
  }
  if (!HostFileCopy(HostAttachPath(static_cast<uint32_t>(hdr.Conference), static_cast<uint32_t>(hdr.MessageId)),
                    target)) {
    Log("! Cannot copy the host attachment " + raw + " to " + target + ": error " +
        std::to_string(plat::GetLastError()));
    return;
  }
  Log("- Attachment copied : " + target);
}

}  // namespace

void TmyNetScanner::WriteLog(const std::string& text) { Log(text); }

TNetOptions ParseNetOptions() {
  TNetOptions o;
  const int count = CmdParamCount();
  if (count == 0) o.Usage = true;
  for (int i = 1; i <= count; ++i)
    if (IsHelpParam(CmdParamStr(i))) o.Usage = true;
  if (o.Usage) return o;
  // The address lists of the three commands; the first of /SENT, /PACK and
  // /FASTPACK that is given is the one that runs.
  bool hasSent = false, hasPack = false, hasFast = false, hasFile = false;
  std::string sent, pack, fast;
  auto fail = [&](const std::string& why) {
    if (o.Error.empty()) o.Error = why;
  };
  for (int i = 1; i <= count; ++i) {
    const std::string p = CmdParamStr(i);
    const std::string sw = SwitchName(p);
    if (sw == "/SCAN") {
      o.Scan = true;
    } else if (sw == "/V") {
      o.Verbose = true;
    } else if (sw == "/SENT" || sw == "/PACK" || sw == "/FASTPACK") {
      // Addresses never start like a switch: the list ends at the first parameter that does.
      std::string list;
      while (i < count && !IsSwitchParam(CmdParamStr(i + 1))) list += (list.empty() ? "" : " ") + CmdParamStr(++i);
      bool& has = sw == "/SENT" ? hasSent : sw == "/PACK" ? hasPack : hasFast;
      if (!has) (sw == "/SENT" ? sent : sw == "/PACK" ? pack : fast) = list;
      has = true;
    } else if (sw == "/FILE" || sw == "/PATH" || sw == "/T") {
      if (i == count || IsOwnSwitch(CmdParamStr(i + 1)) || CmdParamStr(i + 1).empty()) {
        fail(sw + " needs a value");
        continue;
      }
      const std::string v = CmdParamStr(++i);
      if (sw == "/FILE") {
        o.File = v;
        hasFile = true;
      } else if (sw == "/PATH") {
        o.Path = v;
      } else if (!ParseTask(v, o.Task)) {
        fail("/T needs a task number from 0 to 32767, not \"" + v + "\"");
      }
    } else if (IsSwitchParam(p)) {
      fail("Unknown switch " + p);
    } else {
      fail("\"" + p + "\" belongs to no switch");
    }
  }
  if (hasSent) {
    o.Command = TNetCommand::Sent;
    o.Address = sent;
  } else if (hasPack) {
    o.Command = TNetCommand::Pack;
    o.Address = pack;
  } else if (hasFast) {
    o.Command = TNetCommand::FastPack;
    o.Address = fast;
  }
  // The list is of address masks ("2:280/1", "2:280/*"): one that is none
  // would pack or mark nothing, or what was not meant.
  if (!StrTrimBoth(o.Address).empty()) {
    if (const std::string why = FtnAddrListProblem(o.Address, TAddrForm::Mask); !why.empty()) fail(why);
  }
  // With /FILE the packet's own directory is used: /PATH is not read.
  if (hasFile) o.Path.clear();
  if (!o.Path.empty()) o.Path = AddBackSlash(o.Path);
  return o;
}

std::vector<std::string> NetUsageLines() {
  return {"   /SCAN                Scan netmail conference (Prepare netmail queue).",
          "   /PACK <address>      Read netmail queue. Create pkt file for address.",
          "     /FILE <filename>   File name of packet. Default is unique CRC32 number.",
          "     /PATH <path>       Output location for packet/attachments.",
          "                        /PATH is ignored if /FILE is used.",
          "   /SENT <address>      Mark netmail messages as sent for address.",
          "   /FASTPACK <address>  Combines /PACK and /SENT",
          "   /V                   Verbose/Detail Log."};
}

std::vector<std::string> NetExampleLines() {
  return {"Example Usage:",
          "   KZNET /SCAN /PACK 99:1/1 /FILE PEACE.PKT",
          "     IF NOT EXIST PEACE.PKT GOTO EXIT",
          "   *** CALL INTERNET",
          "   *** FTP (send) PEACE.PKT",
          "   *** IF FTP SESSION FAILED GOTO END",
          "   KZNET /SENT 99:1/1",
          "   :END",
          "     Erase PEACE.PKT",
          "   :EXIT"};
}

std::string NetBusyPath(const TKZConfig& cfg, int32_t owner) {
  return AddBackSlash(cfg.SemaphorePath.str()) + "%NETBUSY." + std::to_string(owner);
}

bool OtherNetBusy(const TKZConfig& cfg, int16_t task, std::string& other) {
  const std::string own = "%NETBUSY." + std::to_string(task);
  std::error_code ec;
  for (fs::directory_iterator it(AddBackSlash(cfg.SemaphorePath.str()), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (Upper(name).rfind("%NETBUSY.", 0) == 0 && name != own) {
      other = name;
      return true;
    }
  }
  return false;
}

bool RunNetScan(const TKZConfig& cfg, int16_t task, bool& busy) {
  std::string other;
  busy = OtherNetBusy(cfg, task, other);
  if (busy) {
    // A mailer line or another task holds packed entries: a rebuild would
    // drop their locks and send their netmail twice. The mark is named, as a
    // stale one (its program killed) stays until its owner runs again.
    Log("! Netmail Queue Busy. Temporarily disabled");
    Log("! " + AddBackSlash(cfg.SemaphorePath.str()) + other +
        " holds the netmail queue: /SCAN skipped (exit code 5), run it again once the mark is gone");
    return true;
  }
  TNetScanStats stats;
  bool ok;
  bool msgDirRefused = false;
  {
    TmyNetScanner scanner(0, cfg);
    ok = scanner.RebuildNetQueue(stats);
    msgDirRefused = scanner.MsgDirRefused;
    scanner.Destroy();
  }
  if (!ok) {
    Log("! The netmail queue was not rebuilt");
    return false;
  }
  // The rebuilt queue holds none of this task's locks any more.
  RemoveNetBusy(cfg, task);
  {
    TmyNetRouter router;
    router.RouteNetQue(static_cast<int32_t>(cfg.MaxRouteCost), cfg.NodeListPath.str(), cfg.MainAddr);
    router.Destroy();
  }
  {
    TmyNetQueScanner polls(SystemDir(), cfg);
    polls.ScanNetmailQueue();
    polls.Destroy();
  }
  uint16_t* c = stats.Count;
  c[kNetStatRouted] = static_cast<uint16_t>(c[kNetStatQueued] - c[kNetStatDirect]);
  std::string line = "# Total: " + std::to_string(c[kNetStatQueued]) + "  Hold: " + std::to_string(c[kNetStatHold]) +
                     "  Immed: " + std::to_string(c[kNetStatCrash]) + "  Direct: " + std::to_string(c[kNetStatDirect]) +
                     "  Route: " + std::to_string(c[kNetStatRouted]);
  if (c[kNetStatAttach] > 0) line += " Att: " + std::to_string(c[kNetStatAttach]);
  if (c[kNetStatRequest] > 0) line += " Req: " + std::to_string(c[kNetStatRequest]);
  Log(line);
  // The host's netmail is queued and polled; the stored messages wait.
  return !msgDirRefused;
}

bool RunNetPack(const TKZConfig& cfg, const TNetOptions& opt, bool& stopped) {
  stopped = false;
  const std::string address = StrTrimBoth(opt.Address);
  if (address.empty()) {
    Console(" ! No /PACK destination address provided.");
    stopped = true;
    return false;
  }
  Log("- Creating netmail packet for node: " + address);
  // With /FILE its directory takes packet and attachments (a bare name: the
  // current directory); else the packet goes to /PATH or the work directory
  // and attachments to the work directory.
  std::string workDir, outDir, pktName;
  if (!opt.File.empty()) {
    workDir = FilePathOf(opt.File);
    workDir = workDir.empty() ? std::string() : AddBackSlash(workDir);
    outDir = workDir;
    pktName = opt.File;
  } else {
    workDir = AddBackSlash(cfg.WorkPath.str());
    outDir = opt.Path.empty() ? workDir : opt.Path;
  }
  const std::string ownList = FullAddrToStr(cfg.MainAddr) + " " + AkaAddressList();
  std::vector<std::string> created;
  int32_t packed = 0;

  plat::File f;
  if (const uint16_t rc = OpenLockedFile(f, SystemDir() + kNetQueueFile, true, false); rc != 0) {
    Log("! No netmail queue " + SystemDir() + kNetQueueFile + " (error " + std::to_string(rc) + ")");
    Log("! No netmail packets created");
    return true;
  }
  bool writeFailed = false;
  int32_t failed = 0;  // messages that could not be packed stay queued
  TSystemSessionDirectory nodeBook(SystemDir(), cfg);
  const std::string msgDirProblem = NetmailDirProblem(cfg.NetmailPath.str());
  bool msgDirSaid = false;
  TNetQueRec rec{};
  for (uint64_t i = 0; ReadQueEntry(f, i, rec); ++i) {
    if (!SessionSelects(TSessQueue::Net, rec.Status, rec.Flags, rec.Dest, rec.RouteTo, false, true, address)) continue;
    const bool host = IsHostNetEntry(rec, cfg);
    Log("- Netmail #" + std::to_string(rec.MsgNum) + (host ? "W" : "F") + " Flags: " + Hex8(rec.Flags) +
        " OAddr: " + AddrToStr(rec.Orig) + " DAddr: " + AddrToStr(rec.Dest));
    TPktTarget t;
    t.WorkDir = outDir;
    t.OwnAddress = cfg.MainAddr;
    t.PktDest = AddrInList(rec.Dest, address, false) ? rec.Dest : rec.RouteTo;
    t.Dest = rec.Dest;
    t.Orig = rec.Orig;
    t.Via = !AddrInList(rec.Orig, ownList, false);
    t.ForceIntl = cfg.ForceIntl != 0;
    t.UseSubjectForAttach = cfg.SubjectAttach != 0;
    t.Capitalize = cfg.CapitalizeHeaders != 0;
    t.AddTzUtc = cfg.NoTimeZone == 0;
    // The password the destination's tosser checks, as a session's packet carries it.
    t.Password = PktPasswordFor(&nodeBook, AddrToStr(t.PktDest), "");
    TMsgHeader hdr{};
    if (host) {
      const int32_t conf = NetEntryConference(rec, cfg);
      TConfDesc desc{};
      if (GetConfDesc(conf, &desc) == 0 || !AddHostNetmailToPkt(t, conf, rec.MsgNum, pktName, hdr)) {
        Log("QONetMail: Failure to create *.pkt");
        ++failed;
        continue;
      }
    } else if (!msgDirProblem.empty()) {
      if (!msgDirSaid) Log("! " + msgDirProblem);
      msgDirSaid = true;
      Log("! Netmail #" + std::to_string(rec.MsgNum) + " kept in the queue");
      ++failed;
      continue;
    } else if (const int32_t rc = AddMsgFileToPkt(t, StoredMsgPath(cfg, rec.MsgNum), pktName); rc != 0) {
      Log("*.MSG: Error (" + std::to_string(rc) + ") Failure to create *.pkt ");
      ++failed;
      continue;
    }
    if (created.empty()) created.push_back(pktName);
    if (host && (rec.Flags & (kMailFileAttach | kMailFileReq | kMailUpdateReq)) == 0) CopyHostAttachment(hdr, workDir, opt.File.empty());
    rec.Flags |= kMailLocked;
    rec.PktFile.assign(pktName.size() <= 79 ? pktName : FileNameOf(pktName));
    rec.Line = KzNetLockLine(opt.Task);
    if (!WriteQueEntry(f, i, rec)) {
      // The message is in the packet but its entry still live: say so, as a
      // transport that sends this packet would send it once more later.
      Log("! Cannot write the netmail queue entry of #" + std::to_string(rec.MsgNum));
      writeFailed = true;
      break;
    }
    ++packed;
    if (packed == 1 && !AppendLine(NetBusyPath(cfg, opt.Task), ""))
      Log("! Cannot create " + NetBusyPath(cfg, opt.Task));
  }
  CloseLockedFile(f, true);
  if (created.empty()) {
    Log("! No netmail packets created");
  } else {
    for (const std::string& p : created) Log("- Packet Created : " + p);
  }
  return !writeFailed && failed == 0;
}

bool RunNetSent(const TKZConfig& cfg, const TNetOptions& opt) {
  const std::string address = StrTrimBoth(opt.Address);
  if (address.empty() || address[0] == '/') {
    Console(" ! No /SENT destination address provided.");
    return false;
  }
  plat::File f;
  if (const uint16_t rc = OpenLockedFile(f, SystemDir() + kNetQueueFile, true, false); rc != 0) {
    Log("! No netmail queue " + SystemDir() + kNetQueueFile + " (error " + std::to_string(rc) + ")");
    return true;
  }
  int32_t marked = 0;
  bool ok = true;
  TNetQueRec rec{};
  for (uint64_t i = 0; ReadQueEntry(f, i, rec); ++i) {
    // Only what this task packed: entries a mailer line locked are in a
    // session and are settled by that line.
    if (rec.Status != kQueLive || (rec.Flags & kMailLocked) == 0 || rec.Line != KzNetLockLine(opt.Task)) continue;
    if (!AddrInMaskList(AddrToStr(rec.Dest), address) &&
        !(rec.RouteTo.zone != 0 && AddrInMaskList(AddrToStr(rec.RouteTo), address)))
      continue;
    rec.Flags = (rec.Flags & ~static_cast<uint32_t>(kMailLocked)) | kMailSent;
    rec.Status = kQueDeleted;
    rec.SentDate = NowDosStamp();
    std::string error;
    if (IsHostNetEntry(rec, cfg)) {
      const int32_t conf = NetEntryConference(rec, cfg);
      if (MarkHostNetmailSent(conf, rec.MsgNum, error))
        Log("- QO! Conf # " + std::to_string(conf) + " Msg # " + std::to_string(rec.MsgNum) + " marked as sent");
      else
        Log("! " + error);
    } else {
      bool deleted = false;
      if (MarkStoredMsgSent(StoredMsgPath(cfg, rec.MsgNum), deleted, error))
        Log("- Fido Msg " + std::to_string(rec.MsgNum) + ".MSG marked as sent");
      else
        Log("! " + error);
    }
    if (!WriteQueEntry(f, i, rec)) {
      Log("! Cannot write the netmail queue entry of #" + std::to_string(rec.MsgNum));
      ok = false;
      break;
    }
    ++marked;
  }
  CloseLockedFile(f, true);
  // The semaphore stays while any entry of the task is still Locked.
  if (marked > 0 && LockedByTask(opt.Task) == 0) RemoveNetBusy(cfg, opt.Task);
  return ok;
}

namespace {

void ShowUsage(const std::string& error = std::string()) {
  Console(kBanner);
  Console("");
  if (!error.empty()) {
    Console(" ! " + error);
    Console("");
  }
  for (const std::string& l : NetUsageLines()) Console(l);
  Console("");
  // The pause waits only for someone at a terminal.
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    std::fputs("Press ENTER to continue", stdout);
    std::fflush(stdout);
    std::string ignored;
    std::getline(std::cin, ignored);
  }
  for (const std::string& l : NetExampleLines()) Console(l);
  Console("");
  Console("Run with the installation's root as the current directory: the configuration is");
  Console("ROOT/SYSTEM/KZCFG.STD, the log KZNET.LOG is written in ROOT. /T n sets the task");
  Console("number (default 0) of the \"%NETBUSY.\" semaphore and of the packed entries; mailer");
  Console("lines use their node numbers the same way, so take a number no line has.");
  Console("Exit codes: 0 done, 1 no configuration, 2 no host login, 3 database engine,");
  Console("4 a command could not do its job, or the command line was not understood; also when the");
  Console("*.MSG netmail folder is not this user's alone (a link, another user's, open to every");
  Console("user's writing): its messages are then neither queued nor packed, and the log says why.");
  Console("5 /SCAN was skipped: another owner's \"%NETBUSY.\" mark (a mailer line in a session, or");
  Console("a task whose packed entries wait for /SENT) holds the netmail queue, and the log names it;");
  Console("the other commands did their job. Run /SCAN again later (a mark left by a program that");
  Console("was killed goes when that program runs again).");
}

}  // namespace

int KzNetMain(int argc, char** argv) {
  CmdLineInit(argc, argv);
  const TNetOptions opt = ParseNetOptions();
  if (opt.Usage) {
    ShowUsage();
    return kNetExitDone;
  }
  if (!opt.Error.empty()) {
    // A switch this program does not know, or one without its value: a batch
    // that goes on as if the packet were written would mark mail sent that
    // never left.
    ShowUsage(opt.Error);
    return kNetExitCommand;
  }
  InitSystemDir();  // ROOT is the current directory
  SetLogFileName(RootDir() + "KZNET.LOG");
  SetLogConsole(true);
  ConLogBanner(kBanner);

  TKZConfig cfg{};
  if (!LoadConfig(SystemDir() + kConfigName, cfg)) {
    Console("Missing KZCFG.STD configuration File. Check Configuration");
    return kNetExitNoConfig;
  }
  if (!HostLogin("")) {
    Log("! No host login: " + HostLoginReason(plat::GetLastError()));
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    return kNetExitNoHost;
  }
  if (!BtInitStart()) {
    Log("BTInitIsam Error : " + std::to_string(BtInitError));
    HostLogout("");
    return kNetExitDatabase;
  }
  InstallNodelistLookup();

  bool ok = true;
  bool busy = false;
  if (opt.Scan) ok = RunNetScan(cfg, opt.Task, busy) && ok;
  bool stopped = false;
  switch (opt.Command) {
    case TNetCommand::Sent: ok = RunNetSent(cfg, opt) && ok; break;
    case TNetCommand::Pack: ok = RunNetPack(cfg, opt, stopped) && ok; break;
    case TNetCommand::FastPack:
      ok = RunNetPack(cfg, opt, stopped) && ok;
      if (!stopped) ok = RunNetSent(cfg, opt) && ok;
      break;
    case TNetCommand::None: break;
  }
  BtInitStop();
  HostLogout("");
  // A failed command weighs more than a scan to be run again.
  if (!ok) return kNetExitCommand;
  return busy ? kNetExitBusy : kNetExitDone;
}

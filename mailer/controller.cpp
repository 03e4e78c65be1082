/*
 * Builds the mailer's lines at start-up and takes them down again. InitController loads the global
 * configuration, lets registry values and then command-line switches set the options, and hands
 * each host node that qualifies to BuildLine, which fills a line record, opens the port and calls
 * StartThread. New threads wait parked until ResumeThreads releases them, so no line procedure
 * runs while later lines are still being built. Line numbers start at 1 and index the records,
 * sinks, threads and stop flags alike. StopLines joins or leaves each thread before it closes
 * ports. RunControllerProgram wraps a caller's run in the instance check, database start and host
 * login.
 */
#include "mailer/controller.h"

#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "common/cfgio.h"
#include "common/cmdlib.h"
#include "common/hosthome.h"
#include "common/isam/btferror.h"
#include "common/isam/btinit.h"
#include "common/qoapi.h"
#include "common/qoserror.h"
#include "common/wmrunlib.h"
#include "databases/nlfind.h"
#include "ftn/pktlib.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvsite.h"
#include "mailer/apcom.h"
#include "mailer/apterm.h"
#include "mailer/apxmodem.h"
#include "mailer/comlib.h"
#include "mailer/linelog.h"
#include "mailer/linemark.h"
#include "mailer/lineport.h"
#include "platform/errors.h"
#include "platform/lasterror.h"
#include "platform/names.h"
#include "platform/registry.h"

namespace {

constexpr int kMaxBuffer = 4096;
constexpr uint16_t kZmodem8KBuffer = 16414;

// Reading one key; a missing key or value gives the default.
class TRegValues {
 public:
  // The result of Open is not tested here; each reader checks IsOpen instead, so a missing key
  // simply makes every value its default.
  explicit TRegValues(const std::string& key) { key_.Open(plat::HKEY_LOCAL_MACHINE, key); }
  // Accepts several stored forms: a four-byte DWORD that is not zero, a binary value whose first
  // byte is not zero, or a string equal to "1" or to "true" in any case. The string "yes"
  // therefore reads as false, while an empty binary value or another type gives the default.
  bool Bool(const std::string& name, bool def) {
    if (!key_.IsOpen()) return def;
    uint32_t type = 0;
    std::string data;
    if (plat::RegGetValue(key_.Handle(), name, &type, &data) != 0) return def;
    if (type == plat::REG_DWORD && data.size() == 4) return data != std::string(4, '\0');
    if (type == plat::REG_BINARY && !data.empty()) return data[0] != 0;
    if (type == plat::REG_SZ) return strcasecmp(data.c_str(), "true") == 0 || data == "1";
    return def;
  }
  // The registry holds unsigned values, so the cast brings negative settings back: 0xFFFFFFFF
  // becomes -1, which ISDN and NoAbortSleep also use as their default.
  int32_t Int(const std::string& name, int32_t def) {
    if (!key_.IsOpen()) return def;
    uint32_t v = 0;
    if (plat::RegGetDword(key_.Handle(), name, &v) != 0) return def;
    return static_cast<int32_t>(v);
  }
  std::string Str(const std::string& name, const std::string& def) {
    if (!key_.IsOpen()) return def;
    std::string v;
    if (plat::RegGetString(key_.Handle(), name, &v) != 0) return def;
    return v;
  }

 private:
  plat::RegKey key_;
};

// Host record fields have a fixed size and may be filled to the last byte without a terminator, so
// the scan stops at SIZE as well as at the first zero.
std::string CStr(const char* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  return std::string(field, n);
}

// Strips blanks only, not tabs; a field of nothing but blanks becomes empty, which the callers
// treat as not set.
std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An unknown mode gives an empty text, so the log line still appears but with nothing after its
// label.
const char* AnswerModeText(uint8_t mode) {
  switch (mode) {
    case 0: return "Ring Response";
    case 1: return "Ring Detect";
    case 2: return "Auto Answer";
    default: return "";
  }
}

}  // namespace

TController::TController(TControllerHooks hooks) : hooks_(std::move(hooks)) {}

// Destroying a std::thread that is still joinable ends the whole process. StopLines leaves none in
// that state: each is either joined or detached by the time it returns.
TController::~TController() { StopLines(); }

void TController::Message(const std::string& text) {
  if (hooks_.Message) hooks_.Message(text);
  else std::cerr << text << std::endl;
}

void TController::Log(TNodeRec& rec, const std::string& text, uint32_t colour) {
  // Every start-up line of a line goes to its window and its log file.
  if (rec.LineSink != nullptr) rec.LineSink->LogLine(50000, colour, text);
}

bool TController::InitController() {
  // The port driver has to be in place before BuildLine opens the first port further down.
  if (hooks_.InstallPortDriver) hooks_.InstallPortDriver();
  else InstallWin32PortDriver();
  // The revision the lines' packets carry (3.0); the lines' netmail router
  // and their event and manual polls read the nodelist.
  SetPktRevision(kPktSuiteRevision);
  InstallNodelistLookup();

  std::memset(static_cast<void*>(&Cfg), 0, sizeof Cfg);
  if (Root.empty()) InitSystemDir();
  else SetRootDir(Root);
  const std::string cfgFile = SystemDir() + "KZCFG.STD";
  if (!LoadConfig(cfgFile, Cfg)) {
    Message("No Standard Configuration File Found (" + cfgFile + "). Please run KZCONFIG First");
    return false;
  }
  // Removes the down flag that TControllerShutdown::WriteDownFlag leaves at the end of a run, so
  // its folder and name must match the ones built there. The result is ignored because the file
  // need not exist.
  std::string sem = Cfg.SemaphorePath.str();
  if (!sem.empty() && sem.back() != '/') sem += '/';
  ::unlink((sem + "KZONLINE.DWN").c_str());

  // The controller's values, with the switches applied as they come.
  ReadHostHomeDir("", HostHomeDir);
  // The cut comes before SetHostHomeDir, so the member and the value used for [QO5PATH] are the
  // same string of at most 90 characters.
  if (HostHomeDir.size() > 90) HostHomeDir.resize(90);
  // [QO5PATH] of the command settings (the Local Login command) names it.
  SetHostHomeDir(HostHomeDir);
  {
    TRegValues reg(kControllerKey);
    ToolBar = reg.Bool("ToolBar", false);
    LocalCmd = reg.Str("LocalCmd", LocalCmd);
    AutoStart = reg.Bool("AutoStart", true);
    uint8_t idx = 0;
    // The switch is looked up after the registry value and can only turn the automatic start off,
    // for this run.
    if (FindParam("/MANUAL", 0, idx)) AutoStart = false;
    MinimizeStartup = reg.Bool("MinimizeStartup", false);
    MriBug = reg.Bool("MRIBUG", true);
    ModemCharDelay.store(reg.Int("ModemCharDelay", 10));
    // The whole argument must be a number: "/MD 25" gives 25, but "25x" leaves the end pointer on
    // the x and gives 10. A bad argument thus falls back to 10 and not to the registry's value.
    // /MD2 is tested afterwards and so wins over /MD.
    if (FindParam("/MD", 0, idx)) {
      char* end = nullptr;
      const std::string v = CmdParamStr(idx + 1);
      long n = std::strtol(v.c_str(), &end, 10);
      ModemCharDelay.store(!v.empty() && end != nullptr && *end == '\0' ? static_cast<int32_t>(n) : 10);
    }
    if (FindParam("/MD2", 0, idx)) ModemCharDelay.store(10);
    DefModemCharDelay.store(reg.Int("DefModemCharDelay", 10));
    if (hooks_.MenuStates) hooks_.MenuStates(!AutoStart, false, true);

    StartNodes = reg.Str("StartNodes", "");
    // The node list from the command line replaces the stored one entirely; the two are not
    // merged.
    if (FindParam("/START", 0, idx)) StartNodes = JoinParams(static_cast<uint8_t>(idx + 1));
  }
  ComputerName = plat::ComputerName();

  // Polls left Locked by lines that no process runs any more (a kzonline
  // killed during a call), before this controller's lines take their marks:
  // an entry whose holder is not known is free once no line runs anywhere.
  const int32_t abandoned = ReleaseAbandonedPollLocks(SystemDir());

  LineCount.store(0);
  const int32_t nodeCount = GetNodeCount();
  for (int32_t n = 1; n <= nodeCount; ++n) {
    TNodeConfig nc{};
    if (GetNodeConfig(n, &nc) == 0 || (nc.Flags & kNodeFrontEnd) == 0) continue;
    const std::string computer = Trimmed(CStr(nc.Computer, sizeof nc.Computer));
    // A node without a computer name belongs to every computer; otherwise the name must match this
    // one, ignoring case.
    if (!computer.empty() && strcasecmp(computer.c_str(), ComputerName.c_str()) != 0) continue;
    // Both the list and the number are wrapped in blanks so that only whole numbers match: with
    // "13 5" the search for " 3 " fails and the one for " 5 " succeeds. The numbers must therefore
    // be separated by blanks. An empty list lets every node through.
    if (!Trimmed(StartNodes).empty() &&
        (" " + StartNodes + " ").find(" " + std::to_string(n) + " ") == std::string::npos)
      continue;
    // Checked before BuildLine, because that method takes the next line number without a test and
    // the arrays end at kMaxLines. The Skip1 mark is stored so that the notice about surplus nodes
    // is not shown again at later starts.
    if (LineCount.load() + 1 > kMaxLines) {
      plat::RegKey key;
      bool shown = TRegValues(kControllerKey).Bool("Skip1", false);
      if (!shown)
        Message("Only the first " + std::to_string(kMaxLines) +
                " Frontend Node(s) defined in QOCONFIG Node Settings will be used");
      if (key.Create(plat::HKEY_LOCAL_MACHINE, kControllerKey) != 0 ||
          plat::RegSetDword(key.Handle(), "Skip1", 1) != 0)
        Message("Cannot write the setting Skip1: " + plat::RegProblemText());
      break;
    }
    // Such a node is passed over before it takes a line number, so the next good node gets that
    // number.
    if (Trimmed(CStr(nc.Port, sizeof nc.Port)).empty()) {
      Message("Com Port not defined for Node " + std::to_string(LineCount.load() + 1));
      continue;
    }
    // The line starts from the global configuration and its own KZCFG.<n> is loaded over that
    // copy. After a failed load the copy is taken afresh, so nothing of the attempt remains. An
    // empty NaNoPath in the line's file is filled from the global one.
    TKZConfig copy = Cfg;
    if (!LoadConfig(SystemDir() + "KZCFG." + std::to_string(n), copy)) copy = Cfg;
    if (copy.NaNoPath.size() == 0) copy.NaNoPath = Cfg.NaNoPath;
    if (!BuildLine(n, nc, copy)) {
      // Nothing half-built stays behind: threads joined, ports closed.
      StopLines();
      return false;
    }
  }
  // Runs even when no line was built, since the check for an empty set comes after it.
  if (hooks_.LinesBuilt) hooks_.LinesBuilt();

  if (LineCount.load() == 0) {
    if (hooks_.Beep) hooks_.Beep();
    Message("NO BRAKKEN NODES ARE SETUP FOR FRONTEND OPERATIONS.\rCHECK QOCONFIG NODE SETTINGS");
    return false;
  }
  if (abandoned > 0)
    Log(LineRec(1), "! Poll Entries of a Stopped Line Released: " + std::to_string(abandoned), kColRed);
  else if (abandoned < 0)
    Log(LineRec(1), "! Cannot read the poll queue to release the entries of stopped lines", kColRed);
  // -1 means that a line has no ISDN setting. As soon as one line has a setting, the unset ones
  // become 0: the values -1, 1, -1 turn into 0, 1, 0. If no line has one, all stay at -1.
  bool anyIsdn = false;
  for (int l = 1; l <= LineCount.load(); ++l)
    if (LineRec(l).IsdnMode != -1) anyIsdn = true;
  if (anyIsdn)
    for (int l = 1; l <= LineCount.load(); ++l)
      if (LineRec(l).IsdnMode == -1) LineRec(l).IsdnMode = 0;

  Started = true;
  // Resuming comes last, when all records, including the adjusted ISDN modes, are final and no
  // other thread is reading them yet.
  if (AutoStart) ResumeThreads();
  else if (hooks_.MenuStates) hooks_.MenuStates(true, false, true);
  return true;
}

// Returns false only for trouble with the work folder, which makes InitController give up the
// whole start. A TAPI port, a port that does not open or a thread that cannot be created returns
// true instead: the line keeps its number and log but stays inactive, and the other lines go on.
bool TController::BuildLine(int32_t n, const TNodeConfig& nc, const TKZConfig& cfg) {
  const int L = LineCount.load() + 1;
  TNodeRec& rec = LineRec(L);
  // The line counts from here on, whatever happens to its port or thread later.
  LineCount.store(static_cast<uint16_t>(L));
  rec.State = nsReinit;
  rec.LineNo = static_cast<uint16_t>(L);
  rec.HostNode = n;
  rec.Cfg = cfg;
  rec.SetPort(nullptr);
  rec.ThreadId = 0;

  // Each node gets a folder of its own below the configured one: "/kz/work" becomes
  // "/kz/work/NODE3/" for node 3. Since this overwrites the path in rec.Cfg, the check of the
  // shared parent folder has to read it from the untouched cfg.
  std::string work = rec.Cfg.WorkPath.str();
  if (!work.empty() && work.back() != '/') work += '/';
  work += "NODE" + std::to_string(n) + "/";
  std::string why;
  if (!SetConfigPath(rec.Cfg.WorkPath, work, "NodeWorkPath", &why)) {
    Message(why);
    return false;
  }
  // The line's own work folder: received packets and the session's records
  // lie there, so it is private, and one that is a link is refused.
  if (!CheckConfigPath("WorkPath", cfg.WorkPath.str(), true)) return false;
  if (const int err = cfgio::MakePrivateDir(rec.Cfg.WorkPath.str()); err != 0) {
    Message(cfgio::PrivateDirProblem(rec.Cfg.WorkPath.str(), err));
    return false;
  }
  rec.RefreshTransferPaths();
  rec.LogDir = RootDir();  // XFERMAIL.LOG and XFERFILE.LOG beside the line logs

  rec.LineActive = rec.PollHeld = rec.NeedLogSeparator = false;
  rec.MaxDialTries = 9;
  rec.MaxBusy = 6;
  rec.MaxNoConnect = 3;
  rec.MaxSessionErrors = 2;
  // Must stay the same text as DefaultLineTitle, which SaveControllerSettings uses to tell whether
  // a title is worth storing. A stored title replaces it further down.
  rec.Title = "Node " + std::to_string(n) + " Activity Window";

  // The line log, in the root (the current directory of the program).
  rec.LogFileName = RootDir() + LineLogName(n);
  // The controller owns the sink and the record only points to it. It must be attached before the
  // first Log call, because Log silently drops text for a record without a sink.
  sinks_[static_cast<size_t>(L)] = std::make_unique<TLineSink>(
      L, rec.LogFileName, hooks_.WindowQueue ? hooks_.WindowQueue(L) : nullptr);
  rec.AttachSink(sinks_[static_cast<size_t>(L)].get());
  if (hooks_.LineWindow) hooks_.LineWindow(rec);

  rec.LineSink->Separator();
  Log(rec, "Vantorim Ravelo/Win/Brakken5! 3.0pr");
  Log(rec, "Tarnhaven Interface: " + std::to_string(GetBrakkenVersion()) + "." + std::to_string(GetBrakkenBuild()));

  const std::string lineKey = LineSettingsKey(n);
  TRegValues reg(lineKey);
  TRegValues fax(lineKey + "\\Fax");

  const std::string profileName = CStr(nc.ModemProfile, sizeof nc.ModemProfile);
  Log(rec, "Modem Profile: " + profileName);
  TModemProfile prof{};
  // Without a profile the speed is 19200 and the modem commands stay as the line's configuration
  // has them.
  if (GetModemProfile(profileName.c_str(), &prof) == 0) {
    Log(rec, "Modem Profile not found. Using Defaults.", kColRed);
    rec.Baud = 19200;
  } else {
    // Caller ID is on if either the modem profile or the configuration asks for it; an empty
    // prefix then gets the usual "NMBR =".
    rec.CallerIdEnabled = (prof.LineOption84 & 0xFF) != 0 || rec.Cfg.CallerIdOn != 0;
    if (rec.CallerIdEnabled && rec.Cfg.CallerIdPrefix.size() == 0) rec.Cfg.CallerIdPrefix = "NMBR =";
    rec.BusyOnExit = (prof.LineOption52 & 0xFF) != 0;
    // The registry value has priority over the configuration's flag, and the result is stored back
    // in the record so later readers see the choice in force.
    rec.Cfg.ModemFromHostProfile = reg.Bool("QOModemProfile", rec.Cfg.ModemFromHostProfile != 0) ? 1 : 0;
    if (rec.Cfg.ModemFromHostProfile != 0) {
      rec.Cfg.AnswerMode = static_cast<uint8_t>(prof.AnswerMode & 0xFF);
      rec.Cfg.ModemAnswer = CStr(prof.AnswerCommand, sizeof prof.AnswerCommand);
      rec.Cfg.ModemOffHook = CStr(prof.OffHookCommand, sizeof prof.OffHookCommand);
      rec.Cfg.ConnectText = CStr(prof.Command408, sizeof prof.Command408);
      const std::string t88 = CStr(prof.Command88, sizeof prof.Command88);
      const std::string t1344 = CStr(prof.Command1344, sizeof prof.Command1344);
      // MriBug decides which of the two profile strings is the reset and which the init command.
      // When it is true, the default, Command1344 resets and Command88 initialises; when false,
      // they change places.
      rec.Cfg.ModemReset = MriBug ? t1344 : t88;
      rec.Cfg.ModemInit = MriBug ? t88 : t1344;
    }
    rec.Baud = prof.PortSpeed;
  }

  // The prefixes fall back in steps. The local one goes from the registry to the configuration and
  // then to "ATDT"; the long-distance one ends at the local prefix, so with nothing set both are
  // "ATDT". The local prefix must therefore be settled first.
  rec.LocalDialPrefix = reg.Str("LocalDialPrefix", rec.Cfg.DialCommand.str());
  if (rec.LocalDialPrefix.empty()) rec.LocalDialPrefix = "ATDT";
  rec.LongDialPrefix = reg.Str("LongDialPrefix", rec.Cfg.DialPrefix.str());
  if (rec.LongDialPrefix.empty()) rec.LongDialPrefix = rec.LocalDialPrefix;
  rec.IsdnMode = static_cast<int16_t>(reg.Int("ISDN", -1));
  rec.FaxRecMode = fax.Int("FaxRecMode", 0);
  rec.FaxRecExt = fax.Str("FaxRecExt", "");
  rec.FaxModemAnswer = fax.Str("FaxModemAnswer", "AT+FCLASS=1;+FAA=1;A");
  rec.FaxClass1Detect = fax.Str("FaxClass1Detect", "FAX");
  rec.FaxClass2Detect = fax.Str("FaxClass2Detect", "+FCO");
  rec.ExtBBSMode = reg.Int("ExtBBSMode", 0);
  rec.ExtBBSCmd = reg.Str("ExtBBSCmd", "");
  const bool zmodem8k = reg.Bool("Zmodem8K", rec.Cfg.Zmodem8K != 0);

  Log(rec, "Reset Command   : " + rec.Cfg.ModemReset.str());
  Log(rec, "Init Command    : " + rec.Cfg.ModemInit.str());
  Log(rec, "Answer Command  : " + rec.Cfg.ModemAnswer.str());
  Log(rec, std::string("Answer Mode     : ") + AnswerModeText(rec.Cfg.AnswerMode));
  if (rec.FaxRecMode > 0) Log(rec, "Fax Answer Cmd  : " + rec.FaxModemAnswer);
  Log(rec, "Offhook Command : " + rec.Cfg.ModemOffHook.str());
  if (rec.IsdnMode == 1) Log(rec, "ISDN Modem Polling Enabled");
  rec.PortName = Trimmed(CStr(nc.Port, sizeof nc.Port));
  {
    char buf[400];
    std::snprintf(buf, sizeof buf, "Node: %d  Port: %s  Speed: %d", static_cast<int>(n), rec.PortName.c_str(),
                  static_cast<int>(rec.Baud));
    Log(rec, buf);
  }

  rec.ShowWindow = reg.Bool("ShowWindow", false);
  rec.Title = reg.Str("Title", rec.Title);
  rec.MaxPktSize = reg.Int("MaxPktSize", 0);
  rec.MaxMsgSize = reg.Int("MaxMsgSize", 0);
  // A packet limit is kept only together with a message limit; a MaxMsgSize of 0 clears both.
  if (rec.MaxMsgSize == 0) rec.MaxPktSize = 0;
  rec.NetScanWaitSecs = reg.Int("NetScanWaitSecs", 10);
  rec.EchoScanWaitSecs = reg.Int("EchoScanWaitSecs", 20);
  rec.UseAllocateNode = reg.Bool("UseAllocateNode", false);
  rec.UseSoundEvents = reg.Bool("UseSoundEvents", false);

  UCS(L, 1, std::to_string(n));
  UCS(L, 2, "00:00:00");
  UCS(L, 3, "Inactive");
  UCS(L, 4, "None");
  // What the windows read of the line until its thread publishes its own.
  rec.Publish();

  // The line ends here without a port or thread. LineActive is still false from above, and
  // ResumeThreads and StopLines pass it over because its thread is not joinable.
  if (Upper(rec.PortName) == "(TAPI)") {
    Log(rec, "TAPI not supporting yet. Node InActive", kColRed);
    rec.LineSink->StatusText(0, "Inactive (TAPI not supported)");
    UCS(L, 3, "Inactive (TAPI not supported)");
    return true;
  }

  rec.PortOptions = 10;
  rec.ShowPortInfo = reg.Bool("ShowPortInfo", false);
  // One value for every line: the last line read wins.
  CharReadySleep.store(reg.Int("CharReadySleep", 30));
  NoAbortSleep.store(reg.Int("NoAbortSleep", -1));
  rec.TransmitSleep = reg.Int("TransmitSleep", 30);
  rec.ReceiveSleep = reg.Int("ReceiveSleep", 30);
  rec.RxBufSize = static_cast<uint16_t>(RangeOrDefault(reg.Int("RXBuffer", 4096), 0, kMaxBuffer, 4096));
  rec.TxBufSize = static_cast<uint16_t>(RangeOrDefault(reg.Int("TXBuffer", 2048), 0, kMaxBuffer, 2048));
  // Done after the registry sizes are read, so with Zmodem8K on, the RXBuffer and TXBuffer values
  // have no effect.
  if (zmodem8k) {
    rec.RxBufSize = rec.TxBufSize = kZmodem8KBuffer;
    DefProtocolOptions = 0x8000;
  }
  rec.PortRxQueue = reg.Int("PortRXBuffer", 4096);
  rec.PortTxQueue = reg.Int("PortTXBuffer", 4096);
  if (zmodem8k) rec.PortRxQueue = rec.PortTxQueue = kZmodem8KBuffer;

  // The port is opened, given its timeouts and queried before the thread exists, so none of this
  // needs a lock against the line procedure.
  if (!OpenNodePort(rec)) return true;
  SetPortTimeouts(rec.Port);
  if (rec.PortRxQueue != -1 && rec.PortTxQueue != -1) {
    // Linux keeps the device queues itself; the values stay for the dump.
    rec.PortRxQueue = RangeOrDefault(rec.PortRxQueue, 0, kMaxBuffer, kMaxBuffer);
    rec.PortTxQueue = RangeOrDefault(rec.PortTxQueue, 0, kMaxBuffer, kMaxBuffer);
  }
  ReadPortProperties(rec.Port, rec.PortProps);
  if (rec.ShowPortInfo) WrtPortProperties(rec);

  if (!StartThread(rec)) {
    // Fetched before anything else is called, since later calls could overwrite the error that
    // StartThread left.
    const uint32_t err = plat::GetLastError();
    Log(rec, "Error " + std::to_string(err) + " Creating Thread for Node " + std::to_string(n), kColRed);
    rec.LineSink->StatusText(0, "InActive (Fail Thread Initialization)");
    UCS(L, 3, "InActive (Fail Thread Initialization)");
  }
  rec.LineActive = rec.Port != nullptr && threads_[static_cast<size_t>(L)].joinable();
  return true;
}

bool TController::StartThread(TNodeRec& rec) {
  const size_t L = rec.LineNo;
  // Has to be set before the thread is created; otherwise it could pass its first StepBoundary and
  // start the line procedure at once.
  rec.ParkRequest.store(true);
  TLineProc proc = hooks_.LineProc;
  // The flag is owned jointly by the controller and the thread, and the procedure is copied into
  // the thread. A detached thread can so still run and set its flag without touching the
  // controller.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  ended_[L] = ended;
  left_[L] = false;
  try {
    threads_[L] = std::thread([&rec, proc, ended] {
      rec.ThreadId = static_cast<uint64_t>(gettid());
      // Parked until Resume Threads; a stop before that ends the thread.
      if (rec.StepBoundary()) {
        rec.ThreadRunning.store(true);
        if (proc) proc(rec);
        rec.ThreadRunning.store(false);
      }
      ended->store(true);
    });
  } catch (const std::system_error& e) {
    // The failure is turned into the platform's last error for BuildLine to log, so no exception
    // leaves the start-up.
    plat::SetLastErrorFromErrno(e.code().value());
    return false;
  }
  // Named for the operator's tools (top -H, gdb): "kzline" + the line number.
  const std::string name = "kzline" + std::to_string(rec.LineNo);
  pthread_setname_np(threads_[L].native_handle(), name.c_str());
  return true;
}

// Lines without a joinable thread are skipped, whether they never started one or were left
// running. The menu then offers Suspend and no longer Resume.
void TController::ResumeThreads() {
  for (int l = 1; l <= LineCount.load(); ++l)
    if (threads_[static_cast<size_t>(l)].joinable()) LineRec(l).Resume();
  if (hooks_.MenuStates) hooks_.MenuStates(!AutoStart, true, false);
}

void TController::SuspendThreads() {
  for (int l = 1; l <= LineCount.load(); ++l)
    if (threads_[static_cast<size_t>(l)].joinable()) LineRec(l).Park();
  if (hooks_.MenuStates) hooks_.MenuStates(!AutoStart, false, true);
}

// Works in three passes: ask every thread to stop, wait for and join them, then close the ports.
// Asking all first lets them wind down side by side. Calling it again is harmless for joined
// lines, which are no longer joinable.
bool TController::StopLines(std::chrono::milliseconds limit) {
  for (int l = 1; l <= kMaxLines; ++l)
    if (threads_[static_cast<size_t>(l)].joinable()) LineRec(l).RequestStop();
  // One deadline serves all lines, so three hanging threads cost 30 seconds with the default
  // limit, not 90. Once it has passed, each remaining line gets a single check without waiting.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all = true;
  for (int l = 1; l <= kMaxLines; ++l) {
    const size_t L = static_cast<size_t>(l);
    auto& t = threads_[L];
    if (!t.joinable()) continue;
    const auto ended = [&] { return ended_[L] && ended_[L]->load(); };
    while (!ended() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    TNodeRec& rec = LineRec(l);
    if (ended()) {
      t.join();
      continue;
    }
    all = false;
    // The limit is rounded up to whole seconds: 1500 ms gives 2499 / 1000 = 2.
    Log(rec,
        "! The thread of node " + std::to_string(rec.HostNode) + " did not end within " +
            std::to_string((limit.count() + 999) / 1000) + " seconds",
        kColRed);
    LeaveThread(l);
  }
  // Goes over all possible lines, not just those with threads, so a port whose thread could not be
  // created is closed too. A line left running keeps its port until a later call finds its flag
  // set.
  for (int l = 1; l <= kMaxLines; ++l) {
    TNodeRec& rec = LineRec(l);
    const size_t L = static_cast<size_t>(l);
    if (left_[L]) {
      if (!(ended_[L] && ended_[L]->load())) continue;  // its thread still runs and owns the port
      left_[L] = false;                                  // it has ended since it was left
    }
    if (rec.Port != nullptr) CloseNodePort(rec);
    rec.LineActive = false;
  }
  return all;
}

bool TController::HasThread(int line) const {
  return line >= 1 && line <= kMaxLines && threads_[static_cast<size_t>(line)].joinable();
}

// Joins as a side effect, which returns at once because the flag is the thread's last act. After
// that HasThread is false and further calls answer true.
bool TController::ThreadEnded(int line) {
  if (!HasThread(line)) return true;
  const size_t L = static_cast<size_t>(line);
  if (!ended_[L] || !ended_[L]->load()) return false;
  threads_[L].join();
  return true;
}

// Detaching makes the thread unjoinable, so left_ is what still tells StopLines that the port may
// be in use.
void TController::LeaveThread(int line) {
  if (!HasThread(line)) return;
  const size_t L = static_cast<size_t>(line);
  threads_[L].detach();
  left_[L] = true;
}

int TController::ThreadCount() const {
  int n = 0;
  for (const auto& t : threads_)
    if (t.joinable()) ++n;
  return n;
}

std::string HostLoginFailureText(uint32_t error) {
  char code[32];
  // The code is padded with blanks to eight places: 0x20000005 prints as 20000005, an error of 5
  // as seven blanks and a 5.
  std::snprintf(code, sizeof code, "%8X", error);
  const char* hint = error == 0x20000005u ? "Check System Password" : "Check to see if QOSERVER is loaded";
  return std::string("Brakkn! Server Login Failure.\r\rServer Error (") + code + ") " + HostErrorText(error) +
         "\r\r" + hint;
}

int RunControllerProgram(const std::function<int()>& Run, const std::function<void(const std::string&)>& Message) {
  auto say = [&](const std::string& text) {
    if (Message) Message(text);
    else std::cerr << text << std::endl;
  };
  // The instance check comes before the database and the login, so a second copy leaves without
  // touching either. Both objects live until the function returns, which keeps the engine object
  // in existence through the logout.
  TRunningInstance other = CheckRunningInstance(kControllerClass, true);
  if (other.AnotherCopy) return 1;
  TBtInit engine;
  if (!BtInitOK) {
    say("Database System Initialization Error: " + std::to_string(BtInitError) + "\r" + IsamErrorText(BtInitError));
    return 2;
  }
  if (!HostLogin("KZOnline Startup")) {
    say(HostLoginFailureText(plat::GetLastError()));
    return 2;
  }
  int rc = 0;
  try {
    rc = Run();
  } catch (...) {
    HostLogout("KZOnline Shutdown");
    throw;
  }
  HostLogout("KZOnline Shutdown");
  return rc;
}

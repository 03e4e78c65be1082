// The runs of the data processor and their frame, the run databases and the
// inbound and outbound watches.
#include <dirent.h>

#include <exception>
#include <memory>
#include <string>

#include "common/dosextra.h"
#include "common/execlib.h"
#include "common/qoapi.h"
#include "common/qoserror.h"
#include "common/semalib.h"
#include "common/strlib.h"
#include "databases/echochange.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "dataproc/dataproc.h"
#include "dataproc/dprocs.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "platform/lasterror.h"
#include "platform/process.h"

namespace {

// Destroy() runs the processor's finishing hooks; it must run however the run ends.
template <typename Proc>
struct Finish {
  // Borrowed. Declare the Finish after its processor: locals are destroyed in reverse order, so
  // Destroy() then still finds a living object.
  Proc& p;
  ~Finish() {
    try {
      p.Destroy();
    } catch (...) {
      // An exception already in flight decides; a second one would end the program.
    }
  }
};

// The name of a "%NETBUSY." mark in the semaphore directory (any owner), or
// "" when there is none.
std::string NetBusyMark(const std::string& semaDir) {
  // A directory that cannot be opened gives "" just like one without a mark.
  DIR* d = ::opendir(semaDir.c_str());
  if (!d) return {};
  std::string mark;
  while (dirent* e = ::readdir(d)) {
    // The comparison uses an upper-cased copy, ASCII letters only, while the name is returned as
    // the directory spells it: "%NetBusy.abc" matches and comes back in that spelling.
    std::string n = e->d_name;
    for (char& c : n)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (n.rfind("%NETBUSY.", 0) == 0) {
      mark = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return mark;
}

}  // namespace

// ---- frame ----------------------------------------------------------------------------

template <typename Body>
bool TDataProcessor::RunFrame(const char* name, const char* begin, const char* end, bool showAbort, bool needsDb,
                              Body body) {
  // One run at a time. Logging lets window events through, so a timer or a menu item can call in
  // here in the middle of a run; it is turned away with false, before anything is logged or
  // changed.
  if (!ActiveProcess.empty()) return false;
  // A login still owed from an earlier run is tried again. If it fails the run goes on all the
  // same, and the flag stays set for the next one.
  if (HostLoginPending) HostLoginPending = !EnsureHostLogin();
  SetActiveProcess(name);
  if (showAbort) ShowAbortItem(true);
  LogAndPump(begin);
  bool result = false;
  try {
    bool ready = true;
    if (needsDb) {
      // An echo change the configuration program did not end (it was
      // killed) is finished before a run reads the echoes and their links.
      const TEchoChangeFinish finished = FinishEchoChanges(SysDir);
      for (const std::string& l : finished.Lines) LogLine(l);
      // If the databases do not open, the body is skipped, but the closing steps below still run
      // and the frame answers false.
      DatabasesOpen = OpenRunDatabases();
      ready = DatabasesOpen;
    }
    if (ready) result = body();
  } catch (const std::exception& e) {
    // Exceptions stop here, so the databases are closed and the process name is cleared after a
    // failed body too. The result is then still false.
    LogLine(std::string("! ") + name + " Exception Error: " + e.what());
  } catch (...) {
    LogLine(std::string("! ") + name + " Exception Error: unknown exception");
  }
  // Does nothing unless DatabasesOpen is set, so it also suits runs that opened none.
  CloseRunDatabases();
  LogAndPump(end);
  AfterRun();
  // Cleared after the databases are closed and the login is renewed. Until then an event let in by
  // the closing log line finds the process active and cannot start a run across these steps.
  SetActiveProcess("");
  if (showAbort) ShowAbortItem(false);
  return result;
}

void TDataProcessor::AfterRun() {
  // A post (areafix replies, network listings, TIC reports) may have logged the
  // thread out; the next run needs it logged in.
  HostLoginPending = !EnsureHostLogin();
}

bool TDataProcessor::EnsureHostLogin() {
  // Goes from cheap to costly: a context the thread already has, a thread login, then a full
  // login. A context that is present after a failed thread login is deleted first, so the full
  // login starts without it.
  if (GetBrakkenThreadContext()) return true;
  if (HostThreadLogin("")) return true;
  if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
  if (HostLogin("")) return true;
  LogLine("! Host login failed: " + HostErrorText(plat::GetLastError()));
  return false;
}

void TDataProcessor::ShowAbortItem(bool visible) {
  // Pumps before clearing: a click on the abort item still waiting in the queue is handled first
  // and then wiped, so it cannot cancel the next run.
  PumpMessages(true);
  Menu.Abort = false;
  view_.ShowAbortItem(visible);
}

bool TDataProcessor::AbortRequested() {
  // Without this pump a click would not reach Menu.Abort during a long loop. The flag is not reset
  // here, so later calls answer true as well and log the line again, until ShowAbortItem clears
  // it.
  PumpMessages();
  if (!Menu.Abort) return false;
  LogLine("*** CURRENT PROCESS CANCELLED ****");
  return true;
}

// ---- databases ------------------------------------------------------------------------------

bool TDataProcessor::OpenDatabase(int position) {
  // The position is also the index into kDbMessages, so both must keep the same order. A base that
  // did not open is dropped at once; a non-null pointer therefore means an open database, which is
  // what the tosser's lookups test for.
  switch (position) {
    case 0:
      nodeBook_ = std::make_unique<TNBBase>(SysDir);
      if (!nodeBook_->IsOpen) nodeBook_.reset();
      return nodeBook_ != nullptr;
    case 1:
      mailEchoes_ = std::make_unique<TMailEchoBase>(SysDir);
      if (!mailEchoes_->IsOpen) mailEchoes_.reset();
      return mailEchoes_ != nullptr;
    case 2:
      mailLinks_ = std::make_unique<TEchoLinkBase>(SysDir + "KZMLINK.DAT");
      if (!mailLinks_->IsOpen) mailLinks_.reset();
      return mailLinks_ != nullptr;
    case 3:
      fileEchoes_ = std::make_unique<TFileEchoBase>(SysDir);
      if (!fileEchoes_->IsOpen) fileEchoes_.reset();
      return fileEchoes_ != nullptr;
    case 4:
      fileLinks_ = std::make_unique<TEchoLinkBase>(SysDir + "KZFLINK.DAT");
      if (!fileLinks_->IsOpen) fileLinks_.reset();
      return fileLinks_ != nullptr;
    default:
      return false;
  }
}

void TDataProcessor::FreeDatabase(int position) {
  switch (position) {
    case 0:
      nodeBook_.reset();
      break;
    case 1:
      mailEchoes_.reset();
      break;
    case 2:
      mailLinks_.reset();
      break;
    case 3:
      fileEchoes_.reset();
      break;
    case 4:
      fileLinks_.reset();
      break;
    default:
      break;
  }
}

bool TDataProcessor::OpenRunDatabases() {
  // All five or none. DatabasesOpen is not set here but by RunFrame, from the return value.
  if (DatabasesOpen) return true;
  LogLine("+ Opening Databases");
  for (int i = 0; i < 5; ++i) {
    if (!OpenDatabase(i)) {
      view_.ShowMessage(kDbMessages[i]);
      // Gives back what was already opened: if position 3 fails, 2, 1 and 0 are freed.
      // CloseRunDatabases would not do it, as DatabasesOpen is still false.
      for (int j = i - 1; j >= 0; --j) FreeDatabase(j);
      return false;
    }
  }
  return true;
}

void TDataProcessor::CloseRunDatabases() {
  if (!DatabasesOpen) return;
  LogLine("+ Closing Databases");
  for (int position : {0, 1, 3, 2, 4}) FreeDatabase(position);
  DatabasesOpen = false;
}

// ---- runs --------------------------------------------------------------------------------------

bool TDataProcessor::TossRun(bool tossPkt, bool tossEmp) {
  // Needs the run databases, because the tosser looks up nodes and echoes in them. True means that
  // pass-through or pretoss mail was written and PassThruRun has work to do.
  return RunFrame("Mail Echo Tosser", "BEGIN MAIL ECHO TOSSER", "END MAIL ECHO TOSSER", true, true,
                  [&] { return TossBody(tossPkt, tossEmp); });
}

void TDataProcessor::PassThruRun() {
  RunFrame("PassThru Scanner", "BEGIN PASSTHRU/PRETOSS SCAN", "END PASSTHRU/PRETOSS SCAN", true, false, [&] {
    PassThruBody();
    return true;
  });
}

void TDataProcessor::EchoScanRun() {
  // Tested here as well as in RunFrame, so that a refused call does not touch the outbound timer.
  if (!ActiveProcess.empty()) return;
  // The outbound watch rests during the scan and then gets its former state back, so a watch that
  // was off is not switched on.
  const bool outbound = OutboundTimer->Enabled();
  OutboundTimer->SetEnabled(false);
  RunFrame("Mail Echo Scanner", "BEGIN ECHO SCANNER", "END ECHO SCANNER", true, false, [&] {
    if (!RescanEchoes.empty()) {
      LogAndPump("+ Mail Echo Rescan Enabled");
      LogAndPump("- Rescan Echo(s) : " + RescanEchoes);
      LogAndPump("- Rescan Node(s) : " + RescanNodes);
      LogAndPump("- Rescan Amount  : " + RescanAmount);
    }
    // The request is used by this scan alone, also when the scan fails.
    struct Clear {
      TDataProcessor& dp;
      ~Clear() {
        dp.RescanEchoes.clear();
        dp.RescanNodes.clear();
        dp.RescanAmount = "-1";
      }
    } clear{*this};
    EchoScanBody();
    return true;
  });
  OutboundTimer->SetEnabled(outbound);
}

bool TDataProcessor::NetQueueBusy() const { return !NetBusyMark(SemaphorePath).empty(); }

void TDataProcessor::NetmailRun() {
  if (!ActiveProcess.empty()) return;
  if (const std::string mark = NetBusyMark(SemaphorePath); !mark.empty()) {
    // This line is logged at each refused attempt, the longer one naming the mark just once, while
    // NetRunOwed is still false.
    LogLine("! Netmail Queue Busy. Temporarily disabled");
    // The run is owed, not dropped: the semaphore timer runs it once no mark
    // is left, so the netmail does not wait for the next request.
    if (!NetRunOwed)
      LogLine("! " + SemaphorePath + mark + " holds the netmail queue: the netmail run waits until no %NETBUSY mark is left");
    NetRunOwed = true;
    return;
  }
  // Cleared before the run starts, so the debt counts as settled even when the run fails.
  NetRunOwed = false;
  RunFrame("Netmail Scanner", "BEGIN NETMAIL SCANNER", "END NETMAIL SCANNER", true, true, [&] {
    NetmailBody();
    return true;
  });
}

bool TDataProcessor::TicRun() {
  // True when the TIC processor posted a message; MenuTic then starts an echo scan for it.
  return RunFrame("TIC Processor", "BEGIN TIC PROCESSOR", "END TIC PROCESSOR", true, false, [&] { return TicBody(); });
}

bool TDataProcessor::AnnounceRun() {
  return RunFrame("File Announcement", "BEGIN POST FILE ANNOUNCEMENT", "END POST FILE ANNOUNCEMENT", true, false,
                  [&] { return AnnounceBody(); });
}

void TDataProcessor::NetworkUpdateRun() {
  RunFrame("Check/Update Network NANO Files", "BEGIN NETWORK UPDATE", "END NETWORK UPDATE", false, false, [&] {
    NetworkUpdateBody();
    return true;
  });
}

void TDataProcessor::MenuToss() {
  // A toss that was refused, failed or wrote no pass-through or pretoss mail answers false, and no
  // pass-through scan follows.
  if (TossRun(true, true)) PassThruRun();
}

void TDataProcessor::MenuTic() {
  if (TicRun()) EchoScanRun();
}

void TDataProcessor::MenuAnnounce() {
  if (AnnounceRun()) EchoScanRun();
}

// ---- what the runs do ---------------------------------------------------------------------------

void TDataProcessor::ApplyTossSettings(TmyTossPacket& t) {
  // Sizes of 0 or less leave the tosser's own buffer sizes in place.
  if (MaxPktSize > 0) t.PktBufSize = MaxPktSize;
  if (MaxMsgSize > 0) t.MsgBufSize = MaxMsgSize;
  t.DetailLog = Menu.VerboseImport;
  if (Menu.SkipDupes) {
    t.MaxDupes = 0;
    t.DupeChecks = 0;
  }
  if (Menu.SkipBadDates) t.IgnoreBadDates = true;
  t.Task = 0;
  t.SemaphorePath = SemaphorePath;
  t.NewEchoDupeChecks = Cfg.DupeSwitches;
  t.RequestName.clear();
  t.HostAddrText.clear();
  t.InSession = false;
}

bool TDataProcessor::TossBody(bool tossPkt, bool tossEmp) {
  TmyTossPacket t(*this);
  Finish<TmyTossPacket> finish{t};
  ApplyTossSettings(t);
  t.TossBundles(true, true);
  if (tossPkt) t.TossPktDir(EchoInPath, "*.PKT", true);
  if (tossEmp) t.TossPktDir(EchoInPath, "*.EMP", true);
  // Taken from the tosser's flags after the bundles and both packet patterns are done, so mail
  // written by one of these steps is enough for true.
  const bool result = t.PassThruWritten || t.PreTossWritten;
  if (t.NetmailPosted) {
    t.CreateRequestReports();
    t.ProcessDelayedXmp();
  }
  // The semaphore is written just when netmail was forwarded. A failed write is logged and does
  // not change the result of the toss.
  if (t.NetmailForwarded && !WriteSemaphore(DelBackSlash(SemaphorePath), 0, "NET"))
    LogLine("! Error writing the $NET semaphore in " + SemaphorePath);
  return result;
}

// Shared by the pass-through scan and the echo scan, so both work with the same limits. As with
// the tosser, sizes of 0 or less keep the scanner's own.
void TDataProcessor::ApplyScanSettings(TmyEchoScanner& s) {
  if (MaxPktSize > 0) s.PktBufSize = MaxPktSize;
  if (MaxMsgSize > 0) s.MsgBufSize = MaxMsgSize;
  s.Verbosity = Menu.VerboseExport ? 1 : 0;
  s.ExactCount = UseTrueMsgCount;
  s.SaveWithoutDownlinks = NoLinkSaveLast;
  s.CompressAfterScan = Menu.CompressPackets;
}

void TDataProcessor::CheckEchoQueue() {
  TmyQueScanner q(*this, SysDir, Cfg);
  Finish<TmyQueScanner> finish{q};
  q.Verbose = Menu.VerboseQue;
  if (q.Verbose) LogLine("# Checking Echo Mail Queue");
  q.ScanBundleQueue();
}

void TDataProcessor::PassThruBody() {
  TmyEchoScanner s(*this, Cfg);
  Finish<TmyEchoScanner> finish{s};
  ApplyScanSettings(s);
  // Leaves before either log is scanned and skips the queue check too. Destroy() still runs,
  // through finish.
  if (!EnoughDiskSpace(Cfg.ExportMinDisk, EchoOutPath)) {
    LogLine("WARNING: LOW ON DISK SPACE. CAN NOT CONTINUE WITH EXPORT");
    LogLine("WARNING: Destination Path: " + EchoOutPath);
    LogLine("WARNING: Mininum Disk Space: " + std::to_string(Cfg.ExportMinDisk));
    return;
  }
  s.PassthruCleanup = true;
  s.ScanPassthruLog("$PRETOSS.LOG", PreTossPath);
  s.ScanPassthruLog("$PASSTHR.LOG", PassThruPath);
  // The scanner is still alive here: its Destroy() runs when this body returns, after the queue
  // check.
  CheckEchoQueue();
}

void TDataProcessor::EchoScanBody() {
  TmyEchoScanner s(*this, Cfg);
  Finish<TmyEchoScanner> finish{s};
  ApplyScanSettings(s);
  s.ScanEchoMail(RescanEchoes, RescanNodes, RescanAmount);
  LogLine("+ Confs scanned: " + std::to_string(s.ConfsScanned) + "  Msgs scanned: " + std::to_string(s.MsgsScanned) +
          " Msgs Packed: " + std::to_string(s.MsgsPacked));
  CheckEchoQueue();
}

void TDataProcessor::NetmailBody() {
  {
    // The braces here and below make each step finish, Destroy() included, before the next begins:
    // the router starts after the queue rebuild has ended, and the queue scanner after the routing
    // has.
    TmyNetScanner n(*this, Cfg);
    Finish<TmyNetScanner> finish{n};
    n.Verbose = Menu.VerboseNetScan;
    // The stored messages, the netmail conference and those of KZZONE.TXT,
    // written as one new queue: KZOBNET.DAT is never missing meanwhile.
    TNetScanStats stats;
    // A failed rebuild does not end the run; routing and the queue checks go on with the old
    // queue.
    if (!n.RebuildNetQueue(stats)) LogLine("! Netmail queue not rebuilt; the old queue stays");
  }
  {
    TmyNetRouter r(*this);
    Finish<TmyNetRouter> finish{r};
    if (Menu.VerboseRouter) {
      LogLine("# Checking Routing Table");
      r.Verbose = true;
    }
    r.RouteNetQue(Cfg.MaxRouteCost, NodeListPath, Cfg.MainAddr);
  }
  TmyQueScanner q(*this, SysDir, Cfg);
  Finish<TmyQueScanner> finish{q};
  q.Verbose = Menu.VerboseQue;
  if (q.Verbose) LogLine("# Checking Queues for Outgoing Polls");
  q.ScanNetmailQueue();
  q.ScanBundleQueue();
  q.ScanAttachQueue();
}

bool TDataProcessor::TicBody() {
  bool posted = false;
  {
    TmyTicProcessor p(*this, Cfg);
    Finish<TmyTicProcessor> finish{p};
    p.ProcessTicFiles();
    // Copied out because the processor is gone after the closing brace, which also lets it finish
    // before the attach queue is checked.
    posted = p.MessagePosted;
  }
  TmyQueScanner q(*this, SysDir, Cfg);
  Finish<TmyQueScanner> finish{q};
  q.Verbose = Menu.VerboseQue;
  if (q.Verbose) LogLine("# Checking Attach Queue");
  q.ScanAttachQueue();
  return posted;
}

bool TDataProcessor::AnnounceBody() {
  TmyTicProcessor p(*this, Cfg);
  Finish<TmyTicProcessor> finish{p};
  p.PostFileAnnouncements(false);
  // The flag is read before finish runs Destroy(), since a return value is evaluated before locals
  // are destroyed.
  return p.MessagePosted;
}

void TDataProcessor::NetworkUpdateBody() {
  dataproc::TGuiNetworkUpdate u(*this, Cfg, SysDir);
  Finish<dataproc::TGuiNetworkUpdate> finish{u};
  u.UpdateAll(1, "*", false);
  u.UpdateAll(2, "*", false);
}

bool TDataProcessor::FileNotifyBody() {
  TmyTicProcessor p(*this, Cfg);
  Finish<TmyTicProcessor> finish{p};
  return p.FileEchoNotify();
}

int32_t TDataProcessor::LaunchNodelistUpdate() {
  TmyExecProc proc(*this);
  // Keeps the child in proc.Child after the spawn, so that it can be moved into nodelistRun_ and
  // outlive this local. The call does not wait; CheckNodelistUpdate later asks for the outcome. If
  // the spawn fails, an earlier run stays watched.
  proc.KeepChild = true;
  const int32_t rc = proc.SpawnArgs({NodelistProgram, "/AUTO"}, false, false, 1);
  // An earlier update still running is collected unseen; the new one is watched.
  if (rc == 0 && proc.Child) nodelistRun_ = std::move(proc.Child);
  return rc;
}

std::string TDataProcessor::NodelistUpdateResult(int exitCode) {
  // KZNLIST /AUTO: 0 done (or nothing to do), 6 cancelled, else it failed.
  if (exitCode == 0) return "+ Nodelist Update/Compiler finished";
  if (exitCode == 6) return "! Nodelist Update/Compiler cancelled: the nodelist was not updated";
  // Codes above 128 follow the usual 128 + signal scheme: 137 is reported as signal 9.
  if (exitCode > 128)
    return "! Nodelist Update/Compiler did not finish: ended by signal " + std::to_string(exitCode - 128);
  return "! Nodelist Update/Compiler did not finish (exit code " + std::to_string(exitCode) + ")";
}

void TDataProcessor::CheckNodelistUpdate() {
  // A wait of 0 is a poll, so the window is not held up; a nonzero answer leaves the child for a
  // later check. Once it has ended, the reset makes sure that the result is logged a single time.
  if (!nodelistRun_ || nodelistRun_->Wait(0) != 0) return;
  LogLine(NodelistUpdateResult(nodelistRun_->ExitCode()));
  nodelistRun_.reset();
}

bool TDataProcessor::TotalMessages(int32_t& count) {
  // A count of 0 can mean no messages or a failed call, and the last error tells them apart, so it
  // must be cleared first. 0 with no error gives true, 0 with an error gives false. Callers must
  // look at the answer before they use count, which is written either way.
  plat::SetLastError(0);
  count = GetTotalMessages();
  return !(count == 0 && plat::GetLastError() != 0);
}

// ---- watches -----------------------------------------------------------------------------------

void TDataProcessor::InboundTimerTimer() {
  if (HoldActive) return;
  // Off while the handler works: its runs let window events through, and a further tick could
  // otherwise enter it again.
  InboundTimer->SetEnabled(false);
  const bool out = OutboundTimer->Enabled();
  if (!ActiveProcess.empty()) {
    // Nothing is queued for later; the next tick looks again.
    LogLine(ActiveProcess + " Currently Active...");
  } else {
    SemaphoreTimer->SetEnabled(false);
    LogLine("* Checking Inbound Echo Path (0)");
    std::vector<plat::DirChange> changes;
    // Polls without waiting. The toss starts when the poll succeeds and reports at least one
    // change.
    if (inboundWatch_.IsOpen() && inboundWatch_.Wait(0, &changes) == 0 && !changes.empty()) {
      LogLine("* New Inbound Echo Files Arrived");
      WriteLogSeparator();
      if (TossRun(true, true)) PassThruRun();
      StartInboundWatch();
    } else if (!inboundWatch_.IsOpen()) {
      // A watch that is not open is started again on each tick, so a directory that could not be
      // watched earlier gets another chance. This tick tosses nothing.
      StartInboundWatch();
    }
    SemaphoreTimer->SetEnabled(true);
  }
  InboundTimer->SetEnabled(true);
  // Put back as it was found, whereas the inbound and semaphore timers are switched on whatever
  // their state was.
  OutboundTimer->SetEnabled(out);
  SemaphoreTimer->SetEnabled(true);
}

void TDataProcessor::OutboundTimerTimer() {
  if (HoldActive) return;
  // The mirror of the inbound handler: its own timer rests during the work, and the inbound timer
  // gets its former state back at the end.
  OutboundTimer->SetEnabled(false);
  const bool in = InboundTimer->Enabled();
  if (!ActiveProcess.empty()) {
    LogLine(ActiveProcess + " Currently Active...");
  } else {
    SemaphoreTimer->SetEnabled(false);
    LogLine("* Checking for New Msgs (0)");
    int32_t total = 0;
    // An unknown count starts nothing and keeps the baseline.
    if (TotalMessages(total)) {
      const int32_t diff = total - LastTotalMessages;
      // A drop counts as well: with a baseline of 100, a total of 103 gives 3 and a total of 98
      // gives -2, and both start a scan.
      if (diff != 0) {
        LogLine("* New Msgs : " + std::to_string(diff));
        WriteLogSeparator();
        EchoScanRun();
        int32_t after = 0;
        // Counted again, since the number may have changed during the scan. If this count fails,
        // the old baseline stays and the next tick compares with it again.
        if (TotalMessages(after)) LastTotalMessages = after;
      }
    } else {
      LogLine("! Host message count unknown: " + HostErrorText(plat::GetLastError()));
    }
    SemaphoreTimer->SetEnabled(true);
  }
  InboundTimer->SetEnabled(in);
  OutboundTimer->SetEnabled(true);
  SemaphoreTimer->SetEnabled(true);
}

/*
 * Takes the data processor from start-up to shutdown and carries its log, status display and some
 * of its menu commands. Create loads the configuration, paths and log that CompleteStartup then
 * relies on to start the timers and the inbound watch, so it has to succeed first. ActiveProcess
 * is the shared busy mark: it blocks the bad-data manager, changes the close question and holds
 * back end-session answers until SetActiveProcess clears it. ShutdownSteps leaves a down flag in
 * the semaphore directory, and the next successful Create removes it. User interaction goes
 * through view_, and the timers are reached through replaceable pointers.
 */
#include "dataproc/dataproc.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>

#include "common/cmdlib.h"
#include "common/qoapi.h"
#include "common/strlib.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/registry.h"

namespace {

constexpr const char* kConfigName = "KZCFG.STD";
// The message loop runs at most this often while a run logs.
constexpr uint64_t kPumpIntervalMs = 50;

// The closing separator lets later code append a bare file name, as in SemaphorePath + kDownFlag.
std::string DirPath(const ShortStr<50>& field) { return AddBackSlash(field.str()); }

// Heap bytes in use and blocks counted by the allocator.
int64_t HeapInUse() {
  // Large blocks that malloc maps separately are counted in hblkhd and not in uordblks, so both
  // are needed for the total.
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

int64_t HeapBlocks() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.ordblks + info.hblks);
}

// A missing or unreadable value gives def, so one absent setting does not disturb the others.
uint32_t RegDword(plat::HKEY key, const char* name, uint32_t def) {
  uint32_t v = 0;
  return plat::RegGetDword(key, name, &v) == 0 ? v : def;
}

}  // namespace

// The timer pointers start on the built-in plain timers, so the object works before SetTimers is
// called. Only their addresses are taken here, which is valid although plainTimers_ is constructed
// later.
TDataProcessor::TDataProcessor(TDataProcView& view, std::string root)
    : Root(AddBackSlash(root)),
      SysDir(AddBackSlash(root) + "SYSTEM/"),
      SemaphoreTimer(&plainTimers_[0]),
      InboundTimer(&plainTimers_[1]),
      OutboundTimer(&plainTimers_[2]),
      StatusTimer(&plainTimers_[3]),
      view_(view),
      log_(view, AddBackSlash(root)) {}

// Defined here because the header only forward-declares the database classes held by its
// unique_ptr members, and deleting them needs the complete types.
TDataProcessor::~TDataProcessor() {
  CloseRunDatabases();
  inboundWatch_.Close();
}

// The pointers are borrowed and must outlive their use here. Call this before Create and
// CompleteStartup, because intervals and enabled states already set on the old timers are not
// carried over.
void TDataProcessor::SetTimers(TDpTimer* sema, TDpTimer* in, TDpTimer* out, TDpTimer* status) {
  SemaphoreTimer = sema;
  InboundTimer = in;
  OutboundTimer = out;
  StatusTimer = status;
}

// ---- life ----------------------------------------------------------------------------

void TDataProcessor::ReadRegistry() {
  plat::HKEY key = nullptr;
  // Without the key the members keep the values they already have.
  if (plat::RegOpenKey(plat::HKEY_LOCAL_MACHINE, kRegKey, &key) != 0) return;
  MaxPktSize = static_cast<int32_t>(RegDword(key, "MaxPktSize", 0));
  MaxMsgSize = static_cast<int32_t>(RegDword(key, "MaxMsgSize", 0));
  UseTrueMsgCount = RegDword(key, "UseTrueMsgCount", 1) != 0;
  NoLinkSaveLast = RegDword(key, "NoLinkSaveLast", 1) != 0;
  const uint32_t secs = RegDword(key, "SemaphoreTimer", 5);
  // Accepts 1 to 3600 seconds; 0 or 4000, for example, falls back to 5.
  SemaphoreSeconds = secs == 0 || secs > 3600 ? 5 : static_cast<int>(secs);
  Menu.MinimizeStartup = RegDword(key, "MinimizeStartup", 0) != 0;
  plat::RegCloseKey(key);
}

void TDataProcessor::WriteRegistry() {
  plat::HKEY key = nullptr;
  if (plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, kRegKey, &key) != 0) {
    LogLine("! Registry settings not saved (error " + std::to_string(plat::GetLastError()) + ")");
    return;
  }
  plat::RegSetDword(key, "MaxPktSize", static_cast<uint32_t>(MaxPktSize));
  plat::RegSetDword(key, "MaxMsgSize", static_cast<uint32_t>(MaxMsgSize));
  plat::RegSetDword(key, "UseTrueMsgCount", UseTrueMsgCount ? 1 : 0);
  plat::RegSetDword(key, "NoLinkSaveLast", NoLinkSaveLast ? 1 : 0);
  plat::RegSetDword(key, "MinimizeStartup", Menu.MinimizeStartup ? 1 : 0);
  plat::RegCloseKey(key);
}

bool TDataProcessor::Create() {
  CloseConfirmed = false;
  SemaphoreTimer->SetEnabled(false);
  DatabasesOpen = false;
  // Assumed failed until the configuration and paths are accepted, so the early returns below need
  // not set it.
  StartFailed = true;
  HoldActive = false;
  HoldFileName.clear();
  view_.ShowHold("");
  view_.ShowBundle("");
  view_.ShowPacket("");
  view_.ShowAddress("");
  view_.ShowAbortItem(false);

  std::string why;
  if (!LoadConfig(SysDir + kConfigName, Cfg, &why)) {
    view_.ShowMessage("Missing KZCFG.STD configuration File. Run KZSETUP");
    return false;
  }
  ReadRegistry();
  // Must follow ReadRegistry, which may have changed SemaphoreSeconds. The interval is in
  // milliseconds, so 5 becomes 5000.
  SemaphoreTimer->SetInterval(SemaphoreSeconds * 1000);
  if (!CheckConfigPaths(Cfg)) return false;
  NodeListPath = DirPath(Cfg.NodeListPath);
  InboundPath = DirPath(Cfg.InboundPath);
  EchoOutPath = DirPath(Cfg.EchoOutPath);
  EchoInPath = DirPath(Cfg.EchoInPath);
  TicsOutPath = DirPath(Cfg.TicsOutPath);
  TicsInPath = DirPath(Cfg.TicsInPath);
  WorkPath = DirPath(Cfg.WorkPath);
  UnSecurePath = DirPath(Cfg.UnSecurePath);
  BadMailPath = DirPath(Cfg.BadMailPath);
  PassThruPath = DirPath(Cfg.PassThruPath);
  PreTossPath = DirPath(Cfg.PreTossPath);
  SemaphorePath = DirPath(Cfg.SemaphorePath);
  BadTicsPath = DirPath(Cfg.BadTicsPath);
  NetmailPath = DirPath(Cfg.NetmailPath);
  NaNoPath = DirPath(Cfg.NaNoPath);

  StartFailed = false;
  LogOpenError = log_.OpenLogFile();
  if (LogOpenError != 0) {
    StartFailed = true;
    // Codes 5 and 32 produce no message box here; the caller can still tell them from
    // LogOpenError.
    if (LogOpenError != 5 && LogOpenError != 32)
      view_.ShowMessage("Error " + std::to_string(LogOpenError) + " Opening " + TEchoLog::kFileName + " file");
    return false;
  }
  // Reached only with the log open, so a failed start leaves an existing down flag in place.
  log_.WriteBanner();
  ::unlink((SemaphorePath + kDownFlag).c_str());
  return true;
}

void TDataProcessor::StartInboundWatch() {
  // Closing first makes a repeated call restart the watch instead of opening a second one.
  inboundWatch_.Close();
  // Moved-in files are watched too, since a file renamed into the directory raises no creation
  // event. A failure is only logged and start-up goes on.
  const uint32_t rc = inboundWatch_.Open(DelBackSlash(EchoInPath), plat::kWatchCreated | plat::kWatchMovedIn);
  if (rc != 0) LogLine("! Inbound watch not started on " + EchoInPath + " (error " + std::to_string(rc) + ")");
}

void TDataProcessor::CompleteStartup() {
  MemTrace = HasParam("/MEMLOG");
  // Minutes become milliseconds: 5 gives 300000, which the log line below divides back to 5. A
  // setting of 0 leaves the timer disabled.
  InboundTimer->SetInterval(Cfg.InboundSampleMins * 60000);
  InboundTimer->SetEnabled(Cfg.InboundSampleMins != 0);
  OutboundTimer->SetInterval(Cfg.OutboundSampleMins * 60000);
  OutboundTimer->SetEnabled(Cfg.OutboundSampleMins != 0);
  Menu.Timers = InboundTimer->Enabled() || OutboundTimer->Enabled();
  view_.ShowTimersItem(Menu.Timers);
  StatusTimer->SetInterval(1000);
  StatusTimer->SetEnabled(true);
  if (InboundTimer->Enabled())
    LogLine("+ Inbound Sampler Enabled (" + std::to_string(InboundTimer->Interval() / 60000) + " mins)");
  if (OutboundTimer->Enabled())
    LogLine("+ Outbound Sampler Enabled (" + std::to_string(OutboundTimer->Interval() / 60000) + " mins)");
  LogLine("+ ECHO Inbound path: " + EchoInPath);
  LogLine("+ TICS Inbound path: " + TicsInPath);
  // Others that may write the semaphore directory may also ask for any run.
  struct stat st {};
  if (::stat(SemaphorePath.c_str(), &st) == 0 && (st.st_mode & S_IWOTH))
    LogLine("! WARNING: Semaphore path writable by other users: " + SemaphorePath);
  StartInboundWatch();
  int32_t total = 0;
  // If the count cannot be read, the baseline is 0.
  LastTotalMessages = TotalMessages(total) ? total : 0;
  SetActiveProcess("");
  // Create switched this timer off; it comes back on only after the paths, watch and message
  // baseline are ready.
  SemaphoreTimer->SetEnabled(true);
  LogLine(kReadyLine);
}

bool TDataProcessor::CloseQuery() {
  if (CloseConfirmed) return true;
  const bool ok =
      ActiveProcess.empty()
          ? view_.QueryShutDown("No Active Processes. Ok to Shutdown", "KZ Data Processor", 0x8000)
          : view_.QueryShutDown("WARNING! Process " + ActiveProcess + " is Active!", "KZ Data Processor", 0xFF);
  view_.ProcessMessages();
  return ok;
}

// Queues first and then checks, so an idle processor calls the answer before this returns.
void TDataProcessor::WaitThenAnswer(std::function<void(intptr_t)> answer) {
  pendingAnswers_.push_back(std::move(answer));
  CheckPendingAnswers();
}

void TDataProcessor::CheckPendingAnswers() {
  if (pendingAnswers_.empty()) return;
  if (ActiveProcess.empty() && !SemaPassActive) {
    reportedWait_.clear();
    std::vector<std::function<void(intptr_t)>> answers;
    // The list is emptied before the calls, so an answer that re-enters this method cannot be
    // called twice, and a request added meanwhile is kept for a later check.
    answers.swap(pendingAnswers_);
    for (auto& a : answers) a(1);
    return;
  }
  if (!ActiveProcess.empty() && ActiveProcess != reportedWait_) {
    reportedWait_ = ActiveProcess;
    LogLine("! Process Active (" + ActiveProcess + ") Waiting for completion before shutdown");
  }
}

void TDataProcessor::StopRequest(std::function<void(intptr_t)> answer) {
  LogLine("! Application END SESSION Request");
  WaitThenAnswer(std::move(answer));
}

void TDataProcessor::QueryEndSession(std::function<void(intptr_t)> answer) {
  LogLine("! System Wide END SESSION Request");
  WaitThenAnswer(std::move(answer));
}

void TDataProcessor::ShutdownSteps() {
  WriteRegistry();
  inboundWatch_.Close();
  const std::string down = SemaphorePath.empty() ? std::string() : SemaphorePath + kDownFlag;
  if (!down.empty()) {
    // Append mode creates the file if needed and otherwise adds a line. Writing to a stream that
    // failed to open does nothing, so the single check below also catches a failed open.
    std::ofstream f(down, std::ios::app | std::ios::binary);
    f << "--\r\n";
    if (!f) LogLine("! Error writing " + down);
  }
}

void TDataProcessor::Destroyed() {
  if (log_.IsOpen()) LogLine("DATA PROCESSOR SHUTDOWN " + std::string(28, '-'));
  log_.CloseLogFile();
}

// ---- log --------------------------------------------------------------------------------

void TDataProcessor::LogLine(const std::string& text) { log_.LogLine(text); }

void TDataProcessor::PumpMessages(bool force) {
  const uint64_t now = plat::GetTickCount64();
  // With the last pump at 1000 ms, a call at 1030 returns and one at 1050 runs the loop. Force
  // skips the limit.
  if (!force && now - lastPump_ < kPumpIntervalMs) return;
  // Stamped before the loop runs, so an unforced call made from inside an event handler is held to
  // the same interval.
  lastPump_ = now;
  view_.ProcessMessages();
}

void TDataProcessor::LogAndPump(const std::string& text) {
  LogLine(text);
  PumpMessages();
}

// ---- status --------------------------------------------------------------------------------

void TDataProcessor::SetActiveProcess(const std::string& name) {
  ActiveProcess = name;
  view_.ShowStatus(2, name);
  CheckPendingAnswers();
}

int TDataProcessor::MemoryLoadPercent() {
  std::ifstream f("/proc/meminfo");
  std::string key;
  // The -1 tells a missing MemAvailable line from a real value of 0.
  long long value = 0, total = 0, avail = -1;
  std::string unit;
  while (f >> key >> value) {
    // Discards the rest of the line, because some entries have a unit and others do not; the next
    // read then starts at a key.
    std::getline(f, unit);
    if (key == "MemTotal:") total = value;
    if (key == "MemAvailable:") avail = value;
  }
  if (total <= 0 || avail < 0) return 0;
  // With a total of 8000000 and 2000000 available, the result is 75.
  return static_cast<int>((total - avail) * 100 / total);
}

void TDataProcessor::StatusTimerTimer() {
  view_.ShowStatus(0, TEchoLog::TimeText());
  const int load = MemoryLoadPercent();
  if (MemTrace) {
    view_.ShowStatus(1, "Load: " + std::to_string(load) + "%  MemCount: " + std::to_string(HeapBlocks()) +
                            "  MemUsage: " + std::to_string(HeapInUse()));
  } else {
    view_.ShowStatus(1, "Load: " + std::to_string(load) + "%");
    view_.ShowStatus(2, ActiveProcess);
  }
}

void TDataProcessor::MemTraceBegin() {
  if (MemTrace) MemBaseline = HeapInUse();
}

void TDataProcessor::MemTraceEnd(const char* name) {
  if (!MemTrace) return;
  const int64_t now = HeapInUse();
  if (now != MemBaseline) LogLine("MEMORY LOST: " + std::to_string(MemBaseline - now) + " " + name);
}

// ---- menu commands --------------------------------------------------------------------------

void TDataProcessor::miTimersClick() {
  Menu.Timers = !Menu.Timers;
  InboundTimer->SetEnabled(Menu.Timers);
  OutboundTimer->SetEnabled(Menu.Timers);
}

void TDataProcessor::miBadMailFileManagerClick() {
  if (!ActiveProcess.empty()) {
    view_.ShowMessage("Can not start Bad Data Manager\r\n\r\n" + ActiveProcess + " currently active.");
    return;
  }
  // Tested before anything is changed, so there is no state to restore.
  if (!Windows) return;
  SetActiveProcess("Bad Data Manager");
  // These timers could start other work while the modal window runs its own message loop. Their
  // states are saved one by one, so a timer that was off stays off afterwards.
  TDpTimer* timers[3] = {SemaphoreTimer, InboundTimer, OutboundTimer};
  for (int i = 0; i < 3; ++i) {
    SavedTimerStates[i] = timers[i]->Enabled();
    timers[i]->SetEnabled(false);
  }
  try {
    if (Windows->CreateBadMailManager()) {
      DatabasesOpen = OpenRunDatabases();
      if (DatabasesOpen) {
        Windows->ShowBadMailManager();
        CloseRunDatabases();
      }
    }
  } catch (const std::exception& e) {
    LogLine(std::string("! Bad Data Manager Exception Error: ") + e.what());
    // The normal close was skipped if the window threw, so the databases are closed here before
    // the common clean-up.
    CloseRunDatabases();
  }
  Windows->FreeBadMailManager();
  SetActiveProcess("");
  for (int i = 0; i < 3; ++i) timers[i]->SetEnabled(SavedTimerStates[i]);
}

void TDataProcessor::QueueManagerClick(int page) {
  if (Windows) Windows->ShowQueueManager(page);
}

// Moves the last-read pointer of the kScannerUser account in every conference to its highest or
// lowest message. Nothing is touched unless the user agrees and the host login succeeds.
void TDataProcessor::SetLastPointers(bool high) {
  const bool yes = high ? view_.AskWarningYesNo("Reset pointers to highest message?")
                        : view_.AskWarningYesNo(
                              "IF YOU RESET MAIL POINTERS TO ZERO, YOU RISK RE-EXPORTING OLD MAIL.\r\n\r\n"
                              "ARE YOU SURE YOU WISH TO RESET POINTERS TO ZERO?");
  if (!yes) return;
  if (!EnsureHostLogin()) return;
  const int32_t count = GetConferenceCount();
  view_.ProgressOpen(high ? "Setting pointers high..." : "Setting pointers low...", count > 0 ? count : 0);
  try {
    TUserNameRec user{};
    if (LookupName(kScannerUser, &user) == 0) {
      view_.ProgressClose();
      LogLine("! " + std::string(kScannerUser) + " not found: " + std::to_string(plat::GetLastError()));
      return;
    }
    for (int32_t i = 0; i < count; ++i) {
      const int32_t num = high ? GetHighMessageNumber(i) : GetLowMessageNumber(i);
      // The pointer is stored as a message id, so the number has to be converted within the same
      // conference.
      SetUserLastRead(user.UserId, i, GetMsgIdFromNumber(i, num));
      view_.ProgressStep(i);
      PumpMessages();
    }
    LogLine(high ? "Special User Last Pointers reset to high" : "Special User Last Pointers reset to ZERO");
  } catch (...) {
    LogLine(high ? " ! Exception Error Setting Last Pointers High" : " ! Exception Error Setting Last Pointers Low");
    view_.ProgressClose();
    // Rethrown once the progress window is closed, so the caller still has to handle the
    // exception. Conferences already processed keep their new pointers.
    throw;
  }
  view_.ProgressClose();
}

// dataproc: the decisions of KZECHO, the resident data processor, apart from
// its window: start-up and shutdown, the log, the semaphore commands, the
// inbound and outbound watches, the runs of the engine's processors and their
// frame. The window (TProcessServerForm) only shows what this class tells its
// view and forwards menu commands, timer ticks and window messages to it; the
// tests drive it with a recording view and plain timers.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "dataproc/echolog.h"
#include "platform/dirwatch.h"
#include "platform/process.h"

class TNBBase;
class TMailEchoBase;
class TFileEchoBase;
class TEchoLinkBase;
class TmyTossPacket;
class TmyEchoScanner;

// A timer of the window: the Qt timer in the program, a plain flag in tests.
class TDpTimer {
 public:
  virtual ~TDpTimer() = default;
  virtual bool Enabled() const = 0;
  virtual void SetEnabled(bool on) = 0;
  virtual int Interval() const = 0;
  virtual void SetInterval(int ms) = 0;
};

class TPlainTimer : public TDpTimer {
 public:
  bool Enabled() const override { return enabled_; }
  void SetEnabled(bool on) override { enabled_ = on; }
  int Interval() const override { return interval_; }
  void SetInterval(int ms) override { interval_ = ms; }

 private:
  bool enabled_ = false;
  int interval_ = 0;
};

// What the window shows and asks on behalf of the processor.
class TDataProcView : public TLogConsole {
 public:
  // Lets pending window events run (repaints, menu commands, timers, messages).
  virtual void ProcessMessages() {}
  // True once the application is ending (the waits stop early).
  virtual bool Terminating() { return false; }
  virtual void ClearConsole() {}
  virtual void ShowHold(const std::string&) {}
  virtual void ShowBundle(const std::string&) {}
  virtual void ShowPacket(const std::string&) {}
  virtual void ShowAddress(const std::string&) {}
  virtual void ShowProgress(int) {}
  virtual void ShowStatus(int /*panel*/, const std::string&) {}
  // The "Abort Processor" item and its divider.
  virtual void ShowAbortItem(bool) {}
  // "&Timers Enabled": enabled, checked and visible together.
  virtual void ShowTimersItem(bool) {}
  virtual void ShowHoldChecked(bool) {}
  virtual bool AskYesNo(const std::string& text) = 0;
  virtual bool AskWarningYesNo(const std::string& text) = 0;
  virtual void ShowMessage(const std::string& text) = 0;
  virtual void Beep() {}
  // The close question of kzdlgs; true: close.
  virtual bool QueryShutDown(const std::string& text, const std::string& caption, int32_t colour) = 0;
  // Closes the main window (the close query runs unless CloseConfirmed).
  virtual void CloseWindow() = 0;
  // The progress window of "Set Last Pointers": shown with Max, stepped, closed.
  virtual void ProgressOpen(const std::string&, int /*max*/) {}
  virtual void ProgressStep(int) {}
  virtual void ProgressClose() {}
};

// The menu's check marks that the runs read.
struct TDpMenu {
  bool VerboseImport = false;    // "Echo Mail &Tosser"
  bool VerboseExport = false;    // "Echo Mail &Scanner"
  bool VerboseNetScan = false;   // "&Netmail Scanner"
  bool VerboseRouter = false;    // "&Route Scanner"
  bool VerboseQue = false;       // "&Queue Scanner"
  bool SkipDupes = false;        // "Skip All &Dupe Checking"
  bool SkipBadDates = false;     // "Skip &Bad Date Checking"
  bool CompressPackets = true;   // "&Compress Packets"
  bool ViewArchiver = false;     // "View &Archiver Window"
  bool Timers = false;           // "&Timers Enabled"
  bool Abort = false;            // "Abort Processor"
  bool Hold = false;             // "Hold Semaphore Processing"
  bool MinimizeStartup = false;  // "Minimize on Startup"
  bool HideLog = false;          // "&Hide Log Window"
};

// Windows of the queue and bad-mail managers, made by whoever owns them.
class TDpWindowFactory {
 public:
  virtual ~TDpWindowFactory() = default;
  // Page 0 poll, 1 netmail, 2 echo bundle, 3 file/TIC. False: it could not start.
  virtual bool ShowQueueManager(int page) = 0;
  // The bad-mail manager, shown modally while the databases are open.
  virtual bool CreateBadMailManager() = 0;
  virtual void ShowBadMailManager() = 0;
  virtual void FreeBadMailManager() = 0;
};

// Header and addresses of one notification report.
struct TNotifyPost {
  int32_t Conference = 0;
  TFtnAddr From{};
  TFtnAddr To{};
  uint16_t Flags = 0;
};

class TDataProcessor {
 public:
  static constexpr const char* kRegKey = "Software\\Quillbrook\\Vantorim Ravelo\\KZEcho";
  static constexpr const char* kPlaceName = "KZEcho";
  static constexpr const char* kScannerUser = "Z!KZ Z!LASTREAD";
  static constexpr const char* kDownFlag = "KZECHO.DWN";
  static constexpr const char* kReadyLine = "******* DATA PROCESSOR READY ********";

  // Root: the installation root (the current directory at start).
  TDataProcessor(TDataProcView& view, std::string root);
  virtual ~TDataProcessor();
  TDataProcessor(const TDataProcessor&) = delete;
  TDataProcessor& operator=(const TDataProcessor&) = delete;

  // ---- life ---------------------------------------------------------------------
  // Window creation: configuration, registry, paths, log. False leaves
  // StartFailed set; LogOpenError tells a log that could not be opened.
  bool Create();
  uint32_t LogOpenError = 0;
  // Start-up completion: switches, timers, change notification, baseline, ready.
  void CompleteStartup();
  // The close query; true: close.
  bool CloseQuery();
  // 0x857 (stop request) and WM_QUERYENDSESSION: the request is logged and
  // Answer(1) is called once no run and no semaphore pass is active: at once
  // when idle, else when the run ends (the window answers the caller then).
  void StopRequest(std::function<void(intptr_t)> answer);
  void QueryEndSession(std::function<void(intptr_t)> answer);
  // Answers the waiting requests when idle; logs the waiting line once per run name.
  void CheckPendingAnswers();
  bool AnswersPending() const { return !pendingAnswers_.empty(); }
  // Shutdown steps (registry, notification, KZECHO.DWN); the window position
  // is the form's.
  void ShutdownSteps();
  // The window is gone: the last line and the log closed.
  void Destroyed();

  // ---- log ------------------------------------------------------------------------
  void LogLine(const std::string& text);
  // LogLine, then the message loop when 50 ms passed since it last ran.
  void LogAndPump(const std::string& text);
  void ConsoleLine(const std::string& text) { log_.ConsoleLine(text); }
  void WriteLogSeparator() { log_.WriteLogSeparator(); }
  void FlushLogFile() { log_.FlushLogFile(); }
  bool OpenLogFile() { return log_.OpenLogFile() == 0; }
  TEchoLog& Log() { return log_; }
  void PumpMessages(bool force = false);

  // ---- status ---------------------------------------------------------------------
  void SetActiveProcess(const std::string& name);
  void StatusTimerTimer();
  // The load text of panel 1 from /proc/meminfo.
  static int MemoryLoadPercent();

  // ---- semaphores ---------------------------------------------------------------
  void SemaphoreTimerTimer();
  void SemaphoreCommand();
  void SetHoldState();
  void miHoldSemaProcessingClick();
  void LogSemaphore(const std::string& fileName);
  void DeleteSemaphore(const std::string& fileName);
  // The KZNLIST /AUTO a NEWDIFF started: once it ended (looked at on every
  // semaphore tick) its exit code is logged, so a cancelled or failed update
  // is never taken for a finished one.
  void CheckNodelistUpdate();
  static std::string NodelistUpdateResult(int exitCode);

  // ---- runs -----------------------------------------------------------------------
  bool TossRun(bool tossPkt, bool tossEmp);
  void PassThruRun();
  void EchoScanRun();
  void NetmailRun();
  // A "%NETBUSY." mark of any owner is in the semaphore directory.
  bool NetQueueBusy() const;
  bool TicRun();
  bool AnnounceRun();
  void NetworkUpdateRun();
  bool MailEchoNotifyRun();
  bool FileEchoNotifyRun();
  bool OpenRunDatabases();
  void CloseRunDatabases();
  void ShowAbortItem(bool visible);
  bool AbortRequested();
  void InboundTimerTimer();
  void OutboundTimerTimer();

  // ---- menu commands ---------------------------------------------------------------
  void miTimersClick();
  void miBadMailFileManagerClick();
  void QueueManagerClick(int page);
  void miSetLastPointersHighClick() { SetLastPointers(true); }
  void miSetLastPointersLowClick() { SetLastPointers(false); }
  // Menu runs with their chains.
  void MenuToss();
  void MenuTic();
  void MenuAnnounce();

  // The run's settings of the menu and the registry, handed to a new processor.
  void ApplyTossSettings(TmyTossPacket& t);
  void ApplyScanSettings(TmyEchoScanner& s);

  // ---- state ------------------------------------------------------------------------
  TKZConfig Cfg{};
  std::string Root;    // with its closing "/"
  std::string SysDir;  // Root + "SYSTEM/"
  std::string NodeListPath, InboundPath, EchoOutPath, EchoInPath, TicsOutPath, TicsInPath, WorkPath, UnSecurePath,
      BadMailPath, PassThruPath, PreTossPath, SemaphorePath, BadTicsPath, NetmailPath, NaNoPath;
  std::string ActiveProcess;
  bool HoldActive = false;
  // A netmail run was skipped for a busy queue (a "%NETBUSY." mark) and is
  // still owed: the semaphore timer runs it once no mark is left.
  bool NetRunOwed = false;
  std::string HoldFileName;
  bool SemaPassActive = false;
  bool DatabasesOpen = false;
  bool StartFailed = true;
  bool CloseConfirmed = false;
  bool MemTrace = false;
  int64_t MemBaseline = 0;
  int32_t LastTotalMessages = 0;
  int32_t MaxPktSize = 0, MaxMsgSize = 0;
  bool UseTrueMsgCount = true, NoLinkSaveLast = true;
  std::string RescanEchoes, RescanNodes, RescanAmount = "-1";
  bool SavedTimerStates[3] = {};
  TDpMenu Menu;
  int SemaphoreSeconds = 5;
  // The nodelist compiler that "$NEWDIFF" starts (looked up like every program).
  std::string NodelistProgram = "KZNLIST";
  // Re-login wanted before the next run (a post logged the thread out).
  bool HostLoginPending = false;

  TDpTimer* SemaphoreTimer;
  TDpTimer* InboundTimer;
  TDpTimer* OutboundTimer;
  TDpTimer* StatusTimer;
  // The window's timers replace the plain ones.
  void SetTimers(TDpTimer* sema, TDpTimer* in, TDpTimer* out, TDpTimer* status);
  TDpWindowFactory* Windows = nullptr;

  // The databases of the runs (between OpenRunDatabases and CloseRunDatabases).
  TNBBase* NodeBook() const { return nodeBook_.get(); }
  TMailEchoBase* MailEchoes() const { return mailEchoes_.get(); }
  // The manager windows' host calls go through the processor's own login.
  bool HostReady() { return EnsureHostLogin(); }
  TEchoLinkBase* MailLinks() const { return mailLinks_.get(); }
  TFileEchoBase* FileEchoes() const { return fileEchoes_.get(); }
  TEchoLinkBase* FileLinks() const { return fileLinks_.get(); }

  TDataProcView& View() { return view_; }

  static constexpr const char* kDbMessages[5] = {
      "ERROR OPENING NODEBOOK. SHUTDOWN", "ERROR OPENING MAIL ECHO. SHUTDOWN", "ERROR OPENING MAIL LINK. SHUTDOWN",
      "ERROR OPENING FILE ECHO. SHUTDOWN", "ERROR OPENING FILE LINK. SHUTDOWN"};

 protected:
  // ---- seams: what the runs do inside their frame (the tests replace them) ----
  virtual bool TossBody(bool tossPkt, bool tossEmp);
  virtual void PassThruBody();
  virtual void EchoScanBody();
  virtual void NetmailBody();
  virtual bool TicBody();
  virtual bool AnnounceBody();
  virtual void NetworkUpdateBody();
  virtual bool FileNotifyBody();
  // The host's total message count; false when it could not be read.
  virtual bool TotalMessages(int32_t& count);
  // Opens database Position (0..4 in the order of the run table); false when
  // it did not open (nothing is kept then).
  virtual bool OpenDatabase(int position);
  virtual void FreeDatabase(int position);
  // Starts "KZNLIST /AUTO" without waiting (its end is collected by
  // CheckNodelistUpdate); the start result.
  virtual int32_t LaunchNodelistUpdate();
  // Logs the thread in again after a post logged it out; false when it failed.
  virtual bool EnsureHostLogin();
  // Posts one notification report; the message number, or -1 with the thread's
  // last error set.
  virtual int32_t PostNotifyReport(const std::string& text, const TNotifyPost& post);

 private:
  std::shared_ptr<plat::Process> nodelistRun_;
  template <typename Body>
  bool RunFrame(const char* name, const char* begin, const char* end, bool showAbort, bool needsDb, Body body);
  void RunSemaphore(const std::string& full, const std::string& cmd, bool& scanDone, bool& endPass);
  bool TrimLog(const std::string& full);
  bool Rescan(const std::string& full);
  void MemTraceBegin();
  void MemTraceEnd(const char* name);
  void SetLastPointers(bool high);
  void WaitThenAnswer(std::function<void(intptr_t)> answer);
  void AfterRun();
  void StartInboundWatch();
  void CheckEchoQueue();
  void ReadRegistry();
  void WriteRegistry();

  TDataProcView& view_;
  TEchoLog log_;
  TPlainTimer plainTimers_[4];
  plat::DirWatch inboundWatch_;
  std::unique_ptr<TNBBase> nodeBook_;
  std::unique_ptr<TMailEchoBase> mailEchoes_;
  std::unique_ptr<TEchoLinkBase> mailLinks_;
  std::unique_ptr<TFileEchoBase> fileEchoes_;
  std::unique_ptr<TEchoLinkBase> fileLinks_;
  uint64_t lastPump_ = 0;
  std::string reportedWait_;
  std::vector<std::function<void(intptr_t)>> pendingAnswers_;
};

// ctlcore: what KZONLINE's main window decides, without Qt. The window (ctlform)
// shows rows and menus and forwards its events here; this class reads the
// line records and the row texts, posts every command into the line's mailbox
// (the window never stores into a running line; what it reads of one is the
// copy the line published), answers the stop messages and
// the end of the session, and saves the settings at shutdown.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mailer/controller.h"
#include "mailer/ctlshutdown.h"

#include "hostclient/qorecords.h"
#include "mailer/linerec.h"

class TController;

// The menu commands of a row (and of the line window) that become line commands.
enum class TRowCommand {
  NoAnswer,
  MailerOnly,
  ResetEvent,
  MakeModemBusy,
  ResetModem,
  HangupModem,
  VerboseLog,
  BackupPackets,
  ReleasePort,
  CheckNextPoll,
  TossPacket,
};

// What the popup menu of a row needs to know beyond the line record: the
// window's and the port's side.
struct TRowWindowState {
  bool WindowVisible = false;       // the line window is shown
  bool HasPort = false;             // the line has an open port
  bool Tracing = false;             // the port keeps a trace
  bool TracePaused = false;         // the trace is kept but not recorded
  bool TraceWindowVisible = false;  // the trace window is shown
};

// The popup menu as it opens over a row.
struct TPopupState {
  bool ActivityChecked = false;
  bool NoAnswerChecked = false;
  bool MailerOnlyChecked = false;
  bool HangupEnabled = false;
  bool ActiveItemsVisible = false;  // "-", Debug Options, Reset Modem/Abort, Make Modem Busy
  bool OpenTraceEnabled = false;
  bool TraceWindowEnabled = false;
  bool CloseTraceEnabled = false;
  bool PauseTraceEnabled = false;
  bool TraceWindowChecked = false;
  std::string PauseTraceCaption = "&Resume Trace";
  bool VerboseChecked = false;
  bool BackupChecked = false;
  bool ReleaseEnabled = false;
  bool ReleaseChecked = false;
};
// Row: what the line published; lineActive: the controller's own mark.
TPopupState PopupStateOf(const TRowState& row, bool lineActive, const TRowWindowState& win);

// The values of the Comm Properties dialog as the operator typed them; a field
// that is not a whole number takes its default.
struct TCommPropsText {
  std::string CharReadySleep, NoAbortSleep, ReceiveSleep, TransmitSleep;
  std::string RxBuffer, TxBuffer, PortRxBuffer, PortTxBuffer;
  bool ShowPortInfo = false;
};
struct TCommProps {
  int32_t CharReadySleep = 30, NoAbortSleep = -1, ReceiveSleep = 30, TransmitSleep = 30;
  int32_t RxBuffer = 4096, TxBuffer = 2048, PortRxBuffer = -1, PortTxBuffer = -1;
  bool ShowPortInfo = false;
};
TCommProps ReadCommProps(const TCommPropsText& text);
TCommPropsText CommPropsTextOf(const TNodeRec& rec);

// The close question: its text and colour for a number of busy lines.
struct TCloseQuestion {
  std::string Text;
  int32_t Colour = 0;
};
TCloseQuestion CloseQuestionFor(int busyLines);
inline constexpr const char* kCloseCaption = "KZ Online Controller";

// The window side of the controller, as the core sees it.
class TControllerView {
 public:
  virtual ~TControllerView() = default;
  // Shows the four texts of a row.
  virtual void ShowRow(int line, const std::array<std::string, kRowColumns>& texts) = 0;
  // The shutdown question through the dialogs library.
  virtual bool QueryShutDown(const std::string& text, const std::string& caption, int32_t colour) = 0;
  virtual void Message(const std::string& text) = 0;
  // Closes the main window (its close question runs).
  virtual void CloseWindow() = 0;
  // Lets the window handle its events during a long wait.
  virtual void ProcessMessages() {}
  // The line window of a line, when it has one.
  virtual bool HasLineWindow(int line) = 0;
  virtual bool LineWindowVisible(int line) = 0;
  virtual std::string LineWindowCaption(int line) = 0;
  // A line window with its menu item and row labels goes; its trace window.
  virtual void FreeLineWindow(int line) { (void)line; }
  virtual void FreeTraceWindow(int line) { (void)line; }
  // The window positions under the controller's key.
  virtual void SaveWindowPositions() {}
};

// The host's status of a front-end node (the row timer during a host session).
using TNodeInfoReader = std::function<bool(int32_t node, TNodeInfo& info)>;

class ControllerCore {
 public:
  explicit ControllerCore(TControllerView& view);

  // Settings of the form (read at start-up, saved at shutdown).
  bool AutoStart = true;
  bool ManualStart = false;  // "/MANUAL": AutoStart is not written back
  bool ToolBar = false;
  bool MinimizeStartup = false;
  bool StayOnTop = false;
  std::string LocalCmd;
  bool ForceClose = false;
  bool CloseAccepted = false;
  int SelectedLine = 0;

  // The host's node status; the default asks the host.
  TNodeInfoReader NodeInfo;
  // The clock in Unix seconds (tests give a fixed one).
  std::function<double()> Now;
  // Waits one step of the shutdown (tests step a fake clock).
  std::function<void(int ms)> Sleep;
  // The semaphore directory (TOSS, NET, KZONLINE.DWN).
  std::string SemaphoreDir;
  // The lines' threads (the shutdown asks it which ended).
  TController* Ctl = nullptr;
  // Whether a line's thread runs its procedure now (as recorded by
  // WrapLineProc), so a line that never started needs no wait.
  std::function<bool(int line)> LineRuns;
  TLineProc WrapLineProc(TLineProc proc);

  // ---- the row timer ----
  // Brings the Time column (and during a host session Status and Activity) up
  // to date, then shows every row.
  void TimerTick();
  // The Time text of a line: "hh:mm:ss" since the state time it published.
  std::string ElapsedText(double stateTime) const;

  // ---- commands ----
  // Posts the command of a menu item to the line; false when nothing was posted.
  bool Command(int line, TRowCommand c);
  // Comm Properties accepted: the parked line takes the values; a line waiting
  // for a call reopens its port.
  void ApplyCommProps(int line, const TCommProps& props);
  // Local Login: LocalCmd expanded and started without a shell; the start error
  // is shown.
  void LocalLogin();
  // About KZONLINE: the about record filled and shown by the dialogs library.
  void About(const std::string& programFile);
  // Send Toss Message and Scan Netmail: the semaphores TOSS and NET (task 0).
  bool WriteSemaphore(const std::string& name);

  // ---- window messages ----
  // 0x857: every line with a window logs the request; the answer is 1.
  intptr_t StopRequest();
  // 0x858: closes without the question.
  void CloseRequest();
  // The end of the session (SIGTERM, SIGHUP): every line logs it.
  void QueryEndSession();
  // A wall-clock step: every line selects its events again.
  void TimeChange();
  // The close question; true when the window may close.
  bool CloseQuery();

  // ---- shutdown ----
  // Every line with a window logs it and shows it as its status.
  void LogToLines(const std::string& text, uint32_t colour);
  // The controller's values to save at shutdown.
  TControllerSettings Settings() const;
  // The shutdown order over the controller's lines (see mailer/ctlshutdown),
  // with this window's line windows; LinesLeft tells whether a thread was left.
  void Shutdown();
  bool LinesLeft = false;

 private:
  TControllerView& view_;
  std::array<bool, kMaxLines + 1> releaseShown_{};
  std::shared_ptr<std::array<std::atomic<int>, kMaxLines + 1>> runs_;
  std::array<std::string, kMaxLines + 1> hostUser_;  // the user name a host session showed
};

// ctlform: TKZOnlineControllerForm, KZONLINE's main window: one row per line
// refreshed every second, the menus that steer the lines, the dispatcher's
// timer, the line windows. What it decides is in ctlcore; the lines come from
// the controller start-up (mailer/controller), whose window steps it fills.
#pragma once
#include <array>
#include <functional>
#include <memory>
#include <string>

#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include "common/nloglib.h"
#include "controller/ctlcore.h"
#include "mailer/controller.h"

class QAction;
class QHeaderView;
class QLabel;
class QMenu;
class QScrollArea;
class QToolButton;
class QWidget;
class TNodeWinForm;
class TTraceWinForm;

class TKZOnlineControllerForm : public QMainWindow, public TControllerView {
  Q_OBJECT
 public:
  static constexpr const char* kCaption = "Vantorim Ravelo Online Controller";
  static constexpr int kHelpContext = 60100;
  static constexpr int kRowHeight = 20;

  // Lines: the line procedure (tests give their own; the program the line
  // thread). The controller start-up is built over the window's hooks.
  explicit TKZOnlineControllerForm(TLineProc Lines, QWidget* Parent = nullptr);
  ~TKZOnlineControllerForm() override;

  ControllerCore& Core() { return core_; }
  TController& Controller() { return *ctl_; }
  // Runs once: the lines are built and started, the timers run. False when the
  // controller may not run (the reason was shown).
  bool StartController();
  void ControllerTimerTimer();
  void DispatcherTimer();
  // The line windows and rows.
  TNodeWinForm* LineWindow(int line) const;
  QLabel* RowLabel(int line, int column) const;
  void ShowLineWindow(int line);
  // Opens the popup over a row's label (SelectedLine), with its states set.
  void PreparePopup(int line);
  bool ShutdownDone() const { return shutdownDone_; }
  // Runs the shutdown once (the close, or the end of the session).
  void RunShutdown();
  // The window steps of a line whose record is set up (what the start-up runs
  // through its hooks): its queue, window, Windows menu item and row labels.
  TStatusSink* LineQueue(int line);
  void AddLineWindow(TNodeRec& rec);

  // The dispatcher's work (set by the program): the file semaphores, and
  // whether EXIT.ALL waits.
  std::function<void()> DispatchEvents;
  std::function<bool()> ExitAllSeen;

  // ---- TControllerView ----
  void ShowRow(int line, const std::array<std::string, kRowColumns>& texts) override;
  bool QueryShutDown(const std::string& text, const std::string& caption, int32_t colour) override;
  void Message(const std::string& text) override;
  void CloseWindow() override;
  void ProcessMessages() override;
  bool HasLineWindow(int line) override;
  bool LineWindowVisible(int line) override;
  std::string LineWindowCaption(int line) override;
  void FreeLineWindows() override;
  void SaveWindowPositions() override;

  QWidget* Panel1;
  QToolButton *SpeedButton1, *SpeedButton2;
  QHeaderView* HeaderControl1;
  QScrollArea* ScrollBox1;
  QWidget* RowArea;
  QTimer ControllerTimer, Dispatcher;
  QMenu *File1, *Options1, *Debug1, *Windows1, *Help1, *PopupMenu1, *DebugOptions1, *TraceLog1;
  QAction *Exit1, *Toolbar1, *StayOnTop1, *MinimizeOnStartup1, *SuspendThreads1, *ResumeThreads1, *SendTossMessage1,
      *ScanNetmail1, *UsingKZONLINE1, *TechnicalSupport1, *AboutKZONLINE1;
  QAction *ActivityWindow1, *NoAnswer1, *MailerOnly1, *ManualPoll1, *PollBossAddress1, *ResetEvent1, *MakeModemBusy1,
      *ResetModem1, *HangupModem1, *PopupSep1, *DebugOptionsItem, *OpenTrace1, *TraceWindow1, *CloseTrace1,
      *PauseTrace1, *TerminalWindow1, *VerboseLog1, *CommProperties1, *BackupPackets1, *ReleasePort1;

 protected:
  void closeEvent(QCloseEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void changeEvent(QEvent* Event) override;

 private:
  struct TLineUi {
    std::unique_ptr<TStatusSink> Queue;
    QPointer<TNodeWinForm> Window;
    QAction* MenuItem = nullptr;
    std::array<QLabel*, kRowColumns> Labels{};
    QPointer<TTraceWinForm> Trace;
  };
  void BuildMenus();
  void BuildLineWindow(TNodeRec& rec);
  void LinesBuilt();
  void Popup(TRowCommand c);
  void ActivityWindowClick();
  void OpenTraceClick();
  void TraceWindowClick();
  void CloseTraceClick();
  void PauseTraceClick();
  void TerminalWindowClick();
  void CommPropertiesClick();
  void ToolbarClick();
  // Parks the selected line and waits for it; false when it did not park
  // (the operator cancelled the wait), then it runs on.
  bool ParkLine(TNodeRec& rec, const std::string& what);
  TLineUi& Ui(int line) { return ui_.at(static_cast<size_t>(line)); }

  ControllerCore core_;
  std::unique_ptr<TController> ctl_;
  std::array<TLineUi, kMaxLines + 1> ui_;
  bool started_ = false;
  bool shutdownDone_ = false;
  bool restoreOnce_ = false;
};

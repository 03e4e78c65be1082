// ctlform: TKZOnlineControllerForm, KZONLINE's main window: one row per line
// refreshed every second, the menus that steer the lines, the dispatcher's
// timer, the line windows. What it decides is in ctlcore; the lines come from
// the controller start-up (mailer/controller), whose window steps it fills.
#pragma once
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include "common/nloglib.h"
#include "controller/ctlcore.h"
#include "mailer/controller.h"
#include "mailer/dispatcher.h"

class QAction;
class QHeaderView;
class QLabel;
class QMenu;
class QScrollArea;
class QToolButton;
class QWidget;
class TNodeWinForm;
class TDesignApp;
class TTraceWinForm;
class TTrayIcon;

class TKZOnlineControllerForm : public QMainWindow, public TControllerView {
  Q_OBJECT
 public:
  static constexpr const char* kCaption = "Vantorim Ravelo Online Controller";
  static constexpr int kHelpContext = 60100;
  static constexpr int kRowHeight = 20;
  // A row label starts this far right of its header section.
  static constexpr int kLabelInset = 6;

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
  // Every line is built: the main window and the line windows take their places
  // (the stored ones, else the line windows cascade below the main window).
  void LinesBuilt();
  // The first place of line window N (from 0) that has none stored.
  void CascadeLineWindow(QWidget* w, int n);

  // The dispatcher's tick: the file semaphores, or EXIT.ALL (default: the
  // dispatcher over the controller's lines, made by StartController).
  std::function<TDispatchTick()> DispatchTick;

  // ---- TControllerView ----
  void ShowRow(int line, const std::array<std::string, kRowColumns>& texts) override;
  bool QueryShutDown(const std::string& text, const std::string& caption, int32_t colour) override;
  void Message(const std::string& text) override;
  void CloseWindow() override;
  void ProcessMessages() override;
  bool HasLineWindow(int line) override;
  bool LineWindowVisible(int line) override;
  std::string LineWindowCaption(int line) override;
  void FreeLineWindow(int line) override;
  void FreeTraceWindow(int line) override;
  void SaveWindowPositions() override;

  QWidget* Panel1;
  QToolButton *SpeedButton1, *SpeedButton2;
  QHeaderView* HeaderControl1;
  QScrollArea* ScrollBox1;
  QWidget* RowArea;
  QTimer ControllerTimer, Dispatcher;
  TTrayIcon* TrayIcon1;
  TDesignApp* DesignApp1;
  QMenu* TrayMenu;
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
  // Places the row labels under their header sections, as wide as the view.
  void LayoutRows();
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
  // (the operator cancelled the wait), then it runs on. The line's port, read
  // once it is parked (nullptr: none, and the line runs on).
  TPortRec* ParkLine(TNodeRec& rec, const std::string& what);
  // Ends what ParkLine began: a line the operator had suspended stays parked.
  void UnparkLine(TNodeRec& rec);
  std::array<bool, kMaxLines + 1> parkedByUs_{};
  TLineUi& Ui(int line) { return ui_.at(static_cast<size_t>(line)); }

  ControllerCore core_;
  std::unique_ptr<TController> ctl_;
  std::vector<std::unique_ptr<TNodeDispatchLine>> dispatchLines_;
  std::unique_ptr<TSemaphoreDispatcher> dispatcher_;
  std::array<TLineUi, kMaxLines + 1> ui_;
  bool started_ = false;
  bool shutdownDone_ = false;
  bool restoreOnce_ = false;
};

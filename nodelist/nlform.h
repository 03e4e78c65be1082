// TCompileForm1: the nodelist compiler's window over the run of nodelist/nlrun.
// It shows the passes, their times, the counters, the status line and the
// gauge as the run reports them; Start compiles, Diff Update opens the
// nodediff window, a click on the top panel opens the nodelist browser. In
// /AUTO it waits its delay, runs the nodediff window without waiting on it,
// compiles when a list changed and closes itself; a message of such a run
// never waits for a person (it goes to KZNLIST.LOG, the status line and
// standard error).
//
// The run works on the GUI thread; the window's events run at most once per
// 50 ms of work, so Cancel is seen within that time while Start, Close and
// the other commands stay disabled.
#pragma once
#include <memory>
#include <string>

#include <QDialog>
#include <QTimer>

#include "gui/eventpump.h"
#include "nodelist/nlrun.h"
#include "nodelist/nlsink.h"

class QCloseEvent;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class TNodeDiffForm;

class TCompileForm1 : public QDialog, private TCompileSink {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 28000;
  static constexpr const char* kClassName = "TCompileForm1";
  // Root: the installation root (the current directory). Auto: the /AUTO
  // switch; AutoDelaySecs: its wait (10 as the program is started by KZECHO).
  TCompileForm1(const std::string& Root, bool Auto, int AutoDelaySecs = 10, QWidget* Parent = nullptr);
  ~TCompileForm1() override;

  TCompileRun& Run() { return run_; }
  // The exit code of an /AUTO run once it closed the window (0 otherwise);
  // closed before its countdown ended (Esc, Close), the run's cancelled code.
  int ExitCode() const { return exitCode_; }
  bool Running() const { return running_; }
  // How often the window's events run during a run (tests: 0, every unit).
  void SetPumpInterval(std::chrono::milliseconds Interval) { pump_.SetInterval(Interval); }

  // Handlers.
  void FormCreate();
  void FormShow();
  void AutoStartTimerTimer();
  void UpdateButtonClick();
  void bbStartClick();
  void bbCancelClick();
  void bbCloseClick();
  void bbHelpClick();
  void Panel1Click();
  // The nodediff update in its window: shown without waiting and run at once
  // (Auto; its state is answered), or modal with Start (kDiffNothing answered).
  uint8_t RunNodeDiffUpdate(bool Auto);
  // The button framing of one compile; true when the new nodelist was installed.
  bool StartCompile();

  QFrame* Panel1;
  QLabel* lbCurrentNodeList;
  QLabel* lbOutputLocation;
  QLabel *lbPassS1, *lbPassS2, *lbPassS3;
  QLabel *lbPassT1, *lbPassT2, *lbPassT3;
  QLabel *lbTNodes, *lbTPvt, *lbTHold, *lbTDown;
  QLabel* lbStatus;
  QProgressBar* Gauge1;
  QLabel* lAutoStart;
  QTimer AutoStartTimer;
  QPushButton *UpdateButton, *bbStart, *bbCancel, *bbClose, *bbHelp;
  // The nodediff window while it is up (tests reach it here).
  TNodeDiffForm* DiffForm() const { return diffForm_; }

 signals:
  // The run reports a pass state ("--", "*", "X"); tests act on it.
  void PassStateChanged(int Pass, const QString& State);

 protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  void reject() override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  // The modal nodediff window (tests drive it while it runs).
  virtual int ExecDiffWindow(TNodeDiffForm& Form);

 private:
  // What the run shows.
  void PassState(int Pass, const std::string& State) override;
  void PassTime(int Pass, const std::string& MinSec) override;
  void Counters(const TCompileCounters& C) override;
  void Status(const std::string& Text) override;
  void Gauge(double Fraction) override;
  void CurrentList(const std::string& Path) override;
  void OutputLocation(const std::string& Dir) override;
  void AutoNotice(const std::string& Text) override;
  void Message(const std::string& Text) override;
  void DiffLine(const std::string& Text) override;
  void DiffProgress(int Percent) override;
  void Idle() override { pump_.Idle(); }

  void ResetCompileForm();
  void SetBusy(bool Busy);
  // Closing the window during the /AUTO countdown cancels the run.
  void CountdownCancelled();

  std::string root_;
  bool auto_;
  int delaySecs_;
  TCompileRun run_;
  TEventPump pump_;
  TNodeDiffForm* diffForm_ = nullptr;
  bool running_ = false;
  bool shown_ = false;
  int exitCode_ = 0;
};

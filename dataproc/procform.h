// procform: TProcessServerForm, KZECHO's main window. It shows what the data
// processor (dataproc.h) tells it: the information panel, the log console,
// the status bar; it forwards the menu commands, the four timers and the
// window messages. It decides nothing itself.
#pragma once
#include <QMainWindow>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "dataproc/dataproc.h"

class QAction;
class QMenu;
class QLabel;
class QProgressBar;
class QWidget;
class TBColorConsole;

// A QTimer as the processor sees it.
class TQtTimer : public TDpTimer {
 public:
  // Holds a reference, not a timer: the QTimer must outlive this wrapper, and destroying the
  // wrapper does not stop it.
  explicit TQtTimer(QTimer& t) : t_(t) {}
  bool Enabled() const override { return t_.isActive(); }
  // Start is skipped on a running timer because QTimer::start() would begin the countdown again:
  // with an interval of 5000 ms, enabling it once every 3000 ms would keep it from firing.
  // Stopping needs no such test, as stop() on an idle timer does nothing.
  void SetEnabled(bool on) override {
    if (on && !t_.isActive()) t_.start();
    if (!on) t_.stop();
  }
  int Interval() const override { return t_.interval(); }
  // On a running QTimer the new interval restarts the countdown; on a stopped one it waits for the
  // next start.
  void SetInterval(int ms) override { t_.setInterval(ms); }

 private:
  QTimer& t_;
};

// QMainWindow has to stay the first base: moc requires the QObject side first when a class
// inherits from several.
class TProcessServerForm : public QMainWindow, public TDataProcView {
  Q_OBJECT
 public:
  using TMakeProcessor = std::function<std::unique_ptr<TDataProcessor>(TDataProcView&)>;
  static constexpr const char* kCaption = "Vantorim Ravelo Data Processor";

  explicit TProcessServerForm(const TMakeProcessor& make, QWidget* parent = nullptr);
  ~TProcessServerForm() override;

  TDataProcessor& Processor() { return *dp_; }
  // Window creation (FormCreate): false when the start failed.
  bool FormCreate();
  // The managers' windows; until one is given their menu items stay disabled.
  void SetWindowFactory(TDpWindowFactory* factory);

  // ---- TDataProcView ----
  void Write(const std::string& text) override;
  void ProcessMessages() override;
  bool Terminating() override { return terminating_; }
  void ClearConsole() override;
  void ShowHold(const std::string& text) override;
  void ShowBundle(const std::string& text) override;
  void ShowPacket(const std::string& text) override;
  void ShowAddress(const std::string& text) override;
  void ShowProgress(int position) override;
  void ShowStatus(int panel, const std::string& text) override;
  void ShowAbortItem(bool visible) override;
  void ShowTimersItem(bool on) override;
  void ShowHoldChecked(bool on) override;
  bool AskYesNo(const std::string& text) override;
  bool AskWarningYesNo(const std::string& text) override;
  void ShowMessage(const std::string& text) override;
  void Beep() override;
  bool QueryShutDown(const std::string& text, const std::string& caption, int32_t colour) override;
  void CloseWindow() override;
  void ProgressOpen(const std::string& title, int max) override;
  void ProgressStep(int position) override;
  void ProgressClose() override;

  // Marks the application as ending (waits stop early).
  void SetTerminating() { terminating_ = true; }

  // These raw pointers have no initialiser, so the constructor must set them before anything reads
  // them.
  QLabel* lHold;
  QLabel* lBundle;
  QLabel* lPacket;
  QLabel* lAddress;
  QProgressBar* TossProgressBar;
  QWidget* CONSOLEPANEL;
  TBColorConsole* Console;
  QLabel* StatusPanels[3];
  QTimer SemaphoreTimer, InboundTimer, OutboundTimer, StatusTimer;

  QAction *miExit, *miPollQueue, *miNetmailQueue, *miEchoBundleQueue, *miFileTicQueue;
  QAction *miMinimizeOnStartup, *miHideLogWindow, *miClearLogWindow, *miHoldSemaProcessing, *miBadMailFileManager,
      *miScanNetmail, *miScanEcho, *miEchoTosser, *miTicProcessor, *miCheckforPretossPassthruMail,
      *miProcessTICFileAnnouncements, *miCheckfornewNANOfiles;
  QAction *miVerboseImportLog, *miVerboseExportLog, *miVerboseNetScanLog, *miVerboseRouterScanLog, *miVerboseQueScanLog,
      *miSkipAllDupeChecking, *miSkipBadDateChecking, *miCompressPackets, *miEnableSpawnWindow, *miSetLastPointersHigh,
      *miSetLastPointersLow, *miTimers, *miAbort, *miAbortDivider;
  QAction *miUsingKZECHO, *miTechnicalSupport, *miAboutKZECHO;

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void BuildMenus();
  // Declared without a body: only a source file that also sees the definition can instantiate it
  // for a new Fn.
  template <typename Fn>
  void Guard(const char* what, Fn fn);
  QAction* Toggle(QMenu* menu, const char* caption, bool* mark);

  std::unique_ptr<TDataProcessor> dp_;
  // Each wrapper binds to a QTimer declared above it, hence already constructed. Destruction runs
  // the other way, wrappers, then dp_, then the timers, so a processor that must reach its timers
  // while it ends has to be released before the members go.
  TQtTimer semaTimer_{SemaphoreTimer}, inTimer_{InboundTimer}, outTimer_{OutboundTimer}, statusTimer_{StatusTimer};
  bool terminating_ = false;
  bool closing_ = false;
  // The class keyword here declares TProgressForm at namespace scope, not as a nested class. The
  // pointer starts null, so test it before use.
  class TProgressForm* progress_ = nullptr;
};

/*
 * Shows the data processor's main window and passes events both ways between Qt and the processor.
 * Timers and menu items call into dp_, mostly through Guard, and the processor answers through the
 * view methods, which fill the labels, console, status panels and menu marks. The constructor
 * builds the widgets, then the processor, then the menus, whose toggles write straight into the
 * processor's Menu flags. FormCreate must follow before the window is used, and SetWindowFactory
 * before the manager items can be chosen. Closing goes through closeEvent, where the processor may
 * refuse.
 */
#include "dataproc/procform.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPalette>
#include <QProgressBar>
#include <QStatusBar>
#include <QVBoxLayout>

#include "common/kzdlglib.h"
#include "gui/asklib.h"
#include "gui/bconsole.h"
#include "gui/helpservice.h"
#include "gui/progressform.h"
#include "gui/qtformpos.h"
#include "gui/testseams.h"

namespace {

constexpr const char* kHelpFile = "KZECHO.HLP";

// Each byte becomes one character, so any byte value can be shown; the length is passed because
// the text may hold zero bytes.
QString Q(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<int>(s.size())); }

}  // namespace

// Exceptions may not pass through Qt's event loop: what escapes a command is
// logged and shown, as the application's exception handler would, and the
// program goes on.
template <typename Fn>
void TProcessServerForm::Guard(const char* what, Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    dp_->LogLine(std::string("! ") + what + " Exception Error: " + e.what());
    ShowMessage(e.what());
  } catch (...) {
    // An exception of another type carries no text to show, so it is only logged.
    dp_->LogLine(std::string("! ") + what + " Exception Error: unknown exception");
  }
}

namespace {}  // namespace

TProcessServerForm::TProcessServerForm(const TMakeProcessor& make, QWidget* parent) : QMainWindow(parent) {
  setObjectName("ProcessServerForm");
  setWindowTitle(kCaption);
  setProperty("HelpContext", 60100);
  InstallHelpKey(this, kHelpFile);

  auto* central = new QWidget(this);
  auto* v = new QVBoxLayout(central);
  v->setContentsMargins(4, 4, 4, 4);
  lHold = new QLabel(central);
  lHold->setAlignment(Qt::AlignCenter);
  lHold->setStyleSheet("color: red; font-weight: bold;");
  v->addWidget(lHold);
  auto* info = new QWidget(central);
  auto* grid = new QHBoxLayout(info);
  grid->setContentsMargins(0, 0, 0, 0);
  // Adds a caption and an empty value label to the row and returns the value label, which
  // ShowBundle, ShowPacket and ShowAddress fill later.
  auto labelPair = [&](const char* caption) {
    grid->addWidget(new QLabel(caption, info));
    auto* l = new QLabel(info);
    l->setMinimumWidth(110);
    grid->addWidget(l);
    return l;
  };
  lBundle = labelPair("Last Bundle:");
  lPacket = labelPair("Last Packet:");
  lAddress = labelPair("Node Address:");
  grid->addStretch(1);
  v->addWidget(info);
  TossProgressBar = new QProgressBar(central);
  TossProgressBar->setRange(0, 100);
  TossProgressBar->setValue(0);
  v->addWidget(TossProgressBar);

  CONSOLEPANEL = new QWidget(central);
  CONSOLEPANEL->setObjectName("CONSOLEPANEL");
  // The panel around the console's 80 columns is as black as the console.
  QPalette black = CONSOLEPANEL->palette();
  black.setColor(QPalette::Window, Qt::black);
  CONSOLEPANEL->setPalette(black);
  CONSOLEPANEL->setAutoFillBackground(true);
  auto* cv = new QVBoxLayout(CONSOLEPANEL);
  cv->setContentsMargins(0, 0, 0, 0);
  Console = new TBColorConsole(CONSOLEPANEL);
  Console->SetRows(500);
  TBFixedFont f = Console->Font();
  // The low byte is red, the middle one green and the high one blue, so 0x00FFFF is full red and
  // green with no blue.
  f.Color = 0x00FFFF;  // yellow
  f.BkColor = clBlack;
  Console->SetFont(f);
  Console->SetScrollBars(TBScrollBarOption::sbVertical);
  Console->SetLineBreak(TBConsoleLineBreak::CRLF);
  Console->ClearScreen();
  const TCellMetrics& c = Console->Model().Cell();
  // Room for 80 columns and 20 rows. With a cell of 8 by 16 and no overhang that is 640 by 320
  // pixels.
  Console->setMinimumSize(c.Width * 80 + c.Overhang, c.Height * 20);
  cv->addWidget(Console);
  v->addWidget(CONSOLEPANEL, 1);
  setCentralWidget(central);

  const QFontMetrics fm(statusBar()->font());
  for (int i = 0; i < 3; ++i) {
    StatusPanels[i] = new QLabel(statusBar());
    // Only the last panel has a stretch factor and takes the spare width; the first two get a
    // minimum width measured from sample texts below, so short texts do not make them shrink.
    statusBar()->addWidget(StatusPanels[i], i == 2 ? 1 : 0);
  }
  StatusPanels[0]->setMinimumWidth(fm.horizontalAdvance("QQ:QQ:QQ") + 8);
  StatusPanels[1]->setMinimumWidth(fm.horizontalAdvance("QQQQ: QQQQ") + 8);

  // The labels, console and status panels must exist by now, because the processor is handed this
  // view while it is being made. The menu items do not exist yet: view methods that touch them,
  // such as ShowAbortItem and ShowTimersItem, may be called only after BuildMenus.
  dp_ = make(*this);
  dp_->SetTimers(&semaTimer_, &inTimer_, &outTimer_, &statusTimer_);
  // Only the semaphore and status timers get an interval here, 5 seconds and 1 second; none of the
  // four is started in this constructor.
  SemaphoreTimer.setInterval(5000);
  connect(&SemaphoreTimer, &QTimer::timeout, this, [this] {
    Guard("Semaphore", [this] { dp_->SemaphoreTimerTimer(); });
    // A pass that closed the window leaves no timer running behind it.
    if (closing_) SemaphoreTimer.stop();
  });
  connect(&InboundTimer, &QTimer::timeout, this,
          [this] { Guard("Inbound Check", [this] { dp_->InboundTimerTimer(); }); });
  connect(&OutboundTimer, &QTimer::timeout, this,
          [this] { Guard("Outbound Check", [this] { dp_->OutboundTimerTimer(); }); });
  StatusTimer.setInterval(1000);
  connect(&StatusTimer, &QTimer::timeout, this, [this] { dp_->StatusTimerTimer(); });
  BuildMenus();
}

TProcessServerForm::~TProcessServerForm() {
  // The timers stop before the processor is told of the end, so no tick can call into it
  // afterwards. Destroyed is called while the widgets still exist.
  SemaphoreTimer.stop();
  InboundTimer.stop();
  OutboundTimer.stop();
  StatusTimer.stop();
  dp_->Destroyed();
}

QAction* TProcessServerForm::Toggle(QMenu* menu, const char* caption, bool* mark) {
  QAction* a = menu->addAction(caption);
  a->setCheckable(true);
  // Set before the connect, so showing the initial state does not write to the flag. After that
  // the flag follows the item on every change, whether by click or by setChecked. mark is kept as
  // a plain pointer and must live as long as the item; the callers here pass fields of the
  // processor's Menu.
  a->setChecked(*mark);
  connect(a, &QAction::toggled, this, [mark](bool on) { *mark = on; });
  return a;
}

// Needs dp_, since the items take their first state from its Menu and their handlers hold a
// reference to the processor. It must run once only, as each call would add a second set of menus.
void TProcessServerForm::BuildMenus() {
  TDataProcessor& dp = *dp_;
  TDpMenu& m = dp.Menu;
  QMenu* file = menuBar()->addMenu("&File");
  miExit = file->addAction("&Exit", this, [this] { close(); });

  QMenu* queue = menuBar()->addMenu("&Queue");
  // The number given to QueueManagerClick selects the queue: 0 poll, 1 netmail, 2 echo bundle, 3
  // file and tic.
  miPollQueue = queue->addAction("&Poll Queue ...", QKeySequence("Ctrl+Q"), this,
                                 [this, &dp] { Guard("Menu", [&dp] { dp.QueueManagerClick(0); }); });
  miNetmailQueue =
      queue->addAction("&Netmail Queue ...", this, [this, &dp] { Guard("Menu", [&dp] { dp.QueueManagerClick(1); }); });
  miEchoBundleQueue = queue->addAction("&Echo Bundle Queue ...", this,
                                       [this, &dp] { Guard("Menu", [&dp] { dp.QueueManagerClick(2); }); });
  miFileTicQueue =
      queue->addAction("&File/Tic Queue ...", this, [this, &dp] { Guard("Menu", [&dp] { dp.QueueManagerClick(3); }); });

  QMenu* opt = menuBar()->addMenu("Options");
  miMinimizeOnStartup = Toggle(opt, "Minimize on Startup", &m.MinimizeStartup);
  miHideLogWindow = Toggle(opt, "&Hide Log Window", &m.HideLog);
  // A second handler beside the one from Toggle: that one stores the flag, this one hides or shows
  // the console panel at once.
  connect(miHideLogWindow, &QAction::toggled, this, [this](bool on) { CONSOLEPANEL->setVisible(!on); });
  miClearLogWindow = opt->addAction("Clear Log Window", this, [this] { ClearConsole(); });
  miHoldSemaProcessing = opt->addAction("Hold Semaphore Processing");
  miHoldSemaProcessing->setShortcut(QKeySequence("Ctrl+H"));
  miHoldSemaProcessing->setCheckable(true);
  // The processor decides the mark (a hold by file may stay after a No).
  connect(miHoldSemaProcessing, &QAction::triggered, this, [this, &dp] {
    // Qt has already flipped the mark when triggered arrives, so it is first put back to the
    // processor's state. The click handler then decides, and the mark changes through
    // ShowHoldChecked. setChecked emits toggled but not triggered, so this handler does not call
    // itself.
    miHoldSemaProcessing->setChecked(dp.Menu.Hold);
    dp.miHoldSemaProcessingClick();
  });
  miBadMailFileManager = opt->addAction("Bad Mail/File Manager ...", QKeySequence("Ctrl+B"), this,
                                        [this, &dp] { Guard("Menu", [&dp] { dp.miBadMailFileManagerClick(); }); });
  opt->addSeparator();
  miScanNetmail = opt->addAction("Scan for new &Netmail", QKeySequence("Ctrl+N"), this,
                                 [this, &dp] { Guard("Menu", [&dp] { dp.NetmailRun(); }); });
  miScanEcho = opt->addAction("&Scan/Export New Echo Mail", QKeySequence("Ctrl+S"), this,
                              [this, &dp] { Guard("Menu", [&dp] { dp.EchoScanRun(); }); });
  miEchoTosser =
      opt->addAction("&Import/Toss Echo Mail", this, [this, &dp] { Guard("Menu", [&dp] { dp.MenuToss(); }); });
  miTicProcessor =
      opt->addAction("Check for new &TIC Files", this, [this, &dp] { Guard("Menu", [&dp] { dp.MenuTic(); }); });
  miCheckforPretossPassthruMail = opt->addAction("Check for Pretoss/Passthru Mail", this,
                                                 [this, &dp] { Guard("Menu", [&dp] { dp.PassThruRun(); }); });
  miProcessTICFileAnnouncements = opt->addAction("Process TIC File &Announcements", this,
                                                 [this, &dp] { Guard("Menu", [&dp] { dp.MenuAnnounce(); }); });
  miCheckfornewNANOfiles = opt->addAction("Check for new &NANO files", this,
                                          [this, &dp] { Guard("Menu", [&dp] { dp.NetworkUpdateRun(); }); });

  QMenu* dbg = menuBar()->addMenu("&Debug");
  QMenu* verbose = dbg->addMenu("Verbose Logs");
  miVerboseImportLog = Toggle(verbose, "Echo Mail &Tosser", &m.VerboseImport);
  miVerboseExportLog = Toggle(verbose, "Echo Mail &Scanner", &m.VerboseExport);
  miVerboseNetScanLog = Toggle(verbose, "&Netmail Scanner", &m.VerboseNetScan);
  miVerboseRouterScanLog = Toggle(verbose, "&Route Scanner", &m.VerboseRouter);
  miVerboseQueScanLog = Toggle(verbose, "&Queue Scanner", &m.VerboseQue);
  miSkipAllDupeChecking = Toggle(dbg, "Skip All &Dupe Checking", &m.SkipDupes);
  miSkipBadDateChecking = Toggle(dbg, "Skip &Bad Date Checking", &m.SkipBadDates);
  miCompressPackets = Toggle(dbg, "&Compress Packets", &m.CompressPackets);
  miCompressPackets->setVisible(false);
  miEnableSpawnWindow = Toggle(dbg, "View &Archiver Window", &m.ViewArchiver);
  dbg->addSeparator();
  miSetLastPointersHigh = dbg->addAction("Set Last Pointers &High ...", this,
                                         [this, &dp] { Guard("Menu", [&dp] { dp.miSetLastPointersHighClick(); }); });
  miSetLastPointersLow = dbg->addAction("Set Last Pointers &Low ...", this,
                                        [this, &dp] { Guard("Menu", [&dp] { dp.miSetLastPointersLowClick(); }); });
  miSetLastPointersLow->setVisible(true);
  miTimers = dbg->addAction("&Timers Enabled");
  miTimers->setCheckable(true);
  // Connected to triggered, which only the user's choice emits, so the setChecked here and the one
  // in ShowTimersItem do not run miTimersClick again.
  connect(miTimers, &QAction::triggered, this, [this, &dp] {
    dp.miTimersClick();
    miTimers->setChecked(dp.Menu.Timers);
  });
  miAbortDivider = dbg->addSeparator();
  miAbort = dbg->addAction("Abort Processor");
  miAbort->setShortcut(QKeySequence("Ctrl+Z"));
  miAbort->setCheckable(true);
  connect(miAbort, &QAction::toggled, this, [&m](bool on) { m.Abort = on; });
  // The item and its divider stay hidden until the processor calls ShowAbortItem.
  miAbort->setVisible(false);
  miAbortDivider->setVisible(false);

  QMenu* help = menuBar()->addMenu("&Help");
  miUsingKZECHO = help->addAction("&Using KZECHO", this, [] { ShowHelp(kHelpFile, 60100); });
  miTechnicalSupport = help->addAction("&Technical Support", this, [] { ShowHelp(kHelpFile, 60300); });
  miAboutKZECHO = help->addAction("&About KZECHO", this, [] {
    TAboutData d{};
    d.HelpContext = 60100;
    d.Product = "Vantorim Ravelo/Win/Brakken5!";
    d.Version = "3.0pr";
    ShowAboutData(d);
  });

  // The managers' windows come with their own work; until then the items wait.
  SetWindowFactory(nullptr);
}

// Passing nullptr greys out the five manager items, so they cannot be chosen while no factory is
// there to open their windows. The factory is not owned: it must outlive its use or be replaced
// with nullptr first.
void TProcessServerForm::SetWindowFactory(TDpWindowFactory* factory) {
  dp_->Windows = factory;
  for (QAction* a : {miPollQueue, miNetmailQueue, miEchoBundleQueue, miFileTicQueue, miBadMailFileManager})
    a->setEnabled(factory != nullptr);
}

bool TProcessServerForm::FormCreate() {
  const bool ok = dp_->Create();
  if (ok) RestoreFormPosition(this, TDataProcessor::kPlaceName, TFirstPlace::Centred);
  // The menus were built before Create ran, so the mark is set again from the flag as Create left
  // it.
  miMinimizeOnStartup->setChecked(dp_->Menu.MinimizeStartup);
  // Create can succeed and StartFailed still be set; both must be right for the caller to go on.
  return ok && !dp_->StartFailed;
}

// ---- view -----------------------------------------------------------------------------------

void TProcessServerForm::Write(const std::string& text) { Console->WriteStr(text); }

// Runs waiting events, timer ticks and menu commands included, so the processor can be entered
// again from within the work that called this.
void TProcessServerForm::ProcessMessages() { QApplication::processEvents(); }

void TProcessServerForm::ClearConsole() { Console->ClearScreen(); }

void TProcessServerForm::ShowHold(const std::string& text) { lHold->setText(Q(text)); }

void TProcessServerForm::ShowBundle(const std::string& text) { lBundle->setText(Q(text)); }

void TProcessServerForm::ShowPacket(const std::string& text) { lPacket->setText(Q(text)); }

void TProcessServerForm::ShowAddress(const std::string& text) { lAddress->setText(Q(text)); }

void TProcessServerForm::ShowProgress(int position) { TossProgressBar->setValue(position); }

void TProcessServerForm::ShowStatus(int panel, const std::string& text) {
  // A panel number outside 0 to 2 is ignored.
  if (panel >= 0 && panel < 3) StatusPanels[panel]->setText(Q(text));
}

void TProcessServerForm::ShowAbortItem(bool visible) {
  // Unchecking emits toggled if the item was checked, which clears Menu.Abort. This happens on
  // showing as well as on hiding, so an abort asked for in one run does not carry over into the
  // next.
  miAbort->setChecked(false);
  miAbort->setVisible(visible);
  miAbortDivider->setVisible(visible);
}

void TProcessServerForm::ShowTimersItem(bool on) {
  miTimers->setEnabled(on);
  miTimers->setChecked(on);
  miTimers->setVisible(on);
}

void TProcessServerForm::ShowHoldChecked(bool on) { miHoldSemaProcessing->setChecked(on); }

// The leading :: picks the library function; without it the method would call itself without end.
// The same holds for the other dialog methods below.
bool TProcessServerForm::AskYesNo(const std::string& text) { return ::AskYesNo(text); }

bool TProcessServerForm::AskWarningYesNo(const std::string& text) { return ::AskWarningYesNo(text); }

void TProcessServerForm::ShowMessage(const std::string& text) { ::ShowMessage(text); }

void TProcessServerForm::Beep() { QApplication::beep(); }

bool TProcessServerForm::QueryShutDown(const std::string& text, const std::string& caption, int32_t colour) {
  return ::QueryShutDown(text, caption, colour);
}

void TProcessServerForm::CloseWindow() {
  // After the handler that asked for it has returned.
  QTimer::singleShot(0, this, [this] { close(); });
}

void TProcessServerForm::ProgressOpen(const std::string& title, int max) {
  // Override cursors form a stack, so each ProgressOpen needs exactly one ProgressClose. A second
  // open without a close would leave the wait cursor on and lose the pointer to the first progress
  // window.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  progress_ = new TProgressForm(this);
  progress_->setWindowFlags(Qt::Dialog);
  progress_->SetTitle(title);
  progress_->SetRange(0, max);
  progress_->show();
}

void TProcessServerForm::ProgressStep(int position) {
  if (progress_) progress_->SetPosition(position);
}

void TProcessServerForm::ProgressClose() {
  // Without an open window there is no cursor to restore either, so a surplus close changes
  // nothing.
  if (!progress_) return;
  QApplication::restoreOverrideCursor();
  delete progress_;
  progress_ = nullptr;
}

void TProcessServerForm::closeEvent(QCloseEvent* e) {
  // A repeated close is accepted at once, so the question and the shutdown steps below run only
  // once.
  if (closing_) {
    e->accept();
    return;
  }
  // Asked before anything is stopped, so after a refusal the window and its timers carry on as
  // they were.
  if (!dp_->CloseQuery()) {
    e->ignore();
    return;
  }
  // Set before ShutdownSteps, so a close that arrives while they run takes the short way above.
  // The semaphore tick also reads it to stop its own timer.
  closing_ = true;
  SemaphoreTimer.stop();
  InboundTimer.stop();
  OutboundTimer.stop();
  dp_->ShutdownSteps();
  // Saved under the same name that FormCreate restores from; change both together or the window
  // loses its place.
  SaveFormPosition(this, TDataProcessor::kPlaceName);
  SaveTestShot(this, "kzecho closed");
  e->accept();
}

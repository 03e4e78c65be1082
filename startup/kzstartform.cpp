/*
 * Builds the start-up window with its options dialog and drives one start from count-down to
 * close. The first show reads the stored settings and the host directory, then lets a one-second
 * timer count down. At zero, RunStartup hands the caller's parts, this window and the log to a
 * TStartupRun and stays inside its Run call, which reaches back through the view, clock and
 * console interfaces. The dialog edits settings_, the run receives it and closing the window
 * writes it to the registry. Cancel and close reach an active run through run_, which is set only
 * while RunStartup is on the stack.
 */
#include "startup/kzstartform.h"

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

#include "common/win32lib.h"
#include "gui/asklib.h"
#include "gui/bconsole.h"
#include "gui/entrylib.h"
#include "gui/helpservice.h"
#include "gui/qtformpos.h"
#include "gui/testseams.h"
#include "gui/whereisqo.h"
#include "platform/registry.h"

namespace {
// The start-up's help pages.
constexpr const char* kHelpFile = "KZSTART.HLP";
}  // namespace

// ---- the options dialog ----

TMachinedefineForm::TMachinedefineForm(const std::string& computerName, bool useQOUUCP, QWidget* parent)
    : QDialog(parent) {
  setObjectName("MachinedefineForm");
  setWindowTitle(kCaption);
  setWindowFlags(Qt::Dialog | Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  auto* v = new QVBoxLayout(this);

  auto* nameRow = new QHBoxLayout;
  nameRow->addWidget(new QLabel("Local Computer Name:", this));
  lComputerName = new QLabel(QString::fromStdString(computerName), this);
  lComputerName->setObjectName("lComputerName");
  nameRow->addWidget(lComputerName, 1);
  v->addLayout(nameRow);

  auto box = [&](const char* name, const QString& caption) {
    auto* b = new QCheckBox(caption, this);
    b->setObjectName(name);
    return b;
  };
  const QString gateway = useQOUUCP ? "QOUUCP" : "QOMAIL";
  cbQOServer = box("cbQOServer", "Start QOSERVER on this local machine");
  cbQoOnline = box("cbQoOnline", "Start QOONLINE on this local machine");
  // The gateway's caption with "/QOUUCP" is spelled as the original wrote it.
  cbQoUUCP = box("cbQoUUCP", useQOUUCP ? "Start QOUUCP on this local macine" : "Start QOMAIL on this local machine");
  cbQOSMTP = box("cbQOSMTP", "Start QOSMTP on this local machine");
  cbKzOnline = box("cbKzOnline", "Start KZONLINE on this local machine");
  cbKzECHO = box("cbKzECHO", "Start KZECHO on this local machine");
  cbKzTOOLS = box("cbKzTOOLS", "Start KZTOOLS on this local machine");
  cbMinQoOnline = box("cbMinQoOnline", "Minimize QOONLINE");
  cbMinQOUUCP = box("cbMinQOUUCP", "Minimize " + gateway);
  cbMinQOSMTP = box("cbMinQOSMTP", "Minimize QOSMTP");

  auto* grid = new QGridLayout;
  grid->addWidget(cbQOServer, 0, 0);
  grid->addWidget(cbQoOnline, 1, 0);
  grid->addWidget(cbMinQoOnline, 1, 1);
  grid->addWidget(cbQoUUCP, 2, 0);
  grid->addWidget(cbMinQOUUCP, 2, 1);
  grid->addWidget(cbQOSMTP, 3, 0);
  grid->addWidget(cbMinQOSMTP, 3, 1);
  grid->addWidget(cbKzOnline, 4, 0);
  grid->addWidget(cbKzECHO, 5, 0);
  grid->addWidget(cbKzTOOLS, 6, 0);
  v->addLayout(grid);

  auto edit = [&](const char* name) {
    auto* e = new QLineEdit(this);
    e->setObjectName(name);
    e->setMaximumWidth(60);
    // The three edits share one key handler, so a change to the filter affects the retries, the
    // delay and the count-down alike.
    new TKeyFilterEdit(e, [this](char& key) { return eSrvRetryKeyPress(key); });
    return e;
  };
  eSrvRetry = edit("eSrvRetry");
  eSrvDelay = edit("eSrvDelay");
  eCountDown = edit("eCountDown");
  auto* values = new QGridLayout;
  values->addWidget(new QLabel("Login Check Retries", this), 0, 0);
  values->addWidget(eSrvRetry, 0, 1);
  values->addWidget(new QLabel("Wait for Server Delay", this), 1, 0);
  values->addWidget(eSrvDelay, 1, 1);
  values->addWidget(new QLabel("After Startup Delay", this), 1, 2);
  values->addWidget(new QLabel("Startup Countdown:", this), 2, 0);
  values->addWidget(eCountDown, 2, 1);
  values->setColumnStretch(3, 1);
  v->addLayout(values);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  Button1 = new QPushButton("OK", this);
  Button2 = new QPushButton("Cancel", this);
  Button3 = new QPushButton("Help", this);
  Button1->setDefault(true);
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  buttons->addWidget(Button3);
  v->addLayout(buttons);
  // bEditClick stores the answers only for the result 1. The 2 of Cancel, or another result,
  // leaves the settings as they were.
  connect(Button1, &QPushButton::clicked, this, [this] { done(1); });
  connect(Button2, &QPushButton::clicked, this, [this] { done(2); });
  // The start-up has one help page: its contents.
  connect(Button3, &QPushButton::clicked, this, [] { ShowHelpContents(kHelpFile); });
  InstallHelpKey(this, kHelpFile);
}

bool TMachinedefineForm::eSrvRetryKeyPress(char& key) { return DigitKeyFilter(key); }

// LoadQOUUCP and MinQOUUCP stand for the mail gateway whichever program it is: without /QOUUCP the
// same two flags appear under the QOMAIL captions.
void TMachinedefineForm::Load(const TKZStartSettings& s) {
  cbQOServer->setChecked(s.LoadQOServer);
  cbQoOnline->setChecked(s.LoadQOOnline);
  cbQoUUCP->setChecked(s.LoadQOUUCP);
  cbQOSMTP->setChecked(s.LoadQOSMTP);
  cbKzOnline->setChecked(s.LoadKZOnline);
  cbKzECHO->setChecked(s.LoadKZEcho);
  cbKzTOOLS->setChecked(s.LoadKZTools);
  cbMinQoOnline->setChecked(s.MinQOONLINE);
  cbMinQOUUCP->setChecked(s.MinQOUUCP);
  cbMinQOSMTP->setChecked(s.MinQOSMTP);
  eSrvRetry->setText(QString::number(s.QoServerRetry));
  eSrvDelay->setText(QString::number(s.QoServerDelay));
  eCountDown->setText(QString::number(s.CountDown));
}

// Overwrites only the fields that have a control. Others, such as QOServerData and QOServerSeed,
// keep their values, so the caller must pass its current settings and not a fresh structure.
void TMachinedefineForm::Store(TKZStartSettings& s) const {
  s.LoadQOServer = cbQOServer->isChecked();
  s.LoadQOOnline = cbQoOnline->isChecked();
  s.LoadQOUUCP = cbQoUUCP->isChecked();
  s.LoadQOSMTP = cbQOSMTP->isChecked();
  s.LoadKZOnline = cbKzOnline->isChecked();
  s.LoadKZEcho = cbKzECHO->isChecked();
  s.LoadKZTools = cbKzTOOLS->isChecked();
  s.MinQOONLINE = cbMinQoOnline->isChecked();
  s.MinQOUUCP = cbMinQOUUCP->isChecked();
  s.MinQOSMTP = cbMinQOSMTP->isChecked();
  s.QoServerRetry = EditFieldValue(eSrvRetry->text().toStdString(), 5);
  s.QoServerDelay = EditFieldValue(eSrvDelay->text().toStdString(), 5);
  s.CountDown = EditFieldValue(eCountDown->text().toStdString(), 6);
}

// ---- the start-up window ----

TKZStartForm::TKZStartForm(TParts parts, std::string root, std::string computerName, bool useQOUUCP, QWidget* parent)
    : QWidget(parent),
      parts_(parts),
      root_(std::move(root)),
      computerName_(std::move(computerName)),
      useQOUUCP_(useQOUUCP),
      log_("", this) {
  // With no clock from the caller the window serves as its own, and the run's pauses and waits
  // become the event loops of Pause and Wait below.
  if (!parts_.Clock) parts_.Clock = this;
  setObjectName("KZStartForm");
  setWindowTitle(kCaption);
  setWindowFlags(Qt::Window | Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  InstallHelpKey(this, kHelpFile);
  auto* v = new QVBoxLayout(this);

  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  Panel1->setFrameShape(QFrame::StyledPanel);
  auto* grid = new QGridLayout(Panel1);
  auto box = [&](const char* name, const char* caption, TStartupBox which, int row, int col) {
    auto* b = new QCheckBox(caption, Panel1);
    b->setObjectName(name);
    grid->addWidget(b, row, col);
    // The enum value is the index, and boxes_ holds 7 pointers. A further TStartupBox value needs
    // a larger array, and a value without a box here would leave a null pointer for ProgramReady
    // to follow.
    boxes_[size_t(which)] = b;
    return b;
  };
  cbQOServer = box("cbQOServer", "Brakken Server Started", TStartupBox::QOServer, 0, 0);
  cbQOOnline = box("cbQOOnline", "Brakken Online Started", TStartupBox::QOOnline, 1, 0);
  cbQOUUCP = box("cbQOUUCP", "Brakken Internet/UUCP Started", TStartupBox::QOUUCP, 2, 0);
  cbQOSMTP = box("cbQOSMTP", "Brakken Internet/SMTP Started", TStartupBox::QOSMTP, 3, 0);
  cbKZPServe = box("cbKZPServe", "Vantorim Ravelo Mail/File Processor Started", TStartupBox::KZPServe, 0, 1);
  cbKZOnline = box("cbKZOnline", "Vantorim Ravelo Online Started", TStartupBox::KZOnline, 1, 1);
  cbKZtools = box("cbKZtools", "Vantorim Ravelo Tools Started", TStartupBox::KZTools, 2, 1);
  // Display only.
  Panel1->setEnabled(false);
  v->addWidget(Panel1);

  Panel2 = new QFrame(this);
  Panel2->setObjectName("Panel2");
  auto* cv = new QVBoxLayout(Panel2);
  cv->setContentsMargins(0, 0, 0, 0);
  wcc = new TBColorConsole(Panel2);
  wcc->setObjectName("wcc");
  SetUpLogConsole(wcc, 100, 80, kNoteColor, kConsoleBack);
  // Keeps room for 80 by 16 character cells however small the window is made.
  wcc->setMinimumSize(wcc->SizeForCells(80, 16));
  cv->addWidget(wcc);
  v->addWidget(Panel2, 1);

  auto* buttons = new QHBoxLayout;
  CancelButton = new QPushButton("CANCEL STARTUP", this);
  CancelButton->setObjectName("CancelButton");
  bEdit = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogDetailedView), "&Edit Startup", this);
  bEdit->setObjectName("bEdit");
  buttons->addWidget(CancelButton);
  buttons->addStretch(1);
  buttons->addWidget(bEdit);
  v->addLayout(buttons);
  connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });
  connect(bEdit, &QPushButton::clicked, this, [this] { bEditClick(); });

  // Each firing is one step of the count-down; the timer repeats until something stops it.
  Timer1.setInterval(1000);
  connect(&Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  // Comes last because it enables bEdit and starts Timer1, so the button and the timer's
  // connection must exist by now.
  FormCreate();
}

// Runs while the QWidget base still exists, so FormDestroy can still read the window's position.
TKZStartForm::~TKZStartForm() { FormDestroy(); }

// Sets the state that holds until the first show. The count of 6 and the default settings are
// provisional: FormShow replaces them with the stored ones.
void TKZStartForm::FormCreate() {
  running_ = false;
  cancel_ = false;
  countDown_.Restart(6);
  bEdit->setEnabled(true);
  settings_ = TKZStartSettings{};
  // The log lives in the installation root, which KZSTART never leaves.
  std::string dir = root_;
  // Adds the slash only where it is missing: "/inst" gives "/inst/KZSTART.LOG" and "/" gives
  // "/KZSTART.LOG". An empty root stays empty, which makes the log name relative to the current
  // directory.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  log_ = TStartupLog(dir + "KZSTART.LOG", this);
  Timer1.start();
}

// Qt sends a show event again when a hidden window is shown once more. shown_ lets only the first
// through, so the log header and the first-run questions come once; it also tells FormDestroy that
// there is a position to save.
void TKZStartForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  shown_ = true;
  FormShow();
}

void TKZStartForm::FormShow() {
  // The count-down waits for the first run's questions: a run behind an open
  // dialog would start without the answers.
  Timer1.stop();
  RestoreFormPosition(this, kPositionKey, TFirstPlace::Centred);
  // The error is kept and reported further down, so that its message follows the log header. The
  // count-down restarts only after this read because its length is one of the settings.
  const uint32_t regError = ReadKZStartSettings(settings_);
  countDown_.Restart(settings_.CountDown);
  std::string home;
  hostDir_ = GetHostHomeDir(false, home, DefaultHostDir);

  log_.WriteHeader();
  log_.ConsoleNote("Computer Name   : " + computerName_);
  log_.ConsoleNote("Current path    : " + root_);
  log_.ConsoleNote("Brakken path    : " + hostDir_);
  log_.ConsoleNote("KZSTART Logfile : " + log_.LogPath());
  log_.ConsoleNote(IsWindowsNT() ? "Win32 Platform  : Windows NT" : "Win32 Platform  : Windows 95");
  // The installation may have been made before the host's folder was known.
  std::string cfgFile = root_;
  if (!cfgFile.empty() && cfgFile.back() != '/') cfgFile += '/';
  cfgFile += "SYSTEM/KZCFG.STD";
  // Needs both a known host directory and an existing configuration file; if either is missing,
  // the step is passed over without a message.
  if (!hostDir_.empty() && ::access(cfgFile.c_str(), F_OK) == 0) {
    std::string why;
    // A directory that is already set is left without a note. The two failures share one message,
    // with the reason taken from why, and neither stops the start.
    switch (FillHostMainDir(cfgFile, hostDir_, why)) {
      case THostMainDirFill::Filled:
        log_.ConsoleNote("Brakken path stored as the host main directory of " + cfgFile);
        break;
      case THostMainDirFill::TooLong:
      case THostMainDirFill::Failed:
        log_.ConsoleError("The host main directory is not stored: " + why);
        break;
      case THostMainDirFill::AlreadySet:
        break;
    }
  }
  if (regError != 0) {
    // The run goes on with the defaults; the operator sees why.
    log_.ConsoleError("Startup settings unreadable (registry error " + std::to_string(regError) +
                      "): " + plat::RegProblemText());
  }
  // bEditClick starts the timer itself, so only the other branch does so here. closed_ is tested
  // because the window may have been closed while this method ran, and a restarted timer would
  // begin a run for it.
  if (!KZStartKeyExists()) {
    log_.ConsoleNote("First time startup setup");
    bEditClick();  // restarts the count-down when answered
  } else if (!closed_) {
    Timer1.start();
  }
}

// The text is written before the test for zero, so the last step of the count is shown as well.
void TKZStartForm::Timer1Timer() {
  std::string text;
  const bool zero = countDown_.Tick(text);
  log_.ConsoleCount(text);
  if (!zero) return;
  // The timer must stop before the run: RunStartup does not return until the run ends, and event
  // loops inside it would let another tick start a second run.
  Timer1.stop();
  // The options dialog restarts the count-down when it ends, so it must not be opened from here
  // on.
  bEdit->setEnabled(false);
  RunStartup();
}

void TKZStartForm::RunStartup() {
  TStartupRun run({parts_.Host, parts_.Starter, parts_.Processes, parts_.Clock, this, &log_}, settings_);
  run.Root = root_;
  run.HostDir = hostDir_;
  run.ProgramDir = ProgramDir;
  run.ComputerName = computerName_;
  run.UseQOUUCP = useQOUUCP_;
  // Lends the handlers a pointer to a local object. It must be cleared before this method returns,
  // or a later Cancel or close would use a run that no longer exists.
  run_ = &run;
  running_ = true;
  // cancel_ is reset only in FormCreate, so a request made earlier also applies to this run.
  if (cancel_) run.RequestCancel();
  completed_ = run.Run();
  // Both flags are false until a run has ended; after that exactly one of them is true.
  runFailed_ = !completed_;
  running_ = false;
  run_ = nullptr;
}

// The button has two meanings. With no run active it closes the window; during a run it only asks
// the run to stop, and the window stays open with its log.
void TKZStartForm::CancelButtonClick() {
  if (!running_) {
    close();
    return;
  }
  cancel_ = true;
  if (run_) run_->RequestCancel();
  log_.ConsoleNote("Startup Canceled");
}

void TKZStartForm::bEditClick() {
  // Stopped while the dialog is open, so the count cannot reach zero behind it.
  Timer1.stop();
  TMachinedefineForm dlg(computerName_, useQOUUCP_, this);
  dlg.Load(settings_);
  const int r = ExecModal(dlg, TMachinedefineForm::kCaption, "", {{"OK", 1}, {"Cancel", 2}}, 0);
  if (r == 1) dlg.Store(settings_);
  // The count starts over after OK and Cancel alike: with a CountDown of 10, cancelling the dialog
  // at 3 goes back to 10. The new settings reach the registry only in FormClose.
  countDown_.Restart(settings_.CountDown);
  Timer1.start();
}

// closed_ makes the saving happen once. A repeated close skips the block but is still accepted and
// still emits Closed.
void TKZStartForm::closeEvent(QCloseEvent* event) {
  if (!closed_) {
    closed_ = true;
    // A window closed during a run ends the run at its next wait.
    if (run_) run_->RequestCancel();
    Timer1.stop();
    FormClose();
    SaveTestShot(this, "kzstart closed");
  }
  event->accept();
  emit Closed();
}

// A failed write does not keep the window open. The reason goes to standard error as well as the
// log, since the console is about to disappear.
void TKZStartForm::FormClose() {
  if (uint32_t rc = WriteKZStartSettings(settings_)) {
    const std::string why = "Startup settings not saved (registry error " + std::to_string(rc) +
                            "): " + plat::RegProblemText();
    log_.StartupLog(StartupClockText() + " " + why);
    std::fprintf(stderr, "kzstart: %s\n", why.c_str());
  }
}

void TKZStartForm::FormDestroy() {
  Timer1.stop();
  // The stored position is restored only at the first show. Saving from a window that was never
  // shown would replace it with a place nobody chose.
  if (shown_) SaveFormPosition(this, kPositionKey);
}

// ---- console, view and clock ----

void TKZStartForm::ConsoleWrite(const std::string& text, uint32_t color, uint32_t bk) {
  // Starts from the current font so that only the colours change. They stay in force for later
  // writes until the next call sets others.
  TBFixedFont f = wcc->Font();
  f.Color = color;
  f.BkColor = bk;
  wcc->SetFont(f);
  wcc->WriteStr(text);
}

void TKZStartForm::ProgramReady(TStartupBox which) {
  QCheckBox* b = Box(which);
  b->setChecked(true);
  QPalette p = b->palette();
  const QColor red = QColorOf(0x0000FF);
  // Panel1 is disabled, so its boxes are drawn with the Disabled colours; setting all three groups
  // keeps the text colour the same in every state.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::WindowText, red);
    p.setColor(group, QPalette::Text, red);
    p.setColor(group, QPalette::ButtonText, red);
  }
  b->setPalette(p);
}

void TKZStartForm::Beep() { QApplication::beep(); }

// The leading :: is needed: without it the method would call itself without end.
void TKZStartForm::ShowMessage(const std::string& text) { ::ShowMessage(text); }

// Goes through closeEvent, so the settings are saved and Closed is emitted just as when the
// operator closes the window.
void TKZStartForm::CloseWindow() { close(); }

void TKZStartForm::RememberHostServer(const std::string& data, const std::string& seed) {
  // Kept in step with the registry, so the settings held by the window do not fall behind what is
  // stored. A failed write is only reported.
  settings_.QOServerData = data;
  settings_.QOServerSeed = seed;
  // Stored at once: the next start needs it however this one ends.
  if (uint32_t rc = WriteHostServerFolders(data, seed))
    log_.ConsoleError("The Brakken! Server's data folder could not be stored (registry error " + std::to_string(rc) +
                      "): " + plat::RegProblemText());
}

void TKZStartForm::Pause(int ms) {
  // The window keeps painting; the operator's clicks wait for the next wait.
  QEventLoop loop;
  // The timer is bound to the loop as its receiver, so it cannot fire into a loop that has gone.
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
}

// Unlike Pause, this lets clicks through: Cancel and close handlers can run inside the call, so a
// cancel may have been requested by the time it returns.
void TKZStartForm::Wait(int ms) {
  // Zero or less does not sleep but still handles the events already waiting, so Cancel is noticed
  // even between steps without a delay.
  if (ms <= 0) {
    QApplication::processEvents();
    return;
  }
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

/*
 * Shows the nodelist compile in a Qt dialog, started by hand or left to run on its own after a
 * countdown. The work is done by run_, which is given this form and reports back through its
 * display methods, from PassState down to DiffProgress. CompileNodelists is called directly from a
 * button or timer handler and returns when the compile is over; meanwhile running_ and diffForm_
 * keep a second run from starting and the window from closing. In automatic mode the timer leads
 * to the diff update, then to the compile if that returned kDiffUpdated, then to the exit code and
 * close.
 */
#include "nodelist/nlform.h"

#include <sys/stat.h>

#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdio>

#include "controller/nlbrowse.h"
#include "gui/asklib.h"
#include "gui/helpservice.h"
#include "gui/qtformpos.h"
#include "gui/testseams.h"
#include "nodelist/ndiffform.h"
#include "nodelist/nodediff.h"

namespace {

// Without text interaction the label leaves mouse events to its parent, so a click on a label
// inside Panel1 still reaches the event filter of that panel. The parent owns the label.
QLabel* ValueLabel(QWidget* parent, const char* name, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setAlignment(align);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  return l;
}

void SetText(QLabel* l, const std::string& text) {
  const QString t = QString::fromLocal8Bit(text.data(), static_cast<int>(text.size()));
  if (l->text() != t) l->setText(t);
}

}  // namespace

// run_ gets this form before any widget exists, so FormCreate, the first to call run_, stands at
// the end of the constructor. A negative delay counts as 0.
TCompileForm1::TCompileForm1(const std::string& Root, bool Auto, int AutoDelaySecs, QWidget* Parent)
    : QDialog(Parent), root_(Root), auto_(Auto), delaySecs_(AutoDelaySecs < 0 ? 0 : AutoDelaySecs),
      run_(Root, *this, Auto) {
  setObjectName("CompileForm1");
  setWindowTitle(kCompilerTitle);
  setProperty("HelpContext", kHelpContext);
  auto* v = new QVBoxLayout(this);

  // The list being compiled and where the compiled files go; a click browses them.
  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  Panel1->setFrameShape(QFrame::StyledPanel);
  Panel1->setFrameShadow(QFrame::Sunken);
  Panel1->setCursor(Qt::PointingHandCursor);
  Panel1->setToolTip("Click to browse the compiled nodelist");
  Panel1->installEventFilter(this);
  auto* pg = new QGridLayout(Panel1);
  pg->addWidget(new QLabel("Current Nodelist:", Panel1), 0, 0);
  lbCurrentNodeList = ValueLabel(Panel1, "lbCurrentNodeList");
  pg->addWidget(lbCurrentNodeList, 0, 1);
  pg->addWidget(new QLabel("Output Location:", Panel1), 1, 0);
  lbOutputLocation = ValueLabel(Panel1, "lbOutputLocation");
  pg->addWidget(lbOutputLocation, 1, 1);
  pg->setColumnStretch(1, 1);
  v->addWidget(Panel1);

  auto* middle = new QHBoxLayout;
  auto* passes = new QGroupBox("Compile Passes", this);
  auto* gp = new QGridLayout(passes);
  gp->addWidget(new QLabel("<b>Pass</b>", passes), 0, 0);
  gp->addWidget(new QLabel("<b>State</b>", passes), 0, 1, Qt::AlignCenter);
  gp->addWidget(new QLabel("<b>Time</b>", passes), 0, 2, Qt::AlignRight);
  const char* passNames[3] = {"1  Read/Process Raw Nodelist Files", "2  Create Sysop and Node Index Files",
                              "3  Create Node Address Index"};
  QLabel** states[3] = {&lbPassS1, &lbPassS2, &lbPassS3};
  QLabel** times[3] = {&lbPassT1, &lbPassT2, &lbPassT3};
  for (int i = 0; i < 3; ++i) {
    gp->addWidget(new QLabel(passNames[i], passes), i + 1, 0);
    const std::string s = "lbPassS" + std::to_string(i + 1), t = "lbPassT" + std::to_string(i + 1);
    *states[i] = ValueLabel(passes, s.c_str(), Qt::AlignCenter);
    (*states[i])->setMinimumWidth((*states[i])->fontMetrics().horizontalAdvance("DISABLED") + 8);
    *times[i] = ValueLabel(passes, t.c_str(), Qt::AlignRight | Qt::AlignVCenter);
    (*times[i])->setMinimumWidth((*times[i])->fontMetrics().horizontalAdvance("99999:99") + 8);
    gp->addWidget(*states[i], i + 1, 1);
    gp->addWidget(*times[i], i + 1, 2);
  }
  middle->addWidget(passes, 1);
  auto* totals = new QGroupBox("Totals", this);
  auto* gt = new QGridLayout(totals);
  const char* totalNames[4] = {"Nodes:", "Private:", "Hold:", "Down:"};
  QLabel** totalLabels[4] = {&lbTNodes, &lbTPvt, &lbTHold, &lbTDown};
  const char* totalObjects[4] = {"lbTNodes", "lbTPvt", "lbTHold", "lbTDown"};
  for (int i = 0; i < 4; ++i) {
    gt->addWidget(new QLabel(totalNames[i], totals), i, 0);
    *totalLabels[i] = ValueLabel(totals, totalObjects[i], Qt::AlignRight | Qt::AlignVCenter);
    (*totalLabels[i])->setMinimumWidth((*totalLabels[i])->fontMetrics().horizontalAdvance("9999999") + 8);
    gt->addWidget(*totalLabels[i], i, 1);
  }
  middle->addWidget(totals);
  v->addLayout(middle);

  lbStatus = ValueLabel(this, "lbStatus");
  lbStatus->setFrameShape(QFrame::Panel);
  lbStatus->setFrameShadow(QFrame::Sunken);
  lbStatus->setMinimumWidth(lbStatus->fontMetrics().horizontalAdvance(QString(60, 'W')));
  v->addWidget(lbStatus);
  Gauge1 = new QProgressBar(this);
  Gauge1->setObjectName("Gauge1");
  Gauge1->setRange(0, 100);
  v->addWidget(Gauge1);
  lAutoStart = ValueLabel(this, "lAutoStart", Qt::AlignCenter);
  QFont bold = lAutoStart->font();
  bold.setBold(true);
  lAutoStart->setFont(bold);
  lAutoStart->setStyleSheet("color: red");
  v->addWidget(lAutoStart);

  auto* buttons = new QHBoxLayout;
  UpdateButton = new QPushButton("&Diff Update", this);
  UpdateButton->setObjectName("UpdateButton");
  bbStart = new QPushButton("&Start", this);
  bbStart->setObjectName("bbStart");
  bbCancel = new QPushButton("Cancel", this);
  bbCancel->setObjectName("bbCancel");
  bbClose = new QPushButton("Close", this);
  bbClose->setObjectName("bbClose");
  bbHelp = new QPushButton("&Help", this);
  bbHelp->setObjectName("bbHelp");
  buttons->addWidget(UpdateButton);
  buttons->addStretch(1);
  for (QPushButton* b : {bbStart, bbCancel, bbClose, bbHelp}) buttons->addWidget(b);
  v->addLayout(buttons);
  connect(UpdateButton, &QPushButton::clicked, this, [this] { UpdateButtonClick(); });
  connect(bbStart, &QPushButton::clicked, this, [this] { bbStartClick(); });
  connect(bbCancel, &QPushButton::clicked, this, [this] { bbCancelClick(); });
  connect(bbClose, &QPushButton::clicked, this, [this] { bbCloseClick(); });
  connect(bbHelp, &QPushButton::clicked, this, [this] { bbHelpClick(); });

  AutoStartTimer.setSingleShot(true);
  AutoStartTimer.setInterval(delaySecs_ * 1000);
  connect(&AutoStartTimer, &QTimer::timeout, this, [this] { AutoStartTimerTimer(); });
  InstallHelpKey(this, "KZTOOLS.HLP");
  FormCreate();
}

TCompileForm1::~TCompileForm1() = default;

void TCompileForm1::FormCreate() {
  // The configuration and the log header; without a configuration Start is
  // refused, the nodediff update still works.
  const bool haveConfig = run_.Create();
  bbStart->setEnabled(haveConfig);
}

void TCompileForm1::ResetCompileForm() {
  run_.ResetCompileForm();
  // During a run SetBusy has set the buttons; switching Cancel off here would take away the button
  // that stops it.
  if (!running_) {
    bbCancel->setEnabled(false);
    bbClose->setEnabled(true);
  }
}

void TCompileForm1::FormShow() {
  ResetCompileForm();
  lAutoStart->clear();
  if (auto_) {
    UpdateButton->hide();
    AutoStartTimer.start();
    lAutoStart->setText("*** AUTO START IN 10 Seconds ***");
  }
}

void TCompileForm1::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // Qt sends a show event each time the window is shown again; a second FormShow would reset the
  // form and start the countdown anew.
  if (shown_) return;
  shown_ = true;
  FormShow();
  // Sized after FormShow, which may hide a button, and centred after that, since the position
  // depends on the size.
  adjustSize();
  CentreOnScreen(this);
}

void TCompileForm1::AutoStartTimerTimer() {
  lAutoStart->clear();
  AutoStartTimer.stop();
  const uint8_t state = RunNodeDiffUpdate(true);
  // True to begin with, so that a compile that was not due is not passed on as a failed one.
  bool compiled = true;
  if (state == kDiffUpdated) compiled = StartCompile();
  exitCode_ = run_.ConfigLoaded() ? run_.AutoExitCode(state, compiled) : 1;
  // Both guards of closeEvent are clear by now, and the timer is no longer active, so
  // CountdownCancelled leaves the exit code alone.
  close();
}

uint8_t TCompileForm1::RunNodeDiffUpdate(bool Auto) {
  // One diff window and one task at a time; a refused call gives kDiffNothing, so the automatic
  // path compiles nothing on it.
  if (running_ || diffForm_) return kDiffNothing;
  TNodeDiffForm form(run_, Auto, this);
  // The form lives on the stack. While the pointer is set, DiffLine and DiffProgress pass the
  // run's output to it; it is cleared before form goes out of scope.
  diffForm_ = &form;
  uint8_t state = kDiffNothing;
  if (Auto) {
    SetBusy(true);
    form.show();
    pump_.Pump();
    // Only this branch takes a state from the check: the window is shown without a modal loop and
    // the check is called directly. By hand, the result stays kDiffNothing and no compile follows.
    state = form.NodeDiffCheckAll();
    SetBusy(false);
  } else {
    ExecDiffWindow(form);
  }
  diffForm_ = nullptr;
  return state;
}

int TCompileForm1::ExecDiffWindow(TNodeDiffForm& Form) {
  return ExecModal(Form, TNodeDiffForm::kCaption, "", {{"Close", 1}}, 0);
}

void TCompileForm1::UpdateButtonClick() { RunNodeDiffUpdate(false); }

void TCompileForm1::bbStartClick() { StartCompile(); }

// This only leaves a request: the window stays busy until the work returns and SetBusy(false) is
// called.
void TCompileForm1::bbCancelClick() { run_.RequestCancel(); }

void TCompileForm1::bbCloseClick() { close(); }

void TCompileForm1::bbHelpClick() { ShowHelp("KZTOOLS.HLP", kHelpContext); }

bool TCompileForm1::StartCompile() {
  if (running_) return false;
  // Start pressed during the countdown would otherwise be followed by the timer's own run.
  AutoStartTimer.stop();
  bbStart->setEnabled(false);
  SetBusy(true);
  const bool ok = run_.CompileNodelists();
  SetBusy(false);
  // A window runs one compile: Start stays disabled.
  bbStart->setEnabled(false);
  return ok;
}

// running_ changes together with the buttons: Cancel is usable just while the work runs, Close and
// Diff Update just while it does not. Start is left to the callers, as it must not come back after
// a compile.
void TCompileForm1::SetBusy(bool Busy) {
  running_ = Busy;
  bbCancel->setEnabled(Busy);
  bbClose->setEnabled(!Busy);
  UpdateButton->setEnabled(!Busy);
  if (Busy) bbCancel->setFocus();
}

void TCompileForm1::Panel1Click() {
  if (running_) return;
  // Only a compiled nodelist is browsed; without one the click does nothing.
  struct stat st {};
  const std::string data = run_.OutputDir() + "KZNLDAT.DAT";
  if (::stat(data.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  TNLBrowseForm form(run_.Config(), this);
  form.HelpFile = "KZTOOLS.HLP";
  form.Place->SetSubKey("KZNList\\NLBrowse");
  if (form.Opened()) form.Run();
}

bool TCompileForm1::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == Panel1 && Event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(Event)->button() == Qt::LeftButton) {
    Panel1Click();
    return true;
  }
  return QDialog::eventFilter(Watched, Event);
}

// A running compile keeps its window: Cancel ends it first.
void TCompileForm1::closeEvent(QCloseEvent* Event) {
  // diffForm_ counts too: that form is a local of RunNodeDiffUpdate with this window as its
  // parent, and that method still has to return here.
  if (running_ || diffForm_) {
    Event->ignore();
    return;
  }
  CountdownCancelled();
  QDialog::closeEvent(Event);
}

// Esc comes here without a close event, so the same guards stand in both. QDialog's own closeEvent
// calls reject for a visible dialog; the second CountdownCancelled then finds the timer stopped
// and does nothing.
void TCompileForm1::reject() {
  if (running_ || diffForm_) return;
  CountdownCancelled();
  QDialog::reject();
}

void TCompileForm1::CountdownCancelled() {
  // Esc or Close while /AUTO still waits: nothing was applied or compiled,
  // which the exit code must say to whoever started the run.
  if (!auto_ || !AutoStartTimer.isActive()) return;
  AutoStartTimer.stop();
  lAutoStart->clear();
  exitCode_ = run_.AutoStartCancelled();
}

// ---- what the run shows -----------------------------------------------------------

void TCompileForm1::PassState(int Pass, const std::string& State) {
  // Any number but 1 and 2 falls to the third label. The signal is sent even when the text is
  // unchanged.
  QLabel* l = Pass == 1 ? lbPassS1 : Pass == 2 ? lbPassS2 : lbPassS3;
  SetText(l, State);
  emit PassStateChanged(Pass, QString::fromStdString(State));
}

void TCompileForm1::PassTime(int Pass, const std::string& MinSec) {
  SetText(Pass == 1 ? lbPassT1 : Pass == 2 ? lbPassT2 : lbPassT3, MinSec);
}

void TCompileForm1::Counters(const TCompileCounters& C) {
  SetText(lbTNodes, std::to_string(C.TotalNodes));
  SetText(lbTPvt, std::to_string(C.Private));
  SetText(lbTHold, std::to_string(C.Hold));
  SetText(lbTDown, std::to_string(C.Down));
}

void TCompileForm1::Status(const std::string& Text) { SetText(lbStatus, Text); }

void TCompileForm1::Gauge(double Fraction) {
  // Cut down to whole percent: 0.437 becomes 43. The bar is set only when that number changes, so
  // many small steps cost one update.
  const int v = static_cast<int>(Fraction * 100);
  if (Gauge1->value() != v) Gauge1->setValue(v);
}

void TCompileForm1::CurrentList(const std::string& Path) { SetText(lbCurrentNodeList, Path); }

void TCompileForm1::OutputLocation(const std::string& Dir) { SetText(lbOutputLocation, Dir); }

void TCompileForm1::AutoNotice(const std::string& Text) { SetText(lAutoStart, Text); }

void TCompileForm1::Message(const std::string& Text) {
  if (!auto_) {
    ShowMessage(Text);
    return;
  }
  // Unattended: nothing waits for a person (the run logged the text).
  std::string t = Text;
  // The status label and the stderr message each take one line, so line ends become blanks; a CR
  // LF gives two.
  for (char& c : t)
    if (c == '\r' || c == '\n') c = ' ';
  SetText(lbStatus, t);
  std::fprintf(stderr, "kznlist: %s\n", t.c_str());
}

void TCompileForm1::DiffLine(const std::string& Text) {
  // Output that comes while no diff window is open is dropped.
  if (diffForm_) diffForm_->DiffLine(Text);
}

void TCompileForm1::DiffProgress(int Percent) {
  if (diffForm_) diffForm_->DiffProgress(Percent);
}

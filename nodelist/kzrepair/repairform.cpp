/*
 * Shows the repair window: boxes to choose databases, a console for the repair's lines, a progress
 * bar and the buttons, all driving one repair object. Start works on the GUI thread, taking the
 * ticked boxes one by one through RunChecked, which calls the matching rebuild. Lines come back
 * through the sink given to the repair object, and progress through a hook that also lets window
 * events run. That is how a Cancel click gets in mid-rebuild, so running_ guards the handlers that
 * could be entered again, and CancelRequest carries the cancel to the rebuild and to the chain of
 * boxes.
 */
#include "nodelist/kzrepair/repairform.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/logapi.h"
#include "gui/asklib.h"
#include "gui/bconsole.h"
#include "gui/helpservice.h"
#include "gui/qtformpos.h"

#include <algorithm>

// The sink handed to repair_ here captures this and writes to wcc, which is built further down.
// Nothing may make repair_ write a line before then, so FormCreate, which logs at once, is called
// near the end.
TKZRepairMainForm::TKZRepairMainForm(const std::string& Root, const std::string& SysDir, QWidget* Parent)
    : QDialog(Parent), root_(Root), sys_(SysDir),
      repair_(SysDir, [this](uint32_t colour, const std::string& text) { RepairLine(colour, text); }) {
  setObjectName("KZRepairMainForm");
  setWindowTitle(kCaption);
  // A single border with the system menu only.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setProperty("HelpContext", kHelpContext);
  auto* v = new QVBoxLayout(this);
  // Ties the window to the layout's size hint, so the user cannot resize it.
  v->setSizeConstraint(QLayout::SetFixedSize);

  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  Panel1->setFrameShape(QFrame::StyledPanel);
  auto* pv = new QVBoxLayout(Panel1);
  Label1 = new QLabel("Check the databases you wish to repair", Panel1);
  Label1->setObjectName("Label1");
  Label2 = new QLabel("NOTE: Shutdown KZONLINE, KZECHO, KZCONFIG before running repair.", Panel1);
  Label2->setObjectName("Label2");
  QFont bold = Label2->font();
  bold.setBold(true);
  Label2->setFont(bold);
  pv->addWidget(Label1);
  pv->addWidget(Label2);
  auto* boxes = new QGridLayout;
  // The boxes are children of Panel1, so disabling that panel during a run locks them all.
  const auto box = [this](const char* name, const char* caption) {
    auto* b = new QCheckBox(caption, Panel1);
    b->setObjectName(name);
    return b;
  };
  cbMasterMail = box("cbMasterMail", "Master Mail Network Database Files ");
  cbMasterFile = box("cbMasterFile", "Master File Network Database Files ");
  cbMailEcho = box("cbMailEcho", "Mail Echo Database Files ");
  cbFileEcho = box("cbFileEcho", "File Echos Database Files ");
  cbMailLink = box("cbMailLink", "Mail Node Links Database");
  cbFileLink = box("cbFileLink", "File Node Links Database");
  cbNodeBook = box("cbNodeBook", "Node Book Database");
  // Mail beside file, the node book under them.
  boxes->addWidget(cbMasterMail, 0, 0);
  boxes->addWidget(cbMasterFile, 0, 1);
  boxes->addWidget(cbMailEcho, 1, 0);
  boxes->addWidget(cbFileEcho, 1, 1);
  boxes->addWidget(cbMailLink, 2, 0);
  boxes->addWidget(cbFileLink, 2, 1);
  boxes->addWidget(cbNodeBook, 3, 0);
  pv->addLayout(boxes);
  v->addWidget(Panel1);

  Panel2 = new QFrame(this);
  Panel2->setObjectName("Panel2");
  auto* cv = new QVBoxLayout(Panel2);
  cv->setContentsMargins(0, 0, 0, 0);
  wcc = new TBColorConsole(Panel2);
  wcc->setObjectName("wcc");
  // Wide enough for a data file's path on the rebuild lines.
  SetUpLogConsole(wcc, 600, 100, kRepairYellow, clBlack);
  wcc->setFixedSize(wcc->SizeForCells(100, 20));
  cv->addWidget(wcc);
  v->addWidget(Panel2, 1);

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setRange(0, 1);
  ProgressBar1->setValue(0);
  v->addWidget(ProgressBar1);

  auto* buttons = new QHBoxLayout;
  StartButton = new QPushButton("Start", this);
  StartButton->setObjectName("StartButton");
  CancelButton = new QPushButton("Cancel", this);
  CancelButton->setObjectName("CancelButton");
  bHellp = new QPushButton("&Help", this);
  bHellp->setObjectName("bHellp");
  DeleteLogButton = new QPushButton("Delete Log", this);
  DeleteLogButton->setObjectName("DeleteLogButton");
  buttons->addWidget(StartButton);
  buttons->addWidget(CancelButton);
  buttons->addStretch(1);
  buttons->addWidget(DeleteLogButton);
  buttons->addWidget(bHellp);
  v->addLayout(buttons);
  connect(StartButton, &QPushButton::clicked, this, [this] { StartButtonClick(); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });
  connect(bHellp, &QPushButton::clicked, this, [this] { bHellpClick(); });
  connect(DeleteLogButton, &QPushButton::clicked, this, [this] { DeleteLogButtonClick(); });
  InstallHelpKey(this, "KZTOOLS.HLP");

  // The maximum is kept at 1 or more because a Qt bar with range 0 to 0 turns into a busy
  // indicator: count 0 gives maximum 1 and value 0, an empty bar. The value is capped at count,
  // since Qt ignores one outside the range. The Idle call lets clicks and repaints through while
  // the rebuild is on the stack.
  repair_.Progress = [this](int64_t position, int64_t count) {
    ProgressBar1->setMaximum(static_cast<int>(std::max<int64_t>(count, 1)));
    ProgressBar1->setValue(static_cast<int>(std::min(position, count)));
    emit RebuildProgress(current_, position);
    pump_.Idle();
  };
  repair_.OpenErrorBox = [this](const std::string& text) { ErrorMessageBox("Database Repair Error", text); };
  // Needs the console and both hooks in place, as settling old replacements may already report
  // through them.
  FormCreate();
  cbNodeBook->setFocus();
  adjustSize();
  CentreOnScreen(this);
}

void TKZRepairMainForm::FormCreate() {
  repair_.CancelRequest = false;
  CancelButton->setText("Close");
  logFile_ = root_ + "kzrepair.log";
  // Set before the first note, so that the title and directory lines go to this log.
  SetLogFileName(logFile_);
  repair_.RepairNote(std::string("# ") + kTitle);
  repair_.RepairNote("# System Directory: " + sys_);
  // A replacement a killed run left half done is settled before anything else,
  // then an echo change a killed program left (when its databases open).
  repair_.RecoverInterruptedReplaces();
  repair_.FinishEchoChanges();
}

// Receives each line of the repair object. The font is set only when the colour differs from the
// current one, so a run of lines in one colour sets it once.
void TKZRepairMainForm::RepairLine(uint32_t Colour, const std::string& Text) {
  TBFixedFont f = wcc->Font();
  if (f.Color != Colour) {
    f.Color = Colour;
    wcc->SetFont(f);
  }
  wcc->WriteStr(Text + "\r\n");
}

// Uses the third check state as the mark for "rebuilt". RunChecked skips a box in that state, so
// another Start does not repeat the work; one click moves it from partly checked to checked and
// chooses it again.
void TKZRepairMainForm::MarkFinished(QCheckBox* Box) {
  QPalette p = Box->palette();
  p.setColor(QPalette::WindowText, Qt::red);
  p.setColor(QPalette::ButtonText, Qt::red);
  Box->setPalette(p);
  Box->setTristate(true);
  Box->setCheckState(Qt::PartiallyChecked);
}

// The result says whether to go on, not whether the rebuild worked: an unticked box and a failed
// rebuild both give true, and only a cancel gives false and ends the && chain. A failed box stays
// checked, so the next Start tries it again.
bool TKZRepairMainForm::RunChecked(QCheckBox* Box, const char* Database, const std::function<bool()>& Rebuild) {
  if (Box->checkState() != Qt::Checked) return true;
  current_ = Database;
  ProgressBar1->setValue(0);
  if (Rebuild()) MarkFinished(Box);
  current_.clear();
  return !repair_.CancelRequest;
}

void TKZRepairMainForm::StartButtonClick() {
  if (running_) return;
  // Set before any events are pumped, as a second Start arriving from the pump would otherwise
  // nest another run inside this one.
  running_ = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  repair_.CancelRequest = false;
  StartButton->setEnabled(false);
  DeleteLogButton->setEnabled(false);
  Panel1->setEnabled(false);
  CancelButton->setText("Cancel");
  // Lets the disabled controls and the Cancel caption be drawn before the first rebuild takes over
  // the thread.
  pump_.Pump();
  // With every database chosen (as /ALL does) and rebuilt, a change marker
  // that cannot be read is set aside at the end.
  const auto boxes = {cbNodeBook, cbMasterMail, cbMailEcho, cbMailLink, cbMasterFile, cbFileEcho, cbFileLink};
  // Taken before the run, because MarkFinished changes the states it reads. It also keeps a box
  // the user clicked into the partly checked state from counting as rebuilt in this run.
  bool all = true;
  for (QCheckBox* box : boxes) all = all && box->checkState() == Qt::Checked;
  // In this order, stopping at once when a cancel came during a rebuild.
  RunChecked(cbNodeBook, "Node Book", [this] { return repair_.RebuildNodeBook(); }) &&
      RunChecked(cbMasterMail, "Master Mail", [this] { return repair_.RebuildMasterList(1); }) &&
      RunChecked(cbMailEcho, "Mail Echo Database", [this] { return repair_.RebuildMailEchoes(); }) &&
      RunChecked(cbMailLink, "Mail link Database", [this] { return repair_.RebuildEchoLinks(1); }) &&
      RunChecked(cbMasterFile, "Master File", [this] { return repair_.RebuildMasterList(2); }) &&
      RunChecked(cbFileEcho, "File Echo Database", [this] { return repair_.RebuildFileEchoes(); }) &&
      RunChecked(cbFileLink, "File link Database", [this] { return repair_.RebuildEchoLinks(2); });
  // With seven boxes ticked and one rebuild failing, that box is still checked, so this ends false
  // and an unreadable marker is not set aside.
  bool rebuilt = all;  // each box a rebuild finished is marked so
  for (QCheckBox* box : boxes) rebuilt = rebuilt && box->checkState() == Qt::PartiallyChecked;
  if (!repair_.CancelRequest) repair_.FinishEchoChanges(rebuilt);
  repair_.RepairNote(repair_.CancelRequest ? "Repair Cancelled!" : "* Repair completed!");
  // Cleared only after the closing note has been chosen from it.
  repair_.CancelRequest = false;
  StartButton->setEnabled(true);
  DeleteLogButton->setEnabled(true);
  Panel1->setEnabled(true);
  CancelButton->setText("Close");
  QApplication::restoreOverrideCursor();
  running_ = false;
}

// Closes the window when idle. During a run it only raises the flag and returns to the rebuild
// that pumped the click; RunChecked sees the flag once that rebuild returns.
void TKZRepairMainForm::CancelButtonClick() {
  if (!running_) {
    close();
    return;
  }
  repair_.CancelRequest = true;
  repair_.RepairAlert("** CANCELLED: Wait for best moment **");
}

void TKZRepairMainForm::bHellpClick() { ShowHelp("KZTOOLS.HLP", kHelpContext); }

void TKZRepairMainForm::DeleteLogButtonClick() {
  if (running_) return;
  repair_.DeleteLog(logFile_, kTitle);
}

void TKZRepairMainForm::ErrorMessageBox(const std::string& Caption, const std::string& Text) {
  AskMessageBox(Caption, Text, MB_OK | MB_ICONERROR);
}

// The window stays while a rebuild runs: Cancel ends it first.
void TKZRepairMainForm::closeEvent(QCloseEvent* Event) {
  if (running_) {
    Event->ignore();
    return;
  }
  QDialog::closeEvent(Event);
}

// Escape reaches a QDialog here without a close event, so the running check is needed in this
// place too.
void TKZRepairMainForm::reject() {
  if (!running_) QDialog::reject();
}

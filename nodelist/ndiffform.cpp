/*
 * Runs the nodediff update behind a dialog with a colour console, a progress bar and buttons.
 * NodeDiffCheckAll hands the address of cancel_ to the compile run and blocks until the update
 * returns; text and percentages reach the window through DiffLine and DiffProgress. running_ marks
 * that span: it refuses a second start and keeps Escape and the close box from ending the dialog.
 * auto_ decides which buttons work at first and whether Cancel also ends the whole run.
 */
#include "nodelist/ndiffform.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/bconsole.h"
#include "gui/helpservice.h"
#include "gui/qtformpos.h"
#include "nodelist/nlrun.h"
#include "nodelist/nodediff.h"

namespace {

constexpr uint32_t kYellow = 0x00FFFF;

}  // namespace

TNodeDiffForm::TNodeDiffForm(TCompileRun& Run, bool Auto, QWidget* Parent)
    : QDialog(Parent), run_(Run), auto_(Auto) {
  setObjectName("NodeDiffForm");
  setWindowTitle(kCaption);
  // The tool-window border: a title and a close box, nothing to minimise.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setProperty("HelpContext", kHelpContext);
  auto* v = new QVBoxLayout(this);
  wcc = new TBColorConsole(this);
  wcc->setObjectName("wcc");
  // Wide enough for the raw directory's paths on the update's lines.
  SetUpLogConsole(wcc, 400, 100, kYellow, clBlack);
  wcc->setMinimumSize(wcc->SizeForCells(100, 20));
  v->addWidget(wcc, 1);
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  v->addWidget(ProgressBar1);
  auto* buttons = new QHBoxLayout;
  StartButton = new QPushButton("&Start", this);
  StartButton->setObjectName("StartButton");
  CancelButton = new QPushButton("Cancel", this);
  CancelButton->setObjectName("CancelButton");
  CloseButton = new QPushButton("Close", this);
  CloseButton->setObjectName("CloseButton");
  Help = new QPushButton("Help", this);
  Help->setObjectName("Help");
  for (QPushButton* b : {StartButton, CancelButton, CloseButton}) buttons->addWidget(b);
  buttons->addStretch(1);
  buttons->addWidget(Help);
  v->addLayout(buttons);
  connect(StartButton, &QPushButton::clicked, this, [this] { StartButtonClick(); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });
  // done() bypasses reject() and its running_ test, so the disabled state of this button is what
  // holds it back during an update.
  connect(CloseButton, &QPushButton::clicked, this, [this] { done(1); });
  connect(Help, &QPushButton::clicked, this, [this] { HelpClick(); });
  InstallHelpKey(this, "KZTOOLS.HLP");
  // Must come last: it enables and disables the buttons made above and sizes the finished layout.
  FormCreate();
}

void TNodeDiffForm::FormCreate() {
  cancel_.store(false);
  StartButton->setEnabled(!auto_);
  CloseButton->setEnabled(!auto_);
  CancelButton->setEnabled(auto_);
  (auto_ ? CancelButton : StartButton)->setDefault(true);
  adjustSize();
  CentreOnScreen(this);
}

// cancel_ is cleared before the run, so a Cancel left from an earlier update does not stop this
// one. A nested call returns at once and leaves the running update's flags alone.
uint8_t TNodeDiffForm::NodeDiffCheckAll() {
  if (running_) return kDiffNothing;
  running_ = true;
  cancel_.store(false);
  const uint8_t state = run_.RunNodeDiffUpdate(&cancel_);
  running_ = false;
  return state;
}

void TNodeDiffForm::DiffLine(const std::string& Text) { wcc->WriteStr(Text + "\r\n"); }

void TNodeDiffForm::DiffProgress(int Percent) {
  if (ProgressBar1->value() != Percent) ProgressBar1->setValue(Percent);
}

// The buttons are switched before the call and back after it, because NodeDiffCheckAll returns
// only when the update has ended.
void TNodeDiffForm::StartButtonClick() {
  if (running_) return;
  StartButton->setEnabled(false);
  CloseButton->setEnabled(false);
  CancelButton->setEnabled(true);
  NodeDiffCheckAll();
  StartButton->setEnabled(true);
  CloseButton->setEnabled(true);
  CancelButton->setEnabled(false);
  CloseButton->setFocus();
}

void TNodeDiffForm::CancelButtonClick() {
  cancel_.store(true);
  // In /AUTO this window is the run's: its Cancel ends the whole run, so no
  // compile follows and the run ends as cancelled.
  if (auto_) run_.RequestCancel();
}

void TNodeDiffForm::HelpClick() { ShowHelp("KZTOOLS.HLP", kHelpContext); }

// The window stays while the update runs: the update still writes into it.
void TNodeDiffForm::closeEvent(QCloseEvent* Event) {
  if (running_)
    Event->ignore();
  else
    QDialog::closeEvent(Event);
}

void TNodeDiffForm::keyPressEvent(QKeyEvent* Event) {
  if (running_ && Event->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(Event);
}

// QDialog turns both Escape and an accepted close box into reject(), so this test backs up the two
// handlers above.
void TNodeDiffForm::reject() {
  if (!running_) QDialog::reject();
}

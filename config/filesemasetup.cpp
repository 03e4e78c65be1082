/*
 * Registers and runs the window that edits the file semaphore records in a grid, with a separate
 * dialog for a single record. EditRecord hands a record to that dialog, whose Load and Store pass
 * it through a TFileSemaEditModel, and the base grid form puts the accepted result into Table.
 * Table reaches the disk through FormClose, called either by OK or by a Yes to the question asked
 * on closing. Cancelling ends in reject, which lets FormCloseQuery decide whether and with what
 * result the window closes.
 */
#include "config/filesemasetup.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QMouseEvent>

#include "common/cfglib.h"
#include "config/core/configdoc.h"
#include "config/setupreg.h"
#include "gui/colwidths.h"

namespace {

const TSetupDialogRegistration kReg("FileSemaphoreSetup1Click", [](TSetupContext& c) {
  TFileSemaForm f(c.Doc, c.Owner);
  return RunSetupDialog(f, "File Semaphore Setup", [&f] { return f.FormClose(); }) == QDialog::Accepted;
});

QCheckBox* Check(QWidget* parent, const char* name, const char* text) {
  auto* c = new QCheckBox(text, parent);
  c->setObjectName(name);
  return c;
}
std::string Text(const QLineEdit* e) { return QStringToCp1252(e->text()); }

}  // namespace

TSwitchRadio::TSwitchRadio(const QString& text, QWidget* parent) : QRadioButton(text, parent) {
  // Radio buttons under one parent exclude each other by default, and a checked one then refuses
  // to be unchecked. Both switches share a group box, so without this, setting one would clear the
  // other and a double click could clear neither.
  setAutoExclusive(false);
}
void TSwitchRadio::nextCheckState() {
  if (!toggled_) setChecked(true);
  toggled_ = false;
}
void TSwitchRadio::mousePressEvent(QMouseEvent* e) {
  // Drops the mark left by an earlier double click, so that this click sets the switch again.
  toggled_ = false;
  QRadioButton::mousePressEvent(e);
}
void TSwitchRadio::mouseDoubleClickEvent(QMouseEvent* e) {
  // The first click of the pair has already set the switch, so the toggle leaves it cleared: off
  // goes on, then off; on stays on, then off.
  setChecked(!isChecked());
  toggled_ = true;
  e->accept();
}

TFileSemaEditForm::TFileSemaEditForm(QWidget* parent) : QDialog(parent) {
  setObjectName("FileSemaEditForm");
  setWindowTitle("Edit File Semaphore");
  SetHelpContext(this, TFileSemaForm::kHelpContext);
  cbInactive = Check(this, "cbInactive", "&Inactive");
  eTask = RecordEdit(this, "eTask", 3);
  eTask->setMaximumWidth(60);
  eSemaFile = RecordEdit(this, "eSemaFile", 79);
  eProcess = RecordEdit(this, "eProcess", 50);
  eComment = RecordEdit(this, "eComment", 50);
  auto* f = new QFormLayout;
  f->addRow("", cbInactive);
  f->addRow("&Task/Node Number", eTask);
  f->addRow("&Semaphore To Check", eSemaFile);
  f->addRow("&Process To Run", eProcess);
  f->addRow("C&omment", eComment);
  auto* opts = new QGroupBox("While the process runs", this);
  rbFreePort = new TSwitchRadio("&Release Communition Port", opts);
  rbFreePort->setObjectName("rbFreePort");
  rbFreePort->setToolTip("A click sets it, a double click clears it");
  rbModemBusy = new TSwitchRadio("Make &Modem Busy", opts);
  rbModemBusy->setObjectName("rbModemBusy");
  rbModemBusy->setToolTip("A click sets it, a double click clears it");
  cbMiniWin = Check(opts, "cbMiniWin", "Mi&nimize process window");
  cbWait = Check(opts, "cbWait", "&Wait for process to complete");
  cbDeleteSema = Check(opts, "cbDeleteSema", "&Delete Semaphore File");
  cbAfterFido = Check(opts, "cbAfterFido", "&Check Semaphore during Non-Active Sessions");
  auto* ov = new QVBoxLayout(opts);
  // The list type is spelled out because the elements are pointers to different widget classes,
  // from which no common type is deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{rbFreePort, rbModemBusy, cbMiniWin, cbWait, cbDeleteSema,
                                                    cbAfterFido})
    ov->addWidget(w);
  TDialogButtons b = MakeDialogButtons(this, true, "Help");
  OKBtn = b.OK;
  CancelBtn = b.Cancel;
  HelpBtn = b.Help;
  QObject::connect(HelpBtn, &QPushButton::clicked, this,
                   [] { ConfigHelp(kHelpCommandContext, TFileSemaForm::kHelpContext); });
  auto* v = new QVBoxLayout(this);
  v->addLayout(f);
  v->addWidget(opts);
  v->addStretch(1);
  v->addLayout(b.Row);
  resize(480, 400);
}

void TFileSemaEditForm::Load(const TEventSemaRec& rec) {
  TFileSemaEditModel m;
  m.Load(rec);
  cbInactive->setChecked(m.Inactive);
  eTask->setText(QString::fromStdString(m.Task));
  eSemaFile->setText(Cp1252ToQString(m.SemaFile));
  eProcess->setText(Cp1252ToQString(m.Process));
  eComment->setText(Cp1252ToQString(m.Comment));
  rbFreePort->setChecked(m.FreePort);
  rbModemBusy->setChecked(m.ModemBusy);
  cbMiniWin->setChecked(m.MiniWin);
  cbWait->setChecked(m.Wait);
  cbDeleteSema->setChecked(m.DeleteSema);
  cbAfterFido->setChecked(m.AfterFido);
}

// Fills a fresh model from the controls and writes rec in the last step; the caller runs it after
// OK, so a cancelled edit leaves rec's fields as they were loaded.
void TFileSemaEditForm::Store(TEventSemaRec& rec) const {
  TFileSemaEditModel m;
  m.Inactive = cbInactive->isChecked();
  m.Task = Text(eTask);
  m.SemaFile = Text(eSemaFile);
  m.Process = Text(eProcess);
  m.Comment = Text(eComment);
  m.FreePort = rbFreePort->isChecked();
  m.ModemBusy = rbModemBusy->isChecked();
  m.MiniWin = cbMiniWin->isChecked();
  m.Wait = cbWait->isChecked();
  m.DeleteSema = cbDeleteSema->isChecked();
  m.AfterFido = cbAfterFido->isChecked();
  m.Store(rec);
}

TFileSemaForm::TFileSemaForm(KZConfigDoc& /*doc*/, QWidget* parent)
    : TFlatGridForm(SystemDir() + kEventSemaFile, "File Semaphore Setup", kFileSemaColumns, kHelpContext, parent) {
  setObjectName("FileSemaForm");
  // Import does nothing in this window, as bImportClick is overridden with an empty body.
  bImport->hide();
  FitColumnsToText(StringGrid1, {{"", {"999"}, 20},
                                 {"", {"999"}, 39},
                                 {"", {"/var/spool/kz/FLAGS/EXPORT.NOW"}, 100},
                                 {"", {"/usr/local/bin/kzmail export"}}});
  resize(620, 340);
  // Must run here and not in the base constructor: it draws rows through RowTexts, which is still
  // pure virtual there.
  FormCreate();
  Table.SetModified(false);
}

std::vector<std::string> TFileSemaForm::RowTexts(int row) const { return FileSemaRowTexts(Table, row); }

bool TFileSemaForm::EditRecord(TEventSemaRec& rec, bool isNew) {
  // Replaces the blank record made by NewButtonClick with this table's own defaults before the
  // editor loads it.
  if (isNew) rec = NewFileSemaRec();
  TFileSemaEditForm ed(this);
  const char* title = isNew ? "New File Semaphore" : "Edit File Semaphore";
  ed.setWindowTitle(title);
  ed.Load(rec);
  (isNew ? static_cast<QWidget*>(ed.eComment) : ed.cbInactive)->setFocus();
  if (RunSetupDialog(ed, title) != QDialog::Accepted) return false;
  ed.Store(rec);
  return true;
}

std::string TFileSemaForm::DeleteQuestion(int) const { return "Delete this File Semaphore Check?"; }

int TFileSemaForm::FormCloseQuery() {
  TSemaCloseAnswer answer = TSemaCloseAnswer::No;
  if (Table.Modified()) {
    DefaultBeep();
    const int a = AskMessageBox(windowTitle().toStdString(), kSemaCloseQuestion, MB_YESNOCANCEL | MB_ICONWARNING);
    // An answer other than Yes or No counts as Cancel.
    answer = a == IDYES ? TSemaCloseAnswer::Yes : a == IDNO ? TSemaCloseAnswer::No : TSemaCloseAnswer::Cancel;
  }
  switch (FileSemaCloseAction(Table.Modified(), answer)) {
    case TSemaCloseAction::Close: return QDialog::Rejected;
    // A failed write gives -1, so the edits stay on screen. The same happens if the file was
    // unreadable at opening; answering No is then the way out.
    case TSemaCloseAction::Save: return FormClose() ? QDialog::Accepted : -1;
    case TSemaCloseAction::StayOpen: break;
  }
  return -1;
}

void TFileSemaForm::reject() {
  const int r = FormCloseQuery();
  // Rejected is 0 and Accepted is 1, so both close the window while -1 leaves it open. Calling
  // done with the result lets a save made on closing report Accepted, as OK does.
  if (r >= 0) done(r);
}

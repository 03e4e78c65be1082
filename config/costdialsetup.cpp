/*
 * Two setup windows edit flat record tables, call costs in KZCOST.DAT and dial translations in
 * KZTRANS.DAT, each as a grid with a modal editor for one record. A registration object creates
 * the window on request; the grid form passes a record to EditRecord, which loads it into an
 * editor and takes it back after OK. The editors turn records into text and back through the core
 * edit models, so number checks lie there and not in the widgets. Import asks for a text file and
 * hands Table the records built from its lines, after which the grid is redrawn.
 */
#include "config/costdialsetup.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>

#include "common/cfglib.h"
#include "config/core/configdoc.h"
#include "config/setupreg.h"
#include "gui/colwidths.h"

namespace {

// Constructing this constant at program start ties the name to the lambda, so the object file must
// be linked in although no other code names the constant. The form lives on the lambda's stack, so
// the callback that captures it may be used only until RunSetupDialog returns.
const TSetupDialogRegistration kCostReg("CostTable1Click", [](TSetupContext& c) {
  TCostSetupForm f(c.Doc, c.Owner);
  return RunSetupDialog(f, "Cost Table", [&f] { return f.FormClose(); }) == QDialog::Accepted;
});
const TSetupDialogRegistration kDialReg("DialTranslation1Click", [](TSetupContext& c) {
  TDialTranslateSetupForm f(c.Doc, c.Owner);
  return RunSetupDialog(f, "Dial Translation Table", [&f] { return f.FormClose(); }) == QDialog::Accepted;
});

// CP1252 holds one byte per character; a character outside that set cannot survive the way from a
// field into a record.
std::string Text(const QLineEdit* e) { return QStringToCp1252(e->text()); }
QString Q(const std::string& s) { return Cp1252ToQString(s); }

// The name of the node control file an import reads; false when cancelled.
bool AskImportFile(const char* caption, std::vector<std::string>& lines) {
  std::string name = "fdnode.ctl";
  if (!AskInputText(caption, "Enter File Name", name)) return false;
  std::string error;
  // Any result but Ok ends like a cancel, only with a message, so the callers return before they
  // touch their table.
  if (ReadImportLines(RootDir(), name, lines, error) != TImportRead::Ok) {
    ShowMessage(error);
    return false;
  }
  return true;
}

// Expects a form layout that is already filled. The help number is captured by value because the
// connection outlives this call, and the QVBoxLayout built on d becomes the dialog's own layout,
// so this runs once per dialog.
void FinishEditor(QDialog* d, QFormLayout* form, TDialogButtons& b, int help) {
  SetHelpContext(d, help);
  QObject::connect(b.Help, &QPushButton::clicked, d, [help] { ConfigHelp(kHelpCommandContext, help); });
  auto* v = new QVBoxLayout(d);
  v->addLayout(form);
  v->addStretch(1);
  v->addLayout(b.Row);
}

}  // namespace

// ---- cost table -----------------------------------------------------------------

TCostEditForm::TCostEditForm(QWidget* parent) : QDialog(parent) {
  setObjectName("CostEditForm");
  ePhone = RecordEdit(this, "ePhone", 60);
  eCost = RecordEdit(this, "eCost", 7);
  eUserFee = RecordEdit(this, "eUserFee", 7);
  eComment = RecordEdit(this, "eComment", 50);
  auto* f = new QFormLayout;
  f->addRow("&Phone Spec", ePhone);
  f->addRow("&Mailer Cost", eCost);
  f->addRow("&User Fee", eUserFee);
  f->addRow("C&omment", eComment);
  TDialogButtons b = MakeDialogButtons(this, false, "&Help");
  OKBtn = b.OK;
  CancelBtn = b.Cancel;
  HelpBtn = b.Help;
  FinishEditor(this, f, b, TCostSetupForm::kHelpContext);
  resize(430, 190);
}

// Nothing of rec is kept in the form, which is why Store needs a record handed in again.
void TCostEditForm::Load(const TCostRec& rec) {
  TCostEditModel m;
  m.Load(rec);
  ePhone->setText(Q(m.Phone));
  eCost->setText(Q(m.Cost));
  eUserFee->setText(Q(m.UserFee));
  eComment->setText(Q(m.Comment));
}

bool TCostEditForm::Store(TCostRec& rec) {
  TCostEditModel m;
  m.Phone = Text(ePhone);
  m.Cost = Text(eCost);
  m.UserFee = Text(eUserFee);
  m.Comment = Text(eComment);
  std::string error;
  // The model names the field it refused. Cost sends the focus to eCost and any other refusal to
  // eUserFee, so a further field that can be refused needs its own branch here.
  const TCostEditModel::TField bad = m.Store(rec, error);
  if (bad == TCostEditModel::TField::None) return true;
  ShowMessage(error);
  (bad == TCostEditModel::TField::Cost ? eCost : eUserFee)->setFocus();
  return false;
}

TCostSetupForm::TCostSetupForm(KZConfigDoc& doc, QWidget* parent)
    : TFlatGridForm(SystemDir() + "KZCOST.DAT", "Cost Table", kCostColumns, kHelpContext, parent), doc_(doc) {
  setObjectName("CostSetupForm");
  // Sample texts for measuring, one entry per column in grid order; they never appear as rows.
  FitColumnsToText(StringGrid1, {{"", {"999"}},
                                 {"", {"011-49-30-123"}},
                                 {"", {"Call Cost"}},
                                 {"", {"User Cost"}},
                                 {"", {"Default Intl Cost"}}});
  resize(640, 360);
  // By now the object is a TCostSetupForm, so a virtual call made from FormCreate reaches the
  // overrides below; from the base constructor it would not.
  FormCreate();
}

std::vector<std::string> TCostSetupForm::RowTexts(int row) const { return CostRowTexts(Table, row); }

bool TCostSetupForm::EditRecord(TCostRec& rec, bool isNew) {
  TCostEditForm ed(this);
  const char* title = isNew ? "New Cost Record" : "Edit Cost Record";
  ed.setWindowTitle(title);
  ed.Load(rec);
  // The editor stores into a copy. A refused number followed by Cancel therefore leaves rec, the
  // grid's record, as it was.
  TCostRec out = rec;
  // OK closes the dialog only when Store succeeds; otherwise it stays open with the focus on the
  // refused field. RunSetupDialog gets the same Store as its callback, so both routes apply one
  // check to one copy.
  QObject::connect(ed.OKBtn, &QPushButton::clicked, &ed, [&] {
    if (ed.Store(out)) ed.accept();
  });
  if (RunSetupDialog(ed, title, [&] { return ed.Store(out); }) != QDialog::Accepted) return false;
  rec = out;
  return true;
}

std::string TCostSetupForm::DeleteQuestion(int) const { return "Delete this Cost Record?"; }

void TCostSetupForm::bImportClick() {
  std::vector<std::string> lines;
  if (!AskImportFile("Import FrontDoor Style Cost Table", lines)) return;
  const TKZConfig& cfg = doc_.Config();
  // CostImport needs the country and international prefixes of the configuration, the reason this
  // form keeps doc_. This method itself writes no file.
  Table.SetRecords(CostImport(lines, cfg.CountryPrefix.str(), cfg.IntlPrefix.str()));
  Redraw();
}

// ---- dial translation -----------------------------------------------------------------

TDialTranslateEditForm::TDialTranslateEditForm(QWidget* parent) : QDialog(parent) {
  setObjectName("DialTranslateEditForm");
  setWindowTitle("Edit Translation");
  eOldPhone = RecordEdit(this, "eOldPhone", 60);
  eNewPhone = RecordEdit(this, "eNewPhone", 60);
  eComment = RecordEdit(this, "eComment", 20);
  cbLongDist = new QCheckBox("Use &Long Distance Modem Prefix", this);
  cbLongDist->setObjectName("cbLongDist");
  auto* f = new QFormLayout;
  f->addRow("&Phone or  Node Address", eOldPhone);
  f->addRow("&New Phone Number", eNewPhone);
  f->addRow("C&omment", eComment);
  f->addRow("", cbLongDist);
  // With true no OK handler is connected here, as this editor has no field that can be refused;
  // the cost editor passes false and its caller connects OK to the check.
  TDialogButtons b = MakeDialogButtons(this, true, "Help");
  OKBtn = b.OK;
  CancelBtn = b.Cancel;
  HelpBtn = b.Help;
  FinishEditor(this, f, b, TDialTranslateSetupForm::kHelpContext);
  eOldPhone->setFocus();
  resize(470, 200);
}

void TDialTranslateEditForm::Load(const TDialTransRec& rec) {
  TDialEditModel m;
  m.Load(rec);
  eOldPhone->setText(Q(m.OldPhone));
  eNewPhone->setText(Q(m.NewPhone));
  eComment->setText(Q(m.Comment));
  cbLongDist->setChecked(m.LongDist);
}

void TDialTranslateEditForm::Store(TDialTransRec& rec) const {
  TDialEditModel m;
  m.OldPhone = Text(eOldPhone);
  m.NewPhone = Text(eNewPhone);
  m.Comment = Text(eComment);
  m.LongDist = cbLongDist->isChecked();
  m.Store(rec);
}

TDialTranslateSetupForm::TDialTranslateSetupForm(KZConfigDoc& /*doc*/, QWidget* parent)
    : TFlatGridForm(SystemDir() + "KZTRANS.DAT", "Dial Translation Table", kDialColumns, kHelpContext, parent) {
  setObjectName("DialTranslateSetupForm");
  FitColumnsToText(StringGrid1, {{"", {"999"}, 20},
                                 {"", {"011-49-30-123"}, 120},
                                 {"", {"011-49-30-123"}, 120},
                                 {"", {"YES"}, 30},
                                 {"", {"Berlin local calls"}}});
  resize(640, 360);
  FormCreate();
}

std::vector<std::string> TDialTranslateSetupForm::RowTexts(int row) const { return DialRowTexts(Table, row); }

bool TDialTranslateSetupForm::EditRecord(TDialTransRec& rec, bool isNew) {
  TDialTranslateEditForm ed(this);
  // A new entry keeps the editor's own caption.
  const char* title = isNew ? "Edit Translation" : "Edit Dial Translation";
  ed.setWindowTitle(title);
  ed.Load(rec);
  if (RunSetupDialog(ed, title) != QDialog::Accepted) return false;
  // No copy is needed as in the cost window: Store cannot fail and runs only after the dialog was
  // accepted.
  ed.Store(rec);
  return true;
}

std::string TDialTranslateSetupForm::DeleteQuestion(int row) const {
  // The row is printed as passed, with no offset: row 3 asks "Delete Dial Translation #3?".
  return "Delete Dial Translation #" + std::to_string(row) + "?";
}

void TDialTranslateSetupForm::bImportClick() {
  std::vector<std::string> lines;
  if (!AskImportFile("Import FrontDoor Style Dial Table", lines)) return;
  Table.SetRecords(DialImport(lines));
  Redraw();
}

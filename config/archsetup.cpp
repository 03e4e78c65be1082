/*
 * Edits the table of archivers with two dialogs: a list of the records and a form for one record.
 * The list form loads its model while being built, and the buttons change the model's rows and
 * then redraw the grid from them. Saving happens in FormClose, which can keep the dialog open by
 * failing. Table rows count from 1 and grid rows from 0, so each crossing between them adds or
 * subtracts 1.
 */
#include "config/archsetup.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "common/cfglib.h"
#include "config/helpedit.h"
#include "config/setupedits.h"
#include "config/setupreg.h"
#include "gui/asklib.h"
#include "gui/colwidths.h"
#include "gui/cp1252.h"
#include "gui/setup/setupforms.h"
#include "gui/testseams.h"

namespace {

constexpr const char* kCaption = "Archiver Setup";

// Constructed during static initialisation, so the dialog is tied to its menu handler name without
// a call from elsewhere in this code. The form lives on the stack while RunSetupDialog runs, which
// keeps the captured reference valid.
const TSetupDialogRegistration kRegistration("ArchiverSetup1Click", [](TSetupContext& c) {
  TArchiverSetupForm form(SystemDir(), c.Owner);
  return RunSetupDialog(form, kCaption, [&form] { return form.FormClose(); }) == QDialog::Accepted;
});

}  // namespace

TArchEditForm::TArchEditForm(QWidget* parent) : QDialog(parent) {
  setObjectName("ArchEditForm");
  SetHelpContext(this, kHelpContext);
  CbActive = new QCheckBox("&Active", this);
  CbActive->setObjectName("CbActive");
  eDescrib = SetupEdit(this, "eDescrib", 30);
  eIdent = SetupEdit(this, "eIdent", 30);
  MakeUpperCase(eIdent);
  eCompress = SetupEdit(this, "eCompress", 79);
  eExpand = SetupEdit(this, "eExpand", 79);
  cbInternal = new QCheckBox("Use &Internal Library (NOT SUPPORTED)", this);
  cbInternal->setObjectName("cbInternal");
  cbUseDOS = new QCheckBox("DOS 16 &bit Application (Use COMMAND.COM under Win95)", this);
  cbUseDOS->setObjectName("cbUseDOS");
  eArchTag = SetupEdit(this, "eArchTag", 3);
  MakeUpperCase(eArchTag);
  // Room for about six average characters, as the tag holds only three.
  eArchTag->setMaximumWidth(eArchTag->fontMetrics().averageCharWidth() * 6 + 12);
  // Field help, as F1 on the control gives it.
  int ctx = 27101;
  // The numbers follow the list order, from 27101 for CbActive to 27107 for cbUseDOS. Inserting or
  // moving a control here shifts the help topic of those after it.
  for (QWidget* w : std::initializer_list<QWidget*>{CbActive, eDescrib, eIdent, eCompress, eExpand, cbInternal, cbUseDOS})
    SetHelpContext(w, ctx++);
  // Set apart from the loop because the tag uses the same topic number as cbUseDOS.
  SetHelpContext(eArchTag, 27107);

  auto* g = new QGridLayout;
  // The buddy lets the label's underlined letter move the focus to its edit field.
  auto label = [this](const char* text, QWidget* buddy) {
    auto* l = new QLabel(text, this);
    l->setBuddy(buddy);
    return l;
  };
  g->addWidget(CbActive, 0, 1);
  g->addWidget(label("&Description:", eDescrib), 1, 0);
  g->addWidget(eDescrib, 1, 1);
  g->addWidget(label("&Format Ident:", eIdent), 2, 0);
  g->addWidget(eIdent, 2, 1);
  g->addWidget(label("&COMPRESS Command:", eCompress), 3, 0);
  g->addWidget(eCompress, 3, 1);
  g->addWidget(label("D&ECOMPRESS Command:", eExpand), 4, 0);
  g->addWidget(eExpand, 4, 1);
  g->addWidget(cbInternal, 5, 1);
  g->addWidget(cbUseDOS, 6, 1);
  g->addWidget(label("Fix Request &Tag", eArchTag), 7, 0);
  g->addWidget(eArchTag, 7, 1, Qt::AlignLeft);
  const TDialogButtons buttons = MakeDialogButtons(this, true, "&Help");
  connect(buttons.Help, &QPushButton::clicked, this, [] { ConfigHelp(kHelpCommandContext, kHelpContext); });
  auto* v = new QVBoxLayout(this);
  v->addLayout(g);
  v->addStretch(1);
  v->addLayout(buttons.Row);
  // Room for a whole 79-character command line.
  eCompress->setMinimumWidth(eCompress->fontMetrics().averageCharWidth() * 60);
}

// Fills the controls from the model, turning its Windows-1252 text into Unicode, and starts the
// user in the description. Call it before the dialog is run.
void TArchEditForm::Show(const ArchEditModel& m) {
  CbActive->setChecked(m.Active);
  eDescrib->setText(Cp1252ToQString(m.Description));
  eIdent->setText(Cp1252ToQString(m.Ident));
  eCompress->setText(Cp1252ToQString(m.Compress));
  eExpand->setText(Cp1252ToQString(m.Expand));
  cbInternal->setChecked(m.Internal);
  cbUseDOS->setChecked(m.UseDos);
  eArchTag->setText(Cp1252ToQString(m.Tag));
  eDescrib->setFocus();
}

// The reverse of Show: collects the controls into a fresh model. Nothing is validated here, and no
// record changes until the caller stores the result.
ArchEditModel TArchEditForm::Fields() const {
  ArchEditModel m;
  m.Active = CbActive->isChecked();
  m.Description = EditText(eDescrib);
  m.Ident = EditText(eIdent);
  m.Compress = EditText(eCompress);
  m.Expand = EditText(eExpand);
  m.Internal = cbInternal->isChecked();
  m.UseDos = cbUseDOS->isChecked();
  m.Tag = EditText(eArchTag);
  return m;
}

TArchiverSetupForm::TArchiverSetupForm(const std::string& systemDir, QWidget* parent)
    : QDialog(parent), model_(systemDir) {
  setObjectName("ArchiverSetupForm");
  setWindowTitle(kCaption);
  SetHelpContext(this, kHelpContext);
  ArchGrid = new QTableWidget(0, 3, this);
  ArchGrid->setObjectName("ArchGrid");
  ArchGrid->setHorizontalHeaderLabels({"Active", "Tag", "Archiver Description"});
  ArchGrid->verticalHeader()->hide();
  ArchGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  ArchGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  // Cells cannot be typed into; a double click opens the record form instead.
  ArchGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ArchGrid->horizontalHeader()->setStretchLastSection(true);
  FitColumnsToText(ArchGrid, {{"", {"YES"}, 40}, {"", {"ZIP"}, 50}});
  connect(ArchGrid, &QTableWidget::cellDoubleClicked, this, &TArchiverSetupForm::ArchGridDblClick);

  EditButton = new QPushButton("&Edit", this);
  DeleteButton = new QPushButton("&Delete", this);
  NewButton = new QPushButton("&New", this);
  connect(EditButton, &QPushButton::clicked, this, &TArchiverSetupForm::EditButtonClick);
  connect(DeleteButton, &QPushButton::clicked, this, &TArchiverSetupForm::DeleteButtonClick);
  connect(NewButton, &QPushButton::clicked, this, &TArchiverSetupForm::NewButtonClick);
  const TDialogButtons buttons = MakeDialogButtons(this, false, "&Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(OKBtn, &QPushButton::clicked, this, &TArchiverSetupForm::OKBtnClick);
  connect(HelpBtn, &QPushButton::clicked, this, &TArchiverSetupForm::HelpBtnClick);
  auto* side = new QVBoxLayout;
  for (QPushButton* b : {EditButton, DeleteButton, NewButton}) side->addWidget(b);
  side->addStretch(1);
  auto* top = new QHBoxLayout;
  top->addWidget(ArchGrid, 1);
  top->addLayout(side);
  auto* v = new QVBoxLayout(this);
  v->addLayout(top, 1);
  v->addLayout(buttons.Row);
  resize(520, 300);
  // Comes last because it fills ArchGrid, which must exist with its three columns by then.
  FormCreate();
}

// A load problem is reported but does not stop the form from opening; the grid shows whatever rows
// the model holds.
void TArchiverSetupForm::FormCreate() {
  const std::string problem = LoadProblemText(model_.Load(), model_.Rows().Path());
  if (!problem.empty()) ShowMessage(problem);
  ShowRows();
}

// Redraws the whole grid from the model. Call it after every change to the rows, since the grid
// keeps its own copies of the texts.
void TArchiverSetupForm::ShowRows() {
  const TFlatTable<TArchiverRec>& rows = model_.Rows();
  ArchGrid->setRowCount(rows.RowCount());
  for (int r = 1; r <= rows.RowCount(); ++r) {
    const auto texts = model_.RowTexts(r);
    // Table row 1 goes to grid row 0. The grid owns the items and deletes the ones they replace.
    for (int c = 0; c < 3; ++c) ArchGrid->setItem(r - 1, c, new QTableWidgetItem(Cp1252ToQString(texts[size_t(c)])));
  }
  // The cursor comes from the table's selection, not from where the grid stood before. A selection
  // of 0 would become -1, which means no current cell.
  ArchGrid->setCurrentCell(rows.Selected() - 1, 0);
}

// Runs the form for one record and writes to rec only after OK; on Cancel it returns false with
// rec unchanged. New and Edit share it and differ in the record they pass and the title.
bool TArchiverSetupForm::EditRecord(TArchiverRec& rec, const char* title) {
  TArchEditForm edit(this);
  edit.setWindowTitle(title);
  edit.Show(ArchEditModel::From(rec));
  if (ExecModal(edit, title, "", {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0) !=
      QDialog::Accepted)
    return false;
  edit.Fields().StoreInto(rec);
  return true;
}

void TArchiverSetupForm::EditButtonClick() {
  TFlatTable<TArchiverRec>& rows = model_.Rows();
  // With no current cell currentRow() is -1, which makes this 0.
  const int row = ArchGrid->currentRow() + 1;
  const TGridRec<TArchiverRec>* g = rows.Row(row);
  if (!g) return;
  // Edits a copy, so the table changes only through Replace below.
  TArchiverRec rec = g->Data;
  if (!EditRecord(rec, "Edit Archiver Record")) return;
  rows.Replace(row, rec);
  // Must precede ShowRows, which puts the cursor on the selected row; otherwise it could jump away
  // from the record just edited.
  rows.Select(row);
  ShowRows();
}

void TArchiverSetupForm::ArchGridDblClick() { EditButtonClick(); }

void TArchiverSetupForm::NewButtonClick() {
  // Value-initialised, so a new record starts from the type's defaults or zeros instead of
  // leftover memory.
  TArchiverRec rec{};
  if (!EditRecord(rec, "New Archiver")) return;
  model_.Rows().Add(rec);
  ShowRows();
}

void TArchiverSetupForm::DeleteButtonClick() {
  TFlatTable<TArchiverRec>& rows = model_.Rows();
  const int row = ArchGrid->currentRow() + 1;
  // Checked before the question, so the user is not asked about a row that holds no record.
  if (!rows.HasRecord(row)) return;
  if (!AskYesNo("Delete this Archiver Record?")) return;
  rows.Delete(row);
  ShowRows();
}

// Saves the model and returns true only on success. On failure it shows the error, with the
// detailed reason on a second line if there is one, and false tells the caller to keep the dialog
// open. RunSetupDialog receives it as a callback as well.
bool TArchiverSetupForm::FormClose() {
  const TRecordSaveResult r = model_.Save();
  if (r.Ok) return true;
  ShowMessage(SaveErrorText(r, model_.Rows().Path()) + (r.Why.empty() ? "" : "\n" + r.Why));
  return false;
}

void TArchiverSetupForm::OKBtnClick() {
  // The dialog is accepted only after a successful save, so a failed one leaves the edits on
  // screen for another try.
  if (FormClose()) accept();
}

void TArchiverSetupForm::HelpBtnClick() { ConfigHelp(kHelpCommandContext, kHelpContext); }

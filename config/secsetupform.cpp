/*
 * Edits two tables, security labels with their levels and the texts of the security flags, through
 * one model object that both grids show. The constructor loads the model and fills the grids. The
 * value buttons change the model and redraw the grid from it, while flag texts are typed straight
 * into their grid and copied back on OK. A changed level is a special case: it is handed to
 * SecurityReapply under a progress window, and the value table is saved at once. The other
 * handlers leave saving to OK, which writes the flags first and then the values.
 */
#include "config/secsetupform.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "common/cfglib.h"
#include "config/core/configdoc.h"
#include "config/core/secflags.h"
#include "config/core/walkpace.h"
#include "config/helpedit.h"
#include "config/setupreg.h"
#include "gui/asklib.h"
#include "gui/colwidths.h"
#include "gui/cp1252.h"
#include "gui/entrylib.h"
#include "gui/progressform.h"
#include "gui/setup/setupforms.h"
#include "gui/testseams.h"

namespace {

// The form is built afresh for each opening, so it starts from what the files hold. The check is
// passed along because a test answer of "OK" does not click the button that would run it.
const TSetupDialogRegistration kRegistration("SecuritySetup1Click", [](TSetupContext& c) {
  TDefineSecurityForm form(SystemDir(), c.Owner);
  return RunSetupDialog(form, TDefineSecurityForm::kCaption, [&form] { return form.OKButtonCheck(); }) ==
         QDialog::Accepted;
});

std::string Text(const QLineEdit* e) { return QStringToCp1252(e->text()); }

// The flag grid's cells are typed in place: Windows-1252 only, and no longer
// than their fields, so nothing typed is cut on OK.
class TFlagCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QWidget* w = QStyledItemDelegate::createEditor(parent, option, index);
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
      InstallCp1252Filter(e);
      // Column 0 never gets an editor, so whatever is not column 1 is the comment. The length
      // counts characters, which equals bytes here because Windows-1252 uses one byte for each.
      e->setMaxLength(int(index.column() == 1 ? SecuritySetupModel::kLabelLength : SecuritySetupModel::kCommentLength));
    }
    return w;
  }
};

// The re-application's progress window, with the window's events let through
// at most every 50 ms.
class TReapplyWindow : public TReapplyProgress {
 public:
  explicit TReapplyWindow(QWidget* owner) : pacer_([] { QApplication::processEvents(); }) {
    form_.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    // setParent() without flags would reset them and embed the form in the owner, so they are
    // passed again. It also hides the widget, which is why show() comes later.
    form_.setParent(owner, form_.windowFlags());
    form_.SetTitle(TDefineSecurityForm::kProgressTitle);
    form_.SetRange(0, 100);
    form_.SetPosition(0);
    form_.show();
    QApplication::processEvents();
  }
  void Info(const std::string& text) override {
    form_.SetInfo(text);
    // A new text is shown immediately, without the pacer, while Position() only sets the value and
    // leaves the repaint to a later Info() or Idle().
    QApplication::processEvents();
  }
  void Position(int percent) override { form_.SetPosition(percent); }
  void Idle() override { pacer_.Tick(); }

 private:
  TProgressForm form_;
  TWalkPacer pacer_;
};

}  // namespace

// ---- TEditSecurityValueForm -----------------------------------------------------------

TEditSecurityValueForm::TEditSecurityValueForm(QWidget* parent) : QDialog(parent) {
  setObjectName("EditSecurityValueForm");
  setWindowTitle("Edit Security Value");
  SetHelpContext(this, TDefineSecurityForm::kValuesHelp);
  eSecLabel = new QLineEdit(this);
  eSecLabel->setObjectName("eSecLabel");
  eSecLabel->setMaxLength(int(SecuritySetupModel::kLabelLength));
  InstallCp1252Filter(eSecLabel);
  eSecValue = new QLineEdit(this);
  eSecValue->setObjectName("eSecValue");
  // Five digits are enough for 65535 but also let 70000 through, so the range is still checked in
  // FormCloseQuery().
  eSecValue->setMaxLength(5);
  new TKeyFilterEdit(eSecValue, DigitKeyFilter);
  auto* form = new QFormLayout;
  form->addRow("Security &Label", eSecLabel);
  form->addRow("Security &Value", eSecValue);
  const TDialogButtons buttons = MakeDialogButtons(this, false);
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  connect(OKBtn, &QPushButton::clicked, this, &TEditSecurityValueForm::OKBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addLayout(buttons.Row);
  resize(340, sizeHint().height());
}

// Runs on OK only, from the button or from RunEditor() under test answers; Cancel never asks for a
// valid number. On a refusal the focus goes back to the value, so the user can correct it in
// place.
bool TEditSecurityValueForm::FormCloseQuery() {
  const std::string value = Text(eSecValue);
  if (SecuritySetupModel::LevelTextValid(value)) return true;
  ShowMessage("'" + value + "' is not a valid integer value");
  eSecValue->setFocus();
  return false;
}

void TEditSecurityValueForm::OKBtnClick() {
  if (FormCloseQuery()) accept();
}

// ---- TDefineSecurityForm ------------------------------------------------------------------

TDefineSecurityForm::TDefineSecurityForm(const std::string& systemDir, QWidget* parent)
    : QDialog(parent), Model(systemDir) {
  setObjectName("DefineSecurityForm");
  setWindowTitle(kCaption);
  SetHelpContext(this, kHelpContext);
  PageControl1 = new QTabWidget(this);

  // The page has no parent yet; addTab() below gives it to the tab widget, which then owns it.
  ValuesPage = new QWidget;
  SetHelpContext(ValuesPage, kValuesHelp);
  ValuesGrid = new QTableWidget(0, 2, ValuesPage);
  ValuesGrid->setObjectName("ValuesGrid");
  ValuesGrid->setHorizontalHeaderLabels({"Name/Label", "Values (0-65K)"});
  ValuesGrid->verticalHeader()->hide();
  ValuesGrid->horizontalHeader()->setStretchLastSection(true);
  ValuesGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  ValuesGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  ValuesGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Lets eventFilter() see Enter in the grid before the grid and the dialog do.
  ValuesGrid->installEventFilter(this);
  connect(ValuesGrid, &QTableWidget::cellDoubleClicked, this, &TDefineSecurityForm::ValuesGridDblClick);
  EditSecButton = new QPushButton("&Edit", ValuesPage);
  AddSecButton = new QPushButton("&New", ValuesPage);
  DeleteSecButton = new QPushButton("&Delete", ValuesPage);
  SortSecButton = new QPushButton("&Sort", ValuesPage);
  connect(EditSecButton, &QPushButton::clicked, this, &TDefineSecurityForm::EditSecButtonClick);
  connect(AddSecButton, &QPushButton::clicked, this, &TDefineSecurityForm::AddSecButtonClick);
  connect(DeleteSecButton, &QPushButton::clicked, this, &TDefineSecurityForm::DeleteSecButtonClick);
  connect(SortSecButton, &QPushButton::clicked, this, &TDefineSecurityForm::SortSecButtonClick);
  auto* vb = new QVBoxLayout;
  for (QPushButton* b : {EditSecButton, AddSecButton, DeleteSecButton, SortSecButton}) vb->addWidget(b);
  vb->addStretch(1);
  auto* vh = new QHBoxLayout(ValuesPage);
  vh->addWidget(ValuesGrid, 1);
  vh->addLayout(vb);
  PageControl1->addTab(ValuesPage, "Security &Values");

  FlagsPage = new QWidget;
  SetHelpContext(FlagsPage, kFlagsHelp);
  FlagsGrid = new QTableWidget(kSecFlagCount, 3, FlagsPage);
  FlagsGrid->setObjectName("FlagsGrid");
  FlagsGrid->setHorizontalHeaderLabels({"", "Name/Label", "Comment"});
  FlagsGrid->verticalHeader()->hide();
  FlagsGrid->horizontalHeader()->setStretchLastSection(true);
  FlagsGrid->setItemDelegate(new TFlagCellDelegate(FlagsGrid));
  FlagsGrid->setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::EditKeyPressed |
                             QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked);
  auto* fv = new QVBoxLayout(FlagsPage);
  fv->addWidget(FlagsGrid);
  PageControl1->addTab(FlagsPage, "Security &Flags (A-Z, 1-6)");

  const TDialogButtons buttons = MakeDialogButtons(this, false, "Help");
  OKButton = buttons.OK;
  CancelButton = buttons.Cancel;
  HelpButton = buttons.Help;
  connect(OKButton, &QPushButton::clicked, this, &TDefineSecurityForm::OKButtonClick);
  connect(HelpButton, &QPushButton::clicked, this, &TDefineSecurityForm::HelpButtonClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1, 1);
  v->addLayout(buttons.Row);
  // Must follow the creation of both grids and the tabs, since it fills the grids and sets the
  // page and the focus.
  FormCreate();
  FitColumnsToText(ValuesGrid, {{"", {QString(20, 'W')}}, {"", {"65535"}}});
  FitColumnsToText(FlagsGrid, {{"", {"W"}}, {"", {QString(20, 'n')}}, {"", {QString(40, 'n')}}});
  resize(620, 460);
}

// Grid row i stands for Model.Flags[i], and ReadFlagRows() copies back by the same index, so the
// flag grid must not be sorted or lose rows. Each text cell gets an item even when its text is
// empty, because ReadFlagRows() uses the items without testing for null.
void TDefineSecurityForm::FormCreate() {
  const SecuritySetupModel::TLoadReport loaded = Model.Load();
  for (int i = 0; i < kSecFlagCount; ++i) {
    auto* flag = new QTableWidgetItem(QString(QChar(SecFlagChar(i))));
    // Enabled but neither selectable nor editable: the flag's letter is fixed, and only the two
    // texts beside it can be typed.
    flag->setFlags(Qt::ItemIsEnabled);
    flag->setTextAlignment(Qt::AlignCenter);
    flag->setBackground(palette().button());
    FlagsGrid->setItem(i, 0, flag);
    FlagsGrid->setItem(i, 1, new QTableWidgetItem(Cp1252ToQString(Model.Flags[size_t(i)].Label)));
    FlagsGrid->setItem(i, 2, new QTableWidgetItem(Cp1252ToQString(Model.Flags[size_t(i)].Comment)));
  }
  ShowValues();
  PageControl1->setCurrentWidget(ValuesPage);
  ValuesGrid->setFocus();
  // A file that is there but cannot be read is said; its grid starts empty.
  for (const auto& [info, path] : {std::pair{loaded.Values, Model.ValuesPath()}, {loaded.Flags, Model.FlagsPath()}})
    if (info.State == TRecordFileState::Unreadable)
      ShowMessage("Error (" + std::to_string(info.Error) + ") Reading " + path);
}

// Rebuilds the grid from the model, keeping grid row r equal to Model.Values[r]; the button
// handlers rely on this when they use currentRow() as an index. setItem() deletes the item it
// replaces, so repeated redraws do not pile up items. Callers set Model.Selected first to say
// where the cursor should land.
void TDefineSecurityForm::ShowValues() {
  ValuesGrid->setRowCount(int(Model.Values.size()));
  for (size_t r = 0; r < Model.Values.size(); ++r) {
    ValuesGrid->setItem(int(r), 0, new QTableWidgetItem(Cp1252ToQString(Model.Values[r].Label)));
    ValuesGrid->setItem(int(r), 1, new QTableWidgetItem(Cp1252ToQString(Model.Values[r].Level)));
  }
  ValuesGrid->setCurrentCell(std::clamp(Model.Selected, 0, int(Model.Values.size()) - 1), 0);
}

// Until this runs, typed flag texts exist only in the grid, so it has to come before SaveFlags().
void TDefineSecurityForm::ReadFlagRows() {
  // An open cell editor hands its text over first (leaving the cell commits it).
  const QModelIndex current = FlagsGrid->currentIndex();
  FlagsGrid->setCurrentIndex(QModelIndex());
  FlagsGrid->setCurrentIndex(current);
  for (int i = 0; i < kSecFlagCount; ++i) {
    Model.Flags[size_t(i)].Label = QStringToCp1252(FlagsGrid->item(i, 1)->text());
    Model.Flags[size_t(i)].Comment = QStringToCp1252(FlagsGrid->item(i, 2)->text());
  }
}

// label and level go in as the starting texts and are overwritten only on OK, so after a cancel
// the caller still has its old values. On OK the level is either empty or a number from 0 to
// 65535, and callers must deal with the empty case.
bool TDefineSecurityForm::RunEditor(const char* caption, std::string& label, std::string& level) {
  TEditSecurityValueForm editor(this);
  editor.setWindowTitle(caption);
  editor.eSecLabel->setText(Cp1252ToQString(label));
  editor.eSecValue->setText(Cp1252ToQString(level));
  int r = ExecModal(
      editor, caption, [&editor] { return Text(editor.eSecLabel) + " = " + Text(editor.eSecValue); },
      {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  // Under the seams OK is answered without the button: its check runs here.
  if (r == QDialog::Accepted && TestAnswersActive() && !editor.FormCloseQuery()) r = QDialog::Rejected;
  if (r != QDialog::Accepted) return false;
  label = Text(editor.eSecLabel);
  level = Text(editor.eSecValue);
  return true;
}

void TDefineSecurityForm::EditSecButtonClick() {
  const int row = ValuesGrid->currentRow();
  // currentRow() is -1 when no cell is current, for instance in an empty grid.
  if (row < 0 || size_t(row) >= Model.Values.size()) return;
  Model.Selected = row;
  std::string label = Model.Values[size_t(row)].Label, level = Model.Values[size_t(row)].Level;
  if (!RunEditor("Edit Security Value", label, level)) return;
  const SecuritySetupModel::TEditPlan plan = Model.PlanEdit(row, level);
  // Asked only when the level really changes to one that other labels hold. Answering No drops the
  // whole edit, a changed label included, because nothing has been stored yet.
  if (plan.LevelChanged && !plan.SharedWith.empty() &&
      !AskYesNo("Level " + std::to_string(plan.NewLevel) + " is already used by " + plan.SharedWith +
                ". Nodes, echoes and networks of both labels will share it. Continue?"))
    return;
  // A value left empty keeps the row's level (it is not a number).
  Model.StoreRow(row, label, level.empty() ? Model.Values[size_t(row)].Level : std::to_string(plan.NewLevel));
  // A changed label alone waits for OK. A changed level is applied and the table is written here,
  // so cancelling the main dialog afterwards does not take it back.
  if (plan.LevelChanged) {
    Reapply(plan.OldLevel, plan.NewLevel);
    const TRecordSaveResult saved = Model.SaveValues();
    if (!saved.Ok) ShowMessage(SaveErrorText(saved, Model.ValuesPath()));
  }
  ShowValues();
}

void TDefineSecurityForm::Reapply(uint16_t oldLevel, uint16_t newLevel) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The progress window processes events while the work runs, so without this a click could start
  // another edit in the middle of it.
  setEnabled(false);
  std::vector<std::string> errors;
  {
    // The inner block ends the progress window's life before the dialog is enabled again and
    // before an error message can appear.
    TReapplyWindow progress(this);
    errors = SecurityReapply(Model.SystemDir(), oldLevel, newLevel, progress);
  }
  setEnabled(true);
  // Override cursors are stacked, so each set needs its own restore; doing it here gives the
  // message below a normal pointer.
  QApplication::restoreOverrideCursor();
  if (!errors.empty()) {
    std::string text = "Level " + std::to_string(oldLevel) + " could not be moved to " + std::to_string(newLevel) +
                       " everywhere:";
    for (const std::string& e : errors) text += "\n" + e;
    ShowMessage(text);
  }
}

void TDefineSecurityForm::ValuesGridDblClick() { EditSecButtonClick(); }

bool TDefineSecurityForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ValuesGrid && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      EditSecButtonClick();
      // True consumes the key. Passed on, Enter could reach QDialog, which answers it by pressing
      // the default button.
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TDefineSecurityForm::AddSecButtonClick() {
  // With no current row, -1 becomes 0, so New() starts from a valid position.
  Model.Selected = std::max(ValuesGrid->currentRow(), 0);
  if (!Model.New()) {
    ShowValues();
    return;
  }
  // The new row is drawn before the editor opens, so it is visible behind it. It is already in the
  // model by then, which is why a cancel must take it out through CancelNew().
  ShowValues();
  std::string label, level;
  if (!RunEditor("New Security Label/Value", label, level)) {
    Model.CancelNew();
    ShowValues();
    return;
  }
  // Model.Selected has to be the new row's index here, not the row that was current before New().
  Model.StoreRow(Model.Selected, label, level);
  ShowValues();
}

void TDefineSecurityForm::DeleteSecButtonClick() {
  const int row = ValuesGrid->currentRow();
  if (row < 0) return;
  Model.Delete(row);
  // The row that moves up takes the cursor. If row 4 was the last and four rows remain,
  // ShowValues() brings 4 back to 3.
  Model.Selected = row;
  ShowValues();
}

void TDefineSecurityForm::SortSecButtonClick() {
  Model.Sort();
  Model.Selected = 0;
  ShowValues();
}

bool TDefineSecurityForm::OKButtonCheck() {
  ReadFlagRows();
  // The first failure stops the loop: if the flags cannot be written the values are not tried, but
  // if the values fail the flags are already on disk. The window stays open, and another OK writes
  // both again.
  for (auto save : {&SecuritySetupModel::SaveFlags, &SecuritySetupModel::SaveValues}) {
    const TRecordSaveResult r = (Model.*save)();
    if (!r.Ok) {
      ShowMessage(SaveErrorText(r, save == &SecuritySetupModel::SaveFlags ? Model.FlagsPath() : Model.ValuesPath()));
      return false;
    }
  }
  ShowValues();
  return true;
}

void TDefineSecurityForm::OKButtonClick() {
  if (OKButtonCheck()) accept();
}

void TDefineSecurityForm::HelpButtonClick() {
  ConfigHelp(kHelpCommandContext, PageControl1->currentWidget() == FlagsPage ? kFlagsHelp : kValuesHelp);
}

/*
 * Lists the automatic polls in a grid and edits them one at a time in a second dialog. FormShow
 * loads the table into model_, New, Edit and Delete change it in memory, ShowRows rebuilds the
 * grid from it, and FormCloseQuery saves it. The editor works on its own copy of a record:
 * controls go through ReadControls into its model, Store puts them into rec_, and the list takes
 * Record() only after the dialog was accepted. Table rows count from 1 and grid rows from 0, hence
 * the +1 and -1 at each crossing.
 */
#include "config/pollsetup.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "common/cfglib.h"
#include "config/core/configdoc.h"
#include "config/core/setupfields.h"
#include "config/helpedit.h"
#include "config/setupreg.h"
#include "config/setupwidgets.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/setup/setupforms.h"
#include "gui/setup/setuplists.h"

namespace {

constexpr const char* kCaption = "Automatic Poll Setup";

// The check passed here is the same FormCloseQuery that the OK button runs, so both ways of
// accepting save the table.
const TSetupDialogRegistration kRegistration("PollManager1Click", [](TSetupContext& c) {
  TAutoPollForm form(c.Doc, c.Owner);
  return RunSetupDialog(form, kCaption, [&form] { return form.FormCloseQuery(); }) == QDialog::Accepted;
});

}  // namespace

// ---- TPollEditForm -------------------------------------------------------------------

TPollEditForm::TPollEditForm(const TPollDefRec& rec, QWidget* parent) : QDialog(parent), rec_(rec) {
  setObjectName("PollEditForm");
  setWindowTitle("Edit Automatic Poll");
  SetHelpContext(this, kHelpContext);
  eAddress = SetupEdit(this, "eAddress", 30);
  eAddress->setToolTip("Double-click to enter the address in its parts");  // every key kept: OK reads it strictly
  // QLineEdit has no signal for a double click, so eventFilter has to catch it.
  eAddress->installEventFilter(this);
  connect(eAddress, &QLineEdit::editingFinished, this, &TPollEditForm::eAddressExit);
  eTask = SetupEdit(this, "eTask", 6);
  eTask->setMaximumWidth(80);
  // textEdited comes only from the user's typing, not from setText, so the correction does not
  // call itself again. The comparison matters because setText moves the cursor to the end: text
  // already in capitals can be edited in the middle undisturbed.
  connect(eTask, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (t != t.toUpper()) eTask->setText(t.toUpper());
  });
  eEvent = new QComboBox(this);
  eEvent->setObjectName("eEvent");
  // activated comes only when the user picks an entry. With currentIndexChanged, the first addItem
  // in FormCreate would set model_.EventIndex to 0 before the loaded index is shown.
  connect(eEvent, &QComboBox::activated, this, &TPollEditForm::eEventChange);
  cbSendHold = new QCheckBox("Send Mail on &Hold", this);
  cbSendHold->setObjectName("cbSendHold");
  cbPriority = new QCheckBox("&Priority Poll", this);
  cbPriority->setObjectName("cbPriority");
  cbImmediate = new QCheckBox("Ignore Event &Cost", this);
  cbImmediate->setObjectName("cbImmediate");
  cbInactive = new QCheckBox("&Inactive Poll", this);
  cbInactive->setObjectName("cbInactive");
  auto* taskRow = new QHBoxLayout;
  taskRow->addWidget(eTask);
  taskRow->addWidget(new QLabel("(Multiline Only)", this));
  taskRow->addStretch(1);
  auto* f = new QFormLayout;
  f->addRow(BuddyLabel("Poll &Address", eAddress), eAddress);
  f->addRow(BuddyLabel("&Node Handling Poll", eTask), taskRow);
  f->addRow(BuddyLabel("&Event (When)", eEvent), eEvent);
  for (QCheckBox* c : {cbSendHold, cbPriority, cbImmediate, cbInactive}) f->addRow(c);
  const TDialogButtons b = MakeDialogButtons(this, false, "Help");
  OKBtn = b.OK;
  CancelBtn = b.Cancel;
  HelpBtn = b.Help;
  connect(OKBtn, &QPushButton::clicked, this, &TPollEditForm::OKBtnClick);
  connect(HelpBtn, &QPushButton::clicked, this, &TPollEditForm::HelpBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addLayout(f);
  v->addLayout(b.Row);
  resize(420, 260);
  // Called last, since it writes into the controls made above.
  FormCreate();
}

void TPollEditForm::FormCreate() {
  TSetupList events;
  FillEventList(SystemDir(), events);
  model_.Load(rec_, ListTexts(events));
  // Entries are added in the model's order, so a position in the combo box is also the EventIndex.
  // Sorting the box would attach polls to the wrong event.
  for (const std::string& t : model_.EventEntries) eEvent->addItem(Cp1252ToQString(t));
  SetEditText(eAddress, model_.Address);
  SetEditText(eTask, model_.Task);
  eEvent->setCurrentIndex(model_.EventIndex);
  cbSendHold->setChecked(model_.SendHold);
  cbPriority->setChecked(model_.Priority);
  cbImmediate->setChecked(model_.IgnoreCost);
  cbInactive->setChecked(model_.Inactive);
}

// Takes all the controls afresh, so FormCloseQuery does not depend on which slots ran before it.
void TPollEditForm::ReadControls() {
  model_.Address = EditText(eAddress);
  model_.Task = EditText(eTask);
  model_.EventIndex = eEvent->currentIndex();
  model_.SendHold = cbSendHold->isChecked();
  model_.Priority = cbPriority->isChecked();
  model_.IgnoreCost = cbImmediate->isChecked();
  model_.Inactive = cbInactive->isChecked();
}

void TPollEditForm::eEventChange() { model_.EventIndex = eEvent->currentIndex(); }

// Runs when the field loses the focus or Return is pressed. A refused address stays in the field
// for correction, and the focus goes back to it; FormCloseQuery tests the address again on OK.
void TPollEditForm::eAddressExit() {
  // The message takes the focus away again: one check per leaving.
  if (checkingExit_) return;
  model_.Address = EditText(eAddress);
  if (model_.AddressExitOk()) return;
  // Held until the focus is back, so an editingFinished caused by the message or the focus change
  // returns at once.
  checkingExit_ = true;
  ShowMessage(AddressRefusalText(PollEditModel::kInvalidAddress, model_.Address));
  eAddress->setFocus();
  checkingExit_ = false;
}

// Setting the text by code emits no editingFinished, so the new address is first checked when the
// field is left or on OK.
void TPollEditForm::eAddressDblClick() {
  SetEditText(eAddress, AskFtnAddress("Enter Poll Address", EditText(eAddress), false, true, false, this));
}

bool TPollEditForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == eAddress && event->type() == QEvent::MouseButtonDblClick) {
    eAddressDblClick();
    // Answering true ends the event here; otherwise the line edit would also select the word under
    // the mouse.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// rec_ is filled by Store, so Record() holds the edited poll only once this has answered true.
bool TPollEditForm::FormCloseQuery() {
  ReadControls();
  if (model_.Store(rec_)) return true;
  checkingExit_ = true;  // the message below is the check; leaving the field asks nothing more
  ShowMessage(AddressRefusalText(PollEditModel::kInvalidAddress, model_.Address));
  eAddress->setFocus();
  checkingExit_ = false;
  return false;
}

void TPollEditForm::OKBtnClick() {
  if (FormCloseQuery()) accept();
}

void TPollEditForm::HelpBtnClick() { ConfigHelp(kHelpCommandContext, kHelpContext); }

// ---- TAutoPollForm -------------------------------------------------------------------

TAutoPollForm::TAutoPollForm(KZConfigDoc&, QWidget* parent) : QDialog(parent), model_(SystemDir()) {
  setObjectName("AutoPollForm");
  setWindowTitle(kCaption);
  SetHelpContext(this, kHelpContext);
  std::vector<TColumnText> columns;
  // One sample text per column, in the order of kColumns. If kColumnCount grows without a new
  // sample, the added entry is a null pointer.
  static const char* const typical[AutoPollModel::kColumnCount] = {"16",  "2:2500/1234.12", "Nightly hub poll",
                                                                   "YES", "YES",            "YES"};
  // The last column gets a fixed 70; kColumnWidths is read only for the columns before it.
  for (int c = 0; c < AutoPollModel::kColumnCount; ++c)
    columns.push_back({AutoPollModel::kColumns[c], {typical[c]},
                       c < AutoPollModel::kColumnCount - 1 ? AutoPollModel::kColumnWidths[c] : 70});
  StringGrid1 = SetupGrid(this, "StringGrid1", columns);
  connect(StringGrid1, &QTableWidget::cellDoubleClicked, this, &TAutoPollForm::StringGrid1DblClick);
  NewButton = new QPushButton("&New", this);
  EditButton = new QPushButton("&Edit", this);
  DeleteButton = new QPushButton("&Delete", this);
  connect(NewButton, &QPushButton::clicked, this, &TAutoPollForm::NewButtonClick);
  connect(EditButton, &QPushButton::clicked, this, &TAutoPollForm::EditButtonClick);
  connect(DeleteButton, &QPushButton::clicked, this, &TAutoPollForm::DeleteButtonClick);
  const TDialogButtons buttons = MakeDialogButtons(this, false, "Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(OKBtn, &QPushButton::clicked, this, &TAutoPollForm::OKBtnClick);
  connect(HelpBtn, &QPushButton::clicked, this, &TAutoPollForm::HelpBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addLayout(GridWithButtons(nullptr, StringGrid1, {NewButton, EditButton, DeleteButton}), 1);
  v->addLayout(buttons.Row);
  resize(680, 360);
  // Loads from the constructor, so any read message comes before the window is shown. The buttons
  // must exist by now, as an unreadable table disables them.
  FormShow();
}

// An unreadable table disables the three buttons, while one with a partial record at most brings a
// message and stays editable. A double click in the grid gets past a disabled button, which is why
// EditButtonClick asks Writable itself.
void TAutoPollForm::FormShow() {
  const TRecordLoadInfo info = model_.Load();
  if (info.State == TRecordFileState::Unreadable) {
    ShowMessage(ReadErrorText(info.Error, model_.Table().Path()));
    for (QPushButton* b : {NewButton, EditButton, DeleteButton}) b->setEnabled(false);
  } else if (info.Partial()) {
    ShowMessage(PartialRecordText(model_.Table().Path(), info.PartialBytes));
  }
  ShowRows(0);
}

// select is a grid row, counted from 0, and is held within the table: 4 in a table of four rows
// selects row 3, the last one.
void TAutoPollForm::ShowRows(int select) {
  const auto& t = model_.Table();
  StringGrid1->clearContents();
  StringGrid1->setRowCount(t.RowCount());
  for (int r = 1; r <= t.RowCount(); ++r) {
    const auto cells = model_.RowTexts(r);
    SetGridRow(StringGrid1, r - 1, std::vector<std::string>(cells.begin(), cells.end()));
  }
  StringGrid1->selectRow(std::clamp(select, 0, t.RowCount() - 1));
}

void TAutoPollForm::NewButtonClick() {
  if (!model_.Writable()) return;
  TPollEditForm form(AutoPollModel::NewRecord(), this);
  form.setWindowTitle(PollEditModel::kNewCaption);
  if (RunSetupDialog(form, PollEditModel::kNewCaption, [&form] { return form.FormCloseQuery(); }) !=
      QDialog::Accepted)
    return;
  // Add answers the table row of the new record, counted from 1: table row 7 is grid row 6.
  ShowRows(model_.Table().Add(form.Record()) - 1);
}

void TAutoPollForm::EditButtonClick() {
  const int row = SelectedGridRow(StringGrid1) + 1;
  const auto* g = model_.Table().Row(row);
  if (!g || !model_.Writable()) return;
  // The editor copies g->Data into its own record, so cancelling leaves the table as it was. After
  // the dialog only the row number is used, not g.
  TPollEditForm form(g->Data, this);
  form.setWindowTitle(PollEditModel::kEditCaption);
  if (RunSetupDialog(form, PollEditModel::kEditCaption, [&form] { return form.FormCloseQuery(); }) !=
      QDialog::Accepted)
    return;
  model_.Table().Replace(row, form.Record());
  ShowRows(row - 1);
}

void TAutoPollForm::StringGrid1DblClick() { EditButtonClick(); }

void TAutoPollForm::DeleteButtonClick() {
  const int row = SelectedGridRow(StringGrid1) + 1;
  // Tested before the question, so a row without a record is never asked about.
  if (!model_.Table().HasRecord(row) || !model_.Writable()) return;
  if (!AskWarningYesNo(AutoPollModel::kDeleteQuestion)) return;
  model_.Table().Delete(row);
  // Keeps the same grid position selected; ShowRows moves it up when the last row was the one
  // deleted.
  ShowRows(row - 1);
}

bool TAutoPollForm::FormCloseQuery() {
  const TRecordSaveResult r = model_.Save();
  if (r.Ok) return true;
  ShowMessage(SaveErrorText(r, model_.Table().Path()));
  return false;
}

void TAutoPollForm::OKBtnClick() {
  if (FormCloseQuery()) accept();
}

void TAutoPollForm::HelpBtnClick() { ConfigHelp(kHelpCommandContext, kHelpContext); }

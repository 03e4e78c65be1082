/*
 * Edits the general mailer settings on six tabbed pages, with a small dialog for a single alias
 * address. FormCreate loads the configuration and the alias table into one model and fills the
 * controls from it. New, Edit and Delete change the alias rows in the model at once and redraw the
 * grid, while the other controls are read back only on OK. OK then checks the two addresses, saves
 * the aliases and finally stores the settings in the configuration document.
 */
#include "config/fidosetup.h"

#include <algorithm>

#include <QCheckBox>
#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "common/strlib.h"
#include "config/core/configdoc.h"
#include "config/core/setupfields.h"
#include "config/helpedit.h"
#include "config/setupreg.h"
#include "config/setupwidgets.h"
#include "gui/asklib.h"
#include "gui/entrylib.h"
#include "gui/setup/setupforms.h"

namespace {

constexpr const char* kCaption = "General Fidonet Mailer Setup";

// Registered at program start under the name given here. The caller learns only whether the dialog
// was accepted, since the form itself is gone when the lambda returns.
const TSetupDialogRegistration kRegistration("MailerSetup1Click", [](TSetupContext& c) {
  TFidoSetupForm form(c.Doc, c.Owner);
  return RunSetupDialog(form, kCaption, [&form] { return form.FormCloseQuery(); }) == QDialog::Accepted;
});

// No key is dropped from an address (a vanished '-' or '_' would change it);
// OK reads it strictly and names what is wrong.
QLineEdit* AddressEdit(QWidget* parent, const char* name) { return SetupEdit(parent, name, 60); }

QLineEdit* NumberEdit(QWidget* parent, const char* name, int digits) {
  QLineEdit* e = SetupEdit(parent, name, digits);
  e->setMaximumWidth(80);
  return e;
}

}  // namespace

// ---- TAkaEditForm --------------------------------------------------------------------

TAkaEditForm::TAkaEditForm(QWidget* parent) : QDialog(parent) {
  // The dialog knows nothing of the alias table. Its caller fills it with Show, runs it and
  // collects the input with Fields, so one form serves both a new alias and an existing one.
  setObjectName("AkaEditForm");
  setWindowTitle("Alias Address Setup");
  SetHelpContext(this, kHelpContext);
  auto* group = new QGroupBox("Alias Address", this);
  eAddress = AddressEdit(group, "eAddress");
  eAddress->setToolTip("Double-click to enter the address in its parts");
  SetHelpContext(eAddress, kAddressHelp);
  // QLineEdit has no double-click signal, so the form watches the field's events itself.
  eAddress->installEventFilter(this);
  eComment = SetupEdit(group, "eComment", 30);
  SetHelpContext(eComment, kCommentHelp);
  cbPresent = new QCheckBox("&Present in EMSI Session", group);
  cbPresent->setObjectName("cbPresent");
  SetHelpContext(cbPresent, kPresentHelp);
  auto* f = new QFormLayout(group);
  f->addRow(BuddyLabel("&Address", eAddress), eAddress);
  f->addRow(BuddyLabel("&Comment", eComment), eComment);
  f->addRow(cbPresent);
  const TDialogButtons b = MakeDialogButtons(this, false, "&Help");
  OKBtn = b.OK;
  CancelBtn = b.Cancel;
  HelpBtn = b.Help;
  connect(OKBtn, &QPushButton::clicked, this, &TAkaEditForm::OKBtnClick);
  connect(HelpBtn, &QPushButton::clicked, this, &TAkaEditForm::HelpBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(group);
  v->addLayout(b.Row);
  resize(380, 170);
}

// Only fills the controls; despite the likeness to QWidget::show it does not open the window.
// Empty fields, as NewButtonClick passes them, give a blank form.
void TAkaEditForm::Show(const FidoSetupModel::TAliasFields& fields) {
  SetEditText(eAddress, fields.Address);
  SetEditText(eComment, fields.Comment);
  cbPresent->setChecked(fields.Present);
}

// The values are matched by position: address, comment, present. The first two are both texts, so
// swapping them would compile without complaint.
FidoSetupModel::TAliasFields TAkaEditForm::Fields() const {
  return {EditText(eAddress), EditText(eComment), cbPresent->isChecked()};
}

// Only the address can be refused; comment and check box are taken as they are. After a refusal
// the typed text stays in the field, with the focus on it, ready to be corrected.
bool TAkaEditForm::FormCloseQuery() {
  if (FidoSetupModel::AliasAddressValid(EditText(eAddress))) return true;
  DefaultBeep();
  ShowMessage(AddressRefusalText(FidoSetupModel::kInvalidAlias, EditText(eAddress)));
  eAddress->setFocus();
  return false;
}

// Offers the present text as the start value and puts the answer back in the field. The result is
// not checked here, as OK checks the field however it was filled.
void TAkaEditForm::eAddressDblClick() {
  SetEditText(eAddress, AskFtnAddress("Enter AKA Address", EditText(eAddress), false, true, true, this));
}

void TAkaEditForm::OKBtnClick() {
  if (FormCloseQuery()) accept();
}

void TAkaEditForm::HelpBtnClick() { ConfigHelp(kHelpCommandContext, kHelpContext); }

bool TAkaEditForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == eAddress && event->type() == QEvent::MouseButtonDblClick) {
    eAddressDblClick();
    // Swallowing the event also keeps Qt from selecting the word under the mouse, its usual answer
    // to a double click.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// ---- TFidoSetupForm ------------------------------------------------------------------

TFidoSetupForm::TFidoSetupForm(KZConfigDoc& doc, QWidget* parent) : QDialog(parent), doc_(doc) {
  // doc_ is a reference, so the document must outlive the form: it is read in FormCreate and
  // written on OK.
  setObjectName("FidoSetupForm");
  setWindowTitle(kCaption);
  SetHelpContext(this, kHelpContext);
  PageControl1 = new QTabWidget(this);
  PageControl1->setUsesScrollButtons(false);  // every page's tab in sight
  // Takes the member pointer by reference and sets it, so it must run before any field is created
  // with that page as its parent. The page itself has no parent until addTab adopts it.
  auto page = [this](QWidget*& w, const char* name, int help) {
    w = new QWidget;
    w->setObjectName(name);
    SetHelpContext(w, help);
    return w;
  };
  // Files each box under its switch number, which lets FormCreate and ReadControls treat all
  // switches in one loop. Those loops use every entry below kSwitchCount, so a new switch needs a
  // box on some page, or they meet an entry that was never set.
  auto switchBox = [this](QWidget* parent, FidoSetupModel::TSwitch s, const char* name) {
    cbSwitch[s] = new QCheckBox(FidoSetupModel::kSwitches[s].Caption, parent);
    cbSwitch[s]->setObjectName(name);
    return cbSwitch[s];
  };

  // "Primary Setup"
  page(PrimarySetup, "PrimarySetup", kPrimaryHelp);
  ePrimaryAddress = AddressEdit(PrimarySetup, "ePrimaryAddress");
  ePrimaryAddress->setToolTip("Double-click to enter the address in its parts");
  eSysopName = SetupEdit(PrimarySetup, "eSysopName", 35);
  eSystemName = SetupEdit(PrimarySetup, "eSystemName", 50);
  eLocation = SetupEdit(PrimarySetup, "eLocation", 50);
  ePhone = SetupEdit(PrimarySetup, "ePhone", 25);
  eEmsiFlags = SetupEdit(PrimarySetup, "eEmsiFlags", 50);
  auto* pf = new QFormLayout(PrimarySetup);
  pf->addRow(BuddyLabel("Primary &FTN Address", ePrimaryAddress), ePrimaryAddress);
  pf->addRow(BuddyLabel("S&ysop Name", eSysopName), eSysopName);
  pf->addRow(BuddyLabel("System &Name", eSystemName), eSystemName);
  pf->addRow(BuddyLabel("System &Location", eLocation), eLocation);
  pf->addRow(BuddyLabel("Data &Phone Number", ePhone), ePhone);
  pf->addRow(BuddyLabel("E&MSI Flags", eEmsiFlags), eEmsiFlags);
  PageControl1->addTab(PrimarySetup, "Primary Setup");

  // "Alias Addresses"
  page(AliasAddresses, "AliasAddresses", kAliasHelp);
  StringGrid1 = SetupGrid(AliasAddresses, "StringGrid1",
                          {{"Address", {"[99]  2:2500/1234.12@fidonet"}, 200}, {"EMSI", {"YES"}, 40},
                           {"Comment", {"Our address in the other net"}, 120}});
  NewButton = new QPushButton("&New", AliasAddresses);
  EditButton = new QPushButton("&Edit", AliasAddresses);
  DeleteButton = new QPushButton("&Delete", AliasAddresses);
  connect(NewButton, &QPushButton::clicked, this, &TFidoSetupForm::NewButtonClick);
  connect(EditButton, &QPushButton::clicked, this, &TFidoSetupForm::EditButtonClick);
  connect(DeleteButton, &QPushButton::clicked, this, &TFidoSetupForm::DeleteButtonClick);
  connect(StringGrid1, &QTableWidget::cellDoubleClicked, this, &TFidoSetupForm::StringGrid1DblClick);
  // The page is passed as the parent and the returned layout is not used, unlike in a form that
  // nests the grid in a larger layout.
  GridWithButtons(AliasAddresses, StringGrid1, {NewButton, EditButton, DeleteButton});
  PageControl1->addTab(AliasAddresses, "Alias Addresses");

  // "Boss (Hub)"
  page(BossHub, "BossHub", kBossHelp);
  eBossAddress = AddressEdit(BossHub, "eBossAddress");
  eBossAddress->setToolTip("Double-click to enter the address in its parts");
  auto* note = new QLabel(
      "The boss (hub) information is used for quick menu polling. The boss address must also be defined in "
      "the node book with echo links.",
      BossHub);
  note->setWordWrap(true);
  auto* bf = new QFormLayout(BossHub);
  bf->addRow(BuddyLabel("FTN &Address", eBossAddress), eBossAddress);
  bf->addRow(note);
  PageControl1->addTab(BossHub, "Boss (Hub)");

  // "Polling Options"
  page(PollingOptions, "PollingOptions", kPollingHelp);
  ePollQueueTime = NumberEdit(PollingOptions, "ePollQueueTime", 5);
  eNetmailNode = NumberEdit(PollingOptions, "eNetmailNode", 6);
  eEchomailNode = NumberEdit(PollingOptions, "eEchomailNode", 6);
  eTicNode = NumberEdit(PollingOptions, "eTicNode", 6);
  eIsdnNode = NumberEdit(PollingOptions, "eIsdnNode", 6);
  // Only the sampling time gets the digit filter. The four node fields hand their text to the
  // model without one.
  new TKeyFilterEdit(ePollQueueTime, DigitKeyFilter);
  auto* lf = new QFormLayout(PollingOptions);
  lf->addRow(BuddyLabel("Poll &Queue Sampling Time (secs)", ePollQueueTime), ePollQueueTime);
  lf->addRow(BuddyLabel("Node to handle &Netmail Polls", eNetmailNode), eNetmailNode);
  lf->addRow(BuddyLabel("Node to handle &EchoMail Polls", eEchomailNode), eEchomailNode);
  lf->addRow(BuddyLabel("Node to handle &TIC Polls", eTicNode), eTicNode);
  lf->addRow(BuddyLabel("Node to handle Remote &ISDN Polls", eIsdnNode), eIsdnNode);
  PageControl1->addTab(PollingOptions, "Polling Options");

  // "Misc Options"
  page(MiscOptions, "MiscOptions", kMiscHelp);
  auto* mg = new QGridLayout(MiscOptions);
  const std::pair<FidoSetupModel::TSwitch, const char*> misc[] = {
      {FidoSetupModel::swEnableMailer, "cbEnableMailer"},   {FidoSetupModel::swAllowHumans, "cbAllowHumans"},
      {FidoSetupModel::swSecured, "cbSecured"},             {FidoSetupModel::swPresentAkas, "cbPresentAkas"},
      {FidoSetupModel::swForceAreafixPwd, "cbForceAreafix"}, {FidoSetupModel::swForceFilefixPwd, "cbForceFilefix"},
      {FidoSetupModel::swResponseCopies, "cbResponseCopies"}, {FidoSetupModel::swMatchAkas, "cbMatchAkas"},
      {FidoSetupModel::swUnknownWazooCode, "cbUnknownWazoo"}, {FidoSetupModel::swForceSessionPwd, "cbForceSessionPwd"}};
  // row counts on through the whole page: the ten switches take rows 0 to 9, the caller ID boxes
  // 10 and 11, the semaphore field 12, and the empty row 13 takes up the spare height.
  int row = 0;
  for (const auto& [s, name] : misc) mg->addWidget(switchBox(MiscOptions, s, name), row++, 0);
  cbHumanCallerId = new QCheckBox("Check Bad Human Callier ID", MiscOptions);
  cbHumanCallerId->setObjectName("cbHumanCallerId");
  cbFtnCallerId = new QCheckBox("Check Bad FTN Caller ID", MiscOptions);
  cbFtnCallerId->setObjectName("cbFtnCallerId");
  mg->addWidget(cbHumanCallerId, row++, 0);
  mg->addWidget(cbFtnCallerId, row++, 0);
  gbHandshake = new QGroupBox("Handshake Methods", MiscOptions);
  cbUseConnectAll = new QCheckBox("&Automatic Detection", gbHandshake);
  cbUseConnectAll->setObjectName("cbUseConnectAll");
  // clicked is emitted for the user's clicks but not for setChecked, so FormCreate has to call the
  // slot itself after loading.
  connect(cbUseConnectAll, &QCheckBox::clicked, this, &TFidoSetupForm::cbUseConnectAllClick);
  auto* hv = new QVBoxLayout(gbHandshake);
  hv->addWidget(cbUseConnectAll);
  static const char* const methodNames[4] = {"cbEmsi", "cbWazoo", "cbDietIfna", "cbFts1"};
  // The order is that of kMethodCaptions and of the model's Methods, which are matched by index
  // alone.
  for (size_t i = 0; i < 4; ++i) {
    cbMethod[i] = new QCheckBox(FidoSetupModel::kMethodCaptions[i], gbHandshake);
    cbMethod[i]->setObjectName(methodNames[i]);
    hv->addWidget(cbMethod[i]);
  }
  eSemaphoreTime = NumberEdit(MiscOptions, "eSemaphoreTime", 5);
  new TKeyFilterEdit(eSemaphoreTime, DigitKeyFilter);
  auto* sem = new QHBoxLayout;
  sem->addWidget(BuddyLabel("Se&maphore Sampling Time (secs)", eSemaphoreTime));
  sem->addWidget(eSemaphoreTime);
  sem->addStretch(1);
  // The group stands in the second column beside the first six switches. Aligned to the top, it
  // keeps its own height instead of stretching over all six rows.
  mg->addWidget(gbHandshake, 0, 1, 6, 1, Qt::AlignTop);
  mg->addLayout(sem, row++, 0, 1, 2);
  mg->setRowStretch(row, 1);
  mg->setColumnStretch(0, 1);
  PageControl1->addTab(MiscOptions, "Misc Options");

  // "Zmodem Options"
  page(ZmodemOptions, "ZmodemOptions", kZmodemHelp);
  auto* zv = new QVBoxLayout(ZmodemOptions);
  const std::pair<FidoSetupModel::TSwitch, const char*> zmodem[] = {
      {FidoSetupModel::swZmodem8K, "cbZmodem8K"},           {FidoSetupModel::swZmodemRecovery, "cbZmodemRecovery"},
      {FidoSetupModel::swOverwriteNewer, "cbOverwriteNewer"}, {FidoSetupModel::swOverwriteDifferent, "cbOverwriteDifferent"},
      {FidoSetupModel::swTransferLogs, "cbTransferLogs"}};
  // Together with the ten on the previous page these five make 15 switches with a box.
  for (const auto& [s, name] : zmodem) zv->addWidget(switchBox(ZmodemOptions, s, name));
  zv->addStretch(1);
  PageControl1->addTab(ZmodemOptions, "Zmodem Options");

  for (QLineEdit* e : {ePrimaryAddress, eBossAddress}) e->installEventFilter(this);

  const TDialogButtons buttons = MakeDialogButtons(this, false, "Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(OKBtn, &QPushButton::clicked, this, &TFidoSetupForm::OKBtnClick);
  connect(HelpBtn, &QPushButton::clicked, this, &TFidoSetupForm::HelpBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1, 1);
  v->addLayout(buttons.Row);
  resize(620, 430);
  // Runs last, because it sets every control created above and may disable the alias buttons.
  FormCreate();
}

// Fills the form in two steps: the settings from the configuration document, then the aliases from
// their own file in the system directory. Trouble with the alias file does not keep the other
// pages from being used.
void TFidoSetupForm::FormCreate() {
  model_.Load(doc_.Config());
  SetEditText(ePrimaryAddress, model_.PrimaryAddress);
  SetEditText(eBossAddress, model_.BossAddress);
  SetEditText(eSysopName, model_.SysopName);
  SetEditText(eSystemName, model_.SystemName);
  SetEditText(eLocation, model_.Location);
  SetEditText(ePhone, model_.Phone);
  SetEditText(eEmsiFlags, model_.EmsiFlags);
  for (size_t i = 0; i < FidoSetupModel::kSwitchCount; ++i) cbSwitch[i]->setChecked(model_.Switches[i]);
  cbUseConnectAll->setChecked(model_.AutoDetect);
  for (size_t i = 0; i < 4; ++i) cbMethod[i]->setChecked(model_.Methods[i]);
  // Needs both the automatic box and the four methods to be set already. With detection on and
  // only the first method stored, all four boxes end up checked and grey, and OK reads all four
  // back as set.
  cbUseConnectAllClick();
  cbHumanCallerId->setChecked(model_.CheckHumanCallerId);
  cbFtnCallerId->setChecked(model_.CheckFtnCallerId);
  SetEditText(ePollQueueTime, model_.PollQueueSecs);
  SetEditText(eSemaphoreTime, model_.SemaphoreSecs);
  SetEditText(eNetmailNode, model_.NetmailLine);
  SetEditText(eEchomailNode, model_.EchomailLine);
  SetEditText(eTicNode, model_.TicLine);
  SetEditText(eIsdnNode, model_.IsdnLine);

  const TRecordLoadInfo info = model_.LoadAliases(SystemDir());
  // An unreadable file disables the three buttons, while an incomplete last record only brings a
  // message. A double click in the grid bypasses the buttons, so the handlers ask
  // AliasesWritable() as well.
  if (info.State == TRecordFileState::Unreadable) {
    ShowMessage(ReadErrorText(info.Error, model_.Aliases().Path()));
    for (QPushButton* b : {NewButton, EditButton, DeleteButton}) b->setEnabled(false);
  } else if (info.Partial()) {
    ShowMessage(PartialRecordText(model_.Aliases().Path(), info.PartialBytes));
  }
  ShowAliases(1);
}

// The alias table counts its rows from 1 and the grid from 0, hence r - 1 below. selectRow is
// given in the table's count.
void TFidoSetupForm::ShowAliases(int selectRow) {
  const auto& t = model_.Aliases();
  StringGrid1->clearContents();
  StringGrid1->setRowCount(t.RowCount());
  for (int r = 1; r <= t.RowCount(); ++r) {
    const auto cells = model_.AliasRow(r);
    SetGridRow(StringGrid1, r - 1, {cells[0], cells[1], cells[2]});
  }
  // Keeps the selection inside the table: with five rows, a selectRow of 6 becomes 5 and selects
  // grid row 4. With no rows the result is 0, and Qt ignores a row that does not exist.
  StringGrid1->selectRow(std::max(0, std::min(selectRow, t.RowCount()) - 1));
}

// Automatic detection implies every method, so the boxes are checked and locked. Switching it off
// unlocks them but leaves them checked; an earlier choice is not brought back.
void TFidoSetupForm::cbUseConnectAllClick() {
  const bool all = cbUseConnectAll->isChecked();
  for (QCheckBox* c : cbMethod) {
    if (all) c->setChecked(true);
    c->setEnabled(!all);
  }
}

// Shared by the primary and boss fields, which differ only in the title. The answer replaces the
// text and is checked on OK like typed input.
void TFidoSetupForm::AskAddress(QLineEdit* edit, const char* title) {
  SetEditText(edit, AskFtnAddress(title, EditText(edit), false, true, true, this));
}

bool TFidoSetupForm::eventFilter(QObject* watched, QEvent* event) {
  // The filter is installed on two fields, and the watched object tells which one was hit. Other
  // events go on to the base class, so typing and single clicks work as usual.
  if (event->type() == QEvent::MouseButtonDblClick) {
    if (watched == ePrimaryAddress) {
      AskAddress(ePrimaryAddress, "Enter Primary Address");
      return true;
    }
    if (watched == eBossAddress) {
      AskAddress(eBossAddress, "Enter Boss Address");
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// A next number of 0 means that none is free. This is tested before the dialog opens, so nobody
// fills in an alias that could not be added.
void TFidoSetupForm::NewButtonClick() {
  if (!model_.AliasesWritable()) return;
  if (model_.NextAkaNumber() == 0) {
    ShowMessage("No alias number is left");
    return;
  }
  TAkaEditForm form(this);
  form.setWindowTitle("New Alias Address");
  form.Show({});
  if (RunSetupDialog(form, "New Alias Address", [&form] { return form.FormCloseQuery(); }) != QDialog::Accepted)
    return;
  // AddAlias returns the row of the new alias, counted from 1, which is what ShowAliases expects.
  ShowAliases(model_.AddAlias(form.Fields()));
}

// Grid row 4 is alias row 5, hence the + 1. The null test turns away a row number without a
// record, for instance when the grid is empty.
void TFidoSetupForm::EditButtonClick() {
  const int row = SelectedGridRow(StringGrid1) + 1;
  const auto* g = model_.Aliases().Row(row);
  if (!g || !model_.AliasesWritable()) return;
  TAkaEditForm form(this);
  form.setWindowTitle("Edit AKA Address");
  form.Show(FidoSetupModel::AliasFieldsOf(g->Data));
  if (RunSetupDialog(form, "Edit AKA Address", [&form] { return form.FormCloseQuery(); }) != QDialog::Accepted)
    return;
  // Reached only after the dialog was accepted, so Cancel leaves the alias as it was. The row
  // number stays valid meanwhile, because the dialog itself does not touch the table.
  model_.EditAlias(row, form.Fields());
  ShowAliases(row);
}

void TFidoSetupForm::StringGrid1DblClick() { EditButtonClick(); }

void TFidoSetupForm::DeleteButtonClick() {
  const int row = SelectedGridRow(StringGrid1) + 1;
  if (!model_.Aliases().HasRecord(row) || !model_.AliasesWritable()) return;
  const FidoSetupModel::TDeleteQuestion q = model_.DeleteQuestion(row);
  // The model supplies both the text and its weight: Warning selects the stronger form of the
  // question. Any answer but yes leaves the table alone.
  if (!(q.Warning ? AskWarningYesNo(q.Text) : AskYesNo(q.Text))) return;
  model_.DeleteAlias(row);
  // The same row number is asked for again, which selects the alias that moved up. If the last of
  // five was removed and four remain, ShowAliases falls back to row 4.
  ShowAliases(row);
}

// The counterpart of the settings half of FormCreate; a field added there must be added here, or
// its edits are dropped. The alias rows are missing on purpose of design: they are already in the
// model. Seconds and node numbers are passed on as text, without a check in this form.
void TFidoSetupForm::ReadControls() {
  model_.PrimaryAddress = EditText(ePrimaryAddress);
  model_.BossAddress = EditText(eBossAddress);
  model_.SysopName = EditText(eSysopName);
  model_.SystemName = EditText(eSystemName);
  model_.Location = EditText(eLocation);
  model_.Phone = EditText(ePhone);
  model_.EmsiFlags = EditText(eEmsiFlags);
  for (size_t i = 0; i < FidoSetupModel::kSwitchCount; ++i) model_.Switches[i] = cbSwitch[i]->isChecked();
  model_.AutoDetect = cbUseConnectAll->isChecked();
  for (size_t i = 0; i < 4; ++i) model_.Methods[i] = cbMethod[i]->isChecked();
  model_.CheckHumanCallerId = cbHumanCallerId->isChecked();
  model_.CheckFtnCallerId = cbFtnCallerId->isChecked();
  model_.PollQueueSecs = EditText(ePollQueueTime);
  model_.SemaphoreSecs = EditText(eSemaphoreTime);
  model_.NetmailLine = EditText(eNetmailNode);
  model_.EchomailLine = EditText(eEchomailNode);
  model_.TicLine = EditText(eTicNode);
  model_.IsdnLine = EditText(eIsdnNode);
}

// The order keeps a refusal from leaving half a result. Both addresses are checked before anything
// is written, and the aliases, whose save can fail, go before the settings. Each return of false
// therefore leaves the configuration document as it was.
bool TFidoSetupForm::FormCloseQuery() {
  ReadControls();
  if (!model_.PrimaryValid()) {
    DefaultBeep();
    ShowMessage(AddressRefusalText(FidoSetupModel::kInvalidPrimary, model_.PrimaryAddress));
    // The page is brought forward first, as the field may be on a hidden tab when OK is pressed.
    PageControl1->setCurrentWidget(PrimarySetup);
    ePrimaryAddress->setFocus();
    return false;
  }
  if (!model_.BossValid()) {
    DefaultBeep();
    ShowMessage(AddressRefusalText(FidoSetupModel::kInvalidBoss, model_.BossAddress));
    PageControl1->setCurrentWidget(BossHub);
    eBossAddress->setFocus();
    return false;
  }
  const TRecordSaveResult saved = model_.SaveAliases();
  if (!saved.Ok) {
    ShowMessage(SaveErrorText(saved, model_.Aliases().Path()));
    // No single field is at fault when the save fails, so only the alias page is shown. The window
    // stays open and OK can be tried again.
    PageControl1->setCurrentWidget(AliasAddresses);
    return false;
  }
  model_.Store(doc_.Config());
  return true;
}

// accept is reached only after the aliases were saved and the settings stored, so an accepted
// dialog means that both were done.
void TFidoSetupForm::OKBtnClick() {
  if (FormCloseQuery()) accept();
}

// Uses the help number that the page lambda gave to the visible tab, so Help follows the tab.
void TFidoSetupForm::HelpBtnClick() { ConfigHelp(kHelpCommandContext, HelpContextOf(PageControl1->currentWidget())); }

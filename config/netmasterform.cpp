/*
 * Lets the operator look through and change one network's master echo list, and run an import of
 * NA/NO files for one network. The list window opens its model, puts an ISAM browser over it and a
 * view over the browser, and refreshes that view after an edit, an addition or a deletion. A
 * record travels as a copy: it is fetched from the model, loaded into the editor's controls, read
 * back on OK and only then handed to the model. The import window collects an optional FDN tag,
 * starts its model once and prints the lines the model reports through hooks. Messages and answers
 * run through the shared modal helpers, which tests can answer in place of the operator.
 */
#include "config/netmasterform.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/strlib.h"
#include "config/core/netsetup.h"
#include "config/core/walkpace.h"
#include "config/helpedit.h"
#include "config/setupedits.h"
#include "databases/dblib.h"
#include "gui/asklib.h"
#include "gui/bconsole.h"
#include "gui/cp1252.h"
#include "gui/isambrowser.h"
#include "gui/setup/setupforms.h"
#include "gui/testseams.h"

using namespace netsetup;

namespace {

QString Q(const std::string& s) { return Cp1252ToQString(s); }

QLineEdit* Edit(QWidget* parent, const char* name, int maxLen, bool upper) {
  QLineEdit* e = SetupEdit(parent, name, maxLen);
  if (upper) MakeUpperCase(e);
  return e;
}

// Red is the low byte and green the next one, so yellow, red plus green, is 0x0000FFFF and not
// 0x00FFFF00.
constexpr uint32_t kYellow = 0x0000FFFF;
constexpr uint32_t kBlack = 0x00000000;
constexpr uint32_t kRed = 0x000000FF;
// Used both for the console's width in cells and for its minimum size on screen; the two have to
// stay equal for whole lines to be visible.
constexpr int kConsoleCols = 100;

}  // namespace

// ---- TMasterEditForm -------------------------------------------------------------------

TMasterEditForm::TMasterEditForm(QWidget* parent) : QDialog(parent) {
  setObjectName("MasterEditForm");
  setWindowTitle("Master Echo");
  SetHelpContext(this, nethelp::kMasterEdit);
  cbActive = new QCheckBox("&Active (NA Listiing)", this);
  cbActive->setObjectName("cbActive");
  eNetwork = Edit(this, "eNetwork", 15, true);
  eEcho = Edit(this, "eEcho", 80, true);
  eDesc = Edit(this, "eDesc", 80, false);
  auto* form = new QFormLayout;
  form->addRow(cbActive);
  form->addRow("&Network", eNetwork);
  form->addRow("&Echo Tag", eEcho);
  form->addRow("&Description", eDesc);
  const TDialogButtons buttons = MakeDialogButtons(this, false, "Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  // The dialog closes with Accepted only when the check passes; a refusal leaves the window open
  // with the typed text intact.
  connect(OKBtn, &QPushButton::clicked, this, [this] {
    if (FormCloseQuery()) accept();
  });
  connect(HelpBtn, &QPushButton::clicked, this, &TMasterEditForm::HelpButtonClick);
  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addLayout(buttons.Row);
  // Room for a full 80-character tag or description.
  const QFontMetrics fm(eDesc->font());
  eDesc->setMinimumWidth(fm.horizontalAdvance(QString(60, 'n')));
}

// The check box has the opposite sense of the stored byte: OnlyInNoFile 0 shows as ticked, any
// other value as unticked. ReadRecord turns it round again and writes just 0 or 1.
void TMasterEditForm::LoadRecord(const TMasterEchoRec& rec) {
  cbActive->setChecked(rec.OnlyInNoFile == 0);
  eNetwork->setText(Q(rec.NetName.str()));
  eEcho->setText(Q(rec.Tag.str()));
  eDesc->setText(Q(rec.Description.str()));
}

void TMasterEditForm::ReadRecord(TMasterEchoRec& rec) const {
  rec.OnlyInNoFile = cbActive->isChecked() ? 0 : 1;
  // Upper-cased here as well as in the field, so the stored name and tag are capitals however the
  // text got into the control. The browser is later positioned by a key built from these two.
  rec.NetName = StrUpCase(EditText(eNetwork));
  rec.Tag = StrUpCase(EditText(eEcho));
  rec.Description = EditText(eDesc);
}

// Reads the controls into a zeroed scratch record, so the check sees just what the operator
// entered and the caller's record stays untouched until OK goes through. An empty reason from
// CheckTag means the entry is accepted.
bool TMasterEditForm::FormCloseQuery() {
  TMasterEchoRec r{};
  ReadRecord(r);
  const std::string why = MasterListModel::CheckTag(r);
  if (why.empty()) return true;
  ShowMessage(why);
  eEcho->setFocus();
  return false;
}

void TMasterEditForm::HelpButtonClick() { ConfigHelp(kHelpCommandContext, nethelp::kMasterEdit); }

// ---- TMasterSetupForm ------------------------------------------------------------------

TMasterSetupForm::TMasterSetupForm(uint8_t kind, const std::string& masterFile, const std::string& netName,
                                   QWidget* parent)
    : QDialog(parent), Model(masterFile, netName) {
  setObjectName("MasterSetupForm");
  setWindowTitle(Q(std::string(kind == kFile ? "File" : "Mail") + " Network: " + netName + " Master Echo Database"));
  SetHelpContext(this, nethelp::kMasterList);
  bEdit = new QPushButton("&Edit", this);
  bEdit->setObjectName("bEdit");
  bNew = new QPushButton("&New", this);
  bNew->setObjectName("bNew");
  bDelete = new QPushButton("&Delete", this);
  bDelete->setObjectName("bDelete");
  const TDialogButtons buttons = MakeDialogButtons(this, true, "&Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(bEdit, &QPushButton::clicked, this, &TMasterSetupForm::bEditClick);
  connect(bNew, &QPushButton::clicked, this, &TMasterSetupForm::bNewClick);
  connect(bDelete, &QPushButton::clicked, this, &TMasterSetupForm::bDeleteClick);
  connect(HelpBtn, &QPushButton::clicked, this, &TMasterSetupForm::HelpClick);
  auto* v = new QVBoxLayout(this);
  // Has to run after the three buttons exist, since a failed open disables them, and before the
  // layout is filled, since it decides whether there is a view to add. Without a view a stretch
  // keeps the button row at the bottom.
  FormShow();
  if (MasterBrowser) v->addWidget(MasterBrowser, 1);
  else v->addStretch(1);
  auto* row = new QHBoxLayout;
  row->addWidget(bEdit);
  row->addWidget(bNew);
  row->addWidget(bDelete);
  row->addStretch(1);
  row->addLayout(buttons.Row);
  v->addLayout(row);
  resize(760, 420);
}

// The explicit order is needed because Qt would delete the view, a child widget, only in the base
// class destructor, after browser_ had already gone as a member.
TMasterSetupForm::~TMasterSetupForm() {
  // The view walks the browser, which walks the list: in that order.
  delete MasterBrowser;
  MasterBrowser = nullptr;
  browser_.reset();
}

// Either failure leaves browser_ and MasterBrowser null and the buttons disabled; the click
// handlers test browser_ as well. The dialog still opens, so the operator can close it normally.
void TMasterSetupForm::FormShow() {
  if (!Model.Open()) {
    ShowMessage(Model.Error());
    for (QPushButton* b : {bEdit, bNew, bDelete}) b->setEnabled(false);
    return;
  }
  // The row callback reaches into Model for each record it is asked for. Model is declared before
  // browser_ and so outlives it; keep that order in the class.
  browser_ = std::make_unique<TIsamBrowser>(Model.Db(), TMasterEchoBase::kPrimaryKey, 12,
                                            [this](int32_t ref) { return Model.Row(ref); });
  // The range is set before Error() is read, so one test covers both creating the browser and
  // positioning it.
  browser_->SetKeyRange(Model.KeyRange());
  if (!browser_->Error().empty()) {
    ShowMessage("Connect Low Failured");
    browser_.reset();
    for (QPushButton* b : {bEdit, bNew, bDelete}) b->setEnabled(false);
    return;
  }
  MasterBrowser = new TIsamBrowserView(browser_.get(), this);
  MasterBrowser->setObjectName("MasterBrowser");
  MasterBrowser->SetHeader(MasterListModel::Header());
  connect(MasterBrowser, &TIsamBrowserView::Chosen, this, &TMasterSetupForm::bEditClick);
}

// Puts the cursor on the wanted key and repaints. An empty key, or one that SetAtKey cannot place,
// sends the cursor to the first row instead.
void TMasterSetupForm::Redraw(const std::string& keyWanted) {
  if (!browser_) return;
  if (keyWanted.empty() || !browser_->SetAtKey(keyWanted)) browser_->First();
  MasterBrowser->Refresh();
}

// rec is written only when OK was given and the check passed, so a caller can drop it after false.
// Editing an existing echo passes netEnabled false, which fixes the network name; a new echo may
// have it changed.
bool TMasterSetupForm::RunEditor(TMasterEchoRec& rec, bool netEnabled) {
  TMasterEditForm editor(this);
  editor.LoadRecord(rec);
  editor.eNetwork->setEnabled(netEnabled);
  editor.eEcho->setFocus();
  int r = ExecModal(
      editor, "Master Echo", [&editor] { return QStringToCp1252(editor.eEcho->text()); },
      {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  // Under the seams OK is answered without the button: its check runs here.
  if (r == QDialog::Accepted && TestAnswersActive() && !editor.FormCloseQuery()) r = QDialog::Rejected;
  if (r != QDialog::Accepted) return false;
  editor.ReadRecord(rec);
  return true;
}

void TMasterSetupForm::bEditClick() {
  if (!browser_ || browser_->Empty()) return;
  // The reference is taken before the editor opens and stays the handle for the change, so the
  // record is still found when its tag, and with it its key, is edited.
  const int32_t ref = browser_->Current().Ref;
  TMasterEchoRec rec{};
  std::string why;
  if (!Model.Get(ref, rec, why)) {
    ShowMessage(why);
    return;
  }
  if (!RunEditor(rec, false)) return;
  why = Model.Change(ref, rec);
  if (!why.empty()) ShowMessage(why);
  // Runs after a refused change too. If tag A was edited to B and the change failed, B is the key
  // searched for, and Redraw falls back to the first row when it is not found.
  Redraw(NetTagKeyText(rec.NetName.view(), rec.Tag.view()));
}

// Unlike edit and delete this does not test for an empty browser, so the first echo can be added
// to an empty list.
void TMasterSetupForm::bNewClick() {
  if (!browser_) return;
  TMasterEchoRec rec = Model.BeginNew();
  if (!RunEditor(rec, true)) return;
  const std::string why = Model.Add(rec);
  if (!why.empty()) ShowMessage(why);
  Redraw(NetTagKeyText(rec.NetName.view(), rec.Tag.view()));
}

void TMasterSetupForm::bDeleteClick() {
  if (!browser_ || browser_->Empty()) return;
  // A copy of the row, because its key is still needed after the record is deleted.
  const TIsamBrowserRow row = browser_->Current();
  TMasterEchoRec rec{};
  std::string why;
  if (!Model.Get(row.Ref, rec, why)) {
    ShowMessage(why);
    return;
  }
  if (!AskWarningYesNo(MasterListModel::DeleteQuestion(rec))) return;
  why = Model.Delete(row.Ref);
  if (!why.empty()) ShowMessage(why);
  // The row that followed takes the cursor.
  Redraw(row.Key);
}

void TMasterSetupForm::HelpClick() { ConfigHelp(kHelpCommandContext, nethelp::kMasterList); }

// ---- TNetNANOImportForm ----------------------------------------------------------------

TNetNANOImportForm::TNetNANOImportForm(const TKZConfig& cfg, const std::string& systemDir, uint8_t kind,
                                       const TNetworkRec& net, QWidget* parent)
    : QDialog(parent), Model(cfg, systemDir, kind, net) {
  setObjectName("NetNANOImportForm");
  setWindowTitle(Q(Model.Caption()));
  SetHelpContext(this, nethelp::kImport);
  ConsoleWin = new TBColorConsole(this);
  ConsoleWin->setObjectName("ConsoleWin");
  SetUpLogConsole(ConsoleWin, 500, kConsoleCols, kYellow, kBlack);
  // Every column in view: the console has no horizontal scroll bar, so a view
  // narrower than its lines would leave their first characters out of sight.
  ConsoleWin->setMinimumSize(ConsoleWin->SizeForCells(kConsoleCols, 16));

  // One container for the note, the tag field and the pick button, so that starting the run can
  // disable them in a single call.
  options_ = new QWidget(this);
  auto* ov = new QVBoxLayout(options_);
  ov->setContentsMargins(0, 0, 0, 0);
  auto* note =
      new QLabel("Note: The import operation will use the defined auto update options as defined for the network.",
                 options_);
  note->setWordWrap(true);
  ov->addWidget(note);
  FDNPanel = new QWidget(options_);
  FDNPanel->setObjectName("FDNPanel");
  auto* fv = new QVBoxLayout(FDNPanel);
  fv->setContentsMargins(0, 0, 0, 0);
  auto* fdnHelp = new QLabel(
      "You may select a FDN from the NA/NO files.   If you want all  FDNs to be imported as a single File "
      "Network, leave the FDN TAG blank.",
      FDNPanel);
  fdnHelp->setWordWrap(true);
  fv->addWidget(fdnHelp);
  eFDNTAG = Edit(FDNPanel, "eFDNTAG", 255, true);
  bFDNPick = new QPushButton("&Pick", FDNPanel);
  bFDNPick->setObjectName("bFDNPick");
  auto* fdnLabel = new QLabel("FDN &TAG:", FDNPanel);
  fdnLabel->setBuddy(eFDNTAG);
  auto* fh = new QHBoxLayout;
  fh->addWidget(fdnLabel);
  fh->addWidget(eFDNTAG, 1);
  fh->addWidget(bFDNPick);
  fv->addLayout(fh);
  ov->addWidget(FDNPanel);

  StartButton = new QPushButton("START", this);
  StartButton->setObjectName("StartButton");
  StartButton->setDefault(true);
  CancelButton = new QPushButton("Cancel", this);
  CancelButton->setObjectName("CancelButton");
  connect(StartButton, &QPushButton::clicked, this, &TNetNANOImportForm::StartButtonClick);
  connect(CancelButton, &QPushButton::clicked, this, &TNetNANOImportForm::CancelButtonClick);
  connect(bFDNPick, &QPushButton::clicked, this, &TNetNANOImportForm::bFDNPickClick);

  auto* v = new QVBoxLayout(this);
  v->addWidget(ConsoleWin, 1);
  v->addWidget(options_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(StartButton);
  row->addWidget(CancelButton);
  v->addLayout(row);
  // FormCreate and FormShow: an empty tag, the FDN panel for file networks only.
  eFDNTAG->clear();
  FDNPanel->setVisible(Model.ShowFdnPanel());
}

// Error lines borrow the console font: the colour is switched to red for one write and then put
// back, so the next ordinary line has its former colour again.
void TNetNANOImportForm::WriteLine(const std::string& text, bool error) {
  if (!error) {
    ConsoleWin->WriteStr(text + "\r\n");
    return;
  }
  TBFixedFont f = ConsoleWin->Font();
  const uint32_t was = f.Color;
  f.Color = kRed;
  ConsoleWin->SetFont(f);
  ConsoleWin->WriteStr(text + "\r\n");
  f.Color = was;
  ConsoleWin->SetFont(f);
}

// One window does one run: the start button and the options are not enabled again. They are
// disabled before the pacer begins to pump events, since a click let through during the run could
// otherwise start a second one inside the first.
void TNetNANOImportForm::StartButtonClick() {
  StartButton->setEnabled(false);
  options_->setEnabled(false);
  // The run cannot be stopped from here: Cancel waits for it.
  CancelButton->setEnabled(false);
  TWalkPacer pacer([] { QApplication::processEvents(); });
  // The hooks hold the local pacer by reference, so they must not be called after this method has
  // returned.
  config::TGuiNetworkUpdate::THooks hooks{[&pacer] { pacer.Tick(); },
                                          [this](const std::string& l) { WriteLine(l, false); },
                                          [this](const std::string& l) { WriteLine(l, true); }};
  Model.Start(QStringToCp1252(eFDNTAG->text()), hooks);
  CancelButton->setEnabled(true);
  CancelButton->setText("Close");
}

// Cancelling, or confirming with nothing selected, leaves the tag field as it was; a real choice
// replaces its whole content.
void TNetNANOImportForm::bFDNPickClick() {
  const std::vector<std::string> words = Model.PickChoices();
  if (words.empty()) return;
  TBasicListForm pick(this);
  pick.Setup(words, "Pick File Distribution Network", "", 0);
  pick.SetMultiSelect(true);
  if (ExecModal(pick, "Pick File Distribution Network", "", {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}},
                0) != QDialog::Accepted)
    return;
  std::vector<std::string> chosen;
  // The indexes refer to the same words vector that filled the list, so it must not be reordered
  // between Setup and here.
  for (int i : pick.SelectedIndexes()) chosen.push_back(words[size_t(i)]);
  if (chosen.empty()) return;
  eFDNTAG->setText(Q(NanoImportModel::JoinPicked(chosen)));
}

// Also serves the button once it reads Close, so the dialog result is Rejected even after a
// finished run. ImportClick does not look at the result.
void TNetNANOImportForm::CancelButtonClick() { reject(); }

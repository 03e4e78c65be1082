/*
 * Runs two dialogs: the netmail settings with their table of routing rules, and the editor for a
 * single rule. The settings form loads the configuration record into model_ and the rules file
 * into rules_, then fills its widgets from both. Adding, editing, deleting and dragging rules
 * change only rules_ in memory. The rule editor works on a copy of a record, which goes back to
 * the table only after its own OK. The form's OK reads the widgets into model_, checks the cost
 * limit, saves the rules file and last stores the settings in the record. When the rules file
 * could not be read, rule editing and saving are both shut off.
 */
#include "config/netmailsetup.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <optional>

#include "config/core/configdoc.h"
#include "config/core/setupfields.h"
#include "config/flatgridform.h"
#include "config/helpedit.h"
#include "config/setupedits.h"
#include "config/setupreg.h"
#include "config/setupwidgets.h"
#include "gui/asklib.h"
#include "gui/setup/setupforms.h"
#include "gui/setup/setuplists.h"
#include "gui/testseams.h"
#include "hostclient/qorecords.h"
#include "hostclient/qosrvdata.h"

namespace {

constexpr const char* kCaption = "FidoNet Netmail Setup";

// The registration object is built during static initialisation and ties the menu name to this
// function. It answers true only when the dialog was accepted, so a cancelled form reports no
// change.
const TSetupDialogRegistration kRegistration("NetMailSetup1Click", [](TSetupContext& c) {
  TNetmailSetupForm form(c.Doc, c.Owner);
  return RunSetupDialog(form, kCaption, [&form] { return form.FormCloseQuery(); }) == QDialog::Accepted;
});

// The host's description of a conference; false when it gives none.
bool DescribeConference(int32_t number, TConfDesc& desc) {
  // Clears what the caller passed in, so that a refused or failed lookup leaves no old description
  // behind.
  desc = TConfDesc{};
  // The tests run from left to right: a negative number or the "no conference" value never reaches
  // the host call.
  return number >= 0 && number != NetmailSetupModel::kNoConference && GetConfDesc(number, &desc);
}

// Sets the caller's member through the reference, so it must run before any control is created
// with that page as parent. The page has no parent of its own until addTab gives it to the tab
// widget.
QWidget* Page(QWidget*& w, const char* name, int help) {
  w = new QWidget;
  w->setObjectName(name);
  SetHelpContext(w, help);
  return w;
}

}  // namespace

// ---- TRouteEditForm ---------------------------------------------------------------------

TRouteEditForm::TRouteEditForm(QWidget* parent) : QDialog(parent) {
  setObjectName("RouteEditForm");
  setWindowTitle("Route Rule");
  SetHelpContext(this, kHelpContext);
  PageControl1 = new QTabWidget(this);

  // "Rule"
  Page(Rule, "Rule", kRuleHelp);
  EAddressSpec = SetupEdit(Rule, "EAddressSpec", 50);
  EAddressSpec->setToolTip("Double-click to enter the address in its parts");
  eRouteAddress = SetupEdit(Rule, "eRouteAddress", 30);
  eRouteAddress->setToolTip("Double-click to enter the address in its parts");
  auto* group = new QGroupBox("Route Method", Rule);
  methods_ = new QButtonGroup(this);
  static const char* const names[5] = {"rbRouteDefault", "rbRouteHold", "rbRouteDirect", "rbRouteTarget",
                                       "rbRouteHost"};
  static const char* const captions[5] = {"D&efault", "&Hold for Target", "Di&rect  to Target",
                                          "Route to different &target", "Route to Target H&ost"};
  auto* gv = new QVBoxLayout(group);
  // The loop index is used three ways: as position in rbRoute, as button id in methods_ and as
  // RouteEditModel's Method number. The order of the names and captions therefore cannot change on
  // its own.
  for (int i = 0; i < 5; ++i) {
    rbRoute[size_t(i)] = new QRadioButton(captions[i], group);
    rbRoute[size_t(i)]->setObjectName(names[i]);
    methods_->addButton(rbRoute[size_t(i)], i);
    gv->addWidget(rbRoute[size_t(i)]);
    // Listens to clicked rather than toggled, because Show sets the buttons in code and must not
    // have MethodClick alter the address it has just filled in.
    connect(rbRoute[size_t(i)], &QRadioButton::clicked, this, [this, i] { MethodClick(i); });
  }
  auto* rf = new QFormLayout(Rule);
  rf->addRow(BuddyLabel("&Address Speciification to Check", EAddressSpec), EAddressSpec);
  rf->addRow(group);
  rf->addRow(BuddyLabel("Ro&ute Address", eRouteAddress), eRouteAddress);
  PageControl1->addTab(Rule, "Rule");

  // "When to Apply"
  Page(WhenToApply, "WhenToApply", kWhenHelp);
  auto* when = new QGroupBox("When", WhenToApply);
  static const char* const days[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* const dayCaptions[7] = {"S&unday", "&Monday", "Tu&esday", "&Wednesday",
                                             "T&hursday", "&Friday", "S&aturday"};
  auto* wv = new QVBoxLayout(when);
  // Index 0 is Sunday, here and in the model's Days array.
  for (size_t d = 0; d < 7; ++d) {
    cbDay[d] = new QCheckBox(dayCaptions[d], when);
    cbDay[d]->setObjectName(QString("cb") + days[d]);
    wv->addWidget(cbDay[d]);
  }
  eStartTime = SetupEdit(WhenToApply, "eStartTime", 5);
  eStopTime = SetupEdit(WhenToApply, "eStopTime", 5);
  for (QLineEdit* e : {eStartTime, eStopTime}) {
    MakeUpperCase(e);
    e->setMaximumWidth(70);
    e->setToolTip("hh:mm");
  }
  Default = new QPushButton("&Default", WhenToApply);
  Default->setObjectName("Default");
  connect(Default, &QPushButton::clicked, this, &TRouteEditForm::DefaultClick);
  auto* times = new QFormLayout;
  times->addRow(BuddyLabel("&Start Time", eStartTime), eStartTime);
  times->addRow(BuddyLabel("S&top Time", eStopTime), eStopTime);
  times->addRow(Default);
  auto* wh = new QHBoxLayout(WhenToApply);
  wh->addWidget(when);
  wh->addLayout(times);
  wh->addStretch(1);
  PageControl1->addTab(WhenToApply, "When to Apply");

  // QLineEdit has no signal for a double click, so the form watches the two address fields through
  // eventFilter.
  for (QLineEdit* e : {EAddressSpec, eRouteAddress}) e->installEventFilter(this);
  const TDialogButtons b = MakeDialogButtons(this, false, "Help");
  OKBtn = b.OK;
  CancelBtn = b.Cancel;
  HelpBtn = b.Help;
  connect(OKBtn, &QPushButton::clicked, this, [this] {
    if (FormCloseQuery()) accept();
  });
  connect(HelpBtn, &QPushButton::clicked, this, &TRouteEditForm::HelpBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1, 1);
  v->addLayout(b.Row);
  resize(430, 330);
}

// Takes a snapshot of all the widgets. Validation, storing and the button handlers each work on a
// fresh one, so no model has to be kept in step while the user types. Method is -1 when no button
// is checked, as happens after showing a kind that has no button.
RouteEditModel TRouteEditForm::Fields() const {
  RouteEditModel m;
  m.Spec = EditText(EAddressSpec);
  m.RouteAddress = EditText(eRouteAddress);
  m.Start = EditText(eStartTime);
  m.Stop = EditText(eStopTime);
  m.Method = methods_->checkedId();
  for (size_t d = 0; d < 7; ++d) m.Days[d] = cbDay[d]->isChecked();
  return m;
}

void TRouteEditForm::Show(const RouteEditModel& m) {
  SetEditText(EAddressSpec, m.Spec);
  SetEditText(eRouteAddress, m.RouteAddress);
  SetEditText(eStartTime, m.Start);
  SetEditText(eStopTime, m.Stop);
  // A kind without a button (the hub) checks none.
  methods_->setExclusive(false);
  // An exclusive QButtonGroup refuses to uncheck its checked button, so exclusion is off during
  // this loop. A Method of 2 leaves just rbRoute[2] checked; a value outside 0 to 4 leaves none.
  for (size_t i = 0; i < rbRoute.size(); ++i) rbRoute[i]->setChecked(int(i) == m.Method);
  methods_->setExclusive(true);
  // The address can be edited only for the method that routes to another target; MethodClick
  // applies the same rule after a click.
  eRouteAddress->setEnabled(m.Method == kRouteToTarget);
  for (size_t d = 0; d < 7; ++d) cbDay[d]->setChecked(m.Days[d]);
}

void TRouteEditForm::Load(const TRouteRec& rec) {
  RouteEditModel m;
  m.Load(rec);
  Show(m);
}

// Does no checking itself: call it after FormCloseQuery has passed, as EditRule does.
void TRouteEditForm::Store(TRouteRec& rec) const { Fields().Store(rec); }

// The model decides what becomes of the address when the method changes. Only the address text and
// its enabled state are written back, since the clicked button has already checked itself.
void TRouteEditForm::MethodClick(int method) {
  RouteEditModel m = Fields();
  m.MethodClicked(method);
  SetEditText(eRouteAddress, m.RouteAddress);
  eRouteAddress->setEnabled(method == kRouteToTarget);
}

bool TRouteEditForm::FormCloseQuery() {
  std::string error;
  const RouteEditModel::TField bad = Fields().Validate(error);
  if (bad == RouteEditModel::TField::None) return true;
  ShowMessage(error);
  // Both fields that can be named here are on the Rule page, so that page is raised first;
  // otherwise the focus could go to a field the user cannot see.
  PageControl1->setCurrentWidget(Rule);
  (bad == RouteEditModel::TField::Spec ? EAddressSpec : eRouteAddress)->setFocus();
  return false;
}

// Copies back only the days and the two times. The address spec, route address and method on the
// other page keep what the user entered.
void TRouteEditForm::DefaultClick() {
  RouteEditModel m = Fields();
  m.SetDefault();
  for (size_t d = 0; d < 7; ++d) cbDay[d]->setChecked(m.Days[d]);
  SetEditText(eStartTime, m.Start);
  SetEditText(eStopTime, m.Stop);
}

// The answer passes through SpecFromDialog before it is shown, as a spec is a pattern to match;
// eRouteAddressDblClick shows its answer unchanged.
void TRouteEditForm::EAddressSpecDblClick() {
  SetEditText(EAddressSpec, RouteEditModel::SpecFromDialog(
                                AskFtnAddress("Enter Route Address/Spec", EditText(EAddressSpec), true, true, false, this)));
}

void TRouteEditForm::eRouteAddressDblClick() {
  // The event filter sees a double click before the field handles it, so the disabled state is
  // tested here. Without this an address could be entered for a method that takes none.
  if (!eRouteAddress->isEnabled()) return;
  SetEditText(eRouteAddress, AskFtnAddress("Enter Route Address", EditText(eRouteAddress), false, true, false, this));
}

void TRouteEditForm::HelpBtnClick() { ConfigHelp(kHelpCommandContext, HelpContextOf(PageControl1->currentWidget())); }

bool TRouteEditForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonDblClick) {
    if (watched == EAddressSpec) {
      EAddressSpecDblClick();
      // Returning true swallows the event, so the field does not also select the word under the
      // mouse.
      return true;
    }
    if (watched == eRouteAddress) {
      eRouteAddressDblClick();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// ---- TNetmailSetupForm ------------------------------------------------------------------

TNetmailSetupForm::TNetmailSetupForm(KZConfigDoc& doc, QWidget* parent)
    : QDialog(parent), doc_(doc), rules_(SystemDir()) {
  setObjectName("NetmailSetupForm");
  setWindowTitle(kCaption);
  SetHelpContext(this, kHelpContext);
  PageControl1 = new QTabWidget(this);
  PageControl1->setUsesScrollButtons(false);
  using M = NetmailSetupModel;
  // Files each box under its model index. FormCreate and FormCloseQuery walk the whole cbSwitch
  // array without null checks, so a switch added to the model also needs a call of this helper on
  // one of the pages.
  auto switchBox = [this](QWidget* parent, M::TSwitch s) {
    cbSwitch[s] = new QCheckBox(M::kSwitches[s].Caption, parent);
    cbSwitch[s]->setObjectName(M::kSwitches[s].Name);
    return cbSwitch[s];
  };
  // Grouped flags are radio buttons whose exclusion the model keeps (so that a
  // group can also be left with none checked); the others are check boxes.
  auto flagBox = [this](QWidget* parent, M::TFlagBox f) -> QAbstractButton* {
    QAbstractButton* b;
    if (M::kFlags[f].Group >= 0) {
      auto* r = new QRadioButton(M::kFlags[f].Caption, parent);
      // Qt makes radio buttons with a common parent exclusive by default and would then refuse to
      // clear the last checked one, which SetFlagBox has to be able to do.
      r->setAutoExclusive(false);
      b = r;
    } else {
      b = new QCheckBox(M::kFlags[f].Caption, parent);
    }
    b->setObjectName(M::kFlags[f].Name);
    if (M::kFlags[f].Mask == 4) b->setToolTip("If you wish to route mail, disable direct mail");
    // A click on a radio button checks it, as it would in a group.
    connect(b, &QAbstractButton::clicked, this,
            [this, f](bool on) { SetFlagBox(f, M::kFlags[f].Group >= 0 ? true : on); });
    cbFlag[f] = b;
    return b;
  };

  // "Basic Setup"
  Page(BasicSetup, "BasicSetup", kBasicHelp);
  eNetConf = SetupEdit(BasicSetup, "eNetConf", 70);
  // Shows text made by the model only; the conference number itself is kept in model_ and changes
  // through the browse button.
  eNetConf->setReadOnly(true);
  NetConfBrowseButton = new QPushButton("...", BasicSetup);
  NetConfBrowseButton->setObjectName("NetConfBrowseButton");
  NetConfBrowseButton->setToolTip("Select Brakken Netmail Conference");
  NetConfBrowseButton->setMaximumWidth(32);
  connect(NetConfBrowseButton, &QPushButton::clicked, this, &TNetmailSetupForm::NetConfBrowseButtonClick);
  bOtherZones = new QPushButton("&Secondary Netmail Conference(s)", BasicSetup);
  bOtherZones->setObjectName("bOtherZones");
  connect(bOtherZones, &QPushButton::clicked, this, &TNetmailSetupForm::bOtherZonesClick);
  auto* conf = new QHBoxLayout;
  conf->addWidget(eNetConf, 1);
  conf->addWidget(NetConfBrowseButton);
  auto* bv = new QVBoxLayout(BasicSetup);
  // The label's shortcut leads to the browse button, since the edit beside it is read-only.
  bv->addWidget(BuddyLabel("&Primary Brakken Netmail Conference", NetConfBrowseButton));
  bv->addLayout(conf);
  bv->addWidget(bOtherZones, 0, Qt::AlignLeft);
  auto* bg = new QGridLayout;
  int row = 0;
  for (M::TSwitch s : {M::swMsgCopy, M::swForcePrivate, M::swKillEmpty, M::swConvertAttach, M::swSetDelete,
                       M::swForceIntl, M::swSubjectAttach})
    bg->addWidget(switchBox(BasicSetup, s), row++, 0);
  auto* incoming = new QGroupBox("Incoming Netmail", BasicSetup);
  // These two keep Qt's own exclusion, as they share a parent. Neither is checked if the record
  // has neither option, but once one is clicked the user can only switch between them.
  rbInCap = new QRadioButton("Capitalize Headers (TO/FROM)", incoming);
  rbInCap->setObjectName("rbInCap");
  rbInUpper = new QRadioButton("Force UpperCase Headers (TO/FROM)", incoming);
  rbInUpper->setObjectName("rbInUpper");
  auto* iv = new QVBoxLayout(incoming);
  iv->addWidget(rbInCap);
  iv->addWidget(rbInUpper);
  auto* outgoing = new QGroupBox("Outgoing Netmail", BasicSetup);
  auto* ov = new QVBoxLayout(outgoing);
  ov->addWidget(switchBox(outgoing, M::swOutCap));
  // The seven switches fill rows 0 to 6 of column 0. Beside them this box spans rows 0 to 3 and
  // the outgoing box rows 4 to 6. The loop leaves row at 7, and the stretch set on that empty row
  // pushes everything up.
  bg->addWidget(incoming, 0, 1, 4, 1, Qt::AlignTop);
  bg->addWidget(outgoing, 4, 1, 3, 1, Qt::AlignTop);
  bg->setRowStretch(row, 1);
  bv->addLayout(bg, 1);
  PageControl1->addTab(BasicSetup, "Basic Setup");

  // "Routing Options"
  Page(RoutingOptions, "RoutingOptions", kRoutingHelp);
  eDirectMinCost = SetupEdit(RoutingOptions, "eDirectMinCost", 6);
  eDirectMinCost->setMaximumWidth(80);
  auto* costNote = new QLabel("(Used if COST TABLE is defined. -1 Disables Cost Check)", RoutingOptions);
  costNote->setStyleSheet("color: red");
  StringGrid1 = SetupGrid(RoutingOptions, "StringGrid1",
                          {{"#", {"99"}},
                           {"Start", {"00:00"}},
                           {"Stop", {"23:59"}},
                           {"Days", {"SMTWTFS"}},
                           {"Target", {"2:5020/1234.*"}},
                           {"Route Method", {"Route to different node"}},
                           {"To", {"2:5020/1234"}}});
  StringGrid1->setRowCount(1);
  StringGrid1->horizontalHeader()->setStretchLastSection(true);
  // Lets eventFilter catch Enter in the grid and open the current rule.
  StringGrid1->installEventFilter(this);
  EnableRowDrag(StringGrid1, [this](int from, int to) { return MoveRow(from, to); });
  // The signal's row and column are dropped; EditButtonClick goes by the grid's current row, which
  // the double click has just set.
  connect(StringGrid1, &QTableWidget::cellDoubleClicked, this, &TNetmailSetupForm::EditButtonClick);
  EditButton = new QPushButton("&Edit", RoutingOptions);
  NewButton = new QPushButton("&New", RoutingOptions);
  DeleteButton = new QPushButton("&Delete", RoutingOptions);
  connect(EditButton, &QPushButton::clicked, this, &TNetmailSetupForm::EditButtonClick);
  connect(NewButton, &QPushButton::clicked, this, &TNetmailSetupForm::NewButtonClick);
  connect(DeleteButton, &QPushButton::clicked, this, &TNetmailSetupForm::DeleteButtonClick);
  auto* rv = new QVBoxLayout(RoutingOptions);
  auto* cost = new QHBoxLayout;
  cost->addWidget(BuddyLabel("&Minumum Cost to Force Direct", eDirectMinCost));
  cost->addWidget(eDirectMinCost);
  cost->addWidget(costNote);
  cost->addStretch(1);
  rv->addLayout(cost);
  rv->addLayout(GridWithButtons(nullptr, StringGrid1, {EditButton, NewButton, DeleteButton}), 1);
  PageControl1->addTab(RoutingOptions, "Routing Options");

  // "Forwarding Options"
  Page(ForwardingOptions, "ForwardingOptions", kForwardHelp);
  auto* fv = new QVBoxLayout(ForwardingOptions);
  for (M::TSwitch s : {M::swAllowFwdMsg, M::swAllowFwdFat, M::swBounce}) fv->addWidget(switchBox(ForwardingOptions, s));
  auto* fwdMsg = new QGroupBox("Forwarding Netmail Flags", ForwardingOptions);
  auto* fm = new QVBoxLayout(fwdMsg);
  for (M::TFlagBox f : {M::fbFwdCrash, M::fbFwdImmd, M::fbFwdHold, M::fbFwdDirect, M::fbFwdKillSent})
    fm->addWidget(flagBox(fwdMsg, f));
  auto* fwdFat = new QGroupBox("Forwarding File Attachment Flags", ForwardingOptions);
  auto* ff = new QVBoxLayout(fwdFat);
  for (M::TFlagBox f : {M::fbFwdKillFile, M::fbFwdTrunc}) {
    ff->addWidget(flagBox(fwdFat, f));
    cbFlag[f]->installEventFilter(this);  // a double click clears it
    cbFlag[f]->setToolTip("Double-click to clear");
  }
  ff->addStretch(1);
  auto* fg = new QHBoxLayout;
  fg->addWidget(fwdMsg);
  fg->addWidget(fwdFat);
  fv->addLayout(fg);
  fv->addStretch(1);
  PageControl1->addTab(ForwardingOptions, "Forwarding Options");

  // "Netmail Door"
  Page(NetmailDoor, "NetmailDoor", kDoorHelp);
  auto* dv = new QVBoxLayout(NetmailDoor);
  auto* door = new QGroupBox("Default Flags for users", NetmailDoor);
  auto* df = new QVBoxLayout(door);
  for (M::TFlagBox f : {M::fbDoorCrash, M::fbDoorImmd, M::fbDoorHold, M::fbDoorDirect, M::fbDoorKillSent})
    df->addWidget(flagBox(door, f));
  dv->addWidget(door);
  for (M::TSwitch s : {M::swDoorAskCrash, M::swDoorAskDest, M::swDoorAskSubj}) dv->addWidget(switchBox(NetmailDoor, s));
  dv->addStretch(1);
  PageControl1->addTab(NetmailDoor, "Netmail Door");

  const TDialogButtons buttons = MakeDialogButtons(this, false, "Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(OKBtn, &QPushButton::clicked, this, [this] {
    if (FormCloseQuery()) accept();
  });
  connect(HelpBtn, &QPushButton::clicked, this, &TNetmailSetupForm::HelpButtonClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1, 1);
  v->addLayout(buttons.Row);
  resize(720, 440);
  // Comes last because it fills widgets from all four pages.
  FormCreate();
}

void TNetmailSetupForm::FormCreate() {
  PageControl1->setCurrentWidget(BasicSetup);
  const TKZConfig& cfg = doc_.Config();
  TConfDesc desc;
  // The cast gives an unsigned number before it widens to int32_t. A stored -1 becomes 65535 and
  // so passes the test for negative numbers in DescribeConference.
  const bool described = DescribeConference(uint16_t(cfg.NetmailConference), desc);
  // Without a description the model gets null and must form the conference text from the record
  // alone.
  model_.Load(cfg, described ? &desc : nullptr);
  SetEditText(eNetConf, model_.ConferenceText);
  for (size_t i = 0; i < cbSwitch.size(); ++i) cbSwitch[i]->setChecked(model_.Switches[i]);
  rbInCap->setChecked(model_.InCapitalize);
  rbInUpper->setChecked(model_.InUpper);
  for (size_t i = 0; i < cbFlag.size(); ++i) cbFlag[i]->setChecked(model_.Flags[i]);
  SetEditText(eDirectMinCost, model_.MinCost);

  // The rules file is read here, not when rules_ is constructed with its directory. An unreadable
  // file and a partly read one are told apart: the first locks the table, the second only warns
  // and leaves the rules open to editing and saving.
  const TRecordLoadInfo info = rules_.Load();
  if (info.State == TRecordFileState::Unreadable) {
    // OK would write the empty table over rules that are still there.
    rulesReadable_ = false;
    loadProblem_ = ReadErrorText(info.Error, rules_.Path());
    for (QPushButton* b : {EditButton, NewButton, DeleteButton}) b->setEnabled(false);
  } else if (info.Partial()) {
    loadProblem_ = PartialRecordText(rules_.Path(), info.PartialBytes);
  }
  if (!loadProblem_.empty()) ShowMessage(loadProblem_);
  DrawRules();
}

// Rebuilds the grid from rules_. The table counts rows from 1 and the grid from 0, so rule 3
// appears in grid row 2. Each rule's first text also becomes its row header.
void TNetmailSetupForm::DrawRules() {
  StringGrid1->clearContents();
  StringGrid1->setRowCount(rules_.RowCount());
  for (int r = 1; r <= rules_.RowCount(); ++r) {
    const std::vector<std::string> t = rules_.RowTexts(r);
    SetGridRow(StringGrid1, r - 1, t);
    StringGrid1->setVerticalHeaderItem(r - 1, new QTableWidgetItem(QString::fromStdString(t[0])));
  }
  // Puts the cursor back on the table's own selected row, so whatever changes the table before a
  // redraw also decides where the cursor lands.
  StringGrid1->setCurrentCell(rules_.Selected() - 1, 1);
}

bool TNetmailSetupForm::MoveRow(int from, int to) {
  if (!rules_.MoveRow(from, to)) return false;
  // Moving one rule renumbers those between, so the whole grid is drawn again. A refused move
  // returns earlier and leaves it untouched.
  DrawRules();
  return true;
}

// Runs the editor on rec and changes rec only when the editor is accepted. A null title keeps the
// editor's own "Route Rule"; the caption is read back from the window so that both cases hand
// RunSetupDialog the title in use.
bool TNetmailSetupForm::EditRule(TRouteRec& rec, const char* title) {
  TRouteEditForm ed(this);
  if (title) ed.setWindowTitle(title);
  ed.Load(rec);
  const std::string caption = ed.windowTitle().toStdString();
  if (RunSetupDialog(ed, caption, [&ed] { return ed.FormCloseQuery(); }) != QDialog::Accepted) return false;
  ed.Store(rec);
  return true;
}

void TNetmailSetupForm::EditButtonClick() {
  // With no current cell currentRow() is -1 and row becomes 0; a null answer from Row then ends
  // the edit.
  const int row = StringGrid1->currentRow() + 1;
  const TGridRec<TRouteRec>* g = rules_.Row(row);
  // The readable flag is needed even though the button is disabled, because a double click or
  // Enter in the grid also comes here.
  if (!g || !rulesReadable_) return;
  // Edits a copy, so Cancel leaves the table as it was.
  TRouteRec rec = g->Data;
  if (!EditRule(rec, "Edit Route Rule")) return;
  rules_.Replace(row, rec);
  // Neither the order nor the number of rules has changed, so redrawing this one row is enough.
  SetGridRow(StringGrid1, row - 1, rules_.RowTexts(row));
}

void TNetmailSetupForm::NewButtonClick() {
  if (!rulesReadable_) return;
  TRouteRec rec = NewRouteRule();
  if (!EditRule(rec, nullptr)) return;
  // The rule enters the table only now, after the editor's OK; a cancelled one leaves no blank
  // row.
  rules_.Add(rec);
  DrawRules();
}

void TNetmailSetupForm::DeleteButtonClick() {
  const int row = StringGrid1->currentRow() + 1;
  // The question comes last, so the user is never asked about a row that holds no rule.
  if (!rulesReadable_ || !rules_.HasRecord(row) || !AskWarningYesNo("Delete this Route Rule?")) return;
  // Brings the table's selection to the grid's row before deleting, since the user may have moved
  // the cursor since the last redraw and DrawRules places it by the table's selection.
  rules_.Select(row);
  rules_.Delete(row);
  DrawRules();
}

void TNetmailSetupForm::SetFlagBox(NetmailSetupModel::TFlagBox box, bool on) {
  model_.SetFlag(box, on);
  // Setting one flag can clear others in its group, so all the boxes are refreshed from the model,
  // not just the one clicked.
  for (size_t i = 0; i < cbFlag.size(); ++i) cbFlag[i]->setChecked(model_.Flags[i]);
}

void TNetmailSetupForm::NetConfBrowseButtonClick() {
  THostLists host;
  TSetupList confs;
  // Override cursors stack in Qt: each one set needs its own restore, so nothing may return
  // between these two calls.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  FillConferenceList(host, "", false, -1, confs);
  QApplication::restoreOverrideCursor();
  const std::vector<std::string> texts = ListTexts(confs);
  // Gives a position in the list, not a conference number; a negative one means the current
  // conference is not listed, and the dialog then opens with an empty preselection.
  const int current = FindListNumber(confs, model_.Conference);
  // The list form itself, not PickFromList: Cancel must take nothing (and show
  // no note), where PickFromList answers the current entry.
  TBasicListForm pick(this);
  const char* title = "Select Brakken Netmail Conference";
  pick.Setup(texts, title, current >= 0 ? texts[size_t(current)] : std::string(), kBasicHelp);
  // An empty list counts as Cancel without opening the window.
  const int result = texts.empty() ? int(QDialog::Rejected)
                                   : ExecModal(pick, title, [&pick, &texts] {
                                       const int i = pick.SelectedIndex();
                                       return i >= 0 ? texts[size_t(i)] : std::string();
                                     }, {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  const int at = result == QDialog::Accepted ? pick.SelectedIndex() : -1;
  // The picked position is used on confs although the window showed texts, so both lists must keep
  // the same order. Cancel gives -1 and skips the block.
  if (at >= 0 && size_t(at) < confs.size()) {
    const int32_t number = confs[size_t(at)].Number;
    const std::optional<TConfDesc> desc = host.Conference(number);
    // The choice is taken only if the host still describes the conference; otherwise the model and
    // the shown text stay as they were.
    if (desc) {
      // The conference is taken even when the note is shown. It reaches the configuration record
      // only through the form's OK.
      const bool note = model_.PickConference(number, &*desc);
      SetEditText(eNetConf, model_.ConferenceText);
      if (note) ShowInfoBox(NetmailSetupModel::kNotNetmailNote);
    }
  }
  // Must follow the last use of confs. The function has no early return, so Cancel and an empty
  // list come through here too.
  FreeListNumbers(confs);
}

// This text file is separate from model_ and rules_, and FormCloseQuery does not handle it.
void TNetmailSetupForm::bOtherZonesClick() { EditTextFileDlg(SystemDir() + "KZZONE.TXT", this); }

void TNetmailSetupForm::HelpButtonClick() {
  ConfigHelp(kHelpCommandContext, HelpContextOf(PageControl1->currentWidget()));
}

// The order matters: the cost text is checked before anything is written, and a failed save of the
// rules file returns before the configuration record is touched. After a refusal model_ already
// holds the widgets' values, which does no harm because the next OK reads them all again.
bool TNetmailSetupForm::FormCloseQuery() {
  for (size_t i = 0; i < cbSwitch.size(); ++i) model_.Switches[i] = cbSwitch[i]->isChecked();
  model_.InCapitalize = rbInCap->isChecked();
  model_.InUpper = rbInUpper->isChecked();
  for (size_t i = 0; i < cbFlag.size(); ++i) model_.Flags[i] = cbFlag[i]->isChecked();
  model_.MinCost = EditText(eDirectMinCost);
  std::string error;
  if (!model_.MinCostValid(error)) {
    ShowMessage(error);
    PageControl1->setCurrentWidget(RoutingOptions);
    eDirectMinCost->setFocus();
    return false;
  }
  // After an unreadable load the file is skipped, but the other settings are still stored.
  if (rulesReadable_) {
    const TRecordSaveResult r = rules_.Save();
    if (!r.Ok) {
      ShowMessage(SaveErrorText(r, rules_.Path()));
      return false;
    }
  }
  return model_.Store(doc_.Config(), error);
}

bool TNetmailSetupForm::eventFilter(QObject* watched, QEvent* event) {
  using M = NetmailSetupModel;
  if (event->type() == QEvent::MouseButtonDblClick) {
    for (M::TFlagBox f : {M::fbFwdKillFile, M::fbFwdTrunc}) {
      if (watched != cbFlag[f]) continue;
      // The double click's first click checked it: the double click takes it
      // back, so neither need be set.
      SetFlagBox(f, !cbFlag[f]->isChecked());
      // Swallowing the event keeps the button from seeing the second press, whose release would
      // click it and check it again. A box that was checked beforehand is cleared as well, since
      // the first click leaves it checked.
      return true;
    }
  }
  if (watched == StringGrid1 && event->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(event);
    // Covers the main and the keypad key. The event is consumed because QDialog would otherwise
    // take Enter as a press of its default button.
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
      EditButtonClick();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

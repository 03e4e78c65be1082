/*
 * Lets the operator maintain the mail and file networks: two sheets with a grid each, and dialogs
 * to edit, delete, export and list node access. Each sheet works on its own NetworkSetupModel,
 * chosen by kind, and the grids are redrawn from the model after a change. An edit copies a record
 * out of the model, passes it through the definition editor and commits it back. A changed network
 * name is noted in a marker first and then carried through the other data by a cascade, which the
 * setup entry can finish later if it was interrupted. During long walks the main window is
 * disabled while events are still pumped, so it repaints but takes no clicks.
 */
#include "config/netsetupform.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "common/cfglib.h"
#include "config/core/configdoc.h"
#include "config/core/nodeedit.h"
#include "config/core/setupfields.h"
#include "config/core/walkpace.h"
#include "config/helpedit.h"
#include "config/netmasterform.h"
#include "config/secflagsform.h"
#include "config/setupreg.h"
#include "gui/asklib.h"
#include "gui/bconsole.h"
#include "gui/colwidths.h"
#include "gui/cp1252.h"
#include "gui/entrylib.h"
#include "gui/progressform.h"
#include "gui/setup/setupforms.h"
#include "gui/setup/setuplists.h"
#include "gui/testseams.h"

using namespace netsetup;

namespace {

// A namespace-scope object, so the dialog is registered under its name during static
// initialisation. The form loads its data in its constructor; a rename left pending is then
// offered for completion before the operator can start editing. The result is true only if the
// dialog ended with Accepted.
const TSetupDialogRegistration kRegistration("MailFileNeworks1Click", [](TSetupContext& c) {
  const TKZConfig& cfg = c.Doc.Config();
  TNetworkSetupForm form(SystemDir(), cfg.FilesPath.str(), cfg.NaNoPath.str(), c.Owner);
  // Replaces the constructor's UpdateConfig, in which only NaNoPath was filled in, with the full
  // configuration. The import window is given this copy.
  form.UpdateConfig = cfg;
  form.FinishPendingRename();
  return RunSetupDialog(form, TNetworkSetupForm::kCaption, [&form] { return form.OKCheck(); }) ==
         QDialog::Accepted;
});

std::string Text(const QLineEdit* e) { return QStringToCp1252(e->text()); }
QString Q(const std::string& s) { return Cp1252ToQString(s); }

// textEdited fires for typing but not for setText, so the handler does not call itself, and text
// set by the program is left in its own case. setText moves the cursor to the end; putting it back
// lets the operator type in the middle of a word.
QLineEdit* Edit(QWidget* parent, const char* name, int maxLen, bool upper = false) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setMaxLength(maxLen);
  InstallCp1252Filter(e);
  if (upper)
    QObject::connect(e, &QLineEdit::textEdited, e, [e](const QString& t) {
      const int at = e->cursorPosition();
      e->setText(t.toUpper());
      e->setCursorPosition(at);
    });
  return e;
}

// The console colours of the deletion dialog: yellow on black.
constexpr uint32_t kYellow = 0x0000FFFF;
constexpr uint32_t kBlack = 0x00000000;

// The cascade's progress window (red panel), shown only for a walk with keys;
// the window's events are let through at most every 50 ms.
class TCascadeWindow : public TWalkProgress {
 public:
  // owner is the window that the progress panel floats over; it must outlive this object. No panel
  // exists until Begin is called.
  explicit TCascadeWindow(QWidget* owner) : owner_(owner), pacer_([] { QApplication::processEvents(); }) {}
  // Makes a fresh panel for each walk and sets the count back to zero, so one TCascadeWindow can
  // serve several walks in turn.
  void Begin(const std::string& title, int max) override {
    form_ = std::make_unique<TProgressForm>();
    form_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    // setParent without flags would turn the panel into a plain child widget inside the owner;
    // passing the flags again keeps it a separate tool window.
    form_->setParent(owner_, form_->windowFlags());
    form_->setStyleSheet("#Panel1 { background: red; }");
    form_->SetTitle(title);
    form_->SetRange(0, max);
    form_->SetPosition(0);
    pos_ = 0;
    form_->show();
    // Lets the panel appear before the walk starts to occupy the thread.
    QApplication::processEvents();
  }
  // Without a Begin, or after End, there is no panel and the text is dropped; Step likewise does
  // nothing then.
  void Info(const std::string& text) override {
    if (form_) form_->SetInfo(text);
  }
  void Step() override {
    // Counts up before showing, so with a maximum of 3 the steps show 1, 2 and 3 and the last one
    // fills the bar.
    if (form_) form_->SetPosition(++pos_);
  }
  void End() override { form_.reset(); }
  void Error(const std::string& text) override { ShowMessage(text); }
  void Idle() override { pacer_.Tick(); }

 private:
  QWidget* owner_;
  std::unique_ptr<TProgressForm> form_;
  TWalkPacer pacer_;
  int pos_ = 0;
};

}  // namespace

// ---- TNetDefEditForm -------------------------------------------------------------------

TNetDefEditForm::TNetDefEditForm(uint8_t kind, const std::string& systemDir,
                                 std::function<std::string(const std::string&)> checkName, QWidget* parent)
    : QDialog(parent), model_(kind), kind_(kind), dir_(systemDir), checkName_(std::move(checkName)) {
  // The constructor builds the controls for both kinds of network and fills the AKA and level
  // lists. LoadRecord selects entries in those lists by value, so it depends on this having been
  // done.
  setObjectName("NetDefEditForm");
  setWindowTitle("Network Definition Edit Form");
  PageControl = new QTabWidget(this);
  PageControl->setObjectName("PageControl");

  // General
  auto* general = new QWidget;
  SetHelpContext(general, nethelp::kEditGeneral);
  eNetwork = Edit(general, "eNetwork", 15, true);
  eNetDesc = Edit(general, "eNetDesc", 50);
  eZone = Edit(general, "eZone", 5);
  new TKeyFilterEdit(eZone, DigitKeyFilter);
  eAddress = Edit(general, "eAddress", 30);
  eAddress->installEventFilter(this);
  // Leaving the address field may update the zone, so the operator does not have to enter it
  // twice.
  connect(eAddress, &QLineEdit::editingFinished, this, &TNetDefEditForm::eAddressExit);
  eRawNA = Edit(general, "eRawNA", 12, true);
  eRawNO = Edit(general, "eRawNO", 12, true);
  eExportNA = Edit(general, "eExportNA", 12, true);
  eExportNO = Edit(general, "eExportNO", 12, true);
  eDefOrigin = Edit(general, "eDefOrigin", 65);
  eDefAKA = new QComboBox(general);
  eDefAKA->setObjectName("eDefAKA");
  TSetupList akas;
  FillAkaList(dir_, TNodeEditLists::kPrimaryAddress, akas);
  ShowSetupList(eDefAKA, akas);
  ePassthru = Edit(general, "ePassthru", 50, true);
  bPassthru = new QPushButton("...", general);
  bPassthru->setObjectName("bPassthru");
  connect(bPassthru, &QPushButton::clicked, this, [this] {
    // d goes in as the starting directory and comes back as the chosen one; the field changes only
    // if the choice was confirmed. The limit of 50 equals the length allowed in the field.
    std::string d = Text(ePassthru);
    if (ChooseDirectory(this, d, 50)) ePassthru->setText(Q(StrUpCase(d)));
  });
  auto* gf = new QFormLayout(general);
  gf->addRow("Network &Name", eNetwork);
  gf->addRow("Network &Description", eNetDesc);
  gf->addRow("Network &Zone", eZone);
  gf->addRow("Hub/&Uplink Address", eAddress);
  auto* raw = new QHBoxLayout;
  raw->addWidget(eRawNA);
  raw->addWidget(eRawNO);
  auto* rawLabel = new QLabel("&Import NA/NO File Names", general);
  rawLabel->setBuddy(eRawNA);
  gf->addRow(rawLabel, raw);
  auto* exp = new QHBoxLayout;
  exp->addWidget(eExportNA);
  exp->addWidget(eExportNO);
  auto* expLabel = new QLabel("E&xport NA/NO File Names (optional)", general);
  expLabel->setBuddy(eExportNA);
  gf->addRow(expLabel, exp);
  // Both sets of fields are created whatever the kind, because LoadRecord fills them all. Those
  // that do not apply get no place in the layout and have to be hidden, or they would be drawn
  // over the top left corner of the sheet.
  if (model_.MailOnly()) {
    gf->addRow("Default &Origin Line:", eDefOrigin);
    gf->addRow("Your &Address (AKA)", eDefAKA);
    ePassthru->hide();
    bPassthru->hide();
  } else {
    auto* pt = new QHBoxLayout;
    pt->addWidget(ePassthru);
    pt->addWidget(bPassthru);
    gf->addRow("Default &Passthru Base Path", pt);
    eDefOrigin->hide();
    eDefAKA->hide();
  }
  PageControl->addTab(general, "&General");

  // Security
  auto* security = new QWidget;
  SetHelpContext(security, nethelp::kEditSecurity);
  eNetSecurity = new QComboBox(security);
  eNetSecurity->setObjectName("eNetSecurity");
  eNetSecurity->setToolTip("Keep in mind, this is LEVEL oriented security.");
  TNodeEditLists lists;
  lists.ReadSecValues(dir_);
  // levels_ runs parallel to the combo box: entry i of one belongs to entry i of the other.
  // Sorting or filtering just one of them would save the wrong level.
  for (const TSecValueRec& v : lists.SecValues) {
    eNetSecurity->addItem(Q(v.Label.str()));
    levels_.push_back(v.Level);
  }
  bEditFlags = new QPushButton("Edit &Flags", security);
  bEditFlags->setObjectName("bEditFlags");
  // Works on the form's own Flags member, which ReadRecord copies to the record, so cancelling the
  // form drops the change too. The title takes the name as it stands in the field now.
  connect(bEditFlags, &QPushButton::clicked, this, [this] {
    EditSecurityFlags(this, model_.FlagsTitle(Text(eNetwork)), Flags, nethelp::kEditSecurity);
  });
  auto* sf = new QFormLayout(security);
  sf->addRow("Network Security &Level", eNetSecurity);
  sf->addRow("", bEditFlags);
  PageControl->addTab(security, "&Security");

  // Forwarding
  auto* fwd = new QWidget;
  SetHelpContext(fwd, nethelp::kEditForwarding);
  cbForwardReq = new QCheckBox("Forward &Request to Uplink", fwd);
  cbForwardReq->setObjectName("cbForwardReq");
  eManager = Edit(fwd, "eManager", 20);
  ePassword = Edit(fwd, "ePassword", 10);
  ePassword->setEchoMode(QLineEdit::Password);
  auto* flagsBox = new QGroupBox("Netmail Forwarding Flags", fwd);
  rbFwdCrash = new QRadioButton("&Crash", flagsBox);
  rbFwdImmed = new QRadioButton("&Immediate", flagsBox);
  rbFwdHold = new QRadioButton("&Hold", flagsBox);
  cbFwdDirect = new QCheckBox("&Direct", flagsBox);
  cbFwdKill = new QCheckBox("&Kill when sent", flagsBox);
  rbFwdCrash->setObjectName("rbFwdCrash");
  rbFwdImmed->setObjectName("rbFwdImmed");
  rbFwdHold->setObjectName("rbFwdHold");
  cbFwdDirect->setObjectName("cbFwdDirect");
  cbFwdKill->setObjectName("cbFwdKill");
  // The three kinds exclude each other only by the operator's choice: none may be set.
  for (QRadioButton* rb : {rbFwdCrash, rbFwdImmed, rbFwdHold}) rb->setAutoExclusive(false);
  // Exclusion done by hand: a button that goes on switches the other two off. Those then report
  // toggled(false) and return at the first test, so the handlers do not chase each other. With
  // auto-exclusion off, clicking the lit button again leaves all three off.
  for (QRadioButton* rb : {rbFwdCrash, rbFwdImmed, rbFwdHold})
    connect(rb, &QRadioButton::toggled, this, [this, rb](bool on) {
      if (!on) return;
      for (QRadioButton* o : {rbFwdCrash, rbFwdImmed, rbFwdHold})
        if (o != rb) o->setChecked(false);
    });
  auto* fl = new QVBoxLayout(flagsBox);
  for (QWidget* w : std::initializer_list<QWidget*>{rbFwdCrash, rbFwdImmed, rbFwdHold, cbFwdDirect, cbFwdKill})
    fl->addWidget(w);
  auto* ff = new QFormLayout(fwd);
  ff->addRow(cbForwardReq);
  ff->addRow(Q(model_.ManagerCaption()), eManager);
  ff->addRow(Q(model_.PasswordCaption()), ePassword);
  ff->addRow(flagsBox);
  PageControl->addTab(fwd, Q(model_.ForwardingCaption()));

  // Auto Update
  auto* au = new QWidget;
  SetHelpContext(au, nethelp::kEditAutoUpdate);
  cbAutoAdd = new QCheckBox("Auto &Update Newly Arrived Raw NA/NO Files", au);
  cbAutoAdd->setObjectName("cbAutoAdd");
  cbCopyNaNo = new QCheckBox("Auto Update: &Move to NANO Directory", au);
  cbCopyNaNo->setObjectName("cbCopyNaNo");
  connect(cbAutoAdd, &QCheckBox::toggled, this, &TNetDefEditForm::cbAutoAddClick);
  rbKillEchoLinks = new QRadioButton("&Delete Master Echo, Conference/Passthru Echo and Links", au);
  rbKillEchoLinks->setObjectName("rbKillEchoLinks");
  rbMoveOrphan = new QRadioButton("Move to &Orphan Network:", au);
  rbMoveOrphan->setObjectName("rbMoveOrphan");
  // One connection serves the pair: both radio buttons share a parent and are auto-exclusive, so
  // choosing the orphan network also toggles this one off when it was on.
  connect(rbKillEchoLinks, &QRadioButton::toggled, this, &TNetDefEditForm::OrphanClick);
  eOrphanNet = Edit(au, "eOrphanNet", 15, true);
  // Not typed by hand: the name comes from the loaded record or from the pick list, which is built
  // from the network file.
  eOrphanNet->setReadOnly(true);
  bPickOrphan = new QPushButton("&Pick", au);
  bPickOrphan->setObjectName("bPickOrphan");
  connect(bPickOrphan, &QPushButton::clicked, this, [this] {
    // The list is read again on every click. The directory and file name are joined without a
    // separator, so dir_ must bring its own at the end.
    const auto names = NetworkNamesInFile(dir_ + KindFiles(kind_).NetFile, Text(eNetwork));
    std::string picked;
    // A negative result means no choice was made; the field then keeps its earlier name.
    if (PickFromListText(names, "Pick Network Name", Text(eOrphanNet), picked, nethelp::kEditAutoUpdate, this) >= 0)
      eOrphanNet->setText(Q(picked));
  });
  ePostConf = Edit(au, "ePostConf", 5);
  new TKeyFilterEdit(ePostConf, DigitKeyFilter);
  bPickConf = new QPushButton("P&ick", au);
  bPickConf->setObjectName("bPickConf");
  connect(bPickConf, &QPushButton::clicked, this, [this] {
    THostLists host;
    TSetupList confs;
    FillConferenceList(host, "", false, -1, confs);
    // The number now in the field is passed along as the current choice, and the result is an
    // index into confs, not a conference number. The range is tested before the index is used.
    const int at = PickFromList(confs, "Select Report Conference", NetDefEditModel::ConferenceOf(Text(ePostConf)),
                                nethelp::kEditAutoUpdate, this);
    if (at >= 0 && size_t(at) < confs.size()) ePostConf->setText(QString::number(confs[size_t(at)].Number));
  });
  cbPostReport = new QCheckBox("Report Update Post Conference #", au);
  cbPostReport->setObjectName("cbPostReport");
  auto* av = new QVBoxLayout(au);
  av->addWidget(cbAutoAdd);
  av->addWidget(cbCopyNaNo);
  av->addWidget(new QLabel(
      "Echos removed from the NA/NO lists are either deleted with their links, or moved to an orphan network so "
      "that the links can be restored if necessary.",
      au));
  av->addWidget(rbKillEchoLinks);
  auto* orow = new QHBoxLayout;
  orow->addWidget(rbMoveOrphan);
  orow->addWidget(eOrphanNet);
  orow->addWidget(bPickOrphan);
  av->addLayout(orow);
  auto* crow = new QHBoxLayout;
  crow->addWidget(cbPostReport);
  crow->addWidget(ePostConf);
  crow->addWidget(bPickConf);
  av->addLayout(crow);
  auto* note = new QLabel(
      "New raw NA/NO files are expected in the NANO directory (a TIC setup or the mailer moves them there).", au);
  note->setWordWrap(true);
  av->addWidget(note);
  av->addStretch(1);
  // Reaches the labels that were created in place and have no variable of their own.
  for (QLabel* l : au->findChildren<QLabel*>()) l->setWordWrap(true);
  PageControl->addTab(au, "Auto Update");

  const TDialogButtons buttons = MakeDialogButtons(this, false, "&Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  // accept() is called from here only, after the check, so a refused name or address keeps the
  // window open.
  connect(OKBtn, &QPushButton::clicked, this, [this] {
    if (FormCloseQuery()) accept();
  });
  connect(HelpBtn, &QPushButton::clicked, this, &TNetDefEditForm::HelpBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl);
  v->addLayout(buttons.Row);
  resize(640, sizeHint().height());
}

// Copies a record into the controls and Flags. Fields that have no control here are not
// remembered, so ReadRecord should be given the same record again to keep them.
void TNetDefEditForm::LoadRecord(const TNetworkRec& r) {
  eNetwork->setText(Q(r.Name.str()));
  eNetDesc->setText(Q(r.Description.str()));
  eZone->setText(QString::number(r.Zone));
  // A zone of 0 marks a record without an uplink; it shows as an empty field rather than as an
  // address of zeros.
  eAddress->setText(r.Uplink.zone ? Q(AddrToStr(r.Uplink)) : QString());
  eRawNA->setText(Q(r.NaFile.str()));
  eRawNO->setText(Q(r.NoFile.str()));
  eExportNA->setText(Q(r.ExportNaFile.str()));
  eExportNO->setText(Q(r.ExportNoFile.str()));
  eDefOrigin->setText(Q(r.Origin.str()));
  // Entry 0 is the fallback. The stored values 0 and 0xFFFF are never looked up, so they stay on
  // that entry, as does an AKA that is no longer in the list.
  eDefAKA->setCurrentIndex(0);
  for (int i = 0; i < eDefAKA->count(); ++i)
    if (ListNumberOf(eDefAKA, i) == int32_t(r.DefaultAka) && r.DefaultAka != 0 && r.DefaultAka != 0xFFFF)
      eDefAKA->setCurrentIndex(i);
  ePassthru->setText(Q(r.PassThruPath.str()));
  // With levels 10, 50 and 100 in the list, a stored 50 selects index 1, while a stored 60 selects
  // nothing. ReadRecord leaves the level alone in that case, so an unlisted one is not lost by
  // opening and saving.
  eNetSecurity->setCurrentIndex(-1);
  for (size_t i = 0; i < levels_.size(); ++i)
    if (levels_[i] == r.NeedLevel) {
      eNetSecurity->setCurrentIndex(int(i));
      break;
    }
  Flags = r.NeedFlags;
  cbForwardReq->setChecked(r.UplinkRequests != 0);
  eManager->setText(Q(r.UplinkProgram.str()));
  ePassword->setText(Q(r.UplinkPassword.str()));
  const uint16_t f = r.UplinkFlags;
  rbFwdCrash->setChecked(f & NetDefEditModel::kFwdCrash);
  rbFwdImmed->setChecked(f & NetDefEditModel::kFwdImmed);
  rbFwdHold->setChecked(f & NetDefEditModel::kFwdHold);
  cbFwdDirect->setChecked(f & NetDefEditModel::kFwdDirect);
  cbFwdKill->setChecked(f & NetDefEditModel::kFwdKill);
  cbAutoAdd->setChecked(r.AutoUpdate != 0);
  cbCopyNaNo->setChecked(r.MoveLists != 0);
  eOrphanNet->setText(Q(r.VanishedTo.str()));
  // The name is set before the two buttons and the delete button is set last, so when a record has
  // both an orphan name and the delete mark, the delete choice is the one left on.
  rbMoveOrphan->setChecked(!r.VanishedTo.empty());
  rbKillEchoLinks->setChecked(r.DeleteVanished != 0);
  ePostConf->setText(Q(NetDefEditModel::ConferenceText(r.ReportConference)));
  cbPostReport->setChecked(r.PostReports != 0);
  // The handlers are called directly because toggled fires only on a change: a box that was off
  // and is loaded as off sends no signal, and the fields that depend on it would keep a wrong
  // enabled state.
  cbAutoAddClick();
  OrphanClick();
}

// Overwrites only what the controls stand for and, of the fields tied to one kind, only those of
// this kind. For a mail network the passthru path in r therefore survives, and for a file network
// the origin line and the AKA do.
void TNetDefEditForm::ReadRecord(TNetworkRec& r) const {
  r.Name = Text(eNetwork);
  r.Description = Text(eNetDesc);
  r.Zone = NetDefEditModel::ZoneOf(Text(eZone));
  r.Uplink = NetDefEditModel::UplinkOf(Text(eAddress));
  r.NaFile = Text(eRawNA);
  r.NoFile = Text(eRawNO);
  r.ExportNaFile = Text(eExportNA);
  r.ExportNoFile = Text(eExportNO);
  if (model_.MailOnly()) {
    r.Origin = Text(eDefOrigin);
    const int32_t n = ListNumberOf(eDefAKA, eDefAKA->currentIndex());
    // A negative number, from an entry that stands for no address, is stored as 0xFFFF, which
    // LoadRecord shows as entry 0 again.
    r.DefaultAka = n >= 0 ? uint16_t(n) : 0xFFFF;
  } else {
    r.PassThruPath = Text(ePassthru);
  }
  if (eNetSecurity->currentIndex() >= 0) r.NeedLevel = levels_[size_t(eNetSecurity->currentIndex())];
  r.NeedFlags = Flags;
  r.UplinkRequests = cbForwardReq->isChecked();
  r.UplinkProgram = Text(eManager);
  r.UplinkPassword = Text(ePassword);
  // Starts from the flags already in the record and changes just the five bits that have a
  // control; other bits pass through unchanged.
  uint16_t f = r.UplinkFlags;
  f = NetDefEditModel::SetFlag(f, NetDefEditModel::kFwdCrash, rbFwdCrash->isChecked());
  f = NetDefEditModel::SetFlag(f, NetDefEditModel::kFwdImmed, rbFwdImmed->isChecked());
  f = NetDefEditModel::SetFlag(f, NetDefEditModel::kFwdHold, rbFwdHold->isChecked());
  f = NetDefEditModel::SetFlag(f, NetDefEditModel::kFwdDirect, cbFwdDirect->isChecked());
  f = NetDefEditModel::SetFlag(f, NetDefEditModel::kFwdKill, cbFwdKill->isChecked());
  r.UplinkFlags = f;
  r.AutoUpdate = cbAutoAdd->isChecked();
  r.MoveLists = cbCopyNaNo->isChecked();
  r.DeleteVanished = rbKillEchoLinks->isChecked();
  r.VanishedTo = Text(eOrphanNet);
  r.ReportConference = NetDefEditModel::ConferenceOf(Text(ePostConf));
  r.PostReports = cbPostReport->isChecked();
}

// Tests the name first and the uplink address second, and stops at the first refusal so the
// operator sees one message at a time. The name test is supplied by the caller and is skipped if
// none was given.
bool TNetDefEditForm::FormCloseQuery() {
  const std::string why = checkName_ ? checkName_(Text(eNetwork)) : std::string();
  if (!why.empty()) {
    ShowMessage(why);
    // Both checked fields are on the first sheet. It has to be brought to the front before
    // setFocus, since a field on a hidden sheet cannot show the cursor.
    PageControl->setCurrentIndex(0);
    eNetwork->setFocus();
    return false;
  }
  if (NetDefEditModel::UplinkValid(Text(eAddress))) return true;
  DefaultBeep();
  ShowMessage(AddressRefusalText(NetDefEditModel::kInvalidUplink, Text(eAddress)));
  PageControl->setCurrentIndex(0);
  eAddress->setFocus();
  return false;
}

// Changes only whether the box can be used; its tick is kept, and ReadRecord saves it even while
// the box is disabled.
void TNetDefEditForm::cbAutoAddClick() { cbCopyNaNo->setEnabled(NetDefEditModel::CopyNaNoEnabled(cbAutoAdd->isChecked())); }

// Follows the state of the delete button. When the model says the orphan name does not apply, the
// name is erased and not just greyed, so ReadRecord then stores an empty VanishedTo.
void TNetDefEditForm::OrphanClick() {
  const bool on = NetDefEditModel::OrphanEnabled(rbKillEchoLinks->isChecked());
  eOrphanNet->setEnabled(on);
  bPickOrphan->setEnabled(on);
  if (!on) eOrphanNet->clear();
}

// The model decides from the present zone text and the address; its answer is written back even
// when it is the same text.
void TNetDefEditForm::eAddressExit() {
  eZone->setText(Q(NetDefEditModel::ZoneAfterUplink(Text(eZone), Text(eAddress))));
}

// Each sheet was given its own context when it was built, so help opens for the sheet on view.
void TNetDefEditForm::HelpBtnClick() { ConfigHelp(kHelpCommandContext, HelpContextOf(PageControl->currentWidget())); }

// ---- TMasterDeleteForm -------------------------------------------------------------

TMasterDeleteForm::TMasterDeleteForm(uint8_t kind, const std::string& systemDir, const std::string& netName,
                                     QWidget* parent)
    : QDialog(parent), deletion_(systemDir, kind, netName) {
  setObjectName("MasterDeleteForm");
  setWindowTitle("Master Delete");
  SetHelpContext(this, nethelp::kDelete);
  lNetwork = new QLabel(Q(netName), this);
  lNetwork->setObjectName("lNetwork");
  QFont bold = lNetwork->font();
  bold.setBold(true);
  lNetwork->setFont(bold);
  cbDeleteNetdef = new QCheckBox("Delete Network &Definition", this);
  cbDeleteMasterEchos = new QCheckBox("Delete &Master Echos", this);
  cbDeleteEchos = new QCheckBox("Delete &Echos and Links", this);
  cbDeleteNetdef->setObjectName("cbDeleteNetdef");
  cbDeleteMasterEchos->setObjectName("cbDeleteMasterEchos");
  cbDeleteEchos->setObjectName("cbDeleteEchos");
  wcc = new TBColorConsole(this);
  wcc->setObjectName("wcc");
  wcc->SetRows(400);
  wcc->SetCols(80);
  TBFixedFont f = wcc->Font();
  f.Color = kYellow;
  f.BkColor = kBlack;
  wcc->SetFont(f);
  // Must match bStartClick, which ends each line with a carriage return and a line feed.
  wcc->SetLineBreak(TBConsoleLineBreak::CRLF);
  wcc->SetScrollBars(TBScrollBarOption::sbVertical);
  wcc->ClearScreen();
  wcc->setMinimumSize(wcc->SizeForCells(80, 14));
  bStart = new QPushButton("&Start", this);
  bStart->setObjectName("bStart");
  bClose = new QPushButton("Close", this);
  bClose->setObjectName("bClose");
  connect(bStart, &QPushButton::clicked, this, &TMasterDeleteForm::bStartClick);
  // Until a run has been made this button means leaving without any deletion, and the dialog ends
  // with Rejected. bStartClick changes that meaning.
  connect(bClose, &QPushButton::clicked, this, &QDialog::reject);
  auto* v = new QVBoxLayout(this);
  v->addWidget(lNetwork);
  v->addWidget(cbDeleteNetdef);
  v->addWidget(cbDeleteMasterEchos);
  v->addWidget(cbDeleteEchos);
  v->addWidget(wcc, 1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(bStart);
  row->addWidget(bClose);
  v->addLayout(row);
}

// Runs the ticked deletions once and logs them to the console. With nothing ticked it beeps and
// leaves the dialog as it was, ready for another try.
void TMasterDeleteForm::bStartClick() {
  TDeletionBoxes boxes{cbDeleteNetdef->isChecked(), cbDeleteMasterEchos->isChecked(), cbDeleteEchos->isChecked()};
  if (!boxes.NetDef && !boxes.MasterEchos && !boxes.EchosAndLinks) {
    DefaultBeep();
    return;
  }
  // Both buttons are disabled before the walk because the pacer lets events through; a click could
  // otherwise start a second run or close the dialog under this one. Start stays disabled
  // afterwards.
  bStart->setEnabled(false);
  bClose->setEnabled(false);
  // Override cursors are stacked, so this needs exactly one restoreOverrideCursor on the way out;
  // a return added between the two would leave the wait cursor on.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  TWalkPacer pacer([] { QApplication::processEvents(); });
  deletion_.Start(
      boxes, [this](const std::string& line) { wcc->WriteStr(line + "\r\n"); }, [&pacer] { pacer.Tick(); });
  QApplication::restoreOverrideCursor();
  bClose->setEnabled(true);
  bClose->setText("OK");
  // Takes off the link to reject() made in the constructor. With both links in place a click would
  // call reject() and accept() in turn. From here on Accepted tells DeleteClick that a run took
  // place.
  disconnect(bClose, nullptr, this, nullptr);
  connect(bClose, &QPushButton::clicked, this, &QDialog::accept);
}

// ---- TNewNaNoEditForm ----------------------------------------------------------------

TNewNaNoEditForm::TNewNaNoEditForm(const TExportNames& names, QWidget* parent) : QDialog(parent) {
  setObjectName("NewNaNoEditForm");
  setWindowTitle("Export NA/NO File Names");
  SetHelpContext(this, nethelp::kExportNames);
  eNaFile = Edit(this, "eNaFile", 255);
  eNoFile = Edit(this, "eNoFile", 255);
  eNaFile->setText(Q(names.Na));
  eNoFile->setText(Q(names.No));
  // A name that came in empty means that file is not to be exported. Its field is disabled so that
  // one cannot be typed, and Names() relies on that state.
  eNaFile->setEnabled(!names.Na.empty());
  eNoFile->setEnabled(!names.No.empty());
  auto* warn = new QLabel("Warning! Proceeding with Export will Overwrite Existing NA/NO Files", this);
  warn->setStyleSheet("color: red; font-weight: bold;");
  auto* form = new QFormLayout;
  form->addRow("New &NA File", eNaFile);
  form->addRow("New N&O File", eNoFile);
  const TDialogButtons buttons = MakeDialogButtons(this, true);
  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addWidget(warn);
  v->addLayout(buttons.Row);
  resize(520, sizeHint().height());
}

// Returns an empty string for a disabled field. isEnabled() is also false while a parent is
// disabled, so call this before the owner window is made busy.
TExportNames TNewNaNoEditForm::Names() const {
  return {eNaFile->isEnabled() ? Text(eNaFile) : "", eNoFile->isEnabled() ? Text(eNoFile) : ""};
}

// ---- TNetworkNodeListForm ---------------------------------------------------------

TNetworkNodeListForm::TNetworkNodeListForm(const TNodeAccess& access, QWidget* parent) : QDialog(parent) {
  setObjectName("NetworkNodeListForm");
  setWindowTitle(Q(access.Caption));
  SetHelpContext(this, nethelp::kNodeList);
  auto* note = new QLabel("The following nodes have access to the selected network.", this);
  QFont bold = note->font();
  bold.setBold(true);
  note->setFont(bold);
  // Keeps at least one row, so an empty result still gives a table with a blank line: 0 entries
  // make 1 row, 3 entries make 3.
  NetNodeList = new QTableWidget(int(std::max<size_t>(access.Rows.size(), 1)), 2, this);
  NetNodeList->setObjectName("NetNodeList");
  NetNodeList->setHorizontalHeaderLabels({"Node", "Sysop Name"});
  NetNodeList->setSelectionBehavior(QAbstractItemView::SelectRows);
  NetNodeList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  NetNodeList->verticalHeader()->hide();
  NetNodeList->horizontalHeader()->setStretchLastSection(true);
  for (size_t i = 0; i < access.Rows.size(); ++i) {
    NetNodeList->setItem(int(i), 0, new QTableWidgetItem(Q(access.Rows[i].first)));
    NetNodeList->setItem(int(i), 1, new QTableWidgetItem(Q(access.Rows[i].second)));
  }
  // Sizes the columns from the longest texts expected, a full address with point and a name of 35
  // characters, and not from the rows that happen to be loaded.
  FitColumnsToText(NetNodeList, {{"", {"32767:32767/32767.32767"}}, {"", {QString(35, 'n')}}});
  NetNodeList->selectRow(0);
  lTotal = new QLabel(Q(access.Total), this);
  lTotal->setObjectName("lTotal");
  // A QLabel has no clicked signal, so its mouse events are watched through eventFilter.
  lTotal->installEventFilter(this);
  const TDialogButtons buttons = MakeDialogButtons(this, true);
  buttons.Cancel->hide();
  auto* v = new QVBoxLayout(this);
  v->addWidget(note);
  v->addWidget(NetNodeList, 1);
  auto* row = new QHBoxLayout;
  row->addWidget(lTotal);
  row->addLayout(buttons.Row);
  v->addLayout(row);
  resize(560, 420);
}

// The event is passed on after the click has been noticed, so the label and the dialog still
// handle it as usual.
bool TNetworkNodeListForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lTotal && event->type() == QEvent::MouseButtonRelease) lTotalClick();
  return QDialog::eventFilter(watched, event);
}

// A click on the total switches the table's text size. Any size other than 10 becomes 10 and 10
// becomes 8, so starting from 9 the sizes run 10, 8, 10.
void TNetworkNodeListForm::lTotalClick() {
  QFont f = NetNodeList->font();
  f.setPointSize(f.pointSize() == 10 ? 8 : 10);
  NetNodeList->setFont(f);
}

// ---- TNetworkSetupForm ---------------------------------------------------------------

namespace {
// The index is the button's identity: the two name tables below, the Buttons array and the
// connections in the constructor share this order. Moving an entry means changing all of them
// together.
const char* const kButtonCaptions[9] = {"&Edit",   "&New",   "&Delete", "&Import", "E&xport",
                                        "&List Echos", "&Nodes", "&Clone",  "&Move"};
const char* const kMailButtonNames[9] = {"bMailNetEdit",  "bMailNetNew",    "bMailNetDelete",
                                         "bMailnetImport", "bMailNetExport", "bMailNetEchos",
                                         "bMailNetNodeAccessList", "bMailClone", "bMailMove"};
const char* const kFileButtonNames[9] = {"bFileNetEdit",  "bFileNetNew",    "bFileNetDelete",
                                         "bFileNetImport", "bFileNetExport", "bFIleNetEchos",
                                         "bFileNetNodeAccessList", "bFileClone", "bFileMove"};
}  // namespace

TNetworkSetupForm::TNetworkSetupForm(const std::string& systemDir, const std::string& filesDir,
                                     const std::string& nanoDir, QWidget* parent)
    : QDialog(parent),
      Mail(systemDir, kMail, filesDir),
      File(systemDir, kFile, filesDir),
      dir_(systemDir),
      nano_(nanoDir) {
  // Gives the import a usable NANO directory even if the caller sets no configuration of its own.
  UpdateConfig.NaNoPath = nanoDir;
  setObjectName("NetworkSetupForm");
  setWindowTitle(kCaption);
  PageControl = new QTabWidget(this);
  PageControl->setObjectName("PageControl");
  // Builds the two sheets in one pass. The kinds count from 1, so kind - 1 gives the row in
  // Buttons: mail 0, file 1.
  for (uint8_t kind : {kMail, kFile}) {
    auto* page = new QWidget;
    SetHelpContext(page, kind == kMail ? nethelp::kMailNetworks : nethelp::kFileNetworks);
    auto* grid = new QTableWidget(1, 5, page);
    grid->setObjectName(kind == kMail ? "MailNetGrid" : "FileNetGrid");
    grid->setHorizontalHeaderLabels({"Network", "Zone", "Raw NA", "Raw NO", "Uplink Address"});
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->verticalHeader()->hide();
    grid->horizontalHeader()->setStretchLastSection(true);
    grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    FitColumnsToText(grid, {{"", {QString(15, 'W')}},
                            {"", {"65535"}},
                            {"", {QString(12, 'W')}},
                            {"", {QString(12, 'W')}},
                            {"", {"32767:32767/32767.32767"}}});
    (kind == kMail ? MailNetGrid : FileNetGrid) = grid;
    connect(grid, &QTableWidget::cellDoubleClicked, this, [this, kind] { EditClick(kind); });
    // The grid counts rows from 0 and the model from 1, so a move to the third line, row 2,
    // selects record 3. When the grid has no current cell Qt reports -1, which becomes 0, the
    // model's number for no row.
    connect(grid, &QTableWidget::currentCellChanged, this,
            [this, kind](int row) { Model(kind).Select(row + 1); });
    auto* buttons = new QVBoxLayout;
    for (int i = 0; i < 9; ++i) {
      auto* b = new QPushButton(kButtonCaptions[i], page);
      b->setObjectName(kind == kMail ? kMailButtonNames[i] : kFileButtonNames[i]);
      buttons->addWidget(b);
      Buttons[kind - 1][i] = b;
    }
    buttons->addStretch(1);
    Buttons[kind - 1][6]->setToolTip(kind == kMail ? "Show list of nodes who have access to selected mail network"
                                                   : "Show list of nodes who have access to selected file network");
    if (kind == kFile) Buttons[1][8]->setToolTip("Move Selected Network Echos to Another Network");
    connect(Buttons[kind - 1][0], &QPushButton::clicked, this, [this, kind] { EditClick(kind); });
    connect(Buttons[kind - 1][1], &QPushButton::clicked, this, [this, kind] { NewClick(kind); });
    connect(Buttons[kind - 1][2], &QPushButton::clicked, this, [this, kind] { DeleteClick(kind); });
    connect(Buttons[kind - 1][3], &QPushButton::clicked, this, [this, kind] { ImportClick(kind); });
    connect(Buttons[kind - 1][4], &QPushButton::clicked, this, [this, kind] { ExportClick(kind); });
    connect(Buttons[kind - 1][5], &QPushButton::clicked, this, [this, kind] { ListEchosClick(kind); });
    connect(Buttons[kind - 1][6], &QPushButton::clicked, this, [this, kind] { NodeAccessListClick(kind); });
    connect(Buttons[kind - 1][7], &QPushButton::clicked, this, [this, kind] { CloneClick(kind); });
    connect(Buttons[kind - 1][8], &QPushButton::clicked, this, [this, kind] { MoveClick(kind); });
    auto* h = new QHBoxLayout(page);
    h->addWidget(grid, 1);
    h->addLayout(buttons);
    PageControl->addTab(page, kind == kMail ? "Mail Networks" : "File Networks");
  }
  const TDialogButtons buttons = MakeDialogButtons(this, false, "&Help");
  OKbtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  // Closing with OK depends on both network files being saved; if OKCheck fails the window stays
  // open with the data still in the models.
  connect(OKbtn, &QPushButton::clicked, this, [this] {
    if (OKCheck()) accept();
  });
  connect(HelpBtn, &QPushButton::clicked, this, &TNetworkSetupForm::HelpBtnClick);
  // F1 outside the sheets (on the tabs or the buttons below) asks the window's
  // own context, which follows the sheet shown, not the main window's.
  SetHelpContext(this, nethelp::kMailNetworks);
  connect(PageControl, &QTabWidget::currentChanged, this,
          [this] { SetHelpContext(this, HelpContextOf(PageControl->currentWidget())); });
  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl);
  v->addLayout(buttons.Row);
  resize(880, 440);
  // Comes last because it fills the grids and takes the row numbers from the models, so the sheets
  // and their connections must exist.
  FormCreate();
}

// Loads mail and then file networks. An error in one is shown but does not keep its grid from
// being drawn or the other kind from loading.
void TNetworkSetupForm::FormCreate() {
  for (uint8_t kind : {kMail, kFile}) {
    const TNetLoad load = Model(kind).Load();
    if (!load.Error.empty()) ShowMessage(load.Error);
    for (const std::string& m : load.Messages) ShowMessage(m);
    ShowRows(kind);
  }
}

// Rebuilds the whole grid from the model, which is the authority on the rows and the selection.
// Call it after anything that changes the model's records. setItem takes ownership of the new cell
// and deletes the one it replaces.
void TNetworkSetupForm::ShowRows(uint8_t kind) {
  NetworkSetupModel& m = Model(kind);
  QTableWidget* g = Grid(kind);
  // Without this, resizing and selecting would fire currentCellChanged, and the handler would
  // overwrite the model's selection with rows passed through on the way.
  const QSignalBlocker block(g);
  g->setRowCount(m.RowCount());
  for (int row = 1; row <= m.RowCount(); ++row) {
    const std::vector<std::string> cells = m.Cells(row);
    for (int c = 0; c < 5; ++c) g->setItem(row - 1, c, new QTableWidgetItem(Q(cells[size_t(c)])));
  }
  // Back from the model's count to the grid's: selected record 3 is grid row 2.
  g->selectRow(m.Selected() - 1);
}

// Disabling the window is what makes it possible to pump events during a walk: repaints get
// through, clicks on this window do not. The call to processEvents shows the disabled state at
// once. Each SetBusy(true) needs its SetBusy(false), as nothing else enables the window again.
void TNetworkSetupForm::SetBusy(bool busy) {
  setEnabled(!busy);
  QApplication::processEvents();
}

// Shared by edit, new and clone. row goes to the model's name check; edit passes the record's own
// row, while new and clone pass 0 because they have none yet. rec is changed only when the result
// is true.
bool TNetworkSetupForm::RunEditor(uint8_t kind, const std::string& caption, int row, TNetworkRec& rec) {
  NetworkSetupModel& m = Model(kind);
  TNetDefEditForm editor(kind, dir_, [&m, row](const std::string& name) { return m.CheckName(name, row); }, this);
  editor.LoadRecord(rec);
  editor.setWindowTitle(Q(caption));
  int r = ExecModal(
      editor, caption, [&editor] { return QStringToCp1252(editor.eNetwork->text()); },
      {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  // Under the seams OK is answered without the button: its check runs here.
  if (r == QDialog::Accepted && TestAnswersActive() && !editor.FormCloseQuery()) r = QDialog::Rejected;
  if (r != QDialog::Accepted) return false;
  editor.ReadRecord(rec);
  return true;
}

// The marker must have been written, or taken over, on this same cascade object before this is
// called. Run does its work before returning, with the window disabled for the whole walk.
void TNetworkSetupForm::RunCascade(RenameCascade& cascade, const std::string& oldName, const std::string& newName) {
  SetBusy(true);
  TCascadeWindow progress(this);
  cascade.Run(oldName, newName, progress);
  SetBusy(false);
}

void TNetworkSetupForm::EditClick(uint8_t kind) {
  NetworkSetupModel& m = Model(kind);
  const int row = m.Selected();
  if (!m.Record(row)) return;
  // Edits a copy, so cancelling leaves the model's record as it was. The old name is kept aside
  // because RunEditor overwrites rec.
  TNetworkRec rec = m.BeginEdit(row);
  const std::string oldName = rec.Name.str();
  if (!RunEditor(kind, m.EditCaption(row), row, rec)) return;
  const std::string newName = rec.Name.str();
  // A record that had no name yet is not a rename, as no other data can refer to it: an empty name
  // changed to ALPHA needs no cascade, ALPHA changed to BETA does.
  const bool renamed = !oldName.empty() && oldName != newName;
  std::string why;
  // The marker first, held until the cascade ends: a crash after the save
  // completes the rename next time, and no other rename begins meanwhile.
  RenameCascade cascade(dir_, kind);
  // Without a marker nothing is committed: the edit is given up, because an interruption halfway
  // could not be picked up again.
  if (renamed && !cascade.WriteMarker(oldName, newName, why)) {
    ShowMessage("Unable to note the rename: " + why);
    return;
  }
  const NetworkSetupModel::TCommit c = m.CommitEdit(row, rec);
  if (!c.Saved.Ok) ShowMessage(SaveErrorText(c.Saved, m.Path()));
  ShowRows(kind);
  // What the commit reports decides, not the renamed flag above, so the cascade follows only a
  // rename the model has carried out. The grid was redrawn before, so it already shows the new
  // name during the walk.
  if (!c.RenamedFrom.empty()) RunCascade(cascade, c.RenamedFrom, newName);
}

// The record enters the model only after OK. Row 0 tells the name check that there is no existing
// row to compare as its own.
void TNetworkSetupForm::NewClick(uint8_t kind) {
  NetworkSetupModel& m = Model(kind);
  TNetworkRec rec = m.BeginNew();
  if (!RunEditor(kind, m.NewCaption(), 0, rec)) return;
  m.CommitNew(rec);
  ShowRows(kind);
}

// Works like a new network, but begins with a record the model prepares from the selected one.
// Unlike NewClick it reports the save result of the commit.
void TNetworkSetupForm::CloneClick(uint8_t kind) {
  NetworkSetupModel& m = Model(kind);
  if (!m.Record(m.Selected())) return;
  TNetworkRec rec = m.BeginClone(m.Selected());
  if (!RunEditor(kind, m.CloneCaption(), 0, rec)) return;
  const NetworkSetupModel::TCommit c = m.CommitClone(rec);
  if (!c.Saved.Ok) ShowMessage(SaveErrorText(c.Saved, m.Path()));
  ShowRows(kind);
}

void TNetworkSetupForm::DeleteClick(uint8_t kind) {
  NetworkSetupModel& m = Model(kind);
  const int row = m.Selected();
  const TNetworkRec* rec = m.Record(row);
  if (!rec) return;
  // A copy of the name, since rec points at the model's own record and the deletion dialog runs
  // for some time before the row is removed.
  const std::string name = rec->Name.str();
  TMasterDeleteForm dlg(kind, dir_, name, this);
  const std::string caption = std::string("Delete ") + KindFiles(kind).Word + " Network: " + name;
  dlg.setWindowTitle(Q(caption));
  const int r = ExecModal(dlg, caption, name, {{"Close", QDialog::Rejected}, {"OK", QDialog::Accepted}}, 0);
  // Accepted is possible only after a run, as the button leads to accept() only then. The row
  // leaves the grid just when the definition itself was among the ticked parts; deleting echos
  // alone keeps the network in the list.
  if (r == QDialog::Accepted && dlg.cbDeleteNetdef->isChecked()) {
    m.Delete(row);
    ShowRows(kind);
  }
}

void TNetworkSetupForm::ImportClick(uint8_t kind) {
  const TNetworkRec* rec = Model(kind).Record(Model(kind).Selected());
  if (!rec) return;
  // The reason for not importing is asked for before the window is built, so the operator gets a
  // message and not an import window that has nothing to work on.
  if (const std::string why = NanoImportModel::CannotOpen(*rec); !why.empty()) {
    ShowMessage(why);
    return;
  }
  // The dialog's result is ignored: the import does its work while the window is open, and its
  // last button ends it with Rejected in any case.
  TNetNANOImportForm dlg(UpdateConfig, dir_, kind, *rec, this);
  ExecModal(dlg, dlg.Model.Caption(), "", {{"Cancel", QDialog::Rejected}}, 0);
}

void TNetworkSetupForm::ListEchosClick(uint8_t kind) {
  const TNetworkRec* rec = Model(kind).Record(Model(kind).Selected());
  if (!rec) return;
  // The list file belongs to the kind, not to a single network; the network's name goes along so
  // the window can limit itself to that network's echos.
  TMasterSetupForm dlg(kind, dir_ + KindFiles(kind).MasterFile, rec->Name.str(), this);
  ExecModal(dlg, QStringToCp1252(dlg.windowTitle()), "", {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}},
            0);
}

// Goes from the names defined in the record, through the full targets built by ExportTargets, to
// the names the operator confirms; the last of these are what gets written. One defined name is
// enough, and a failure on the way ends the export before a file is touched.
void TNetworkSetupForm::ExportClick(uint8_t kind) {
  NetworkSetupModel& m = Model(kind);
  const TNetworkRec* rec = m.Record(m.Selected());
  if (!rec) return;
  if (rec->ExportNaFile.empty() && rec->ExportNoFile.empty()) {
    ShowMessage("No Export NA/NO files defined");
    return;
  }
  std::string why;
  const TExportNames names = ExportTargets(*rec, nano_, why);
  if (!why.empty()) {
    ShowMessage(why);
    return;
  }
  TNewNaNoEditForm dlg(names, this);
  if (ExecModal(dlg, "Export NA/NO File Names", names.Na + " " + names.No,
                {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0) != QDialog::Accepted)
    return;
  // Read before the window is disabled: a disabled parent disables the fields,
  // and a disabled field counts as a name not given.
  const TExportNames chosen = dlg.Names();
  SetBusy(true);
  // Passed as the progress sink, so an export with a counted walk shows the same panel as a
  // rename.
  TCascadeWindow progress(this);
  const TExportResult r = NaNoExport(dir_, kind, rec->Name.str(), chosen, progress);
  SetBusy(false);
  // An empty message means there is nothing to tell the operator.
  if (!r.Message.empty()) ShowMessage(r.Message);
}

void TNetworkSetupForm::NodeAccessListClick(uint8_t kind) {
  NetworkSetupModel& m = Model(kind);
  const TNetworkRec* rec = m.Record(m.Selected());
  if (!rec) return;
  SetBusy(true);
  // The callback pumps events while the nodes are read; the busy state around the call keeps a
  // second click from starting the search again inside the first.
  const TNodeAccess access = NodeAccessList(dir_, kind, *rec, [] { QApplication::processEvents(); });
  SetBusy(false);
  // With no nodes found, the prepared message takes the place of the list window.
  if (access.Rows.empty()) {
    ShowMessage(access.Message);
    return;
  }
  TNetworkNodeListForm dlg(access, this);
  ExecModal(dlg, access.Caption, access.Total, {{"OK", QDialog::Accepted}}, 0);
}

// Moves a network's echos by running the rename cascade from its name to another existing one:
// with ALPHA selected and BETA picked, what refers to ALPHA is changed to BETA. The definitions
// are not edited here, so the grid needs no redraw.
void TNetworkSetupForm::MoveClick(uint8_t kind) {
  NetworkSetupModel& m = Model(kind);
  const TNetworkRec* rec = m.Record(m.Selected());
  if (!rec) return;
  const std::string from = rec->Name.str();
  std::string picked;
  PickFromListText(m.MoveChoices(m.Selected()), "Pick Network Name", "", picked, HelpContextOf(PageControl->currentWidget()),
                   this);
  // The pick function's result is not needed: picked starts empty and stays so when nothing was
  // chosen.
  if (picked.empty()) return;
  std::string why;
  RenameCascade cascade(dir_, kind);
  // The marker comes before the walk here too, so an interrupted move can be offered for
  // completion by FinishPendingRename.
  if (!cascade.WriteMarker(from, picked, why)) {
    ShowMessage("Unable to note the move: " + why);
    return;
  }
  RunCascade(cascade, from, picked);
}

// Looks for a marker left by a rename or move that did not reach its end and offers to finish it.
// Call it after the form is built and before it is shown for editing, so that new changes do not
// start on half-renamed data.
void TNetworkSetupForm::FinishPendingRename() {
  // Held from here to its end: no other program completes it meanwhile.
  RenameCascade cascade(dir_, kMail);
  TRenameMarker mk;
  std::string why;
  if (!cascade.TakePending(mk, why)) {
    // An empty reason just means nothing was pending, the normal case, and the method ends
    // silently.
    if (!why.empty()) ShowMessage(why);
    return;
  }
  if (!AskYesNo(RenameMarkerQuestion(mk))) return;
  RunCascade(cascade, mk.OldName, mk.NewName);
}

// Saves mail first, then file networks, and stops at the first failure. If the file networks
// cannot be written, the mail networks have already been saved; a second OK saves both again.
bool TNetworkSetupForm::OKCheck() {
  for (uint8_t kind : {kMail, kFile}) {
    const TRecordSaveResult r = Model(kind).Save();
    if (!r.Ok) {
      ShowMessage(SaveErrorText(r, Model(kind).Path()));
      return false;
    }
  }
  return true;
}

void TNetworkSetupForm::HelpBtnClick() { ConfigHelp(kHelpCommandContext, HelpContextOf(PageControl->currentWidget())); }

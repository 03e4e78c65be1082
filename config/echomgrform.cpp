/*
 * Builds and runs the setup windows for echoes: a manager that lists the echoes of one database,
 * the editors for a mail or file echo, and the mail processor options. The registrations at the
 * end open each window. The manager opens its model, lays a browser over the database and works on
 * the row under the cursor. An editor takes a record in Load, keeps its values in widgets and a
 * few members, checks them on OK and writes them back in Store; the manager then hands the record
 * to the model and redraws. A null browser_ means the database is not open, and the manager's
 * actions then do nothing.
 */
#include "config/echoformparts.h"
#include "config/echomgrform.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "common/isam/filer.h"
#include "common/qoapi.h"
#include "common/strlib.h"
#include "config/core/configdoc.h"
#include "config/core/walkpace.h"
#include "config/dbguilib.h"
#include "config/duallistdlg.h"
#include "config/helpedit.h"
#include "config/secflagsform.h"
#include "config/setupreg.h"
#include "config/setupwidgets.h"
#include "databases/aliaslib.h"
#include "databases/dblib.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/entrylib.h"
#include "gui/isambrowser.h"
#include "gui/setup/setupforms.h"
#include "gui/testseams.h"
#include "hostclient/qorecords.h"
#include "hostclient/qosrvdata.h"

using namespace echomgr;
using namespace echoforms;

namespace {

// Two radio buttons of which neither need be checked (0 = neither).
void NoneOrOne(QRadioButton* a, QRadioButton* b) {
  // Qt does not let the checked button of an auto-exclusive group be unchecked, so without this
  // both setChecked(false) below and a second click on the checked button would have no effect,
  // and "neither" could not be reached again.
  a->setAutoExclusive(false);
  b->setAutoExclusive(false);
  // Only switching on acts. Clearing the other button raises its own toggled(false), which falls
  // through here, so the two handlers do not call each other in a circle.
  QObject::connect(a, &QRadioButton::toggled, b, [b](bool on) {
    if (on) b->setChecked(false);
  });
  QObject::connect(b, &QRadioButton::toggled, a, [a](bool on) {
    if (on) a->setChecked(false);
  });
}

// Shows the wait cursor for as long as the object lives. Qt keeps override cursors on a stack, so
// each set needs one restore; the destructor gives it on early returns and exceptions too. Keep
// the object in a block that ends before a message or dialog is shown.
struct TWaitCursor {
  TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
};

}  // namespace

// ---- the editors' shared pages -------------------------------------------------------------

TEchoEditFormBase::TEchoEditFormBase(const std::string& systemDir, uint8_t kind, QWidget* parent)
    : QDialog(parent), dir_(systemDir), kind_(kind) {
  // Makes the controls both editors share but gives the two pages no layout: each derived
  // constructor places them in its own grid. The derived class must therefore lay out every
  // control made here, or it stays unplaced on its page.
  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");
  // Kind 1 is mail and anything else is treated as file echoes; the two derived forms pass 1 and
  // 2.
  const bool mail = kind == 1;
  Page(PageControl1, General, "General", "General", mail ? echohelp::kMailGeneral : echohelp::kFileGeneral);
  cbActive = CheckBox(General, "cbActive", "&Active Echo");
  cbPassthru = CheckBox(General, "cbPassthru", mail ? "&Passthru (For HUBS only)" : "&Passthru");
  eNetwork = new QComboBox(General);
  eNetwork->setObjectName("eNetwork");
  TSetupList nets;
  // The file name is joined straight onto systemDir, so the directory has to come with its
  // trailing separator.
  FillNetworkList(systemDir + (mail ? "KZMNET.DAT" : "KZFNET.DAT"), nets);
  ShowSetupList(eNetwork, nets);
  eEcho = SetupEdit(General, "eEcho", 80);
  MakeUpperCase(eEcho);
  bEchoTag = Button(General, "bEchoTag", "Echo &Tag");
  eConf = SetupEdit(General, "eConf", 6);
  bConference = Button(General, "bConference", "&Conference");
  lConf = new QLabel(General);
  lConf->setObjectName("lConf");
  eAddress = new QComboBox(General);
  eAddress->setObjectName(mail ? "eEchoAddress" : "eTicAddress");
  TSetupList akas;
  FillAkaList(systemDir, kPrimaryAddress, akas);
  ShowSetupList(eAddress, akas);

  Page(PageControl1, AccessSecurity, "AccessSecurity", "Access Security",
       mail ? echohelp::kMailAccess : echohelp::kFileAccess);
  eSecurity = new QComboBox(AccessSecurity);
  eSecurity->setObjectName("eSecurity");
  TSetupList labels;
  FillSecValueList(systemDir, labels);
  ShowSetupList(eSecurity, labels);
  bFlags = Button(AccessSecurity, "bFlags", mail ? "Areafix &Flags" : "Filefix &Flags");
  cbFixExclude = CheckBox(AccessSecurity, "cbFixExclude",
                       mail ? "&Exclude/Hide  from AREAFIX Request" : "&Exclude/Hide  from FILEFIX Request");
  cbForceFix = CheckBox(AccessSecurity, "cbForceFix",
                     mail ? "F&orce. Cannot Turn off with AREAFIX request" : "F&orce. Cannot Turn off with FILEFIX request");
  cbAllZones = CheckBox(AccessSecurity, "cbAllZones", "Allow &Mix Netwok Access (Gating)");

  const TDialogButtons buttons = MakeDialogButtons(this, false, "Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  // The check comes before accept(), so a bad entry keeps the dialog open with the user's input.
  // FormCloseQuery calls the virtual Check, which by the time of a click is the derived form's.
  connect(OKBtn, &QPushButton::clicked, this, [this] {
    if (FormCloseQuery()) accept();
  });
  connect(HelpBtn, &QPushButton::clicked, this, [this] { HelpButtonClick(); });
  // Uses clicked, not toggled: it comes from the user and not from setChecked, so ShowGeneral and
  // TakeHostPick can set the box without running the passthru rule over the values they have just
  // filled in.
  connect(cbPassthru, &QCheckBox::clicked, this, [this] { cbPassthruClick(); });
  // In the same way textEdited reports typing only. Text set by the program does not come here, so
  // conference_ is not worked out again from a number that TakeHostPick has just stored.
  connect(eConf, &QLineEdit::textEdited, this, [this] { eConfChange(); });
  connect(bEchoTag, &QPushButton::clicked, this, [this] { BrowseEchoButtonClick(); });
  connect(bFlags, &QPushButton::clicked, this, [this] { FixFlagsButtonClick(); });

  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1);
  v->addLayout(buttons.Row);
  const QFontMetrics fm(eEcho->font());
  eEcho->setMinimumWidth(fm.horizontalAdvance(QString(50, 'N')));
}

// Selects the entry with exactly this text. Empty text, or text the list does not hold, gives
// index -1: nothing is selected, and ReadGeneral then reads an empty string back from the box.
void TEchoEditFormBase::SelectText(QComboBox* box, const std::string& text) {
  box->setCurrentIndex(text.empty() ? -1 : box->findText(Q(text)));
}

// Fills the shared controls from the model. The loaded tag, the conference number and the security
// flags have no control that holds them, so they are kept in members until ReadGeneral returns
// them.
void TEchoEditFormBase::ShowGeneral(const TEchoGeneral& g) {
  loadedTag_ = g.LoadedTag;
  cbActive->setChecked(g.Active);
  cbPassthru->setChecked(g.Passthru);
  SelectText(eNetwork, g.Network);
  SetEditText(eEcho, g.Tag);
  SetEditText(eConf, g.ConfText);
  lConf->setText(Q(g.ConfLabel));
  conference_ = g.Conference;
  SelectText(eSecurity, g.SecLabel);
  SecFlags = g.SecFlags;
  SelectText(eAddress, g.Address);
  cbFixExclude->setChecked(g.FixExclude);
  cbForceFix->setChecked(g.ForceFix);
  cbAllZones->setChecked(g.AllZones);
  // setChecked above raises no clicked signal, so the state of the conference field has to be set
  // by hand.
  AfterPassthru();
}

// The counterpart of ShowGeneral: each value shown there is collected here. It changes nothing in
// the dialog, so it can run as often as needed, for a check, for a passthru click or for the final
// store.
void TEchoEditFormBase::ReadGeneral(TEchoGeneral& g) const {
  g.Active = cbActive->isChecked();
  g.Passthru = cbPassthru->isChecked();
  g.Network = QStringToCp1252(eNetwork->currentText());
  g.Tag = StrUpCase(EditText(eEcho));
  // The tag as it was loaded goes along with the typed one, so that the model can tell a renamed
  // echo from an unchanged one.
  g.LoadedTag = loadedTag_;
  g.ConfText = EditText(eConf);
  g.Conference = conference_;
  g.ConfLabel = QStringToCp1252(lConf->text());
  g.SecLabel = QStringToCp1252(eSecurity->currentText());
  g.SecFlags = SecFlags;
  g.Address = QStringToCp1252(eAddress->currentText());
  g.FixExclude = cbFixExclude->isChecked();
  g.ForceFix = cbForceFix->isChecked();
  g.AllZones = cbAllZones->isChecked();
}

// A passthru echo has no conference of its own to type, so the number field is locked while the
// box is ticked.
void TEchoEditFormBase::AfterPassthru() { eConf->setEnabled(!cbPassthru->isChecked()); }

// Lets the model apply the passthru rule to a copy of the dialog and takes back only what the rule
// touches. Ticking the box takes over the model's conference number and label and empties the
// field. Unticking only unlocks the field; the user then types or picks a new number.
void TEchoEditFormBase::cbPassthruClick() {
  TEchoGeneral g;
  ReadGeneral(g);
  g.SetPassthru(cbPassthru->isChecked());
  if (g.Passthru) {
    conference_ = g.Conference;
    eConf->clear();
    lConf->setText(Q(g.ConfLabel));
  }
  AfterPassthru();
}

// Keeps conference_ in step with the typing. Only the number goes into the temporary model and
// only the number is taken back; how the text turns into a number is up to ConfTextChanged.
void TEchoEditFormBase::eConfChange() {
  TEchoGeneral g;
  g.Conference = conference_;
  g.ConfTextChanged(EditText(eConf));
  conference_ = g.Conference;
}

// Lets the user pick a conference or file area from the host's list. The two outputs are written
// only when the pick succeeds; on false they are as the caller left them.
bool TEchoEditFormBase::PickHostNumber(bool fileAreas, uint16_t& number, std::string& name) {
  TSetupList list;
  {
    // Read anew for each pick: the host's list may have changed meanwhile.
    THostLists host;
    // The enclosing block ends before PickFromList, so the normal cursor is back when the user has
    // to choose.
    TWaitCursor wait;
    if (fileAreas)
      FillFileAreaList(host, "", false, list);
    else
      FillConferenceList(host, "", false, -1, list);
  }
  // kNoConference is a marker and not a number to look for in the list, so it is passed on as -1,
  // meaning no current entry.
  const int current = conference_ == kNoConference ? -1 : conference_;
  const int i = PickFromList(list, fileAreas ? "Select Brakken File Conference" : "Select Brakken Mail Conference",
                             current, HelpContextOf(General), this);
  // i is a position in the list, not a host number. Picking the third row gives i = 2, while the
  // conference is whatever Number that row carries.
  if (i < 0 || i >= static_cast<int>(list.size())) return false;
  const int32_t n = list[i].Number;
  // Both ends are checked before n is narrowed to 16 bits below. kNoConference itself is refused
  // as well, because storing it would read back as "no conference".
  if (n < 0 || n >= kNoConference) return false;
  if (fileAreas) {
    TFileArea area{};
    if (!GetFileArea(n, &area)) return false;
    // Name is a fixed array that may be filled to its last byte without a terminating zero;
    // strnlen stops at the end of the array in that case.
    name = std::string(area.Name, strnlen(area.Name, sizeof(area.Name)));
  } else {
    // desc is read only to make sure the conference can be fetched; the name comes from
    // HostConfName.
    TConfDesc desc{};
    if (!GetConfDesc(n, &desc)) return false;
    name = HostConfName(n);
  }
  number = static_cast<uint16_t>(n);
  return true;
}

// Takes a picked conference or area into the dialog. A cancelled or failed pick changes nothing. A
// successful one also unticks passthru, since the echo now has a place on the host. The answer
// lets the file editor clear its passthru path.
bool TEchoEditFormBase::TakeHostPick(bool fileAreas) {
  uint16_t n = 0;
  std::string name;
  if (!PickHostNumber(fileAreas, n, name)) return false;
  conference_ = n;
  SetEditText(eConf, std::to_string(n));
  lConf->setText(Q(name));
  // In the file editor this also raises toggled, if the box was ticked, and so locks the path
  // controls. The conference field is not tied to that signal and is unlocked by the next line.
  cbPassthru->setChecked(false);
  AfterPassthru();
  return true;
}

// Both 0 and kAkaNone stand for "no address" and give empty text, which SelectText turns into an
// empty selection instead of a lookup.
std::string TEchoEditFormBase::AkaText(uint16_t aka) {
  return aka == 0 || aka == kAkaNone ? std::string() : AliasAddrText(aka);
}

// Offers the tags of the chosen network's master list. The network is the one now in the box, not
// the one in the record, so a network changed a moment ago already counts.
void TEchoEditFormBase::BrowseEchoButtonClick() {
  const std::string network = QStringToCp1252(eNetwork->currentText());
  std::vector<std::string> tags;
  std::string error;
  bool walked;
  {
    TWaitCursor wait;
    TWalkPacer pacer(EventPump());
    // The master list is the kind's: the same walk serves both managers.
    if (kind_ == 1)
      walked = EchoManagerModel<MailEchoTraits>(dir_).MasterTags(network, tags, error, [&] { pacer.Tick(); });
    else
      walked = EchoManagerModel<FileEchoTraits>(dir_).MasterTags(network, tags, error, [&] { pacer.Tick(); });
  }
  // A failed walk is reported but does not end the pick: the tags held at that point are still
  // offered.
  if (!walked) ShowMessage(error);
  const int i = PickFromList(tags, EchoManagerModel<MailEchoTraits>::TagPickTitle(network), EditText(eEcho),
                             HelpContextOf(General), this);
  // A cancelled pick gives no valid position and leaves the typed tag alone.
  if (i >= 0 && i < static_cast<int>(tags.size())) SetEditText(eEcho, tags[i]);
}

// The flags are not visible on the page; they stay in SecFlags between this dialog and
// ReadGeneral. The title shows the tag as typed now, in the upper case in which it will be stored.
void TEchoEditFormBase::FixFlagsButtonClick() {
  EditSecurityFlags(this, FlagsTitle(EchoWord(), StrUpCase(EditText(eEcho))), SecFlags, 0);
}

void TEchoEditFormBase::HelpButtonClick() {
  ConfigHelp(kHelpCommandContext, HelpContextOf(PageControl1->currentWidget()));
}

// Runs the derived form's Check and handles the one problem it reports: message first, then the
// General page, then the focus. The page is turned before setFocus so that the field is visible
// when it gets the focus; the user may have pressed OK on another page.
bool TEchoEditFormBase::FormCloseQuery() {
  const TEditCheck c = Check();
  if (c.Field == TEditField::None) return true;
  ShowMessage(c.Message);
  PageControl1->setCurrentWidget(General);
  switch (c.Field) {
    case TEditField::Network: eNetwork->setFocus(); break;
    case TEditField::Tag: eEcho->setFocus(); break;
    case TEditField::PassthruPath:
      // The path field belongs to the file editor, so the base finds it by its object name.
      // Renaming that object would silently lose the focus; in the mail editor the search finds
      // nothing.
      if (auto* path = findChild<QLineEdit*>("ePassthru")) path->setFocus();
      break;
    default: eConf->setFocus(); break;
  }
  return false;
}

// ---- Edit Mail Echo -------------------------------------------------------------------------

TMailEchoEditForm::TMailEchoEditForm(const std::string& systemDir, QWidget* parent)
    : TEchoEditFormBase(systemDir, 1, parent) {
  setObjectName("MailEchoEditForm");
  setWindowTitle("Edit Mail Echo");
  SetHelpContext(this, echohelp::kMailGeneral);
  // General
  auto* priv = new QGroupBox("Allow Private Mail", General);
  // Each set of three buttons has its own group box as parent. Qt makes radio buttons exclusive
  // among siblings, so the private mail choice and the attachment choice do not switch each other
  // off.
  rbPrivFollow = Radio(priv, "rbPrivFollow", "Follow Brakken!");
  rbPrivYes = Radio(priv, "rbPrivYes", "Yes");
  rbPrivNo = Radio(priv, "rbPrivNo", "No");
  auto* ph = new QHBoxLayout(priv);
  for (QRadioButton* r : {rbPrivFollow, rbPrivYes, rbPrivNo}) ph->addWidget(r);
  auto* att = new QGroupBox("Allow File Attachments", General);
  rbAttFollow = Radio(att, "rbAttFollow", "Follow Brakken!");
  rbAttYes = Radio(att, "rbAttYes", "Yes");
  rbAttNo = Radio(att, "rbAttNo", "No");
  auto* ah = new QHBoxLayout(att);
  for (QRadioButton* r : {rbAttFollow, rbAttYes, rbAttNo}) ah->addWidget(r);

  auto* g = new QGridLayout(General);
  g->addWidget(cbActive, 0, 0, 1, 2);
  g->addWidget(cbPassthru, 0, 2);
  g->addWidget(BuddyLabel("&Network", eNetwork), 1, 0);
  g->addWidget(eNetwork, 1, 1, 1, 2);
  g->addWidget(eEcho, 2, 1);
  g->addWidget(bEchoTag, 2, 0);
  g->addWidget(bConference, 3, 0);
  g->addWidget(eConf, 3, 1);
  g->addWidget(lConf, 4, 1, 1, 2);
  g->addWidget(priv, 5, 0, 1, 3);
  g->addWidget(att, 6, 0, 1, 3);
  g->setRowStretch(7, 1);
  connect(bConference, &QPushButton::clicked, this, [this] { BrowseConfButtonClick(); });

  // Access Security
  cbAllowRescan = CheckBox(AccessSecurity, "cbAllowRescan", "Allow AREAFIX %&RESCAN Request");
  auto* s = new QGridLayout(AccessSecurity);
  s->addWidget(BuddyLabel("Areafix &Security", eSecurity), 0, 0);
  s->addWidget(eSecurity, 0, 1);
  s->addWidget(bFlags, 0, 2);
  s->addWidget(cbAllowRescan, 1, 0, 1, 3);
  s->addWidget(cbForceFix, 2, 0, 1, 3);
  s->addWidget(cbFixExclude, 3, 0, 1, 3);
  s->addWidget(cbAllZones, 4, 0, 1, 3);
  s->setRowStretch(5, 1);

  // Import Options
  Page(PageControl1, ImportOptions, "ImportOptions", "Import Options", echohelp::kMailImport);
  cbDupeMSGID = CheckBox(ImportOptions, "cbDupeMSGID", "Check Dupe &MSGID Address");
  cbDupePath = CheckBox(ImportOptions, "cbDupePath", "Check Dupe PA&TH Lines");
  cbDupeCRC = CheckBox(ImportOptions, "cbDupeCRC", "Check &Remote Dupes");
  cbPath = CheckBox(ImportOptions, "cbPath", "Import &PATH Lines (Optional)");
  cbSeenby = CheckBox(ImportOptions, "cbSeenby", "Import &SEEN-BY Lines (Optional)");
  rbInCap = Radio(ImportOptions, "rbInCap", "&Capitalize Msg Headers (To/From)");
  rbInUpper = Radio(ImportOptions, "rbInUpper", "&Force Msg Header Upper Case (To/From)");
  // Message headers may be capitalized, forced to upper case or left alone, so this pair needs the
  // "neither" state that plain radio buttons lack.
  NoneOrOne(rbInCap, rbInUpper);
  cbConvertPCB = CheckBox(ImportOptions, "cbConvertPCB", "Convert PCBoard C&odes");
  cbAllowImport = CheckBox(ImportOptions, "cbAllowImport", "&Allow Importing (Tossing) into Mail Conference");
  auto* imp = new QVBoxLayout(ImportOptions);
  // The list type is spelled out because check boxes and radio buttons are different pointer
  // types, from which the compiler could not deduce one.
  for (QWidget* w : std::initializer_list<QWidget*>{cbDupeMSGID, cbDupePath, cbDupeCRC, cbPath, cbSeenby, rbInCap,
                                                    rbInUpper, cbConvertPCB, cbAllowImport})
    imp->addWidget(w);
  imp->addStretch(1);

  // Export Options
  Page(PageControl1, ExportOptions, "ExportOptions", "Export Options", echohelp::kMailExport);
  eOrigin = SetupEdit(ExportOptions, "eOrigin", 60);
  cbAllowExport = CheckBox(ExportOptions, "cbAllowExport", "Allow &Scanning (Exporting) of New Conference Messages");
  cbOutCap = CheckBox(ExportOptions, "cbOutCap", "&Capitalize Msg Header (To/From)");
  auto* exp = new QGridLayout(ExportOptions);
  exp->addWidget(BuddyLabel("&Echo Address", eAddress), 0, 0);
  // The base made eAddress as a child of General. Adding it to this layout moves it to the Export
  // Options page, as Qt gives a widget the layout's owner as its parent.
  exp->addWidget(eAddress, 0, 1);
  exp->addWidget(BuddyLabel("&Origin Line used for exported BBS echo mail", eOrigin), 1, 0, 1, 2);
  exp->addWidget(eOrigin, 2, 0, 1, 2);
  exp->addWidget(cbAllowExport, 3, 0, 1, 2);
  exp->addWidget(cbOutCap, 4, 0, 1, 2);
  exp->setRowStretch(5, 1);
  const QFontMetrics fm(eOrigin->font());
  eOrigin->setMinimumWidth(fm.horizontalAdvance(QString(60, 'n')));
}

// Load calls this last, so the dialog starts on General with the focus on the Active box.
void TMailEchoEditForm::FormShow() {
  PageControl1->setCurrentWidget(General);
  cbActive->setFocus();
}

// Turns a record into what the dialog shows. The lookups of label, address and conference name are
// done here and passed in as text, so the model needs no access to those lists. An echo without a
// conference gets an empty name and the host is not asked.
void TMailEchoEditForm::Load(const TMailEchoRec& rec) {
  MailEchoEditModel m;
  m.Load(rec, SecLabelAtLevel(rec.Security.Level), AkaText(rec.Aka),
         rec.Conference == kNoConference ? "" : HostConfName(rec.Conference));
  ShowGeneral(m);
  // Value 0 follows the host, 1 is yes and 2 is no. With PrivateMail = 2 the first two buttons get
  // false and "No" gets true. ReadModel uses the same numbers, so the two have to change together.
  for (auto [r, v] : {std::pair{rbPrivFollow, 0}, {rbPrivYes, 1}, {rbPrivNo, 2}}) r->setChecked(m.PrivateMail == v);
  for (auto [r, v] : {std::pair{rbAttFollow, 0}, {rbAttYes, 1}, {rbAttNo, 2}}) r->setChecked(m.Attachments == v);
  cbAllowRescan->setChecked(m.AllowRescan);
  cbDupeMSGID->setChecked(m.Dupes.Msgid);
  cbDupePath->setChecked(m.Dupes.Path);
  cbDupeCRC->setChecked(m.Dupes.Crc);
  cbPath->setChecked(m.ImportPath);
  cbSeenby->setChecked(m.ImportSeenby);
  rbInCap->setChecked(m.InCap);
  // If a record has both header flags set, this second call clears rbInCap again through
  // NoneOrOne, and upper case is what remains.
  rbInUpper->setChecked(m.InUpper);
  cbConvertPCB->setChecked(m.ConvertPcb);
  cbAllowImport->setChecked(m.AllowImport);
  SetEditText(eOrigin, m.Origin);
  cbAllowExport->setChecked(m.AllowExport);
  cbOutCap->setChecked(m.OutCap);
  FormShow();
}

void TMailEchoEditForm::ReadModel(MailEchoEditModel& m) const {
  ReadGeneral(m);
  // With no button checked the result is 0, the same as "Follow".
  m.PrivateMail = rbPrivYes->isChecked() ? 1 : rbPrivNo->isChecked() ? 2 : 0;
  m.Attachments = rbAttYes->isChecked() ? 1 : rbAttNo->isChecked() ? 2 : 0;
  m.AllowRescan = cbAllowRescan->isChecked();
  // The values are given by position, in the order CRC, MSGID, PATH. This must match the order of
  // the members in the Dupes type; a swap would compile and mix up the switches.
  m.Dupes = {cbDupeCRC->isChecked(), cbDupeMSGID->isChecked(), cbDupePath->isChecked()};
  m.ImportPath = cbPath->isChecked();
  m.ImportSeenby = cbSeenby->isChecked();
  m.InCap = rbInCap->isChecked();
  m.InUpper = rbInUpper->isChecked();
  m.ConvertPcb = cbConvertPCB->isChecked();
  m.AllowImport = cbAllowImport->isChecked();
  m.Origin = EditText(eOrigin);
  m.AllowExport = cbAllowExport->isChecked();
  m.OutCap = cbOutCap->isChecked();
}

// Writes the dialog into the caller's record, after the dialog was accepted. It reads the widgets
// anew and turns the label and the address text back into a level and an address number, the
// reverse of the lookups in Load.
void TMailEchoEditForm::Store(TMailEchoRec& rec) const {
  MailEchoEditModel m;
  ReadModel(m);
  m.Save(rec, SecLevelOfLabel(m.SecLabel), GetAkaNumber(m.Address));
}

// Checks a throwaway model read from the widgets. No record is touched, so OK can be pressed and
// refused as many times as it takes.
TEditCheck TMailEchoEditForm::Check() {
  MailEchoEditModel m;
  ReadModel(m);
  return m.Check();
}

void TMailEchoEditForm::BrowseConfButtonClick() { TakeHostPick(false); }

// ---- Edit File Echo -------------------------------------------------------------------------

TFileEchoEditForm::TFileEchoEditForm(const std::string& systemDir, QWidget* parent)
    : TEchoEditFormBase(systemDir, 2, parent) {
  setObjectName("FileEchoEditForm");
  setWindowTitle("Edit File Echo");
  SetHelpContext(this, echohelp::kFileGeneral);
  // Added for file echoes only; the mail editor sets no such filter on this field.
  new TKeyFilterEdit(eConf, DigitKeyFilter);
  ePassthru = SetupEdit(General, "ePassthru", 50);
  bPassthruPath = Button(General, "bPassthruPath", "Passthru Pat&h");
  auto* g = new QGridLayout(General);
  g->addWidget(cbActive, 0, 0, 1, 2);
  g->addWidget(cbPassthru, 0, 2);
  g->addWidget(BuddyLabel("&Network", eNetwork), 1, 0);
  g->addWidget(eNetwork, 1, 1, 1, 2);
  g->addWidget(bEchoTag, 2, 0);
  g->addWidget(eEcho, 2, 1, 1, 2);
  g->addWidget(bConference, 3, 0);
  g->addWidget(eConf, 3, 1);
  g->addWidget(lConf, 4, 1, 1, 2);
  g->addWidget(BuddyLabel("T&ic Address", eAddress), 5, 0);
  g->addWidget(eAddress, 5, 1, 1, 2);
  g->addWidget(bPassthruPath, 6, 0);
  g->addWidget(ePassthru, 6, 1, 1, 2);
  g->setRowStretch(7, 1);
  auto* s = new QGridLayout(AccessSecurity);
  s->addWidget(BuddyLabel("Filefix &Security", eSecurity), 0, 0);
  s->addWidget(eSecurity, 0, 1);
  s->addWidget(bFlags, 0, 2);
  s->addWidget(cbFixExclude, 1, 0, 1, 3);
  s->addWidget(cbForceFix, 2, 0, 1, 3);
  s->addWidget(cbAllZones, 3, 0, 1, 3);
  s->setRowStretch(4, 1);
  connect(bConference, &QPushButton::clicked, this, [this] { BrowseConfButtonClick(); });
  connect(bPassthruPath, &QPushButton::clicked, this, [this] { BrowsePathButtonClick(); });
  // The path follows the passthru box.
  connect(cbPassthru, &QCheckBox::toggled, this, [this](bool on) {
    // Toggled also fires when TakeHostPick unticks the box, so the path is locked then too. It
    // fires only on a real change, which is why Load sets both states itself.
    ePassthru->setEnabled(on);
    bPassthruPath->setEnabled(on);
  });
  PageControl1->setCurrentWidget(General);
}

// Same steps as in the mail editor, with the name taken from the host's file areas instead of its
// conferences.
void TFileEchoEditForm::Load(const TFileEchoRec& rec) {
  FileEchoEditModel m;
  m.Load(rec, SecLabelAtLevel(rec.Security.Level), AkaText(rec.Aka),
         rec.Conference == kNoConference ? "" : HostFileAreaName(rec.Conference));
  ShowGeneral(m);
  SetEditText(ePassthru, m.PassthruPath);
  // The path as loaded is kept next to the typed one and returned by ReadModel, so the model can
  // compare the two.
  loadedPath_ = m.LoadedPassthruPath;
  // Needed for a record that is not passthru: the box then stays as it was, no toggled signal
  // comes and the path would remain open for typing.
  ePassthru->setEnabled(m.Passthru);
  bPassthruPath->setEnabled(m.Passthru);
  PageControl1->setCurrentWidget(General);
  cbActive->setFocus();
}

void TFileEchoEditForm::ReadModel(FileEchoEditModel& m) const {
  ReadGeneral(m);
  m.PassthruPath = EditText(ePassthru);
  m.LoadedPassthruPath = loadedPath_;
}

void TFileEchoEditForm::Store(TFileEchoRec& rec) const {
  FileEchoEditModel m;
  ReadModel(m);
  m.Save(rec, SecLevelOfLabel(m.SecLabel), GetAkaNumber(m.Address));
}

TEditCheck TFileEchoEditForm::Check() {
  FileEchoEditModel m;
  ReadModel(m);
  return m.Check();
}

void TFileEchoEditForm::BrowseConfButtonClick() {
  // A file area takes the files: no passthru path.
  if (TakeHostPick(true)) ePassthru->clear();
}

void TFileEchoEditForm::BrowsePathButtonClick() {
  std::string dir = EditText(ePassthru);
  // The limit of 50 is the one given to SetupEdit for this field. dir goes in as the starting
  // directory and holds the choice afterwards; a cancelled choice leaves the field alone.
  if (ChooseDirectory(this, dir, 50)) SetEditText(ePassthru, dir);
}

// ---- the managers ---------------------------------------------------------------------------

template <typename Traits>
typename TEchoMgrDialogs<Traits>::TFactory& TEchoMgrDialogs<Traits>::Import() {
  // One slot for each kind of manager, empty until a handler is registered. It is returned by
  // reference so that the registration can assign it, and being a local static it exists by the
  // first call, whatever the start order of the program's globals.
  static TFactory f;
  return f;
}

template <typename Traits>
typename TEchoMgrDialogs<Traits>::TFactory& TEchoMgrDialogs<Traits>::Global() {
  static TFactory f;
  return f;
}

template <typename Traits>
TEchoMgrFormT<Traits>::TEchoMgrFormT(const KZConfigDoc& doc, QWidget* parent)
    : QDialog(parent),
      Model(SystemDir()),
      Links(SystemDir(), [](const std::string& q) { return AskYesNo(q); }),
      doc_(doc) {
  setObjectName(Traits::kKind == 1 ? "MailEchoMgrForm" : "FileEchoMgrForm");
  setWindowTitle(Traits::kCaption);
  SetHelpContext(this, Traits::kHelp);
  eNetwork = new QComboBox(this);
  eNetwork->setObjectName("eNetwork");
  auto* sort = new QGroupBox("Sort", this);
  rbSortTAG = Radio(sort, "rbSortTAG", "By &Tag");
  rbSortConf = Radio(sort, "rbSortConf", "By &Conference");
  auto* sh = new QHBoxLayout(sort);
  sh->addWidget(rbSortTAG);
  sh->addWidget(rbSortConf);
  EditButton = Button(this, "EditButton", "&Edit");
  NewButton = Button(this, "NewButton", "&Add");
  DeleteButton = Button(this, "DeleteButton", "&Delete");
  NodeLinkButton = Button(this, "NodeLinkButton", "&Node Links");
  ImportButton = Button(this, "ImportButton", "&Import");
  bGlobal = Button(this, "bGlobal", "&Global");
  OKBtn = Button(this, "OKBtn", "OK");
  HelpBtn = Button(this, "HelpBtn", "Help");
  lStatus = new QLabel(this);
  lStatus->setObjectName("lStatus");
  lStatus->hide();
  ProgressBar = new QProgressBar(this);
  ProgressBar->setObjectName("ProgressBar");
  ProgressBar->hide();
  SelectPopupMenu = new QMenu(this);
  SelectPopupMenu->setObjectName("SelectPopupMenu");
  pmiToggleEchoSelect = SelectPopupMenu->addAction("Select &Echo");
  pmiToggleEchoSelect->setObjectName("pmiToggleEchoSelect");
  pmiSelectAll = SelectPopupMenu->addAction("&Select All");
  pmiSelectAll->setObjectName("pmiSelectAll");
  pmiUnSelectAll = SelectPopupMenu->addAction("&UnSelect All");
  pmiUnSelectAll->setObjectName("pmiUnSelectAll");

  connect(EditButton, &QPushButton::clicked, this, [this] { EditButtonClick(); });
  connect(NewButton, &QPushButton::clicked, this, [this] { NewButtonClick(); });
  connect(DeleteButton, &QPushButton::clicked, this, [this] { DeleteButtonClick(); });
  connect(NodeLinkButton, &QPushButton::clicked, this, [this] { NodeLinkButtonClick(); });
  connect(ImportButton, &QPushButton::clicked, this, [this] { ImportButtonClick(); });
  connect(bGlobal, &QPushButton::clicked, this, [this] { bGlobalClick(); });
  connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(HelpBtn, &QPushButton::clicked, this, [this] { HelpBtnClick(); });
  // Connected to clicked, so the setChecked in FormShow does not start a sort change while the
  // window is still being built.
  connect(rbSortTAG, &QRadioButton::clicked, this, [this] { SortClick(echomgr::EchoManagerModel<Traits>::kByTag); });
  connect(rbSortConf, &QRadioButton::clicked, this,
          [this] { SortClick(echomgr::EchoManagerModel<Traits>::kByConference); });
  connect(pmiToggleEchoSelect, &QAction::triggered, this, [this] { pmiToggleEchoSelectClick(); });
  connect(pmiSelectAll, &QAction::triggered, this, [this] { SelectAll(true); });
  connect(pmiUnSelectAll, &QAction::triggered, this, [this] { SelectAll(false); });
  connect(SelectPopupMenu, &QMenu::aboutToShow, this, [this] { SelectPopupMenuPopup(); });

  auto* top = new QHBoxLayout;
  top->addWidget(BuddyLabel("Net&work", eNetwork));
  top->addWidget(eNetwork, 1);
  top->addWidget(sort);
  auto* buttons = new QVBoxLayout;
  for (QPushButton* b : {EditButton, NewButton, DeleteButton, NodeLinkButton, ImportButton, bGlobal})
    buttons->addWidget(b);
  buttons->addStretch(1);
  buttons->addWidget(OKBtn);
  buttons->addWidget(HelpBtn);
  // Put into the window while still empty: whether it gets the browser or the "not open" list is
  // known only after FormShow.
  auto* middle = new QHBoxLayout;
  auto* v = new QVBoxLayout(this);
  v->addLayout(top);
  v->addLayout(middle, 1);
  v->addWidget(lStatus);
  v->addWidget(ProgressBar);

  // Has to come after all buttons and menu items exist, since FormShow ends in UpdateButtons,
  // which uses them, and before the code below, which needs to know whether Browser was created.
  FormShow();
  if (Browser) {
    middle->addWidget(Browser, 1);
  } else {
    // An inert window still says why it lists nothing.
    NotOpenRows = new QListWidget(this);
    NotOpenRows->setObjectName("NotOpenRows");
    NotOpenRows->addItem(kNotOpenRow);
    NotOpenRows->setEnabled(false);
    middle->addWidget(NotOpenRows, 1);
  }
  middle->addLayout(buttons);
  resize(900, 480);
}

template <typename Traits>
TEchoMgrFormT<Traits>::~TEchoMgrFormT() {
  // The view walks the browser, which walks the database: in that order.
  delete Browser;
  Browser = nullptr;
  browser_.reset();
}

// Opens the database and builds the browser. There are three ways out: the open fails, the browser
// fails, or both work. Only the last leaves browser_ and Browser set; the other two leave both
// null and the window inert.
template <typename Traits>
void TEchoMgrFormT<Traits>::FormShow() {
  rbSortTAG->setChecked(true);
  TIsamFailure failure;
  const bool opened = Model.Open(failure);
  // Looked at before the result of Open, so what the model reports as finished is told even if the
  // database then did not open. The lines become one message, so "A" and "B" are shown as "A\rB".
  if (Model.Finished().Markers > 0) {
    std::string text;
    for (const std::string& l : Model.Finished().Lines) text += (text.empty() ? "" : "\r") + l;
    ShowMessage(text);
  }
  if (!opened) {
    ShowIsamError(failure.Context, failure.Code);
    UpdateButtons();
    return;
  }
  TSetupList nets;
  FillNetworkList(SystemDir() + Traits::kNetFile, nets);
  std::vector<std::string> names;
  for (const TListEntry& e : nets) names.push_back(e.Text);
  // The names are passed in the order of the list, so the index that comes back fits the combo box
  // filled from that same list.
  const int chosen = Model.SetNetworks(names);
  ShowSetupList(eNetwork, nets);
  eNetwork->setCurrentIndex(chosen);
  // Connected only now, so filling the box and choosing its first entry do not count as a change
  // of network.
  connect(eNetwork, &QComboBox::currentIndexChanged, this, [this] { eNetworkChange(); });
  Model.SortIndex = echomgr::EchoManagerModel<Traits>::kByTag;
  browser_ = std::make_unique<TIsamBrowser>(Model.Db(), Model.SortIndex, 14,
                                            [this](int32_t ref) { return Model.Row(ref); });
  browser_->SetKeyRange(Model.KeyRange());
  if (!browser_->Error().empty()) {
    ShowIsamError("Browser Failure", IsamError);
    browser_.reset();
    UpdateButtons();
    return;
  }
  Browser = new TIsamBrowserView(browser_.get(), this);
  Browser->setObjectName("Browser");
  Browser->SetHeader(echomgr::EchoManagerModel<Traits>::Header());
  Browser->setToolTip("Right click to see Popup Menu options");
  Browser->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(Browser, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { SelectPopupMenu->exec(Browser->mapToGlobal(at)); });
  connect(Browser, &TIsamBrowserView::Chosen, this, [this] { EditButtonClick(); });
  // The focus or the mouse may be on a child of the view, so the filter goes on each of them.
  // Their own context menus are turned off to leave only the popup menu of this window.
  for (QWidget* w : Browser->findChildren<QWidget*>()) {
    w->installEventFilter(this);
    w->setContextMenuPolicy(Qt::NoContextMenu);
  }
  UpdateButtons();
}

template <typename Traits>
bool TEchoMgrFormT<Traits>::eventFilter(QObject* watched, QEvent* event) {
  // Returning true swallows the key: Space marks or unmarks the echo and does not reach the list
  // control as well.
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space) {
    pmiToggleEchoSelectClick();
    return true;
  }
  if (event->type() == QEvent::ContextMenu && Browser) {
    SelectPopupMenu->exec(static_cast<QContextMenuEvent*>(event)->globalPos());
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

template <typename Traits>
void TEchoMgrFormT<Traits>::UpdateButtons() {
  // This is the only test for "open". Call this method after anything that can change browser_,
  // the registered handlers or the marks, since the Global button depends on all three.
  const bool open = browser_ != nullptr;
  for (QPushButton* b : {EditButton, NewButton, DeleteButton, NodeLinkButton}) b->setEnabled(open);
  for (QAction* a : {pmiToggleEchoSelect, pmiSelectAll, pmiUnSelectAll}) a->setEnabled(open);
  const bool import = open && TEchoMgrDialogs<Traits>::Import() != nullptr;
  const bool global = open && TEchoMgrDialogs<Traits>::Global() != nullptr;
  ImportButton->setEnabled(import);
  ImportButton->setToolTip(import ? "" : "The echo list import is not part of this program yet");
  bGlobal->setEnabled(global && Model.GlobalEnabled());
  bGlobal->setToolTip(global ? "Change every marked echo at once"
                             : "The global change of marked echoes is not part of this program yet");
}

// Locks the window during a long walk that calls back through a pacer, so that no second action
// starts in the middle of it. Calls must come in pairs, because the override cursor is stacked.
// Help is not in the list and stays usable.
template <typename Traits>
void TEchoMgrFormT<Traits>::SetBusy(bool busy) {
  if (busy)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
  for (QWidget* w : std::initializer_list<QWidget*>{eNetwork, rbSortTAG, rbSortConf, EditButton, NewButton,
                                                    DeleteButton, NodeLinkButton, ImportButton, bGlobal, OKBtn})
    w->setEnabled(!busy);
  if (Browser) Browser->setEnabled(!busy);
  // The loop has just enabled every control, including buttons that have to stay off, such as
  // Global with nothing to change; this puts them right.
  if (!busy) UpdateButtons();
}

// The record under the cursor, or 0 when the database is not open or the list is empty. Callers
// treat anything below 1 as "nothing to work on".
template <typename Traits>
int32_t TEchoMgrFormT<Traits>::CurrentRef() const {
  return browser_ && !browser_->Empty() ? browser_->Current().Ref : 0;
}

// Brings the view up to date after a change in the records, the network or the sort order. The
// range is set first, then the cursor moves to the wanted key, and only then is the view drawn. An
// empty key means no move is asked for.
template <typename Traits>
void TEchoMgrFormT<Traits>::Redraw(const std::string& keyWanted) {
  if (!browser_) return;
  browser_->SetKeyRange(Model.KeyRange());
  if (!keyWanted.empty()) browser_->SetAtKey(keyWanted);
  Browser->Refresh();
  UpdateButtons();
}

template <typename Traits>
int TEchoMgrFormT<Traits>::RunEditor(TEditor& editor) {
  // A test seam that takes over completely: its answer is final and no check of the fields is run
  // here.
  if (ExecEditor) return ExecEditor(editor);
  int r = ExecModal(
      editor, editor.windowTitle().toStdString(), [&editor] { return QStringToCp1252(editor.eEcho->text()); },
      {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  // Under the seams OK is answered without the button: its check runs here.
  if (r == QDialog::Accepted && TestAnswersActive() && !editor.FormCloseQuery()) r = QDialog::Rejected;
  return r;
}

template <typename Traits>
void TEchoMgrFormT<Traits>::EditButtonClick() {
  const int32_t ref = CurrentRef();
  if (ref < 1) return;
  Rec rec{};
  if (!Model.Get(ref, rec)) {
    ShowIsamError("", IsamError);
    return;
  }
  // Store overwrites rec, so the state before the edit is copied first. Change needs both, for
  // instance to see that an echo was renamed and its links must follow.
  const Rec old = rec;
  TEditor editor(SystemDir(), this);
  editor.Load(rec);
  if (RunEditor(editor) != QDialog::Accepted) return;
  editor.Store(rec);
  TIsamFailure failure;
  {
    TWaitCursor wait;
    Model.Change(ref, old, rec, Links, failure);
  }
  if (failure.Failed) ShowIsamError(failure.Context, failure.Code);
  // The edit may have changed the network or tag, so the cursor follows the record to its new key.
  // That key is built from network and tag and fits only the tag index; in conference order no key
  // is passed.
  Redraw(Model.SortIndex == Model.kByTag ? NetTagKeyText(rec.NetName.view(), rec.Tag.view()) : std::string());
}

// Needs an open database but no current row, so the first echo can be added to an empty list.
template <typename Traits>
void TEchoMgrFormT<Traits>::NewButtonClick() {
  if (!browser_) return;
  // The configuration supplies the starting values, and the editor loads them just like an
  // existing record.
  Rec rec = Model.BeginAdd(doc_.Config());
  TEditor editor(SystemDir(), this);
  editor.Load(rec);
  if (RunEditor(editor) != QDialog::Accepted) return;
  editor.Store(rec);
  const auto added = Model.Add(rec);
  // The model can return a message, a database failure or both; they are tested separately, and
  // the list is redrawn in any case.
  if (!added.Message.empty()) ShowMessage(added.Message);
  if (added.Failure.Failed) ShowIsamError(added.Failure.Context, added.Failure.Code);
  Redraw(NetTagKeyText(rec.NetName.view(), rec.Tag.view()));
}

template <typename Traits>
void TEchoMgrFormT<Traits>::DeleteButtonClick() {
  const int32_t ref = CurrentRef();
  if (ref < 1) return;
  Rec rec{};
  // The record is read before the question so that the question can be made from it, and the same
  // copy is then passed to Delete.
  if (!Model.Get(ref, rec)) return;
  if (!AskWarningYesNo(Model.DeleteQuestion(rec))) return;
  {
    TWaitCursor wait;
    Model.Delete(rec);
  }
  Redraw();
}

// Shows which nodes are linked to the current echo and applies the changes. The lists are filled
// completely before the dialog is drawn, and nothing is applied unless it is accepted.
template <typename Traits>
void TEchoMgrFormT<Traits>::NodeLinkButtonClick() {
  const int32_t ref = CurrentRef();
  if (ref < 1) return;
  Rec rec{};
  if (!Model.Get(ref, rec)) return;
  TEditNodeDualLinkForm dialog(this);
  dialog.setWindowTitle(Q(Model.NodeLinksCaption(rec)));
  dialog.SetLabels("&Available Nodes", "&Currently Linked Nodes");
  dialog.SetHelpContext(echohelp::kNodeLinks);
  std::vector<std::string> notes;
  // SetBusy is used here and not just the wait cursor, because the walk calls back into the event
  // pump and the controls must be locked meanwhile.
  SetBusy(true);
  TWalkPacer pacer(EventPump());
  const bool filled = Model.FillNodeLinks(rec, dialog.Lists, notes, [&pacer] { pacer.Tick(); });
  SetBusy(false);
  // Notes are shown before the result is looked at, so they also reach the user when the lists
  // could not be filled.
  for (const std::string& n : notes) ShowMessage(n);
  if (!filled) return;
  dialog.ShowLists();
  const int r = ExecLinks ? ExecLinks(dialog)
                          : ExecModal(
                                dialog, dialog.windowTitle().toStdString(),
                                [&dialog] {
                                  // Describes the state of the dialog to ExecModal: with three
                                  // nodes on the right-hand side the text is "3 linked".
                                  return std::to_string(dialog.Lists.List(DualListModel::TSide::Dst).size()) +
                                         " linked";
                                },
                                {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  if (r != QDialog::Accepted) return;
  std::vector<std::string> errors;
  {
    TWaitCursor wait;
    // Only the lists are passed, not the record: which echo they belong to was settled by
    // FillNodeLinks above. The errors are collected and shown once the wait cursor is gone.
    errors = Model.ApplyNodeLinks(dialog.Lists);
  }
  for (const std::string& e : errors) ShowMessage(e);
}

template <typename Traits>
void TEchoMgrFormT<Traits>::ImportButtonClick() {
  // The button is off without a handler, but the test is repeated because the method can be called
  // directly and an empty std::function throws when called.
  if (browser_ && TEchoMgrDialogs<Traits>::Import()) TEchoMgrDialogs<Traits>::Import()(*this);
}

template <typename Traits>
void TEchoMgrFormT<Traits>::bGlobalClick() {
  if (browser_ && Model.GlobalEnabled() && TEchoMgrDialogs<Traits>::Global()) TEchoMgrDialogs<Traits>::Global()(*this);
}

template <typename Traits>
void TEchoMgrFormT<Traits>::eNetworkChange() {
  if (!browser_) return;
  // The model is changed first, because the index and the key range used after it are read back
  // from the model.
  Model.ChooseNetwork(QStringToCp1252(eNetwork->currentText()));
  browser_->SetIndex(Model.SortIndex);
  Redraw();
}

template <typename Traits>
void TEchoMgrFormT<Traits>::SortClick(int32_t index) {
  if (!browser_) return;
  // Model and browser each keep the sort order and must agree: Redraw takes its key range from the
  // model and applies it to the browser's index.
  Model.SortIndex = index;
  browser_->SetIndex(index);
  Redraw();
}

template <typename Traits>
void TEchoMgrFormT<Traits>::SelectPopupMenuPopup() {
  // The caption depends on whether the current echo is marked, so it is made anew each time the
  // menu is about to open.
  pmiToggleEchoSelect->setText(Q(Model.ToggleCaption(CurrentRef())));
}

template <typename Traits>
void TEchoMgrFormT<Traits>::pmiToggleEchoSelectClick() {
  const int32_t ref = CurrentRef();
  if (ref < 1) return;
  const TIsamFailure f = Model.Toggle(ref);
  if (f.Failed) ShowIsamError(f.Context, f.Code);
  // A mark changes the text of a row but not its key, so the rows are rebuilt in place and the
  // cursor and the key range stay as they are.
  browser_->RebuildTexts();
  Browser->Refresh();
  UpdateButtons();
}

template <typename Traits>
void TEchoMgrFormT<Traits>::SelectAll(bool on) {
  if (!browser_) return;
  SetBusy(true);
  TWalkPacer pacer(EventPump());
  const TIsamFailure f = Model.SelectAll(on, [&pacer] { pacer.Tick(); });
  // Ends the busy state before a failure is shown, so the message does not appear under the wait
  // cursor.
  SetBusy(false);
  if (f.Failed) ShowIsamError(f.Context, f.Code);
  // Done after a failure too, since some marks may already have been changed by then.
  browser_->RebuildTexts();
  Browser->Refresh();
  UpdateButtons();
}

template <typename Traits>
void TEchoMgrFormT<Traits>::HelpBtnClick() {
  ConfigHelp(kHelpCommandContext, Traits::kHelp);
}

// The template bodies are in this source file, so both kinds have to be instantiated here for
// other units to link. A further kind of manager would need its own two lines.
template class TEchoMgrFormT<MailEchoTraits>;
template class TEchoMgrFormT<FileEchoTraits>;
template struct TEchoMgrDialogs<MailEchoTraits>;
template struct TEchoMgrDialogs<FileEchoTraits>;

// ---- Mail Processor Options ---------------------------------------------------------------

TMailProcessorSetupForm::TMailProcessorSetupForm(KZConfigDoc& doc, QWidget* parent) : QDialog(parent), doc_(doc) {
  using M = MailProcessorSetupModel;
  setObjectName("MailProcessorSetupForm");
  setWindowTitle("Mail Processor Options");
  SetHelpContext(this, echohelp::kProcessor);
  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");
  Page(PageControl1, MailImport, "MailImport", "Mail Import Options", echohelp::kProcessorImport);
  Page(PageControl1, MailExport, "MailExport", "Mail Export Options", echohelp::kProcessorExport);
  // Loaded before the controls are made, because each of them takes its starting value from the
  // model as it is created.
  model_.Load(doc.Config());
  QWidget* pages[2] = {MailImport, MailExport};
  QGridLayout* grids[2] = {new QGridLayout(MailImport), new QGridLayout(MailExport)};
  // These count the switches placed on each page, not grid rows. Two go side by side: the third on
  // a page has count 2 and lands in row 2 / 2 = 1, column 2 % 2 = 0.
  int rows[2] = {0, 0};
  for (int i = 0; i < M::kSwitchCount; ++i) {
    const auto& s = M::kSwitches[i];
    QCheckBox* c = CheckBox(pages[s.Page], s.Name, s.Caption);
    c->setChecked(model_.Switches[i]);
    // Pushed in table order, so position i here is switch i of the model; FormCloseQuery relies on
    // that.
    cbSwitch.push_back(c);
    grids[s.Page]->addWidget(c, rows[s.Page] / 2, rows[s.Page] % 2);
    ++rows[s.Page];
  }
  auto* dupes = new QGroupBox("Echo Import Dupe Options", MailImport);
  cbDupeCRC = CheckBox(dupes, "cbDupeCRC", "Check Remote Dupes");
  cbDupeMSGID = CheckBox(dupes, "cbDupeMSGID", "Check MSGID Address");
  cbDupePath = CheckBox(dupes, "cbDupePath", "Check PATH Lines");
  cbDupeCRC->setChecked(model_.Dupes.Crc);
  cbDupeMSGID->setChecked(model_.Dupes.Msgid);
  cbDupePath->setChecked(model_.Dupes.Path);
  auto* dv = new QVBoxLayout(dupes);
  for (QCheckBox* c : {cbDupeCRC, cbDupeMSGID, cbDupePath}) dv->addWidget(c);
  auto* header = new QGroupBox("Message Headers", MailImport);
  rbInCap = Radio(header, "rbInCap", "Capitalize Headers (To/From)");
  rbInUpper = Radio(header, "rbInUpper", "Force Headers UpperCase (To/From)");
  // Linked before the values are set. If the configuration has both flags, the second setChecked
  // clears the first and only upper case remains.
  NoneOrOne(rbInCap, rbInUpper);
  rbInCap->setChecked(model_.InCap);
  rbInUpper->setChecked(model_.InUpper);
  auto* hv = new QVBoxLayout(header);
  hv->addWidget(rbInCap);
  hv->addWidget(rbInUpper);
  // Rounds up so that a half-filled last row is not reused: five switches fill rows 0 to 2, and (5
  // + 1) / 2 = 3 is the next free one.
  int r0 = (rows[0] + 1) / 2;
  grids[0]->addWidget(dupes, r0, 0);
  grids[0]->addWidget(header, r0, 1);
  // The import page has used row r0 for the two group boxes, so its number fields start one lower;
  // the export page goes on right after its switches.
  int rowsAt[2] = {r0 + 1, (rows[1] + 1) / 2};
  for (int i = 0; i < M::kNumberCount; ++i) {
    const auto& n = M::kNumbers[i];
    QLineEdit* e = SetupEdit(pages[n.Page], n.Name, n.MaxLen);
    // A field whose lower limit is below zero gets no digit filter, so other characters can be
    // typed there.
    if (n.Lo >= 0) new TKeyFilterEdit(e, DigitKeyFilter);
    SetEditText(e, model_.Numbers[i]);
    eNumber.push_back(e);
    auto* row = new QHBoxLayout;
    row->addWidget(BuddyLabel(n.Caption, e));
    row->addStretch(1);
    row->addWidget(e);
    grids[n.Page]->addLayout(row, rowsAt[n.Page], 0, 1, 2);
    ++rowsAt[n.Page];
  }
  eOrigin = SetupEdit(MailExport, "eOrigin", M::kOriginTyped);
  SetEditText(eOrigin, model_.Origin);
  grids[1]->addWidget(BuddyLabel("Default &Origin Line", eOrigin), rowsAt[1]++, 0, 1, 2);
  grids[1]->addWidget(eOrigin, rowsAt[1]++, 0, 1, 2);
  // By now rowsAt names the first unused row of each page. Giving it the stretch keeps the
  // controls together at the top.
  grids[0]->setRowStretch(rowsAt[0], 1);
  grids[1]->setRowStretch(rowsAt[1], 1);
  const QFontMetrics fm(eOrigin->font());
  eOrigin->setMinimumWidth(fm.horizontalAdvance(QString(62, 'n')));

  const TDialogButtons buttons = MakeDialogButtons(this, false, "Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(OKBtn, &QPushButton::clicked, this, [this] {
    if (FormCloseQuery()) accept();
  });
  connect(HelpBtn, &QPushButton::clicked, this, [this] { Button3Click(); });
  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1);
  v->addLayout(buttons.Row);
  PageControl1->setCurrentWidget(MailImport);
}

// Moves the dialog into the model, checks it and stores it in the configuration only if the check
// finds nothing. After a refusal model_ holds the rejected input, but the configuration is
// unchanged, and the next OK reads every control again.
bool TMailProcessorSetupForm::FormCloseQuery() {
  for (size_t i = 0; i < cbSwitch.size(); ++i) model_.Switches[i] = cbSwitch[i]->isChecked();
  for (size_t i = 0; i < eNumber.size(); ++i) model_.Numbers[i] = EditText(eNumber[i]);
  // By position again: CRC, MSGID, PATH, as the Dupes type declares them.
  model_.Dupes = {cbDupeCRC->isChecked(), cbDupeMSGID->isChecked(), cbDupePath->isChecked()};
  model_.InCap = rbInCap->isChecked();
  model_.InUpper = rbInUpper->isChecked();
  model_.Origin = EditText(eOrigin);
  const std::string error = model_.Check();
  if (!error.empty()) {
    ShowMessage(error);
    PageControl1->setCurrentWidget(MailImport);
    // Any message from Check leads to this field, so a new check on another field needs its own
    // focus here.
    eNumber[MailProcessorSetupModel::nOldestMail]->setFocus();
    return false;
  }
  model_.Store(doc_.Config());
  return true;
}

void TMailProcessorSetupForm::Button3Click() {
  ConfigHelp(kHelpCommandContext, HelpContextOf(PageControl1->currentWidget()));
}

// ---- the main window's items ----------------------------------------------------------------

namespace {

// Builds the manager for one kind, runs it and destroys it on return, which also closes down its
// browser. The dialog's result is not used.
template <typename Traits>
bool RunManager(TSetupContext& c) {
  TEchoMgrFormT<Traits> form(c.Doc, c.Owner);
  RunSetupDialog(form, Traits::kCaption);
  // The manager writes its databases itself: the configuration is unchanged.
  return false;
}

// These objects register their handlers when the program starts, simply by being constructed. The
// string is the key under which a handler is found, so it must stay the same as the one used to
// look it up.
const TSetupDialogRegistration kMailManager("MailEchoManager1Click", RunManager<MailEchoTraits>);
const TSetupDialogRegistration kFileManager("FileEchoManager1Click", RunManager<FileEchoTraits>);
const TSetupDialogRegistration kProcessor("ExportImportSetup1Click", [](TSetupContext& c) {
  TMailProcessorSetupForm form(c.Doc, c.Owner);
  // FormCloseQuery is passed along so that it can run without a click on the OK button. The answer
  // is true only for an accepted dialog, whose values FormCloseQuery puts into the configuration.
  return RunSetupDialog(form, "Mail Processor Options", [&form] { return form.FormCloseQuery(); }) ==
         QDialog::Accepted;
});

}  // namespace

/*
 * Provides the echo import window and the global change windows for mail and file echoes, and
 * plugs them into the echo managers. The forms do no database work: the import form turns its
 * widgets into a choice for a runner, which reports back through hooks, and the global forms only
 * collect a TGlobalChoices. RunImport and RunGlobal, templates over the mail or file traits, join
 * a form to the manager's open database, and a static initializer registers them. Long runs stay
 * visible because a TWalkPacer processes window events now and then, so the controls are locked or
 * the manager set busy for that time.
 */
#include "config/echoimportform.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "common/cfglib.h"
#include "common/strlib.h"
#include "config/core/configdoc.h"
#include "config/core/walkpace.h"
#include "config/echoformparts.h"
#include "config/echomgrform.h"
#include "config/helpedit.h"
#include "config/secflagsform.h"
#include "config/setupedits.h"
#include "config/setupreg.h"
#include "config/setupwidgets.h"
#include "databases/aliaslib.h"
#include "databases/seclib.h"
#include "gui/asklib.h"
#include "gui/bconsole.h"
#include "gui/cp1252.h"
#include "gui/entrylib.h"
#include "gui/helpservice.h"
#include "gui/setup/setupforms.h"
#include "gui/setup/setuplists.h"
#include "gui/stddlgs.h"
#include "gui/testseams.h"

using namespace echomgr;
using namespace echoforms;

namespace {

constexpr uint32_t kConsoleText = 0x0000FFFF;  // yellow
constexpr uint32_t kConsoleBack = 0x00000000;
constexpr int kConsoleCols = 100;
constexpr int kConsoleRows = 400;
constexpr int kFileGlobalAccess = 54200;

void FillBox(QComboBox* box, const TSetupList& list) {
  ShowSetupList(box, list);
  // Index -1 means no choice at all: currentText is then empty, which the Choices methods read as
  // "nothing picked" instead of taking the first entry by accident.
  box->setCurrentIndex(-1);
}

}  // namespace

// ---- Network Echo Database Import ---------------------------------------------------------

TNetEchoImportForm::TNetEchoImportForm(const std::string& systemDir, uint8_t kind, const std::string& network,
                                       TRunner runner, QWidget* parent)
    : QDialog(parent), kind_(kind), runner_(std::move(runner)) {
  setWindowTitle("Network Echo Database Import");
  SetHelpContext(this, echohelp::kImport);
  auto* lNetwork = new QLabel("Select &Network", this);
  eNetwork = new QComboBox(this);
  eNetwork->setObjectName("eNetwork");
  lNetwork->setBuddy(eNetwork);
  TSetupList nets;
  // Kind 1 is mail and kind 2 file echoes throughout; the kind picks the network table here and
  // captions, file filters and help numbers further on.
  FillNetworkList(systemDir + (kind == 1 ? "KZMNET.DAT" : "KZFNET.DAT"), nets);
  ShowSetupList(eNetwork, nets);
  // findText gives -1 for a name that is not in the list, which leaves the box without a choice.
  eNetwork->setCurrentIndex(eNetwork->findText(Q(network)));
  // Neither radio button is checked at first, so Start pressed right away passes
  // TImportChoice::None to the runner.
  rbNetwork = Radio(this, "rbNetwork", "Import &Entire Network Master Echo Database as Passthru echos.");
  rbAreasBBS = Radio(this, "rbAreasBBS",
                     kind == 1 ? TImportTexts<MailEchoTraits>::kListCaption : TImportTexts<FileEchoTraits>::kListCaption);
  eAreasBBS = new QLineEdit(this);
  eAreasBBS->setObjectName("eAreasBBS");
  eAreasBBS->setToolTip("If no AREAS.BBS file is provided, the entire NETWORK will be imported as passthrus");
  eAreasBBS->setEnabled(false);
  DirButton = Button(this, "DirButton", "Select &File");
  cbReplace = CheckBox(this, "cbReplace", "&Replace if exist");
  cc = new TBColorConsole(this);
  cc->setObjectName("cc");
  SetUpLogConsole(cc, kConsoleRows, kConsoleCols, kConsoleText, kConsoleBack);
  // The smallest window shows 14 of the console's 400 rows.
  cc->setMinimumSize(cc->SizeForCells(kConsoleCols, 14));
  lStatus = new QLabel(this);
  lStatus->setObjectName("lStatus");
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName("ProgressBar1");
  // A range of 0 to 0 would make Qt show a moving busy bar; 0 to 1 with value 0 stays empty until
  // a run reports its real maximum.
  ProgressBar1->setRange(0, 1);
  ProgressBar1->setValue(0);
  StartButton = Button(this, "StartButton", "&Start");
  CancelButton = Button(this, "CancelButton", "&Close");
  HelpButton = Button(this, "HelpButton", "&Help");

  // The clicked signal comes from the user only, not from setChecked, so code that checks a radio
  // button must call the matching handler itself.
  connect(rbNetwork, &QRadioButton::clicked, this, [this] { rbNetworkClick(); });
  connect(rbAreasBBS, &QRadioButton::clicked, this, [this] { rbAreasBBSClick(); });
  connect(DirButton, &QPushButton::clicked, this, [this] { DirButtonClick(); });
  connect(StartButton, &QPushButton::clicked, this, [this] { StartButtonClick(); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { reject(); });
  connect(HelpButton, &QPushButton::clicked, this, [this] { HelpButtonClick(); });

  auto* v = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  top->addWidget(lNetwork);
  top->addWidget(eNetwork, 1);
  v->addLayout(top);
  v->addWidget(rbNetwork);
  v->addWidget(rbAreasBBS);
  auto* file = new QHBoxLayout;
  file->addWidget(eAreasBBS, 1);
  file->addWidget(DirButton);
  v->addLayout(file);
  v->addWidget(cbReplace);
  v->addWidget(cc, 1);
  v->addWidget(lStatus);
  v->addWidget(ProgressBar1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  for (QPushButton* b : {StartButton, CancelButton, HelpButton}) buttons->addWidget(b);
  v->addLayout(buttons);
  InstallHelpKey(this);
}

void TNetEchoImportForm::rbNetworkClick() {
  // Start passes this text to the runner whatever the choice is, so a list name left over from the
  // other option is removed here.
  eAreasBBS->clear();
  eAreasBBS->setEnabled(false);
}

void TNetEchoImportForm::rbAreasBBSClick() {
  eAreasBBS->setEnabled(true);
  eAreasBBS->setFocus();
}

void TNetEchoImportForm::DirButtonClick() {
  TFileDialogSpec spec;
  spec.Caption = "Select File";
  spec.Filter = kind_ == 1 ? "AREAS BBS FILES|*.BBS|All files|*.*" : "TIC CFG FILES|FILEFWD.CFG;TIC.CFG|All files|*.*";
  spec.FilterIndex = 1;
  std::string name;
  // A cancelled file dialog leaves the name already in the field.
  if (AskOpenFileName(spec, name)) SetEditText(eAreasBBS, name);
}

void TNetEchoImportForm::StartButtonClick() {
  // The two radio buttons share a parent and so exclude each other; the order of the tests does
  // not matter.
  const TImportChoice choice = rbNetwork->isChecked()    ? TImportChoice::Network
                               : rbAreasBBS->isChecked() ? TImportChoice::List
                                                         : TImportChoice::None;
  TImportHooks hooks;
  // The hooks below hold references to this local pacer, so the runner must not keep them after it
  // returns.
  TWalkPacer pacer(EventPump());
  hooks.Line = [&](const std::string& s) {
    // The lines are kept beside the console for ConsoleLines. They are not cleared here, so a
    // second Start adds to those of the first.
    lines_.push_back(s);
    cc->WriteStr(s + "\r\n");
    pacer.Tick();
  };
  hooks.Message = [this](const std::string& s) {
    ShowMessage(s);
    // The network box gets the focus on the strength of the message's last words, so rewording a
    // "Not Found" message would silently lose this.
    if (s.ends_with("Not Found")) eNetwork->setFocus();
  };
  hooks.Status = [this](const std::string& s) { lStatus->setText(Q(s)); };
  hooks.ProgressMax = [this](int64_t max) {
    // QProgressBar counts in int, so a larger maximum is cut: 3,000,000,000 becomes 2,147,483,647.
    ProgressBar1->setRange(0, static_cast<int>(std::min<int64_t>(max, INT32_MAX)));
    ProgressBar1->setValue(0);
  };
  hooks.Progress = [this, &pacer](int64_t pos) {
    // Qt ignores a value above the maximum. Cutting the position to it lets the bar stand at its
    // end instead of stopping at the last value that fitted.
    ProgressBar1->setValue(static_cast<int>(std::min<int64_t>(pos, ProgressBar1->maximum())));
    pacer.Tick();
  };
  // The pacer processes window events in the middle of the run; with the buttons off, a second
  // Start or a Close cannot begin from them.
  for (QPushButton* b : {StartButton, CancelButton, HelpButton}) b->setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // A form built without a runner does nothing here but switch its buttons off and on.
  if (runner_)
    runner_(choice, EditText(eAreasBBS), QStringToCp1252(eNetwork->currentText()), cbReplace->isChecked(), hooks);
  // Qt stacks override cursors, so each one set needs exactly one restore.
  QApplication::restoreOverrideCursor();
  for (QPushButton* b : {StartButton, CancelButton, HelpButton}) b->setEnabled(true);
}

void TNetEchoImportForm::HelpButtonClick() { ConfigHelp(kHelpCommandContext, echohelp::kImport); }

// ---- the global change dialogs --------------------------------------------------------------

TEchoGlobalEditFormBase::TEchoGlobalEditFormBase(const std::string& systemDir, uint8_t kind, QWidget* parent)
    : QDialog(parent), dir_(systemDir), kind_(kind) {
  const bool mail = kind == 1;
  setWindowTitle(mail ? "Global Edit Mail Echos" : "Global Edit File Echos");
  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");
  // Page assigns General before the first control needs it as its parent. This page gets no layout
  // here: each derived form adds its own controls and then lays out the whole page, while the
  // access page is laid out below.
  Page(PageControl1, General, "General", "General", mail ? 53100 : 54100);
  cbActive = CheckBox(General, "cbActive", "&Active Echo", true);
  // Only two states, unlike the box above: the choice can force passthru but has no way to say
  // that it should be taken away.
  cbPassthru = CheckBox(General, "cbPassthru", "FORCE ECHO AS &PASSTHRU AREA");
  cbConfSeq = CheckBox(General, "cbConfSeq", "Change &Conference # Sequence");
  eConfSeq = new QLineEdit(General);
  eConfSeq->setObjectName("eConfSeq");
  // Six digits at most, so the highest number that fits is 999999.
  eConfSeq->setMaxLength(6);
  new TKeyFilterEdit(eConfSeq, DigitKeyFilter);
  lConfSeq = new QLabel("&Starting Conference #", General);
  lConfSeq->setBuddy(eConfSeq);
  cbNetwork = CheckBox(General, "cbNetwork", "Change &Network");
  eNetwork = new QComboBox(General);
  eNetwork->setObjectName("eNetwork");
  TSetupList nets;
  FillNetworkList(systemDir + (mail ? "KZMNET.DAT" : "KZFNET.DAT"), nets);
  FillBox(eNetwork, nets);

  Page(PageControl1, AccessSecurity, "AccessSecurity", "Access Security", mail ? 53200 : kFileGlobalAccess);
  auto* group = new QGroupBox(mail ? " Change Security " : "Change Security", AccessSecurity);
  cbSecurity = CheckBox(group, "cbSecurity", mail ? "Securit&y" : "&Security");
  eSecurity = new QComboBox(group);
  eSecurity->setObjectName("eSecurity");
  TSetupList labels;
  FillSecValueList(systemDir, labels);
  FillBox(eSecurity, labels);
  cbSecurityFlags = CheckBox(group, "cbSecurityFlags", "C&hange Flags");
  FixFlagsButton = Button(group, "FixFlagsButton", mail ? "Areafix &Flags" : "FileFix &Flags");
  auto* g = new QGridLayout(group);
  g->addWidget(cbSecurity, 0, 0);
  g->addWidget(eSecurity, 0, 1);
  g->addWidget(cbSecurityFlags, 1, 0);
  g->addWidget(FixFlagsButton, 1, 1);
  cbFixExclude = CheckBox(AccessSecurity, "cbFixExclude",
                          mail ? "&Exclude/Hide from AREAFIX Request" : "&Exclude/Hide from FILEFIX Request", true);
  cbForceFix = CheckBox(AccessSecurity, "cbForceFix",
                        mail ? "F&orce. Cannot Turn off with AREAFIX request"
                             : "F&orce. Cannot Turn off with FILEFIX request",
                        true);
  cbAllZones = CheckBox(AccessSecurity, "cbAllZones", "Allow &Mix Netwok Access (Gating)", true);
  auto* acc = new QVBoxLayout(AccessSecurity);
  acc->addWidget(group);
  acc->addWidget(cbFixExclude);
  acc->addWidget(cbForceFix);
  acc->addWidget(cbAllZones);
  acc->addStretch();

  // With false the OK button is left to the handler below, which accepts only when FormCloseQuery
  // agrees.
  const TDialogButtons buttons = MakeDialogButtons(this, false, "Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(OKBtn, &QPushButton::clicked, this, [this] {
    if (FormCloseQuery()) accept();
  });
  connect(HelpBtn, &QPushButton::clicked, this, [this] { HelpButtonClick(); });
  connect(cbPassthru, &QCheckBox::clicked, this, [this] { cbPassthruClick(); });
  connect(cbConfSeq, &QCheckBox::clicked, this, [this] { cbConfSeqClick(); });
  connect(FixFlagsButton, &QPushButton::clicked, this, [this] { FixFlagsButtonClick(); });
  // The boxes that stand for "change this" switch their value fields on and off. cbConfSeq is not
  // among them because it also depends on cbPassthru.
  Gate(cbNetwork, {eNetwork});
  Gate(cbSecurity, {eSecurity});
  Gate(cbSecurityFlags, {FixFlagsButton});
  // No click has happened yet, so the number field gets its first state by a direct call; Gate
  // does the same for its own widgets.
  cbConfSeqClick();

  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1);
  v->addLayout(buttons.Row);
  InstallHelpKey(this);
}

void TEchoGlobalEditFormBase::Gate(QCheckBox* gate, std::initializer_list<QWidget*> companions) {
  // The array behind an initializer_list ends with the caller's statement, but the handler lives
  // as long as the connection. The widgets are therefore copied into a vector, and the lambda
  // holds that by value.
  std::vector<QWidget*> list(companions);
  auto follow = [gate, list] {
    for (QWidget* w : list) w->setEnabled(gate->isChecked());
  };
  // Listens to toggled and not clicked, so the widgets follow a setChecked made by code as well.
  connect(gate, &QCheckBox::toggled, this, follow);
  follow();
}

TTri TEchoGlobalEditFormBase::Tri(const QCheckBox* box) {
  switch (box->checkState()) {
    case Qt::Checked: return TTri::On;
    case Qt::Unchecked: return TTri::Off;
    // The grayed state means the setting stays as each echo has it. A two-state box never gets
    // here, so it can only give On or Off.
    default: return TTri::Unchanged;
  }
}

void TEchoGlobalEditFormBase::cbPassthruClick() {
  // An echo forced to passthru takes no conference number. With the sequence box checked and 500
  // typed, a click here unchecks and disables the box, then the number field; file echoes lose the
  // 500 as well, mail echoes keep it as disabled text. Unchecking passthru later enables the box
  // again but does not check it.
  if (cbPassthru->isChecked()) cbConfSeq->setChecked(false);
  cbConfSeq->setEnabled(!cbPassthru->isChecked());
  // setChecked sends no clicked signal, so the handler has to be called by hand, and only after
  // both the check and the enabled state are set, as it reads them.
  cbConfSeqClick();
}

void TEchoGlobalEditFormBase::cbConfSeqClick() {
  const bool on = cbConfSeq->isChecked() && cbConfSeq->isEnabled();
  eConfSeq->setEnabled(on);
  lConfSeq->setEnabled(on);
  // Only the file form forgets the number; in the mail form it is there again when the box is
  // checked once more.
  if (!cbConfSeq->isChecked() && kind_ == 2) eConfSeq->clear();
}

void TEchoGlobalEditFormBase::FixFlagsButtonClick() {
  // The editor works on the Flags and FlagsMode members, which Choices copies later. They keep
  // their values when cbSecurityFlags is unchecked; ChangeFlags then says that they do not count.
  EditSecurityFlagsGlobal(this,
                          kind_ == 1 ? "Global Change Mail Echo Security Flags"
                                     : "Global Change File Echo Security Flags",
                          Flags, 0, FlagsMode);
}

void TEchoGlobalEditFormBase::HelpButtonClick() {
  // The number depends on the open page: 53100 on the General page for mail, 54200 on the access
  // page for files.
  ConfigHelp(kHelpCommandContext, HelpContextOf(PageControl1->currentWidget()));
}

bool TEchoGlobalEditFormBase::FormCloseQuery() {
  const std::string error = CheckGlobalChoices(Choices());
  // An empty text means the choices are accepted. Any other leads to the conference number, so a
  // check of another field added to CheckGlobalChoices needs its own page and focus here.
  if (error.empty()) return true;
  ShowMessage(error);
  // The page is switched first, since the field can show its focus only on the visible page.
  PageControl1->setCurrentWidget(General);
  eConfSeq->setFocus();
  return false;
}

TGlobalChoices TEchoGlobalEditFormBase::Choices() const {
  // Values are read even where their check box is off and the widget disabled; the Change flag
  // beside each one tells whether it counts.
  TGlobalChoices c;
  c.Active = Tri(cbActive);
  c.ForcePassthru = cbPassthru->isChecked();
  c.ConfSeq = cbConfSeq->isChecked();
  c.ConfStart = EditText(eConfSeq);
  c.ChangeNetwork = cbNetwork->isChecked();
  c.Network = QStringToCp1252(eNetwork->currentText());
  c.ChangeSecurity = cbSecurity->isChecked();
  c.Level = SecLevelOfLabel(QStringToCp1252(eSecurity->currentText()));
  c.ChangeFlags = cbSecurityFlags->isChecked();
  c.Flags = Flags;
  c.FlagsMode = FlagsMode;
  c.FixExclude = Tri(cbFixExclude);
  c.ForceFix = Tri(cbForceFix);
  c.AllZones = Tri(cbAllZones);
  return c;
}

TMailEchoGlobalEditForm::TMailEchoGlobalEditForm(const std::string& systemDir, QWidget* parent)
    : TEchoGlobalEditFormBase(systemDir, 1, parent) {
  cbAllowPrivate = CheckBox(General, "cbAllowPrivate", "Allow P&rivate Mail");
  rbPrivFollow = Radio(General, "rbPrivFollow", "Follow Brakken!");
  rbPrivYes = Radio(General, "rbPrivYes", "Yes");
  rbPrivNo = Radio(General, "rbPrivNo", "No");
  cbAllowAttach = CheckBox(General, "cbAllowAttach", "Allow File A&ttachments");
  rbAttFollow = Radio(General, "rbAttFollow", "Follow Brakken!");
  rbAttYes = Radio(General, "rbAttYes", "Yes");
  rbAttNo = Radio(General, "rbAttNo", "No");
  rbPrivFollow->setChecked(true);
  rbAttFollow->setChecked(true);
  auto* priv = new QGroupBox(General);
  auto* ph = new QHBoxLayout(priv);
  // Adding a radio button to this layout makes the group box its parent. Qt keeps radio buttons
  // exclusive within one parent, so this is what separates the private mail answers from the
  // attachment answers.
  for (QRadioButton* r : {rbPrivFollow, rbPrivYes, rbPrivNo}) ph->addWidget(r);
  auto* att = new QGroupBox(General);
  auto* ah = new QHBoxLayout(att);
  for (QRadioButton* r : {rbAttFollow, rbAttYes, rbAttNo}) ah->addWidget(r);
  // Disabling the group box disables the buttons inside it, so one companion is enough.
  Gate(cbAllowPrivate, {priv});
  Gate(cbAllowAttach, {att});
  auto* gen = new QGridLayout(General);
  gen->addWidget(cbActive, 0, 0, 1, 2);
  gen->addWidget(cbPassthru, 1, 0, 1, 2);
  gen->addWidget(cbConfSeq, 2, 0);
  gen->addWidget(lConfSeq, 3, 0);
  gen->addWidget(eConfSeq, 3, 1);
  gen->addWidget(cbNetwork, 4, 0);
  gen->addWidget(eNetwork, 4, 1);
  gen->addWidget(cbAllowPrivate, 5, 0);
  gen->addWidget(priv, 5, 1);
  gen->addWidget(cbAllowAttach, 6, 0);
  gen->addWidget(att, 6, 1);
  gen->setRowStretch(7, 1);

  cbAllowRescan = CheckBox(AccessSecurity, "cbAllowRescan", "Allow AREAFIX %&RESCAN Request", true);
  // The base class filled this layout with the group at 0, three check boxes at 1 to 3 and the
  // stretch at 4. Index 4 puts the new box under the others and above the stretch; a change of
  // that order in the base has to be followed here. The cast relies on the base having made a
  // QVBoxLayout.
  static_cast<QVBoxLayout*>(AccessSecurity->layout())->insertWidget(4, cbAllowRescan);

  Page(PageControl1, ImportOptions, "ImportOptions", "Import Options", 53300);
  cbDupeMSGID = CheckBox(ImportOptions, "cbDupeMSGID", "Check Dupe &MSGID Address", true);
  cbDupePath = CheckBox(ImportOptions, "cbDupePath", "Check Dupe PA&TH Lines", true);
  cbDupeCRC = CheckBox(ImportOptions, "cbDupeCRC", "Check Remote &Dupes", true);
  cbPath = CheckBox(ImportOptions, "cbPath", "Import &PATH Lines (Optional)", true);
  cbSeenby = CheckBox(ImportOptions, "cbSeenby", "Import &SEEN-BY Lines (Optional)", true);
  cbConvertPCB = CheckBox(ImportOptions, "cbConvertPCB", "Convert PCBoard C&odes", true);
  cbAllowImport = CheckBox(ImportOptions, "cbAllowImport", "&Allow Importing (Tossing) into Mail Conference", true);
  cbMsgHeader = CheckBox(ImportOptions, "cbMsgHeader", "C&hange Msg Header Options");
  // Both buttons start unchecked, so a header change without a pick gives HeaderCase 0.
  rbInCap = Radio(ImportOptions, "rbInCap", "&Capitalize Msg Headers (To/From)");
  rbInUpper = Radio(ImportOptions, "rbInUpper", "&Force Msg Header Upper Case (To/From)");
  auto* imp = new QVBoxLayout(ImportOptions);
  for (QWidget* w : std::initializer_list<QWidget*>{cbDupeMSGID, cbDupePath, cbDupeCRC, cbPath, cbSeenby,
                                                    cbConvertPCB, cbAllowImport, cbMsgHeader, rbInCap, rbInUpper})
    imp->addWidget(w);
  imp->addStretch();

  Page(PageControl1, ExportOptions, "ExportOptions", "Export Options", 53400);
  cbEchoAddress = CheckBox(ExportOptions, "cbEchoAddress", "Echo &Address");
  eEchoAddress = new QComboBox(ExportOptions);
  eEchoAddress->setObjectName("eEchoAddress");
  TSetupList akas;
  FillAkaList(systemDir, "", akas);
  FillBox(eEchoAddress, akas);
  cbOrigin = CheckBox(ExportOptions, "cbOrigin", "&Origin Line used for exported BBS echo mail");
  eOrigin = new QLineEdit(ExportOptions);
  eOrigin->setObjectName("eOrigin");
  // The same 60 sets the minimum width below, so a full origin line of average letters is visible
  // without scrolling.
  eOrigin->setMaxLength(60);
  cbAllowExport =
      CheckBox(ExportOptions, "cbAllowExport", "Allow &Scanning (Exporting) of New Conference Messages", true);
  cbOutCap = CheckBox(ExportOptions, "cbOutCap", "&Capitalize Msg Header (To/From)", true);
  auto* exp = new QVBoxLayout(ExportOptions);
  for (QWidget* w :
       std::initializer_list<QWidget*>{cbEchoAddress, eEchoAddress, cbOrigin, eOrigin, cbAllowExport, cbOutCap})
    exp->addWidget(w);
  exp->addStretch();
  const QFontMetrics fm(eOrigin->font());
  eOrigin->setMinimumWidth(fm.horizontalAdvance(QString(60, 'n')));
}

TGlobalChoices TMailEchoGlobalEditForm::Choices() const {
  // The base supplies the fields both kinds share; only the mail settings are added here.
  TGlobalChoices c = TEchoGlobalEditFormBase::Choices();
  c.ChangePrivate = cbAllowPrivate->isChecked();
  // Yes gives 1 and No gives 2; anything else, also no button checked, gives 0 like the follow
  // button. Attach below counts the same way.
  c.Private = rbPrivYes->isChecked() ? 1 : rbPrivNo->isChecked() ? 2 : 0;
  c.ChangeAttach = cbAllowAttach->isChecked();
  c.Attach = rbAttYes->isChecked() ? 1 : rbAttNo->isChecked() ? 2 : 0;
  c.AllowRescan = Tri(cbAllowRescan);
  c.DupeMsgid = Tri(cbDupeMSGID);
  c.DupePath = Tri(cbDupePath);
  c.DupeCrc = Tri(cbDupeCRC);
  c.Path = Tri(cbPath);
  c.SeenBy = Tri(cbSeenby);
  c.ConvertCodes = Tri(cbConvertPCB);
  c.AllowImport = Tri(cbAllowImport);
  c.ChangeHeader = cbMsgHeader->isChecked();
  c.HeaderCase = rbInCap->isChecked() ? 1 : rbInUpper->isChecked() ? 2 : 0;
  c.ChangeAka = cbEchoAddress->isChecked();
  const std::string aka = QStringToCp1252(eEchoAddress->currentText());
  // With no address picked the text is empty and never goes to GetAkaNumber; kAkaNone stands for
  // it.
  c.Aka = aka.empty() ? kAkaNone : GetAkaNumber(aka);
  c.ChangeOrigin = cbOrigin->isChecked();
  c.Origin = EditText(eOrigin);
  c.AllowExport = Tri(cbAllowExport);
  c.OutCap = Tri(cbOutCap);
  return c;
}

TFileEchoGlobalEditForm::TFileEchoGlobalEditForm(const std::string& systemDir, QWidget* parent)
    : TEchoGlobalEditFormBase(systemDir, 2, parent) {
  cbTicAddress = CheckBox(General, "cbTicAddress", "Change &TIC Address");
  eTicAddress = new QComboBox(General);
  eTicAddress->setObjectName("eTicAddress");
  TSetupList akas;
  FillAkaList(systemDir, "", akas);
  FillBox(eTicAddress, akas);
  cbPassThruPath = CheckBox(General, "cbPassThruPath", "Change PassThru Pat&h");
  ePassthruPath = new QLineEdit(General);
  ePassthruPath->setObjectName("ePassthruPath");
  // The same limit of 50 is given to the directory dialog in bPickClick; change both together.
  ePassthruPath->setMaxLength(50);
  bPick = Button(General, "bPick", "P&ick");
  Gate(cbTicAddress, {eTicAddress});
  // The pick button is gated with the field, so a directory cannot be chosen while the path change
  // is off.
  Gate(cbPassThruPath, {ePassthruPath, bPick});
  connect(bPick, &QPushButton::clicked, this, [this] { bPickClick(); });
  auto* gen = new QGridLayout(General);
  gen->addWidget(cbActive, 0, 0, 1, 3);
  gen->addWidget(cbPassthru, 1, 0, 1, 3);
  gen->addWidget(cbConfSeq, 2, 0);
  gen->addWidget(lConfSeq, 3, 0);
  gen->addWidget(eConfSeq, 3, 1);
  gen->addWidget(cbNetwork, 4, 0);
  gen->addWidget(eNetwork, 4, 1);
  gen->addWidget(cbTicAddress, 5, 0);
  gen->addWidget(eTicAddress, 5, 1);
  gen->addWidget(cbPassThruPath, 6, 0);
  gen->addWidget(ePassthruPath, 6, 1);
  gen->addWidget(bPick, 6, 2);
  gen->setRowStretch(7, 1);
  const QFontMetrics fm(ePassthruPath->font());
  ePassthruPath->setMinimumWidth(fm.horizontalAdvance(QString(40, 'n')));
}

void TFileEchoGlobalEditForm::bPickClick() {
  // The dialog starts from what is typed in the field, and the field changes only when a directory
  // was chosen.
  std::string dir = EditText(ePassthruPath);
  if (ChooseDirectory(this, dir, 50)) SetEditText(ePassthruPath, dir);
}

TGlobalChoices TFileEchoGlobalEditForm::Choices() const {
  TGlobalChoices c = TEchoGlobalEditFormBase::Choices();
  // The TIC address travels in the same two fields as the mail form's echo address. Fields for
  // mail alone are not set here and keep what TGlobalChoices starts with.
  c.ChangeAka = cbTicAddress->isChecked();
  const std::string aka = QStringToCp1252(eTicAddress->currentText());
  c.Aka = aka.empty() ? kAkaNone : GetAkaNumber(aka);
  c.ChangePassthruPath = cbPassThruPath->isChecked();
  c.PassthruPath = EditText(ePassthruPath);
  return c;
}

// ---- the managers' buttons ------------------------------------------------------------------

namespace {

template <typename Traits>
void RunImport(TEchoMgrFormT<Traits>& m) {
  auto* db = m.Model.Echoes();
  // Without an open echo database no window appears.
  if (!db) return;
  const TKZConfig& cfg = m.Doc().Config();
  const std::string dir = m.Model.SystemDir();
  TNetEchoImportForm form(
      dir, Traits::kKind, m.Model.Network(),
      [&](TImportChoice choice, const std::string& file, const std::string& network, bool replace,
          const TImportHooks& hooks) {
        // A new import object is made for each Start, so every run uses the network and replace
        // setting as they are at that moment. The lambda refers to locals of this function, which
        // is enough because the form is one of them. Mail imports are given a log file under
        // RootDir().
        EchoImport<Traits> run(dir, cfg, *db, network, replace, hooks,
                               Traits::kKind == 1 ? RootDir() + kImportLogFile : std::string());
        return run.Start(choice, file);
      },
      &m);
  // The manager stays busy for as long as the window is open, but the wait cursor is lifted so the
  // form looks usable. It is put back before SetBusy(false), which keeps Qt's stack of override
  // cursors even.
  m.SetBusy(true);
  QApplication::restoreOverrideCursor();
  // When this hook is set it runs the form in place of the modal loop.
  if (ExecEchoImportForm)
    ExecEchoImportForm(form);
  else
    ExecModal(
        form, "Network Echo Database Import",
        [&form] { return std::to_string(form.ConsoleLines().size()) + " lines"; }, {{"Close", QDialog::Rejected}}, 0);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  m.SetBusy(false);
  // Redrawn whatever way the window was closed, as one or more imports may have run before that.
  m.Redraw();
}

template <typename Traits, typename Form>
void RunGlobal(TEchoMgrFormT<Traits>& m) {
  auto* db = m.Model.Echoes();
  if (!db) return;
  Form form(m.Model.SystemDir(), &m);
  const int answer = ExecEchoGlobalForm ? ExecEchoGlobalForm(form)
                                        : RunSetupDialog(form, form.windowTitle().toStdString(),
                                                         [&form] { return form.FormCloseQuery(); });
  // A cancel leaves before the manager is set busy, so there is nothing to undo.
  if (answer != QDialog::Accepted) return;
  m.SetBusy(true);
  m.lStatus->setText("Updating Echos:");
  m.lStatus->show();
  m.ProgressBar->setValue(0);
  m.ProgressBar->show();
  TWalkPacer pacer(EventPump());
  TGlobalRunHooks hooks;
  hooks.ProgressMax = [&m](int64_t max) { m.ProgressBar->setRange(0, static_cast<int>(std::min<int64_t>(max, INT32_MAX))); };
  hooks.Progress = [&m](int64_t pos) { m.ProgressBar->setValue(static_cast<int>(pos)); };
  // Events are processed only through Idle in this run; Progress merely moves the bar, unlike the
  // import, where the progress hook ticks the pacer too.
  hooks.Idle = [&pacer] { pacer.Tick(); };
  // The choices are read after the dialog has closed, which works because form is a local that
  // still holds its widgets. Form is the derived type here, so the mail or file fields are
  // included.
  const TGlobalRunResult result = RunGlobalChange<Traits>(*db, m.Model.SortIndex, m.Model.Stamp(), form.Choices(),
                                                          m.Links, hooks);
  m.ProgressBar->hide();
  m.lStatus->hide();
  m.SetBusy(false);
  m.Redraw();
  // Failures are collected and shown only now, with the grid redrawn and the manager no longer
  // busy, so no message box stops the walk halfway.
  for (const std::string& f : result.Failures) ShowMessage(f);
}

// Runs at program start and fills the slots through which the managers open these windows. The
// constant exists only for this effect, so the object file has to be linked in even though nothing
// refers to it.
const bool kRegistered = [] {
  TEchoMgrDialogs<MailEchoTraits>::Import() = RunImport<MailEchoTraits>;
  TEchoMgrDialogs<FileEchoTraits>::Import() = RunImport<FileEchoTraits>;
  TEchoMgrDialogs<MailEchoTraits>::Global() = RunGlobal<MailEchoTraits, TMailEchoGlobalEditForm>;
  TEchoMgrDialogs<FileEchoTraits>::Global() = RunGlobal<FileEchoTraits, TFileEchoGlobalEditForm>;
  return true;
}();

}  // namespace

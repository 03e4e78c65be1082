/*
 * Builds two dialogs over the node book: one edits a single record, the other gathers a set of
 * changes meant for several nodes. In the single-node dialog a record goes into the model, from
 * there into the controls, and on OK back into the model, which checks the texts and writes the
 * record. The global dialog has no record to load; its switches and grayed boxes tell which values
 * count, and Changes packs them into a model. Combo boxes work by position in Lists, so each
 * constructor fills Lists before it builds a sheet. The security flag words have no control of
 * their own: they live in the model or in members, and labels repeat them.
 */
#include "config/nodeeditform.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "config/core/secflags.h"
#include "config/helpedit.h"
#include "config/secflagsform.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/entrylib.h"
#include "gui/setup/setupforms.h"
#include "gui/setup/setuplists.h"

namespace {

// The models hold code page 1252 bytes while Qt holds Unicode, so a field's text is converted here
// on its way in; Cp1252ToQString is the way back.
std::string Text(const QLineEdit* e) { return QStringToCp1252(e->text()); }

// No length limit on the line edit: it would cut a pasted text silently. The OK
// check refuses a text that does not fit its field, naming the field.
QLineEdit* Edit(QWidget* parent, const char* name, bool upper = false, bool password = false) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  InstallCp1252Filter(e);
  // textEdited fires for the user's typing and pasting but not for setText, so the slot does not
  // call itself and a text loaded from the model keeps its case.
  if (upper)
    QObject::connect(e, &QLineEdit::textEdited, e, [e](const QString& t) {
      const QString up = t.toUpper();
      // Leaving early matters because setText clears the undo history and the selection even when
      // the text is the same.
      if (up == t) return;
      // setText moves the cursor to the end. Typing b between A and C gives AbC with the cursor at
      // 2; without the restore it would jump to 3 and the next key would land behind the C.
      const int at = e->cursorPosition();
      e->setText(up);
      e->setCursorPosition(at);
    });
  if (password) e->setEchoMode(QLineEdit::Password);
  return e;
}

// Entries are added in the order of items and not sorted, so a box position is also a position in
// the list it came from. Adding the first entry selects it, so a filled box starts at 0 and an
// empty one at -1.
QComboBox* Combo(QWidget* parent, const char* name, const std::vector<std::string>& items) {
  auto* c = new QComboBox(parent);
  c->setObjectName(name);
  for (const std::string& t : items) c->addItem(Cp1252ToQString(t));
  return c;
}

// Keeps the order of SecValues, one label for each record, because the chosen position is later
// used as an index into that same vector.
std::vector<std::string> SecLabels(const TNodeEditLists& lists) {
  std::vector<std::string> out;
  for (const TSecValueRec& v : lists.SecValues) out.push_back(v.Label.str());
  return out;
}

// A tristate box starts grayed, which the global dialog reads as no change. The default two-state
// box starts unchecked.
QCheckBox* Check(QWidget* parent, const char* name, const char* caption, bool tristate = false) {
  auto* c = new QCheckBox(caption, parent);
  c->setObjectName(name);
  if (tristate) {
    c->setTristate(true);
    c->setCheckState(Qt::PartiallyChecked);
  }
  return c;
}

QRadioButton* Radio(QWidget* parent, const char* name, const char* caption) {
  auto* r = new QRadioButton(caption, parent);
  r->setObjectName(name);
  // Qt's own exclusivity would tie together the radio buttons of one parent and would not let the
  // checked one be cleared. TRadioSet takes over the job, so a group can also show nothing
  // selected.
  r->setAutoExclusive(false);
  return r;
}

// "Try All Methods" and the four methods it stands for.
QGroupBox* HandshakeGroup(QWidget* parent, QCheckBox*& all, QCheckBox*& fts1, QCheckBox*& wazoo, QCheckBox*& diet,
                          QCheckBox*& emsi) {
  // The new boxes go back through the reference parameters into the caller's members. No signal is
  // connected here: each form hooks the first box to its own slot, which calls ShowMethods.
  auto* g = new QGroupBox("Poll Handshake Method", parent);
  all = Check(g, "cbUseConnectAll", "Try &All Methods");
  fts1 = Check(g, "cbAllowFTS1", "Try FTS-000&1");
  wazoo = Check(g, "cbAllowWAZOO", "Try &WAZOO");
  diet = Check(g, "cbAllowDietIFNA", "Try &DietIFNA");
  emsi = Check(g, "cbAllowEMSI", "Try &EMSI (The Best)");
  auto* v = new QVBoxLayout(g);
  for (QCheckBox* c : {all, fts1, wazoo, diet, emsi}) v->addWidget(c);
  return g;
}

// Sets the boxes and applies the rule between them: with All on, the four single methods appear
// checked and disabled whatever m says; with All off, they show their own values and can be
// changed.
void ShowMethods(const TMethodBoxes& m, QCheckBox* all, QCheckBox* fts1, QCheckBox* wazoo, QCheckBox* diet,
                 QCheckBox* emsi) {
  all->setChecked(m.All);
  fts1->setChecked(m.Fts1);
  wazoo->setChecked(m.Wazoo);
  diet->setChecked(m.DietIfna);
  emsi->setChecked(m.Emsi);
  for (QCheckBox* c : {fts1, wazoo, diet, emsi}) {
    // This overrides the value set just above. With All true and Fts1 false the FTS-0001 box still
    // ends up checked, and ReadMethods will then report it as true.
    if (m.All) c->setChecked(true);
    c->setEnabled(!m.All);
  }
}

// Reads the check marks without regard to the enabled state, so after ShowMethods with All on the
// result has all five members true.
TMethodBoxes ReadMethods(QCheckBox* all, QCheckBox* fts1, QCheckBox* wazoo, QCheckBox* diet, QCheckBox* emsi) {
  TMethodBoxes m;
  m.All = all->isChecked();
  m.Fts1 = fts1->isChecked();
  m.Wazoo = wazoo->isChecked();
  m.DietIfna = diet->isChecked();
  m.Emsi = emsi->isChecked();
  return m;
}

// The outbound flag groups: Crash / Hold / Immediate, and Kill / Truncate.
struct TOutboundControls {
  // Borrowed pointers; the group boxes own the buttons. The forms fill this struct by position
  // from their own members, so the order of the fields is part of its use.
  QRadioButton *Crash, *Hold, *Immed, *Kill, *Trunc;
  // setChecked does not emit clicked, so TRadioSet stays out of it and the flags are shown exactly
  // as given, even when none of a group is set.
  void Show(const TOutboundBoxes& b) const {
    Crash->setChecked(b.Crash);
    Hold->setChecked(b.Hold);
    Immed->setChecked(b.Immed);
    Kill->setChecked(b.KillFile);
    Trunc->setChecked(b.Truncate);
  }
  TOutboundBoxes Read() const {
    // Filled by position: the order has to follow the members of TOutboundBoxes, and a swap of two
    // flags would still compile.
    return {Crash->isChecked(), Hold->isChecked(), Immed->isChecked(), Kill->isChecked(), Trunc->isChecked()};
  }
};

// Counterpart of TOutboundControls for the notification flags. The radio buttons exclude each
// other, while Direct and Kill are check boxes that combine freely with them and with each other.
struct TNotifyControls {
  QRadioButton *Crash, *Hold, *Immed;
  QCheckBox *Direct, *Kill;
  void Show(const TNotifyBoxes& b) const {
    Crash->setChecked(b.Crash);
    Hold->setChecked(b.Hold);
    Immed->setChecked(b.Immed);
    Direct->setChecked(b.Direct);
    Kill->setChecked(b.KillSent);
  }
  TNotifyBoxes Read() const {
    return {Crash->isChecked(), Hold->isChecked(), Immed->isChecked(), Direct->isChecked(), Kill->isChecked()};
  }
};

// The prefix serves the radio buttons alone; the two check box names are passed whole, since the
// Areafix and Filefix sheets do not build them alike (cbafKillsent, cbffkill).
QGroupBox* NotifyGroup(QWidget* parent, const char* prefix, QRadioButton*& crash, QRadioButton*& hold,
                       QRadioButton*& immed, QCheckBox*& direct, QCheckBox*& kill, const char* directName,
                       const char* killName) {
  auto* g = new QGroupBox("Notification Flags", parent);
  const std::string p(prefix);
  // With the prefix rbaf the object name becomes rbafCrash. The joined string is a temporary that
  // lives until the call ends, which is long enough because Qt copies the name into a QString.
  crash = Radio(g, (p + "Crash").c_str(), "&Crash");
  hold = Radio(g, (p + "Hold").c_str(), "&Hold");
  immed = Radio(g, (p + "Immed").c_str(), "I&mmediate");
  direct = Check(g, directName, "Direct M&ail");
  kill = Check(g, killName, "&Kill when sent");
  // The set is a child of the group box and goes away with it, so its pointer need not be kept.
  // Direct and kill stay out of it to remain independent.
  new TRadioSet(g, {crash, hold, immed});
  auto* grid = new QGridLayout(g);
  grid->addWidget(crash, 0, 0);
  grid->addWidget(hold, 1, 0);
  grid->addWidget(immed, 2, 0);
  grid->addWidget(direct, 0, 1);
  grid->addWidget(kill, 1, 1);
  return g;
}

// The outbound bundle or TIC groups; the second box holds kill and truncate.
void OutboundGroups(QWidget* parent, const char* title, const std::string& names, QGroupBox*& flags,
                    QGroupBox*& files, TOutboundControls& c) {
  flags = new QGroupBox(title, parent);
  files = new QGroupBox("When Sent", parent);
  // The text in names does nothing but pick the object names: exactly TIC gives the rbTIC names,
  // any other text the plain ones.
  const bool tic = names == "TIC";
  c.Crash = Radio(flags, tic ? "rbTICCrash" : "rbCrash", "&Crash");
  c.Hold = Radio(flags, tic ? "rbTICHold" : "rbHold", "&Hold");
  c.Immed = Radio(flags, tic ? "rbTICImmed" : "rbImmed", "I&mmediate");
  c.Kill = Radio(files, tic ? "rbTICKIll" : "rbKillFile", "Kill &File When Sent");
  c.Trunc = Radio(files, tic ? "rbTICTrunc" : "rbTruncate", "Tr&uncate File When Sent");
  // Two separate sets, so one choice from each can be on together: clicking Kill clears Truncate
  // but leaves Crash as it is.
  new TRadioSet(flags, {c.Crash, c.Hold, c.Immed});
  new TRadioSet(files, {c.Kill, c.Trunc});
  auto* fv = new QVBoxLayout(flags);
  for (QRadioButton* b : {c.Crash, c.Hold, c.Immed}) fv->addWidget(b);
  auto* kv = new QVBoxLayout(files);
  for (QRadioButton* b : {c.Kill, c.Trunc}) kv->addWidget(b);
  // This box has two buttons and sits beside one with three; the stretch takes up the spare height
  // below them.
  kv->addStretch(1);
}

// Writes one character for each set bit, lowest bit first. Flags of 5 have bits 0 and 2 set and
// give SecFlagChar(0) followed by SecFlagChar(2); 0 gives (none). Bits from kSecFlagCount upward
// are not shown.
std::string FlagChars(uint32_t flags) {
  std::string out;
  for (int i = 0; i < kSecFlagCount; ++i)
    if (flags & (1u << i)) out += SecFlagChar(i);
  return out.empty() ? "(none)" : out;
}

// Loads everything the combo boxes offer. The lists must stay unchanged while a form lives,
// because the boxes hold copies of the texts and the chosen positions are turned back into values
// through these lists.
void FillLists(TNodeEditLists& lists, const std::string& systemDir) {
  TSetupList akas, archivers;
  FillAkaList(systemDir, TNodeEditLists::kPrimaryAddress, akas);
  lists.Akas = ListTexts(akas);
  FillArchiverList(systemDir, "", "", archivers);
  lists.Archivers = ListTexts(archivers);
  lists.ReadSecValues(systemDir);
}

// The page is made without a parent because addTab hands it to the tab widget, which then owns it.
// The help number is kept on the page itself, where the Help button looks it up for the current
// tab.
QWidget* Sheet(QTabWidget* tabs, const char* caption, int help) {
  auto* w = new QWidget;
  SetHelpContext(w, help);
  tabs->addTab(w, caption);
  return w;
}

bool IsDoubleClick(QEvent* event) { return event->type() == QEvent::MouseButtonDblClick; }

}  // namespace

// ---- TRadioSet --------------------------------------------------------------------------

TRadioSet::TRadioSet(QObject* parent, std::initializer_list<QRadioButton*> buttons)
    : QObject(parent), buttons_(buttons) {
  // Listens to clicked and not toggled, so setChecked calls made by the forms, such as showing a
  // record or clearing a button, do not set off the exclusion.
  for (QRadioButton* b : buttons_) connect(b, &QRadioButton::clicked, this, [this, b] { Clicked(b); });
}

// Without auto exclusivity a click on a checked button turns it off, so it is switched on again
// first. With Crash on, clicking Crash leaves it on, and clicking Hold sets Hold and clears Crash.
// A click can therefore choose a button but not empty the set.
void TRadioSet::Clicked(QRadioButton* which) {
  which->setChecked(true);
  for (QRadioButton* b : buttons_)
    if (b != which) b->setChecked(false);
}

// ---- TNodeMgrEditForm ---------------------------------------------------------------------

TNodeMgrEditForm::TNodeMgrEditForm(const std::string& systemDir, QWidget* parent) : QDialog(parent) {
  setObjectName("NodeMgrEditForm");
  setWindowTitle("Edit Node");
  SetHelpContext(this, kNodeEditHelp);
  // Has to come before the sheets, since the combo boxes copy their entries from Lists as they are
  // built.
  FillLists(Lists, systemDir);
  PageControl1 = new QTabWidget(this);

  // Each visible sheet gets its own help number, in steps of ten from kNodeEditHelp: General is
  // +10, Outbound +20, and so on up to Internet at +60.
  GeneralSheet = Sheet(PageControl1, "&General", kNodeEditHelp + 10);
  cbActiveNode = Check(GeneralSheet, "cbActiveNode", "Active &Node");
  cbActiveML = Check(GeneralSheet, "cbActiveML", "Active &Mail Link");
  cbActiveFL = Check(GeneralSheet, "cbActiveFL", "Active &File Link");
  eAddress = Edit(GeneralSheet, "eAddress");
  eAddress->setToolTip("Double click to enter the address by its parts");  // every key kept: OK reads it strictly
  // The filter sees the double click before the line edit does, so it can open the address prompt
  // instead of selecting a word.
  eAddress->installEventFilter(this);
  eSysopName = Edit(GeneralSheet, "eSysopName");
  ePhone = Edit(GeneralSheet, "ePhone");
  eSessPwd = Edit(GeneralSheet, "eSessPwd", true, true);
  // editingFinished comes when the field loses the focus or Enter is pressed, so the other
  // passwords are looked at once the session password is complete and not at each key.
  connect(eSessPwd, &QLineEdit::editingFinished, this, &TNodeMgrEditForm::eSessPwdExit);
  eSpecialDir = Edit(GeneralSheet, "eSpecialDir", true);
  {
    auto* actives = new QHBoxLayout;
    for (QCheckBox* c : {cbActiveNode, cbActiveML, cbActiveFL}) actives->addWidget(c);
    actives->addStretch(1);
    auto* f = new QFormLayout;
    // For a row with a text label QFormLayout makes the label the field's buddy, so the letter
    // marked with & moves the focus to the field.
    f->addRow("FTN &Address", eAddress);
    f->addRow("&Sysop Name", eSysopName);
    f->addRow("&Voice Number", ePhone);
    f->addRow("Session Pass&word", eSessPwd);
    f->addRow("Optional Inbound Pat&h", eSpecialDir);
    auto* v = new QVBoxLayout(GeneralSheet);
    v->addLayout(actives);
    v->addLayout(f);
    v->addStretch(1);
  }

  OutboundSheet = Sheet(PageControl1, "&Outbound Mail Options", kNodeEditHelp + 20);
  gbHandshake = HandshakeGroup(OutboundSheet, cbUseConnectAll, cbAllowFTS1, cbAllowWAZOO, cbAllowDietIFNA, cbAllowEMSI);
  // Connected to clicked so that ShowModel can set this box without running the slot.
  connect(cbUseConnectAll, &QCheckBox::clicked, this, &TNodeMgrEditForm::cbUseConnectAllClick);
  ePktAKA = Combo(OutboundSheet, "ePktAKA", Lists.Akas);
  ePktPwd = Edit(OutboundSheet, "ePktPwd", true, true);
  ePktArch = Combo(OutboundSheet, "ePktArch", Lists.Archivers);
  // A local pointer is enough, as just the layout below needs it; the sheet is the parent and owns
  // the box.
  QGroupBox* outFiles = nullptr;
  TOutboundControls out{};
  OutboundGroups(OutboundSheet, "Outbound Bundle Flags", "Bundle", gbOutbound, outFiles, out);
  rbCrash = out.Crash;
  rbHold = out.Hold;
  rbImmed = out.Immed;
  rbKillFile = out.Kill;
  rbTruncate = out.Trunc;
  {
    auto* f = new QFormLayout;
    f->addRow("Mail Packet A&KA Address", ePktAKA);
    f->addRow("Mail Packet Pa&ssword", ePktPwd);
    f->addRow("Mail Compressio&n Method", ePktArch);
    auto* groups = new QHBoxLayout;
    groups->addWidget(gbHandshake);
    groups->addWidget(gbOutbound);
    groups->addWidget(outFiles);
    auto* v = new QVBoxLayout(OutboundSheet);
    v->addLayout(f);
    v->addLayout(groups);
    v->addStretch(1);
  }

  AreafixSheet = Sheet(PageControl1, "A&reafix Options", kNodeEditHelp + 30);
  lDateLinkedAF = new QLabel(AreafixSheet);
  lDateLinkedAF->setObjectName("lDateLinkedAF");
  eAfixPwd = Edit(AreafixSheet, "eAfixPwd", true, true);
  eAfixSec = Combo(AreafixSheet, "eAfixSec", SecLabels(Lists));
  eAfixSec->setToolTip("Keep in mind, security is LEVEL oriented.");
  AflagsButton = new QPushButton("Areafix &Flags", AreafixSheet);
  connect(AflagsButton, &QPushButton::clicked, this, &TNodeMgrEditForm::AflagsButtonClick);
  // Left empty here. ShowFlags writes the text when a record is shown and after each visit to the
  // flags picker.
  lAfixFlags = new QLabel(AreafixSheet);
  cbAllowRescan = Check(AreafixSheet, "cbAllowRescan", "Allow Areafix Request %R&ESCAN");
  cbAllZones = Check(AreafixSheet, "cbAllZones", "Allow All &Networks");
  cbafNotify = Check(AreafixSheet, "cbafNotify", "Sen&d AreaFix Notification");
  QGroupBox* afNotify =
      NotifyGroup(AreafixSheet, "rbaf", rbafCrash, rbafHold, rbafImmed, cbafDirect, cbafKillsent, "cbafDirect", "cbafKillsent");
  {
    auto* flags = new QHBoxLayout;
    flags->addWidget(AflagsButton);
    flags->addWidget(lAfixFlags, 1);
    auto* f = new QFormLayout;
    f->addRow("Mail Link Create Date:", lDateLinkedAF);
    f->addRow("Areafix Pass&word", eAfixPwd);
    f->addRow("Areafix &security", eAfixSec);
    f->addRow("", flags);
    auto* v = new QVBoxLayout(AreafixSheet);
    v->addLayout(f);
    for (QCheckBox* c : {cbAllowRescan, cbAllZones, cbafNotify}) v->addWidget(c);
    v->addWidget(afNotify);
    v->addStretch(1);
  }

  FilefixSheet = Sheet(PageControl1, "F&ileFix Options", kNodeEditHelp + 40);
  lDateLinkedFF = new QLabel(FilefixSheet);
  lDateLinkedFF->setObjectName("lDateLinkedFF");
  eFfixPwd = Edit(FilefixSheet, "eFfixPwd", true, true);
  effixsec = Combo(FilefixSheet, "effixsec", SecLabels(Lists));
  effixsec->setToolTip("Keep in mind, security is LEVEL oriented.");
  fFlagsButton = new QPushButton("Filefix &Flags", FilefixSheet);
  connect(fFlagsButton, &QPushButton::clicked, this, &TNodeMgrEditForm::fFlagsButtonClick);
  lFfixFlags = new QLabel(FilefixSheet);
  cbffNotify = Check(FilefixSheet, "cbffNotify", "Sen&d FileFix Notification");
  QGroupBox* ffNotify =
      NotifyGroup(FilefixSheet, "rbff", rbffcrash, rbffhold, rbffimmed, cbffdirect, cbffkill, "cbffdirect", "cbffkill");
  {
    auto* flags = new QHBoxLayout;
    flags->addWidget(fFlagsButton);
    flags->addWidget(lFfixFlags, 1);
    auto* f = new QFormLayout;
    f->addRow("File Link Create Date:", lDateLinkedFF);
    f->addRow("Filefix Pass&word", eFfixPwd);
    f->addRow("Filefix &security", effixsec);
    f->addRow("", flags);
    auto* v = new QVBoxLayout(FilefixSheet);
    v->addLayout(f);
    v->addWidget(cbffNotify);
    v->addWidget(ffNotify);
    v->addStretch(1);
  }

  TicSheet = Sheet(PageControl1, "&Tic Options", kNodeEditHelp + 50);
  eTicAKA = Combo(TicSheet, "eTicAKA", Lists.Akas);
  eTICPwd = Edit(TicSheet, "eTICPwd", true, true);
  eTicArch = Combo(TicSheet, "eTicArch", Lists.Archivers);
  QGroupBox *ticFlags = nullptr, *ticFiles = nullptr;
  TOutboundControls tic{};
  OutboundGroups(TicSheet, "Outbound TIC Flags", "TIC", ticFlags, ticFiles, tic);
  rbTICCrash = tic.Crash;
  rbTICHold = tic.Hold;
  rbTICImmed = tic.Immed;
  rbTICKIll = tic.Kill;
  rbTICTrunc = tic.Trunc;
  // A plain click can set these two but not clear them, because TRadioSet switches a clicked
  // button back on. The filter catches the double click that clears them.
  rbTICKIll->installEventFilter(this);
  rbTICTrunc->installEventFilter(this);
  rbTICKIll->setToolTip("Double click to clear");
  rbTICTrunc->setToolTip("Double click to clear");
  {
    auto* f = new QFormLayout;
    f->addRow("TIC A&KA Address", eTicAKA);
    f->addRow("TIC Pa&ssword", eTICPwd);
    f->addRow("TIC Compressio&n", eTicArch);
    auto* groups = new QHBoxLayout;
    groups->addWidget(ticFlags);
    groups->addWidget(ticFiles);
    groups->addStretch(1);
    auto* v = new QVBoxLayout(TicSheet);
    v->addLayout(f);
    v->addLayout(groups);
    v->addStretch(1);
  }

  InternetSheet = Sheet(PageControl1, "Internet O&ptions", kNodeEditHelp + 60);
  eAltExportPath = Edit(InternetSheet, "eAltExportPath");
  eAltImportPath = Edit(InternetSheet, "eAltImportPath");
  {
    auto* v = new QVBoxLayout(InternetSheet);
    auto* exportLabel = new QLabel("Internet/FTP &Export Directory:", InternetSheet);
    auto* importLabel = new QLabel("Internet/FTP I&mport Directory:", InternetSheet);
    exportLabel->setBuddy(eAltExportPath);  // the mnemonics reach the fields
    importLabel->setBuddy(eAltImportPath);
    v->addWidget(exportLabel);
    v->addWidget(eAltExportPath);
    v->addWidget(importLabel);
    v->addWidget(eAltImportPath);
    v->addStretch(1);
  }

  // Kept in the dialog as the node book's own, neither shown nor reachable.
  SecuritySheet = Sheet(PageControl1, "Security options", kNodeEditHelp);
  AccountingSheet = Sheet(PageControl1, "Accounting", kNodeEditHelp);
  for (QWidget* w : {SecuritySheet, AccountingSheet}) {
    PageControl1->setTabVisible(PageControl1->indexOf(w), false);
    PageControl1->setTabEnabled(PageControl1->indexOf(w), false);
  }

  const TDialogButtons buttons = MakeDialogButtons(this, false, "Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  // OK leads to OKBtnClick and not straight to accept, so that a refused text can keep the dialog
  // open.
  connect(OKBtn, &QPushButton::clicked, this, &TNodeMgrEditForm::OKBtnClick);
  connect(HelpBtn, &QPushButton::clicked, this, &TNodeMgrEditForm::HelpBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1, 1);
  v->addLayout(buttons.Row);
  PageControl1->setCurrentWidget(GeneralSheet);
  eAddress->setFocus();
  resize(720, 440);  // every sheet's tab in view
}

// Call this before showing the dialog for a record; it replaces whatever the controls held.
// NewNode is set after Model.Load so that the load cannot override it, and before ShowModel so
// that the model is complete by then.
void TNodeMgrEditForm::Load(const TNodeBookRec& rec, bool newNode) {
  Model.Load(rec, Lists);
  Model.NewNode = newNode;
  ShowModel();
  PageControl1->setCurrentWidget(GeneralSheet);
  eAddress->setFocus();
}

// Copies in one direction, from the model to the controls, and so discards input that was not read
// back. A combo position of -1 leaves the box with nothing chosen, and ReadControls returns -1 for
// it again.
void TNodeMgrEditForm::ShowModel() {
  const NodeEditModel& m = Model;
  cbActiveNode->setChecked(m.ActiveNode);
  cbActiveML->setChecked(m.ActiveML);
  cbActiveFL->setChecked(m.ActiveFL);
  eAddress->setText(Cp1252ToQString(m.Address));
  eSysopName->setText(Cp1252ToQString(m.SysopName));
  ePhone->setText(Cp1252ToQString(m.Phone));
  eSessPwd->setText(Cp1252ToQString(m.SessPwd));
  eSpecialDir->setText(Cp1252ToQString(m.SpecialDir));
  ShowMethods(m.Methods, cbUseConnectAll, cbAllowFTS1, cbAllowWAZOO, cbAllowDietIFNA, cbAllowEMSI);
  ePktAKA->setCurrentIndex(m.PktAka);
  ePktPwd->setText(Cp1252ToQString(m.PktPwd));
  ePktArch->setCurrentIndex(m.PktArch);
  // The struct is made on the spot from the form's members, in the field order Crash, Hold, Immed,
  // Kill, Trunc, and is dropped after the call.
  TOutboundControls{rbCrash, rbHold, rbImmed, rbKillFile, rbTruncate}.Show(m.Outbound);
  lDateLinkedAF->setText(Cp1252ToQString(m.DateLinkedAF));
  eAfixPwd->setText(Cp1252ToQString(m.AfixPwd));
  eAfixSec->setCurrentIndex(m.AfixSec);
  cbAllowRescan->setChecked(m.AllowRescan);
  cbAllZones->setChecked(m.AllZones);
  cbafNotify->setChecked(m.AfNotify);
  TNotifyControls{rbafCrash, rbafHold, rbafImmed, cbafDirect, cbafKillsent}.Show(m.AfNotifyFlags);
  lDateLinkedFF->setText(Cp1252ToQString(m.DateLinkedFF));
  eFfixPwd->setText(Cp1252ToQString(m.FfixPwd));
  effixsec->setCurrentIndex(m.FfixSec);
  cbffNotify->setChecked(m.FfNotify);
  TNotifyControls{rbffcrash, rbffhold, rbffimmed, cbffdirect, cbffkill}.Show(m.FfNotifyFlags);
  eTicAKA->setCurrentIndex(m.TicAka);
  eTICPwd->setText(Cp1252ToQString(m.TicPwd));
  eTicArch->setCurrentIndex(m.TicArch);
  TOutboundControls{rbTICCrash, rbTICHold, rbTICImmed, rbTICKIll, rbTICTrunc}.Show(m.TicFlags);
  eAltExportPath->setText(Cp1252ToQString(m.ExportPath));
  eAltImportPath->setText(Cp1252ToQString(m.ImportPath));
  ShowFlags();
}

// The labels do not follow the model by themselves, so this must be called after every change of
// AfixFlags or FfixFlags.
void TNodeMgrEditForm::ShowFlags() {
  lAfixFlags->setText(QString::fromStdString(FlagChars(Model.AfixFlags)));
  lFfixFlags->setText(QString::fromStdString(FlagChars(Model.FfixFlags)));
}

NodeEditModel TNodeMgrEditForm::ReadControls() const {
  // Starting from a copy of Model carries over what no control can give back: the flag words, the
  // two link dates and NewNode. Starting from an empty model would lose the flags chosen in the
  // pickers.
  NodeEditModel m = Model;
  m.ActiveNode = cbActiveNode->isChecked();
  m.ActiveML = cbActiveML->isChecked();
  m.ActiveFL = cbActiveFL->isChecked();
  m.Address = Text(eAddress);
  m.SysopName = Text(eSysopName);
  m.Phone = Text(ePhone);
  m.SessPwd = Text(eSessPwd);
  m.SpecialDir = Text(eSpecialDir);
  // With the All box on this yields all four single methods as true, since ShowMethods has checked
  // them.
  m.Methods = ReadMethods(cbUseConnectAll, cbAllowFTS1, cbAllowWAZOO, cbAllowDietIFNA, cbAllowEMSI);
  m.PktAka = ePktAKA->currentIndex();
  m.PktPwd = Text(ePktPwd);
  m.PktArch = ePktArch->currentIndex();
  m.Outbound = TOutboundControls{rbCrash, rbHold, rbImmed, rbKillFile, rbTruncate}.Read();
  m.AfixPwd = Text(eAfixPwd);
  m.AfixSec = eAfixSec->currentIndex();
  m.AllowRescan = cbAllowRescan->isChecked();
  m.AllZones = cbAllZones->isChecked();
  m.AfNotify = cbafNotify->isChecked();
  m.AfNotifyFlags = TNotifyControls{rbafCrash, rbafHold, rbafImmed, cbafDirect, cbafKillsent}.Read();
  m.FfixPwd = Text(eFfixPwd);
  m.FfixSec = effixsec->currentIndex();
  m.FfNotify = cbffNotify->isChecked();
  m.FfNotifyFlags = TNotifyControls{rbffcrash, rbffhold, rbffimmed, cbffdirect, cbffkill}.Read();
  m.TicAka = eTicAKA->currentIndex();
  m.TicPwd = Text(eTICPwd);
  m.TicArch = eTicArch->currentIndex();
  m.TicFlags = TOutboundControls{rbTICCrash, rbTICHold, rbTICImmed, rbTICKIll, rbTICTrunc}.Read();
  m.ExportPath = Text(eAltExportPath);
  m.ImportPath = Text(eAltImportPath);
  return m;
}

// Reads the controls afresh, so it does not depend on an earlier FormCloseQuery having filled the
// model. It makes no check of its own, so call it after the dialog was accepted. Lists must be the
// ones used in Load, as the positions are resolved through them.
void TNodeMgrEditForm::Store(TNodeBookRec& rec) {
  Model = ReadControls();
  Model.Store(rec, Lists);
}

// Brings the model up to date even when the answer is no. Check names one offending field and
// supplies the message, so the user gets one complaint at a time; F::None means that the texts
// fit.
bool TNodeMgrEditForm::FormCloseQuery() {
  Model = ReadControls();
  std::string error;
  using F = NodeEditModel::TField;
  const F bad = Model.Check(error);
  if (bad == F::None) return true;
  // Pairs the model's field names with their line edits. A new checked field needs a line here;
  // otherwise its refusal would lead the user to the address field, which is the default below.
  const std::pair<F, QLineEdit*> edits[] = {
      {F::Address, eAddress},     {F::SysopName, eSysopName},       {F::Phone, ePhone},
      {F::SessPwd, eSessPwd},     {F::SpecialDir, eSpecialDir},     {F::PktPwd, ePktPwd},
      {F::AfixPwd, eAfixPwd},     {F::FfixPwd, eFfixPwd},           {F::TicPwd, eTICPwd},
      {F::ExportPath, eAltExportPath}, {F::ImportPath, eAltImportPath}};
  QLineEdit* edit = eAddress;
  for (const auto& [field, e] : edits)
    if (field == bad) edit = e;
  DefaultBeep();
  ShowMessage(error);
  // Climbs from the field to the page that holds it. For the TIC password the edit itself is no
  // page and gives -1, its parent TicSheet has an index, so that tab is opened. This comes before
  // setFocus so that the field is in view when it gets the focus.
  for (QWidget* w = edit; w; w = w->parentWidget())
    if (PageControl1->indexOf(w) >= 0) {
      PageControl1->setCurrentWidget(w);
      break;
    }
  edit->setFocus();
  return false;
}

// accept runs after a passed check and at no other point here; after a refusal the dialog stays
// open with the input untouched.
void TNodeMgrEditForm::OKBtnClick() {
  if (FormCloseQuery()) accept();
}

// Help follows the tab in front: on the Areafix sheet it asks for kNodeEditHelp + 30.
void TNodeMgrEditForm::HelpBtnClick() { ConfigHelp(kHelpCommandContext, HelpContextOf(PageControl1->currentWidget())); }

// The model is behind the controls while the user types, so the four passwords concerned are
// fetched first. SessionPasswordExit then decides on them; when it returns false the fields are
// left alone, otherwise the three others are written back. The packet password takes no part.
void TNodeMgrEditForm::eSessPwdExit() {
  Model.SessPwd = Text(eSessPwd);
  Model.AfixPwd = Text(eAfixPwd);
  Model.FfixPwd = Text(eFfixPwd);
  Model.TicPwd = Text(eTICPwd);
  if (!Model.SessionPasswordExit()) return;
  eAfixPwd->setText(Cp1252ToQString(Model.AfixPwd));
  eFfixPwd->setText(Cp1252ToQString(Model.FfixPwd));
  eTICPwd->setText(Cp1252ToQString(Model.TicPwd));
}

// The prompt starts from the text now in the field, and its result goes into the field
// unconditionally. Whether the address is acceptable is decided later, at OK.
void TNodeMgrEditForm::eAddressDblClick() {
  eAddress->setText(Cp1252ToQString(AskFtnAddress("Enter Node Address", Text(eAddress), false, true, false, this)));
}

// clicked arrives after the box has changed, so the state read is the new one. Switching All on
// checks and disables the four methods. Switching it off enables them again but leaves them
// checked, because the marks they had before are not kept anywhere.
void TNodeMgrEditForm::cbUseConnectAllClick() {
  ShowMethods(ReadMethods(cbUseConnectAll, cbAllowFTS1, cbAllowWAZOO, cbAllowDietIFNA, cbAllowEMSI), cbUseConnectAll,
              cbAllowFTS1, cbAllowWAZOO, cbAllowDietIFNA, cbAllowEMSI);
}

// The picker works on a local copy that is then put into Model directly, where ReadControls finds
// it. The title uses the address as typed now, which the model may not have yet.
void TNodeMgrEditForm::AflagsButtonClick() {
  uint32_t flags = Model.AfixFlags;
  EditSecurityFlags(this, "Node " + Text(eAddress) + " Areafix Security Flags", flags, kFlagsPickerHelp);
  Model.AfixFlags = flags;
  ShowFlags();
}

// Same steps as AflagsButtonClick, on the Filefix flag word.
void TNodeMgrEditForm::fFlagsButtonClick() {
  uint32_t flags = Model.FfixFlags;
  EditSecurityFlags(this, "Node " + Text(eAddress) + " Filefix Security Flags", flags, kFlagsPickerHelp);
  Model.FfixFlags = flags;
  ShowFlags();
}

// The first click of the pair has already switched the button on through TRadioSet, whatever it
// was before, so this inversion turns it off. Both starting states, on and off, end with the
// button clear.
void TNodeMgrEditForm::rbTICKIllDblClick() { rbTICKIll->setChecked(!rbTICKIll->isChecked()); }
void TNodeMgrEditForm::rbTICTruncDblClick() { rbTICTrunc->setChecked(!rbTICTrunc->isChecked()); }

// Returning true keeps the double click from the widget. The address field then selects no word,
// and a radio button does not take it as a second press, whose click would set it again. Other
// events go on to QDialog.
bool TNodeMgrEditForm::eventFilter(QObject* watched, QEvent* event) {
  if (IsDoubleClick(event)) {
    if (watched == eAddress) {
      eAddressDblClick();
      return true;
    }
    if (watched == rbTICKIll) {
      rbTICKIllDblClick();
      return true;
    }
    if (watched == rbTICTrunc) {
      rbTICTruncDblClick();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// ---- TNodeMgrEditGlobalForm ------------------------------------------------------------------

TNodeMgrEditGlobalForm::TNodeMgrEditGlobalForm(const std::string& systemDir, QWidget* parent) : QDialog(parent) {
  setObjectName("NodeMgrEditGlobalForm");
  setWindowTitle("Global Edit");
  SetHelpContext(this, kNodeGlobalHelp);
  // As in the node dialog, the lists must exist before the first combo box is built.
  FillLists(Lists, systemDir);
  PageControl1 = new QTabWidget(this);

  GeneralSheet = Sheet(PageControl1, "&General", kNodeGlobalHelp + 10);
  // The third argument makes the box tristate. It starts grayed, so a global edit that touches
  // nothing changes none of these settings.
  cbActiveNode = Check(GeneralSheet, "cbActiveNode", "Active &Node", true);
  cbActiveML = Check(GeneralSheet, "cbActiveML", "Active &Mail Link", true);
  cbActiveFL = Check(GeneralSheet, "cbActiveFL", "Active &File Link", true);
  {
    auto* v = new QVBoxLayout(GeneralSheet);
    v->addWidget(new QLabel("A grayed box leaves each node as it is.", GeneralSheet));
    for (QCheckBox* c : {cbActiveNode, cbActiveML, cbActiveFL}) v->addWidget(c);
    v->addStretch(1);
  }

  OutboundSheet = Sheet(PageControl1, "&Outbound Mail Options", kNodeGlobalHelp + 20);
  // A group of flags or a list has no grayed state that could mean no change, so each gets a
  // two-state switch beside it. The switch enables the controls and becomes the matching Change
  // member of the model.
  cbPollMethod = Check(OutboundSheet, "cbPollMethod", "Change Po&ll Handshake Method");
  gbHandshake = HandshakeGroup(OutboundSheet, cbUseConnectAll, cbAllowFTS1, cbAllowWAZOO, cbAllowDietIFNA, cbAllowEMSI);
  connect(cbUseConnectAll, &QCheckBox::clicked, this, &TNodeMgrEditGlobalForm::cbUseConnectAllClick);
  // Gives the boxes the state of a default TMethodBoxes, since there is no record to show. The
  // enabling done here adds to that of the group box: a box can be clicked only while both are
  // enabled.
  ShowMethods(TMethodBoxes{}, cbUseConnectAll, cbAllowFTS1, cbAllowWAZOO, cbAllowDietIFNA, cbAllowEMSI);
  cbOutBoundFlags = Check(OutboundSheet, "cbOutBoundFlags", "Out&bound Options");
  TOutboundControls out{};
  OutboundGroups(OutboundSheet, "Outbound Bundle Flags", "Bundle", gbOutbound, gbOutboundFiles, out);
  rbCrash = out.Crash;
  rbHold = out.Hold;
  rbImmed = out.Immed;
  rbKillFile = out.Kill;
  rbTruncate = out.Trunc;
  cbMailAKA = Check(OutboundSheet, "cbMailAKA", "Mail Packet A&KA Address");
  ePktAKA = Combo(OutboundSheet, "ePktAKA", Lists.Akas);
  cbMailArch = Check(OutboundSheet, "cbMailArch", "Mail Compressio&n Mehtod");
  ePktArch = Combo(OutboundSheet, "ePktArch", Lists.Archivers);
  // Filling the box selected its first entry; -1 takes that back, so no archiver is chosen until
  // the user picks one.
  ePktArch->setCurrentIndex(-1);
  {
    auto* grid = new QGridLayout;
    grid->addWidget(cbMailAKA, 0, 0);
    grid->addWidget(ePktAKA, 0, 1);
    grid->addWidget(cbMailArch, 1, 0);
    grid->addWidget(ePktArch, 1, 1);
    auto* groups = new QHBoxLayout;
    groups->addWidget(gbHandshake);
    groups->addWidget(gbOutbound);
    groups->addWidget(gbOutboundFiles);
    auto* switches = new QHBoxLayout;
    switches->addWidget(cbPollMethod);
    switches->addWidget(cbOutBoundFlags);
    switches->addStretch(1);
    auto* v = new QVBoxLayout(OutboundSheet);
    v->addLayout(grid);
    v->addLayout(switches);
    v->addLayout(groups);
    v->addStretch(1);
  }

  AreafixSheet = Sheet(PageControl1, "A&reafix Options", kNodeGlobalHelp + 30);
  cbAllowRescan = Check(AreafixSheet, "cbAllowRescan", "Allow Areafix Request %R&ESCAN", true);
  cbAllZones = Check(AreafixSheet, "cbAllZones", "Allow All &Networks", true);
  cbafNotify = Check(AreafixSheet, "cbafNotify", "Sen&d AreaFix Notification", true);
  // Governs the whole notification group below as one unit: the flags are taken over together or
  // not at all.
  cbAfixNotifyFlags = Check(AreafixSheet, "cbAfixNotifyFlags", "Change Notification F&lags");
  gbAfNotify =
      NotifyGroup(AreafixSheet, "rbaf", rbafCrash, rbafHold, rbafImmed, cbafDirect, cbafKillsent, "cbafDirect", "cbafKillsent");
  cbAfixSec = Check(AreafixSheet, "cbAfixSec", "Areafix &Security");
  eAfixSec = Combo(AreafixSheet, "eAfixSec", SecLabels(Lists));
  eAfixSec->setToolTip("Keep in mind, security is LEVEL oriented.");
  cbAfixFlags = Check(AreafixSheet, "cbAfixFlags", "Change Areafi&x Flags");
  AflagsButton = new QPushButton("Areafix &Flags", AreafixSheet);
  connect(AflagsButton, &QPushButton::clicked, this, &TNodeMgrEditGlobalForm::AflagsButtonClick);
  lAfixFlags = new QLabel(AreafixSheet);
  {
    auto* grid = new QGridLayout;
    grid->addWidget(cbAfixSec, 0, 0);
    grid->addWidget(eAfixSec, 0, 1);
    grid->addWidget(cbAfixFlags, 1, 0);
    grid->addWidget(AflagsButton, 1, 1);
    grid->addWidget(lAfixFlags, 1, 2);
    auto* v = new QVBoxLayout(AreafixSheet);
    for (QCheckBox* c : {cbAllowRescan, cbAllZones, cbafNotify}) v->addWidget(c);
    v->addLayout(grid);
    v->addWidget(cbAfixNotifyFlags);
    v->addWidget(gbAfNotify);
    v->addStretch(1);
  }

  FilefixSheet = Sheet(PageControl1, "F&ileFix Options", kNodeGlobalHelp + 40);
  cbffNotify = Check(FilefixSheet, "cbffNotify", "Sen&d FileFix Notification", true);
  cbFfixNotifyFlags = Check(FilefixSheet, "cbFfixNotifyFlags", "Change Notification F&lags");
  gbFfNotify =
      NotifyGroup(FilefixSheet, "rbff", rbffcrash, rbffhold, rbffimmed, cbffdirect, cbffkill, "cbffdirect", "cbffkill");
  cbFfixSec = Check(FilefixSheet, "cbFfixSec", "Fixfix &Security");
  effixsec = Combo(FilefixSheet, "effixsec", SecLabels(Lists));
  effixsec->setToolTip("Keep in mind, security is LEVEL oriented.");
  cbFFixFlags = Check(FilefixSheet, "cbFFixFlags", "Change Filefi&x Flags");
  fFlagsButton = new QPushButton("Filefix &Flags", FilefixSheet);
  connect(fFlagsButton, &QPushButton::clicked, this, &TNodeMgrEditGlobalForm::fFlagsButtonClick);
  lFfixFlags = new QLabel(FilefixSheet);
  {
    auto* grid = new QGridLayout;
    grid->addWidget(cbFfixSec, 0, 0);
    grid->addWidget(effixsec, 0, 1);
    grid->addWidget(cbFFixFlags, 1, 0);
    grid->addWidget(fFlagsButton, 1, 1);
    grid->addWidget(lFfixFlags, 1, 2);
    auto* v = new QVBoxLayout(FilefixSheet);
    v->addWidget(cbffNotify);
    v->addLayout(grid);
    v->addWidget(cbFfixNotifyFlags);
    v->addWidget(gbFfNotify);
    v->addStretch(1);
  }

  TicSheet = Sheet(PageControl1, "&Tic Options", kNodeGlobalHelp + 50);
  cbTicFlags = Check(TicSheet, "cbTicFlags", "Change Out&bound Flags");
  TOutboundControls tic{};
  OutboundGroups(TicSheet, "Outbound TIC Flags", "TIC", gbTicFlags, gbTicFiles, tic);
  rbTICCrash = tic.Crash;
  rbTICHold = tic.Hold;
  rbTICImmed = tic.Immed;
  rbTICKIll = tic.Kill;
  rbTICTrunc = tic.Trunc;
  // Same arrangement as in the node dialog: the double click clears what a single click can just
  // set.
  rbTICKIll->installEventFilter(this);
  rbTICTrunc->installEventFilter(this);
  rbTICKIll->setToolTip("Double click to clear");
  rbTICTrunc->setToolTip("Double click to clear");
  cbTicAka = Check(TicSheet, "cbTicAka", "TIC A&KA Address");
  eTicAKA = Combo(TicSheet, "eTicAKA", Lists.Akas);
  cbTicArch = Check(TicSheet, "cbTicArch", "TIC Compressio&n");
  eTicArch = Combo(TicSheet, "eTicArch", Lists.Archivers);
  // Starts without a choice, like the mail compression box.
  eTicArch->setCurrentIndex(-1);
  {
    auto* grid = new QGridLayout;
    grid->addWidget(cbTicAka, 0, 0);
    grid->addWidget(eTicAKA, 0, 1);
    grid->addWidget(cbTicArch, 1, 0);
    grid->addWidget(eTicArch, 1, 1);
    auto* groups = new QHBoxLayout;
    groups->addWidget(gbTicFlags);
    groups->addWidget(gbTicFiles);
    groups->addStretch(1);
    auto* v = new QVBoxLayout(TicSheet);
    v->addLayout(grid);
    v->addWidget(cbTicFlags);
    v->addLayout(groups);
    v->addStretch(1);
  }

  // All switches share one slot, which works out every dependent control anew. A new switch has to
  // be added to this list and to SwitchesChanged.
  for (QCheckBox* sw : {cbPollMethod, cbOutBoundFlags, cbMailAKA, cbMailArch, cbAfixNotifyFlags, cbAfixSec, cbAfixFlags,
                        cbFfixNotifyFlags, cbFfixSec, cbFFixFlags, cbTicFlags, cbTicAka, cbTicArch})
    connect(sw, &QCheckBox::toggled, this, &TNodeMgrEditGlobalForm::SwitchesChanged);

  // Passes true where the node dialog passes false, and connects no slot of its own to OK, as this
  // form has no texts to check.
  const TDialogButtons buttons = MakeDialogButtons(this, true, "Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(HelpBtn, &QPushButton::clicked, this, &TNodeMgrEditGlobalForm::HelpBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1, 1);
  v->addLayout(buttons.Row);
  // No switch has been toggled yet, so this first call by hand is what disables the controls whose
  // switches are off.
  SwitchesChanged();
  ShowFlags();
  PageControl1->setCurrentWidget(GeneralSheet);
  resize(720, 440);  // every sheet's tab in view
}

// Derives each enabled state from its switch alone, so it does not matter which one changed or how
// often this runs. Disabling a group box disables its children but keeps their marks, which return
// when the switch is turned on again. The outbound and TIC switches drive two group boxes each.
void TNodeMgrEditGlobalForm::SwitchesChanged() {
  gbHandshake->setEnabled(cbPollMethod->isChecked());
  gbOutbound->setEnabled(cbOutBoundFlags->isChecked());
  gbOutboundFiles->setEnabled(cbOutBoundFlags->isChecked());
  ePktAKA->setEnabled(cbMailAKA->isChecked());
  ePktArch->setEnabled(cbMailArch->isChecked());
  gbAfNotify->setEnabled(cbAfixNotifyFlags->isChecked());
  eAfixSec->setEnabled(cbAfixSec->isChecked());
  AflagsButton->setEnabled(cbAfixFlags->isChecked());
  gbFfNotify->setEnabled(cbFfixNotifyFlags->isChecked());
  effixsec->setEnabled(cbFfixSec->isChecked());
  fFlagsButton->setEnabled(cbFFixFlags->isChecked());
  gbTicFlags->setEnabled(cbTicFlags->isChecked());
  gbTicFiles->setEnabled(cbTicFlags->isChecked());
  eTicAKA->setEnabled(cbTicAka->isChecked());
  eTicArch->setEnabled(cbTicArch->isChecked());
}

void TNodeMgrEditGlobalForm::ShowFlags() {
  static const char* const kModes[3] = {"Equal", "Add", "Subtract"};
  // The mode picks the word in front of the flags: mode 0 with no flags gives Equal: (none), and
  // mode 1 with bit 0 set gives Add: and the character of bit 0. A mode outside 0 to 2 gives no
  // word, so the array is not read beyond its ends.
  auto text = [](uint32_t flags, int mode) {
    return QString::fromStdString(std::string(mode >= 0 && mode < 3 ? kModes[mode] : "") + ": " + FlagChars(flags));
  };
  lAfixFlags->setText(text(AfixFlags, AfixFlagsMode));
  lFfixFlags->setText(text(FfixFlags, FfixFlagsMode));
}

// Takes a snapshot of the controls and changes nothing. Values are copied even when their switch
// is off, so the receiver must look at the Change member before it uses the value next to it.
NodeGlobalEditModel TNodeMgrEditGlobalForm::Changes() const {
  auto tri = [](const QCheckBox* c) {
    switch (c->checkState()) {
      case Qt::Checked: return TTriState::Checked;
      case Qt::Unchecked: return TTriState::Unchecked;
      // What is neither checked nor unchecked is the partial state, the grayed box that leaves a
      // node's setting alone.
      default: return TTriState::Grayed;
    }
  };
  NodeGlobalEditModel g;
  g.ActiveNode = tri(cbActiveNode);
  g.ActiveML = tri(cbActiveML);
  g.ActiveFL = tri(cbActiveFL);
  g.ChangeMethods = cbPollMethod->isChecked();
  g.Methods = ReadMethods(cbUseConnectAll, cbAllowFTS1, cbAllowWAZOO, cbAllowDietIFNA, cbAllowEMSI);
  g.ChangeOutbound = cbOutBoundFlags->isChecked();
  g.Outbound = TOutboundControls{rbCrash, rbHold, rbImmed, rbKillFile, rbTruncate}.Read();
  // The switch alone is not enough: with an empty address list the position is -1 and no change is
  // reported. The model gets the address number and not the position, so it can be used without
  // this form's Lists.
  g.ChangePktAka = cbMailAKA->isChecked() && ePktAKA->currentIndex() >= 0;
  g.PktAka = Lists.AkaNumberAt(ePktAKA->currentIndex());
  // Here the switch alone decides, so a switched-on archiver change is reported even while no
  // entry is chosen.
  g.ChangePktArch = cbMailArch->isChecked();
  g.PktArch = Lists.ArchiverTagAt(ePktArch->currentIndex());
  g.AllowRescan = tri(cbAllowRescan);
  g.AllZones = tri(cbAllZones);
  g.AfNotify = tri(cbafNotify);
  g.ChangeAfNotifyFlags = cbAfixNotifyFlags->isChecked();
  g.AfNotifyFlags = TNotifyControls{rbafCrash, rbafHold, rbafImmed, cbafDirect, cbafKillsent}.Read();
  const int af = eAfixSec->currentIndex();
  // The check for af >= 0 also guards the lookup in the next line, where -1 turned into a size_t
  // would be a huge index. With position 2 chosen, the level comes from SecValues[2], which
  // matches the label shown because SecLabels keeps the order.
  g.ChangeAfixLevel = cbAfixSec->isChecked() && af >= 0;
  if (g.ChangeAfixLevel) g.AfixLevel = Lists.SecValues[size_t(af)].Level;
  g.ChangeAfixFlags = cbAfixFlags->isChecked();
  // Word and mode come from members that the flags picker works on, not from a control; the mode
  // tells whether the flags replace, add to or are taken from those of a node.
  g.AfixFlags = AfixFlags;
  g.AfixFlagsMode = AfixFlagsMode;
  g.FfNotify = tri(cbffNotify);
  g.ChangeFfNotifyFlags = cbFfixNotifyFlags->isChecked();
  g.FfNotifyFlags = TNotifyControls{rbffcrash, rbffhold, rbffimmed, cbffdirect, cbffkill}.Read();
  const int ff = effixsec->currentIndex();
  // Same guard as for the Areafix level: without a chosen entry FfixLevel keeps the model's
  // default.
  g.ChangeFfixLevel = cbFfixSec->isChecked() && ff >= 0;
  if (g.ChangeFfixLevel) g.FfixLevel = Lists.SecValues[size_t(ff)].Level;
  g.ChangeFfixFlags = cbFFixFlags->isChecked();
  g.FfixFlags = FfixFlags;
  g.FfixFlagsMode = FfixFlagsMode;
  g.ChangeTicFlags = cbTicFlags->isChecked();
  g.TicFlags = TOutboundControls{rbTICCrash, rbTICHold, rbTICImmed, rbTICKIll, rbTICTrunc}.Read();
  g.ChangeTicAka = cbTicAka->isChecked() && eTicAKA->currentIndex() >= 0;
  g.TicAka = Lists.AkaNumberAt(eTicAKA->currentIndex());
  g.ChangeTicArch = cbTicArch->isChecked();
  g.TicArch = Lists.ArchiverTagAt(eTicArch->currentIndex());
  return g;
}

void TNodeMgrEditGlobalForm::HelpBtnClick() {
  ConfigHelp(kHelpCommandContext, HelpContextOf(PageControl1->currentWidget()));
}

// Works as in the node dialog, but can be reached only while cbPollMethod keeps the handshake
// group enabled.
void TNodeMgrEditGlobalForm::cbUseConnectAllClick() {
  ShowMethods(ReadMethods(cbUseConnectAll, cbAllowFTS1, cbAllowWAZOO, cbAllowDietIFNA, cbAllowEMSI), cbUseConnectAll,
              cbAllowFTS1, cbAllowWAZOO, cbAllowDietIFNA, cbAllowEMSI);
}

// The picker is given the members themselves along with the mode, without the local copy the node
// dialog uses. ShowFlags follows because the label repeats both.
void TNodeMgrEditGlobalForm::AflagsButtonClick() {
  EditSecurityFlagsGlobal(this, "Global Change Node Areafix Security Flags", AfixFlags, kFlagsPickerHelp,
                          AfixFlagsMode);
  ShowFlags();
}

void TNodeMgrEditGlobalForm::fFlagsButtonClick() {
  EditSecurityFlagsGlobal(this, "Global Change Node Filefix Security Flags", FfixFlags, kFlagsPickerHelp,
                          FfixFlagsMode);
  ShowFlags();
}

// The first click has just set the button, so inverting it here clears it, whatever its state
// before the double click.
void TNodeMgrEditGlobalForm::rbTICKIllDblClick() { rbTICKIll->setChecked(!rbTICKIll->isChecked()); }
void TNodeMgrEditGlobalForm::rbTICTruncDblClick() { rbTICTrunc->setChecked(!rbTICTrunc->isChecked()); }

// Swallows the double click on the two TIC buttons; passed on, it would act as another press and
// its click would set the button again.
bool TNodeMgrEditGlobalForm::eventFilter(QObject* watched, QEvent* event) {
  if (IsDoubleClick(event)) {
    if (watched == rbTICKIll) {
      rbTICKIllDblClick();
      return true;
    }
    if (watched == rbTICTrunc) {
      rbTICTruncDblClick();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

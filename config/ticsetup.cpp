/*
 * Runs the TIC processor setup window, with its options, uploader names and file announcements,
 * and the dialog that edits one announcement record. The window fills a model when it is built;
 * the New, Edit and Delete buttons change rows in that model and redraw the grid, and the lists
 * are saved only on OK. OK reads the widgets into the options, checks them against a copy of the
 * configuration, saves the model and only then puts the copy into the document. The announcement
 * dialog also works on a copy and hands a record back on acceptance, but its template panel saves
 * template files at once, whatever becomes of the record. Model rows count from 1 and grid rows
 * from 0, and record text is converted between CP1252 and Qt strings on its way to and from the
 * widgets.
 */
#include "config/ticsetup.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cstring>
#include <tuple>

#include "common/cfglib.h"
#include "common/datelib.h"
#include "common/qoapi.h"
#include "config/core/configdoc.h"
#include "config/helpedit.h"
#include "config/setupedits.h"
#include "config/setupreg.h"
#include "config/upnameedit.h"
#include "databases/aliaslib.h"
#include "gui/asklib.h"
#include "gui/colwidths.h"
#include "gui/cp1252.h"
#include "gui/setup/setuplists.h"
#include "gui/setup/setupforms.h"
#include "gui/testseams.h"
#include "hostclient/qosrvdata.h"

namespace {

constexpr const char* kCaption = "Tic Processor Setup";
constexpr const char* kNewAnn = "New File Announcement Record";
constexpr const char* kEditAnn = "Edit File Announcement Record";
constexpr const char* kNewUpName = "New Uploader Name Record";
constexpr const char* kEditUpName = "Edit Uploader Name Record";
constexpr const char* kUseDefaultAddress = "Use Default Address";

// This object is built during static initialisation, which ties the dialog to its key before any
// window can ask for it. The form lives on the stack for one run, so the callback may hold it by
// reference.
const TSetupDialogRegistration kRegistration("TicProcessor1Click", [](TSetupContext& c) {
  TTicSetupForm form(c.Doc, SystemDir(), c.Owner);
  return RunSetupDialog(form, kCaption, [&form] { return form.FormClose(); }) == QDialog::Accepted;
});

// The buddy is what makes the & letter in a label work: Alt with that letter moves the focus to
// the linked widget.
QLabel* Label(QWidget* parent, const char* text, QWidget* buddy) {
  auto* l = new QLabel(text, parent);
  l->setBuddy(buddy);
  return l;
}

QPushButton* Dots(QWidget* parent, const char* name) {
  auto* b = new QPushButton("...", parent);
  b->setObjectName(name);
  b->setFixedWidth(b->fontMetrics().horizontalAdvance("...") + 16);
  return b;
}

QTableWidget* Grid(QWidget* parent, const char* name, const QStringList& heads) {
  auto* g = new QTableWidget(0, int(heads.size()), parent);
  g->setObjectName(name);
  g->setHorizontalHeaderLabels(heads);
  g->verticalHeader()->hide();
  // Cells are read-only and one whole row is selected at a time, so currentRow() is enough for the
  // Edit and Delete handlers to find their record.
  g->setSelectionBehavior(QAbstractItemView::SelectRows);
  g->setSelectionMode(QAbstractItemView::SingleSelection);
  g->setEditTriggers(QAbstractItemView::NoEditTriggers);
  g->horizontalHeader()->setStretchLastSection(true);
  return g;
}

std::string ConfName(int32_t number) { return HostConfName(number); }

// The rows of a table into its grid, the selected row made current.
template <typename Fill>
void ShowGrid(QTableWidget* grid, int rows, int selected, int columns, Fill texts) {
  // Shrinking the row count drops surplus rows, and the loop refills the rest, so the grid can be
  // redrawn after any change without clearing it first.
  grid->setRowCount(rows);
  for (int r = 1; r <= rows; ++r) {
    const auto t = texts(r);
    // texts(r) must give at least as many entries as there are columns. The table owns its items
    // and deletes the old one when a cell is set again.
    for (int c = 0; c < columns; ++c) grid->setItem(r - 1, c, new QTableWidgetItem(Cp1252ToQString(t[size_t(c)])));
  }
  // Record 3 is grid row 2. A selected number of 0 would become row -1, which leaves the grid with
  // no current cell.
  grid->setCurrentCell(selected - 1, 0);
}

}  // namespace

// ---- the announcement editor ------------------------------------------------------------

TAnnEditNewForm::TAnnEditNewForm(const std::string& systemDir, bool isNew, QWidget* parent)
    : QDialog(parent), systemDir_(systemDir) {
  setObjectName("AnnEditNewForm");
  setWindowTitle(isNew ? kNewAnn : kEditAnn);
  SetHelpContext(this, kHelpContext);
  PageControl1 = new QTabWidget(this);

  // The page has no parent yet; addTab further down hands it to the tab widget, which then owns
  // it.
  OptionsPage = new QWidget;
  eEchoTag = SetupEdit(OptionsPage, "eEchoTag", 80);
  MakeUpperCase(eEchoTag);
  EchoBrowseButton = Dots(OptionsPage, "EchoBrowseButton");
  cbShowPassthru = new QCheckBox("Show &Passthrus", OptionsPage);
  eNetTag = SetupEdit(OptionsPage, "eNetTag", 15);
  MakeUpperCase(eNetTag);
  NetworkBrowseButton = Dots(OptionsPage, "NetworkBrowseButton");
  eConference = SetupEdit(OptionsPage, "eConference");
  // The text is for display only. The chosen number is kept in conference_, so the conference has
  // to change through the browse button and not by typing.
  eConference->setReadOnly(true);
  ConfBrowseButton = Dots(OptionsPage, "ConfBrowseButton");
  eGroup = SetupEdit(OptionsPage, "eGroup", 4);
  MakeUpperCase(eGroup);
  eGroup->setMaximumWidth(eGroup->fontMetrics().averageCharWidth() * 8 + 12);
  cbAutoPost = new QCheckBox("&Automatic Post Annoucement when after TIC Processing", OptionsPage);
  cbIgnore = new QCheckBox("&Ignore TIC MsgAnnounce Keyword", OptionsPage);
  const int wide = eEchoTag->fontMetrics().averageCharWidth() * 44;
  eEchoTag->setMinimumWidth(wide);
  eConference->setMinimumWidth(wide);

  auto* top = new QGridLayout;
  top->addWidget(Label(OptionsPage, "Incoming File &Echo Tag", eEchoTag), 0, 0);
  top->addWidget(eEchoTag, 0, 1);
  top->addWidget(EchoBrowseButton, 0, 2);
  top->addWidget(cbShowPassthru, 0, 3);
  top->addWidget(Label(OptionsPage, "File Echo Ne&twork", eNetTag), 1, 0);
  top->addWidget(eNetTag, 1, 1, Qt::AlignLeft);
  top->addWidget(NetworkBrowseButton, 1, 2);
  top->addWidget(Label(OptionsPage, "Post Mail in Co&nference", eConference), 2, 0);
  top->addWidget(eConference, 2, 1);
  top->addWidget(ConfBrowseButton, 2, 2);
  top->addWidget(Label(OptionsPage, "Conference &Group Tag", eGroup), 3, 0);
  top->addWidget(eGroup, 3, 1, Qt::AlignLeft);
  top->addWidget(cbAutoPost, 4, 0, 1, 4);
  top->addWidget(cbIgnore, 5, 0, 1, 4);

  auto* header = new QGroupBox("File Announcement Message Header", OptionsPage);
  eTo = SetupEdit(header, "eTo", 70);
  eFrom = SetupEdit(header, "eFrom", 70);
  eSubject = SetupEdit(header, "eSubject", 70);
  cbPrivate = new QCheckBox("Pri&vate", header);
  eAKA = new QComboBox(header);
  eAKA->setObjectName("eAKA");
  auto* hg = new QGridLayout(header);
  hg->addWidget(Label(header, "T&o", eTo), 0, 0);
  hg->addWidget(eTo, 0, 1);
  hg->addWidget(Label(header, "&From", eFrom), 1, 0);
  hg->addWidget(eFrom, 1, 1);
  hg->addWidget(Label(header, "Su&bject", eSubject), 2, 0);
  hg->addWidget(eSubject, 2, 1);
  hg->addWidget(cbPrivate, 3, 1);
  hg->addWidget(Label(header, "Optional A&KA", eAKA), 4, 0);
  hg->addWidget(eAKA, 4, 1);

  auto* netmail = new QGroupBox("Optional Netmail Message", OptionsPage);
  eNetAddress = SetupEdit(netmail, "eNetAddress", 23);  // every key kept: OK reads it strictly
  // QLineEdit has no double-click signal, so eventFilter watches this field and opens the address
  // dialog from there.
  eNetAddress->installEventFilter(this);
  eNetAddress->setToolTip("Double-click to enter the address field by field");
  // The three buttons share the group box as parent, which makes them exclude each other. A record
  // may also have none of them set.
  rbCrash = new QRadioButton("&Crash", netmail);
  rbImmediate = new QRadioButton("I&mmediate", netmail);
  rbHold = new QRadioButton("Ho&ld", netmail);
  cbDirect = new QCheckBox("&Direct", netmail);
  cbKillSent = new QCheckBox("Kill/&Sent", netmail);
  auto* ng = new QGridLayout(netmail);
  ng->addWidget(Label(netmail, "Add&ress", eNetAddress), 0, 0);
  ng->addWidget(eNetAddress, 0, 1, 1, 3);
  ng->addWidget(rbCrash, 1, 0);
  ng->addWidget(rbImmediate, 1, 1);
  ng->addWidget(rbHold, 1, 2);
  ng->addWidget(cbDirect, 2, 0);
  ng->addWidget(cbKillSent, 2, 1);

  auto* ov = new QVBoxLayout(OptionsPage);
  ov->addLayout(top);
  auto* lower = new QHBoxLayout;
  lower->addWidget(header, 3);
  lower->addWidget(netmail, 2);
  ov->addLayout(lower);
  ov->addStretch(1);
  PageControl1->addTab(OptionsPage, "Options");

  TemplatesPage = new QWidget;
  ehdrTem = SetupEdit(TemplatesPage, "ehdrTem", 12);
  eFileTem = SetupEdit(TemplatesPage, "eFileTem", 12);
  eFootTem = SetupEdit(TemplatesPage, "eFootTem", 12);
  HdrEditButton = new QPushButton("Edit", TemplatesPage);
  FileEditButton = new QPushButton("Edit", TemplatesPage);
  FootEditButton = new QPushButton("Edit", TemplatesPage);
  auto* tg = new QGridLayout(TemplatesPage);
  tg->addWidget(Label(TemplatesPage, "Hea&der Template", ehdrTem), 0, 0);
  tg->addWidget(ehdrTem, 0, 1);
  tg->addWidget(HdrEditButton, 0, 2);
  tg->addWidget(new QLabel("Default is TANN.TPL", TemplatesPage), 0, 3);
  tg->addWidget(Label(TemplatesPage, "File T&ernplate", eFileTem), 1, 0);
  tg->addWidget(eFileTem, 1, 1);
  tg->addWidget(FileEditButton, 1, 2);
  tg->addWidget(new QLabel("Default is ANN.TPL", TemplatesPage), 1, 3);
  tg->addWidget(Label(TemplatesPage, "Footer Ter&nplate", eFootTem), 2, 0);
  tg->addWidget(eFootTem, 2, 1);
  tg->addWidget(FootEditButton, 2, 2);
  tg->setColumnStretch(3, 1);
  tg->setRowStretch(3, 1);
  PageControl1->addTab(TemplatesPage, "Announcement Templates");

  // Template mode: the memo of one template file in place of the pages.
  TemplatePanel = new QWidget(this);
  TplTitle = new QLabel(TemplatePanel);
  TplTitle->setObjectName("TplTitle");
  TplMemo = new QPlainTextEdit(TemplatePanel);
  TplMemo->setObjectName("TplMemo");
  TplMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont mono("Monospace");
  // The hint lets Qt fall back to another fixed-pitch font where no family of that name exists, so
  // columns in a template still line up.
  mono.setStyleHint(QFont::TypeWriter);
  TplMemo->setFont(mono);
  bTplSave = new QPushButton("&Save", TemplatePanel);
  bTPLCancel = new QPushButton("Cancel", TemplatePanel);
  bTplHelp = new QPushButton("&Help", TemplatePanel);
  auto* tv = new QVBoxLayout(TemplatePanel);
  tv->setContentsMargins(0, 0, 0, 0);
  tv->addWidget(TplTitle);
  tv->addWidget(TplMemo, 1);
  auto* tb = new QHBoxLayout;
  tb->addStretch(1);
  for (QPushButton* b : {bTplSave, bTPLCancel, bTplHelp}) tb->addWidget(b);
  tv->addLayout(tb);
  // The panel starts hidden. EditTemplate swaps it in for the tabs and the button row, and
  // LeaveTemplateMode swaps them back, so OK and Cancel are out of reach while a template is open.
  TemplatePanel->hide();

  const TDialogButtons buttons = MakeDialogButtons(this, false, "&Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  // A layout cannot be hidden as a whole, so the button row is wrapped in a widget that template
  // mode can hide and show.
  buttonRow_ = new QWidget(this);
  buttonRow_->setLayout(buttons.Row);
  buttons.Row->setContentsMargins(0, 0, 0, 0);

  // The dialog is accepted only after FormCloseQuery has passed the fields; otherwise it stays
  // open with the focus on the bad one.
  connect(OKBtn, &QPushButton::clicked, this, [this] {
    if (FormCloseQuery()) accept();
  });
  connect(HelpBtn, &QPushButton::clicked, this, [] { ConfigHelp(kHelpCommandContext, kHelpContext); });
  connect(EchoBrowseButton, &QPushButton::clicked, this, &TAnnEditNewForm::EchoBrowseButtonClick);
  connect(NetworkBrowseButton, &QPushButton::clicked, this, &TAnnEditNewForm::NetworkBrowseButtonClick);
  connect(ConfBrowseButton, &QPushButton::clicked, this, &TAnnEditNewForm::ConfBrowseButtonClick);
  connect(HdrEditButton, &QPushButton::clicked, this, [this] { EditTemplate(AnnTemplateOpen::TKind::Header); });
  connect(FileEditButton, &QPushButton::clicked, this, [this] { EditTemplate(AnnTemplateOpen::TKind::File); });
  connect(FootEditButton, &QPushButton::clicked, this, [this] { EditTemplate(AnnTemplateOpen::TKind::Footer); });
  connect(bTplSave, &QPushButton::clicked, this, &TAnnEditNewForm::bTplSaveClick);
  connect(bTPLCancel, &QPushButton::clicked, this, &TAnnEditNewForm::bTPLCancelClick);
  connect(bTplHelp, &QPushButton::clicked, this, [] { ConfigHelp(kHelpCommandContext, kTemplateHelp); });

  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1, 1);
  v->addWidget(TemplatePanel, 1);
  v->addWidget(buttonRow_);
}

// Fills the widgets from a record and keeps two things for later: rec_, which Result starts from,
// and shown_, which CancelQuery compares with the widgets. It has to run before either of those is
// used.
void TAnnEditNewForm::Show(const TTicAnnounceRec& rec) {
  rec_ = rec;
  // This runs on the kept copy before the fields are taken from it, so a change it makes shows in
  // the widgets and is also carried into Result.
  AnnEditModel::Shown(rec_, NowFileDate());
  shown_ = AnnEditModel::From(rec_);
  const AnnEditModel& m = shown_;
  eEchoTag->setText(Cp1252ToQString(m.EchoTag));
  eNetTag->setText(Cp1252ToQString(m.Network));
  conference_ = m.Conference;
  ShowConference();
  eGroup->setText(Cp1252ToQString(m.Group));
  cbAutoPost->setChecked(m.AutoPost);
  cbIgnore->setChecked(m.IgnoreMsgAnnounce);
  cbPrivate->setChecked(m.Private);
  eTo->setText(Cp1252ToQString(m.ToName));
  eFrom->setText(Cp1252ToQString(m.FromName));
  eSubject->setText(Cp1252ToQString(m.Subject));
  ehdrTem->setText(Cp1252ToQString(m.HeaderTpl));
  eFileTem->setText(Cp1252ToQString(m.FileTpl));
  eFootTem->setText(Cp1252ToQString(m.FooterTpl));
  eNetAddress->setText(Cp1252ToQString(m.NetAddress));
  // Qt refuses to uncheck the checked button of an exclusive group, so exclusivity is switched off
  // while the buttons are cleared. Otherwise a record without a send type would keep the choice
  // left by an earlier Show.
  for (QRadioButton* b : {rbCrash, rbImmediate, rbHold}) {
    b->setAutoExclusive(false);
    b->setChecked(false);
    b->setAutoExclusive(true);
  }
  if (m.Send == AnnEditModel::TSend::Crash) rbCrash->setChecked(true);
  if (m.Send == AnnEditModel::TSend::Immediate) rbImmediate->setChecked(true);
  if (m.Send == AnnEditModel::TSend::Hold) rbHold->setChecked(true);
  cbDirect->setChecked(m.Direct);
  cbKillSent->setChecked(m.KillSent);
  TSetupList akas;
  // The default entry is meant to stand first in the list: both this method and Result treat index
  // 0 as no address of its own.
  FillAkaList(systemDir_, kUseDefaultAddress, akas);
  ShowSetupList(eAKA, akas);
  // The choice stays on entry 0 when the record has no positive alias number, when that number has
  // no address text, or when the text is not in the list.
  int at = 0;
  if (rec_.Aka > 0) {
    const QString own = Cp1252ToQString(AliasAddrText(uint16_t(rec_.Aka)));
    const int i = own.isEmpty() ? -1 : eAKA->findText(own);
    if (i > 0) at = i;
  }
  eAKA->setCurrentIndex(at);
  PageControl1->setCurrentWidget(OptionsPage);
  eEchoTag->setFocus();
}

void TAnnEditNewForm::ShowConference() {
  eConference->setText(Cp1252ToQString(AnnConferenceText(conference_, ConfName)));
}

// Reads the widgets back into a model without checking them; that is left to Check in
// FormCloseQuery. The conference comes from conference_, and the AKA is not included because
// Result works it out separately.
AnnEditModel TAnnEditNewForm::Fields() const {
  AnnEditModel m;
  m.EchoTag = EditText(eEchoTag);
  m.Network = EditText(eNetTag);
  m.Conference = conference_;
  m.Group = EditText(eGroup);
  m.AutoPost = cbAutoPost->isChecked();
  m.IgnoreMsgAnnounce = cbIgnore->isChecked();
  m.Private = cbPrivate->isChecked();
  m.ToName = EditText(eTo);
  m.FromName = EditText(eFrom);
  m.Subject = EditText(eSubject);
  m.HeaderTpl = EditText(ehdrTem);
  m.FileTpl = EditText(eFileTem);
  m.FooterTpl = EditText(eFootTem);
  m.NetAddress = EditText(eNetAddress);
  // With no button checked the result is None, which is how Show leaves the buttons for a record
  // without a send type.
  m.Send = rbCrash->isChecked()       ? AnnEditModel::TSend::Crash
           : rbImmediate->isChecked() ? AnnEditModel::TSend::Immediate
           : rbHold->isChecked()      ? AnnEditModel::TSend::Hold
                                      : AnnEditModel::TSend::None;
  m.Direct = cbDirect->isChecked();
  m.KillSent = cbKillSent->isChecked();
  return m;
}

TTicAnnounceRec TAnnEditNewForm::Result() const {
  // Starting from the kept record and not from a blank one preserves whatever the widgets do not
  // cover.
  TTicAnnounceRec r = rec_;
  const int i = eAKA->currentIndex();
  // Entry 0, or no selection at all, gives -1. For any other entry the address text is turned back
  // into its alias number, the reverse of the lookup in Show.
  const int16_t aka = i <= 0 ? int16_t(-1) : int16_t(GetAkaNumber(QStringToCp1252(eAKA->currentText())));
  Fields().StoreInto(r, aka);
  return r;
}

bool TAnnEditNewForm::FormCloseQuery() {
  // While a template is open the form cannot be accepted; the memo has to be saved or cancelled
  // first.
  if (InTemplateMode()) return false;
  std::string error;
  const AnnEditModel::TField bad = Fields().Check(error);
  if (bad == AnnEditModel::TField::None) return true;
  ShowMessage(error);
  // A field not named here ends up at the footer edit, so a new TField value that Check can return
  // needs its own branch.
  QLineEdit* focus = bad == AnnEditModel::TField::EchoTag      ? eEchoTag
                     : bad == AnnEditModel::TField::NetAddress ? eNetAddress
                     : bad == AnnEditModel::TField::HeaderTpl  ? ehdrTem
                     : bad == AnnEditModel::TField::FileTpl    ? eFileTem
                                                               : eFootTem;
  // The page is switched first, because an edit on a hidden tab cannot show the focus. Template
  // edits are direct children of TemplatesPage, while eNetAddress sits in a group box, so the test
  // is made against the templates page only.
  PageControl1->setCurrentWidget(focus->parentWidget() == TemplatesPage ? TemplatesPage : OptionsPage);
  focus->setFocus();
  return false;
}

// Says whether the dialog may close without saving. It asks only when TextsDiffer finds a change
// from what Show displayed.
bool TAnnEditNewForm::CancelQuery() {
  // In template mode Cancel applies to the memo alone, so the answer is false and the record
  // dialog stays open.
  if (InTemplateMode()) {
    bTPLCancelClick();
    return false;
  }
  if (!Fields().TextsDiffer(shown_)) return true;
  return AskYesNo("Cancel?");
}

// QDialog sends Escape and the window's close box through reject() too, so they get the same
// question as the Cancel button.
void TAnnEditNewForm::reject() {
  if (CancelQuery()) QDialog::reject();
}

bool TAnnEditNewForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == eNetAddress && event->type() == QEvent::MouseButtonDblClick) {
    NetAddressDblClick();
    // Returning true swallows the event; otherwise the line edit would go on to select the word
    // under the mouse.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void TAnnEditNewForm::EchoBrowseButtonClick() {
  std::string tag = EditText(eEchoTag), network = EditText(eNetTag);
  // The picker takes both strings by reference and may change them. When it is cancelled the
  // fields are left as they were.
  if (!PickFileEcho(this, systemDir_, cbShowPassthru->isChecked(), tag, network)) return;
  AnnEditModel m;
  // The network is read from the field again because the local copy may now hold the picked one.
  // PickedEcho thus has both the old and the new network when it settles the two fields.
  m.Network = EditText(eNetTag);
  m.PickedEcho(tag, network);
  eEchoTag->setText(Cp1252ToQString(m.EchoTag));
  eNetTag->setText(Cp1252ToQString(m.Network));
}

void TAnnEditNewForm::NetworkBrowseButtonClick() {
  std::string network = EditText(eNetTag);
  if (PickFileNetwork(this, systemDir_, network)) eNetTag->setText(Cp1252ToQString(network));
}

void TAnnEditNewForm::ConfBrowseButtonClick() {
  THostLists host;
  TSetupList list;
  FillConferenceList(host, "", false, -1, list);
  const int i = PickFromList(list, "Select Brakken Conference", conference_, 0, this);
  // A negative index means nothing was picked; the upper test keeps the access to list within
  // bounds.
  if (i < 0 || size_t(i) >= list.size()) return;
  // The entry's own number is used, since a position in the list need not equal the conference
  // number.
  const int32_t number = list[size_t(i)].Number;
  TConfDesc desc;
  // The cast to void* tells the compiler that clearing this class type byte by byte is intended.
  std::memset(static_cast<void*>(&desc), 0, sizeof desc);
  // The range is tested before the number is narrowed to 16 bits, where 65536 would turn into
  // conference 0. The limit leaves 65535 out as well, and a number whose description cannot be
  // read is dropped.
  if (number < 0 || number > 0xFFFE || !GetConfDesc(number, &desc)) return;
  conference_ = uint16_t(number);
  ShowConference();
}

void TAnnEditNewForm::NetAddressDblClick() {
  const std::string text =
      AskFtnAddress("Enter NetMail Address", EditText(eNetAddress), false, true, false, this);
  // The returned text goes straight into the field; it is checked with the other fields when OK is
  // pressed.
  eNetAddress->setText(Cp1252ToQString(text));
}

// Links a template kind to its name field, both for opening a template and for giving the focus
// back afterwards. Any kind other than Header or File means the footer.
QLineEdit* TAnnEditNewForm::TemplateEdit(AnnTemplateOpen::TKind kind) const {
  return kind == AnnTemplateOpen::TKind::Header ? ehdrTem : kind == AnnTemplateOpen::TKind::File ? eFileTem : eFootTem;
}

// Opens the template named in the matching field. Open sorts the case out first, so the early
// returns leave the dialog as it was and only the remaining states go on to show the memo.
void TAnnEditNewForm::EditTemplate(AnnTemplateOpen::TKind kind) {
  QLineEdit* edit = TemplateEdit(kind);
  AnnTemplateOpen t = AnnTemplateOpen::Open(systemDir_, EditText(edit), kind);
  switch (t.State) {
    case AnnTemplateOpen::TState::Nothing:
      return;
    case AnnTemplateOpen::TState::BadName:
      ShowMessage(AnnEditModel::kBadTemplate);
      edit->setFocus();
      return;
    case AnnTemplateOpen::TState::AskDefault:
      // Yes starts the memo with the default text and No starts it blank. Neither answer creates
      // the file; that happens when the memo is saved.
      t.Text = AskYesNo("Template does not exist. Use Default?") ? AnnTemplateOpen::DefaultText(systemDir_, kind) : "";
      break;
    case AnnTemplateOpen::TState::Loaded:
    case AnnTemplateOpen::TState::Empty:
      break;
  }
  // The kind is kept as an int so that -1 can stand for no open template.
  tplKind_ = int(kind);
  tplPath_ = t.Path;
  TplTitle->setText(Cp1252ToQString(t.Path));
  TplMemo->setPlainText(Cp1252ToQString(t.Text));
  // The text for comparison is read back from the memo and not taken from t.Text, because the
  // widget turns CR LF line ends into plain LF. With t.Text an untouched template could look
  // changed.
  tplShown_ = TplMemo->toPlainText();
  PageControl1->hide();
  buttonRow_->hide();
  TemplatePanel->show();
  SetHelpContext(this, kTemplateHelp);
  TplMemo->setFocus();
}

void TAnnEditNewForm::LeaveTemplateMode() {
  // The kind has to be read before the member is reset. With -1 the focus would end up on the
  // footer field, whichever template was open.
  const auto kind = AnnTemplateOpen::TKind(tplKind_);
  tplKind_ = -1;
  TemplatePanel->hide();
  PageControl1->show();
  buttonRow_->show();
  SetHelpContext(this, kHelpContext);
  // The templates page is shown again before the focus is set, so the user is back at the field
  // whose Edit button was pressed.
  PageControl1->setCurrentWidget(TemplatesPage);
  TemplateEdit(kind)->setFocus();
}

void TAnnEditNewForm::bTplSaveClick() {
  if (!InTemplateMode()) return;
  std::string error;
  // When saving fails the panel stays open with the text still in it, so nothing typed is lost and
  // the user can try again.
  if (!SaveTemplateText(tplPath_, QStringToCp1252(TplMemo->toPlainText()), error)) {
    ShowMessage(error);
    return;
  }
  LeaveTemplateMode();
}

void TAnnEditNewForm::bTPLCancelClick() {
  if (!InTemplateMode()) return;
  // Default text that was not edited counts as unchanged, so it is dropped without a question and
  // no file is written.
  if (TplMemo->toPlainText() != tplShown_ && AskYesNo("Save Changes?")) {
    // The save handler leaves template mode itself when it succeeds. Returning here keeps the
    // panel open when it fails, where going on would throw the text away.
    bTplSaveClick();
    return;
  }
  LeaveTemplateMode();
}

// ---- the window -----------------------------------------------------------------------

TTicSetupForm::TTicSetupForm(KZConfigDoc& doc, const std::string& systemDir, QWidget* parent)
    : QDialog(parent), doc_(doc), systemDir_(systemDir), model_(systemDir) {
  setObjectName("TicSetupForm");
  setWindowTitle(kCaption);
  SetHelpContext(this, kHelpContext);
  PageControl1 = new QTabWidget(this);

  OptionsPage = new QWidget;
  // Each page carries its own help context besides the window's, and HelpBtnClick picks among the
  // same three by the current tab.
  SetHelpContext(OptionsPage, kOptionsHelp);
  cbKillBadTics = new QCheckBox("Kill bad &TICS", OptionsPage);
  cbKillBadPw = new QCheckBox("Kill bad pass&words", OptionsPage);
  cbProcessNew = new QCheckBox("Process new TIC a&rrivals", OptionsPage);
  cbSystemDate = new QCheckBox("Import using &System Date/Time", OptionsPage);
  cbAllTics = new QCheckBox("Check for &ALLTICS.XXX", OptionsPage);
  cbKztsLst = new QCheckBox("Create &KZTS.LST file", OptionsPage);
  cbUploaderName = new QCheckBox("Use TIC Uploader&Name keyword", OptionsPage);
  cbMsgAnnounce = new QCheckBox("Use TIC &MsgAnnounce keyword", OptionsPage);
  cbKillPassthru = new QCheckBox("Kill Passthrus with no &links", OptionsPage);

  auto* unknown = new QGroupBox("Unknown Tic Options", OptionsPage);
  // Both buttons share this group box as parent, so checking one clears the other. Neither is
  // checked until FormCreate loads the options.
  rbKillOrphans = new QRadioButton("Kill &Orphans", unknown);
  rbAutoAdd = new QRadioButton("Auto Add &Unknowns (Orphans)", unknown);
  auto* uv = new QVBoxLayout(unknown);
  uv->addWidget(rbKillOrphans);
  uv->addWidget(rbAutoAdd);

  auto* dupes = new QGroupBox("Dupe Options", OptionsPage);
  cbKillDupes = new QCheckBox("Kill &duplicate files", dupes);
  cbCheckDupes = new QCheckBox("&Check for duplicate files", dupes);
  eMaxDupes = SetupEdit(dupes, "eMaxDupes", 10);
  auto* dg = new QGridLayout(dupes);
  dg->addWidget(cbKillDupes, 0, 0, 1, 2);
  dg->addWidget(cbCheckDupes, 1, 0, 1, 2);
  dg->addWidget(Label(dupes, "Ma&x dupe to check", eMaxDupes), 2, 0);
  dg->addWidget(eMaxDupes, 2, 1, Qt::AlignLeft);

  ePassthruPath = SetupEdit(OptionsPage, "ePassthruPath");
  ePassthruPath->setMinimumWidth(ePassthruPath->fontMetrics().averageCharWidth() * 52);
  FileBrowseButton = new QPushButton("&Browse", OptionsPage);
  eDefaultSecurity = SetupEdit(OptionsPage, "eDefaultSecurity", 5);
  for (QLineEdit* e : {eMaxDupes, eDefaultSecurity})
    e->setMaximumWidth(e->fontMetrics().averageCharWidth() * 12 + 12);

  auto* checks = new QVBoxLayout;
  for (QCheckBox* c : {cbKillBadTics, cbKillBadPw, cbProcessNew, cbSystemDate, cbAllTics, cbKztsLst, cbUploaderName,
                       cbMsgAnnounce, cbKillPassthru})
    checks->addWidget(c);
  checks->addStretch(1);
  auto* groups = new QVBoxLayout;
  groups->addWidget(unknown);
  groups->addWidget(dupes);
  groups->addStretch(1);
  auto* cols = new QHBoxLayout;
  cols->addLayout(checks, 1);
  cols->addLayout(groups, 1);
  auto* pg = new QGridLayout;
  pg->addWidget(Label(OptionsPage, "&Passthru File Base Path", ePassthruPath), 0, 0);
  pg->addWidget(ePassthruPath, 0, 1);
  pg->addWidget(FileBrowseButton, 0, 2);
  pg->addWidget(Label(OptionsPage, "Default Securit&y", eDefaultSecurity), 1, 0);
  pg->addWidget(eDefaultSecurity, 1, 1, Qt::AlignLeft);
  auto* ov = new QVBoxLayout(OptionsPage);
  ov->addLayout(cols, 1);
  ov->addLayout(pg);
  PageControl1->addTab(OptionsPage, "Options");

  UploadersPage = new QWidget;
  SetHelpContext(UploadersPage, kUploadersHelp);
  UpNameGrid = Grid(UploadersPage, "UpNameGrid", {"Origin Address", "Uploader Name"});
  UpNameGrid->setColumnWidth(0, 120);
  // The grid is still empty at this point, so the column is given a long sample address to go by
  // instead of real rows.
  FitColumnsToText(UpNameGrid, {{"", {"32767:32767/32767.32767"}, 120}});
  connect(UpNameGrid, &QTableWidget::cellDoubleClicked, this, &TTicSetupForm::UpNameGridDblClick);
  UpNameNewButton = new QPushButton("&New", UploadersPage);
  UpNameEditButton = new QPushButton("&Edit", UploadersPage);
  UpNameDeleteButton = new QPushButton("&Delete", UploadersPage);
  connect(UpNameNewButton, &QPushButton::clicked, this, &TTicSetupForm::UpNameNewButtonClick);
  connect(UpNameEditButton, &QPushButton::clicked, this, &TTicSetupForm::UpNameEditButtonClick);
  connect(UpNameDeleteButton, &QPushButton::clicked, this, &TTicSetupForm::UpNameDeleteButtonClick);
  auto* uvl = new QVBoxLayout(UploadersPage);
  uvl->addWidget(UpNameGrid, 1);
  auto* ub = new QHBoxLayout;
  for (QPushButton* b : {UpNameNewButton, UpNameEditButton, UpNameDeleteButton}) ub->addWidget(b);
  ub->addStretch(1);
  uvl->addLayout(ub);
  PageControl1->addTab(UploadersPage, "Uploader Name List");

  AnnouncementsPage = new QWidget;
  SetHelpContext(AnnouncementsPage, kAnnouncementsHelp);
  AnnGrid = Grid(AnnouncementsPage, "AnnGrid", {"Mail Conference", "Group", "Auto", "File Echo Tag"});
  // Samples are given for the first three columns only; the echo tag is the last column, which
  // Grid sets to stretch over the remaining width.
  FitColumnsToText(AnnGrid, {{"", {"(NO CONFERENCE SELECTED)", "(00012) File Announcements"}, 220}, {"", {"WWWW"}, 35}, {"", {"YES"}, 35}});
  connect(AnnGrid, &QTableWidget::cellDoubleClicked, this, &TTicSetupForm::AnnGridDblClick);
  AnnEditButton = new QPushButton("&Edit", AnnouncementsPage);
  AnnNewButton = new QPushButton("&New", AnnouncementsPage);
  AnnDeleteButton = new QPushButton("&Delete", AnnouncementsPage);
  connect(AnnEditButton, &QPushButton::clicked, this, &TTicSetupForm::AnnEditButtonClick);
  connect(AnnNewButton, &QPushButton::clicked, this, &TTicSetupForm::AnnNewButtonClick);
  connect(AnnDeleteButton, &QPushButton::clicked, this, &TTicSetupForm::AnnDeleteButtonClick);
  auto* avl = new QVBoxLayout(AnnouncementsPage);
  avl->addWidget(AnnGrid, 1);
  auto* ab = new QHBoxLayout;
  for (QPushButton* b : {AnnEditButton, AnnNewButton, AnnDeleteButton}) ab->addWidget(b);
  ab->addStretch(1);
  avl->addLayout(ab);
  PageControl1->addTab(AnnouncementsPage, "File Announcements");

  const TDialogButtons buttons = MakeDialogButtons(this, false, "&Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(OKBtn, &QPushButton::clicked, this, &TTicSetupForm::OKBtnClick);
  connect(HelpBtn, &QPushButton::clicked, this, &TTicSetupForm::HelpBtnClick);
  connect(FileBrowseButton, &QPushButton::clicked, this, &TTicSetupForm::FileBrowseButtonClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1, 1);
  v->addLayout(buttons.Row);
  resize(680, 400);
  // This comes last because it fills the check boxes, edits and grids made above.
  FormCreate();
}

// Loads the model, reports problems with either record file and then shows everything. A problem
// does not stop the window from opening.
void TTicSetupForm::FormCreate() {
  TRecordLoadInfo up;
  // One call loads both lists: the result for the announcements is returned, and the one for the
  // uploader names comes back through the pointer.
  const TRecordLoadInfo ann = model_.Open(doc_.Config(), &up);
  // Both tuples must deduce to the same type, or the braced list will not compile. Keep this in
  // mind when changing what either Path() returns.
  for (const auto& [info, path, name] : {std::tuple{up, model_.Uploaders().Rows().Path(), "KZUPLDNM.DAT"},
                                         std::tuple{ann, model_.Announcements().Path(), "KZTICANN.DAT"}}) {
    // OK then leaves the file as it is (the rows it never showed are kept).
    if (info.State == TRecordFileState::Unreadable)
      ShowMessage(TicReadErrorText(info, name));
    else if (const std::string problem = LoadProblemText(info, path); !problem.empty())
      ShowMessage(problem);
  }
  // FormClose reads these same widgets back, so a new option needs a line in both places; with
  // only one of them it would be shown but not stored, or overwritten by an unset box.
  const TicOptions& o = model_.Options;
  cbKillBadTics->setChecked(o.KillBadTics);
  cbKillBadPw->setChecked(o.KillBadPasswords);
  rbKillOrphans->setChecked(o.KillOrphans);
  // If both options are set in the configuration, this later call wins: it clears Kill Orphans,
  // and FormClose then stores KillOrphans as false.
  rbAutoAdd->setChecked(o.AutoAdd);
  cbKillDupes->setChecked(o.KillDupes);
  cbCheckDupes->setChecked(o.CheckDupes);
  // Numbers such as this one stay text in the options; they are checked only when FormClose calls
  // StoreInto.
  eMaxDupes->setText(Cp1252ToQString(o.MaxDupes));
  cbProcessNew->setChecked(o.ProcessNew);
  ePassthruPath->setText(Cp1252ToQString(o.PassthruPath));
  eDefaultSecurity->setText(Cp1252ToQString(o.DefaultSecurity));
  cbSystemDate->setChecked(o.SystemDate);
  cbAllTics->setChecked(o.CheckAllTics);
  cbKztsLst->setChecked(o.CreateKztsLst);
  cbUploaderName->setChecked(o.UseUploaderName);
  cbMsgAnnounce->setChecked(o.UseMsgAnnounce);
  cbKillPassthru->setChecked(o.KillPassthruNoLinks);
  ShowUploaders();
  ShowAnnouncements();
  PageControl1->setCurrentWidget(OptionsPage);
  cbKillBadTics->setFocus();
}

void TTicSetupForm::ShowUploaders() {
  const auto& rows = model_.Uploaders().Rows();
  // The row to highlight comes from the model, so after an add, a replace or a delete the grid
  // follows the model's selection and not its own.
  ShowGrid(UpNameGrid, rows.RowCount(), rows.Selected(), 2, [this](int r) { return model_.Uploaders().RowTexts(r); });
}

void TTicSetupForm::ShowAnnouncements() {
  const auto& rows = model_.Announcements();
  ShowGrid(AnnGrid, rows.RowCount(), rows.Selected(), 4, [this](int r) { return model_.AnnRowTexts(r, ConfName); });
}

void TTicSetupForm::FileBrowseButtonClick() {
  std::string dir = EditText(ePassthruPath);
  // The length limit is the capacity of the configuration's AutoAddPath field, taken from its type
  // so that it follows a change of that field.
  if (ChooseDirectory(this, dir, int(decltype(TKZConfig::AutoAddPath)::capacity())))
    ePassthruPath->setText(Cp1252ToQString(dir));
}

// Runs the editor on one record. The caller's record is written only after acceptance, so on false
// it is unchanged and can be dropped.
bool TTicSetupForm::EditUploader(TUploaderRec& rec, bool isNew) {
  TUpNameEditForm edit(this);
  edit.setWindowTitle(isNew ? kNewUpName : kEditUpName);
  edit.Show(UpNameEditModel::From(rec));
  // The check is passed as a callback, so a bad address keeps the editor open instead of ending
  // the run.
  if (RunSetupDialog(edit, isNew ? kNewUpName : kEditUpName, [&edit] { return edit.FormCloseQuery(); }) !=
      QDialog::Accepted)
    return false;
  edit.Fields().StoreInto(rec);
  return true;
}

void TTicSetupForm::UpNameNewButtonClick() {
  TUploaderRec rec{};
  if (!EditUploader(rec, true)) return;
  model_.Uploaders().Rows().Add(rec);
  ShowUploaders();
}

void TTicSetupForm::UpNameEditButtonClick() {
  // With no current cell currentRow() is -1 and row becomes 0. The null test below ends the edit
  // for a number that has no record.
  const int row = UpNameGrid->currentRow() + 1;
  const TGridRec<TUploaderRec>* g = model_.Uploaders().Rows().Row(row);
  if (!g) return;
  // The edit works on a copy, and Replace puts it into the list only after OK, so a cancelled edit
  // never touches the model.
  TUploaderRec rec = g->Data;
  if (!EditUploader(rec, false)) return;
  model_.Uploaders().Rows().Replace(row, rec);
  ShowUploaders();
}

void TTicSetupForm::UpNameGridDblClick() { UpNameEditButtonClick(); }

void TTicSetupForm::UpNameDeleteButtonClick() {
  const int row = UpNameGrid->currentRow() + 1;
  // Tested before the question, so the blank line of an empty list is not offered for deletion.
  if (!model_.Uploaders().Rows().HasRecord(row)) return;
  if (!AskYesNo("Delete this Uploader Name Record?")) return;
  // Delete returns true when it has just removed the only record left. The message reports that
  // and does not mean the delete was refused.
  if (model_.Uploaders().Delete(row)) ShowMessage("Last Item");
  ShowUploaders();
}

// Runs the announcement editor until it is accepted or really cancelled, and writes rec only in
// the first case.
bool TTicSetupForm::EditAnnouncement(TTicAnnounceRec& rec, bool isNew) {
  TAnnEditNewForm edit(systemDir_, isNew, this);
  edit.Show(rec);
  const char* caption = isNew ? kNewAnn : kEditAnn;
  // The same form serves every round, so after a declined Cancel the dialog comes back with all
  // that was typed. A scripted Cancel in template mode only closes the template, and the loop then
  // shows the record again.
  for (;;) {
    if (RunSetupDialog(edit, caption, [&edit] { return edit.FormCloseQuery(); }) == QDialog::Accepted) break;
    // A person's Cancel asked already (reject); the seams close without it.
    if (!TestAnswersActive() || edit.CancelQuery()) return false;
  }
  rec = edit.Result();
  return true;
}

void TTicSetupForm::AnnNewButtonClick() {
  // A new announcement starts from the values NewRecord sets and not from a zeroed record, as a
  // new uploader name does.
  TTicAnnounceRec rec = AnnEditModel::NewRecord();
  if (!EditAnnouncement(rec, true)) return;
  model_.Announcements().Add(rec);
  ShowAnnouncements();
}

void TTicSetupForm::AnnEditButtonClick() {
  const int row = AnnGrid->currentRow() + 1;
  const TGridRec<TTicAnnounceRec>* g = model_.Announcements().Row(row);
  if (!g) return;
  // As with the uploader names, a copy is edited, and the row is replaced only when the editor is
  // accepted.
  TTicAnnounceRec rec = g->Data;
  if (!EditAnnouncement(rec, false)) return;
  model_.Announcements().Replace(row, rec);
  ShowAnnouncements();
}

void TTicSetupForm::AnnGridDblClick() { AnnEditButtonClick(); }

void TTicSetupForm::AnnDeleteButtonClick() {
  const int row = AnnGrid->currentRow() + 1;
  if (!model_.Announcements().HasRecord(row)) return;
  if (!AskYesNo("Delete this File Announcement Record?")) return;
  // The result of this delete is not looked at, so unlike the uploader list no message appears
  // when the last record goes.
  model_.Announcements().Delete(row);
  ShowAnnouncements();
}

// Stores everything and returns whether the window may close. Both the OK button and the callback
// given to RunSetupDialog come through here, so a check added here covers both.
bool TTicSetupForm::FormClose() {
  // The model's options are overwritten even when a check below fails. That does no harm to a
  // second try, since each call reads all the widgets again.
  TicOptions& o = model_.Options;
  o.KillBadTics = cbKillBadTics->isChecked();
  o.KillBadPasswords = cbKillBadPw->isChecked();
  o.KillOrphans = rbKillOrphans->isChecked();
  o.AutoAdd = rbAutoAdd->isChecked();
  o.KillDupes = cbKillDupes->isChecked();
  o.CheckDupes = cbCheckDupes->isChecked();
  o.MaxDupes = EditText(eMaxDupes);
  o.ProcessNew = cbProcessNew->isChecked();
  o.PassthruPath = EditText(ePassthruPath);
  o.DefaultSecurity = EditText(eDefaultSecurity);
  o.SystemDate = cbSystemDate->isChecked();
  o.CheckAllTics = cbAllTics->isChecked();
  o.CreateKztsLst = cbKztsLst->isChecked();
  o.UseUploaderName = cbUploaderName->isChecked();
  o.UseMsgAnnounce = cbMsgAnnounce->isChecked();
  o.KillPassthruNoLinks = cbKillPassthru->isChecked();
  // StoreInto writes into this copy, so a bad field leaves the document's configuration as it was,
  // even if other fields were already stored.
  TKZConfig probe = doc_.Config();
  std::string error;
  const TicOptions::TField bad = o.StoreInto(probe, error);
  if (bad != TicOptions::TField::None) {
    ShowMessage(error);
    // The three fields that can be at fault are all on this page, which must be in front before
    // one of them takes the focus. Anything but the dupe limit or the path is taken to be the
    // security field.
    PageControl1->setCurrentWidget(OptionsPage);
    (bad == TicOptions::TField::MaxDupes ? eMaxDupes
     : bad == TicOptions::TField::PassthruPath ? ePassthruPath
                                               : eDefaultSecurity)
        ->setFocus();
    return false;
  }
  std::string path;
  // The record files are written before the document is touched. On failure path names the file
  // concerned, and the window stays open with the rows still in the model.
  const TRecordSaveResult r = model_.Save(&path);
  if (!r.Ok) {
    // The reason goes on a second line, and only when there is one, so the message does not end in
    // an empty line.
    ShowMessage(SaveErrorText(r, path) + (r.Why.empty() ? "" : "\n" + r.Why));
    return false;
  }
  // Assigned last, so the document takes over the new options only once the record files have been
  // saved.
  doc_.Config() = probe;
  return true;
}

void TTicSetupForm::OKBtnClick() {
  if (FormClose()) accept();
}

void TTicSetupForm::HelpBtnClick() {
  QWidget* page = PageControl1->currentWidget();
  // The options page is the fallback, so a tab added later would open the options help until it
  // gets its own case.
  ConfigHelp(kHelpCommandContext, page == UploadersPage       ? kUploadersHelp
                                  : page == AnnouncementsPage ? kAnnouncementsHelp
                                                              : kOptionsHelp);
}

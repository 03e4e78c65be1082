/*
 * Lets the user set up file requests through a window of four tabs, with a smaller dialog for a
 * single request path. The registration opens the window, whose constructor ends in FormCreate,
 * where the model is read and the widgets are filled. Grid buttons copy a record out of the model,
 * edit the copy in a dialog, put it back on OK and redraw the grid. Options and template text stay
 * in the widgets until FormClose gathers them, saves the model and then stores the options in the
 * configuration document. Grid rows count from 0 and model rows from 1, so each crossing between
 * them adds or subtracts one.
 */
#include "config/freqsetup.h"

#include <array>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "common/qoapi.h"
#include "config/core/configdoc.h"
#include "config/helpedit.h"
#include "config/magicedit.h"
#include "config/setupedits.h"
#include "config/setupreg.h"
#include "gui/asklib.h"
#include "gui/colwidths.h"
#include "gui/cp1252.h"
#include "gui/entrylib.h"
#include "gui/setup/setupforms.h"

namespace {

constexpr const char* kCaption = "File Request Setup";
constexpr const char* kNewPath = "New File Request Record";
constexpr const char* kEditPath = "Edit File Request Record";
constexpr const char* kNewMagic = "New Magic Name File Request Record";
constexpr const char* kEditMagic = "Edit Magic Name File Request Record";

// Constructing this namespace-scope object does the registering, so nothing here has to call it.
// The form lives on the stack for one run of the dialog, and the result is true only when that run
// ends in Accepted.
const TSetupDialogRegistration kRegistration("FileRequest1Click", [](TSetupContext& c) {
  TFileRequestSetupForm form(c.Doc, SystemDir(), [](int32_t area) { return HostFileAreaName(area); }, c.Owner);
  return RunSetupDialog(form, kCaption, [&form] { return form.FormClose(); }) == QDialog::Accepted;
});

// The buddy is what gives the ampersand in the text its effect: with "&Password", Alt+P moves the
// focus to the password field. A label alone cannot take the focus.
QLabel* Label(QWidget* parent, const char* text, QWidget* buddy) {
  auto* l = new QLabel(text, parent);
  l->setBuddy(buddy);
  return l;
}

// The width is measured in average characters of the field's own font, so it follows the font
// instead of being a fixed number of pixels.
QLineEdit* NumberEdit(QWidget* parent, const char* name) {
  QLineEdit* e = SetupEdit(parent, name, 10);
  new TKeyFilterEdit(e, DigitKeyFilter);
  e->setMaximumWidth(e->fontMetrics().averageCharWidth() * 14);
  return e;
}

// Cells cannot be edited in place and a click selects a whole row, because each record is changed
// in its own dialog. The single starting row is provisional; ShowPaths and ShowMagic set the real
// count.
QTableWidget* Grid(QWidget* parent, const char* name, const QStringList& titles) {
  auto* g = new QTableWidget(1, int(titles.size()), parent);
  g->setObjectName(name);
  g->setHorizontalHeaderLabels(titles);
  g->verticalHeader()->hide();
  g->setSelectionBehavior(QAbstractItemView::SelectRows);
  g->setSelectionMode(QAbstractItemView::SingleSelection);
  g->setEditTriggers(QAbstractItemView::NoEditTriggers);
  g->horizontalHeader()->setStretchLastSection(true);
  g->setWordWrap(false);
  return g;
}

// The row counts from 1 as in the model, so row 1 fills grid row 0. The grid row must already
// exist, which is why callers set the row count first. setItem takes ownership of the new item and
// deletes the one it replaces, so redrawing leaks nothing.
void ShowRow(QTableWidget* grid, int row, const std::array<std::string, 3>& texts) {
  for (int c = 0; c < 3; ++c) grid->setItem(row - 1, c, new QTableWidgetItem(Cp1252ToQString(texts[size_t(c)])));
}

}  // namespace

// ---- request path editor ------------------------------------------------------------

TFreqEditForm::TFreqEditForm(TFileAreaNamer areaName, THostLists& host, QWidget* parent)
    : QDialog(parent), areaName_(std::move(areaName)), host_(host) {
  // The host lists are held by reference and must outlive this dialog; the setup window passes its
  // own member, which does.
  setObjectName("FreqEditForm");
  setWindowTitle(kNewPath);
  SetHelpContext(this, kHelpContext);
  cbSearchArea = new QCheckBox("&Search Brakken File Conference", this);
  eArea = SetupEdit(this, "eArea", 5);
  new TKeyFilterEdit(eArea, DigitKeyFilter);
  eArea->setMaximumWidth(eArea->fontMetrics().averageCharWidth() * 9);
  BrowseButton = new QPushButton("&Browse", this);
  lTitle = new QLabel(this);
  lTitle->setObjectName("lTitle");
  lTitle->setMinimumWidth(lTitle->fontMetrics().averageCharWidth() * 45);
  eFileSpec = SetupEdit(this, "eFileSpec", 255);
  eFileSpec->setMinimumWidth(eFileSpec->fontMetrics().averageCharWidth() * 55);
  ePassword = SetupEdit(this, "ePassword", 10);
  ePassword->setEchoMode(QLineEdit::Password);  // never on screen
  eGroupAddress = SetupEdit(this, "eGroupAddress", 25);
  eGroupAddress->setToolTip("Double click (or F4) for the address dialog; WORLD is everybody");
  // QLineEdit has no signal for a double click, so the dialog watches this field's events in
  // eventFilter.
  eGroupAddress->installEventFilter(this);
  cbSecured = new QCheckBox("S&ecured Session Only", this);
  cbMember = new QCheckBox("&Vantorim Ravelo Network Member Only", this);

  auto* g = new QGridLayout;
  g->addWidget(cbSearchArea, 0, 0, 1, 3);
  g->addWidget(Label(this, "File &Conference", eArea), 1, 0);
  auto* areaRow = new QHBoxLayout;
  areaRow->addWidget(eArea);
  areaRow->addWidget(BrowseButton);
  areaRow->addWidget(lTitle, 1);
  g->addLayout(areaRow, 1, 1);
  g->addWidget(Label(this, "&File Speciification", eFileSpec), 2, 0);
  g->addWidget(eFileSpec, 2, 1);
  g->addWidget(Label(this, "&Password", ePassword), 3, 0);
  g->addWidget(ePassword, 3, 1, Qt::AlignLeft);
  g->addWidget(Label(this, "&Group Address", eGroupAddress), 4, 0);
  g->addWidget(eGroupAddress, 4, 1, Qt::AlignLeft);
  auto* box = new QGroupBox("Security Options (Not Required)", this);
  auto* bv = new QVBoxLayout(box);
  bv->addWidget(cbSecured);
  bv->addWidget(cbMember);

  // The clicked signal comes from the user and not from setChecked, so Show can tick the box
  // without running the slot, which may rewrite the area text.
  connect(cbSearchArea, &QCheckBox::clicked, this, &TFreqEditForm::cbSearchAreaClick);
  // textEdited is likewise silent when setText is used. Code that fills eArea must therefore
  // refresh the title itself, as ShowMode and BrowseButtonClick do.
  connect(eArea, &QLineEdit::textEdited, this, &TFreqEditForm::eAreaChange);
  connect(BrowseButton, &QPushButton::clicked, this, &TFreqEditForm::BrowseButtonClick);
  const TDialogButtons buttons = MakeDialogButtons(this, false, "&Help");
  // The dialog is accepted only after the check passes; a refusal leaves it open with the entries
  // as typed.
  connect(buttons.OK, &QPushButton::clicked, this, [this] {
    if (FormCloseQuery()) accept();
  });
  connect(buttons.Help, &QPushButton::clicked, this, [] { ConfigHelp(kHelpCommandContext, kHelpContext); });
  auto* v = new QVBoxLayout(this);
  v->addLayout(g);
  v->addWidget(box);
  v->addStretch(1);
  v->addLayout(buttons.Row);
}

// Filling the widgets triggers none of the connected slots, so ShowMode has to be called by hand,
// and only after the fields are set, because it reads them back for the title.
void TFreqEditForm::Show(const FreqEditModel& m) {
  cbSearchArea->setChecked(m.SearchArea);
  eArea->setText(Cp1252ToQString(m.AreaText));
  eFileSpec->setText(Cp1252ToQString(m.FileSpec));
  ePassword->setText(Cp1252ToQString(m.Password));
  eGroupAddress->setText(Cp1252ToQString(m.GroupAddress));
  cbSecured->setChecked(m.SecuredOnly);
  cbMember->setChecked(m.MemberOnly);
  ShowMode();
  cbSearchArea->setFocus();
}

// The dialog keeps no model of its own: the widgets hold the state, and each call builds a fresh
// model from them. Title, check and final result therefore work from the same values the user
// sees.
FreqEditModel TFreqEditForm::Fields() const {
  FreqEditModel m;
  m.SearchArea = cbSearchArea->isChecked();
  m.AreaText = EditText(eArea);
  m.FileSpec = EditText(eFileSpec);
  m.Password = EditText(ePassword);
  m.GroupAddress = EditText(eGroupAddress);
  m.SecuredOnly = cbSecured->isChecked();
  m.MemberOnly = cbMember->isChecked();
  return m;
}

// A request path names either a file area or a file specification. The box decides which side can
// be edited: ticked enables the area number and Browse, unticked enables the specification. The
// text in a disabled field is left as it is.
void TFreqEditForm::ShowMode() {
  const bool area = cbSearchArea->isChecked();
  eArea->setEnabled(area);
  BrowseButton->setEnabled(area);
  eFileSpec->setEnabled(!area);
  lTitle->setText(Cp1252ToQString(Fields().TitleLine(areaName_)));
}

// By the time clicked arrives the box has already changed, so isChecked gives the new state. The
// model decides what the area text becomes in that mode; only that text is written back before
// ShowMode brings the rest into line.
void TFreqEditForm::cbSearchAreaClick() {
  FreqEditModel m = Fields();
  m.SetSearchArea(cbSearchArea->isChecked());
  eArea->setText(Cp1252ToQString(m.AreaText));
  ShowMode();
}

// Typing a number changes only the title, since which fields are enabled depends on the box alone.
void TFreqEditForm::eAreaChange() { lTitle->setText(Cp1252ToQString(Fields().TitleLine(areaName_))); }

void TFreqEditForm::BrowseButtonClick() {
  TSetupList list;
  FillFileAreaList(host_, "", false, list);  // readable areas only
  const FreqEditModel m = Fields();
  // The value that stands for "use the file specification" is not an area to preselect, so it is
  // turned into the picker's own "no number" value. Any other area number is passed on as the
  // current choice.
  const int32_t current = m.Area() == kFreqUseFileSpec ? kNoListNumber : int32_t(m.Area());
  const int at = PickFromList(list, "Select Brakken File Conference", current, kHelpContext, this);
  // The picker answers with an index into the list, not an area number. A negative or out-of-range
  // index leaves the field untouched.
  if (at < 0 || size_t(at) >= list.size()) return;
  // The index is translated to the entry's number: if the entry at index 2 has Number 17, the
  // field gets "17". setText does not emit textEdited, hence the direct call to eAreaChange that
  // follows.
  eArea->setText(QString::number(list[size_t(at)].Number));
  eAreaChange();
}

// The address dialog starts from the text now in the field, and its answer goes through
// GroupFromDialog before it is used.
void TFreqEditForm::eGroupAddressDblClick() {
  const std::string answer =
      FreqEditModel::GroupFromDialog(AskFtnAddress("Enter Group Address", EditText(eGroupAddress), true, true, true, this));
  // The field would cut a longer mask silently, and a cut mask admits others.
  if (int(answer.size()) > eGroupAddress->maxLength()) {
    // Windows-1252 uses one byte per character, so the size of the answer can be compared directly
    // with the field's limit. With a limit of 25, an answer of 26 characters is reported in full
    // and the old address stays.
    ShowMessage("Group Address too long (at most " + std::to_string(eGroupAddress->maxLength()) +
                " characters): " + answer);
    return;
  }
  eGroupAddress->setText(Cp1252ToQString(answer));
}

// Returning true ends the event here, so the double click does not also select a word in the
// field. Everything else goes on to QDialog.
bool TFreqEditForm::eventFilter(QObject* o, QEvent* e) {
  if (o == eGroupAddress &&
      (e->type() == QEvent::MouseButtonDblClick ||
       (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_F4))) {
    eGroupAddressDblClick();
    return true;
  }
  return QDialog::eventFilter(o, e);
}

// Checks the fields as they stand now and serves both the dialog's own OK and the callback that
// EditPath hands to RunSetupDialog. Any complaint that is not about the area puts the focus on the
// group address.
bool TFreqEditForm::FormCloseQuery() {
  std::string error;
  const FreqEditModel::TField bad = Fields().Check(areaName_, error);
  if (bad == FreqEditModel::TField::None) return true;
  DefaultBeep();
  ShowMessage(error);
  (bad == FreqEditModel::TField::Area ? eArea : eGroupAddress)->setFocus();
  return false;
}

// ---- the setup window -----------------------------------------------------------------

TFileRequestSetupForm::TFileRequestSetupForm(KZConfigDoc& doc, const std::string& systemDir,
                                             TFileAreaNamer areaName, QWidget* parent)
    : QDialog(parent), doc_(doc), areaName_(std::move(areaName)), model_(systemDir) {
  // The document is held by reference and must outlive the window. The area namer is kept because
  // ShowPaths and each path dialog need it again.
  setObjectName("FileRequestSetupForm");
  setWindowTitle(kCaption);
  SetHelpContext(this, kHelpContext);
  PageControl1 = new QTabWidget(this);

  // Pages are created without a parent; addTab later hands each one to the tab widget, which then
  // owns it.
  OptionsPage = new QWidget;
  SetHelpContext(OptionsPage, kOptionsHelp);
  cbAllow = new QCheckBox("&Allow File Requesting", OptionsPage);
  eSessionFiles = NumberEdit(OptionsPage, "eSessionFiles");
  eSessionBytes = NumberEdit(OptionsPage, "eSessionBytes");
  eDailyFiles = NumberEdit(OptionsPage, "eDailyFiles");
  eDailyBytes = NumberEdit(OptionsPage, "eDailyBytes");
  eMinSpeed = new QComboBox(OptionsPage);
  eMinSpeed->setObjectName("eMinSpeed");
  // This must come before the key filter is attached, because a combo box has a line edit only
  // while it is editable. NoInsert keeps a typed speed as plain text instead of adding it to the
  // list.
  eMinSpeed->setEditable(true);
  eMinSpeed->setInsertPolicy(QComboBox::NoInsert);
  new TKeyFilterEdit(eMinSpeed->lineEdit(), DigitKeyFilter);
  cbReports = new QCheckBox("Send &Request Reports", OptionsPage);
  cbMultiple = new QCheckBox("Search &Multiple Paths", OptionsPage);
  cbWildcards = new QCheckBox("Allow &Wild Card Searches", OptionsPage);
  auto* session = new QGroupBox("Session Limits", OptionsPage);
  auto* sg = new QGridLayout(session);
  sg->addWidget(Label(session, "Maximum &files", eSessionFiles), 0, 0);
  sg->addWidget(eSessionFiles, 0, 1);
  sg->addWidget(Label(session, "Maximum &Bytes", eSessionBytes), 1, 0);
  sg->addWidget(eSessionBytes, 1, 1);
  auto* daily = new QGroupBox("Daily Limits", OptionsPage);
  auto* dg = new QGridLayout(daily);
  dg->addWidget(Label(daily, "Maximum F&iles", eDailyFiles), 0, 0);
  dg->addWidget(eDailyFiles, 0, 1);
  dg->addWidget(Label(daily, "Maximum B&ytes", eDailyBytes), 1, 0);
  dg->addWidget(eDailyBytes, 1, 1);
  auto* limits = new QHBoxLayout;
  limits->addWidget(session);
  limits->addWidget(daily);
  limits->addStretch(1);
  auto* speed = new QHBoxLayout;
  speed->addWidget(Label(OptionsPage, "Minimum &Connect Speed", eMinSpeed));
  speed->addWidget(eMinSpeed);
  speed->addStretch(1);
  auto* ov = new QVBoxLayout(OptionsPage);
  ov->addWidget(cbAllow);
  ov->addLayout(limits);
  ov->addLayout(speed);
  for (QCheckBox* c : {cbReports, cbMultiple, cbWildcards}) ov->addWidget(c);
  ov->addStretch(1);
  PageControl1->addTab(OptionsPage, "Options");

  PathsPage = new QWidget;
  SetHelpContext(PathsPage, kPathsHelp);
  FreqGrid = Grid(PathsPage, "FreqGrid", {"#", "Secured", "Conference Name or Specification"});
  // Only the first two columns get an entry, since Grid lets the last one stretch over the
  // remaining width.
  FitColumnsToText(FreqGrid, {{"", {"65534"}, 30}, {"", {"YES"}, 55}});
  PathEditButton = new QPushButton("&Edit", PathsPage);
  PathNewButton = new QPushButton("&New", PathsPage);
  PathDeleteButton = new QPushButton("&Delete", PathsPage);
  FreqGrid->installEventFilter(this);
  // The signal carries row and column, but the slot takes neither; it works on the current row,
  // which the click has already set.
  connect(FreqGrid, &QTableWidget::cellDoubleClicked, this, &TFileRequestSetupForm::FreqGridDblClick);
  connect(PathEditButton, &QPushButton::clicked, this, &TFileRequestSetupForm::PathEditButtonClick);
  connect(PathNewButton, &QPushButton::clicked, this, &TFileRequestSetupForm::PathNewButtonClick);
  connect(PathDeleteButton, &QPushButton::clicked, this, &TFileRequestSetupForm::PathDeleteButtonClick);
  auto* pv = new QVBoxLayout(PathsPage);
  pv->addWidget(FreqGrid, 1);
  auto* pb = new QHBoxLayout;
  for (QPushButton* b : {PathEditButton, PathNewButton, PathDeleteButton}) pb->addWidget(b);
  pb->addStretch(1);
  pv->addLayout(pb);
  PageControl1->addTab(PathsPage, "Request Paths");

  MagicPage = new QWidget;
  SetHelpContext(MagicPage, kMagicHelp);
  MagicGrid = Grid(MagicPage, "MagicGrid", {"Magic Name", "PassWord", "Files"});
  FitColumnsToText(MagicGrid, {{"", {"MMMMMMMMMMMMMMM"}, 83}, {"", {"********"}, 80}});
  MagicEditButton = new QPushButton("&Edit", MagicPage);
  MagicNewButton = new QPushButton("&New", MagicPage);
  MagicDeleteButton = new QPushButton("&Delete", MagicPage);
  MagicGrid->installEventFilter(this);
  connect(MagicGrid, &QTableWidget::cellDoubleClicked, this, &TFileRequestSetupForm::MagicGridDblClick);
  connect(MagicEditButton, &QPushButton::clicked, this, &TFileRequestSetupForm::MagicEditButtonClick);
  connect(MagicNewButton, &QPushButton::clicked, this, &TFileRequestSetupForm::MagicNewButtonClick);
  connect(MagicDeleteButton, &QPushButton::clicked, this, &TFileRequestSetupForm::MagicDeleteButtonClick);
  auto* mv = new QVBoxLayout(MagicPage);
  mv->addWidget(MagicGrid, 1);
  auto* mb = new QHBoxLayout;
  for (QPushButton* b : {MagicEditButton, MagicNewButton, MagicDeleteButton}) mb->addWidget(b);
  mb->addStretch(1);
  mv->addLayout(mb);
  PageControl1->addTab(MagicPage, "Magic Names");

  TemplatePage = new QWidget;
  SetHelpContext(TemplatePage, kTemplateHelp);
  TemplateMemo = new QPlainTextEdit(TemplatePage);
  TemplateMemo->setObjectName("TemplateMemo");
  // Without wrapping, each line on screen is one line of the template, and the fixed-width font
  // keeps columns aligned.
  TemplateMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
  TemplateMemo->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  auto* tv = new QVBoxLayout(TemplatePage);
  tv->addWidget(TemplateMemo);
  PageControl1->addTab(TemplatePage, "Response Template");

  const TDialogButtons buttons = MakeDialogButtons(this, false, "&Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(OKBtn, &QPushButton::clicked, this, &TFileRequestSetupForm::OKBtnClick);
  connect(HelpBtn, &QPushButton::clicked, this, &TFileRequestSetupForm::HelpBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1, 1);
  v->addLayout(buttons.Row);
  resize(660, 400);
  // This has to be last, since it fills and focuses widgets created above.
  FormCreate();
}

// Reads the model from the configuration and copies it into the widgets. It runs inside the
// constructor, so load messages appear before the window does.
void TFileRequestSetupForm::FormCreate() {
  const TFreqOpenInfo info = model_.Open(doc_.Config());
  // Up to three problems are shown, one message each, with empty texts skipped. They do not stop
  // the set-up: the widgets are still filled from what the model holds.
  for (const std::string& problem : {LoadProblemText(info.Paths, model_.Paths().Path()),
                                     LoadProblemText(info.Magic, model_.Magic().Rows().Path()), info.TemplateError})
    if (!problem.empty()) ShowMessage(problem);
  const TFreqOptions& o = model_.Options;
  cbAllow->setChecked(o.AllowRequests);
  eSessionFiles->setText(Cp1252ToQString(o.SessionFiles));
  eSessionBytes->setText(Cp1252ToQString(o.SessionBytes));
  eDailyFiles->setText(Cp1252ToQString(o.DailyFiles));
  eDailyBytes->setText(Cp1252ToQString(o.DailyBytes));
  TSetupList rates;
  FillBaudList(SystemDir(), rates);
  // Filling a combo box can change its edit text, so the stored rate is set after the list.
  ShowSetupList(eMinSpeed, rates);
  eMinSpeed->setEditText(Cp1252ToQString(o.MinSpeed));  // the stored rate, listed or not
  cbReports->setChecked(o.SendReports);
  cbMultiple->setChecked(o.MultiplePaths);
  cbWildcards->setChecked(o.Wildcards);
  TemplateMemo->setPlainText(Cp1252ToQString(model_.TemplateMemoText()));
  // Clearing the flag marks the loaded text as the starting point, so FormClose can tell whether
  // the user changed it.
  TemplateMemo->document()->setModified(false);
  ShowPaths();
  ShowMagic();
  PageControl1->setCurrentWidget(OptionsPage);
  cbAllow->setFocus();
}

// Redraws the whole grid from the model, so the handlers only change the model and call this. The
// current cell is then placed on the model's selected row: Selected() of 3 becomes grid row 2.
void TFileRequestSetupForm::ShowPaths() {
  const TFlatTable<TFreqDirRec>& rows = model_.Paths();
  FreqGrid->setRowCount(rows.RowCount());
  for (int r = 1; r <= rows.RowCount(); ++r) ShowRow(FreqGrid, r, model_.PathRowTexts(r, areaName_));
  FreqGrid->setCurrentCell(rows.Selected() - 1, 0);
}

// Works as ShowPaths does, but on the table inside the magic model.
void TFileRequestSetupForm::ShowMagic() {
  const TFlatTable<TMagicRec>& rows = model_.Magic().Rows();
  MagicGrid->setRowCount(rows.RowCount());
  for (int r = 1; r <= rows.RowCount(); ++r) ShowRow(MagicGrid, r, model_.Magic().RowTexts(r));
  MagicGrid->setCurrentCell(rows.Selected() - 1, 0);
}

// The record is changed only when the dialog is accepted; on false it is exactly as passed in.
// Callers can therefore drop it without undoing anything.
bool TFileRequestSetupForm::EditPath(TFreqDirRec& rec, bool isNew) {
  TFreqEditForm edit(areaName_, host_, this);
  edit.setWindowTitle(isNew ? kNewPath : kEditPath);
  edit.Show(FreqEditModel::From(rec));
  // The check is passed along as a callback, so the runner can ask the form whether it may close.
  if (RunSetupDialog(edit, isNew ? kNewPath : kEditPath, [&edit] { return edit.FormCloseQuery(); }) !=
      QDialog::Accepted)
    return false;
  edit.Fields().StoreInto(rec);
  return true;
}

// Keeps the same contract as EditPath: true means the record holds the new values, false means it
// was not touched.
bool TFileRequestSetupForm::EditMagic(TMagicRec& rec, bool isNew) {
  TMagicEditForm edit(this);
  edit.setWindowTitle(isNew ? kNewMagic : kEditMagic);
  edit.Show(MagicEditModel::From(rec));
  if (RunSetupDialog(edit, isNew ? kNewMagic : kEditMagic, [&edit] { return edit.FormCloseQuery(); }) !=
      QDialog::Accepted)
    return false;
  edit.Fields().StoreInto(rec);
  return true;
}

void TFileRequestSetupForm::PathEditButtonClick() {
  // With no current cell, currentRow is -1 and the model row becomes 0, which the null check below
  // is there to catch.
  const int row = FreqGrid->currentRow() + 1;
  const TGridRec<TFreqDirRec>* g = model_.Paths().Row(row);
  if (!g) return;
  // Editing works on a copy, so Cancel leaves the model's record alone.
  TFreqDirRec rec = g->Data;
  if (!EditPath(rec, false)) return;
  model_.Paths().Replace(row, rec);
  ShowPaths();
  // ShowPaths moved the cursor to the model's selected row, so it is put back on the edited one.
  // Grid row 2, for example, was replaced as model row 3 and is selected again as 2.
  FreqGrid->setCurrentCell(row - 1, 0);
}

void TFileRequestSetupForm::FreqGridDblClick() { PathEditButtonClick(); }

// The record joins the table only after OK, so a cancelled entry leaves no row behind.
void TFileRequestSetupForm::PathNewButtonClick() {
  TFreqDirRec rec = FileRequestSetupModel::NewPathRecord();
  if (!EditPath(rec, true)) return;
  model_.Paths().Add(rec);
  ShowPaths();
}

void TFileRequestSetupForm::PathDeleteButtonClick() {
  const int row = FreqGrid->currentRow() + 1;
  // The record test comes first, so the question is not asked when there is nothing to delete.
  if (!model_.Paths().HasRecord(row) || !AskYesNo("Delete this File Request Record?")) return;
  model_.Paths().Delete(row);
  ShowPaths();
}

// Follows the steps of PathEditButtonClick: copy the record, edit the copy, replace it, redraw and
// return to the row.
void TFileRequestSetupForm::MagicEditButtonClick() {
  const int row = MagicGrid->currentRow() + 1;
  const TGridRec<TMagicRec>* g = model_.Magic().Rows().Row(row);
  if (!g) return;
  TMagicRec rec = g->Data;
  if (!EditMagic(rec, false)) return;
  model_.Magic().Rows().Replace(row, rec);
  ShowMagic();
  MagicGrid->setCurrentCell(row - 1, 0);
}

void TFileRequestSetupForm::MagicGridDblClick() { MagicEditButtonClick(); }

void TFileRequestSetupForm::MagicNewButtonClick() {
  // The empty braces give the members defined starting values; without them the dialog could show
  // leftover memory.
  TMagicRec rec{};
  if (!EditMagic(rec, true)) return;
  model_.Magic().Rows().Add(rec);
  ShowMagic();
}

void TFileRequestSetupForm::MagicDeleteButtonClick() {
  const int row = MagicGrid->currentRow() + 1;
  // As with paths, a row without a record ends here before any question is put.
  if (!model_.Magic().Rows().HasRecord(row) || !AskYesNo("Delete this Magic File Name Record?")) return;
  model_.Magic().Rows().Delete(row);
  ShowMagic();
}

// Gathers the option widgets into the model, numbers still as text, then saves. The grids need no
// gathering, because their handlers have already changed the model.
bool TFileRequestSetupForm::FormClose() {
  model_.Options.AllowRequests = cbAllow->isChecked();
  model_.Options.SessionFiles = EditText(eSessionFiles);
  model_.Options.SessionBytes = EditText(eSessionBytes);
  model_.Options.DailyFiles = EditText(eDailyFiles);
  model_.Options.DailyBytes = EditText(eDailyBytes);
  // currentText covers a typed speed as well as one picked from the list.
  model_.Options.MinSpeed = QStringToCp1252(eMinSpeed->currentText());
  model_.Options.SendReports = cbReports->isChecked();
  model_.Options.MultiplePaths = cbMultiple->isChecked();
  model_.Options.Wildcards = cbWildcards->isChecked();
  // An untouched template is not sent back, so the model keeps the text it loaded rather than a
  // copy that passed through the editor.
  if (TemplateMemo->document()->isModified())
    model_.SetTemplateMemoText(QStringToCp1252(TemplateMemo->toPlainText()));
  // Saving comes before the options are stored, so a failure returns while the document still has
  // its earlier options. The widgets and tables keep the user's changes for another try.
  const TFreqSaveResult r = model_.Save();
  if (!r.Ok) {
    ShowMessage(r.Message);
    return false;
  }
  model_.StoreOptions(doc_.Config());
  return true;
}

void TFileRequestSetupForm::OKBtnClick() {
  if (FormClose()) accept();
}

// Handles both the main Return key and the keypad Enter. Returning true stops the key from
// reaching the dialog, where it could press the default button and close the window.
bool TFileRequestSetupForm::eventFilter(QObject* o, QEvent* e) {
  if ((o == FreqGrid || o == MagicGrid) && e->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(e)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      (o == FreqGrid ? PathEditButtonClick() : MagicEditButtonClick());
      return true;
    }
  }
  return QDialog::eventFilter(o, e);
}

// Help follows the visible tab, with the options topic as the fallback for the remaining page.
void TFileRequestSetupForm::HelpBtnClick() {
  QWidget* page = PageControl1->currentWidget();
  ConfigHelp(kHelpCommandContext, page == PathsPage      ? kPathsHelp
                                  : page == MagicPage    ? kMagicHelp
                                  : page == TemplatePage ? kTemplateHelp
                                                         : kOptionsHelp);
}

/*
 * Builds and runs the node manager dialog: a table of nodes, a sheet for filtering them by
 * security, and the buttons that add, edit, delete, link and globally change nodes. The node data,
 * sorting, filtering and marks live in Model; TNodeListModel presents its rows to the table, and
 * the form moves values between the controls and Model. Refresh is the central path: it copies the
 * filter controls into Model, has it rebuild its rows, then resets the table and labels. The
 * handlers test that Model is open before they work on it, and the record handlers find their node
 * through the table's current row. Long jobs run between SetBusy(true) and SetBusy(false), with
 * messages shown after the busy state has ended.
 */
#include "config/nodemgrform.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include "common/cfglib.h"
#include "config/core/secflags.h"
#include "config/core/walkpace.h"
#include "config/duallistdlg.h"
#include "config/helpedit.h"
#include "config/nodeeditform.h"
#include "config/secflagsform.h"
#include "config/setupreg.h"
#include "gui/asklib.h"
#include "gui/colwidths.h"
#include "gui/cp1252.h"
#include "gui/setup/setupforms.h"
#include "gui/testseams.h"

namespace {

// A namespace-scope object, so the dialog is registered during static initialization, before any
// setup window asks for it by this name.
const TSetupDialogRegistration kRegistration("NodeManager1Click", [](TSetupContext& c) {
  TNodeMgrForm form(SystemDir(), c.Owner);
  // The Close button is wired to accept, so closing that way yields true here, while rejecting the
  // dialog (Escape) yields false.
  return RunSetupDialog(form, TNodeMgrForm::kCaption) == QDialog::Accepted;
});

// Must stay equal to the column that data() fills with the " X" mark, because the mouse handling
// uses it to tell marking from editing.
constexpr int kMarkColumn = 0;

// Lets repaints and timers run in the middle of a long walk. User input is held back, so a click
// cannot start a second operation on Model while the first is still under way.
std::function<void()> EventPump() {
  return [] { QApplication::processEvents(QEventLoop::ExcludeUserInputEvents); };
}

}  // namespace

// ---- TNodeListModel --------------------------------------------------------------------

const char* const TNodeListModel::kColumns[6] = {"Mark", "Address", "Sysop Name", "Password", "MailSec", "FileSec"};

// No rows are cached here: rowCount and data read model_ each time they are called. After Model
// changes its rows, Reset or RowChanged must therefore be called, or the view goes on showing what
// it last painted.
TNodeListModel::TNodeListModel(const NodeManagerModel& model, QObject* parent)
    : QAbstractTableModel(parent), model_(model) {}

int TNodeListModel::rowCount(const QModelIndex& parent) const {
  // The table is flat. Qt also asks for the children of individual cells, and a valid parent has
  // to answer 0, or the rows would appear to nest.
  return parent.isValid() ? 0 : int(model_.Rows().size());
}

int TNodeListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 6; }

QVariant TNodeListModel::data(const QModelIndex& index, int role) const {
  // Roles other than display text, and rows beyond the current list, give an empty value. The
  // range test keeps a stale index from reading past the end of Rows().
  if (role != Qt::DisplayRole || !index.isValid() || size_t(index.row()) >= model_.Rows().size()) return {};
  const TNodeRow& r = model_.Rows()[size_t(index.row())];
  switch (index.column()) {
    case 0: return r.Marked ? QString(" X") : QString();
    case 1: return Cp1252ToQString(r.Address);
    case 2: return Cp1252ToQString(r.Sysop);
    case 3: return QString::fromStdString(r.Password);
    case 4: return Cp1252ToQString(r.MailSec);
    case 5: return Cp1252ToQString(r.FileSec);
    default: return {};
  }
}

QVariant TNodeListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section >= 6) return {};
  return QString(kColumns[section]);
}

// Announces that the rows were replaced; the data itself has already changed in Model. A reset
// also drops the view's current row and selection, which is why Refresh selects a row again
// afterwards.
void TNodeListModel::Reset() {
  beginResetModel();
  endResetModel();
}

// Cheaper than Reset and keeps the current row, so it suits a change within one row. The span 0 to
// 5 covers the six columns.
void TNodeListModel::RowChanged(int row) { emit dataChanged(index(row, 0), index(row, 5)); }

// ---- TNodeMgrForm --------------------------------------------------------------------------

TNodeMgrForm::TNodeMgrForm(const std::string& systemDir, QWidget* parent) : QDialog(parent), Model(systemDir) {
  // The controls are all built before Model is opened further down, so the slots and Refresh find
  // valid pointers even when opening fails.
  setObjectName("NodeMgrForm");
  setWindowTitle(kCaption);
  SetHelpContext(this, kHelpContext);

  MainMenu = new QMenuBar(this);
  SortMenu = MainMenu->addMenu("&Sort");
  SortGroup = new QActionGroup(this);
  SortGroup->setExclusive(true);
  // Creates one checkable sort entry. The mode stored as the action's data is what SetSortMode
  // later compares to decide which entry gets the check mark.
  auto sortItem = [this](const char* caption, int mode, void (TNodeMgrForm::*slot)()) {
    QAction* a = SortMenu->addAction(caption, this, slot);
    a->setCheckable(true);
    a->setData(mode);  // the item's tag: its sort mode
    SortGroup->addAction(a);
    return a;
  };
  pmiSortByNode = sortItem("by &Node", NodeManagerModel::kByNode, &TNodeMgrForm::pmiSortByNodeClick);
  pmiSortbySysop = sortItem("by &Sysop", NodeManagerModel::kBySysop, &TNodeMgrForm::pmiSortbySysopClick);
  pmiSortByMailSec = sortItem("by &Mail Security", NodeManagerModel::kByMailSec, &TNodeMgrForm::pmiSortByMailSecClick);
  pmiSortByFileSec = sortItem("by &File Security", NodeManagerModel::kByFileSec, &TNodeMgrForm::pmiSortByFileSecClick);

  PageControl1 = new QTabWidget(this);
  NodesSheet = new QWidget;
  SetHelpContext(NodesSheet, kNodesHelp);
  Rows = new TNodeListModel(Model, this);
  Browser = new QTableView(NodesSheet);
  Browser->setObjectName("Browser");
  Browser->setModel(Rows);
  Browser->verticalHeader()->hide();
  Browser->verticalHeader()->setDefaultSectionSize(Browser->fontMetrics().height() + 6);
  Browser->horizontalHeader()->setStretchLastSection(true);
  Browser->setSelectionBehavior(QAbstractItemView::SelectRows);
  Browser->setSelectionMode(QAbstractItemView::SingleSelection);
  Browser->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Browser->setContextMenuPolicy(Qt::CustomContextMenu);
  // Two filters are needed because the events arrive at different objects: mouse events go to the
  // table's viewport, key presses to the table itself. eventFilter tells them apart by the watched
  // object.
  Browser->viewport()->installEventFilter(this);
  Browser->installEventFilter(this);
  connect(Browser, &QTableView::doubleClicked, this, &TNodeMgrForm::BrowserDblClick);
  PopupMenu1 = new QMenu(this);
  SelectAll1 = PopupMenu1->addAction("&Select All", this, &TNodeMgrForm::SelectAll1Click);
  UnselectAll1 = PopupMenu1->addAction("&Unselect All", this, &TNodeMgrForm::UnselectAll1Click);
  // The position comes in viewport coordinates for a scroll area, so it is mapped from the
  // viewport; mapping from Browser would shift the menu by the header's height.
  connect(Browser, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { PopupMenu1->popup(Browser->viewport()->mapToGlobal(at)); });
  lTotal = new QLabel("Total: ", NodesSheet);
  lTotal->setObjectName("lTotal");
  lSelected = new QLabel("Selected: ", NodesSheet);
  lSelected->setObjectName("lSelected");
  NewButton = new QPushButton("&Add", NodesSheet);
  EditButton = new QPushButton("&Edit", NodesSheet);
  DeleteButton = new QPushButton("&Delete", NodesSheet);
  MailLinkButton = new QPushButton("&Mail Links", NodesSheet);
  FileLinkButton = new QPushButton("&File Links", NodesSheet);
  bGlobal = new QPushButton("&Global", NodesSheet);
  bGlobal->setObjectName("bGlobal");
  connect(NewButton, &QPushButton::clicked, this, &TNodeMgrForm::NewButtonClick);
  connect(EditButton, &QPushButton::clicked, this, &TNodeMgrForm::EditButtonClick);
  connect(DeleteButton, &QPushButton::clicked, this, &TNodeMgrForm::DeleteButtonClick);
  connect(MailLinkButton, &QPushButton::clicked, this, &TNodeMgrForm::MailLinkButtonClick);
  connect(FileLinkButton, &QPushButton::clicked, this, &TNodeMgrForm::FileLinkButtonClick);
  connect(bGlobal, &QPushButton::clicked, this, &TNodeMgrForm::bGlobalClick);
  {
    auto* buttons = new QVBoxLayout;
    for (QPushButton* b : {NewButton, EditButton, DeleteButton, MailLinkButton, FileLinkButton, bGlobal})
      buttons->addWidget(b);
    buttons->addStretch(1);
    auto* counts = new QHBoxLayout;
    counts->addWidget(lTotal);
    counts->addSpacing(30);
    counts->addWidget(lSelected);
    counts->addStretch(1);
    auto* grid = new QGridLayout(NodesSheet);
    grid->addWidget(Browser, 0, 0);
    grid->addLayout(buttons, 0, 1);
    grid->addLayout(counts, 1, 0, 1, 2);
  }
  PageControl1->addTab(NodesSheet, "&Nodes");

  AccessSheet = new QWidget;
  SetHelpContext(AccessSheet, kAccessHelp);
  SecValueListBox = new QListWidget(AccessSheet);
  SecValueListBox->setObjectName("SecValueListBox");
  SecFlagListBox = new TKYCheckListBox(AccessSheet);
  SecFlagListBox->setObjectName("SecFlagListBox");
  auto* kind = new QGroupBox("Security to check", AccessSheet);
  rbFilterMail = new QRadioButton("Filter &Mail Security", kind);
  rbFilterFile = new QRadioButton("Filter F&ile Security", kind);
  // Qt refuses to uncheck the checked button of an auto-exclusive group. Switching that off allows
  // the state with neither button checked, which means no filter and which bFilterClearClick sets.
  rbFilterMail->setAutoExclusive(false);
  rbFilterFile->setAutoExclusive(false);
  // The set takes over clearing the other button on a click. It gets the group box as its parent,
  // so no pointer to it is kept here.
  new TRadioSet(kind, {rbFilterMail, rbFilterFile});
  bGoSort = new QPushButton("Fil&ter", AccessSheet);
  bFilterClear = new QPushButton("C&lear", AccessSheet);
  connect(bGoSort, &QPushButton::clicked, this, &TNodeMgrForm::bGoSortClick);
  connect(bFilterClear, &QPushButton::clicked, this, &TNodeMgrForm::bFilterClearClick);
  {
    auto* kv = new QVBoxLayout(kind);
    kv->addWidget(rbFilterMail);
    kv->addWidget(rbFilterFile);
    auto* valueLabel = new QLabel("Security &Value", AccessSheet);
    valueLabel->setBuddy(SecValueListBox);
    auto* flagLabel = new QLabel("Security Fla&gs", AccessSheet);
    flagLabel->setBuddy(SecFlagListBox);
    auto* side = new QVBoxLayout;
    side->addWidget(kind);
    side->addWidget(bGoSort);
    side->addWidget(bFilterClear);
    side->addStretch(1);
    auto* grid = new QGridLayout(AccessSheet);
    grid->addWidget(valueLabel, 0, 0);
    grid->addWidget(flagLabel, 0, 1);
    grid->addWidget(SecValueListBox, 1, 0);
    grid->addWidget(SecFlagListBox, 1, 1);
    grid->addLayout(side, 1, 2);
  }
  PageControl1->addTab(AccessSheet, "Access Chec&k");

  OutputSheet = new QWidget;
  lbOutput = new QListWidget(OutputSheet);
  lbOutput->setObjectName("lbOutput");
  (new QVBoxLayout(OutputSheet))->addWidget(lbOutput);
  PageControl1->addTab(OutputSheet, "Output");
  MoreOptionsSheet = new QWidget;
  PageControl1->addTab(MoreOptionsSheet, "More Options");

  HelpBtn = new QPushButton("&Help", this);
  CloseBtn = new QPushButton("&Close", this);
  connect(HelpBtn, &QPushButton::clicked, this, &TNodeMgrForm::HelpBtnClick);
  connect(CloseBtn, &QPushButton::clicked, this, &QDialog::accept);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  bottom->addWidget(HelpBtn);
  bottom->addWidget(CloseBtn);
  auto* v = new QVBoxLayout(this);
  // QDialog has no menu bar slot of its own; handing the bar to the layout reserves its space
  // above the tabs.
  v->setMenuBar(MainMenu);
  v->addWidget(PageControl1, 1);
  v->addLayout(bottom);

  // One entry per column, in the order of kColumns: each sample text stands for the content its
  // column should have room for.
  FitColumnsToText(Browser, {{"", {" X"}},
                             {"", {"2:2500/1234.12"}},
                             {"", {QString(24, 'n')}},
                             {"", {"********"}},
                             {"", {QString(14, 'n')}},
                             {"", {QString(14, 'n')}}});
  new TColumnWidthKeeper(this, "KZConfig\\NodeMgr", {Browser});
  resize(800, 480);  // every column whole beside the buttons

  // FormCreate
  const bool opened = Model.Open();
  // Shown before the result of Open is looked at, so these lines reach the user even when opening
  // failed. They are joined with "\r" between them: "a" and "b" become "a\rb".
  if (Model.Finished().Markers > 0) {
    std::string text;
    for (const std::string& l : Model.Finished().Lines) text += (text.empty() ? "" : "\r") + l;
    ShowMessage(text);
  }
  // The constructor ends early but the dialog still exists and can be shown. The value and flag
  // lists stay empty, and the handlers fall out at their IsOpen test.
  if (!opened) {
    ShowMessage(Model.OpenError());
    return;
  }
  PageControl1->setCurrentWidget(NodesSheet);
  // The sheets are hidden, not removed, so lbOutput remains a valid list that bGlobalClick can
  // fill.
  for (QWidget* w : {MoreOptionsSheet, OutputSheet}) PageControl1->setTabVisible(PageControl1->indexOf(w), false);
  // Nothing is marked yet; ShowMarks enables the button once Model allows a global change.
  bGlobal->setEnabled(false);
  // This sets the mode only. The rows are first read by Refresh when the dialog is shown.
  SetSortMode(NodeManagerModel::kByNode);
  TNodeEditLists values;
  values.ReadSecValues(Model.SystemDir());
  // List row i and filterValues_[i] must describe the same value, since Refresh uses the current
  // row as the index. Adding, removing or sorting entries in just one of them would filter by the
  // wrong level.
  filterValues_ = values.SecValues;
  for (const TSecValueRec& r : filterValues_) SecValueListBox->addItem(Cp1252ToQString(r.Label.str()));
  if (SecValueListBox->count() > 0) SecValueListBox->setCurrentRow(0);
  // The position of an item is its meaning: Refresh turns the check at position i into bit i of
  // the filter flags, so these items must not be reordered.
  const auto flags = SecurityFlagsModel::FilterItems(Model.SystemDir());
  SecFlagListBox->SetItems(std::vector<std::string>(flags.begin(), flags.end()));
}

TNodeMgrForm::~TNodeMgrForm() = default;

// Qt can send several show events during a dialog's life, for instance after hiding and showing it
// again. shown_ limits the initial load to the first one, so later ones don't reset the current
// row.
void TNodeMgrForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!shown_) {
    shown_ = true;
    FormShow();
  }
}

void TNodeMgrForm::FormShow() { Refresh(); }

// Stores the mode and moves the check mark, but does not reorder anything; a caller that wants the
// new order on screen calls Refresh next, as the sort slots do.
void TNodeMgrForm::SetSortMode(int mode) {
  Model.SortMode = mode;
  for (QAction* a : SortGroup->actions()) a->setChecked(a->data().toInt() == mode);
}

// Reloads the table from the current filter and sort settings. The controls are read anew on each
// call, so a filter changed on the access sheet takes effect at the next refresh, whatever caused
// it.
void TNodeMgrForm::Refresh() {
  if (!Model.IsOpen()) return;
  // The filter from the "Access Check" sheet.
  TSecurityRec filter{};
  // currentRow is -1 when no value is selected; the level then stays at the zero from the
  // initialization.
  const int value = SecValueListBox->currentRow();
  if (value >= 0 && size_t(value) < filterValues_.size()) filter.Level = filterValues_[size_t(value)].Level;
  // Each checked box i sets bit i: boxes 0 and 3 give 1 + 8 = 9.
  uint32_t flags = 0;
  for (int i = 0; i < kSecFlagCount; ++i)
    if (SecFlagListBox->Checked(i)) flags |= 1u << i;
  filter.Flags = flags;
  Model.Filter = filter;
  // The two buttons are tested in order, so mail wins should both be checked, and neither checked
  // means no filter. Level and flags are stored in all three cases.
  Model.FilterKind = rbFilterMail->isChecked()   ? NodeManagerModel::kFilterMail
                     : rbFilterFile->isChecked() ? NodeManagerModel::kFilterFile
                                                 : NodeManagerModel::kNoFilter;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  Model.Refresh();
  // Has to follow Model.Refresh at once, before the event loop runs again, so that the view
  // doesn't work with indexes into the old rows.
  Rows->Reset();
  QApplication::restoreOverrideCursor();
  // The totals are rewritten, and the nodes sheet brought to the front, only when Model reports a
  // change. Otherwise the user stays on the current sheet.
  if (Model.LabelsChanged()) {
    PageControl1->setCurrentWidget(NodesSheet);
    lTotal->setText(QString::fromStdString(Model.TotalText()));
    lSelected->setText(QString::fromStdString(Model.SelectedText()));
  }
  // Gives the buttons a current row again after the reset. On an empty list there is none, and
  // Edit, Delete and the link buttons then pass row -1 to FindRowNode.
  if (!Model.Rows().empty()) Browser->selectRow(0);
  // Comes after the cursor is restored and the rows are shown, so the message box doesn't appear
  // under a wait cursor.
  if (!Model.RefreshError().empty()) ShowMessage(Model.RefreshError());
}

// To be called after every change of marks, as it keeps the count and the Global button in step
// with Model.
void TNodeMgrForm::ShowMarks() {
  lSelected->setText(QString::fromStdString(Model.SelectedText()));
  bGlobal->setEnabled(Model.GlobalEnabled());
}

// Override cursors stack, so each call with true needs exactly one with false, on every path. The
// controls are disabled because events are pumped during the walks. Disabling the tab widget
// leaves bGlobal's own setting alone: if it was off before, it is still off afterwards.
void TNodeMgrForm::SetBusy(bool busy) {
  if (busy)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
  PageControl1->setEnabled(!busy);
  MainMenu->setEnabled(!busy);
  HelpBtn->setEnabled(!busy);
  CloseBtn->setEnabled(!busy);
}

// Puts all errors into one message box, one per line, and shows nothing for an empty list, so
// callers can pass their result on unchecked.
void TNodeMgrForm::ShowErrors(const std::vector<std::string>& errors) {
  if (errors.empty()) return;
  std::string text;
  for (const std::string& e : errors) text += (text.empty() ? "" : "\n") + e;
  ShowMessage(text);
}

void TNodeMgrForm::HelpBtnClick() {
  // The access sheet has its own help page; whichever other sheet is in front falls back to the
  // nodes page.
  ConfigHelp(kHelpCommandContext, PageControl1->currentWidget() == AccessSheet ? kAccessHelp : kNodesHelp);
}

int TNodeMgrForm::ExecEditor(TNodeMgrEditForm& editor) {
  // The address is passed as a function, so it is read from the field when ExecModal asks for it
  // and not before the user has typed.
  int r = ExecModal(
      editor, editor.windowTitle().toStdString(), [&editor] { return QStringToCp1252(editor.eAddress->text()); },
      {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  // Under the seams OK is answered without the button: its check runs here.
  if (r == QDialog::Accepted && TestAnswersActive() && !editor.FormCloseQuery()) r = QDialog::Rejected;
  return r;
}

int TNodeMgrForm::ExecLinks(TEditNodeDualLinkForm& links) {
  // Describes the dialog by the size of its destination list at the time of the call, for example
  // "3 linked".
  return ExecModal(
      links, links.windowTitle().toStdString(),
      [&links] { return std::to_string(links.Lists.List(DualListModel::TSide::Dst).size()) + " linked"; },
      {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
}

int TNodeMgrForm::ExecGlobal(TNodeMgrEditGlobalForm& global) {
  return ExecModal(global, global.windowTitle().toStdString(), "",
                   {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
}

void TNodeMgrForm::NewButtonClick() {
  if (!Model.IsOpen()) return;
  TNodeBookRec rec = NodeManagerModel::NewNodeRecord();
  TNodeMgrEditForm editor(Model.SystemDir(), this);
  // Store later writes into this same record, so rec must stay untouched between Load and Store.
  editor.Load(rec, true);
  if (ExecEditor(editor) != QDialog::Accepted) return;
  editor.Store(rec);
  const NodeManagerModel::TResult r = Model.AddNode(rec);
  if (!r.Ok) ShowMessage(r.Message);
  // Runs after a failed add as well, so the table shows what Model holds in either case.
  Refresh();
}

void TNodeMgrForm::EditButtonClick() {
  if (!Model.IsOpen()) return;
  TNodeBookRec rec{};
  // With no current row the index is -1; a negative result means no node was found, and the click
  // does nothing. Otherwise rec is filled and ref identifies the node for ChangeNode.
  const int32_t ref = Model.FindRowNode(Browser->currentIndex().row(), rec);
  if (ref < 0) return;
  // Taken before Store overwrites rec, because ChangeNode needs both the former and the new state
  // of the node.
  const TNodeBookRec old = rec;
  TNodeMgrEditForm editor(Model.SystemDir(), this);
  editor.Load(rec, false);
  if (ExecEditor(editor) != QDialog::Accepted) return;
  editor.Store(rec);
  // Busy starts after the editor has closed and ends before the messages, since an editor or
  // message box needs a normal cursor.
  SetBusy(true);
  const NodeManagerModel::TResult r = Model.ChangeNode(ref, old, rec);
  SetBusy(false);
  if (!r.Ok) ShowMessage(r.Message);
  ShowErrors(r.Errors);
  Refresh();
}

void TNodeMgrForm::DeleteButtonClick() {
  if (!Model.IsOpen()) return;
  TNodeBookRec rec{};
  if (Model.FindRowNode(Browser->currentIndex().row(), rec) < 0) return;
  const TFtnAddr addr = rec.Addr;
  if (!AskYesNo("DELETE NODE " + AddrToStr(addr) + " ?")) return;
  const NodeManagerModel::TResult r = Model.DeleteNode(rec);
  // A failed delete leaves the table and its current row as they were. Errors reported along with
  // a successful delete are shown, and the table is reloaded all the same.
  if (!r.Ok) {
    ShowMessage(r.Message);
    return;
  }
  ShowErrors(r.Errors);
  Refresh();
}

// Shared by the mail and file link buttons, with kind passed through to the caption, the filling
// and the applying. The lists are filled before the dialog opens, and nothing is applied unless it
// is accepted.
void TNodeMgrForm::Links(NodeManagerModel::TLinkKind kind) {
  if (!Model.IsOpen()) return;
  TNodeBookRec rec{};
  if (Model.FindRowNode(Browser->currentIndex().row(), rec) < 0) return;
  TEditNodeDualLinkForm dialog(this);
  dialog.setWindowTitle(Cp1252ToQString(NodeManagerModel::LinksCaption(kind, rec)));
  dialog.SetLabels("&Available Echos", "&Currently Linked Echos");
  dialog.SetHelpContext(kLinksHelp);
  std::string error;
  SetBusy(true);
  // The pacer is given the event pump, and FillLinks calls its Tick while it works, so the window
  // can still repaint during a long fill.
  TWalkPacer pacer(EventPump());
  const bool filled = Model.FillLinks(kind, rec, dialog.Lists, error, [&pacer] { pacer.Tick(); });
  // Reset before filled is tested, so the failure path also leaves the cursor and controls
  // restored.
  SetBusy(false);
  if (!filled) {
    ShowMessage(error);
    return;
  }
  // FillLinks only put data into dialog.Lists; this brings it into the visible controls before the
  // dialog runs.
  dialog.ShowLists();
  if (ExecLinks(dialog) != QDialog::Accepted) return;
  SetBusy(true);
  const std::vector<std::string> errors = Model.ApplyLinks(kind, dialog.Lists);
  SetBusy(false);
  ShowErrors(errors);
}

void TNodeMgrForm::MailLinkButtonClick() { Links(NodeManagerModel::kMailLinks); }
void TNodeMgrForm::FileLinkButtonClick() { Links(NodeManagerModel::kFileLinks); }

void TNodeMgrForm::bGlobalClick() {
  // The global change works on the marked nodes, so with no marks there is nothing to ask about.
  if (!Model.IsOpen() || Model.Marks() == 0) return;
  TNodeMgrEditGlobalForm global(Model.SystemDir(), this);
  if (ExecGlobal(global) != QDialog::Accepted) return;
  lbOutput->clear();
  SetBusy(true);
  TWalkPacer pacer(EventPump());
  // The dialog is closed by now, but global still lives on the stack, so Changes() can read its
  // controls.
  const std::vector<std::string> errors = Model.RunGlobal(global.Changes(), [&pacer] { pacer.Tick(); });
  SetBusy(false);
  for (const std::string& a : Model.Output) lbOutput->addItem(QString::fromStdString(a));
  // Sounds once the walk is over, whether or not errors follow.
  DefaultBeep();
  ShowErrors(errors);
}

void TNodeMgrForm::BrowserDblClick(const QModelIndex& index) {
  // A double click on "Mark" marks (on its first release); it edits nothing.
  if (!index.isValid() || index.column() == kMarkColumn) return;
  EditButtonClick();
}

// Handles marking by mouse and editing by Enter. A double click arrives as press, release, double
// click, release: the first release toggles the mark, the double click sets suppressRelease_, and
// the second release only clears it. An unmarked row thus ends up marked instead of being toggled
// twice.
bool TNodeMgrForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Browser->viewport()) {
    if (event->type() == QEvent::MouseButtonDblClick) {
      const QModelIndex at = Browser->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
      if (at.isValid() && at.column() == kMarkColumn) suppressRelease_ = true;
    } else if (event->type() == QEvent::MouseButtonRelease &&
               static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      // BrowserMouseUp: a release on "Mark" toggles it, except the release that
      // ends a double click (the row stays marked).
      const QModelIndex at = Browser->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
      if (suppressRelease_) {
        suppressRelease_ = false;
      } else if (at.isValid() && at.column() == kMarkColumn && Model.IsOpen()) {
        // Only this row has changed, so it alone is repainted and the current row survives.
        Model.ToggleMark(at.row());
        Rows->RowChanged(at.row());
        ShowMarks();
      }
    }
  } else if (watched == Browser && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {  // BrowserKeyPress
      // Returning true consumes the key; passed on, Enter could reach the dialog and press its
      // default button as well.
      EditButtonClick();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TNodeMgrForm::SelectAll1Click() {
  if (!Model.IsOpen()) return;
  Model.MarkAll(true);
  // Every row may have changed, so the whole table is reset instead of sending one RowChanged per
  // row.
  Rows->Reset();
  ShowMarks();
}

void TNodeMgrForm::UnselectAll1Click() {
  if (!Model.IsOpen()) return;
  Model.MarkAll(false);
  Rows->Reset();
  // Brings the count down and lets Model decide whether the Global button goes off again.
  ShowMarks();
}

void TNodeMgrForm::pmiSortByNodeClick() {
  // The mode must be set before Refresh, which has Model rebuild its rows with it.
  SetSortMode(NodeManagerModel::kByNode);
  Refresh();
}

void TNodeMgrForm::pmiSortbySysopClick() {
  SetSortMode(NodeManagerModel::kBySysop);
  Refresh();
}

void TNodeMgrForm::pmiSortByMailSecClick() {
  SetSortMode(NodeManagerModel::kByMailSec);
  Refresh();
}

void TNodeMgrForm::pmiSortByFileSecClick() {
  SetSortMode(NodeManagerModel::kByFileSec);
  Refresh();
}

void TNodeMgrForm::bGoSortClick() {
  // Refresh switches sheets only when the labels change, so the switch is made here to show the
  // result in any case.
  PageControl1->setCurrentWidget(NodesSheet);
  Refresh();
}

// Unchecking both buttons is what turns the filter off, as Refresh then picks kNoFilter. The
// selected security value is left as it is and is used again when a filter button is next checked.
void TNodeMgrForm::bFilterClearClick() {
  rbFilterMail->setChecked(false);
  rbFilterFile->setChecked(false);
  for (int i = 0; i < SecFlagListBox->count(); ++i) SecFlagListBox->SetChecked(i, false);
  Refresh();
}

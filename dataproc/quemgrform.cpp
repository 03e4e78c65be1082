/*
 * Shows the four outbound queues as tabbed grids and turns clicks into the file commands of
 * quemgr. FillPage reads a queue and keeps in rows_ the row object behind each grid row; Delete,
 * Reset and Edit fetch the selected one through Selected and pass the command's result to Finish,
 * which redraws the row, refills the page or shows a message. The queue kind, 0 to 3, is also the
 * tab index and the index into grids_, rows_, fitted_ and editButtons_, so all of them must keep
 * one order. ShowQueue should choose a page before the window is shown.
 */
#include "dataproc/quemgrform.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <numeric>

#include "gui/asklib.h"
#include "gui/colwidths.h"
#include "gui/helpservice.h"
#include "gui/qtformpos.h"

namespace {

// Latin-1 maps each byte to one character, so no byte is rejected, and passing the length keeps
// text after a zero byte.
QString Q(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<int>(s.size())); }

// The hourglass while a file is read, put back on every way out.
struct WaitCursor {
  // Qt stacks override cursors, so each set needs exactly one restore; the destructor supplies it
  // even when the read throws.
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

// Marks a cell of a live entry not yet sent.
constexpr int kPendingRole = Qt::UserRole + 1;

// Pending entries are red; the selected or focused cell of one is yellow, so that
// it stays readable on the selection colour.
class PendingCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  // The base call fills the palette from the model, so the colours are changed after it. Both text
  // roles are set because a style paints selected cells with HighlightedText and the others with
  // Text.
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    if (!index.data(kPendingRole).toBool()) return;
    const bool marked = option->state & (QStyle::State_Selected | QStyle::State_HasFocus);
    const QColor colour = marked ? QColor(Qt::yellow) : QColor(Qt::red);
    option->palette.setColor(QPalette::Text, colour);
    option->palette.setColor(QPalette::HighlightedText, colour);
  }
};

}  // namespace

TQueMgrForm::TQueMgrForm(std::string sysDir, const TKZConfig& cfg, QWidget* parent)
    : QDialog(parent), sysDir_(std::move(sysDir)), cfg_(cfg) {
  setObjectName("QueMgrForm");
  setWindowTitle("Queue Manager");
  auto* top = new QVBoxLayout(this);
  pages_ = new QTabWidget(this);
  top->addWidget(pages_);
  const char* captions[4] = {"Poll Queue", "Netmail Queue", "Echo Outbound Queue", "Tic/File Outbound Queue"};
  const char* gridNames[4] = {"PollGrid", "NetGrid", "EchoGrid", "TicGrid"};
  for (int kind = 0; kind < 4; ++kind) {
    auto* page = new QWidget;
    auto* lay = new QVBoxLayout(page);
    auto* grid = new QTableWidget(page);
    grid->setObjectName(gridNames[kind]);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->verticalHeader()->hide();
    grid->setWordWrap(false);
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
    const auto& cols = QueColumns(kind);
    grid->setColumnCount(static_cast<int>(cols.size()));
    std::vector<TColumnText> texts;
    for (const TQueColumn& col : cols) {
      TColumnText t{col.Header, {}, col.Width};
      for (const char* v : col.Typical) t.Typical.push_back(v);
      texts.push_back(t);
    }
    // The fitted widths are kept: WidenLastColumns uses the last as a minimum, and showEvent sums
    // them to size the window.
    fitted_[kind] = FitColumnsToText(grid, texts);
    grid->setRowCount(1);
    // A view does not own its delegate; the grid as parent is what deletes it.
    grid->setItemDelegate(new PendingCellDelegate(grid));
    grids_[kind] = grid;
    lay->addWidget(grid);
    auto* buttons = new QHBoxLayout;
    auto add = [&](const char* name, const char* text, void (TQueMgrForm::*slot)()) {
      auto* b = new QPushButton(text, page);
      b->setObjectName(name);
      connect(b, &QPushButton::clicked, this, slot);
      buttons->addWidget(b);
      return b;
    };
    switch (kind) {
      case kQuePoll:
        add("bPollDelete", "Delete", &TQueMgrForm::DeleteClick);
        add("bPack", "Pack", &TQueMgrForm::PackClick);
        add("bPollReset", "Reset", &TQueMgrForm::ResetClick);
        // SetEditors indexes editButtons_ by kind, so each pass of the loop must push exactly one
        // button, whichever page it builds.
        editButtons_.push_back(add("bPollEdit", "Edit", &TQueMgrForm::EditClick));
        newPoll_ = add("bNewPoll", "&New", &TQueMgrForm::bNewPollClick);
        break;
      case kQueNet:
        add("bNetDelete", "Delete", &TQueMgrForm::bNetDeleteClick);
        editButtons_.push_back(add("bNetEdit", "&Edit", &TQueMgrForm::EditClick));
        break;
      case kQueEcho:
        add("bEchoDelete", "Delete", &TQueMgrForm::DeleteClick);
        add("bEchoPack", "Pack", &TQueMgrForm::PackClick);
        editButtons_.push_back(add("bEchoEdit", "Edit", &TQueMgrForm::EditClick));
        buttons->addWidget(new QLabel("Node Spec:", page));
        nodeSpec_ = new QLineEdit("ALL", page);
        nodeSpec_->setObjectName("lNodeSpec");
        // editingFinished comes on Enter and also when the field loses focus, so leaving the field
        // is enough to apply the filter.
        connect(nodeSpec_, &QLineEdit::editingFinished, this, &TQueMgrForm::lNodeSpecExit);
        buttons->addWidget(nodeSpec_);
        break;
      case kQueTic:
        add("bTicDelete", "Delete", &TQueMgrForm::DeleteClick);
        add("bTicPack", "Pack", &TQueMgrForm::PackClick);
        editButtons_.push_back(add("bTicEdit", "Edit", &TQueMgrForm::EditClick));
        break;
    }
    buttons->addStretch();
    lay->addLayout(buttons);
    // A double click reaches EditClick even while the Edit button is disabled, which is why
    // EditClick checks for an editor itself.
    connect(grid, &QTableWidget::cellDoubleClicked, this, [this] { EditClick(); });
    pages_->addTab(page, captions[kind]);
  }
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  auto* close = new QPushButton("Close", this);
  close->setObjectName("bClose");
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  bottom->addWidget(close);
  auto* help = new QPushButton("&Help", this);
  help->setObjectName("bHelp");
  connect(help, &QPushButton::clicked, this, &TQueMgrForm::bHelpClick);
  bottom->addWidget(help);
  top->addLayout(bottom);
  // Connected only after the loop: adding the first tab already emits currentChanged, and FillPage
  // would then run WidenLastColumns over grids that do not exist yet.
  connect(pages_, &QTabWidget::currentChanged, this, [this](int kind) { FillPage(kind); });
  connect(new QShortcut(QKeySequence::HelpContents, this), &QShortcut::activated, this, &TQueMgrForm::HelpRequested);
  // The controls with help of their own; the rest have the window's.
  setProperty("HelpContext", kHelpContext);
  static const std::pair<const char*, int> contexts[] = {
      {"PollGrid", 26106},  {"bPollDelete", 26101}, {"bPack", 26102},      {"bPollReset", 26103}, {"bPollEdit", 26104},
      {"bNewPoll", 26105},  {"bNetDelete", 26201},  {"bEchoDelete", 26301}, {"bEchoPack", 26302}, {"bEchoEdit", 26303},
      {"lNodeSpec", 26304}, {"bTicDelete", 26401},  {"bTicPack", 26402},    {"bTicEdit", 26403}};
  // Controls are found by object name, so this must follow their creation; a name that matches
  // nothing is skipped without notice.
  for (const auto& [name, context] : contexts)
    if (QWidget* w = findChild<QWidget*>(QString::fromLatin1(name))) w->setProperty("HelpContext", context);
  // With no editors set, the Edit buttons and New start disabled until the program supplies its
  // own.
  SetEditors({});
  resize(640, 400);
  place_ = new TFormPlaceKeeper(this, kQueMgrPlace);
  columns_ = new TColumnWidthKeeper(this, kQueMgrPlace, {grids_.begin(), grids_.end()});
}

void TQueMgrForm::SetPlaceKey(const std::string& key) {
  place_->SetSubKey(key);
  columns_->SetSubKey(key);
}

TQueMgrForm::~TQueMgrForm() = default;

// Replaces the whole set: an editor left out of the new one disables its button again. The Poll
// editor governs two buttons, Edit and New.
void TQueMgrForm::SetEditors(TQueEditors editors) {
  editors_ = std::move(editors);
  editButtons_[kQuePoll]->setEnabled(static_cast<bool>(editors_.Poll));
  newPoll_->setEnabled(static_cast<bool>(editors_.Poll));
  editButtons_[kQueNet]->setEnabled(static_cast<bool>(editors_.Net));
  editButtons_[kQueEcho]->setEnabled(static_cast<bool>(editors_.Echo));
  editButtons_[kQueTic]->setEnabled(static_cast<bool>(editors_.Tic));
}

// The leading :: picks the library function; without it the member would call itself without end.
void TQueMgrForm::ShowMessage(const std::string& text) { ::ShowMessage(text); }
bool TQueMgrForm::AskWarningYesNo(const std::string& text) { return ::AskWarningYesNo(text); }

// A kind outside 0 to 3 leaves the tabs alone and records -1, which showEvent reports before
// falling back to the poll page.
void TQueMgrForm::ShowQueue(int kind) {
  if (kind < 0 || kind > 3) {
    currentKind_ = -1;
    return;
  }
  currentKind_ = kind;
  // With the signal blocked, a change of tab does not fill the page a second time. The explicit
  // FillPage is needed anyway, since choosing the tab that is already current emits nothing.
  const QSignalBlocker block(pages_);
  pages_->setCurrentIndex(kind);
  FillPage(kind);
}

void TQueMgrForm::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (!widened_) {
    // The first time, without a place of its own: wide enough for the columns of the
    // widest page, within the screen.
    widened_ = true;
    int widest = 0;
    // Sums the columns of each page and keeps the largest: totals of 500, 620, 580 and 610 give
    // 620.
    for (const auto& w : fitted_) widest = std::max(widest, std::accumulate(w.begin(), w.end(), 0));
    // A stored place wins over the fitted width, so a size kept from an earlier run is not
    // overridden.
    if (!place_->Stored()) WidenFormForColumns(this, grids_[pages_->currentIndex()], widest);
  }
  if (currentKind_ == -1) {
    ShowMessage("Internal Error: No Starting Panel Defined");
    ShowQueue(0);
  }
  WidenLastColumns();
}

void TQueMgrForm::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  WidenLastColumns();
}

// Gives the last column of each grid the room the others leave, but never less than its fitted
// width. With 600 pixels of viewport and 450 used, a last column fitted to 100 gets 150; at 500
// pixels only 50 are left, so it stays at 100 and the grid scrolls sideways.
void TQueMgrForm::WidenLastColumns() {
  for (int kind = 0; kind < 4; ++kind) {
    QTableWidget* g = grids_[kind];
    int used = 0;
    for (int c = 0; c + 1 < g->columnCount(); ++c) used += g->columnWidth(c);
    const int room = g->viewport()->width() - used;
    const int last = g->columnCount() - 1;
    g->setColumnWidth(last, std::max(room, fitted_[kind].empty() ? 100 : fitted_[kind].back()));
  }
}

void TQueMgrForm::ShowHelpContext(int context) { ShowHelp("KZECHO.HLP", context); }
void TQueMgrForm::bHelpClick() { ShowHelpContext(kHelpContext); }

// Looks up the topic from the focused child, or from the window when no child has focus. A topic
// that is not empty must be a number, as std::stoi throws on other text.
void TQueMgrForm::HelpRequested() {
  QWidget* focus = focusWidget();
  const std::string topic = HelpTopicOf(focus && isAncestorOf(focus) ? focus : this);
  ShowHelpContext(topic.empty() ? kHelpContext : std::stoi(topic));
}

// Commands go by the visible tab, not by currentKind_, which only ShowQueue sets and a click on a
// tab does not change.
int TQueMgrForm::ActiveKind() const { return pages_->currentIndex(); }

// Cells missing from the list are drawn blank and surplus ones ignored. The pending mark goes on
// each cell because the delegate sees one index at a time. setItem deletes the item it replaces.
void TQueMgrForm::SetRow(int kind, int row, const std::vector<std::string>& cells, bool pending) {
  QTableWidget* g = grids_[kind];
  for (int c = 0; c < g->columnCount(); ++c) {
    auto* item = new QTableWidgetItem(c < static_cast<int>(cells.size()) ? Q(cells[c]) : QString());
    // Live entries not yet sent stand out.
    item->setData(kPendingRole, pending);
    g->setItem(row, c, item);
  }
}

// Rebuilds rows_ and the grid together, so pointers obtained from Selected are invalid afterwards.
void TQueMgrForm::FillPage(int kind) {
  QTableWidget* g = grids_[kind];
  g->hide();
  TQuePage page;
  {
    // The inner block ends the hourglass before a message box can open below.
    WaitCursor wait;
    page = FillQuePage(kind, sysDir_, kind == kQueEcho ? nodeSpec_->text().toStdString() : "ALL");
  }
  rows_[kind].clear();
  g->clearContents();
  // GridRows is at least one, so an empty queue shows one blank row that has no entry in rows_.
  g->setRowCount(page.GridRows);
  for (size_t i = 0; i < page.Rows.size(); ++i) {
    rows_[kind].push_back(page.Rows[i].Obj);
    SetRow(kind, static_cast<int>(i), page.Rows[i].Cells, page.Rows[i].Pending);
  }
  if (!page.Rows.empty()) g->selectRow(0);
  g->show();
  WidenLastColumns();
  // Shown last, when the grid is visible and filled again, because the box holds up the rest of
  // the function.
  if (!page.Message.empty()) ShowMessage(page.Message);
}

void TQueMgrForm::SelectRow(int kind, int row) { grids_[kind]->selectRow(row); }

// Returns null when nothing is current or the current row is the blank one of an empty page: row 0
// with rows_ of size 0. The pointer lets a command update the row object in place, and holds only
// until rows_ is refilled or grows.
TGridObjectRec* TQueMgrForm::Selected(int kind) {
  const int row = grids_[kind]->currentRow();
  if (row < 0 || row >= static_cast<int>(rows_[kind].size())) return nullptr;
  return &rows_[kind][row];
}

// Written redraws just the current row, since the command has already updated its row object.
// Changed refills the page, because the stored positions may no longer point at the same entries.
void TQueMgrForm::Finish(int kind, const TQueCmdResult& r) {
  if (!r.LogLine.empty() && log_) log_(r.LogLine);
  switch (r.Result) {
    case TQueCmd::None: break;
    case TQueCmd::Written:
      SetRow(kind, grids_[kind]->currentRow(), r.Cells, r.Pending);
      if (!r.Message.empty()) ShowMessage(r.Message);
      break;
    case TQueCmd::Changed:
      ShowMessage(r.Message);
      FillPage(kind);
      break;
    case TQueCmd::Failed: ShowMessage(r.Message); break;
  }
}

// Serves the poll, echo and TIC pages. The command is a toggle, so a second click brings the entry
// back to life.
void TQueMgrForm::DeleteClick() {
  const int kind = ActiveKind();
  if (TGridObjectRec* obj = Selected(kind)) Finish(kind, ToggleQueEntry(kind, sysDir_, *obj));
}

void TQueMgrForm::bNetDeleteClick() {
  TGridObjectRec* obj = Selected(kQueNet);
  if (!obj) return;
  TNetDeleteHooks hooks;
  // Asking through the virtual member lets a test answer the question without a box.
  hooks.AskKill = [this] { return AskWarningYesNo("Permanently Kill Message?"); };
  // May be unset, which tells the command that there is no host to ask.
  hooks.KillHostMessage = hostKill_;
  hooks.NetmailPath = cfg_.NetmailPath.str();
  hooks.NetmailConference = cfg_.NetmailConference;
  Finish(kQueNet, DeleteNetmailEntry(sysDir_, *obj, hooks));
}

void TQueMgrForm::ResetClick() {
  if (TGridObjectRec* obj = Selected(kQuePoll)) Finish(kQuePoll, ResetPollEntry(sysDir_, *obj));
}

void TQueMgrForm::PackClick() {
  const int kind = ActiveKind();
  std::string error;
  {
    WaitCursor wait;
    error = PackQueue(kind, cfg_.EchoOutPath.str());
  }
  if (!error.empty()) {
    ShowMessage(error);
    return;
  }
  // Packing moves entries, so every stored position is stale until the page is read again.
  FillPage(kind);
}

// Wraps the typed editor of the page in the untyped form EditQueEntry takes. Each cast must match
// the record of its kind, since the compiler cannot check it. Without an editor nothing is opened
// or written.
void TQueMgrForm::EditClick() {
  const int kind = ActiveKind();
  TGridObjectRec* obj = Selected(kind);
  if (!obj) return;
  std::function<bool(void*)> edit;
  switch (kind) {
    case kQuePoll:
      if (editors_.Poll) edit = [this](void* r) { return editors_.Poll(*static_cast<TPollQueRec*>(r), false); };
      break;
    case kQueNet:
      if (editors_.Net) edit = [this](void* r) { return editors_.Net(*static_cast<TNetQueRec*>(r)); };
      break;
    case kQueEcho:
      if (editors_.Echo) edit = [this](void* r) { return editors_.Echo(*static_cast<TMailQueRec*>(r)); };
      break;
    case kQueTic:
      if (editors_.Tic) edit = [this](void* r) { return editors_.Tic(*static_cast<TFatQueRec*>(r)); };
      break;
  }
  if (edit) Finish(kind, EditQueEntry(kind, sysDir_, *obj, edit));
}

void TQueMgrForm::bNewPollClick() {
  if (!editors_.Poll) return;
  TQueRow row;
  TQueCmdResult r = AddPollEntry(sysDir_, [this](TPollQueRec& rec) { return editors_.Poll(rec, true); }, row);
  if (r.Result != TQueCmd::Written) {
    if (!r.Message.empty()) ShowMessage(r.Message);
    return;
  }
  QTableWidget* g = grids_[kQuePoll];
  const int at = static_cast<int>(rows_[kQuePoll].size());
  // An empty page already has its blank row, so the first entry goes into row 0 and the grid does
  // not grow; with 3 entries in 3 rows, the new one needs a fourth.
  if (at >= g->rowCount()) g->setRowCount(at + 1);
  rows_[kQuePoll].push_back(row.Obj);
  SetRow(kQuePoll, at, row.Cells, row.Pending);
}

void TQueMgrForm::lNodeSpecExit() {
  // Focus can also leave the field because another tab was chosen; the echo page is then not read,
  // as returning to it fills it anyway.
  if (ActiveKind() == kQueEcho) FillPage(kQueEcho);
}

// The reader window's search and mark commands: menu wiring, the search panel,
// the result list and the progress window. What they decide is in
// TReaderSearch and TReaderMarks.
#include "tools/readmailsearchform.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeWidget>

#include "gui/colwidths.h"
#include "gui/cp1252.h"
#include "gui/testseams.h"
#include "tools/msgtext/msggrid.h"
#include "tools/readmail.h"
#include "tools/readmailmarks.h"
#include "tools/searchoptions.h"

namespace {

QString Q(const std::string& s) { return Cp1252ToQString(s); }

// The result list keeps the order of the results: the date column is what two
// rows compare by, should the list ever be sorted.
class TResultItem : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  // Qt's own comparison would follow the sort column; this one looks at the date column whichever
  // column is sorted.
  bool operator<(const QTreeWidgetItem& other) const override { return ListView1Compare(*this, other) < 0; }
};

// The right button released on the search panel's arrows, Enter in the result list.
class TSearchControlsFilter : public QObject {
 public:
  // The form is both parent and target, so the filter is freed with the form and form_ needs no
  // null check.
  TSearchControlsFilter(TReadMailForm* form) : QObject(form), form_(form) {}

 protected:
  // QPushButton emits clicked for the left button only, so the right button's jump to the last or
  // first result has to be picked out of the raw release events. Left releases fall through to the
  // button and arrive by way of clicked.
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonRelease) {
      auto* m = static_cast<QMouseEvent*>(e);
      auto* w = static_cast<QWidget*>(watched);
      // A release outside the arrow does nothing, so a press can be taken back by dragging off the
      // button, as with an ordinary click.
      if (m->button() != Qt::LeftButton && w->rect().contains(m->position().toPoint())) {
        if (watched == form_->bNextSrch) form_->bNextSrchMouseUp(m->button());
        if (watched == form_->bPrevSrch) form_->bPrevSrchMouseUp(m->button());
        // Only the right button's release is swallowed. A middle button release calls the handler,
        // which returns without acting, and then goes on to the button.
        return m->button() == Qt::RightButton;
      }
    }
    if (e->type() == QEvent::KeyPress && watched == form_->ListView1) {
      auto* k = static_cast<QKeyEvent*>(e);
      if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
        // Both Enter keys arrive as the same character. Returning true keeps the key from the
        // tree, which would otherwise handle it too.
        form_->ListView1KeyPress('\r');
        return true;
      }
    }
    return QObject::eventFilter(watched, e);
  }

 private:
  TReadMailForm* form_;
};

}  // namespace

// Holds back the owner's freeing and turns its closing into Cancel while a
// command holds it.
class TOwnerGuard : public QObject {
 public:
  explicit TOwnerGuard(TReaderProgressWindow* run) : run_(run) {}

 protected:
  // Both events cancel the run, but they are treated differently afterwards. A close goes through
  // to the owner, whose own close handling still runs; a deferred delete is swallowed and only
  // remembered in freeLater_, for Release to post again. Letting it through would free the reader
  // while a command further up the stack still uses its members.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Close || e->type() == QEvent::DeferredDelete) {
      run_->cancelled_ = true;
      // The owner can be closed while no progress window is open. Then only cancelled_ records it,
      // and Open passes it on to the next window.
      if (run_->form_) run_->form_->bCancelClick();
    }
    if (e->type() == QEvent::DeferredDelete) {
      run_->freeLater_ = true;
      return true;
    }
    return false;
  }

 private:
  TReaderProgressWindow* run_;
};

int ListView1Compare(const QTreeWidgetItem& a, const QTreeWidgetItem& b) {
  return QString::compare(a.text(1), b.text(1), Qt::CaseInsensitive);
}

namespace {

// Brackets one command of the reader that may run long.
class TCommandScope {
 public:
  // Beginning a command only counts; nothing is disabled until the first Open or Pump calls Hold,
  // so short commands leave the menus and the focus alone. The destructor ends the command on
  // every way out, early returns included.
  explicit TCommandScope(TReaderProgressWindow& run) : run_(run) { run_.BeginCommand(); }
  ~TCommandScope() { run_.EndCommand(); }
  TCommandScope(const TCommandScope&) = delete;
  TCommandScope& operator=(const TCommandScope&) = delete;

 private:
  TReaderProgressWindow& run_;
};

}  // namespace

// ---- the progress window ----

TReaderProgressWindow::TReaderProgressWindow(QWidget* owner)
    : owner_(owner), pump_([] { QApplication::processEvents(); }) {}

TReaderProgressWindow::~TReaderProgressWindow() {
  // The owner is being freed already: nothing is to be freed later.
  freeLater_ = false;
  // Close releases the owner only when no command is running. The Release after it covers a
  // command that is still counted, and returns at once if the hold is already gone. The guard is
  // deleted last because Release still has to take it off the owner.
  Close();
  Release();
  delete guard_;
}

// Called by Open and by each Pump, but only the first call of a command has an effect: held_ stays
// set until Release. The guard is made once and reused by later commands.
void TReaderProgressWindow::Hold() {
  if (held_ || !owner_) return;
  held_ = true;
  if (!guard_) guard_ = new TOwnerGuard(this);
  owner_->installEventFilter(guard_);
  // Remembered before the central widget is disabled, since disabling it takes the focus away from
  // a control inside it.
  focus_ = QApplication::focusWidget();
  if (auto* main = qobject_cast<QMainWindow*>(owner_)) {
    if (main->menuBar()) main->menuBar()->setEnabled(false);
    if (main->centralWidget()) main->centralWidget()->setEnabled(false);
  }
}

// Undoes Hold and forgets the cancellation, so the next command starts fresh. The controls are
// enabled before the focus is given back because a disabled widget does not accept it; focus_ is
// null by then if that widget has been deleted.
void TReaderProgressWindow::Release() {
  if (!held_) return;
  held_ = false;
  cancelled_ = false;
  owner_->removeEventFilter(guard_);
  if (auto* main = qobject_cast<QMainWindow*>(owner_)) {
    if (main->menuBar()) main->menuBar()->setEnabled(true);
    if (main->centralWidget()) main->centralWidget()->setEnabled(true);
  }
  if (focus_) focus_->setFocus();
  if (freeLater_) {
    // Freed once control is back in the event loop, after the command returned.
    freeLater_ = false;
    // This posts a new deferred delete. The guard was removed above, so this time it reaches the
    // owner instead of being swallowed again.
    owner_->deleteLater();
  }
}

// Only the outermost command releases the reader. With two nested commands depth_ is 2: the first
// end makes it 1 and keeps the hold, the second makes it 0 and releases. The test for a positive
// depth keeps a surplus call from going below zero.
void TReaderProgressWindow::EndCommand() {
  if (depth_ > 0 && --depth_ == 0) Release();
}

void TReaderProgressWindow::Open(const std::string& title, const std::string& info) {
  // Removes the window of an earlier run in the same command. Within a command the hold and
  // cancelled_ survive this call; outside one they are dropped, and Hold starts again.
  Close();
  Hold();
  form_ = new TProgressForm(owner_, true);
  form_->setObjectName("ProgressForm");
  form_->setWindowModality(Qt::WindowModal);
  // A child widget does not paint its palette's background unless it is told to fill it, so the
  // red would not show without this.
  form_->Panel1->setAutoFillBackground(true);
  QPalette pal = form_->Panel1->palette();
  pal.setColor(QPalette::Window, QColor(255, 0, 0));
  form_->Panel1->setPalette(pal);
  form_->SetTitle(title);
  form_->SetInfo(info);
  form_->SetRange(0, 100);
  form_->SetPosition(0);
  // The owner may have been closed before this window existed, for instance during an earlier run
  // of the same command. The new run then starts out cancelled.
  if (cancelled_) form_->bCancelClick();
  form_->show();
  // Goes past the pump's rate limit so that the window is painted before the work begins, even if
  // the first Pump comes late.
  QApplication::processEvents();
}

void TReaderProgressWindow::SetInfo(const std::string& info) {
  if (form_) form_->SetInfo(info);
}

void TReaderProgressWindow::SetPosition(int position) {
  if (form_) form_->SetPosition(position);
}

void TReaderProgressWindow::Pump() {
  // Held before any message runs, also for work that opens no progress window. Otherwise the loop
  // could deliver a menu click and start a second command inside the first.
  Hold();
  pump_.Tick();
}

// A press on the Cancel button is forgotten when its window closes. Closing the owner counts until
// Release, so it stops all later runs of the same command too.
bool TReaderProgressWindow::Cancelled() { return cancelled_ || (form_ && form_->Cancelled); }

// Deletes the window at once rather than later. During a command the owner stays disabled, because
// filling the result list may still let messages run; without a command around it, the reader is
// released here.
void TReaderProgressWindow::Close() {
  if (form_) {
    delete form_.data();
    form_ = nullptr;
  }
  if (depth_ == 0) Release();
}

// ---- wiring ----

void TReadMailForm::WireSearchAndMarks() {
  // Enabling is only the starting state: ShowSearchAndMarks later sets the actions that depend on
  // results or marks.
  auto on = [this](QAction* a, std::function<void()> fn) {
    connect(a, &QAction::triggered, this, std::move(fn));
    a->setEnabled(true);
  };
  on(miFindMail, [this] { miFindMailClick(); });
  on(miFindNext, [this] { miFindNextClick(); });
  on(miFindPrev, [this] { miFindPrevClick(); });
  on(miSearchUnreadMail, [this] { miSearchUnreadMailClick(); });
  on(miSearchforMustReplyMail, [this] { miSearchforMustReplyMailClick(); });
  on(miResetSearch, [this] { miResetSearchClick(); });
  on(MarkAllMailAsRead1, [this] { MarkAllMailAsRead1Click(); });
  on(MarkAllMailAsUnRead1, [this] { MarkAllMailAsUnRead1Click(); });
  for (QAction* a : {pmiAddToBookMarks, ppAddBookmark}) on(a, [this] { pmiAddToBookMarksClick(); });
  for (QAction* a : {pmiRemoveBookmark, ppRemoveBookmark}) on(a, [this] { pmiRemoveBookmarkClick(); });
  for (QAction* a : {pmiGotoLastBookmark, ppGotoLastBookmark}) on(a, [this] { pmiGotoLastBookmarkClick(); });
  for (QAction* a : {pmiGotoBookmark, ppGotoBookmark}) on(a, [this] { pmiGotoBookmarkClick(); });
  on(pmiMarkMustReply, [this] { pmiMarkMustReplyClick(); });

  // Narrow arrows leave the panel's room to its title and hit counter.
  for (QPushButton* b : {bPrevSrch, bNextSrch}) b->setFixedWidth(b->fontMetrics().horizontalAdvance("<") + 24);
  // Measured in the label's own font, and only a minimum, so a longer title can still widen the
  // label.
  lSrchTitle->setMinimumWidth(lSrchTitle->fontMetrics().horizontalAdvance("Must Reply Mail") + 8);
  lsrchHits->setMinimumWidth(lsrchHits->fontMetrics().horizontalAdvance(" # 888 of 888") + 4);
  bNextSrch->setObjectName("bNextSrch");
  bPrevSrch->setObjectName("bPrevSrch");
  lSrchTitle->setObjectName("lSrchTitle");
  lsrchHits->setObjectName("lsrchHits");
  connect(bNextSrch, &QPushButton::clicked, this, [this] { bNextSrchClick(); });
  connect(bPrevSrch, &QPushButton::clicked, this, [this] { bPrevSrchClick(); });
  auto* filter = new TSearchControlsFilter(this);
  bNextSrch->installEventFilter(filter);
  bPrevSrch->installEventFilter(filter);
  ListView1->installEventFilter(filter);
  ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // A row's position must stay equal to its index in State().Rows: SelectResultItem and ShowRow
  // both address rows by that number.
  ListView1->setSortingEnabled(false);
  connect(ListView1, &QTreeWidget::itemDoubleClicked, this, [this] { ListView1DblClick(); });
}

// ---- the search state on screen ----

void TReadMailForm::ShowSearchAndMarks() {
  const TSearchState& s = search_->State();
  SrchPanel->setVisible(s.PanelVisible);
  lSrchTitle->setText(Q(s.Title));
  lsrchHits->setText(Q(s.Hits));
  bNextSrch->setEnabled(s.Active);
  bPrevSrch->setEnabled(s.Active);
  miFindNext->setEnabled(s.FindNext);
  miFindPrev->setEnabled(s.FindPrev);
  miResetSearch->setEnabled(s.Reset);
  ListPanel->setVisible(s.ListVisible);
  // The counter is compared instead of the rows, so stepping through the results does not rebuild
  // the list and lose its ticks. The refill comes before the selection because SelectedRow counts
  // in the new rows.
  if (s.RowsGeneration != rowsShown_) FillResultList();
  // A counter of its own lets the same row be selected twice in a row, which a comparison of row
  // numbers would miss. It is noted even when SelectedRow is -1, so that request is not looked at
  // again.
  if (s.SelectGeneration != selectShown_) {
    selectShown_ = s.SelectGeneration;
    if (s.SelectedRow >= 0) SelectResultItem(s.SelectedRow);
  }
  mgrid->SetSearchText(s.Active ? SearchHighlightText(search_->Options()) : std::string());

  const TReaderMenus& mn = model_->Menus();
  pmiAddToBookMarks->setEnabled(mn.AddBookmark);
  pmiRemoveBookmark->setEnabled(mn.RemoveBookmark);
  pmiGotoLastBookmark->setEnabled(mn.GotoLastBookmark);
  pmiGotoBookmark->setEnabled(mn.GotoBookmarks);
  miSearchforMustReplyMail->setEnabled(mn.ReadMustReply);
}

void TReadMailForm::SetResultColumns() {
  // The number (after its check box) and the date are shown whole: their columns
  // keep the window's widths where those hold the widest listed, else widen.
  // Measured once per filling and font, not at every resize.
  const TSearchState& s = search_->State();
  // The key joins the filling's number and the font, so a change of either measures again while a
  // mere resize reuses resultLeast_.
  const QString key = QString::number(rowsShown_) + '|' + ListView1->font().key();
  if (key != resultWidthsKey_) {
    resultWidthsKey_ = key;
    QStringList numbers, dates;
    // When newer rows are waiting to be filled in, only the headers are measured. FillResultList
    // then changes rowsShown_, and with it the key, so the new rows are measured in turn.
    if (s.RowsGeneration == rowsShown_)
      for (const TResultRow& r : s.Rows) {
        numbers.push_back(Q(r.Number));
        dates.push_back(Q(r.Date));
      }
    const QHeaderView* h = ListView1->header();
    resultLeast_[0] = std::max(HeaderTextWidth(h, 0), WidestCellWidth(ListView1, numbers, true));
    resultLeast_[1] = std::max(HeaderTextWidth(h, 1), WidestCellWidth(ListView1, dates));
  }
  const int number = std::max(70, resultLeast_[0]);
  const int date = std::max(135, resultLeast_[1]);
  ListView1->setColumnWidth(0, number);
  ListView1->setColumnWidth(1, date);
  ListView1->setColumnWidth(2, 200);
  // The subject takes the rest, less room for the scroll bar.
  ListView1->setColumnWidth(3, std::max(40, ListView1->width() - (number + date + 200 + 20)));
}

void TReadMailForm::FillResultList() {
  const TSearchState& s = search_->State();
  // Set before SetResultColumns, which builds its key from it and measures the rows only if it
  // matches the state's generation. The measuring reads the state's rows, so it can run before the
  // items exist.
  rowsShown_ = s.RowsGeneration;
  ListView1->clear();
  if (s.ListVisible) SetResultColumns();
  QList<QTreeWidgetItem*> items;
  for (const TResultRow& r : s.Rows) {
    auto* item = new TResultItem(QStringList{Q(r.Number), Q(r.Date), Q(r.From), Q(r.Subject)});
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
    items.push_back(item);
  }
  // Added in one call, so the tree updates once instead of once per row.
  ListView1->addTopLevelItems(items);
  if (!items.empty()) ListView1->setCurrentItem(items.front());
}

void TReadMailForm::SelectResultItem(int row) {
  QTreeWidgetItem* item = ListView1->topLevelItem(row);
  // topLevelItem gives null for a row outside the list, and the request is then dropped.
  if (!item) return;
  ListView1->setCurrentItem(item);
  item->setSelected(true);
  // The tick is set here and not taken from other rows, so rows already visited stay marked until
  // the list is filled again or the operator unticks them.
  item->setCheckState(0, Qt::Checked);
  ListView1->setFocus();
  ListView1->scrollToItem(item, QAbstractItemView::EnsureVisible);
}

// ---- search commands ----

void TReadMailForm::miFindMailClick() {
  TCommandScope command(*progress_);
  // The old results go before the dialog opens, so choosing Close there also leaves the reader
  // without a search.
  search_->ResetSearch();
  ShowSearchAndMarks();
  TSearchOptionsForm dialog(this);
  SearchOptsToForm(dialog, search_->Options());
  // Must be set before the dialog is shown, because showing it fills the conference list from this
  // number.
  dialog.SetCurrentConference(model_->ConferenceNumber());
  const int rc = ExecModal(dialog, "Mail Search Options", "",
                           {{"OK", QDialog::Accepted}, {"Close", QDialog::Rejected}}, 0);
  if (rc == QDialog::Accepted) {
    // Has to come before Entries is read: it also calls EnsureTagged on the dialog's list, which
    // settles the tags the search goes by.
    FormToSearchOpts(dialog, search_->Options());
    search_->FindAfterDialog(dialog.Conferences().Entries());
  }
  ShowState();
}

void TReadMailForm::miSearchUnreadMailClick() {
  TCommandScope command(*progress_);
  search_->SearchUnreadMail();
  ShowState();
}

void TReadMailForm::miFindNextClick() {
  TCommandScope command(*progress_);
  search_->FindNext();
  ShowState();
}

void TReadMailForm::miFindPrevClick() {
  TCommandScope command(*progress_);
  search_->FindPrev();
  ShowState();
}

void TReadMailForm::bNextSrchMouseUp(Qt::MouseButton b) {
  TCommandScope command(*progress_);
  if (b != Qt::RightButton) return;
  search_->LastResult();
  ShowState();
}

void TReadMailForm::bPrevSrchMouseUp(Qt::MouseButton b) {
  TCommandScope command(*progress_);
  if (b != Qt::RightButton) return;
  search_->FirstResult();
  ShowState();
}

void TReadMailForm::miResetSearchClick() {
  TCommandScope command(*progress_);
  search_->ResetSearch();
  ShowState();
}

void TReadMailForm::ListView1DblClick() {
  TCommandScope command(*progress_);
  QTreeWidgetItem* item = ListView1->currentItem();
  // An empty list has no current item, and a current row need not be selected; neither opens a
  // message.
  if (!item || !item->isSelected()) return;
  item->setCheckState(0, Qt::Checked);
  search_->ShowRow(ListView1->indexOfTopLevelItem(item));
  ShowState();
}

void TReadMailForm::ListView1KeyPress(char key) {
  // Takes no command scope itself, since the double click handler brackets the work.
  if (key == '\r') ListView1DblClick();
}

// ---- mark commands ----

void TReadMailForm::pmiAddToBookMarksClick() {
  TCommandScope command(*progress_);
  marks_->AddBookmark();
  // Runs while the command scope is still open, as in the other mark commands, so a reader
  // disabled by a long run is enabled only after the screen shows the new state.
  ShowState();
}

void TReadMailForm::pmiRemoveBookmarkClick() {
  TCommandScope command(*progress_);
  marks_->RemoveBookmark();
  ShowState();
}

void TReadMailForm::pmiGotoLastBookmarkClick() {
  TCommandScope command(*progress_);
  marks_->GotoLastBookmark();
  ShowState();
}

void TReadMailForm::pmiGotoBookmarkClick() {
  TCommandScope command(*progress_);
  marks_->GotoBookmarks();
  ShowState();
}

void TReadMailForm::pmiMarkMustReplyClick() {
  TCommandScope command(*progress_);
  marks_->ToggleMustReply();
  ShowState();
}

void TReadMailForm::miSearchforMustReplyMailClick() {
  TCommandScope command(*progress_);
  marks_->ReadMustReply();
  ShowState();
}

void TReadMailForm::MarkAllMailAsRead1Click() {
  TCommandScope command(*progress_);
  marks_->MarkAllMailAsRead();
  ShowState();
}

void TReadMailForm::MarkAllMailAsUnRead1Click() {
  TCommandScope command(*progress_);
  marks_->MarkAllMailAsUnread();
  ShowState();
}

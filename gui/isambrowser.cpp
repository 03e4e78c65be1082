/*
 * Shows one page of rows from an index and moves a cursor over it without holding the rest of the
 * index in memory. Moves inside the page only change cur_; a move past its edge positions the
 * index engine again and walks on from there with Step, which also ends the walk at the key
 * range's border. FillFrom builds a new page aside and swaps it in last. Functions report false
 * both for an end and for a failure, and error_ tells the two apart. The view copies the page into
 * a list, sends keys and wheel steps to the browser, and redraws after each; filling_ and fitting_
 * keep its own updates from calling back into it.
 */
#include "gui/isambrowser.h"

#include <algorithm>

#include <QEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "gui/cp1252.h"

namespace {
// The engine's answers for stepping past either end of an index.
constexpr int32_t kNoNextKey = 10250;
constexpr int32_t kNoPrevKey = 10260;
constexpr int32_t kNoLargerKey = 10210;  // a key search past the last key
}  // namespace

// Rows is raised to at least 1 because FillFrom puts its starting key on the page in any case.
TIsamBrowser::TIsamBrowser(TFileBlock* Db, int32_t KeyNr, int Rows, RowBuilder Builder)
    : db_(Db), keyNr_(KeyNr), rows_(std::max(1, Rows)), builder_(std::move(Builder)) {}

// Reads the engine's global IsamError, so no other engine call may come between the failure and
// this one. The result is false so that callers can return it directly.
bool TIsamBrowser::EngineFailed(const char* what) {
  error_ = std::string(what) + ": " + IsamErrorText(IsamError);
  return false;
}

bool TIsamBrowser::SetIndex(int32_t KeyNr) {
  keyNr_ = KeyNr;
  return First();
}

void TIsamBrowser::SetRows(int Rows) {
  Rows = std::max(1, Rows);
  if (Rows == rows_) return;
  rows_ = Rows;
  if (page_.empty()) return;
  // A copy: FillFrom takes the key by reference and replaces page_, where the original lives.
  const TIsamBrowserRow top = page_.front();
  // The cursor keeps its row number, not its key: cut from 20 rows to 10 with the cursor on row
  // 15, it is clamped to row 9.
  FillFrom(top.Key, top.Ref, cur_);
}

// The engine gets copies, so the caller's key and reference stay as they are whatever it writes
// back.
bool TIsamBrowser::PositionAt(const std::string& key, int32_t ref) {
  std::string k = key;
  int32_t r = ref;
  IsamFindKeyAndRef(db_->FileBlock, keyNr_, r, 1, k);
  if (!IsamOK) return EngineFailed("Index position");
  return true;
}

// One key on from the engine's position; false at the end (error_ empty) or on a
// failure (error_ set).
bool TIsamBrowser::Step(bool forward, std::string& key, int32_t& ref) {
  if (forward)
    IsamNextKey(db_->FileBlock, keyNr_, ref, key);
  else
    IsamPrevKey(db_->FileBlock, keyNr_, ref, key);
  // A key outside the range ends the walk as the end of the index would.
  if (IsamOK) return InRange(key);
  // Only the code that fits the direction counts as the end: 10250 going forward, 10260 going
  // back. Any other code becomes an error.
  if (IsamError == (forward ? kNoNextKey : kNoPrevKey)) return false;
  return EngineFailed(forward ? "Next key" : "Previous key");
}

// The key must already lie in the range, as it is put on the page unchecked. On failure page_ and
// cur_ keep their old values, because both are set only after the last engine call of the walk.
bool TIsamBrowser::FillFrom(const std::string& key, int32_t ref, int cursorWanted) {
  error_.clear();
  std::vector<TIsamBrowserRow> rows;
  if (!PositionAt(key, ref)) return false;
  rows.push_back({ref, key, {}});
  std::string k;
  int32_t r = 0;
  while (static_cast<int>(rows.size()) < rows_ && Step(true, k, r)) rows.push_back({r, k, {}});
  if (!error_.empty()) return false;
  int backed = 0;
  if (static_cast<int>(rows.size()) < rows_) {
    // The index ended first: show the last page full.
    if (!PositionAt(key, ref)) return false;
    // Collected nearest key first, hence the reversed insert below. With 10 rows wanted and 4
    // found from the key on, up to 6 go in before it and a wanted cursor of 0 becomes 6, still on
    // the same key.
    std::vector<TIsamBrowserRow> before;
    while (static_cast<int>(rows.size() + before.size()) < rows_ && Step(false, k, r)) before.push_back({r, k, {}});
    if (!error_.empty()) return false;
    backed = static_cast<int>(before.size());
    rows.insert(rows.begin(), before.rbegin(), before.rend());
  }
  // Texts are built after the walk, so whatever the builder reads cannot shift the engine's
  // position between two steps.
  for (auto& row : rows) row.Text = builder_(row.Ref);
  page_ = std::move(rows);
  cur_ = std::clamp(cursorWanted + backed, 0, static_cast<int>(page_.size()) - 1);
  return true;
}

// The prefix must be set before First, which searches by it. It stays set when the range proves
// empty.
bool TIsamBrowser::SetKeyRange(const std::string& Prefix) {
  prefix_ = Prefix;
  return First();
}

bool TIsamBrowser::SearchInRange(const std::string& from, std::string& key, int32_t& ref) {
  // A start before the range is lifted to its beginning: with prefix "M", "A" becomes "M". A start
  // beyond it, such as "Z", finds a key that InRange then refuses.
  key = std::max(from, prefix_);
  ref = 0;
  IsamSearchKey(db_->FileBlock, keyNr_, ref, key);
  if (!IsamOK) {
    if (IsamError != kNoNextKey && IsamError != kNoLargerKey) EngineFailed("Key search");
    return false;
  }
  return InRange(key);
}

bool TIsamBrowser::First() {
  error_.clear();
  if (!prefix_.empty()) {
    std::string k;
    int32_t r = 0;
    if (!SearchInRange(prefix_, k, r)) {
      // The old page is dropped, as its rows may belong to another index or range.
      page_.clear();
      cur_ = 0;
      return false;
    }
    return FillFrom(k, r, 0);
  }
  // With the position cleared, a step forward gives the first key of the index.
  IsamClearKey(db_->FileBlock, keyNr_);
  std::string k;
  int32_t r = 0;
  if (!Step(true, k, r)) {
    page_.clear();
    cur_ = 0;
    return false;
  }
  return FillFrom(k, r, 0);
}

bool TIsamBrowser::Last() {
  error_.clear();
  std::string k;
  int32_t r = 0;
  // The last key of a range is the one before the first key past it (or the
  // index's last key when nothing follows the range).
  std::string past = prefix_;
  while (!past.empty() && static_cast<unsigned char>(past.back()) == 0xFF) past.pop_back();
  bool positioned = false;
  if (!past.empty()) {
    // Makes the smallest string above all keys with the prefix: "AB" gives "AC", and "A" followed
    // by 0xFF gives "B", the 0xFF having been cut off first. A prefix of 0xFF bytes alone leaves
    // nothing to raise, so the index's end is used.
    past.back() = static_cast<char>(static_cast<unsigned char>(past.back()) + 1);
    k = past;
    IsamSearchKey(db_->FileBlock, keyNr_, r, k);
    if (IsamOK) {
      positioned = PositionAt(k, r);
      if (!positioned) return false;
    } else if (IsamError != kNoNextKey && IsamError != kNoLargerKey) {
      return EngineFailed("Key search");
    }
  }
  // Reached with no prefix or with nothing after the range. A step back from the cleared position
  // gives the last key.
  if (!positioned) IsamClearKey(db_->FileBlock, keyNr_);
  // Step checks the range too, so an empty range ends here although the index has keys before it.
  if (!Step(false, k, r)) {
    page_.clear();
    cur_ = 0;
    return false;
  }
  // FillFrom backs the top up to a full page and keeps the cursor on this last key.
  return FillFrom(k, r, 0);
}

void TIsamBrowser::RebuildTexts() {
  for (auto& row : page_) row.Text = builder_(row.Ref);
}

bool TIsamBrowser::SetAtKey(const std::string& Key) {
  error_.clear();
  std::string k;
  int32_t r = 0;
  if (!SearchInRange(Key, k, r)) return false;
  // The key found becomes the top row, unless too few keys follow it to fill the page; then
  // earlier ones are put above it and the cursor moves down with it.
  return FillFrom(k, r, 0);
}

bool TIsamBrowser::Down() {
  if (page_.empty()) return false;
  if (cur_ + 1 < static_cast<int>(page_.size())) {
    ++cur_;
    return true;
  }
  const TIsamBrowserRow last = page_.back();
  if (!PositionAt(last.Key, last.Ref)) return false;
  std::string k;
  int32_t r = 0;
  if (!Step(true, k, r)) return false;
  // One row leaves at the top for the one added below, so the page keeps its length and only one
  // text is built.
  page_.erase(page_.begin());
  page_.push_back({r, k, builder_(r)});
  cur_ = static_cast<int>(page_.size()) - 1;
  return true;
}

bool TIsamBrowser::Up() {
  if (page_.empty()) return false;
  if (cur_ > 0) {
    --cur_;
    return true;
  }
  const TIsamBrowserRow first = page_.front();
  if (!PositionAt(first.Key, first.Ref)) return false;
  std::string k;
  int32_t r = 0;
  if (!Step(false, k, r)) return false;
  // A page shorter than rows_ grows by the new row; a full one loses its last.
  if (static_cast<int>(page_.size()) >= rows_) page_.pop_back();
  page_.insert(page_.begin(), {r, k, builder_(r)});
  cur_ = 0;
  return true;
}

bool TIsamBrowser::PageDown() {
  if (page_.empty()) return false;
  const TIsamBrowserRow last = page_.back();
  if (!PositionAt(last.Key, last.Ref)) return false;
  std::string k;
  int32_t r = 0;
  if (!Step(true, k, r)) {
    if (!error_.empty()) return false;
    // Already on the last page: the cursor goes to its last row.
    const bool moved = cur_ != static_cast<int>(page_.size()) - 1;
    cur_ = static_cast<int>(page_.size()) - 1;
    return moved;
  }
  // The first key after the page becomes the new top. With 25 keys, 10 rows and the cursor on row
  // 0, keys 1 to 10 give way to 11 to 20; the next call starts at 21, is backed up to show 16 to
  // 25, and the cursor lands on row 5, key 21.
  return FillFrom(k, r, cur_);
}

bool TIsamBrowser::PageUp() {
  if (page_.empty()) return false;
  const TIsamBrowserRow first = page_.front();
  if (!PositionAt(first.Key, first.Ref)) return false;
  std::string k = first.Key;
  int32_t r = first.Ref;
  int back = 0;
  // Step can overwrite its arguments even when it refuses a key outside the range, so k and r take
  // over accepted keys only.
  std::string sk;
  int32_t sr = 0;
  while (back < rows_ && Step(false, sk, sr)) {
    k = sk;
    r = sr;
    ++back;
  }
  if (!error_.empty()) return false;
  if (back == 0) {
    const bool moved = cur_ != 0;
    cur_ = 0;
    return moved;
  }
  // With fewer keys above than a page, the cursor goes to the first: from top key 5 with 10 rows,
  // 4 steps back reach key 1.
  return FillFrom(k, r, back < rows_ ? 0 : cur_);
}

void TIsamBrowser::SetCursorRow(int Row) {
  if (page_.empty()) return;
  cur_ = std::clamp(Row, 0, static_cast<int>(page_.size()) - 1);
}

TIsamBrowserRow TIsamBrowser::Current() const {
  if (page_.empty()) return {};
  return page_[static_cast<size_t>(cur_)];
}

// ---- the grid ----

TIsamBrowserView::TIsamBrowserView(TIsamBrowser* Browser, QWidget* Parent)
    : QWidget(Parent), browser_(Browser), headerBox_(new QWidget(this)), list_(new QListWidget(this)) {
  header_ = new QLabel(headerBox_);
  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  header_->setFont(fixed);
  list_->setFont(fixed);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Per pixel, so that PlaceHeader can subtract the scroll bar's value from the header's position
  // as pixels.
  list_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  // The list has the focus and would move its own current row within the page only; the filter
  // sends its keys to the browser instead. The viewport is watched for size changes of its own.
  list_->installEventFilter(this);
  list_->viewport()->installEventFilter(this);
  // The header is a label inside a clipping box, moved with the rows when they
  // scroll sideways.
  headerBox_->setFixedHeight(header_->sizeHint().height());
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  lay->addWidget(headerBox_);
  lay->addWidget(list_);
  setFocusProxy(list_);
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
    // While Refresh fills the list, row changes are not the operator's and must not reach the
    // browser.
    if (filling_ || row < 0) return;
    browser_->SetCursorRow(row);
    emit RowChanged();
  });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] { emit Chosen(); });
  connect(list_->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { PlaceHeader(); });
  Refresh();
}

void TIsamBrowserView::SetHeader(const std::string& Text) {
  header_->setText(Cp1252ToQString(Text));
  header_->adjustSize();
  PlaceHeader();
}

// Over the rows' text: past the list's frame and the item's text margin.
void TIsamBrowserView::PlaceHeader() {
  const int margin = list_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list_) + 1;
  header_->move(list_->frameWidth() + margin - list_->horizontalScrollBar()->value(), 0);
}

void TIsamBrowserView::Refresh() {
  filling_ = true;
  list_->clear();
  for (const auto& row : browser_->Page()) list_->addItem(Cp1252ToQString(row.Text));
  if (!browser_->Empty()) list_->setCurrentRow(browser_->CursorRow());
  filling_ = false;
  // The first rows give the real row height: the page may need another size.
  if (!fitting_) FitRows();
}

// Refresh silences the list's signal, so RowChanged is sent from here, and only for a real move.
void TIsamBrowserView::Moved(bool changed) {
  Refresh();
  if (changed) emit RowChanged();
}

bool TIsamBrowserView::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == list_->viewport() && Event->type() == QEvent::Resize) FitRows();
  if (Watched == list_ && Event->type() == QEvent::KeyPress) {
    keyPressEvent(static_cast<QKeyEvent*>(Event));
    // Keys that keyPressEvent ignores, such as Home without Ctrl, go on to the list.
    return Event->isAccepted();
  }
  return QWidget::eventFilter(Watched, Event);
}

void TIsamBrowserView::keyPressEvent(QKeyEvent* Event) {
  switch (Event->key()) {
    case Qt::Key_Down: Moved(browser_->Down()); break;
    case Qt::Key_Up: Moved(browser_->Up()); break;
    case Qt::Key_PageDown: Moved(browser_->PageDown()); break;
    case Qt::Key_PageUp: Moved(browser_->PageUp()); break;
    case Qt::Key_Home:
      if (Event->modifiers() & Qt::ControlModifier) {
        Moved(browser_->First());
        break;
      }
      Event->ignore();
      return;
    case Qt::Key_End:
      if (Event->modifiers() & Qt::ControlModifier) {
        Moved(browser_->Last());
        break;
      }
      Event->ignore();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter: emit Chosen(); break;
    default: Event->ignore(); return;
  }
  Event->accept();
}

void TIsamBrowserView::wheelEvent(QWheelEvent* Event) {
  // One wheel notch is 120 units: -240 gives two steps down, followed by a single redraw.
  const int steps = Event->angleDelta().y() / 120;
  bool changed = false;
  for (int i = 0; i < std::abs(steps); ++i) changed |= steps < 0 ? browser_->Down() : browser_->Up();
  Moved(changed);
  Event->accept();
}

void TIsamBrowserView::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  FitRows();
}

int TIsamBrowserView::RowHeight() const {
  const int shown = list_->count() > 0 ? list_->sizeHintForRow(0) : 0;
  // An estimate from the font until there is a row to measure.
  return shown > 0 ? shown : list_->fontMetrics().height() + 2;
}

int TIsamBrowserView::VisibleRows() const {
  int height = list_->viewport()->height();
  // The list lays its scroll bar out later: when the rows are wider than the view
  // and the bar is not there yet, its room is taken from the rows now.
  const QScrollBar* bar = list_->horizontalScrollBar();
  if (!bar->isVisible() && list_->count() > 0 && list_->sizeHintForColumn(0) > list_->viewport()->width())
    height -= bar->sizeHint().height();
  return std::max(1, height / std::max(1, RowHeight()));
}

// As many whole rows as the list's viewport holds.
void TIsamBrowserView::FitRows() {
  // Refresh calls FitRows again; the flag stops that recursion.
  if (fitting_) return;
  fitting_ = true;
  // Two rounds at most: the first page gives the real row height.
  for (int round = 0; round < 2; ++round) {
    const int rows = VisibleRows();
    if (rows == browser_->Rows()) break;
    browser_->SetRows(rows);
    Refresh();
  }
  fitting_ = false;
}

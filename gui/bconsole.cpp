/*
 * Puts a ConsoleModel, which holds the cells, cursor, waiting keys and scroll origin, on screen as
 * a Qt scroll area. Text goes from WriteStr or an attached std::cout through WritePath into the
 * model, which reports back through sink methods such as CellsChanged and OriginMoved. Keys go
 * from keyPressEvent into the model, and ReadKey takes them out, waiting in a nested event loop if
 * there are none. With coLazyWrite a visible console merges scrolls and cursor tracking into
 * posted events, so code that depends on the origin must carry out the pending scroll first.
 */
#include "gui/bconsole.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>

#include <QApplication>
#include <QEventLoop>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>

#include "gui/cp1252.h"
#include "gui/fontcells.h"

namespace {

// The two posted messages of a lazy console: track the cursor, and a merged scroll.
const QEvent::Type kTrackEvent = QEvent::Type(QEvent::User + 100);
const QEvent::Type kScrollEvent = QEvent::Type(QEvent::User + 101);

// Shared by every console of the program: one of them is waiting in ReadKey.
bool g_anyReading = false;
// The console each standard stream is attached to.
TBConsole* g_stdinOwner = nullptr;
// Both owners are null while the streams have their own buffers. SetOptions sets and clears them
// and refuses a second console while one is set.
TBConsole* g_stdoutOwner = nullptr;

}  // namespace

// A standard stream attached to a console: 128 characters buffered; a refill reads a
// line with ReadBuf, a flush writes through the console's write path.
class TConsoleStreamBuf : public std::streambuf {
 public:
  // A buffer serves one direction only, as both would share buf_. The input side starts with an
  // empty get area, so the first read goes to underflow().
  TConsoleStreamBuf(TBConsole* c, bool input) : con_(c) {
    if (input)
      setg(buf_, buf_, buf_);
    else
      setp(buf_, buf_ + sizeof buf_);
  }
  ~TConsoleStreamBuf() override {
    // pbase() is null in an input buffer, which has nothing to write out.
    if (pbase()) Flush();
  }

 protected:
  int_type overflow(int_type ch) override {
    // Flush() empties the put area, so there is room for ch afterwards. An eof argument asks for
    // the flush alone, and not_eof() keeps the result from looking like a failure.
    Flush();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override {
    Flush();
    return 0;
  }
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    int n = con_->ReadBuf(buf_, int(sizeof buf_));
    if (n <= 0) return traits_type::eof();
    // With coCheckEOF a Ctrl+Z (26) that ends the line is cut off: "ab" followed by it has n = 3
    // and delivers 2 characters. Alone it leaves nothing and reads as end of file.
    if (con_->Options() & OptionBit(coCheckEOF) && buf_[n - 1] == 26) {
      if (--n == 0) return traits_type::eof();
    }
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  void Flush() {
    if (pptr() > pbase()) con_->WritePath(pbase(), size_t(pptr() - pbase()));
    setp(buf_, buf_ + sizeof buf_);
  }
  TBConsole* con_;
  char buf_[128];
};

// ---- fonts -----------------------------------------------------------------

namespace {

// The resolved family of each face name: painting asks for it on every run of cells.
QFont FaceOf(const std::string& name) {
  // Kept for the life of the process, so each name is resolved once.
  static std::map<std::string, QString> families;
  auto it = families.find(name);
  if (it == families.end()) it = families.emplace(name, QFontInfo(ResolveFace(name)).family()).first;
  return QFont(it->second);
}

}  // namespace

QFont QFontOf(const TFontSpec& f) {
  QFont q = FaceOf(f.Name);
  // Qt accepts only point sizes above 0.
  q.setPointSize(std::max(1, f.Size));
  q.setBold(f.Style & fsBold);
  q.setItalic(f.Style & fsItalic);
  q.setUnderline(f.Style & fsUnderline);
  q.setStrikeOut(f.Style & fsStrikeOut);
  // Kerning would move characters out of their cells.
  q.setKerning(false);
  return q;
}

// Red sits in the low byte, the Windows order: 0xFF8040 is red 0x40, green 0x80, blue 0xFF.
QColor QColorOf(uint32_t c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

TFontMetricsInfo TQtMetrics::Measure(const TFontSpec& font) {
  QFont q = QFontOf(font);
  QFontMetrics fm(q);
  TFontMetricsInfo m;
  // A cell is as wide as the characters it shows.
  m.AveCharWidth = CellWidth(q);
  m.MaxCharWidth = std::max(m.AveCharWidth, fm.maxWidth());
  m.Height = fm.height();
  m.ExternalLeading = std::max(0, fm.leading());
  m.Ascent = fm.ascent();
  m.Descent = fm.descent();
  // A negative right bearing means glyphs reach past their advance: -2 gives an overhang of 2,
  // while a positive bearing gives 0. The painting code widens its rectangles by this amount.
  m.Overhang = std::max(0, -fm.minRightBearing());
  // The system's fixed-pitch family is fixed by definition: a console never refuses
  // it, whatever the font system offers.
  m.FixedPitch = CellsMeasurable(q) || IsSystemFixedName(font.Name);
  return m;
}

// ---- TBConsole ---------------------------------------------------------------

TBConsole::TBConsole(QWidget* Parent, bool Colour) : QAbstractScrollArea(Parent), model_(&metrics_, Colour) {
  model_.SetSink(this);
  model_.OnBreak = [this] { CtrlBreak(); };
  setFocusPolicy(Qt::StrongFocus);
  setFrameShape(QFrame::NoFrame);
  // Tells Qt not to clear the background first, so paintEvent must fill every pixel of its clip.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  viewport()->setCursor(Qt::IBeamCursor);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  resize(160, 88);
}

// Dropping both stream options goes through SetOptions, which restores the old buffers; otherwise
// std::cin and std::cout would keep pointers into a destroyed console.
TBConsole::~TBConsole() {
  // Give the standard streams back first.
  SetOptions(Options() & TBConsoleOptions(~(OptionBit(coStdInput) | OptionBit(coStdOutput))));
}

QSize TBConsole::sizeHint() const {
  const TCellMetrics& c = model_.Cell();
  return QSize(c.Width * model_.Cols() + c.Overhang, c.Height * model_.Rows());
}

QSize TBConsole::SizeForCells(int Cols, int Rows) const {
  const TCellMetrics& c = model_.Cell();
  // For 80 columns of 8 pixels with an overhang of 1 and no frame this is 641, before any scroll
  // bar is added.
  int w = c.Width * Cols + c.Overhang + 2 * frameWidth();
  int h = c.Height * Rows + 2 * frameWidth();
  if (scrollBars_ == TBScrollBarOption::sbVertical || scrollBars_ == TBScrollBarOption::sbBoth)
    w += verticalScrollBar()->sizeHint().width();
  if (scrollBars_ == TBScrollBarOption::sbHorizontal || scrollBars_ == TBScrollBarOption::sbBoth)
    h += horizontalScrollBar()->sizeHint().height();
  return {w, h};
}

void TBConsole::SetCols(int n) {
  FlushPendingScroll();
  model_.SetCols(n);
  UpdateScrollBars();
}

void TBConsole::SetRows(int n) {
  FlushPendingScroll();
  model_.SetRows(n);
  UpdateScrollBars();
}

void TBConsole::SetOptions(TBConsoleOptions o) {
  FlushPendingScroll();
  const TBConsoleOptions old = model_.Options();
  const TBConsoleOptions in = OptionBit(coStdInput), out = OptionBit(coStdOutput);
  // Streams are touched only when their bit changes. A refused input throws here before anything
  // has been altered.
  if ((o & in) && !(old & in)) {
    if (g_stdinOwner) throw EInvalidOperation("TBConsole.SetOptions: Standard Input is already open");
    inBuf_ = std::make_unique<TConsoleStreamBuf>(this, true);
    oldIn_ = std::cin.rdbuf(inBuf_.get());
    g_stdinOwner = this;
  } else if (!(o & in) && (old & in)) {
    std::cin.rdbuf(oldIn_);
    inBuf_.reset();
    g_stdinOwner = nullptr;
  }
  if ((o & out) && !(old & out)) {
    if (g_stdoutOwner) {
      // Input may have been attached just above. Recording every new option except the output bit,
      // which keeps its old value, leaves the model in step with the streams, so a later
      // SetOptions or the destructor still detaches the input.
      model_.SetOptionBits(TBConsoleOptions((o & ~out) | (old & out)));
      throw EInvalidOperation("TBConsole.SetOptions: Standard Output is already open");
    }
    outBuf_ = std::make_unique<TConsoleStreamBuf>(this, false);
    oldOut_ = std::cout.rdbuf(outBuf_.get());
    g_stdoutOwner = this;
  } else if (!(o & out) && (old & out)) {
    // The order matters: text still buffered is written to this console, then std::cout gets its
    // old buffer back, and only then is ours destroyed.
    std::cout.flush();
    std::cout.rdbuf(oldOut_);
    outBuf_.reset();
    g_stdoutOwner = nullptr;
  }
  model_.SetOptionBits(o);
  viewport()->update();
}

void TBConsole::SetScrollBars(TBScrollBarOption s) {
  scrollBars_ = s;
  bool h = s == TBScrollBarOption::sbHorizontal || s == TBScrollBarOption::sbBoth;
  bool v = s == TBScrollBarOption::sbVertical || s == TBScrollBarOption::sbBoth;
  setHorizontalScrollBarPolicy(h ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(v ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  UpdateScrollBars();
}

void TBConsole::SetFont(const TBFixedFont& f) {
  FlushPendingScroll();
  model_.SetFont(f);
  UpdateScrollBars();
}

void TBConsole::Reset() {
  ClearScreen();
  ResetFont();
}

void TBConsole::ResetFont() {
  FlushPendingScroll();
  model_.ResetFont();
  UpdateScrollBars();
}

void TBConsole::WriteStr(const std::string& S) { WritePath(S.data(), S.size()); }

void TBConsole::WritePath(const char* Buffer, size_t Count) {
  // The hook replaces the plain write completely, so it has to call WriteBuf itself for text to
  // appear. Calling WriteStr from it would lead straight back here.
  if (ProcessControlCodes)
    ProcessControlCodes(this, Buffer, uint32_t(Count));
  else
    WriteBuf(Buffer, Count);
}

void TBConsole::WriteBuf(const char* Buffer, size_t Count) { model_.WriteBuf(Buffer, Count); }

void TBConsole::GotoXY(int Col, int Row) { model_.GotoXY(Col, Row); }

// Depends on focus and on reading_, so every change of either must be followed by CursorMoved().
bool TBConsole::CaretShown() const {
  return hasFocus() && (reading_ || model_.Has(coFulltimeCursor));
}

char TBConsole::ReadKey() {
  model_.TrackCursor();
  if (model_.KeysWaiting() == 0) {
    setFocus();
    // The flag is shared by all consoles: a handler run by the waiting loop can't start a second
    // ReadKey on this or another console.
    if (reading_ || g_anyReading) throw EInvalidOperation("Read already active");
    reading_ = g_anyReading = true;
    QEventLoop loop;
    // Points at a local loop, so it is cleared as soon as exec() returns; KeyTyped uses it to end
    // the wait.
    waitLoop_ = &loop;
    CursorMoved();
    // A typed key ends the loop; QCoreApplication::exit() ends it too (and one that
    // was called before makes exec() return at once).
    loop.exec();
    waitLoop_ = nullptr;
    reading_ = g_anyReading = false;
    CursorMoved();
    // KeyTyped quits the loop only with a key waiting, so an empty queue here means the
    // application is exiting.
    if (model_.KeysWaiting() == 0) throw std::runtime_error("WM_Quit received during ReadKey");
  }
  char c = 0;
  model_.TakeKey(c);
  return c;
}

void TBConsole::KeyTyped(char c) {
  model_.KeyPress(c);
  // KeyPress need not leave a key behind. Quitting without one would make ReadKey take it for the
  // end of the program.
  if (waitLoop_ && model_.KeysWaiting()) waitLoop_->quit();
}

bool TBConsole::KeyPressed() {
  if (model_.KeysWaiting()) return true;
  // Keys arrive as Qt events, so a program that polls without returning to the event loop needs
  // this to see them. Other handlers may run here too.
  QCoreApplication::processEvents();
  return model_.KeysWaiting() != 0;
}

int TBConsole::ReadBuf(char* Buffer, int Count) {
  // The model edits the line and fetches each key through ReadKey, so this blocks in the same
  // nested loop.
  return model_.ReadBuf(Buffer, Count, [this] { return ReadKey(); });
}

void TBConsole::CtrlBreak() {
  if (OnBreak) OnBreak();
}

// ---- view -----------------------------------------------------------------------

QRect TBConsole::CellRect(int Col, int Row, int Count) const {
  // Positions are relative to the origin: with origin column 10 and cells 8 pixels wide, column 12
  // starts at x = 16. The overhang is added once, after the last cell.
  const TCellMetrics& c = model_.Cell();
  return QRect((Col - model_.OriginCol()) * c.Width, (Row - model_.OriginRow()) * c.Height,
               Count * c.Width + c.Overhang, c.Height);
}

void TBConsole::CellsChanged(int Row, int Col1, int Col2) {
  if (scrollPosted_) {
    // The origin moves when the merged scroll is done: repaint everything then.
    dirtyAfterScroll_ = true;
    return;
  }
  // Col2 is inclusive: columns 3 to 5 are 3 cells.
  QRect r = CellRect(Col1, Row, Col2 - Col1 + 1);
  // update() lets Qt merge many writes into one later paint; repaint() shows each write before the
  // call returns.
  if (model_.Has(coLazyWrite))
    viewport()->update(r);
  else
    viewport()->repaint(r);
}

void TBConsole::AllChanged() {
  UpdateScrollBars();
  viewport()->update();
}

void TBConsole::ScrollBy(int DCol, int DRow) {
  if (!model_.Has(coLazyWrite) || !isVisible()) {
    model_.ScrollTo(model_.OriginCol() + DCol, model_.OriginRow() + DRow);
    return;
  }
  pendCol_ += DCol;
  pendRow_ += DRow;
  // These hold the full visible size; the comparison below doubles the pending distance instead.
  // With 25 rows, 12 pending rows are held back (24 < 25) and 13 are scrolled at once.
  const int halfCols = std::min(model_.VisibleCols(), model_.Cols());
  const int halfRows = std::min(model_.VisibleRows(), model_.Rows());
  if (std::abs(pendCol_) * 2 < halfCols && std::abs(pendRow_) * 2 < halfRows) {
    // Further scrolls only add to the totals while an event is under way, and movements that
    // cancel out to zero post none.
    if (!scrollPosted_ && (pendCol_ || pendRow_)) {
      scrollPosted_ = true;
      QCoreApplication::postEvent(this, new QEvent(kScrollEvent));
    }
    return;
  }
  DoPendingScroll();
}

void TBConsole::FlushPendingScroll() {
  // A change of size, font or options recomputes the view from the origin, which a
  // merged scroll still has to move: do that scroll first.
  if (scrollPosted_) DoPendingScroll();
}

void TBConsole::DoPendingScroll() {
  // Totals and flag are taken and cleared before ScrollTo, because the model reports back into
  // this view and must not find the same scroll still pending.
  int dc = pendCol_, dr = pendRow_;
  pendCol_ = pendRow_ = 0;
  scrollPosted_ = false;  // a posted event that comes later finds nothing to do
  if (dc || dr) model_.ScrollTo(model_.OriginCol() + dc, model_.OriginRow() + dr);
  // CellsChanged dropped its rectangles while the scroll was pending, so the whole viewport is
  // repainted even if the totals came to zero.
  if (dirtyAfterScroll_) {
    dirtyAfterScroll_ = false;
    viewport()->update();
  }
}

void TBConsole::OriginMoved(int OldCol, int OldRow) {
  const TCellMetrics& c = model_.Cell();
  // The picture moves against the origin: going 3 rows further down with cells 16 pixels high
  // gives dy = -48.
  const int dx = (OldCol - model_.OriginCol()) * c.Width, dy = (OldRow - model_.OriginRow()) * c.Height;
  if (isVisible()) {
    ++scrolls_;
    // Only the cells move: the filler right of and below the screen stays put.
    const QRect vr = viewport()->rect();
    const QRect cells(0, 0, std::min(vr.width(), (model_.Cols() - model_.OriginCol()) * c.Width + c.Overhang),
                      std::min(vr.height(), (model_.Rows() - model_.OriginRow()) * c.Height));
    // Moves the pixels already painted, so only the uncovered strips below need new painting.
    viewport()->scroll(dx, dy, cells);
    // The strip that came into view, widened by the overhang.
    if (dx < 0) viewport()->update(QRect(cells.right() + dx - c.Overhang, 0, -dx + c.Overhang + 1, cells.height()));
    if (dx > 0) viewport()->update(QRect(0, 0, dx + c.Overhang, cells.height()));
    // bottom() is the last pixel row inside the rectangle, hence the + 1: for a height of 400 and
    // dy = -48 the strip starts at 351 and is 49 high, ending at 399.
    if (dy < 0) viewport()->update(QRect(0, cells.bottom() + dy, cells.width(), -dy + 1));
    if (dy > 0) viewport()->update(QRect(0, 0, cells.width(), dy));
  }
  UpdateScrollBars();
  // Without coLazyWrite the result has to be visible before the call returns.
  if (isVisible() && !model_.Has(coLazyWrite)) viewport()->repaint();
}

void TBConsole::TrackAfterWrite() {
  // Nothing is gained by delaying when writes are shown at once or the console is hidden.
  if (!model_.Has(coLazyWrite) || !isVisible()) {
    model_.TrackCursor();
    return;
  }
  // One event serves any number of writes made before it arrives; the cursor is then tracked once,
  // at its last place.
  if (!trackPosted_) {
    trackPosted_ = true;
    QCoreApplication::postEvent(this, new QEvent(kTrackEvent));
  }
}

void TBConsole::CursorMoved() {
  // The caret is painted with the cells; its old and new places are repainted.
  if (caretRect_.isValid()) viewport()->update(caretRect_);
  caretRect_ = QRect();
  if (CaretShown()) {
    const TCellMetrics& c = model_.Cell();
    QRect cell = CellRect(model_.WhereX(), model_.WhereY(), 1);
    // A bar 2 pixels high and one cell wide, starting at the text's baseline.
    caretRect_ = QRect(cell.left(), cell.top() + c.Ascent, c.Width, 2);
    viewport()->update(caretRect_);
  }
}

void TBConsole::Beep() { QApplication::beep(); }

void TBConsole::UpdateScrollBars() {
  // setValue() comes back through scrollContentsBy; the flag stops it there, so a position that is
  // only half set is not sent to the model.
  settingBars_ = true;
  if (scrollBars_ == TBScrollBarOption::sbHorizontal || scrollBars_ == TBScrollBarOption::sbBoth) {
    // The upper end is at least 1, so the range never shrinks to a single value.
    horizontalScrollBar()->setRange(0, std::max(1, model_.MaxCol()));
    horizontalScrollBar()->setPageStep(std::max(1, model_.VisibleCols()));
    horizontalScrollBar()->setValue(model_.OriginCol());
  }
  if (scrollBars_ == TBScrollBarOption::sbVertical || scrollBars_ == TBScrollBarOption::sbBoth) {
    verticalScrollBar()->setRange(0, std::max(1, model_.MaxRow()));
    verticalScrollBar()->setPageStep(std::max(1, model_.VisibleRows()));
    verticalScrollBar()->setValue(model_.OriginRow());
  }
  settingBars_ = false;
}

void TBConsole::scrollContentsBy(int, int) {
  // Past this point the user moved a bar. The distances Qt passes are ignored: each axis takes its
  // bar's absolute value, or the model's present origin if it has no bar.
  if (settingBars_) return;
  int col = scrollBars_ == TBScrollBarOption::sbHorizontal || scrollBars_ == TBScrollBarOption::sbBoth
                ? horizontalScrollBar()->value()
                : model_.OriginCol();
  int row = scrollBars_ == TBScrollBarOption::sbVertical || scrollBars_ == TBScrollBarOption::sbBoth
                ? verticalScrollBar()->value()
                : model_.OriginRow();
  model_.ScrollTo(col, row);
}

bool TBConsole::event(QEvent* e) {
  if (e->type() == kScrollEvent) {
    // The flag is already false if a resize, a key or a long scroll did the work before the event
    // came.
    if (scrollPosted_) DoPendingScroll();
    return true;
  }
  if (e->type() == kTrackEvent) {
    // Cleared first, so a write made during tracking can post a new event.
    trackPosted_ = false;
    model_.TrackCursor();
    return true;
  }
  return QAbstractScrollArea::event(e);
}

void TBConsole::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  // The waiting scroll was counted from the old origin, and SetClientSize may work out a new one,
  // so it goes first. CursorMoved() at the end finds the caret's new rectangle.
  if (scrollPosted_) DoPendingScroll();
  model_.SetClientSize(viewport()->width(), viewport()->height());
  UpdateScrollBars();
  CursorMoved();
}

void TBConsole::keyPressEvent(QKeyEvent* e) {
  // The keypad bit is masked out so that Ctrl with a keypad arrow still counts as Ctrl; Ctrl+Shift
  // does not.
  const bool ctrl = (e->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
  if ((e->key() == Qt::Key_Cancel || (e->key() == Qt::Key_Pause && ctrl)) && model_.Has(coCheckBreak)) {
    CtrlBreak();
    return;
  }
  ConsoleModel::KeyCode k = ConsoleModel::kOther;
  switch (e->key()) {
    case Qt::Key_Left: k = ConsoleModel::kLeft; break;
    case Qt::Key_Right: k = ConsoleModel::kRight; break;
    case Qt::Key_Up: k = ConsoleModel::kUp; break;
    case Qt::Key_Down: k = ConsoleModel::kDown; break;
    case Qt::Key_Home: k = ConsoleModel::kHome; break;
    case Qt::Key_End: k = ConsoleModel::kEnd; break;
    case Qt::Key_PageUp: k = ConsoleModel::kPageUp; break;
    case Qt::Key_PageDown: k = ConsoleModel::kPageDown; break;
    default: break;
  }
  if (k != ConsoleModel::kOther) {
    // The model scrolls from its present origin, so a merged scroll must reach it before the key
    // does.
    if (scrollPosted_) DoPendingScroll();
    model_.KeyDown(k, ctrl);
    return;
  }
  std::string bytes;
  // These keys get fixed characters instead of the event's text. Ctrl+C, for example, is 'C' - 'A'
  // + 1 = 3.
  if (e->key() == Qt::Key_Backspace)
    bytes = "\b";
  else if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)
    bytes = "\r";
  else if (e->key() == Qt::Key_Escape)
    bytes = "\x1b";
  else if (ctrl && e->key() >= Qt::Key_A && e->key() <= Qt::Key_Z)
    bytes = std::string(1, char(e->key() - Qt::Key_A + 1));  // Ctrl+letter: its control character
  else
    bytes = QStringToCp1252(e->text());
  // Keys without text, such as Shift alone, are left to the base class.
  if (bytes.empty()) {
    QAbstractScrollArea::keyPressEvent(e);
    return;
  }
  // One key event can carry several characters; each goes through KeyTyped, which also wakes a
  // waiting ReadKey.
  for (char c : bytes) KeyTyped(c);
}

void TBConsole::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  QAbstractScrollArea::mousePressEvent(e);
}

void TBConsole::focusInEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusInEvent(e);
  CursorMoved();
}

void TBConsole::focusOutEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusOutEvent(e);
  CursorMoved();
}

// ---- painting -------------------------------------------------------------------

namespace {

// Draws a run of cells: background, then the characters, each in its own cell.
void DrawRun(QPainter& p, const QFont& font, const QColor& fg, const QColor& bg, int x, int top, int cellW, int cellH,
             int ascent, int shift, const char* bytes, int n) {
  p.fillRect(QRect(x, top, n * cellW, cellH), bg);
  QFont f = font;
  const int adv = QFontMetrics(f).horizontalAdvance(QLatin1Char('M'));
  // Stretches or squeezes the font to the cell: an advance of 7 in a cell of 8 adds 1 pixel after
  // each character, so a whole run can be drawn with one call.
  if (adv != cellW) f.setLetterSpacing(QFont::AbsoluteSpacing, cellW - adv);
  p.setFont(f);
  p.setPen(fg);
  // Blanks need no glyphs: draw only from the first to the last non-blank.
  int a = 0, b = n;
  while (a < b && bytes[a] == ' ') ++a;
  while (b > a && bytes[b - 1] == ' ') --b;
  // For "  ab " the range is 2 to 4, so drawing starts two cells in. shift moves only the glyphs
  // to the left; the background stays on the grid.
  if (a < b) p.drawText(x + a * cellW - shift, top + ascent, Cp1252ToQString(bytes + a, size_t(b - a)));
}

}  // namespace

void TBConsole::paintEvent(QPaintEvent* e) {
  ++paints_;
  QPainter p(viewport());
  const QRect clip = e->rect();
  const TCellMetrics& c = model_.Cell();
  // The part outside the screen's cells takes the control's own colour.
  p.fillRect(clip, palette().color(QPalette::Window));
  // PaintCells divides by both sizes.
  if (c.Width > 0 && c.Height > 0) PaintCells(p, clip);
  // Drawn last, or the cell backgrounds would cover it.
  if (caretRect_.isValid() && CaretShown()) p.fillRect(caretRect_, QColorOf(model_.Font().Color));
}

void TBConsole::PaintCells(QPainter& p, const QRect& clip) {
  const TCellMetrics& c = model_.Cell();
  const int oc = std::max(0, model_.OriginCol()), orow = std::max(0, model_.OriginRow());
  // Looks one overhang further left, as the character before may reach into the clip: with cells
  // of 8, an overhang of 2 and a clip starting at 16, 14 / 8 = 1 redraws column 1 as well.
  const int col1 = std::max(oc, oc + (clip.left() - c.Overhang) / c.Width);
  // An exclusive end with a column to spare: a clip whose right edge is 23 gives 31 / 8 + 1 = 4,
  // though column 2 is the last one it touches. The minimum keeps it inside the row.
  const int col2 = std::min(model_.Cols(), oc + (clip.right() + c.Width) / c.Width + 1);
  const int row1 = orow + clip.top() / c.Height;
  const int row2 = std::min(model_.Rows(), orow + (clip.bottom() + c.Height) / c.Height + 1);
  const QFont font = QFontOf(model_.Font());
  const QColor fg = QColorOf(model_.Font().Color), bg = QColorOf(model_.Font().BkColor);
  // col1 can reach or pass col2 when the clip lies wholly right of the text; then no row is drawn.
  for (int row = row1; row < row2 && col1 < col2; ++row) {
    DrawRun(p, font, fg, bg, (col1 - oc) * c.Width, (row - orow) * c.Height, c.Width, c.Height, c.Ascent, 0,
            model_.RowPtr(row) + col1, col2 - col1);
  }
}

void TBColorConsole::PaintCells(QPainter& p, const QRect& clip) {
  const TCellMetrics& c = model_.Cell();
  const int oc = std::max(0, model_.OriginCol()), orow = std::max(0, model_.OriginRow());
  const int col1 = std::max(oc, oc + (clip.left() - c.Overhang) / c.Width);
  const int col2 = std::min(model_.Cols(), oc + (clip.right() + c.Width) / c.Width + 1);
  const int row1 = orow + clip.top() / c.Height;
  const int row2 = std::min(model_.Rows(), orow + (clip.bottom() + c.Height) / c.Height + 1);
  // Kept across rows, so a screen in one attribute builds its font and colours once.
  int lastAttr = -1;
  QFont font;
  QColor fg, bg;
  int shift = 0;
  for (int row = row1; row < row2 && col1 < col2; ++row) {
    const char* text = model_.RowPtr(row);
    for (int col = col1; col < col2;) {
      // Neighbouring cells with the same attribute are gathered into one run; end starts at col +
      // 1, so every pass moves on by at least one cell.
      const int32_t a = model_.AttrAt(col, row);
      int end = col + 1;
      while (end < col2 && model_.AttrAt(end, row) == a) ++end;
      if (a != lastAttr) {
        // Fonts and colours change only between runs of different attributes.
        const TAttr* attr = model_.Attrs().Get(a);
        // A cell whose attribute has no entry is drawn in the console's current font, without a
        // slant shift.
        const TFontSpec& f = attr ? attr->Font : model_.Font();
        font = QFontOf(f);
        fg = QColorOf(f.Color);
        bg = QColorOf(f.BkColor);
        shift = attr ? attr->SlantShift : 0;
        lastAttr = a;
      }
      DrawRun(p, font, fg, bg, (col - oc) * c.Width, (row - orow) * c.Height, c.Width, c.Height, c.Ascent, shift,
              text + col, end - col);
      col = end;
    }
  }
}

void SetUpLogConsole(TBColorConsole* Console, int Rows, int Cols, uint32_t Color, uint32_t BkColor,
                     TBConsoleLineBreak Break) {
  Console->SetRows(Rows);
  Console->SetCols(Cols);
  // Works on a copy of the present font, so its size and style stay; only the face and the two
  // colours are replaced.
  TBFixedFont f = Console->Font();
  f.Name = "Courier New";
  f.Color = Color;
  f.BkColor = BkColor;
  Console->SetFont(f);
  Console->SetLineBreak(Break);
  Console->SetScrollBars(TBScrollBarOption::sbVertical);
  Console->ClearScreen();
}

/*
 * Keeps a character screen as a ring of rows with a cursor and a view origin, and turns written
 * bytes, keys, fonts and window sizes into changes of that state. Text runs from WriteBuf into
 * WriteCells and FillCells, which in a colour console first update the use counts of the cells'
 * attributes, so that an attribute's slot is freed when its last cell lets it go. A sink, if set,
 * hears what changed and carries out scrolls; without one they happen at once. Font and size
 * changes recompute the limits to which ScrollTo clamps the origin.
 */
#include "gui/bconsolemodel.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The rounding of the Windows MulDiv: a * b / c to the nearest, halves away from zero.
int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  long long p = static_cast<long long>(a) * b;
  long long q = p / c, r = p % c;
  // C++ division truncates, so a remainder of at least half the divisor moves the quotient one
  // away from zero: 7 * 1 / 2 gives 3 remainder 1 and becomes 4, and -7 gives -4.
  if (2 * std::llabs(r) >= std::llabs(static_cast<long long>(c))) q += ((p < 0) != (c < 0)) ? -1 : 1;
  return int(q);
}

// A sink for a console without a window: scrolls at once, repaints nothing.
class NullSink : public TConsoleSink {
 public:
  explicit NullSink(ConsoleModel* m) : m_(m) {}
  void CellsChanged(int, int, int) override {}
  void AllChanged() override {}
  void ScrollBy(int dc, int dr) override { m_->ScrollTo(m_->OriginCol() + dc, m_->OriginRow() + dr); }
  void OriginMoved(int, int) override {}
  void TrackAfterWrite() override { m_->TrackCursor(); }
  void CursorMoved() override {}
  void Beep() override {}

 private:
  ConsoleModel* m_;
};

}  // namespace

// ---- TAttrManager ----------------------------------------------------------

void TAttrManager::Measure(TAttr& a) {
  if (!metrics_) return;
  TFontMetricsInfo m = metrics_->Measure(a.Font);
  a.Overhang = uint8_t(m.Overhang & 0xFF);
  // The overhang scaled from the ascent to the descent: overhang 3, descent 3 and ascent 12 give 9
  // / 12, rounded to 1.
  a.SlantShift = uint8_t(MulDiv(m.Overhang, m.Descent, m.Ascent) & 0xFF);
}

// Returns the slot of an equal font, trying the last hit before a linear search, or fills a free
// or new slot. It counts no use itself; callers follow it with AddUse for the cells that take the
// slot.
int TAttrManager::FindOrAdd(const TFontSpec& Font) {
  if (last_ && last_->Font.SameAttr(Font)) return lastIndex_;
  for (size_t i = 0; i < items_.size(); ++i) {
    TAttr* a = items_[i].attr.get();
    if (a && a->Font.SameAttr(Font)) {
      last_ = a;
      lastIndex_ = int(i);
      return lastIndex_;
    }
  }
  int slot;
  if (freeHead_ >= 0) {
    slot = freeHead_;
    int32_t mark = items_[size_t(slot)].mark;
    // A free slot's mark holds the complement of the next free index, or kLastFree at the end of
    // the list.
    freeHead_ = mark == kLastFree ? -1 : ~mark;
  } else {
    slot = int(items_.size());
    items_.emplace_back();
  }
  auto a = std::make_unique<TAttr>();
  a->Font = Font;
  Measure(*a);
  items_[size_t(slot)].mark = kUsed;
  items_[size_t(slot)].attr = std::move(a);
  last_ = items_[size_t(slot)].attr.get();
  lastIndex_ = slot;
  return slot;
}

// Drops the attribute once its count reaches zero or less, so an index must not be kept after its
// last use is given back.
void TAttrManager::AddUse(int Index, int Delta) {
  TAttr* a = Get(Index);
  if (!a) return;
  a->UseCount += Delta;
  if (a->UseCount > 0) return;
  // The cached pointer must go before the attribute is destroyed, or the next FindOrAdd would read
  // freed memory.
  if (last_ == a) {
    last_ = nullptr;
    lastIndex_ = 0;
  }
  Slot& s = items_[size_t(Index)];
  s.attr.reset();
  // Slots are reused last freed first: freeing 2 and then 5 stores ~2 in slot 5, and the next two
  // new fonts take 5 and then 2.
  s.mark = freeHead_ < 0 ? kLastFree : ~freeHead_;
  freeHead_ = Index;
}

TAttr* TAttrManager::Get(int Index) {
  if (Index < 0 || size_t(Index) >= items_.size() || IsFreeMark(items_[size_t(Index)].mark)) return nullptr;
  return items_[size_t(Index)].attr.get();
}

const TAttr* TAttrManager::Get(int Index) const { return const_cast<TAttrManager*>(this)->Get(Index); }

void TAttrManager::Clear() {
  items_.clear();
  last_ = nullptr;
  lastIndex_ = 0;
  freeHead_ = -1;
}

// ---- ConsoleModel ----------------------------------------------------------

ConsoleModel::ConsoleModel(TMetricsSource* metrics, bool colour)
    : metrics_(metrics), colour_(colour), attrs_mgr_(metrics) {
  ResizeBuffer();
  ResetFont();
}

void ConsoleModel::SetCols(int n) {
  n = std::max(1, n);
  if (n == cols_) return;
  cols_ = n;
  ResizeBuffer();
}

void ConsoleModel::SetRows(int n) {
  n = std::max(1, n);
  if (n == rows_) return;
  rows_ = n;
  ResizeBuffer();
}

// Blanks the whole screen, so a changed column or row count loses the text. The cursor is only
// pulled inside the new bounds.
void ConsoleModel::ResizeBuffer() {
  text_.assign(size_t(cols_) * size_t(rows_), ' ');
  firstRow_ = 0;
  curCol_ = std::min(curCol_, cols_ - 1);
  curRow_ = std::min(curRow_, rows_ - 1);
  if (colour_) {
    // All cells are about to be reassigned, so the old attributes are dropped at once instead of
    // being counted down cell by cell.
    attrs_mgr_.Clear();
    int a = attrs_mgr_.FindOrAdd(font_);
    attrs_.assign(text_.size(), a);
    attrs_mgr_.AddUse(a, cols_ * rows_);
    widths_.assign(size_t(cols_), cell_.Width);
  }
  RecomputeView();
  if (sink_) sink_->AllChanged();
}

// Makes f the font of later writes. It is measured only when its handle differs from the last
// measured one; a change of colours alone leaves the cell size and the view as they are.
void ConsoleModel::SetFont(const TFontSpec& f) {
  TFontSpec old = font_;
  font_ = f;
  if (haveMetricsFont_ && f.SameHandle(metricsFont_)) return;  // only the colours changed
  TFontMetricsInfo m = metrics_ ? metrics_->Measure(f) : TFontMetricsInfo{};
  if (Has(coFixedPitchOnly) && !m.FixedPitch) {
    // The name returns to the last measured face, or to the previous name if none is measured, and
    // SetMetrics is not reached.
    font_.Name = haveMetricsFont_ ? metricsFont_.Name : old.Name;
    throw EInvalidFont("TBConsole: " + f.Name + " is not fixed-pitch");
  }
  SetMetrics(m, f);
}

// Forgetting the measured font forces a new measurement and also makes SetMetrics replace the cell
// size instead of only growing it.
void ConsoleModel::ResetFont() {
  haveMetricsFont_ = false;
  cell_ = TCellMetrics{};
  SetFont(font_);
}

void ConsoleModel::SetMetrics(const TFontMetricsInfo& m, const TFontSpec& f) {
  TCellMetrics n;
  n.Width = m.AveCharWidth;
  n.Height = m.Height + m.ExternalLeading;
  n.Ascent = m.Ascent;
  n.Overhang = std::max(m.Overhang, m.MaxCharWidth - m.AveCharWidth);
  // Must be worked out before metricsFont_ is overwritten below, or the sizes would always match.
  const bool sameSize = haveMetricsFont_ && f.Size == metricsFont_.Size;
  metricsFont_ = f;
  haveMetricsFont_ = true;
  if (colour_ && sameSize) {
    // Another style or colour of the same size: the cells only grow, so that every
    // attribute on the screen still fits.
    TCellMetrics g{std::max(cell_.Width, n.Width), std::max(cell_.Height, n.Height),
                   std::max(cell_.Ascent, n.Ascent), std::max(cell_.Overhang, n.Overhang)};
    bool grew = g.Width != cell_.Width || g.Height != cell_.Height || g.Ascent != cell_.Ascent ||
                g.Overhang != cell_.Overhang;
    cell_ = g;
    if (grew) {
      widths_.assign(size_t(cols_), cell_.Width);
      RecomputeView();
      if (sink_) sink_->AllChanged();
    }
    return;
  }
  if (colour_) {
    // A new size applies to the text already on the screen too: each attribute in use takes it and
    // is measured again.
    for (int i = 0; i < attrs_mgr_.Count(); ++i) {
      if (TAttr* a = attrs_mgr_.Get(i)) {
        a->Font.Size = f.Size;
        attrs_mgr_.Measure(*a);
      }
    }
    widths_.assign(size_t(cols_), m.AveCharWidth);
  }
  cell_ = n;
  RecomputeView();
  if (sink_) sink_->AllChanged();
}

// Adopts a new window size in pixels. With the cursor on row 24, origin 15 and 10 visible rows,
// growing to 12 gives bottom 13 and origin 13; shrinking to 8 instead gives bottom 17 and origin
// 17. ScrollTo clamps the result, so a negative bottom is harmless.
void ConsoleModel::SetClientSize(int Width, int Height) {
  const int oldRows = visRows_;
  // A tracking console that showed its cursor row (or no row yet) keeps following it.
  const bool following =
      Has(coAutoTracking) && (oldRows == 0 || (curRow_ >= originRow_ && curRow_ < originRow_ + oldRows));
  clientW_ = std::max(0, Width);
  clientH_ = std::max(0, Height);
  ComputeViewSize();
  int row = originRow_;
  if (following && visRows_ > 0 && visRows_ != oldRows) {
    // As a terminal does: the latest line stays on the bottom row, a taller view
    // shows more of the lines before it, a lower one keeps the cursor in view.
    const int bottom = curRow_ - visRows_ + 1;
    row = visRows_ > oldRows ? std::min(originRow_, bottom) : std::max(originRow_, bottom);
  }
  ScrollTo(originCol_, row);
}

// Counts whole cells only: 500 pixels at 8 per cell show 62 columns, so 80 columns can scroll by
// 18. A cell size of zero counts as nothing visible.
void ConsoleModel::ComputeViewSize() {
  visCols_ = cell_.Width > 0 ? clientW_ / cell_.Width : 0;
  visRows_ = cell_.Height > 0 ? clientH_ / cell_.Height : 0;
  maxCol_ = std::max(0, cols_ - visCols_);
  maxRow_ = std::max(0, rows_ - visRows_);
}

void ConsoleModel::RecomputeView() {
  ComputeViewSize();
  ScrollTo(originCol_, originRow_);
}

// Reports a move after the new origin is stored, passing the old one; a target that clamps to the
// current origin reports nothing.
void ConsoleModel::ScrollTo(int Col, int Row) {
  Col = std::clamp(Col, 0, maxCol_);
  Row = std::clamp(Row, 0, maxRow_);
  if (Col == originCol_ && Row == originRow_) return;
  int oc = originCol_, orow = originRow_;
  originCol_ = Col;
  originRow_ = Row;
  if (sink_) sink_->OriginMoved(oc, orow);
}

// Bar 0 is horizontal and pages by half the visible columns; any other bar is vertical and pages
// by the full visible rows. Positions may run out of range here because ScrollTo clamps them.
void ConsoleModel::Scroll(int Bar, int Code, int ThumbPos) {
  int pos, page, max;
  if (Bar == 0) {
    pos = originCol_;
    page = visCols_ / 2;
    max = maxCol_;
  } else {
    pos = originRow_;
    page = visRows_;
    max = maxRow_;
  }
  switch (Code) {
    case 0: pos -= 1; break;
    case 1: pos += 1; break;
    case 2: pos -= page; break;
    case 3: pos += page; break;
    case 4:
    case 5: pos = ThumbPos; break;
    case 6: pos = 0; break;
    case 7: pos = max; break;
    default: break;
  }
  if (Bar == 0)
    ScrollTo(pos, originRow_);
  else
    ScrollTo(originCol_, pos);
}

// Ctrl must match the table exactly, so Ctrl with Up is not handled and returns false.
bool ConsoleModel::KeyDown(KeyCode Key, bool Ctrl) {
  struct Row {
    KeyCode key;
    bool ctrl;
    int bar, code;
  };
  static constexpr Row kTable[] = {
      {kLeft, false, 0, 0},     {kRight, false, 0, 1},    {kLeft, true, 0, 2},    {kRight, true, 0, 3},
      {kHome, false, 0, 6},     {kEnd, false, 0, 7},      {kUp, false, 1, 0},     {kDown, false, 1, 1},
      {kPageUp, false, 1, 2},   {kPageDown, false, 1, 3}, {kHome, true, 1, 6},    {kEnd, true, 1, 7},
  };
  for (const Row& r : kTable) {
    if (r.key == Key && r.ctrl == Ctrl) {
      Scroll(r.bar, r.code, 0);
      return true;
    }
  }
  return false;
}

// Moves the view as little as needed to show the cursor. With 10 visible rows and origin 5, a
// cursor on row 20 gives max(11, 5) = 11, and one on row 2 gives max(-7, 2) = 2.
void ConsoleModel::TrackCursor() {
  ScrollTo(std::max(curCol_ - visCols_ + 1, std::min(originCol_, curCol_)),
           std::max(curRow_ - visRows_ + 1, std::min(originRow_, curRow_)));
}

void ConsoleModel::SetCellAttrs(int Col, int Row, int Count) {
  if (!colour_ || Count <= 0) return;
  int a = attrs_mgr_.FindOrAdd(font_);
  // The new uses are added before the old ones are given back; otherwise rewriting the last cells
  // of this same attribute would free it midway.
  attrs_mgr_.AddUse(a, Count);
  // Walk the cells row by row (the ring makes rows non-adjacent), giving back the
  // uses of each stretch of one old attribute at once.
  int col = Col, row = Row, left = Count;
  int32_t runAttr = -1, runLen = 0;
  while (left > 0 && row < rows_) {
    size_t base = CellIndex(0, row);
    for (; col < cols_ && left > 0; ++col, --left) {
      int32_t& cell = attrs_[base + size_t(col)];
      if (cell != runAttr) {
        if (runLen) attrs_mgr_.AddUse(runAttr, -runLen);
        runAttr = cell;
        runLen = 0;
      }
      ++runLen;
      cell = a;
    }
    col = 0;
    ++row;
  }
  if (runLen) attrs_mgr_.AddUse(runAttr, -runLen);
}

void ConsoleModel::WriteCells(int Col, int Row, int Count, const char* Chars) {
  // Clips to the cells left before the screen's end: at column 70 of the last row of 80 columns,
  // 10 remain. This must precede SetCellAttrs, which adds all Count uses up front.
  Count = std::min(Count, (rows_ - Row) * cols_ - Col);
  if (Count <= 0) return;
  SetCellAttrs(Col, Row, Count);
  int col = Col, row = Row;
  while (Count > 0) {
    int n = std::min(Count, cols_ - col);
    std::copy(Chars, Chars + n, &text_[CellIndex(col, row)]);
    Chars += n;
    Count -= n;
    col = 0;
    ++row;
  }
}

void ConsoleModel::FillCells(int Col, int Row, int Count, char Ch) {
  Count = std::min(Count, (rows_ - Row) * cols_ - Col);
  if (Count <= 0) return;
  SetCellAttrs(Col, Row, Count);
  int col = Col, row = Row;
  while (Count > 0) {
    int n = std::min(Count, cols_ - col);
    std::fill_n(&text_[CellIndex(col, row)], n, Ch);
    Count -= n;
    col = 0;
    ++row;
  }
}

void ConsoleModel::Changed(int Row, int c1, int c2) {
  if (c1 <= c2 && sink_) sink_->CellsChanged(Row, c1, c2);
}

// Moves the cursor down, keeping its column. On the last row the screen scrolls instead, by
// turning the ring rather than copying text.
void ConsoleModel::LineFeed() {
  if (curRow_ < rows_ - 1) {
    ++curRow_;
    return;
  }
  // Once the ring start advances, the old top row is the new bottom row, so it has to be blanked
  // after this step.
  firstRow_ = firstRow_ + 1 == rows_ ? 0 : firstRow_ + 1;
  FillCells(0, rows_ - 1, cols_, ' ');
  // The screen moved up one row under the view; the view follows by one row.
  --originRow_;
  // The origin is one too low here, even -1, until the scroll by one row adds it back; the
  // fallback does so at once.
  TConsoleSink* s = sink_;
  NullSink fallback(this);
  (s ? *s : static_cast<TConsoleSink&>(fallback)).ScrollBy(0, 1);
}

// Writes runs of printable bytes and acts on control characters between them. Changed columns are
// gathered for one row at a time, so flush has to run before the cursor leaves that row; left
// greater than right means nothing to report.
void ConsoleModel::WriteBuf(const char* Buffer, size_t Count) {
  int left = cols_, right = -1;  // changed columns on the cursor row
  auto flush = [&] {
    Changed(curRow_, left, right);
    left = cols_;
    right = -1;
  };
  size_t i = 0;
  while (i < Count) {
    // The unsigned comparison lets bytes 128-255 count as printable, and the run ends at the row's
    // edge so that it never spans two rows.
    size_t n = 0;
    while (i + n < Count && static_cast<unsigned char>(Buffer[i + n]) >= 32 && curCol_ + int(n) < cols_) ++n;
    if (n) {
      WriteCells(curCol_, curRow_, int(n), Buffer + i);
      left = std::min(left, curCol_);
      right = std::max(right, curCol_ + int(n) - 1);
      curCol_ += int(n);
      i += n;
    }
    // Wrapping happens as soon as the last column is filled, so a full row followed by CR LF
    // leaves an empty row below it.
    if (curCol_ >= cols_) {
      // The row is full: wrap.
      flush();
      curCol_ = 0;
      LineFeed();
      continue;
    }
    if (i >= Count) break;
    unsigned char c = static_cast<unsigned char>(Buffer[i++]);
    switch (c) {
      case 7:
        if (sink_) sink_->Beep();
        break;
      case 8:
        // Backspace erases within the row and does not climb to the previous one.
        if (curCol_ > 0) {
          --curCol_;
          FillCells(curCol_, curRow_, 1, ' ');
          left = std::min(left, curCol_);
          right = std::max(right, curCol_);
        }
        break;
      case 10:
        flush();
        // In the other modes a lone LF goes down in the same column.
        if (lineBreak_ == TBConsoleLineBreak::LF) curCol_ = 0;
        LineFeed();
        break;
      case 13:
        flush();
        curCol_ = 0;
        if (lineBreak_ == TBConsoleLineBreak::CR) LineFeed();
        break;
      default:
        break;  // other control characters are dropped
    }
  }
  flush();
  // A sink may postpone the tracking and so merge several writes; without one the view follows
  // immediately.
  if (Has(coAutoTracking)) {
    if (sink_)
      sink_->TrackAfterWrite();
    else
      TrackCursor();
  }
  if (sink_) sink_->CursorMoved();
}

void ConsoleModel::GotoXY(int Col, int Row) {
  curCol_ = std::clamp(Col, 0, cols_ - 1);
  curRow_ = std::clamp(Row, 0, rows_ - 1);
  if (sink_) sink_->CursorMoved();
}

void ConsoleModel::ClrEol() {
  FillCells(curCol_, curRow_, cols_ - curCol_, ' ');
  Changed(curRow_, curCol_, cols_ - 1);
}

void ConsoleModel::ClearScreen() {
  FillCells(0, 0, cols_ * rows_, ' ');
  curCol_ = curRow_ = 0;
  ScrollTo(0, 0);
  if (sink_) {
    sink_->AllChanged();
    sink_->CursorMoved();
  }
}

std::string ConsoleModel::RowText(int Row) const { return std::string(RowPtr(Row), size_t(cols_)); }

bool ConsoleModel::PushKey(char c) {
  // A full buffer refuses the new key and keeps the older ones.
  if (keys_.size() >= kKeyBufferSize) return false;
  keys_.push_back(c);
  return true;
}

bool ConsoleModel::TakeKey(char& c) {
  if (keys_.empty()) return false;
  c = keys_.front();
  keys_.erase(0, 1);
  return true;
}

void ConsoleModel::KeyPress(char c) {
  if (c == 0) return;
  // The break hook runs first, and the Ctrl-C is still buffered afterwards for a reader.
  if (c == 3 && Has(coCheckBreak) && OnBreak) OnBreak();
  PushKey(c);
}

// Reads and echoes one line, returning the number of bytes stored, line end included and without a
// terminating zero. Backspace removes only characters stored by this call.
int ConsoleModel::ReadBuf(char* Buffer, int Count, const std::function<char()>& ReadKey) {
  int stored = 0;
  for (;;) {
    char c = ReadKey();
    unsigned char u = static_cast<unsigned char>(c);
    if (u == 8) {
      if (stored > 0) {
        --stored;
        WriteBuf("\b", 1);
      }
      continue;
    }
    // Zero, Enter, or Ctrl-Z with coCheckEOF ends the line and is itself stored if there is room.
    if (u == 0 || u == 13 || (u == 26 && Has(coCheckEOF))) {
      if (stored < Count) Buffer[stored++] = c;
      if (u == 13) {
        if (stored < Count) Buffer[stored++] = 10;
        WriteBuf("\r\n", 2);
      }
      break;
    }
    // Two places stay reserved for CR and LF: a Count of 10 accepts 8 characters, and further ones
    // are neither stored nor echoed.
    if (u >= 32 && stored < Count - 2) {
      Buffer[stored++] = c;
      WriteBuf(&c, 1);
    }
  }
  TrackCursor();
  if (sink_) sink_->CursorMoved();
  return stored;
}

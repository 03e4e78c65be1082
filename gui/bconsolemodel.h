// The text console without pixels: what TBConsole and TBColorConsole decide before
// anything is painted. A screen of Cols x Rows character cells kept as a ring of rows,
// a cursor, the teletype writer (bell, backspace, CR, LF, scrolling at the last row),
// the 64-character key buffer and line editing, the view onto the screen (origin,
// visible size, maximum origin, scroll commands and the key table), and for the colour
// console one attribute per cell, shared and counted by TAttrManager.
//
// The widgets (gui/bconsole.h) own a model, forward keys and sizes to it and paint
// what it holds; the model tells them through TConsoleSink what to repaint or scroll.
// Font metrics come from an injected TMetricsSource, so the size rules are tested
// without a display.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

enum TBConsoleOption : uint8_t {
  coAutoTracking,
  coCheckEOF,
  coCheckBreak,
  coFulltimeCursor,
  coLazyWrite,
  coStdInput,
  coStdOutput,
  coFixedPitchOnly
};
// A set of TBConsoleOption, bit n for option n.
using TBConsoleOptions = uint8_t;
constexpr TBConsoleOptions OptionBit(TBConsoleOption o) { return TBConsoleOptions(1u << o); }
constexpr TBConsoleOptions kDefaultConsoleOptions =
    OptionBit(coAutoTracking) | OptionBit(coCheckBreak) | OptionBit(coLazyWrite) | OptionBit(coFixedPitchOnly);

enum class TBScrollBarOption { sbNone, sbVertical, sbHorizontal, sbBoth };
enum class TBConsoleLineBreak { CRLF, CR, LF };

// A font as the console sees it. Colours are Windows colour values 0x00BBGGRR.
enum : uint8_t { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
constexpr uint32_t clBlack = 0x000000, clWhite = 0xFFFFFF, clWindow = 0xFFFFFF, clWindowText = 0x000000;
struct TFontSpec {
  std::string Name = "Courier New";
  int Size = 10;  // points
  uint8_t Style = 0;
  uint32_t Color = clWindowText;
  uint32_t BkColor = clWindow;
  // Name, size and style: what makes a font handle.
  bool SameHandle(const TFontSpec& o) const { return Name == o.Name && Size == o.Size && Style == o.Style; }
  bool SameAttr(const TFontSpec& o) const { return SameHandle(o) && Color == o.Color && BkColor == o.BkColor; }
};

// The text metrics of one font, in pixels.
struct TFontMetricsInfo {
  int AveCharWidth = 0;
  int MaxCharWidth = 0;
  int Height = 0;
  int ExternalLeading = 0;
  int Ascent = 0;
  int Descent = 0;
  int Overhang = 0;
  bool FixedPitch = false;
};
class TMetricsSource {
 public:
  virtual ~TMetricsSource() = default;
  virtual TFontMetricsInfo Measure(const TFontSpec& font) = 0;
};

// The console's character cell.
struct TCellMetrics {
  int Width = 0, Height = 0, Ascent = 0, Overhang = 0;
};

class EInvalidFont : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EInvalidOperation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the model asks of its window. The defaults do what a window-less console needs.
class TConsoleSink {
 public:
  virtual ~TConsoleSink() = default;
  // Cells Col1..Col2 of screen row Row changed (repaint them).
  virtual void CellsChanged(int Row, int Col1, int Col2) = 0;
  // Everything changed (cleared, resized, new metrics).
  virtual void AllChanged() = 0;
  // The view should move by DCol, DRow (line feeds); the window may merge these.
  virtual void ScrollBy(int DCol, int DRow) = 0;
  // The origin moved (from OldCol, OldRow): scroll the pixels and the bars.
  virtual void OriginMoved(int OldCol, int OldRow) = 0;
  // The cursor should be made visible after a write (coAutoTracking).
  virtual void TrackAfterWrite() = 0;
  virtual void CursorMoved() = 0;
  virtual void Beep() = 0;
};

// One distinct attribute: a font with its colours, and the number of cells carrying it.
struct TAttr {
  TFontSpec Font;
  int32_t UseCount = 0;
  uint8_t Overhang = 0;
  uint8_t SlantShift = 0;
};

class TAttrManager {
 public:
  explicit TAttrManager(TMetricsSource* metrics) : metrics_(metrics) {}
  int Count() const { return int(items_.size()); }
  int FindOrAdd(const TFontSpec& Font);
  void AddUse(int Index, int Delta);
  // Null for a free slot or an index outside the list.
  TAttr* Get(int Index);
  const TAttr* Get(int Index) const;
  void Clear();
  // The stored value of a slot: its index for an attribute, the free-slot mark otherwise.
  int32_t RawSlot(int Index) const { return items_[size_t(Index)].mark; }
  int FreeHead() const { return freeHead_; }
  int LastIndex() const { return lastIndex_; }
  // Re-measures an attribute's overhang and slant shift (after a size change).
  void Measure(TAttr& a);

  static constexpr int32_t kLastFree = int32_t(0x80000001u);
  static constexpr int32_t kUsed = 0;

 private:
  struct Slot {
    std::unique_ptr<TAttr> attr;
    int32_t mark = kUsed;  // a free slot: ~next free index, or kLastFree
  };
  static bool IsFreeMark(int32_t m) { return m < 0 && m != int32_t(0x80000000u); }
  TMetricsSource* metrics_;
  std::vector<Slot> items_;
  TAttr* last_ = nullptr;
  int lastIndex_ = 0;
  int freeHead_ = -1;
};

class ConsoleModel {
 public:
  ConsoleModel(TMetricsSource* metrics, bool colour);
  virtual ~ConsoleModel() = default;

  void SetSink(TConsoleSink* sink) { sink_ = sink; }
  bool Colour() const { return colour_; }

  // Size of the screen; a change replaces the buffer by blanks.
  int Cols() const { return cols_; }
  int Rows() const { return rows_; }
  void SetCols(int n);
  void SetRows(int n);

  TBConsoleOptions Options() const { return options_; }
  bool Has(TBConsoleOption o) const { return (options_ & OptionBit(o)) != 0; }
  void SetOptionBits(TBConsoleOptions o) { options_ = o; }
  TBConsoleLineBreak LineBreak() const { return lineBreak_; }
  void SetLineBreak(TBConsoleLineBreak b) { lineBreak_ = b; }

  // The current font (the attribute of new text). A change of name, size or style is
  // measured: with coFixedPitchOnly a font that is not fixed-pitch is refused with
  // EInvalidFont and the name of the font in use is set back.
  const TFontSpec& Font() const { return font_; }
  void SetFont(const TFontSpec& f);
  // Forget the cell size and the metrics font, then apply Font again.
  void ResetFont();

  // The teletype writer.
  void WriteBuf(const char* Buffer, size_t Count);
  void WriteStr(const std::string& s) { WriteBuf(s.data(), s.size()); }
  void WriteCells(int Col, int Row, int Count, const char* Chars);
  void FillCells(int Col, int Row, int Count, char Ch);
  void GotoXY(int Col, int Row);
  int WhereX() const { return curCol_; }
  int WhereY() const { return curRow_; }
  void ClrEol();
  void ClearScreen();

  // The screen: the character and attribute index of a cell (screen coordinates).
  char CharAt(int Col, int Row) const { return text_[CellIndex(Col, Row)]; }
  int32_t AttrAt(int Col, int Row) const { return colour_ ? attrs_[CellIndex(Col, Row)] : 0; }
  // A row of the screen as text.
  std::string RowText(int Row) const;
  const char* RowPtr(int Row) const { return &text_[CellIndex(0, Row)]; }
  int FirstRow() const { return firstRow_; }
  size_t CellIndex(int Col, int Row) const {
    int r = firstRow_ + Row;
    if (r >= rows_) r -= rows_;
    return size_t(r) * size_t(cols_) + size_t(Col);
  }

  // Keys typed and not yet read (at most 64).
  static constexpr size_t kKeyBufferSize = 64;
  bool PushKey(char c);
  bool TakeKey(char& c);
  size_t KeysWaiting() const { return keys_.size(); }
  // Key-press handling: 0 ignored, Ctrl-C calls the break hook with coCheckBreak, then
  // the character is buffered.
  void KeyPress(char c);
  std::function<void()> OnBreak;
  // Reads a line with echo through ReadKey; answers the number of characters stored.
  int ReadBuf(char* Buffer, int Count, const std::function<char()>& ReadKey);

  // The view.
  const TCellMetrics& Cell() const { return cell_; }
  // The window's client area. With coAutoTracking a view that followed the cursor
  // keeps the latest line on its bottom row when it grows or shrinks.
  void SetClientSize(int Width, int Height);
  int ClientWidth() const { return clientW_; }
  int ClientHeight() const { return clientH_; }
  int OriginCol() const { return originCol_; }
  int OriginRow() const { return originRow_; }
  int VisibleCols() const { return visCols_; }
  int VisibleRows() const { return visRows_; }
  int MaxCol() const { return maxCol_; }
  int MaxRow() const { return maxRow_; }
  void ScrollTo(int Col, int Row);
  void Scroll(int Bar, int Code, int ThumbPos);
  // The smallest move of the view that shows the cursor.
  void TrackCursor();
  // The key table: Key is one of the KeyCode values, Ctrl the exact Ctrl shift state.
  enum KeyCode { kLeft, kRight, kUp, kDown, kHome, kEnd, kPageUp, kPageDown, kOther };
  // True when the key moved (or tried to move) the view.
  bool KeyDown(KeyCode Key, bool Ctrl);

  // Colour console.
  TAttrManager& Attrs() { return attrs_mgr_; }
  const TAttrManager& Attrs() const { return attrs_mgr_; }
  // Cols widths, each the cell width (advances of a run).
  const std::vector<int>& Widths() const { return widths_; }

 private:
  void ResizeBuffer();
  void SetMetrics(const TFontMetricsInfo& m, const TFontSpec& f);
  void RecomputeView();
  void ComputeViewSize();
  void SetCellAttrs(int Col, int Row, int Count);
  void LineFeed();
  void Changed(int Row, int c1, int c2);

  TMetricsSource* metrics_;
  bool colour_;
  TConsoleSink* sink_ = nullptr;
  int cols_ = 80, rows_ = 25;
  TBConsoleOptions options_ = kDefaultConsoleOptions;
  TBConsoleLineBreak lineBreak_ = TBConsoleLineBreak::CRLF;
  TFontSpec font_;
  TFontSpec metricsFont_;
  bool haveMetricsFont_ = false;
  std::vector<char> text_;
  std::vector<int32_t> attrs_;
  std::vector<int> widths_;
  TAttrManager attrs_mgr_;
  int firstRow_ = 0, curCol_ = 0, curRow_ = 0;
  int originCol_ = 0, originRow_ = 0, visCols_ = 0, visRows_ = 0, maxCol_ = 0, maxRow_ = 0;
  int clientW_ = 0, clientH_ = 0;
  TCellMetrics cell_;
  std::string keys_;
};

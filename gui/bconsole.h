// bConsole: the text console controls. TBConsole is a scrolling screen of character
// cells in a fixed-pitch font with a cursor, a key buffer and a blocking key read;
// TBColorConsole keeps a text attribute (font, colour, background) per cell. What they
// decide lives in ConsoleModel (gui/bconsolemodel.h); these widgets measure fonts,
// paint the cells, forward keys and sizes, and merge scrolls and repaints when
// coLazyWrite is set (posted events, handled before the next paint).
//
// The console keeps the bytes it is given; bytes 128-255 are painted as Windows-1252.
#pragma once
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <streambuf>
#include <string>

#include <QAbstractScrollArea>
#include <QEventLoop>

#include "gui/bconsolemodel.h"

// The console's font: a font with a background colour. A new one is "Courier New"
// (the system's fixed-pitch family) on clWindow.
using TBFixedFont = TFontSpec;

// Font metrics from Qt (QFontMetrics, QFontInfo). A font whose blank, digits and
// letters share one advance counts as fixed-pitch whatever its flag says, and that
// advance is the cell width.
class TQtMetrics : public TMetricsSource {
 public:
  TFontMetricsInfo Measure(const TFontSpec& font) override;
};
// The QFont of a console font. "Courier" and "Courier New" are the system's
// fixed-pitch family: the first of the system fixed font, the face itself, DejaVu
// Sans Mono and the monospace hint whose cells can be measured, so that they are
// never refused. Another face is used as installed; one that is not installed gets
// the first measurable of the same list.
QFont QFontOf(const TFontSpec& font);
// A Windows colour value 0x00BBGGRR as a QColor.
QColor QColorOf(uint32_t colour);

class TBConsole;
class TConsoleStreamBuf;

// The handler of written text: receives the characters and decides what to do with
// them (usually calling WriteBuf itself).
using TProcessControlCodes = std::function<void(TBConsole* Sender, const char* Buffer, uint32_t Count)>;

class TBConsole : public QAbstractScrollArea, protected TConsoleSink {
  Q_OBJECT
 public:
  explicit TBConsole(QWidget* Parent = nullptr) : TBConsole(Parent, false) {}
  ~TBConsole() override;

  ConsoleModel& Model() { return model_; }

  int Cols() const { return model_.Cols(); }
  int Rows() const { return model_.Rows(); }
  void SetCols(int n);
  void SetRows(int n);
  TBConsoleOptions Options() const { return model_.Options(); }
  // Attaches or releases the standard streams for coStdInput and coStdOutput; raises
  // EInvalidOperation when another console holds the stream already.
  void SetOptions(TBConsoleOptions o);
  TBConsoleLineBreak LineBreak() const { return model_.LineBreak(); }
  void SetLineBreak(TBConsoleLineBreak b) { model_.SetLineBreak(b); }
  TBScrollBarOption ScrollBars() const { return scrollBars_; }
  void SetScrollBars(TBScrollBarOption s);
  const TBFixedFont& Font() const { return model_.Font(); }
  // Raises EInvalidFont for a font that is not fixed-pitch (with coFixedPitchOnly).
  void SetFont(const TBFixedFont& f);
  TProcessControlCodes ProcessControlCodes;
  // Called on Ctrl-C and Ctrl-Break with coCheckBreak (CtrlBreak calls it).
  std::function<void()> OnBreak;

  void WriteStr(const std::string& S);
  void WriteChar(char Ch) { WriteStr(std::string(1, Ch)); }
  void WriteBuf(const char* Buffer, size_t Count);
  // The next typed character; waits in a nested event loop. EInvalidOperation "Read
  // already active" when any console of the program is reading; std::runtime_error
  // "WM_Quit received during ReadKey" when the application quits meanwhile.
  char ReadKey();
  bool KeyPressed();
  int ReadBuf(char* Buffer, int Count);
  void GotoXY(int Col, int Row);
  int WhereX() const { return model_.WhereX(); }
  int WhereY() const { return model_.WhereY(); }
  void ClrEol() { model_.ClrEol(); }
  void ClearScreen() { model_.ClearScreen(); }
  void Reset();
  void ResetFont();
  void ScrollTo(int Col, int Row) { model_.ScrollTo(Col, Row); }
  void Scroll(int Bar, int Code, int ThumbPos) { model_.Scroll(Bar, Code, ThumbPos); }

  // A typed character: buffered (Ctrl-C calls the break hook), ending a waiting ReadKey.
  void KeyTyped(char c);

  // Pixel scrolls done and paint events handled (for the tests and the benchmark).
  int ScrollCount() const { return scrolls_; }
  int PaintCount() const { return paints_; }
  // Whether a merged scroll waits to be done.
  bool ScrollPending() const { return scrollPosted_; }

  QSize sizeHint() const override;
  // The widget size that shows Cols x Rows whole cells (frame and the chosen scroll
  // bars included), for windows that open at a screen's size.
  QSize SizeForCells(int Cols, int Rows) const;

 protected:
  TBConsole(QWidget* Parent, bool Colour);
  virtual void CtrlBreak();
  virtual void PaintCells(QPainter& p, const QRect& clip);

  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  bool event(QEvent* e) override;
  bool focusNextPrevChild(bool) override { return false; }

  // TConsoleSink
  void CellsChanged(int Row, int Col1, int Col2) override;
  void AllChanged() override;
  void ScrollBy(int DCol, int DRow) override;
  void OriginMoved(int OldCol, int OldRow) override;
  void TrackAfterWrite() override;
  void CursorMoved() override;
  void Beep() override;

  TQtMetrics metrics_;
  ConsoleModel model_;

 private:
  friend class TConsoleStreamBuf;
  void WritePath(const char* Buffer, size_t Count);
  void UpdateScrollBars();
  void DoPendingScroll();
  void FlushPendingScroll();
  bool CaretShown() const;
  QRect CellRect(int Col, int Row, int Count) const;

  TBScrollBarOption scrollBars_ = TBScrollBarOption::sbNone;
  bool reading_ = false;
  bool settingBars_ = false;
  bool scrollPosted_ = false, trackPosted_ = false, dirtyAfterScroll_ = false;
  int pendCol_ = 0, pendRow_ = 0;
  int scrolls_ = 0, paints_ = 0;
  QEventLoop* waitLoop_ = nullptr;
  QRect caretRect_;
  std::unique_ptr<TConsoleStreamBuf> inBuf_, outBuf_;
  std::streambuf* oldIn_ = nullptr;
  std::streambuf* oldOut_ = nullptr;
};

class TBColorConsole : public TBConsole {
  Q_OBJECT
 public:
  explicit TBColorConsole(QWidget* Parent = nullptr) : TBConsole(Parent, true) {}

 protected:
  void PaintCells(QPainter& p, const QRect& clip) override;
};

// Sets a colour console up to show a log: Rows rows of Cols columns, text of
// Color on BkColor in the system's fixed-pitch family, lines broken at Break,
// a vertical scroll bar, and cleared so that its empty cells take the
// background.
void SetUpLogConsole(TBColorConsole* Console, int Rows, int Cols, uint32_t Color, uint32_t BkColor,
                     TBConsoleLineBreak Break = TBConsoleLineBreak::CRLF);

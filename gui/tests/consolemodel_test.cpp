// The console model: the teletype writer, the view and the attributes, without pixels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/bconsolemodel.h"
#include "gui/tests/fakemetrics.h"

namespace {

// Drives the console model the way a program and its operator would and checks what it reports
// back: text by row, cursor, view origin, waiting keys and attribute use counts. FakeMetrics
// stands in for real fonts, so sizes in pixels turn into exact numbers of columns and rows. Most
// tests start from this 80 x 25 screen, fully in view, then shrink the window when scrolling
// matters. Text passes from WriteStr into a ring of rows, and the view origin follows the cursor
// unless tracking is off or the operator scrolled away. The attribute tests rest on one rule: each
// cell counts as one use of its attribute.
struct Fixture {
  FakeMetrics metrics;
  // Declared after metrics because members are built in order of declaration and the model is
  // handed that pointer.
  ConsoleModel con{&metrics, true};
  Fixture() { con.SetClientSize(80 * 8, 25 * 16); }
};

// A row of blanks gives an empty string: find_last_not_of returns npos, and npos + 1 wraps to 0.
std::string Trim(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

TEST(ConsoleModelWrite, Table) {
  struct Case {
    const char* name;
    // Decides which character starts a new line by itself. Under LF a line feed also returns to
    // column 0, and under CR a carriage return also moves down. Otherwise LF only moves down, so
    // "A\nB" puts B in column 1, and CR only returns, so B overwrites A.
    TBConsoleLineBreak lb;
    std::string input;
    std::vector<std::string> rows;  // the first rows, trimmed
    int x, y;
  };
  const std::string s80(80, 'x');
  // The wrap comes right after the 80th character, so the cursor is already on row 1 when the CR
  // LF arrives and ends on row 2, with row 1 left empty. The control character string is joined
  // from two pieces because B is a hex digit and would otherwise become part of the \x0c escape.
  const Case cases[] = {
      {"81 characters wrap", TBConsoleLineBreak::CRLF, s80 + "y", {s80, "y", ""}, 1, 1},
      {"exactly 80 then CR LF leaves one empty row", TBConsoleLineBreak::CRLF, s80 + "\r\n", {s80, "", ""}, 0, 2},
      {"A LF B under CRLF", TBConsoleLineBreak::CRLF, "A\nB", {"A", " B", ""}, 2, 1},
      {"A LF B under LF", TBConsoleLineBreak::LF, "A\nB", {"A", "B", ""}, 1, 1},
      {"A LF B under CR", TBConsoleLineBreak::CR, "A\nB", {"A", " B", ""}, 2, 1},
      {"A CR B under CRLF", TBConsoleLineBreak::CRLF, "A\rB", {"B", "", ""}, 1, 0},
      {"A CR B under CR", TBConsoleLineBreak::CR, "A\rB", {"A", "B", ""}, 1, 1},
      {"A CR B under LF", TBConsoleLineBreak::LF, "A\rB", {"B", "", ""}, 1, 0},
      {"backspace at column 0", TBConsoleLineBreak::CRLF, "\bA", {"A", "", ""}, 1, 0},
      {"backspace blanks the cell to the left", TBConsoleLineBreak::CRLF, "AB\b", {"A", "", ""}, 1, 0},
      {"control characters other than 7 8 10 13 dropped", TBConsoleLineBreak::CRLF,
       std::string("A\x01\x09\x1b\x1a\x0c") + "B\x07", {"AB", "", ""}, 2, 0},
      {"bytes 128-255 kept", TBConsoleLineBreak::CRLF, "\x80\xff\x81", {"\x80\xff\x81", "", ""}, 3, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.con.SetLineBreak(c.lb);
    f.con.WriteStr(c.input);
    for (size_t r = 0; r < c.rows.size(); ++r) EXPECT_EQ(Trim(f.con.RowText(int(r))), c.rows[r]) << c.name << " row " << r;
    EXPECT_EQ(f.con.WhereX(), c.x) << c.name;
    EXPECT_EQ(f.con.WhereY(), c.y) << c.name;
  }
}

TEST(ConsoleModelWrite, LineFeedOnLastRowScrolls) {
  Fixture f;
  f.con.SetClientSize(80 * 8, 10 * 16);  // 10 of 25 rows visible
  // The last line gets no CR LF, so the cursor rests on row 24 and nothing has scrolled yet. With
  // 10 rows visible the origin is 24 - 10 + 1 = 15.
  for (int i = 0; i < 25; ++i) f.con.WriteStr("line " + std::to_string(i) + (i < 24 ? "\r\n" : ""));
  EXPECT_EQ(f.con.FirstRow(), 0);
  EXPECT_EQ(f.con.OriginRow(), 15);
  f.con.WriteStr("\r\nlast");
  EXPECT_EQ(f.con.FirstRow(), 1);
  EXPECT_EQ(f.con.WhereY(), 24);
  EXPECT_EQ(Trim(f.con.RowText(0)), "line 1");
  EXPECT_EQ(Trim(f.con.RowText(23)), "line 24");
  EXPECT_EQ(Trim(f.con.RowText(24)), "last");
  EXPECT_EQ(f.con.OriginRow(), 15);
  // Around the ring: 25 more lines bring the first row index back to 1.
  for (int i = 0; i < 25; ++i) f.con.WriteStr("\r\nmore " + std::to_string(i));
  // 25 steps around a ring of 25 rows: (1 + 25) % 25 = 1, with every row's text replaced.
  EXPECT_EQ(f.con.FirstRow(), 1);
  EXPECT_EQ(Trim(f.con.RowText(24)), "more 24");
  EXPECT_EQ(Trim(f.con.RowText(0)), "more 0");
}

TEST(ConsoleModelWrite, GotoXYClampsAndClrEol) {
  Fixture f;
  f.con.GotoXY(100, -5);
  EXPECT_EQ(f.con.WhereX(), 79);
  EXPECT_EQ(f.con.WhereY(), 0);
  f.con.GotoXY(0, 3);
  f.con.WriteStr("hello world");
  f.con.GotoXY(5, 3);
  f.con.ClrEol();
  EXPECT_EQ(Trim(f.con.RowText(3)), "hello");
  f.con.ClearScreen();
  EXPECT_EQ(Trim(f.con.RowText(3)), "");
  EXPECT_EQ(f.con.WhereX(), 0);
  EXPECT_EQ(f.con.WhereY(), 0);
}

TEST(ConsoleModelKeys, BufferAndLineEditing) {
  Fixture f;
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(f.con.PushKey(char('a' + i % 26)));
  EXPECT_FALSE(f.con.PushKey('!')) << "the 65th key is dropped";
  // KeyPress meets the same limit as PushKey but reports nothing, so the unchanged count is the
  // only sign that the key was dropped.
  f.con.KeyPress('?');
  EXPECT_EQ(f.con.KeysWaiting(), 64u);
  char c;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(f.con.TakeKey(c));
  EXPECT_FALSE(f.con.TakeKey(c));
  f.con.KeyPress(0);
  EXPECT_EQ(f.con.KeysWaiting(), 0u);

  int breaks = 0;
  f.con.OnBreak = [&] { ++breaks; };
  f.con.KeyPress(3);
  EXPECT_EQ(breaks, 1);

  struct Case {
    const char* name;
    std::string keys;
    // Room offered to ReadBuf, with two places kept for the closing CR LF. A count of 5 therefore
    // takes three characters: "abc" plus CR LF fills it exactly.
    int count;
    bool checkEof;
    // What lands in the buffer, including the end mark: CR is stored as CR LF, while Ctrl-Z and 0
    // are stored as they are with no CR LF after them.
    std::string stored;
    std::string echoed;
  };
  const Case cases[] = {
      {"line with CR", "abc\r", 10, false, "abc\r\n", "abc"},
      {"backspace removes and echoes", "ab\bc\r", 10, false, "ac\r\n", "ac"},
      {"backspace on nothing", "\b\bx\r", 10, false, "x\r\n", "x"},
      {"count - 2 characters at most", "abcdef\r", 5, false, "abc\r\n", "abc"},
      {"control characters dropped", "a\x01\x1b" "b\r", 10, false, "ab\r\n", "ab"},
      {"Ctrl-Z ends with coCheckEOF", "ab\x1a", 10, true, "ab\x1a", "ab"},
      {"Ctrl-Z dropped without it", "ab\x1a\r", 10, false, "ab\r\n", "ab"},
      {"0 ends the line", std::string("ab") + '\0', 10, false, std::string("ab") + '\0', "ab"},
  };
  for (const Case& k : cases) {
    Fixture g;
    g.con.SetOptionBits(kDefaultConsoleOptions | (k.checkEof ? OptionBit(coCheckEOF) : 0));
    size_t pos = 0;
    char buf[32];
    // at() throws when ReadBuf asks for more keys than the case holds, so a line end that is not
    // recognised fails the test instead of reading past the string.
    int n = g.con.ReadBuf(buf, k.count, [&] { return k.keys.at(pos++); });
    // The length is passed explicitly because a stored line may contain a 0.
    EXPECT_EQ(std::string(buf, size_t(n)), k.stored) << k.name;
    EXPECT_EQ(Trim(g.con.RowText(0)), k.echoed) << k.name;
  }
}

TEST(ConsoleModelView, ScrollCommandsAndKeys) {
  Fixture f;
  f.con.SetClientSize(40 * 8, 10 * 16);  // 40 x 10 of 80 x 25
  EXPECT_EQ(f.con.VisibleCols(), 40);
  EXPECT_EQ(f.con.VisibleRows(), 10);
  EXPECT_EQ(f.con.MaxCol(), 40);
  EXPECT_EQ(f.con.MaxRow(), 15);
  struct Case {
    ConsoleModel::KeyCode key;
    bool ctrl;
    int col, row;  // origin afterwards, from 10, 5
  };
  // Origins stay within 0 to 40 and 0 to 15. Page Down goes from 5 to 5 + 10 = 15, and Page Up
  // would reach -5 and stops at 0. Ctrl-Right moves 20 columns, from 10 to 30, and Ctrl-Up leaves
  // the view alone.
  const Case cases[] = {
      {ConsoleModel::kLeft, false, 9, 5},     {ConsoleModel::kRight, false, 11, 5},
      {ConsoleModel::kLeft, true, 0, 5},      {ConsoleModel::kRight, true, 30, 5},
      {ConsoleModel::kHome, false, 0, 5},     {ConsoleModel::kEnd, false, 40, 5},
      {ConsoleModel::kUp, false, 10, 4},      {ConsoleModel::kDown, false, 10, 6},
      {ConsoleModel::kPageUp, false, 10, 0},  {ConsoleModel::kPageDown, false, 10, 15},
      {ConsoleModel::kHome, true, 10, 0},     {ConsoleModel::kEnd, true, 10, 15},
      {ConsoleModel::kUp, true, 10, 5},
  };
  for (const Case& c : cases) {
    // Each key starts again from the same origin, so the cases don't depend on their order.
    f.con.ScrollTo(10, 5);
    f.con.KeyDown(c.key, c.ctrl);
    EXPECT_EQ(f.con.OriginCol(), c.col) << int(c.key) << c.ctrl;
    EXPECT_EQ(f.con.OriginRow(), c.row) << int(c.key) << c.ctrl;
  }
  f.con.ScrollTo(0, 0);
  f.con.Scroll(1, 3, 0);
  EXPECT_EQ(f.con.OriginRow(), 10) << "Page Down: the visible rows";
  f.con.Scroll(1, 5, 99);
  EXPECT_EQ(f.con.OriginRow(), 15) << "thumb clamped to the maximum";
  f.con.Scroll(0, 4, 7);
  EXPECT_EQ(f.con.OriginCol(), 7);
  f.con.Scroll(0, 9, 0);
  EXPECT_EQ(f.con.OriginCol(), 7) << "unknown code keeps the position";
  f.con.ScrollTo(-3, 100);
  EXPECT_EQ(f.con.OriginCol(), 0);
  EXPECT_EQ(f.con.OriginRow(), 15);
  // A window larger than the screen: nothing to scroll.
  f.con.SetClientSize(100 * 8, 30 * 16);
  // 80 - 100 would be negative, so the maximum stops at 0, and the origin row is pulled back from
  // 15 with it.
  EXPECT_EQ(f.con.MaxCol(), 0);
  EXPECT_EQ(f.con.MaxRow(), 0);
  EXPECT_EQ(f.con.OriginRow(), 0);
}

TEST(ConsoleModelView, TrackingFollowsTheCursor) {
  Fixture f;
  f.con.SetClientSize(20 * 8, 5 * 16);
  f.con.GotoXY(50, 20);
  f.con.WriteStr("x");
  // After the write the cursor is in column 51, which becomes the last of the 20 visible columns,
  // 32 to 51. The rows work the same way: 16 to 20.
  EXPECT_EQ(f.con.OriginCol(), 51 - 20 + 1);
  EXPECT_EQ(f.con.OriginRow(), 20 - 5 + 1);
  f.con.GotoXY(0, 0);
  f.con.WriteStr("");
  EXPECT_EQ(f.con.OriginCol(), 0);
  EXPECT_EQ(f.con.OriginRow(), 0);
}

// A console written while its window was small (or not laid out) and then sized:
// the latest lines stay at the bottom as a terminal's do, an operator's scroll-back
// stays where it is.
TEST(ConsoleModelView, ResizedViewKeepsTheLatestLinesAtTheBottom) {
  struct Case {
    const char* what;
    int rowsBefore;    // visible rows while writing (0: not laid out)
    int lines;         // "line 1" .. "line n", each with CR LF
    int scrollBackTo;  // -1: none; else the origin row the operator chose
    int rowsAfter;
    int originAfter;
  };
  // Ten lines leave the cursor on row 10, so 8 visible rows start at 10 - 8 + 1 = 3 and 4 rows at
  // 7. Three lines in 20 rows would give a negative origin, which becomes 0. The scrolled-back
  // case stays at 2 although its cursor is on row 20.
  const Case cases[] = {
      {"grows after writing in two rows", 2, 10, -1, 8, 3},
      {"grows from no size at all", 0, 10, -1, 8, 3},
      {"grows past the written lines", 2, 3, -1, 20, 0},
      {"shrinks, the cursor stays in view", 20, 10, -1, 4, 7},
      {"scrolled back, growing keeps the place", 4, 20, 2, 8, 2},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.con.SetClientSize(80 * 8, c.rowsBefore * 16);
    for (int i = 1; i <= c.lines; ++i) f.con.WriteStr("line " + std::to_string(i) + "\r\n");
    if (c.scrollBackTo >= 0) f.con.ScrollTo(0, c.scrollBackTo);
    f.con.SetClientSize(80 * 8, c.rowsAfter * 16);
    EXPECT_EQ(f.con.OriginRow(), c.originAfter) << c.what;
    if (c.scrollBackTo < 0) {
      // The cursor's (empty) row is the bottom row or above it; the last line is above it.
      EXPECT_GE(f.con.OriginRow() + c.rowsAfter - 1, f.con.WhereY()) << c.what;
      // No case writes more than 20 lines, so the ring never turns and the row above the cursor
      // always exists.
      EXPECT_EQ(Trim(f.con.RowText(f.con.WhereY() - 1)), "line " + std::to_string(c.lines)) << c.what;
    }
  }
  // Without tracking the view stays where it was.
  Fixture f;
  f.con.SetOptionBits(kDefaultConsoleOptions & ~OptionBit(coAutoTracking));
  f.con.SetClientSize(80 * 8, 2 * 16);
  f.con.ScrollTo(0, 9);
  for (int i = 1; i <= 10; ++i) f.con.WriteStr("line " + std::to_string(i) + "\r\n");
  f.con.SetClientSize(80 * 8, 8 * 16);
  // With tracking on, the cursor on row 10 would have put the origin at 3.
  EXPECT_EQ(f.con.OriginRow(), 9);
}

TEST(AttrManager, FreeSlotsAndCache) {
  FakeMetrics m;
  TAttrManager am(&m);
  TFontSpec red, green, blue;
  red.Color = 0x0000FF;
  green.Color = 0x00FF00;
  blue.Color = 0xFF0000;
  EXPECT_EQ(am.FindOrAdd(red), 0);
  EXPECT_EQ(am.FindOrAdd(green), 1);
  EXPECT_EQ(am.FindOrAdd(blue), 2);
  EXPECT_EQ(am.Get(0)->UseCount, 0) << "FindOrAdd does not count";
  for (int i = 0; i < 3; ++i) am.AddUse(i, 5);
  int before = m.calls;
  EXPECT_EQ(am.FindOrAdd(red), 0);
  EXPECT_EQ(am.FindOrAdd(red), 0);
  EXPECT_EQ(m.calls, before) << "found attributes are not measured again";
  am.AddUse(1, -5);
  EXPECT_EQ(am.Get(1), nullptr);
  // Slot 1 is the only free one, so it carries the end mark instead of a link to another slot.
  EXPECT_EQ(am.RawSlot(1), TAttrManager::kLastFree);
  EXPECT_EQ(am.FreeHead(), 1);
  // The count goes from 5 to -2. Slot 0 becomes the head of the free list and links to slot 1 as
  // ~1.
  am.AddUse(0, -7);  // below zero frees too
  EXPECT_EQ(am.FreeHead(), 0);
  EXPECT_EQ(am.RawSlot(0), ~1) << "a free slot holds the complement of the next free index";
  TFontSpec grey;
  grey.Color = 0x808080;
  EXPECT_EQ(am.FindOrAdd(grey), 0) << "the free head is reused first";
  EXPECT_EQ(am.FreeHead(), 1);
  EXPECT_EQ(am.FindOrAdd(green), 1);
  EXPECT_EQ(am.FreeHead(), -1);
  // Red lost its old slot 0 to grey, and slots 1 and 2 are in use, so a fourth is added.
  EXPECT_EQ(am.FindOrAdd(red), 3) << "then the list grows";
  EXPECT_EQ(am.Count(), 4);
  am.Clear();
  EXPECT_EQ(am.Count(), 0);
  EXPECT_EQ(am.FreeHead(), -1);
  // LastIndex is 0 for an empty list too, so it does not prove that slot 0 holds an attribute.
  EXPECT_EQ(am.LastIndex(), 0);
  EXPECT_EQ(am.Get(0), nullptr);
}

TEST(AttrManager, SlantShiftRoundsLikeMulDiv) {
  FakeMetrics m;
  m.boldOverhang = 3;
  TAttrManager am(&m);
  TFontSpec b;
  b.Style = fsBold;
  TAttr* a = am.Get(am.FindOrAdd(b));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Overhang, 3);
  // FakeMetrics gives a font of size 10 an ascent of 12 and a descent of 16 - 12 = 4, the two
  // numbers in the message.
  EXPECT_EQ(a->SlantShift, 1) << "3 * 4 / 12 = 1";
}

TEST(ColorConsole, UseCountsFollowTheCells) {
  Fixture f;
  const int all = 80 * 25;
  ASSERT_EQ(f.con.Attrs().Count(), 1);
  EXPECT_EQ(f.con.Attrs().Get(0)->UseCount, all);
  TFontSpec black = f.con.Font(), red = black, blue = black;
  red.Color = 0x0000FF;
  blue.Color = 0xFF0000;
  f.con.SetFont(red);
  f.con.WriteStr("R");
  EXPECT_EQ(f.con.Attrs().Get(0)->UseCount, all - 1);
  EXPECT_EQ(f.con.Attrs().Get(1)->UseCount, 1);
  EXPECT_EQ(f.con.AttrAt(0, 0), 1);
  f.con.SetFont(black);
  f.con.GotoXY(0, 0);
  // Overwriting the only red cell takes its count to 0, which frees slot 1 for the blue font
  // below.
  f.con.WriteStr("K");
  EXPECT_EQ(f.con.Attrs().Get(1), nullptr) << "the red attribute is freed";
  EXPECT_EQ(f.con.Attrs().Get(0)->UseCount, all);
  f.con.SetFont(blue);
  f.con.WriteStr("B");
  EXPECT_EQ(f.con.AttrAt(1, 0), 1) << "blue reuses the freed slot";
  EXPECT_EQ(f.con.Attrs().Count(), 2);
  // A run over the end of rows and several old attributes.
  f.con.SetFont(red);
  f.con.GotoXY(78, 0);
  // Fills columns 78 and 79 of row 0, then 0 and 1 of row 1. Slots 0 and 1 are still in use, so
  // red gets slot 2.
  f.con.WriteStr("rrrr");
  EXPECT_EQ(f.con.AttrAt(79, 0), 2);
  EXPECT_EQ(f.con.AttrAt(1, 1), 2);
  int sum = 0;
  for (int i = 0; i < f.con.Attrs().Count(); ++i)
    if (const TAttr* a = f.con.Attrs().Get(i)) sum += a->UseCount;
  // 1995 black, 1 blue and 4 red cells make 2000. A sum that differs means a cell changed its
  // attribute without both counts being adjusted.
  EXPECT_EQ(sum, all);
  f.con.ClearScreen();
  int live = 0;
  for (int i = 0; i < f.con.Attrs().Count(); ++i)
    if (const TAttr* a = f.con.Attrs().Get(i)) {
      ++live;
      // Clearing gives all cells the current red font, so the black and blue counts fall to 0 and
      // their slots are freed.
      EXPECT_EQ(a->UseCount, all);
      EXPECT_EQ(a->Font.Color, red.Color);
    }
  EXPECT_EQ(live, 1) << "ClearScreen leaves the attribute of the current font only";
}

TEST(ColorConsole, ScrolledRowsReleaseTheirAttributes) {
  Fixture f;
  TFontSpec red = f.con.Font();
  red.Color = 0x0000FF;
  f.con.SetFont(red);
  f.con.WriteStr("red");
  // Set before scrolling so that the rows coming in at the bottom don't use red again.
  f.con.SetFont(TFontSpec());
  // 24 line feeds bring the cursor to row 24, and the 25th pushes out row 0 with its three red
  // cells.
  for (int i = 0; i < 25; ++i) f.con.WriteStr("\r\n");
  EXPECT_EQ(f.con.Attrs().Get(1), nullptr) << "the red cells scrolled away";
  EXPECT_EQ(f.con.Attrs().Get(0)->UseCount, 80 * 25);
}

TEST(ColorConsole, MetricsRules) {
  struct Case {
    const char* name;
    int boldExtra;
    int width;  // cell width after switching to bold
  };
  // Bold measures 8 + 2 = 10 or 8 - 2 = 6. The cell keeps the larger width, so the second case
  // stays at 8.
  const Case cases[] = {{"wider bold widens", 2, 10}, {"narrower bold never narrows", -2, 8}};
  for (const Case& c : cases) {
    FakeMetrics m;
    m.boldExtra = c.boldExtra;
    ConsoleModel con(&m, true);
    con.SetClientSize(800, 400);
    EXPECT_EQ(con.Cell().Width, 8);
    TFontSpec b = con.Font();
    b.Style = fsBold;
    con.SetFont(b);
    EXPECT_EQ(con.Cell().Width, c.width) << c.name;
    EXPECT_EQ(con.Widths().front(), c.width) << c.name;
    // 800 / 8 gives 100, more than the 80 columns of the screen: the visible columns describe the
    // window and are not cut to the text.
    EXPECT_EQ(con.VisibleCols(), 800 / c.width) << c.name;
  }
  // A size change reaches every attribute and sets the cells as the plain console does.
  FakeMetrics m;
  ConsoleModel con(&m, true);
  TFontSpec red = con.Font();
  red.Color = 0x0000FF;
  con.SetFont(red);
  con.WriteStr("r");
  TFontSpec big = red;
  big.Size = 20;
  con.SetFont(big);
  // Includes the attribute of the untouched cells, which was made at the old size and is not the
  // font being set.
  for (int i = 0; i < con.Attrs().Count(); ++i)
    if (const TAttr* a = con.Attrs().Get(i)) {
      EXPECT_EQ(a->Font.Size, 20);
    }
  EXPECT_EQ(con.Cell().Width, 16);
  EXPECT_EQ(con.Cell().Height, 32);
  EXPECT_EQ(con.Widths().front(), 16);
  // Back to a smaller size: the cells shrink with it (only a same-size change keeps the maximum).
  con.SetFont(red);
  EXPECT_EQ(con.Cell().Width, 8);
}

TEST(ConsoleModelFont, ProportionalRefused) {
  FakeMetrics m;
  ConsoleModel con(&m, false);
  TFontSpec p = con.Font();
  p.Name = "Proportional";
  // Caught by hand instead of with EXPECT_THROW because the message text is checked as well.
  try {
    con.SetFont(p);
    FAIL() << "no EInvalidFont";
  } catch (const EInvalidFont& e) {
    EXPECT_STREQ(e.what(), "TBConsole: Proportional is not fixed-pitch");
  }
  // A refused font must leave the old one in place.
  EXPECT_EQ(con.Font().Name, "Courier New");
  con.SetOptionBits(kDefaultConsoleOptions & ~OptionBit(coFixedPitchOnly));
  con.SetFont(p);
  EXPECT_EQ(con.Font().Name, "Proportional");
}

}  // namespace

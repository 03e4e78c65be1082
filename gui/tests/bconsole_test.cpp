// The console widgets offscreen: fonts, keys, the blocking read, lazy write, the
// standard output stream, and the Windows-1252 table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include <QKeyEvent>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include "gui/bconsole.h"
#include "gui/cp1252.h"
#include "gui/tests/guiapp.h"

namespace {

// Rows come back padded with spaces. For a row of spaces only, find_last_not_of returns npos, npos
// + 1 wraps to 0, and the result is empty.
std::string Trim(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

// A console of 80 x 25 whose window shows VisRows rows (and all columns).
struct AppFirst {
  // A base class is constructed before the members of the derived one, so TestApp() runs before
  // the console widget, which needs an application object.
  AppFirst() { TestApp(); }
};
// The window is sized in whole cells, so the view is exactly visCols by visRows. The events are
// processed so that the resize and show have taken effect before a test looks at the model.
struct Shown : AppFirst {
  TBColorConsole con;
  explicit Shown(int visRows = 25, int visCols = 80) {
    const TCellMetrics& c = con.Model().Cell();
    con.resize(c.Width * visCols, c.Height * visRows);
    con.show();
    QApplication::processEvents();
  }
};

// A refused font must leave the previous one in force, and a fixed-pitch font must still be
// accepted afterwards.
TEST(BConsoleWidget, ProportionalFontRefused) {
  Shown s;
  TBFixedFont f = s.con.Font();
  f.Name = "DejaVu Sans";
  try {
    s.con.SetFont(f);
    FAIL() << "no EInvalidFont";
  } catch (const EInvalidFont& e) {
    EXPECT_STREQ(e.what(), "TBConsole: DejaVu Sans is not fixed-pitch");
  }
  EXPECT_EQ(s.con.Font().Name, "Courier New");
  f.Name = "DejaVu Sans Mono";
  s.con.SetFont(f);
  EXPECT_EQ(s.con.Font().Name, "DejaVu Sans Mono");
  EXPECT_GT(s.con.Model().Cell().Width, 0);
}

// The view of 40 x 10 lies over a screen of 80 x 25. Page Down moves one view height, to row 10;
// End goes to column 80 - 40 = 40; Ctrl+Left steps back 20 columns, to 20.
TEST(BConsoleWidget, ViewKeys) {
  Shown s(10, 40);
  ASSERT_EQ(s.con.Model().VisibleRows(), 10);
  ASSERT_EQ(s.con.Model().VisibleCols(), 40);
  s.con.setFocus();
  QTest::keyClick(&s.con, Qt::Key_PageDown);
  EXPECT_EQ(s.con.Model().OriginRow(), 10);
  QTest::keyClick(&s.con, Qt::Key_End);
  EXPECT_EQ(s.con.Model().OriginCol(), 40);
  QTest::keyClick(&s.con, Qt::Key_Left, Qt::ControlModifier);
  EXPECT_EQ(s.con.Model().OriginCol(), 20);
  QTest::keyClick(&s.con, Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(s.con.Model().OriginCol(), 19) << "Ctrl with Shift is not Ctrl: one column";
  QTest::keyClick(&s.con, Qt::Key_Home, Qt::ControlModifier);
  EXPECT_EQ(s.con.Model().OriginRow(), 0);
}

TEST(BConsoleWidget, ReadKeyAndSecondRead) {
  Shown s;
  std::string second;
  // The timer is set before the blocking call and fires inside that call's event loop. The nested
  // ReadKey therefore meets an active read and throws, and the key typed after it ends the outer
  // read.
  QTimer::singleShot(0, [&] {
    try {
      s.con.ReadKey();
    } catch (const EInvalidOperation& e) {
      second = e.what();
    }
    QTest::keyClick(&s.con, Qt::Key_A);
  });
  EXPECT_EQ(s.con.ReadKey(), 'a');
  EXPECT_EQ(second, "Read already active");
  // Reading again works once the first read ended.
  QTimer::singleShot(0, [&] { QTest::keyClicks(&s.con, "hi\r"); });
  char buf[16];
  // Enter is returned as CR LF, so typing "hi" and Enter gives four bytes; the echo puts "hi" on
  // row 0.
  int n = s.con.ReadBuf(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, size_t(n)), "hi\r\n");
  EXPECT_EQ(Trim(s.con.Model().RowText(0)), "hi");
}

TEST(BConsoleWidget, ReadKeyEndsWhenTheApplicationQuits) {
  Shown s;
  std::string what;
  // Inside the application's own loop, as in a program: quitting ends the read.
  QTimer::singleShot(0, [&] {
    // Set inside the outer callback, so that it fires while ReadKey is waiting and the exit
    // arrives in the middle of the read.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    try {
      s.con.ReadKey();
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
  });
  QCoreApplication::exec();
  EXPECT_EQ(what, "WM_Quit received during ReadKey");
  // The next read is allowed again (the reading flags were cleared).
  QTimer::singleShot(0, [&] { QTest::keyClick(&s.con, Qt::Key_B); });
  EXPECT_EQ(s.con.ReadKey(), 'b');
}

TEST(BConsoleWidget, ScrollBarsFollowTheView) {
  Shown s(10, 40);
  s.con.SetScrollBars(TBScrollBarOption::sbBoth);
  QApplication::processEvents();
  // Read after the bars have been switched on and events processed, because a horizontal bar takes
  // height from the view and the expected maximum depends on the rows left.
  const int visRows = s.con.Model().VisibleRows();
  ASSERT_GT(visRows, 0);
  EXPECT_EQ(s.con.verticalScrollBar()->maximum(), std::max(1, 25 - visRows));
  // ScrollTo takes the column first and the row second, hence 4 on the vertical bar and 3 on the
  // horizontal one.
  s.con.ScrollTo(3, 4);
  EXPECT_EQ(s.con.verticalScrollBar()->value(), 4);
  EXPECT_EQ(s.con.horizontalScrollBar()->value(), 3);
  s.con.verticalScrollBar()->setValue(2);
  EXPECT_EQ(s.con.Model().OriginRow(), 2) << "moving the bar moves the view";
  s.con.SetScrollBars(TBScrollBarOption::sbNone);
  EXPECT_EQ(s.con.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST(BConsoleWidget, CtrlCCallsTheBreakHook) {
  Shown s;
  int breaks = 0;
  s.con.OnBreak = [&] { ++breaks; };
  // Qt reports Ctrl+Break as Key_Cancel; the event is built by hand and sent straight to the
  // console.
  QKeyEvent ctrlBreak(QEvent::KeyPress, Qt::Key_Cancel, Qt::ControlModifier);
  QApplication::sendEvent(&s.con, &ctrlBreak);
  EXPECT_EQ(breaks, 1) << "Ctrl+Break";
  breaks = 0;
  QTest::keyClick(&s.con, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(breaks, 1);
  // Without coCheckBreak, Ctrl+C no longer reaches the hook, so the count stays at 1.
  s.con.SetOptions(s.con.Options() & ~OptionBit(coCheckBreak));
  QTest::keyClick(&s.con, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(breaks, 1);
}

std::string TenLines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\r\nline " + std::to_string(i);
  return s;
}

TEST(BConsoleWidget, LazyWriteMergesScrollsAndRepaints) {
  struct Case {
    const char* name;
    bool lazy;
    int lines;
    int scrollsBeforeEvents;
    int scrollsAfter;
    int maxPaints;  // 0: at least one per line
  };
  // The boundary lies at half of the 25 visible rows: 12 lines still wait and merge into one
  // scroll, while 13 force a scroll during the write itself.
  const Case cases[] = {
      {"lazy: ten lines, one scroll", true, 10, 0, 1, 1},
      {"lazy: twelve lines still merged", true, 12, 0, 1, 1},
      // Done at once inside the write, with its repaint; the rest of the text after it.
      {"lazy: thirteen lines (half the view) at once", true, 13, 1, 1, 2},
      {"direct: one scroll per line", false, 10, 10, 10, 0},
  };
  for (const Case& c : cases) {
    Shown s;
    s.con.SetOptions(c.lazy ? kDefaultConsoleOptions : kDefaultConsoleOptions & ~OptionBit(coLazyWrite));
    s.con.GotoXY(0, 24);
    QApplication::processEvents();
    // The counters run on from the console's creation, so the checks use differences from here,
    // after the set-up has been painted.
    const int scrolls0 = s.con.ScrollCount(), paints0 = s.con.PaintCount();
    s.con.WriteStr(TenLines(c.lines));
    EXPECT_EQ(s.con.ScrollCount() - scrolls0, c.scrollsBeforeEvents) << c.name;
    // Two rounds, so that events posted while handling the first are also delivered before the
    // final counts are read.
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_EQ(s.con.ScrollCount() - scrolls0, c.scrollsAfter) << c.name;
    const int paints = s.con.PaintCount() - paints0;
    if (c.maxPaints)
      EXPECT_LE(paints, c.maxPaints) << c.name;
    else
      EXPECT_GE(paints, 10) << c.name;
    EXPECT_EQ(Trim(s.con.Model().RowText(24)), "line " + std::to_string(c.lines - 1)) << c.name;
    EXPECT_EQ(s.con.Model().OriginRow(), 0) << c.name;
  }
}

TEST(BConsoleWidget, APendingScrollIsDoneBeforeTheViewChanges) {
  // With 10 of 25 rows visible the lowest origin is 25 - 10 = 15, which the assertion below
  // confirms.
  Shown s(10);
  s.con.GotoXY(0, 24);
  s.con.WriteStr("");  // the view follows the cursor to the bottom
  QApplication::processEvents();
  ASSERT_EQ(s.con.Model().OriginRow(), 15);
  const int scrolls0 = s.con.ScrollCount();
  s.con.WriteStr(TenLines(3));
  // The scroll must still be waiting here, or the font change below would have nothing to flush
  // and the test would prove nothing.
  ASSERT_TRUE(s.con.ScrollPending());
  TBFixedFont red = s.con.Font();
  red.Color = 0x0000FF;
  s.con.SetFont(red);
  EXPECT_FALSE(s.con.ScrollPending());
  QApplication::processEvents();
  EXPECT_EQ(s.con.ScrollCount() - scrolls0, 1) << "the merged scroll once, not again later";
  // A larger font while a scroll waits: the view ends on the cursor's row.
  s.con.WriteStr(TenLines(3));
  ASSERT_TRUE(s.con.ScrollPending());
  TBFixedFont big = red;
  // Larger cells leave fewer rows in the same window, so the lowest origin grows and the view has
  // to move down to keep the cursor in sight.
  big.Size += 4;
  s.con.SetFont(big);
  QApplication::processEvents();
  EXPECT_EQ(s.con.Model().OriginRow(), s.con.Model().MaxRow());
  EXPECT_GE(s.con.Model().WhereY(), s.con.Model().OriginRow());
}

TEST(BConsoleWidget, StandardOutputLandsOnTheConsole) {
  Shown s;
  s.con.SetOptions(s.con.Options() | OptionBit(coStdOutput));
  std::string seen;
  // The hook receives the bytes in place of the normal output, so it has to call WriteBuf itself
  // for the text to appear.
  s.con.ProcessControlCodes = [&](TBConsole* c, const char* b, uint32_t n) {
    seen.append(b, n);
    c->WriteBuf(b, n);
  };
  std::cout << "from cout " << 42 << "\r\n" << std::flush;
  EXPECT_EQ(seen, "from cout 42\r\n");
  EXPECT_EQ(Trim(s.con.Model().RowText(0)), "from cout 42");
  // A second console cannot take the stream.
  TBConsole other;
  // The refusal must also leave the option clear, so that the second console does not claim a
  // stream it never got.
  EXPECT_THROW(other.SetOptions(other.Options() | OptionBit(coStdOutput)), EInvalidOperation);
  EXPECT_FALSE(other.Options() & OptionBit(coStdOutput));
  s.con.SetOptions(s.con.Options() & ~OptionBit(coStdOutput));
  std::cout << "" << std::flush;  // std::cout is its own again
  EXPECT_EQ(seen, "from cout 42\r\n");
}

TEST(BConsoleWidget, StandardInputReadsLines) {
  Shown s;
  s.con.SetOptions(s.con.Options() | OptionBit(coStdInput));
  // The keys are typed while the extraction below blocks in the console's read. One line serves
  // both values, since the word stays in the stream's buffer after the number is taken.
  QTimer::singleShot(0, [&] { QTest::keyClicks(&s.con, "17 abc\r"); });
  int n = 0;
  std::string w;
  std::cin >> n >> w;
  EXPECT_EQ(n, 17);
  EXPECT_EQ(w, "abc");
  s.con.SetOptions(s.con.Options() & ~OptionBit(coStdInput));
}

TEST(Cp1252, MatchesPython) {
  // Python's own codec is the reference: for each byte from 80 to FF the script prints the code
  // point, or "none" where the byte has no character.
  FILE* p = popen("/usr/bin/python3 -c \"import sys\n"
                  "for b in range(0x80, 0x100):\n"
                  "  try: print('%02X %04X' % (b, ord(bytes([b]).decode('cp1252'))))\n"
                  "  except UnicodeDecodeError: print('%02X none' % b)\"",
                  "r");
  ASSERT_NE(p, nullptr);
  char line[64];
  int checked = 0, undefined = 0;
  while (fgets(line, sizeof line, p)) {
    unsigned b = 0, u = 0;
    char rest[16] = {};
    if (sscanf(line, "%X %15s", &b, rest) != 2) continue;
    if (std::string(rest) == "none") {
      EXPECT_EQ(Cp1252ToUnicode(uint8_t(b)), 0xFFFD) << std::hex << b;
      ++undefined;
    } else {
      sscanf(rest, "%X", &u);
      EXPECT_EQ(unsigned(Cp1252ToUnicode(uint8_t(b))), u) << std::hex << b;
      ++checked;
    }
  }
  // A failed interpreter or a short output would otherwise pass unnoticed, so the exit status and
  // the full count of 128 bytes (123 defined, 5 undefined) are checked too.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(checked + undefined, 128);
  EXPECT_EQ(undefined, 5);
  // The way back.
  EXPECT_EQ(QStringToCp1252(Cp1252ToQString("\x80\x9f\xe9 ok")), "\x80\x9f\xe9 ok");
}

}  // namespace

// The terminal emulator over the console model and a recording port.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/termemul.h"
#include "gui/bconsolemodel.h"
#include "gui/tests/fakemetrics.h"

namespace {

// Declaration order matters: model is given a pointer to metrics, con is built on model and emu on
// con, so each must exist before the next. The port is the lambda, which appends what the emulator
// sends to sent; it captures this, so a Term must stay where it was built.
struct Term {
  FakeMetrics metrics;
  ConsoleModel model{&metrics, true};
  TModelTermConsole con{model};
  std::string sent;
  TermEmulator emu{con, [this](const std::string& s) { sent += s; }};
  Term() {
    model.SetCols(80);
    model.SetRows(25);
    model.SetLineBreak(TBConsoleLineBreak::CRLF);
    model.SetClientSize(80 * 8, 25 * 16);
  }
  void Feed(const std::string& s) { emu.TermProcess(s.data(), s.size()); }
  void FeedEach(const std::string& s) {
    for (char c : s) emu.TermProcessChar(c);
  }
  // Counts rows from 1, as the escape sequences do, while RowText counts from 0. A blank row gives
  // an empty string, because npos + 1 wraps to 0.
  std::string Row(int r) const {
    std::string s = model.RowText(r - 1);
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }
  // Column first, the reverse of the sequences: after ESC[3;7H this is {7, 3}.
  std::pair<int, int> At() const { return {con.WhereX(), con.WhereY()}; }
};

}  // namespace

TEST(TermMapByte, HighBytesBecomeWhatTheConsoleShows) {
  struct Case {
    // An int keeps bytes above 127 positive, and makes a failure print a number and not a
    // character.
    int byte;
    char shown;
  } cases[] = {{196, '-'}, {200, '+'}, {250, '#'}, {127, 0},   {128, '#'}, {178, '#'}, {179, '|'},
               {186, '|'}, {180, '+'}, {185, '+'}, {187, '+'}, {195, '+'}, {197, '+'}, {204, '+'},
               {205, '='}, {206, '+'}, {218, '+'}, {219, '#'}, {239, '#'}, {240, '='}, {241, '#'},
               {254, '#'}, {255, '_'}, {'A', 'A'}, {13, 13}};
  for (const auto& c : cases) EXPECT_EQ(TermMapByte(static_cast<uint8_t>(c.byte)), c.shown) << c.byte;
}

TEST(TermEmulator, CursorMovesAndPositions) {
  struct Case {
    const char* name;
    std::string input;
    int col, row;
  } cases[] = {
      {"H without values", "\x1b[5;5H\x1b[H", 1, 1},
      {"H row and column", "\x1b[3;7H", 7, 3},
      {"f zero values count as 1", "\x1b[4;4f\x1b[0;0f", 1, 1},
      {"H row only", "\x1b[6H", 1, 6},
      {"H missing row", "\x1b[;9H", 9, 1},
      {"A by count", "\x1b[10;10H\x1b[3A", 10, 7},
      {"A without count", "\x1b[10;10H\x1b[A", 10, 9},
      {"A stops at row 1", "\x1b[2;2H\x1b[9A", 2, 1},
      {"B by count", "\x1b[10;10H\x1b[2B", 10, 12},
      {"B not a number counts 1", "\x1b[10;10H\x1b[xB", 10, 11},
      {"C by count", "\x1b[10;10H\x1b[5C", 15, 10},
      {"D by count", "\x1b[10;10H\x1b[4D", 6, 10},
      {"D stops at column 1", "\x1b[10;3H\x1b[9D", 1, 10},
      {"s and u", "\x1b[4;8H\x1b[s\x1b[20;1H\x1b[u", 8, 4},
      {"J 0 saves the position", "\x1b[7;9H\x1b[0J\x1b[H\x1b[u", 9, 7},
      {"! leaves escape mode", "\x1b[3!x", 2, 1},
  };
  // A new Term per case starts at column 1, row 1, so most inputs first move away from there: "A
  // by count" starts on row 10, and 3 up gives 7. In the last case the x after ! is printed, which
  // puts the cursor in column 2.
  for (const auto& c : cases) {
    Term t;
    t.Feed(c.input);
    EXPECT_EQ(t.At(), std::make_pair(c.col, c.row)) << c.name;
    EXPECT_FALSE(t.emu.InEscape()) << c.name;
  }
}

TEST(TermEmulator, ClearsAndErases) {
  {
    Term t;
    t.Feed("hello\r\nworld\x1b[2J");
    EXPECT_EQ(t.Row(1), "");
    EXPECT_EQ(t.Row(2), "");
  }
  {
    Term t;
    // J without a number clears row 1 too, though the cursor is on row 2.
    t.Feed("hello\r\nworld\x1b[J");
    EXPECT_EQ(t.Row(1), "");
  }
  {
    Term t;
    // 1J clears the rows above the cursor and leaves its own row; the cursor stays behind the five
    // letters of "three", in column 6.
    t.Feed("one\r\ntwo\r\nthree\x1b[1J");
    EXPECT_EQ(t.Row(1), "");
    EXPECT_EQ(t.Row(2), "");
    EXPECT_EQ(t.Row(3), "three");
    EXPECT_EQ(t.At(), std::make_pair(6, 3));
  }
  // The cursor is on column 3, so "ab" stays. All four forms erase from the cursor onward; 1 and 2
  // do not touch what stands before it.
  for (const char* k : {"\x1b[K", "\x1b[0K", "\x1b[1K", "\x1b[2K"}) {
    Term t;
    t.Feed(std::string("abcdef\x1b[1;3H") + k);
    EXPECT_EQ(t.Row(1), "ab") << k + 1;
  }
  {
    Term t;
    t.Feed("abc\x0c");  // form feed clears
    EXPECT_EQ(t.Row(1), "");
  }
}

TEST(TermEmulator, ColoursFromTheSgrTable) {
  // Colours have blue in the high byte and red in the low one, so 0x0000FF is red and 0x800000
  // dark blue. The text colour starts at 7, as the background case shows, but a reset gives
  // 0x808000. Blink adds 16 to black (0 becomes 16) and leaves 0x0000FF alone.
  struct Case {
    const char* name;
    std::string input;
    uint32_t text, back;
  } cases[] = {
      {"bold red", "\x1b[1;31m", 0x0000FF, 0},
      {"black with bold is gray", "\x1b[1m\x1b[30m", 0x808080, 0},
      {"black", "\x1b[30m", 0x000000, 0},
      {"cyan and bold cyan", "\x1b[36m", 0x808000, 0},
      {"bold cyan", "\x1b[1;36m", 0xFFFF00, 0},
      {"background blue", "\x1b[44m", 7, 0x800000},
      {"reset", "\x1b[1;5;31;42m\x1b[0m", 0x808000, 0},
      {"empty is reset", "\x1b[31m\x1b[m", 0x808000, 0},
      {"blink adds 16 below 16", "\x1b[5;30m", 16, 0},
      {"blink leaves larger colours", "\x1b[5;31m", 0x0000FF, 0},
  };
  for (const auto& c : cases) {
    Term t;
    t.Feed(c.input);
    EXPECT_EQ(t.emu.TextColor(), c.text) << c.name;
    EXPECT_EQ(t.emu.BackColor(), c.back) << c.name;
  }
  Term t;
  t.Feed("\x1b[1;5;7;8m");
  EXPECT_TRUE(t.emu.Bold() && t.emu.Blink() && t.emu.Reverse() && t.emu.Concealed());
  // Bold still holds from the sequence before, so 31 gives the bright red.
  t.Feed("\x1b[31mX");
  EXPECT_EQ(t.model.Font().Color, 0x0000FFu);  // the console writes in the colour set
}

TEST(TermEmulator, ReportsThePositionToThePort) {
  Term t;
  t.Feed("\x1b[6n");
  EXPECT_EQ(t.sent, "\x1b[1;1R");
  t.sent.clear();
  t.Feed("\x1b[12;40H\x1b[6n");
  EXPECT_EQ(t.sent, "\x1b[12;40R");
  t.sent.clear();
  t.Feed("\x1b[5n");  // only 6 asks
  EXPECT_EQ(t.sent, "");
}

TEST(TermEmulator, UnfinishedSequenceIsShownAsText) {
  Term t;
  // Z does not complete a sequence here. The text 5Z is on the screen by the next ESC, as the
  // second Term shows; in this one 1;1H then goes back to column 1 and OK overwrites it.
  t.FeedEach("\x1b[5Z\x1b[1;1HOK");
  EXPECT_EQ(t.Row(1), "OK");
  Term u;
  u.FeedEach("\x1b[5Z\x1b");
  EXPECT_EQ(u.Row(1), "5Z");
  EXPECT_TRUE(u.emu.InEscape());
}

TEST(TermEmulator, WholeStringModeSwitches) {
  Term t;
  EXPECT_TRUE(t.emu.WholeString());
  t.Feed("\x1b[?7l");
  EXPECT_FALSE(t.emu.WholeString());
  t.Feed("abc");
  EXPECT_EQ(t.Row(1), "abc");
  t.Feed("\x1b[=7h");
  EXPECT_TRUE(t.emu.WholeString());
  t.Feed("\x1b[?5l");
  EXPECT_TRUE(t.emu.WholeString());
}

// The same streams through pyte (Debian's python3-pyte) give the same 80 x 25 grid.
// Streams with full-width lines are left out: pyte defers the wrap, the console
// wraps at once.
TEST(TermEmulatorVsPyte, SameGrid) {
  if (std::system("/usr/bin/python3 -c 'import pyte' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-pyte is not installed (scripts/deps.sh)";
  const std::vector<std::pair<const char*, std::string>> streams = {
      {"text", "Hello, world"},
      {"CR LF", "first line\r\nsecond line\r\nthird"},
      {"lone LF", "abc\ndef\r\nghi"},
      {"CR overwrites", "abcdef\rXY"},
      {"cursor position", "\x1b[5;10Hmid\x1b[1;1Htop\x1b[25;70Hbottom"},
      {"four moves", "\x1b[10;10H*\x1b[3A+\x1b[2B-\x1b[5C>\x1b[8D<"},
      {"moves clipped", "\x1b[2;2H\x1b[9A^\x1b[99D|\x1b[99Bv"},
      {"erase to end of line", "0123456789\r\nabcdefghij\x1b[1;4H\x1b[K\x1b[2;6H\x1b[0K"},
      {"clear then position", "junk\r\nmore junk\x1b[2J\x1b[3;3Hclean"},
      {"scrolling", [] {
         std::string s;
         for (int i = 1; i <= 30; ++i) s += "line " + std::to_string(i) + "\r\n";
         return s + "end";
       }()},
  };
  const std::string script = std::string(KZ_TEST_SOURCE_DIR) + "/pyte_screen.py";
  char tmpl[] = "/tmp/kz_pyte_XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const auto& [name, bytes] : streams) {
    {
      // The inner block closes the stream, so the bytes are written out before python reads the
      // file.
      std::ofstream f(tmpl, std::ios::binary | std::ios::trunc);
      f << bytes;
    }
    FILE* p = ::popen(("/usr/bin/python3 " + script + " " + tmpl).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> want;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      want.push_back(s);
    }
    // pclose gives the script's exit status, so a failed script stops here and not as a grid
    // mismatch.
    ASSERT_EQ(::pclose(p), 0) << name;
    ASSERT_EQ(want.size(), 25u) << name;
    Term t;
    t.Feed(bytes);
    for (int r = 1; r <= 25; ++r) EXPECT_EQ(t.Row(r), want[static_cast<size_t>(r - 1)]) << name << " row " << r;
  }
  ::unlink(tmpl);
}

/*
 * Checks the string helpers against tables of inputs and expected results: padding, trimming,
 * case, words, numbers, replacing, file names and searching. Most of the tables go through
 * ExpectAll, and the rest loop over cases of their own. The cases lean on the edges, such as empty
 * text, widths of zero or less and bytes above 127. Some helpers return a new string, while the
 * cutting ones take a piece off the caller's string, so their checks depend on the order of the
 * calls.
 */
#include "common/strlib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// One check: a label for the failure message, the result and the expected text. The results are
// worked out while the table is built.
struct Case {
  const char* what;
  std::string got;
  std::string want;
};

// Goes on after a failure, so one run shows every case that is wrong.
void ExpectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// A width is a minimum and does not cut: text that is wide enough comes back whole, and zero or a
// negative width adds nothing. For centring AB in 7 there are 5 blanks to share out, 2 on the left
// and 3 on the right.
TEST(StrLib, PaddingAndCentring) {
  ExpectAll({
      {"pad: already wider", StrPadCh("ABC", '.', 2), "ABC"},
      {"pad: exact width", StrPadCh("ABC", '.', 3), "ABC"},
      {"pad: with dots", StrPadCh("AB", '.', 5), "AB..."},
      {"pad: empty", StrPad("", 3), "   "},
      {"pad: zero width", StrPad("A", 0), "A"},
      {"pad: negative width", StrPad("A", -4), "A"},
      {"left pad", StrPadLeftCh("7", '0', 3), "007"},
      {"left pad: wider", StrPadLeftCh("1234", '0', 3), "1234"},
      {"of char: none", StrOfChar('x', 0), ""},
      {"of char: negative", StrOfChar('x', -1), ""},
      {"of char", StrOfChar('-', 4), "----"},
      {"center: odd fill goes right", StrCenter("AB", 7), "  AB   "},
      {"center: even fill", StrCenterCh("AB", '*', 6), "**AB**"},
      {"center: too wide", StrCenter("ABCDEFGH", 7), "ABCDEFGH"},
      {"center: empty", StrCenter("", 3), "   "},
  });
}

// Only the blank counts, not tabs or nul bytes. The nul case needs an explicit length, or the
// string would end at the nul.
TEST(StrLib, TrimmingRemovesOnlyBlanks) {
  ExpectAll({
      {"lead", StrTrimLead("  A B  "), "A B  "},
      {"trail", StrTrimTrail("  A B  "), "  A B"},
      {"both", StrTrimBoth("  A B  "), "A B"},
      {"tab stays", StrTrimBoth("\tA\t"), "\tA\t"},
      {"only blanks", StrTrimBoth("    "), ""},
      {"empty", StrTrimLead(""), ""},
      {"nul stays", StrTrimTrail(std::string("A\0 ", 3)), std::string("A\0", 2)},
  });
}

// Bytes above 127 stay as they are, whatever the code page. In proper case a blank or a hyphen
// starts a new word but an apostrophe does not, so o'brien becomes O'brien. A digit uses up the
// start of its word: 2ND becomes 2nd.
TEST(StrLib, CaseChangesOnlyAsciiLetters) {
  ExpectAll({
      {"up", StrUpCase("abz09 -\xE9\xC9"), "ABZ09 -\xE9\xC9"},
      {"lo", StrLoCase("ABZ09 [\xC9"), "abz09 [\xC9"},
      {"proper", StrProperCase("mary-ANN o'brien"), "Mary-Ann O'brien"},
      {"proper: blanks kept", StrProperCase("  jOHN   SMITH "), "  John   Smith "},
      {"proper: digits", StrProperCase("2ND floor"), "2nd Floor"},
      {"proper: empty", StrProperCase(""), ""},
  });
  EXPECT_EQ(CharLoCase('Q'), 'q');
  // The character just behind Z, and the one just behind z below, show that the letter ranges end
  // where they should.
  EXPECT_EQ(CharLoCase('['), '[');
  EXPECT_EQ(CharLoCase('\xC9'), '\xC9');
  EXPECT_EQ(CharUpCase('q'), 'Q');
  EXPECT_EQ(CharUpCase('{'), '{');
}

// StrEllipsis drops trailing blanks first. Text of N characters or more then becomes its first N -
// 3 characters and three dots, so with 6 even ABCDEF, which would fit, turns into ABC and the
// dots.
TEST(StrLib, EllipsisCharArraysAndDeletion) {
  const char arr[6] = {'A', 'B', 0, 'C', 'D', 'E'};
  // There is no nul at the end, so only the given maximum keeps CharArrayToStr inside the array.
  const char full[4] = {'W', 'X', 'Y', 'Z'};
  ExpectAll({
      {"ellipsis: cut", StrEllipsis("ABCDEFGH", 6), "ABC..."},
      {"ellipsis: exactly N is cut", StrEllipsis("ABCDEF", 6), "ABC..."},
      {"ellipsis: shorter", StrEllipsis("ABCDE", 6), "ABCDE"},
      {"ellipsis: trailing blanks first", StrEllipsis("ABC  ", 6), "ABC"},
      {"ellipsis: 30 of 30", StrEllipsis(std::string(30, 'n'), 30), std::string(27, 'n') + "..."},
      {"char array: stops at nul", CharArrayToStr(arr, 6), "AB"},
      {"char array: stops at max", CharArrayToStr(arr, 1), "A"},
      {"char array: no nul", CharArrayToStr(full, 4), "WXYZ"},
      {"char array: nothing", CharArrayToStr(full, 0), ""},
      {"del chars", StrDelChars("1:2/3.4", CharSet{':', '/', '.'}), "1234"},
      {"del chars: high bytes", StrDelChars("a\xFF" "b\xFF", CharSet{'\xFF'}), "ab"},
      {"del chars: none", StrDelChars("abc", CharSet{}), "abc"},
  });
}

// StrSplitWords treats a run of blanks as one gap and gives no empty words. StrSplitAt gives one
// field more than there are delimiters, so empty fields and the blanks around them are kept, and
// empty text is one empty field.
TEST(StrLib, SplittingIntoWordsAndFields) {
  using V = std::vector<std::string>;
  EXPECT_EQ(StrSplitWords(""), V{});
  EXPECT_EQ(StrSplitWords("   "), V{});
  EXPECT_EQ(StrSplitWords("  2:5020/1   2:5020/2.1 "), (V{"2:5020/1", "2:5020/2.1"}));
  EXPECT_EQ(StrSplitWords("a,b c"), (V{"a,b", "c"}));
  EXPECT_EQ(StrSplitAt("", ','), V{""});
  EXPECT_EQ(StrSplitAt("a,,b", ','), (V{"a", "", "b"}));
  EXPECT_EQ(StrSplitAt(",x,", ','), (V{"", "x", ""}));
  EXPECT_EQ(StrSplitAt("Smith, John", ','), (V{"Smith", " John"}));
}

// Runs of delimiters count as one, also at the start and the end, so the long sample has three
// words. Words are numbered from 1, and a number outside the range gives an empty string.
TEST(StrLib, WordsByDelimiterSet) {
  const CharSet delims{' ', ','};
  EXPECT_EQ(StrWordCount("", delims), 0);
  EXPECT_EQ(StrWordCount(" ,, ", delims), 0);
  EXPECT_EQ(StrWordCount("one", delims), 1);
  EXPECT_EQ(StrWordCount(",one,, two three,", delims), 3);
  ExpectAll({
      {"extract 1", StrExtractWord(1, ",one,, two three,", delims), "one"},
      {"extract 3", StrExtractWord(3, ",one,, two three,", delims), "three"},
      {"extract past end", StrExtractWord(4, ",one,, two three,", delims), ""},
      {"extract 0", StrExtractWord(0, "one two", delims), ""},
      {"extract negative", StrExtractWord(-1, "one two", delims), ""},
      {"first word", StrFirstWord("   AREA  TAG"), "AREA"},
      {"first word: commas are text", StrFirstWord("a,b c"), "a,b"},
      {"first word: empty", StrFirstWord("   "), ""},
      {"word no 2", StrWordNo("  ONE  TWO THREE ", 2), "TWO"},
      {"word no 3", StrWordNo("  ONE  TWO THREE ", 3), "THREE"},
      {"word no past end", StrWordNo("  ONE  TWO THREE ", 4), ""},
      {"word no 0", StrWordNo("ONE", 0), ""},
      {"word no of empty", StrWordNo("", 1), ""},
      {"word no past 255 characters", StrWordNo(std::string(300, 'x') + " LAST", 2), "LAST"},
  });
}

// StrCutWord trims both ends, takes the text up to the first blank and removes that one blank.
// From ONE, two blanks and TWO it returns ONE and leaves a blank before TWO, which the next call
// trims away.
TEST(StrLib, CutWordTrimsCutsAndKeepsTheRest) {
  std::string s = "  ONE  TWO ";
  EXPECT_EQ(StrCutWord(s, 255), "ONE");
  EXPECT_EQ(s, " TWO");
  EXPECT_EQ(StrCutWord(s, 255), "TWO");
  EXPECT_EQ(s, "");
  EXPECT_EQ(StrCutWord(s, 255), "");
  EXPECT_EQ(s, "");

  // The string is first cut to the limit of 4, so everything behind ABCD is lost and is not left
  // for the next call.
  s = "ABCDEF GHI";
  EXPECT_EQ(StrCutWord(s, 4), "ABCD");  // cut before the blank was seen
  EXPECT_EQ(s, "");

  s = "   ";
  EXPECT_EQ(StrCutWord(s, 255), "");
  EXPECT_EQ(s, "");
}

// The string is trimmed, one delimiter at the front is dropped, and the token runs up to the next
// delimiter, which is removed as well. The first call sees ,A,B;C after trimming, then A,B;C, and
// returns A.
TEST(StrLib, CutTokenDropsOneLeadingDelimiter) {
  std::string s = " ,A,B;C ";
  EXPECT_EQ(StrCutToken(s, 255, ",;"), "A");
  EXPECT_EQ(s, "B;C");
  EXPECT_EQ(StrCutToken(s, 255, ",;"), "B");
  EXPECT_EQ(s, "C");
  EXPECT_EQ(StrCutToken(s, 255, ",;"), "C");
  EXPECT_EQ(s, "");

  s = ",,X";  // only one leading delimiter is dropped: the first token is empty
  EXPECT_EQ(StrCutToken(s, 255, ","), "");
  EXPECT_EQ(s, "X");

  s = "2:280/5 rest";  // a blank is a delimiter only when it is in Delims
  EXPECT_EQ(StrCutToken(s, 255, ":/"), "2");
  EXPECT_EQ(s, "280/5 rest");
  // The limit applies to the string before the search: 280/5 rest is cut to 280/5, which gives 280
  // and leaves 5.
  EXPECT_EQ(StrCutToken(s, 5, ":/"), "280");
  EXPECT_EQ(s, "5");
}

// After trailing blanks are gone, text longer than n is split behind the last blank within its
// first n characters, and that blank stays in the head. With no blank there, as in HEL for 3, the
// word itself is cut at n.
TEST(StrLib, SplitAtWordWrapsAtTheLastBlank) {
  struct {
    const char* s;
    int n;
    const char* head;
    const char* rest;
  } cases[] = {
      {"HELLO BIG WORLD", 10, "HELLO BIG ", "WORLD"},
      {"HELLO BIG WORLD", 3, "HEL", "LO BIG WORLD"},
      {"HELLO BIG WORLD", 6, "HELLO ", "BIG WORLD"},
      {"HELLO BIG WORLD", 15, "HELLO BIG WORLD", ""},
      {"HELLO BIG WORLD   ", 15, "HELLO BIG WORLD", ""},  // trailing blanks go first
      {"HELLO BIG WORLD", 80, "HELLO BIG WORLD", ""},
      {"HELLO", 0, "", "HELLO"},
      {"", 5, "", ""},
  };
  for (const auto& c : cases) {
    // Both outputs start with old text, so a path that forgets to set one of them would show.
    std::string head = "old", rest = "old";
    StrSplitAtWord(c.s, c.n, head, rest);
    EXPECT_EQ(head, c.head) << c.s << " at " << c.n;
    EXPECT_EQ(rest, c.rest) << c.s << " at " << c.n;
  }
}

// Empty and all-blank lines count as comments. The marks count only in the first column, so a
// blank in front of them makes the line text. A single slash is not enough, and a tab is not a
// blank.
TEST(StrLib, CommentLines) {
  struct {
    const char* s;
    bool comment;
  } cases[] = {
      {"", true},        {"  ", true},       {"; note", true},  {"% x", true}, {":label", true},
      {"//x", true},     {"/x", false},      {" ;x", false},    {" //x", false},
      {"AREA X", false}, {"\t;x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCommentLine(c.s), c.comment) << '"' << c.s << '"';
}

// A positive width puts the number on the right, a negative one on the left. The lowest int32 is
// there because its positive counterpart does not fit the type. For IntToStrZero the sign is part
// of the width and comes before the zeros: -5 in 4 gives -005.
TEST(StrLib, NumbersToTextPadButNeverCut) {
  ExpectAll({
      {"left aligned", IntToStrPad(5, -3), "5  "},
      {"right aligned", IntToStrPad(5, 3), "  5"},
      {"bare", IntToStrPad(5, 0), "5"},
      {"longer than 7 stays whole", IntToStrPad(123456789, 0), "123456789"},
      {"width never cuts", IntToStrPad(123456789, 3), "123456789"},
      {"lowest int32", IntToStrPad(INT32_MIN, 0), "-2147483648"},
      {"negative", LongToStrPad(-42, 5), "  -42"},
      {"negative left", LongToStrPad(-42, -5), "-42  "},
      {"long", LongToStrPad(2147483647, 12), "  2147483647"},
      {"word", WordToStrPad(65535, 7), "  65535"},
      {"word: zero", WordToStrPad(0, -2), "0 "},
      {"wide padding", IntToStrPad(1, 12), "           1"},
      {"zero filled", IntToStrZero(42, 5), "00042"},
      {"zero filled: wider", IntToStrZero(123456, 5), "123456"},
      {"zero filled: no width", IntToStrZero(0, 0), "0"},
      {"zero filled: sign first", IntToStrZero(-5, 4), "-005"},
      {"zero filled: negative fits", IntToStrZero(-123, 3), "-123"},
  });
}

// Halves go away from zero, so 2.5 gives 3, where the usual printf rounding to even would give 2.
// Width works as for whole numbers and does not cut.
TEST(StrLib, RealsInFixedPoint) {
  ExpectAll({
      {"two decimals", RealToStrFmt(3.14159, 0, 2), "3.14"},
      {"width", RealToStrFmt(3.14159, 8, 3), "   3.142"},
      {"half rounds up", RealToStrFmt(2.5, 0, 0), "3"},
      {"negative half rounds away", RealToStrFmt(-2.5, 0, 0), "-3"},
      {"rate", RealToStrFmt(1234.5, 7, 1), " 1234.5"},
      {"never cut", RealToStrFmt(123456.0, 3, 1), "123456.0"},
      {"left aligned", RealToStrFmt(1.0, -6, 1), "1.0   "},
      {"negative decimals read as none", RealToStrFmt(7.4, 0, -1), "7"},
  });
}

// Text that is not a number as a whole gives 0, so callers cannot tell it from a real zero.
// Leading blanks are allowed, trailing ones are not. A dollar sign starts hex digits, and a minus
// may stand before it. Hex may use all 32 bits, so $FFFFFFFF is -1, while the decimal 2147483648
// is too large and gives 0.
TEST(StrLib, TextToNumbers) {
  struct {
    const char* s;
    int32_t value;
  } cases[] = {
      {"12a", 0},          {"", 0},          {"7 ", 0},          {" 7", 7},      {"$1F", 31},
      {"$1f", 31},         {"-12", -12},     {"+12", 12},        {"-", 0},       {"$", 0},
      {" ", 0},            {"1 2", 0},       {"0x1F", 0},        {"$G", 0},      {"\t7", 0},
      {"2147483647", 2147483647},            {"-2147483648", INT32_MIN},         {"2147483648", 0},
      {"99999999999", 0},  {"$FFFFFFFF", -1}, {"$100000000", 0}, {"-$10", -16},  {"007", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrToLongInt(c.s), c.value) << '"' << c.s << '"';
    EXPECT_EQ(StrToInteger(c.s), c.value) << '"' << c.s << '"';
    // StrToWord has to give the low 16 bits of the same value, so 2147483647 becomes 65535.
    EXPECT_EQ(StrToWord(c.s), static_cast<uint16_t>(c.value)) << '"' << c.s << '"';
  }
  EXPECT_EQ(StrToWord("65537"), 1);  // the low 16 bits
  EXPECT_EQ(StrToWord("-1"), 65535);
}

// The width follows the type, 2, 4 or 8 digits, with leading zeros and capital letters.
TEST(StrLib, HexDigits) {
  ExpectAll({
      {"byte", ByteToHex(0x0A), "0A"},
      {"byte max", ByteToHex(0xFF), "FF"},
      {"word", WordToHex(0xBEEF), "BEEF"},
      {"word small", WordToHex(0x12), "0012"},
      {"long", LongToHex(0x0012ABCD), "0012ABCD"},
      {"long max", LongToHex(0xFFFFFFFF), "FFFFFFFF"},
  });
}

// A result may have 255 characters at most. 250 + 5 just fits, but 250 + 6 would be 256, so the
// text comes back unchanged. StrReplaceAll stops at the same limit: each a turned into bb adds one
// character, so 200 grow to 255 after 55 steps, giving 110 b's and 145 a's. It goes on behind the
// inserted text, or a replacement holding the pattern would be found again without end.
TEST(StrLib, Replacing) {
  const std::string s250(250, 'x');
  ExpectAll({
      {"first", StrReplaceFirst("a-b-c", "-", "+"), "a+b-c"},
      {"first: absent", StrReplaceFirst("abc", "z", "+"), "abc"},
      {"first: empty pattern", StrReplaceFirst("abc", "", "+"), "abc"},
      {"first: delete", StrReplaceFirst("%root%sys", "%root%", ""), "sys"},
      {"first: case counts", StrReplaceFirst("ABC", "b", "x"), "ABC"},
      {"first: up to 255", StrReplaceFirst(s250 + "ab", "ab", "12345"), s250 + "12345"},
      {"first: past 255 refused", StrReplaceFirst(s250 + "ab", "ab", "123456"), s250 + "ab"},
      {"no case", StrReplaceFirstNoCase("Path=%ROOT%/x", "%root%", "/srv"), "Path=/srv/x"},
      {"no case: rest kept", StrReplaceFirstNoCase("aBcAbC", "ABC", "-"), "-AbC"},
      {"no case: absent", StrReplaceFirstNoCase("abc", "abd", "-"), "abc"},
      {"no case: high bytes exact", StrReplaceFirstNoCase("\xE9\xC9", "\xC9", "-"), "\xE9-"},
      {"all", StrReplaceAll("a-b-c-", "-", "+"), "a+b+c+"},
      {"all: repl holds pattern", StrReplaceAll("a.b", ".", ".."), "a..b"},
      {"all: repl is pattern", StrReplaceAll("aaa", "a", "a"), "aaa"},
      {"all: grows until 255", StrReplaceAll(std::string(200, 'a'), "a", "bb"),
       std::string(110, 'b') + std::string(145, 'a')},
      {"all: empty pattern", StrReplaceAll("abc", "", "x"), "abc"},
      {"all: shrinking", StrReplaceAll("a  b   c", "  ", " "), "a b  c"},
  });
}

// Positions count from 0, and the search begins at from. From 5 the first match at 4 is already
// behind, so the one at 17 is found. An empty pattern is not found anywhere, although every text
// starts with it.
TEST(StrLib, FindAndStartsWithoutCase) {
  struct Case {
    std::string s, pattern;
    size_t from, pos;
  } cases[] = {
      {"see HTTP://x and http://y", "http://", 0, 4},
      {"see HTTP://x and http://y", "http://", 5, 17},
      {"abc", "", 0, std::string::npos},
      {"ab", "abc", 0, std::string::npos},
      {"abcABC", "abc", 4, std::string::npos},
      {"abcABC", "abc", 3, 3},
      {"abc", "c", 9, std::string::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(StrFindNoCase(c.s, c.pattern, c.from), c.pos) << c.s << " " << c.from;
  EXPECT_TRUE(StrStartsNoCase("Message-ID: x", "message-id:"));
  EXPECT_TRUE(StrStartsNoCase("abc", ""));
  EXPECT_FALSE(StrStartsNoCase("ab", "abc"));
  EXPECT_FALSE(StrStartsNoCase("xabc", "abc"));
}

// Slash and backslash both separate, while a colon is plain text, so C:NAME has no path. The path
// comes without its last separator except for the root, which would be empty otherwise.
// DelBackSlash takes off one separator at most and also spares the root. AddBackSlash leaves empty
// text alone, since a separator there would turn it into the root.
TEST(StrLib, FileNameParts) {
  ExpectAll({
      {"path of file", FilePathOf("/kz/system/KZCFG.DAT"), "/kz/system"},
      {"path of root file", FilePathOf("/FILE"), "/"},
      {"path of root", FilePathOf("/"), "/"},
      {"path: backslash root is written /", FilePathOf("\\NAME"), "/"},
      {"path of bare name", FilePathOf("FILE"), ""},
      {"path: backslashes", FilePathOf("KZ\\SYSTEM\\KZCFG.DAT"), "KZ\\SYSTEM"},
      {"path: mixed", FilePathOf("/kz\\in/X.PKT"), "/kz\\in"},
      {"path: colon is text", FilePathOf("C:NAME"), ""},
      {"path: trailing separator", FilePathOf("/kz/in/"), "/kz/in"},
      {"name", FileNameOf("/kz/X.PKT"), "X.PKT"},
      {"name: backslash", FileNameOf("KZ\\X.PKT"), "X.PKT"},
      {"name: colon is text", FileNameOf("C:X.PKT"), "C:X.PKT"},
      {"name: bare", FileNameOf("X.PKT"), "X.PKT"},
      {"name: of a directory", FileNameOf("/kz/"), ""},
      {"name: at most 64", FileNameOf("/d/" + std::string(70, 'n')), std::string(64, 'n')},
      {"del: root keeps", DelBackSlash("/"), "/"},
      {"del: backslash root keeps", DelBackSlash("\\"), "\\"},
      {"del", DelBackSlash("/X/"), "/X"},
      {"del: backslash", DelBackSlash("X\\"), "X"},
      {"del: only one", DelBackSlash("/X//"), "/X/"},
      {"del: none", DelBackSlash("/X"), "/X"},
      {"del: empty", DelBackSlash(""), ""},
      {"add: empty", AddBackSlash(""), ""},
      {"add", AddBackSlash("/kz"), "/kz/"},
      {"add: has one", AddBackSlash("/kz/"), "/kz/"},
      {"add: has backslash", AddBackSlash("kz\\"), "kz\\"},
      {"add: colon is text", AddBackSlash("C:"), "C:/"},
      {"add: root", AddBackSlash("/"), "/"},
  });
}

// The extension begins at the last dot, and only when no separator follows that dot.
TEST(StrLib, Extensions) {
  std::size_t dot = 0;
  EXPECT_TRUE(HasExtension("A.B.C", dot));
  EXPECT_EQ(dot, 3u);
  EXPECT_FALSE(HasExtension("dir.x/name", dot));
  // The position is set to the last dot even when that dot belongs to the directory, so it says
  // something about an extension only when the result is true.
  EXPECT_EQ(dot, 3u);
  EXPECT_FALSE(HasExtension("dir.x\\name", dot));
  EXPECT_FALSE(HasExtension("NAME", dot));
  EXPECT_EQ(dot, std::string::npos);
  EXPECT_TRUE(HasExtension("NAME."));
  ExpectAll({
      {"force", ForceExtension("A.B.C", "PKT"), "A.B.PKT"},
      {"force: none", ForceExtension("/in/NAME", "PKT"), "/in/NAME.PKT"},
      {"force: dot in directory", ForceExtension("/in.d/NAME", "PKT"), "/in.d/NAME.PKT"},
      {"force: empty", ForceExtension("", "PKT"), ".PKT"},
      {"default: has one", DefaultExtension("X.TIC", "PKT"), "X.TIC"},
      {"default: none", DefaultExtension("X", "PKT"), "X.PKT"},
      {"default: dot in directory", DefaultExtension("a.b/X", "PKT"), "a.b/X.PKT"},
      {"ext: 3 at most", FileExtOf("NAME.TEXT"), "TEX"},
      {"ext", FileExtOf("/in/00010002.MO1"), "MO1"},
      {"ext: none", FileExtOf("NAME"), ""},
      {"ext: dot in directory", FileExtOf("in.d/NAME"), ""},
      {"ext: empty", FileExtOf("NAME."), ""},
  });
}

// A star fills the rest of its part with question marks, up to 8 for the name and 3 for the
// extension, and what follows it in that part is dropped. A*B.T*X gives A with seven marks, then T
// with two. Without a star nothing is filled up, but parts that are too long are still cut.
TEST(StrLib, ExpandStarMask) {
  ExpectAll({
      {"all", ExpandStarMask("*.*"), "????????.???"},
      {"both parts", ExpandStarMask("AB*.P*"), "AB??????.P??"},
      {"no star", ExpandStarMask("NODELIST.Z12"), "NODELIST.Z12"},
      {"no star, short", ExpandStarMask("A.B"), "A.B"},
      {"text after star dropped", ExpandStarMask("A*B.T*X"), "A???????.T??"},
      {"no extension", ExpandStarMask("NODE*"), "NODE????"},
      {"name cut to 8", ExpandStarMask("LONGFILENAME"), "LONGFILE"},
      {"mask cut to 12", ExpandStarMask("ABCDEFGH.TXTX"), "ABCDEFGH.TXT"},
      {"long name before dot", ExpandStarMask("ABCDEFGHIJ.T"), "ABCDEFGH.T"},
      {"star at end of 8", ExpandStarMask("ABCDEFG*.*"), "ABCDEFG?.???"},
      {"dot only", ExpandStarMask("*."), "????????."},
      {"empty", ExpandStarMask(""), ""},
  });
}

// A heap copy has its length in the first byte and the characters behind it, with no nul at the
// end. Each copy belongs to the caller and is given back with StrFreeCopy, which also sets the
// pointer to null.
TEST(StrLib, HeapCopies) {
  PShortStr p = StrNewCopy("AREA");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 4);
  EXPECT_EQ(0, std::memcmp(p + 1, "AREA", 4));
  EXPECT_EQ(StrFromPtr(p), "AREA");
  StrFreeCopy(p);
  EXPECT_EQ(p, nullptr);
  StrFreeCopy(p);  // nil is ignored

  EXPECT_EQ(StrFromPtr(nullptr), "");
  // Empty text gets a block of its own with length 0, not a null pointer, so it has to be freed
  // too.
  p = StrNewCopy("");
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(StrFromPtr(p), "");
  StrFreeCopy(p);

  p = StrNewCopy(std::string(300, 'z'));  // a short string holds 255
  EXPECT_EQ(p[0], 255);
  EXPECT_EQ(StrFromPtr(p), std::string(255, 'z'));
  StrFreeCopy(p);
}

// The lengths are passed along, so nul bytes are ordinary data. The repeating patterns test the
// step back after a partial match: aab in aaab fails at 0 on its third character and must be tried
// again at 1. In the last row a first control byte stands at 5, but the full pattern begins at 14.
TEST(StrLib, MemPosFindsEveryOccurrence) {
  std::string buf = std::string(10, '\0') + "EMSI_REQA77E\r";
  struct {
    const char* what;
    std::string hay;
    std::string pat;
    std::ptrdiff_t want;
  } cases[] = {
      {"at 10", buf, "EMSI", 10},
      {"repeating start", "aaab", "aab", 1},
      {"repeating start, longer", "abababc", "ababc", 2},
      {"at start", "EMSI", "EMSI", 0},
      {"at end", "xxEMSI", "EMSI", 2},
      {"absent", "EMS", "EMSI", -1},
      {"longer pattern", "EM", "EMSI", -1},
      {"nul bytes", std::string("a\0b\0c", 5), std::string("\0c", 2), 3},
      {"\x01PATH kludge", "text\r\x01SEEN-BY\r\x01PATH: 2/1\r", "\x01PATH:", 14},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MemPos(c.hay.data(), c.hay.size(), c.pat.data(), c.pat.size()), c.want) << c.what;
  // An empty buffer and, on the next line, an empty pattern both count as not found.
  EXPECT_EQ(MemPos(buf.data(), 0, "EMSI", 4), -1);
  EXPECT_EQ(MemPos(buf.data(), buf.size(), "EMSI", 0), -1);
}

TEST(StrLib, CharSet) {
  // Usable at compile time, as the static checks show. The byte FF is a negative value where char
  // is signed, so the set has to treat it as 255 when it looks it up.
  constexpr CharSet s{'a', '\xFF', '\0'};
  static_assert(s.contains('a'));
  static_assert(!s.contains('b'));
  EXPECT_TRUE(s.contains('\xFF'));
  EXPECT_TRUE(s.contains('\0'));
  EXPECT_FALSE(s.contains('\x7F'));
  // The set can also be made from text, with each character as a member.
  const CharSet t(std::string_view(" ,;"));
  EXPECT_TRUE(t.contains(';'));
  EXPECT_FALSE(t.contains('.'));
}

}  // namespace

// The small routines the tools program needs from the foundation: long-text
// replacing, blank counting, initials, directory parts, line splitting, the INTL
// line, the date patterns of its settings and the TDateTime values of held mail.
#include <gtest/gtest.h>

#include <cmath>

#include "common/datelib.h"
#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "common/tests/test_util.h"
#include "platform/clock.h"

namespace {

TEST(ToolRoutines, ReplaceLongTexts) {
  struct Case {
    std::string text, pattern, repl, first, all;
  };
  const std::string longText(300, 'x');
  const Case cases[] = {
      {"a\\nb\\nc\\n", "\\n", "\r\n", "a\r\nb\\nc\\n", "a\r\nb\r\nc\r\n"},
      {"aaa", "a", "aa", "aaaa", "aaaaaa"},  // the replacement holds the pattern: still ends
      {"abc", "x", "y", "abc", "abc"},
      {"abc", "", "y", "abc", "abc"},
      {"#MS#", "#MS#", "#MS##MS#", "#MS##MS#", "#MS##MS#"},
      {longText + "!", "!", "??", longText + "??", longText + "??"},  // past 255 characters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrReplaceFirstL(c.text, c.pattern, c.repl), c.first) << c.text;
    EXPECT_EQ(StrReplaceAllL(c.text, c.pattern, c.repl), c.all) << c.text;
  }
  // The short-string form still stops at 255.
  EXPECT_EQ(StrReplaceAll(longText + "!", "!", "??"), longText + "!");
}

TEST(ToolRoutines, BlanksInitialsAndDirectories) {
  EXPECT_EQ(LeadingBlanks("    "), 3);
  EXPECT_EQ(LeadingBlanks(""), 0);
  EXPECT_EQ(LeadingBlanks(" "), 0);
  EXPECT_EQ(LeadingBlanks("  ab"), 2);
  EXPECT_EQ(LeadingBlanks("ab  "), 0);

  EXPECT_EQ(MakeInitials("red_green blue"), "rgb");
  EXPECT_EQ(MakeInitials("  John Q.   Public "), "JQP");
  EXPECT_EQ(MakeInitials("\"Jane Doe\""), "JD");
  EXPECT_EQ(MakeInitials("_x"), "x");
  EXPECT_EQ(MakeInitials(""), "");
  EXPECT_EQ(MakeInitials("\xC9mile Zola"), "\xC9Z");  // bytes kept; LettersOnly drops them later

  EXPECT_EQ(FileDirOf("/x/y.wav"), "/x/");
  EXPECT_EQ(FileDirOf("/y.wav"), "/");
  EXPECT_EQ(FileDirOf("y.wav"), "");
  EXPECT_EQ(FileDirOf("MME\\ring.wav"), "MME/");
}

TEST(ToolRoutines, SplitAndJoinLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(StrSplitLines("a\r\nb\nc\rd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(StrSplitLines("a\r\n\r\n"), (V{"a", ""}));
  EXPECT_EQ(StrSplitLines(""), V{});
  EXPECT_EQ(StrSplitLines("\n"), V{""});
  EXPECT_EQ(StrSplitLines("a\r\r\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(StrJoinLines({"a", "", "b"}, "\r\n"), "a\r\n\r\nb\r\n");
  EXPECT_EQ(StrJoinLines({}, "\n"), "");
}

TEST(ToolRoutines, IntlKludgeText) {
  const TFtnAddr a{2, 3, 4, 5}, b{1, 2, 3, 0};
  EXPECT_EQ(IntlKludgeText(a, b, false), "\x01INTL 2:3/4 1:2/3");
  EXPECT_EQ(IntlKludgeText(a, b, true), "\x01INTL 2:3/4.5 1:2/3");
  EXPECT_EQ(IntlKludgeText(b, a, true), "\x01INTL 1:2/3 2:3/4.5");
  TFtnAddr c = a;
  IntlKludgeText(c, b, false);
  EXPECT_EQ(c.point, 5);  // the caller's address stays as it is
}

class DatePatterns : public ::testing::Test {
 protected:
  // Monday 2001-03-05 14:07:09 local, as a FILETIME.
  TFileTime ft = [] {
    SYSTEMTIME st{2001, 3, 1, 5, 14, 7, 9, 0};
    TFileTime t = 0;
    SystemTimeToFileTime(st, t);
    return t;
  }();
};

TEST_F(DatePatterns, FormatFileTimeTokens) {
  struct Case {
    const char* pattern;
    const char* text;
  };
  const Case cases[] = {
      {"dd mmm yyyy,  hh:mma/p", "05 Mar 2001,  02:07p"},
      {"MM/DD/YY HH:MMa/p", "03/05/01 02:07p"},
      {"dddd, mmmm d, yyyy \"at\" hh:mm AM/PM", "Monday, March 5, 2001 at 02:07 PM"},
      {"MMM DD YYYY, HH:MM AM/PM", "Mar 05 2001, 02:07 PM"},
      {"hh:mmam/pm", "02:07pm"},
      {"hh:mmAmPm", "02:07pm"},  // "ampm" prints lower case
      {"hh:mmA/P", "02:07P"},
      {"hh:mm:ss", "14:07:09"},
      {"'a/p' hh", "a/p 14"},  // quoted text is no token and switches no clock
      {"mmm dd, yyyy", "Mar 05, 2001"},
      {"ddd yy", "Mon 01"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFileTime(c.pattern, ft), c.text) << c.pattern;
}

TEST_F(DatePatterns, CheckedFormReportsWhatItCannotApply) {
  std::string out = "old";
  EXPECT_TRUE(FormatFileTimeChecked("dd/mm/yy", ft, out));
  EXPECT_EQ(out, "05/03/01");
  EXPECT_FALSE(FormatFileTimeChecked("dd \"mm", ft, out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(FormatFileTimeChecked("hh 'x", ft, out));
  EXPECT_EQ(FormatFileTime("dd \"mm", ft), "DateConvert Error");
  EXPECT_FALSE(FormatFileTimeChecked("yyyy", 0x8000000000000000ULL, out));
  // The stamp forms keep printing an unclosed quote's text.
  EXPECT_EQ(FileDateFmtStr("yy \"x", FileTimeToDosDate(ft)), "01 x");
}

TEST_F(DatePatterns, DateTimeValues) {
  const double dt = FileTimeToDateTime(ft);
  EXPECT_NEAR(dt, 36955.0 + (14 * 3600 + 7 * 60 + 9) / 86400.0, 1e-9);
  EXPECT_EQ(DateTimeToFileTime(dt), ft);
  EXPECT_EQ(FormatFileTime("yyyy-mm-dd hh:nn", DateTimeToFileTime(0.0)), "1899-12-30 00:00");
  EXPECT_EQ(FormatFileTime("yyyy-mm-dd hh:nn", DateTimeToFileTime(-1.25)), "1899-12-29 06:00");
  plat::SetFakeTime(plat::ParseIsoTime("2001-03-05T14:07:09"));
  EXPECT_NEAR(NowDateTime(), dt, 1e-9);
  plat::SetFakeTime(std::nullopt);
}

}  // namespace

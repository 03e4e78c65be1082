// The quote-header macros.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "tools/tagtrans.h"

namespace {

// Expands quote-header templates with a fixed message record and a fixed clock, and compares the
// whole text. SetUp fills the record and stops the clock, a test may then replace single fields,
// and TearDown lets real time run again. The message date and the clock differ in day, month, year
// and time, so a macro that took its value from the wrong one would show.
class Macros : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::SetFakeTime(plat::ParseIsoTime("2026-12-24T09:05:03"));
    SYSTEMTIME st{2001, 3, 1, 5, 14, 7, 9, 0};
    SystemTimeToFileTime(st, m.Date);
    m.UserName = "Anna Maria Berg";
    m.FromName = "John Q. Public";
    m.ToName = "Jane Doe";
    m.AuthorName = "Karl Ohm";
    m.RecipientName = "Rita";
    m.Subject = "Re: meeting";
    m.InetTo = "ignored";
  }
  // The fake time is shared by the whole process, so it must not outlast the test.
  void TearDown() override { plat::SetFakeTime(std::nullopt); }
  TQuoteMacroRec m;
};

TEST_F(Macros, Table) {
  struct Case {
    const char* templ;
    const char* text;
  };
  const Case cases[] = {
      {"#UN#|#UF#|#UL#", "Anna Maria Berg|Anna|Maria"},  // the second word, not the last
      {"#TN#|#TF#|#TL#", "Jane Doe|Jane|Doe"},
      {"#FN#|#FF#|#FL#", "John Q. Public|John|Q."},
      {"#AN#|#AF#|#AL#", "Karl Ohm|Karl|Ohm"},
      {"#RN#|#RF#|#RL#", "Rita|Rita|"},
      {"[#IT#][#IF#]", "[ignored][]"},
      {"#MS#", "Re: meeting"},
      {"#D#|#DD#|#DY#|#DM#|#T#|#TA#", "Mar 05, 2001|05|01|03|14:07:09|02:07pm"},
      {"#C#|#CD#|#CY#|#CM#|#CT#|#CA#", "Dec 24, 2026|24|26|Dec|09:05:03|09:05am"},
      {"\\n", "\r\n"},
      {"no macros\\n", "no macros\r\n"},
      {"# #X# ## #UN", "# #X# ## #UN"},
      {"##UN##", "#Anna Maria Berg#"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandQuoteMacros(c.templ, m), c.text) << c.templ;
}

TEST_F(Macros, ReplyHeaderDefault) {
  EXPECT_EQ(ExpandQuoteMacros("\\nOn #D# #TA#, #AN# wrote to #RN#:\\n", m),
            "\r\nOn Mar 05, 2001 02:07pm, Karl Ohm wrote to Rita:\r\n");
}

TEST_F(Macros, ValuesAreNeverExpandedAgain) {
  m.Subject = "#MS#";
  // A value that looks like macros must be copied as it stands, which a second pass over the
  // output would break. It is also a single word, so #UL# gives nothing and the expected text ends
  // in a space.
  m.UserName = "#UN##UN#";
  m.ToName = "#D#";
  EXPECT_EQ(ExpandQuoteMacros("#MS# #UN# #TN# #UL#", m), "#MS# #UN##UN# #D# ");
  // The original message block: longer than a short string, kept whole.
  m.Subject = std::string(72, 's');
  // With these lengths the block comes to 339 characters, past the 255 of a short string.
  m.FromName = std::string(80, 'f');
  m.ToName = std::string(80, 't');
  const std::string block = ExpandQuoteMacros(
      "\\n" + std::string(25, ' ') + "--- Original Message ---\\nDate: #D#  #T#\\nFrom: #FN#\\nTo:   #TN#\\nSubj: #MS#\\n",
      m);
  EXPECT_EQ(block, "\r\n" + std::string(25, ' ') + "--- Original Message ---\r\nDate: Mar 05, 2001  14:07:09\r\nFrom: " +
                       std::string(80, 'f') + "\r\nTo:   " + std::string(80, 't') + "\r\nSubj: " + std::string(72, 's') +
                       "\r\n");
}

}  // namespace

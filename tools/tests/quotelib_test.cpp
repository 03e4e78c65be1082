// Quoting, with the widths the reply passes (77, 77): the FTN cases one by one and
// a 200-line message against its golden file (KZ_UPDATE_GOLDEN=1 rewrites it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "common/strlib.h"
#include "tests/support/kztest.h"
#include "tools/quotelib.h"

namespace {

using Lines = std::vector<std::string>;

const std::string kData = std::string(KZ_TEST_SOURCE_DIR) + "/data";

// Quotes LINES in place in MAIL.TXT as the reply does; the lines written.
Lines QuoteAsReply(const Lines& lines, const std::string& author) {
  kztest::TempDir dir("quote");
  const std::string mail = dir / "MAIL.TXT";
  kztest::WriteFile(mail, StrJoinLines(lines, "\r\n"));
  EXPECT_TRUE(QuoteText(mail, mail, 77, 77, QuotePrefixFor(author), false, false, false));
  const std::string out = kztest::ReadFile(mail);
  EXPECT_TRUE(out.empty() || out.substr(out.size() - 2) == "\r\n");
  return StrSplitLines(out);
}

std::vector<std::string> Words(const Lines& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    std::string t = l.substr(0, prefix.size()) == prefix ? l.substr(prefix.size()) : l;
    for (const std::string& w : StrSplitWords(t)) out.push_back(w);
  }
  return out;
}

TEST(Quote, Prefixes) {
  EXPECT_EQ(QuotePrefixFor("John Q. Public"), " JQP> ");
  EXPECT_EQ(QuotePrefixFor("Jane Doe <jane@example.org>"), " JD> ");
  EXPECT_EQ(QuotePrefixFor("jane@example.org (Jane Doe)"), " JD> ");
  EXPECT_EQ(QuotePrefixFor("red_green blue"), " rgb> ");
  EXPECT_EQ(QuotePrefixFor("\xC9mile 3Zola"), " > ");  // no letter A-Z/a-z among the initials
  std::string many;
  for (int i = 0; i < 60; ++i) many += "w ";
  EXPECT_LE(QuotePrefixFor(many).size(), 50u);
}

TEST(Quote, EdgeCases) {
  struct Case {
    const char* name;
    Lines in;
    Lines out;
  };
  const Case cases[] = {
      {"initials", {"Hello there"}, {" JQP> Hello there"}},
      {"already quoted", {" JD> text", "mine"}, {" JD>> text", " JQP> mine"}},
      {"> at position 7 is no quote", {"abcdef> x", "ab> y"}, {" JQP> abcdef> x", "ab>> y"}},
      {"control line", {"\x01MSGID: 2:250/1 12345678", "", "Body"}, {"", " JQP> Body"}},
      {"quoted last line once", {"Hi", " JD> the end"}, {" JQP> Hi", " JD>> the end"}},
      {"short lines keep their breaks", {"one", "two", "", "three"}, {" JQP> one", " JQP> two", "", " JQP> three"}},
      {"blank lines are empty lines", {"a", "   ", "b"}, {" JQP> a", "", " JQP> b"}},
      {"empty text", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteAsReply(c.in, "John Q. Public"), c.out) << c.name;
}

TEST(Quote, LongQuotedLineIsSplitOnce) {
  const std::string body(40, 'a');
  const Lines out = QuoteAsReply({" JD> " + body + " " + body}, "Karl Ohm");
  EXPECT_EQ(out, (Lines{" JD>> " + body, " JD>> " + body}));
}

TEST(Quote, ParagraphIsWrappedAndPulledForward) {
  // Three lines of exactly 90 characters, an empty line, then a short paragraph.
  Lines in;
  int n = 0;
  for (int l = 0; l < 3; ++l) {
    std::string line = "w" + std::to_string(n++);
    for (std::string w = "w" + std::to_string(n); line.size() + 1 + w.size() <= 90; w = "w" + std::to_string(n))
      line += " " + w, ++n;
    line += std::string(90 - line.size(), 'x');  // the last word made longer
    in.push_back(line);
  }
  in.push_back("");
  in.push_back("Next paragraph.");
  const std::string prefix = " JQP> ";
  ASSERT_EQ(prefix.size(), 6u);
  const Lines out = QuoteAsReply(in, "John Q. Public");
  // Lines of at most 71 characters of text holding every word in order, pulled
  // forward (fewer lines than two per source line), the paragraph ending where the
  // empty line stood.
  size_t empty = 0;
  while (empty < out.size() && !out[empty].empty()) ++empty;
  ASSERT_LT(empty, out.size());
  for (size_t i = 0; i < empty; ++i) {
    EXPECT_EQ(out[i].substr(0, 6), prefix) << out[i];
    EXPECT_LE(out[i].size() - 6, 71u) << out[i];
  }
  EXPECT_LT(empty, 6u);
  EXPECT_EQ(Words(Lines(out.begin(), out.begin() + empty), prefix), Words(Lines(in.begin(), in.begin() + 3), ""));
  EXPECT_EQ(Lines(out.begin() + empty, out.end()), (Lines{"", prefix + "Next paragraph."}));
}

TEST(Quote, IndentedParagraphKeepsItsIndent) {
  const std::string text =
      "    Indented text that runs on well past the width of a quoted line so that it wraps and";
  const Lines out = QuoteAsReply({text, "    goes on here.", "", "Flush"}, "Jane Doe");
  for (size_t i = 0; i + 2 < out.size(); ++i) EXPECT_EQ(out[i].substr(0, 9), " JD>     ") << out[i];
  EXPECT_EQ(out.back(), " JD> Flush");
  EXPECT_EQ(Words(Lines(out.begin(), out.end() - 2), " JD> "), Words({text, "goes on here."}, ""));
}

TEST(Quote, VeryLongLineIsWrappedBeforeTheJoin) {
  std::string longLine;
  for (int i = 0; longLine.size() < 350; ++i) longLine += "word" + std::to_string(i) + " ";
  longLine.pop_back();
  const Lines out = QuoteAsReply({longLine, "tail words here"}, "Jane Doe");
  for (const std::string& l : out) EXPECT_LE(l.size(), 77u) << l;
  EXPECT_EQ(Words(out, " JD> "), Words({longLine, "tail words here"}, ""));
}

TEST(Quote, LineWithoutBreaksOfAnyLength) {
  std::string huge;
  for (int i = 0; huge.size() < 200000; ++i) huge += "w" + std::to_string(i) + " ";
  huge.pop_back();
  const Lines out = QuoteAsReply({"    " + huge, "end"}, "Jane Doe");
  for (const std::string& l : out) EXPECT_LE(l.size(), 77u);
  EXPECT_EQ(Words(out, " JD> "), Words({huge, "end"}, ""));
}

TEST(Quote, NeitherQuotedLinesNorTheTearLineAreJoined) {
  const std::string a(60, 'a');
  const Lines out = QuoteAsReply({a + " " + a, " KO> quoted", a + " " + a, "---", " * Origin: x (1:2/3)"}, "J D");
  EXPECT_EQ(out, (Lines{" JD> " + a, " JD> " + a, " KO>> quoted", " JD> " + a, " JD> " + a, " JD> ---",
                        " JD>  * Origin: x (1:2/3)"}));
}

TEST(Quote, Options) {
  TQuoteOptions o;
  o.Prefix = " X> ";
  o.StopAtTear = true;
  EXPECT_EQ(QuoteLines({"body", "--- Ed 1.0", " * Origin: x (1:2/3)", "SEEN-BY: 1/2"}, o),
            (Lines{" X> body", " X> --- Ed 1.0"}));
  o.StopAtTear = false;
  o.TrimLead = true;
  EXPECT_EQ(QuoteLines({"   lead", "  JD> q"}, o), (Lines{" X> lead", "JD>> q"}));
  o.TrimLead = false;
  o.QuoteWidth = 0;
  EXPECT_EQ(QuoteLines({" JD> as it stands"}, o), (Lines{" JD> as it stands"}));
}

TEST(Quote, Files) {
  kztest::TempDir dir("quote");
  // A missing source: false, nothing written.
  EXPECT_FALSE(QuoteText(dir / "none.txt", dir / "out.txt", 77, 77, " X> ", false, false, false));
  EXPECT_FALSE(std::filesystem::exists(dir / "out.txt"));
  kztest::WriteFile(dir / "in.txt", "one\r\ntwo\r\n");
  ASSERT_TRUE(QuoteText(dir / "in.txt", dir / "out.txt", 77, 77, " X> ", false, false, false));
  EXPECT_EQ(kztest::ReadFile(dir / "out.txt"), " X> one\r\n X> two\r\n");
  ASSERT_TRUE(QuoteText(dir / "in.txt", dir / "out.txt", 77, 77, " Y> ", true, false, false));
  EXPECT_EQ(kztest::ReadFile(dir / "out.txt"), " X> one\r\n X> two\r\n Y> one\r\n Y> two\r\n");
  EXPECT_EQ(kztest::ReadFile(dir / "in.txt"), "one\r\ntwo\r\n");
  // A destination that cannot be written.
  EXPECT_FALSE(QuoteText(dir / "in.txt", dir / "no/out.txt", 77, 77, " X> ", false, false, false));
  EXPECT_FALSE(QuoteText(dir / "in.txt", dir / "no/out.txt", 77, 77, " X> ", true, false, false));
}

TEST(Quote, GoldenMessage) {
  const std::string in = kData + "/quote200.txt";
  const std::string golden = kData + "/quote200.golden";
  const Lines source = StrSplitLines(kztest::ReadFile(in));
  ASSERT_EQ(source.size(), 200u);
  const Lines out = QuoteAsReply(source, "Jane Doe <jane@example.org>");
  const std::string text = StrJoinLines(out, "\r\n");
  if (std::getenv("KZ_UPDATE_GOLDEN")) kztest::WriteFile(golden, text);
  EXPECT_EQ(text, kztest::ReadFile(golden));
  for (const std::string& l : out) {
    EXPECT_EQ(l.find('\x01'), std::string::npos);
    if (l.substr(0, 5) == " JD> ") {
      EXPECT_LE(l.size(), 77u) << l;
    }
  }
}

}  // namespace

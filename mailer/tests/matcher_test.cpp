/*
 * Checks a streaming text matcher that takes one byte at a time and must find a pattern even when
 * a false start overlaps the real one. The tests feed whole strings through a helper and compare
 * the offsets where matches end. The last test runs the bare index-stepping function over the same
 * kind of input and expects the same offsets as the class.
 */
#include <gtest/gtest.h>

#include "mailer/apcom.h"

namespace {

// Feeds the input and answers the offsets just past every match.
std::vector<size_t> Matches(const std::string& pattern, const std::string& input, bool ignoreCase = false) {
  // A fresh matcher for each call, so a partial match left by one input can't leak into the next.
  TMatchPattern m(pattern, ignoreCase);
  std::vector<size_t> at;
  for (size_t i = 0; i < input.size(); ++i)
    if (m.Next(static_cast<uint8_t>(input[i]))) at.push_back(i + 1);
  return at;
}

// Most inputs break off a partial match whose tail can begin the real one. With "aab" in "aaab",
// the third 'a' must fall back to two matched characters, not to none, for the match to end at 4.
TEST(Matcher, FindsEveryEmsiSequenceInNoisyInput) {
  struct Case {
    const char* pattern;
    std::string input;
    std::vector<size_t> ends;
  } cases[] = {
      {"**EMSI_INQC816", "***EMSI_INQC816", {15}},
      {"**EMSI_INQC816", "****EMSI_INQC816\r", {16}},
      {"**EMSI_INQC816", "*EMSI_INQC816**EMSI_INQC816", {27}},
      {"**EMSI_INQC816", "x**EMSI_**EMSI_INQC816", {22}},
      {"**EMSI_INQC816", "**EMSI_INQC81**EMSI_INQC816", {27}},
      {"**EMSI_REQA77E", std::string("\x00\xff**EMSI_REQA77E\r**EMSI_REQA77E", 31), {16, 31}},
      {"**EMSI_ACKA490", "CONNECT 33600\r\n**EMSI_ACKA490**EMSI_ACKA490", {29, 43}},
      {"**EMSI_NAKEEC3", "**EMSI_NAK**EMSI_NAKEEC3", {24}},
      {"EMSI_DAT", "**EMSI_EMSI_DAT", {15}},
      {"**EMSI_HBTEAEE", "***********EMSI_HBTEAEE", {23}},
      {"**EMSI_INQC816", "**emsi_inqc816", {}},
      {"CONNECT", "CCONNECT", {8}},
      {"CONNECT", "CONNECONNECT", {12}},
      {"abab", "abababab", {4, 8}},  // after a match the search starts afresh
      {"aab", "aaab", {4}},
  };
  for (const auto& c : cases) EXPECT_EQ(Matches(c.pattern, c.input), c.ends) << c.pattern << " in " << c.input;
}

TEST(Matcher, IgnoresCaseOnRequestAndEmptyNeverMatches) {
  EXPECT_EQ(Matches("**EMSI_INQC816", "***emsi_inqc816", true), std::vector<size_t>{15});
  EXPECT_EQ(Matches("ok", "\r\nOK\r\n", true), std::vector<size_t>{4});
  EXPECT_TRUE(Matches("", "anything at all").empty());
}

TEST(Matcher, PlainIndexStepAgreesWithTheMatcher) {
  const std::string pattern = "**EMSI_INQC816";
  const std::string input = "x***EMSI_IN**EMSI_INQC816***EMSI_INQC816";
  int index = 0;
  // Expected ends are 25 and 40.
  std::vector<size_t> ends;
  for (size_t i = 0; i < input.size(); ++i)
    if (MatchNextChar(index, static_cast<uint8_t>(input[i]), pattern, false)) ends.push_back(i + 1);
  EXPECT_EQ(ends, Matches(pattern, input));
  // Guards against both ways agreeing on a wrong result, such as no matches at all.
  EXPECT_EQ(ends.size(), 2u);
  // The caller owns the index, so it is cleared before changing to another pattern.
  index = 0;
  EXPECT_FALSE(MatchNextChar(index, 'x', "", false));
}

}  // namespace

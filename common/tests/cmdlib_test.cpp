#include "common/cmdlib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void Args(std::vector<std::string> a) {
  a.insert(a.begin(), "prog");
  CmdLineInit(a);
}

TEST(CmdLib, FindParamUpperCasesAndCuts) {
  Args({"kz", "/Auto", "/STOPALL", "x"});
  uint8_t i = 99;
  EXPECT_TRUE(FindParam("/AUTO", 0, i));
  EXPECT_EQ(2, i);
  // Cut to three characters "/ST" matches /STOPALL; whole-text matching does not.
  EXPECT_TRUE(FindParam("/ST", 3, i));
  EXPECT_EQ(3, i);
  EXPECT_FALSE(FindParam("/ST", 0, i));
  EXPECT_EQ(0, i);
  EXPECT_TRUE(FindParam("/STOPALL", 0, i));
  // The program name is never examined.
  CmdLineInit(std::vector<std::string>{"/AUTO"});
  EXPECT_FALSE(FindParam("/AUTO", 0, i));
  EXPECT_EQ(0, CmdParamCount());
}

TEST(CmdLib, FirstOfSeveralAndValueAfterIt) {
  Args({"/AH", "5", "/ah", "7"});
  uint8_t i = 0;
  ASSERT_TRUE(FindParam("/AH", 0, i));
  EXPECT_EQ(1, i);
  EXPECT_EQ("5", CmdParamStr(i + 1));
  EXPECT_EQ("", CmdParamStr(9));
}

TEST(CmdLib, DashIsAnAliasOfSlash) {
  Args({"-nd", "--x", "-5"});
  uint8_t i = 0;
  EXPECT_TRUE(FindParam("/ND", 0, i));
  EXPECT_EQ(1, i);
  EXPECT_TRUE(HasParam("/ND"));
  EXPECT_FALSE(HasParam("/5"));  // "-5" is a value, not a switch
  EXPECT_TRUE(HasParam("-5"));
  EXPECT_FALSE(HasParam("nd"));
}

TEST(CmdLib, JoinParamsStopsAtTheFirstSwitch) {
  Args({"/STOP", "KZ", "ONLINE", "/Q"});
  EXPECT_EQ("KZ ONLINE", JoinParams(2));
  std::string s = "old";
  JoinParamsFrom(2, s);
  EXPECT_EQ("KZ ONLINE", s);
  EXPECT_EQ("", JoinParams(1));
  EXPECT_EQ("", JoinParams(9));
  Args({"a", "-", "b", "-Q", "c"});  // a lone "-" is text, "-Q" a switch
  EXPECT_EQ("a - b", JoinParams(1));
  Args({});
  EXPECT_EQ("", JoinParams(1));
}

TEST(CmdLib, HelpRequested) {
  Args({});
  EXPECT_TRUE(HelpRequested(true));
  EXPECT_FALSE(HelpRequested(false));
  for (const char* h : {"-?", "/?", "?", "--help"}) {
    Args({h, "x"});
    EXPECT_TRUE(HelpRequested(false)) << h;
  }
  Args({"x", "/?"});  // only the first parameter asks for help
  EXPECT_FALSE(HelpRequested(true));
  Args({"/HELP?"});
  EXPECT_FALSE(HelpRequested(false));
}

TEST(CmdLib, AtMost255ParametersAreLookedAt) {
  std::vector<std::string> a(255, "x");
  a.push_back("/LATE");
  Args(a);
  uint8_t i = 0;
  EXPECT_FALSE(FindParam("/LATE", 0, i));
  a.erase(a.begin());
  Args(a);
  EXPECT_TRUE(FindParam("/LATE", 0, i));
  EXPECT_EQ(255, i);
}

}  // namespace

namespace {

TEST(CmdLib, FindParamOnOffReadsTheSignAfterTheSwitch) {
  struct Case {
    std::vector<std::string> args;
    bool def;
    bool want;
  } cases[] = {
      {{"FILES", "/ss"}, false, true},
      {{"FILES", "/SS+"}, false, true},
      {{"FILES", "/SS-"}, true, false},
      {{"FILES", "/SSX"}, false, true},  // anything but "-" keeps it on
      {{"FILES", "-ss-"}, true, false},  // "-" switches read as "/"
      {{"FILES", "/KZ"}, false, false},  // another switch: the default
      {{"FILES"}, true, true},
      {{"/SS-", "/SS+"}, false, false},  // the first one decides
      {{"/S"}, false, false},            // shorter than the switch
  };
  for (const Case& c : cases) {
    Args(c.args);
    EXPECT_EQ(FindParamOnOff("/ss", 3, c.def), c.want) << c.args.back();
  }
  Args({"/SSS-"});
  // 0 compares the whole parameter (up to 80 characters): no sign is left to read.
  EXPECT_FALSE(FindParamOnOff("/SSS", 0, false));
  EXPECT_TRUE(FindParamOnOff("/SSS-", 0, false));
}

}  // namespace

TEST(CmdLib, UnknownSwitchNamesTheFirstSwitchNoneOfTheKnownOnes) {
  const std::vector<TKnownSwitch> known = {{"/Q"}, {"--COMPILE"}, {"/FILE", 1}, {"/S", -1}, {"/SS", 0, true}};
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"TOSS", "/q", "-Q", "--compile", "12", "-3"}, ""},  // words and negative numbers are no switches
      {{"TOSS", "/BOGUS", "/X"}, "unknown switch /BOGUS"},
      {{"-bogus"}, "unknown switch -bogus"},
      {{"--compiled"}, "unknown switch --compiled"},
      {{"/QQ"}, "unknown switch /QQ"},
      // A value is taken as typed, a path too, up to the next known switch.
      {{"/FILE", "/srv/a.pkt", "/Q"}, ""},
      {{"/FILE", "/srv/a.pkt", "/srv/b.pkt"}, "unknown switch /srv/b.pkt"},
      {{"/FILE", "/Q", "/x"}, "unknown switch /x"},
      {{"/S", "Files", "/srv/files/a.zip", "/etc", "/Q"}, ""},
      {{"/S", "a", "/Q", "/b"}, "unknown switch /b"},
      {{"/SS+", "/SS-", "/ss"}, ""},
      {{"/S-"}, "unknown switch /S-"},
  };
  for (const Case& c : cases) {
    Args(c.args);
    EXPECT_EQ(UnknownSwitchProblem(known), c.want) << ::testing::PrintToString(c.args);
  }
}

// kztic's command line and help pager, in this process.
#include <gtest/gtest.h>

#include <sstream>

#include "common/cmdlib.h"
#include "console/kztic/kzticrun.h"
#include "tests/support/kztest.h"

namespace {

// The rows also fix the order of the checks: an unknown switch beats everything, then comes a line
// without a command, then an unknown command, then /CN with the wrong command.
TEST(KzTicCommandLine, ParsesCommandsSwitchesAndConferenceNumbers) {
  struct Case {
    std::vector<std::string> args;
    int usage;
    std::string command, argument;
    bool quiet, links;
    int32_t conf;
  };
  const std::vector<Case> cases = {
      {{}, kUsageHelp, "", "", false, false, -1},
      {{"/Q"}, kUsageHelp, "", "", true, false, -1},
      {{"scan"}, kUsageBadCommand, "SCAN", "", false, false, -1},
      {{"tics", "/CN", "12"}, kUsageConfOption, "TICS", "", false, false, -1},
      {{"SHOW", "/cn", "3"}, kUsageConfOption, "SHOW", "", false, false, -1},
      {{"notify", "/CN", "12"}, kUsageNone, "NOTIFY", "", false, false, 12},
      {{"NOTIFY", "/CN", "x"}, kUsageNone, "NOTIFY", "", false, false, -1},
      {{"NOTIFY", "/CN"}, kUsageNone, "NOTIFY", "", false, false, -1},
      {{"POST", "/CN", "7", "/q"}, kUsageNone, "POST", "", true, false, 7},
      {{"show", "fidonet", "files", "/L", "extra"}, kUsageNone, "SHOW", "FIDONET FILES", false, true, -1},
      {{"TICS", "-q"}, kUsageNone, "TICS", "", true, false, -1},
      // A mistyped switch refuses the line rather than running without it.
      {{"/BOGUS"}, kUsageUnknownSwitch, "", "", false, false, -1},
      {{"TICS", "/Q", "-x"}, kUsageUnknownSwitch, "", "", false, false, -1},
      {{"NOTIFY", "/CN", "/Q"}, kUsageNone, "NOTIFY", "", true, false, -1},
  };
  for (const Case& c : cases) {
    // The program's name takes place 0, so that CmdParamStr(1) is the first real argument.
    std::vector<std::string> argv{"kztic"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CmdLineInit(argv);
    TKzTicOptions opt;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(ParseCommandLine(opt), c.usage);
    EXPECT_EQ(opt.Command, c.command);
    // A refused line leaves the parser early: "TICS /CN 12" returns before the 12 is read, so
    // these two fields are compared only for accepted lines.
    if (c.usage == kUsageNone) {
      EXPECT_EQ(opt.Argument, c.argument);
      EXPECT_EQ(opt.ConfNum, c.conf);
    }
    EXPECT_EQ(opt.Quiet, c.quiet);
    EXPECT_EQ(opt.ShowLinks, c.links);
  }
  // The recorded line is shared by the whole process. A bare one is left behind, so a later test
  // does not meet the last row's switches.
  CmdLineInit(std::vector<std::string>{"kztic"});
}

// The help lines after which the pager waited.
std::vector<std::string> PagedAfter(int kind, const std::string& help, std::string& shown) {
  std::ostringstream out;
  std::vector<std::string> after;
  const bool opened = ShowUsage(kind, help, out, [&](int) {
    // At the wait the current line has no newline yet, so the text after the last newline is that
    // line. With no newline at all, npos + 1 is 0 and the whole text is taken.
    const std::string s = out.str();
    after.push_back(s.substr(s.rfind('\n') + 1));
    return true;
  });
  EXPECT_TRUE(opened);
  shown = out.str();
  return after;
}

TEST(KzTicCommandLine, HelpPagerWaitsEvery23LinesCountingTheErrorLines) {
  kztest::TempDir dir("kztichelp");
  std::string text;
  for (int i = 1; i <= 50; ++i) text += "help line " + std::to_string(i) + "\r\n";
  const std::string help = dir.path() + "/KZTIC.TXT";
  kztest::WriteFile(help, text);

  std::string shown;
  // Fifty lines hold two full pages, which end at 23 and 46.
  EXPECT_EQ(PagedAfter(kUsageHelp, help, shown), (std::vector<std::string>{"help line 23", "help line 46"}));
  EXPECT_EQ(shown.rfind("help line 1\n", 0), 0u);
  // Two error lines come first, so the waits move up by two: 21 + 2 = 23 and 44 + 2 = 46.
  EXPECT_EQ(PagedAfter(kUsageBadCommand, help, shown), (std::vector<std::string>{"help line 21", "help line 44"}));
  EXPECT_EQ(shown.rfind("! INCORRECT COMMAND\n\nhelp line 1\n", 0), 0u) << shown;
  PagedAfter(kUsageConfOption, help, shown);
  EXPECT_EQ(shown.rfind("! /CN option is only for NOTIFY, POST commands\n\n", 0), 0u) << shown;

  // A wait that does not wait (no terminal) ends the line itself: every line shows whole.
  std::ostringstream out;
  int calls = 0;
  // The comma expression counts the call and then answers false.
  ASSERT_TRUE(ShowUsage(kUsageHelp, help, out, [&](int) { return ++calls, false; }));
  EXPECT_EQ(calls, 2);
  std::string want;
  for (int i = 1; i <= 50; ++i) want += "help line " + std::to_string(i) + "\n";
  EXPECT_EQ(out.str(), want);

  std::ostringstream missing;
  // An empty wait is allowed. The error line is written before the help file is tried, so it shows
  // even without the file.
  EXPECT_FALSE(ShowUsage(kUsageBadCommand, dir.path() + "/NONE.TXT", missing, nullptr));
  EXPECT_EQ(missing.str(), "! INCORRECT COMMAND\n\n! Missing help file: " + dir.path() + "/NONE.TXT\n");
}

}  // namespace

// The command line of kzmail: keywords in any case and place, switch values
// taken from the following argument whatever it is, and the usage request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cmdlib.h"
#include "console/kzmail/mailopts.h"

namespace {

// Puts a program name in front, as in a real argv, and stores the line with CmdLineInit.
// ParseMailSettings takes no arguments and reads that stored line, so the order of the two calls
// matters.
TMailSettings Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kzmail");
  CmdLineInit(args);
  return ParseMailSettings();
}

// Uses the same stored command line as Parse; each call replaces it, so no case sees the arguments
// of the one before.
bool Usage(std::vector<std::string> args) {
  args.insert(args.begin(), "kzmail");
  CmdLineInit(args);
  return MailUsageRequested();
}

TEST(MailOptions, Defaults) {
  TMailSettings s = Parse({"TOSS"});
  EXPECT_TRUE(s.Toss);
  EXPECT_FALSE(s.Scan);
  EXPECT_FALSE(s.PassThru);
  EXPECT_TRUE(s.SkipDupes);
  EXPECT_TRUE(s.Compress);
  EXPECT_TRUE(s.CountPass);
  EXPECT_EQ(s.Verbose, 0);
  // -1 stands for "not given" here and in the two sizes below, which leaves 0 free as a real
  // value.
  EXPECT_EQ(s.KillAgeDays, -1);
  EXPECT_EQ(s.PktBufSize, -1);
  EXPECT_EQ(s.MsgBufSize, -1);
  EXPECT_EQ(s.WindowMode, 0);
  EXPECT_EQ(s.RescanAmount, "-1");
  EXPECT_FALSE(s.HasEchoList);
}

TEST(MailOptions, KeywordsInAnyCaseAndOrderWithDashAlias) {
  // Three of these switches turn off something that is on by default: SkipDupes, Compress and
  // CountPass.
  TMailSettings s = Parse({"scan", "toss", "-nd", "/us", "-Sr", "/all", "-NA", "/nc", "/st", "-pktlog", "passthru"});
  EXPECT_TRUE(s.Toss);
  EXPECT_TRUE(s.Scan);
  EXPECT_TRUE(s.PassThru);
  EXPECT_FALSE(s.SkipDupes);
  EXPECT_TRUE(s.AllowUnsecured);
  EXPECT_EQ(s.WindowMode, -2);
  EXPECT_TRUE(s.ScanAll);
  EXPECT_TRUE(s.NoImport);
  EXPECT_FALSE(s.Compress);
  EXPECT_FALSE(s.CountPass);
  EXPECT_TRUE(s.PktTrace);
}

// /V alone means level 1. A following number replaces that, and 0 switches it off again; a
// following word such as SCAN is no number and leaves it at 1.
TEST(MailOptions, VerboseLevel) {
  const struct {
    std::vector<std::string> args;
    int32_t level;
  } cases[] = {
      {{"TOSS", "/V"}, 1},
      {{"/V", "SCAN"}, 1},
      {{"/V", "2"}, 2},
      {{"/V", "0"}, 0},
      {{"-v", "2", "TOSS"}, 2},
      {{"TOSS"}, 0},
  };
  // The first and last argument are printed to tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(Parse(c.args).Verbose, c.level) << c.args[0] << " " << c.args.back();
  // The value after /V is also a keyword when it is one: "/V SCAN" runs the scan.
  EXPECT_TRUE(Parse({"/V", "SCAN"}).Scan);
}

TEST(MailOptions, KillAgeAndSizes) {
  EXPECT_EQ(Parse({"TOSS", "/KO", "0"}).KillAgeDays, 0);
  EXPECT_EQ(Parse({"TOSS", "/KO", "30"}).KillAgeDays, 30);
  EXPECT_EQ(Parse({"TOSS", "/KO"}).KillAgeDays, -1);
  // TOSS stands where the age should be and is not a number, so the age stays unset, just as with
  // "many" below.
  EXPECT_EQ(Parse({"/KO", "TOSS"}).KillAgeDays, -1);
  EXPECT_EQ(Parse({"/KO", "many"}).KillAgeDays, -1);

  // A second value of 0 sets both sizes to 0, and the 100 is not kept. With the second value
  // absent, as in the next case, 100 stands and the message size remains -1.
  TMailSettings both = Parse({"TOSS", "/SIZE", "100", "0"});
  EXPECT_EQ(both.PktBufSize, 0);
  EXPECT_EQ(both.MsgBufSize, 0);
  TMailSettings one = Parse({"TOSS", "/SIZE", "100"});
  EXPECT_EQ(one.PktBufSize, 100);
  EXPECT_EQ(one.MsgBufSize, -1);
  TMailSettings two = Parse({"/SIZE", "64000", "8000", "TOSS"});
  EXPECT_EQ(two.PktBufSize, 64000);
  EXPECT_EQ(two.MsgBufSize, 8000);
}

TEST(MailOptions, RescanOnlyWithScanAndForceWins) {
  // Without SCAN the whole /R group is ignored, and the amount keeps its default.
  TMailSettings noScan = Parse({"TOSS", "/R", "FIDO_SYSOP", "2:250/1", "10"});
  EXPECT_TRUE(noScan.RescanEcho.empty());
  EXPECT_EQ(noScan.RescanAmount, "-1");

  TMailSettings r = Parse({"SCAN", "/R", "FIDO_SYSOP", "2:250/1", "10"});
  EXPECT_EQ(r.RescanEcho, "FIDO_SYSOP");
  EXPECT_EQ(r.RescanNode, "2:250/1");
  EXPECT_EQ(r.RescanAmount, "10");
  EXPECT_FALSE(r.ForceRescan);

  // /FR comes first on this line and still wins, so it is not the last switch that counts. Echo,
  // node and amount all come from /FR; the two groups are never mixed.
  TMailSettings both = Parse({"/FR", "B", "2:250/2", "=5", "SCAN", "/R", "A", "2:250/1", "10"});
  EXPECT_EQ(both.RescanEcho, "B");
  EXPECT_EQ(both.RescanNode, "2:250/2");
  EXPECT_EQ(both.RescanAmount, "=5");
  EXPECT_TRUE(both.ForceRescan);
}

TEST(MailOptions, EchoListUpToTheNextSwitch) {
  // The names are joined with one space. /V ends the list and is still obeyed as a switch, hence
  // the level of 1.
  TMailSettings s = Parse({"SCAN", "/EL", "FIDO_SYSOP", "net:ALPHA", "/V"});
  EXPECT_TRUE(s.HasEchoList);
  EXPECT_EQ(s.EchoList, "FIDO_SYSOP net:ALPHA");
  EXPECT_EQ(s.Verbose, 1);
  TMailSettings empty = Parse({"SCAN", "/EL"});
  // HasEchoList tells an /EL without names from no /EL at all, since the list is empty in both
  // cases.
  EXPECT_TRUE(empty.HasEchoList);
  EXPECT_EQ(empty.EchoList, "");
}

TEST(MailOptions, AnUnknownSwitchRefusesTheLine) {
  // A mistyped /ND would toss without the dupe check it was meant to keep.
  EXPECT_EQ(Parse({"TOSS", "/NDD"}).Error, "unknown switch /NDD");
  // The switch is quoted as typed, with its own dash or slash.
  EXPECT_EQ(Parse({"-bogus"}).Error, "unknown switch -bogus");
  // A line full of switch values must pass without error: the values belong to their switches and
  // are not tested as switches themselves.
  EXPECT_EQ(Parse({"SCAN", "/R", "FIDO", "2:250/*", "10", "/EL", "A", "/V", "2", "-nd"}).Error, "");
}

TEST(MailOptions, UsageRequests) {
  EXPECT_TRUE(Usage({}));
  EXPECT_TRUE(Usage({"/?"}));
  EXPECT_TRUE(Usage({"/H"}));
  EXPECT_TRUE(Usage({"?"}));
  EXPECT_TRUE(Usage({"--help"}));
  EXPECT_TRUE(Usage({"-?"}));
  // Compared as typed: a lower-case /h is no request, nor is /? after a command.
  EXPECT_FALSE(Usage({"/h"}));
  // Here /? follows a command, so it does not count as a usage request.
  EXPECT_FALSE(Usage({"TOSS", "/?"}));
}

TEST(MailOptions, NumbersAreWholeArguments) {
  EXPECT_EQ(ParamNumber("12"), 12);
  EXPECT_EQ(ParamNumber("-3"), -3);
  EXPECT_FALSE(ParamNumber("12x"));
  EXPECT_FALSE(ParamNumber(""));
  EXPECT_FALSE(ParamNumber("-"));
  // Eleven nines are more than a 32-bit integer can hold (at most 2147483647), so the argument is
  // refused and not cut down to some other number.
  EXPECT_FALSE(ParamNumber("99999999999"));
}

TEST(MailOptions, UsageTextAsTheOperatorKnowsIt) {
  std::vector<std::string> lines = MailUsageLines();
  // The count is exact, so adding or removing a usage line means changing it here.
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines.front(), "KZMAIL [commands] [options]");
  EXPECT_EQ(lines[2], "  TOSS                Toss Packets/Bundles");
  EXPECT_EQ(lines.back(), "  /PKTLOG             Export Detail Log information");
  // /ST is accepted, as the keyword test shows, but is kept out of the usage text. The search also
  // finds longer names, so no listed switch may begin with /ST.
  for (const std::string& l : lines) EXPECT_EQ(l.find("/ST"), std::string::npos);
}

}  // namespace

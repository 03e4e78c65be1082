/*
 * Checks how TNetRouter applies routing rules and call costs to the entries of the net queue. The
 * tests write a queue and a rule file, run RouteNetQue under a fixed clock, and compare the log,
 * the nodelist lookups and the stored records with what is expected. Router stands between the
 * two: it answers lookups from a small fixture and collects the log lines in memory. The last test
 * calls the time check directly, without files.
 */
#include "ftn/routelib.h"

#include <gtest/gtest.h>

#include "common/kzfuncs.h"
#include "ftn/tests/ftn_test_util.h"

using ftntest::FakeClock;
using ftntest::ReadEntries;
using ftntest::SysDir;
using ftntest::WriteEntries;

namespace {

constexpr int32_t H = 3600;

TNetQueRec Net(const char* dest, uint32_t flags, int16_t line = 0, int32_t status = 0) {
  TNetQueRec r{};
  r.Status = status;
  r.Dest = StrToAddr(dest);
  r.Flags = flags;
  r.Line = line;
  return r;
}

// Unless told otherwise, a rule holds for the whole day, 0 to 86399 seconds, with each bit of the
// day mask set.
TRouteRec Rule(const char* mask, uint8_t kind, int32_t start = 0, int32_t stop = 86399, uint8_t days = 0xFF) {
  TRouteRec r{};
  r.Spec = mask;
  r.Kind = kind;
  r.Start = start;
  r.Stop = stop;
  r.DayMask = days;
  return r;
}

// Lookup captures this, so a Router must not be copied: the copy's lookups would be recorded in
// the original's asked list.
class Router : public TNetRouter {
 public:
  Router() {
    // The nodelist fixture: two listed systems with their call costs.
    Lookup = [this](const std::string& dir, const TFtnAddr& def, const std::string& text, TNodelistInfo& info) {
      asked.push_back(dir + "|" + AddrToStr(def) + "|" + text);
      if (text == "2:5030/7") info.Cost = 30;
      else if (text == "2:5030/8") info.Cost = 80;
      else return false;
      return true;
    };
  }
  void WriteLog(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines, asked;
};

TFullAddr Main() {
  TFullAddr m{};
  m.address = TFtnAddr{2, 5020, 1, 0};
  return m;
}

}  // namespace

// At the limit of 50, a listed system costing 30 goes direct without rules, while one costing 80
// and unlisted ones go through the rule list. The rules run in order and do not stop at the first
// match, so a later one can override an earlier one.
TEST(NetRouter, RulesAndCostsOnAFixtureQueue) {
  SysDir sys;
  FakeClock clock("2026-06-08T17:00:00");  // a Monday, at the stop of 08:00-17:00
  std::vector<TNetQueRec> queue{Net("2:5020/1", kMailDirect | kMailCrash), Net("2:5020/1234.5", kMailCrash, 2),
                                Net("2:5020/99", kMailCrash, 0, kQueDeleted), Net("2:5030/7", 0),
                                Net("1:100/200", kMailImmed), Net("2:5030/8", 0)};
  // At 17:00 rule 3 still applies, because its stop second is included, while rule 5 ended one
  // second before. Rule 6 has just day bit 0 set, which is not Monday.
  std::vector<TRouteRec> rules{Rule("WORLD", kRouteDefault), Rule("2:*", kRouteHold),
                               Rule("2:5020/*.*", kRouteToTarget, 8 * H, 17 * H),
                               Rule("2:5020/1234.*", kRouteDirect),
                               Rule("2:5020/*", kRouteToHost, 8 * H, 17 * H - 1),
                               Rule("1:*", kRouteHold, 0, 86399, 1),
                               Rule("2:5030/8", kRouteHold)};
  // A rule is skipped as inactive either through Status -1 or through its Inactive field, and both
  // are logged alike.
  rules[0].Status = -1;
  rules[1].Inactive = 1;
  rules[2].Target = TFtnAddr{2, 5020, 50, 0};
  WriteEntries(sys / kNetQueueFile, queue);
  WriteEntries(sys / kRouteFile, rules);

  Router r;
  r.Verbose = true;
  r.RouteNetQue(50, "/nl/", Main());
  const std::vector<std::string> inactive{"- Inactive Rule: WORLD", "- Inactive Rule: 2:*"};
  // The time check comes before the spec check: the rule for 1:* is reported as out of range even
  // for 2:5020/1234.5. A rule that is in time but does not match, such as number 7 there, leaves
  // no line.
  std::vector<std::string> want{"- Node: 2:5020/1  Task: 0  Flags: 1028",
                                "- Node: 2:5020/1234.5  Task: 2  Flags: 1024",
                                "- Inactive Rule: WORLD",
                                "- Inactive Rule: 2:*",
                                "- Applying Route #3 spec: 2:5020/*.*",
                                "- 2:5020/1234.5 Route To Target 2:5020/50 Crash",
                                "- Applying Route #4 spec: 2:5020/1234.*",
                                "- 2:5020/1234.5 Send Direct Crash Direct",
                                "- Not in Time Range: 2:5020/*",
                                "- Not in Time Range: 1:*",
                                "- Node: 2:5030/7  Task: 0  Flags: 0",
                                "- Node: 1:100/200  Task: 0  Flags: 2",
                                "- Inactive Rule: WORLD",
                                "- Inactive Rule: 2:*",
                                "- Not in Time Range: 2:5020/*",
                                "- Not in Time Range: 1:*",
                                "- Node: 2:5030/8  Task: 0  Flags: 0",
                                "- Inactive Rule: WORLD",
                                "- Inactive Rule: 2:*",
                                "- Not in Time Range: 2:5020/*",
                                "- Not in Time Range: 1:*",
                                "- Applying Route #7 spec: 2:5030/8",
                                "- 2:5030/8 Hold Mail Hold Direct"};
  EXPECT_EQ(want, r.lines);
  // Direct entries and deleted ones are never looked up.
  EXPECT_EQ((std::vector<std::string>{"/nl/|2:5020/1|2:5020/1234.5", "/nl/|2:5020/1|2:5030/7",
                                      "/nl/|2:5020/1|1:100/200", "/nl/|2:5020/1|2:5030/8"}),
            r.asked);

  auto q = ReadEntries<TNetQueRec>(sys / kNetQueueFile);
  ASSERT_EQ(queue.size(), q.size());
  EXPECT_EQ(0, std::memcmp(&queue[0], &q[0], sizeof(TNetQueRec)));  // already Direct
  EXPECT_EQ(kMailCrash | kMailDirect, q[1].Flags);                   // kind 3, then kind 2
  // Rule 3 had set the route to 2:5020/50, and the direct rule after it cleared it again.
  EXPECT_EQ(0, q[1].RouteTo.zone);
  EXPECT_EQ(0, std::memcmp(&queue[2], &q[2], sizeof(TNetQueRec)));
  EXPECT_EQ(kMailDirect, q[3].Flags);  // cheap: direct, no rule
  EXPECT_EQ(0, std::memcmp(&queue[4], &q[4], sizeof(TNetQueRec)));  // nothing applied
  EXPECT_EQ(kMailHold | kMailDirect, q[5].Flags);                    // listed, but above the limit

  // Without verbose only the applying lines are written.
  WriteEntries(sys / kNetQueueFile, queue);
  // The queue had to be written anew, because the first run left Direct on three more entries, and
  // Direct entries are not routed again.
  Router quiet;
  quiet.RouteNetQue(50, "/nl/", Main());
  EXPECT_EQ((std::vector<std::string>{want[4], want[5], want[6], want[7], want[21], want[22]}), quiet.lines);
}

// Each case runs one entry against one rule and gives the flags, the route and the log that must
// result. The clock stands at 01:00, inside the window from 22:00 to 02:00.
TEST(NetRouter, RuleKinds) {
  SysDir sys;
  FakeClock clock("2026-06-08T01:00:00");
  struct Case {
    const char* what;
    TNetQueRec entry;
    TRouteRec rule;
    uint32_t flags;
    const char* routeTo;
    std::vector<std::string> log;
  };
  // The target equals the destination of the entry, so the rule is logged as applied but changes
  // nothing.
  TRouteRec toSelf = Rule("*", kRouteToTarget);
  toSelf.Target = TFtnAddr{2, 5020, 7, 0};
  TRouteRec toZoneless = Rule("*", kRouteToTarget);
  toZoneless.Target = TFtnAddr{0, 5020, 8, 0};
  // This entry already has a route, which shows that kind 0 clears it while keeping Crash.
  TNetQueRec routed = Net("2:5020/7", kMailCrash);
  routed.RouteTo = TFtnAddr{2, 5020, 0, 0};
  // Kind 1 drops Crash and Immed but keeps KillMsg. Kind 4 sets the node to 0 and keeps the point,
  // so 2:5020/1234.5 goes to 2:5020/0.5. A window whose start equals its stop is empty even at
  // that very second, 01:00 here.
  const Case cases[] = {
      {"kind 0", routed, Rule("*", kRouteDefault), kMailCrash | kMailHold | kMailDirect, "0:0/0",
       {"- Applying Route #1 spec: *", "- 2:5020/7 Hold/Direct"}},
      {"kind 1", Net("2:5020/7", kMailCrash | kMailImmed | kMailKillMsg), Rule("*", kRouteHold),
       kMailHold | kMailDirect | kMailKillMsg, "0:0/0",
       {"- Applying Route #1 spec: *", "- 2:5020/7 Hold Mail Hold Direct KillMsg"}},
      {"kind 4 keeps the point", Net("2:5020/1234.5", kMailCrash), Rule("2:5020/*.*", kRouteToHost), kMailCrash,
       "2:5020/0.5", {"- Applying Route #1 spec: 2:5020/*.*", "- 2:5020/1234.5 Route To Host 2:5020/0.5 Crash"}},
      {"kind 5 as kind 4", Net("2:5020/12", 0), Rule("*", kRouteToHub), 0, "2:5020/0",
       {"- Applying Route #1 spec: *", "- 2:5020/12 Route To Host 2:5020/0 "}},
      {"kind 3 to the destination itself", Net("2:5020/7", 0), toSelf, 0, "0:0/0",
       {"- Applying Route #1 spec: *"}},
      {"kind 3 without a zone", Net("2:5020/7", 0), toZoneless, 0, "0:0/0", {"- Applying Route #1 spec: *"}},
      {"window over midnight", Net("2:5020/7", 0), Rule("*", kRouteDirect, 22 * H, 2 * H), kMailDirect, "0:0/0",
       {"- Applying Route #1 spec: *", "- 2:5020/7 Send Direct Direct"}},
      {"empty window", Net("2:5020/7", 0), Rule("*", kRouteDirect, H, H), 0, "0:0/0", {}},
      {"spec not matching", Net("2:5020/7", 0), Rule("1:*", kRouteDirect), 0, "0:0/0", {}},
  };
  for (const Case& c : cases) {
    WriteEntries(sys / kNetQueueFile, std::vector<TNetQueRec>{c.entry});
    WriteEntries(sys / kRouteFile, std::vector<TRouteRec>{c.rule});
    const std::string before = kztest::ReadFile(sys / kNetQueueFile);
    Router r;
    r.RouteNetQue(-1, "/nl/", Main());
    EXPECT_TRUE(r.asked.empty()) << c.what;  // MaxCost -1: no lookup
    EXPECT_EQ(c.log, r.lines) << c.what;
    auto q = ReadEntries<TNetQueRec>(sys / kNetQueueFile);
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ(c.flags, q[0].Flags) << c.what;
    EXPECT_EQ(c.routeTo, AddrToStrAll(q[0].RouteTo)) << c.what;
    // Fewer than two lines means that no rule applied or that the applied one had no effect, so
    // the file must stay the same byte for byte.
    if (c.log.size() < 2) {
      EXPECT_EQ(before, kztest::ReadFile(sys / kNetQueueFile)) << c.what;
    }
  }
}

// No rule file is written here. Even with Verbose set, the run must then log nothing, not even the
// node lines, and leave the queue as it was.
TEST(NetRouter, MissingFilesChangeNothing) {
  SysDir sys;
  WriteEntries(sys / kNetQueueFile, std::vector<TNetQueRec>{Net("2:5020/7", 0)});
  const std::string before = kztest::ReadFile(sys / kNetQueueFile);
  Router r;
  r.Verbose = true;
  r.RouteNetQue(100, "/nl/", Main());
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(before, kztest::ReadFile(sys / kNetQueueFile));
}

TEST(NetRouter, TimeWindowRule) {
  // Bit 1 of the mask stands for day 1. Both ends of the window are included, so 61200 is in and
  // 61201 is out.
  TRouteRec r = Rule("*", 0, 8 * H, 17 * H, 1 << 1);
  EXPECT_TRUE(RouteRuleInTime(r, 1, 17 * H));
  EXPECT_TRUE(RouteRuleInTime(r, 1, 8 * H));
  EXPECT_FALSE(RouteRuleInTime(r, 1, 17 * H + 1));
  // Noon lies within the window, so it is the day alone that refuses this one.
  EXPECT_FALSE(RouteRuleInTime(r, 0, 12 * H));
  // With the start after the stop, the window runs over midnight. The day passed in is checked as
  // it is, so 02:00 on day 1 counts by the bit of day 1 and not by that of the evening before.
  r.Start = 22 * H;
  r.Stop = 2 * H;
  EXPECT_TRUE(RouteRuleInTime(r, 1, 23 * H));
  EXPECT_TRUE(RouteRuleInTime(r, 1, 2 * H));
  EXPECT_FALSE(RouteRuleInTime(r, 1, 12 * H));
}

// pollshow against poll queues written by the queue scanner.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "common/ftnaddr.h"
#include "common/qscanlib.h"
#include "common/querecs.h"
#include "ftn/kzquelib.h"
#include "tests/support/addrcases.h"
#include "utils/tests/view_util.h"

namespace {

using viewtest::Stamp;

class PollShow : public viewtest::ViewTest {
 protected:
  std::string QueuePath() const { return sys + kPollQueueFile; }
  std::vector<TPollQueRec> Read() const {
    const std::string b = kztest::ReadFile(QueuePath());
    std::vector<TPollQueRec> v(b.size() / sizeof(TPollQueRec));
    std::memcpy(v.data(), b.data(), v.size() * sizeof(TPollQueRec));
    return v;
  }
  void Write(const std::vector<TPollQueRec>& v) {
    kztest::WriteFile(QueuePath(), std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof v[0]));
  }
  // Four polls queued by the scanner, then worked on as a line would.
  void Queue() {
    TKZConfig cfg;
    ASSERT_TRUE(LoadConfig(sys + "KZCFG.STD", cfg));
    TQueScanner q(sys, cfg);
    ASSERT_TRUE(q.QueuePoll(1, TFtnAddr{2, 5020, 1, 0}, false, false, true, true, false));
    ASSERT_TRUE(q.QueuePoll(2, TFtnAddr{1, 234, 5, 0}, false, false, true, false, true));
    ASSERT_TRUE(q.QueuePoll(0, TFtnAddr{2, 5020, 2, 3}, false, false, false, false, false));
    ASSERT_TRUE(q.QueuePoll(0, TFtnAddr{2, 5030, 7, 0}, false, false, false, false, false));
    auto v = Read();
    ASSERT_EQ(v.size(), 4u);
    v[0].Flags |= kPollLocked | kPollMaxDials | kPollSent | kPollBadNode;
    v[0].Line = 3;
    v[0].DialAttempts = 12;
    v[0].Busy = 3;
    v[0].NoConnect = 4;
    v[0].TimeOut = 5;
    v[0].Failures = 99;  // never shown
    v[0].FailuresBH = 6;
    v[0].Cost = -20;
    v[0].Cycle58 = v[0].Cycle60 = v[0].Cycle64 = 9;
    v[0].SentAt = Stamp(2026, 2, 27, 8, 30);
    v[0].LastPollAt = Stamp(2026, 2, 28, 23, 59);
    v[2].Status = kQueDeleted;
    v[2].Flags |= kPollMaxDials;
    v[2].DialAttempts = 8;
    v[3].LastPollAt = 0x0000FFFF;  // no valid date
    Write(v);
  }
  const std::string kBanner = "PollShow/Win v3.0pr\n\n";
  const std::string kHead =
      "                                        Sent     Last Poll\n"
      "St Tsk  Flag  DA  BS  NC  TO  BH Cost Date/Time  Date/Time   Address  \n" +
      std::string(67, '-') + "\n";
};

TEST_F(PollShow, ListsThePollsWithTheirMasks) {
  Queue();
  const std::string r0 = " 0   3LSBMP-  12   3   4   5   6  -20 0227260830 0228262359  2:5020/1\n";
  const std::string r1 = " 0   2----I!   0   0   0   0   0    0 ---------- ----------  1:234/5\n";
  const std::string r2 = "-1   0---M--   8   0   0   0   0    0 ---------- ----------  2:5020/2.3\n";
  const std::string r3 = " 0   0------   0   0   0   0   0    0 ---------- DFE 0000FFFF  2:5030/7\n";
  auto all = Run("pollshow", {});
  EXPECT_EQ(all.rc, 0);
  EXPECT_EQ(all.out, kBanner + kHead + r0 + r1 + r2 + r3);
  EXPECT_EQ(Run("pollshow", {"2:5020/*"}).out, kBanner + kHead + r0);
  EXPECT_EQ(Run("pollshow", {"WORLD"}).out, all.out);
}

TEST_F(PollShow, ResetKillAndPack) {
  Queue();
  // /RESET brings the live polls back and leaves the deleted one alone.
  EXPECT_EQ(Run("pollshow", {"/reset"}).out, kBanner);
  auto v = Read();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].Flags & (kPollLocked | kPollMaxDials), 0);
  EXPECT_EQ(v[0].Flags & (kPollSent | kPollBadNode | kPollPriority), kPollSent | kPollBadNode | kPollPriority);
  EXPECT_EQ(v[0].DialAttempts, 0);
  EXPECT_EQ(v[0].Cycle58 + v[0].Cycle60 + v[0].Cycle64, 0);
  EXPECT_EQ(v[0].Line, 1);  // the line it was queued for
  EXPECT_EQ(v[0].Busy, 3);  // the statistics stay
  EXPECT_EQ(v[2].Flags & kPollMaxDials, kPollMaxDials);
  EXPECT_EQ(v[2].DialAttempts, 8);

  // /PACK 2:* keeps the live polls of zone 2 (a point needs its own ".*").
  EXPECT_EQ(Run("pollshow", {"/PACK", "2:*"}).out, kBanner);
  v = Read();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].Addr, (TFtnAddr{2, 5020, 1, 0}));
  EXPECT_EQ(v[1].Addr, (TFtnAddr{2, 5030, 7, 0}));
}

// /KILL does what its usage line says: the entries the node masks match go
// (deleted ones too), every other entry stays as it was, and without masks
// every entry goes. The masks may be a list, for /PACK too (read as one mask
// it matched nothing, and /PACK then dropped every poll).
TEST_F(PollShow, KillDeletesTheSpecsEntriesAndKeepsEveryOther) {
  const TFtnAddr a1{2, 5020, 1, 0}, a2{1, 234, 5, 0}, a3{2, 5020, 2, 3}, a4{2, 5030, 7, 0};
  struct Case {
    std::vector<std::string> args;
    std::vector<TFtnAddr> left;
  } cases[] = {
      {{"/KILL", "2:5020/1"}, {a2, a3, a4}},
      {{"/KILL", "2:5020/*"}, {a2, a3, a4}},  // a point needs its own ".*"
      {{"/KILL", "2:5020/2.3"}, {a1, a2, a4}},  // a deleted entry too
      {{"/kill", "1:* 2:5030/7"}, {a1, a3}},
      {{"/KILL", "3:*"}, {a1, a2, a3, a4}},
      {{"/KILL", "WORLD"}, {}},
      {{"/KILL"}, {}},
      {{"/PACK", "1:* 2:5030/7"}, {a2, a4}},
      // Each word typed is a mask of the list, wherever /T stands.
      {{"/KILL", "2:5020/1", "1:*"}, {a3, a4}},
      {{"/KILL", "1:*", "/T", "3", "2:5030/7"}, {a1, a3}},
      {{"/PACK", "1:*", "2:5030/7"}, {a2, a4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::filesystem::remove(QueuePath());
    Queue();
    const auto before = Read();
    const auto r = Run("pollshow", c.args);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, kBanner);
    const auto after = Read();
    ASSERT_EQ(after.size(), c.left.size());
    size_t at = 0;
    for (const TPollQueRec& e : before) {
      if (at < after.size() && e.Addr == c.left[at]) {
        EXPECT_EQ(std::memcmp(&after[at], &e, sizeof e), 0) << AddrToStr(e.Addr) << " changed";
        ++at;
      }
    }
    EXPECT_EQ(at, c.left.size());
  }
}

// A spec typed blank ("" or blanks) would stand for every poll: it is refused
// with its line, exit code 2, and the queue stays as it was; so is a word that
// is no mask beside a good one.
TEST_F(PollShow, ABlankSpecIsRefusedAndTouchesNothing) {
  Queue();
  const std::string before = kztest::ReadFile(QueuePath());
  const std::string blank = "! An empty address spec would stand for every entry; give a mask (\"*\" for all) or "
                            "none; nothing done\n";
  struct Case {
    std::vector<std::string> args;
    std::string said;  // the refusal line
  } cases[] = {
      {{"/KILL", ""}, blank},
      {{"/KILL", "   "}, blank},
      {{"/KILL", "1:*", ""}, blank},
      {{"/PACK", ""}, blank},
      {{"/RESET", " "}, blank},
      {{""}, blank},
      {{"/KILL", "1:*", "nothing"}, "! " + FtnAddrListProblem("1:* nothing", TAddrForm::Mask) + "; nothing done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = Run("pollshow", c.args);
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.out, kBanner + c.said);
    EXPECT_EQ(kztest::ReadFile(QueuePath()), before);
  }
  // /ADD takes one address: a second word is said, not dropped.
  const auto add = Run("pollshow", {"/ADD", "2:5020/77", "2:5020/78"});
  EXPECT_EQ(add.rc, 2);
  EXPECT_EQ(add.out.find(kBanner + "! /ADD takes one address, not 2 words; nothing added\n"), 0u) << add.out;
  EXPECT_EQ(kztest::ReadFile(QueuePath()), before);
}

// Each word of a listing or a reset is a mask of its list.
TEST_F(PollShow, EveryWordOfTheSpecCounts) {
  Queue();
  const auto listed = Run("pollshow", {"2:5020/1", "1:*"});
  EXPECT_EQ(listed.rc, 0);
  EXPECT_EQ(listed.out, Run("pollshow", {"2:5020/1 1:*"}).out);
  EXPECT_NE(listed.out.find("  2:5020/1\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("  1:234/5\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("  2:5030/7\n"), std::string::npos) << listed.out;
  auto v = Read();
  v[1].Flags |= kPollMaxDials;
  v[3].Flags |= kPollMaxDials;
  Write(v);
  EXPECT_EQ(Run("pollshow", {"/RESET", "2:5020/1", "1:*"}).rc, 0);
  v = Read();
  EXPECT_EQ(v[0].Flags & kPollMaxDials, 0);
  EXPECT_EQ(v[1].Flags & kPollMaxDials, 0);
  EXPECT_EQ(v[3].Flags & kPollMaxDials, kPollMaxDials);
}

TEST_F(PollShow, PackErrorsAddAndUsage) {
  Queue();
  auto v = Read();
  v[1].Mark = 0x5555;
  Write(v);
  auto kill = Run("pollshow", {"/KILL", "1:*"});
  EXPECT_EQ(kill.rc, 4);
  EXPECT_EQ(kill.out, kBanner + "PackPollQueue(\"1:*\",TRUE) ERROR -50\n");
  auto pack = Run("pollshow", {"/PACK"});
  EXPECT_EQ(pack.out, kBanner + "PackPollQueue(\"\",FALSE) ERROR -50\n");
  kztest::WriteFile(QueuePath(), kztest::ReadFile(QueuePath()) + "x");
  EXPECT_EQ(Run("pollshow", {"/PACK"}).out, kBanner + "PackPollQueue(\"\",FALSE) ERROR -35\n");

  std::filesystem::remove(QueuePath());
  auto add = Run("pollshow", {"/ADD", "2:5020/77", "/T", "4"});
  EXPECT_EQ(add.rc, 0);
  EXPECT_EQ(add.out, kBanner + "Poll Added for 2:5020/77\n");
  auto add2 = Run("pollshow", {"/add", "2:5020/78"});
  EXPECT_EQ(add2.out, kBanner + "Poll Added for 2:5020/78\n");
  v = Read();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].Line, 4);
  EXPECT_EQ(v[0].QueuedLine, 4);
  EXPECT_EQ(v[1].Line, 0);
  EXPECT_EQ(v[0].QueuedAt, Stamp(2026, 3, 1, 12, 0));
  EXPECT_NE(v[0].EntryId, 0);
  EXPECT_NE(v[0].EntryId, v[1].EntryId);
  EXPECT_EQ(v[0].Flags, 0);

  for (const std::vector<std::string>& bad : {std::vector<std::string>{"/ADD"}, {"/ADD", "2:*"}, {"/ADD", "nothing"}}) {
    auto r = Run("pollshow", bad);
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_NE(r.out.find("Usage: PollShow [NodeSpec] [options] [/T node]"), std::string::npos);
  }
  EXPECT_EQ(Read().size(), 2u);
  auto help = Run("pollshow", {"2:*", "/?"});
  EXPECT_EQ(help.rc, 0);
  EXPECT_NE(help.out.find("Default node is 0 (all nodes)"), std::string::npos);

  std::filesystem::remove(sys + "KZCFG.STD");
  auto nocfg = Run("pollshow", {});
  EXPECT_EQ(nocfg.rc, 1);
  EXPECT_EQ(nocfg.out, kBanner + "Missing KZCFG.STD configuration File. Run KZSETUP\n");
}

// Every address of the table through /ADD: a bad one is refused with the
// parser's message and queues nothing; a good one is queued as read.
TEST_F(PollShow, AddTakesOnlyWholeAddresses) {
  size_t queued = 0;
  for (const kztest::TAddrCase& c : kztest::kAddrCases) {
    auto r = Run("pollshow", {"/ADD", c.Text});
    if (!c.Good) {
      EXPECT_EQ(r.rc, 2) << c.Text << ": " << r.out;
      EXPECT_NE(r.out.find("! " + FtnAddrProblem(c.Text) + "; nothing added\n"), std::string::npos) << r.out;
      EXPECT_EQ(Read().size(), queued) << c.Text;
      continue;
    }
    ASSERT_EQ(r.rc, 0) << c.Text << ": " << r.out;
    const auto v = Read();
    ASSERT_EQ(v.size(), ++queued) << c.Text;
    const TFtnAddr a = v.back().Addr;
    EXPECT_TRUE(SameAddr(a, TFtnAddr{c.Zone, c.Net, c.Node, c.Point})) << c.Text;
  }
}

}  // namespace

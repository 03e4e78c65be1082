/*
 * Checks how poll definitions turn into queue entries and how callers on several lines then take
 * those entries. Each test writes its record files into its own SysDir, calls the library, and
 * then reads the queue file back or looks at the entry it was handed. A caller describes itself
 * through a TPollLine, whose line number, cost limit and event flags take part in deciding what it
 * gets.
 */
#include "ftn/polllib.h"

#include <gtest/gtest.h>

#include <thread>

#include "ftn/kzquelib.h"
#include "ftn/tests/ftn_test_util.h"

using ftntest::ReadEntries;
using ftntest::SysDir;
using ftntest::WriteEntries;

namespace {

TPollDefRec Def(TFtnAddr addr, uint16_t event, int16_t line = 0) {
  TPollDefRec d{};
  d.Addr = addr;
  d.EventNr = event;
  d.Line = line;
  return d;
}

TEventRec EventNr(uint16_t nr) {
  TEventRec e{};
  e.EventNr = nr;
  return e;
}

const TFtnAddr kA{2, 5020, 10, 0}, kB{2, 5020, 20, 0};

}  // namespace

TEST(PollLib, QueueFromEventDefinitions) {
  SysDir sys;
  TKZConfig cfg{};
  TPollLine line;
  line.Line = 2;
  line.Cfg = &cfg;
  EXPECT_FALSE(PollQueueFromEvent(line, EventNr(5)));  // no KZPOLL.DAT

  std::vector<TPollDefRec> defs{Def(kA, 5), Def(kA, 5, -1), Def(kB, 5, 3), Def(kB, 6), Def(kB, 5)};
  defs[0].SendHold = 1;
  defs[0].Priority = 1;
  defs[4].Inactive = 1;
  WriteEntries(sys / kPollDefFile, defs);
  // Two definitions for one node: the first queues, the second finds it queued.
  EXPECT_TRUE(PollQueueFromEvent(line, EventNr(5)));
  auto q = ReadEntries<TPollQueRec>(sys / kPollQueueFile);
  ASSERT_EQ(1u, q.size());
  EXPECT_TRUE(SameAddr(kA, q[0].Addr));
  EXPECT_EQ(kPollServeFirst | kPollPriority, q[0].Flags);
  EXPECT_EQ(1, q[0].MailWaiting);
  EXPECT_EQ(0, q[0].Line);

  // Only another event's definition: no match.
  EXPECT_FALSE(PollQueueFromEvent(line, EventNr(7)));
  // Suppressed: matches, queues nothing.
  defs = {Def(kB, 6)};
  defs[0].NoQueue = 1;
  defs[0].IgnoreCost = 1;
  WriteEntries(sys / kPollDefFile, defs);
  EXPECT_TRUE(PollQueueFromEvent(line, EventNr(6)));
  EXPECT_EQ(1u, ReadEntries<TPollQueRec>(sys / kPollQueueFile).size());
  defs[0].NoQueue = 0;
  WriteEntries(sys / kPollDefFile, defs);
  EXPECT_TRUE(PollQueueFromEvent(line, EventNr(6)));
  q = ReadEntries<TPollQueRec>(sys / kPollQueueFile);
  ASSERT_EQ(2u, q.size());
  // IgnoreCost turns into kPollImmed. The kA entry from event 5 is still at index 0, so the new
  // one is at index 1.
  EXPECT_EQ(kPollServeFirst | kPollImmed, q[1].Flags);
}

TEST(PollLib, LockedWrappersServeLineThreads) {
  SysDir sys;
  std::vector<TPollQueRec> recs(200);
  for (size_t i = 0; i < recs.size(); ++i) {
    recs[i].EntryId = static_cast<int32_t>(i + 1);
    recs[i].Addr = TFtnAddr{2, 5020, static_cast<uint16_t>(i + 1), 0};
    recs[i].Line = -1;
    recs[i].MailWaiting = i % 2;
  }
  WriteEntries(sys / kPollQueueFile, recs);
  std::vector<std::vector<int32_t>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      TPollLine line;
      line.Line = static_cast<int16_t>(t + 1);
      TPollQueRec r;
      while (PollGetNext(line, r)) {
        EXPECT_EQ(line.Line, r.Line);
        EXPECT_EQ(r.MailWaiting != 0, line.MailWaiting);
        // Each thread appends to its own vector, so got needs no lock.
        got[t].push_back(r.EntryId);
        r.Busy = 1;
        EXPECT_TRUE(PollUpdateEntry(r));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int32_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(200u, all.size());
  // After sorting, an entry handed out twice would put two equal ids side by side.
  EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
  for (const auto& r : ReadEntries<TPollQueRec>(sys / kPollQueueFile)) EXPECT_EQ(1, r.Busy);

  // Node numbers are index + 1, so this names the first two entries, and the third must stay live.
  EXPECT_TRUE(PollKillNodes("2:5020/1 2:5020/2"));
  auto q = ReadEntries<TPollQueRec>(sys / kPollQueueFile);
  EXPECT_EQ(kQueDeleted, q[0].Status);
  EXPECT_EQ(kQueDeleted, q[1].Status);
  EXPECT_EQ(kQueLive, q[2].Status);
}

TEST(PollLib, EventCostAndCMWishesReachThePick) {
  SysDir sys;
  std::vector<TPollQueRec> recs(2);
  recs[0].EntryId = 1;
  recs[0].Addr = kA;
  recs[0].Cost = 90;
  recs[1].EntryId = 2;
  recs[1].Addr = kB;
  recs[1].ContinuousMail = 1;
  WriteEntries(sys / kPollQueueFile, recs);
  TPollLine line;
  line.Line = 1;
  line.MaxCost = 50;
  line.EventFlags = kEvNonCM;
  TPollQueRec r;
  EXPECT_FALSE(PollGetNext(line, r));  // A costs too much, B is a CM system
  // Entry 1 still costs 90 against a limit of 50, which leaves entry 2 with its cost of 0.
  line.EventFlags = kEvCM;
  ASSERT_TRUE(PollGetNext(line, r));
  EXPECT_EQ(2, r.EntryId);
}

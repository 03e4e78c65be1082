/*
 * Runs the poll queue scanner on real queue files in a temporary directory and checks the records
 * it leaves there. QueuePoll adds or updates one entry, and the three scan methods read the mail
 * queues and queue polls for what they find. The tests write records as raw bytes with Put and
 * read the result back with Polls, so the record layout is part of what they rely on. The fixture
 * holds the clock still, which makes the time stamps predictable.
 */
#include "common/qscanlib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/datelib.h"
#include "common/tests/test_util.h"
#include "platform/clock.h"

namespace {

using kztest::TempDir;

// Writes the records one after the other as raw memory, with no header, replacing the file. An
// empty vector gives an empty file, and the copy is skipped then because data() may be null.
template <class T>
void Put(const std::string& path, const std::vector<T>& recs) {
  std::string data(sizeof(T) * recs.size(), '\0');
  if (!recs.empty()) std::memcpy(data.data(), recs.data(), data.size());
  kztest::WriteFile(path, data);
}

// Reads the whole queue back. The division rounds down, so a partial record at the end would be
// dropped and not read past the data.
std::vector<TPollQueRec> Polls(const std::string& path) {
  std::string data = kztest::ReadFile(path);
  std::vector<TPollQueRec> recs(data.size() / sizeof(TPollQueRec));
  if (!recs.empty()) std::memcpy(static_cast<void*>(recs.data()), data.data(), recs.size() * sizeof(TPollQueRec));
  return recs;
}

// Collects the log lines in memory, so that a test can compare them and their order.
class LoggingScanner : public TQueScanner {
 public:
  using TQueScanner::TQueScanner;
  void WriteLog(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

// The two capability lines, 3 and 4, differ from each other and from the lines the nodelist test
// asks for, so a result shows which rule chose it.
struct QScan : ::testing::Test {
  QScan() {
    cfg.CapBit2Line = 3;
    cfg.CapBit4Line = 4;
    cfg.NodeListPath = "/nl/";
    cfg.MainAddr.address = TFtnAddr{2, 5020, 1, 0};
    plat::SetFakeTime(plat::ParseIsoTime("2026-06-01T09:15:00"));
  }
  // The fake time is global to the process, so it has to be taken back or later tests would see
  // June 2026.
  ~QScan() override { plat::SetFakeTime(std::nullopt); }
  TempDir dir;
  TKZConfig cfg{};
  std::string queue() const { return dir / kPollQueueFile; }
};

const TFtnAddr kA{2, 5020, 10, 0}, kB{2, 5020, 20, 0};

}  // namespace

TEST_F(QScan, NewEntry) {
  TQueScanner s(dir.path(), cfg);
  // With no lookup there is no nodelist data: the cost stays 0 and the line stays the one asked
  // for.
  s.Lookup = nullptr;
  // An address with zone 0 is refused and nothing is written, which is why the queue holds just
  // one entry further down.
  EXPECT_FALSE(s.QueuePoll(1, TFtnAddr{0, 5020, 10, 0}, false, false, false, false, false));
  ASSERT_TRUE(s.QueuePoll(2, kA, false, true, true, true, true));
  auto q = Polls(queue());
  ASSERT_EQ(1u, q.size());
  EXPECT_EQ(kQueLive, q[0].Status);
  EXPECT_EQ(kPollPriority | kPollImmed | kPollServeFirst, q[0].Flags);
  EXPECT_EQ(2, q[0].Line);
  EXPECT_EQ(2, q[0].QueuedLine);
  EXPECT_EQ(1, q[0].MailWaiting);
  EXPECT_NE(0, q[0].EntryId);
  EXPECT_EQ(0, q[0].Cost);
  // The clock stands still, so a stamp taken now equals the one QueuePoll took.
  EXPECT_EQ(NowDosStamp(), q[0].QueuedAt);
  EXPECT_EQ("01 Jun 26  09:15:00", MsgDateStr(q[0].QueuedAt));
  EXPECT_EQ(0, q[0].Mark);
}

// Takes one entry through its states by editing the file between calls. The first flag of
// QueuePoll decides what happens to an entry already queued: false leaves it alone, true rewrites
// it.
TEST_F(QScan, ExistingEntries) {
  TQueScanner s(dir.path(), cfg);
  ASSERT_TRUE(s.QueuePoll(2, kA, false, false, false, true, false));
  const std::string once = kztest::ReadFile(queue());
  // Already queued and live: nothing changes.
  EXPECT_FALSE(s.QueuePoll(5, kA, false, true, true, false, false));
  // The whole file is compared, so a change to any field of the record would show.
  EXPECT_EQ(once, kztest::ReadFile(queue()));

  // Updated in place: counters reset, flags exactly as asked, a new unique id.
  auto q = Polls(queue());
  // The counters get values other than 0, so that the reset by the update can be seen.
  q[0].DialAttempts = 4;
  q[0].Cycle58 = q[0].Cycle60 = q[0].Cycle64 = 9;
  q[0].PassOver = 1;
  q[0].Busy = 6;
  q[0].Flags |= kPollLocked;
  const int32_t oldId = q[0].EntryId;
  Put(queue(), q);
  ASSERT_TRUE(s.QueuePoll(5, kA, true, true, true, false, false));
  q = Polls(queue());
  ASSERT_EQ(1u, q.size());
  EXPECT_EQ(5, q[0].Line);
  EXPECT_EQ(5, q[0].QueuedLine);
  EXPECT_EQ(kPollImmed, q[0].Flags);
  EXPECT_EQ(0, q[0].DialAttempts);
  EXPECT_EQ(0, q[0].Cycle58 + q[0].Cycle60 + q[0].Cycle64);
  EXPECT_EQ(0, q[0].PassOver);
  EXPECT_EQ(6, q[0].Busy);  // statistics stay
  EXPECT_NE(oldId, q[0].EntryId);

  // A deleted entry is passed over: a new one is appended.
  q[0].Status = kQueDeleted;
  Put(queue(), q);
  ASSERT_TRUE(s.QueuePoll(1, kA, false, false, false, false, false));
  q = Polls(queue());
  ASSERT_EQ(2u, q.size());
  EXPECT_NE(q[0].EntryId, q[1].EntryId);

  // A system marked BadPwd is not queued again, not even by an update.
  q[1].Flags = kPollBadPwd;
  Put(queue(), q);
  const std::string bad = kztest::ReadFile(queue());
  EXPECT_FALSE(s.QueuePoll(1, kA, true, false, false, false, false));
  EXPECT_EQ(bad, kztest::ReadFile(queue()));
}

// Queues 50 systems while the clock stands still, so an id taken from the time alone would repeat.
TEST_F(QScan, EntryIdsStayUniqueWithinOneTick) {
  TQueScanner s(dir.path(), cfg);
  for (uint16_t n = 1; n <= 50; ++n) ASSERT_TRUE(s.QueuePoll(1, TFtnAddr{1, 1, n, 0}, false, false, false, false, false));
  std::vector<int32_t> ids;
  for (const auto& r : Polls(queue())) ids.push_back(r.EntryId);
  // Sorting brings equal ids next to each other, where adjacent_find can see them.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.end(), std::adjacent_find(ids.begin(), ids.end()));
}

TEST_F(QScan, NodelistDecidesCostAndLine) {
  std::vector<std::string> asked;
  TQueScanner s(dir.path(), cfg);
  s.Lookup = [&](const std::string& nl, const TFtnAddr& def, const std::string& text, TNodelistInfo& info) {
    // Records the three inputs of each lookup. The middle one has to be the main address,
    // 2:5020/1.
    asked.push_back(nl + "|" + AddrToStr(def) + "|" + text);
    if (text == "2:5020/10") info = TNodelistInfo{25, kNodeFlagCM, kNodeCapBit2};
    else if (text == "2:5020/20") info = TNodelistInfo{5, 0, kNodeCapBit2 | kNodeCapBit4};
    else return false;
    return true;
  };
  ASSERT_TRUE(s.QueuePoll(1, kA, false, false, false, false, false));
  ASSERT_TRUE(s.QueuePoll(1, kB, false, false, false, false, false));
  ASSERT_TRUE(s.QueuePoll(1, TFtnAddr{2, 5020, 30, 0}, false, false, false, false, false));
  auto q = Polls(queue());
  EXPECT_EQ((std::vector<std::string>{"/nl/|2:5020/1|2:5020/10", "/nl/|2:5020/1|2:5020/20", "/nl/|2:5020/1|2:5020/30"}),
            asked);
  EXPECT_EQ(25, q[0].Cost);
  EXPECT_EQ(1, q[0].ContinuousMail);
  EXPECT_EQ(1, q[0].CapBit2);
  EXPECT_EQ(3, q[0].Line);
  EXPECT_EQ(3, q[0].QueuedLine);
  EXPECT_EQ(4, q[1].Line);  // bit 4 decides last
  EXPECT_EQ(4, q[1].QueuedLine);
  EXPECT_EQ(1, q[1].CapBit4);
  EXPECT_EQ(1, q[2].Line);
  EXPECT_EQ(0, q[2].Cost);
}

// Of the four bundles only the first leads to a poll, and the netmail record adds the second. A
// scan returns true when it queued something, so a repeated scan or a missing queue file gives
// false.
TEST_F(QScan, ScansQueueCrashAndImmedEntries) {
  std::vector<TMailQueRec> bundles(4);
  bundles[0].Flags = 1024;
  bundles[0].Dest = kA;
  bundles[0].RouteTo = TFtnAddr{2, 5020, 0, 0};  // routed: the poll goes to the host
  bundles[1].Flags = 1024 | 1;                    // Hold and Crash: never polled
  bundles[1].Dest = kB;
  bundles[2].Flags = 1024;
  bundles[2].Status = kQueDeleted;
  bundles[2].Dest = kB;
  bundles[3].Flags = 32;  // normal mail: no poll
  bundles[3].Dest = kB;
  Put(dir / kMailQueueFile, bundles);
  std::vector<TNetQueRec> net(1);
  net[0].Flags = 2;
  net[0].Dest = kB;
  net[0].Line = 2;
  Put(dir / kNetQueueFile, net);

  LoggingScanner s(dir.path(), cfg);
  s.Verbose = true;
  EXPECT_TRUE(s.ScanBundleQueue());
  EXPECT_TRUE(s.ScanNetmailQueue());
  EXPECT_FALSE(s.ScanAttachQueue());  // no attach queue
  // The heading is logged before the outcome is known: the attach scan has its line too, although
  // its file does not exist.
  EXPECT_EQ((std::vector<std::string>{"+ Scanning Bundle Database For Polling",
                                      "+ Scanning Netmail Database For Polling",
                                      "+ Scanning Attach Database For Polling"}),
            s.lines);
  auto q = Polls(queue());
  ASSERT_EQ(2u, q.size());
  EXPECT_EQ("2:5020/0", AddrToStr(q[0].Addr));
  EXPECT_EQ(kPollPriority, q[0].Flags);
  EXPECT_EQ("2:5020/20", AddrToStr(q[1].Addr));
  EXPECT_EQ(kPollPriority | kPollImmed, q[1].Flags);
  // The line comes from the netmail record.
  EXPECT_EQ(2, q[1].Line);
  // Scanned again: both are queued already.
  EXPECT_FALSE(s.ScanBundleQueue());
  EXPECT_FALSE(s.ScanNetmailQueue());

  std::vector<TFatQueRec> fat(1);
  fat[0].Flags = 1024;
  fat[0].Dest = TFtnAddr{1, 1, 1, 0};
  Put(dir / kFatQueueFile, fat);
  // The attach file exists now, so the same scanner picks it up and adds a third entry behind the
  // two.
  EXPECT_TRUE(s.ScanAttachQueue());
  EXPECT_EQ(3u, Polls(queue()).size());
}

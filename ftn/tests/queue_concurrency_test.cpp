// Packs killed at random points, writers waiting for a pack, and processes picking
// polls side by side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "common/qscanlib.h"
#include "ftn/kzquelib.h"
#include "ftn/tests/ftn_test_util.h"

using ftntest::ReadEntries;
using ftntest::SysDir;
using ftntest::WriteEntries;

namespace {

// Builds n entries with unique ids and addresses. Nodes run from 1 to 1000 before the net goes up,
// so index 1000 is 2:5001/1. Indexes 0, 3, 6 and so on are deleted: 30 entries hold 10 deleted and
// 20 live ones.
std::vector<TPollQueRec> MakeQueue(size_t n) {
  std::vector<TPollQueRec> recs(n);
  for (size_t i = 0; i < n; ++i) {
    recs[i].EntryId = static_cast<int32_t>(i + 1);
    recs[i].Addr = TFtnAddr{2, static_cast<uint16_t>(5000 + i / 1000), static_cast<uint16_t>(i % 1000 + 1), 0};
    recs[i].Line = -1;
    recs[i].Status = (i % 3 == 0) ? kQueDeleted : kQueLive;
    recs[i].Mark = (i % 2) ? kQueMark : 0;
  }
  return recs;
}

// Runs fn in a child process; the child's exit code is fn's result.
pid_t Fork(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  // The child leaves through _exit so that it neither runs the parent's exit handlers nor flushes
  // a second copy of its buffered output.
  if (pid == 0) ::_exit(fn());
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal comes back negative, SIGKILL as -9, so it can't be mistaken for an exit
  // code, which is 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace

TEST(QueuePack, KilledAnywhereLeavesTheOldOrTheNewQueue) {
  SysDir sys;
  const std::string q = sys / kPollQueueFile;
  const auto recs = MakeQueue(5000);
  WriteEntries(q, recs);
  const std::string before = kztest::ReadFile(q);
  std::vector<TPollQueRec> kept;
  for (const auto& r : recs)
    if (r.Status != kQueDeleted) kept.push_back(r);
  // Writing the survivors through the same helper gives the exact bytes a finished pack must
  // leave, with order and marks unchanged.
  WriteEntries(sys / "expected", kept);
  const std::string after = kztest::ReadFile(sys / "expected");

  // How long one pack takes here, to spread the kills over it.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(0, WaitExit(Fork([] { return PackPollQue("", false) == kPackOk ? 0 : 1; })));
  const auto packUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_EQ(after, kztest::ReadFile(q));

  std::mt19937 rng(12345);
  // The range goes a quarter beyond the measured time, so that some kills can also come after the
  // pack has finished.
  std::uniform_int_distribution<long> delay(0, packUs.count() + packUs.count() / 4);
  int sawBefore = 0, sawAfter = 0;
  for (int round = 0; round < 60; ++round) {
    kztest::WriteFile(q, before);
    pid_t pid = Fork([] { return PackPollQue("", false) == kPackOk ? 0 : 1; });
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    // The child must be gone before the queue is read, or it could still change the file between
    // the read and the comparison.
    WaitExit(pid);
    const std::string now = kztest::ReadFile(q);
    ASSERT_TRUE(now == before || now == after) << "round " << round << ": queue of " << now.size() << " bytes";
    (now == before ? sawBefore : sawAfter)++;
    // The next pack discards whatever work file the killed one left.
    ASSERT_EQ(kPackOk, PackPollQue("", false));
    ASSERT_EQ(after, kztest::ReadFile(q));
  }
  // The two counts are printed and not checked, because where the kills land depends on the
  // machine's timing.
  std::printf("one pack: %ld us; kills before the rename: %d, after: %d\n", static_cast<long>(packUs.count()), sawBefore, sawAfter);
}

TEST(QueuePack, WriterWaitingDuringAPackWritesIntoTheNewQueue) {
  SysDir sys;
  const std::string q = sys / kPollQueueFile;
  WriteEntries(q, MakeQueue(30));

  std::promise<void> packHolds, release;
  auto released = release.get_future().share();
  // The observer stops the pack once its work file is written and keeps it there until the test
  // releases it. Other stages return at once, since a promise can be set just once.
  SetQuePackObserver([&](QuePackStage stage) {
    if (stage != QuePackStage::WorkWritten) return;
    packHolds.set_value();
    released.wait();
  });
  // A launch policy that allowed deferral could leave the pack unstarted until get(), and the wait
  // below would then never end.
  auto pack = std::async(std::launch::async, [] { return PackPollQue("", false); });
  packHolds.get_future().wait();

  TKZConfig cfg{};
  auto writer = std::async(std::launch::async, [&] {
    TQueScanner s(sys.path(), cfg);
    return s.QueuePoll(2, TFtnAddr{1, 2, 3, 4}, false, true, false, true, false);
  });
  // The writer has opened the old queue and waits for its lock.
  EXPECT_EQ(std::future_status::timeout, writer.wait_for(std::chrono::milliseconds(200)));
  release.set_value();
  EXPECT_EQ(kPackOk, pack.get());
  EXPECT_TRUE(writer.get());
  // The observer refers to locals of this test, so it has to go before they do, and after the pack
  // has ended.
  SetQuePackObserver(nullptr);

  auto file = ReadEntries<TPollQueRec>(q);
  ASSERT_EQ(21u, file.size());  // 20 live entries kept, then the new one
  TFtnAddr a = file.back().Addr;
  EXPECT_TRUE(SameAddr(TFtnAddr{1, 2, 3, 4}, a));
  EXPECT_EQ(kPollPriority, file.back().Flags);
  std::set<int32_t> ids;
  for (const auto& r : file) ids.insert(r.EntryId);
  // The writer's entry must get an id that none of the 20 kept entries has.
  EXPECT_EQ(file.size(), ids.size());
}

TEST(QueuePick, ProcessesNeverTakeTheSameEntry) {
  SysDir sys;
  const std::string q = sys / kPollQueueFile;
  auto recs = MakeQueue(300);
  for (auto& r : recs) r.Status = kQueLive;
  WriteEntries(q, recs);
  std::vector<pid_t> pids;
  for (int p = 0; p < 4; ++p) {
    pids.push_back(Fork([&sys, p] {
      std::string out;
      TPollQueRec got;
      bool mw = false;
      // Each child picks until nothing is left for it. It shares no memory with the parent, so its
      // ids go back through a file of its own.
      while (PickNextPoll(static_cast<int16_t>(p + 1), 0, -1, got, mw, false, false, -1))
        out += std::to_string(got.EntryId) + "\n";
      kztest::WriteFile(sys / ("picked." + std::to_string(p)), out);
      return 0;
    }));
  }
  for (pid_t pid : pids) ASSERT_EQ(0, WaitExit(pid));
  std::multiset<int> all;
  for (int p = 0; p < 4; ++p) {
    std::istringstream in(kztest::ReadFile(sys / ("picked." + std::to_string(p))));
    for (int id; in >> id;) all.insert(id);
  }
  // The multiset keeps repeats. A total of 300 shows that no entry was missed, and 300 distinct
  // ids that none was taken twice.
  EXPECT_EQ(300u, all.size());
  EXPECT_EQ(300u, std::set<int>(all.begin(), all.end()).size());
  for (const auto& r : ReadEntries<TPollQueRec>(q)) EXPECT_EQ(kPollLocked, r.Flags & kPollLocked);
}

// fatshow /PACK killed at random points, and a writer that waited for the queue
// lock during a pack.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "common/fiolib.h"
#include "common/querecs.h"
#include "utils/tests/view_util.h"

namespace {

// Runs fatshow /PACK as a separate process on a queue written directly as raw TFatQueRec records,
// so that the file can be compared byte for byte with the expected one.
class FatShowPack : public viewtest::ViewTest {
 protected:
  std::string QueuePath() const { return sys + kFatQueueFile; }
  std::vector<TFatQueRec> Read() const {
    const std::string b = kztest::ReadFile(QueuePath());
    // The division rounds down, so a partial record at the end would be left out; tests that care
    // about that compare the raw bytes.
    std::vector<TFatQueRec> v(b.size() / sizeof(TFatQueRec));
    std::memcpy(v.data(), b.data(), v.size() * sizeof(TFatQueRec));
    return v;
  }
  static std::string Bytes(const std::vector<TFatQueRec>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof v[0]);
  }
  // Every third entry deleted (never sent, so no file is touched).
  static std::vector<TFatQueRec> Queue(size_t n) {
    std::vector<TFatQueRec> v(n);
    for (size_t i = 0; i < n; ++i) {
      // Indexes 0, 3, 6 and so on are deleted: of 300 entries 100 go and 200 stay.
      v[i].Status = i % 3 == 0 ? kQueDeleted : kQueLive;
      v[i].Dest = TFtnAddr{2, 5020, static_cast<uint16_t>(i + 1), 0};
      v[i].Files = "/pub/file" + std::to_string(i) + ".zip";
      v[i].Group = static_cast<int32_t>(i + 1);
      v[i].Mark = kQueMark;
    }
    return v;
  }
};

TEST_F(FatShowPack, KilledAtRandomPointsLeavesTheQueueBeforeOrAfter) {
  const std::vector<TFatQueRec> before = Queue(6000);
  std::vector<TFatQueRec> after;
  // A pack must keep the live entries in their old order, here 4000 of 6000.
  for (const TFatQueRec& r : before)
    if (r.Status == kQueLive) after.push_back(r);
  const std::string beforeBytes = Bytes(before), afterBytes = Bytes(after);
  // The kills fall anywhere within the time a whole run takes.
  kztest::WriteFile(QueuePath(), beforeBytes);
  // The time of one undisturbed run, process start included, is the upper limit for the random
  // delays below.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(viewtest::RunIn(root, "fatshow", {"/PACK"}).rc, 0);
  const int spanUs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  ASSERT_EQ(kztest::ReadFile(QueuePath()), afterBytes);
  // The fixed seed repeats the same draws; where a kill lands still depends on the machine.
  std::mt19937 rng(20260301);
  int sawBefore = 0, sawAfter = 0;
  for (int round = 0; round < 40; ++round) {
    // An earlier round may have packed the queue, so each one starts from the full file.
    kztest::WriteFile(QueuePath(), beforeBytes);
    const pid_t pid = viewtest::SpawnIn(root, "fatshow", {"/PACK"});
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, spanUs)(rng)));
    ::kill(pid, SIGKILL);
    // The process must be gone before the file is read, or it could still be changing it. One that
    // ended before the kill is collected here too.
    viewtest::WaitFor(pid);
    const std::string now = kztest::ReadFile(QueuePath());
    // Only the complete old or the complete new content passes. How often each was seen is printed
    // and not checked, since it depends on timing.
    ASSERT_TRUE(now == beforeBytes || now == afterBytes) << "round " << round << ": " << now.size() << " bytes";
    (now == beforeBytes ? sawBefore : sawAfter)++;
  }
  // A pack run to its end after the kills: a leftover work file changes nothing.
  ASSERT_EQ(viewtest::RunIn(root, "fatshow", {"/PACK"}).rc, 0);
  EXPECT_EQ(kztest::ReadFile(QueuePath()), afterBytes);
  std::printf("a pack takes %d us; killed packs: %d left the queue as before, %d as after\n", spanUs, sawBefore,
              sawAfter);
}

TEST_F(FatShowPack, AnEntryWrittenWhileThePackWaitedLandsInTheNewQueue) {
  kztest::WriteFile(QueuePath(), Bytes(Queue(300)));
  plat::File held;
  // With the lock held here, both programs started below have to wait for it.
  ASSERT_EQ(OpenLockedFile(held, QueuePath(), true, false), 0);
  const pid_t pack = viewtest::SpawnIn(root, "fatshow", {"/PACK"});
  // The pauses give each program time to reach the lock, the pack first. The expected result does
  // not depend on who gets it first, because a pack keeps a live entry that is already there.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const pid_t add = viewtest::SpawnIn(root, "fatshow", {"/ADD", "3:1/1", "C", "/pub/late.zip"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  CloseLockedFile(held, true);
  EXPECT_EQ(viewtest::WaitFor(pack), 0);
  EXPECT_EQ(viewtest::WaitFor(add), 0);
  auto v = Read();
  // 200 live entries of the 300, and the added one. A writer that went on with a file the pack had
  // replaced would lose its entry, and this would be 200.
  EXPECT_EQ(v.size(), 201u);
  int late = 0;
  for (const TFatQueRec& r : v) {
    EXPECT_EQ(r.Status, kQueLive);
    if (r.Files.str() == "/pub/late.zip") ++late;
  }
  EXPECT_EQ(late, 1);
}

}  // namespace

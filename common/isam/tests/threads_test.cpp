// The engine's state is shared by the threads of a process: one mutex per
// call, released while a lock attempt waits; the status is per thread.
#include <atomic>
#include <thread>

#include "isam_fixture.h"

namespace {

using Threads = IsamTest;

// Both fileblocks belong to this process but are separate stations on one database, so the
// writer's lock holds up the reader just as another process's would.
TEST_F(Threads, AWaitingLockAttemptDoesNotHoldUpOtherThreads) {
  Make("TH", 32, {{8, false}});
  TIsamFileBlock* writer = Open("TH");
  TIsamFileBlock* reader = Open("TH");
  IsamLockFileBlock(writer);
  ASSERT_TRUE(IsamOK);
  // Only the two flags are read while the reader runs, so only they are atomic. readerError and
  // readerTries are read after join, which makes the reader's writes visible.
  std::atomic<bool> readerStarted{false}, readerDone{false};
  int32_t readerError = 0;
  int readerTries = 0;
  std::thread t([&] {
    uint8_t rec[32];
    readerStarted = true;
    IsamGetRec(reader, 1, rec, sizeof rec, false);  // waits for the writer's lock, then gives up
    // The status belongs to the calling thread, so it must be copied here; the main thread would
    // see its own.
    readerError = IsamError;
    readerTries = IsamLastLockTries();
    readerDone = true;
  });
  while (!readerStarted) std::this_thread::yield();
  uint8_t rec[32] = {};
  for (int i = 0; i < 200; ++i) {
    int32_t ref;
    IsamAddRec(writer, ref, rec, sizeof rec);
    ASSERT_TRUE(IsamOK) << "this thread's status is its own";
    IsamAddKey(writer, 1, ref, std::to_string(10000000 + i));
    ASSERT_TRUE(IsamOK);
  }
  // Holds as long as the 200 adds take less time than the reader's 12 tries.
  EXPECT_FALSE(readerDone) << "the writer's calls ran while the reader waited";
  t.join();
  EXPECT_EQ(readerError, 10399);
  EXPECT_EQ(readerTries, 12);
  EXPECT_TRUE(IsamOK);
  IsamUnlockFileBlock(writer);
  EXPECT_EQ(IsamUsedKeys(reader, 1), 200);
}

TEST_F(Threads, ConcurrentCallsOnSeparateFileblocks) {
  Make("TA", 32, {{8, false}});
  Make("TB", 32, {{8, false}});
  auto work = [&](const std::string& name, bool& ok) {
    TIsamFileBlock* fb = nullptr;
    IsamOpenFileBlock(fb, Path(name), false, false, false, true);
    ok = IsamOK;
    uint8_t rec[32] = {};
    for (int i = 0; ok && i < 3000; ++i) {
      if (i % 100 == 0) IsamLockFileBlock(fb);
      int32_t ref;
      IsamAddRec(fb, ref, rec, sizeof rec);
      // 7 and 3000 share no factor, so the 3000 keys are all different but do not arrive in order:
      // i = 428 gives 2996 and i = 429 gives 3. The base keeps each key at eight digits.
      IsamAddKey(fb, 1, ref, std::to_string(10000000 + i * 7 % 3000));
      ok = IsamOK;
      // Locks are taken at 0, 100, 200 and released at 99, 199, 299 and so on. As 3000 is a
      // multiple of 100, a full run ends unlocked.
      if (i % 100 == 99) IsamUnlockFileBlock(fb);
    }
    ok = ok && IsamUsedKeys(fb, 1) == 3000;
    IsamCloseFileBlock(fb);
  };
  bool okA = false, okB = false;
  std::thread a(work, "TA", std::ref(okA)), b(work, "TB", std::ref(okB));
  a.join();
  b.join();
  EXPECT_TRUE(okA);
  EXPECT_TRUE(okB);
}

}  // namespace

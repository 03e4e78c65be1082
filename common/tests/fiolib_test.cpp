/*
 * Checks locked and untyped file opening against real files in a temporary directory, with a
 * second handle or thread as the rival opener. Failures are Windows-style error numbers, returned
 * by the open call and kept for FioLastIOError. The retry count and the trace callback outlive a
 * single call, so tests that change them put them back.
 */
#include "common/fiolib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/tests/test_util.h"
#include "platform/errors.h"

namespace {

using kztest::TempDir;

// Restores the retry count on every way out of the scope, including the early return of a failed
// ASSERT; otherwise later tests would give up on a lock too soon.
struct RetryGuard {
  explicit RetryGuard(uint32_t n) : old(FioLockRetryCount()) { SetFioLockRetryCount(n); }
  ~RetryGuard() { SetFioLockRetryCount(old); }
  uint32_t old;
};

TEST(FioLib, MissingFileAndCreate) {
  TempDir dir;
  plat::File f;
  EXPECT_EQ(2, OpenLockedFile(f, dir / "none", true, false));
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(2, FioLastIOError());
  EXPECT_FALSE(FioSuccess());
  EXPECT_EQ(0, OpenLockedFile(f, dir / "new", true, true));
  EXPECT_TRUE(f.IsOpen());
  EXPECT_EQ(1u, f.LockCount());
  // Starts at 1 so that the zero below must have been written by Size.
  uint64_t size = 1;
  f.Size(&size);
  EXPECT_EQ(0u, size);
  // An existing file is never truncated by Create.
  kztest::WriteFile(dir / "keep", "data");
  plat::File g;
  EXPECT_EQ(0, OpenLockedFile(g, dir / "keep", true, true));
  g.Size(&size);
  EXPECT_EQ(4u, size);
  EXPECT_EQ(0, CloseLockedFile(g, true));
  EXPECT_EQ(0, CloseLockedFile(f, true));
}

TEST(FioLib, SecondOpenerWaitsForTheLock) {
  TempDir dir;
  std::string name = dir / "queue.dat";
  plat::File first;
  ASSERT_EQ(0, OpenLockedFile(first, name, true, true));
  {
    RetryGuard retries(5);  // five attempts 10 ms apart
    plat::File second;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(33, OpenLockedFile(second, name, true, false));
    // Five attempts have at least four 10 ms pauses between them, 40 ms in all; 35 leaves some
    // slack.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(35));
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(33, FioLastIOError());
  }
  // With the full retry count the second opener gets the lock once the first lets go.
  std::atomic<int> rc{-1};
  std::thread waiter([&] {
    plat::File second;
    rc = OpenLockedFile(second, name, true, false);
    CloseLockedFile(second, true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Still -1 means the waiter's open has not returned while the first handle holds the lock.
  EXPECT_EQ(-1, rc.load());
  EXPECT_EQ(0, CloseLockedFile(first, true));
  waiter.join();
  EXPECT_EQ(0, rc.load());
}

// A pack renames a new file over the locked one; a waiting opener must end up
// holding the file now at the path, not the replaced one.
TEST(FioLib, ReopensWhenTheFileWasReplacedWhileWaiting) {
  TempDir dir;
  std::string name = dir / "KZQUEUE.DAT";
  kztest::WriteFile(name, "old");
  plat::File packer;
  ASSERT_EQ(0, OpenLockedFile(packer, name, true, false));
  // Plain variables are enough for seen and heldId: the waiter writes them and they are read only
  // after join.
  std::string seen;
  std::atomic<int> rc{-1};
  plat::FileId heldId;
  std::thread waiter([&] {
    plat::File f;
    rc = OpenLockedFile(f, name, true, false);
    if (rc == 0) {
      char buf[16] = {};
      size_t got = 0;
      f.ReadAt(0, buf, sizeof buf, &got);
      seen.assign(buf, got);
      f.Id(&heldId);
      CloseLockedFile(f, true);
    }
  });
  // Gives the waiter time to open the old file before the path changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Written under another name and renamed, so the path gets a new inode; rewriting in place would
  // keep the old one.
  kztest::WriteFile(name + ".tmp", "new");
  ASSERT_EQ(0, rename((name + ".tmp").c_str(), name.c_str()));
  struct stat st;
  ASSERT_EQ(0, stat(name.c_str(), &st));
  EXPECT_EQ(0, CloseLockedFile(packer, true));
  waiter.join();
  EXPECT_EQ(0, rc.load());
  EXPECT_EQ("new", seen);
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), heldId.ino);
}

TEST(FioLib, TraceLinesAndPerThreadErrors) {
  TempDir dir;
  std::vector<std::string> lines;
  SetFioTrace([&](const std::string& l) { lines.push_back(l); }, 7);
  plat::File f;
  ASSERT_EQ(0, OpenLockedFile(f, dir / "t.dat", true, true));
  // Taken while the file is open, for the expected lines built after the close.
  int fd = f.Fd();
  uint32_t held = FioLockCount();
  {
    // One attempt gives one failure line and no long wait.
    RetryGuard retries(1);
    plat::File g;
    EXPECT_EQ(33, OpenLockedFile(g, dir / "t.dat", true, true));
  }
  EXPECT_EQ(0, CloseLockedFile(f, true));
  SetFioTrace(nullptr, 0);
  ASSERT_EQ(3u, lines.size());
  char expect[512];
  std::snprintf(expect, sizeof expect, " 7 +L %4u %3d %s", held, fd, (dir / "t.dat").c_str());
  EXPECT_EQ(expect, lines[0]);
  EXPECT_EQ(" 7 ! I/O ERR# 33 FAILED TO LOCK " + (dir / "t.dat"), lines[1]);
  // The unlock line shows the count after the release: a lock line with 1 pairs with an unlock
  // line with 0.
  std::snprintf(expect, sizeof expect, " 7 -U %4u %3d %s", held - 1, fd, (dir / "t.dat").c_str());
  EXPECT_EQ(expect, lines[2]);

  plat::File m;
  EXPECT_EQ(2, OpenUntypedFile(m, dir / "missing", kFileModeShared));
  // Starts at 99, so 0 proves that a new thread sees no error from this one.
  uint16_t other = 99;
  std::thread([&] { other = FioLastIOError(); }).join();
  EXPECT_EQ(0, other);
  EXPECT_EQ(2, FioLastIOError());
}

TEST(FioLib, OpenModesShareAsWindowsDoes) {
  TempDir dir;
  kztest::WriteFile(dir / "f", "x");
  plat::File a, b;
  EXPECT_EQ(0, OpenUntypedFile(a, dir / "f", kFileModeDefault));  // read-write, exclusive
  EXPECT_EQ(32, OpenUntypedFile(b, dir / "f", kFileModeShared));
  EXPECT_EQ(0, CloseUntypedFile(a));
  EXPECT_EQ(0, OpenUntypedFile(a, dir / "f", 0x40));  // read, deny none
  EXPECT_EQ(0, OpenUntypedFile(b, dir / "f", kFileModeShared));
  EXPECT_TRUE(LockFileRegion(b, false, 10, 5));
  // Unlocking needs the exact range: 4 bytes of the 5 locked is refused with 158 (not locked), and
  // the lock stays for the matching unlock below.
  EXPECT_FALSE(LockFileRegion(b, true, 10, 4));
  EXPECT_EQ(158, FioLastIOError());
  EXPECT_TRUE(LockFileRegion(b, true, 10, 5));
}

}  // namespace

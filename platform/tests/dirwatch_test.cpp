/*
 * Checks which changes in a directory a DirWatch reports, in what order, and how its wait ends.
 * Changes made after Open queue up until Wait collects them, so most tests act first and then
 * compare one batch with the exact list expected. The mask given to Open decides which kinds are
 * reported.
 */
#include "platform/dirwatch.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/tests/test_util.h"

using namespace plat;
using kztest::TempDir;

namespace {
using K = DirChangeKind;
}

TEST(DirWatch, ReportsArrivalsOnly) {
  TempDir dir, elsewhere;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  kztest::WriteFile(dir / "old.pkt", "x");
  DirWatch w;
  ASSERT_EQ(w.Open(dir.path()), 0u);

  // Files and directories there before Open are not reported, so this wait runs to its limit and
  // leaves the list empty.
  std::vector<DirChange> got;
  uint64_t t0 = GetTickCount64();
  EXPECT_EQ(w.Wait(120, &got), ERROR_TIMEOUT);
  EXPECT_GE(GetTickCount64() - t0, 110u);
  EXPECT_TRUE(got.empty());

  kztest::WriteFile(dir / "new.pkt", "data");
  kztest::WriteFile(elsewhere / "in.tic", "tic");
  // A rename from outside arrives as a single MovedIn, with no Created or Changed, and stays in
  // the batch although the file is gone before Wait is called.
  ASSERT_EQ(rename((elsewhere / "in.tic").c_str(), (dir / "in.tic").c_str()), 0);
  kztest::WriteFile(dir / "old.pkt", "more");
  kztest::WriteFile(dir / "sub/deeper", "not watched");
  ASSERT_EQ(unlink((dir / "in.tic").c_str()), 0);  // removals are not asked for
  ASSERT_EQ(w.Wait(1000, &got), 0u);
  // Writing a new file gives two entries, Created and then Changed; rewriting old.pkt gives only
  // Changed. Nothing comes from inside sub, as the watch does not reach below its own directory.
  EXPECT_EQ(got, (std::vector<DirChange>{{K::Created, "new.pkt"},
                                         {K::Changed, "new.pkt"},
                                         {K::MovedIn, "in.tic"},
                                         {K::Changed, "old.pkt"}}));
  got.clear();
  EXPECT_EQ(w.Wait(0, &got), ERROR_TIMEOUT);
}

TEST(DirWatch, RemovalsAndRenamesWhenAsked) {
  TempDir dir;
  kztest::WriteFile(dir / "a", "1");
  DirWatch w;
  ASSERT_EQ(w.Open(dir.path(), kWatchAll), 0u);
  ASSERT_EQ(rename((dir / "a").c_str(), (dir / "b").c_str()), 0);
  ASSERT_EQ(unlink((dir / "b").c_str()), 0);
  std::vector<DirChange> got;
  ASSERT_EQ(w.Wait(1000, &got), 0u);
  // A rename within the directory shows as two entries, the old name removed and the new one moved
  // in.
  EXPECT_EQ(got, (std::vector<DirChange>{{K::Removed, "a"}, {K::MovedIn, "b"}, {K::Removed, "b"}}));
}

TEST(DirWatch, WakesAsSoonAsAFileArrives) {
  TempDir dir;
  DirWatch w;
  ASSERT_EQ(w.Open(dir.path(), kWatchMovedIn), 0u);
  // The delay lets the wait below begin before the file arrives. Under this mask writing x.tmp
  // goes unreported, so the one entry names a file whose content is complete.
  std::thread writer([&] {
    SleepMs(100);
    kztest::WriteFile(dir / "x.tmp", "payload");
    rename((dir / "x.tmp").c_str(), (dir / "X.PKT").c_str());
  });
  std::vector<DirChange> got;
  uint64_t t0 = GetTickCount64();
  // -1 waits without a time limit.
  ASSERT_EQ(w.Wait(-1, &got), 0u);
  writer.join();
  EXPECT_LT(GetTickCount64() - t0, 5000u);
  EXPECT_EQ(got, (std::vector<DirChange>{{K::MovedIn, "X.PKT"}}));
}

TEST(DirWatch, ErrorsAndAVanishingDirectory) {
  TempDir root;
  DirWatch w;
  EXPECT_EQ(w.Open(root / "missing"), ERROR_PATH_NOT_FOUND);
  kztest::WriteFile(root / "file", "");
  EXPECT_EQ(w.Open(root / "file"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(w.Open(root.path(), 0), ERROR_INVALID_PARAMETER);
  std::vector<DirChange> got;
  // No Open has succeeded yet, so there is nothing to wait on; the same object still opens
  // normally afterwards.
  EXPECT_EQ(w.Wait(0, &got), ERROR_INVALID_HANDLE);

  ASSERT_EQ(mkdir((root / "in").c_str(), 0700), 0);
  ASSERT_EQ(w.Open(root / "in"), 0u);
  ASSERT_EQ(rmdir((root / "in").c_str()), 0);
  ASSERT_EQ(w.Wait(1000, &got), 0u);
  ASSERT_FALSE(got.empty());
  // Gone carries no name and comes last; other entries may precede it. The watch then counts as
  // closed without a call to close it.
  EXPECT_EQ(got.back(), (DirChange{K::Gone, ""}));
  EXPECT_FALSE(w.IsOpen());
}

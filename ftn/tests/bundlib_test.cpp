/*
 * Tests the bundle helpers on real files in temporary directories: sequence characters, the mail
 * queue entry of a bundle, the bundle history and the group numbers of file attaches. The cases
 * that use queue or history files set up a SysDir first, call the library, then read the stored
 * records or bytes back. Where a starting state is needed that the library calls do not make,
 * records are edited and written directly.
 */
#include "ftn/bundlib.h"

#include <gtest/gtest.h>

#include "common/datelib.h"
#include "ftn/kzquelib.h"
#include "ftn/tests/ftn_test_util.h"

using ftntest::ReadEntries;
using ftntest::SysDir;
using ftntest::WriteEntries;

// In this alphabet 7 stands before 6, so '7' has index 6 and '6' has index 7. Numbers outside 0 to
// 35 are clamped to the nearest end, while a character outside the alphabet, such as a lower-case
// one, gives -1.
TEST(BundLib, SequenceAlphabet) {
  EXPECT_STREQ("0123457689ABCDEFGHIJKLMNOPQRSTUVWXYZ", kBundleSeqAlphabet);
  EXPECT_EQ('Z', BundleSeqChar(40));
  EXPECT_EQ('Z', BundleSeqChar(35));
  EXPECT_EQ('0', BundleSeqChar(-1));
  EXPECT_EQ('7', BundleSeqChar(6));
  EXPECT_EQ('6', BundleSeqChar(7));
  EXPECT_EQ(7, BundleSeqIndex('6'));
  EXPECT_EQ(6, BundleSeqIndex('7'));
  EXPECT_EQ(-1, BundleSeqIndex('a'));
  for (int16_t i = 0; i < 36; ++i) EXPECT_EQ(i, BundleSeqIndex(BundleSeqChar(i)));
}

TEST(BundLib, HighestBundleSeq) {
  kztest::TempDir out;
  EXPECT_EQ(-1, HighestBundleSeq(out / "0000FFFE.MO?"));
  for (auto n : {"0000FFFE.MO6", "0000FFFE.MO7", "0000FFFE.MOc", "0000FFFE.TU1", "other.MOZ"})
    kztest::WriteFile(out / n, "x");
  // The lower-case "c" does not count, or the result would be 12. "other.MOZ" only comes in with
  // the wider mask below, where Z gives 35.
  EXPECT_EQ(7, HighestBundleSeq(out / "0000FFFE.MO?"));  // "6" counts as 7
  EXPECT_EQ(35, HighestBundleSeq(out / "*.*"));
}

TEST(BundLib, QueueEchoBundleReplacesItsEntry) {
  SysDir sys;
  ftntest::FakeClock clock("2026-02-01T08:00:00");
  kztest::TempDir out;
  ASSERT_TRUE(QueueEchoBundle("2:5020/10", out / "0000FFFE.MO1", 1024, 3));
  // The same bundle for another node gets an entry of its own: destination and bundle together
  // identify an entry.
  ASSERT_TRUE(QueueEchoBundle("2:5020/20", out / "0000FFFE.MO1", 0, 3));
  auto q = ReadEntries<TMailQueRec>(sys / kMailQueueFile);
  // These values make the entry look sent and locked, so the next call for this node has something
  // to reset.
  q[0].SentDate = 99;
  q[0].Flags = 64;
  WriteEntries(sys / kMailQueueFile, q);
  // Only the file name is compared, without regard to case; the directory plays no part.
  EXPECT_TRUE(IsBundleQueued("/elsewhere/0000fffe.mo1"));
  // One day later, so that EntryDate shows the replaced entry was stamped anew.
  clock.Set("2026-02-02T08:00:00");
  ASSERT_TRUE(QueueEchoBundle("2:5020/10", out / "0000FFFE.MO1", 2, 4));
  q = ReadEntries<TMailQueRec>(sys / kMailQueueFile);
  ASSERT_EQ(2u, q.size());
  EXPECT_EQ("0000FFFE.MO1", q[0].BundleName.str());
  EXPECT_EQ(out.path() + "/", q[0].BundleDir.str());
  EXPECT_EQ(0u, q[0].SentDate);
  EXPECT_EQ(2u, q[0].Flags);
  EXPECT_EQ(4, q[0].Line);
  EXPECT_EQ(kQueMark, q[0].Mark);
  EXPECT_EQ(DayNumOf(2, 2, 2026), StampToDayNum(q[0].EntryDate));
  EXPECT_FALSE(IsBundleQueued("0000FFFE.MO1"));  // no longer Locked
  // A directory that does not fit its 40 characters is refused, never cut ...
  const std::string longDir = "/" + std::string(50, 'd') + "/";
  EXPECT_FALSE(QueueEchoBundle("2:5020/10", longDir + "0000FFFE.MO2", 0, 1));
  EXPECT_FALSE(QueueEchoBundle("2:5020/10", longDir + "0000FFFE.MO2", 0, 1, "/var/kz/OUTBOUND/"));
  EXPECT_EQ(2u, ReadEntries<TMailQueRec>(sys / kMailQueueFile).size());
  // ... unless it is the echo outbound: the entry then names none, and the
  // readers find the bundle there.
  ASSERT_TRUE(QueueEchoBundle("2:5020/10", longDir + "0000FFFE.MO2", 0, 1, longDir.substr(0, longDir.size() - 1)));
  q = ReadEntries<TMailQueRec>(sys / kMailQueueFile);
  ASSERT_EQ(3u, q.size());
  EXPECT_EQ("", q[2].BundleDir.str());
  EXPECT_EQ(longDir + "0000FFFE.MO2", MailBundlePath(longDir, q[2]));
  // A node's export path of a full 40 characters: queued without its closing "/".
  const std::string fullDir = "/" + std::string(39, 'e');
  ASSERT_TRUE(QueueEchoBundle("2:5020/30", fullDir + "/0000FFFE.MO3", 0, 1, "/var/kz/OUTBOUND/"));
  q = ReadEntries<TMailQueRec>(sys / kMailQueueFile);
  ASSERT_EQ(4u, q.size());
  EXPECT_EQ(fullDir, q[3].BundleDir.str());
  EXPECT_EQ(fullDir + "/0000FFFE.MO3", MailBundlePath("/var/kz/OUTBOUND/", q[3]));
}

TEST(BundLib, History) {
  SysDir sys;
  const TFtnAddr a{2, 5020, 10, 0}, b{2, 5020, 20, 1};
  EXPECT_EQ(-1, GetBundleHistory(a, 100));
  ASSERT_TRUE(SaveBundleHistory(a, 100, 5));
  ASSERT_TRUE(SaveBundleHistory(b, 100, 6));
  const std::string before = kztest::ReadFile(sys / kBundleHistFile);
  EXPECT_EQ(132u, before.size());
  // A lookup for an unknown address must not add a record, hence the comparison of the file's
  // bytes.
  EXPECT_EQ(-1, GetBundleHistory(TFtnAddr{1, 1, 1, 0}, 100));
  EXPECT_EQ(before, kztest::ReadFile(sys / kBundleHistFile));
  EXPECT_EQ(5, GetBundleHistory(a, 100));
  EXPECT_EQ(-1, GetBundleHistory(a, 101));
  EXPECT_EQ(6, GetBundleHistory(b, 100));
  // A new value of the second argument reuses the record of the address, so the size stays at 132.
  // The stored 0 is a real result, distinct from the -1 for nothing found.
  ASSERT_TRUE(SaveBundleHistory(a, 101, 0));
  EXPECT_EQ(132u, kztest::ReadFile(sys / kBundleHistFile).size());
  EXPECT_EQ(0, GetBundleHistory(a, 101));
}

TEST(BundLib, AttachGroupsAreUnique) {
  SysDir sys;
  // An entry already queued with the group a clock-based choice might make.
  TFatQueRec old{};
  old.Group = 1;
  WriteEntries(sys / kFatQueueFile, std::vector<TFatQueRec>{old});
  // Each TAttachGroup gets its number at its first add and keeps it. The calls are interleaved to
  // show that run A's second file still joins A's group after B has taken its own; a null group
  // stores 0.
  TAttachGroup runA, runB;
  TFatQueRec e{};
  e.Files = "/files/x.zip";
  ASSERT_TRUE(AddFatQueEntry(e, &runA));
  ASSERT_TRUE(AddFatQueEntry(e, &runB));
  ASSERT_TRUE(AddFatQueEntry(e, &runA));
  ASSERT_TRUE(AddFatQueEntry(e, nullptr));
  auto q = ReadEntries<TFatQueRec>(sys / kFatQueueFile);
  ASSERT_EQ(5u, q.size());
  EXPECT_GT(runA.Number, 0);
  EXPECT_GT(runB.Number, 0);
  EXPECT_NE(runA.Number, runB.Number);
  EXPECT_NE(1, runA.Number);
  EXPECT_NE(1, runB.Number);
  EXPECT_EQ(runA.Number, q[1].Group);
  EXPECT_EQ(runB.Number, q[2].Group);
  EXPECT_EQ(runA.Number, q[3].Group);
  EXPECT_EQ(0, q[4].Group);
}

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "engine/scanlib.h"
#include "common/attrlib.h"
#include "common/cfglib.h"
#include "common/datelib.h"
#include "common/fiolib.h"
#include "common/querecs.h"
#include "ftn/bundlib.h"
#include "ftn/tests/ftn_test_util.h"
#include "platform/files.h"

namespace {

// Sets the last-write time of a file to a local time "YYYY-MM-DDTHH:MM:SS".
void SetWritten(const std::string& path, const char* iso) {
  auto t = plat::ParseIsoTime(iso);
  ASSERT_TRUE(t.has_value());
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  ASSERT_EQ(0u, plat::SetFileTimesByPath(path, std::nullopt, plat::FileTimeFromUnixNs(ns)));
}

void MakeBundle(const std::string& path, const char* written, size_t size = 100) {
  kztest::WriteFile(path, std::string(size, 'b'));
  SetWritten(path, written);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A Monday, with the downlink 99:1/10 seen from 99:1/1.
struct MondayRun : ::testing::Test {
  ftntest::SysDir sys;
  ftntest::FakeClock clock{"2026-12-14T10:00:00"};
  kztest::TempDir out;
  TFtnAddr node = StrToAddr("99:1/10");
  TBundleSearch s;

  void SetUp() override {
    s.OutDir = out.path() + "/";
    s.BaseName = BundleBaseName(node, StrToAddr("99:1/1"));
    s.Today = TodayNum();
    s.DayCode = BundleDayCode(s.Today);
  }
  std::string Path(const char* ext) const { return s.OutDir + s.BaseName + "." + ext; }
  std::string Next(bool history = false) {
    s.Seq = FirstBundleSeq(s, history, node);
    return PickBundleName(s);
  }
};

}  // namespace

TEST(BundleName, BaseNameIsTheCrcOfBothAddresses) {
  // CRC-32 of "99:1/1099:1/1", reflected, from $FFFFFFFF, no final complement.
  EXPECT_EQ("7EE630D5", BundleBaseName(StrToAddr("99:1/10"), StrToAddr("99:1/1")));
  EXPECT_EQ("7CA08E8C", BundleBaseName(StrToAddr("99:1/10"), StrToAddr("99:2/1")));  // through an alias
  EXPECT_EQ("B6E54C62", BundleBaseName(StrToAddr("2:5020/1"), StrToAddr("2:5020/1.5")));
}

TEST(BundleName, DayCodes) {
  const char* days[7][2] = {{"2026-12-13T00:00:00", "SU"}, {"2026-12-14T23:59:59", "MO"},
                            {"2026-12-15T12:00:00", "TU"}, {"2026-12-16T12:00:00", "WE"},
                            {"2026-12-17T12:00:00", "TH"}, {"2026-12-18T12:00:00", "FR"},
                            {"2026-12-19T12:00:00", "SA"}};
  for (auto& d : days) {
    ftntest::FakeClock clock(d[0]);
    EXPECT_EQ(d[1], BundleDayCode(TodayNum())) << d[0];
  }
  EXPECT_EQ("MO", BundleDayCode(0));  // 1900-01-01
}

TEST_F(MondayRun, FirstBundleAndHistory) {
  EXPECT_EQ("7EE630D5.MO0", Next());
  // The first bundle was sent and deleted: with history the day goes on at 1.
  ASSERT_TRUE(SaveBundleHistory(node, static_cast<int16_t>(s.Today), 0));
  EXPECT_EQ("7EE630D5.MO1", Next(true));
  EXPECT_EQ("7EE630D5.MO0", Next(false));
  // History of another day does not count; 35 of today wraps to 0.
  ASSERT_TRUE(SaveBundleHistory(node, static_cast<int16_t>(s.Today - 7), 4));
  EXPECT_EQ("7EE630D5.MO0", Next(true));
  ASSERT_TRUE(SaveBundleHistory(node, static_cast<int16_t>(s.Today), 35));
  EXPECT_EQ("7EE630D5.MO0", Next(true));
}

TEST_F(MondayRun, OlderBundleOfTheSameDayCodeIsSteppedOver) {
  MakeBundle(Path("MO5"), "2026-12-07T20:00:00");  // last Monday's, unsent
  EXPECT_EQ("7EE630D5.MO7", Next());                // index 6
  EXPECT_EQ(6, s.Seq);
  MakeBundle(Path("MO7"), "2026-12-14T10:00:01");  // what the archiver made of the first packet
  ASSERT_TRUE(QueueEchoBundle("99:1/10", Path("MO7"), 0, 1));
  EXPECT_EQ("7EE630D5.MO7", PickBundleName(s));     // the next packet of the run joins it
  EXPECT_EQ(100, std::filesystem::file_size(Path("MO5")));  // never touched
}

TEST_F(MondayRun, TodaysBundleIsExtendedUnlessFullEmptyOrLocked) {
  MakeBundle(Path("MO0"), "2026-12-14T08:00:00", 100);
  ASSERT_TRUE(QueueEchoBundle("99:1/10", Path("MO0"), 0, 1));
  EXPECT_EQ("7EE630D5.MO0", Next());

  s.MaxBundleSize = 100;  // a limit not below the size still takes it
  EXPECT_EQ("7EE630D5.MO0", Next());
  s.MaxBundleSize = 99;
  EXPECT_EQ("7EE630D5.MO1", Next());
  s.MaxBundleSize = 0;

  // The mailer sends it now (Locked in KZOBMAIL.DAT).
  ASSERT_TRUE(QueueEchoBundle("99:1/10", Path("MO0"), 64, 1));
  EXPECT_EQ("7EE630D5.MO1", Next());
  ASSERT_TRUE(QueueEchoBundle("99:1/10", Path("MO0"), 0, 1));
  EXPECT_EQ("7EE630D5.MO0", Next());

  // An empty bundle is deleted and stepped over.
  MakeBundle(Path("MO0"), "2026-12-14T08:00:00", 0);
  EXPECT_EQ("7EE630D5.MO1", Next());
  EXPECT_FALSE(Exists(Path("MO0")));
}

TEST_F(MondayRun, SequenceSaturatesAtZ) {
  for (int16_t i = 0; i < 35; ++i) {
    std::string ext = std::string("MO") + BundleSeqChar(i);
    MakeBundle(Path(ext.c_str()), "2026-12-07T20:00:00");
  }
  s.Seq = 0;
  EXPECT_EQ("7EE630D5.MOZ", PickBundleName(s));
  EXPECT_EQ(35, s.Seq);
  // Z of last week, or Locked, or over the limit: every further packet still goes there.
  MakeBundle(Path("MOZ"), "2026-12-07T20:00:00");
  EXPECT_EQ(35, FirstBundleSeq(s, true, node));
  s.QueueState = [](const std::string&, uint32_t) { return TBundleQueued::Locked; };
  EXPECT_EQ("7EE630D5.MOZ", Next());
  EXPECT_EQ("7EE630D5.MOZ", PickBundleName(s));
  EXPECT_EQ(100, std::filesystem::file_size(Path("MOZ")));
  // A Z that went is dropped first: its packets must not go again.
  // A Z that went out unconfirmed may be held by the remote as it is: it
  // takes no packet, and is not dropped either.
  s.QueueState = [](const std::string&, uint32_t) { return TBundleQueued::Offered; };
  EXPECT_EQ("", PickBundleName(s));
  EXPECT_NE(s.Error.find("went out without a confirmation"), std::string::npos) << s.Error;
  EXPECT_EQ(100, std::filesystem::file_size(Path("MOZ")));
  s.QueueState = [](const std::string&, uint32_t) { return TBundleQueued::Sent; };
  EXPECT_EQ("7EE630D5.MOZ", PickBundleName(s));
  EXPECT_FALSE(Exists(Path("MOZ")));
  s.QueueState = nullptr;
  // An empty Z is deleted first, so the archiver starts it anew.
  MakeBundle(Path("MOZ"), "2026-12-14T08:00:00", 0);
  EXPECT_EQ("7EE630D5.MOZ", PickBundleName(s));
  EXPECT_FALSE(Exists(Path("MOZ")));
}

TEST_F(MondayRun, AbortTakesTheCurrentCandidate) {
  MakeBundle(Path("MO0"), "2026-12-07T20:00:00");
  s.CanContinue = [] { return false; };
  EXPECT_EQ("7EE630D5.MO0", Next());
}

// Packed DOS date-time of the bundles' writing, 2026-12-14 08:00:00.
constexpr uint32_t kAt8 = ((2026u - 1980u) << 25 | 12u << 21 | 14u << 16) | (8u << 11);

// Changes the bundle's live entries as EDIT says.
void EditLiveEntries(const std::string& name, const std::function<void(TMailQueRec&)>& edit) {
  plat::File f;
  ASSERT_EQ(0, OpenLockedFile(f, AddBackSlash(SystemDir()) + kMailQueueFile, true, false));
  TMailQueRec rec;
  bool found = false;
  for (uint64_t i = 0; ReadQueEntry(f, i, rec); ++i) {
    if (rec.Status != kQueLive || rec.BundleName.str() != name) continue;
    edit(rec);
    ASSERT_TRUE(WriteQueEntry(f, i, rec));
    found = true;
  }
  CloseLockedFile(f, true);
  ASSERT_TRUE(found) << name;
}

// Dates the bundle's live entry as a session dates a bundle that went out
// without a confirmation, at the fake clock's time.
void MarkOffered(const std::string& name) {
  EditLiveEntries(name, [](TMailQueRec& rec) { rec.SentDate = NowDosStamp(); });
}

// Marks the bundle's entry as a session marks a bundle it delivered, at the
// fake clock's time.
void MarkSent(const std::string& name) {
  EditLiveEntries(name, [](TMailQueRec& rec) {
    rec.Flags = (rec.Flags & ~static_cast<uint32_t>(kMailLocked)) | kMailSent;
    rec.SentDate = NowDosStamp();
    rec.Status = kQueDeleted;
  });
}

// A bundle of today takes more packets only while it has not gone: its queue
// entry waits, or the queue names it nowhere (a run stopped between the
// archiver and the queue). One that went and stayed (its node kills and
// truncates nothing), one that went out unconfirmed since it was written (the
// remote may hold it as it is) and one Locked by a line are passed over.
TEST_F(MondayRun, OnlyABundleThatHasNotGoneTakesMorePackets) {
  struct Case {
    const char* what;
    uint32_t flags;      // of the queue entry the scanner wrote (~0u: none written)
    const char* sentAt;  // when the session marked it delivered (nullptr: not)
    const char* expect;
    const char* offeredAt = nullptr;  // when a session offered it unconfirmed (nullptr: not)
  } cases[] = {
      {"went out unconfirmed", 0, nullptr, "7EE630D5.MO1", "2026-12-14T09:00:00"},
      {"went out unconfirmed before it was last written", 0, nullptr, "7EE630D5.MO0", "2026-12-14T07:59:58"},
      {"waiting, no mail flags", 0, nullptr, "7EE630D5.MO0"},
      {"waiting, Hold", 1, nullptr, "7EE630D5.MO0"},
      {"live, marked Sent by hand: a session still sends it", 2048, nullptr, "7EE630D5.MO0"},
      {"sent, no mail flags (kept)", 0, "2026-12-14T09:00:00", "7EE630D5.MO1"},
      {"sent, Hold Direct (kept)", 5, "2026-12-14T09:00:00", "7EE630D5.MO1"},
      {"sent in the second it was written", 0, "2026-12-14T08:00:01", "7EE630D5.MO1"},
      {"Locked by a line", 64, nullptr, "7EE630D5.MO1"},
      {"never queued: a stopped run's", ~0u, nullptr, "7EE630D5.MO0"},
      {"an earlier bundle of that name was sent", 0, "2026-12-14T07:59:58", "7EE630D5.MO0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(AddBackSlash(SystemDir()) + kMailQueueFile);
    MakeBundle(Path("MO0"), "2026-12-14T08:00:00");
    if (c.flags != ~0u) {
      ftntest::FakeClock at(c.sentAt != nullptr ? c.sentAt : "2026-12-14T08:00:00");
      ASSERT_TRUE(QueueEchoBundle("99:1/10", Path("MO0"), static_cast<int32_t>(c.flags), 1));
      if (c.sentAt != nullptr) MarkSent("7EE630D5.MO0");
    }
    if (c.offeredAt != nullptr) {
      ftntest::FakeClock at(c.offeredAt);
      MarkOffered("7EE630D5.MO0");
    }
    EXPECT_EQ(c.expect, Next());
    EXPECT_EQ(100, std::filesystem::file_size(Path("MO0")));  // never removed nor emptied
  }
  // A queue that cannot be read vouches for no bundle.
  std::filesystem::remove(AddBackSlash(SystemDir()) + kMailQueueFile);
  std::filesystem::create_directory(AddBackSlash(SystemDir()) + kMailQueueFile);
  EXPECT_EQ(TBundleQueued::Unknown, BundleQueueState(Path("MO0"), kAt8));
  EXPECT_EQ("7EE630D5.MO1", Next());
  std::filesystem::remove(AddBackSlash(SystemDir()) + kMailQueueFile);
  // Names in the queue are compared without regard to case.
  ASSERT_TRUE(QueueEchoBundle("99:1/10", s.OutDir + "7ee630d5.mo0", 0, 1));
  EXPECT_EQ(TBundleQueued::Waiting, BundleQueueState(Path("MO0"), kAt8));
}

// Two scans with a session between them, the node's mail flags 0: the second
// scan never adds to the bundle the session delivered, and that bundle is
// never queued again.
TEST_F(MondayRun, ASentBundleIsNeitherExtendedNorQueuedAgain) {
  MakeBundle(Path("MO0"), "2026-12-14T08:00:00");
  ASSERT_TRUE(QueueEchoBundle("99:1/10", Path("MO0"), 0, 1));
  MarkSent("7EE630D5.MO0");
  const std::string next = Next();
  ASSERT_EQ("7EE630D5.MO1", next);
  MakeBundle(s.OutDir + next, "2026-12-14T10:00:00");
  ASSERT_TRUE(QueueEchoBundle("99:1/10", s.OutDir + next, 0, 1));
  EXPECT_EQ(TBundleQueued::Sent, BundleQueueState(Path("MO0"), kAt8));
  EXPECT_EQ(TBundleQueued::Waiting, BundleQueueState(Path("MO1"), kAt8));
  EXPECT_EQ("7EE630D5.MO1", Next());  // the new one takes the packets of the same day
}

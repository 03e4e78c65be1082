/*
 * Tests the poll, mail and file queue functions against real queue files, including which bundle
 * and attachment files a pack removes from disk. Apart from the error text test, each test makes
 * its own SysDir, writes typed records with WriteEntries, calls the function and reads the file
 * back to see what was kept or changed. The queue functions take no queue path and find the file
 * through SystemDir(), so SysDir must be built before the first call and outlive the last. The
 * clock, the old mail hook and the pack observer are shared by the whole process, so a test that
 * sets one has to undo it before it ends.
 */
#include "ftn/kzquelib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/datelib.h"
#include "common/kzfuncs.h"
#include "ftn/tests/ftn_test_util.h"
#include "platform/clock.h"
#include "platform/files.h"

using ftntest::ReadEntries;
using ftntest::SysDir;
using ftntest::WriteEntries;

namespace {

TPollQueRec Poll(int32_t id, TFtnAddr addr, int32_t flags = 0, int16_t line = -1) {
  // Line and QueuedLine start equal, as in an entry no line has taken yet. A test that wants a
  // taken entry changes Line afterwards, and a reset can then bring back QueuedLine.
  TPollQueRec r{};
  r.EntryId = id;
  r.Addr = addr;
  r.Flags = flags;
  r.Line = line;
  r.QueuedLine = line;
  return r;
}

TMailQueRec Bundle(const std::string& name, TFtnAddr dest, int32_t status = 0) {
  TMailQueRec r{};
  r.Status = status;
  r.BundleName = name;
  r.Dest = dest;
  r.Mark = kQueMark;
  return r;
}

TFatQueRec Attach(const std::string& files, int32_t status, uint32_t flags, int32_t group) {
  // Dest is always 2:5020/1, the same address as kA; a test that needs another one overwrites it
  // after the call.
  TFatQueRec r{};
  r.Status = status;
  r.Dest = TFtnAddr{2, 5020, 1, 0};
  r.Files = files;
  r.Flags = flags;
  r.Group = group;
  return r;
}

bool Exists(const std::string& p) {
  struct stat st;
  // lstat looks at the name itself, so a symbolic link counts as existing whatever its target is.
  // The link.zip case below needs this to tell a removed link from a removed target.
  return ::lstat(p.c_str(), &st) == 0;
}

// Ids come in file order, so comparing them checks both which entries survived and that their
// order did not change.
std::vector<int32_t> Ids(const std::vector<TPollQueRec>& v) {
  std::vector<int32_t> ids;
  for (const auto& r : v) ids.push_back(r.EntryId);
  return ids;
}

const TFtnAddr kA{2, 5020, 1, 0}, kB{2, 5020, 2, 0}, kC{2, 5030, 3, 0};

}  // namespace

TEST(KzQueLib, PackKeepsBothValidMarksAndStopsAtACorruptOne) {
  SysDir sys;
  auto q = sys / kPollQueueFile;
  std::vector<TPollQueRec> recs{Poll(1, kA), Poll(2, kB), Poll(3, kC)};
  // Only this record gets 0x1234; the others keep the mark a fresh record starts with, so one pack
  // meets both accepted marks.
  recs[0].Mark = 0x1234;
  recs[1].Status = kQueDeleted;
  WriteEntries(q, recs);
  EXPECT_EQ(kPackOk, PackPollQue("", false));
  EXPECT_EQ((std::vector<int32_t>{1, 3}), Ids(ReadEntries<TPollQueRec>(q)));

  // The bad mark is in the last record, behind a deleted one that a good pack would drop.
  // Comparing the whole file, not just the ids, shows that the failed pack removed nothing at all,
  // and its work file must be gone too.
  recs[2].Mark = 7;
  WriteEntries(q, recs);
  std::string before = kztest::ReadFile(q);
  EXPECT_EQ(kPackCorrupted, PackPollQue("", false));
  EXPECT_EQ(before, kztest::ReadFile(q));
  EXPECT_FALSE(Exists(sys / kPollWorkFile));
}

TEST(KzQueLib, PackPollQueDeletedAndAddressFilter) {
  SysDir sys;
  auto q = sys / kPollQueueFile;
  std::vector<TPollQueRec> recs{Poll(1, kA), Poll(2, kB), Poll(3, kC)};
  recs[1].Status = kQueDeleted;
  WriteEntries(q, recs);
  EXPECT_EQ(kPackOk, PackPollQue("", true));
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), Ids(ReadEntries<TPollQueRec>(q)));
  EXPECT_EQ(kPackOk, PackPollQue("2:5020/*", true));
  EXPECT_EQ((std::vector<int32_t>{1, 2}), Ids(ReadEntries<TPollQueRec>(q)));
  EXPECT_EQ(kPackOk, PackPollQue("", false));
  EXPECT_EQ((std::vector<int32_t>{1}), Ids(ReadEntries<TPollQueRec>(q)));
}

TEST(KzQueLib, PackErrorsAndLeftoverWorkFile) {
  SysDir sys;
  EXPECT_EQ(kPackNoQueueFile, PackPollQue("", false));
  // A work file left by a killed pack is replaced, and its content never read.
  kztest::WriteFile(sys / kPollWorkFile, std::string(98 * 3, 'x'));
  // Had the old work file been taken over or appended to, its x bytes would show up as extra
  // records or as a bad mark; exactly ids 1 and 2 must come out.
  WriteEntries(sys / kPollQueueFile, std::vector<TPollQueRec>{Poll(1, kA), Poll(2, kB)});
  EXPECT_EQ(kPackOk, PackPollQue("", false));
  EXPECT_EQ((std::vector<int32_t>{1, 2}), Ids(ReadEntries<TPollQueRec>(sys / kPollQueueFile)));
  EXPECT_FALSE(Exists(sys / kPollWorkFile));
  // A short tail is a record that cannot be read: nothing changes.
  kztest::WriteFile(sys / kPollQueueFile, kztest::ReadFile(sys / kPollQueueFile) + "abc");
  // The expected content includes the three stray bytes: a failed pack does not trim the tail
  // either.
  std::string before = kztest::ReadFile(sys / kPollQueueFile);
  EXPECT_EQ(kPackReadError, PackPollQue("", false));
  EXPECT_EQ(before, kztest::ReadFile(sys / kPollQueueFile));
}

TEST(KzQueLib, PackKeepsTheQueueFileMode) {
  SysDir sys;
  auto q = sys / kPollQueueFile;
  WriteEntries(q, std::vector<TPollQueRec>{Poll(1, kA)});
  // The mode is set by chmod, which the umask does not touch, so 0660 is exact. The queue is
  // replaced by a newly written file, which would otherwise get a default mode and could shut out
  // other users of the group.
  ASSERT_EQ(0, ::chmod(q.c_str(), 0660));
  EXPECT_EQ(kPackOk, PackPollQue("", false));
  struct stat st;
  ASSERT_EQ(0, ::stat(q.c_str(), &st));
  // The mask drops the file type bits of st_mode but keeps the setuid, setgid and sticky bits in
  // the comparison.
  EXPECT_EQ(0660u, st.st_mode & 07777);
}

TEST(KzQueLib, QuePackErrorText) {
  std::string t = "old";
  // The string starts as "old" to show that the text is replaced, not appended to. The number in
  // brackets is the third argument, independent of the error code.
  QuePackErrorText("Poll", -35, 12, t);
  EXPECT_EQ("Pack Poll Que Error (12): Cannot Read Record", t);
  const std::pair<int32_t, const char*> cases[] = {
      {-20, "Pack Bundle Que Error (3): Cannot Open Tmp File"},
      {-30, "Pack Bundle Que Error (3): Cannot Open Que File"},
      {-40, "Pack Bundle Que Error (3): Cannot Write Record"},
      {-50, "Pack Bundle Que Error (3): Corrupted Record."},
      {-60, "Pack Bundle Que Error (3): Rewriting Queue."},
  };
  for (auto [code, text] : cases) {
    QuePackErrorText("Bundle", code, 3, t);
    EXPECT_EQ(text, t);
  }
  // A code outside the table above, such as -99, gets the same text as -60. Code 0 empties the
  // string, so a caller that reuses one string sees no message from an earlier pack.
  QuePackErrorText("Bundle", -99, 3, t);
  EXPECT_EQ("Pack Bundle Que Error (3): Rewriting Queue.", t);
  QuePackErrorText("Bundle", 0, 3, t);
  EXPECT_EQ("", t);
}

TEST(KzQueLib, PickNextPollOrder) {
  SysDir sys;
  auto q = sys / kPollQueueFile;
  bool mw = false;
  TPollQueRec got;
  // Served first beats Priority whatever the order.
  WriteEntries(q, std::vector<TPollQueRec>{Poll(1, kA, kPollPriority), Poll(2, kB, kPollServeFirst)});
  // The arguments are the asking line, the lowest and highest cost (-1 is no upper limit), the
  // outputs, the NonCM and CM event switches and the kind (-1 takes either). These values let
  // through both entries, so only their flags decide the order.
  ASSERT_TRUE(PickNextPoll(2, 0, -1, got, mw, false, false, -1));
  EXPECT_EQ(2, got.EntryId);
  ASSERT_TRUE(PickNextPoll(2, 0, -1, got, mw, false, false, -1));
  EXPECT_EQ(1, got.EntryId);
  // Both are Locked now: nothing left.
  EXPECT_FALSE(PickNextPoll(2, 0, -1, got, mw, false, false, -1));

  // Pass 3: a passed-over candidate gives way to a later one and loses its mark.
  std::vector<TPollQueRec> recs{Poll(1, kA), Poll(2, kB)};
  // Entry 1 comes first in the file but is marked, so entry 2 is taken instead. Entry 1 pays for
  // this only once: its mark is cleared, and the next pick treats it like the rest.
  recs[0].PassOver = 1;
  recs[1].MailWaiting = 1;
  WriteEntries(q, recs);
  ASSERT_TRUE(PickNextPoll(2, 0, -1, got, mw, false, false, -1));
  EXPECT_EQ(2, got.EntryId);
  // The flag comes from MailWaiting of the entry that was picked, not from the queue as a whole.
  EXPECT_TRUE(mw);
  auto file = ReadEntries<TPollQueRec>(q);
  EXPECT_EQ(0, file[0].PassOver);
  EXPECT_EQ(0, file[0].Flags);
  // Taken by line 2: line written, Locked set, line 2 its holder.
  EXPECT_EQ(2, file[1].Line);
  EXPECT_EQ(kPollLocked, file[1].Flags);
  EXPECT_EQ(2, file[1].Holder);
  // An entry for line 0 keeps its line; its holder says who took it.
  WriteEntries(q, std::vector<TPollQueRec>{Poll(1, kA, 0, 0)});
  // With Line left at 0, the line number alone cannot tell who holds the entry, so Holder carries
  // it. Release needs the picked record as the caller got it, and sets Holder back to 0 in the
  // file.
  ASSERT_TRUE(PickNextPoll(3, 0, -1, got, mw, false, false, -1));
  file = ReadEntries<TPollQueRec>(q);
  EXPECT_EQ(0, file[0].Line);
  EXPECT_EQ(3, file[0].Holder);
  EXPECT_EQ(3, PollHolder(file[0]));
  EXPECT_EQ(3, got.Holder);
  bool held = true;
  ASSERT_TRUE(ReleasePollEntry(held, got));
  EXPECT_EQ(0, ReadEntries<TPollQueRec>(q)[0].Holder);
  // The only candidate left, marked: taken all the same.
  recs = {Poll(1, kA)};
  // PassOver only lets others go ahead and is no lock: without another candidate the marked entry
  // is still picked. mw must come out false here although an earlier pick in this test set it
  // true.
  recs[0].PassOver = 1;
  WriteEntries(q, recs);
  ASSERT_TRUE(PickNextPoll(2, 0, -1, got, mw, false, false, -1));
  EXPECT_EQ(1, got.EntryId);
  EXPECT_FALSE(mw);
}

// Entries the line leaves for now are passed over as if they were not there,
// in every pass: the next candidate is taken and the left ones keep their
// marks and stay unlocked.
TEST(KzQueLib, PickNextPollPassesOverWhatTheLineLeaves) {
  SysDir sys;
  auto q = sys / kPollQueueFile;
  bool mw = false;
  TPollQueRec got;
  // One entry for each pass and a spare: 1 is served first, 2 has priority, 3 and 4 are plain,
  // with 3 already marked as passed over.
  std::vector<TPollQueRec> recs{Poll(1, kA, kPollServeFirst), Poll(2, kA, kPollPriority), Poll(3, kB), Poll(4, kB)};
  recs[2].PassOver = 1;
  WriteEntries(q, recs);
  auto leave = [](std::vector<int32_t> ids) {
    // The ids are captured by copy, because the parameter is gone by the time the returned
    // predicate runs.
    return [ids](const TPollQueRec& e) { return std::find(ids.begin(), ids.end(), e.EntryId) != ids.end(); };
  };
  ASSERT_TRUE(PickNextPoll(2, 0, -1, got, mw, false, false, -1, leave({1})));
  EXPECT_EQ(2, got.EntryId);
  // Entry 2 is locked by the pick before and 1 and 3 are left, so 4 is the only one open. Entry 3
  // is marked, yet it keeps its mark: only a real candidate that gives way loses it.
  ASSERT_TRUE(PickNextPoll(2, 0, -1, got, mw, false, false, -1, leave({1, 3})));
  EXPECT_EQ(4, got.EntryId);
  EXPECT_FALSE(PickNextPoll(2, 0, -1, got, mw, false, false, -1, leave({1, 3})));
  const auto file = ReadEntries<TPollQueRec>(q);
  EXPECT_EQ(0, file[0].Flags & kPollLocked);
  EXPECT_EQ(1, file[2].PassOver);
  EXPECT_EQ(0, file[2].Flags & kPollLocked);
  // Without the predicate entry 1 can be had again, though entry 2 for the same address is still
  // locked: a lock covers one entry, not the address.
  ASSERT_TRUE(PickNextPoll(2, 0, -1, got, mw, false, false, -1));
  EXPECT_EQ(1, got.EntryId);
}

TEST(KzQueLib, PickNextPollTests) {
  SysDir sys;
  auto q = sys / kPollQueueFile;
  // The fields from line to kind are passed to PickNextPoll; the table rows fill them by position,
  // so a new field has to go in the same place in every row.
  struct Case {
    const char* what;
    TPollQueRec rec;
    int16_t line, minCost, maxCost;
    bool nonCM, cm;
    int16_t kind;
    bool picked;
  };
  // Each of these records differs from a plain one in as few fields as possible, so a row can fail
  // only for the rule it names.
  auto cmRec = [] { auto r = Poll(1, kA); r.ContinuousMail = 1; return r; }();
  auto kindRec = [] { auto r = Poll(1, kA); r.CapBit2 = 1; return r; }();
  auto costRec = [] { auto r = Poll(1, kA); r.Cost = 50; return r; }();
  auto costImmed = [] { auto r = Poll(1, kA, kPollImmed); r.Cost = 50; return r; }();
  const Case cases[] = {
      {"any line", Poll(1, kA, 0, -1), 3, 0, -1, false, false, -1, true},
      {"line 0 is any", Poll(1, kA, 0, 0), 3, 0, -1, false, false, -1, true},
      {"other line", Poll(1, kA, 0, 4), 3, 0, -1, false, false, -1, false},
      {"locked", Poll(1, kA, kPollLocked), 3, 0, -1, false, false, -1, false},
      {"sent", Poll(1, kA, kPollSent | kPollPriority), 3, 0, -1, false, false, -1, false},
      {"bad node", Poll(1, kA, kPollBadNode), 3, 0, -1, false, false, -1, false},
      {"max dials", Poll(1, kA, kPollMaxDials), 3, 0, -1, false, false, -1, false},
      {"bad pwd", Poll(1, kA, kPollBadPwd | kPollServeFirst), 3, 0, -1, false, false, -1, false},
      {"CM event, CM system", cmRec, 3, 0, -1, false, true, -1, true},
      {"CM event, other system", Poll(1, kA), 3, 0, -1, false, true, -1, false},
      {"NonCM event, CM system", cmRec, 3, 0, -1, true, false, -1, false},
      {"NonCM event, other system", Poll(1, kA), 3, 0, -1, true, false, -1, true},
      {"neither, CM system", cmRec, 3, 0, -1, false, false, -1, true},
      {"kind 1 wants byte 56", Poll(1, kA), 3, 0, -1, false, false, 1, false},
      {"kind 1 with byte 56", kindRec, 3, 0, -1, false, false, 1, true},
      {"kind 0 without byte 56", kindRec, 3, 0, -1, false, false, 0, false},
      {"cost within", costRec, 3, 10, 50, false, false, -1, true},
      {"cost above max", costRec, 3, 10, 49, false, false, -1, false},
      {"cost below min", costRec, 3, 51, -1, false, false, -1, false},
      {"max -2 is no window", costRec, 3, 0, -2, false, false, -1, false},
      {"Immed ignores cost", costImmed, 3, 51, 0, false, false, -1, true},
  };
  // The queue is rewritten with a single record for each row, since a successful pick leaves its
  // entry locked. The cost limits are inclusive: cost 50 passes 10 to 50, fails 10 to 49 and fails
  // from 51 up. As maximum only -1 means no limit; -2 is compared as a number, and 50 is above it.
  for (const Case& c : cases) {
    WriteEntries(q, std::vector<TPollQueRec>{c.rec});
    TPollQueRec got;
    bool mw = false;
    EXPECT_EQ(c.picked, PickNextPoll(c.line, c.minCost, c.maxCost, got, mw, c.nonCM, c.cm, c.kind)) << c.what;
  }
  std::filesystem::remove(q);
  TPollQueRec got;
  bool mw = false;
  EXPECT_FALSE(PickNextPoll(1, 0, -1, got, mw, false, false, -1));
  EXPECT_FALSE(Exists(q));  // never created
}

TEST(KzQueLib, PollEntryUpdates) {
  SysDir sys;
  auto q = sys / kPollQueueFile;
  std::vector<TPollQueRec> recs{Poll(1, kA, kPollLocked | kPollMaxDials | kPollPriority, 2), Poll(2, kB),
                                Poll(3, kC)};
  recs[0].Line = 5;
  recs[0].DialAttempts = 3;
  recs[0].Busy = 4;
  recs[0].NoConnect = 1;
  recs[0].TimeOut = 2;
  recs[0].Failures = 3;
  recs[0].FailuresBH = 4;
  recs[0].Cycle60 = 9;
  recs[2].Status = kQueDeleted;
  WriteEntries(q, recs);
  // Busy 4, NoConnect 1, TimeOut 2 and Failures 3 add up to 10; with true FailuresBH 4 is added,
  // giving 14.
  EXPECT_EQ(10, PollQueErrorCount(recs[0], false));
  EXPECT_EQ(14, PollQueErrorCount(recs[0], true));

  // With false the dial attempts and Cycle60 go to 0, Locked and MaxDials are cleared and Line
  // returns to QueuedLine 2, but the error counters stay, hence Busy 4. Priority is a wish of
  // whoever queued the poll, not a result of dialling, and survives. Only the call with true
  // clears the counters.
  EXPECT_TRUE(ResetPollQue("2:5020/1", false));
  auto file = ReadEntries<TPollQueRec>(q);
  EXPECT_EQ(kPollPriority, file[0].Flags);
  EXPECT_EQ(2, file[0].Line);
  EXPECT_EQ(0, file[0].DialAttempts);
  EXPECT_EQ(0, file[0].Cycle60);
  EXPECT_EQ(4, file[0].Busy);
  EXPECT_TRUE(ResetPollQue("", true));
  EXPECT_EQ(0, PollQueErrorCount(ReadEntries<TPollQueRec>(q)[0], true));
  // The result says whether an entry matched, so an address list that fits nothing gives false.
  EXPECT_FALSE(ResetPollQue("3:*/*", true));

  // WritePollEntry finds its place by EntryId, so id 99 further down has nowhere to go and fails
  // rather than adding an entry. Release clears Locked and the caller's held flag but leaves Busy
  // 7 as written. A second release, with held already false, reports false.
  TPollQueRec r = ReadEntries<TPollQueRec>(q)[1];
  r.Flags = kPollLocked;
  r.Busy = 7;
  EXPECT_TRUE(WritePollEntry(r));
  bool held = true;
  EXPECT_TRUE(ReleasePollEntry(held, r));
  EXPECT_FALSE(held);
  EXPECT_EQ(0, ReadEntries<TPollQueRec>(q)[1].Flags);
  EXPECT_EQ(7, ReadEntries<TPollQueRec>(q)[1].Busy);
  EXPECT_FALSE(ReleasePollEntry(held, r));
  r.EntryId = 99;
  EXPECT_FALSE(WritePollEntry(r));

  // Here an empty list matches nothing, unlike in PackPollQue and ResetPollQue, where it stands
  // for every address. In a list separated by spaces one match is enough for true. The entry is
  // only marked deleted; a later pack removes it.
  EXPECT_FALSE(KillPollEntries(""));
  EXPECT_TRUE(KillPollEntries("1:1/1 2:5020/2"));
  file = ReadEntries<TPollQueRec>(q);
  EXPECT_EQ(kQueLive, file[0].Status);
  EXPECT_EQ(kQueDeleted, file[1].Status);
  EXPECT_FALSE(KillPollEntries("2:5020/2"));  // already deleted
}

TEST(KzQueLib, PackMailQueDeletesOnlyBareBundleNames) {
  SysDir sys;
  kztest::TempDir base;
  // The bundle directory lies one level below base, so "../victim" from it would reach a real
  // file. All three deleted entries leave the queue, but only the one with a bare name has its
  // file deleted.
  const std::string out = base / "out";
  ASSERT_EQ(0, ::mkdir(out.c_str(), 0700));
  kztest::WriteFile(out + "/0000FFFE.MO1", "b1");
  kztest::WriteFile(out + "/0000FFFE.TU2", "b2");
  kztest::WriteFile(base / "victim", "v");
  WriteEntries(sys / kMailQueueFile,
               std::vector<TMailQueRec>{Bundle("0000FFFE.MO1", kA, kQueDeleted), Bundle("0000FFFE.TU2", kB),
                                        Bundle("../victim", kC, kQueDeleted), Bundle("..", kC, kQueDeleted)});
  EXPECT_EQ(kPackOk, PackMailQue(out, "", true));
  EXPECT_FALSE(Exists(out + "/0000FFFE.MO1"));
  EXPECT_TRUE(Exists(out + "/0000FFFE.TU2"));
  EXPECT_TRUE(Exists(base / "victim"));
  auto file = ReadEntries<TMailQueRec>(sys / kMailQueueFile);
  ASSERT_EQ(1u, file.size());
  EXPECT_EQ("0000FFFE.TU2", file[0].BundleName.str());
}

TEST(KzQueLib, KillOldMailQue) {
  SysDir sys;
  ftntest::FakeClock clock("2026-05-20T12:00:00");
  kztest::TempDir out;
  auto stampOf = [](int d, int m, int y) {
    // EntryDate holds the packed DOS date and time with its two 16-bit halves swapped, so the test
    // builds it the same way. The fields run year, month, day, then 10:00:00.
    return SwapWords(PackDosDateTime(TDosDateTime{static_cast<uint16_t>(y), static_cast<uint16_t>(m),
                                                  static_cast<uint16_t>(d), 10, 0, 0}));
  };
  std::vector<TMailQueRec> recs{Bundle("OLD.MO1", kA), Bundle("EDGE.MO1", kB), Bundle("NEW.MO1", kC, kQueDeleted)};
  recs[0].EntryDate = stampOf(9, 5, 2026);   // 11 days
  recs[1].EntryDate = stampOf(10, 5, 2026);  // 10 days
  recs[2].EntryDate = stampOf(19, 5, 2026);
  for (auto& r : recs) kztest::WriteFile(out / r.BundleName.str(), "x");
  WriteEntries(sys / kMailQueueFile, recs);
  std::string before = kztest::ReadFile(sys / kMailQueueFile);
  // A limit of 0 turns the function off: even the 11-day-old entry stays, and the file is the same
  // byte for byte.
  EXPECT_EQ(kPackOk, KillOldMailQue(out.path(), 0));
  EXPECT_EQ(before, kztest::ReadFile(sys / kMailQueueFile));

  std::vector<std::pair<std::string, int32_t>> told;
  SetOldMailHook([&](const TMailQueRec& r, int32_t age) { told.emplace_back(r.BundleName.str(), age); });
  // Only entries older than the limit go: 11 is above 10, while EDGE.MO1, 10 days and 2 hours old,
  // counts as 10 and stays. NEW.MO1 stays although it is marked deleted, because this call goes by
  // age only, which makes two entries left.
  EXPECT_EQ(kPackOk, KillOldMailQue(out.path(), 10));
  // The hook captures the local list by reference, so it must be removed before the test returns.
  SetOldMailHook(nullptr);
  EXPECT_EQ((std::vector<std::pair<std::string, int32_t>>{{"OLD.MO1", 11}}), told);
  EXPECT_FALSE(Exists(out / "OLD.MO1"));
  EXPECT_TRUE(Exists(out / "EDGE.MO1"));
  EXPECT_EQ(2u, ReadEntries<TMailQueRec>(sys / kMailQueueFile).size());
}

TEST(KzQueLib, PackFatQueFileRules) {
  SysDir sys;
  kztest::TempDir files;
  auto f = [&](const std::string& n) { return files / n; };
  for (auto n : {"a.tic", "a.zip", "b.zip", "c.zip", "d.zip", "e.zip", "g.zip", "target"})
    kztest::WriteFile(f(n), "x");
  ASSERT_EQ(0, ::symlink(f("target").c_str(), f("link.zip").c_str()));
  // A sent entry that also asks for its files to be deleted, which most of the rules below start
  // from.
  const uint32_t done = kMailSent | kMailKillFile;
  std::vector<TFatQueRec> recs{
      // TIC files go with a deleted sent entry; other files only with KillFile.
      Attach(f("a.tic") + " " + f("a.zip"), kQueDeleted, kMailSent, 0),
      // No group: deleted when KillFile.
      Attach(f("b.zip"), kQueDeleted, done, 0),
      // Group 7: a later entry of the group not yet sent keeps c.zip.
      Attach(f("c.zip"), kQueDeleted, done, 7),
      Attach(f("c.zip"), kQueLive, kMailKillFile, 7),
      // Group 8: an earlier live entry still needs d.zip.
      Attach(f("d.zip"), kQueLive, kMailKillFile, 8),
      Attach(f("d.zip"), kQueDeleted, done, 8),
      // Group 9: every other entry done: e.zip goes.
      Attach(f("e.zip"), kQueDeleted, done, 9),
      Attach(f("e.zip"), kQueDeleted, done, 9),
      // Not sent, no KillFiles: nothing is looked at.
      Attach(f("g.zip"), kQueDeleted, kMailKillFile, 0),
      // A symbolic link is never followed nor removed.
      Attach(f("link.zip"), kQueDeleted, done, 0),
  };
  WriteEntries(sys / kFatQueueFile, recs);
  // With KillFiles false only entries marked sent have their files looked at, which is why g.zip
  // stays here and goes in the second part.
  EXPECT_EQ(kPackOk, PackFatQue("", false));
  EXPECT_FALSE(Exists(f("a.tic")));
  EXPECT_TRUE(Exists(f("a.zip")));
  EXPECT_FALSE(Exists(f("b.zip")));
  EXPECT_TRUE(Exists(f("c.zip")));
  EXPECT_TRUE(Exists(f("d.zip")));
  EXPECT_FALSE(Exists(f("e.zip")));
  EXPECT_TRUE(Exists(f("g.zip")));
  EXPECT_TRUE(Exists(f("link.zip")));
  EXPECT_TRUE(Exists(f("target")));
  // The two left are the live entries of groups 7 and 8. Deleted entries leave the queue even
  // where their file had to stay.
  EXPECT_EQ(2u, ReadEntries<TFatQueRec>(sys / kFatQueueFile).size());

  // KillFiles looks at deleted entries that were never sent.
  WriteEntries(sys / kFatQueueFile, std::vector<TFatQueRec>{Attach(f("g.zip"), kQueDeleted, kMailKillFile, 0)});
  EXPECT_EQ(kPackOk, PackFatQue("", true));
  EXPECT_FALSE(Exists(f("g.zip")));
}

namespace {

TEST(KzQueLib, MailPackRulesReportDroppedAndDamagedEntries) {
  SysDir sys;
  kztest::TempDir out, own;
  for (auto n : {"A.MO1", "B.MO1", "C.MO1", "D.MO1"}) kztest::WriteFile(out / n, "x");
  kztest::WriteFile(own / "E.MO1", "x");
  // A function rather than a vector, so that each part starts from fresh records. C.MO1 has status
  // 7, neither live nor deleted, which is what makes it damaged.
  auto recs = [&] {
    std::vector<TMailQueRec> r{Bundle("A.MO1", kA), Bundle("B.MO1", kB, kQueDeleted), Bundle("C.MO1", kC, 7),
                               Bundle("D.MO1", kC), Bundle("E.MO1", kA)};
    r[4].BundleDir = own.path() + "/";
    return r;
  };
  std::vector<std::pair<uint64_t, std::string>> told;
  auto report = [&](uint64_t i, const TMailQueRec& r) { told.emplace_back(i, r.BundleName.str()); };

  // Kill by address list: live entries of the list go with their bundles (E.MO1 in its own
  // directory); deleted and damaged entries stay, the damaged one is reported.
  WriteEntries(sys / kMailQueueFile, recs());
  TMailPackOptions kill;
  kill.Rule = TMailPackRule::KillSpec;
  kill.OutDir = out.path();
  kill.AddrSpec = "2:5020/*";
  kill.Report = report;
  EXPECT_EQ(kPackOk, PackMailQue(kill));
  // The number told is the position in the queue before the pack, counted from 0. C.MO1 is told
  // although its address 2:5030/3 is outside the list: damage is reported whatever the address.
  EXPECT_EQ((std::vector<std::pair<uint64_t, std::string>>{{0, "A.MO1"}, {2, "C.MO1"}, {4, "E.MO1"}}), told);
  EXPECT_FALSE(Exists(out / "A.MO1"));
  EXPECT_FALSE(Exists(own / "E.MO1"));
  EXPECT_TRUE(Exists(out / "B.MO1"));
  auto file = ReadEntries<TMailQueRec>(sys / kMailQueueFile);
  // B.MO1, C.MO1 and D.MO1 are left. This rule does not clear out deleted entries, so B.MO1 stays
  // although its address is in the list.
  ASSERT_EQ(3u, file.size());
  EXPECT_EQ("B.MO1", file[0].BundleName.str());

  // A damaged mark fails a plain pack; with DropDamaged the entry is dropped and told.
  auto bad = recs();
  bad[3].Mark = 0x4444;
  WriteEntries(sys / kMailQueueFile, bad);
  EXPECT_EQ(kPackCorrupted, PackMailQue(out.path(), "", false));
  told.clear();
  TMailPackOptions pack;
  pack.OutDir = out.path();
  pack.DropDamaged = true;
  pack.Report = report;
  EXPECT_EQ(kPackOk, PackMailQue(pack));
  // Three different reasons end in the same report: B.MO1 is deleted, C.MO1 has a bad status and
  // D.MO1 a bad mark.
  EXPECT_EQ((std::vector<std::pair<uint64_t, std::string>>{{1, "B.MO1"}, {2, "C.MO1"}, {3, "D.MO1"}}), told);
  EXPECT_TRUE(Exists(out / "B.MO1"));  // no KillFiles
  file = ReadEntries<TMailQueRec>(sys / kMailQueueFile);
  ASSERT_EQ(2u, file.size());
  EXPECT_EQ("A.MO1", file[0].BundleName.str());
  EXPECT_EQ("E.MO1", file[1].BundleName.str());
}

TEST(KzQueLib, FatPackRulesKillBySpecAndDropIncomplete) {
  SysDir sys;
  kztest::TempDir files;
  auto f = [&](const std::string& n) { return files / n; };
  for (auto n : {"a.tic", "a.zip", "b.zip", "s.zip", "k.zip"}) kztest::WriteFile(f(n), "x");
  auto at = [&](const std::string& fl, int32_t st, uint32_t flags, int32_t group, TFtnAddr to) {
    TFatQueRec r = Attach(fl, st, flags, group);
    r.Dest = to;
    return r;
  };
  std::vector<TFatQueRec> recs{
      at(f("a.tic") + " " + f("a.zip"), kQueLive, 0, 0, kA),  // TIC goes, a.zip stays (no KillFile)
      at(f("b.zip"), kQueDeleted, kMailKillFile, 0, kA),      // KillFile: goes, sent or not
      at(f("s.zip"), kQueLive, kMailKillFile, 5, kA),         // shared with a live entry that stays
      at(f("s.zip"), kQueLive, 0, 5, kC),
      at(f("k.zip"), kQueLive, kMailKillFile, 0, kC),         // outside the address list
  };
  WriteEntries(sys / kFatQueueFile, recs);
  std::vector<std::string> deleted;
  TFatPackOptions kill;
  kill.KillSpec = true;
  kill.AddrSpec = "2:5020/1";
  kill.Deleted = [&](const TFatQueRec&, const std::string& p) { deleted.push_back(p); };
  // Unlike the mail rule above, this one also takes entries that are already deleted, so all three
  // for 2:5020/1 go. s.zip survives because the live entry of the same group 5 for 2:5030/3 still
  // needs it.
  EXPECT_EQ(kPackOk, PackFatQue(kill));
  // The callback is told of files really removed, in queue order; a.zip and s.zip, which stayed,
  // are not in it.
  EXPECT_EQ((std::vector<std::string>{f("a.tic"), f("b.zip")}), deleted);
  EXPECT_TRUE(Exists(f("a.zip")));
  EXPECT_TRUE(Exists(f("s.zip")));
  auto file = ReadEntries<TFatQueRec>(sys / kFatQueueFile);
  ASSERT_EQ(2u, file.size());
  EXPECT_EQ(f("s.zip"), file[0].Files.str());

  // DropIncomplete: live entries without zone and net, or without files, go too.
  std::vector<TFatQueRec> odd{at(f("k.zip"), kQueLive, 0, 0, TFtnAddr{0, 0, 5, 0}),
                              at("   ", kQueLive, 0, 0, kA), at(f("k.zip"), kQueLive, 0, 0, kA)};
  WriteEntries(sys / kFatQueueFile, odd);
  TFatPackOptions pack;
  pack.DropIncomplete = true;
  EXPECT_EQ(kPackOk, PackFatQue(pack));
  file = ReadEntries<TFatQueRec>(sys / kFatQueueFile);
  ASSERT_EQ(1u, file.size());
  EXPECT_EQ(kA, file[0].Dest);
}

}  // namespace

namespace {

// Sets the last-write time of a file to a local time "YYYY-MM-DDTHH:MM:SS".
void SetWritten(const std::string& path, const char* iso) {
  auto t = plat::ParseIsoTime(iso);
  ASSERT_TRUE(t.has_value()) << iso;
  // The file time is given as nanoseconds since the Unix epoch. The nullopt leaves the other time
  // unset, as only the last write matters to these tests.
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  ASSERT_EQ(0u, plat::SetFileTimesByPath(path, std::nullopt, plat::FileTimeFromUnixNs(ns)));
}

// A bundle its node keeps after it went (mail flags 0) is known to have gone
// only by its entry marked Sent. A pack that keeps files keeps that entry while
// the echo scan may still pick the bundle (today's day code, written today, not
// empty), so it is never refilled; every other deleted entry goes as before.
TEST(KzQueLib, MailPackKeepsTheSentMarkOfABundleTheScanMayStillPick) {
  SysDir sys;
  // The clock is fixed before any record is made, because NowDosStamp and the choice of today's
  // day code depend on it. On a Monday the code is MO, so the .SU0 name is another day's even
  // though it was written today.
  ftntest::FakeClock clock("2026-12-14T10:00:00");  // a Monday
  kztest::TempDir out;
  struct Case {
    const char* what;
    const char* name;
    const char* written;  // the kept file's last write (nullptr: no file)
    size_t size;
    bool sent;       // marked Sent by a session, else deleted by hand
    bool killFiles;  // the pack deletes the files of deleted entries
    bool keepEntry;
    bool fileAfter;
  } cases[] = {
      {"sent and kept, today's", "7EE630D5.MO0", "2026-12-14T08:00:00", 100, true, false, true, true},
      {"sent and kept, written just now", "7EE630D5.MOZ", "2026-12-14T10:00:00", 100, true, false, true, true},
      {"sent, its file gone", "7EE630D5.MO1", nullptr, 0, true, false, false, false},
      {"sent, last Monday's", "7EE630D5.MO2", "2026-12-07T20:00:00", 100, true, false, false, true},
      {"sent, of another day code", "7EE630D5.SU0", "2026-12-14T08:00:00", 100, true, false, false, true},
      {"sent and truncated", "7EE630D5.MO3", "2026-12-14T08:00:00", 0, true, false, false, true},
      {"deleted by hand, never sent", "7EE630D5.MO4", "2026-12-14T08:00:00", 100, false, false, false, true},
      // The file goes, but only after the packed queue is in place: the mark
      // stays until the next pack, so a kill in between leaves no unmarked bundle.
      {"sent, the pack kills files", "7EE630D5.MO5", "2026-12-14T08:00:00", 100, true, true, true, false},
      {"sent, last Monday's, the pack kills files", "7EE630D5.MO7", "2026-12-07T20:00:00", 100, true, true, false,
       false},
      {"sent, a name that is no bare file name", "../7EE630D5.MO6", nullptr, 0, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.written != nullptr) {
      kztest::WriteFile(out / c.name, std::string(c.size, 'b'));
      SetWritten(out / c.name, c.written);
    }
    // The record is put behind a live one, so each row also shows that keeping or dropping it does
    // not disturb its neighbour.
    TMailQueRec rec = Bundle(c.name, kA, kQueDeleted);
    if (c.sent) {
      rec.Flags = kMailSent;
      rec.SentDate = NowDosStamp();
    }
    WriteEntries(sys / kMailQueueFile, std::vector<TMailQueRec>{Bundle("7EE630D5.TU0", kB), rec});
    ASSERT_EQ(kPackOk, PackMailQue(out.path(), "", c.killFiles));
    auto file = ReadEntries<TMailQueRec>(sys / kMailQueueFile);
    ASSERT_EQ(c.keepEntry ? 2u : 1u, file.size());
    EXPECT_EQ("7EE630D5.TU0", file[0].BundleName.str());  // the live entry stays first
    if (c.keepEntry) {
      // Comparing raw bytes proves the whole kept record unchanged, sent date and flags included,
      // not just its name.
      EXPECT_EQ(0, std::memcmp(&file[1], &rec, sizeof rec));  // kept as it was
    }
    EXPECT_EQ(c.fileAfter, Exists(out / c.name));
  }

  // A pack that kills files, stopped once the packed queue is in place, leaves
  // the bundle still marked Sent; the next pack finds the file gone and drops
  // the mark.
  const std::string name = "7EE630D5.MO8";
  kztest::WriteFile(out / name, "bundle");
  TMailQueRec sent = Bundle(name, kA, kQueDeleted);
  sent.Flags = kMailSent;
  sent.SentDate = NowDosStamp();
  WriteEntries(sys / kMailQueueFile, std::vector<TMailQueRec>{sent});
  bool seen = false;
  SetQuePackObserver([&](QuePackStage stage) {
    // The observer is called for other stages too; only at Renamed is the new queue in place while
    // the files to delete are still there. Deleting first would risk losing the order this part
    // checks.
    if (stage != QuePackStage::Renamed) return;
    seen = true;
    EXPECT_TRUE(Exists(out / name));
    EXPECT_EQ(1u, ReadEntries<TMailQueRec>(sys / kMailQueueFile).size());
  });
  EXPECT_EQ(kPackOk, PackMailQue(out.path(), "", true));
  // The observer refers to local variables and would also run in the next pack, so it is removed
  // first. The check of seen guards against the expectations inside it never having run.
  SetQuePackObserver(nullptr);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(Exists(out / name));
  ASSERT_EQ(kPackOk, PackMailQue(out.path(), "", true));
  EXPECT_TRUE(ReadEntries<TMailQueRec>(sys / kMailQueueFile).empty());
}

}  // namespace

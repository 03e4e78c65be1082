// The queue manager's pages and commands on fixture queues, with second processes
// that lock and pack the files meanwhile.
#include "dataproc/quemgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "common/fiolib.h"
#include "common/fnamelib.h"
#include "common/kzfuncs.h"
#include "ftn/kzquelib.h"
#include "ftn/tests/ftn_test_util.h"

using ftntest::SysDir;

namespace {

// 13 Dec 2026 14:05, as a TMsgStamp (date low, time high).
constexpr uint32_t kStamp = (uint32_t{(14u << 11) | (5u << 5)} << 16) | ((46u << 9) | (12u << 5) | 13u);

// Lays the records back to back as raw bytes, so record i starts at i * sizeof(T). The checks on
// Obj.Pos and on single bytes of the file rest on that layout.
template <class T>
void WriteQueue(const std::string& path, const std::vector<T>& recs) {
  std::string bytes(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(T));
  kztest::WriteFile(path, bytes);
}

// The child leaves through _exit with the result of fn as its exit status. A plain return would
// carry on with the rest of the tests in a second process, and exit would run the parent's exit
// handlers and flush its copied buffers again.
pid_t Fork(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  return pid;
}

// A child ended by a signal gives the negative signal number, for example -11 for SIGSEGV on
// Linux, so a crash is never mistaken for one of the exit codes the children return.
int WaitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Line and QueuedLine start equal. Tests that care about the difference between them, such as the
// reset, set them apart themselves.
TPollQueRec Poll(int32_t id, uint16_t zone, uint16_t net, uint16_t node) {
  TPollQueRec r{};
  r.EntryId = id;
  r.Addr = TFtnAddr{zone, net, node, 0};
  r.Line = 1;
  r.QueuedLine = 1;
  return r;
}

// Group, node and files are the parameters, so two entries can be made that differ in the node
// alone, like one file going to two downlinks.
TFatQueRec Fat(int32_t group, uint16_t node, const char* files) {
  TFatQueRec r{};
  r.Group = group;
  r.Dest = TFtnAddr{2, 200, node, 0};
  r.EntryDate = kStamp;
  r.Files = files;
  r.AppTag = "TIC";
  return r;
}

}  // namespace

TEST(QueMgrRows, PollCountersDecideTheUnreliableText) {
  const std::string unreliable = "** UNRELIABLE POLL. UNABLE TO CONNECT **";
  struct Case {
    // Byte offset of a 16-bit counter in the record. The cases sit on both sides of each limit: at
    // offset 36 the value 20 is still fine and 21 is not, at 38 a single count is enough, at 40
    // the third one decides, and at 42 and 44 the second. The last two rows show that a sent poll
    // is not called unreliable, however high the counter.
    size_t offset;
    uint16_t value;
    bool sent;
    bool expectUnreliable;
  } cases[] = {
      {36, 20, false, false}, {36, 21, false, true}, {38, 1, false, true},  {38, 0, false, false},
      {40, 2, false, false},  {40, 3, false, true},  {42, 1, false, false}, {42, 2, false, true},
      {44, 1, false, false},  {44, 2, false, true},  {44, 9, true, false},  {36, 50, true, false},
  };
  for (const Case& c : cases) {
    TPollQueRec r = Poll(1, 2, 200, 1);
    // Written by offset and not by field name, so the test also holds the record layout in place:
    // a moved counter makes the cases fail.
    std::memcpy(reinterpret_cast<char*>(&r) + c.offset, &c.value, 2);
    if (c.sent) r.Flags = kPollSent;
    auto cells = PollRowTexts(r);
    EXPECT_EQ(cells[5] == unreliable, c.expectUnreliable) << "offset " << c.offset << " value " << c.value;
  }
  TPollQueRec r = Poll(1, 2, 200, 1);
  r.Busy = 5;  // busy is not an error
  r.NoConnect = 1;
  r.TimeOut = 2;
  r.Failures = 3;
  r.FailuresBH = 4;
  r.DialAttempts = 7;
  // The error cell is 1 + 2 + 3 + 4 = 10; the 5 in Busy is left out of the sum. The attempts have
  // their own cell, 7.
  EXPECT_EQ(PollRowTexts(r), (std::vector<std::string>{"1", "2:200/1", "Pending", "7", "10", unreliable}));
  r.Status = kQueDeleted;
  EXPECT_EQ(PollRowTexts(r)[2], "Deleted");
  // The record is still marked deleted here, yet the cell shows the date: a sent stamp goes before
  // the status text.
  r.SentAt = kStamp;
  EXPECT_EQ(PollRowTexts(r)[2], "13 Dec 26  02:05pm");
}

TEST(QueMgrRows, FlagTextsAndStamps) {
  EXPECT_EQ(PollFlagText(1 | 2 | 32 | 64), "LOCKED, Sent, Priority, (Ignore Cost)");
  // The leading space belongs to the expected text. A list that does not begin with "LOCKED"
  // starts with one, as the new poll's " Priority, (Ignore Cost)" does further down.
  EXPECT_EQ(PollFlagText(4 | 8 | 16), " BAD NODE, MAX TRIES, BAD PWD");
  EXPECT_EQ(PollFlagText(0), "");
  EXPECT_EQ(QueStampText(kStamp & 0xFFFF0000u), "");  // time only: no date
  EXPECT_EQ(QueStampText(kStamp), "13 Dec 26  02:05pm");
}

TEST(QueMgrRows, NetmailTexts) {
  TNetQueRec r{};
  r.MsgNum = 17;
  r.Orig = TFtnAddr{2, 200, 1, 0};
  r.Dest = TFtnAddr{2, 200, 2, 3};
  // InHost is still 0 here, which gives the number its "F" suffix; setting it to 1 below turns
  // that into "W".
  r.Flags = 2 | 2048;
  auto cells = NetRowTexts(r);
  EXPECT_EQ(cells[0], "17F");
  EXPECT_EQ(cells[2], "2:200/2.3");
  EXPECT_EQ(cells[3], "");  // not routed: no "BAD ADDRESS" in (Route)
  EXPECT_EQ(cells[4], "");
  EXPECT_EQ(cells[5], MailFlagsToStr(2 | 2048));
  r.InHost = 1;
  r.Status = kQueDeleted;
  r.Orig = TFtnAddr{};
  cells = NetRowTexts(r);
  EXPECT_EQ(cells[0], "17W");
  EXPECT_EQ(cells[1], "BAD ADDRESS");
  EXPECT_EQ(cells[4], "Removed");
  // The status cell has an order of precedence that the next steps climb: "Removed" for a deleted
  // entry, "Message Deleted" once the killed mark is set as well, and the sent date above both.
  SetNetMsgKilled(r);
  EXPECT_EQ(NetRowTexts(r)[4], "Message Deleted");
  r.SentDate = kStamp;
  EXPECT_EQ(NetRowTexts(r)[4], "13 Dec 26  02:05pm");
}

TEST(QueMgrPage, EchoNodeSpecAndMarkedForDeletion) {
  SysDir sys;
  std::vector<TMailQueRec> recs(3);
  recs[0].Dest = TFtnAddr{1, 100, 1, 0};
  recs[1].Dest = TFtnAddr{2, 200, 1, 0};
  recs[2].Dest = TFtnAddr{2, 300, 5, 0};
  for (auto& r : recs) {
    r.BundleName = "0000FFFF.SU0";
    r.EntryDate = kStamp;
  }
  recs[2].Status = kQueDeleted;
  WriteQueue(sys / kMailQueueFile, recs);
  TQuePage all = FillQuePage(kQueEcho, sys.path(), "ALL");
  ASSERT_EQ(all.Rows.size(), 3u);
  EXPECT_EQ(all.GridRows, 3);
  // The filter leaves out record 0, so row numbers and record numbers part from here on. Obj.Pos
  // must remain the offset in the file: row 0 is record 1 and so has Pos 1 * sizeof(TMailQueRec).
  // A position counted in rows would send a command to the wrong entry.
  TQuePage z2 = FillQuePage(kQueEcho, sys.path(), "2:*");
  ASSERT_EQ(z2.Rows.size(), 2u);
  EXPECT_EQ(z2.GridRows, 2);
  EXPECT_EQ(z2.Rows[0].Cells, (std::vector<std::string>{"2:200/1", "0000FFFF.SU0", "13 Dec 26  02:05pm", "", ""}));
  EXPECT_EQ(z2.Rows[0].Obj.Pos, static_cast<int32_t>(sizeof(TMailQueRec)));
  EXPECT_TRUE(z2.Rows[0].Pending);
  EXPECT_EQ(z2.Rows[1].Cells[2], "Marked for Deletion");
  // A deleted entry stays listed until a pack drops it, but it no longer counts as pending.
  EXPECT_FALSE(z2.Rows[1].Pending);
  // No record is in zone 3, and the grid still has one row. GridRows is therefore not the number
  // of entries; Rows.size() is.
  EXPECT_EQ(FillQuePage(kQueEcho, sys.path(), "3:*").GridRows, 1);
}

TEST(QueMgrPage, MissingBusyAndTornFiles) {
  SysDir sys;
  // A queue file that does not exist is an empty queue and not an error, so the message stays
  // blank.
  TQuePage none = FillQuePage(kQuePoll, sys.path());
  EXPECT_TRUE(none.Rows.empty());
  EXPECT_EQ(none.GridRows, 1);
  EXPECT_EQ(none.Message, "");

  // A short tail (a cut-off write) is not a row.
  std::vector<TPollQueRec> recs = {Poll(1, 2, 200, 1), Poll(2, 2, 200, 2)};
  WriteQueue(sys / kPollQueueFile, recs);
  kztest::WriteFile(sys / kPollQueueFile, kztest::ReadFile(sys / kPollQueueFile) + std::string(40, 'x'));
  EXPECT_EQ(FillQuePage(kQuePoll, sys.path()).Rows.size(), 2u);

  // Held locked by another process.
  int ready[2], done[2];
  // Two pipes set the order between the processes. The child writes to ready once it holds the
  // lock, and the parent waits for that before it touches the queue. The child then keeps the lock
  // until a byte arrives on done. Its exit codes 1 to 3 tell which step failed.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const std::string path = sys / kPollQueueFile;
  pid_t pid = Fork([&] {
    plat::File f;
    if (OpenLockedFile(f, path, true, false) != 0) return 1;
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) return 2;
    if (::read(done[0], &c, 1) != 1) return 3;
    return 0;
  });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  uint32_t retries = FioLockRetryCount();
  // Few retries make the busy answer come soon. The old count is put back right after the two
  // calls, since the setting outlives this test.
  SetFioLockRetryCount(3);
  TQuePage busy = FillQuePage(kQuePoll, sys.path());
  // The busy page has no rows to take an object from, so one is built by hand with the identity of
  // the first record.
  TGridObjectRec obj{1, 0, 0, 0, QueIdentity(kQuePoll, &recs[0])};
  TQueCmdResult toggled = ToggleQueEntry(kQuePoll, sys.path(), obj);
  SetFioLockRetryCount(retries);
  // The byte must be sent before WaitExit: the child is blocked reading it, and waiting first
  // would never end.
  ASSERT_EQ(::write(done[1], &c, 1), 1);
  EXPECT_EQ(WaitExit(pid), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  EXPECT_EQ(busy.Message, "Poll Queue is busy. Please try again later");
  EXPECT_TRUE(busy.Rows.empty());
  EXPECT_EQ(toggled.Result, TQueCmd::Failed);
  EXPECT_EQ(toggled.Message, "Poll Queue is busy. Please try again later");
}

TEST(QueMgrCommand, ToggleWritesOnlyTheStatusWord) {
  SysDir sys;
  // The entry to be toggled lies between two others, so a write that starts too early or runs too
  // long hits a neighbour and is seen.
  std::vector<TFatQueRec> recs = {Fat(7, 1, "/f/a.zip"), Fat(7, 2, "/f/a.zip"), Fat(8, 1, "/f/b.zip")};
  WriteQueue(sys / kFatQueueFile, recs);
  const std::string before = kztest::ReadFile(sys / kFatQueueFile);
  TQuePage page = FillQuePage(kQueTic, sys.path());
  ASSERT_EQ(page.Rows.size(), 3u);
  TQueCmdResult r = ToggleQueEntry(kQueTic, sys.path(), page.Rows[1].Obj);
  ASSERT_EQ(r.Result, TQueCmd::Written) << r.Message;
  EXPECT_EQ(r.Cells[2], "Marked for Deletion");
  // The command brings the row's object up to date as well. The second toggle below passes the
  // same object without reading the page again.
  EXPECT_EQ(page.Rows[1].Obj.Status, kQueDeleted);
  const std::string after = kztest::ReadFile(sys / kFatQueueFile);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    // The status is the first four bytes of a record. For record 1 that is the range from
    // sizeof(TFatQueRec) up to, but not including, sizeof(TFatQueRec) + 4.
    bool statusWord = i >= sizeof(TFatQueRec) && i < sizeof(TFatQueRec) + 4;
    if (!statusWord) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
  // The deleted status is stored as four 0xFF bytes. The next toggle has to bring back the whole
  // file byte for byte, and not merely some live status.
  EXPECT_EQ(after.substr(sizeof(TFatQueRec), 4), std::string(4, '\xff'));
  ASSERT_EQ(ToggleQueEntry(kQueTic, sys.path(), page.Rows[1].Obj).Result, TQueCmd::Written);
  EXPECT_EQ(kztest::ReadFile(sys / kFatQueueFile), before);
}

TEST(QueMgrCommand, ResetKeepsTheErrorCounters) {
  SysDir sys;
  TPollQueRec r = Poll(5, 2, 200, 1);
  r.Status = kQueDeleted;
  // All seven bits are set, 127 in sum. The reset keeps 32 and 64 and clears the lower five, which
  // leaves 96.
  r.Flags = 1 | 2 | 4 | 8 | 16 | 32 | 64;
  r.Line = 3;
  r.QueuedLine = 1;
  r.DialAttempts = 9;
  r.Cycle58 = 1;
  r.Cycle60 = 2;
  r.Cycle64 = 3;
  r.Busy = 4;
  r.NoConnect = 5;
  r.TimeOut = 6;
  r.Failures = 7;
  r.FailuresBH = 8;
  WriteQueue(sys / kPollQueueFile, std::vector<TPollQueRec>{r});
  TQuePage page = FillQuePage(kQuePoll, sys.path());
  ASSERT_EQ(page.Rows.size(), 1u);
  TQueCmdResult res = ResetPollEntry(sys.path(), page.Rows[0].Obj);
  ASSERT_EQ(res.Result, TQueCmd::Written) << res.Message;
  TPollQueRec now{};
  std::memcpy(&now, kztest::ReadFile(sys / kPollQueueFile).data(), sizeof now);
  EXPECT_EQ(now.Status, kQueLive);
  EXPECT_EQ(now.Flags, 32 | 64);
  EXPECT_EQ(now.DialAttempts, 0);
  EXPECT_EQ(now.Cycle58 + now.Cycle60 + now.Cycle64, 0);
  // The line comes from QueuedLine: 3 was the current one, and the reset goes back to the 1 it was
  // queued with.
  EXPECT_EQ(now.Line, 1);
  EXPECT_EQ(now.Busy, 4);
  EXPECT_EQ(now.FailuresBH, 8);
  EXPECT_EQ(res.Cells[4], page.Rows[0].Cells[4]);  // "Errs" unchanged
  EXPECT_EQ(page.Rows[0].Obj.Flags, 32 | 64);
}

TEST(QueMgrCommand, NetmailDeleteKillsTheStoredMessageOnYes) {
  SysDir sys;
  kztest::TempDir net("kznet");
  kztest::WriteFile(net / "12.MSG", "stored");
  std::vector<TNetQueRec> recs(2);
  recs[0].MsgNum = 12;
  recs[0].Dest = TFtnAddr{2, 200, 2, 0};
  recs[1].MsgNum = 13;
  recs[1].InHost = 1;
  // This entry names its own conference, 44, which must win over the 9 in the hooks. The test of
  // the refusing host below leaves HasConference at 0, and its messages then name conference 9.
  recs[1].HasConference = 1;
  recs[1].Conference = 44;
  WriteQueue(sys / kNetQueueFile, recs);
  TQuePage page = FillQuePage(kQueNet, sys.path());
  ASSERT_EQ(page.Rows.size(), 2u);

  int asked = 0;
  std::vector<std::pair<int32_t, int32_t>> hostKills;
  bool hostFound = false;
  TNetDeleteHooks hooks;
  hooks.AskKill = [&] { return ++asked, true; };
  hooks.KillHostMessage = [&](int32_t conf, int32_t num) {
    // Records what the host was asked to kill, so the test can check the conference and number.
    // hostFound is captured by reference, and changing it later changes the answer of the same
    // hook.
    hostKills.push_back({conf, num});
    return THostAnswer{hostFound ? 0u : THostAnswer::kRecordNotFound};
  };
  hooks.NetmailPath = net.path() + "/";
  hooks.NetmailConference = 9;

  TQueCmdResult r = DeleteNetmailEntry(sys.path(), page.Rows[0].Obj, hooks);
  ASSERT_EQ(r.Result, TQueCmd::Written) << r.Message;
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(std::filesystem::exists(net / "12.MSG"));
  EXPECT_EQ(r.Cells[4], "Message Deleted");
  // A killed message keeps its entry deleted: toggling again does not revive it.
  r = DeleteNetmailEntry(sys.path(), page.Rows[0].Obj, hooks);
  EXPECT_EQ(page.Rows[0].Obj.Status, kQueDeleted);
  // Still one question: the second call finds the message already killed and does not ask the
  // operator again.
  EXPECT_EQ(asked, 1);

  // A host message that is not found leaves the killed flag clear: it can be revived.
  // The operator and the log are told.
  r = DeleteNetmailEntry(sys.path(), page.Rows[1].Obj, hooks);
  EXPECT_EQ(hostKills, (std::vector<std::pair<int32_t, int32_t>>{{44, 13}}));
  EXPECT_EQ(r.Cells[4], "Removed");
  EXPECT_EQ(r.Message, "Message 13 of conference 44 is not in the host: RECORD_NOT_FOUND\r"
                       "The entry was removed; no message was killed.");
  EXPECT_NE(r.LogLine.find("RECORD_NOT_FOUND"), std::string::npos) << r.LogLine;
  r = DeleteNetmailEntry(sys.path(), page.Rows[1].Obj, hooks);
  EXPECT_EQ(page.Rows[1].Obj.Status, kQueLive);
  // The entry is live again after the toggle before, so this delete asks the host anew. Now the
  // host has the message, and the cell changes from "Removed" to "Message Deleted".
  hostFound = true;
  r = DeleteNetmailEntry(sys.path(), page.Rows[1].Obj, hooks);
  EXPECT_EQ(r.Cells[4], "Message Deleted");
}

// A host that does not kill the message (a refusal, a lost connection, no host to
// ask) leaves the entry byte for byte as it was, and says why in words: removed,
// the entry would leave the message behind unsent.
TEST(QueMgrCommand, NetmailDeleteTheHostRefusedLeavesTheEntry) {
  struct Case {
    const char* what;
    // False leaves KillHostMessage empty, and the status of that case is then not used. The
    // expected text is the same as for a login that is missing.
    bool hook;
    uint32_t status;
    const char* text;
  };
  const Case cases[] = {
      {"access denied", true, 0x20000015, "ACCESS_DENIED"},
      {"not logged in", true, THostAnswer::kNoContext, "CONTEXT_NOT_INITIALIZED"},
      {"no host to ask", false, 0, "CONTEXT_NOT_INITIALIZED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SysDir sys;
    std::vector<TNetQueRec> recs(1);
    recs[0].MsgNum = 13;
    recs[0].InHost = 1;
    recs[0].Flags = kMailCrash;
    recs[0].Dest = TFtnAddr{2, 200, 2, 0};
    WriteQueue(sys / kNetQueueFile, recs);
    const std::string before = kztest::ReadFile(sys / kNetQueueFile);
    TQuePage page = FillQuePage(kQueNet, sys.path());
    ASSERT_EQ(page.Rows.size(), 1u);
    TNetDeleteHooks hooks;
    hooks.AskKill = [] { return true; };
    hooks.NetmailConference = 9;
    if (c.hook) hooks.KillHostMessage = [&](int32_t, int32_t) { return THostAnswer{c.status}; };

    TQueCmdResult r = DeleteNetmailEntry(sys.path(), page.Rows[0].Obj, hooks);
    // The operator has answered Yes by now, so the entry is kept because of the host's answer and
    // not for want of consent.
    EXPECT_EQ(r.Result, TQueCmd::Failed);
    EXPECT_EQ(r.Message, "Message 13 of conference 9 was not killed: the host answered " + std::string(c.text) +
                             "\rThe queue entry was left as it was.");
    EXPECT_NE(r.LogLine.find(c.text), std::string::npos) << r.LogLine;
    EXPECT_EQ(kztest::ReadFile(sys / kNetQueueFile), before);
    EXPECT_EQ(page.Rows[0].Obj.Status, kQueLive);
  }
}

TEST(QueMgrCommand, NetmailDeleteNeverFollowsALink) {
  SysDir sys;
  kztest::TempDir net("kznet");
  kztest::TempDir other("kzother");
  kztest::WriteFile(other / "precious", "keep");
  // The link bears the name of the stored message and points into another folder. Deleting the
  // entry succeeds, and the file behind the link must still hold its text.
  ASSERT_EQ(::symlink((other / "precious").c_str(), (net / "12.msg").c_str()), 0);
  std::vector<TNetQueRec> recs(1);
  recs[0].MsgNum = 12;
  WriteQueue(sys / kNetQueueFile, recs);
  TQuePage page = FillQuePage(kQueNet, sys.path());
  TNetDeleteHooks hooks;
  hooks.AskKill = [] { return true; };
  hooks.NetmailPath = net.path();
  ASSERT_EQ(DeleteNetmailEntry(sys.path(), page.Rows[0].Obj, hooks).Result, TQueCmd::Written);
  EXPECT_EQ(kztest::ReadFile(other / "precious"), "keep");
}

// A netmail folder that is not this user's own (a link to another folder, or
// one that anyone may write) is not written: the message there stays, and so
// does its entry, with the reason said.
TEST(QueMgrCommand, NetmailDeleteLeavesAFolderNotOursAlone) {
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "mode 0777");
    SysDir sys;
    kztest::TempDir net("kznet");
    kztest::WriteFile(net / "12.MSG", "stored");
    kztest::TempDir via("kzvia");
    std::string path = net.path();
    // In both rounds the message lies in net, so the same check on its contents serves for each.
    // In the first round the hooks reach it through a link to the folder; in the second the folder
    // is named directly but has mode 0777.
    if (link) {
      path = via / "NETSDM";
      ASSERT_EQ(::symlink(net.path().c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(::chmod(net.path().c_str(), 0777), 0);
    }
    std::vector<TNetQueRec> recs(1);
    recs[0].MsgNum = 12;
    WriteQueue(sys / kNetQueueFile, recs);
    const std::string before = kztest::ReadFile(sys / kNetQueueFile);
    TQuePage page = FillQuePage(kQueNet, sys.path());
    TNetDeleteHooks hooks;
    hooks.AskKill = [] { return true; };
    hooks.NetmailPath = path + "/";
    const TQueCmdResult r = DeleteNetmailEntry(sys.path(), page.Rows[0].Obj, hooks);
    EXPECT_EQ(r.Result, TQueCmd::Failed);
    // rfind with position 0 tests for a prefix. The reason that follows depends on the kind of
    // folder, so only its fixed part is looked for.
    EXPECT_EQ(r.Message.rfind("Message 12.MSG was not killed: ", 0), 0u) << r.Message;
    EXPECT_NE(r.Message.find("no *.MSG is written there"), std::string::npos) << r.Message;
    EXPECT_NE(r.LogLine.find("its queue entry was left"), std::string::npos) << r.LogLine;
    EXPECT_EQ(kztest::ReadFile(net / "12.MSG"), "stored");
    EXPECT_EQ(kztest::ReadFile(sys / kNetQueueFile), before);
    EXPECT_EQ(page.Rows[0].Obj.Status, kQueLive);
  }
}

TEST(QueMgrCommand, PackErrorOfACorruptedQueue) {
  SysDir sys;
  std::vector<TPollQueRec> recs = {Poll(1, 2, 200, 1), Poll(2, 2, 200, 2)};
  recs[1].Mark = 0x4444;
  WriteQueue(sys / kPollQueueFile, recs);
  // The corrupted-record error (-50) with the thread's last error.
  std::string text = PackQueue(kQuePoll, "");
  // The number in the brackets is the thread's last error, so the text is checked at both ends and
  // the number is left open.
  EXPECT_EQ(text.rfind("Pack POLL Que Error (", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("): Corrupted Record.")) << text;
  // With the mark put right the same queue packs without an error. Entry 0, now deleted, is
  // dropped, and one row remains.
  recs[1].Mark = kQueMark;
  recs[0].Status = kQueDeleted;
  WriteQueue(sys / kPollQueueFile, recs);
  EXPECT_EQ(PackQueue(kQuePoll, ""), "");
  EXPECT_EQ(FillQuePage(kQuePoll, sys.path()).Rows.size(), 1u);
}

TEST(QueMgrCommand, APackByAnotherProcessIsNoticed) {
  SysDir sys;
  std::vector<TPollQueRec> recs = {Poll(1, 2, 200, 1), Poll(2, 2, 200, 2), Poll(3, 2, 200, 3)};
  recs[0].Status = kQueDeleted;
  WriteQueue(sys / kPollQueueFile, recs);
  TQuePage page = FillQuePage(kQuePoll, sys.path());
  ASSERT_EQ(page.Rows.size(), 3u);
  // The pack runs in another process, so the page read above keeps its old offsets. Entry 1 is
  // dropped, entry 2 moves to offset 0 and entry 3 to the offset where entry 2 was.
  ASSERT_EQ(WaitExit(Fork([] { return PackPollQue("", false) == kPackOk ? 0 : 1; })), 0);
  const std::string packed = kztest::ReadFile(sys / kPollQueueFile);
  TQueCmdResult r = ToggleQueEntry(kQuePoll, sys.path(), page.Rows[1].Obj);
  // Row 1 points at a whole and valid record, but it is that of poll 3. The command compares
  // identities before it writes, and without that it would have deleted the wrong poll.
  EXPECT_EQ(r.Result, TQueCmd::Changed);
  EXPECT_EQ(r.Message, "Poll Queue changed by another program. The list was refreshed.");
  EXPECT_EQ(kztest::ReadFile(sys / kPollQueueFile), packed);
  // Past the end of the packed file.
  EXPECT_EQ(ToggleQueEntry(kQuePoll, sys.path(), page.Rows[2].Obj).Result, TQueCmd::Changed);
  EXPECT_EQ(kztest::ReadFile(sys / kPollQueueFile), packed);
}

TEST(QueMgrCommand, AnotherDownlinksAttachOfTheSameTicIsNotTouched) {
  SysDir sys;
  // Entry 0 is dropped by the pack; entry 2 (same TIC, same group, another
  // downlink) then sits where entry 1 was.
  std::vector<TFatQueRec> recs = {Fat(3, 9, "/f/x.zip"), Fat(7, 1, "/f/a.zip"), Fat(7, 2, "/f/a.zip")};
  recs[0].Status = kQueDeleted;
  WriteQueue(sys / kFatQueueFile, recs);
  TQuePage page = FillQuePage(kQueTic, sys.path());
  ASSERT_EQ(WaitExit(Fork([] { return PackFatQue("", false) == kPackOk ? 0 : 1; })), 0);
  const std::string packed = kztest::ReadFile(sys / kFatQueueFile);
  ASSERT_EQ(packed.size(), 2 * sizeof(TFatQueRec));
  // Row 2 now points at the end of the shortened file. Row 1 is the harder case: the record at its
  // offset has the same group, file and date, and only the node, 2 in place of 1, tells them
  // apart. The identity must therefore include the destination.
  EXPECT_EQ(ToggleQueEntry(kQueTic, sys.path(), page.Rows[2].Obj).Result, TQueCmd::Changed);
  EXPECT_EQ(ToggleQueEntry(kQueTic, sys.path(), page.Rows[1].Obj).Result, TQueCmd::Changed);
  EXPECT_EQ(kztest::ReadFile(sys / kFatQueueFile), packed);
}

TEST(QueMgrCommand, EditLetsOtherWritersInWhileTheEditorIsOpen) {
  SysDir sys;
  WriteQueue(sys / kPollQueueFile, std::vector<TPollQueRec>{Poll(1, 2, 200, 1)});
  TQuePage page = FillQuePage(kQuePoll, sys.path());
  const std::string path = sys / kPollQueueFile;
  int childResult = -1;
  // The callback stands for the open editor window. If EditQueEntry kept the queue locked during
  // it, the child could not open the file and would return 1.
  TQueCmdResult r = EditQueEntry(kQuePoll, sys.path(), page.Rows[0].Obj, [&](void* raw) {
    // Another process queues a poll while the operator edits; it must not wait.
    childResult = WaitExit(Fork([&] {
      // Set in the child alone, so the parent keeps its own count. With few retries a queue that
      // is still locked fails the test quickly.
      SetFioLockRetryCount(3);
      plat::File f;
      if (OpenLockedFile(f, path, true, false) != 0) return 1;
      TPollQueRec add = Poll(77, 2, 200, 9);
      // The file holds one record, so this offset is its end and the write adds a second entry.
      if (f.WriteAt(sizeof(TPollQueRec), &add, sizeof add) != 0) return 2;
      CloseLockedFile(f, true);
      return 0;
    }));
    static_cast<TPollQueRec*>(raw)->DialAttempts = 4;
    return true;
  });
  EXPECT_EQ(childResult, 0);
  ASSERT_EQ(r.Result, TQueCmd::Written) << r.Message;
  TQuePage now = FillQuePage(kQuePoll, sys.path());
  // Both changes must stand. Writing back a copy of the whole file from before the edit would lose
  // the poll that the child added.
  ASSERT_EQ(now.Rows.size(), 2u);
  EXPECT_EQ(now.Rows[0].Cells[3], "4");
  EXPECT_EQ(now.Rows[1].Cells[1], "2:200/9");

  // An edit of what identifies the entry: the row still finds it afterwards.
  ASSERT_EQ(EditQueEntry(kQuePoll, sys.path(), page.Rows[0].Obj, [](void* raw) {
              // EntryId is part of what a row is recognised by. After the write the row's object
              // must carry the new identity, or the toggle that follows would answer Changed.
              static_cast<TPollQueRec*>(raw)->EntryId = 4242;
              return true;
            }).Result,
            TQueCmd::Written);
  EXPECT_EQ(ToggleQueEntry(kQuePoll, sys.path(), page.Rows[0].Obj).Result, TQueCmd::Written);

  // Cancelled: nothing written.
  const std::string before = kztest::ReadFile(path);
  EXPECT_EQ(EditQueEntry(kQuePoll, sys.path(), page.Rows[0].Obj, [](void* raw) {
              // The editor works on a copy of the record. Returning false throws it away, so the 9
              // never reaches the file.
              static_cast<TPollQueRec*>(raw)->DialAttempts = 9;
              return false;
            }).Result,
            TQueCmd::None);
  EXPECT_EQ(kztest::ReadFile(path), before);
}

TEST(QueMgrCommand, NewPollGetsAUniqueIdAndFlags96) {
  SysDir sys;
  // The clock is held at the time kStamp stands for, so the QueuedAt of the new entry can be
  // compared as text.
  ftntest::FakeClock clock("2026-12-13T14:05:00");
  WriteQueue(sys / kPollQueueFile, std::vector<TPollQueRec>{Poll(1, 2, 200, 1)});
  TQueRow row;
  int32_t flagsSeen = 0;
  TQueCmdResult r = AddPollEntry(
      sys.path(),
      [&](TPollQueRec& rec) {
        // Read before the callback changes anything, so this is the default an operator would see:
        // 32 + 64 = 96.
        flagsSeen = rec.Flags;
        rec.Addr = TFtnAddr{2, 200, 5, 0};
        return true;
      },
      row);
  ASSERT_EQ(r.Result, TQueCmd::Written) << r.Message;
  EXPECT_EQ(flagsSeen, 96);
  // The new entry goes behind the existing one, at offset 1 * sizeof(TPollQueRec), and the
  // returned row already knows that place.
  EXPECT_EQ(row.Obj.Pos, static_cast<int32_t>(sizeof(TPollQueRec)));
  EXPECT_EQ(row.Cells[5], " Priority, (Ignore Cost)");
  TPollQueRec added{};
  std::memcpy(&added, kztest::ReadFile(sys / kPollQueueFile).data() + sizeof(TPollQueRec), sizeof added);
  EXPECT_NE(added.EntryId, 0);
  // 1 is the id of the poll already queued. With the same id the two entries could not be told
  // apart by it.
  EXPECT_NE(added.EntryId, 1);
  EXPECT_EQ(QueStampText(added.QueuedAt), "13 Dec 26  02:05pm");
  // The new row's commands find their entry.
  EXPECT_EQ(ToggleQueEntry(kQuePoll, sys.path(), row.Obj).Result, TQueCmd::Written);
}

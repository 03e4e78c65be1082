// TNetScanner.ScanMsgDir: stored messages (*.MSG) into the netmail queue.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/kzfuncs.h"
#include "engine/tests/netscan_support.h"
#include "tests/support/notours.h"

using namespace netscantest;

namespace {

// One stored message and its expected entry. The header gives only net and node; a zone can come
// only from a kludge or the main address. The kludges are written without ^A and CR, which
// WriteStoredMsg adds.
struct MsgCase {
  const char* what;
  uint16_t attr;
  uint16_t destNet, destNode;
  std::vector<std::string> kludges;
  const char* subject;
  bool queued;
  const char* dest;  // expected entry
  const char* orig;
  uint32_t flags;
  const char* files;
};

TEST(NetScanMsgDir, MessagesBecomeQueueEntries) {
  NetSystem s;
  // Makes 99:2/7 our own. The last case has only 2/7 in its header and gets zone 99 from the main
  // address, so it must match this alias.
  s.AddAlias("99:2/7@testnet");
  const std::vector<MsgCase> cases = {
      {"INTL and TOPT", kMsgLocal, 1, 10, {"INTL 99:1/10 99:1/1", "TOPT 3"}, "Hi", true, "99:1/10.3", "99:1/1", 0, ""},
      {"INTL names both ends, FMPT the origin point", kMsgLocal, 5, 5, {"INTL 2:5020/9 2:5020/1", "FMPT 4"}, "Hi",
       true, "2:5020/9", "2:5020/1.4", 0, ""},
      {"no INTL: main zone, header net/node; origin is the main address", kMsgLocal, 7, 8, {}, "Hi", true, "99:7/8",
       "99:1/1", 0, ""},
      {"TOPT with a colon", kMsgLocal, 7, 9, {"TOPT: 12"}, "Hi", true, "99:7/9.12", "99:1/1", 0, ""},
      {"TOPT not a number gives no point", kMsgLocal, 7, 10, {"TOPT x"}, "Hi", true, "99:7/10", "99:1/1", 0, ""},
      {"FLAGS DIR KFS", kMsgLocal, 7, 11, {"FLAGS DIR KFS"}, "Hi", true, "99:7/11", "99:1/1",
       kMailDirect | kMailKillFile, ""},
      {"FLAGS IMM", kMsgLocal, 7, 12, {"FLAGS IMM"}, "Hi", true, "99:7/12", "99:1/1", kMailImmed, ""},
      {"Hold, Crash and KillSent attributes", kMsgLocal | kMsgHold | kMsgCrash | kMsgKillSent, 7, 13, {}, "Hi", true,
       "99:7/13", "99:1/1", kMailHold | kMailCrash | kMailKillMsg, ""},
      {"file attach takes the subject", kMsgLocal | kMsgFileAttach, 7, 14, {}, "/out/a.zip", true, "99:7/14",
       "99:1/1", kMailAttach, "/out/a.zip"},
      {"file request", kMsgLocal | kMsgFileRequest, 7, 15, {}, "FILES", true, "99:7/15", "99:1/1", kMailFreq,
       "FILES"},
      {"update request", kMsgLocal | kMsgFileUpdateReq, 7, 16, {}, "NODELIST", true, "99:7/16", "99:1/1",
       kMailUpdReq, "NODELIST"},
      {"a plain subject is not kept", kMsgLocal, 7, 17, {}, "Just words", true, "99:7/17", "99:1/1", 0, ""},
      {"kludges stop at the first text line", kMsgLocal, 7, 18, {}, "Hi", true, "99:7/18", "99:1/1", 0, ""},
      {"not Local", 0, 7, 20, {}, "Hi", false, "", "", 0, ""},
      {"Sent", kMsgLocal | kMsgSent, 7, 21, {}, "Hi", false, "", "", 0, ""},
      {"Orphan", kMsgLocal | kMsgOrphan, 7, 22, {}, "Hi", false, "", "", 0, ""},
      {"to the main address", kMsgLocal, 1, 1, {}, "Hi", false, "", "", 0, ""},
      {"to the main address by INTL", kMsgLocal, 5, 5, {"INTL 99:1/1 2:5020/1"}, "Hi", false, "", "", 0, ""},
      {"to an alias", kMsgLocal, 2, 7, {}, "Hi", false, "", "", 0, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    s.WriteMsg(std::to_string(i + 1) + ".msg", cases[i].attr, cases[i].destNet, cases[i].destNode, cases[i].kludges,
               cases[i].subject);
  // A FLAGS line after the first text line is body text, not a kludge.
  {
    // This replaces the 13.msg the loop has just written, for the case "kludges stop at the first
    // text line". That case expects flags 0, so Direct in its entry would mean the scanner had
    // read on into the body.
    TFidoMsgHeader h{};
    h.Attribute = kMsgLocal;
    h.DestNet = 7;
    h.DestNode = 18;
    std::string data(reinterpret_cast<const char*>(&h), sizeof h);
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, the F of FLAGS would be read as part of \x01.
    data += "Body first\r\x01" "FLAGS DIR\r";
    data.push_back('\0');
    kztest::WriteFile(s.netmail + "/13.msg", data);
  }

  LoggedScanner scan(0, s.cfg);
  TNetScanStats stats;
  EXPECT_TRUE(scan.ScanMsgDir(stats)) << scan.All();
  const auto q = s.Queue();
  size_t queued = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const MsgCase& c = cases[i];
    // Entries are found by message number, so this loop does not depend on the order of the queue.
    const TNetQueRec* r = FindEntry(q, int32_t(i + 1));
    ASSERT_EQ(c.queued, r != nullptr) << c.what;
    if (!r) continue;
    ++queued;
    EXPECT_EQ(c.dest, AddrToStr(r->Dest)) << c.what;
    EXPECT_EQ(c.orig, AddrToStr(r->Orig)) << c.what;
    EXPECT_EQ(c.flags, +r->Flags) << c.what;
    EXPECT_EQ(c.files, r->Files.str()) << c.what;
    EXPECT_EQ(0, +r->Status) << c.what;
    EXPECT_EQ(0, r->InHost) << c.what;
    EXPECT_EQ(3, +r->Line) << c.what;
    EXPECT_EQ(0, r->HasConference) << c.what;
    EXPECT_EQ(0, +r->Conference) << c.what;
    // A fresh entry has neither been sent nor given a route, so both stay zero.
    EXPECT_EQ(0u, +r->SentDate) << c.what;
    EXPECT_EQ(0, +r->RouteTo.zone) << c.what;
  }
  // 13 of the 19 cases are queued; an equal size rules out duplicates and stray entries.
  EXPECT_EQ(queued, q.size());
  // Queued, -, Direct, Crash/Immed not Hold, Hold, requests, attaches.
  EXPECT_EQ(queued, stats.Count[kNetStatQueued]);
  EXPECT_EQ(0, stats.Count[kNetStatRouted]);
  // Only the message with FLAGS DIR counts here; KFS on the same line has no count of its own
  // among those checked.
  EXPECT_EQ(1, stats.Count[kNetStatDirect]);
  EXPECT_EQ(1, stats.Count[kNetStatCrash]);  // IMM; the Crash one is also Hold
  EXPECT_EQ(1, stats.Count[kNetStatHold]);
  // The file request and the update request share this count.
  EXPECT_EQ(2, stats.Count[kNetStatRequest]);
  EXPECT_EQ(1, stats.Count[kNetStatAttach]);

  EXPECT_TRUE(scan.Logged("# Scanning *.MSG Netmail Directory")) << scan.All();
  // All 19 files count as messages to check, including the six that are passed over.
  EXPECT_TRUE(scan.Logged("- Lowest: 1  Highest: 19   Msgs to check: 19")) << scan.All();
  EXPECT_TRUE(scan.Logged("> Msg# 00001  99:1/1 -> 99:1/10.3")) << scan.All();
  // The flags come from message 6's FLAGS line and are named in the log; message 1, which has
  // none, gets no brackets at all.
  EXPECT_TRUE(scan.Logged("> Msg# 00006  99:1/1 -> 99:7/11  (Direct KillFile)")) << scan.All();
  EXPECT_TRUE(scan.Logged("| From Sys Op -> Far Away")) << scan.All();
}

TEST(NetScanMsgDir, SeesNumbersZeroTo65535InAnyCase) {
  NetSystem s;
  // The first three names are in range and differ in the case of the extension. 65536 and 123456
  // are too large, abc is no number and 7.pkt has another extension.
  for (const char* name : {"0.msg", "40000.MSG", "65535.Msg", "65536.msg", "123456.msg", "abc.msg", "7.pkt"})
    s.WriteMsg(name, kMsgLocal, 7, 1);
  LoggedScanner scan(0, s.cfg);
  TNetScanStats stats;
  EXPECT_TRUE(scan.ScanMsgDir(stats));
  std::vector<int32_t> numbers;
  for (const auto& r : s.Queue()) numbers.push_back(+r.MsgNum);
  // The entries are in ascending order of number, and 0 is a valid message number, not a sign of
  // failure.
  EXPECT_EQ((std::vector<int32_t>{0, 40000, 65535}), numbers);
  // Every *.msg file counts towards the files to check.
  EXPECT_TRUE(scan.Logged("- Lowest: 0  Highest: 65535   Msgs to check: 6")) << scan.All();
}

TEST(NetScanMsgDir, StartsTheQueueAfresh) {
  NetSystem s;
  std::vector<TNetQueRec> old(3);
  // 999 matches no file in the folder, so an old entry that survived would show up at once.
  for (auto& r : old) r.MsgNum = 999;
  s.WriteQueue(old);
  s.WriteMsg("5.msg", kMsgLocal, 7, 1);
  LoggedScanner scan(0, s.cfg);
  TNetScanStats stats;
  EXPECT_TRUE(scan.ScanMsgDir(stats));
  auto q = s.Queue();
  ASSERT_EQ(1u, q.size());
  EXPECT_EQ(5, +q[0].MsgNum);

  // Nothing to queue: false, and the queue is empty (the run starts from nothing).
  std::filesystem::remove(s.netmail + "/5.msg");
  LoggedScanner again(0, s.cfg);
  EXPECT_FALSE(again.ScanMsgDir(stats));
  EXPECT_TRUE(std::filesystem::exists(s.QueuePath()));
  EXPECT_TRUE(s.Queue().empty());
  // With no message file in the folder the scan does not even announce itself.
  EXPECT_FALSE(again.LoggedStart("# Scanning")) << again.All();
  EXPECT_FALSE(std::filesystem::exists(s.sys + "/" + kNetWorkFile));
}

// A file that is too short costs only its own message: the scan goes on to 2.msg and still returns
// true.
TEST(NetScanMsgDir, UnreadableMessagesArePassedOver) {
  NetSystem s;
  kztest::WriteFile(s.netmail + "/1.msg", std::string(100, 'x'));  // shorter than a header
  s.WriteMsg("2.msg", kMsgLocal, 7, 2);
  LoggedScanner scan(0, s.cfg);
  TNetScanStats stats;
  EXPECT_TRUE(scan.ScanMsgDir(stats));
  auto q = s.Queue();
  ASSERT_EQ(1u, q.size());
  EXPECT_EQ(2, +q[0].MsgNum);
}

// The folder x inside makes the directory in the work file's place non-empty, so a plain remove
// fails on it. The scan has to give up before it touches the queue, which is compared byte by
// byte.
TEST(NetScanMsgDir, AFailedRebuildLeavesTheOldQueue) {
  NetSystem s;
  std::vector<TNetQueRec> old(2);
  old[0].MsgNum = 11;
  old[1].MsgNum = 12;
  s.WriteQueue(old);
  const std::string before = kztest::ReadFile(s.QueuePath());
  // A directory in the work file's place cannot be replaced by a file.
  std::filesystem::create_directories(s.sys + "/" + kNetWorkFile + "/x");
  // A message that would be queued, so the unchanged queue is due to the failure and not to a lack
  // of work.
  s.WriteMsg("5.msg", kMsgLocal, 7, 1);
  LoggedScanner scan(0, s.cfg);
  TNetScanStats stats;
  EXPECT_FALSE(scan.ScanMsgDir(stats));
  EXPECT_EQ(before, kztest::ReadFile(s.QueuePath()));
  EXPECT_TRUE(scan.LoggedStart("! Could not remove old work file ")) << scan.All();
}

// A directory stands where the queue file belongs. The scan must return false, give the reason in
// the log and count nothing as queued.
TEST(NetScanMsgDir, NoQueueFileSaysWhy) {
  NetSystem s;
  std::filesystem::create_directories(s.QueuePath());  // cannot be opened as a file
  s.WriteMsg("5.msg", kMsgLocal, 7, 1);
  LoggedScanner scan(0, s.cfg);
  TNetScanStats stats;
  EXPECT_FALSE(scan.ScanMsgDir(stats));
  EXPECT_TRUE(scan.LoggedStart("! Could not open Netmail Queue file ")) << scan.All();
  EXPECT_EQ(0, stats.Count[kNetStatQueued]);
}

// A rebuild puts a new file in the old one's place, so the mode has to be carried over on purpose.
// 0660 gives the group write access, which a file created under the common umask of 022 would not
// have.
TEST(NetScanMsgDir, KeepsTheQueueFileMode) {
  NetSystem s;
  s.WriteQueue({});
  ::chmod(s.QueuePath().c_str(), 0660);
  s.WriteMsg("5.msg", kMsgLocal, 7, 1);
  LoggedScanner scan(0, s.cfg);
  TNetScanStats stats;
  EXPECT_TRUE(scan.ScanMsgDir(stats));
  struct stat st;
  ASSERT_EQ(0, ::stat(s.QueuePath().c_str(), &st));
  // The mask leaves only the permission bits; st_mode also holds the file type.
  EXPECT_EQ(0660u, st.st_mode & 0777);
}

}  // namespace

TEST(NetScanMsgDir, AnIntlLineWithoutAddressesIsReportedOnce) {
  NetSystem s;
  // Once an INTL line is there, the header is no fallback for the destination: this message gives
  // 0:0/0 and not 99:7/1.
  s.WriteMsg("1.msg", kMsgLocal, 7, 1, {"INTL"});
  s.WriteMsg("2.msg", kMsgLocal, 7, 2, {"INTL 2:5020/9"});  // destination only
  // The destination comes first on the line. The valid origin after it does not rescue the
  // message.
  s.WriteMsg("3.msg", kMsgLocal, 7, 3, {"INTL nowhere 2:5020/1"});
  LoggedScanner scan(0, s.cfg);
  TNetScanStats stats;
  EXPECT_TRUE(scan.ScanMsgDir(stats)) << scan.All();
  const auto q = s.Queue();
  ASSERT_EQ(1u, q.size()) << scan.All();
  EXPECT_EQ(2, +q[0].MsgNum);
  EXPECT_EQ("2:5020/9", AddrToStr(q[0].Dest));
  EXPECT_EQ("99:1/1", AddrToStr(q[0].Orig));  // no origin given: ours
  EXPECT_TRUE(scan.Logged("! Msg #1 Invalid Address (0:0/0) Disabling Msg")) << scan.All();
  EXPECT_TRUE(scan.Logged("! Msg #3 Invalid Address (0:0/0) Disabling Msg")) << scan.All();
  for (const char* name : {"1.msg", "3.msg"}) {
    // Reads the header back from disk, because Orphan has to be in the file itself for the next
    // run to see it.
    TFidoMsgHeader h{};
    int64_t textSize = 0;
    ASSERT_TRUE(ReadMsgHeader(s.netmail + "/" + name, h, textSize));
    EXPECT_NE(0, h.Attribute & kMsgOrphan) << name;
  }
  // The next run passes over them silently.
  LoggedScanner again(0, s.cfg);
  TNetScanStats stats2;
  // Still true, because 2.msg is queued again. The queue is started afresh, so it holds one entry
  // and not two.
  EXPECT_TRUE(again.ScanMsgDir(stats2));
  EXPECT_FALSE(again.LoggedStart("! Msg #")) << again.All();
  EXPECT_EQ(1u, s.Queue().size());
}

namespace {

// A *.MSG another user put into the stored-message folder would go out as the
// operator's netmail: a folder that is a link, another user's or open to every
// user's writing is not scanned (the host's netmail is queued all the same),
// nothing in it is touched, and once mended its messages are queued.
TEST(NetScanMsgDir, AFolderNotOursAloneIsNotScanned) {
  for (const kztest::NotOurs& k : kztest::NotOursKinds()) {
    SCOPED_TRACE(k.name);
    // Some kinds cannot be set up in every environment; those are skipped, not failed.
    if (!k.Possible()) continue;
    NetSystem s;
    // make turns the netmail folder into one of the refused kinds and returns the place whose
    // contents are compared later.
    const std::string in = k.make(s.netmail, s.root / "ELSE");
    s.WriteMsg("1.msg", kMsgLocal, 7, 1);  // through the folder as it stands
    // Taken after the message is written, so the comparison below covers what the scan did and
    // nothing else.
    const std::vector<std::string> before = kztest::TreeOf(in);
    {
      LoggedScanner scan(0, s.cfg);
      TNetScanStats stats;
      // A refused folder does not make the rebuild fail. NetmailConference is -1 here, so no host
      // is needed and the queue simply ends up empty; MsgDirRefused is what tells the caller.
      EXPECT_TRUE(scan.RebuildNetQueue(stats)) << scan.All();
      EXPECT_TRUE(scan.MsgDirRefused);
      EXPECT_TRUE(scan.LoggedStart("! " + s.netmail + " " + k.line)) << scan.All();
      EXPECT_FALSE(scan.LoggedStart("# Scanning *.MSG")) << scan.All();
      EXPECT_TRUE(s.Queue().empty());
    }
    EXPECT_EQ(kztest::TreeOf(in), before);

    // Mended: the operator's own folder with the message in it.
    std::error_code ec;
    // remove takes away a link without following it. On a folder that still has files in it, it
    // fails, with the error left in ec, and remove_all clears that one.
    std::filesystem::remove(s.netmail, ec);
    std::filesystem::remove_all(s.netmail, ec);
    std::filesystem::create_directories(s.netmail);
    // Set explicitly so that the umask of the test run cannot decide whether the folder is
    // accepted.
    ASSERT_EQ(::chmod(s.netmail.c_str(), 0755), 0);
    s.WriteMsg("1.msg", kMsgLocal, 7, 1);
    LoggedScanner scan(0, s.cfg);
    TNetScanStats stats;
    EXPECT_TRUE(scan.ScanMsgDir(stats)) << scan.All();
    // The same message is now queued, which shows that the folder was the only reason for the
    // refusal.
    EXPECT_FALSE(scan.MsgDirRefused);
    EXPECT_EQ(s.Queue().size(), 1u);
  }
}

}  // namespace

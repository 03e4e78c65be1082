#include "mailer/sessout.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/attrlib.h"
#include "common/kzfuncs.h"
#include "engine/scanlib.h"
#include "engine/tests/netscan_support.h"
#include "ftn/bundlib.h"
#include "ftn/tests/ftn_test_util.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/sentrec.h"
#include "mailer/tossnet.h"
#include "mailer/transfer.h"
#include "tests/support/notours.h"

extern char** environ;

namespace fs = std::filesystem;
using ftntest::ReadEntries;
using ftntest::WriteEntries;
using netscantest::LoggedScanner;
using netscantest::NetSystem;

namespace {

std::vector<std::string> Keys(const TStrList* list) {
  std::vector<std::string> keys;
  for (const TStrNode* n = list != nullptr ? list->Head : nullptr; n != nullptr; n = n->Next) keys.push_back(n->KeyStr());
  return keys;
}

std::string Base(const std::string& path) { return fs::path(path).filename().string(); }

TStrNode* Item(TStrList* list, const std::string& key) {
  for (TStrNode* n = list->Head; n != nullptr; n = n->Next)
    if (n->KeyStr() == key) return n;
  return nullptr;
}

// Sets an item's outcome as the transfer driver leaves it.
// WHOLE: a failed file's every byte went out (only the confirmation is missing).
void Outcome(TStrList* list, const std::string& key, uint16_t status, int32_t cps, bool whole = false) {
  TStrNode* n = Item(list, key);
  ASSERT_NE(n, nullptr) << key;
  n->Word2 = status;
  n->Tag = cps;
  n->WentWhole = whole;
}

// A system with the three queues: 99:9/9 is our main address, the line is node 5.
class SessOut : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLineArray();
    net.cfg.MainAddr = StrToFullAddr("99:9/9@testnet");  // the remotes are 99:1/...
    for (const char* d : {"OUT", "FILES", "IN", "WORK", "ELSE"}) fs::create_directories(net.root / d);
    line.LineNo = 1;
    line.HostNode = 5;
    line.Cfg = net.cfg;
    line.Cfg.EchoOutPath.assign(net.root / "OUT/");
    line.Cfg.FilesPath.assign(net.root / "FILES/");
    line.Cfg.InboundPath.assign(net.root / "IN/");
    line.Cfg.WorkPath.assign(net.root / "WORK/");
    line.Cfg.NetmailConference = 0xFFFF;
    line.AttachSink(&sink);
  }
  void TearDown() override { ClearLineArray(); }

  std::string Out(const std::string& name) const { return net.root / ("OUT/" + name); }
  std::string Files(const std::string& name) const { return net.root / ("FILES/" + name); }

  void Bundle(const std::string& addr, const std::string& name, uint32_t flags) {
    kztest::WriteFile(Out(name), "bundle " + name);
    ASSERT_TRUE(QueueEchoBundle(addr, Out(name), static_cast<int32_t>(flags), 0));
  }
  void Attach(const std::string& addr, const std::string& files, uint32_t flags, const std::string& tag = "") {
    TFatQueRec r{};
    r.Dest = StrToAddr(addr);
    r.Flags = flags;
    r.Files.assign(files);
    r.AppTag.assign(tag);
    r.Mark = kQueMark;
    ASSERT_TRUE(AddFatQueEntry(r, nullptr));
  }
  std::string QueueBytes() const {
    std::string all;
    for (const char* q : {kMailQueueFile, kFatQueueFile, kNetQueueFile}) all += kztest::ReadFile(net.sys + "/" + q) + "|";
    return all;
  }
  // Status and flags of every queue entry, in file order.
  std::vector<uint32_t> Flags() const {
    std::vector<uint32_t> v;
    for (const auto& r : ReadEntries<TMailQueRec>(net.sys + "/" + kMailQueueFile)) v.insert(v.end(), {uint32_t(r.Status), r.Flags});
    for (const auto& r : ReadEntries<TFatQueRec>(net.sys + "/" + kFatQueueFile)) v.insert(v.end(), {uint32_t(r.Status), r.Flags});
    for (const auto& r : net.Queue()) v.insert(v.end(), {uint32_t(r.Status), r.Flags});
    return v;
  }
  bool Logged(const std::string& text) {
    for (const auto& t : sink.LogTexts())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }

  NetSystem net;
  TNodeRec& line = LineRec(1);
  TRecordingLineSink sink{1, ""};
};

TEST_F(SessOut, SelectionTableOverTheQueueWriters) {
  Bundle("99:1/1", "HELD.MO1", kMailHold);
  Bundle("99:1/1.5", "POINT.MO1", 0);
  Bundle("99:1/7", "ROUTED.MO1", 0);
  Bundle("99:1/1", "LOCKED.MO1", 0);
  Bundle("99:1/1", "GONE.MO1", 0);
  Bundle("99:1/1", "SENT.MO1", 0);
  auto mail = ReadEntries<TMailQueRec>(net.sys + "/" + kMailQueueFile);
  ASSERT_EQ(mail.size(), 6u);
  mail[2].RouteTo = StrToAddr("99:1/100");
  mail[3].Flags |= kMailLocked;
  mail[4].Status = kQueDeleted;
  mail[5].Flags |= kMailSent;  // bundles test only Locked
  WriteEntries(net.sys + "/" + kMailQueueFile, mail);

  Attach("99:1/1", Files("held.zip"), kMailHold);
  Attach("99:1/1.5", Files("point.zip"), 0);
  Attach("99:1/7", Files("routed.zip"), 0);
  Attach("99:1/1", Files("locked.zip"), kMailLocked);
  Attach("99:1/1", Files("sent.zip"), kMailSent);
  Attach("99:1/1", Files("gone.zip"), 0);
  auto fat = ReadEntries<TFatQueRec>(net.sys + "/" + kFatQueueFile);
  fat[2].RouteTo = StrToAddr("99:1/100");
  fat[5].Status = kQueDeleted;
  WriteEntries(net.sys + "/" + kFatQueueFile, fat);

  net.WriteMsg("1.MSG", kAttrLocal, 1, 1);
  net.WriteMsg("2.MSG", kAttrLocal | kAttrHold, 1, 1);
  net.WriteMsg("3.MSG", kAttrLocal, 1, 7);
  net.WriteMsg("4.MSG", kAttrLocal, 1, 1);
  net.WriteMsg("5.MSG", kAttrLocal, 1, 1);
  LoggedScanner scanner(1, net.cfg);
  TNetScanStats stats;
  ASSERT_TRUE(scanner.ScanMsgDir(stats)) << scanner.All();
  auto netq = net.Queue();
  ASSERT_EQ(netq.size(), 5u);
  for (auto& r : netq) {
    if (r.MsgNum == 3) r.RouteTo = StrToAddr("99:1/100");
    if (r.MsgNum == 4) r.Flags |= kMailLocked;
    if (r.MsgNum == 5) r.Flags |= kMailSent;
  }
  net.WriteQueue(netq);

  struct Case {
    const char* remote;
    bool dialing, sendMail;
    std::vector<std::string> bundles, attaches;
    int32_t netmail;
  };
  const std::vector<Case> cases = {
      {"99:1/1", false, false, {"HELD.MO1", "POINT.MO1", "SENT.MO1"}, {"held.zip", "point.zip"}, 2},
      {"99:1/1", true, true, {"HELD.MO1", "POINT.MO1", "SENT.MO1"}, {"held.zip", "point.zip"}, 2},
      {"99:1/1", true, false, {"POINT.MO1", "SENT.MO1"}, {"point.zip"}, 1},
      {"99:1/1.4", false, false, {}, {}, 0},
      {"99:1/1.5", false, false, {"POINT.MO1"}, {"point.zip"}, 0},
      {"99:1/100", true, false, {"ROUTED.MO1"}, {"routed.zip"}, 1},
      {"99:2/1 99:1/100", false, true, {"ROUTED.MO1"}, {"routed.zip"}, 1},
      {"98:1/1", false, true, {}, {}, 0},
  };
  const std::string before = QueueBytes();
  const std::vector<uint32_t> flagsBefore = Flags();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote + std::string(c.dialing ? " dialing" : " called") + (c.sendMail ? " send" : " nosend"));
    line.RemoteAddrList = c.remote;
    line.Dialing = c.dialing;
    line.PollSendMail = c.sendMail;
    const std::string uncounted = QueueBytes();
    EXPECT_EQ(CountSessionBundles(c.remote, c.dialing, c.sendMail), static_cast<int32_t>(c.bundles.size()));
    EXPECT_EQ(CountSessionAttaches(line), static_cast<int32_t>(c.attaches.size()));
    EXPECT_EQ(CountSessionNetmail(line), c.netmail);
    EXPECT_EQ(QueueBytes(), uncounted) << "counting wrote a queue";
    if (&c == &cases[0]) {
      EXPECT_EQ(uncounted, before);
    }

    // The Add functions agree, lock what they add, and a second session finds nothing.
    TStrList* list = nullptr;
    EXPECT_EQ(AddSessionBundles(true, list, 5, c.sendMail, c.dialing, c.remote, line.Cfg.EchoOutPath.str()),
              static_cast<int32_t>(c.bundles.size()));
    EXPECT_EQ(AddSessionAttaches(list, line), static_cast<int32_t>(c.attaches.size()));
    std::vector<std::string> got, want = c.bundles;
    for (const auto& k : Keys(list)) got.push_back(Base(k));
    want.insert(want.end(), c.attaches.begin(), c.attaches.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(CountSessionBundles(c.remote, c.dialing, c.sendMail), 0);
    EXPECT_EQ(CountSessionAttaches(line), 0);
    for (const auto& r : ReadEntries<TMailQueRec>(net.sys + "/" + kMailQueueFile))
      if ((r.Flags & kMailLocked) != 0 && r.BundleName.str() != "LOCKED.MO1") {
        EXPECT_EQ(r.Line, 5);
      }
    for (const auto& r : ReadEntries<TFatQueRec>(net.sys + "/" + kFatQueueFile))
      if ((r.Flags & kMailLocked) != 0 && r.Files.str() != Files("locked.zip")) {
        EXPECT_EQ(r.Line, 5);
      }
    // Nothing was delivered: the after-send pass returns every entry to live.
    for (TStrNode* n = list != nullptr ? list->Head : nullptr; n != nullptr; n = n->Next) n->Word2 = fsAborted;
    const bool empty = list == nullptr;
    FinishSessionOutbound(line, list);
    EXPECT_EQ(line.SessionSentMail, empty);
    EXPECT_EQ(Flags(), flagsBefore);
    DisposeStrList(list);
  }
}

TEST_F(SessOut, BundleTagsAndAnUnsafeName) {
  Bundle("99:1/1", "KILL.MO1", kMailKillFile);
  Bundle("99:1/1", "TRUNC.MO1", kMailTrunc);
  Bundle("99:1/1", "PLAIN.MO1", 0);
  auto mail = ReadEntries<TMailQueRec>(net.sys + "/" + kMailQueueFile);
  mail[2].BundleName.assign("../PLAIN.MO1");
  WriteEntries(net.sys + "/" + kMailQueueFile, mail);
  TStrList* list = nullptr;
  EXPECT_EQ(AddSessionBundles(true, list, 5, true, false, "99:1/1", line.Cfg.EchoOutPath.str(), &sink), 2);
  ASSERT_EQ(Keys(list), (std::vector<std::string>{Out("KILL.MO1"), Out("TRUNC.MO1")}));
  EXPECT_EQ(list->Head->DataStr(), "OK2KILL");
  EXPECT_EQ(list->Tail->DataStr(), "OK2TRUNC");
  EXPECT_TRUE(Logged("Bundle name refused: ../PLAIN.MO1"));
  EXPECT_EQ(BundlePath("/o/", mail[0]), Out("KILL.MO1"));
  mail[0].BundleDir.assign("");
  EXPECT_EQ(BundlePath("/o/", mail[0]), "/o/KILL.MO1");
  DisposeStrList(list);
}

// A TIC entry (file path list: the TIC, then what it announces) puts its
// files on the send list first and the TIC behind them, to go only once they
// went; a plain attach keeps its order whatever its names. When the TIC was
// held back (its file did not go), the entry stays queued with its TIC.
TEST_F(SessOut, ATicEntryPutsItsTicBehindItsFiles) {
  const std::string hostFile = "QO:\\FILE\\AREA(1)\\X.ZIP";
  for (const char* n : {"x.tic", "y.tic", "y.zip", "z.tic", "z1.zip", "z2.zip"}) kztest::WriteFile(Files(n), n);
  Attach("99:1/1", Files("x.tic") + " " + hostFile, 0, "TIC");
  Attach("99:1/1", Files("y.tic") + " " + Files("y.zip"), 0);
  Attach("99:1/1", Files("z.tic") + " " + Files("z1.zip") + " " + Files("z2.zip"), 0, "tic");
  line.RemoteAddrList = "99:1/1";
  TStrList* list = nullptr;
  ASSERT_EQ(AddSessionAttaches(list, line), 3);
  EXPECT_EQ(Keys(list), (std::vector<std::string>{hostFile, Files("x.tic"), Files("y.tic"), Files("y.zip"),
                                                  Files("z1.zip"), Files("z2.zip"), Files("z.tic")}));
  std::vector<uint16_t> after;
  for (const TStrNode* n = list->Head; n != nullptr; n = n->Next) after.push_back(n->After);
  EXPECT_EQ(after, (std::vector<uint16_t>{0, 1, 0, 0, 0, 0, 2}));

  // The host file was missing: its TIC held back. The others went.
  Outcome(list, hostFile, fsMissing, 0);
  Outcome(list, Files("x.tic"), fsNoAttempt, 0);
  for (const char* n : {"y.tic", "y.zip", "z1.zip", "z2.zip", "z.tic"}) Outcome(list, Files(n), fsSent, 100);
  FinishSessionOutbound(line, list);
  const auto fat = ReadEntries<TFatQueRec>(net.sys + "/" + kFatQueueFile);
  ASSERT_EQ(fat.size(), 3u);
  EXPECT_EQ(fat[0].Status, kQueLive);
  EXPECT_EQ(fat[0].Flags & (kMailLocked | kMailSent), 0u);
  EXPECT_TRUE(fs::exists(Files("x.tic")));
  EXPECT_EQ(fat[1].Status, kQueDeleted);
  EXPECT_EQ(fat[2].Status, kQueDeleted);
  EXPECT_FALSE(fs::exists(Files("z.tic")));
  EXPECT_TRUE(fs::exists(Files("z1.zip")));
  DisposeStrList(list);
}

// An attach entry is settled file by file, after a session that ended (the
// remote hung up) and from the record of a killed one alike: a file that
// went is done with and never offered again, the entry keeps only what is
// left, and a TIC still goes only behind the files left with it. The next
// session sends the rest, and the entries end Sent.
TEST_F(SessOut, AnAttachEntryIsSettledFileByFile) {
  const struct Case {
    const char* files;  // the entry's files, in FILES or the host's file area
    uint32_t flags;
    const char* tag;
    std::vector<const char*> went;  // what the remote confirmed
    const char* left;               // what the entry lists afterwards
    std::vector<uint16_t> after;    // the next session's list: how many files each item waits for
    std::vector<const char*> gone;  // deleted by the end
    std::vector<const char*> empty; // emptied by the end
  } cases[] = {
      // The file went, its TIC did not: only the TIC is left.
      {"a.zip a.tic", 0, "TIC", {"a.zip"}, "a.tic", {0}, {"a.tic"}, {}},
      {"h.tic QO:\\FILE\\AREA(1)\\H.BIN", 0, "TIC", {"QO:\\FILE\\AREA(1)\\H.BIN"}, "h.tic", {0}, {"h.tic"}, {}},
      // Two archives, one went: the TIC waits for the other.
      {"z.tic z1.zip z2.zip", 0, "TIC", {"z1.zip"}, "z.tic z2.zip", {0, 1}, {"z.tic"}, {}},
      // Nothing went: the entry is as it was.
      {"n.zip n.tic", 0, "TIC", {}, "n.zip n.tic", {0, 1}, {"n.tic"}, {}},
      // A file that went is deleted at once when the entry asks so.
      {"k1.bin k2.bin", kMailKillFile, "", {"k1.bin"}, "k2.bin", {0}, {"k1.bin", "k2.bin"}, {}},
      // The files of a netmail attach are emptied as the message asked.
      {"t1.bin t2.bin", kMailTrunc, kNetmailAttachTag, {"t1.bin"}, "t2.bin", {0}, {}, {"t1.bin", "t2.bin"}},
  };
  // A host file is named as it is; it is never deleted here.
  const auto path = [&](const std::string& name) { return name.rfind("QO:", 0) == 0 ? name : Files(name); };
  const auto listed = [&](const char* words) {
    std::string out;
    for (std::string rest = words; !rest.empty();) {
      const size_t sp = rest.find(' ');
      out += (out.empty() ? "" : " ") + path(rest.substr(0, sp));
      rest = sp == std::string::npos ? "" : rest.substr(sp + 1);
    }
    return out;
  };
  for (const bool killed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(killed ? "from the record: " : "in the session: ") + c.files);
      fs::remove(net.sys + "/" + kFatQueueFile);
      std::vector<std::string> names;
      for (std::string rest = c.files; !rest.empty();) {
        const size_t sp = rest.find(' ');
        names.push_back(rest.substr(0, sp));
        rest = sp == std::string::npos ? "" : rest.substr(sp + 1);
      }
      for (const std::string& n : names)
        if (path(n) == Files(n)) kztest::WriteFile(Files(n), "bytes of " + n);
      Attach("99:1/1", listed(c.files), c.flags, c.tag);
      line.RemoteAddrList = "99:1/1";
      TStrList* list = nullptr;
      ASSERT_EQ(AddSessionAttaches(list, line), 1);
      if (killed) {
        for (const char* w : c.went) {
          const bool local = path(w) == Files(w);
          std::string why;
          ASSERT_TRUE(AppendSentRecord(SessionSentRecordPath(line.Cfg.WorkPath.str(), 5),
                                       {path(w), "", local ? fs::file_size(Files(w)) : 1000, 100,
                                        local ? IdentityOf(Files(w)) : TFileIdentity{}},
                                       why))
              << why;
        }
        ASSERT_TRUE(ReleaseInterruptedSession(line));
      } else {
        for (const char* w : c.went) Outcome(list, path(w), fsSent, 100);
        FinishSessionOutbound(line, list);
      }
      DisposeStrList(list);
      auto fat = ReadEntries<TFatQueRec>(net.sys + "/" + kFatQueueFile);
      ASSERT_EQ(fat.size(), 1u);
      EXPECT_EQ(fat[0].Status, kQueLive);
      EXPECT_EQ(fat[0].Flags & (kMailLocked | kMailSent), 0u);
      EXPECT_EQ(fat[0].Files.str(), listed(c.left));
      for (const std::string& n : names) {
        if (path(n) != Files(n)) continue;
        const bool wentNow = std::count(c.went.begin(), c.went.end(), n) != 0;
        const bool gone = wentNow && std::count(c.gone.begin(), c.gone.end(), n) != 0;
        const bool empty = wentNow && std::count(c.empty.begin(), c.empty.end(), n) != 0;
        EXPECT_EQ(fs::exists(Files(n)), !gone) << n;
        if (!gone) {
          EXPECT_EQ(kztest::ReadFile(Files(n)), empty ? "" : "bytes of " + n) << n;
        }
      }
      if (!c.went.empty()) {
        EXPECT_TRUE(Logged("partly sent; still to go: " + listed(c.left)));
      }

      // The next session: only what was left, in its order.
      ASSERT_EQ(AddSessionAttaches(list, line), 1);
      std::vector<std::string> keys;
      std::vector<uint16_t> after;
      for (const TStrNode* n = list->Head; n != nullptr; n = n->Next) {
        keys.push_back(Base(n->KeyStr()));
        after.push_back(n->After);
      }
      EXPECT_EQ(after, c.after);
      for (const std::string& k : keys) EXPECT_EQ(std::count(c.went.begin(), c.went.end(), k), 0) << k << " again";
      for (const std::string& k : keys) Outcome(list, path(k), fsSent, 100);
      FinishSessionOutbound(line, list);
      DisposeStrList(list);
      fat = ReadEntries<TFatQueRec>(net.sys + "/" + kFatQueueFile);
      EXPECT_EQ(fat[0].Status, kQueDeleted);
      EXPECT_EQ(fat[0].Flags & (kMailLocked | kMailSent), kMailSent);
      for (const std::string& n : names) {
        if (path(n) != Files(n)) continue;
        const bool gone = std::count(c.gone.begin(), c.gone.end(), n) != 0;
        const bool empty = std::count(c.empty.begin(), c.empty.end(), n) != 0;
        EXPECT_EQ(fs::exists(Files(n)), !gone) << n;
        if (!gone) {
          EXPECT_EQ(kztest::ReadFile(Files(n)), empty ? "" : "bytes of " + n) << n;
        }
      }
    }
  }
}

// Two entries of one attach group share a KillFile file: the one that went
// leaves it for the other, and the other, once it went too, deletes it.
TEST_F(SessOut, AKillFileSharedInAnAttachGroupWaitsForTheGroup) {
  kztest::WriteFile(Files("s.bin"), "shared");
  TAttachGroup group;
  for (const char* to : {"99:1/1", "99:1/2"}) {
    TFatQueRec r{};
    r.Dest = StrToAddr(to);
    r.Flags = kMailKillFile;
    r.Files.assign(Files("s.bin"));
    r.Mark = kQueMark;
    ASSERT_TRUE(AddFatQueEntry(r, &group));
  }
  for (const char* to : {"99:1/1", "99:1/2"}) {
    SCOPED_TRACE(to);
    line.RemoteAddrList = to;
    TStrList* list = nullptr;
    ASSERT_EQ(AddSessionAttaches(list, line), 1);
    Outcome(list, Files("s.bin"), fsSent, 100);
    FinishSessionOutbound(line, list);
    DisposeStrList(list);
    EXPECT_EQ(fs::exists(Files("s.bin")), std::string(to) == "99:1/1");
  }
  auto fat = ReadEntries<TFatQueRec>(net.sys + "/" + kFatQueueFile);
  ASSERT_EQ(fat.size(), 2u);
  for (const auto& e : fat) EXPECT_EQ(e.Flags & kMailSent, kMailSent);
}

TEST(SessOutList, WasFileSentRules) {
  TStrList* list = nullptr;
  struct Row {
    const char* key;
    uint16_t status;
    int32_t cps;
    bool sent;
  } rows[] = {
      {"#/w/a.pkt", fsSent, 900, true},   {"/o/b.mo1", fsSent, 0, false},    {"/o/c.mo1", fsSkipped, 0, false},
      {"/o/d.mo1", fsMissing, 0, false},  {"/o/e.mo1", fsAborted, 10, false}, {"/o/f.mo1", fsFailed, 0, false},
      {"/o/g.mo1", fsNoAttempt, 0, false}, {"/o/h.mo1", fsLocked, 0, false},
  };
  for (const Row& r : rows) {
    TStrNode* n = StrListAdd(StrNewCopy(r.key), list, nullptr, nullptr, 0);
    ASSERT_NE(n, nullptr);
    n->Word2 = r.status;
    n->Tag = r.cps;
  }
  for (const Row& r : rows) {
    std::string path = r.key[0] == '#' ? r.key + 1 : r.key;
    EXPECT_EQ(WasFileSent(path, list), r.sent) << r.key;
    for (char& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(WasFileSent(path, list), r.sent) << "upper-cased " << r.key;
  }
  EXPECT_FALSE(WasFileSent("/o/none", list));
  EXPECT_FALSE(WasFileSent("/o/b.mo1", nullptr));
  DisposeStrList(list);
}

TEST_F(SessOut, FinishSettlesBundlesAttachesAndStoredMessages) {
  Bundle("99:1/1", "KILL.MO1", kMailKillFile);
  Bundle("99:1/1", "ABORT.MO1", kMailKillFile);
  Bundle("99:1/1", "TRUNC.MO1", kMailTrunc);
  Bundle("99:1/1", "OTHER.MO1", kMailKillFile);
  auto mail = ReadEntries<TMailQueRec>(net.sys + "/" + kMailQueueFile);
  mail[3].Flags |= kMailLocked;  // another line's session
  mail[3].Line = 6;
  WriteEntries(net.sys + "/" + kMailQueueFile, mail);
  kztest::WriteFile(Files("a.zip"), "zip");
  kztest::WriteFile(Files("a.tic"), "tic");
  Attach("99:1/1", Files("a.zip") + " " + Files("a.tic"), kMailKillFile, "TIC");
  net.WriteMsg("1.MSG", kAttrLocal | kAttrKillSent, 1, 1);
  net.WriteMsg("2.MSG", kAttrLocal, 1, 1);
  LoggedScanner scanner(1, net.cfg);
  TNetScanStats stats;
  ASSERT_TRUE(scanner.ScanMsgDir(stats));

  // The netmail packet as the packer leaves it: entries locked, named packet in OUT.
  const std::string outDir = SessionOutDir(line.Cfg.WorkPath.str(), 5);
  EXPECT_EQ(outDir, net.root / "OUT5/");
  fs::create_directories(outDir);
  kztest::WriteFile(outDir + "0000ABCD.PKT", "packet");
  kztest::WriteFile(outDir + "DEADBEEF.PKT", "leftover");
  auto netq = net.Queue();
  for (auto& r : netq) {
    r.Flags |= kMailLocked;
    r.Line = 5;
    r.PktFile.assign("0000ABCD.PKT");
  }
  net.WriteQueue(netq);

  line.RemoteAddrList = "99:1/1";
  line.VerboseLog = true;
  TStrList* list = nullptr;
  ASSERT_EQ(AddSessionBundles(true, list, 5, true, false, "99:1/1", line.Cfg.EchoOutPath.str()), 3);
  ASSERT_EQ(AddSessionAttaches(list, line), 1);
  StrListAdd(StrNewCopy("#" + outDir + "0000ABCD.PKT"), list, nullptr, nullptr, 0);
  Outcome(list, Out("KILL.MO1"), fsSent, 1200);
  Outcome(list, Out("ABORT.MO1"), fsAborted, 0);
  Outcome(list, Out("TRUNC.MO1"), fsSent, 800);
  Outcome(list, Files("a.zip"), fsSent, 700);
  Outcome(list, Files("a.tic"), fsSent, 50);
  Outcome(list, "#" + outDir + "0000ABCD.PKT", fsSent, 300);
  FinishSessionOutbound(line, list);
  EXPECT_FALSE(line.SessionSentMail) << "the aborted bundle was left";

  EXPECT_FALSE(fs::exists(Out("KILL.MO1")));
  EXPECT_TRUE(fs::exists(Out("ABORT.MO1")));
  EXPECT_EQ(fs::file_size(Out("TRUNC.MO1")), 0u);
  EXPECT_TRUE(fs::exists(Out("OTHER.MO1")));
  EXPECT_TRUE(fs::exists(Files("a.zip")));
  EXPECT_FALSE(fs::exists(Files("a.tic")));
  EXPECT_FALSE(fs::exists(outDir + "0000ABCD.PKT"));
  EXPECT_FALSE(fs::exists(outDir + "DEADBEEF.PKT"));
  EXPECT_TRUE(Logged("Delete File: " + Out("KILL.MO1")));
  EXPECT_TRUE(Logged("Truncate File: " + Out("TRUNC.MO1")));
  EXPECT_TRUE(Logged("Attach Queue Flags: 00000020 DAddr: 99:1/1"));
  EXPECT_TRUE(Logged("Delete File: " + Files("a.tic")));
  EXPECT_TRUE(Logged("Delete File: " + outDir + "DEADBEEF.PKT"));
  EXPECT_TRUE(Logged("Msg Deleted: " + net.netmail + "/1.MSG"));

  mail = ReadEntries<TMailQueRec>(net.sys + "/" + kMailQueueFile);
  EXPECT_EQ(mail[0].Status, kQueDeleted);
  EXPECT_NE(mail[0].Flags & kMailSent, 0u);
  EXPECT_NE(mail[0].SentDate, 0u);
  EXPECT_EQ(mail[1].Status, kQueLive);
  EXPECT_EQ(mail[1].Flags & (kMailLocked | kMailSent), 0u);
  EXPECT_EQ(mail[2].Status, kQueDeleted);
  EXPECT_EQ(mail[3].Status, kQueLive);
  EXPECT_EQ(mail[3].Flags & kMailLocked, kMailLocked) << "another line's entry was touched";
  auto fat = ReadEntries<TFatQueRec>(net.sys + "/" + kFatQueueFile);
  EXPECT_EQ(fat[0].Status, kQueDeleted);
  EXPECT_EQ(fat[0].Flags & (kMailLocked | kMailSent), kMailSent);

  // Stored messages: Sent attribute, Kill/Sent deletes the file.
  netq = net.Queue();
  for (const auto& r : netq) {
    EXPECT_EQ(r.Status, kQueDeleted) << r.MsgNum;
    EXPECT_EQ(r.Flags & (kMailLocked | kMailSent), kMailSent);
  }
  EXPECT_FALSE(fs::exists(net.netmail + "/1.MSG"));
  const std::string msg2 = kztest::ReadFile(net.netmail + "/2.MSG");
  ASSERT_GE(msg2.size(), 190u);
  uint16_t attr = 0;
  std::memcpy(&attr, msg2.data() + 186, 2);
  EXPECT_EQ(attr, kAttrLocal | kAttrSent);
  DisposeStrList(list);
}

// A bundle is delivered only when it went: one the remote skipped stays
// queued and whole whatever its tag; one queued without KillFile or Trunc
// that went is Sent (and kept), so it is not offered again.
TEST_F(SessOut, BundlesAreSentOnlyWhenTheyWent) {
  const struct {
    const char* name;
    uint32_t flags;
    uint16_t status;
    int32_t cps;
    bool sent;      // the entry is Sent afterwards
    const char* file;  // the file afterwards: "whole", "empty" or "gone"
  } rows[] = {
      {"KILL.MO1", kMailKillFile, fsSent, 900, true, "gone"},
      {"KILLSKIP.MO1", kMailKillFile, fsSkipped, 0, false, "whole"},
      {"TRUNC.MO1", kMailTrunc, fsSent, 900, true, "empty"},
      {"TRUNCSKP.MO1", kMailTrunc, fsSkipped, 0, false, "whole"},
      {"PLAIN.MO1", 0, fsSent, 900, true, "whole"},
      {"PLAINSKP.MO1", 0, fsSkipped, 0, false, "whole"},
      {"PLAINFLD.MO1", 0, fsFailed, 0, false, "whole"},
  };
  for (const auto& r : rows) Bundle("99:1/1", r.name, r.flags);
  TStrList* list = nullptr;
  ASSERT_EQ(AddSessionBundles(true, list, 5, true, false, "99:1/1", line.Cfg.EchoOutPath.str()), 7);
  for (const auto& r : rows) Outcome(list, Out(r.name), r.status, r.cps);
  FinishSessionOutbound(line, list);
  DisposeStrList(list);
  const auto mail = ReadEntries<TMailQueRec>(net.sys + "/" + kMailQueueFile);
  ASSERT_EQ(mail.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    const auto& r = rows[i];
    EXPECT_EQ((mail[i].Flags & kMailSent) != 0, r.sent) << r.name;
    EXPECT_EQ(mail[i].Status, r.sent ? kQueDeleted : kQueLive) << r.name;
    EXPECT_EQ(mail[i].Flags & kMailLocked, 0u) << r.name;
    const std::string want = r.file;
    if (want == "gone") {
      EXPECT_FALSE(fs::exists(Out(r.name))) << r.name;
    } else {
      ASSERT_TRUE(fs::exists(Out(r.name))) << r.name;
      EXPECT_EQ(fs::file_size(Out(r.name)), want == "empty" ? 0u : std::string("bundle ").size() + strlen(r.name))
          << r.name;
    }
  }
}

// A session killed before its after-send pass leaves no list: its bundles
// are Sent only where the file shows it went (a KillFile one deleted, a Trunc
// one emptied); a bundle without either waits for the next session. So too
// when the line's record names other files the remote confirmed.
TEST_F(SessOut, AnInterruptedSessionsBundlesAreJudgedByTheirFiles) {
  for (const bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "with a record of another file" : "without a record");
    const std::string n = recorded ? "2" : "1";
    Bundle("99:1/1", "KILLED.MO" + n, kMailKillFile);
    Bundle("99:1/1", "KILLKEPT.MO" + n, kMailKillFile);
    Bundle("99:1/1", "EMPTIED.MO" + n, kMailTrunc);
    Bundle("99:1/1", "PLAIN.MO" + n, 0);
    // The second pass finds the first one's two bundles that did not go
    // (KILLKEPT, PLAIN) still queued beside its own four.
    TStrList* list = nullptr;
    ASSERT_EQ(AddSessionBundles(true, list, 5, true, false, "99:1/1", line.Cfg.EchoOutPath.str()), recorded ? 6 : 4);
    DisposeStrList(list);
    fs::remove(Out("KILLED.MO" + n));
    fs::resize_file(Out("EMPTIED.MO" + n), 0);
    if (recorded) {
      kztest::WriteFile(Files("OTHER.BIN"), "other");
      std::string why;
      ASSERT_TRUE(AppendSentRecord(SessionSentRecordPath(line.Cfg.WorkPath.str(), 5), {Files("OTHER.BIN"), "", 5, 9, {}},
                                   why))
          << why;
    }
    ASSERT_TRUE(ReleaseInterruptedSession(line));
    for (const auto& r : ReadEntries<TMailQueRec>(net.sys + "/" + kMailQueueFile)) {
      const std::string name = r.BundleName.str();
      const bool sent = name.rfind("KILLED", 0) == 0 || name.rfind("EMPTIED", 0) == 0;
      EXPECT_EQ((r.Flags & kMailSent) != 0, sent) << name;
      EXPECT_EQ(r.Flags & kMailLocked, 0u) << name;
    }
  }
}

// A record of what the remote confirmed acts only on the files of the line's
// own session: a damaged or planted one naming files elsewhere (absolute
// paths, "../" out of a folder of the line, a file list or a session folder
// that is not the line's own) leaves them as they are, and says so.
TEST_F(SessOut, ARecordNamingFilesOutsideTheLinesFoldersLeavesThemAlone) {
  const std::string elsewhere = net.root / "ELSE/";
  const char* victims[] = {"kill", "trunc", "session", "up", "dotdot", "listed"};
  for (const char* v : victims) kztest::WriteFile(elsewhere + v, std::string("keep ") + v);
  kztest::WriteFile(elsewhere + "list.FAT", "#" + elsewhere + "listed\r\n");
  // The line's OUT folder is a link to another folder of files.
  fs::create_directories(elsewhere + "out");
  kztest::WriteFile(elsewhere + "out/other.pkt", "not the line's");
  fs::create_directory_symlink(elsewhere + "out", net.root / "OUT5");
  // One file of the line's own that the record may still settle.
  kztest::WriteFile(Out("GONE.MO1"), "went");

  const std::string record = SessionSentRecordPath(line.Cfg.WorkPath.str(), 5);
  const std::vector<TSentItem> planted = {
      {elsewhere + "list.FAT", kFileListTag, 0, 0, {}},
      {elsewhere + "kill", "OK2KILL", 5, 9, {}},
      {elsewhere + "trunc", "OK2TRUNC", 5, 9, {}},
      {"#" + elsewhere + "session", "", 5, 9, {}},
      {"#" + std::string(net.root / "OUT5/../ELSE/up"), "", 5, 9, {}},
      {std::string(net.root / "FILES/../ELSE/dotdot"), "OK2KILL", 5, 9, {}},
      {elsewhere + "listed", "OK2KILL", 5, 9, {}},
      {Out("GONE.MO1"), "OK2KILL", 4, 9, {}},
  };
  for (const TSentItem& it : planted) {
    std::string why;
    ASSERT_TRUE(AppendSentRecord(record, it, why)) << why;
  }
  ReleaseInterruptedSession(line);
  for (const char* v : victims) EXPECT_EQ(kztest::ReadFile(elsewhere + v), std::string("keep ") + v) << v;
  EXPECT_EQ(kztest::ReadFile(elsewhere + "list.FAT"), "#" + elsewhere + "listed\r\n");
  EXPECT_EQ(kztest::ReadFile(elsewhere + "out/other.pkt"), "not the line's");
  EXPECT_FALSE(fs::exists(Out("GONE.MO1"))) << "the line's own confirmed file was kept";
  EXPECT_TRUE(Logged("names a file list outside this line's work folder, left alone: " + elsewhere + "list.FAT"));
  for (const char* v : {"kill", "trunc", "listed"})
    EXPECT_TRUE(Logged("names a file outside this line's session, left alone: " + elsewhere + v)) << v;
  EXPECT_TRUE(Logged("is not a folder of this user"));
}

TEST_F(SessOut, EverythingDeliveredSetsSessionSentMail) {
  Bundle("99:1/1", "KILL.MO1", kMailKillFile);
  TStrList* list = nullptr;
  ASSERT_EQ(AddSessionBundles(true, list, 5, true, false, "99:1/1", line.Cfg.EchoOutPath.str()), 1);
  Outcome(list, Out("KILL.MO1"), fsSent, 1000);
  FinishSessionOutbound(line, list);
  EXPECT_TRUE(line.SessionSentMail);
  StrListAdd(StrNewCopy("/x/y"), list, nullptr, nullptr, 0)->Word2 = fsFailed;
  FinishSessionOutbound(line, list);
  EXPECT_FALSE(line.SessionSentMail);
  DisposeStrList(list);
}

TEST_F(SessOut, AttachWordsAreTakenOnlyFromTheSuitesDirectories) {
  kztest::WriteFile(Files("ok.zip"), "ok");
  kztest::WriteFile(net.root / "ELSE/secret", "secret");
  fs::create_symlink(net.root / "ELSE/secret", Files("link.zip"));
  fs::create_directories(Files("sub"));
  fs::create_directory_symlink(net.root / "ELSE", Files("dirlink"));
  const auto dirs = AttachDirs(line.Cfg);
  struct Row {
    std::string word;
    TAttachCheck want;
  } rows[] = {
      {Files("ok.zip"), TAttachCheck::Accepted},
      {Files("sub/../ok.zip"), TAttachCheck::Accepted},
      {Files("none.zip"), TAttachCheck::Missing},
      {Files("link.zip"), TAttachCheck::Refused},
      {Files("dirlink/secret"), TAttachCheck::Refused},
      {Files("../ELSE/secret"), TAttachCheck::Refused},
      {net.root / "ELSE/secret", TAttachCheck::Refused},
      {"/etc/passwd", TAttachCheck::Refused},
      {"ok.zip", TAttachCheck::Refused},
      {"qo:\\conf(1)\\message(2)\\attach", TAttachCheck::Refused},
      {Files("sub"), TAttachCheck::Refused},
      {net.root / "FILES", TAttachCheck::Refused},
  };
  for (const Row& r : rows) {
    std::string path;
    EXPECT_EQ(CheckAttachWord(r.word, dirs, path), r.want) << r.word;
    if (r.want == TAttachCheck::Accepted) {
      EXPECT_EQ(path, Files("ok.zip"));
    }
  }
}

}  // namespace

namespace {

size_t CountOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(SessOut, StoredMessagesGoIntoOnePacketWhole) {
  const std::string longText = [] {
    std::string t;
    for (int i = 0; t.size() < 40000; ++i) t += "Line " + std::to_string(i) + " of a long stored message.\r";
    return t;
  }();
  net.WriteMsg("7.MSG", kAttrLocal, 1, 1, {"MSGID: 99:1/7 12345678"}, "Short");
  {
    TFidoMsgHeader h{};
    SetFidoMsgField(h.FromName, sizeof h.FromName, "far sender");
    SetFidoMsgField(h.ToName, sizeof h.ToName, "Sys Op");
    SetFidoMsgField(h.Subject, sizeof h.Subject, Files("a.zip") + " " + Files("b.zip"));
    SetFidoMsgField(h.DateTime, sizeof h.DateTime, "02 Mar 26  10:00:00");
    h.DestNet = 1;
    h.DestNode = 1;
    h.OrigNet = 2;
    h.OrigNode = 3;
    h.Attribute = kAttrLocal | kAttrFileAttached;
    kztest::WriteFile(net.netmail + "/8.MSG",
                      std::string(reinterpret_cast<const char*>(&h), sizeof h) + longText + std::string(1, '\0'));
  }
  TPktTarget t;
  t.WorkDir = net.root / "OUT5/";
  fs::create_directories(t.WorkDir);
  t.OwnAddress = StrToFullAddr("99:9/9@testnet");
  t.PktDest = StrToAddr("99:1/1");
  t.Dest = StrToAddr("99:1/1");
  t.Orig = StrToAddr("99:9/9");
  t.Password = "SECRET12345";
  std::string pkt;
  ASSERT_EQ(AddMsgFileToPkt(t, net.netmail + "/7.MSG", pkt), 0);
  ASSERT_FALSE(pkt.empty());
  EXPECT_EQ(fs::path(pkt).parent_path(), fs::path(t.WorkDir).parent_path());
  const std::string first = pkt;
  t.Via = true;
  t.Orig = StrToAddr("99:2/3");
  ASSERT_EQ(AddMsgFileToPkt(t, net.netmail + "/8.MSG", pkt), 0);
  EXPECT_EQ(pkt, first) << "the second message opened a packet of its own";
  EXPECT_NE(AddMsgFileToPkt(t, net.netmail + "/99.MSG", pkt), 0);

  const std::string bytes = kztest::ReadFile(pkt);
  ASSERT_GT(bytes.size(), 58u + 40000u);
  EXPECT_EQ(bytes.substr(26, 8), "SECRET12");
  EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string(2, '\0'));
  // The second message follows the first one's closing NUL directly.
  const size_t end1 = bytes.find('\0', bytes.find("Body text"));
  ASSERT_NE(end1, std::string::npos);
  EXPECT_EQ(bytes.substr(end1 + 1, 2), std::string("\x02\0", 2)) << "a closing word was left between the messages";
  EXPECT_EQ(CountOf(bytes, longText), 1u) << "the long text was cut";
  EXPECT_EQ(CountOf(bytes, "\x01MSGID: 99:1/7 12345678"), 1u);
  EXPECT_EQ(CountOf(bytes, "\x01Via Vantorim Ravelo/Win/Brakken5! v3.0pr (99:9/9@testnet) "), 1u);
  EXPECT_LT(bytes.find("Body text"), bytes.find("\x01Via")) << "Via on the wrong message";
  EXPECT_EQ(CountOf(bytes, std::string("a.zip b.zip") + '\0'), 1u) << "attach subject keeps directories";
  EXPECT_EQ(CountOf(bytes, "--- "), 0u) << "a tear line was added to a stored message";
}

}  // namespace

namespace {

class SessPack : public SessOut {
 protected:
  void SetUp() override {
    SessOut::SetUp();
    fs::create_directories(net.root / "SEMA");
    line.Cfg.SemaphorePath.assign(net.root / "SEMA/");
    line.RemoteAddrList = "99:1/1";
    line.OwnAkaList = "99:9/9";
    line.OwnAddress = StrToFullAddr("99:9/9@testnet");
    line.RemoteHexName = "00010001";
    line.SessionPassword = "pw";
  }
  // Stored messages from 99:9/9 to 99:1/1, queued by the netmail scanner;
  // Flags adds outbound flags to the entry of each number.
  void Queue(const std::vector<std::pair<std::string, uint32_t>>& msgs) {
    int n = 1;
    for (const auto& [subject, flags] : msgs) {
      (void)flags;
      net.WriteMsg(std::to_string(n++) + ".MSG", kAttrLocal, 1, 1, {}, subject);
    }
    LoggedScanner scanner(1, net.cfg);
    TNetScanStats stats;
    ASSERT_TRUE(scanner.ScanMsgDir(stats)) << scanner.All();
    auto q = net.Queue();
    ASSERT_EQ(q.size(), msgs.size());
    for (auto& r : q) {
      r.Flags |= msgs[static_cast<size_t>(r.MsgNum - 1)].second;
      r.Files.assign(msgs[static_cast<size_t>(r.MsgNum - 1)].first);
    }
    net.WriteQueue(q);
  }
  // One whole session: pack, every item delivered (or none reached), after-send pass.
  int32_t Session(bool deliver = true) {
    TStrList* list = nullptr;
    int32_t attaches = 0;
    const int32_t packed = PackSessionNetmail(list, line, attaches);
    for (TStrNode* n = list != nullptr ? list->Head : nullptr; n != nullptr; n = n->Next) {
      n->Word2 = deliver ? fsSent : fsNoAttempt;
      n->Tag = deliver ? 1000 : 0;
    }
    FinishSessionOutbound(line, list);
    DisposeStrList(list);
    return packed;
  }
};

// Requests go into the remote's .REQ; an attach goes only with every one of
// its files accepted and present: one with a refused or missing file stays
// queued, unlocked, with an error line in every session.
TEST_F(SessPack, RequestsAttachesAndTheSemaphore) {
  kztest::WriteFile(Files("ok.zip"), "ok");
  kztest::WriteFile(Files("ok2.zip"), "ok2");
  kztest::WriteFile(net.root / "ELSE/secret", "secret");
  fs::create_symlink(net.root / "ELSE/secret", Files("link.zip"));
  Queue({{"one.zip two.zip", kMailFileReq},
         {"three.zip four.zip", kMailUpdateReq},
         {Files("ok.zip"), kMailFileAttach | kMailKillFile},
         {Files("ok2.zip") + " " + Files("gone.zip"), kMailFileAttach | kMailKillFile},
         {net.root / "ELSE/secret", kMailFileAttach | kMailKillFile},
         {Files("link.zip"), kMailFileAttach | kMailKillFile}});
  TStrList* list = nullptr;
  int32_t attaches = -1;
  ASSERT_EQ(PackSessionNetmail(list, line, attaches), 3);
  EXPECT_EQ(attaches, 1);
  const auto keys = Keys(list);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].substr(0, 1 + (net.root / "OUT5/").size()), "#" + (net.root / "OUT5/"));
  EXPECT_EQ(keys[1], Files("ok.zip"));
  EXPECT_EQ(list->Tail->DataStr(), "OK2KILL");
  EXPECT_EQ(kztest::ReadFile(net.root / "WORK/00010001.REQ"), "one.zip\r\ntwo.zip\r\nthree.zip four.zip\r\n");
  EXPECT_TRUE(fs::exists(net.root / "SEMA/%NETBUSY.5"));
  EXPECT_TRUE(Logged("! Attach refused (not a file of the inbound, files or outbound directory): " +
                     (net.root / "ELSE/secret")));
  EXPECT_TRUE(Logged("! Attach refused (not a file of the inbound, files or outbound directory): " + Files("link.zip")));
  EXPECT_TRUE(Logged("! Attach missing: " + Files("gone.zip")));
  for (int n : {4, 5, 6})
    EXPECT_TRUE(Logged("! Netmail #" + std::to_string(n) + " to 99:1/1 kept in the queue: its attached file cannot be sent"))
        << n;
  for (const auto& r : net.Queue()) {
    if (r.MsgNum <= 3) {
      EXPECT_EQ(r.Flags & kMailLocked, kMailLocked) << r.MsgNum;
      EXPECT_EQ(r.Line, 5);
      EXPECT_EQ("#" + (net.root / "OUT5/") + r.PktFile.str(), keys[0]);
    } else {
      EXPECT_EQ(r.Flags & kMailLocked, 0u) << r.MsgNum;
    }
  }
  EXPECT_EQ(CountSessionNetmail(line), 3) << "the kept ones are still due";

  // Delivered (the request file too, as the session sends it).
  StrListAdd(StrNewCopy(net.root / "WORK/00010001.REQ"), list, nullptr, nullptr, 0);
  for (TStrNode* n = list->Head; n != nullptr; n = n->Next) {
    n->Word2 = fsSent;
    n->Tag = 500;
  }
  FinishSessionOutbound(line, list);
  DisposeStrList(list);
  for (const auto& r : net.Queue()) {
    if (r.MsgNum <= 3) {
      EXPECT_EQ(r.Status, kQueDeleted) << r.MsgNum;
      EXPECT_EQ(r.Flags & (kMailLocked | kMailSent), kMailSent) << r.MsgNum;
    } else {
      EXPECT_EQ(r.Status, kQueLive) << r.MsgNum;
      EXPECT_EQ(r.Flags & (kMailLocked | kMailSent), 0u) << r.MsgNum;
    }
  }
  EXPECT_FALSE(fs::exists(Files("ok.zip"))) << "the accepted KillFile attach was kept";
  EXPECT_TRUE(fs::exists(Files("ok2.zip"))) << "the file of a netmail that never went was killed";
  EXPECT_TRUE(fs::exists(net.root / "ELSE/secret"));
  EXPECT_TRUE(fs::is_symlink(Files("link.zip")));
  EXPECT_TRUE(fs::is_empty(net.root / "OUT5"));
  EXPECT_EQ(Session(), 0) << "a message went out twice, or one whose file cannot be sent";
}

// The line's "%NETBUSY." mark lives as long as entries of the netmail queue
// are locked by the line: the after-send pass that settles them (sent or
// released) ends it, not the line's next reset, so a netmail scan right after
// the call finds the queue free. An entry still locked, or a queue that
// cannot be read, keeps it; another owner's mark is never touched.
TEST_F(SessPack, TheNetBusyMarkEndsWhenTheLinesEntriesAreSettled) {
  const fs::path mark = net.root / "SEMA/%NETBUSY.5";
  const fs::path other = net.root / "SEMA/%NETBUSY.3";
  const std::string queue = net.sys + "/" + kNetQueueFile;
  enum class End { Delivered, Failed, Relocked, Unreadable, Killed };
  struct Case {
    const char* name;
    End end;
    bool markAfter;      // right after the session's pass
    uint32_t flagsAfter; // of every entry after it (Locked|Sent)
    const char* logged;
  };
  const Case cases[] = {
      {"delivered", End::Delivered, false, kMailSent, nullptr},
      {"nothing went", End::Failed, false, 0, nullptr},
      {"an entry locked again", End::Relocked, true, 0, " kept: netmail #1 is still locked by this line"},
      {"queue unreadable", End::Unreadable, true, kMailLocked, " kept: the netmail queue cannot be read"},
      {"session killed", End::Killed, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(net.root / "OUT5");
    fs::remove(queue);
    for (int n : {1, 2}) fs::remove(net.netmail + "/" + std::to_string(n) + ".MSG");
    SetUp();
    kztest::WriteFile(other, "\r\n");
    Queue({{"Hello", 0}, {"Again", 0}});
    TStrList* list = nullptr;
    int32_t attaches = 0;
    ASSERT_EQ(PackSessionNetmail(list, line, attaches), 2);
    ASSERT_TRUE(fs::exists(mark));
    for (TStrNode* n = list->Head; n != nullptr; n = n->Next) {
      n->Word2 = c.end == End::Delivered ? fsSent : fsNoAttempt;
      n->Tag = c.end == End::Delivered ? 1000 : 0;
    }
    const fs::path aside = net.root / "queue.aside";
    line.StepHook = [&](const char* step) {
      if (c.end == End::Relocked && std::string(step) == "netmail") {
        // After the netmail pass an entry is locked by this line again (as a
        // rewrite that did not land would leave it).
        auto q = net.Queue();
        q[0].Flags |= kMailLocked;
        q[0].Line = 5;
        net.WriteQueue(q);
      } else if (c.end == End::Unreadable && std::string(step) == "out directory") {
        fs::rename(queue, aside);
        fs::create_directory(queue);
      }
    };
    if (c.end == End::Killed)
      ReleaseInterruptedSession(line);
    else
      FinishSessionOutbound(line, list);
    DisposeStrList(list);
    line.StepHook = nullptr;
    if (c.end == End::Unreadable) {
      fs::remove(queue);
      fs::rename(aside, queue);
    }
    EXPECT_EQ(fs::exists(mark), c.markAfter);
    EXPECT_TRUE(fs::exists(other)) << "another owner's mark was removed";
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
    for (const auto& r : net.Queue()) {
      SCOPED_TRACE(r.MsgNum);
      if (c.end == End::Relocked && r.MsgNum == 1) continue;
      EXPECT_EQ(r.Flags & (kMailLocked | kMailSent), c.flagsAfter);
    }
    // What the pass could not settle, the next one (the line's restart or
    // next call) settles, and the mark goes with it.
    ReleaseInterruptedSession(line);
    EXPECT_FALSE(fs::exists(mark));
    for (const auto& r : net.Queue()) EXPECT_EQ(r.Flags & kMailLocked, 0u) << r.MsgNum;
    EXPECT_TRUE(fs::exists(other));
  }
}

// A session that breaks off during an attached file after the netmail packet
// went: the message is delivered and never packed again; the files that did
// not go wait in the attach queue for the remote, with the message's flags,
// and go (or resume) in a later session, killed or truncated then as the
// message asked, also one taken away before the session's end and put back
// later. One that went is killed or truncated at once.
TEST_F(SessPack, AnAttachWhoseFileBrokeOffIsDeliveredAndOnlyItsFileWaits) {
  struct Case {
    uint32_t flags;
    bool keptAfterwards;  // the file is there (truncated or not) once it went
    bool goneAtTheEnd;    // the file that broke off is taken away before the after-send pass
  };
  for (const Case c : {Case{kMailKillFile, false, false}, Case{kMailTrunc, true, false}, Case{kMailHold, true, false},
                       Case{kMailKillFile, false, true}}) {
    SCOPED_TRACE(MailFlagsToStr(c.flags) + (c.goneAtTheEnd ? ", taken away" : ""));
    TearDown();
    fs::remove_all(net.root / "FILES");
    fs::remove_all(net.root / "OUT5");
    for (const char* q : {kFatQueueFile, kNetQueueFile}) fs::remove(net.sys + "/" + q);
    for (int n : {1, 2}) fs::remove(net.netmail + "/" + std::to_string(n) + ".MSG");
    SetUp();
    kztest::WriteFile(Files("went.zip"), "went");
    kztest::WriteFile(Files("broke.zip"), std::string(30000, 'b'));
    Queue({{Files("went.zip") + " " + Files("broke.zip"), kMailFileAttach | c.flags}, {"Hello", 0}});

    TStrList* list = nullptr;
    int32_t attaches = 0;
    ASSERT_EQ(PackSessionNetmail(list, line, attaches), 2);
    ASSERT_EQ(attaches, 2);
    const std::string pkt = list->Head->KeyStr();
    Outcome(list, pkt, fsSent, 900);
    Outcome(list, Files("went.zip"), fsSent, 700);
    Outcome(list, Files("broke.zip"), fsFailed, 0);  // the line broke during it
    if (c.goneAtTheEnd) {
      ASSERT_TRUE(fs::remove(Files("broke.zip")));
    }
    FinishSessionOutbound(line, list);
    DisposeStrList(list);
    if (c.goneAtTheEnd) kztest::WriteFile(Files("broke.zip"), std::string(30000, 'b'));

    for (const auto& r : net.Queue()) {
      EXPECT_EQ(r.Status, kQueDeleted) << r.MsgNum;
      EXPECT_EQ(r.Flags & (kMailLocked | kMailSent), kMailSent) << r.MsgNum;
    }
    uint16_t attr = 0;
    std::memcpy(&attr, kztest::ReadFile(net.netmail + "/1.MSG").data() + 186, 2);
    EXPECT_NE(attr & kAttrSent, 0) << "the message went";
    EXPECT_EQ(fs::exists(Files("went.zip")), c.flags != kMailKillFile);
    if (c.flags == kMailTrunc) {
      EXPECT_EQ(fs::file_size(Files("went.zip")), 0u);
    }
    EXPECT_EQ(fs::file_size(Files("broke.zip")), 30000u);
    auto fat = ReadEntries<TFatQueRec>(net.sys + "/" + kFatQueueFile);
    ASSERT_EQ(fat.size(), 1u);
    EXPECT_EQ(fat[0].Status, kQueLive);
    EXPECT_EQ(fat[0].Files.str(), Files("broke.zip"));
    EXPECT_EQ(AddrToStr(fat[0].Dest), "99:1/1");
    EXPECT_EQ(fat[0].Flags & (kMailKillFile | kMailTrunc | kMailHold | kMailLocked | kMailSent), c.flags);
    EXPECT_NE(fat[0].EntryDate, 0u);

    // The next session: the text stays delivered, the file goes.
    line.Dialing = false;  // the remote calls: held entries are offered too
    list = nullptr;
    attaches = 0;
    EXPECT_EQ(PackSessionNetmail(list, line, attaches), 0) << "the message was packed again";
    ASSERT_EQ(AddSessionAttaches(list, line), 1);
    EXPECT_EQ(Keys(list), std::vector<std::string>{Files("broke.zip")});
    Outcome(list, Files("broke.zip"), fsSent, 800);
    FinishSessionOutbound(line, list);
    DisposeStrList(list);
    fat = ReadEntries<TFatQueRec>(net.sys + "/" + kFatQueueFile);
    EXPECT_EQ(fat[0].Status, kQueDeleted);
    EXPECT_EQ(fs::exists(Files("broke.zip")), c.keptAfterwards);
    if (c.flags == kMailTrunc) {
      EXPECT_EQ(fs::file_size(Files("broke.zip")), 0u);
    }
    EXPECT_EQ(Session(), 0);
  }
}

TEST_F(SessPack, AKilledSessionsPacketIsReleasedAndSentOnceLater) {
  Queue({{"Hello", 0}, {"Again", 0}});
  TStrList* list = nullptr;
  int32_t attaches = 0;
  ASSERT_EQ(PackSessionNetmail(list, line, attaches), 2);
  const std::string pkt = list->Head->KeyStr().substr(1);
  DisposeStrList(list);  // the line dies here: no after-send pass
  ASSERT_TRUE(fs::exists(pkt));
  EXPECT_TRUE(fs::is_empty(net.root / "WORK")) << "the session packet lies among the received packets";

  // The next session of the line: nothing to send yet for another remote.
  line.RemoteAddrList = "99:3/3";
  EXPECT_EQ(Session(), 0);
  EXPECT_TRUE(Logged("! Pkt was not deleted: " + fs::path(pkt).filename().string()));
  EXPECT_FALSE(fs::exists(pkt));
  for (const auto& r : net.Queue()) EXPECT_EQ(r.Flags & (kMailLocked | kMailSent), 0u);

  line.RemoteAddrList = "99:1/1";
  EXPECT_EQ(Session(false), 2) << "a session that never reached them sends them again";
  EXPECT_EQ(Session(), 2);
  EXPECT_EQ(Session(), 0);
}

// A netmail packet that went out without the remote's confirmation (the line
// broke during it or after its last byte, or our side stopped) may be held by
// the remote: it is kept as it is in the line's OUT folder and queued as an
// attach of the remote with the messages' flags, its messages count as
// handed over and are never packed again. The next session offers that very
// packet: gone whole, or skipped by a remote that holds it, it is delivered
// and deleted; cut again, it waits again. A packet the session never reached
// is dropped and its messages packed anew.
TEST_F(SessPack, APacketThatWentOutUnconfirmedGoesAgainAsItIs) {
  struct Case {
    const char* what;
    uint16_t first;   // the packet in the first session
    uint16_t second;  // the kept packet in the next one
    bool keptAfter;   // still queued after the next session
  };
  const Case cases[] = {
      {"cut after its last byte, then sent", fsFailed, fsSent, false},
      {"cut after its last byte, then skipped by a remote that holds it", fsFailed, fsSkipped, false},
      {"cut after its last byte, then cut again", fsFailed, fsFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    fs::remove_all(net.root / "OUT5");
    for (const char* q : {kFatQueueFile, kNetQueueFile}) fs::remove(net.sys + "/" + q);
    for (int n : {1, 2}) fs::remove(net.netmail + "/" + std::to_string(n) + ".MSG");
    SetUp();
    Queue({{"Hello", kMailCrash}, {"Again", 0}});
    TStrList* list = nullptr;
    int32_t attaches = 0;
    ASSERT_EQ(PackSessionNetmail(list, line, attaches), 2);
    const std::string pkt = list->Head->KeyStr().substr(1);
    const std::string bytes = kztest::ReadFile(pkt);
    Outcome(list, "#" + pkt, c.first, 0, true);
    FinishSessionOutbound(line, list);
    DisposeStrList(list);
    EXPECT_TRUE(Logged("! Netmail packet " + Base(pkt) + " (#1, #2) went out unconfirmed: the remote may hold it, "
                       "so it goes again as it is"));
    ASSERT_EQ(kztest::ReadFile(pkt), bytes) << "the packet was not kept as it is";
    for (const auto& r : net.Queue()) {
      EXPECT_EQ(r.Status, kQueDeleted) << r.MsgNum;
      EXPECT_EQ(r.Flags & (kMailLocked | kMailSent), kMailSent) << r.MsgNum;
    }
    auto fat = ReadEntries<TFatQueRec>(net.sys + "/" + kFatQueueFile);
    ASSERT_EQ(fat.size(), 1u);
    EXPECT_EQ(fat[0].Status, kQueLive);
    EXPECT_EQ(fat[0].Files.str(), pkt);
    EXPECT_EQ(fat[0].AppTag.str(), kKeptPacketTag);
    EXPECT_EQ(AddrToStr(fat[0].Dest), "99:1/1");
    EXPECT_EQ(fat[0].Flags & (kMailCrash | kMailKillFile | kMailLocked | kMailSent), kMailCrash | kMailKillFile);
    EXPECT_NE(fat[0].SentDate, 0u) << "the offer is not dated";
    // The line's next pass over its OUT folder keeps it.
    ReleaseInterruptedSession(line);
    ASSERT_TRUE(fs::exists(pkt));

    // The next session, of another line: nothing to pack, the kept packet goes.
    list = nullptr;
    attaches = 0;
    EXPECT_EQ(PackSessionNetmail(list, line, attaches), 0) << "the messages were packed again";
    ASSERT_EQ(AddSessionAttaches(list, line), 1);
    EXPECT_EQ(Keys(list), std::vector<std::string>{pkt});
    EXPECT_TRUE(list->Head->HeldBefore);
    Outcome(list, pkt, c.second, c.second == fsSent ? 900 : 0, c.second == fsFailed);
    FinishSessionOutbound(line, list);
    EXPECT_EQ(line.SessionSentMail, !c.keptAfter);
    DisposeStrList(list);
    fat = ReadEntries<TFatQueRec>(net.sys + "/" + kFatQueueFile);
    EXPECT_EQ(fat[0].Status, c.keptAfter ? kQueLive : kQueDeleted);
    EXPECT_EQ(fs::exists(pkt), c.keptAfter);
    EXPECT_EQ(Session(), 0) << "a message went out twice";
  }
  // A packet the session never reached, or one cut before its last byte
  // (the remote cannot hold it): dropped, its messages packed anew.
  for (const bool reached : {false, true}) {
    SCOPED_TRACE(reached ? "cut before its last byte" : "never reached");
    TearDown();
    fs::remove_all(net.root / "OUT5");
    for (const char* q : {kFatQueueFile, kNetQueueFile}) fs::remove(net.sys + "/" + q);
    for (int n : {1, 2}) fs::remove(net.netmail + "/" + std::to_string(n) + ".MSG");
    SetUp();
    Queue({{"Hello", 0}});
    if (reached) {
      TStrList* list = nullptr;
      int32_t attaches = 0;
      ASSERT_EQ(PackSessionNetmail(list, line, attaches), 1);
      Outcome(list, list->Head->KeyStr(), fsFailed, 0, false);
      FinishSessionOutbound(line, list);
      DisposeStrList(list);
    } else {
      EXPECT_EQ(Session(false), 1);
    }
    EXPECT_TRUE(ReadEntries<TFatQueRec>(net.sys + "/" + kFatQueueFile).empty());
    EXPECT_TRUE(fs::is_empty(net.root / "OUT5"));
    EXPECT_EQ(Session(), 1);
  }
}

// A bundle or attach that went out without the remote's confirmation is
// dated so: it goes again unchanged (the echo scan adds no packet to such a
// bundle) and the remote's skip of it in a later session is its delivery,
// since the remote holds it; a file skipped in its first offer is not (the
// remote may hold another of that name).
TEST_F(SessOut, AFileThatWentOutUnconfirmedIsDeliveredWhenTheRemoteSkipsItLater) {
  struct Case {
    const char* what;
    uint16_t first, second;
    bool whole;  // the first offer failed after its last byte
    bool sent;
  };
  const Case cases[] = {
      {"cut after its last byte, then skipped", fsFailed, fsSkipped, true, true},
      {"cut before its last byte, then skipped", fsFailed, fsSkipped, false, false},
      {"skipped, then skipped", fsSkipped, fsSkipped, false, false},
      {"cut after its last byte, then cut", fsFailed, fsFailed, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    for (const char* q : {kMailQueueFile, kFatQueueFile}) fs::remove(net.sys + "/" + q);
    SetUp();
    line.RemoteAddrList = "99:1/1";
    Bundle("99:1/1", "HELD.MO1", kMailKillFile);
    kztest::WriteFile(Files("held.zip"), "held");
    Attach("99:1/1", Files("held.zip"), kMailKillFile);
    for (int session = 1; session <= 2; ++session) {
      const size_t logged = sink.LogTexts().size();
      TStrList* list = nullptr;
      ASSERT_EQ(AddSessionBundles(true, list, 5, true, false, "99:1/1", line.Cfg.EchoOutPath.str()), 1);
      ASSERT_EQ(AddSessionAttaches(list, line), 1);
      for (TStrNode* n = list->Head; n != nullptr; n = n->Next) {
        EXPECT_EQ(n->HeldBefore, session == 2 && c.whole) << n->KeyStr();
        n->Word2 = session == 1 ? c.first : c.second;
        n->WentWhole = n->Word2 == fsFailed && (session == 2 || c.whole);
      }
      FinishSessionOutbound(line, list);
      DisposeStrList(list);
      const auto mail = ReadEntries<TMailQueRec>(net.sys + "/" + kMailQueueFile);
      const auto fat = ReadEntries<TFatQueRec>(net.sys + "/" + kFatQueueFile);
      if (session == 1) {
        EXPECT_EQ(mail[0].SentDate != 0, c.whole);
        EXPECT_EQ(fat[0].SentDate != 0, c.whole);
        // The echo scan leaves it as it is.
        EXPECT_EQ(BundleQueueState(Out("HELD.MO1"), 0), c.whole ? TBundleQueued::Offered
                                                                              : TBundleQueued::Waiting);
        continue;
      }
      EXPECT_EQ(mail[0].Status, c.sent ? kQueDeleted : kQueLive);
      EXPECT_EQ(fat[0].Status, c.sent ? kQueDeleted : kQueLive);
      EXPECT_EQ(fs::exists(Out("HELD.MO1")), !c.sent);
      EXPECT_EQ(fs::exists(Files("held.zip")), !c.sent);
      const auto texts = sink.LogTexts();
      EXPECT_EQ(std::count(texts.begin() + static_cast<std::ptrdiff_t>(logged), texts.end(),
                           "! " + Out("HELD.MO1") + " skipped by the remote, which holds it from an earlier session: "
                           "delivered"),
                c.sent ? 1 : 0);
    }
  }
}

// The packet a killed session left is removed from the line's own OUT folder
// only: with a link to another folder in its place, the file of that name
// there stays, and the entries are still released.
TEST_F(SessPack, AKilledSessionsPacketIsNotRemovedThroughALinkInPlaceOfTheOutFolder) {
  Queue({{"Hello", 0}, {"Again", 0}});
  TStrList* list = nullptr;
  int32_t attaches = 0;
  ASSERT_EQ(PackSessionNetmail(list, line, attaches), 2);
  const std::string name = fs::path(list->Head->KeyStr().substr(1)).filename();
  DisposeStrList(list);  // the line dies here: no after-send pass
  fs::rename(net.root / "OUT5", net.root / "ELSE/out");
  fs::create_directory_symlink(net.root / "ELSE/out", net.root / "OUT5");
  const std::string theirs = net.root / ("ELSE/out/" + name);
  ASSERT_TRUE(fs::exists(theirs));

  line.RemoteAddrList = "99:3/3";
  EXPECT_EQ(Session(), 0);
  EXPECT_TRUE(fs::exists(theirs)) << "a file was removed through the link";
  EXPECT_TRUE(Logged("is not a folder of this user"));
  for (const auto& r : net.Queue()) EXPECT_EQ(r.Flags & (kMailLocked | kMailSent), 0u);
}

// Stored messages go out of a netmail folder that is this user's alone only:
// with it a link, another user's or open to every user's writing, the
// session packs none of them (a message planted there would go out as ours),
// says why, and they stay queued and untouched; mended, they go.
TEST_F(SessPack, StoredMessagesOfAFolderNotOursAloneStayQueued) {
  int n = 0;
  for (const kztest::NotOurs& k : kztest::NotOursKinds()) {
    SCOPED_TRACE(k.name);
    if (!k.Possible()) continue;
    TearDown();
    for (const char* q : {kFatQueueFile, kNetQueueFile}) fs::remove(net.sys + "/" + q);
    fs::remove_all(net.netmail);
    fs::create_directories(net.netmail);
    SetUp();
    Queue({{"Hello", 0}, {"Again", 0}});
    const std::string elsewhere = net.root / ("ELSE" + std::to_string(++n));
    const std::string in = k.make(net.netmail, elsewhere);
    const std::vector<std::string> before = kztest::TreeOf(in);
    const std::vector<uint32_t> flags = Flags();

    EXPECT_EQ(Session(), 0);
    EXPECT_TRUE(Logged("! " + net.netmail + " " + k.line)) << k.line;
    EXPECT_TRUE(Logged("! Netmail #1 to 99:1/1 kept in the queue"));
    EXPECT_TRUE(Logged("! Netmail #2 to 99:1/1 kept in the queue"));
    EXPECT_EQ(Flags(), flags);
    EXPECT_EQ(kztest::TreeOf(in), before);

    // Mended: the operator's own folder holds the messages again.
    if (fs::is_symlink(net.netmail)) {
      fs::remove(net.netmail);
      fs::rename(elsewhere, net.netmail);
    } else {
      ASSERT_EQ(::chown(net.netmail.c_str(), ::geteuid(), ::getegid()), 0);
      ASSERT_EQ(::chmod(net.netmail.c_str(), 0755), 0);
    }
    EXPECT_EQ(Session(), 2);
    EXPECT_EQ(Session(), 0);
  }
}

std::vector<std::string> offeredToToss;
void RecordOffer(const std::string& packet) {
  offeredToToss.push_back(packet);
  throw std::runtime_error("recorded, not tossed");
}

TEST_F(SessPack, APacketOfALineKilledWithSigkillIsNeitherTossedNorSentTwice) {
  Queue({{"Hello", 0}, {"Again", 0}});
  // The line is a process of its own that packs and is killed with SIGKILL.
  const std::string cfgFile = net.root / "line.cfg";
  kztest::WriteFile(cfgFile, std::string(reinterpret_cast<const char*>(&line.Cfg), sizeof line.Cfg));
  const std::string bin = std::string(KZ_BIN_DIR) + "/mailer_helper_sesspack";
  std::vector<std::string> args = {bin, net.sys + "/", cfgFile, "99:1/1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, bin.c_str(), nullptr, nullptr, argv.data(), environ), 0) << bin;
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the line did not die packing: " << status;
  const auto outFiles = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(net.root / "OUT5")) names.push_back(e.path().filename());
    return names;
  };
  ASSERT_EQ(outFiles().size(), 1u);
  const std::string left = outFiles()[0];
  for (const auto& r : net.Queue()) {
    EXPECT_EQ(r.Flags & kMailLocked, kMailLocked);
    EXPECT_EQ(r.PktFile.str(), left);
  }

  // The session tosser of the work directory is never offered the packet; the
  // same tosser over OUT5 would be (so the check can fail).
  offeredToToss.clear();
  SetTossNetPacketHook(&RecordOffer);
  TossRcvdPackets("", line);
  EXPECT_TRUE(offeredToToss.empty()) << offeredToToss[0];
  TossRcvdPackets(net.root / "OUT5/", line);
  SetTossNetPacketHook(nullptr);
  ASSERT_EQ(offeredToToss.size(), 1u);
  EXPECT_EQ(fs::path(offeredToToss[0]).filename(), left);

  // The line's next session (another remote) releases the entries.
  line.RemoteAddrList = "99:3/3";
  EXPECT_EQ(Session(), 0);
  EXPECT_TRUE(Logged("! Pkt was not deleted: " + left));
  EXPECT_TRUE(outFiles().empty());
  for (const auto& r : net.Queue()) EXPECT_EQ(r.Flags & (kMailLocked | kMailSent), 0u);

  // A later session with the remote sends each message once.
  line.RemoteAddrList = "99:1/1";
  TStrList* list = nullptr;
  int32_t attaches = 0;
  ASSERT_EQ(PackSessionNetmail(list, line, attaches), 2);
  const std::string bytes = kztest::ReadFile(list->Head->KeyStr().substr(1));
  EXPECT_EQ(CountOf(bytes, "Hello"), 1u);
  EXPECT_EQ(CountOf(bytes, "Again"), 1u);
  for (TStrNode* n = list->Head; n != nullptr; n = n->Next) {
    n->Word2 = fsSent;
    n->Tag = 700;
  }
  FinishSessionOutbound(line, list);
  DisposeStrList(list);
  for (const auto& r : net.Queue()) EXPECT_EQ(r.Flags & (kMailLocked | kMailSent), kMailSent);
  EXPECT_EQ(Session(), 0);
}

TEST(SessOutNames, HostAttachmentNamesBecomeBare) {
  EXPECT_EQ(HostAttachName("../../x"), "x");
  EXPECT_EQ(HostAttachName("..\\..\\x.zip"), "x.zip");
  EXPECT_EQ(HostAttachName("plain.txt"), "plain.txt");
  EXPECT_EQ(HostAttachName(".."), "");
  EXPECT_EQ(HostAttachName("dir/"), "");
}

}  // namespace

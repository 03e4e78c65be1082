// TNetScanner.ScanNetmailConf and RebuildNetQueue against a host server in this
// process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/kzfuncs.h"
#include "common/qoapi.h"
#include "engine/tests/netscan_support.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"

using namespace hosttest;
using namespace netscantest;

namespace {

const std::string kWork = MakeHostTestDir();

// These numbers must match the conferences SetUp splices into the seed. 77, used further down, is
// deliberately not among them.
constexpr int32_t kNetConf = 5;
constexpr int32_t kZoneConf = 6;
constexpr int32_t kEmptyConf = 7;

// Empty text skips the parser and leaves the zeroed address, so a case with dest or orig "" posts
// a message to or from 0:0/0.
THostFtnAddr HostAddr(const std::string& text) {
  TFtnAddr a{};
  if (!text.empty()) a = StrToAddr(text);
  return THostFtnAddr{int16_t(a.zone), int16_t(a.net), int16_t(a.node), int16_t(a.point)};
}

// Every test gets its own server and its own NetSystem, so message numbers start again and no
// queue entries carry over from one test to the next.
class NetScanHost : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRegistryText("UpdWaitSecs", "1");
    SetRegistryText("SystemPassword", "tarn-secret");
    std::string seed = StandardSeed(srv.dir, qopw::HashPassword14(std::string("oldpass")));
    // The extra members go in before the last closing brace, so they land in the outermost JSON
    // object. The raw string therefore opens with a comma, continuing the member before it, and
    // leaves the closing brace to the seed.
    seed.insert(seed.rfind('}'), R"(,
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 0, "name": "Main Board", "mail_type": 1, "group": 0},
                  {"number": 5, "name": "Netmail", "mail_type": 3, "group": 0},
                  {"number": 6, "name": "Zone 2 Netmail", "mail_type": 3, "group": 0},
                  {"number": 7, "name": "Empty Netmail", "mail_type": 3, "group": 0}]
)");
    // The seed has to be on disk before Start. The environment is set only afterwards, because the
    // discovery port is asked of the running server, and the login comes last because it needs
    // both.
    WriteFile(srv.dir + "/seed.json", seed);
    ASSERT_EQ(srv.Start(), "");
    setenv("BrakkenServer", srv.opt.name.c_str(), 1);
    setenv("BrakkenServerIP", "127.0.0.1", 1);
    setenv("KZ_DISCOVERY_PORT", std::to_string(srv.server->DiscoveryPort()).c_str(), 1);
    ASSERT_TRUE(HostLogin("")) << std::hex << plat::GetLastError();
  }
  // TearDown also runs when an ASSERT in SetUp gave up before the login, so the context is deleted
  // only if there is one. Clearing the thread's pointer at the end keeps the next test from
  // finding a stale context.
  void TearDown() override {
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
  }

  // Posts a netmail; its message number.
  int32_t Post(int32_t conf, const std::string& dest, const std::string& orig, uint32_t flags,
               const std::string& subject = "Hello") {
    // The header starts zeroed and each strncpy leaves out the last byte, so even an overlong name
    // or subject stays terminated.
    TMsgHeader h{};
    h.Conference = conf;
    std::strncpy(h.From.Name, "Sys Op", sizeof h.From.Name - 1);
    std::strncpy(h.To.Name, "Far Away", sizeof h.To.Name - 1);
    std::strncpy(h.Subject, subject.c_str(), sizeof h.Subject - 1);
    h.FtnDest = HostAddr(dest);
    h.FtnOrig = HostAddr(orig);
    h.FidoFlags = int32_t(flags);
    // Each post moves the time on by another 10000000, so two messages with the same text and
    // addresses still differ: the first gets the base plus 10000000, the second the base plus
    // 20000000.
    h.MessageTime = 134000000000000000ULL + uint64_t(++posted_) * 10000000ULL;  // the host refuses twins
    // AddMessage fills in h.MessageNumber, which is returned below. This is EXPECT and not ASSERT
    // because an ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(AddMessage(&h, "Body text\r")) << std::hex << plat::GetLastError();
    return h.MessageNumber;
  }

  // Reads the message back from the host by way of its id, so a test sees the flags as stored
  // there and not the ones it sent.
  TMsgHeader Header(int32_t conf, int32_t number) {
    TMsgHeader h{};
    EXPECT_TRUE(GetMessageById(conf, GetMsgIdFromNumber(conf, number), &h)) << number;
    return h;
  }

  LocalServer srv;
  NetSystem sys;
  int posted_ = 0;
};

// One posted message and the entry expected for it. The want fields are compared only when queued
// is true; received is not a flag in the header but a separate step after posting.
struct HostCase {
  const char* what;
  const char* dest;
  const char* orig;
  uint32_t flags;
  const char* subject;
  bool received;
  bool queued;
  const char* wantOrig;
  uint32_t wantFlags;
  const char* wantFiles;
};

TEST_F(NetScanHost, ConferenceMessagesBecomeQueueEntries) {
  // The alias has to be in place before the scan. It makes 99:2/7 an address of our own, which the
  // "to an alias" case depends on.
  sys.AddAlias("99:2/7@testnet");
  const std::vector<HostCase> cases = {
      {"plain netmail is held", "99:7/1", "99:1/1", 0, "Hi", false, true, "99:1/1", kMailHold, ""},
      {"Crash is not held", "99:7/2", "99:1/1", kMailCrash, "Hi", false, true, "99:1/1", kMailCrash, ""},
      {"Immed clears Hold", "99:7/3", "99:1/1", kMailImmed | kMailHold, "Hi", false, true, "99:1/1", kMailImmed, ""},
      {"other bits pass", "99:7/4", "99:1/1", kMailDirect | kMailKillMsg, "Hi", false, true, "99:1/1",
       kMailDirect | kMailKillMsg | kMailHold, ""},
      {"origin zone 0 is the main address", "99:7/5", "", 0, "Hi", false, true, "99:1/1", kMailHold, ""},
      {"file attach keeps the subject", "99:7/6", "99:1/1.2", kMailAttach | kMailCrash, "/out/x.zip", false, true,
       "99:1/1.2", kMailAttach | kMailCrash, "/out/x.zip"},
      {"file request keeps the subject", "99:7/7", "99:1/1", kMailFreq, "FILES", false, true, "99:1/1",
       kMailFreq | kMailHold, "FILES"},
      {"Sent", "99:7/8", "99:1/1", kMailSent, "Hi", false, false, "", 0, ""},
      {"Locked", "99:7/9", "99:1/1", kMailLocked, "Hi", false, false, "", 0, ""},
      {"Imported", "99:7/10", "99:1/1", 8, "Hi", false, false, "", 0, ""},
      {"Orphan", "99:7/11", "99:1/1", kMailOrphan, "Hi", false, false, "", 0, ""},
      {"Received", "99:7/12", "99:1/1", 0, "Hi", true, false, "", 0, ""},
      {"to the main address", "99:1/1", "99:7/1", 0, "Hi", false, false, "", 0, ""},
      {"to an alias", "99:2/7", "99:7/1", 0, "Hi", false, false, "", 0, ""},
      {"to zone 0", "", "99:1/1", 0, "Hi", false, false, "", 0, ""},
      {"to zone 0 with a net", "0:5/5", "99:1/1", 0, "Hi", false, false, "", 0, ""},
  };
  // numbers runs parallel to cases: numbers[i] is the host's number for cases[i]. The checks on
  // numbers[14] and numbers[15] mean the two zone 0 cases, so a case added before them shifts
  // those indexes.
  std::vector<int32_t> numbers;
  for (const auto& c : cases) {
    numbers.push_back(Post(kNetConf, c.dest, c.orig, c.flags, c.subject));
    if (c.received) {
      TMsgHeader h = Header(kNetConf, numbers.back());
      ASSERT_TRUE(MarkMessageRead(&h));
    }
  }

  // The fields start at -1, so a callback that was never made cannot pass for one that reported 0.
  struct Progress : LoggedScanner {
    using LoggedScanner::LoggedScanner;
    void ProgressStart(int32_t min, int32_t max) override { start = {min, max}; }
    void ProgressStep(int32_t pos) override { last = pos; }
    void ProgressDone(int32_t pos) override { done = pos; }
    std::pair<int32_t, int32_t> start{-1, -1};
    int32_t last = -1, done = -1;
  } scan(0, sys.cfg);
  TNetScanStats stats;
  EXPECT_TRUE(scan.ScanNetmailConf(kNetConf, stats)) << scan.All();

  const auto q = sys.Queue();
  size_t queued = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const HostCase& c = cases[i];
    const TNetQueRec* r = FindEntry(q, numbers[i]);
    // Checks both directions: a message that should be queued but is missing fails, and so does
    // one that should have been passed over but has an entry.
    ASSERT_EQ(c.queued, r != nullptr) << c.what << "\n" << scan.All();
    if (!r) continue;
    ++queued;
    EXPECT_EQ(c.dest, AddrToStr(r->Dest)) << c.what;
    EXPECT_EQ(c.wantOrig, AddrToStr(r->Orig)) << c.what;
    // The unary plus hands the macro a plain value instead of a reference to a field inside the
    // record.
    EXPECT_EQ(c.wantFlags, +r->Flags) << c.what;
    EXPECT_EQ(c.wantFiles, r->Files.str()) << c.what;
    EXPECT_EQ(1, r->InHost) << c.what;
    EXPECT_EQ(1, r->HasConference) << c.what;
    EXPECT_EQ(kNetConf, +r->Conference) << c.what;
    // 3 is the NetmailLine that NetSystem puts into the configuration.
    EXPECT_EQ(3, +r->Line) << c.what;
    EXPECT_EQ(0, +r->Status) << c.what;
  }
  // Together with the search by number above, this shows that there are no duplicates and no
  // entries beyond the expected ones.
  EXPECT_EQ(queued, q.size());
  EXPECT_EQ(queued, stats.Count[kNetStatQueued]);
  // One message can count under several headings. The Direct case also gets Hold, so it is in this
  // count and among the four held ones, with the plain, the zone 0 origin and the file request
  // cases.
  EXPECT_EQ(1, stats.Count[kNetStatDirect]);
  EXPECT_EQ(3, stats.Count[kNetStatCrash]);  // Crash, Immed, the crash attach
  EXPECT_EQ(4, stats.Count[kNetStatHold]);
  EXPECT_EQ(1, stats.Count[kNetStatRequest]);
  EXPECT_EQ(1, stats.Count[kNetStatAttach]);

  // With 16 cases the log must say 16 messages to check, although only 7 are queued: those passed
  // over count as well, and progress runs up to 16 too.
  const int32_t n = int32_t(cases.size());
  EXPECT_TRUE(scan.Logged("# Scanning Brakken! Netmail Conf# 5 : Netmail")) << scan.All();
  EXPECT_TRUE(scan.Logged("- Lowest: 1 Highest: " + std::to_string(n) + "  Msgs to check: " + std::to_string(n)))
      << scan.All();
  EXPECT_TRUE(scan.Logged("> Msg# 00001  99:1/1 -> 99:7/1 (Hold)")) << scan.All();
  EXPECT_TRUE(scan.Logged("| From Sys Op -> Far Away")) << scan.All();
  EXPECT_TRUE(scan.Logged("! Msg #" + std::to_string(numbers[14]) + " Invalid Address (0:0/0) Disabling Msg"))
      << scan.All();
  EXPECT_TRUE(scan.Logged("! Msg #" + std::to_string(numbers[15]) + " Invalid Address (0:5/5) Disabling Msg"))
      << scan.All();
  EXPECT_EQ((std::pair<int32_t, int32_t>{0, n}), scan.start);
  EXPECT_EQ(n, scan.last);
  EXPECT_EQ(n, scan.done);

  // The host keeps its own flags; only the zone-0 messages gain Orphan.
  EXPECT_EQ(0, Header(kNetConf, numbers[0]).FidoFlags);
  // The entry for this message carries Immed alone, yet the host still has both bits: Hold is
  // cleared in the queue entry only.
  EXPECT_EQ(int32_t(kMailImmed | kMailHold), Header(kNetConf, numbers[2]).FidoFlags);
  EXPECT_EQ(int32_t(kMailOrphan), Header(kNetConf, numbers[14]).FidoFlags);
  EXPECT_EQ(int32_t(kMailOrphan), Header(kNetConf, numbers[15]).FidoFlags);
}

TEST_F(NetScanHost, ZoneZeroIsReportedOnce) {
  const int32_t bad = Post(kNetConf, "0:0/0", "99:1/1", kMailCrash);
  const int32_t good = Post(kNetConf, "99:7/1", "99:1/1", 0);
  const std::string report = "! Msg #" + std::to_string(bad) + " Invalid Address (0:0/0) Disabling Msg";
  for (int run = 0; run < 2; ++run) {
    LoggedScanner scan(0, sys.cfg);
    TNetScanStats stats;
    // ScanNetmailConf appends, so without this the second run would find the first run's entry and
    // end with two.
    std::filesystem::remove(sys.QueuePath());
    EXPECT_TRUE(scan.ScanNetmailConf(kNetConf, stats));
    // The first run sets Orphan on the host, and that bit makes the second run skip the message
    // before its address is reported again.
    EXPECT_EQ(run == 0, scan.Logged(report)) << "run " << run << "\n" << scan.All();
    const auto q = sys.Queue();
    ASSERT_EQ(1u, q.size()) << "run " << run;
    EXPECT_EQ(good, +q[0].MsgNum);
    // Orphan is added to the flags already there; Crash survives.
    EXPECT_EQ(int32_t(kMailCrash | kMailOrphan), Header(kNetConf, bad).FidoFlags);
  }
}

TEST_F(NetScanHost, AppendsToTheQueueAsItIs) {
  sys.WriteMsg("4.msg", kMsgLocal, 7, 1);
  const int32_t number = Post(kNetConf, "99:7/2", "99:1/1", kMailCrash);
  LoggedScanner scan(0, sys.cfg);
  TNetScanStats stats;
  // The order matters: ScanMsgDir starts the queue afresh and ScanNetmailConf adds to it. The
  // other way round the host's entry would be lost.
  ASSERT_TRUE(scan.ScanMsgDir(stats));
  ASSERT_TRUE(scan.ScanNetmailConf(kNetConf, stats));
  const auto q = sys.Queue();
  ASSERT_EQ(2u, q.size());
  EXPECT_EQ(4, +q[0].MsgNum);
  EXPECT_EQ(0, q[0].InHost);
  EXPECT_EQ(number, +q[1].MsgNum);
  EXPECT_EQ(1, q[1].InHost);
  // Both scans add to the same stats, one message each.
  EXPECT_EQ(2, stats.Count[kNetStatQueued]);
  EXPECT_FALSE(std::filesystem::exists(sys.sys + "/" + kNetWorkFile));

  // A conference with nothing to queue leaves the file as it was.
  const std::string before = kztest::ReadFile(sys.QueuePath());
  Post(kZoneConf, "99:1/1", "99:7/1", 0);  // to ourselves
  LoggedScanner again(0, sys.cfg);
  EXPECT_FALSE(again.ScanNetmailConf(kZoneConf, stats));
  EXPECT_EQ(before, kztest::ReadFile(sys.QueuePath()));
}

TEST_F(NetScanHost, ConferencesThatCannotBeScanned) {
  Post(kNetConf, "99:7/1", "99:1/1", 0);
  // Puts an empty queue file in place, so that the check at the end of the loop is about entries a
  // scan might add.
  sys.WriteQueue({});
  struct Case {
    int32_t conf;
    std::string line;  // empty: nothing logged
  };
  // An empty conference is said as such, not as a message that cannot be found.
  for (const Case& c : {Case{65535, ""}, Case{-1, ""}, Case{77, "! Brakken! Netmail Conf# 77 does not exist"},
                        Case{kEmptyConf, "- Netmail Conf# " + std::to_string(kEmptyConf) +
                                             " holds no messages: nothing to queue"}}) {
    LoggedScanner scan(0, sys.cfg);
    TNetScanStats stats;
    EXPECT_FALSE(scan.ScanNetmailConf(c.conf, stats)) << c.conf;
    if (!c.line.empty())
      EXPECT_TRUE(scan.Logged(c.line)) << scan.All();
    else
      EXPECT_TRUE(scan.lines.empty()) << scan.All();
    EXPECT_TRUE(sys.Queue().empty()) << c.conf;
  }
}

TEST_F(NetScanHost, VerboseLogsEveryMessageAndAbortStops) {
  const int32_t first = Post(kNetConf, "99:7/1", "99:1/1", kMailCrash);
  // The second message is marked read, so that the verbose log has a skipped message to give a
  // reason for.
  TMsgHeader h = Header(kNetConf, Post(kNetConf, "99:7/2", "99:1/1", 0));
  ASSERT_TRUE(MarkMessageRead(&h));
  LoggedScanner scan(0, sys.cfg);
  scan.Verbose = true;
  TNetScanStats stats;
  EXPECT_TRUE(scan.ScanNetmailConf(kNetConf, stats));
  EXPECT_TRUE(scan.Logged("! Msg# " + IntToStrZero(first, 5) + " FFlags      400 Dest: 99:7/1 Orig: 99:1/1"))
      << scan.All();
  EXPECT_TRUE(scan.Logged("! Received")) << scan.All();

  // Refuses to go on from the first question. The message to 99:7/1 could still be queued, so an
  // empty queue afterwards shows that the scan really stopped.
  struct Stopped : LoggedScanner {
    using LoggedScanner::LoggedScanner;
    bool CanContinue() override { return false; }
  } stopped(0, sys.cfg);
  std::filesystem::remove(sys.QueuePath());
  EXPECT_FALSE(stopped.ScanNetmailConf(kNetConf, stats));
  EXPECT_TRUE(sys.Queue().empty());
}

TEST_F(NetScanHost, RebuildTakesEveryPlaceOnce) {
  // NetSystem sets this to -1, which leaves the host's main netmail conference out of a rebuild.
  sys.cfg.NetmailConference = kNetConf;
  // Four blank entries that the rebuild has to drop; if they survived, the queue would hold seven
  // and not three.
  std::vector<TNetQueRec> old(4);
  sys.WriteQueue(old);
  sys.WriteMsg("9.msg", kMsgLocal, 7, 9);
  const int32_t a = Post(kNetConf, "99:7/1", "99:1/1", 0);
  const int32_t b = Post(kZoneConf, "2:5020/1", "2:5020/9", kMailCrash);
  kztest::WriteFile(sys.sys + "/KZZONE.TXT",
                    "; zone conferences\r\nZONE 2 Europe 6\r\nzone 3 Asia 5\r\nZONE 4 Nowhere x\r\nZONE 5\r\n");
  // The keyword is taken in either case. The comment line, the line whose last word is not a
  // number and the line with too few words give nothing.
  EXPECT_EQ((std::vector<int32_t>{6, 5}), ZoneNetmailConferences());

  LoggedScanner scan(0, sys.cfg);
  TNetScanStats stats;
  EXPECT_TRUE(scan.RebuildNetQueue(stats)) << scan.All();
  const auto q = sys.Queue();
  // Conference 5 is both the main netmail conference and listed for zone 3, yet its message
  // appears once. The entries come in the order stored messages, main conference, zone
  // conferences, although the file names 6 before 5.
  ASSERT_EQ(3u, q.size()) << scan.All();
  EXPECT_EQ(9, +q[0].MsgNum);
  EXPECT_EQ(0, q[0].InHost);
  EXPECT_EQ(a, +q[1].MsgNum);
  EXPECT_EQ(kNetConf, +q[1].Conference);
  EXPECT_EQ(b, +q[2].MsgNum);
  EXPECT_EQ(kZoneConf, +q[2].Conference);
  EXPECT_EQ("2:5020/1", AddrToStr(q[2].Dest));
  EXPECT_EQ(3, stats.Count[kNetStatQueued]);
  EXPECT_FALSE(std::filesystem::exists(sys.sys + "/" + kNetWorkFile));

  // Nothing waiting anywhere: the rebuilt queue is empty.
  std::filesystem::remove(sys.netmail + "/9.msg");
  // Marking both messages Sent on the host takes them out of the running. The bit is added to the
  // header as read back, so the other flags are kept.
  for (int32_t conf : {kNetConf, kZoneConf}) {
    TMsgHeader h = Header(conf, conf == kNetConf ? a : b);
    h.FidoFlags |= int32_t(kMailSent);
    ASSERT_TRUE(UpdateMessageFidoInfo(&h));
  }
  LoggedScanner again(0, sys.cfg);
  // Unlike the scan of a single place, which returns false when it queues nothing, a rebuild that
  // ends with an empty queue is still a success.
  EXPECT_TRUE(again.RebuildNetQueue(stats)) << again.All();
  EXPECT_TRUE(sys.Queue().empty());
}

}  // namespace

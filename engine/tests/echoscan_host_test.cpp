// The echo scanner against a host server in this process: host messages of two
// conferences go to two downlinks as one bundle each, Debian's crashmail tosses
// what the bundles hold, and a second scan sends nothing again.
#include <gtest/gtest.h>

#include <fstream>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/archlib.h"
#include "common/attrlib.h"
#include "common/cfglib.h"
#include "common/crclib.h"
#include "common/datelib.h"
#include "common/isam/filer.h"
#include "common/qoapi.h"
#include "common/qscanlib.h"
#include "common/strlib.h"
#include "common/querecs.h"
#include "databases/elinkdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "engine/echoscan.h"
#include "engine/tossjournal.h"
#include "ftn/kzquelib.h"
#include "hostclient/proctable.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "ftn/tests/crashmail_util.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;
using namespace crashtest;
using namespace hosttest;

namespace {

const std::string kWork = MakeHostTestDir();

const char* const kMain = "2:5020/9";
const char* const kDownlinks[2] = {"2:5020/1", "2:5020/2"};
const char* const kOrigin = "Tarnhaven test origin";

// A pass-through packet of echo ALPHA from the first downlink with COUNT
// messages "Passing 1" ..., as the tosser leaves it.
void WritePassThruPacket(const std::string& pktName, int count) {
  plat::File f;
  std::string name = pktName;
  ASSERT_EQ(OpenPktAppend("", f, name), 2);
  TPktHeader hdr;
  MakePktHeader(StrToAddr(kMain), StrToAddr(kDownlinks[0]), hdr);
  ASSERT_EQ(f.Write(&hdr, sizeof hdr), 0u);
  for (int i = 1; i <= count; ++i) {
    std::string text = "Passing " + std::to_string(i) + "\r * Origin: Far away (2:5020/1)\rSEEN-BY: 5020/1\r";
    TPktMsgRec m;
    ClearPktMsgRec(m);
    m.EchoTag = "ALPHA";
    m.PktHdr = m.OrigPktHdr = hdr;
    m.MsgHdr = TPackedMsgHeader{2, 1, 9, 5020, 5020, 0, 0};
    std::strcpy(m.DateTime, "01 Mar 26  12:00:00");
    m.ToName = "All";
    m.FromName = "Far Writer";
    m.Subject = "Passing " + std::to_string(i);
    m.TextBuf = text.data();
    m.TextLen = static_cast<int32_t>(text.size());
    ASSERT_EQ(AddPSToPKT(f, m), 0);
  }
  ASSERT_EQ(f.Write("\0\0", 2), 0u);
  ASSERT_EQ(ClosePktFile(f), 0);
}

class Scanner : public TEchoScanner {
 public:
  using TEchoScanner::TEchoScanner;
  void WriteLog(const std::string& text) override { Lines.push_back(text); }
  void WriteError(const std::string& text) override { Lines.push_back(text); }
  bool RunPackCommand(const std::string& cmdLine) override {
    WriteLog(cmdLine);
    return RunArchiver();
  }
  std::string Log() const {
    std::string all;
    for (const std::string& l : Lines) all += l + "\n";
    return all;
  }
  std::vector<std::string> Lines;
};

TMsgHeader Header(int32_t conf, const std::string& subject, const std::string& network) {
  TMsgHeader h{};
  h.Conference = conf;
  std::strncpy(h.From.Name, "Sys Op", sizeof h.From.Name - 1);
  std::strncpy(h.To.Name, "All", sizeof h.To.Name - 1);
  std::strncpy(h.Subject, subject.c_str(), sizeof h.Subject - 1);
  h.MessageTime = NowFileTime();
  std::strncpy(h.Network, network.c_str(), sizeof h.Network - 1);
  return h;
}

class EchoScan : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRegistryText("UpdWaitSecs", "1");
    SetRegistryText("SystemPassword", "tarn-secret");
    std::string seed = StandardSeed(s.dir, qopw::HashPassword14(std::string("oldpass")));
    seed.insert(seed.find("\n  ],"), R"(,
    {"id": 3, "name": "Z!KZ Z!LASTREAD", "password": "scanner"})");
    seed.insert(seed.rfind('}'), R"(,
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 1, "name": "Alpha Board", "mail_type": 1, "attachments": false, "group": 0},
                  {"number": 2, "name": "Beta Board", "mail_type": 1, "attachments": true, "group": 0}]
)");
    WriteFile(s.dir + "/seed.json", seed);
    s.opt.withoutProcedures = Without();
    ASSERT_EQ(s.Start(), "");
    setenv("BrakkenServer", s.opt.name.c_str(), 1);
    setenv("BrakkenServerIP", "127.0.0.1", 1);
    setenv("KZ_DISCOVERY_PORT", std::to_string(s.server->DiscoveryPort()).c_str(), 1);

    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    ASSERT_TRUE(IsamEngineStarted());
    for (const char* sub : {"SYSTEM", "work", "out"}) fs::create_directories(dir / sub);
    ASSERT_TRUE(SetSystemDir(dir / "SYSTEM/"));
    cfg.WorkPath = dir / "work/";
    cfg.EchoOutPath = dir / "out/";
    cfg.MainAddr.address = StrToAddr(kMain);
    cfg.OriginText = kOrigin;
    WriteArchiver("zip -j -q %f %s");
    {
      TMailEchoBase echoes(SystemDir());
      TEchoLinkBase links(SystemDir() + "KZMLINK.DAT");
      TNBBase nodes(SystemDir());
      ASSERT_TRUE(echoes.IsOpen && links.IsOpen && nodes.IsOpen);
      const char* const tags[2] = {"ALPHA", "BETA"};
      for (int i = 0; i < 2; ++i) {
        TMailEchoRec e{};
        e.Conference = static_cast<uint16_t>(i + 1);
        e.NetName = "FIDONET";
        e.Tag = tags[i];
        int32_t ref = 0;
        ASSERT_GT(echoes.AddEcho(ref, e), 0);
      }
      for (int i = 0; i < 2; ++i) {
        TNodeBookRec n{};
        n.Addr = StrToAddr(kDownlinks[i]);
        n.Sysop = "Peer " + std::to_string(i);
        // The first names its archiver, the second leaves it to the scanner.
        if (i == 0) n.MailArchiver = "ZIP";
        n.MailFlags = i == 1 ? 1024 : 0;  // the second is polled crash
        int32_t ref = 0;
        ASSERT_GT(nodes.AddNode(ref, n), 0);
        for (const char* tag : tags) {
          TEchoLinkRec l{};
          l.NetName = "FIDONET";
          l.Tag = tag;
          l.Node = StrToAddr(kDownlinks[i]);
          ASSERT_GT(links.AddLink(l), 0);
        }
      }
    }
    ASSERT_TRUE(HostLogin(""));
  }
  void TearDown() override {
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
  }

  // Procedures the host lacks (a host of an earlier build).
  virtual std::vector<uint16_t> Without() const { return {}; }

  void WriteArchiver(const std::string& compress) {
    TArchiverRec a{};
    a.Description = "Zip";
    a.CompressCmd = compress;
    a.Signature = "0,504B0304";
    a.Tag = "ZIP";
    kztest::WriteFile(dir / "SYSTEM/KZARCH.DAT", std::string(reinterpret_cast<const char*>(&a), sizeof a));
  }

  TMsgHeader Post(int32_t conf, const std::string& subject, const std::string& network = "") {
    TMsgHeader h = Header(conf, subject, network);
    const std::string text = "Body of " + subject + "\nSecond line.\n";
    EXPECT_EQ(AddMessage(&h, text.c_str()), 1) << std::hex << plat::GetLastError();
    return h;
  }

  int32_t FidoFlagsOf(const TMsgHeader& posted) {
    TMsgHeader h{};
    EXPECT_EQ(GetMessageById(posted.Conference, posted.MessageId, &h), 1);
    return h.FidoFlags;
  }

  std::vector<std::string> Files(const std::string& sub) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / sub)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Both bundles' names, in directory order.
  std::vector<std::string> Bundles() const {
    std::vector<std::string> v{BundleName(0), BundleName(1)};
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string BundleName(int i) const {
    return BundleBaseName(StrToAddr(kDownlinks[i]), StrToAddr(kMain)) + "." + BundleDayCode(TodayNum()) + "0";
  }

  std::vector<TMailQueRec> LiveQueue() const {
    std::vector<TMailQueRec> out;
    const std::string q = kztest::ReadFile(dir / "SYSTEM/KZOBMAIL.DAT");
    for (size_t at = 0; at + sizeof(TMailQueRec) <= q.size(); at += sizeof(TMailQueRec)) {
      TMailQueRec r;
      std::memcpy(&r, q.data() + at, sizeof r);
      if (r.Status == 0) out.push_back(r);
    }
    return out;
  }

  // Unpacks downlink I's bundle and has crashmail, as that node, toss what it
  // holds; the tossed messages by area.
  std::map<std::string, std::vector<std::string>> Toss(int i) {
    kztest::TempDir peer("kzpeer");
    return Toss(i, BundleName(i), peer.path(), "IGNORE");
  }
  // The same with the bundle named, in the peer's folder Peer, which keeps its
  // messages and dupe base from one toss to the next; DupeMode as crashmail
  // takes it (BAD: a dupe lands in the BAD area).
  std::map<std::string, std::vector<std::string>> Toss(int i, const std::string& bundle, const fs::path& peer,
                                                       const std::string& dupeMode) {
    const std::string node = kDownlinks[i];
    fs::remove_all(peer / "in");
    for (const char* sub : {"in", "outbound", "tmp", "msg/netmail", "msg/bad", "msg/alpha", "msg/beta"})
      fs::create_directories(peer / sub);
    const std::string p = peer;
    kztest::WriteFile(peer / "crashmail.prefs",
                      "SYSOP \"Peer\"\nLOGFILE \"" + p + "/crashmail.log\"\nLOGLEVEL 6\nDUPEFILE \"" + p +
                          "/dupes\" 200\nDUPEMODE " + dupeMode + "\nLOOPMODE IGNORE\nDEFAULTZONE 2\nINBOUND \"" + p +
                          "/in\"\nOUTBOUND \"" + p + "/outbound\"\nTEMPDIR \"" + p + "/tmp\"\nCREATEPKTDIR \"" + p +
                          "/tmp\"\nPACKETDIR \"" + p + "/tmp\"\nSTATSFILE \"" + p +
                          "/stats\"\nIMPORTSEENBY\nAKA " + node + "\nDOMAIN \"FidoNet\"\nNODE " + kMain +
                          " \"\" \"\"\nNETMAIL \"NETMAIL\" " + node + " MSG \"" + p + "/msg/netmail\"\nAREA \"BAD\" " +
                          node + " MSG \"" + p + "/msg/bad\"\nAREA \"ALPHA\" " + node + " MSG \"" + p +
                          "/msg/alpha\"\nEXPORT " + kMain + "\nAREA \"BETA\" " + node + " MSG \"" + p +
                          "/msg/beta\"\nEXPORT " + kMain + "\n");
    const std::string log = peer / "run.log";
    EXPECT_EQ(RunPeer({"unzip", "-q", "-o", dir / ("out/" + bundle), "-d", peer / "in"}, p, log), 0)
        << kztest::ReadFile(log);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& e : fs::directory_iterator(peer / "in")) {
      const int rc = RunPeer({"crashmail", "SETTINGS", peer / "crashmail.prefs", "TOSSFILE", e.path()}, p, log);
      EXPECT_EQ(rc, 0) << kztest::ReadFile(log) << kztest::ReadFile(peer / "crashmail.log");
    }
    for (const char* area : {"alpha", "beta", "bad"})
      for (const std::string& f : MsgFiles(peer / ("msg/" + std::string(area)))) out[area].push_back(ParseMsgFile(f).text);
    return out;
  }

  // The first downlink's node record has no mail flags, so a bundle that went
  // stays in the outbound. Three rounds: post, scan, and the first downlink's
  // queued bundles go to crashmail, as that node, and are marked Sent as a
  // session marks them; then AfterCall(round). Later mail never goes into a
  // bundle that went, each bundle stays as it went, and crashmail finds no dupe.
  void KeptBundlesGoOnce(const std::function<void(int round)>& afterCall) {
    kztest::TempDir peer("kzpeer");
    std::vector<std::string> went;
    std::map<std::string, std::string> sentBytes;  // each bundle as it went
    // Sends what the queue holds for the first downlink, as a session would.
    auto call = [&] {
      const std::string queue = dir / "SYSTEM/KZOBMAIL.DAT";
      std::string q = kztest::ReadFile(queue);
      for (size_t at = 0; at + sizeof(TMailQueRec) <= q.size(); at += sizeof(TMailQueRec)) {
        TMailQueRec r;
        std::memcpy(&r, q.data() + at, sizeof r);
        if (r.Status != 0 || !(r.Dest == StrToAddr(kDownlinks[0]))) continue;
        EXPECT_EQ(r.Flags & (kMailKillFile | kMailTrunc), 0u);
        Toss(0, r.BundleName.str(), peer.path(), "BAD");
        went.push_back(r.BundleName.str());
        sentBytes[r.BundleName.str()] = kztest::ReadFile(dir / ("out/" + r.BundleName.str()));
        r.Flags |= kMailSent;
        r.SentDate = NowDosStamp();
        r.Status = kQueDeleted;
        std::memcpy(q.data() + at, &r, sizeof r);
      }
      kztest::WriteFile(queue, q);
    };
    std::vector<std::string> posted;
    for (int round = 1; round <= 3; ++round) {
      for (int n = 1; n <= 2; ++n) {
        posted.push_back("Alpha " + std::to_string(round) + "." + std::to_string(n));
        Post(1, posted.back());
      }
      Scanner sc(0, cfg);
      EXPECT_TRUE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
      call();
      if (afterCall) afterCall(round);
    }
    // Three calls, three bundles, each sent once; they stay, whole.
    const std::string stem = BundleName(0).substr(0, BundleName(0).size() - 1);
    EXPECT_EQ(went, (std::vector<std::string>{stem + "0", stem + "1", stem + "2"}));
    for (const std::string& b : went) EXPECT_EQ(kztest::ReadFile(dir / ("out/" + b)), sentBytes[b]) << b;
    std::multiset<std::string> subjects;
    for (const std::string& f : MsgFiles(peer / "msg/alpha")) {
      const std::string t = ParseMsgFile(f).text;
      const size_t at = t.find("Body of ");
      subjects.insert(at == std::string::npos ? t : t.substr(at + 8, t.find('\r', at) - at - 8));
    }
    EXPECT_EQ(subjects, std::multiset<std::string>(posted.begin(), posted.end()));
    EXPECT_TRUE(MsgFiles(peer / "msg/bad").empty()) << kztest::ReadFile(peer / "crashmail.log");
  }

  LocalServer s;
  kztest::TempDir dir{"kzscan"};
  TKZConfig cfg{};
};

// The same scanner against a host of an earlier build, without the batch calls.
class EchoScanOldHost : public EchoScan {
 protected:
  std::vector<uint16_t> Without() const override { return {203, 204}; }
};

void ExpectExported(const std::string& text, const std::string& subject) {
  SCOPED_TRACE(subject);
  EXPECT_NE(text.find("Body of " + subject + "\rSecond line."), std::string::npos) << text;
  EXPECT_NE(text.find("\n--- Vantorim Ravelo/Win/Brakken5! v3.0pr\r\n * Origin: " + std::string(kOrigin) +
                      " (2:5020/9)\r"),
            std::string::npos)
      << text;
  const std::set<std::string> seen = Entries(text, "SEEN-BY: ");
  for (const char* e : {"5020/9", "5020/1", "5020/2"}) EXPECT_TRUE(seen.count(e)) << e << " not in\n" << text;
  EXPECT_TRUE(Entries(text, "\x01PATH: ").count("5020/9")) << text;
}

// A node of the book that takes zip bundles, linked to echo ALPHA.
void AddZipLinkOfAlpha(TNBBase& nodes, TEchoLinkBase& links, const char* addr, const std::string& sysop = "") {
  TNodeBookRec n{};
  n.Addr = StrToAddr(addr);
  if (!sysop.empty()) n.Sysop = sysop;
  n.MailArchiver = "ZIP";
  int32_t ref = 0;
  ASSERT_GT(nodes.AddNode(ref, n), 0) << addr;
  TEchoLinkRec l{};
  l.NetName = "FIDONET";
  l.Tag = "ALPHA";
  l.Node = StrToAddr(addr);
  ASSERT_GT(links.AddLink(l), 0) << addr;
}

}  // namespace

TEST_F(EchoScan, TwoConferencesToTwoDownlinksOneBundleEach) {
  const TMsgHeader a1 = Post(1, "Alpha one");
  const TMsgHeader tossed = Post(1, "Came from FTN", "KZTOSS");
  const TMsgHeader b1 = Post(2, "Beta one", "FIDONET");
  // The scan logs the thread in again when it has no host context.
  ASSERT_TRUE(HostLogout(""));
  ASSERT_EQ(GetBrakkenThreadContext(), nullptr);

  Scanner sc(0, cfg);
  ASSERT_TRUE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
  EXPECT_EQ(sc.ConfsScanned, 2);
  EXPECT_EQ(sc.MsgsPacked, 2) << sc.Log();
  EXPECT_EQ(Files("out"), Bundles()) << sc.Log();
  EXPECT_EQ(Files("work"), std::vector<std::string>{"$edl0.tmp"}) << sc.Log();

  // One live queue entry per bundle, with the node's flags.
  std::vector<TMailQueRec> q = LiveQueue();
  ASSERT_EQ(q.size(), 2u);
  for (const TMailQueRec& r : q) {
    const int i = r.BundleName.str() == BundleName(0) ? 0 : 1;
    EXPECT_EQ(r.BundleName.str(), BundleName(i));
    EXPECT_EQ(AddrToStr(r.Dest), kDownlinks[i]);
    EXPECT_EQ(r.Flags & 0xFFFF, i == 1 ? 1024u : 0u);
  }
  // The second node's archiver tag was stored in the node book.
  {
    TNBBase nodes(SystemDir());
    TNodeBookRec n{};
    ASSERT_GT(nodes.FindNode(kDownlinks[1], n), 0);
    EXPECT_EQ(n.MailArchiver.str(), "ZIP");
  }
  // The crash node gets a poll.
  TQueScanner polls(SystemDir(), cfg);
  EXPECT_TRUE(polls.ScanBundleQueue());

  // Exported host messages are marked Sent; the tossed one is left alone.
  EXPECT_NE(FidoFlagsOf(a1) & 2048, 0);
  EXPECT_NE(FidoFlagsOf(b1) & 2048, 0);
  EXPECT_EQ(FidoFlagsOf(tossed) & 2048, 0);
  EXPECT_EQ(GetUserLastRead(3, 1), tossed.MessageId);
  EXPECT_EQ(GetUserLastRead(3, 2), b1.MessageId);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(kDownlinks[i]);
    auto tossedBy = Toss(i);
    EXPECT_TRUE(tossedBy["bad"].empty());
    ASSERT_EQ(tossedBy["alpha"].size(), 1u);
    ASSERT_EQ(tossedBy["beta"].size(), 1u);
    ExpectExported(tossedBy["alpha"][0], "Alpha one");
    ExpectExported(tossedBy["beta"][0], "Beta one");
  }

  // A second scan finds nothing to send.
  Scanner again(0, cfg);
  EXPECT_FALSE(again.ScanEchoMail("", "", "-1")) << again.Log();
  EXPECT_EQ(again.MsgsPacked, 0);
  EXPECT_EQ(LiveQueue().size(), 2u);
  EXPECT_EQ(Files("out"), Bundles());
}

TEST_F(EchoScan, ABundleKeptAfterItWentNeverTakesNewMail) { KeptBundlesGoOnce(nullptr); }

// The bundle queue packed between the rounds, as the event and the queue viewer
// pack it (keeping files), keeps the Sent entries of the bundles of today, so no
// kept bundle is refilled nor queued again.
TEST_F(EchoScan, AQueuePackKeepingFilesNeverMakesAKeptBundleGoAgain) {
  const std::string out = dir / "out/";
  KeptBundlesGoOnce([&](int round) {
    SCOPED_TRACE(round);
    if (round % 2 == 1) {
      ASSERT_EQ(PackMailQue(out, "", false), kPackOk);  // the event's pack
    } else {
      TMailPackOptions viewer;
      viewer.OutDir = out;
      viewer.DropDamaged = true;
      viewer.Report = [](uint64_t, const TMailQueRec& r) { ADD_FAILURE() << "dropped " << r.BundleName.str(); };
      ASSERT_EQ(PackMailQue(viewer), kPackOk);
    }
    // Every bundle that went so far is still marked Sent.
    const std::string q = kztest::ReadFile(dir / "SYSTEM/KZOBMAIL.DAT");
    int sent = 0;
    for (size_t at = 0; at + sizeof(TMailQueRec) <= q.size(); at += sizeof(TMailQueRec)) {
      TMailQueRec r;
      std::memcpy(&r, q.data() + at, sizeof r);
      if (r.Status == kQueDeleted && (r.Flags & kMailSent) != 0) ++sent;
    }
    EXPECT_EQ(sent, round);
  });
}

TEST_F(EchoScan, AFailedArchiverLosesNothingAndSendsNothingTwice) {
  const TMsgHeader a1 = Post(1, "Alpha one");
  Post(2, "Beta one");
  WriteArchiver("/bin/false %f %s");
  {
    Scanner sc(0, cfg);
    EXPECT_TRUE(sc.ScanEchoMail("", "", "-1"));
    EXPECT_NE(sc.Log().find("! COMPRESSION ERROR ("), std::string::npos) << sc.Log();
  }
  // Nothing went out; the packets wait; the messages are in them.
  EXPECT_TRUE(Files("out").empty());
  EXPECT_TRUE(LiveQueue().empty());
  EXPECT_EQ(Files("work").size(), 3u);  // two packets and the downlink list
  EXPECT_NE(FidoFlagsOf(a1) & 2048, 0);

  WriteArchiver("zip -j -q %f %s");
  Post(1, "Alpha two");
  Scanner sc(0, cfg);
  EXPECT_TRUE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
  EXPECT_EQ(sc.MsgsPacked, 1);
  EXPECT_EQ(Files("out"), Bundles()) << sc.Log();
  EXPECT_EQ(Files("work"), std::vector<std::string>{"$edl0.tmp"}) << sc.Log();
  EXPECT_EQ(LiveQueue().size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(kDownlinks[i]);
    auto tossedBy = Toss(i);
    ASSERT_EQ(tossedBy["alpha"].size(), 2u);
    ASSERT_EQ(tossedBy["beta"].size(), 1u);
    std::multiset<std::string> subjects;
    for (const std::string& t : tossedBy["alpha"]) {
      const size_t at = t.find("Body of ");
      subjects.insert(at == std::string::npos ? t : t.substr(at, t.find('\r', at) - at));
    }
    EXPECT_EQ(subjects, (std::multiset<std::string>{"Body of Alpha one", "Body of Alpha two"}));
    ExpectExported(tossedBy["beta"][0], "Beta one");
  }
}

TEST_F(EchoScan, AFailedPacketWriteKeepsThePointerBeforeTheMessage) {
  const TMsgHeader a1 = Post(1, "Alpha one");
  // A packet directory whose packet names do not fit their 79 characters.
  const std::string deep = dir / (std::string(90, 'd') + "/");
  fs::create_directories(deep);
  {
    Scanner sc(0, cfg);
    sc.PacketDir = deep;
    sc.EchoFilter = "ALPHA";
    sc.ScanEchoMail("", "", "-1");
    EXPECT_NE(sc.Log().find("! Critical aRes ("), std::string::npos) << sc.Log();
  }
  EXPECT_EQ(FidoFlagsOf(a1) & 2048, 0);
  EXPECT_EQ(GetUserLastRead(3, 1), 0);

  Scanner sc(0, cfg);
  EXPECT_TRUE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
  EXPECT_EQ(sc.MsgsPacked, 1);
  EXPECT_NE(FidoFlagsOf(a1) & 2048, 0);
  EXPECT_EQ(GetUserLastRead(3, 1), a1.MessageId);
}

TEST_F(EchoScan, ARescanResendsUpToThePointerAndLeavesNewMail) {
  std::vector<TMsgHeader> posted;
  for (int i = 1; i <= 10; ++i) posted.push_back(Post(1, "Alpha " + std::to_string(i)));
  {
    Scanner sc(0, cfg);
    sc.CompressAfterScan = false;
    ASSERT_TRUE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
    EXPECT_EQ(sc.MsgsPacked, 10);
  }
  for (int i = 11; i <= 15; ++i) posted.push_back(Post(1, "Alpha " + std::to_string(i)));
  for (const std::string& f : Files("work"))
    if (f != "$edl0.tmp") fs::remove(dir / ("work/" + f));

  // The subjects in the packets of the first downlink of a run.
  auto packed = [&](Scanner& sc) {
    std::vector<std::string> subjects;
    for (int j = 0; j < sc.Downlinks()[0].PktCount; ++j) {
      TPktFile pkt(dir / ("work/" + sc.Downlinks()[0].PktNames[j].str()), 0, 0);
      int32_t status = 0;
      while (pkt.ReadMsg(status) && status == 0) subjects.push_back(pkt.Subject);
    }
    return subjects;
  };
  Scanner re(0, cfg);
  re.CompressAfterScan = false;
  re.RescanOverride = true;
  ASSERT_TRUE(re.ScanEchoMail("ALPHA", kDownlinks[0], "3")) << re.Log();
  EXPECT_EQ(packed(re), (std::vector<std::string>{"Alpha 8", "Alpha 9", "Alpha 10"})) << re.Log();
  ASSERT_EQ(re.Downlinks().size(), 1u);  // only the node asked for
  EXPECT_EQ(GetUserLastRead(3, 1), posted[9].MessageId);
  for (int i = 10; i < 15; ++i) EXPECT_EQ(FidoFlagsOf(posted[size_t(i)]) & 2048, 0);

  for (const std::string& f : Files("work"))
    if (f != "$edl0.tmp") fs::remove(dir / ("work/" + f));
  Scanner next(0, cfg);
  next.CompressAfterScan = false;
  ASSERT_TRUE(next.ScanEchoMail("", "", "-1")) << next.Log();
  EXPECT_EQ(packed(next), (std::vector<std::string>{"Alpha 11", "Alpha 12", "Alpha 13", "Alpha 14", "Alpha 15"}));
  EXPECT_EQ(next.Downlinks().size(), 2u);
  EXPECT_EQ(GetUserLastRead(3, 1), posted[14].MessageId);

  // A rescan that the echo does not allow is refused.
  Scanner refused(0, cfg);
  refused.CompressAfterScan = false;
  EXPECT_FALSE(refused.ScanEchoMail("ALPHA", "", "*"));
  EXPECT_EQ(refused.RescansRefused, 1);
}

TEST_F(EchoScan, PassThroughPacketsGoToTheOtherDownlinks) {
  const std::string pass = dir / "passthru";
  fs::create_directories(pass);
  // A packet of echo ALPHA from the first downlink, as the tosser leaves it.
  {
    plat::File f;
    std::string name = pass + "/" + LongToHex(CrcOfStr(32, "ALPHA")) + ".PKT";
    ASSERT_EQ(OpenPktAppend("", f, name), 2);
    TPktHeader hdr;
    MakePktHeader(StrToAddr(kMain), StrToAddr(kDownlinks[0]), hdr);
    ASSERT_EQ(f.Write(&hdr, sizeof hdr), 0u);
    std::string text =
        "Passing through\r--- Far tosser\r * Origin: Far away (2:5020/1)\rSEEN-BY: 5020/1 100\r\x01PATH: 5020/1\r";
    TPktMsgRec m;
    ClearPktMsgRec(m);
    m.EchoTag = "ALPHA";
    m.MsgOrigAddr = StrToAddr(kDownlinks[0]);
    m.MsgDestAddr = StrToAddr(kMain);
    m.PktHdr = m.OrigPktHdr = hdr;
    m.MsgHdr = TPackedMsgHeader{2, 1, 9, 5020, 5020, 0, 0};
    std::strcpy(m.DateTime, "01 Mar 26  12:00:00");
    m.ToName = "All";
    m.FromName = "Far Writer";
    m.Subject = "Passing";
    m.TextBuf = text.data();
    m.TextLen = static_cast<int32_t>(text.size());
    ASSERT_EQ(AddPSToPKT(f, m), 0);
    ASSERT_EQ(f.Write("\0\0", 2), 0u);
    ASSERT_EQ(ClosePktFile(f), 0);
  }
  kztest::WriteFile(pass + "/$PASSTHR.LOG", "; the tosser's pass-through log\r\nALPHA\r\nNOSUCH.ECHO\r\n");
  // Pass-through runs log the thread in again as well.
  ASSERT_TRUE(HostLogout(""));

  Scanner sc(0, cfg);
  ASSERT_TRUE(sc.ScanPassthruLog("$PASSTHR.LOG", pass)) << sc.Log();
  EXPECT_NE(sc.Log().find("! ECHO NOT FOUND IN DATABASE: NOSUCH.ECHO"), std::string::npos) << sc.Log();
  EXPECT_EQ(sc.MsgsPacked, 1);
  // The sender gets nothing back; log and packet are gone, the unknown echo's
  // line waits in the .BAD file.
  EXPECT_EQ(Files("out"), std::vector<std::string>{BundleName(1)});
  EXPECT_EQ(Files("passthru"), std::vector<std::string>{"$PASSTHR.BAD"});
  EXPECT_EQ(kztest::ReadFile(pass + "/$PASSTHR.BAD"), "NOSUCH.ECHO\r\n");
  EXPECT_NE(GetBrakkenThreadContext(), nullptr);

  auto tossedBy = Toss(1);
  ASSERT_EQ(tossedBy["alpha"].size(), 1u);
  const std::string& t = tossedBy["alpha"][0];
  EXPECT_NE(t.find("Passing through\r--- Far tosser\r * Origin: Far away (2:5020/1)\r"), std::string::npos) << t;
  const std::set<std::string> seen = Entries(t, "SEEN-BY: ");
  for (const char* e : {"5020/1", "5020/100", "5020/9", "5020/2"}) EXPECT_TRUE(seen.count(e)) << e << "\n" << t;
  const std::set<std::string> path = Entries(t, "\x01PATH: ");
  for (const char* e : {"5020/1", "5020/9"}) EXPECT_TRUE(path.count(e)) << e << "\n" << t;
}

TEST_F(EchoScan, AnAttachmentToAllIsQueuedForEveryDownlink) {
  TMsgHeader h = Header(2, "With a file", "");
  std::strcpy(h.Attachment, "REPORT.TXT");
  ASSERT_EQ(AddMessage(&h, "See the file.\n"), 1) << std::hex << plat::GetLastError();
  const std::string hostPath = HostAttachPath(2, static_cast<uint32_t>(h.MessageId));
  const int32_t fh = QoCreateFile(hostPath.c_str(), 0x40000000, 0, 2);
  ASSERT_NE(fh, -1) << std::hex << plat::GetLastError();
  int32_t wrote = 0;
  ASSERT_EQ(QoWriteFile(fh, "report", 6, &wrote), 1);
  QoCloseHandle(fh);

  Scanner sc(0, cfg);
  ASSERT_TRUE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
  const std::string q = kztest::ReadFile(dir / "SYSTEM/KZOBFAT.DAT");
  ASSERT_EQ(q.size(), 2 * sizeof(TFatQueRec)) << sc.Log();
  std::set<std::string> dests;
  int32_t group = 0;
  for (size_t at = 0; at < q.size(); at += sizeof(TFatQueRec)) {
    TFatQueRec r;
    std::memcpy(&r, q.data() + at, sizeof r);
    dests.insert(AddrToStr(r.Dest));
    EXPECT_EQ(r.Files.str(), hostPath);
    EXPECT_EQ(r.AppTag.str(), "KZE");
    EXPECT_EQ(+r.Flags, 5);
    EXPECT_NE(+r.Group, 0);
    if (group == 0) group = r.Group;
    EXPECT_EQ(+r.Group, group);  // one group for the run
  }
  EXPECT_EQ(dests, (std::set<std::string>{kDownlinks[0], kDownlinks[1]}));
  EXPECT_NE(sc.Log().find("# Attachment " + hostPath + " created for 2:5020/1"), std::string::npos) << sc.Log();

  auto tossedBy = Toss(0);
  ASSERT_EQ(tossedBy["beta"].size(), 1u);
  EXPECT_NE(tossedBy["beta"][0].find("\x01" "FAT: REPORT.TXT 0 0"), std::string::npos) << tossedBy["beta"][0];
}

TEST_F(EchoScan, PointersAboveTheHighMessageOrWithoutDownlinks) {
  const TMsgHeader a1 = Post(1, "Alpha one");
  const TMsgHeader b1 = Post(2, "Beta one");
  // A pointer past every message of ALPHA is set back to its high message.
  ASSERT_EQ(SetUserLastRead(3, 1, a1.MessageId + 1000), 1);
  Scanner sc(0, cfg);
  sc.CompressAfterScan = false;
  sc.EchoFilter = "ALPHA";
  EXPECT_FALSE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
  EXPECT_NE(sc.Log().find("! Adjusting Last Read in Conf# 1"), std::string::npos) << sc.Log();
  EXPECT_EQ(GetUserLastRead(3, 1), a1.MessageId);
  EXPECT_EQ(FidoFlagsOf(a1) & 2048, 0);

  // No node matches: the pointer still moves on, so later links get no old mail.
  Scanner none(0, cfg);
  none.CompressAfterScan = false;
  none.EchoFilter = "BETA";
  EXPECT_FALSE(none.ScanEchoMail("", "3:*", "-1")) << none.Log();
  EXPECT_NE(none.Log().find("! Node(s) 3:* not connected to echo BETA"), std::string::npos) << none.Log();
  EXPECT_EQ(GetUserLastRead(3, 2), b1.MessageId);
  EXPECT_EQ(FidoFlagsOf(b1) & 2048, 0);
  EXPECT_EQ(Files("work"), std::vector<std::string>{"$edl0.tmp"});
}

namespace {
// Fails the packet writes after the first message written: the next packet is
// opened where no packet name fits.
class FailingScanner : public Scanner {
 public:
  using Scanner::Scanner;
  void WriteLog(const std::string& text) override {
    Scanner::WriteLog(text);
    if (text.rfind("> added to downlink", 0) == 0 && good.empty()) {
      good = PacketDir;
      PacketDir = deep;
    }
  }
  void WriteError(const std::string& text) override {
    Scanner::WriteError(text);
    if (text.rfind("! Critical aRes", 0) == 0 && !good.empty()) PacketDir = good;
  }
  std::string deep, good;
};
// A pass-through run stopped halfway keeps the lines it did not reach.
TEST_F(EchoScan, AStoppedPassThroughRunKeepsTheLinesItDidNotReach) {
  class StoppingScanner : public Scanner {
   public:
    using Scanner::Scanner;
    // Stops once the first line of the log was handled.
    bool CanContinue() override {
      for (const std::string& l : Lines)
        if (l.find("! ECHO NOT FOUND") != std::string::npos) return false;
      return true;
    }
  };
  const std::string pass = dir / "passthru";
  fs::create_directories(pass);
  kztest::WriteFile(pass + "/$PASSTHR.LOG", "NOSUCH.ONE\r\n; a remark\r\nNOSUCH.TWO\r\nNOSUCH.THREE\r\n");
  StoppingScanner sc(0, cfg);
  sc.CompressAfterScan = false;
  EXPECT_FALSE(sc.ScanPassthruLog("$PASSTHR.LOG", pass)) << sc.Log();
  EXPECT_EQ(kztest::ReadFile(pass + "/$PASSTHR.BAD"), "NOSUCH.ONE\r\n");
  EXPECT_EQ(kztest::ReadFile(pass + "/$PASSTHR.LOG"), "NOSUCH.TWO\r\nNOSUCH.THREE\r\n");
  EXPECT_EQ(Files("passthru"), (std::vector<std::string>{"$PASSTHR.BAD", "$PASSTHR.LOG"}));
}

}  // namespace

// A pass-through packet whose last messages a toss has not settled waits with
// its line until that toss has run again (its journal notes the packet); so
// does one a toss holds open for writing. The journal of a packet that has
// gone is of no toss that will run again: then the packet goes out whole.
TEST_F(EchoScan, APassThroughPacketATossHasNotSettledWaits) {
  const std::string pass = dir / "passthru";
  fs::create_directories(pass);
  const std::string pktName = pass + "/" + LongToHex(CrcOfStr(32, "ALPHA")) + ".PKT";
  WritePassThruPacket(pktName, 2);
  kztest::WriteFile(pass + "/$PASSTHR.LOG", "ALPHA\r\n");
  const std::string packet = kztest::ReadFile(pktName);
  const std::string inbound = dir / "00000001.PKT";
  kztest::WriteFile(inbound, "the packet being tossed");
  auto noteIt = [&] {
    // The toss noted the pass-through packet before it wrote into it, and was killed.
    TTossJournal j;
    std::string err;
    ASSERT_TRUE(j.Open(SystemDir(), inbound, err)) << err;
    ASSERT_TRUE(j.AppendOutput(pktName, true, err)) << err;
  };
  noteIt();
  auto waits = [&](const std::string& line) {
    Scanner sc(0, cfg);
    EXPECT_FALSE(sc.ScanPassthruLog("$PASSTHR.LOG", pass)) << sc.Log();
    EXPECT_NE(sc.Log().find(line), std::string::npos) << sc.Log();
    EXPECT_EQ(sc.MsgsPacked, 0);
    EXPECT_EQ(kztest::ReadFile(pktName), packet);
    EXPECT_EQ(kztest::ReadFile(pass + "/$PASSTHR.LOG"), "ALPHA\r\n");
    EXPECT_TRUE(Files("out").empty());
  };
  waits("! " + pktName + " holds messages an interrupted toss has not settled (");

  // A toss writing into the packet now.
  fs::remove_all(dir / "SYSTEM/TOSSJRN");
  {
    plat::File writer;
    ASSERT_EQ(writer.Open(pktName, plat::kAccessReadWrite, plat::kShareRead), 0u);
    waits("! " + pktName + " is being written by a toss: it waits for the next run");
  }

  // The journal's packet is gone: nothing will take the note back.
  noteIt();
  fs::remove(inbound);
  Scanner sc(0, cfg);
  EXPECT_TRUE(sc.ScanPassthruLog("$PASSTHR.LOG", pass)) << sc.Log();
  EXPECT_EQ(sc.MsgsPacked, 2);
  EXPECT_FALSE(fs::exists(pktName));
  EXPECT_FALSE(fs::exists(pass + "/$PASSTHR.LOG"));
  EXPECT_EQ(Files("out").size(), 1u) << sc.Log();
}

TEST_F(EchoScan, APassThroughPacketThatFailsHalfwayKeepsTheRest) {
  const std::string pass = dir / "passthru";
  fs::create_directories(pass);
  const std::string pktName = pass + "/" + LongToHex(CrcOfStr(32, "ALPHA")) + ".PKT";
  ASSERT_NO_FATAL_FAILURE(WritePassThruPacket(pktName, 2));
  kztest::WriteFile(pass + "/$PASSTHR.LOG", "ALPHA\r\n");
  {
    FailingScanner sc(0, cfg);
    sc.deep = dir / (std::string(90, 'd') + "/");
    fs::create_directories(sc.deep);
    sc.Verbosity = 2;
    sc.MsgsPerPacket = 1;
    EXPECT_FALSE(sc.ScanPassthruLog("$PASSTHR.LOG", pass));
    EXPECT_EQ(sc.MsgsPacked, 1) << sc.Log();
    EXPECT_NE(sc.Log().find("! 1 message(s) of " + pktName + " not exported: kept for the next run"),
              std::string::npos)
        << sc.Log();
  }
  // The packet now holds the second message only, and the log still names it.
  EXPECT_EQ(kztest::ReadFile(pass + "/$PASSTHR.LOG"), "ALPHA\r\n");
  {
    TPktFile left(pktName, 0, 0);
    std::vector<std::string> subjects;
    int32_t status = 0;
    while (left.ReadMsg(status) && status == 0) subjects.push_back(left.Subject);
    EXPECT_EQ(subjects, std::vector<std::string>{"Passing 2"});
  }
  Scanner sc(0, cfg);
  EXPECT_TRUE(sc.ScanPassthruLog("$PASSTHR.LOG", pass)) << sc.Log();
  EXPECT_TRUE(Files("passthru").empty());
  auto tossedBy = Toss(1);
  ASSERT_EQ(tossedBy["alpha"].size(), 2u);
  std::multiset<std::string> bodies;
  for (const std::string& t : tossedBy["alpha"]) bodies.insert(t.substr(t.find("Passing"), 9));
  EXPECT_EQ(bodies, (std::multiset<std::string>{"Passing 1", "Passing 2"}));
}

TEST_F(EchoScan, ALockedMessageIsTakenUpByTheNextScan) {
  const TMsgHeader a1 = Post(1, "Alpha one");
  TMsgHeader a2 = Post(1, "Alpha two");
  const TMsgHeader a3 = Post(1, "Alpha three");
  a2.FidoFlags |= 64;
  ASSERT_EQ(UpdateMessageFidoInfo(&a2), 1);
  {
    Scanner sc(0, cfg);
    sc.CompressAfterScan = false;
    sc.EchoFilter = "ALPHA";
    ASSERT_TRUE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
    EXPECT_EQ(sc.MsgsPacked, 2);
    EXPECT_NE(sc.Log().find("! Conf# 1 (ALPHA) Msg# " + std::to_string(a2.MessageNumber) + " is locked"),
              std::string::npos)
        << sc.Log();
  }
  // The pointer stops before the locked message.
  EXPECT_EQ(GetUserLastRead(3, 1), a1.MessageId);
  EXPECT_NE(FidoFlagsOf(a3) & 2048, 0);
  for (const std::string& f : Files("work"))
    if (f != "$edl0.tmp") fs::remove(dir / ("work/" + f));

  a2.FidoFlags &= ~64;
  ASSERT_EQ(UpdateMessageFidoInfo(&a2), 1);
  Scanner sc(0, cfg);
  sc.CompressAfterScan = false;
  sc.EchoFilter = "ALPHA";
  ASSERT_TRUE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
  EXPECT_EQ(sc.MsgsPacked, 1);  // the third went out before and is passed over
  EXPECT_NE(FidoFlagsOf(a2) & 2048, 0);
  EXPECT_EQ(GetUserLastRead(3, 1), a3.MessageId);
}

// An echo record that cannot be read stops the walk there: the echoes before it
// are scanned, the ones after it wait, and the log says why.
TEST_F(EchoScan, AnUnreadableEchoRecordStopsTheScanThereAndSaysSo) {
  const TMsgHeader a1 = Post(1, "Alpha one");
  const TMsgHeader b1 = Post(2, "Beta one");
  {
    // B0 sorts between ALPHA and BETA and is the last record of the file.
    TMailEchoBase echoes(SystemDir());
    TMailEchoRec e{};
    e.Conference = 2;
    e.NetName = "FIDONET";
    e.Tag = "B0";
    int32_t ref = 0;
    ASSERT_EQ(echoes.AddEcho(ref, e), 3);
  }
  // Its bytes are lost and the header no longer counts it (so the database
  // still opens), but its keys remain: reading it is a short read.
  const std::string dat = SystemDir() + "KZMECHO.DAT";
  fs::resize_file(dat, fs::file_size(dat) - sizeof(TMailEchoRec));
  {
    std::fstream f(dat, std::ios::binary | std::ios::in | std::ios::out);
    int32_t allocated = 0;
    f.seekg(8);
    f.read(reinterpret_cast<char*>(&allocated), 4);
    --allocated;
    f.seekp(8);
    f.write(reinterpret_cast<const char*>(&allocated), 4);
  }

  Scanner sc(0, cfg);
  sc.CompressAfterScan = false;
  EXPECT_TRUE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
  EXPECT_EQ(sc.ConfsScanned, 1) << sc.Log();
  EXPECT_TRUE(sc.EchoWalkFailed);
  EXPECT_NE(FidoFlagsOf(a1) & 2048, 0);
  EXPECT_EQ(GetUserLastRead(3, 1), a1.MessageId);
  EXPECT_EQ(FidoFlagsOf(b1) & 2048, 0);
  EXPECT_EQ(GetUserLastRead(3, 2), 0);
  EXPECT_NE(sc.Log().find("! Scan IsamError 10070 (File read error) in KZMECHO.DAT: the scan stops after 1 echo(s)"),
            std::string::npos)
      << sc.Log();
}

namespace {
// Answers the abort test with false once Stop lines of the log begin with
// Prefix.
class StopAfterScanner : public Scanner {
 public:
  using Scanner::Scanner;
  bool CanContinue() override {
    int seen = 0;
    for (const std::string& l : Lines)
      if (l.rfind(prefix, 0) == 0) ++seen;
    return seen < stop;
  }
  std::string prefix = "> added to downlink";
  int stop = 1 << 30;
};
}  // namespace

// Messages a scan did not reach or could not read keep the pointer before them:
// an operator's stop, or a message whose text the host cannot deliver.
// On a host without the batch calls each text is read with a call of its own,
// which is where a failed read can be made to happen.
TEST_F(EchoScanOldHost, MessagesNotExportedKeepThePointerBeforeThem) {
  const TMsgHeader a1 = Post(1, "Alpha one");
  const TMsgHeader a2 = Post(1, "Alpha two");
  const TMsgHeader a3 = Post(1, "Alpha three");
  auto clearWork = [&] {
    for (const std::string& f : Files("work"))
      if (f != "$edl0.tmp") fs::remove(dir / ("work/" + f));
  };
  {
    StopAfterScanner sc(0, cfg);
    sc.CompressAfterScan = false;
    sc.EchoFilter = "ALPHA";
    sc.Verbosity = 2;
    sc.stop = 2;  // the first message went to both downlinks
    sc.ScanEchoMail("", "", "-1");
    EXPECT_EQ(sc.MsgsPacked, 1) << sc.Log();
  }
  EXPECT_NE(FidoFlagsOf(a1) & 2048, 0);
  EXPECT_EQ(FidoFlagsOf(a2) & 2048, 0);
  EXPECT_EQ(GetUserLastRead(3, 1), a1.MessageId);
  clearWork();

  // The text of the second message cannot be read (the host context is gone
  // just for that read): the third goes out, the pointer stays before the
  // second.
  class ReadFailScanner : public Scanner {
   public:
    using Scanner::Scanner;
    void WriteLog(const std::string& text) override {
      Scanner::WriteLog(text);
      if (text.rfind("% Msg ", 0) == 0 && std::atoi(text.c_str() + 6) == failNum) {
        saved = GetBrakkenThreadContext();
        SetBrakkenThreadContext(nullptr);
      }
    }
    void WriteError(const std::string& text) override {
      Scanner::WriteError(text);
      if (saved != nullptr && text.find(": Reading Msg# ") != std::string::npos) {
        SetBrakkenThreadContext(saved);
        saved = nullptr;
      }
    }
    int32_t failNum = 0;
    decltype(GetBrakkenThreadContext()) saved = nullptr;
  };
  {
    ReadFailScanner sc(0, cfg);
    sc.CompressAfterScan = false;
    sc.EchoFilter = "ALPHA";
    sc.Verbosity = 1;
    sc.failNum = a2.MessageNumber;
    EXPECT_TRUE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
    EXPECT_EQ(sc.MsgsPacked, 1) << sc.Log();
    EXPECT_NE(sc.Log().find(": Reading Msg# " + std::to_string(a2.MessageNumber)), std::string::npos) << sc.Log();
  }
  EXPECT_EQ(FidoFlagsOf(a2) & 2048, 0);
  EXPECT_NE(FidoFlagsOf(a3) & 2048, 0);
  EXPECT_EQ(GetUserLastRead(3, 1), a1.MessageId);
  clearWork();

  // The next scan sends it alone.
  Scanner sc(0, cfg);
  sc.CompressAfterScan = false;
  sc.EchoFilter = "ALPHA";
  EXPECT_TRUE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
  EXPECT_EQ(sc.MsgsPacked, 1) << sc.Log();
  EXPECT_NE(FidoFlagsOf(a2) & 2048, 0);
  EXPECT_EQ(GetUserLastRead(3, 1), a3.MessageId);
}

// A pass-through packet whose export ended early (here: the packet is missing)
// leaves no downlink of its echo admitted for the next echo of the log.
TEST_F(EchoScan, EachPassThroughEchoGoesOnlyToItsOwnLinks) {
  const char* const kAlphaOnly = "2:5020/3";
  {
    TNBBase nodes(SystemDir());
    TEchoLinkBase links(SystemDir() + "KZMLINK.DAT");
    ASSERT_NO_FATAL_FAILURE(AddZipLinkOfAlpha(nodes, links, kAlphaOnly));
  }
  const std::string pass = dir / "passthru";
  fs::create_directories(pass);
  {
    plat::File f;
    std::string name = pass + "/" + LongToHex(CrcOfStr(32, "BETA")) + ".PKT";
    ASSERT_EQ(OpenPktAppend("", f, name), 2);
    TPktHeader hdr;
    MakePktHeader(StrToAddr(kMain), StrToAddr(kDownlinks[0]), hdr);
    ASSERT_EQ(f.Write(&hdr, sizeof hdr), 0u);
    std::string text = "Beta passing\r * Origin: Far away (2:5020/1)\rSEEN-BY: 5020/1\r";
    TPktMsgRec m;
    ClearPktMsgRec(m);
    m.EchoTag = "BETA";
    m.PktHdr = m.OrigPktHdr = hdr;
    m.MsgHdr = TPackedMsgHeader{2, 1, 9, 5020, 5020, 0, 0};
    std::strcpy(m.DateTime, "01 Mar 26  12:00:00");
    m.ToName = "All";
    m.FromName = "Far Writer";
    m.Subject = "Beta passing";
    m.TextBuf = text.data();
    m.TextLen = static_cast<int32_t>(text.size());
    ASSERT_EQ(AddPSToPKT(f, m), 0);
    ASSERT_EQ(f.Write("\0\0", 2), 0u);
    ASSERT_EQ(ClosePktFile(f), 0);
  }
  // ALPHA's packet is not there.
  kztest::WriteFile(pass + "/$PASSTHR.LOG", "ALPHA\r\nBETA\r\n");
  Scanner sc(0, cfg);
  sc.CompressAfterScan = false;
  EXPECT_TRUE(sc.ScanPassthruLog("$PASSTHR.LOG", pass)) << sc.Log();
  EXPECT_NE(sc.Log().find("! Packet not found: "), std::string::npos) << sc.Log();
  EXPECT_EQ(sc.MsgsPacked, 1) << sc.Log();
  std::map<std::string, int32_t> got;
  for (const DownlinkRec& d : sc.Downlinks()) got[AddrToStr(d.Addr)] = d.MsgCount;
  EXPECT_EQ(got, (std::map<std::string, int32_t>{{kDownlinks[0], 0}, {kDownlinks[1], 1}, {kAlphaOnly, 0}}))
      << sc.Log();
}

// A pass-through run stopped inside a packet keeps the messages it did not
// reach, and the log line that names the packet.
TEST_F(EchoScan, APassThroughRunStoppedInsideAPacketKeepsTheRest) {
  const std::string pass = dir / "passthru";
  fs::create_directories(pass);
  const std::string pktName = pass + "/" + LongToHex(CrcOfStr(32, "ALPHA")) + ".PKT";
  ASSERT_NO_FATAL_FAILURE(WritePassThruPacket(pktName, 3));
  kztest::WriteFile(pass + "/$PASSTHR.LOG", "ALPHA\r\n");
  {
    StopAfterScanner sc(0, cfg);
    sc.CompressAfterScan = false;
    sc.Verbosity = 2;
    sc.stop = 1;  // after the first message
    sc.ScanPassthruLog("$PASSTHR.LOG", pass);
    EXPECT_EQ(sc.MsgsPacked, 1) << sc.Log();
  }
  EXPECT_EQ(kztest::ReadFile(pass + "/$PASSTHR.LOG"), "ALPHA\r\n");
  TPktFile left(pktName, 0, 0);
  std::vector<std::string> subjects;
  int32_t status = 0;
  while (left.ReadMsg(status) && status == 0) subjects.push_back(left.Subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"Passing 2", "Passing 3"}));
}

// A bundle that cannot be queued is never sent: its packet stays listed and
// goes out with the next run.
TEST_F(EchoScan, ABundleThatCannotBeQueuedKeepsItsPacket) {
  Post(1, "Alpha one");
  const fs::path queue = dir / "SYSTEM/KZOBMAIL.DAT";
  fs::create_directories(queue);  // the queue file cannot be opened
  {
    Scanner sc(0, cfg);
    sc.EchoFilter = "ALPHA";
    EXPECT_TRUE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
    EXPECT_NE(sc.Log().find("! Error Adding Record to Echo Queue"), std::string::npos) << sc.Log();
    for (const DownlinkRec& d : sc.Downlinks()) {
      SCOPED_TRACE(AddrToStr(d.Addr));
      ASSERT_EQ(+d.PktCount, 1);
      EXPECT_TRUE(fs::exists(dir / ("work/" + d.PktNames[0].str())));
    }
  }
  fs::remove(queue);
  Scanner sc(0, cfg);
  sc.EchoFilter = "ALPHA";
  sc.ScanEchoMail("", "", "-1");
  EXPECT_EQ(sc.MsgsPacked, 0);
  EXPECT_EQ(LiveQueue().size(), 2u) << sc.Log();
  EXPECT_EQ(Files("work"), std::vector<std::string>{"$edl0.tmp"}) << sc.Log();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(kDownlinks[i]);
    auto tossedBy = Toss(i);
    ASSERT_EQ(tossedBy["alpha"].size(), 1u);
    ExpectExported(tossedBy["alpha"][0], "Alpha one");
  }
}

namespace {

// The subjects in the packets of the work directory, counted per destination node.
std::map<int, std::map<std::string, int>> PacketSubjects(const fs::path& work) {
  std::map<int, std::map<std::string, int>> out;
  for (const auto& e : fs::directory_iterator(work)) {
    if (StrUpCase(e.path().extension().string()) != ".PKT") continue;
    const std::string b = kztest::ReadFile(e.path());
    if (b.size() < sizeof(TPktHeader)) continue;
    TPktHeader h;
    std::memcpy(&h, b.data(), sizeof h);
    for (size_t at = b.find(std::string("\0Many ", 6)); at != std::string::npos;
         at = b.find(std::string("\0Many ", 6), at + 1)) {
      const size_t end = b.find('\0', at + 1);
      ++out[h.DestNode][b.substr(at + 1, end - at - 1)];
    }
  }
  return out;
}

std::string ManySubject(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Many %04d", i);
  return buf;
}

// Posts COUNT messages "Many 0001" ... into ALPHA.
std::vector<TMsgHeader> PostMany(int count) {
  std::vector<TMsgHeader> out;
  for (int i = 1; i <= count; ++i) {
    TMsgHeader h = Header(1, ManySubject(i), "");
    const std::string text = "Line one of " + ManySubject(i) + "\nLine two.\n";
    EXPECT_EQ(AddMessage(&h, text.c_str()), 1) << std::hex << plat::GetLastError();
    out.push_back(h);
  }
  return out;
}

// Every message of POSTED is Sent, the pointer stands on the last, and each
// downlink's packets hold each of them exactly once.
void ExpectEachOnceAndMarked(const std::vector<TMsgHeader>& posted, const fs::path& work) {
  for (const TMsgHeader& p : posted) {
    TMsgHeader h{};
    ASSERT_EQ(GetMessageById(1, p.MessageId, &h), 1);
    EXPECT_NE(h.FidoFlags & 2048, 0) << p.Subject;
  }
  EXPECT_EQ(GetUserLastRead(3, 1), posted.back().MessageId);
  const auto subjects = PacketSubjects(work);
  ASSERT_EQ(subjects.size(), 2u);
  for (const auto& [node, counts] : subjects) {
    SCOPED_TRACE(node);
    EXPECT_EQ(counts.size(), posted.size());
    for (const auto& [subject, n] : counts) EXPECT_EQ(n, 1) << subject;
  }
}

// A packet size the disk of the full-disk test lets no file pass: inside the
// second batch of 256 messages (about 230 bytes a copy).
constexpr int kFullAt = 90000;

// Starts the kill helper over the fixture's installation; its PID, or -1.
// With OWNGROUP it leads a process group of its own, which the archivers it
// starts share.
pid_t StartScanKill(const fs::path& root, const std::string& event, const std::string& log, bool ownGroup = false) {
  const std::string bin = std::string(KZ_BIN_DIR) + "/engine_helper_scankill";
  std::vector<std::string> args = {bin, root.string(), kMain, kOrigin};
  std::istringstream words(event);
  for (std::string w; words >> w;) args.push_back(w);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, bin.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Runs the kill helper to its end; its wait status.
int RunScanKill(const fs::path& root, const std::string& event, const std::string& log) {
  const pid_t pid = StartScanKill(root, event, log);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid ? status : -1;
}

}  // namespace

// Batches of 256 messages and texts a call, and marks in batches: 600
// messages go to both downlinks once each, in a few host calls a batch.
TEST_F(EchoScan, BatchesExportEveryMessageOnceInAFewHostCalls) {
  const std::vector<TMsgHeader> posted = PostMany(600);
  Scanner sc(0, cfg);
  sc.CompressAfterScan = false;
  const uint64_t calls0 = s.server->RequestsServed();
  EXPECT_TRUE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
  const uint64_t calls = s.server->RequestsServed() - calls0;
  EXPECT_EQ(sc.MsgsPacked, 600);
  ExpectEachOnceAndMarked(posted, dir / "work");
  // Count pass 3, walk 3, marks 3, and the conferences' own questions.
  EXPECT_LT(calls, 40u) << sc.Log();
  EXPECT_FALSE(fs::exists(sc.JournalName()));
}

// A host without the batch calls: the scanner walks, reads and marks one
// message a call, with the same result.
TEST_F(EchoScanOldHost, TheOneByOneWalkExportsTheSame) {
  const std::vector<TMsgHeader> posted = PostMany(300);
  Scanner sc(0, cfg);
  sc.CompressAfterScan = false;
  const uint64_t calls0 = s.server->RequestsServed();
  EXPECT_TRUE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
  const uint64_t calls = s.server->RequestsServed() - calls0;
  EXPECT_EQ(sc.MsgsPacked, 300);
  ExpectEachOnceAndMarked(posted, dir / "work");
  EXPECT_GE(calls, 4u * 300u);
}

// A scan killed with SIGKILL part way, then run again: every message reaches
// each downlink once, whether the kill came while a batch was being written
// (its copies are taken back out of the packets) or just before its marks
// went to the host (the marks are sent again).
TEST_F(EchoScan, AScanKilledPartWaySendsEveryMessageOnceAfterARerun) {
  struct Case {
    const char* event;
    const char* settled;
  };
  const Case cases[] = {{"step:300", "taken back out of 2 packet(s)"},
                        {"step:2", "taken back out of 2 packet(s)"},
                        {"mark:2", "256 message(s) of Conf# 1 exported by an earlier scan marked sent"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    // Each case begins with a fresh conference position and work directory.
    std::vector<fs::path> old;
    for (const auto& e : fs::directory_iterator(dir / "work")) old.push_back(e.path());
    for (const fs::path& p : old) fs::remove_all(p);
    ASSERT_EQ(SetUserLastRead(3, 1, GetMsgIdFromNumber(1, GetHighMessageNumber(1))), 1);
    const std::vector<TMsgHeader> posted = PostMany(600);
    const std::string log = (dir / "scankill.log");
    const int status = RunScanKill(dir.path(), c.event, log);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << "\n" << kztest::ReadFile(log);
    Scanner sc(0, cfg);
    sc.CompressAfterScan = false;
    EXPECT_TRUE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
    EXPECT_NE(sc.Log().find(std::string("- Scan journal: ") + (c.settled[0] == 't' ? "an unfinished batch " : "") +
                            c.settled),
              std::string::npos)
        << sc.Log();
    ExpectEachOnceAndMarked(posted, dir / "work");
  }
}

// The disk fills part way through a batch: the batch comes back out of every
// packet, its messages stay unmarked with the pointer before them, and the
// next scan sends them once.
TEST_F(EchoScan, AFailedBatchWriteTakesTheBatchBackAndKeepsThePointerBeforeIt) {
  const std::vector<TMsgHeader> posted = PostMany(600);
  const std::string log = dir / "scankill.log";
  const int status = RunScanKill(dir.path(), "fsize:" + std::to_string(kFullAt), log);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << kztest::ReadFile(log);
  EXPECT_NE(kztest::ReadFile(log).find("message(s) are taken back out of them for the next scan"), std::string::npos)
      << kztest::ReadFile(log);
  size_t marked = 0;
  for (const TMsgHeader& p : posted) {
    TMsgHeader h{};
    ASSERT_EQ(GetMessageById(1, p.MessageId, &h), 1);
    if ((h.FidoFlags & 2048) == 0) break;
    ++marked;
  }
  // Whole batches went out before the one that failed.
  ASSERT_GT(marked, 0u);
  ASSERT_LT(marked, posted.size());
  EXPECT_EQ(marked % qoproc::kMarkBatchMessages, 0u);
  EXPECT_EQ(GetUserLastRead(3, 1), posted[marked - 1].MessageId);
  for (const auto& [node, counts] : PacketSubjects(dir / "work")) {
    SCOPED_TRACE(node);
    EXPECT_EQ(counts.size(), marked);
    for (const auto& [subject, n] : counts) EXPECT_EQ(n, 1) << subject;
  }
  Scanner sc(0, cfg);
  sc.CompressAfterScan = false;
  EXPECT_TRUE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
  EXPECT_EQ(sc.MsgsPacked, int32_t(posted.size() - marked));
  ExpectEachOnceAndMarked(posted, dir / "work");
}

namespace {

// Waits, with a generous bound, for PATH to exist.
bool WaitForFile(const fs::path& path) {
  for (int i = 0; i < 12000; ++i) {
    if (fs::exists(path)) return true;
    usleep(10000);
  }
  return fs::exists(path);
}

}  // namespace

// Six downlinks with two packets each, bundled three archiver runs at a time,
// the scan killed with SIGKILL while runs are held part way, or by an archiver
// right after it wrote its bundle; the archivers the killed scan left running
// finish, and the next scan bundles what is left: each downlink gets both
// messages once, in bundles each queued once for it, and no packet is left or
// in two bundles.
TEST_F(EchoScan, AScanKilledWhileBundlingSideBySideQueuesEveryPacketOnce) {
  const char* const more[4] = {"2:5020/3", "2:5020/4", "2:5020/5", "2:5020/6"};
  {
    TEchoLinkBase links(SystemDir() + "KZMLINK.DAT");
    TNBBase nodes(SystemDir());
    ASSERT_TRUE(links.IsOpen && nodes.IsOpen);
    for (const char* a : more) ASSERT_NO_FATAL_FAILURE(AddZipLinkOfAlpha(nodes, links, a, std::string("Peer ") + a));
  }
  std::vector<std::string> downlinks(std::begin(kDownlinks), std::end(kDownlinks));
  downlinks.insert(downlinks.end(), std::begin(more), std::end(more));
  constexpr int kRunsAtOnce = 3;
  const fs::path gate = fs::path(dir.path()) / "gate";
  // Each run takes the next number; runs from "hold" on wait for "go"; the run
  // numbered in "killafter" kills the scan once its bundle is written.
  const std::string script = dir / "slowzip.sh";
  kztest::WriteFile(script,
                    "D='" + gate.string() + "'\n"
                    "n=1\n"
                    "while ! mkdir \"$D/run$n\" 2>/dev/null; do n=$((n+1)); done\n"
                    "touch \"$D/run$n/started\"\n"
                    "if [ -f \"$D/hold\" ] && [ \"$n\" -ge \"$(cat \"$D/hold\")\" ]; then\n"
                    "  i=0; while [ ! -f \"$D/go\" ] && [ $i -lt 12000 ]; do sleep 0.01; i=$((i+1)); done\n"
                    "fi\n"
                    "tmp=\"$1.tmp$$\"\n"
                    "if [ -f \"$1\" ]; then cp \"$1\" \"$tmp\" || exit 1; fi\n"
                    "zip -j -q \"$tmp\" \"$2\" && mv \"$tmp\" \"$1\" || exit 1\n"
                    "if [ -f \"$D/killafter\" ] && [ \"$n\" -eq \"$(cat \"$D/killafter\")\" ]; then\n"
                    "  i=0; while [ ! -f \"$D/scanner\" ] && [ $i -lt 12000 ]; do sleep 0.01; i=$((i+1)); done\n"
                    "  kill -KILL \"$(cat \"$D/scanner\")\"\n"
                    "fi\n");
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  WriteArchiver(script + " %f %s");

  struct Case {
    const char* what;
    int hold;       // runs from this number on wait for the test (0: none)
    int killAt;     // the test kills the scan once this run started (0: none)
    int killAfter;  // this run kills the scan after writing its bundle (0: none)
  };
  const Case cases[] = {
      {"the first run started, held", 1, 1, 0},
      {"three runs in flight, held", 1, kRunsAtOnce, 0},
      {"earlier runs handled, the fifth held", 5, 5, 0},
      {"the first bundle written, its packet not yet handled", 0, 0, 1},
      {"a second packet's bundle written, not yet handled", 0, 0, 8},
      {"the last bundle written, its packet not yet handled", 0, 0, 12},
  };
  // Orphaned archivers come to this process, which reaps them.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Reaper {
    ~Reaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } reaper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& sub : {fs::path(dir / "work"), fs::path(dir / "out"), gate}) {
      fs::remove_all(sub);
      fs::create_directories(sub);
    }
    fs::remove(dir / "SYSTEM/KZOBMAIL.DAT");
    ASSERT_EQ(SetUserLastRead(3, 1, GetMsgIdFromNumber(1, GetHighMessageNumber(1))), 1);
    PostMany(2);
    if (c.hold) kztest::WriteFile(gate / "hold", std::to_string(c.hold));
    if (c.killAfter) kztest::WriteFile(gate / "killafter", std::to_string(c.killAfter));
    const std::string log = dir / "scankill.log";
    const pid_t pid = StartScanKill(dir.path(), "bundle:" + std::to_string(kRunsAtOnce) + " perpkt:1", log, true);
    ASSERT_GT(pid, 0);
    kztest::WriteFile(gate / "scanner.tmp", std::to_string(pid));
    fs::rename(gate / "scanner.tmp", gate / "scanner");
    if (c.killAt) {
      EXPECT_TRUE(WaitForFile(gate / ("run" + std::to_string(c.killAt)) / "started")) << kztest::ReadFile(log);
      kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The archivers it left finish; then the next scan runs alone.
    kztest::WriteFile(gate / "go", "");
    fs::remove(gate / "hold");
    fs::remove(gate / "killafter");
    for (;;) {
      if (waitpid(-pid, nullptr, 0) < 0 && errno != EINTR) break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << "\n" << kztest::ReadFile(log);
    if (c.killAfter) {
      // The killing run's packet is in its bundle and still in the work
      // directory: the scanner had not yet taken it as done.
      const std::string members = dir / "members.log";
      fs::remove(members);
      for (const std::string& b : Files("out"))
        ASSERT_EQ(RunPeer({"unzip", "-Z1", dir / ("out/" + b)}, dir.path(), members), 0) << kztest::ReadFile(members);
      const std::string listed = kztest::ReadFile(members);
      const std::vector<std::string> work = Files("work");
      EXPECT_TRUE(std::any_of(work.begin(), work.end(), [&](const std::string& p) {
        return p.size() > 4 && p.substr(p.size() - 4) == ".PKT" && listed.find(p) != std::string::npos;
      })) << listed << kztest::ReadFile(log);
    }

    Scanner sc(0, cfg);
    sc.PackRunsAtOnce = kRunsAtOnce;
    // Nothing new to export: only the kept packets are bundled.
    EXPECT_FALSE(sc.ScanEchoMail("", "", "-1")) << sc.Log();
    for (const std::string& l : sc.Lines) EXPECT_NE(l[0], '!') << sc.Log();
    const std::string both = kztest::ReadFile(log) + "--- next scan\n" + sc.Log();

    EXPECT_TRUE(PacketSubjects(dir / "work").empty()) << both;
    // Every bundle is queued once, for the downlink it is named for.
    std::map<std::string, int> queued;
    for (const TMailQueRec& q : LiveQueue()) {
      const std::string name = q.BundleName.str();
      ++queued[name];
      EXPECT_EQ(BundleBaseName(q.Dest, StrToAddr(kMain)), name.substr(0, name.find('.'))) << name;
      EXPECT_TRUE(fs::exists(fs::path(dir / "out") / name)) << name;
    }
    std::map<std::string, int> inBundles;                  // packet name: bundles holding it
    std::map<int, std::map<std::string, int>> subjects;    // node: subject: copies
    for (const std::string& b : Files("out")) {
      SCOPED_TRACE(b);
      EXPECT_EQ(queued[b], 1) << both;
      const fs::path unpacked = fs::path(dir / "unpacked") / b;
      fs::create_directories(unpacked);
      EXPECT_EQ(RunPeer({"unzip", "-q", "-o", dir / ("out/" + b), "-d", unpacked.string()}, unpacked.string(), dir / "unzip.log"), 0)
          << kztest::ReadFile(dir / "unzip.log");
      for (const std::string& m : Files("unpacked/" + b)) ++inBundles[m];
      for (const auto& [node, counts] : PacketSubjects(unpacked))
        for (const auto& [subject, n] : counts) subjects[node][subject] += n;
    }
    fs::remove_all(dir / "unpacked");
    EXPECT_EQ(inBundles.size(), 2 * downlinks.size()) << both;
    for (const auto& [packet, n] : inBundles) EXPECT_EQ(n, 1) << packet << "\n" << both;
    for (const std::string& a : downlinks) {
      SCOPED_TRACE(a);
      const std::map<std::string, int> once = {{ManySubject(1), 1}, {ManySubject(2), 1}};
      EXPECT_EQ(subjects[StrToAddr(a).node], once) << both;
    }
  }
}

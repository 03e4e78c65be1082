// The packet tosser against a host server in this process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <map>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/crclib.h"
#include "common/dupelib.h"
#include "common/qoapi.h"
#include "common/strlib.h"
#include "common/xmplib.h"
#include "engine/tests/hostmsgs.h"
#include "engine/tests/tosspkt_support.h"
#include "engine/tossjournal.h"
#include "engine/tossparts.h"
#include "ftn/tests/pkt_test_util.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/lasterror.h"
#include "platform/rpc.h"
#include "tests/support/kztest.h"
#include "tests/support/notours.h"

// Messages are written with designated initializers that name only what a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace hosttest;
using namespace tosstest;
namespace fs = std::filesystem;

namespace {

const std::string kWork = MakeHostTestDir();

bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

unsigned ModeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::vector<std::string> FilesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Shell(const std::vector<std::string>& args, const std::string& cwd) {
  std::string cmd = "cd '" + cwd + "' &&";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  const int st = pclose(p);
  return st == 0 ? std::string() : "exit " + std::to_string(st) + ": " + out;
}

class Toss : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHostAndLogIn(s, sys.Sys()));
  }
  void TearDown() override { DropHostConnection(); }
  std::vector<HostMsg> Messages(int32_t conf) { return HostMessages(conf); }
  std::unique_ptr<TestToss> MakeToss() {
    auto t = std::make_unique<TestToss>(sys.Sys(), sys.cfg);
    return t;
  }

  LocalServer s;
  kztest::TempDir tmp;
  System sys{tmp.path()};
};

TEST_F(Toss, OurPacketGoesIntoTheRightConferencesWithItsFtnFields) {
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "0000AAAA.PKT",
                          {{.area = "ECHO.ONE", .subject = "First echo", .text = "Line one\rLine two\r"},
                           {.area = "ECHO.TWO", .subject = "Second echo"},
                           {.to = "Sys Op", .subject = "Netmail here", .text = "Private words\r"}}));
  auto t = MakeToss();
  EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
  EXPECT_FALSE(Exists(sys.EchoIn() + "0000AAAA.PKT"));
  EXPECT_EQ(t->Stats.EchoCount, 2);
  EXPECT_EQ(t->Stats.NetmailCount, 1);
  EXPECT_EQ(t->Stats.BadCount, 0) << t->All();
  EXPECT_TRUE(t->EchomailPosted);
  EXPECT_TRUE(t->NetmailPosted);

  auto one = Messages(kEchoOneConf);
  ASSERT_EQ(one.size(), 1u) << t->All();
  const TMsgHeader& h = one[0].hdr;
  EXPECT_STREQ(h.Subject, "First echo");
  EXPECT_STREQ(h.From.Name, "Joe Sender");
  EXPECT_STREQ(h.To.Name, "All");
  EXPECT_EQ(std::string(h.Network, strnlen(h.Network, sizeof h.Network)), "KZTOSS");
  EXPECT_EQ(h.FidoFlags, 8);
  const THostFtnAddr o = h.FtnOrig, d = h.FtnDest;
  EXPECT_EQ(+o.Zone, 2);
  EXPECT_EQ(+o.Net, 5020);
  EXPECT_EQ(+o.Node, 9);
  EXPECT_EQ(+d.Node, 1);
  // Posted without the AREA line and without SEEN-BY and PATH lines.
  EXPECT_EQ(one[0].text.find("AREA:"), std::string::npos) << one[0].text;
  EXPECT_EQ(one[0].text.find("SEEN-BY"), std::string::npos) << one[0].text;
  EXPECT_EQ(one[0].text.find("\x01PATH"), std::string::npos) << one[0].text;
  EXPECT_NE(one[0].text.find("Line one\nLine two\n"), std::string::npos) << one[0].text;
  EXPECT_EQ(+h.MsgSize, int32_t(one[0].text.size()));
  EXPECT_EQ(Messages(kEchoTwoConf).size(), 1u);

  auto net = Messages(kNetConf);
  ASSERT_EQ(net.size(), 1u);
  EXPECT_STREQ(net[0].hdr.To.Name, "Sys Op");
  EXPECT_EQ(+net[0].hdr.To.UserId, 1);  // the addressee is a host user
  EXPECT_EQ(t->AfterAdds, 1);
  ASSERT_EQ(t->FixCalls.size(), 1u);  // the areafix hook sees every netmail
  EXPECT_EQ(t->FixCalls[0], "Sys Op");
  EXPECT_EQ(t->With("+ Msg #").size(), 2u);
  EXPECT_EQ(t->With("+ New Netmail From Joe Sender (2:5020/9)").size(), 1u);
  t->Destroy();
}

// Messages alike in names and subject but one second apart (their MSGIDs
// differ) are three messages: the host takes each with its own second, and a
// corrected date keeps the seconds in the copy that goes on.
TEST_F(Toss, MessagesOneSecondApartAreNoDuplicates) {
  SetConfigPath(sys.cfg.PreTossPath, sys.root + "/PRETOSS/", "pre-toss");
  fs::create_directories(sys.root + "/PRETOSS");
  sys.cfg.CorrectDates = 1;
  std::vector<Msg> msgs;
  for (const char* date : {"01 Mar 26  12:00:00", "01 Mar 26  12:00:01", "01 Mar 26  12:00:02"}) {
    msgs.push_back({.area = "ECHO.ONE", .subject = "Same subject", .date = date});
    msgs.push_back({.to = "Sys Op", .subject = "Same netmail", .date = date});
  }
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000001.PKT", msgs));
  auto t = MakeToss();
  EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
  EXPECT_FALSE(t->Has("DUPLICATE_RECORD")) << t->All();
  EXPECT_FALSE(t->Has("Date Adjusted")) << t->All();
  EXPECT_TRUE(FilesOf(sys.Bad()).empty()) << t->All();
  for (int32_t conf : {kEchoOneConf, kNetConf}) {
    const std::vector<HostMsg> stored = Messages(conf);
    ASSERT_EQ(stored.size(), 3u) << conf << "\n" << t->All();
    // Each a second after the one before.
    for (size_t i = 1; i < stored.size(); ++i) {
      const TFileTime a = stored[i - 1].hdr.MessageTime, b = stored[i].hdr.MessageTime;
      EXPECT_EQ(b - a, 10000000u) << conf << " message " << i;
    }
  }
  // The corrected date text of the pre-toss copies keeps the odd second.
  std::string copies;
  for (const std::string& f : FilesOf(sys.root + "/PRETOSS/")) copies += kztest::ReadFile(sys.root + "/PRETOSS/" + f);
  for (const char* date : {"01 Mar 26  12:00:00", "01 Mar 26  12:00:01", "01 Mar 26  12:00:02"})
    EXPECT_NE(copies.find(date), std::string::npos) << date;
  t->Destroy();
}

TEST_F(Toss, CrashwritePacketsAreTossed) {
  ASSERT_EQ(Shell({"sh", "-c", "command -v crashwrite"}, tmp.path()), "") << "crashwrite is missing: run scripts/deps.sh";
  kztest::WriteFile(tmp / "text.txt", "Written by crashwrite\nSecond line\n");
  fs::create_directories(tmp / "cw");
  for (const std::string& area : {std::string("ECHO.TWO"), std::string()}) {
    std::vector<std::string> args = {"crashwrite", "DIR", tmp / "cw", "FROMNAME", "Crash Writer", "FROMADDR",
                                     "2:5020/9", "TONAME", area.empty() ? "Sys Op" : "All", "TOADDR",
                                     "2:5020/1", "SUBJECT", "From crash", "ORIGIN", "Crash origin", "TEXT",
                                     tmp / "text.txt"};
    if (!area.empty()) {
      args.push_back("AREA");
      args.push_back(area);
    }
    ASSERT_EQ(Shell(args, tmp.path()), "");
    for (const auto& f : FilesOf(tmp / "cw"))
      fs::rename(tmp / ("cw/" + f), sys.EchoIn() + (area.empty() ? "NET" : "ECHO") + f);
  }
  auto t = MakeToss();
  EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
  auto echo = Messages(kEchoTwoConf);
  ASSERT_EQ(echo.size(), 1u) << t->All();
  EXPECT_STREQ(echo[0].hdr.From.Name, "Crash Writer");
  EXPECT_STREQ(echo[0].hdr.Subject, "From crash");
  const THostFtnAddr o = echo[0].hdr.FtnOrig;
  EXPECT_EQ(+o.Net, 5020);
  EXPECT_EQ(+o.Node, 9);
  EXPECT_NE(echo[0].text.find("Written by crashwrite"), std::string::npos);
  EXPECT_EQ(echo[0].text.find("AREA:"), std::string::npos);
  auto net = Messages(kNetConf);
  ASSERT_EQ(net.size(), 1u);
  EXPECT_STREQ(net[0].hdr.From.Name, "Crash Writer");
  EXPECT_EQ(+net[0].hdr.To.UserId, 1);
  EXPECT_TRUE(FilesOf(sys.EchoIn()).empty());
  t->Destroy();
}

TEST_F(Toss, ReTossSetsEveryEchoMessageAsideAsDupe) {
  const std::string pkt = sys.EchoIn() + "0000BBBB.PKT";
  ASSERT_TRUE(WritePacket(pkt, {{.area = "ECHO.ONE", .subject = "a"},
                                {.area = "ECHO.ONE", .subject = "b"},
                                {.area = "ECHO.TWO", .subject = "c"}}));
  {
    auto t = MakeToss();
    EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", false));  // the packet stays for the second toss
    EXPECT_EQ(t->Stats.EchoCount, 3) << t->All();
    t->Destroy();
  }
  ASSERT_TRUE(Exists(pkt));
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "KillDupes" : "saved as .BDC");
    sys.cfg.KillDupes = kill;
    auto t = MakeToss();
    EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", false));
    EXPECT_EQ(t->Stats.EchoCount, 0) << t->All();
    EXPECT_EQ(t->Stats.DupeCount, 3);
    EXPECT_EQ(t->With("! DUPE CRC (").size(), 3u);
    std::vector<std::string> bdc;
    for (const auto& f : FilesOf(sys.Bad()))
      if (f.size() > 4 && f.substr(f.size() - 4) == ".BDC") bdc.push_back(f);
    if (kill) {
      EXPECT_EQ(bdc.size(), 1u);  // the one of the first re-toss, nothing new
    } else {
      ASSERT_EQ(bdc.size(), 1u);
      TPktFile p(sys.Bad() + bdc[0], 0, 0);
      int32_t st = 0, n = 0;
      while (p.ReadMsg(st)) ++n;
      EXPECT_EQ(n, 3);
    }
    t->Destroy();
  }
  EXPECT_EQ(Messages(kEchoOneConf).size(), 2u);
  EXPECT_EQ(Messages(kEchoTwoConf).size(), 1u);
}

TEST_F(Toss, PacketPasswordAndSecurityRefusals) {
  TNodeBookRec node{};
  node.Addr = TFtnAddr{2, 5020, 9, 0};
  node.PacketPwd = "SECRET";
  struct Case {
    const char* name;
    std::string password;
    bool nodeKnown, nodeBookOnly, ownDestOnly;
    TFtnAddr dest;
    std::vector<Msg> msgs;
    const char* ext;  // where the packet goes; nullptr: tossed
  };
  const Msg echo{.area = "ECHO.ONE"}, net{.to = "Sys Op"};
  const std::vector<Case> cases = {
      {"wrong password", "WRONG", true, false, false, {2, 5020, 1, 0}, {echo}, "BPP"},
      {"password in other case", "secret", true, false, false, {2, 5020, 1, 0}, {echo}, nullptr},
      {"origin not in the node book", "", false, true, false, {2, 5020, 1, 0}, {echo}, "BPO"},
      {"netmail before the echomail does not lift the test", "", false, true, false, {2, 5020, 1, 0},
       {net, echo}, "BPO"},
      {"netmail-only packet from an unknown node", "", false, true, false, {2, 5020, 1, 0}, {net}, nullptr},
      {"destination not ours", "SECRET", true, false, true, {2, 5020, 77, 0}, {echo}, "BPD"},
      {"echomail with a bad date is tested too", "", false, true, false, {2, 5020, 1, 0},
       {{.area = "ECHO.ONE", .date = "sometime soon"}}, "BPO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys.cfg.CheckPktPassword = 1;  // check packet passwords
    sys.cfg.NodeBookOnly = c.nodeBookOnly;
    sys.cfg.OwnDestOnly = c.ownDestOnly;
    const std::string pkt = sys.EchoIn() + "0000CCCC.PKT";
    PktOpts o;
    o.password = c.password;
    o.to = c.dest;
    ASSERT_TRUE(WritePacket(pkt, c.msgs, o));
    auto t = MakeToss();
    if (c.nodeKnown) t->Nodes["2:5020/9"] = node;
    const bool tossed = t->TossPktDir(sys.EchoIn(), "*.PKT", true);
    EXPECT_FALSE(Exists(pkt));
    if (!c.ext) {
      EXPECT_TRUE(tossed) << t->All();
    } else {
      EXPECT_FALSE(tossed);
      const std::string moved = sys.Unsecure() + "0000CCCC." + c.ext;
      EXPECT_TRUE(Exists(moved)) << t->All();
      EXPECT_NE(kztest::ReadFile(sys.Unsecure() + "$UNSECUR.LOG").find("--- " + moved), std::string::npos);
      fs::remove(moved);
    }
    EXPECT_TRUE(FilesOf(sys.Bad()).empty()) << t->All();  // a refused packet sets nothing aside
    // Passwords never reach the log.
    EXPECT_FALSE(t->Has("SECRET"));
    EXPECT_FALSE(t->Has("WRONG"));
    if (std::string(c.name) == "wrong password") {
      EXPECT_TRUE(t->Has("! UNSECURED MAIL PKT. PKT PASSWORD MISMATCH"));
      EXPECT_TRUE(t->Has("! PROVIDED MAIL PKT PASSWORD : \"********\""));
      EXPECT_TRUE(t->ErrorFlag);
    }
    t->Destroy();
  }
}

// A packet from a node the node book does not know, holding netmail and an
// areafix request ahead of its echomail: nothing of it is delivered and it is
// set aside whole; after the node is added its re-toss delivers each message
// once and hands the request on once.
TEST_F(Toss, ARefusedPacketDeliversNothingBeforeItsEchomail) {
  sys.cfg.NodeBookOnly = 1;
  const std::string pkt = sys.EchoIn() + "0000DDDD.PKT";
  ASSERT_TRUE(WritePacket(pkt, {{.to = "Sys Op", .subject = "refused netmail"},
                                {.to = "AREAFIX", .subject = "request"},
                                {.area = "ECHO.ONE", .subject = "refused echomail"}}));
  auto t = MakeToss();
  EXPECT_FALSE(t->TossPktDir(sys.EchoIn(), "*.PKT", true));
  EXPECT_TRUE(t->FixCalls.empty()) << t->All();
  EXPECT_EQ(t->AfterAdds, 0);
  EXPECT_TRUE(Messages(kNetConf).empty());
  EXPECT_TRUE(Messages(kEchoOneConf).empty());
  const std::string moved = sys.Unsecure() + "0000DDDD.BPO";
  ASSERT_TRUE(Exists(moved)) << t->All();
  EXPECT_TRUE(FilesOf(sys.Bad()).empty());
  t->Destroy();

  fs::rename(moved, pkt);
  t = MakeToss();
  TNodeBookRec node{};
  node.Addr = TFtnAddr{2, 5020, 9, 0};
  t->Nodes["2:5020/9"] = node;
  EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
  // The request step sees each netmail once.
  EXPECT_EQ(t->FixCalls, (std::vector<std::string>{"Sys Op", "AREAFIX"}));
  std::vector<std::string> net;
  for (const HostMsg& m : Messages(kNetConf)) net.push_back(m.hdr.Subject);
  std::sort(net.begin(), net.end());
  EXPECT_EQ(net, (std::vector<std::string>{"********", "refused netmail"}));  // the request's subject masked
  ASSERT_EQ(Messages(kEchoOneConf).size(), 1u);
  EXPECT_EQ(std::string(Messages(kEchoOneConf)[0].hdr.Subject), "refused echomail");
  t->Destroy();
}

TEST_F(Toss, BundlesOldestFirstAndPacketsByHeaderDate) {
  sys.InstallArchiver("unzip -o -qq %f");
  // Bundle A is older but holds the newer packet.
  PktOpts newer, older;
  newer.year = 2026, newer.month = 2, newer.day = 1, newer.hour = 12;
  older.year = 2026, older.month = 1, older.day = 5, older.hour = 8;
  ASSERT_TRUE(WritePacket(tmp / "NEWER.PKT", {{.area = "ECHO.ONE", .subject = "from the newer packet"}}, newer));
  ASSERT_TRUE(WritePacket(tmp / "OLDER.PKT", {{.area = "ECHO.ONE", .subject = "from the older packet"}}, older));
  ASSERT_EQ(Shell({"zip", "-q", "-j", sys.EchoIn() + "0000AAAA.TU1", tmp / "NEWER.PKT"}, tmp.path()), "");
  ASSERT_EQ(Shell({"zip", "-q", "-j", sys.EchoIn() + "0000BBBB.MO0", tmp / "OLDER.PKT"}, tmp.path()), "");
  // Name order and time order disagree: the time decides.
  ASSERT_EQ(Shell({"touch", "-d", "2026-02-01 10:00", sys.EchoIn() + "0000BBBB.MO0"}, tmp.path()), "");
  ASSERT_EQ(Shell({"touch", "-d", "2026-01-01 10:00", sys.EchoIn() + "0000AAAA.TU1"}, tmp.path()), "");

  kztest::WriteFile(sys.EchoIn() + "0000CCCC.SU0", "");  // empty: deleted
  ASSERT_EQ(Shell({"touch", "-d", "2026-03-01 10:00", sys.EchoIn() + "0000CCCC.SU0"}, tmp.path()), "");
  kztest::WriteFile(sys.EchoIn() + "0000dddd.we2", "");  // a day's extension in lower case is one too
  ASSERT_EQ(Shell({"touch", "-d", "2026-02-15 10:00", sys.EchoIn() + "0000dddd.we2"}, tmp.path()), "");
  // Named like bundles but none: a directory, an extension of two and of four letters.
  fs::create_directories(sys.EchoIn() + "0000EEEE.TH1");
  kztest::WriteFile(sys.EchoIn() + "0000FFFF.FR", "x");
  kztest::WriteFile(sys.EchoIn() + "0000FFFF.SA12", "x");

  auto t = MakeToss();
  EXPECT_TRUE(t->TossBundles(true, true)) << t->All();
  EXPECT_EQ(t->With("! WARNING: ZERO SIZE BUNDLE DELETED").size(), 2u) << t->All();
  const auto bundles = t->With("# Processing Mail Bundle: ");
  ASSERT_EQ(bundles.size(), 4u) << t->All();
  EXPECT_NE(bundles[0].find("0000AAAA.TU1"), std::string::npos);
  EXPECT_NE(bundles[1].find("0000BBBB.MO0"), std::string::npos);
  EXPECT_NE(bundles[2].find("0000dddd.we2"), std::string::npos);
  EXPECT_NE(bundles[3].find("0000CCCC.SU0"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(sys.EchoIn() + "0000EEEE.TH1"));
  EXPECT_TRUE(fs::exists(sys.EchoIn() + "0000FFFF.FR"));
  EXPECT_TRUE(fs::exists(sys.EchoIn() + "0000FFFF.SA12"));
  fs::remove(sys.EchoIn() + "0000EEEE.TH1");
  fs::remove(sys.EchoIn() + "0000FFFF.FR");
  fs::remove(sys.EchoIn() + "0000FFFF.SA12");
  const auto pkts = t->With("* Processing Mail Packet: ");
  ASSERT_EQ(pkts.size(), 2u);
  EXPECT_NE(pkts[0].find("OLDER.PKS"), std::string::npos) << t->All();
  EXPECT_NE(pkts[1].find("NEWER.PKS"), std::string::npos);
  auto msgs = Messages(kEchoOneConf);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_STREQ(msgs[0].hdr.Subject, "from the older packet");
  EXPECT_STREQ(msgs[1].hdr.Subject, "from the newer packet");
  EXPECT_TRUE(FilesOf(sys.EchoIn()).empty());  // bundles and packets gone
  t->Destroy();
}

TEST_F(Toss, BundleMembersWithUnsafeNamesAreRefused) {
  sys.InstallArchiver("unzip -o -qq %f");
  ASSERT_TRUE(WritePacket(tmp / "GOOD.PKT", {{.area = "ECHO.ONE", .subject = "good"}}));
  fs::create_directories(tmp / "sub");
  ASSERT_TRUE(WritePacket(tmp / "sub/INNER.PKT", {{.area = "ECHO.ONE", .subject = "inner"}}));
  ASSERT_TRUE(WritePacket(tmp / "-rf.PKT", {{.area = "ECHO.ONE", .subject = "dash"}}));
  ASSERT_EQ(Shell({"zip", "-q", sys.EchoIn() + "0000DDDD.WE0", "GOOD.PKT", "sub/INNER.PKT", "--", "-rf.PKT"},
                tmp.path()),
            "");
  auto t = MakeToss();
  EXPECT_TRUE(t->TossBundles(true, true)) << t->All();
  EXPECT_EQ(t->With("! Bundle member refused").size(), 2u) << t->All();
  auto msgs = Messages(kEchoOneConf);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_STREQ(msgs[0].hdr.Subject, "good");
  EXPECT_TRUE(FilesOf(sys.EchoIn()).empty());
  t->Destroy();
}

// What a run killed while unpacking leaves: a half-unpacked directory is
// dropped (its bundle is unpacked again), a committed one is finished and its
// bundle deleted, unless the bundle of that name is a newer file.
TEST_F(Toss, LeftoversOfAKilledUnpackAreFinished) {
  sys.InstallArchiver("unzip -o -qq %f");
  const std::string root = sys.EchoIn() + ".kzunpack/";
  fs::create_directories(root + "A.SU0.1.ok");
  fs::create_directories(root + "B.MO0.2.part");
  fs::create_directories(root + "C.TU0.3.ok");
  ASSERT_TRUE(WritePacket(root + "A.SU0.1.ok/DONE.PKT", {{.area = "ECHO.ONE", .subject = "committed"}}));
  ASSERT_TRUE(WritePacket(root + "B.MO0.2.part/HALF.PKT", {{.area = "ECHO.ONE", .subject = "half"}}));
  ASSERT_TRUE(WritePacket(root + "C.TU0.3.ok/NEWER.PKT", {{.area = "ECHO.ONE", .subject = "old copy"}}));
  // Bundle A is the one that was unpacked; B still waits; C was replaced by a newer file.
  ASSERT_TRUE(WritePacket(tmp / "HALF.PKT", {{.area = "ECHO.ONE", .subject = "half"}}));
  ASSERT_EQ(Shell({"zip", "-q", "-j", sys.EchoIn() + "A.SU0", tmp / "HALF.PKT"}, tmp.path()), "");
  ASSERT_EQ(Shell({"zip", "-q", "-j", sys.EchoIn() + "B.MO0", tmp / "HALF.PKT"}, tmp.path()), "");
  auto mark = [](const std::string& bundle) {
    struct stat st;
    EXPECT_EQ(::stat(bundle.c_str(), &st), 0);
    return bundle + "\n" + std::to_string(st.st_size) + "\n" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + "\n";
  };
  kztest::WriteFile(root + "A.SU0.1.bdl", mark(sys.EchoIn() + "A.SU0"));
  kztest::WriteFile(root + "C.TU0.3.bdl", sys.EchoIn() + "C.TU0\n1\n1.0\n");
  // A mark whose write was cut short by the kill.
  kztest::WriteFile(root + "B.MO0.2.bdl.new", sys.EchoIn() + "B.MO0\n");
  ASSERT_TRUE(WritePacket(tmp / "C.PKT", {{.area = "ECHO.TWO", .subject = "newer bundle"}}));
  ASSERT_EQ(Shell({"zip", "-q", "-j", sys.EchoIn() + "C.TU0", tmp / "C.PKT"}, tmp.path()), "");

  auto t = MakeToss();
  EXPECT_TRUE(t->TossBundles(true, true)) << t->All();
  const auto bundles = t->With("# Processing Mail Bundle: ");
  ASSERT_EQ(bundles.size(), 2u) << t->All();  // B again, and the newer C; A was finished
  std::vector<std::string> subjects;
  for (int32_t conf : {kEchoOneConf, kEchoTwoConf})
    for (const HostMsg& h : Messages(conf)) subjects.push_back(h.hdr.Subject);
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"committed", "half", "newer bundle", "old copy"}));
  EXPECT_TRUE(FilesOf(sys.EchoIn()).empty());
  EXPECT_TRUE(fs::is_empty(root));
  t->Destroy();
}

TEST_F(Toss, ABundleWhoseArchiverFailsStays) {
  kztest::WriteFile(tmp / "fails.sh", "echo broken >&2\nexit 3\n");
  struct Case {
    const char* name;
    std::string decompress;
    bool installTable;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"archiver exits non-zero", "/bin/sh " + (tmp / "fails.sh") + " %f", true, "Failure to Decompress File."},
      {"archiver missing", tmp / "no-such-unzip" + " %f", true, "Failure to Decompress File."},
      {"no archiver matches", "", false, "! Error detecting compression format of file."},
  };
  ASSERT_TRUE(WritePacket(tmp / "ONE.PKT", {{.area = "ECHO.ONE"}}));
  const std::string bundle = sys.EchoIn() + "0000EEEE.FR0";
  ASSERT_EQ(Shell({"zip", "-q", "-j", bundle, tmp / "ONE.PKT"}, tmp.path()), "");
  const std::string before = kztest::ReadFile(bundle);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(sys.Sys() + kArchiverFileName);
    if (c.installTable) sys.InstallArchiver(c.decompress);
    auto t = MakeToss();
    EXPECT_FALSE(t->TossBundles(true, true));
    EXPECT_TRUE(t->Has(c.line)) << t->All();
    EXPECT_EQ(kztest::ReadFile(bundle), before);
    // Nothing of the failed run stays behind.
    EXPECT_EQ(FilesOf(sys.EchoIn()), std::vector<std::string>{"0000EEEE.FR0"});
    EXPECT_TRUE(fs::is_empty(sys.EchoIn() + ".kzunpack"));
    t->Destroy();
  }
  EXPECT_TRUE(Messages(kEchoOneConf).empty());
}

// A name or subject without its NUL within its limit is damage: nothing of
// that message is delivered (no netmail, no *.MSG copy), the packet is set aside.
TEST_F(Toss, AFieldWithoutItsEndIsDamage) {
  sys.cfg.NetmailMsgCopy = 1;
  for (const char* field : {"to", "from", "subject"}) {
    SCOPED_TRACE(field);
    const std::string pkt = sys.EchoIn() + "0000ABAB.PKT";
    const std::string mark = std::string(field) + "-marker";
    ASSERT_TRUE(WritePacket(pkt, {{.to = "Sys Op", .subject = mark}}));
    std::string bytes = kztest::ReadFile(pkt);
    // Header 58 + 14 + date 20, then To, From, Subject each with its NUL.
    size_t at = sizeof(TPktHeader) + 14 + 20;
    if (std::string(field) != "to") at = bytes.find('\0', at) + 1;
    if (std::string(field) == "subject") at = bytes.find('\0', at) + 1;
    const size_t limit = std::string(field) == "subject" ? 72 : 36;
    const size_t end = bytes.find('\0', at);
    ASSERT_NE(end, std::string::npos);
    bytes.replace(at, end - at + 1, std::string(limit, 'X'));  // the whole field, no NUL in it
    kztest::WriteFile(pkt, bytes);
    auto t = MakeToss();
    EXPECT_FALSE(t->TossPktDir(sys.EchoIn(), "*.PKT", true));
    EXPECT_TRUE(t->Has("! CORRUPTED MSG #1 IN PKT. TOSS ERROR = -7")) << t->All();
    EXPECT_TRUE(Messages(kNetConf).empty());
    EXPECT_TRUE(FilesOf(sys.root + "/NETMAIL/").empty());
    EXPECT_TRUE(t->FixCalls.empty());
    EXPECT_TRUE(Exists(sys.Bad() + "0000ABAB.BAD")) << t->All();
    fs::remove(sys.Bad() + "0000ABAB.BAD");
    t->Destroy();
  }
}

TEST_F(Toss, DamagedAndUnreadablePacketsGoToBadMail) {
  // A packet cut inside its second message: the first is tossed, the packet is set aside.
  const std::string pkt = sys.EchoIn() + "0000FFFF.PKT";
  ASSERT_TRUE(WritePacket(pkt, {{.area = "ECHO.ONE", .subject = "kept"}, {.area = "ECHO.ONE", .subject = "cut"}}));
  std::string bytes = kztest::ReadFile(pkt);
  bytes.resize(bytes.size() - 40);
  kztest::WriteFile(pkt, bytes);
  kztest::WriteFile(sys.EchoIn() + "SHORT.PKT", "tiny");
  auto t = MakeToss();
  t->TossPktDir(sys.EchoIn(), "*.PKT", true);
  EXPECT_TRUE(Exists(sys.Bad() + "0000FFFF.BAD")) << t->All();
  EXPECT_TRUE(Exists(sys.Bad() + "SHORT.BAD"));
  EXPECT_TRUE(t->Has("! CORRUPTED MSG #2 IN PKT")) << t->All();  // the damaged one, not the next
  EXPECT_TRUE(t->Has("READING PKT HEADER"));
  ASSERT_EQ(Messages(kEchoOneConf).size(), 1u);
  // A second packet of the same name set aside later never replaces the first.
  kztest::WriteFile(sys.EchoIn() + "SHORT.PKT", "tiny again");
  t->TossPktDir(sys.EchoIn(), "*.PKT", true);
  EXPECT_EQ(kztest::ReadFile(sys.Bad() + "SHORT.BAD"), "tiny");
  EXPECT_EQ(kztest::ReadFile(sys.Bad() + "SHORT_1.BAD"), "tiny again");
  // Packets set aside keep their password: the owner's alone.
  for (const char* f : {"0000FFFF.BAD", "SHORT.BAD", "SHORT_1.BAD"}) EXPECT_EQ(ModeOf(sys.Bad() + f), 0600u) << f;
  t->Destroy();
  // With KillUnreadable an unreadable packet is deleted instead.
  sys.cfg.KillUnreadable = 1;
  kztest::WriteFile(sys.EchoIn() + "SHORT.PKT", "tiny once more");
  auto k = MakeToss();
  k->TossPktDir(sys.EchoIn(), "*.PKT", true);
  EXPECT_FALSE(Exists(sys.EchoIn() + "SHORT.PKT"));
  EXPECT_FALSE(Exists(sys.Bad() + "SHORT_2.BAD"));
  EXPECT_FALSE(k->TossPktDir("", "*.PKT", true));
  EXPECT_TRUE(k->Has("! No packet directory given for *.PKT"));
  k->Destroy();
}

TEST_F(Toss, OrphansAndHostRefusalsAreSetAsideWithTheirLogs) {
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00001111.PKT",
                          {{.area = "NO.SUCH.ECHO", .subject = "orphan"}, {.area = "BAD.CONF", .subject = "refused"}}));
  auto t = MakeToss();
  t->Echoes["BAD.CONF"] = EchoOf("BAD.CONF", 77);  // no such host conference
  EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true));
  EXPECT_EQ(t->Stats.OrphanCount, 1);
  EXPECT_TRUE(t->Has("! ORPHAN/UNKNOWN ECHO (NO.SUCH.ECHO). Saving echo msgs in ")) << t->All();
  EXPECT_NE(kztest::ReadFile(sys.Bad() + "$ORPHAN.LOG").find("NO.SUCH.ECHO "), std::string::npos);
  EXPECT_TRUE(t->Has("! No Brakken Conference 77 defined for echo tag BAD.CONF")) << t->All();
  const std::string qoerr = kztest::ReadFile(sys.Bad() + "$QOERROR.LOG");
  EXPECT_EQ(qoerr.rfind("20000015 " + sys.Bad(), 0), 0u) << qoerr;
  EXPECT_NE(qoerr.find(".BEM"), std::string::npos);
  // The set-aside packets carry the packet's header, password and all.
  int packets = 0;
  for (const std::string& f : FilesOf(sys.Bad()))
    if (f[0] != '$') {
      ++packets;
      EXPECT_EQ(ModeOf(sys.Bad() + f), 0600u) << f;
    }
  EXPECT_EQ(packets, 2);
  t->Destroy();
}

// Echomail goes to the host in batches. Whether messages are posted one by one
// or together, and wherever a batch ends, the host, the log and the bad mail
// come out the same: a message the host refuses inside a batch is set aside
// as when it is posted alone, the others are stored in packet order. A netmail
// between them does not end the batch: it goes to the host in it, and its
// line comes when it is read.
TEST_F(Toss, BatchedEchomailEndsAsPostedOneByOne) {
  sys.cfg.DupeSwitches = 0;  // the host's duplicate answer is what refuses
  struct Mode {
    const char* name;
    bool batches;
    int32_t size;
    bool hostWithoutBatches = false;
  };
  std::vector<std::vector<std::string>> logs;
  std::vector<std::vector<std::string>> stored;
  for (const Mode& m : {Mode{"one by one", false, 1}, Mode{"batches of 2", true, 2}, Mode{"batches of 100", true, 100},
                        Mode{"host without batches", true, 100, true}}) {
    SCOPED_TRACE(m.name);
    const std::string tag = std::string(m.name) + " ";
    // The host holds "e3" already.
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000001.PKT", {{.area = "ECHO.ONE", .subject = tag + "e3"}}));
    {
      auto t = MakeToss();
      ASSERT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
      t->Destroy();
    }
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000002.PKT",
                            {{.area = "ECHO.ONE", .subject = tag + "e1"},
                             {.area = "ECHO.TWO", .subject = tag + "e2"},
                             {.area = "ECHO.ONE", .subject = tag + "e3"},
                             {.area = "ECHO.ONE", .subject = tag + "e4"},
                             {.to = "Sys Op", .subject = tag + "n1"},
                             {.area = "ECHO.TWO", .subject = tag + "e5"},
                             {.area = "ECHO.TWO", .subject = tag + "e6"}}));
    auto t = MakeToss();
    t->PostInBatches = m.batches;
    t->PostBatchSize = m.size;
    t->NoBatchCall = m.hostWithoutBatches;
    ASSERT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
    // A host without the batch call is asked once; the rest goes one by one.
    // The netmail goes in the batch with the echomail.
    EXPECT_EQ(t->BatchCalls, !m.batches ? 0 : m.hostWithoutBatches ? 1 : m.size == 2 ? 4 : 1);
    EXPECT_EQ(t->Stats.EchoCount, 5);
    EXPECT_EQ(t->Stats.BadCount, 1);
    std::vector<std::string> log;
    for (const std::string& l : t->Lines) {
      if (l.rfind("* Processing", 0) == 0 || l.rfind("  ", 0) == 0 || l.find("Packet") != std::string::npos ||
          l.rfind(" -    MSGID", 0) == 0)
        continue;
      // Message numbers and bad-mail names differ between the rounds; the rest must not.
      std::string k = l;
      for (const std::string& drop : {tag, std::string(sys.Bad())})
        for (size_t at = k.find(drop); at != std::string::npos; at = k.find(drop)) k.erase(at, drop.size());
      if (k.rfind("+ Msg #", 0) == 0) k = "+ Msg" + k.substr(k.find(" Conf"));
      if (k.rfind("+ New Netmail", 0) == 0) {
        EXPECT_EQ(k, "+ New Netmail From Joe Sender (2:5020/9)");
        continue;
      }
      log.push_back(k);
    }
    logs.push_back(log);
    EXPECT_EQ(t->With("+ New Netmail From ").size(), 1u) << t->All();
    // The refused message is in the bad mail, once, with its status line.
    std::vector<std::string> bem;
    for (const auto& f : FilesOf(sys.Bad()))
      if (f.size() > 4 && f.substr(f.size() - 4) == ".BEM") bem.push_back(f);
    ASSERT_EQ(bem.size(), 1u) << t->All();
    TPktFile in(sys.Bad() + bem[0], 0, 0);
    int32_t st = 0;
    ASSERT_TRUE(in.ReadMsg(st));
    EXPECT_EQ(std::string(in.Subject), tag + "e3");
    EXPECT_FALSE(in.ReadMsg(st)) << "one message";
    EXPECT_EQ(kztest::ReadFile(sys.Bad() + "$QOERROR.LOG"), "2000001D " + sys.Bad() + bem[0] + "\r\n");
    fs::remove(sys.Bad() + bem[0]);
    fs::remove(sys.Bad() + "$QOERROR.LOG");
    EXPECT_TRUE(FilesOf(sys.EchoIn()).empty());
    EXPECT_TRUE(!fs::exists(sys.Sys() + "TOSSJRN") || fs::is_empty(sys.Sys() + "TOSSJRN"));
    // Stored in packet order within each conference.
    std::vector<std::string> subjects;
    for (int32_t conf : {kEchoOneConf, kEchoTwoConf, kNetConf})
      for (const HostMsg& h : Messages(conf))
        if (std::string(h.hdr.Subject).rfind(tag, 0) == 0) subjects.push_back(std::string(h.hdr.Subject).substr(tag.size()));
    stored.push_back(subjects);
    EXPECT_EQ(subjects, (std::vector<std::string>{"e3", "e1", "e4", "e2", "e5", "e6", "n1"}));
    t->Destroy();
  }
  ASSERT_EQ(logs.size(), 4u);
  for (size_t i = 1; i < logs.size(); ++i) EXPECT_EQ(logs[i], logs[0]) << i;
}

// A message of a batch that the host refuses and that cannot be set aside
// stops the packet after the host stored the others of the batch: the next
// run takes the batch again and leaves every message in the host once. (The
// host's duplicate answer cannot tell the refused message from one stored
// before the stop: it too counts as posted before.)
TEST_F(Toss, ABatchStoppedPartWayIsTakenAgainWhole) {
  sys.cfg.DupeSwitches = 0;
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000001.PKT", {{.area = "ECHO.ONE", .subject = "refused"}}));
  {
    auto t = MakeToss();
    ASSERT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
    t->Destroy();
  }
  const std::string pkt = sys.EchoIn() + "00000002.PKT";
  ASSERT_TRUE(WritePacket(pkt, {{.area = "ECHO.ONE", .subject = "before"},
                                {.area = "ECHO.ONE", .subject = "refused"},
                                {.area = "ECHO.ONE", .subject = "after"}}));
  const std::string bad = sys.root + "/BAD";
  fs::remove_all(bad);
  kztest::WriteFile(bad, "not a directory");
  {
    auto t = MakeToss();
    EXPECT_FALSE(t->TossPktDir(sys.EchoIn(), "*.PKT", true));
    EXPECT_TRUE(t->Interrupted);
    EXPECT_TRUE(t->Has("it stays for a later run: " + pkt)) << t->All();
    t->Destroy();
  }
  EXPECT_TRUE(Exists(pkt));
  fs::remove(bad);
  fs::create_directories(bad);
  auto t = MakeToss();
  EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
  EXPECT_FALSE(Exists(pkt));
  EXPECT_EQ(t->With("- Message was posted before the interrupted run").size(), 3u) << t->All();
  std::vector<std::string> subjects;
  for (const HostMsg& m : Messages(kEchoOneConf)) subjects.push_back(m.hdr.Subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"refused", "before", "after"}));
  EXPECT_TRUE(!fs::exists(sys.Sys() + "TOSSJRN") || fs::is_empty(sys.Sys() + "TOSSJRN"));
  t->Destroy();
}

// The backup copy of a packet keeps its password: its owner's alone.
TEST_F(Toss, APacketsBackupIsTheOwnersAlone) {
  sys.cfg.BackupPackets = 1;
  PktOpts o;
  o.password = "BACKUPPW";
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00004444.PKT", {{.area = "ECHO.ONE"}}, o));
  const std::string bytes = kztest::ReadFile(sys.EchoIn() + "00004444.PKT");
  auto t = MakeToss();
  EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
  const std::string backup = sys.root + "/WORK/1.PK_";
  EXPECT_EQ(kztest::ReadFile(backup), bytes) << t->All();
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  t->Destroy();
}

TEST_F(Toss, NetmailCopiesAsStoredMessagesWithoutReplacingOldOnes) {
  sys.cfg.NetmailMsgCopy = 1;  // *.MSG copies
  kztest::WriteFile(sys.root + "/NETMAIL/5.msg", "an earlier message");
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00002222.PKT", {{.to = "Sys Op", .subject = "copy me"}}));
  auto t = MakeToss();
  EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true));
  EXPECT_EQ(kztest::ReadFile(sys.root + "/NETMAIL/5.msg"), "an earlier message");
  TFidoMsg m;
  ASSERT_EQ(ReadFidoMsg(sys.root + "/NETMAIL/6.msg", m), 0u) << t->All();
  EXPECT_EQ(FidoMsgField(m.Header.Subject, sizeof m.Header.Subject), "copy me");
  EXPECT_EQ(FidoMsgField(m.Header.ToName, sizeof m.Header.ToName), "Sys Op");
  EXPECT_EQ(Messages(kNetConf).size(), 1u);
  t->Destroy();
}

// A netmail copy written into a folder not ours alone (a link, another user's,
// one every user may write into) is another user's to read or alter: the
// folder is left as it was, the log says why, the netmail is not posted
// either and its packet stays; once the folder is mended a later run posts it
// and writes its copy.
TEST_F(Toss, NetmailIsNotCopiedIntoAFolderNotOursAloneAndALaterRunStoresIt) {
  sys.cfg.NetmailMsgCopy = 1;
  const std::string net = sys.root + "/NETMAIL";
  int round = 0;
  for (const kztest::NotOurs& k : kztest::NotOursKinds()) {
    SCOPED_TRACE(k.name);
    if (!k.Possible()) continue;
    const std::string tag = std::to_string(++round);
    fs::remove_all(net);
    fs::create_directories(net);
    const std::string in = k.make(net, sys.root + "/ELSE" + tag);
    const std::string pkt = sys.EchoIn() + "0000555" + tag + ".PKT";
    ASSERT_TRUE(WritePacket(pkt, {{.to = "Sys Op", .subject = "copy " + tag}}));
    const size_t posted = Messages(kNetConf).size();
    const std::vector<std::string> before = kztest::TreeOf(in);
    {
      auto t = MakeToss();
      t->TossPktDir(sys.EchoIn(), "*.PKT", true);
      EXPECT_EQ(t->With("! " + net + " " + k.line).size(), 1u) << t->All();
      EXPECT_TRUE(Exists(pkt)) << t->All();
      t->Destroy();
    }
    EXPECT_EQ(kztest::TreeOf(in), before);
    EXPECT_EQ(Messages(kNetConf).size(), posted);

    // Mended: this user's own folder.
    std::error_code ec;
    fs::remove(net, ec);
    fs::remove_all(net, ec);
    fs::create_directories(net);
    ASSERT_EQ(::chmod(net.c_str(), 0700), 0);
    auto t = MakeToss();
    EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
    EXPECT_FALSE(Exists(pkt)) << t->All();
    TFidoMsg m;
    ASSERT_EQ(ReadFidoMsg(net + "/1.msg", m), 0u) << t->All();
    EXPECT_EQ(FidoMsgField(m.Header.Subject, sizeof m.Header.Subject), "copy " + tag);
    const std::vector<HostMsg> now = Messages(kNetConf);
    ASSERT_EQ(now.size(), posted + 1) << t->All();
    t->Destroy();
  }
}

// Without a netmail conference a netmail is kept for the operator, and the
// log says where: as a stored message numbered above every one there (in any
// case of ".msg"), which no netmail scan takes for outbound mail (no Local
// bit, whatever the sender set), or as bad mail when there is no netmail
// directory. NetmailKept counts them for the caller.
TEST_F(Toss, NetmailWithoutAConferenceIsKeptForTheOperatorWhereTheLogSays) {
  sys.cfg.NetmailConference = -1;
  sys.cfg.ForwardNetmail = 1;
  const uint16_t senderBits = kMsgLocal | kMsgKillSent | kMsgPrivate;
  struct Case {
    const char* name;
    bool netmailDir;
  };
  for (const Case& c : {Case{"stored message", true}, Case{"no netmail directory", false}}) {
    SCOPED_TRACE(c.name);
    if (!c.netmailDir) SetConfigPath(sys.cfg.NetmailPath, "", "netmail");
    fs::remove_all(sys.root + "/NETMAIL");
    fs::create_directories(sys.root + "/NETMAIL");
    kztest::WriteFile(sys.root + "/NETMAIL/5.msg", "an earlier message");
    kztest::WriteFile(sys.root + "/NETMAIL/7.MSG", "another writer's");
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "00003333.PKT",
                            {{.to = "Sys Op", .subject = "keep me", .attr = senderBits}}));
    auto t = MakeToss();
    EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
    EXPECT_FALSE(Exists(sys.EchoIn() + "00003333.PKT"));
    EXPECT_EQ(t->NetmailKept, 1);
    const std::vector<std::string> kept = t->With("! Netmail kept in ");
    ASSERT_EQ(kept.size(), 1u) << t->All();
    const std::string where = kept[0].substr(std::strlen("! Netmail kept in "), kept[0].find(" until") - 18);
    if (c.netmailDir) {
      EXPECT_EQ(where, sys.root + "/NETMAIL/8.msg");
      TFidoMsg m;
      ASSERT_EQ(ReadFidoMsg(where, m), 0u) << t->All();
      EXPECT_EQ(FidoMsgField(m.Header.Subject, sizeof m.Header.Subject), "keep me");
      EXPECT_EQ(m.Header.Attribute & kMsgLocal, 0) << "a netmail scan would take it for our own";
    } else {
      EXPECT_EQ(AddBackSlash(FilePathOf(where)), sys.Bad());
      EXPECT_EQ(where.substr(where.size() - 4), ".BNM");
      const auto msgs = pkttest::ReadAllMsgs(where, 0, 0);
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_EQ(msgs[0].subject, "keep me");
      fs::remove(where);
    }
    EXPECT_EQ(FilesOf(sys.root + "/NETMAIL/").size(), c.netmailDir ? 3u : 2u);
    t->Destroy();
  }
}

// A run killed at any point and run again leaves every message in the host
// exactly once, with and without the CRC dupe base, and with long texts read
// in pieces. A kill right after a packet's first message was posted, before
// its journal entry, makes the rerun meet the host's duplicate answer: that
// message counts as posted and is no bad mail.
TEST_F(Toss, AKilledTossRunAgainPostsEveryMessageOnce) {
  const std::string helper = std::string(KZ_BIN_DIR) + "/engine_helper_tosskill";
  sys.InstallArchiver("unzip -o -qq %f");
  struct Case {
    std::string kill;
    bool bundled;
    bool nodupes;
    bool pieces = false;
  };
  const std::vector<Case> cases = {
      {"echo:1", false, true},   {"echo:1", false, false},   {"echo:3", false, false},
      {"netpost:1", false, true}, {"netpost:2", false, false}, {"netpre:2", false, true},
      {"packet:2", false, true}, {"echo:2", true, true},      {"packet:1", true, true},
      {"bundle:1", true, true},  {"echo:3", false, false, true}, {"netpost:2", false, true, true},
  };
  std::string longText;
  for (int i = 1; i <= 60; ++i) longText += "Line " + std::to_string(i) + " of a long text that comes in pieces.\r";
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kill + (c.bundled ? " bundled" : "") + (c.nodupes ? " without dupe base" : ""));
    ++round;
    const std::string tag = "r" + std::to_string(round) + " ";
    std::vector<Msg> first = {{.area = "ECHO.ONE", .subject = tag + "e1"},
                              {.to = "Sys Op", .subject = tag + "n1"},
                              {.area = "ECHO.TWO", .subject = tag + "e2"},
                              {.area = "ECHO.ONE", .subject = tag + "e3", .text = longText}};
    std::vector<Msg> second = {{.to = "Sys Op", .subject = tag + "n2", .text = longText},
                               {.area = "ECHO.TWO", .subject = tag + "e4"}};
    if (c.bundled) {
      ASSERT_TRUE(WritePacket(tmp / "P1.PKT", first));
      ASSERT_TRUE(WritePacket(tmp / "P2.PKT", second));
      ASSERT_EQ(Shell({"zip", "-q", "-j", sys.EchoIn() + "0000ABCD.SA0", tmp / "P1.PKT", tmp / "P2.PKT"}, tmp.path()),
                "");
    } else {
      ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000001.PKT", first));
      ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000002.PKT", second));
    }
    std::vector<std::string> args = {helper, sys.root, c.kill};
    if (c.nodupes) args.push_back("nodupes");
    if (c.pieces) args.push_back("size:1000");
    RunResult killed = RunProgram(args, {});
    EXPECT_EQ(killed.exitCode, -1) << killed.output;  // it did die at the point
    args.erase(args.begin() + 2);
    RunResult again = RunProgram(args, {});
    ASSERT_EQ(again.exitCode, 0) << again.output;
    // Killed right after a post, before its journal entry: the host holds that message.
    const bool postedBeforeKill = c.kill.rfind("echo:", 0) == 0 || c.kill.rfind("netpost:", 0) == 0;
    EXPECT_EQ(again.output.find("- Message was posted before the interrupted run") != std::string::npos,
              postedBeforeKill)
        << again.output;
    EXPECT_EQ(again.output.find("AddMessage Error"), std::string::npos) << again.output;
    std::vector<std::string> subjects;
    for (int32_t conf : {kNetConf, kEchoOneConf, kEchoTwoConf})
      for (const HostMsg& m : Messages(conf))
        if (std::string(m.hdr.Subject).rfind(tag, 0) == 0) subjects.push_back(m.hdr.Subject);
    std::sort(subjects.begin(), subjects.end());
    for (int32_t conf : {kNetConf, kEchoOneConf})
      for (const HostMsg& m : Messages(conf))
        if (m.hdr.Subject == tag + "e3" || m.hdr.Subject == tag + "n2") {
          EXPECT_NE(m.text.find("Line 60 of a long text"), std::string::npos) << m.hdr.Subject;
        }
    const std::vector<std::string> want = {tag + "e1", tag + "e2", tag + "e3", tag + "e4", tag + "n1", tag + "n2"};
    EXPECT_EQ(subjects, want) << killed.output << "\n----\n" << again.output;
    EXPECT_TRUE(FilesOf(sys.EchoIn()).empty()) << again.output;
    EXPECT_EQ(FilesOf(sys.Bad()), std::vector<std::string>{}) << again.output;
    EXPECT_TRUE(!fs::exists(sys.Sys() + "TOSSJRN") || fs::is_empty(sys.Sys() + "TOSSJRN"));
  }
}

// Occurrences of a subject (with its end NUL) in the files of DIR.
int CopiesIn(const std::string& dir, const std::string& subject) {
  int n = 0;
  if (!fs::exists(dir)) return 0;
  const std::string needle = subject + std::string(1, '\0');
  for (const auto& f : FilesOf(dir)) {
    const std::string data = kztest::ReadFile(dir + f);
    for (size_t at = data.find(needle); at != std::string::npos; at = data.find(needle, at + 1)) ++n;
  }
  return n;
}

// Runs the kill helper with ARGS (the third is the kill point), which must
// die there, then again without the kill point, which must finish; answers
// both outputs.
std::string KillAndRerun(std::vector<std::string> args) {
  RunResult killed = RunProgram(args, {});
  EXPECT_EQ(killed.exitCode, -1) << killed.output;
  args.erase(args.begin() + 2);
  RunResult again = RunProgram(args, {});
  EXPECT_EQ(again.exitCode, 0) << again.output;
  return killed.output + "\n----\n" + again.output;
}

// Every copy a message has besides the host (pre-toss and pass-through
// packets, orphan bad mail, *.MSG copies) is written once however often a run
// is killed: the rerun takes back what the unfinished message had written.
TEST_F(Toss, AKilledTossWritesEveryCopyOnce) {
  const std::string helper = std::string(KZ_BIN_DIR) + "/engine_helper_tosskill";
  const std::vector<std::string> kills = {"echo:1", "echo:2", "netpost:1", "netpost:2", "pass:1", "orphan:1"};
  int round = 0;
  for (const std::string& kill : kills) {
    SCOPED_TRACE(kill);
    const std::string tag = "c" + std::to_string(++round) + " ";
    for (const char* d : {"/PRETOSS", "/PASSTHRU", "/BAD", "/NETMAIL"}) fs::remove_all(sys.root + d);
    for (const char* d : {"/PRETOSS", "/PASSTHRU", "/BAD", "/NETMAIL"}) fs::create_directories(sys.root + d);
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000001.PKT", {{.area = "ECHO.ONE", .subject = tag + "e1"},
                                                            {.to = "Sys Op", .subject = tag + "n1"},
                                                            {.area = "PASS.ECHO", .subject = tag + "p1"},
                                                            {.area = "NO.SUCH.ECHO", .subject = tag + "o1"},
                                                            {.area = "ECHO.ONE", .subject = tag + "e2"},
                                                            {.area = "PASS.ECHO", .subject = tag + "p2"},
                                                            {.area = "NO.SUCH.ECHO", .subject = tag + "o2"}}));
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000002.PKT",
                            {{.to = "Sys Op", .subject = tag + "n2"}, {.area = "ECHO.ONE", .subject = tag + "e3"}}));
    const std::string all = KillAndRerun({helper, sys.root, kill, "copies"});
    for (const char* s : {"e1", "e2", "e3"}) EXPECT_EQ(CopiesIn(sys.root + "/PRETOSS/", tag + s), 1) << s << all;
    for (const char* s : {"p1", "p2"}) EXPECT_EQ(CopiesIn(sys.root + "/PASSTHRU/", tag + s), 1) << s << all;
    for (const char* s : {"o1", "o2"}) EXPECT_EQ(CopiesIn(sys.Bad(), tag + s), 1) << s << all;
    for (const char* s : {"n1", "n2"}) EXPECT_EQ(CopiesIn(sys.root + "/NETMAIL/", tag + s), 1) << s << all;
    EXPECT_TRUE(FilesOf(sys.EchoIn()).empty()) << all;
  }
}

// Echomail goes to the host in batches, the next one read (and written into
// its pre-toss packets) while the host stores the one before. A kill at any
// point of that, also while a refused message of one batch is set aside with
// the next already read, leaves every message in the host once and every
// copy written once after the rerun.
TEST_F(Toss, AKilledTossWithBatchesOnTheirWayWritesEveryCopyOnce) {
  const std::string helper = std::string(KZ_BIN_DIR) + "/engine_helper_tosskill";
  // Kills inside the first batch's answer, at the first message of a later
  // batch (the batch before it finished, this one stored, the next read), and
  // at the refused message and the netmail behind it.
  int round = 0;
  for (const std::string kill : {"echo:2", "echo:5", "echo:9", "echo:14", "echo:21", "netpost:1"}) {
    SCOPED_TRACE(kill);
    const std::string tag = "b" + std::to_string(++round) + " ";
    for (const char* d : {"/PRETOSS", "/BAD", "/NETMAIL"}) fs::remove_all(sys.root + d);
    for (const char* d : {"/PRETOSS", "/BAD", "/NETMAIL"}) fs::create_directories(sys.root + d);
    // The host holds e11 already (the dupe base is off): it is refused in the third batch.
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000001.PKT", {{.area = "ECHO.ONE", .subject = tag + "e11"}}));
    {
      auto t = MakeToss();
      ASSERT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
      t->Destroy();
    }
    fs::remove_all(sys.root + "/PRETOSS");
    fs::create_directories(sys.root + "/PRETOSS");
    std::vector<Msg> msgs;
    for (int i = 1; i <= 24; ++i) {
      msgs.push_back({.area = i % 2 ? "ECHO.ONE" : "ECHO.TWO", .subject = tag + "e" + std::to_string(i)});
      if (i == 18) msgs.push_back({.to = "Sys Op", .subject = tag + "n1"});
    }
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000002.PKT", msgs));
    const std::string all = KillAndRerun({helper, sys.root, kill, "copies", "batch:4", "nodupes"});
    std::vector<std::string> stored;
    for (int32_t conf : {kEchoOneConf, kEchoTwoConf, kNetConf})
      for (const HostMsg& m : Messages(conf))
        if (std::string(m.hdr.Subject).rfind(tag, 0) == 0) stored.push_back(m.hdr.Subject);
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> want;
    for (int i = 1; i <= 24; ++i) {
      want.push_back(tag + "e" + std::to_string(i));
      EXPECT_EQ(CopiesIn(sys.root + "/PRETOSS/", tag + "e" + std::to_string(i)), 1) << i << all;
    }
    want.push_back(tag + "n1");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(stored, want) << all;
    // Killed inside e11's own batch, the rerun takes the host's duplicate
    // answer for it as "posted before the kill", as for any message of a
    // batch that was on its way: it is no bad mail then.
    EXPECT_EQ(CopiesIn(sys.Bad(), tag + "e11"), kill == "echo:9" ? 0 : 1) << all;
    EXPECT_EQ(CopiesIn(sys.root + "/NETMAIL/", tag + "n1"), 1) << all;
    EXPECT_TRUE(FilesOf(sys.EchoIn()).empty()) << all;
    EXPECT_TRUE(!fs::exists(sys.Sys() + "TOSSJRN") || fs::is_empty(sys.Sys() + "TOSSJRN")) << all;
  }
}

// A netmail does not end the echomail batch: it is copied and goes to the
// host with the echomail around it, and its journal entry comes with theirs.
// A kill after its copy, before the batch's answer, or after the answer
// before the batch's entries, leaves every message in the host once and every
// pre-toss and *.MSG copy written once after the rerun.
TEST_F(Toss, AKilledTossWithNetmailInsideABatchWritesEveryCopyOnce) {
  const std::string helper = std::string(KZ_BIN_DIR) + "/engine_helper_tosskill";
  struct Case {
    const char* kill;
    const char* batch;
  };
  // netpre:N as the N-th netmail is read (the netmails before it copied and
  // waiting in the batch, not sent yet or on their way); netpost:N and echo:N
  // as the N-th answered netmail or echomail is finished, before the batch's
  // journal entries.
  const Case cases[] = {{"netpre:2", "batch:100"}, {"netpre:3", "batch:100"}, {"netpost:1", "batch:100"},
                        {"netpost:3", "batch:100"}, {"echo:9", "batch:100"},  {"netpost:2", "batch:4"},
                        {"echo:5", "batch:4"},      {"netpre:3", "batch:4"}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kill) + " " + c.batch);
    const std::string tag = "w" + std::to_string(++round) + " ";
    for (const char* d : {"/PRETOSS", "/BAD", "/NETMAIL"}) fs::remove_all(sys.root + d);
    for (const char* d : {"/PRETOSS", "/BAD", "/NETMAIL"}) fs::create_directories(sys.root + d);
    std::vector<Msg> msgs;
    std::vector<std::string> echoes, netmails;
    for (int i = 1; i <= 12; ++i) {
      echoes.push_back(tag + "e" + std::to_string(i));
      msgs.push_back({.area = i % 2 ? "ECHO.ONE" : "ECHO.TWO", .subject = echoes.back()});
      if (i == 3 || i == 6 || i == 7) {
        netmails.push_back(tag + "n" + std::to_string(netmails.size() + 1));
        msgs.push_back({.to = "Sys Op", .subject = netmails.back()});
      }
    }
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000001.PKT", msgs));
    const std::string all = KillAndRerun({helper, sys.root, c.kill, "copies", c.batch, "nodupes"});
    std::vector<std::string> stored;
    for (int32_t conf : {kEchoOneConf, kEchoTwoConf, kNetConf})
      for (const HostMsg& m : Messages(conf))
        if (std::string(m.hdr.Subject).rfind(tag, 0) == 0) stored.push_back(m.hdr.Subject);
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> want = echoes;
    want.insert(want.end(), netmails.begin(), netmails.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(stored, want) << all;
    for (const std::string& e : echoes) EXPECT_EQ(CopiesIn(sys.root + "/PRETOSS/", e), 1) << e << all;
    for (const std::string& n : netmails) EXPECT_EQ(CopiesIn(sys.root + "/NETMAIL/", n), 1) << n << all;
    EXPECT_TRUE(FilesOf(sys.Bad()).empty()) << all;
    EXPECT_TRUE(FilesOf(sys.EchoIn()).empty()) << all;
    EXPECT_TRUE(!fs::exists(sys.Sys() + "TOSSJRN") || fs::is_empty(sys.Sys() + "TOSSJRN")) << all;
  }
}

// Packets whose batch waits for the host are left in flight while the next
// packets join the batch. Killed as a batch goes out (its packets' notes
// written), as its answer comes back, between one packet's finish and the
// next one's, or with a packet's entries and keys written before it is
// deleted, the rerun leaves every message in the host once, every pre-toss
// copy once (the killed packets' journals name the same pre-toss packets at
// several sizes: the earliest wins), takes no message for a dupe of itself,
// and knows the key of every message afterwards.
TEST_F(Toss, AKilledTossWithPacketsInFlightLosesNothing) {
  const std::string helper = std::string(KZ_BIN_DIR) + "/engine_helper_tosskill";
  // Four packets of three messages, batches of four: the first batch holds
  // all of the first packet and the second's first message; the first
  // packet is finished while the third packet is read.
  const char* const kills[] = {"postpre:1", "postpost:1", "postpre:2", "postpost:2",
                               "echo:4",    "settled:1",  "settled:2", "echo:9"};
  int round = 0;
  for (const char* kill : kills) {
    SCOPED_TRACE(kill);
    const std::string tag = "f" + std::to_string(++round) + " ";
    for (const char* d : {"/PRETOSS", "/BAD", "/NETMAIL"}) fs::remove_all(sys.root + d);
    for (const char* d : {"/PRETOSS", "/BAD", "/NETMAIL"}) fs::create_directories(sys.root + d);
    std::vector<std::string> subjects;
    std::vector<std::vector<Msg>> packets(4);
    for (int i = 1; i <= 12; ++i) {
      subjects.push_back(tag + "e" + std::to_string(i));
      packets[size_t(i - 1) / 3].push_back({.area = i % 2 ? "ECHO.ONE" : "ECHO.TWO", .subject = subjects.back()});
    }
    for (size_t p = 0; p < packets.size(); ++p)
      ASSERT_TRUE(WritePacket(sys.EchoIn() + "0000000" + std::to_string(p + 1) + ".PKT", packets[p]));
    const std::string all = KillAndRerun({helper, sys.root, kill, "copies", "batch:4"});
    std::vector<std::string> stored;
    for (int32_t conf : {kEchoOneConf, kEchoTwoConf})
      for (const HostMsg& m : Messages(conf))
        if (std::string(m.hdr.Subject).rfind(tag, 0) == 0) stored.push_back(m.hdr.Subject);
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> want = subjects;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(stored, want) << all;
    for (const std::string& e : subjects) EXPECT_EQ(CopiesIn(sys.root + "/PRETOSS/", e), 1) << e << all;
    EXPECT_EQ(all.find("AddMessage Error"), std::string::npos) << all;
    EXPECT_EQ(all.find("! DUPE CRC"), std::string::npos) << all;
    EXPECT_TRUE(FilesOf(sys.Bad()).empty()) << all;
    EXPECT_TRUE(FilesOf(sys.EchoIn()).empty()) << all;
    // The same messages in packets of other names: every key is known.
    for (size_t p = 0; p < packets.size(); ++p)
      ASSERT_TRUE(WritePacket(sys.EchoIn() + "0000010" + std::to_string(p + 1) + ".PKT", packets[p]));
    RunResult dupes = RunProgram({helper, sys.root, "copies", "batch:4"}, {});
    ASSERT_EQ(dupes.exitCode, 0) << dupes.output;
    size_t n = 0;
    for (size_t at = dupes.output.find("! DUPE CRC"); at != std::string::npos; at = dupes.output.find("! DUPE CRC", at + 1))
      ++n;
    EXPECT_EQ(n, subjects.size()) << dupes.output;
    for (const std::string& f : FilesOf(sys.Bad())) fs::remove(sys.Bad() + f);
    EXPECT_TRUE(!fs::exists(sys.Sys() + "TOSSJRN") || fs::is_empty(sys.Sys() + "TOSSJRN") ||
                FilesOf(sys.Sys() + "TOSSJRN").empty())
        << testing::PrintToString(FilesOf(sys.Sys() + "TOSSJRN")) << all;
  }
}

// A message the host refuses after its packet went in flight (its reader
// gone, the next packet read) is set aside from its own packet, opened again,
// under that packet's bad-mail name, and both packets are finished.
TEST_F(Toss, ARefusedMessageOfAPacketInFlightIsSetAsideFromItsOwnPacket) {
  sys.cfg.DupeSwitches = 0;
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000001.PKT", {{.area = "ECHO.ONE", .subject = "held"}}));
  {
    auto t = MakeToss();
    ASSERT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
    t->Destroy();
  }
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000002.PKT",
                          {{.area = "ECHO.ONE", .subject = "r1"}, {.area = "ECHO.ONE", .subject = "held"}}));
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000003.PKT", {{.area = "ECHO.ONE", .subject = "r2"}}));
  auto t = MakeToss();
  EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
  EXPECT_EQ(t->BatchCalls, 1) << "both packets in one batch";
  EXPECT_EQ(t->With("! ECHO: QOServer AddMessage Error (").size(), 1u) << t->All();
  std::vector<std::string> bad;
  for (const auto& f : FilesOf(sys.Bad()))
    if (f != "$QOERROR.LOG") bad.push_back(sys.Bad() + f);
  ASSERT_EQ(bad.size(), 1u) << t->All();
  std::vector<std::string> aside;
  for (const pkttest::ReadResult& m : pkttest::ReadAllMsgs(bad[0], 0, 0)) aside.push_back(m.subject);
  EXPECT_EQ(aside, std::vector<std::string>{"held"});
  EXPECT_NE(kztest::ReadFile(sys.Bad() + "$QOERROR.LOG").find(bad[0]), std::string::npos);
  std::vector<std::string> subjects;
  for (const HostMsg& m : Messages(kEchoOneConf)) subjects.push_back(m.hdr.Subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"held", "r1", "r2"}));
  EXPECT_TRUE(FilesOf(sys.EchoIn()).empty()) << t->All();
  EXPECT_TRUE(!fs::exists(sys.Sys() + "TOSSJRN") || fs::is_empty(sys.Sys() + "TOSSJRN")) << t->All();
  t->Destroy();
}

// Packets finished in flight are deleted on the finishing thread. One that
// cannot be deleted (a directory stands in its place) is told once the list
// ends, counted as left, and keeps its journal with the finished mark: the
// next run deletes it without tossing it again. The others go, their journals
// with them.
TEST_F(Toss, APacketInFlightThatCannotBeDeletedIsToldAndNotTossedAgain) {
  struct Blocking : TestToss {
    using TestToss::TestToss;
    std::string Block;
    void PacketSettled(const std::string& f) override {
      TestToss::PacketSettled(f);
      if (f != Block) return;
      fs::rename(f, f + ".AWAY");
      fs::create_directories(f + "/in the way");
    }
  };
  for (const char* n : {"00000001.PKT", "00000002.PKT", "00000003.PKT"})
    ASSERT_TRUE(WritePacket(sys.EchoIn() + n, {{.area = "ECHO.ONE", .subject = n}}));
  const std::string blocked = sys.EchoIn() + "00000002.PKT";
  {
    Blocking t(sys.Sys(), sys.cfg);
    t.PostBatchSize = 4;
    t.Block = blocked;
    t.TossPktDir(sys.EchoIn(), "*.PKT", true);
    EXPECT_EQ(t.BatchCalls, 1) << "the three packets in flight together" << t.All();
    EXPECT_EQ(t.With("! ERROR (21) deleting tossed packet " + blocked).size(), 1u) << t.All();
    EXPECT_EQ(t.PacketsLeft, 1) << t.All();
    t.Destroy();
  }
  EXPECT_EQ(Messages(kEchoOneConf).size(), 3u);
  EXPECT_EQ(FilesOf(sys.EchoIn()), (std::vector<std::string>{"00000002.PKT.AWAY"}));
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_EQ(FilesOf(sys.Sys() + "TOSSJRN"), (std::vector<std::string>{FileNameOf(TTossJournal::PathFor(sys.Sys(), blocked))}));
  // The packet back in its place: finished already, it goes untossed.
  fs::remove_all(blocked);
  fs::rename(blocked + ".AWAY", blocked);
  auto again = MakeToss();
  again->TossPktDir(sys.EchoIn(), "*.PKT", true);
  EXPECT_EQ(Messages(kEchoOneConf).size(), 3u) << again->All();
  EXPECT_FALSE(again->Has("! DUPE")) << again->All();
  EXPECT_TRUE(FilesOf(sys.EchoIn()).empty()) << again->All();
  EXPECT_TRUE(FilesOf(sys.Sys() + "TOSSJRN").empty()) << again->All();
  again->Destroy();
}

// Two tosses of one inbound: the other deletes a packet it finished before it
// lets go of the packet's journal. A packet gone before this toss opens it, or
// deleted or replaced between its open and the hold on its journal, is not
// tossed here (its messages would be in the host twice), nor set aside; a file
// that took its name waits untouched for the next run. No journal is left.
TEST_F(Toss, APacketAnotherTossTookIsNeitherTossedAgainNorSetAside) {
  struct Case {
    const char* what;
    std::string openOf;  // the packet whose open the other toss acts behind
    bool replace;        // it puts a new file under the second packet's name
    std::vector<std::string> left;
    int32_t packetsLeft;
  };
  const std::string second = sys.EchoIn() + "00000002.PKT";
  for (const Case& c : std::vector<Case>{
           {"deleted before its open", sys.EchoIn() + "00000001.PKT", false, {}, 0},
           {"deleted after its open", second, false, {}, 0},
           {"replaced after its open", second, true, {"00000002.PKT"}, 1}}) {
    SCOPED_TRACE(c.what);
    // Subjects of their own: the host refuses a message it holds already.
    for (const char* n : {"00000001.PKT", "00000002.PKT", "00000003.PKT"})
      ASSERT_TRUE(WritePacket(sys.EchoIn() + n, {{.area = "ECHO.ONE", .subject = std::string(c.what) + " " + n}}));
    const std::string fresh = sys.root + "/WORK/fresh.pkt";
    ASSERT_TRUE(WritePacket(fresh, {{.area = "ECHO.ONE", .subject = std::string(c.what) + " arrived later"}}));
    const size_t before = Messages(kEchoOneConf).size();
    auto t = MakeToss();
    t->AfterOpen = [&](const std::string& name) {
      if (name != c.openOf) return;
      if (c.replace)
        fs::rename(fresh, second);
      else
        fs::remove(second);
    };
    t->TossPktDir(sys.EchoIn(), "*.PKT", true);
    std::vector<std::string> subjects;
    const std::vector<HostMsg> all = Messages(kEchoOneConf);
    for (size_t i = before; i < all.size(); ++i) subjects.push_back(all[i].hdr.Subject);
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{std::string(c.what) + " 00000001.PKT",
                                                  std::string(c.what) + " 00000003.PKT"}))
        << t->All();
    EXPECT_EQ(FilesOf(sys.EchoIn()), c.left) << t->All();
    EXPECT_EQ(t->PacketsLeft, c.packetsLeft) << t->All();
    EXPECT_TRUE(FilesOf(sys.Bad()).empty()) << t->All();
    EXPECT_TRUE(!fs::exists(sys.Sys() + "TOSSJRN") || FilesOf(sys.Sys() + "TOSSJRN").empty()) << t->All();
    t->Destroy();
    for (const std::string& f : FilesOf(sys.EchoIn())) fs::remove(sys.EchoIn() + f);
    fs::remove(fresh);
  }
}

// A damaged packet read while packets are in flight: the good ones before and
// after it are stored once, its message before the damage too, and it alone is
// set aside; a rerun of the same messages finds them all dupes.
TEST_F(Toss, ADamagedPacketAmongPacketsInFlightIsSetAsideAlone) {
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000001.PKT", {{.area = "ECHO.ONE", .subject = "a"}}));
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000002.PKT", {{.area = "ECHO.ONE", .subject = "b"}}));
  const std::string cut = sys.EchoIn() + "00000003.PKT";
  ASSERT_TRUE(WritePacket(cut, {{.area = "ECHO.ONE", .subject = "c1"}, {.area = "ECHO.ONE", .subject = "c2"}}));
  std::string bytes = kztest::ReadFile(cut);
  bytes.resize(bytes.size() - 40);
  kztest::WriteFile(cut, bytes);
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000004.PKT", {{.area = "ECHO.ONE", .subject = "d"}}));
  auto t = MakeToss();
  EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
  EXPECT_EQ(t->BatchCalls, 2) << "a, b and c1 in one batch, d in the next";
  std::vector<std::string> subjects;
  for (const HostMsg& m : Messages(kEchoOneConf)) subjects.push_back(m.hdr.Subject);
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"a", "b", "c1", "d"})) << t->All();
  EXPECT_EQ(FilesOf(sys.Bad()), std::vector<std::string>{"00000003.BAD"}) << t->All();
  EXPECT_TRUE(FilesOf(sys.EchoIn()).empty()) << t->All();
  EXPECT_TRUE(!fs::exists(sys.Sys() + "TOSSJRN") || fs::is_empty(sys.Sys() + "TOSSJRN")) << t->All();
  EXPECT_EQ(t->PacketsLeft, 0);
  t->Destroy();
  for (const char* n : {"00000005.PKT", "00000006.PKT"})
    ASSERT_TRUE(WritePacket(sys.EchoIn() + n, {{.area = "ECHO.ONE", .subject = n[7] == '5' ? "a" : "d"}}));
  auto again = MakeToss();
  again->TossPktDir(sys.EchoIn(), "*.PKT", true);
  EXPECT_EQ(Messages(kEchoOneConf).size(), 4u) << again->All();
  again->Destroy();
}

// A netmail the host refuses inside a batch is set aside as when it is posted
// alone: the same bad mail, status line and log line, the echomail around it
// stored.
TEST_F(Toss, ANetmailRefusedInABatchIsSetAsideAsWhenPostedAlone) {
  sys.cfg.NetmailConference = 77;  // a conference the host does not have
  for (const bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "in a batch" : "alone");
    const std::string tag = batches ? "b " : "a ";
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000001.PKT", {{.area = "ECHO.ONE", .subject = tag + "e1"},
                                                            {.to = "Sys Op", .subject = tag + "n1"},
                                                            {.area = "ECHO.ONE", .subject = tag + "e2"}}));
    auto t = MakeToss();
    t->PostInBatches = batches;
    ASSERT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
    EXPECT_EQ(t->BatchCalls, batches ? 1 : 0);
    const auto refused = t->With("! Netmail: QOServer AddMessage Error (");
    ASSERT_EQ(refused.size(), 1u) << t->All();
    const std::string status = refused[0].substr(refused[0].find('(') + 1, 8);
    EXPECT_EQ(t->Stats.EchoCount, 2);
    EXPECT_EQ(t->AfterAdds, 0);
    std::vector<std::string> bnm;
    for (const auto& f : FilesOf(sys.Bad()))
      if (f.size() > 4 && f.substr(f.size() - 4) == ".BNM") bnm.push_back(sys.Bad() + f);
    ASSERT_EQ(bnm.size(), 1u) << t->All();
    TPktFile in(bnm[0], 0, 0);
    int32_t st = 0;
    ASSERT_TRUE(in.ReadMsg(st));
    EXPECT_EQ(std::string(in.Subject), tag + "n1");
    EXPECT_FALSE(in.ReadMsg(st)) << "one message";
    EXPECT_EQ(kztest::ReadFile(sys.Bad() + "$QOERROR.LOG"), status + " " + bnm[0] + "\r\n");
    for (const std::string& f : FilesOf(sys.Bad())) fs::remove(sys.Bad() + f);
    EXPECT_TRUE(FilesOf(sys.EchoIn()).empty());
    t->Destroy();
  }
  EXPECT_EQ(Messages(kEchoOneConf).size(), 4u);
}

// A batch full by its count or by its bytes, netmail and all, goes to the
// host while the tosser reads on: the host's first batch call here answers
// only once a message behind that batch has been read.
TEST_F(Toss, AFullBatchGoesAheadWhileTheNextMessagesAreRead) {
  struct Watch : TestToss {
    using TestToss::TestToss;
    std::mutex mu;
    std::condition_variable cv;
    std::string awaited;  // the detail line the first batch call waits for
    bool seen = false;
    void WriteLog(const std::string& text) override {
      std::lock_guard lk(mu);
      Lines.push_back(text);
      if (text == awaited) seen = true;
      cv.notify_all();
    }
    int32_t PostBatch(int32_t count, TMsgHeader* headers, const char* const* texts, const uint32_t* lengths,
                      uint32_t* statuses) override {
      {
        std::unique_lock lk(mu);
        if (BatchCalls == 0) {
          // Bounded for a tosser that (wrongly) waits for this answer first.
          cv.wait_for(lk, std::chrono::seconds(20), [&] { return seen; });
          firstSawNext = seen;
        }
      }
      return TestToss::PostBatch(count, headers, texts, lengths, statuses);
    }
    bool firstSawNext = false;
  };
  // Eight of these fill a batch's bytes (kQueuedBytesMax), the ninth begins the next.
  std::string big;
  while (big.size() < tossparts::kQueuedBytesMax * 15000 / (128u << 10)) big += std::string(70, 'x') + "\r";
  struct Case {
    const char* name;
    std::vector<Msg> msgs;
    int32_t batch;
    int readOn;  // a message behind the first batch
  };
  const Case cases[] = {
      {"full by count, a netmail in it",
       {{.area = "ECHO.ONE", .subject = "c1"},
        {.to = "Sys Op", .subject = "cn"},
        {.area = "ECHO.TWO", .subject = "c2"},
        {.area = "ECHO.ONE", .subject = "c3"},
        {.area = "ECHO.ONE", .subject = "c4"}},
       3,
       4},
      {"full by bytes", {}, 100, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Msg> msgs = c.msgs;
    if (msgs.empty())
      for (int i = 1; i <= 10; ++i) msgs.push_back({.area = "ECHO.ONE", .subject = "b" + std::to_string(i), .text = big});
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000001.PKT", msgs));
    Watch t(sys.Sys(), sys.cfg);
    t.DetailLog = true;
    t.PostBatchSize = c.batch;
    t.awaited = " -    PKT MSG# : " + std::to_string(c.readOn);
    ASSERT_TRUE(t.TossPktDir(sys.EchoIn(), "*.PKT", true)) << t.All();
    EXPECT_TRUE(t.firstSawNext) << t.All();
    EXPECT_EQ(t.BatchCalls, 2) << t.All();
    EXPECT_TRUE(FilesOf(sys.EchoIn()).empty());
    t.Destroy();
  }
  EXPECT_EQ(Messages(kEchoOneConf).size(), 13u);
  EXPECT_EQ(Messages(kNetConf).size(), 1u);
}

// A netmail whose handling does what a rerun cannot take back (a request to
// the areafix) still waits for the echomail before it to be finished.
TEST_F(Toss, AnAreafixRequestWaitsForTheEchomailBeforeIt) {
  struct Fix : TestToss {
    using TestToss::TestToss;
    size_t postedAtFix = 0;
    int32_t ProcessFixRequest() override {
      postedAtFix = With("+ Msg #").size();
      return TestToss::ProcessFixRequest();
    }
  };
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000001.PKT", {{.area = "ECHO.ONE", .subject = "e1"},
                                                          {.area = "ECHO.TWO", .subject = "e2"},
                                                          {.to = "Areafix", .subject = "secret"},
                                                          {.area = "ECHO.ONE", .subject = "e3"},
                                                          {.to = "Sys Op", .subject = "n1"},
                                                          {.area = "ECHO.ONE", .subject = "e4"}}));
  Fix t(sys.Sys(), sys.cfg);
  ASSERT_TRUE(t.TossPktDir(sys.EchoIn(), "*.PKT", true)) << t.All();
  EXPECT_EQ(t.postedAtFix, 2u) << t.All();
  // The request ends the batch; the plain netmail behind it does not.
  EXPECT_EQ(t.BatchCalls, 2) << t.All();
  EXPECT_EQ(t.Stats.EchoCount, 4);
  t.Destroy();
}

// A batch's call that throws on the thread that carries it to the host: the
// exception reaches the toss's caller, the packet stays with its journal, and
// the next run stores each message once, the ones of the batch that threw too.
TEST_F(Toss, ABatchCallThatThrowsOnItsWayLeavesThePacketForTheRerun) {
  struct ThrowsOnce : TestToss {
    using TestToss::TestToss;
    int calls = 0;
    int32_t PostBatch(int32_t count, TMsgHeader* headers, const char* const* texts, const uint32_t* lengths,
                      uint32_t* statuses) override {
      if (++calls == 2) throw std::runtime_error("host call broke");
      return TestToss::PostBatch(count, headers, texts, lengths, statuses);
    }
  };
  std::vector<Msg> msgs;
  for (int i = 1; i <= 12; ++i)
    msgs.push_back({.area = i % 2 ? "ECHO.ONE" : "ECHO.TWO", .subject = "x" + std::to_string(i)});
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000001.PKT", msgs));
  {
    ThrowsOnce t(sys.Sys(), sys.cfg);
    t.PostInBatches = true;
    t.PostBatchSize = 4;
    EXPECT_THROW(t.TossPktDir(sys.EchoIn(), "*.PKT", true), std::runtime_error);
    EXPECT_EQ(t.calls, 2) << "the throw stopped the packet";
    t.Destroy();
  }
  EXPECT_EQ(FilesOf(sys.EchoIn()).size(), 1u) << "the packet stays for the rerun";
  auto again = MakeToss();
  again->PostInBatches = true;
  again->PostBatchSize = 4;
  ASSERT_TRUE(again->TossPktDir(sys.EchoIn(), "*.PKT", true)) << again->All();
  again->Destroy();
  std::vector<std::string> stored;
  for (int32_t conf : {kEchoOneConf, kEchoTwoConf})
    for (const HostMsg& m : Messages(conf)) stored.push_back(m.hdr.Subject);
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> want;
  for (int i = 1; i <= 12; ++i) want.push_back("x" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stored, want);
  EXPECT_TRUE(FilesOf(sys.EchoIn()).empty());
}

// A kill right after a toss made a pre-toss packet, before its first message
// went in (and before or after the packet was listed), leaves the packet's
// header without its end word, which no writer may append to. The rerun makes
// the packet anew and lists it once; the packets behind are tossed too and
// none stays in the inbound.
TEST_F(Toss, APreTossPacketAKillCutShortIsMadeAnew) {
  const std::string dir = sys.root + "/PRETOSS/";
  SetConfigPath(sys.cfg.PreTossPath, dir, "pre-toss");
  const std::string out = dir + LongToHex(CrcOfStr(32, "ECHO.ONE")) + ".PKT";
  const std::string index = dir + "$PRETOSS.LOG";
  const std::string first = sys.EchoIn() + "00000001.PKT", second = sys.EchoIn() + "00000002.PKT";
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "listed before the kill" : "not listed yet");
    const std::string tag = listed ? "l " : "u ";
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(WritePacket(first, {{.area = "ECHO.ONE", .subject = tag + "a1"},
                                    {.area = "ECHO.ONE", .subject = tag + "a2"}}));
    ASSERT_TRUE(WritePacket(second, {{.area = "ECHO.ONE", .subject = tag + "b1"}}));
    // What the killed run left: its journal noting the packet it was about to
    // make, and that packet's header alone.
    {
      TTossJournal j;
      std::string err;
      ASSERT_TRUE(j.Open(sys.Sys(), first, err)) << err;
      ASSERT_TRUE(j.AppendOutput(out, true, err)) << err;
    }
    WriteFile(out, kztest::ReadFile(first).substr(0, sizeof(TPktHeader)));
    if (listed) WriteFile(index, "ECHO.ONE " + out + "\r\n");

    auto t = MakeToss();
    EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true));
    EXPECT_EQ(t->PacketsLeft, 0) << t->All();
    EXPECT_TRUE(FilesOf(sys.EchoIn()).empty()) << t->All();
    t->Destroy();
    std::vector<std::string> copies;
    for (const pkttest::ReadResult& m : pkttest::ReadAllMsgs(out, 0, 0)) copies.push_back(m.subject);
    EXPECT_EQ(copies, (std::vector<std::string>{tag + "a1", tag + "a2", tag + "b1"}));
    EXPECT_EQ(kztest::ReadFile(index), "ECHO.ONE " + out + "\r\n");
  }
}

// A killed toss's half-written message is taken back before the new run
// writes anything: a packet that sorts before the killed one puts its message
// into the same pre-toss packet first, and the killed packet's rerun must not
// cut that away (also when the kill tore the journal's last entry). A journal
// a live toss holds is left alone (its packet waits).
TEST_F(Toss, AKilledTossIsTakenBackBeforeTheRunWrites) {
  const std::string dir = sys.root + "/PRETOSS/";
  SetConfigPath(sys.cfg.PreTossPath, dir, "pre-toss");
  const std::string out = dir + LongToHex(CrcOfStr(32, "ECHO.ONE")) + ".PKT";
  const std::string first = sys.EchoIn() + "00000001.PKT", second = sys.EchoIn() + "00000002.PKT";
  const std::string torn = std::string("\x02\x00", 2) + "half a message";
  enum class Run { Killed, KilledTorn, Live };
  for (const Run state : {Run::Killed, Run::KilledTorn, Run::Live}) {
    const bool live = state == Run::Live;
    const std::string tag = live ? "l " : state == Run::KilledTorn ? "t " : "k ";
    SCOPED_TRACE(tag);
    fs::remove_all(dir);
    fs::remove_all(sys.Sys() + "TOSSJRN");
    fs::create_directories(dir);
    // The pre-toss packet as an earlier run closed it.
    ASSERT_TRUE(WritePacket(out, {{.area = "ECHO.ONE", .subject = tag + "m0"}}));
    ASSERT_TRUE(WritePacket(first, {{.area = "ECHO.ONE", .subject = tag + "a1"}}));
    ASSERT_TRUE(WritePacket(second, {{.area = "ECHO.ONE", .subject = tag + "b1"}}));
    // The toss of the second packet noted the pre-toss packet and had begun
    // its message when it died.
    auto j = std::make_unique<TTossJournal>();
    std::string err;
    ASSERT_TRUE(j->Open(sys.Sys(), second, err)) << err;
    ASSERT_TRUE(j->AppendOutput(out, true, err)) << err;
    if (!live) j.reset();
    if (state == Run::KilledTorn) {
      // The first 12 bytes of the entry that would have finished b1.
      const TJournalEntry done{fs::file_size(second), 0, 0};
      std::ofstream tail(TTossJournal::PathFor(sys.Sys(), second), std::ios::binary | std::ios::app);
      tail.write(reinterpret_cast<const char*>(&done), 12);
    }
    const std::string before = kztest::ReadFile(out) + torn;
    WriteFile(out, before);

    auto t = MakeToss();
    t->TossPktDir(sys.EchoIn(), "*.PKT", true);
    t->Destroy();
    if (live) {
      EXPECT_EQ(t->PacketsLeft, 1) << t->All();
      EXPECT_TRUE(Exists(second));
      EXPECT_EQ(kztest::ReadFile(out).substr(0, before.size()), before) << "cut under a live toss";
      j.reset();
      fs::remove(second);
      continue;
    }
    EXPECT_EQ(t->PacketsLeft, 0) << t->All();
    EXPECT_TRUE(FilesOf(sys.EchoIn()).empty()) << t->All();
    std::vector<std::string> copies;
    for (const pkttest::ReadResult& m : pkttest::ReadAllMsgs(out, 0, 0)) copies.push_back(m.subject);
    EXPECT_EQ(copies, (std::vector<std::string>{tag + "m0", tag + "a1", tag + "b1"})) << t->All();
    EXPECT_EQ(kztest::ReadFile(out).find("half a message"), std::string::npos);
  }
}

// The journal a stopped toss leaves names its packet as every reader by name
// sees it (a later run's sweep of dead journals, the scanner's look at a
// pre-toss packet), though the tosser takes it from the packet it has open.
TEST_F(Toss, AStoppedTossJournalNamesItsPacketAsSeenByName) {
  struct HostGone : TestToss {
    using TestToss::TestToss;
    int32_t PostBatch(int32_t count, TMsgHeader*, const char* const*, const uint32_t*, uint32_t* statuses) override {
      for (int32_t i = 0; i < count; ++i) statuses[i] = plat::rpc::kRpcServerUnavailable;
      return 1;
    }
  };
  const std::string packet = sys.EchoIn() + "00000001.PKT";
  ASSERT_TRUE(WritePacket(packet, {{.area = "ECHO.ONE", .subject = "s1"}, {.area = "ECHO.ONE", .subject = "s2"}}));
  {
    HostGone t(sys.Sys(), sys.cfg);
    t.TossPktDir(sys.EchoIn(), "*.PKT", true);
    EXPECT_EQ(t.PacketsLeft, 1) << t.All();
    t.Destroy();
  }
  const std::string data = kztest::ReadFile(TTossJournal::PathFor(sys.Sys(), packet));
  ASSERT_GE(data.size(), 8u);
  uint32_t len = 0;
  std::memcpy(&len, data.data() + 4, 4);
  ASSERT_GE(data.size(), 8u + len);
  EXPECT_EQ(data.substr(8, len), TTossJournal::IdentityOf(packet));
}

// A packet that stops part way (the host gone after its pre-toss copy was
// written) takes that copy back before the run goes on: a later packet of the
// run writes into the same pre-toss packet, and the stopped packet's rerun
// must not cut that packet's message away.
TEST_F(Toss, AStoppedPacketTakesBackItsCopyBeforeTheRunGoesOn) {
  const std::string dir = sys.root + "/PRETOSS/";
  SetConfigPath(sys.cfg.PreTossPath, dir, "pre-toss");
  const std::string out = dir + LongToHex(CrcOfStr(32, "ECHO.ONE")) + ".PKT";
  struct HostGoneOnce : TestToss {
    using TestToss::TestToss;
    bool gone = false;
    int32_t PostBatch(int32_t count, TMsgHeader* headers, const char* const* texts, const uint32_t* lengths,
                      uint32_t* statuses) override {
      if (gone) return TestToss::PostBatch(count, headers, texts, lengths, statuses);
      gone = true;
      for (int32_t i = 0; i < count; ++i) statuses[i] = plat::rpc::kRpcServerUnavailable;
      return 1;
    }
  };
  struct Case {
    const char* what;
    bool inFlight;
    int32_t batch;
    int packets;
    int left;
    std::vector<std::string> copies;  // in the pre-toss packet after the rerun
  };
  // Without packets in flight the first packet's batch is lost alone; with
  // them (two packets a batch) the first batch's loss stops every packet
  // read up to its answer, and each of the four shared pre-toss copies is
  // taken back before the fifth packet writes its own.
  const Case cases[] = {
      {"one packet a batch", false, 100, 2, 1, {"a2", "a1"}},
      {"packets in flight", true, 2, 5, 4, {"b5", "b1", "b2", "b3", "b4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = c.copies[0].substr(0, 1);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (int i = 1; i <= c.packets; ++i)
      ASSERT_TRUE(WritePacket(sys.EchoIn() + "0000000" + std::to_string(i) + ".PKS",
                              {{.area = "ECHO.ONE", .subject = tag + std::to_string(i)}}));
    {
      HostGoneOnce t(sys.Sys(), sys.cfg);
      t.PacketsInFlight = c.inFlight;
      t.PostBatchSize = c.batch;
      t.TossBundles(true, true);
      EXPECT_EQ(t.PacketsLeft, c.left) << t.All();
      t.Destroy();
    }
    auto again = MakeToss();
    again->TossBundles(true, true);
    EXPECT_EQ(again->PacketsLeft, 0) << again->All();
    EXPECT_TRUE(FilesOf(sys.EchoIn()).empty()) << again->All();
    again->Destroy();
    std::vector<std::string> copies;
    for (const pkttest::ReadResult& m : pkttest::ReadAllMsgs(out, 0, 0)) copies.push_back(m.subject);
    EXPECT_EQ(copies, c.copies) << again->All();
  }
}

// An area's pre-toss packet is opened once for a run of packets: it stays
// open and held against other writers from one packet to the next (moved
// away by name after the first packet, it still takes the later messages),
// and the run's end closes it whole, with every message once and its end word.
TEST_F(Toss, PreTossPacketsStayOpenForTheRun) {
  const std::string dir = sys.root + "/PRETOSS/";
  SetConfigPath(sys.cfg.PreTossPath, dir, "pre-toss");
  fs::create_directories(dir);
  const std::string out = dir + LongToHex(CrcOfStr(32, "ECHO.ONE")) + ".PKT";
  struct Watching : TestToss {
    using TestToss::TestToss;
    std::string out;
    std::vector<uint32_t> opens;  // what another opener meets at each packet's start
    void ShowPacket(const std::string& f) override {
      TestToss::ShowPacket(f);
      plat::File probe;
      opens.push_back(probe.Open(out, plat::kAccessRead, plat::kShareRead));
      probe.Close();
      if (opens.size() == 2) fs::rename(out, out + ".away");
      if (opens.size() == 3) opens.back() = probe.Open(out + ".away", plat::kAccessRead, plat::kShareRead);
    }
  };
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "0000000" + std::to_string(i) + ".PKT",
                            {{.area = "ECHO.ONE", .subject = "k" + std::to_string(i)},
                             {.area = "ECHO.TWO", .subject = "t" + std::to_string(i)}}));
  Watching t(sys.Sys(), sys.cfg);
  t.out = out;
  EXPECT_TRUE(t.TossPktDir(sys.EchoIn(), "*.PKT", true)) << t.All();
  EXPECT_EQ(t.opens, (std::vector<uint32_t>{uint32_t(plat::ERROR_FILE_NOT_FOUND), uint32_t(plat::ERROR_SHARING_VIOLATION),
                                            uint32_t(plat::ERROR_SHARING_VIOLATION)}));
  EXPECT_FALSE(Exists(out)) << "opened again by name";
  plat::File after;
  EXPECT_EQ(after.Open(out + ".away", plat::kAccessRead, plat::kShareRead), 0u) << "still held after the run";
  after.Close();
  std::vector<std::string> copies;
  for (const pkttest::ReadResult& m : pkttest::ReadAllMsgs(out + ".away", 0, 0)) copies.push_back(m.subject);
  EXPECT_EQ(copies, (std::vector<std::string>{"k1", "k2", "k3"}));
  const std::string bytes = kztest::ReadFile(out + ".away");
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string(2, '\0'));
  t.Destroy();
}

// The dupe base is read once and written once a run, not after every packet:
// at the start of each packet CRC.DUP is as it was before the run; at the
// end it holds every key, and the same messages in packets of other names
// are all dupes.
TEST_F(Toss, TheDupeBaseIsWrittenOnceARun) {
  class Watching : public TestToss {
   public:
    using TestToss::TestToss;
    void ShowPacket(const std::string& f) override {
      TestToss::ShowPacket(f);
      struct stat st {};
      Seen.push_back(::stat(DupFile.c_str(), &st) == 0 ? std::to_string(st.st_ino) + "/" + std::to_string(st.st_size)
                                                       : "none");
    }
    std::string DupFile;
    std::vector<std::string> Seen;
  };
  const std::string dup = sys.Sys() + "CRC.DUP";
  kztest::WriteFile(dup, "");
  struct stat before {};
  ASSERT_EQ(::stat(dup.c_str(), &before), 0);
  const std::string was = std::to_string(before.st_ino) + "/0";
  for (int i = 1; i <= 4; ++i)
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "0000000" + std::to_string(i) + ".PKT",
                            {{.area = "ECHO.ONE", .subject = "once " + std::to_string(i)}}));
  {
    Watching t(sys.Sys(), sys.cfg);
    t.DupFile = dup;
    EXPECT_TRUE(t.TossPktDir(sys.EchoIn(), "*.PKT", true));
    EXPECT_EQ(t.Stats.EchoCount, 4) << t.All();
    EXPECT_EQ(t.Seen, std::vector<std::string>(4, was));
    t.Destroy();
  }
  EXPECT_EQ(kztest::ReadFile(dup).size(), 1000u * 4);
  EXPECT_TRUE(!fs::exists(sys.Sys() + "TOSSJRN") || fs::is_empty(sys.Sys() + "TOSSJRN"));
  for (int i = 1; i <= 4; ++i)
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "0000001" + std::to_string(i) + ".PKT",
                            {{.area = "ECHO.ONE", .subject = "once " + std::to_string(i)}}));
  auto t = MakeToss();
  t->TossPktDir(sys.EchoIn(), "*.PKT", true);
  EXPECT_EQ(t->With("! DUPE CRC (").size(), 4u) << t->All();
  EXPECT_EQ(t->Stats.EchoCount, 0);
  t->Destroy();
}

// 200,000 unique echomails of one area with one date: some of them share
// their 32-bit dupe key within a full dupe base (the test makes sure of it),
// and none is set aside as a dupe; the same message sent again still is.
// Tossed with /NA (nothing posted), so that the dupe base alone is tried.
TEST_F(Toss, TwoHundredThousandUniqueMessagesAreNoDupesButARepeatIs) {
  constexpr int kCount = 200000;
  const std::string date = "01 Mar 26  10:00:00", from = "Joe Sender", to = "All", tag = "ECHO.ONE";
  // Subjects as varied as real ones (a sequence number alone changes too few
  // bits for keys to meet by chance).
  auto subject = [](int n) {
    static const char* const kWords[] = {"modem", "nodelist", "echo", "tosser", "fidonet", "point", "zone",
                                         "mailer", "areafix", "bundle", "packet", "gateway", "hub", "uplink"};
    uint64_t x = uint64_t(n) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    std::string s = "Re: ";
    for (int w = 0; w < 4; ++w, x = x * 6364136223846793005ull + 1442695040888963407ull)
      s += std::string(kWords[(x >> 33) % 14]) + (w < 3 ? " " : "");
    return s + " #" + std::to_string(n);
  };
  // Two keys alike within a dupe base's reach: only the second check tells them apart.
  {
    std::map<uint32_t, int> last;
    int near = 0;
    for (int n = 0; n < kCount; ++n) {
      auto [it, fresh] = last.try_emplace(EchoDupeKey(from, to, subject(n), date, tag), n);
      if (!fresh && n - it->second < int(kMaxDupeListSize)) ++near;
      it->second = n;
    }
    ASSERT_GT(near, 0) << "no two keys alike: the test would show nothing";
  }
  TPktHeader hdr{};
  MakePktHeader(TFtnAddr{2, 5020, 1, 0}, TFtnAddr{2, 5020, 9, 0}, hdr);
  auto write = [&](const std::string& path, int first, int count) {
    plat::File f;
    ASSERT_EQ(f.Open(path, plat::kAccessReadWrite, plat::kShareNone, plat::FileCreate::CreateAlways), 0u);
    ASSERT_EQ(f.Write(&hdr, sizeof hdr), 0u);
    std::string text = "A line of text of a message.\r";
    for (int n = first; n < first + count; ++n) {
      TPktMsgRec m;
      ClearPktMsgRec(m);
      m.PktHdr = m.OrigPktHdr = hdr;
      m.MsgOrigAddr = m.EchoAddr.address = m.PktOrig.address = TFtnAddr{2, 5020, 9, 0};
      m.MsgDestAddr = m.PktDest.address = TFtnAddr{2, 5020, 1, 0};
      m.MsgHdr = TPackedMsgHeader{2, 9, 1, 5020, 5020, 0, 0};
      std::memcpy(m.DateTime, date.data(), date.size());
      m.FromName = from;
      m.ToName = to;
      m.Subject = subject(n);
      m.EchoTag = tag;
      m.TextBuf = text.data();
      m.TextLen = int32_t(text.size());
      ASSERT_EQ(AddPSToPKT(f, m), 0);
    }
    ASSERT_EQ(f.Write("\0\0", 2), 0u);
    ASSERT_EQ(ClosePktFile(f), 0);
  };
  write(sys.EchoIn() + "00000001.PKT", 0, kCount);
  sys.cfg.MaxDupes = kMaxDupeListSize;
  auto t = MakeToss();
  t->TestOnly = true;
  ASSERT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true));
  EXPECT_TRUE(t->With("! DUPE CRC (").empty()) << t->With("! DUPE CRC (").front();
  EXPECT_EQ(t->Stats.DupeCount, 0);
  EXPECT_EQ(t->With("! TEST ONLY: PKT MSG #").size(), size_t(kCount));
  t->Destroy();

  write(sys.EchoIn() + "00000002.PKT", kCount - 1, 1);
  auto again = MakeToss();
  again->TestOnly = true;
  again->TossPktDir(sys.EchoIn(), "*.PKT", true);
  EXPECT_EQ(again->With("! DUPE CRC (").size(), 1u) << again->All();
  again->Destroy();
}

// A dupe base that can no longer grow (no memory) never lets a message
// through unchecked: the packet stops with an error at its first message and
// stays for a later run, which tosses it whole once the base can grow again.
TEST_F(Toss, ADupeBaseThatCannotGrowStopsThePacketWithAnError) {
  struct Reset {
    ~Reset() { SetDupeListGrowthFails(false); }
  } reset;
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000001.PKT", {{.area = "ECHO.ONE", .subject = "first packet"}}));
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000002.PKT",
                          {{.area = "ECHO.ONE", .subject = "second one"}, {.area = "ECHO.ONE", .subject = "second two"}}));
  auto t = MakeToss();
  // The base is read with the first packet; with the second it can no more grow.
  t->AfterOpen = [](const std::string& name) {
    if (name.find("00000002") != std::string::npos) SetDupeListGrowthFails(true);
  };
  t->TossPktDir(sys.EchoIn(), "*.PKT", true);
  EXPECT_TRUE(t->Has("! Dupe base: no memory for the dupe list; CRC dupe checking cannot go on")) << t->All();
  EXPECT_TRUE(t->Has("! Packet stopped at message #1; it stays for a later run")) << t->All();
  EXPECT_FALSE(Exists(sys.EchoIn() + "00000001.PKT"));
  EXPECT_TRUE(Exists(sys.EchoIn() + "00000002.PKT"));
  EXPECT_EQ(Messages(kEchoOneConf).size(), 1u);
  t->Destroy();

  SetDupeListGrowthFails(false);
  auto again = MakeToss();
  EXPECT_TRUE(again->TossPktDir(sys.EchoIn(), "*.PKT", true)) << again->All();
  EXPECT_TRUE(again->With("! DUPE CRC (").empty()) << again->All();
  EXPECT_FALSE(Exists(sys.EchoIn() + "00000002.PKT"));
  std::vector<std::string> subjects;
  for (const HostMsg& m : Messages(kEchoOneConf)) subjects.push_back(m.hdr.Subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"first packet", "second one", "second two"}));
  again->Destroy();
}

// A dupe base written before second checks were kept: its keys still catch
// their dupes, and the run keeps checks beside it from then on.
TEST_F(Toss, AnOlderDupeBaseStillCatchesItsDupesAndGainsChecks) {
  const Msg seen{.area = "ECHO.ONE", .subject = "seen before"}, fresh{.area = "ECHO.ONE", .subject = "new one"};
  const uint32_t seenKey = EchoDupeKey(seen.from, seen.to, seen.subject, seen.date, seen.area);
  kztest::WriteFile(sys.Sys() + "CRC.DUP", std::string(reinterpret_cast<const char*>(&seenKey), 4));
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000001.PKT", {seen, fresh}));
  auto t = MakeToss();
  t->TossPktDir(sys.EchoIn(), "*.PKT", true);
  EXPECT_EQ(t->With("! DUPE CRC (").size(), 1u) << t->All();
  EXPECT_EQ(t->Stats.EchoCount, 1);
  t->Destroy();
  TDupeList list;
  ASSERT_EQ(list.Load(sys.Sys() + "CRC.DUP", 1000, sys.Sys() + "CRC.DUX"), 0);
  EXPECT_EQ(list.Entries(),
            (std::vector<uint32_t>{seenKey, EchoDupeKey(fresh.from, fresh.to, fresh.subject, fresh.date, fresh.area)}));
  EXPECT_EQ(list.Checks(),
            (std::vector<uint64_t>{0, EchoDupeCheck(fresh.from, fresh.to, fresh.subject, fresh.date, fresh.area)}));
}

// A toss killed between packets or inside one, then run again: every message
// is in the host once, and the dupe base knows every key of them, also those
// that were only in the killed run's key journal.
TEST_F(Toss, AKilledTossKeepsEveryDupeKey) {
  const std::string helper = std::string(KZ_BIN_DIR) + "/engine_helper_tosskill";
  const std::vector<std::string> kills = {"packet:2", "packet:3", "echo:1", "echo:4", "echo:6"};
  int round = 0;
  for (const std::string& kill : kills) {
    SCOPED_TRACE(kill);
    const std::string tag = "k" + std::to_string(++round) + " ";
    std::vector<std::vector<Msg>> pkts;
    for (int p = 1; p <= 3; ++p)
      pkts.push_back({{.area = "ECHO.ONE", .subject = tag + "p" + std::to_string(p) + "a"},
                      {.area = "ECHO.TWO", .subject = tag + "p" + std::to_string(p) + "b"}});
    for (int p = 1; p <= 3; ++p) ASSERT_TRUE(WritePacket(sys.EchoIn() + "0000000" + std::to_string(p) + ".PKT", pkts[p - 1]));
    RunResult killed = RunProgram({helper, sys.root, kill}, {});
    EXPECT_EQ(killed.exitCode, -1) << killed.output;
    RunResult again = RunProgram({helper, sys.root}, {});
    ASSERT_EQ(again.exitCode, 0) << again.output;
    const std::string all = killed.output + "\n----\n" + again.output;
    std::map<std::string, int> count;
    for (int32_t conf : {kEchoOneConf, kEchoTwoConf})
      for (const HostMsg& m : Messages(conf))
        if (std::string(m.hdr.Subject).rfind(tag, 0) == 0) ++count[m.hdr.Subject];
    EXPECT_EQ(count.size(), 6u) << all;
    for (const auto& [subject, n] : count) EXPECT_EQ(n, 1) << subject << all;
    EXPECT_TRUE(FilesOf(sys.EchoIn()).empty()) << all;
    EXPECT_TRUE(!fs::exists(sys.Sys() + "TOSSJRN") || fs::is_empty(sys.Sys() + "TOSSJRN")) << all;

    for (int p = 1; p <= 3; ++p) ASSERT_TRUE(WritePacket(sys.EchoIn() + "0000001" + std::to_string(p) + ".PKT", pkts[p - 1]));
    RunResult dupes = RunProgram({helper, sys.root}, {});
    ASSERT_EQ(dupes.exitCode, 0) << dupes.output;
    size_t n = 0;
    for (size_t at = dupes.output.find("! DUPE CRC ("); at != std::string::npos;
         at = dupes.output.find("! DUPE CRC (", at + 1))
      ++n;
    EXPECT_EQ(n, 6u) << all << "\n----\n" << dupes.output;
    for (const auto& f : FilesOf(sys.Bad())) fs::remove(sys.Bad() + f);
  }
}

// A run killed after a message was posted, before its attachment was copied
// into the host: the rerun meets the host's duplicate answer, finds the stored
// message and copies the file to it (moving it out of the inbound), or keeps
// the file in the inbound and says so when the host refuses the copy.
TEST_F(Toss, AKilledTossCopiesTheAttachmentOfAMessagePostedBeforeTheKill) {
  const std::string helper = std::string(KZ_BIN_DIR) + "/engine_helper_tosskill";
  struct Case {
    const char* name;
    std::string kill;
    std::string area;   // of the attached messages; empty: netmail
    int32_t conf;
    bool nodupes;
    bool copied;        // the host takes the file
    std::string line;   // in the rerun's log; {f} is the file of the killed message
  };
  const std::vector<Case> cases = {
      {"netmail", "attach:1", "", kNetConf, true, true, "+ File Attached: {f} to Msg #"},
      {"echomail with the dupe base", "attach:1", "ECHO.ONE", kEchoOneConf, false, true,
       "+ File Attached: {f} to Msg #"},
      {"echomail without it", "attach:1", "ECHO.ONE", kEchoOneConf, true, true, "+ File Attached: {f} to Msg #"},
      {"second attached netmail", "attach:2", "", kNetConf, false, true, "+ File Attached: {f} to Msg #"},
      {"conference that refuses files", "attach:1", "ECHO.TWO", kEchoTwoConf, true, false,
       " - Source Filename : {p}{f} (kept)"},
      {"stored again without the file before the kill", "echo:2", "ECHO.TWO", kEchoTwoConf, true, false,
       " names no attachment {f}; the file stays: {p}{f}"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string tag = "a" + std::to_string(round) + " ";
    const std::string f1 = "R" + std::to_string(round) + "A.TXT", f2 = "R" + std::to_string(round) + "B.TXT";
    kztest::WriteFile(sys.root + "/INBOUND/" + f1, "first file of " + tag);
    kztest::WriteFile(sys.root + "/INBOUND/" + f2, "second file of " + tag);
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "00000001.PKT",
                            {{.area = "ECHO.ONE", .subject = tag + "plain"},
                             {.area = c.area, .to = "Sys Op", .subject = tag + "f1", .text = "\x01" "FAT: " + f1 + "\rHi\r"},
                             {.area = c.area, .to = "Sys Op", .subject = tag + "f2", .text = "\x01" "FAT: " + f2 + "\rHo\r"}}));
    std::vector<std::string> args = {helper, sys.root, c.kill, "fat"};
    if (c.nodupes) args.push_back("nodupes");
    RunResult killed = RunProgram(args, {});
    EXPECT_EQ(killed.exitCode, -1) << killed.output;
    args.erase(args.begin() + 2);
    RunResult again = RunProgram(args, {});
    ASSERT_EQ(again.exitCode, 0) << again.output;
    const std::string both = killed.output + "\n----\n" + again.output;
    EXPECT_NE(again.output.find("- Message was posted before the interrupted run"), std::string::npos) << both;
    EXPECT_EQ(again.output.find("AddMessage Error"), std::string::npos) << both;
    EXPECT_EQ(FilesOf(sys.Bad()), std::vector<std::string>{}) << both;
    EXPECT_TRUE(FilesOf(sys.EchoIn()).empty()) << both;

    std::map<std::string, std::vector<HostMsg>> bySubject;
    for (int32_t conf : {kNetConf, kEchoOneConf, kEchoTwoConf})
      for (const HostMsg& m : Messages(conf))
        if (std::string(m.hdr.Subject).rfind(tag, 0) == 0) bySubject[m.hdr.Subject].push_back(m);
    ASSERT_EQ(bySubject.size(), 3u) << both;
    for (const auto& [subject, list] : bySubject) EXPECT_EQ(list.size(), 1u) << subject << "\n" << both;
    for (const auto& [subject, file] : {std::pair{tag + "f1", f1}, std::pair{tag + "f2", f2}}) {
      ASSERT_EQ(bySubject[subject].size(), 1u) << subject;
      const TMsgHeader& h = bySubject[subject][0].hdr;
      EXPECT_EQ(+h.Conference, c.conf) << subject;
      std::vector<char> buf(256);
      uint32_t len = 0;
      const bool there =
          GetText(HostAttachPath(uint32_t(c.conf), uint32_t(h.MessageId)).c_str(), buf.data(), uint32_t(buf.size()), &len);
      if (c.copied) {
        EXPECT_STREQ(h.Attachment, file.c_str()) << subject << "\n" << both;
        ASSERT_TRUE(there) << subject << " " << std::hex << plat::GetLastError() << "\n" << both;
        EXPECT_EQ(std::string(buf.data(), len), (file == f1 ? "first file of " : "second file of ") + tag);
        EXPECT_FALSE(Exists(sys.root + "/INBOUND/" + file)) << subject << "\n" << both;
      } else {
        EXPECT_FALSE(there) << subject;
        EXPECT_TRUE(Exists(sys.root + "/INBOUND/" + file)) << subject << "\n" << both;
      }
    }
    std::string line = c.line;
    for (size_t at; (at = line.find("{p}")) != std::string::npos;) line.replace(at, 3, sys.root + "/INBOUND/");
    for (size_t at; (at = line.find("{f}")) != std::string::npos;) line.replace(at, 3, c.kill == "attach:2" ? f2 : f1);
    EXPECT_NE(again.output.find(line), std::string::npos) << line << "\n" << both;
    EXPECT_TRUE(!fs::exists(sys.Sys() + "TOSSJRN") || fs::is_empty(sys.Sys() + "TOSSJRN"));
  }
}

// The echomail checks, one message per case, each into a fresh system.
TEST_F(Toss, EchomailChecksSetMessagesAsideOrPostThem) {
  plat::SetFakeTime(plat::ParseIsoTime("2026-03-31T12:00:00"));
  struct Case {
    const char* name;
    Msg msg;
    std::function<void(TestToss&)> setup;
    int32_t postedConf;     // -1: not posted
    std::string line;       // a log line that must appear
    std::string aside;      // file (extension or name) of the set-aside message, in BAD or UNSECURE
  };
  TMailEchoRec passThru = EchoOf("PASS.ECHO", 1);
  passThru.PassThru = 1;
  TMailEchoRec denied = EchoOf("DENY.ECHO", 1);
  denied.Deny = 1;
  TMailEchoRec secured = EchoOf("SEC.ECHO", 1);
  secured.Security.Level = 50;
  TMailEchoRec allDupes = EchoOf("ECHO.ONE", 1);
  allDupes.DupeChecks = 1;
  TMailEchoRec upper = EchoOf("ECHO.ONE", 1);
  upper.ImportNames = 2;
  const std::vector<Case> cases = {
      {"exactly OldMailDays old is tossed", {.area = "ECHO.ONE", .date = "01 Mar 26  10:00:00"}, nullptr, 1,
       "+ Msg #", ""},
      {"one day older is old mail", {.area = "ECHO.ONE", .date = "28 Feb 26  10:00:00"}, nullptr, -1,
       "! OLD MAIL (31 days). Saved in ", ".BOM"},
      {"banned in every echo", {.area = "ECHO.ONE", .from = "Spammer Joe"}, nullptr, -1,
       "! Mail Filtered: \"Spammer Joe\"  Echo: ECHO.ONE", ""},
      {"banned only in its echo: elsewhere tossed", {.area = "ECHO.ONE", .from = "Evil"}, nullptr, 1, "+ Msg #", ""},
      {"banned in its echo", {.area = "ECHO.TWO", .from = "Evil"}, nullptr, -1, "! Mail Filtered: \"Evil\"", ""},
      {"pass-through echo", {.area = "PASS.ECHO"}, [&](TestToss& t) { t.Echoes["PASS.ECHO"] = passThru; }, -1,
       "# PASSTHRU PASS.ECHO (", ""},
      {"echo that allows no import", {.area = "DENY.ECHO"}, [&](TestToss& t) { t.Echoes["DENY.ECHO"] = denied; },
       -1, "! NO IMPORTING ALLOWED. ECHO ACCESS VIOLATION", ".BRO"},
      {"node below the echo's security", {.area = "SEC.ECHO"}, [&](TestToss& t) { t.Echoes["SEC.ECHO"] = secured; },
       -1, "! UNSECURED ECHO MSG. AREAFIX ECHO ACCESS VIOLATION", ".BAF"},
      {"MSGID of an own address", {.area = "ECHO.ONE", .orig = {2, 5020, 1, 0}},
       [&](TestToss& t) { t.Echoes["ECHO.ONE"] = allDupes; t.DupeChecks = 15; }, -1, "! DUPE MSGID ADDRESS 2:5020/1",
       ".BDM"},
      {"own address in the PATH", {.area = "ECHO.ONE", .text = "Hi\r\x01PATH: 5020/7 5020/1\r"},
       [&](TestToss& t) { t.Echoes["ECHO.ONE"] = allDupes; t.DupeChecks = 15; }, -1, "! DUPE PATH ADDRESS", ".BDP"},
      {"test only", {.area = "ECHO.ONE"}, [](TestToss& t) { t.TestOnly = true; }, -1,
       "! TEST ONLY: PKT MSG #1 Conf #1 Echo ECHO.ONE", ""},
      {"echomail held by a session", {.area = "ECHO.ONE"}, [](TestToss& t) { t.HoldEchomail = true; }, -1,
       "! Uncompressed Echo mail Received: ECHO.ONE", ".EMP"},
      {"names upper-cased by the echo", {.area = "ECHO.ONE", .from = "Mixed Case"},
       [&](TestToss& t) { t.Echoes["ECHO.ONE"] = upper; }, 1, "+ Msg #", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kztest::TempDir root;
    System local(root.path());
    local.cfg.OldestMailDays = 30;
    ASSERT_TRUE(SetSystemDir(local.Sys()));
    kztest::WriteFile(local.Sys() + "KZUSRBAN.TXT", "; banned users\n* Spammer Joe\nECHO.TWO Evil\n");
    Msg m = c.msg;
    m.subject = "check " + std::to_string(++n);
    ASSERT_TRUE(WritePacket(local.EchoIn() + "0000AAAA.PKT", {m}));
    TestToss t(local.Sys(), local.cfg);
    if (c.setup) c.setup(t);
    EXPECT_TRUE(t.TossPktDir(local.EchoIn(), "*.PKT", true));
    EXPECT_TRUE(t.Has(c.line)) << t.All();
    bool posted = false;
    for (int32_t conf : {kEchoOneConf, kEchoTwoConf})
      for (const HostMsg& h : Messages(conf))
        if (m.subject == h.hdr.Subject) {
          posted = true;
          EXPECT_EQ(conf, c.postedConf);
          if (std::string(c.name).find("upper") != std::string::npos) {
            EXPECT_STREQ(h.hdr.From.Name, "MIXED CASE");
          }
        }
    EXPECT_EQ(posted, c.postedConf >= 0) << t.All();
    if (!c.aside.empty()) {
      bool found = false;
      for (const std::string& dir : {local.Bad(), local.Unsecure(), local.EchoIn()})
        for (const auto& f : FilesOf(dir)) found = found || f.find(c.aside) != std::string::npos;
      EXPECT_TRUE(found) << c.aside;
    }
    if (std::string(c.name) == "pass-through echo") {
      EXPECT_TRUE(t.PassThruWritten);
      EXPECT_NE(kztest::ReadFile(local.root + "/PASSTHRU/$PASSTHR.LOG").find("PASS.ECHO "), std::string::npos);
    }
    t.Destroy();
  }
  plat::SetFakeTime(std::nullopt);
  ASSERT_TRUE(SetSystemDir(sys.Sys()));
}

TEST_F(Toss, BadDatesAreIgnoredSkippedOrSaved) {
  struct Case {
    const char* name;
    bool ignore, kill;
    const char* line;
    bool posted, saved;
  };
  const std::vector<Case> cases = {
      {"ignored", true, false, "! BAD DATE IN MESSAGE. IGNORED.", true, false},
      {"skipped", false, true, "! BAD DATE IN MESSAGE. MSG SKIPPED.", false, false},
      {"saved", false, false, "! BAD DATE IN MESSAGE. SAVED IN ", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys.cfg.KillBadDates = c.kill;
    const std::string subject = "bad date " + std::to_string(++n);
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "00006666.PKT",
                            {{.area = "ECHO.ONE", .subject = subject, .date = "sometime soon"},
                             {.area = "ECHO.ONE", .subject = subject + " next"}}));
    auto t = MakeToss();
    t->IgnoreBadDates = c.ignore;
    EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true));
    EXPECT_TRUE(t->Has(c.line)) << t->All();
    EXPECT_EQ(t->Stats.BadCount, 1);
    bool posted = false, next = false;
    for (const HostMsg& h : Messages(kEchoOneConf)) {
      posted = posted || subject == h.hdr.Subject;
      next = next || subject + " next" == h.hdr.Subject;
    }
    EXPECT_EQ(posted, c.posted);
    EXPECT_TRUE(next);  // the packet goes on after the bad date
    bool saved = false;
    for (const auto& f : FilesOf(sys.Bad())) saved = saved || f.find(".BMD") != std::string::npos;
    EXPECT_EQ(saved, c.saved);
    t->Destroy();
  }
}

TEST_F(Toss, NetmailDuplicatesForwardingAndBounces) {
  // The same netmail twice: the host refuses the second as a duplicate and
  // takes it with the current time.
  const std::string pkt = sys.EchoIn() + "00003333.PKT";
  ASSERT_TRUE(WritePacket(pkt, {{.to = "Sys Op", .subject = "twice"}}));
  for (int i = 0; i < 2; ++i) {
    auto t = MakeToss();
    EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", false));
    EXPECT_EQ(t->Has("! Duplicate Netmail. Date Adjusted for Brakken! Acceptance"), i == 1) << t->All();
    t->Destroy();
  }
  EXPECT_EQ(Messages(kNetConf).size(), 2u);
  fs::remove(pkt);

  // Netmail for another system is forwarded (posted in transit) unless it is bounced.
  sys.cfg.ForwardNetmail = 1;  // forward netmail
  sys.cfg.ForwardFlags = 0x0002;
  for (bool bounce : {false, true}) {
    SCOPED_TRACE(bounce ? "bounced" : "forwarded");
    sys.cfg.BounceUnknown = bounce;  // bounce unknown
    struct Bouncer : TestToss {
      using TestToss::TestToss;
      bool NodelistLookup(const std::string&) override { return false; }
      bool BounceNewMail() override { return true; }
    };
    const std::string subject = bounce ? "bounce me" : "forward me";
    ASSERT_TRUE(WritePacket(pkt, {{.to = "Far Away", .subject = subject, .dest = {1, 234, 5, 0}}}));
    Bouncer t(sys.Sys(), sys.cfg);
    EXPECT_TRUE(t.TossPktDir(sys.EchoIn(), "*.PKT", true));
    const HostMsg* found = nullptr;
    auto msgs = Messages(kNetConf);
    for (const HostMsg& h : msgs)
      if (subject == h.hdr.Subject) found = &h;
    if (bounce) {
      EXPECT_EQ(found, nullptr);
      EXPECT_TRUE(t.Has("! Bouncing Netmail to Orig Pkt Address: 2:5020/9")) << t.All();
    } else {
      ASSERT_NE(found, nullptr) << t.All();
      EXPECT_EQ(found->hdr.FidoFlags, 0x1002);
      EXPECT_TRUE(t.NetmailForwarded);
      EXPECT_TRUE(t.Has("# Forwarding Netmail To 1:234/5 From 2:5020/9"));
    }
    t.Destroy();
  }
}

// Netmail to an addressee with a plug-in in XMP.INI: the plug-in's statuses
// decide whether the message is tossed; a session's local netmail skips it.
TEST_F(Toss, NetmailPluginsDecideAboutTheirMessages) {
  SetLibraryDir(KZ_XMP_TESTLIB_DIR);
  kztest::WriteFile(sys.Sys() + "XMP.INI", "[Robot]\nLibrary=xmptakes\n\n[Recorder]\nLibrary=xmprecord\n");
  struct Case {
    std::string to, subject;
    bool local;
    bool posted;
    std::string line;  // must appear ("" none)
  };
  const std::vector<Case> cases = {
      {"Robot", "taken", false, false, "- XMP Process Enabled Robot"},
      {"Recorder", "CA", false, true, "- XMP: key="},
      {"Recorder", "C9", false, false, "- XMP: key="},
      {"Recorder", "plain", false, true, "- XMP Process Enabled Recorder"},
      {"Robot", "local", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to + " " + c.subject);
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "00007777.PKT", {{.to = c.to, .subject = c.subject}}));
    auto t = MakeToss();
    t->LocalNetmail = c.local;
    EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true));
    if (!c.line.empty()) {
      EXPECT_TRUE(t->Has(c.line)) << t->All();
    }
    EXPECT_EQ(t->Has("- XMP"), !c.local);
    const HostMsg* found = nullptr;
    auto msgs = Messages(kNetConf);
    for (const HostMsg& h : msgs)
      if (c.subject == h.hdr.Subject) found = &h;
    EXPECT_EQ(found != nullptr, c.posted) << t->All();
    if (found && c.local) {
      EXPECT_EQ(found->hdr.FidoFlags, 0x808);
    }
    if (c.subject == "CA") {
      EXPECT_TRUE(t->Has("to=Recorder from=Joe Sender subj=CA")) << t->All();
    }
    t->Destroy();
  }
  SetLibraryDir("");
}

TEST_F(Toss, FileAttachmentsComeFromTheInboundOnly) {
  sys.cfg.FatAttach = 1;  // attach files named by FAT kludges
  kztest::WriteFile(sys.root + "/INBOUND/report.txt", "the report");
  kztest::WriteFile(sys.root + "/secret.txt", "outside the inbound");
  kztest::WriteFile(sys.root + "/INBOUND/other.txt", "refused by the host");
  auto t = MakeToss();
  for (const char* tag : {"ECHO.ONE", "ECHO.TWO"}) {
    TMailEchoRec e = EchoOf(tag, tag == std::string("ECHO.ONE") ? kEchoOneConf : kEchoTwoConf);
    e.Attachments = 1;  // the echo allows them; conference 2 of the host does not
    t->Echoes[tag] = e;
  }
  ASSERT_TRUE(WritePacket(sys.EchoIn() + "00004444.PKT",
                          {{.area = "ECHO.ONE", .subject = "with file", .text = "\x01" "FAT: report.txt\rSee file\r"},
                           {.area = "ECHO.ONE", .subject = "sneaky", .text = "\x01" "FAT: ../secret.txt\rHi\r"},
                           {.area = "ECHO.TWO", .subject = "refused", .text = "\x01" "FAT: other.txt\rHi\r"}}));
  EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true));
  // The copy the host refuses: the message stays posted without it, the file stays.
  EXPECT_TRUE(t->Has(": Adding File Attachment")) << t->All();
  EXPECT_EQ(kztest::ReadFile(sys.root + "/INBOUND/other.txt"), "refused by the host");
  auto two = Messages(kEchoTwoConf);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_STREQ(two[0].hdr.Subject, "refused");
  // The stored message names no file it does not have.
  EXPECT_STREQ(two[0].hdr.Attachment, "") << t->All();
  EXPECT_NE(two[0].text.find("Hi"), std::string::npos);
  EXPECT_TRUE(t->Has("stored again as Msg #")) << t->All();
  EXPECT_FALSE(t->Has("+ File Attached: other.txt")) << t->All();
  EXPECT_TRUE(t->Has("+ File Attached: report.txt")) << t->All();
  EXPECT_FALSE(Exists(sys.root + "/INBOUND/report.txt"));  // moved into the host
  EXPECT_TRUE(t->Has("! Missing: " + sys.root + "/INBOUND/secret.txt")) << t->All();
  EXPECT_EQ(kztest::ReadFile(sys.root + "/secret.txt"), "outside the inbound");
  auto msgs = Messages(kEchoOneConf);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_STREQ(msgs[0].hdr.Attachment, "report.txt");
  EXPECT_STREQ(msgs[1].hdr.Attachment, "");
  std::vector<char> buf(256);
  uint32_t len = 0;
  ASSERT_TRUE(GetText(HostAttachPath(kEchoOneConf, uint32_t(msgs[0].hdr.MessageId)).c_str(), buf.data(),
                      uint32_t(buf.size()), &len))
      << std::hex << plat::GetLastError();
  EXPECT_EQ(std::string(buf.data(), len), "the report");
  t->Destroy();
}

// A file a message attaches is looked up by its bare name in the inbound and
// taken only when it is a plain file there, for a FAT kludge and a netmail
// file attach alike: a link to a file outside (named as it is, or by a path),
// a path to a file outside, a FIFO and a directory are refused; the message
// is stored without them and what they lead to stays as it was.
TEST_F(Toss, OnlyAPlainFileOfTheInboundIsAttached) {
  sys.cfg.FatAttach = 1;
  sys.cfg.ConvertNetmailAttach = 1;
  const std::string in = sys.root + "/INBOUND/", outside = sys.root + "/outside/";
  fs::create_directories(outside);
  kztest::WriteFile(outside + "secret.txt", "outside the inbound");
  struct Case {
    const char* what;
    std::string word;                              // as the message names it
    std::function<void(const std::string&)> make;  // makes the inbound's entry
    std::string line;                              // logged when refused
  };
  const auto link = [&](const std::string& path) { ASSERT_EQ(::symlink((outside + "secret.txt").c_str(), path.c_str()), 0); };
  const std::vector<Case> cases = {
      {"a plain file", "plain.txt", [](const std::string& p) { kztest::WriteFile(p, "the plain file"); }, ""},
      {"a link to a file outside", "leak.txt", link, "! Attachment refused, not a plain file: " + in + "leak.txt"},
      {"a link named by a path", "INBOUND/leak.txt", link,
       "! Attachment refused, not a plain file: " + in + "leak.txt"},
      {"a path to a file outside", outside + "secret.txt", [](const std::string&) {}, "! Missing: " + in + "secret.txt"},
      {"a FIFO", "pipe.txt", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "! Attachment refused, not a plain file: " + in + "pipe.txt"},
      {"a directory", "dir.txt", [](const std::string& p) { fs::create_directory(p); },
       "! Attachment refused, not a plain file: " + in + "dir.txt"},
  };
  int n = 0;
  for (const bool netmail : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(netmail ? "netmail file attach: " : "FAT kludge: ") + c.what);
      const std::string entry = in + FileNameOf(c.word);
      c.make(entry);
      ASSERT_FALSE(HasFatalFailure());
      std::error_code ec;
      const bool made = fs::exists(fs::symlink_status(entry, ec));
      const std::string subject = "attach " + std::to_string(++n);
      Msg m = netmail ? Msg{.to = "Sys Op", .subject = c.word, .attr = kMsgFileAttach}
                      : Msg{.area = "ECHO.ONE", .subject = subject, .text = "\x01" "FAT: " + c.word + "\rHi\r"};
      ASSERT_TRUE(WritePacket(sys.EchoIn() + "00006666.PKT", {m}));
      auto t = MakeToss();
      TMailEchoRec e = EchoOf("ECHO.ONE", kEchoOneConf);
      e.Attachments = 1;
      t->Echoes["ECHO.ONE"] = e;
      EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
      const int32_t conf = netmail ? kNetConf : kEchoOneConf;
      const auto msgs = Messages(conf);
      ASSERT_FALSE(msgs.empty());
      const HostMsg& stored = msgs.back();
      EXPECT_STREQ(stored.hdr.Subject, netmail ? c.word.substr(0, 71).c_str() : subject.c_str());
      if (c.line.empty()) {
        EXPECT_STREQ(stored.hdr.Attachment, "plain.txt") << t->All();
        std::vector<char> buf(256);
        uint32_t len = 0;
        ASSERT_TRUE(GetText(HostAttachPath(uint32_t(conf), uint32_t(stored.hdr.MessageId)).c_str(), buf.data(),
                            uint32_t(buf.size()), &len));
        EXPECT_EQ(std::string(buf.data(), len), "the plain file");
        EXPECT_FALSE(Exists(entry)) << "moved into the host";
      } else {
        EXPECT_STREQ(stored.hdr.Attachment, "") << t->All();
        EXPECT_TRUE(t->Has(c.line)) << t->All();
        EXPECT_FALSE(t->Has("+ File Attached")) << t->All();
        EXPECT_EQ(fs::exists(fs::symlink_status(entry, ec)), made) << "left where it was";
        fs::remove(entry, ec);
      }
      EXPECT_EQ(kztest::ReadFile(outside + "secret.txt"), "outside the inbound");
      t->Destroy();
    }
  }
}

// Conference descriptions are kept for the run: packets that go back and
// forth between two conferences still get each conference's own answer
// (conference 1 takes attachments, conference 2 does not).
TEST_F(Toss, EachConferenceKeepsItsOwnDescriptionAcrossPackets) {
  sys.cfg.FatAttach = 1;
  const std::vector<std::pair<const char*, const char*>> order = {
      {"ECHO.ONE", "a1.txt"}, {"ECHO.TWO", "b1.txt"}, {"ECHO.ONE", "a2.txt"}, {"ECHO.TWO", "b2.txt"}};
  int n = 0;
  for (const auto& [tag, file] : order) {
    kztest::WriteFile(sys.root + "/INBOUND/" + file, file);
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "0000555" + std::to_string(++n) + ".PKT",
                            {{.area = tag, .subject = file, .text = std::string("\x01" "FAT: ") + file + "\rHi\r"}}));
  }
  auto t = MakeToss();  // both echoes leave attachments to their conference
  EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true));
  EXPECT_TRUE(t->Has("+ File Attached: a1.txt")) << t->All();
  EXPECT_TRUE(t->Has("+ File Attached: a2.txt")) << t->All();
  EXPECT_FALSE(t->Has("+ File Attached: b")) << t->All();
  EXPECT_EQ(t->With("! Echo Message File Attachment Disabled.").size(), 2u) << t->All();
  t->Destroy();
}

// A text buffer size makes the reader hand long texts out in pieces; each
// message still lands whole and once: in the host, in bad mail, in a
// pass-through packet and in the *.MSG copy, just as without the size.
TEST_F(Toss, LongTextsReadInPiecesAreHandledWhole) {
  sys.cfg.NetmailMsgCopy = 1;  // *.MSG copies
  std::string longText;
  for (int i = 1; i <= 80; ++i) longText += "Line " + std::to_string(i) + " of a long text that comes in pieces.\r";
  auto messages = [&](const std::string& kind) {
    return std::vector<Msg>{{.to = "Sys Op", .subject = kind + " net", .text = longText},
                            {.area = "ECHO.ONE", .subject = kind + " echo", .text = longText},
                            {.area = "BAD.CONF", .subject = kind + " refused", .text = longText},
                            {.area = "PASS.ON", .subject = kind + " passed", .text = longText},
                            {.area = "ECHO.ONE", .subject = kind + " short"}};
  };
  std::map<std::string, std::string> texts;  // subject -> host text
  for (const std::string kind : {"whole", "pieces"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(WritePacket(sys.EchoIn() + "0000AAAA.PKT", messages(kind)));
    auto t = MakeToss();
    t->Echoes["BAD.CONF"] = EchoOf("BAD.CONF", 77);  // no such host conference
    TMailEchoRec pass = EchoOf("PASS.ON", 0);
    pass.PassThru = 1;
    t->Echoes["PASS.ON"] = pass;
    if (kind == "pieces") {
      t->MsgBufSize = 1000;
      t->PktBufSize = 4096;
    }
    EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true));
    EXPECT_FALSE(t->Has("AddMessage Error")) << t->All();
    EXPECT_EQ(t->Stats.EchoCount, 2);
    EXPECT_EQ(t->Stats.PassThruCount, 1);
    EXPECT_EQ(t->Stats.BadCount, 1);
    for (int32_t conf : {kNetConf, kEchoOneConf})
      for (const HostMsg& m : Messages(conf)) {
        const std::string subject = m.hdr.Subject;
        if (subject.rfind(kind + " ", 0) != 0) continue;
        EXPECT_EQ(texts.count(subject), 0u) << subject << " posted twice";
        // The writer gives every message its own MSGID serial; the rest must match.
        std::string text = m.text;
        if (size_t at = text.find("\x01MSGID:"); at != std::string::npos) text.erase(at, text.find('\n', at) - at);
        texts[subject] = text;
        EXPECT_EQ(+m.hdr.MsgSize, int32_t(m.text.size()));
      }
    // Bad mail and pass-through packets hold the whole message.
    auto wholeIn = [&](const std::string& path, const std::string& subject) {
      TPktFile in(path, 0, 0);
      ASSERT_FALSE(in.NoPacket) << path;
      int32_t st = 0;
      ASSERT_TRUE(in.ReadMsg(st)) << path;
      EXPECT_STREQ(in.Subject, subject.c_str());
      const std::string text(in.TextBuf, size_t(in.TextLen));
      EXPECT_NE(text.find("Line 1 of"), std::string::npos) << path;
      EXPECT_NE(text.find("Line 80 of"), std::string::npos) << path;
      EXPECT_FALSE(in.ReadMsg(st)) << path << ": one message";
    };
    std::string bem;
    for (const auto& f : FilesOf(sys.Bad()))
      if (f.size() > 4 && f.substr(f.size() - 4) == ".BEM") bem = sys.Bad() + f;
    ASSERT_FALSE(bem.empty()) << t->All();
    wholeIn(bem, kind + " refused");
    fs::remove(bem);
    const auto passed = FilesOf(sys.root + "/PASSTHRU");
    std::string passPkt;
    for (const auto& f : passed)
      if (f.size() > 4 && f.substr(f.size() - 4) == ".PKT") passPkt = sys.root + "/PASSTHRU/" + f;
    ASSERT_FALSE(passPkt.empty()) << t->All();
    t->Destroy();
    wholeIn(passPkt, kind + " passed");
    fs::remove(passPkt);
    TFidoMsg copy;
    const std::string msgFile = sys.root + "/NETMAIL/" + (kind == "whole" ? "1" : "2") + ".msg";
    ASSERT_EQ(ReadFidoMsg(msgFile, copy), 0u) << msgFile;
    EXPECT_NE(copy.Text.find("Line 80 of"), std::string::npos);
  }
  ASSERT_EQ(texts.size(), 6u);
  for (const char* what : {" net", " echo", " short"}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(texts["pieces" + std::string(what)], texts["whole" + std::string(what)]);
    EXPECT_EQ(texts["pieces" + std::string(what)].find("SEEN-BY"), std::string::npos);
  }
  EXPECT_NE(texts["pieces net"].find("Line 80 of"), std::string::npos);
}

// A netmail the host refuses as a duplicate is offered again with the current
// time; when that is refused too, one bad-mail entry carries the second status.
TEST_F(Toss, ANetmailRefusedTwiceIsOneBadMailEntryWithTheSecondStatus) {
  const std::string pkt = sys.EchoIn() + "0000BBBB.PKT";
  ASSERT_TRUE(WritePacket(pkt, {{.to = "Sys Op", .subject = "refused twice"}}));
  {
    auto t = MakeToss();
    EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", false));
    t->Destroy();
  }
  // The second offer goes to a conference the host does not have.
  struct SecondRefused : TestToss {
    using TestToss::TestToss;
    std::vector<uint32_t> statuses;
    bool AddBBSMessage(int32_t conf, bool& found, uint8_t headerCase) override {
      const bool ok = TTossPacket::AddBBSMessage(statuses.empty() ? conf : 77, found, headerCase);
      statuses.push_back(ok ? 0 : plat::GetLastError());
      plat::SetLastError(statuses.back());
      return ok;
    }
  };
  SecondRefused t(sys.Sys(), sys.cfg);
  t.PostInBatches = false;  // every post through AddBBSMessage
  EXPECT_TRUE(t.TossPktDir(sys.EchoIn(), "*.PKT", true));
  ASSERT_EQ(t.statuses.size(), 2u) << t.All();
  EXPECT_EQ(t.statuses[0], kHostDuplicateMsg);
  const uint32_t second = t.statuses[1];
  ASSERT_NE(second, 0u);
  ASSERT_NE(second, kHostDuplicateMsg);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", second);
  EXPECT_EQ(t.With("! Duplicate Netmail. Date Adjusted for Brakken! Acceptance").size(), 1u) << t.All();
  EXPECT_EQ(t.With("! Netmail: QOServer AddMessage Error (" + std::string(hex) + ")").size(), 1u) << t.All();
  const std::string log = kztest::ReadFile(sys.Bad() + "$QOERROR.LOG");
  std::vector<std::string> bnm;
  for (const auto& f : FilesOf(sys.Bad()))
    if (f.size() > 4 && f.substr(f.size() - 4) == ".BNM") bnm.push_back(sys.Bad() + f);
  ASSERT_EQ(bnm.size(), 1u) << t.All();
  EXPECT_EQ(log, std::string(hex) + " " + bnm[0] + "\r\n") << log;
  TPktFile in(bnm[0], 0, 0);
  int32_t st = 0;
  ASSERT_TRUE(in.ReadMsg(st));
  EXPECT_STREQ(in.Subject, "refused twice");
  EXPECT_FALSE(in.ReadMsg(st)) << "one message";
  EXPECT_EQ(Messages(kNetConf).size(), 1u);
  t.Destroy();
}

TEST_F(Toss, AnInterruptedTossKeepsThePacketAndResumes) {
  struct Stopper : TestToss {
    using TestToss::TestToss;
    int allowed = 2;
    bool CanContinue() override { return allowed-- > 0; }
  };
  const std::string pkt = sys.EchoIn() + "00005555.PKT";
  ASSERT_TRUE(WritePacket(pkt, {{.area = "ECHO.ONE", .subject = "i1"},
                                {.area = "ECHO.ONE", .subject = "i2"},
                                {.area = "ECHO.ONE", .subject = "i3"}}));
  {
    Stopper t(sys.Sys(), sys.cfg);
    t.TossPktDir(sys.EchoIn(), "*.PKT", true);
    EXPECT_TRUE(t.Interrupted);
    EXPECT_TRUE(Exists(pkt)) << t.All();
    t.Destroy();
  }
  EXPECT_EQ(Messages(kEchoOneConf).size(), 2u);
  auto t = MakeToss();
  EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true));
  EXPECT_FALSE(Exists(pkt));
  auto msgs = Messages(kEchoOneConf);
  ASSERT_EQ(msgs.size(), 3u) << t->All();
  EXPECT_STREQ(msgs[2].hdr.Subject, "i3");
  t->Destroy();
}

// A message that cannot be written where it belongs (its directory unusable;
// a full disk looks the same) stops its packet there: the packet stays, and
// the next run places that message and goes on, posting nothing twice and
// taking the unplaced message for no dupe.
TEST_F(Toss, AMessageThatCannotBeWrittenKeepsItsPacket) {
  struct Case {
    const char* name;
    const char* dir;  // made unusable for the first run
    Msg middle;
    const char* ext;  // what the second run leaves in DIR
  };
  TMailEchoRec pass = EchoOf("PASS.ECHO", 0);
  pass.PassThru = 1;
  const std::vector<Case> cases = {
      {"bad date to bad mail", "BAD", {.area = "ECHO.ONE", .subject = "middle", .date = "sometime soon"}, ".BMD"},
      {"pass-through", "PASSTHRU", {.area = "PASS.ECHO", .subject = "middle"}, ".PKT"},
      {"orphan", "BAD", {.area = "NO.SUCH.ECHO", .subject = "middle"}, ".PKT"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    const std::string pkt = sys.EchoIn() + "0000777" + id + ".PKT";
    ASSERT_TRUE(WritePacket(pkt, {{.area = "ECHO.ONE", .subject = "before " + id},
                                  c.middle,
                                  {.area = "ECHO.ONE", .subject = "after " + id}}));
    const std::string dir = sys.root + "/" + c.dir;
    fs::remove_all(dir);
    kztest::WriteFile(dir, "not a directory");
    const size_t had = Messages(kEchoOneConf).size();
    {
      auto t = MakeToss();
      t->Echoes["PASS.ECHO"] = pass;
      EXPECT_FALSE(t->TossPktDir(sys.EchoIn(), "*.PKT", true));
      EXPECT_TRUE(Exists(pkt)) << t->All();
      EXPECT_TRUE(t->Interrupted);
      EXPECT_TRUE(t->Has("it stays for a later run: " + pkt)) << t->All();
      EXPECT_EQ(Messages(kEchoOneConf).size(), had + 1);
      t->Destroy();
    }
    fs::remove(dir);
    fs::create_directories(dir);
    auto t = MakeToss();
    t->Echoes["PASS.ECHO"] = pass;
    EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
    EXPECT_FALSE(Exists(pkt));
    EXPECT_EQ(t->Stats.DupeCount, 0) << t->All();
    const auto msgs = Messages(kEchoOneConf);
    ASSERT_EQ(msgs.size(), had + 2) << t->All();
    EXPECT_EQ(std::string(msgs[had].hdr.Subject), "before " + id);
    EXPECT_EQ(std::string(msgs[had + 1].hdr.Subject), "after " + id);
    bool placed = false;
    for (const auto& f : FilesOf(dir)) placed = placed || f.find(c.ext) != std::string::npos;
    EXPECT_TRUE(placed) << t->All();
    t->Destroy();
  }
}

// A journal note that cannot be written stops the packet behind the message
// just posted (a kill later would post the rest twice); the rerun takes that
// message for posted and goes on.
TEST_F(Toss, AJournalThatCannotBeWrittenStopsThePacket) {
  struct Breaker : TestToss {
    using TestToss::TestToss;
    int calls = 0;
    int32_t ProcessFixRequest() override {
      if (++calls == 2) {
        // From now on the journal's descriptor refuses writes.
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
          std::error_code ec;
          const std::string target = fs::read_symlink(e.path(), ec).string();
          if (ec || target.find("/TOSSJRN/") == std::string::npos) continue;
          const int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          ::dup2(ro, std::stoi(e.path().filename().string()));
          ::close(ro);
          ++broken;
        }
      }
      return TestToss::ProcessFixRequest();
    }
    int broken = 0;
  };
  const std::string pkt = sys.EchoIn() + "00008888.PKT";
  ASSERT_TRUE(WritePacket(pkt, {{.to = "Sys Op", .subject = "j1"},
                                {.to = "Sys Op", .subject = "j2"},
                                {.to = "Sys Op", .subject = "j3"}}));
  {
    Breaker t(sys.Sys(), sys.cfg);
    t.PostInBatches = false;  // each netmail posted before the request step
    EXPECT_FALSE(t.TossPktDir(sys.EchoIn(), "*.PKT", true));
    ASSERT_EQ(t.broken, 1);
    EXPECT_TRUE(Exists(pkt)) << t.All();
    EXPECT_TRUE(t.Interrupted);
    EXPECT_TRUE(t.Has("! Toss journal: cannot write ")) << t.All();
    EXPECT_EQ(Messages(kNetConf).size(), 2u);
    t.Destroy();
  }
  auto t = MakeToss();
  EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
  EXPECT_FALSE(Exists(pkt));
  const auto msgs = Messages(kNetConf);
  ASSERT_EQ(msgs.size(), 3u) << t->All();
  EXPECT_STREQ(msgs[2].hdr.Subject, "j3");
  EXPECT_TRUE(FilesOf(sys.Bad()).empty()) << t->All();
  t->Destroy();
}

// Crafted packets: none stops the run, none stays in the inbound, and a packet
// that holds no whole message set aside posts nothing.
// With packets in flight, a journal that fails when their batch's entries are
// written stops that packet and every one behind it: all stay, with their
// journals, and the rerun takes every message as posted before.
TEST_F(Toss, AJournalThatFailsUnderPacketsInFlightStopsThemAll) {
  struct Breaker : TestToss {
    using TestToss::TestToss;
    int calls = 0;
    int broken = 0;
    int32_t ProcessFixRequest() override {
      if (++calls == 3) {
        // The journals held now (two packets in flight and this one's) refuse writes.
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
          std::error_code ec;
          const std::string target = fs::read_symlink(e.path(), ec).string();
          if (ec || target.find("/TOSSJRN/") == std::string::npos || target.find(".JRN") == std::string::npos)
            continue;
          const int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          ::dup2(ro, std::stoi(e.path().filename().string()));
          ::close(ro);
          ++broken;
        }
      }
      return TestToss::ProcessFixRequest();
    }
  };
  std::vector<std::string> pkts;
  for (int i = 1; i <= 4; ++i) {
    pkts.push_back(sys.EchoIn() + "0000777" + std::to_string(i) + ".PKT");
    ASSERT_TRUE(WritePacket(pkts.back(), {{.to = "Sys Op", .subject = "k" + std::to_string(i)}}));
  }
  {
    Breaker t(sys.Sys(), sys.cfg);
    EXPECT_FALSE(t.TossPktDir(sys.EchoIn(), "*.PKT", true)) << t.All();
    ASSERT_EQ(t.broken, 3) << t.All();
    EXPECT_TRUE(t.Interrupted);
    EXPECT_EQ(t.PacketsLeft, 4) << t.All();
    EXPECT_TRUE(t.Has("! Toss journal: cannot write ")) << t.All();
    for (const std::string& p : pkts) EXPECT_TRUE(Exists(p)) << p;
    EXPECT_EQ(Messages(kNetConf).size(), 4u);
    t.Destroy();
  }
  auto t = MakeToss();
  EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
  EXPECT_EQ(t->With("- Message was posted before the interrupted run").size(), 4u) << t->All();
  for (const std::string& p : pkts) EXPECT_FALSE(Exists(p)) << p;
  EXPECT_EQ(Messages(kNetConf).size(), 4u) << t->All();
  EXPECT_TRUE(FilesOf(sys.Bad()).empty()) << t->All();
  t->Destroy();
}

TEST_F(Toss, MalformedPacketsAreSetAsideOrTossedWithoutHarm) {
  auto packet = [&](const std::string& subject) {
    const std::string good = sys.EchoIn() + "GOOD.TMP";
    EXPECT_TRUE(WritePacket(good, {{.area = "ECHO.ONE", .subject = subject}}));
    const std::string bytes = kztest::ReadFile(good);
    fs::remove(good);
    return bytes;
  };
  const std::string bytes = packet("crafted");
  ASSERT_GT(bytes.size(), 62u);
  const std::string other = packet("crafted too");
  std::string badCw = bytes;
  badCw[0x2C] = 0x01;  // capability word and its copy disagree
  badCw[0x2D] = 0x00;
  badCw[0x28] = 0x00;
  badCw[0x29] = 0x02;
  std::string noNul = bytes.substr(0, 58) + std::string("\x02\x00", 2) + std::string(14, '\x01') +
                      std::string(200, 'A');
  struct Case {
    const char* name;
    std::string data;
    const char* bad;  // the name it gets in bad mail; nullptr: tossed
    size_t posted;
  };
  const std::vector<Case> cases = {
      {"zero length", "", "C1.BAD", 0},
      {"header only", bytes.substr(0, 58), nullptr, 0},
      {"header and end mark", bytes.substr(0, 58) + std::string(2, '\0'), nullptr, 0},
      {"capability word copy wrong", badCw, nullptr, 1},
      {"no end mark", other.substr(0, other.size() - 2), nullptr, 1},
      {"message header names without their NUL", noNul, "C6.BAD", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "C" + std::to_string(++n);
    kztest::WriteFile(sys.EchoIn() + name + ".PKT", c.data);
    const size_t had = Messages(kEchoOneConf).size();
    auto t = MakeToss();
    t->TossPktDir(sys.EchoIn(), "*.PKT", true);
    EXPECT_FALSE(Exists(sys.EchoIn() + name + ".PKT")) << t->All();
    if (c.bad) {
      EXPECT_TRUE(Exists(sys.Bad() + c.bad)) << t->All();
    }
    EXPECT_EQ(Messages(kEchoOneConf).size(), had + c.posted) << t->All();
    t->Destroy();
  }
}

TEST(TossRate, RateIsZeroWithoutTime) {
  kztest::TempDir tmp;
  System sys(tmp.path());
  TestToss t(sys.Sys(), sys.cfg);
  TTossStats st;
  st.EchoCount = 10;
  t.GetTossRate(st, false);
  EXPECT_EQ(st.Rate, 0);
  st.Seconds = 4;
  st.DupeCount = 2;
  t.GetTossRate(st, false);
  EXPECT_DOUBLE_EQ(st.Rate, 3.0);
  t.Destroy();
}

}  // namespace

// A system directory with its journal directory, for the journal spare's tests.
class TossJournalSpare : public ::testing::Test {
 protected:
  kztest::TempDir tmp;
  const std::string sysDir = tmp.path() + "/";
  const std::string dir = sysDir + "TOSSJRN/";
  std::error_code ec;
  void SetUp() override { ASSERT_TRUE(fs::create_directories(dir, ec)) << ec.message(); }
  static uint64_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
  }
  // Empty, its last entry ends the journal of a finished packet, or its last
  // journal is of another packet than the one its name stands for (a
  // finished journal's file, moved on): the file stands for no journal.
  static bool StandsForNone(const std::string& path) {
    const std::string data = kztest::ReadFile(path);
    if (data.empty()) return true;
    TJournalEntry e{};
    if (data.size() < sizeof e) return false;
    std::memcpy(&e, data.data() + data.size() - sizeof e, sizeof e);
    if ((e.Flags & kJrnEnded) != 0) return true;
    // The last header in the file (the tests' packet paths do not hold the magic).
    const size_t at = data.rfind("KZTJ");
    if (at == std::string::npos || data.size() - at < 8) return false;
    uint32_t len = 0;
    std::memcpy(&len, data.data() + at + 4, 4);
    const std::string id = data.substr(at + 8, len);
    return TTossJournal::NameOf(id.substr(0, id.find('\n'))) != FileNameOf(path);
  }
};

// A finished journal's file is kept for the run's next packet. It must never
// stand in for a journal a killed run left (that one is read and resumed), it
// stands for no journal while it waits, and one a killed run left is swept,
// as is an empty journal and the journal of a packet deleted once handled to
// its end; the journal of a packet taken away before its end stays for its
// return.
TEST_F(TossJournalSpare, AFinishedJournalIsReusedWithoutReplacingAKilledRunsJournal) {
  auto packet = [&](const std::string& name, const std::string& bytes) {
    WriteFile(sysDir + name, bytes);
    return sysDir + name;
  };
  const std::string a = packet("A.PKT", "aaaa"), b = packet("B.PKT", "bbbb"), c = packet("C.PKT", "cccc");
  auto spares = [&] {
    std::vector<std::string> out;
    for (const std::string& f : FilesOf(dir))
      if (f.size() > 6 && f.substr(f.size() - 6) == ".SPARE") out.push_back(dir + f);
    return out;
  };
  std::string err;
  {
    // B's journal from a killed run: its first message was handled.
    TTossJournal killed;
    ASSERT_TRUE(killed.Open(sysDir, b, err)) << err;
    ASSERT_TRUE(killed.Append(100, 0, 0));
  }
  const std::string d = packet("D.PKT", "dddd");
  {
    // D's journal from a killed run; then D is taken out of the inbound.
    TTossJournal killed;
    ASSERT_TRUE(killed.Open(sysDir, d, err)) << err;
    ASSERT_TRUE(killed.Append(100, 0, 0));
  }
  const std::string away = sysDir + "D.AWAY";
  fs::rename(d, away);
  // E's journal from a run killed between deleting E, handled to its closing
  // word, and removing the journal (as a packet finished in flight may be).
  const std::string e = packet("E.PKT", "eeeeee");
  {
    TTossJournal killed;
    ASSERT_TRUE(killed.Open(sysDir, e, err)) << err;
    ASSERT_TRUE(killed.Append(4, 0, 0));
  }
  fs::remove(e);
  // What killed runs left that nobody holds: a spare, and a journal killed
  // before its header was written.
  WriteFile(dir + "1-1.SPARE", "");
  WriteFile(dir + "0BADF00D.JRN", "");
  TTossJournalSpare spare;
  const std::string pathA = TTossJournal::PathFor(sysDir, a);
  {
    TTossJournal ja;
    ja.Spare = &spare;
    ASSERT_TRUE(ja.Open(sysDir, a, err)) << err;
    ASSERT_TRUE(ja.Append(50, 0, 0));
    ja.Remove();
  }
  EXPECT_FALSE(fs::exists(pathA)) << "gone from the packet's name";
  std::vector<std::string> waiting = spares();
  ASSERT_EQ(waiting.size(), 2u);
  {
    std::vector<std::string> notes, blocked;
    RestoreDeadJournals(sysDir, notes, blocked);
    EXPECT_TRUE(notes.empty());
  }
  waiting = spares();
  ASSERT_EQ(waiting.size(), 1u) << "the dead one swept, the held one kept";
  std::vector<std::string> left{FileNameOf(waiting[0]), FileNameOf(TTossJournal::PathFor(sysDir, b)),
                                FileNameOf(TTossJournal::PathFor(sysDir, d))};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(FilesOf(dir), left) << "the empty journal and E's swept; the killed runs' journals of B and of D (gone "
                                   "before its end) kept";
  {
    // D put back unchanged resumes where its killed run was.
    fs::rename(away, d);
    TTossJournal jd;
    ASSERT_TRUE(jd.Open(sysDir, d, err)) << err;
    EXPECT_TRUE(jd.Resuming);
    EXPECT_EQ(jd.ResumeOffset, 100u);
    jd.Remove();
  }
  const uint64_t kept = Inode(waiting[0]);
  EXPECT_TRUE(StandsForNone(waiting[0]));
  {
    TTossJournal jb;
    jb.Spare = &spare;
    ASSERT_TRUE(jb.Open(sysDir, b, err)) << err;
    EXPECT_TRUE(jb.Resuming);
    EXPECT_EQ(jb.ResumeOffset, 100u);
    EXPECT_EQ(spares(), waiting) << "the spare waits on";
  }
  {
    TTossJournal jc;
    jc.Spare = &spare;
    ASSERT_TRUE(jc.Open(sysDir, c, err)) << err;
    EXPECT_FALSE(jc.Resuming);
    EXPECT_TRUE(spares().empty());
    EXPECT_EQ(Inode(TTossJournal::PathFor(sysDir, c)), kept);
    ASSERT_TRUE(jc.Append(10, 0, 0));
    jc.Remove();
  }
  {
    // A new packet of C's name starts afresh in the spare.
    fs::remove(c);
    packet("C.PKT", "cccccc");
    TTossJournal again;
    again.Spare = &spare;
    ASSERT_TRUE(again.Open(sysDir, c, err)) << err;
    EXPECT_FALSE(again.Resuming);
    EXPECT_EQ(again.ResumeOffset, 0u);
    again.Remove();
  }
  spare.Drop();
  EXPECT_EQ(FilesOf(dir), (std::vector<std::string>{FileNameOf(TTossJournal::PathFor(sysDir, b))}))
      << "a journal of a live packet stays";
}

// Told the packets to come, a finished journal goes straight to the next
// one's journal name: that packet is then this run's (another toss finds its
// journal held), a journal already there (a killed run's) is never replaced,
// a packet passed over loses its named journal, and a kill between the
// rename and the emptying leaves nothing the next packet's toss would resume.
TEST_F(TossJournalSpare, AFinishedJournalIsNamedForTheNextPacket) {
  std::vector<std::string> pkts;
  for (const char* n : {"A", "B", "C", "D", "E"}) {
    pkts.push_back(sysDir + n + ".PKT");
    WriteFile(pkts.back(), std::string(6, n[0]));
  }
  const std::string &a = pkts[0], &b = pkts[1], &c = pkts[2], &d = pkts[3], &e = pkts[4];
  std::string err;
  {
    // C's journal from a killed run: its first message was handled.
    TTossJournal killed;
    ASSERT_TRUE(killed.Open(sysDir, c, err)) << err;
    ASSERT_TRUE(killed.Append(3, 0, 0));
  }
  TTossJournalSpare spare;
  spare.Upcoming(pkts);
  uint64_t journalA = 0;
  {
    TTossJournal ja;
    ja.Spare = &spare;
    ASSERT_TRUE(ja.Open(sysDir, a, err)) << err;
    journalA = Inode(ja.Path);
    ASSERT_TRUE(ja.Append(4, 0, 0));
    ja.Remove();
  }
  EXPECT_FALSE(fs::exists(TTossJournal::PathFor(sysDir, a)));
  ASSERT_EQ(Inode(TTossJournal::PathFor(sysDir, b)), journalA) << "named for B";
  EXPECT_TRUE(StandsForNone(TTossJournal::PathFor(sysDir, b)));
  {
    TTossJournal other;  // another toss meeting B
    EXPECT_FALSE(other.Open(sysDir, b, err));
    EXPECT_NE(err.find("held by another toss"), std::string::npos) << err;
  }
  {
    std::vector<std::string> notes, blocked;
    RestoreDeadJournals(sysDir, notes, blocked);
    EXPECT_TRUE(fs::exists(TTossJournal::PathFor(sysDir, b))) << "held: not swept";
  }
  {
    TTossJournal jb;
    jb.Spare = &spare;
    ASSERT_TRUE(jb.Open(sysDir, b, err)) << err;
    EXPECT_FALSE(jb.Resuming);
    EXPECT_EQ(Inode(jb.Path), journalA) << "taken as named, no new file";
    jb.Remove();  // C has a journal: kept as a spare instead
  }
  {
    TTossJournal jc;
    jc.Spare = &spare;
    ASSERT_TRUE(jc.Open(sysDir, c, err)) << err;
    EXPECT_TRUE(jc.Resuming);
    EXPECT_EQ(jc.ResumeOffset, 3u);
    jc.Remove();  // named for D
  }
  ASSERT_TRUE(fs::exists(TTossJournal::PathFor(sysDir, d)));
  {
    // D passed over: its named journal goes, E takes the spare.
    TTossJournal je;
    je.Spare = &spare;
    ASSERT_TRUE(je.Open(sysDir, e, err)) << err;
    EXPECT_FALSE(je.Resuming);
    EXPECT_FALSE(fs::exists(TTossJournal::PathFor(sysDir, d)));
    je.Remove();
  }
  spare.Upcoming({});
  spare.Drop();
  EXPECT_TRUE(FilesOf(dir).empty());

  // Killed between the rename and the emptying: B's journal name holds A's
  // journal, A handled to its end and deleted. B's toss begins anew; before
  // it, the sweep removes it.
  auto killedBetween = [&] {
    WriteFile(a, "AAAAAA");
    TTossJournal ja;
    ASSERT_TRUE(ja.Open(sysDir, a, err)) << err;
    ASSERT_TRUE(ja.Append(4, 0, 0));
    fs::copy_file(ja.Path, TTossJournal::PathFor(sysDir, b), ec);
    ASSERT_FALSE(ec) << ec.message();
    ja.Remove();
    fs::remove(a);
  };
  killedBetween();
  {
    TTossJournal jb;
    ASSERT_TRUE(jb.Open(sysDir, b, err)) << err;
    EXPECT_FALSE(jb.Resuming) << "A's entries are not B's";
    EXPECT_EQ(jb.ResumeOffset, 0u);
    jb.Remove();
  }
  killedBetween();
  std::vector<std::string> notes, blocked;
  RestoreDeadJournals(sysDir, notes, blocked);
  EXPECT_TRUE(FilesOf(dir).empty()) << "swept: the journal of a packet gone, handled to its end";
}

// A finished journal is ended, not emptied (its file leaves the packet's name,
// and the end entry goes in with the next header), and the next packet's
// journal follows it in the same file: every reader passes over the ended
// ones, and over one whose file has left its packet's name. A
// killed run's journal behind an ended one is resumed, its output note is
// seen as pending and taken back by the sweep; a file whose journals all
// ended is swept like an empty one; a file grown large is emptied instead.
TEST_F(TossJournalSpare, EndedJournalsStandForNoneAndOneBehindThemCounts) {
  const std::string a = sysDir + "A.PKT", b = sysDir + "B.PKT", out = sysDir + "OUT.PKT";
  WriteFile(a, "aaaaaa");
  WriteFile(b, "bbbbbb");
  const std::string before = std::string(sizeof(TPktHeader), 'H') + std::string("\0\0", 2);
  WriteFile(out, before);
  std::string err;
  TTossJournalSpare spare;
  spare.Upcoming({a, b});
  {
    TTossJournal ja;
    ja.Spare = &spare;
    ASSERT_TRUE(ja.Open(sysDir, a, err)) << err;
    ASSERT_TRUE(ja.AppendOutput(out, true, err)) << err;
    ASSERT_TRUE(ja.Append(4, 0, 0));
    ja.Remove();  // named for B
  }
  const std::string pathB = TTossJournal::PathFor(sysDir, b);
  ASSERT_TRUE(StandsForNone(pathB));
  EXPECT_GT(fs::file_size(pathB), 0u) << "ended, not emptied";
  EXPECT_FALSE(TossOutputPending(sysDir, out)) << "A's note ended with A";
  {
    // B's toss killed after noting OUT and handling its first message.
    TTossJournal jb;
    jb.Spare = &spare;
    ASSERT_TRUE(jb.Open(sysDir, b, err)) << err;
    EXPECT_FALSE(jb.Resuming);
    ASSERT_TRUE(jb.Append(3, 0, 0));
    ASSERT_TRUE(jb.AppendOutput(out, true, err)) << err;
  }
  WriteFile(out, before.substr(0, before.size() - 2) + "B's half message" + std::string("\0\0", 2));
  spare.Upcoming({});
  spare.Drop();
  EXPECT_TRUE(TossOutputPending(sysDir, out)) << "B's note behind A's ended journal";
  {
    std::vector<std::string> notes, blocked;
    RestoreDeadJournals(sysDir, notes, blocked);
    EXPECT_TRUE(blocked.empty());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("Took back"), std::string::npos) << notes[0];
  }
  EXPECT_EQ(kztest::ReadFile(out), before) << "taken back to what B found";
  {
    TTossJournal jb;
    ASSERT_TRUE(jb.Open(sysDir, b, err)) << err;
    EXPECT_TRUE(jb.Resuming);
    EXPECT_EQ(jb.ResumeOffset, 3u);
    EXPECT_TRUE(jb.Outputs.empty()) << "taken back already";
    EXPECT_TRUE(jb.Append(6, 0, 0));
    jb.Remove();
  }
  EXPECT_FALSE(fs::exists(pathB));

  // A file whose journals all ended, left by a killed run: swept.
  {
    TTossJournalSpare s2;
    s2.Upcoming({a, b});
    TTossJournal ja;
    ja.Spare = &s2;
    ASSERT_TRUE(ja.Open(sysDir, a, err)) << err;
    ASSERT_TRUE(ja.Append(4, 0, 0));
    ja.Remove();
    ASSERT_TRUE(StandsForNone(pathB));
    fs::copy_file(pathB, dir + "0BADF00D.JRN", ec);
    ASSERT_FALSE(ec) << ec.message();
    s2.Upcoming({});
  }
  {
    std::vector<std::string> notes, blocked;
    RestoreDeadJournals(sysDir, notes, blocked);
  }
  EXPECT_TRUE(FilesOf(dir).empty()) << testing::PrintToString(FilesOf(dir));

  // A journal grown large is emptied when it ends.
  {
    TTossJournalSpare s3;
    TTossJournal ja;
    ja.Spare = &s3;
    ASSERT_TRUE(ja.Open(sysDir, a, err)) << err;
    std::vector<TJournalEntry> many(5000, TJournalEntry{4, 0, kJrnInFlight});
    ASSERT_TRUE(ja.AppendAll(many));
    ja.Remove();
    std::vector<std::string> kept;
    for (const std::string& f : FilesOf(dir)) kept.push_back(dir + f);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::file_size(kept[0]), 0u);
  }
}

// Packets in flight note the pre-toss packet they share at the size each
// found: after a kill, the dead journals take it back to the earliest of
// those sizes, whichever journal is taken first, and whether the first
// packet found it there or made it.
TEST(TossJournal, DeadJournalsNamingOneOutputTakeItBackToTheEarliestSize) {
  kztest::TempDir tmp;
  const std::string sysDir = tmp.path() + "/";
  const std::string a = sysDir + "A.PKT", b = sysDir + "B.PKT", out = sysDir + "OUT.PKT";
  WriteFile(a, "aaaa");
  WriteFile(b, "bbbb");
  const std::string header(sizeof(TPktHeader), 'H');
  const std::string end("\0\0", 2);
  // A message appended as the writers do: over the end word, with a new one.
  auto append = [&](const std::string& msg) {
    std::string data = kztest::ReadFile(out);
    data.resize(data.size() - 2);
    WriteFile(out, data + msg + end);
  };
  for (const bool existed : {true, false}) {
    for (const bool aFirst : {true, false}) {
      SCOPED_TRACE(std::string(existed ? "an existing packet" : "a packet the first made") +
                   (aFirst ? ", A's journal noted first" : ", B's journal noted first"));
      fs::remove_all(sysDir + "TOSSJRN");
      fs::remove(out);
      const std::string before = header + (existed ? std::string("old message") : std::string()) + end;
      if (existed) WriteFile(out, before);
      std::string err;
      {
        TTossJournal first, second;
        ASSERT_TRUE(first.Open(sysDir, aFirst ? a : b, err)) << err;
        ASSERT_TRUE(second.Open(sysDir, aFirst ? b : a, err)) << err;
        ASSERT_TRUE(first.AppendOutput(out, true, err)) << err;
        if (existed)
          append("first's message");
        else
          WriteFile(out, header + "first's message" + end);
        ASSERT_TRUE(second.AppendOutput(out, true, err)) << err;
        append("second's message");
      }  // killed: both journals stay, nobody holds them
      std::vector<std::string> notes, blocked;
      RestoreDeadJournals(sysDir, notes, blocked);
      EXPECT_TRUE(blocked.empty());
      EXPECT_EQ(notes.size(), 2u);
      EXPECT_EQ(kztest::ReadFile(out), existed ? before : header + end);
    }
  }
}

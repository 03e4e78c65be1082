// Debian's ifcico as the peer, with crashmail as its tosser, for a node whose
// session password (SESSPWQ1, which ifcico presents) and packet password
// (PKTPWQ22, which crashmail checks) differ: in both roles, with EMSI and with
// YooHoo, our netmail and our file request report are tossed by crashmail
// (none renamed .bad), ifcico's netmail is tossed into our host, and the
// packet password presented as the session password is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/attrlib.h"
#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/isam/filer.h"
#include "common/kzfuncs.h"
#include "common/qoapi.h"
#include "common/querecs.h"
#include "common/strlib.h"
#include "databases/nbdb.h"
#include "engine/fidomsg.h"
#include "engine/tests/hostmsgs.h"
#include "engine/tests/netscan_support.h"
#include "ftn/tests/crashmail_util.h"
#include "hostserver/tests/hosttest.h"
#include "ifcicopeer.h"
#include "mailer/freqlib.h"
#include "sessfiles.h"

namespace fs = std::filesystem;
using namespace ifcicotest;
using sesstest::WriteAll;

namespace {

constexpr const char* kSessPw = "SESSPWQ1";
constexpr const char* kPktPw = "PKTPWQ22";
constexpr const char* kCrashwrite = "/usr/bin/crashwrite";
constexpr const char* kCrashmail = "/usr/bin/crashmail";

// The packets directly in Dir (any case of ".pkt").
std::vector<std::string> PacketsIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file() && StrUpCase(e.path().extension().string()) == ".PKT") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

class IfcicoWithTwoPasswords : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PeerInstalled() || ::access(kCrashmail, X_OK) != 0 || ::access(kCrashwrite, X_OK) != 0)
      GTEST_SKIP() << "ifcico, socat or crashmail missing (scripts/deps.sh installs them)";
    char dir[] = "/tmp/kzifpktpwXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    root_ = dir_ + "/kz";
    peer_ = std::make_unique<IfcicoPeer>(dir_ + "/peer");
    pid_t init = Spawn({std::string(KZ_BIN_DIR) + "/kzinit", root_}, dir_ + "/kzinit.err", dir_ + "/kzinit.out");
    ASSERT_EQ(WaitChild(init, std::chrono::seconds(60)), 0) << ReadAll(dir_ + "/kzinit.err");
    sys_ = root_ + "/SYSTEM/";
    ASSERT_TRUE(SetSystemDir(sys_));
    EditConfig([this](TKZConfig& c) {
      c.MainAddr = StrToFullAddr("2:280/5555");
      c.SystemName = "Tarnhaven";
      c.SysopName = "Ada Lovelace";
      c.Location = "Tarnhaven";
      c.EnableMailer = 1;
      c.AllowHumans = 0;
      c.Zmodem8K = 1;
      c.HandshakeMethods = 31;
      c.NetmailConference = 0;
      // Our file request directory, with the report that goes as netmail.
      c.AllowFileRequests = 1;
      c.SendRequestReports = 1;
      fs::create_directories(root_ + "/PUB");
      WriteAll(root_ + "/PUB/hello.txt", "Hello from Tarnhaven\r\n");
      WriteAll(sys_ + kFreqTemplateFile, "Request of %rsysop at %raddr\r\n%result\r\nTarnhaven\r\n");
      TFreqDirRec r{};
      r.FileSpec.assign(root_ + "/PUB/*.*");
      r.FileArea = kFreqUseFileSpec;
      WriteAll(sys_ + kFreqDirFile, std::string(reinterpret_cast<const char*>(&r), sizeof r));
    });
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    {
      TNBBase nb(sys_);
      ASSERT_TRUE(nb.IsOpen);
      TNodeBookRec rec{};
      rec.Addr = StrToAddr("1:153/7715");
      rec.Sysop = "Grace Hopper";
      rec.SessionPwd = kSessPw;
      rec.PacketPwd = kPktPw;
      int32_t ref = 0;
      ASSERT_GT(nb.AddNode(ref, rec), 0);
    }
    StartHost();
  }
  void TearDown() override {
    if (peer_) peer_->Stop();
    if (runner_ > 0) WaitChild(runner_, std::chrono::seconds(5));
    if (srv_) {
      tosstest::DropHostConnection();
      srv_.reset();
      for (const char* v : {"BrakkenServer", "BrakkenServerIP", "KZ_DISCOVERY_PORT"}) unsetenv(v);
    }
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }
  template <typename F>
  void EditConfig(F edit) {
    TKZConfig cfg{};
    std::string why;
    ASSERT_TRUE(ReadConfigRec(sys_ + "KZCFG.STD", cfg, &why)) << why;
    edit(cfg);
    ASSERT_TRUE(WriteConfigFile(sys_ + "KZCFG.STD", cfg, &why)) << why;
    cfg_ = cfg;
  }
  void StartHost() {
    hosttest::MakeHostTestDir();
    hosttest::SetRegistryText("UpdWaitSecs", "1");
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    srv_ = std::make_unique<hosttest::LocalServer>();
    std::string seed = hosttest::StandardSeed(srv_->dir, qopw::HashPassword14(std::string("oldpass")));
    seed.insert(seed.rfind('}'), R"(,
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 0, "name": "Netmail", "mail_type": 3, "attachments": true, "group": 0}]
)");
    hosttest::WriteFile(srv_->dir + "/seed.json", seed);
    ASSERT_EQ(srv_->Start(), "");
    setenv("BrakkenServer", srv_->opt.name.c_str(), 1);
    setenv("BrakkenServerIP", "127.0.0.1", 1);
    setenv("KZ_DISCOVERY_PORT", std::to_string(srv_->server->DiscoveryPort()).c_str(), 1);
  }
  std::vector<std::string> HostNetmailSubjects() {
    std::vector<std::string> out;
    EXPECT_TRUE(HostLogin("test")) << std::hex << plat::GetLastError();
    for (const auto& m : tosstest::HostMessages(0)) out.emplace_back(m.hdr.Subject);
    tosstest::DropHostConnection();
    return out;
  }
  // Our stored netmail to ifcico's sysop, queued by the netmail scanner. In
  // a size ifcico's TeLink reader takes (its sizes must not hold a byte of
  // 0x80 or more).
  void QueueNetmail(const std::string& subject) {
    TFidoMsgHeader h{};
    SetFidoMsgField(h.FromName, sizeof h.FromName, "Ada Lovelace");
    SetFidoMsgField(h.ToName, sizeof h.ToName, "Grace Hopper");
    SetFidoMsgField(h.Subject, sizeof h.Subject, subject);
    SetFidoMsgField(h.DateTime, sizeof h.DateTime, "01 Mar 26  12:00:00");
    h.DestNet = 153;
    h.DestNode = 7715;
    h.OrigNet = 280;
    h.OrigNode = 5555;
    h.Attribute = static_cast<uint16_t>(kAttrLocal | kAttrPrivate);
    const std::string text = "\x01INTL 1:153/7715 2:280/5555\rNetmail from Tarnhaven: " + subject + "\r";
    fs::create_directories(cfg_.NetmailPath.str());
    WriteAll(cfg_.NetmailPath.str() + "1.MSG",
             std::string(reinterpret_cast<const char*>(&h), sizeof h) + text + std::string(1, '\0'));
    netscantest::LoggedScanner scanner(1, cfg_);
    TNetScanStats stats;
    ASSERT_TRUE(scanner.ScanMsgDir(stats)) << scanner.All();
  }
  size_t LiveNetmail() {
    const std::string data = ReadAll(sys_ + kNetQueueFile);
    size_t n = 0;
    for (size_t at = 0; at + sizeof(TNetQueRec) <= data.size(); at += sizeof(TNetQueRec)) {
      TNetQueRec r;
      std::memcpy(static_cast<void*>(&r), data.data() + at, sizeof r);
      n += r.Status == kQueLive && (r.Flags & kMailSent) == 0;
    }
    return n;
  }
  // ifcico's mail for us, as crashmail packs it: a netmail packet (written
  // by crashwrite) with the packet password, in its outbound with the
  // flavour given, and a request for our hello.txt.
  void IfcicoMail(const std::string& subject, const char* flavour) {
    const std::string scratch = dir_ + "/crashwrite";
    fs::create_directories(scratch);
    WriteAll(scratch + "/text.txt", "Sent by ifcico's side\n");
    pid_t p = Spawn({kCrashwrite, "DIR", scratch, "FROMNAME", "Grace Hopper", "FROMADDR", "1:153/7715", "TONAME",
                     "Ada Lovelace", "TOADDR", "2:280/5555", "SUBJECT", subject, "TEXT", scratch + "/text.txt"},
                    dir_ + "/crashwrite.err");
    ASSERT_EQ(WaitChild(p, std::chrono::seconds(30)), 0) << ReadAll(dir_ + "/crashwrite.err");
    const std::string out = peer_->Outbound() + ".002";
    fs::create_directories(out);
    bool written = false;
    for (const auto& e : fs::directory_iterator(scratch)) {
      if (StrUpCase(e.path().extension().string()) != ".PKT") continue;
      std::string pkt = ReadAll(e.path().string());
      ASSERT_GE(pkt.size(), 58u);
      pkt.replace(26, 8, std::string(kPktPw, 8));
      WriteAll(out + "/011815b3." + flavour, pkt);
      written = true;
    }
    ASSERT_TRUE(written) << "crashwrite wrote no packet";
    WriteAll(out + "/011815b3.req", "hello.txt\n");
  }
  // Crashmail, as ifcico's tosser with our packet password, tosses every
  // packet ifcico received from us. The subjects of its netmail area; Log
  // gets crashmail's log.
  std::vector<std::string> CrashmailTosses(std::string& log) {
    const std::string cm = dir_ + "/crashmail";
    for (const char* sub : {"in", "outbound", "tmp", "msg/netmail", "msg/bad"}) fs::create_directories(cm + "/" + sub);
    WriteAll(cm + "/crashmail.prefs",
             "SYSOP \"Grace Hopper\"\nLOGFILE \"" + cm + "/crashmail.log\"\nLOGLEVEL 6\nDUPEFILE \"" + cm +
                 "/dupes\" 200\nDUPEMODE IGNORE\nLOOPMODE IGNORE\nDEFAULTZONE 1\nINBOUND \"" + cm +
                 "/in\"\nOUTBOUND \"" + cm + "/outbound\"\nTEMPDIR \"" + cm + "/tmp\"\nCREATEPKTDIR \"" + cm +
                 "/tmp\"\nPACKETDIR \"" + cm + "/tmp\"\nSTATSFILE \"" + cm +
                 "/stats\"\nAKA 1:153/7715\nDOMAIN \"FidoNet\"\nNODE 2:280/5555 \"\" \"" + kPktPw +
                 "\"\nNETMAIL \"NETMAIL\" 1:153/7715 MSG \"" + cm + "/msg/netmail\"\nAREA \"BAD\" 1:153/7715 MSG \"" +
                 cm + "/msg/bad\"\n");
    int n = 0;
    for (const std::string& packet : PacketsIn(peer_->Inbound())) {
      char name[16];
      std::snprintf(name, sizeof name, "%08x.pkt", ++n);
      fs::copy_file(packet, cm + "/in/" + name);
    }
    EXPECT_GE(n, 2) << "our netmail packet and our report packet";
    EXPECT_EQ(crashtest::RunPeer({kCrashmail, "SETTINGS", cm + "/crashmail.prefs", "TOSS"}, cm, cm + "/run.log"), 0)
        << ReadAll(cm + "/run.log");
    log = ReadAll(cm + "/crashmail.log") + ReadAll(cm + "/run.log");
    for (const auto& e : fs::directory_iterator(cm + "/in"))
      ADD_FAILURE() << "crashmail left " << e.path().filename() << " in its inbound\n" << log;
    std::vector<std::string> subjects;
    for (const auto& f : crashtest::MsgFiles(cm + "/msg/netmail"))
      subjects.push_back(crashtest::ParseMsgFile(f).subject);
    std::sort(subjects.begin(), subjects.end());
    return subjects;
  }
  void StartRunner(const std::vector<std::string>& args) {
    std::vector<std::string> a = {std::string(KZ_BIN_DIR) + "/session_runner", "--root", root_, "--port", peer_->Link(),
                                  "--verbose"};
    a.insert(a.end(), args.begin(), args.end());
    runner_ = Spawn(a, dir_ + "/runner.err", dir_ + "/runner.out");
    ASSERT_GT(runner_, 0);
  }
  int WaitRunner() { return WaitChild(runner_, std::chrono::seconds(120)); }
  std::string RunnerLog() { return ReadAll(dir_ + "/runner.out") + ReadAll(dir_ + "/runner.err"); }
  // One session: we call ifcico, or it calls us; ifcico's options and its
  // password for us as given.
  void Session(bool weCall, bool yoohoo, const std::string& theirPassword) {
    IfcicoSettings s;
    s.PasswordForUs = theirPassword;
    if (yoohoo) s.Options += " NoEMSI";
    std::string why;
    ASSERT_TRUE(peer_->Configure(s, why)) << why;
    IfcicoMail("From ifcico to Tarnhaven", weCall ? "hut" : "out");
    if (weCall) {
      ASSERT_TRUE(peer_->StartAnswering({"-r0"}, why)) << why;
      std::vector<std::string> args = {"--call", "1:153/7715", "--host"};
      // An answering ifcico offers WaZOO whatever its options say.
      if (yoohoo) args.insert(args.end(), {"--types", "4"});
      ASSERT_NO_FATAL_FAILURE(StartRunner(args));
      runnerExit_ = WaitRunner();
      peer_->Stop();
    } else {
      ASSERT_TRUE(peer_->StartListening(why)) << why;
      ASSERT_NO_FATAL_FAILURE(StartRunner({"--answer", "--host"}));
      ASSERT_TRUE(peer_->CallUs(why)) << why;
      peer_->WaitIfcico(std::chrono::seconds(120));
      runnerExit_ = WaitRunner();
    }
  }
  // No .LOG file of the installation holds the text.
  void NoLogHolds(const std::string& text) {
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      const std::string name = e.path().filename().string();
      if (name.size() < 4 || name.substr(name.size() - 4) != ".LOG") continue;
      EXPECT_EQ(ReadAll(e.path().string()).find(text), std::string::npos) << e.path();
    }
    EXPECT_EQ(RunnerLog().find(text), std::string::npos);
  }

  std::string dir_, root_, sys_;
  TKZConfig cfg_{};
  std::unique_ptr<IfcicoPeer> peer_;
  std::unique_ptr<hosttest::LocalServer> srv_;
  pid_t runner_ = 0;
  int runnerExit_ = -1;
};

TEST_F(IfcicoWithTwoPasswords, EveryNetmailReachesTheOtherHostInBothRoles) {
  struct Case {
    bool weCall, yoohoo;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.weCall ? "we call" : "ifcico calls") + (c.yoohoo ? ", YooHoo" : ", EMSI"));
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(QueueNetmail("Our news for ifcico"));
    ASSERT_NO_FATAL_FAILURE(Session(c.weCall, c.yoohoo, kSessPw));
    const std::string ours = RunnerLog(), theirs = peer_->Log();
    EXPECT_EQ(runnerExit_, 0) << ours << theirs;
    EXPECT_NE(ours.find("Password-Protected Session"), std::string::npos) << ours;
    EXPECT_EQ(HostNetmailSubjects(), std::vector<std::string>{"From ifcico to Tarnhaven"}) << ours;
    std::string cmLog;
    EXPECT_EQ(CrashmailTosses(cmLog), (std::vector<std::string>{"File Request Report", "Our news for ifcico"}))
        << cmLog << theirs << ours;
    EXPECT_EQ(cmLog.find("Wrong password"), std::string::npos) << cmLog;
    EXPECT_EQ(LiveNetmail(), 0u) << ours;
    for (const char* d : {"/BAD", "/UNSECURE"}) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(root_ + d, ec))
        if (e.is_regular_file()) ADD_FAILURE() << "set aside: " << e.path() << "\n" << ours;
    }
    NoLogHolds(kSessPw);
    NoLogHolds(kPktPw);
  }
}

// ifcico presents the packet password where the session password is due:
// refused in both roles, nothing moves.
TEST_F(IfcicoWithTwoPasswords, ThePacketPasswordIsNoSessionPassword) {
  struct Case {
    bool weCall, yoohoo;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.weCall ? "we call" : "ifcico calls") + (c.yoohoo ? ", YooHoo" : ", EMSI"));
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(QueueNetmail("Our news for ifcico"));
    ASSERT_NO_FATAL_FAILURE(Session(c.weCall, c.yoohoo, kPktPw));
    const std::string ours = RunnerLog(), theirs = peer_->Log();
    EXPECT_EQ(runnerExit_, 1) << ours;
    EXPECT_NE(ours.find("! Session Level Password Mismatch"), std::string::npos) << ours;
    EXPECT_EQ(HostNetmailSubjects(), std::vector<std::string>{}) << ours;
    EXPECT_EQ(LiveNetmail(), 1u) << ours;
    EXPECT_EQ(PacketsIn(peer_->Inbound()), std::vector<std::string>{}) << theirs;
    NoLogHolds(kSessPw);
    NoLogHolds(kPktPw);
  }
}

}  // namespace

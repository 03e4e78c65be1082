// Our two ends with a node book in which each end's session password
// (SESSPWQ1) and packet password (PKTPWQ22) differ, both logged in to a host
// server in this process: with EMSI, WaZOO and FTS-0001 the caller's stored
// netmail and the answering end's host netmail are each tossed into the
// other end's netmail conference by its session tosser, nothing is set aside,
// and a wrong session password is still refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/attrlib.h"
#include "common/isam/filer.h"
#include "common/qoapi.h"
#include "common/querecs.h"
#include "databases/nbdb.h"
#include "engine/fidomsg.h"
#include "engine/tests/hostmsgs.h"
#include "engine/tests/netscan_support.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "mailer/apmem.h"
#include "mailer/callemsi.h"
#include "mailer/comlib.h"
#include "mailer/emsifunc.h"
#include "mailer/linerec.h"
#include "mailer/rcvdemsi.h"
#include "mailer/sessdir.h"
#include "mailer/sesshand.h"
#include "sessdouble.h"
#include "sessfiles.h"
#include "sessnetmail.h"
#include "sesslink.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSessPw = "SESSPWQ1";
constexpr const char* kPktPw = "PKTPWQ22";
// Where each end's session tosser posts, and the answering end's outbound
// host netmail.
constexpr int32_t kAnswererConf = 0, kCallerConf = 1, kOutboundConf = 2;

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// One end: a line record of its own directories and identity, with the
// suite's session steps and the node book of the system directory.
struct PwEnd {
  PwEnd(const std::string& root, const std::string& addr, const std::string& system, const std::string& sysop,
        int32_t hostNode)
      : Root(root), Address(addr) {
    for (const char* d :
         {"/work", "/in", "/echo", "/tics", "/netmail", "/out", "/sema", "/bad", "/unsecure", "/nodelist"})
      fs::create_directories(root + d);
    Line = std::make_unique<TNodeRec>();
    TNodeRec& l = *Line;
    Log.Attach(l);
    l.HandOver = nullptr;
    // The ends share one queue, as two lines of an installation do, and so
    // each holds a node of its own: a line releases, at the start of its
    // outbound, whatever its node left locked.
    l.HostNode = hostNode;
    l.Cfg.EnableMailer = 1;
    l.Cfg.Zmodem8K = 1;
    l.Cfg.HandshakeMethods = 31;
    l.Cfg.CheckPktPassword = 1;
    l.Cfg.WorkPath = root + "/work/";
    l.Cfg.InboundPath = root + "/in/";
    l.Cfg.EchoInPath = root + "/echo/";
    l.Cfg.TicsInPath = root + "/tics/";
    l.Cfg.NetmailPath.assign(root + "/netmail/");
    l.LogFileName = root + "/KZW.LOG";  // the session tosser's lines
    l.Cfg.EchoOutPath.assign(root + "/out/");
    l.Cfg.SemaphorePath.assign(root + "/sema/");
    l.Cfg.BadMailPath.assign(root + "/bad/");
    l.Cfg.UnSecurePath.assign(root + "/unsecure/");
    l.Cfg.NodeListPath.assign(root + "/nodelist/");  // none there: the other end is unlisted
    SetIdentity(l, addr, system, sysop, system);
    l.RefreshTransferPaths();
    Dir = std::make_unique<TSystemSessionDirectory>(SystemDir(), l.Cfg);
    l.Directory = Dir.get();
    ClearSessionData(l);
  }
  // Files set aside for the operator: bad mail, unsecured packets, refused
  // FTS-0001 packets.
  std::vector<std::string> SetAside() const {
    std::vector<std::string> out;
    for (const char* d : {"/bad", "/unsecure", "/work"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(Root + d, ec))
        if (e.is_regular_file() && (std::string(d) != "/work" || e.path().extension() == ".PK_"))
          out.push_back(e.path().string());
    }
    return out;
  }
  std::string Root, Address;
  std::unique_ptr<TNodeRec> Line;
  LineLog Log;
  std::unique_ptr<TSystemSessionDirectory> Dir;
};

class TwoEndsWithTwoPasswords : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallMemoryPortDriver();
    savedSleep_ = CharReadySleep;
    CharReadySleep = 5;
    char dir[] = "/tmp/kzpktpwendsXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    fs::create_directories(dir_ + "/SYSTEM");
    ASSERT_TRUE(SetSystemDir(dir_ + "/SYSTEM/"));
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    AddNode("2:280/5555");
    AddNode("1:153/7715");
    hosttest::SetRegistryText("UpdWaitSecs", "1");
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    srv_ = std::make_unique<hosttest::LocalServer>();
    hosttest::SeedConferences(*srv_, R"([{"number": 0, "name": "Netmail A", "mail_type": 3, "group": 0},
                                          {"number": 1, "name": "Netmail C", "mail_type": 3, "group": 0},
                                          {"number": 2, "name": "Outbound", "mail_type": 3, "group": 0}])");
    ASSERT_EQ(srv_->Start(), "");
    hosttest::AimAt(*srv_);
    // The test thread's context; each session thread logs in beside it.
    ASSERT_TRUE(HostLogin("test")) << std::hex << plat::GetLastError();
    static int serial = 0;
    link_ = std::make_unique<MemLink>("PWENDS-" + TestName() + std::to_string(++serial));
    const uint16_t opts = ptDefaultOptions + ptBufferedInput;
    ASSERT_EQ(PortDriverTable.DrvOpen(portC_, link_->NameA(), 38400, 0, 8, 1, 16384, 16384, opts), 0);
    ASSERT_EQ(PortDriverTable.DrvOpen(portA_, link_->NameB(), 38400, 0, 8, 1, 16384, 16384, opts), 0);
    caller_ = std::make_unique<PwEnd>(dir_ + "/caller", "2:280/5555", "Tarnhaven", "Ada Lovelace", 1);
    answerer_ = std::make_unique<PwEnd>(dir_ + "/answerer", "1:153/7715", "Far Side", "Grace Hopper", 2);
    caller_->Line->Port = portC_;
    answerer_->Line->Port = portA_;
    caller_->Line->Cfg.NetmailConference = kCallerConf;
    answerer_->Line->Cfg.NetmailConference = kAnswererConf;
    caller_->Line->PollAddress = "1:153/7715";
  }
  void TearDown() override {
    link_->Drop();
    if (portA_ != nullptr) PortDriverTable.DrvClose(portA_);
    if (portC_ != nullptr) PortDriverTable.DrvClose(portC_);
    portA_ = portC_ = nullptr;
    link_.reset();
    caller_.reset();
    answerer_.reset();
    tosstest::DropHostConnection();
    hosttest::Unaim();
    srv_.reset();
    CharReadySleep = savedSleep_;
    if (!HasFailure()) fs::remove_all(dir_);
  }
  void AddNode(const std::string& addr) {
    TNBBase nb(dir_ + "/SYSTEM/");
    ASSERT_TRUE(nb.IsOpen);
    TNodeBookRec rec{};
    rec.Addr = StrToAddr(addr);
    rec.Sysop = "Sys Op";
    rec.SessionPwd = kSessPw;
    rec.PacketPwd = kPktPw;
    int32_t ref = 0;
    ASSERT_GT(nb.AddNode(ref, rec), 0);
  }
  // The calling end presents Password, holds itself to the session types given.
  void Prepare(uint8_t types, const std::string& password) {
    TNodeRec& c = *caller_->Line;
    TNodeRec& a = *answerer_->Line;
    uint8_t answerTypes = types;
    SetSessionTypes(a, answerTypes);
    a.Cfg.HandshakeMethods = types;
    c.SessionPassword = password;
    c.CallSessionTypes = types;
    PresetRemoteEmsi(c, c.PollAddress, c.SessionPassword);
    SetSessionTypes(c, c.CallSessionTypes);
    BuildLocalEmsi(c, c.PollAddress, false);
  }
  // The caller's stored netmail and the answering end's host netmail for each
  // other, queued by each end's netmail scanner (the directory scan first: it
  // makes the queue afresh).
  void QueueNetmail(const std::string& up, const std::string& down) {
    ASSERT_NO_FATAL_FAILURE(
        sesstest::QueueStoredNetmail(caller_->Line->Cfg, caller_->Root + "/netmail/1.MSG", up, up + "\r"));

    TMsgHeader m{};
    m.Conference = kOutboundConf;
    std::strncpy(m.From.Name, "Grace Hopper", sizeof m.From.Name - 1);
    std::strncpy(m.To.Name, "Ada Lovelace", sizeof m.To.Name - 1);
    std::strncpy(m.Subject, down.c_str(), sizeof m.Subject - 1);
    m.FtnDest = THostFtnAddr{2, 280, 5555, 0};
    m.FtnOrig = THostFtnAddr{1, 153, 7715, 0};
    m.MessageTime = 134000000000000000ULL;
    ASSERT_TRUE(AddMessage(&m, (down + "\r").c_str())) << std::hex << plat::GetLastError();
    TNetScanStats stats;
    netscantest::LoggedScanner host(1, answerer_->Line->Cfg);
    ASSERT_TRUE(host.ScanNetmailConf(kOutboundConf, stats)) << host.All();
  }
  // Both sessions, each in a thread of its own logged in to the host beside
  // the test thread. With HangUp the answering end drops the line once its
  // session is over, as its modem would (a refused caller is otherwise left
  // to its own time-outs).
  int32_t Run(bool hangUp) {
    auto inThread = [](const char* who, const std::function<void()>& session) {
      if (!HostThreadLogin(who)) {
        ADD_FAILURE() << who << " cannot log in to the host: " << std::hex << plat::GetLastError();
        return;
      }
      session();
      HostThreadLogout(who);
    };
    auto answer = std::async(std::launch::async, [&] {
      inThread("answering end", [&] {
        AnswerSession(*answerer_->Line);
        if (hangUp) link_->Drop();
      });
    });
    int32_t r = -99;
    std::async(std::launch::async, [&] { inThread("calling end", [&] { r = CallSession(*caller_->Line); }); }).get();
    link_->Drop();
    answer.get();
    return r;
  }
  std::vector<std::string> HostSubjects(int32_t conf) {
    std::vector<std::string> out;
    for (const auto& m : tosstest::HostMessages(conf)) out.emplace_back(m.hdr.Subject);
    return out;
  }
  // Netmail entries not yet sent, by destination.
  std::vector<std::string> LiveNetmail() {
    const std::string data = sesstest::ReadAll(dir_ + "/SYSTEM/" + kNetQueueFile);
    std::vector<std::string> out;
    for (size_t at = 0; at + sizeof(TNetQueRec) <= data.size(); at += sizeof(TNetQueRec)) {
      TNetQueRec r;
      std::memcpy(static_cast<void*>(&r), data.data() + at, sizeof r);
      if (r.Status == kQueLive && (r.Flags & kMailSent) == 0) out.push_back(AddrToStr(r.Dest));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  std::unique_ptr<hosttest::LocalServer> srv_;
  std::unique_ptr<MemLink> link_;
  TPortRec* portC_ = nullptr;
  TPortRec* portA_ = nullptr;
  std::unique_ptr<PwEnd> caller_, answerer_;
  int32_t savedSleep_ = 30;
};

TEST_F(TwoEndsWithTwoPasswords, NetmailFlowsBothWaysAndAWrongSessionPasswordIsRefused) {
  struct Case {
    const char* what;
    uint8_t types;
    uint8_t verdict;
  };
  for (const Case k : {Case{"EMSI", kStEmsi, 5}, Case{"WaZOO", kStWazoo, 3}, Case{"FTS-0001", kStFts, 2}}) {
    for (const bool right : {true, false}) {
      SCOPED_TRACE(std::string(k.what) + (right ? ", right session password" : ", wrong session password"));
      TearDown();
      SetUp();
      Prepare(k.types, right ? kSessPw : "WRONGPW1");
      const std::string up = std::string("To the answerer over ") + k.what;
      const std::string down = std::string("To the caller over ") + k.what;
      ASSERT_NO_FATAL_FAILURE(QueueNetmail(up, down));

      const int32_t result = Run(!right);
      const std::string logs = "caller:\n" + caller_->Log.All() + sesstest::ReadAll(caller_->Root + "/KZW.LOG") +
                               "answerer:\n" + answerer_->Log.All() + sesstest::ReadAll(answerer_->Root + "/KZW.LOG");
      if (right) {
        EXPECT_EQ(answerer_->Line->RemoteKind, k.verdict) << logs;
        EXPECT_EQ(result, 1) << logs;
        EXPECT_EQ(HostSubjects(kAnswererConf), std::vector<std::string>{up}) << logs;
        EXPECT_EQ(HostSubjects(kCallerConf), std::vector<std::string>{down}) << logs;
        EXPECT_EQ(LiveNetmail(), std::vector<std::string>{}) << logs;
        EXPECT_TRUE(answerer_->Log.Has(NormalTerminationText())) << logs;
      } else {
        EXPECT_TRUE(answerer_->Log.Has("! Session Level Password Mismatch")) << logs;
        EXPECT_EQ(HostSubjects(kAnswererConf), std::vector<std::string>{}) << logs;
        EXPECT_EQ(HostSubjects(kCallerConf), std::vector<std::string>{}) << logs;
        EXPECT_EQ(LiveNetmail(), (std::vector<std::string>{"1:153/7715", "2:280/5555"})) << logs;
        EXPECT_FALSE(answerer_->Log.Has(NormalTerminationText())) << logs;
        if (k.types == kStFts) {
          const auto lines = answerer_->Log.Lines();
          ASSERT_FALSE(lines.empty());
          EXPECT_EQ(lines.back(), FailedTerminationText("Session Level Password Mismatch")) << logs;
        }
      }
      // Refused FTS-0001 packets are kept (.PK_) as the operator's to judge;
      // nothing else of the session is set aside.
      const std::vector<std::string> kept = answerer_->SetAside();
      if (right || k.types != kStFts) {
        EXPECT_EQ(kept, std::vector<std::string>{}) << logs;
      } else {
        ASSERT_EQ(kept.size(), 1u) << logs;
        EXPECT_EQ(fs::path(kept[0]).extension(), ".PK_");
      }
      EXPECT_EQ(caller_->SetAside(), std::vector<std::string>{}) << logs;
      for (const char* pw : {kSessPw, kPktPw, "WRONGPW1"}) EXPECT_EQ(logs.find(pw), std::string::npos) << pw;
    }
  }
}

}  // namespace

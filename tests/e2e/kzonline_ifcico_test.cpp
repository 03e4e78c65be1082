// kzonline --headless with two lines against Debian's ifcico, as an
// installation runs it: qoserver, a kzinit ROOT with our identity 2:280/5555,
// ifcico's node 1:153/7715 in the compiled nodelist and in the node book with
// the session password, each line on its own standalone virtual modem.
//   - ifcico calls line 1 over the modem's listening port: its netmail packet
//     is tossed into the host, its bundle lands in the echo inbound with
//     $TOSS.0, and our held netmail goes to it;
//   - a poll queued for line 2: the line dials the nodelist phone, which the
//     modem maps to ifcico answering under socat; our netmail reaches it, the
//     poll ends Sent, the cost and the packet are logged;
//   - $IDLE.<node> releases the port ($IDLEACK.<node>); removing it brings the
//     line back;
//   - a caller that sends ESC ESC is handed to the front-end stand-in.
// Every run ends on SIGTERM with exit 0, and no .LOG holds the password.
// (kzonline_headless_test has the start without --headless.)
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/isam/filer.h"
#include "common/qscanlib.h"
#include "common/querecs.h"
#include "common/semalib.h"
#include "databases/nbdb.h"
#include "databases/nlfind.h"
#include "databases/nlwrite.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "mailer/tests/ifcicopeer.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "tests/support/kztest.h"
#include "tests/support/mailenv.h"

namespace {

namespace fs = std::filesystem;
using hosttest::RunResult;

const std::string& kWork = mailenv::WorkRoot();

constexpr const char* kPassword = "SECRET";
constexpr const char* kIfcicoAddr = "1:153/7715";
constexpr const char* kOurAddr = "2:280/5555";
constexpr const char* kIfcicoPhone = "5550199";
constexpr int32_t kNetConf = 1;

// Waits until the child's output holds TEXT at or after FROM.
bool WaitAfter(hosttest::Child& c, const std::string& text, size_t from, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (c.Output().find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    c.WaitFor("\x01never\x01", 200);  // reads what came meanwhile
  }
}

bool WaitPath(const std::string& path, bool present, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (fs::exists(path) != present) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Some file below DIR holds TEXT.
bool AnyFileHolds(const std::string& dir, const std::string& text) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && kztest::ReadFile(it->path().string()).find(text) != std::string::npos) return true;
  return false;
}

// The descriptors of process PID open on the device that LINK points to.
int OpenOn(pid_t pid, const std::string& link) {
  std::error_code ec;
  const fs::path dev = fs::canonical(link, ec);
  if (ec) return 0;
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    if (fs::read_symlink(e.path(), ec2) == dev) ++n;
  }
  return n;
}

// A plain TCP caller on loopback.
class Caller {
 public:
  explicit Caller(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Caller() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  void Send(const std::string& s) {
    if (::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) < 0) ADD_FAILURE() << "send: " << std::strerror(errno);
  }
  // Reads until what came holds TEXT (after FROM); SEND is sent again every
  // second meanwhile when not empty.
  bool ReadUntil(const std::string& text, size_t from, int timeoutMs, const std::string& resend = "") {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto next = std::chrono::steady_clock::now();
    while (got_.find(text, from) == std::string::npos) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      if (!resend.empty() && now >= next) {
        Send(resend);
        next = now + std::chrono::seconds(1);
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& Got() const { return got_; }

 private:
  int fd_ = -1;
  std::string got_;
};

class KzonlineIfcico : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kWork;
    if (!ifcicotest::PeerInstalled()) GTEST_SKIP() << "ifcico or socat missing (scripts/deps.sh installs them)";
    inst_.SeedExtra = R"(,
  "modem_profiles": [{"name": "VMODEM", "speed": 38400, "answer_mode": 0, "option52": 0, "option84": 0,
                      "init": "ATE0V1|", "answer": "ATA|", "offhook": "ATH1|", "command408": "CONNECT",
                      "reset": "ATZ|"}],
  "nodes": [{"number": 1, "name": "Mailer line 1", "flags": 32, "modem_profile": "VMODEM", "computer": "",
             "port": "modem1"},
            {"number": 2, "name": "Mailer line 2", "flags": 32, "modem_profile": "VMODEM", "computer": "",
             "port": "modem2"}])";
    ASSERT_TRUE(inst_.Start()) << inst_.Why();
    for (int node : {1, 2}) {
      plat::RegKey k;
      const std::string key = "SOFTWARE\\Quillbrook\\Vantorim Ravelo\\KZOnline\\node" + std::to_string(node);
      ASSERT_EQ(0u, k.Create(plat::HKEY_LOCAL_MACHINE, key.c_str()));
      ASSERT_EQ(0u, plat::RegSetDword(k.Handle(), "QOModemProfile", 1));
      // Nothing scans here: the event start does not wait for scanners.
      ASSERT_EQ(0u, plat::RegSetDword(k.Handle(), "NetScanWaitSecs", 0));
      ASSERT_EQ(0u, plat::RegSetDword(k.Handle(), "EchoScanWaitSecs", 0));
    }
    Configure();
    NodeBook();  // starts the index engine, which the nodelist writer needs as well
    Nodelist();
    peer_ = std::make_unique<ifcicotest::IfcicoPeer>(scratch_.path() + "/peer");
    ifcicotest::IfcicoSettings s;
    s.PasswordForUs = kPassword;
    std::string why;
    ASSERT_TRUE(peer_->Configure(s, why)) << why;
  }
  void TearDown() override {
    if (online_) {
      online_->Kill();
      online_->Finish(5000);
    }
    for (auto* m : {&modem1_, &modem2_})
      if (*m) {
        (*m)->Term();
        (*m)->Finish(5000);
      }
    if (answerer_ > 0) {
      ::kill(answerer_, SIGTERM);
      ifcicotest::WaitChild(answerer_, std::chrono::seconds(5));
    }
    if (peer_) peer_->Stop();
  }

  void Configure() {
    const std::string file = inst_.Sys() + "/KZCFG.STD";
    TKZConfig cfg{};
    std::string why;
    ASSERT_TRUE(ReadConfigRec(file, cfg, &why)) << why;
    cfg.MainAddr = StrToFullAddr(kOurAddr);
    cfg.SystemName = "Tarnhaven";
    cfg.SysopName = "Ada Lovelace";
    cfg.Location = "Tarnhaven";
    cfg.NetmailConference = kNetConf;
    cfg.MailerSwitch[0] = 1;   // mailers are answered
    cfg.MailerSwitch[1] = 1;   // and humans
    cfg.MailerSwitch[9] = 1;   // ZedZap
    cfg.MailerSwitch[13] = 1;  // transfer logs
    cfg.HandshakeMethods = 31;
    cfg.TossAfterSessions = 1;
    cfg.PollQueueSecs = 2;
    cfg.SemaphoreSecs = 1;
    cfg.DialRetrySecs = 5;
    ASSERT_TRUE(WriteConfigFile(file, cfg, &why)) << why;
    ASSERT_TRUE(LoadConfig(file, cfg));
    cfg_ = cfg;
    ASSERT_TRUE(SetSystemDir(inst_.Sys() + "/"));
    for (const std::string& d : {cfg.SemaphorePath.str(), cfg.NodeListPath.str(), cfg.InboundPath.str(),
                                 cfg.EchoInPath.str()})
      if (!d.empty()) fs::create_directories(Abs(d));
  }
  // A configured directory as this process sees it (kzonline runs in ROOT).
  std::string Abs(const std::string& dir) const {
    return !dir.empty() && dir[0] == '/' ? dir : inst_.Root() + "/" + dir;
  }
  void Nodelist() {
    TNodelistWriter w(Abs(cfg_.NodeListPath.str()));
    ASSERT_TRUE(w.Begin()) << w.Error();
    TNlWriterNode n;
    n.Addr = StrToAddr(kIfcicoAddr);
    n.Sysop = "Grace_Hopper";
    n.SystemName = "Far_Side";
    n.Location = "Arlington";
    n.Phone = kIfcicoPhone;
    ASSERT_TRUE(w.Add(n)) << w.Error();
    ASSERT_TRUE(w.Install()) << w.Error();
    TNodelistRec e{};
    EXPECT_TRUE(FindNodelistEntry(Abs(cfg_.NodeListPath.str()), cfg_.MainAddr.address, kIfcicoAddr, e, true))
        << Abs(cfg_.NodeListPath.str());
    EXPECT_EQ(e.Phone.str(), kIfcicoPhone);
    CloseNodelistLookup();
  }
  void NodeBook() {
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    TNBBase nb(inst_.Sys() + "/");
    ASSERT_TRUE(nb.IsOpen);
    TNodeBookRec rec{};
    rec.Addr = StrToAddr(kIfcicoAddr);
    rec.Sysop = "Grace Hopper";
    rec.SessionPwd = kPassword;
    int32_t ref = 0;
    ASSERT_GT(nb.AddNode(ref, rec), 0);
  }

  // A netmail in the host to ifcico's sysop, queued by kznet /SCAN (held).
  void HostNetmail(const std::string& subject) {
    inst_.Connect();
    TMsgHeader h{};
    h.Conference = kNetConf;
    std::strncpy(h.From.Name, "Ada Lovelace", sizeof h.From.Name - 1);
    std::strncpy(h.To.Name, "Grace Hopper", sizeof h.To.Name - 1);
    std::strncpy(h.Subject, subject.c_str(), sizeof h.Subject - 1);
    h.FtnDest = THostFtnAddr{1, 153, 7715, 0};
    h.FtnOrig = THostFtnAddr{2, 280, 5555, 0};
    h.MessageTime = 134000000000000000ULL + static_cast<uint64_t>(++posted_) * 10000000ULL;
    ASSERT_TRUE(AddMessage(&h, ("Text of " + subject + "\r").c_str())) << std::hex << plat::GetLastError();
    RunResult r = hosttest::RunProgram(
        {"/usr/bin/env", "-C", inst_.Root(), std::string(KZ_BIN_DIR) + "/kznet", "/SCAN"}, inst_.Env(), 60000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  // Starts a standalone virtual modem linked at ROOT/NAME; its listening port.
  int StartModem(std::unique_ptr<hosttest::Child>& modem, const std::string& name,
                 const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{std::string(KZ_BIN_DIR) + "/vmodem", "--link", inst_.Path(name), "--ring-ms",
                                  "500"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    modem = std::make_unique<hosttest::Child>(argv, std::map<std::string, std::string>{});
    EXPECT_TRUE(modem->Started());
    if (!modem->WaitFor("\n", 10000)) {
      ADD_FAILURE() << name << ": " << modem->Output();
      return 0;
    }
    const std::string out = modem->Output();
    const size_t at = out.find("READY ");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 6);
  }

  // Line LINE's log ("[n] hh:mm:ss text") holds TEXT after offset FROM of the output.
  bool LineLogged(const std::string& line, const std::string& text, size_t from, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const std::string out = online_->Output();
      for (size_t at = out.find(line, from); at != std::string::npos; at = out.find(line, at + 1)) {
        const size_t eol = out.find('\n', at);
        if (eol == std::string::npos) break;
        if (out.substr(at, eol - at).find(text) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      online_->WaitFor("\x01never\x01", 200);
    }
  }

  // kzonline --headless in ROOT, with both lines waiting for calls.
  void StartOnline() {
    // A runtime directory of its own: the running-copy check of another
    // test's kzonline does not see this one.
    const std::string run = scratch_.path() + "/run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    std::map<std::string, std::string> env = inst_.Env();
    env["XDG_RUNTIME_DIR"] = run;
    online_ = std::make_unique<hosttest::Child>(
        std::vector<std::string>{"/usr/bin/env", "-C", inst_.Root(), std::string(KZ_BIN_DIR) + "/kzonline",
                                 "--headless"},
        env);
    ASSERT_TRUE(online_->Started());
    ASSERT_TRUE(WaitAfter(*online_, "[1] ", 0, 30000)) << online_->Output();
    for (const char* line : {"[1] ", "[2] "})
      ASSERT_TRUE(LineLogged(line, "Waiting for call", 0, 90000)) << line << " never waited:\n" << online_->Output();
  }

  // SIGTERM: both lines stop and the program ends 0; no log holds the password.
  void StopOnline() {
    online_->Term();
    const RunResult r = online_->Finish(40000);
    online_.reset();
    EXPECT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("stopping the lines")) << r.output;
    for (const auto& e : fs::recursive_directory_iterator(inst_.Root())) {
      const std::string name = e.path().filename().string();
      if (name.size() > 4 && name.substr(name.size() - 4) == ".LOG") {
        EXPECT_EQ(kztest::ReadFile(e.path().string()).find(kPassword), std::string::npos) << e.path();
      }
    }
    output_ = r.output;
  }

  std::vector<TPollQueRec> Polls() {
    const std::string data = kztest::ReadFile(inst_.Sys() + "/" + kPollQueueFile);
    std::vector<TPollQueRec> out(data.size() / sizeof(TPollQueRec));
    if (!out.empty()) std::memcpy(static_cast<void*>(out.data()), data.data(), out.size() * sizeof(TPollQueRec));
    return out;
  }

  std::string Sema(uint16_t task, const std::string& name) const {
    return SemaphoreFileName(Abs(cfg_.SemaphorePath.str()), task, name);
  }

  mailenv::Installation inst_;
  kztest::TempDir scratch_{"kzonlineif"};
  TKZConfig cfg_{};
  std::unique_ptr<ifcicotest::IfcicoPeer> peer_;
  std::unique_ptr<hosttest::Child> modem1_, modem2_, online_;
  pid_t answerer_ = 0;
  int posted_ = 0;
  std::string output_;
};

TEST_F(KzonlineIfcico, IfcicoCallsLineOne) {
  // ifcico's hold mail for us: a netmail packet and an echo bundle.
  const std::string out = peer_->Outbound() + ".002";
  fs::create_directories(out);
  RunResult mk = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt", out + "/011815b3.out",
                                       kIfcicoAddr, kOurAddr, "--subject", "From the far side",
                                       "net:Ada Lovelace:1"},
                                      {}, 30000);
  ASSERT_EQ(mk.exitCode, 0) << mk.output;
  const std::string bundle = peer_->Dir() + "/pub/0000abcd.mo0";
  kztest::WriteFile(bundle, std::string(4096, 'B'));
  kztest::WriteFile(out + "/011815b3.flo", bundle + "\n");
  HostNetmail("Held for the far side");

  const int port = StartModem(modem1_, "modem1");
  ASSERT_GT(port, 0);
  StartModem(modem2_, "modem2");
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());

  std::string why;
  pid_t ifcico = ifcicotest::Spawn({ifcicotest::kIfcico, "-I", peer_->Config(), "-a",
                                    "127.0.0.1:" + std::to_string(port),
                                    ifcicotest::IfcicoPeer::NodeDomain(kOurAddr)},
                                   scratch_.path() + "/ifcico.err");
  ASSERT_GT(ifcico, 0);
  EXPECT_EQ(ifcicotest::WaitChild(ifcico, std::chrono::seconds(120)), 0)
      << peer_->Log() << kztest::ReadFile(inst_.Path("KZW1.LOG"));
  // Back to waiting after the session.
  ASSERT_TRUE(LineLogged("[1] ", "CONNECT", 0, 30000)) << online_->Output();
  const size_t from = online_->Output().find("CONNECT");
  EXPECT_TRUE(LineLogged("[1] ", "Waiting for call", from, 60000)) << online_->Output();

  // ifcico's netmail is in the host, its bundle in the echo inbound with $TOSS.0.
  bool tossed = false;
  for (const auto& m : inst_.Messages(kNetConf)) tossed |= m.subject == "From the far side";
  EXPECT_TRUE(tossed) << online_->Output();
  EXPECT_FALSE(ifcicotest::FindNoCase(Abs(cfg_.EchoInPath.str()), "0000ABCD.MO0").empty()) << online_->Output();
  EXPECT_TRUE(fs::exists(Sema(0, "TOSS"))) << online_->Output();
  // The node book's password protected the session.
  EXPECT_NE(kztest::ReadFile(inst_.Path("KZW1.LOG")).find("Password-Protected Session"), std::string::npos)
      << kztest::ReadFile(inst_.Path("KZW1.LOG"));
  // Our held netmail is in ifcico's inbound.
  EXPECT_TRUE(AnyFileHolds(peer_->Inbound(), "Held for the far side")) << peer_->Log() << online_->Output();
  StopOnline();
}

TEST_F(KzonlineIfcico, APollOnLineTwoDialsIfcico) {
  HostNetmail("Polled to the far side");
  // ifcico answers on a loopback port, which line 2's modem dials for the
  // nodelist phone.
  const int ifPort = ifcicotest::FreePort();
  answerer_ = ifcicotest::Spawn({ifcicotest::kSocat,
                                 "TCP-LISTEN:" + std::to_string(ifPort) + ",bind=127.0.0.1,reuseaddr",
                                 std::string("EXEC:") + ifcicotest::kIfcico + " -I " + peer_->Config() + " -r0"},
                                scratch_.path() + "/socat.err");
  ASSERT_GT(answerer_, 0);
  ASSERT_GT(StartModem(modem1_, "modem1"), 0);
  ASSERT_GT(StartModem(modem2_, "modem2", {"--dial", std::string(kIfcicoPhone) + "=" + std::to_string(ifPort)}), 0);
  {
    TQueScanner s(inst_.Sys() + "/", cfg_);
    s.Lookup = nullptr;
    ASSERT_TRUE(s.QueuePoll(2, StrToAddr(kIfcicoAddr), false, true, false, false, false));
  }
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(LineLogged("[2] ", "Cost of Call To 1:153/7715 is ", 0, 180000))
      << online_->Output() << peer_->Log() << kztest::ReadFile(scratch_.path() + "/socat.err");
  const size_t after = online_->Output().find("Cost of Call To");
  EXPECT_TRUE(LineLogged("[2] ", "Waiting for call", after, 60000)) << online_->Output();
  EXPECT_FALSE(LineLogged("[1] ", "Try #", 0, 0)) << "the poll was line 2's:\n" << online_->Output();

  // Sent and removed; the netmail is at ifcico; the call and the packet are logged.
  bool sent = false;
  for (const TPollQueRec& e : Polls()) {
    if (!(e.Addr == StrToAddr(kIfcicoAddr))) continue;
    EXPECT_NE(e.Status, kQueLive) << "the poll entry stays in the queue";
    sent |= (e.Flags & kPollSent) != 0;
  }
  EXPECT_TRUE(sent) << online_->Output();
  EXPECT_TRUE(AnyFileHolds(peer_->Inbound(), "Polled to the far side")) << peer_->Log() << online_->Output();
  const std::string log2 = kztest::ReadFile(inst_.Path("KZW2.LOG"));
  EXPECT_NE(log2.find("Cost of Call To 1:153/7715 is "), std::string::npos) << log2;
  EXPECT_NE(log2.find("Expected Password : \"******\""), std::string::npos) << log2;
  const std::string xfer = kztest::ReadFile(inst_.Path("XFERMAIL.LOG"));
  EXPECT_NE(xfer.find(".PKT"), std::string::npos) << xfer;
  StopOnline();
}

TEST_F(KzonlineIfcico, IdleReleasesLineTwoUntilTheFileGoes) {
  ASSERT_GT(StartModem(modem1_, "modem1"), 0);
  ASSERT_GT(StartModem(modem2_, "modem2"), 0);
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  const pid_t pid = online_->Pid();
  ASSERT_GT(OpenOn(pid, inst_.Path("modem2")), 0);
  const size_t before = online_->Output().size();
  ASSERT_TRUE(WriteSemaphore(Abs(cfg_.SemaphorePath.str()), 2, "IDLE"));
  EXPECT_TRUE(WaitPath(Sema(2, "IDLEACK"), true, 30000)) << online_->Output();
  EXPECT_TRUE(LineLogged("[2] ", "Port Released/Node Idle.", before, 30000)) << online_->Output();
  EXPECT_EQ(OpenOn(pid, inst_.Path("modem2")), 0) << "the port is released";
  EXPECT_GT(OpenOn(pid, inst_.Path("modem1")), 0) << "line 1 keeps its port";

  const size_t released = online_->Output().size();
  fs::remove(Sema(2, "IDLE"));
  EXPECT_TRUE(LineLogged("[2] ", "Waiting for call", released, 60000)) << online_->Output();
  EXPECT_GT(OpenOn(pid, inst_.Path("modem2")), 0);
  StopOnline();
}

TEST_F(KzonlineIfcico, AHumanCallerIsHandedToTheFrontEnd) {
  const int port = StartModem(modem1_, "modem1");
  ASSERT_GT(port, 0);
  ASSERT_GT(StartModem(modem2_, "modem2"), 0);
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  const size_t before = online_->Output().size();
  Caller human(port);
  ASSERT_TRUE(human.Ok());
  // ESC ESC until the front end greets.
  ASSERT_TRUE(human.ReadUntil("Welcome to ", 0, 90000, "\x1b\x1b")) << human.Got() << online_->Output();
  EXPECT_TRUE(human.ReadUntil(", node 1\r\n", 0, 5000)) << human.Got();
  const size_t greeted = human.Got().size();
  human.Send("hello there\r");
  EXPECT_TRUE(human.ReadUntil("hello there\r\n", greeted, 10000)) << human.Got();
  human.Send("BYE\r");
  EXPECT_TRUE(human.ReadUntil("Goodbye", greeted, 10000)) << human.Got();
  EXPECT_TRUE(LineLogged("[1] ", "Human Caller. Switching to BBS...", before, 10000)) << online_->Output();
  const size_t after = online_->Output().find("Switching to BBS", before);
  EXPECT_TRUE(LineLogged("[1] ", "Waiting for call", after, 60000)) << online_->Output();
  StopOnline();
}


}  // namespace

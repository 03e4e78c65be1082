// EMSI handshakes with a real peer: Debian's ifcico answering on its standard
// input and output, which socat joins to a pseudo-terminal; only our side is on
// the pty (the termios driver). The test writes ifcico's configuration into a
// temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/aptimer.h"
#include "mailer/apcom.h"
#include "mailer/apterm.h"
#include "mailer/callemsi.h"
#include "mailer/emsifunc.h"
#include "sesslink.h"

extern char** environ;

namespace {

constexpr const char* kIfcico = "/usr/lib/ifmail/ifcico";

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

class IfcicoPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kIfcico, X_OK) != 0 || ::access("/usr/bin/socat", X_OK) != 0)
      GTEST_SKIP() << "ifcico or socat missing (scripts/deps.sh installs them)";
    InstallTermiosPortDriver();
    CharReadySleep = 5;
    char dir[] = "/tmp/kzifcicoXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    for (const char* d : {"/in", "/out", "/nl", "/work"}) std::filesystem::create_directories(dir_ + d);
    line_.Sink = &log_;
    line_.Directory = &dirs_;
    line_.Dialing = true;
    line_.Cfg.MailerSwitch[9] = 1;  // ZedZap
    line_.Cfg.HandshakeMethods = 31;
    line_.Cfg.WorkPath = dir_ + "/work/";
    line_.VerboseLog = true;
    SetIdentity(line_, "2:280/5555", "Brakken [Main] {HQ}", "Ada Lovelace", "Tarnhaven");
    ClearSessionData(line_);
    line_.PollAddress = "1:153/7715";
    line_.CallSessionTypes = 31;
  }
  void TearDown() override {
    if (port_ != nullptr) PortDriverTable.DrvClose(port_);
    StopPeer();
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }

  // ifcico's configuration: our node's password as given.
  void StartPeer(const std::string& passwordForUs) {
    std::ofstream c(dir_ + "/config");
    c << "logfile " << dir_ << "/iflog\n"
      << "debugfile " << dir_ << "/ifdebug\n"
      << "verbose 0\n"
      << "address 1:153/7715\n"
      << "password 2:280/5555 " << passwordForUs << "\n"
      << "inbound " << dir_ << "/in\n"
      << "listinbound " << dir_ << "/in\n"
      << "protinbound " << dir_ << "/in\n"
      << "outbound " << dir_ << "/out\n"
      << "nodelist " << dir_ << "/nl/nodelist\n"
      << "database " << dir_ << "/ifdbm\n"
      << "sequencer " << dir_ << "/seq\n"
      << "Name Far]Side}BBS\n"
      << "Location Arlington\n"
      << "SysOp Grace Hopper\n"
      << "Phone 1-555-0199\n"
      << "Speed 33600\n"
      << "Flags CM,XA\n";
    c.close();
    link_ = dir_ + "/tty";
    const std::string exec = std::string("EXEC:") + kIfcico + " -x 32 -I " + dir_ + "/config";
    std::vector<std::string> args = {"socat", "pty,raw,echo=0,link=" + link_, exec};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string err = dir_ + "/socat.err";
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, "/usr/bin/socat", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 200 && ::access(link_.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::access(link_.c_str(), F_OK), 0) << ReadAll(err);
    ASSERT_EQ(PortDriverTable.DrvOpen(port_, link_, 38400, 0, 8, 1, 16384, 16384, ptDefaultOptions + ptBufferedInput),
              0);
    line_.Port = port_;
  }
  // Hangs up (our end closes) and waits for socat and ifcico to end.
  void StopPeer() {
    if (port_ != nullptr) PortDriverTable.DrvClose(port_);
    port_ = nullptr;
    if (pid_ <= 0) return;
    int status = 0;
    for (int i = 0; i < 250; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  int32_t Handshake() {
    EXPECT_EQ(WakeUpRemote(line_), 2) << log_.All();
    TTickTimer t1;
    NewTimerSecs(t1, 60);
    return EmsiCall(line_, t1);
  }
  std::string PeerLog() { return ReadAll(dir_ + "/iflog") + ReadAll(dir_ + "/ifdebug"); }

  std::string dir_, link_;
  pid_t pid_ = 0;
  TPortRec* port_ = nullptr;
  TSessionLine line_;
  CollectSink log_;
  FakeDirectory dirs_;
};

TEST_F(IfcicoPeer, EmsiHandshakeBothSidesSeeEachOther) {
  line_.SessionPassword = "Sekrit";
  StartPeer("Sekrit");
  ASSERT_EQ(Handshake(), 1) << log_.All() << PeerLog();
  // Our side sees ifcico's identity, "]" and "}" in the system name included.
  EXPECT_EQ(line_.RemoteEmsi.SystemName.str(), "Far]Side}BBS");
  EXPECT_EQ(line_.RemoteEmsi.Sysop.str(), "Grace Hopper");
  EXPECT_EQ(line_.RemoteEmsi.City.str(), "Arlington");
  EXPECT_EQ(line_.RemoteAddrText, "1:153/7715");
  EXPECT_EQ(line_.RemotePassword, "Sekrit");
  EXPECT_FALSE(line_.PasswordFailed);
  EXPECT_TRUE(log_.Has("Password-Protected Session")) << log_.All();
  StopPeer();
  // ifcico saw ours.
  const std::string peer = PeerLog();
  EXPECT_NE(peer.find("Brakken [Main] {HQ}"), std::string::npos) << peer;
  EXPECT_NE(peer.find("2:280/5555"), std::string::npos) << peer;
  EXPECT_NE(peer.find("Ada Lovelace"), std::string::npos) << peer;
  EXPECT_NE(peer.find("remote gave correct password"), std::string::npos) << peer;
}

TEST_F(IfcicoPeer, WrongPasswordIsRefused) {
  line_.SessionPassword = "Wrong";
  line_.Cfg.ForceSessionPwd = 1;  // end on a bad password
  StartPeer("Sekrit");
  EXPECT_EQ(Handshake(), -3) << log_.All();
  EXPECT_TRUE(line_.PasswordFailed);
  EXPECT_TRUE(log_.Has("! Session Level Password Mismatch")) << log_.All();
  EXPECT_TRUE(log_.Has("! Session Terminated"));
  for (const auto& l : log_.Lines()) EXPECT_EQ(l.find("Wrong"), std::string::npos) << l;
  StopPeer();
  const std::string peer = PeerLog();
  EXPECT_NE(peer.find("remote gave password \"Wrong\", expected \"Sekrit\""), std::string::npos) << peer;
}

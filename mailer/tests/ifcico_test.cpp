// EMSI handshakes with a real peer: Debian's ifcico answering on its standard
// input and output, which socat joins to a pseudo-terminal; only our side is on
// the pty (the termios driver). ifcicopeer.h writes ifcico's configuration.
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
#include "ifcicopeer.h"
#include "sesslink.h"

using namespace ifcicotest;

// Runs our calling side of an EMSI handshake against a live ifcico and checks the outcome from
// both ends. SetUp prepares line_ as the dialing side, StartPeer configures and starts ifcico and
// opens the port, and Handshake wakes the peer and returns EmsiCall's result. A test sets
// line_.SessionPassword before Handshake, and calls StopPeer before it reads ifcico's log.
class IfcicoPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PeerInstalled()) GTEST_SKIP() << "ifcico or socat missing (scripts/deps.sh installs them)";
    InstallTermiosPortDriver();
    CharReadySleep = 5;
    // A writable array, because mkdtemp replaces the XXXXXX in place.
    char dir[] = "/tmp/kzifcicoXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    std::filesystem::create_directories(dir_ + "/work");
    peer_ = std::make_unique<IfcicoPeer>(dir_ + "/peer");
    line_.Sink = &log_;
    line_.Directory = &dirs_;
    line_.Dialing = true;
    line_.Cfg.Zmodem8K = 1;  // ZedZap
    line_.Cfg.HandshakeMethods = 31;
    line_.Cfg.WorkPath = dir_ + "/work/";
    line_.VerboseLog = true;
    // The system name holds brackets and braces, which EMSI uses as delimiters; the first test
    // looks for it unaltered in ifcico's log.
    SetIdentity(line_, "2:280/5555", "Brakken [Main] {HQ}", "Ada Lovelace", "Tarnhaven");
    ClearSessionData(line_);
    line_.PollAddress = "1:153/7715";
    line_.CallSessionTypes = 31;
  }
  // Also runs after a skipped SetUp, when peer_ is null and dir_ empty, hence the guards. A failed
  // test keeps its directory, so ifcico's logs can be read.
  void TearDown() override {
    StopPeer();
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }

  // ifcico's configuration: our node's password as given.
  void StartPeer(const std::string& passwordForUs) {
    IfcicoSettings s;
    s.PasswordForUs = passwordForUs;
    // Drops the default NoTcp NoHydra NoJanus; with an empty string Configure writes no options
    // line.
    s.Options.clear();
    std::string why;
    ASSERT_TRUE(peer_->Configure(s, why)) << why;
    ASSERT_TRUE(peer_->StartAnswering({"-x", "32"}, why)) << why;
    // StartAnswering returns once the pty link exists, and this open is what makes socat launch
    // ifcico (wait-slave).
    ASSERT_EQ(PortDriverTable.DrvOpen(port_, peer_->Link(), 38400, 0, 8, 1, 16384, 16384,
                                      ptDefaultOptions + ptBufferedInput),
              0);
    line_.Port = port_;
  }
  // Hangs up (our end closes) and waits for socat and ifcico to end.
  void StopPeer() {
    // Closing comes first: socat passes the hang-up on, so ifcico can end within Stop's grace
    // period. Clearing port_ lets TearDown call this again after a test has.
    if (port_ != nullptr) PortDriverTable.DrvClose(port_);
    port_ = nullptr;
    if (peer_) peer_->Stop();
  }
  int32_t Handshake() {
    EXPECT_EQ(WakeUpRemote(line_), 2) << log_.All();
    TTickTimer t1;
    // The 60 seconds start after the wake-up, so a slow ifcico start does not use them up.
    NewTimerSecs(t1, 60);
    return EmsiCall(line_, t1);
  }
  std::string PeerLog() { return peer_->Log(); }

  std::string dir_;
  std::unique_ptr<IfcicoPeer> peer_;
  TPortRec* port_ = nullptr;
  TSessionLine line_;
  CollectSink log_;
  FakeDirectory dirs_;
};

TEST_F(IfcicoPeerTest, EmsiHandshakeBothSidesSeeEachOther) {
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
  // ifcico has to end before its log is read, or late lines could be missing.
  StopPeer();
  // ifcico saw ours.
  const std::string peer = PeerLog();
  EXPECT_NE(peer.find("Brakken [Main] {HQ}"), std::string::npos) << peer;
  EXPECT_NE(peer.find("2:280/5555"), std::string::npos) << peer;
  EXPECT_NE(peer.find("Ada Lovelace"), std::string::npos) << peer;
  EXPECT_NE(peer.find("remote gave correct password"), std::string::npos) << peer;
}

TEST_F(IfcicoPeerTest, WrongPasswordIsRefused) {
  line_.SessionPassword = "Wrong";
  line_.Cfg.ForceSessionPwd = 1;  // end on a bad password
  StartPeer("Sekrit");
  // -3 is the result for the refused password, where the matching one gives 1.
  EXPECT_EQ(Handshake(), -3) << log_.All();
  EXPECT_TRUE(line_.PasswordFailed);
  EXPECT_TRUE(log_.Has("! Session Level Password Mismatch")) << log_.All();
  EXPECT_TRUE(log_.Has("! Session Terminated"));
  // Our own log must not reveal the password tried, although ifcico's log quotes it.
  for (const auto& l : log_.Lines()) EXPECT_EQ(l.find("Wrong"), std::string::npos) << l;
  StopPeer();
  const std::string peer = PeerLog();
  EXPECT_NE(peer.find("remote gave password \"Wrong\", expected \"Sekrit\""), std::string::npos) << peer;
}

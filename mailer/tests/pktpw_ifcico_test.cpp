// Debian's ifcico as the peer, with crashmail as its tosser, for a node whose
// session password (SESSPWQ1, which ifcico presents) and packet password
// (PKTPWQ22, which crashmail checks) differ: in both roles, with EMSI and with
// YooHoo, our netmail and our file request report are tossed by crashmail
// (none renamed .bad), ifcico's netmail is tossed into our host, and the
// packet password presented as the session password is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/strlib.h"
#include "ftn/tests/crashmail_util.h"
#include "ifcicosessions.h"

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

class IfcicoWithTwoPasswords : public IfcicoSessions {
 protected:
  void SetUp() override {
    if (::access(kCrashmail, X_OK) != 0 || ::access(kCrashwrite, X_OK) != 0)
      GTEST_SKIP() << "crashmail missing (scripts/deps.sh installs it)";
    IfcicoSessions::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(OfferFiles());
    ASSERT_NO_FATAL_FAILURE(NodeBook(kSessPw, kPktPw));
    StartHost();
  }
  // ifcico's mail for us, as crashmail packs it: a netmail packet (written
  // by crashwrite) with the packet password, in its outbound with the
  // flavour given, and a request for our hello.txt.
  void IfcicoMail(const std::string& subject, const char* flavour) {
    const std::string out = peer_->Outbound() + ".002";
    fs::create_directories(out);
    ASSERT_NO_FATAL_FAILURE(IfcicoPacketFile(subject, out + "/011815b3." + flavour, kPktPw));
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
  // Nor does the runner's output.
  void NoLogHolds(const std::string& text) {
    IfcicoSessions::NoLogHolds(text);
    EXPECT_EQ(RunnerLog().find(text), std::string::npos);
  }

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
    ASSERT_NO_FATAL_FAILURE(QueueNetmail("Our news for ifcico", 0, 1));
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
    ASSERT_NO_FATAL_FAILURE(QueueNetmail("Our news for ifcico", 0, 1));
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

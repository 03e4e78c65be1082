// Whole sessions with Debian's ifcico, both ways (calling it also with
// YooHoo/2U2): session_runner holds our
// side for a kzinit installation, on the pseudo-terminal socat makes; ifcico
// calls us over loopback TCP, or answers our call on its standard input and
// output. Files, bundles and hold mail cross in both directions; a wrong
// password on our side moves nothing and reaches no log.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "common/attrlib.h"
#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/isam/filer.h"
#include "common/qscanlib.h"
#include "common/querecs.h"
#include "databases/nbdb.h"
#include "ftn/bundlib.h"
#include "ifcicopeer.h"

namespace fs = std::filesystem;
using namespace ifcicotest;

namespace {

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
  return s;
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

::testing::AssertionResult HoldsBytes(const std::string& path, const std::string& expected) {
  if (!fs::exists(path)) return ::testing::AssertionFailure() << path << " is missing";
  const std::string got = ReadAll(path);
  if (got == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << ": " << got.size() << " bytes, expected " << expected.size();
}

class IfcicoSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PeerInstalled()) GTEST_SKIP() << "ifcico or socat missing (scripts/deps.sh installs them)";
    char dir[] = "/tmp/kzifsessXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    root_ = dir_ + "/kz";
    peer_ = std::make_unique<IfcicoPeer>(dir_ + "/peer");
    // A kzinit installation with our identity.
    pid_t init = Spawn({std::string(KZ_BIN_DIR) + "/kzinit", root_}, dir_ + "/kzinit.err", dir_ + "/kzinit.out");
    ASSERT_EQ(WaitChild(init, std::chrono::seconds(60)), 0) << ReadAll(dir_ + "/kzinit.err");
    sys_ = root_ + "/SYSTEM/";
    TKZConfig cfg{};
    std::string why;
    ASSERT_TRUE(ReadConfigRec(sys_ + "KZCFG.STD", cfg, &why)) << why;
    cfg.MainAddr = StrToFullAddr("2:280/5555");
    cfg.SystemName = "Tarnhaven";
    cfg.SysopName = "Ada Lovelace";
    cfg.Location = "Tarnhaven";
    cfg.MailerSwitch[0] = 1;   // answer mailers
    cfg.MailerSwitch[1] = 0;   // no human callers
    cfg.MailerSwitch[9] = 1;   // ZedZap
    cfg.HandshakeMethods = 31;
    ASSERT_TRUE(WriteConfigFile(sys_ + "KZCFG.STD", cfg, &why)) << why;
    ASSERT_TRUE(SetSystemDir(sys_));
  }
  void TearDown() override {
    if (peer_) peer_->Stop();
    if (runner_ > 0) WaitChild(runner_, std::chrono::seconds(5));
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }
  // ifcico's node in our node book, with the password we expect from it.
  void NodeBook(const std::string& password) {
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    TNBBase nb(sys_);
    ASSERT_TRUE(nb.IsOpen);
    TNodeBookRec rec{};
    rec.Addr = StrToAddr("1:153/7715");
    rec.Sysop = "Grace Hopper";
    rec.SessionPwd = password;
    int32_t ref = 0;
    ASSERT_GT(nb.AddNode(ref, rec), 0);
  }
  // A poll queued for ifcico's node.
  void QueuePoll() {
    TKZConfig cfg{};
    std::string why;
    ASSERT_TRUE(ReadConfigRec(sys_ + "KZCFG.STD", cfg, &why)) << why;
    TQueScanner s(sys_, cfg);
    s.Lookup = nullptr;
    ASSERT_TRUE(s.QueuePoll(1, StrToAddr("1:153/7715"), false, true, false, false, false));
  }
  template <typename T>
  std::vector<T> Entries(const char* file) {
    const std::string data = ReadAll(sys_ + file);
    std::vector<T> out(data.size() / sizeof(T));
    if (!out.empty()) std::memcpy(static_cast<void*>(out.data()), data.data(), out.size() * sizeof(T));
    return out;
  }
  size_t LivePolls() {
    size_t n = 0;
    for (const auto& r : Entries<TPollQueRec>(kPollQueueFile)) n += r.Status == kQueLive;
    return n;
  }
  size_t LiveBundles() {
    size_t n = 0;
    for (const auto& r : Entries<TMailQueRec>(kMailQueueFile)) n += r.Status == kQueLive && (r.Flags & kMailSent) == 0;
    return n;
  }
  // A bundle queued for ifcico's node.
  std::string QueueBundle() {
    const std::string path = root_ + "/OUTBOUND/0A0B0C0D.MO1";
    WriteAll(path, Pattern(70000, 7));
    EXPECT_TRUE(QueueEchoBundle("1:153/7715", path, static_cast<int32_t>(kMailKillFile), 0));
    return path;
  }
  // Hold mail in ifcico's outbound for our node: a file attach.
  std::string IfcicoAttach(const char* flavour) {
    const std::string file = peer_->Dir() + "/pub/fromifc.bin";
    WriteAll(file, Pattern(123456, 9));
    fs::create_directories(peer_->Outbound() + ".002");
    WriteAll(peer_->Outbound() + ".002/011815b3." + flavour, file + "\n");
    return file;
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
  // No .LOG file of the installation holds the text.
  void NoLogHolds(const std::string& text) {
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      const std::string name = e.path().filename().string();
      if (name.size() < 4 || name.substr(name.size() - 4) != ".LOG") continue;
      EXPECT_EQ(ReadAll(e.path().string()).find(text), std::string::npos) << e.path();
    }
  }

  std::string dir_, root_, sys_;
  std::unique_ptr<IfcicoPeer> peer_;
  pid_t runner_ = 0;
};

// ifcico calls us with EMSI. (With NoEMSI it sends its YOOHOO only after
// about 4 s without intro text, while our answering side repeats its banner
// every 3 s; the two never meet.)
TEST_F(IfcicoSessions, IfcicoCallsUs) {
  {
    const bool emsi = true;
    NodeBook("SECRET");
    QueuePoll();
    QueueBundle();
    IfcicoSettings s;
    s.PasswordForUs = "SECRET";
    std::string why;
    ASSERT_TRUE(peer_->Configure(s, why)) << why;
    IfcicoAttach("flo");
    ASSERT_TRUE(peer_->StartListening(why)) << why;
    StartRunner({"--answer"});
    ASSERT_TRUE(peer_->CallUs(why)) << why;
    EXPECT_EQ(peer_->WaitIfcico(std::chrono::seconds(120)), 0) << peer_->Log() << RunnerLog();
    EXPECT_EQ(WaitRunner(), 0) << RunnerLog();
    const std::string ours = RunnerLog(), theirs = peer_->Log();
    EXPECT_NE(ours.find(emsi ? "Verdict: 5" : "Verdict: 3"), std::string::npos) << ours;
    EXPECT_NE(ours.find("Far]Side}BBS"), std::string::npos) << ours;
    EXPECT_NE(ours.find("Password-Protected Session"), std::string::npos) << ours;
    EXPECT_NE(theirs.find("Tarnhaven"), std::string::npos) << theirs;
    EXPECT_TRUE(HoldsBytes(root_ + "/INBOUND/FROMIFC.BIN", Pattern(123456, 9))) << ours;
    const std::string got = FindNoCase(peer_->Inbound(), "0A0B0C0D.MO1");
    ASSERT_FALSE(got.empty()) << theirs << ours;
    EXPECT_TRUE(HoldsBytes(got, Pattern(70000, 7)));
    EXPECT_EQ(LiveBundles(), 0u);
    EXPECT_EQ(LivePolls(), 0u) << "the caller's polls are gone";
    NoLogHolds("SECRET");
  }
}

TEST_F(IfcicoSessions, WeCallIfcico) {
  for (const bool emsi : {true, false}) {
    SCOPED_TRACE(emsi ? "EMSI" : "YooHoo");
    TearDown();
    SetUp();
    NodeBook("SECRET");
    QueueBundle();
    IfcicoSettings s;
    s.PasswordForUs = "SECRET";
    if (!emsi) s.Options += " NoEMSI";
    std::string why;
    ASSERT_TRUE(peer_->Configure(s, why)) << why;
    IfcicoAttach("hlo");
    ASSERT_TRUE(peer_->StartAnswering({"-r0"}, why)) << why;
    StartRunner({"--call", "1:153/7715"});
    EXPECT_EQ(WaitRunner(), 0) << RunnerLog() << peer_->Log();
    const std::string ours = RunnerLog();
    EXPECT_NE(ours.find("Result: 1"), std::string::npos) << ours;
    EXPECT_NE(ours.find(emsi ? "EMSI Session" : "WAZOO Session"), std::string::npos) << ours;
    EXPECT_NE(ours.find("Password-Protected Session"), std::string::npos) << ours;
    EXPECT_TRUE(HoldsBytes(root_ + "/INBOUND/FROMIFC.BIN", Pattern(123456, 9))) << ours << peer_->Log();
    const std::string got = FindNoCase(peer_->Inbound(), "0A0B0C0D.MO1");
    ASSERT_FALSE(got.empty()) << peer_->Log() << ours;
    EXPECT_TRUE(HoldsBytes(got, Pattern(70000, 7)));
    EXPECT_EQ(LiveBundles(), 0u) << "the bundle's entry is Sent";
    NoLogHolds("SECRET");
  }
}

// Our node book holds another password than ifcico presents: nothing moves.
TEST_F(IfcicoSessions, AWrongPasswordMovesNothing) {
  for (const bool weCall : {false, true}) {
    SCOPED_TRACE(weCall ? "we call" : "ifcico calls");
    TearDown();
    SetUp();
    NodeBook("WRONGPW");
    QueuePoll();
    QueueBundle();
    IfcicoSettings s;
    s.PasswordForUs = "SECRET";
    std::string why;
    ASSERT_TRUE(peer_->Configure(s, why)) << why;
    IfcicoAttach(weCall ? "hlo" : "flo");
    if (weCall) {
      ASSERT_TRUE(peer_->StartAnswering({"-r0"}, why)) << why;
      StartRunner({"--call", "1:153/7715"});
    } else {
      ASSERT_TRUE(peer_->StartListening(why)) << why;
      StartRunner({"--answer"});
      ASSERT_TRUE(peer_->CallUs(why)) << why;
    }
    EXPECT_EQ(WaitRunner(), 1) << RunnerLog();
    peer_->Stop();
    const std::string ours = RunnerLog(), theirs = peer_->Log();
    EXPECT_NE(ours.find("! Session Level Password Mismatch"), std::string::npos) << ours;
    if (weCall) {
      EXPECT_NE(ours.find("Result: -3"), std::string::npos) << ours;
    } else {
      EXPECT_NE(ours.find("(password failed)"), std::string::npos) << ours;
      EXPECT_NE(theirs.find("INVALID SESSION PASSWORD"), std::string::npos) << theirs;
    }
    EXPECT_FALSE(fs::exists(root_ + "/INBOUND/FROMIFC.BIN"));
    EXPECT_TRUE(FindNoCase(peer_->Inbound(), "0A0B0C0D.MO1").empty()) << theirs;
    EXPECT_EQ(LiveBundles(), 1u);
    if (!weCall) {
      EXPECT_EQ(LivePolls(), 1u) << "a caller that did not prove itself cancels no poll";
    }
    NoLogHolds("SECRET");
    NoLogHolds("WRONGPW");
  }
}

}  // namespace

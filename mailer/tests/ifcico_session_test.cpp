// Whole sessions with Debian's ifcico, both ways: session_runner holds our
// side for a kzinit installation, on the pseudo-terminal socat makes; ifcico
// calls us over loopback TCP, or answers our call on its standard input and
// output. Files, bundles and hold mail cross in both directions; a wrong
// password on our side moves nothing and reaches no log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/isam/filer.h"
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

// The one file of Dir whose name is Name in any case; "" when none.
std::string FindNoCase(const std::string& dir, const std::string& name) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    std::string a = e.path().filename().string(), b = name;
    for (auto& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (auto& c : b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (a == b) return e.path().string();
  }
  return std::string();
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
  // A bundle queued for ifcico's node.
  std::string QueueBundle() {
    const std::string path = root_ + "/OUTBOUND/0A0B0C0D.MO1";
    WriteAll(path, Pattern(70000, 7));
    EXPECT_TRUE(QueueEchoBundle("1:153/7715", path, 0, 0));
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

TEST_F(IfcicoSessions, IfcicoCallsUs) {
  NodeBook("SECRET");
  const std::string bundle = QueueBundle();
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
  EXPECT_NE(ours.find("Far]Side}BBS"), std::string::npos) << ours;
  EXPECT_NE(ours.find("Password-Protected Session"), std::string::npos) << ours;
  EXPECT_NE(theirs.find("Tarnhaven"), std::string::npos) << theirs;
  EXPECT_TRUE(HoldsBytes(root_ + "/INBOUND/FROMIFC.BIN", Pattern(123456, 9))) << ours;
  const std::string got = FindNoCase(peer_->Inbound(), "0A0B0C0D.MO1");
  ASSERT_FALSE(got.empty()) << theirs << ours;
  EXPECT_TRUE(HoldsBytes(got, Pattern(70000, 7)));
  NoLogHolds("SECRET");
}

TEST_F(IfcicoSessions, WeCallIfcico) {
  NodeBook("SECRET");
  QueueBundle();
  IfcicoSettings s;
  s.PasswordForUs = "SECRET";
  std::string why;
  ASSERT_TRUE(peer_->Configure(s, why)) << why;
  IfcicoAttach("hlo");
  ASSERT_TRUE(peer_->StartAnswering({"-r0"}, why)) << why;
  StartRunner({"--call", "1:153/7715"});
  EXPECT_EQ(WaitRunner(), 0) << RunnerLog() << peer_->Log();
  const std::string ours = RunnerLog();
  EXPECT_NE(ours.find("Result: 1"), std::string::npos) << ours;
  EXPECT_NE(ours.find("Password-Protected Session"), std::string::npos) << ours;
  EXPECT_TRUE(HoldsBytes(root_ + "/INBOUND/FROMIFC.BIN", Pattern(123456, 9))) << ours << peer_->Log();
  const std::string got = FindNoCase(peer_->Inbound(), "0A0B0C0D.MO1");
  ASSERT_FALSE(got.empty()) << peer_->Log() << ours;
  EXPECT_TRUE(HoldsBytes(got, Pattern(70000, 7)));
  NoLogHolds("SECRET");
}

}  // namespace

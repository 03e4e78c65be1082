// A magic name written by "File Request Setup" as a real peer requests it:
// Debian's ifreq queues a request for HELLO, ifcico calls us with a WaZOO
// (YooHoo) handshake, and session_runner answers from KZMAGIC.DAT; hello.txt
// arrives in ifcico's inbound byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "config/core/freqsetup.h"
#include "mailer/tests/ifcicopeer.h"

namespace fs = std::filesystem;
using namespace ifcicotest;

namespace {

// Runs a whole file request between separate programs: kzinit builds a system in a temporary
// directory, the setup model writes the magic name and options there, ifreq queues a request on
// the peer's side, and ifcico then calls session_runner. The programs share only files on disk and
// the link between them, so everything must be saved before the runner starts. The received file
// is compared with the source at the end.
constexpr const char* kIfreq = "/usr/lib/ifmail/ifreq";

class FileRequestSetupWithIfcico : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PeerInstalled() || ::access(kIfreq, X_OK) != 0)
      GTEST_SKIP() << "ifcico, ifreq or socat missing (scripts/deps.sh installs them)";
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // string literal.
    char d[] = "/tmp/kzfreqifcXXXXXX";
    ASSERT_NE(::mkdtemp(d), nullptr);
    dir_ = d;
    root_ = dir_ + "/kz";
    pid_t init = Spawn({std::string(KZ_BIN_DIR) + "/kzinit", root_}, dir_ + "/kzinit.err", dir_ + "/kzinit.out");
    ASSERT_EQ(WaitChild(init, std::chrono::seconds(60)), 0) << ReadAll(dir_ + "/kzinit.err");
    sys_ = root_ + "/SYSTEM/";
    ASSERT_TRUE(SetSystemDir(sys_));
  }
  void TearDown() override {
    // Also runs after a skip or a failed SetUp, when there may be no peer, runner or directory,
    // hence the guard on each step.
    if (peer_) peer_->Stop();
    if (runner_ > 0) WaitChild(runner_, std::chrono::seconds(5));
    // After a failure the directory stays, with the logs of the programs in it.
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  std::string dir_, root_, sys_;
  std::unique_ptr<IfcicoPeer> peer_;
  pid_t runner_ = 0;
};

TEST_F(FileRequestSetupWithIfcico, WazooRequestForAMagicName) {
  // Our identity, then the window's OK: the magic name and the options.
  TKZConfig cfg{};
  std::string why;
  ASSERT_TRUE(ReadConfigRec(sys_ + "KZCFG.STD", cfg, &why)) << why;
  cfg.MainAddr = StrToFullAddr("2:280/5555");
  cfg.SystemName = "Tarnhaven";
  cfg.SysopName = "Ada Lovelace";
  cfg.EnableMailer = 1;
  cfg.AllowHumans = 0;
  cfg.Zmodem8K = 1;
  cfg.HandshakeMethods = 31;
  fs::create_directories(root_ + "/PUB");
  std::string hello = "Hello from Tarnhaven's magic name\r\n";
  // Since 7 is odd, any 256 steps in a row yield every byte value once: i = 2 gives 17 (XON), and
  // i = 37 gives 262, which wraps to 6. A link that altered control characters would be caught.
  for (int i = 0; i < 2000; ++i) hello += static_cast<char>(i * 7 + 3);  // binary too
  { std::ofstream(root_ + "/PUB/hello.txt", std::ios::binary) << hello; }
  FileRequestSetupModel m(sys_);
  m.Open(cfg);
  MagicEditModel e;
  e.MagicName = "HELLO";
  e.FileSpec = root_ + "/PUB/hello.txt";
  e.GroupAddress = "WORLD";
  TMagicRec rec{};
  e.StoreInto(rec);
  m.Magic().Rows().Add(rec);
  m.Options.AllowRequests = true;
  ASSERT_TRUE(m.Save().Ok);
  // Save() wrote the tables, but the options only reach cfg here; the runner sees them through
  // KZCFG.STD, written next.
  m.StoreOptions(cfg);
  ASSERT_TRUE(WriteConfigFile(sys_ + "KZCFG.STD", cfg, &why)) << why;

  // ifcico's side: YooHoo/2U2 only, a request queued by ifreq.
  peer_ = std::make_unique<IfcicoPeer>(dir_ + "/peer");
  IfcicoSettings s;
  s.Options += " NoEMSI";
  ASSERT_TRUE(peer_->Configure(s, why)) << why;
  // The node asked must be the address set as MainAddr above. Waiting for ifreq to finish ensures
  // the request is queued before the call.
  pid_t req = Spawn({kIfreq, "-I", peer_->Config(), IfcicoPeer::NodeDomain("2:280/5555"), "HELLO"},
                    dir_ + "/ifreq.err", dir_ + "/ifreq.out");
  ASSERT_EQ(WaitChild(req, std::chrono::seconds(30)), 0) << ReadAll(dir_ + "/ifreq.err");

  ASSERT_TRUE(peer_->StartListening(why)) << why;
  // The link passed as the port comes from the listening peer, and the runner must be started
  // before CallUs so that someone answers.
  runner_ = Spawn({std::string(KZ_BIN_DIR) + "/session_runner", "--root", root_, "--port", peer_->Link(), "--answer",
                   "--verbose"},
                  dir_ + "/runner.err", dir_ + "/runner.out");
  ASSERT_GT(runner_, 0);
  ASSERT_TRUE(peer_->CallUs(why)) << why;
  // Both programs are waited for before the logs are read, so the logs are complete. EXPECT is
  // used because gtest's ASSERT macros cannot return from a lambda that yields a string.
  const std::string ours = [&] {
    const int ifc = peer_->WaitIfcico(std::chrono::seconds(120));
    const int rc = WaitChild(runner_, std::chrono::seconds(120));
    const std::string log = ReadAll(dir_ + "/runner.out") + ReadAll(dir_ + "/runner.err");
    EXPECT_EQ(ifc, 0) << peer_->Log() << log;
    EXPECT_EQ(rc, 0) << log;
    return log;
  }();
  EXPECT_NE(ours.find("WAZOO Session"), std::string::npos) << ours;
  const std::string got = FindNoCase(peer_->Inbound(), "hello.txt");
  ASSERT_FALSE(got.empty()) << peer_->Log() << ours;
  EXPECT_EQ(ReadAll(got), hello);
}

}  // namespace

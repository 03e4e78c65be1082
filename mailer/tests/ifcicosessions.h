// The fixture of the whole-session tests with Debian's ifcico: a kzinit
// installation with our identity (2:280/5555), ifcico's side in a directory
// of its own (1:153/7715), session_runner holding our side on the
// pseudo-terminal socat makes, and, when a test asks, an in-process host
// that the runner tosses received netmail into.
#pragma once
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/attrlib.h"
#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/isam/filer.h"
#include "common/qscanlib.h"
#include "common/strlib.h"
#include "common/querecs.h"
#include "common/kzfuncs.h"
#include "common/qoapi.h"
#include "databases/nbdb.h"
#include "engine/fidomsg.h"
#include "engine/tests/hostmsgs.h"
#include "engine/tests/netscan_support.h"
#include "ftn/bundlib.h"
#include "hostserver/tests/hosttest.h"
#include "ifcicopeer.h"
#include "sessfiles.h"
#include "sessnetmail.h"
#include "tests/support/kztest.h"

namespace ifcicotest {

using sesstest::HoldsBytes;
using sesstest::Pattern;
using sesstest::WriteAll;

inline size_t CountOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The handshake ifcico is held to by its options.
enum class Handshake { Emsi, YooHoo, Fts1 };

inline const char* Name(Handshake h) { return h == Handshake::Emsi ? "EMSI" : h == Handshake::YooHoo ? "YooHoo" : "FTS-0001"; }

// ifcico's options for it: without EMSI it offers YooHoo/2U2, without WaZOO
// too it falls back to FTS-0001.
inline std::string Options(Handshake h) {
  return h == Handshake::Emsi ? "" : h == Handshake::YooHoo ? " NoEMSI" : " NoEMSI NoWaZOO";
}

// The subject of our netmail to ifcico. ifcico reads the size in a TeLink
// header with the sign of its bytes and dies or cuts the file on a size byte
// of 0x80 or above: in FTS-0001 the subject (and, beside the attach's netmail,
// a line of text) bring our netmail packets to sizes that it reads, and the
// attach is 30,000 bytes.
inline std::string NewsSubject(Handshake h) {
  return h == Handshake::Fts1 ? "Our news for ifcico, from Tarnhaven, sized for ifcico's TeLink reader"
                              : "Our news for ifcico";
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
    cfg.EnableMailer = 1;   // answer mailers
    cfg.AllowHumans = 0;   // no human callers
    cfg.Zmodem8K = 1;   // ZedZap
    cfg.HandshakeMethods = 31;
    ASSERT_TRUE(WriteConfigFile(sys_ + "KZCFG.STD", cfg, &why)) << why;
    ASSERT_TRUE(SetSystemDir(sys_));
  }
  void TearDown() override {
    if (peer_) peer_->Stop();
    if (runner_ > 0) WaitChild(runner_, std::chrono::seconds(5));
    if (srv_) {
      tosstest::DropHostConnection();
      srv_.reset();
      for (const char* v : {"BrakkenServer", "BrakkenServerIP", "KZ_DISCOVERY_PORT"}) unsetenv(v);
    }
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }
  TKZConfig Config() {
    TKZConfig cfg{};
    std::string why;
    EXPECT_TRUE(ReadConfigRec(sys_ + "KZCFG.STD", cfg, &why)) << why;
    return cfg;
  }
  template <typename F>
  void EditConfig(F edit) {
    TKZConfig cfg = Config();
    edit(cfg);
    std::string why;
    ASSERT_TRUE(WriteConfigFile(sys_ + "KZCFG.STD", cfg, &why)) << why;
  }
  // A host with a netmail conference; the runner logs in to it (--host) and
  // tosses the netmail it receives there.
  void StartHost() {
    hosttest::MakeHostTestDir();  // the registry of this process and its children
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
    EditConfig([](TKZConfig& c) { c.NetmailConference = 0; });
  }
  // The subjects of the host's netmail conference.
  std::vector<std::string> HostNetmailSubjects() {
    std::vector<std::string> out;
    EXPECT_TRUE(HostLogin("test")) << std::hex << plat::GetLastError();
    for (const auto& m : tosstest::HostMessages(0)) out.emplace_back(m.hdr.Subject);
    tosstest::DropHostConnection();
    return out;
  }
  // Our stored netmail to ifcico's sysop, queued by the netmail scanner.
  void QueueNetmail(const std::string& subject, uint16_t attributes, int number, const std::string& more = "") {
    const TKZConfig cfg = Config();
    std::filesystem::create_directories(cfg.NetmailPath.str());
    sesstest::QueueStoredNetmail(cfg, cfg.NetmailPath.str() + std::to_string(number) + ".MSG", subject,
                                 "Netmail from Tarnhaven: " + subject + "\r" + more, attributes);
  }
  // Netmail entries not yet sent.
  size_t LiveNetmail() {
    size_t n = 0;
    for (const auto& r : Entries<TNetQueRec>(kNetQueueFile)) n += r.Status == kQueLive && (r.Flags & kMailSent) == 0;
    return n;
  }
  // A netmail packet of ifcico's sysop to ours, written by crashwrite, at
  // Path. Its header carries Password (by default the session password, as
  // a packer would write it: an FTS-0001 session has no other).
  void IfcicoPacketFile(const std::string& subject, const std::string& path, std::string password = "SECRET") {
    const std::string scratch = dir_ + "/crash-" + std::to_string(++crashRuns_);
    std::filesystem::create_directories(scratch);
    WriteAll(scratch + "/text.txt", "Sent by ifcico's side\n");
    pid_t p = Spawn({"/usr/bin/crashwrite", "DIR", scratch, "FROMNAME", "Grace Hopper", "FROMADDR", "1:153/7715",
                     "TONAME", "Ada Lovelace", "TOADDR", "2:280/5555", "SUBJECT", subject, "TEXT",
                     scratch + "/text.txt"},
                    dir_ + "/crashwrite.err");
    ASSERT_EQ(WaitChild(p, std::chrono::seconds(30)), 0) << ReadAll(dir_ + "/crashwrite.err");
    for (const auto& e : std::filesystem::directory_iterator(scratch))
      if (e.path().extension() == ".pkt" || e.path().extension() == ".PKT") {
        std::string pkt = ReadAll(e.path().string());
        ASSERT_GE(pkt.size(), 58u);
        password.resize(8, '\0');
        pkt.replace(26, 8, password);
        WriteAll(path, pkt);
        return;
      }
    FAIL() << "crashwrite wrote no packet";
  }
  // Such a packet in ifcico's outbound for our node with the given flavour
  // ("out", "hut" ...).
  void IfcicoPacket(const std::string& subject, const char* flavour) {
    std::filesystem::create_directories(peer_->Outbound() + ".002");
    IfcicoPacketFile(subject, peer_->Outbound() + ".002/011815b3." + flavour);
  }
  // Whether a file below Dir holds Text.
  static bool AnyFileHolds(const std::string& dir, const std::string& text) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file() && ReadAll(it->path().string()).find(text) != std::string::npos) return true;
    return false;
  }
  // Our file request directory: ROOT/PUB, for everybody, with a report template.
  void OfferFiles() {
    std::filesystem::create_directories(root_ + "/PUB");
    WriteAll(sys_ + "FREQRESP.TPL", "Request of %rsysop at %raddr\r\n%result\r\nTarnhaven\r\n");
    WriteAll(root_ + "/PUB/hello.txt", "Hello from Tarnhaven\r\n");
    TFreqDirRec r{};
    r.FileSpec.assign(root_ + "/PUB/*.*");
    r.FileArea = kFreqUseFileSpec;
    WriteAll(sys_ + kFreqDirFile, std::string(reinterpret_cast<const char*>(&r), sizeof r));
    TMagicRec m{};
    m.MagicName.assign("MAGIC1");
    m.FileSpec.assign(root_ + "/PUB/hello.txt");
    WriteAll(sys_ + kMagicFile, std::string(reinterpret_cast<const char*>(&m), sizeof m));
    EditConfig([](TKZConfig& c) {
      c.AllowWildcardRequests = 1;
      c.AllowFileRequests = 1;
      c.SendRequestReports = 1;  // File Request Report
    });
  }
  // The next case of a table afresh: a new installation and ifcico, the
  // host started, ifcico held to Hs and protected as ProtectedPeer makes it.
  // Call through ASSERT_NO_FATAL_FAILURE.
  void AfreshProtectedWithHost(IfcicoSettings& s, Handshake hs) {
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(StartHost());
    s.Options += Options(hs);
    ASSERT_NO_FATAL_FAILURE(ProtectedPeer(s));
  }
  // ifcico's node in our node book, with the password we expect from it.
  // Both sides hold the session password "SECRET"; ifcico is configured
  // with S beside it. Call through ASSERT_NO_FATAL_FAILURE.
  void ProtectedPeer(IfcicoSettings& s) {
    NodeBook("SECRET");
    s.PasswordForUs = "SECRET";
    std::string why;
    ASSERT_TRUE(peer_->Configure(s, why)) << why;
  }
  // Its packet password, when given, differs from the session password.
  void NodeBook(const std::string& password, const std::string& packetPassword = "") {
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    TNBBase nb(sys_);
    ASSERT_TRUE(nb.IsOpen);
    TNodeBookRec rec{};
    rec.Addr = StrToAddr("1:153/7715");
    rec.Sysop = "Grace Hopper";
    rec.SessionPwd = password;
    rec.PacketPwd = packetPassword;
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
    std::filesystem::create_directories(peer_->Outbound() + ".002");
    WriteAll(peer_->Outbound() + ".002/011815b3." + flavour, file + "\n");
    return file;
  }
  // ifcico, holding File for us (a flow file that deletes it once sent),
  // calls us; our side tosses what it keeps into the host. Call through
  // ASSERT_NO_FATAL_FAILURE.
  void IfcicoCallsWithFile(const std::string& file) {
    std::string why;
    std::filesystem::create_directories(peer_->Outbound() + ".002");
    WriteAll(peer_->Outbound() + ".002/011815b3.flo", "^" + file + "\n");
    ASSERT_TRUE(peer_->StartListening(why)) << why;
    StartRunner({"--answer", "--host"});
    ASSERT_TRUE(peer_->CallUs(why)) << why;
    EXPECT_EQ(peer_->WaitIfcico(std::chrono::seconds(120)), 0) << peer_->Log() << RunnerLog();
    EXPECT_EQ(WaitRunner(), 0) << RunnerLog();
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
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      const std::string name = e.path().filename().string();
      if (name.size() < 4 || name.substr(name.size() - 4) != ".LOG") continue;
      EXPECT_EQ(ReadAll(e.path().string()).find(text), std::string::npos) << e.path();
    }
  }

  // A whole session in which a new ifcico of the same directory (what a
  // killed one left stays there) calls us.
  void IfcicoCallsAgain(const IfcicoSettings& s) {
    std::string why;
    peer_ = std::make_unique<IfcicoPeer>(dir_ + "/peer");
    ASSERT_TRUE(peer_->Configure(s, why)) << why;
    ASSERT_TRUE(peer_->StartListening(why)) << why;
    StartRunner({"--answer"});
    ASSERT_TRUE(peer_->CallUs(why)) << why;
    EXPECT_EQ(peer_->WaitIfcico(std::chrono::seconds(120)), 0) << peer_->Log() << RunnerLog();
    EXPECT_EQ(WaitRunner(), 0) << RunnerLog();
  }
  // Waits until Dir holds more than a megabyte of a file (and, with Packet,
  // a whole packet beside it); false when that never came.
  static bool WaitUntilItHolds(const std::string& dir, bool packet) {
    for (int i = 0; i < 24000; ++i) {
      bool pkt = !packet, partial = false;
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
           it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        pkt = pkt || StrUpCase(it->path().extension().string()) == ".PKT";
        partial = partial || kztest::SizeOrZero(it->path()) > (1u << 20);
      }
      if (pkt && partial) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Kills the calling ifcico (or, with Line, the connection it calls over)
  // once Dir holds that; false when that never came.
  bool KillIfcicoOnceItHolds(const std::string& dir, bool packet, bool line = false) {
    if (!WaitUntilItHolds(dir, packet)) return false;
    if (line)
      peer_->KillLine(std::chrono::seconds(120));
    else
      peer_->KillIfcico();
    return true;
  }
  // Our netmail that attaches a file of Bytes, and a plain netmail beside
  // it; the attached file's path.
  std::string QueueAttachAndNetmail(const std::string& bytes) {
    const std::string file = Config().EchoOutPath.str() + "attach.bin";
    WriteAll(file, bytes);
    QueueNetmail(file, kAttrFileAttached, 1);
    QueueNetmail("Plain netmail beside the attach", 0, 2);
    return file;
  }
  // File queue entries not yet sent.
  size_t LiveFiles() {
    size_t n = 0;
    for (const auto& r : Entries<TFatQueRec>(kFatQueueFile)) n += r.Status == kQueLive;
    return n;
  }

  std::string dir_, root_, sys_;
  std::unique_ptr<IfcicoPeer> peer_;
  std::unique_ptr<hosttest::LocalServer> srv_;
  pid_t runner_ = 0;
  int crashRuns_ = 0;
};

}  // namespace ifcicotest

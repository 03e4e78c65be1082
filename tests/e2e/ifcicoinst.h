// The installation that kzonline's runs against Debian's ifcico share: qoserver,
// a kzinit ROOT with our identity 2:280/5555, ifcico's node 1:153/7715 in the
// compiled nodelist and in the node book with the session password, two mailer
// lines each on its own standalone virtual modem, and ifcico configured in a
// scratch directory. Derived fixtures start kzonline their way.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cfglib.h"
#include "common/datelib.h"
#include "common/ftnaddr.h"
#include "common/isam/filer.h"
#include "common/qscanlib.h"
#include "common/querecs.h"
#include "common/semalib.h"
#include "common/strlib.h"
#include "databases/nbdb.h"
#include "databases/nlfind.h"
#include "databases/nlwrite.h"
#include "ftn/bundlib.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "mailer/tests/ifcicopeer.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "tests/e2e/kzonlineinst.h"
#include "tests/support/kztest.h"
#include "tests/support/mailenv.h"

namespace ifcicoinst {

namespace fs = std::filesystem;
using kzonlineinst::WaitPath;

inline constexpr const char* kPassword = "SECRET";
inline constexpr const char* kIfcicoAddr = "1:153/7715";
inline constexpr const char* kOurAddr = "2:280/5555";
inline constexpr const char* kIfcicoPhone = "5550199";
inline constexpr int32_t kNetConf = 1;
// The host seed's file echo FARFILES: file area 1, stored in areas/farfiles
// below the host's files (a fixture's AreaDir), appended to the seed (ExtraSeed).
inline constexpr const char* kFarFilesSeed = R"(,
  "file_groups": [{"number": 0, "name": "Files"}],
  "file_areas": [{"number": 1, "name": "Far Side files", "dir": "areas/farfiles", "group": 0}])";

// Some file below DIR holds TEXT.
inline bool AnyFileHolds(const std::string& dir, const std::string& text) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && kztest::ReadFile(it->path().string()).find(text) != std::string::npos) return true;
  return false;
}

class IfcicoInstallation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ifcicotest::PeerInstalled()) GTEST_SKIP() << "ifcico or socat missing (scripts/deps.sh installs them)";
    ASSERT_NO_FATAL_FAILURE(kzonlineinst::ForgetOnlineSettings());
    inst_.SeedExtra = kzonlineinst::VmodemLinesSeed({"Mailer line 1", "Mailer line 2"}) + ExtraSeed();
    ASSERT_TRUE(inst_.Start()) << inst_.Why();
    for (int node : {1, 2}) {
      ASSERT_NO_FATAL_FAILURE(kzonlineinst::SetLineValue(node, "QOModemProfile", 1));
      // Nothing scans here: the event start does not wait for scanners.
      ASSERT_NO_FATAL_FAILURE(kzonlineinst::SetLineValue(node, "NetScanWaitSecs", 0));
      ASSERT_NO_FATAL_FAILURE(kzonlineinst::SetLineValue(node, "EchoScanWaitSecs", 0));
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
    for (auto* m : {&modem1_, &modem2_}) kzonlineinst::StopChild(*m, 5000);
    if (answerer_ > 0) {
      ::kill(answerer_, SIGTERM);
      ifcicotest::WaitChild(answerer_, std::chrono::seconds(5));
    }
    if (peer_) peer_->Stop();
  }

  // More members of the host's seed (each after a comma), for a derived fixture.
  virtual std::string ExtraSeed() const { return std::string(); }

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
    cfg.EnableMailer = 1;   // mailers are answered
    cfg.AllowHumans = 1;   // and humans
    cfg.Zmodem8K = 1;   // ZedZap
    cfg.TransferLogs = 1;  // transfer logs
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

  // ifcico's outbound flags in the node book: those of its bundles and of
  // its TIC files.
  void NodeFlags(uint16_t mail, uint16_t tic) {
    TNBBase nb(inst_.Sys() + "/");
    ASSERT_TRUE(nb.IsOpen);
    TNodeBookRec rec{};
    const int32_t ref = nb.FindNode(kIfcicoAddr, rec);
    ASSERT_GT(ref, 0);
    rec.MailFlags = mail;
    rec.TicFlags = tic;
    ASSERT_EQ(nb.ChangeNode(ref, rec), ref);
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
    hosttest::RunResult r = hosttest::RunProgram(
        {"/usr/bin/env", "-C", inst_.Root(), std::string(KZ_BIN_DIR) + "/kznet", "/SCAN"}, inst_.Env(), 60000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  // ifcico's hold mail for us: a netmail packet (subject SUBJECT) and a 4 KiB
  // echo bundle 0000abcd.mo0 named in its flow file.
  void IfcicoHoldMail(const std::string& subject) {
    const std::string out = peer_->Outbound() + ".002";
    fs::create_directories(out);
    hosttest::RunResult mk = hosttest::RunProgram(
        {std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt", out + "/011815b3.out", kIfcicoAddr, kOurAddr,
         "--subject", subject, "net:Ada Lovelace:1"},
        {}, 30000);
    ASSERT_EQ(mk.exitCode, 0) << mk.output;
    const std::string bundle = peer_->Dir() + "/pub/0000abcd.mo0";
    kztest::WriteFile(bundle, std::string(4096, 'B'));
    kztest::WriteFile(out + "/011815b3.flo", bundle + "\n");
  }

  // ifcico answering under socat on a loopback port (once, or each call with
  // EVERYCALL); the port, once socat listens there.
  int StartAnswerer(bool everyCall = false) {
    answerer_ = ifcicotest::Spawn({ifcicotest::kSocat, std::string("TCP-LISTEN:0,bind=127.0.0.1,reuseaddr") +
                                                           (everyCall ? ",fork" : ""),
                                   std::string("EXEC:") + ifcicotest::kIfcico + " -I " + peer_->Config() + " -r0"},
                                  scratch_.path() + "/socat.err");
    EXPECT_GT(answerer_, 0);
    const int port = ifcicotest::WaitListeningPort(answerer_);
    EXPECT_GT(port, 0) << "socat did not listen: " << kztest::ReadFile(scratch_.path() + "/socat.err");
    return port;
  }

  // A crash poll of ifcico for line 2, as the queue scanner queues it.
  void QueuePollOfLine2() {
    TQueScanner s(inst_.Sys() + "/", cfg_);
    s.Lookup = nullptr;
    ASSERT_TRUE(s.QueuePoll(2, StrToAddr(kIfcicoAddr), false, true, false, false, false));
  }

  // A file NAME holding BYTES in the installation's files folder, queued for
  // ifcico as the file queue holds an attach.
  void QueueFileForIfcico(const std::string& name, const std::string& bytes) {
    fs::create_directories(Abs(cfg_.FilesPath.str()));
    const std::string path = Abs(cfg_.FilesPath.str()) + name;
    kztest::WriteFile(path, bytes);
    TFatQueRec r{};
    r.Dest = StrToAddr(kIfcicoAddr);
    r.Files.assign(path);
    r.EntryDate = NowDosStamp();
    r.Mark = kQueMark;
    EXPECT_TRUE(AddFatQueEntry(r, nullptr)) << path;
  }

  // Line 1's modem, and line 2's dialling ifcico's nodelist phone to PORT.
  void StartModemsDialing(int port) {
    ASSERT_GT(StartModem(modem1_, "modem1"), 0);
    ASSERT_GT(StartModem(modem2_, "modem2", {"--dial", std::string(kIfcicoPhone) + "=" + std::to_string(port)}), 0);
  }

  // The packets in ifcico's inbound that carry the netmail SUBJECT.
  size_t NetmailsAtIfcico(const std::string& subject) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec) && StrUpCase(it->path().extension().string()) == ".PKT" &&
          kztest::ReadFile(it->path().string()).find(subject + '\0') != std::string::npos)
        ++n;
    return n;
  }

  // ifcico calling PORT on loopback; its exit code (-1 when it did not end in time).
  int IfcicoCalls(int port, std::chrono::seconds limit) {
    pid_t ifcico = ifcicotest::Spawn({ifcicotest::kIfcico, "-I", peer_->Config(), "-a",
                                            "127.0.0.1:" + std::to_string(port),
                                            ifcicotest::IfcicoPeer::NodeDomain(kOurAddr)},
                                           scratch_.path() + "/ifcico.err");
    EXPECT_GT(ifcico, 0);
    return ifcico > 0 ? ifcicotest::WaitChild(ifcico, limit) : -1;
  }

  // Starts a standalone virtual modem linked at ROOT/NAME that rings briefly;
  // its listening port.
  int StartModem(std::unique_ptr<hosttest::Child>& modem, const std::string& name,
                 const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--ring-ms", "500"};
    args.insert(args.end(), extra.begin(), extra.end());
    return kzonlineinst::StartVmodem(inst_, modem, name, args);
  }

  // A private runtime directory: the running-copy check of another test's
  // kzonline does not see this one.
  std::string RuntimeDir() { return kzonlineinst::PrivateRuntimeDir(scratch_.path()); }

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
  std::unique_ptr<hosttest::Child> modem1_, modem2_;
  pid_t answerer_ = 0;
  int posted_ = 0;
};

}  // namespace ifcicoinst

// The fixtures of the kzonline tests against Debian's ifcico: qoserver, a
// kzinit ROOT with our identity 2:280/5555, ifcico's node 1:153/7715 in the
// compiled nodelist and in the node book with the session password, each
// line on its own standalone virtual modem (KzonlineIfcico); the file echo
// FARFILES in the host's file area 1 with ifcico linked (KzonlineHostFiles);
// a relay that holds a call still while mail is queued (KzonlineMailDuringCall).
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/attrlib.h"
#include "common/datelib.h"
#include "common/strlib.h"
#include "ftn/bundlib.h"
#include "ftn/eventlib.h"
#include "ftn/kzquelib.h"
#include "ftn/pktlib.h"
#include "hostclient/qosrvsite.h"
#include "mailer/tests/sessfiles.h"
#include "tests/e2e/ifcicoinst.h"
#include "tests/e2e/ifcicorelay.h"
#include "tests/support/kztest.h"

namespace kzonlineifcico {


namespace fs = std::filesystem;
using hosttest::RunResult;
using namespace ifcicoinst;
using ifcicorelay::Relay;

inline const std::string& kWork = mailenv::WorkRoot();

// Waits until the child's output holds TEXT at or after FROM.
inline bool WaitAfter(hosttest::Child& c, const std::string& text, size_t from, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (c.Output().find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    c.WaitFor("\x01never\x01", 200);  // reads what came meanwhile
  }
}

// The descriptors of process PID open on the device that LINK points to.
inline int OpenOn(pid_t pid, const std::string& link) {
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

class KzonlineIfcico : public IfcicoInstallation {
 protected:
  void SetUp() override {
    (void)kWork;
    IfcicoInstallation::SetUp();
  }
  void TearDown() override {
    if (online_) {
      online_->Kill();
      online_->Finish(5000);
    }
    IfcicoInstallation::TearDown();
  }

  // File requests answered from the request table R, and ifcico's next call
  // to us asks for WHAT (its request file for our node).
  void IfcicoRequests(const TFreqDirRec& r, const std::string& what) {
    kztest::WriteFile(inst_.Sys() + "/" + kFreqDirFile, std::string(reinterpret_cast<const char*>(&r), sizeof r));
    TKZConfig cfg = cfg_;
    std::string why;
    ASSERT_TRUE(ReadConfigRec(inst_.Sys() + "/KZCFG.STD", cfg, &why)) << why;
    cfg.AllowFileRequests = 1;
    ASSERT_TRUE(WriteConfigFile(inst_.Sys() + "/KZCFG.STD", cfg, &why)) << why;
    fs::create_directories(peer_->Outbound() + ".002");
    kztest::WriteFile(peer_->Outbound() + ".002/011815b3.req", what + "\n");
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
    std::map<std::string, std::string> env = inst_.Env();
    env["XDG_RUNTIME_DIR"] = RuntimeDir();
    online_ = std::make_unique<hosttest::Child>(kzonlineinst::OnlineArgv(inst_, {"--headless"}), env);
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

  std::unique_ptr<hosttest::Child> online_;
  std::string output_;
};

// The file echo FARFILES, stored in the host's file area 1, with ifcico's
// node linked; what kztic hatches into it.
class KzonlineHostFiles : public KzonlineIfcico {
 protected:
  std::string ExtraSeed() const override { return kFarFilesSeed; }
  void SetUp() override {
    KzonlineIfcico::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(AreaDir());
  }
  std::string AreaDir() const { return inst_.Root() + "/../data/files/areas/farfiles/"; }

  void Db(const std::vector<std::string>& args) {
    const RunResult r = inst_.DbTool(args);
    ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(args) << r.output;
  }
  // NAME with BYTES hatched into FARFILES by kztic: stored in the host's file
  // area, its TIC queued for ifcico.
  void Hatch(const std::string& name, const std::string& bytes) {
    const std::string src = scratch_.path() + "/hatch/" + name;
    fs::create_directories(scratch_.path() + "/hatch");
    kztest::WriteFile(src, bytes);
    const std::string dir = Abs(cfg_.TicsInPath.str()) + "/HATCH/";
    fs::create_directories(dir);
    kztest::WriteFile(dir + "H" + std::to_string(++hatched_) + ".TIC",
                      "HATCH\r\nAREA FARFILES\r\nFILE " + src + "\r\nDESC Hatched " + name + "\r\n");
    const RunResult r = hosttest::RunProgram(
        {"/usr/bin/env", "-C", inst_.Root(), std::string(KZ_BIN_DIR) + "/kztic", "TICS"}, inst_.Env(), 60000);
    ASSERT_EQ(r.exitCode, 0) << r.output << kztest::ReadFile(inst_.Path("KZTIC.LOG"));
    ASSERT_EQ(kztest::ReadFile(AreaDir() + name), bytes) << kztest::ReadFile(inst_.Path("KZTIC.LOG"));
  }
  std::vector<TFatQueRec> FatEntries() {
    const std::string data = kztest::ReadFile(inst_.Sys() + "/" + kFatQueueFile);
    std::vector<TFatQueRec> out(data.size() / sizeof(TFatQueRec));
    if (!out.empty()) std::memcpy(static_cast<void*>(out.data()), data.data(), out.size() * sizeof(TFatQueRec));
    return out;
  }
  // The queue entry of the TIC that announces NAME.
  TFatQueRec EntryOf(const std::string& name) {
    for (const TFatQueRec& r : FatEntries())
      if (r.Files.str().find("\\" + name) != std::string::npos) return r;
    ADD_FAILURE() << "no queue entry names " << name;
    return TFatQueRec{};
  }
  // The TICs in ifcico's inbound that announce NAME.
  int TicsAnnouncing(const std::string& name) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      n += it->is_regular_file() && StrUpCase(it->path().extension().string()) == ".TIC" &&
           kztest::ReadFile(it->path().string()).find("File " + name + "\r\n") != std::string::npos;
    return n;
  }
  // ifcico calls line 1 and ends well; the line waits again. Line 1's log of
  // the call.
  std::string IfcicoCallsWell(int port) {
    const std::string logBefore = kztest::ReadFile(inst_.Path("KZW1.LOG"));
    const size_t before = online_->Output().size();
    EXPECT_EQ(IfcicoCalls(port, std::chrono::seconds(120)), 0)
        << peer_->Log() << kztest::ReadFile(inst_.Path("KZW1.LOG"));
    EXPECT_TRUE(LineLogged("[1] ", "CONNECT", before, 30000)) << online_->Output();
    const size_t connected = online_->Output().find("CONNECT", before);
    EXPECT_TRUE(LineLogged("[1] ", "Waiting for call", connected, 60000)) << online_->Output();
    return kztest::ReadFile(inst_.Path("KZW1.LOG")).substr(logBefore.size());
  }

  // The echo FARECHO (conference 2) with ifcico's node linked.
  void LinkEcho() {
    Db({"echoes", "add", "FARECHO", "conf=2"});
    Db({"links", "add", kIfcicoAddr, "FARECHO"});
  }
  // A message posted in FARECHO and scanned out by kzmail SCAN: the bundle
  // it queued for ifcico, as its name and bytes.
  std::pair<std::string, std::string> ScanEcho(const std::string& subject) {
    std::set<std::string> before;
    for (const TMailQueRec& r : MailEntries()) before.insert(r.BundleName.str());
    const std::string text = scratch_.path() + "/post.txt";
    kztest::WriteFile(text, "Echomail for the far side: " + subject + "\n");
    RunResult r = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/qohost", "post", "2", text, "--from", "Ada Lovelace",
                                        "--to", "All", "--subject", subject},
                                       inst_.Env(), 30000);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    r = inst_.Mail({"SCAN"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    for (const TMailQueRec& q : MailEntries()) {
      if (q.Status != kQueLive || !(q.Dest == StrToAddr(kIfcicoAddr)) || before.count(q.BundleName.str())) continue;
      const std::string path = Abs(MailBundlePath(AddBackSlash(cfg_.EchoOutPath.str()), q));
      return {q.BundleName.str(), kztest::ReadFile(path)};
    }
    ADD_FAILURE() << "no bundle queued for ifcico:\n" << r.output;
    return {};
  }
  std::vector<TMailQueRec> MailEntries() {
    const std::string data = kztest::ReadFile(inst_.Sys() + "/" + kMailQueueFile);
    std::vector<TMailQueRec> out(data.size() / sizeof(TMailQueRec));
    if (!out.empty()) std::memcpy(static_cast<void*>(out.data()), data.data(), out.size() * sizeof(TMailQueRec));
    return out;
  }
  // The event's limits at their lowest: one busy signal, one failed dial and
  // one failed session end a poll, and a poll is unreliable at its first
  // counted failure; with the limits of both, three dial attempts.
  void LowLimits() {
    TEventRec ev{};
    ASSERT_TRUE(ReadEventRec(0, ev));
    ASSERT_EQ(ev.EventNr, 0);
    ev.BusyRedials = ev.TimeoutRedials = ev.BadConnRedials = ev.UnreliableLimit = 1;
    ASSERT_TRUE(WriteEventRec(ev));
  }
  // The event's limit of failed sessions in a row: at N the poll ends.
  void SessionErrorLimit(uint16_t n) {
    TEventRec ev{};
    ASSERT_TRUE(ReadEventRec(0, ev));
    ASSERT_EQ(ev.EventNr, 0);
    ev.BadConnRedials = n;
    ASSERT_TRUE(WriteEventRec(ev));
  }
  // A crash netmail to ifcico's sysop written by kzsend (SUBJECT; with
  // ATTACH, that file attached and named in the subject) and queued by
  // kznet /SCAN, which queues a poll for it as for any crash mail.
  void CrashNetmail(const std::string& subject, const std::string& attach = "") {
    const std::string text = scratch_.path() + "/crash.txt";
    kztest::WriteFile(text, "Crash netmail: " + subject + "\n");
    RunResult r = hosttest::RunProgram({"/usr/bin/env", "-C", inst_.Root(), std::string(KZ_BIN_DIR) + "/kzsend",
                                        kIfcicoAddr, "/D", "Grace Hopper", "/S", attach.empty() ? subject : attach,
                                        "/M", text, "/F", attach.empty() ? "CP" : "CA"},
                                       inst_.Env(), 30000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // A line holds the queue (exit 5) only until its session has settled the
    // netmail it packed: the scan is run again until it is free.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    do {
      r = hosttest::RunProgram({"/usr/bin/env", "-C", inst_.Root(), std::string(KZ_BIN_DIR) + "/kznet", "/SCAN"},
                               inst_.Env(), 60000);
      if (r.exitCode != 5) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // Whole copies of BYTES in ifcico's inbound.
  size_t CopiesAtIfcico(const std::string& bytes) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      n += it->is_regular_file(ec) && kztest::SizeOrZero(it->path()) == bytes.size() &&
           kztest::ReadFile(it->path().string()) == bytes;
    return n;
  }
  // Both lines' modems dial ifcico's nodelist phone to PORT.
  void ModemsDial(int port) {
    const std::vector<std::string> dial = {"--dial", std::string(kIfcicoPhone) + "=" + std::to_string(port)};
    ASSERT_GT(StartModem(modem1_, "modem1", dial), 0);
    ASSERT_GT(StartModem(modem2_, "modem2", dial), 0);
  }
  // The poll of 1:153/7715 ended Sent, and no line logged what ends a poll
  // for good.
  void PollEndedSentNeverExhausted() {
    bool sent = false;
    for (const TPollQueRec& e : Polls()) {
      if (!(e.Addr == StrToAddr(kIfcicoAddr))) continue;
      sent |= (e.Flags & kPollSent) != 0;
      EXPECT_EQ(e.Flags & (kPollMaxDials | kPollBadNode), 0) << "an exhausted poll stays";
    }
    EXPECT_TRUE(sent) << output_;
    for (const char* never : {"Too Many ", "Unreliable Poll", "Dial Attempts Exhausted"})
      EXPECT_EQ(output_.find(never), std::string::npos) << never << "\n" << output_;
  }

  // What keeps the poll of 1:153/7715 from its limits: live, neither
  // exhausted, bad nor sent, no failure and no dial attempt on record, and
  // pollshow's row says the same.
  void PollUncounted() {
    int found = 0;
    for (const TPollQueRec& e : Polls()) {
      if (!(e.Addr == StrToAddr(kIfcicoAddr)) || e.Status != kQueLive) continue;
      ++found;
      EXPECT_EQ(e.Flags & (kPollMaxDials | kPollBadNode | kPollSent | kPollBadPwd), 0);
      EXPECT_EQ(e.DialAttempts, 0);
      EXPECT_EQ(e.Cycle58 + e.Cycle60 + e.Cycle64, 0);
      EXPECT_EQ(e.Busy + e.NoConnect + e.TimeOut + e.Failures + e.FailuresBH, 0);
    }
    EXPECT_EQ(found, 1);
    const RunResult r = hosttest::RunProgram(
        {"/usr/bin/env", "-C", inst_.Root(), std::string(KZ_BIN_DIR) + "/pollshow", kIfcicoAddr}, inst_.Env(), 30000);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const size_t at = r.output.find(kIfcicoAddr);
    ASSERT_NE(at, std::string::npos) << r.output;
    const size_t bol = r.output.rfind('\n', at);
    std::istringstream row(r.output.substr(bol == std::string::npos ? 0 : bol + 1));
    int status = -9, line = -9, da = -1, bs = -1, nc = -1, to = -1, bh = -1;
    std::string flags;
    row >> status >> line >> flags >> da >> bs >> nc >> to >> bh;
    EXPECT_EQ(status, 0) << r.output;
    EXPECT_EQ(flags.find_first_of("SBM"), std::string::npos) << r.output;
    EXPECT_EQ(std::vector<int>({da, bs, nc, to, bh}), std::vector<int>(5, 0)) << r.output;
  }
  // Where the first line of LINE's log after FROM that holds TEXT ends; npos
  // when none came within TIMEOUTMS.
  size_t LoggedAt(const std::string& line, const std::string& text, size_t from, int timeoutMs) {
    if (!LineLogged(line, text, from, timeoutMs)) return std::string::npos;
    const std::string out = online_->Output();
    for (size_t at = out.find(line, from); at != std::string::npos; at = out.find(line, at + 1)) {
      const size_t eol = out.find('\n', at);
      if (eol != std::string::npos && out.substr(at, eol - at).find(text) != std::string::npos) return eol + 1;
    }
    return std::string::npos;
  }
  // The bytes of the file NAME in ifcico's inbound (empty when none).
  std::string AtIfcico(const std::string& name) {
    const std::string path = ifcicotest::FindNoCase(peer_->Inbound(), name);
    return path.empty() ? std::string() : kztest::ReadFile(path);
  }

  // Within TIMEOUTMS ifcico holds one file that announces NAME (a TIC, by
  // whatever name ifcico gave it).
  bool AnnouncedAtIfcico(const std::string& name, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int n = 0;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        n += it->is_regular_file(ec) &&
             kztest::ReadFile(it->path().string()).find("File " + name + "\r\n") != std::string::npos;
      if (n == 1) return true;
      if (n > 1 || std::chrono::steady_clock::now() >= end) return false;
      online_->WaitFor("\x01never\x01", 200);
    }
  }

  // A crash netmail for line 2's poll with BYTES attached as FILESPATH/LOST.BIN,
  // whose file is then taken away; the attached file's path.
  std::string NetmailWithLostAttach(const std::string& bytes) {
    const std::string path = Abs(cfg_.FilesPath.str()) + "LOST.BIN";
    fs::create_directories(Abs(cfg_.FilesPath.str()));
    kztest::WriteFile(path, bytes);
    QueuePollOfLine2();
    CrashNetmail("", path);
    EXPECT_TRUE(fs::remove(path));
    return path;
  }

  int hatched_ = 0;
};

// The processes below PID: its children, theirs and so on.
inline std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> out;
  for (pid_t c : ifcicotest::IfcicoPeer::ChildrenOf(pid)) {
    out.push_back(c);
    for (pid_t d : Descendants(c)) out.push_back(d);
  }
  return out;
}

// Processes stopped (SIGSTOP) until Resume or the end of the scope.
class HeldStill {
 public:
  explicit HeldStill(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t p : pids_) ::kill(p, SIGSTOP);
  }
  ~HeldStill() { Resume(); }
  void Resume() {
    for (pid_t p : pids_) ::kill(p, SIGCONT);
    pids_.clear();
  }
  HeldStill(const HeldStill&) = delete;
  HeldStill& operator=(const HeldStill&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Mail for ifcico queued while a call with it runs, after the call's list
// was made: each kind on its own, with nothing queued after it, in calls of
// ours on two lines and in calls ifcico makes to us. A relay holds the call
// still, both ways, in the middle of a transfer while the mail is queued.
// ifcico's mail flags are Crash for its TICs and bundles and keep sent
// bundles (neither KillFile nor Trunc), as an uplink's may be.
class KzonlineMailDuringCall : public KzonlineHostFiles {
 protected:
  static constexpr size_t kBig = 4u << 20;
  static constexpr size_t kPauseAt = 1u << 20;
  static constexpr const char* kAgain = "Mail for 1:153/7715 was queued during the call: its polls stay";

  void SetUp() override {
    KzonlineHostFiles::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Db({"--file", "echoes", "add", "FARFILES", "area=1", "net=FIDONET"});
    Db({"--file", "links", "add", kIfcicoAddr, "FARFILES"});
    LinkEcho();
    ASSERT_NO_FATAL_FAILURE(NodeFlags(kMailCrash, kMailCrash));
  }

  // One kind of mail: queues it, and says when it is at ifcico, once.
  struct Kind {
    std::string what;
    std::function<void()> queue;
    std::function<bool()> arrivedOnce;
  };
  // A hatch, an echomail bundle and a crash netmail, named after ROUND, each
  // with the poll its tool (kztic, kzmail, kznet) queues for it.
  std::vector<Kind> Kinds(int round) {
    const std::string n = std::to_string(round);
    auto bundle = std::make_shared<std::string>();
    const std::string hatched = "DURING" + n + ".BIN", bytes = sesstest::Pattern(30000, 40 + round);
    const std::string subject = "Netmail during call " + n;
    return {
        {"a hatch", [=, this] { Hatch(hatched, bytes); },
         [=, this] { return AtIfcico(hatched) == bytes && TicsAnnouncing(hatched) == 1; }},
        {"an echomail bundle", [=, this] { *bundle = ScanEcho("Echomail during call " + n).second; },
         [=, this] { return !bundle->empty() && CopiesAtIfcico(*bundle) == 1; }},
        {"a crash netmail", [=, this] { CrashNetmail(subject); },
         [=, this] { return NetmailsAtIfcico(subject) == 1; }},
    };
  }

  // A file of kBig bytes queued for ifcico (sent in the next call of either
  // side); its bytes.
  std::string QueueBig(const std::string& name, int seed) {
    std::string bytes = sesstest::Pattern(kBig, seed);
    QueueFileForIfcico(name, bytes);
    return bytes;
  }
  // A crash poll of ifcico for any line, as the queue scanner queues it.
  void QueuePollOfAnyLine() {
    TQueScanner s(inst_.Sys() + "/", cfg_);
    s.Lookup = nullptr;
    ASSERT_TRUE(s.QueuePoll(0, StrToAddr(kIfcicoAddr), false, false, false, true, false));
  }
  // True when FN holds within TIMEOUTMS.
  bool Eventually(const std::function<bool()>& fn, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (fn()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      online_->WaitFor("\x01never\x01", 200);
    }
  }
  // No poll of ifcico is live: no line can call it until mail asks again.
  bool NoPollLeft() {
    for (const TPollQueRec& e : Polls())
      if (e.Addr == StrToAddr(kIfcicoAddr) && e.Status == kQueLive) return false;
    return true;
  }
  // While RELAY holds the call still (armed before it came), K is queued;
  // then the call goes on.
  void QueueWhileHeld(Relay& relay, const Kind& k) {
    ASSERT_TRUE(relay.WaitCutReached(std::chrono::seconds(180)))
        << "the call never reached its transfers:\n" << online_->Output() << peer_->Log();
    k.queue();
    relay.Release();
  }
  // After the call that was running when K came (its output from FROM; LINE:
  // the line that says so, "] " for any): K gets the next call, which brings
  // it to ifcico, and that call, which delivers all there is with nothing
  // new meanwhile, leaves no poll, so no line calls again. Where that call's
  // output ends.
  size_t NextCallCarries(const std::string& line, size_t from, const Kind& k) {
    size_t at = LoggedAt(line, kAgain, from, 180000);
    EXPECT_NE(at, std::string::npos) << k.what << " got no poll after the call:\n" << online_->Output();
    if (at == std::string::npos) return std::string::npos;
    at = LoggedAt(line, "Calling " + std::string(kIfcicoPhone), at, 60000);
    EXPECT_NE(at, std::string::npos) << online_->Output();
    if (at == std::string::npos) return std::string::npos;
    at = LoggedAt(line, "Cost of Call To 1:153/7715 is ", at, 180000);
    EXPECT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
    if (at == std::string::npos) return std::string::npos;
    EXPECT_TRUE(Eventually(k.arrivedOnce, 60000)) << k.what << "\n" << peer_->Log() << online_->Output();
    EXPECT_TRUE(NoPollLeft()) << online_->Output();
    EXPECT_EQ(online_->Output().find(kAgain, at), std::string::npos) << online_->Output();
    return at;
  }
  // Calls of ifcico so far.
  size_t CallsMade() {
    size_t n = 0;
    const std::string out = online_->Output();
    for (size_t at = out.find("Cost of Call To 1:153/7715 is "); at != std::string::npos;
         at = out.find("Cost of Call To 1:153/7715 is ", at + 1))
      ++n;
    return n;
  }
  // The lines' modems dial ifcico's nodelist phone to PORT; line 1's
  // listening port.
  int ModemsDialing(int port) {
    const std::vector<std::string> dial = {"--dial", std::string(kIfcicoPhone) + "=" + std::to_string(port)};
    const int listening = StartModem(modem1_, "modem1", dial);
    EXPECT_GT(listening, 0);
    EXPECT_GT(StartModem(modem2_, "modem2", dial), 0);
    return listening;
  }
  void NothingEndedAPoll() {
    for (const char* never : {"Too Many ", "Unreliable Poll", "Dial Attempts Exhausted", "Session Failed", "! Mail for"})
      EXPECT_EQ(output_.find(never), std::string::npos) << never << "\n" << output_;
  }
};

}  // namespace kzonlineifcico

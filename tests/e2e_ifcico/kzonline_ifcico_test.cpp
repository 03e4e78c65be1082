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
//   - a caller that sends ESC ESC is handed to the front-end stand-in;
//   - files of the host's file area: a file hatched into a file echo reaches
//     ifcico once, whole, with its TIC behind it; a hatched file whose stored
//     copy is gone is passed over, its TIC waits, and the session succeeds
//     until the file is back; a file ifcico requests from a host file area
//     is sent.
// Every run ends on SIGTERM with exit 0, and no .LOG holds the password.
// (kzonline_headless_test has the start without --headless.)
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

namespace {

namespace fs = std::filesystem;
using hosttest::RunResult;
using namespace ifcicoinst;
using ifcicorelay::Relay;

const std::string& kWork = mailenv::WorkRoot();

// Waits until the child's output holds TEXT at or after FROM.
bool WaitAfter(hosttest::Child& c, const std::string& text, size_t from, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (c.Output().find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    c.WaitFor("\x01never\x01", 200);  // reads what came meanwhile
  }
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

TEST_F(KzonlineIfcico, IfcicoCallsLineOne) {
  IfcicoHoldMail("From the far side");
  ASSERT_FALSE(HasFatalFailure());
  HostNetmail("Held for the far side");

  const int port = StartModem(modem1_, "modem1");
  ASSERT_GT(port, 0);
  StartModem(modem2_, "modem2");
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(IfcicoCalls(port, std::chrono::seconds(120)), 0)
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
  // Our held netmail is in ifcico's inbound, in a packet that names this
  // mailer: product code 0x111, revision 3.0.
  EXPECT_TRUE(AnyFileHolds(peer_->Inbound(), "Held for the far side")) << peer_->Log() << online_->Output();
  std::vector<std::string> kinds;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || kztest::ReadFile(it->path().string()).find("Held for the far side") == std::string::npos)
      continue;
    TPktHeader hdr{};
    int64_t size = 0;
    bool hasMsg = false;
    ASSERT_EQ(ReadPktHeader(it->path().string(), hdr, size, hasMsg), 0) << it->path();
    kinds.push_back(PktTypeStr(hdr));
  }
  EXPECT_EQ(kinds, std::vector<std::string>{"FTSC Code 0111 Rev 3.0 Type 2+"});
  StopOnline();
}

TEST_F(KzonlineIfcico, APollOnLineTwoDialsIfcico) {
  HostNetmail("Polled to the far side");
  // ifcico asks us for a file in its batch: our last batch answers it, and
  // ends with the closing "OO" before the line hangs up, so ifcico counts the
  // session good and does not ask again.
  {
    fs::create_directories(inst_.Root() + "/PUB");
    kztest::WriteFile(inst_.Root() + "/PUB/hello.txt", "Hello from Tarnhaven\r\n");
    TFreqDirRec r{};
    r.FileSpec.assign(inst_.Root() + "/PUB/*.*");
    r.FileArea = kFreqUseFileSpec;
    kztest::WriteFile(inst_.Sys() + "/" + kFreqDirFile, std::string(reinterpret_cast<const char*>(&r), sizeof r));
    TKZConfig cfg = cfg_;
    std::string why;
    ASSERT_TRUE(ReadConfigRec(inst_.Sys() + "/KZCFG.STD", cfg, &why)) << why;
    cfg.AllowFileRequests = 1;
    ASSERT_TRUE(WriteConfigFile(inst_.Sys() + "/KZCFG.STD", cfg, &why)) << why;
    fs::create_directories(peer_->Outbound() + ".002");
    kztest::WriteFile(peer_->Outbound() + ".002/011815b3.req", "hello.txt\n");
  }
  // ifcico answers on a loopback port, which line 2's modem dials for the
  // nodelist phone.
  const int ifPort = StartAnswerer();
  ASSERT_GT(answerer_, 0);
  ASSERT_NO_FATAL_FAILURE(StartModemsDialing(ifPort));
  ASSERT_NO_FATAL_FAILURE(QueuePollOfLine2());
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
  EXPECT_FALSE(ifcicotest::FindNoCase(peer_->Inbound(), "hello.txt").empty()) << peer_->Log() << online_->Output();
  EXPECT_NE(peer_->Log().find("1 of 1 calls, maxrc=0"), std::string::npos)
      << peer_->Log() << kztest::ReadFile(inst_.Path("KZW2.LOG"));
  EXPECT_FALSE(fs::exists(peer_->Outbound() + ".002/011815b3.req")) << "ifcico asks again:\n" << peer_->Log();
  const std::string log2 = kztest::ReadFile(inst_.Path("KZW2.LOG"));
  EXPECT_NE(log2.find("Cost of Call To 1:153/7715 is "), std::string::npos) << log2;
  // The fixed mask: the log tells nothing of the password, not even its length.
  EXPECT_NE(log2.find("Expected Password : \"********\""), std::string::npos) << log2;
  const std::string xfer = kztest::ReadFile(inst_.Path("XFERMAIL.LOG"));
  EXPECT_NE(xfer.find(".PKT"), std::string::npos) << xfer;
  StopOnline();
}

// kzonline is killed while ifcico's big file is on its way, after ifcico's
// netmail packet arrived whole: nothing tossed it yet, and ifcico counts it
// sent. When kzonline starts again, the line tosses it into the host before it
// waits for calls; the host holds the netmail once, and the next call of
// ifcico brings the rest.
TEST_F(KzonlineIfcico, WhatAKilledLineReceivedWholeIsTossedWhenItStartsAgain) {
  IfcicoHoldMail("Arrived before the kill");
  ASSERT_FALSE(HasFatalFailure());
  const std::string big = peer_->Dir() + "/pub/big.bin";
  kztest::WriteFile(big, std::string(32u << 20, 'Z'));
  const std::string flo = peer_->Outbound() + ".002/011815b3.flo";
  kztest::WriteFile(flo, kztest::ReadFile(flo) + big + "\n");
  const int port = StartModem(modem1_, "modem1");
  ASSERT_GT(port, 0);
  StartModem(modem2_, "modem2");
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());

  pid_t ifcico = ifcicotest::Spawn({ifcicotest::kIfcico, "-I", peer_->Config(), "-a", "127.0.0.1:" + std::to_string(port),
                                    ifcicotest::IfcicoPeer::NodeDomain(kOurAddr)},
                                   scratch_.path() + "/ifcico.err");
  ASSERT_GT(ifcico, 0);
  // Killed once part of the big file is here (the packet came first).
  const std::string inbound = Abs(cfg_.InboundPath.str());
  const bool partly = kzonlineinst::WaitPath(inbound, true, 1000) && [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(inbound, ec))
        if (e.is_regular_file(ec) && kztest::SizeOrZero(e.path()) > (1u << 20)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }();
  ASSERT_TRUE(partly) << online_->Output() << peer_->Log();
  online_->Kill();
  online_->Finish(10000);
  online_.reset();
  ifcicotest::WaitChild(ifcico, std::chrono::seconds(60));
  bool inHost = false;
  for (const auto& m : inst_.Messages(kNetConf)) inHost |= m.subject == "Arrived before the kill";
  ASSERT_FALSE(inHost) << "tossed before the kill: nothing left to show";
  int packets = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Abs(cfg_.WorkPath.str()) + "NODE1", ec))
    packets += StrUpCase(e.path().extension().string()) == ".PKT";
  ASSERT_EQ(packets, 1) << "the packet was not received whole before the kill";

  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(LineLogged("[1] ", "! Packets received before the line stopped: tossing them now", 0, 10000))
      << online_->Output();
  int copies = 0;
  for (const auto& m : inst_.Messages(kNetConf)) copies += m.subject == "Arrived before the kill";
  EXPECT_EQ(copies, 1) << online_->Output();

  // ifcico's next call brings the rest; the netmail is still there once.
  const size_t before = online_->Output().size();
  EXPECT_EQ(IfcicoCalls(port, std::chrono::seconds(120)), 0) << peer_->Log();
  EXPECT_TRUE(LineLogged("[1] ", "Waiting for call", before, 60000)) << online_->Output();
  EXPECT_FALSE(ifcicotest::FindNoCase(inbound, "big.bin").empty()) << online_->Output();
  copies = 0;
  for (const auto& m : inst_.Messages(kNetConf)) copies += m.subject == "Arrived before the kill";
  EXPECT_EQ(copies, 1);
  StopOnline();
}

// kzonline is killed (SIGKILL) during a call it placed to ifcico, at three
// points: once ifcico confirmed our netmail packet, during the first of two
// attached files, and during the second. The poll, queued for any line as the
// queue scanner queues crash mail, stays Locked by the dead line; when
// kzonline starts again the poll is released, a line calls ifcico again
// within its retry time, and ifcico holds the netmail once and each file
// once, whole.
TEST_F(KzonlineIfcico, ACallKilledAtAnyPointIsMadeAgainAfterTheRestartAndItsMailArrivesOnce) {
  // ifcico answers every call on one loopback port; both lines' modems dial
  // it for the nodelist phone, so whichever line takes the poll reaches it.
  answerer_ = ifcicotest::Spawn({ifcicotest::kSocat, "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork",
                                 std::string("EXEC:") + ifcicotest::kIfcico + " -I " + peer_->Config() + " -r0"},
                                scratch_.path() + "/socat.err");
  ASSERT_GT(answerer_, 0);
  const int ifPort = ifcicotest::WaitListeningPort(answerer_);
  ASSERT_GT(ifPort, 0) << kztest::ReadFile(scratch_.path() + "/socat.err");
  const std::vector<std::string> dial = {"--dial", std::string(kIfcicoPhone) + "=" + std::to_string(ifPort)};
  ASSERT_GT(StartModem(modem1_, "modem1", dial), 0);
  ASSERT_GT(StartModem(modem2_, "modem2", dial), 0);
  fs::create_directories(Abs(cfg_.FilesPath.str()));

  // What the lines have recorded as confirmed by ifcico in the call: the
  // whole lines of their records WORK/OUT<node>.SNT, one a file.
  auto confirmed = [&] {
    size_t most = 0;
    for (int node : {1, 2}) {
      const std::string text = kztest::ReadFile(Abs(cfg_.WorkPath.str()) + "OUT" + std::to_string(node) + ".SNT");
      most = std::max<size_t>(most, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
    }
    return most;
  };
  // The bytes of every file ifcico holds, together.
  auto held = [&] {
    uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) total += kztest::SizeOrZero(it->path());
    return total;
  };
  auto copiesAtIfcico = [&](const std::string& bytes) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec) && kztest::SizeOrZero(it->path()) == bytes.size() &&
          kztest::ReadFile(it->path().string()) == bytes)
        ++n;
    return n;
  };

  constexpr size_t kFileSize = 12u << 20;
  const struct {
    const char* where;
    size_t confirmedBefore;  // items the line recorded before the kill
    int attach;              // the attached file ifcico holds a part of (0: none asked)
  } points[] = {{"at the packet", 1, 0}, {"in the first attach", 1, 1}, {"in the second attach", 2, 2}};
  uintmax_t before = 0;
  for (size_t round = 0; round < std::size(points); ++round) {
    const auto& p = points[round];
    SCOPED_TRACE(p.where);
    const std::string subject = "Killed call " + std::to_string(round + 1);
    HostNetmail(subject);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> bytes;
    for (int a = 1; a <= 2; ++a) {
      std::string b(kFileSize, '\0');
      uint32_t x = 2463534242u + static_cast<uint32_t>(round * 7 + a);
      for (char& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      QueueFileForIfcico("KILL" + std::to_string(round + 1) + std::to_string(a) + ".BIN", b);
      ASSERT_FALSE(HasFailure());
      bytes.push_back(std::move(b));
    }
    {
      TQueScanner s(inst_.Sys() + "/", cfg_);
      s.Lookup = nullptr;
      ASSERT_TRUE(s.QueuePoll(0, StrToAddr(kIfcicoAddr), false, true, false, false, false));
    }

    StartOnline();
    ASSERT_FALSE(HasFatalFailure());
    // Killed at the point: what ifcico confirmed is on record, and of the
    // attached file asked for a part has reached it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    bool reached = false;
    while (!reached && std::chrono::steady_clock::now() < limit) {
      const size_t n = confirmed();
      reached = n == p.confirmedBefore &&
                (p.attach == 0 || held() > before + (p.attach - 1) * kFileSize + (1u << 20));
      if (n > p.confirmedBefore) break;
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(reached) << "the call never came to the point: " << confirmed() << " confirmed\n"
                         << online_->Output() << peer_->Log();
    online_->Kill();
    online_->Finish(10000);
    online_.reset();
    std::vector<TPollQueRec> locked;
    for (const TPollQueRec& e : Polls())
      if (e.Addr == StrToAddr(kIfcicoAddr) && e.Status == kQueLive) locked.push_back(e);
    ASSERT_EQ(locked.size(), 1u);
    EXPECT_EQ(locked[0].Flags & kPollLocked, kPollLocked) << "the killed call left its poll unlocked";
    EXPECT_EQ(locked[0].Line, 0);
    EXPECT_TRUE(locked[0].Holder == 1 || locked[0].Holder == 2) << locked[0].Holder;

    // Started again: the poll is released and ifcico called again.
    StartOnline();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(online_->Output().find("! Poll Entries of a Stopped Line Released: 1"), std::string::npos)
        << online_->Output();
    const bool called = LineLogged("] ", "Cost of Call To 1:153/7715 is ", 0, 120000);
    ASSERT_TRUE(called) << "not called again:\n" << online_->Output() << peer_->Log();
    // The line that called waits for calls again.
    const std::string out = online_->Output();
    const size_t after = out.find("Cost of Call To");
    const size_t start = out.rfind('\n', after);
    const std::string caller = out.substr(start == std::string::npos ? 0 : start + 1, 4);
    EXPECT_TRUE(LineLogged(caller, "Waiting for call", after, 60000)) << caller << "\n" << out;
    StopOnline();

    bool sent = false;
    for (const TPollQueRec& e : Polls())
      if (e.Addr == StrToAddr(kIfcicoAddr)) sent |= (e.Flags & kPollSent) != 0 && e.Status != kQueLive;
    EXPECT_TRUE(sent) << output_;
    EXPECT_EQ(NetmailsAtIfcico(subject), 1u) << output_ << peer_->Log();
    for (size_t a = 0; a < bytes.size(); ++a) EXPECT_EQ(copiesAtIfcico(bytes[a]), 1u) << "file " << a + 1;
    before = held();
  }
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


// The file echo FARFILES, stored in the host's file area 1, with ifcico's
// node linked; what kztic hatches into it.
class KzonlineHostFiles : public KzonlineIfcico {
 protected:
  std::string ExtraSeed() const override {
    return R"(,
  "file_groups": [{"number": 0, "name": "Files"}],
  "file_areas": [{"number": 1, "name": "Far Side files", "dir": "areas/farfiles", "group": 0}])";
  }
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

  int hatched_ = 0;
};

// The processes below PID: its children, theirs and so on.
std::vector<pid_t> Descendants(pid_t pid) {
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

// Two files hatched into FARFILES; the stored copy of the second is gone
// before ifcico calls. The first reaches ifcico whole with its TIC, the
// second is passed over and its TIC waits; ifcico's call ends well. The next
// call sends neither again; once the file is back, the call after that
// brings it and its TIC, once.
TEST_F(KzonlineHostFiles, HatchedFilesReachTheUplinkOnceWithTheirTics) {
  Db({"--file", "echoes", "add", "FARFILES", "area=1", "net=FIDONET"});
  Db({"--file", "links", "add", kIfcicoAddr, "FARFILES"});
  const std::string farlist = sesstest::Pattern(300000, 3), gone = sesstest::Pattern(20000, 4);
  Hatch("FARLIST.ZIP", farlist);
  Hatch("GONE.ZIP", gone);
  ASSERT_FALSE(HasFatalFailure());
  for (const char* name : {"FARLIST.ZIP", "GONE.ZIP"}) {
    const TFatQueRec r = EntryOf(name);
    EXPECT_EQ(StrUpCase(r.AppTag.str()), "TIC");
    EXPECT_NE(StrUpCase(r.Files.str()).find("QO:\\FILE\\AREA(1)\\" + std::string(name)), std::string::npos)
        << r.Files.str();
  }
  ASSERT_TRUE(fs::remove(AreaDir() + "GONE.ZIP"));

  const int port = StartModem(modem1_, "modem1");
  ASSERT_GT(port, 0);
  ASSERT_GT(StartModem(modem2_, "modem2"), 0);
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());

  const std::string first = IfcicoCallsWell(port);
  const std::string got = ifcicotest::FindNoCase(peer_->Inbound(), "FARLIST.ZIP");
  ASSERT_FALSE(got.empty()) << peer_->Log() << first;
  EXPECT_EQ(kztest::ReadFile(got), farlist);
  EXPECT_EQ(TicsAnnouncing("FARLIST.ZIP"), 1) << first;
  EXPECT_EQ(TicsAnnouncing("GONE.ZIP"), 0) << first;
  EXPECT_TRUE(ifcicotest::FindNoCase(peer_->Inbound(), "GONE.ZIP").empty());
  // The file went before its TIC; the missing one is reported, its TIC held.
  const size_t fileAt = first.find("File Sent: qo:\\file\\area(1)\\FARLIST.ZIP (300000)");
  ASSERT_NE(fileAt, std::string::npos) << first;
  const std::string farTic = EntryOf("FARLIST.ZIP").Files.str().substr(0, EntryOf("FARLIST.ZIP").Files.str().find(' '));
  EXPECT_NE(first.find("File Sent: " + farTic, fileAt), std::string::npos) << first;
  EXPECT_NE(first.find("File Sent: qo:\\file\\area(1)\\GONE.ZIP (0) cps: 0 Missing"), std::string::npos) << first;
  EXPECT_NE(first.find("! Held back until its files go: "), std::string::npos) << first;
  EXPECT_EQ(first.find("Transmit Error"), std::string::npos) << first;
  EXPECT_EQ(EntryOf("FARLIST.ZIP").Status, kQueDeleted);
  EXPECT_EQ(EntryOf("GONE.ZIP").Status, kQueLive);
  EXPECT_EQ(EntryOf("GONE.ZIP").Flags & (kMailLocked | kMailSent), 0u);

  const std::string second = IfcicoCallsWell(port);
  EXPECT_EQ(second.find("FARLIST.ZIP"), std::string::npos) << second;
  EXPECT_EQ(TicsAnnouncing("FARLIST.ZIP"), 1) << second;
  EXPECT_EQ(TicsAnnouncing("GONE.ZIP"), 0) << second;

  kztest::WriteFile(AreaDir() + "GONE.ZIP", gone);
  const std::string third = IfcicoCallsWell(port);
  const std::string back = ifcicotest::FindNoCase(peer_->Inbound(), "GONE.ZIP");
  ASSERT_FALSE(back.empty()) << peer_->Log() << third;
  EXPECT_EQ(kztest::ReadFile(back), gone);
  EXPECT_EQ(TicsAnnouncing("GONE.ZIP"), 1) << third;
  EXPECT_EQ(TicsAnnouncing("FARLIST.ZIP"), 1) << third;
  EXPECT_EQ(EntryOf("GONE.ZIP").Status, kQueDeleted);
  StopOnline();
}

// A poll of line 2 whose one file (a hatched file's stored copy) is gone: its
// call delivers what can go and the poll waits, live and never counted as a
// failed session. A file hatched after that call gets a call at once and
// reaches ifcico; after a restart of kzonline the line calls once more and
// waits again; once the file is back it goes, and the poll ends Sent.
TEST_F(KzonlineHostFiles, APollWaitingForAMissingFileNeverStrandsMailNorEndsThePoll) {
  Db({"--file", "echoes", "add", "FARFILES", "area=1", "net=FIDONET"});
  Db({"--file", "links", "add", kIfcicoAddr, "FARFILES"});
  const std::string gone = sesstest::Pattern(20000, 4), more = sesstest::Pattern(200000, 6);
  Hatch("GONE.BIN", gone);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(fs::remove(AreaDir() + "GONE.BIN"));
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  ASSERT_NO_FATAL_FAILURE(StartModemsDialing(ifPort));
  ASSERT_NO_FATAL_FAILURE(QueuePollOfLine2());
  const std::string waits = "Poll of 1:153/7715 waits: what its call left cannot go now (";
  auto neverExhausted = [&] {
    for (const char* never : {"Too Many Post-Connection Errors", "Unreliable Poll", "Dial Attempts Exhausted"})
      EXPECT_EQ(output_.find(never), std::string::npos) << never << "\n" << output_;
  };
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(LineLogged("[2] ", waits, 0, 180000)) << online_->Output() << peer_->Log();
  EXPECT_TRUE(LineLogged("[2] ", "GONE.BIN missing", 0, 0)) << online_->Output();

  // Mail queued after the call: called for at once, and it arrives.
  size_t from = online_->Output().size();
  Hatch("MORE.BIN", more);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(LineLogged("[2] ", "Poll of 1:153/7715 calls again: other mail is queued for it", from, 60000))
      << online_->Output();
  ASSERT_TRUE(LineLogged("[2] ", waits, from, 180000)) << online_->Output() << peer_->Log();
  const std::string got = ifcicotest::FindNoCase(peer_->Inbound(), "MORE.BIN");
  ASSERT_FALSE(got.empty()) << peer_->Log() << online_->Output();
  EXPECT_EQ(kztest::ReadFile(got), more);
  EXPECT_EQ(TicsAnnouncing("MORE.BIN"), 1);
  StopOnline();
  neverExhausted();

  // A restart releases the wait: one more call, which waits again.
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(LineLogged("[2] ", waits, 0, 180000)) << online_->Output() << peer_->Log();
  for (const TPollQueRec& e : Polls()) {
    if (!(e.Addr == StrToAddr(kIfcicoAddr))) continue;
    EXPECT_EQ(e.Status, kQueLive);
    EXPECT_EQ(e.Flags & (kPollMaxDials | kPollBadNode | kPollSent), 0);
    EXPECT_EQ(e.Cycle64 + e.Failures, 0);
  }

  // The file back: it goes, with its TIC, and the poll ends Sent.
  from = online_->Output().size();
  kztest::WriteFile(AreaDir() + "GONE.BIN", gone);
  ASSERT_TRUE(LineLogged("[2] ", "Poll of 1:153/7715 calls again: ", from, 60000)) << online_->Output();
  ASSERT_TRUE(LineLogged("[2] ", "Cost of Call To 1:153/7715 is ", from, 180000)) << online_->Output();
  const std::string back = ifcicotest::FindNoCase(peer_->Inbound(), "GONE.BIN");
  ASSERT_FALSE(back.empty()) << peer_->Log() << online_->Output();
  EXPECT_EQ(kztest::ReadFile(back), gone);
  EXPECT_EQ(TicsAnnouncing("GONE.BIN"), 1);
  StopOnline();
  bool sent = false;
  for (const TPollQueRec& e : Polls()) sent |= e.Addr == StrToAddr(kIfcicoAddr) && (e.Flags & kPollSent) != 0;
  EXPECT_TRUE(sent) << output_;
  neverExhausted();
}

// A poll of line 2 whose one file (a hatched file's stored copy) is gone,
// with a big file attached for ifcico as well. While the call sends it
// (ifcico held still meanwhile, so the call runs for sure), a file is hatched
// and an echomail bundle scanned out for ifcico: neither was on the call's
// list, so the poll calls again at its next look and both reach ifcico. Mail
// queued after that call gets a third call. Each call leaves the missing
// file; with the event's limits at one busy signal, one failed dial and one
// failed session, and a poll unreliable at its first failure, none of them
// counts: the poll stays live with no failure and no dial attempt on record.
// The file back, it goes and the poll ends Sent.
TEST_F(KzonlineHostFiles, MailQueuedDuringAWaitingPollsCallGetsTheNextCallAndNoCallCounts) {
  ASSERT_NO_FATAL_FAILURE(LowLimits());
  Db({"--file", "echoes", "add", "FARFILES", "area=1", "net=FIDONET"});
  Db({"--file", "links", "add", kIfcicoAddr, "FARFILES"});
  ASSERT_NO_FATAL_FAILURE(LinkEcho());
  const std::string gone = sesstest::Pattern(20000, 4), more = sesstest::Pattern(200000, 6),
                    last = sesstest::Pattern(30000, 7);
  Hatch("GONE.BIN", gone);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(fs::remove(AreaDir() + "GONE.BIN"));
  constexpr size_t kBig = 16u << 20;
  const std::string bigBytes = sesstest::Pattern(kBig, 8);
  QueueFileForIfcico("BIGSEND.BIN", bigBytes);
  ASSERT_FALSE(HasFailure());
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  ASSERT_NO_FATAL_FAILURE(StartModemsDialing(ifPort));
  ASSERT_NO_FATAL_FAILURE(QueuePollOfLine2());
  const std::string waits = "Poll of 1:153/7715 waits: what its call left cannot go now (";
  const std::string again = "Poll of 1:153/7715 calls again: other mail is queued for it";
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());

  // The largest file ifcico holds of what it receives.
  auto receiving = [&] {
    uintmax_t most = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) most = std::max(most, kztest::SizeOrZero(it->path()));
    return most;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (receiving() <= (1u << 20) && std::chrono::steady_clock::now() < limit)
    online_->WaitFor("\x01never\x01", 10);  // reads what kzonline said meanwhile
  ASSERT_GT(receiving(), 1u << 20) << "the call never sent the big file:\n" << online_->Output() << peer_->Log();
  std::pair<std::string, std::string> bundle;
  {
    HeldStill ifcico(Descendants(answerer_));
    ASSERT_LT(receiving(), kBig) << "the call was over before ifcico was held still";
    Hatch("MORE.BIN", more);
    ASSERT_FALSE(HasFatalFailure());
    bundle = ScanEcho("Scanned during the call");
    ASSERT_FALSE(bundle.first.empty());
    ASSERT_FALSE(LineLogged("[2] ", waits, 0, 0)) << online_->Output();
  }

  // The call ends and waits; the mail it did not have gets the next call.
  size_t at = LoggedAt("[2] ", waits, 0, 180000);
  ASSERT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
  EXPECT_TRUE(LineLogged("[2] ", "GONE.BIN missing", 0, 0)) << online_->Output();
  EXPECT_EQ(AtIfcico("BIGSEND.BIN"), bigBytes) << peer_->Log();
  at = LoggedAt("[2] ", again, at, 60000);
  ASSERT_NE(at, std::string::npos) << online_->Output();
  at = LoggedAt("[2] ", waits, at, 180000);
  ASSERT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
  EXPECT_EQ(AtIfcico("MORE.BIN"), more) << peer_->Log() << online_->Output();
  EXPECT_TRUE(AnnouncedAtIfcico("MORE.BIN", 60000)) << peer_->Log();
  EXPECT_EQ(AtIfcico(bundle.first), bundle.second) << bundle.first << "\n" << peer_->Log() << online_->Output();

  // Mail queued after the second call: a third.
  Hatch("LAST.BIN", last);
  ASSERT_FALSE(HasFatalFailure());
  at = LoggedAt("[2] ", again, at, 60000);
  ASSERT_NE(at, std::string::npos) << online_->Output();
  at = LoggedAt("[2] ", waits, at, 180000);
  ASSERT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
  EXPECT_EQ(AtIfcico("LAST.BIN"), last) << peer_->Log() << online_->Output();
  PollUncounted();

  // The file back: it goes, with its TIC, and the poll ends Sent.
  kztest::WriteFile(AreaDir() + "GONE.BIN", gone);
  at = LoggedAt("[2] ", "Poll of 1:153/7715 calls again: ", at, 60000);
  ASSERT_NE(at, std::string::npos) << online_->Output();
  ASSERT_TRUE(LineLogged("[2] ", "Cost of Call To 1:153/7715 is ", at, 180000)) << online_->Output();
  EXPECT_EQ(AtIfcico("GONE.BIN"), gone) << peer_->Log() << online_->Output();
  EXPECT_TRUE(AnnouncedAtIfcico("GONE.BIN", 60000)) << peer_->Log();
  StopOnline();
  bool sent = false;
  for (const TPollQueRec& e : Polls()) sent |= e.Addr == StrToAddr(kIfcicoAddr) && (e.Flags & kPollSent) != 0;
  EXPECT_TRUE(sent) << output_;
  for (const char* never : {"Too Many ", "Unreliable Poll", "Dial Attempts Exhausted", "Event Maximum Dial Attempts",
                            "Session Failed"})
    EXPECT_EQ(output_.find(never), std::string::npos) << never << "\n" << output_;
}

// Both lines can call ifcico (each modem dials it for the nodelist phone),
// and the poll of ifcico, whose one file is gone, is any line's: each line
// calls once and waits. Mail queued for ifcico gets a call at the next look
// of either line and reaches ifcico, round after round. Every call leaves the
// missing file and none counts, not even as a dial attempt: the lines make
// more calls than the event's lowest limits allow dials, and neither reaches
// a limit.
TEST_F(KzonlineHostFiles, WithTwoLinesMailForAWaitingPollGetsACallOnEitherLine) {
  ASSERT_NO_FATAL_FAILURE(LowLimits());
  Db({"--file", "echoes", "add", "FARFILES", "area=1", "net=FIDONET"});
  Db({"--file", "links", "add", kIfcicoAddr, "FARFILES"});
  const std::string gone = sesstest::Pattern(20000, 4);
  Hatch("GONE.BIN", gone);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(fs::remove(AreaDir() + "GONE.BIN"));
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  const std::vector<std::string> dial = {"--dial", std::string(kIfcicoPhone) + "=" + std::to_string(ifPort)};
  ASSERT_GT(StartModem(modem1_, "modem1", dial), 0);
  ASSERT_GT(StartModem(modem2_, "modem2", dial), 0);
  {
    TQueScanner s(inst_.Sys() + "/", cfg_);
    s.Lookup = nullptr;
    ASSERT_TRUE(s.QueuePoll(0, StrToAddr(kIfcicoAddr), false, true, false, false, false));
  }
  const std::string waits = "Poll of 1:153/7715 waits: what its call left cannot go now (";
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  for (const char* line : {"[1] ", "[2] "})
    ASSERT_TRUE(LineLogged(line, waits, 0, 180000)) << line << "\n" << online_->Output() << peer_->Log();

  // Both lines wait once each waited after the last end of its wait and its
  // last dial: a line whose wait ended calls (once the other has done) and
  // waits again.
  auto lastOf = [](const std::string& out, const std::string& line, const std::string& text) {
    size_t last = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
      const size_t eol = out.find('\n', at);
      if (eol == std::string::npos) break;
      if (out.substr(at, eol - at).find(text) != std::string::npos) last = eol + 1;
    }
    return last;
  };
  auto bothWait = [&](int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const std::string out = online_->Output();
      bool quiet = true;
      for (const char* line : {"[1] ", "[2] "})
        quiet = quiet && lastOf(out, line, waits) >
                             std::max(lastOf(out, line, "Poll of 1:153/7715 calls again: "), lastOf(out, line, "Try #"));
      if (quiet) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      online_->WaitFor("\x01never\x01", 200);
    }
  };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "MORE" + std::to_string(round) + ".BIN", bytes = sesstest::Pattern(40000, 10 + round);
    const size_t from = online_->Output().size();
    Hatch(name, bytes);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(LineLogged("] ", "Poll of 1:153/7715 calls again: other mail is queued for it", from, 60000))
        << online_->Output();
    ASSERT_TRUE(bothWait(180000)) << online_->Output() << peer_->Log();
    EXPECT_EQ(AtIfcico(name), bytes) << peer_->Log() << online_->Output();
    // Its TIC: ifcico files it once its session is over, under a name of its
    // own when an earlier TIC had the same (TIC names are used again).
    EXPECT_TRUE(AnnouncedAtIfcico(name, 60000)) << peer_->Log() << online_->Output();
  }
  for (const char* line : {"[1] ", "[2] "})
    EXPECT_TRUE(LineLogged(line, "Cost of Call To 1:153/7715 is ", 0, 0)) << line << "\n" << online_->Output();
  PollUncounted();
  StopOnline();
  for (const char* never : {"Too Many ", "Unreliable Poll", "Dial Attempts Exhausted", "Event Maximum Dial Attempts",
                            "Session Failed"})
    EXPECT_EQ(output_.find(never), std::string::npos) << never << "\n" << output_;
}

// A poll of line 2 waits for a hatched file whose stored copy is gone, with
// the event's limit of failed sessions at two. Crash netmail comes, and the
// call for it is cut by the link as our packet starts; the retry delivers it
// and the poll waits again. That happens twice: each reaches ifcico once,
// and no call counts against the next round, so the poll is never ended by
// failures that were never in a row. Then a third netmail, and the file back:
// both go, the file with its TIC, and the poll ends Sent.
TEST_F(KzonlineHostFiles, CallsCutBetweenDeliveredOnesNeverEndAWaitingPoll) {
  ASSERT_NO_FATAL_FAILURE(SessionErrorLimit(2));
  Db({"--file", "echoes", "add", "FARFILES", "area=1", "net=FIDONET"});
  Db({"--file", "links", "add", kIfcicoAddr, "FARFILES"});
  const std::string gone = sesstest::Pattern(20000, 4);
  Hatch("GONE.BIN", gone);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(fs::remove(AreaDir() + "GONE.BIN"));
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  Relay relay(ifPort);
  ASSERT_GT(relay.Port(), 0);
  ASSERT_NO_FATAL_FAILURE(ModemsDial(relay.Port()));
  ASSERT_NO_FATAL_FAILURE(QueuePollOfLine2());
  const std::string waits = "Poll of 1:153/7715 waits: what its call left cannot go now (";
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  size_t at = LoggedAt("[2] ", waits, 0, 180000);
  ASSERT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
  // The netmail queue is the line's until it waits for calls again.
  at = LoggedAt("[2] ", "Waiting for call", at, 60000);
  ASSERT_NE(at, std::string::npos) << online_->Output();

  const std::vector<std::string> subjects = {"Cut once, then sent", "Cut twice, then sent", "After the cuts"};
  for (size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(subjects[round]);
    relay.ArmCutAtFile(false);
    ASSERT_NO_FATAL_FAILURE(CrashNetmail(subjects[round]));
    at = LoggedAt("] ", "Session Failed", at, 180000);
    ASSERT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
    EXPECT_EQ(relay.Cuts(), static_cast<int>(round) + 1);
    at = LoggedAt("[2] ", waits, at, 180000);
    ASSERT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
    EXPECT_EQ(NetmailsAtIfcico(subjects[round]), 1u) << peer_->Log() << online_->Output();
    at = LoggedAt("[2] ", "Waiting for call", at, 60000);
    ASSERT_NE(at, std::string::npos) << online_->Output();
  }
  for (const TPollQueRec& e : Polls()) {
    if (!(e.Addr == StrToAddr(kIfcicoAddr)) || e.Status != kQueLive) continue;
    EXPECT_EQ(e.Flags & kPollMaxDials, 0);
    EXPECT_EQ(e.Cycle64, 0) << "a delivered call ends the round";
    EXPECT_EQ(e.Failures, 2) << "each cut call is a failed session";
  }

  // More crash mail, and the file back: both go in one call, the file with
  // its TIC.
  kztest::WriteFile(AreaDir() + "GONE.BIN", gone);
  ASSERT_NO_FATAL_FAILURE(CrashNetmail(subjects[2]));
  at = LoggedAt("[2] ", "Poll of 1:153/7715 calls again: ", at, 60000);
  ASSERT_NE(at, std::string::npos) << online_->Output();
  ASSERT_TRUE(LineLogged("[2] ", "Cost of Call To 1:153/7715 is ", at, 180000)) << online_->Output();
  EXPECT_EQ(AtIfcico("GONE.BIN"), gone) << peer_->Log() << online_->Output();
  EXPECT_TRUE(AnnouncedAtIfcico("GONE.BIN", 60000)) << peer_->Log();
  StopOnline();
  for (const std::string& subject : subjects) EXPECT_EQ(NetmailsAtIfcico(subject), 1u) << subject;
  PollEndedSentNeverExhausted();
}

// A poll of line 2 with a big file and a hatched file whose stored copy is
// gone at its turn: the file is put back while the big one goes, so the call
// ends with nothing failed and left only that file, which the next call
// takes. That call is cut by the link (event limit: two failed sessions); the
// poll goes on, and the file, its TIC and a crash netmail queued meanwhile
// reach ifcico once.
TEST_F(KzonlineHostFiles, AFileBackDuringTheCallIsLeftAndTheCutCallAfterItEndsNoPoll) {
  ASSERT_NO_FATAL_FAILURE(SessionErrorLimit(2));
  Db({"--file", "echoes", "add", "FARFILES", "area=1", "net=FIDONET"});
  Db({"--file", "links", "add", kIfcicoAddr, "FARFILES"});
  const std::string gone = sesstest::Pattern(20000, 4);
  Hatch("GONE.BIN", gone);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(fs::remove(AreaDir() + "GONE.BIN"));
  constexpr size_t kBig = 16u << 20;
  const std::string bigBytes = sesstest::Pattern(kBig, 8);
  QueueFileForIfcico("BIGSEND.BIN", bigBytes);
  ASSERT_FALSE(HasFailure());
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  Relay relay(ifPort);
  ASSERT_GT(relay.Port(), 0);
  ASSERT_NO_FATAL_FAILURE(ModemsDial(relay.Port()));
  ASSERT_NO_FATAL_FAILURE(QueuePollOfLine2());
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());

  // The largest file ifcico holds of what it receives.
  auto receiving = [&] {
    uintmax_t most = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) most = std::max(most, kztest::SizeOrZero(it->path()));
    return most;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (receiving() <= (1u << 20) && std::chrono::steady_clock::now() < limit)
    online_->WaitFor("\x01never\x01", 10);  // reads what kzonline said meanwhile
  ASSERT_GT(receiving(), 1u << 20) << "the call never sent the big file:\n" << online_->Output() << peer_->Log();
  {
    HeldStill ifcico(Descendants(answerer_));
    ASSERT_LT(receiving(), kBig) << "the call was over before ifcico was held still";
    kztest::WriteFile(AreaDir() + "GONE.BIN", gone);
    relay.ArmCutAtFile(true);
  }
  // The next call is cut as our first file starts; meanwhile (the link held
  // there) a crash netmail is queued.
  ASSERT_TRUE(relay.WaitCutReached(std::chrono::seconds(240))) << online_->Output() << peer_->Log();
  ASSERT_NO_FATAL_FAILURE(CrashNetmail("Queued during the cut call"));
  relay.Release();
  const std::string log2 = kztest::ReadFile(inst_.Path("KZW2.LOG"));
  EXPECT_NE(log2.find("GONE.BIN (0) cps: 0 Missing"), std::string::npos) << "not missing at its turn:\n" << log2;
  EXPECT_EQ(AtIfcico("BIGSEND.BIN"), bigBytes) << peer_->Log();
  EXPECT_EQ(online_->Output().find("Poll of 1:153/7715 waits: "), std::string::npos)
      << "a file back by the call's end goes at the next call:\n" << online_->Output();
  size_t at = LoggedAt("] ", "Session Failed", 0, 180000);
  ASSERT_NE(at, std::string::npos) << online_->Output();
  ASSERT_TRUE(LineLogged("] ", "Cost of Call To 1:153/7715 is ", at, 180000)) << online_->Output() << peer_->Log();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (NetmailsAtIfcico("Queued during the cut call") == 0 && std::chrono::steady_clock::now() < end)
    online_->WaitFor("\x01never\x01", 200);
  EXPECT_EQ(NetmailsAtIfcico("Queued during the cut call"), 1u) << peer_->Log() << online_->Output();
  // The netmail goes first: the same call may still be sending the file.
  const auto fileEnd = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (AtIfcico("GONE.BIN") != gone && std::chrono::steady_clock::now() < fileEnd)
    online_->WaitFor("\x01never\x01", 200);
  EXPECT_EQ(AtIfcico("GONE.BIN"), gone) << peer_->Log() << online_->Output();
  EXPECT_TRUE(AnnouncedAtIfcico("GONE.BIN", 60000)) << peer_->Log();
  StopOnline();
  EXPECT_EQ(relay.Cuts(), 1);
  EXPECT_EQ(CopiesAtIfcico(gone), 1u);
  EXPECT_EQ(CopiesAtIfcico(bigBytes), 1u);
  PollEndedSentNeverExhausted();
}

// A crash netmail with a file attached whose file is gone when its call is
// made: the call keeps the netmail back and says so, and the poll is not Sent
// but waits for the file, the netmail still queued. The file put back, with
// no scan of the netmail: the poll calls within its interval, and the
// netmail and its file reach ifcico once.
TEST_F(KzonlineHostFiles, ANetmailWhoseAttachIsMissingGoesOnceTheFileIsBack) {
  const std::string lost = sesstest::Pattern(400000, 9);
  const std::string path = Abs(cfg_.FilesPath.str()) + "LOST.BIN";
  fs::create_directories(Abs(cfg_.FilesPath.str()));
  kztest::WriteFile(path, lost);
  ASSERT_NO_FATAL_FAILURE(QueuePollOfLine2());
  ASSERT_NO_FATAL_FAILURE(CrashNetmail("", path));
  ASSERT_TRUE(fs::remove(path));
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  ASSERT_NO_FATAL_FAILURE(ModemsDial(ifPort));
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  size_t at = LoggedAt("[2] ", "Poll of 1:153/7715 waits: what its call left cannot go now (" + path + " missing)",
                       0, 180000);
  ASSERT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
  EXPECT_TRUE(LineLogged("[2] ", "! Attach missing: " + path, 0, 0)) << online_->Output();
  EXPECT_TRUE(LineLogged("[2] ", "kept in the queue: its attached file cannot be sent", 0, 0)) << online_->Output();
  int live = 0;
  for (const TPollQueRec& e : Polls()) {
    if (!(e.Addr == StrToAddr(kIfcicoAddr)) || e.Status != kQueLive) continue;
    ++live;
    EXPECT_EQ(e.Flags & (kPollSent | kPollMaxDials | kPollLocked), 0);
    EXPECT_EQ(e.Cycle64 + e.Failures, 0);
  }
  EXPECT_EQ(live, 1) << "the poll of the kept netmail ended";
  EXPECT_EQ(CopiesAtIfcico(lost), 0u);

  kztest::WriteFile(path, lost);
  at = LoggedAt("[2] ", "Poll of 1:153/7715 calls again: " + path + " is back", at, 60000);
  ASSERT_NE(at, std::string::npos) << online_->Output();
  ASSERT_TRUE(LineLogged("[2] ", "Cost of Call To 1:153/7715 is ", at, 180000)) << online_->Output() << peer_->Log();
  EXPECT_TRUE(LineLogged("[2] ", "Waiting for call", at, 60000)) << online_->Output();
  StopOnline();
  EXPECT_EQ(CopiesAtIfcico(lost), 1u) << peer_->Log() << output_;
  EXPECT_EQ(NetmailsAtIfcico("LOST.BIN"), 1u) << peer_->Log() << output_;
  PollEndedSentNeverExhausted();
}

// ifcico requests a file of the host's file area 1, which our file request
// table offers: it is read from the host and sent, whole.
TEST_F(KzonlineHostFiles, AFileRequestedFromAHostFileAreaIsSent) {
  const std::string notes = sesstest::Pattern(150000, 5);
  kztest::WriteFile(AreaDir() + "NOTES.ZIP", notes);
  inst_.Connect();
  TFullFileRecord full{};
  full.File.Area = 1;
  std::snprintf(full.File.FileName, sizeof full.File.FileName, "%s", "NOTES.ZIP");
  full.File.Size = static_cast<int32_t>(notes.size());
  ASSERT_EQ(AddFileRec(&full), 1) << std::hex << plat::GetLastError();
  TFreqDirRec r{};
  r.FileArea = 1;
  kztest::WriteFile(inst_.Sys() + "/" + kFreqDirFile, std::string(reinterpret_cast<const char*>(&r), sizeof r));
  TKZConfig cfg = cfg_;
  std::string why;
  ASSERT_TRUE(ReadConfigRec(inst_.Sys() + "/KZCFG.STD", cfg, &why)) << why;
  cfg.AllowFileRequests = 1;
  ASSERT_TRUE(WriteConfigFile(inst_.Sys() + "/KZCFG.STD", cfg, &why)) << why;
  fs::create_directories(peer_->Outbound() + ".002");
  kztest::WriteFile(peer_->Outbound() + ".002/011815b3.req", "notes.zip\n");

  const int port = StartModem(modem1_, "modem1");
  ASSERT_GT(port, 0);
  ASSERT_GT(StartModem(modem2_, "modem2"), 0);
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  const std::string log = IfcicoCallsWell(port);
  const std::string got = ifcicotest::FindNoCase(peer_->Inbound(), "NOTES.ZIP");
  ASSERT_FALSE(got.empty()) << peer_->Log() << log;
  EXPECT_EQ(kztest::ReadFile(got), notes);
  EXPECT_NE(log.find("File Sent: qo:\\file\\area(1)\\NOTES.ZIP (150000)"), std::string::npos) << log;
  StopOnline();
}


// The same kept netmail when ifcico calls us first: the answered call keeps
// the netmail back and says so, and it ends neither the poll of line 2 nor
// anything else queued for ifcico. Line 2's call then leaves the same file
// and its poll waits for it; the file put back, with no scan of the netmail,
// the netmail and its file reach ifcico once.
TEST_F(KzonlineHostFiles, AnAnsweredCallThatKeepsANetmailForItsMissingAttachEndsNoPoll) {
  const std::string lost = sesstest::Pattern(400000, 11);
  const std::string path = Abs(cfg_.FilesPath.str()) + "LOST.BIN";
  fs::create_directories(Abs(cfg_.FilesPath.str()));
  kztest::WriteFile(path, lost);
  ASSERT_NO_FATAL_FAILURE(QueuePollOfLine2());
  ASSERT_NO_FATAL_FAILURE(CrashNetmail("", path));
  ASSERT_TRUE(fs::remove(path));
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  const std::vector<std::string> dial = {"--dial", std::string(kIfcicoPhone) + "=" + std::to_string(ifPort)};
  const int port = StartModem(modem1_, "modem1");
  ASSERT_GT(port, 0);
  ASSERT_GT(StartModem(modem2_, "modem2", dial), 0);

  // Line 1 alone first, so that ifcico's call comes before any of ours.
  std::map<std::string, std::string> env = inst_.Env();
  env["XDG_RUNTIME_DIR"] = RuntimeDir();
  online_ = std::make_unique<hosttest::Child>(kzonlineinst::OnlineArgv(inst_, {"--headless", "/START", "1"}), env);
  ASSERT_TRUE(online_->Started());
  ASSERT_TRUE(LineLogged("[1] ", "Waiting for call", 0, 90000)) << online_->Output();
  const std::string log = IfcicoCallsWell(port);
  EXPECT_NE(log.find("! Attach missing: " + path), std::string::npos) << log;
  EXPECT_NE(log.find("kept in the queue: its attached file cannot be sent"), std::string::npos) << log;
  EXPECT_NE(log.find("Normal Session Termination"), std::string::npos) << log;
  int live = 0;
  for (const TPollQueRec& e : Polls()) {
    if (!(e.Addr == StrToAddr(kIfcicoAddr)) || e.Status != kQueLive) continue;
    ++live;
    EXPECT_EQ(e.Flags & (kPollSent | kPollMaxDials | kPollLocked), 0);
  }
  EXPECT_EQ(live, 1) << "the answered call ended the poll of the kept netmail\n" << log;
  EXPECT_EQ(CopiesAtIfcico(lost), 0u);
  StopOnline();

  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  size_t at = LoggedAt("[2] ", "Poll of 1:153/7715 waits: what its call left cannot go now (" + path + " missing)",
                       0, 180000);
  ASSERT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
  EXPECT_EQ(CopiesAtIfcico(lost), 0u);
  kztest::WriteFile(path, lost);
  at = LoggedAt("[2] ", "Poll of 1:153/7715 calls again: " + path + " is back", at, 60000);
  ASSERT_NE(at, std::string::npos) << online_->Output();
  ASSERT_TRUE(LineLogged("[2] ", "Cost of Call To 1:153/7715 is ", at, 180000)) << online_->Output() << peer_->Log();
  EXPECT_TRUE(LineLogged("[2] ", "Waiting for call", at, 60000)) << online_->Output();
  StopOnline();
  EXPECT_EQ(CopiesAtIfcico(lost), 1u) << peer_->Log() << output_;
  EXPECT_EQ(NetmailsAtIfcico("LOST.BIN"), 1u) << peer_->Log() << output_;
  PollEndedSentNeverExhausted();
}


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
// with the poll the tools (kzecho for the hatch) queue for it.
  std::vector<Kind> Kinds(int round) {
    const std::string n = std::to_string(round);
    auto bundle = std::make_shared<std::string>();
    const std::string hatched = "DURING" + n + ".BIN", bytes = sesstest::Pattern(30000, 40 + round);
    const std::string subject = "Netmail during call " + n;
    return {
        {"a hatch", [=, this] {
           Hatch(hatched, bytes);
           // kztic queues no poll: kzecho's TIC run does, from the attach queue.
           TQueScanner s(inst_.Sys() + "/", cfg_);
           s.Lookup = nullptr;
           s.ScanAttachQueue();
         },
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

// Both lines dial ifcico. Each kind of mail is queued while a call of ours
// is in the middle of sending a file: a hatch, an echomail bundle, a crash
// netmail, and a crash netmail scanned after our session has settled the
// netmail it sent (the netmail queue free again) while ifcico still sends us
// a file. None was on the call's list, and the poll each asked for met the
// call's: the call, which delivered all it had, leaves its poll live, the
// next call brings the mail to ifcico once, and then no poll is left.
// Netmail on hold queued during a call gets no call; ifcico's next call to
// us takes it.
TEST_F(KzonlineMailDuringCall, MailQueuedDuringOurCallThatDeliveredAllGetsTheNextCall) {
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  Relay relay(ifPort);
  ASSERT_GT(relay.Port(), 0);
  const int port = ModemsDialing(relay.Port());
  ASSERT_GT(port, 0);
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  size_t calls = 0;
  int round = 0;
  for (const Kind& k : Kinds(1)) {
    SCOPED_TRACE(k.what);
    ++round;
    const std::string big = QueueBig("BIG" + std::to_string(round) + ".BIN", 20 + round);
    const size_t from = online_->Output().size();
    relay.ArmPause(kPauseAt);
    ASSERT_NO_FATAL_FAILURE(QueuePollOfAnyLine());
    ASSERT_NO_FATAL_FAILURE(QueueWhileHeld(relay, k));
    ASSERT_NE(NextCallCarries("] ", from, k), std::string::npos);
    EXPECT_EQ(CopiesAtIfcico(big), 1u);
    calls += 2;
    EXPECT_EQ(CallsMade(), calls) << online_->Output();
  }

  // The call sends a crash netmail and receives ifcico's file; it is held
  // while that file comes, our netmail settled.
  {
    SCOPED_TRACE("a crash netmail scanned once our session's netmail is settled");
    const std::string out = peer_->Outbound() + ".002";
    fs::create_directories(out);
    fs::create_directories(peer_->Dir() + "/pub");
    const std::string theirs = peer_->Dir() + "/pub/theirs.bin";
    kztest::WriteFile(theirs, sesstest::Pattern(kBig, 60));
    kztest::WriteFile(out + "/011815b3.flo", theirs + "\n");
    const size_t from = online_->Output().size();
    relay.ArmPause(kPauseAt);
    ASSERT_NO_FATAL_FAILURE(CrashNetmail("Netmail of the call"));
    const Kind late{"a crash netmail", [&] { CrashNetmail("Netmail after the session's"); },
                    [&] { return NetmailsAtIfcico("Netmail after the session's") == 1; }};
    ASSERT_NO_FATAL_FAILURE(QueueWhileHeld(relay, late));
    ASSERT_NE(NextCallCarries("] ", from, late), std::string::npos);
    EXPECT_EQ(NetmailsAtIfcico("Netmail of the call"), 1u) << peer_->Log();
    calls += 2;
    EXPECT_EQ(CallsMade(), calls) << online_->Output();
  }

  // Netmail on hold queued during a call makes no call.
  {
    SCOPED_TRACE("netmail on hold");
    QueueBig("BIGHOLD.BIN", 70);
    const size_t from = online_->Output().size();
    relay.ArmPause(kPauseAt);
    ASSERT_NO_FATAL_FAILURE(QueuePollOfAnyLine());
    const Kind hold{"netmail on hold", [&] { HostNetmail("Held during the call"); }, [] { return true; }};
    ASSERT_NO_FATAL_FAILURE(QueueWhileHeld(relay, hold));
    ASSERT_NE(LoggedAt("] ", "Cost of Call To 1:153/7715 is ", from, 180000), std::string::npos)
        << online_->Output() << peer_->Log();
    EXPECT_EQ(online_->Output().find(kAgain, from), std::string::npos) << online_->Output();
    EXPECT_TRUE(NoPollLeft()) << online_->Output();
    calls += 1;
    EXPECT_EQ(CallsMade(), calls) << online_->Output();
    EXPECT_EQ(NetmailsAtIfcico("Held during the call"), 0u);
    ASSERT_TRUE(LineLogged("[1] ", "Waiting for call", from, 60000)) << online_->Output();
    IfcicoCallsWell(port);
    EXPECT_EQ(NetmailsAtIfcico("Held during the call"), 1u) << peer_->Log();
  }
  StopOnline();
  NothingEndedAPoll();
}

// ifcico calls line 1 with a file it holds for us. While our answering
// session is in the middle of sending it a file, each kind of crash mail is
// queued for it, with the poll the tools queue for it: line 2 leaves that
// poll while line 1's session with ifcico runs (ifcico would send its file
// again). That session delivered all we had then, but the mail came during
// it, so it leaves the poll; a line calls ifcico at its next look, the mail
// arrives once and no poll is left, and ifcico's file arrived once.
TEST_F(KzonlineMailDuringCall, MailQueuedWhileTheUplinksCallRunsGetsACallAfterIt) {
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  const int port = ModemsDialing(ifPort);
  ASSERT_GT(port, 0);
  Relay relay(port);
  ASSERT_GT(relay.Port(), 0);
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  // Whole copies of BYTES below the root (where we keep what we receive).
  auto copiesHere = [&](const std::string& bytes) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(inst_.Root(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      n += it->is_regular_file(ec) && kztest::SizeOrZero(it->path()) == bytes.size() &&
           kztest::ReadFile(it->path().string()) == bytes;
    return n;
  };
  fs::create_directories(peer_->Outbound() + ".002");
  fs::create_directories(peer_->Dir() + "/pub");
  size_t from = 0;
  int round = 0;
  for (const Kind& k : Kinds(2)) {
    SCOPED_TRACE(k.what);
    ++round;
    const std::string big = QueueBig("THEIRS" + std::to_string(round) + ".BIN", 80 + round);
    const std::string held = peer_->Dir() + "/pub/held" + std::to_string(round) + ".bin";
    const std::string heldBytes = sesstest::Pattern(65536, 90 + round);
    kztest::WriteFile(held, heldBytes);
    kztest::WriteFile(peer_->Outbound() + ".002/011815b3.flo", held + "\n");
    // The line waits for calls again (a call while it resets its modem is lost).
    ASSERT_TRUE(LineLogged("[1] ", "Waiting for call", from, 60000)) << online_->Output();
    from = online_->Output().size();
    relay.ArmPause(kPauseAt);
    pid_t caller = ifcicotest::Spawn({ifcicotest::kIfcico, "-I", peer_->Config(), "-a",
                                      "127.0.0.1:" + std::to_string(relay.Port()),
                                      ifcicotest::IfcicoPeer::NodeDomain(kOurAddr)},
                                     scratch_.path() + "/ifcico.err");
    ASSERT_GT(caller, 0);
    struct Reap {
      pid_t& pid;
      ~Reap() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ifcicotest::WaitChild(pid, std::chrono::seconds(5));
      }
    } reap{caller};
    ASSERT_TRUE(relay.WaitCutReached(std::chrono::seconds(180)))
        << "the call never reached its transfers:\n" << online_->Output() << peer_->Log();
    k.queue();
    const bool left = LineLogged("[2] ", "Poll of 1:153/7715 waits: line 1 is in a session with it", from, 60000);
    relay.Release();
    ASSERT_TRUE(left) << online_->Output();
    EXPECT_EQ(ifcicotest::WaitChild(caller, std::chrono::seconds(180)), 0) << peer_->Log();
    ASSERT_NE(NextCallCarries("] ", from, k), std::string::npos);
    EXPECT_EQ(CopiesAtIfcico(big), 1u);
    EXPECT_EQ(copiesHere(heldBytes), 1u) << "ifcico's file, sent in its own call";
    // Line 1 waits for calls again after it says so.
    from = LoggedAt("[1] ", kAgain, from, 0);
  }
  StopOnline();
  NothingEndedAPoll();
}

}  // namespace

// kzonline stopped (SIGTERM) while a line's call to ifcico sends an attached
// file, after one failed session of the poll: the stop is no second failure.
// The poll is left live and unlocked with its one failure, the restart calls
// ifcico again, and the netmail and the file arrive once.
TEST_F(KzonlineIfcico, ACallEndedByOurStopIsNoFailureAndIsMadeAgainAfterTheRestart) {
  answerer_ = ifcicotest::Spawn({ifcicotest::kSocat, "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork",
                                 std::string("EXEC:") + ifcicotest::kIfcico + " -I " + peer_->Config() + " -r0"},
                                scratch_.path() + "/socat.err");
  ASSERT_GT(answerer_, 0);
  const int ifPort = ifcicotest::WaitListeningPort(answerer_);
  ASSERT_GT(ifPort, 0) << kztest::ReadFile(scratch_.path() + "/socat.err");
  const std::vector<std::string> dial = {"--dial", std::string(kIfcicoPhone) + "=" + std::to_string(ifPort)};
  ASSERT_GT(StartModem(modem1_, "modem1", dial), 0);
  ASSERT_GT(StartModem(modem2_, "modem2", dial), 0);
  fs::create_directories(Abs(cfg_.FilesPath.str()));

  auto heldBytes = [&] {
    uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) total += kztest::SizeOrZero(it->path());
    return total;
  };
  const std::string subject = "Stopped call";
  HostNetmail(subject);
  ASSERT_FALSE(HasFatalFailure());
  std::string bytes(12u << 20, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  QueueFileForIfcico("STOPPED.BIN", bytes);
  ASSERT_FALSE(HasFailure());
  {
    TQueScanner s(inst_.Sys() + "/", cfg_);
    s.Lookup = nullptr;
    ASSERT_TRUE(s.QueuePoll(0, StrToAddr(kIfcicoAddr), false, true, false, false, false));
  }
  // One failed session already counted, as after a call the link cut.
  const std::string queue = inst_.Sys() + "/" + kPollQueueFile;
  std::vector<TPollQueRec> polls = Polls();
  ASSERT_EQ(polls.size(), 1u);
  polls[0].Cycle64 = 1;
  polls[0].Failures = 1;
  kztest::WriteFile(queue, std::string(reinterpret_cast<const char*>(polls.data()), sizeof(TPollQueRec)));

  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  const uintmax_t before = heldBytes();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (heldBytes() < before + (1u << 20) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(heldBytes(), before + (1u << 20)) << "the call never sent the file:\n" << online_->Output() << peer_->Log();
  StopOnline();
  EXPECT_NE(output_.find("Call ended by this system: the poll of 1:153/7715 stays for the next call"),
            std::string::npos)
      << output_;
  polls = Polls();
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].Status, kQueLive) << output_;
  EXPECT_EQ(polls[0].Flags & (kPollLocked | kPollMaxDials | kPollSent), 0) << output_;
  EXPECT_EQ(polls[0].Cycle64, 1) << output_;
  EXPECT_EQ(polls[0].Failures, 1) << output_;

  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(LineLogged("] ", "Cost of Call To 1:153/7715 is ", 0, 120000))
      << "not called again:\n" << online_->Output() << peer_->Log();
  const auto sentBy = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto sent = [&] {
    for (const TPollQueRec& e : Polls())
      if (e.Addr == StrToAddr(kIfcicoAddr) && (e.Flags & kPollSent) != 0 && e.Status != kQueLive) return true;
    return false;
  };
  while (!sent() && std::chrono::steady_clock::now() < sentBy) online_->WaitFor("\x01never\x01", 200);
  StopOnline();
  EXPECT_TRUE(sent()) << output_;
  EXPECT_EQ(output_.find("Too Many Post-Connection Errors"), std::string::npos) << output_;
  EXPECT_EQ(NetmailsAtIfcico(subject), 1u) << output_ << peer_->Log();
  size_t copies = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && kztest::SizeOrZero(it->path()) == bytes.size() &&
        kztest::ReadFile(it->path().string()) == bytes)
      ++copies;
  EXPECT_EQ(copies, 1u) << peer_->Log();
}

// kzonline --headless calling Debian's ifcico when the sending of a file
// breaks off: a poll of line 2 for a crash netmail with a few MB attached; the
// line's modem dials ifcico through a relay of the test. On the first call
// the relay spoils what we send once the file is under way, and the transfer
// fails:
//   - it stops reading our data (the socket stays open and ifcico still
//     answers), so our writes time out;
//   - it turns noisy: our data is lost and each piece of it is answered
//     with a header that fails its check, so our sender ends at its error
//     limit ("Too many errors").
// Either way the call is a failed session: the poll does not wait as for a
// file that cannot go, the line calls again by its retry rule, that call
// passes untouched, and ifcico holds the file whole and the netmail once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/datelib.h"
#include "common/strlib.h"
#include "ftn/bundlib.h"
#include "tests/e2e/ifcicoinst.h"
#include "tests/e2e/ifcicorelay.h"
#include "tests/support/kztest.h"

namespace {

namespace fs = std::filesystem;
using hosttest::RunResult;
using namespace ifcicoinst;
using ifcicorelay::Relay;

// Bytes that do not repeat, different for each SEED.
std::string Noise(size_t n, uint32_t seed) {
  std::string b(n, '\0');
  uint32_t x = 2463534242u + seed;
  for (char& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return b;
}

class KzonlineIfcicoXfer : public IfcicoInstallation {
 protected:
  void TearDown() override {
    if (online_) {
      online_->Kill();
      online_->Finish(5000);
    }
    relay_.reset();
    IfcicoInstallation::TearDown();
  }

  // Line LINE's output ("[n] hh:mm:ss text") holds TEXT after offset FROM.
  bool LineLogged(const std::string& line, const std::string& text, size_t from, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (LineAt(line, text, from) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      online_->WaitFor("\x01never\x01", 200);  // reads what came meanwhile
    }
  }
  // Where line LINE's first line holding TEXT after FROM starts (npos: none yet).
  size_t LineAt(const std::string& line, const std::string& text, size_t from) {
    const std::string out = online_->Output();
    for (size_t at = out.find(line, from); at != std::string::npos; at = out.find(line, at + 1)) {
      const size_t eol = out.find('\n', at);
      if (eol == std::string::npos) break;
      if (out.substr(at, eol - at).find(text) != std::string::npos) return at;
    }
    return std::string::npos;
  }

  void StartOnline() {
    std::map<std::string, std::string> env = inst_.Env();
    env["XDG_RUNTIME_DIR"] = RuntimeDir();
    online_ = std::make_unique<hosttest::Child>(kzonlineinst::OnlineArgv(inst_, {"--headless"}), env);
    ASSERT_TRUE(online_->Started());
    for (const char* line : {"[1] ", "[2] "})
      ASSERT_TRUE(LineLogged(line, "Waiting for call", 0, 90000)) << line << " never waited:\n" << online_->Output();
  }

  // SIGTERM: the program ends 0; its output.
  std::string StopOnline() {
    online_->Term();
    const RunResult r = online_->Finish(40000);
    online_.reset();
    EXPECT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(0, r.exitCode) << r.output;
    return r.output;
  }

  // A netmail to ifcico's sysop (SUBJECT) and FILE with BYTES attached to it,
  // crash, with a poll of line 2 for ifcico; line 2's modem dials ifcico
  // through a relay that spoils the first call by SPOIL.
  void QueueAndDialThroughRelay(const std::string& subject, const std::string& file, const std::string& bytes,
                                Relay::Spoil spoil) {
    HostNetmail(subject);
    ASSERT_FALSE(HasFatalFailure());
    QueueFileForIfcico(file, bytes);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(QueuePollOfLine2());
    const int ifPort = StartAnswerer(true);
    ASSERT_GT(ifPort, 0);
    // Past the handshakes and the netmail packet, well inside the file.
    relay_ = std::make_unique<Relay>(ifPort, spoil, 300u << 10);
    ASSERT_GT(relay_->Port(), 0);
    ASSERT_GT(StartModem(modem1_, "modem1"), 0);
    ASSERT_GT(StartModem(modem2_, "modem2", {"--dial", std::string(kIfcicoPhone) + "=" + std::to_string(relay_->Port())}),
              0);
  }

  // The files below DIR with their sizes, one a line.
  static std::string Listing(const std::string& dir) {
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      out += it->path().string() + " " + std::to_string(kztest::SizeOrZero(it->path())) + "\n";
    return out;
  }

  // The whole run: the first call's session fails with FAILURE logged by
  // line 2; the line calls again and that call delivers the file whole and
  // the netmail once.
  void FailedTransferIsCalledAgain(Relay::Spoil spoil, const std::string& failure) {
    const std::string subject = "Attach that broke off", file = "XFER.BIN";
    const std::string bytes = Noise(4u << 20, spoil == Relay::Spoil::kStall ? 1 : 2);
    QueueAndDialThroughRelay(subject, file, bytes, spoil);
    ASSERT_FALSE(HasFatalFailure());
    StartOnline();
    ASSERT_FALSE(HasFatalFailure());

    // The first call: the transfer breaks off and the session fails.
    ASSERT_TRUE(LineLogged("[2] ", failure, 0, 240000))
        << online_->Output() << peer_->Log() << kztest::ReadFile(inst_.Path("KZW2.LOG")) << "spoiled "
        << relay_->Spoiled();
    const size_t failed = LineAt("[2] ", failure, 0);
    EXPECT_GT(relay_->Spoiled(), 0u);
    ASSERT_TRUE(LineLogged("[2] ", "Session Failed: " + failure, failed, 120000)) << online_->Output() << peer_->Log();
    // Called again: the second call passes the relay untouched and ends.
    const size_t again = LineAt("[2] ", "Session Failed: " + failure, failed);
    ASSERT_TRUE(LineLogged("[2] ", "Calling 5550199", again, 120000)) << online_->Output();
    const size_t second = LineAt("[2] ", "Calling 5550199", again);
    ASSERT_TRUE(LineLogged("[2] ", "Cost of Call To 1:153/7715 is ", second, 240000))
        << online_->Output() << peer_->Log();
    EXPECT_TRUE(LineLogged("[2] ", "Waiting for call", LineAt("[2] ", "Cost of Call To", second), 60000))
        << online_->Output();
    const std::string out = StopOnline();

    // Never taken for a file that cannot go.
    EXPECT_EQ(out.find("Poll of 1:153/7715 waits:"), std::string::npos) << out;
    EXPECT_EQ(out.find("Dial Attempts Exhausted"), std::string::npos) << out;
    EXPECT_EQ(relay_->Connections(), 2) << out;
    // The file whole, once in ifcico's inbound itself (its tmp/ keeps the
    // broken-off part, so ifcico may give the whole file a name of its own);
    // the netmail once; the poll ended Sent with the failed session counted.
    int whole = 0;
    for (const auto& e : fs::directory_iterator(peer_->Inbound()))
      whole += e.is_regular_file() && kztest::SizeOrZero(e.path()) == bytes.size() &&
               kztest::ReadFile(e.path().string()) == bytes;
    EXPECT_EQ(whole, 1) << Listing(peer_->Inbound()) << peer_->Log() << out;
    EXPECT_EQ(NetmailsAtIfcico(subject), 1u) << peer_->Log() << out;
    bool sent = false;
    for (const TPollQueRec& e : Polls()) {
      if (!(e.Addr == StrToAddr(kIfcicoAddr))) continue;
      sent |= (e.Flags & kPollSent) != 0 && e.Status != kQueLive;
      EXPECT_GE(e.Failures, 1) << "the failed session was not counted";
    }
    EXPECT_TRUE(sent) << out;
  }

  std::unique_ptr<hosttest::Child> online_;
  std::unique_ptr<Relay> relay_;
};

TEST_F(KzonlineIfcicoXfer, ATransferTimedOutIsSentAgainAtTheNextCall) {
  FailedTransferIsCalledAgain(Relay::Spoil::kStall, "Transmit Error (");
}

TEST_F(KzonlineIfcicoXfer, ATransferEndedAtTheErrorLimitIsSentAgainAtTheNextCall) {
  FailedTransferIsCalledAgain(Relay::Spoil::kNoise, "Transmit Error (9920) Too many errors");
}

}  // namespace

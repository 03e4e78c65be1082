/*
 * Checks the virtual modem from the terminal side: the tests send AT commands through the port
 * layer and compare the modem's replies and carrier with what the far end of the call sees. One
 * fixture runs the modem in this process over a memory port pair, the other starts the vmodem
 * program and reaches it through a pty link. In both, a LoopbackServer plays the dialled number
 * and a plain loopback socket plays an incoming caller. The port driver, the character delays and
 * the fake clock are process-wide, so the fixtures set them before a port is opened.
 */
#include "mailer/tests/vmodem/vmodem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "mailer/apcom.h"
#include "mailer/apterm.h"
#include "mailer/comlib.h"
#include "mailer/modemlib.h"
#include "mailer/tests/loopback.h"
#include "platform/clock.h"
#include "platform/comm.h"

extern char** environ;

namespace {

// Reads in binary so that CR and LF bytes compare exactly. A file that cannot be opened gives an
// empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Polls every 10 ms, so the default 30000 allows 3000 looks, and looks once more after the last
// sleep. Carrier follows the modem with a delay, which is why tests wait here after a remote
// close.
bool WaitCarrier(TPortRec* p, bool want, int ms = 30000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (PortCarrier(p) == want) return true;
    plat::SleepMs(10);
  }
  return PortCarrier(p) == want;
}

class InProcessModem : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallMemoryPortDriver();
    ModemCharDelay = 0;
    DefModemCharDelay = 0;
    // The test's own name keeps the pairs of different tests apart. OpenComPort below finds the
    // modem's pair by this same string.
    name_ = std::string("VM-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    pair_ = TMemPortPair::Create(name_);
    ASSERT_TRUE(pair_);
    TVirtualModem::Options opt;
    // Stored without the hyphen that Dial sends, so each call also checks that "555-1234" finds
    // "5551234".
    opt.Numbers["5551234"] = server_.Port();
    opt.RingIntervalMs = 200;
    opt.CallerId = "5559876";
    opt.GuardMs = 200;
    modem_ = TVirtualModem::OnMemoryPair(pair_, opt);
    ASSERT_EQ(OpenComPort(line_.Port, name_, 38400, 4096, 2048, 10), 0);
    line_.Modem.ConnectWaitSecs = 5;
    line_.StatusMsg = [this](int32_t, uint32_t, const std::string& t) { log_.push_back(t); };
  }
  void TearDown() override {
    // The port goes first, while the modem at the other end of the pair still exists.
    ClosePort(line_.Port);
    modem_.reset();
    ModemCharDelay = 10;
    DefModemCharDelay = 10;
  }
  // Brings up a call to server_ and leaves both ends ready for data; the modem must be in command
  // mode.
  void Dial() {
    ASSERT_TRUE(SendModemString(line_.Port, "ATDT555-1234|"));
    ASSERT_TRUE(WaitModemResult(line_));
    ASSERT_EQ(line_.ModemResult, 4);
    // WaitModemResult stops at the word CONNECT. This takes the rest of that line off the input,
    // so the next read starts with the call's own data.
    ASSERT_TRUE(WaitForPortString(line_.Port, "33600\r\n", 30, false));
    ASSERT_TRUE(server_.Accept());
  }

  std::string name_;
  LoopbackServer server_;
  std::shared_ptr<TMemPortPair> pair_;
  std::unique_ptr<TVirtualModem> modem_;
  TModemLine line_;
  std::vector<std::string> log_;
};

TEST_F(InProcessModem, DialConnectsAndDtrDropHangsUp) {
  EXPECT_TRUE(SendModemInit(line_, "ATZ|ATE0|"));
  EXPECT_FALSE(PortCarrier(line_.Port));
  Dial();
  EXPECT_EQ(line_.ConnectText, "CONNECT");
  EXPECT_TRUE(PortCarrier(line_.Port));
  EXPECT_TRUE(modem_->Connected());
  server_.Send("HELLO");
  EXPECT_TRUE(WaitForPortString(line_.Port, "HELLO", 30, true));
  PortPutString(line_.Port, "hi there");
  EXPECT_EQ(server_.Recv(8), "hi there");

  PortHangup(line_.Port);  // DTR drop
  EXPECT_TRUE(server_.PeerClosed());
  EXPECT_FALSE(PortCarrier(line_.Port));
  EXPECT_FALSE(modem_->Connected());
  EXPECT_TRUE(SendModemInit(line_, "AT|"));  // back in command mode
}

TEST_F(InProcessModem, PeerCloseGivesNoCarrierAndCarrierLoss) {
  EXPECT_TRUE(SendModemInit(line_, "ATZ|"));
  Dial();
  server_.Close();
  std::string matched;
  uint8_t index = 0;
  EXPECT_TRUE(WaitModemResponse(line_.Port, "NO CARRIER", false, 80, matched, index, 30));
  EXPECT_TRUE(WaitCarrier(line_.Port, false));
  // With the carrier required, the wait for more data ends at once.
  EXPECT_FALSE(WaitForPortString(line_.Port, "anything", 5, true));
}

TEST_F(InProcessModem, EscapeAndAthHangUp) {
  EXPECT_TRUE(SendModemInit(line_, "ATE0|"));
  Dial();
  // Longer than the 200 ms guard time set in SetUp; without this silence the "+++" would count as
  // data.
  plat::SleepMs(300);
  PortPutString(line_.Port, "+++");
  EXPECT_TRUE(WaitForPortString(line_.Port, "OK", 30, false));
  EXPECT_TRUE(PortCarrier(line_.Port));  // still on line in command mode
  EXPECT_TRUE(SendModemInit(line_, "ATH0|"));
  EXPECT_TRUE(server_.PeerClosed());
  EXPECT_TRUE(WaitCarrier(line_.Port, false));
}

TEST_F(InProcessModem, IncomingCallRingsWithCallerIdUntilAnswered) {
  EXPECT_TRUE(SendModemInit(line_, "ATE0|"));
  int caller = ConnectLoopback(modem_->ListenPort());
  ASSERT_GE(caller, 0);
  line_.CallerIdEnabled = true;
  // The modem sends "NMBR = 5559876"; the text after this prefix, without the space, is what
  // CallerId must hold.
  line_.Modem.CallerIdPrefix = "NMBR =";
  int rings = 0;
  // The limit of 200 checks ends the test when rings stop coming. The caller ID follows the first
  // ring, so it has been read by the third.
  for (int i = 0; i < 200 && rings < 3; ++i) rings += CheckRing(line_) ? 1 : 0;
  EXPECT_EQ(rings, 3);
  EXPECT_EQ(line_.CallerId, "5559876");
  EXPECT_FALSE(modem_->Connected());
  // Drops ring text still unread, which would otherwise be taken as the answer to ATA.
  PortPurgeInput(line_.Port);
  ASSERT_TRUE(SendModemString(line_.Port, "ATA|"));
  ASSERT_TRUE(WaitModemResult(line_));
  // A RING can still be under way when ATA goes out; the connect follows it.
  if (line_.ModemResult == 6) {
    ASSERT_TRUE(WaitModemResult(line_));
  }
  EXPECT_EQ(line_.ModemResult, 4);
  EXPECT_TRUE(PortCarrier(line_.Port));
  ASSERT_TRUE(WaitForPortString(line_.Port, "\n", 30, false));
  ::send(caller, "EMSI", 4, MSG_NOSIGNAL);
  EXPECT_TRUE(WaitForPortString(line_.Port, "EMSI", 30, true));
  ::close(caller);
  // Carrier is not required here: it may already be gone while the text is still waiting to be
  // read.
  EXPECT_TRUE(WaitForPortString(line_.Port, "NO CARRIER", 30, false));
  EXPECT_TRUE(WaitCarrier(line_.Port, false));
}

TEST_F(InProcessModem, AutoAnswerAndErrors) {
  // S0=2 makes the modem answer by itself at the second ring, which the end of this test relies
  // on: no ATA is sent.
  EXPECT_TRUE(SendModemInit(line_, "ATE0S0=2|"));
  std::string matched;
  uint8_t index = 0;
  ASSERT_TRUE(SendModemString(line_.Port, "ATG|"));
  EXPECT_TRUE(WaitModemResponse(line_.Port, "OK^ERROR", false, 80, matched, index, 30));
  // The choices in "OK^ERROR" are split at "^" and counted from 1, so 2 means ERROR.
  EXPECT_EQ(index, 2);
  ASSERT_TRUE(SendModemString(line_.Port, "ATDT|"));
  EXPECT_TRUE(WaitModemResponse(line_.Port, "NO DIALTONE", false, 80, matched, index, 30));
  // 999 is not in Numbers, so NumberIsPort makes it a port to connect to.
  ASSERT_TRUE(SendModemString(line_.Port, "ATD999|"));  // nothing listens on port 999 of loopback
  EXPECT_TRUE(WaitModemResponse(line_.Port, "BUSY^NO CARRIER", false, 80, matched, index, 30));
  int caller = ConnectLoopback(modem_->ListenPort());
  ASSERT_GE(caller, 0);
  EXPECT_TRUE(WaitForPortString(line_.Port, "CONNECT 33600", 30, false));
  EXPECT_EQ(modem_->RingsSent(), 2);
  EXPECT_TRUE(modem_->Connected());
  ::close(caller);
}

// The virtual modem as its own program on a pseudo-terminal, driven through the
// termios driver.
class PtyModem : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallTermiosPortDriver();
    ModemCharDelay = 0;
    DefModemCharDelay = 0;
    char dir[] = "/tmp/kzvmodemXXXXXX";
    // mkdtemp writes the final name over the X's, so dir has to be a writable array.
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    link_ = dir_ + "/ttyV0";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy made on descriptor 1 loses the close-on-exec flag, while the pipe's own descriptors
    // close in the child. With our write end closed too, the read loop below ends if the program
    // exits without printing its line.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string prog = std::string(KZ_BIN_DIR) + "/vmodem";
    std::string dial = "5551234=" + std::to_string(server_.Port());
    std::vector<std::string> args = {prog, "--link", link_, "--dial", dial, "--ring-ms", "200"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change until the spawn is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string ready;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') ready.push_back(c);
    ::close(out[0]);
    ASSERT_EQ(ready.rfind("READY ", 0), 0u) << ready;
    // Skips the six characters of "READY "; "READY 40123" gives port 40123.
    listenPort_ = static_cast<uint16_t>(std::stoi(ready.substr(6)));
  }
  void TearDown() override {
    ClosePort(port_);
    // pid_ is still -1 when SetUp stopped before the spawn, and kill(-1) would signal every
    // process we may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // The program has to catch SIGTERM and exit with 0; being ended by the signal itself fails
      // the test.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    plat::SetFakeTime(std::nullopt);
    ::unlink((dir_ + "/COMTRACE.1").c_str());
    ::rmdir(dir_.c_str());
  }

  LoopbackServer server_;
  std::string dir_, link_;
  pid_t pid_ = -1;
  uint16_t listenPort_ = 0;
  TPortRec* port_ = nullptr;
};

TEST_F(PtyModem, DialConnectsRemoteCloseDropsCarrierAndTheTraceMatches) {
  ASSERT_EQ(OpenComPort(port_, link_, 38400, 4096, 2048, 10), 0);
  EXPECT_TRUE(PortCarrier(port_));  // a pty: the modem's end is open
  // Tracing starts before the first command. The saved trace is compared with a stored file, so
  // the exchange from here to the remote close must stay the same.
  ASSERT_TRUE(InitPortTrace(port_, 4000));
  TModemLine line;
  line.Port = port_;
  line.Modem.ConnectWaitSecs = 5;

  ASSERT_TRUE(SendModemString(port_, "ATZ|"));
  ASSERT_TRUE(WaitForPortString(port_, "OK\r\n", 30, false));
  ASSERT_TRUE(SendModemString(port_, "ATDT5551234|"));
  ASSERT_TRUE(WaitModemResult(line));
  EXPECT_EQ(line.ModemResult, 4);
  ASSERT_TRUE(WaitForPortString(port_, "33600\r\n", 30, false));
  ASSERT_TRUE(server_.Accept());
  server_.Send("HELLO\r");
  ASSERT_TRUE(WaitForPortString(port_, "HELLO\r", 30, true));
  PortPutString(port_, "BYE\r");
  EXPECT_EQ(server_.Recv(4), "BYE\r");
  server_.Close();
  ASSERT_TRUE(WaitForPortString(port_, "NO CARRIER\r\n", 30, false));
  EXPECT_TRUE(WaitCarrier(port_, false));  // the remote closing is carrier loss

  // Stops the clock just before the save, so nothing in the trace can depend on when the test
  // runs. TearDown lets it go again.
  plat::SetFakeTime(plat::ParseIsoTime("2026-03-01T12:00:00"));
  const std::string trace = dir_ + "/COMTRACE.1";
  SavePortTrace(port_, trace);
  EXPECT_EQ(ReadFile(trace), ReadFile(std::string(KZ_TEST_SOURCE_DIR) + "/data/comtrace.golden"));

  // Hanging up drops DTR (our end closes) and raising it again reaches the
  // modem's fresh pty under the same link.
  PortHangup(port_);
  EXPECT_TRUE(WaitCarrier(port_, true));
  TModemLine again;
  again.Port = port_;
  EXPECT_TRUE(SendModemInit(again, "ATZ|"));
}

// A call whose far end reads slower than the DTE sends: the modem holds the
// DTE back (the pty fills, its writes wait) and passes every byte on, in
// order. It used to drop whatever the call's socket did not take at once.
TEST_F(PtyModem, WhatTheDteSendsReachesASlowCallWhole) {
  ASSERT_EQ(OpenComPort(port_, link_, 38400, 4096, 2048, 10), 0);
  TModemLine line;
  line.Port = port_;
  ASSERT_TRUE(SendModemInit(line, "ATE0|"));
  ASSERT_TRUE(SendModemString(port_, "ATDT5551234|"));
  ASSERT_TRUE(WaitForPortString(port_, "CONNECT 33600\r\n", 30, false));
  ASSERT_TRUE(server_.Accept());
  // More than the loopback socket's buffers hold; no "+", so no escape.
  std::string data(16u << 20, '\0');
  // A fixed seed gives the same bytes on each run. The product wraps at 32 bits and the top byte
  // is used; the first one is 0xD3.
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
    if (c == '+') c = '-';
  }
  std::promise<size_t> written;
  std::future<size_t> done = written.get_future();
  // The write blocks once the pty is full and goes on only when the far end reads, so it needs its
  // own thread. It uses data and written by reference; both must live until the join.
  std::thread writer([&] { written.set_value(plat::CommWrite(PortDescriptor(port_), data.data(), data.size(), 60000)); });
  // The far end starts reading once the sender is held back (or has finished).
  done.wait_for(std::chrono::milliseconds(500));
  const std::string got = server_.Recv(data.size());
  writer.join();
  EXPECT_EQ(done.get(), data.size());
  ASSERT_EQ(got.size(), data.size());
  // Compared as a bool so that a failure does not print both 16 MB strings.
  EXPECT_TRUE(got == data) << "the bytes arrived changed or out of order";
}

TEST_F(PtyModem, IncomingCallRingsOnThePty) {
  ASSERT_EQ(OpenComPort(port_, link_, 38400, 4096, 2048, 10), 0);
  TModemLine line;
  line.Port = port_;
  ASSERT_TRUE(SendModemInit(line, "ATE0|"));
  int caller = ConnectLoopback(listenPort_);
  ASSERT_GE(caller, 0);
  int rings = 0;
  for (int i = 0; i < 200 && rings < 2; ++i) rings += CheckRing(line) ? 1 : 0;
  EXPECT_EQ(rings, 2);
  PortPurgeInput(port_);
  ASSERT_TRUE(SendModemString(port_, "ATA|"));
  EXPECT_TRUE(WaitForPortString(port_, "CONNECT 33600", 30, false));
  ::send(caller, "**EMSI_INQC816", 14, MSG_NOSIGNAL);
  EXPECT_TRUE(WaitForPortString(port_, "**EMSI_INQC816", 30, true));
  ::close(caller);
}

TEST(VModemProgram, AnswersHelpAndRefusesBadArguments) {
  std::string prog = std::string(KZ_BIN_DIR) + "/vmodem";
  EXPECT_EQ(std::system((prog + " --help >/dev/null").c_str()), 0);
  // The link is given, so only the dial entry, which lacks the number=port form, can be refused.
  EXPECT_NE(std::system((prog + " --dial nonsense --link /dev/null 2>/dev/null").c_str()), 0);
  EXPECT_NE(std::system((prog + " 2>/dev/null").c_str()), 0);
}

}  // namespace

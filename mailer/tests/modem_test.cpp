#include "mailer/tests/testwait.h"
#include "mailer/modemlib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "mailer/apcom.h"
#include "mailer/apmem.h"
#include "mailer/apterm.h"
#include "mailer/comlib.h"
#include "mailer/tests/fakedce.h"
#include "platform/clock.h"
#include "platform/comm.h"

namespace {

// Counts the driver's byte-waiting tests while alive: a wait loop that spins
// calls it without end, one that sleeps on the port a few times a second.
class ByteTestCounter {
 public:
  ByteTestCounter() {
    real_ = PortDriverTable.DrvByteWaiting;
    calls_ = 0;
    PortDriverTable.DrvByteWaiting = [](TPortRec* p) {
      ++calls_;
      return real_(p);
    };
  }
  ~ByteTestCounter() { PortDriverTable.DrvByteWaiting = real_; }
  ByteTestCounter(const ByteTestCounter&) = delete;
  ByteTestCounter& operator=(const ByteTestCounter&) = delete;
  int Calls() const { return calls_.load(); }

 private:
  static inline bool (*real_)(TPortRec*) = nullptr;
  static inline std::atomic<int> calls_{0};
};

class ModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallMemoryPortDriver();
    CharReadySleep = 30;
    ModemCharDelay = 0;
    DefModemCharDelay = 0;
    pair_ = TMemPortPair::Create(Name());
    ASSERT_TRUE(pair_);
  }
  void TearDown() override {
    dce_.reset();
    ClosePort(line_.Port);
    ModemCharDelay = 10;
    DefModemCharDelay = 10;
  }
  static std::string Name() {
    return std::string("MODEM-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void Open(FakeDce::Responder r) {
    ASSERT_EQ(OpenComPort(line_.Port, Name(), 38400, 4096, 2048, 10), 0);
    dce_ = std::make_unique<FakeDce>(pair_, std::move(r));
    line_.StatusMsg = [this](int32_t level, uint32_t colour, const std::string& text) {
      EXPECT_EQ(level, kLevelLog);
      EXPECT_EQ(colour, kColourRed);
      log_.push_back(text);
    };
  }
  void FromModem(const std::string& s) { pair_->DceWrite(s.data(), s.size()); }

  std::shared_ptr<TMemPortPair> pair_;
  std::unique_ptr<FakeDce> dce_;
  TModemLine line_;
  std::vector<std::string> log_;
};

TEST(ModemLib, CommandTextAndRange) {
  std::string out;
  ModemCmdText("ATZ|~~ATM0|", out);
  EXPECT_EQ(out, "ATZ\r~~ATM0\r");
  ModemCmdText("ATDT123", out);
  EXPECT_EQ(out, "ATDT123\r");
  ModemCmdText("", out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(RangeOrDefault(4096, 0, 4096, 1), 4096);
  EXPECT_EQ(RangeOrDefault(0, 0, 4096, 2048), 2048);
  EXPECT_EQ(RangeOrDefault(5000, 0, 4096, 4096), 4096);
}

TEST_F(ModemTest, OpenRaisesDtrRtsAndEnablesFlowControl) {
  Open(nullptr);
  EXPECT_TRUE(pair_->DteDtr());
  EXPECT_TRUE(pair_->DteRts());
  EXPECT_EQ(line_.Port->Options, ptDefaultOptions + ptBufferedInput);
  EXPECT_EQ(line_.Port->HardFlowOn, 1);
  TPortRec* p = reinterpret_cast<TPortRec*>(1);
  EXPECT_EQ(OpenComPort(p, "MODEM-none", 19200, 100, 100, 10), 2);
  EXPECT_EQ(p, nullptr);
}

TEST_F(ModemTest, PipeSendsCrAndTildePauses) {
  Open(nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SendModemString(line_.Port, "ATZ|~~ATM0|"));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 1000);
  EXPECT_TRUE(testwait::Until([&] { return dce_->Received().size() >= 9; }));
  EXPECT_EQ(dce_->Received(), "ATZ\rATM0\r");
  auto times = dce_->Times();
  ASSERT_EQ(times.size(), 9u);
  EXPECT_GE(times[4] - times[3], 950);  // the pause lies between ATZ CR and ATM0
  EXPECT_LT(times[3] - times[0], times[4] - times[3]);
}

TEST_F(ModemTest, InitSucceedingAtTheSecondAttemptReportsNothing) {
  int calls = 0;
  Open([&calls](const std::string&) { return ++calls == 1 ? std::string("\r\nERROR\r\n") : "\r\nOK\r\n"; });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SendModemInit(line_, "ATZ|"));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 4500);  // the first attempt waited its 5 seconds for OK
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(dce_->Lines(), (std::vector<std::string>{"ATZ", "ATZ"}));
}

TEST_F(ModemTest, InitWithoutFinalCrGetsOneAndEveryPartIsChecked) {
  Open([](const std::string& l) { return l == "ATE0" || l == "ATM0" ? std::string("\r\nOK\r\n") : ""; });
  EXPECT_TRUE(SendModemInit(line_, "ATE0|ATM0"));
  EXPECT_EQ(dce_->Lines(), (std::vector<std::string>{"ATE0", "ATM0"}));
  EXPECT_TRUE(log_.empty());
}

TEST_F(ModemTest, InitThatIsNeverAnsweredTriesFiveTimesAndReports) {
  Open(nullptr);
  // The modem answers nothing; each attempt waits its 5 seconds for OK. After
  // the third attempt went out the wait is aborted, which ends the init at once.
  std::thread watcher([this] {
    testwait::Until([this] { return dce_->Lines().size() >= 3; }, testwait::kLoaded, std::chrono::milliseconds(10));
    PortSetAbortTest(line_.Port, [](TPortRec*) { return true; });
  });
  EXPECT_FALSE(SendModemInit(line_, "AT&F|", "INIT ERROR"));
  watcher.join();
  EXPECT_EQ(line_.Port->Status, 12926);
  // Two failures were reported before the abort stopped it; the abort itself is not.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "Try #2 INIT ERROR: 2923");
}

TEST_F(ModemTest, RingAndCallerIdLines) {
  Open(nullptr);
  line_.CallerIdEnabled = true;
  line_.Modem.CallerIdPrefix = "NMBR =";
  FromModem("\r\nRING\r\n\r\nNMBR =   5551234\r\n\r\nRING\r");
  int rings = 0;
  for (int i = 0; i < 12; ++i) rings += CheckRing(line_) ? 1 : 0;
  EXPECT_EQ(rings, 2);
  EXPECT_EQ(line_.CallerId, "5551234");
  // The empty line of the CR LF framing is passed over within one check; a
  // flood of line ends holds one check for a few lines only.
  line_.CallerId.clear();
  FromModem("\r\nRING\r\n");
  EXPECT_TRUE(CheckRing(line_));
  FromModem("\r\nNMBR = 5550000\r\n");
  EXPECT_FALSE(CheckRing(line_));
  EXPECT_EQ(line_.CallerId, "5550000");
  FromModem(std::string(20, '\r') + "RING\r");
  EXPECT_FALSE(CheckRing(line_));
  rings = 0;
  for (int i = 0; i < 6; ++i) rings += CheckRing(line_) ? 1 : 0;
  EXPECT_EQ(rings, 1);
  line_.Modem.RingDetectMode = 2;
  EXPECT_FALSE(CheckRing(line_));
  pair_->SetDceLines(msDCD);
  EXPECT_TRUE(CheckRing(line_));
  line_.Modem.RingDetectMode = 1;
  EXPECT_TRUE(CheckRing(line_));
  line_.Modem.RingDetectMode = 7;
  EXPECT_FALSE(CheckRing(line_));
}

TEST_F(ModemTest, ReadCharWaitAnswersMinusOneFor255AndTimeOut) {
  Open(nullptr);
  FromModem("A\xff");
  EXPECT_EQ(ReadCharWait(line_.Port, 1), 'A');
  EXPECT_EQ(ReadCharWait(line_.Port, 1), -1);
  EXPECT_EQ(ReadCharWait(line_.Port, 0), -1);
  EXPECT_EQ(ReadCharWait(nullptr, 1), -1);
}

TEST_F(ModemTest, ResultLogsRingingAndWaitsForTheConnect) {
  Open(nullptr);
  line_.FaxClass1Detect = "";  // an empty detect text never matches
  FromModem("\r\nRINGING\r\n\r\nRINGING\r\n\r\nCONNECT 33600/ARQ\r\n");
  EXPECT_TRUE(WaitModemResult(line_));
  EXPECT_EQ(line_.ModemResult, 4);
  EXPECT_EQ(line_.ConnectText, "CONNECT");
  EXPECT_EQ(log_, (std::vector<std::string>{"Ringing", "Ringing"}));
  std::string rest;
  PortReadString(line_.Port, rest, 255, 0, MakeCharSet("\r"), 18);
  EXPECT_EQ(rest, " 33600/ARQ\r");

  struct Case {
    const char* text;
    uint8_t index;
  } cases[] = {{"\r\nBUSY\r\n", 5}, {"\r\nNO CARRIER\r\n", 7}, {"\r\nRING\r\n", 6},
               {"\r\nno dialtone\r\n", 8}, {"+FCO\r\n", 2}, {"\r\nDATA\r\n", 3}, {"VOICE", 9}};
  for (const auto& c : cases) {
    PurgePort(line_.Port);
    FromModem(c.text);
    EXPECT_TRUE(WaitModemResult(line_)) << c.text;
    EXPECT_EQ(line_.ModemResult, c.index) << c.text;
  }
  line_.Modem.ConnectWaitSecs = 1;
  PurgePort(line_.Port);
  FromModem("\r\nFAX\r\n");  // class 1 detect text emptied above
  EXPECT_FALSE(WaitModemResult(line_));
  EXPECT_EQ(line_.Port->Status, ecTimeout);
  TModemLine none;
  EXPECT_FALSE(WaitModemResult(none));
  EXPECT_EQ(none.ConnectText, "** BAD PORT **");
}

TEST_F(ModemTest, ResponseWaitSplitsAtCaretAndNeedsCarrier) {
  Open(nullptr);
  std::string matched;
  uint8_t index = 0;
  FromModem("xxNO CARRIERyy");
  EXPECT_TRUE(WaitModemResponse(line_.Port, "CONNECT^no carrier^BUSY", false, 4, matched, index, 2));
  EXPECT_EQ(index, 2);
  EXPECT_EQ(matched, "no c");
  EXPECT_FALSE(WaitModemResponse(line_.Port, "", false, 80, matched, index, 1));
  EXPECT_FALSE(WaitModemResponse(line_.Port, "CONNECT", true, 80, matched, index, 2));
  EXPECT_EQ(line_.Port->Status, ecUserAbort);
  pair_->SetDceLines(msDCD);
  EXPECT_FALSE(WaitModemResponse(line_.Port, "CONNECT", true, 80, matched, index, 1));
  EXPECT_EQ(line_.Port->Status, ecTimeout);

  FromModem("...connect");
  EXPECT_TRUE(WaitForPortString(line_.Port, "CONNECT", 2, true));
  EXPECT_FALSE(WaitForPortString(line_.Port, "CONNECT", 1, false));
  pair_->SetDceLines(0);
  FromModem("CONNECT");
  EXPECT_FALSE(WaitForPortString(line_.Port, "CONNECT", 2, true));
}

// A stop or hang-up of the line raises the port's abort flag; a long wait for
// a text ends at once, even while the remote keeps talking.
TEST_F(ModemTest, StringWaitEndsOnThePortAbortFlag) {
  Open(nullptr);
  pair_->SetDceLines(msDCD);
  std::atomic<bool> stop{false};
  std::thread talker([&] {
    while (!stop) {
      FromModem("chatter ");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    line_.Port->AbortRequest.store(1);
  });
  const auto start = std::chrono::steady_clock::now();
  const bool found = WaitForPortString(line_.Port, "CONNECT", 60, true);
  const auto waited = std::chrono::steady_clock::now() - start;
  stop = true;
  talker.join();
  aborter.join();
  EXPECT_FALSE(found);
  EXPECT_LT(waited, std::chrono::seconds(30)) << "the wait ran to its time-out";
  line_.Port->AbortRequest.store(0);
  FromModem("CONNECT");
  EXPECT_TRUE(WaitForPortString(line_.Port, "CONNECT", 2, true)) << "a cleared flag waits again";
}

TEST_F(ModemTest, SendFileAndHangUp) {
  Open(nullptr);
  char dir[] = "/tmp/kzmodemXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/banner.txt";
  std::string content(70000, 'b');
  content[0] = 'B';
  std::ofstream(file, std::ios::binary) << content;
  // The modem end reads as it goes; a file past one block goes out in two.
  std::string got;
  std::thread reader([&] {
    while (got.size() < content.size()) {
      char buf[8192];
      size_t n = pair_->DceRead(buf, sizeof buf);
      got.append(buf, n);
      if (n == 0) plat::SleepMs(2);
    }
  });
  dce_.reset();  // the scripted modem would read too
  EXPECT_TRUE(SendFileToPort(line_.Port, file));
  reader.join();
  EXPECT_EQ(got, content);
  EXPECT_FALSE(SendFileToPort(line_.Port, std::string(dir) + "/missing"));
  EXPECT_FALSE(SendFileToPort(line_.Port, ""));
  ::unlink(file.c_str());
  ::rmdir(dir);

  auto start = std::chrono::steady_clock::now();
  PortHangup(line_.Port);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 1150);
  EXPECT_TRUE(pair_->DteDtr());
  start = std::chrono::steady_clock::now();
  WaitOutputDrained(line_.Port);  // nothing pending: returns at once
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 5000);  // not the 10 seconds of its limit
}

}  // namespace

namespace {

TEST_F(ModemTest, WaitingForOutputToDrainEndsWhenDrained) {
  Open(nullptr);
  dce_.reset();  // nobody reads for now
  PortPutString(line_.Port, "ATH0\r");
  std::thread late([this] {
    plat::SleepMs(300);
    char buf[16];
    pair_->DceRead(buf, sizeof buf);
  });
  auto start = std::chrono::steady_clock::now();
  WaitOutputDrained(line_.Port);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  late.join();
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 9000);  // not the full 10 seconds
  EXPECT_TRUE(PortLineBit(line_.Port));
}

TEST_F(ModemTest, IdleWaitsEndWhenAByteArrives) {
  Open(nullptr);
  EXPECT_FALSE(PortIdleWaitInput(line_.Port, -1));  // -1: no wait
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(PortIdleWaitInput(line_.Port, 100));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 90);
  std::thread late([this] {
    plat::SleepMs(50);
    FromModem("x");
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(PortIdleWaitInput(line_.Port, 60000));
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  late.join();
  EXPECT_LT(ms, 30000);  // not the minute of its limit
  EXPECT_TRUE(PortIdleWaitRoom(line_.Port, 100));
}

// The answer waits sleep on the port between bytes, however short the
// byte-waiting test's own wait is set (-1: none at all), and still end as soon
// as the answer arrives.
TEST_F(ModemTest, AnswerWaitsSleepOnThePortAndEndAtTheAnswer) {
  Open(nullptr);
  line_.Modem.ConnectWaitSecs = 1;
  std::string matched;
  uint8_t index = 0;
  for (int32_t sleep : {-1, 0, 30}) {
    SCOPED_TRACE(sleep);
    CharReadySleep = sleep;
    {
      ByteTestCounter counter;
      EXPECT_FALSE(WaitModemResponse(line_.Port, "CONNECT^NO CARRIER", false, 80, matched, index, 1));
      EXPECT_EQ(line_.Port->Status, ecTimeout);
      EXPECT_LT(counter.Calls(), 20);
    }
    {
      ByteTestCounter counter;
      EXPECT_FALSE(WaitModemResult(line_));
      EXPECT_EQ(line_.Port->Status, ecTimeout);
      EXPECT_LT(counter.Calls(), 20);
    }
    {
      ByteTestCounter counter;
      EXPECT_FALSE(WaitForPortString(line_.Port, "OK", 1, false));
      EXPECT_LT(counter.Calls(), 60);  // it also watches the abort flag
    }
  }
  CharReadySleep = -1;
  std::thread late([this] {
    plat::SleepMs(300);
    FromModem("\r\nCONNECT 9600\r\n");
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitModemResponse(line_.Port, "CONNECT^NO CARRIER", false, 80, matched, index, 90));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  late.join();
  EXPECT_EQ(index, 1);
  EXPECT_LT(ms, 45000);  // far from the 90 seconds: the wait ended with the answer
  CharReadySleep = 30;
}

// A device that reports itself readable without ever giving a byte (a
// pseudo-terminal whose other end has gone) does not make the waits spin.
TEST(ModemWait, HungUpDeviceDoesNotSpin) {
  const TPortDriverTable savedDriver = PortDriverTable;
  InstallTermiosPortDriver();
  const int32_t savedSleep = CharReadySleep.load();
  CharReadySleep = -1;
  std::string slave;
  const int master = plat::CommOpenPty(slave);
  ASSERT_GE(master, 0);
  TPortRec* port = nullptr;
  ASSERT_EQ(OpenComPort(port, slave, 38400, 4096, 2048, 10), 0);
  ::close(master);
  std::string matched;
  uint8_t index = 0;
  {
    ByteTestCounter counter;
    EXPECT_FALSE(WaitModemResponse(port, "CONNECT", false, 80, matched, index, 1));
    EXPECT_LT(counter.Calls(), 20);
  }
  ClosePort(port);
  CharReadySleep = savedSleep;
  PortDriverTable = savedDriver;
}

}  // namespace

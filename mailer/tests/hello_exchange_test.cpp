// The YooHoo Hello exchange byte by byte against a scripted remote (FakeDce)
// on an in-memory port pair, with the tick clock moved by the test: which
// answers to our Hello make us send it again and which ACK is ours to take,
// on both sides; a Hello that follows noise on the line is read, not thrown
// away; and a caller whose YOOHOO was answered sends its Hello at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/aptimer.h"
#include "common/kzfuncs.h"
#include "common/tpzcrc.h"
#include "mailer/apcom.h"
#include "mailer/apmem.h"
#include "mailer/callemsi.h"
#include "mailer/comlib.h"
#include "mailer/emsifunc.h"
#include "mailer/ftsc6.h"
#include "mailer/linerec.h"
#include "fakedce.h"
#include "idlepump.h"
#include "platform/clock.h"
#include "sessdouble.h"
#include "sesslink.h"

using namespace std::chrono_literals;

namespace {

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// 0x1F, the 128 bytes, and their CRC high byte first: a Hello on the line.
std::string Framed(const uint8_t* hello) {
  uint16_t crc = 0;
  for (int i = 0; i < 128; ++i) crc = Crc16Update(crc, hello[i]);
  return std::string(1, '\x1F') + std::string(reinterpret_cast<const char*>(hello), 128) + static_cast<char>(crc >> 8) +
         static_cast<char>(crc & 0xFF);
}

// The Hello of the remote, 1:153/7715, offering ZedZip and ZedZap.
std::string RemoteHello() {
  THelloPacket h{};
  h.Signal = 'o';
  h.HelloVersion = 1;
  h.Product = 0xFE;
  h.ProductMajor = 2;
  h.ProductMinor = 14;
  std::strcpy(h.MyName, "Far Side");
  std::strcpy(h.SysopName, "Grace Hopper");
  h.Zone = 1;
  h.Net = 153;
  h.Node = 7715;
  h.Capabilities = kHelloZed | kHelloZap;
  return Framed(reinterpret_cast<const uint8_t*>(&h));
}

const std::string kEnq = "\x05", kAck = "\x06", kYooHooByte = "\xF1";

class HelloExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallMemoryPortDriver();
    savedSleep_ = CharReadySleep;
    CharReadySleep = 2;
    char dir[] = "/tmp/kzhelloXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_TRUE(SetSystemDir(dir_));
    for (const char* d : {"/work", "/in"}) std::filesystem::create_directories(dir_ + d);
  }
  void TearDown() override {
    if (session_.joinable()) {
      if (dce_) dce_->Carrier(false);
      line_->AbortRequest = true;
      StopPump();
      clock_.reset();
      session_.join();
    }
    StopPump();
    pump_.reset();
    clock_.reset();
    dce_.reset();
    if (port_ != nullptr) ClosePort(port_);
    CharReadySleep = savedSleep_;
    std::filesystem::remove_all(dir_);
  }
  // The line and its scripted remote, on a pair whose directions hold at
  // most Capacity bytes each (a small one: our writes go at the remote's pace).
  void Open(bool calling, size_t capacity = 65536) {
    static int serial = 0;
    const std::string name = "HELLO-" + TestName() + "-" + std::to_string(++serial);
    pair_ = TMemPortPair::Create(name, capacity);
    ASSERT_TRUE(pair_);
    ASSERT_EQ(OpenComPort(port_, name, 38400, 4096, 4096, 10), 0);
    line_ = std::make_unique<TNodeRec>();
    TNodeRec& l = *line_;
    l.Port = port_;
    log_ = std::make_unique<LineLog>();
    log_->Attach(l);
    l.Directory = &dirs_;
    handOver_ = std::make_unique<RecordingHandOver>();
    l.HandOver = handOver_.get();
    l.Cfg.Zmodem8K = 1;  // ZedZap
    l.Cfg.HandshakeMethods = 31;
    l.Cfg.WorkPath = dir_ + "/work/";
    l.Cfg.InboundPath = dir_ + "/in/";
    l.VerboseLog = true;
    SetIdentity(l, "2:280/5555", "Tarnhaven", "Ada Lovelace", "Tarnhaven");
    ClearSessionData(l);
    l.Dialing = calling;
    l.PollAddress = "1:153/7715";
    l.RemoteAddrText = "1:153/7715";
    l.CallSessionTypes = kStWazoo;
    dce_ = std::make_unique<FakeDce>(pair_, nullptr);
    dce_->Carrier(true);
    clock_ = std::make_unique<plat::ManualTickClock>();
  }
  // Our Hello as it goes on the line (the session fills it the same way).
  std::string OurHello(bool calling) {
    line_->GenericHello = line_->GenericHelloCfg();
    FillHelloOut(*line_, calling);
    return Framed(line_->HelloOut);
  }
  void Run(std::function<bool()> body) {
    done_ = false;
    session_ = std::thread([this, body = std::move(body)] {
      result_ = body();
      done_ = true;
    });
  }
  // From now on the clock moves 20 ms each time the session waits on an
  // empty line with the remote's answers all given: timers run out only
  // once the session has dealt with everything it was sent.
  void Pump() {
    if (!pump_) pump_ = std::make_unique<TIdlePump>(*clock_, pair_, [this] { return dce_->Idle(); });
    pump_->Start(20);
  }
  void StopPump() {
    if (pump_) pump_->Stop();
    if (pair_) pair_->OnDteEmptyWait(nullptr);  // a test's own clock too
  }
  // Waits until the session has returned and the remote has read all it
  // wrote.
  bool WaitDone() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    if (!done_) return false;
    session_.join();
    StopPump();
    while (!dce_->Idle() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return dce_->Idle();
  }
  // Waits until the remote's script is down to StepsLeft steps, the session
  // has taken all the remote sent, and it waits on the empty line again (the
  // clock standing still, its timers cannot run out).
  bool WaitIdle(size_t stepsLeft) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while ((dce_->StepsLeft() > stepsLeft || pair_->DteInWaiting() > 0 || !dce_->Idle()) && !done_ &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    const uint64_t waits = pair_->DteEmptyWaits();
    while (pair_->DteEmptyWaits() == waits && !done_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    return pair_->DteEmptyWaits() != waits;
  }

  std::string dir_;
  std::shared_ptr<TMemPortPair> pair_;
  TPortRec* port_ = nullptr;
  std::unique_ptr<FakeDce> dce_;
  std::unique_ptr<TNodeRec> line_;
  std::unique_ptr<RecordingHandOver> handOver_;
  std::unique_ptr<plat::ManualTickClock> clock_;
  std::thread session_;
  std::unique_ptr<TIdlePump> pump_;
  std::atomic<bool> done_{false};
  std::atomic<bool> result_{false};
  std::unique_ptr<LineLog> log_;
  FakeDirectory dirs_;
  int32_t savedSleep_ = 30;
};

// What the remote says after our first Hello, and what becomes of it. An ENQ
// may answer something the remote read before our Hello (an already answered
// YOOHOO, noise), with the ACK of our Hello behind it: that ACK is ours. Only
// an ENQ that the quiet line confirms, or a '?', asks for the Hello again;
// the ACK of the first copy that comes while the second goes out is taken.
TEST_F(HelloExchange, OnlyARealRequestMakesUsSendOurHelloAgain) {
  struct Case {
    const char* what;
    std::string afterFirst;  // the remote's answer to our first copy
    std::string onceIdle;    // sent once we wait on the line with the clock still
    bool clockRuns;          // then the clock moves while we wait
    bool ackAtSecondStart;   // the ACK comes as our second copy starts, on a slow line
    size_t copies;           // copies of our Hello on the line
    bool acked;
  };
  const Case cases[] = {
      {"an ENQ with the ACK right behind it", kEnq + kAck, "", false, false, 1, true},
      {"an ENQ, then the ACK before the line is quiet", kEnq, kAck, false, false, 1, true},
      {"an ENQ and a quiet line", kEnq, "", true, false, 2, true},
      {"a '?'", "?", "", false, false, 2, true},
      {"an ENQ, then the first copy's ACK as the second goes out", kEnq, "", true, true, 2, true},
      {"an ENQ among noise, the ACK behind", "\x11" + kEnq + "\xF1" + kAck, "", false, false, 1, true},
      {"ESC: the remote ends the call", "\x1B", "", false, false, 1, false},
  };
  for (const bool calling : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(calling ? "calling, " : "answering, ") + c.what);
      TearDown();
      SetUp();
      ASSERT_NO_FATAL_FAILURE(Open(calling, c.ackAtSecondStart ? 16 : 65536));
      const std::string hello = OurHello(calling);
      dce_->Script({{hello, c.afterFirst}});
      if (c.copies == 2) dce_->Script({{c.ackAtSecondStart ? std::string(1, '\x1F') : hello, kAck}});
      Run([this, calling] { return SendHello(*line_, calling); });
      if (!c.onceIdle.empty() || c.clockRuns) {
        ASSERT_TRUE(WaitIdle(c.copies - 1)) << log_->All();
        EXPECT_EQ(Count(dce_->Received(), hello), 1u) << "nothing sent again before the line is quiet";
      }
      if (!c.onceIdle.empty()) dce_->Send(c.onceIdle);
      if (c.clockRuns || !c.acked) Pump();
      ASSERT_TRUE(WaitDone()) << log_->All();
      EXPECT_EQ(result_.load(), c.acked) << log_->All();
      EXPECT_EQ(Count(dce_->Received(), hello), c.copies);
      EXPECT_EQ(dce_->StepsLeft(), 0u);
    }
  }
}

// The quiet that makes an ENQ a request for our Hello is two seconds of the
// clock, which here runs while we wait (a tick each time we find the line
// empty). What the remote answered before our Hello reached it can be an
// ENQ with the ACK of our Hello a little behind, on a slow link or from a
// slow remote: that ACK is taken, one copy sent. Two seconds of a quiet line
// after the ENQ bring our Hello again, and a stray byte in between starts the
// quiet anew. Both sides send alike.
TEST_F(HelloExchange, AnEnqAsksForOurHelloAgainOnlyAfterTwoSecondsOfQuiet) {
  constexpr uint64_t kTickMs = 55;
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, std::string>> after;  // ms of the clock after the ENQ, and what comes then
    size_t copies;
  };
  const Case cases[] = {
      {"the ACK half a second after the ENQ", {{500, kAck}}, 1},
      {"the ACK 1.9 s after the ENQ", {{1900, kAck}}, 1},
      {"nothing after the ENQ", {}, 2},
      {"an XON 1.5 s after the ENQ, then nothing", {{1500, "\x11"}}, 2},
  };
  // What the remote does and saw, moved on the session's thread.
  struct Remote {
    std::vector<std::pair<uint64_t, std::string>> after;
    size_t next = 0;
    bool enqSent = false, secondAcked = false;
    uint64_t moved = 0;         // ms the clock moved since the ENQ
    uint64_t lastByteAt = 0;    // the clock when the remote last spoke
    uint64_t againAt = 0;       // the clock when our second copy was all there
  };
  for (const bool calling : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(calling ? "calling, " : "answering, ") + c.what);
      TearDown();
      SetUp();
      ASSERT_NO_FATAL_FAILURE(Open(calling));
      const std::string hello = OurHello(calling);
      auto remote = std::make_shared<Remote>();
      remote->after = c.after;
      // The clock moves only while we wait on an empty line with all we sent
      // at the remote, so each byte of the remote comes at its time on the
      // clock, after we took the ones before it.
      pair_->OnDteEmptyWait([this, hello, remote] {
        const size_t copies = Count(dce_->Received(), hello);
        if (!dce_->Idle() || copies == 0) return;
        Remote& r = *remote;
        if (copies >= 2) {
          if (!std::exchange(r.secondAcked, true)) {
            r.againAt = r.moved;
            dce_->Send(kAck);
          }
          return;
        }
        if (!std::exchange(r.enqSent, true)) {
          dce_->Send(kEnq);
          return;
        }
        clock_->Advance(kTickMs);
        r.moved += kTickMs;
        for (; r.next < r.after.size() && r.after[r.next].first <= r.moved; ++r.next) {
          dce_->Send(r.after[r.next].second);
          r.lastByteAt = r.moved;
        }
      });
      Run([this, calling] { return SendHello(*line_, calling); });
      ASSERT_TRUE(WaitDone()) << log_->All();
      EXPECT_TRUE(result_.load()) << log_->All();
      EXPECT_EQ(Count(dce_->Received(), hello), c.copies);
      if (c.copies == 2 && remote->secondAcked) {
        // Sent again after two seconds of quiet, not later.
        const uint64_t quiet = remote->againAt - remote->lastByteAt;
        EXPECT_GE(quiet, 2000u);
        EXPECT_LE(quiet, 2000u + 2 * kTickMs);
      }
    }
  }
}

// A remote that keeps asking for our Hello gets a bounded number of copies,
// and the exchange fails saying so.
TEST_F(HelloExchange, ARemoteThatAsksForeverGetsTenCopies) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  const std::string hello = OurHello(true);
  for (int i = 0; i < 12; ++i) dce_->Script({{hello, "?"}});
  Run([this] { return SendHello(*line_, true); });
  ASSERT_TRUE(WaitDone()) << log_->All();
  EXPECT_FALSE(result_.load());
  EXPECT_EQ(Count(dce_->Received(), hello), 10u);
  EXPECT_TRUE(log_->Has("! Remote Asked for Our Hello 10 Times")) << log_->All();
}

// The carrier lost while we wait for the answer ends the exchange, said once.
TEST_F(HelloExchange, ACarrierLostWhileWaitingForTheAckIsSaidOnce) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  const std::string hello = OurHello(true);
  dce_->Script({{hello, kEnq, true}});
  Run([this] { return WazooCall(*line_) != kWazooFailed; });
  ASSERT_TRUE(WaitDone()) << log_->All();
  EXPECT_FALSE(result_.load());
  EXPECT_EQ(Count(log_->All(), "WAZOO: Remote has disconnected"), 1u) << log_->All();
  EXPECT_TRUE(log_->Has("WAZOO: Remote has disconnected (SendHello)")) << log_->All();
}

// Asked for its Hello with ENQ, a caller may still be sending what it sent
// before (its YOOHOO again, TSYNC, XON): the Hello right behind that noise is
// read and acknowledged, not thrown away with it; noise alone is followed by
// a quiet line and one more ENQ. Both sides receive alike.
TEST_F(HelloExchange, AHelloRightBehindNoiseIsRead) {
  struct Case {
    const char* what;
    std::string noise;
    size_t enqs;  // ENQs we send before the Hello comes
  };
  const Case cases[] = {
      {"YOOHOO, TSYNC and XON", "\x11\xF1\xAE", 1},
      {"one byte", "\xF1", 1},
  };
  for (const bool calling : {true, false}) {
    for (const Case& c : cases) {
      for (const bool quietFirst : {false, true}) {
        SCOPED_TRACE(std::string(calling ? "calling, " : "answering, ") + c.what +
                     (quietFirst ? ", then a quiet line" : ", the Hello right behind"));
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(Open(calling));
        const std::string hello = RemoteHello();
        if (quietFirst) {
          dce_->Script({{kEnq, c.noise}, {kEnq, hello}});
        } else {
          dce_->Script({{kEnq, c.noise + hello}});
        }
        Pump();
        Run([this, calling] { return RcvdHello(*line_, calling); });
        ASSERT_TRUE(WaitDone()) << log_->All();
        EXPECT_TRUE(result_.load()) << log_->All();
        EXPECT_EQ(line_->RemoteAddrText, "1:153/7715");
        const std::string sent = dce_->Received();
        EXPECT_EQ(Count(sent, kEnq), c.enqs + (quietFirst ? 1 : 0)) << "ENQs before the Hello";
        EXPECT_EQ(sent.back(), '\x06') << "the Hello acknowledged";
      }
    }
  }
}

// The calling session: the called system answers our YOOHOO with ENQ; that
// ENQ is taken, and our Hello follows the YOOHOO at once, with no XON or
// YOOHOO between that the called system would answer with another ENQ.
// The exchange then runs to the called system's Hello.
TEST_F(HelloExchange, ACallerAnsweredWithEnqSendsItsHelloAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  TNodeRec& l = *line_;
  PresetRemoteEmsi(l, l.PollAddress, l.SessionPassword);
  SetSessionTypes(l, l.CallSessionTypes);
  BuildLocalEmsi(l, l.PollAddress, false);
  const std::string hello = OurHello(true);
  // A called system that prints a line of text when woken, then answers.
  dce_ = std::make_unique<FakeDce>(pair_, [greeted = false](const std::string&) mutable -> std::string {
    if (greeted) return "";
    greeted = true;
    return "Welcome to the scripted system\r\n";
  });
  dce_->Carrier(true);
  dce_->Script({{kYooHooByte, kEnq}, {hello, kAck + kYooHooByte}, {kEnq, RemoteHello()}, {kAck, "", true}});
  Run([this] { return CallSession(*line_) != 0; });
  Pump();
  ASSERT_TRUE(WaitDone()) << log_->All();
  EXPECT_EQ(line_->RemoteKind, kWazooZmodem) << log_->All();
  EXPECT_TRUE(log_->Has("YOOHOO/2U2")) << log_->All();
  const std::string sent = dce_->Received();
  const size_t yoohoo = sent.find(kYooHooByte), at = sent.find(hello);
  ASSERT_NE(at, std::string::npos) << log_->All();
  ASSERT_LT(yoohoo, at);
  EXPECT_EQ(sent.substr(yoohoo + 1, at - yoohoo - 1), "") << "our Hello right behind the YOOHOO answered";
  EXPECT_EQ(Count(sent, hello), 1u);
}

}  // namespace

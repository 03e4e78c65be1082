// The answering session's detection against a scripted caller (FakeDce) on an
// in-memory port pair, with the tick clock moved by the test: banners and
// time-outs, the detection rows and their verdicts, the minimum connect rate
// and mailer answering switched off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/aptimer.h"
#include "common/kzfuncs.h"
#include "mailer/apcom.h"
#include "mailer/apmem.h"
#include "mailer/comlib.h"
#include "mailer/emsifunc.h"
#include "mailer/ftsc6.h"
#include "mailer/linerec.h"
#include "mailer/rcvdemsi.h"
#include "fakedce.h"
#include "idlepump.h"
#include "platform/clock.h"
#include "sesslink.h"

using namespace std::chrono_literals;

namespace {

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class AnswerDetect : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallMemoryPortDriver();
    savedSleep_ = CharReadySleep;
    CharReadySleep = 2;
    char dir[] = "/tmp/kzanswerXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_TRUE(SetSystemDir(dir_));
    static int serial = 0;
    name_ = "ANSWER-" + TestName() + "-" + std::to_string(++serial);
    pair_ = TMemPortPair::Create(name_);
    ASSERT_TRUE(pair_);
    ASSERT_EQ(OpenComPort(port_, name_, 38400, 4096, 4096, 10), 0);
    dce_ = std::make_unique<FakeDce>(pair_, nullptr);
    dce_->Carrier(true);
    line_ = std::make_unique<TNodeRec>();
    TNodeRec& l = *line_;
    l.Port = port_;
    l.TSessionLine::Sink = &log_;
    l.Directory = &dirs_;
    l.Cfg.EnableMailer = 1;  // answer mailers
    l.Cfg.AllowHumans = 0;  // no human callers: the host is not asked
    l.Cfg.HandshakeMethods = 31;
    l.Cfg.WorkPath = dir_ + "/";
    SetIdentity(l, "2:280/5555", "Tarnhaven", "Ada Lovelace", "Tarnhaven");
    ClearSessionData(l);
    uint8_t types = 31;
    SetSessionTypes(l, types);
    l.ConnectRate = 33600;
  }
  void TearDown() override {
    if (pump_) pump_->Stop();
    if (session_.joinable()) {
      dce_->Carrier(false);
      line_->AbortRequest = true;
      clock_.reset();
      session_.join();
    }
    pump_.reset();
    clock_.reset();
    dce_.reset();
    ClosePort(port_);
    CharReadySleep = savedSleep_;
    std::filesystem::remove_all(dir_);
  }
  void SetAutoBbs(uint16_t secs) {
    line_->Cfg.AutoDropSecs = static_cast<uint16_t>(secs);
  }
  void Start() {
    clock_ = std::make_unique<plat::ManualTickClock>();
    done_ = false;
    session_ = std::thread([this] {
      AnswerSession(*line_);
      done_ = true;
    });
  }
  // Waits (real time) until the caller has received Text Times times.
  bool WaitReceived(const std::string& text, size_t times = 1, std::chrono::milliseconds limit = kWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(dce_->Received(), text) >= times) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Called once the caller has received a banner: waits (real time) until
  // the session reads characters again (state 5), its silence timer started
  // after that banner. From the banner on, the session waits on the empty
  // line only there; the port's count of those waits is what the session
  // thread publishes (its State is its own).
  bool WaitReading(std::chrono::milliseconds limit = kWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const uint64_t waits = pair_->DteEmptyWaits();
    while (std::chrono::steady_clock::now() < end) {
      if (pair_->DteEmptyWaits() != waits) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Moves the clock in steps of StepMs, at most MaxSteps of them, until the
  // session has returned: a step each time the session waits on an empty
  // line with the caller's bytes all taken, so the clock follows a session
  // that a loaded machine holds back.
  bool RunOut(uint64_t stepMs = 100, int maxSteps = 3000) {
    if (!pump_) pump_ = std::make_unique<TIdlePump>(*clock_, pair_, [this] { return dce_->Idle(); });
    pump_->Start(stepMs, static_cast<uint64_t>(maxSteps));
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!done_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    pump_->Stop();
    if (!done_) return false;
    session_.join();
    return true;
  }
  // Waits until the session waits on the empty line again: it has looked at
  // what it read and at the clock.
  bool WaitIdle() {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (pair_->DteInWaiting() > 0 && !done_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    const uint64_t waits = pair_->DteEmptyWaits();
    while (pair_->DteEmptyWaits() == waits && !done_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    return pair_->DteEmptyWaits() != waits || done_;
  }
  // Waits until the session has taken every byte the caller sent, or has
  // ended (bytes sent as it ended are never taken).
  bool WaitTaken() {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (pair_->DteInWaiting() > 0 && !done_) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Every real-time wait on the session thread: long enough for a loaded machine.
  static constexpr std::chrono::milliseconds kWait = 30000ms;
  // Sends bytes as the caller, then lets the session run out.
  uint8_t VerdictAfter(const std::string& bytes) {
    Start();
    EXPECT_TRUE(WaitReceived(std::string(kEmsiReq)));
    dce_->Send(bytes);
    EXPECT_TRUE(RunOut(10)) << log_.All();
    return line_->RemoteKind;
  }

  std::string dir_, name_;
  std::shared_ptr<TMemPortPair> pair_;
  TPortRec* port_ = nullptr;
  std::unique_ptr<FakeDce> dce_;
  std::unique_ptr<TNodeRec> line_;
  std::unique_ptr<plat::ManualTickClock> clock_;
  std::thread session_;
  std::unique_ptr<TIdlePump> pump_;
  std::atomic<bool> done_{false};
  CollectSink log_;
  FakeDirectory dirs_;
  int32_t savedSleep_ = 30;
};

// Five seconds of silence, so that a YooHoo caller waiting for a quiet line
// (ifcico waits four) gets its turn between two banners.
TEST_F(AnswerDetect, ASilentCallerGetsTheBannerEveryFiveSecondsUntilTheSixthRound) {
  line_->VerboseLog = true;
  Start();
  const std::string req = std::string(kEmsiReq) + "\r";
  ASSERT_TRUE(WaitReceived(req + "Automatic Mailer Session Only. No Human Callers Allowed\r"));
  const std::string first = dce_->Received();
  EXPECT_EQ(first.rfind("Vantorim Ravelo/Win/Brakken5! v3.0pr/\r\n\x1B[0m\r", 0), 0u) << "banner, then the probe";
  for (size_t round = 2; round <= 6; ++round) {
    ASSERT_TRUE(WaitReading());
    clock_->Advance(4900);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Count(dce_->Received(), req), round - 1) << "no banner before 5 s";
    clock_->Advance(200);
    EXPECT_TRUE(WaitReceived(req, round)) << "round " << round;
  }
  EXPECT_FALSE(done_.load());
  ASSERT_TRUE(WaitReading());
  clock_->Advance(5100);
  ASSERT_TRUE(RunOut(10, 50));
  EXPECT_EQ(line_->RemoteKind, 0);
  EXPECT_EQ(Count(dce_->Received(), req), 6u);
  EXPECT_TRUE(log_.Has("! Remote Protocol Detection Timeout (Tries)")) << log_.All();
  EXPECT_TRUE(log_.Has("! Remote Silence Timeout (Tries: 6)")) << log_.All();
}

// Line noise that never matches keeps the silence timer from running out; the
// global timer still ends the detection after 60 seconds.
TEST_F(AnswerDetect, ACallerFloodingNoiseIsDroppedByTheGlobalTimer) {
  Start();
  const std::string req = std::string(kEmsiReq) + "\r";
  ASSERT_TRUE(WaitReceived(req));
  for (int second = 0; second < 120 && !done_; ++second) {
    dce_->Send("line noise ~~~ ");
    ASSERT_TRUE(WaitTaken());
    clock_->Advance(1000);
  }
  ASSERT_TRUE(RunOut(100, 50)) << log_.All();
  EXPECT_EQ(line_->RemoteKind, 0);
  EXPECT_TRUE(log_.Has("! Remote Protocol Detection Timeout (Global)")) << log_.All();
  EXPECT_EQ(Count(dce_->Received(), req), 1u) << "no silence, so no second banner";
}

TEST_F(AnswerDetect, TheAutoStartTimeHandsASilentCallerToTheHost) {
  SetAutoBbs(8);
  Start();
  ASSERT_TRUE(WaitReceived(std::string(kEmsiReq)));
  ASSERT_TRUE(RunOut(100));
  EXPECT_EQ(line_->RemoteKind, 11);
  EXPECT_TRUE(log_.Has("** Timeout. Auto Start BBS ***")) << log_.All();
  // Rounds at 0 and 5 s at most (a session slower than the moving clock has fewer).
  const size_t rounds = Count(dce_->Received(), std::string(kEmsiReq));
  EXPECT_GE(rounds, 1u);
  EXPECT_LE(rounds, 2u);
}

TEST_F(AnswerDetect, VerdictsOfTheDetectionRows) {
  struct Case {
    const char* what;
    std::string bytes;
    uint8_t navigator, rip, ansi;
    uint8_t verdict;
    const char* logged;
  };
  const std::string esc = "\x1B";
  const Case cases[] = {
      {"ESC ESC with EMSI allowed", "xx" + esc + esc, 0, 0, 0, 11, nullptr},
      {"TAB TAB", "\t\t", 0, 0, 0, 11, nullptr},
      // The two client signatures interleave: each matcher follows its own.
      {"host client", std::string("\x7E\xFF\x7E\xFF\x23\xC0\x21", 7), 1, 0, 0, 9, "Brakken Navigator Detected"},
      {"host client, other form", std::string("\x7E\xDF\x03\xC0\x21", 5), 1, 0, 0, 9, "Brakken Navigator Detected"},
      {"PPP", std::string("\x7E\xFF\x7E\xFF\x7D\x23\xC0", 7), 1, 0, 0, 14, "PPP Connection Detected"},
      {"PPP without detection", std::string("\x7E\xFF\x7D\x23\xC0", 5) + esc + esc, 0, 0, 0, 11, nullptr},
      {"RIP", "RIPSCRIP015400", 0, 1, 0, 7, "RIP Detected"},
      {"RIP without the probe", "RIPSCRIP" + esc + esc, 0, 0, 0, 11, nullptr},
      {"ANSI answer to the probe", esc + "[24;80R", 0, 0, 1, 8, "ANSI Detected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    line_->Cfg.DetectNavigator = c.navigator;
    line_->Cfg.DetectRip = c.rip;
    line_->Cfg.DetectAnsi = c.ansi;
    EXPECT_EQ(VerdictAfter(c.bytes), c.verdict) << log_.All();
    if (c.logged != nullptr) {
      EXPECT_TRUE(log_.Has(c.logged)) << log_.All();
    }
    const std::string got = dce_->Received();
    EXPECT_EQ(got.find("\x1B[!\r") != std::string::npos, c.rip != 0);
    EXPECT_EQ(got.find("\x1B[6n\r") != std::string::npos, c.ansi != 0);
  }
}

TEST_F(AnswerDetect, EmsiInquiriesStartTheHandshakeInEitherCase) {
  for (const std::string inq : {"**emsi_inqc816", "***EMSI_INQC816"}) {
    SCOPED_TRACE(inq);
    TearDown();
    SetUp();
    Start();
    ASSERT_TRUE(WaitReceived(std::string(kEmsiReq)));
    dce_->Send(inq + "\r");
    // State 45 asks for the caller's EMSI_DAT with another EMSI_REQ.
    ASSERT_TRUE(WaitReceived(std::string(kEmsiReq), 2)) << log_.All();
    EXPECT_EQ(line_->RemoteKind, 5);
    EXPECT_TRUE(log_.Has("EMSI Session")) << log_.All();
    dce_->Carrier(false);
    ASSERT_TRUE(RunOut(100));
    EXPECT_EQ(line_->RemoteKind, 5);
  }
}

// A hostile caller: damaged identification packets are asked for again, four
// rounds at most, and never answered with our identity; a packet with odd
// fields (junk addresses, escapes, control bytes) is taken whole.
TEST_F(AnswerDetect, DamagedEmsiDataIsAskedForAgainFourRoundsAtMost) {
  TEmsiData odd{};
  odd.Kind = 5;
  odd.AddressList = "1:153/7715 ../../etc 99999:99999/99999.99999 x@y";
  odd.MailerName = std::string(80, 'M');
  odd.SystemName = std::string(100, '}') + std::string(100, ']') + "\x01\x7F\\";
  odd.Sysop = "\x1B[2J";
  odd.CompatCodes = "ZAP,ZMO";
  const std::string good = MakeEmsiDatPacket(odd);
  std::string badCrc = good;
  badCrc.replace(badCrc.size() - 5, 4, "0000");
  const std::string damaged[] = {
      badCrc,
      "**EMSI_DATzzzz{EMSI}",                // the length is no number
      "**EMSI_DAT0000",                      // nothing announced
      good.substr(0, 14) + "\x18\x18\x18" + good.substr(17),  // bytes replaced on the line
  };
  for (const bool endsGood : {false, true}) {
    SCOPED_TRACE(endsGood ? "a good packet in the fourth round" : "four damaged packets");
    TearDown();
    SetUp();
    line_->VerboseLog = true;
    const std::string askedAgain = "! Asking For Remote System Information Again";
    const size_t askedBefore = Count(log_.All(), askedAgain);  // the sink outlives SetUp
    Start();
    ASSERT_TRUE(WaitReceived(std::string(kEmsiReq)));
    dce_->Send(std::string(kEmsiInq) + "\r");
    ASSERT_TRUE(WaitReceived(std::string(kEmsiReq), 2)) << log_.All();
    for (size_t round = 1; round <= 4; ++round) {
      if (endsGood && round == 4) {
        dce_->Send(good);
        break;
      }
      dce_->Send(damaged[round - 1] + "\r");
      ASSERT_TRUE(WaitReceived(std::string(kEmsiNak), round)) << "round " << round << "\n" << log_.All();
    }
    if (endsGood) {
      ASSERT_TRUE(WaitReceived("**EMSI_DAT")) << log_.All();
      EXPECT_EQ(line_->RemoteAddrText, "1:153/7715");
      EXPECT_EQ(line_->RemoteEmsi.SystemName.str(), odd.SystemName.str());
      EXPECT_EQ(line_->RemoteEmsi.Sysop.str(), odd.Sysop.str());
      dce_->Carrier(false);
      ASSERT_TRUE(RunOut(100)) << log_.All();
    } else {
      dce_->Send(damaged[3] + "\r");
      ASSERT_TRUE(RunOut(10, 500)) << log_.All();
      EXPECT_EQ(line_->RemoteKind, 0);
      EXPECT_EQ(Count(dce_->Received(), std::string(kEmsiNak)), 4u);
      EXPECT_EQ(dce_->Received().find("EMSI_DAT"), std::string::npos) << "our identity went to a caller never identified";
    }
    EXPECT_EQ(Count(log_.All(), askedAgain) - askedBefore, endsGood ? 3u : 4u) << log_.All();
  }
}

TEST_F(AnswerDetect, TsyncCountsOnlyWithFtsAllowed) {
  uint8_t types = kStEmsi | kStWazoo;
  SetSessionTypes(*line_, types);
  Start();
  ASSERT_TRUE(WaitReceived(std::string(kEmsiReq)));
  dce_->Send(std::string(1, static_cast<char>(kTsync)));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(line_->State, 5);
  EXPECT_EQ(line_->RemoteKind, 0);
  dce_->Send("\x1B\x1B");
  ASSERT_TRUE(RunOut(10));
  EXPECT_EQ(line_->RemoteKind, 11);

  TearDown();
  SetUp();
  Start();
  const std::string banner = std::string(kEmsiReq) + "\rAutomatic Mailer Session Only. No Human Callers Allowed\r";
  ASSERT_TRUE(WaitReceived(banner));
  const size_t cs = Count(dce_->Received(), "C");
  dce_->Send(std::string(1, static_cast<char>(kTsync)));
  // The answering side asks for the caller's packet with 'C', once a second.
  ASSERT_TRUE(WaitReceived("C", cs + 1));
  EXPECT_EQ(line_->RemoteKind, 2);
  // The clock moves only once the session reads again after its 'C': a wait
  // begun after the move would never end on the manual clock.
  ASSERT_TRUE(WaitReading());
  clock_->Advance(1100);
  ASSERT_TRUE(WaitReceived("C", cs + 2));
  ASSERT_TRUE(RunOut(500));
  EXPECT_TRUE(log_.Has("! Remote Protocol Detection Timeout (TSYNC)")) << log_.All();
  EXPECT_EQ(line_->RemoteKind, 2);
}

TEST_F(AnswerDetect, ACallerBelowTheMinimumRateIsToldAndHungUp) {
  line_->MinConnectRate = 9600;
  line_->ConnectRate = 2400;
  std::atomic<bool> dtrDropped{false}, watch{true};
  std::thread watcher([&] {
    while (watch) {
      if (!pair_->DteDtr()) dtrDropped = true;
      std::this_thread::sleep_for(1ms);
    }
  });
  Start();
  ASSERT_TRUE(WaitReceived("Disconnecting (click).\r\n"));
  ASSERT_TRUE(RunOut(100));
  watch = false;
  watcher.join();
  EXPECT_TRUE(dtrDropped.load()) << "hung up";
  EXPECT_EQ(line_->RemoteKind, 0);
  const std::string got = dce_->Received();
  EXPECT_NE(got.find("A MINIMUM CONNECT RATE OF 9600 IS REQUIRED DURING THIS TIME\r\n"), std::string::npos);
  EXPECT_EQ(got.find(std::string(kEmsiReq)), std::string::npos);
  EXPECT_TRUE(log_.Has("A MINIMUM CONNECT RATE OF 9600 IS REQUIRED DURING THIS TIME")) << log_.All();
  EXPECT_TRUE(log_.Has("Disconnecting (click)."));
}

TEST_F(AnswerDetect, MailerAnsweringOffHandsEveryCallerToTheHost) {
  line_->Cfg.EnableMailer = 0;
  Start();
  ASSERT_TRUE(RunOut(10));
  EXPECT_EQ(line_->RemoteKind, 12);
  EXPECT_TRUE(WaitReceived("Vantorim Ravelo/Win/Brakken5! v3.0pr/\r\n"));
}

}  // namespace

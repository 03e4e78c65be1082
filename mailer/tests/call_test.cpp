// The calling session against a scripted called system (FakeDce) on an
// in-memory port pair, with the tick clock moved by the test: the wake-up, the
// synchronisation and its choices, the refused password and the ending when
// nothing moves either way.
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
#include "mailer/callemsi.h"
#include "mailer/comlib.h"
#include "mailer/emsifunc.h"
#include "mailer/ftsc6.h"
#include "mailer/linerec.h"
#include "mailer/sesshand.h"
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

// A hex ZModem header of a type and its four flag bytes.
std::string ZHexHeader(uint8_t type, uint8_t f0 = 0, uint8_t f1 = 0, uint8_t f2 = 0, uint8_t f3 = 0) {
  const uint8_t raw[5] = {type, f0, f1, f2, f3};
  const uint16_t crc = EmsiCrc(std::string_view(reinterpret_cast<const char*>(raw), 5));
  static const char d[] = "0123456789abcdef";
  std::string s = "**\x18" "B";
  auto hex = [&](uint8_t b) {
    s += d[b >> 4];
    s += d[b & 15];
  };
  for (uint8_t b : raw) hex(b);
  hex(static_cast<uint8_t>(crc >> 8));
  hex(static_cast<uint8_t>(crc & 0xFF));
  s += "\r\x8a";
  if (type != 8 && type != 3) s += '\x11';
  return s;
}

// The called system's EMSI_DAT.
std::string RemoteDat(const std::string& systemName, const std::string& password) {
  TEmsiData e{};
  e.Kind = 5;
  e.AddressList = "1:153/7715";
  e.Password = password;
  e.LinkCodes = "8N1";
  e.CompatCodes = "ZAP,ZMO";
  e.ProductCode = "FE";
  e.MailerName = "Scripted";
  e.MailerVersion = "1";
  e.SystemName = systemName;
  e.Sysop = "Grace Hopper";
  return MakeEmsiDatPacket(e);
}

class CallTable : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallMemoryPortDriver();
    savedSleep_ = CharReadySleep;
    CharReadySleep = 2;
    char dir[] = "/tmp/kzcallXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_TRUE(SetSystemDir(dir_));
    std::filesystem::create_directories(dir_ + "/work");
    std::filesystem::create_directories(dir_ + "/in");
    static int serial = 0;
    name_ = "CALL-" + TestName() + "-" + std::to_string(++serial);
    pair_ = TMemPortPair::Create(name_);
    ASSERT_TRUE(pair_);
    ASSERT_EQ(OpenComPort(port_, name_, 38400, 4096, 4096, 10), 0);
    line_ = std::make_unique<TNodeRec>();
    TNodeRec& l = *line_;
    l.Port = port_;
    l.TSessionLine::Sink = &log_;
    l.Directory = &dirs_;
    handOverPtr_ = std::make_unique<RecordingHandOver>();
    l.HandOver = handOverPtr_.get();
    l.Cfg.Zmodem8K = 1;  // ZedZap
    l.Cfg.HandshakeMethods = 31;
    l.Cfg.WorkPath = dir_ + "/work/";
    l.Cfg.InboundPath = dir_ + "/in/";
    SetIdentity(l, "2:280/5555", "Tarnhaven", "Ada Lovelace", "Tarnhaven");
    ClearSessionData(l);
    l.PollAddress = "1:153/7715";
    l.SessionPassword = "Sekrit";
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
    ClosePort(port_);
    CharReadySleep = savedSleep_;
    std::filesystem::remove_all(dir_);
  }
  void Remote(FakeDce::Responder respond) {
    dce_ = std::make_unique<FakeDce>(pair_, std::move(respond));
    dce_->Carrier(true);
  }
  void Start(uint8_t types) {
    TNodeRec& l = *line_;
    l.CallSessionTypes = types;
    PresetRemoteEmsi(l, l.PollAddress, l.SessionPassword);
    SetSessionTypes(l, l.CallSessionTypes);
    BuildLocalEmsi(l, l.PollAddress, false);
    clock_ = std::make_unique<plat::ManualTickClock>();
    done_ = false;
    session_ = std::thread([this] {
      result_ = CallSession(*line_);
      done_ = true;
    });
  }
  // Until StopPump the clock moves StepMs each time the session waits on an
  // empty line with the remote's answers all given (none once Until holds):
  // it follows the session, however a loaded machine holds either back.
  void Pump(uint64_t stepMs = 20, std::function<bool()> until = {}) {
    if (!pump_) pump_ = std::make_unique<TIdlePump>(*clock_, pair_, [this] { return dce_ == nullptr || dce_->Idle(); });
    pump_->Start(stepMs, 0, std::move(until));
  }
  void StopPump() {
    if (pump_) pump_->Stop();
  }
  // Waits until the session has judged what the remote sent: it has taken
  // those bytes and waits on the empty line again, outside the judging of a
  // NAK (state 73). There it waits as well, for more NAKs of the same burst:
  // a clock moved or a NAK sent during that wait would land inside the
  // judging, and such a NAK is taken as part of the burst. The wait's state
  // is read on the session's own thread, in the empty-wait hook; a wait
  // that looked at the line just before the bytes came still has them
  // waiting when it reaches the hook, and does not count.
  bool WaitJudged() {
    auto back = std::make_shared<std::atomic<bool>>(false);
    pair_->OnDteEmptyWait([this, back] {
      if (line_->State != 73 && pair_->DteInWaiting() == 0) *back = true;
    });
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!*back && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    pair_->OnDteEmptyWait(nullptr);
    return *back;
  }
  bool WaitReceived(const std::string& text, size_t times = 1, std::chrono::milliseconds limit = 30000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(dce_->Received(), text) >= times) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  bool WaitDone(std::chrono::milliseconds limit = 30000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    if (!done_) return false;
    session_.join();
    StopPump();
    return true;
  }
  // A called system that prints a line of text when woken (no EMSI_REQ).
  static FakeDce::Responder Greets() {
    auto greeted = std::make_shared<std::atomic<bool>>(false);
    return [greeted](const std::string& line) -> std::string {
      if (line.find("EMSI") != std::string::npos || greeted->exchange(true)) return "";
      return "Welcome to the scripted system\r\n";
    };
  }
  static FakeDce::Responder AsksForEmsi() {
    auto asked = std::make_shared<std::atomic<bool>>(false);
    return [asked](const std::string& line) -> std::string {
      if (line.find("EMSI") != std::string::npos || asked->exchange(true)) return "";
      return "**EMSI_REQA77E\r";
    };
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
  std::atomic<int32_t> result_{0};
  CollectSink log_;
  FakeDirectory dirs_;
  std::unique_ptr<RecordingHandOver> handOverPtr_;
  int32_t savedSleep_ = 30;
};

TEST_F(CallTable, AnEmsiRequestDuringTheWakeUpLeadsStraightToTheInquiry) {
  Remote(AsksForEmsi());
  dce_->Script({{std::string(kEmsiInq) + "\r", "", true}});
  Start(31);
  Pump();
  ASSERT_TRUE(WaitDone()) << log_.All();
  EXPECT_EQ(result_.load(), -1) << log_.All();
  const std::string got = dce_->Received();
  EXPECT_NE(got.find(std::string(kEmsiInq)), std::string::npos);
  EXPECT_EQ(got.find(static_cast<char>(kYooHoo)), std::string::npos);
  EXPECT_EQ(got.find(static_cast<char>(kTsync)), std::string::npos);
  EXPECT_TRUE(log_.Has("! Remote Carrier Dropped (C)")) << log_.All();
}

TEST_F(CallTable, NaksMoreThanTenTicksApartChooseFts0001) {
  struct Case {
    uint8_t types;
    int naksNeeded;
    bool crossed;  // the FTS-0001 session moved mail
  };
  for (const Case c : {Case{kStFts, 2, true}, Case{kStFts | kStWazoo, 3, true}, Case{kStFts, 2, false}}) {
    SCOPED_TRACE(std::to_string(c.types) + (c.crossed ? "" : ", nothing crossed"));
    TearDown();
    SetUp();
    handOverPtr_->FtscSend = c.crossed;
    Remote(Greets());
    Start(c.types);
    // The clock stops once our first TSYNC is out: its 3 s repeat (which
    // drops what waits on the line) never comes while the NAKs are judged.
    const std::string tsync(1, static_cast<char>(kTsync));
    Pump(5, [this, tsync] { return dce_->Received().find(tsync) != std::string::npos; });
    ASSERT_TRUE(WaitReceived(tsync)) << log_.All();
    StopPump();
    EXPECT_EQ(dce_->Received().find(static_cast<char>(kYooHoo)) != std::string::npos, (c.types & kStWazoo) != 0);
    // Each NAK is judged by the session before the clock moves: it has read
    // it off the line and waits on the line again.
    auto nak = [this] {
      dce_->Send("\x15");
      ASSERT_TRUE(WaitJudged()) << "the session never came back to the line (state " << line_->State << ")\n"
                                << log_.All();
    };
    // Two NAKs within 10 ticks count as one.
    ASSERT_NO_FATAL_FAILURE(nak());
    clock_->Advance(300);
    ASSERT_NO_FATAL_FAILURE(nak());
    for (int n = 2; n <= c.naksNeeded; ++n) {
      EXPECT_EQ(handOverPtr_->FtscSendCalls.load(), 0) << "after NAK " << n - 1;
      clock_->Advance(700);  // more than 10 ticks, wherever the tick boundary falls
      ASSERT_NO_FATAL_FAILURE(nak());
    }
    Pump();  // the end of the call waits for the remote to hang up
    ASSERT_TRUE(WaitDone()) << log_.All();
    EXPECT_EQ(handOverPtr_->FtscSendCalls.load(), 1);
    EXPECT_EQ(handOverPtr_->KindAtFtsc.load(), 2);
    EXPECT_EQ(handOverPtr_->StateAtFtsc.load(), 60);
    EXPECT_TRUE(line_->CallConnected);
    // A call in which nothing crossed is a failed call: its poll stays.
    EXPECT_EQ(result_.load(), c.crossed ? 1 : -2);
    const auto lines = log_.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.crossed ? NormalTerminationText() : "! FTS-0001 Session Failed") << log_.All();
  }
}

TEST_F(CallTable, AnEnqAfterOurYooHooStartsTheWazooHandshake) {
  Remote(Greets());
  dce_->Script({{std::string(1, static_cast<char>(kYooHoo)), "\x05"}});
  Start(kStWazoo);
  Pump();
  ASSERT_TRUE(WaitDone()) << log_.All();
  EXPECT_TRUE(log_.Has("WAZOO Session")) << log_.All();
  EXPECT_EQ(result_.load(), -2);
}

TEST_F(CallTable, ARemoteThatRefusesOurPasswordEndsTheCall) {
  Remote(AsksForEmsi());
  dce_->Script({{std::string(kEmsiDat), std::string(kEmsiAck) + "\r" + RemoteDat(std::string(kBadPasswordName), "")}});
  Start(31);
  Pump();
  ASSERT_TRUE(WaitDone()) << log_.All();
  EXPECT_EQ(result_.load(), -3);
  EXPECT_TRUE(log_.Has("! Remote has indicated an invalid password was sent")) << log_.All();
  EXPECT_TRUE(line_->PasswordFailed);
  EXPECT_EQ(handOverPtr_->MailCalls.load(), 0);
}

TEST_F(CallTable, ARemoteWithTheWrongPasswordGetsNothing) {
  Remote(AsksForEmsi());
  dce_->Script({{std::string(kEmsiDat), std::string(kEmsiAck) + "\r" + RemoteDat("Far Side", "Guess")}});
  handOverPtr_->ToSend = {dir_ + "/work/never.txt"};
  Start(31);
  Pump();
  ASSERT_TRUE(WaitDone()) << log_.All();
  EXPECT_EQ(result_.load(), -3);
  EXPECT_TRUE(log_.Has("! Session Level Password Mismatch")) << log_.All();
  EXPECT_EQ(handOverPtr_->MailCalls.load(), 0);
  for (const auto& l : log_.Lines()) {
    EXPECT_EQ(l.find("Guess"), std::string::npos) << l;
    EXPECT_EQ(l.find("Sekrit"), std::string::npos) << l;
  }
}

TEST_F(CallTable, NothingToSendEitherWayEndsWithZfinAndOO) {
  Remote(AsksForEmsi());
  const std::string zfin = ZHexHeader(8);
  dce_->Script({
      {std::string(kEmsiDat), std::string(kEmsiAck) + "\r" + RemoteDat("Far Side", "Sekrit")},
      {std::string(kEmsiAck) + "\r" + std::string(kEmsiAck) + "\r", ZHexHeader(1, 0, 0, 0, 0x23)},  // our receiver
      {zfin, zfin},                                     // we end it; so does the remote
      {"OO", ""},
      {"**\x18" "B01", zfin},                           // our receiver; the remote has nothing
      {"**\x18" "B08", "OO"},
  });
  Start(31);
  Pump();
  ASSERT_TRUE(WaitDone()) << log_.All();
  EXPECT_EQ(result_.load(), 1) << log_.All();
  EXPECT_EQ(dce_->StepsLeft(), 0u) << dce_->Received();
  EXPECT_EQ(handOverPtr_->MailCalls.load(), 1);
  EXPECT_TRUE(log_.Has("Password-Protected Session")) << log_.All();
  EXPECT_TRUE(log_.Has("Nothing to Send from 2:280/5555 to 1:153/7715")) << log_.All();
  EXPECT_TRUE(log_.Has("Nothing Received")) << log_.All();
  EXPECT_TRUE(log_.Has(NormalTerminationText())) << log_.All();
  EXPECT_TRUE(line_->CallConnected);
}

}  // namespace

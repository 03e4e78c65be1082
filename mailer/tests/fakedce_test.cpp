// The test support of the line and session tests: the scripted remote and the
// manual tick clock that the port layer's time-outs read.
#include "mailer/tests/fakedce.h"
#include "mailer/tests/testwait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/aptimer.h"
#include "mailer/apcom.h"
#include "mailer/comlib.h"
#include "platform/clock.h"

namespace {

using namespace std::chrono_literals;

class ScriptedRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallMemoryPortDriver();
    saved_ = CharReadySleep.load();
    CharReadySleep = 10;
    name_ = std::string("FAKEDCE-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    pair_ = TMemPortPair::Create(name_);
    ASSERT_TRUE(pair_);
    ASSERT_EQ(OpenComPort(port_, name_, 38400, 4096, 2048, 10), 0);
  }
  void TearDown() override {
    ClosePort(port_);
    CharReadySleep = saved_;
  }
  std::string ReadFor(std::chrono::milliseconds ms) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + ms;
    while (std::chrono::steady_clock::now() < end) {
      uint8_t c;
      PortReadChar(port_, c, 1);
      if (PortStatusOf(port_) == 0) got.push_back(static_cast<char>(c));
    }
    return got;
  }
  // Reads until what came ends with Want (bounded for a loaded machine).
  std::string ReadUntil(const std::string& want) {
    std::string got;
    testwait::Until([&] {
      uint8_t c;
      PortReadChar(port_, c, 1);
      if (PortStatusOf(port_) == 0) got.push_back(static_cast<char>(c));
      return got.size() >= want.size() && got.compare(got.size() - want.size(), want.size(), want) == 0;
    }, testwait::kLoaded, std::chrono::milliseconds(0));
    return got;
  }
  std::string name_;
  std::shared_ptr<TMemPortPair> pair_;
  TPortRec* port_ = nullptr;
  int32_t saved_ = 30;
};

TEST_F(ScriptedRemote, AnswersBytePatternsInOrderAndDropsCarrierOnCue) {
  FakeDce dce(pair_, [](const std::string& line) { return line == "AT" ? std::string("\r\nOK\r\n") : ""; });
  dce.Carrier(true);
  dce.Script({{"**EMSI_INQC816", "**EMSI_REQA77E\r"}, {"\x18\x18", "", true}});
  EXPECT_TRUE(PortCarrier(port_));
  // A command line still gets its answer.
  PortPutString(port_, "AT\r");
  EXPECT_EQ(ReadUntil("\r\nOK\r\n"), "\r\nOK\r\n");
  // The pattern may come in pieces and amid noise; the second step waits for the first.
  PortPutString(port_, "\x18\x18 noise **EMSI");
  EXPECT_EQ(ReadFor(100ms), "");
  EXPECT_EQ(dce.StepsLeft(), 2u);
  PortPutString(port_, "_INQC816\r");
  EXPECT_EQ(ReadUntil("**EMSI_REQA77E\r"), "**EMSI_REQA77E\r");
  EXPECT_TRUE(PortCarrier(port_));
  PortPutString(port_, "\x18\x18");
  EXPECT_TRUE(testwait::Until([&] { return !PortCarrier(port_); }));
  EXPECT_EQ(dce.StepsLeft(), 0u);
}

// A time-out of the port layer runs on the manual clock: an hour passes as the
// test says, without waiting.
TEST_F(ScriptedRemote, ATimeoutExpiresWhenTheManualClockIsAdvanced) {
  plat::ManualTickClock clock;
  std::atomic<bool> done{false};
  uint16_t status = 0;
  const uint64_t waits = pair_->DteEmptyWaits();
  std::thread reader([&] {
    uint8_t c;
    PortReadChar(port_, c, SecsToTicks(3600));
    status = PortStatusOf(port_);
    done = true;
  });
  // The read has started its hour once it waits on the empty line a second
  // time: it looks once before it starts the timer.
  if (!testwait::Until([&] { return pair_->DteEmptyWaits() >= waits + 2; })) {
    ADD_FAILURE() << "the read never waited on the line";
    clock.Advance(3610 * 1000);
    reader.join();
    return;
  }
  EXPECT_FALSE(done.load());
  clock.Advance(3590 * 1000);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  clock.Advance(20 * 1000);
  reader.join();
  EXPECT_EQ(status, 12923);  // time-out
  TTickTimer t;
  NewTimerSecs(t, 10);
  clock.Advance(9 * 1000);
  EXPECT_FALSE(TimerExpired(t));
  EXPECT_EQ(RemainingSecs(t), 1);
  clock.Advance(2 * 1000);
  EXPECT_TRUE(TimerExpired(t));
}

}  // namespace

// The line thread's states on a scripted modem (FakeDce) over the in-memory
// port pair, with the tick clock moved by the tests.
#include "mailer/linethread.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/ftnaddr.h"
#include "common/kzfuncs.h"
#include "common/qoserror.h"
#include "common/querecs.h"
#include "common/semalib.h"
#include "engine/tests/netscan_support.h"
#include "ftn/bundlib.h"
#include "ftn/tests/ftn_test_util.h"
#include "hostclient/qosrv.h"
#include "hostserver/tests/hosttest.h"
#include "mailer/apcom.h"
#include "mailer/apmem.h"
#include "mailer/comlib.h"
#include "mailer/frontapi.h"
#include "mailer/lineevents.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/modemlib.h"
#include "mailer/sessout.h"
#include "mailer/transfer.h"
#include "mailer/tests/fakedce.h"
#include "mailer/tests/testwait.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// Moves the tick clock on while a step waits (the waits count ticks).
class Ticker {
 public:
  explicit Ticker(uint64_t msPerMs) : t_([this, msPerMs] {
      while (!stop_) {
        plat::AdvanceManualTicks(msPerMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  ~Ticker() {
    stop_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Each way our own side asks a line to end what it does.
struct OurStop {
  const char* what;
  std::function<void(TNodeRec&)> stop;
};
const OurStop kOurStops[] = {
    {"the lines stop or restart", [](TNodeRec& r) { r.RequestStop(); }},
    {"the operator's reset", [](TNodeRec& r) { r.PostCommand(TLineCommand::ResetModem); }},
    {"Make Busy", [](TNodeRec& r) { r.PostCommand(TLineCommand::MakeBusy); }},
    {"the operator's hang-up", [](TNodeRec& r) { r.RequestHangup(); }},
};

class LineThread : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallMemoryPortDriver();
    CharReadySleep = 30;
    ModemCharDelay = 0;
    DefModemCharDelay = 0;
    pair_ = TMemPortPair::Create(Name());
    ASSERT_TRUE(pair_);
    fs::create_directories(sema_);
    rec_.LineNo = 1;
    rec_.HostNode = 1;
    rec_.PortName = Name();
    rec_.Cfg.SemaphorePath = sema_ + "/";
    rec_.Cfg.ModemWaitSecs = 2;
    rec_.Cfg.RingWindowSecs = 8;
    rec_.Cfg.RingsToAnswer = 2;
    rec_.Cfg.AllowHumans = 1;  // humans allowed
    rec_.AttachSink(&sink_);
    FillModemStrings(rec_);
    rec_.Modem.ConnectWaitSecs = 2;
    ASSERT_EQ(OpenComPort(rec_.Port, Name(), 38400, 4096, 2048, 10), 0);
  }
  void TearDown() override {
    dce_.reset();
    ClosePort(rec_.Port);
    SetLineThreadHooks({});
    ModemCharDelay = 10;
    DefModemCharDelay = 10;
  }
  static std::string Name() {
    return std::string("LINE-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void Modem(FakeDce::Responder r) { dce_ = std::make_unique<FakeDce>(pair_, std::move(r)); }
  void FromModem(const std::string& s) { pair_->DceWrite(s.data(), s.size()); }
  void Step() { NodeLineStep(rec_, v_); }
  // What the line's re-initialisation (or, after a stop, its restart) clears
  // of one of our stops (kOurStops).
  void ClearOurStop() {
    rec_.ApplyCommands();
    rec_.MakeBusyRequest = false;
    rec_.TerminateThread.store(false);
    rec_.ThreadRunning.store(true);
    rec_.AbortRequest.store(false);
    rec_.HangupRequest.store(false);
    rec_.Port->AbortRequest.store(0);
  }
  bool Logged(const std::string& text) {
    for (const auto& t : sink_.LogTexts())
      if (t == text) return true;
    return false;
  }
  std::string Logs() {
    std::string all;
    for (const auto& t : sink_.LogTexts()) all += t + "\n";
    return all;
  }

  ftntest::SysDir sys_;
  kztest::TempDir tmp_;
  std::string sema_ = tmp_ / "SEMA";
  plat::ManualTickClock clock_;
  std::shared_ptr<TMemPortPair> pair_;
  std::unique_ptr<FakeDce> dce_;
  TNodeRec rec_;
  TRecordingLineSink sink_{1, ""};
  TLineThreadVars v_;
};

}  // namespace

TEST_F(LineThread, ResetAttempts) {
  for (int okAt : {5, 0}) {
    SCOPED_TRACE(okAt);
    sink_.LogTexts();
    int resets = 0;
    Modem([&](const std::string& line) -> std::string {
      if (line == "ATZ") return ++resets == okAt ? "\r\nOK\r\n" : "\r\nERROR\r\n";
      return "\r\nOK\r\n";
    });
    rec_.Cfg.ModemReset = "ATZ|";
    rec_.Cfg.ModemInit = "ATE0|";
    rec_.State = nsReinit;
    v_ = TLineThreadVars{};
    {
      Ticker ticker(200);
      Step();
    }
    if (okAt == 5) {
      EXPECT_EQ(5, resets);
      EXPECT_EQ(nsSelectEvents, rec_.State);  // the first pass selects events
      EXPECT_FALSE(Logged("Failure to reset modem...")) << Logs();
    } else {
      EXPECT_EQ(5, resets);
      EXPECT_EQ(nsModemFailure, rec_.State);
      EXPECT_TRUE(Logged("Failure to reset modem...")) << Logs();
    }
    dce_.reset();
    if (rec_.Port == nullptr) {
      ASSERT_EQ(OpenComPort(rec_.Port, Name(), 38400, 4096, 2048, 10), 0);
    }
  }
}

// A call that rings while the modem is reset after the last call is not
// lost: the ring is logged and counted, and the next one answers.
TEST_F(LineThread, ARingWhileTheModemResetsCounts) {
  Modem([&](const std::string& line) -> std::string {
    if (line == "ATZ") return "\r\nRING\r\n\r\nOK\r\n";
    return "\r\nOK\r\n";
  });
  rec_.Cfg.ModemReset = "ATZ|";
  rec_.State = nsReinit;
  v_.FirstPass = false;
  {
    Ticker ticker(200);
    Step();
  }
  EXPECT_EQ(nsEnterWait, rec_.State);
  EXPECT_TRUE(Logged("Ring Detected while the modem was reset")) << Logs();
  EXPECT_EQ(1, v_.RingCount);
  Step();
  NewTimerSecs(rec_.EventCheckTimer, 3600);
  FromModem("RING\r");
  Step();
  EXPECT_EQ(nsAnswer, rec_.State) << Logs();
}

// A waiting line whose clock is set selects its events again: the event
// timers were counted against the old time.
TEST_F(LineThread, ASetClockSelectsTheEventsAgain) {
  Modem(nullptr);
  TEventRec ev;
  InitEventRec(1, ev, rec_.Cfg);
  ev.Active = 1;
  ev.StartDate = ev.StopDate = 0;
  ftntest::WriteEntries(sys_ / kEventFile, std::vector<TEventRec>{ev});
  ftntest::FakeClock time("2026-04-15T10:00:00");
  SelectEvents(rec_);
  rec_.State = nsWaiting;
  plat::AdvanceManualTicks(11000);
  Step();
  EXPECT_EQ(nsWaiting, rec_.State);
  time.Set("2026-04-15T15:00:00");
  plat::AdvanceManualTicks(11000);
  Step();
  EXPECT_EQ(nsSelectEvents, rec_.State);
  EXPECT_EQ(nsWaiting, rec_.ReturnState);
}

TEST_F(LineThread, RingsAreCountedAndABurstThatStopsReinitialises) {
  Modem(nullptr);
  rec_.State = nsWaiting;
  NewTimerSecs(rec_.EventCheckTimer, 3600);
  FromModem("RING\r");
  Step();
  EXPECT_EQ(nsWaiting, rec_.State);
  EXPECT_TRUE(Logged("Ring Detected #1")) << Logs();
  EXPECT_EQ(100u, v_.Interval);
  FromModem("RING\r");
  Step();
  EXPECT_EQ(nsAnswer, rec_.State);

  // One ring, then nothing: the ring window ends the burst.
  v_.RingCount = 0;
  rec_.State = nsWaiting;
  FromModem("RING\r");
  Step();
  EXPECT_EQ(nsWaiting, rec_.State);
  Step();
  EXPECT_EQ(nsWaiting, rec_.State);
  plat::AdvanceManualTicks(9000);
  Step();
  EXPECT_EQ(nsReinit, rec_.State);
}

// A verbose modem's ring comes framed in CR LF; the empty line before it does
// not cost the line a step of its own.
TEST_F(LineThread, AFramedRingIsSeenAtTheStepItArrivesIn) {
  Modem(nullptr);
  rec_.Cfg.RingsToAnswer = 1;
  rec_.State = nsWaiting;
  NewTimerSecs(rec_.EventCheckTimer, 3600);
  FromModem("\r\nRING\r\n");
  Step();
  EXPECT_EQ(nsAnswer, rec_.State) << Logs();
  EXPECT_TRUE(Logged("Ring Detected #1")) << Logs();
}

TEST_F(LineThread, CarrierOnAutoAnswerWithAnsweringOff) {
  Modem(nullptr);
  rec_.Cfg.AnswerMode = 2;
  FillModemStrings(rec_);
  rec_.NoAnswer = true;
  rec_.State = nsWaiting;
  dce_->Carrier(true);
  Step();
  EXPECT_EQ(nsReinit, rec_.State);
  EXPECT_TRUE(Logged("Carrier Detected -  ANSWER MODE IS OFF")) << Logs();
  rec_.NoAnswer = false;
  rec_.State = nsWaiting;
  Step();
  EXPECT_EQ(nsAnswer, rec_.State);
}

TEST_F(LineThread, AnswerResults) {
  struct Case {
    const char* reply;
    int faxMode;
    int16_t state;
    const char* logged;
  } cases[] = {
      {"\r\nFAX\r\n", 1, nsFax, nullptr},
      {"\r\nDATA\r\n", 0, nsReadConnect, nullptr},
      {"\r\nCONNECT 28800/ARQ\r\n", 0, nsReadConnect, nullptr},
      {"\r\nNO CARRIER\r\n", 0, nsReinit, "NO CARRIER"},
      {"", 0, nsReinit, "Timeout: No Modem Answer Response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("reply ") + c.reply);
    std::string reply = c.reply;
    Modem([reply](const std::string& line) -> std::string {
      if (line == "ATA") return reply;
      if (line == "~~ATO" || line == "ATO") return "\r\nCONNECT 9600\r\n";
      return "";
    });
    rec_.Cfg.ModemAnswer = "ATA|";
    rec_.FaxRecMode = c.faxMode;
    rec_.State = nsAnswer;
    Step();
    ASSERT_EQ(nsAnswerResult, rec_.State);
    {
      Ticker ticker(c.reply[0] ? 1 : 50);
      Step();
    }
    EXPECT_EQ(c.state, rec_.State) << Logs();
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << Logs();
    }
    if (c.state == nsFax) {
      Step();
      EXPECT_TRUE(Logged("KZ FAX Module Not Installed.")) << Logs();
    }
    dce_.reset();
  }
}

TEST_F(LineThread, ConnectLineGivesTheRateAndTheReliableFlag) {
  EXPECT_EQ(28800, ConnectRateOf("28800/ARQ"));
  EXPECT_EQ(33600, ConnectRateOf("33600 V42bis"));
  EXPECT_EQ(0, ConnectRateOf(""));
  rec_.ConnectRate = ConnectRateOf("28800/ARQ");
  rec_.ConnectText = "28800/ARQ";
  rec_.CallerId = "5551234";
  FillFeConnectRec(rec_, 7);
  EXPECT_EQ(static_cast<int32_t>(getpid()), FeConnectRecInt(rec_, 0));
  EXPECT_EQ(7, FeConnectRecInt(rec_, 4));
  EXPECT_EQ(0, FeConnectRecInt(rec_, 8));
  EXPECT_EQ(28800, FeConnectRecInt(rec_, 12));
  EXPECT_EQ(-1, FeConnectRecInt(rec_, 16));
  EXPECT_EQ(std::string("5551234"), reinterpret_cast<const char*>(rec_.FeConnectRec.data() + 24));
  EXPECT_EQ(1764u, rec_.FeConnectRec.size());
  rec_.ConnectText = "9600";
  FillFeConnectRec(rec_, 7);
  EXPECT_EQ(0, FeConnectRecInt(rec_, 16));
}

// The rest of the connect line, up to its carriage return, gives the rate;
// what the remote sends after it stays for the session.
TEST_F(LineThread, ConnectLineIsReadToItsCarriageReturn) {
  Modem(nullptr);
  FromModem(" 28800/ARQ\r\n\r\r");
  rec_.State = nsReadConnect;
  {
    Ticker ticker(1);
    Step();
  }
  EXPECT_EQ(nsConnected, rec_.State) << Logs();
  EXPECT_EQ("28800/ARQ", rec_.ConnectText);
  EXPECT_EQ(28800, rec_.ConnectRate);
  EXPECT_TRUE(Logged("CONNECT 28800/ARQ")) << Logs();
}

TEST_F(LineThread, DialResults) {
  struct Case {
    const char* reply;
    int16_t state;
    uint8_t passOver;
    uint16_t timeOut, cycle60, busy, cycle58;
    const char* logged;
  } cases[] = {
      {"", nsEnterWait, 1, 1, 1, 0, 0, "Timeout: No Modem Dial Response"},
      {"\r\nBUSY\r\n", nsEnterWait, 1, 0, 0, 1, 1, "BUSY"},
      {"\r\nRING\r\n", nsWaiting, 0, 0, 0, 0, 0, nullptr},
      {"\r\nFAX\r\n", nsFax, 0, 0, 0, 0, 0, nullptr},
      {"\r\nCONNECT 28800\r\n", nsReadConnect, 0, 0, 0, 0, 0, nullptr},
      {"\r\nDATA\r\n", nsReadConnect, 0, 0, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string reply = c.reply;
    Modem([reply](const std::string& line) -> std::string {
      if (line.rfind("ATDT", 0) == 0) return reply;
      if (line == "~~ATO" || line == "ATO") return "\r\nCONNECT 9600\r\n";
      return "\r\nOK\r\n";
    });
    rec_.PollEntry = TPollQueRec{};
    rec_.PollHeld = false;  // counted all the same below (the entry is not in a queue)
    rec_.State = nsDialResult;
    rec_.ReturnState = nsDial;
    SendModemString(rec_.Port, "ATDT555|");
    rec_.PollHeld = true;
    {
      Ticker ticker(c.reply[0] ? 1 : 50);
      Step();
    }
    EXPECT_EQ(c.state, rec_.State) << Logs();
    EXPECT_EQ(c.passOver, rec_.PollEntry.PassOver);
    EXPECT_EQ(c.timeOut, rec_.PollEntry.TimeOut);
    EXPECT_EQ(c.cycle60, rec_.PollEntry.Cycle60);
    EXPECT_EQ(c.busy, rec_.PollEntry.Busy);
    EXPECT_EQ(c.cycle58, rec_.PollEntry.Cycle58);
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << Logs();
    }
    if (c.state == nsFax) {
      rec_.Dialing = true;
      Step();
      EXPECT_FALSE(Logged("KZ FAX Module Not Installed.")) << Logs();
    }
    dce_.reset();
  }
}

// A dial our own side aborts (a stop, the operator's reset or hang-up) uses up
// no attempt of the poll and counts nothing against it.
TEST_F(LineThread, ADialOurSideAbortedUsesUpNoAttempt) {
  Modem([](const std::string& line) -> std::string { return line.rfind("ATDT", 0) == 0 ? "" : "\r\nOK\r\n"; });
  rec_.PollEntry = TPollQueRec{};
  rec_.PollEntry.DialAttempts = 3;  // the third as the dial counted it
  rec_.State = nsDialResult;
  rec_.ReturnState = nsDial;
  SendModemString(rec_.Port, "ATDT555|");
  rec_.PollHeld = true;
  rec_.RequestHangup();
  const uint32_t before = plat::GetTickCount();
  {
    Ticker ticker(1);
    Step();
  }
  // The wait for the modem's answer ends on the abort, not at the connect wait.
  EXPECT_LT(plat::GetTickCount() - before, rec_.Modem.ConnectWaitSecs * 1000u);
  EXPECT_EQ(nsReinit, rec_.State) << Logs();
  EXPECT_TRUE(Logged("Connection Attempt Aborted")) << Logs();
  EXPECT_EQ(2, rec_.PollEntry.DialAttempts);
  EXPECT_EQ(0, rec_.PollEntry.Cycle60 + rec_.PollEntry.TimeOut + rec_.PollEntry.PassOver);
  EXPECT_FALSE(rec_.PollHeld);
}

// Our own side asks the line to stop just as the wait for the modem's answer
// to a dial runs out, or in a way the wait does not watch (the operator's
// reset and Make Busy reach the line, not its port): the wait ends as a
// time-out, but the dial was aborted, not left unanswered. The poll counts no
// time-out and no no-connect of its round, gets the dial attempt back, and
// the line says the attempt was aborted.
TEST_F(LineThread, ADialOurSideStoppedAsItsWaitRanOutIsAbortedNotATimeout) {
  for (const OurStop& s : kOurStops) {
    SCOPED_TRACE(s.what);
    Modem([](const std::string& line) -> std::string { return line.rfind("ATDT", 0) == 0 ? "" : "\r\nOK\r\n"; });
    const size_t logged = sink_.LogTexts().size();
    rec_.PollEntry = TPollQueRec{};
    rec_.PollEntry.DialAttempts = 3;  // the third as the dial counted it
    rec_.PollEntry.TimeOut = 4;
    rec_.PollEntry.Cycle60 = 1;
    rec_.State = nsDialResult;
    rec_.ReturnState = nsDial;
    SendModemString(rec_.Port, "ATDT555|");
    rec_.PollHeld = true;
    // At the wait's first look at the silent line: the stop, and the clock
    // past the connect wait.
    bool stopped = false;
    pair_->OnDteEmptyWait([&] {
      if (std::exchange(stopped, true)) return;
      s.stop(rec_);
      plat::AdvanceManualTicks(rec_.Modem.ConnectWaitSecs * 1000u + 200u);
    });
    Step();
    pair_->OnDteEmptyWait(nullptr);
    ASSERT_TRUE(stopped);
    std::vector<std::string> said;
    const auto texts = sink_.LogTexts();
    for (size_t i = logged; i < texts.size(); ++i)
      if (texts[i] == "Connection Attempt Aborted" || texts[i] == "Timeout: No Modem Dial Response")
        said.push_back(texts[i]);
    EXPECT_EQ(std::vector<std::string>{"Connection Attempt Aborted"}, said) << Logs();
    EXPECT_EQ(2, rec_.PollEntry.DialAttempts) << "the dial attempt is given back";
    EXPECT_EQ(4, rec_.PollEntry.TimeOut);
    EXPECT_EQ(1, rec_.PollEntry.Cycle60);
    EXPECT_EQ(0, rec_.PollEntry.PassOver);
    EXPECT_FALSE(rec_.PollHeld);
    EXPECT_EQ(nsReinit, rec_.State);
    ClearOurStop();
    dce_.reset();
  }
}

// Each of our stops ends a dial's wait for the modem at its next look, not
// when the connect wait runs out.
TEST_F(LineThread, OurStopEndsADialsWaitAtOnce) {
  for (const OurStop& s : kOurStops) {
    SCOPED_TRACE(s.what);
    Modem([](const std::string& line) -> std::string { return line.rfind("ATDT", 0) == 0 ? "" : "\r\nOK\r\n"; });
    rec_.PollEntry = TPollQueRec{};
    rec_.PollEntry.DialAttempts = 1;
    rec_.State = nsDialResult;
    rec_.ReturnState = nsDial;
    SendModemString(rec_.Port, "ATDT555|");
    rec_.PollHeld = true;
    // The stop at the wait's first look at the silent line; after that each
    // look moves the clock a second on.
    int looks = 0;
    pair_->OnDteEmptyWait([&] {
      if (looks++ == 0)
        s.stop(rec_);
      else
        plat::AdvanceManualTicks(1000);
    });
    Step();
    pair_->OnDteEmptyWait(nullptr);
    EXPECT_LE(looks, 2) << "the wait went on " << looks - 1 << " s after the stop";
    EXPECT_TRUE(Logged("Connection Attempt Aborted")) << Logs();
    EXPECT_EQ(nsReinit, rec_.State);
    ClearOurStop();
    dce_.reset();
  }
}

TEST_F(LineThread, ExhaustedPollGoesIdleThenBack) {
  Modem(nullptr);
  TPollQueRec e{};
  e.EntryId = 1;
  e.Line = -1;
  e.Addr = TFtnAddr{2, 5020, 10, 0};
  e.Cycle58 = 6;
  e.MailWaiting = 1;
  e.Flags = kPollImmed;
  ftntest::WriteEntries(sys_ / kPollQueueFile, std::vector<TPollQueRec>{e});
  rec_.Cfg.PollQueueSecs = 30;
  rec_.MaxBusy = 6;
  ExpireTimerNow(rec_.PollTimer);
  plat::AdvanceManualTicks(100);
  NewTimerSecs(rec_.EventCheckTimer, 3600);
  rec_.State = nsWaiting;
  Step();
  EXPECT_EQ(nsPortReleased, rec_.State) << Logs();
  EXPECT_TRUE(Logged("Too Many Modem Dial Busy Signals")) << Logs();
  EXPECT_TRUE(Logged("Dial Attempts Exhausted for Node 2:5020/10")) << Logs();
  auto q = ftntest::ReadEntries<TPollQueRec>(sys_ / kPollQueueFile);
  ASSERT_EQ(1u, q.size());
  EXPECT_TRUE(q[0].Flags & kPollMaxDials);
  EXPECT_FALSE(q[0].Flags & kPollBadNode);
  Step();  // no IDLE file
  EXPECT_EQ(nsReinit, rec_.State);
}

// A poll past the event's dial attempts is not dialled, and it does not keep
// the line from the polls behind it: the next one is taken, the limit said
// once however many ticks pass over it, and said again in a new event.
TEST_F(LineThread, APollPastTheDialAttemptsIsPassedOverAndSaidOnce) {
  Modem(nullptr);
  TPollQueRec over{};
  over.EntryId = 1;
  over.Line = -1;
  over.Addr = TFtnAddr{2, 5020, 10, 0};
  over.DialAttempts = 10;
  over.MailWaiting = 1;
  over.Flags = kPollPriority;
  TPollQueRec next = over;
  next.EntryId = 2;
  next.Addr = TFtnAddr{2, 5020, 11, 0};
  next.DialAttempts = 0;
  next.Flags = kPollImmed;
  ftntest::WriteEntries(sys_ / kPollQueueFile, std::vector<TPollQueRec>{over, next});
  rec_.Cfg.PollQueueSecs = 30;
  rec_.MaxDialTries = 9;
  NewTimerSecs(rec_.EventCheckTimer, 3600);
  const std::string said = "Event Maximum Dial Attempts (9) Exceeded for 2:5020/10";
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    ExpireTimerNow(rec_.PollTimer);
    plat::AdvanceManualTicks(100);
    rec_.State = nsWaiting;
    rec_.PollHeld = false;
    Step();
    ASSERT_TRUE(rec_.PollHeld) << Logs();
    EXPECT_EQ(2, rec_.PollEntry.EntryId);
    EXPECT_EQ(nsNodelistLookup, rec_.State) << Logs();
    // Let the taken poll go again, as the end of a call would.
    auto q = ftntest::ReadEntries<TPollQueRec>(sys_ / kPollQueueFile);
    ASSERT_EQ(2u, q.size());
    EXPECT_FALSE(q[0].Flags & (kPollLocked | kPollMaxDials));
    q[1].Flags &= ~kPollLocked;
    ftntest::WriteEntries(sys_ / kPollQueueFile, q);
  }
  auto saidTimes = [&] {
    const std::vector<std::string> texts = sink_.LogTexts();
    return std::count(texts.begin(), texts.end(), said);
  };
  EXPECT_EQ(1, saidTimes()) << Logs();
  rec_.DialLimitSaid.clear();  // as a new event does
  ExpireTimerNow(rec_.PollTimer);
  plat::AdvanceManualTicks(100);
  rec_.State = nsWaiting;
  Step();
  EXPECT_EQ(2, saidTimes()) << Logs();
}

TEST_F(LineThread, UnreliableLimit) {
  Modem(nullptr);
  for (uint16_t limit : {uint16_t{2}, uint16_t{0}}) {
    SCOPED_TRACE(limit);
    TPollQueRec e{};
    e.EntryId = 1;
    e.Line = -1;
    e.Addr = TFtnAddr{2, 5020, 10, 0};
    e.Cycle60 = 3;
    e.MailWaiting = 1;
    e.Flags = kPollImmed;
    e.TimeOut = 3;
    ftntest::WriteEntries(sys_ / kPollQueueFile, std::vector<TPollQueRec>{e});
    rec_.Cfg.PollQueueSecs = 30;
    rec_.MaxNoConnect = 3;
    rec_.UnreliableLimit = limit;
    ExpireTimerNow(rec_.PollTimer);
    plat::AdvanceManualTicks(100);
  plat::AdvanceManualTicks(100);
    NewTimerSecs(rec_.EventCheckTimer, 3600);
    rec_.State = nsWaiting;
    Step();
    auto q = ftntest::ReadEntries<TPollQueRec>(sys_ / kPollQueueFile);
    ASSERT_EQ(1u, q.size());
    EXPECT_TRUE(q[0].Flags & kPollMaxDials);
    EXPECT_EQ(limit != 0, (q[0].Flags & kPollBadNode) != 0);
  }
}

// The poll entry after each call result. Only a call that delivered what it
// had removes the remote's other polls; a call whose mail stayed (as an
// FTS-0001 call whose transfers all failed) keeps them for the retry, and so
// does one whose called system proved none of its addresses. Nothing says it
// cannot remove polls that the release itself removed. A call that ended well
// but did not end the poll counts against its limit of failed sessions.
TEST_F(LineThread, CallResults) {
  Modem(nullptr);
  struct Case {
    int32_t r;
    bool hadOutbound, sentMail;
    int32_t flags;
    uint16_t failures, failuresBH, cycle64;
    bool othersRemoved;
    bool proven = true;
  } cases[] = {
      {-3, false, false, kPollBadPwd, 0, 0, 1, false},
      {-2, false, false, 0, 0, 1, 1, false},
      {-1, false, false, 0, 1, 0, 1, false},
      {1, true, false, 0, 1, 0, 1, false},
      {1, true, true, kPollSent, 0, 0, 0, true},
      {1, false, false, kPollSent, 0, 0, 0, true},
      {1, false, false, 0, 1, 0, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.r) + (c.hadOutbound ? " had outbound" : "") + (c.sentMail ? " sent" : "") +
                 (c.proven ? "" : " unproven"));
    SetLineThreadHooks({nullptr, [&](TNodeRec& r) {
                          r.RemoteProven = c.proven;
                          r.HadOutbound = c.hadOutbound;
                          r.SessionSentMail = c.sentMail;
                          r.RemoteAddrList = "99:1/1";
                          return c.r;
                        }});
    // The poll taken and another one for the same node.
    std::vector<TPollQueRec> queue(2);
    for (int i = 0; i < 2; ++i) {
      queue[i].Addr = TFtnAddr{99, 1, 1, 0};
      queue[i].EntryId = i + 1;
      queue[i].Line = 1;
      queue[i].Mark = 0x1234;
    }
    queue[0].Flags = kPollLocked;
    kztest::WriteFile(sys_ / kPollQueueFile,
                      std::string(reinterpret_cast<const char*>(queue.data()), queue.size() * sizeof(TPollQueRec)));
    rec_.PollEntry = queue[0];
    rec_.PollHeld = true;
    const size_t logged = sink_.LogTexts().size();
    rec_.State = nsOutbound;
    Step();
    EXPECT_EQ(nsAfterSession, rec_.State);
    EXPECT_EQ(c.flags, rec_.PollEntry.Flags & (kPollSent | kPollBadPwd));
    EXPECT_EQ(c.failures, rec_.PollEntry.Failures);
    EXPECT_EQ(c.failuresBH, rec_.PollEntry.FailuresBH);
    EXPECT_EQ(c.cycle64, rec_.PollEntry.Cycle64);
    const std::string data = kztest::ReadFile(sys_ / kPollQueueFile);
    ASSERT_EQ(data.size(), 2 * sizeof(TPollQueRec));
    std::memcpy(static_cast<void*>(queue.data()), data.data(), data.size());
    EXPECT_EQ(queue[0].Flags & kPollLocked, 0);
    EXPECT_EQ(queue[0].Status, (c.flags & kPollSent) != 0 ? kQueDeleted : kQueLive);
    EXPECT_EQ(queue[1].Status, c.othersRemoved ? kQueDeleted : kQueLive);
    const auto texts = sink_.LogTexts();
    for (size_t i = logged; i < texts.size(); ++i) EXPECT_EQ(texts[i].find("Cannot remove"), std::string::npos) << texts[i];
  }
}

TEST(LineThreadCalc, CostAndDialString) {
  EXPECT_EQ(40, CallCostOf(180, 10));
  EXPECT_EQ(10, CallCostOf(59, 10));
  EXPECT_EQ(0, CallCostOf(600, 0));
  EXPECT_EQ("ATDT5551234", DialCommandOf("ATDT5551234", "", false, "ATDT9,", "ATDT1"));
  EXPECT_EQ("ATDT9,5551234", DialCommandOf("5551234", "", true, "ATDT9,", "ATDT1"));
  EXPECT_EQ("ATDT15551234W", DialCommandOf("5551234", "W", false, "ATDT9,", "ATDT1"));
}

TEST_F(LineThread, HumanCallerInMailerOnlyModeGetsTheTextAndIsDropped) {
  Modem(nullptr);
  kztest::WriteFile(tmp_ / "MAILER.TXT", "Mail only, please call later\r\n");
  rec_.Cfg.MailerFile = tmp_ / "MAILER.TXT";
  rec_.MailerOnly = true;
  SetLineThreadHooks({[](TNodeRec& r) { r.RemoteKind = 6; }, nullptr});
  rec_.State = nsInbound;
  Step();
  EXPECT_EQ(nsReinit, rec_.State);
  EXPECT_TRUE(Logged("Human called during mailer-only mode.")) << Logs();
  EXPECT_TRUE(Logged("Call Terminated")) << Logs();
  EXPECT_TRUE(testwait::Until([&] { return dce_->Received().find("Mail only, please call later") != std::string::npos; }))
      << dce_->Received();
}

// A host front end that refuses the line's status (the stand-in refuses a
// node out of its range): "! QOONLINE Not Available." once, already at the
// re-initialisation's "KZ: Initializing Modem", and the line is mailer-only
// from then on; only a forced status asks the front end again.
TEST_F(LineThread, FailingFrontEndMakesTheLineMailerOnly) {
  ASSERT_TRUE(FrontApiBound()) << "libqofront.so beside the test program";
  Modem(nullptr);
  auto notAvailable = [&] {
    const std::vector<std::string> texts = sink_.LogTexts();
    return std::count(texts.begin(), texts.end(), "! QOONLINE Not Available.");
  };
  rec_.HostNode = 300;
  rec_.State = nsReinit;
  Step();
  EXPECT_EQ(nsSelectEvents, rec_.State);
  EXPECT_EQ(1, notAvailable()) << Logs();
  EXPECT_FALSE(rec_.HostAvailable);
  EXPECT_TRUE(rec_.MailerOnly);

  // An event may clear MailerOnly; an answered call sets it again.
  rec_.MailerOnly = false;
  rec_.State = nsAnswer;
  Step();
  EXPECT_TRUE(rec_.MailerOnly);
  // The front end is not asked again, so nothing more is logged.
  rec_.State = nsEnterWait;
  Step();
  EXPECT_EQ(1, notAvailable()) << Logs();

  // Forced, an answering front end makes the host available again; a quiet
  // re-initialisation that fails says nothing.
  rec_.HostNode = 1;
  SetHostNodeStatus(rec_, true, 1, "KZ: Waiting For Call");
  EXPECT_TRUE(rec_.HostAvailable);
  rec_.HostNode = 300;
  rec_.QuietInit = true;
  SetHostNodeStatus(rec_, false, 1, "KZ: Waiting For Call");
  EXPECT_FALSE(rec_.HostAvailable);
  EXPECT_EQ(1, notAvailable()) << Logs();
  rec_.QuietInit = false;
}

TEST_F(LineThread, IdleSemaphoreReleasesThePort) {
  Modem(nullptr);
  // A directory or a link under the name is no semaphore.
  fs::create_directory(sema_ + "/$IDLE.1");
  // It is said once, not at every test of the line (every 2 seconds).
  const std::string ignored = "! Semaphore ignored (not a regular file): " + sema_ + "/$IDLE.1";
  for (int i = 0; i < 3; ++i) {
    rec_.ReturnState = nsWaiting;
    rec_.State = nsIdleTest;
    Step();
    EXPECT_EQ(nsWaiting, rec_.State);
  }
  const auto texts = sink_.LogTexts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), ignored), 1) << Logs();
  fs::remove(sema_ + "/$IDLE.1");
  kztest::WriteFile(tmp_ / "elsewhere", "");
  fs::create_symlink(tmp_ / "elsewhere", sema_ + "/$IDLE.1");
  rec_.State = nsIdleTest;
  Step();
  EXPECT_EQ(nsWaiting, rec_.State);
  fs::remove(sema_ + "/$IDLE.1");

  ASSERT_TRUE(WriteSemaphore(sema_ + "/", 1, "IDLE"));
  rec_.ReturnState = nsWaiting;
  rec_.State = nsIdleTest;
  Step();
  EXPECT_EQ(nsReleasePort, rec_.State);
  Step();
  EXPECT_EQ(nsPortReleased, rec_.State);
  EXPECT_EQ(nullptr, rec_.Port);
  EXPECT_TRUE(fs::exists(sema_ + "/$IDLEACK.1"));
  Step();
  EXPECT_EQ(nsPortReleased, rec_.State);
  fs::remove(sema_ + "/$IDLE.1");
  Step();
  EXPECT_EQ(nsReinit, rec_.State);
}

TEST_F(LineThread, NodelistsAreInstalledOnlyAfterAProtectedSession) {
  Modem(nullptr);
  const std::string inbound = tmp_ / "IN/", unsecure = tmp_ / "UNSEC/", lists = tmp_ / "NODELIST/";
  for (const std::string& d : {inbound, unsecure, lists}) fs::create_directories(d);
  rec_.Cfg.InboundPath = inbound;
  rec_.Cfg.UnSecurePath = unsecure;
  rec_.Cfg.AutoCompile = 1;
  TNlDefRec def{};
  def.NodelistName = "NODELIST";
  def.DiffName = "NODEDIFF";
  def.Dir = lists;
  def.MoveInbound = 1;
  kztest::WriteFile(sys_ / "KZNLDEF.DAT", std::string(reinterpret_cast<const char*>(&def), sizeof def));

  struct Case {
    const char* password;
    bool failed;
    const char* landsIn;
  } cases[] = {{"SECRET", true, "UNSEC/"}, {"", false, "UNSEC/"}, {"SECRET", false, "NODELIST/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.password) + (c.failed ? " failed" : ""));
    const size_t logged = sink_.LogTexts().size();
    auto loggedNow = [&](const std::string& text) {
      const auto all = sink_.LogTexts();
      return std::find(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end(), text) != all.end();
    };
    fs::remove_all(sema_);
    fs::create_directories(sema_);
    kztest::WriteFile(inbound + "NODEDIFF.A23", "diff");
    rec_.SessionPassword = c.password;
    rec_.PasswordFailed = c.failed;
    rec_.State = nsAfterSession;
    Step();
    EXPECT_EQ(nsReinit, rec_.State);
    EXPECT_FALSE(fs::exists(inbound + "NODEDIFF.A23"));
    EXPECT_TRUE(fs::exists(tmp_ / (std::string(c.landsIn) + "NODEDIFF.A23")));
    const bool secure = std::string(c.landsIn) == "NODELIST/";
    EXPECT_EQ(!secure, loggedNow("Nodelist file(s) of an unprotected session moved to " + unsecure)) << Logs();
    EXPECT_EQ(secure, loggedNow("New Raw Nodelist file(s) Arrived")) << Logs();
    EXPECT_EQ(secure, fs::exists(sema_ + "/$NEWDIFF.0"));
    fs::remove(tmp_ / (std::string(c.landsIn) + "NODEDIFF.A23"));
  }

  // Without an unsecure directory an unprotected session's list is refused:
  // left in the inbound, the next protected session would install it.
  rec_.Cfg.UnSecurePath = "";
  kztest::WriteFile(inbound + "NODEDIFF.A24", "planted");
  rec_.SessionPassword = "";
  rec_.PasswordFailed = false;
  rec_.State = nsAfterSession;
  Step();
  EXPECT_FALSE(fs::exists(inbound + "NODEDIFF.A24"));
  EXPECT_TRUE(Logged("! NODEDIFF.A24 of an unprotected session refused (no unsecure directory)")) << Logs();
  rec_.SessionPassword = "SECRET";
  rec_.State = nsAfterSession;
  Step();
  EXPECT_FALSE(fs::exists(lists + "NODEDIFF.A24"));
}

// The operator's programs of a human caller and of a fax: found by their first
// word, run in their own directory with the line's values, waited for.
TEST_F(LineThread, CallerAndFaxProgramsRunWithTheLineValues) {
  kztest::TempDir bin;
  const std::string out = tmp_ / "args";
  kztest::WriteFile(bin / "bbs.sh", "#!/bin/sh\necho \"$*\" > '" + out + "'\npwd >> '" + out + "'\n");
  ::chmod((bin / "bbs.sh").c_str(), 0755);
  rec_.ConnectRate = 28800;
  rec_.Baud = 38400;
  rec_.PortName = "ttyS7";
  const std::string dir = fs::canonical(bin.path()).string();
  struct Case {
    int mode;  // 0: RunSubProcess; else the fax mode
    std::string command;
    std::string ran;  // what the program wrote, "" when it did not run
    std::string logged;
  } cases[] = {
      {0, bin / "bbs.sh %cs %ls %dn %wn", "28800 38400 ttyS7 0\n" + dir + "\n", "SubProcess Complete"},
      {0, bin / "none %cs", "", "! Subprocess Not Found: " + (bin / "none")},
      {0, "", "", "! Subprocess Not Found: (none)"},
      {2, bin / "bbs.sh fax %cs", "fax 28800\n" + dir + "\n", "Starting " + (bin / "bbs.sh") + " fax 28800"},
      {2, bin / "nofax", "", "Fax Command Not Found: " + (bin / "nofax")},
      {2, "", "", "Fax Receiver not implemented"},
      {3, bin / "bbs.sh", "", "Fax Receiver not implemented"},
      {1, "", "", "KZ FAX Module Not Installed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.command);
    fs::remove(out);
    sink_.LogTexts();
    if (c.mode == 0) {
      rec_.ExtBBSCmd = c.command;
      RunSubProcess(rec_);
    } else {
      rec_.FaxRecMode = c.mode;
      rec_.FaxRecExt = c.command;
      ReceiveFax(rec_);
    }
    EXPECT_TRUE(Logged(c.logged)) << Logs();
    EXPECT_EQ(c.ran, fs::exists(out) ? kztest::ReadFile(out) : "");
  }
}

// EXTERN.BAT is found on the program search path, never in the current
// directory, and gets each value as one argument.
TEST_F(LineThread, ExternalProcessGetsTheModeAndTheLineValues) {
  kztest::TempDir bin;
  const std::string out = tmp_ / "extern";
  kztest::WriteFile(bin / "EXTERN.BAT", "for a in \"$@\"; do echo \"[$a]\"; done > '" + out + "'\n");
  const std::string oldPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
  rec_.HostNode = 3;
  rec_.Baud = 38400;
  rec_.ConnectRate = 9600;
  rec_.PortName = "ttyS7";
  rec_.DetectedText = "PPP\x01 frame";
  {
    // Not on the path: the current directory does not count.
    const fs::path cwd = fs::current_path();
    fs::current_path(bin.path());
    RunExternAnswer(rec_);
    fs::current_path(cwd);
    EXPECT_TRUE(Logged("! Subprocess Not Found: EXTERN.BAT")) << Logs();
    EXPECT_FALSE(fs::exists(out));
  }
  setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  RunExternAnswer(rec_);
  const std::string answered = fs::exists(out) ? kztest::ReadFile(out) : "";
  fs::remove(out);
  RunExternCaller(rec_);
  const std::string called = fs::exists(out) ? kztest::ReadFile(out) : "";
  setenv("PATH", oldPath.c_str(), 1);
  const std::string values = "[3]\n[0]\n[38400]\n[9600]\n[-1]\n[ttyS7]\n[PPP frame]\n";
  EXPECT_EQ("[/R]\n" + values, answered) << Logs();
  EXPECT_EQ("[/C]\n" + values, called) << Logs();
}

// The line takes its host node by number as the system: a refusal is logged
// with the host's reason, a success says nothing.
TEST_F(LineThread, ARefusedHostNodeIsLoggedWithTheHostsReason) {
  (void)hosttest::MakeHostTestDir();  // the registry of this program's own
  hosttest::SetRegistryText("SystemPassword", "tarn-secret");
  hosttest::LocalServer host;  // nodes 1 and 2
  ASSERT_EQ(host.Start(), "");
  SetBrakkenErrorMode(0);
  const std::string binding = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(host.server->TcpPort()) + "]";
  ASSERT_EQ(QosrvConnectBinding(nullptr, binding.c_str()), 1) << std::hex << plat::GetLastError();
  auto systemContext = [] {
    SetBrakkenThreadContext(nullptr);
    EXPECT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
    EXPECT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
    return GetBrakkenThreadContext();
  };
  const THostContext other = systemContext();  // another program holds node 1
  ASSERT_EQ(AllocateNode(1, 32, "OPEN"), 1) << std::hex << plat::GetLastError();
  const THostContext line = systemContext();
  struct Case {
    int32_t node;
    std::string logged;  // empty: nothing
  };
  for (const Case& c : {Case{1, "Node Already in Use"}, Case{9, "Invalid Node Number"}, Case{2, ""}}) {
    const size_t before = sink_.LogTexts().size();
    rec_.HostNode = c.node;
    AllocateLineNode(rec_);
    const std::vector<std::string> texts = sink_.LogTexts();
    if (c.logged.empty()) {
      EXPECT_EQ(texts.size(), before) << Logs();
      EXPECT_EQ(GetNode(), c.node);
    } else {
      ASSERT_EQ(texts.size(), before + 1) << "node " << c.node << "\n" << Logs();
      EXPECT_EQ(texts.back(), c.logged);
    }
  }
  // Without a host context: the library's reason.
  SetBrakkenThreadContext(nullptr);
  AllocateLineNode(rec_);
  EXPECT_EQ(sink_.LogTexts().back(), "AllocateNode: " + HostErrorText(0x20000002)) << Logs();
  for (THostContext c : {line, other}) {
    SetBrakkenThreadContext(c);
    BrakkenServerDeleteContext();
  }
  SetBrakkenThreadContext(nullptr);
  QosrvDisconnect();
}

namespace {

// A line that polls 2:5020/10, whose queued attaches its calls settle with the
// suite's outbound part (selection, the held-back TIC, the after-send pass).
// The transfer is played: each file the driver reaches gets the status
// Outcome gives it, a file behind one that did not go is held back.
class PollWait : public LineThread {
 protected:
  void SetUp() override {
    LineThread::SetUp();
    Modem(nullptr);
    fs::create_directories(work_);
    fs::create_directories(files_);
    rec_.Cfg.WorkPath = work_ + "/";
    // Polls queued again look their system up in the nodelist, should an
    // earlier test have bound the lookup: never in the current folder.
    rec_.Cfg.NodeListPath = tmp_ / "NODELIST/";
    rec_.Cfg.PollQueueSecs = 30;
    rec_.MaxSessionErrors = 2;
    SetLineThreadHooks({nullptr, [this](TNodeRec& r) { return Call(r); }});
  }
  std::string File(const std::string& name) const { return files_ + "/" + name; }
  // A poll of the node that carries its held mail too (as a poll of an
  // event that sends hold mail), unless told otherwise.
  void QueuePoll(bool carriesHold = true) {
    TPollQueRec e{};
    e.EntryId = 7;
    e.Line = -1;
    e.Addr = TFtnAddr{2, 5020, 10, 0};
    e.MailWaiting = carriesHold ? 1 : 0;
    e.Flags = kPollImmed;
    e.Mark = kQueMark;
    ftntest::WriteEntries(sys_ / kPollQueueFile, std::vector<TPollQueRec>{e});
  }
  // A hatched file and its TIC for the node, as the hatch queues them.
  void QueueHatch(const std::string& name, const std::string& addr = "2:5020/10") {
    TFatQueRec r{};
    r.Dest = StrToAddr(addr);
    r.Flags = kMailKillFile;
    r.Files.assign(File(name + ".TIC") + " " + File(name + ".ZIP"));
    r.AppTag.assign("TIC");
    r.Mark = kQueMark;
    ASSERT_TRUE(AddFatQueEntry(r, nullptr));
    kztest::WriteFile(File(name + ".TIC"), "Area TEST\r\nFile " + name + ".ZIP\r\n");
  }
  // A crash file attach of one file for the node, as the queue tools write it.
  void QueueAttach(const std::string& name) {
    TFatQueRec r{};
    r.Dest = StrToAddr("2:5020/10");
    r.Flags = kMailCrash;
    r.Files.assign(File(name));
    r.Mark = kQueMark;
    ASSERT_TRUE(AddFatQueEntry(r, nullptr));
  }
  // An echomail bundle for the node, as the scanner queues it.
  void QueueBundle(const std::string& name, const std::string& addr = "2:5020/10", uint32_t flags = 0) {
    kztest::WriteFile(File(name), "bundle " + name);
    TMailQueRec r{};
    r.Dest = StrToAddr(addr);
    r.BundleName.assign(name);
    r.Flags = kMailKillFile | flags;
    r.Mark = kQueMark;
    auto q = ftntest::ReadEntries<TMailQueRec>(sys_ / kMailQueueFile);
    q.push_back(r);
    ftntest::WriteEntries(sys_ / kMailQueueFile, q);
  }
  // A crash netmail for the node in the netmail queue, with a file ATTACHed.
  void QueueNetmail(int32_t number, const std::string& attach = "") {
    TNetQueRec r{};
    r.MsgNum = number;
    r.Dest = StrToAddr("2:5020/10");
    r.Flags = attach.empty() ? kMailCrash : kMailCrash | kMailFileAttach;
    r.Files.assign(attach);
    auto q = ftntest::ReadEntries<TNetQueRec>(sys_ / kNetQueueFile);
    q.push_back(r);
    ftntest::WriteEntries(sys_ / kNetQueueFile, q);
  }
  // The numbers of the netmails still queued.
  std::vector<int32_t> NetmailQueued() {
    std::vector<int32_t> out;
    for (const TNetQueRec& r : ftntest::ReadEntries<TNetQueRec>(sys_ / kNetQueueFile))
      if (r.Status == kQueLive) out.push_back(r.MsgNum);
    return out;
  }
  // The netmail a call packs: each one goes (its attach with it) but one
  // whose attach is missing, which stays queued, its file noted as left.
  void PackNetmail(TNodeRec& r) {
    auto q = ftntest::ReadEntries<TNetQueRec>(sys_ / kNetQueueFile);
    for (TNetQueRec& n : q) {
      if (n.Status != kQueLive) continue;
      const std::string attach = n.Files.str();
      if (!attach.empty() && !fs::exists(attach)) {
        r.SessionLeftFiles.push_back({attach, fsMissing, false, false});
        continue;
      }
      n.Status = kQueDeleted;
      sentNetmail_.push_back(n.MsgNum);
      if (!attach.empty()) sent_.push_back(attach);
    }
    ftntest::WriteEntries(sys_ / kNetQueueFile, q);
  }
  int32_t Call(TNodeRec& r) {
    ++calls_;
    if (StopDuring) {
      // Our own side ends the call in its handshake, as a stop reaches a
      // running session: it aborts and the carrier goes with it.
      std::exchange(StopDuring, nullptr)(r);
      NoteSessionFailure(r, "Remote Carrier Dropped During the Handshake");
      return -2;
    }
    if (FailNext > 0) {
      // Cut by the remote at our first packet: nothing went.
      --FailNext;
      NoteSessionFailure(r, "Remote Carrier Dropped");
      return -1;
    }
    r.RemoteProven = true;
    r.RemoteAddrList = "2:5020/10";
    TStrList* list = nullptr;
    if (PackForReal) {
      int32_t attaches = 0;
      PackSessionNetmail(list, r, attaches);
    } else {
      PackNetmail(r);
    }
    AddSessionAttaches(list, r);
    AddSessionBundles(true, list, static_cast<int16_t>(r.HostNode), r.PollSendMail, true, r.RemoteAddrList,
                      files_ + "/");
    r.HadOutbound = list != nullptr && list->Head != nullptr;
    // What is queued while the call runs (once).
    if (During) std::exchange(During, nullptr)();
    for (TStrNode* n = list != nullptr ? list->Head : nullptr; n != nullptr; n = n->Next) {
      bool behind = false;
      const TStrNode* b = n->Prev;
      for (uint16_t k = 0; k < n->After && b != nullptr; ++k, b = b->Prev) behind = behind || !ItemWent(b);
      const std::string key = n->KeyStr();
      n->Word2 = behind ? fsNoAttempt : Outcome(key.rfind('#', 0) == 0 ? key.substr(1) : key);
      n->Tag = n->Word2 == fsSent ? 1000 : 0;
      if (n->Word2 == fsSent) sent_.push_back(n->KeyStr());
      // As the transfer driver notes a transfer that broke off.
      if (n->Word2 == fsFailed) NoteSessionFailure(r, "Transmit Error (2923) Timed out waiting for data");
    }
    FinishSessionOutbound(r, list);
    DisposeStrList(list);
    return 1;
  }
  // One poll tick of the waiting line; a poll it takes is called at once (the
  // lookup and the dial are other tests'; the dial's attempt is counted as
  // the dial counts it). True when it called.
  bool PollTick() {
    ExpireTimerNow(rec_.PollTimer);
    plat::AdvanceManualTicks(100);
    NewTimerSecs(rec_.EventCheckTimer, 3600);
    rec_.State = nsWaiting;
    Step();
    if (rec_.State != nsNodelistLookup) return false;
    ++rec_.PollEntry.DialAttempts;
    rec_.State = nsOutbound;
    Step();
    // A call our own side ended goes on to re-initialise the line.
    if (rec_.AbortRequest)
      EXPECT_EQ(nsReinit, rec_.State);
    else
      EXPECT_EQ(nsAfterSession, rec_.State);
    // What the line's re-initialisation (or, after a stop, its restart)
    // clears before the next call.
    rec_.TerminateThread.store(false);
    rec_.AbortRequest.store(false);
    rec_.HangupRequest.store(false);
    rec_.Port->AbortRequest.store(0);
    return true;
  }
  int Calls(int ticks) {
    const int before = calls_;
    for (int i = 0; i < ticks; ++i) PollTick();
    return calls_ - before;
  }
  TPollQueRec Poll() {
    auto q = ftntest::ReadEntries<TPollQueRec>(sys_ / kPollQueueFile);
    EXPECT_EQ(1u, q.size());
    return q.empty() ? TPollQueRec{} : q[0];
  }
  size_t LoggedCount(const std::string& start) {
    size_t n = 0;
    for (const auto& t : sink_.LogTexts()) n += t.rfind(start, 0) == 0 ? 1 : 0;
    return n;
  }

  std::string work_ = tmp_ / "WORK";
  std::string files_ = tmp_ / "FILES";
  int calls_ = 0;
  std::function<uint16_t(const std::string&)> Outcome = [](const std::string& path) {
    return fs::exists(path) ? fsSent : fsMissing;
  };
  std::function<void()> During;
  // The calls pack netmail as a session does (PackSessionNetmail), not as
  // PackNetmail does.
  bool PackForReal = false;
  std::function<void(TNodeRec&)> StopDuring;  // our own stop in the next call
  int FailNext = 0;                // calls to cut before anything goes
  std::vector<std::string> sent_;  // what the calls delivered
  std::vector<int32_t> sentNetmail_;
};

}  // namespace

// The hatched file is gone and nothing else is queued: one call, then the
// poll waits (said once) through many poll ticks, live and unlocked, that call
// not counted as a failed session. The file back, the next tick calls and
// delivers.
TEST_F(PollWait, APollWhoseOnlyFileIsMissingCallsOnceAndAgainWhenItIsBack) {
  QueuePoll();
  QueueHatch("NEWS");
  EXPECT_EQ(1, Calls(12)) << Logs();
  EXPECT_EQ(1u, LoggedCount("Poll of 2:5020/10 waits: ")) << Logs();
  EXPECT_TRUE(Logged("Poll of 2:5020/10 waits: what its call left cannot go now (" + File("NEWS.ZIP") + " missing, " +
                     File("NEWS.TIC") +
                     " held back); it calls again once such a file changes, other mail is queued for it or an "
                     "event starts"))
      << Logs();
  TPollQueRec p = Poll();
  EXPECT_EQ(kQueLive, p.Status);
  EXPECT_EQ(0, p.Flags & (kPollLocked | kPollMaxDials | kPollSent));
  EXPECT_EQ(0, p.Cycle64);
  EXPECT_EQ(0, p.Failures);

  kztest::WriteFile(File("NEWS.ZIP"), "the file");
  EXPECT_EQ(1, Calls(3)) << Logs();
  EXPECT_EQ(1u, LoggedCount("Poll of 2:5020/10 calls again: " + File("NEWS.ZIP") + " is back")) << Logs();
  p = Poll();
  EXPECT_EQ(kQueDeleted, p.Status);
  EXPECT_TRUE(p.Flags & kPollSent);
  const auto fat = ftntest::ReadEntries<TFatQueRec>(sys_ / kFatQueueFile);
  ASSERT_EQ(1u, fat.size());
  EXPECT_EQ(kQueDeleted, fat[0].Status);
  EXPECT_EQ(1u, LoggedCount("Poll of 2:5020/10 waits: ")) << Logs();
}

// A lone crash attach (no TIC behind it) whose file is missing at the call:
// the call got through its whole list, but the file is queued mail kept
// back, not a file the session made for itself. The poll is not Sent: the
// round ends as for a call that left only what cannot go now (its counts
// start again, no failed session), the line watches the file, and once the
// file is back the next tick sends it and the poll ends Sent.
TEST_F(PollWait, ALoneCrashAttachWhoseFileIsMissingIsWatchedNotSent) {
  rec_.MaxSessionErrors = 2;
  QueuePoll();
  {
    auto q = ftntest::ReadEntries<TPollQueRec>(sys_ / kPollQueueFile);
    q[0].Cycle64 = 1;  // one failed session before, this round
    q[0].DialAttempts = 1;
    ftntest::WriteEntries(sys_ / kPollQueueFile, q);
  }
  QueueAttach("ALONE.BIN");
  EXPECT_EQ(1, Calls(6)) << Logs();
  TPollQueRec p = Poll();
  EXPECT_EQ(kQueLive, p.Status) << Logs();
  EXPECT_EQ(0, p.Flags & (kPollLocked | kPollMaxDials | kPollSent)) << Logs();
  EXPECT_EQ(0, p.Cycle64 + p.DialAttempts) << "the round ends as for a delivered call";
  EXPECT_EQ(0, p.Failures);
  ASSERT_EQ(1u, rec_.PollWaits.size()) << Logs();
  ASSERT_EQ(1u, rec_.PollWaits[0].Files.size());
  EXPECT_EQ(File("ALONE.BIN"), rec_.PollWaits[0].Files[0].first);
  EXPECT_TRUE(Logged("Poll of 2:5020/10 waits: what its call left cannot go now (" + File("ALONE.BIN") +
                     " missing); it calls again once such a file changes, other mail is queued for it or an "
                     "event starts"))
      << Logs();
  EXPECT_TRUE(sent_.empty());

  kztest::WriteFile(File("ALONE.BIN"), "back");
  EXPECT_EQ(1, Calls(3)) << Logs();
  EXPECT_TRUE(Logged("Poll of 2:5020/10 calls again: " + File("ALONE.BIN") + " is back")) << Logs();
  EXPECT_TRUE(Poll().Flags & kPollSent) << Logs();
  EXPECT_EQ(std::vector<std::string>{File("ALONE.BIN")}, sent_);
  const auto fat = ftntest::ReadEntries<TFatQueRec>(sys_ / kFatQueueFile);
  ASSERT_EQ(1u, fat.size());
  EXPECT_EQ(kQueDeleted, fat[0].Status);
}

// What each kind of file left does to the poll. A file missing, unreadable,
// too large or refused by the remote waits, its reason in the line, and the
// call is no failed session (not even at a limit of one) nor a dial attempt. A file that could go
// (its transfer broke off, it was aborted or not reached) is called again at
// the next tick, and every such call counts, so the limit of failed sessions
// ends the poll. (A file missing at its turn but back by the call's end:
// AFileBackByTheCallsEndIsLeftNotAFailure.)
TEST_F(PollWait, WhatIsLeftDecidesBetweenWaitingAndCallingUpToTheLimit) {
  struct Case {
    const char* what;
    uint16_t status;       // of the file
    bool present;          // the file is there
    const char* word;      // in the wait's line
    uint16_t maxErrors;
    int calls;             // in six ticks
    int counted;           // as failed sessions
    bool waits, exhausted;
  } cases[] = {
      {"refused by the remote", fsSkipped, true, "refused by the remote", 2, 1, 0, true, false},
      {"cannot be read", fsUnreadable, true, "cannot be read", 2, 1, 0, true, false},
      {"too large", fsTooLarge, true, "too large (more than 4 GiB)", 2, 1, 0, true, false},
      {"missing at a limit of one", fsMissing, false, "missing", 1, 1, 0, true, false},
      {"transfer broke off", fsFailed, true, nullptr, 2, 2, 2, false, true},
      {"aborted", fsAborted, true, nullptr, 2, 2, 2, false, true},
      {"not reached", fsNoAttempt, true, nullptr, 2, 2, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(sys_ / kFatQueueFile);
    rec_.PollWaits.clear();
    const size_t logged = sink_.LogTexts().size();
    QueuePoll();
    QueueHatch("DATA");
    fs::remove(File("DATA.ZIP"));
    if (c.present) kztest::WriteFile(File("DATA.ZIP"), "data");
    rec_.MaxSessionErrors = c.maxErrors;
    Outcome = [&](const std::string& path) { return path == File("DATA.ZIP") ? c.status : fsSent; };
    EXPECT_EQ(c.calls, Calls(6)) << Logs();
    const TPollQueRec p = Poll();
    EXPECT_EQ(c.exhausted, (p.Flags & kPollMaxDials) != 0) << Logs();
    EXPECT_EQ(c.counted, p.Cycle64);
    EXPECT_EQ(c.counted, p.Failures);
    EXPECT_EQ(c.counted, p.DialAttempts) << "only a failed call uses up a dial attempt";
    size_t waits = 0, exhausted = 0;
    const auto texts = sink_.LogTexts();
    for (size_t i = logged; i < texts.size(); ++i) {
      if (texts[i].rfind("Poll of 2:5020/10 waits: ", 0) == 0) {
        ++waits;
        EXPECT_NE(texts[i].find("(" + File("DATA.ZIP") + " " + (c.word ? c.word : "") + ", "), std::string::npos)
            << texts[i];
      }
      exhausted += texts[i] == "Too Many Post-Connection Errors" ? 1 : 0;
    }
    EXPECT_EQ(c.waits ? 1u : 0u, waits) << Logs();
    EXPECT_EQ(c.exhausted ? 1u : 0u, exhausted) << Logs();
  }
  // A refused file that changes is offered again.
  fs::remove(sys_ / kFatQueueFile);
  rec_.PollWaits.clear();
  rec_.MaxSessionErrors = 2;
  QueuePoll();
  QueueHatch("DATA");
  kztest::WriteFile(File("DATA.ZIP"), "data");
  Outcome = [&](const std::string& path) {
    return path == File("DATA.ZIP") && kztest::ReadFile(path) == "data" ? fsSkipped : fsSent;
  };
  EXPECT_EQ(1, Calls(3));
  kztest::WriteFile(File("DATA.ZIP"), "data, corrected");
  EXPECT_EQ(1, Calls(3));
  EXPECT_TRUE(Logged("Poll of 2:5020/10 calls again: " + File("DATA.ZIP") + " changed")) << Logs();
  EXPECT_TRUE(Poll().Flags & kPollSent);
}

// The file stays missing, but other mail for the node (a new attach, a file
// request in the work directory) ends the wait; mail for another node does
// not.
TEST_F(PollWait, OtherMailForTheNodeEndsTheWait) {
  struct Case {
    const char* what;
    std::function<void()> queue;
    bool calls;
  } cases[] = {
      {"a hatch for another node", [&] { QueueHatch("ELSE", "2:5020/11"); }, false},
      {"a file request for another node", [&] { kztest::WriteFile(work_ + "/139C000B.REQ", "FILES\r\n"); }, false},
      {"a hatch for the node", [&] {
         QueueHatch("MORE");
         kztest::WriteFile(File("MORE.ZIP"), "more");
       }, true},
      {"a file request for the node", [&] { kztest::WriteFile(work_ + "/139C000A.REQ", "FILES\r\n"); }, true},
      {"a bundle for the node", [&] { QueueBundle("0000ABCD.MO0"); }, true},
      {"a netmail for the node", [&] { QueueNetmail(12); }, true},
      // As many entries as before, but not the same ones.
      {"the waiting entry gone, a hatch queued", [&] {
         auto fat = ftntest::ReadEntries<TFatQueRec>(sys_ / kFatQueueFile);
         ASSERT_EQ(1u, fat.size());
         fat[0].Status = kQueDeleted;
         ftntest::WriteEntries(sys_ / kFatQueueFile, fat);
         QueueHatch("MORE");
         kztest::WriteFile(File("MORE.ZIP"), "more");
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(sys_ / kFatQueueFile);
    fs::remove(sys_ / kMailQueueFile);
    fs::remove(sys_ / kNetQueueFile);
    fs::remove_all(work_);
    fs::create_directories(work_);
    rec_.PollWaits.clear();
    QueuePoll();
    QueueHatch("NEWS");
    ASSERT_EQ(1, Calls(2)) << Logs();
    const size_t logged = sink_.LogTexts().size();
    c.queue();
    EXPECT_EQ(c.calls ? 1 : 0, Calls(3)) << Logs();
    bool said = false;
    const auto texts = sink_.LogTexts();
    for (size_t i = logged; i < texts.size(); ++i)
      said = said || texts[i] == "Poll of 2:5020/10 calls again: other mail is queued for it";
    EXPECT_EQ(c.calls, said) << Logs();
  }
}

// Mail queued for the node while the call that leaves the missing file runs
// was not on that call's list: the wait it starts ends at the next tick, and
// that call delivers it. Mail for another node queued meanwhile does not.
TEST_F(PollWait, MailQueuedDuringTheCallIsCalledForAtOnce) {
  struct Case {
    const char* what;
    std::function<void()> queue;
    bool calls;
    std::vector<std::string> delivered;  // by the call it gets
  } cases[] = {
      {"a hatch for the node", [&] {
         QueueHatch("MORE");
         kztest::WriteFile(File("MORE.ZIP"), "more");
       }, true, {"MORE.ZIP", "MORE.TIC"}},
      {"a bundle for the node", [&] { QueueBundle("0000ABCD.MO1"); }, true, {"0000ABCD.MO1"}},
      {"a netmail for the node", [&] { QueueNetmail(3); }, true, {}},
      {"a hatch for another node", [&] {
         QueueHatch("ELSE", "2:5020/11");
         kztest::WriteFile(File("ELSE.ZIP"), "else");
       }, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(sys_ / kFatQueueFile);
    fs::remove(sys_ / kMailQueueFile);
    fs::remove(sys_ / kNetQueueFile);
    rec_.PollWaits.clear();
    QueuePoll();
    QueueHatch("NEWS");
    During = c.queue;
    ASSERT_EQ(1, Calls(1)) << Logs();
    sent_.clear();
    const size_t logged = sink_.LogTexts().size();
    EXPECT_EQ(c.calls ? 1 : 0, Calls(4)) << Logs();
    bool said = false;
    const auto texts = sink_.LogTexts();
    for (size_t i = logged; i < texts.size(); ++i)
      said = said || texts[i] == "Poll of 2:5020/10 calls again: other mail is queued for it";
    EXPECT_EQ(c.calls, said) << Logs();
    // What could go went; the missing file's poll waits again, live.
    std::vector<std::string> delivered;
    for (const std::string& name : c.delivered) delivered.push_back(File(name));
    EXPECT_EQ(delivered, sent_);
    EXPECT_EQ(kQueLive, Poll().Status);
    EXPECT_EQ(0, Poll().Cycle64);
  }
}

// Calls that leave only the missing file never bring the poll to its limits,
// however often its wait is released (an event start, a restart of the line,
// another line taking it): one call each time, none counted, not even as a
// dial attempt (more calls than the event allows dials), no exhausted or
// unreliable poll. New mail gets its call; the file back, the poll ends Sent.
TEST_F(PollWait, CallsThatLeaveOnlyAMissingFileNeverExhaustThePoll) {
  rec_.MaxSessionErrors = 1;
  rec_.UnreliableLimit = 1;
  rec_.MaxDialTries = 2;
  QueuePoll();
  QueueHatch("NEWS");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    rec_.PollWaits.clear();  // what an event start and a restart do
    EXPECT_EQ(1, Calls(4)) << Logs();
  }
  QueueNetmail(5);
  EXPECT_EQ(1, Calls(3)) << Logs();
  TPollQueRec p = Poll();
  EXPECT_EQ(kQueLive, p.Status);
  EXPECT_EQ(0, p.Flags & (kPollMaxDials | kPollBadNode));
  EXPECT_EQ(0, p.Cycle64 + p.Failures + p.FailuresBH);
  EXPECT_EQ(0, p.DialAttempts);
  EXPECT_EQ(0u, LoggedCount("Event Maximum Dial Attempts (2) Exceeded for 2:5020/10")) << Logs();
  EXPECT_EQ(0u, LoggedCount("Too Many Post-Connection Errors")) << Logs();
  EXPECT_EQ(0u, LoggedCount("Unreliable Poll")) << Logs();
  EXPECT_EQ(0u, LoggedCount("Dial Attempts Exhausted")) << Logs();
  kztest::WriteFile(File("NEWS.ZIP"), "the file");
  EXPECT_EQ(1, Calls(3)) << Logs();
  EXPECT_TRUE(Poll().Flags & kPollSent);
}

// A file missing at its turn that is back by the call's end (or locked at its
// turn and free by then) is what that call left, not a failure: the call is
// no failed session and uses up no dial attempt, no wait starts, and the next
// tick sends the file. One real failure after it does not end the poll (at a
// limit of two failed sessions), and crash mail queued then still arrives.
TEST_F(PollWait, AFileBackByTheCallsEndIsLeftNotAFailure) {
  for (const uint16_t status : {fsMissing, fsLocked}) {
    SCOPED_TRACE(status);
    fs::remove(sys_ / kFatQueueFile);
    fs::remove(sys_ / kNetQueueFile);
    rec_.PollWaits.clear();
    sent_.clear();
    sentNetmail_.clear();
    const size_t logged = sink_.LogTexts().size();
    rec_.MaxSessionErrors = 2;
    QueuePoll();
    QueueHatch("BACK");
    kztest::WriteFile(File("BACK.ZIP"), "back");
    bool first = true;
    Outcome = [&](const std::string& path) {
      if (path == File("BACK.ZIP") && std::exchange(first, false)) return status;  // not there at its turn
      return fs::exists(path) ? fsSent : fsMissing;
    };
    ASSERT_EQ(1, Calls(1)) << Logs();
    TPollQueRec p = Poll();
    EXPECT_EQ(kQueLive, p.Status);
    EXPECT_EQ(0, p.Flags & (kPollLocked | kPollMaxDials | kPollSent));
    EXPECT_EQ(0, p.Cycle64 + p.Failures + p.DialAttempts) << Logs();
    EXPECT_TRUE(sent_.empty());
    // The next call is cut; the one after it delivers the file and the
    // crash netmail queued meanwhile.
    FailNext = 1;
    EXPECT_EQ(1, Calls(1)) << Logs();
    EXPECT_EQ(1, Poll().Cycle64);
    QueueNetmail(21);
    EXPECT_EQ(1, Calls(3)) << Logs();
    p = Poll();
    EXPECT_TRUE(p.Flags & kPollSent) << Logs();
    EXPECT_EQ(0, p.Flags & kPollMaxDials);
    EXPECT_EQ((std::vector<std::string>{File("BACK.ZIP"), File("BACK.TIC")}), sent_);
    EXPECT_EQ(std::vector<int32_t>{21}, sentNetmail_);
    const auto texts = sink_.LogTexts();
    for (size_t i = logged; i < texts.size(); ++i) {
      EXPECT_NE(texts[i], "Too Many Post-Connection Errors");
      EXPECT_EQ(texts[i].rfind("Poll of 2:5020/10 waits: ", 0), std::string::npos) << texts[i];
    }
  }
}

// A call that delivered all that could go (the hatched file is missing) ends
// the round: the busy, no-connect and failed-session counts of the round and
// its dial attempts start again, so failures spread over a long wait never
// add up to a limit. Failures in a row still do: the limit's worth of cut
// calls with no delivered call between them ends the poll.
TEST_F(PollWait, ADeliveredCallStartsTheRoundsCountsAgain) {
  rec_.MaxBusy = 3;
  rec_.MaxNoConnect = 3;
  rec_.MaxSessionErrors = 2;
  QueuePoll();
  {
    auto q = ftntest::ReadEntries<TPollQueRec>(sys_ / kPollQueueFile);
    q[0].Cycle58 = 2;
    q[0].Cycle60 = 2;
    q[0].Cycle64 = 1;
    q[0].DialAttempts = 3;
    q[0].PassOver = 1;
    q[0].Busy = 2;
    q[0].Failures = 1;
    ftntest::WriteEntries(sys_ / kPollQueueFile, q);
  }
  QueueHatch("NEWS");
  ASSERT_EQ(1, Calls(3)) << Logs();
  TPollQueRec p = Poll();
  EXPECT_EQ(0, p.Cycle58 + p.Cycle60 + p.Cycle64) << Logs();
  EXPECT_EQ(0, p.DialAttempts);
  EXPECT_EQ(0, p.PassOver);
  // The totals are the node's record, not the round's.
  EXPECT_EQ(2, p.Busy);
  EXPECT_EQ(1, p.Failures);

  // Crash mail, each time after a cut call: round after round, each retry
  // delivers and the poll waits again, never at its limit.
  for (int32_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    QueueNetmail(n);
    FailNext = 1;
    EXPECT_EQ(2, Calls(4)) << Logs();
    p = Poll();
    EXPECT_EQ(kQueLive, p.Status);
    EXPECT_EQ(0, p.Flags & kPollMaxDials) << Logs();
    EXPECT_EQ(0, p.Cycle64);
    EXPECT_EQ(1 + n, p.Failures);
  }
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), sentNetmail_);
  EXPECT_EQ(0u, LoggedCount("Too Many Post-Connection Errors")) << Logs();

  // Two cut calls in a row: the poll ends at its limit, and not earlier.
  QueueNetmail(5);
  FailNext = 2;
  EXPECT_EQ(2, Calls(4)) << Logs();
  p = Poll();
  EXPECT_TRUE(p.Flags & kPollMaxDials) << Logs();
  EXPECT_EQ(2, p.Cycle64);
  EXPECT_EQ(1u, LoggedCount("Too Many Post-Connection Errors")) << Logs();
  EXPECT_EQ(1u, LoggedCount("Dial Attempts Exhausted for Node 2:5020/10")) << Logs();
  EXPECT_EQ((std::vector<int32_t>{5}), NetmailQueued());
}

// Each way our own side ends a running call: the poll, one failure already
// counted, keeps that count (no second failure, no limit reached), gets its
// dial attempt back, stays live and unlocked, and the next tick calls again
// and delivers. A stop during the dial gives the attempt back too.
TEST_F(PollWait, ACallOurOwnSideEndedIsNoFailure) {
  std::vector<OurStop> stops(std::begin(kOurStops), std::end(kOurStops));
  stops.push_back({"the transfer's cancel", [](TNodeRec& r) { r.CancelTransfer(); }});
  rec_.MaxSessionErrors = 2;
  int32_t number = 0;
  for (const auto& s : stops) {
    SCOPED_TRACE(s.what);
    QueuePoll();
    {
      auto q = ftntest::ReadEntries<TPollQueRec>(sys_ / kPollQueueFile);
      q[0].Cycle64 = 1;
      q[0].Failures = 1;
      q[0].DialAttempts = 1;
      ftntest::WriteEntries(sys_ / kPollQueueFile, q);
    }
    QueueNetmail(++number);
    StopDuring = s.stop;
    ASSERT_EQ(1, Calls(1)) << Logs();
    TPollQueRec p = Poll();
    EXPECT_EQ(kQueLive, p.Status) << Logs();
    EXPECT_EQ(0, p.Flags & (kPollLocked | kPollMaxDials | kPollSent));
    EXPECT_EQ(1, p.Cycle64);
    EXPECT_EQ(1, p.Failures);
    EXPECT_EQ(1, p.DialAttempts) << "the stopped call's dial is given back";
    EXPECT_TRUE(Logged("Call ended by this system: the poll of 2:5020/10 stays for the next call")) << Logs();
    EXPECT_EQ(std::vector<int32_t>{number}, NetmailQueued());

    EXPECT_EQ(1, Calls(1)) << Logs();
    EXPECT_TRUE(Poll().Flags & kPollSent) << Logs();
    EXPECT_TRUE(NetmailQueued().empty());
  }
  EXPECT_EQ(0u, LoggedCount("Too Many Post-Connection Errors")) << Logs();
}

// Our stop neither counts nor starts the row again: a real failure, a call
// we ended, and a second real failure are two failures in a row, and the
// poll ends at its limit of two.
TEST_F(PollWait, OurStopNeitherCountsNorBreaksFailuresInARow) {
  rec_.MaxSessionErrors = 2;
  QueuePoll();
  QueueNetmail(1);
  FailNext = 1;
  ASSERT_EQ(1, Calls(1));
  StopDuring = [](TNodeRec& r) { r.RequestStop(); };
  ASSERT_EQ(1, Calls(1));
  EXPECT_EQ(1, Poll().Cycle64) << Logs();
  EXPECT_EQ(0u, LoggedCount("Too Many Post-Connection Errors")) << Logs();
  FailNext = 1;
  ASSERT_EQ(1, Calls(1));
  EXPECT_EQ(0, Calls(2)) << Logs();
  const TPollQueRec p = Poll();
  EXPECT_TRUE(p.Flags & kPollMaxDials) << Logs();
  EXPECT_EQ(2, p.Cycle64);
  EXPECT_EQ(1u, LoggedCount("Too Many Post-Connection Errors")) << Logs();
  EXPECT_EQ(std::vector<int32_t>{1}, NetmailQueued());
}

// A line killed mid-call leaves its poll Locked: the restart's recovery
// releases it with its counts as they were, and the line calls it again.
TEST_F(PollWait, ARestartReleasesAPollAKilledLineHeldWithoutAFailure) {
  QueuePoll();
  QueueNetmail(1);
  {
    auto q = ftntest::ReadEntries<TPollQueRec>(sys_ / kPollQueueFile);
    q[0].Flags |= kPollLocked;
    q[0].Holder = static_cast<int16_t>(rec_.HostNode);
    q[0].Cycle64 = 1;
    q[0].Failures = 1;
    ftntest::WriteEntries(sys_ / kPollQueueFile, q);
  }
  EXPECT_EQ(0, Calls(1)) << "a locked poll is not called";
  RecoverLineStart(rec_);
  TPollQueRec p = Poll();
  EXPECT_EQ(0, p.Flags & kPollLocked) << Logs();
  EXPECT_EQ(1, p.Cycle64);
  EXPECT_EQ(1, p.Failures);
  EXPECT_EQ(1, Calls(1)) << Logs();
  EXPECT_TRUE(Poll().Flags & kPollSent) << Logs();
}

// A crash netmail whose attached file is missing is kept back by the call:
// the poll is not Sent but waits for the file (its line names it), no failed
// session counted. The file back, the next tick calls, and the netmail and
// its file go once; the poll ends Sent.
TEST_F(PollWait, ANetmailKeptForItsMissingAttachWaitsForTheFile) {
  rec_.MaxSessionErrors = 1;
  QueuePoll();
  QueueNetmail(9, File("LOST.BIN"));
  EXPECT_EQ(1, Calls(6)) << Logs();
  TPollQueRec p = Poll();
  EXPECT_EQ(kQueLive, p.Status);
  EXPECT_EQ(0, p.Flags & (kPollLocked | kPollMaxDials | kPollSent));
  EXPECT_EQ(0, p.Cycle64 + p.Failures + p.DialAttempts);
  EXPECT_TRUE(Logged("Poll of 2:5020/10 waits: what its call left cannot go now (" + File("LOST.BIN") +
                     " missing); it calls again once such a file changes, other mail is queued for it or an "
                     "event starts"))
      << Logs();
  EXPECT_EQ(std::vector<int32_t>{9}, NetmailQueued());

  kztest::WriteFile(File("LOST.BIN"), "found again");
  EXPECT_EQ(1, Calls(3)) << Logs();
  EXPECT_TRUE(Logged("Poll of 2:5020/10 calls again: " + File("LOST.BIN") + " is back")) << Logs();
  EXPECT_TRUE(Poll().Flags & kPollSent) << Logs();
  EXPECT_EQ(std::vector<int32_t>{9}, sentNetmail_);
  EXPECT_EQ(std::vector<std::string>{File("LOST.BIN")}, sent_);
  EXPECT_TRUE(NetmailQueued().empty());
}

// A call that delivers all it has while mail for the node is queued: that
// mail was not on its list, and the poll it asked for found this call's poll
// live. The poll stays, so the next tick calls and delivers it, and then,
// nothing new, no call comes. Mail the poll would not carry (hold mail of a
// poll that does not send it, mail for another node) gets no call, and
// neither does a call during which nothing was queued.
TEST_F(PollWait, MailQueuedDuringACallThatDeliveredAllGetsTheNextCall) {
  struct Case {
    const char* what;
    bool carriesHold;  // the poll's
    std::function<void()> queue;
    std::vector<std::string> delivered;  // by the next call; none: no call
    std::vector<int32_t> netmail;        // the same for netmail
  } cases[] = {
      {"a hatch", false, [&] {
         QueueHatch("MORE");
         kztest::WriteFile(File("MORE.ZIP"), "more");
       }, {"MORE.ZIP", "MORE.TIC"}, {}},
      {"an echomail bundle", false, [&] { QueueBundle("0000ABCD.MO1"); }, {"0000ABCD.MO1"}, {}},
      {"a crash netmail", false, [&] { QueueNetmail(3); }, {}, {3}},
      {"a hold bundle", false, [&] { QueueBundle("0000ABCD.MO1", "2:5020/10", kMailHold); }, {}, {}},
      {"a hold bundle, the poll carries hold mail", true,
       [&] { QueueBundle("0000ABCD.MO1", "2:5020/10", kMailHold); }, {"0000ABCD.MO1"}, {}},
      {"a bundle for another node", false, [&] { QueueBundle("0000ABCD.MO1", "2:5020/11"); }, {}, {}},
      {"nothing", false, [] {}, {}, {}},
  };
  rec_.Cfg.EchoOutPath = files_ + "/";  // where the after-send pass looks for a bundle
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(sys_ / kFatQueueFile);
    fs::remove(sys_ / kMailQueueFile);
    fs::remove(sys_ / kNetQueueFile);
    fs::remove(sys_ / kPollQueueFile);
    sent_.clear();
    QueuePoll(c.carriesHold);
    QueueBundle("0000ABCD.MO0");
    During = c.queue;
    const size_t before = sink_.LogTexts().size();
    ASSERT_EQ(1, Calls(1)) << Logs();
    EXPECT_EQ(std::vector<std::string>{File("0000ABCD.MO0")}, sent_);
    EXPECT_TRUE(rec_.PollWaits.empty()) << "a call that delivered all it had waits for nothing";
    sent_.clear();
    sentNetmail_.clear();
    const size_t logged = sink_.LogTexts().size();
    const bool again = !c.delivered.empty() || !c.netmail.empty();
    EXPECT_EQ(again ? 1 : 0, Calls(4)) << Logs();
    std::vector<std::string> delivered;
    for (const std::string& name : c.delivered) delivered.push_back(File(name));
    EXPECT_EQ(delivered, sent_);
    EXPECT_EQ(c.netmail, sentNetmail_);
    size_t said = 0, saidLater = 0;
    const auto texts = sink_.LogTexts();
    for (size_t i = before; i < texts.size(); ++i)
      (i < logged ? said : saidLater) +=
          texts[i] == "Mail for 2:5020/10 was queued during the call: its polls stay" ? 1 : 0;
    EXPECT_EQ(again ? 1u : 0u, said) << Logs();
    EXPECT_EQ(0u, saidLater) << "the second call delivered all, and nothing came meanwhile";
    // The one poll of the node has ended, Sent, and nothing counted.
    const TPollQueRec p = Poll();
    EXPECT_EQ(kQueDeleted, p.Status) << Logs();
    EXPECT_TRUE(p.Flags & kPollSent);
    EXPECT_EQ(0, p.Cycle64 + p.Failures + p.FailuresBH);
  }
}

// A system another line holds a session with is not called meanwhile (it
// would send again what it holds for us): its poll waits, said once, and the
// line calls it at the first look after that session has ended.
TEST_F(PollWait, ASystemAnotherLineIsInSessionWithIsCalledOnceThatSessionEnds) {
  TNodeRec other;
  other.HostNode = rec_.HostNode + 1;
  const std::string said =
      "Poll of 2:5020/10 waits: line " + std::to_string(other.HostNode) + " is in a session with it";
  QueuePoll();
  QueueHatch("NEWS");
  kztest::WriteFile(File("NEWS.ZIP"), "the file");
  other.NoteSessionWith("1:2/3 2:5020/10");
  EXPECT_EQ(0, Calls(3)) << Logs();
  EXPECT_EQ(1u, LoggedCount(said)) << Logs();
  EXPECT_EQ(kQueLive, Poll().Status);
  // That line's next session is with another system.
  other.NoteSessionWith("2:5020/11");
  EXPECT_EQ(1, Calls(3)) << Logs();
  EXPECT_EQ(std::vector<std::string>({File("NEWS.ZIP"), File("NEWS.TIC")}), sent_);
  EXPECT_TRUE(Poll().Flags & kPollSent);
  EXPECT_EQ(1u, LoggedCount(said)) << Logs();
}

// Mail for the remote queued after the call's end found none, while its
// polls end (the call it asked for met one of them): it gets a poll again,
// once the polls have ended. Ours: the system called, with what the mail
// asks for; a caller's: each system as the queue scanner polls it, only
// crash mail where none of the caller's polls was live, never hold mail.
TEST_F(PollWait, MailQueuedAsTheRemotesPollsEndGetsAPollAgain) {
  struct Case {
    const char* what;
    bool ours;        // the call's poll: a poll of ours, already Sent
    bool polled;      // a caller had a live poll of ours
    uint32_t flags;   // of the bundle queued
    const char* addr;
    std::vector<std::string> live;  // polls afterwards
    int32_t flagsOfNew;             // the new poll's (-1: none)
  };
  const Case cases[] = {
      {"our call, normal mail", true, false, 0, "2:5020/10", {"2:5020/10"}, kPollImmed},
      {"our call, crash mail", true, false, kMailCrash, "2:5020/10", {"2:5020/10"}, kPollImmed | kPollPriority},
      {"our call, hold mail", true, false, kMailHold, "2:5020/10", {}, -1},
      {"a caller, crash mail", false, false, kMailCrash, "2:5020/10", {"2:5020/10"}, kPollPriority},
      {"a caller, normal mail, no poll", false, false, 0, "2:5020/10", {}, -1},
      {"a caller, normal mail, a poll ended", false, true, 0, "2:5020/10", {"2:5020/10"}, 0},
      {"a caller, crash mail for a point", false, false, kMailCrash, "2:5020/10.3", {"2:5020/10.3"}, kPollPriority},
      {"a caller, crash mail for another node", false, false, kMailCrash, "2:5020/11", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(sys_ / kMailQueueFile);
    fs::remove(sys_ / kPollQueueFile);
    rec_.RemoteAddrList = "2:5020/10";
    rec_.PollSendMail = false;
    NoteQueuedAtCall(rec_);
    TPollQueRec called{};
    if (c.ours || c.polled) {
      QueuePoll(false);
      called = Poll();
      if (c.ours) {
        called.Status = kQueDeleted;
        called.Flags |= kPollSent;
        ftntest::WriteEntries(sys_ / kPollQueueFile, std::vector<TPollQueRec>{called});
      }
    }
    QueueBundle("0000ABCD.MO9", c.addr, c.flags);
    const size_t logged = sink_.LogTexts().size();
    EndRemotePolls(rec_, rec_.RemoteAddrList, c.ours ? &called : nullptr);
    std::vector<std::string> live;
    int32_t flags = -1;
    for (const TPollQueRec& e : ftntest::ReadEntries<TPollQueRec>(sys_ / kPollQueueFile))
      if (e.Status == kQueLive) {
        live.push_back(AddrToStr(e.Addr));
        flags = e.Flags;
      }
    EXPECT_EQ(c.live, live) << Logs();
    EXPECT_EQ(c.flagsOfNew, flags);
    std::vector<std::string> said = sink_.LogTexts();
    said.erase(said.begin(), said.begin() + static_cast<std::ptrdiff_t>(logged));
    std::vector<std::string> expected;
    for (const std::string& a : c.live) expected.push_back("Mail for " + a + " was queued during the call: it is polled again");
    EXPECT_EQ(expected, said);
  }
}

// The same with the session's own netmail packing: the packer keeps the
// netmail back and enters its missing file in the call's left files as queued
// mail, not as a file of the session's own, so the poll is not Sent but
// waits on that file, no failed session counted. The file back, the next
// tick packs the netmail and sends it with its file, and the poll ends Sent.
TEST_F(PollWait, ANetmailThePackerKeepsForItsMissingAttachIsWatched) {
  const std::string netmail = tmp_ / "NETMAIL";
  fs::create_directories(netmail);
  fs::permissions(netmail, fs::perms::owner_all, fs::perm_options::replace);
  rec_.Cfg.NetmailPath.assign(netmail + "/");
  rec_.Cfg.FilesPath.assign(files_ + "/");
  PackForReal = true;
  rec_.MaxSessionErrors = 1;
  netscantest::WriteStoredMsg(netmail, "9.MSG", kAttrLocal | kAttrFileAttached, 5020, 10, {}, File("LOST.BIN"));
  QueuePoll();
  QueueNetmail(9, File("LOST.BIN"));
  EXPECT_EQ(1, Calls(6)) << Logs();
  EXPECT_TRUE(Logged("! Netmail #9 to 2:5020/10 kept in the queue: its attached file cannot be sent")) << Logs();
  EXPECT_EQ(std::vector<int32_t>{9}, NetmailQueued());
  EXPECT_TRUE(sent_.empty());
  TPollQueRec p = Poll();
  EXPECT_EQ(kQueLive, p.Status) << Logs();
  EXPECT_EQ(0, p.Flags & (kPollLocked | kPollMaxDials | kPollSent)) << Logs();
  EXPECT_EQ(0, p.Cycle64 + p.Failures + p.DialAttempts);
  ASSERT_EQ(1u, rec_.SessionLeftFiles.size()) << Logs();
  const TLeftFile& left = rec_.SessionLeftFiles[0];
  EXPECT_EQ(File("LOST.BIN"), left.Path);
  EXPECT_EQ(fsMissing, left.Status);
  EXPECT_FALSE(left.HeldBack);
  EXPECT_FALSE(left.SessionOnly) << "queued mail kept back, not a file of the session's own";
  ASSERT_EQ(1u, rec_.PollWaits.size()) << Logs();
  ASSERT_EQ(1u, rec_.PollWaits[0].Files.size());
  EXPECT_EQ(File("LOST.BIN"), rec_.PollWaits[0].Files[0].first);

  kztest::WriteFile(File("LOST.BIN"), "found again");
  EXPECT_EQ(1, Calls(3)) << Logs();
  EXPECT_TRUE(Logged("Poll of 2:5020/10 calls again: " + File("LOST.BIN") + " is back")) << Logs();
  EXPECT_TRUE(Poll().Flags & kPollSent) << Logs();
  EXPECT_TRUE(NetmailQueued().empty()) << Logs();
  EXPECT_EQ(1, std::count(sent_.begin(), sent_.end(), File("LOST.BIN")));
  EXPECT_EQ(2u, sent_.size()) << "the netmail's packet and its file";
}

// How a call ends for its poll, by the session's result and what it left.
// Only a call that kept nothing back is delivered; a queued file or netmail
// kept back (never a session's own packet) keeps the poll, and then only a
// call in which nothing failed is no failed session.
TEST(PollCallEnd, ByResultAndWhatWasLeft) {
  struct Case {
    const char* what;
    int32_t r;
    bool proven, hadOutbound, sentMail;
    const char* failure;
    std::vector<TLeftFile> left;
    TCallEnd end;
  } cases[] = {
      {"nothing to send", 1, true, false, false, "", {}, TCallEnd::Delivered},
      {"all went", 1, true, true, true, "", {}, TCallEnd::Delivered},
      {"all went, cut at the end", 1, true, true, true, "Remote Carrier Dropped", {}, TCallEnd::Delivered},
      {"not proven", 1, false, false, false, "", {}, TCallEnd::Failed},
      {"session failed", -1, true, true, true, "", {}, TCallEnd::Failed},
      {"a file missing", 1, true, true, true, "", {{"/f/A", fsMissing}}, TCallEnd::LeftOnly},
      {"a file refused", 1, true, true, true, "", {{"/f/A", fsSkipped}}, TCallEnd::LeftOnly},
      {"a netmail's attach missing, nothing else", 1, true, false, false, "", {{"/f/A", fsMissing}},
       TCallEnd::LeftOnly},
      {"missing, its TIC held back", 1, true, true, false, "",
       {{"/f/A", fsMissing}, {"/f/A.TIC", fsNoAttempt, true}}, TCallEnd::LeftOnly},
      {"missing, cut at the end", 1, true, true, true, "Remote Carrier Dropped", {{"/f/A", fsMissing}},
       TCallEnd::LeftOnly},
      {"locked, unreadable, too large", 1, true, true, false, "",
       {{"/f/A", fsLocked}, {"/f/B", fsUnreadable}, {"/f/C", fsTooLarge}}, TCallEnd::LeftOnly},
      {"a session packet refused", 1, true, true, true, "", {{"/w/P.PKT", fsSkipped, false, true}},
       TCallEnd::Delivered},
      {"a transfer broke off", 1, true, true, false, "Transmit Error", {{"/f/A", fsFailed}}, TCallEnd::Failed},
      {"missing beside one not reached", 1, true, true, false, "",
       {{"/f/A", fsMissing}, {"/f/B", fsNoAttempt}}, TCallEnd::Failed},
      {"missing, then cut before the rest", 1, true, true, false, "Remote Carrier Dropped",
       {{"/f/A", fsMissing}, {"/f/B.TIC", fsNoAttempt, true}}, TCallEnd::Failed},
      {"missing, not proven", 1, false, true, true, "", {{"/f/A", fsMissing}}, TCallEnd::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TNodeRec rec;
    rec.RemoteProven = c.proven;
    rec.HadOutbound = c.hadOutbound;
    rec.SessionSentMail = c.sentMail;
    rec.SessionFailure = c.failure;
    rec.SessionLeftFiles = c.left;
    EXPECT_EQ(c.end, CallEndOf(rec, c.r));
  }
}

// A call our own side ended is no failure, whichever stop ended it; a call
// that delivered everything before the stop is delivered, and a password the
// remote refused is still its refusal.
TEST(PollCallEnd, EndedByUs) {
  struct Case {
    const char* what;
    int32_t r;
    bool sentMail, passwordFailed;
    std::vector<TLeftFile> left;
    TCallEnd end;
  } cases[] = {
      {"in the handshake", -2, false, false, {}, TCallEnd::Stopped},
      {"carrier gone", -1, false, false, {}, TCallEnd::Stopped},
      {"mid-transfer", 1, false, false, {{"/f/A", fsAborted}}, TCallEnd::Stopped},
      {"after all went", 1, true, false, {}, TCallEnd::Delivered},
      {"a missing file left", 1, true, false, {{"/f/A", fsMissing}}, TCallEnd::LeftOnly},
      {"password refused", -3, false, true, {}, TCallEnd::Failed},
  };
  for (const OurStop& s : kOurStops) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.what) + ", " + c.what);
      TNodeRec rec;
      rec.RemoteProven = true;
      rec.HadOutbound = true;
      rec.SessionSentMail = c.sentMail;
      rec.PasswordFailed = c.passwordFailed;
      rec.SessionLeftFiles = c.left;
      EXPECT_EQ(c.end == TCallEnd::Stopped ? TCallEnd::Failed : c.end, CallEndOf(rec, c.r)) << "before the stop";
      s.stop(rec);
      EXPECT_EQ(c.end, CallEndOf(rec, c.r));
    }
  }
}

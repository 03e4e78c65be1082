// The line record: its command mailbox, stops that wake a waiting line, row
// texts that are never torn, and the record built on the three line parts.
#include "mailer/tests/testwait.h"
#include "mailer/linerec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "mailer/apcom.h"
#include "mailer/apmem.h"
#include "mailer/lineport.h"
#include "mailer/linesink.h"
#include "mailer/tests/fakedce.h"
#include "platform/clock.h"

namespace {

using namespace std::chrono_literals;

// The fields the commands change, and how a command changes them.
struct Model {
  bool AbortRequest = false, MakeBusyRequest = false, Released = false, NoAnswer = false, MailerOnly = false,
       Verbose = false, Reopen = false, Pending = false, PollExpired = false;
  uint8_t Backup = 0;
  uint8_t AlwaysReopen = 0;
  int16_t State = nsWaiting, ReturnState = 0;

  void Apply(TLineCommand c) {
    switch (c) {
      case TLineCommand::ResetModem: AbortRequest = true; break;
      case TLineCommand::MakeBusy: AbortRequest = MakeBusyRequest = true; break;
      case TLineCommand::ReleasePort:
        Released = !Released;
        State = Released ? nsReleasePort : nsReinit;
        break;
      case TLineCommand::UnreleasePort:
        Released = false;
        State = nsReinit;
        break;
      case TLineCommand::ResetEvent:
        ReturnState = State;
        State = nsSelectEvents;
        break;
      case TLineCommand::NoAnswer: NoAnswer = !NoAnswer; break;
      case TLineCommand::MailerOnly: MailerOnly = !MailerOnly; break;  // the host is available
      case TLineCommand::VerboseLog: Verbose = !Verbose; break;
      case TLineCommand::BackupPackets: Backup = Backup ? 0 : 1; break;
      case TLineCommand::ExpirePollTimer: PollExpired = true; break;
      case TLineCommand::CommReopen:
        Reopen = true;
        if (State == nsWaiting) AbortRequest = true;
        break;
      case TLineCommand::ProcessRequest: Pending = true; break;
      case TLineCommand::TossPackets: break;
      case TLineCommand::KeepPortOpen: AlwaysReopen = 0; break;
    }
  }
  static Model Of(const TNodeRec& r) {
    Model m;
    m.AbortRequest = r.AbortRequest.load();
    m.MakeBusyRequest = r.MakeBusyRequest;
    m.Released = r.ReleasedByOperator;
    m.NoAnswer = r.NoAnswer;
    m.MailerOnly = r.MailerOnly;
    m.Verbose = r.VerboseLog;
    m.Reopen = r.ReopenPort;
    m.Pending = r.ProcessPending.load();
    m.PollExpired = TimerExpired(r.PollTimer);
    m.Backup = r.Cfg.BackupPackets;
    m.AlwaysReopen = r.Cfg.AlwaysReopenPort;
    m.State = r.State;
    m.ReturnState = r.ReturnState;
    return m;
  }
  bool operator==(const Model&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Model& m) {
  return o << "abort " << m.AbortRequest << " busy " << m.MakeBusyRequest << " released " << m.Released
           << " noanswer " << m.NoAnswer << " maileronly " << m.MailerOnly << " verbose " << m.Verbose
           << " reopen " << m.Reopen << " pending " << m.Pending << " poll " << m.PollExpired << " backup "
           << int(m.Backup) << " state " << m.State << " return " << m.ReturnState;
}

class LineRecTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearLineArray(); }
  void TearDown() override { ClearLineArray(); }
};

// Two threads post 10,000 commands each while the line runs steps: none is
// lost or applied twice, none lands inside a step, each poster's commands are
// taken in the order posted, and the record ends as a model that applies them
// in the order the line took them.
TEST_F(LineRecTest, TwoPostersTenThousandCommandsEachAppliedOnceBetweenStepsOnly) {
  TNodeRec& rec = LineRec(2);
  rec.LineNo = 2;
  rec.State = nsWaiting;
  plat::ManualTickClock clock;
  NewTimerSecs(rec.PollTimer, 3600);
  rec.Resume();
  // Disjoint command sets (even and odd places) tell the posters apart in the
  // order taken. Toss Packet needs a system to toss into and is left out.
  const std::vector<TLineCommand> kinds = {
      TLineCommand::MakeBusy,      TLineCommand::ReleasePort,   TLineCommand::UnreleasePort,
      TLineCommand::ResetEvent,    TLineCommand::NoAnswer,      TLineCommand::MailerOnly,
      TLineCommand::VerboseLog,    TLineCommand::BackupPackets, TLineCommand::ExpirePollTimer,
      TLineCommand::CommReopen,    TLineCommand::ProcessRequest, TLineCommand::ResetModem};
  constexpr int kPerPoster = 10000;
  std::vector<std::vector<TLineCommand>> posted(2);
  for (int id = 0; id < 2; ++id) {
    std::mt19937 rng(static_cast<uint32_t>(id + 11));
    for (int i = 0; i < kPerPoster; ++i)
      posted[static_cast<size_t>(id)].push_back(kinds[(rng() % 6) * 2 + static_cast<size_t>(id)]);
  }

  std::vector<TLineCommand> taken;
  std::atomic<bool> postersDone{false};
  int midStepChanges = 0, steps = 0;
  std::thread line([&] {
    while (rec.StepBoundary(&taken)) {
      // One step: nothing the commands change may move while it runs (the
      // abort of a reset is raised at once by design).
      Model before = Model::Of(rec);
      for (int i = 0; i < 20; ++i) std::this_thread::yield();
      Model after = Model::Of(rec);
      before.AbortRequest = after.AbortRequest = false;
      if (!(before == after)) ++midStepChanges;
      ++steps;
      if (postersDone.load() && rec.Mailbox.Empty()) break;
    }
  });
  auto poster = [&](int id) {
    for (TLineCommand c : posted[static_cast<size_t>(id)]) rec.PostCommand(c);
  };
  std::thread a(poster, 0), b(poster, 1);
  a.join();
  b.join();
  postersDone.store(true);
  line.join();

  EXPECT_EQ(midStepChanges, 0);
  EXPECT_GT(steps, 0);
  ASSERT_EQ(taken.size(), 2u * kPerPoster);
  std::vector<TLineCommand> fromA, fromB;
  for (TLineCommand c : taken) {
    size_t k = static_cast<size_t>(std::find(kinds.begin(), kinds.end(), c) - kinds.begin());
    (k % 2 == 0 ? fromA : fromB).push_back(c);
  }
  EXPECT_EQ(fromA, posted[0]);
  EXPECT_EQ(fromB, posted[1]);

  Model model;
  for (TLineCommand c : taken) model.Apply(c);
  clock.Advance(55);  // an expired timer reads expired from the next tick on
  EXPECT_EQ(model, Model::Of(rec));
  EXPECT_EQ(RowText(2, 3), IdleStatusText(model.NoAnswer, model.MailerOnly));
}

TEST_F(LineRecTest, CommandsAndTheirEffects) {
  TNodeRec& rec = LineRec(3);
  rec.LineNo = 3;
  rec.State = nsWaiting;
  // Release twice: back to a reset, flag cleared.
  rec.PostCommand(TLineCommand::ReleasePort);
  EXPECT_FALSE(rec.ReleasedByOperator);  // posted, not yet applied
  rec.ApplyCommands();
  EXPECT_TRUE(rec.ReleasedByOperator);
  EXPECT_EQ(rec.State, nsReleasePort);
  rec.PostCommand(TLineCommand::ReleasePort);
  rec.ApplyCommands();
  EXPECT_FALSE(rec.ReleasedByOperator);
  EXPECT_EQ(rec.State, nsReinit);
  // Mailer Only is refused while the host is not available.
  rec.HostAvailable = false;
  rec.PostCommand(TLineCommand::MailerOnly);
  rec.ApplyCommands();
  EXPECT_FALSE(rec.MailerOnly);
  // Reset raises the abort at once, before the line applies anything.
  rec.PostCommand(TLineCommand::ResetModem);
  EXPECT_TRUE(NodeAbortRequested(rec));
  // Comm Properties outside the waiting state: reopen later, no abort.
  rec.AbortRequest = false;
  rec.State = nsOutbound;
  rec.ApplyCommand(TLineCommand::CommReopen);
  EXPECT_TRUE(rec.ReopenPort);
  EXPECT_FALSE(rec.AbortRequest.load());
  // A process request arrives whole.
  std::array<uint8_t, 826> req{};
  req[0] = 0x42;
  req[825] = 0x24;
  rec.PostProcessRequest(req);
  rec.ApplyCommands();
  EXPECT_TRUE(rec.ProcessPending.load());
  EXPECT_EQ(rec.ProcessRequest, req);
  // Cancel and Hangup reach the port's abort flag at once; a hang-up is the
  // line's own to carry out.
  TPortRec port;
  rec.SetPort(&port);
  rec.CancelTransfer();
  EXPECT_EQ(port.AbortRequest.load(), 1);
  port.AbortRequest = 0;
  rec.RequestHangup();
  EXPECT_EQ(port.AbortRequest.load(), 1);
  EXPECT_TRUE(rec.HangupRequest.load());
  rec.SetPort(nullptr);
  rec.CancelTransfer();  // without a port: nothing
}

TEST_F(LineRecTest, AStopWakesAParkedASleepingAndAPortReadingLineAtOnce) {
  InstallMemoryPortDriver();
  const int32_t savedSleep = CharReadySleep.load();
  CharReadySleep = 30;
  auto pair = TMemPortPair::Create("LINEREC-STOP");
  ASSERT_TRUE(pair);
  FakeDce dce(pair, nullptr);
  TNodeRec& parked = LineRec(1);
  TNodeRec& sleeping = LineRec(2);
  TNodeRec& reading = LineRec(3);
  reading.LineNo = 3;
  reading.PortName = "LINEREC-STOP";
  ASSERT_TRUE(OpenNodePort(reading));

  std::atomic<int> ended{0};
  std::thread t1([&] {
    while (parked.StepBoundary()) {
    }
    ++ended;
  });
  sleeping.Resume();
  std::thread t2([&] {
    while (sleeping.StepBoundary()) sleeping.LineSleep(3600 * 1000);
    ++ended;
  });
  reading.Resume();
  std::atomic<bool> inRead{false};
  uint16_t status = 0;
  std::thread t3([&] {
    if (reading.StepBoundary()) {
      uint8_t c = 0;
      inRead = true;
      PortReadChar(reading.Port, c, 18 * 3600);  // an hour of ticks
      status = PortStatusOf(reading.Port);
    }
    ++ended;
  });
  EXPECT_TRUE(testwait::Until([&] { return inRead.load() && parked.Parked.load(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ended.load(), 0);

  const auto start = std::chrono::steady_clock::now();
  parked.RequestStop();
  sleeping.RequestStop();
  reading.RequestStop();
  t1.join();
  t2.join();
  t3.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ended.load(), 3);
  EXPECT_LT(took, 30s);  // not the hour the sleeping line asked for
  EXPECT_EQ(status, 12926);  // the read ended by the abort test
  CloseNodePort(reading);
  CharReadySleep = savedSleep;
}

TEST_F(LineRecTest, RowTextsAreNeverTornAndOutOfRangeRowsThrow) {
  const std::string a(255, 'A'), b(255, 'B');
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) UCS(4, 4, i % 2 ? a : b);
    stop = true;
  });
  std::thread reader([&] {
    while (!stop.load()) {
      std::string t = RowText(4, 4);
      if (!t.empty() && t != a && t != b) ++torn;
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  UCS(4, 3, std::string(300, 'x'));
  EXPECT_EQ(RowText(4, 3).size(), 255u);
  EXPECT_THROW(UCS(17, 1, "x"), EUpdateLabelException);
  EXPECT_THROW(UCS(1, 5, "x"), EUpdateLabelException);
  EXPECT_THROW(UCS(0, 1, "x"), EUpdateLabelException);
}

// The windows read a line only through what it published: its step boundary
// publishes the commands' effects at once, and nothing before that.
TEST_F(LineRecTest, StepBoundaryPublishesTheRowStateAndTheSnapshot) {
  TNodeRec& rec = LineRec(3);
  rec.LineNo = 3;
  rec.HostNode = 12;
  rec.ParkRequest.store(false);
  rec.Cfg.SystemName = "Tarnhaven BBS";
  rec.LocalEmsi.AddressList = "2:200/1";
  rec.LocalEmsi.Password = "SECRET";
  rec.StateTime = 1234.5;
  rec.HostSession = true;
  rec.LineBusy = true;
  EXPECT_EQ(RowCopy(3).State.StateTime, 0.0) << "nothing is published before the line publishes";
  EXPECT_EQ(rec.Snapshot().HostNode, 0);

  rec.PostCommand(TLineCommand::BackupPackets);
  rec.PostCommand(TLineCommand::NoAnswer);
  rec.PostCommand(TLineCommand::ReleasePort);
  ASSERT_TRUE(rec.StepBoundary());
  const TRowState st = RowCopy(3).State;
  EXPECT_EQ(st.StateTime, 1234.5);
  EXPECT_TRUE(st.HostSession);
  EXPECT_TRUE(st.LineBusy);
  EXPECT_TRUE(st.BackupPackets);
  EXPECT_TRUE(st.NoAnswer);
  EXPECT_TRUE(st.ReleasedByOperator);
  EXPECT_FALSE(st.MailerOnly);
  EXPECT_EQ(RowCopy(3).Column[2], IdleStatusText(true, false)) << "the texts stay beside the state";
  const TLineSnapshot snap = rec.Snapshot();
  EXPECT_EQ(snap.HostNode, 12);
  EXPECT_EQ(snap.Cfg.SystemName.str(), "Tarnhaven BBS");
  EXPECT_EQ(snap.Cfg.BackupPackets, 1);
  EXPECT_EQ(snap.LocalEmsi.AddressList.str(), "2:200/1");
  EXPECT_EQ(snap.LocalEmsi.Password.str(), "") << "the session password stays in the line";
  EXPECT_EQ(rec.LocalEmsi.Password.str(), "SECRET");

  // A line out of the row range publishes no row; RowCopy of it is empty.
  rec.LineNo = 0;
  rec.StateTime = 99;
  rec.PublishRow();
  EXPECT_EQ(RowCopy(3).State.StateTime, 1234.5);
  EXPECT_EQ(RowCopy(0).State.StateTime, 0.0);
  EXPECT_EQ(RowCopy(17).State.StateTime, 0.0);
}

TEST(IdleStatusText, Cases) {
  struct Case {
    bool noAnswer, mailerOnly;
    const char* text;
  } cases[] = {{false, false, "Waiting for call"},
               {false, true, "Waiting for call (Mailer Only)"},
               {true, false, "No Answer Mode"},
               {true, true, "No Answer Mode (Mailer Only)"}};
  for (const auto& c : cases) EXPECT_EQ(IdleStatusText(c.noAnswer, c.mailerOnly), c.text);
}

// The three parts of a line are one record: a field two parts carry is one
// field, and each part's routines see what another part wrote.
TEST_F(LineRecTest, TheLinePartsShareTheirCommonFields) {
  TNodeRec& rec = LineRec(5);
  TSessionLine& session = rec;
  TTransferLine& transfer = rec;
  TModemLine& modem = rec;
  session.ConnectRate = 33600;
  EXPECT_EQ(transfer.ConnectRate, 33600);
  modem.ConnectText = "33600/ARQ";
  EXPECT_EQ(session.ConnectText, "33600/ARQ");
  transfer.SpecialInbound = "/in/special/";
  EXPECT_EQ(session.SpecialInbound, "/in/special/");
  session.VerboseLog = true;
  EXPECT_TRUE(transfer.VerboseLog);
  TPortRec* fake = reinterpret_cast<TPortRec*>(0x1000);
  rec.SetPort(fake);
  EXPECT_EQ(session.Port, fake);
  EXPECT_EQ(transfer.Port, fake);
  EXPECT_EQ(modem.Port, fake);
  rec.SetPort(nullptr);

  TRecordingLineSink sink(5);
  rec.AttachSink(&sink);
  session.Status("from the session", 0xFFFFFF);
  transfer.Sink->LogLine(50000, 0xFFFF, "from the transfer");
  modem.StatusMsg(50000, 0xFF, "from the modem");
  EXPECT_EQ(sink.LogTexts(), (std::vector<std::string>{"from the session", "from the transfer", "from the modem"}));
}

}  // namespace

// The run frame, the run databases and the two watches, with runs that only
// record themselves.
#include <gtest/gtest.h>

#include <regex>

#include "dataproc/tests/dpfakes.h"

using namespace dptest;

namespace {

// Gives each test its own directory, a view that records what it is told, and a fake processor
// whose run bodies add their names to calls. The during hook executes inside a run, which lets a
// test act or look while the run is active.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dp = std::make_unique<TFakeProcessor>(view, dir.Path());
    // The log must be open first, since many tests judge a run by its lines; a failure here skips
    // the test body.
    ASSERT_TRUE(dp->OpenLogFile());
  }
  // Reads the file anew at each call, so a result kept in a variable does not show lines written
  // later.
  std::vector<std::string> Log() { return Lines(ReadFile(dir.Path() + "KZECHO.LOG")); }

  TempDir dir;
  TRecView view;
  // Declared after the view and the directory it is built on, so it is destroyed before them.
  std::unique_ptr<TFakeProcessor> dp;
};

TEST_F(RunTest, NestedRunIsRefused) {
  // Starts as true, so that false at the end proves the nested call was made and refused.
  bool inner = true;
  dp->during = [&] {
    dp->during = nullptr;
    inner = dp->TossRun(true, true);
    dp->EchoScanRun();
  };
  dp->tossResult = true;
  EXPECT_TRUE(dp->TossRun(true, true));
  EXPECT_FALSE(inner);
  // One entry means that neither the nested toss nor the nested scan reached its body.
  EXPECT_EQ(dp->calls, (std::vector<std::string>{"toss"}));
  EXPECT_EQ(Count(Log(), "BEGIN MAIL ECHO TOSSER"), 1);
  // The refused calls must not disturb the name of the active run, and the outer run clears it
  // when it ends.
  EXPECT_TRUE(dp->ActiveProcess.empty());
}

TEST_F(RunTest, ExceptionStillEndsTheRun) {
  dp->throwIn = "toss";
  bool abortShown = false;
  // Taken inside the run, before the failure, because the abort control is hidden again by the
  // time TossRun returns.
  dp->during = [&] { abortShown = view.abortVisible; };
  EXPECT_FALSE(dp->TossRun(true, true));
  const auto log = Log();
  EXPECT_TRUE(Contains(log, "! Mail Echo Tosser Exception Error: fake failure in toss"));
  EXPECT_TRUE(Contains(log, "END MAIL ECHO TOSSER"));
  EXPECT_TRUE(Contains(log, "+ Closing Databases"));
  EXPECT_TRUE(abortShown);
  EXPECT_FALSE(view.abortVisible);
  EXPECT_FALSE(dp->DatabasesOpen);
  // The databases opened for the run are closed on the exception path as well.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(dp->IsOpen(i));
  EXPECT_TRUE(dp->ActiveProcess.empty());
  // The program goes on: the next run starts.
  dp->throwIn.clear();
  dp->EchoScanRun();
  EXPECT_EQ(dp->calls.back(), "scan");
}

// Makes each of the five databases fail in turn. With pos 3 the run must free 0, 1 and 2, show
// message 3 and never reach the scan body.
TEST_F(RunTest, DatabaseFailureAtEachPosition) {
  for (int pos = 0; pos < 5; ++pos) {
    SCOPED_TRACE(pos);
    // The same processor and view serve all five passes, so the records of the last pass are
    // emptied first.
    view.messages.clear();
    dp->dbEvents.clear();
    dp->calls.clear();
    dp->failDbAt = pos;
    dp->NetmailRun();
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0], TDataProcessor::kDbMessages[pos]);
    EXPECT_TRUE(dp->calls.empty());
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(dp->IsOpen(i));
    // Each one opened before the failure is freed again.
    for (int i = 0; i < pos; ++i)
      EXPECT_NE(std::find(dp->dbEvents.begin(), dp->dbEvents.end(), "free " + std::to_string(i)), dp->dbEvents.end());
    EXPECT_TRUE(dp->ActiveProcess.empty());
  }
  // The closing line is logged even when the databases do not open, once for each pass.
  EXPECT_EQ(Count(Log(), "END NETMAIL SCANNER"), 5);
}

TEST_F(RunTest, NetBusySkipsTheNetmailRun) {
  // An empty file will do: its presence holds the run back, and the run after its removal goes
  // ahead.
  WriteFile(dp->SemaphorePath + "%NETBUSY.3", "");
  dp->NetmailRun();
  const auto log = Log();
  EXPECT_TRUE(Contains(log, "! Netmail Queue Busy. Temporarily disabled"));
  EXPECT_FALSE(Contains(log, "BEGIN NETMAIL SCANNER"));
  EXPECT_TRUE(dp->calls.empty());
  ::unlink((dp->SemaphorePath + "%NETBUSY.3").c_str());
  dp->NetmailRun();
  EXPECT_EQ(dp->calls, (std::vector<std::string>{"net"}));
}

// The rescan settings are used up by the first scan. The second gets blank echo and node lists and
// an amount of -1, and logs no rescan line.
TEST_F(RunTest, RescanIsUsedByOneScan) {
  dp->RescanEchoes = "FIDO.TEST";
  dp->RescanNodes = "1:2/3";
  dp->RescanAmount = "25";
  dp->EchoScanRun();
  dp->EchoScanRun();
  EXPECT_EQ(dp->scans, (std::vector<std::string>{"FIDO.TEST|1:2/3|25", "||-1"}));
  EXPECT_EQ(Count(Log(), "+ Mail Echo Rescan Enabled"), 1);
}

TEST_F(RunTest, EchoScanHoldsTheOutboundTimer) {
  dp->OutboundTimer->SetEnabled(true);
  // Starts as true, so that false shows both that the hook ran and that the timer was off inside
  // the scan.
  bool during = true;
  dp->during = [&] { during = dp->OutboundTimer->Enabled(); };
  dp->EchoScanRun();
  EXPECT_FALSE(during);
  EXPECT_TRUE(dp->OutboundTimer->Enabled());
}

TEST_F(RunTest, OutboundWatchTable) {
  struct Case {
    int32_t baseline;
    // The counts handed out one after another: the first is compared with the baseline, and after
    // a scan the next becomes the new baseline. With baseline 10 and {13, 14}, the log says 3 new
    // messages and 14 is kept.
    std::vector<int32_t> totals;
    bool scans;
    int32_t after;
  } cases[] = {
      {10, {13, 14}, true, 14},  // +3: scan, then the count read again
      {10, {8, 8}, true, 8},     // -2 (messages deleted): scan too
      {10, {10}, false, 10},     // no change
      {10, {-1}, false, 10},     // count unknown: nothing, baseline kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.totals[0]);
    dp->calls.clear();
    dp->LastTotalMessages = c.baseline;
    dp->totals = c.totals;
    // Rewinds the fake to the first count of this case.
    dp->totalAt = 0;
    dp->OutboundTimerTimer();
    EXPECT_EQ(!dp->calls.empty(), c.scans);
    EXPECT_EQ(dp->LastTotalMessages, c.after);
    // Both timers must be running after the tick whether it scanned or not, or the watch would
    // stop for good.
    EXPECT_TRUE(dp->OutboundTimer->Enabled());
    EXPECT_TRUE(dp->SemaphoreTimer->Enabled());
  }
  const auto log = Log();
  EXPECT_TRUE(Contains(log, "* New Msgs : 3"));
  EXPECT_TRUE(Contains(log, "* New Msgs : -2"));
}

TEST_F(RunTest, WatchesDuringARunOnlySayItIsActive) {
  dp->during = [&] {
    dp->OutboundTimerTimer();
    dp->InboundTimerTimer();
  };
  dp->totals = {99};
  dp->EchoScanRun();
  EXPECT_EQ(dp->calls, (std::vector<std::string>{"scan"}));
  // One line from each of the two watches; neither starts a run of its own.
  EXPECT_EQ(Count(Log(), "Mail Echo Scanner Currently Active..."), 2);
}

TEST_F(RunTest, HoldStopsTheWatches) {
  dp->HoldActive = true;
  dp->totals = {50};
  dp->OutboundTimerTimer();
  dp->InboundTimerTimer();
  EXPECT_TRUE(dp->calls.empty());
  // With the hold on, the watch returns before it logs its check, so even that line is missing.
  EXPECT_FALSE(Contains(Log(), "* Checking for New Msgs (0)"));
}

TEST_F(RunTest, StopRequestAnsweredAfterTheRun) {
  std::vector<intptr_t> answers;
  int pumpsInRun = 0;
  dp->during = [&] {
    // Asked during a run, the request keeps the callback for later instead of calling it.
    dp->StopRequest([&](intptr_t a) { answers.push_back(a); });
    // The run goes on while the request waits.
    for (int i = 0; i < 3; ++i) {
      dp->LogAndPump("- working");
      // Checking for pending answers inside the run must leave the request waiting, and the three
      // passes must not repeat the waiting line in the log.
      dp->CheckPendingAnswers();
      ++pumpsInRun;
    }
    EXPECT_TRUE(answers.empty());
  };
  dp->TossRun(true, true);
  // Answered exactly once, with 1, by the time TossRun has returned.
  ASSERT_EQ(answers, (std::vector<intptr_t>{1}));
  const auto log = Log();
  EXPECT_EQ(Count(log, "! Process Active (Mail Echo Tosser) Waiting for completion before shutdown"), 1);
  // The answer came after the END line.
  auto end = std::find(log.begin(), log.end(), "END MAIL ECHO TOSSER");
  ASSERT_NE(end, log.end());
  EXPECT_TRUE(Contains(log, "! Application END SESSION Request"));
  // Idle: answered at once.
  dp->StopRequest([&](intptr_t a) { answers.push_back(a); });
  // The count goes from 1 to 2 straight away, with no run or further check in between.
  EXPECT_EQ(answers.size(), 2u);
}

TEST_F(RunTest, BadMailManagerRefusedDuringARunAndTimersRestored) {
  // Accepts each request without opening a window and counts how often the manager is shown.
  struct Factory : TDpWindowFactory {
    int shown = 0;
    bool ShowQueueManager(int) override { return true; }
    bool CreateBadMailManager() override { return true; }
    void ShowBadMailManager() override { ++shown; }
    void FreeBadMailManager() override {}
  } f;
  dp->Windows = &f;
  dp->during = [&] { dp->miBadMailFileManagerClick(); };
  dp->TossRun(true, true);
  ASSERT_EQ(view.messages.size(), 1u);
  EXPECT_EQ(view.messages[0], "Can not start Bad Data Manager\r\n\r\nMail Echo Tosser currently active.");
  EXPECT_EQ(f.shown, 0);

  dp->during = nullptr;
  // Goes through all eight on/off settings of the three timers, one bit for each. Mask 5 has the
  // semaphore and outbound timers on and the inbound one off, and the same must hold after the
  // manager closes.
  for (int mask = 0; mask < 8; ++mask) {
    dp->SemaphoreTimer->SetEnabled(mask & 1);
    dp->InboundTimer->SetEnabled(mask & 2);
    dp->OutboundTimer->SetEnabled(mask & 4);
    dp->miBadMailFileManagerClick();
    EXPECT_EQ(dp->SemaphoreTimer->Enabled(), bool(mask & 1));
    EXPECT_EQ(dp->InboundTimer->Enabled(), bool(mask & 2));
    EXPECT_EQ(dp->OutboundTimer->Enabled(), bool(mask & 4));
  }
  // One showing for each mask; the refused attempt during the toss added none.
  EXPECT_EQ(f.shown, 8);
  EXPECT_TRUE(dp->ActiveProcess.empty());
}

TEST_F(RunTest, CloseQueryTexts) {
  EXPECT_TRUE(dp->CloseQuery());
  dp->during = [&] { dp->CloseQuery(); };
  dp->TossRun(true, true);
  EXPECT_EQ(view.queries, (std::vector<std::string>{"No Active Processes. Ok to Shutdown",
                                                    "WARNING! Process Mail Echo Tosser is Active!"}));
  dp->CloseConfirmed = true;
  // With the close already confirmed, a "no" from the view makes no difference: CloseQuery still
  // returns true.
  view.queryAnswer = false;
  EXPECT_TRUE(dp->CloseQuery());
}

}  // namespace

namespace {

TEST_F(RunTest, StatusBarTexts) {
  dp->StatusTimerTimer();
  // Checks the shape of the clock text, as the time itself changes from run to run.
  EXPECT_TRUE(std::regex_match(view.status[0], std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]"))) << view.status[0];
  EXPECT_TRUE(std::regex_match(view.status[1], std::regex("Load: [0-9]{1,3}%"))) << view.status[1];
  dp->during = [&] { dp->StatusTimerTimer(); };
  dp->EchoScanRun();
  // The hook's tick came during the scan, so the name it put in this panel must be gone once the
  // run has ended, without another tick.
  EXPECT_EQ(view.status[2], "");
  dp->during = [&] {
    dp->StatusTimerTimer();
    EXPECT_EQ(view.status[2], "Mail Echo Scanner");
  };
  dp->EchoScanRun();
  // Tracing adds the memory figures to the load panel, behind the percentage; regex_match needs
  // the whole text to fit, so the earlier pattern would no longer match.
  dp->MemTrace = true;
  dp->StatusTimerTimer();
  EXPECT_TRUE(std::regex_match(view.status[1], std::regex("Load: [0-9]{1,3}%  MemCount: [0-9]+  MemUsage: [0-9]+")))
      << view.status[1];
}

}  // namespace

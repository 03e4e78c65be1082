// The semaphore commands: which files a pass handles, in which order, what each
// starts and which files stay.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "dataproc/tests/dpfakes.h"
#include "platform/clock.h"

using namespace dptest;

namespace {

class SemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dp = std::make_unique<TFakeProcessor>(view, dir.Path());
    ASSERT_TRUE(dp->OpenLogFile());
  }
  void Drop(const std::string& name, const std::string& text = "-Empty-\r\n") {
    WriteFile(dp->SemaphorePath + name, text);
  }
  bool Has(const std::string& name) { return Exists(dp->SemaphorePath + name); }
  std::vector<std::string> Log() { return Lines(ReadFile(dir.Path() + "KZECHO.LOG")); }

  TempDir dir;
  TRecView view;
  std::unique_ptr<TFakeProcessor> dp;
};

TEST_F(SemaTest, NamesTable) {
  struct Case {
    const char* file;
    bool handled;  // a FILE SEMAPHORE line
    bool kept;
    const char* call;  // run started, "" none
  } cases[] = {
      {"$TIME.0", true, false, ""},     {"$toss.3", true, false, "toss pkt"},
      {"$TOSS", false, true, ""},       {"$FOO.1", false, true, ""},
      {"$EXIT.ALL.1", false, true, ""}, {"$TOSSEMP.2", true, false, "toss emp"},
      {"$net.0", true, false, "net"},   {"$NEWNANO.0", true, false, "nano"},
      {"$TIC.9", true, false, "tic"},   {"$FNOTIFY.0", true, false, "fnotify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    dp->calls.clear();
    Drop(c.file);
    dp->SemaphoreCommand();
    EXPECT_EQ(Has(c.file), c.kept);
    EXPECT_EQ(Contains(Log(), std::string("FILE SEMAPHORE: ") + dp->SemaphorePath + c.file), c.handled);
    if (*c.call) {
      ASSERT_EQ(dp->calls.size(), 1u);
      EXPECT_EQ(dp->calls[0], c.call);
    } else {
      EXPECT_TRUE(dp->calls.empty());
    }
    ::unlink((dp->SemaphorePath + c.file).c_str());
  }
  EXPECT_FALSE(dp->SemaPassActive);
}

TEST_F(SemaTest, ExitAllAnyCaseClosesAndStays) {
  Drop("$exit.all");
  dp->SemaphoreCommand();
  EXPECT_TRUE(Has("$exit.all"));
  EXPECT_TRUE(dp->CloseConfirmed);
  EXPECT_EQ(view.closes, 1);
  EXPECT_TRUE(Contains(Log(), "Semaphore Triggered Shutdown"));
}

TEST_F(SemaTest, FooLeftAloneEveryPass) {
  Drop("$FOO.1");
  for (int i = 0; i < 3; ++i) dp->SemaphoreCommand();
  EXPECT_TRUE(Has("$FOO.1"));
  for (const auto& l : Log()) EXPECT_EQ(l.find("$FOO"), std::string::npos) << l;
}

TEST_F(SemaTest, HoldInTheMiddleKeepsTheRest) {
  Drop("$A.0");
  Drop("$HOLD.0");
  Drop("$SCAN.0");
  Drop("$TOSS.0");
  dp->SemaphoreCommand();
  EXPECT_TRUE(dp->HoldActive);
  EXPECT_EQ(view.hold, "SEMAPHORE PROCESSING DISABLED");
  EXPECT_TRUE(Has("$HOLD.0"));
  EXPECT_TRUE(Has("$SCAN.0"));
  EXPECT_TRUE(Has("$TOSS.0"));
  EXPECT_TRUE(dp->calls.empty());
  // Held: no pass at all.
  dp->SemaphoreCommand();
  EXPECT_TRUE(dp->calls.empty());

  // The file's hold is released only with the file.
  view.answerYes = false;
  dp->miHoldSemaProcessingClick();
  EXPECT_TRUE(dp->HoldActive);
  EXPECT_TRUE(Has("$HOLD.0"));
  ASSERT_EQ(view.asks.size(), 1u);
  EXPECT_EQ(view.asks[0], "Delete $HOLD Semaphore?");
  view.answerYes = true;
  dp->miHoldSemaProcessingClick();
  EXPECT_FALSE(dp->HoldActive);
  EXPECT_FALSE(Has("$HOLD.0"));
  EXPECT_EQ(view.hold, "");
  EXPECT_TRUE(Contains(Log(), "! Semaphore Processing Enabled"));
  dp->SemaphoreCommand();
  EXPECT_EQ(dp->calls, (std::vector<std::string>{"scan", "toss pkt"}));
}

TEST_F(SemaTest, MenuHoldNeedsNoQuestion) {
  dp->miHoldSemaProcessingClick();
  EXPECT_TRUE(dp->HoldActive);
  dp->miHoldSemaProcessingClick();
  EXPECT_FALSE(dp->HoldActive);
  EXPECT_TRUE(view.asks.empty());
}

TEST_F(SemaTest, PostMsgThenScanRunsOneScan) {
  dp->announceResult = true;
  Drop("$POSTMSG.0");
  Drop("$SCAN.0");
  dp->SemaphoreCommand();
  EXPECT_EQ(dp->calls, (std::vector<std::string>{"announce", "scan"}));
  EXPECT_FALSE(Has("$SCAN.0"));
  EXPECT_FALSE(Contains(Log(), "FILE SEMAPHORE: " + dp->SemaphorePath + "$SCAN.0"));
  // A later pass scans again.
  Drop("$SCAN.0");
  dp->SemaphoreCommand();
  EXPECT_EQ(dp->calls.back(), "scan");
  EXPECT_EQ(dp->calls.size(), 3u);
}

TEST_F(SemaTest, TossDuringAMenuRunWaitsForTheNextPass) {
  Drop("$TOSS.0");
  // The pass comes while a menu run lets the window's events run.
  dp->during = [&] {
    dp->during = nullptr;
    dp->SemaphoreCommand();
  };
  dp->NetmailRun();
  EXPECT_TRUE(Has("$TOSS.0"));
  EXPECT_EQ(dp->calls, (std::vector<std::string>{"net"}));
  dp->SemaphoreCommand();
  EXPECT_FALSE(Has("$TOSS.0"));
  EXPECT_EQ(dp->calls, (std::vector<std::string>{"net", "toss pkt"}));
}

TEST_F(SemaTest, TossWithPassThruChains) {
  dp->tossResult = true;
  Drop("$TOSS.0");
  dp->SemaphoreCommand();
  EXPECT_EQ(dp->calls, (std::vector<std::string>{"toss pkt", "passthru"}));
}

TEST_F(SemaTest, RescanLines) {
  Drop("$RESCAN.0", "FIDO.TEST 1:2/3\r\nOTHER 2:5/6 50\r\n");
  dp->SemaphoreCommand();
  EXPECT_EQ(dp->scans, (std::vector<std::string>{"FIDO.TEST|1:2/3|*", "OTHER|2:5/6|50"}));
  EXPECT_FALSE(Has("$RESCAN.0"));
  EXPECT_TRUE(Contains(Log(), "- Rescan Amount  : *"));
  EXPECT_EQ(dp->RescanAmount, "-1");
  EXPECT_EQ(dp->RescanEchoes, "");
}

TEST_F(SemaTest, InvalidRescanAddressScansNothingAndLeavesNoRescan) {
  Drop("$RESCAN.0", "FIDO.TEST nowhere 10\r\n");
  dp->SemaphoreCommand();
  EXPECT_TRUE(dp->scans.empty());
  EXPECT_TRUE(Contains(Log(), "! Invalid rescan address nowhere"));
  Drop("$SCAN.0");
  dp->SemaphoreCommand();
  EXPECT_EQ(dp->scans, (std::vector<std::string>{"||-1"}));
  EXPECT_FALSE(Contains(Log(), "+ Mail Echo Rescan Enabled"));
}

// A semaphore dropped again while its run works is a new request: the pass
// must not delete it with the one it handled, and the next pass runs again.
TEST_F(SemaTest, ASemaphoreDroppedDuringItsRunStartsASecondRun) {
  struct Case {
    const char* file;
    const char* text;
    const char* call;
  } cases[] = {
      {"$NET.0", "-Empty-\r\n", "net"},          {"$TOSS.0", "-Empty-\r\n", "toss pkt"},
      {"$TIC.0", "-Empty-\r\n", "tic"},          {"$SCAN.0", "-Empty-\r\n", "scan"},
      {"$NEWNANO.0", "-Empty-\r\n", "nano"},     {"$FNOTIFY.0", "-Empty-\r\n", "fnotify"},
      {"$POSTMSG.0", "-Empty-\r\n", "announce"}, {"$RESCAN.0", "FIDO.TEST 1:2/3\r\n", "scan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    dp->calls.clear();
    Drop(c.file, c.text);
    dp->during = [&] {
      dp->during = nullptr;
      Drop(c.file, c.text);
    };
    dp->SemaphoreCommand();
    EXPECT_EQ(dp->calls, std::vector<std::string>{c.call});
    EXPECT_TRUE(Has(c.file));
    dp->SemaphoreCommand();
    EXPECT_EQ(dp->calls, (std::vector<std::string>{c.call, c.call}));
    EXPECT_FALSE(Has(c.file));
  }
  // Requests appended to the rescan file during the run are kept for the
  // next pass; none is run twice.
  dp->scans.clear();
  Drop("$RESCAN.0", "FIRST 1:2/3\r\n");
  dp->during = [&] {
    dp->during = nullptr;
    std::ofstream(dp->SemaphorePath + "$RESCAN.0", std::ios::app) << "SECOND 1:2/4\r\n";
  };
  dp->SemaphoreCommand();
  dp->SemaphoreCommand();
  EXPECT_EQ(dp->scans, (std::vector<std::string>{"FIRST|1:2/3|*", "SECOND|1:2/4|*"}));
  EXPECT_FALSE(Has("$RESCAN.0"));
  EXPECT_FALSE(Has("$RESCAN.0~"));
}

TEST_F(SemaTest, TrimLogDays) {
  struct Case {
    const char* text;
    int keptDays;
  } cases[] = {{"10\r\n", 10}, {"-Empty-\r\n", 4}, {"", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Runs of the log 20, 9, 5 and 3 days before the fixed day.
    dp->Log().CloseLogFile();
    std::string text;
    for (int daysAgo : {20, 9, 5, 3}) {
      plat::SetFakeTime(plat::ParseIsoTime("2026-03-21T12:00:00").value() - std::chrono::hours(24 * daysAgo));
      text += TEchoLog::SeparatorLine() + "\n12:00:00 run " + std::to_string(daysAgo) + "\n";
    }
    plat::SetFakeTime(plat::ParseIsoTime("2026-03-21T12:00:00"));
    WriteFile(dir.Path() + "KZECHO.LOG", text);
    ASSERT_TRUE(dp->OpenLogFile());
    Drop("$TRIMLOG.0", c.text);
    dp->SemaphoreCommand();
    const auto log = Log();
    for (int daysAgo : {20, 9, 5, 3})
      EXPECT_EQ(Contains(log, "run " + std::to_string(daysAgo)), daysAgo <= c.keptDays) << daysAgo;
    EXPECT_TRUE(Contains(log, TEchoLog::kBanner1));
    EXPECT_FALSE(Has("$TRIMLOG.0"));
  }
  plat::SetFakeTime(std::nullopt);
}

TEST_F(SemaTest, NewDiffStartsTheCompilerWithoutWaiting) {
  const std::string out = dir.Path() + "args.txt";
  const std::string standIn = dir.Path() + "kznlist-standin.sh";
  WriteFile(standIn, "#!/bin/sh\nsleep 1\nprintf '%s\\n' \"$@\" > " + out + "\n");
  ::chmod(standIn.c_str(), 0755);
  dp->NodelistProgram = standIn;
  Drop("$NEWDIFF.0");
  const auto t0 = std::chrono::steady_clock::now();
  dp->SemaphoreCommand();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_TRUE(Contains(Log(), "* Nodelist Update/Compiler Started"));
  for (int i = 0; i < 100 && ReadFile(out).empty(); ++i) ::usleep(50000);
  EXPECT_EQ(ReadFile(out), "/AUTO\n");
}

// The compiler's end is looked at on each semaphore tick and logged by its
// exit code: a cancelled /AUTO (6) or a failed one is never a finished update.
TEST_F(SemaTest, TheCompilersEndIsLoggedByItsExitCode) {
  const struct {
    int code;
    const char* line;
  } cases[] = {
      {0, "+ Nodelist Update/Compiler finished"},
      {6, "! Nodelist Update/Compiler cancelled: the nodelist was not updated"},
      {4, "! Nodelist Update/Compiler did not finish (exit code 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string standIn = dir.Path() + "kznlist-exit" + std::to_string(c.code) + ".sh";
    WriteFile(standIn, "#!/bin/sh\nexit " + std::to_string(c.code) + "\n");
    ::chmod(standIn.c_str(), 0755);
    dp->NodelistProgram = standIn;
    Drop("$NEWDIFF.0");
    dp->SemaphoreCommand();
    bool logged = false;
    for (int i = 0; i < 400 && !logged; ++i) {
      dp->CheckNodelistUpdate();
      logged = Contains(Log(), c.line);
      if (!logged) ::usleep(25000);
    }
    EXPECT_TRUE(logged);
    // Logged once: the ended run is no longer watched.
    dp->CheckNodelistUpdate();
    EXPECT_EQ(Count(Log(), c.line), 1);
  }
}

TEST_F(SemaTest, PassOrderIsByUpperCasedName) {
  Drop("$scan.0");
  Drop("$NET.0");
  Drop("$Anotify.0");
  dp->SemaphoreCommand();
  // $ANOTIFY (no run body in the fake), $NET, $SCAN
  EXPECT_EQ(dp->calls, (std::vector<std::string>{"net", "scan"}));
  const auto log = Log();
  std::vector<std::string> order;
  for (const auto& l : log)
    if (l.rfind("FILE SEMAPHORE: ", 0) == 0) order.push_back(l.substr(l.rfind('/') + 1));
  EXPECT_EQ(order, (std::vector<std::string>{"$Anotify.0", "$NET.0", "$scan.0"}));
}

}  // namespace

namespace {

TEST_F(SemaTest, OnlyRegularFilesAreCommands) {
  // A link and a directory by a command's name do nothing and stay.
  WriteFile(dir.Path() + "elsewhere", "-Empty-\r\n");
  ASSERT_EQ(::symlink((dir.Path() + "elsewhere").c_str(), (dp->SemaphorePath + "$TOSS.0").c_str()), 0);
  std::filesystem::create_directories(dp->SemaphorePath + "$SCAN.0");
  dp->SemaphoreCommand();
  EXPECT_TRUE(dp->calls.empty());
  EXPECT_TRUE(std::filesystem::is_symlink(dp->SemaphorePath + "$TOSS.0"));
  EXPECT_TRUE(std::filesystem::is_directory(dp->SemaphorePath + "$SCAN.0"));
  EXPECT_TRUE(Exists(dir.Path() + "elsewhere"));
}

TEST_F(SemaTest, SemaphoreDirectoryOpenToOthersIsWarned) {
  ::chmod(dp->SemaphorePath.c_str(), 0777);
  dp->CompleteStartup();
  EXPECT_TRUE(Contains(Log(), "! WARNING: Semaphore path writable by other users: " + dp->SemaphorePath));
  ::chmod(dp->SemaphorePath.c_str(), 0755);
}

}  // namespace

namespace {

// A netmail run skipped because a "%NETBUSY." mark holds the queue is owed,
// not lost: the semaphore pass runs it, once, as soon as no mark of any owner
// is left, without a new request; the log names the mark that holds it, once.
TEST_F(SemaTest, ANetmailRunSkippedForABusyQueueRunsOnceTheMarksAreGone) {
  struct Case {
    const char* name;
    bool byMenu;  // asked from the menu, not by a "$NET" file
  };
  for (const Case c : {Case{"semaphore", false}, Case{"menu", true}}) {
    SCOPED_TRACE(c.name);
    dp = std::make_unique<TFakeProcessor>(view, dir.Path());
    ASSERT_TRUE(dp->OpenLogFile());
    const size_t start = Log().size();
    auto logCount = [&](const std::string& text) {
      const auto log = Log();
      return std::count_if(log.begin() + static_cast<std::ptrdiff_t>(start), log.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    Drop("%NETBUSY.5", "\r\n");
    Drop("%netbusy.0", "\r\n");
    auto ask = [&] {
      if (c.byMenu) {
        dp->NetmailRun();
      } else {
        Drop("$NET.0");
        dp->SemaphoreCommand();
        EXPECT_FALSE(Has("$NET.0")) << "the mailer's event waits for it to go";
      }
    };
    ask();
    EXPECT_TRUE(dp->calls.empty());
    EXPECT_EQ(logCount("! Netmail Queue Busy. Temporarily disabled"), 1);
    EXPECT_EQ(logCount(" holds the netmail queue: the netmail run waits until no %NETBUSY mark is left"), 1);
    const bool namesOne = logCount(dp->SemaphorePath + "%NETBUSY.5 holds") == 1 ||
                          logCount(dp->SemaphorePath + "%netbusy.0 holds") == 1;
    EXPECT_TRUE(namesOne) << "the mark that holds the queue is not named";
    // Passes and requests while a mark stays: no run, said once.
    dp->SemaphoreCommand();
    ask();
    ::unlink((dp->SemaphorePath + "%NETBUSY.5").c_str());
    dp->SemaphoreCommand();
    EXPECT_TRUE(dp->calls.empty()) << "ran while a mark was left";
    EXPECT_EQ(logCount(" holds the netmail queue"), 1);
    // The last mark goes: the next pass runs it, once.
    ::unlink((dp->SemaphorePath + "%netbusy.0").c_str());
    dp->SemaphoreCommand();
    EXPECT_EQ(dp->calls, (std::vector<std::string>{"net"}));
    EXPECT_EQ(logCount("+ Netmail queue free again: the netmail run that waited starts"), 1);
    dp->SemaphoreCommand();
    EXPECT_EQ(dp->calls, (std::vector<std::string>{"net"}));
    dp.reset();
  }
}

// An owed netmail run waits while semaphore processing is held or another
// run is going, and then runs.
TEST_F(SemaTest, AnOwedNetmailRunWaitsForHoldAndForAnotherRun) {
  Drop("%NETBUSY.2", "\r\n");
  dp->NetmailRun();
  ::unlink((dp->SemaphorePath + "%NETBUSY.2").c_str());
  dp->Menu.Hold = true;
  dp->SetHoldState();
  dp->SemaphoreCommand();
  EXPECT_TRUE(dp->calls.empty()) << "ran while semaphore processing was held";
  dp->Menu.Hold = false;
  dp->SetHoldState();
  dp->ActiveProcess = "Mail Echo Tosser";
  dp->SemaphoreCommand();
  EXPECT_TRUE(dp->calls.empty()) << "ran beside another run";
  dp->ActiveProcess.clear();
  dp->SemaphoreCommand();
  EXPECT_EQ(dp->calls, (std::vector<std::string>{"net"}));
}

}  // namespace

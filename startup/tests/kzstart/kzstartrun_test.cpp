// The start sequence over fakes, the settings in a private registry, the log
// and the count-down.
#include "startup/kzstartrun.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/cfglib.h"
#include "hostserver/datalock.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "startup/tests/kzstart/startfakes.h"

using namespace kzstarttest;
using kztest::ReadFile;
using kztest::TempDir;

namespace {

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return size_t(std::count(lines.begin(), lines.end(), line));
}
// Index of the first line equal to Line, or npos.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? std::string::npos : size_t(it - lines.begin());
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostDir = dir.path() + "/host/";
    ::mkdir(hostDir.c_str(), 0755);
    programDir = dir.path() + "/bin";
    ::mkdir(programDir.c_str(), 0755);
    // The host's data folder, as its server made it.
    dataDir = std::filesystem::canonical(dir.path()).string() + "/data";
    ::mkdir(dataDir.c_str(), 0700);
    kztest::WriteFile(dataDir + "/host.db", "");
    s.QOServerData = dataDir;
    w.computer = "station1";
  }
  bool RunIt() {
    TStartupRun run({&w, &w, &w, &w, &w, &log}, s);
    run.Root = w.root;
    run.HostDir = hostDir;
    run.ProgramDir = programDir;
    w.hostWork = hostDir.empty() ? hostDir : hostDir.substr(0, hostDir.size() - 1);
    run.ComputerName = "station1";
    run.UseQOUUCP = qouucp;
    cancelHook = [&run] { run.RequestCancel(); };
    const bool ok = run.Run();
    EXPECT_FALSE(run.Running());
    lines = Lines(w);
    return ok;
  }
  const FakeWorld::StartRec* StartOf(const std::string& key) const {
    for (const auto& s : w.starts)
      if (Key(s.name) == key) return &s;
    return nullptr;
  }

  TempDir dir{"kzstartrun"};
  std::string hostDir, programDir, dataDir;
  FakeWorld w;
  TStartupLog log{dir.path() + "/KZSTART.LOG", &w};
  TKZStartSettings s;
  bool qouucp = false;
  std::function<void()> cancelHook;
  std::vector<std::string> lines;
};

TEST_F(RunTest, WholeRunStartsServerAndProgramsInOrder) {
  w.serverUp = false;
  s.LoadQOUUCP = s.LoadQOSMTP = s.LoadKZTools = true;
  w.readyAfterMs["QOONLINE"] = 3000;
  ASSERT_TRUE(RunIt());
  const std::vector<std::string> expected = {
      "Brakken! Server Warnings Disabled",
      "Starting " + hostDir + "QOSERVER.EXE",
      "Brakken! Server data folder: " + dataDir,
      "Brakken! Server Started",
      "Brakken! System Login OK",
      "Waiting QOSERVER Startup Delay 2",
      "Starting QOONLINE.EXE",
      "QOONLINE Started. Waiting for complete loading.",
      "Waiting for QOONLINE Initialization",
      "QOONLINE OK",
      "Starting " + hostDir + "QOMAIL.EXE",
      "QOMAIL Started.  Waiting for complete loading",
      "QOMAIL OK",
      "Starting " + hostDir + "QOSMTP.EXE",
      "QOSMTP Started.  Waiting for complete loading",
      "QOSMTP OK",
      "Starting KZECHO.EXE",
      "KZECHO Started. Waiting for complete loading.",
      "KZECHO OK",
      "Starting KZONLINE.EXE",
      "KZONLINE Started. Waiting for complete loading",
      "KZONLINE OK",
      "Starting KZTOOLS.EXE",
      "KZTOOLS Started. Waiting for complete loading",
      "KZTOOLS OK",
  };
  EXPECT_EQ(lines, expected);
  // The server serves the host's data folder, and works there.
  const auto* server = StartOf("QOSERVER");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->args, (std::vector<std::string>{"--data", dataDir}));
  // The error mode was switched off for the whole run.
  EXPECT_EQ(w.errorMode, 0);
  EXPECT_EQ(w.connectionQueries.back(), "\\\\station1\\QOONLINE.EXE");
  // QOONLINE came up 3 s after its start: its 1 s pause and four waits of 500 ms.
  EXPECT_EQ(w.waits, 4);

  // The host's programs start in the host directory, ours by the suite's lookup in ours.
  const std::string hostWork = hostDir.substr(0, hostDir.size() - 1);
  struct Want {
    const char* key;
    std::string dir, workDir;
    int show;
  } wants[] = {
      {"QOSERVER", hostDir, dataDir, kShowNormal}, {"QOONLINE", hostDir, hostWork, kShowMinimized},
      {"QOMAIL", hostDir, hostWork, kShowMinimized}, {"QOSMTP", hostDir, hostWork, kShowMinimized},
      {"KZECHO", "", "", kShowNormal},              {"KZONLINE", "", "", kShowNormal},
      {"KZTOOLS", "", "", kShowNormal},
  };
  ASSERT_EQ(w.starts.size(), std::size(wants));
  for (const auto& want : wants) {
    SCOPED_TRACE(want.key);
    const auto* st = StartOf(want.key);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->dir, want.dir);
    EXPECT_EQ(st->workDir, want.workDir);
    EXPECT_EQ(st->show, want.show);
  }
  const std::vector<TStartupBox> boxes = {TStartupBox::QOServer, TStartupBox::QOOnline, TStartupBox::QOUUCP,
                                          TStartupBox::QOSMTP,   TStartupBox::KZPServe, TStartupBox::KZOnline,
                                          TStartupBox::KZTools};
  EXPECT_EQ(w.ready, boxes);
  EXPECT_EQ(w.logouts, 1);
  EXPECT_TRUE(w.closed);
  // Server start 1 s, server delay 2 s, QOONLINE 1 s after its start, QOOnlineDelay 2 s.
  EXPECT_EQ(w.pauses, (std::vector<int>{1000, 2000, 1000, 2000}));

  // Every console line is in the log, with its time stamp.
  const std::string logText = ReadFile(log.LogPath());
  for (const auto& l : expected) EXPECT_NE(logText.find(" " + l + "\r\n"), std::string::npos) << l;
}

TEST_F(RunTest, RetryZeroAndNoServerGiveTwoAttemptsAndTheTimeout) {
  w.serverUp = false;
  s.LoadQOServer = false;
  s.QoServerRetry = 0;
  EXPECT_FALSE(RunIt());
  EXPECT_EQ(w.loginAttempts, 2);
  EXPECT_EQ(Count(lines, "Brakken! Server Not Ready! Try # 1"), 1u);
  EXPECT_FALSE(Has(lines, "Brakken! Server Not Ready! Try # 2"));
  ASSERT_EQ(w.messages.size(), 1u);
  EXPECT_EQ(w.messages[0],
            "Timeout: No Brakken! Server Available. Startup Abort!\r\rTry increasing the Brakken! server startup "
            "delay value.");
  EXPECT_EQ(w.beeps, 2);
  EXPECT_TRUE(w.starts.empty());
  EXPECT_FALSE(w.closed);
  EXPECT_EQ(w.logouts, 0);
}

TEST_F(RunTest, RetriesFiveAllowSevenAttemptsAndCancelAbortsThem) {
  w.serverUp = false;
  s.LoadQOServer = false;
  EXPECT_FALSE(RunIt());
  EXPECT_EQ(w.loginAttempts, 7);
  EXPECT_TRUE(Has(lines, "Brakken! Server Not Ready! Try # 6"));
  // The wait is said before its first try, for a start that nobody watches.
  const std::string waiting =
      "No Brakken! Server answers, and KZSTART starts none (Start QOSERVER is off): waiting for one to answer, at "
      "most 7 login tries (CANCEL STARTUP ends the wait)";
  const auto said = std::find(lines.begin(), lines.end(), waiting);
  ASSERT_NE(said, lines.end());
  EXPECT_LT(said, std::find(lines.begin(), lines.end(), "Brakken! Server Not Ready! Try # 1"));

  FakeWorld w2;
  w2.serverUp = false;
  TStartupLog log2(dir.path() + "/second.log", &w2);
  TStartupRun run({&w2, &w2, &w2, &w2, &w2, &log2}, s);
  run.HostDir = hostDir;
  w2.onWait = [&] { run.RequestCancel(); };
  EXPECT_FALSE(run.Run());
  EXPECT_EQ(w2.loginAttempts, 1);
  const auto l2 = Lines(w2);
  EXPECT_EQ(l2.back(), "*** QOSERVER STARTUP DELAY ABORTED ****");
  EXPECT_TRUE(Has(l2, waiting));
  EXPECT_TRUE(w2.messages.empty());
}

TEST_F(RunTest, QOOnlineRunningIsWaitedForButNotStarted) {
  w.running = {"QOONLINE"};
  s.LoadKZEcho = s.LoadKZOnline = false;
  // It registers with the host server only after a while.
  int polls = 0;
  w.onWait = [&] {
    if (++polls == 3) w.connected.insert("QOONLINE");
  };
  ASSERT_TRUE(RunIt());
  EXPECT_EQ(StartOf("QOONLINE"), nullptr);
  EXPECT_FALSE(Has(lines, "Starting QOONLINE.EXE"));
  EXPECT_TRUE(Has(lines, "Waiting for QOONLINE Initialization"));
  EXPECT_TRUE(Has(lines, "QOONLINE OK"));
  EXPECT_EQ(polls, 3);
  // The QOOnlineDelay pause still comes after it.
  ASSERT_FALSE(w.pauses.empty());
  EXPECT_EQ(w.pauses.back(), 2000);
}

TEST_F(RunTest, OldHostBuildSkipsTheConnectionCheck) {
  w.build = 418;
  w.errorModeBound = false;
  s.LoadKZEcho = s.LoadKZOnline = false;
  ASSERT_TRUE(RunIt());
  EXPECT_TRUE(Has(lines, "Update Brakken! for better startup performance"));
  EXPECT_FALSE(Has(lines, "Waiting for QOONLINE Initialization"));
  EXPECT_TRUE(w.connectionQueries.empty());
  EXPECT_TRUE(Has(lines, "QOONLINE OK"));
  // Without the error-mode entry point the warnings stay on.
  EXPECT_EQ(lines[0], "Brakken! Server Warnings Enabled. ");
  EXPECT_EQ(lines[1], "RECOMMEND UPDATING BRAKKEN! TO IMPROVE STARTUP.");
}

TEST_F(RunTest, CancelDuringTheQOOnlineWaitStopsTheRun) {
  w.readyAfterMs["QOONLINE"] = 60000;
  int polls = 0;
  w.onWait = [&] {
    if (++polls == 2) cancelHook();
  };
  EXPECT_FALSE(RunIt());
  EXPECT_EQ(lines.back(), "*** QOONLINE FAILED TO LOAD ****");
  EXPECT_EQ(StartOf("KZECHO"), nullptr);
  EXPECT_FALSE(w.closed);
  EXPECT_EQ(w.written.back().color, kErrorColor);
  EXPECT_EQ(w.written.back().bk, kErrorBack);
}

// A program that is started and gone before it was seen stops the run with its
// failure line instead of waiting for ever.
TEST_F(RunTest, StartedProgramThatEndsAtOnceStopsTheRun) {
  struct Case {
    const char* key;
    bool gateway;
    std::string failure;
  } cases[] = {
      {"QOONLINE", false, "*** QOONLINE FAILED TO LOAD ****"},
      {"KZECHO", false, "*** KZECHO FAILED TO LOAD ****"},
      {"KZONLINE", false, "*** KZONLINE FAILED TO LOAD ****"},
      {"QOMAIL", true, "ERROR 3 Starting " + hostDir + "QOMAIL.EXE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    w = FakeWorld{};
    s = TKZStartSettings{};
    s.LoadQOUUCP = true;
    w.endAtOnce[c.key] = 3;
    EXPECT_FALSE(RunIt());
    if (c.gateway) {
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2], c.failure);
      EXPECT_EQ(lines.back(), "CANNOT CONTINUE");
    } else {
      EXPECT_EQ(lines.back(), c.failure);
    }
    EXPECT_FALSE(w.closed);
  }
}

TEST_F(RunTest, StartErrorsNameTheProgramAsStarted) {
  struct Case {
    const char* key;
    uint32_t error;
    std::string shown;
  } cases[] = {
      {"KZONLINE", 2, "KZONLINE.EXE"},
      {"QOONLINE", 5, hostDir + "QOONLINE.EXE"},
      {"QOSERVER", 2, hostDir + "QOSERVER.EXE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    w = FakeWorld{};
    w.serverUp = false;
    w.startErrors[c.key] = c.error;
    EXPECT_FALSE(RunIt());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "ERROR " + std::to_string(c.error) + " Starting " + c.shown);
    EXPECT_EQ(lines.back(), "CANNOT CONTINUE");
    EXPECT_EQ(w.written.back().color, kErrorColor);
    EXPECT_FALSE(w.closed);
  }
}

TEST_F(RunTest, UnusableHostDirectoryStopsBeforeAnyStart) {
  const std::string file = dir.path() + "/plain";
  kztest::WriteFile(file, "x");
  for (const std::string& bad : {dir.path() + "/missing/", file + "/", std::string()}) {
    SCOPED_TRACE(bad);
    w = FakeWorld{};
    w.serverUp = false;
    hostDir = bad;
    EXPECT_FALSE(RunIt());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "ERROR WITH BRAKKEN DIRECTORY: " + bad);
    EXPECT_EQ(lines.back(), "DOUBLE CHECK " + bad);
    EXPECT_TRUE(w.starts.empty());
  }
}

TEST_F(RunTest, OnlyTheServerWithOneAnsweringLogsInAndCloses) {
  s.LoadQOOnline = s.LoadKZEcho = s.LoadKZOnline = false;
  s.QoServerDelay = 0;
  ASSERT_TRUE(RunIt());
  EXPECT_EQ(lines, (std::vector<std::string>{"Brakken! Server Warnings Disabled", "Brakken! System Login OK"}));
  EXPECT_TRUE(w.starts.empty());
  EXPECT_TRUE(w.pauses.empty());
  EXPECT_EQ(w.logouts, 1);
  EXPECT_TRUE(w.closed);
  EXPECT_EQ(w.ready, std::vector<TStartupBox>{TStartupBox::QOServer});
}

// The host server is started only with the data folder learned from the
// server that ran before: never without one, never in the programs' folder
// (where it would make an empty host that refuses every login), never on a
// folder that holds no host (a disk not mounted: a new host there would hide
// the real one). Each case says what to do and starts nothing.
TEST_F(RunTest, TheServerStartsOnlyWithAKnownDataFolderThatHoldsAHost) {
  const std::string emptyData = dir.path() + "/unmounted";
  ::mkdir(emptyData.c_str(), 0700);
  kztest::WriteFile(hostDir + "host.db", "");  // a stray host among the programs
  kztest::WriteFile(programDir + "/host.db", "");
  struct Case {
    std::string data, seed, first, second;
  } cases[] = {
      {"", "", "No data folder is known for the Brakken! Server: KZSTART starts none",
       "Start it yourself (qoserver --data DIR) and run KZSTART again: it remembers the server it finds running"},
      {hostDir, "", "The Brakken! Server's data folder " + hostDir + " is the programs' folder: KZSTART starts none",
       "Start it yourself with a data folder of its own (qoserver --data DIR) and run KZSTART again"},
      {programDir + "/../bin", "",
       "The Brakken! Server's data folder " + programDir + "/../bin is the programs' folder: KZSTART starts none",
       "Start it yourself with a data folder of its own (qoserver --data DIR) and run KZSTART again"},
      {emptyData, "/srv/host/seed.json",
       "The Brakken! Server's data folder " + emptyData + " holds no host (no host.db): is its disk mounted?",
       "A new host is made by starting the server yourself with its seed: qoserver --data " + emptyData +
           " --seed /srv/host/seed.json"},
      {dir.path() + "/gone", "",
       "The Brakken! Server's data folder " + dir.path() + "/gone holds no host (no host.db): is its disk mounted?",
       "A new host is made by starting the server yourself with its seed: qoserver --data " + dir.path() +
           "/gone --seed FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    w = FakeWorld{};
    w.serverUp = false;
    s.QOServerData = c.data;
    s.QOServerSeed = c.seed;
    EXPECT_FALSE(RunIt());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.first);
    EXPECT_EQ(lines.back(), c.second);
    EXPECT_EQ(w.written.back().color, kErrorColor);
    EXPECT_TRUE(w.starts.empty());
    EXPECT_EQ(w.loginAttempts, 0);
    EXPECT_FALSE(w.closed);
  }
}

// A server that holds its data folder but did not answer the look for it (a
// stopped one found only by discovery) gets no second server beside it: the
// run stops with the holder's pid and what to do. A lock file a server left
// when it ended keeps nothing out, and one that cannot be looked at stops the
// run with what failed.
TEST_F(RunTest, NoServerIsStartedOnADataFolderAnotherServerHolds) {
  const std::string lockFile = qohost::DataLockPath(dataDir);
  struct Case {
    const char* what;
    bool hold;        // a server holds the folder now
    bool leftBehind;  // an ended server's lock file is there
    bool unreadable;  // a folder stands where the lock file belongs
    std::vector<std::string> tail;
  } cases[] = {
      {"held", true, false, false,
       {"A Brakken! Server runs on its data folder " + dataDir + " (pid " + std::to_string(::getpid()) +
            ") but did not answer the look for it: it is stopped or hangs",
        "Let it go on (kill -CONT on its process) or end it and start it again, then run KZSTART again"}},
      {"left by an ended server", false, true, false, {}},
      {"never held", false, false, false, {}},
      {"no plain file", false, false, true,
       {"Cannot tell whether a Brakken! Server runs on its data folder: the lock file " + lockFile +
            " is no plain file",
        "KZSTART starts none: check the folder " + dataDir + " and run KZSTART again"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(lockFile);
    w = FakeWorld{};
    w.serverUp = false;
    std::optional<qohost::DataFolderLock> server(std::in_place);
    pid_t holder = 0;
    std::string error;
    if (c.hold || c.leftBehind) {
      ASSERT_EQ(server->Take(dataDir, &holder, &error), qohost::DataFolderLock::Result::Taken) << error;
    }
    if (c.leftBehind) server.reset();
    if (c.unreadable) {
      ASSERT_EQ(::mkdir(lockFile.c_str(), 0700), 0);
    }
    if (c.tail.empty()) {
      EXPECT_TRUE(RunIt());
      EXPECT_NE(StartOf("QOSERVER"), nullptr);
      continue;
    }
    EXPECT_FALSE(RunIt());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), c.tail);
    EXPECT_EQ(w.written.back().color, kErrorColor);
    EXPECT_TRUE(w.starts.empty());
    EXPECT_EQ(w.loginAttempts, 0);
    EXPECT_FALSE(w.closed);
  }
}

// A server that answers is asked nothing, but where it keeps its data is
// learned from its arguments (relative to its working directory), for a
// later start when none answers.
TEST_F(RunTest, TheRunningServersDataFolderAndSeedAreRemembered) {
  const std::string hostHome = std::filesystem::canonical(dir.path()).string();
  const std::string other = hostHome + "/other";
  ::mkdir(other.c_str(), 0700);
  kztest::WriteFile(other + "/host.db", "");
  const std::string hostWorkDir = hostDir.substr(0, hostDir.size() - 1);
  kztest::WriteFile(hostDir + "host.db", "");
  using P = TProcessList::TProcessArgs;
  const P byHand{hostHome, {"qoserver", "--port", "0", "--data", "data", "--seed", "seed.json"}};
  struct Case {
    const char* what;
    std::vector<P> servers;
    std::string knownData, knownSeed;
    std::vector<std::string> remembered;
    std::string line;
  } cases[] = {
      {"started by hand with its seed", {byHand}, "", "", {dataDir + "|" + hostHome + "/seed.json"},
       "Brakken! Server data folder remembered: " + dataDir},
      {"serving its working directory", {{dataDir, {"/opt/kz/bin/qoserver"}}}, "", "", {dataDir + "|"},
       "Brakken! Server data folder remembered: " + dataDir},
      {"the same folder without its seed keeps the seed", {{dataDir, {"qoserver", "--data", dataDir}}}, dataDir,
       "/srv/seed.json", {}, ""},
      {"known already", {byHand}, dataDir, hostHome + "/seed.json", {}, ""},
      {"moved", {{"/", {"qoserver", "--data", other}}}, dataDir, "/srv/seed.json", {other + "|"},
       "Brakken! Server data folder remembered: " + other},
      {"two servers", {byHand, {"/", {"qoserver", "--data", other}}}, "", "", {},
       "Several Brakken! Servers run on this computer: the data folder to start one with stays unknown"},
      {"a folder without a host", {{"/", {"qoserver", "--data", hostHome + "/nothing"}}}, "", "", {}, ""},
      {"in the programs' folder", {{hostWorkDir, {"qoserver"}}}, "", "", {},
       "Stop it and start it with a data folder of its own (qoserver --data DIR)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    w = FakeWorld{};
    w.processes["QOSERVER"] = c.servers;
    s.QOServerData = c.knownData;
    s.QOServerSeed = c.knownSeed;
    s.LoadQOOnline = s.LoadKZEcho = s.LoadKZOnline = false;
    ASSERT_TRUE(RunIt());
    EXPECT_EQ(w.remembered, c.remembered);
    if (c.line.empty()) {
      EXPECT_EQ(lines.size(), 3u) << lines.back();
    } else {
      EXPECT_TRUE(Has(lines, c.line)) << lines[1];
    }
    EXPECT_TRUE(w.starts.empty());
  }
  // Where KZSTART does not start the server, what runs is not its business.
  w = FakeWorld{};
  w.processes["QOSERVER"] = {byHand};
  s.QOServerData.clear();
  s.LoadQOServer = false;
  ASSERT_TRUE(RunIt());
  EXPECT_TRUE(w.remembered.empty());
}

// A server KZSTART started and then gave up on is stopped, and said so: one
// that refuses the login (tried once: every try counts towards a lockout),
// one that never answers it, and one the operator cancels. One that ended by
// itself is only reported. A server that was running already is left alone.
TEST_F(RunTest, AServerItStartedAndGaveUpOnIsStopped) {
  struct Case {
    const char* what;
    bool startedByUs;
    std::function<void(FakeWorld&)> arrange;
    int attempts;
    std::vector<std::string> last;
    bool stopped;
  } cases[] = {
      {"refused", true, [](FakeWorld& f) { f.loginWorks = false; }, 1,
       {"Brakken! System Login refused: the host refused the system login: the system password (SystemPassword in the "
        "registry) is not the host's [20000005 ",
        "Stopping the Brakken! Server KZSTART started: it refused the system login"},
       true},
      {"locked out, running already", false,
       [](FakeWorld& f) {
         f.loginWorks = false;
         f.refusal = 0x2000001F;
       },
       1, {"Brakken! System Login refused: "}, false},
      {"never answers", true, [](FakeWorld& f) { f.serverComesUp = false; }, 7,
       {"Stopping the Brakken! Server KZSTART started: it accepted no login"}, true},
      {"ends at once", true,
       [](FakeWorld& f) {
         f.serverComesUp = false;
         f.endAtOnce["QOSERVER"] = 1;
       },
       1,
       {"The Brakken! Server KZSTART started ended at once (exit code 1): its messages on standard error say why"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    w = FakeWorld{};
    w.serverUp = !c.startedByUs;
    c.arrange(w);
    EXPECT_FALSE(RunIt());
    EXPECT_EQ(w.loginAttempts, c.attempts);
    EXPECT_EQ(StartOf("QOSERVER") != nullptr, c.startedByUs);
    EXPECT_EQ(w.stopped.count("QOSERVER") > 0, c.stopped);
    for (size_t i = 0; i < c.last.size(); ++i) {
      const std::string& got = lines.at(lines.size() - c.last.size() + i);
      EXPECT_EQ(got.substr(0, c.last[i].size()), c.last[i]);
    }
    EXPECT_EQ(StartOf("QOONLINE"), nullptr);
    // Only the timeout shows its box, once the server it started was stopped
    // (the box waits for the operator).
    EXPECT_EQ(w.messages.size(), c.attempts == 7 ? 1u : 0u);
    EXPECT_EQ(w.stoppedBeforeMessage, c.attempts == 7);
  }

  // Cancelled while the server it started does not answer yet.
  w = FakeWorld{};
  w.serverUp = false;
  w.serverComesUp = false;
  int waits = 0;
  w.onWait = [&] {
    if (++waits == 2) cancelHook();
  };
  EXPECT_FALSE(RunIt());
  EXPECT_EQ(w.stopped, std::set<std::string>{"QOSERVER"});
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "*** QOSERVER STARTUP DELAY ABORTED ****");
  EXPECT_EQ(lines.back(), "Stopping the Brakken! Server KZSTART started: the start was cancelled");
}

// A program runs for this installation when it runs from its folder: the
// suite's programs are looked for in the root, the host's in the host
// directory, so another installation's copies never stand in for ours.
TEST_F(RunTest, ProgramsAreLookedForWhereThisInstallationRunsThem) {
  s.LoadQOUUCP = s.LoadKZTools = true;
  ASSERT_TRUE(RunIt());
  const std::string host = hostDir.substr(0, hostDir.size() - 1);
  for (const std::string& asked : w.runningQueries) {
    const std::string key = asked.substr(0, asked.find(' '));
    EXPECT_EQ(asked, key + " " + (key.rfind("QO", 0) == 0 ? host : w.root));
  }
  for (const char* key : {"QOONLINE", "QOMAIL", "KZECHO", "KZONLINE", "KZTOOLS"})
    EXPECT_NE(StartOf(key), nullptr) << key;
}

TEST_F(RunTest, QOUUCPSwitchAndRunningProgramsStartNothing) {
  qouucp = true;
  s.LoadQOUUCP = true;
  w.running = {"QOONLINE", "QOUUCP", "KZECHO", "KZONLINE"};
  w.connected = {"QOONLINE"};
  ASSERT_TRUE(RunIt());
  EXPECT_TRUE(w.starts.empty());
  for (const char* ok : {"QOONLINE OK", "QOUUCP OK", "KZECHO OK", "KZONLINE OK"}) EXPECT_TRUE(Has(lines, ok)) << ok;
  EXPECT_LT(IndexOf(lines, "QOUUCP OK"), IndexOf(lines, "KZECHO OK"));
}

TEST_F(RunTest, CancelDuringTheGatewayWaitStopsWithoutFailureLine) {
  s.LoadQOSMTP = true;
  w.readyAfterMs["QOSMTP"] = 60000;
  w.onWait = [&] { cancelHook(); };
  EXPECT_FALSE(RunIt());
  EXPECT_EQ(lines.back(), "QOSMTP Started.  Waiting for complete loading");
  EXPECT_EQ(StartOf("KZECHO"), nullptr);
}

// Every wait for a program has an end: one that never runs stops the run
// after the limit with what to do, and nothing after it is started.
TEST_F(RunTest, AWaitThatRunsOutStopsTheRunWithWhatToDo) {
  const int limitWaits = TStartupRun::kWaitLimitSecs * 1000 / TStartupRun::kWaitStepMs;
  const std::string after = " after " + std::to_string(TStartupRun::kWaitLimitSecs) + " seconds";
  struct Case {
    const char* key;
    const char* next;  // the program the run would start next
  } cases[] = {{"QOONLINE", "QOMAIL"}, {"QOMAIL", "KZECHO"}, {"KZECHO", "KZONLINE"}, {"KZONLINE", "KZTOOLS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    w = FakeWorld{};
    s = TKZStartSettings{};
    s.QOServerData = dataDir;
    s.LoadQOUUCP = s.LoadKZTools = true;
    w.readyAfterMs[c.key] = 1 << 30;
    EXPECT_FALSE(RunIt());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], std::string(c.key) + " is not running" + after);
    EXPECT_NE(lines[lines.size() - 2].find("run KZSTART again"), std::string::npos) << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "*** " + std::string(c.key) + " FAILED TO LOAD ****");
    EXPECT_EQ(w.waits, limitWaits);
    EXPECT_EQ(StartOf(c.next), nullptr);
    EXPECT_FALSE(w.closed);
  }
}

// A QOONLINE that runs already but never registers with the host server (one
// left from an earlier server that has not ended) holds the start only as long
// as the limit, and the run says which one to end.
TEST_F(RunTest, AQOOnlineThatNeverRegistersStopsTheRunAfterTheLimit) {
  w.running = {"QOONLINE"};
  EXPECT_FALSE(RunIt());
  EXPECT_EQ(StartOf("QOONLINE"), nullptr);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "QOONLINE has not registered with the Brakken! Server after " +
                                         std::to_string(TStartupRun::kWaitLimitSecs) + " seconds");
  EXPECT_NE(lines[lines.size() - 2].find("end the QOONLINE that runs from " + w.hostWork), std::string::npos)
      << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "*** QOONLINE FAILED TO LOAD ****");
  EXPECT_EQ(w.waits, TStartupRun::kWaitLimitSecs * 1000 / TStartupRun::kWaitStepMs);
  EXPECT_EQ(StartOf("KZECHO"), nullptr);
}

// The QOONLINE found running ends while the run waits for its registration
// (its server is gone): it is started anew and the run goes on.
TEST_F(RunTest, AQOOnlineThatEndsWhileWaitedForIsStartedAgain) {
  w.running = {"QOONLINE"};
  int polls = 0;
  w.onWait = [&] {
    if (++polls == 3) w.running.erase("QOONLINE");
  };
  ASSERT_TRUE(RunIt());
  ASSERT_NE(StartOf("QOONLINE"), nullptr);
  EXPECT_EQ(StartOf("QOONLINE")->dir, hostDir);
  const size_t gone = IndexOf(lines, "QOONLINE is no longer running");
  ASSERT_NE(gone, std::string::npos);
  EXPECT_LT(IndexOf(lines, "Waiting for QOONLINE Initialization"), gone);
  EXPECT_EQ(lines[gone + 1], "Starting QOONLINE.EXE");
  EXPECT_LT(gone, IndexOf(lines, "QOONLINE OK"));
  EXPECT_LT(IndexOf(lines, "QOONLINE OK"), IndexOf(lines, "KZECHO OK"));
  EXPECT_TRUE(w.closed);
}

// A host server that stops answering (stopped, or hung) wherever the run
// meets it: the one call it does not answer stops the run at once with the
// call, the limit and what to do; nothing is asked of it again, no server is
// started beside it, a server the run started itself is stopped, and nothing
// after it is started.
TEST_F(RunTest, AHostThatStopsAnsweringStopsTheRunAtItsFirstUnansweredCall) {
  struct Case {
    const char* what;
    bool startedByUs;
    int hangFrom;  // the first host call not answered
    std::string call;
    std::vector<std::string> after;  // the lines after the two that say so
    int logins;
  } cases[] = {
      {"the look for a running one", false, 0, "the look for it", {}, 0},
      {"the login of a running one", false, 1, "the system login", {}, 1},
      {"the login of one the run started", true, 0, "the system login",
       {"Stopping the Brakken! Server KZSTART started: it did not answer the system login"}, 1},
      {"the wait for QOONLINE", false, 2, "the question whether QOONLINE is connected",
       {"*** QOONLINE FAILED TO LOAD ****"}, 1},
  };
  for (int limit : {30, 7}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", limit " + std::to_string(limit));
      w = FakeWorld{};
      s = TKZStartSettings{};
      s.QOServerData = dataDir;
      s.QoServerTimeout = limit;
      w.serverUp = !c.startedByUs;
      w.hangFromCall = c.hangFrom;
      EXPECT_FALSE(RunIt());
      EXPECT_EQ(w.callLimit, limit);
      const std::vector<std::string> tail = {
          "The Brakken! Server did not answer " + c.call + " within " + std::to_string(limit) +
              " seconds: it runs but is stopped or hangs",
          "Let it go on (kill -CONT on its process) or end it and start it again, then run KZSTART again"};
      ASSERT_GE(lines.size(), tail.size() + c.after.size());
      std::vector<std::string> last(lines.end() - long(tail.size() + c.after.size()), lines.end());
      std::vector<std::string> want = tail;
      want.insert(want.end(), c.after.begin(), c.after.end());
      EXPECT_EQ(last, want);
      // One unanswered call, and nothing asked of the server after it.
      EXPECT_EQ(w.hostCalls, c.hangFrom + 1);
      EXPECT_EQ(w.loginAttempts, c.logins);
      EXPECT_EQ(w.waits, 0);
      EXPECT_EQ(w.logouts, 0);
      EXPECT_EQ(StartOf("QOSERVER") != nullptr, c.startedByUs);
      EXPECT_EQ(w.stopped.count("QOSERVER") > 0, c.startedByUs);
      EXPECT_EQ(StartOf("KZECHO"), nullptr);
      EXPECT_FALSE(w.closed);
    }
  }
}

// ---- the host main directory ----

// An installation made before the host's folder was known gets it once it is,
// and only then: a folder stored there, a record that cannot be read and a
// folder too long for the field leave the file as it was.
TEST(HostMainDir, AnEmptyFieldIsFilledOnceAndNothingElseChanges) {
  TempDir dir{"hostmain"};
  const std::string cfgFile = dir.path() + "/KZCFG.STD";
  auto record = [](const std::string& mainDir) {
    TKZConfig cfg{};
    std::string why;
    EXPECT_TRUE(FillConfigDefaults(cfg, "/srv/kz/node/", &why)) << why;
    cfg.HostMainDir = mainDir;
    cfg.Revision = kConfigRevision;
    cfg.ClosingMark = kConfigMark;
    return std::string(reinterpret_cast<const char*>(&cfg), sizeof cfg);
  };
  struct Case {
    const char* what;
    std::string file;  // as it is before
    std::string hostDir;
    THostMainDirFill result;
    std::string after;  // the field afterwards ("-" when the file stays as it was)
  } cases[] = {
      {"empty", record(""), "/opt/kz/bin/", THostMainDirFill::Filled, "/opt/kz/bin/"},
      {"set already", record("/srv/host/"), "/opt/kz/bin/", THostMainDirFill::AlreadySet, "-"},
      {"too long", record(""), "/" + std::string(50, 'x') + "/", THostMainDirFill::TooLong, "-"},
      {"cut short", record("").substr(0, 100), "/opt/kz/bin/", THostMainDirFill::Failed, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kztest::WriteFile(cfgFile, c.file);
    std::string why;
    EXPECT_EQ(FillHostMainDir(cfgFile, c.hostDir, why), c.result) << why;
    const std::string after = ReadFile(cfgFile);
    if (c.after == "-") {
      EXPECT_EQ(after, c.file);
      continue;
    }
    // The field, and nothing else of the record.
    std::string want = c.file;
    TKZConfig cfg;
    std::memcpy(static_cast<void*>(&cfg), want.data(), sizeof cfg);
    cfg.HostMainDir = c.after;
    want.assign(reinterpret_cast<const char*>(&cfg), sizeof cfg);
    EXPECT_EQ(after, want);
  }
  std::string why;
  EXPECT_EQ(FillHostMainDir(dir.path() + "/NONE.STD", "/opt/kz/bin/", why), THostMainDirFill::Failed);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/NONE.STD"));
}

// ---- settings ----

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KZ_REGISTRY_DIR", (dir.path() + "/reg").c_str(), 1); }
  void TearDown() override { ::unsetenv("KZ_REGISTRY_DIR"); }
  plat::RegKey Section() {
    plat::RegKey k;
    EXPECT_EQ(k.Create(plat::HKEY_LOCAL_MACHINE, std::string(kKZStartRoot) + "\\" + kKZStartSection), 0u);
    return k;
  }
  TempDir dir{"kzstartreg"};
};

TEST_F(SettingsTest, DefaultsFirstRunAndRoundTrip) {
  EXPECT_FALSE(KZStartKeyExists());
  TKZStartSettings s;
  ASSERT_EQ(ReadKZStartSettings(s), 0u);
  EXPECT_EQ(s, TKZStartSettings{});
  EXPECT_TRUE(s.LoadQOServer && s.LoadQOOnline && s.LoadKZOnline && s.LoadKZEcho);
  EXPECT_FALSE(s.LoadQOUUCP || s.LoadQOSMTP || s.LoadKZTools);
  EXPECT_EQ(s.QoServerDelay, 2);
  EXPECT_EQ(s.QoServerRetry, 5);
  EXPECT_EQ(s.CountDown, 6);
  EXPECT_EQ(s.QOOnlineDelay, 2);
  EXPECT_EQ(s.QoServerTimeout, 30);
  EXPECT_FALSE(KZStartKeyExists());  // reading creates nothing

  TKZStartSettings changed;
  changed.LoadQOServer = false;
  changed.LoadKZTools = true;
  changed.MinQOSMTP = false;
  changed.QoServerRetry = 0;
  changed.CountDown = 12;
  changed.QOOnlineDelay = 9;  // only read: not written
  ASSERT_EQ(WriteKZStartSettings(changed), 0u);
  EXPECT_TRUE(KZStartKeyExists());
  TKZStartSettings back;
  ASSERT_EQ(ReadKZStartSettings(back), 0u);
  changed.QOOnlineDelay = 2;
  EXPECT_EQ(back, changed);

  // The 13 values as the class library's registry INI file writes them.
  plat::RegKey k = Section();
  std::vector<std::string> names;
  ASSERT_EQ(plat::RegValueNames(k.Handle(), &names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"LoadQOServer", "QoServerDelay", "QoServerRetry", "LoadQOOnline",
                                             "MinQOONLINE", "LoadQOUUCP", "MinQOUUCP", "LoadQOSMTP", "MinQOSMTP",
                                             "LoadKZOnline", "LoadKZEcho", "LoadKZTools", "CountDown"}));
  struct Want {
    const char* name;
    const char* text;
  } wants[] = {{"LoadQOServer", "0"}, {"LoadKZTools", "1"}, {"LoadKZEcho", "1"}, {"QoServerRetry", "0"},
               {"CountDown", "12"}};
  for (const auto& want : wants) {
    std::string text;
    uint32_t type = 0;
    ASSERT_EQ(plat::RegGetValue(k.Handle(), want.name, &type, &text), 0u) << want.name;
    EXPECT_EQ(type, uint32_t(plat::REG_SZ)) << want.name;
    EXPECT_EQ(text, want.text) << want.name;
  }
}

// The host server's folders are stored when learned, apart from the 13
// values, which the window writes at its close without them.
TEST_F(SettingsTest, TheHostServersFoldersOutliveTheWindowsSettings) {
  ASSERT_EQ(WriteHostServerFolders("/srv/kz/host/data", "/srv/kz/host/seed.json"), 0u);
  TKZStartSettings s;
  ASSERT_EQ(ReadKZStartSettings(s), 0u);
  EXPECT_EQ(s.QOServerData, "/srv/kz/host/data");
  EXPECT_EQ(s.QOServerSeed, "/srv/kz/host/seed.json");
  TKZStartSettings window;  // as read before they were learned
  window.CountDown = 3;
  ASSERT_EQ(WriteKZStartSettings(window), 0u);
  TKZStartSettings back;
  ASSERT_EQ(ReadKZStartSettings(back), 0u);
  EXPECT_EQ(back.CountDown, 3);
  EXPECT_EQ(back.QOServerData, "/srv/kz/host/data");
  EXPECT_EQ(back.QOServerSeed, "/srv/kz/host/seed.json");
}

TEST_F(SettingsTest, ReadsDwordsOtherCasesAndKeepsDefaultsForBadValues) {
  {
    plat::RegKey k = Section();
    ASSERT_EQ(plat::RegSetString(k.Handle(), "LOADKZECHO", "0"), 0u);
    ASSERT_EQ(plat::RegSetDword(k.Handle(), "QoServerRetry", 9), 0u);
    ASSERT_EQ(plat::RegSetDword(k.Handle(), "LoadQOSMTP", 1), 0u);
    ASSERT_EQ(plat::RegSetString(k.Handle(), "CountDown", "ten"), 0u);
    ASSERT_EQ(plat::RegSetString(k.Handle(), "QoServerDelay", " 7 "), 0u);
    ASSERT_EQ(plat::RegSetString(k.Handle(), "QOOnlineDelay", "4"), 0u);
    ASSERT_EQ(plat::RegSetBinary(k.Handle(), "LoadQOOnline", std::string("\0", 1)), 0u);
  }
  TKZStartSettings s;
  ASSERT_EQ(ReadKZStartSettings(s), 0u);
  EXPECT_FALSE(s.LoadKZEcho);
  EXPECT_EQ(s.QoServerRetry, 9);
  EXPECT_TRUE(s.LoadQOSMTP);
  EXPECT_EQ(s.CountDown, 6);
  EXPECT_EQ(s.QoServerDelay, 7);
  EXPECT_EQ(s.QOOnlineDelay, 4);
  EXPECT_TRUE(s.LoadQOOnline);  // a value of another type keeps the default
}

// The host call limit is read, never written, and only within its range.
TEST_F(SettingsTest, TheHostCallLimitIsTakenOnlyWithinItsRange) {
  struct Case {
    const char* text;
    int32_t secs;
  } cases[] = {{"45", 45}, {"1", 1}, {"600", 600}, {"0", 30}, {"601", 30}, {"-5", 30}, {"soon", 30}, {"", 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    {
      plat::RegKey k = Section();
      ASSERT_EQ(plat::RegSetString(k.Handle(), "QoServerTimeout", c.text), 0u);
    }
    TKZStartSettings s;
    ASSERT_EQ(ReadKZStartSettings(s), 0u);
    EXPECT_EQ(s.QoServerTimeout, c.secs);
    s.QoServerTimeout = 99;
    ASSERT_EQ(WriteKZStartSettings(s), 0u);
    std::string text;
    plat::RegKey k = Section();
    ASSERT_EQ(plat::RegGetString(k.Handle(), "QoServerTimeout", &text), 0u);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(SettingsTest, DamagedRegistryFileIsReportedNotOverwritten) {
  ASSERT_EQ(WriteKZStartSettings(TKZStartSettings{}), 0u);
  const std::string hive = plat::RegHiveFile(plat::HKEY_LOCAL_MACHINE);
  kztest::WriteFile(hive, "this is no registry file\n[unclosed\n");
  TKZStartSettings s;
  EXPECT_NE(ReadKZStartSettings(s), 0u);
  EXPECT_EQ(s, TKZStartSettings{});
  EXPECT_NE(WriteKZStartSettings(s), 0u);
  EXPECT_EQ(ReadFile(hive), "this is no registry file\n[unclosed\n");
}

TEST(EditFieldValue, EmptyOrUnreadableFieldsGiveTheirFallback) {
  struct Case {
    const char* text;
    int32_t fallback, want;
  } cases[] = {{"", 5, 5}, {"", 6, 6}, {"12", 5, 12}, {"0", 5, 0}, {"x1", 5, 5}, {"99999999999", 6, 6}};
  for (const auto& c : cases) EXPECT_EQ(EditFieldValue(c.text, c.fallback), c.want) << '"' << c.text << '"';
}

// ---- log and count-down ----

struct Recorder : TStartupConsole {
  std::vector<std::string> texts;
  std::vector<uint32_t> colors;
  void ConsoleWrite(const std::string& t, uint32_t c, uint32_t) override {
    texts.push_back(t);
    colors.push_back(c);
  }
};

TEST(StartupLog, HeaderLinesAndConsoleWriters) {
  TempDir dir("kzstartlog");
  plat::SetFakeTime(plat::ParseIsoTime("2026-03-01T09:05:07"));
  Recorder r;
  TStartupLog log(dir.path() + "/KZSTART.LOG", &r);
  log.WriteHeader();
  log.ConsoleNote("Note");
  log.ConsoleError("Bad");
  log.ConsoleCount("COUNT DOWN  5\r");
  log.WriteHeader();
  plat::SetFakeTime(std::nullopt);
  EXPECT_EQ(ReadFile(log.LogPath()), "09:05:07 " + std::string(50, '-') +
                                         " 03/01/26\r\n"
                                         "09:05:07 KZSTART v3.0pr\r\n"
                                         "09:05:07 Note\r\n"
                                         "09:05:07 Bad\r\n"
                                         "\r\n"
                                         "09:05:07 " +
                                         std::string(50, '-') + " 03/01/26\r\n09:05:07 KZSTART v3.0pr\r\n");
  EXPECT_EQ(r.texts, (std::vector<std::string>{"09:05:07 Note\r\n", "09:05:07 Bad\r\n", "09:05:07 COUNT DOWN  5\r"}));
  EXPECT_EQ(r.colors, (std::vector<uint32_t>{kNoteColor, kErrorColor, kCountColor}));
}

TEST(StartupLog, UnwritableLogDropsLinesButTheConsoleGoesOn) {
  TempDir dir("kzstartlog");
  Recorder r;
  TStartupLog log(dir.path() + "/no/such/dir/KZSTART.LOG", &r);
  log.ConsoleNote("still shown");
  EXPECT_EQ(r.texts.size(), 1u);
  struct stat st {};
  EXPECT_NE(::stat(log.LogPath().c_str(), &st), 0);
}

TEST(CountDown, TicksDownToZero) {
  TCountDown c;
  c.Restart(3);
  std::string text;
  EXPECT_FALSE(c.Tick(text));
  EXPECT_EQ(text, "COUNT DOWN  2\r");
  EXPECT_FALSE(c.Tick(text));
  EXPECT_TRUE(c.Tick(text));
  EXPECT_EQ(text, "COUNT DOWN  0\r");
  c.Restart(12);
  EXPECT_FALSE(c.Tick(text));
  EXPECT_EQ(text, "COUNT DOWN 11\r");
  // A count-down of 0 starts at the first tick.
  c.Restart(0);
  EXPECT_TRUE(c.Tick(text));
}

}  // namespace

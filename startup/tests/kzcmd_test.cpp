// kzcmd run as a program against test windows in a runtime directory of the
// test's own (XDG_RUNTIME_DIR), so no other program's windows are reached.
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostserver/tests/hosttest.h"
#include "tests/support/kztest.h"

namespace {

// Golden texts are read from the source tree, and the output is compared with them byte for byte,
// so a changed space or line end in the file fails the test.
std::string Golden(const std::string& name) {
  return kztest::ReadFile(std::string(KZ_TEST_SOURCE_DIR) + "/golden/" + name);
}

// Every test has two directories of its own. The first goes through Env() to kzcmd and to the test
// windows alike, which is how they find each other; the second holds one log file for each window
// class. A test starts its windows with Window(), runs kzcmd with Run(), then compares the output,
// the exit code and the message numbers in Log().
class KzCmd : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const { return {{"XDG_RUNTIME_DIR", runtime_.path()}}; }

  hosttest::RunResult Run(std::vector<std::string> args, int timeoutMs = 30000) {
    // The arguments are taken by value, so the program's path can go in front without changing the
    // caller's list, whose last element some tests print afterwards.
    args.insert(args.begin(), std::string(KZ_BIN_DIR) + "/kzcmd");
    return hosttest::RunProgram(args, Env(), timeoutMs);
  }

  // A window of CLASS answering the shutdown query with ANSWER; its messages in Log(CLASS).
  std::unique_ptr<hosttest::Child> Window(const std::string& cls, int answer, int delayMs = 0) {
    // The helper takes its arguments by position: class, answer, log file, delay in milliseconds.
    // It needs the same environment as kzcmd, or kzcmd would find no window.
    auto c = std::make_unique<hosttest::Child>(
        std::vector<std::string>{std::string(KZ_BIN_DIR) + "/startup_helper_receiver", cls, std::to_string(answer),
                                 LogPath(cls), std::to_string(delayMs)},
        Env());
    // Waiting for this line keeps the query from being sent before the window is there to take it.
    // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(c->WaitFor("ready\n", 10000)) << c->Output();
    return c;
  }
  std::string LogPath(const std::string& cls) const { return work_ / (cls + ".log"); }
  std::string Log(const std::string& cls) const {
    // A log that does not exist yet reads as empty, so a test can poll for the first message or
    // check that none came.
    return std::filesystem::exists(LogPath(cls)) ? kztest::ReadFile(LogPath(cls)) : "";
  }

  // The windows are locals of the test bodies, so they are destroyed before these directories are.
  kztest::TempDir runtime_, work_;
};

}  // namespace

TEST_F(KzCmd, UsageAndListTexts) {
  const std::string usage = Golden("kzcmd_usage.txt"), list = Golden("kzcmd_list.txt");
  struct Case {
    std::vector<std::string> args;
    // These references point at the two strings read above, which have to outlive the table.
    const std::string& text;
    int exitCode;
    std::string said = {};  // the line before the text
  } cases[] = {
      {{}, usage, 0},           {{"?"}, usage, 0},           {{"/?"}, usage, 0},       {{"-?"}, usage, 0},
      {{"--help"}, usage, 0},
      {{"/LIST"}, list, 0},     {{"/list"}, list, 0},        {{"/Q", "/LIST"}, list, 0},
      {{"KZECHO"}, usage, 2},   {{"/Q"}, usage, 2},
      // A switch it does not take refuses the line, even beside a command.
      {{"/BOGUS"}, usage, 2, "kzcmd: unknown switch /BOGUS\n"},
      {{"/LIST", "-x"}, usage, 2, "kzcmd: unknown switch -x\n"},
  };
  for (const Case& c : cases) {
    hosttest::RunResult r = Run(c.args);
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.output, c.said + c.text) << shown;
    EXPECT_EQ(r.exitCode, c.exitCode) << shown;
  }
  // The loop only compares the program with the golden list; this fixes the length of the golden
  // list itself at two rows, so a row added to both still fails here.
  EXPECT_EQ(list.size(), std::string("KZONLINE             TKZOnlineControllerForm\n").size() +
                             std::string("KZECHO               TProcessServerForm\n").size());
}

TEST_F(KzCmd, StopAcceptedSendsShutdownNow) {
  auto echo = Window("TProcessServerForm", 1);
  // The name is found whatever its case, and the answer repeats it as it was typed, not as the
  // table has it.
  hosttest::RunResult r = Run({"/STOP", "kzecho"});
  EXPECT_EQ(r.output, "App \"kzecho\" Shutdown = TRUE\n");
  EXPECT_EQ(r.exitCode, 0);
  // The log is read only after the window has ended, so both messages have been written by then.
  EXPECT_EQ(echo->Finish(10000).exitCode, 0) << "the window ends after 0x858";
  EXPECT_EQ(Log("TProcessServerForm"), "0x857\n0x858\n");
}

TEST_F(KzCmd, StopRefusedSendsNothingMore) {
  auto echo = Window("TProcessServerForm", 0);
  hosttest::RunResult r = Run({"/STOP", "KZECHO"});
  EXPECT_EQ(r.output, "App \"KZECHO\" Shutdown = FALSE\n");
  EXPECT_EQ(r.exitCode, 1);
  // The missing 0x858 is the point: a refused query must not be followed by the message that ends
  // the window.
  EXPECT_EQ(Log("TProcessServerForm"), "0x857\n");
  // Any answer other than 1 is a refusal.
  auto online = Window("TKZOnlineControllerForm", 2);
  r = Run({"/STOP", "KZONLINE"});
  EXPECT_EQ(r.output, "App \"KZONLINE\" Shutdown = FALSE\n");
  EXPECT_EQ(Log("TKZOnlineControllerForm"), "0x857\n");
}

TEST_F(KzCmd, StopWithoutOrWithAnUnknownName) {
  // This window would accept, so a wrong name matched to it would show as TRUE and in its log.
  // "KZ" and "ECHO" become "KZ ECHO", with a space, and so do not reach KZECHO.
  auto echo = Window("TProcessServerForm", 1);
  struct Case {
    std::vector<std::string> args;
    const char* output;
  } cases[] = {
      {{"/STOP"}, "App \"\" Shutdown = FALSE\n"},
      {{"/STOP", "/Q"}, ""},
      {{"/STOP", "KZTOOLS"}, "App \"KZTOOLS\" Shutdown = FALSE\n"},
      {{"/STOP", "KZ", "ECHO"}, "App \"KZ ECHO\" Shutdown = FALSE\n"},  // the name's words joined
  };
  for (const Case& c : cases) {
    hosttest::RunResult r = Run(c.args);
    EXPECT_EQ(r.output, c.output) << c.args.back();
    EXPECT_EQ(r.exitCode, 1) << c.args.back();
  }
  EXPECT_EQ(Log("TProcessServerForm"), "") << "no other program was asked";
}

TEST_F(KzCmd, LowerCaseStopOfKzonline) {
  auto online = Window("TKZOnlineControllerForm", 1);
  hosttest::RunResult r = Run({"/stop", "kzonline"});
  EXPECT_EQ(r.output, "App \"kzonline\" Shutdown = TRUE\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Log("TKZOnlineControllerForm"), "0x857\n0x858\n");
}

TEST_F(KzCmd, StopAllInTableOrder) {
  // Nothing runs: both FALSE.
  hosttest::RunResult r = Run({"/STOPALL"});
  // A program that is not running gives the same FALSE as one that refuses, and makes the exit
  // code 1.
  EXPECT_EQ(r.output, "App \"KZONLINE\" Shutdown = FALSE\nApp \"KZECHO\" Shutdown = FALSE\n");
  EXPECT_EQ(r.exitCode, 1);
  // One refuses: exit 1, the other still stopped.
  auto online = Window("TKZOnlineControllerForm", 1);
  auto echo = Window("TProcessServerForm", 0);
  r = Run({"/STOPALL"});
  EXPECT_EQ(r.output, "App \"KZONLINE\" Shutdown = TRUE\nApp \"KZECHO\" Shutdown = FALSE\n");
  EXPECT_EQ(r.exitCode, 1);
  // KZONLINE ends by itself although KZECHO refused: each program is handled on its own answer,
  // and one refusal neither stops nor undoes the others.
  EXPECT_EQ(online->Finish(10000).exitCode, 0);
}

TEST_F(KzCmd, QuietStillSends) {
  auto online = Window("TKZOnlineControllerForm", 1);
  auto echo = Window("TProcessServerForm", 1);
  hosttest::RunResult r = Run({"/STOPALL", "/Q"});
  // Only the text is dropped by /Q; the exit code still carries the result.
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Log("TKZOnlineControllerForm"), "0x857\n0x858\n");
  EXPECT_EQ(Log("TProcessServerForm"), "0x857\n0x858\n");
}

TEST_F(KzCmd, WaitsForALateAnswerBeyondTenSeconds) {
  // The data processor answers only when its run ends.
  auto echo = Window("TProcessServerForm", 1, 10500);
  // The answer comes after 10.5 seconds, so the limit for the whole run is raised from the usual
  // 30 seconds to 60 to leave room on a slow machine.
  hosttest::RunResult r = Run({"/STOP", "KZECHO"}, 60000);
  EXPECT_EQ(r.output, "App \"KZECHO\" Shutdown = TRUE\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Log("TProcessServerForm"), "0x857\n0x858\n");
}

TEST_F(KzCmd, AWindowThatEndsWithoutAnAnswerIsARefusal) {
  auto echo = Window("TProcessServerForm", 1, 20000);
  // Started as a child instead of through Run(), which returns only at the end: the window has to
  // be killed while kzcmd is waiting for it.
  hosttest::Child kzcmd({std::string(KZ_BIN_DIR) + "/kzcmd", "/STOP", "KZECHO"}, Env());
  // Polls up to 500 times 10 ms, about five seconds, until the query has arrived. Killing the
  // window earlier would test a program that is not running instead of one that dies while asked.
  for (int i = 0; i < 500 && Log("TProcessServerForm").empty(); ++i) usleep(10000);
  ASSERT_EQ(Log("TProcessServerForm"), "0x857\n");
  echo->Kill();
  // The window would have answered after 20 seconds. Ending within 10 seconds of the kill shows
  // that kzcmd notices the lost window and does not sit out the delay.
  hosttest::RunResult r = kzcmd.Finish(10000);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("App \"KZECHO\" Shutdown = FALSE\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("kzcmd: KZECHO: no answer to the shutdown query"), std::string::npos) << r.output;
}

TEST_F(KzCmd, ARefusedRuntimeDirectoryIsSaid) {
  // Open to others, the directory of window sockets is not trusted.
  ASSERT_EQ(mkdir((runtime_ / "kz").c_str(), 0755), 0);
  // The mode given to mkdir is reduced by the umask, so chmod sets the open mode for certain.
  ASSERT_EQ(chmod((runtime_ / "kz").c_str(), 0755), 0);
  hosttest::RunResult r = Run({"/STOP", "KZECHO"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("App \"KZECHO\" Shutdown = FALSE\n"), std::string::npos) << r.output;
  // The message is checked in two pieces because the path between them differs from run to run.
  EXPECT_NE(r.output.find("kzcmd: KZECHO: the runtime directory "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("is refused"), std::string::npos) << r.output;
}

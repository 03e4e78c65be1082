// StartProgram (waited and detached starts) and the private temporary directory.
#include "common/progstart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/execlib.h"
#include "common/tests/test_util.h"
#include "platform/lasterror.h"

namespace fs = std::filesystem;

namespace {

// A script in a tool directory of the test's own, found by name.
class ProgStart : public ::testing::Test {
 protected:
  void SetUp() override { SetToolDir(tools.path()); }
  void TearDown() override { SetToolDir(""); }
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = tools / name;
    kztest::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Waits (tens of seconds at most) until FILE exists and holds a whole line.
  static std::string WaitForFile(const std::string& file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      const std::string s = kztest::ReadFile(file);
      if (!s.empty() && s.back() == '\n') return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }
  kztest::TempDir tools{"kzpstools"};
  kztest::TempDir work{"kzpswork"};
};

TEST_F(ProgStart, WaitedStartGivesTheExitCodeAndKeepsEveryParameterWhole) {
  const std::string out = work / "args.txt";
  Script("recorder", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$OUT\"; pwd >> \"$OUT\"; exit 7\n");
  setenv("OUT", out.c_str(), 1);
  TProgramHandle h = StartProgram("recorder", {"a b", "$HOME;rm x", ""}, false, 1, work.path());
  unsetenv("OUT");
  ASSERT_TRUE(h.Started()) << h.StartError();
  EXPECT_EQ(plat::GetLastError(), 0u);
  int code = -1;
  ASSERT_TRUE(h.Wait(-1));
  ASSERT_TRUE(h.GetExitCode(code));
  EXPECT_EQ(code, 7);
  EXPECT_EQ(kztest::ReadFile(out), "[a b][$HOME;rm x][]" + fs::canonical(work.path()).string() + "\n");
}

TEST_F(ProgStart, AMissingProgramIsAStartErrorAndNoHandle) {
  for (const bool detached : {false, true}) {
    TProgramHandle h = StartProgram("no-such-program-here", {}, detached, 1);
    EXPECT_FALSE(h.Started());
    EXPECT_EQ(h.StartError(), 2u);
    EXPECT_EQ(plat::GetLastError(), 2u);
    int code = 0;
    EXPECT_FALSE(h.GetExitCode(code));
    EXPECT_FALSE(h.Wait(0));
  }
  EXPECT_EQ(StartErrorText(2).rfind("error 2 (", 0), 0u) << StartErrorText(2);
  // A file that is no program is not started either.
  kztest::WriteFile(tools / "plain", "not a program");
  EXPECT_FALSE(StartProgram(tools / "plain", {}, false, 1).Started());
}

// A detached program gets a session of its own and /dev/null as its input,
// and goes on after its handle is gone.
TEST_F(ProgStart, DetachedProgramRunsInItsOwnSessionAndOutlivesItsHandle) {
  const std::string out = work / "detached.txt";
  const std::string release = work / "release";
  Script("lonely",
         "ps -o sid= -p $$ > \"$1.sid\"; readlink /proc/$$/fd/0 > \"$1.in\"\n"
         "while [ ! -e \"$2\" ]; do sleep 0.05; done\necho done > \"$1\"\n");
  int pid = 0;
  {
    TProgramHandle h = StartProgram("lonely", {out, release}, true, 1);
    ASSERT_TRUE(h.Started()) << h.StartError();
    pid = h.Pid();
  }
  // The handle is gone: the program still runs and ends when told.
  EXPECT_EQ(::kill(pid, 0), 0);
  kztest::WriteFile(release, "");
  EXPECT_EQ(WaitForFile(out), "done\n");
  EXPECT_EQ(std::stoi(WaitForFile(out + ".sid")), pid);  // it leads its own session
  EXPECT_EQ(WaitForFile(out + ".in"), "/dev/null\n");
  // Reaped in the background: no zombie stays once it ended.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(pid, 0), 0);
}

// A directory left by a run that was killed (nobody holds its lock) is
// removed by the next run's sweep; a living run's, other stems and other
// names stay.
TEST(PrivateTemp, DirectoriesOfDeadRunsAreSweptLiveOnesStay) {
  kztest::TempDir base{"kzptsweep"};
  std::optional<std::string> oldTemp;
  if (const char* v = getenv("TEMP")) oldTemp = v;
  setenv("TEMP", base.path().c_str(), 1);
  {
    TPrivateTempDir live;
    ASSERT_TRUE(live.Create("kzt"));
    kztest::WriteFile(live.File("data"), "in use");
    fs::create_directories(base / "kzt.Dead01/sub");
    kztest::WriteFile(base / "kzt.Dead01/sub/big", std::string(1000, 'x'));
    fs::create_directories(base / "kzt.notsix7");
    fs::create_directories(base / "other.Dead02");
    EXPECT_EQ(TPrivateTempDir::RemoveDeadDirs("kzt"), 1);
    EXPECT_FALSE(fs::exists(base / "kzt.Dead01"));
    EXPECT_TRUE(fs::exists(live.File("data")));
    EXPECT_TRUE(fs::exists(base / "kzt.notsix7"));
    EXPECT_TRUE(fs::exists(base / "other.Dead02"));
    // A process holding its directory keeps it until it ends.
    const pid_t child = ::fork();
    if (child == 0) {
      TPrivateTempDir mine;
      if (!mine.Create("kzt")) std::_Exit(1);
      kztest::WriteFile(base / "childdir.tmp", mine.Path());
      fs::rename(base / "childdir.tmp", base / "childdir");
      ::pause();
      std::_Exit(0);
    }
    ASSERT_GT(child, 0);
    while (!fs::exists(base / "childdir")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string childDir = kztest::ReadFile(base / "childdir");
    EXPECT_EQ(TPrivateTempDir::RemoveDeadDirs("kzt"), 0);
    EXPECT_TRUE(fs::exists(childDir));
    ::kill(child, SIGKILL);
    int st = 0;
    ::waitpid(child, &st, 0);
    EXPECT_EQ(TPrivateTempDir::RemoveDeadDirs("kzt"), 1);
    EXPECT_FALSE(fs::exists(childDir));
    EXPECT_TRUE(fs::exists(live.File("data")));
  }
  if (oldTemp) setenv("TEMP", oldTemp->c_str(), 1);
  else unsetenv("TEMP");
}

TEST(PrivateTemp, MadeOwnerOnlyInTempAndRemovedWithItsContents) {
  kztest::TempDir base{"kzptbase"};
  std::optional<std::string> oldTemp, oldTmpdir;
  if (const char* v = getenv("TEMP")) oldTemp = v;
  if (const char* v = getenv("TMPDIR")) oldTmpdir = v;
  setenv("TEMP", base.path().c_str(), 1);
  std::string first;
  {
    TPrivateTempDir d;
    ASSERT_TRUE(d.Create("kzt"));
    first = d.Path();
    EXPECT_EQ(first.rfind(base.path() + "/kzt.", 0), 0u) << first;
    EXPECT_EQ(first.back(), '/');
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    TPrivateTempDir other;
    ASSERT_TRUE(other.Create("kzt"));
    EXPECT_NE(other.Path(), first);
    fs::create_directories(d.File("sub"));
    kztest::WriteFile(d.File("sub/x"), "x");
    kztest::WriteFile(d.File("MAIL.TXT"), "m");
  }
  EXPECT_FALSE(fs::exists(first));
  // Without TEMP, TMPDIR is taken.
  unsetenv("TEMP");
  setenv("TMPDIR", base.path().c_str(), 1);
  EXPECT_EQ(TempBaseDir(), base.path());
  // A base that cannot hold it says why.
  setenv("TEMP", (base / "missing").c_str(), 1);
  TPrivateTempDir bad;
  std::string why;
  EXPECT_FALSE(bad.Create("kzt", &why));
  EXPECT_NE(why.find("missing"), std::string::npos) << why;
  EXPECT_EQ(bad.Path(), "");
  if (oldTemp) setenv("TEMP", oldTemp->c_str(), 1);
  else unsetenv("TEMP");
  if (oldTmpdir) setenv("TMPDIR", oldTmpdir->c_str(), 1);
  else unsetenv("TMPDIR");
}

}  // namespace

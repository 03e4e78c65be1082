// StartProgram (waited and detached starts) and the private temporary directory.
#include "common/progstart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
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

// An environment variable set for the scope; its old value (or its absence)
// is put back however the test ends.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* v = getenv(name)) old_ = v;
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A child that holds a private temporary directory of its own until it is
// killed; the child is killed and reaped however the test ends.
class DirHoldingChild {
 public:
  ~DirHoldingChild() { Kill(); }
  // Forks the child; false when it could not be started or did not name its
  // directory within 30 s (a loaded machine), or died first.
  bool Start(const char* stem, std::string& dir, std::string& why) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return why = "no pipe", false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      TPrivateTempDir mine;
      if (!mine.Create(stem)) std::_Exit(1);
      const std::string path = mine.Path() + "\n";
      if (::write(fds[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) std::_Exit(1);
      ::pause();
      std::_Exit(0);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return why = "fork failed", false;
    }
    // The child writes its line once it holds the directory; an end of file
    // first means it died.
    std::string line;
    char buf[512];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      struct pollfd p {fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        why = "the child did not name its directory within 30 s";
        break;
      }
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) {
        why = "the child ended before it held a directory";
        break;
      }
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (line.find('\n') == std::string::npos) return false;
    dir = line.substr(0, line.find('\n'));
    return true;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A directory left by a run that was killed (nobody holds its lock) is
// removed by the next run's sweep; a living run's, other stems and other
// names stay.
TEST(PrivateTemp, DirectoriesOfDeadRunsAreSweptLiveOnesStay) {
  kztest::TempDir base{"kzptsweep"};
  EnvGuard temp("TEMP", base.path());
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
  DirHoldingChild child;
  std::string childDir, why;
  ASSERT_TRUE(child.Start("kzt", childDir, why)) << why;
  EXPECT_EQ(TPrivateTempDir::RemoveDeadDirs("kzt"), 0);
  EXPECT_TRUE(fs::exists(childDir));
  child.Kill();
  EXPECT_EQ(TPrivateTempDir::RemoveDeadDirs("kzt"), 1);
  EXPECT_FALSE(fs::exists(childDir));
  EXPECT_TRUE(fs::exists(live.File("data")));
}

TEST(PrivateTemp, MadeOwnerOnlyInTempAndRemovedWithItsContents) {
  kztest::TempDir base{"kzptbase"};
  EnvGuard temp("TEMP", base.path()), tmpdir("TMPDIR", base.path());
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
  EXPECT_EQ(TempBaseDir(), base.path());
  // A base that cannot hold it says why.
  setenv("TEMP", (base / "missing").c_str(), 1);
  TPrivateTempDir bad;
  std::string why;
  EXPECT_FALSE(bad.Create("kzt", &why));
  EXPECT_NE(why.find("missing"), std::string::npos) << why;
  EXPECT_EQ(bad.Path(), "");
}

}  // namespace

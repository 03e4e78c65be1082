#include "startup/proclist.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/kztest.h"

namespace {

// A copy of /bin/sleep under NAME in DIR, running until the object goes.
class NamedSleeper {
 public:
  NamedSleeper(const std::string& dir, const std::string& name, std::vector<std::string> prefix = {},
               const std::string& workDir = "") {
    path_ = dir + "/" + name;
    std::filesystem::copy_file("/bin/sleep", path_, std::filesystem::copy_options::overwrite_existing);
    chmod(path_.c_str(), 0755);
    std::vector<std::string> argv = prefix;
    argv.push_back(path_);
    argv.push_back("600");
    plat::SpawnOptions options;
    options.workDir = workDir;
    EXPECT_EQ(proc_.Start(argv, options), 0u) << path_;
  }
  ~NamedSleeper() { Stop(); }
  void Stop() {
    if (proc_.Started() && !proc_.Ended()) {
      proc_.Kill(true);
      proc_.Wait(10000);
    }
  }
  pid_t Pid() const { return proc_.Pid(); }

 private:
  std::string path_;
  plat::Process proc_;
};

// Waits until the snapshot shows a process PID (its exec is done once its
// executable is the copy, not the starter).
bool WaitForName(pid_t pid, const std::string& name) {
  for (int i = 0; i < 500; ++i) {
    TProcessMonitor m;
    for (auto& e : m.Entries())
      if (e.pid == pid && e.name == name) return true;
    usleep(10000);
  }
  return false;
}

// pgrep's answer for this user on the name cut at its first ".".
bool PgrepFinds(const std::string& name) {
  std::string cut = name.substr(0, name.find('.'));
  if (cut.empty()) return false;  // pgrep refuses an empty pattern
  int code = -1;
  std::string out;
  EXPECT_EQ(plat::RunAndWait({"/usr/bin/pgrep", "-i", "-x", "-u", std::to_string(geteuid()), cut}, {}, 10000,
                             &code, &out),
            0u);
  return code == 0;
}

}  // namespace

TEST(ProcessList, NamesAreCutAtTheFirstDotAndComparedWithoutCase) {
  TProcessMonitor m({{10, "KzEcho", ""}, {11, "my", ""}, {12, "python3.11", ""}, {13, "qoonline", ""}});
  struct Case {
    const char* name;
    bool running;
    const char* found;
  } cases[] = {
      {"kzecho.exe", true, "KzEcho"},     {"KZECHO.EXE", true, "KzEcho"},   {"KzEcho", true, "KzEcho"},
      {"MY.PROG.EXE", true, "my"},        {"python3", true, "python3.11"},  {"QOONLINE.EXE", true, "qoonline"},
      {"", false, ""},                    {".EXE", false, ""},              {"kzech", false, ""},
      {"kzechoo.exe", false, ""},         {"prog.exe", false, ""},
  };
  for (const Case& c : cases) {
    TProcessMonitor fresh = m;
    EXPECT_EQ(fresh.IsRunning(c.name), c.running) << c.name;
    EXPECT_EQ(fresh.CurrentName(), c.found) << c.name;
  }
}

TEST(ProcessList, RunningCopiesAreFoundAndEndedOnesAreNot) {
  kztest::TempDir dir;
  const std::string gone = "Kq" + std::to_string(getpid());
  NamedSleeper echo(dir.path(), "KzEcho"), my(dir.path(), "My"), other(dir.path(), gone);
  ASSERT_TRUE(WaitForName(echo.Pid(), "KzEcho"));
  ASSERT_TRUE(WaitForName(my.Pid(), "My"));
  ASSERT_TRUE(WaitForName(other.Pid(), gone));
  for (const char* name : {"kzecho.exe", "KZECHO.EXE", "KzEcho", "MY.PROG.EXE"}) {
    EXPECT_TRUE(IsProgramRunning(name)) << name;
  }
  EXPECT_TRUE(IsProgramRunning(gone + ".EXE"));
  EXPECT_FALSE(IsProgramRunning(""));
  // Every question takes a new snapshot: once the program ended it is gone.
  other.Stop();
  EXPECT_FALSE(IsProgramRunning(gone + ".EXE"));

  // The same answers as pgrep for this user, on names running and not.
  const std::vector<std::string> names = {"KzEcho",        "kzecho.exe", "My",         "MY.PROG.EXE",
                                          "startup_tests", gone,         "nx" + gone};
  for (const std::string& name : names) EXPECT_EQ(IsProgramRunning(name), PgrepFinds(name)) << name;
}

// A program counts for an installation when it runs from that installation's
// root (its working directory): another root's copy of the same program does
// not, whatever way the root's path is written.
TEST(ProcessList, ACopyCountsOnlyForTheRootItRunsFrom) {
  kztest::TempDir dir;
  const std::string root = dir.path() + "/root one", other = dir.path() + "/root two";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(other);
  std::filesystem::create_directory_symlink(root, dir.path() + "/link");
  const std::string name = "Kr" + std::to_string(getpid());
  std::filesystem::create_directories(dir.path() + "/bin1");
  std::filesystem::create_directories(dir.path() + "/bin2");
  NamedSleeper theirs(dir.path() + "/bin1", name, {}, other);
  ASSERT_TRUE(WaitForName(theirs.Pid(), name));
  EXPECT_TRUE(IsProgramRunning(name));
  EXPECT_TRUE(IsProgramRunning(name, other));
  EXPECT_FALSE(IsProgramRunning(name, root));
  EXPECT_FALSE(IsProgramRunning(name, dir.path() + "/link/"));
  NamedSleeper mine(dir.path() + "/bin2", name, {}, root);
  ASSERT_TRUE(WaitForName(mine.Pid(), name));
  EXPECT_TRUE(IsProgramRunning(name + ".EXE", root));
  EXPECT_TRUE(IsProgramRunning(name + ".EXE", dir.path() + "/link/"));
  theirs.Stop();
  EXPECT_FALSE(IsProgramRunning(name, other));
  EXPECT_TRUE(IsProgramRunning(name, root));
}

// What a running program was started with, blanks and empty arguments kept;
// nothing for a process that ended.
TEST(ProcessList, ACommandLineIsReadArgumentByArgument) {
  kztest::TempDir dir;
  const std::string name = "Ka" + std::to_string(getpid());
  plat::Process p;
  const std::string path = dir.path() + "/" + name;
  std::filesystem::copy_file("/bin/sh", path);
  ::chmod(path.c_str(), 0755);
  // A loop, not one command: a shell may exec its last simple command and so
  // become another program with another command line.
  const std::vector<std::string> argv{path, "-c", "while :; do sleep 1; done", "x", "", "two words"};
  ASSERT_EQ(p.Start(argv), 0u);
  ASSERT_TRUE(WaitForName(p.Pid(), name));
  // The kernel gives the process its new name during the exec a moment before
  // it lays out the new command line: wait for that too.
  std::vector<std::string> got;
  for (int i = 0; i < 500 && (got = CommandLineOf(p.Pid())).empty(); ++i) usleep(10000);
  EXPECT_EQ(got, argv);
  p.Kill(true);
  p.Wait(10000);
  EXPECT_TRUE(CommandLineOf(p.Pid()).empty());
}

TEST(ProcessList, AnotherUsersProcessDoesNotCount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  // A directory the other user may enter, for the program copy.
  kztest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string name = "Ko" + std::to_string(getpid());
  NamedSleeper theirs(dir.path(), name,
                      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  // Seen by pgrep for that user, so it does run.
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    int code = -1;
    std::string out;
    plat::RunAndWait({"/usr/bin/pgrep", "-x", "-u", "65534", name}, {}, 10000, &code, &out);
    seen = code == 0;
    if (!seen) usleep(10000);
  }
  ASSERT_TRUE(seen);
  EXPECT_FALSE(IsProgramRunning(name));
  EXPECT_FALSE(PgrepFinds(name));
  // The same name under this user counts.
  kztest::TempDir myDir;
  NamedSleeper mine(myDir.path(), name);
  ASSERT_TRUE(WaitForName(mine.Pid(), name));
  EXPECT_TRUE(IsProgramRunning(name + ".EXE"));
}

// One server per data folder: the lock a server holds on its folder, a second
// server refused before it touches anything, and the folder of a killed server
// taken by the next start.
#include "hostserver/datalock.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "hostclient/qopassword.h"
#include "hostserver/tests/hosttest.h"

using namespace hosttest;

namespace {

std::string Bin(const char* name) { return std::string(KZ_BIN_DIR) + "/" + name; }

// Everything below DIR: relative path -> kind, mode, size, last changes in ns
// and, for a file, a hash of its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir, const std::string& below = "") {
  std::map<std::string, std::string> out;
  DIR* d = ::opendir((dir + below).c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = below + "/" + name;
    struct stat st {};
    if (::lstat((dir + rel).c_str(), &st) != 0) continue;
    std::string& v = out[rel];
    v = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
        "." + std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
        std::to_string(st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) v += " bytes " + std::to_string(std::hash<std::string>{}(kztest::ReadFile(dir + rel)));
    if (S_ISDIR(st.st_mode)) out.merge(Snapshot(dir, rel));
  }
  ::closedir(d);
  return out;
}

std::vector<std::string> ServerArgs(const std::string& data, const std::string& seed = "") {
  std::vector<std::string> a = {Bin("qoserver"), "--data", data, "--port", "0", "--discovery-port", "0",
                                "--local-endpoint", "", "--name", "locktest"};
  if (!seed.empty()) a.insert(a.end(), {"--seed", seed});
  return a;
}

// Waits until the child PID has stopped (every thread of it).
bool WaitStopped(pid_t pid) {
  int st = 0;
  return ::waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st);
}

// The lock file as a server leaves it, and what stands in its place refused
// without being followed, waited on or changed.
TEST(DataFolderLock, TakesAPrivateLockFileAndRefusesWhatIsNoPlainFile) {
  const std::string dir = MakeTempDir();
  const std::string lock = qohost::DataLockPath(dir);
  {
    const mode_t old = ::umask(0);
    qohost::DataFolderLock hold;
    pid_t holder = -1;
    std::string error;
    EXPECT_EQ(hold.Take(dir, &holder, &error), qohost::DataFolderLock::Result::Taken) << error;
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(kztest::ReadFile(lock), std::to_string(::getpid()) + "\n");
    // Another handle, of this process too, is refused and told the holder.
    qohost::DataFolderLock second;
    EXPECT_EQ(second.Take(dir, &holder, &error), qohost::DataFolderLock::Result::HeldByOther);
    EXPECT_EQ(holder, ::getpid());
    EXPECT_EQ(qohost::LookAtDataFolder(dir, &holder, &error), qohost::DataFolderLook::Held) << error;
    EXPECT_EQ(holder, ::getpid());
  }
  // Released with the handle; the file stays, and a look does not take it.
  pid_t holder = -1;
  std::string error;
  EXPECT_EQ(qohost::LookAtDataFolder(dir, &holder, &error), qohost::DataFolderLook::Free) << error;
  EXPECT_EQ(holder, 0);
  // A lock file left open to others is closed to them by the next holder.
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  {
    qohost::DataFolderLock hold;
    EXPECT_EQ(hold.Take(dir, &holder, &error), qohost::DataFolderLock::Result::Taken) << error;
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A folder never held has nothing to look at.
  const std::string fresh = MakeTempDir();
  EXPECT_EQ(qohost::LookAtDataFolder(fresh, &holder, &error), qohost::DataFolderLook::Free) << error;
  struct stat none {};
  EXPECT_NE(::lstat(qohost::DataLockPath(fresh).c_str(), &none), 0);

  struct Case {
    const char* what;
    std::function<void(const std::string& path)> plant;
  } cases[] = {
      {"a link to another file",
       [&](const std::string& p) { ASSERT_EQ(::symlink((dir + "/target").c_str(), p.c_str()), 0); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
  };
  WriteFile(dir + "/target", "keep\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string planted = MakeTempDir();
    ASSERT_NO_FATAL_FAILURE(c.plant(qohost::DataLockPath(planted)));
    qohost::DataFolderLock hold;
    error.clear();
    EXPECT_EQ(hold.Take(planted, &holder, &error), qohost::DataFolderLock::Result::Failed);
    EXPECT_NE(error.find(qohost::DataLockPath(planted)), std::string::npos) << error;
    error.clear();
    EXPECT_EQ(qohost::LookAtDataFolder(planted, &holder, &error), qohost::DataFolderLook::Failed);
    EXPECT_NE(error.find(qohost::DataLockPath(planted)), std::string::npos) << error;
  }
  EXPECT_EQ(kztest::ReadFile(dir + "/target"), "keep\n");
}

// A server that runs but does not answer (stopped here) keeps its folder: a
// second server on it ends at once with the holder's pid, having opened,
// made and changed nothing there, and the first one serves on when it goes on.
TEST(DataFolderLock, ASecondServerOnAHeldFolderIsRefusedAndTouchesNothing) {
  UseStandardDiscovery();
  const std::string dir = MakeTempDir();
  WriteFile(dir + "/seed.json", StandardSeed(dir, qopw::HashPassword14(std::string("oldpass"))));
  std::unique_ptr<Child> first;
  ServerPorts ports;
  std::string why;
  ASSERT_TRUE(StartServerProgram(ServerArgs(dir + "/h", dir + "/seed.json"), &first, &ports, &why)) << why;
  ASSERT_EQ(::kill(first->Pid(), SIGSTOP), 0);
  ASSERT_TRUE(WaitStopped(first->Pid()));
  const auto before = Snapshot(dir + "/h");
  ASSERT_TRUE(before.count("/host.db") && before.count("/qoserver.lock")) << before.size();

  // Without the seed and with it: neither opens nor loads anything.
  for (const std::string& seed : {std::string(), dir + "/seed.json"}) {
    SCOPED_TRACE(seed);
    const RunResult second = RunProgram(ServerArgs(dir + "/h", seed), {}, 20000);
    EXPECT_EQ(second.exitCode, 1) << second.output;
    EXPECT_NE(second.output.find("cannot start: the data directory " + dir + "/h is held by another server (pid " +
                                 std::to_string(first->Pid()) + "); nothing in it was touched"),
              std::string::npos)
        << second.output;
    EXPECT_EQ(second.output.find("listening"), std::string::npos) << second.output;
    EXPECT_EQ(Snapshot(dir + "/h"), before);
  }

  ASSERT_EQ(::kill(first->Pid(), SIGCONT), 0);
  const RunResult ping = RunProgram({Bin("qohost"), "ping"},
                                    {{"BrakkenServer", "locktest"},
                                     {"BrakkenServerIP", "127.0.0.1"},
                                     {"KZ_DISCOVERY_PORT", ports.discovery}});
  EXPECT_EQ(ping.exitCode, 0) << ping.output;
  first->Term();
  EXPECT_EQ(first->Finish(20000).exitCode, 0);
}

// The lock ends with the process that held it: a server killed outright
// leaves its folder to the next start, which serves the same host.
TEST(DataFolderLock, AKilledServersFolderIsTakenByTheNextStart) {
  UseStandardDiscovery();
  const std::string dir = MakeTempDir();
  WriteFile(dir + "/seed.json", StandardSeed(dir, qopw::HashPassword14(std::string("oldpass"))));
  std::unique_ptr<Child> first;
  ServerPorts ports;
  std::string why;
  ASSERT_TRUE(StartServerProgram(ServerArgs(dir + "/h", dir + "/seed.json"), &first, &ports, &why)) << why;
  const pid_t firstPid = first->Pid();
  first->Kill();
  first->Finish(20000);

  pid_t holder = -1;
  EXPECT_EQ(qohost::LookAtDataFolder(dir + "/h", &holder, &why), qohost::DataFolderLook::Free) << why;
  EXPECT_EQ(kztest::ReadFile(qohost::DataLockPath(dir + "/h")), std::to_string(firstPid) + "\n");

  std::unique_ptr<Child> next;
  ASSERT_TRUE(StartServerProgram(ServerArgs(dir + "/h"), &next, &ports, &why)) << why;
  EXPECT_EQ(qohost::LookAtDataFolder(dir + "/h", &holder, &why), qohost::DataFolderLook::Held) << why;
  EXPECT_EQ(holder, next->Pid());
  const RunResult ping = RunProgram({Bin("qohost"), "ping"},
                                    {{"BrakkenServer", "locktest"},
                                     {"BrakkenServerIP", "127.0.0.1"},
                                     {"KZ_DISCOVERY_PORT", ports.discovery}});
  EXPECT_EQ(ping.exitCode, 0) << ping.output;
  EXPECT_NE(ping.output.find("system \"Tarnhaven test\""), std::string::npos) << ping.output;
  next->Term();
  EXPECT_EQ(next->Finish(20000).exitCode, 0);
}

}  // namespace

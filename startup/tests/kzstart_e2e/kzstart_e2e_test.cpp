// kzstart as an installation runs it, offscreen: kzinit's ROOT as the current
// directory, a host directory holding the host's server (on loopback with
// ports of its own) and the online program, the host's data folder with its
// seed beside them, the registry with the host directory and the system
// secret and no start-up settings yet, and one front-end node whose port is a
// pseudo-terminal of a standalone virtual modem, so that KZONLINE finds a line.
//
// Everything the run starts is found again by its working directory below
// this test's directory and stopped by its process id.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/cfglib.h"
#include "common/hosthome.h"
#include "hostserver/tests/hosttest.h"
#include "platform/registry.h"
#include "startup/kzstartrun.h"
#include "tests/support/kztest.h"

namespace {

namespace fs = std::filesystem;

// The environment variables this test points into its own directory.
const char* const kEnvNames[] = {"KZ_REGISTRY_DIR", "KZ_RPC_DIR",       "XDG_RUNTIME_DIR",   "BrakkenServer",
                                 "BrakkenServerIP", "KZ_DISCOVERY_PORT", "QT_QPA_PLATFORM",   "KZ_TEST_DIALOGS",
                                 "KZ_TEST_SHOTS",   "KZ_TEST_ANSWERS",   "KZ_LIB_DIR"};

struct RunResult {
  int exitCode = -1;
  bool timedOut = false;
  std::string output;
};

// Runs ARGV in DIR with this process's environment, its output into OUTFILE
// (the programs it starts outlive it and keep their inherited output open, so
// a pipe would never end). Waits for ARGV[0] alone.
RunResult RunIn(const std::string& dir, const std::vector<std::string>& argv, const std::string& outFile,
                int timeoutMs) {
  RunResult r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<std::string> args = argv;
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.output = "spawn failed: " + std::string(std::strerror(rc));
    return r;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int st = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      r.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!r.timedOut && WIFEXITED(st)) r.exitCode = WEXITSTATUS(st);
  r.output = kztest::ReadFile(outFile);
  return r;
}

// This user's live processes whose working directory lies below DIR (or, with
// OUTSIDE, does not): program file name -> pid.
std::multimap<std::string, pid_t> ProcessesBelow(const std::string& dir, bool outside = false) {
  std::multimap<std::string, pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* endp = nullptr;
    const long pid = std::strtol(e->d_name, &endp, 10);
    if (pid <= 0 || *endp) continue;
    const std::string base = "/proc/" + std::string(e->d_name);
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    std::error_code ec;
    const fs::path cwd = fs::read_symlink(base + "/cwd", ec);
    if (ec || (cwd.string().rfind(dir + "/", 0) == 0) == outside) continue;
    const fs::path exe = fs::read_symlink(base + "/exe", ec);
    if (ec) continue;
    out.emplace(exe.filename().string(), pid_t(pid));
  }
  ::closedir(d);
  return out;
}

// "pgrep -u THIS-USER -x NAME" finds something.
bool PgrepFinds(const std::string& name) {
  const std::string cmd = "pgrep -u " + std::to_string(::getuid()) + " -x " + name + " >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// The log's lines without their time stamps.
std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find("\r\n", at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    out.push_back(line.size() >= 9 ? line.substr(9) : line);
    at = nl + 2;
  }
  return out;
}

class KzstartE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kEnvNames)
      if (const char* v = std::getenv(n)) saved_[n] = v;
    dir_ = hosttest::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    host_ = dir_ + "/host";
    root_ = dir_ + "/kz";
    fs::create_directories(host_);
    fs::create_directories(dir_ + "/shots");
    fs::create_directories(dir_ + "/run");
    ::chmod((dir_ + "/run").c_str(), 0700);
    ::setenv("KZ_REGISTRY_DIR", (dir_ + "/reg").c_str(), 1);
    ::setenv("KZ_RPC_DIR", (dir_ + "/rpc").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("KZ_TEST_DIALOGS", (dir_ + "/dialogs.txt").c_str(), 1);
    ::setenv("KZ_TEST_SHOTS", (dir_ + "/shots").c_str(), 1);
    ::unsetenv("KZ_TEST_ANSWERS");
    // KZONLINE's dialog library is built into the library directory.
    ::setenv("KZ_LIB_DIR", KZ_BIN_DIR "/../lib", 1);

    // kzstart starts no program that this user runs already, so another
    // test's copy would stand in for ours: the runs get a process list of
    // their own (a PID namespace) where the system allows one.
    isolated_ = std::system("unshare -r -p -f --mount-proc true >/dev/null 2>&1") == 0;
    if (!isolated_) {
      std::string others;
      for (int i = 0; i < 600; ++i) {
        others.clear();
        for (const auto& [name, pid] : ProcessesBelow(dir_, true))
          if (name == "qoonline" || name == "kzecho" || name == "kzonline")
            others += " " + name + "/" + std::to_string(pid);
        if (others.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!others.empty())
        GTEST_SKIP() << "no PID namespace, and this user runs the suite's programs elsewhere:" << others;
    }

    // The host: its server (ports of its own on loopback), its seed and the
    // online program, as the host's installation holds them.
    hosttest::Udp probe;
    const int discovery = ntohs(probe.self.sin_port);
    ::close(probe.fd);
    probe.fd = -1;
    const std::string name = "kzstart" + std::to_string(::getpid() % 100000);
    ::setenv("BrakkenServer", name.c_str(), 1);
    ::setenv("BrakkenServerIP", "127.0.0.1", 1);
    ::setenv("KZ_DISCOVERY_PORT", std::to_string(discovery).c_str(), 1);
    hosttest::SetRegistryText("UpdWaitSecs", "1");
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    kztest::WriteFile(host_ + "/secret.txt", "tarn-secret\n");
    kztest::WriteFile(host_ + "/seed.json", R"({
  "system": {"name": "Tarnhaven test", "sysop": "Sys Op", "secret_file": "secret.txt"},
  "users": [{"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"},
            {"id": 7, "name": "Z!KZ Z!LASTREAD", "password": "scan-only"}],
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 0, "name": "General", "mail_type": 0, "group": 0},
                  {"number": 1, "name": "Fido Netmail", "mail_type": 3, "group": 0}],
  "modem_profiles": [{"name": "VMODEM", "speed": 38400, "answer_mode": 0, "option52": 0, "option84": 0,
                      "init": "ATE0V1|", "answer": "ATA|", "offhook": "ATH1|", "command408": "CONNECT",
                      "reset": "ATZ|"}],
  "nodes": [{"number": 1, "name": "Mailer line", "flags": 32, "modem_profile": "VMODEM", "computer": "",
             "port": "modem1"}]
}
)");
    kztest::WriteFile(host_ + "/qoserver",
                      "#!/bin/sh\n"
                      "# The host's server, on loopback with ports of its own.\n"
                      "exec '" KZ_BIN_DIR "/qoserver' \"$@\" --port 0 --discovery-port " +
                          std::to_string(discovery) + " --name " + name + " --local-endpoint ''\n");
    ::chmod((host_ + "/qoserver").c_str(), 0755);
    fs::create_symlink(KZ_BIN_DIR "/qoonline", host_ + "/qoonline");

    // ROOT, the host directory in the registry, the line's modem profile.
    const RunResult init = RunIn(dir_, {KZ_BIN_DIR "/kzinit", root_}, dir_ + "/kzinit.out", 60000);
    ASSERT_EQ(init.exitCode, 0) << init.output;
    ASSERT_TRUE(WriteHostHomeDir(host_));
    plat::RegKey k;
    ASSERT_EQ(0u, k.Create(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillbrook\\Vantorim Ravelo\\KZOnline\\node1"));
    ASSERT_EQ(0u, plat::RegSetDword(k.Handle(), "QOModemProfile", 1));
    modem_ = std::make_unique<hosttest::Child>(
        std::vector<std::string>{KZ_BIN_DIR "/vmodem", "--link", root_ + "/modem1"},
        std::map<std::string, std::string>{});
    ASSERT_TRUE(modem_->Started());
    ASSERT_TRUE(modem_->WaitFor("READY ", 10000)) << modem_->Output();
  }

  void TearDown() override {
    if (steps_) {
      kztest::WriteFile(dir_ + "/end", "");
      steps_->Finish(20000);
    }
    // What the runs started: stopped by id, the host's server last.
    for (int round = 0; round < 2; ++round) {
      for (const auto& [name, pid] : ProcessesBelow(dir_))
        if (name != "qoserver" || round == 1) ::kill(pid, SIGTERM);
      for (int i = 0; i < 100 && !ProcessesBelow(dir_).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const auto& [name, pid] : ProcessesBelow(dir_)) ::kill(pid, SIGKILL);
    if (modem_) {
      modem_->Term();
      modem_->Finish(5000);
    }
    for (const char* n : kEnvNames) {
      auto it = saved_.find(n);
      if (it != saved_.end())
        ::setenv(n, it->second.c_str(), 1);
      else
        ::unsetenv(n);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The steps, one after the other, by a shell in DIR/steps.sh (inside a PID
  // namespace when isolated): step N runs DIR/stepN.sh once the test made the
  // file DIR/goN, its output into DIR/runN.out and its exit code into
  // DIR/runN.rc; the namespace ends (with everything in it) once "end" appears.
  void StartSteps() {
    kztest::WriteFile(dir_ + "/steps.sh",
                      "cd \"$1\" || exit 1\n"
                      "D=\"$2\"\n"
                      "n=1\n"
                      "while :; do\n"
                      "  while [ ! -e \"$D/go$n\" ] && [ ! -e \"$D/end\" ]; do sleep 0.1; done\n"
                      "  [ -e \"$D/end\" ] && break\n"
                      // A program whose parent is the namespace's first process would
                      // count as a service started at boot: each runs from a subshell.
                      "  ( /bin/sh \"$D/step$n.sh\"; r=$?; exit $r ) > \"$D/run$n.out\" 2>&1\n"
                      "  echo $? > \"$D/run$n.rc\"\n"
                      "  n=$((n + 1))\n"
                      "done\n");
    std::vector<std::string> argv;
    if (isolated_) argv = {"/usr/bin/unshare", "-r", "-p", "-f", "--mount-proc", "--kill-child"};
    argv.insert(argv.end(), {"/bin/sh", dir_ + "/steps.sh", root_, dir_});
    steps_ = std::make_unique<hosttest::Child>(argv, std::map<std::string, std::string>{});
    ASSERT_TRUE(steps_->Started());
  }
  // Runs Script (shell commands, in ROOT) as the next step and waits for it;
  // its exit code and output. KZSTART is run as \"$KZSTART\", KZCMD as \"$KZCMD\".
  RunResult Step(const std::string& script, int timeoutMs) {
    const int n = ++steps_run_;
    RunResult r;
    kztest::WriteFile(dir_ + "/step" + std::to_string(n) + ".sh",
                      "KZSTART='" KZ_BIN_DIR "/kzstart' KZCMD='" KZ_BIN_DIR "/kzcmd'\n" + script + "\n");
    kztest::WriteFile(dir_ + "/go" + std::to_string(n), "");
    const std::string rc = dir_ + "/run" + std::to_string(n) + ".rc";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (kztest::ReadFile(rc).empty()) {
      if (std::chrono::steady_clock::now() > end) {
        r.timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!r.timedOut) r.exitCode = std::stoi(kztest::ReadFile(rc));
    r.output = kztest::ReadFile(dir_ + "/run" + std::to_string(n) + ".out");
    return r;
  }
  // Stops the programs of Names that the runs started (a reboot's end), by id.
  // Each ends once its running work is done, which a loaded machine draws out.
  void StopRunning(const std::set<std::string>& names) {
    for (const auto& [name, pid] : ProcessesBelow(dir_))
      if (names.count(name)) ::kill(pid, SIGTERM);
    std::string left;
    for (int i = 0; i < 1800; ++i) {
      left.clear();
      for (const auto& [name, pid] : ProcessesBelow(dir_))
        if (names.count(name)) left += " " + name + "/" + std::to_string(pid);
      if (left.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "still running 180 s after SIGTERM:" << left;
  }
  // Lines of ROOT/FILE that hold TEXT.
  size_t LinesWith(const std::string& file, const std::string& text) const {
    const std::string all = kztest::ReadFile(root_ + "/" + file);
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }
  // KZSTART calls a program ready once it runs; its stop request is heard
  // only once it is up: KZECHO says it is ready, KZONLINE's line waits for a
  // call (each after its window is there). True once both wrote that line
  // more often than EchoBefore and LineBefore times; false after 180 s.
  bool ProgramsUp(size_t echoBefore, size_t lineBefore) const {
    for (int i = 0; i < 1800; ++i) {
      if (LinesWith("KZECHO.LOG", kEchoReady) > echoBefore && LinesWith("KZW1.LOG", kLineUp) > lineBefore)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static constexpr const char* kEchoReady = "DATA PROCESSOR READY";
  static constexpr const char* kLineUp = "Waiting for call";
  // KZSTART.LOG from byte At on.
  std::string LogFrom(size_t at) const {
    const std::string text = kztest::ReadFile(root_ + "/KZSTART.LOG");
    return at < text.size() ? text.substr(at) : std::string();
  }
  size_t LogSize() const { return kztest::ReadFile(root_ + "/KZSTART.LOG").size(); }
  // The working directories of the running programs of Name below this test's directory.
  std::vector<std::string> CwdsOf(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, pid] : ProcessesBelow(dir_)) {
      std::error_code ec;
      if (n == name) out.push_back(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string());
    }
    return out;
  }
  void SetCountDown(int secs) {
    plat::RegKey k;
    ASSERT_EQ(0u, k.Open(plat::HKEY_LOCAL_MACHINE, std::string(kKZStartRoot) + "\\" + kKZStartSection));
    ASSERT_EQ(0u, plat::RegSetString(k.Handle(), "CountDown", std::to_string(secs)));
  }

  std::string dir_, host_, root_;
  std::map<std::string, std::string> saved_;
  std::unique_ptr<hosttest::Child> modem_;
  std::unique_ptr<hosttest::Child> steps_;
  int steps_run_ = 0;
  bool isolated_ = false;
};

// The host's server is started by hand the first time (with its seed), as an
// operator starts it; kzstart's first run finds it and remembers its data
// folder. After everything stopped (a reboot's end) the next run starts the
// server itself, with that folder and working there, and the programs after
// it; a run after that starts nothing; kzcmd stops the suite's programs.
// A server that KZSTART started and that then refuses the login is stopped.
TEST_F(KzstartE2E, RemembersTheHostsDataFolderAndStartsItsServerAfterAReboot) {
  StartSteps();
  const std::string data = host_ + "/data";
  RunResult byHand = Step("cd '" + host_ + "' && ./qoserver --data data --seed seed.json 2> qoserver.log &\n"
                          "for i in $(seq 300); do grep -q listening '" + host_ + "/qoserver.log' && exit 0; "
                          "sleep 0.1; done; cat '" + host_ + "/qoserver.log'; exit 1",
                          60000);
  ASSERT_EQ(byHand.exitCode, 0) << byHand.output;

  const RunResult first = Step("exec \"$KZSTART\"", 240000);
  const std::string logText = kztest::ReadFile(root_ + "/KZSTART.LOG");
  ASSERT_FALSE(first.timedOut) << first.output << logText;
  EXPECT_EQ(first.exitCode, 0) << first.output << logText;

  // The options dialog of the first run, accepted with its defaults.
  const std::string dialogs = kztest::ReadFile(dir_ + "/dialogs.txt");
  EXPECT_NE(dialogs.find("Vantorim Ravelo/Brakken! Startup Options |  | OK"), std::string::npos) << dialogs;

  const std::vector<std::string> lines = LogLines(logText);
  const std::string hostDir = host_ + "/";
  const std::vector<std::string> inOrder = {
      std::string(50, '-'),
      "KZSTART v3.0pr",
      "Computer Name   : ",
      "Current path    : " + root_,
      "Brakken path    : " + hostDir,
      "KZSTART Logfile : " + root_ + "/KZSTART.LOG",
      "Win32 Platform  : Windows NT",
      "First time startup setup",
      "Brakken! Server Warnings Disabled",
      "Brakken! Server data folder remembered: " + data,
      "Brakken! System Login OK",
      "Starting QOONLINE.EXE",
      "QOONLINE Started. Waiting for complete loading.",
      "Waiting for QOONLINE Initialization",
      "QOONLINE OK",
      "Starting KZECHO.EXE",
      "KZECHO OK",
      "Starting KZONLINE.EXE",
      "KZONLINE OK",
  };
  size_t at = 0;
  for (const auto& want : inOrder) {
    while (at < lines.size() && lines[at].rfind(want, 0) != 0) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << want << "\n" << logText;
  }
  EXPECT_EQ(lines[0].size(), 50u + 9u);  // the dashes and the date
  EXPECT_EQ(logText.find("QOSERVER.EXE"), std::string::npos) << "a server answered: none is started";

  // The settings the first run saved: the 13 values, and the server's folders.
  plat::RegKey k;
  ASSERT_EQ(0u, k.Open(plat::HKEY_LOCAL_MACHINE, std::string(kKZStartRoot) + "\\" + kKZStartSection));
  for (const char* name : {"LoadQOServer", "QoServerDelay", "QoServerRetry", "LoadQOOnline", "MinQOONLINE", "LoadQOUUCP",
                           "MinQOUUCP", "LoadQOSMTP", "MinQOSMTP", "LoadKZOnline", "LoadKZEcho", "LoadKZTools",
                           "CountDown"}) {
    std::string text;
    EXPECT_EQ(0u, plat::RegGetString(k.Handle(), name, &text)) << name;
  }
  std::string text;
  EXPECT_EQ(0u, plat::RegGetString(k.Handle(), "QOServerData", &text));
  EXPECT_EQ(text, data);
  // kzinit made the installation before the host's folder was known: the
  // first run stored it as its host main directory.
  TKZConfig cfg;
  std::string why;
  ASSERT_TRUE(ReadConfigRec(root_ + "/SYSTEM/KZCFG.STD", cfg, &why)) << why;
  EXPECT_EQ(cfg.HostMainDir.str(), hostDir);
  EXPECT_EQ(0u, plat::RegGetString(k.Handle(), "QOServerSeed", &text));
  EXPECT_EQ(text, host_ + "/seed.json");

  // What it started runs, in the host directory and in ROOT.
  const auto running = ProcessesBelow(dir_);
  for (const char* name : {"qoserver", "qoonline", "kzecho", "kzonline"}) {
    // The programs' own output follows kzstart's in the same file.
    EXPECT_EQ(running.count(name), 1u) << name << "\n"
                                       << first.output << "\nwindows:\n"
                                       << kztest::ReadFile(dir_ + "/dialogs.txt");
    EXPECT_TRUE(PgrepFinds(name)) << name;
  }
  // A picture of the window as it closed.
  EXPECT_TRUE(fs::exists(dir_ + "/shots/kzstart_closed.png"));

  // A reboot's end: nothing runs any more. The operator stops the programs
  // once they are up.
  ASSERT_TRUE(ProgramsUp(0, 0)) << kztest::ReadFile(root_ + "/KZECHO.LOG") << kztest::ReadFile(root_ + "/KZW1.LOG");
  const RunResult stopped = Step("exec \"$KZCMD\" /STOPALL", 120000);
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  StopRunning({"kzecho", "kzonline", "qoonline", "qoserver"});
  ASSERT_NO_FATAL_FAILURE(SetCountDown(1));
  std::set<std::string> hostFiles;
  for (const auto& e : fs::directory_iterator(host_)) hostFiles.insert(e.path().filename().string());

  // The next start brings the host's server up in its data folder.
  const size_t echoUp = LinesWith("KZECHO.LOG", kEchoReady), lineUp = LinesWith("KZW1.LOG", kLineUp);
  size_t before = LogSize();
  const RunResult later = Step("exec \"$KZSTART\"", 240000);
  std::string log2 = LogFrom(before);
  ASSERT_FALSE(later.timedOut) << later.output << log2;
  EXPECT_EQ(later.exitCode, 0) << later.output << log2;
  for (const std::string& want : {"Starting " + hostDir + "QOSERVER.EXE\r\n", " Brakken! Server data folder: " + data +
                                                                                   "\r\n",
                                  std::string(" Brakken! Server Started\r\n"), std::string(" KZONLINE OK\r\n")})
    EXPECT_NE(log2.find(want), std::string::npos) << want << log2;
  EXPECT_EQ(CwdsOf("qoserver"), std::vector<std::string>{data});
  for (const char* name : {"qoonline", "kzecho", "kzonline"}) EXPECT_EQ(CwdsOf(name).size(), 1u) << name;
  // Nothing of the server landed among the host's programs.
  std::set<std::string> hostAfter;
  for (const auto& e : fs::directory_iterator(host_)) hostAfter.insert(e.path().filename().string());
  EXPECT_EQ(hostAfter, hostFiles);

  // A second run finds everything running: it starts nothing and logs the OK lines.
  before = LogSize();
  const RunResult second = Step("exec \"$KZSTART\"", 240000);
  log2 = LogFrom(before);
  EXPECT_EQ(second.exitCode, 0) << second.output << log2;
  EXPECT_EQ(log2.rfind("\r\n", 0), 0u) << "an empty line before the second header";
  EXPECT_EQ(log2.find("Starting "), std::string::npos) << log2;
  EXPECT_EQ(log2.find("First time startup setup"), std::string::npos) << log2;
  for (const char* ok : {" Brakken! System Login OK\r\n", " QOONLINE OK\r\n", " KZECHO OK\r\n", " KZONLINE OK\r\n"})
    EXPECT_NE(log2.find(ok), std::string::npos) << ok << log2;
  const auto after = ProcessesBelow(dir_);
  for (const char* name : {"qoserver", "qoonline", "kzecho", "kzonline"}) EXPECT_EQ(after.count(name), 1u) << name;

  // The stop utility asks KZONLINE and KZECHO to end, once they are up, and
  // both agree and go.
  ASSERT_TRUE(ProgramsUp(echoUp, lineUp)) << kztest::ReadFile(root_ + "/KZECHO.LOG")
                                          << kztest::ReadFile(root_ + "/KZW1.LOG");
  const RunResult stop = Step("exec \"$KZCMD\" /STOPALL", 120000);
  EXPECT_EQ(stop.exitCode, 0) << stop.output;
  EXPECT_EQ(stop.output, "App \"KZONLINE\" Shutdown = TRUE\nApp \"KZECHO\" Shutdown = TRUE\n");
  bool gone = false;
  for (int i = 0; i < 1800 && !gone; ++i) {
    const auto left = ProcessesBelow(dir_);
    gone = left.count("kzecho") == 0 && left.count("kzonline") == 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone);

  // A server it starts that refuses the system login (the secret here is not
  // the host's) is stopped again, and the run stops with the reason.
  StopRunning({"qoonline", "qoserver"});
  hosttest::SetRegistryText("SystemPassword", "not-the-host-secret");
  before = LogSize();
  // A run that stopped early keeps its window open: it is closed here once
  // the server it started is gone (or after 30 s).
  const RunResult refused = Step(
      "\"$KZSTART\" & pid=$!\n"
      "until grep -q 'Stopping the Brakken! Server KZSTART started' KZSTART.LOG || ! kill -0 $pid 2> /dev/null; do "
      "sleep 0.1; done\n"
      "for i in $(seq 300); do pgrep -P $pid -x qoserver > /dev/null || break; sleep 0.1; done\n"
      "kill $pid; wait $pid",
      200000);
  log2 = LogFrom(before);
  EXPECT_FALSE(refused.timedOut) << log2;
  EXPECT_NE(log2.find(" Brakken! System Login refused: "), std::string::npos) << log2;
  EXPECT_NE(log2.find(" Stopping the Brakken! Server KZSTART started: it refused the system login\r\n"),
            std::string::npos)
      << log2;
  EXPECT_EQ(log2.find("Try # 2"), std::string::npos) << "a refused login is not tried again: " << log2;
  EXPECT_TRUE(CwdsOf("qoserver").empty()) << log2;
}

// Started at boot by a service manager or a desktop's autostart entry: a
// process with INVOCATION_ID set, no terminal, and (inside the PID namespace)
// pid 1 as its parent, as `setsid -f` leaves it. With no server running and
// its data folder remembered, kzstart brings the node up as from a shell and
// ends. With "Start QOSERVER" off it says at once that it waits for a server,
// and its tries end within their bound.
TEST_F(KzstartE2E, StartedAtBootByAServiceManagerItBringsTheNodeUpAsFromAShell) {
  ASSERT_EQ(0u, WriteHostServerFolders(host_ + "/data", host_ + "/seed.json"));
  {
    plat::RegKey k;
    ASSERT_EQ(0u, k.Create(plat::HKEY_LOCAL_MACHINE, std::string(kKZStartRoot) + "\\" + kKZStartSection));
  }
  ASSERT_NO_FATAL_FAILURE(SetCountDown(1));
  StartSteps();
  // The host made once by hand (step 1), then a reboot's end: no server runs.
  const RunResult made = Step("cd '" + host_ + "' && ./qoserver --data data --seed seed.json 2> qoserver.log & pid=$!\n"
                              "for i in $(seq 300); do grep -q listening '" + host_ + "/qoserver.log' && break; "
                              "sleep 0.1; done\n"
                              "kill $pid; wait $pid; grep -q listening '" + host_ + "/qoserver.log'",
                              60000);
  ASSERT_EQ(made.exitCode, 0) << made.output << kztest::ReadFile(host_ + "/qoserver.log");
  ASSERT_TRUE(CwdsOf("qoserver").empty());

  // As a unit or an autostart entry starts it. The step waits until it has
  // ended (its zombie, if any, is reaped by the namespace's first process).
  const std::string asService =
      "INVOCATION_ID=kz-boot-test setsid -f \"$KZSTART\" > boot.out 2>&1 < /dev/null\n"
      "p=\n"
      "for i in $(seq 600); do p=$(pgrep -n -u \"$(id -u)\" -x kzstart) && break; sleep 0.1; done\n"
      "[ -n \"$p\" ] || { echo 'kzstart did not start'; exit 3; }\n"
      "for i in $(seq 100); do [ \"$(awk '{print $4}' /proc/$p/stat 2> /dev/null)\" = 1 ] && break; sleep 0.1; done\n"
      "echo \"parent $(awk '{print $4}' /proc/$p/stat 2> /dev/null)\"\n"
      "tr '\\0' '\\n' < /proc/$p/environ | grep -q '^INVOCATION_ID=kz-boot-test$' && echo 'invocation id set'\n"
      "while [ -d /proc/$p ] && ! grep -q '^State:[[:space:]]*Z' /proc/$p/status 2> /dev/null; do sleep 0.2; done\n"
      "echo ended\n";
  size_t before = LogSize();
  const RunResult boot = Step(asService, 240000);
  std::string log = LogFrom(before);
  ASSERT_FALSE(boot.timedOut) << "kzstart started as a service did not end:\n"
                              << log << kztest::ReadFile(root_ + "/boot.out");
  EXPECT_EQ(boot.exitCode, 0) << boot.output;
  EXPECT_NE(boot.output.find("invocation id set"), std::string::npos) << boot.output;
  if (isolated_) {
    EXPECT_NE(boot.output.find("parent 1\n"), std::string::npos) << boot.output;
  }
  for (const std::string& want :
       {"Starting " + host_ + "/QOSERVER.EXE\r\n", " Brakken! Server data folder: " + host_ + "/data\r\n",
        std::string(" Brakken! System Login OK\r\n"), std::string(" QOONLINE OK\r\n"), std::string(" KZECHO OK\r\n"),
        std::string(" KZONLINE OK\r\n")})
    EXPECT_NE(log.find(want), std::string::npos) << want << log;
  EXPECT_NE(kztest::ReadFile(dir_ + "/shots/kzstart_closed.png"), "") << "the window closed itself";
  EXPECT_EQ(CwdsOf("qoserver"), std::vector<std::string>{fs::canonical(host_ + "/data").string()});
  for (const char* name : {"qoonline", "kzecho", "kzonline"}) EXPECT_EQ(CwdsOf(name).size(), 1u) << name;
  // The search of kzstart itself never turned into a service's endless wait.
  EXPECT_EQ(kztest::ReadFile(root_ + "/boot.out").find("waiting for one"), std::string::npos)
      << kztest::ReadFile(root_ + "/boot.out");

  // Everything stopped again; "Start QOSERVER" off: the wait is said at once,
  // the tries end (about 2 s each here, at most QoServerRetry + 2 = 4), and the
  // window stays open with the timeout, closed here by SIGTERM.
  ASSERT_TRUE(ProgramsUp(0, 0)) << kztest::ReadFile(root_ + "/KZECHO.LOG") << kztest::ReadFile(root_ + "/KZW1.LOG");
  const RunResult stopped = Step("exec \"$KZCMD\" /STOPALL", 120000);
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  StopRunning({"kzecho", "kzonline", "qoonline", "qoserver"});
  {
    plat::RegKey k;
    ASSERT_EQ(0u, k.Open(plat::HKEY_LOCAL_MACHINE, std::string(kKZStartRoot) + "\\" + kKZStartSection));
    ASSERT_EQ(0u, plat::RegSetString(k.Handle(), "LoadQOServer", "0"));
    ASSERT_EQ(0u, plat::RegSetString(k.Handle(), "QoServerRetry", "2"));
  }
  before = LogSize();
  const RunResult waits = Step(
      "INVOCATION_ID=kz-boot-test setsid -f \"$KZSTART\" > boot2.out 2>&1 < /dev/null\n"
      "p=\n"
      "for i in $(seq 600); do p=$(pgrep -n -u \"$(id -u)\" -x kzstart) && break; sleep 0.1; done\n"
      "[ -n \"$p\" ] || { echo 'kzstart did not start'; exit 3; }\n"
      "until grep -q 'Startup Abort' '" + dir_ + "/dialogs.txt' 2> /dev/null || [ ! -d /proc/$p ]; do sleep 0.2; done\n"
      "kill $p\n"
      "while [ -d /proc/$p ] && ! grep -q '^State:[[:space:]]*Z' /proc/$p/status 2> /dev/null; do sleep 0.2; done\n",
      240000);
  log = LogFrom(before);
  ASSERT_FALSE(waits.timedOut) << log;
  const std::vector<std::string> lines = LogLines(log);
  const std::string waiting =
      "No Brakken! Server answers, and KZSTART starts none (Start QOSERVER is off): waiting for one to answer, at "
      "most 4 login tries (CANCEL STARTUP ends the wait)";
  const auto said = std::find(lines.begin(), lines.end(), waiting);
  ASSERT_NE(said, lines.end()) << log;
  EXPECT_EQ(*(said - 1), "Brakken! Server Warnings Disabled") << "said at once: " << log;
  EXPECT_NE(log.find(" Brakken! Server Not Ready! Try # 3\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Try # 4"), std::string::npos) << log;
  EXPECT_NE(log.find(" Brakken! System Login failed: "), std::string::npos) << log;
  EXPECT_TRUE(CwdsOf("qoserver").empty()) << log;
}

// A host server that is stopped (SIGSTOP: its socket still takes the
// connection, nothing answers) holds no start for ever: kzstart's look for it
// ends within its call limit (QoServerTimeout, 2 s here) with the lines that
// say so and what to do, and no second server is started beside it.
TEST_F(KzstartE2E, AStoppedHostServerEndsTheStartWithinTheCallLimitWithWhatToDo) {
  // The server of this computer is found at the local endpoint, without a
  // datagram; the first run's questions are answered already.
  hosttest::SetRegistryText("UpdWaitSecs", "0");
  {
    plat::RegKey k;
    ASSERT_EQ(0u, k.Create(plat::HKEY_LOCAL_MACHINE, std::string(kKZStartRoot) + "\\" + kKZStartSection));
    ASSERT_EQ(0u, plat::RegSetString(k.Handle(), "QoServerTimeout", "2"));
  }
  ASSERT_NO_FATAL_FAILURE(SetCountDown(1));
  StartSteps();
  const RunResult up = Step("cd '" + host_ + "' && '" KZ_BIN_DIR "/qoserver' --data data --seed seed.json --port 0 "
                            "--discovery-port 0 --local-endpoint Brakken 2> qoserver.log &\n"
                            "echo $! > '" + dir_ + "/server.pid'\n"
                            "for i in $(seq 300); do grep -q listening '" + host_ + "/qoserver.log' && exit 0; "
                            "sleep 0.1; done; cat '" + host_ + "/qoserver.log'; exit 1",
                            60000);
  ASSERT_EQ(up.exitCode, 0) << up.output;
  // Stopped, every thread of it; then kzstart, closed once it has said what to do.
  const RunResult stopped = Step(
      "pid=$(cat '" + dir_ + "/server.pid')\n"
      "kill -STOP $pid || exit 1\n"
      "all_stopped() { for t in /proc/$pid/task/*/stat; do "
      "case $(awk '{print $3}' \"$t\") in T|t) ;; *) return 1 ;; esac; done; }\n"
      "until all_stopped; do sleep 0.1; done\n"
      "unset BrakkenServer BrakkenServerIP\n"
      "\"$KZSTART\" & run=$!\n"
      "until grep -q 'Let it go on' KZSTART.LOG 2> /dev/null || ! kill -0 $run 2> /dev/null; do sleep 0.1; done\n"
      "kill $run; wait $run\n"
      "kill -CONT $pid",
      180000);
  const std::string log = kztest::ReadFile(root_ + "/KZSTART.LOG");
  ASSERT_FALSE(stopped.timedOut) << "kzstart held by the stopped server:\n" << log;
  EXPECT_NE(log.find(" The Brakken! Server did not answer the look for it within 2 seconds: it runs but is stopped "
                     "or hangs\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" Let it go on (kill -CONT on its process) or end it and start it again, then run KZSTART "
                     "again\r\n"),
            std::string::npos)
      << log;
  for (const char* never : {"Starting ", "No data folder is known", "System Login"})
    EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
  EXPECT_EQ(CwdsOf("qoserver").size(), 1u) << "no second server";
}

// A stopped host server that kzstart finds only by discovery (no local
// endpoint: a stopped server answers no datagram) is not taken for missing:
// its data folder is held, so kzstart starts no second server on it, says that
// a server runs there (its pid) but did not answer, and what to do; the
// host's database is left as it was.
TEST_F(KzstartE2E, AStoppedHostServerFoundOnlyByDiscoveryGetsNoSecondServer) {
  ASSERT_EQ(0u, WriteHostServerFolders(host_ + "/data", host_ + "/seed.json"));
  {
    plat::RegKey k;
    ASSERT_EQ(0u, k.Create(plat::HKEY_LOCAL_MACHINE, std::string(kKZStartRoot) + "\\" + kKZStartSection));
    ASSERT_EQ(0u, plat::RegSetString(k.Handle(), "QoServerTimeout", "2"));
  }
  ASSERT_NO_FATAL_FAILURE(SetCountDown(1));
  StartSteps();
  const RunResult up = Step("cd '" + host_ + "' && ./qoserver --data data --seed seed.json 2> qoserver.log &\n"
                            "echo $! > '" + dir_ + "/server.pid'\n"
                            "for i in $(seq 300); do grep -q listening '" + host_ + "/qoserver.log' && exit 0; "
                            "sleep 0.1; done; cat '" + host_ + "/qoserver.log'; exit 1",
                            60000);
  ASSERT_EQ(up.exitCode, 0) << up.output;
  const std::string data = fs::canonical(host_ + "/data").string();
  const RunResult stopped = Step(
      "pid=$(cat '" + dir_ + "/server.pid')\n"
      "kill -STOP $pid || exit 1\n"
      "all_stopped() { for t in /proc/$pid/task/*/stat; do "
      "case $(awk '{print $3}' \"$t\") in T|t) ;; *) return 1 ;; esac; done; }\n"
      "until all_stopped; do sleep 0.1; done\n"
      "ls -l --time-style=+%s.%N '" + host_ + "/data' > '" + dir_ + "/before.txt'\n"
      "\"$KZSTART\" & run=$!\n"
      "until grep -q 'Let it go on' KZSTART.LOG 2> /dev/null || ! kill -0 $run 2> /dev/null; do sleep 0.1; done\n"
      "kill $run; wait $run\n"
      "ls -l --time-style=+%s.%N '" + host_ + "/data' > '" + dir_ + "/after.txt'\n"
      "kill -CONT $pid",
      180000);
  const std::string log = kztest::ReadFile(root_ + "/KZSTART.LOG");
  ASSERT_FALSE(stopped.timedOut) << log;
  const std::string pid = kztest::ReadFile(dir_ + "/server.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(log.find(" A Brakken! Server runs on its data folder " + data + " (pid " + pid.substr(0, pid.size() - 1) +
                     ") but did not answer the look for it: it is stopped or hangs\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" Let it go on (kill -CONT on its process) or end it and start it again, then run KZSTART "
                     "again\r\n"),
            std::string::npos)
      << log;
  for (const char* never : {"Starting ", "System Login", "ended at once"})
    EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
  EXPECT_EQ(CwdsOf("qoserver").size(), 1u) << "no second server";
  const std::string before = kztest::ReadFile(dir_ + "/before.txt");
  EXPECT_NE(before.find(" host.db\n"), std::string::npos) << before;
  EXPECT_EQ(kztest::ReadFile(dir_ + "/after.txt"), before);
}

}  // namespace

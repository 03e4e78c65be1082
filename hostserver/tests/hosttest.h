// What the host server tests share: temporary directories, seed files, a
// server in this process, child programs with their own environment.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hostclient/qopassword.h"
#include "hostserver/hostserver.h"
#include "platform/registry.h"
#include "hostserver/tests/rawrpc.h"
#include "tests/support/kztest.h"

extern char** environ;

namespace hosttest {

// A directory under /tmp (the local endpoints' socket names inside stay
// short), removed when the test program ends: a test program runs once per
// test and would otherwise leave its directories behind each time.
inline std::string MakeTempDir() {
  static std::mutex mu;
  static std::vector<std::unique_ptr<kztest::TempDir>> dirs;
  auto d = std::make_unique<kztest::TempDir>(kztest::TempDir::Under{"/tmp"}, "kzhost");
  std::lock_guard lk(mu);
  dirs.push_back(std::move(d));
  return dirs.back()->path();
}

// A fresh temporary directory for a test file's work. The first call in a
// process also points the registry and the local RPC endpoints into it, so
// that no test reaches the user's own and every file of one test program
// sees the same ones.
inline std::string MakeHostTestDir() {
  std::string d = MakeTempDir();
  static const bool envSet = [&] {
    setenv("KZ_REGISTRY_DIR", (d + "/reg").c_str(), 1);
    setenv("KZ_RPC_DIR", (d + "/rpc").c_str(), 1);
    return true;
  }();
  (void)envSet;
  return d;
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// The seed of most tests: a system with a secret, two users (one held only
// in the 14-character form), two nodes, one computer and one profile.
inline std::string StandardSeed(const std::string& dir, const std::string& password14) {
  WriteFile(dir + "/secret.txt", "tarn-secret\n");
  return R"({
  "system": {"name": "Tarnhaven test", "sysop": "Sys Op", "secret_file": "secret.txt"},
  "users": [
    {"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"},
    {"id": 2, "name": "Old User", "password14": ")" +
         password14 + R"("}
  ],
  "nodes": [1, 2],
  "computers": [{"name": "STATION1", "path1": "/srv/host"}],
  "profiles": [{"name": "Sysop", "objects": [{"id": 16777243, "flags": 7}]}]
})";
}

inline void SetRegistryText(const char* name, const std::string& value) {
  plat::HKEY k;
  ASSERT_EQ(plat::RegCreateKey(plat::HKEY_CURRENT_USER, "Software\\QDL\\Brakken", &k), 0u);
  ASSERT_EQ(plat::RegSetString(k, name, value), 0u);
  plat::RegCloseKey(k);
}

inline void DeleteRegistryValue(const char* name) {
  plat::HKEY k;
  if (plat::RegOpenKey(plat::HKEY_CURRENT_USER, "Software\\QDL\\Brakken", &k) != 0) return;
  plat::RegDeleteValue(k, name);
  plat::RegCloseKey(k);
}

// The discovery settings every test expects: a one-second wait and no
// preferred server. The registry is shared by all tests of a program, and a
// test that sets the wait to 0 must not leave the next one without a search.
inline void UseStandardDiscovery() {
  SetRegistryText("UpdWaitSecs", "1");
  DeleteRegistryValue("PreferredServer");
  DeleteRegistryValue("PreferredServerAddress");
}

// A host server in this process on ephemeral ports, seeded.
struct LocalServer {
  std::string dir = MakeTempDir();
  qohost::Options opt;
  std::unique_ptr<qohost::HostServer> server;

  explicit LocalServer(const std::string& name = "other", bool localEndpoint = false) {
    opt.dataDir = dir + "/data";
    opt.port = 0;
    opt.discoveryPort = 0;
    opt.name = name;
    opt.localEndpoint = localEndpoint ? "Brakken" : "";
    opt.lockoutFailures = 3;
    opt.lockoutSecs = 300;
    WriteFile(dir + "/seed.json", StandardSeed(dir, qopw::HashPassword14(std::string("oldpass"))));
    opt.seedFile = dir + "/seed.json";
  }
  std::string Start() {
    server = std::make_unique<qohost::HostServer>(opt);
    std::string error;
    if (!server->Start(error)) return error;
    return {};
  }
  ~LocalServer() {
    if (server) server->Stop();
  }
};

// S's seed: the standard one with USERS more (JSON objects, each after a
// comma) and CONFERENCES (a JSON array) in the one group "Main".
inline void SeedConferences(LocalServer& s, const std::string& conferences, const std::string& users = "") {
  std::string seed = StandardSeed(s.dir, qopw::HashPassword14(std::string("oldpass")));
  seed.insert(seed.find("\n  ],"), users);
  seed.insert(seed.rfind('}'), ",\n  \"conference_groups\": [{\"number\": 0, \"name\": \"Main\"}],\n  \"conferences\": " +
                                   conferences + "\n");
  WriteFile(s.dir + "/seed.json", seed);
}

// Points this process's host client at S on loopback: the environment the
// client library finds its host with.
inline void AimAt(const LocalServer& s) {
  setenv("BrakkenServer", s.opt.name.c_str(), 1);
  setenv("BrakkenServerIP", "127.0.0.1", 1);
  setenv("KZ_DISCOVERY_PORT", std::to_string(s.server->DiscoveryPort()).c_str(), 1);
}
// Forgets what AimAt set.
inline void Unaim() {
  unsetenv("BrakkenServer");
  unsetenv("BrakkenServerIP");
  unsetenv("KZ_DISCOVERY_PORT");
}

struct RunResult {
  int exitCode = -1;   // -1: killed or timed out
  bool timedOut = false;
  std::string output;  // standard output and standard error together
};

// A running child program; output collected by Finish.
class Child {
 public:
  // newSession: the child runs without a controlling terminal.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        bool newSession = false) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      size_t eq = s.find('=');
      if (eq != std::string::npos) all[s.substr(0, eq)] = s.substr(eq + 1);
    }
    for (auto& [k, v] : env) {
      if (v.empty() && k.back() == '-') {
        all.erase(k.substr(0, k.size() - 1));
      } else {
        all[k] = v;
      }
    }
    std::vector<std::string> envs;
    for (auto& [k, v] : all) envs.push_back(k + "=" + v);
    std::vector<char*> ev, av;
    for (auto& s : envs) ev.push_back(s.data());
    ev.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (newSession) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (posix_spawn(&pid_, av[0], &fa, &attr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    fd_ = p[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Reads output until it holds `text` or the time runs out.
  bool WaitFor(const std::string& text, int timeoutMs) { return WaitForAny({text}, timeoutMs) == 0; }
  // Reads output until PRED holds for it (called with the whole output after
  // each read) or the time runs out.
  bool WaitUntil(const std::function<bool(const std::string&)>& pred, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (pred(out_)) return true;
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0 || ReadSome(left) < 0) return pred(out_);
    }
  }
  // Waits until the output holds one of TEXTS; the index of the one that
  // appeared first, or -1 when none did before the time-out or the end of output.
  int WaitForAny(const std::vector<std::string>& texts, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int best = -1;
      size_t bestAt = std::string::npos;
      for (size_t i = 0; i < texts.size(); ++i) {
        const size_t at = out_.find(texts[i]);
        if (at < bestAt) {
          bestAt = at;
          best = int(i);
        }
      }
      if (best >= 0) return best;
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0 || ReadSome(left) < 0) return -1;
    }
  }
  // Nothing once the child was reaped: kill(-1, ...) would reach every process.
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  void Term() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  // Collects the output until the child closes it and waits for the child to
  // end, both within TIMEOUTMS. A child still running then (silent, or with its
  // output closed) is killed: the result says so, after the output so far.
  RunResult Finish(int timeoutMs) {
    RunResult r;
    if (pid_ <= 0) {  // never started, or already reaped
      r.exitCode = -1;
      r.output = out_;
      return r;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&end] {
      return int(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count()));
    };
    bool ended = false;
    int st = 0;
    for (int ms = left(); ms > 0; ms = left()) {
      if (ReadSome(ms) < 0) {  // end of output: the child closed it
        ended = WaitExit(left(), &st);
        break;
      }
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      r.timedOut = true;
      out_ += "\n[killed: still running after the time-out of " + std::to_string(timeoutMs) + " ms]\n";
    }
    pid_ = -1;
    r.exitCode = !r.timedOut && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.output = out_;
    return r;
  }
  const std::string& Output() const { return out_; }

 private:
  // 1: output read; 0: none within TIMEOUTMS; -1: the child closed its output.
  int ReadSome(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return 0;
    if (n <= 0) return -1;
    out_.append(buf, size_t(n));
    return 1;
  }
  // Waits up to TIMEOUTMS for the child to end; true with its status in *ST.
  bool WaitExit(int timeoutMs, int* st) {
    const int pidfd = int(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) {  // a kernel without process descriptors: look every 10 ms
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      for (;;) {
        if (waitpid(pid_, st, WNOHANG) == pid_) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      ready = poll(&p, 1, int(std::max<int64_t>(0, rest.count())));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    return ready > 0 && waitpid(pid_, st, 0) == pid_;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

// A UDP socket on loopback, port of its own.
struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in self{};
  Udp() {
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
    socklen_t len = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  }
  ~Udp() { ::close(fd); }
  void SendTo(int port, const void* p, size_t n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, p, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The size of the next datagram, -1 when none comes in time.
  ssize_t Receive(void* buf, size_t n, int ms, sockaddr_in* from = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    socklen_t len = sizeof(sockaddr_in);
    return recvfrom(fd, buf, n, MSG_TRUNC, reinterpret_cast<sockaddr*>(from), from ? &len : nullptr);
  }
};


inline RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     int timeoutMs = 30000) {
  Child c(argv, env);
  return c.Finish(timeoutMs);
}

// Where a started qoserver listens, as its first line tells.
struct ServerPorts {
  std::string binding;    // "ncacn_ip_tcp:127.0.0.1[port]"
  std::string discovery;  // the discovery UDP port
};

// Waits for the server's listening line; false with the reason in *why.
inline bool WaitForServerPorts(Child& server, ServerPorts* ports, std::string* why) {
  if (!server.WaitFor("discovery UDP port ", 20000) || !server.WaitFor("\n", 5000)) {
    *why = "qoserver said: " + server.Output();
    return false;
  }
  const std::string out = server.Output();
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("TCP port ([0-9]+)"))) {
    *why = "no TCP port: " + out;
    return false;
  }
  ports->binding = "ncacn_ip_tcp:127.0.0.1[" + m[1].str() + "]";
  if (!std::regex_search(out, m, std::regex("discovery UDP port ([0-9]+)"))) {
    *why = "no UDP port: " + out;
    return false;
  }
  ports->discovery = m[1].str();
  return true;
}

// Starts the qoserver program ARGV (with "--port 0 --discovery-port 0" among its
// arguments) and waits for its ports; false with the reason in *why.
inline bool StartServerProgram(const std::vector<std::string>& argv, std::unique_ptr<Child>* server,
                               ServerPorts* ports, std::string* why) {
  *server = std::make_unique<Child>(argv, std::map<std::string, std::string>{});
  if (!(*server)->Started()) {
    *why = "qoserver did not start";
    return false;
  }
  return WaitForServerPorts(**server, ports, why);
}

}  // namespace hosttest

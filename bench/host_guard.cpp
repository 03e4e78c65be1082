// What strangers and a large file area cost the host stand-in: a fresh
// qoserver (a child on loopback, as in the host store benchmark) with a file
// area of 40,000 files of 163-character names (an operator's CD area).
//
//   1. A find walk of the whole area through the client library: qoserver's
//      CPU and the walk's wall time, beside `ls -f` of the same folder.
//      The goal: under 1 s of the server's CPU.
//   2. 100,000 context creations on one connection that never logs in:
//      how many the server made, its peak memory (goal: under 64 MB) and its
//      CPU per creation.
//   3. Logins (connect, context, user login, delete, disconnect) before and
//      during a flood of 3,000 connections from one address that bind and
//      never log in: the medians and the worst.
//   4. Logins of a user of this machine (from 127.0.0.1) while 3,000
//      connections from 3,000 addresses of another network bind and stay,
//      the server serving every address: the median (goal: under 100 ms)
//      and the logins refused (goal: none).
//   5. Logins of others while 300 connections from 300 addresses hold 64
//      contexts each that nobody logs in on, and 64 of those connections ask
//      for the users online in a loop: the median (goal: under 100 ms) and
//      the logins refused (goal: none).
//   Parts 4 and 5 run in a private network namespace (unshare -rn) whose lo
//   takes every address of 10.77.0.0/16: this program runs them when started
//   again inside it. Where no such namespace can be made they say so and
//   measure nothing.
//
//   A goal of parts 4 and 5 that this build does not meet makes the program
//   end with 1.
//
//   KZ_BENCH_PEER      another qoserver (another build): every part runs on
//                      both, this build first
//   KZ_BENCH_CONTEXTS  creations of part 2 (default 100000)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/mailbench.h"
#include "hostclient/proctable.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvint.h"
#include "hostserver/tests/rawrpc.h"
#include "platform/rpc.h"

using namespace mailbench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 40000;
constexpr int kFlood = 3000;
constexpr int kLogins = 30;
constexpr double kLoginGoalMs = 100;
constexpr char kServerAddress[] = "10.77.0.1";  // inside the namespace
// How the run inside the namespace ends besides 0 (and 1 when it failed).
constexpr int kNoNetwork = 3;   // ip could not set lo up there
constexpr int kGoalMissed = 4;  // a goal of this build not met

// Whether every goal of parts 4 and 5 measured on this build so far was met.
bool g_goalsMet = true;

// "met" or "NOT met" for a goal of the build; a miss is remembered for the exit code.
const char* Goal(bool met, bool counts) {
  if (!met && counts) g_goalsMet = false;
  return met ? "met" : "NOT met";
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "host_guard: %s\n", why.c_str());
  std::exit(1);
}

double OwnCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A line of a process's /proc status (VmHWM, VmRSS) in kB; -1 when unread.
long StatusKb(pid_t pid, const std::string& field) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find(field + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 1);
}

// qoserver (PROGRAM) on DIR/data with the sysop, a plain user and the area,
// with ARGS besides its own.
class Host {
 public:
  Host(const std::string& dir, const std::string& program, const std::vector<std::string>& args = {}) {
    fs::create_directories(dir);
    WriteFile(dir + "/secret.txt", "bench-secret\n");
    WriteFile(dir + "/seed.json", R"({"system": {"name": "Guard", "sysop": "Sys Op", "secret_file": "secret.txt"},
  "users": [{"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"},
            {"id": 2, "name": "Plain User", "password": "plainpw"}],
  "file_areas": [{"number": 0, "name": "Big", "dir": "areas/big"}]})");
    std::vector<std::string> argv{program, "--data", dir + "/data", "--seed", dir + "/seed.json", "--port", "0",
                                  "--no-discovery", "--local-endpoint", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = dir + "/qoserver.log";
    pid_ = SpawnLogged(argv, log);
    if (pid_ <= 0) Die("cannot start " + program);
    const auto end = Clock::now() + std::chrono::seconds(30);
    std::smatch m;
    const std::regex tcp("TCP port ([0-9]+)");
    for (std::string out;; usleep(20000)) {
      out = ReadFile(log);
      if (std::regex_search(out, m, tcp)) break;
      if (Clock::now() > end || waitpid(pid_, nullptr, WNOHANG) == pid_) Die("qoserver said: " + out);
    }
    port_ = std::stoi(m[1].str());
  }
  ~Host() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }
  std::string Binding() const { return "ncacn_ip_tcp:127.0.0.1[" + std::to_string(port_) + "]"; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

void Connect(const Host& h) {
  SetBrakkenThreadContext(nullptr);
  if (QosrvConnectBinding(nullptr, h.Binding().c_str()) != 1) Die("no connection to qoserver");
}

void Disconnect() {
  if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
  SetBrakkenThreadContext(nullptr);
  QosrvDisconnect();
}

// 1. One walk of the area, as the system.
void Walk(const Host& h, const std::string& area, const std::string& name) {
  Connect(h);
  if (!BrakkenServerCreateContext() || !LoginSystem()) Die("no system login");
  const double host0 = ProcessCpu(h.Pid()), own0 = OwnCpu();
  const auto t0 = Clock::now();
  TQoFindData fd{};
  int entries = 0;
  const int32_t f = QoFindFirstFile("qo:\\file\\area(0)\\*", &fd);
  if (f == -1) Die("the walk found nothing");
  for (entries = 1; QoFindNextFile(f, &fd) == 1; ++entries) {
  }
  QoFindClose(f);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double host = ProcessCpu(h.Pid()) - host0, own = OwnCpu() - own0;
  // As many calls that touch nothing (the context looked up): what the
  // calls of a walk cost before it reads a directory.
  const double bare0 = ProcessCpu(h.Pid());
  for (int i = 0; i < entries; ++i)
    if (GetBrakkenServerContextHandle() == 0) Die("a bare call failed");
  const double bare = ProcessCpu(h.Pid()) - bare0;
  Disconnect();
  if (entries != kFiles) Die("the walk gave " + std::to_string(entries) + " entries");
  const TRun ls = Timed("/", {"/bin/ls", "-f", area});
  std::printf("%s: a find walk of %d files: qoserver %.3f s CPU (goal under 1 s: %s), %.3f s wall, client %.3f s CPU; "
              "as many bare calls: qoserver %.3f s CPU; ls -f: %.3f s CPU, %.3f s wall\n",
              name.c_str(), entries, host, host < 1.0 ? "met" : "missed", secs, own, bare, ls.cpuSecs, ls.secs);
}

// 2. Contexts nobody logs in on, all on the one connection of this thread.
void Contexts(const Host& h, int count, const std::string& name) {
  Connect(h);
  const long before = StatusKb(h.Pid(), "VmHWM");
  const double host0 = ProcessCpu(h.Pid());
  const auto t0 = Clock::now();
  int made = 0, refused = 0;
  for (int i = 0; i < count; ++i) {
    plat::rpc::ContextHandle ctx;
    const uint32_t st = qosrv::Call(2, &ctx, {qoproc::In("stranger"), qoproc::In("ELSEWHERE"), qoproc::In("flood")});
    (st == 0 ? made : refused)++;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double host = ProcessCpu(h.Pid()) - host0;
  const long peak = StatusKb(h.Pid(), "VmHWM");
  QosrvDisconnect();
  std::printf("%s: %d context creations on one connection: %d made, %d refused; qoserver peak %.1f MB (%.1f MB "
              "before; goal under 64 MB: %s), %.1f us CPU a creation, %.1f s wall\n",
              name.c_str(), count, made, refused, double(peak) / 1024.0, double(before) / 1024.0,
              peak < 64 * 1024 ? "met" : "missed", host * 1e6 / count, secs);
}

// A login from nothing, as a program of the suite makes it: its wall time in
// ms, or -1 when it failed.
double TryLogin(const Host& h) {
  const auto t0 = Clock::now();
  SetBrakkenThreadContext(nullptr);
  bool ok = QosrvConnectBinding(nullptr, h.Binding().c_str()) == 1;
  TUserRecord rec{};
  ok = ok && BrakkenServerCreateContext() && LoginUser(2, "plainpw", &rec);
  Disconnect();
  return ok ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1;
}

double Login(const Host& h) {
  const double ms = TryLogin(h);
  if (ms < 0) Die("a login failed during the flood");
  return ms;
}

// 3. Logins before and during a flood of connections that bind and stay.
void Flood(const Host& h, const std::string& name) {
  std::vector<double> before, during;
  for (int i = 0; i < kLogins; ++i) before.push_back(Login(h));
  plat::rpc::ContextElement e{0, qoproc::kInterface, {plat::rpc::kNdrSyntax}};
  const auto bind = plat::rpc::EncodeBind(plat::rpc::kBind, 1, 4280, 4280, 0, {e});
  std::vector<int> held;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(h.Port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kFlood; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        send(fd, bind.data(), bind.size(), MSG_NOSIGNAL) != ssize_t(bind.size()))
      Die("the flood could not connect");
    held.push_back(fd);
    if (i % (kFlood / kLogins) == 0) during.push_back(Login(h));
  }
  for (int fd : held) close(fd);
  std::printf("%s: logins before a flood: median %.1f ms, worst %.1f ms; during 3,000 bound connections that never "
              "log in: median %.1f ms, worst %.1f ms\n",
              name.c_str(), Median(before), *std::max_element(before.begin(), before.end()), Median(during),
              *std::max_element(during.begin(), during.end()));
}

// ---- in a private network namespace -----------------------------------------

// The address of stranger I: 10.77.(1 + I / 250).(1 + I % 250).
std::string StrangerAddress(int i) {
  return "10.77." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

// A client of the host interface from an address of its own, to the server
// at kServerAddress.
using Stranger = hosttest::ClientFrom;

// The logins' figures, with the goal line of WHAT.
void LoginLine(const std::string& name, const std::string& what, const std::vector<double>& ms, int refused,
               bool counts) {
  const double median = Median(ms);
  const double worst = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  std::printf("%s: logins of others %s: %zu made, %d refused, median %.1f ms, worst %.1f ms; goal a median under "
              "%.0f ms, none refused: %s\n",
              name.c_str(), what.c_str(), ms.size(), refused, median, worst, kLoginGoalMs,
              Goal(refused == 0 && !ms.empty() && median < kLoginGoalMs, counts));
}

// 4. Logins of a user of this machine while 3,000 addresses each bind once
// and stay: each login runs while the flood goes on.
void ManyAddresses(const Host& h, const std::string& name, bool counts) {
  std::atomic<int> bound{0}, failed{0};
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<Stranger>> held;
  std::thread flood([&] {
    for (int i = 0; i < kFlood; ++i) {
      held.push_back(std::make_unique<Stranger>(StrangerAddress(i), h.Port(), kServerAddress));
      (held.back()->Ok() ? bound : failed)++;
    }
    done = true;
  });
  // Past the table's 512 first: from then on every newcomer makes room.
  while (bound < 600 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> ms;
  int refused = 0;
  while (!done) {
    const double t = TryLogin(h);
    if (t < 0)
      ++refused;
    else
      ms.push_back(t);
  }
  flood.join();
  LoginLine(name,
            "during 3,000 connections from 3,000 addresses that bind and stay (" + std::to_string(failed.load()) +
                " of their binds refused)",
            ms, refused, counts);
}

// 5. Logins of others while 300 addresses hold 64 contexts each and 64 of
// them ask for the users online in a loop (as many as keep a server that
// walks every context for the answer busy, and few enough that the client
// threads do not take every processor of this machine themselves).
void OnlineAsked(const Host& h, const std::string& name, bool counts) {
  constexpr int kHolders = 300, kEach = 64, kAskers = 64;
  std::vector<std::unique_ptr<Stranger>> holders;
  int made = 0;
  for (int a = 0; a < kHolders; ++a) {
    holders.push_back(std::make_unique<Stranger>(StrangerAddress(a), h.Port(), kServerAddress));
    if (!holders.back()->Ok()) Die("a holder of contexts was not bound");
    for (int k = 0; k < kEach; ++k) {
      if (holders.back()->Call(2, {qoproc::In("stranger"), qoproc::In("ELSEWHERE"), qoproc::In("flood")}) == 0)
        ++made;
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<long> asked{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> askers;
  for (int a = 0; a < kAskers; ++a)
    askers.emplace_back([&, s = holders[size_t(a)].get()] {
      for (int32_t online = 0; !stop && s->Call(23, {qoproc::Out(&online)}) == 0;) ++asked;
      ++ended;
    });
  // Under way: as many answers as askers, or every asker refused.
  while (asked < kAskers && ended < kAskers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const long asked0 = asked;
  const auto t0 = Clock::now();
  std::vector<double> ms;
  int refused = 0;
  for (int i = 0; i < kLogins; ++i) {
    const double t = TryLogin(h);
    if (t < 0)
      ++refused;
    else
      ms.push_back(t);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const long during = asked - asked0;
  stop = true;
  for (auto& t : askers) t.join();
  if (during == 0) Die("nobody asked for the users online");
  LoginLine(name,
            "while " + std::to_string(made) + " contexts nobody logs in on are held and the users online are asked " +
                std::to_string(long(double(during) / secs)) + " times a second",
            ms, refused, counts);
}

// Inside the namespace: lo up and every address of 10.77.0.0/16 its own; then
// parts 4 and 5 on a server of PROGRAM in DIR. False when the network could
// not be set up.
bool Inside(const std::string& name, const std::string& program, const std::string& dir, bool counts) {
  std::string ip;
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) ip = p;
  if (ip.empty() || Timed("/", {ip, "link", "set", "lo", "up"}).exitCode != 0 ||
      Timed("/", {ip, "route", "replace", "local", "10.77.0.0/16", "dev", "lo"}).exitCode != 0)
    return false;
  {
    Host h(dir + "-many", program, {"--listen", "0.0.0.0"});
    ManyAddresses(h, name, counts);
  }
  {
    Host h(dir + "-online", program, {"--listen", "0.0.0.0"});
    OnlineAsked(h, name, counts);
  }
  return true;
}

// Parts 4 and 5: this program again, inside a private network namespace.
void InNamespace(const std::string& name, const std::string& program, const std::string& dir, bool counts) {
  if (Timed("/", {"/usr/bin/unshare", "-rn", "/bin/true"}).exitCode != 0) {
    std::printf("%s: logins of others under floods from many addresses: not measured (no private network namespace "
                "here: unshare -rn failed)\n",
                name.c_str());
    return;
  }
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) Die("cannot find this program");
  std::fflush(stdout);
  const std::vector<std::string> argv{"/usr/bin/unshare", "-rn", self, "--inside", name, program, dir,
                                      counts ? "1" : "0"};
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), environ) != 0) Die("cannot start unshare");
  int st = 0;
  waitpid(pid, &st, 0);
  const int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (code == kGoalMissed && counts) g_goalsMet = false;
  if (code == kNoNetwork)
    std::printf("%s: logins of others under floods from many addresses: not measured (ip could not set up lo in "
                "the namespace)\n",
                name.c_str());
  else if (code != 0 && code != kGoalMissed)
    Die("the part in the network namespace failed (" + std::to_string(code) + ")");
}

}  // namespace

int main(int argc, char** argv) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 8192 && rl.rlim_max >= 8192) {
    rl.rlim_cur = 8192;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  SetBrakkenErrorMode(0);
  if (argc == 6 && std::string(argv[1]) == "--inside") {
    if (!Inside(argv[2], argv[3], argv[4], std::string(argv[5]) == "1")) return kNoNetwork;
    return g_goalsMet ? 0 : kGoalMissed;
  }
  const std::string root = TempRoot("kzhostguard");
  if (root.empty()) Die("no temporary directory");
  TRemoveAtEnd remove{root};
  setenv("KZ_REGISTRY_DIR", (root + "/reg").c_str(), 1);
  setenv("KZ_RPC_DIR", (root + "/rpc").c_str(), 1);
  plat::HKEY k;
  if (plat::RegCreateKey(plat::HKEY_CURRENT_USER, "Software\\QDL\\Brakken", &k) != 0) Die("no registry");
  plat::RegSetString(k, "SystemPassword", "bench-secret");
  plat::RegCloseKey(k);

  std::vector<std::pair<std::string, std::string>> builds{{"this build", Bin("qoserver")}};
  if (const char* peer = std::getenv("KZ_BENCH_PEER"); peer && *peer) builds.emplace_back("the peer", peer);
  const char* n = std::getenv("KZ_BENCH_CONTEXTS");
  const int contexts = n && std::atoi(n) > 0 ? std::atoi(n) : 100000;

  for (size_t b = 0; b < builds.size(); ++b) {
    const std::string dir = root + "/" + std::to_string(b);
    const std::string area = dir + "/data/files/areas/big";
    fs::create_directories(area);
    for (int i = 0; i < kFiles; ++i) {
      char head[8];
      std::snprintf(head, sizeof head, "F%05d", i);
      const int fd = ::open((area + "/" + head + std::string(157, 'x')).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) Die("cannot make the area's files");
      ::close(fd);
    }
    const bool counts = b == 0;  // the peer's figures are for comparison
    {
      Host h(dir, builds[b].second);
      Walk(h, area, builds[b].first);
      Flood(h, builds[b].first);
    }
    {
      Host h(dir + "-contexts", builds[b].second);  // a fresh process: its peak memory is the creations' own
      Contexts(h, contexts, builds[b].first);
    }
    InNamespace(builds[b].first, builds[b].second, dir, counts);
  }
  return g_goalsMet ? 0 : 1;
}

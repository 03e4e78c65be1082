// ZedZap throughput against lrzsz, 16 MiB (KZ_BENCH_MIB changes it), on one
// link shape for both: the side under test is on a pseudo-terminal made by
// socat, its partner runs behind socat on a socketpair.
//
//   receive: sz behind socat  ->  ours on the pty   |  sz behind socat  ->  rz on the pty
//   send:    ours on the pty  ->  rz behind socat   |  sz on the pty    ->  rz behind socat
//
// Each side's CPU is counted for its own process only: ours as this thread's
// time (the transfer runs on it; socat is another process), rz or sz on the
// pty from wait4, and the program behind socat from its shell's "times". Each
// transfer runs several rounds (KZ_BENCH_ROUNDS, default 5); the medians are
// printed with the ratios. A transfer that fails or delivers other bytes ends
// the program with exit code 1.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/benchtemp.h"
#include "mailer/apcom.h"
#include "mailer/apzmodem.h"
#include "mailer/tests/peerline.h"

using namespace kztest;

namespace {

size_t EnvCount(const char* name, size_t dflt) {
  const char* e = std::getenv(name);
  const long v = e != nullptr ? std::atol(e) : 0;
  return v > 0 ? static_cast<size_t>(v) : dflt;
}

const size_t kSize = EnvCount("KZ_BENCH_MIB", 16) << 20;
const size_t kRounds = EnvCount("KZ_BENCH_ROUNDS", 5);

double Seconds(const struct timeval& u, const struct timeval& s) {
  return static_cast<double>(u.tv_sec + s.tv_sec) + static_cast<double>(u.tv_usec + s.tv_usec) / 1e6;
}

double ThreadCpu() {
  struct rusage ru {};
  ::getrusage(RUSAGE_THREAD, &ru);
  return Seconds(ru.ru_utime, ru.ru_stime);
}

// The second line of a POSIX shell's "times": its children's user and system
// time, as "0m0.250000s 0m0.050000s".
double ChildTimes(const std::string& text) {
  const size_t nl = text.find('\n');
  if (nl == std::string::npos) return -1;
  double total = 0;
  int fields = 0;
  const char* p = text.c_str() + nl + 1;
  for (; fields < 2; ++fields) {
    int m = 0;
    double s = 0;
    int used = 0;
    if (std::sscanf(p, " %dm%lfs%n", &m, &s, &used) != 2) return -1;
    total += m * 60 + s;
    p += used;
  }
  return total;
}

// One transfer's outcome.
struct TRound {
  bool ok = false;
  double wall = 0, cpuUnder = 0, cpuPartner = 0;  // the side under test; its partner
  std::string why;
};

// socat with a pty for the side under test and a shell that runs the partner
// in Dir on a socketpair; the partner's exit code and "times" land in Dir.
class TLink {
 public:
  bool Start(const std::string& dir, const std::string& partner) {
    dir_ = dir;
    tty_ = dir + "/tty";
    for (const char* f : {"/peer.rc", "/peer.times", "/peer.err", "/tty"}) ::unlink((dir + f).c_str());
    const std::string sys = "SYSTEM:cd " + dir + " && " + partner + " 2>" + dir + "/peer.err; rc=$?; times >" + dir +
                            "/peer.times; echo $rc >" + dir + "/peer.rc";
    return socat_.Start("pty,raw,echo=0,link=" + tty_, sys, {tty_});
  }
  // The partner's exit code and CPU seconds; false when it did not end in Ms.
  bool PartnerEnd(int ms, int& rc, double& cpu) {
    for (int i = 0; i < ms / 5; ++i) {
      const std::string s = ReadFileBytes(dir_ + "/peer.rc");
      if (!s.empty() && s.back() == '\n') {
        rc = std::atoi(s.c_str());
        cpu = ChildTimes(ReadFileBytes(dir_ + "/peer.times"));
        return true;
      }
      ::usleep(5000);
    }
    return false;
  }
  std::string PartnerErrors() const { return ReadFileBytes(dir_ + "/peer.err"); }
  // "" when the partner (NAME) ended with 0 within Ms, its CPU seconds in
  // Cpu; otherwise what failed.
  std::string PartnerResult(const char* name, int ms, double& cpu) {
    int rc = -1;
    if (PartnerEnd(ms, rc, cpu) && rc == 0) return "";
    return std::string(name) + " failed: " + PartnerErrors();
  }
  void Stop() {
    if (!socat_.Wait(2000)) socat_.Stop();
  }
  const std::string& Tty() const { return tty_; }

 private:
  std::string dir_, tty_;
  TSocat socat_;
};

// An lrzsz program on the pty in Dir, its stdin and stdout the pty.
bool SpawnOnTty(const std::string& dir, const std::string& tty, const std::vector<std::string>& argv, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, tty.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/under.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = argv;
  std::vector<char*> a;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0;
}

// Waits for Pid; its exit code and CPU seconds (from wait4, its own only).
bool Reap(pid_t pid, int& rc, double& cpu) {
  int st = 0;
  struct rusage ru {};
  if (::wait4(pid, &st, 0, &ru) != pid) return false;
  rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  cpu = Seconds(ru.ru_utime, ru.ru_stime);
  return true;
}

struct TWork {
  std::string dir, sendDir, recvDir, data;
  bool Make() {
    dir = BenchTracked(MakeTempDir("kzzbench"));
    if (dir.empty()) return false;
    sendDir = dir + "/send";
    recvDir = dir + "/recv";
    if (::mkdir(sendDir.c_str(), 0755) != 0 || ::mkdir(recvDir.c_str(), 0755) != 0) return false;
    data = TestBytes(kSize, 1);
    WriteFileBytes(sendDir + "/big.bin", data);
    return true;
  }
  ~TWork() { RemoveTree(dir); }
};

using Clock = std::chrono::steady_clock;

// How long the partner may take to end after the side under test is done.
// rz behind socat sometimes waits for its own time-out after sz on the pty
// has ended (the file is complete by then); the bench does not wait for that.
constexpr int kPartnerMs = 35000;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void ConfigureOurs(TZmodemRec& z, TPortRec* port) {
  CreateZmodem(z, port, apZmodem8K);
  UseBigBlocks(z, true);
  SetHandshakeLimits(z, 182, 5);
}

// Starts Link with Partner in Dir and opens its pty as a port for our side;
// "" or what failed.
std::string OpenOurSide(TLink& link, const std::string& dir, const std::string& partner, TPortRec*& port) {
  if (!link.Start(dir, partner)) return "socat did not start";
  InstallTermiosPortDriver();
  if (OpenComPort(port, link.Tty(), 115200, 16414, 16414, 0) != 0) return "cannot open the pty";
  return "";
}

// An lrzsz program (Argv, named Name) on the pty in Dir against Partner
// (named PartnerName) behind socat in PartnerDir.
TRound LrzszOnTty(const std::string& partnerDir, const std::string& partner, const char* partnerName,
                  const std::string& dir, const std::vector<std::string>& argv, const char* name) {
  TRound r;
  TLink link;
  const auto t0 = Clock::now();
  if (!link.Start(partnerDir, partner)) return r.why = "socat did not start", r;
  pid_t pid = -1;
  if (!SpawnOnTty(dir, link.Tty(), argv, pid)) return r.why = std::string("cannot start ") + name, r;
  int rc = -1;
  const bool reaped = Reap(pid, rc, r.cpuUnder);
  r.wall = Since(t0);
  const std::string partnerWhy = link.PartnerResult(partnerName, kPartnerMs, r.cpuPartner);
  link.Stop();
  if (!reaped || rc != 0) return r.why = std::string(name) + " failed: " + ReadFileBytes(dir + "/under.err"), r;
  if (!partnerWhy.empty()) return r.why = partnerWhy, r;
  r.ok = true;
  return r;
}

TRound SzToOurs(const TWork& w) {
  TRound r;
  TLink link;
  TPortRec* port = nullptr;
  const auto t0 = Clock::now();
  r.why = OpenOurSide(link, w.sendDir, "sz -q -8 big.bin", port);
  if (!r.why.empty()) return r;
  const double cpu0 = ThreadCpu();
  TZmodemRec z;
  ConfigureOurs(z, port);
  SetReceiveDir(z, w.recvDir);
  SetFinishWait(z, 36, 2);
  ZmodemReceive(z);
  r.cpuUnder = ThreadCpu() - cpu0;
  r.wall = Since(t0);
  const int status = ProtoStatus(z);
  ClosePort(port);
  const std::string partnerWhy = link.PartnerResult("sz", kPartnerMs, r.cpuPartner);
  link.Stop();
  if (status != 0) return r.why = "our receive ended with status " + std::to_string(status), r;
  if (!partnerWhy.empty()) return r.why = partnerWhy, r;
  r.ok = true;
  return r;
}

TRound SzToRz(const TWork& w) {
  return LrzszOnTty(w.sendDir, "sz -q -8 big.bin", "sz", w.recvDir, {"/usr/bin/rz", "-q"}, "rz");
}

TRound OursToRz(const TWork& w) {
  TRound r;
  TLink link;
  TPortRec* port = nullptr;
  const auto t0 = Clock::now();
  r.why = OpenOurSide(link, w.recvDir, "rz -q", port);
  if (!r.why.empty()) return r;
  const double cpu0 = ThreadCpu();
  TZmodemRec z;
  ConfigureOurs(z, port);
  SetFinishWait(z, 182, 3);
  bool given = false;
  const std::string src = w.sendDir + "/big.bin";
  SetNextFileHook(z, [&](TProtocolRec&, std::string& name) {
    if (given) return false;
    given = true;
    name = src;
    return true;
  });
  ZmodemTransmit(z);
  r.cpuUnder = ThreadCpu() - cpu0;
  r.wall = Since(t0);
  const int status = ProtoStatus(z);
  const std::string partnerWhy = link.PartnerResult("rz", kPartnerMs, r.cpuPartner);
  ClosePort(port);
  link.Stop();
  if (status != 0) return r.why = "our send ended with status " + std::to_string(status), r;
  if (!partnerWhy.empty()) return r.why = partnerWhy, r;
  r.ok = true;
  return r;
}

TRound SzToRzSend(const TWork& w) {
  return LrzszOnTty(w.recvDir, "rz -q", "rz", w.sendDir, {"/usr/bin/sz", "-q", "-8", "big.bin"}, "sz");
}

// What the pty line carries raw: the same bytes written through the port
// layer to "cat" behind socat, no protocol.
TRound RawLine(const TWork& w) {
  TRound r;
  TLink link;
  TPortRec* port = nullptr;
  const auto t0 = Clock::now();
  r.why = OpenOurSide(link, w.recvDir, "head -c " + std::to_string(kSize) + " > big.bin", port);
  if (!r.why.empty()) return r;
  const double cpu0 = ThreadCpu();
  bool ok = true;
  for (size_t off = 0; off < kSize && ok; off += 8192) {
    uint16_t written = 0;
    PortSendBlock(port, w.data.data() + off, 8192, written);
    ok = written == 8192;
  }
  r.cpuUnder = ThreadCpu() - cpu0;
  const std::string partnerWhy = link.PartnerResult("head", 30000, r.cpuPartner);
  r.wall = Since(t0);
  ClosePort(port);
  link.Stop();
  if (!ok || !partnerWhy.empty()) return r.why = "the raw write failed", r;
  r.ok = true;
  return r;
}

struct TMedian {
  double wall = 0, cpuUnder = 0, cpuPartner = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct TCase {
  const char* name;
  TRound (*run)(const TWork&);
  std::string arrived;
  std::vector<double> wall, under, partner;
  TMedian median;
};

// Runs every case kRounds times, one round of all cases after the other so
// that a change in the machine's load falls on ours and lrzsz alike, checking
// the file that arrived each time.
bool Measure(TWork& w, std::vector<TCase>& cases) {
  const char* only = std::getenv("KZ_BENCH_ONLY");
  for (size_t i = 0; i < kRounds; ++i) {
    for (TCase& c : cases) {
      if (only != nullptr && std::string(c.name).find(only) == std::string::npos) continue;
      ::unlink(c.arrived.c_str());
      TRound r = c.run(w);
      if (r.ok && ReadFileBytes(c.arrived) != w.data) r = TRound{false, 0, 0, 0, "the file that arrived differs"};
      if (!r.ok) {
        std::fprintf(stderr, "zmodem_bench: %s, round %zu: %s\n", c.name, i + 1, r.why.c_str());
        return false;
      }
      std::printf("%-28s round %zu: %7.3f s  %6.2f MB/s  cpu %.3f s, partner %.3f s\n", c.name, i + 1, r.wall,
                  static_cast<double>(kSize) / 1e6 / r.wall, r.cpuUnder, r.cpuPartner);
      std::fflush(stdout);
      c.wall.push_back(r.wall);
      c.under.push_back(r.cpuUnder);
      c.partner.push_back(r.cpuPartner);
    }
  }
  for (TCase& c : cases)
    if (!c.wall.empty()) c.median = {Median(c.wall), Median(c.under), Median(c.partner)};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "Usage: bench_zmodem_bench\n"
          "ZModem (ZedZap, 8K blocks) receive and send of a file against lrzsz's rz and sz on the\n"
          "same pseudo-terminal link; prints each round, the medians and the ratios.\n"
          "KZ_BENCH_MIB sets the file size in MiB (16), KZ_BENCH_ROUNDS the rounds (5);\n"
          "KZ_BENCH_ONLY=TEXT runs only the transfers whose name holds TEXT (for a profiler).\n");
      return 0;
    }
    // Google Benchmark's flags from a common runner are accepted and ignored.
    if (a.rfind("--benchmark", 0) != 0) {
      std::fprintf(stderr, "bench_zmodem_bench: unknown argument %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  TWork w;
  if (!w.Make()) {
    std::fprintf(stderr, "zmodem_bench: cannot make the work folder\n");
    return 1;
  }
  std::printf("%zu MiB, %zu rounds each; median wall time and CPU of each process\n", kSize >> 20, kRounds);
  const std::string inRecv = w.recvDir + "/big.bin";
  std::vector<TCase> cases = {{"receive: sz -> ours", SzToOurs, w.recvDir + "/BIG.BIN", {}, {}, {}, {}},
                              {"receive: sz -> rz", SzToRz, inRecv, {}, {}, {}, {}},
                              {"send: ours -> rz", OursToRz, inRecv, {}, {}, {}, {}},
                              {"send: sz -> rz", SzToRzSend, inRecv, {}, {}, {}, {}},
                              {"raw pty line", RawLine, inRecv, {}, {}, {}, {}}};
  if (!Measure(w, cases)) return 1;
  const TMedian &ours = cases[0].median, &rz = cases[1].median, &oursSend = cases[2].median, &sz = cases[3].median,
                &raw = cases[4].median;
  if (ours.wall == 0 || rz.wall == 0 || oursSend.wall == 0 || sz.wall == 0 || raw.wall == 0) return 0;  // KZ_BENCH_ONLY
  const double mb = static_cast<double>(kSize) / 1e6;
  const double recvRatio = rz.wall / ours.wall, recvCpu = ours.cpuUnder / rz.cpuUnder;
  const double sendRatio = sz.wall / oursSend.wall, sendCpu = oursSend.cpuUnder / sz.cpuUnder;
  std::printf("\n%-10s %12s %12s %7s %12s %12s %9s  %s\n", "work", "ours MB/s", "lrzsz MB/s", "ratio", "cpu ours s",
              "cpu lrzsz s", "cpu ratio", "goal");
  std::printf("%-10s %12.2f %12.2f %7.2f %12.3f %12.3f %9.2f  ratio >= 1.0, cpu <= 1.0x rz: %s\n", "receive",
              mb / ours.wall, mb / rz.wall, recvRatio, ours.cpuUnder, rz.cpuUnder, recvCpu,
              recvRatio >= 1.0 && recvCpu <= 1.0 ? "met" : "NOT met");
  std::printf("%-10s %12.2f %12.2f %7.2f %12.3f %12.3f %9.2f  ratio >= 1.2: %s\n", "send", mb / oursSend.wall,
              mb / sz.wall, sendRatio, oursSend.cpuUnder, sz.cpuUnder, sendCpu, sendRatio >= 1.2 ? "met" : "NOT met");
  // A sender that spends most of its time waiting for the line to take more
  // is paced by the receiving side (rz behind socat), not by its own work.
  std::printf("%-10s %12s %12s %7s %12s %12s %9s  (time the senders wait for the line: ours %.0f %%, sz %.0f %%)\n", "", "",
              "", "", "", "", "", 100.0 * (1.0 - oursSend.cpuUnder / oursSend.wall), 100.0 * (1.0 - sz.cpuUnder / sz.wall));
  std::printf("%-10s %12.2f %12s %7s %12.3f  (the pty line itself, no protocol)\n", "raw line", mb / raw.wall, "-", "-",
              raw.cpuUnder);
  return 0;
}

// ZedZap throughput against lrzsz, 16 MiB (KZ_BENCH_MIB changes it), on one
// pseudo-terminal pair, the link both programs meet on a machine: the side
// under test has the pty's terminal end, its partner the other end.
//
//   receive: sz on the far end  ->  ours on the terminal  |  sz  ->  rz on the terminal
//   send:    ours on the terminal  ->  rz on the far end  |  sz on the terminal  ->  rz
//
// Each side's CPU is counted for its own process only: ours as this thread's
// time (the transfer runs on it), rz or sz from wait4. Rounds pair ours with
// lrzsz, alternating which runs first (KZ_BENCH_ROUNDS, at least 5); the
// medians are printed with the ratios. A transfer that fails or delivers other
// bytes ends the program with exit code 1.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/benchtemp.h"
#include "bench/paired.h"
#include "mailer/apcom.h"
#include "mailer/apterm.h"
#include "mailer/apzmodem.h"
#include "mailer/comlib.h"
#include "mailer/transfer.h"
#include "mailer/tests/peerline.h"

using namespace kztest;

namespace {

size_t EnvCount(const char* name, size_t dflt) {
  const char* e = std::getenv(name);
  const long v = e != nullptr ? std::atol(e) : 0;
  return v > 0 ? static_cast<size_t>(v) : dflt;
}

const size_t kSize = EnvCount("KZ_BENCH_MIB", 16) << 20;

double Seconds(const struct timeval& u, const struct timeval& s) {
  return static_cast<double>(u.tv_sec + s.tv_sec) + static_cast<double>(u.tv_usec + s.tv_usec) / 1e6;
}

// Context switches of one side: the times it slept (voluntary) and the times
// it was preempted. How often a side sleeps on the pty tells how the two ends
// hand the data over.
struct TSwitches {
  long slept = 0, preempted = 0;
};

TSwitches Switches(const struct rusage& ru) { return {ru.ru_nvcsw, ru.ru_nivcsw}; }

TSwitches operator-(TSwitches a, TSwitches b) { return {a.slept - b.slept, a.preempted - b.preempted}; }

double ThreadCpu(TSwitches* sw = nullptr) {
  struct rusage ru {};
  ::getrusage(RUSAGE_THREAD, &ru);
  if (sw != nullptr) *sw = Switches(ru);
  return Seconds(ru.ru_utime, ru.ru_stime);
}

// One transfer's outcome.
struct TRound {
  bool ok = false;
  double wall = 0, cpuUnder = 0, cpuPartner = 0;  // the side under test; its partner
  TSwitches swUnder, swPartner;
  std::string why;
};

// A pty pair in raw mode: the terminal end (a path, as a line's port is
// opened) for the side under test, the far end for its partner.
class TPtyPair {
 public:
  bool Open() {
    struct termios t {};
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    char name[128] = {};
    if (::openpty(&far_, &term_, name, &t, nullptr) != 0) return false;
    ::fcntl(far_, F_SETFD, FD_CLOEXEC);
    ::fcntl(term_, F_SETFD, FD_CLOEXEC);
    path_ = name;
    return true;
  }
  ~TPtyPair() { Close(); }
  void Close() {
    if (far_ >= 0) ::close(far_);
    if (term_ >= 0) ::close(term_);
    far_ = term_ = -1;
  }
  void CloseTerm() {
    if (term_ >= 0) ::close(term_);
    term_ = -1;
  }
  int Far() const { return far_; }
  int Term() const { return term_; }
  const std::string& Path() const { return path_; }

 private:
  int far_ = -1, term_ = -1;
  std::string path_;
};

// An lrzsz program in Dir with stdin and stdout on Fd.
bool Spawn(const std::string& dir, int fd, const std::vector<std::string>& argv, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_adddup2(&fa, fd, 0);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/" + argv[0].substr(argv[0].rfind('/') + 1) + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = argv;
  std::vector<char*> a;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0;
}

// Waits for Pid; its exit code, CPU seconds and context switches (from
// wait4, its own only).
bool Reap(pid_t pid, int& rc, double& cpu, TSwitches& sw) {
  int st = 0;
  struct rusage ru {};
  if (::wait4(pid, &st, 0, &ru) != pid) return false;
  rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  cpu = Seconds(ru.ru_utime, ru.ru_stime);
  sw = Switches(ru);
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

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void ConfigureOurs(TZmodemRec& z, TPortRec* port) {
  CreateZmodem(z, port, apZmodem8K);
  UseBigBlocks(z, true);
  SetHandshakeLimits(z, 182, 5);
}

std::string Errors(const std::string& dir, const char* program) { return ReadFileBytes(dir + "/" + program + ".err"); }

// lrzsz on both ends: Under (named UnderName) on the terminal end in Dir,
// Partner on the far end in PartnerDir.
TRound LrzszPair(const std::string& partnerDir, const std::vector<std::string>& partner, const std::string& dir,
                 const std::vector<std::string>& under) {
  TRound r;
  TPtyPair pty;
  if (!pty.Open()) return r.why = "no pty pair", r;
  const auto t0 = Clock::now();
  pid_t p = -1, u = -1;
  if (!Spawn(partnerDir, pty.Far(), partner, p) || !Spawn(dir, pty.Term(), under, u)) {
    if (p > 0) ::kill(p, SIGKILL), ::waitpid(p, nullptr, 0);
    return r.why = "cannot start lrzsz", r;
  }
  pty.Close();
  int urc = -1, prc = -1;
  const bool reaped = Reap(u, urc, r.cpuUnder, r.swUnder);
  r.wall = Since(t0);
  Reap(p, prc, r.cpuPartner, r.swPartner);
  if (!reaped || urc != 0) return r.why = under[0] + " failed: " + Errors(dir, under[0] == "/usr/bin/rz" ? "rz" : "sz"), r;
  if (prc != 0) return r.why = partner[0] + " failed: " + Errors(partnerDir, partner[0] == "/usr/bin/rz" ? "rz" : "sz"), r;
  r.ok = true;
  return r;
}

// Ours on the terminal end, Partner on the far end; Transfer runs ours.
TRound OursPair(const std::string& partnerDir, const std::vector<std::string>& partner,
                const std::function<int(TPortRec*)>& transfer) {
  TRound r;
  TPtyPair pty;
  if (!pty.Open()) return r.why = "no pty pair", r;
  // The port is open before the partner starts, so that nothing it sends
  // first is lost to the open's flush.
  const auto t0 = Clock::now();
  InstallTermiosPortDriver();
  TPortRec* port = nullptr;
  if (OpenComPort(port, pty.Path(), 115200, 16414, 16414, 0) != 0) return r.why = "cannot open the pty", r;
  // The mailer's own abort test in a session: the line's carrier (for a pty,
  // the far end still open) or an abort request.
  PortSetAbortTest(port, TransferAbortTest);
  pid_t p = -1;
  if (!Spawn(partnerDir, pty.Far(), partner, p)) {
    ClosePort(port);
    return r.why = "cannot start lrzsz", r;
  }
  // The partner holds the far end alone, as with lrzsz on both ends: its exit
  // is the hang-up.
  pty.Close();
  TSwitches sw0, sw1;
  const double cpu0 = ThreadCpu(&sw0);
  const int status = transfer(port);
  r.cpuUnder = ThreadCpu(&sw1) - cpu0;
  r.swUnder = sw1 - sw0;
  r.wall = Since(t0);
  ClosePort(port);
  int prc = -1;
  Reap(p, prc, r.cpuPartner, r.swPartner);
  if (status != 0) return r.why = "our transfer ended with status " + std::to_string(status), r;
  if (prc != 0) return r.why = partner[0] + " failed: " + Errors(partnerDir, partner[0] == "/usr/bin/rz" ? "rz" : "sz"), r;
  r.ok = true;
  return r;
}

TRound SzToOurs(const TWork& w) {
  return OursPair(w.sendDir, {"/usr/bin/sz", "-q", "-8", "big.bin"}, [&](TPortRec* port) {
    TZmodemRec z;
    ConfigureOurs(z, port);
    SetReceiveDir(z, w.recvDir);
    SetFinishWait(z, 36, 2);
    ZmodemReceive(z);
    return ProtoStatus(z);
  });
}

TRound SzToRz(const TWork& w) {
  return LrzszPair(w.sendDir, {"/usr/bin/sz", "-q", "-8", "big.bin"}, w.recvDir, {"/usr/bin/rz", "-q"});
}

TRound OursToRz(const TWork& w) {
  return OursPair(w.recvDir, {"/usr/bin/rz", "-q"}, [&](TPortRec* port) {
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
    return ProtoStatus(z);
  });
}

TRound SzToRzSend(const TWork& w) {
  return LrzszPair(w.recvDir, {"/usr/bin/rz", "-q"}, w.sendDir, {"/usr/bin/sz", "-q", "-8", "big.bin"});
}

struct TCase {
  const char* name;
  TRound (*run)(const TWork&);
  std::string arrived;
};

// One transfer, checked: the file that arrived must be the one sent.
paired::TSample Run(TWork& w, const TCase& c, std::vector<double>& partnerCpu) {
  ::unlink(c.arrived.c_str());
  TRound r = c.run(w);
  if (r.ok && ReadFileBytes(c.arrived) != w.data) r = TRound{false, 0, 0, 0, {}, {}, "the file that arrived differs"};
  if (!r.ok) {
    std::fprintf(stderr, "zmodem_bench: %s: %s\n", c.name, r.why.c_str());
    std::exit(1);
  }
  std::printf("  %-22s %7.3f s  %6.2f MB/s  cpu %.3f s, partner %.3f s; slept/preempted %ld/%ld, partner %ld/%ld\n",
              c.name, r.wall, static_cast<double>(kSize) / 1e6 / r.wall, r.cpuUnder, r.cpuPartner, r.swUnder.slept,
              r.swUnder.preempted, r.swPartner.slept, r.swPartner.preempted);
  std::fflush(stdout);
  partnerCpu.push_back(r.cpuPartner);
  return {r.wall, r.cpuUnder};
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "Usage: bench_zmodem_bench\n"
          "ZModem (ZedZap, 8K blocks) receive and send of a file against lrzsz's rz and sz on one\n"
          "pseudo-terminal pair, in paired rounds; prints each transfer, the medians and the ratios.\n"
          "KZ_BENCH_MIB sets the file size in MiB (16), KZ_BENCH_ROUNDS the rounds (at least 5);\n"
          "KZ_BENCH_ONLY=TEXT runs only the transfers whose name holds TEXT, unpaired (for a profiler).\n");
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
  paired::Header(("ZModem (ZedZap, 8K blocks), " + std::to_string(kSize >> 20) +
                  " MiB against lrzsz on one pty pair; CPU of each side's own process").c_str());
  const std::string inRecv = w.recvDir + "/big.bin";
  const TCase oursRecv{"receive: sz -> ours", SzToOurs, w.recvDir + "/BIG.BIN"};
  const TCase rzRecv{"receive: sz -> rz", SzToRz, inRecv};
  const TCase oursSend{"send: ours -> rz", OursToRz, inRecv};
  const TCase szSend{"send: sz -> rz", SzToRzSend, inRecv};
  std::vector<double> partner[4];
  if (const char* only = std::getenv("KZ_BENCH_ONLY")) {
    for (int r = 0; r < paired::Rounds(); ++r)
      for (const TCase* c : {&oursRecv, &rzRecv, &oursSend, &szSend})
        if (std::string(c->name).find(only) != std::string::npos) Run(w, *c, partner[0]);
    return 0;
  }
  const paired::TPair recv = paired::Run([&] { return Run(w, oursRecv, partner[0]); },
                                         [&] { return Run(w, rzRecv, partner[1]); });
  const paired::TPair send = paired::Run([&] { return Run(w, oursSend, partner[2]); },
                                         [&] { return Run(w, szSend, partner[3]); });
  const double mb = static_cast<double>(kSize) / 1e6;
  paired::RowHeader("lrzsz");
  paired::Row("receive (rz), MB/s", recv, mb, "MB/s", true, 1.0, 0.8);
  paired::Row("send (sz), MB/s", send, mb, "MB/s", true, 1.0, 0.8);
  std::printf("%-50s ours %.3f s, rz %.3f s; send: ours %.3f s, sz %.3f s\n", "CPU of the side under test (median)",
              recv.OursCpu(), recv.PeerCpu(), send.OursCpu(), send.PeerCpu());
  std::printf("%-50s sz %.3f s / %.3f s; rz %.3f s / %.3f s\n", "CPU of the partner (median, against ours / lrzsz)",
              paired::Median(partner[0]), paired::Median(partner[1]), paired::Median(partner[2]),
              paired::Median(partner[3]));
  paired::Footer();
  return 0;
}

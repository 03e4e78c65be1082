// ZedZap throughput against lrzsz, 16 MiB (KZ_BENCH_MIB changes it), on one
// pseudo-terminal pair, the link both programs meet on a machine: the side
// under test has the pty's terminal end, its partner the other end.
//
//   receive: sz on the far end  ->  ours on the terminal  |  sz  ->  rz on the terminal
//   send:    ours on the terminal  ->  rz on the far end  |  sz on the terminal  ->  rz
//
// Paired with lrzsz, a transfer runs at the partner's pace: sz and rz each
// spend more CPU than the side under test, ours or theirs. So both sides are
// also paired with our own sender and receiver (bench_helper_zmodem_partner,
// beside this program), which need less, and there the side under test sets
// the pace:
//
//   receive: ours on the far end  ->  ours  |  ours  ->  rz
//   send:    ours  ->  ours on the far end  |  sz  ->  ours
//
// Our receiver runs twice: as the protocol engine alone, and as a session
// runs it, through the transfer driver (the file routed from the work folder
// into the inbound, the line window's status after every block, the transfer
// log). The goal line is the session's path:
//
//   receive, as a session: sz  ->  ours through the driver  |  sz  ->  rz
//
// Each side's CPU is counted for its own process only: ours as this thread's
// time (the transfer runs on it), rz or sz from wait4. Rounds pair ours with
// lrzsz, alternating which runs first (KZ_BENCH_ROUNDS, at least 5); the
// medians are printed with the ratios. A transfer that fails or delivers other
// bytes fails its measure; the others are still run and printed, and the
// program ends with exit code 1.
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
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/benchtemp.h"
#include "bench/paired.h"
#include "bench/zmodem_ends.h"
#include "mailer/apcom.h"
#include "mailer/apterm.h"
#include "mailer/apzmodem.h"
#include "mailer/comlib.h"
#include "mailer/transfer.h"
#include "mailer/tests/peerline.h"
#include "platform/names.h"

using namespace kztest;

namespace {

const size_t kSize = paired::EnvCount("KZ_BENCH_MIB", 16) << 20;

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

// Where a partner program's error output goes: PROGRAM.err in its folder.
std::string ErrorFile(const std::string& dir, const std::string& program) {
  return dir + "/" + program.substr(program.rfind('/') + 1) + ".err";
}

std::string Errors(const std::string& dir, const std::string& program) {
  return ReadFileBytes(ErrorFile(dir, program));
}

// A partner program (lrzsz or ours) in Dir with stdin and stdout on Fd.
bool Spawn(const std::string& dir, int fd, const std::vector<std::string>& argv, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_adddup2(&fa, fd, 0);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, ErrorFile(dir, argv[0]).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
  std::string dir, sendDir, recvDir, lineDir, data;
  bool Make() {
    dir = BenchTracked(MakeTempDir("kzzbench"));
    if (dir.empty()) return false;
    sendDir = dir + "/send";
    recvDir = dir + "/recv";
    lineDir = dir + "/line";
    if (::mkdir(sendDir.c_str(), 0755) != 0 || ::mkdir(recvDir.c_str(), 0755) != 0 ||
        ::mkdir(lineDir.c_str(), 0755) != 0)
      return false;
    data = TestBytes(kSize, 1);
    WriteFileBytes(sendDir + "/big.bin", data);
    return true;
  }
  ~TWork() { RemoveTree(dir); }
};

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A program on each end: Under on the terminal end in Dir, Partner on the far
// end in PartnerDir.
TRound LrzszPair(const std::string& partnerDir, const std::vector<std::string>& partner, const std::string& dir,
                 const std::vector<std::string>& under) {
  TRound r;
  TPtyPair pty;
  if (!pty.Open()) return r.why = "no pty pair", r;
  const auto t0 = Clock::now();
  pid_t p = -1, u = -1;
  if (!Spawn(partnerDir, pty.Far(), partner, p) || !Spawn(dir, pty.Term(), under, u)) {
    if (p > 0) ::kill(p, SIGKILL), ::waitpid(p, nullptr, 0);
    return r.why = "cannot start " + partner[0] + " or " + under[0], r;
  }
  pty.Close();
  int urc = -1, prc = -1;
  const bool reaped = Reap(u, urc, r.cpuUnder, r.swUnder);
  r.wall = Since(t0);
  Reap(p, prc, r.cpuPartner, r.swPartner);
  if (!reaped || urc != 0) return r.why = under[0] + " failed: " + Errors(dir, under[0]), r;
  if (prc != 0) return r.why = partner[0] + " failed: " + Errors(partnerDir, partner[0]), r;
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
    return r.why = "cannot start " + partner[0], r;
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
  if (prc != 0) return r.why = partner[0] + " failed: " + Errors(partnerDir, partner[0]), r;
  r.ok = true;
  return r;
}

// Our receiver and sender on the terminal end.
int OursReceive(const TWork& w, TPortRec* port) { return zbench::Receive(port, w.recvDir); }

int OursTransmit(const TWork& w, TPortRec* port) { return zbench::Transmit(port, w.sendDir + "/big.bin"); }

// Our receiver as a session runs it, through the transfer driver.
int OursReceiveAsSession(const TWork& w, TPortRec* port) { return zbench::ReceiveAsSession(port, w.lineDir); }

// The fast partner beside this program.
std::string PartnerProgram() { return plat::ProgramDir() + "bench_helper_zmodem_partner"; }

TRound SzToOurs(const TWork& w) {
  return OursPair(w.sendDir, {"/usr/bin/sz", "-q", "-8", "big.bin"}, [&](TPortRec* port) { return OursReceive(w, port); });
}

TRound SzToOursAsSession(const TWork& w) {
  return OursPair(w.sendDir, {"/usr/bin/sz", "-q", "-8", "big.bin"},
                  [&](TPortRec* port) { return OursReceiveAsSession(w, port); });
}

TRound SzToRz(const TWork& w) {
  return LrzszPair(w.sendDir, {"/usr/bin/sz", "-q", "-8", "big.bin"}, w.recvDir, {"/usr/bin/rz", "-q"});
}

TRound OursToRz(const TWork& w) {
  return OursPair(w.recvDir, {"/usr/bin/rz", "-q"}, [&](TPortRec* port) { return OursTransmit(w, port); });
}

TRound SzToRzSend(const TWork& w) {
  return LrzszPair(w.recvDir, {"/usr/bin/rz", "-q"}, w.sendDir, {"/usr/bin/sz", "-q", "-8", "big.bin"});
}

TRound PartnerToOurs(const TWork& w) {
  return OursPair(w.sendDir, {PartnerProgram(), "send", "big.bin"}, [&](TPortRec* port) { return OursReceive(w, port); });
}

TRound PartnerToRz(const TWork& w) {
  return LrzszPair(w.sendDir, {PartnerProgram(), "send", "big.bin"}, w.recvDir, {"/usr/bin/rz", "-q"});
}

TRound OursToPartner(const TWork& w) {
  return OursPair(w.recvDir, {PartnerProgram(), "recv"}, [&](TPortRec* port) { return OursTransmit(w, port); });
}

TRound SzToPartner(const TWork& w) {
  return LrzszPair(w.recvDir, {PartnerProgram(), "recv"}, w.sendDir, {"/usr/bin/sz", "-q", "-8", "big.bin"});
}

// The pty pair alone: Size bytes written on one end in 64 KB pieces by a child
// process and read on the other, no protocol; the seconds, or -1. This is the
// link's own ceiling, which ZModem's stream (its escapes add about a fifth to
// the data) can only approach. ReaderCpu gets the reading thread's CPU
// seconds: what taking the bytes off the pty costs any receiver, before it
// does anything with them (a pty hands over at most 4 KB a read).
double PumpSeconds(bool fromFar, double& readerCpu) {
  TPtyPair pty;
  if (!pty.Open()) return -1;
  const int wfd = fromFar ? pty.Far() : pty.Term(), rfd = fromFar ? pty.Term() : pty.Far();
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    static char piece[65536];
    std::memset(piece, 'Z', sizeof piece);
    for (size_t done = 0; done < kSize;) {
      const ssize_t n = ::write(wfd, piece, std::min(sizeof piece, kSize - done));
      if (n <= 0) ::_exit(1);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  static char buf[65536];
  size_t got = 0;
  const double cpu0 = ThreadCpu();
  while (got < kSize) {
    const ssize_t n = ::read(rfd, buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const double secs = Since(t0);
  readerCpu = ThreadCpu() - cpu0;
  // A reader that gave up leaves the writer blocked on the full pty.
  if (got < kSize) ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return got == kSize && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? secs : -1;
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
  if (!r.ok) throw paired::TCheckFailed(std::string(c.name) + ": " + r.why);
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
          "Our receive from sz runs as a session runs it, through the transfer driver (the goal\n"
          "line), and as the protocol engine alone; the other pairs run the engine alone.\n"
          "Each side is paired with lrzsz (its pace sets the transfer's) and with our own sender or\n"
          "receiver (bench_helper_zmodem_partner, in this program's folder), which leaves the pace\n"
          "to the side under test. Last, the pty pair alone: its speed and its bare reader's CPU.\n"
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
  const std::string asSent = w.recvDir + "/big.bin", asOursTakes = w.recvDir + "/BIG.BIN";
  const std::string asSessionTakes = zbench::DriverInbound(w.lineDir) + "/BIG.BIN";
  // Partner lrzsz: the pair runs at sz's or rz's pace.
  const TCase oursRecv{"receive: sz -> ours", SzToOurs, asOursTakes};
  const TCase rzRecv{"receive: sz -> rz", SzToRz, asSent};
  const TCase oursSend{"send: ours -> rz", OursToRz, asSent};
  const TCase szSend{"send: sz -> rz", SzToRzSend, asSent};
  // Partner ours: the side under test sets the pace.
  const TCase oursRecvFast{"receive: ours -> ours", PartnerToOurs, asOursTakes};
  const TCase rzRecvFast{"receive: ours -> rz", PartnerToRz, asSent};
  const TCase oursSendFast{"send: ours -> ours", OursToPartner, asOursTakes};
  const TCase szSendFast{"send: sz -> ours", SzToPartner, asOursTakes};
  // The session's path, beside rz again.
  const TCase oursRecvSession{"receive: sz -> ours, session", SzToOursAsSession, asSessionTakes};
  const TCase* cases[] = {&oursRecv,     &rzRecv,     &oursSend,     &szSend,         &oursRecvFast,
                          &rzRecvFast,   &oursSendFast, &szSendFast, &oursRecvSession, &rzRecv};
  constexpr int kPairs = 5;
  std::vector<double> partner[2 * kPairs];
  if (const char* only = std::getenv("KZ_BENCH_ONLY")) {
    for (int r = 0; r < paired::Rounds(); ++r)
      for (size_t i = 0; i < std::size(cases); ++i)
        // rz's receive is in two pairs: run once.
        if (const TCase* c = cases[i];
            std::find(cases, cases + i, c) == cases + i && std::string(c->name).find(only) != std::string::npos) {
          paired::TPair p;
          paired::Checked(p, c->name, [&] { Run(w, *c, partner[0]); });
        }
    return paired::ExitCode();
  }
  paired::TPair pairs[kPairs];
  for (int i = 0; i < kPairs; ++i)
    pairs[i] = paired::Run([&] { return Run(w, *cases[2 * i], partner[2 * i]); },
                           [&] { return Run(w, *cases[2 * i + 1], partner[2 * i + 1]); }, paired::Rounds(),
                           cases[2 * i]->name);
  const double mb = static_cast<double>(kSize) / 1e6;
  paired::RowHeader("lrzsz");
  // The goal line: receiving from sz as a session does, ours beside rz on the
  // same link, at least as fast with at most 0.8 of rz's CPU. The engine
  // alone beside it shows what the driver adds.
  paired::Row("goal: sz -> ours as a session : sz -> rz, MB/s", pairs[4], mb, "MB/s", true, 1.0, 0.8);
  paired::Row("sz -> ours, protocol engine alone : sz -> rz", pairs[0], mb, "MB/s", true, 0);
  paired::Row("send (sz) to rz, rz's pace, MB/s", pairs[1], mb, "MB/s", true, 0);
  paired::Row("receive (rz) from our sender, MB/s", pairs[2], mb, "MB/s", true, 1.0, 0.8);
  paired::Row("send (sz) to our receiver, MB/s", pairs[3], mb, "MB/s", true, 1.0, 0.8);
  std::vector<double> pump[2], pumpCpu[2];
  bool pumped = true;
  for (int r = 0; r < paired::Rounds() && pumped; ++r)
    for (int d = 0; d < 2 && pumped; ++d) {
      double cpu = 0;
      const double secs = PumpSeconds(d == 0, cpu);
      pumped = secs > 0;
      pump[d].push_back(secs);
      pumpCpu[d].push_back(cpu);
    }
  if (pumped) {
    std::printf("%-50s %10.2f %10.2f MB/s  (far -> terminal, terminal -> far)\n",
                "the pty pair alone, bytes without a protocol", mb / paired::Median(pump[0]),
                mb / paired::Median(pump[1]));
    std::printf("%-50s reader %.3f s, %.3f s (median)\n", "  its reader's CPU (the file's bytes, no protocol)",
                paired::Median(pumpCpu[0]), paired::Median(pumpCpu[1]));
  } else {
    std::printf("%-50s failed: it did not carry %zu bytes\n", "the pty pair alone, bytes without a protocol", kSize);
    paired::AnyFailed() = true;
  }
  const char* under[kPairs][2] = {{"ours", "rz"}, {"ours", "sz"}, {"ours", "rz"}, {"ours", "sz"}, {"ours", "rz"}};
  const char* partnerName[kPairs] = {"sz", "rz", "our sender", "our receiver", "sz (ours as a session)"};
  for (int i = 0; i < kPairs; ++i)
    if (pairs[i].failed.empty())
      std::printf("%-50s %s %.3f s, %s %.3f s; partner %s %.3f s / %.3f s\n",
                i == 0 ? "CPU (median): side under test; its partner" : "", under[i][0], pairs[i].OursCpu(),
                under[i][1], pairs[i].PeerCpu(), partnerName[i], paired::Median(partner[2 * i]),
                paired::Median(partner[2 * i + 1]));
  paired::Footer();
  return paired::ExitCode();
}

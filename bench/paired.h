// What every benchmark against a peer shares: rounds in which ours and the
// peer run one after the other, the order alternating from round to round so
// that a change of the machine's load falls on both alike; medians of the
// rounds; the load average at the start and the end; one line per measure
// with both figures, the ratio and whether the goal is met.
//
// KZ_BENCH_ROUNDS sets the number of rounds (at least 5, the default).
#pragma once
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace paired {

// A positive count from the environment (a size, a number of messages), or
// DFLT when it is unset or not a positive number.
inline size_t EnvCount(const char* name, size_t dflt) {
  const char* e = std::getenv(name);
  const long v = e != nullptr ? std::atol(e) : 0;
  return v > 0 ? static_cast<size_t>(v) : dflt;
}

inline int Rounds() {
  const char* v = std::getenv("KZ_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 5;
  return std::max(n, 5);
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "load 21.4 23.0 22.7" from /proc/loadavg.
inline std::string Load() {
  std::ifstream f("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  f >> a >> b >> c;
  char buf[64];
  std::snprintf(buf, sizeof buf, "load %.1f %.1f %.1f", a, b, c);
  return buf;
}

// "8 cores, <model name>".
inline std::string Machine() {
  std::ifstream f("/proc/cpuinfo");
  std::string line, model = "unknown CPU";
  while (std::getline(f, line))
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  return std::to_string(std::thread::hardware_concurrency()) + " cores, " + model;
}

inline void Header(const char* what) {
  std::printf("%s\n%s; %d paired rounds, order alternating; at start %s\n", what, Machine().c_str(), Rounds(),
              Load().c_str());
}

// CPU seconds (user + system) of this process so far.
inline double ProcessCpu() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct TSample {
  double wall = 0, cpu = 0;
};

// Times fn in this process: wall and CPU seconds.
inline TSample Time(const std::function<void()>& fn) {
  const double c0 = ProcessCpu();
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  TSample s;
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.cpu = ProcessCpu() - c0;
  return s;
}

// A result that failed its check (a file that arrived with other bytes, a
// count that does not match, a program that failed): thrown from a round, it
// fails the measure that round belongs to. The benchmark still prints its
// other measures, ends what it started on the way out, and exits non-zero.
struct TCheckFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Set by every measure that failed; main returns ExitCode().
inline bool& AnyFailed() {
  static bool failed = false;
  return failed;
}
inline int ExitCode() { return AnyFailed() ? 1 : 0; }

// The samples of both sides over the rounds.
struct TPair {
  std::vector<TSample> ours, peer;
  std::string failed;  // why a round failed its check; empty when none did
  double OursWall() const { return Med(ours, &TSample::wall); }
  double PeerWall() const { return Med(peer, &TSample::wall); }
  double OursCpu() const { return Med(ours, &TSample::cpu); }
  double PeerCpu() const { return Med(peer, &TSample::cpu); }
  // The median of the rounds' own ratios (peer time over ours): each round's
  // two runs met the same load.
  double Ratio() const {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size() && i < peer.size(); ++i)
      if (ours[i].wall > 0) r.push_back(peer[i].wall / ours[i].wall);
    return Median(r);
  }
  double CpuRatio() const {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size() && i < peer.size(); ++i)
      if (peer[i].cpu > 0) r.push_back(ours[i].cpu / peer[i].cpu);
    return Median(r);
  }

 private:
  static double Med(const std::vector<TSample>& v, double TSample::*m) {
    std::vector<double> x;
    for (const TSample& s : v) x.push_back(s.*m);
    return Median(x);
  }
};

// Runs one round's piece of a measure; a failed check marks the measure
// failed (no more rounds are run for it) and tells why at once.
inline void Checked(TPair& p, const char* work, const std::function<void()>& fn) {
  if (!p.failed.empty()) return;
  try {
    fn();
  } catch (const TCheckFailed& e) {
    p.failed = e.what();
    AnyFailed() = true;
    std::fprintf(stderr, "%s: %s\n", work, e.what());
  }
}

// Rounds of ours and the peer, ours first in even rounds. Each function runs
// one measured piece of work and returns its sample, or throws TCheckFailed.
inline TPair Run(const std::function<TSample()>& ours, const std::function<TSample()>& peer, int rounds = Rounds(),
                 const char* work = "a round") {
  TPair p;
  for (int r = 0; r < rounds && p.failed.empty(); ++r)
    Checked(p, work, [&] {
      if (r % 2 == 0) {
        const TSample o = ours();
        p.peer.push_back(peer());
        p.ours.push_back(o);
      } else {
        const TSample e = peer();
        p.ours.push_back(ours());
        p.peer.push_back(e);
      }
    });
  return p;
}

// The line of a measure that failed its check; it carries the goal's
// verdict so that a run's summary names it.
inline void FailedRow(const char* work, const std::string& why) {
  std::printf("%-50s failed: %s; NOT met\n", work, why.c_str());
}

// One line: the measure, ours and the peer (seconds times scale, or with
// rate scale over the seconds: work per second), the ratio (above 1: ours is
// faster) and the goal, with the CPU ratio (ours over the peer's) beside it.
// A goal of 0 with a CPU goal judges the CPU alone.
inline void Row(const char* work, const TPair& p, double scale, const char* unit, bool rate, double goal,
                double cpuGoal = 0) {
  if (!p.failed.empty()) return FailedRow(work, p.failed);
  const double ratio = p.Ratio(), cpu = p.CpuRatio();
  char g[64] = "-";
  if (goal > 0) {
    const bool met = ratio >= goal && (cpuGoal <= 0 || cpu <= cpuGoal);
    if (cpuGoal > 0)
      std::snprintf(g, sizeof g, ">= %.2f, CPU <= %.2f: %s", goal, cpuGoal, met ? "met" : "NOT met");
    else
      std::snprintf(g, sizeof g, ">= %.2f: %s", goal, met ? "met" : "NOT met");
  } else if (cpuGoal > 0) {
    // A goal on the CPU alone: where the peer sets the pace of both.
    std::snprintf(g, sizeof g, "CPU <= %.2f: %s", cpuGoal, cpu <= cpuGoal ? "met" : "NOT met");
  }
  auto shown = [&](double wall) { return rate ? (wall > 0 ? scale / wall : 0) : wall * scale; };
  std::printf("%-50s %10.2f %10.2f %-6s %6.2f %6.2f  %s\n", work, shown(p.OursWall()), shown(p.PeerWall()), unit, ratio,
              cpu, g);
}

inline void RowHeader(const char* peer) {
  std::printf("%-50s %10s %10s %-6s %6s %6s  %s\n", "work (medians)", "ours", peer, "unit", "ratio", "cpu", "goal");
}

inline void Footer() { std::printf("at end %s\n", Load().c_str()); }

}  // namespace paired

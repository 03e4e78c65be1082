// Delay from a byte's arrival on a pseudo-terminal to its read by the port
// layer, while the layer idles in its byte-waiting test (CharReadySleep 30 ms).
// The wait is a poll on the device, so the delay should be far below 30 ms.
//
// Each read byte also goes into the port's trace ring under the trace lock, which
// the trace window takes to copy entries. The delay is measured with tracing off,
// on, on while a trace window copies the new entries every 300 ms, and on while a
// reader copies the whole ring without pause (the worst the lock can do); the
// summary prints each median and its ratio to tracing off.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <semaphore>
#include <thread>
#include <vector>

#include "mailer/apcom.h"
#include "mailer/apport.h"
#include "mailer/apterm.h"
#include "mailer/comlib.h"
#include "platform/comm.h"

namespace {

using Clock = std::chrono::steady_clock;

enum TraceMode : int64_t { kTraceOff, kTraceOn, kTraceWindow, kTraceFlood };
const char* const kModeNames[] = {"tracing off", "tracing on", "tracing on, trace window copying every 300 ms",
                                  "tracing on, whole ring copied without pause"};
constexpr uint32_t kRingEntries = 32760;  // the largest ring the port layer takes

struct Result {
  double p50 = 0, p99 = 0;
};
std::map<int64_t, Result> g_results;

void BM_PortLatency(benchmark::State& state) {
  const auto mode = static_cast<TraceMode>(state.range(1));
  InstallTermiosPortDriver();
  CharReadySleep = static_cast<int32_t>(state.range(0));
  std::string slave;
  int master = plat::CommOpenPty(slave);
  TPortRec* port = nullptr;
  if (master < 0 || OpenComPort(port, slave, 38400, 4096, 2048, 10) != 0) {
    state.SkipWithError("cannot open a pseudo-terminal pair");
    return;
  }
  if (mode != kTraceOff && !InitPortTrace(port, kRingEntries)) {
    state.SkipWithError("cannot start the port trace");
    ClosePort(port);
    ::close(master);
    return;
  }
  std::atomic<bool> stop{false};
  // The trace window's side: copies taken under the trace lock while the layer reads.
  std::thread copier;
  if (mode == kTraceWindow || mode == kTraceFlood) {
    copier = std::thread([&] {
      std::vector<TTraceEntry> entries;
      uint32_t next = 0, index = 0;
      while (!stop) {
        CopyTraceEntries(port, mode == kTraceFlood ? 0 : next, entries, index);
        benchmark::DoNotOptimize(entries.data());
        next = index;
        if (mode == kTraceWindow) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    });
  }
  std::binary_semaphore go(0);
  std::atomic<int64_t> sentAt{0};
  // The far end: once the layer is waiting, let a byte arrive a few ms later.
  std::thread writer([&] {
    uint8_t b = 0;
    for (;;) {
      go.acquire();
      if (stop) return;
      std::this_thread::sleep_for(std::chrono::microseconds(3000 + (b * 997) % 5000));
      sentAt = Clock::now().time_since_epoch().count();
      ssize_t n = ::write(master, &b, 1);
      (void)n;
      ++b;
    }
  });
  std::vector<double> samples;
  for (auto _ : state) {
    go.release();
    uint8_t c = 0;
    PortReadChar(port, c, 182);
    const auto readAt = Clock::now().time_since_epoch().count();
    if (port->Status != 0) {
      state.SkipWithError("read timed out");
      break;
    }
    const double secs = static_cast<double>(readAt - sentAt.load()) * Clock::period::num / Clock::period::den;
    samples.push_back(secs * 1e3);
    state.SetIterationTime(secs);
  }
  stop = true;
  go.release();
  writer.join();
  if (copier.joinable()) copier.join();
  ClosePort(port);
  ::close(master);
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  Result r{samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
  g_results[mode] = r;
  state.counters["p50_ms"] = r.p50;
  state.counters["p99_ms"] = r.p99;
  state.counters["max_ms"] = samples.back();
  state.counters["idle_sleep_ms"] = static_cast<double>(state.range(0));
  state.SetLabel(kModeNames[mode]);
}

BENCHMARK(BM_PortLatency)
    ->ArgsProduct({{30}, {kTraceOff, kTraceOn, kTraceWindow, kTraceFlood}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto off = g_results.find(kTraceOff);
  if (off == g_results.end() || off->second.p50 <= 0) return 0;
  std::printf("\nArrival-to-read delay, median (p99), and the ratio of the medians to tracing off:\n");
  for (const auto& [mode, r] : g_results)
    std::printf("  %-48s %7.3f ms (%7.3f ms)  ratio %.2f\n", kModeNames[mode], r.p50, r.p99, r.p50 / off->second.p50);
  return 0;
}

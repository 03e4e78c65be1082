// Delay from a byte's arrival on a pseudo-terminal to its read by the port
// layer, while the layer idles in its byte-waiting test (CharReadySleep 30 ms).
// The wait is a poll on the device, so the delay should be far below 30 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>
#include <vector>

#include "mailer/apcom.h"
#include "mailer/apterm.h"
#include "mailer/comlib.h"
#include "platform/comm.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_PortLatency(benchmark::State& state) {
  InstallTermiosPortDriver();
  CharReadySleep = static_cast<int32_t>(state.range(0));
  std::string slave;
  int master = plat::CommOpenPty(slave);
  TPortRec* port = nullptr;
  if (master < 0 || OpenComPort(port, slave, 38400, 4096, 2048, 10) != 0) {
    state.SkipWithError("cannot open a pseudo-terminal pair");
    return;
  }
  std::binary_semaphore go(0);
  std::atomic<bool> stop{false};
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
  ClosePort(port);
  ::close(master);
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ms"] = samples[samples.size() / 2];
  state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  state.counters["max_ms"] = samples.back();
  state.counters["idle_sleep_ms"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_PortLatency)->Arg(30)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

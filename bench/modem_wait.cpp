// Processor time of a line waiting for the modem's answer (WaitModemResponse,
// 2 seconds, no answer coming) on a pseudo-terminal, by the byte-waiting test's
// own wait (CharReadySleep: -1 none, 0, 30 ms), with the other end open and
// with it gone (a device that polls readable without ever giving a byte).
// A waiting line should use next to no processor: the "cpu_share" counter is
// the processor time over the wall time of the wait (1.0 is a spinning core).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "mailer/apport.h"
#include "mailer/apterm.h"
#include "mailer/comlib.h"
#include "mailer/modemlib.h"
#include "platform/comm.h"

namespace {

double ThreadCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_AnswerWaitIdle(benchmark::State& state) {
  InstallTermiosPortDriver();
  CharReadySleep = static_cast<int32_t>(state.range(0));
  const bool hungUp = state.range(1) != 0;
  std::string slave;
  int master = plat::CommOpenPty(slave);
  TPortRec* port = nullptr;
  if (master < 0 || OpenComPort(port, slave, 38400, 4096, 2048, 10) != 0) {
    state.SkipWithError("cannot open a pseudo-terminal pair");
    if (master >= 0) ::close(master);
    return;
  }
  if (hungUp) {
    ::close(master);
    master = -1;
  }
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    std::string matched;
    uint8_t index = 0;
    const double c0 = ThreadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const bool answered = WaitModemResponse(port, "CONNECT^NO CARRIER", false, 80, matched, index, 2);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += ThreadCpuSeconds() - c0;
    if (answered) state.SkipWithError("an answer came from nowhere");
  }
  state.counters["cpu_share"] = wall > 0 ? cpu / wall : 0;
  ClosePort(port);
  if (master >= 0) ::close(master);
}

BENCHMARK(BM_AnswerWaitIdle)
    ->ArgNames({"char_ready_sleep", "hung_up"})
    ->ArgsProduct({{-1, 0, 30}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

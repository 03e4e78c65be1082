// AddMessage calls per second through libqosrv.so to a host server stand-in
// on loopback, on 1 and 8 threads (each thread its own context, as the
// tosser's threads have). items_per_second is the figure.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "bench/benchhost.h"
#include "hostclient/qosrv.h"
#include "hostserver/hostserver.h"
#include "platform/lasterror.h"
#include "platform/registry.h"

namespace {

std::atomic<uint64_t> g_serial{0};

// One seeded server for the whole run, and the client connected to it.
bool StartOnce(benchmark::State& state) {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [&] {
    const std::string error = benchhost::Start(
        "kzhostbench", R"("conferences": [{"number": 0, "name": "Bench", "attachments": true}])");
    if (!error.empty()) std::fprintf(stderr, "host_bench: %s\n", error.c_str());
    ok = error.empty();
  });
  if (!ok) state.SkipWithError("no host server");
  return ok;
}

void BM_AddMessage(benchmark::State& state) {
  if (!StartOnce(state)) return;
  if (!BrakkenServerCreateContext() || !LoginSystem()) {
    state.SkipWithError("no context or login");
    return;
  }
  const std::string text(1500, 'x');  // a typical echomail text
  TMsgHeader base{};
  std::strcpy(base.From.Name, "Bench Writer");
  std::strcpy(base.To.Name, "All");
  std::strcpy(base.Network, "KZTOSS");
  for (auto _ : state) {
    TMsgHeader h = base;
    uint64_t n = ++g_serial;
    std::snprintf(h.Subject, sizeof h.Subject, "Bench message %llu", static_cast<unsigned long long>(n));
    h.MessageTime = 133000000000000000ull + n;
    if (!AddMessage(&h, text.c_str())) {
      state.SkipWithError("AddMessage failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  BrakkenServerDeleteContext();
}
BENCHMARK(BM_AddMessage)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

// The nodelist browser over 50,000 entries: opening it, paging to the end, and 100
// searches (addresses and sysop names).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench/benchtemp.h"
#include "common/cfglib.h"
#include "common/isam/filer.h"
#include "controller/nlbrowse.h"
#include "databases/nlwrite.h"

namespace {

// The list is built once per process, by the static's initialiser on the first call; later calls
// only return the path. Each benchmark reaches it through Config() before its loop, so building is
// never timed.
const std::string& NodelistDir() {
  static const std::string dir = [] {
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    char tmpl[] = "/tmp/kz_nlbrowse_bench_XXXXXX";
    // The template must be a writable array: the directory name is filled in place and read back
    // from it below.
    if (!BenchMkdtemp(tmpl)) std::abort();
    const std::string d = std::string(tmpl) + "/";
    TNodelistWriter w(d);
    if (!w.Begin()) std::abort();
    int n = 0;
    // Addresses go in ascending, and n runs on across nets, so 2:1/1 is Sysop_0_Name and 2:2/1 is
    // Sysop_500_Name.
    for (uint16_t net = 1; net <= 100; ++net)
      for (uint16_t node = 1; node <= 500; ++node, ++n) {
        TNlWriterNode e;
        e.Addr = {2, net, node, 0};
        e.Sysop = "Sysop_" + std::to_string(n) + "_Name";
        e.Phone = "1-555-" + std::to_string(n);
        e.SystemName = "System_" + std::to_string(n);
        e.Location = "Town_" + std::to_string(net);
        if (!w.Add(e)) std::abort();
      }
    if (!w.Install()) std::abort();
    return d;
  }();
  return dir;
}

TKZConfig Config() {
  TKZConfig cfg{};
  cfg.NodeListPath = NodelistDir();
  cfg.MainAddr.address = {2, 50, 1, 0};
  return cfg;
}

void BM_OpenAndPageToEnd(benchmark::State& state) {
  const TKZConfig cfg = Config();
  for (auto _ : state) {
    TNLBrowser b(cfg, 20);
    if (!b.Open() || !b.Show("")) state.SkipWithError(b.Message().c_str());
    // Starts at 1 for the page Show brought up; paging ends when PageDown fails or the page's last
    // row is 2:100/500, the last entry written.
    int pages = 1;
    while (b.Grid()->PageDown() && b.Grid()->Page().back().Key != NlAddrKey(2, 100, 500, 0)) ++pages;
    benchmark::DoNotOptimize(pages);
  }
}
BENCHMARK(BM_OpenAndPageToEnd)->Unit(benchmark::kMillisecond);

void BM_Open(benchmark::State& state) {
  const TKZConfig cfg = Config();
  for (auto _ : state) {
    TNLBrowser b(cfg, 20);
    if (!b.Open() || !b.Show("")) state.SkipWithError(b.Message().c_str());
  }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMicrosecond);

void BM_100Searches(benchmark::State& state) {
  const TKZConfig cfg = Config();
  // Opened once outside the loop, so only the searches are timed.
  TNLBrowser b(cfg, 20);
  if (!b.Open() || !b.Show("")) state.SkipWithError(b.Message().c_str());
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      // Odd i gives net/node, as 1 gives "2/8"; even i gives a sysop number, at most 98 * 499 =
      // 48902, below the 50,000 written.
      const std::string text =
          i % 2 ? std::to_string(1 + i % 100) + "/" + std::to_string(1 + (i * 7) % 500) : "SYSOP " + std::to_string(i * 499);
      if (!b.SearchNodelist(text)) state.SkipWithError(b.Message().c_str());
    }
  }
}
BENCHMARK(BM_100Searches)->Unit(benchmark::kMillisecond);

}  // namespace

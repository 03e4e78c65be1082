// Lookups per second in a compiled nodelist of 50,000 entries: by address, by
// address with the point fallback, and by sysop name, each through
// FindNodelistEntry with its per-thread open set and change check, with a
// dial translation table (KZTRANS.DAT) and a cost table (KZCOST.DAT) of 50
// records each in the system directory, as an installation has them; and by
// address once more without the tables (the two rates should be close).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "bench/benchtemp.h"
#include "common/cfglib.h"
#include "common/isam/filer.h"
#include "common/kzfuncs.h"
#include "databases/nlfind.h"
#include "databases/nlwrite.h"

namespace {

constexpr int kEntries = 50000;

struct Fixture {
  std::string dir;
  Fixture() {
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    std::string tmpl = (std::filesystem::temp_directory_path() / "kznlbench.XXXXXX").string();
    if (!BenchMkdtemp(tmpl.data())) std::abort();
    dir = tmpl + "/";
    TNodelistWriter w(dir);
    if (!w.Begin()) std::abort();
    for (int i = 0; i < kEntries; ++i) {
      TNlWriterNode n;
      n.Addr = TFtnAddr{2, static_cast<uint16_t>(100 + i / 500), static_cast<uint16_t>(1 + i % 500), 0};
      n.Sysop = "Sysop_" + std::to_string(i) + "_Name";
      n.Phone = "49-30-" + std::to_string(100000 + i);
      n.SystemName = "System_" + std::to_string(i);
      n.Location = "Somewhere";
      if (!w.Add(n)) std::abort();
    }
    if (!w.Install()) std::abort();
    std::vector<TDialTransRec> trans(50);
    std::vector<TCostRec> costs(50);
    for (int i = 0; i < 50; ++i) {
      trans[size_t(i)].PhoneOrAddr = "1-" + std::to_string(200 + i) + "-";
      trans[size_t(i)].NewPhone = "001-" + std::to_string(200 + i) + "-";
      costs[size_t(i)].PhoneSpec = "44-" + std::to_string(10 + i) + "-";
      costs[size_t(i)].MailerCost = static_cast<uint16_t>(i);
    }
    costs[49].PhoneSpec = "49-";  // every lookup's number matches one
    std::ofstream(dir + "KZTRANS.DAT", std::ios::binary)
        .write(reinterpret_cast<const char*>(trans.data()), std::streamsize(trans.size() * sizeof(TDialTransRec)));
    std::ofstream(dir + "KZCOST.DAT", std::ios::binary)
        .write(reinterpret_cast<const char*>(costs.data()), std::streamsize(costs.size() * sizeof(TCostRec)));
    std::filesystem::create_directories(dir + "bare");
    // Tables written this very second are read afresh at every lookup (their
    // times could not show a change within the clock tick): let them age.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& Nodelist() {
  static Fixture f;
  return f;
}

void Lookups(benchmark::State& state, int kind, bool tables = true) {
  Fixture& f = Nodelist();
  SetSystemDir(tables ? f.dir : f.dir + "bare/");
  std::mt19937 rng(42);
  std::vector<std::string> searches;
  for (int i = 0; i < 4096; ++i) {
    const int n = static_cast<int>(rng() % kEntries);
    const std::string addr = "2:" + std::to_string(100 + n / 500) + "/" + std::to_string(1 + n % 500);
    if (kind == 0) searches.push_back(addr);
    if (kind == 1) searches.push_back(addr + ".7");
    if (kind == 2) searches.push_back("Sysop " + std::to_string(n) + " Name");
  }
  TNodelistRec e{};
  size_t i = 0, found = 0;
  for (auto _ : state) {
    found += FindNodelistEntry(f.dir, TFtnAddr{2, 100, 0, 0}, searches[i++ & 4095], e, false);
    benchmark::DoNotOptimize(e);
  }
  CloseNodelistLookup();
  if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("a lookup found nothing");
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ByAddress(benchmark::State& s) { Lookups(s, 0); }
void BM_ByPointFallback(benchmark::State& s) { Lookups(s, 1); }
void BM_BySysopName(benchmark::State& s) { Lookups(s, 2); }
// The same lookups by address in a system directory without the two tables:
// what reading them costs.
void BM_ByAddressWithoutTables(benchmark::State& s) { Lookups(s, 0, false); }

}  // namespace

BENCHMARK(BM_ByAddress);
BENCHMARK(BM_ByPointFallback);
BENCHMARK(BM_BySysopName);
BENCHMARK(BM_ByAddressWithoutTables);

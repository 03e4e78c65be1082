// Dupe checks per second against a full 65,535-entry CRC.DUP.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/benchtemp.h"
#include "common/dupelib.h"

namespace {

// Times dupe checks that hit, checks that miss, additions to a full list, and loading with saving.
// The benchmarks share one FullBase, which fills the list, saves it to a file in a temporary
// folder and keeps values known to be in it or not. Base builds it on first use, ahead of the
// caller's timing loop.
struct FullBase {
  std::string dir, file;
  std::vector<uint32_t> present, absent;
  FullBase() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kzdupe-XXXXXX").string();
    if (!BenchMkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    file = dir + "/CRC.DUP";
    std::mt19937 rng(42);
    SetDupeListSize(kMaxDupeListSize);
    if (LoadDupeList(file) != 0) throw std::runtime_error(DupeListError());
    while (present.size() < kMaxDupeListSize) {
      // Setting the low bit keeps the stored values odd, so 6 becomes 7. A value already in the
      // list is not recorded again, and the loop draws until the list's full size is reached.
      uint32_t v = rng() | 1;
      if (!DupeCheck(v, true)) present.push_back(v);
    }
    if (!SaveDupeList(file)) throw std::runtime_error(DupeListError());
    while (absent.size() < 65536) {
      // Clearing the low bit makes these even, so 7 becomes 6 and cannot match an odd stored
      // value. Zero is dropped.
      uint32_t v = rng() & ~1u;
      if (v) absent.push_back(v);
    }
    if (LoadDupeList(file) != 0) throw std::runtime_error(DupeListError());
  }
  ~FullBase() {
    FreeDupeList();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

FullBase& Base() {
  static FullBase base;
  return base;
}

void BM_DupeCheckHit(benchmark::State& state) {
  auto& b = Base();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DupeCheck(b.present[i], false));
    if (++i == b.present.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DupeCheckHit);

void BM_DupeCheckMiss(benchmark::State& state) {
  auto& b = Base();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DupeCheck(b.absent[i], false));
    if (++i == b.absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DupeCheckMiss);

// A new value into the full list: the oldest entry goes, as in a tosser run.
void BM_DupeCheckAddToFull(benchmark::State& state) {
  Base();
  uint32_t v = 0x80000000u;
  for (auto _ : state) benchmark::DoNotOptimize(DupeCheck(v += 2, true));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DupeCheckAddToFull);

void BM_DupeLoadAndSave(benchmark::State& state) {
  auto& b = Base();
  FreeDupeList();
  for (auto _ : state) {
    if (LoadDupeList(b.file) != 0 || !SaveDupeList(b.file)) state.SkipWithError("load/save failed");
  }
  // Leaves the file's list loaded for whatever benchmark runs next, because FullBase loads it only
  // once.
  LoadDupeList(b.file);
}
BENCHMARK(BM_DupeLoadAndSave)->Unit(benchmark::kMillisecond);

}  // namespace

// File request throughput: one request line answered from ten magic names and
// ten request directory entries over a directory of 20,000 files, by exact
// name and by wildcard. A session answers a handful of lines, so a request
// should cost well under a millisecond even on a big file directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/benchtemp.h"
#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "mailer/freqlib.h"

namespace fs = std::filesystem;

namespace {

struct FreqSystem {
  std::string root;
  FreqSystem() {
    std::string tmpl = (fs::temp_directory_path() / "kzfreqbench.XXXXXX").string();
    if (BenchMkdtemp(tmpl.data()) == nullptr) return;
    root = tmpl + "/";
    for (const char* d : {"SYSTEM", "WORK", "PUB"}) fs::create_directories(root + d);
    for (int i = 0; i < 10; ++i) fs::create_directories(root + "AREA" + std::to_string(i));
    for (int i = 0; i < 20000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "NL%05d.ZIP", i);
      std::ofstream(root + "PUB/" + name) << "x";
    }
    SetSystemDir(root + "SYSTEM/");
    std::ofstream freq(root + "SYSTEM/" + kFreqDirFile, std::ios::binary);
    for (int i = 0; i < 10; ++i) {
      TFreqDirRec r{};
      r.FileArea = kFreqUseFileSpec;
      // Nine small areas first, the big one last: every request walks them all.
      r.FileSpec.assign(i < 9 ? root + "AREA" + std::to_string(i) + "/*.*" : root + "PUB/*.*");
      freq.write(reinterpret_cast<const char*>(&r), sizeof r);
    }
    std::ofstream magic(root + "SYSTEM/" + kMagicFile, std::ios::binary);
    for (int i = 0; i < 10; ++i) {
      TMagicRec m{};
      m.MagicName.assign("MAGIC" + std::to_string(i));
      m.FileSpec.assign(root + "PUB/NL0000" + std::to_string(i) + ".ZIP");
      magic.write(reinterpret_cast<const char*>(&m), sizeof m);
    }
  }
  ~FreqSystem() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

void Run(benchmark::State& state, const std::string& request) {
  FreqSystem sys;
  if (sys.root.empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  TSessionLine line;
  line.Cfg.WorkPath.assign(sys.root + "WORK/");
  line.Cfg.AllowFileRequests = 1;
  line.Cfg.AllowWildcardRequests = 1;
  line.RemoteAddrText = "2:240/5";
  int64_t files = 0;
  for (auto _ : state) {
    TStrList* found = nullptr;
    TFreqResponse resp;
    int32_t bytes = 0, count = 0;
    if (!FindMagicName(false, false, false, bytes, count, request, found, resp, line.RemoteAddrText, line, false))
      FindRequestFile(false, false, false, bytes, count, line.WorkPath(), request, found, resp, line.RemoteAddrText,
                      line, false);
    files += count;
    DisposeStrList(found);
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["files/request"] = state.iterations() ? static_cast<double>(files) / state.iterations() : 0;
}

void BM_FreqExact(benchmark::State& state) { Run(state, "NL12345.ZIP"); }
void BM_FreqWildcard(benchmark::State& state) { Run(state, "NL1234?.ZIP"); }
void BM_FreqMagic(benchmark::State& state) { Run(state, "MAGIC7"); }

}  // namespace

BENCHMARK(BM_FreqExact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreqWildcard)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreqMagic)->Unit(benchmark::kMicrosecond);

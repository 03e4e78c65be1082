// kzrepair's rebuild: records per second for a node book of 50,000 records,
// 20,000 mail echoes and 200,000 mail links (every link kept: its echo and
// node exist). The old data files are written directly; the rebuild reads
// only them.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/benchtemp.h"
#include "common/isam/filer.h"
#include "common/logapi.h"
#include "databases/elinkdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "nodelist/kzrepair/repair.h"

namespace {

// Writes old data files straight to disk and times TRepair as it rebuilds from them. A single
// Fixture holds the directory, the ISAM setup and the network record for all three benchmarks.
// Nodes and echoes share the Run loop, while links have their own, because nodes and echoes must
// be written and rebuilt first. Tag and Node turn an index into a name and an address, and so keep
// the links in step with the records they refer to.
constexpr int kNodes = 50000;
constexpr int kEchoes = 20000;
constexpr int kLinks = 200000;

std::string Tag(int i) { return "ECHO." + std::to_string(i); }
// A thousand nodes to a net keeps all 50,000 addresses different: 12345 becomes 2:112/345.
TFtnAddr Node(int i) { return TFtnAddr{2, static_cast<uint16_t>(100 + i / 1000), static_cast<uint16_t>(i % 1000), 0}; }

// Record 0 is taken by the status record, so item i lands in slot i + 1 and the file holds count +
// 1 records. An existing file is replaced.
template <typename Rec, typename Fill>
void WriteData(const std::string& name, int count, Fill fill) {
  std::vector<Rec> recs(static_cast<size_t>(count) + 1);
  recs[0].Engine[0] = 0xFF;  // the status record
  for (int i = 0; i < count; ++i) fill(recs[static_cast<size_t>(i) + 1], i);
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(recs.data()), static_cast<std::streamsize>(recs.size() * sizeof(Rec)));
}

struct Fixture {
  std::string root = std::filesystem::temp_directory_path() / ("kzrepair_bench." + std::to_string(::getpid()));
  std::string sys = root + "/SYSTEM/";
  Fixture() {
    std::filesystem::create_directories(sys);
    BenchTrackDir(root);
    BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    SetLogFileName("");
    SetLogConsole(false);
    TNetworkRec net{};
    // The echoes and links written below carry this same network name.
    net.Name = "FIDONET";
    std::ofstream(sys + "KZMNET.DAT", std::ios::binary).write(reinterpret_cast<const char*>(&net), sizeof net);
  }
  ~Fixture() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void WriteNodes() {
    WriteData<TNodeBookRec>(sys + "KZNODE.DAT", kNodes, [](TNodeBookRec& r, int i) {
      r.Addr = Node(i);
      r.Sysop.assign("Sysop " + std::to_string(i));
    });
  }
  void WriteEchoes() {
    WriteData<TMailEchoRec>(sys + "KZMECHO.DAT", kEchoes, [](TMailEchoRec& r, int i) {
      r.Tag.assign(Tag(i));
      r.NetName.assign("FIDONET");
      r.Conference = static_cast<uint16_t>(i);
    });
  }
  void WriteLinks() {
    WriteData<TEchoLinkRec>(sys + "KZMLINK.DAT", kLinks, [](TEchoLinkRec& r, int i) {
      // Each node gets four links and each echo ten, with no pair repeated: link 123456 joins node
      // 2:123/456 to ECHO.12345.
      r.Node = Node(i % kNodes);
      r.Tag.assign(Tag(i / 10));
      r.NetName.assign("FIDONET");
    });
  }
};

Fixture& Fix() {
  static Fixture f;
  return f;
}

// Writes the input anew before each rebuild with the clock stopped, so only the rebuild is timed.
// The two member pointers must belong together: WRITE has to produce the file that REBUILD reads,
// and RECORDS has to be its record count.
void Run(benchmark::State& state, int records, void (Fixture::*write)(), bool (TRepair::*rebuild)()) {
  Fixture& f = Fix();
  TRepair repair(f.sys, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    (f.*write)();
    state.ResumeTiming();
    if (!(repair.*rebuild)()) state.SkipWithError("rebuild failed");
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

void BM_RebuildNodeBook(benchmark::State& state) {
  Run(state, kNodes, &Fixture::WriteNodes, &TRepair::RebuildNodeBook);
}
void BM_RebuildMailEchoes(benchmark::State& state) {
  Run(state, kEchoes, &Fixture::WriteEchoes, &TRepair::RebuildMailEchoes);
}
// RebuildEchoLinks takes an argument, so it does not fit the member pointer that Run expects.
bool RebuildMailLinks(TRepair& r) { return r.RebuildEchoLinks(1); }
void BM_RebuildMailLinks(benchmark::State& state) {
  Fixture& f = Fix();
  // The links are checked against the echoes and nodes that stand.
  f.WriteNodes();
  f.WriteEchoes();
  {
    // The scope ends this repairer before the timed one is created.
    TRepair setup(f.sys, nullptr);
    if (!setup.RebuildNodeBook() || !setup.RebuildMailEchoes()) {
      state.SkipWithError("setting up nodes and echoes failed");
      return;
    }
  }
  TRepair repair(f.sys, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    f.WriteLinks();
    state.ResumeTiming();
    if (!RebuildMailLinks(repair)) state.SkipWithError("rebuild failed");
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(kLinks) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

}  // namespace

// One iteration is one full rebuild, measured in real time so that waiting for the disk counts.
BENCHMARK(BM_RebuildNodeBook)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RebuildMailEchoes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RebuildMailLinks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

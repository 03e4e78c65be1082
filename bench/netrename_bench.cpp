// The network manager's long walks on a network of 20,000 master echoes,
// 20,000 echoes and 100,000 links: renaming the network (every record moves
// with its keys; renamed back and forth so each run moves the same records)
// and exporting its master echoes as NA and NO lists. "records_per_s" counts
// the records changed or written; "lock_ms" is the time the database locks
// were held per run (from the first record of a step to its end).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/benchtemp.h"
#include "common/cfglib.h"
#include "common/isam/btinit.h"
#include "common/logapi.h"
#include "config/core/netsetup.h"
#include "databases/elinkdb.h"
#include "databases/masterdb.h"
#include "databases/mechodb.h"

namespace {

constexpr int kEchoes = 20000;
constexpr int kLinksPerEcho = 5;

using Clock = std::chrono::steady_clock;

std::string Tag(int i) { return "ECHO." + std::to_string(i); }

struct Fixture {
  std::string root = std::filesystem::temp_directory_path() / ("kznetrename_bench." + std::to_string(::getpid()));
  std::string sys = root + "/SYSTEM/";
  std::string nano = root + "/NANO/";
  std::string error;

  Fixture() {
    std::filesystem::create_directories(sys);
    std::filesystem::create_directories(nano);
    BenchTrackDir(root);
    SetLogFileName("");
    SetLogConsole(false);
    if (!SetRootDir(root) || !BtInitStart()) {
      error = "the database engine did not start: " + std::to_string(BtInitError);
      return;
    }
    TMasterEchoBase master(sys + "KZMNETDB.DAT");
    TMailEchoBase echoes(sys);
    TEchoLinkBase links(sys + "KZMLINK.DAT");
    for (int i = 0; i < kEchoes && error.empty(); ++i) {
      TMasterEchoRec m{};
      m.NetName = "FIDO";
      m.Tag = Tag(i);
      m.Description = "Echo number " + std::to_string(i);
      m.OnlyInNoFile = i % 10 == 0;
      if (master.AddEcho(m) <= 0) error = "master echo " + std::to_string(i) + " not added";
      TMailEchoRec e{};
      e.NetName = "FIDO";
      e.Tag = Tag(i);
      e.Conference = kNoConference;
      int32_t ref = 0;
      if (echoes.AddEcho(ref, e) <= 0) error = "echo " + std::to_string(i) + " not added";
      for (int n = 0; n < kLinksPerEcho && error.empty(); ++n) {
        TEchoLinkRec l{};
        l.NetName = "FIDO";
        l.Tag = Tag(i);
        l.Node = TFtnAddr{2, 200, uint16_t(n + 1), 0};
        if (links.AddLink(l) <= 0) error = "link " + std::to_string(i) + " not added";
      }
    }
  }
  ~Fixture() {
    BtInitStop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture& Fix() {
  static Fixture f;
  return f;
}

// Times each walk from its first step to its end.
class TLockTimer : public netsetup::TWalkProgress {
 public:
  void Begin(const std::string&, int) override { first_ = Clock::now(); }
  void Info(const std::string&) override {}
  void Step() override {}
  void End() override { held += Clock::now() - first_; }
  void Error(const std::string& text) override { error = text; }
  Clock::duration held{};
  std::string error;

 private:
  Clock::time_point first_;
};

void BM_RenameNetwork(benchmark::State& state) {
  if (!Fix().error.empty()) return state.SkipWithError(Fix().error.c_str());
  TLockTimer timer;
  bool forth = true;
  int64_t records = 0;
  for (auto _ : state) {
    netsetup::RenameCascade cascade(Fix().sys, netsetup::kMail);
    if (!(forth ? cascade.Run("FIDO", "FIDONET", timer) : cascade.Run("FIDONET", "FIDO", timer)))
      return state.SkipWithError(timer.error.c_str());
    forth = !forth;
    records += cascade.Changed[0] + cascade.Changed[1] + cascade.Changed[2];
  }
  state.counters["records_per_s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
  state.counters["lock_ms"] = benchmark::Counter(std::chrono::duration<double, std::milli>(timer.held).count(),
                                                 benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RenameNetwork)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ExportNaNo(benchmark::State& state) {
  if (!Fix().error.empty()) return state.SkipWithError(Fix().error.c_str());
  TLockTimer timer;
  netsetup::TExportNames names{Fix().nano + "FIDO.NA", Fix().nano + "FIDO.NO"};
  int64_t lines = 0;
  for (auto _ : state) {
    // The network carries whichever name the renames left it with.
    netsetup::TExportResult r = netsetup::NaNoExport(Fix().sys, netsetup::kMail, "FIDO", names, timer);
    if (!r.Ok) return state.SkipWithError(r.Message.c_str());
    lines += r.NaLines + r.NoLines;
  }
  state.counters["records_per_s"] = benchmark::Counter(double(lines), benchmark::Counter::kIsRate);
  state.counters["lock_ms"] = benchmark::Counter(std::chrono::duration<double, std::milli>(timer.held).count(),
                                                 benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ExportNaNo)->Unit(benchmark::kMillisecond);

}  // namespace

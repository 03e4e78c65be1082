// The node manager and the security re-application on a node book of 50,000
// nodes and 20,000 mail echoes: the time to fill the node list in each sort
// mode, to fill the links dialog of one node (every echo walked, its link
// probed), and to move one level to another over every node and echo. The
// fills read without a lock; the re-application holds each database's lock
// for its whole walk, and "lock_ms" is that time per run (from its first
// record to the end of its step).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/benchtemp.h"
#include "common/cfglib.h"
#include "common/isam/btinit.h"
#include "common/isam/filer.h"
#include "common/logapi.h"
#include "config/core/cfgfile.h"
#include "config/core/duallist.h"
#include "config/core/nodemgr.h"
#include "config/core/secsetup.h"
#include "databases/elinkdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"

namespace {

constexpr int kNodes = 50000;
constexpr int kEchoes = 20000;
constexpr int kLinksOfNodeZero = 2000;
constexpr uint16_t kLevels[] = {10, 20, 50};

using Clock = std::chrono::steady_clock;

TFtnAddr Node(int i) { return TFtnAddr{2, uint16_t(100 + i / 1000), uint16_t(i % 1000), 0}; }
std::string Tag(int i) { return "ECHO." + std::to_string(i); }

TSecurityRec Sec(uint16_t level) {
  TSecurityRec s{};
  s.Level = level;
  return s;
}

struct Fixture {
  std::string root = std::filesystem::temp_directory_path() / ("kznodemgr_bench." + std::to_string(::getpid()));
  std::string sys = root + "/SYSTEM/";
  std::string error;

  Fixture() {
    std::filesystem::create_directories(sys);
    BenchTrackDir(root);
    SetLogFileName("");
    SetLogConsole(false);
    if (!SetRootDir(root) || !BtInitStart()) {
      error = "the database engine did not start: " + std::to_string(BtInitError);
      return;
    }
    std::vector<TSecValueRec> values(3);
    const char* labels[] = {"Low", "Regular", "High"};
    for (size_t i = 0; i < 3; ++i) {
      values[i].Label = labels[i];
      values[i].Level = kLevels[i];
    }
    if (!SaveRecordFile(sys + kSecValueFile, values).Ok) error = "KZDSECV.DAT not written";
    {
      TNBBase nodes(sys);
      for (int i = 0; i < kNodes && error.empty(); ++i) {
        TNodeBookRec r = NodeManagerModel::NewNodeRecord();
        r.Addr = Node(i);
        r.Sysop = "Sysop " + std::to_string(kNodes - i);
        r.AreafixSec = Sec(kLevels[i % 3]);
        r.FilefixSec = Sec(kLevels[(i + 1) % 3]);
        int32_t ref = 0;
        if (nodes.AddNode(ref, r) < 1) error = "node " + std::to_string(i) + " not added: " + std::to_string(IsamError);
      }
    }
    {
      TMailEchoBase echoes(sys);
      for (int i = 0; i < kEchoes && error.empty(); ++i) {
        TMailEchoRec r{};
        r.Tag = Tag(i);
        r.NetName = "FIDONET";
        r.Conference = kNoConference;
        r.Security = Sec(i % 4 == 0 ? 0 : kLevels[i % 3]);
        int32_t ref = 0;
        if (echoes.AddEcho(ref, r) < 1) error = "echo " + std::to_string(i) + " not added: " + std::to_string(IsamError);
      }
    }
    {
      TEchoLinkBase links(sys + "KZMLINK.DAT");
      for (int i = 0; i < kLinksOfNodeZero && error.empty(); ++i) {
        TEchoLinkRec r{};
        r.Tag = Tag(i * (kEchoes / kLinksOfNodeZero));
        r.NetName = "FIDONET";
        r.Node = Node(0);
        if (links.AddLink(r) < 1) error = "link " + std::to_string(i) + " not added: " + std::to_string(IsamError);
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

bool Ready(benchmark::State& state) {
  if (!Fix().error.empty()) state.SkipWithError(Fix().error.c_str());
  return Fix().error.empty();
}

void BM_FillNodeList(benchmark::State& state) {
  if (!Ready(state)) return;
  NodeManagerModel model(Fix().sys);
  if (!model.Open()) {
    state.SkipWithError(model.OpenError().c_str());
    return;
  }
  model.SortMode = int(state.range(0));
  for (auto _ : state) {
    model.Refresh();
    benchmark::DoNotOptimize(model.Rows().data());
  }
  state.counters["rows"] = double(model.Rows().size());
  if (!model.RefreshError().empty()) state.SkipWithError(model.RefreshError().c_str());
}
BENCHMARK(BM_FillNodeList)->ArgName("sort")->DenseRange(1, 4)->Unit(benchmark::kMillisecond);

void BM_FillLinksDialog(benchmark::State& state) {
  if (!Ready(state)) return;
  NodeManagerModel model(Fix().sys);
  TNodeBookRec node{};
  if (!model.Open() || model.FindNode("2:100/0", node) < 0) {
    state.SkipWithError("node 2:100/0 not found");
    return;
  }
  DualListModel lists;
  std::string error;
  for (auto _ : state) {
    if (!model.FillLinks(NodeManagerModel::kMailLinks, node, lists, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.counters["available"] = double(lists.List(DualListModel::TSide::Src).size());
  state.counters["linked"] = double(lists.List(DualListModel::TSide::Dst).size());
}
BENCHMARK(BM_FillLinksDialog)->Unit(benchmark::kMillisecond);

// Times each step from its first record (the lock is held from before it) to
// its end.
class TLockTimer : public TReapplyProgress {
 public:
  void Info(const std::string&) override { inStep_ = false; }
  void Position(int) override {
    if (inStep_) held += Clock::now() - first_;
    inStep_ = false;
  }
  void Idle() override {
    if (inStep_) return;
    inStep_ = true;
    first_ = Clock::now();
  }
  Clock::duration held{};

 private:
  bool inStep_ = false;
  Clock::time_point first_;
};

void BM_ReapplyLevel(benchmark::State& state) {
  if (!Ready(state)) return;
  TLockTimer timer;
  bool up = true;
  for (auto _ : state) {
    // 10 to 15 and back, so every run moves the same records.
    const std::vector<std::string> errors =
        up ? SecurityReapply(Fix().sys, 10, 15, timer) : SecurityReapply(Fix().sys, 15, 10, timer);
    up = !up;
    if (!errors.empty()) {
      state.SkipWithError(errors.front().c_str());
      return;
    }
  }
  state.counters["lock_ms"] = benchmark::Counter(
      std::chrono::duration<double, std::milli>(timer.held).count(), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReapplyLevel)->Unit(benchmark::kMillisecond);

}  // namespace

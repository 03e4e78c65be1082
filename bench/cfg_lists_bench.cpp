// The host lists of the setup dialogs against the host server stand-in on
// loopback: the conference list of 2,000 host conferences and the file area
// list of 1,000 areas, each filled as a dialog fills it (a new THostLists per
// fill), with the time and the host calls a fill takes (the client's own
// counter, QosrvCallCount).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/benchhost.h"
#include "gui/setup/setuplists.h"
#include "hostclient/qosrv.h"

namespace {

constexpr int kConferences = 2000;
constexpr int kFileAreas = 1000;

std::string Seed() {
  std::string s = R"("conference_groups": [{"number": 0, "name": "Main"}], "conferences": [)";
  for (int i = 0; i < kConferences; ++i)
    s += (i ? "," : "") + std::string("{\"number\": ") + std::to_string(i) + ", \"name\": \"Conference " +
         std::to_string(i) + "\", \"mail_type\": " + (i % 10 == 0 ? "3" : "0") + ", \"group\": 0}";
  s += R"(], "file_groups": [{"number": 0, "name": "Files"}], "file_areas": [)";
  for (int i = 0; i < kFileAreas; ++i)
    s += (i ? "," : "") + std::string("{\"number\": ") + std::to_string(i) + ", \"name\": \"Area " +
         std::to_string(i) + "\", \"dir\": \"areas/a" + std::to_string(i) + "\", \"group\": 0}";
  return s + "]";
}

bool Ready(benchmark::State& state) {
  static const std::string error = [] {
    std::string e = benchhost::Start("kzcfglists", Seed());
    if (e.empty() && (!BrakkenServerCreateContext() || !LoginSystem())) e = "no host login";
    return e;
  }();
  if (!error.empty()) state.SkipWithError(error.c_str());
  return error.empty();
}

uint64_t AllCalls() {
  uint64_t calls = 0;
  for (int op = 0; op < 256; ++op) calls += QosrvCallCount(op);
  return calls;
}

// Each iteration fills as a dialog does, with a THostLists of its own; the
// counters are the entries of the last fill and the host calls per fill.
template <typename Fill>
void Fills(benchmark::State& state, Fill fill) {
  if (!Ready(state)) return;
  const uint64_t before = AllCalls();
  size_t entries = 0;
  for (auto _ : state) {
    THostLists host;
    TSetupList list;
    fill(host, list);
    entries = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["host_calls"] = double(AllCalls() - before) / double(state.iterations());
  state.counters["entries"] = double(entries);
}

void BM_ConferenceList2000(benchmark::State& state) {
  Fills(state, [](THostLists& host, TSetupList& list) { FillConferenceList(host, "", false, -1, list); });
}
BENCHMARK(BM_ConferenceList2000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FileAreaList1000(benchmark::State& state) {
  Fills(state, [](THostLists& host, TSetupList& list) { FillFileAreaList(host, "", false, list); });
}
BENCHMARK(BM_FileAreaList1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A dialog that fills the conference list twice (a netmail list and a full
// one) asks the host once.
void BM_TwoConferenceListsOneDialog(benchmark::State& state) {
  Fills(state, [](THostLists& host, TSetupList& list) {
    TSetupList all;
    FillConferenceList(host, "", false, -1, all);
    FillConferenceList(host, "(NO CONFERENCE SELECTED)", false, 3, list);
  });
}
BENCHMARK(BM_TwoConferenceListsOneDialog)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

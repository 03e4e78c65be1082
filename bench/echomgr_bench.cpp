// The mail echo manager on 5,000 echoes of one network over 2,000 host
// conferences (the host server stand-in on loopback, in this process): the
// time and the host calls (the client's own counter) to open the manager and
// page from the first echo to the last as its browser does, and the time of
// "Select All". The host names are read once per conference while a window
// is open, so a window asks the host at most 2,000 times however often it is
// paged.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/benchhost.h"
#include "bench/benchtemp.h"
#include "common/cfglib.h"
#include "common/isam/btinit.h"
#include "common/isam/filer.h"
#include "common/logapi.h"
#include "config/core/echomgr.h"
#include "databases/dblib.h"
#include "databases/mechodb.h"
#include "gui/isambrowser.h"
#include "hostclient/qosrv.h"

namespace {

constexpr int kEchoes = 5000;
constexpr int kConferences = 2000;
constexpr int kPageRows = 20;

using Model = echomgr::EchoManagerModel<echomgr::MailEchoTraits>;

std::string Seed() {
  std::string s = R"("conference_groups": [{"number": 0, "name": "Main"}], "conferences": [)";
  for (int i = 0; i < kConferences; ++i)
    s += (i ? "," : "") + std::string("{\"number\": ") + std::to_string(i) + ", \"name\": \"Conference number " +
         std::to_string(i) + " with a long name\", \"mail_type\": 0, \"group\": 0}";
  return s + "]";
}

struct Fixture {
  std::string root = std::filesystem::temp_directory_path() / ("kzechomgr_bench." + std::to_string(::getpid()));
  std::string sys = root + "/SYSTEM/";
  std::string error;

  Fixture() {
    error = benchhost::Start("kzechomgr", Seed());
    if (error.empty() && (!BrakkenServerCreateContext() || !LoginSystem())) error = "no host login";
    if (!error.empty()) return;
    std::filesystem::create_directories(sys);
    BenchTrackDir(root);
    SetLogFileName("");
    SetLogConsole(false);
    if (!SetRootDir(root) || !BtInitStart()) {
      error = "the database engine did not start: " + std::to_string(BtInitError);
      return;
    }
    TMailEchoBase db(sys);
    for (int i = 0; i < kEchoes && error.empty(); ++i) {
      TMailEchoRec r{};
      r.Tag = "ECHO." + std::to_string(100000 + i);
      r.NetName = "FIDO";
      r.Conference = static_cast<uint16_t>(i % kConferences);
      int32_t ref = 0;
      if (db.AddEcho(ref, r) < 1) error = "echo " + std::to_string(i) + " not added: " + std::to_string(IsamError);
    }
  }
  ~Fixture() {
    BtInitStop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

bool Ready(benchmark::State& state) {
  if (!Shared().error.empty()) state.SkipWithError(Shared().error.c_str());
  return Shared().error.empty();
}

// One iteration: the window opens (database, stamp, browser over the
// network's key range) and the operator pages to the last echo.
void BM_OpenAndPageToTheLast(benchmark::State& state) {
  if (!Ready(state)) return;
  const uint64_t before = benchhost::AllCalls();
  int rows = 0;
  for (auto _ : state) {
    Model m(Shared().sys);
    echomgr::TIsamFailure f;
    if (!m.Open(f)) {
      state.SkipWithError(("open: " + std::to_string(f.Code)).c_str());
      return;
    }
    m.SetNetworks({"FIDO"});
    TIsamBrowser browser(m.Db(), m.SortIndex, kPageRows, [&m](int32_t ref) { return m.Row(ref); });
    browser.SetKeyRange(m.KeyRange());
    rows = static_cast<int>(browser.Page().size());
    while (browser.PageDown()) rows += kPageRows;
    benchmark::DoNotOptimize(browser.Page());
  }
  state.counters["host_calls"] = double(benchhost::AllCalls() - before) / double(state.iterations());
  state.counters["rows_paged"] = rows;
}
BENCHMARK(BM_OpenAndPageToTheLast)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// "&Select All" and "&UnSelect All" over the network's 5,000 echoes, each
// read and written under the database's lock.
void BM_SelectAll(benchmark::State& state) {
  if (!Ready(state)) return;
  Model m(Shared().sys);
  echomgr::TIsamFailure f;
  if (!m.Open(f)) {
    state.SkipWithError("open");
    return;
  }
  m.SetNetworks({"FIDO"});
  bool on = true;
  for (auto _ : state) {
    f = m.SelectAll(on);
    if (f.Failed) {
      state.SkipWithError(("select all: " + std::to_string(f.Code)).c_str());
      return;
    }
    on = !on;
  }
  state.counters["echoes"] = kEchoes;
}
BENCHMARK(BM_SelectAll)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

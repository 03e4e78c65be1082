// The echo managers' bulk work on a large system: the global change of 10,000
// marked mail echoes with 50,000 node links (a new network, level and
// conference sequence, so every echo is re-keyed and its links move), with
// the time the echo database was locked; and the import of an AREAS.BBS of
// 5,000 lines with 20,000 node words into an empty network.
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
#include "config/core/echoglobal.h"
#include "config/core/echoimport.h"
#include "databases/elinkdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"

namespace {

// Times two bulk jobs on mail echoes in a throwaway system directory: a global change of marked
// echoes, and the import of a generated area list. Dir prepares the directory, the database
// engine, two networks and the node book, and leaves any failure in its error text, which each
// benchmark checks before going on. The global change runs repeatedly over one set of echoes,
// while the import gets a new Dir for its iteration.
constexpr int kEchoes = 10000;
constexpr int kLinksPerEcho = 5;
constexpr int kNodes = 20;
constexpr int32_t kStamp = 777;
constexpr int kListLines = 5000;
constexpr int kWordsPerLine = 4;

struct Dir {
  std::string root;
  std::string sys;
  std::string error;
  explicit Dir(const std::string& name)
      : root(std::filesystem::temp_directory_path() / (name + "." + std::to_string(::getpid()))),
        sys(root + "/SYSTEM/") {
    std::filesystem::create_directories(sys);
    // Registered as soon as the folder exists, so a run ended by a signal still removes it. The
    // process id in the name keeps simultaneous runs apart.
    BenchTrackDir(root);
    SetLogFileName("");
    SetLogConsole(false);
    if (!SetRootDir(root) || !BtInitStart()) {
      error = "the database engine did not start: " + std::to_string(BtInitError);
      return;
    }
    std::vector<TNetworkRec> nets;
    for (const char* n : {"FIDO", "NEWNET"}) {
      TNetworkRec r{};
      r.VersionMark = kNetworkRecMark;
      r.RecordSize = kNetworkRecSize;
      r.Name = n;
      r.NeedLevel = 10;
      nets.push_back(r);
    }
    if (!SaveRecordFile(sys + "KZMNET.DAT", nets).Ok) error = "KZMNET.DAT not written";
    TNBBase nodes(sys);
    for (int i = 1; i <= kNodes && error.empty(); ++i) {
      TNodeBookRec n{};
      n.Addr = StrToAddr("2:200/" + std::to_string(i));
      TSecurityRec s{};
      // Level 100 lies above the networks' 10 and above both levels, 10 and 20, that the global
      // change sets.
      s.Level = 100;
      n.AreafixSec = s;
      int32_t ref = 0;
      if (nodes.AddNode(ref, n) < 1) error = "node not added";
    }
  }
  ~Dir() {
    // The engine is stopped before its files are deleted.
    BtInitStop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void BM_GlobalChangeOfMarkedEchoes(benchmark::State& state) {
  Dir d("kzechoglobal_bench");
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  {
    // These two bases live in a block of their own, so they are destroyed before the timed loop
    // opens the same files again.
    TMailEchoBase db(d.sys);
    TEchoLinkBase links(d.sys + "KZMLINK.DAT");
    for (int i = 0; i < kEchoes; ++i) {
      TMailEchoRec r{};
      r.Tag = "ECHO." + std::to_string(100000 + i);
      r.NetName = "FIDO";
      r.Conference = static_cast<uint16_t>(i);
      // The same stamp is passed to RunGlobalChange below, which is how these echoes count as the
      // marked ones.
      r.SelectMark = kStamp;
      int32_t ref = 0;
      if (db.AddEcho(ref, r) < 1) {
        state.SkipWithError("echo not added");
        return;
      }
      for (int k = 0; k < kLinksPerEcho; ++k) {
        TEchoLinkRec l{};
        l.NetName = "FIDO";
        l.Tag = r.Tag;
        // Gives each echo five neighbouring nodes, wrapping at 20: echo 18 gets 19, 20, 1, 2 and
        // 3. They are distinct because 5 is less than 20, and Dir has added every one of them to
        // the node book.
        l.Node = StrToAddr("2:200/" + std::to_string(1 + (i + k) % kNodes));
        if (links.AddLink(l) < 1) {
          state.SkipWithError("link not added");
          return;
        }
      }
    }
  }
  double lockedMs = 0;
  int changed = 0;
  // The direction flips after each run, so an iteration always finds the echoes in the other
  // network and has real changes to make. Without the flip the second run would ask for values
  // already set.
  bool toNew = true;
  for (auto _ : state) {
    TMailEchoBase db(d.sys);
    echomgr::EchoLinkMaintenance<echomgr::MailEchoTraits> links(d.sys, [](const std::string&) { return true; });
    echomgr::TGlobalChoices c;
    c.ChangeNetwork = true;
    c.Network = toNew ? "NEWNET" : "FIDO";
    c.ChangeSecurity = true;
    c.Level = toNew ? 20 : 10;
    c.ConfSeq = true;
    c.ConfStart = toNew ? "20000" : "0";
    // This clock covers RunGlobalChange alone; the benchmark's own time also includes opening the
    // database and the link maintenance.
    const auto start = std::chrono::steady_clock::now();
    const echomgr::TGlobalRunResult r = echomgr::RunGlobalChange<echomgr::MailEchoTraits>(db, 5, kStamp, c, links);
    lockedMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!r.Failures.empty()) {
      state.SkipWithError(r.Failures.front().c_str());
      return;
    }
    changed = r.Changed;
    toNew = !toNew;
  }
  state.counters["echoes_changed"] = changed;
  state.counters["lock_held_ms"] = lockedMs / double(state.iterations());
}
// Two iterations make one change to NEWNET and one back to FIDO.
BENCHMARK(BM_GlobalChangeOfMarkedEchoes)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ImportAreasBbs(benchmark::State& state) {
  for (auto _ : state) {
    // Building the directory and writing the list stay outside the measured time.
    state.PauseTiming();
    auto d = std::make_unique<Dir>("kzechoimport_bench");
    if (!d->error.empty()) {
      state.SkipWithError(d->error.c_str());
      return;
    }
    std::string text = "Header line\r\n";
    for (int i = 0; i < kListLines; ++i) {
      text += "P ECHO." + std::to_string(100000 + i) + " 2:200/" + std::to_string(1 + i % kNodes);
      for (int k = 1; k < kWordsPerLine; ++k) text += " " + std::to_string(1 + (i + k) % kNodes);
      text += "\r\n";
    }
    const std::string list = d->root + "/AREAS.BBS";
    FILE* f = std::fopen(list.c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
      state.SkipWithError("AREAS.BBS not written");
      if (f) std::fclose(f);
      return;
    }
    // Closing flushes the buffered text, so the import reads the whole list.
    std::fclose(f);
    TKZConfig cfg{};
    state.ResumeTiming();
    TMailEchoBase db(d->sys);
    int lines = 0;
    echomgr::TImportHooks hooks;
    hooks.Line = [&lines](const std::string&) { ++lines; };
    echomgr::EchoImport<echomgr::MailEchoTraits> imp(d->sys, cfg, db, "FIDO", false, hooks);
    imp.Start(echomgr::TImportChoice::List, list);
    state.counters["console_lines"] = lines;
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
  state.counters["node_words"] = kListLines * kWordsPerLine;
}
BENCHMARK(BM_ImportAreasBbs)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// ISAM engine against SQLite: adds, exact finds and cursor steps on 100,000
// records with 8- and 12-byte keys. Both sides hold their lock (ISAM write or
// read lock, SQLite transaction) for 1,000 operations at a time; the engine
// runs as the suite starts it (network mode, the default page cache, a shared
// fileblock). Every find checks that the record of its key came back.
//
// The engine flushes each batch to the device (its in-use mark before the
// first change, the files before the mark is cleared), so the adds are timed
// against SQLite with synchronous=FULL, its own setting for surviving a
// machine crash; the same adds against synchronous=OFF (no such guarantee) are
// shown beside them. Then one record a lock against one insert a transaction,
// both flushed to the device. The run ends with a table of ours, SQLite and
// the ratio (SQLite's time over ours: above 1 is faster than SQLite).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/benchtemp.h"
#include "common/isam/filer.h"

namespace {

constexpr int kRecords = 100000;
constexpr int kBatch = 1000;
constexpr int kRecLen = 64;

// The run's temporary folder, removed when the program ends.
class TTempDir {
 public:
  TTempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "isambench.XXXXXX").string();
    if (BenchMkdtemp(t.data()) == nullptr) {
      std::perror("isam_bench: mkdtemp");
      std::exit(1);
    }
    path_ = t;
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) std::fprintf(stderr, "isam_bench: cannot remove %s: %s\n", path_.c_str(), ec.message().c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& TempDir() {
  static TTempDir dir;
  return dir.path();
}

// The keys in a shuffled order; the same for both engines.
const std::vector<std::string>& Keys(int len) {
  static std::map<int, std::vector<std::string>> cache;
  auto& v = cache[len];
  if (v.empty()) {
    std::mt19937_64 rng(42);
    std::set<std::string> seen;
    while (static_cast<int>(v.size()) < kRecords) {
      std::string k(static_cast<size_t>(len), '\0');
      for (auto& c : k) c = static_cast<char>('A' + rng() % 26);
      if (seen.insert(k).second) v.push_back(k);
    }
  }
  return v;
}

void Engine() {
  if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
}

std::string IsamName(int len) { return TempDir() + "/BENCH" + std::to_string(len); }

TIsamFileBlock* BuildIsam(int len) {
  Engine();
  TIsamKeyDescs k{};
  k[0] = {static_cast<uint8_t>(len), 0};
  IsamMakeFileBlock(IsamName(len), kRecLen, 1, k);
  TIsamFileBlock* fb = nullptr;
  IsamOpenFileBlock(fb, IsamName(len), false, false, false, true);
  if (!IsamOK) {
    std::fprintf(stderr, "isam_bench: open failed: %d\n", IsamError);
    std::exit(1);
  }
  uint8_t rec[kRecLen] = {};
  const auto& keys = Keys(len);
  for (int i = 0; i < kRecords; ++i) {
    if (i % kBatch == 0) IsamLockFileBlock(fb);
    std::memcpy(rec + 4, keys[static_cast<size_t>(i)].data(), static_cast<size_t>(len));
    int32_t ref;
    IsamAddRec(fb, ref, rec, sizeof rec);
    if (IsamOK) IsamAddKey(fb, 1, ref, keys[static_cast<size_t>(i)]);
    if (IsamOK && ref != i + 1) IsamError = -1;
    if (!IsamOK || IsamError != 0) {
      std::fprintf(stderr, "isam_bench: add %d failed: %d\n", i, IsamError);
      std::exit(1);
    }
    if (i % kBatch == kBatch - 1) IsamUnlockFileBlock(fb);
  }
  return fb;
}

void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    std::fprintf(stderr, "isam_bench: SQLite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

sqlite3* OpenSqlite(int len, bool fresh, bool durable = false) {
  std::string path = TempDir() + "/bench" + std::to_string(len) + ".sqlite";
  if (fresh) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-journal");
  }
  sqlite3* db = nullptr;
  Check(db, sqlite3_open(path.c_str(), &db), "open");
  Check(db, sqlite3_exec(db, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr),
        "pragma");
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, k BLOB NOT NULL UNIQUE, rec BLOB)",
               nullptr, nullptr, nullptr);
  return db;
}

sqlite3* BuildSqlite(int len, bool durable = false) {
  sqlite3* db = OpenSqlite(len, true, durable);
  sqlite3_stmt* ins = nullptr;
  Check(db, sqlite3_prepare_v2(db, "INSERT INTO t(k, rec) VALUES(?, ?)", -1, &ins, nullptr), "prepare");
  uint8_t rec[kRecLen] = {};
  const auto& keys = Keys(len);
  for (int i = 0; i < kRecords; ++i) {
    if (i % kBatch == 0) Check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    const std::string& key = keys[static_cast<size_t>(i)];
    sqlite3_bind_blob(ins, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, rec, kRecLen, SQLITE_STATIC);
    Check(db, sqlite3_step(ins), "insert");
    sqlite3_reset(ins);
    if (i % kBatch == kBatch - 1) Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  }
  sqlite3_finalize(ins);
  return db;
}

// The finds and cursor steps read a database built once per key length.
TIsamFileBlock* OpenBuiltIsam(int len, benchmark::State& state) {
  static std::set<int> built;
  if (built.insert(len).second) {
    TIsamFileBlock* fb = BuildIsam(len);
    IsamCloseFileBlock(fb);
  }
  TIsamFileBlock* fb = nullptr;
  IsamOpenFileBlock(fb, IsamName(len), false, false, false, true);
  if (!IsamOK) state.SkipWithError("open failed");
  return fb;
}

sqlite3* OpenBuiltSqlite(int len) {
  static std::set<int> built;
  if (built.insert(len).second) sqlite3_close(BuildSqlite(len));
  return OpenSqlite(len, false);
}

void BM_IsamAdd(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  Keys(len);
  for (auto _ : state) {
    TIsamFileBlock* fb = BuildIsam(len);
    IsamCloseFileBlock(fb);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_SqliteAdd(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  Keys(len);
  for (auto _ : state) sqlite3_close(BuildSqlite(len, true));
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_SqliteAddNoSync(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  Keys(len);
  for (auto _ : state) sqlite3_close(BuildSqlite(len, false));
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_IsamFind(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  TIsamFileBlock* fb = OpenBuiltIsam(len, state);
  const auto& keys = Keys(len);
  std::mt19937 rng(7);
  int n = 0;
  IsamReadLockFileBlock(fb);
  bool right = true;
  for (auto _ : state) {
    // Key i was added as record i + 1.
    const uint32_t i = rng() % kRecords;
    int32_t ref = 0;
    IsamFindKey(fb, 1, ref, keys[i]);
    right &= IsamOK && ref == static_cast<int32_t>(i) + 1;
    if (++n % kBatch == 0) {
      IsamUnlockFileBlock(fb);
      IsamReadLockFileBlock(fb);
    }
  }
  if (!right) state.SkipWithError("a find missed or returned another record");
  IsamUnlockFileBlock(fb);
  IsamCloseFileBlock(fb);
  state.SetItemsProcessed(state.iterations());
}

void BM_SqliteFind(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  sqlite3* db = OpenBuiltSqlite(len);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM t WHERE k = ?", -1, &q, nullptr);
  const auto& keys = Keys(len);
  std::mt19937 rng(7);
  int n = 0;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  bool right = true;
  for (auto _ : state) {
    // Key i was inserted as row i + 1.
    const uint32_t i = rng() % kRecords;
    const std::string& key = keys[i];
    sqlite3_bind_blob(q, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    right &= sqlite3_step(q) == SQLITE_ROW && sqlite3_column_int(q, 0) == static_cast<int>(i) + 1;
    sqlite3_reset(q);
    if (++n % kBatch == 0) {
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (!right) state.SkipWithError("a find missed or returned another row");
  sqlite3_finalize(q);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

void BM_IsamCursor(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  TIsamFileBlock* fb = OpenBuiltIsam(len, state);
  int n = 0;
  IsamReadLockFileBlock(fb);
  IsamClearKey(fb, 1);
  std::string key;
  int32_t ref = 0;
  for (auto _ : state) {
    IsamNextKey(fb, 1, ref, key);
    if (!IsamOK) IsamClearKey(fb, 1);  // ran off the end: start again
    if (++n % kBatch == 0) {
      IsamUnlockFileBlock(fb);
      IsamReadLockFileBlock(fb);
    }
  }
  IsamUnlockFileBlock(fb);
  IsamCloseFileBlock(fb);
  state.SetItemsProcessed(state.iterations());
}

void BM_SqliteCursor(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  sqlite3* db = OpenBuiltSqlite(len);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT k, id FROM t ORDER BY k", -1, &q, nullptr);
  int n = 0;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    if (sqlite3_step(q) != SQLITE_ROW) sqlite3_reset(q);
    benchmark::DoNotOptimize(sqlite3_column_blob(q, 0));
    if (++n % kBatch == 0) {
      // A new transaction cannot keep the statement's position: restart at the
      // same key, as a scrolling list does.
      std::string at(static_cast<const char*>(sqlite3_column_blob(q, 0)) ? static_cast<const char*>(sqlite3_column_blob(q, 0)) : "",
                     static_cast<size_t>(sqlite3_column_bytes(q, 0)));
      sqlite3_reset(q);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_finalize(q);
      sqlite3_prepare_v2(db, "SELECT k, id FROM t WHERE k > ? ORDER BY k", -1, &q, nullptr);
      sqlite3_bind_blob(q, 1, at.data(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
    }
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(q);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// One record a lock: what an operator's edit or a single areafix change costs.
// Each batch writes its in-use mark to the device before its first change and
// clears it after its pages are flushed; SQLite, the peer, commits each insert
// with synchronous=FULL, its own setting for surviving a machine crash.
constexpr int kSmallBatches = 200;

void BM_IsamOneRecordBatches(benchmark::State& state) {
  Engine();
  const auto& keys = Keys(8);
  for (auto _ : state) {
    TIsamKeyDescs k{};
    k[0] = {8, 0};
    IsamMakeFileBlock(IsamName(1), kRecLen, 1, k);
    TIsamFileBlock* fb = nullptr;
    IsamOpenFileBlock(fb, IsamName(1), false, false, false, true);
    uint8_t rec[kRecLen] = {};
    for (int i = 0; i < kSmallBatches; ++i) {
      IsamLockFileBlock(fb);
      int32_t ref;
      IsamAddRec(fb, ref, rec, sizeof rec);
      IsamAddKey(fb, 1, ref, keys[static_cast<size_t>(i)]);
      IsamUnlockFileBlock(fb);
    }
    if (!IsamOK) state.SkipWithError("add failed");
    IsamCloseFileBlock(fb);
  }
  state.SetItemsProcessed(state.iterations() * kSmallBatches);
}

void BM_SqliteOneRecordBatches(benchmark::State& state) {
  const auto& keys = Keys(8);
  for (auto _ : state) {
    sqlite3* db = OpenSqlite(1, true, true);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(k, rec) VALUES(?, ?)", -1, &ins, nullptr);
    uint8_t rec[kRecLen] = {};
    for (int i = 0; i < kSmallBatches; ++i) {
      const std::string& key = keys[static_cast<size_t>(i)];
      sqlite3_bind_blob(ins, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      sqlite3_bind_blob(ins, 2, rec, kRecLen, SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kSmallBatches);
}

// What one flush of the data to the device costs on the bench's file system:
// a batch of the engine pays three (the in-use mark, then the index and data
// files before the mark is cleared).
void BM_FlushOneByte(benchmark::State& state) {
  const std::string path = TempDir() + "/flush.bin";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) state.SkipWithError("open failed");
  const char one = 1;
  for (auto _ : state) {
    if (::pwrite(fd, &one, 1, 20) != 1 || ::fdatasync(fd) != 0) state.SkipWithError("flush failed");
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

// Keeps each run's time per item beside the console output.
class TCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) {
        failed = true;
        continue;
      }
      // The median of the repetitions.
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      auto items = r.counters.find("items_per_second");
      if (items == r.counters.end()) continue;
      // items/s is counted on CPU time; turn it into wall time per item.
      const double cpuPerItem = 1.0 / items->second.value;
      const double wallPerItem = cpuPerItem * r.GetAdjustedRealTime() / r.GetAdjustedCPUTime();
      perItem[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] = {wallPerItem,
                                                                                                  cpuPerItem};
    }
  }
  std::map<std::string, std::pair<double, double>> perItem;  // name -> (wall s, cpu s) per item
  bool failed = false;
};

}  // namespace

// Three repetitions each, the median reported: the machine may be shared.
BENCHMARK(BM_FlushOneByte)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_IsamOneRecordBatches)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteOneRecordBatches)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsamAdd)->Arg(8)->Arg(12)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteAdd)->Arg(8)->Arg(12)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteAddNoSync)->Arg(8)->Arg(12)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsamFind)->Arg(8)->Arg(12)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SqliteFind)->Arg(8)->Arg(12)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_IsamCursor)->Arg(8)->Arg(12)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SqliteCursor)->Arg(8)->Arg(12)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  TCollector rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  struct Row {
    const char* work;
    std::string ours, peer;
    double goal;  // 0: shown, no goal
  };
  const Row rows[] = {
      {"add 100,000, 8-byte keys (SQLite synchronous=FULL)", "BM_IsamAdd/8", "BM_SqliteAdd/8", 1.0},
      {"add 100,000, 12-byte keys (SQLite synchronous=FULL)", "BM_IsamAdd/12", "BM_SqliteAdd/12", 1.0},
      {"add 100,000, 8-byte keys (SQLite synchronous=OFF)", "BM_IsamAdd/8", "BM_SqliteAddNoSync/8", 0},
      {"add 100,000, 12-byte keys (SQLite synchronous=OFF)", "BM_IsamAdd/12", "BM_SqliteAddNoSync/12", 0},
      {"exact find, 8-byte keys", "BM_IsamFind/8", "BM_SqliteFind/8", 1.0},
      {"exact find, 12-byte keys", "BM_IsamFind/12", "BM_SqliteFind/12", 1.0},
      {"cursor step, 8-byte keys", "BM_IsamCursor/8", "BM_SqliteCursor/8", 0},
      {"cursor step, 12-byte keys", "BM_IsamCursor/12", "BM_SqliteCursor/12", 0},
      {"one record a lock, flushed", "BM_IsamOneRecordBatches", "BM_SqliteOneRecordBatches", 0},
  };
  std::printf("\n%-52s %14s %14s %7s %9s %9s  %s\n", "work (median per item, wall)", "ours", "SQLite", "ratio", "cpu ours",
              "cpu SQLite", "goal");
  bool shown = false;
  for (const Row& row : rows) {
    auto o = rep.perItem.find(row.ours), p = rep.perItem.find(row.peer);
    if (o == rep.perItem.end() || p == rep.perItem.end()) continue;  // filtered out
    shown = true;
    const double ratio = p->second.first / o->second.first;
    char goal[32] = "-";
    if (row.goal > 0) std::snprintf(goal, sizeof goal, ">= %.1f %s", row.goal, ratio >= row.goal ? "met" : "NOT met");
    std::printf("%-52s %11.3f us %11.3f us %7.2f %6.3f us %6.3f us  %s\n", row.work, o->second.first * 1e6,
                p->second.first * 1e6, ratio, o->second.second * 1e6, p->second.second * 1e6, goal);
  }
  if (!shown) std::printf("(no pair of ours and SQLite ran)\n");
  return rep.failed ? 1 : 0;
}

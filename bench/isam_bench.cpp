// ISAM engine against SQLite in WAL mode with synchronous=FULL, the peer an
// operator would pick for the same promise: a committed batch survives a
// power loss. Adds of 100,000 records (64 bytes, 8- and 12-byte keys in a
// shuffled order) in batches of 1,000 (the engine's write lock, SQLite's
// transaction), the engine as the suite runs it (network mode, the default
// page cache, a shared fileblock); exact finds and cursor steps on the built
// databases; one record a batch. Every find checks the record of its key.
// Ours and SQLite run in paired rounds, alternating which goes first; the
// table shows medians, the ratio (SQLite's time over ours: above 1 is faster
// than SQLite) and CPU (ours over SQLite's). Device flushes and writes are
// counted on both sides in a run of their own (SQLite's through a counting
// layer over its file system interface).
#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/benchtemp.h"
#include "bench/paired.h"
#include "common/isam/filer.h"
#include "common/isam/isamio.h"

namespace {

// The row names and the summary text spell out 100,000 and 1,000, so they must change along with
// these constants. kRecords must stay a multiple of kBatch: a batch is committed only when i %
// kBatch reaches kBatch - 1, so a partial last batch would never be committed. As set, there are
// 100 full batches.
constexpr int kRecords = 100000;
constexpr int kBatch = 1000;
// The engine's records carry the key from byte 4 on, so a record needs at least 4 bytes more than
// the longest key; 12-byte keys take bytes 4 to 15.
constexpr int kRecLen = 64;
constexpr int kFinds = 200000;
// These batches take their keys from the front of Keys(8), so this must not exceed kRecords.
constexpr int kSmallBatches = 200;

// The run's temporary folder, removed when the program ends.
class TTempDir {
 public:
  TTempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "isambench.XXXXXX").string();
    // The call fills in the XXXXXX of the template in place, which is why it gets the string's own
    // buffer and path_ is set only afterwards.
    if (BenchMkdtemp(t.data()) == nullptr) {
      std::perror("isam_bench: mkdtemp");
      std::exit(1);
    }
    path_ = t;
  }
  ~TTempDir() {
    // The error_code form keeps a failed removal from throwing out of a destructor, which would
    // terminate the program; the failure is only reported.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) std::fprintf(stderr, "isam_bench: cannot remove %s: %s\n", path_.c_str(), ec.message().c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The folder is made at the first call and removed when static objects are destroyed. That happens
// after main returns and also on std::exit, so a run ended by Die cleans up too.
const std::string& TempDir() {
  static TTempDir dir;
  return dir.path();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "isam_bench: %s\n", what.c_str());
  std::exit(1);
}

// The keys in a shuffled order; the same for both engines.
const std::vector<std::string>& Keys(int len) {
  // Keys are drawn once per length and kept, so both engines and every round use the same list.
  // References handed out stay valid when another length is added, because a std::map does not
  // move its elements.
  static std::map<int, std::vector<std::string>> cache;
  auto& v = cache[len];
  if (v.empty()) {
    std::mt19937_64 rng(42);
    std::set<std::string> seen;
    while (static_cast<int>(v.size()) < kRecords) {
      std::string k(static_cast<size_t>(len), '\0');
      for (auto& c : k) c = static_cast<char>('A' + rng() % 26);
      // A key drawn twice is dropped and another is drawn: SQLite's UNIQUE column would refuse it,
      // and the finds need one row for each key. The vector keeps the order of drawing; the set
      // would give the keys sorted.
      if (seen.insert(k).second) v.push_back(k);
    }
  }
  return v;
}

// ---- SQLite with counted writes and flushes

std::atomic<long> g_sqlWrites{0}, g_sqlSyncs{0};
// SQLite keeps a pointer to a registered interface, so this object has to live as long as the
// program uses SQLite.
sqlite3_vfs g_countVfs;
sqlite3_vfs* g_realVfs = nullptr;

// What SQLite sees as its file handle. The base must stay the first member, because SQLite passes
// a sqlite3_file pointer and Real casts it back to this struct. The real interface's own handle
// lies in the memory right after the struct.
struct TCountFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<TCountFile*>(f)->real; }

// The entries follow the field order of sqlite3_io_methods version 3, which includes the shared
// memory calls that WAL needs and the memory mapping calls. Each passes Real(f) on, never f, since
// the real methods expect their own handle. Only xWrite and xSync count, before the call, so a
// failed one is counted too; changes made through mapped shared memory do not appear as writes.
const sqlite3_io_methods kCountMethods = {
    3,
    [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); },
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), b, n, o); },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      ++g_sqlWrites;
      return Real(f)->pMethods->xWrite(Real(f), b, n, o);
    },
    [](sqlite3_file* f, sqlite3_int64 n) { return Real(f)->pMethods->xTruncate(Real(f), n); },
    [](sqlite3_file* f, int flags) {
      ++g_sqlSyncs;
      return Real(f)->pMethods->xSync(Real(f), flags);
    },
    [](sqlite3_file* f, sqlite3_int64* n) { return Real(f)->pMethods->xFileSize(Real(f), n); },
    [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); },
    [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); },
    [](sqlite3_file* f, int* r) { return Real(f)->pMethods->xCheckReservedLock(Real(f), r); },
    [](sqlite3_file* f, int op, void* a) { return Real(f)->pMethods->xFileControl(Real(f), op, a); },
    [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); },
    [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); },
    [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
      return Real(f)->pMethods->xShmMap(Real(f), pg, sz, ext, p);
    },
    [](sqlite3_file* f, int off, int n, int flags) { return Real(f)->pMethods->xShmLock(Real(f), off, n, flags); },
    [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); },
    [](sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); },
    [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return Real(f)->pMethods->xFetch(Real(f), o, n, p); },
    [](sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); },
};

int CountOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* f = reinterpret_cast<TCountFile*>(file);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  const int rc = g_realVfs->xOpen(g_realVfs, name, f->real, flags, outFlags);
  // SQLite takes a non-null pMethods as a sign that the handle must be closed, so it is set only
  // when the real open succeeded.
  f->base.pMethods = rc == SQLITE_OK && f->real->pMethods ? &kCountMethods : nullptr;
  return rc;
}

// The default file system interface under a counting one, named "count".
void RegisterCountingVfs() {
  g_realVfs = sqlite3_vfs_find(nullptr);
  if (!g_realVfs || g_realVfs->iVersion < 3) Die("no SQLite file system interface to count");
  g_countVfs = *g_realVfs;
  g_countVfs.zName = "count";
  // SQLite allocates this many bytes for each handle, so the size must cover both parts. With
  // 8-byte pointers the struct takes 16 bytes and the real handle starts at byte 16.
  g_countVfs.szOsFile = static_cast<int>(sizeof(TCountFile)) + g_realVfs->szOsFile;
  g_countVfs.xOpen = CountOpen;
  g_countVfs.pNext = nullptr;
  // The 0 keeps the real interface as the default: only connections that ask for "count" by name
  // are counted, and the timed runs go without this layer.
  if (sqlite3_vfs_register(&g_countVfs, 0) != SQLITE_OK) Die("cannot register the counting interface");
}

// Row and done are accepted as well as OK, so the result of sqlite3_step can go through the same
// check.
void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) Die(std::string("SQLite ") + what + ": " + sqlite3_errmsg(db));
}

enum class Journal { WalFull, DeleteFull };

sqlite3* OpenSqlite(const std::string& path, bool fresh, Journal mode, bool counted = false) {
  // The side files go with the database, since SQLite could take a leftover journal or WAL for
  // part of the new file. Removing a file that does not exist is no error here.
  if (fresh)
    for (const char* ext : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + ext);
  sqlite3* db = nullptr;
  Check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, counted ? "count" : nullptr),
        "open");
  Check(db,
        sqlite3_exec(db, mode == Journal::WalFull ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE", nullptr,
                     nullptr, nullptr),
        "journal mode");
  // Unlike WAL mode, this setting is not stored in the database but belongs to the connection, so
  // it is made at every open.
  Check(db, sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), "pragma");
  // An INTEGER PRIMARY KEY is the row id, which SQLite assigns from 1 upwards in an empty table,
  // so key i gets id i + 1 and the finds can check it. UNIQUE creates the index that the finds and
  // the cursor use. IF NOT EXISTS lets them reopen a filled database.
  Check(db,
        sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, k BLOB NOT NULL UNIQUE, rec BLOB)",
                     nullptr, nullptr, nullptr),
        "create");
  return db;
}

std::string SqlitePath(int len) { return TempDir() + "/bench" + std::to_string(len) + ".sqlite"; }

void SqliteAdd(int len, Journal mode, bool counted = false) {
  sqlite3* db = OpenSqlite(SqlitePath(len), true, mode, counted);
  sqlite3_stmt* ins = nullptr;
  Check(db, sqlite3_prepare_v2(db, "INSERT INTO t(k, rec) VALUES(?, ?)", -1, &ins, nullptr), "prepare");
  uint8_t rec[kRecLen] = {};
  const auto& keys = Keys(len);
  for (int i = 0; i < kRecords; ++i) {
    // Record 0 begins the first transaction and record 999 commits it; record 1,000 begins the
    // next.
    if (i % kBatch == 0) Check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    const std::string& key = keys[static_cast<size_t>(i)];
    // SQLITE_STATIC makes SQLite use the caller's bytes without a copy; the cached keys and rec
    // both outlive the statement.
    sqlite3_bind_blob(ins, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, rec, kRecLen, SQLITE_STATIC);
    Check(db, sqlite3_step(ins), "insert");
    sqlite3_reset(ins);
    if (i % kBatch == kBatch - 1) Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  }
  sqlite3_finalize(ins);
  // The statement has to be finalized first, or the close reports the database as busy. In WAL
  // mode closing the last connection also checkpoints the log into the database, so that work
  // falls within the measured time.
  Check(db, sqlite3_close(db), "close");
}

// ---- the engine

std::string IsamName(int len) { return TempDir() + "/BENCH" + std::to_string(len); }

TIsamFileBlock* OpenIsam(const std::string& name) {
  TIsamFileBlock* fb = nullptr;
  IsamOpenFileBlock(fb, name, false, false, false, true);
  // The engine reports through IsamOK and IsamError, so they are read before another engine call
  // can replace them.
  if (!IsamOK) Die("open failed: " + std::to_string(IsamError));
  return fb;
}

void IsamAdd(int len) {
  TIsamKeyDescs k{};
  // The description at index 0 is the key that the engine's calls name as number 1.
  k[0] = {static_cast<uint8_t>(len), 0};
  IsamMakeFileBlock(IsamName(len), kRecLen, 1, k);
  if (!IsamOK) Die("make failed: " + std::to_string(IsamError));
  TIsamFileBlock* fb = OpenIsam(IsamName(len));
  uint8_t rec[kRecLen] = {};
  const auto& keys = Keys(len);
  for (int i = 0; i < kRecords; ++i) {
    if (i % kBatch == 0) IsamLockFileBlock(fb);
    std::memcpy(rec + 4, keys[static_cast<size_t>(i)].data(), static_cast<size_t>(len));
    int32_t ref;
    IsamAddRec(fb, ref, rec, sizeof rec);
    if (IsamOK) IsamAddKey(fb, 1, ref, keys[static_cast<size_t>(i)]);
    // Records must be numbered from 1 in the order of adding: IsamFinds expects key i at record i
    // + 1, and a file that did not start empty would fail here at once.
    if (!IsamOK || ref != i + 1) Die("add " + std::to_string(i) + " failed: " + std::to_string(IsamError));
    if (i % kBatch == kBatch - 1) {
      IsamUnlockFileBlock(fb);
      if (!IsamOK) Die("unlock failed: " + std::to_string(IsamError));
    }
  }
  IsamCloseFileBlock(fb);
  if (!IsamOK) Die("close failed: " + std::to_string(IsamError));
}

// Finds of random keys under a read lock (a transaction) renewed every 1,000;
// key i was added as record (row) i + 1.
void IsamFinds(int len) {
  TIsamFileBlock* fb = OpenIsam(IsamName(len));
  const auto& keys = Keys(len);
  // SqliteFinds uses the same seed and the same draw, so both engines look up the same keys in the
  // same order.
  std::mt19937 rng(7);
  IsamReadLockFileBlock(fb);
  for (int n = 1; n <= kFinds; ++n) {
    const uint32_t i = rng() % kRecords;
    int32_t ref = 0;
    IsamFindKey(fb, 1, ref, keys[i]);
    if (!IsamOK || ref != static_cast<int32_t>(i) + 1) Die("a find missed or returned another record");
    if (n % kBatch == 0) {
      IsamUnlockFileBlock(fb);
      IsamReadLockFileBlock(fb);
    }
  }
  IsamUnlockFileBlock(fb);
  IsamCloseFileBlock(fb);
}

void SqliteFinds(int len) {
  // Not fresh: this reads the database that the last SqliteAdd of this length left behind.
  sqlite3* db = OpenSqlite(SqlitePath(len), false, Journal::WalFull);
  sqlite3_stmt* q = nullptr;
  Check(db, sqlite3_prepare_v2(db, "SELECT id FROM t WHERE k = ?", -1, &q, nullptr), "prepare");
  const auto& keys = Keys(len);
  std::mt19937 rng(7);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int n = 1; n <= kFinds; ++n) {
    const uint32_t i = rng() % kRecords;
    const std::string& key = keys[i];
    sqlite3_bind_blob(q, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(q) != SQLITE_ROW || sqlite3_column_int(q, 0) != static_cast<int>(i) + 1)
      Die("a find missed or returned another row");
    // A statement must be reset before it can be bound again. The reset also ends its read, so no
    // statement is still active when the COMMIT below runs.
    sqlite3_reset(q);
    if (n % kBatch == 0) {
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(q);
  sqlite3_close(db);
}

// The whole index in key order, from a cursor renewed every 1,000 steps (as a
// scrolling list does; SQLite restarts its statement at the key reached).
void IsamCursor(int len) {
  TIsamFileBlock* fb = OpenIsam(IsamName(len));
  IsamReadLockFileBlock(fb);
  // Puts the cursor before the first key. It is not repeated after a lock is renewed, so the walk
  // relies on the next step continuing from the key reached.
  IsamClearKey(fb, 1);
  std::string key;
  int32_t ref = 0;
  int n = 0;
  for (;; ++n) {
    IsamNextKey(fb, 1, ref, key);
    // The end of the index and an error both leave the loop here; the count checked at the end
    // tells a full walk from one cut short.
    if (!IsamOK) break;
    if (n % kBatch == kBatch - 1) {
      IsamUnlockFileBlock(fb);
      IsamReadLockFileBlock(fb);
    }
  }
  IsamUnlockFileBlock(fb);
  IsamCloseFileBlock(fb);
  if (n != kRecords) Die("the cursor saw " + std::to_string(n) + " keys");
}

void SqliteCursor(int len) {
  sqlite3* db = OpenSqlite(SqlitePath(len), false, Journal::WalFull);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT k, id FROM t ORDER BY k", -1, &q, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  int n = 0;
  while (sqlite3_step(q) == SQLITE_ROW) {
    if (++n % kBatch == 0) {
      // The key is copied before the finalize, since the column's memory belongs to the statement.
      std::string at(static_cast<const char*>(sqlite3_column_blob(q, 0)), static_cast<size_t>(sqlite3_column_bytes(q, 0)));
      sqlite3_finalize(q);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      // The strict comparison keeps the key reached from being counted twice. After row 100,000
      // the new statement finds nothing, which ends the loop with n at kRecords.
      sqlite3_prepare_v2(db, "SELECT k, id FROM t WHERE k > ? ORDER BY k", -1, &q, nullptr);
      // SQLITE_TRANSIENT makes SQLite take its own copy, because the string is gone before the
      // loop takes the next step.
      sqlite3_bind_blob(q, 1, at.data(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
    }
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(q);
  sqlite3_close(db);
  if (n != kRecords) Die("the cursor saw " + std::to_string(n) + " rows");
}

// One record a batch: what an operator's edit or a single areafix change costs.
void IsamOneRecordBatches() {
  TIsamKeyDescs k{};
  k[0] = {8, 0};
  // The 1 only gives this file a name apart from those of the 8- and 12-byte builds; the keys are
  // 8 bytes long.
  IsamMakeFileBlock(IsamName(1), kRecLen, 1, k);
  TIsamFileBlock* fb = OpenIsam(IsamName(1));
  uint8_t rec[kRecLen] = {};
  const auto& keys = Keys(8);
  for (int i = 0; i < kSmallBatches; ++i) {
    // Lock and unlock enclose a single record, so each one is a batch of its own. Making, opening
    // and closing the file are timed as well and spread over the 200 records.
    IsamLockFileBlock(fb);
    int32_t ref;
    IsamAddRec(fb, ref, rec, sizeof rec);
    IsamAddKey(fb, 1, ref, keys[static_cast<size_t>(i)]);
    IsamUnlockFileBlock(fb);
    if (!IsamOK) Die("one-record batch failed: " + std::to_string(IsamError));
  }
  IsamCloseFileBlock(fb);
}

void SqliteOneRecordBatches() {
  sqlite3* db = OpenSqlite(SqlitePath(1), true, Journal::WalFull);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(k, rec) VALUES(?, ?)", -1, &ins, nullptr);
  uint8_t rec[kRecLen] = {};
  const auto& keys = Keys(8);
  for (int i = 0; i < kSmallBatches; ++i) {
    const std::string& key = keys[static_cast<size_t>(i)];
    sqlite3_bind_blob(ins, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, rec, kRecLen, SQLITE_STATIC);
    // Without a BEGIN, SQLite commits each insert as its own transaction, which matches the
    // engine's lock and unlock around one record.
    if (sqlite3_step(ins) != SQLITE_DONE) Die("insert failed");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_close(db);
}

paired::TSample Timed(const std::function<void()>& fn) { return paired::Time(fn); }

}  // namespace

// Arguments: run only the measures whose names hold one of the words.
int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  // A word matches any part of a measure's name: "12-byte" picks the add, find and cursor rows of
  // that length. With no words everything runs.
  auto wanted = [&](const std::string& name) {
    if (words.empty()) return true;
    for (const std::string& w : words)
      if (name.find(w) != std::string::npos) return true;
    return false;
  };
  BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  RegisterCountingVfs();
  // Both key lists are drawn here, so that no timed run pays for it.
  for (int len : {8, 12}) Keys(len);
  paired::Header("ISAM engine against SQLite, WAL and synchronous=FULL (both: a committed batch survives a power loss)");

  // Device flushes and writes of one build each, counted apart from the timing.
  if (wanted("add")) {
  long ourWrites = 0, ourSyncs = 0;
  // The observer refers to the two local counters, so it has to be removed before this block ends;
  // removing it right after the add also keeps it out of the timed runs.
  isamio::SetIoObserver([&](isamio::IoEvent ev, const std::string&, int64_t, const void*, size_t) {
    if (ev == isamio::IoEvent::Write) ++ourWrites;
    if (ev == isamio::IoEvent::Sync) ++ourSyncs;
  });
  IsamAdd(8);
  isamio::SetIoObserver(nullptr);
  SqliteAdd(8, Journal::WalFull, true);
  // Reads the counters and sets them back to zero in one step, so the rollback journal run that
  // follows starts its own count.
  const long sqlWalWrites = g_sqlWrites.exchange(0), sqlWalSyncs = g_sqlSyncs.exchange(0);
  SqliteAdd(8, Journal::DeleteFull, true);
  const long sqlDelWrites = g_sqlWrites.exchange(0), sqlDelSyncs = g_sqlSyncs.exchange(0);
  // 100 batches: 200 flushes in the whole run would print as 2.00 per batch.
  const double batches = static_cast<double>(kRecords) / kBatch;
  std::printf("add 100,000 in batches of 1,000, per batch: device flushes ours %.2f, SQLite WAL %.2f, SQLite DELETE %.2f;"
              " writes per record ours %.2f, SQLite WAL %.2f, SQLite DELETE %.2f\n\n",
              ourSyncs / batches, sqlWalSyncs / batches, sqlDelSyncs / batches, ourWrites / double(kRecords),
              sqlWalWrites / double(kRecords), sqlDelWrites / double(kRecords));
  }

  paired::RowHeader("SQLite");
  // The factor is 10 here: a run of 0.5 seconds comes to 5 microseconds a record.
  const double perRecord = 1e6 / kRecords;  // seconds of the run -> microseconds a record
  for (int len : {8, 12}) {
    const std::string name = "add 100,000, " + std::to_string(len) + "-byte keys, WAL FULL";
    if (!wanted(name)) continue;
    const paired::TPair add = paired::Run([&] { return Timed([&] { IsamAdd(len); }); },
                                          [&] { return Timed([&] { SqliteAdd(len, Journal::WalFull); }); });
    Row(name.c_str(), add, perRecord, "us", false, 1.0);
  }
  if (wanted("add 100,000, 8-byte keys, rollback journal FULL")) {
    const paired::TPair add = paired::Run([&] { return Timed([&] { IsamAdd(8); }); },
                                          [&] { return Timed([&] { SqliteAdd(8, Journal::DeleteFull); }); });
    Row("add 100,000, 8-byte keys, rollback journal FULL", add, perRecord, "us", false, 0);
  }
  // The finds and cursor read what the last adds built (SQLite's WAL build).
  IsamAdd(12);
  SqliteAdd(12, Journal::WalFull);
  IsamAdd(8);
  SqliteAdd(8, Journal::WalFull);
  for (int len : {8, 12}) {
    const std::string name = "exact find, " + std::to_string(len) + "-byte keys";
    if (!wanted(name)) continue;
    const paired::TPair find = paired::Run([&] { return Timed([&] { IsamFinds(len); }); },
                                           [&] { return Timed([&] { SqliteFinds(len); }); });
    Row(name.c_str(), find, 1e6 / kFinds, "us", false, 1.2);
  }
  for (int len : {8, 12}) {
    const std::string name = "cursor step, " + std::to_string(len) + "-byte keys";
    if (!wanted(name)) continue;
    const paired::TPair walk = paired::Run([&] { return Timed([&] { IsamCursor(len); }); },
                                           [&] { return Timed([&] { SqliteCursor(len); }); });
    Row(name.c_str(), walk, 1e6 / kRecords, "us", false, 0);
  }
  if (wanted("one record a batch, committed")) {
    const paired::TPair one = paired::Run([&] { return Timed(IsamOneRecordBatches); },
                                          [&] { return Timed(SqliteOneRecordBatches); });
    Row("one record a batch, committed", one, 1e6 / kSmallBatches, "us", false, 0);
  }
  paired::Footer();
  // Comes after the last use of the engine and before the temporary folder with its files is
  // removed, which happens once main has returned.
  IsamExitEngine();
  return 0;
}

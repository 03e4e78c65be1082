#include "hostserver/msgbase.h"

#include <sys/stat.h>

#include <map>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstring>

#include "hostserver/hostdb.h"
#include "hostserver/visibletext.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace qohost {
namespace {

// Local time as FILETIME, as the host keeps message times.
TFileTime NowLocalFileTime() {
  const plat::SysTime now = plat::Now();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::tm local = plat::LocalTimeOf(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  return plat::FileTimeFromUnixNs(ns + int64_t(local.tm_gmtoff) * 1000000000);
}

// A statement that failed: the database's reason goes to the server's log,
// the client gets a Windows status.
uint32_t DbFailed(sqlite3* db, const char* what) {
  std::fprintf(stderr, "qoserver: message base: %s failed: %s\n", what, sqlite3_errmsg(db));
  std::fflush(stderr);
  return 5;
}

const char* kSchema =
    "CREATE TABLE IF NOT EXISTS conf_groups(number INTEGER PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS conferences(number INTEGER PRIMARY KEY, name TEXT NOT NULL,"
    " mail_type INTEGER NOT NULL, attachments INTEGER NOT NULL, grp INTEGER NOT NULL,"
    " next_number INTEGER NOT NULL DEFAULT 0, object INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS file_groups(number INTEGER PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS file_areas(number INTEGER PRIMARY KEY, name TEXT NOT NULL, dir TEXT NOT NULL,"
    " grp INTEGER NOT NULL, object INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY AUTOINCREMENT, conf INTEGER NOT NULL,"
    " number INTEGER NOT NULL, from_name BLOB NOT NULL, to_name BLOB NOT NULL, subject BLOB NOT NULL,"
    " created INTEGER NOT NULL, header BLOB NOT NULL, text BLOB NOT NULL,"
    // Where the text is in the texts file; NULL: in `text` (stored before the file).
    " text_at INTEGER, text_len INTEGER,"
    " UNIQUE(conf, from_name, to_name, subject, created));"
    "CREATE INDEX IF NOT EXISTS messages_conf_id ON messages(conf, id);"
    // The link of a user's header: the next message of the conference to that user.
    "CREATE INDEX IF NOT EXISTS messages_conf_to ON messages(conf, lower(CAST(to_name AS TEXT)), id);"
    "CREATE UNIQUE INDEX IF NOT EXISTS messages_conf_number ON messages(conf, number);"
    "CREATE TABLE IF NOT EXISTS lastread(user INTEGER NOT NULL, conf INTEGER NOT NULL,"
    " pointer INTEGER NOT NULL DEFAULT 0, flags INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(user, conf));"
    // The last redo log record whose message the database holds, changed in
    // the transaction that stores the message.
    // `owner` tells this database's redo records from those a deleted or
    // replaced database left beside it.
    // `dead_texts`: bytes of the texts file whose messages were deleted.
    "CREATE TABLE IF NOT EXISTS redo_state(one INTEGER PRIMARY KEY CHECK(one = 1), applied INTEGER NOT NULL,"
    " owner INTEGER NOT NULL, dead_texts INTEGER NOT NULL DEFAULT 0);"
    "INSERT OR IGNORE INTO redo_state(one, applied, owner) VALUES(1, 0, (random() & 0x7fffffffffffffff) | 1);";

// An open transaction of answered messages commits at this many messages, at
// this size of its redo records, or at this age, whichever comes first. Every
// commit writes each index leaf it touched to the WAL again, and the
// duplicate key (conference, names, subject, time) lands on a leaf of its own
// for nearly every message of a large base: groups of a tosser's batch or two
// (10 ms) wrote 3.2 WAL pages a message into a base of 50,000, groups of a
// thousand 1.8. The answers wait for none of it (the redo log holds them).
// The size keeps a group's pages within the page cache (a page pushed out
// before the commit is written to the WAL twice) and bounds what a start
// after a kill reads back.
constexpr size_t kGroupMessages = 4096;
constexpr uint64_t kGroupRedoBytes = 3u << 20;
constexpr auto kGroupAge = std::chrono::milliseconds(100);
// Deleted texts are given back to the file system at a start when they are
// this many bytes and at least a quarter of the texts file.
constexpr int64_t kReclaimTextBytes = 16 << 20;
// The redo records' buffer is kept for the next batch up to this size.
constexpr size_t kKeptRedoBytes = 4u << 20;
// After another connection asked for its turn to write, posts wait this long
// (the connection asks again while it still waits).
constexpr auto kYieldFor = std::chrono::milliseconds(10);

// The open message bases by database file, for the other connections' busy waits.
std::mutex g_basesMu;
std::map<std::string, MsgBase*> g_bases;

void LogLine(const std::string& text) {
  std::fprintf(stderr, "qoserver: message base: %s\n", VisibleText(text).c_str());
  std::fflush(stderr);
}

// The busy time-out of each connection that waits this way.
std::map<sqlite3*, int> g_busyTimeouts;

// The busy wait of another connection: the message base lets go and holds
// posts back while the wait goes on in growing steps (1, 2, ... 10 ms) up to
// the connection's time-out.
int YieldingBusy(void* arg, int count) {
  auto* db = static_cast<sqlite3*>(arg);
  const char* file = sqlite3_db_filename(db, "main");
  int timeoutMs = 0;
  {
    std::lock_guard lk(g_basesMu);
    timeoutMs = g_busyTimeouts[db];
  }
  const int waitedMs = count <= 10 ? count * (count - 1) / 2 : 45 + (count - 10) * 10;
  if (waitedMs >= timeoutMs) return 0;
  {
    std::lock_guard lk(g_basesMu);
    if (auto it = g_bases.find(file ? file : ""); it != g_bases.end()) it->second->YieldWriter();
  }
  if (count > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(count, 10)));
  return 1;
}

// The columns every header query selects: the stored header, then what the
// server keeps apart and lays over it.
// The link at 340: for a user, the next message of the conference addressed to
// that user (the chain the first-unread search of a user walks); for a caller
// without a user name (a system program), the next message of the conference.
#define HEADER_COLUMNS                                                                                   \
  "header, id, conf, number, coalesce(text_len, length(text)),"                                        \
  " CASE WHEN ?10 = '' THEN (SELECT min(n.id) FROM messages n WHERE n.conf = m.conf AND n.id > m.id)"     \
  " ELSE (SELECT min(n.id) FROM messages n WHERE n.conf = m.conf"                                           \
  " AND lower(CAST(n.to_name AS TEXT)) = lower(?10) AND n.id > m.id) END"
// The statements that read HEADER_COLUMNS number their own parameters: a plain "?"
// after the "?10" above would be numbered 11 on.


// The rows a caller may see: ?9 is 1 for full rights, ?10 the user's name.
// The private flag is the int32 at 288 of the stored header.
#define VISIBLE                                                                                         \
  " AND (?9 OR substr(m.header, 289, 4) = x'00000000' OR lower(CAST(m.from_name AS TEXT)) = lower(?10)" \
  " OR lower(CAST(m.to_name AS TEXT)) = lower(?10))"

void BindRights(SqlStmt& s, const CallerRights& who) { s.Int(9, who.full ? 1 : 0).Text(10, who.name); }

void Put(char* dst, size_t n, const std::string& s) {
  std::memset(dst, 0, n);
  std::memcpy(dst, s.data(), std::min(s.size(), n - 1));
}

}  // namespace

void SetYieldingBusyHandler(sqlite3* db, int timeoutMs) {
  {
    std::lock_guard lk(g_basesMu);
    g_busyTimeouts[db] = timeoutMs;
  }
  sqlite3_busy_handler(db, &YieldingBusy, db);
}

MsgBase::~MsgBase() {
  {
    std::lock_guard lk(g_basesMu);
    if (auto it = g_bases.find(path_); it != g_bases.end() && it->second == this) g_bases.erase(it);
  }
  StopFlusher();
  if (db_) {
    std::lock_guard lk(mu_);
    CommitLocked();
    // Closing checkpoints the WAL: the rows' texts reach the device first.
    std::string e;
    if (!texts_.Sync(e)) LogLine(e);
  }
  StopCheckpoints();
  stmts_.Clear();  // a connection with statements left does not close
  if (db_) sqlite3_close(db_);
}

bool MsgBase::Exec(const char* sql, std::string& error) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  error = std::string("message base: ") + (msg ? msg : sqlite3_errmsg(db_));
  sqlite3_free(msg);
  return false;
}

bool MsgBase::Open(const std::string& dbPath, std::string& error) {
  std::lock_guard lk(mu_);
  // It holds the users' passwords and their mail: mode 0600 from its first byte.
  if (!CreatePrivateFile(dbPath, error)) return false;
  if (sqlite3_open_v2(dbPath.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error = "cannot open the host database " + dbPath + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(db_, 10000);
  // synchronous=NORMAL: a commit is in the WAL file when the call returns, so
  // it survives the end of this process however it ends; a power loss may
  // take the last commits before a checkpoint synced them. A 4 MB page cache
  // holds an open posting group (3 MB of records at most) with the index
  // pages it keeps touching; a larger one only fills with pages of messages
  // already stored and grows the server with its base (16 MB measured twice
  // the memory and more CPU for a toss). The copies the savepoints take stay
  // in memory rather than in a temporary file.
  if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-4096; PRAGMA temp_store=MEMORY;", error) || !Exec(kSchema, error)) return false;
  // A host made before conferences and file areas had security objects, or
  // before texts had a file of their own (its rows keep their texts in
  // `text`). Each column is one statement: a host stopped between two is
  // completed at the next start.
  struct Added {
    const char* table;
    const char* column;
    const char* type;
  };
  for (const Added& a : {Added{"conferences", "object", "INTEGER NOT NULL DEFAULT 0"},
                         Added{"file_areas", "object", "INTEGER NOT NULL DEFAULT 0"},
                         Added{"messages", "text_at", "INTEGER"}, Added{"messages", "text_len", "INTEGER"},
                         Added{"redo_state", "dead_texts", "INTEGER NOT NULL DEFAULT 0"}}) {
    Stmt cols(db_, (std::string("SELECT 1 FROM pragma_table_info('") + a.table + "') WHERE name = '" + a.column + "'").c_str());
    if (cols.Row()) continue;
    if (!Exec((std::string("ALTER TABLE ") + a.table + " ADD COLUMN " + a.column + " " + a.type).c_str(), error))
      return false;
  }
  if (!texts_.Open(dbPath + "-texts", error)) return false;
  {
    // A texts file that lost its end (or was replaced): new texts go after
    // the ones the rows name, never over them, so that a lost text reads as
    // lost and not as another message's.
    Stmt last(db_, "SELECT text_at + text_len FROM messages WHERE text_at IS NOT NULL ORDER BY id DESC LIMIT 1");
    if (last.Row() && uint64_t(last.ColInt(0)) > texts_.End()) {
      LogLine("the texts file " + texts_.Path() + " ends at " + std::to_string(texts_.End()) +
              " bytes, before the texts its messages name (" + std::to_string(last.ColInt(0)) +
              "): those texts are lost; new ones are written after them");
      // A text cut in two keeps its head: marked lost, so that the bytes
      // written after the cut are not read as its end.
      Stmt cut(db_,
               "SELECT text_at FROM messages WHERE text_at IS NOT NULL AND text_at - ?2 < ?1 AND text_at + text_len > ?1");
      cut.Int(1, int64_t(texts_.End())).Int(2, int64_t(MsgTexts::kHeadBytes));
      std::string e;
      while (cut.Row())
        if (!texts_.MarkLost(cut.ColInt(0), e)) LogLine(e);
      texts_.SkipTo(uint64_t(last.ColInt(0)));
    }
  }
  // Searches read the texts where they are, in SQL; only our own statements
  // may call it (never a view or trigger a damaged database brings along).
  if (sqlite3_create_function_v2(db_, "message_text", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                 this, &MsgBase::TextFn, nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = std::string("message base: cannot register message_text: ") + sqlite3_errmsg(db_);
    return false;
  }
  // The hook replaces the automatic checkpoint of this connection.
  const char* file = sqlite3_db_filename(db_, "main");
  path_ = file && *file ? file : dbPath;
  sqlite3_wal_hook(db_, &MsgBase::OnWalCommit, this);
  ckptThread_ = true;
  ckpt_ = std::thread([this] { CheckpointLoop(); });

  // Messages answered before the last end of the process and not committed.
  {
    Stmt s(db_, stmts_, "SELECT applied, owner FROM redo_state WHERE one = 1");
    if (!s.Row()) {
      error = "message base: cannot read the redo state: " + s.Error();
      return false;
    }
    appliedSeq_ = uint64_t(s.ColInt(0));
    owner_ = uint64_t(s.ColInt(1));
  }
  nextSeq_ = appliedSeq_ + 1;
  if (!redo_.Open(dbPath + "-redo", error) || !Replay(error)) return false;
  redoUsable_ = !redo_.Damaged();
  ReclaimTexts();
  {
    std::lock_guard rl(g_basesMu);
    g_bases[path_] = this;
  }
  flusher_ = std::thread([this] { FlushLoop(); });
  return true;
}

bool MsgBase::Replay(std::string& error) {
  std::vector<RedoRecord> records;
  uint64_t ignored = 0;
  if (!redo_.ReadAll(records, ignored, error)) return false;
  if (ignored > 0)
    LogLine("redo log " + redo_.Path() + ": the last " + std::to_string(ignored) +
            " bytes are no whole record (a write cut short) and were left out");
  for (const RedoRecord& r : records) {
    if (r.owner == owner_) continue;
    // Left by another database (this one was deleted or replaced beside it):
    // its messages belong to nobody here, and its numbers would clash.
    std::string movedTo;
    if (!redo_.SetAside(redo_.Path() + ".foreign", movedTo, error)) return false;
    LogLine("redo log " + redo_.Path() + " belongs to another database; set aside as " + movedTo +
            ", its " + std::to_string(records.size()) + " messages not stored");
    records.clear();
    break;
  }
  uint64_t lastSeq = appliedSeq_;
  size_t stored = 0;
  if (!records.empty()) {
    if (!Stmt(db_, stmts_, "BEGIN IMMEDIATE").Done()) {
      error = "message base: cannot store the redo log's messages: " + std::string(sqlite3_errmsg(db_));
      return false;
    }
    auto fail = [&](const std::string& what) {
      error = "message base: " + what + ": " + sqlite3_errmsg(db_);
      std::string ignoredError;
      Exec("ROLLBACK", ignoredError);
      return false;
    };
    for (const RedoRecord& r : records) {
      if (r.seq <= appliedSeq_) continue;
      lastSeq = std::max(lastSeq, r.seq);
      const TMsgHeader& h = r.header;
      // Stored again with the id and number its poster was answered.
      if (Stmt(db_, stmts_, "SELECT 1 FROM messages WHERE id = ?").Int(1, h.MessageId).Row()) continue;
      TMsgHeader blob = h;
      blob.Key = blob.MessageId = blob.MessageNumber = blob.LinkedId = 0;
      Stmt ins(db_, stmts_,
               "INSERT INTO messages(id, conf, number, from_name, to_name, subject, created, header, text, text_at,"
               " text_len) VALUES(?, ?, ?, ?, ?, ?, ?, ?, x'', ?, ?)");
      ins.Int(1, h.MessageId).Int(2, h.Conference).Int(3, h.MessageNumber);
      ins.Blob(4, h.From.Name, strnlen(h.From.Name, sizeof h.From.Name));
      ins.Blob(5, h.To.Name, strnlen(h.To.Name, sizeof h.To.Name));
      ins.Blob(6, h.Subject, strnlen(h.Subject, sizeof h.Subject));
      // A record of its own text has it written again; one that names its
      // text in the texts file has it there already, unless a power loss
      // took the file's end: then the message is lost, as if its record were.
      const bool inFile = r.textAt >= 0;
      if (inFile && !texts_.Holds(r.textAt, r.textLen)) {
        LogLine("redo log " + redo_.Path() + ": the text of message " + std::to_string(h.MessageId) +
                " is not in " + texts_.Path() + "; the message is not stored");
        continue;
      }
      ins.Int(7, int64_t(h.MessageTime)).Blob(8, &blob, sizeof blob);
      ins.Int(9, inFile ? r.textAt : texts_.NextAt()).Int(10, inFile ? int64_t(r.textLen) : int64_t(r.text.size()));
      if (!ins.Done()) {
        texts_.Discard();
        return fail("cannot store message " + std::to_string(h.MessageId) + " of the redo log again");
      }
      if (!inFile) texts_.Stage(r.text);
      if (!Stmt(db_, stmts_, "UPDATE conferences SET next_number = max(next_number, ?) WHERE number = ?")
               .Int(1, h.MessageNumber)
               .Int(2, h.Conference)
               .Done()) {
        texts_.Discard();
        return fail("cannot number message " + std::to_string(h.MessageId) + " of the redo log");
      }
      ++stored;
    }
    if (std::string e; !texts_.Write(e)) {
      error = "message base: " + e;
      std::string ignoredError;
      Exec("ROLLBACK", ignoredError);
      return false;
    }
    if (!Stmt(db_, stmts_, "UPDATE redo_state SET applied = ? WHERE one = 1").Int(1, int64_t(lastSeq)).Done())
      return fail("cannot note the redo log's last record");
    if (!Stmt(db_, stmts_, "COMMIT").Done()) return fail("cannot commit the redo log's messages");
  }
  appliedSeq_ = lastSeq;
  nextSeq_ = std::max(nextSeq_, lastSeq + 1);
  if (stored > 0) LogLine(std::to_string(stored) + " messages of the redo log stored again");
  std::string e;
  if (!redo_.Clear(e)) {
    // Its records are in the database now; new ones could follow an unreadable end.
    LogLine(e + "; messages are committed one batch at a time until the next start");
    redoUsable_ = false;
  }
  return true;
}

void MsgBase::ReclaimTexts() {
  Stmt d(db_, stmts_, "SELECT dead_texts FROM redo_state WHERE one = 1");
  const int64_t dead = d.Row() ? d.ColInt(0) : 0;
  if (dead < kReclaimTextBytes || uint64_t(dead) * 4 < texts_.End()) return;
  d.Done();
  // The deletes must be on the device before their texts go: a power loss
  // must not bring back a row whose text is gone. Nothing else stores
  // messages yet, so no row can name a text written after this flush.
  std::string e;
  int logFrames = 0, copied = 0;
  if (!texts_.Sync(e)) {
    LogLine(e + "; deleted texts are kept for now");
    return;
  }
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, &logFrames, &copied) != SQLITE_OK ||
      copied != logFrames) {
    LogLine("the database could not be checkpointed whole; deleted texts are kept for now");
    return;
  }
  // The blocks between the texts still named are given back to the file system.
  constexpr int64_t kBlock = 4096;
  int64_t freeFrom = 0, freed = 0;
  auto give = [&](int64_t from, int64_t to) {
    from = (from + kBlock - 1) / kBlock * kBlock;
    to = to / kBlock * kBlock;
    if (to <= from) return true;
    if (!texts_.Free(from, to - from, e)) return false;
    freed += to - from;
    return true;
  };
  Stmt live(db_, "SELECT text_at, text_len FROM messages WHERE text_at IS NOT NULL ORDER BY text_at");
  bool ok = true;
  while (ok && live.Row()) {
    const int64_t at = live.ColInt(0);
    ok = give(freeFrom, at - int64_t(MsgTexts::kHeadBytes));
    freeFrom = std::max(freeFrom, at + live.ColInt(1));
  }
  if (ok) ok = give(freeFrom, int64_t(texts_.End()));
  if (!ok) {
    LogLine(e + "; deleted texts are kept for now");
    return;
  }
  Stmt(db_, stmts_, "UPDATE redo_state SET dead_texts = 0 WHERE one = 1").Done();
  LogLine("gave back " + std::to_string(freed) + " bytes of deleted texts in " + texts_.Path());
}

bool MsgBase::Commit() {
  std::lock_guard lk(mu_);
  return CommitLocked();
}

void MsgBase::YieldWriter() {
  std::lock_guard lk(mu_);
  CommitLocked();
  yieldUntil_ = std::chrono::steady_clock::now() + kYieldFor;
}

bool MsgBase::CommitLocked() {
  if (!groupOpen_) return true;
  groupOpen_ = false;
  groupMessages_ = 0;
  if (Stmt(db_, stmts_, "UPDATE redo_state SET applied = ? WHERE one = 1").Int(1, int64_t(nextSeq_ - 1)).Done() &&
      Stmt(db_, stmts_, "COMMIT").Done()) {
    appliedSeq_ = nextSeq_ - 1;
    std::string e;
    if (!redo_.Clear(e)) {
      LogLine(e);
      if (redo_.Damaged()) redoUsable_ = false;
    }
    return true;
  }
  // The answered messages are still in the redo log: stored again from there.
  DbFailed(db_, "committing messages");
  std::string e;
  Exec("ROLLBACK", e);
  if (Replay(e)) return true;
  LogLine(e + "; messages are refused until the redo log is stored");
  replayWanted_ = true;
  return false;
}

void MsgBase::FlushLoop() {
  std::unique_lock lk(mu_);
  while (!flushStop_) {
    if (!groupOpen_) {
      flushCv_.wait(lk);
      continue;
    }
    const auto due = groupSince_ + kGroupAge;
    if (std::chrono::steady_clock::now() < due) {
      flushCv_.wait_until(lk, due);
      continue;
    }
    CommitLocked();
  }
}

void MsgBase::StopFlusher() {
  {
    std::lock_guard lk(mu_);
    flushStop_ = true;
  }
  flushCv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

namespace {
// A checkpoint is asked for each time the WAL has grown by this many pages
// (SQLite's own default size) since the last one was asked for. Asking at
// every commit past that size copied each commit's pages on their own and
// flushed both files each time; at this step a page written by several
// commits in between (an index leaf) is copied and flushed once. A passive
// checkpoint never holds up a poster, but under a steady stream of posts the
// WAL never starts over and keeps growing: from the restart size on the
// checkpoint thread waits for the writer once and restarts the WAL (most of
// its pages are in the database file by then, so the wait is short). At the
// last size a poster checkpoints itself because the thread cannot keep up.
constexpr int kCheckpointPages = 1000;
constexpr int kRestartPages = 8000;
constexpr int kForcedCheckpointPages = 64000;
}  // namespace

int MsgBase::OnWalCommit(void* self, sqlite3* db, const char*, int pages) {
  auto* m = static_cast<MsgBase*>(self);
  m->walPages_.store(pages, std::memory_order_relaxed);
  // Called in this connection's commits, under mu_.
  if (pages < m->ckptAskedAt_) m->ckptAskedAt_ = 0;  // the WAL started over
  // Here no other commit of messages can come between the flush of the
  // texts and the checkpoint: no read needs to hold it back.
  if (pages >= kForcedCheckpointPages || (!m->ckptThread_ && pages >= kCheckpointPages)) {
    m->CheckpointAfterTextsSync(db, nullptr, SQLITE_CHECKPOINT_PASSIVE);
  } else if (pages - m->ckptAskedAt_ >= kCheckpointPages) {
    m->ckptAskedAt_ = pages;
    std::lock_guard lk(m->ckptMu_);
    m->ckptWanted_ = true;
    m->ckptCv_.notify_one();
  }
  return SQLITE_OK;
}

void MsgBase::CheckpointLoop() {
  {
    std::lock_guard lk(ckptMu_);
    if (ckptStop_) return;  // closed again at once
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "qoserver: message base: the checkpoint connection failed: %s\n",
                 db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    // Without it the posters checkpoint themselves.
    std::lock_guard lk(mu_);
    ckptThread_ = false;
    return;
  }
  // The read that holds each checkpoint back to the rows whose texts were flushed.
  sqlite3* pin = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &pin, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "qoserver: message base: the checkpoint's read connection failed: %s\n",
                 pin ? sqlite3_errmsg(pin) : "out of memory");
    sqlite3_close(pin);
    sqlite3_close(db);
    std::lock_guard lk(mu_);
    ckptThread_ = false;
    return;
  }
  sqlite3_busy_timeout(pin, 1000);
  sqlite3_busy_timeout(db, 1000);
  // A connection opens the WAL at its first read: until then a checkpoint
  // through it finds no WAL, answers SQLITE_OK and copies nothing.
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "qoserver: message base: the checkpoint connection cannot read the database: %s\n",
                 sqlite3_errmsg(db));
    std::fflush(stderr);
  }
  std::unique_lock lk(ckptMu_);
  while (!ckptStop_) {
    ckptCv_.wait_for(lk, std::chrono::seconds(1), [this] { return ckptWanted_ || ckptStop_; });
    if (ckptStop_) break;
    ckptWanted_ = false;
    lk.unlock();
    if (walPages_.load(std::memory_order_relaxed) >= kRestartPages) {
      // The writer is held back (the open group commits first), so nothing
      // is committed between the flush and the restart.
      std::lock_guard wl(mu_);
      CommitLocked();
      CheckpointAfterTextsSync(db, nullptr, SQLITE_CHECKPOINT_RESTART);
    } else {
      CheckpointAfterTextsSync(db, pin, SQLITE_CHECKPOINT_PASSIVE);
    }
    lk.lock();
  }
  lk.unlock();
  sqlite3_close(pin);
  sqlite3_close(db);
}

bool MsgBase::CheckpointAfterTextsSync(sqlite3* db, sqlite3* pin, int mode) {
  // The pin's read sees the rows committed up to now; the checkpoint copies
  // no frame past the oldest read, so it copies none of the rows committed
  // after the flush below, whose texts may not be on the device yet.
  if (pin && sqlite3_exec(pin, "BEGIN; SELECT count(*) FROM redo_state", nullptr, nullptr, nullptr) != SQLITE_OK) {
    LogLine(std::string("a checkpoint is put off: its read failed: ") + sqlite3_errmsg(pin));
    sqlite3_exec(pin, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  std::string e;
  bool ok = texts_.Sync(e);
  if (!ok) {
    LogLine(e + "; the checkpoint is put off");
  } else if (const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, mode, nullptr, nullptr);
             rc != SQLITE_OK && rc != SQLITE_BUSY) {
    LogLine(std::string("a checkpoint failed: ") + sqlite3_errmsg(db));
    ok = false;
  }
  if (pin) sqlite3_exec(pin, "COMMIT", nullptr, nullptr, nullptr);
  return ok;
}

void MsgBase::TextFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  auto* m = static_cast<MsgBase*>(sqlite3_user_data(ctx));
  std::string text, e;
  if (!m->texts_.Read(sqlite3_value_int64(argv[1]), uint32_t(sqlite3_value_int64(argv[2])), text, e)) {
    LogLine(e);  // searched as empty: one damaged text does not end a search
    text.clear();
  }
  sqlite3_result_blob64(ctx, text.data(), text.size(), SQLITE_TRANSIENT);
}

void MsgBase::StopCheckpoints() {
  {
    std::lock_guard lk(ckptMu_);
    ckptStop_ = true;
    ckptCv_.notify_one();
  }
  if (ckpt_.joinable()) ckpt_.join();
}

// ---- configuration ----

bool MsgBase::AddConferenceGroup(int32_t number, const std::string& name, std::string& error) {
  std::lock_guard lk(mu_);
  CommitLocked();  // changes other than adds commit on their own, after the adds before them
  if (Stmt(db_, stmts_, "INSERT INTO conf_groups(number, name) VALUES(?, ?)").Int(1, number).Text(2, name).Done()) return true;
  error = "conference group " + std::to_string(number) + ": " + sqlite3_errmsg(db_);
  return false;
}

bool MsgBase::AddConference(const ConferenceRow& c, std::string& error) {
  std::lock_guard lk(mu_);
  CommitLocked();  // changes other than adds commit on their own, after the adds before them
  Stmt s(db_, stmts_, "INSERT INTO conferences(number, name, mail_type, attachments, grp, object) VALUES(?, ?, ?, ?, ?, ?)");
  if (s.Int(1, c.number).Text(2, c.name).Int(3, c.mailType).Int(4, c.attachments).Int(5, c.group).Int(6, c.object).Done())
    return true;
  error = "conference " + std::to_string(c.number) + ": " + sqlite3_errmsg(db_);
  return false;
}

bool MsgBase::AddFileGroup(int32_t number, const std::string& name, std::string& error) {
  std::lock_guard lk(mu_);
  CommitLocked();  // changes other than adds commit on their own, after the adds before them
  if (Stmt(db_, stmts_, "INSERT INTO file_groups(number, name) VALUES(?, ?)").Int(1, number).Text(2, name).Done()) return true;
  error = "file group " + std::to_string(number) + ": " + sqlite3_errmsg(db_);
  return false;
}

bool MsgBase::AddFileArea(const FileAreaRow& a, std::string& error) {
  std::lock_guard lk(mu_);
  CommitLocked();  // changes other than adds commit on their own, after the adds before them
  Stmt s(db_, stmts_, "INSERT INTO file_areas(number, name, dir, grp, object) VALUES(?, ?, ?, ?, ?)");
  if (s.Int(1, a.number).Text(2, a.name).Text(3, a.dir).Int(4, a.group).Int(5, a.object).Done()) return true;
  error = "file area " + std::to_string(a.number) + ": " + sqlite3_errmsg(db_);
  return false;
}

// ---- conferences, groups, file areas ----
//
// Callers list these by number from 0 to the count - 1, so a count is the
// highest number + 1: a host whose numbers leave gaps (a deleted area) still
// lists the ones above the gap, and a missing number is refused like any
// other the host does not describe.

int32_t MsgBase::ConferenceCount() {
  std::lock_guard lk(mu_);
  Stmt s(db_, stmts_, "SELECT max(coalesce(max(number) + 1, 0), 0) FROM conferences");
  return s.Row() ? int32_t(s.ColInt(0)) : 0;
}

bool MsgBase::ConfExists(int32_t conf) {
  Stmt s(db_, stmts_, "SELECT 1 FROM conferences WHERE number = ?");
  return s.Int(1, conf).Row();
}

std::optional<ConferenceRow> MsgBase::Conference(int32_t number) {
  std::lock_guard lk(mu_);
  Stmt s(db_, stmts_, "SELECT name, mail_type, attachments, grp, object FROM conferences WHERE number = ?");
  if (!s.Int(1, number).Row()) return std::nullopt;
  ConferenceRow c;
  c.number = number;
  c.name = s.ColText(0);
  c.mailType = int32_t(s.ColInt(1));
  c.attachments = s.ColInt(2) != 0;
  c.group = int32_t(s.ColInt(3));
  c.object = int32_t(s.ColInt(4));
  return c;
}

uint32_t MsgBase::ConfDesc(int32_t number, TConfDesc& out) {
  std::optional<ConferenceRow> c = Conference(number);
  if (!c) return kStAccessDenied;  // what the suite's callers expect for no such conference
  std::memset(&out, 0, sizeof out);
  out.Unused0 = c->object;  // the mail reader asks this object's flags
  out.Unused4 = c->number;
  Put(out.Name, sizeof out.Name, c->name);
  out.MailType = c->mailType;
  out.AttachmentsAllowed = c->attachments ? -1 : 0;
  return 0;
}

int32_t MsgBase::ConferenceGroupCount() {
  std::lock_guard lk(mu_);
  Stmt s(db_, stmts_, "SELECT max(coalesce(max(number) + 1, 0), 0) FROM conf_groups");
  return s.Row() ? int32_t(s.ColInt(0)) : 0;
}

uint32_t MsgBase::ConferenceGroup(int32_t number, TGroupDesc& out) {
  std::lock_guard lk(mu_);
  Stmt s(db_, stmts_, "SELECT name FROM conf_groups WHERE number = ?");
  if (!s.Int(1, number).Row()) return kStInvalidConferenceGroup;
  std::memset(&out, 0, sizeof out);
  Put(out.Name, sizeof out.Name, s.ColText(0));
  return 0;
}

int32_t MsgBase::FileAreaCount() {
  std::lock_guard lk(mu_);
  Stmt s(db_, stmts_, "SELECT max(coalesce(max(number) + 1, 0), 0) FROM file_areas");
  return s.Row() ? int32_t(s.ColInt(0)) : 0;
}

std::optional<FileAreaRow> MsgBase::FileArea(int32_t number) {
  std::lock_guard lk(mu_);
  Stmt s(db_, stmts_, "SELECT name, dir, grp, object FROM file_areas WHERE number = ?");
  if (!s.Int(1, number).Row()) return std::nullopt;
  FileAreaRow a;
  a.number = number;
  a.name = s.ColText(0);
  a.dir = s.ColText(1);
  a.group = int32_t(s.ColInt(2));
  a.object = int32_t(s.ColInt(3));
  return a;
}

uint32_t MsgBase::FileAreaDesc(int32_t number, TFileArea& out) {
  std::optional<FileAreaRow> a = FileArea(number);
  if (!a) return kStInvalidFileArea;
  std::memset(&out, 0, sizeof out);
  out.Unused0 = a->object;
  out.Unused4 = a->number;
  Put(out.Name, sizeof out.Name, a->name);
  return 0;
}

int32_t MsgBase::FileGroupCount() {
  std::lock_guard lk(mu_);
  Stmt s(db_, stmts_, "SELECT max(coalesce(max(number) + 1, 0), 0) FROM file_groups");
  return s.Row() ? int32_t(s.ColInt(0)) : 0;
}

uint32_t MsgBase::FileGroup(int32_t number, TGroupDesc& out) {
  std::lock_guard lk(mu_);
  Stmt s(db_, stmts_, "SELECT name FROM file_groups WHERE number = ?");
  if (!s.Int(1, number).Row()) return kStInvalidFileGroup;
  std::memset(&out, 0, sizeof out);
  Put(out.Name, sizeof out.Name, s.ColText(0));
  return 0;
}

std::vector<int32_t> MsgBase::ConferencesInGroup(int32_t group) {
  std::lock_guard lk(mu_);
  std::vector<int32_t> v;
  Stmt s(db_, stmts_, "SELECT number FROM conferences WHERE grp = ? ORDER BY number");
  s.Int(1, group);
  while (s.Row()) v.push_back(int32_t(s.ColInt(0)));
  return v;
}

std::vector<int32_t> MsgBase::FileAreasInGroup(int32_t group) {
  std::lock_guard lk(mu_);
  std::vector<int32_t> v;
  Stmt s(db_, stmts_, "SELECT number FROM file_areas WHERE grp = ? ORDER BY number");
  s.Int(1, group);
  while (s.Row()) v.push_back(int32_t(s.ColInt(0)));
  return v;
}

// ---- messages ----

uint32_t MsgBase::Load(sqlite3_stmt* s, TMsgHeader& out) {
  const void* blob = sqlite3_column_blob(s, 0);
  size_t n = size_t(sqlite3_column_bytes(s, 0));
  std::memset(&out, 0, sizeof out);
  std::memcpy(&out, blob, std::min(n, sizeof out));
  int32_t id = int32_t(sqlite3_column_int64(s, 1));
  out.Key = id;
  out.MessageId = id;
  out.Conference = int32_t(sqlite3_column_int64(s, 2));
  out.MessageNumber = int32_t(sqlite3_column_int64(s, 3));
  out.MsgSize = int32_t(sqlite3_column_int64(s, 4));
  out.LinkedId = int32_t(sqlite3_column_int64(s, 5));  // the next one on the caller's chain; 0 at the end
  return 0;
}

uint32_t MsgBase::Add(TMsgHeader& h, const std::string& text) {
  const std::string_view one[1] = {text};
  std::vector<uint32_t> statuses;
  AddMany(std::span<TMsgHeader>(&h, 1), one, statuses);
  return statuses[0];
}

void MsgBase::AddMany(std::span<TMsgHeader> headers, std::span<const std::string_view> texts,
                      std::vector<uint32_t>& statuses) {
  std::vector<PendingAdd> mine(headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    mine[i].h = &headers[i];
    mine[i].text = texts[i];
    if (refuseAddConf_ && headers[i].Conference == *refuseAddConf_) {
      mine[i].status = kStAccessDenied;
      mine[i].done = true;
    }
  }
  std::unique_lock ql(queueMu_);
  // In together and in order: one leader stores them all in one transaction.
  for (PendingAdd& a : mine)
    if (!a.done) queue_.push_back(&a);
  auto allDone = [&] { return std::all_of(mine.begin(), mine.end(), [](const PendingAdd& a) { return a.done; }); };
  while (!allDone()) {
    if (leader_) {
      queueCv_.wait(ql);
      continue;
    }
    leader_ = true;
    std::vector<PendingAdd*> batch;
    batch.swap(queue_);
    ql.unlock();
    CommitBatch(batch);
    ql.lock();
    leader_ = false;
    queueCv_.notify_all();
  }
  statuses.resize(mine.size());
  for (size_t i = 0; i < mine.size(); ++i) statuses[i] = mine[i].status;
}

void MsgBase::CommitBatch(std::vector<PendingAdd*>& batch) {
  auto finish = [&](bool stored) {
    for (PendingAdd* a : batch) {
      if (a->status == 0 && !stored) a->status = 5;
      if (a->status == 0) *a->h = a->stored;
    }
    // Marked done under the queue's lock, where the posters look.
    std::lock_guard ql(queueMu_);
    for (PendingAdd* a : batch) a->done = true;
  };
  std::unique_lock lk(mu_);
  // Another connection waits to write: its turn first.
  while (std::chrono::steady_clock::now() < yieldUntil_) {
    const auto until = yieldUntil_;
    lk.unlock();
    std::this_thread::sleep_until(until);
    lk.lock();
  }
  if (replayWanted_) {
    std::string e;
    if (!Replay(e)) {
      LogLine(e + "; messages are refused until the redo log is stored");
      return finish(false);
    }
    replayWanted_ = false;
  }
  const auto now = std::chrono::steady_clock::now();
  const bool viaRedo = redoUsable_ && !redo_.Damaged();
  if (!viaRedo) CommitLocked();
  if (!groupOpen_) {
    if (!Stmt(db_, stmts_, "BEGIN IMMEDIATE").Done()) {
      DbFailed(db_, "starting an add");
      return finish(false);
    }
    if (viaRedo) {
      groupOpen_ = true;
      groupSince_ = now;
      flushCv_.notify_one();
    }
  }
  // The batch on its own within the open transaction, so that a failed write
  // of its records takes back only its messages.
  if (!Stmt(db_, stmts_, "SAVEPOINT one_batch").Done()) {
    DbFailed(db_, "starting an add");
    if (!viaRedo) {
      std::string e;
      Exec("ROLLBACK", e);
    }
    return finish(false);
  }
  // Each message on its own: a refused one leaves the others of the batch.
  // The conferences' next numbers are written once for the batch.
  std::vector<BatchNumbers> numbers;
  for (PendingAdd* a : batch) a->status = AddOne(*a, numbers);
  bool stored = true;
  for (const BatchNumbers& n : numbers) {
    if (n.given == n.stored) continue;
    if (!Stmt(db_, stmts_, "UPDATE conferences SET next_number = ? WHERE number = ?").Int(1, n.given).Int(2, n.conf).Done()) {
      DbFailed(db_, "numbering messages");
      Stmt(db_, stmts_, "ROLLBACK TO one_batch").Done();
      stored = false;
      break;
    }
  }
  // The texts are in their file before anything answers or commits their rows.
  if (!stored) {
    texts_.Discard();
  } else if (std::string e; !texts_.Write(e)) {
    LogLine(e + "; the batch's messages are refused");
    Stmt(db_, stmts_, "ROLLBACK TO one_batch").Done();
    stored = false;
  }
  if (viaRedo && stored) {
    redoBytes_.clear();
    uint64_t seq = nextSeq_;
    for (PendingAdd* a : batch)
      if (a->status == 0) RedoLog::EncodeRef(redoBytes_, owner_, seq++, a->stored, a->textAt, uint32_t(a->text.size()));
    std::string e;
    if (!redoBytes_.empty() && !redo_.Append(redoBytes_, e)) {
      LogLine(e + "; " + std::to_string(seq - nextSeq_) + " messages refused");
      Stmt(db_, stmts_, "ROLLBACK TO one_batch").Done();
      stored = false;
    } else {
      groupMessages_ += size_t(seq - nextSeq_);
      nextSeq_ = seq;
    }
    // A batch far larger than a tosser's does not keep its buffer.
    if (redoBytes_.capacity() > kKeptRedoBytes) std::string().swap(redoBytes_);
  }
  if (!Stmt(db_, stmts_, "RELEASE one_batch").Done() && stored) {
    DbFailed(db_, "storing messages");
    // Records in the redo log are answered as stored: a commit or the next
    // start stores them.
    if (!viaRedo) stored = false;
  }
  if (!viaRedo) {
    if (!stored || !Stmt(db_, stmts_, "COMMIT").Done()) {
      if (stored) DbFailed(db_, "committing messages");
      std::string e;
      Exec("ROLLBACK", e);
      return finish(false);
    }
  } else if (groupMessages_ >= kGroupMessages || redo_.Size() >= kGroupRedoBytes) {
    CommitLocked();  // the answers are safe in the redo log whatever the commit does
  }
  finish(stored);
}

uint32_t MsgBase::AddOne(PendingAdd& a, std::vector<BatchNumbers>& numbers) {
  TMsgHeader h = *a.h;
  const std::string_view text = a.text;
  const int32_t conf = h.Conference;
  auto n = std::find_if(numbers.begin(), numbers.end(), [conf](const BatchNumbers& b) { return b.conf == conf; });
  if (n == numbers.end()) {
    Stmt num(db_, stmts_, "SELECT next_number FROM conferences WHERE number = ?");
    if (!num.Int(1, conf).Row()) return kStInvalidConference;
    const int64_t stored = num.ColInt(0);
    numbers.push_back({conf, stored, stored});
    n = numbers.end() - 1;
  }
  const int64_t number = n->given + 1;
  // Posters that leave the creation time 0 get the server's clock, always past
  // the last stamp given, so that two such posts never look like duplicates.
  if (h.MessageTime == 0) {
    TFileTime now = NowLocalFileTime();
    if (now <= lastStamp_) now = lastStamp_ + 1;
    lastStamp_ = now;
    h.MessageTime = now;
  }
  TMsgHeader stored = h;
  stored.Key = 0;
  stored.MessageId = 0;
  stored.MessageNumber = 0;
  stored.MsgSize = int32_t(text.size());
  stored.LinkedId = 0;
  const TFileTime created = h.MessageTime;
  // `h`, `stored` and the text outlive the statement: bound in place.
  // The text goes to the texts file with the batch, if the row is stored.
  Stmt ins(db_, stmts_,
           "INSERT INTO messages(conf, number, from_name, to_name, subject, created, header, text, text_at, text_len)"
           " VALUES(?, ?, ?, ?, ?, ?, ?, x'', ?, ?)");
  ins.Int(1, conf).Int(2, number);
  ins.BlobInPlace(3, h.From.Name, strnlen(h.From.Name, sizeof h.From.Name));
  ins.BlobInPlace(4, h.To.Name, strnlen(h.To.Name, sizeof h.To.Name));
  ins.BlobInPlace(5, h.Subject, strnlen(h.Subject, sizeof h.Subject));
  ins.Int(6, int64_t(created));
  const int64_t textAt = texts_.NextAt();
  ins.BlobInPlace(7, &stored, sizeof stored).Int(8, textAt).Int(9, int64_t(text.size()));
  int rc = ins.Step();
  if (rc == SQLITE_CONSTRAINT) return kStDuplicateRecord;
  if (rc != SQLITE_DONE) return DbFailed(db_, "storing a message");
  texts_.Stage(text);
  a.textAt = textAt;
  const int64_t id = sqlite3_last_insert_rowid(db_);
  n->given = number;
  a.stored = stored;
  a.stored.Key = int32_t(id);
  a.stored.MessageId = int32_t(id);
  a.stored.MessageNumber = int32_t(number);
  return 0;
}

uint32_t MsgBase::ById(int32_t conf, int32_t id, const CallerRights& who, TMsgHeader& out) {
  std::lock_guard lk(mu_);
  Stmt s(db_, stmts_, "SELECT " HEADER_COLUMNS " FROM messages m WHERE conf = ?1 AND id = ?2" VISIBLE "");
  BindRights(s, who);
  if (!s.Int(1, conf).Int(2, id).Row()) return Missing(conf, id);
  return Load(s.Handle(), out);
}

uint32_t MsgBase::SearchById(int32_t conf, int32_t id, const CallerRights& who, TMsgHeader& out) {
  std::lock_guard lk(mu_);
  Stmt s(db_, stmts_, "SELECT " HEADER_COLUMNS " FROM messages m WHERE conf = ?1 AND id >= ?2" VISIBLE " ORDER BY id LIMIT 1");
  BindRights(s, who);
  if (!s.Int(1, conf).Int(2, id).Row()) return (ConfExists(conf) ? kStRecordNotFound : kStInvalidConference);
  return Load(s.Handle(), out);
}

uint32_t MsgBase::Next(int32_t conf, int32_t key, const CallerRights& who, TMsgHeader& out) {
  std::lock_guard lk(mu_);
  Stmt s(db_, stmts_, "SELECT " HEADER_COLUMNS " FROM messages m WHERE conf = ?1 AND id > ?2" VISIBLE " ORDER BY id LIMIT 1");
  BindRights(s, who);
  if (!s.Int(1, conf).Int(2, key).Row()) return (ConfExists(conf) ? kStRecordNotFound : kStInvalidConference);
  return Load(s.Handle(), out);
}

uint32_t MsgBase::Prev(int32_t conf, int32_t key, const CallerRights& who, TMsgHeader& out) {
  std::lock_guard lk(mu_);
  Stmt s(db_, stmts_, "SELECT " HEADER_COLUMNS " FROM messages m WHERE conf = ?1 AND id < ?2" VISIBLE " ORDER BY id DESC LIMIT 1");
  BindRights(s, who);
  if (!s.Int(1, conf).Int(2, key).Row()) return (ConfExists(conf) ? kStRecordNotFound : kStInvalidConference);
  return Load(s.Handle(), out);
}

uint32_t MsgBase::Missing(int32_t conf, int32_t id) {
  if (Stmt(db_, stmts_, "SELECT 1 FROM messages WHERE conf = ? AND id = ?").Int(1, conf).Int(2, id).Row()) return kStAccessDenied;
  return ConfExists(conf) ? kStRecordNotFound : kStInvalidConference;
}

namespace {

std::string MessageName(int32_t conf, int32_t id) {
  return "message " + std::to_string(id) + " of conference " + std::to_string(conf);
}

}  // namespace

uint32_t MsgBase::Delete(int32_t conf, int32_t key, const CallerRights& who, TMsgHeader& out) {
  std::lock_guard lk(mu_);
  CommitLocked();  // changes other than adds commit on their own, after the adds before them
  Stmt s(db_, stmts_, "SELECT " HEADER_COLUMNS " FROM messages m WHERE conf = ?1 AND id = ?2" VISIBLE);
  BindRights(s, who);
  if (!s.Int(1, conf).Int(2, key).Row()) {
    const uint32_t st = Missing(conf, key);
    if (st == kStAccessDenied) LogMessageRefusal(who, MsgAct::Delete, MessageName(conf, key), nullptr);
    return st;
  }
  TMsgHeader h;
  Load(s.Handle(), h);
  if (!who.MayDo(MsgAct::Delete, h)) {
    LogMessageRefusal(who, MsgAct::Delete, MessageName(conf, key), &h);
    return kStAccessDenied;
  }
  Stmt del(db_, stmts_, "DELETE FROM messages WHERE conf = ? AND id = ? RETURNING text_len");
  if (!del.Int(1, conf).Int(2, key).Row()) return DbFailed(db_, "deleting a message");
  const bool inFile = sqlite3_column_type(del.Handle(), 0) != SQLITE_NULL;
  const int64_t freed = inFile ? del.ColInt(0) + int64_t(MsgTexts::kHeadBytes) : 0;
  if (!del.Done()) return DbFailed(db_, "deleting a message");
  // What the texts file holds for nobody: a start gives it back past a size.
  if (inFile && !Stmt(db_, stmts_, "UPDATE redo_state SET dead_texts = dead_texts + ? WHERE one = 1").Int(1, freed).Done())
    DbFailed(db_, "counting a deleted text");
  out = h;
  out.Deleted = -1;
  return 0;
}

uint32_t MsgBase::Change(int32_t conf, int32_t key, MsgAct act, const CallerRights& who, TMsgHeader& out,
                         const std::function<void(TMsgHeader&)>& edit) {
  std::lock_guard lk(mu_);
  CommitLocked();  // changes other than adds commit on their own, after the adds before them
  Stmt s(db_, stmts_, "SELECT " HEADER_COLUMNS " FROM messages m WHERE conf = ?1 AND id = ?2" VISIBLE);
  BindRights(s, who);
  if (!s.Int(1, conf).Int(2, key).Row()) {
    const uint32_t st = Missing(conf, key);
    if (st == kStAccessDenied) LogMessageRefusal(who, act, MessageName(conf, key), nullptr);
    return st;
  }
  TMsgHeader h;
  Load(s.Handle(), h);
  if (!who.MayDo(act, h)) {
    LogMessageRefusal(who, act, MessageName(conf, key), &h);
    return kStAccessDenied;
  }
  const TMsgHeader before = h;
  edit(h);
  if (std::memcmp(&before, &h, sizeof h) != 0) {
    TMsgHeader stored = h;
    stored.Key = stored.MessageId = stored.MessageNumber = stored.LinkedId = 0;
    Stmt u(db_, stmts_, "UPDATE messages SET header = ? WHERE conf = ? AND id = ?");
    if (!u.Blob(1, &stored, sizeof stored).Int(2, conf).Int(3, key).Done()) return DbFailed(db_, "changing a message");
  }
  out = h;
  return 0;
}

uint32_t MsgBase::MarkRead(int32_t conf, int32_t key, const CallerRights& who, TMsgHeader& out) {
  return Change(conf, key, MsgAct::Receive, who, out, [](TMsgHeader& h) { h.Received = -1; });
}
uint32_t MsgBase::IncrementReplies(int32_t conf, int32_t key, const CallerRights& who, TMsgHeader& out) {
  return Change(conf, key, MsgAct::Reply, who, out, [](TMsgHeader& h) { h.Server312 = h.Server312 + 1; });
}
uint32_t MsgBase::SetPrivate(int32_t conf, int32_t key, int32_t value, const CallerRights& who, TMsgHeader& out) {
  return Change(conf, key, MsgAct::Change, who, out, [value](TMsgHeader& h) { h.Private = value; });
}
uint32_t MsgBase::SetExported(int32_t conf, int32_t key, int32_t value, const CallerRights& who, TMsgHeader& out) {
  return Change(conf, key, MsgAct::Change, who, out, [value](TMsgHeader& h) { h.Server344 = value; });
}
uint32_t MsgBase::SetMessageFlags(int32_t conf, int32_t key, int32_t value, const CallerRights& who,
                                  TMsgHeader& out) {
  return Change(conf, key, MsgAct::Change, who, out, [value](TMsgHeader& h) { h.MessageFlags = value; });
}

uint32_t MsgBase::UpdateFidoInfo(int32_t conf, int32_t key, const THostFtnAddr& orig, const THostFtnAddr& dest,
                                 int32_t flags, const CallerRights& who, TMsgHeader& out) {
  return Change(conf, key, MsgAct::Change, who, out, [&](TMsgHeader& h) {
    h.FtnOrig = orig;
    h.FtnDest = dest;
    h.FidoFlags = flags;
  });
}

uint32_t MsgBase::MarkSent(int32_t conf, int32_t key, const CallerRights& who, TMsgHeader& out) {
  return Change(conf, key, MsgAct::Change, who, out, [](TMsgHeader& h) { h.FidoFlags |= kFidoFlagSent; });
}

uint32_t MsgBase::Search(int32_t conf, int32_t from, const std::string& text, const CallerRights& who,
                         TMsgHeader& out) {
  std::lock_guard lk(mu_);
  Stmt s(db_,
         "SELECT " HEADER_COLUMNS " FROM messages m WHERE (?1 < 0 OR conf = ?1) AND id >= ?2 AND"
         " (instr(lower(CAST(from_name AS TEXT)), lower(?3)) > 0 OR instr(lower(CAST(to_name AS TEXT)), lower(?3)) > 0"
         " OR instr(lower(CAST(subject AS TEXT)), lower(?3)) > 0"
         " OR instr(lower(CAST(message_text(text, text_at, text_len) AS TEXT)), lower(?3)) > 0)"
         VISIBLE " ORDER BY id LIMIT 1");
  s.Int(1, conf).Int(2, from).Text(3, text);
  BindRights(s, who);
  if (!s.Row()) return kStRecordNotFound;
  return Load(s.Handle(), out);
}

uint32_t MsgBase::Text(int32_t conf, int32_t id, const CallerRights& who, std::string& out) {
  std::lock_guard lk(mu_);
  Stmt s(db_, stmts_, "SELECT text, text_at, text_len FROM messages m WHERE conf = ? AND id = ?" VISIBLE);
  BindRights(s, who);
  if (!s.Int(1, conf).Int(2, id).Row()) return Missing(conf, id) == kStAccessDenied ? 5 : 2;  // as a file
  if (sqlite3_column_type(s.Handle(), 1) == SQLITE_NULL) {
    out = s.ColText(0);
    return 0;
  }
  std::string e;
  if (!texts_.Read(s.ColInt(1), uint32_t(s.ColInt(2)), out, e)) {
    LogLine("message " + std::to_string(id) + " of conference " + std::to_string(conf) + ": " + e);
    out.clear();
    return 5;
  }
  return 0;
}

std::optional<bool> MsgBase::Holds(int32_t conf, int32_t id) {
  std::lock_guard lk(mu_);
  const int rc = Stmt(db_, stmts_, "SELECT 1 FROM messages WHERE conf = ? AND id = ?").Int(1, conf).Int(2, id).Step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  DbFailed(db_, "looking for a message");
  return std::nullopt;
}

uint32_t MsgBase::HighId(int32_t conf, int32_t& id) {
  std::lock_guard lk(mu_);
  if (!ConfExists(conf)) return kStInvalidConference;
  Stmt s(db_, stmts_, "SELECT coalesce(max(id), 0) FROM messages WHERE conf = ?");
  id = s.Int(1, conf).Row() ? int32_t(s.ColInt(0)) : 0;
  return 0;
}

uint32_t MsgBase::HighNumber(int32_t conf, int32_t& number) {
  std::lock_guard lk(mu_);
  if (!ConfExists(conf)) return kStInvalidConference;
  Stmt s(db_, stmts_, "SELECT coalesce(max(number), 0) FROM messages WHERE conf = ?");
  number = s.Int(1, conf).Row() ? int32_t(s.ColInt(0)) : 0;
  return 0;
}

uint32_t MsgBase::LowNumber(int32_t conf, int32_t& number) {
  std::lock_guard lk(mu_);
  if (!ConfExists(conf)) return kStInvalidConference;
  Stmt s(db_, stmts_, "SELECT coalesce(min(number), 0) FROM messages WHERE conf = ?");
  number = s.Int(1, conf).Row() ? int32_t(s.ColInt(0)) : 0;
  return 0;
}

uint32_t MsgBase::IdFromNumber(int32_t conf, int32_t number, int32_t& id) {
  std::lock_guard lk(mu_);
  Stmt s(db_, stmts_, "SELECT id FROM messages WHERE conf = ? AND number = ?");
  if (!s.Int(1, conf).Int(2, number).Row()) return ConfExists(conf) ? kStRecordNotFound : kStInvalidConference;
  id = int32_t(s.ColInt(0));
  return 0;
}

uint32_t MsgBase::NumberFromId(int32_t conf, int32_t id, int32_t& number) {
  std::lock_guard lk(mu_);
  Stmt s(db_, stmts_, "SELECT number FROM messages WHERE conf = ? AND id = ?");
  if (!s.Int(1, conf).Int(2, id).Row()) return ConfExists(conf) ? kStRecordNotFound : kStInvalidConference;
  number = int32_t(s.ColInt(0));
  return 0;
}

int32_t MsgBase::TotalMessages() {
  std::lock_guard lk(mu_);
  Stmt s(db_, stmts_, "SELECT count(*) FROM messages");
  return s.Row() ? int32_t(s.ColInt(0)) : 0;
}

uint32_t MsgBase::TotalInConference(int32_t conf, int32_t& count) {
  std::lock_guard lk(mu_);
  if (!ConfExists(conf)) return kStInvalidConference;
  Stmt s(db_, stmts_, "SELECT count(*) FROM messages WHERE conf = ?");
  count = s.Int(1, conf).Row() ? int32_t(s.ColInt(0)) : 0;
  return 0;
}

uint32_t MsgBase::TotalInGroup(int32_t group, int32_t& count) {
  std::lock_guard lk(mu_);
  if (!Stmt(db_, stmts_, "SELECT 1 FROM conf_groups WHERE number = ?").Int(1, group).Row()) return kStInvalidConferenceGroup;
  Stmt s(db_, stmts_, "SELECT count(*) FROM messages WHERE conf IN (SELECT number FROM conferences WHERE grp = ?)");
  count = s.Int(1, group).Row() ? int32_t(s.ColInt(0)) : 0;
  return 0;
}

// ---- pointers and flags ----

uint32_t MsgBase::LastRead(int32_t user, int32_t conf, int32_t& pointer) {
  std::lock_guard lk(mu_);
  if (!ConfExists(conf)) return kStInvalidConference;
  Stmt s(db_, stmts_, "SELECT pointer FROM lastread WHERE user = ? AND conf = ?");
  pointer = s.Int(1, user).Int(2, conf).Row() ? int32_t(s.ColInt(0)) : 0;
  return 0;
}

uint32_t MsgBase::FirstUnread(int32_t user, int32_t conf, int32_t& id) {
  std::lock_guard lk(mu_);
  if (!ConfExists(conf)) return kStInvalidConference;
  Stmt s(db_,
         "SELECT coalesce(min(id), 0) FROM messages WHERE conf = ?1 AND id >"
         " coalesce((SELECT pointer FROM lastread WHERE user = ?2 AND conf = ?1), 0)");
  id = s.Int(1, conf).Int(2, user).Row() ? int32_t(s.ColInt(0)) : 0;
  return 0;
}

uint32_t MsgBase::ConfFlags(int32_t user, int32_t conf, int32_t& flags) {
  std::lock_guard lk(mu_);
  if (!ConfExists(conf)) return kStInvalidConference;
  Stmt s(db_, stmts_, "SELECT flags FROM lastread WHERE user = ? AND conf = ?");
  flags = s.Int(1, user).Int(2, conf).Row() ? int32_t(s.ColInt(0)) : 0;
  return 0;
}

uint32_t MsgBase::SetLastRead(int32_t user, int32_t conf, int32_t pointer) {
  std::lock_guard lk(mu_);
  CommitLocked();  // changes other than adds commit on their own, after the adds before them
  if (!ConfExists(conf)) return kStInvalidConference;
  Stmt s(db_,
         "INSERT INTO lastread(user, conf, pointer) VALUES(?, ?, ?)"
         " ON CONFLICT(user, conf) DO UPDATE SET pointer = excluded.pointer");
  return s.Int(1, user).Int(2, conf).Int(3, pointer).Done() ? 0 : DbFailed(db_, "storing a last-read pointer");
}

uint32_t MsgBase::SetConfFlags(int32_t user, int32_t conf, int32_t flags) {
  std::lock_guard lk(mu_);
  CommitLocked();  // changes other than adds commit on their own, after the adds before them
  if (!ConfExists(conf)) return kStInvalidConference;
  Stmt s(db_,
         "INSERT INTO lastread(user, conf, flags) VALUES(?, ?, ?)"
         " ON CONFLICT(user, conf) DO UPDATE SET flags = excluded.flags");
  return s.Int(1, user).Int(2, conf).Int(3, flags).Done() ? 0 : DbFailed(db_, "storing conference flags");
}

int32_t MsgBase::NextUnreadConference(int32_t user, int32_t after) {
  std::lock_guard lk(mu_);
  Stmt s(db_,
         "SELECT c.number FROM conferences c WHERE c.number > ?1 AND EXISTS(SELECT 1 FROM messages m"
         " WHERE m.conf = c.number AND m.id > coalesce((SELECT pointer FROM lastread l WHERE l.user = ?2"
         " AND l.conf = c.number), 0)) ORDER BY c.number LIMIT 1");
  return s.Int(1, after).Int(2, user).Row() ? int32_t(s.ColInt(0)) : -1;
}

}  // namespace qohost

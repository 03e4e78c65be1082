// A prepared SQLite statement finalized on every path, with chained binds,
// for the host stand-in's record families that keep their own connection to
// the host database.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace qohost {

// The prepared statements of one connection, kept for its life: preparing
// costs more than running the small statements of the host. Keyed by the
// address of the SQL text, so only texts with static storage (literals) may
// come here. Used under the lock that guards the connection.
class SqlStmtCache {
 public:
  ~SqlStmtCache() { Clear(); }
  // Finalizes them all (before their connection closes).
  void Clear() {
    for (auto& [sql, e] : stmts_) sqlite3_finalize(e.stmt);
    stmts_.clear();
  }
  // A statement of the cache ready to bind; null when it is in use already
  // (a caller then prepares its own) or cannot be prepared.
  sqlite3_stmt* Take(sqlite3* db, const char* sql) {
    Entry& e = stmts_[sql];
    if (e.busy) return nullptr;
    if (!e.stmt && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &e.stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(e.stmt);
      e.stmt = nullptr;
      return nullptr;
    }
    e.busy = true;
    return e.stmt;
  }
  void Give(const char* sql) { stmts_[sql].busy = false; }

 private:
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  std::unordered_map<const char*, Entry> stmts_;
};

class SqlStmt {
 public:
  SqlStmt(sqlite3* db, const char* sql) : db_(db) { ok_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) == SQLITE_OK; }
  // A statement of the cache (SQL a literal); reset and handed back on every path.
  SqlStmt(sqlite3* db, SqlStmtCache& cache, const char* sql) : db_(db) {
    s_ = cache.Take(db, sql);
    if (s_) {
      cache_ = &cache;
      sql_ = sql;
      ok_ = true;
    } else {
      ok_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) == SQLITE_OK;
    }
  }
  ~SqlStmt() {
    if (!cache_) {
      sqlite3_finalize(s_);
      return;
    }
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    cache_->Give(sql_);
  }
  SqlStmt(const SqlStmt&) = delete;
  SqlStmt& operator=(const SqlStmt&) = delete;
  SqlStmt& Text(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  SqlStmt& Int(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // An empty block binds an empty blob, never NULL (blob columns are NOT NULL).
  SqlStmt& Blob(int i, const void* p, size_t n) {
    sqlite3_bind_blob(s_, i, p ? p : "", int(n), SQLITE_TRANSIENT);
    return *this;
  }
  // The same without a copy: the bytes must stay as they are until the
  // statement is done (the end of this object at the latest).
  SqlStmt& BlobInPlace(int i, const void* p, size_t n) {
    sqlite3_bind_blob(s_, i, p ? p : "", int(n), SQLITE_STATIC);
    return *this;
  }
  int Step() { return ok_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  bool Row() { return Step() == SQLITE_ROW; }
  bool Done() { return Step() == SQLITE_DONE; }
  int64_t ColInt(int i) { return sqlite3_column_int64(s_, i); }
  // The stored bytes as they are (texts may hold any byte, NUL included).
  std::string ColText(int i) {
    const char* t = static_cast<const char*>(sqlite3_column_blob(s_, i));
    return t ? std::string(t, size_t(sqlite3_column_bytes(s_, i))) : std::string();
  }
  std::vector<uint8_t> ColBlob(int i) {
    const uint8_t* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, i));
    return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(s_, i)) : std::vector<uint8_t>();
  }
  std::string Error() const { return sqlite3_errmsg(db_); }
  sqlite3_stmt* Handle() const { return s_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  SqlStmtCache* cache_ = nullptr;
  const char* sql_ = nullptr;
  bool ok_ = false;
};

// Lets another connection to the same database file write: the message base
// commits what it holds open and holds posts back while the connection's
// busy wait then goes on in steps up to `timeoutMs`. For the
// server's other connections to the host database (the message base's own
// file, msgbase.cpp).
void SetYieldingBusyHandler(sqlite3* db, int timeoutMs);

// Opens a second connection to DIR/host.db (created by HostDb first) in WAL
// mode with the yielding busy wait. False with a message.
bool OpenHostDbConnection(const std::string& dataDir, const char* schema, sqlite3*& db, std::string& error);

}  // namespace qohost

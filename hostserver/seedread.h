// Reading members of the seed document for the record families that load
// their own part of it: typed members with their bounds, and one
// transaction per family.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "hostserver/json.h"

namespace qohost::seed {

inline bool Fail(const std::string& msg, std::string& error) {
  error = msg;
  return false;
}

// Fixed text field: cleared, then the text (at most n - 1 characters).
inline void Put(char* dst, size_t n, const std::string& s) {
  // The whole field is zeroed because records are stored byte for byte, so no leftover bytes reach
  // the database. The copy stops at n - 1, which keeps the last byte zero as the terminator; n
  // must be at least 1.
  std::memset(dst, 0, n);
  std::memcpy(dst, s.data(), std::min(s.size(), n - 1));
}

// An absent or null member succeeds and leaves out untouched, so the value the caller gave it
// beforehand serves as the default.
inline bool Str(const qojson::Value& o, const char* key, size_t max, std::string& out, std::string& error,
                const std::string& where) {
  const qojson::Value* v = o.Find(key);
  if (!v || v->type == qojson::Value::Null) return true;
  if (v->type != qojson::Value::String) return Fail(where + ": \"" + key + "\" must be a text", error);
  if (v->s.size() > max)
    return Fail(where + ": \"" + key + "\" is longer than " + std::to_string(max) + " characters", error);
  out = v->s;
  return true;
}

// Absent keeps the caller's default as in Str, but an explicit null is refused here. The range
// check is what lets callers narrow the result to int32_t without loss.
inline bool Int(const qojson::Value& o, const char* key, int64_t& out, std::string& error, const std::string& where) {
  const qojson::Value* v = o.Find(key);
  if (!v) return true;
  if (v->type != qojson::Value::Number || v->n < INT32_MIN || v->n > INT32_MAX)
    return Fail(where + ": \"" + key + "\" must be a 32-bit number", error);
  out = v->n;
  return true;
}

inline bool OnlyKeys(const qojson::Value& o, std::initializer_list<const char*> keys, std::string& error,
                     const std::string& where) {
  // Also serves as the type check: callers run it before reading members, so a number or text in
  // place of an object ends here.
  if (o.type != qojson::Value::Object) return Fail(where + " must be an object", error);
  for (const auto& [k, v] : o.o) {
    bool known = false;
    for (const char* x : keys) known = known || k == x;
    if (!known) return Fail(where + ": unknown member \"" + k + "\"", error);
  }
  return true;
}

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  ~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  // open_ turns true only after BEGIN has succeeded, so the destructor never rolls back a
  // transaction that was not started.
  bool Begin(std::string& error) { return Run("BEGIN IMMEDIATE;", error) && (open_ = true); }
  bool Commit(std::string& error) {
    // A failed COMMIT leaves open_ set, and the destructor then rolls the work back.
    if (!Run("COMMIT;", error)) return false;
    open_ = false;
    return true;
  }

 private:
  bool Run(const char* sql, std::string& error) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    error = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return false;
  }
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace qohost::seed

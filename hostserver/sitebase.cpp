/*
 * Loads the site members of a seed document into SQLite tables and answers lookups from them. Seed
 * checks each entry, fills a zeroed fixed-size record and stores its bytes as a blob; the lookups
 * copy that blob back out through RecordOf. Access profiles are the exception, being kept as a
 * name alone. Lists are keyed by their zero-based place in the seed, so a count and an index
 * together walk them. The connection must be opened before anything else is called, and Seed and
 * the lookups then take turns on it under one mutex.
 */
#include "hostserver/sitebase.h"

#include <cstring>

#include "hostserver/json.h"
#include "hostserver/seedread.h"
#include "hostserver/sqlstmt.h"

namespace qohost {
namespace {

// IF NOT EXISTS lets this run on a database that already has the tables. NOCASE on a name column
// governs both its comparisons and its uniqueness, so modem profiles "Fast" and "FAST" are the
// same key. The index on (name, id) matches the order in which security objects are numbered.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS node_configs(number INTEGER PRIMARY KEY, record BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS modem_profiles(name TEXT PRIMARY KEY COLLATE NOCASE, record BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS languages(idx INTEGER PRIMARY KEY, record BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS doors(idx INTEGER PRIMARY KEY, record BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS security_profiles(idx INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    " record BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS access_profiles(idx INTEGER PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS security_objects(id INTEGER PRIMARY KEY, kind INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE, record BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS security_objects_name ON security_objects(name, id);";

// Steps the statement to its first row and expects the record in column 0. The statement stays on
// that row afterwards, so a caller may still read further columns.
template <class T>
std::optional<T> RecordOf(SqlStmt& s) {
  if (!s.Row()) return std::nullopt;
  std::vector<uint8_t> b = s.ColBlob(0);
  T rec{};
  // Copies the smaller of the two sizes: a shorter blob leaves the tail of the record zero and a
  // longer one is cut, so a stored size that differs from T cannot overrun it.
  std::memcpy(&rec, b.data(), std::min(b.size(), sizeof rec));
  return rec;
}

// A list entry that is either a text (the name) or an object with a "name".
bool NameOf(const qojson::Value& v, size_t max, std::string& name, std::string& error, const std::string& where) {
  if (v.type == qojson::Value::String) {
    if (v.s.empty() || v.s.size() > max) {
      error = where + ": a name of 1 to " + std::to_string(max) + " characters";
      return false;
    }
    name = v.s;
    return true;
  }
  // OnlyKeys refuses whatever is neither a text nor an object. Str leaves name alone when the
  // member is absent or null, so the caller must pass in an empty name for the check below to
  // catch that.
  if (!seed::OnlyKeys(v, {"name"}, error, where) || !seed::Str(v, "name", max, name, error, where)) return false;
  if (name.empty()) {
    error = where + " needs a \"name\"";
    return false;
  }
  return true;
}

}  // namespace

// Also closes the scratch connection of CheckSeed, whichever way that method returns.
SiteBase::~SiteBase() {
  if (db_) sqlite3_close(db_);
}

// The lookups use db_ without testing it, so this has to succeed first. It does not take mu_, so
// no other method may run at the same time.
bool SiteBase::Open(const std::string& dataDir, std::string& error) {
  return OpenHostDbConnection(dataDir, kSchema, db_, error);
}

// Runs the real Seed against the same schema in memory, so table constraints such as duplicate
// names are tested along with the member rules. The scratch tables start empty: a clash with rows
// already in the host database shows only in Seed itself.
bool SiteBase::CheckSeed(const qojson::Value& seed, std::string& error) {
  SiteBase scratch;
  if (sqlite3_open_v2(":memory:", &scratch.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    error = "cannot open a scratch database to check the seed";
    return false;
  }
  char* msg = nullptr;
  if (sqlite3_exec(scratch.db_, kSchema, nullptr, nullptr, &msg) != SQLITE_OK) {
    error = std::string("cannot check the seed: ") + (msg ? msg : "");
    sqlite3_free(msg);
    return false;
  }
  return scratch.Seed(seed, error);
}

bool SiteBase::Seed(const qojson::Value& doc, std::string& error) {
  std::lock_guard lk(mu_);
  // Declared after the lock, so it is destroyed before it: a rollback on an early return still
  // runs with mu_ held.
  seed::Transaction tx(db_);
  if (!tx.Begin(error)) return false;
  // Prepares, binds and runs one statement. The bound records are locals of the loops below and
  // are still alive when Done runs. A broken constraint comes back as an error prefixed with the
  // entry it concerns.
  auto insert = [&](const char* sql, auto&& bind, const std::string& where) {
    SqlStmt s(db_, sql);
    bind(s);
    if (s.Done()) return true;
    error = where + ": " + s.Error();
    return false;
  };

  // A missing "nodes", or one that is not an array, is passed over here, while most of the lists
  // below refuse a wrong type.
  if (const qojson::Value* nodes = doc.Find("nodes"); nodes && nodes->type == qojson::Value::Array) {
    for (const qojson::Value& n : nodes->a) {
      if (n.type != qojson::Value::Object) continue;  // a bare number: a node without configuration
      int64_t number = 0, flags = 0;
      std::string profile, computer, port;
      std::string where = "a node";
      // Unknown members are not refused for a node, because only its configuration members are
      // read here.
      if (!seed::Int(n, "number", number, error, where) || !seed::Int(n, "flags", flags, error, where) ||
          !seed::Str(n, "modem_profile", 31, profile, error, where) ||
          !seed::Str(n, "computer", 15, computer, error, where) || !seed::Str(n, "port", 15, port, error, where))
        return false;
      TNodeConfig cfg{};
      cfg.Flags = int32_t(flags);
      seed::Put(cfg.ModemProfile, sizeof cfg.ModemProfile, profile);
      seed::Put(cfg.Computer, sizeof cfg.Computer, computer);
      seed::Put(cfg.Port, sizeof cfg.Port, port);
      // OR REPLACE lets a later entry win: if two entries give number 3, the second one's
      // configuration is kept. The other lists use a plain INSERT, where a repeated key fails the
      // whole seed.
      if (!insert("INSERT OR REPLACE INTO node_configs(number, record) VALUES(?1, ?2)",
                  [&](SqlStmt& s) { s.Int(1, number).Blob(2, &cfg, sizeof cfg); }, "node " + std::to_string(number)))
        return false;
    }
  }

  if (const qojson::Value* mps = doc.Find("modem_profiles")) {
    if (mps->type != qojson::Value::Array) return seed::Fail("\"modem_profiles\" must be an array", error);
    for (const qojson::Value& m : mps->a) {
      std::string where = "a modem profile";
      // Comes before any member is read, since it also establishes that the entry is an object.
      if (!seed::OnlyKeys(m,
                          {"name", "speed", "answer_mode", "option52", "option84", "init", "answer", "offhook",
                           "command408", "reset"},
                          error, where))
        return false;
      std::string name, init, answer, offhook, c408, reset;
      int64_t speed = 0, mode = 0, o52 = 0, o84 = 0;
      if (!seed::Str(m, "name", 31, name, error, where) || !seed::Int(m, "speed", speed, error, where) ||
          !seed::Int(m, "answer_mode", mode, error, where) || !seed::Int(m, "option52", o52, error, where) ||
          !seed::Int(m, "option84", o84, error, where) || !seed::Str(m, "init", 63, init, error, where) ||
          !seed::Str(m, "answer", 63, answer, error, where) || !seed::Str(m, "offhook", 63, offhook, error, where) ||
          !seed::Str(m, "command408", 63, c408, error, where) || !seed::Str(m, "reset", 63, reset, error, where))
        return false;
      // Tested before the answer mode so that the next message can name the profile.
      if (name.empty()) return seed::Fail("a modem profile needs a \"name\"", error);
      if (mode < 0 || mode > 2) return seed::Fail("modem profile " + name + ": \"answer_mode\" runs from 0 to 2", error);
      TModemProfile p{};
      seed::Put(p.Unused8, sizeof p.Unused8, name);  // the profile's own name
      p.PortSpeed = int32_t(speed);
      p.LineOption52 = int32_t(o52);
      p.AnswerMode = int32_t(mode);
      p.LineOption84 = int32_t(o84);
      seed::Put(p.Command88, sizeof p.Command88, init);
      seed::Put(p.AnswerCommand, sizeof p.AnswerCommand, answer);
      seed::Put(p.OffHookCommand, sizeof p.OffHookCommand, offhook);
      seed::Put(p.Command408, sizeof p.Command408, c408);
      seed::Put(p.Command1344, sizeof p.Command1344, reset);
      // The key ignores case, so a second profile whose name differs only in case fails here and
      // the transaction is rolled back.
      if (!insert("INSERT INTO modem_profiles(name, record) VALUES(?1, ?2)",
                  [&](SqlStmt& s) { s.Text(1, name).Blob(2, &p, sizeof p); }, "modem profile " + name))
        return false;
    }
  }

  if (const qojson::Value* langs = doc.Find("languages")) {
    if (langs->type != qojson::Value::Array) return seed::Fail("\"languages\" must be an array", error);
    // Stored indexes start at 0 but messages count from 1: the third language gets idx 2 and is
    // reported as "language 3". Each entry is stored or the seed fails, so the indexes have no
    // gaps and run from 0 to the count less one.
    for (size_t i = 0; i < langs->a.size(); ++i) {
      std::string name;
      if (!NameOf(langs->a[i], 11, name, error, "language " + std::to_string(i + 1))) return false;
      TLanguageInfo l{};
      seed::Put(l.Name, sizeof l.Name, name);
      if (!insert("INSERT INTO languages(idx, record) VALUES(?1, ?2)",
                  [&](SqlStmt& s) { s.Int(1, int64_t(i)).Blob(2, &l, sizeof l); }, "language " + name))
        return false;
    }
  }

  if (const qojson::Value* doors = doc.Find("doors")) {
    if (doors->type != qojson::Value::Array) return seed::Fail("\"doors\" must be an array", error);
    for (size_t i = 0; i < doors->a.size(); ++i) {
      std::string name;
      if (!NameOf(doors->a[i], 39, name, error, "door " + std::to_string(i + 1))) return false;
      TDoorInfo d{};
      // The record carries the same zero-based index as the row's key, so the two must be changed
      // together.
      d.Unused0 = int32_t(i);
      seed::Put(d.Unused4, sizeof d.Unused4, name);
      if (!insert("INSERT INTO doors(idx, record) VALUES(?1, ?2)",
                  [&](SqlStmt& s) { s.Int(1, int64_t(i)).Blob(2, &d, sizeof d); }, "door " + name))
        return false;
    }
  }

  // Security profiles: the names of "profiles" in seed order (their object
  // flags are the host database's).
  if (const qojson::Value* profiles = doc.Find("profiles"); profiles && profiles->type == qojson::Value::Array) {
    int64_t idx = 0;
    for (const qojson::Value& p : profiles->a) {
      std::string name;
      // No OnlyKeys here: the same entries hold object flags that this class does not read, and
      // refusing unknown members would reject them.
      if (!seed::Str(p, "name", 23, name, error, "a profile")) return false;
      TSecurityProfile rec{};
      seed::Put(rec.Name, sizeof rec.Name, name);
      // The name is stored twice, in the record for the caller and in its own column for the
      // search by name. The column is unique without regard to case.
      if (!insert("INSERT INTO security_profiles(idx, name, record) VALUES(?1, ?2, ?3)",
                  [&](SqlStmt& s) { s.Int(1, idx).Text(2, name).Blob(3, &rec, sizeof rec); }, "profile " + name))
        return false;
      ++idx;
    }
  }

  if (const qojson::Value* aps = doc.Find("access_profiles")) {
    if (aps->type != qojson::Value::Array) return seed::Fail("\"access_profiles\" must be an array", error);
    for (size_t i = 0; i < aps->a.size(); ++i) {
      std::string name;
      if (!NameOf(aps->a[i], 23, name, error, "access profile " + std::to_string(i + 1))) return false;
      // There is no record for an access profile; AccessProfileName reads this column directly.
      if (!insert("INSERT INTO access_profiles(idx, name) VALUES(?1, ?2)",
                  [&](SqlStmt& s) { s.Int(1, int64_t(i)).Text(2, name); }, "access profile " + name))
        return false;
    }
  }

  if (const qojson::Value* objs = doc.Find("security_objects")) {
    if (objs->type != qojson::Value::Array) return seed::Fail("\"security_objects\" must be an array", error);
    for (const qojson::Value& o : objs->a) {
      std::string where = "a security object";
      int64_t id = 0, kind = 0;
      std::string name;
      if (!seed::OnlyKeys(o, {"id", "kind", "name"}, error, where) || !seed::Int(o, "id", id, error, where) ||
          !seed::Int(o, "kind", kind, error, where) || !seed::Str(o, "name", 259, name, error, where))
        return false;
      // id starts at 0 and stays so when the member is absent, so one test covers both a missing
      // id and an explicit 0.
      if (id == 0 || name.empty()) return seed::Fail("a security object needs an \"id\" other than 0 and a \"name\"", error);
      TSecurityObject rec{};
      rec.Field0 = int32_t(id);
      rec.Field4 = int32_t(kind);
      seed::Put(rec.Name, sizeof rec.Name, name);
      // Only the id is unique. Several objects may share a name, even within one kind, which is
      // why the lookups by name break ties by id.
      if (!insert("INSERT INTO security_objects(id, kind, name, record) VALUES(?1, ?2, ?3, ?4)",
                  [&](SqlStmt& s) { s.Int(1, id).Int(2, kind).Text(3, name).Blob(4, &rec, sizeof rec); },
                  "security object " + name))
        return false;
    }
  }
  // Nothing is kept before this point. Each earlier return leaves tx uncommitted, and its
  // destructor undoes the rows inserted so far.
  return tx.Commit(error);
}

// Empty for a node that has no stored configuration, which does not mean the node is undefined;
// procedure 76 checks the node list first and then answers a zeroed record.
std::optional<TNodeConfig> SiteBase::NodeConfig(int32_t node) {
  std::lock_guard lk(mu_);
  SqlStmt s(db_, "SELECT record FROM node_configs WHERE number = ?1");
  s.Int(1, node);
  return RecordOf<TNodeConfig>(s);
}

std::optional<TModemProfile> SiteBase::ModemProfile(const std::string& name) {
  std::lock_guard lk(mu_);
  SqlStmt s(db_, "SELECT record FROM modem_profiles WHERE name = ?1");
  s.Text(1, name);
  return RecordOf<TModemProfile>(s);
}

namespace {
// Takes no lock, because its callers already hold mu_ and std::mutex cannot be locked twice by one
// thread.
int32_t Count(sqlite3* db, const char* sql) {
  SqlStmt s(db, sql);
  return s.Row() ? int32_t(s.ColInt(0)) : 0;
}
}  // namespace

int32_t SiteBase::LanguageCount() {
  std::lock_guard lk(mu_);
  return Count(db_, "SELECT COUNT(*) FROM languages");
}

// The index is the zero-based place in the seed list. A negative index or one past the end matches
// no row and gives an empty result, so no range check is needed.
std::optional<TLanguageInfo> SiteBase::Language(int32_t index) {
  std::lock_guard lk(mu_);
  SqlStmt s(db_, "SELECT record FROM languages WHERE idx = ?1");
  s.Int(1, index);
  return RecordOf<TLanguageInfo>(s);
}

int32_t SiteBase::DoorCount() {
  std::lock_guard lk(mu_);
  return Count(db_, "SELECT COUNT(*) FROM doors");
}

std::optional<TDoorInfo> SiteBase::Door(int32_t index) {
  std::lock_guard lk(mu_);
  SqlStmt s(db_, "SELECT record FROM doors WHERE idx = ?1");
  s.Int(1, index);
  return RecordOf<TDoorInfo>(s);
}

int32_t SiteBase::SecurityProfileCount() {
  std::lock_guard lk(mu_);
  return Count(db_, "SELECT COUNT(*) FROM security_profiles");
}

std::optional<TSecurityProfile> SiteBase::SecurityProfile(int32_t index) {
  std::lock_guard lk(mu_);
  SqlStmt s(db_, "SELECT record FROM security_profiles WHERE idx = ?1");
  s.Int(1, index);
  return RecordOf<TSecurityProfile>(s);
}

// The column's collation makes this match without regard to case, and its uniqueness means at most
// one row can match.
std::optional<TSecurityProfile> SiteBase::SecurityProfileByName(const std::string& name) {
  std::lock_guard lk(mu_);
  SqlStmt s(db_, "SELECT record FROM security_profiles WHERE name = ?1");
  s.Text(1, name);
  return RecordOf<TSecurityProfile>(s);
}

int32_t SiteBase::AccessProfileCount() {
  std::lock_guard lk(mu_);
  return Count(db_, "SELECT COUNT(*) FROM access_profiles");
}

// Here an empty optional means there is no such index, while a present name is returned as text
// rather than as a record.
std::optional<std::string> SiteBase::AccessProfileName(int32_t index) {
  std::lock_guard lk(mu_);
  SqlStmt s(db_, "SELECT name FROM access_profiles WHERE idx = ?1");
  s.Int(1, index);
  if (!s.Row()) return std::nullopt;
  return s.ColText(0);
}

std::optional<TSecurityObject> SiteBase::ObjectById(int32_t id) {
  std::lock_guard lk(mu_);
  SqlStmt s(db_, "SELECT record FROM security_objects WHERE id = ?1");
  s.Int(1, id);
  return RecordOf<TSecurityObject>(s);
}

// The lowest id wins among matches. The position counts objects of every kind, even when kind
// narrows the search, so it can be handed to ObjectAt. With Alpha (id 5), Beta (id 2) and beta (id
// 9), a search for "BETA" with kind 0 finds id 2, with only Alpha before it, so position 1. If
// kind singles out id 9, the position is 2.
std::optional<std::pair<TSecurityObject, int32_t>> SiteBase::ObjectByName(int32_t kind, const std::string& name) {
  std::lock_guard lk(mu_);
  // The position: how many objects come before it in name order.
  SqlStmt s(db_,
            "SELECT o.record, (SELECT COUNT(*) FROM security_objects p WHERE p.name < o.name OR"
            " (p.name = o.name AND p.id < o.id)) FROM security_objects o"
            " WHERE o.name = ?1 AND (?2 = 0 OR o.kind = ?2) ORDER BY o.id LIMIT 1");
  s.Text(1, name).Int(2, kind);
  // Must come before the position is read: RecordOf makes the step that puts the statement on its
  // row.
  auto rec = RecordOf<TSecurityObject>(s);
  if (!rec) return std::nullopt;
  return std::make_pair(*rec, int32_t(s.ColInt(1)));
}

std::optional<std::pair<TSecurityObject, int32_t>> SiteBase::ObjectAt(int32_t position) {
  // SQLite treats a negative OFFSET as 0, so without this test position -1 would answer the first
  // object.
  if (position < 0) return std::nullopt;
  std::lock_guard lk(mu_);
  // This order has to stay the one ObjectByName counts by, name and then id, or the positions of
  // the two would disagree. Procedure 52 walks the list by asking for the last position plus one
  // until the result is empty.
  SqlStmt s(db_, "SELECT record FROM security_objects ORDER BY name, id LIMIT 1 OFFSET ?1");
  s.Int(1, position);
  auto rec = RecordOf<TSecurityObject>(s);
  if (!rec) return std::nullopt;
  return std::make_pair(*rec, position);
}

// Unlike in ObjectByName, kind is compared as it is: 0 finds only objects stored with kind 0. An
// empty result is an ordinary answer, which procedure 54 passes on to ObjectFlagsOf as no object.
std::optional<int32_t> SiteBase::StringObjectId(int32_t kind, const std::string& name) {
  std::lock_guard lk(mu_);
  SqlStmt s(db_, "SELECT id FROM security_objects WHERE kind = ?1 AND name = ?2 ORDER BY id LIMIT 1");
  s.Int(1, kind).Text(2, name);
  if (!s.Row()) return std::nullopt;
  return int32_t(s.ColInt(0));
}

}  // namespace qohost

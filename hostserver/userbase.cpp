/*
 * Keeps users and their variables in two SQLite tables, reached through one connection that mu_
 * guards. Open must succeed before any other call. Each public operation takes mu_ itself, while
 * the private helpers expect it to be held already. A stored record leaves through ToRecord, which
 * sets the id from the row and blanks the password. Lookups and walks by name, last name or
 * security compare lowered keys in memory, with the id deciding between equal keys; id order is
 * left to SQL.
 */
#include "hostserver/userbase.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>

#include "hostserver/sqlstmt.h"
#include "hostserver/username.h"

namespace qohost {
namespace {

// Run at each Open, so every statement must do no harm to tables that exist. NOCASE on name makes
// "Ann" and "ANN" collide in the UNIQUE index, and on section and key it does the same within the
// primary key.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    " password TEXT NOT NULL, password14 TEXT NOT NULL, record BLOB NOT NULL,"
    " failures INTEGER NOT NULL DEFAULT 0, locked_until INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS user_vars(user INTEGER NOT NULL, section TEXT NOT NULL COLLATE NOCASE,"
    " key TEXT NOT NULL COLLATE NOCASE, value TEXT NOT NULL, PRIMARY KEY(user, section, key));";

using Q = SqlStmt;

// A field filled to its last byte has no ending zero; strnlen then stops at n instead of reading
// on into the next field.
std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

std::string Lower(std::string s) {
  // The cast matters where char is signed: tolower is undefined for negative values, which bytes
  // from 128 up would be.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void PutName(TUserRecord& rec, const std::string& name) {
  // Clearing first removes the tail of a longer old name: "Ann" copied over "Jonathan" would
  // otherwise read "Annathan". The copy stops one byte short of the field, so an ending zero
  // remains.
  std::memset(rec.User.Name, 0, sizeof rec.User.Name);
  std::memcpy(rec.User.Name, name.data(), std::min(name.size(), sizeof rec.User.Name - 1));
}

void ToRecord(const std::vector<uint8_t>& blob, int32_t id, TUserRecord& out) {
  // A blob shorter than the record leaves the remaining fields zero, and a longer one is cut. The
  // id of the row then replaces whatever id the blob holds.
  std::memset(&out, 0, sizeof out);
  std::memcpy(&out, blob.data(), std::min(blob.size(), sizeof out));
  out.User.UserId = id;
  std::memset(out.Password, 0, sizeof out.Password);  // never sent
}

}  // namespace

std::string LastNameOf(const std::string& name) {
  // Trailing blanks are passed over first. In "John Q Smith" end is 11 and the last blank is at 6,
  // so 5 characters from 7 are taken. A single word is returned whole, and a name of blanks gives
  // an empty text.
  size_t end = name.find_last_not_of(' ');
  if (end == std::string::npos) return {};
  size_t start = name.find_last_of(' ', end);
  return name.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

UserBase::~UserBase() {
  // SQLite usually hands out a handle even when opening fails, so db_ is closed here after a
  // failed Open too.
  if (db_) sqlite3_close(db_);
}

bool UserBase::Open(const std::string& dbPath, std::string& error) {
  std::lock_guard lk(mu_);
  // NOMUTEX leaves the connection without a lock of its own, so every use of db_ must happen under
  // mu_.
  if (sqlite3_open_v2(dbPath.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error = "cannot open the host database " + dbPath + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  SetYieldingBusyHandler(db_, 10000);
  char* msg = nullptr;
  if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &msg) != SQLITE_OK) {
    error = std::string("user base: ") + (msg ? msg : sqlite3_errmsg(db_));
    // The message text is allocated by SQLite and must go back through sqlite3_free, which accepts
    // null.
    sqlite3_free(msg);
    return false;
  }
  return true;
}

bool UserBase::Exists(int32_t id) {
  std::lock_guard lk(mu_);
  return Q(db_, "SELECT 1 FROM users WHERE id = ?").Int(1, id).Row();
}

int32_t UserBase::Total() {
  std::lock_guard lk(mu_);
  Q q(db_, "SELECT count(*) FROM users");
  // A query that yields no row also answers 0, so the caller can't tell a failure from an empty
  // table. Users are counted whatever a caller may see.
  return q.Row() ? int32_t(q.ColInt(0)) : 0;
}

std::vector<UserBase::Row> UserBase::All(const Visible& visible) {
  std::vector<Row> v;
  Q q(db_, "SELECT id, name, record FROM users");
  while (q.Row()) {
    // The callback runs while the caller holds mu_, which is not recursive: a filter that called a
    // public method of this object would deadlock. Hidden users are dropped before their record is
    // copied. The rows come in no promised order, so callers sort them.
    if (visible && !visible(int32_t(q.ColInt(0)))) continue;
    std::string rec = q.ColText(2);
    v.push_back({int32_t(q.ColInt(0)), q.ColText(1), std::vector<uint8_t>(rec.begin(), rec.end())});
  }
  return v;
}

std::string UserBase::SortKey(int32_t key, const Row& r) {
  switch (key) {
    case 1: return Lower(r.name);
    case 2: return Lower(LastNameOf(r.name));
    case 3: {
      TUserRecord rec;
      // Going through ToRecord makes a short blob read as an empty security instead of reading
      // past its end.
      ToRecord(r.record, r.id, rec);
      return Lower(Field(rec.Security[0], sizeof rec.Security[0]));
    }
    // Any other key gives every user the same empty text, so that order falls back to the id
    // alone. First relies on this for key 0.
    default: return {};
  }
}

uint32_t UserBase::ById(int32_t id, TUserRecord& out, int32_t& position) {
  std::lock_guard lk(mu_);
  Q q(db_, "SELECT record FROM users WHERE id = ?");
  if (!q.Int(1, id).Row()) return kStUserNotFound;
  std::string b = q.ColText(0);
  ToRecord(std::vector<uint8_t>(b.begin(), b.end()), id, out);
  position = id;
  return 0;
}

uint32_t UserBase::ByName(const std::string& name, TUserRecord& out, int32_t& position) {
  int32_t id;
  {
    std::lock_guard lk(mu_);
    Q q(db_, "SELECT id FROM users WHERE name = ? COLLATE NOCASE");
    if (!q.Text(1, CanonicalUserName(name)).Row()) return kStUserNotFound;
    id = int32_t(q.ColInt(0));
  }
  // The inner block has released mu_ by now; ById locks it again and would deadlock otherwise. A
  // user deleted between the two locks is answered as not found.
  return ById(id, out, position);
}

uint32_t UserBase::ByLastName(const std::string& last, TUserRecord& out, int32_t& position, const Visible& visible) {
  std::lock_guard lk(mu_);
  std::vector<Row> all = All(visible);
  // The lowest id must win when several users share a last name, and All promises no order.
  std::sort(all.begin(), all.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
  for (const Row& r : all) {
    if (SameUserName(LastNameOf(r.name), last)) {
      ToRecord(r.record, r.id, out);
      position = r.id;
      return 0;
    }
  }
  return kStUserNotFound;
}

uint32_t UserBase::BySecurity(const std::string& security, TUserRecord& out, int32_t& position,
                              const Visible& visible) {
  std::lock_guard lk(mu_);
  std::vector<Row> all = All(visible);
  std::sort(all.begin(), all.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
  for (const Row& r : all) {
    // Case is ignored but blanks count here, unlike the comparison of last names, which goes
    // through the canonical form.
    if (SortKey(3, r) == Lower(security)) {
      ToRecord(r.record, r.id, out);
      position = r.id;
      return 0;
    }
  }
  return kStUserNotFound;
}

uint32_t UserBase::Search(int32_t key, const std::string& value, TUserRecord& out, int32_t& position,
                          const Visible& visible) {
  if (key == 0) {
    // By id: the value is a number; the first id at or above it.
    char* end = nullptr;
    // Text that doesn't start with a number reads as 0. With ids 3, 10 and 15, "12" finds 15, and
    // "abc" finds 3.
    long v = std::strtol(value.c_str(), &end, 10);
    std::lock_guard lk(mu_);
    Q q(db_, "SELECT id, record FROM users WHERE id >= ? ORDER BY id");
    q.Int(1, v);
    while (q.Row()) {
      const int32_t id = int32_t(q.ColInt(0));
      if (visible && !visible(id)) continue;
      std::string b = q.ColText(1);
      ToRecord(std::vector<uint8_t>(b.begin(), b.end()), id, out);
      position = id;
      return 0;
    }
    return kStUserNotFound;
  }
  std::lock_guard lk(mu_);
  std::vector<Row> all = All(visible);
  std::sort(all.begin(), all.end(), [key](const Row& a, const Row& b) {
    std::string ka = SortKey(key, a), kb = SortKey(key, b);
    return ka != kb ? ka < kb : a.id < b.id;
  });
  // Names are kept canonical: a name searched for is read so too.
  const std::string want = Lower(key == 1 || key == 2 ? CanonicalUserName(value) : value);
  for (const Row& r : all) {
    // The rows are sorted, so the first key not below the wanted one is the answer. Among Alice,
    // Bobby and Carl, " bob" is read as "bob" and finds Bobby; "dave" lies past the end and finds
    // nobody.
    if (SortKey(key, r) >= want) {
      ToRecord(r.record, r.id, out);
      position = r.id;
      return 0;
    }
  }
  return kStUserNotFound;
}

std::vector<UserBase::KeyRow> UserBase::Keyed(int32_t key, const Visible& visible) {
  // Of the record only the primary security is read, where it is the key.
  static const std::string kSecurityOf = "substr(record, " + std::to_string(offsetof(TUserRecord, Security) + 1) +
                                         ", " + std::to_string(sizeof TUserRecord::Security[0]) + ")";
  // SQL substr counts from 1 and offsetof from 0, hence the added 1. On a blob substr counts
  // bytes. Both texts are built once and depend only on the record's layout.
  static const std::string kWithSecurity = "SELECT id, name, " + kSecurityOf + " FROM users";
  std::vector<KeyRow> v;
  Q q(db_, key == 3 ? kWithSecurity.c_str() : "SELECT id, name FROM users");
  while (q.Row()) {
    const int32_t id = int32_t(q.ColInt(0));
    if (visible && !visible(id)) continue;
    if (key == 3) {
      const std::string security = q.ColText(2);
      // This key must equal what SortKey gives for key 3, since Step looks up a SortKey result
      // among these keys.
      v.push_back({Lower(Field(security.data(), security.size())), id});
    } else {
      v.push_back({SortKey(key, Row{id, q.ColText(1), {}}), id});
    }
  }
  return v;
}

// Does the work of ById without locking, for callers that already hold mu_. The outputs are
// written only when the user is found, so a failed walk leaves the caller's record and position as
// they were.
uint32_t UserBase::LoadRow(int32_t id, TUserRecord& out, int32_t& position) {
  Q q(db_, "SELECT record FROM users WHERE id = ?");
  if (!q.Int(1, id).Row()) return kStUserNotFound;
  const std::string b = q.ColText(0);
  ToRecord(std::vector<uint8_t>(b.begin(), b.end()), id, out);
  position = id;
  return 0;
}

// The id makes the order strict between different users. Without it, users with equal keys would
// count as one place, and Step would jump over all of them at once.
bool UserBase::KeyLess(const KeyRow& a, const KeyRow& b) { return a.key != b.key ? a.key < b.key : a.id < b.id; }

// A walk reads the keys alone and then the one record it lands on, so that a step
// costs one pass over the names, not over every record.
uint32_t UserBase::First(int32_t key, bool last, TUserRecord& out, int32_t& position, const Visible& visible) {
  if (key < 0 || key > 3) return 87;
  std::lock_guard lk(mu_);
  const std::vector<KeyRow> all = Keyed(key, visible);
  if (all.empty()) return kStUserNotFound;
  // Only one end is needed, so a single pass replaces the sort.
  const KeyRow& r = last ? *std::max_element(all.begin(), all.end(), KeyLess)
                         : *std::min_element(all.begin(), all.end(), KeyLess);
  return LoadRow(r.id, out, position);
}

uint32_t UserBase::Step(int32_t key, bool forward, TUserRecord& rec, int32_t& position, const Visible& visible) {
  if (key < 0 || key > 3) return 87;
  std::lock_guard lk(mu_);
  if (key == 0) {
    // In id order the table's own key finds the neighbour.
    Q q(db_, forward ? "SELECT id FROM users WHERE id > ? ORDER BY id"
                     : "SELECT id FROM users WHERE id < ? ORDER BY id DESC");
    // The position need not belong to a user any more: with ids 3, 5 and 9, a step forward from a
    // deleted 5 still reaches 9.
    q.Int(1, position);
    while (q.Row()) {
      const int32_t id = int32_t(q.ColInt(0));
      if (!visible || visible(id)) return LoadRow(id, rec, position);
    }
    return kStUserNotFound;
  }
  std::vector<KeyRow> all = Keyed(key, visible);
  std::sort(all.begin(), all.end(), KeyLess);
  // Where the position stands; a user deleted meanwhile is placed by the
  // record the caller holds.
  Row held{position, Field(rec.User.Name, sizeof rec.User.Name), {}};
  // The whole record is copied because key 3 is read from it, not from the name. This must happen
  // before LoadRow overwrites rec.
  held.record.assign(reinterpret_cast<uint8_t*>(&rec), reinterpret_cast<uint8_t*>(&rec) + sizeof rec);
  const KeyRow here{SortKey(key, held), position};
  const KeyRow* found = nullptr;
  // With (adams,5), (baker,2) and (baker,9), standing on (baker,2), upper_bound gives (baker,9)
  // and the entry before lower_bound is (adams,5). Both answers stay the same if user 2 is no
  // longer in the list.
  if (forward) {
    auto it = std::upper_bound(all.begin(), all.end(), here, KeyLess);
    if (it != all.end()) found = &*it;
  } else {
    auto it = std::lower_bound(all.begin(), all.end(), here, KeyLess);
    if (it != all.begin()) found = &*(it - 1);
  }
  if (!found) return kStUserNotFound;
  // Under mu_ the user cannot have gone since its key was read.
  return LoadRow(found->id, rec, position);
}

uint32_t UserBase::Add(TUserRecord& rec) {
  std::lock_guard lk(mu_);
  // The canonical form comes before the checks, so that a name of blanks is refused as empty and
  // "Ann  Lee" is found taken by "Ann Lee".
  const std::string name = CanonicalUserName(Field(rec.User.Name, sizeof rec.User.Name));
  if (!UserNameProblem(name).empty()) return 87;
  std::string password = Field(rec.Password, sizeof rec.Password);
  if (Q(db_, "SELECT 1 FROM users WHERE name = ? COLLATE NOCASE").Text(1, name).Row()) return kStNameAlreadyExists;
  // Ids start at 1 in an empty table. Gaps are not filled, but the highest id is given out again
  // once its user is deleted: after 1, 2 and 7 comes 8, and again 8 if that one goes.
  Q next(db_, "SELECT coalesce(max(id), 0) + 1 FROM users");
  if (!next.Row()) return 5;
  int32_t id = int32_t(next.ColInt(0));
  TUserRecord stored = rec;
  stored.User.UserId = id;
  PutName(stored, name);
  std::memset(stored.Password, 0, sizeof stored.Password);
  Q ins(db_, "INSERT INTO users(id, name, password, password14, record) VALUES(?, ?, ?, '', ?)");
  int rc = ins.Int(1, id).Text(2, name).Text(3, password).Blob(4, &stored, sizeof stored).Step();
  // Another connection may have taken the name since the check above; the table's constraint
  // catches that.
  if (rc == SQLITE_CONSTRAINT) return kStNameAlreadyExists;
  if (rc != SQLITE_DONE) return 5;
  // Only a success changes the caller's record, which then carries the new id, the canonical name
  // and a blank password.
  rec = stored;
  return 0;
}

uint32_t UserBase::Update(TUserRecord& rec) {
  std::lock_guard lk(mu_);
  const int32_t id = rec.User.UserId;
  std::string was;
  {
    Q stored(db_, "SELECT name FROM users WHERE id = ?");
    if (!stored.Int(1, id).Row()) return kStUserNotFound;
    was = stored.ColText(0);
  }
  const std::string name = CanonicalUserName(Field(rec.User.Name, sizeof rec.User.Name));
  // A name kept as it is stays, whatever it is; a new one must be a name.
  if (name != was && !UserNameProblem(name).empty()) return 87;
  // Leaving out the user's own row lets "ann lee" become "Ann Lee"; otherwise the name would clash
  // with itself.
  if (Q(db_, "SELECT 1 FROM users WHERE name = ? COLLATE NOCASE AND id <> ?").Text(1, name).Int(2, id).Row())
    return kStNameAlreadyExists;
  std::string password = Field(rec.Password, sizeof rec.Password);
  TUserRecord stored = rec;
  PutName(stored, name);
  std::memset(stored.Password, 0, sizeof stored.Password);
  bool ok;
  if (password.empty()) {  // unchanged
    ok = Q(db_, "UPDATE users SET name = ?, record = ? WHERE id = ?")
             .Text(1, name).Blob(2, &stored, sizeof stored).Int(3, id).Done();
  } else {
    ok = Q(db_, "UPDATE users SET name = ?, record = ?, password = ?, password14 = '' WHERE id = ?")
             .Text(1, name).Blob(2, &stored, sizeof stored).Text(3, password).Int(4, id).Done();
  }
  if (!ok) return 5;
  rec = stored;
  return 0;
}

uint32_t UserBase::Delete(int32_t id) {
  std::lock_guard lk(mu_);
  if (!Q(db_, "SELECT 1 FROM users WHERE id = ?").Int(1, id).Row()) return kStUserNotFound;
  // Variables go first: if that fails, the user is still there and the call can be repeated. Rows
  // left behind could pass to a later user, since Add may give the id out again.
  if (!Q(db_, "DELETE FROM user_vars WHERE user = ?").Int(1, id).Done()) return 5;
  return Q(db_, "DELETE FROM users WHERE id = ?").Int(1, id).Done() ? 0 : 5;
}

uint32_t UserBase::GetVariable(int32_t id, const std::string& section, const std::string& key, std::string& value,
                               bool& set) {
  std::lock_guard lk(mu_);
  if (!Q(db_, "SELECT 1 FROM users WHERE id = ?").Int(1, id).Row()) return kStUserNotFound;
  Q q(db_, "SELECT value FROM user_vars WHERE user = ? AND section = ? AND key = ?");
  // The flag tells a variable that was never set from one set to an empty text; both give an empty
  // value. For an unknown user neither output is touched.
  set = q.Int(1, id).Text(2, section).Text(3, key).Row();
  value = set ? q.ColText(0) : std::string();
  return 0;
}

uint32_t UserBase::SetVariable(int32_t id, const std::string& section, const std::string& key,
                               const std::string& value) {
  std::lock_guard lk(mu_);
  if (!Q(db_, "SELECT 1 FROM users WHERE id = ?").Int(1, id).Row()) return kStUserNotFound;
  if (section.empty() || key.empty()) return 87;
  // On a conflict only the value changes. Setting "Color" where "color" exists keeps the old
  // spelling of the key.
  Q q(db_,
      "INSERT INTO user_vars(user, section, key, value) VALUES(?, ?, ?, ?)"
      " ON CONFLICT(user, section, key) DO UPDATE SET value = excluded.value");
  return q.Int(1, id).Text(2, section).Text(3, key).Text(4, value).Done() ? 0 : 5;
}

uint32_t UserBase::GetVariables(int32_t id, std::string& block) {
  std::lock_guard lk(mu_);
  if (!Q(db_, "SELECT 1 FROM users WHERE id = ?").Int(1, id).Row()) return kStUserNotFound;
  Q q(db_, "SELECT section, key, value FROM user_vars WHERE user = ? ORDER BY section, key");
  q.Int(1, id);
  block.clear();
  std::string section;
  bool first = true;
  while (q.Row()) {
    std::string s = q.ColText(0);
    // The query sorts sections without regard to case, so "Mail" and "mail" stand together and
    // share one heading, spelled as in the first row. With a=1 in one and b=2 in the other, the
    // block is "[Mail]", "a=1", "b=2".
    if (first || strcasecmp(s.c_str(), section.c_str()) != 0) {
      block += "[" + s + "]\r\n";
      section = s;
      first = false;
    }
    block += q.ColText(1) + "=" + q.ColText(2) + "\r\n";
  }
  return 0;
}

uint32_t UserBase::SetVariables(int32_t id, const std::string& block) {
  // Parsed whole before anything changes.
  struct V {
    std::string s, k, v;
  };
  std::vector<V> vars;
  std::string section;
  size_t p = 0;
  while (p < block.size()) {
    size_t e = block.find('\n', p);
    std::string line = block.substr(p, e == std::string::npos ? std::string::npos : e - p);
    p = e == std::string::npos ? block.size() : e + 1;
    // Lines may end in CR LF or in LF alone, and the last one needs no line end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      // The first and last characters differ, so the line has at least two and the subtraction
      // can't wrap. "[]" leaves the section empty, and a variable after it is refused.
      section = line.substr(1, line.size() - 2);
      continue;
    }
    size_t eq = line.find('=');
    // Only the first "=" divides the line: "a=b=c" gives key "a" and value "b=c". The value may be
    // empty, but the key may not.
    if (eq == std::string::npos || eq == 0 || section.empty()) return 87;
    vars.push_back({section, line.substr(0, eq), line.substr(eq + 1)});
  }
  std::lock_guard lk(mu_);
  if (!Q(db_, "SELECT 1 FROM users WHERE id = ?").Int(1, id).Row()) return kStUserNotFound;
  // IMMEDIATE takes the write lock at once, before the old variables are deleted. An empty block
  // passes the parser with no variables and so clears them all.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return 5;
  bool ok = Q(db_, "DELETE FROM user_vars WHERE user = ?").Int(1, id).Done();
  for (const V& v : vars) {
    // A key given twice keeps its last value. After a first failure nothing more is written, and
    // the rollback brings the old variables back.
    ok = ok && Q(db_,
                 "INSERT INTO user_vars(user, section, key, value) VALUES(?, ?, ?, ?)"
                 " ON CONFLICT(user, section, key) DO UPDATE SET value = excluded.value")
                   .Int(1, id).Text(2, v.s).Text(3, v.k).Text(4, v.v).Done();
  }
  sqlite3_exec(db_, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
  return ok ? 0 : 5;
}

}  // namespace qohost

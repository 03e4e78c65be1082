/*
 * Holds the host's system record, users, nodes, computers and profile flags in one SQLite
 * database. Open creates the private file, sets up the tables and puts the stored user names into
 * canonical form; only after that can the lookups rely on the names. Seed fills the tables from a
 * JSON document in a single transaction, so a refused seed leaves nothing behind. The lookups take
 * the mutex, run one prepared statement and answer with copies. User names are made canonical both
 * when they are stored and when they are looked up, and the two sides have to stay alike.
 */
#include "hostserver/hostdb.h"

#include "hostserver/sqlstmt.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "hostclient/qopassword.h"
#include "hostclient/qorecords.h"
#include "hostserver/hostserver.h"
#include "hostserver/username.h"
#include "platform/names.h"

namespace qohost {
namespace {

// NOCASE on the names makes both the lookups and the uniqueness ignore ASCII case. Blanks still
// count for SQLite, which is why user names are also made canonical before they reach the table.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    " password TEXT NOT NULL, password14 TEXT NOT NULL, record BLOB NOT NULL,"
    " failures INTEGER NOT NULL DEFAULT 0, locked_until INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS nodes(number INTEGER PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS computers(name TEXT PRIMARY KEY COLLATE NOCASE, record BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS profile_flags(profile TEXT NOT NULL COLLATE NOCASE, object INTEGER NOT NULL,"
    " flags INTEGER NOT NULL, PRIMARY KEY(profile, object));";

// A prepared statement, finalized on every path.
using Stmt = SqlStmt;

// Cuts the text to N - 1 bytes so that the field ends in a zero byte, and clears the whole field
// first so that no old bytes follow the text. N must be at least 1.
void Put(char* dst, size_t n, const std::string& s) {
  std::memset(dst, 0, n);
  std::memcpy(dst, s.data(), std::min(s.size(), n - 1));
}

// String member of a seed object; error when present with another type or too long.
bool Str(const qojson::Value& o, const char* key, size_t max, std::string& out, std::string& error,
         const std::string& where) {
  // An absent or null member leaves OUT as the caller set it, which is how the defaults come
  // about.
  const qojson::Value* v = o.Find(key);
  if (!v || v->type == qojson::Value::Null) return true;
  if (v->type != qojson::Value::String) {
    error = where + ": \"" + key + "\" must be a text";
    return false;
  }
  if (v->s.size() > max) {
    error = where + ": \"" + key + "\" is longer than " + std::to_string(max) + " characters";
    return false;
  }
  out = v->s;
  return true;
}

// An absent member leaves OUT alone, but a null one is refused, unlike in Str. The range check
// makes the later casts to int32_t lossless.
bool Int(const qojson::Value& o, const char* key, int64_t& out, std::string& error, const std::string& where) {
  const qojson::Value* v = o.Find(key);
  if (!v) return true;
  if (v->type != qojson::Value::Number || v->n < INT32_MIN || v->n > INT32_MAX) {
    error = where + ": \"" + key + "\" must be a 32-bit number";
    return false;
  }
  out = v->n;
  return true;
}

// Also makes sure that the value is an object at all, so callers run it before they look up
// members. An unknown member is an error, so a misspelt key is reported rather than passed over.
bool OnlyKeys(const qojson::Value& o, std::initializer_list<const char*> keys, std::string& error,
              const std::string& where) {
  if (o.type != qojson::Value::Object) {
    error = where + " must be an object";
    return false;
  }
  for (const auto& [k, v] : o.o) {
    bool known = false;
    for (const char* x : keys) known = known || k == x;
    if (!known) {
      error = where + ": unknown member \"" + k + "\"";
      return false;
    }
  }
  return true;
}

bool ReadSecretFile(const std::string& path, std::string& secret, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot read the system secret file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  // Line ends at the end of the file do not belong to the secret: "abc" followed by CR and LF
  // gives "abc". The length is tested after the cut, so a file of nothing but line ends counts as
  // empty.
  secret = ss.str();
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  if (secret.empty() || secret.size() > 79 || secret.find('\0') != std::string::npos) {
    error = "the system secret in " + path + " must be 1 to 79 characters on one line";
    return false;
  }
  return true;
}

}  // namespace

HostDb::~HostDb() {
  if (db_) sqlite3_close(db_);
}

bool HostDb::Exec(const char* sql, std::string& error) {
  // SQLite allocates the message and the caller has to free it. It can stay null, in which case
  // the connection's own last message is used; freeing null does nothing.
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  error = msg ? msg : sqlite3_errmsg(db_);
  sqlite3_free(msg);
  return false;
}

// Accepts a directory that is there already, but looks at it with lstat, so a symbolic link in its
// place is refused even when it leads to a directory.
bool OpenPrivateDir(const std::string& dir, std::string& error) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = dir + " is no directory";
    return false;
  }
  // The mask covers the bits of group and others: mode 0755 leaves 055 and is tightened, mode 0700
  // leaves 0 and is kept.
  if ((st.st_mode & 077) != 0) {
    if (chmod(dir.c_str(), 0700) != 0) {
      error = "cannot close " + dir + " to other users: " + std::strerror(errno);
      return false;
    }
    Log(dir + " was open to other users: now mode 0700");
  }
  return true;
}

// An existing file is opened with its content untouched, so this can run at each start.
bool CreatePrivateFile(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // The mode given to open counts only for a file it creates; this also tightens one that existed
  // before.
  const bool ok = fchmod(fd, 0600) == 0;
  // Saved before close, which may change errno.
  const int e = errno;
  ::close(fd);
  if (!ok) error = "cannot close " + path + " to other users: " + std::strerror(e);
  return ok;
}

// Only the last directory of the path is created, so its parent must exist. A false return can
// leave the connection open; the destructor closes it.
bool HostDb::Open(const std::string& dir, std::string& error, const std::string& sysopProfile) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create the data directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  std::string path = dir + "/host.db";
  // Created 0600 before SQLite opens it; its -wal and -shm files take the same mode.
  if (!CreatePrivateFile(path, error)) return false;
  // Opened without the flag to create, so the file made just above is the one used. SQLite takes
  // an empty file as a new database. Even a failed open usually gives a handle to read the message
  // from; null means there was no memory for one.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    error = "cannot open the database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  // In place before the first statement, since switching the journal mode and creating tables can
  // already meet another connection's lock.
  SetYieldingBusyHandler(db_, 5000);
  std::string e;
  if (!Exec("PRAGMA journal_mode=WAL;", e) || !Exec(kSchema, e)) {
    error = "cannot set up the database " + path + ": " + e;
    return false;
  }
  if (!CanonicalNames(sysopProfile, e)) {
    error = "cannot make the user names of " + path + " canonical: " + e;
    return false;
  }
  return true;
}

// Names stored before they were kept canonical may carry blanks a lookup no
// longer finds, or differ from another user's only in blanks or case. Of
// users whose names are then one, one keeps the name and each other one is
// renamed "NAME (ID)": a holder of the sysop profile before anyone whose
// name only happens to be spelt like the sysop's (else a look-alike would
// log in under the sysop's name and read its mail); among equals the sysop
// the system record names, else the user whose stored name is canonical
// already (the name others' lookups and mail have found all along), else
// the first made (the lowest id). A name that was empty or holds nothing but
// blanks and control characters becomes "User (ID)". Each change is logged.
// Mail is left as it is: it names its From and To by the text it was written
// with, and a renamed look-alike's new name matches nobody else's.
bool HostDb::CanonicalNames(const std::string& sysopProfile, std::string& error) {
  std::lock_guard lk(mu_);
  struct User {
    int32_t id;
    std::string name, canonical;
    bool sysop = false;  // holds the sysop profile
  };
  std::vector<User> users;
  // Holds the names to come as well as the stored ones, so that a made-up name can clash neither
  // with a user who has yet to be renamed nor with the name a user is about to get.
  std::set<std::string> used;  // every name in lower case, as stored and as it will be
  auto lower = [](std::string t) {
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  {
    // The order by id matters: the users are later compared in this order, and on equal rank the
    // earlier one stays.
    Stmt q(db_, "SELECT id, name, record FROM users ORDER BY id");
    while (q.Row()) {
      User u{int32_t(q.ColInt(0)), q.ColText(1), {}};
      // Nothing a login could type: no name at all.
      const bool nothing = std::all_of(u.name.begin(), u.name.end(), [](char c) {
        return c == ' ' || static_cast<unsigned char>(c) < 32 || c == 127;
      });
      // Otherwise the canonical name stays empty, which marks the user below as one who must get a
      // made-up name.
      if (!nothing) u.canonical = CanonicalUserName(u.name);
      const std::vector<uint8_t> record = q.ColBlob(2);
      if (record.size() >= sizeof(TUserRecord) && !sysopProfile.empty()) {
        const auto* r = reinterpret_cast<const TUserRecord*>(record.data());
        // Any of the user's profiles counts, but it must match in full. With SYSOP as the sysop
        // profile, "sysop" matches, while "SYSOP2" fails on its length, 6 against 5.
        for (const auto& profile : r->Security)
          if (strnlen(profile, sizeof profile) == sysopProfile.size() &&
              strncasecmp(profile, sysopProfile.c_str(), sizeof profile) == 0)
            u.sysop = true;
      }
      used.insert(lower(u.name));
      used.insert(lower(u.canonical));
      users.push_back(std::move(u));
    }
  }
  std::string sysop;  // as the system record names the sysop
  {
    Stmt m(db_, "SELECT value FROM meta WHERE key = 'makebrak'");
    if (m.Row()) {
      const std::vector<uint8_t> mk = m.ColBlob(0);
      constexpr size_t kAt = offsetof(TMakebrak, SysopName), kWidth = sizeof(TMakebrak::SysopName);
      // A missing or short system record leaves the sysop's name empty, and the ranks that depend
      // on it are then not given.
      if (mk.size() >= kAt + kWidth) {
        const char* field = reinterpret_cast<const char*>(mk.data() + kAt);
        sysop.assign(field, strnlen(field, kWidth));
      }
    }
  }
  // Who keeps a name, the lower the first: a holder of the sysop profile
  // (0 to 3) before any other user (4 to 7); then 0 the sysop as the system
  // record writes the name, 1 the sysop but for blanks (case tells a
  // look-alike apart), 2 a user whose name is canonical already, 3 any other.
  // Users of one rank: the first made.
  static const char* const kWhy[] = {"the sysop of the system record", "the sysop of the system record",
                                     "the holder of the sysop profile", "the holder of the sysop profile",
                                     "the sysop of the system record", "the sysop of the system record",
                                     "stored so already", "the first made"};
  // The rank is also the index of the reason in kWhy, so the two must change together. With no
  // sysop named, a user without the sysop profile ranks 4 + 2 = 6 when the name is stored
  // canonical and 4 + 3 = 7 when it is not; a holder of the profile gets 2 or 3.
  auto rank = [&](const User& u) {
    const int base = u.sysop ? 0 : 4;
    if (!sysop.empty() && u.name == sysop) return base;
    if (!sysop.empty() && u.canonical == CanonicalUserName(sysop)) return base + 1;
    return base + (u.name == u.canonical ? 2 : 3);
  };
  std::map<std::string, size_t> keeper;  // by the name in lower case: the user who keeps it
  for (size_t i = 0; i < users.size(); ++i) {
    if (users[i].canonical.empty()) continue;  // nobody keeps the empty name
    auto [it, fresh] = keeper.try_emplace(lower(users[i].canonical), i);
    // Only a strictly lower rank takes the name over. With ranks 7, 6 and 6 in id order, the
    // second user replaces the first and the third changes nothing.
    if (!fresh && rank(users[i]) < rank(users[it->second])) it->second = i;
  }
  // Those that lose their name first, so that no rename meets a name still held.
  struct Change {
    size_t user;
    std::string name, why;
  };
  std::vector<Change> renames, canonical;
  for (size_t i = 0; i < users.size(); ++i) {
    const User& u = users[i];
    if (!u.canonical.empty()) {
      // The entry must exist, because the loop above made one for each name that is not empty.
      const size_t k = keeper.at(lower(u.canonical));
      if (k == i) {
        // The keeper is touched only when the stored spelling differs from the canonical one, and
        // goes into the second list, since the name may still be held by a user in the first.
        if (u.name != u.canonical) canonical.push_back({i, u.canonical, "is now kept as"});
        continue;
      }
    }
    const std::string base = u.canonical.empty() ? "User" : u.canonical;
    std::string name;
    // Tries " (12)" for user 12, then " (12-2)", " (12-3)" and so on until the name is new. The
    // base is shortened by the length of the tail, so the id is never what gets cut off. It is
    // made canonical again because the cut can fall right behind a blank.
    for (int k = 1;; ++k) {
      const std::string tail = " (" + std::to_string(u.id) + (k > 1 ? "-" + std::to_string(k) : "") + ")";
      name = CanonicalUserName(base.substr(0, sizeof(TUserNameRec::Name) - 1 - tail.size())) + tail;
      if (used.insert(lower(name)).second) break;
    }
    std::string why;
    if (u.canonical.empty()) {
      why = std::string(u.name.empty()                                ? "is empty"
                        : u.name.find_first_not_of(' ') == std::string::npos ? "is blanks only"
                                                                              : "holds only blanks and control characters") +
            "; renamed";
    } else {
      // The reason logged is the keeper's rank, not that of the user being renamed.
      const size_t k = keeper.at(lower(u.canonical));
      why = "differs only in blanks or case from user " + std::to_string(users[k].id) + "'s, who keeps \"" +
            users[k].canonical + "\" (" + kWhy[rank(users[k])] + "); renamed";
    }
    renames.push_back({i, name, why});
  }
  // The usual case once the names are in order: no transaction is opened and nothing is logged.
  if (renames.empty() && canonical.empty()) return true;
  std::string e;
  if (!Exec("BEGIN IMMEDIATE;", e)) {
    error = e;
    return false;
  }
  // Suppose user 1, who keeps "Ann", is stored with a stray blank, and user 3 is stored as "Ann".
  // User 3 must become "Ann (3)" first; the other way round the UNIQUE rule would refuse user 1's
  // new name.
  renames.insert(renames.end(), canonical.begin(), canonical.end());
  for (const Change& c : renames) {
    std::vector<uint8_t> record;
    {
      Stmt r(db_, "SELECT record FROM users WHERE id = ?1");
      if (r.Int(1, users[c.user].id).Row()) record = r.ColBlob(0);
    }
    // The name stands twice, in the column and inside the record, and both have to change
    // together. A record too short to hold the name field is written back as it was.
    constexpr size_t kAt = offsetof(TUserRecord, User) + offsetof(TUserNameRec, Name);
    if (record.size() >= kAt + sizeof(TUserNameRec::Name)) {
      std::memset(record.data() + kAt, 0, sizeof(TUserNameRec::Name));
      std::memcpy(record.data() + kAt, c.name.data(), std::min(c.name.size(), sizeof(TUserNameRec::Name) - 1));
    }
    if (!Stmt(db_, "UPDATE users SET name = ?1, record = ?2 WHERE id = ?3")
             .Text(1, c.name)
             .Blob(2, record.data(), record.size())
             .Int(3, users[c.user].id)
             .Done()) {
      // Composed before the ROLLBACK, which would replace the connection's last message.
      error = "user " + std::to_string(users[c.user].id) + ": " + sqlite3_errmsg(db_);
      Exec("ROLLBACK;", e);
      return false;
    }
  }
  if (!Exec("COMMIT;", e)) {
    error = e;
    Exec("ROLLBACK;", e);
    return false;
  }
  // Logged only after the commit, so the log tells of no change that was rolled back. The list of
  // users still holds the old names.
  for (const Change& c : renames)
    Log("user " + std::to_string(users[c.user].id) + ": the name \"" + users[c.user].name + "\" " + c.why + " \"" +
        c.name + "\"");
  return true;
}

// Only the system data and the users are counted. Seed stores a system record even for an empty
// seed object, so a seeded database no longer counts as empty. A failed query answers false, so it
// does not pass for an empty database.
bool HostDb::Empty() {
  std::lock_guard lk(mu_);
  Stmt s(db_, "SELECT (SELECT COUNT(*) FROM meta) + (SELECT COUNT(*) FROM users)");
  return s.Row() && s.ColInt(0) == 0;
}

bool HostDb::Seed(const qojson::Value& seed, const std::string& baseDir, std::string& error) {
  // The conference and file area members are the data families' (DataFamilies::Seed),
  // the site members the site base's (SiteBase::Seed).
  if (!OnlyKeys(seed, {"system", "users", "nodes", "computers", "profiles", "conference_groups", "conferences",
                       "file_groups", "file_areas", "modem_profiles", "languages", "doors", "access_profiles",
                       "security_objects"},
                error, "the seed"))
    return false;
  std::lock_guard lk(mu_);
  std::string e;
  if (!Exec("BEGIN IMMEDIATE;", e)) {
    error = e;
    return false;
  }
  // Each error after BEGIN has to leave through here, or the transaction would stay open on the
  // connection. The text is built before the call, so the ROLLBACK cannot change it, and an error
  // of the ROLLBACK itself is dropped in favour of the first cause.
  auto fail = [&](const std::string& msg) {
    std::string ignored;
    Exec("ROLLBACK;", ignored);
    error = msg;
    return false;
  };
  auto meta = [&](const std::string& key, const void* p, size_t n) {
    return Stmt(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)").Text(1, key).Blob(2, p, n).Done();
  };

  // The system: its identity in the main configuration record, and its secret.
  TMakebrak mk{};
  Put(mk.SystemName, sizeof mk.SystemName, "Brakken! host");
  if (const qojson::Value* sys = seed.Find("system")) {
    if (!OnlyKeys(*sys, {"name", "sysop", "location", "phone", "secret_file", "secret_from_computer_name"}, error,
                  "\"system\""))
      return fail(error);
    std::string name, sysop, location, phone, secretFile;
    // The limits are what the seed may give; a longer text is refused with a message instead of
    // being cut without a word by Put.
    if (!Str(*sys, "name", 51, name, error, "\"system\"") || !Str(*sys, "sysop", 27, sysop, error, "\"system\"") ||
        !Str(*sys, "location", 31, location, error, "\"system\"") ||
        !Str(*sys, "phone", 27, phone, error, "\"system\"") ||
        !Str(*sys, "secret_file", 4096, secretFile, error, "\"system\""))
      return fail(error);
    if (!name.empty()) Put(mk.SystemName, sizeof mk.SystemName, name);
    Put(mk.SysopName, sizeof mk.SysopName, sysop);
    Put(mk.Location, sizeof mk.Location, location);
    Put(mk.Phone, sizeof mk.Phone, phone);
    std::string secret;
    const qojson::Value* fromName = sys->Find("secret_from_computer_name");
    bool optIn = fromName && fromName->type == qojson::Value::Bool && fromName->b;
    // The file wins when the seed gives both sources. With neither, no system_secret entry is
    // written here.
    if (!secretFile.empty()) {
      // A relative path counts from the base directory handed in, not from the directory the
      // process happens to run in.
      if (secretFile[0] != '/') secretFile = baseDir + "/" + secretFile;
      if (!ReadSecretFile(secretFile, secret, error)) return fail(error);
    } else if (optIn) {
      // The operator's explicit choice: the response text of this computer's name.
      secret = qopw::Md5HexText(plat::ComputerName());
    }
    if (!secret.empty() && !meta("system_secret", secret.data(), secret.size()))
      return fail(std::string("cannot store the system secret: ") + sqlite3_errmsg(db_));
  }
  // Stored even when the seed has no "system" member; the record then carries only the default
  // name.
  if (!meta("makebrak", &mk, sizeof mk)) return fail(std::string("cannot store the system: ") + sqlite3_errmsg(db_));

  if (const qojson::Value* users = seed.Find("users")) {
    if (users->type != qojson::Value::Array) return fail("\"users\" must be an array");
    for (size_t i = 0; i < users->a.size(); ++i) {
      const qojson::Value& u = users->a[i];
      // Counts the entries from 1 and is not the user's id, which may be missing or wrong when the
      // message is needed.
      std::string where = "user " + std::to_string(i + 1);
      if (!OnlyKeys(u, {"id", "name", "password", "password14", "title", "from", "security", "multiple_logins"}, error,
                    where))
        return fail(error);
      bool multiple = true;  // the programs of the suite log one account in on several threads
      if (const qojson::Value* m = u.Find("multiple_logins")) {
        if (m->type != qojson::Value::Bool) return fail(where + ": \"multiple_logins\" must be true or false");
        multiple = m->b;
      }
      int64_t id = 0;
      std::string name, password, password14, title, from, security;
      if (!Int(u, "id", id, error, where) || !Str(u, "name", 71, name, error, where) ||
          !Str(u, "password", 31, password, error, where) || !Str(u, "password14", 14, password14, error, where) ||
          !Str(u, "title", 11, title, error, where) || !Str(u, "from", 31, from, error, where) ||
          !Str(u, "security", 23, security, error, where))
        return fail(error);
      // An absent id is still 0 and is refused here together with the negative ones.
      if (id <= 0 || name.empty()) return fail(where + ": needs an \"id\" above 0 and a \"name\"");
      if (std::string why = UserNameProblem(name); !why.empty()) return fail(where + ": " + why);
      name = CanonicalUserName(name);
      // The table's UNIQUE rule would refuse the name too, but this message can say whose it is.
      // The query also finds users inserted earlier from the same seed, as it runs in the same
      // transaction.
      if (Stmt same(db_, "SELECT id FROM users WHERE name = ?1"); same.Text(1, name).Row())
        return fail(where + ": \"" + name + "\" is the name of user " + std::to_string(same.ColInt(0)) +
                    " (names that differ only in blanks or case are one name)");
      // True when both are empty and also when both are given: exactly one of the two has to be
      // there.
      if (password.empty() == password14.empty())
        return fail(where + ": needs either \"password\" or \"password14\"");
      if (!password14.empty()) {
        // Str has only ruled out more than 14 characters; a shorter text is caught here.
        bool form = password14.size() == 14;
        for (char c : password14) form = form && uint8_t(c) >= 0x40 && uint8_t(c) <= 0x7F;
        if (!form) return fail(where + ": \"password14\" must be 14 characters from '@' to DEL");
      }
      // Starts from zeros, so each field the seed does not name is stored as zero. The id and name
      // must equal those of the columns, because lookups go by the columns while the record is
      // handed out as it is.
      TUserRecord rec{};
      rec.User.UserId = int32_t(id);
      Put(rec.User.Name, sizeof rec.User.Name, name);
      Put(rec.User.Title, sizeof rec.User.Title, title);
      Put(rec.From, sizeof rec.From, from);
      Put(rec.Security[0], sizeof rec.Security[0], security);
      rec.MultipleLogins = multiple ? 1 : 0;
      if (!Stmt(db_, "INSERT INTO users(id, name, password, password14, record) VALUES(?1, ?2, ?3, ?4, ?5)")
               .Int(1, id)
               .Text(2, name)
               .Text(3, password)
               .Text(4, password14)
               .Blob(5, &rec, sizeof rec)
               .Done())
        return fail(where + ": " + sqlite3_errmsg(db_));
    }
  }

  if (const qojson::Value* nodes = seed.Find("nodes")) {
    if (nodes->type != qojson::Value::Array) return fail("\"nodes\" must be an array");
    for (const qojson::Value& n : nodes->a) {
      int64_t number = 0;
      std::string name;
      // A node may be a bare number or an object: [1, {"number": 2, "name": "Desk"}] makes two
      // nodes, the first with an empty name. The other members allowed for a node are accepted but
      // not stored here.
      if (n.type == qojson::Value::Number) {
        number = n.n;
      } else {
        if (!OnlyKeys(n, {"number", "name", "flags", "modem_profile", "computer", "port"}, error, "a node") || !Int(n, "number", number, error, "a node") ||
            !Str(n, "name", 63, name, error, "a node"))
          return fail(error);
      }
      // A bare number has passed no range check before this one, and an object without a number
      // arrives as 0. A number given twice fails on the primary key and takes the whole seed back
      // with it.
      if (number <= 0 || number > 65535) return fail("node numbers run from 1 to 65535");
      if (!Stmt(db_, "INSERT INTO nodes(number, name) VALUES(?1, ?2)").Int(1, number).Text(2, name).Done())
        return fail("node " + std::to_string(number) + ": " + sqlite3_errmsg(db_));
    }
  }

  if (const qojson::Value* comps = seed.Find("computers")) {
    if (comps->type != qojson::Value::Array) return fail("\"computers\" must be an array");
    for (const qojson::Value& c : comps->a) {
      std::string name, p1, p2;
      if (!OnlyKeys(c, {"name", "path1", "path2"}, error, "a computer") ||
          !Str(c, "name", 15, name, error, "a computer") || !Str(c, "path1", 259, p1, error, "a computer") ||
          !Str(c, "path2", 259, p2, error, "a computer"))
        return fail(error);
      if (name.empty()) return fail("a computer needs a \"name\"");
      TComputerConfig cc{};
      Put(cc.ComputerName, sizeof cc.ComputerName, name);
      Put(cc.Path16, sizeof cc.Path16, p1);
      Put(cc.Path276, sizeof cc.Path276, p2);
      // A plain INSERT, so two computers whose names differ only in ASCII case are an error, not a
      // replacement.
      if (!Stmt(db_, "INSERT INTO computers(name, record) VALUES(?1, ?2)").Text(1, name).Blob(2, &cc, sizeof cc).Done())
        return fail("computer " + name + ": " + sqlite3_errmsg(db_));
    }
  }

  if (const qojson::Value* profiles = seed.Find("profiles")) {
    if (profiles->type != qojson::Value::Array) return fail("\"profiles\" must be an array");
    for (const qojson::Value& p : profiles->a) {
      std::string name;
      if (!OnlyKeys(p, {"name", "objects"}, error, "a profile") || !Str(p, "name", 23, name, error, "a profile"))
        return fail(error);
      const qojson::Value* objs = p.Find("objects");
      // An empty array is allowed and stores nothing, so such a profile later reads like one that
      // was never named.
      if (name.empty() || !objs || objs->type != qojson::Value::Array)
        return fail("a profile needs a \"name\" and an \"objects\" array");
      for (const qojson::Value& o : objs->a) {
        int64_t id = 0, flags = 0;
        if (!OnlyKeys(o, {"id", "flags"}, error, "an object") || !Int(o, "id", id, error, "an object") ||
            !Int(o, "flags", flags, error, "an object"))
          return fail(error);
        // An object listed again for the same profile takes the later flags. With flags 1 and then
        // 4 the result is 4, not 5. An id or flags left out count as 0.
        if (!Stmt(db_, "INSERT OR REPLACE INTO profile_flags(profile, object, flags) VALUES(?1, ?2, ?3)")
                 .Text(1, name)
                 .Int(2, id)
                 .Int(3, flags)
                 .Done())
          return fail("profile " + name + ": " + sqlite3_errmsg(db_));
      }
    }
  }

  if (!Exec("COMMIT;", e)) return fail(e);
  return true;
}

// The value comes back as raw bytes in a string and may contain zero bytes, as the system record
// does, so callers must go by its size. No value at all means that the key is missing.
std::optional<std::string> HostDb::Meta(const std::string& key) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "SELECT value FROM meta WHERE key = ?1");
  s.Text(1, key);
  if (!s.Row()) return std::nullopt;
  std::vector<uint8_t> b = s.ColBlob(0);
  return std::string(b.begin(), b.end());
}

namespace {
// Reads the columns by position, so each SELECT handed to it must list id, name, password,
// password14 and record in this order.
std::optional<UserRow> ReadUser(Stmt& s) {
  if (!s.Row()) return std::nullopt;
  UserRow u;
  u.id = int32_t(s.ColInt(0));
  u.name = s.ColText(1);
  u.password = s.ColText(2);
  u.password14 = s.ColText(3);
  u.record = s.ColBlob(4);
  return u;
}
}  // namespace

std::optional<UserRow> HostDb::UserById(int32_t id) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "SELECT id, name, password, password14, record FROM users WHERE id = ?1");
  s.Int(1, id);
  return ReadUser(s);
}

// Finds a user however the name was typed as to case and blanks, because the stored names went
// through the same function in Seed or were put right by Open.
std::optional<UserRow> HostDb::UserByName(const std::string& name) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "SELECT id, name, password, password14, record FROM users WHERE name = ?1");
  s.Text(1, CanonicalUserName(name));
  return ReadUser(s);
}

std::vector<int32_t> HostDb::Nodes() {
  std::lock_guard lk(mu_);
  std::vector<int32_t> out;
  Stmt s(db_, "SELECT number FROM nodes ORDER BY number");
  while (s.Row()) out.push_back(int32_t(s.ColInt(0)));
  return out;
}

std::optional<std::vector<uint8_t>> HostDb::ComputerConfig(const std::string& name) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "SELECT record FROM computers WHERE name = ?1");
  s.Text(1, name);
  if (!s.Row()) return std::nullopt;
  return s.ColBlob(0);
}

// Answers 0 both for an unknown profile or object and for flags stored as 0; callers cannot tell
// these apart.
int32_t HostDb::ProfileFlags(const std::string& profile, int32_t object) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "SELECT flags FROM profile_flags WHERE profile = ?1 AND object = ?2");
  s.Text(1, profile).Int(2, object);
  return s.Row() ? int32_t(s.ColInt(0)) : 0;
}

}  // namespace qohost

// The host stand-in's database: one SQLite file (WAL) in the data directory,
// mode 0600 (it holds the users' passwords and the system secret). Every
// statement is parameterised. One connection, used under the object's lock.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hostserver/json.h"

namespace qohost {

struct UserRow {
  int32_t id = 0;
  std::string name;
  std::string password;    // as typed; empty when only the 14-character form is held
  std::string password14;  // the host's 14-character form, when the seed gave only that
  std::vector<uint8_t> record;  // TUserRecord, password field blank
};

// A directory of the server's own below the data directory, which holds mail
// or logs (attach/, logs/): created mode 0700, and one found open to other
// users closed to them (logged). False with a message.
bool OpenPrivateDir(const std::string& dir, std::string& error);

// Creates a file that is to hold mail or passwords mode 0600 from its first
// byte, whatever the umask, and closes an existing one to other users.
// False with a message.
bool CreatePrivateFile(const std::string& path, std::string& error);

class HostDb {
 public:
  ~HostDb();
  // Opens (creating) DIR/host.db. False with a message. The users holding
  // SYSOP_PROFILE keep their names when stored names turn out to be one.
  bool Open(const std::string& dir, std::string& error, const std::string& sysopProfile = "Sysop");
  // True when nothing was seeded yet.
  bool Empty();
  // Loads a seed document into an empty database. `baseDir` resolves the
  // relative paths the seed names (the secret file). False with a message;
  // nothing is kept then.
  bool Seed(const qojson::Value& seed, const std::string& baseDir, std::string& error);

  std::optional<std::string> Meta(const std::string& key);
  std::optional<UserRow> UserById(int32_t id);
  std::optional<UserRow> UserByName(const std::string& name);  // one name whatever its blanks and case
  std::vector<int32_t> Nodes();
  std::optional<std::vector<uint8_t>> ComputerConfig(const std::string& name);
  int32_t ProfileFlags(const std::string& profile, int32_t object);

 private:
  bool Exec(const char* sql, std::string& error);
  bool CanonicalNames(const std::string& sysopProfile, std::string& error);  // user names stored before they were kept canonical
  sqlite3* db_ = nullptr;
  std::mutex mu_;
};

}  // namespace qohost

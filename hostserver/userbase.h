// Users and user variables of the host stand-in, over the host database's
// users table (shared with the login code) and a table of variables. The
// password is kept as typed (the challenge-response needs it) but never
// leaves: records carry it blank, and an empty password in an update leaves
// the stored one unchanged. Names are kept canonical and match without
// regard to case (hostserver/username.h).
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hostclient/qorecords.h"

namespace qohost {

constexpr uint32_t kStUserNotFound = 0x20000004;
constexpr uint32_t kStNameAlreadyExists = 0x2000000E;

class UserBase {
 public:
  ~UserBase();
  bool Open(const std::string& dbPath, std::string& error);

  bool Exists(int32_t id);
  int32_t Total();
  // Which users a caller may see (by id); null: every user.
  using Visible = std::function<bool(int32_t id)>;

  // Exact lookups (case-insensitive): 0 or 0x20000004. The position word is
  // the user's id.
  uint32_t ById(int32_t id, TUserRecord& out, int32_t& position);
  uint32_t ByName(const std::string& name, TUserRecord& out, int32_t& position);
  // The first user (by id) of that last name or primary security the caller sees.
  uint32_t ByLastName(const std::string& last, TUserRecord& out, int32_t& position, const Visible& visible = {});
  uint32_t BySecurity(const std::string& security, TUserRecord& out, int32_t& position,
                      const Visible& visible = {});
  // Searches: the first user the caller sees at or after the value in that key's order.
  uint32_t Search(int32_t key, const std::string& value, TUserRecord& out, int32_t& position,
                  const Visible& visible = {});
  // Walks in the order of a key (0 id, 1 name, 2 last name, 3 primary
  // security) over the users the caller sees.
  uint32_t First(int32_t key, bool last, TUserRecord& out, int32_t& position, const Visible& visible = {});
  uint32_t Step(int32_t key, bool forward, TUserRecord& rec, int32_t& position, const Visible& visible = {});

  // Adds a user (a new id; the name must be free) or changes one (by the id
  // at offset 4). The password at 124 is stored and blanked in `rec`.
  uint32_t Add(TUserRecord& rec);
  uint32_t Update(TUserRecord& rec);
  uint32_t Delete(int32_t id);

  uint32_t GetVariable(int32_t id, const std::string& section, const std::string& key, std::string& value, bool& set);
  uint32_t SetVariable(int32_t id, const std::string& section, const std::string& key, const std::string& value);
  // All variables as "[section]\r\nkey=value\r\n..." and back (replacing all).
  uint32_t GetVariables(int32_t id, std::string& block);
  uint32_t SetVariables(int32_t id, const std::string& block);

 private:
  struct Row {
    int32_t id;
    std::string name;
    std::vector<uint8_t> record;
  };
  std::vector<Row> All(const Visible& visible = {});  // under mu_
  // A user's sort key of a walk and its id (the order: key, then id).
  struct KeyRow {
    std::string key;
    int32_t id;
  };
  static bool KeyLess(const KeyRow& a, const KeyRow& b);
  std::vector<KeyRow> Keyed(int32_t key, const Visible& visible);  // under mu_
  uint32_t LoadRow(int32_t id, TUserRecord& out, int32_t& position);  // under mu_
  static std::string SortKey(int32_t key, const Row& r);
  sqlite3* db_ = nullptr;
  std::mutex mu_;
};

// The last word of a user name ("John Q Smith" gives "Smith").
std::string LastNameOf(const std::string& name);

}  // namespace qohost

// A host of the account dialogs' tests in memory: users by id with passwords,
// profiles, rights, nodes; every call is logged by name, and refusals leave the
// host's statuses in the thread's last error as the client library does.
#pragma once
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libs/acctdlgs/accthost.h"
#include "platform/lasterror.h"

namespace accttest {

// The record starts zeroed, so what is not set here reads as 0 or empty, and only the first
// security slot is filled.
inline TUserRecord MakeUser(int32_t id, const std::string& name, const std::string& security = "") {
  TUserRecord r{};
  r.User.UserId = id;
  SetFieldText(r.User.Name, sizeof r.User.Name, name);
  SetFieldText(r.Security[0], sizeof r.Security[0], security);
  return r;
}

inline std::string Upper(std::string s) {
  // The cast matters: toupper is undefined for a negative value, which a plain char above 127 can
  // be.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Tests fill the public fields, hand the host to the code under test and then read the fields
// back. The session is just node and loggedInUser: logins, logouts and renewals change these two,
// and the rights are looked up by the user logged in at that moment.
class FakeHost : public TAcctHost {
 public:
  // Key 0 walks this vector as it stands, so a test must insert the users in ascending id order
  // itself.
  std::vector<TUserRecord> users;             // in id order
  std::map<int32_t, std::string> passwords;  // by id
  std::vector<std::string> calls;
  int32_t node = 0;
  // While nonzero, no node is given and node keeps its value.
  uint32_t allocateRefusal = 0;  // a status AllocateNode answers (no local node free)
  int32_t loggedInUser = 0;  // 0: nobody, -1: the system
  // Keyed by user id and object name, as in "3:Sysop user editor"; a missing entry means flags 0.
  std::map<std::string, int32_t> stringFlags;
  // Keyed by user id * 1000 plus the low byte of the object id: user 3 asking for 0x105 reads
  // entry 3005. The low byte is at most 255, so the entries of two users cannot meet.
  std::map<int32_t, int32_t> objectFlags;
  uint32_t loginRefusal = 0;  // a status LoginUser answers instead of checking
  int contextsRenewed = 0;
  std::vector<std::string> security, access, languages;

  // Returns false so that an override can set the status and refuse in a single return statement.
  bool Fail(uint32_t status) {
    plat::SetLastError(status);
    return false;
  }
  // The pointer leads into users and goes stale once that vector grows or shrinks; nullptr means
  // no such id.
  const TUserRecord* ById(int32_t id) const {
    for (const auto& u : users)
      if (u.User.UserId == id) return &u;
    return nullptr;
  }

  bool LogoutUser() override {
    calls.push_back("LogoutUser");
    // Nobody (0) and the system (-1) are refused alike, so only a real user can be logged out. The
    // node is kept either way.
    if (loggedInUser <= 0) return Fail(0x20000006);
    loggedInUser = 0;
    return true;
  }
  // Hands out node 1 whatever number was asked for; the request itself can only be seen in calls.
  bool AllocateNode(int32_t n, int32_t option, const char* text) override {
    calls.push_back("AllocateNode " + std::to_string(n) + " " + std::to_string(option) + " '" + text + "'");
    if (allocateRefusal) return Fail(allocateRefusal);
    node = 1;
    return true;
  }
  // Letter case is ignored and the first match wins; on a miss rec stays as the caller left it.
  bool LookupName(const std::string& name, TUserNameRec& rec) override {
    calls.push_back("LookupName " + name);
    for (const auto& u : users)
      if (Upper(FieldText(u.User.Name, sizeof u.User.Name)) == Upper(name)) {
        rec = u.User;
        return true;
      }
    return Fail(0x20000004);
  }
  bool LoginUser(int32_t id, const std::string& password, TUserRecord& rec) override {
    calls.push_back("LoginUser " + std::to_string(id));
    // Noted ahead of the checks, so a test can see what was sent even when the login is refused.
    lastPassword = password;
    if (loginRefusal) return Fail(loginRefusal);
    const TUserRecord* u = ById(id);
    if (!u) return Fail(0x20000004);
    // Only the stored side is raised to capitals, so the caller must send capitals: a stored
    // "secret" accepts "SECRET" and refuses "secret".
    if (Upper(passwords[id]) != password) return Fail(0x20000005);
    rec = *u;
    loggedInUser = id;
    return true;
  }
  int32_t GetStringObjectFlags(int32_t kind, const std::string& name) override {
    calls.push_back("GetStringObjectFlags " + std::to_string(kind) + " " + name);
    auto it = stringFlags.find(std::to_string(loggedInUser) + ":" + name);
    // A 0 here is a valid answer, so the last error is cleared to keep an older status from making
    // it look like a failure.
    plat::SetLastError(0);
    return it == stringFlags.end() ? 0 : it->second;
  }
  int32_t GetObjectFlags(int32_t id) override {
    calls.push_back("GetObjectFlags " + std::to_string(id));
    auto it = objectFlags.find(loggedInUser * 1000 + (id & 0xFF));
    plat::SetLastError(0);
    return it == objectFlags.end() ? 0 : it->second;
  }
  // Answers 1 for the system as well as for a user. Callers tell them apart by rec, which comes
  // back blank for the system; rec may be null.
  int32_t BrakkenLoggedIn(TUserRecord* rec) override {
    calls.push_back("BrakkenLoggedIn");
    if (rec) {
      const TUserRecord* u = loggedInUser > 0 ? ById(loggedInUser) : nullptr;
      *rec = u ? *u : TUserRecord{};
    }
    return loggedInUser != 0 ? 1 : 0;
  }
  int32_t GetNode() override {
    calls.push_back("GetNode");
    return node;
  }
  // Drops the node and the login together, whereas LogoutUser and LoginSystem leave the node
  // alone.
  bool RenewContext() override {
    calls.push_back("RenewContext");
    ++contextsRenewed;
    node = 0;
    loggedInUser = 0;
    return true;
  }
  bool LoginSystem() override {
    calls.push_back("LoginSystem");
    loggedInUser = -1;
    return true;
  }
  int32_t GetTotalUsers() override {
    calls.push_back("GetTotalUsers");
    return int32_t(users.size());
  }
  // Walks: key 0 in id order, the others by the name's order (enough for the tests).
  std::vector<const TUserRecord*> Order(int32_t key) const {
    // Built afresh on each call, so a position is an index into this order and holds only while
    // users and the key stay the same.
    std::vector<const TUserRecord*> v;
    for (const auto& u : users) v.push_back(&u);
    // The sort is stable, so users of equal name stay in id order. Names compare byte by byte,
    // capitals before small letters.
    if (key != 0)
      std::stable_sort(v.begin(), v.end(), [](const TUserRecord* a, const TUserRecord* b) {
        return FieldText(a->User.Name, 72) < FieldText(b->User.Name, 72);
      });
    return v;
  }
  bool GetFirstUser(int32_t key, TUserRecord& rec, int32_t& position) override {
    calls.push_back("GetFirstUser " + std::to_string(key));
    if (firstFails) return Fail(firstFails);
    auto v = Order(key);
    if (v.empty()) return Fail(0x20000004);
    rec = *v[0];
    position = 0;
    return true;
  }
  bool GetNextUser(int32_t key, TUserRecord& rec, int32_t& position) override {
    calls.push_back("GetNextUser " + std::to_string(key));
    auto v = Order(key);
    // nextFailsAt is the index about to be read: with 2, the walk yields users 0 and 1 and then
    // breaks off. The position does not move, so a repeated call fails again; -1 turns this off.
    if (nextFailsAt >= 0 && position + 1 == nextFailsAt) return Fail(0x000006BA);
    // The end of the walk has its own status, different from that of the broken walk above, so
    // that callers can tell a complete list from a partial one.
    if (size_t(position + 1) >= v.size()) {
      std::memset(&rec, 0xEE, sizeof rec);  // what a failed call leaves is not to be used
      return Fail(0x20000004);
    }
    rec = *v[size_t(++position)];
    return true;
  }
  uint32_t firstFails = 0;
  int nextFailsAt = -1;
  std::string lastPassword;

  // Adds nothing to calls and leaves the position untouched. SearchUserByName logs and then comes
  // here, so it matches whole names and not beginnings.
  bool GetUserByName(const std::string& name, TUserRecord& rec, int32_t&) override {
    for (const auto& u : users)
      if (Upper(FieldText(u.User.Name, 72)) == Upper(name)) {
        rec = u;
        return true;
      }
    return Fail(0x20000004);
  }
  bool SearchUserByName(const std::string& text, TUserRecord& rec, int32_t& p) override {
    calls.push_back("SearchUserByName " + text);
    return GetUserByName(text, rec, p);
  }
  bool SearchUserByLastName(const std::string& text, TUserRecord& rec, int32_t&) override {
    calls.push_back("SearchUserByLastName " + text);
    for (const auto& u : users) {
      std::string n = FieldText(u.User.Name, 72);
      // Takes what follows the last space: "John Smith" gives "Smith". Without a space rfind
      // returns npos, npos + 1 wraps to 0, and the whole name is compared.
      if (Upper(n.substr(n.rfind(' ') + 1)) == Upper(text)) {
        rec = u;
        return true;
      }
    }
    return Fail(0x20000004);
  }
  bool AddNewUser(TUserRecord&) override { return Fail(120); }
  bool UpdateUser(TUserRecord&) override { return Fail(120); }
  bool DeleteOtherUser(const TUserRecord&) override { return Fail(120); }
  bool GetUserVariable(int32_t, const std::string&, std::string& value) override {
    value.clear();
    return true;
  }
  // Reports success but stores nothing; GetUserVariable answers with an empty value afterwards
  // too.
  bool SetUserVariable(int32_t, const std::string&, const std::string&) override { return true; }
  int32_t GetSecurityProfileCount() override { return int32_t(security.size()); }
  bool GetSecurityProfileName(int32_t i, std::string& name) override {
    if (i < 0 || size_t(i) >= security.size()) return Fail(0x20000021);
    name = security[size_t(i)];
    return true;
  }
  int32_t GetAccessProfileCount() override { return int32_t(access.size()); }
  bool GetAccessProfileName(int32_t i, std::string& name) override {
    if (i < 0 || size_t(i) >= access.size()) return Fail(0x20000021);
    // Stands for a profile that is counted but whose name cannot be read, so a test can put a gap
    // in the middle of the list.
    if (access[size_t(i)] == "!unreadable") return Fail(0x20000021);
    name = access[size_t(i)];
    return true;
  }
  int32_t GetLanguageCount() override { return int32_t(languages.size()); }
  bool GetLanguageName(int32_t i, std::string& name) override {
    if (i < 0 || size_t(i) >= languages.size()) return Fail(0x20000021);
    name = languages[size_t(i)];
    return true;
  }
};

}  // namespace accttest

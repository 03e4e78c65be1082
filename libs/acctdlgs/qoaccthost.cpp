/*
 * Carries the TAcctHost interface over to the host client library. The TQoAcctHost methods forward
 * to global host functions, turn integer answers into bool where only success matters, and hand
 * names back as std::string. FieldText and SetFieldText convert between strings and fixed-width
 * record fields for these methods and for the login flow. The methods keep no state of their own:
 * who is logged in, and on which node, is known to the host client.
 */
#include <cstring>

#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvsite.h"
#include "libs/acctdlgs/accthost.h"
#include "libs/acctdlgs/logintyp.h"

namespace {

constexpr const char* kProfileSection = "profile";
constexpr int32_t kVariableSize = 255;

}  // namespace

// strnlen stops at the first zero or at WIDTH, so a field filled to its last byte without a
// terminator still reads within bounds.
std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// Cuts TEXT to WIDTH - 1 bytes and zeroes the rest, so the field is terminated and holds nothing
// of a longer earlier value. For width 51, 60 characters copy 50 and zero 1; "JANE" copies 4 and
// zeroes 47.
void SetFieldText(char* field, size_t width, const std::string& text) {
  if (width == 0) return;
  const size_t n = text.size() < width - 1 ? text.size() : width - 1;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, width - n);
}

// Only a context that names a user is checked for the right; otherwise the answer is true.
bool MayUseUserEditor(TAcctHost& host) {
  TUserRecord user{};
  // The host's flag is set for a system login too; a user is logged in when it
  // also names one.
  if (host.BrakkenLoggedIn(&user) == 0 || user.User.UserId == 0) return true;
  return host.GetStringObjectFlags(kSysopEditorObjectKind, kSysopEditorObjectName) != 0;
}

// The leading :: reaches the global function; without it the method would call itself.
bool TQoAcctHost::LogoutUser() { return ::LogoutUser() != 0; }

bool TQoAcctHost::AllocateNode(int32_t node, int32_t option, const char* text) {
  return ::AllocateNode(node, option, text) != 0;
}

bool TQoAcctHost::LookupName(const std::string& name, TUserNameRec& rec) { return ::LookupName(name.c_str(), &rec) != 0; }

bool TQoAcctHost::LoginUser(int32_t userId, const std::string& password, TUserRecord& rec) {
  return ::LoginUser(userId, password.c_str(), &rec) != 0;
}

int32_t TQoAcctHost::GetStringObjectFlags(int32_t kind, const std::string& name) {
  return ::GetStringObjectFlags(kind, name.c_str());
}

int32_t TQoAcctHost::GetObjectFlags(int32_t objectId) { return ::GetObjectFlags(objectId); }

int32_t TQoAcctHost::BrakkenLoggedIn(TUserRecord* rec) { return ::BrakkenLoggedIn(rec); }

int32_t TQoAcctHost::GetNode() { return ::GetNode(); }

// The old context goes first: a failed delete creates nothing new, and a failed creation comes
// when the old one is already gone. PerformLogin follows with LoginSystem when it returns to the
// system.
bool TQoAcctHost::RenewContext() {
  if (!BrakkenServerDeleteContext()) return false;
  return BrakkenServerCreateContext() != 0;
}

bool TQoAcctHost::LoginSystem() { return ::LoginSystem() != 0; }

int32_t TQoAcctHost::GetTotalUsers() { return ::GetTotalUsers(); }

bool TQoAcctHost::GetFirstUser(int32_t key, TUserRecord& rec, int32_t& position) {
  return ::GetFirstUser(key, &rec, &position) != 0;
}

bool TQoAcctHost::GetNextUser(int32_t key, TUserRecord& rec, int32_t& position) {
  return ::GetNextUser(key, &rec, &position) != 0;
}

bool TQoAcctHost::GetUserByName(const std::string& name, TUserRecord& rec, int32_t& position) {
  return ::GetUserByName(name.c_str(), &rec, &position) != 0;
}

bool TQoAcctHost::SearchUserByName(const std::string& text, TUserRecord& rec, int32_t& position) {
  return ::SearchUserByName(text.c_str(), &rec, &position) != 0;
}

bool TQoAcctHost::SearchUserByLastName(const std::string& text, TUserRecord& rec, int32_t& position) {
  return ::SearchUserByLastName(text.c_str(), &rec, &position) != 0;
}

bool TQoAcctHost::AddNewUser(TUserRecord& rec) { return ::AddNewUser(&rec) != 0; }

bool TQoAcctHost::UpdateUser(TUserRecord& rec) { return ::UpdateUser(&rec) != 0; }

bool TQoAcctHost::DeleteOtherUser(const TUserRecord& rec) { return ::DeleteOtherUser(&rec) != 0; }

bool TQoAcctHost::GetUserVariable(int32_t userId, const std::string& key, std::string& value) {
  // The zeroed extra byte keeps the text terminated when the host fills all 255. VALUE is
  // untouched on failure.
  char buf[kVariableSize + 1] = {};
  if (!::GetUserVariable(userId, kProfileSection, key.c_str(), "", buf, kVariableSize)) return false;
  value = FieldText(buf, kVariableSize);
  return true;
}

bool TQoAcctHost::SetUserVariable(int32_t userId, const std::string& key, const std::string& value) {
  return ::SetUserVariable(userId, kProfileSection, key.c_str(), value.c_str()) != 0;
}

int32_t TQoAcctHost::GetSecurityProfileCount() { return ::GetSecurityProfileCount(); }

// NAME changes only on success; AccessProfileChoices counts INDEX from 0.
bool TQoAcctHost::GetSecurityProfileName(int32_t index, std::string& name) {
  TSecurityProfile p{};
  if (!::GetSecurityProfileByIndex(index, &p)) return false;
  name = FieldText(p.Name, sizeof p.Name);
  return true;
}

int32_t TQoAcctHost::GetAccessProfileCount() { return ::GetAccessProfileCount(); }

bool TQoAcctHost::GetAccessProfileName(int32_t index, std::string& name) {
  char buf[24] = {};
  if (!::GetAccessProfileName(index, buf)) return false;
  name = FieldText(buf, sizeof buf);
  return true;
}

int32_t TQoAcctHost::GetLanguageCount() { return ::GetLanguageCount(); }

bool TQoAcctHost::GetLanguageName(int32_t index, std::string& name) {
  TLanguageInfo l{};
  if (!::GetLanguage(index, &l)) return false;
  name = FieldText(l.Name, sizeof l.Name);
  return true;
}

/*
 * Runs one user login against a host interface and a dialog interface. PerformLogin leads:
 * PrepareLogin fills the caller's record from registry presets and command-line switches, AskLogin
 * supplies what is missing, and then node allocation, name lookup and login follow in that order.
 * LoginRefusalText turns the host status of a refusal into a message. The thread's last error
 * carries that status between the steps, so it is saved before clean-up and set again afterwards.
 * Rights are read while the user is still logged in, before the context returns to the system.
 */
#include "libs/acctdlgs/loginflow.h"

#include <string.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/cmdlib.h"
#include "common/strlib.h"
#include "platform/lasterror.h"
#include "platform/registry.h"

namespace {

constexpr uint32_t kNoNodeFree = 0x20000003;
constexpr uint32_t kNoNodesAvailable = 0x20000024;
constexpr uint32_t kUserNotFound = 0x20000004;
constexpr uint32_t kIncorrectPassword = 0x20000005;
constexpr uint32_t kAlreadyLoggedIn = 0x2000000F;
constexpr uint32_t kUserAlreadyLoggedIn = 0x20000017;
constexpr uint32_t kAccountLockedOut = 0x2000001F;

constexpr size_t kNameChars = sizeof(TLoginData::UserName) - 1;  // 50
constexpr size_t kNumberedNameChars = 80;

// Overwrites a secret before its memory is given back.
void Wipe(std::string& s) {
  // explicit_bzero is used because a plain memset just before clear() could be optimised away as a
  // dead store.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

bool IsWholeNumber(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name of the N-th user in user-id order (the last when there are fewer);
// false when the host gives no first user. The walk's records go through the
// record's user-record field.
bool NumberedUserName(TAcctHost& Host, uint64_t N, TLoginData& Data, std::string& Name) {
  TUserRecord rec{};
  int32_t position = 0;
  if (!Host.GetFirstUser(0, rec, position)) return false;
  Data.UserRec = rec;
  // The first user counts as 1, so N = 3 makes two GetNextUser calls; UINT64_MAX simply runs until
  // one fails.
  for (uint64_t i = 1; i < N; ++i) {
    // A failed call's record is not used: the walk ends on the last user read.
    if (!Host.GetNextUser(0, rec, position)) break;
    Data.UserRec = rec;
  }
  Name = FieldText(Data.UserRec.User.Name, sizeof Data.UserRec.User.Name);
  return true;
}

}  // namespace

TLoginPresets ReadLoginPresets() {
  TLoginPresets p;
  plat::HKEY key;
  // Without the key both presets stay empty, and nothing was opened that needs closing.
  if (plat::RegOpenKey(plat::HKEY_CURRENT_USER, kLoginPresetKey, &key) != 0) return p;
  // A value that is missing or not text reads as empty.
  if (plat::RegGetString(key, "DefaultUserName", &p.UserName) != 0) p.UserName.clear();
  if (plat::RegGetString(key, "DefaultUserPassword", &p.Password) != 0) Wipe(p.Password);
  plat::RegCloseKey(key);
  return p;
}

void PrepareLogin(TLoginData& Data, bool KeepUser, TAcctHost& Host) {
  explicit_bzero(&Data, sizeof Data);
  Data.Size = kLoginDataSize;
  Data.KeepUserLogin = KeepUser ? 1 : 0;
  // Name and password stay empty here, so PerformLogin opens the dialog; /USER and /PWD are passed
  // over too.
  if (HasParam("/LOGIN")) return;

  TLoginPresets presets = ReadLoginPresets();
  std::string name = presets.UserName;
  uint8_t at = 0;
  if (FindParam("/USER", 0, at)) name = JoinParams(uint8_t(at + 1));
  // The mark goes before the number test, so "!12" also means the twelfth user.
  if (!name.empty() && (name[0] == '!' || name[0] == '*')) name = name.substr(1, kNumberedNameChars);
  if (IsWholeNumber(name)) {
    // Digits beyond what a count of users can reach all mean "the last user".
    const std::string digits = name.substr(name.find_first_not_of('0') == std::string::npos
                                               ? name.size()
                                               : name.find_first_not_of('0'));
    // "007" gives digits "7" and n = 7; "000" gives no digits and n = 0, which leaves the name
    // unchanged. Eighteen digits fit in 64 bits, so stoull cannot overflow.
    const uint64_t n = digits.empty() ? 0 : digits.size() > 18 ? UINT64_MAX : std::stoull(digits);
    std::string numbered;
    if (n >= 1 && NumberedUserName(Host, n, Data, numbered)) name = numbered;
  }

  std::string password = presets.Password;
  if (FindParam("/PWD", 0, at)) {
    Wipe(password);
    password = JoinParams(uint8_t(at + 1));
  }
  SetFieldText(Data.UserName, sizeof Data.UserName, name.substr(0, kNameChars));
  SetFieldText(Data.Password, sizeof Data.Password, password.substr(0, kNameChars));
  Wipe(password);
  Wipe(presets.Password);
}

std::string LoginRefusalText(uint32_t Status, const std::string& Name) {
  const std::string quoted = "\"" + Name + "\"";
  switch (Status) {
    case kNoNodeFree:
    case kNoNodesAvailable: return "No local nodes available for local login!";
    case kUserNotFound: return "Login User Name " + quoted + " Not found";
    case kIncorrectPassword: return "INCORRECT PASSWORD";
    case kAlreadyLoggedIn:
    case kUserAlreadyLoggedIn: return "USER " + quoted + " ALREADY LOGGED";
    case kAccountLockedOut: return "ACCOUNT LOCKED OUT.\r\rCAN NOT LOGIN AS THIS USER: " + quoted;
    default: return {};
  }
}

bool PerformLogin(const std::string& Title, TLoginData& Data, bool KeepUser, TAcctHost& Host, TLoginUi& Ui) {
  PrepareLogin(Data, KeepUser, Host);
  std::string name = FieldText(Data.UserName, sizeof Data.UserName);
  std::string password = FieldText(Data.Password, sizeof Data.Password);
  // The local copy is enough from here on, and the record's bytes are zero even if the dialog is
  // cancelled.
  explicit_bzero(Data.Password, sizeof Data.Password);
  if (name.empty() || password.empty()) {
    // An OK without a password counts as a cancel.
    if (!Ui.AskLogin(Title, name, password) || password.empty()) {
      Wipe(password);
      return false;
    }
  }

  Host.LogoutUser();  // nobody may be logged in: its refusal changes nothing
  name = StrUpCase(name.substr(0, kNameChars));
  std::string upper = StrUpCase(password.substr(0, kNameChars));
  Wipe(password);
  SetFieldText(Data.UserName, sizeof Data.UserName, name);
  // The && chain stops at the first failure, so the last error read next belongs to the step that
  // failed.
  const bool ok = Host.AllocateNode(0, 1, FieldText(Data.NodeText, sizeof Data.NodeText).c_str()) &&
                  Host.LookupName(name, Data.UserNameRec) &&
                  Host.LoginUser(Data.UserNameRec.UserId, upper, Data.UserRec);
  const uint32_t status = plat::GetLastError();
  Wipe(upper);
  explicit_bzero(Data.Password, sizeof Data.Password);

  if (!ok) {
    // A node taken for this attempt goes back with a fresh context; the
    // context stays logged out.
    if (Host.GetNode() > 0 && !Host.RenewContext()) Ui.HostError("LOGIN: the node of the failed login");
    // RenewContext may have changed the last error; HostError shows it, so the login's own status
    // is put back first.
    plat::SetLastError(status);
    Ui.Beep();
    const std::string text = LoginRefusalText(status, name);
    if (text.empty()) {
      Ui.HostError("LOGIN");
    } else {
      Ui.Message(text);
    }
    return false;
  }

  Data.MayEditUsers = Host.GetStringObjectFlags(kSysopEditorObjectKind, kSysopEditorObjectName) != 0 ? 1 : 0;
  Data.Right1B = Host.GetObjectFlags(kRightObject1B) != 0 ? 1 : 0;
  Data.Right0B = Host.GetObjectFlags(kRightObject0B) != 0 ? 1 : 0;
  if (KeepUser) return true;

  TUserRecord current{};
  bool back = true;
  // A system login also sets the flag but has user id 0, and then there is nobody to log out.
  // LoginSystem comes last because a renewed context is logged out.
  if (Host.BrakkenLoggedIn(&current) != 0 && current.User.UserId != 0) back = Host.LogoutUser();
  if (back && Host.GetNode() > 0) back = Host.RenewContext();
  if (back) back = Host.LoginSystem();
  explicit_bzero(&current, sizeof current);
  if (!back) {
    Ui.HostError("PostLogin");
    return false;
  }
  return true;
}

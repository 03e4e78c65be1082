// Login of a context: the system login and user logins by challenge and
// response. No password or secret travels in clear: the server hands out a
// challenge per context and the client answers with the MD5 of the challenge
// joined with the secret.
#include <unistd.h>

#include <cstring>
#include <string>

#include "hostclient/qopassword.h"
#include "hostclient/qosrvint.h"
#include "platform/lasterror.h"
#include "platform/names.h"
#include "platform/registry.h"

namespace qosrv {
namespace {

using qoproc::ArgRef;

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kIncorrectPassword = 0x20000005;
constexpr const char* kKey = "Software\\QDL\\Brakken";

// SystemPassword (text of at most 79 characters); empty when missing, longer
// or of another type. Without one, the response text of the computer name
// serves only when the operator opted in with SystemPasswordFromComputerName=1:
// a secret anyone can compute is never the silent default.
bool SystemSecret(std::string& secret) {
  secret.clear();
  plat::HKEY key;
  if (plat::RegOpenKey(plat::HKEY_CURRENT_USER, kKey, &key) != 0) {
    plat::SetLastError(kIncorrectPassword);
    return false;
  }
  std::string v;
  uint32_t type = 0;
  if (plat::RegGetValue(key, "SystemPassword", &type, &v) == 0 && type == plat::REG_SZ) {
    while (!v.empty() && v.back() == '\0') v.pop_back();
    if (v.size() <= 79) secret = v;
  }
  uint32_t optIn = 0;
  bool fallback = plat::RegGetDword(key, "SystemPasswordFromComputerName", &optIn) == 0 && optIn == 1;
  plat::RegCloseKey(key);
  if (secret.empty() && fallback) secret = qopw::Md5HexText(plat::ComputerName());
  if (secret.empty()) {
    plat::SetLastError(kIncorrectPassword);
    return false;
  }
  return true;
}

// A server on this machine (the local endpoint, or TCP to one of its
// addresses) must run as this user (or as root) before a response that proves
// our secret goes to it: another user's socket in our directory, or another
// user's program holding the host's port, is an impostor.
bool ServerTrusted() {
  std::shared_ptr<plat::rpc::Binding> b = CurrentBinding();
  if (!b || !b->PeerOnThisMachine()) return true;
  const int64_t uid = b->PeerUid();
  if (LocalServerUserAccepted(uid)) return true;
  ShowRefusal(nullptr, LocalServerRefusal(ConnectedServer(), uid).c_str());
  plat::SetLastError(kErrorAccessDenied);
  return false;
}

// The challenge of the calling thread's context; false with the status.
bool FetchChallenge(QoContext* ctx, std::string& challenge) {
  char buf[80] = {};
  ArgRef a[2];
  a[0].out = buf;
  a[1].i = int32_t(sizeof buf);
  uint32_t st = Call(15, &ctx->handle, {a[0], a[1]});
  if (st != 0) {
    plat::SetLastError(st);
    return false;
  }
  buf[sizeof buf - 1] = 0;
  challenge = buf;
  if (challenge.empty()) {  // a login without a challenge proves nothing
    plat::SetLastError(kIncorrectPassword);
    return false;
  }
  return true;
}

// One login attempt with procedure 19 or 20; returns the status.
uint32_t UserAttempt(QoContext* ctx, bool ex, int32_t userId, const std::string& response, int32_t value,
                     const char* text, TUserRecord* user) {
  ArgRef a[5];
  a[0].i = userId;
  a[1].in = response.c_str();
  if (!ex) {
    a[2].out = user;
    return Call(19, &ctx->handle, {a[0], a[1], a[2]});
  }
  a[2].i = value;
  a[3].in = text;
  a[4].out = user;
  return Call(20, &ctx->handle, {a[0], a[1], a[2], a[3], a[4]});
}

int32_t Login(bool ex, int32_t userId, const char* password, int32_t value, const char* text, TUserRecord* user) {
  QoContext* ctx = TakeContext();
  if (!ctx) return 0;
  if (ex && !text) {
    plat::SetLastError(plat::rpc::kRpcNullRefPointer);
    return 0;
  }
  if (!ServerTrusted()) return 0;
  TUserRecord own{};
  if (!user) user = &own;
  const std::string pw = password ? password : "";
  std::string response;
  if (qopw::IsResponseForm(pw)) {
    response = pw;
  } else {
    std::string challenge;
    if (!FetchChallenge(ctx, challenge)) return 0;
    response = qopw::Md5HexText(challenge + pw);
  }
  uint32_t st = UserAttempt(ctx, ex, userId, response, value, text, user);
  if (st == 0) return 1;
  if (st == kIncorrectPassword) {
    // The host's alternate form of the password as the caller gave it.
    std::string challenge;
    if (!FetchChallenge(ctx, challenge)) return 0;
    st = UserAttempt(ctx, ex, userId, qopw::Md5HexText(challenge + qopw::HashPassword14(pw)), value, text, user);
    if (st == 0) return 1;
  }
  plat::SetLastError(st);
  return 0;
}

}  // namespace

bool MakeSystemResponse(std::string& response) {
  std::string secret;
  if (!SystemSecret(secret)) return false;
  QoContext* ctx = TakeContext();
  if (!ctx) return false;
  if (!ServerTrusted()) return false;
  std::string challenge;
  if (!FetchChallenge(ctx, challenge)) return false;
  response = qopw::Md5HexText(challenge + secret);
  return true;
}

}  // namespace qosrv

using namespace qosrv;

extern "C" {

int32_t GetChallengeString(char* buffer, int32_t size) {
  ArgRef a[2];
  a[0].out = buffer;
  a[1].i = size;
  return CtxCall(15, {a[0], a[1]}) ? 1 : 0;
}

int32_t LoginSystem(void) {
  if (!TakeContext()) return 0;
  std::string response;
  if (!MakeSystemResponse(response)) return 0;
  ArgRef a;
  a.in = response.c_str();
  return CtxCall(16, {a}) ? 1 : 0;
}

int32_t LoginUser(int32_t userId, const char* password, TUserRecord* user) {
  return Login(false, userId, password, 0, nullptr, user);
}

int32_t LoginUserEx(int32_t userId, const char* password, int32_t value, const char* text, TUserRecord* user) {
  return Login(true, userId, password, value, text, user);
}

int32_t LogoutUser(void) { return CtxCall(21, {}) ? 1 : 0; }

int32_t BrakkenLoggedIn(TUserRecord* user) {
  TUserRecord own{};
  int32_t flag = 0;
  ArgRef a[2];
  a[0].out = user ? user : &own;
  a[1].out = &flag;
  return CtxCall(22, {a[0], a[1]}) ? flag : 0;
}

}  // extern "C"

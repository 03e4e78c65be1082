// Node and system services (procedures 10 to 24 without the logins) and the
// connection id of a context (procedure 45).
#include <cstring>
#include <string>

#include "hostclient/qosrvint.h"
#include "platform/lasterror.h"
#include "platform/names.h"

using namespace qosrv;
using qoproc::ArgRef;

namespace {

// A value export: the value on success, else 0 with the status.
int32_t CtxValue(uint16_t opnum) {
  // A failed call returns 0 whatever was written to v, so a caller cannot tell failure from a
  // genuine 0 by the result alone.
  int32_t v = 0;
  ArgRef a;
  a.out = &v;
  return CtxCall(opnum, {a}) ? v : 0;
}

// The argument holds only a pointer into name, so the string must outlive the call; the temporary
// that GetComputerConfig passes lives until its return expression ends.
int32_t ComputerConfig(const std::string& name, TComputerConfig* record) {
  ArgRef a[2];
  a[0].in = name.c_str();
  a[1].out = record;
  return FreeCall(14, {a[0], a[1]}) ? 1 : 0;
}

}  // namespace

extern "C" {

int32_t GetNode(void) { return CtxValue(10); }

int32_t SetNodeStatus(int32_t status) {
  ArgRef a;
  a.i = status;
  return CtxCall(11, {a}) ? 1 : 0;
}

int32_t GetMakebrak(TMakebrak* record) {
  ArgRef a;
  a.out = record;
  return FreeCall(13, {a}) ? 1 : 0;
}

int32_t GetComputerConfig(TComputerConfig* record) { return ComputerConfig(plat::ComputerName(), record); }

int32_t GetComputerConfigEx(const char* computerName, TComputerConfig* record) {
  // Null becomes the empty name, which passes the length check and goes out in the call.
  std::string name = computerName ? computerName : "";
  // Counted in bytes without the terminator: 15 pass, 16 fail here before any call is made.
  if (name.size() > 15) {
    plat::SetLastError(qoproc::kErrorInvalidParameter);
    return 0;
  }
  return ComputerConfig(name, record);
}

int32_t LookupName(const char* name, TUserNameRec* record) {
  ArgRef a[2];
  a[0].in = name;
  a[1].out = record;
  return CtxCall(17, {a[0], a[1]}) ? 1 : 0;
}

int32_t AllocateNode(int32_t node, int32_t value, const char* text) {
  // Slots follow the parameter order, with integers in i and the text pointer in in.
  ArgRef a[3];
  a[0].i = node;
  a[1].i = value;
  a[2].in = text;
  return CtxCall(18, {a[0], a[1], a[2]}) ? 1 : 0;
}

// Repeats the pattern of CtxValue because that helper goes through CtxCall, while this procedure
// uses FreeCall.
int32_t GetUsersOnline(void) {
  int32_t v = 0;
  ArgRef a;
  a.out = &v;
  return FreeCall(23, {a}) ? v : 0;
}

int32_t GetProfileObjectFlags(const char* profile, int32_t objectId) {
  // As with CtxValue, 0 means either no flags set or a failed call.
  int32_t v = 0;
  ArgRef a[3];
  a[0].in = profile;
  a[1].i = objectId;
  a[2].out = &v;
  return FreeCall(24, {a[0], a[1], a[2]}) ? v : 0;
}

int32_t GetConnectionId(void) { return CtxValue(45); }

}  // extern "C"

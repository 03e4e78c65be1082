// Stand-ins of libacctdlgs.so for the binding's tests, each built under the same
// file name in a directory of its own: STANDIN_NOPERFORM lacks PerformUserLogin;
// STANDIN_REFUSING has every export, and PerformUserLogin refuses (as the library
// does after a cancelled dialog). Each call is counted in the login record's
// reserved bytes, so that a test sees the export ran.
#include <cstdint>

#include "libs/acctdlgs/logintyp.h"

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

STANDIN_EXPORT void PrepareLoginData(TLoginData*, uint8_t) {}
STANDIN_EXPORT uint8_t SelectUserAccess(uint8_t* name, int32_t) {
  if (name) name[0] = 0;
  return 0;
}
STANDIN_EXPORT uint8_t UserDatabaseViewer(void) { return 0; }
STANDIN_EXPORT uint8_t UserDatabaseEditor(TUserRecord*) { return 0; }
#ifdef STANDIN_REFUSING
STANDIN_EXPORT uint8_t PerformUserLogin(const void*, TLoginData* login, uint8_t) {
  if (login) ++login->Reserved1225[0];
  return 0;
}
#endif

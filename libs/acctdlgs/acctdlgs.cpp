// libacctdlgs.so: the account dialogs (user login, access profile pick, user list
// and user editor) on the caller's host context. C exports; short strings and
// records by address, Booleans as bytes. The library keeps no state between calls
// and makes every window inside the export that shows it, so that its callers
// can load it for one call and unload it again (acctdlglib). In a process without
// a QApplication the exports that need a window answer false; PrepareLoginData,
// and a PerformUserLogin whose presets are complete, work there too.
#include <cstdio>
#include <exception>

#include "common/cmdlib.h"
#include "common/strlib.h"
#include "common/win32lib.h"
#include "libs/acctdlgs/accthost.h"
#include "libs/acctdlgs/edituser.h"
#include "libs/acctdlgs/loginflow.h"
#include "libs/acctdlgs/selectaccess.h"
#include "libs/acctdlgs/ulist.h"
#include "libs/acctdlgs/usrlogin.h"
#include "startup/qoentry.h"

#define ACCTDLGS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// An export never lets an exception reach its C caller: it says what failed and
// answers false.
template <class F>
uint8_t Guarded(const char* Export, F&& Body) {
  try {
    return Body() ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", Export, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: failed with an unknown exception\n", Export);
  }
  std::fflush(stderr);
  return 0;
}

// At load: the calling program's switches are read (a "/PWD" value is then taken
// out of the argument memory that every local user can list), and the host
// library's optional entry points are bound. glibc hands a library's constructors
// the program's argc and argv, also when it is loaded by dlopen.
__attribute__((constructor)) void OnLibraryLoad(int argc, char** argv, char**) {
  if (argv) {
    CmdLineInit(argc, argv);
    ConcealSwitchValues("/PWD", argc, argv);
  }
  qoentry::EntryPoints();
  // The process-snapshot functions are bound only where the system is not NT.
  if (!IsWindowsNT()) BindToolHelpApi();
}

}  // namespace

ACCTDLGS_EXPORT void PrepareLoginData(TLoginData* login, uint8_t keepUser) {
  if (!login) return;
  Guarded("PrepareLoginData", [&] {
    TQoAcctHost host;
    PrepareLogin(*login, keepUser != 0, host);
    return true;
  });
}

ACCTDLGS_EXPORT uint8_t PerformUserLogin(const ShortStr<255>* title, TLoginData* login, uint8_t keepUser) {
  if (!login) return 0;
  return Guarded("PerformUserLogin", [&] {
    TQoAcctHost host;
    TQtLoginUi ui;
    return PerformLogin(title ? title->str() : std::string(), *login, keepUser != 0, host, ui);
  });
}

ACCTDLGS_EXPORT uint8_t SelectUserAccess(uint8_t* name, int32_t capacity) {
  if (!name) return 0;
  name[0] = 0;
  return Guarded("SelectUserAccess", [&] {
    TQoAcctHost host;
    std::string chosen;
    if (!PickSecondarySecurity(host, chosen)) return false;
    const size_t cap = capacity <= 0 ? 0 : capacity > 255 ? 255 : size_t(capacity);
    if (chosen.size() > cap) chosen.resize(cap);
    name[0] = uint8_t(chosen.size());
    for (size_t i = 0; i < chosen.size(); ++i) name[1 + i] = uint8_t(chosen[i]);
    return !chosen.empty();
  });
}

ACCTDLGS_EXPORT uint8_t UserDatabaseViewer(void) {
  return Guarded("UserDatabaseViewer", [] {
    TQoAcctHost host;
    return RunUserList(host);
  });
}

ACCTDLGS_EXPORT uint8_t UserDatabaseEditor(TUserRecord* user) {
  if (!user) return 0;
  return Guarded("UserDatabaseEditor", [&] {
    TQoAcctHost host;
    return RunUserEditor(host, *user);
  });
}

// acctdlglib: binds the account dialogs library (libacctdlgs.so) at run time, for
// each use: a Call... function loads the library by name, calls one export and
// unloads it again. KZTOOLS calls it for its user login and the user editor of
// the mail reader; the library links it too, for its user list's editor.
//
// The library is looked for beside the program, then in the configured library
// directory (KZ_LIB_DIR), never in the current directory. A library the process
// already holds (dlopen with RTLD_NOLOAD, by its name) is used as it is and stays
// loaded after the call. Errors a caller reads after a false result
// (GetAcctDlgsError): 0 the library ran and refused (it said why itself); 1157
// its file is missing; 193 it cannot be loaded; 127 an export is missing (the
// library then stays loaded, and the next call uses it again). AcctDlgsErrorText
// gives the caller's message for the error.
//
// Typical use (KZTOOLS' Editor command):
//   if (!CallPerformUserLogin("Tarnhaven Login", login, true)) {
//     DefaultBeep();
//     if (std::string m = AcctDlgsErrorText(GetAcctDlgsError()); !m.empty()) ShowMessage(m);
//   }
#pragma once
#include <cstdint>
#include <string>

#include "common/strlib.h"
#include "hostclient/qorecords.h"
#include "libs/acctdlgs/logintyp.h"

// The exports of libacctdlgs.so: C linkage, short strings and records by
// address, Booleans as bytes (0 false).
extern "C" {
typedef void (*TPrepareLoginDataFn)(TLoginData* login, uint8_t keepUser);
typedef uint8_t (*TPerformUserLoginFn)(const ShortStr<255>* title, TLoginData* login, uint8_t keepUser);
// NAME: a short string with room for CAPACITY characters (at most 255).
typedef uint8_t (*TSelectUserAccessFn)(uint8_t* name, int32_t capacity);
typedef uint8_t (*TUserDatabaseViewerFn)(void);
typedef uint8_t (*TUserDatabaseEditorFn)(TUserRecord* user);
}

// Clears the last error; true at once when the library is held. Otherwise takes
// the process's copy (loaded by others) or loads it, and looks the five exports
// up; true when the library is held, with last error 0, or 127 when an export is
// missing. False with 1157 (file missing) or 193 (not loadable).
bool LoadAcctDialogs();
// Clears the last error and gives the library back; the handle is dropped when
// that succeeded. Answers false.
bool UnloadAcctDialogs();
// After a call: unloads a library this unit loaded itself; one the process held
// before stays loaded (only this unit's reference goes back, false). Nothing is
// unloaded while a call into the library runs. True when no library is held.
bool ReleaseAcctDialogs();
bool AcctDlgsLoaded();
void* GetAcctDlgsHandle();
int32_t GetAcctDlgsError();
// The loader's own words about the last failed load ("" when none).
std::string AcctDlgsLoaderMessage();
// "libacctdlgs.so".
std::string AcctDlgsFileName();
// The caller's message for a last error: "" for 0, "DLL NOT FOUND: libacctdlgs.so"
// for 1157, "DLL libacctdlgs.so LOAD ERROR " and the number for any other.
std::string AcctDlgsErrorText(int32_t error);

// Load, the export, release; false without calling when the library or the
// export is missing (see GetAcctDlgsError), else the export's answer.
bool CallUserDatabaseEditor(TUserRecord& user);
bool CallPerformUserLogin(const std::string& title, TLoginData& login, bool keepUser);
bool CallUserDatabaseViewer();
// NAME gets the chosen access profile cut to CAPACITY (1..255), empty when none.
bool CallSelectUserAccess(std::string& name, int32_t capacity);

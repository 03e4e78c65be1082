// The user login of the account dialogs, without windows: the login record is
// prepared from the presets and the command line, the user is logged in on the
// caller's host context, and (unless the caller keeps the user's login) the
// context goes back to the system login. The dialogs and boxes it needs come
// through TLoginUi, the host through TAcctHost, so that tests drive it with fakes.
//
// Presets: HKEY_CURRENT_USER "Software\QDL\Brakken\Qolocal", text values
// "DefaultUserName" and "DefaultUserPassword" (missing values read as empty; the
// registry files are the user's own, mode 0600). Switches of the calling program
// (read through cmdlib): "/LOGIN" (no presets), "/USER" name, "/PWD" password.
#pragma once
#include <cstdint>
#include <string>

#include "libs/acctdlgs/accthost.h"
#include "libs/acctdlgs/logintyp.h"

// The registry key of the presets, below HKEY_CURRENT_USER.
constexpr const char* kLoginPresetKey = "Software\\QDL\\Brakken\\Qolocal";

struct TLoginPresets {
  std::string UserName;
  std::string Password;
};
TLoginPresets ReadLoginPresets();

// Clears DATA, stamps it and sets the keep flag; then, unless "/LOGIN" is given,
// the name (preset, "/USER"; a leading "!" or "*" dropped; a number N of 1 or more
// is the name of the N-th user by id, of the last one when there are fewer) and
// the password (preset, "/PWD"), each cut to 50 characters.
void PrepareLogin(TLoginData& Data, bool KeepUser, TAcctHost& Host);

// What the login shows. HostError shows the host error box for the thread's
// last error (ShowHostApiError).
class TLoginUi {
 public:
  virtual ~TLoginUi() = default;
  // The login dialog with the title and the prepared values; true with the typed
  // values when it closed with OK and a password, false when cancelled.
  virtual bool AskLogin(const std::string& Title, std::string& Name, std::string& Password) = 0;
  virtual void Beep() = 0;
  virtual void Message(const std::string& Text) = 0;
  virtual void HostError(const std::string& Context) = 0;
};

// PrepareLogin, the dialog when the name or the password is missing, then the
// login: a free local node, the name looked up, the user logged in, the three
// rights read. The password bytes of DATA are zero afterwards, whatever the
// outcome. A refusal beeps and shows its message (LoginRefusalText, else the
// host error box "LOGIN"); a node the attempt took is given back with a fresh
// context, so that failed attempts never use up the local nodes. True when the
// user was logged in and, unless kept, the system login restored ("PostLogin"
// names a failure of that).
bool PerformLogin(const std::string& Title, TLoginData& Data, bool KeepUser, TAcctHost& Host, TLoginUi& Ui);

// The message of a refused login for the host status, with the upper-cased name;
// empty for a status that has none (the host error box shows it).
std::string LoginRefusalText(uint32_t Status, const std::string& Name);

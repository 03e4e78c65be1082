/*
 * Turns a failed host call's status code into a text and shows it in a message box. The text
 * functions are separate from the showing ones and need no window.
 */
#include "gui/qoerrapi.h"

#include <cstdio>

#include <QApplication>
#include <QCursor>

#include "common/qoserror.h"
#include "gui/asklib.h"
#include "platform/lasterror.h"

namespace {

constexpr uint32_t kIncorrectPassword = 0x20000005;

// False both without an application object and with one that is not a QApplication; cursor and
// beep calls are skipped then.
bool HaveGui() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

// The arrow while the box is up; the caller's cursor again afterwards, however the
// box ends.
class ArrowCursor {
 public:
  // The answer is kept in on_, so that the destructor restores exactly what was set.
  ArrowCursor() : on_(HaveGui()) {
    if (on_) QApplication::setOverrideCursor(Qt::ArrowCursor);
  }
  ~ArrowCursor() {
    if (on_) QApplication::restoreOverrideCursor();
  }
  // A copy would restore the cursor a second time.
  ArrowCursor(const ArrowCursor&) = delete;
  ArrowCursor& operator=(const ArrowCursor&) = delete;

 private:
  bool on_;
};

}  // namespace

std::string HostLoginErrorText(uint32_t ErrorCode) {
  const char* hint =
      ErrorCode == kIncorrectPassword ? "Check System Password" : "Check to see if QOSERVER is loaded";
  char field[16];
  // Padded with blanks to 8 places: code 5 gives seven blanks and "5".
  std::snprintf(field, sizeof field, "%8X", ErrorCode);
  return std::string("Brakkn! Server Login Failure.") + "\r\r" + "Server Error (" + field + ") " +
         HostErrorText(ErrorCode) + "\r\r" + hint;
}

std::string HostApiErrorText(const std::string& Context, uint32_t ErrorCode) {
  char code[24];
  // Padded with zeros to 12 places: code 5 gives "000000000005".
  std::snprintf(code, sizeof code, "%012X", ErrorCode);
  return Context + ", Error: (" + code + ") " + HostErrorText(ErrorCode);
}

void ShowHostLoginError(uint32_t ErrorCode) {
  if (HaveGui()) DefaultBeep();
  ShowMessage(HostLoginErrorText(ErrorCode));
}

void ShowHostApiError(const std::string& Context) {
  const uint32_t err = plat::GetLastError();  // before anything can change it
  ArrowCursor arrow;
  ShowMessage(HostApiErrorText(Context, err));
}

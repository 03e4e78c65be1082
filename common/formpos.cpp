/*
 * Keeps a form's place as one registry string of five decimal numbers and reads it back. Restoring
 * overwrites the caller's place number by number, then fits it to the screen unless a stored state
 * of 1 or 2 was applied. Numbers missing from the string leave the caller's values standing, so
 * the place must be filled in before the call.
 */
#include "common/formpos.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "platform/errors.h"
#include "platform/registry.h"

namespace {

constexpr const char* kValueName = "WindowPosition";

std::optional<int> WordNumber(const std::string& word) {
  if (word.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long v = strtol(word.c_str(), &end, 10);
  // A word must be a number to its last character, so "12x" is refused; the range test guards the
  // cast where long is wider than int.
  if (*end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

std::string FormPositionText(const TFormPlace& Place) {
  char buf[80];
  snprintf(buf, sizeof buf, "%d %d %d %d %d", Place.Top, Place.Left, Place.Width, Place.Height,
           Place.WindowState);
  return buf;
}

// Size is cut before position, so the shifted Left or Top cannot fall below 0: at screen width
// 800, Left 700 with Width 900 becomes Width 800, Left 0.
void FitFormToScreen(TFormPlace& Place, int ScreenWidth, int ScreenHeight) {
  if (Place.Width > ScreenWidth) Place.Width = ScreenWidth;
  if (Place.Left + Place.Width > ScreenWidth) Place.Left = ScreenWidth - Place.Width;
  if (Place.Height > ScreenHeight) Place.Height = ScreenHeight;
  if (Place.Top + Place.Height > ScreenHeight) Place.Top = ScreenHeight - Place.Height;
}

bool ApplyFormPosition(const std::string& Stored, TFormPlace& Place, int ScreenWidth, int ScreenHeight,
                       bool SystemPlaced) {
  bool stateApplied = false;
  if (!Stored.empty()) {
    std::istringstream in(Stored);
    std::string word;
    int* fields[4] = {&Place.Top, &Place.Left, &Place.Width, &Place.Height};
    for (int i = 0; i < 5 && in >> word; ++i) {
      std::optional<int> n = WordNumber(word);
      // A refused word still uses up its position, so the numbers after it reach their own fields.
      if (!n) continue;
      if (i < 4) {
        *fields[i] = *n;
      } else if (*n >= 0 && *n <= 2) {  // -1 means "leave it"; other numbers name no state
        Place.WindowState = *n;
        // State 0 is taken over but leaves the flag false, so that form is still fitted.
        stateApplied = *n >= 1;
      }
    }
  } else if (SystemPlaced) {
    Place.Top = 0;
    Place.Left = 0;
  }
  if (!stateApplied) FitFormToScreen(Place, ScreenWidth, ScreenHeight);
  // True means only that some text was stored, even if no word of it was usable.
  return !Stored.empty();
}

bool RestoreFormPosition(const std::string& SubKey, TFormPlace& Place, int ScreenWidth, int ScreenHeight,
                         bool SystemPlaced) {
  if (SubKey.empty()) return false;
  // A missing key or value means nothing is stored; any other failure (an unreadable
  // registry, a value of another type) leaves the form as it is.
  std::string stored;
  plat::RegKey key;
  uint32_t rc = key.Open(plat::HKEY_LOCAL_MACHINE, std::string(kProductKey) + "\\" + SubKey);
  if (rc == 0) rc = plat::RegGetString(key.Handle(), kValueName, &stored);
  if (rc != 0 && rc != plat::ERROR_FILE_NOT_FOUND) return false;
  return ApplyFormPosition(stored, Place, ScreenWidth, ScreenHeight, SystemPlaced);
}

bool SaveFormPosition(const std::string& SubKey, const TFormPlace& Place) {
  if (SubKey.empty()) return false;
  plat::RegKey key;
  if (key.Create(plat::HKEY_LOCAL_MACHINE, std::string(kProductKey) + "\\" + SubKey) != 0) return false;
  return plat::RegSetString(key.Handle(), kValueName, FormPositionText(Place)) == 0;
}

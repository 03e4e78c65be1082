// Window positions kept in the registry between runs: the value "WindowPosition"
// ("top left width height state") under HKEY_LOCAL_MACHINE
// "Software\Quillbrook\Vantorim Ravelo\<SubKey>". This is the part without a display:
// the GUI programs read their form's place into a TFormPlace, let these routines
// change it, and apply it to the form.
#pragma once
#include <string>

inline constexpr const char* kProductKey = "Software\\Quillbrook\\Vantorim Ravelo";

struct TFormPlace {
  int Top = 0;
  int Left = 0;
  int Width = 0;
  int Height = 0;
  int WindowState = 0;  // 0 normal, 1 minimised, 2 maximised
};

// "%d %d %d %d %d" of Top, Left, Width, Height, WindowState.
std::string FormPositionText(const TFormPlace& Place);

// Applies a stored value (empty: none stored) to Place: each of the first four words
// that is a number replaces its field, a fifth word 0, 1 or 2 sets the state. With
// nothing stored a form that the system places (SystemPlaced) goes to top 0, left 0.
// Unless a stored state of 1 or more was applied, the form is fitted to the screen:
// no wider or higher than the screen and moved back so that it ends at its right and
// bottom edges. Answers whether a value was stored.
bool ApplyFormPosition(const std::string& Stored, TFormPlace& Place, int ScreenWidth, int ScreenHeight,
                       bool SystemPlaced);

// Fits a place into a screen (the last step of ApplyFormPosition).
void FitFormToScreen(TFormPlace& Place, int ScreenWidth, int ScreenHeight);

// Reads the stored value of SubKey and applies it as ApplyFormPosition does (a missing
// key or value counts as nothing stored). A registry that cannot be read, or a value
// that is not a text, leaves Place as it is. False when SubKey is empty or nothing
// was stored.
bool RestoreFormPosition(const std::string& SubKey, TFormPlace& Place, int ScreenWidth, int ScreenHeight,
                         bool SystemPlaced);

// Writes Place as "WindowPosition" of SubKey, creating the key when missing. False
// when SubKey is empty or the registry could not be written.
bool SaveFormPosition(const std::string& SubKey, const TFormPlace& Place);

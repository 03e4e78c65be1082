// AskLib: modal message boxes that keep the program's other windows disabled while
// they are up and give the focus back to the window that had it. Flags are the
// Windows MB_ values the suite passes; the answer is the IDOK..IDNO of the button.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t {
  MB_OK = 0x0,
  MB_OKCANCEL = 0x1,
  MB_ABORTRETRYIGNORE = 0x2,
  MB_YESNOCANCEL = 0x3,
  MB_YESNO = 0x4,
  MB_RETRYCANCEL = 0x5,
  MB_ICONHAND = 0x10,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONEXCLAMATION = 0x30,
  MB_ICONWARNING = 0x30,
  MB_ICONASTERISK = 0x40,
  MB_ICONINFORMATION = 0x40,
  MB_DEFBUTTON2 = 0x100,
  MB_DEFBUTTON3 = 0x200,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

// The run time's standard captions.
inline constexpr const char* kConfirmCaption = "Confirm";
inline constexpr const char* kWarningCaption = "Warning";
inline constexpr const char* kErrorCaption = "Error";
inline constexpr const char* kInformationCaption = "Information";

// Texts are the suite's bytes (shown as Windows-1252). A process without a
// QApplication writes "Caption: Text" on standard error and answers the default button.
int AskMessageBox(const std::string& Caption, const std::string& Text, uint32_t Flags);
// A box whose buttons no MB_ combination gives (a warning with OK and Ignore):
// Buttons are IDOK, IDCANCEL ... in the order shown; the answer is the ID of the
// button pressed (Buttons[DefaultIndex] for the default).
int AskMessageButtons(const std::string& Caption, const std::string& Text, uint32_t IconFlags,
                      const std::vector<int>& Buttons, int DefaultIndex = 0);
bool AskYesNo(const std::string& Text);
bool AskWarningYesNo(const std::string& Text);
// Yes, No and Cancel with the question icon under "Confirm": IDYES (6), IDNO (7),
// and IDCANCEL (2) for Cancel or a window closed without a button.
int AskYesNoCancel(const std::string& Text);
void ShowErrorBox(const std::string& Text);
void ShowInfoBox(const std::string& Text);
// ShowMessage of the run time: the text with an OK button, captioned with the
// application's title.
void ShowMessage(const std::string& Text);
// The window programs' start: what the configuration unit tells the operator
// about the system and configured directories (a directory that cannot be
// made, one not defined) comes as an error box captioned "KZ System Directory"
// instead of a line on standard error, which nobody sees at a desktop.
void ShowConfigMessagesInBoxes();

// The modal input box: Caption, Prompt above one line of text that starts as Text.
// True with Text as typed when closed with OK; false with Text unchanged on Cancel
// or close. A process without a QApplication writes "Caption: Prompt" on standard
// error and answers false. Under the test seams the answer "OK=value" types value.
bool AskInputText(const std::string& Caption, const std::string& Prompt, std::string& Text);

// The system's default beep (a refused key, a refused command); logged as
// "(beep)" under the test seams.
void DefaultBeep();

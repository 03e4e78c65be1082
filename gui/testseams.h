// The test seams of every modal window of gui/, read from the environment only:
//   KZ_TEST_DIALOGS=FILE  each modal window appends "caption | text | answer" to FILE,
//                          and every beep a line "(beep)";
//   KZ_TEST_ANSWERS=A,B,.. each modal window takes the next answer named there (a
//                          button's name as shown, without '&'), else its default;
//                          a window that hands back a value (input box, file,
//                          colour dialog) takes "OK=value" ("OK" alone keeps the
//                          value it shows);
//   KZ_TEST_SHOTS=DIR      PNGs of modal windows before they are answered, and of main
//                          windows when ready and when closed;
//   KZ_TEST_FIELDS=N=V;..  before a modal window is answered, its text field whose
//                          object name is N (line or multi-line edit) is set to V
//                          ("\n" in V is a line break);
//   KZ_TEST_CLICKS=A,B,..  once a program's main window is ready, its buttons or menu
//                          items named there (as shown, without '&') are clicked in
//                          that order.
// With KZ_TEST_DIALOGS or KZ_TEST_ANSWERS set a modal window is shown, photographed,
// answered and closed without waiting for a person; nothing else changes.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QDialog;
class QWidget;

// One way of closing a modal window: the button's name and the result it gives.
struct TModalAnswer {
  std::string Name;
  int Result;
};

// True when modal windows are answered by the seams.
bool TestAnswersActive();
// The next answer of KZ_TEST_ANSWERS (empty when the list is used up or not set). The
// list is read again from its start whenever the variable's value changes.
std::string NextTestAnswer();
// Appends "caption | text | answer" to KZ_TEST_DIALOGS when set; line breaks in the
// text are written as "\n" so that each window stays one line.
void LogTestDialog(const std::string& Caption, const std::string& Text, const std::string& Answer);
// Saves a PNG of the widget as DIR/<name>.png (name made safe; a number is added when
// the file exists) when KZ_TEST_SHOTS is set. Answers the path written, or empty.
std::string SaveTestShot(QWidget* Widget, const std::string& Name);

// Sets the fields of KZ_TEST_FIELDS that WIDGET holds; the number set.
int FillTestFields(QWidget* Widget);

// Runs a modal window: exec() for a person; under the seams shown, photographed,
// answered by name (or with Answers[DefaultIndex]) and logged. The result of the
// answer given; Text is what the log shows of the window.
int ExecModal(QDialog& Dialog, const std::string& Caption, const std::string& Text,
              const std::vector<TModalAnswer>& Answers, int DefaultIndex);
// The same for a window whose logged text is what was typed into it: Text is
// asked once the fields are filled, as the window is answered.
int ExecModal(QDialog& Dialog, const std::string& Caption, const std::function<std::string()>& Text,
              const std::vector<TModalAnswer>& Answers, int DefaultIndex);

// As ExecModal for a window that hands back a value: an answer written
// "Name=value" picks the button Name and sets *Value to the value; an answer
// without "=" (or a person's answer) leaves *Value empty, and the window's own
// value stands.
int ExecModalValue(QDialog& Dialog, const std::string& Caption, const std::string& Text,
                   const std::vector<TModalAnswer>& Answers, int DefaultIndex, std::optional<std::string>* Value);

// Appends "(beep)" to KZ_TEST_DIALOGS when set.
void LogTestBeep();

// Clicks the buttons (or else the menu items) of WINDOW that KZ_TEST_CLICKS names,
// one after the other, once the event loop runs; a name no button or item of the
// window carries is written to standard error and passed over. Nothing happens
// when the variable is not set.
void RunTestClicks(QWidget* Window);

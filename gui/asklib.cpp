/*
 * Shows modal message and input boxes and returns the answer as a Windows button ID or as text.
 * AskMessageBox splits its flags into a button list, an icon and a default index, and
 * AskMessageButtons builds the box from these; the shorter helpers all go through AskMessageBox.
 * Boxes run through ExecModal or ExecModalValue, where the test seams can supply the answer, and
 * afterwards the previously active window is activated again. Without a QApplication no widget is
 * made and the prompt goes to standard error.
 */
#include "gui/asklib.h"

#include <cstdio>
#include <optional>
#include <vector>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/cfglib.h"
#include "gui/cp1252.h"
#include "gui/testseams.h"

namespace {

// One button under its three identities: the name that test answers use, the ID callers get back,
// and the Qt button that is shown.
struct Button {
  const char* name;
  int id;
  QMessageBox::StandardButton std;
};

const Button kButtons[] = {
    {"OK", IDOK, QMessageBox::Ok},          {"Cancel", IDCANCEL, QMessageBox::Cancel},
    {"Abort", IDABORT, QMessageBox::Abort}, {"Retry", IDRETRY, QMessageBox::Retry},
    {"Ignore", IDIGNORE, QMessageBox::Ignore}, {"Yes", IDYES, QMessageBox::Yes},
    {"No", IDNO, QMessageBox::No},
};

// An ID outside the table becomes OK, so a box never lacks a button it was asked for.
Button ButtonOf(int id) {
  for (const Button& b : kButtons)
    if (b.id == id) return b;
  return kButtons[0];
}

std::vector<int> ButtonsOf(uint32_t flags) {
  // The low four bits are one number, not separate flags: 0x24 gives 4, Yes and No. The order of
  // each list is also what the default index counts.
  switch (flags & 0xF) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    default: return {IDOK};
  }
}

QMessageBox::Icon IconOf(uint32_t flags) {
  // Again a number, not a set of bits: 0x30 is the exclamation icon, not 0x10 and 0x20 together.
  switch (flags & 0xF0) {
    case MB_ICONHAND: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONEXCLAMATION: return QMessageBox::Warning;
    case MB_ICONASTERISK: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

}  // namespace

int AskMessageButtons(const std::string& Caption, const std::string& Text, uint32_t IconFlags,
                      const std::vector<int>& ButtonIds, int DefaultIndex) {
  std::vector<Button> buttons;
  for (int id : ButtonIds) buttons.push_back(ButtonOf(id));
  if (buttons.empty()) buttons.push_back(ButtonOf(IDOK));
  // An index outside the list falls back to the first button: MB_DEFBUTTON3 with Yes and No asks
  // for index 2 and gets Yes.
  size_t def = DefaultIndex >= 0 && size_t(DefaultIndex) < buttons.size() ? size_t(DefaultIndex) : 0;
  // A plain QCoreApplication is not enough, since widgets need a QApplication; hence the cast.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    std::fprintf(stderr, "%s: %s\n", Caption.c_str(), Text.c_str());
    std::fflush(stderr);
    return buttons[def].id;
  }
  // QPointer turns null if that window is destroyed while the box is up, which the check before
  // activateWindow() relies on.
  QPointer<QWidget> before = QApplication::activeWindow();
  QMessageBox box(IconOf(IconFlags), Cp1252ToQString(Caption), Cp1252ToQString(Text), QMessageBox::NoButton, before);
  box.setWindowModality(Qt::ApplicationModal);
  std::vector<TModalAnswer> answers;
  for (size_t i = 0; i < buttons.size(); ++i) {
    QPushButton* p = box.addButton(buttons[i].std);
    if (i == def) box.setDefaultButton(p);
    answers.push_back({buttons[i].name, buttons[i].id});
  }
  int r = ExecModal(box, Caption, Text, answers, int(def));
  // A test answer is already one of our IDs. Mapping it again would match no Qt button and turn
  // IDYES into IDCANCEL.
  if (!TestAnswersActive()) {
    // exec() of a box with standard buttons gives the StandardButton; map it back.
    int id = buttons.size() == 1 && buttons[0].id == IDOK ? IDOK : IDCANCEL;  // closed without a button
    for (const Button& b : buttons)
      if (r == b.std) id = b.id;
    r = id;
  }
  if (before) before->activateWindow();
  return r;
}

int AskMessageBox(const std::string& Caption, const std::string& Text, uint32_t Flags) {
  // If both default bits are set, the third button wins.
  const int def = (Flags & MB_DEFBUTTON3) ? 2 : (Flags & MB_DEFBUTTON2) ? 1 : 0;
  return AskMessageButtons(Caption, Text, Flags & 0xF0, ButtonsOf(Flags), def);
}

// Only IDYES counts as yes, so closing the window means no. Without a QApplication the default
// button answers, which here is Yes.
bool AskYesNo(const std::string& Text) { return AskMessageBox(kConfirmCaption, Text, MB_YESNO | MB_ICONQUESTION) == IDYES; }

bool AskWarningYesNo(const std::string& Text) {
  return AskMessageBox(kWarningCaption, Text, MB_YESNO | MB_ICONQUESTION) == IDYES;
}

int AskYesNoCancel(const std::string& Text) {
  const int r = AskMessageBox(kConfirmCaption, Text, MB_YESNOCANCEL | MB_ICONQUESTION);
  return r == IDYES || r == IDNO ? r : IDCANCEL;
}

void ShowErrorBox(const std::string& Text) { AskMessageBox(kErrorCaption, Text, MB_OK | MB_ICONERROR); }

void ShowInfoBox(const std::string& Text) { AskMessageBox(kInformationCaption, Text, MB_OK | MB_ICONINFORMATION); }

void ShowMessage(const std::string& Text) {
  AskMessageBox(QApplication::applicationName().toStdString(), Text, MB_OK);
}

void ShowConfigMessagesInBoxes() {
  SetConfigMessageHook([](const std::string& text) { AskMessageBox("KZ System Directory", text, MB_OK | MB_ICONERROR); });
}

bool AskInputText(const std::string& Caption, const std::string& Prompt, std::string& Text) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    std::fprintf(stderr, "%s: %s (no display to answer on)\n", Caption.c_str(), Prompt.c_str());
    std::fflush(stderr);
    return false;
  }
  QPointer<QWidget> before = QApplication::activeWindow();
  QDialog box(before);
  box.setWindowTitle(Cp1252ToQString(Caption));
  box.setWindowModality(Qt::ApplicationModal);
  auto* label = new QLabel(Cp1252ToQString(Prompt), &box);
  auto* edit = new QLineEdit(&box);
  edit->setObjectName("InputText");
  edit->setText(Cp1252ToQString(Text));
  edit->selectAll();
  label->setBuddy(edit);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &box);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);
  auto* layout = new QVBoxLayout(&box);
  layout->addWidget(label);
  layout->addWidget(edit);
  layout->addWidget(buttons);
  box.setMinimumWidth(360);
  // Stays empty unless ExecModalValue fills it; a value there takes precedence over what the line
  // edit holds.
  std::optional<std::string> typed;
  const int r = ExecModalValue(box, Caption, Prompt, {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0,
                               &typed);
  if (before) before->activateWindow();
  if (r != QDialog::Accepted) return false;
  Text = typed ? *typed : QStringToCp1252(edit->text());
  return true;
}

void DefaultBeep() {
  // Logged before the check, so a process without a QApplication still records the beep.
  LogTestBeep();
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::beep();
}

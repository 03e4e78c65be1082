/*
 * Lets a test run dialogs and windows without an operator, steered by KZ_TEST_ environment
 * variables. When a dialog log or an answer list is set, a modal dialog is shown, its fields are
 * filled, its picture is saved, and it is closed with the next answer and logged; otherwise it
 * waits in exec() as usual. The variables are read at each call, so a test can change them between
 * two dialogs. The place in the answer list is kept for the whole process, while clicks on a
 * window run from its event loop.
 */
#include "gui/testseams.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QWidget>

namespace {

// Guards the answer cursor and the writing of the log. It is not recursive, and NextTestAnswer and
// AppendDialogLog each take it themselves, so neither may be called while it is held.
std::mutex g_mu;
std::string g_answerList;  // the value the cursor belongs to
size_t g_answerPos = 0;

// An unset variable and an empty one give the same result, and the seams treat both as switched
// off.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Works byte by byte, so a letter of two bytes in UTF-8 becomes two underscores. Slashes and dots
// are replaced too, which keeps the file inside the picture directory. An empty name becomes
// "window".
std::string SafeName(const std::string& s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || c == '-' ? c : '_');
  }
  if (out.empty()) out = "window";
  return out.substr(0, 80);
}

// A line break in a caption or text would split one log entry into several lines.
std::string OneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

bool TestAnswersActive() { return !Env("KZ_TEST_DIALOGS").empty() || !Env("KZ_TEST_ANSWERS").empty(); }

// Returns the next item of the comma separated list. With "OK,Abort" the calls give "OK" (cursor
// to 3), "Abort" (cursor to 9, past the end), then empty strings.
std::string NextTestAnswer() {
  std::lock_guard<std::mutex> g(g_mu);
  std::string list = Env("KZ_TEST_ANSWERS");
  // A changed list starts again at its first item. Setting the same text again does not rewind the
  // cursor.
  if (list != g_answerList) {
    g_answerList = list;
    g_answerPos = 0;
  }
  if (g_answerPos >= list.size()) return {};
  size_t comma = list.find(',', g_answerPos);
  if (comma == std::string::npos) comma = list.size();
  std::string a = list.substr(g_answerPos, comma - g_answerPos);
  g_answerPos = comma + 1;
  return a;
}

namespace {

// Appends one line to KZ_TEST_DIALOGS when set.
void AppendDialogLog(const std::string& line) {
  std::string file = Env("KZ_TEST_DIALOGS");
  if (file.empty()) return;
  std::lock_guard<std::mutex> g(g_mu);
  // Opened and closed for each line, so an entry can be read from the file as soon as the dialog
  // has returned.
  FILE* f = std::fopen(file.c_str(), "a");
  if (!f) {
    std::fprintf(stderr, "KZ_TEST_DIALOGS: cannot open %s\n", file.c_str());
    return;
  }
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

}  // namespace

void LogTestDialog(const std::string& Caption, const std::string& Text, const std::string& Answer) {
  AppendDialogLog(OneLine(Caption) + " | " + OneLine(Text) + " | " + Answer);
}

std::string SaveTestShot(QWidget* Widget, const std::string& Name) {
  std::string dir = Env("KZ_TEST_SHOTS");
  if (dir.empty() || !Widget) return {};
  std::string base = dir + "/" + SafeName(Name);
  std::string path = base + ".png";
  struct stat st;
  // The first picture has the plain name and later ones count from 2: Splash.png, then
  // Splash-2.png. An earlier picture is not overwritten.
  for (int n = 2; ::stat(path.c_str(), &st) == 0; ++n) path = base + "-" + std::to_string(n) + ".png";
  if (!Widget->grab().save(QString::fromStdString(path), "PNG")) {
    std::fprintf(stderr, "KZ_TEST_SHOTS: cannot write %s\n", path.c_str());
    return {};
  }
  return path;
}

// Takes a list such as "Name=abc;Memo=x\ny", with the fields found by object name. Returns how
// many were set; an item without a name or "=", or with an unknown field, is skipped. The first
// "=" divides the item, so a value may contain more of them, but not a semicolon.
int FillTestFields(QWidget* Widget) {
  const std::string list = Env("KZ_TEST_FIELDS");
  if (list.empty() || !Widget) return 0;
  int set = 0;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    at = end + 1;
    const size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const QString name = QString::fromStdString(item.substr(0, eq));
    std::string value;
    for (size_t i = eq + 1; i < item.size(); ++i) {
      // Only a backslash followed by n is turned into a line break; other backslashes stay as they
      // are.
      if (item[i] == '\\' && i + 1 < item.size() && item[i + 1] == 'n') {
        value.push_back('\n');
        ++i;
      } else {
        value.push_back(item[i]);
      }
    }
    if (auto* e = Widget->findChild<QLineEdit*>(name)) {
      e->setText(QString::fromStdString(value));
      ++set;
    } else if (auto* m = Widget->findChild<QPlainTextEdit*>(name)) {
      m->setPlainText(QString::fromStdString(value));
      ++set;
    }
  }
  return set;
}

int ExecModal(QDialog& Dialog, const std::string& Caption, const std::string& Text,
              const std::vector<TModalAnswer>& Answers, int DefaultIndex) {
  return ExecModal(Dialog, Caption, [&Text] { return Text; }, Answers, DefaultIndex);
}

namespace {

// Common body of the ExecModal variants. Value is null for callers that take no value; otherwise
// it is emptied first, so nothing is left over from an earlier dialog.
int RunModal(QDialog& Dialog, const std::string& Caption, const std::function<std::string()>& Text,
             const std::vector<TModalAnswer>& Answers, int DefaultIndex, std::optional<std::string>* Value) {
  if (Value) Value->reset();
  if (!TestAnswersActive()) {
    // With only KZ_TEST_SHOTS set, the dialog is pictured and then still waits for the operator.
    if (!Env("KZ_TEST_SHOTS").empty()) {
      Dialog.show();
      QApplication::processEvents();
      SaveTestShot(&Dialog, Caption);
    }
    return Dialog.exec();
  }
  Dialog.setModal(true);
  // show() returns at once, where exec() would wait for a click that does not come.
  Dialog.show();
  // Filled before the picture is taken and before Text is called, so both can reflect the new
  // field contents.
  FillTestFields(&Dialog);
  QApplication::processEvents();
  SaveTestShot(&Dialog, Caption);
  const std::string given = NextTestAnswer();
  std::string want = given;
  // For a caller that wants a value, "OK=5" means the button OK with the value "5". Without Value
  // the whole string is compared with the button names.
  if (const size_t eq = given.find('='); Value && eq != std::string::npos) {
    want = given.substr(0, eq);
    *Value = given.substr(eq + 1);
  }
  const TModalAnswer* chosen = nullptr;
  for (const TModalAnswer& a : Answers)
    if (!want.empty() && a.Name == want) chosen = &a;
  if (!chosen) {
    if (Value) Value->reset();  // a value goes only with the button it names
    // An unknown or missing answer falls back to the default button. With an index outside the
    // list, such as -1, nothing is chosen: the result is Rejected and the logged answer is empty.
    if (DefaultIndex >= 0 && size_t(DefaultIndex) < Answers.size()) chosen = &Answers[size_t(DefaultIndex)];
  }
  int result = chosen ? chosen->Result : QDialog::Rejected;
  const std::string logged = chosen ? (Value && Value->has_value() ? given : chosen->Name) : "";
  // Text is called while the dialog is still open, before done() can make its handlers change
  // anything.
  LogTestDialog(Caption, Text ? Text() : std::string(), logged);
  Dialog.done(result);
  Dialog.hide();
  return result;
}

}  // namespace

int ExecModal(QDialog& Dialog, const std::string& Caption, const std::function<std::string()>& Text,
              const std::vector<TModalAnswer>& Answers, int DefaultIndex) {
  return RunModal(Dialog, Caption, Text, Answers, DefaultIndex, nullptr);
}

int ExecModalValue(QDialog& Dialog, const std::string& Caption, const std::string& Text,
                   const std::vector<TModalAnswer>& Answers, int DefaultIndex, std::optional<std::string>* Value) {
  return RunModal(Dialog, Caption, [&Text] { return Text; }, Answers, DefaultIndex, Value);
}

void LogTestBeep() { AppendDialogLog("(beep)"); }

namespace {

// The buttons KZ_TEST_CLICKS names, clicked one per turn of the event loop.
struct TTestClicker {
  // Becomes null when the window is destroyed, which a click may cause. It is therefore tested
  // again after each click.
  QPointer<QWidget> window;
  std::vector<std::string> names;
  // Handles name i and schedules the next one. The timer's function holds the shared pointer, so
  // the list of names lives as long as a step is pending.
  static void Step(const std::shared_ptr<TTestClicker>& self, size_t i) {
    if (!self->window || i >= self->names.size()) return;
    const std::string& name = self->names[i];
    bool found = false;
    for (QAbstractButton* b : self->window->findChildren<QAbstractButton*>()) {
      // Buttons of dialogs that are children of this window but windows of their own are passed
      // over. The "&" marks are removed first, so "&Save" is found as "Save".
      if (b->window() != self->window || QString(b->text()).remove('&').toStdString() != name) continue;
      found = true;
      b->click();
      // Leaves the loop at once, because the click may have deleted the widgets in the list.
      break;
    }
    // A menu item of the window, by its caption.
    for (QAction* a : found ? QList<QAction*>() : self->window->findChildren<QAction*>()) {
      if (QString(a->text()).remove('&').toStdString() != name) continue;
      found = true;
      a->trigger();
      break;
    }
    // A name that is not found is reported, and the clicks after it still go on.
    if (!found) std::fprintf(stderr, "KZ_TEST_CLICKS: no button or menu item \"%s\"\n", name.c_str());
    // The next click comes after this one's command returned.
    if (self->window) QTimer::singleShot(0, self->window, [self, i] { Step(self, i + 1); });
  }
};

}  // namespace

void RunTestClicks(QWidget* Window) {
  const std::string list = Env("KZ_TEST_CLICKS");
  if (list.empty() || !Window) return;
  auto clicker = std::make_shared<TTestClicker>();
  clicker->window = Window;
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    // Empty items are skipped, so "OK,,Help" gives two names.
    if (end > at) clicker->names.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  // Nothing is clicked within this call; the first step waits for the event loop. With Window as
  // its context, the timer is dropped if the window is destroyed before that.
  QTimer::singleShot(0, Window, [clicker] { TTestClicker::Step(clicker, 0); });
}

#include "gui/testseams.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <QApplication>
#include <QDialog>
#include <QWidget>

namespace {

std::mutex g_mu;
std::string g_answerList;  // the value the cursor belongs to
size_t g_answerPos = 0;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string SafeName(const std::string& s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || c == '-' ? c : '_');
  }
  if (out.empty()) out = "window";
  return out.substr(0, 80);
}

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

std::string NextTestAnswer() {
  std::lock_guard<std::mutex> g(g_mu);
  std::string list = Env("KZ_TEST_ANSWERS");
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

void LogTestDialog(const std::string& Caption, const std::string& Text, const std::string& Answer) {
  std::string file = Env("KZ_TEST_DIALOGS");
  if (file.empty()) return;
  std::lock_guard<std::mutex> g(g_mu);
  FILE* f = std::fopen(file.c_str(), "a");
  if (!f) {
    std::fprintf(stderr, "KZ_TEST_DIALOGS: cannot open %s\n", file.c_str());
    return;
  }
  std::fprintf(f, "%s | %s | %s\n", OneLine(Caption).c_str(), OneLine(Text).c_str(), Answer.c_str());
  std::fclose(f);
}

std::string SaveTestShot(QWidget* Widget, const std::string& Name) {
  std::string dir = Env("KZ_TEST_SHOTS");
  if (dir.empty() || !Widget) return {};
  std::string base = dir + "/" + SafeName(Name);
  std::string path = base + ".png";
  struct stat st;
  for (int n = 2; ::stat(path.c_str(), &st) == 0; ++n) path = base + "-" + std::to_string(n) + ".png";
  if (!Widget->grab().save(QString::fromStdString(path), "PNG")) {
    std::fprintf(stderr, "KZ_TEST_SHOTS: cannot write %s\n", path.c_str());
    return {};
  }
  return path;
}

int ExecModal(QDialog& Dialog, const std::string& Caption, const std::string& Text,
              const std::vector<TModalAnswer>& Answers, int DefaultIndex) {
  if (!TestAnswersActive()) {
    if (!Env("KZ_TEST_SHOTS").empty()) {
      Dialog.show();
      QApplication::processEvents();
      SaveTestShot(&Dialog, Caption);
    }
    return Dialog.exec();
  }
  Dialog.setModal(true);
  Dialog.show();
  QApplication::processEvents();
  SaveTestShot(&Dialog, Caption);
  std::string want = NextTestAnswer();
  const TModalAnswer* chosen = nullptr;
  for (const TModalAnswer& a : Answers)
    if (!want.empty() && a.Name == want) chosen = &a;
  if (!chosen && DefaultIndex >= 0 && size_t(DefaultIndex) < Answers.size()) chosen = &Answers[size_t(DefaultIndex)];
  int result = chosen ? chosen->Result : QDialog::Rejected;
  LogTestDialog(Caption, Text, chosen ? chosen->Name : "");
  Dialog.done(result);
  Dialog.hide();
  return result;
}

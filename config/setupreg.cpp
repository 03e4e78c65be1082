/*
 * Keeps a table from menu handler names to the functions that open their dialogs, and runs such a
 * dialog modally. Static registration objects fill it before main() starts, and lookups come
 * later.
 */
#include "config/setupreg.h"

#include <cstdio>
#include <map>
#include <mutex>

#include <QDialog>

#include "gui/testseams.h"

namespace {

// Built on first use: registrations run during static initialisation.
std::map<std::string, TSetupDialog>& Dialogs() {
  static std::map<std::string, TSetupDialog> dialogs;
  return dialogs;
}

}  // namespace

bool RegisterSetupDialog(const std::string& handler, TSetupDialog dialog) {
  // emplace() leaves an existing entry alone, so the first registration wins.
  auto [it, added] = Dialogs().emplace(handler, std::move(dialog));
  (void)it;
  if (!added) std::fprintf(stderr, "kzconfig: a second setup dialog for %s is ignored\n", handler.c_str());
  return added;
}

// The pointer stays valid while further dialogs are registered, since map entries do not move.
const TSetupDialog* FindSetupDialog(const std::string& handler) {
  auto it = Dialogs().find(handler);
  return it == Dialogs().end() ? nullptr : &it->second;
}

std::vector<std::string> RegisteredSetupDialogs() {
  std::vector<std::string> out;
  // Names come out in sorted order, not in order of registration.
  for (const auto& [name, dialog] : Dialogs()) out.push_back(name);
  return out;
}

TSetupDialogRegistration::TSetupDialogRegistration(const char* handler, TSetupDialog dialog) {
  RegisterSetupDialog(handler, std::move(dialog));
}

int RunSetupDialog(QDialog& dialog, const std::string& caption, const std::function<bool()>& Accept) {
  const int r = ExecModal(dialog, caption, "", {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  // The seams answer without the buttons: the OK button's check runs here.
  if (r == QDialog::Accepted && TestAnswersActive() && Accept && !Accept()) return QDialog::Rejected;
  return r;
}

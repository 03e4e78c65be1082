/*
 * Provides the shared line edits that convert to and from Windows-1252, and turns the result of
 * loading a table into a message.
 */
#include "config/setupedits.h"

#include <QLineEdit>

#include "config/core/cfgfile.h"
#include "gui/cp1252.h"
#include "gui/setup/setupforms.h"

QLineEdit* SetupEdit(QWidget* parent, const char* name, int maxLength) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  if (maxLength > 0) e->setMaxLength(maxLength);
  InstallCp1252Filter(e);
  return e;
}

void MakeUpperCase(QLineEdit* edit) {
  QObject::connect(edit, &QLineEdit::textChanged, edit, [edit](const QString& text) {
    const QString upper = text.toUpper();
    // setText() below emits textChanged again; that second call finds the text already upper case
    // and ends here.
    if (upper == text) return;
    // setText() moves the cursor to the end, which would disturb typing in the middle.
    const int pos = edit->cursorPosition();
    edit->setText(upper);
    edit->setCursorPosition(pos);
  });
}

std::string EditText(const QLineEdit* edit) { return QStringToCp1252(edit->text()); }

std::string LoadProblemText(const TRecordLoadInfo& info, const std::string& path) {
  if (info.State == TRecordFileState::Unreadable) return "Error Reading " + path + ": " + info.Why;
  if (info.Partial())
    return path + ": the last record is not whole (" + std::to_string(info.PartialBytes) +
           " bytes); it is dropped on the next save";
  return "";
}

// setupedits: the line edits the setup dialogs of the data files share.
#pragma once
#include <string>

struct TRecordLoadInfo;

class QLineEdit;
class QWidget;

// A Windows-1252 line edit named name, holding at most maxLength characters
// (0: no limit).
QLineEdit* SetupEdit(QWidget* parent, const char* name, int maxLength = 0);
// Typed letters show and are kept in upper case.
void MakeUpperCase(QLineEdit* edit);
// The edit's text as the record's bytes.
std::string EditText(const QLineEdit* edit);

// What a setup window says after reading its table: why it could not be read,
// or that a last record was cut short (dropped on the next save); "" when all
// went well.
std::string LoadProblemText(const TRecordLoadInfo& info, const std::string& path);

// setupedits: the line edits the setup dialogs of the data files share.
#pragma once
#include <string>

#include "config/setupwidgets.h"  // SetupEdit, EditText

struct TRecordLoadInfo;

class QLineEdit;
class QWidget;

// Typed letters show and are kept in upper case.
void MakeUpperCase(QLineEdit* edit);

// What a setup window says after reading its table: why it could not be read,
// or that a last record was cut short (dropped on the next save); "" when all
// went well.
std::string LoadProblemText(const TRecordLoadInfo& info, const std::string& path);

// WhereisQO: the host system's main directory, from the registry or asked of the
// operator in TTarnhavenLocationForm.
#pragma once
#include <string>

#include <QDialog>

class QLineEdit;
class QPushButton;

class TTarnhavenLocationForm : public QDialog {
  Q_OBJECT
 public:
  explicit TTarnhavenLocationForm(QWidget* Parent = nullptr);
  QLineEdit* Edit1;
  QPushButton* OKBtn;
};

// Path = the stored directory; when Ask is set or nothing is stored the dialog asks
// (its text, when closed with OK, is stored back). The dialog shows the stored
// directory, or Suggested when none is stored. Answers Path ending in "/" (unless
// empty). The dialog is run through the test seams (gui/testseams.h).
std::string GetHostHomeDir(bool Ask, std::string& Path, const std::string& Suggested = "");

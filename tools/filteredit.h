// TFilterEditForm: one Internet header filter: the header's name ("Message Header")
// and whether it is hidden.
#pragma once
#include <QDialog>
#include <string>

class QCheckBox;
class QLineEdit;

class TFilterEditForm : public QDialog {
  Q_OBJECT
 public:
  explicit TFilterEditForm(QWidget* parent = nullptr);
  QLineEdit* eFilter;
  QCheckBox* cbHide;
};

// Shows the form on NAME and HIDE; true with both as typed when closed with OK and
// the name is one a filter line can hold (not empty, no "=", no line break).
bool EditHeaderFilter(QWidget* parent, std::string& name, bool& hide);

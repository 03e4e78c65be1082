/*
 * Asks for one header name and whether that header is hidden, in a small modal dialog. The form
 * class just builds the widgets; EditHeaderFilter fills them from the caller's values, runs the
 * dialog, then trims and checks the typed name. The caller's name and flag are written after the
 * last check, so a false answer leaves both as they were.
 */
#include "tools/filteredit.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "common/strlib.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/helpservice.h"
#include "gui/testseams.h"
#include "tools/toolforms.h"

TFilterEditForm::TFilterEditForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Header Filter");
  setObjectName("FilterEditForm");
  setProperty("HelpTopic", "Header_Filter");
  auto* label = new QLabel("Message Header", this);
  eFilter = new QLineEdit(this);
  eFilter->setObjectName("eFilter");
  label->setBuddy(eFilter);
  cbHide = new QCheckBox("Hide", this);
  cbHide->setObjectName("cbHide");
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* l = new QVBoxLayout(this);
  l->addWidget(label);
  l->addWidget(eFilter);
  l->addWidget(cbHide);
  l->addWidget(buttons);
  InstallHelpKey(this, kToolsHelpFile);
  setMinimumWidth(300);
}

bool EditHeaderFilter(QWidget* parent, std::string& name, bool& hide) {
  TFilterEditForm f(parent);
  f.eFilter->setText(Cp1252ToQString(name));
  f.cbHide->setChecked(hide);
  // The text callback reads the widgets at the moment it is called, giving for example "Subject
  // (hidden)".
  const int rc = ExecModal(
      f, "Header Filter",
      [&f] { return QStringToCp1252(f.eFilter->text()) + (f.cbHide->isChecked() ? " (hidden)" : ""); },
      {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 1);
  if (rc != QDialog::Accepted) return false;
  const std::string typed = StrTrimBoth(QStringToCp1252(f.eFilter->text()));
  // Trimming comes first, so a name of blanks alone counts as empty and ends like Cancel, without
  // a message. The test also makes typed[0] below a real character.
  if (typed.empty()) return false;
  // The list is stored as "name=flag" lines: a name holding "=" would not read back.
  if (typed.find_first_of("=\r\n") != std::string::npos || typed[0] == '[' || typed[0] == ';') {
    ShowMessage("A header name cannot hold \"=\" or a line break, nor start with \"[\" or \";\": " + typed);
    return false;
  }
  name = typed;
  hide = f.cbHide->isChecked();
  return true;
}

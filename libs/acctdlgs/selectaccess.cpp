/*
 * Lets the user pick one access profile from a modal list. PickSecondarySecurity gets the names
 * from AccessProfileChoices, shows them in a TAccessForm and returns what Chosen reads from the
 * list after OK. Host names are Windows-1252 text, converted to QString for the list and back for
 * the answer, so comparisons with host strings are made on the host's bytes.
 */
#include "libs/acctdlgs/selectaccess.h"

#include <strings.h>

#include <optional>

#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/cp1252.h"
#include "gui/testseams.h"
#include "libs/acctdlgs/usrlogin.h"

// With access profiles Sysop, Guest, User, Uploader, Moderator and security profiles Sysop, User,
// Guest, the result is Uploader, Moderator.
std::vector<std::string> AccessProfileChoices(TAcctHost& Host) {
  std::vector<std::string> security;
  const int32_t securityCount = Host.GetSecurityProfileCount();
  for (int32_t i = 0; i < securityCount; ++i) {
    std::string name;
    if (Host.GetSecurityProfileName(i, name)) security.push_back(name);
  }
  std::vector<std::string> out;
  const int32_t accessCount = Host.GetAccessProfileCount();
  for (int32_t i = 0; i < accessCount; ++i) {
    std::string name;
    if (!Host.GetAccessProfileName(i, name)) continue;
    bool isSecurity = false;
    for (const std::string& s : security) isSecurity = isSecurity || strcasecmp(s.c_str(), name.c_str()) == 0;
    if (!isSecurity) out.push_back(name);
  }
  return out;
}

TAccessForm::TAccessForm(const std::vector<std::string>& Names, QWidget* Parent) : QDialog(Parent) {
  setWindowTitle("Select Secondary Security");
  setObjectName("TAccessForm");
  lbProfiles = new QListWidget(this);
  lbProfiles->setObjectName("lbProfiles");
  for (const std::string& n : Names) lbProfiles->addItem(Cp1252ToQString(n));
  // With the first line preselected, OK works at once; an empty list has no row to set.
  if (lbProfiles->count() > 0) lbProfiles->setCurrentRow(0);
  OKBtn = new QPushButton(tr("OK"), this);
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton(tr("Cancel"), this);
  // The pick has no help page of its own.
  HelpBtn = new QPushButton(tr("&Help"), this);
  HelpBtn->setEnabled(false);
  connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  connect(lbProfiles, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem*) { accept(); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);
  buttons->addWidget(HelpBtn);
  auto* main = new QVBoxLayout(this);
  main->addWidget(lbProfiles);
  main->addLayout(buttons);
  resize(300, 280);
}

std::string TAccessForm::Chosen() const {
  QListWidgetItem* item = lbProfiles->currentItem();
  return item && item->isSelected() ? QStringToCp1252(item->text()) : std::string();
}

bool PickSecondarySecurity(TAcctHost& Host, std::string& Name) {
  // Cleared first, so NAME is empty on each false return.
  Name.clear();
  if (!HaveGui()) return false;
  std::vector<std::string> names = AccessProfileChoices(Host);
  TAccessForm form(names);
  std::string listed;
  for (const std::string& n : names) listed += (listed.empty() ? "" : ", ") + n;
  // Under the test seams "OK=NAME" picks the line NAME.
  std::optional<std::string> picked;
  const int r = ExecModalValue(form, form.windowTitle().toStdString(), listed,
                               {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0, &picked);
  if (r != QDialog::Accepted) return false;
  if (picked) {
    // Dropping the preselection makes an unknown NAME end in an empty Chosen() and false instead
    // of the first profile. The current row survives clearSelection, which is why Chosen also
    // tests isSelected.
    form.lbProfiles->clearSelection();
    for (int i = 0; i < form.lbProfiles->count(); ++i)
      if (QStringToCp1252(form.lbProfiles->item(i)->text()) == *picked) form.lbProfiles->setCurrentRow(i);
  }
  Name = form.Chosen();
  return !Name.empty();
}

// SelectAccess: the pick of a secondary security, TAccessForm ("Select Secondary
// Security"): the host's access profiles that are not also security profiles.
#pragma once
#include <string>
#include <vector>

#include <QDialog>

#include "libs/acctdlgs/accthost.h"

class QListWidget;
class QPushButton;

// The access profile names in the host's order, less those that are also
// security profile names (compared without regard to case); a profile whose
// fetch fails is left out.
std::vector<std::string> AccessProfileChoices(TAcctHost& Host);

class TAccessForm : public QDialog {
  Q_OBJECT
 public:
  explicit TAccessForm(const std::vector<std::string>& Names, QWidget* Parent = nullptr);
  // The selected line's name, empty when none is selected.
  std::string Chosen() const;

  QListWidget* lbProfiles;
  QPushButton* OKBtn;
  QPushButton* CancelBtn;
  QPushButton* HelpBtn;
};

// The whole pick: the list from the host, the dialog, and the chosen name (true)
// when it closed with OK on a selected line. No window without a QApplication.
bool PickSecondarySecurity(TAcctHost& Host, std::string& Name);

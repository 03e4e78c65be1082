// Ulist: the user list TListUserForm over the host's user base: the grid of
// names and securities in the order of a key, its filters and search, and the
// commands that edit, add and delete users. The editor is the library's own
// export UserDatabaseEditor, reached through the binding (acctdlglib) as every
// other caller reaches it.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <QDialog>

#include "libs/acctdlgs/accthost.h"
#include "libs/acctdlgs/userfill.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTableWidget;

class TListUserForm : public QDialog {
  Q_OBJECT
 public:
  explicit TListUserForm(TAcctHost& Host, QWidget* Parent = nullptr);

  // Fills the grid: with WithProgress (the first fill) in the progress window
  // "Brakken! User Manager", else with the grid's panel saying so.
  void FillList(bool WithProgress);

  void bRefreshClick();
  void bEditClick();
  void bNewClick();
  void bDeleteClick();
  void bSearchClick();

  // The editor the commands use (the library's export through the binding);
  // replaceable for tests.
  std::function<bool(TUserRecord&)> EditUser;

  // The sort key of the radio buttons.
  int32_t SortKey() const;
  // The names in the grid, top to bottom (an empty grid: one blank row, no names).
  std::vector<std::string> Names() const;
  int Listed() const { return listed_; }
  // The selected row's name, empty when none.
  std::string SelectedName() const;
  bool SelectName(const std::string& Name);

  QTableWidget* UserGrid;
  QLabel* GridPanel;
  QRadioButton *rbUserId, *rbUserName, *rbLastName, *rbSecurity;
  QComboBox* cbSecurity;
  QCheckBox* cbExpired;
  QLabel* lTotal;
  QPushButton *bRefresh, *bEdit, *bNew, *bDelete, *bSearch, *bClose;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void closeEvent(QCloseEvent* e) override;
  void reject() override;

 private:
  void ShowRows(const std::vector<TUserListRow>& Rows);
  void SetRow(int Row, const TUserListRow& Data);
  void EnableCommands(bool On);
  // The selected row's user from the host; "User Not Found" when it is gone.
  bool FetchSelected(std::string& Name, TUserRecord& Rec);
  TAcctHost& host_;
  int listed_ = 0;
  bool filling_ = false;
  std::string filledSecurity_;  // the filter of the last fill
};

// The whole list on the caller's context: the rights check, the first fill in the
// progress window, the modal list. False (the list has only Close).
bool RunUserList(TAcctHost& Host);

// edituser: the user editor TEditUserForm, four pages over one TUserRecord
// (General, Security, Preferences, History/Accounting). What goes where is the
// field map of usermap.h; the form shows the values and hands them back.
#pragma once
#include <string>
#include <vector>

#include <QDialog>

#include "libs/acctdlgs/accthost.h"
#include "libs/acctdlgs/usermap.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTabWidget;

class TEditUserForm : public QDialog {
  Q_OBJECT
 public:
  // SECURITIES and LANGUAGES are the host's lists for the two combo boxes (a value
  // of the record that is not listed is added). Without PHONESREAD (the user
  // variables could not be read, or the user has no id yet) the two phone fields
  // are disabled, so that nothing unread is written back.
  TEditUserForm(TAcctHost& Host, const TUserFormValues& Values, const std::vector<std::string>& Securities,
                const std::vector<std::string>& Languages, bool PhonesRead, QWidget* Parent = nullptr);

  TUserFormValues Values() const;

  void bAddSecondaryClick();
  void bDelSecondaryClick();

  QTabWidget* PageControl;
  // General
  QLineEdit *eUsername, *eTitle, *eFrom, *ePassword, *eRealName, *eVphone, *eDPhone, *eFPhone;
  QLineEdit *eCompany, *eAddress1, *eAddress2, *eCity, *eState, *eZip, *eCountry;
  QRadioButton *rbSexUnKnown, *rbMale, *rbFemale;
  // Security
  QComboBox* eSecurity;
  QListWidget* SecondaryList;
  QPushButton *bAddSecondary, *bDelSecondary;
  QCheckBox *cbLogins, *cbLockOut;
  // Preferences
  QComboBox *eEditor, *eHelplevel, *eScreen, *eFileDisp, *eMsgDisp, *eLanguage;
  QLineEdit* eLines;
  QCheckBox *cbHotkeys, *cbQuote, *cbSortList, *cbChat, *cbPrompt;
  // History / Accounting
  QLineEdit *eLastDate, *eLastTime, *eFilesDate, *eFilesTime, *eExpireDate, *eFirstDate, *eBirthDate;
  QLineEdit *eConf, *eMsgsWrt, *eUplds, *eUpldsK, *eDnlds, *eDnldsK, *eTDnldCount, *eTDnldK, *eTimesOn;
  QLineEdit *eTimeLeft, *eMinsLog, *eSubCredit, *eNetCredit;
  QPushButton *OKBtn, *CancelBtn;

 private:
  TAcctHost& host_;
};

// The whole editor on the caller's context: the rights check ("No Access to the
// User Editor"), the user variables, the dialog, and on OK the record filled back
// and the changed phone numbers stored. False on Cancel (REC untouched), without
// the right, or without a QApplication.
bool RunUserEditor(TAcctHost& Host, TUserRecord& Rec);

// Refuses a caller without the right to the sysop user editor: beep, "No Access
// to the User Editor", false.
bool CheckUserEditorRight(TAcctHost& Host);

// The node editor ("Edit Node", TNodeMgrEditForm) and the global node change
// ("Global Edit", TNodeMgrEditGlobalForm) of the node manager. The controls
// carry the names the node manager's tests and help use; what they mean for a
// record is NodeEditModel / NodeGlobalEditModel (config/core/nodeedit.h).
#pragma once
#include <string>

#include <QDialog>

#include "config/core/nodeedit.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;

// Help contexts of the two dialogs and their sheets.
enum : int {
  kNodeEditHelp = 24300,
  kNodeGlobalHelp = 24400,
  kFlagsPickerHelp = 23000,
};

// Radio buttons of one flag group: a click checks the one clicked and clears
// the others; a stored word holding two of them still shows both.
class TRadioSet : public QObject {
  Q_OBJECT
 public:
  TRadioSet(QObject* parent, std::initializer_list<QRadioButton*> buttons);
  void Clicked(QRadioButton* which);

 private:
  std::vector<QRadioButton*> buttons_;
};

class TNodeMgrEditForm : public QDialog {
  Q_OBJECT
 public:
  explicit TNodeMgrEditForm(const std::string& systemDir, QWidget* parent = nullptr);

  // The record into the controls; with newNode the password fill-in is on.
  void Load(const TNodeBookRec& rec, bool newNode);
  // The controls into rec (the record Load was given).
  void Store(TNodeBookRec& rec);
  // OK: false (beep, message, "General" shown, address focused) for an address
  // that is no FTN address.
  bool FormCloseQuery();
  // The controls as the model holds them.
  NodeEditModel ReadControls() const;

  NodeEditModel Model;
  TNodeEditLists Lists;

  QTabWidget* PageControl1;
  QWidget *GeneralSheet, *OutboundSheet, *AreafixSheet, *FilefixSheet, *TicSheet, *InternetSheet, *SecuritySheet,
      *AccountingSheet;
  // General
  QCheckBox *cbActiveNode, *cbActiveML, *cbActiveFL;
  QLineEdit *eAddress, *eSysopName, *ePhone, *eSessPwd, *eSpecialDir;
  // Outbound Mail Options
  QGroupBox* gbHandshake;
  QCheckBox *cbUseConnectAll, *cbAllowFTS1, *cbAllowWAZOO, *cbAllowDietIFNA, *cbAllowEMSI;
  QComboBox *ePktAKA, *ePktArch;
  QLineEdit* ePktPwd;
  QGroupBox* gbOutbound;
  QRadioButton *rbCrash, *rbHold, *rbImmed, *rbKillFile, *rbTruncate;
  // Areafix Options
  QLabel* lDateLinkedAF;
  QLineEdit* eAfixPwd;
  QComboBox* eAfixSec;
  QPushButton* AflagsButton;
  QLabel* lAfixFlags;
  QCheckBox *cbAllowRescan, *cbAllZones, *cbafNotify;
  QRadioButton *rbafCrash, *rbafHold, *rbafImmed;
  QCheckBox *cbafDirect, *cbafKillsent;
  // FileFix Options
  QLabel* lDateLinkedFF;
  QLineEdit* eFfixPwd;
  QComboBox* effixsec;
  QPushButton* fFlagsButton;
  QLabel* lFfixFlags;
  QCheckBox* cbffNotify;
  QRadioButton *rbffcrash, *rbffhold, *rbffimmed;
  QCheckBox *cbffdirect, *cbffkill;
  // Tic Options
  QComboBox *eTicAKA, *eTicArch;
  QLineEdit* eTICPwd;
  QRadioButton *rbTICCrash, *rbTICHold, *rbTICImmed, *rbTICKIll, *rbTICTrunc;
  // Internet Options
  QLineEdit *eAltExportPath, *eAltImportPath;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void HelpBtnClick();
  void OKBtnClick();
  void eSessPwdExit();
  void eAddressDblClick();
  void cbUseConnectAllClick();
  void AflagsButtonClick();
  void fFlagsButtonClick();
  void rbTICKIllDblClick();
  void rbTICTruncDblClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowModel();
  void ShowFlags();
};

class TNodeMgrEditGlobalForm : public QDialog {
  Q_OBJECT
 public:
  explicit TNodeMgrEditGlobalForm(const std::string& systemDir, QWidget* parent = nullptr);

  // The dialog's changes, resolved against its lists.
  NodeGlobalEditModel Changes() const;

  TNodeEditLists Lists;
  uint32_t AfixFlags = 0, FfixFlags = 0;
  int AfixFlagsMode = 0, FfixFlagsMode = 0;

  QTabWidget* PageControl1;
  QWidget *GeneralSheet, *OutboundSheet, *AreafixSheet, *FilefixSheet, *TicSheet;
  QCheckBox *cbActiveNode, *cbActiveML, *cbActiveFL;
  QCheckBox *cbPollMethod, *cbOutBoundFlags, *cbMailAKA, *cbMailArch;
  QGroupBox *gbHandshake, *gbOutbound, *gbOutboundFiles;
  QCheckBox *cbUseConnectAll, *cbAllowFTS1, *cbAllowWAZOO, *cbAllowDietIFNA, *cbAllowEMSI;
  QRadioButton *rbCrash, *rbHold, *rbImmed, *rbKillFile, *rbTruncate;
  QComboBox *ePktAKA, *ePktArch;
  QCheckBox *cbAllowRescan, *cbAllZones, *cbafNotify, *cbAfixNotifyFlags, *cbAfixSec, *cbAfixFlags;
  QGroupBox* gbAfNotify;
  QRadioButton *rbafCrash, *rbafHold, *rbafImmed;
  QCheckBox *cbafDirect, *cbafKillsent;
  QComboBox* eAfixSec;
  QPushButton* AflagsButton;
  QLabel* lAfixFlags;
  QCheckBox *cbffNotify, *cbFfixNotifyFlags, *cbFfixSec, *cbFFixFlags;
  QGroupBox* gbFfNotify;
  QRadioButton *rbffcrash, *rbffhold, *rbffimmed;
  QCheckBox *cbffdirect, *cbffkill;
  QComboBox* effixsec;
  QPushButton* fFlagsButton;
  QLabel* lFfixFlags;
  QCheckBox *cbTicFlags, *cbTicAka, *cbTicArch;
  QGroupBox *gbTicFlags, *gbTicFiles;
  QRadioButton *rbTICCrash, *rbTICHold, *rbTICImmed, *rbTICKIll, *rbTICTrunc;
  QComboBox *eTicAKA, *eTicArch;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void HelpBtnClick();
  void cbUseConnectAllClick();
  void AflagsButtonClick();
  void fFlagsButtonClick();
  void rbTICKIllDblClick();
  void rbTICTruncDblClick();
  void SwitchesChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowFlags();
};

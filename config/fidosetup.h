// TFidoSetupForm, "General Fidonet Mailer Setup": the system's FTN identity,
// its own further addresses (KZALIAS.DAT) and the mailer's session options;
// TAkaEditForm edits one own address. What they decide is FidoSetupModel
// (config/core/fidosetup.h).
#pragma once
#include <array>

#include <QDialog>

#include "config/core/fidosetup.h"

class KZConfigDoc;
class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;

class TAkaEditForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 30000;
  static constexpr int kAddressHelp = 30221;
  static constexpr int kCommentHelp = 30222;
  static constexpr int kPresentHelp = 30223;

  explicit TAkaEditForm(QWidget* parent = nullptr);
  void Show(const FidoSetupModel::TAliasFields& fields);
  FidoSetupModel::TAliasFields Fields() const;
  // The OK: false (message shown, address focused) for an invalid address.
  bool FormCloseQuery();

  QLineEdit *eAddress, *eComment;
  QCheckBox* cbPresent;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void eAddressDblClick();
  void OKBtnClick();
  void HelpBtnClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

class TFidoSetupForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 31000;
  static constexpr int kPrimaryHelp = 31100;
  static constexpr int kAliasHelp = 31200;
  static constexpr int kMiscHelp = 31300;
  static constexpr int kZmodemHelp = 31400;
  static constexpr int kPollingHelp = 31500;
  static constexpr int kBossHelp = 31600;

  explicit TFidoSetupForm(KZConfigDoc& doc, QWidget* parent = nullptr);
  // The OK: the primary address checked, KZALIAS.DAT written, the fields stored
  // into the configuration. False (message shown, the window kept) otherwise.
  bool FormCloseQuery();
  FidoSetupModel& Model() { return model_; }
  // Redraws the alias rows and selects row (from 1).
  void ShowAliases(int selectRow);

  QTabWidget* PageControl1;
  QWidget *PrimarySetup, *AliasAddresses, *BossHub, *PollingOptions, *MiscOptions, *ZmodemOptions;
  QLineEdit *ePrimaryAddress, *eSysopName, *eSystemName, *eLocation, *ePhone, *eEmsiFlags, *eBossAddress;
  QLineEdit *ePollQueueTime, *eNetmailNode, *eEchomailNode, *eTicNode, *eIsdnNode, *eSemaphoreTime;
  std::array<QCheckBox*, FidoSetupModel::kSwitchCount> cbSwitch{};
  QGroupBox* gbHandshake;
  QCheckBox* cbUseConnectAll;
  std::array<QCheckBox*, 4> cbMethod{};
  QCheckBox *cbHumanCallerId, *cbFtnCallerId;
  QTableWidget* StringGrid1;
  QPushButton *NewButton, *EditButton, *DeleteButton;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void FormCreate();
  void cbUseConnectAllClick();
  void NewButtonClick();
  void EditButtonClick();
  void StringGrid1DblClick();
  void DeleteButtonClick();
  void OKBtnClick();
  void HelpBtnClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ReadControls();
  void AskAddress(QLineEdit* edit, const char* title);
  KZConfigDoc& doc_;
  FidoSetupModel model_;
};

// TNetmailSetupForm, "FidoNet Netmail Setup": the netmail settings of the
// configuration record and the routing rules of KZROUTE.DAT; TRouteEditForm,
// "Route Rule", edits one rule. What they decide is NetmailSetupModel,
// RouteTableModel and RouteEditModel (config/core/netmailsetup.h).
#pragma once
#include <array>

#include <QDialog>

#include "config/core/netmailsetup.h"

class KZConfigDoc;
class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTableWidget;

class TRouteEditForm : public QDialog {
 public:
  static constexpr int kHelpContext = 32200;
  static constexpr int kRuleHelp = 31203;
  static constexpr int kWhenHelp = 31207;

  explicit TRouteEditForm(QWidget* parent = nullptr);
  void Load(const TRouteRec& rec);
  void Store(TRouteRec& rec) const;
  // The OK's checks: false (message shown, the field focused) when one fails.
  bool FormCloseQuery();
  void DefaultClick();
  void EAddressSpecDblClick();
  void eRouteAddressDblClick();
  void HelpBtnClick();

  QTabWidget* PageControl1;
  QWidget *Rule, *WhenToApply;
  QLineEdit *EAddressSpec, *eRouteAddress, *eStartTime, *eStopTime;
  // rbRouteDefault, rbRouteHold, rbRouteDirect, rbRouteTarget, rbRouteHost.
  std::array<QRadioButton*, 5> rbRoute{};
  std::array<QCheckBox*, 7> cbDay{};  // cbSunday .. cbSaturday
  QPushButton *Default, *OKBtn, *CancelBtn, *HelpBtn;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  RouteEditModel Fields() const;
  void Show(const RouteEditModel& m);
  void MethodClick(int method);
  QButtonGroup* methods_;
};

class TNetmailSetupForm : public QDialog {
 public:
  static constexpr int kHelpContext = 32000;
  static constexpr int kBasicHelp = 32100;
  static constexpr int kRoutingHelp = 32200;
  static constexpr int kForwardHelp = 32300;
  static constexpr int kDoorHelp = 32400;

  explicit TNetmailSetupForm(KZConfigDoc& doc, QWidget* parent = nullptr);
  // The OK: the cost limit checked (page shown and field focused when it is no
  // number), KZROUTE.DAT written, the settings stored. False keeps the window
  // open with nothing written.
  bool FormCloseQuery();
  void NetConfBrowseButtonClick();
  void bOtherZonesClick();
  void EditButtonClick();
  void NewButtonClick();
  void DeleteButtonClick();
  void HelpButtonClick();
  // Drags the rule of row from to row to (1-based).
  bool MoveRow(int from, int to);
  RouteTableModel& Rules() { return rules_; }
  // What the window shows of KZROUTE.DAT's load; empty when all was read.
  const std::string& LoadProblem() const { return loadProblem_; }

  QTabWidget* PageControl1;
  QWidget *BasicSetup, *RoutingOptions, *ForwardingOptions, *NetmailDoor;
  QLineEdit *eNetConf, *eDirectMinCost;
  QPushButton *NetConfBrowseButton, *bOtherZones;
  std::array<QCheckBox*, NetmailSetupModel::kSwitchCount> cbSwitch{};
  QRadioButton *rbInCap, *rbInUpper;
  std::array<QAbstractButton*, NetmailSetupModel::kFlagCount> cbFlag{};
  QTableWidget* StringGrid1;
  QPushButton *EditButton, *NewButton, *DeleteButton;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();
  void DrawRules();
  bool EditRule(TRouteRec& rec, const char* title);
  // Sets a flag box (and clears the others of its group).
  void SetFlagBox(NetmailSetupModel::TFlagBox box, bool on);
  KZConfigDoc& doc_;
  NetmailSetupModel model_;
  RouteTableModel rules_;
  bool rulesReadable_ = true;
  std::string loadProblem_;
};

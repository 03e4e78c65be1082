// "Networks and Master Echos" (TNetworkSetupForm, from "&Network Manager..."
// of the main window), the definition editor TNetDefEditForm and the dialogs
// of the network maintenance: TMasterDeleteForm, TNewNaNoEditForm and
// TNetworkNodeListForm. What they decide is config/core/netsetup.h.
#pragma once
#include <memory>
#include <string>

#include <QDialog>

#include "common/cfglib.h"

#include "config/core/netsetup.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTableWidget;
class TBColorConsole;

// Help contexts of the network manager's windows.
namespace nethelp {
constexpr int kMailNetworks = 37000;
constexpr int kFileNetworks = 37100;
constexpr int kEditGeneral = 37200;
constexpr int kEditSecurity = 37300;
constexpr int kEditForwarding = 37400;
constexpr int kEditAutoUpdate = 37500;
constexpr int kDelete = 37600;
constexpr int kExportNames = 37700;
constexpr int kNodeList = 37800;
}  // namespace nethelp

class TNetDefEditForm : public QDialog {
  Q_OBJECT
 public:
  // Kind 1 mail, 2 file; checkName answers the name check's message (empty: good).
  TNetDefEditForm(uint8_t kind, const std::string& systemDir, std::function<std::string(const std::string&)> checkName,
                  QWidget* parent = nullptr);

  void LoadRecord(const TNetworkRec& rec);
  // The controls into rec (the fields no control owns stay as they are).
  void ReadRecord(TNetworkRec& rec) const;
  // The OK check: the name must be given and not another definition's.
  bool FormCloseQuery();

  QTabWidget* PageControl;
  QLineEdit *eNetwork, *eNetDesc, *eZone, *eAddress, *eRawNA, *eRawNO, *eExportNA, *eExportNO, *eDefOrigin,
      *ePassthru, *eManager, *ePassword, *eOrphanNet, *ePostConf;
  QComboBox *eDefAKA, *eNetSecurity;
  QPushButton *bPassthru, *bEditFlags, *bPickOrphan, *bPickConf, *OKBtn, *CancelBtn, *HelpBtn;
  QCheckBox *cbForwardReq, *cbFwdDirect, *cbFwdKill, *cbAutoAdd, *cbCopyNaNo, *cbPostReport;
  QRadioButton *rbFwdCrash, *rbFwdImmed, *rbFwdHold, *rbKillEchoLinks, *rbMoveOrphan;
  uint32_t Flags = 0;  // the form's copy of the security flags

 public slots:
  void cbAutoAddClick();
  void OrphanClick();
  void eAddressExit();
  void HelpBtnClick();

 private:
  netsetup::NetDefEditModel model_;
  uint8_t kind_;
  std::string dir_;
  std::function<std::string(const std::string&)> checkName_;
  std::vector<uint16_t> levels_;  // the level of each eNetSecurity entry
  std::vector<int32_t> akas_;     // the AKA number of each eDefAKA entry
};

class TMasterDeleteForm : public QDialog {
  Q_OBJECT
 public:
  TMasterDeleteForm(uint8_t kind, const std::string& systemDir, const std::string& netName,
                    QWidget* parent = nullptr);
  QLabel* lNetwork;
  QCheckBox *cbDeleteNetdef, *cbDeleteMasterEchos, *cbDeleteEchos;
  TBColorConsole* wcc;
  QPushButton *bStart, *bClose;

 public slots:
  void bStartClick();

 private:
  netsetup::NetworkDeletion deletion_;
};

class TNewNaNoEditForm : public QDialog {
  Q_OBJECT
 public:
  explicit TNewNaNoEditForm(const netsetup::TExportNames& names, QWidget* parent = nullptr);
  netsetup::TExportNames Names() const;
  QLineEdit *eNaFile, *eNoFile;
};

class TNetworkNodeListForm : public QDialog {
  Q_OBJECT
 public:
  explicit TNetworkNodeListForm(const netsetup::TNodeAccess& access, QWidget* parent = nullptr);
  QTableWidget* NetNodeList;
  QLabel* lTotal;

 public slots:
  void lTotalClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

class TNetworkSetupForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kCaption = "Networks and Master Echos";

  TNetworkSetupForm(const std::string& systemDir, const std::string& filesDir, const std::string& nanoDir,
                    QWidget* parent = nullptr);
  // Both files written (the OK); false with the error shown when one cannot be.
  bool OKCheck();

  netsetup::NetworkSetupModel Mail, File;
  QTabWidget* PageControl;
  QTableWidget *MailNetGrid, *FileNetGrid;
  // Per sheet: Edit, New, Delete, Import, Export, List Echos, Nodes, Clone, Move.
  QPushButton* Buttons[2][9];
  QPushButton *OKbtn, *CancelBtn, *HelpBtn;
  // What the import's network update reads (the NANO directory, the host's
  // posting settings); the program gives its configuration.
  TKZConfig UpdateConfig{};

  // The handlers of both sheets, by kind.
  void EditClick(uint8_t kind);
  void NewClick(uint8_t kind);
  void DeleteClick(uint8_t kind);
  void ImportClick(uint8_t kind);
  void ExportClick(uint8_t kind);
  void ListEchosClick(uint8_t kind);
  void NodeAccessListClick(uint8_t kind);
  void CloneClick(uint8_t kind);
  void MoveClick(uint8_t kind);
  // Asks to complete a rename a crash cut off (called when the window opens).
  void FinishPendingRename();

 public slots:
  void FormCreate();
  void HelpBtnClick();

 private:
  netsetup::NetworkSetupModel& Model(uint8_t kind) { return kind == netsetup::kFile ? File : Mail; }
  QTableWidget* Grid(uint8_t kind) { return kind == netsetup::kFile ? FileNetGrid : MailNetGrid; }
  void ShowRows(uint8_t kind);
  void SetBusy(bool busy);
  // Runs the editor; true on OK with rec read back.
  bool RunEditor(uint8_t kind, const std::string& caption, int row, TNetworkRec& rec);
  void RunCascade(netsetup::RenameCascade& cascade, const std::string& oldName, const std::string& newName);
  std::string dir_, nano_;
};

// The echo managers' "&Import" and "&Global" windows: "Network Echo Database
// Import" (TNetEchoImportForm, help 51300), "Global Edit Mail Echos"
// (TMailEchoGlobalEditForm) and the file echoes' global change
// (TFileEchoGlobalEditForm). They register with TEchoMgrDialogs, which enables
// the managers' buttons; the work is done by config/core (echoimport,
// echoglobal).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include <QDialog>

#include "config/core/echoglobal.h"
#include "config/core/echoimport.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTabWidget;
class TBColorConsole;

namespace echohelp {
constexpr int kImport = 51300;
}

class TNetEchoImportForm : public QDialog {
 public:
  // The import itself: the manager's database, kind and hooks (set by the
  // registration). Answers whether an import ran.
  using TRunner = std::function<bool(echomgr::TImportChoice choice, const std::string& file,
                                     const std::string& network, bool replace, const echomgr::TImportHooks& hooks)>;

  TNetEchoImportForm(const std::string& systemDir, uint8_t kind, const std::string& network, TRunner runner,
                     QWidget* parent = nullptr);

  QComboBox* eNetwork;
  QRadioButton *rbNetwork, *rbAreasBBS;
  QLineEdit* eAreasBBS;
  QPushButton* DirButton;
  QCheckBox* cbReplace;
  TBColorConsole* cc;
  QLabel* lStatus;
  QProgressBar* ProgressBar1;
  QPushButton *StartButton, *CancelButton, *HelpButton;

  void rbNetworkClick();
  void rbAreasBBSClick();
  void DirButtonClick();
  void StartButtonClick();
  void HelpButtonClick();
  // The console's lines of the last run, as written.
  const std::vector<std::string>& ConsoleLines() const { return lines_; }

 private:
  uint8_t kind_;
  TRunner runner_;
  std::vector<std::string> lines_;
};

// What both global change dialogs share: General and Access Security.
class TEchoGlobalEditFormBase : public QDialog {
 public:
  TEchoGlobalEditFormBase(const std::string& systemDir, uint8_t kind, QWidget* parent);

  QTabWidget* PageControl1;
  QWidget *General, *AccessSecurity;
  QCheckBox *cbActive, *cbPassthru, *cbConfSeq, *cbNetwork;
  QLineEdit* eConfSeq;
  QLabel* lConfSeq;
  QComboBox* eNetwork;
  QCheckBox *cbSecurity, *cbSecurityFlags, *cbFixExclude, *cbForceFix, *cbAllZones;
  QComboBox* eSecurity;
  QPushButton* FixFlagsButton;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;
  uint32_t Flags = 0;
  int FlagsMode = 0;

  // OK: the starting number is checked; false keeps the dialog open on General.
  bool FormCloseQuery();
  virtual echomgr::TGlobalChoices Choices() const;

  void cbPassthruClick();
  void cbConfSeqClick();
  void FixFlagsButtonClick();
  void HelpButtonClick();

 protected:
  // A gate box and the controls it enables.
  void Gate(QCheckBox* gate, std::initializer_list<QWidget*> companions);
  static echomgr::TTri Tri(const QCheckBox* box);
  std::string dir_;
  uint8_t kind_;
};

class TMailEchoGlobalEditForm : public TEchoGlobalEditFormBase {
 public:
  TMailEchoGlobalEditForm(const std::string& systemDir, QWidget* parent = nullptr);
  echomgr::TGlobalChoices Choices() const override;

  QWidget *ImportOptions, *ExportOptions;
  QCheckBox *cbAllowPrivate, *cbAllowAttach;
  QRadioButton *rbPrivFollow, *rbPrivYes, *rbPrivNo, *rbAttFollow, *rbAttYes, *rbAttNo;
  QCheckBox* cbAllowRescan;
  QCheckBox *cbDupeMSGID, *cbDupePath, *cbDupeCRC, *cbPath, *cbSeenby, *cbConvertPCB, *cbAllowImport;
  QCheckBox* cbMsgHeader;
  QRadioButton *rbInCap, *rbInUpper;
  QCheckBox* cbEchoAddress;
  QComboBox* eEchoAddress;
  QCheckBox* cbOrigin;
  QLineEdit* eOrigin;
  QCheckBox *cbAllowExport, *cbOutCap;
};

class TFileEchoGlobalEditForm : public TEchoGlobalEditFormBase {
 public:
  TFileEchoGlobalEditForm(const std::string& systemDir, QWidget* parent = nullptr);
  echomgr::TGlobalChoices Choices() const override;
  void bPickClick();

  QCheckBox* cbTicAddress;
  QComboBox* eTicAddress;
  QCheckBox* cbPassThruPath;
  QLineEdit* ePassthruPath;
  QPushButton* bPick;
};

// Test seams: when set, the managers' buttons hand their window to these
// instead of showing it, and take the answer they give.
inline std::function<int(TNetEchoImportForm&)> ExecEchoImportForm;
inline std::function<int(TEchoGlobalEditFormBase&)> ExecEchoGlobalForm;

// The network manager's windows over a network's master echo list: the list
// itself (TMasterSetupForm, "&List Echos") with its editor (TMasterEditForm),
// and the NA/NO import (TNetNANOImportForm, "&Import").
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include <QDialog>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "config/core/masterlist.h"
#include "config/core/nanoimport.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TBColorConsole;
class TIsamBrowser;
class TIsamBrowserView;

namespace nethelp {
constexpr int kMasterList = 37900;
constexpr int kMasterEdit = 37910;
constexpr int kImport = 37920;
}  // namespace nethelp

class TMasterEditForm : public QDialog {
  Q_OBJECT
 public:
  explicit TMasterEditForm(QWidget* parent = nullptr);
  void LoadRecord(const TMasterEchoRec& rec);
  // The controls into rec (the bytes no control owns stay as they are).
  void ReadRecord(TMasterEchoRec& rec) const;
  // The OK check: "No Echo Tag defined" keeps the editor open.
  bool FormCloseQuery();

  QCheckBox* cbActive;
  QLineEdit *eNetwork, *eEcho, *eDesc;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void HelpButtonClick();
};

class TMasterSetupForm : public QDialog {
  Q_OBJECT
 public:
  // masterFile: the kind's master echo list, full name.
  TMasterSetupForm(uint8_t kind, const std::string& masterFile, const std::string& netName,
                   QWidget* parent = nullptr);
  ~TMasterSetupForm() override;

  netsetup::MasterListModel Model;
  // Null when the list did not open (the window is inert then).
  TIsamBrowserView* MasterBrowser = nullptr;
  QPushButton *bEdit, *bNew, *bDelete, *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void bEditClick();
  void bNewClick();
  void bDeleteClick();
  void HelpClick();

 private:
  void FormShow();
  // Runs the editor; true on OK with rec read back.
  bool RunEditor(TMasterEchoRec& rec, bool netEnabled);
  void Redraw(const std::string& keyWanted);
  std::unique_ptr<TIsamBrowser> browser_;
};

class TNetNANOImportForm : public QDialog {
  Q_OBJECT
 public:
  TNetNANOImportForm(const TKZConfig& cfg, const std::string& systemDir, uint8_t kind, const TNetworkRec& net,
                     QWidget* parent = nullptr);

  netsetup::NanoImportModel Model;
  TBColorConsole* ConsoleWin;
  QWidget* FDNPanel;
  QLineEdit* eFDNTAG;
  QPushButton *bFDNPick, *StartButton, *CancelButton;

 public slots:
  void StartButtonClick();
  void bFDNPickClick();
  void CancelButtonClick();

 private:
  void WriteLine(const std::string& text, bool error);
  QWidget* options_;
};

// The echo managers' windows: "Mail Echo Manager" (TMailEchoMgrForm) and
// "File Echo Manager" (TFileEchoMgrForm) as one form over the kind's traits,
// the echo editors "Edit Mail Echo" (TMailEchoEditForm) and "Edit File Echo"
// (TFileEchoEditForm), and "Mail Processor Options" (TMailProcessorSetupForm).
//
// "&Import" and "&Global" open the echo list import and the global change of
// the marked echoes. Those windows register themselves with
// TEchoMgrDialogs<Traits>::Import / ::Global; until one does, its button is
// disabled. They get the open manager: Model.Db(), Model.Network(),
// Model.Stamp() (an echo is marked when its SelectMark equals it),
// Model.SortIndex and Links (ResetQuestion() once before a global change, then
// Run(old, new) per echo), and call Redraw() afterwards.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>

#include "common/cfglib.h"
#include "config/core/echoedit.h"
#include "config/core/echomgr.h"
#include "config/core/mailproc.h"
#include "gui/setup/setuplists.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTabWidget;
class TEditNodeDualLinkForm;
class TIsamBrowser;
class TIsamBrowserView;
class KZConfigDoc;

namespace echohelp {
constexpr int kMailManager = 53000, kMailGeneral = 53100, kMailAccess = 53200, kMailImport = 53300,
              kMailExport = 53400;
constexpr int kFileManager = 54000, kFileGeneral = 54100, kFileAccess = 54200;
constexpr int kNodeLinks = 50500;
constexpr int kProcessor = 51000, kProcessorImport = 51100, kProcessorExport = 51200;
}  // namespace echohelp

// What the General and Access Security pages of both editors share.
class TEchoEditFormBase : public QDialog {
 public:
  TEchoEditFormBase(const std::string& systemDir, uint8_t kind, QWidget* parent);
  // OK: the checks in order; the first that fails is shown, "General" made
  // active and its field focused.
  bool FormCloseQuery();

  QTabWidget* PageControl1;
  QWidget *General, *AccessSecurity;
  QCheckBox *cbActive, *cbPassthru;
  QComboBox* eNetwork;
  QLineEdit *eEcho, *eConf;
  QPushButton *bEchoTag, *bConference;
  QLabel* lConf;
  QComboBox* eSecurity;
  QPushButton* bFlags;
  QCheckBox *cbFixExclude, *cbForceFix, *cbAllZones;
  QComboBox* eAddress;  // "Echo Address" / "Tic Address"
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;
  // The security flags as the flags picker ("Areafix Flags") last left them.
  uint32_t SecFlags = 0;


  void cbPassthruClick();
  void eConfChange();
  void BrowseEchoButtonClick();
  void FixFlagsButtonClick();
  void HelpButtonClick();

 protected:
  // The general values between the controls and the model.
  void ShowGeneral(const echomgr::TEchoGeneral& g);
  void ReadGeneral(echomgr::TEchoGeneral& g) const;
  virtual echomgr::TEditCheck Check() = 0;
  virtual const char* EchoWord() const = 0;
  // The conference / file area pick: number and name, false when none chosen.
  bool PickHostNumber(bool fileAreas, uint16_t& number, std::string& name);
  // The pick into the fields ("Passthru" off); false when none was chosen.
  bool TakeHostPick(bool fileAreas);
  // The address list's text of an echo's AKA number ("" for the primary address).
  static std::string AkaText(uint16_t aka);
  void SelectText(QComboBox* box, const std::string& text);
  void AfterPassthru();

  std::string dir_;
  uint8_t kind_;
  uint16_t conference_ = kNoConference;
  std::string loadedTag_;  // as stored; only a changed tag is checked
};

class TMailEchoEditForm : public TEchoEditFormBase {
 public:
  TMailEchoEditForm(const std::string& systemDir, QWidget* parent = nullptr);
  void Load(const TMailEchoRec& rec);
  void Store(TMailEchoRec& rec) const;
  void FormShow();
  void BrowseConfButtonClick();

  QWidget *ImportOptions, *ExportOptions;
  QRadioButton *rbPrivFollow, *rbPrivYes, *rbPrivNo, *rbAttFollow, *rbAttYes, *rbAttNo;
  QCheckBox* cbAllowRescan;
  QCheckBox *cbDupeMSGID, *cbDupePath, *cbDupeCRC, *cbPath, *cbSeenby;
  QRadioButton *rbInCap, *rbInUpper;
  QCheckBox *cbConvertPCB, *cbAllowImport;
  QLineEdit* eOrigin;
  QCheckBox *cbAllowExport, *cbOutCap;

 protected:
  echomgr::TEditCheck Check() override;
  const char* EchoWord() const override { return "Mail Echo"; }

 private:
  void ReadModel(echomgr::MailEchoEditModel& m) const;
};

class TFileEchoEditForm : public TEchoEditFormBase {
 public:
  TFileEchoEditForm(const std::string& systemDir, QWidget* parent = nullptr);
  void Load(const TFileEchoRec& rec);
  void Store(TFileEchoRec& rec) const;
  void BrowseConfButtonClick();
  void BrowsePathButtonClick();

  QLineEdit* ePassthru;
  QPushButton* bPassthruPath;

 protected:
  echomgr::TEditCheck Check() override;
  const char* EchoWord() const override { return "File Echo"; }

 private:
  void ReadModel(echomgr::FileEchoEditModel& m) const;
  std::string loadedPath_;
};

template <typename Traits>
class TEchoMgrFormT;

template <typename Traits>
struct TEchoMgrDialogs {
  using TFactory = std::function<void(TEchoMgrFormT<Traits>& manager)>;
  static TFactory& Import();
  static TFactory& Global();
};

// The window of both managers (help context 53000 / 54000).
template <typename Traits>
class TEchoMgrFormT : public QDialog {
 public:
  using Rec = typename Traits::Rec;
  using TEditor = std::conditional_t<Traits::kKind == 1, TMailEchoEditForm, TFileEchoEditForm>;

  TEchoMgrFormT(const KZConfigDoc& doc, QWidget* parent = nullptr);
  ~TEchoMgrFormT() override;

  echomgr::EchoManagerModel<Traits> Model;
  echomgr::EchoLinkMaintenance<Traits> Links;

  QComboBox* eNetwork;
  QRadioButton *rbSortTAG, *rbSortConf;
  TIsamBrowserView* Browser = nullptr;  // null when the database did not open
  QListWidget* NotOpenRows = nullptr;    // in its place then: "** DATABASE NOT OPEN **"
  QPushButton *EditButton, *NewButton, *DeleteButton, *NodeLinkButton, *ImportButton, *bGlobal, *OKBtn, *HelpBtn;
  QMenu* SelectPopupMenu;
  QAction *pmiToggleEchoSelect, *pmiSelectAll, *pmiUnSelectAll;
  QLabel* lStatus;
  QProgressBar* ProgressBar;

  // Seams for the tests: the editor and the links dialog run through these.
  std::function<int(TEditor&)> ExecEditor;
  std::function<int(TEditNodeDualLinkForm&)> ExecLinks;

  void FormShow();
  void EditButtonClick();
  void NewButtonClick();
  void DeleteButtonClick();
  void NodeLinkButtonClick();
  void ImportButtonClick();
  void bGlobalClick();
  void eNetworkChange();
  void SortClick(int32_t index);
  void SelectPopupMenuPopup();
  void pmiToggleEchoSelectClick();
  void SelectAll(bool on);
  void HelpBtnClick();
  // The rows again, the cursor kept on keyWanted when it is still listed.
  void Redraw(const std::string& keyWanted = {});
  // The current echo's reference (0: none).
  int32_t CurrentRef() const;
  const KZConfigDoc& Doc() const { return doc_; }
  // The commands off (and the wait cursor) while an import or a global change runs.
  void SetBusy(bool busy);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void UpdateButtons();
  int RunEditor(TEditor& editor);
  const KZConfigDoc& doc_;
  std::unique_ptr<TIsamBrowser> browser_;
};

using TMailEchoMgrForm = TEchoMgrFormT<echomgr::MailEchoTraits>;
using TFileEchoMgrForm = TEchoMgrFormT<echomgr::FileEchoTraits>;

// "Mail Processor Options" (help context 51000).
class TMailProcessorSetupForm : public QDialog {
 public:
  TMailProcessorSetupForm(KZConfigDoc& doc, QWidget* parent = nullptr);
  bool FormCloseQuery();
  void Button3Click();

  QTabWidget* PageControl1;
  QWidget *MailImport, *MailExport;
  std::vector<QCheckBox*> cbSwitch;
  std::vector<QLineEdit*> eNumber;
  QCheckBox *cbDupeCRC, *cbDupeMSGID, *cbDupePath;
  QRadioButton *rbInCap, *rbInUpper;
  QLineEdit* eOrigin;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;

 private:
  KZConfigDoc& doc_;
  MailProcessorSetupModel model_;
};

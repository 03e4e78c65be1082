// "Node Manager" (TNodeMgrForm, from "&Node Manager" of the main window): the
// node book listed by address, sysop or security, filtered by what a node may
// reach ("Access Check"), nodes added, edited and deleted, their echo links
// edited in the links dialog, and the marked nodes changed at once. What it
// decides is NodeManagerModel (config/core/nodemgr.h).
//
// The dialogs it opens go through the Exec* members, which a test may
// override to work the dialog before the seams answer it.
#pragma once
#include <string>

#include <QAbstractTableModel>
#include <QDialog>

#include "config/core/nodemgr.h"

class QAction;
class QActionGroup;
class QLabel;
class QListWidget;
class QMenu;
class QMenuBar;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTableView;
class TDualListDlg;
class TEditNodeDualLinkForm;
class TKYCheckListBox;
class TNodeMgrEditForm;
class TNodeMgrEditGlobalForm;

// The rows of the node list for the grid.
class TNodeListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  static const char* const kColumns[6];
  explicit TNodeListModel(const NodeManagerModel& model, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  void Reset();
  void RowChanged(int row);

 private:
  const NodeManagerModel& model_;
};

class TNodeMgrForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 24000;
  static constexpr int kNodesHelp = 24100;
  static constexpr int kAccessHelp = 24200;
  static constexpr int kLinksHelp = 24500;
  static constexpr const char* kCaption = "Node Manager";

  explicit TNodeMgrForm(const std::string& systemDir, QWidget* parent = nullptr);
  ~TNodeMgrForm() override;

  NodeManagerModel Model;
  TNodeListModel* Rows;

  QMenuBar* MainMenu;
  QMenu *SortMenu, *PopupMenu1;
  QActionGroup* SortGroup;
  QAction *pmiSortByNode, *pmiSortbySysop, *pmiSortByMailSec, *pmiSortByFileSec;
  QAction *SelectAll1, *UnselectAll1;
  QTabWidget* PageControl1;
  QWidget *NodesSheet, *AccessSheet, *OutputSheet, *MoreOptionsSheet;
  QTableView* Browser;
  QLabel *lTotal, *lSelected;
  QPushButton *NewButton, *EditButton, *DeleteButton, *MailLinkButton, *FileLinkButton, *bGlobal;
  QListWidget* SecValueListBox;
  TKYCheckListBox* SecFlagListBox;
  QRadioButton *rbFilterMail, *rbFilterFile;
  QPushButton *bGoSort, *bFilterClear;
  QListWidget* lbOutput;
  QPushButton *HelpBtn, *CloseBtn;

 public slots:
  void FormShow();
  void HelpBtnClick();
  void NewButtonClick();
  void EditButtonClick();
  void DeleteButtonClick();
  void MailLinkButtonClick();
  void FileLinkButtonClick();
  void bGlobalClick();
  void BrowserDblClick(const QModelIndex& index);
  void SelectAll1Click();
  void UnselectAll1Click();
  void pmiSortByNodeClick();
  void pmiSortbySysopClick();
  void pmiSortByMailSecClick();
  void pmiSortByFileSecClick();
  void bGoSortClick();
  void bFilterClearClick();
  // The list again by sort mode and filter.
  void Refresh();

 protected:
  // The dialogs as the seams (or a person) answer them; tests override these.
  virtual int ExecEditor(TNodeMgrEditForm& editor);
  virtual int ExecLinks(TEditNodeDualLinkForm& links);
  virtual int ExecGlobal(TNodeMgrEditGlobalForm& global);
  bool eventFilter(QObject* watched, QEvent* event) override;  // BrowserMouseUp, BrowserKeyPress
  void showEvent(QShowEvent* event) override;

 private:
  void SetSortMode(int mode);
  void Links(NodeManagerModel::TLinkKind kind);
  void ShowErrors(const std::vector<std::string>& errors);
  void ShowMarks();
  // While a long walk runs: commands off, the wait cursor on.
  void SetBusy(bool busy);
  std::vector<TSecValueRec> filterValues_;
  bool suppressRelease_ = false;
  bool shown_ = false;
};

// The choices dialog: TDualListDlg ("Choices Dialog"), two multi-select lists
// and the four moves between them, and TEditNodeDualLinkForm ("Node Echos"),
// the same with the captions of an echo links dialog.
//
// The lists are a DualListModel (config/core/duallist.h): the caller fills it,
// shows the dialog and reads it back after OK. Each item's object goes with it
// between the lists; the model owns the objects, so closing the dialog frees
// them.
//
//   TEditNodeDualLinkForm dlg(this);
//   dlg.setWindowTitle("Mail Echos Accessible by 2:200/2");
//   dlg.SetLabels("Available Echos", "Currently Linked Echos");
//   model.FillLinks(kind, node, dlg.Lists, error);  // or Lists.Add(...)
//   dlg.ShowLists();                                 // and SetButtons
//   if (ExecModal(dlg, ...) == QDialog::Accepted) ... dlg.Lists ...
//
// The echo managers use the same dialog the other way round ("Available
// Nodes", "Currently Linked Nodes", help context 50500): SetHelpContext.
#pragma once
#include <string>
#include <vector>

#include <QDialog>

#include "config/core/duallist.h"

class QLabel;
class QListWidget;
class QPushButton;

class TDualListDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TDualListDlg(QWidget* parent = nullptr);

  void SetLabels(const std::string& source, const std::string& destination);
  void SetHelpContext(int context);
  // The model's lists into the two list boxes, the first item of each selected.
  void ShowLists();
  // The indexes selected in a list box.
  std::vector<int> Selected(DualListModel::TSide side) const;

  DualListModel Lists;
  QLabel *SrcLabel, *DstLabel;
  QListWidget *SrcList, *DstList;
  QPushButton *IncludeBtn, *IncAllBtn, *ExcludeBtn, *ExAllBtn;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void IncludeBtnClick();
  void IncAllBtnClick();
  void ExcludeBtnClick();
  void ExcAllBtnClick();
  void SetButtons();
  void HelpBtnClick();

 private:
  void Fill(DualListModel::TSide side);
  // After a move: the list moved from gets the given item selected.
  void AfterMove(DualListModel::TSide from, int select);
  int helpContext_ = 0;
};

class TEditNodeDualLinkForm : public TDualListDlg {
  Q_OBJECT
 public:
  explicit TEditNodeDualLinkForm(QWidget* parent = nullptr);
};

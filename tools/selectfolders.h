// TSelectFolderForm ("Folders"): the mail folders of the folder directory. In
// browsing mode the operator creates, renames, deletes and views folders; in
// selection mode "&Save" (or a double click) chooses the folder to save into and
// ChosenFileName() is its full file name.
#pragma once
#include <QDialog>
#include <string>
#include <vector>

#include "tools/folders.h"

class QListWidget;
class QPushButton;

class TSelectFolderForm : public QDialog {
  Q_OBJECT
 public:
  explicit TSelectFolderForm(QWidget* parent = nullptr);

  // Lists the folders of DIRECTORY with EXTENSION (the settings' Folder Location and
  // Folder Extension) and enables the commands.
  void FillFolderList(const std::string& directory, const std::string& extension);
  void SetSelectionMode(bool on);
  bool SelectionMode() const { return selecting_; }
  const std::string& ChosenFileName() const { return chosen_; }
  const std::vector<TFolderItem>& Folders() const { return items_; }
  // Selects the folder listed as NAME; false when none is.
  bool SelectFolder(const std::string& name);

  QListWidget* FolderList;
  QPushButton *bSave, *bNew, *bEdit, *bDelete, *bView, *bClose;

  void FolderListDblClick();
  void bSaveClick();
  void bNewClick();
  void bEditClick();
  void bDeleteClick();
  void bViewClick();

 private:
  int Selected() const;
  void ShowList(const std::string& select);
  void EnableButtons();

  std::string dir_, ext_;
  bool selecting_ = false;
  std::string chosen_;
  std::vector<TFolderItem> items_;
};

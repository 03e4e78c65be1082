/*
 * Runs the folder window over items_, whose order is also the order of the rows in FolderList, so
 * a row number serves as an index into it. FillFolderList must come first, since it sets the
 * directory and extension from which new and renamed folders get their file names. New, Rename and
 * Delete change the disk first and touch items_ only on success; ShowList then rebuilds the rows
 * and picks one. A double click or Save either chooses a folder or opens its text, depending on
 * the selection mode.
 */
#include "tools/selectfolders.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "common/strlib.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/helpservice.h"
#include "gui/testseams.h"
#include "tools/toolforms.h"
#include "tools/viewfolder.h"

TSelectFolderForm::TSelectFolderForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Folders");
  setObjectName("SelectFolderForm");
  setProperty("HelpTopic", "Folders");
  FolderList = new QListWidget(this);
  FolderList->setObjectName("FolderList");
  connect(FolderList, &QListWidget::itemDoubleClicked, this, [this] { FolderListDblClick(); });
  bSave = new QPushButton("&Save", this);
  bNew = new QPushButton("&New", this);
  bEdit = new QPushButton("&Rename", this);
  bDelete = new QPushButton("&Delete", this);
  bView = new QPushButton("&View", this);
  bClose = new QPushButton("Close", this);
  connect(bSave, &QPushButton::clicked, this, [this] { bSaveClick(); });
  connect(bNew, &QPushButton::clicked, this, [this] { bNewClick(); });
  connect(bEdit, &QPushButton::clicked, this, [this] { bEditClick(); });
  connect(bDelete, &QPushButton::clicked, this, [this] { bDeleteClick(); });
  connect(bView, &QPushButton::clicked, this, [this] { bViewClick(); });
  connect(bClose, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QVBoxLayout;
  for (QPushButton* b : {bSave, bNew, bEdit, bDelete, bView}) buttons->addWidget(b);
  buttons->addStretch(1);
  buttons->addWidget(bClose);
  auto* l = new QHBoxLayout(this);
  l->addWidget(FolderList, 1);
  l->addLayout(buttons);
  InstallHelpKey(this, kToolsHelpFile);
  resize(380, 300);
  // items_ is still empty here, so Save, Rename, Delete and View start disabled; New and Close
  // stay usable.
  EnableButtons();
}

void TSelectFolderForm::FillFolderList(const std::string& directory, const std::string& extension) {
  dir_ = AddBackSlash(directory);
  ext_ = extension;
  items_ = ListFolders(dir_, ext_);
  ShowList({});
}

// Row 0 is the fallback when SELECT is empty or not listed; an empty list gets no current row. The
// buttons are set again because the list may have become empty or gained its first folder.
void TSelectFolderForm::ShowList(const std::string& select) {
  FolderList->clear();
  int at = items_.empty() ? -1 : 0;
  for (size_t i = 0; i < items_.size(); ++i) {
    FolderList->addItem(Cp1252ToQString(items_[i].Name));
    if (!select.empty() && items_[i].Name == select) at = int(i);
  }
  if (at >= 0) FolderList->setCurrentRow(at);
  EnableButtons();
}

void TSelectFolderForm::SetSelectionMode(bool on) {
  selecting_ = on;
  EnableButtons();
}

// Names are compared exactly, case included. When none matches, the current row stays as it was.
bool TSelectFolderForm::SelectFolder(const std::string& name) {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].Name == name) {
      FolderList->setCurrentRow(int(i));
      return true;
    }
  }
  return false;
}

// These depend on the list having folders, not on a row being selected; the click handlers test
// Selected() themselves.
void TSelectFolderForm::EnableButtons() {
  const bool any = !items_.empty();
  bSave->setEnabled(any && selecting_);
  bEdit->setEnabled(any);
  bDelete->setEnabled(any);
  bView->setEnabled(any);
}

// The current row as an index into items_, or -1 when no row is current.
int TSelectFolderForm::Selected() const {
  const int r = FolderList->currentRow();
  return r >= 0 && r < int(items_.size()) ? r : -1;
}

void TSelectFolderForm::FolderListDblClick() {
  const int r = Selected();
  if (r < 0) return;
  if (selecting_) {
    // Set before accept(), so the caller finds the file name ready when the dialog ends. It is the
    // full file name, not the name shown in the list.
    chosen_ = items_[size_t(r)].FileName;
    accept();
  } else {
    bViewClick();
  }
}

void TSelectFolderForm::bSaveClick() { FolderListDblClick(); }

void TSelectFolderForm::bNewClick() {
  std::string name;
  // Cancelling or entering an empty name ends the command without a message.
  if (!AskInputText("New Folder", "Enter New Folder Name", name) || name.empty()) return;
  std::string error = FolderNameError(name);
  const std::string file = FolderFileName(dir_, name, ext_);
  // The name check runs first and its error stops the && before anything is created on disk.
  // Either step leaves its text in the same string, which is shown below.
  if (error.empty() && OpenOrCreateFolder(file, true, error)) {
    items_.push_back({name, file});
    // Names sort by byte value, so "Zoo" comes before "apple". The position of the new row is
    // therefore not known beforehand, and ShowList finds it by name.
    std::stable_sort(items_.begin(), items_.end(),
                     [](const TFolderItem& a, const TFolderItem& b) { return a.Name < b.Name; });
    ShowList(name);
    return;
  }
  ShowMessage(error);
}

void TSelectFolderForm::bEditClick() {
  const int r = Selected();
  if (r < 0) return;
  const TFolderItem old = items_[size_t(r)];
  std::string name = old.Name;
  // An unchanged name counts as a cancel, so RenameFolder is not called for it.
  if (!AskInputText("Rename Folder", "Rename Folder Name", name) || name.empty() || name == old.Name) return;
  const std::string error = RenameFolder(dir_, ext_, old, name);
  if (!error.empty()) {
    ShowMessage(error);
    return;
  }
  // The renamed folder gets a new file name as well, so the whole item is replaced and then sorted
  // into its new place.
  items_.erase(items_.begin() + r);
  items_.push_back({name, FolderFileName(dir_, name, ext_)});
  std::stable_sort(items_.begin(), items_.end(),
                   [](const TFolderItem& a, const TFolderItem& b) { return a.Name < b.Name; });
  ShowList(name);
}

void TSelectFolderForm::bDeleteClick() {
  const int r = Selected();
  if (r < 0) return;
  const TFolderItem folder = items_[size_t(r)];
  if (!AskWarningYesNo("Delete Folder \"" + folder.Name + "\"?")) return;
  const std::string error = DeleteFolder(folder);
  if (!error.empty()) {
    ShowMessage(error);
    return;
  }
  items_.erase(items_.begin() + r);
  // After the erase, index r means the folder that followed. Of three folders, deleting row 0
  // selects the former row 1; deleting row 2 leaves two, so r is past the end and the last one,
  // row 1, is selected. An empty list passes an empty name.
  ShowList(r < int(items_.size()) ? items_[size_t(r)].Name : (items_.empty() ? "" : items_.back().Name));
}

// Reads the whole folder text, lets the operator edit it in a modal window and writes it back on
// OK, even if nothing was changed. Any other result drops the edits.
void TSelectFolderForm::bViewClick() {
  const int r = Selected();
  if (r < 0) return;
  const TFolderItem folder = items_[size_t(r)];
  std::string text, error;
  if (!ReadFolderText(folder.FileName, text, error)) {
    ShowMessage(error);
    return;
  }
  TViewFolderForm view(this);
  const std::string caption = "Folder: " + folder.Name;
  view.setWindowTitle(Cp1252ToQString(caption));
  view.SetText(text);
  const int rc = ExecModal(view, caption, [&view] { return view.Text(); },
                           {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 1);
  if (rc != QDialog::Accepted) return;
  error = WriteFolderText(folder.FileName, view.Text());
  if (!error.empty()) ShowMessage(error);
}

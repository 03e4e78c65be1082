// setupforms: the small modal dialogs that the setup windows of the
// configuration and tools programs share, and the fillers that put the lists of
// setuplists.h into combo boxes and list widgets. Each routine makes its dialog,
// runs it through the modal runner of gui/ (so the test seams answer it) and
// hands the result back.
//
// Texts are the suite's bytes, shown and typed as Windows-1252: a key the code
// page cannot hold is dropped with a beep (InstallCp1252Filter).
//
// Help: each dialog's Help asks the application's help (AppHelp) with its
// context; the program sets its help file and help hook.
#pragma once
#include <string>
#include <vector>

#include <QDialog>
#include <QListWidget>
#include <QStyledItemDelegate>

#include "gui/setup/setuplists.h"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QFileSystemModel;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTreeView;
class QTreeWidget;
class QTreeWidgetItem;

// ---- shared helpers ----------------------------------------------------------------

// Drops (with a beep) every typed key that Windows-1252 cannot hold (line and
// multi-line edits alike).
void InstallCp1252Filter(QWidget* edit);
// The help context of a widget (property "HelpContext", looked up the parents).
void SetHelpContext(QWidget* widget, int context);
int HelpContextOf(const QWidget* widget);

// The row of a dialog's buttons at its bottom right: "OK" (the default),
// "Cancel" and, with a help caption ("Help", "&Help"), a help button. Cancel
// rejects; OK accepts unless the caller connects it to its own check.
struct TDialogButtons {
  QPushButton *OK, *Cancel, *Help;
  QHBoxLayout* Row;
};
TDialogButtons MakeDialogButtons(QDialog* dialog, bool okAccepts, const char* helpCaption = nullptr);

// The list's entries into a combo box or list widget, each entry's number as
// the item's data (Qt::UserRole); kNoListNumber entries get no data.
void ShowSetupList(QComboBox* box, const TSetupList& list);
void ShowSetupList(QListWidget* box, const TSetupList& list);
// The number an item carries; kNoListNumber when none.
int32_t ListNumberOf(const QComboBox* box, int index);
int32_t ListNumberOf(const QListWidget* box, int index);

// ---- FTN address entry --------------------------------------------------------------

class TEditFTNAddressForm : public QDialog {
  Q_OBJECT
 public:
  explicit TEditFTNAddressForm(QWidget* parent = nullptr);
  // Shows the fields of the options and the split text.
  void Setup(const std::string& title, const std::string& current, bool wildcards, bool showPoint, bool showDomain);
  // The preview line (what OK answers).
  std::string Preview() const;

  QLineEdit *eZone, *eNet, *eNode, *ePoint, *eDomain;
  QLabel *lPreview, *lPointOptional, *lDomainOptional, *lPoint, *lDomain;
  QCheckBox* cbWorld;
  QPushButton *OKBtn, *CancelBtn;

 public slots:
  void FieldChange();
  void cbWorldClick();

 private:
  bool showPoint_ = false;
};

// Title (empty: "Enter FTN Address"), the current text; OK answers the preview,
// Cancel the current text. The fields drop no typed character (not even one
// that can be no part of an address): the caller's OK reads the answer strictly.
std::string AskFtnAddress(const std::string& title, const std::string& current, bool wildcards, bool showPoint,
                          bool showDomain, QWidget* owner = nullptr);

// ---- pick list -----------------------------------------------------------------------

// A list whose entries hold tab-separated columns, drawn at its tab stops.
class TlistBoxTabs : public QListWidget {
  Q_OBJECT
 public:
  explicit TlistBoxTabs(QWidget* parent = nullptr);
  // Pixel positions of the columns after the first; empty: every 8 average
  // characters, as a list box's default tab stops.
  void SetTabStops(const std::vector<int>& stops);
  const std::vector<int>& TabStops() const { return stops_; }
  int TabStopAt(int column) const;
  // The first tab stop past x.
  int NextTabStop(int x) const;
  // The width an entry needs with its columns.
  int EntryWidth(const QString& text) const;

 private:
  std::vector<int> stops_;
};

class TBasicListForm : public QDialog {
  Q_OBJECT
 public:
  explicit TBasicListForm(QWidget* parent = nullptr);
  // Items, caption, the entry equal to current selected, Help shown for a
  // context above 0; sized by the pick-list rule.
  void Setup(const std::vector<std::string>& items, const std::string& title, const std::string& current,
             int helpContext);
  void SetMultiSelect(bool on);
  int SelectedIndex() const;
  std::vector<int> SelectedIndexes() const;

  // The pop-up menu of a multi-select list: "&Select All" while not every item
  // is selected, "&Unselect All" while every one is.
  void PopupMenu1Popup();

  TlistBoxTabs* ListBox1;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;
  QWidget* ButtonPanel;
  QMenu* PopupMenu1;
  QAction *SelectAll1, *UnselectAll1;

 public slots:
  void ListBox1DblClick();
  void HelpBtnClick();
  void SelectAll1Click();
  void UnselectAll1Click();

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void ShowPopup(const QPoint& at);
  int helpContext_ = 0;
};

// -1 for a missing or empty list (no dialog); else the index chosen after OK,
// or the index of the current text (-1 when absent) after Cancel.
int PickFromList(const std::vector<std::string>& items, const std::string& title, const std::string& current,
                 int helpContext, QWidget* owner = nullptr);
// Result := "", then the text of the item chosen when its index is 0 or more.
int PickFromListText(const std::vector<std::string>& items, const std::string& title, const std::string& current,
                     std::string& result, int helpContext, QWidget* owner = nullptr);
// The pick list over a setup list (the caller takes the number of the entry).
int PickFromList(const TSetupList& list, const std::string& title, int32_t currentNumber, int helpContext,
                 QWidget* owner = nullptr);

// ---- directory chooser ------------------------------------------------------------------

class TSelectDirectoryForm : public QDialog {
  Q_OBJECT
 public:
  explicit TSelectDirectoryForm(QWidget* parent = nullptr);
  void SetDirectory(const std::string& dir);
  // The directory chosen, with a closing "/".
  std::string Directory() const;

  QTreeView* DirectoryTree;
  QFileSystemModel* Model;
  QLineEdit* lPath;
  QPushButton *OKBtn, *CancelBtn;
  int Capacity = 255;

 public slots:
  void OKBtnClick();
};

// A non-empty directory is preselected. OK puts the chosen directory (with a
// closing "/") into dir and answers true; one longer than capacity is refused
// with a message and the dialog stays. Cancel answers false, dir unchanged.
bool ChooseDirectory(QWidget* owner, std::string& dir, int capacity);

// ---- text file editor -----------------------------------------------------------------

class TEditTextFileForm : public QDialog {
  Q_OBJECT
 public:
  explicit TEditTextFileForm(QWidget* parent = nullptr);
  // Loads the file's lines when it exists; the title is the file name.
  void Open(const std::string& fileName);
  // Writes the lines (CR LF) through a work file and a rename; false after
  // showing "Error (%d) Writing %s".
  bool Save();

  QPlainTextEdit* Memo1;
  QPushButton *OKBtn, *CancelBtn;

 public slots:
  void OKBtnClick();

 private:
  std::string file_;
};

// True when the file was saved by OK.
bool EditTextFileDlg(const std::string& fileName, QWidget* owner = nullptr);

// ---- file echo and file network pickers --------------------------------------------------

class TPickEchoForm : public QDialog {
  Q_OBJECT
 public:
  explicit TPickEchoForm(QWidget* parent = nullptr);
  void ShowTree(const TEchoTree& tree);
  void ShowNetworks(const std::vector<std::string>& names, const std::string& current);
  // The chosen tag and its network (a network entry: its name, tag empty).
  bool Chosen(std::string& network, std::string& tag) const;

  QTreeWidget* EchoTree;
  QPushButton *OKBtn, *CancelBtn;

 public slots:
  void OKBtnClick();
  void EchoTreeDblClick(QTreeWidgetItem* item);

 private:
  bool networksOnly_ = false;
};

// True on OK; the chosen tag and its network. False without a dialog when the
// file echo database cannot be opened. OK on an empty tree answers empty texts.
bool PickFileEcho(QWidget* owner, const std::string& systemDir, bool includePassthru, std::string& tag,
                  std::string& network);
// The networks of KZFNET.DAT; false when it cannot be opened.
bool PickFileNetwork(QWidget* owner, const std::string& systemDir, std::string& network);

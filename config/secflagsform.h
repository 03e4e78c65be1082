// The security flags picker: TSecurityFlagsForm ("Security Flags", captioned
// by its caller) with its check list TKYCheckListBox, and the two ways every
// dialog of the program opens it:
//
//   uint32_t flags = rec.AreafixSec.Flags;
//   EditSecurityFlags(this, "Node 2:200/2 Areafix Security Flags", flags, 23000);
//     // OK: flags is the checked set (bit i = item i) and is answered;
//     // Cancel: 0 is answered and flags is left as it was.
//
//   uint32_t flags = 0; int mode = kFlagsEqual;
//   EditSecurityFlagsGlobal(this, "Global Change Node Areafix Security Flags", flags, 0, mode);
//     // the same, with the change mode (grpChange: Equal 0, Add 1, Subtract 2)
//     // shown, preset from mode and stored back into it on OK; the caller
//     // applies it to each record with ApplyFlagsChange (config/core/secflags.h).
//
// The items are the flags of KZDSECF.DAT in the system directory (SystemDir()).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <QDialog>
#include <QListWidget>

#include "config/core/secflags.h"

class QAction;
class QGroupBox;
class QMenu;
class QPushButton;
class QRadioButton;

// A check list box; HorzScrollBar gives it a horizontal scroll bar.
class TKYCheckListBox : public QListWidget {
  Q_OBJECT
  Q_PROPERTY(bool HorzScrollBar READ HorzScrollBar WRITE SetHorzScrollBar)
 public:
  explicit TKYCheckListBox(QWidget* parent = nullptr);
  bool HorzScrollBar() const { return horzScrollBar_; }
  void SetHorzScrollBar(bool on);
  // The items (texts are the suite's bytes), all unchecked.
  void SetItems(const std::vector<std::string>& texts);
  bool Checked(int index) const;
  void SetChecked(int index, bool on);

 private:
  bool horzScrollBar_ = false;
};

class TSecurityFlagsForm : public QDialog {
  Q_OBJECT
 public:
  explicit TSecurityFlagsForm(QWidget* parent = nullptr);

  void SetFlags(uint32_t flags);
  uint32_t Flags() const;
  // The change mode group (global changes only).
  void ShowChangeMode(bool on);
  void SetChangeMode(int mode);
  int ChangeMode() const;
  // The checked flags as characters ("AC1"), for the test log.
  std::string CheckedText() const;

  SecurityFlagsModel Model;
  int HelpContext = 0;
  TKYCheckListBox* SecurityListBox;
  QGroupBox* grpChange;
  QRadioButton *rbEqual, *rbAdd, *rbSubtract;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;
  QMenu* PopupMenu1;
  QAction *SelectAll2, *SelectAllDefines1, *UnselectAll2, *Unselectalldefines1;

 public slots:
  void FormCreate();
  void HelpClick();
  void SecurityListBoxDblClick(QListWidgetItem* item);
  void SelectAll2Click();
  void SelectAllDefines1Click();
  void UnselectAll2Click();
  void Unselectalldefines1Click();

 private:
  void ModelToList();
  void ListToModel();
};

// The picker for one flags value: the new value, or 0 when cancelled (flags unchanged).
uint32_t EditSecurityFlags(QWidget* owner, const std::string& caption, uint32_t& flags, int helpContext);
// The same with the change mode of a global change.
uint32_t EditSecurityFlagsGlobal(QWidget* owner, const std::string& caption, uint32_t& flags, int helpContext,
                                 int& mode);

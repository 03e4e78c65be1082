// HoldView: the held-mail viewer. It shows the held-mail list of libholdsvc (the
// caller has set the list up with HoldInitList) as a tree of conferences with one
// node per held message, shows the header of the selected one, deletes held
// messages and hands one back to the reader to be opened again (Goto).
#pragma once
#include <QDialog>
#include <cstdint>
#include <string>

#include "libs/holdsvc/holdtype.h"

class QLabel;
class QMenu;
class QAction;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// Header texts of a held message, kept apart from the window.
// "<New Message>" for number 0, "<Reply Message>" for a reply, else the number.
std::string HeldNumberText(const TMsgHeader& Header);
// The save time as "MMM DD YYYY, HH:MM AM/PM" (local time, as stored).
std::string HeldDateText(double SaveTime);
// "(N days old)" for the calendar days from the save time to Now; empty when none.
std::string HeldAgeText(double SaveTime, double Now);

class THoldViewerForm : public QDialog {
  Q_OBJECT
 public:
  explicit THoldViewerForm(QWidget* Parent = nullptr);

  // The record to preselect on entry, the one chosen with Goto on exit.
  HoldMailRecord Rec{};

  // Walks the held list into the tree (the preselection in Rec decides which
  // groups are expanded and what is selected).
  void BuildTree();
  // The list's record of the selected message node, or null (group, nothing, id 0).
  const HoldMailRecord* SelectedRecord() const;

  QTreeWidget* TreeView1;
  QLabel *lNum, *lDate, *lFrom, *lTo, *lSubject, *lAge;
  QPushButton *bGoto, *bDelete, *bExit;
  QAction *miGoto, *miDelete, *miExpand, *miCollapse, *miExit;
  QMenu* PopupMenu1;

  void TreeView1Change();
  void PopupMenu1Popup();
  void pmiGotoClick();
  void pmiDeleteClick();
  void pmiExpandClick();
  void pmiCollapseClick();
  void miExitClick();

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  static bool IsGroup(const QTreeWidgetItem* n);
  static int32_t IdOf(const QTreeWidgetItem* n);
  void ShowHeader(const HoldMailRecord* r);
  void SetIcon(QTreeWidgetItem* n);
  // Deletes every message of the group, last first; the group goes in any case.
  void DeleteGroup(QTreeWidgetItem* group);
};

// Shows the viewer modally under CAPTION with Rec preselected: true with Rec set
// to the chosen message when the operator picked one with Goto; else false and Rec
// unchanged.
bool ShowHoldViewer(const std::string& Caption, HoldMailRecord& Rec);

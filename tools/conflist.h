// TConfListForm ("Select Conference"): every conference the host describes, one a
// line as "(" + number in five digits + ") " + name, from which the Editor Options
// dialog takes its backup conference.
#pragma once
#include <QDialog>
#include <cstdint>
#include <string>

#include "gui/setup/setuplists.h"

class TlistBoxTabs;
class QPushButton;

class TConfListForm : public QDialog {
  Q_OBJECT
 public:
  explicit TConfListForm(QWidget* parent = nullptr);
  // Lists the host's conferences (the list filler of gui/setup).
  void FillList();
  // The selected line; empty when none.
  std::string SelectedText() const;

  TlistBoxTabs* ListBox1;
  QPushButton *OKBtn, *CancelBtn;
};

// The number in a chosen line: its first word without the leading "(" and the
// trailing ")", read as a number; -1 when it is not one.
int32_t ConferenceOfListLine(const std::string& line);

// Shows the list; true with LINE set to the chosen line when closed with OK.
bool PickConferenceLine(QWidget* parent, std::string& line);

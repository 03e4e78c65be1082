// RasDialer: the "Dial Up Network Dialer" window and what the reader's Web menu
// calls: the dialer, hanging up the active connection, its name, and which of
// "&Dial Internet" and "&Hangup" may be chosen.
#pragma once
#include <QDialog>
#include <string>
#include <vector>

#include "tools/rascomp.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

class TRasDialForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kCaption = "Dial Up Network Dialer";

  explicit TRasDialForm(QWidget* parent = nullptr);

  QLineEdit *eUserID, *ePassword;
  QListWidget* DialList;
  QPushButton *bDial, *bCancel;
  QLabel* StatusPanel;
  TRASComponent* RASComponent1;

  // The handlers, as the window's controls call them.
  void FormShow();
  void DialListClick();
  void DialListDblClick();
  void bDialClick();
  void bCancelClick();
  void RASComponent1DialEvent(TRASComponent* sender, int32_t state, int32_t error, const std::string& text);

  std::string Status() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void SetStatus(const std::string& text);
  // The selected entry's name; "" when none is selected.
  std::string SelectedEntry() const;
  bool shown_ = false;
};

// Shows the dialer modally; false.
bool ShowRasDialer(QWidget* parent = nullptr);
// Hangs up the active connection; true when there was one and it was hung up.
bool HangUpActiveConnection();
// NAME := the active connection's entry; empty when none is active.
void ActiveConnectionName(std::string& name);

// Which dial items of the reader's Web menu may be chosen: "&Dial Internet"
// when dial-up is available and no connection is active, "&Hangup" when it is
// available and "&Dial Internet" may not be chosen.
struct TDialMenuItems {
  bool DialInternet = false;
  bool Hangup = false;
};
TDialMenuItems DialMenuItems();

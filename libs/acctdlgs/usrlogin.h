// UsrLogin: the login dialog TKZLoginForm and the windows of the login flow.
#pragma once
#include <string>

#include <QDialog>

#include "libs/acctdlgs/loginflow.h"

class QLabel;
class QLineEdit;
class QPushButton;

class TKZLoginForm : public QDialog {
  Q_OBJECT
 public:
  // Caption: TITLE, or "KZ Sysop Editor Login" when empty. The focus starts on
  // the first empty field, else on OK.
  TKZLoginForm(const std::string& Title, const std::string& Name, const std::string& Password,
               QWidget* Parent = nullptr);
  ~TKZLoginForm() override;

  // After the dialog closed with OK: the name and password typed (each cut to 255
  // characters) and true; an empty password beeps, shows "No password provided"
  // and counts as cancelled (false). The password field is emptied.
  bool TakeAnswer(std::string& Name, std::string& Password);

  QLabel* lUserName;
  QLabel* lPassword;
  QLineEdit* eUserName;
  QLineEdit* ePassword;
  QPushButton* OKBtn;
  QPushButton* CancelBtn;
  QPushButton* HelpBtn;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void eUserNameReturn();
  QWidget* firstFocus_ = nullptr;
};

// The login flow's windows: the dialog above, beeps, message boxes and the host
// error box. Without a QApplication nothing can be asked: AskLogin answers false
// after a line on standard error, and the boxes write to standard error.
class TQtLoginUi : public TLoginUi {
 public:
  bool AskLogin(const std::string& Title, std::string& Name, std::string& Password) override;
  void Beep() override;
  void Message(const std::string& Text) override;
  void HostError(const std::string& Context) override;
};

// True when the process has a QApplication to show windows in and this is its thread.
bool HaveGui();

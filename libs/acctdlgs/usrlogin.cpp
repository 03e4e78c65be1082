/*
 * Shows the login dialog and the login flow's beeps and messages, falling back to standard error
 * when no window can be made. Each TQtLoginUi method asks HaveGui first to choose between the two.
 * AskLogin builds the form with the name and password it is given, runs it, and lets TakeAnswer
 * read the fields back after OK. Its false covers a missing display, a cancelled dialog and an
 * empty password alike, so the caller cannot tell these apart by the result.
 */
#include "libs/acctdlgs/usrlogin.h"

#include <string.h>

#include <cstdio>

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/qoerrapi.h"
#include "gui/testseams.h"
#include "platform/lasterror.h"

namespace {

constexpr int kMaxTyped = 255;

// A secret read out of a QString, which is then overwritten.
std::string TakeSecret(QLineEdit* e) {
  QString s = e->text();
  std::string out = QStringToCp1252(s).substr(0, kMaxTyped);
  s.fill(QChar(u'\0'));
  e->setText(QString());
  return out;
}

}  // namespace

bool HaveGui() {
  // Windows can be made only on the application's own thread.
  const auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  // The cast gives null both without an application and with a bare QCoreApplication, and the &&
  // keeps app->thread() from being reached then.
  return app && QThread::currentThread() == app->thread();
}

TKZLoginForm::TKZLoginForm(const std::string& Title, const std::string& Name, const std::string& Password,
                           QWidget* Parent)
    : QDialog(Parent) {
  setWindowTitle(Title.empty() ? QStringLiteral("KZ Sysop Editor Login") : Cp1252ToQString(Title));
  setObjectName("TKZLoginForm");
  lUserName = new QLabel(tr("&User Name:"), this);
  lPassword = new QLabel(tr("&Password:"), this);
  eUserName = new QLineEdit(this);
  eUserName->setObjectName("eUserName");
  eUserName->setMaxLength(kMaxTyped);
  eUserName->setText(Cp1252ToQString(Name));
  ePassword = new QLineEdit(this);
  ePassword->setObjectName("ePassword");
  ePassword->setEchoMode(QLineEdit::Password);
  ePassword->setMaxLength(kMaxTyped);
  ePassword->setText(Cp1252ToQString(Password));
  lUserName->setBuddy(eUserName);
  lPassword->setBuddy(ePassword);

  OKBtn = new QPushButton(tr("OK"), this);
  CancelBtn = new QPushButton(tr("Cancel"), this);
  HelpBtn = new QPushButton(tr("&Help"), this);
  HelpBtn->hide();
  // Enter is the fields' own (name to password, password to OK), so no button
  // takes it as the default.
  for (QPushButton* b : {OKBtn, CancelBtn, HelpBtn}) {
    // A button in a QDialog is auto-default unless told otherwise; Enter in the name field could
    // then click one and close the dialog before a password is typed.
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  connect(eUserName, &QLineEdit::returnPressed, this, [this] { eUserNameReturn(); });
  connect(ePassword, &QLineEdit::returnPressed, this, &QDialog::accept);

  auto* grid = new QGridLayout;
  grid->addWidget(lUserName, 0, 0);
  grid->addWidget(eUserName, 0, 1);
  grid->addWidget(lPassword, 1, 0);
  grid->addWidget(ePassword, 1, 1);
  grid->setColumnStretch(1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);
  buttons->addWidget(HelpBtn);
  auto* main = new QVBoxLayout(this);
  main->addLayout(grid);
  main->addSpacing(6);
  main->addLayout(buttons);
  setMinimumWidth(340);

  // Only remembered here; showEvent sets the focus when the dialog is shown. A name without a
  // password selects ePassword.
  firstFocus_ = Name.empty() ? static_cast<QWidget*>(eUserName)
                : Password.empty() ? static_cast<QWidget*>(ePassword)
                                   : static_cast<QWidget*>(OKBtn);
}

// The body runs before Qt deletes the child widgets, so ePassword is still valid.
TKZLoginForm::~TKZLoginForm() { ePassword->setText(QString()); }

void TKZLoginForm::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (firstFocus_) firstFocus_->setFocus(Qt::OtherFocusReason);
}

void TKZLoginForm::eUserNameReturn() {
  // With no usable password field to move to, Enter accepts the dialog at once.
  if (ePassword->isVisible() && ePassword->isEnabled()) {
    ePassword->setFocus(Qt::TabFocusReason);
  } else {
    accept();
  }
}

bool TKZLoginForm::TakeAnswer(std::string& Name, std::string& Password) {
  // Name is overwritten even when the password turns out empty and the result is false.
  Name = QStringToCp1252(eUserName->text()).substr(0, kMaxTyped);
  Password = TakeSecret(ePassword);
  if (Password.empty()) {
    DefaultBeep();
    ShowMessage("No password provided");
    return false;
  }
  return true;
}

bool TQtLoginUi::AskLogin(const std::string& Title, std::string& Name, std::string& Password) {
  if (!HaveGui()) {
    std::fprintf(stderr, "PerformUserLogin: the user name or password is missing, and there is no display to ask\n");
    std::fflush(stderr);
    return false;
  }
  TKZLoginForm form(Title, Name, Password);
  // The form has taken the password by now. The bytes are overwritten first because clear() only
  // resets the length; after a cancel the caller has an empty Password and an unchanged Name.
  explicit_bzero(Password.data(), Password.size());
  Password.clear();
  // Read back from the form so that the default title is used when Title is empty.
  const std::string caption = form.windowTitle().toStdString();
  // The log shows the name, never the password.
  const int r = ExecModal(form, caption, [&form] { return "User Name: " + QStringToCp1252(form.eUserName->text()); },
                          {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  if (r != QDialog::Accepted) {
    form.ePassword->setText(QString());
    return false;
  }
  return form.TakeAnswer(Name, Password);
}

// Off the application's thread (or without one) the boxes go to standard error.
void TQtLoginUi::Beep() {
  if (HaveGui()) {
    DefaultBeep();
  } else {
    LogTestBeep();
  }
}

void TQtLoginUi::Message(const std::string& Text) {
  if (HaveGui()) {
    ShowMessage(Text);
    return;
  }
  std::fprintf(stderr, "PerformUserLogin: %s\n", Text.c_str());
  std::fflush(stderr);
}

void TQtLoginUi::HostError(const std::string& Context) {
  if (HaveGui()) {
    ShowHostApiError(Context);
    return;
  }
  // The status is read here, not passed in, so HostError has to be called before anything else
  // replaces the last error.
  std::fprintf(stderr, "PerformUserLogin: %s\n", HostApiErrorText(Context, plat::GetLastError()).c_str());
  std::fflush(stderr);
}

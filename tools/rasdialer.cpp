/*
 * Runs the dial-up window and answers the Web menu's questions about the active connection.
 * Choosing an entry fills the user and password fields from its stored parameters; the Dial button
 * checks that both are filled and then goes the same way as a double click on the list, which
 * starts the dial. Progress comes back as OnDialEvent signals and replaces the text of the status
 * panel. The functions at the end need no window: they use a short-lived TRASComponent that adopts
 * the first active connection.
 */
#include "tools/rasdialer.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <cstdio>

#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/testseams.h"

TRasDialForm::TRasDialForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle(kCaption);
  setObjectName("RasDialForm");
  RASComponent1 = new TRASComponent(this);
  connect(RASComponent1, &TRASComponent::OnDialEvent, this, &TRasDialForm::RASComponent1DialEvent);

  DialList = new QListWidget(this);
  DialList->setObjectName("DialList");
  DialList->setSelectionMode(QAbstractItemView::SingleSelection);
  // Selection changes made with the keyboard arrive here too, so the fields follow the arrow keys
  // as well as the mouse.
  connect(DialList, &QListWidget::itemSelectionChanged, this, [this] { DialListClick(); });
  connect(DialList, &QListWidget::itemDoubleClicked, this, [this] { DialListDblClick(); });
  auto* listLabel = new QLabel("Dial Entries", this);
  listLabel->setBuddy(DialList);

  eUserID = new QLineEdit(this);
  eUserID->setObjectName("eUserID");
  ePassword = new QLineEdit(this);
  ePassword->setObjectName("ePassword");
  // The sizeof minus one leaves room for the terminating null. CP1252 has one byte per character,
  // so a text typed up to this limit still fits its field and does not meet DialRasEntry's length
  // refusal.
  eUserID->setMaxLength(int(sizeof(TRasDialParams::UserName) - 1));
  ePassword->setMaxLength(int(sizeof(TRasDialParams::Password) - 1));
  ePassword->setEchoMode(QLineEdit::Password);
  ePassword->setStyleSheet("lineedit-password-character: 42");  // shown as "*"
  auto* userLabel = new QLabel("&User ID", this);
  userLabel->setBuddy(eUserID);
  auto* passwordLabel = new QLabel("&Password", this);
  passwordLabel->setBuddy(ePassword);

  bDial = new QPushButton("&Dial", this);
  bDial->setObjectName("bDial");
  bCancel = new QPushButton("Cancel", this);
  bCancel->setObjectName("bCancel");
  connect(bDial, &QPushButton::clicked, this, [this] { bDialClick(); });
  connect(bCancel, &QPushButton::clicked, this, [this] { bCancelClick(); });

  StatusPanel = new QLabel(this);
  StatusPanel->setObjectName("StatusPanel");
  StatusPanel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  StatusPanel->setMinimumHeight(24);
  QFont bold = StatusPanel->font();
  bold.setBold(true);
  StatusPanel->setFont(bold);
  QPalette blue = StatusPanel->palette();
  blue.setColor(QPalette::WindowText, Qt::blue);
  StatusPanel->setPalette(blue);

  auto* left = new QVBoxLayout;
  left->addWidget(listLabel);
  left->addWidget(DialList, 1);
  auto* fields = new QGridLayout;
  fields->addWidget(userLabel, 0, 0);
  fields->addWidget(eUserID, 0, 1);
  fields->addWidget(passwordLabel, 1, 0);
  fields->addWidget(ePassword, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(bDial);
  buttons->addWidget(bCancel);
  auto* right = new QVBoxLayout;
  right->addLayout(fields);
  right->addStretch(1);
  right->addLayout(buttons);
  auto* top = new QHBoxLayout;
  top->addLayout(left, 1);
  top->addLayout(right, 1);
  auto* all = new QVBoxLayout(this);
  all->addLayout(top, 1);
  all->addWidget(StatusPanel);
  resize(460, 230);

  // FormCreate: nothing typed, nothing to say yet.
  eUserID->clear();
  ePassword->clear();
  SetStatus("");
}

void TRasDialForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A spontaneous show comes from the window system, for example on restoring a minimised window.
  // Reloading the list then would drop the user's selection.
  if (!event->spontaneous()) FormShow();
}

void TRasDialForm::FormShow() {
  std::vector<std::string> entries;
  RASComponent1->ListEntries(entries);
  // Cleared first because the window may be shown more than once. When ListEntries fails it
  // appends nothing, so the list simply ends up empty.
  DialList->clear();
  for (const std::string& e : entries) DialList->addItem(Cp1252ToQString(e));
  DialList->setFocus();
}

std::string TRasDialForm::SelectedEntry() const {
  const QList<QListWidgetItem*> sel = DialList->selectedItems();
  return sel.isEmpty() ? std::string() : QStringToCp1252(sel.first()->text());
}

void TRasDialForm::DialListClick() {
  const std::string entry = SelectedEntry();
  if (entry.empty()) return;
  TRasDialParams stored;
  bool passwordFound = false;
  // If the stored parameters cannot be read, both fields keep what they held before.
  if (ReadStoredDialParams(entry, stored, passwordFound) == 0) {
    eUserID->setText(Cp1252ToQString(RasText(stored.UserName)));
    ePassword->setText(Cp1252ToQString(RasText(stored.Password)));
  }
  // The structure holds the password in plain text. Unlike a memset of a dying local, this call is
  // not optimised away, and it runs whether or not the read succeeded.
  explicit_bzero(&stored, sizeof stored);
}

void TRasDialForm::bDialClick() {
  // The password is tested first, so with both fields empty the message is "Password Required". A
  // double click on the list skips these checks; DialRasEntry then falls back on the stored
  // values.
  if (ePassword->text().isEmpty()) {
    DefaultBeep();
    SetStatus("Password Required");
  } else if (eUserID->text().isEmpty()) {
    DefaultBeep();
    SetStatus("User ID Required");
  } else {
    DialListDblClick();
  }
}

void TRasDialForm::DialListDblClick() {
  const std::string entry = SelectedEntry();
  if (entry.empty()) return;
  // Once dialled, the window only follows the dial; Cancel hangs it up.
  DialList->setEnabled(false);
  bDial->setEnabled(false);
  // Set before the dial starts, so that a later progress report or the error text below replaces
  // it.
  SetStatus("Dialing " + entry);
  const int32_t rc = RASComponent1->DialRasEntry(entry, QStringToCp1252(eUserID->text()),
                                                 QStringToCp1252(ePassword->text()));
  if (rc != 0) {
    std::string why;
    RASComponent1->GetErrorText(rc, why);
    char text[320];
    // A long text is cut to 319 characters. With code 87 the prefix takes 24 of them, which leaves
    // 295 for the backend's text.
    std::snprintf(text, sizeof text, "DialRasEntry Error (%d) %s", rc, why.c_str());
    SetStatus(text);
  }
}

void TRasDialForm::RASComponent1DialEvent(TRASComponent*, int32_t, int32_t, const std::string& text) {
  SetStatus(text);
}

void TRasDialForm::bCancelClick() {
  RASComponent1->HangUp();
  reject();
}

void TRasDialForm::SetStatus(const std::string& text) { StatusPanel->setText(Cp1252ToQString(text)); }

std::string TRasDialForm::Status() const { return QStringToCp1252(StatusPanel->text()); }

bool ShowRasDialer(QWidget* parent) {
  TRasDialForm form(parent);
  // Closing the window any other way than Cancel leaves a dialled connection up.
  ExecModal(form, TRasDialForm::kCaption, [&form] { return form.Status(); }, {{"Close", QDialog::Rejected}}, 0);
  return false;
}

bool HangUpActiveConnection() {
  TRASComponent c;
  std::string name;
  c.FindActiveConnection(name);
  // FindActiveConnection has made the found connection the component's own, which is what lets
  // HangUp end it. False covers both no connection and a failed hang-up.
  if (c.Connection() == 0) return false;
  return c.HangUp() == 0;
}

void ActiveConnectionName(std::string& name) {
  TRASComponent c;
  c.FindActiveConnection(name);
}

TDialMenuItems DialMenuItems() {
  TDialMenuItems items;
  // Without the dial-up backend both items stay false. Otherwise exactly one is true: an active
  // entry named "Office" gives Hangup, an empty name gives DialInternet.
  if (!RasApiAvailable()) return items;
  std::string name;
  ActiveConnectionName(name);
  items.DialInternet = name.empty();
  items.Hangup = !items.DialInternet;
  return items;
}

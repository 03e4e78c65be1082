/*
 * Shows one user record in a four-page dialog and, on OK, writes the edited values back.
 * RunUserEditor drives it: it checks the caller's right, reads the two phone variables from the
 * host, turns the record into form values, runs the dialog and merges the result into the record.
 * The form works only on TUserFormValues: the constructor fills the widgets and Values reads them
 * back, so the two must cover the same fields. The values first shown are kept as the baseline for
 * telling which phone numbers changed.
 */
#include "libs/acctdlgs/edituser.h"

#include <string.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/qoerrapi.h"
#include "gui/testseams.h"
#include "libs/acctdlgs/selectaccess.h"
#include "libs/acctdlgs/usrlogin.h"

namespace {

// Widths of the record's text fields; an edit takes one character less.
constexpr int kNameWidth = 72, kTitleWidth = 12, kFromWidth = 32, kPasswordWidth = 32, kPhoneWidth = 16;
constexpr int kAddressWidth = 32, kStateWidth = 16, kZipWidth = 12, kVariableWidth = 255;
// These are counts of characters to type and go to Edit as they are, unlike the record widths
// above, which are passed less one: a name of width 72 gets 71 characters.
constexpr int kDateChars = 10, kTimeChars = 5, kCounterChars = 11;

// The length limit is set before the text, so a longer value is cut when shown, and TextOf later
// returns the cut text. The parent widget owns the edit, and the object name lets findChild reach
// it.
QLineEdit* Edit(QWidget* parent, const char* name, int maxChars, const std::string& text) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setMaxLength(maxChars);
  e->setText(Cp1252ToQString(text));
  return e;
}

// Reverses the conversion made in Edit, so strings outside the widgets stay in code page 1252.
std::string TextOf(const QLineEdit* e) { return QStringToCp1252(e->text()); }

// INDEX is a position in ITEMS; one outside the list selects nothing, and currentIndex is then -1.
QComboBox* Combo(QWidget* parent, const char* name, const std::vector<std::string>& items, int index) {
  auto* c = new QComboBox(parent);
  c->setObjectName(name);
  for (const std::string& s : items) c->addItem(Cp1252ToQString(s));
  c->setCurrentIndex(index);
  return c;
}

// A host list with the record's value in it (added when the host no longer lists it).
QComboBox* NameCombo(QWidget* parent, const char* name, std::vector<std::string> items, const std::string& value) {
  // ITEMS is a copy, so adding the value does not change the caller's list. With "A" and "B"
  // listed and the value "C", the box offers C, A, B; an empty value that is not listed becomes an
  // empty entry in the same way.
  bool listed = false;
  for (const std::string& s : items) listed = listed || s == value;
  if (!listed) items.insert(items.begin(), value);
  auto* c = Combo(parent, name, items, 0);
  // Selects by text, because a listed value can stand at any position. Had the value not been
  // added above, nothing would match, the box would stay on its first entry, and Values would
  // return a name the record never had.
  c->setCurrentText(Cp1252ToQString(value));
  return c;
}

QCheckBox* Check(QWidget* parent, const char* name, const char* caption, bool on) {
  auto* c = new QCheckBox(QString::fromUtf8(caption), parent);
  c->setObjectName(name);
  c->setChecked(on);
  return c;
}

}  // namespace

// Builds all pages at once and copies V into the widgets, so V and the two lists are not needed
// afterwards. Host is kept by reference for the secondary security picker and must outlive the
// form.
TEditUserForm::TEditUserForm(TAcctHost& Host, const TUserFormValues& V, const std::vector<std::string>& Securities,
                             const std::vector<std::string>& Languages, bool PhonesRead, QWidget* Parent)
    : QDialog(Parent), host_(Host) {
  setObjectName("TEditUserForm");
  // An empty user name marks a new user; RunUserEditor hands this same title on to ExecModal.
  setWindowTitle(V.Username.empty() ? QStringLiteral("New User") : Cp1252ToQString(V.Username));
  PageControl = new QTabWidget(this);

  // ---- General ----
  auto* general = new QWidget;
  eUsername = Edit(general, "eUsername", kNameWidth - 1, V.Username);
  eTitle = Edit(general, "eTitle", kTitleWidth - 1, V.Title);
  eFrom = Edit(general, "eFrom", kFromWidth - 1, V.From);
  // The field starts empty whatever V holds, and the placeholder tells the user that leaving it so
  // keeps the password.
  ePassword = Edit(general, "ePassword", kPasswordWidth - 1, "");
  ePassword->setEchoMode(QLineEdit::Password);
  ePassword->setPlaceholderText("(unchanged)");
  eRealName = Edit(general, "eRealName", kNameWidth - 1, V.RealName);
  eVphone = Edit(general, "eVphone", kPhoneWidth - 1, V.VPhone);
  eDPhone = Edit(general, "eDPhone", kVariableWidth - 1, V.DPhone);
  eFPhone = Edit(general, "eFPhone", kVariableWidth - 1, V.FPhone);
  eDPhone->setEnabled(PhonesRead);
  eFPhone->setEnabled(PhonesRead);
  eCompany = Edit(general, "eCompany", kAddressWidth - 1, V.Company);
  eAddress1 = Edit(general, "eAddress1", kAddressWidth - 1, V.Address1);
  eAddress2 = Edit(general, "eAddress2", kAddressWidth - 1, V.Address2);
  eCity = Edit(general, "eCity", kAddressWidth - 1, V.City);
  eState = Edit(general, "eState", kStateWidth - 1, V.State);
  eZip = Edit(general, "eZip", kZipWidth - 1, V.Zip);
  eCountry = Edit(general, "eCountry", kAddressWidth - 1, V.Country);
  // Radio buttons under one parent exclude each other, so the group box makes these three a single
  // choice. Sex 1 checks Male, 2 Female and any other number Unknown, which Values returns as 0: a
  // stored 7 would come back as 0.
  auto* sexBox = new QGroupBox("Sex", general);
  rbSexUnKnown = new QRadioButton("Unknown", sexBox);
  rbSexUnKnown->setObjectName("rbSexUnKnown");
  rbMale = new QRadioButton("Male", sexBox);
  rbMale->setObjectName("rbMale");
  rbFemale = new QRadioButton("Female", sexBox);
  rbFemale->setObjectName("rbFemale");
  (V.Sex == 1 ? rbMale : V.Sex == 2 ? rbFemale : rbSexUnKnown)->setChecked(true);
  auto* sexLayout = new QHBoxLayout(sexBox);
  sexLayout->addWidget(rbSexUnKnown);
  sexLayout->addWidget(rbMale);
  sexLayout->addWidget(rbFemale);
  sexLayout->addStretch(1);

  // addRow makes each label the buddy of its field, so the letter after the ampersand moves the
  // focus there. The letters on this page are all different; keep them so when adding a row.
  auto* left = new QFormLayout;
  left->addRow("User &Name:", eUsername);
  left->addRow("&Title:", eTitle);
  left->addRow("&From:", eFrom);
  left->addRow("&Password:", ePassword);
  left->addRow("&Real Name:", eRealName);
  left->addRow("&Voice Phone:", eVphone);
  left->addRow("&Data Phone:", eDPhone);
  left->addRow("Fa&x Phone:", eFPhone);
  auto* right = new QFormLayout;
  right->addRow("&Company:", eCompany);
  right->addRow("Address &1:", eAddress1);
  right->addRow("Address &2:", eAddress2);
  right->addRow("C&ity:", eCity);
  right->addRow("&State:", eState);
  right->addRow("&Zip:", eZip);
  right->addRow("C&ountry:", eCountry);
  right->addRow(sexBox);
  auto* generalLayout = new QHBoxLayout(general);
  generalLayout->addLayout(left, 1);
  generalLayout->addSpacing(12);
  generalLayout->addLayout(right, 1);
  // The page was created without a parent; addTab gives it to the tab widget, which then owns it
  // and the fields on it.
  PageControl->addTab(general, "General");

  // ---- Security ----
  auto* security = new QWidget;
  eSecurity = NameCombo(security, "eSecurity", Securities, V.Security);
  SecondaryList = new QListWidget(security);
  SecondaryList->setObjectName("SecondaryList");
  // The list keeps the order of V.Secondary, and Values reads it back from top to bottom.
  for (const std::string& s : V.Secondary) SecondaryList->addItem(Cp1252ToQString(s));
  bAddSecondary = new QPushButton("&Add Secondary", security);
  bAddSecondary->setObjectName("bAddSecondary");
  bDelSecondary = new QPushButton("D&elete Secondary", security);
  bDelSecondary->setObjectName("bDelSecondary");
  cbLogins = Check(security, "cbLogins", "Allow Multiple logins", V.Logins);
  cbLockOut = Check(security, "cbLockOut", "Account Lock Out", V.LockOut);
  connect(bAddSecondary, &QPushButton::clicked, this, [this] { bAddSecondaryClick(); });
  connect(bDelSecondary, &QPushButton::clicked, this, [this] { bDelSecondaryClick(); });
  auto* secGrid = new QGridLayout(security);
  auto* lSecurity = new QLabel("&Primary Security:", security);
  // A grid layout does not tie labels to fields as QFormLayout does, so the buddy is set by hand
  // to make the shortcut work.
  lSecurity->setBuddy(eSecurity);
  secGrid->addWidget(lSecurity, 0, 0);
  secGrid->addWidget(eSecurity, 0, 1);
  secGrid->addWidget(new QLabel("Secondary Securities:", security), 1, 0, Qt::AlignTop);
  // The list spans rows 1 to 3, as does the button column beside it, which is why the check boxes
  // start at row 4.
  secGrid->addWidget(SecondaryList, 1, 1, 3, 1);
  auto* secButtons = new QVBoxLayout;
  secButtons->addWidget(bAddSecondary);
  secButtons->addWidget(bDelSecondary);
  secButtons->addStretch(1);
  secGrid->addLayout(secButtons, 1, 2, 3, 1);
  secGrid->addWidget(cbLogins, 4, 1);
  secGrid->addWidget(cbLockOut, 5, 1);
  secGrid->setColumnStretch(1, 1);
  PageControl->addTab(security, "Security");

  // ---- Preferences ----
  auto* prefs = new QWidget;
  // For these five boxes the record value is the position in the name list, and Values returns
  // currentIndex. Reordering or inserting names would therefore change what stored numbers mean.
  eEditor = Combo(prefs, "eEditor", kEditorNames, V.Editor);
  eHelplevel = Combo(prefs, "eHelplevel", kHelpLevelNames, V.HelpLevel);
  eScreen = Combo(prefs, "eScreen", kScreenNames, V.Screen);
  eFileDisp = Combo(prefs, "eFileDisp", kFileDispNames, V.FileDisp);
  eMsgDisp = Combo(prefs, "eMsgDisp", kMsgDispNames, V.MsgDisp);
  eLanguage = NameCombo(prefs, "eLanguage", Languages, V.Language);
  // Held as text like the counters on the history page, and given its width together with them
  // further down, so it must exist before that loop runs.
  eLines = Edit(prefs, "eLines", kCounterChars, V.Lines);
  cbHotkeys = Check(prefs, "cbHotkeys", "Hot Keys", V.Hotkeys);
  cbQuote = Check(prefs, "cbQuote", "Quote on Reply", V.Quote);
  cbSortList = Check(prefs, "cbSortList", "Sorted Listings", V.SortList);
  cbChat = Check(prefs, "cbChat", "Chat Available", V.Chat);
  cbPrompt = Check(prefs, "cbPrompt", "Erase More Prompt", V.Prompt);
  auto* prefForm = new QFormLayout;
  prefForm->addRow("&Editor:", eEditor);
  prefForm->addRow("&Help Level:", eHelplevel);
  prefForm->addRow("&Screen Display:", eScreen);
  prefForm->addRow("&File Display:", eFileDisp);
  prefForm->addRow("&Message Display:", eMsgDisp);
  prefForm->addRow("&Lines per Page:", eLines);
  prefForm->addRow("L&anguage:", eLanguage);
  auto* prefChecks = new QVBoxLayout;
  for (QCheckBox* c : {cbHotkeys, cbQuote, cbSortList, cbChat, cbPrompt}) prefChecks->addWidget(c);
  prefChecks->addStretch(1);
  auto* prefLayout = new QHBoxLayout(prefs);
  prefLayout->addLayout(prefForm, 1);
  prefLayout->addSpacing(12);
  prefLayout->addLayout(prefChecks);
  PageControl->addTab(prefs, "Preferences");

  // ---- History / Accounting ----
  auto* history = new QWidget;
  // Dates, times and counters pass through the form as text in both directions. The edits limit
  // only the length; no conversion to numbers or dates takes place here.
  eLastDate = Edit(history, "eLastDate", kDateChars, V.LastDate);
  eLastTime = Edit(history, "eLastTime", kTimeChars, V.LastTime);
  eFilesDate = Edit(history, "eFilesDate", kDateChars, V.FilesDate);
  eFilesTime = Edit(history, "eFilesTime", kTimeChars, V.FilesTime);
  eExpireDate = Edit(history, "eExpireDate", kDateChars, V.ExpireDate);
  eFirstDate = Edit(history, "eFirstDate", kDateChars, V.FirstDate);
  eBirthDate = Edit(history, "eBirthDate", kDateChars, V.BirthDate);
  eConf = Edit(history, "eConf", kCounterChars, V.Conf);
  eMsgsWrt = Edit(history, "eMsgsWrt", kCounterChars, V.MsgsWrt);
  eUplds = Edit(history, "eUplds", kCounterChars, V.Uplds);
  eUpldsK = Edit(history, "eUpldsK", kCounterChars, V.UpldsK);
  eDnlds = Edit(history, "eDnlds", kCounterChars, V.Dnlds);
  eDnldsK = Edit(history, "eDnldsK", kCounterChars, V.DnldsK);
  eTDnldCount = Edit(history, "eTDnldCount", kCounterChars, V.TDnldCount);
  eTDnldK = Edit(history, "eTDnldK", kCounterChars, V.TDnldK);
  eTimesOn = Edit(history, "eTimesOn", kCounterChars, V.TimesOn);
  eTimeLeft = Edit(history, "eTimeLeft", kCounterChars, V.TimeLeft);
  eMinsLog = Edit(history, "eMinsLog", kCounterChars, V.MinsLog);
  eSubCredit = Edit(history, "eSubCredit", kCounterChars, V.SubCredit);
  eNetCredit = Edit(history, "eNetCredit", kCounterChars, V.NetCredit);
  // Dates, times and counters as wide as what they hold.
  const int digit = history->fontMetrics().horizontalAdvance(QLatin1Char('0'));
  for (QLineEdit* e : {eLastDate, eFilesDate, eExpireDate, eFirstDate, eBirthDate}) e->setFixedWidth(digit * 11 + 16);
  for (QLineEdit* e : {eLastTime, eFilesTime}) e->setFixedWidth(digit * 6 + 16);
  for (QLineEdit* e : {eConf, eMsgsWrt, eUplds, eUpldsK, eDnlds, eDnldsK, eTDnldCount, eTDnldK, eTimesOn, eTimeLeft,
                       eMinsLog, eSubCredit, eNetCredit, eLines})
    e->setMaximumWidth(digit * 12 + 16);
  // Puts two edits side by side in one form row. Adding them to the layout moves them from the
  // page to the new widget, which the page owns.
  auto pair = [history](QLineEdit* date, QLineEdit* time) {
    auto* w = new QWidget(history);
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(date);
    l->addWidget(time);
    l->addStretch(1);
    return w;
  };
  auto* dates = new QFormLayout;
  dates->addRow("&Last Call:", pair(eLastDate, eLastTime));
  dates->addRow("&New Files:", pair(eFilesDate, eFilesTime));
  dates->addRow("E&xpires:", eExpireDate);
  dates->addRow("&First Call:", eFirstDate);
  dates->addRow("&Birth Date:", eBirthDate);
  dates->addRow("&Conference:", eConf);
  dates->addRow("&Messages Written:", eMsgsWrt);
  dates->addRow("&Times On:", eTimesOn);
  dates->addRow("Time Le&ft:", eTimeLeft);
  dates->addRow("Minutes Lo&gged:", eMinsLog);
  auto* counts = new QFormLayout;
  counts->addRow("&Uploads:", eUplds);
  counts->addRow("Upload &KB:", eUpldsK);
  counts->addRow("&Downloads:", eDnlds);
  counts->addRow("D&ownload KB:", eDnldsK);
  counts->addRow("Downloads To&day:", eTDnldCount);
  counts->addRow("KB Download&ed Today:", eTDnldK);
  counts->addRow("&Subscription Balance:", eSubCredit);
  counts->addRow("Net&mail Balance:", eNetCredit);
  auto* histLayout = new QHBoxLayout(history);
  histLayout->addLayout(dates, 1);
  histLayout->addSpacing(12);
  histLayout->addLayout(counts, 1);
  PageControl->addTab(history, "History/Accounting");

  OKBtn = new QPushButton("OK", this);
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton("Cancel", this);
  // Accepting only closes the dialog with a result; the record is not touched until RunUserEditor
  // reads Values.
  connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);
  auto* main = new QVBoxLayout(this);
  main->addWidget(PageControl);
  main->addLayout(buttons);
  PageControl->setCurrentIndex(0);
}

// Mirrors the constructor field by field. It can be called after the dialog has closed, since the
// widgets live as long as the form. A field added to one side only would come back with its
// default value.
TUserFormValues TEditUserForm::Values() const {
  TUserFormValues v;
  v.Username = TextOf(eUsername);
  v.Title = TextOf(eTitle);
  v.From = TextOf(eFrom);
  v.Password = TextOf(ePassword);
  v.RealName = TextOf(eRealName);
  v.VPhone = TextOf(eVphone);
  v.DPhone = TextOf(eDPhone);
  v.FPhone = TextOf(eFPhone);
  v.Company = TextOf(eCompany);
  v.Address1 = TextOf(eAddress1);
  v.Address2 = TextOf(eAddress2);
  v.City = TextOf(eCity);
  v.State = TextOf(eState);
  v.Zip = TextOf(eZip);
  v.Country = TextOf(eCountry);
  v.Sex = rbMale->isChecked() ? 1 : rbFemale->isChecked() ? 2 : 0;
  v.Logins = cbLogins->isChecked();
  v.LockOut = cbLockOut->isChecked();
  // Read as text and not by index, because NameCombo may have put an extra entry in front and
  // shifted the positions.
  v.Security = QStringToCp1252(eSecurity->currentText());
  for (int i = 0; i < SecondaryList->count(); ++i) v.Secondary.push_back(QStringToCp1252(SecondaryList->item(i)->text()));
  v.Editor = eEditor->currentIndex();
  v.HelpLevel = eHelplevel->currentIndex();
  v.Screen = eScreen->currentIndex();
  v.FileDisp = eFileDisp->currentIndex();
  v.MsgDisp = eMsgDisp->currentIndex();
  v.Lines = TextOf(eLines);
  v.Language = QStringToCp1252(eLanguage->currentText());
  v.Hotkeys = cbHotkeys->isChecked();
  v.Quote = cbQuote->isChecked();
  v.SortList = cbSortList->isChecked();
  v.Chat = cbChat->isChecked();
  v.Prompt = cbPrompt->isChecked();
  v.LastDate = TextOf(eLastDate);
  v.LastTime = TextOf(eLastTime);
  v.FilesDate = TextOf(eFilesDate);
  v.FilesTime = TextOf(eFilesTime);
  v.ExpireDate = TextOf(eExpireDate);
  v.FirstDate = TextOf(eFirstDate);
  v.BirthDate = TextOf(eBirthDate);
  v.Conf = TextOf(eConf);
  v.MsgsWrt = TextOf(eMsgsWrt);
  v.Uplds = TextOf(eUplds);
  v.UpldsK = TextOf(eUpldsK);
  v.Dnlds = TextOf(eDnlds);
  v.DnldsK = TextOf(eDnldsK);
  v.TDnldCount = TextOf(eTDnldCount);
  v.TDnldK = TextOf(eTDnldK);
  v.TimesOn = TextOf(eTimesOn);
  v.TimeLeft = TextOf(eTimeLeft);
  v.MinsLog = TextOf(eMinsLog);
  v.SubCredit = TextOf(eSubCredit);
  v.NetCredit = TextOf(eNetCredit);
  return v;
}

// Works on a copy of the shown names, so the visible list changes only once a name has been
// accepted.
void TEditUserForm::bAddSecondaryClick() {
  std::vector<std::string> list;
  for (int i = 0; i < SecondaryList->count(); ++i) list.push_back(QStringToCp1252(SecondaryList->item(i)->text()));
  // Tested before the picker opens, so the user is not asked for a name that has no room.
  if (list.size() >= kMaxSecondary) {
    ShowMessage("Maximum Secondary Securites reached");
    return;
  }
  std::string name;
  if (!PickSecondarySecurity(host_, name)) return;
  // AddSecondary judges the name against the copy; on any answer but Added the visible list stays
  // as it was, without a message.
  if (AddSecondary(list, name) == TAddSecondary::Added) SecondaryList->addItem(Cp1252ToQString(name));
}

void TEditUserForm::bDelSecondaryClick() {
  QListWidgetItem* item = SecondaryList->currentItem();
  // A list can have a current item that is not selected, for instance after the selection was
  // cleared; only a selected one counts, so nothing unmarked is deleted.
  if (!item || !item->isSelected()) return;
  if (!AskYesNo("Delete Secondary Security?")) return;
  // takeItem removes the entry from the list but does not free it, so ownership passes here and
  // the delete is needed.
  delete SecondaryList->takeItem(SecondaryList->row(item));
}

// Reports the refusal itself, so a caller has only to stop when it gets false.
bool CheckUserEditorRight(TAcctHost& Host) {
  if (MayUseUserEditor(Host)) return true;
  DefaultBeep();
  ShowMessage("No Access to the User Editor");
  return false;
}

bool RunUserEditor(TAcctHost& Host, TUserRecord& Rec) {
  // Comes first because the rights check may open a message box, which needs the application
  // object.
  if (!HaveGui()) return false;
  if (!CheckUserEditorRight(Host)) return false;
  // Taken before the record is replaced further down; the phone variables are read and stored
  // under this same id. Zero means no id yet, and the test below then skips both reads.
  const int32_t id = Rec.User.UserId;
  std::string dataNumber, faxNumber;
  // A user without an id has no variables yet; one that cannot be read is not written.
  const bool phonesRead = id != 0 && Host.GetUserVariable(id, "DataNumber", dataNumber) &&
                          Host.GetUserVariable(id, "FaxNumber", faxNumber);
  // Clears both, because the first read may have succeeded before the second failed. The form then
  // shows two empty, disabled fields and not one real number beside a blank.
  if (!phonesRead) dataNumber.clear(), faxNumber.clear();
  // Stays unchanged through the dialog: FormToRecord receives it beside the edited values, and the
  // phone numbers are compared with it.
  const TUserFormValues shown = RecordToForm(Rec, dataNumber, faxNumber);

  std::vector<std::string> securities, languages;
  std::string name;
  // Names the host cannot deliver are left out, so a position in the resulting list need not be
  // the host's index. That does no harm, as the form returns the name.
  for (int32_t i = 0, n = Host.GetSecurityProfileCount(); i < n; ++i)
    if (Host.GetSecurityProfileName(i, name)) securities.push_back(name);
  for (int32_t i = 0, n = Host.GetLanguageCount(); i < n; ++i)
    if (Host.GetLanguageName(i, name)) languages.push_back(name);

  TEditUserForm form(Host, shown, securities, languages, phonesRead);
  const int r = ExecModal(form, form.windowTitle().toStdString(), shown.Username,
                          {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  // Any result but Accepted ends here, before the record or a host variable has been changed.
  if (r != QDialog::Accepted) return false;
  TUserFormValues values = form.Values();
  // The password has just been copied into values, so the field no longer needs to hold it.
  form.ePassword->setText(QString());
  // FormToRecord fills a copy, and the caller's record is replaced in one step when it is
  // complete.
  TUserRecord out = Rec;
  FormToRecord(values, shown, out);
  Rec = out;
  // explicit_bzero is used because the compiler may drop a plain memset on an object that is not
  // read again.
  explicit_bzero(&out, sizeof out);
  // Overwrites the characters in place; clearing the string would only reset its length and leave
  // them in memory.
  if (!values.Password.empty()) explicit_bzero(values.Password.data(), values.Password.size());
  // Only a number that differs from the one shown is stored, so pressing OK without edits to the
  // phones makes no host call. A failed store is reported but does not change the result, since
  // the record has already been filled. For a new user this block is skipped.
  if (phonesRead) {
    if (values.DPhone != shown.DPhone && !Host.SetUserVariable(id, "DataNumber", values.DPhone))
      ShowHostApiError("SetUserVariable DataNumber");
    if (values.FPhone != shown.FPhone && !Host.SetUserVariable(id, "FaxNumber", values.FPhone))
      ShowHostApiError("SetUserVariable FaxNumber");
  }
  return true;
}

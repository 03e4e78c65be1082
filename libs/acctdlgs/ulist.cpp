/*
 * Shows the host's users in a sorted, filtered grid and carries out the commands on them. FillList
 * reads the sort key and filters from the widgets, lets TUserListFiller walk the user base, and
 * passes the rows to ShowRows. The form keeps no records: a command takes the selected name from
 * the grid and fetches that user from the host again. Two members tie the methods together:
 * listed_ counts the real rows, as an empty list still has a blank one, and filling_ holds off a
 * second fill or a close while a fill processes events. RunUserList checks the rights, fills once
 * and runs the modal loop.
 */
#include "libs/acctdlgs/ulist.h"

#include <chrono>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/progressform.h"
#include "gui/qoerrapi.h"
#include "gui/testseams.h"
#include "libs/acctdlgs/binding/acctdlglib.h"
#include "libs/acctdlgs/edituser.h"
#include "libs/acctdlgs/usermap.h"
#include "libs/acctdlgs/usrlogin.h"
#include "platform/lasterror.h"

namespace {

constexpr const char* kCaption = "Brakken! User Manager";
constexpr int kNameColumnWidth = 200;
constexpr int kSecuritiesColumnWidth = 250;
// The walk lets the window breathe at most this often (the progress window repaints).
constexpr auto kBreath = std::chrono::milliseconds(50);

// The hourglass for as long as the scope lasts, however it ends.
class WaitCursor {
 public:
  // Qt keeps override cursors on a stack, so each set needs exactly one restore. Copying is
  // deleted because a copy would restore a second time.
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// The parent owns the button, so nothing here deletes it.
QRadioButton* Radio(QWidget* parent, const char* name, const char* caption) {
  auto* r = new QRadioButton(QString::fromUtf8(caption), parent);
  r->setObjectName(name);
  return r;
}

QPushButton* Button(QWidget* parent, const char* name, const char* caption) {
  auto* b = new QPushButton(QString::fromUtf8(caption), parent);
  b->setObjectName(name);
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then click
  // one of them. In this form Enter on the grid means Edit.
  b->setAutoDefault(false);
  return b;
}

}  // namespace

// Builds the widgets and connects them but reads no users: the form starts with the blank row, and
// the caller runs the first FillList.
TListUserForm::TListUserForm(TAcctHost& Host, QWidget* Parent) : QDialog(Parent), host_(Host) {
  setObjectName("TListUserForm");
  setWindowTitle(kCaption);
  EditUser = [](TUserRecord& rec) { return CallUserDatabaseEditor(rec); };

  UserGrid = new QTableWidget(this);
  UserGrid->setObjectName("UserGrid");
  UserGrid->setColumnCount(2);
  UserGrid->setHorizontalHeaderLabels({"User Name", "Securities"});
  UserGrid->setColumnWidth(0, kNameColumnWidth);
  UserGrid->setColumnWidth(1, kSecuritiesColumnWidth);
  UserGrid->horizontalHeader()->setStretchLastSection(true);
  UserGrid->verticalHeader()->hide();
  UserGrid->verticalHeader()->setDefaultSectionSize(UserGrid->fontMetrics().height() + 6);
  UserGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  UserGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  UserGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  UserGrid->setMinimumSize(kNameColumnWidth + kSecuritiesColumnWidth + 24, 260);
  // The grid has the focus when a row is selected by hand, so its keys reach the form through this
  // filter; eventFilter turns Enter into Edit.
  UserGrid->installEventFilter(this);
  connect(UserGrid, &QTableWidget::cellDoubleClicked, this, [this](int, int) { bEditClick(); });
  // The panel lies on top of the viewport and is in no layout, so FillList sizes it by hand each
  // time before showing it.
  GridPanel = new QLabel("** GENERATING USER LIST. WAIT ****", UserGrid->viewport());
  GridPanel->setObjectName("GridPanel");
  QFont bold = GridPanel->font();
  bold.setBold(true);
  GridPanel->setFont(bold);
  GridPanel->setAlignment(Qt::AlignCenter);
  GridPanel->hide();

  auto* sortBox = new QGroupBox("Sort By", this);
  rbUserId = Radio(sortBox, "rbUserId", "User &Id");
  rbUserName = Radio(sortBox, "rbUserName", "User &Name");
  rbLastName = Radio(sortBox, "rbLastName", "&Last Name");
  rbSecurity = Radio(sortBox, "rbSecurity", "Sec&urity");
  // Checked before the signals are connected. Otherwise this would start a fill while the filter
  // widgets it reads do not exist yet.
  rbLastName->setChecked(true);
  auto* sortLayout = new QVBoxLayout(sortBox);
  for (QRadioButton* r : {rbUserId, rbUserName, rbLastName, rbSecurity}) {
    sortLayout->addWidget(r);
    // A change of key emits toggled twice, off for the old button and on for the new one. Only the
    // second fills, so the users are walked once.
    connect(r, &QRadioButton::toggled, this, [this](bool on) {
      if (on) FillList(false);
    });
  }

  auto* filterBox = new QGroupBox("Filter", this);
  // The host's security profiles to pick from; a name typed (a profile the host
  // no longer lists) filters as well.
  cbSecurity = new QComboBox(filterBox);
  cbSecurity->setObjectName("cbSecurity");
  cbSecurity->setEditable(true);
  // Enter in an editable box would otherwise add the typed text to the list of profiles.
  cbSecurity->setInsertPolicy(QComboBox::NoInsert);
  // The first item added becomes the current one, so the box starts on this blank entry. The
  // signals are connected further down, so that starts no fill.
  cbSecurity->addItem(QString());
  std::string name;
  for (int32_t i = 0, n = host_.GetSecurityProfileCount(); i < n; ++i)
    if (host_.GetSecurityProfileName(i, name)) cbSecurity->addItem(Cp1252ToQString(name));
  cbExpired = new QCheckBox("Show E&xpired Accounts", filterBox);
  cbExpired->setObjectName("cbExpired");
  auto* lSecurity = new QLabel("Securit&y:", filterBox);
  lSecurity->setBuddy(cbSecurity);
  auto* filterLayout = new QVBoxLayout(filterBox);
  filterLayout->addWidget(lSecurity);
  filterLayout->addWidget(cbSecurity);
  filterLayout->addWidget(cbExpired);
  connect(cbSecurity, &QComboBox::currentIndexChanged, this, [this](int) { FillList(false); });
  // editingFinished comes on Enter and also whenever the box loses the focus. Comparing with the
  // filter of the last fill avoids a new walk when nothing changed, for example after a pick from
  // the list has already filled the grid.
  connect(cbSecurity->lineEdit(), &QLineEdit::editingFinished, this, [this] {
    if (QStringToCp1252(cbSecurity->currentText()) != filledSecurity_) FillList(false);
  });
  connect(cbExpired, &QCheckBox::toggled, this, [this](bool) { FillList(false); });

  lTotal = new QLabel("Total Users: ", this);
  lTotal->setObjectName("lTotal");
  bRefresh = Button(this, "bRefresh", "&Refresh");
  bEdit = Button(this, "bEdit", "&Edit");
  bNew = Button(this, "bNew", "Ne&w");
  bDelete = Button(this, "bDelete", "&Delete");
  bSearch = Button(this, "bSearch", "&Search");
  bClose = Button(this, "bClose", "&Close");
  connect(bRefresh, &QPushButton::clicked, this, [this] { bRefreshClick(); });
  connect(bEdit, &QPushButton::clicked, this, [this] { bEditClick(); });
  connect(bNew, &QPushButton::clicked, this, [this] { bNewClick(); });
  connect(bDelete, &QPushButton::clicked, this, [this] { bDeleteClick(); });
  connect(bSearch, &QPushButton::clicked, this, [this] { bSearchClick(); });
  connect(bClose, &QPushButton::clicked, this, &QDialog::reject);

  auto* side = new QVBoxLayout;
  side->addWidget(sortBox);
  side->addWidget(filterBox);
  side->addWidget(lTotal);
  side->addStretch(1);
  for (QPushButton* b : {bRefresh, bEdit, bNew, bDelete, bSearch, bClose}) side->addWidget(b);
  auto* main = new QHBoxLayout(this);
  main->addWidget(UserGrid, 1);
  main->addLayout(side);
  ShowRows({});
}

int32_t TListUserForm::SortKey() const {
  if (rbUserId->isChecked()) return kSortUserId;
  if (rbUserName->isChecked()) return kSortUserName;
  if (rbSecurity->isChecked()) return kSortSecurity;
  return kSortLastName;
}

// Edit and Delete also need a real row, so turning the commands on leaves them disabled while the
// list is empty.
void TListUserForm::EnableCommands(bool On) {
  for (QWidget* w : std::initializer_list<QWidget*>{bRefresh, bNew, bSearch, bClose, cbSecurity, cbExpired, rbUserId,
                                                    rbUserName, rbLastName, rbSecurity})
    w->setEnabled(On);
  bEdit->setEnabled(On && listed_ > 0);
  bDelete->setEnabled(On && listed_ > 0);
}

void TListUserForm::FillList(bool WithProgress) {
  // The walk processes events, and a signal handled there could call FillList again. The inner
  // call returns at once and the running fill goes on.
  if (filling_) return;
  filling_ = true;
  WaitCursor wait;
  // Taken before ShowRows replaces the rows, so that the same user can be selected again
  // afterwards.
  const std::string keep = SelectedName();
  const int32_t total = host_.GetTotalUsers();
  // This is the host's count of all users, shown during the walk. ShowRows then puts the number of
  // listed rows in its place: with five users and one match the label goes from 5 to 1.
  lTotal->setText("Total Users: " + QString::number(total));
  EnableCommands(false);

  TProgressForm* progress = nullptr;
  if (WithProgress) {
    progress = new TProgressForm(this);
    progress->setWindowTitle(kCaption);
    progress->SetTitle("..Reading User Database..");
    progress->SetInfo("Please Wait!");
    progress->SetRange(0, 100);
    progress->show();
    progress->repaint();
    QApplication::processEvents();
    SaveTestShot(progress, "User Manager progress");
  } else {
    GridPanel->resize(UserGrid->viewport()->size());
    GridPanel->show();
    GridPanel->raise();
    GridPanel->repaint();
  }

  TUserListFilter filter;
  // The filters are read once, before events are processed, and filledSecurity_ records what this
  // fill used. The time is taken once too, so all accounts are compared with the same moment.
  filter.Security = QStringToCp1252(cbSecurity->currentText());
  filledSecurity_ = filter.Security;
  filter.ExpiredOnly = cbExpired->isChecked();
  filter.Now = UtcNowFileTime();
  std::vector<TUserListRow> rows;
  auto last = std::chrono::steady_clock::now();
  TUserListFiller filler(host_);
  const TUserListFiller::TResult r = filler.Fill(SortKey(), filter, rows, [&](int percent) {
    if (progress) progress->SetPosition(percent);
    const auto now = std::chrono::steady_clock::now();
    if (now - last >= kBreath) {
      if (progress) progress->repaint();
      QApplication::processEvents();
      // The clock is read again after the events. If they took 80 ms, counting from now would make
      // the very next call pause again, and the walk would hardly advance.
      last = std::chrono::steady_clock::now();
    }
  });
  delete progress;
  GridPanel->hide();
  if (r.FirstFailed || r.NextFailed) {
    // Repainting, events and the removal of the progress window lie between the failed call and
    // this point, so the error kept in the result is set again for the report. The rows handed
    // back are shown even after a failure.
    plat::SetLastError(r.Error);
    ShowHostApiError(r.FirstFailed ? "First User Error" : "Next User Error");
  }
  ShowRows(rows);
  // ShowRows has selected the first row. If the kept user is no longer listed, SelectName changes
  // nothing and that row stays selected.
  if (!keep.empty()) SelectName(keep);
  filling_ = false;
  EnableCommands(true);
}

void TListUserForm::SetRow(int Row, const TUserListRow& Data) {
  // The table takes ownership of the item and deletes the one it replaces, so a row can be set
  // again in place.
  UserGrid->setItem(Row, 0, new QTableWidgetItem(Cp1252ToQString(Data.Name)));
  UserGrid->setItem(Row, 1, new QTableWidgetItem(Cp1252ToQString(Data.Securities)));
}

// Sets listed_ together with the grid. For no rows listed_ is 0 while the grid has one row, so
// other methods must go by listed_ and not by rowCount.
void TListUserForm::ShowRows(const std::vector<TUserListRow>& Rows) {
  listed_ = int(Rows.size());
  UserGrid->clearContents();
  // An empty list keeps one blank row.
  UserGrid->setRowCount(Rows.empty() ? 1 : int(Rows.size()));
  for (size_t i = 0; i < Rows.size(); ++i) SetRow(int(i), Rows[i]);
  if (!Rows.empty()) UserGrid->selectRow(0);
  lTotal->setText("Total Users: " + QString::number(listed_));
  bEdit->setEnabled(listed_ > 0);
  bDelete->setEnabled(listed_ > 0);
}

std::vector<std::string> TListUserForm::Names() const {
  std::vector<std::string> out;
  for (int i = 0; i < listed_ && i < UserGrid->rowCount(); ++i)
    if (auto* item = UserGrid->item(i, 0)) out.push_back(QStringToCp1252(item->text()));
  return out;
}

std::string TListUserForm::SelectedName() const {
  if (listed_ == 0) return {};
  const QList<QTableWidgetItem*> sel = UserGrid->selectedItems();
  // Selecting a row selects both its cells, so the one in the name column is picked out.
  for (QTableWidgetItem* item : sel)
    if (item->column() == 0) return QStringToCp1252(item->text());
  return {};
}

// Compares the whole name exactly and takes the first match. The selection stays as it was when
// there is none.
bool TListUserForm::SelectName(const std::string& Name) {
  for (int i = 0; i < listed_; ++i) {
    auto* item = UserGrid->item(i, 0);
    if (item && QStringToCp1252(item->text()) == Name) {
      UserGrid->selectRow(i);
      UserGrid->scrollToItem(item);
      return true;
    }
  }
  return false;
}

void TListUserForm::bRefreshClick() { FillList(false); }

bool TListUserForm::FetchSelected(std::string& Name, TUserRecord& Rec) {
  Name = SelectedName();
  if (Name.empty()) return false;
  int32_t position = 0;
  // The grid may be older than the user base, so the record is read now, and an edit or delete
  // starts from the host's current data.
  if (host_.GetUserByName(Name, Rec, position)) return true;
  ShowMessage("User Not Found");
  return false;
}

void TListUserForm::bEditClick() {
  std::string name;
  TUserRecord rec{};
  if (!FetchSelected(name, rec)) return;
  if (!EditUser(rec)) return;
  if (!host_.UpdateUser(rec)) {
    ShowHostApiError("Update User");
    return;
  }
  const int row = UserGrid->currentRow();
  // Only this row is rewritten, with no new fill. After a change of name or security the user
  // keeps the old place, and stays listed even if the filter no longer fits, until the next fill.
  if (row >= 0 && row < listed_) SetRow(row, {FieldText(rec.User.Name, sizeof rec.User.Name), SecuritiesText(rec)});
}

void TListUserForm::bNewClick() {
  TUserRecord rec{};
  rec.Sex = 1;
  rec.TimeLeft = 59;
  if (!EditUser(rec)) return;
  if (!host_.AddNewUser(rec)) {
    ShowHostApiError("Add User");
    return;
  }
  // A new user's place depends on the sort key, so the list is filled again. FillList reselects
  // the earlier user, so the new one must be selected after it; if the filters leave the new user
  // out, the earlier selection remains.
  FillList(false);
  SelectName(FieldText(rec.User.Name, sizeof rec.User.Name));
}

void TListUserForm::bDeleteClick() {
  std::string name;
  TUserRecord rec{};
  if (!FetchSelected(name, rec)) return;
  if (!AskYesNo("Delete User " + name + " ?")) return;
  if (!host_.DeleteOtherUser(rec)) {
    ShowHostApiError("Delete User");
    return;
  }
  const int row = UserGrid->currentRow();
  if (row < 0 || row >= listed_) return;
  // Lowered first, so the lines below work with the new count. Of five rows, deleting row 2
  // selects row 2, the user who moved up; deleting row 4 leaves listed_ at 4 and selects row 3.
  --listed_;
  if (listed_ == 0) {
    UserGrid->clearContents();  // the last one leaves one blank row
  } else {
    UserGrid->removeRow(row);
    UserGrid->selectRow(row < listed_ ? row : listed_ - 1);
  }
  lTotal->setText("Total Users: " + QString::number(listed_));
  bEdit->setEnabled(listed_ > 0);
  bDelete->setEnabled(listed_ > 0);
}

void TListUserForm::bSearchClick() {
  std::string text;
  if (!AskInputText("Search For User", "Enter User Name or Last Name", text)) return;
  TUserRecord rec{};
  int32_t position = 0;
  // The host finds the user and the grid is searched for the name in the record, not for the typed
  // text. That is how Zoe A ends on the row of Zoe Abbot.
  const bool found = SearchesLastName(text) ? host_.SearchUserByLastName(text, rec, position)
                                            : host_.SearchUserByName(text, rec, position);
  if (!found) {
    ShowMessage("User Not Found");
    return;
  }
  // A user the filters leave out of the grid cannot be selected.
  if (!SelectName(FieldText(rec.User.Name, sizeof rec.User.Name))) DefaultBeep();
}

bool TListUserForm::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == UserGrid && Event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(Event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      bEditClick();
      // Returning true ends the key here, so neither the table nor the dialog handles it as well.
      return true;
    }
  }
  return QDialog::eventFilter(Watched, Event);
}

void TListUserForm::closeEvent(QCloseEvent* e) {
  if (filling_) {
    e->ignore();  // the walk ends first
    return;
  }
  QDialog::closeEvent(e);
}

// Escape and the Close button come through here without a close event, so the check in closeEvent
// alone would not hold them back during a fill.
void TListUserForm::reject() {
  if (!filling_) QDialog::reject();
}

// The order matters: no widget may be made without a GUI, and a user without the right must not
// see even the progress window. The form is shown before the fill so that its progress window has
// a visible parent.
bool RunUserList(TAcctHost& Host) {
  if (!HaveGui()) return false;
  if (!CheckUserEditorRight(Host)) return false;
  TListUserForm form(Host);
  form.show();
  form.FillList(true);
  // Under the test seams an answer may name a command button: it is clicked and
  // the list asks again, until Close (also when the answers run out). A person's
  // clicks never end the modal loop but through Close.
  enum { kEdit = 100, kNew, kDelete, kSearch, kRefresh };
  const std::vector<TModalAnswer> answers = {{"Close", QDialog::Rejected}, {"Edit", kEdit},     {"New", kNew},
                                             {"Delete", kDelete},          {"Search", kSearch}, {"Refresh", kRefresh}};
  for (;;) {
    const int r = ExecModal(form, kCaption, "Total Users: " + std::to_string(form.Listed()), answers, 0);
    switch (r) {
      case kEdit: form.bEditClick(); break;
      case kNew: form.bNewClick(); break;
      case kDelete: form.bDeleteClick(); break;
      case kSearch: form.bSearchClick(); break;
      case kRefresh: form.bRefreshClick(); break;
      // Close ends the list here, and so does any result that is not one of the commands.
      default: return false;
    }
    // A QDialog hides itself when it finishes with a result, so the form is shown again before the
    // next round.
    form.show();
  }
}

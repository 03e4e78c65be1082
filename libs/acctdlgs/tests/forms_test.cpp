// The windows of the account dialogs offscreen over a fake host: the login dialog's
// focus and keys, the access pick, the user editor's pages and its secondary
// securities. PNGs go to the test's directory (and $KZ_GUI_SHOTS_DIR when set).
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <thread>

#include "gui/testseams.h"
#include "libs/acctdlgs/edituser.h"
#include "libs/acctdlgs/selectaccess.h"
#include "libs/acctdlgs/tests/acctenv.h"
#include "libs/acctdlgs/tests/fakehost.h"
#include "libs/acctdlgs/usrlogin.h"

using namespace accttest;

namespace {

class Forms : public ::testing::Test {
 protected:
  // The application must exist before any widget is made. Its name is set because message boxes
  // are logged under it, as the "gui_tests | ..." lines expected below show.
  void SetUp() override {
    TestApp();
    QApplication::setApplicationName("gui_tests");
    std::filesystem::create_directories(dir / "shots");
    setenv("KZ_TEST_DIALOGS", (dir / "dialogs.log").c_str(), 1);
    setenv("KZ_TEST_SHOTS", (dir / "shots").c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the process, so answers or fields left set would steer the
    // windows of the next test. The list includes the two variables that only single tests set.
    for (const char* v : {"KZ_TEST_DIALOGS", "KZ_TEST_SHOTS", "KZ_TEST_ANSWERS", "KZ_TEST_FIELDS"}) unsetenv(v);
    KeepShots(dir / "shots");
  }
  std::string Log() { return kztest::ReadFile(dir / "dialogs.log"); }
  // The window is shown and its events run before the grab, so that the picture has the final
  // layout. A failed ASSERT here leaves only this helper; the calling test goes on.
  void Shot(QWidget* w, const std::string& name) {
    w->show();
    QApplication::processEvents();
    ASSERT_TRUE(w->grab().save(QString::fromStdString(dir / ("shots/" + name + ".png"))));
  }
  kztest::TempDir dir{"acctforms"};
};

TEST_F(Forms, LoginDialogFocusAndKeys) {
  TKZLoginForm form("", "", "");
  EXPECT_EQ(form.windowTitle().toStdString(), "KZ Sysop Editor Login");
  EXPECT_EQ(form.ePassword->echoMode(), QLineEdit::Password);
  // The form is not shown yet, so isVisible() would be false for any child; isVisibleTo() tells
  // whether the button itself was hidden.
  EXPECT_FALSE(form.HelpBtn->isVisibleTo(&form));
  form.show();
  // focusWidget() answers for the active window, so the form is made active and the events are run
  // before the focus is checked.
  QApplication::setActiveWindow(&form);
  QApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), form.eUserName);
  QTest::keyClicks(form.eUserName, "Jane Doe");
  QTest::keyClick(form.eUserName, Qt::Key_Return);
  EXPECT_EQ(QApplication::focusWidget(), form.ePassword) << "Enter in the name moves to the password";
  EXPECT_TRUE(form.isVisible());
  QTest::keyClicks(form.ePassword, "secret");
  EXPECT_EQ(form.ePassword->displayText().size(), 6);
  EXPECT_NE(form.ePassword->displayText().toStdString(), "secret") << "the password is masked";
  Shot(&form, "login dialog");
  QTest::keyClick(form.ePassword, Qt::Key_Return);
  EXPECT_EQ(form.result(), QDialog::Accepted) << "Enter in the password closes with OK";
  std::string name, password;
  // TakeAnswer hands out both texts and empties the password box, so the password does not linger
  // in the form.
  EXPECT_TRUE(form.TakeAnswer(name, password));
  EXPECT_EQ(name, "Jane Doe");
  EXPECT_EQ(password, "secret");
  EXPECT_TRUE(form.ePassword->text().isEmpty());

  // The focus starts at the first thing still missing: the name when nothing is given, the
  // password when only the name is, and the OK button when both are.
  TKZLoginForm named("Tarnhaven Login", "Jane Doe", "");
  named.show();
  QApplication::setActiveWindow(&named);
  QApplication::processEvents();
  EXPECT_EQ(named.windowTitle().toStdString(), "Tarnhaven Login");
  EXPECT_EQ(QApplication::focusWidget(), named.ePassword);
  TKZLoginForm full("", "Jane Doe", "secret");
  full.show();
  QApplication::setActiveWindow(&full);
  QApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), full.OKBtn);
}

TEST_F(Forms, LoginDialogWithoutAPasswordCountsAsCancelled) {
  setenv("KZ_TEST_ANSWERS", "OK", 1);
  setenv("KZ_TEST_FIELDS", "eUserName=Jane Doe", 1);
  TQtLoginUi ui;
  std::string name, password;
  // The dialog itself was answered OK, yet the result is false: the empty password is caught
  // afterwards and reported by the beep and the box that follow in the log.
  EXPECT_FALSE(ui.AskLogin("", name, password));
  EXPECT_EQ(Log(),
            "KZ Sysop Editor Login | User Name: Jane Doe | OK\n(beep)\ngui_tests | No password provided | OK\n");

  // Typed through the seam: the log never holds the password.
  std::filesystem::remove(dir / "dialogs.log");
  setenv("KZ_TEST_ANSWERS", "OK", 1);
  setenv("KZ_TEST_FIELDS", "eUserName=Jane Doe;ePassword=secret", 1);
  EXPECT_TRUE(ui.AskLogin("", name, password));
  EXPECT_EQ(password, "secret");
  EXPECT_EQ(Log().find("secret"), std::string::npos);
}

TEST_F(Forms, OffTheApplicationsThreadNoWindowIsMade) {
  setenv("KZ_TEST_ANSWERS", "OK", 1);
  // Both start true, so a false below can only come from the calls on the thread.
  bool asked = true, picked = true;
  std::thread([&] {
    TQtLoginUi ui;
    std::string name, password;
    asked = ui.AskLogin("", name, password);
    ui.Message("INCORRECT PASSWORD");  // to standard error
    FakeHost host;
    // One valid choice is offered, so the pick cannot fail merely for want of anything to list.
    host.access = {"Guest"};
    picked = PickSecondarySecurity(host, name);
  }).join();
  // The thread is joined by now, so its writes to both flags are complete and may be read without
  // a lock.
  EXPECT_FALSE(asked);
  EXPECT_FALSE(picked);
  EXPECT_EQ(Log(), "") << "nothing was shown";
}

TEST_F(Forms, AccessPickListsAccessProfilesThatAreNoSecurityProfiles) {
  FakeHost host;
  host.security = {"Sysop", "User"};
  host.access = {"sysop", "Guest", "!unreadable", "User", "Uploader"};
  // "sysop" falls out because letter case is ignored against the security profiles, "User" because
  // it is one of them, and the unreadable entry is skipped without ending the list. The rest keep
  // the host's order.
  EXPECT_EQ(AccessProfileChoices(host), (std::vector<std::string>{"Guest", "Uploader"}));

  // The answers are separated by commas and used one per dialog, in order; the text after "OK="
  // names the entry to choose.
  setenv("KZ_TEST_ANSWERS", "OK=Uploader,Cancel,OK=Nothing", 1);
  std::string name;
  EXPECT_TRUE(PickSecondarySecurity(host, name));
  EXPECT_EQ(name, "Uploader");
  EXPECT_FALSE(PickSecondarySecurity(host, name));
  // The name left by the first pick is cleared on Cancel, so a caller cannot take an old choice
  // for a new one.
  EXPECT_EQ(name, "");
  EXPECT_FALSE(PickSecondarySecurity(host, name)) << "a name not listed picks nothing";
  EXPECT_EQ(Log(),
            "Select Secondary Security | Guest, Uploader | OK=Uploader\n"
            "Select Secondary Security | Guest, Uploader | Cancel\n"
            "Select Secondary Security | Guest, Uploader | OK=Nothing\n");

  TAccessForm form(AccessProfileChoices(host));
  Shot(&form, "access pick");
  // A double click is OK.
  QListWidgetItem* item = form.lbProfiles->item(1);
  const QRect r = form.lbProfiles->visualItemRect(item);
  // Mouse events go to the viewport, because visualItemRect() gives its coordinates. The form was
  // shown by Shot, so the item has its place by now.
  QTest::mouseClick(form.lbProfiles->viewport(), Qt::LeftButton, {}, r.center());
  QTest::mouseDClick(form.lbProfiles->viewport(), Qt::LeftButton, {}, r.center());
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_EQ(form.Chosen(), "Uploader");
}

// The second security slot matters to the tests: "Guest" there is what the editor lists as a
// secondary security from the start.
TUserRecord EditorSample() {
  TUserRecord r = MakeUser(3, "John Smith", "User");
  SetFieldText(r.Security[1], 24, "Guest");
  SetFieldText(r.FullName, sizeof r.FullName, "John Q. Smith");
  SetFieldText(r.City, sizeof r.City, "Springfield");
  SetFieldText(r.Language, sizeof r.Language, "English");
  r.Sex = 1;
  r.TimeLeft = 59;
  r.LinesPerPage = 24;
  r.Editor = 2;
  r.HotKeys = -1;
  r.TotalCalls = 42;
  r.LastCall = 133548768000000000ULL;      // 03/13/24 13:20 UTC
  r.FirstCall = 125911296000000000ULL;     // 01/01/00
  // Times count steps of 100 ns from 1601, and 116444736000000000 is the start of 1970. The part
  // taken off is 473385600 seconds, or 5479 days: 15 years with four leap days, which leads to
  // January 1, 1955.
  r.BirthDate = 116444736000000000ULL - 4733856000000000ULL;  // 1955
  return r;
}

TEST_F(Forms, UserEditorPages) {
  FakeHost host;
  const TUserFormValues v = RecordToForm(EditorSample(), "555-0101", "555-0102");
  TEditUserForm form(host, v, {"Sysop", "User"}, {"English", "Norsk"}, true);
  EXPECT_EQ(form.windowTitle().toStdString(), "John Smith");
  EXPECT_EQ(form.PageControl->count(), 4);
  EXPECT_EQ(form.PageControl->currentIndex(), 0);
  // The box never shows a password; empty stands for leaving it as it is, which the placeholder
  // tells the user.
  EXPECT_EQ(form.ePassword->text().toStdString(), "");
  EXPECT_EQ(form.ePassword->placeholderText().toStdString(), "(unchanged)");
  // One less than the 72 bytes of the name field, which leaves room for the closing zero.
  EXPECT_EQ(form.eUsername->maxLength(), 71);
  EXPECT_EQ(form.eState->maxLength(), 15);
  EXPECT_EQ(form.eEditor->currentText().toStdString(), "Full Screen");
  // Checked before anything is edited: opening a user and pressing OK must not alter a value
  // merely by passing it through the widgets.
  EXPECT_EQ(form.Values(), v) << "what is shown comes back unchanged";
  const char* names[] = {"editor general", "editor security", "editor preferences", "editor history"};
  // Only the current page is drawn, so each one is selected before its picture. The names above
  // must match the four pages in number and order.
  for (int i = 0; i < 4; ++i) {
    form.PageControl->setCurrentIndex(i);
    Shot(&form, names[i]);
  }

  // A record without an id (a new user) has no phone numbers to read or write.
  TEditUserForm fresh(host, RecordToForm(TUserRecord{}, "", ""), {"Sysop", "User"}, {}, false);
  EXPECT_EQ(fresh.windowTitle().toStdString(), "New User");
  EXPECT_FALSE(fresh.eDPhone->isEnabled());
  EXPECT_FALSE(fresh.eFPhone->isEnabled());
}

TEST_F(Forms, SecondarySecurities) {
  FakeHost host;
  host.security = {"Sysop", "User"};
  host.access = {"Sysop", "Guest", "Uploader", "Moderator"};
  TEditUserForm form(host, RecordToForm(EditorSample(), "", ""), host.security, {}, true);
  // Three answers go to the picks and two to the confirmations, so the order of the clicks below
  // must match.
  setenv("KZ_TEST_ANSWERS", "OK=Uploader,OK=Guest,OK=Moderator,No,Yes", 1);
  form.bAddSecondaryClick();
  // The pick is answered like the others and uses up its answer, but a name already in the list is
  // not added twice.
  form.bAddSecondaryClick();  // Guest is listed already
  form.bAddSecondaryClick();
  EXPECT_EQ(form.Values().Secondary, (std::vector<std::string>{"Guest", "Uploader", "Moderator"}));
  form.SecondaryList->setCurrentRow(0);
  // Refusing leaves both the entry and the selection in place, so the next click asks about the
  // same row, "Guest".
  form.bDelSecondaryClick();  // No
  form.bDelSecondaryClick();  // Yes
  EXPECT_EQ(form.Values().Secondary, (std::vector<std::string>{"Uploader", "Moderator"}));
  const std::string log = Log();
  EXPECT_NE(log.find("Confirm | Delete Secondary Security? | No\nConfirm | Delete Secondary Security? | Yes\n"),
            std::string::npos)
      << log;

  // Nine are the most: the tenth is refused before anything is asked.
  for (const char* s : {"A", "B", "C", "D", "E", "F", "G"}) form.SecondaryList->addItem(s);
  ASSERT_EQ(form.SecondaryList->count(), 9);
  // The log grows from window to window; removing it lets the comparison below prove that the
  // limit box was the only thing shown.
  std::filesystem::remove(dir / "dialogs.log");
  setenv("KZ_TEST_ANSWERS", "OK", 1);
  form.bAddSecondaryClick();
  EXPECT_EQ(form.SecondaryList->count(), 9);
  EXPECT_EQ(Log(), "gui_tests | Maximum Secondary Securites reached | OK\n");
}

TEST_F(Forms, EditorRefusesACallerWithoutTheRight) {
  FakeHost host;
  host.users = {MakeUser(3, "John Smith", "User")};
  host.loggedInUser = 3;  // a plain user, no "Sysop user editor"
  TUserRecord rec = host.users[0];
  // Kept to compare the whole record byte by byte, so that a refused call is shown to have changed
  // no field at all.
  const TUserRecord before = rec;
  EXPECT_FALSE(RunUserEditor(host, rec));
  EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
  EXPECT_EQ(Log(), "(beep)\ngui_tests | No Access to the User Editor | OK\n");

  // The key is the user's id and the object's name, the way the fake host builds it when asked for
  // the flags.
  host.stringFlags["3:Sysop user editor"] = 1;
  std::filesystem::remove(dir / "dialogs.log");
  setenv("KZ_TEST_ANSWERS", "Cancel", 1);
  // Still false, this time because of Cancel, so the result alone does not tell the two cases
  // apart; the log does.
  EXPECT_FALSE(RunUserEditor(host, rec));
  EXPECT_EQ(Log(), "John Smith | John Smith | Cancel\n") << "with the right the editor shows";
}

}  // namespace

// The user list and the user editor against a seeded qoserver: the list in this
// process on its own host context (its editor reached through the binding, as in
// the library), the exports through acctdlgrun.
#include <gtest/gtest.h>

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>

#include "common/xmplib.h"
#include "libs/acctdlgs/accthost.h"
#include "libs/acctdlgs/tests/acctenv.h"
#include "libs/acctdlgs/ulist.h"
#include "libs/acctdlgs/usermap.h"

using namespace accttest;

namespace {

// The leading comma lets these entries follow users already in the seed's list. The names pull the
// orders apart: Zoe Abbot comes first by last name but last by user name and by id, and Adam Zed
// the other way round by name.
const std::string kMoreUsers = R"(,
    {"id": 4, "name": "Adam Zed", "password": "zed", "security": "Guest"},
    {"id": 5, "name": "Zoe Abbot", "password": "abbot", "security": "User"})";

// One seeded host for each test, with this process connected to it as well. A test can thus change
// users through the binding, look at the form here, and start acctdlgrun against the same data.
class UserList : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, but TearDown still runs.
    ASSERT_TRUE(host.Start(AcctSeed(kMoreUsers))) << host.Why();
    host.Connect();
    TestApp();
    QApplication::setApplicationName("gui_tests");
    SetLibraryDir(kLibDir);
    setenv("KZ_TEST_DIALOGS", host.DialogLog().c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so answers or fields left set would be used by
    // the dialogs of the next test.
    for (const char* v : {"KZ_TEST_DIALOGS", "KZ_TEST_ANSWERS", "KZ_TEST_FIELDS"}) unsetenv(v);
    SetLibraryDir("");
    KeepShots(host.Shots());
  }
  // Reads the record from the host at each call, so a test sees what was stored and not what the
  // form holds. The check is EXPECT because a function that returns a value cannot use ASSERT;
  // after a failure the test goes on with the record as it stands.
  TUserRecord User(const std::string& name) {
    TUserRecord r{};
    int32_t position = 0;
    EXPECT_EQ(GetUserByName(name.c_str(), &r, &position), 1) << name;
    return r;
  }
  HostEnv host;
  TQoAcctHost qo;
};

using Names = std::vector<std::string>;

TEST_F(UserList, SortKeysFillInTheirOrder) {
  TListUserForm form(qo);
  form.show();
  form.FillList(true);
  std::filesystem::create_directories(host.Shots());
  EXPECT_EQ(form.SortKey(), kSortLastName) << "last name is the first order";
  EXPECT_EQ(form.Names(), (Names{"Zoe Abbot", "Jane Doe", "Sys Op", "John Smith", "Adam Zed"}));
  EXPECT_EQ(form.lTotal->text().toStdString(), "Total Users: 5");
  EXPECT_EQ(form.UserGrid->horizontalHeaderItem(0)->text().toStdString(), "User Name");
  EXPECT_EQ(form.UserGrid->horizontalHeaderItem(1)->text().toStdString(), "Securities");
  EXPECT_EQ(form.UserGrid->columnWidth(0), 200);
  ASSERT_TRUE(form.grab().save(QString::fromStdString(host.Shots() + "/user list.png")));

  // Last name is checked from the start, and setChecked on a checked button emits nothing. That
  // case therefore comes last, where it is a real change. By security, Guest comes first, and the
  // three with User come as Jane, John, Zoe, which is their id order and their name order alike.
  const std::vector<std::pair<QRadioButton*, Names>> cases = {
      {form.rbUserId, {"Sys Op", "Jane Doe", "John Smith", "Adam Zed", "Zoe Abbot"}},
      {form.rbUserName, {"Adam Zed", "Jane Doe", "John Smith", "Sys Op", "Zoe Abbot"}},
      {form.rbSecurity, {"Adam Zed", "Sys Op", "Jane Doe", "John Smith", "Zoe Abbot"}},
      {form.rbLastName, {"Zoe Abbot", "Jane Doe", "Sys Op", "John Smith", "Adam Zed"}},
  };
  for (const auto& [radio, want] : cases) {
    radio->setChecked(true);  // a new key fills again
    EXPECT_EQ(form.Names(), want) << radio->text().toStdString();
    EXPECT_EQ(form.lTotal->text().toStdString(), "Total Users: 5");
  }
  // The loop ended in last-name order, so row 3 is John Smith and column 1 holds his securities.
  EXPECT_EQ(form.UserGrid->item(3, 1)->text().toStdString(), "User");
}

TEST_F(UserList, SecurityFilterAndExpiredAccounts) {
  // John Smith's account expired yesterday, Zoe Abbot's runs out tomorrow.
  TUserRecord john = User("John Smith"), zoe = User("Zoe Abbot");
  // One day in units of 100 nanoseconds: 86,400 seconds times 10,000,000.
  const TFileTime day = 864000000000ULL;
  john.Expiry = UtcNowFileTime() - day;
  zoe.Expiry = UtcNowFileTime() + day;
  ASSERT_EQ(UpdateUser(&john), 1);
  ASSERT_EQ(UpdateUser(&zoe), 1);

  TListUserForm form(qo);
  form.rbUserId->setChecked(true);
  form.show();
  form.FillList(true);
  // Each case sets both filters, so none depends on the one before. The last clears them again and
  // must bring back all five users, also after the case that left the grid empty.
  const std::vector<std::tuple<std::string, bool, Names>> cases = {
      {"User", false, {"Jane Doe", "John Smith", "Zoe Abbot"}},
      {"Guest", false, {"Adam Zed"}},
      {"", true, {"John Smith"}},
      {"User", true, {"John Smith"}},
      {"Guest", true, {}},
      {"", false, {"Sys Op", "Jane Doe", "John Smith", "Adam Zed", "Zoe Abbot"}},
  };
  for (const auto& [security, expired, want] : cases) {
    SCOPED_TRACE(security + (expired ? " expired" : ""));
    form.cbSecurity->setCurrentText(QString::fromStdString(security));
    form.cbExpired->setChecked(expired);
    // The box is editable, so setCurrentText replaces its text without changing the index or
    // finishing an edit. Neither starts a fill, and when the check box keeps its state too, this
    // click is what applies the filter.
    form.bRefreshClick();
    EXPECT_EQ(form.Names(), want);
    EXPECT_EQ(form.lTotal->text().toStdString(), "Total Users: " + std::to_string(want.size()));
    EXPECT_EQ(form.bEdit->isEnabled(), !want.empty());
    if (want.empty()) {
      EXPECT_EQ(form.UserGrid->rowCount(), 1) << "one blank row";
    }
  }
}

TEST_F(UserList, SearchByLastNameOrByName) {
  TListUserForm form(qo);
  form.show();
  form.FillList(true);
  // One word is a last name: Zed is Adam Zed (by user name it would be Zoe Abbot).
  setenv("KZ_TEST_ANSWERS", "OK=Zed,OK=Zoe A,OK=Zz Top", 1);
  form.bSearchClick();
  EXPECT_EQ(form.SelectedName(), "Adam Zed");
  form.bSearchClick();
  EXPECT_EQ(form.SelectedName(), "Zoe Abbot");
  // The failed search returns before it touches the grid, so the row found by the search before
  // stays selected.
  form.bSearchClick();  // the host's nearest match lies beyond the last user
  EXPECT_EQ(form.SelectedName(), "Zoe Abbot");
  const std::string log = host.Log();
  EXPECT_NE(log.find("Search For User | Enter User Name or Last Name | OK=Zed\n"), std::string::npos) << log;
  EXPECT_NE(log.find("gui_tests | User Not Found | OK\n"), std::string::npos) << log;
}

TEST_F(UserList, NewEditAndDelete) {
  TListUserForm form(qo);
  form.show();
  form.FillList(true);

  // The editor gets this answer and reports a cancel, so bNewClick returns before it asks the host
  // to add anything.
  setenv("KZ_TEST_ANSWERS", "Cancel", 1);
  form.bNewClick();
  EXPECT_EQ(GetTotalUsers(), 5) << "a new user cancelled in the editor is not added";
  EXPECT_EQ(form.Listed(), 5);

  setenv("KZ_TEST_ANSWERS", "OK", 1);
  // Fields are given as name=value pairs with a semicolon between them. Sex and TimeLeft are not
  // among them: the 1 and 59 checked below are the defaults bNewClick puts in the record.
  setenv("KZ_TEST_FIELDS", "eUsername=Nina New;ePassword=first-pw", 1);
  form.bNewClick();
  unsetenv("KZ_TEST_FIELDS");
  const TUserRecord nina = User("Nina New");
  EXPECT_EQ(nina.Sex, 1);
  EXPECT_EQ(nina.TimeLeft, 59);
  EXPECT_EQ(form.Listed(), 6);
  EXPECT_EQ(form.SelectedName(), "Nina New");

  // Edit: the row of Jane Doe, a new city.
  ASSERT_TRUE(form.SelectName("Jane Doe"));
  setenv("KZ_TEST_ANSWERS", "OK", 1);
  setenv("KZ_TEST_FIELDS", "eCity=Oslo", 1);
  form.bEditClick();
  unsetenv("KZ_TEST_FIELDS");
  EXPECT_EQ(FieldText(User("Jane Doe").City, 32), "Oslo");

  ASSERT_TRUE(form.SelectName("John Smith"));
  // In last-name order the six rows are Abbot, Doe, New, Op, Smith, Zed, so John Smith is row 4.
  // After he is deleted Adam Zed moves up to row 4, and the current row must still be 4.
  const int row = form.UserGrid->currentRow();
  // One answer is used up by each question: the first delete click gets No, the second Yes.
  setenv("KZ_TEST_ANSWERS", "No,Yes", 1);
  form.bDeleteClick();
  EXPECT_EQ(form.Listed(), 6) << "No keeps the user";
  form.bDeleteClick();
  TUserRecord gone{};
  int32_t position = 0;
  EXPECT_EQ(GetUserByName("John Smith", &gone, &position), 0);
  EXPECT_EQ(form.Listed(), 5);
  const Names left = form.Names();
  EXPECT_EQ(std::count(left.begin(), left.end(), "John Smith"), 0);
  EXPECT_EQ(form.UserGrid->currentRow(), row) << "the rows below moved up";
  const std::string log = host.Log();
  EXPECT_NE(log.find("Confirm | Delete User John Smith ? | No\nConfirm | Delete User John Smith ? | Yes\n"),
            std::string::npos)
      << log;

  // The last listed user's removal leaves one blank row.
  form.cbSecurity->setCurrentText("Guest");
  form.bRefreshClick();
  ASSERT_EQ(form.Names(), Names{"Adam Zed"});
  setenv("KZ_TEST_ANSWERS", "Yes", 1);
  // The form takes the row away itself without a new fill, so the count of 0, the blank row and
  // the disabled button all come from bDeleteClick.
  form.bDeleteClick();
  EXPECT_EQ(form.Listed(), 0);
  EXPECT_EQ(form.UserGrid->rowCount(), 1);
  EXPECT_FALSE(form.bDelete->isEnabled());
}

TEST_F(UserList, TheViewerThroughTheLibraryAndItsRefusal) {
  // The list runs in a process of its own here, so it is judged by its printed result, the dialog
  // log and the saved pictures. The result is 0 even on success, since RunUserList returns false
  // on every path.
  hosttest::RunResult r = host.Run({"viewer"}, {{"KZ_TEST_ANSWERS", "Close"}});
  EXPECT_EQ(Out(r.output, "result"), "0") << r.output;
  EXPECT_EQ(host.Log(), "Brakken! User Manager | Total Users: 5 | Close\n");
  EXPECT_TRUE(std::filesystem::exists(host.Shots() + "/User_Manager_progress.png"));
  EXPECT_TRUE(std::filesystem::exists(host.Shots() + "/Brakken__User_Manager.png"));

  // A plain user is refused, and nothing is shown.
  host.ClearLog();
  // The pictures of the first run must go, or the checks below would find them and say nothing
  // about this run.
  std::filesystem::remove_all(host.Shots());
  r = host.Run({"--as-user", "John Smith", "viewer"}, {{"ACCTDLGRUN_PASSWORD", "smith"}});
  // The result is 0 for a refusal and for a closed list alike. The log and the absent pictures are
  // what tell them apart.
  EXPECT_EQ(Out(r.output, "result"), "0") << r.output;
  EXPECT_EQ(Out(r.output, "binding-error"), "0");
  EXPECT_EQ(host.Log(), "(beep)\nacctdlgrun | No Access to the User Editor | OK\n");
  EXPECT_FALSE(std::filesystem::exists(host.Shots() + "/User_Manager_progress.png")) << "no list was shown";
  EXPECT_FALSE(std::filesystem::exists(host.Shots() + "/Brakken__User_Manager.png"));

  // The sysop logged in as a user may.
  host.ClearLog();
  r = host.Run({"--as-user", "Sys Op", "viewer"}, {{"ACCTDLGRUN_PASSWORD", "hello"}, {"KZ_TEST_ANSWERS", "Close"}});
  EXPECT_EQ(host.Log(), "Brakken! User Manager | Total Users: 5 | Close\n") << r.output;
}

TEST_F(UserList, TheListEditsThroughTheLibrarysOwnBinding) {
  // The first row in last-name order is Zoe Abbot; Edit opens the editor export of
  // the library that shows the list, reached through the library's own binding.
  const hosttest::RunResult r = host.Run(
      {"viewer"}, {{"KZ_TEST_ANSWERS", "Edit,OK,Close"}, {"KZ_TEST_FIELDS", "eCity=Bergen"}});
  EXPECT_EQ(Out(r.output, "result"), "0") << r.output;
  EXPECT_EQ(FieldText(User("Zoe Abbot").City, 32), "Bergen");
  EXPECT_EQ(host.Log(),
            "Brakken! User Manager | Total Users: 5 | Edit\n"
            "Zoe Abbot | Zoe Abbot | OK\n"
            "Brakken! User Manager | Total Users: 5 | Close\n");
  EXPECT_EQ(Out(r.output, "library-held"), "0") << "the library kept no reference to itself";
}

TEST_F(UserList, TheAccessPickThroughTheLibrary) {
  // The argument 3 is the capacity for the chosen name, so Uploader comes back as Upl.
  const hosttest::RunResult r = host.Run({"access", "3"}, {{"KZ_TEST_ANSWERS", "OK=Uploader"}});
  EXPECT_EQ(Out(r.output, "result"), "1") << r.output;
  EXPECT_EQ(Out(r.output, "chosen"), "Upl") << "cut to the capacity";
  EXPECT_EQ(host.Log(), "Select Secondary Security | Uploader, Moderator | OK=Uploader\n");
}

TEST_F(UserList, EditorPasswordAndPhoneNumbers) {
  // Left empty, the password stays.
  hosttest::RunResult r =
      host.Run({"editor", "John Smith"}, {{"KZ_TEST_ANSWERS", "OK"}, {"KZ_TEST_FIELDS", "eDPhone=555-1111;eFPhone=555-2222"}});
  EXPECT_EQ(Out(r.output, "result"), "1") << r.output;
  char buf[256] = {};
  // John Smith has id 3 in the seed. The size passed is one less than the buffer, which leaves
  // room for the closing zero.
  ASSERT_EQ(GetUserVariable(3, "profile", "DataNumber", "", buf, 255), 1);
  EXPECT_STREQ(buf, "555-1111");
  ASSERT_EQ(GetUserVariable(3, "profile", "FaxNumber", "", buf, 255), 1);
  EXPECT_STREQ(buf, "555-2222");
  SetPresets("John Smith", "smith");
  r = host.Run({"login"});
  EXPECT_EQ(Out(r.output, "result"), "1") << "the old password still works: " << r.output;

  // Typed, it replaces the old one.
  r = host.Run({"editor", "John Smith"}, {{"KZ_TEST_ANSWERS", "OK"}, {"KZ_TEST_FIELDS", "ePassword=new-pw"}});
  EXPECT_EQ(Out(r.output, "result"), "1") << r.output;
  // The presets still hold the old password, so this login must fail. Only after SetPresets gives
  // the new one does the next login succeed.
  r = host.Run({"login"});
  EXPECT_EQ(Out(r.output, "result"), "0") << r.output;
  SetPresets("John Smith", "new-pw");
  r = host.Run({"login"});
  EXPECT_EQ(Out(r.output, "result"), "1") << r.output;
  // The phone numbers were not touched the second time.
  ASSERT_EQ(GetUserVariable(3, "profile", "DataNumber", "", buf, 255), 1);
  EXPECT_STREQ(buf, "555-1111");
  // The typed password must not show up in the dialog log, though the editor's run is recorded
  // there.
  EXPECT_EQ(host.Log().find("new-pw"), std::string::npos);
}

}  // namespace

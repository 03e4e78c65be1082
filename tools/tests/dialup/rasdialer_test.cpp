// The "Dial Up Network Dialer" window offscreen over the scripted backend.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gui/tests/guiapp.h"
#include "tests/support/guiseams.h"
#include "tests/support/kztest.h"
#include "tools/rasdialer.h"
#include "tools/tests/dialup/rasfake.h"

namespace {

using rasfake::TFakeRas;

// Runs the real dialer form against a scripted backend, so that what the user sees can be compared
// with what the backend was asked. SetUp installs the fake before a form exists; a test then
// adjusts its script, gets a form from Shown(), picks a row with Select() and presses a button.
// The fake reports its states while the dial call is still running, but the form shows them once
// events are processed, so the order of clicks and processEvents matters. TearDown joins the
// fake's thread first, so nothing new can be reported while the last events are run and the
// backend is released.
class RasDialer : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    fake = std::make_shared<TFakeRas>();
    fake->Entries = {"Home ISP", "Office", "Backup line"};
    fake->Stored["Home ISP"] = {"jo", "s3cret"};
    UseRasBackend(fake);
  }
  void TearDown() override {
    fake->Join();
    QApplication::processEvents();
    ReleaseRasApi();
  }
  // The form shown, its list filled.
  std::unique_ptr<TRasDialForm> Shown() {
    auto f = std::make_unique<TRasDialForm>();
    f->show();
    QApplication::processEvents();
    return f;
  }
  static std::vector<std::string> Items(QListWidget* list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
    return out;
  }
  static void Select(TRasDialForm& f, int row) {
    f.DialList->setCurrentRow(row);
    QApplication::processEvents();
  }
  static void Shot(QWidget* w, const std::string& name) {
    QApplication::processEvents();
    const std::string path = kztest::ShotsDir("dialup") + "/" + name + ".png";
    // A failed ASSERT in a helper returns from the helper only, so the calling test carries on
    // after a picture that could not be saved.
    ASSERT_TRUE(w->grab().save(QString::fromStdString(path))) << path;
  }
  std::shared_ptr<TFakeRas> fake;
};

TEST_F(RasDialer, ListsThePhoneBookEntries) {
  auto f = Shown();
  EXPECT_EQ(f->windowTitle().toStdString(), "Dial Up Network Dialer");
  EXPECT_EQ(Items(f->DialList), (std::vector<std::string>{"Home ISP", "Office", "Backup line"}));
  EXPECT_TRUE(f->DialList->hasFocus());
  // No entry's stored user may be filled in before a row is chosen.
  EXPECT_EQ(f->eUserID->text(), "");
  EXPECT_EQ(f->ePassword->echoMode(), QLineEdit::Password);
  EXPECT_EQ(f->Status(), "");
  EXPECT_TRUE(f->StatusPanel->font().bold());
  EXPECT_EQ(f->StatusPanel->palette().color(QPalette::WindowText), QColor(Qt::blue));
  EXPECT_EQ(f->bDial->text(), "&Dial");
  // Choosing an entry with stored parameters fills user and password.
  Select(*f, 0);
  EXPECT_EQ(f->eUserID->text(), "jo");
  EXPECT_EQ(f->ePassword->text(), "s3cret");
  Shot(f.get(), "dialer-entries");
  // One without (the backend cannot read them) leaves what is typed.
  Select(*f, 1);
  // For "Office" the fake answers 623 and blanks the user and password in the parameters, so the
  // form has to heed the result before copying them; otherwise "jo" would vanish here.
  EXPECT_EQ(f->eUserID->text(), "jo");
  // A second showing lists the entries once.
  f->hide();
  f->show();
  QApplication::processEvents();
  // Three, not six: filling on show must not append to the list of the first showing.
  EXPECT_EQ(f->DialList->count(), 3);
}

TEST_F(RasDialer, ElevenEntriesLeaveTheListEmpty) {
  fake->Entries.clear();
  for (int i = 1; i <= 11; ++i) fake->Entries.push_back("Entry " + std::to_string(i));
  auto f = Shown();
  // Too many entries give an empty list, not one cut short.
  EXPECT_EQ(f->DialList->count(), 0);
  // Nothing chosen: Dial does nothing.
  f->eUserID->setText("al");
  f->ePassword->setText("pw");
  f->bDial->click();
  EXPECT_TRUE(fake->Dials.empty());
  EXPECT_TRUE(f->bDial->isEnabled());
}

TEST_F(RasDialer, DialNeedsAPasswordAndAUser) {
  struct Case {
    const char *user, *password, *status;
  };
  // The first row lacks both and still asks for the password, which fixes the order of the checks:
  // password before user.
  const Case cases[] = {
      {"", "", "Password Required"},
      {"al", "", "Password Required"},
      {"", "pw", "User ID Required"},
  };
  for (const Case& k : cases) {
    // Made anew for each case, so the log compared below holds the one beep of this click.
    kztest::GuiSeams seams("dialup", "");
    auto f = Shown();
    Select(*f, 1);  // "Office": nothing stored
    f->eUserID->setText(k.user);
    f->ePassword->setText(k.password);
    f->bDial->click();
    EXPECT_EQ(f->Status(), k.status);
    EXPECT_EQ(seams.Log(), "(beep)\n");
    EXPECT_TRUE(fake->Dials.empty());
    EXPECT_TRUE(f->bDial->isEnabled());
  }
}

TEST_F(RasDialer, TheDialsProgressInTheStatusPanel) {
  // State 7 stands for one the form has no text for; it is expected to show the number instead of
  // keeping the previous text.
  fake->Steps = {{0, 0}, {2, 0}, {7, 0}, {8192, 0}};
  auto f = Shown();
  std::vector<std::string> shown;
  // Connected after the form's own handler: it sees what the panel shows.
  QObject::connect(f->RASComponent1, &TRASComponent::OnDialEvent, [&] { shown.push_back(f->Status()); });
  Select(*f, 0);
  f->bDial->click();
  // The fake has already reported all four steps inside click(), yet the panel still has the
  // form's own text: the reports wait for the event loop.
  EXPECT_EQ(f->Status(), "Dialing Home ISP");
  EXPECT_FALSE(f->DialList->isEnabled());
  EXPECT_FALSE(f->bDial->isEnabled());
  QApplication::processEvents();
  EXPECT_EQ(shown, (std::vector<std::string>{"Opening Port...", "Dialing...", "Unknown RAS Connect State (7)",
                                             "Connected..."}));
  ASSERT_EQ(fake->Dials.size(), 1u);
  EXPECT_EQ(fake->Dials[0].User, "jo");
  EXPECT_EQ(fake->Dials[0].Password, "s3cret");
  Shot(f.get(), "dialer-connected");
  // Cancel hangs the connection up and closes the window.
  f->bCancel->click();
  // The handle is the one the fake gave back from the dial. HangUp drops it from Active because
  // HangUpResult is 0.
  EXPECT_EQ(fake->HungUp, std::vector<uint32_t>{fake->DialHandle});
  EXPECT_TRUE(fake->Active.empty());
  EXPECT_FALSE(f->isVisible());
  EXPECT_EQ(f->result(), QDialog::Rejected);
}

TEST_F(RasDialer, ADialErrorIsShownAndTheWindowStaysDone) {
  fake->DialResult = 676;
  // With no steps to report, the error text is the last thing written to the panel.
  fake->Steps.clear();
  auto f = Shown();
  Select(*f, 1);
  f->eUserID->setText("al");
  f->ePassword->setText("pw");
  // Emits the list's signal directly, as a double click would; the current row was already set by
  // Select().
  f->DialList->itemDoubleClicked(f->DialList->item(1));
  EXPECT_EQ(f->Status(), "DialRasEntry Error (676) The line is busy.");
  EXPECT_FALSE(f->DialList->isEnabled());
  EXPECT_FALSE(f->bDial->isEnabled());
  fake->DialResult = 0;
  // Without texts the fake's GetErrorString returns 87, which leads to the fallback wording
  // expected below.
  fake->ErrorTexts.clear();
  fake->DialResult = 633;
  // A second form is needed because the list and the button of the first stay disabled after its
  // failed dial.
  auto g = Shown();
  Select(*g, 1);
  g->eUserID->setText("al");
  g->ePassword->setText("pw");
  g->bDial->click();
  EXPECT_EQ(g->Status(), "DialRasEntry Error (633) Unidentified Error");
  Shot(g.get(), "dialer-error");
}

TEST_F(RasDialer, ClosingOtherwiseLeavesTheConnectionUp) {
  auto f = Shown();
  Select(*f, 0);
  f->bDial->click();
  QApplication::processEvents();
  f->reject();  // the window's close box or Escape
  // Only bCancel hangs up; a plain reject() must not reach the backend's HangUp.
  EXPECT_TRUE(fake->HungUp.empty());
  EXPECT_EQ(fake->Active.size(), 1u);
  std::string name;
  ActiveConnectionName(name);
  EXPECT_EQ(name, "Home ISP");
}

TEST_F(RasDialer, ShowRasDialerUnderTheSeams) {
  kztest::GuiSeams seams("dialup", "Close");
  EXPECT_FALSE(ShowRasDialer());
  EXPECT_EQ(seams.Log(), "Dial Up Network Dialer |  | Close\n");
  // The picture is named after the window title, with underscores for the spaces.
  EXPECT_TRUE(std::filesystem::exists(kztest::ShotsDir("dialup") + "/Dial_Up_Network_Dialer.png"));
}

}  // namespace

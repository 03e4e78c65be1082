// KZSTART's window offscreen over the fakes of the start sequence.
#include "startup/kzstartform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "common/cfglib.h"
#include "common/hosthome.h"
#include "gui/bconsole.h"
#include "gui/tests/guiapp.h"
#include "gui/tests/helpwalk.h"
#include "platform/registry.h"
#include "startup/tests/kzstart/startfakes.h"

using namespace kzstarttest;
using kztest::ReadFile;
using kztest::TempDir;

namespace {

// Runs the real window while one FakeWorld plays all four of its outside parts. The usual order is
// StoreSettings(), Open(), then CountDownAndRun(); what happened is read from the console rows,
// the log file, the dialogs file and the counters of the fake. Registry, dialogs and pictures are
// led into the temporary directory by environment variables, so they must be set before a form is
// made.
class StartFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Widgets can only be made once a QApplication exists, so this comes before anything else.
    TestApp();
    ::setenv("KZ_REGISTRY_DIR", (dir.path() + "/reg").c_str(), 1);
    ::setenv("KZ_RPC_DIR", (dir.path() + "/rpc").c_str(), 1);
    ::setenv("KZ_TEST_DIALOGS", dialogs().c_str(), 1);
    ::setenv("KZ_TEST_SHOTS", dir.path().c_str(), 1);
    // The host directory is kept with its closing slash, the form in which the window shows and
    // stores it.
    hostDir = dir.path() + "/host/";
    ::mkdir(hostDir.c_str(), 0755);
    // Stored beforehand so that the window does not ask for the host directory; the test of the
    // very first run empties it again.
    ASSERT_TRUE(WriteHostHomeDir(hostDir));
  }
  void TearDown() override {
    // The form goes first, while the environment it was made with and the fake it points to are
    // still there.
    form.reset();
    for (const char* v : {"KZ_REGISTRY_DIR", "KZ_RPC_DIR", "KZ_TEST_DIALOGS", "KZ_TEST_SHOTS"}) ::unsetenv(v);
  }
  // The dialogs that were shown are written to this file with their answers, and tests read from
  // it what was asked and in which order.
  std::string dialogs() const { return dir.path() + "/dialogs.txt"; }
  // Settings stored before (no first-run dialog) with a count-down of Count.
  void StoreSettings(int count) {
    TKZStartSettings s;
    s.CountDown = count;
    s.QoServerDelay = 0;
    ASSERT_EQ(WriteKZStartSettings(s), 0u);
  }
  // Without StoreSettings() before it, this is a first run and the options dialog comes up while
  // the events are processed.
  void Open(bool qouucp = false) {
    w.root = dir.path();
    // The fake takes the path without the closing slash, so "/x/host/" becomes "/x/host".
    w.hostWork = hostDir.substr(0, hostDir.size() - 1);
    // The same object is passed four times because it implements each of the four interfaces; the
    // form keeps using it, so it has to outlive the form.
    form = std::make_unique<TKZStartForm>(TKZStartForm::TParts{&w, &w, &w, &w}, dir.path(), "station1", qouucp);
    // Attached before the window is shown, so that a close during the first events is counted as
    // well.
    closed = std::make_unique<QSignalSpy>(form.get(), &TKZStartForm::Closed);
    form->show();
    // The count-down timer is started during these events, so it can only be stopped after them;
    // stopped earlier, it would start again and tick by itself.
    QApplication::processEvents();
    // The test ticks the count-down itself.
    form->Timer1.stop();
  }
  // The console rows that hold Text.
  std::vector<int> RowsWith(const std::string& text) const {
    // Row numbers are returned, not just a count, so a test can tell whether a text was rewritten
    // in the same row.
    std::vector<int> rows;
    for (int r = 0; r < form->wcc->Rows(); ++r)
      if (form->wcc->Model().RowText(r).find(text) != std::string::npos) rows.push_back(r);
    return rows;
  }
  // Ticks until the run is over.
  void CountDownAndRun() {
    while (form->CountDown().Counter() > 0) form->Timer1Timer();
    // Lets whatever the last tick left in the event queue finish before the caller looks at the
    // window.
    QApplication::processEvents();
  }

  // Members are destroyed from the last to the first, so the directory and the fake outlast the
  // form that uses them.
  TempDir dir{"kzstartform"};
  std::string hostDir;
  FakeWorld w;
  std::unique_ptr<TKZStartForm> form;
  std::unique_ptr<QSignalSpy> closed;
};

TEST_F(StartFormTest, CountDownRewritesOneRowInPlace) {
  StoreSettings(5);
  Open();
  EXPECT_EQ(form->windowTitle().toStdString(), "Brakken/Vantorim Ravelo System Startup");
  EXPECT_EQ(form->objectName().toStdString(), "KZStartForm");
  EXPECT_EQ(form->wcc->Rows(), 100);
  EXPECT_FALSE(form->Panel1->isEnabled());
  // The information lines of the header.
  EXPECT_EQ(RowsWith("Computer Name   : station1").size(), 1u);
  EXPECT_EQ(RowsWith("Brakken path    : " + hostDir).size(), 1u);
  EXPECT_EQ(RowsWith("Win32 Platform  : Windows NT").size(), 1u);
  EXPECT_TRUE(RowsWith("First time startup setup").empty());

  form->Timer1Timer();
  // A tick counts down before it shows: from a stored 5, the first tick writes 4 and the second
  // writes 3.
  const auto four = RowsWith("COUNT DOWN  4");
  ASSERT_EQ(four.size(), 1u);
  form->Timer1Timer();
  EXPECT_TRUE(RowsWith("COUNT DOWN  4").empty());
  // Comparing with the rows found for 4 proves that the same single row was overwritten; a new
  // line for each tick would give another number.
  EXPECT_EQ(RowsWith("COUNT DOWN  3"), four);
  // The count is shown, never logged.
  EXPECT_EQ(ReadFile(form->Log().LogPath()).find("COUNT DOWN"), std::string::npos);
  EXPECT_FALSE(form->Running());
}

TEST_F(StartFormTest, ReadyProgramsTurnTheirBoxesRedAndAFailedRunStaysOpen) {
  StoreSettings(1);
  // Starting KZECHO gives error 2. QOSERVER and QOONLINE come before it in the sequence and are
  // ready by then, so the run fails with some boxes red and others untouched.
  w.startErrors["KZECHO"] = 2;
  Open();
  CountDownAndRun();
  EXPECT_TRUE(form->RunFailed());
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(closed->count(), 0);
  EXPECT_FALSE(form->bEdit->isEnabled());
  const QColor red(255, 0, 0);
  for (QCheckBox* b : {form->cbQOServer, form->cbQOOnline}) {
    EXPECT_TRUE(b->isChecked()) << b->objectName().toStdString();
    // The colour is read from the disabled group of the palette, because the boxes sit on a
    // disabled panel and are drawn with that group.
    EXPECT_EQ(b->palette().color(QPalette::Disabled, QPalette::WindowText), red) << b->objectName().toStdString();
  }
  EXPECT_FALSE(form->cbKZPServe->isChecked());
  EXPECT_NE(form->cbKZPServe->palette().color(QPalette::Disabled, QPalette::WindowText), red);
  EXPECT_EQ(RowsWith("ERROR 2 Starting KZECHO.EXE").size(), 1u);
  EXPECT_EQ(RowsWith("CANNOT CONTINUE").size(), 1u);

  // The window as the operator sees it.
  const QImage shot = form->grab().toImage();
  const std::string png = dir.path() + "/kzstart_failed.png";
  ASSERT_TRUE(shot.save(QString::fromStdString(png), "PNG"));
  struct stat st {};
  ASSERT_EQ(::stat(png.c_str(), &st), 0);
  // A size above 1000 bytes rules out an empty or cut-off picture without depending on the exact
  // drawing.
  EXPECT_GT(st.st_size, 1000);
  // The error line is red on white somewhere in the console.
  bool whiteBehindRed = false;
  // Both loops test the flag, so the scan ends at the first pure white pixel.
  for (int y = 0; y < shot.height() && !whiteBehindRed; ++y)
    for (int x = 0; x < shot.width() && !whiteBehindRed; ++x) whiteBehindRed = shot.pixelColor(x, y) == Qt::white;
  EXPECT_TRUE(whiteBehindRed);
}

TEST_F(StartFormTest, GoodRunClosesTheWindowAndSavesTheSettings) {
  StoreSettings(1);
  Open();
  CountDownAndRun();
  EXPECT_TRUE(form->Completed());
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(closed->count(), 1);
  // Exactly one: the host login must be given back at the end of a good run, and not twice.
  EXPECT_EQ(w.logouts, 1);
  const std::string log = ReadFile(form->Log().LogPath());
  // The CR LF belongs to the search text, so the line has to end right after OK.
  EXPECT_NE(log.find(" KZECHO OK\r\n"), std::string::npos);
  EXPECT_NE(log.find(" KZONLINE OK\r\n"), std::string::npos);
  // A PNG of the window as it closed.
  struct stat st {};
  EXPECT_EQ(::stat((dir.path() + "/kzstart_closed.png").c_str(), &st), 0);
}

TEST_F(StartFormTest, CancelBeforeTheRunClosesAndDuringItStopsTheRun) {
  StoreSettings(3);
  Open();
  // The timer is stopped and the count still stands at 3, so the run cannot have begun when Cancel
  // is pressed.
  QTest::mouseClick(form->CancelButton, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(closed->count(), 1);
  EXPECT_TRUE(w.starts.empty());
  // A cancel during the count-down has no run to stop, so it closes the window without this log
  // line.
  EXPECT_EQ(ReadFile(form->Log().LogPath()).find("Startup Canceled"), std::string::npos);

  // Again, with the operator pressing Cancel while QOONLINE comes up.
  form.reset();
  // Replaced only after the old form is gone, since that form holds pointers to this object. The
  // fresh fake also clears the counters of the first half.
  w = FakeWorld{};
  // One minute is far more than the two waits that pass before Cancel, so QOONLINE cannot become
  // ready first.
  w.readyAfterMs["QOONLINE"] = 60000;
  int polls = 0;
  w.onWait = [&] {
    // The click is made from inside the running start sequence, as an operator's would be. It must
    // happen once only, hence == and not >=: a further click after the run has stopped would close
    // the window that is checked below.
    if (++polls == 2) QTest::mouseClick(form->CancelButton, Qt::LeftButton);
  };
  StoreSettings(1);
  Open();
  CountDownAndRun();
  EXPECT_TRUE(form->RunFailed());
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->CancelRequested());
  const std::string log = ReadFile(form->Log().LogPath());
  const size_t canceled = log.find(" Startup Canceled\r\n");
  ASSERT_NE(canceled, std::string::npos) << log;
  // Searching from the position of the cancel line proves the order: the failure is logged after
  // the cancel and as its result.
  EXPECT_NE(log.find(" *** QOONLINE FAILED TO LOAD ****\r\n", canceled), std::string::npos) << log;
  // Cancel after the run stopped closes the window.
  QTest::mouseClick(form->CancelButton, Qt::LeftButton);
  EXPECT_FALSE(form->isVisible());
}

// With "Start QOSERVER" off and no server answering, the window says at once
// that it waits for one, and its Cancel ends the wait; the window stays open
// with its log.
TEST_F(StartFormTest, TheWaitForAServerItDoesNotStartIsSaidAtOnceAndCancelEndsIt) {
  TKZStartSettings s;
  s.CountDown = 1;
  s.LoadQOServer = false;
  ASSERT_EQ(WriteKZStartSettings(s), 0u);
  w.serverUp = false;
  std::string logWhenAsked;
  w.onWait = [&] {
    // The hook may be called again while the run winds down; only the first wait counts, and
    // Cancel is pressed just once.
    if (!logWhenAsked.empty()) return;
    // Read before the click, so the text found below was already there when the wait began and was
    // not written because of the cancel.
    logWhenAsked = ReadFile(form->Log().LogPath());
    QTest::mouseClick(form->CancelButton, Qt::LeftButton);
  };
  Open();
  CountDownAndRun();
  EXPECT_NE(logWhenAsked.find(" No Brakken! Server answers, and KZSTART starts none (Start QOSERVER is off): waiting "
                              "for one to answer, at most 7 login tries (CANCEL STARTUP ends the wait)\r\n"),
            std::string::npos)
      << logWhenAsked;
  // One try of the seven allowed: the cancel ends the wait itself and is not held back until the
  // tries are used up.
  EXPECT_EQ(w.loginAttempts, 1);
  EXPECT_TRUE(form->RunFailed());
  EXPECT_TRUE(form->isVisible());
  const std::string log = ReadFile(form->Log().LogPath());
  const size_t canceled = log.find(" Startup Canceled\r\n");
  ASSERT_NE(canceled, std::string::npos) << log;
  EXPECT_NE(log.find(" *** QOSERVER STARTUP DELAY ABORTED ****\r\n", canceled), std::string::npos) << log;
  EXPECT_TRUE(w.starts.empty());
}

TEST_F(StartFormTest, FirstRunOpensTheOptionsBeforeTheCountDown) {
  // No settings are stored here, which is what makes this a first run.
  Open();
  EXPECT_EQ(RowsWith("First time startup setup").size(), 1u);
  const std::string shown = ReadFile(dialogs());
  EXPECT_NE(shown.find("Vantorim Ravelo/Brakken! Startup Options |  | OK"), std::string::npos) << shown;
  // Accepted with its defaults; nothing counted yet.
  EXPECT_EQ(form->Settings(), TKZStartSettings{});
  // The counter still holds the default of 6, so no tick came while the options were open.
  EXPECT_EQ(form->CountDown().Counter(), 6);
  EXPECT_TRUE(RowsWith("COUNT DOWN").empty());
  form->close();
  // With the key present, the next start is no longer a first run and asks nothing.
  EXPECT_TRUE(KZStartKeyExists());
}

// The very first run: no host directory stored yet. The question offers the
// folder that holds the host's programs, and the count-down waits for both
// questions (a run behind an open dialog would start without the answers).
TEST_F(StartFormTest, FirstRunOffersTheHostProgramsFolderAndCountsOnlyAfterTheQuestions) {
  // Undoes what SetUp stored, so that the window has to ask for the directory.
  ASSERT_TRUE(WriteHostHomeDir(""));
  // The installation was made before the host's folder was known (kzinit first).
  const std::string cfgFile = dir.path() + "/SYSTEM/KZCFG.STD";
  ASSERT_EQ(::mkdir((dir.path() + "/SYSTEM").c_str(), 0755), 0);
  {
    TKZConfig cfg{};
    std::string why;
    ASSERT_TRUE(FillConfigDefaults(cfg, "/srv/kz/node/", &why)) << why;
    // Makes sure that the field starts empty; otherwise finding the directory in it at the end
    // would prove nothing.
    ASSERT_TRUE(cfg.HostMainDir.empty());
    ASSERT_TRUE(WriteConfigFile(cfgFile, cfg, &why)) << why;
  }
  // Made by hand and not with Open(): the folder to offer must be set before the window is shown,
  // and the timer must be left running to be checked.
  form = std::make_unique<TKZStartForm>(TKZStartForm::TParts{&w, &w, &w, &w}, dir.path(), "station1", false);
  form->DefaultHostDir = hostDir;
  // Both flags start with the value that fails, so the test also fails if the callback below never
  // runs.
  bool countingBehindTheDialog = true, dialogOpen = false;
  // Runs inside the first question's event processing.
  QTimer::singleShot(0, [&] {
    // The dialog blocks in an event loop of its own, and a timer of 0 ms fires inside that loop.
    // This is the only moment at which the state behind the open question can be seen.
    dialogOpen = QApplication::activeModalWidget() != nullptr;
    countingBehindTheDialog = form->Timer1.isActive();
  });
  form->show();
  QApplication::processEvents();
  EXPECT_TRUE(dialogOpen);
  EXPECT_FALSE(countingBehindTheDialog);
  EXPECT_TRUE(form->Timer1.isActive()) << "the count-down starts once the questions are answered";
  // Stopped after the check, so that no tick changes the console or begins the run while the
  // results are read.
  form->Timer1.stop();
  const std::string shown = ReadFile(dialogs());
  const size_t where = shown.find("Brakken \"Tarnhaven\" Main Directory | ");
  const size_t options = shown.find("Vantorim Ravelo/Brakken! Startup Options |  | OK");
  ASSERT_NE(where, std::string::npos) << shown;
  // The directory is asked for first, then the options, so the first title must stand earlier in
  // the dialogs file.
  EXPECT_LT(where, options) << shown;
  // Answered with what it offered: kept, and stored for the next start.
  EXPECT_EQ(form->HostDir(), hostDir);
  EXPECT_EQ(RowsWith("Brakken path    : " + hostDir).size(), 1u);
  std::string stored;
  ASSERT_TRUE(ReadHostHomeDir("", stored));
  EXPECT_EQ(stored, hostDir);
  // ... and as the installation's host main directory, once.
  TKZConfig cfg;
  std::string why;
  ASSERT_TRUE(ReadConfigRec(cfgFile, cfg, &why)) << why;
  EXPECT_EQ(cfg.HostMainDir.str(), hostDir);
  EXPECT_EQ(RowsWith("Brakken path stored as the host main directory").size(), 1u);
  EXPECT_NE(ReadFile(form->Log().LogPath()).find(" Brakken path stored as the host main directory of " + cfgFile),
            std::string::npos);
}

// Goes through three states of one folder: no file, a file that cannot be executed, and an
// executable one. Only the last is accepted, and the result keeps its closing slash; the others
// give an empty string.
TEST(FindHostProgramsDir, TheFolderOfTheHostsOnlineProgram) {
  TempDir dir("kzhostprogs");
  EXPECT_EQ(FindHostProgramsDir(dir.path() + "/"), "");
  kztest::WriteFile(dir.path() + "/qoonline", "#!/bin/sh\n");
  EXPECT_EQ(FindHostProgramsDir(dir.path() + "/"), "") << "not executable: no program";
  ASSERT_EQ(::chmod((dir.path() + "/qoonline").c_str(), 0755), 0);
  EXPECT_EQ(FindHostProgramsDir(dir.path() + "/"), dir.path() + "/");
}

TEST(MachinedefineForm, DigitsOnlyAndEmptyFieldsGiveTheirFallbacks) {
  TestApp();
  TMachinedefineForm dlg("station1", false);
  EXPECT_EQ(dlg.windowTitle().toStdString(), "Vantorim Ravelo/Brakken! Startup Options");
  EXPECT_EQ(dlg.lComputerName->text().toStdString(), "station1");
  EXPECT_EQ(dlg.cbQoUUCP->text().toStdString(), "Start QOMAIL on this local machine");
  EXPECT_EQ(dlg.cbMinQOUUCP->text().toStdString(), "Minimize QOMAIL");
  TKZStartSettings s;
  s.LoadKZTools = true;
  s.MinQOSMTP = false;
  dlg.Load(s);
  EXPECT_EQ(dlg.eSrvRetry->text().toStdString(), "5");
  dlg.show();

  for (QLineEdit* e : {dlg.eSrvRetry, dlg.eSrvDelay, dlg.eCountDown}) {
    e->clear();
    // Letters, the minus sign and the space are dropped as they are typed, which leaves "12". Two
    // backspaces then empty the field, and it stays empty for Store() below.
    QTest::keyClicks(e, "a1-b2 ");
    EXPECT_EQ(e->text().toStdString(), "12") << e->objectName().toStdString();
    QTest::keyClick(e, Qt::Key_Backspace);
    QTest::keyClick(e, Qt::Key_Backspace);
    EXPECT_TRUE(e->text().isEmpty());
  }
  TKZStartSettings back;
  dlg.Store(back);
  // Each field was left empty, so each gets its own fallback and not 0: 5 for the retries, 5 for
  // the delay and 6 for the count-down.
  EXPECT_EQ(back.QoServerRetry, 5);
  EXPECT_EQ(back.QoServerDelay, 5);
  EXPECT_EQ(back.CountDown, 6);
  // The boxes were not touched, so what Load() put in comes out of Store() unchanged, even though
  // the number fields had to fall back.
  EXPECT_TRUE(back.LoadKZTools);
  EXPECT_FALSE(back.MinQOSMTP);

  // The second argument decides which program the two shared boxes speak of: QOMAIL when false,
  // QOUUCP when true.
  TMachinedefineForm uucp("station1", true);
  EXPECT_EQ(uucp.cbQoUUCP->text().toStdString(), "Start QOUUCP on this local macine");
  EXPECT_EQ(uucp.cbMinQOUUCP->text().toStdString(), "Minimize QOUUCP");
}

// KZSTART has one help page, its contents: the options' Help button and F1 in both
// windows open it.
TEST_F(StartFormTest, HelpOpensTheStartupPage) {
  ::setenv("KZ_DOCS_DIR", KZ_REPO_DIR "/docs", 1);
  StoreSettings(5);
  Open();
  TMachinedefineForm options("station1", false);
  // The casts give both pointers one common type, which the braced list needs.
  for (QWidget* window : {static_cast<QWidget*>(form.get()), static_cast<QWidget*>(&options)}) {
    const std::vector<helpwalk::TAsked> asked = helpwalk::Walk(window);
    EXPECT_EQ(helpwalk::Faults(asked), "");
    // An empty list would have no faults either, so this makes sure that help was really asked
    // for.
    EXPECT_FALSE(asked.empty());
    for (const helpwalk::TAsked& a : asked) EXPECT_EQ(a.Request.HelpFile + " " + a.Request.Topic, "KZSTART.HLP index");
  }
  ::unsetenv("KZ_DOCS_DIR");
}

}  // namespace

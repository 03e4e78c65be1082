// KZREPAIR's window, offscreen, over the repair class's damaged system; and
// the kzrepair program with its window.
#include "nodelist/kzrepair/repairform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "gui/bconsole.h"
#include "gui/helpservice.h"
#include "gui/tests/guiapp.h"
#include "gui/tests/helpwalk.h"
#include "nodelist/kzrepair/tests/repair_fixture.h"
#include "tests/support/owndirs.h"

// Drives the repair window through its own buttons over a system directory the fixture makes, then
// judges each run by the log text, the database bytes and the state of the check boxes. A click on
// Start returns only when the run is over, because the rebuilds work on the GUI thread, so the
// checks can follow the click directly. The last test leaves the in-process window and starts the
// real program twice, watching it through the files it writes into a directory of its own. That
// spawn hands on this process's environment, which is why environ is declared.
extern char** environ;

namespace {

using namespace repairtest;
namespace fs = std::filesystem;

// Initialised at namespace scope, so the call runs during static initialisation, ahead of the
// tests; nothing reads the value.
[[maybe_unused]] const bool kOwnDirs = kztest::InstallOwnDirectories("kz_repformtest");

// Pending events are handled first so that the grab shows the window's latest state. The picture
// is kept only when KZ_GUI_SHOTS_DIR is set.
void Shot(QWidget* w, const std::string& name) {
  QApplication::processEvents();
  const QPixmap p = w->grab();
  EXPECT_FALSE(p.isNull());
  if (const char* keep = std::getenv("KZ_GUI_SHOTS_DIR")) p.save(QString(keep) + "/" + QString::fromStdString(name));
}

// A log's lines without their times, the separator's date and the system
// directory, cut into the blocks of its rebuilds (the first block holds what
// comes before the first rebuild).
std::vector<std::vector<std::string>> LogBlocks(const std::string& log, const std::string& sys) {
  // One block exists from the start, so back() is valid for lines that come before the first
  // rebuild.
  std::vector<std::vector<std::string>> blocks(1);
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.rfind(std::string(70, '-'), 0) == 0) continue;
    // The time takes 8 characters and a blank: "12:34:56 * Repair" has colons at 2 and 5 and
    // becomes "* Repair".
    if (line.size() > 9 && line[2] == ':' && line[5] == ':') line = line.substr(9);
    // The loop ends because the placeholder does not contain sys. sys must not be empty, since an
    // empty string would be found at 0 for ever; it carries its trailing "/", as the placeholder
    // does.
    for (size_t at; (at = line.find(sys)) != std::string::npos;) line.replace(at, sys.size(), "@SYS@/");
    if (line.rfind("* Rebuilding ", 0) == 0) blocks.emplace_back();
    blocks.back().push_back(line);
  }
  return blocks;
}

// Compares checkState(), because isChecked() is also true for a partly checked box and could not
// tell a finished one from a ticked one.
bool Finished(const QCheckBox* b) {
  return b->checkState() == Qt::PartiallyChecked && b->palette().color(QPalette::WindowText) == Qt::red;
}

class RepairForm : public TRepairFixture {
 protected:
  // A widget cannot be built without an application object, so TestApp() comes before any test
  // body makes the form.
  void SetUp() override {
    TRepairFixture::SetUp();
    TestApp();
  }
  std::string Root() const { return dir_.path() + "/"; }
  // The master lists and the file databases, empty, beside the damaged ones.
  void MakeTheOtherDatabases() {
    { TFileEchoBase e(Sys()); ASSERT_TRUE(e.IsOpen); }
    { TEchoLinkBase l(Sys() + "KZFLINK.DAT"); ASSERT_TRUE(l.IsOpen); }
    { TMasterEchoBase m(Sys() + "KZMNETDB.DAT"); ASSERT_TRUE(m.IsOpen); }
    { TMasterEchoBase m(Sys() + "KZFNETDB.DAT"); ASSERT_TRUE(m.IsOpen); }
  }
  // This is the order of declaration, not the order of the rebuilds: in the cancel test the node
  // book, last here, is finished before the mail echoes start.
  std::vector<QCheckBox*> Boxes(TKZRepairMainForm& f) {
    return {f.cbMasterMail, f.cbMasterFile, f.cbMailEcho, f.cbFileEcho, f.cbMailLink, f.cbFileLink, f.cbNodeBook};
  }
  // ReadFile gives an empty string for a file that cannot be opened, so a missing file and an
  // empty one compare equal here.
  std::map<std::string, std::string> Files(const std::string& base) {
    std::map<std::string, std::string> m;
    for (const char* ext : {".DAT", ".IX", ".DIA"}) m[ext] = ReadFile(Sys() + base + ext);
    return m;
  }
};

TEST_F(RepairForm, AllSevenBoxesGiveTheLinesOfTheCommandLine) {
  MakeDamagedSystem();
  MakeTheOtherDatabases();
  // The same system once more, for "kzrepair /ALL".
  kztest::TempDir other{"kzrepother"};
  // Copied before either repair runs, so both start from the same damage.
  fs::copy(Sys(), other.path() + "/SYSTEM", fs::copy_options::recursive);
  const ProgRun all = Program(other.path(), "/ALL");
  ASSERT_EQ(all.rc, 0) << all.out;

  TKZRepairMainForm form(Root(), Sys());
  form.show();
  for (QCheckBox* b : Boxes(form)) {
    EXPECT_FALSE(b->isChecked()) << b->objectName().toStdString();
    b->setChecked(true);
  }
  EXPECT_EQ(form.CancelButton->text().toStdString(), "Close");
  form.StartButton->click();
  for (QCheckBox* b : Boxes(form)) EXPECT_TRUE(Finished(b)) << b->objectName().toStdString();
  EXPECT_TRUE(form.StartButton->isEnabled());
  EXPECT_EQ(form.CancelButton->text().toStdString(), "Close");
  Shot(&form, "kzrepair_all.png");

  auto window = LogBlocks(ReadFile(form.LogFile()), Sys());
  auto console = LogBlocks(ReadFile(other.path() + "/kzrepair.log"), other.path() + "/SYSTEM/");
  ASSERT_FALSE(window.back().empty());
  EXPECT_EQ(window.back().back(), "* Repair completed!");
  // The closing line belongs to no rebuild; it is taken off so that the last block compares with
  // the command line's.
  window.back().pop_back();
  // Seven rebuilds and the block of lines before them.
  EXPECT_EQ(window.size(), 8u);
  // The rebuilds come in another order; each says the same.
  std::sort(window.begin() + 1, window.end());
  // Block 0 stays in front in both logs; only the rebuild blocks are sorted.
  std::sort(console.begin() + 1, console.end());
  EXPECT_EQ(window, console);
  for (const char* dat : {"KZNODE.DAT", "KZMECHO.DAT", "KZMLINK.DAT"}) ExpectClean(dat);

  // A second Start rebuilds nothing: the finished boxes are no longer checked.
  form.StartButton->click();
  const auto again = LogBlocks(ReadFile(form.LogFile()), Sys());
  EXPECT_EQ(again.back().back(), "* Repair completed!");
  EXPECT_EQ(again.size(), 8u);
}

// A cancel clicked as the mail echo rebuild reports its first record: the
// rebuild reads on but keeps the old database, and no later rebuild starts.
TEST_F(RepairForm, CancelDuringTheMailEchoRebuildKeepsItsDatabase) {
  MakeDamagedSystem();
  MakeTheOtherDatabases();
  const auto before = Files("KZMECHO");
  TKZRepairMainForm form(Root(), Sys());
  // With no interval the pump handles events whenever the rebuild calls it; at 50 ms a database
  // this small could be finished before the click is seen.
  form.SetPumpInterval(std::chrono::milliseconds(0));
  form.show();
  for (QCheckBox* b : Boxes(form)) b->setChecked(true);
  bool clicked = false;
  QObject::connect(&form, &TKZRepairMainForm::RebuildProgress, [&](const QString& db, qint64 position) {
    if (db == "Mail Echo Database" && position >= 1 && !clicked) {
      clicked = true;
      EXPECT_EQ(form.CancelButton->text().toStdString(), "Cancel");
      // Queued, so the click arrives through the window's event pump as an operator's would, not
      // inside the signal's emission.
      QMetaObject::invokeMethod(form.CancelButton, "click", Qt::QueuedConnection);
    }
  });
  form.StartButton->click();
  ASSERT_TRUE(clicked);
  const std::string log = ReadFile(form.LogFile());
  const size_t cancel = log.find(" ** CANCELLED: Wait for best moment **");
  ASSERT_NE(cancel, std::string::npos) << log;
  // Searched from the first message onwards, which also checks the order of the two.
  EXPECT_NE(log.find("Repair Cancelled!", cancel), std::string::npos) << log;
  EXPECT_EQ(log.find("* Repair completed!"), std::string::npos) << log;
  EXPECT_EQ(log.find("* Rebuilding Mail Echo Links"), std::string::npos) << log;
  EXPECT_EQ(log.find("Mail Echo Database Repair Complete"), std::string::npos) << log;
  EXPECT_EQ(Files("KZMECHO"), before);
  EXPECT_TRUE(Finished(form.cbNodeBook));
  EXPECT_TRUE(Finished(form.cbMasterMail));
  // The interrupted box and those not yet reached stay ticked; only finished ones change.
  EXPECT_EQ(form.cbMailEcho->checkState(), Qt::Checked);
  EXPECT_EQ(form.cbMailLink->checkState(), Qt::Checked);
  EXPECT_TRUE(form.StartButton->isEnabled() && form.DeleteLogButton->isEnabled() && form.Panel1->isEnabled());
  EXPECT_EQ(form.CancelButton->text().toStdString(), "Close");
}

TEST_F(RepairForm, ADatabaseHeldOpenShowsTheErrorBoxAndStays) {
  MakeSys();
  WriteNet("FIDONET");
  AddEcho("GOOD", "FIDONET", 1);
  const auto before = Files("KZMECHO");
  // Started() is true only after the other process has printed "open", so the database is held
  // before the repair begins. The holder ends before the fixture's directory is removed.
  Holder holder(Sys());
  ASSERT_TRUE(holder.Started());
  kztest::TempDir seams{"kzrepseam"};
  // Set before the form runs, so that the error box is recorded in the file as caption, text and
  // button.
  setenv("KZ_TEST_DIALOGS", (seams / "dialogs.txt").c_str(), 1);
  {
    TKZRepairMainForm form(Root(), Sys());
    form.show();
    form.cbMailEcho->setChecked(true);
    form.StartButton->click();
    EXPECT_EQ(form.cbMailEcho->checkState(), Qt::Checked);
  }
  unsetenv("KZ_TEST_DIALOGS");
  EXPECT_EQ(kztest::ReadFile(seams / "dialogs.txt"),
            "Database Repair Error | Mail Echo Database is open. Shut down all programs before using repair | OK\n");
  EXPECT_EQ(Files("KZMECHO"), before);
}

TEST_F(RepairForm, DeleteLogStartsTheLogAnewAndCloseEndsTheWindow) {
  MakeSys();
  TKZRepairMainForm form(Root(), Sys());
  form.show();
  ASSERT_NE(ReadFile(form.LogFile()).find("# System Directory: " + Sys()), std::string::npos);
  form.DeleteLogButton->click();
  const std::string log = ReadFile(form.LogFile());
  // Checked first because the old "# System Directory: " line would also satisfy the search for "
  // System Directory: " below.
  EXPECT_EQ(log.find("# System Directory"), std::string::npos) << log;
  EXPECT_NE(log.find(" " + form.LogFile() + " Deleted"), std::string::npos) << log;
  EXPECT_NE(log.find(" Vantorim Ravelo/Win Repair Utility 3.0pr"), std::string::npos) << log;
  EXPECT_NE(log.find(" System Directory: " + Sys()), std::string::npos) << log;
  std::string screen;
  // Rows are joined without a separator, so a path running over the end of a row can still match.
  for (int r = 0; r < form.wcc->Model().Rows(); ++r) screen += form.wcc->Model().RowText(r);
  EXPECT_NE(screen.find(form.LogFile() + " Deleted"), std::string::npos);
  // Idle, the Close button closes the window.
  ASSERT_TRUE(form.isVisible());
  form.CancelButton->click();
  EXPECT_FALSE(form.isVisible());
}

TEST_F(RepairForm, EveryHelpCommandOpensItsPage) {
  setenv("KZ_DOCS_DIR", KZ_REPO_DIR "/docs", 1);
  MakeSys();
  TKZRepairMainForm form(Root(), Sys());
  const auto asked = helpwalk::Walk(&form);
  EXPECT_EQ(helpwalk::Faults(asked), "");
  // The form's kHelpContext as text.
  EXPECT_EQ(LastHelpRequest().Topic, "20000");
  EXPECT_EQ(LastHelpRequest().HelpFile, "KZTOOLS.HLP");
}

// The program without switches: its window, one copy at a time.
TEST_F(RepairForm, ASecondProgramRestoresTheFirstAndEnds) {
  MakeSys();
  kztest::TempDir run{"kzrepprog"};
  ::chmod(run.path().c_str(), 0700);
  // env sets the directory and variables for the child alone, then replaces itself with kzrepair,
  // so the returned pid is the program's own. Both copies get the same runtime and registry
  // directories.
  const auto start = [&] {
    std::vector<std::string> argv{"/usr/bin/env", "-C", dir_.path(), "QT_QPA_PLATFORM=offscreen",
                                  "XDG_RUNTIME_DIR=" + run.path(), "KZ_TEST_SHOTS=" + run.path(),
                                  "KZ_REGISTRY_DIR=" + run.path() + "/reg", KZ_BIN_DIR "/kzrepair"};
    // These pointers refer into argv's strings, which must stay unchanged until the spawn returns;
    // the list ends with a null.
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), environ), 0);
    return pid;
  };
  // Looks every 20 ms for at most 60 seconds; the last look decides, so a file that appears right
  // at the deadline still counts.
  const auto waitFor = [&](const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(run / name) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(run / name);
  };
  const pid_t first = start();
  // The second copy starts only once the first has written its ready picture, so the two do not
  // race to be first.
  ASSERT_TRUE(waitFor("kzrepair_ready.png"));
  const pid_t second = start();
  int status = -1;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(waitFor("kzrepair_restored.png"));
  ::kill(first, SIGTERM);
  // Reaps the first copy; its status is not looked at, since it was ended by a signal.
  waitpid(first, nullptr, 0);
  if (const char* keep = std::getenv("KZ_GUI_SHOTS_DIR"))
    fs::copy_file(run / "kzrepair_ready.png", std::string(keep) + "/kzrepair_ready.png",
                  fs::copy_options::overwrite_existing);
}

}  // namespace

// The nodelist compiler's window and the nodediff window, offscreen, over the
// compiler's fixture installation; and the kznlist program with its window.
#include "nodelist/nlform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <thread>

#include "gui/bconsole.h"
#include "gui/helpservice.h"
#include "gui/tests/guiapp.h"
#include "gui/tests/helpwalk.h"
#include "nodelist/ndiffform.h"
#include "nodelist/nodediff.h"
#include "nodelist/tests/nl_fixture.h"
#include "tests/support/owndirs.h"

namespace {

using namespace nltest;

[[maybe_unused]] const bool kOwnDirs = kztest::InstallOwnDirectories("kz_nlformtest");

std::string Text(const QLabel* l) { return l->text().toStdString(); }

// Keeps a PNG of the widget where KZ_GUI_SHOTS_DIR says; checks it can be made.
void Shot(QWidget* w, const std::string& name) {
  QApplication::processEvents();
  const QPixmap p = w->grab();
  EXPECT_FALSE(p.isNull());
  if (const char* keep = std::getenv("KZ_GUI_SHOTS_DIR")) p.save(QString(keep) + "/" + QString::fromStdString(name));
}

// The console's text, its rows joined by line ends, blanks at the ends dropped.
std::string ConsoleText(TBColorConsole* c) {
  std::string all;
  for (int r = 0; r < c->Model().Rows(); ++r) {
    std::string row = c->Model().RowText(r);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    all += row + "\n";
  }
  return all;
}

// The window with its modal nodediff window run by the test: shown, started,
// seen, closed.
class TTestForm : public TCompileForm1 {
 public:
  using TCompileForm1::TCompileForm1;
  std::function<void(TNodeDiffForm&)> OnDiffWindow;
  int diffWindows = 0;

 protected:
  int ExecDiffWindow(TNodeDiffForm& form) override {
    ++diffWindows;
    EXPECT_TRUE(form.StartButton->isEnabled());
    EXPECT_FALSE(form.CancelButton->isEnabled());
    form.show();
    form.StartButton->click();
    if (OnDiffWindow) OnDiffWindow(form);
    EXPECT_TRUE(form.CloseButton->isEnabled());
    form.CloseButton->click();
    return form.result();
  }
};

class NlForm : public ::testing::Test {
 protected:
  void SetUp() override { TestApp(); }
  // The fixture list compiled and installed through the window. Call through
  // ASSERT_NO_FATAL_FAILURE.
  void InstallFixtureList() {
    WriteRaw(r.raw + "NODELIST.100", kFixtureList);
    TTestForm first(r.root, false);
    first.show();
    first.bbStart->click();
    ASSERT_EQ(Text(first.lbStatus), "Successful Compile Completed.");
  }
  std::map<std::string, std::string> Installed() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(r.nl)) files[e.path().filename().string()] = kztest::ReadFile(e.path());
    return files;
  }
  TNlRoot r;
};

TEST_F(NlForm, StartCompilesAsTheConsoleDoes) {
  WriteRaw(r.raw + "NODELIST.100", kFixtureList);
  TTestForm form(r.root, false);
  form.show();
  QApplication::processEvents();
  for (QLabel* l : {form.lbPassS1, form.lbPassS2, form.lbPassS3, form.lbPassT1, form.lbPassT2, form.lbPassT3})
    EXPECT_EQ(Text(l), "--") << l->objectName().toStdString();
  EXPECT_EQ(Text(form.lbOutputLocation), r.nl);
  ASSERT_TRUE(form.bbStart->isEnabled());
  EXPECT_FALSE(form.bbCancel->isEnabled());
  std::vector<std::string> states;
  QObject::connect(&form, &TCompileForm1::PassStateChanged, [&](int pass, const QString& s) {
    states.push_back(std::to_string(pass) + s.toStdString());
    // While a pass runs, only Cancel is live.
    if (s == "*") {
      EXPECT_TRUE(form.bbCancel->isEnabled());
      EXPECT_FALSE(form.bbStart->isEnabled() || form.bbClose->isEnabled() || form.UpdateButton->isEnabled());
    }
  });
  form.bbStart->click();
  EXPECT_EQ(states, (std::vector<std::string>{"1*", "1X", "2*", "2X", "3*", "3X"}));
  for (QLabel* l : {form.lbPassS1, form.lbPassS2, form.lbPassS3}) EXPECT_EQ(Text(l), "X");
  EXPECT_EQ(Text(form.lbPassT1), "    0:00");
  EXPECT_EQ(Text(form.lbStatus), "Successful Compile Completed.");
  const TCompileCounters& c = form.Run().Counters();
  EXPECT_EQ(Text(form.lbTNodes), std::to_string(c.TotalNodes));
  EXPECT_EQ(Text(form.lbTDown), "1");
  EXPECT_EQ(Text(form.lbTPvt), "1");
  EXPECT_EQ(Text(form.lbTHold), "1");
  EXPECT_EQ(form.Gauge1->value(), 100);
  // One compile per window.
  EXPECT_FALSE(form.bbStart->isEnabled());
  EXPECT_TRUE(form.bbClose->isEnabled());
  EXPECT_FALSE(form.bbCancel->isEnabled());
  Shot(&form, "kznlist_compiled.png");
  EXPECT_EQ(Normalized(kztest::ReadFile(r.root + "KZNLIST.LOG"), r.root),
            ReadLines(std::string(KZ_REPO_DIR) + "/nodelist/tests/golden/KZNLIST.LOG"));

  // The console program makes the same files of the same list.
  TNlRoot other;
  WriteRaw(other.raw + "NODELIST.100", kFixtureList);
  const TRunResult con = RunIn(other.Root(), {Bin("kznlist"), "--compile", "--headless"});
  ASSERT_EQ(con.exitCode, 0) << con.out << con.err;
  std::map<std::string, std::string> theirs;
  for (const auto& e : fs::directory_iterator(other.nl))
    theirs[e.path().filename().string()] = kztest::ReadFile(e.path());
  EXPECT_EQ(Installed().size(), 3u);
  EXPECT_TRUE(Installed() == theirs);
}

TEST_F(NlForm, WithoutConfigurationStartIsRefusedAndDiffUpdateWorks) {
  kztest::TempDir gen{"kznlfgen"};
  MakeListAndDiff(r, gen);
  fs::remove(r.sys + "KZCFG.STD");
  kztest::TempDir seams{"kznlfseam"};
  setenv("KZ_TEST_DIALOGS", (seams / "dialogs.txt").c_str(), 1);
  TTestForm form(r.root, false);
  unsetenv("KZ_TEST_DIALOGS");
  EXPECT_NE(kztest::ReadFile(seams / "dialogs.txt").find("| Missing KZ configuration File. Start KZCONFIG"),
            std::string::npos)
      << kztest::ReadFile(seams / "dialogs.txt");
  form.show();
  QApplication::processEvents();
  EXPECT_FALSE(form.bbStart->isEnabled());
  ASSERT_TRUE(form.UpdateButton->isEnabled());
  std::string console;
  form.OnDiffWindow = [&](TNodeDiffForm& d) {
    EXPECT_EQ(d.windowTitle().toStdString(), "NODEDIFF UPDATE");
    console = ConsoleText(d.wcc);
    Shot(&d, "kznlist_nodediff.png");
  };
  form.UpdateButton->click();
  EXPECT_EQ(form.diffWindows, 1);
  EXPECT_EQ(kztest::ReadFile(r.raw + "NODELIST.107"), kztest::ReadFile(gen / "NODELIST.107"));
  // Every line of the update is in the window and in KZNLIST.LOG.
  for (const char* line : {" # Starting Node Diff Check/Update", " % PROCESSING NETWORK: FIDONET",
                           " + New Node list: ", " + Successful NodeDiff Update or New Nodelist Found"}) {
    EXPECT_NE(console.find(line), std::string::npos) << line << "\n" << console;
    EXPECT_NE(kztest::ReadFile(r.root + "KZNLIST.LOG").find(line), std::string::npos) << line;
  }
  EXPECT_EQ(form.DiffForm(), nullptr);
}

// A cancel clicked as pass 3 starts reaches the run through the window's
// events and leaves the installed files as they were.
TEST_F(NlForm, CancelAtTheStartOfPass3KeepsTheInstalledFiles) {
  ASSERT_NO_FATAL_FAILURE(InstallFixtureList());
  const auto before = Installed();
  WriteRaw(r.raw + "NODELIST.107", {"Zone,5,Other,L,S,-Unpublished-,9600,"});
  TTestForm form(r.root, false);
  form.SetPumpInterval(std::chrono::milliseconds(0));
  form.show();
  QObject::connect(&form, &TCompileForm1::PassStateChanged, [&](int pass, const QString& s) {
    if (pass == 3 && s == "*") QMetaObject::invokeMethod(form.bbCancel, "click", Qt::QueuedConnection);
  });
  form.bbStart->click();
  EXPECT_EQ(Text(form.lbPassS3), "*");
  EXPECT_NE(Text(form.lbStatus).find("cancelled"), std::string::npos) << Text(form.lbStatus);
  EXPECT_TRUE(Installed() == before);
  EXPECT_TRUE(form.bbClose->isEnabled());
}

// A raw list whose first line's CRC its text does not match: the window says
// so in its status line and a message box naming the list and both CRCs, and
// the installed files stay.
TEST_F(NlForm, ADamagedRawListIsShownAndNotInstalled) {
  ASSERT_NO_FATAL_FAILURE(InstallFixtureList());
  const auto before = Installed();
  WriteRaw(r.raw + "NODELIST.107", {";A FidoNet Nodelist for Friday, April 17, 2026 -- Day number 107 : 00000",
                                    "Zone,5,Other,L,S,-Unpublished-,9600,"});
  SetAge(r.raw + "NODELIST.107", 60);
  kztest::TempDir seams{"kznlfseam"};
  const std::string dialogs = seams / "dialogs.txt";
  setenv("KZ_TEST_DIALOGS", dialogs.c_str(), 1);
  {
    TTestForm form(r.root, false);
    form.show();
    form.bbStart->click();
    EXPECT_EQ(Text(form.lbStatus), "CRC ERROR IN RAW LIST " + r.raw + "NODELIST.107");
    EXPECT_TRUE(form.bbClose->isEnabled());
  }
  unsetenv("KZ_TEST_DIALOGS");
  const std::string seen = kztest::ReadFile(dialogs);
  EXPECT_NE(seen.find("CRC ERROR IN RAW LIST " + r.raw + "NODELIST.107"), std::string::npos) << seen;
  EXPECT_NE(seen.find("EXPECTED CRC : 00000000  CALCULATED CRC : "), std::string::npos) << seen;
  EXPECT_NE(seen.find("Nothing compiled: the installed nodelist is kept"), std::string::npos) << seen;
  EXPECT_TRUE(Installed() == before);
}

// /AUTO closed while it counts down (Esc, or the window's Close): no diff is
// applied, nothing compiled, and the run says so in its exit code and log.
TEST_F(NlForm, AutoClosedDuringItsCountdownEndsAsCancelled) {
  kztest::TempDir gen{"kznlfgen"};
  MakeListAndDiff(r, gen);
  for (const bool byEsc : {true, false}) {
    SCOPED_TRACE(byEsc ? "Esc" : "Close");
    TTestForm form(r.root, true, 30);
    form.show();
    QApplication::processEvents();
    ASSERT_TRUE(form.AutoStartTimer.isActive());
    if (byEsc)
      QTest::keyClick(&form, Qt::Key_Escape);
    else
      form.bbClose->click();
    QApplication::processEvents();
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.AutoStartTimer.isActive());
    EXPECT_EQ(form.ExitCode(), TCompileRun::kAutoCancelled);
  }
  EXPECT_FALSE(fs::exists(r.raw + "NODELIST.107"));
  EXPECT_FALSE(fs::exists(r.nl + "KZNLDAT.DAT"));
  const std::string log = kztest::ReadFile(r.root + "KZNLIST.LOG");
  const std::string line = " ! Auto Start Cancelled: no nodediff applied, nothing compiled\r\n";
  size_t lines = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << log;
  // A window without /AUTO closes with 0 and logs nothing of the kind.
  TTestForm plain(r.root, false);
  plain.show();
  QTest::keyClick(&plain, Qt::Key_Escape);
  EXPECT_EQ(plain.ExitCode(), 0);
}

TEST_F(NlForm, Panel1BrowsesOnlyACompiledNodelist) {
  WriteRaw(r.raw + "NODELIST.100", kFixtureList);
  kztest::TempDir seams{"kznlfseam"};
  const std::string log = seams / "dialogs.txt";
  setenv("KZ_TEST_DIALOGS", log.c_str(), 1);
  {
    TTestForm form(r.root, false);
    form.show();
    QTest::mouseClick(form.Panel1, Qt::LeftButton);
    EXPECT_EQ(kztest::ReadFile(log), "");  // no nodelist: nothing
    form.bbStart->click();
    QTest::mouseClick(form.Panel1, Qt::LeftButton);
  }
  unsetenv("KZ_TEST_DIALOGS");
  EXPECT_EQ(kztest::ReadFile(log).rfind("Nodelist Browser | ", 0), 0u) << kztest::ReadFile(log);
}

TEST_F(NlForm, EveryHelpCommandOpensItsPage) {
  setenv("KZ_DOCS_DIR", KZ_REPO_DIR "/docs", 1);
  TTestForm form(r.root, false);
  auto asked = helpwalk::Walk(&form);
  EXPECT_EQ(helpwalk::Faults(asked), "");
  EXPECT_EQ(LastHelpRequest().Topic, "28000");
  TNodeDiffForm diff(form.Run(), false, &form);
  asked = helpwalk::Walk(&diff);
  EXPECT_EQ(helpwalk::Faults(asked), "");
  EXPECT_EQ(LastHelpRequest().Topic, "28500");
  EXPECT_EQ(LastHelpRequest().HelpFile, "KZTOOLS.HLP");
}

// ---- the program -------------------------------------------------------------

// kznlist in a root, offscreen, with a runtime directory and shots of its own.
class KznlistWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    env = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime.path(), "KZ_TEST_SHOTS=" + shots.path(),
           "KZ_REGISTRY_DIR=" + runtime.path() + "/reg", "HOME=" + runtime.path()};
    ::chmod(runtime.path().c_str(), 0700);
  }
  // Starts kznlist with args in the root; its pid.
  pid_t Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "-C", r.root};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(Bin("kznlist"));
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (runtime / "out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (runtime / "err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, av.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  // Its exit code, waiting at most 60 s (then it is killed: -1).
  static int Finish(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  bool WaitForShot(const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(shots / name)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::string Err() const { return kztest::ReadFile(runtime / "err"); }

  TNlRoot r;
  kztest::TempDir runtime{"kznlwrt"};
  kztest::TempDir shots{"kznlwshot"};
  kztest::TempDir gen{"kznlwgen"};
  std::vector<std::string> env;
};

TEST_F(KznlistWindow, AutoShowsTheNoticeAppliesTheDiffCompilesAndCloses) {
  MakeListAndDiff(r, gen);
  EXPECT_EQ(Finish(Start({"/AUTO", "--delay", "0"})), 0) << Err();
  ASSERT_TRUE(fs::exists(shots / "kznlist_ready.png"));
  if (const char* keep = std::getenv("KZ_GUI_SHOTS_DIR"))
    fs::copy_file(shots / "kznlist_ready.png", std::string(keep) + "/kznlist_auto.png",
                  fs::copy_options::overwrite_existing);
  EXPECT_EQ(kztest::ReadFile(r.raw + "NODELIST.107"), kztest::ReadFile(gen / "NODELIST.107"));
  const std::string log = kztest::ReadFile(r.root + "KZNLIST.LOG");
  EXPECT_NE(log.find("Auto Start: YES\r\n"), std::string::npos);
  EXPECT_NE(log.find(" + Successful NodeDiff Update or New Nodelist Found\r\n"), std::string::npos);
  EXPECT_NE(log.find(" + Done\r\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(r.nl + "KZNLDAT.DAT"));
}

// An archived diff whose archiver fails: the errors are logged, no box waits,
// and the run still ends by itself.
TEST_F(KznlistWindow, AutoWithAFailingArchiverLogsAndEnds) {
  MakeListAndDiff(r, gen);
  const TRunResult z = RunIn(r.raw, {"/usr/bin/zip", "-q", "NODEDIFF.Z07", "NODEDIFF.107"});
  ASSERT_EQ(z.exitCode, 0) << z.err;
  fs::remove(r.raw + "NODEDIFF.107");
  // The archiver's decompress command names a program that fails.
  std::string arch = kztest::ReadFile(r.sys + "KZARCH.DAT");
  TArchiverRec rec{};
  ASSERT_GE(arch.size(), sizeof rec);
  std::memcpy(&rec, arch.data(), sizeof rec);
  rec.DecompressCmd = "false %f";
  std::memcpy(arch.data(), &rec, sizeof rec);
  kztest::WriteFile(r.sys + "KZARCH.DAT", arch);
  EXPECT_EQ(Finish(Start({"/AUTO", "--delay", "0"})), 0) << Err();
  const std::string log = kztest::ReadFile(r.root + "KZNLIST.LOG");
  EXPECT_NE(log.find(" ! Decompression Error"), std::string::npos) << log;
  EXPECT_NE(log.find(" ! No Next Generation Diff File Found"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(r.raw + "NODELIST.107"));
  // The list it had was never compiled: it is, and the run ends.
  EXPECT_NE(log.find(" + Done\r\n"), std::string::npos) << log;
}

TEST_F(KznlistWindow, ASecondCopyRestoresTheFirstAndEnds) {
  const pid_t first = Start({});
  ASSERT_TRUE(WaitForShot("kznlist_ready.png")) << Err();
  EXPECT_EQ(Finish(Start({})), 0) << Err();
  EXPECT_TRUE(WaitForShot("kznlist_restored.png")) << Err();
  ::kill(first, SIGTERM);
  Finish(first);
}

}  // namespace

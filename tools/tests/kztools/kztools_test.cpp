// KZTOOLS: the tool bar window offscreen (its rows, its pop-up menu, the
// queue manager, closing), the Editor command's login against a host, and the
// kztools program on a kzinit installation: start-up failures, the window,
// one copy, and the programs its buttons start.
#include "tools/maintbar.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/formpos.h"
#include "common/qoapi.h"
#include "dataproc/quemgrform.h"
#include "ftn/kzquelib.h"
#include "gui/helpservice.h"
#include "gui/tests/guiapp.h"
#include "gui/tests/helpwalk.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvsite.h"
#include "platform/names.h"
#include "platform/registry.h"
#include "tests/support/kztest.h"
#include "tests/support/mailenv.h"
#include "tools/readerwin.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void Shot(QWidget* w, const std::string& name) {
  QApplication::processEvents();
  const QPixmap p = w->grab();
  EXPECT_FALSE(p.isNull());
  if (const char* keep = std::getenv("KZ_GUI_SHOTS_DIR")) p.save(QString(keep) + "/" + QString::fromStdString(name));
}

// A reader that counts what the tool bar asks of it.
class TCountingReaders : public TReaderWindows {
 public:
  QWidget* Create(QWidget* owner, const TLoginData& login) override {
    ++created;
    user = login.UserNameRec.Name;
    auto* w = new QWidget(owner, Qt::Window);
    w->setWindowTitle("reader");
    windows.push_back(w);
    return w;
  }
  void Show(QWidget* reader) override {
    ++shown;
    reader->show();
  }
  void CloseAll() override {
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
      if (*it) (*it)->close();
    ++closedAll;
    if (throwOnClose) throw std::runtime_error("reader closing failed");
  }
  int created = 0, shown = 0, closedAll = 0;
  bool throwOnClose = false;
  std::string user;
  std::vector<QPointer<QWidget>> windows;
};

// The tool bar over a system directory of its own.
class ToolBar : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    mailenv::WorkRoot();  // the registry of this program
    fs::create_directories(sys);
  }
  TKZConfig cfg{};
  kztest::TempDir dir{"kztbar"};
  std::string sys = dir.path() + "/SYSTEM/";
};

TEST_F(ToolBar, TwoRowsOfButtonsWithoutOptions) {
  TKZToolsMainForm form(sys, cfg);
  form.show();
  QApplication::processEvents();
  EXPECT_EQ(form.windowTitle().toStdString(), "KZTOOLS");
  const char* captions[9] = {"Editor", "Queue", "Repair", "User", "Compiler", "Hatch", "Options", "Help", "Exit"};
  const char* hints[9] = {"Read and Create Mail",
                          "Vantorim Ravelo Queue Manager",
                          "Vantorim Ravelo Database Repair",
                          "Brakken User Manager",
                          "Vantorim Ravelo Nodelist Compiler",
                          "Vantorim Ravelo TIC Hatcher",
                          "Tool Bar Options",
                          "So you need help? Click Here!",
                          "Quit KZTOOLS"};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(form.Buttons[i]->text().toStdString(), captions[i]);
    EXPECT_EQ(form.Buttons[i]->toolTip().toStdString(), hints[i]);
  }
  EXPECT_FALSE(form.bOptions->isVisible());
  // The fifth button ends the first row; the second row has no gap for Options.
  const int top = form.bSysop->y();
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(form.Buttons[i]->y(), top);
    EXPECT_GT(form.Buttons[i]->x(), form.Buttons[i - 1]->x());
  }
  EXPECT_GT(form.bHatcher->y(), top);
  EXPECT_EQ(form.bHelp->y(), form.bHatcher->y());
  EXPECT_EQ(form.bHatcher->x(), form.bSysop->x());
  EXPECT_EQ(form.bHelp->x(), form.bQueue->x());
  EXPECT_EQ(form.bSysop->size(), QSize(47, 36));
  EXPECT_TRUE(form.LoginNeeded());
  Shot(&form, "kztools_toolbar.png");
}

TEST_F(ToolBar, PopUpTogglesAreCheckedAsTheyStand) {
  TKZToolsMainForm form(sys, cfg);
  form.show();
  form.PopupMenu1Popup();
  EXPECT_TRUE(form.ShowCaptions1->isChecked());
  EXPECT_TRUE(form.FlatButtons1->isChecked());
  EXPECT_TRUE(form.ShowTitle1->isChecked());
  EXPECT_FALSE(form.TopBar1->isCheckable() || form.LeftBar1->isCheckable());
  form.ShowCaptions1->trigger();
  EXPECT_EQ(form.bSysop->toolButtonStyle(), Qt::ToolButtonIconOnly);
  form.FlatButtons1->trigger();
  EXPECT_FALSE(form.bSysop->autoRaise());
  form.ShowTitle1->trigger();
  EXPECT_TRUE(form.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(form.isVisible());
  form.PopupMenu1Popup();
  EXPECT_FALSE(form.ShowCaptions1->isChecked());
  EXPECT_FALSE(form.FlatButtons1->isChecked());
  EXPECT_FALSE(form.ShowTitle1->isChecked());
  Shot(&form, "kztools_toolbar_plain.png");
  // The inert items change nothing.
  form.TopBar1->trigger();
  form.LeftBar1->trigger();
  form.ShowCaptions1->trigger();
  form.FlatButtons1->trigger();
  form.ShowTitle1->trigger();
  form.PopupMenu1Popup();
  EXPECT_TRUE(form.ShowCaptions1->isChecked() && form.FlatButtons1->isChecked() && form.ShowTitle1->isChecked());
  EXPECT_EQ(form.bSysop->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
  EXPECT_FALSE(form.windowFlags() & Qt::FramelessWindowHint);
}

TEST_F(ToolBar, QueueOpensTheQueueManagerOnThePollPage) {
  std::vector<TPollQueRec> polls(2);
  for (int i = 0; i < 2; ++i) {
    polls[i].EntryId = i + 1;
    polls[i].Addr = TFtnAddr{2, 250, static_cast<uint16_t>(10 + i), 0};
    polls[i].Line = 1;
  }
  kztest::WriteFile(sys + QueFileNameOf(kQuePoll),
                    std::string(reinterpret_cast<const char*>(polls.data()), polls.size() * sizeof polls[0]));
  TKZToolsMainForm form(sys, cfg);
  form.show();
  int seen = -1, rows = -1;
  QTimer::singleShot(0, [&] {
    auto* q = qobject_cast<TQueMgrForm*>(QApplication::activeModalWidget());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->parentWidget(), &form);
    seen = q->CurrentKind();
    rows = q->Grid(kQuePoll)->rowCount();
    Shot(q, "kztools_queue.png");
    q->reject();
  });
  form.bQueue->click();
  EXPECT_EQ(seen, kQuePoll);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(form.findChildren<TQueMgrForm*>().size(), 0u);  // freed
}

TEST_F(ToolBar, ClosingSavesThePlaceAlsoWithoutAReader) {
  plat::HKEY k;
  const std::string key = std::string(kProductKey) + "\\KZTools";
  if (plat::RegOpenKey(plat::HKEY_LOCAL_MACHINE, key, &k) == 0) {
    plat::RegDeleteValue(k, "WindowPosition");
    plat::RegCloseKey(k);
  }
  {
    TKZToolsMainForm form(sys, cfg);
    form.show();
    form.bExit->click();
    EXPECT_FALSE(form.isVisible());
  }
  std::string place;
  ASSERT_EQ(plat::RegOpenKey(plat::HKEY_LOCAL_MACHINE, key, &k), 0u);
  EXPECT_EQ(plat::RegGetString(k, "WindowPosition", &place), 0u);
  plat::RegCloseKey(k);
  EXPECT_FALSE(place.empty());
  // A reader that fails to close is reported; the window still closes.
  TCountingReaders readers;
  readers.throwOnClose = true;
  kztest::TempDir seams{"kztbseam"};
  setenv("KZ_TEST_DIALOGS", (seams / "d").c_str(), 1);
  {
    TKZToolsMainForm form(sys, cfg);
    form.SetReaderWindows(&readers);
    form.show();
    form.close();
    EXPECT_FALSE(form.isVisible());
  }
  unsetenv("KZ_TEST_DIALOGS");
  EXPECT_EQ(readers.closedAll, 1);
  EXPECT_NE(kztest::ReadFile(seams / "d").find(" | Exception in KZTOOLS FormClose | OK\n"), std::string::npos);
}

// The tool bar with the user's login answered by the test, in turn.
class TScriptedLoginBar : public TKZToolsMainForm {
 public:
  using TKZToolsMainForm::TKZToolsMainForm;
  std::vector<bool> answers;
  int asked = 0;

 protected:
  bool PerformUserLogin() override {
    const bool ok = asked < static_cast<int>(answers.size()) && answers[asked];
    ++asked;
    return ok;
  }
};

TEST_F(ToolBar, EditorLogsInOnceAndOpensOneReader) {
  TCountingReaders readers;
  kztest::TempDir seams{"kztbed"};
  setenv("KZ_TEST_DIALOGS", (seams / "d").c_str(), 1);
  TScriptedLoginBar form(sys, cfg);
  form.answers = {false, true};
  form.SetReaderWindows(&readers);
  form.show();
  // A refused login: a beep, no reader, and the next click asks again.
  form.bSysop->click();
  EXPECT_TRUE(form.LoginNeeded());
  EXPECT_EQ(readers.created, 0);
  EXPECT_EQ(kztest::ReadFile(seams / "d"), "(beep)\n");
  form.bSysop->click();
  EXPECT_EQ(form.asked, 2);
  EXPECT_FALSE(form.LoginNeeded());
  EXPECT_EQ(readers.created, 1);
  EXPECT_EQ(readers.shown, 1);
  ASSERT_NE(form.ReaderWindow(), nullptr);
  // With the reader open the command only brings it forward.
  form.bSysop->click();
  EXPECT_EQ(form.asked, 2);
  EXPECT_EQ(readers.created, 1);
  EXPECT_EQ(readers.shown, 2);
  // A closed (deleted) reader is made again without a new login.
  delete form.ReaderWindow();
  form.bSysop->click();
  EXPECT_EQ(form.asked, 2);
  EXPECT_EQ(readers.created, 2);
  form.close();
  EXPECT_EQ(readers.closedAll, 1);
  unsetenv("KZ_TEST_DIALOGS");
}

TEST_F(ToolBar, EveryHelpCommandOpensItsPage) {
  setenv("KZ_DOCS_DIR", KZ_REPO_DIR "/docs", 1);
  TKZToolsMainForm form(sys, cfg);
  const auto asked = helpwalk::Walk(&form);
  EXPECT_EQ(helpwalk::Faults(asked), "");
  EXPECT_EQ(LastHelpRequest().HelpFile, "KZTOOLS.HLP");
  unsetenv("KZ_DOCS_DIR");
}

}  // namespace

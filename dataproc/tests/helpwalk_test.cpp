// Every Help command and F1 context of KZECHO's windows opens its own page of the
// installed help: the main window, the queue manager, the four queue record
// editors and the bad data manager.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include <QApplication>
#include <QDialog>

#include "common/querecs.h"
#include "dataproc/baddatamgr.h"
#include "dataproc/procform.h"
#include "dataproc/queeditform.h"
#include "dataproc/quemgrform.h"
#include "dataproc/tests/dpfakes.h"
#include "ftn/tests/ftn_test_util.h"
#include "gui/helpwindow.h"
#include "gui/tests/guiapp.h"
#include "gui/tests/helpwalk.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

class KzEchoHelp : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    setenv("KZ_DOCS_DIR", KZ_REPO_DIR "/docs", 1);
  }
  // Asserts every command asked and found its own page; answers the count.
  static size_t Check(const std::vector<helpwalk::TAsked>& asked) {
    EXPECT_EQ(helpwalk::Faults(asked), "");
    for (const helpwalk::TAsked& a : asked) EXPECT_EQ(a.Request.HelpFile, "KZECHO.HLP") << a.What;
    return asked.size();
  }
};

// The script of the editors: walks the dialog, then cancels it.
std::vector<helpwalk::TAsked>* g_editorAsked = nullptr;
void WalkEditor(QDialog& d) {
  *g_editorAsked = helpwalk::Walk(&d);
  d.reject();
}

}  // namespace

TEST_F(KzEchoHelp, MainWindow) {
  dptest::TempDir dir;
  TProcessServerForm form(
      [&](TDataProcView& view) { return std::make_unique<dptest::TFakeProcessor>(view, dir.Path()); });
  // Using KZECHO, Technical Support, and F1 on the window.
  EXPECT_EQ(Check(helpwalk::Walk(&form)), 3u);
  EXPECT_EQ(LastHelpRequest().Topic, "60100");
}

TEST_F(KzEchoHelp, QueueManagerAndItsControls) {
  ftntest::SysDir sys;
  TQueMgrForm form(sys.path(), TKZConfig{});
  // Editors given, so that every control can take the focus.
  TQueEditors editors;
  editors.Poll = [](TPollQueRec&, bool) { return false; };
  editors.Net = [](TNetQueRec&) { return false; };
  editors.Echo = [](TMailQueRec&) { return false; };
  editors.Tic = [](TFatQueRec&) { return false; };
  form.SetEditors(editors);
  form.ShowQueue(0);
  // Help, and F1 on the window and on its fourteen controls with their own help.
  const std::vector<helpwalk::TAsked> asked = helpwalk::Walk(&form);
  EXPECT_EQ(Check(asked), 16u);
  std::set<std::string> topics;
  for (const helpwalk::TAsked& a : asked) topics.insert(a.Request.Topic);
  EXPECT_EQ(topics.size(), 15u) << "the button and the window share 26000";
}

TEST_F(KzEchoHelp, QueueRecordEditors) {
  struct Case {
    const char* topic;
    std::function<void()> open;
  };
  TPollQueRec poll{};
  TMailQueRec mail{};
  TFatQueRec fat{};
  TNetQueRec net{};
  const Case cases[] = {
      {"Edit_Poll_Record", [&] { EditPollQueRec(poll, false, nullptr); }},
      {"Edit_Echo_Queue_Record", [&] { EditEchoQueRec(mail, nullptr); }},
      {"Edit_Tic_Queue_Record", [&] { EditTicQueRec(fat, nullptr); }},
      {"Edit_Net_Queue_Record", [&] { EditNetQueRec(net, TNetMsgAccess{}, nullptr); }},
  };
  for (const Case& c : cases) {
    std::vector<helpwalk::TAsked> asked;
    g_editorAsked = &asked;
    SetQueEditScript(WalkEditor);
    c.open();
    SetQueEditScript(nullptr);
    // The Help button and F1.
    EXPECT_EQ(Check(asked), 2u) << c.topic;
    for (const helpwalk::TAsked& a : asked) EXPECT_EQ(a.Request.Topic, c.topic) << a.What;
  }
  g_editorAsked = nullptr;
}

TEST_F(KzEchoHelp, BadDataManager) {
  kztest::TempDir root{"kzbadhelp"};
  TBadDirs dirs;
  int n = 0;
  for (std::string* d : {&dirs.BadMail, &dirs.BadTic, &dirs.Unsecure, &dirs.PreToss, &dirs.PassThru, &dirs.EchoIn,
                         &dirs.TicIn}) {
    *d = root / ("d" + std::to_string(n++) + "/");
    fs::create_directories(*d);
  }
  TBadDataMgrForm form(dirs, {});
  form.ShowPage(0);
  // Help, and F1 on the window.
  EXPECT_EQ(Check(helpwalk::Walk(&form)), 2u);
  EXPECT_EQ(LastHelpRequest().Topic, "11000");
}

// The main window offscreen over two lines set up by hand: rows from the
// lines' texts, a row's double click, the popup, the Windows menu, pictures of
// the windows, the forced close; and the test file request window.
#include "controller/ctlform.h"

#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QHeaderView>
#include <QScrollArea>
#include <QScrollBar>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "controller/freqwin.h"
#include "controller/nodewin.h"
#include "controller/tests/freqfiles.h"
#include "gui/bconsole.h"
#include "gui/colwidths.h"
#include "gui/helpwindow.h"
#include "gui/qtformpos.h"
#include "gui/tests/guiapp.h"
#include "gui/tests/helpwalk.h"
#include "gui/testseams.h"
#include "mailer/freqlib.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// Fixture in which the test plays both sides: it writes row texts and log lines through the sinks
// as a line's thread would, then calls the form's timer methods by hand. No line thread runs, so a
// command posted to a mailbox stays there until the test takes it.
class ControllerFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    ClearLineArray();
    // The process id and the test's name keep tests that run side by side out of each other's
    // semaphore files and pictures. Leftovers under the same name are removed first, because some
    // tests check that a file has appeared.
    dir_ = fs::temp_directory_path() / ("kz_ctlform_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "shots");
    setenv("KZ_TEST_SHOTS", (dir_ / "shots").c_str(), 1);
    form_ = std::make_unique<TKZOnlineControllerForm>(nullptr);
    form_->Core().SemaphoreDir = dir_.string();
    // The form's clock is the fixture's fixed number, so durations on the rows come out exact
    // instead of depending on how long the test takes.
    form_->Core().Now = [this] { return now_; };
    const int nodes[] = {3, 7};
    LineCount.store(2);
    for (int l = 1; l <= 2; ++l) {
      TNodeRec& rec = LineRec(l);
      rec.LineNo = static_cast<uint16_t>(l);
      rec.HostNode = nodes[l - 1];
      rec.LineActive = l == 1;
      rec.StateTime = now_ - 65;
      rec.Cfg.MainAddr.address = TFtnAddr{2, 200, 1, 0};
      rec.Cfg.SystemName = "Tarnhaven BBS";
      rec.Title = "Node " + std::to_string(rec.HostNode) + " Activity Window";
      // The sink is given the form's own queue for this line, so the form must be built before the
      // sinks.
      sinks_[l - 1] = std::make_unique<TLineSink>(l, "", form_->LineQueue(l));
      rec.AttachSink(sinks_[l - 1].get());
      form_->AddLineWindow(rec);
      UCS(l, 1, std::to_string(rec.HostNode));
      UCS(l, 3, "Inactive");
      // Publishing comes after the fields are filled in, since a reader of the published copy does
      // not see what is changed in the record later.
      rec.Publish();
    }
  }
  void TearDown() override {
    // Set before close(), so that the teardown cannot stop at a question nobody answers.
    form_->Core().ForceClose = true;
    form_->close();
    form_.reset();
    // The line records are global and outlive the fixture: a sink left attached would dangle once
    // sinks_ is destroyed, and a command left in a mailbox would turn up in the next test.
    for (int l = 1; l <= 2; ++l) {
      LineRec(l).AttachSink(nullptr);
      std::vector<TLineCommand> drop;
      LineRec(l).Mailbox.TakeAll(drop);
    }
    ClearLineArray();
    unsetenv("KZ_TEST_SHOTS");
    fs::remove_all(dir_);
  }
  // Line and column both count from 1. RowLabel returns null once the form has shut down, so this
  // may be called only while the rows exist.
  std::string Label(int line, int col) { return form_->RowLabel(line, col)->text().toStdString(); }

  fs::path dir_;
  double now_ = 2'000'000;
  std::unique_ptr<TKZOnlineControllerForm> form_;
  std::unique_ptr<TLineSink> sinks_[2];
};

TEST_F(ControllerFormTest, RowsShowTheLinesTextsAfterATick) {
  ASSERT_NE(form_->RowLabel(2, 4), nullptr);
  EXPECT_EQ(Label(1, 3), "Inactive");
  // The second row's top is 4 + (2 - 1) * 20 = 24.
  EXPECT_EQ(form_->RowLabel(2, 1)->geometry().top(), 24) << "rows are 20 pixels apart, 4 from the top";
  // The lines' threads write their row texts; the window shows them on its tick.
  sinks_[0]->RowText(3, "Waiting for call");
  sinks_[1]->RowText(4, "Dialing 2:200/5");
  form_->ControllerTimerTimer();
  EXPECT_EQ(Label(1, 1), "3");
  // StateTime was set to now_ - 65, and 65 seconds are one minute and five seconds.
  EXPECT_EQ(Label(1, 2), "00:01:05");
  EXPECT_EQ(Label(1, 3), "Waiting for call");
  EXPECT_EQ(Label(2, 4), "Dialing 2:200/5");
  EXPECT_EQ(Label(2, 1), "7");
  // A caller's name or a remote's text is never read as markup.
  sinks_[0]->RowText(3, "User: <b>Mallory</b>");
  form_->ControllerTimerTimer();
  // The format is the check that counts: QLabel::text() returns the tags unchanged even when the
  // label draws them as rich text.
  EXPECT_EQ(form_->RowLabel(1, 3)->textFormat(), Qt::PlainText);
  EXPECT_EQ(Label(1, 3), "User: <b>Mallory</b>");

  // The Windows menu has one item per line.
  const QList<QAction*> items = form_->Windows1->actions();
  ASSERT_EQ(items.size(), 2);
  // The ampersand makes the node number the item's shortcut key; the record's title has none.
  EXPECT_EQ(items[1]->text().toStdString(), "Node &7 Activity Window");
}

TEST_F(ControllerFormTest, DoubleClickOnARowShowsItsLineWindow) {
  // Logged while the line window is still hidden. The test calls no tick itself, yet the text must
  // stand in the console's first row after the double click.
  sinks_[1]->LogLine(50000, 0xFFFFFF, "Line two reporting");
  TNodeWinForm* w = form_->LineWindow(2);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->windowTitle().toStdString(), "Node 7 Activity Window");
  // The address 2, 200, 1, 0 is shown without its last part because that is zero.
  EXPECT_EQ(w->lNodeSetup->text().toStdString(), "2:200/1, Tarnhaven BBS");
  form_->show();
  QTest::mouseDClick(form_->RowLabel(2, 3), Qt::LeftButton);
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(form_->LineWindow(1)->isVisible());
  ConsoleModel& m = w->qoc->Model();
  EXPECT_NE(m.RowText(0).find("Line two reporting"), std::string::npos) << m.RowText(0);

  const std::string main = SaveTestShot(form_.get(), "kzonline main");
  const std::string line = SaveTestShot(w, "kzonline line 2");
  ASSERT_FALSE(main.empty());
  ASSERT_FALSE(line.empty());
  EXPECT_GT(fs::file_size(main), 0u);
  EXPECT_GT(fs::file_size(line), 0u);
}

// The header is one text line high, its sections show their captions and the
// rows' usual texts whole, "Activity" takes the width left, and nothing scrolls
// sideways; the rows follow when the window grows.
TEST_F(ControllerFormTest, HeaderFitsTheWindow) {
  form_->show();
  // Qt applies layouts while it handles events, so sizes read straight after show() or resize()
  // could still be the old ones.
  QApplication::processEvents();
  QHeaderView* h = form_->HeaderControl1;
  const int last = h->count() - 1;
  auto check = [&](const char* when) {
    EXPECT_EQ(h->height(), h->sizeHint().height()) << when;
    EXPECT_LT(h->height(), 2 * h->fontMetrics().height()) << when;
    // The last section has to end exactly at the header's right edge: a gap means it did not
    // stretch, an overshoot that the header is wider than the window.
    EXPECT_EQ(h->sectionPosition(last) + h->sectionSize(last), h->width()) << when;
    for (int c = 0; c < h->count(); ++c) EXPECT_GE(h->sectionSize(c), HeaderTextWidth(h, c)) << when << " " << c;
    EXPECT_FALSE(form_->ScrollBox1->horizontalScrollBar()->isVisible()) << when;
    EXPECT_LE(form_->RowArea->width(), form_->ScrollBox1->viewport()->width()) << when;
    QLabel* activity = form_->RowLabel(2, 4);
    EXPECT_EQ(activity->x(), h->sectionPosition(last) + TKZOnlineControllerForm::kLabelInset) << when;
    EXPECT_LE(activity->geometry().right(), form_->ScrollBox1->viewport()->width()) << when;
    QLabel* time = form_->RowLabel(1, 2);
    EXPECT_LE(time->fontMetrics().horizontalAdvance("00:00:00"), time->width()) << when;
  };
  check("default size");
  if (const char* keep = std::getenv("KZ_GUI_SHOTS_DIR")) form_->grab().save(QString(keep) + "/kzonline_main.png");
  const int before = form_->RowLabel(2, 4)->width();
  form_->resize(form_->width() + 200, form_->height());
  QApplication::processEvents();
  check("wider");
  // The last column takes all 200 added pixels; a smaller gain would mean that another column had
  // grown too.
  EXPECT_EQ(form_->RowLabel(2, 4)->width(), before + 200);
}

// With nothing stored the main window is placed by the window manager and the line
// windows cascade below it; a stored place wins.
TEST_F(ControllerFormTest, LineWindowsCascadeBelowTheMainWindow) {
  ASSERT_TRUE(::SaveFormPosition("KZOnline\\node7", TFormPlace{50, 60, 500, 300, 0}));
  form_->LinesBuilt();
  EXPECT_FALSE(form_->testAttribute(Qt::WA_Moved)) << "the main window is the window manager's to place";
  TNodeWinForm* first = form_->LineWindow(1);
  // Qt sets WA_Moved when a program positions a window itself, so the flag tells a placed window
  // from one left to the window manager.
  EXPECT_TRUE(first->testAttribute(Qt::WA_Moved));
  EXPECT_GE(first->y(), form_->height()) << "below where the main window opens";
  EXPECT_GT(first->x(), 0);
  EXPECT_EQ(form_->LineWindow(2)->geometry(), QRect(60, 50, 500, 300));
  // All sixteen lines: every window on the screen, none on the place of the one before.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  QPoint before(-1, -1);
  for (int n = 0; n < 16; ++n) {
    QWidget w;
    w.resize(first->size());
    form_->CascadeLineWindow(&w, n);
    EXPECT_TRUE(area.contains(w.geometry())) << n << ": " << w.x() << "," << w.y();
    // Only neighbours are compared, so the cascade may start over and use an earlier place again
    // as long as two windows in a row differ.
    EXPECT_NE(w.pos(), before) << n;
    before = w.pos();
  }
}

TEST_F(ControllerFormTest, EveryHelpCommandOpensItsPage) {
  // Points the help at the repository's own pages, which lets the page's full path be checked
  // below.
  setenv("KZ_DOCS_DIR", KZ_REPO_DIR "/docs", 1);
  // Using KZONLINE, Technical Support, and F1.
  std::vector<helpwalk::TAsked> asked = helpwalk::Walk(form_.get());
  EXPECT_EQ(helpwalk::Faults(asked), "");
  EXPECT_EQ(asked.size(), 3u);
  // The line window: its Help item and F1.
  asked = helpwalk::Walk(form_->LineWindow(1));
  EXPECT_EQ(helpwalk::Faults(asked), "");
  EXPECT_EQ(asked.size(), 2u);
  // Read before the next walk, which makes further help requests.
  EXPECT_EQ(LastHelpRequest().Topic, "30000");
  // The test file request window: Help and F1.
  TFileRequestForm freq(&LineRec(1));
  asked = helpwalk::Walk(&freq);
  EXPECT_EQ(helpwalk::Faults(asked), "");
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(LastHelpRequest().Topic, "40000");
  // The help is shown in its own window.
  ASSERT_NE(HelpWindow(), nullptr);
  EXPECT_EQ(HelpWindow()->Page().toStdString(), std::string(KZ_REPO_DIR) + "/docs/help/kzonline/40000.html");
  HelpWindow()->show();
  QApplication::processEvents();
  if (const char* keep = std::getenv("KZ_GUI_SHOTS_DIR")) HelpWindow()->grab().save(QString(keep) + "/help_40000.png");
  HelpWindow()->hide();
}

TEST_F(ControllerFormTest, PopupOffersTheItemsOfTheLine) {
  struct Case {
    int line;
    bool busy;
    bool activeItems, hangup, release;
  } cases[] = {
      {1, false, true, false, true},
      {1, true, true, true, false},
      {2, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LineRec(c.line).LineBusy = c.busy;
    LineRec(c.line).PublishRow();  // as the line's thread does between its steps
    form_->PreparePopup(c.line);
    EXPECT_EQ(form_->Core().SelectedLine, c.line);
    EXPECT_EQ(form_->ResetModem1->isVisible(), c.activeItems);
    EXPECT_EQ(form_->MakeModemBusy1->isVisible(), c.activeItems);
    EXPECT_EQ(form_->DebugOptionsItem->isVisible(), c.activeItems);
    EXPECT_EQ(form_->HangupModem1->isEnabled(), c.hangup);
    EXPECT_EQ(form_->ReleasePort1->isEnabled(), c.release);
    EXPECT_FALSE(form_->OpenTrace1->isEnabled()) << "no port";
    EXPECT_FALSE(form_->TerminalWindow1->isEnabled());
  }
  // An item posts to the line the popup opened over.
  form_->PreparePopup(2);
  form_->NoAnswer1->trigger();
  std::vector<TLineCommand> posted;
  LineRec(2).Mailbox.TakeAll(posted);
  EXPECT_EQ(posted, std::vector<TLineCommand>{TLineCommand::NoAnswer});
  LineRec(1).Mailbox.TakeAll(posted);
  EXPECT_EQ(posted.size(), 1u);
  // Activity window toggles the line window.
  form_->ActivityWindow1->trigger();
  EXPECT_TRUE(form_->LineWindow(2)->isVisible());
  // The popup is prepared again because the check mark has to match the window's present state
  // before it is read.
  form_->PreparePopup(2);
  EXPECT_TRUE(form_->ActivityWindow1->isChecked());
  form_->ActivityWindow1->trigger();
  EXPECT_FALSE(form_->LineWindow(2)->isVisible());
}

TEST_F(ControllerFormTest, ForcedCloseShutsDownWithoutTheQuestion) {
  form_->show();
  form_->Core().CloseRequest();
  // Checked with no events processed in between: the shutdown must be complete when CloseRequest
  // returns.
  EXPECT_TRUE(form_->ShutdownDone());
  EXPECT_FALSE(form_->Core().LinesLeft);
  EXPECT_EQ(form_->LineWindow(1), nullptr) << "line windows freed";
  EXPECT_EQ(form_->RowLabel(1, 1), nullptr);
  EXPECT_TRUE(fs::exists(dir_ / "KZONLINE.DWN"));
  // Any file in the picture directory is enough, so the test does not depend on the picture's
  // exact name.
  EXPECT_TRUE(fs::exists(dir_ / "shots" / "kzonline_closed.png") || !fs::is_empty(dir_ / "shots"));
}

TEST_F(ControllerFormTest, ExitAllClosesAndStopsTheDispatcher) {
  int dispatched = 0;
  bool exitAll = false;
  // The callback refers to locals that are gone before TearDown closes the form, so it must not be
  // called after the test body; the ExitAll tick stops the timer in time.
  form_->DispatchTick = [&] {
    if (exitAll) return TDispatchTick::ExitAll;
    ++dispatched;
    return TDispatchTick::Dispatched;
  };
  form_->show();
  // With an interval of a minute the timer does not fire during the test, so the counts come only
  // from the calls made by hand.
  form_->Dispatcher.start(60000);
  form_->DispatcherTimer();
  EXPECT_EQ(dispatched, 1);
  EXPECT_TRUE(form_->Dispatcher.isActive());
  exitAll = true;
  form_->DispatcherTimer();
  EXPECT_EQ(dispatched, 1);
  EXPECT_FALSE(form_->Dispatcher.isActive());
  EXPECT_TRUE(form_->ShutdownDone());
}

TEST(FileRequestWindow, RunsARequestOnTheCopyTheLinePublished) {
  TestApp();
  kztest::TempDir root("kzfreqwin");
  for (const char* d : {"SYSTEM", "WORK", "PUB", "shots"}) fs::create_directories(fs::path(root.path()) / d);
  const fs::path r(root.path());
  // The system directory is global to the process, so the old one is kept and put back at the end.
  const std::string oldSystem = SystemDir();
  SetSystemDir((r / "SYSTEM/").string());
  WriteTestRequestFiles(r);
  ClearLineArray();
  TNodeRec& live = LineRec(1);
  live.HostNode = 4;
  live.Cfg.WorkPath.assign((r / "WORK/").string());
  live.Cfg.AllowFileRequests = 1;
  // Address and speed differ from the window's defaults, 99:1/1 and 24000, so the checks at the
  // end would notice if the simulated request wrote into the live record.
  live.RemoteAddrText = "1:2/3";
  live.ConnectRate = 2400;
  TRecordingLineSink sink(1);
  live.AttachSink(&sink);
  live.Publish();
  // What the line's thread changes after it published is not read: the test
  // runs on the published copy.
  live.Cfg.WorkPath.assign((r / "NO-SUCH-DIR/").string());

  TFileRequestForm f(&live);
  EXPECT_EQ(f.windowTitle().toStdString(), "Simulate a Remote File Request to your System");
  EXPECT_EQ(f.eAddress->text().toStdString(), "99:1/1");
  EXPECT_EQ(f.eSpeed->text().toStdString(), "24000");
  EXPECT_FALSE(f.cbKzOnly->isChecked());
  EXPECT_FALSE(f.cbSecured->isChecked());
  EXPECT_FALSE(f.Button1Click()) << "an empty request runs nothing";
  f.meRequest->setPlainText("HELLO.TXT");
  ASSERT_TRUE(f.Button1Click());
  ASSERT_GE(f.lbResponse->count(), 2);
  // This is the template's first line, "To %rsysop at %raddr", filled in with the simulated
  // caller; the address is the one in eAddress. The next item comes from %result.
  EXPECT_EQ(f.lbResponse->item(0)->text().toStdString(), "To Test Sysop Name at 99:1/1");
  EXPECT_NE(f.lbResponse->item(1)->text().toStdString().find("HELLO.TXT"), std::string::npos);
  EXPECT_TRUE(f.LastResult().Found);
  EXPECT_FALSE(sink.LogTexts().empty()) << "the verbose log reaches the line window";
  setenv("KZ_TEST_SHOTS", (r / "shots").c_str(), 1);
  f.show();
  EXPECT_FALSE(SaveTestShot(&f, "test file request").empty());
  unsetenv("KZ_TEST_SHOTS");
  EXPECT_EQ(live.RemoteAddrText, "1:2/3");
  EXPECT_EQ(live.ConnectRate, 2400);
  EXPECT_FALSE(live.VerboseLog);
  // The sink is a local object, so it is detached before it goes out of scope.
  live.AttachSink(nullptr);
  ClearLineArray();
  SetSystemDir(oldSystem);
}

}  // namespace

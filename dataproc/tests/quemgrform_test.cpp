// The queue manager window offscreen on fixture queues.
#include "dataproc/quemgrform.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <cstdlib>

#include "gui/tests/gridtext.h"
#include "gui/tests/guiapp.h"
#include "ftn/tests/ftn_test_util.h"
#include "tests/support/kztest.h"

namespace {

// 13 Dec 2026 14:05 as a TMsgStamp.
constexpr uint32_t kStamp = (uint32_t{(14u << 11) | (5u << 5)} << 16) | ((46u << 9) | (12u << 5) | 13u);

// Stands in for the user: messages and help contexts are kept in vectors instead of opening
// windows, so a click handler returns at once and the test can read what it asked for.
class TestQueMgr : public TQueMgrForm {
 public:
  using TQueMgrForm::TQueMgrForm;
  std::vector<std::string> shown;
  // No test here changes it, so each yes/no question the form asks is answered yes.
  bool answer = true;
  void ShowMessage(const std::string& text) override { shown.push_back(text); }
  bool AskWarningYesNo(const std::string&) override { return answer; }
  std::vector<int> help;
  void ShowHelpContext(int context) override { help.push_back(context); }
};

// Pixels of the text in a grid cell: how many are red and how many yellow.
std::pair<int, int> RedAndYellow(QTableWidget* g, int row, int column) {
  QApplication::processEvents();
  // visualItemRect gives viewport coordinates, so the viewport is grabbed and not the whole table,
  // whose headers would shift the cell.
  const QImage image = g->viewport()->grab().toImage();
  const QRect cell = g->visualItemRect(g->item(row, column));
  int red = 0, yellow = 0;
  for (int y = cell.top(); y <= cell.bottom(); ++y)
    for (int x = cell.left(); x <= cell.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Pure red (255,0,0) passes this test and pure yellow (255,255,0) the next. Green must be
      // below 80 for one and above 180 for the other, so no pixel counts twice, and blends at
      // glyph edges with green in between count as neither.
      if (c.red() > 180 && c.green() < 80 && c.blue() < 80) ++red;
      if (c.red() > 180 && c.green() > 180 && c.blue() < 80) ++yellow;
    }
  return {red, yellow};
}

// Writes the records as their raw memory image, back to back with no header: three records give a
// file of 3 * sizeof(T) bytes. T must therefore be a plain record that owns no pointers.
template <class T>
void WriteQueue(const std::string& path, const std::vector<T>& recs) {
  kztest::WriteFile(path, std::string(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(T)));
}

// A cell without an item, or outside the table, reads as an empty string, so a missing row shows
// up as a failed comparison and not as a crash.
std::string Cell(QTableWidget* g, int r, int c) {
  auto* item = g->item(r, c);
  return item ? item->text().toStdString() : "";
}

// Saves a picture for a person to look at when KZ_TEST_SHOTS names a directory; no test result
// depends on it.
void Shot(QWidget* w, const char* name) {
  QApplication::processEvents();
  const char* dir = std::getenv("KZ_TEST_SHOTS");
  if (dir) w->grab().save(QString(dir) + "/" + name, "PNG");
}

class QueMgrFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs its application object before any widget is built, so this comes before the form.
    TestApp();
    std::vector<TPollQueRec> polls(3);
    for (int i = 0; i < 3; ++i) {
      polls[i].EntryId = i + 1;
      polls[i].Addr = TFtnAddr{2, 200, static_cast<uint16_t>(i + 1), 0};
      polls[i].Line = 1;
      polls[i].Flags = kPollPriority | kPollImmed;
    }
    // Or-ing keeps the two flags set in the loop, so this row carries four and its text names them
    // all: "LOCKED, Sent, Priority, (Ignore Cost)".
    polls[1].Flags |= kPollSent | kPollLocked;
    polls[1].SentAt = kStamp;
    // This row still has the loop's flags, but the grid is expected to show the unable-to-connect
    // warning in their place.
    polls[2].Busy = 21;
    WriteQueue(dir / kPollQueueFile, polls);
    std::vector<TNetQueRec> net(2);
    net[0].MsgNum = 5;
    net[0].Orig = TFtnAddr{2, 200, 1, 0};
    net[0].Dest = TFtnAddr{2, 200, 2, 0};
    net[0].Flags = 1024;
    net[1].MsgNum = 6;
    net[1].InHost = 1;
    net[1].Status = kQueDeleted;
    WriteQueue(dir / kNetQueueFile, net);
    std::vector<TMailQueRec> mail(2);
    mail[0].Dest = TFtnAddr{2, 200, 1, 0};
    // A different zone from the first record, so that the filter "2:*" has one row to keep and one
    // to drop.
    mail[1].Dest = TFtnAddr{1, 100, 1, 0};
    for (auto& m : mail) {
      m.BundleName = "0000FFFF.SU0";
      m.EntryDate = kStamp;
      m.Flags = 1;
    }
    WriteQueue(dir / kMailQueueFile, mail);
    std::vector<TFatQueRec> fat(1);
    fat[0].Dest = TFtnAddr{2, 200, 3, 0};
    fat[0].AppTag = "TIC";
    fat[0].EntryDate = kStamp;
    fat[0].Group = 1;
    WriteQueue(dir / kFatQueueFile, fat);
    cfg = TKZConfig{};
    // Built last, when the four queue files are already in the directory.
    form = std::make_unique<TestQueMgr>(dir.path(), cfg);
  }

  // The queues live in the process's system directory, where the packs work.
  ftntest::SysDir dir;
  TKZConfig cfg;
  // Declared after dir and cfg, so it is destroyed before them and the form never outlives its
  // directory.
  std::unique_ptr<TestQueMgr> form;
};

}  // namespace

TEST_F(QueMgrFormTest, PagesShowTheirQueues) {
  form->ShowQueue(0);
  form->show();
  EXPECT_TRUE(form->shown.empty());
  QTableWidget* poll = form->Grid(kQuePoll);
  ASSERT_EQ(poll->rowCount(), 3);
  EXPECT_EQ(Cell(poll, 1, 5), "LOCKED, Sent, Priority, (Ignore Cost)");
  EXPECT_EQ(Cell(poll, 2, 5), "** UNRELIABLE POLL. UNABLE TO CONNECT **");
  // A pending entry is red, yellow while its cell is selected; a sent one neither.
  form->SelectRow(kQuePoll, 1);
  // Row 1 was selected just before to take the selection off row 0, which would otherwise be drawn
  // yellow.
  auto [red, yellow] = RedAndYellow(poll, 0, 0);
  EXPECT_GT(red, 0);
  EXPECT_EQ(yellow, 0);
  std::tie(red, yellow) = RedAndYellow(poll, 1, 0);
  // Row 1 is the selected row here, so this also shows that selection alone does not turn a sent
  // entry yellow.
  EXPECT_EQ(red + yellow, 0);
  form->SelectRow(kQuePoll, 0);
  std::tie(red, yellow) = RedAndYellow(poll, 0, 0);
  EXPECT_EQ(red, 0);
  EXPECT_GT(yellow, 0);
  form->findChild<QPushButton*>("bHelp")->click();
  EXPECT_EQ(form->help, std::vector<int>{26000});
  // F1 asks for the focused control's context, the window's where it has none.
  form->activateWindow();
  // Drops the 26000 recorded by the button click, leaving just the contexts of the three F1
  // requests to compare.
  form->help.clear();
  for (const char* name : {"bPollReset", "PollGrid", "bClose"}) {
    form->findChild<QWidget*>(name)->setFocus();
    // Lets the focus change take effect before the help request looks for the focused control.
    QApplication::processEvents();
    form->HelpRequested();
  }
  EXPECT_EQ(form->help, (std::vector<int>{26103, 26106, 26000}));
  Shot(form.get(), "quemgr_poll.png");
  form->ShowQueue(1);
  EXPECT_EQ(Cell(form->Grid(kQueNet), 0, 0), "5F");
  EXPECT_EQ(Cell(form->Grid(kQueNet), 1, 4), "Removed");
  Shot(form.get(), "quemgr_net.png");
  form->ShowQueue(2);
  EXPECT_EQ(form->Grid(kQueEcho)->rowCount(), 2);
  form->NodeSpecEdit()->setText("2:*");
  // The exit handler is called directly, as no real focus change happens here. Of the two rows,
  // 2:200/1 matches and stays while 1:100/1 goes.
  form->lNodeSpecExit();
  EXPECT_EQ(form->Grid(kQueEcho)->rowCount(), 1);
  Shot(form.get(), "quemgr_echo.png");
  form->ShowQueue(3);
  EXPECT_EQ(Cell(form->Grid(kQueTic), 0, 0), "TIC");
  Shot(form.get(), "quemgr_tic.png");
}

TEST_F(QueMgrFormTest, CommandsOnTheSelectedRow) {
  form->ShowQueue(0);
  form->SelectRow(kQuePoll, 0);
  // Deleting marks the record and leaves the row in place; the pack that follows takes it out, so
  // the count goes from 3 to 2.
  form->DeleteClick();
  EXPECT_EQ(Cell(form->Grid(kQuePoll), 0, 2), "Deleted");
  EXPECT_EQ(form->Rows(kQuePoll)[0].Status, kQueDeleted);
  form->PackClick();
  EXPECT_TRUE(form->shown.empty());
  EXPECT_EQ(form->Grid(kQuePoll)->rowCount(), 2);

  // Another program packs between the fill and the toggle.
  form->SelectRow(kQuePoll, 0);
  form->DeleteClick();
  auto row1 = form->Rows(kQuePoll)[1];
  // Packs the file behind the form's back: the entry just marked goes and one is left, while the
  // grid still lists two.
  ASSERT_EQ(PackQueue(kQuePoll, ""), "");
  form->SelectRow(kQuePoll, 1);
  // Row 1 no longer exists in the file. The form must notice this, change nothing, report it and
  // reload, which leaves one row.
  form->DeleteClick();
  ASSERT_EQ(form->shown.size(), 1u);
  EXPECT_EQ(form->shown[0], "Poll Queue changed by another program. The list was refreshed.");
  EXPECT_EQ(form->Grid(kQuePoll)->rowCount(), 1);
  (void)row1;

  // New and Edit stay off until editors are given.
  EXPECT_FALSE(form->findChild<QPushButton*>("bNewPoll")->isEnabled());
  TQueEditors editors;
  // An editor changes the record in place and returns true to accept it. The add argument tells
  // New from Edit, and the node numbers 9 and 8 make the two visible in the grid.
  editors.Poll = [](TPollQueRec& rec, bool add) {
    rec.Addr = TFtnAddr{2, 200, add ? uint16_t{9} : uint16_t{8}, 0};
    return true;
  };
  form->SetEditors(editors);
  form->bNewPollClick();
  ASSERT_EQ(form->Rows(kQuePoll).size(), 2u);
  EXPECT_EQ(Cell(form->Grid(kQuePoll), 1, 1), "2:200/9");
  // Row 0 is the entry left by the outside pack; Edit replaces its address 2:200/3 with 2:200/8
  // and adds no row.
  form->SelectRow(kQuePoll, 0);
  form->EditClick();
  EXPECT_EQ(Cell(form->Grid(kQuePoll), 0, 1), "2:200/8");
}

// At the window's first size every header, and every value but the last column's
// (which takes the width left), is drawn whole in the font in use, and no page
// scrolls sideways; the widths the operator leaves come back with the window.
TEST_F(QueMgrFormTest, ColumnsShowTheirDataWhole) {
  const char* shots[4] = {"quemgr_cols_poll.png", "quemgr_cols_net.png", "quemgr_cols_echo.png", "quemgr_cols_tic.png"};
  for (int kind = 0; kind < 4; ++kind) {
    form->ShowQueue(kind);
    form->show();
    QApplication::processEvents();
    QTableWidget* g = form->Grid(kind);
    EXPECT_EQ(CutTexts(g, false), "") << kind;
    // A scroll range of 0 means that the columns together fit the viewport.
    EXPECT_EQ(g->horizontalScrollBar()->maximum(), 0) << kind;
    if (const char* keep = std::getenv("KZ_GUI_SHOTS_DIR")) form->grab().save(QString(keep) + "/" + shots[kind]);
  }
  // The stamp's 14:05 appears on a 12-hour clock, and its year field 46 counts from 1980, giving
  // 2026.
  EXPECT_EQ(Cell(form->Grid(kQueTic), 0, 2), "13 Dec 26  02:05pm");
  form->ShowQueue(0);
  form->Grid(kQuePoll)->setColumnWidth(1, 222);
  form->hide();
  // The first form is hidden but still alive, so the width must have been stored by the time
  // hide() returned, not in its destructor.
  TestQueMgr again(dir.path(), cfg);
  again.ShowQueue(0);
  again.show();
  EXPECT_EQ(again.Grid(kQuePoll)->columnWidth(1), 222);
}

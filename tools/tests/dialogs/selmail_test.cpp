// The message list of a conference against the host: its rows, the colour of mail
// to the user, the movable and remembered columns, one host read per drawn row.
#include <QHeaderView>
#include <QScrollBar>
#include <QTest>

#include "hostclient/qosrv.h"
#include "tools/selmail.h"
#include "tools/tests/dialogs/harness.h"
#include "tools/toolgrid.h"

namespace {

using namespace dlgtest;

constexpr int32_t kConf = 6;
constexpr int32_t kGetMessageById = 111;

class MessageList : public DialogTest {
 protected:
  // Numbers 100 to 120 with 103, 110 and 117 deleted; 108 is to the reader.
  void Fill() {
    ids = Post(kConf, 120, [](int n, TMsgHeader& h) {
      if (n == 108) {
        h = Header(kConf, "\"Al Other\" <al@example.org>", kReaderName, "For you");
      }
    });
    std::vector<int32_t> gone(ids.begin(), ids.begin() + 99);
    for (int n : {103, 110, 117}) gone.push_back(ids[size_t(n - 1)]);
    Delete(kConf, gone);
  }
  static int IndexOfNumber(TSelectMailForm& f, int32_t number) {
    const auto& e = f.Model().Entries();
    for (size_t i = 0; i < e.size(); ++i)
      if (e[i].Number == number) return int(i);
    return -1;
  }
  // The rows a repaint of the grid draws.
  static int VisibleRows(TToolGrid* g) {
    const int first = g->rowAt(0);
    int last = g->rowAt(g->viewport()->height() - 1);
    if (last < 0) last = g->model()->rowCount() - 1;
    return first < 0 ? 0 : last - first + 1;
  }
  std::vector<int32_t> ids;
};

TEST_F(MessageList, RowsColoursAndNames) {
  Fill();
  TSelectMailForm f(kReader);
  f.SetConference(kConf);
  f.SetCurrentNumber(112);
  f.setWindowTitle("Conference 6 : Conference 6");
  f.show();
  ASSERT_EQ(f.Model().Count(), 18);
  EXPECT_EQ(f.Model().Entries().front().Number, 100);
  EXPECT_EQ(f.Model().Entries().back().Number, 120);
  EXPECT_EQ(IndexOfNumber(f, 103), -1);
  // The current message's row is selected and marked.
  EXPECT_EQ(f.Grid->CurrentRow(), IndexOfNumber(f, 112));
  EXPECT_TRUE(f.Model().Entries()[size_t(IndexOfNumber(f, 112))].Current);
  EXPECT_EQ(f.SelectedNumber(), 112);

  const int mine = IndexOfNumber(f, 108);
  EXPECT_EQ(f.Model().RowColour(mine, false, kReader), TMailRowColour::ToUser);
  EXPECT_EQ(f.Model().RowColour(mine, true, kReader), TMailRowColour::Selected);
  EXPECT_EQ(f.Model().RowColour(mine + 1, false, kReader), TMailRowColour::Normal);
  EXPECT_EQ(f.Grid->model()->index(mine, 0).data(Qt::ForegroundRole).value<QColor>(), QColor(255, 0, 0));
  EXPECT_FALSE(f.Grid->model()->index(mine + 1, 0).data(Qt::ForegroundRole).isValid());
  // The name part of an address, the date in its fixed form.
  EXPECT_EQ(f.Grid->model()->index(mine, 1).data().toString(), "Al Other");
  EXPECT_EQ(f.Grid->model()->index(mine, 2).data().toString(), kReaderName);
  EXPECT_EQ(f.Grid->model()->index(mine, 4).data().toString(), "For you");
  EXPECT_TRUE(QRegularExpression("^\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d[ap]$")
                  .match(f.Grid->model()->index(mine, 3).data().toString())
                  .hasMatch())
      << f.Grid->model()->index(mine, 3).data().toString().toStdString();
  f.Grid->SelectRow(mine + 2);
  Shot(&f, "selmail");
  // Enter chooses the selected row.
  QTest::keyClick(f.Grid, Qt::Key_Return);
  EXPECT_EQ(f.result(), QDialog::Accepted);
  EXPECT_EQ(f.SelectedNumber(), f.Model().Entries()[size_t(mine + 2)].Number);
}

TEST_F(MessageList, EmptyAndUnknownConferences) {
  for (int32_t conf : {8, 99}) {
    TSelectMailForm f(kReader);
    f.SetConference(conf);
    f.show();
    EXPECT_EQ(f.Model().Count(), 0) << conf;
    EXPECT_EQ(f.SelectedNumber(), 0);
    f.done(QDialog::Accepted);
  }
}

TEST_F(MessageList, MovedColumnsAreRemembered) {
  Fill();
  const int mine = 7;  // number 108 is the ninth message, less 103
  {
    TSelectMailForm f(kReader);
    f.SetConference(kConf);
    f.show();
    ASSERT_EQ(f.Model().Entries()[size_t(mine)].Number, 108);
    // Drag "Subject" (shown last) to the second place.
    QHeaderView* h = f.Grid->horizontalHeader();
    h->moveSection(4, 1);
    EXPECT_EQ(f.Grid->model()->headerData(1, Qt::Horizontal).toString(), "Subject");
    EXPECT_EQ(f.Grid->model()->index(mine, 1).data().toString(), "For you");
    EXPECT_EQ(f.Grid->model()->index(mine, 2).data().toString(), "Al Other");
    h->resizeSection(0, 60);
    f.reject();
  }
  int32_t idx = -1, width = -1;
  std::string hdr;
  ASSERT_TRUE(ReadSettingInt("KZEdit\\SelectMailOptions\\C1", "idx", idx));
  ASSERT_TRUE(ReadSettingText("KZEdit\\SelectMailOptions\\C1", "hdr", hdr));
  ASSERT_TRUE(ReadSettingInt("KZEdit\\SelectMailOptions\\C0", "width", width));
  EXPECT_EQ(idx, 4);
  EXPECT_EQ(hdr, "Subject");
  EXPECT_EQ(width, 60);
  TSelectMailForm again(kReader);
  again.SetConference(kConf);
  again.show();
  EXPECT_EQ(again.Grid->model()->headerData(1, Qt::Horizontal).toString(), "Subject");
  EXPECT_EQ(again.Grid->model()->index(mine, 1).data().toString(), "For you");
  EXPECT_EQ(again.Grid->horizontalHeader()->sectionSize(0), 60);
  Shot(&again, "selmail-moved");
}

TEST_F(MessageList, OneHostReadPerDrawnRow) {
  Post(kConf, 300);
  TSelectMailForm f(kReader);
  f.SetConference(kConf);
  f.resize(640, 400);
  f.show();
  ASSERT_EQ(f.Model().Count(), 300);
  QScrollBar* bar = f.Grid->verticalScrollBar();
  for (int at : {0, bar->maximum() / 2, bar->maximum()}) {
    bar->setValue(at);
    QApplication::processEvents();
    QosrvResetCallCounts();
    f.Grid->viewport()->repaint();
    const int rows = VisibleRows(f.Grid);
    ASSERT_GT(rows, 5);
    EXPECT_EQ(QosrvCallCount(kGetMessageById), uint64_t(rows)) << "scrolled to " << at;
  }
}

TEST_F(MessageList, AMessageDeletedMeanwhileDrawsEmpty) {
  std::vector<int32_t> posted = Post(kConf, 5);
  TSelectMailForm f(kReader);
  f.SetConference(kConf);
  f.show();
  ASSERT_EQ(f.Model().Count(), 5);
  Repaint(f.Grid);
  EXPECT_EQ(f.Grid->model()->index(2, 4).data().toString(), "Message 3");
  Delete(kConf, {posted[2]});
  Repaint(f.Grid);
  for (int c = 0; c < 5; ++c) EXPECT_EQ(f.Grid->model()->index(2, c).data().toString(), "") << c;
  EXPECT_EQ(f.Grid->model()->index(3, 4).data().toString(), "Message 4");
}

}  // namespace

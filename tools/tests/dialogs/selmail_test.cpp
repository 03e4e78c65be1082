// The message list of a conference against the host: its rows, the colour of mail
// to the user, the movable and remembered columns, one host read per drawn row.
#include <QHeaderView>
#include <QScrollBar>
#include <QTest>

#include "gui/colwidths.h"
#include "hostclient/proctable.h"
#include "hostclient/qosrv.h"
#include "libs/acctdlgs/logintyp.h"
#include "tests/support/guiseams.h"
#include "tools/readmail.h"
#include "tools/readmailsearch.h"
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
  // Posts COUNT short messages to CONF in the host's batches.
  void PostMany(int32_t conf, int count) {
    AsSystem([&] {
      std::vector<TMsgHeader> headers(qoproc::kAddBatchMessages);
      std::vector<const char*> texts(headers.size(), "text");
      std::vector<uint32_t> lengths(headers.size(), 4), statuses(headers.size());
      for (int done = 0; done < count;) {
        const int n = std::min(int(headers.size()), count - done);
        for (int i = 0; i < n; ++i)
          headers[size_t(i)] = Header(conf, "Al Other", "All", "Message " + std::to_string(done + i + 1));
        ASSERT_EQ(AddMessages(n, headers.data(), texts.data(), lengths.data(), statuses.data()), 1)
            << std::hex << plat::GetLastError();
        done += n;
      }
    });
  }
  // What the grid draws cut of the number and the date on the rows in view.
  static std::string CutNumbersAndDates(TSelectMailForm& f) {
    Repaint(f.Grid);
    std::string cut;
    QHeaderView* h = f.Grid->horizontalHeader();
    for (int p = 0; p < TSelectMailModel::kColumns; ++p) {
      const int content = f.Model().Columns()[size_t(p)].Index;
      if (content != 0 && content != 3) continue;
      if (HeaderTextWidth(h, p) > h->sectionSize(p)) cut += "header " + std::to_string(p) + "\n";
      for (int r = std::max(0, f.Grid->rowAt(0)); r < f.Model().Count(); ++r) {
        if (f.Grid->rowViewportPosition(r) > f.Grid->viewport()->height()) break;
        const QString text = f.Grid->model()->index(r, p).data().toString();
        if (CellTextWidth(f.Grid, text) > h->sectionSize(p))
          cut += text.toStdString() + " in " + std::to_string(h->sectionSize(p)) + "\n";
      }
    }
    return cut;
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

// The number and the date are shown whole whatever the stored layout says: a
// width too narrow for them (the old default is stored at every close) is
// widened, a wider one the operator chose is kept, and the date dragged to the
// last place keeps its room when the others fill the grid.
TEST_F(MessageList, NumbersAndDatesShowWholeAndWiderWidthsStay) {
  Post(kConf, 120);
  struct Case {
    int32_t number, date;
    bool kept;
  };
  for (const Case& c : {Case{12, 30, false}, Case{150, 210, true}}) {
    SCOPED_TRACE(c.number);
    TSelectMailModel stored;
    auto columns = TSelectMailModel::DefaultColumns();
    columns[0].Width = c.number;
    columns[3].Width = c.date;
    columns[1].Width = columns[2].Width = 400;
    stored.SetColumns(columns);
    ASSERT_EQ(stored.WriteLayout(), 0u);
    TSelectMailForm f(kReader);
    f.SetConference(kConf);
    f.SetCurrentNumber(120);
    f.show();
    ASSERT_EQ(f.Model().Count(), 120);
    QHeaderView* h = f.Grid->horizontalHeader();
    EXPECT_EQ(h->sectionSize(0) == c.number, c.kept);
    EXPECT_EQ(h->sectionSize(3) == c.date, c.kept);
    EXPECT_EQ(CutNumbersAndDates(f), "");
    Shot(&f, c.kept ? "selmail-wide" : "selmail-narrow");
    h->moveSection(3, 4);
    ASSERT_EQ(f.Model().Columns()[4].Index, 3);
    EXPECT_EQ(CutNumbersAndDates(f), "");
    f.reject();
  }
}

// The conference of the operator who found the fault: a hundred thousand
// messages, their six-digit numbers and dates whole in the message list (the
// default layout) and in the reader's search results.
TEST_F(MessageList, AHundredThousandMessagesKeepTheirNumbersWhole) {
  PostMany(kConf, 100000);
  {
    TSelectMailForm f(kReader);
    f.SetConference(kConf);
    f.SetCurrentNumber(100000);
    f.setWindowTitle("Conference 6 : Conference 6");
    f.show();
    ASSERT_EQ(f.Model().Count(), 100000);
    EXPECT_EQ(f.Model().Entries().back().Number, 100000);
    EXPECT_EQ(CutNumbersAndDates(f), "");
    Shot(&f, "selmail-100000");
    f.reject();
  }

  // Everything from the last message read on, the one shown: the last five.
  WorkInTestDir();
  ASSERT_EQ(SetUserLastRead(kReader, kConf, GetMsgIdFromNumber(kConf, 99995)), 1);
  TLoginData login{};
  login.UserNameRec = EditorOptions.UserName;
  login.UserRec = EditorOptions.UserRecord;
  TReadMailForm reader(login, nullptr);
  ASSERT_FALSE(reader.CreationFailed());
  EditorOptions.LastConference = kConf;
  EditorOptions.MsgPanel = EditorOptions.ToolPanel = EditorOptions.StatusPanel = true;
  reader.show();
  QApplication::processEvents();
  reader.Search().Options().Direction = 1;
  {
    kztest::GuiSeams seams("toolsdlg", "OK");
    reader.miFindMailClick();
  }
  ASSERT_EQ(reader.ListView1->topLevelItemCount(), 5);
  EXPECT_EQ(reader.ListView1->topLevelItem(4)->text(0), "100000");
  EXPECT_EQ(CutResultTexts(reader.ListView1), "");
  Shot(&reader, "reader-search-100000");
  // A larger font (a desktop's, or the operator's): the columns follow it.
  QFont larger = reader.ListView1->font();
  larger.setPointSizeF(larger.pointSizeF() * 1.5);
  reader.ListView1->setFont(larger);
  reader.resize(reader.width() + 1, reader.height());
  EXPECT_EQ(CutResultTexts(reader.ListView1), "");
  // And the header panel's click, which sets the window's font.
  reader.ListView1->setFont(QFont());
  for (int click = 0; click < 2; ++click) {
    reader.MsgHeaderPanelClick();
    EXPECT_EQ(CutResultTexts(reader.ListView1), "") << reader.font().pointSize();
  }
  reader.close();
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

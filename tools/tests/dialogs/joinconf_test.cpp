// The join dialog against the host: groups, the "Selected" filter, the counts and
// the first unread message with what is asked again when, and the typed search.
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>

#include "hostclient/qosrv.h"
#include "tools/joinconf.h"
#include "tools/tests/dialogs/harness.h"
#include "tools/toolgrid.h"

namespace {

using namespace dlgtest;

constexpr int32_t kHigh = 109, kLow = 110, kNumberFromId = 113, kLastRead = 166, kFirstUnread = 167;

class Join : public DialogTest {
 protected:
  static int RowOf(TJoinConfForm& f, int32_t conference) {
    const auto& e = f.Model().Entries();
    for (size_t i = 0; i < e.size(); ++i)
      if (e[i].Conference == conference) return int(i);
    return -1;
  }
  static std::string Cell(TJoinConfForm& f, int32_t conference, int column) {
    return f.ForumGrid->model()->index(RowOf(f, conference), column).data().toString().toStdString();
  }
  static void Type(TJoinConfForm& f, const char* text) {
    QKeyEvent e(QEvent::KeyPress, 0, Qt::NoModifier, QString::fromLatin1(text));
    f.ForumGrid->KeyHook(&e);
  }
  static int32_t Chosen(TJoinConfForm& f) { return f.ChosenConference(); }
  // The count calls since the last reset, per kind.
  static uint64_t CountCalls() {
    return QosrvCallCount(kHigh) + QosrvCallCount(kLow) + QosrvCallCount(kNumberFromId) + QosrvCallCount(kLastRead) +
           QosrvCallCount(kFirstUnread);
  }
};

TEST_F(Join, GroupsAndTheSelectedFilter) {
  EditorOptions.ReadSelected = true;  // no conference is selected
  TJoinConfForm f(EditorOptions);
  f.SetCurrentConference(3);
  f.show();
  ASSERT_EQ(f.eGroup->count(), 2);
  EXPECT_EQ(f.eGroup->itemText(0), "0 - Main");
  EXPECT_EQ(f.eGroup->itemText(1), "1 - Local");
  EXPECT_FALSE(f.cbSelected->isChecked());
  EXPECT_TRUE(f.cbSelected->isEnabled());
  EXPECT_EQ(f.Model().Count(), 13);
  EXPECT_EQ(Chosen(f), 3);
  // With two conferences selected, "Selected" lists them alone.
  ASSERT_EQ(SetUserConfFlags(kReader, 2, 1), 1);
  ASSERT_EQ(SetUserConfFlags(kReader, 9, 0x10 | 8), 1);
  ASSERT_EQ(SetUserConfFlags(kReader, 4, 0x10), 1);  // no low bit: not selected
  f.cbSelected->click();
  EXPECT_TRUE(f.cbSelected->isChecked());
  ASSERT_EQ(f.Model().Count(), 2);
  EXPECT_EQ(f.Model().Entries()[1].Conference, 9);
  // The other group; the choice is kept for the next showing.
  f.eGroup->setCurrentIndex(1);
  f.eGroupChange();
  EXPECT_EQ(f.Model().Count(), 2);  // none selected there: all, unchecked
  EXPECT_FALSE(f.cbSelected->isChecked());
  EXPECT_EQ(f.Model().Entries()[0].Conference, 13);
  f.reject();
  int32_t group = -1;
  ASSERT_TRUE(ReadSettingInt("KZEdit\\JoinOptions", "Group", group));
  EXPECT_EQ(group, 1);
  int32_t width = 0;
  EXPECT_TRUE(ReadSettingInt("KZEdit\\JoinOptions\\C4", "width", width));
}

TEST_F(Join, CountsAndTheFirstUnreadMessage) {
  constexpr int32_t kConf = 7;
  std::vector<int32_t> ids = Post(kConf, 40, [](int n, TMsgHeader& h) {
    if (n == 35) h = Header(kConf, "Al Other", kReaderName, "Direct to you");
  });
  ASSERT_EQ(SetUserLastRead(kReader, kConf, ids[29]), 1) << std::hex << plat::GetLastError();
  TJoinConfForm f(EditorOptions);
  f.SetCurrentConference(kConf);
  f.resize(520, 480);
  f.show();
  Repaint(f.ForumGrid);
  EXPECT_EQ(Cell(f, kConf, 0), "7");
  EXPECT_EQ(Cell(f, kConf, 1), "Conference 7");
  EXPECT_EQ(Cell(f, kConf, 2), "40");
  EXPECT_EQ(Cell(f, kConf, 3), "10");
  EXPECT_EQ(Cell(f, kConf, 4), "35");
  // An empty conference: Total 0, no New value, no first unread.
  EXPECT_EQ(Cell(f, 8, 2), "0");
  EXPECT_EQ(Cell(f, 8, 3), "");
  EXPECT_EQ(Cell(f, 8, 4), "");
  EXPECT_EQ(f.ForumGrid->model()->index(RowOf(f, kConf), 3).data(Qt::ForegroundRole).value<QColor>(), QColor(0, 0, 255));
  EXPECT_TRUE(f.ForumGrid->model()->index(RowOf(f, kConf), 4).data(Qt::FontRole).value<QFont>().bold());
  Shot(&f, "joinconf");

  // Once received, the message is no longer the first unread one.
  AsSystem([&] {
    TMsgHeader h{};
    ASSERT_EQ(GetMessageById(kConf, ids[34], &h), 1);
    ASSERT_EQ(MarkMessageRead(&h), 1);
  });
  f.reject();

  // Showing again with no change in the host asks the current conference's
  // counts only.
  QosrvResetCallCounts();
  f.show();
  Repaint(f.ForumGrid);
  const uint64_t calls = CountCalls();
  EXPECT_GT(calls, 0u);
  EXPECT_EQ(QosrvCallCount(kLow), 1u);  // Total of the current conference alone
  EXPECT_EQ(Cell(f, kConf, 4), "");
  f.reject();

  // After a post anywhere every count is asked again.
  Post(2, 1);
  QosrvResetCallCounts();
  f.show();
  Repaint(f.ForumGrid);
  const int rows = f.ForumGrid->rowAt(f.ForumGrid->viewport()->height() - 1) < 0
                       ? f.Model().Count()
                       : f.ForumGrid->rowAt(f.ForumGrid->viewport()->height() - 1) + 1;
  EXPECT_EQ(QosrvCallCount(kLow), uint64_t(rows));
  EXPECT_EQ(Cell(f, 2, 2), "1");
  f.reject();
}

TEST_F(Join, TypedNumbers) {
  TJoinConfForm f(EditorOptions);
  f.show();
  Type(f, "1");
  EXPECT_EQ(Chosen(f), 1);
  Type(f, "2");
  EXPECT_EQ(Chosen(f), 12);
  EXPECT_EQ(f.Model().Typed(), "12");
  Type(f, "x");
  EXPECT_EQ(f.Model().Typed(), "");
  f.reject();

  // Without a conference 12: the next one after the match that starts with 2.
  for (int32_t c : {1, 2, 5, 10}) ASSERT_EQ(SetUserConfFlags(kReader, c, 3), 1);
  EditorOptions.ReadSelected = true;
  TJoinConfForm sel(EditorOptions);
  sel.show();
  ASSERT_TRUE(sel.cbSelected->isChecked());
  Type(sel, "1");
  EXPECT_EQ(Chosen(sel), 1);
  Type(sel, "2");
  EXPECT_EQ(Chosen(sel), 2);
  Type(sel, "1");  // "21" is none: the next starting with 1 after 2
  EXPECT_EQ(Chosen(sel), 10);
  Type(sel, "1");  // "101" none; no other 1 after 10: from the top
  EXPECT_EQ(Chosen(sel), 1);
  // Enter closes with OK.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  sel.ForumGrid->KeyHook(&enter);
  EXPECT_EQ(sel.result(), QDialog::Accepted);
  EXPECT_EQ(sel.ChosenConference(), 1);
}

}  // namespace

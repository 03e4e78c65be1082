// The held-mail viewer over a real held-mail list in the test's hold directory,
// conference names from the test host.
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include "common/datelib.h"
#include "libs/holdsvc/holdsvc.h"
#include "tools/holdview.h"
#include "tools/tests/dialogs/harness.h"

namespace {

using namespace dlgtest;

// The held-mail list belongs to the library and not to the fixture, so each test opens it on its
// own directory and frees it at the end. The forms read that same list, which is why messages are
// held before a tree is built.
class HoldView : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    ShortStr<255> d;
    d.assign(work / "Hold/");
    // The directory is made before HoldInitList is pointed at it.
    std::filesystem::create_directories(work / "Hold");
    ASSERT_EQ(HoldInitList(&d), kHoldOk);
    HoldGetError();
  }
  void TearDown() override {
    // The reverse of SetUp: the list goes first, then the host connection and the login.
    HoldFreeList();
    DialogTest::TearDown();
  }
  // Holds a message in CONF: its held id.
  int32_t Hold(int32_t conf, const std::string& subject, int32_t number = 0, int32_t replyTo = 0) {
    HoldMailRecord r{};
    // Preparing comes before the fields are set, so that the test's own values are the ones saved.
    HoldPrepareMail(&r);
    r.Header = Header(conf, kReaderName, "Al Other", subject);
    r.Header.MessageNumber = number;
    r.Header.Reference = replyTo;
    // The conference stands twice, in the header and in the record itself; both get the same
    // number.
    r.Conference = conf;
    THoldText* t = HoldTextCreate();
    HoldTextAdd(t, "held text", -1);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. The text remains the caller's and is freed below after the save.
    EXPECT_EQ(HoldSaveMail(&r, t), kHoldOk);
    HoldTextFree(t);
    // The id is read after the save, from the record that was passed to it.
    return r.MailId;
  }
  // One string per group: caption, number of messages, then + for expanded or - for collapsed.
  // "CONFERENCE 7/1-" is a closed group with one message.
  static std::vector<std::string> Groups(const THoldViewerForm& f) {
    std::vector<std::string> out;
    for (int i = 0; i < f.TreeView1->topLevelItemCount(); ++i) {
      QTreeWidgetItem* g = f.TreeView1->topLevelItem(i);
      out.push_back(g->text(0).toStdString() + "/" + std::to_string(g->childCount()) +
                    (g->isExpanded() ? "+" : "-"));
    }
    return out;
  }
};

TEST(HoldViewTexts, NumberDateAge) {
  TMsgHeader h{};
  EXPECT_EQ(HeldNumberText(h), "<New Message>");
  h.MessageNumber = 42;
  EXPECT_EQ(HeldNumberText(h), "42");
  h.Reference = 7;
  // The number 42 is still set: a reference outranks it.
  EXPECT_EQ(HeldNumberText(h), "<Reply Message>");

  // 2026-12-13 = day 46369 of the TDateTime count.
  const double day = 46369;
  EXPECT_EQ(HeldDateText(day + 23.5 / 24), "Dec 13 2026, 11:30 PM");
  // A quarter of an hour past midnight: hour 0 is written as 12 AM, and noon below as 12 PM.
  EXPECT_EQ(HeldDateText(day + 0.25 / 24), "Dec 13 2026, 12:15 AM");
  EXPECT_EQ(HeldDateText(day + 12.0 / 24), "Dec 13 2026, 12:00 PM");
  struct Case {
    double Saved, Now;
    const char* Text;
  };
  // Age counts changes of date, not spans of 24 hours. From day+0.9 to day+1.1 is only 0.2 days
  // but crosses midnight, giving 1; from 0.1 to 0.9 is longer but stays on one date, giving no
  // text. A save time in the future gives none either.
  for (const Case& c : {Case{day + 0.9, day + 1.1, "(1 days old)"}, Case{day + 0.1, day + 0.9, ""},
                        Case{day, day + 30.5, "(30 days old)"}, Case{day + 2, day, ""}})
    EXPECT_EQ(HeldAgeText(c.Saved, c.Now), c.Text) << c.Saved << " " << c.Now;
}

// Conferences 5, 5 and 7 make two groups; without a preselected id the first
// group is selected and expanded; a message saved a day ago shows its age.
TEST_F(HoldView, GroupsHeaderAndAge) {
  const int32_t a = Hold(5, "First held", 0, 0);
  Hold(5, "Second held", 12, 0);
  Hold(7, "Reply held", 0, 99);
  // SaveTime counts in days, so this moves the message to the same time yesterday. HoldGetItem
  // points into the list itself, so the form built next sees the change.
  HoldGetItem(a)->SaveTime -= 1;

  THoldViewerForm f;
  f.Rec.Conference = 5;
  f.BuildTree();
  // Captions are the host's conference names in capitals; the seed gives conference 5 the extra
  // word Backup.
  EXPECT_EQ(Groups(f), (std::vector<std::string>{"CONFERENCE 5 BACKUP/2+", "CONFERENCE 7/1-"}));
  EXPECT_EQ(f.TreeView1->currentItem(), f.TreeView1->topLevelItem(0));
  EXPECT_FALSE(f.bGoto->isEnabled()) << "Goto is for messages only";
  EXPECT_TRUE(f.bDelete->isEnabled());
  // With a group selected there is no message to describe, so the header labels stay empty.
  EXPECT_TRUE(f.lNum->text().isEmpty());

  f.TreeView1->setCurrentItem(f.TreeView1->topLevelItem(0)->child(0));
  EXPECT_TRUE(f.bGoto->isEnabled());
  EXPECT_EQ(f.lSubject->text().toStdString(), "First held");
  EXPECT_EQ(f.lNum->text().toStdString(), "<New Message>");
  EXPECT_EQ(f.lFrom->text().toStdString(), kReaderName);
  EXPECT_EQ(f.lTo->text().toStdString(), "Al Other");
  EXPECT_EQ(f.lAge->text().toStdString(), "(1 days old)");
  f.TreeView1->setCurrentItem(f.TreeView1->topLevelItem(0)->child(1));
  EXPECT_EQ(f.lNum->text().toStdString(), "12");
  // Only the first message was moved back a day; this one was saved today and shows no age.
  EXPECT_EQ(f.lAge->text().toStdString(), "");

  f.pmiExpandClick();
  EXPECT_EQ(Groups(f), (std::vector<std::string>{"CONFERENCE 5 BACKUP/2+", "CONFERENCE 7/1+"}));
  f.TreeView1->setCurrentItem(f.TreeView1->topLevelItem(1)->child(0));
  EXPECT_EQ(f.lNum->text().toStdString(), "<Reply Message>");
  f.show();
  Shot(&f, "holdview");
  f.pmiCollapseClick();
  EXPECT_EQ(Groups(f), (std::vector<std::string>{"CONFERENCE 5 BACKUP/2-", "CONFERENCE 7/1-"}));
}

// A preselected (7, id) expands only group 7 and selects that message; Goto
// through ShowHoldViewer hands back its record; Exit leaves Rec alone.
TEST_F(HoldView, PreselectAndGoto) {
  Hold(5, "Five");
  const int32_t seven = Hold(7, "Seven");
  // The seed ends at conference 14, so the host has no name for this one.
  Hold(9999, "Nowhere");
  {
    THoldViewerForm f;
    f.Rec.Conference = 7;
    // Conference and held id together name the message to preselect.
    f.Rec.MailId = seven;
    f.BuildTree();
    EXPECT_EQ(Groups(f), (std::vector<std::string>{"CONFERENCE 5 BACKUP/1-", "CONFERENCE 7/1+",
                                                   "** Unknown Conference **/1-"}));
    ASSERT_NE(f.TreeView1->currentItem(), nullptr);
    EXPECT_EQ(f.TreeView1->currentItem()->text(0).toStdString(), "Seven");
    EXPECT_EQ(f.lSubject->text().toStdString(), "Seven");
  }
  HoldMailRecord rec{};
  rec.Conference = 7;
  rec.MailId = seven;
  {
    kztest::GuiSeams s("toolsdlg", "Exit");
    EXPECT_FALSE(ShowHoldViewer("Held Mail", rec));
  }
  EXPECT_EQ(rec.MailId, seven);
  // The record started zeroed, so an empty subject shows that nothing was copied into it.
  EXPECT_EQ(rec.Header.Subject[0], 0) << "Exit leaves the record as it was";
  {
    // The record still carries the id of "Seven", which is therefore the selected message when
    // Goto is pressed.
    kztest::GuiSeams s("toolsdlg", "Goto");
    EXPECT_TRUE(ShowHoldViewer("Held Mail", rec));
  }
  EXPECT_EQ(std::string(rec.Header.Subject), "Seven");
  EXPECT_EQ(rec.Conference, 7);
}

// The "** Unknown Conference **" caption for a conference the host does not know
// shows above; an empty list gives an empty tree with nothing to go to.
TEST_F(HoldView, EmptyList) {
  HoldMailRecord rec{};
  {
    // Goto is scripted although there is nothing to select; the call must still report false.
    kztest::GuiSeams s("toolsdlg", "Goto");
    EXPECT_FALSE(ShowHoldViewer("Held Mail", rec));
  }
  THoldViewerForm f;
  f.BuildTree();
  EXPECT_EQ(f.TreeView1->topLevelItemCount(), 0);
  EXPECT_FALSE(f.bGoto->isEnabled());
  EXPECT_FALSE(f.bDelete->isEnabled());
}

// Delete asks Yes/No/Cancel; only Yes deletes. The last message of a group takes
// the group with it; a group delete removes all its messages.
TEST_F(HoldView, DeleteMessagesAndGroups) {
  const int32_t a = Hold(5, "A");
  const int32_t b = Hold(5, "B");
  const int32_t c = Hold(7, "C");
  const int32_t d = Hold(9, "D");
  const int32_t e = Hold(9, "E");
  THoldViewerForm f;
  f.BuildTree();
  // All groups are opened first, so the + signs below show that deleting does not collapse those
  // that remain.
  f.pmiExpandClick();
  // A child of -1 selects the group itself. Group indexes are positions in the tree at that moment
  // and move up when an earlier group disappears.
  auto select = [&](int g, int child) {
    QTreeWidgetItem* n = f.TreeView1->topLevelItem(g);
    f.TreeView1->setCurrentItem(child < 0 ? n : n->child(child));
  };

  select(0, 1);
  for (const char* answer : {"No", "Cancel"}) {
    kztest::GuiSeams s("toolsdlg", answer);
    f.pmiDeleteClick();
    EXPECT_NE(s.Log().find("Confirm | Group: CONFERENCE 5 BACKUP\\rB\\r\\rDelete Selected Held Message? | "),
              std::string::npos)
        << s.Log();
  }
  EXPECT_EQ(HoldCountList(), 5);
  {
    // B is still selected, since neither No nor Cancel moved the selection.
    kztest::GuiSeams s("toolsdlg", "Yes");
    f.pmiDeleteClick();
  }
  EXPECT_EQ(HoldGetItem(b), nullptr);
  EXPECT_NE(HoldGetItem(a), nullptr);
  // Group 5 drops from two messages to one and stays; the other groups are untouched.
  EXPECT_EQ(Groups(f), (std::vector<std::string>{"CONFERENCE 5 BACKUP/1+", "CONFERENCE 7/1+", "CONFERENCE 9/2+"}));

  select(1, 0);
  {
    kztest::GuiSeams s("toolsdlg", "Yes");
    f.pmiDeleteClick();
    // C is the only message of its group, so the question carries an extra note that the group
    // goes too.
    EXPECT_NE(s.Log().find("Delete Selected Held Message?\\rNote: 1 Item left. Group will be deleted | Yes"),
              std::string::npos)
        << s.Log();
  }
  EXPECT_EQ(HoldGetItem(c), nullptr);
  EXPECT_EQ(Groups(f), (std::vector<std::string>{"CONFERENCE 5 BACKUP/1+", "CONFERENCE 9/2+"}));

  // Conference 7 is gone, so index 1 is now conference 9.
  select(1, -1);
  {
    kztest::GuiSeams s("toolsdlg", "Yes");
    f.pmiDeleteClick();
    EXPECT_NE(s.Log().find("Group: CONFERENCE 9\\r\\rDelete Selected Group of Held Message(s)? | Yes"),
              std::string::npos)
        << s.Log();
  }
  EXPECT_EQ(HoldGetItem(d), nullptr);
  EXPECT_EQ(HoldGetItem(e), nullptr);
  EXPECT_EQ(Groups(f), (std::vector<std::string>{"CONFERENCE 5 BACKUP/1+"}));
  // Of the five held messages B, C, D and E were deleted; A is left.
  EXPECT_EQ(HoldCountList(), 1);
}

}  // namespace

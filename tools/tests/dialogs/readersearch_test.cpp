// The reader window's search and marks over a host server in this process: the
// search options dialog and the result list with its panel, bookmarks and
// must-reply marks with what closing writes, and marking a conference read or
// unread with its progress window.
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <memory>

#include "gui/progressform.h"
#include "libs/acctdlgs/logintyp.h"
#include "libs/kztaglib/kztaglib.h"
#include "tools/readmail.h"
#include "tools/readmailmarks.h"
#include "tools/readmailsearch.h"
#include "tools/readmailsearchform.h"
#include "tools/tests/dialogs/harness.h"

namespace dlgtest {
namespace {

// Drives a real reader window by calling its handlers and clicking its buttons, against messages
// that each test posts to the host first. Open builds the window from the signed-in user in
// EditorOptions and picks the conference through EditorOptions.LastConference, and the tests then
// check widgets, the reader's model and the search results. Dialogs and message boxes are answered
// by a GuiSeams object that lives for one block and logs what appeared, beeps included. Tests that
// check saved marks close the window first and then read the tag files back as TagRecord arrays.
class ReaderSearchWindow : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    WorkInTestDir();
  }
  std::unique_ptr<TReadMailForm> Open(int32_t conference) {
    TLoginData l{};
    l.UserNameRec = EditorOptions.UserName;
    l.UserRec = EditorOptions.UserRecord;
    auto form = std::make_unique<TReadMailForm>(l, nullptr);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in a void function.
    EXPECT_FALSE(form->CreationFailed());
    // The conference and the panel options are set before show(), so they are in place when the
    // window first displays a message.
    EditorOptions.LastConference = conference;
    EditorOptions.MsgPanel = EditorOptions.ToolPanel = EditorOptions.StatusPanel = true;
    form->show();
    QApplication::processEvents();
    return form;
  }
  // The messages of CONF, counted by walking the host.
  int32_t CountMessages(int32_t conf) {
    int32_t n = 0;
    TMsgHeader h{};
    // Starts at id 0 to land on the first message, then GetNextMessage moves the same header on
    // until it returns 0. A conference where the first lookup fails counts 0.
    for (bool ok = SearchMessageById(conf, 0, &h) != 0; ok; ok = GetNextMessage(&h) != 0) ++n;
    return n;
  }
  static std::vector<TagRecord> TagFile(const std::string& name) {
    std::string bytes = kztest::ReadFile("Users/JoReader/" + name);
    // The whole file is taken as packed records with no header, so the record count is size
    // divided by record size: 24 bytes of 12-byte records give 2. An empty file gives an empty
    // vector, and bytes short of a full record are dropped.
    std::vector<TagRecord> v(bytes.size() / sizeof(TagRecord));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(TagRecord));
    return v;
  }
  static std::vector<std::string> RowTexts(QTreeWidget* list, int column) {
    std::vector<std::string> v;
    for (int i = 0; i < list->topLevelItemCount(); ++i) v.push_back(list->topLevelItem(i)->text(column).toStdString());
    return v;
  }
};

TEST_F(ReaderSearchWindow, FindShowsTheResultListAndWalksIt) {
  // Messages 1, 3 and 5 get the subject, with blanks around it and a capital B. The search for
  // "budget" must therefore ignore case, and the list must show the subject trimmed. Message 3
  // also carries a mail address after the name, which the list leaves out.
  std::vector<int32_t> ids = Post(1, 6, [](int n, TMsgHeader& h) {
    if (n % 2 == 1) std::snprintf(h.Subject, sizeof h.Subject, "  Budget %d ", n);
    if (n == 3) std::strcpy(h.From.Name, "Ann Author <ann@example.org>");
  });
  // Puts the reader on the last message, so that the later move to ids[0] can only come from the
  // search.
  ASSERT_EQ(SetUserLastRead(kReader, 1, ids[5]), 1);
  auto form = Open(1);
  ASSERT_EQ(form->Model().Current().MessageId, ids[5]);
  EXPECT_FALSE(form->miFindNext->isEnabled());
  EXPECT_FALSE(form->SrchPanel->isVisible());

  form->Search().Options().EasyText = "budget";
  {
    // The second argument lists the answers for the dialogs to come, here OK for the search
    // options.
    kztest::GuiSeams seams("toolsdlg", "OK");
    form->miFindMailClick();
    EXPECT_NE(seams.Log().find("Mail Search Options"), std::string::npos) << seams.Log();
  }
  EXPECT_EQ(form->Search().Results().Count(), 3);
  EXPECT_TRUE(form->SrchPanel->isVisible());
  EXPECT_TRUE(form->ListPanel->isVisible());
  EXPECT_EQ(form->lSrchTitle->text(), "Search Results");
  EXPECT_EQ(form->lsrchHits->text(), " # 1 of 3");
  EXPECT_EQ(form->Model().Current().MessageId, ids[0]);
  EXPECT_TRUE(form->miFindNext->isEnabled());
  EXPECT_FALSE(form->miFindPrev->isEnabled());
  EXPECT_TRUE(form->miResetSearch->isEnabled());
  EXPECT_EQ(RowTexts(form->ListView1, 0), (std::vector<std::string>{"1", "3", "5"}));
  EXPECT_EQ(RowTexts(form->ListView1, 2), (std::vector<std::string>{"Al Other", "Ann Author", "Al Other"}));
  EXPECT_EQ(RowTexts(form->ListView1, 3), (std::vector<std::string>{"Budget 1", "Budget 3", "Budget 5"}));
  // Only the length is checked, which holds for any posting time: 12 characters up to the comma, 2
  // blanks, 5 for the time and 1 for a or p make 20.
  EXPECT_EQ(form->ListView1->topLevelItem(0)->text(1).size(), 20) << "dd mmm yyyy,  hh:mma/p";
  EXPECT_EQ(form->ListView1->topLevelItem(0)->checkState(0), Qt::Checked);
  EXPECT_EQ(form->ListView1->headerItem()->text(3), "Subject");
  EXPECT_EQ(CutResultTexts(form->ListView1), "");
  Shot(form.get(), "reader_search_results");

  // F3 and the right arrow, then the right button on it.
  form->miFindNextClick();
  EXPECT_EQ(form->lsrchHits->text(), " # 2 of 3");
  EXPECT_EQ(form->ListView1->currentItem(), form->ListView1->topLevelItem(1));
  // The left button steps by one hit, from the second to the third, which is ids[4].
  QTest::mouseClick(form->bNextSrch, Qt::LeftButton);
  EXPECT_EQ(form->Model().Current().MessageId, ids[4]);
  {
    kztest::GuiSeams seams("toolsdlg", "");
    QTest::mouseClick(form->bNextSrch, Qt::RightButton);
    EXPECT_NE(seams.Log().find("(beep)"), std::string::npos) << "the last result is on show";
  }
  {
    kztest::GuiSeams seams("toolsdlg", "");
    // The handler is called directly, so it runs whatever the state of the menu item. With no hit
    // left it beeps, and the item is disabled afterwards.
    form->miFindNextClick();
    EXPECT_NE(seams.Log().find("(beep)"), std::string::npos) << "a fourth Find Next";
    EXPECT_FALSE(form->miFindNext->isEnabled());
  }
  // The right button jumps to the end of the list: from hit 3 straight to ids[0], where a single
  // step would have shown ids[2].
  QTest::mouseClick(form->bPrevSrch, Qt::RightButton);
  EXPECT_EQ(form->Model().Current().MessageId, ids[0]);
  // Enter on a row shows it, and the hit counter stays.
  form->ListView1->setCurrentItem(form->ListView1->topLevelItem(1));
  // Row 1 is the second hit, ids[2], yet the counter still says 1 from the jump before. It follows
  // the search's own steps, not the rows opened from the list.
  QTest::keyClick(form->ListView1, Qt::Key_Return);
  EXPECT_EQ(form->Model().Current().MessageId, ids[2]);
  EXPECT_EQ(form->lsrchHits->text(), " # 1 of 3");

  form->miResetSearchClick();
  EXPECT_FALSE(form->SrchPanel->isVisible());
  EXPECT_FALSE(form->ListPanel->isVisible());
  EXPECT_FALSE(form->miResetSearch->isEnabled());

  // Nothing found: a beep and the message.
  form->Search().Options().EasyText = "nowhere";
  {
    // Two answers are needed: one for the options dialog and one for the message that nothing was
    // found.
    kztest::GuiSeams seams("toolsdlg", "OK,OK");
    form->miFindMailClick();
    EXPECT_NE(seams.Log().find("(beep)"), std::string::npos) << seams.Log();
    EXPECT_NE(seams.Log().find(kNoMailFound), std::string::npos) << seams.Log();
  }
  EXPECT_FALSE(form->SrchPanel->isVisible());
  form->close();
}

TEST_F(ReaderSearchWindow, TheCurrentConferenceOfAnotherGroupIsSearched) {
  // Conference 13 is in group 1, which the dialog's list does not walk.
  std::vector<int32_t> ids = Post(13, 2, [](int n, TMsgHeader& h) {
    if (n == 2) std::strcpy(h.Subject, "Local news");
  });
  auto form = Open(13);
  form->Search().Options().EasyText = "local";
  {
    kztest::GuiSeams seams("toolsdlg", "OK");
    form->miFindMailClick();
  }
  EXPECT_EQ(form->Search().Results().Count(), 1);
  EXPECT_EQ(form->Model().Current().MessageId, ids[1]);
  form->close();
}

TEST_F(ReaderSearchWindow, BookmarksAndMustReplyMarks) {
  std::vector<int32_t> ids = Post(1, 4);
  std::vector<int32_t> other = Post(2, 1);
  {
    auto form = Open(1);
    ASSERT_EQ(form->Model().Current().MessageId, ids[0]);
    form->pmiAddToBookMarksClick();
    // Adding the same message again must not make a second entry.
    form->pmiAddToBookMarksClick();
    EXPECT_EQ(form->Model().Bookmarks().Count(), 1) << "one entry";
    EXPECT_EQ(form->Model().LastBookmark().MessageId, ids[0]);
    EXPECT_EQ(form->StatusBar->PanelText(SP_BOOKMARK), "BM");
    EXPECT_FALSE(form->pmiAddToBookMarks->isEnabled());
    form->pmiRemoveBookmarkClick();
    EXPECT_TRUE(form->pmiAddToBookMarks->isEnabled());
    EXPECT_FALSE(form->pmiRemoveBookmark->isEnabled());
    // The popup handler sets the state of the menu's items, so it has to run before they are
    // checked. The list is empty now, but the last bookmark is remembered apart from it and stays
    // reachable.
    form->PopupMenu2Popup();
    EXPECT_TRUE(form->ppGotoLastBookmark->isEnabled());
    EXPECT_FALSE(form->ppGotoBookmark->isEnabled());
    // Moves off ids[0] first, otherwise the jump back would prove nothing.
    form->bNextMsgClick();
    form->pmiGotoLastBookmarkClick();
    EXPECT_EQ(form->Model().Current().MessageId, ids[0]) << "the removed bookmark is still the last one";

    // Two bookmarks, one of whose messages is then deleted in the host.
    form->pmiAddToBookMarksClick();
    form->bNextMsgClick();
    form->bNextMsgClick();
    ASSERT_EQ(form->Model().Current().MessageId, ids[2]);
    form->pmiAddToBookMarksClick();
    // The message goes while its bookmark is still held by the open window. Showing the bookmarks
    // then yields one result, and the file written at closing holds only ids[0].
    Delete(1, {ids[2]});
    form->pmiGotoBookmarkClick();
    EXPECT_EQ(form->Search().Results().Count(), 1);
    EXPECT_EQ(form->lSrchTitle->text(), "Book Marks");
    EXPECT_EQ(form->lsrchHits->text(), " # 1 of 1");
    EXPECT_FALSE(form->miFindNext->isEnabled());
    EXPECT_EQ(form->Model().Current().MessageId, ids[0]);

    // The must-reply toggle twice leaves nothing; then two marks in two conferences.
    form->pmiMarkMustReplyClick();
    EXPECT_EQ(form->StatusBar->PanelText(SP_MUSTREPLY), "MR");
    form->PopupMenu2Popup();
    EXPECT_EQ(form->pmiMarkMustReply->text(), "Clear &Must Reply Mail");
    form->pmiMarkMustReplyClick();
    EXPECT_EQ(form->Model().MustReplies().Count(), 0);
    EXPECT_EQ(form->StatusBar->PanelText(SP_MUSTREPLY), "");
    EXPECT_FALSE(form->miSearchforMustReplyMail->isEnabled());
    form->bNextMsgClick();
    // Two steps from ids[0] reach ids[3], as the deleted ids[2] is passed over: ids[0], ids[1],
    // ids[3].
    form->bNextMsgClick();
    ASSERT_EQ(form->Model().Current().MessageId, ids[3]);
    form->pmiMarkMustReplyClick();
    // The reader changes conference by setting LastConference and then going to the highest read
    // message, here the only one in conference 2.
    EditorOptions.LastConference = 2;
    form->miGotoHighestReadClick();
    ASSERT_EQ(form->Model().Current().MessageId, other[0]);
    form->pmiMarkMustReplyClick();
    EXPECT_TRUE(form->miSearchforMustReplyMail->isEnabled());
    // Started from conference 2, so showing ids[3] proves that the results begin with conference 1
    // and not with the message on show.
    form->miSearchforMustReplyMailClick();
    EXPECT_EQ(form->lSrchTitle->text(), "Must Reply Mail");
    EXPECT_EQ(form->Search().Results().Count(), 2);
    EXPECT_EQ(form->Model().Current().MessageId, ids[3]) << "conference 1 first";
    form->close();
  }
  const std::vector<TagRecord> bookmarks = TagFile("BOOKMARK.TAG");
  // Fatal on a wrong size, because the next line indexes the vector.
  ASSERT_EQ(bookmarks.size(), 1u) << "12 bytes";
  EXPECT_EQ(bookmarks[0].MessageId, ids[0]);
  const std::vector<TagRecord> must = TagFile("MUSTREP.TAG");
  ASSERT_EQ(must.size(), 2u);
  EXPECT_EQ(must[0].Number, 1);
  EXPECT_EQ(must[0].MessageId, ids[3]);
  EXPECT_EQ(must[1].Number, 2);
  EXPECT_EQ(must[1].MessageId, other[0]);
}

TEST_F(ReaderSearchWindow, MarkAllMailReadThenUnread) {
  Post(1, 7);
  Post(2, 2);
  Post(3, 1);
  std::string progressTitle, progressInfo;
  {
    auto form = Open(2);  // marks conference 2's first message
    EditorOptions.LastConference = 1;
    form->miGotoHighestReadClick();
    // The progress window, photographed when it first lets the loop run.
    QTimer::singleShot(0, form.get(), [&] {
      if (TProgressForm* p = form->Progress().Form()) {
        progressTitle = p->lTitle->text().toStdString();
        progressInfo = p->lInfo->text().toStdString();
        EXPECT_FALSE(form->menuBar()->isEnabled()) << "the reader waits for the run";
        Shot(p, "reader_marking_progress");
      }
    });
    form->MarkAllMailAsRead1Click();
    EXPECT_EQ(progressTitle, "..Marking Mail..");
    EXPECT_EQ(progressInfo, "Conference #1");
    EXPECT_EQ(form->Progress().Form(), nullptr) << "freed at the end";
    EXPECT_TRUE(form->menuBar()->isEnabled());
    EXPECT_EQ(form->StatusBar->PanelText(SP_NEWMAIL), "");
    // A conference of one message.
    EditorOptions.LastConference = 3;
    form->miGotoHighestReadClick();
    form->MarkAllMailAsRead1Click();
    form->close();
  }
  // One record for each message in the conference, compared with the host's own count.
  EXPECT_EQ(TagFile("rm1.tag").size(), size_t(CountMessages(1)));
  EXPECT_EQ(TagFile("rm3.tag").size(), 1u);
  // Kept for comparison after conference 1 is marked unread. It is at least 1, because displaying
  // a message marks it.
  const size_t conf2 = TagFile("rm2.tag").size();
  ASSERT_GE(conf2, 1u);
  {
    auto form = Open(1);
    form->MarkAllMailAsUnRead1Click();
    EXPECT_EQ(form->StatusBar->PanelText(SP_NEWMAIL), "NM");
    form->bPrevMsgClick();
    EXPECT_EQ(form->StatusBar->PanelText(SP_NEWMAIL), "NM") << "the next display marks again";
    form->close();
  }
  // Unmarking emptied the conference's marks, and the one record left comes from the message
  // displayed afterwards.
  EXPECT_EQ(TagFile("rm1.tag").size(), 1u);
  EXPECT_EQ(TagFile("rm2.tag").size(), conf2) << "another conference keeps its marks";
}

TEST_F(ReaderSearchWindow, TheSessionEndDuringARunCancelsItAndFreesTheReaderAfterwards) {
  Post(1, 40);
  TLoginData l{};
  l.UserNameRec = EditorOptions.UserName;
  l.UserRec = EditorOptions.UserRecord;
  // A bare pointer under QPointer and not Open's unique_ptr: the window is freed by deleteLater,
  // and a second owner would delete it twice. The QPointer turns null when that happens.
  QPointer<TReadMailForm> form = new TReadMailForm(l, nullptr);
  EditorOptions.LastConference = 1;
  form->show();
  QApplication::processEvents();
  // The tools program's end of the session, as the run first lets the loop run.
  QTimer::singleShot(0, form.data(), [&] {
    // Both calls arrive while the marking command is still on the stack, so the window may be
    // closed and cancelled here but its deletion has to wait.
    form->close();
    form->deleteLater();
  });
  form->MarkAllMailAsRead1Click();
  ASSERT_TRUE(form) << "not freed under the run";
  EXPECT_EQ(kyMarkMailRcvdCount(1), 1) << "cancelled before its first message: only the displayed one is marked";
  // Deferred deletions are normally carried out by a running event loop, and the test has none at
  // this point, so they are delivered by hand.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(form) << "freed once the command returned";
  EXPECT_EQ(TagFile("rm1.tag").size(), 1u);
}

}  // namespace
}  // namespace dlgtest

// The mail reader's window over a host server in this process: opening at the
// first unread message, the pointer, mail to the user marked received with its
// receipt, the moves, deletion, the conference kinds, and what closing writes.
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QTest>
#include <unistd.h>

#include "libs/acctdlgs/logintyp.h"
#include "tools/msgtext/msggrid.h"
#include "tools/readmail.h"
#include "tools/userini.h"
#include "tools/tests/dialogs/harness.h"

namespace dlgtest {
namespace {

// Posts messages to the host, opens the mail reader's window on them and checks both what the
// window shows and what the host and the user's files hold afterwards. LastConference and the
// panel options are set before show(), because showing the window opens the conference and moves
// to a message at once. From there the tests call the click handlers in sequence, so each step
// starts from the message the step before left on display. Steps that ask something have their own
// GuiSeams with the answers.
class ReaderWindow : public DialogTest {
 protected:
  std::string SeedJson(const std::string& dir) override {
    std::string s = Seed(dir);
    // Conference 1 an echo, 2 netmail, 4 an Internet conference.
    auto set = [&s](int n, const std::string& extra) {
      // The comma is part of the key, so number 1 does not match 13. A key that is not in the seed
      // would make replace throw.
      const std::string key = "{\"number\": " + std::to_string(n) + ", ";
      s.replace(s.find(key), key.size(), key + extra);
    };
    set(2, "\"mail_type\": 3, ");
    set(4, "\"mail_type\": 4, ");
    return s;
  }
  void SetUp() override {
    DialogTest::SetUp();
    // The tests name files such as admin.ini and Users/JoReader/user.ini by relative paths, so the
    // working directory has to be the test's own.
    WorkInTestDir();
  }
  TLoginData Login() {
    TLoginData l{};
    l.UserNameRec = EditorOptions.UserName;
    l.UserRec = EditorOptions.UserRecord;
    return l;
  }
  TMsgHeader Read(int32_t conf, int32_t id) {
    TMsgHeader h{};
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(GetMessageById(conf, id, &h), 1);
    return h;
  }
};

TEST_F(ReaderWindow, ReadsMovesMarksAndDeletes) {
  kztest::GuiSeams seams("reader", "Yes");
  std::vector<int32_t> ids;
  ids.push_back(PostText(1, "Al Other", "All", "First", "Seen already\r"));
  ids.push_back(PostText(1, "Al Other", "All", "Hello",
                         "\x01MSGID: 1:2/3 0001\rHi all :-) and :-( see http://example.org/a%41\r"
                         "> quoted\r--- \r * Origin: Somewhere (1:2/3)\rSEEN-BY: 2/3\r\x01PATH: 2/3\r"));
  ids.push_back(PostText(1, "Al Other", kReaderName, "For you", "Please answer.\r",
                         [](TMsgHeader& h) { h.ReceiptRequested = 1; }));
  ids.push_back(PostText(1, kReaderName, "Al Other", "Re: Hello", "\x01REPLY: 1:2/3 0001\rAnswer\r",
                         [&](TMsgHeader& h) {
                           // The reply is linked twice: the REPLY line above serves the thread
                           // commands, Reference serves the Ref: label. Both lead to ids[1], which
                           // must be posted before.
                           h.Reference = ids[1];
                           h.From.UserId = kReader;
                         }));
  // With ids[0] as the last one read, the window has to open at ids[1].
  ASSERT_EQ(SetUserLastRead(kReader, 1, ids[0]), 1);

  TReadMailForm form(Login(), nullptr);
  ASSERT_FALSE(form.CreationFailed());
  EditorOptions.LastConference = 1;
  EditorOptions.MsgPanel = EditorOptions.ToolPanel = EditorOptions.StatusPanel = true;
  EditorOptions.Emoticons = true;
  form.show();
  QApplication::processEvents();
  EXPECT_EQ(form.windowTitle(), "Conference #1 : Conference 1");
  EXPECT_EQ(form.Model().Current().MessageId, ids[1]) << "the first unread message";
  // Opening alone has moved the pointer from ids[0] to ids[1].
  EXPECT_EQ(GetUserLastRead(kReader, 1), ids[1]);
  EXPECT_EQ(form.StatusBar->PanelText(SP_NEWMAIL), "NM");
  const auto& rows = form.mgrid->Model()->Lines();
  ASSERT_FALSE(rows.empty());
  // SEEN-BY and PATH follow the Origin line in the text, so Origin comes last only while they are
  // hidden.
  EXPECT_EQ(rows.back(), " * Origin: Somewhere (1:2/3)") << "control and SEEN-BY lines hidden";
  Shot(&form, "reader_echomail");
  form.pmiViewFidoControlLinesClick();
  EXPECT_EQ(form.mgrid->Model()->Lines().front(), "\x01MSGID: 1:2/3 0001");
  Shot(&form, "reader_echomail_kludges");
  // The command is a toggle; this second call hides the lines again for the steps below.
  form.pmiViewFidoControlLinesClick();

  // The thread: forward to the reply by its MSGID, back by its REPLY.
  form.pmiNextReplyThreadClick();
  // The thread skips ids[2], which lies between the two but belongs to neither.
  EXPECT_EQ(form.Model().Current().MessageId, ids[3]);
  form.pmiPrevReplyThreadClick();
  EXPECT_EQ(form.Model().Current().MessageId, ids[1]);

  // The message to the user: red, a beep, "DM", marked received, a receipt posted.
  form.bNextMsgClick();
  ASSERT_EQ(form.Model().Current().MessageId, ids[2]);
  EXPECT_EQ(form.lToWhom->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  EXPECT_EQ(form.StatusBar->PanelText(SP_NEWMAIL), "DM");
  // The beep is in the log of the seam that spans the whole test.
  EXPECT_NE(seams.Log().find("(beep)"), std::string::npos);
  Shot(&form, "reader_direct");
  EXPECT_NE(Read(1, ids[2]).Received, 0);
  TMsgHeader receipt{};
  // The receipt is the newest message of the conference, so the highest number finds it. It is
  // private mail to Al Other and is therefore read with the system's rights.
  AsSystem([&] { ASSERT_EQ(GetMessageById(1, GetMsgIdFromNumber(1, GetHighMessageNumber(1)), &receipt), 1); });
  EXPECT_STREQ(receipt.Subject, "Return Receipt");
  EXPECT_STREQ(receipt.From.Name, "Vantorim Ravelo Mail Room");
  EXPECT_STREQ(receipt.To.Name, "Al Other");
  EXPECT_EQ(receipt.Reference, ids[2]);
  EXPECT_NE(receipt.Private, 0);

  // Ref: and Up: come back.
  form.bNextMsgClick();
  ASSERT_EQ(form.Model().Current().MessageId, ids[3]);
  form.lRefNumClick();
  EXPECT_EQ(form.Model().Current().MessageId, ids[1]);
  // Following the reference remembers where the reader came from: message 4, the reply, is what
  // Up: goes back to.
  EXPECT_EQ(form.lupRefNum->text(), "Up: 4");
  form.lupRefNumClick();
  EXPECT_EQ(form.Model().Current().MessageId, ids[3]);
  form.bPrevMsgClick();
  EXPECT_EQ(form.StatusBar->PanelText(SP_NEWMAIL), "") << "received now, and shown before";
  // The thread command and the moves above had already reached ids[3], and going back to ids[2]
  // does not lower the pointer.
  EXPECT_EQ(GetUserLastRead(kReader, 1), ids[3]) << "reading back keeps the highest read";

  // "Go to Message #" answered "abc" changes nothing.
  {
    kztest::GuiSeams answers("reader", "OK=abc");
    form.miGotoMessageClick();
    EXPECT_EQ(form.Model().Current().MessageId, ids[2]);
  }

  // Killing the last message the user sees shows the one before and sets the
  // pointer to it.
  form.bNextMsgClick();
  ASSERT_EQ(form.Model().Current().MessageId, ids[3]);
  {
    kztest::GuiSeams answers("reader", "Yes");
    form.Delete1Click();
    EXPECT_NE(answers.Log().find("Delete Current Message?"), std::string::npos) << answers.Log();
  }
  TMsgHeader gone{};
  EXPECT_EQ(GetMessageById(1, ids[3], &gone), 0) << "deleted in the host";
  EXPECT_EQ(form.Model().Current().MessageId, ids[2]);
  // Here the pointer does go down, from the deleted ids[3] to ids[2]. The receipt has a higher
  // number but is not shown to this user.
  EXPECT_EQ(GetUserLastRead(kReader, 1), ids[2]);

  // Header panel hidden: the header comes into the text as Ctrl-B lines.
  form.miViewMsgHeaderPanelClick();
  // The literal is in two parts because F is a hex digit: written together, \x02F would be read as
  // one longer escape.
  EXPECT_EQ(form.mgrid->Model()->Lines().at(1).rfind("\x02" "From: ", 0), 0u);
  Shot(&form, "reader_header_hidden");
  form.miViewMsgHeaderPanelClick();

  // "+" and "-" anywhere in the window.
  const int32_t before = form.Model().Current().MessageNumber;
  // One key goes to the text grid and the other to a button, so the result does not depend on
  // which control has the focus.
  QTest::keyClick(form.mgrid, '-');
  EXPECT_EQ(form.Model().Current().MessageNumber, before - 1);
  QTest::keyClick(form.bNextMsg, '+');
  EXPECT_EQ(form.Model().Current().MessageNumber, before);
  // The quick kill is enabled exactly as "&Kill Message".
  form.PopupMenu2Popup();
  EXPECT_EQ(form.pmiQuickKillMessage->isEnabled(), form.Delete1->isEnabled());
  // A click on the header panel toggles the window's font between 10 and 8 points.
  QFont f = form.font();
  // A fixed start of 10 points, so that the toggle does not depend on the platform's default font.
  f.setPointSize(10);
  form.setFont(f);
  form.MsgHeaderPanelClick();
  EXPECT_EQ(form.font().pointSize(), 8);
  form.MsgHeaderPanelClick();
  EXPECT_EQ(form.font().pointSize(), 10);

  form.close();
  EXPECT_EQ(form.Model().ActivityText(), "");
  form.SaveTagLists();
  // The tag file consists of 12-byte records, so its size must divide evenly; an empty file passes
  // as well.
  EXPECT_EQ(std::filesystem::file_size("Users/JoReader/rm1.tag") % 12, 0u);
  EXPECT_TRUE(std::filesystem::exists("Users/JoReader/BOOKMARK.TAG"));
  EXPECT_TRUE(std::filesystem::exists("Users/JoReader/MUSTREP.TAG"));
  EXPECT_TRUE(std::filesystem::exists("Users/JoReader/user.ini"));
}

TEST_F(ReaderWindow, NetmailAndInternetConferences) {
  kztest::GuiSeams seams("reader", "");
  PostText(2, "Al Other", kReaderName, "Netmail", "Direct words\r", [](TMsgHeader& h) {
    // The last part, the point, is 0 in both addresses and is left out of the text: 2:250/10.
    h.FtnOrig = THostFtnAddr{2, 250, 10, 0};
    h.FtnDest = THostFtnAddr{2, 250, 1, 0};
  });
  // The mail's own header stands at the top of the text up to the empty line. The line that starts
  // with blanks continues Received and must share its fate.
  PostText(4, "Al Other", "All", "Internet",
           "From: al@example.org\rTo: list@example.org\rReceived: by relay\r  continued\r"
           "Message-ID: <1@example.org>\r\rBody of the mail\r");
  // The flag 0 hides the Received lines while InetFilterOn is set.
  kztest::WriteFile("admin.ini", "[InternetHeaderFilters]\nReceived=0\n");
  TReadMailForm form(Login(), nullptr);
  EditorOptions.LastConference = 2;
  EditorOptions.MsgPanel = EditorOptions.ToolPanel = EditorOptions.StatusPanel = true;
  EditorOptions.InetFilterOn = true;
  form.show();
  QApplication::processEvents();
  EXPECT_EQ(form.lFromWhom->text(), "Al Other (2:250/10)");
  EXPECT_EQ(form.lToWhom->text(), "Jo Reader (2:250/1)");
  Shot(&form, "reader_netmail");
  EditorOptions.LastConference = 4;
  // The command goes by LastConference, so the open window changes to conference 4.
  form.miGotoHighestReadClick();
  const auto& rows = form.mgrid->Model()->Lines();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), std::string("Received: by relay")), 0) << "filtered";
  EXPECT_EQ(std::count(rows.begin(), rows.end(), std::string("  continued")), 0) << "with its continuation";
  EXPECT_EQ(form.Model().Text().InetMessageId, "<1@example.org>");
  Shot(&form, "reader_internet");

  // The conference's own options go to the user's user.ini.
  {
    // Fills two fields of the dialog before OK; the \n in the signature becomes a line break,
    // which the file gives back as \r\n.
    kztest::GuiSeams answers("reader", "OK", "eReplyFrom=Jo R.;MemoSignature=Jo\\nReader");
    form.miConferenceOptionsClick();
    EXPECT_NE(answers.Log().find("Conference Options"), std::string::npos) << answers.Log();
  }
  TUserConfInfo info;
  // 0 means success here, unlike the message calls, which return 1.
  ASSERT_EQ(ReadUserConfInfo("Users/JoReader/user.ini", 4, info), 0);
  EXPECT_EQ(info.ReplyName, "Jo R.");
  EXPECT_EQ(info.Signature, "Jo\r\nReader");
  form.close();
}

}  // namespace
}  // namespace dlgtest

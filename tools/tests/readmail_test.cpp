// The mail reader without its window, over a host in memory: opening a conference
// at the first unread message, the last-read pointer, received marks and return
// receipts, the command states, the flag words, the text export, the moves and
// deletion, and the user's directories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/datelib.h"
#include "platform/clock.h"
#include "tests/support/kztest.h"
#include "tools/tests/readmailfake.h"
#include "tools/readmailmodel.h"

namespace {

using readtest::FakeHost;
using readtest::FakeUi;

// Drives the reader's model with no window or server. The Reader fixture signs John in and sets up
// conferences 0 and 1, then a test fills the fake host, calls the model's commands and compares
// the header, menu states, panels, stored last-read pointer and logged lines. The last-read
// pointer has to be stored before OpenConference, because that call picks the message to show from
// it. Two derived fixtures add a message with control lines for the export and thread tests, and a
// temporary working directory for the tests that create files.
constexpr int32_t kJohn = 7;

// Holds the operator's settings, the host and the operator's side that a test manipulates
// directly. GoogleTest builds a new fixture for each test, so messages, pointers and log lines do
// not carry over.
class Reader : public ::testing::Test {
 protected:
  // Runs after the model has been constructed, so the signed-in user reaches the model through the
  // opts object it was built with, not through a constructor value.
  void SetUp() override {
    readtest::SignInJohn(opts, host, kJohn);
    host.AddConf(0, "General");
    host.AddConf(1, "TEST.ECHO");
  }
  // Five messages in conference 1 (numbers 1..5, ids 100..104).
  void FiveMessages() {
    // The mail is addressed to All, so opening or stepping through it sets off no received marks
    // or receipts and adds no beeps to the log.
    for (int i = 1; i <= 5; ++i) host.Post(1, "Ann Author", "All", "Topic " + std::to_string(i));
  }
  int32_t Pointer(int32_t conf = 1) { return host.GetUserLastRead(kJohn, conf); }
  // An empty log gives an empty string, since back() on an empty vector is undefined.
  std::string LastLog() { return ui.log.empty() ? "" : ui.log.back(); }

  TEditorOptions opts;
  FakeHost host;
  FakeUi ui;
  // Declared last because it is built from host, ui and opts: members are constructed in
  // declaration order and destroyed in reverse, so the three outlive it.
  TReadMailModel model{host, ui, opts};
};

// The host offers the first id above the stored pointer, and with nothing unread the highest
// message is shown. With 102 read and then deleted, the next id is 103, which is number 4. With
// 104 read and deleted nothing is unread, so the new highest, again number 4, opens.
TEST_F(Reader, OpenConferenceStartsAtTheFirstUnreadMessage) {
  struct Case {
    const char* what;
    int32_t lastRead;      // id; 0 never read
    int32_t deleted;       // id removed before opening; 0 none
    int32_t reportHigh;    // -1: as stored
    int32_t wantNumber;
  } cases[] = {
      {"never read: the first", 0, 0, -1, 1},
      {"read to 2: the third", 101, 0, -1, 3},
      {"all read: the highest", 104, 0, -1, 5},
      {"last read deleted: the one after it", 102, 102, -1, 4},
      {"highest deleted after reading it: the new highest", 104, 104, -1, 4},
      {"target above the host's high number is lowered", 101, 0, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.msgs[1].clear();
    // Restarting the ids along with the emptied conference gives each case the ids 100 to 104 that
    // the table refers to.
    host.nextId = 100;
    FiveMessages();
    if (c.deleted) host.Erase(1, c.deleted);
    host.lastRead[{kJohn, 1}] = c.lastRead;
    host.reportHigh = c.reportHigh;
    // A new model for each case keeps the highest message read in one case from influencing the
    // pointer in the next.
    TReadMailModel m(host, ui, opts);
    m.OpenConference();
    EXPECT_EQ(m.Current().MessageNumber, c.wantNumber);
    EXPECT_EQ(m.Caption(), "Conference #1 : TEST.ECHO");
    // Showing a message also stores it: a user who never read anything has pointer 100 after
    // opening. In the case with 104 deleted the pointer even drops from 104 to 103.
    EXPECT_EQ(Pointer(), m.Current().MessageId);
    EXPECT_TRUE(m.Menus().Next && m.Menus().Prev && m.Menus().Reply && m.Menus().List);
  }
}

// Conference 1 is opened first so that there is a filled header to clear. Without it, a model that
// left old contents standing would pass as well.
TEST_F(Reader, EmptyConferenceClearsTheHeaderAndNavigation) {
  host.AddConf(3, "Empty");
  host.Post(1, "A", "B", "x");
  opts.LastConference = 1;
  model.OpenConference();
  ASSERT_FALSE(model.Header().MsgNum.empty());
  opts.LastConference = 3;
  model.OpenConference();
  EXPECT_EQ(model.Caption(), "Conference 3 : Empty");
  EXPECT_TRUE(model.Header().MsgNum.empty());
  EXPECT_TRUE(model.Header().FromWhom.empty());
  EXPECT_TRUE(model.Text().Lines.empty());
  EXPECT_FALSE(model.Menus().Next || model.Menus().Prev || model.Menus().Reply || model.Menus().List);
}

// Conference 9 was never added, so the host refuses its description. The operator sees the error,
// and the fallback is written back to opts.LastConference, not just used for this opening.
TEST_F(Reader, MissingLastConferenceFallsBackToConferenceZero) {
  host.Post(0, "A", "B", "in general");
  opts.LastConference = 9;
  model.OpenConference();
  EXPECT_EQ(ui.log.at(0), "host: Can Not Join Conference # 9 (" + std::to_string(0x20000007) + ")");
  EXPECT_EQ(opts.LastConference, 0);
  EXPECT_EQ(model.ConferenceNumber(), 0);
  EXPECT_EQ(model.Header().Subject, "in general");
}

// Pointer 101 opens number 3 and two steps forward store id 104. Three steps back show number 2
// while 104 stays stored. With FollowLast on, one more step back shows number 1 and stores its id,
// 100, although that is lower.
TEST_F(Reader, LastReadPointerKeepsTheHighestReadUnlessFollowLast) {
  FiveMessages();
  host.lastRead[{kJohn, 1}] = 101;  // opens at 3
  model.OpenConference();
  model.NextMessage();
  model.NextMessage();
  EXPECT_EQ(model.Current().MessageNumber, 5);
  model.PrevMessage();
  model.PrevMessage();
  model.PrevMessage();
  EXPECT_EQ(model.Current().MessageNumber, 2);
  EXPECT_EQ(Pointer(), 104) << "reading back never lowers the pointer";
  EXPECT_EQ(model.HighestRead().MessageNumber, 5);

  opts.FollowLast = true;
  model.PrevMessage();
  EXPECT_EQ(Pointer(), 100) << "FollowLast: the pointer follows the message shown";
}

TEST_F(Reader, NoMoreMailBeepsAndKeepsTheMessage) {
  FiveMessages();
  host.lastRead[{kJohn, 1}] = 104;
  model.OpenConference();
  model.NextMessage();
  EXPECT_EQ(model.Current().MessageNumber, 5);
  EXPECT_EQ(LastLog(), "(beep)");
}

TEST_F(Reader, MailToTheUserIsMarkedReceivedWithAReceiptUnlessSnooping) {
  plat::SetFakeTime(plat::ParseIsoTime("2001-03-05T14:07:00"));
  host.Post(1, "Ann Author", "JOHN SMITH", "Meeting", "Hi\r", 3, kJohn);
  host.msgs[1][0].h.ReceiptRequested = 1;
  host.msgs[1][0].h.From.UserId = 3;
  // Snooping has to come first: the normal pass marks the message received, after which there
  // would be no beep or mark left to compare. The one message opens in both passes, as first
  // unread or as highest.
  for (bool snoop : {true, false}) {
    SCOPED_TRACE(snoop ? "snoop" : "normal");
    opts.SnoopMode = snoop;
    ui.log.clear();
    model.OpenConference();
    EXPECT_TRUE(model.Header().ToUser) << "the addressee compares without case";
    EXPECT_EQ(model.Panels()[SP_NEWMAIL], "DM");
    EXPECT_EQ(model.Panels()[SP_SNOOP], snoop ? "SNOOP" : "");
    EXPECT_EQ(ui.log, std::vector<std::string>{"(beep)"});
    if (snoop) {
      EXPECT_TRUE(host.marked.empty());
      EXPECT_TRUE(host.added.empty());
    }
  }
  // Checked after both passes, so the single mark and the single receipt come from the normal pass
  // alone.
  ASSERT_EQ(host.marked, std::vector<int32_t>{100});
  ASSERT_EQ(host.added.size(), 1u);
  const TMsgHeader& r = host.added[0].h;
  EXPECT_EQ(r.Conference, 1);
  EXPECT_STREQ(r.From.Name, "Vantorim Ravelo Mail Room");
  EXPECT_EQ(r.From.UserId, 0);
  EXPECT_STREQ(r.To.Name, "Ann Author");
  EXPECT_EQ(r.To.UserId, 3);
  EXPECT_STREQ(r.Subject, "Return Receipt");
  EXPECT_EQ(r.Private, -1);
  // The receipt refers to the original by its id, 100, and not by its number, which is 1.
  EXPECT_EQ(r.Reference, 100);
  EXPECT_EQ(r.MessageTime, 0u);
  // The fixed clock makes this text predictable: 14:07 on the faked day is written as 02:07 PM.
  EXPECT_EQ(host.added[0].text,
            "Your message to JOHN SMITH, regarding \"Meeting\"\nwas read on Monday, March 5, 2001 at 02:07 PM\n");
  // Shown again: received now, so no beep, no second mark and no second receipt.
  ui.log.clear();
  model.OpenConference();
  EXPECT_TRUE(ui.log.empty());
  EXPECT_EQ(host.added.size(), 1u);
  // The fake time is kept outside the fixture, so it is taken back here for the tests that run
  // afterwards in the same process.
  plat::SetFakeTime(std::nullopt);
}

// The two conferences differ in bit 4 of their object's flags: 16 for object 55 and 20 for object
// 56. That bit decides once the session has a node. Conference 8 has no description, which counts
// as a refusal.
TEST_F(Reader, CanPostInConference) {
  host.AddConf(2, "Closed", 1, 55);
  host.AddConf(4, "Open", 1, 56);
  host.objectFlags[55] = 16;
  host.objectFlags[56] = 4 | 16;
  EXPECT_TRUE(model.CanPostInConference(2)) << "no node: any conference";
  host.node = 3;
  EXPECT_FALSE(model.CanPostInConference(2));
  EXPECT_TRUE(model.CanPostInConference(4));
  EXPECT_FALSE(model.CanPostInConference(8)) << "a conference the host does not describe";
}

TEST_F(Reader, FindUnreadDirectMailWalksTheChain) {
  // 100 to All (first unread), then mail to John: 101 received, 102 not, 103
  // received, 104 not, 105 not but its link points back.
  host.Post(1, "A", "All", "s");
  for (int i = 0; i < 5; ++i) host.Post(1, "A", "John Smith", "s", "x\r", 0, kJohn);
  host.Find(1, 101)->h.Received = 1;
  host.Find(1, 103)->h.Received = 1;
  // Without this the link of 104 would be 105. Pointing it back to 102 makes a loop that a walk
  // must notice, or it would never end.
  host.linkOverride[104] = 102;
  model.OpenConference();  // the pointer moves to 100 (first unread shown)
  host.lastRead[{kJohn, 1}] = 0;
  EXPECT_EQ(model.FindUnreadDirectMail(true), 0) << "the first link (101) is received";
  // The walk goes 101, 102, 103, 104 and stops at the link to the lower id 102. Of the unreceived
  // 102 and 104 the later one is returned, and 105 is not reached.
  EXPECT_EQ(model.FindUnreadDirectMail(false), 104) << "the last unreceived before the link back";
  host.Find(1, 101)->h.Received = 0;
  EXPECT_EQ(model.FindUnreadDirectMail(true), 101);
  host.linkOverride.clear();
  EXPECT_EQ(model.FindUnreadDirectMail(false), 105);
}

// A click takes its key from the message on display, and the message found then decides which
// older keys stay. Going from 1 to 2 keeps ANN; going on to 3, from Dora with the subject Other,
// drops both ANN and PLANS and leaves BOB.
TEST_F(Reader, RetrieveKeepsOnlyTheSameFieldKeysThatStillFit) {
  host.Post(1, "Ann", "Bob", "Re: Plans for May");
  host.Post(1, "Ann", "Carl", "Plans");
  host.Post(1, "Dora", "Bob", "Other");
  model.OpenConference();
  ASSERT_EQ(model.Current().MessageNumber, 1);
  model.SameFieldClick(kSameFrom, false, true);  // Ann, forward: message 2
  EXPECT_EQ(model.Current().MessageNumber, 2);
  EXPECT_EQ(model.SameKeys()[kSameFrom], "ANN");
  // The key from message 2 only has to occur in the other subject: PLANS is found in "Re: Plans
  // for May" once the prefix is stripped and the case folded.
  model.SameFieldClick(kSameSubject, true, false);  // "PLANS" back: message 1
  EXPECT_EQ(model.Current().MessageNumber, 1);
  EXPECT_EQ(model.SameKeys()[kSameSubject], "PLANS") << "RE: and case do not matter";
  EXPECT_EQ(model.SameKeys()[kSameFrom], "ANN");
  model.SameFieldClick(kSameTo, false, true);  // Bob forward: message 3 (Dora, "Other")
  EXPECT_EQ(model.Current().MessageNumber, 3);
  EXPECT_EQ(model.SameKeys()[kSameTo], "BOB");
  EXPECT_EQ(model.SameKeys()[kSameFrom], "") << "Dora is not Ann";
  EXPECT_EQ(model.SameKeys()[kSameSubject], "") << "Other holds no PLANS";
  // The fake adds one when the wait cursor goes on and subtracts one when it goes off, so zero
  // means each search switched it off again.
  EXPECT_EQ(ui.waits, 0);
}

// Repeated clicks go on with the same author, from 1 to 3 to 5. The plain step to 4 drops the key,
// so the next click takes its author from message 4 and finds Bob's message 2.
TEST_F(Reader, StickyAuthorKeyUntilNext) {
  host.Post(1, "Ann", "All", "a");   // 1
  host.Post(1, "Bob", "All", "b");   // 2
  host.Post(1, "Ann", "All", "c");   // 3
  host.Post(1, "Bob", "All", "d");   // 4
  host.Post(1, "Ann", "All", "e");   // 5
  model.OpenConference();
  model.SameFieldClick(kSameFrom, false, true);
  EXPECT_EQ(model.Current().MessageNumber, 3);
  model.SameFieldClick(kSameFrom, false, true);
  EXPECT_EQ(model.Current().MessageNumber, 5);
  model.SameFieldClick(kSameFrom, false, true);
  EXPECT_EQ(LastLog(), "(beep)") << "no later message by Ann";
  EXPECT_EQ(model.Current().MessageNumber, 5);
  model.PrevMessage();  // Bob's message 4; Prev clears the key
  EXPECT_EQ(model.SameKeys()[kSameFrom], "");
  model.SameFieldClick(kSameFrom, true, false);  // now Bob's, backward
  EXPECT_EQ(model.Current().MessageNumber, 2);
  model.SameFieldClick(kSameFrom, true, true);  // both buttons: nothing
  EXPECT_EQ(model.Current().MessageNumber, 2);
}

// The message is from user 3 to user 4. An author may edit and delete, an addressee may delete but
// not edit, and the sysop setting by itself opens the user information without granting either of
// the other two.
TEST_F(Reader, CommandStatesFollowRightsAndAuthorship) {
  host.Post(1, "Ann", "Bob", "x", "t\r", 3, 4);
  struct Case {
    const char* what;
    int32_t user;
    bool editAny, sysop;
    bool edit, kill, userInfo;
  } cases[] = {
      {"stranger", 9, false, false, false, false, false},
      {"author", 3, false, false, true, true, false},
      {"addressee", 4, false, false, false, true, false},
      {"right 0x100000B", 9, true, false, true, true, false},
      {"sysop", 9, false, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    opts.UserName.UserId = c.user;
    opts.EditAny = c.editAny;
    opts.Sysop = c.sysop;
    model.OpenConference();
    EXPECT_EQ(model.Menus().EditMessage, c.edit);
    EXPECT_EQ(model.Menus().KillMessage, c.kill);
    EXPECT_EQ(model.Menus().UserInformation, c.userInfo);
  }
  // A message without id (an emptied header) allows none of them.
  opts.EditAny = opts.Sysop = true;
  TMsgHeader none{};
  // The model gives out its current header as const, so the cast is the way to empty it in place
  // before DisplayMessage works out the states again.
  const_cast<TMsgHeader&>(model.Current()) = none;
  model.DisplayMessage();
  EXPECT_FALSE(model.Menus().EditMessage || model.Menus().KillMessage || model.Menus().UserInformation);
}

TEST(ReaderFlags, EveryFlagInBothSpellings) {
  struct Case {
    // A row with a member pointer sets that field of the header to -1. A row with a null pointer
    // tests a bit of FidoFlags instead.
    int32_t TMsgHeader::*field;
    int32_t bit;
    const char *panel, *text;
  } cases[] = {
      {&TMsgHeader::Private, 0, "PRIVATE", "Pvt "},  {&TMsgHeader::Received, 0, "Rcvd", "Rvd "},
      {&TMsgHeader::Deleted, 0, "Del", ""},          {&TMsgHeader::ReceiptRequested, 0, "Rcq", "Rcq "},
      {&TMsgHeader::Tagged, 0, "Tag", ""},           {nullptr, 2048, "Sent", "Snt "},
      {nullptr, 1024, "Crash", "Cra "},              {nullptr, 2, "Imm", "Imm "},
      {nullptr, 1, "Hold", "Hld "},                  {nullptr, 4, "Direct", "Dir "},
      {nullptr, 8, "Imp", "Imp "},                   {nullptr, 16, "K/S", "K/S "},
      {nullptr, 32, "K/F", "K/F "},                  {nullptr, 64, "Loc", "Loc "},
      {nullptr, 256, "Fat", "Fat "},                 {nullptr, 128, "Frq", "Frq "},
      {nullptr, 4096, "Fwd", "Fwd "},                {nullptr, 8192, "Orp", "Orp "},
      {nullptr, 16384, "K/T", "K/T "},
  };
  std::string allPanel, allText;
  // Collects the flags of all rows, so the combined check below also fixes the order of the words
  // and not just their spelling.
  TMsgHeader all{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.panel);
    TMsgHeader h{};
    // The comma operator keeps both assignments under the one if. Splitting them into two
    // statements without braces would use a null member pointer in the FidoFlags rows.
    if (c.field) h.*c.field = -1, all.*c.field = -1;
    h.FidoFlags = c.bit;
    all.FidoFlags |= c.bit;
    EXPECT_EQ(MessageFlagWords(h, false), c.panel);
    EXPECT_EQ(MessageFlagWords(h, true), c.text);
    allPanel += std::string(c.panel) + " ";
    allText += c.text;
  }
  // The panel words are joined by single blanks, so the last blank collected is cut off. In the
  // text spelling each word brings its own trailing blank, and Del and Tag add nothing.
  EXPECT_EQ(MessageFlagWords(all, false), allPanel.substr(0, allPanel.size() - 1)) << "in the table's order";
  EXPECT_EQ(MessageFlagWords(all, true), allText);
  EXPECT_EQ(MessageFlagWords(TMsgHeader{}, false), "");
}

// Prefixes are removed repeatedly, together with the blanks after them, but only at the start of
// the string and only in capitals. A subject that is nothing but a prefix becomes empty.
TEST(ReaderStrip, ReplyPrefixes) {
  EXPECT_EQ(StripReplyPrefix("RE: RE:  x"), "x");
  EXPECT_EQ(StripReplyPrefix("RE:RE:x y"), "x y");
  EXPECT_EQ(StripReplyPrefix("x RE: y"), "x RE: y");
  EXPECT_EQ(StripReplyPrefix("Re: x"), "Re: x") << "the caller upper-cases";
  EXPECT_EQ(StripReplyPrefix("RE:"), "");
}

// Adds message 100 by Ann and message 101 by John that refers to it. The pointer is left at 100,
// so opening the conference shows John's message as number 2.
class ReaderExport : public Reader {
 protected:
  void SetUp() override {
    Reader::SetUp();
    host.Post(1, "Ann Author", "Bob", "Original");
    int32_t id = host.Post(1, "John Smith", "Ann Author", "Re: Original",
                           "\x01MSGID: 1:2/3 abcd\rBody line   \r\r\x01PATH: 1/2\rEnd\r", kJohn, 3);
    auto& h = host.Find(1, id)->h;
    h.Reference = 100;
    h.Private = -1;
    h.FidoFlags = 2048 | 1;
    std::strncpy(h.Attachment, "notes.txt", sizeof h.Attachment);
    h.FtnOrig = THostFtnAddr{1, 2, 3, 0};
    h.FtnDest = THostFtnAddr{1, 2, 4, 5};
    host.lastRead[{kJohn, 1}] = 100;
  }
  kztest::TempDir dir;
};

// With both arguments true the file has the header and the control lines, with byte 1 written as
// an at sign. With both false the body alone remains. Blanks at the end of a line are dropped, a
// bare CR becomes CR LF, and the empty line in the middle survives.
TEST_F(ReaderExport, WrittenTextWithAndWithoutHeader) {
  // Fixes the time zone for the whole test, so the date the test formats and the one the model
  // writes are made under the same rules.
  kztest::TzGuard tz("UTC");
  opts.ShowKludges = true;
  model.OpenConference();
  ASSERT_EQ(model.Current().MessageNumber, 2);
  std::string date = FormatFileTime("dd mmm yyyy,  hh:mma/p", model.Current().MessageTime);
  // The second column starts at 50.
  std::string header = "FORUM:   (1) TEST.ECHO" + std::string(28, ' ') + "MSG#: 2 REF#: 1\r\n"
                       "FROM:    John Smith                               DATE: " + date + "\r\n"
                       "TO:      Ann Author                               Pvt Snt Hld\r\n"
                       "SUBJECT: Re: Original\r\n"
                       "ATTACH: notes.txt\r\n"
                       "\r\n";
  ASSERT_TRUE(model.WriteMessageText(dir / "a.txt", true, true));
  EXPECT_EQ(kztest::ReadFile(dir / "a.txt"),
            header + "@MSGID: 1:2/3 abcd\r\nBody line\r\n\r\n@PATH: 1/2\r\nEnd\r\n");
  ASSERT_TRUE(model.WriteMessageText(dir / "b.txt", false, false));
  EXPECT_EQ(kztest::ReadFile(dir / "b.txt"), "Body line\r\n\r\nEnd\r\n");

  // Netmail names carry their addresses.
  host.confs[1].MailType = 3;
  model.OpenConference();
  ASSERT_TRUE(model.WriteMessageText(dir / "c.txt", true, false));
  std::string c = kztest::ReadFile(dir / "c.txt");
  EXPECT_NE(c.find("FROM:    John Smith (1:2/3)                       DATE: "), std::string::npos) << c;
  EXPECT_NE(c.find("TO:      Ann Author (1:2/4.5)                     Pvt"), std::string::npos) << c;
  EXPECT_EQ(model.Header().FromWhom, "John Smith (1:2/3)");
}

// User 9 neither wrote nor received the message. The refusal has to come before the file is
// opened, or an empty x.txt would be left behind. EditAny lifts it.
TEST_F(ReaderExport, AnotherUsersMessageIsNotExported) {
  model.OpenConference();
  opts.UserName.UserId = 9;
  ASSERT_FALSE(model.WriteMessageText(dir / "x.txt", true, true));
  EXPECT_EQ(ui.log, (std::vector<std::string>{"(beep)", "No Access to Edit Mail"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "x.txt"));
  opts.EditAny = true;
  EXPECT_TRUE(model.WriteMessageText(dir / "x.txt", true, true));
}

TEST_F(ReaderExport, HeaderPanelTextsAndDateFormatFallback) {
  model.OpenConference();
  EXPECT_EQ(model.Header().MsgNum, "2 of 2");
  EXPECT_EQ(model.Header().RefNum, "Ref: 1");
  EXPECT_EQ(model.Header().Subject, "Re: Original");
  EXPECT_EQ(model.Panels()[SP_INFO], "PRIVATE Sent Hold");
  EXPECT_EQ(model.Panels()[SP_ATTACH], "notes.txt");
  EXPECT_TRUE(model.AttachVisible());
  // A quote that is never closed makes the format unusable. DisplayMessage then replaces the
  // setting itself with the default, so later messages do not meet the bad format again.
  opts.DateFormat = "dd \"unclosed";
  model.DisplayMessage();
  EXPECT_EQ(opts.DateFormat, kDefaultDateFormat);
  EXPECT_EQ(model.Header().Date, FormatFileTime(kDefaultDateFormat, model.Current().MessageTime));
}

// Following the reference from 2 to 1 remembers 2 as the way back, and GotoUpReference returns
// there. The stored reference is an id, so it still names message 100 after the deletion, and the
// lookup is what reports it missing.
TEST_F(ReaderExport, ReferenceAndUpReferenceLeadBack) {
  model.OpenConference();
  ASSERT_EQ(model.Current().MessageNumber, 2);
  model.GotoReference();
  EXPECT_EQ(model.Current().MessageNumber, 1);
  EXPECT_EQ(model.Header().UpRefNum, "Up: 2");
  model.GotoUpReference();
  EXPECT_EQ(model.Current().MessageNumber, 2);
  // Opening a message that does not answer the up-reference clears it.
  model.PrevMessage();
  EXPECT_EQ(model.UpReference(), 0);
  EXPECT_EQ(model.Header().UpRefNum, "");
  ui.log.clear();
  model.GotoUpReference();
  model.GotoReference();  // message 1 has no reference
  EXPECT_EQ(ui.log, (std::vector<std::string>{"(beep)", "(beep)"}));
  // A reference to a deleted message.
  model.NextMessage();
  host.Erase(1, 100);
  model.GotoReference();
  EXPECT_EQ(LastLog(), "Reference Message does not exist");
}

TEST_F(ReaderExport, ReplyThreadsFollowMsgIdAndReply) {
  host.Find(1, 100)->text = "\x01MSGID: 1:2/9 1111\rOriginal text\r";
  // The replaced text is longer than the default one, and the fake's GetText refuses a text longer
  // than the size it is given, so the header's size has to grow with it.
  host.Find(1, 100)->h.MsgSize = int32_t(host.Find(1, 100)->text.size());
  int32_t reply = host.Post(1, "Bob", "Ann", "Re", "\x01REPLY: 1:2/9 1111\rAnswer\r");
  host.lastRead[{kJohn, 1}] = 0;
  model.OpenConference();
  ASSERT_EQ(model.Current().MessageNumber, 1);
  // Message 1 carries the MSGID that message 3 repeats in its REPLY line. The jump therefore
  // passes over message 2, and the way back uses the same pair of lines.
  model.NextReplyThread();
  EXPECT_EQ(model.Current().MessageId, reply);
  model.PrevReplyThread();
  EXPECT_EQ(model.Current().MessageNumber, 1);
  // Message 2 has a MSGID nobody answers; message 3 none at all.
  model.NextMessage();
  ui.log.clear();
  model.NextReplyThread();
  EXPECT_EQ(model.Current().MessageNumber, 2);
  model.NextMessage();
  // Taken after the step to message 3, so the calls made for displaying it do not count against
  // the thread search.
  int callsBefore = host.calls;
  model.NextReplyThread();
  EXPECT_EQ(host.calls, callsBefore) << "no MSGID: a beep before any host call";
  EXPECT_EQ(ui.log, (std::vector<std::string>{"(beep)", "(beep)"}));
}

// Text that is no number, an empty answer and a cancelled box all leave the display alone without
// a complaint. Number 3 was deleted and is reported. Only the last case moves, so the earlier ones
// can share the same starting number.
TEST_F(Reader, GotoMessageNumber) {
  FiveMessages();
  host.Erase(1, 102);  // number 3
  model.OpenConference();
  int32_t before = model.Current().MessageNumber;
  struct Case {
    const char* answer;
    const char* log;  // last line after the answer; null: nothing besides the input box
    int32_t number;
  } cases[] = {
      {"abc", nullptr, before},
      {"", nullptr, before},
      {"\x18", nullptr, before},
      {"3", "Message #3 does not exist", before},
      {"4", nullptr, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ui.log.clear();
    ui.inputs.push_back(c.answer);
    model.GotoMessage();
    EXPECT_EQ(ui.log.at(0), "input: Goto Conference Message | Message Number: ");
    if (c.log)
      EXPECT_EQ(LastLog(), c.log);
    else
      EXPECT_EQ(ui.log.size(), 1u);
    EXPECT_EQ(model.Current().MessageNumber, c.number);
  }
}

// True goes to the last message and false to the first. Being at the last one already gives a beep
// and no move.
TEST_F(Reader, FirstAndLastByTheRightButton) {
  FiveMessages();
  host.lastRead[{kJohn, 1}] = 101;
  model.OpenConference();
  model.LastOrFirst(true);
  EXPECT_EQ(model.Current().MessageNumber, 5);
  model.LastOrFirst(true);
  EXPECT_EQ(LastLog(), "(beep)");
  model.LastOrFirst(false);
  EXPECT_EQ(model.Current().MessageNumber, 1);
}

TEST_F(Reader, DeletingMovesToANeighbour) {
  FiveMessages();
  opts.EditAny = true;
  host.lastRead[{kJohn, 1}] = 104;
  model.OpenConference();
  ASSERT_EQ(model.Current().MessageNumber, 5);
  // The first question is answered No and the second Yes, so the same command is seen both to keep
  // and to delete message 5.
  ui.yesNo = {false, true};
  model.KillMessage(true);
  EXPECT_EQ(model.Current().MessageNumber, 5) << "answered No";
  model.KillMessage(true);
  EXPECT_EQ(host.Find(1, 104), nullptr);
  EXPECT_EQ(model.Current().MessageNumber, 4);
  // Deleting is an exception to the pointer never going down: 104 no longer exists, so 103 is
  // stored even without FollowLast.
  EXPECT_EQ(Pointer(), 103) << "the pointer follows to the previous message";
  EXPECT_EQ(ui.log, (std::vector<std::string>{"ask: Delete Current Message?", "ask: Delete Current Message?"}));

  // Deleting in the middle shows the next one.
  model.PrevMessage();
  model.PrevMessage();
  // Without the question, number 2 is removed and number 3 takes its place on display. The
  // previous message is used when there is no later one, as with number 5 above.
  model.KillMessage(false);
  EXPECT_EQ(model.Current().MessageNumber, 3);
}

TEST_F(Reader, DeletingTheOnlyMessageLeavesAnEmptyHeader) {
  // John is the addressee, which is enough to delete without EditAny.
  host.Post(1, "Ann", "John Smith", "only", "t\r", 3, kJohn);
  model.OpenConference();
  model.KillMessage(false);
  EXPECT_TRUE(host.msgs[1].empty());
  EXPECT_TRUE(model.Header().MsgNum.empty());
  EXPECT_FALSE(model.Menus().Next);
  EXPECT_FALSE(model.Menus().KillMessage);
  // Nothing on display: a step or a second kill starts from nothing.
  host.Post(0, "Ann", "All", "elsewhere");
  ui.log.clear();
  model.NextMessage();
  model.KillMessage(false);
  EXPECT_EQ(ui.log, (std::vector<std::string>{"(beep)", "(beep)"}));
  EXPECT_TRUE(model.Header().MsgNum.empty());
}

// The state left by conference 1 must not survive opening the empty one. Otherwise a step would
// continue from its last header and show one of its messages under the wrong conference.
TEST_F(Reader, AnEmptyConferenceDoesNotStepInTheOneBefore) {
  FiveMessages();
  host.AddConf(3, "Empty");
  model.OpenConference();
  opts.LastConference = 3;
  model.OpenConference();
  model.NextMessage();
  EXPECT_EQ(LastLog(), "(beep)");
  EXPECT_EQ(model.Current().MessageId, 0);
  EXPECT_TRUE(model.Header().Subject.empty());
}

TEST_F(Reader, DeletingWithoutTheRightIsRefused) {
  host.Post(1, "Ann", "Bob", "x", "t\r", 3, 4);
  model.OpenConference();
  model.KillMessage(false);
  EXPECT_EQ(ui.log, (std::vector<std::string>{"(beep)", "No Access to Delete Mail"}));
  EXPECT_EQ(host.msgs[1].size(), 1u);
}

// The pointer moves to 102 when number 3 opens. Number 4 is then shown by its header, but its text
// cannot be read, so it does not count as read and 102 stays stored.
TEST_F(Reader, TextFetchFailureLeavesThePointer) {
  FiveMessages();
  host.lastRead[{kJohn, 1}] = 101;
  model.OpenConference();
  host.failText = true;
  model.NextMessage();
  EXPECT_EQ(model.Current().MessageNumber, 4);
  EXPECT_EQ(Pointer(), 102);
  EXPECT_EQ(LastLog(), "host: Error in DisplayMessage:GetText\rReading Conf 1 Msg# 4\rRecommend Running QORepair (" +
                           std::to_string(0x20000001) + ")");
  EXPECT_EQ(model.Header().MsgNum, "4 of 5") << "the header panel is filled";
}

TEST_F(Reader, ActivityTextGoesToTheNodeOnlyWhenChanged) {
  FiveMessages();
  host.node = 2;
  model.OpenConference();
  model.NextMessage();
  // Opening and stepping produce the same text, so it is sent once for the two displays.
  EXPECT_EQ(host.activities, std::vector<std::string>{"Reading Mail. Conf# 1"});
  model.SetActivityText("");
  model.RestoreActivityText();
  EXPECT_EQ(host.activities, (std::vector<std::string>{"Reading Mail. Conf# 1", "", ""}));
}

// Blanks, slashes, backslashes and control characters are taken out of the name, so "../etc"
// becomes the single directory name "..etc". A result of "..", nothing at all or a leading dash
// gives no directory. A UserPath in admin.ini replaces the built name and gets a closing slash.
TEST(ReaderUserDir, NamesBecomeOneDirectoryBelowUsers) {
  kztest::TempDir dir;
  std::string admin = dir / "admin.ini";
  kztest::WriteFile(admin, "[Acct:Jane Roe]\nUserPath=/srv/mail/jane\n");
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"John Smith", "Users/JohnSmith/"},
      {"Jane Roe", "/srv/mail/jane/"},
      {"../etc", "Users/..etc/"},
      {"a\\b/c\x01", "Users/abc/"},
      {"..", ""},
      {" / ", ""},
      {"-rf", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReaderUserDir(c.name, admin), c.want) << c.name;
}

// Create works with relative paths and changes process-wide settings. Each test therefore runs
// inside its own temporary directory, and TearDown puts back the working directory, UserPath and
// HeaderFilters for the tests that follow.
class ReaderCreate : public Reader {
 protected:
  void SetUp() override {
    Reader::SetUp();
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    AdminDir.clear();
  }
  void TearDown() override {
    std::filesystem::current_path(old);
    UserPath = "Users/";
    HeaderFilters.clear();
  }
  kztest::TempDir dir;
  std::filesystem::path old;
};

TEST_F(ReaderCreate, DirectoriesFiltersAndMarks) {
  kztest::WriteFile("admin.ini", "[InternetHeaderFilters]\nReceived=0\n");
  ASSERT_TRUE(model.Create());
  EXPECT_EQ(model.UserDir(), "Users/JohnSmith/");
  EXPECT_TRUE(std::filesystem::is_directory("Users/JohnSmith/Hold"));
  EXPECT_EQ(HeaderFilters, std::vector<std::string>{"Received=0"}) << "admin.ini's without the user's own";

  FiveMessages();
  host.lastRead[{kJohn, 1}] = 102;
  model.OpenConference();
  EXPECT_EQ(model.Panels()[SP_NEWMAIL], "NM");
  model.PrevMessage();
  // Steps back to 102 and forward to 103 again, which makes three displays of two different
  // messages.
  model.NextMessage();
  EXPECT_EQ(model.Panels()[SP_NEWMAIL], "") << "only at a message's first display";
  model.SaveTagLists();
  std::string rm = kztest::ReadFile("Users/JohnSmith/rm1.tag");
  // Two records of 12 bytes: 103 was noted once although it was shown twice. The size is asserted
  // because the memcpy below reads 24 bytes whatever the file holds.
  ASSERT_EQ(rm.size(), 24u);
  TagRecord r[2];
  std::memcpy(r, rm.data(), 24);
  EXPECT_EQ(r[0].Number, 1);
  EXPECT_EQ(r[0].MessageId, 103);
  EXPECT_EQ(r[1].MessageId, 102);
  EXPECT_EQ(r[1].Value, 0);
  EXPECT_EQ(kztest::ReadFile("Users/JohnSmith/BOOKMARK.TAG"), "");
  EXPECT_TRUE(std::filesystem::exists("Users/JohnSmith/MUSTREP.TAG"));
}

TEST_F(ReaderCreate, UserPathThatCannotBeMade) {
  std::filesystem::create_directory("Users");
  // A plain file with the directory's name makes the creation fail whatever rights the test runs
  // with.
  kztest::WriteFile("Users/JohnSmith", "a file in the way");
  EXPECT_FALSE(model.Create());
  EXPECT_TRUE(model.CreationFailed());
  ASSERT_EQ(ui.log.size(), 1u);
  // The error number depends on the system, so only the words before and after it are compared.
  // Searching backwards from position 0 tests whether the line starts with the text.
  EXPECT_EQ(ui.log[0].rfind("Error (", 0), 0u);
  EXPECT_NE(ui.log[0].find(") Creating UserPath: \rUsers/JohnSmith/"), std::string::npos);
}

}  // namespace

// The reader's search and marks without the window, over a host in memory: what
// each criterion finds, the walk directions, the skip rules, Cancel, the unread
// search, walking the results and the result rows, and marking a conference read
// or unread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/datelib.h"
#include "libs/kztaglib/kztaglib.h"
#include "tests/support/kztest.h"
#include "tools/readmailmarks.h"
#include "tools/readmailsearch.h"
#include "tools/tests/readmailfake.h"

namespace {

using readtest::FakeHost;
using readtest::FakeUi;

constexpr int32_t kJohn = 7;

// Keeps the order of the dialog calls and presses Cancel by counting pumps, so a test can stop a
// walk at an exact step.
class FakeProgress : public TReaderProgress {
 public:
  std::vector<std::string> log;
  std::vector<int> positions;
  int cancelAtPump = 0;  // the pump that presses Cancel; 0 never
  // Open does not reset this count, so a second walk in the same test counts on from the first
  // unless the test zeroes it.
  int pumps = 0;
  bool cancelled = false;

  void Open(const std::string& title, const std::string& info) override {
    log.push_back("open " + title + " | " + info);
    // A Cancel lasts for one dialog only, while the log, positions and pump count carry over to
    // the next.
    cancelled = false;
  }
  void SetInfo(const std::string& info) override { log.push_back("info " + info); }
  void SetPosition(int position) override { positions.push_back(position); }
  void Pump() override {
    // The count is raised before it is compared, so 3 cancels at the third pump, and the flag then
    // stays set until the next Open.
    if (++pumps == cancelAtPump) cancelled = true;
  }
  bool Cancelled() override { return cancelled; }
  void Close() override { log.push_back("close"); }
};

// Conferences 1 and 2 of a host in memory; the user's received marks in a
// directory of the test's own.
class ReaderSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    readtest::SignInJohn(opts, host, kJohn);
    host.AddConf(1, "TEST.ECHO");
    host.AddConf(2, "OTHER.ECHO");
    // The mark library takes its directory as a short string of at most 255 characters, with the
    // trailing separator already in place.
    ShortStr<255> d(AddBackSlash(dir.path()));
    kyInitMailRcvd(&d);
    model.OpenConference();  // conference 1, empty so far
  }
  // Runs before the fixture's members are destroyed, so the marks are closed while their directory
  // still exists.
  void TearDown() override { kyMarkMailRcvdClose(); }

  // The results as "conference:id".
  std::vector<std::string> Hits() const {
    std::vector<std::string> v;
    for (int i = 0; i < search.Results().Count(); ++i) {
      // In a result Number holds the conference and MessageId the message, so the first post to
      // conference 1 reads "1:100".
      const TTagItem& t = search.Results().GetItem(i);
      v.push_back(std::to_string(t.Number) + ":" + std::to_string(t.MessageId));
    }
    return v;
  }
  // Searches the ticked conferences with OPTS.
  std::vector<std::string> Find(const TSearchOpts& o, std::vector<int32_t> ticked = {1}) {
    // Dropping the earlier results first lets one test call Find several times without hits adding
    // up.
    search.ResetSearch();
    search.Options() = o;
    std::vector<TSearchConfEntry> entries;
    for (int32_t c : {1, 2}) {
      // Both conferences are listed whether ticked or not, so the search itself has to pass over
      // an unticked one.
      bool tag = std::find(ticked.begin(), ticked.end(), c) != ticked.end();
      entries.push_back({int32_t(entries.size()) + 1, c, tag});
    }
    search.FindAfterDialog(entries);
    return Hits();
  }
  static std::string Id(int32_t conf, int32_t id) { return std::to_string(conf) + ":" + std::to_string(id); }

  kztest::TempDir dir;
  TEditorOptions opts;
  FakeHost host;
  FakeUi ui;
  FakeProgress progress;
  // Members are built in declaration order and destroyed in reverse, so these three must stay
  // below the objects they are given.
  TReadMailModel model{host, ui, opts};
  TReaderSearch search{model, host, ui, progress};
  TReaderMarks marks{model, host, ui, progress, search};
};

// The cases fit (number - low) * 100 / (high - low): 4 in 1..10 is 300 / 9, giving 33. A range of
// one value has no width to divide by and counts as done, and numbers outside a range are held at
// 0 or 100.
TEST(ReaderSearchProgress, PositionOfAMessage) {
  struct Case {
    int64_t number, low, high;
    int want;
  } cases[] = {
      {1, 1, 11, 0}, {6, 1, 11, 50}, {11, 1, 11, 100}, {4, 1, 10, 33},  // truncated
      {5, 5, 5, 100},                                                     // one message
      {0, 0, 0, 100},                                                     // one mark
      {30, 1, 11, 100}, {3, 5, 9, 0},                                     // outside the range
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProgressPosition(c.number, c.low, c.high), c.want) << c.number << " of " << c.low << ".." << c.high;
}

TEST_F(ReaderSearch, WhatEachCriterionFinds) {
  const int32_t smithers = host.Post(1, "Ed SMITHERS", "All", "Hello");                // 100
  const int32_t toSmith = host.Post(1, "Al", "Jo Smithson", "Hello");                  // 101
  const int32_t subject = host.Post(1, "Al", "All", "about smith");                   // 102
  // The name occurs only in the text, so this post is a hit only when the search looks at texts.
  const int32_t body = host.Post(1, "Al", "All", "Nothing", "Ask Mr. Smith today\r");  // 103
  // This post and the next two split the Jones and budget criteria: one meets both, the others one
  // each, so a search that joined them with "or" would return three hits.
  const int32_t both = host.Post(1, "Bob Jones", "All", "The BUDGET 2027");            // 104
  const int32_t onlyFrom = host.Post(1, "Bob Jones", "All", "Holidays");               // 105
  const int32_t onlySubj = host.Post(1, "Al", "All", "budget cuts");                   // 106
  // Ids run on across the conferences, so this is 107. It matches "smithers" as post 100 does, and
  // must appear only when conference 2 is ticked.
  host.Post(2, "Ed Smithers", "All", "In the other conference");                       // 107
  auto easy = [](const char* text, bool alsoBody) {
    TSearchOpts o;
    o.EasyText = text;
    o.AlsoBody = alsoBody;
    return o;
  };
  TSearchOpts details;
  details.FromText = "jones";
  details.SubjectText = "Budget";
  // No "smith" hit comes from Jones, so applying both texts would find nothing, and applying From
  // alone would find 104 and 105.
  TSearchOpts easyAndDetails = easy("smith", false);
  easyAndDetails.FromText = "Jones";
  TSearchOpts bodyDetail;
  bodyDetail.BodyText = "mr. smith";
  struct Case {
    const char* what;
    TSearchOpts opts;
    std::vector<std::string> want;
  } cases[] = {
      {"every criterion empty: every message of the ticked conference", TSearchOpts{},
       {Id(1, 100), Id(1, 101), Id(1, 102), Id(1, 103), Id(1, 104), Id(1, 105), Id(1, 106)}},
      {"easy text in From, To and subject, case ignored", easy("Smith", false),
       {Id(1, smithers), Id(1, toSmith), Id(1, subject)}},
      {"also the text when asked to", easy("Smith", true),
       {Id(1, smithers), Id(1, toSmith), Id(1, subject), Id(1, body)}},
      {"easy and detail texts: the easy text only", easyAndDetails, {Id(1, smithers), Id(1, toSmith), Id(1, subject)}},
      {"From and Subject: both must hold", details, {Id(1, both)}},
      {"a body text alone", bodyDetail, {Id(1, body)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Find(c.opts), c.want);
  }
  (void)onlyFrom;
  (void)onlySubj;
  // Two ticked conferences are searched in list order.
  EXPECT_EQ(Find(easy("smithers", false), {1, 2}), (std::vector<std::string>{Id(1, smithers), Id(2, 107)}));
}

TEST_F(ReaderSearch, DirectionsAndSkipRules) {
  // Message 101 carries the signed-in user's name and id and the other four do not, so
  // SkipYourMail drops exactly that one.
  for (int i = 1; i <= 5; ++i) host.Post(1, i == 2 ? "John Smith" : "Al", "All", "Topic", "text\r", i == 2 ? kJohn : 3);
  // The last-read mark is kept by user and conference and holds a message id. At the middle
  // message, a walk either way yields three hits, the marked message included.
  host.lastRead[{kJohn, 1}] = 102;  // the third
  TSearchOpts o;
  o.Direction = 2;
  EXPECT_EQ(Find(o), (std::vector<std::string>{Id(1, 102), Id(1, 101), Id(1, 100)}))
      << "from the last-read message toward the lowest";
  o.Direction = 1;
  EXPECT_EQ(Find(o), (std::vector<std::string>{Id(1, 102), Id(1, 103), Id(1, 104)}));
  // Fresh options return to the default direction, which starts at the lowest message whatever was
  // last read, so 100 is found again.
  o = TSearchOpts{};
  o.SkipYourMail = true;
  EXPECT_EQ(Find(o), (std::vector<std::string>{Id(1, 100), Id(1, 102), Id(1, 103), Id(1, 104)}));
  kyMarkMailRcvdAdd(1, 100);
  kyMarkMailRcvdAdd(1, 103);
  o.SkipYourMail = false;
  // Message 101 comes back now that SkipYourMail is off: the user's own mail does not count as
  // read without a mark.
  o.SkipRead = true;
  EXPECT_EQ(Find(o), (std::vector<std::string>{Id(1, 101), Id(1, 102), Id(1, 104)}));
}

// Forward walks take the messages many to a host call, texts with them (a
// text too long for its batch read on its own), and find and mark what a
// walk of a call a message finds and marks.
TEST_F(ReaderSearch, BatchedWalksFindAndMarkWhatStepsDo) {
  for (int i = 0; i < 40; ++i) {
    // The word falls on i = 0, 7, 14, 21, 28 and 35, six messages. For the odd ones, 7, 21 and 35,
    // the text runs past the 1000 allowed below, so both kinds of reading are covered.
    const std::string text = i % 7 == 0 ? "the Vacation plans\r" + std::string(i % 2 ? 3000 : 10, 'x') : "nothing\r";
    host.Post(1, i % 5 == 0 ? "Ann Author" : "Al", "All", "Topic " + std::to_string(i), text);
  }
  host.batchText = 1000;
  // Message 107 is one of the six with the word and also has a long text, so the unread search
  // must find five.
  kyMarkMailRcvdAdd(1, 107);
  TSearchOpts body;
  body.BodyText = "vacation";
  TSearchOpts easy;
  easy.EasyText = "ANN";
  easy.AlsoBody = true;
  TSearchOpts unread;
  unread.SkipRead = true;
  unread.BodyText = "plans";
  // Starts in the middle of the conference, at 120, so the first batch does not begin at the
  // lowest message.
  TSearchOpts fromLastRead;
  fromLastRead.Direction = 1;
  fromLastRead.FromText = "ann";
  host.lastRead[{kJohn, 1}] = 120;
  std::vector<std::vector<std::string>> found[2];
  int calls[2] = {0, 0};
  for (int b : {0, 1}) {
    // The first pass, without batches, gives the reference results and call count for the second.
    host.batch = b ? 8 : 0;
    host.calls = 0;
    for (const TSearchOpts& o : {body, easy, unread, fromLastRead}) found[b].push_back(Find(o));
    calls[b] = host.calls;
  }
  EXPECT_EQ(found[1], found[0]);
  EXPECT_EQ(found[0][0].size(), 6u);
  EXPECT_EQ(found[0][2].size(), 5u) << "the read one skipped";
  // Asks only that batches more than halve the calls, since the long texts still cost calls of
  // their own.
  EXPECT_LT(calls[1] * 2, calls[0]) << calls[1] << " against " << calls[0];
  // No entry means that no search in either pass came up empty or failed to read from the host.
  EXPECT_TRUE(ui.log.empty());

  // The batch size is still 8 from the last pass, so the marking below is batched too.
  ASSERT_TRUE(model.ShowNumber(1));
  progress.positions.clear();
  marks.MarkAllMailAsRead();
  // Message 107 was marked already, and marking it again does not add a second entry.
  EXPECT_EQ(kyMarkMailRcvdCount(1), 40);
  // One position of 0 at the start and one for each of the 40 messages.
  EXPECT_EQ(progress.positions.size(), 41u);
  EXPECT_EQ(progress.positions.back(), 100);
}

TEST_F(ReaderSearch, AnUnreadableTextIsReportedAndComparedEmpty) {
  host.Post(1, "Al", "All", "smith in the subject");
  host.Post(1, "Al", "All", "Other", "smith in the text\r");
  // Message 100 matches by its subject, 101 only by its text. With texts failing, the second is no
  // hit, yet the walk goes on to the end.
  host.failText = true;
  TSearchOpts o;
  o.EasyText = "smith";
  o.AlsoBody = true;
  EXPECT_EQ(Find(o), std::vector<std::string>{Id(1, 100)});
  ASSERT_GE(ui.log.size(), 2u);
  // The text of 100 is asked for, and its failure reported, even though its subject already
  // matches.
  EXPECT_EQ(ui.log[0], "host: " + HostMessagePath(1, 100) + " (536870913)");
  EXPECT_EQ(ui.log[1], "host: " + HostMessagePath(1, 101) + " (536870913)");
}

TEST_F(ReaderSearch, NothingFoundBeepsAndSaysSo) {
  host.Post(1, "Al", "All", "Topic");
  TSearchOpts o;
  o.EasyText = "nowhere";
  EXPECT_TRUE(Find(o).empty());
  EXPECT_EQ(ui.log, (std::vector<std::string>{"(beep)", kNoMailFound}));
  EXPECT_FALSE(search.State().Active);
  EXPECT_FALSE(search.State().PanelVisible);
  EXPECT_FALSE(search.State().Reset);
  // The dialog opens with an empty info line that is filled in per conference, and it is closed
  // even when nothing was found.
  EXPECT_EQ(progress.log, (std::vector<std::string>{"open ..Searching.. | ", "info Conference #1", "close"}));
}

TEST_F(ReaderSearch, CancelInTheFirstConferenceComparesNothingOfTheSecond) {
  for (int i = 0; i < 5; ++i) host.Post(1, "Al", "All", "One");
  for (int i = 0; i < 5; ++i) host.Post(2, "Al", "All", "Two");
  // Pump 1 is the first conference's own, 2 and 3 its first two messages'.
  progress.cancelAtPump = 4;
  // The fourth pump belongs to message 102 and comes before its comparison, so 102 is left out
  // although empty options match it.
  EXPECT_EQ(Find(TSearchOpts{}, {1, 2}), (std::vector<std::string>{Id(1, 100), Id(1, 101)}));
  EXPECT_TRUE(search.State().Active) << "the hits found so far are shown";
  EXPECT_EQ(model.Current().MessageId, 100);
}

TEST_F(ReaderSearch, OneMessageConferenceIsDoneAtOnce) {
  host.Post(1, "Al", "All", "Alone");
  Find(TSearchOpts{});
  // The 0 marks the start of the conference; its single message then counts as 100, as a range of
  // one value does.
  EXPECT_EQ(progress.positions, (std::vector<int>{0, 100}));
}

TEST_F(ReaderSearch, UnreadMailLeavesTheOptionsAsTheyWere) {
  for (int i = 0; i < 4; ++i) host.Post(1, "Al", "All", "Topic");
  kyMarkMailRcvdAdd(1, 101);
  TSearchOpts mine;
  // Chosen to spoil the result if they were used: this text occurs in no message, and direction 2
  // would reverse the order.
  mine.EasyText = "find me";
  mine.Direction = 2;
  mine.SkipYourMail = true;
  search.Options() = mine;
  search.SearchUnreadMail();
  EXPECT_EQ(Hits(), (std::vector<std::string>{Id(1, 100), Id(1, 102), Id(1, 103)}));
  EXPECT_EQ(search.Options(), mine);
  EXPECT_EQ(search.State().Title, "Unread Mail");
  EXPECT_EQ(search.State().Hits, " # 1 of 3");
  EXPECT_EQ(model.Current().MessageId, 100) << "the first unread message is shown";
  EXPECT_EQ(progress.log.front(), "open ..Searching for Unread Mail.. | Conference #1");

  // Every message read now.
  kyMarkMailRcvdAdd(1, 100);
  kyMarkMailRcvdAdd(1, 102);
  kyMarkMailRcvdAdd(1, 103);
  ui.log.clear();
  search.SearchUnreadMail();
  EXPECT_EQ(ui.log, (std::vector<std::string>{"(beep)", kNoUnreadMail}));
  EXPECT_FALSE(search.State().Active);
  EXPECT_EQ(search.Options(), mine);
}

// Puts three matching posts between noise, so the results 100, 102 and 104 are the messages
// numbered 1, 3 and 5, and stepping by result differs from stepping by message.
class ReaderResults : public ReaderSearch {
 protected:
  void SetUp() override {
    ReaderSearch::SetUp();
    // The third field is the day of the week, so this is 5 March 2001, 14:07.
    SYSTEMTIME st{2001, 3, 1, 5, 14, 7, 0, 0};
    TFileTime ft{};
    SystemTimeToFileTime(st, ft);
    for (const char* from : {"Ann Author <ann@example.org>", "Bob", "Cy Smith"}) {
      // The spaces around the subject let the row test show that they are trimmed.
      host.Post(1, from, "All", "  Budget  ");
      host.Post(1, "Zed", "All", "noise");
    }
    for (auto& m : host.msgs[1]) m.h.MessageTime = ft;
    budget.SubjectText = "budget";
  }
  TSearchOpts budget;
};

TEST_F(ReaderResults, FindNextWalksAndStopsAtTheEnd) {
  ASSERT_EQ(Find(budget), (std::vector<std::string>{Id(1, 100), Id(1, 102), Id(1, 104)}));
  // A reference, so the checks below see the state after later calls without fetching it again.
  const TSearchState& s = search.State();
  EXPECT_EQ(s.Hits, " # 1 of 3");
  EXPECT_EQ(model.Current().MessageId, 100);
  EXPECT_TRUE(s.FindNext);
  EXPECT_FALSE(s.FindPrev);
  search.FindNext();
  EXPECT_EQ(s.Hits, " # 2 of 3");
  EXPECT_TRUE(s.FindPrev);
  search.FindNext();
  EXPECT_EQ(s.Hits, " # 3 of 3");
  EXPECT_EQ(model.Current().MessageId, 104);
  EXPECT_EQ(s.SelectedRow, 2);
  ui.log.clear();
  // Past the last result the call beeps and stays on 104; it does not wrap to the first.
  search.FindNext();
  EXPECT_EQ(ui.log, std::vector<std::string>{"(beep)"});
  EXPECT_FALSE(s.FindNext);
  // After "Next" moved away, Find Next shows the last result again.
  model.NextMessage();
  ASSERT_EQ(model.Current().MessageId, 105);
  ui.log.clear();
  // The place in the results stayed at the third while the model moved to 105, so this call
  // returns to 104 without a beep.
  search.FindNext();
  EXPECT_TRUE(ui.log.empty());
  EXPECT_EQ(model.Current().MessageId, 104);
  EXPECT_EQ(s.Hits, " # 3 of 3");
  // Back to the start, where Find Previous beeps.
  search.FindPrev();
  search.FindPrev();
  EXPECT_EQ(s.Hits, " # 1 of 3");
  EXPECT_TRUE(s.FindNext);
  search.FindPrev();
  EXPECT_EQ(ui.log, std::vector<std::string>{"(beep)"});
  EXPECT_FALSE(s.FindPrev);
}

TEST_F(ReaderResults, RightButtonOnTheArrowsJumpsToTheEnds) {
  Find(budget);
  search.LastResult();
  EXPECT_EQ(model.Current().MessageId, 104);
  EXPECT_EQ(search.State().Hits, " # 3 of 3");
  ui.log.clear();
  search.LastResult();
  EXPECT_EQ(ui.log, std::vector<std::string>{"(beep)"}) << "the last result is on show";
  // Both the jump and the beep must leave the place at the third result for this step to reach the
  // second.
  search.FindPrev();
  EXPECT_EQ(model.Current().MessageId, 102) << "the results stay walkable";
  search.FirstResult();
  EXPECT_EQ(model.Current().MessageId, 100);
  EXPECT_EQ(search.State().Hits, " # 1 of 3");
  ui.log.clear();
  search.FirstResult();
  EXPECT_EQ(ui.log, std::vector<std::string>{"(beep)"});
  EXPECT_EQ(search.Results().Count(), 3);
}

TEST_F(ReaderResults, RowsAndAVanishedResult) {
  // The second result's message is deleted between the search and the fill.
  search.Options() = budget;
  // The reset keeps the options set above: without them the five remaining messages would all give
  // rows.
  search.ResetSearch();
  // Collects hits without building rows, which leaves room to delete a message before the fill
  // reads it.
  search.SearchConference(1);
  host.Erase(1, 102);
  search.FillResultList();
  const auto& rows = search.State().Rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Number, "1");
  EXPECT_EQ(rows[0].Date, "05 Mar 2001,  02:07p");
  EXPECT_EQ(rows[0].From, "Ann Author") << "the name part of an Internet address";
  EXPECT_EQ(rows[0].Subject, "Budget");
  // Message 104 was posted fifth and keeps that number after 102 is gone.
  EXPECT_EQ(rows[1].Number, "5");
  EXPECT_EQ(rows[1].From, "Cy Smith");
  EXPECT_EQ(search.State().SelectedRow, 0);
  // Choosing the row of the third result shows the third message.
  search.ShowRow(1);
  EXPECT_EQ(model.Current().MessageId, 104);
}

TEST_F(ReaderResults, AResultWhoseConferenceOrMessageIsGone) {
  Find(budget);
  host.confs.erase(1);
  search.FindNext();
  EXPECT_EQ(ui.log.back(), "host: (FindNext1Click): GetConfDesc(1) (536870919)");
  EXPECT_EQ(model.Current().MessageId, 100) << "the current message stays";
  host.AddConf(1, "TEST.ECHO");
  host.Erase(1, 104);
  // The failed step above still moved the place to the second result, so this one reaches the
  // third, whose message is erased.
  search.FindNext();
  EXPECT_EQ(search.State().Hits, " # 3 of 3");
  EXPECT_EQ(model.Current().MessageId, 100) << "the message after the gone one is not shown in its place";
}

TEST_F(ReaderResults, ResetSearchEndsTheResults) {
  Find(budget);
  ASSERT_TRUE(search.State().Active);
  search.ResetSearch();
  const TSearchState& s = search.State();
  EXPECT_FALSE(s.Active || s.PanelVisible || s.ListVisible || s.FindNext || s.FindPrev || s.Reset);
  EXPECT_EQ(s.Title, "Search Results");
  EXPECT_EQ(search.Results().Count(), 0);
  ui.log.clear();
  // Without results the call does nothing at all, unlike the beep at the end of a list.
  search.FindNext();
  EXPECT_TRUE(ui.log.empty()) << "nothing to walk";
}

// ---- marks ----

TEST_F(ReaderSearch, BookmarksAndMustReplyMarks) {
  for (int i = 0; i < 3; ++i) host.Post(1, "Al", "All", "Topic");
  ASSERT_TRUE(model.ShowNumber(2));
  marks.AddBookmark();
  // Adding the same message twice keeps one entry.
  marks.AddBookmark();
  EXPECT_EQ(model.Bookmarks().Count(), 1);
  EXPECT_EQ(model.LastBookmark().MessageId, 101);
  EXPECT_EQ(model.Panels()[SP_BOOKMARK], "BM");
  EXPECT_FALSE(model.Menus().AddBookmark);
  marks.RemoveBookmark();
  EXPECT_TRUE(model.Menus().AddBookmark);
  EXPECT_FALSE(model.Menus().GotoBookmarks);
  EXPECT_EQ(model.Panels()[SP_BOOKMARK], "");
  model.NextMessage();
  // The last bookmark is held apart from the list, so it still works once the list is empty.
  EXPECT_TRUE(marks.GotoTaggedMessage(model.LastBookmark()));
  EXPECT_EQ(model.Current().MessageId, 101) << "the last bookmark outlives its removal";
  ui.log.clear();
  marks.GotoBookmarks();
  EXPECT_EQ(ui.log, std::vector<std::string>{"(beep)"}) << "an empty list";

  // Must-reply marks are kept sorted; a second toggle takes the mark away.
  model.ShowNumber(3);
  marks.ToggleMustReply();
  model.ShowNumber(1);
  marks.ToggleMustReply();
  EXPECT_EQ(model.Panels()[SP_MUSTREPLY], "MR");
  EXPECT_TRUE(model.MustReply());
  ASSERT_EQ(model.MustReplies().Count(), 2);
  EXPECT_EQ(model.MustReplies().GetItem(0).MessageId, 100);
  EXPECT_EQ(model.MustReplies().GetItem(0).Value, 0);
  marks.ToggleMustReply();
  EXPECT_EQ(model.Panels()[SP_MUSTREPLY], "");
  EXPECT_FALSE(model.MustReply());
  EXPECT_EQ(model.MustReplies().Count(), 1);
  // The mark on 102 remains, so there is still something to read.
  EXPECT_TRUE(model.Menus().ReadMustReply);
}

TEST_F(ReaderSearch, MarksNeedAMessageOnDisplay) {
  model.ShowNumber(1);  // an empty conference
  // With no message shown, both calls beep and store nothing.
  marks.AddBookmark();
  marks.ToggleMustReply();
  EXPECT_EQ(model.Bookmarks().Count(), 0);
  EXPECT_EQ(model.MustReplies().Count(), 0);
  EXPECT_EQ(ui.log, (std::vector<std::string>{"(beep)", "(beep)"}));
}

TEST_F(ReaderSearch, MarkAllMailReadAndUnread) {
  for (int i = 0; i < 4; ++i) host.Post(1, "Al", "All", "Topic");
  // Marks are kept by conference and id and need no posted message, so this one can show that
  // unmarking stays within conference 1.
  kyMarkMailRcvdAdd(2, 500);  // another conference's mark
  ASSERT_TRUE(model.ShowNumber(1));
  marks.MarkAllMailAsRead();
  EXPECT_EQ(kyMarkMailRcvdCount(1), 4);
  EXPECT_EQ(model.Panels()[SP_NEWMAIL], "");
  EXPECT_EQ(progress.log.front(), "open ..Marking Mail.. | Conference #1");
  // A 0 at the start, then messages 1 to 4 as 0/3, 1/3, 2/3 and 3/3 of 100, truncated.
  EXPECT_EQ(progress.positions, (std::vector<int>{0, 0, 33, 66, 100}));
  progress.positions.clear();
  marks.MarkAllMailAsUnread();
  EXPECT_EQ(kyMarkMailRcvdCount(1), 0);
  EXPECT_EQ(kyMarkMailRcvdCount(2), 1) << "only the current conference's marks";
  EXPECT_EQ(model.Panels()[SP_NEWMAIL], "NM");
  EXPECT_EQ(progress.positions, (std::vector<int>{0, 0, 33, 66, 100}));
  // Cancel stops after the current message.
  progress.pumps = 0;
  progress.cancelAtPump = 3;
  marks.MarkAllMailAsRead();
  // Marks made before the Cancel are kept.
  EXPECT_EQ(kyMarkMailRcvdCount(1), 2);
}

TEST_F(ReaderSearch, MarkAllMailOfOneMessageAndOfNone) {
  host.Post(1, "Al", "All", "Alone");
  model.ShowNumber(1);
  marks.MarkAllMailAsRead();
  EXPECT_EQ(kyMarkMailRcvdCount(1), 1);
  EXPECT_EQ(progress.positions, (std::vector<int>{0, 100}));
  progress.positions.clear();
  marks.MarkAllMailAsUnread();
  EXPECT_EQ(kyMarkMailRcvdCount(1), 0);
  EXPECT_EQ(progress.positions, (std::vector<int>{0, 100}));
  // The model reads this from the shared options when it opens a conference, so changing it and
  // reopening moves to conference 2.
  opts.LastConference = 2;
  model.OpenConference();  // no messages
  progress.log.clear();
  marks.MarkAllMailAsRead();
  EXPECT_EQ(kyMarkMailRcvdCount(2), 0);
  // The dialog is closed even when there is nothing to mark.
  EXPECT_EQ(progress.log.back(), "close");
}

}  // namespace

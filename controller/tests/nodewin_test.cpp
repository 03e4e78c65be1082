// The line window offscreen: the status records as they arrive from a line's
// sink, the transfer page, the menu commands and the manual poll over a fake
// nodelist and a fake poll queue.
#include "controller/nodewin.h"

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "controller/freqwin.h"
#include "controller/manualpoll.h"
#include "gui/bconsole.h"
#include "gui/tests/guiapp.h"
#include "gui/testseams.h"
#include "mailer/linelog.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"

namespace fs = std::filesystem;

namespace {

// Read as bytes, so that the CR LF line ends of the request files can be compared. A missing file
// gives an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The record is cleared first and the text assigned last; clearing it afterwards would wipe the
// text. The cast tells the compiler that the memset over a class type is intended.
TStatusMsgRec Rec(int32_t kind, int32_t value, int32_t second, const std::string& text) {
  TStatusMsgRec r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  r.Kind = kind;
  r.Value = value;
  r.SecondValue = second;
  r.Text = text;
  return r;
}

// Status travels from the line's sink through queue_ to the window, which takes it only when a
// test calls DrainQueue. Commands go the other way, into the record's mailbox, where Posted
// collects them. No line thread runs, so a test itself plays the line by changing and publishing
// rec_.
class NodeWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    ClearLineArray();
    // The process id and the test name keep test programs that run side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("kz_nodewin_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "WORK");
    LineCount.store(1);
    rec_ = &LineRec(1);
    rec_->LineNo = 1;
    rec_->HostNode = 10;
    rec_->LineActive = true;
    rec_->Cfg.WorkPath = (dir_ / "WORK/").string();
    rec_->Publish();  // as the line's thread does between its steps
    sink_ = std::make_unique<TLineSink>(1, "", &queue_);
    rec_->AttachSink(sink_.get());
    form_ = std::make_unique<TNodeWinForm>(rec_, &queue_);
    form_->LogFileName = (dir_ / "KZW10.LOG").string();
    // The three hooks replace sound and message boxes, which would otherwise wait for an operator.
    // Messages and questions both land in boxes_, and a question is answered with answer_.
    form_->Beep = [this] { ++beeps_; };
    form_->Message = [this](const std::string& t) { boxes_.push_back(t); };
    form_->AskYesNo = [this](const std::string& t) {
      boxes_.push_back(t);
      return answer_;
    };
  }
  void TearDown() override {
    // The window goes first because it holds pointers to the record and the queue. The sink is
    // then detached from the record before the fixture destroys it.
    form_.reset();
    rec_->AttachSink(nullptr);
    std::vector<TLineCommand> drop;
    // Commands that no test collected are thrown away, so they are not left in the mailbox of the
    // line record.
    rec_->Mailbox.TakeAll(drop);
    ClearLineArray();
    fs::remove_all(dir_);
  }
  // The console rows that hold text, without the clock.
  std::vector<std::string> ConsoleLines() {
    std::vector<std::string> out;
    ConsoleModel& m = form_->qoc->Model();
    for (int r = 0; r < m.Rows(); ++r) {
      std::string t = m.RowText(r);
      // On a blank row find_last_not_of gives npos, and npos + 1 is 0, so the whole row is erased
      // and then left out.
      t.erase(t.find_last_not_of(' ') + 1);
      // The first nine columns hold the clock and its space. A row of nine characters or fewer has
      // no text.
      if (t.size() > 9) out.push_back(t.substr(9));
    }
    return out;
  }
  uint32_t ColourOfLine(const std::string& text) {
    ConsoleModel& m = form_->qoc->Model();
    for (int r = 0; r < m.Rows(); ++r)
      if (m.RowText(r).find(text) == 9) return m.Attrs().Get(m.AttrAt(9, r))->Font.Color;
    // Matches none of the colours the tests expect, so a line that is missing fails the
    // comparison.
    return 0xDEADBEEF;
  }
  // Taking the commands empties the mailbox, so each call returns just what was posted since the
  // last one. Some tests call it only to clear the mailbox.
  std::vector<TLineCommand> Posted() {
    std::vector<TLineCommand> out;
    rec_->Mailbox.TakeAll(out);
    return out;
  }

  fs::path dir_;
  TNodeRec* rec_ = nullptr;
  // Declared before the sink and the window that point to it, so it is destroyed after both.
  TStatusSink queue_;
  std::unique_ptr<TLineSink> sink_;
  std::unique_ptr<TNodeWinForm> form_;
  int beeps_ = 0;
  std::vector<std::string> boxes_;
  bool answer_ = false;
};

// The value decides how a log record is shown. Values 0 and 50000 keep their own colour, 70000
// turns red into yellow, 80000 and 90000 are shown in red whatever colour they bring, and 12345 is
// not written. Colours have blue in the high byte: 0x0000FF is red and 0xFFFF00 is aqua.
TEST_F(NodeWinTest, StatusRecordTable) {
  struct Case {
    int32_t value;
    uint32_t colour;
    const char* text;
    bool written;
    uint32_t shown;
  } cases[] = {
      {0, 0xFFFFFF, "window only line", true, 0xFFFFFF},
      {50000, 0xFFFF00, "status line in aqua", true, 0xFFFF00},
      {70000, 0x0000FF, "seventy thousand in red", true, 0x00FFFF},
      {80000, 0xFFFFFF, "an error", true, 0x0000FF},
      {90000, 0x00FF00, "another error", true, 0x0000FF},
      {12345, 0xFFFFFF, "never written", false, 0},
  };
  for (const Case& c : cases) queue_.Post(Rec(kStatusLog, c.value, static_cast<int32_t>(c.colour), c.text));
  // Counts the records taken from the queue, not the lines written, so the record that is not
  // shown is included.
  EXPECT_EQ(form_->DrainQueue(), 6u);
  const std::vector<std::string> lines = ConsoleLines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Exactly one copy is expected, so a line written twice fails just as a missing one does.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.text), c.written ? 1 : 0);
    if (c.written) {
      EXPECT_EQ(ColourOfLine(c.text), c.shown);
    }
  }
  // The window writes no file line of its own for what the line logged.
  EXPECT_FALSE(fs::exists(dir_ / "KZW10.LOG"));

  // The labels of kinds 7 to 10.
  queue_.Post(Rec(kStatusLastCaller, 0, 0, "Last: 2:200/2"));
  queue_.Post(Rec(kStatusLastPoll, 0, 0, "Poll: 2:200/3"));
  queue_.Post(Rec(kStatusCurEvent, 0, 0, "Event A"));
  queue_.Post(Rec(kStatusNextEvent, 0, 0, "Event B"));
  form_->DrainQueue();
  EXPECT_EQ(form_->lLastCaller->text(), "Last: 2:200/2");
  // A remote's text is shown as it is, never as markup.
  queue_.Post(Rec(kStatusLastCaller, 0, 0, "<img src=\"/etc/passwd\">Evil"));
  form_->DrainQueue();
  // Plain text must be set on the label, because Qt's automatic format could take a caller's text
  // for rich text and interpret its tags.
  EXPECT_EQ(form_->lLastCaller->textFormat(), Qt::PlainText);
  EXPECT_EQ(form_->lLastCaller->text().toStdString(), "<img src=\"/etc/passwd\">Evil");
  queue_.Post(Rec(kStatusLastCaller, 0, 0, "Last: 2:200/2"));
  form_->DrainQueue();
  EXPECT_EQ(form_->lLastPoll->text(), "Poll: 2:200/3");
  EXPECT_EQ(form_->lCurrentEvt->text(), "Event A");
  EXPECT_EQ(form_->lNextEvt->text(), "Event B");
}

TEST_F(NodeWinTest, AFullQueueIsReportedInTheWindow) {
  // With room for two records, five posts leave three over, which gives the 3 in the notice.
  TStatusSink small(2);
  TNodeWinForm w(rec_, &small);
  w.LogFileName = "/tmp/KZW10.LOG";
  for (int i = 0; i < 5; ++i) small.Post(Rec(kStatusLog, 0, 0xFFFFFF, "line " + std::to_string(i)));
  EXPECT_EQ(w.DrainQueue(), 2u);
  EXPECT_EQ(w.DeepestQueue(), 2u);
  ConsoleModel& m = w.qoc->Model();
  // Rows 0 and 1 hold the two lines that fitted, and the notice follows them on row 2.
  EXPECT_NE(m.RowText(2).find("! 3 log line(s) not shown here (see /tmp/KZW10.LOG)"), std::string::npos)
      << m.RowText(2);
  // Reported once.
  small.Post(Rec(kStatusLog, 0, 0xFFFFFF, "line 5"));
  EXPECT_EQ(w.DrainQueue(), 1u);
  EXPECT_EQ(m.RowText(4).find("not shown"), std::string::npos) << m.RowText(4);
}

TEST_F(NodeWinTest, HostStatusRecordChangesNothingInTheWindow) {
  form_->lLastCaller->setText("kept");
  const std::vector<std::string> before = ConsoleLines();
  queue_.Post(Rec(kStatusText, 0, 1, "Waiting for call"));
  // The record is taken from the queue although nothing in the window changes, so it does not stay
  // there and use up space.
  EXPECT_EQ(form_->DrainQueue(), 1u);
  EXPECT_EQ(ConsoleLines(), before);
  EXPECT_EQ(form_->lLastCaller->text(), "kept");
  EXPECT_EQ(form_->lTransferType->text(), "No Activity");
}

TEST_F(NodeWinTest, TransferPageShowsTheLatestBlock) {
  TTransferStatus s;
  s.Title = "Receiving File(s)";
  s.FileName = "/in/00C80002.PKT";
  s.EstimateFile = "0:10";
  s.Elapsed = "0:03";
  s.EstimateLeft = "0:07";
  s.FileSizeText = "4096";
  s.BytesDoneText = "1024";
  s.BytesLeftText = "3072";
  // The padding in this value and the next two is deliberate: the labels must show them without
  // the leading spaces.
  s.ExpectedCps = "  960";
  s.ActualCps = "  341";
  s.Efficiency = "  36";
  s.PercentDone = 25;
  s.StatusText = "Receiving data";
  s.Active = 1;
  // Differs only in the file name, so the label tells which of the two blocks the window took.
  TTransferStatus first = s;
  first.FileName = "/in/older.PKT";
  // The sink keeps the latest block and queues a single announcement until the window has taken
  // it. A fast transfer therefore cannot fill the queue.
  sink_->TransferShown(first, "Receiving  0.10");
  sink_->TransferShown(s, "Receiving  0.25");
  // Two status calls, one record: the window takes the latest block.
  EXPECT_EQ(form_->DrainQueue(), 1u);
  const std::vector<std::pair<QLabel*, const char*>> expect = {
      {form_->lTransferType, "Receiving File(s)"}, {form_->lFileName, "/in/00C80002.PKT"},
      {form_->lSize, "4096"},                      {form_->lCPS, "341"},
      {form_->lECPS, "960"},                       {form_->lEFF, "36"},
      {form_->lBytesSent, "1024"},                 {form_->lBytesLeft, "3072"},
      {form_->lTime, "0:10"},                      {form_->lElapse, "0:03"},
      {form_->lTLeft, "0:07"},                     {form_->lXferStatus, "Receiving data"},
  };
  for (const auto& [label, text] : expect) EXPECT_EQ(label->text().toStdString(), text) << label->objectName().toStdString();
  // Each value starts where its column starts, whatever padding it came with.
  EXPECT_EQ(form_->lCPS->x(), form_->lSize->x());
  EXPECT_EQ(form_->lECPS->x(), form_->lTime->x());
  // The value came as "  341"; the first character shows that the spaces were removed and not just
  // hidden by the alignment.
  EXPECT_EQ(form_->lCPS->text().front(), QChar('3'));
  EXPECT_EQ(form_->XferProgressBar->value(), 25);
  EXPECT_EQ(RowText(1, 4), "Receiving  0.25");
  // A picture is saved only when KZ_GUI_SHOTS_DIR is set, and no check depends on it.
  if (const char* keep = std::getenv("KZ_GUI_SHOTS_DIR")) {
    form_->PageControl1->setCurrentIndex(1);
    form_->show();
    QApplication::processEvents();
    form_->grab().save(QString(keep) + "/nodewin_transfer.png");
  }
  // The next status is announced again.
  sink_->TransferShown(s, "Receiving  0.25");
  // The values are the same as before, but draining the queue has cleared the pending mark, so a
  // new record is posted.
  EXPECT_EQ(form_->DrainQueue(), 1u);

  form_->ClearTransferPanel();
  EXPECT_EQ(form_->lTransferType->text(), "No Activity");
  EXPECT_TRUE(form_->lFileName->text().isEmpty());
  EXPECT_EQ(form_->XferProgressBar->value(), 0);
}

TEST_F(NodeWinTest, ClearLogEmptiesTheConsoleOnly) {
  // WrtStatus writes to the console and also to the log file, unlike records from the queue, which
  // the line has already logged.
  form_->WrtStatus(0xFFFFFF, "kept in the file");
  form_->lLastCaller->setText("kept");
  ASSERT_EQ(ConsoleLines(), std::vector<std::string>{"kept in the file"});
  const std::string file = ReadAll(dir_ / "KZW10.LOG");
  EXPECT_NE(file.find("kept in the file"), std::string::npos);
  form_->ClearLog1->trigger();
  EXPECT_TRUE(ConsoleLines().empty());
  // The whole file is compared with its earlier contents, so clearing may neither shorten it nor
  // add a line.
  EXPECT_EQ(ReadAll(dir_ / "KZW10.LOG"), file);
  EXPECT_EQ(form_->lLastCaller->text(), "kept");
}

TEST_F(NodeWinTest, MenuItemsPostCommandsAndOptionsShowTheLine) {
  struct Case {
    QAction* item;
    std::vector<TLineCommand> posted;
  } cases[] = {
      {form_->MailerOnly1, {TLineCommand::MailerOnly}},   {form_->NoAnswer1, {TLineCommand::NoAnswer}},
      {form_->ResetEvent1, {TLineCommand::ResetEvent}},   {form_->MakeModemBusy1, {TLineCommand::MakeBusy}},
      {form_->ResetModem1, {TLineCommand::ResetModem}},   {form_->ReleasePort1, {TLineCommand::ReleasePort}},
      {form_->TossPacket1, {TLineCommand::TossPackets}},  {form_->CheckforNextPoll1, {TLineCommand::ExpirePollTimer}},
  };
  for (const Case& c : cases) {
    c.item->trigger();
    // Each item must post its own command and nothing else; a second command would make the lists
    // differ.
    EXPECT_EQ(Posted(), c.posted) << c.item->text().toStdString();
  }
  // Changes the record without publishing it. The menu must go on showing the old state until
  // PublishRow copies these fields.
  rec_->MailerOnly = true;
  rec_->LineBusy = false;
  rec_->ReleasedByOperator = true;
  form_->Options1Click();
  EXPECT_FALSE(form_->MailerOnly1->isChecked()) << "the window reads what the line published, not its record";
  rec_->PublishRow();
  form_->Options1Click();
  EXPECT_TRUE(form_->MailerOnly1->isChecked());
  EXPECT_FALSE(form_->NoAnswer1->isChecked());
  // Hanging up is offered only while the line is busy, and LineBusy is false in the published row.
  // It becomes available below once the busy state has been published.
  EXPECT_FALSE(form_->HangupModem1->isEnabled());
  EXPECT_TRUE(form_->ReleasePort1->isChecked());
  rec_->LineBusy = true;
  rec_->PublishRow();
  form_->Options1Click();
  EXPECT_TRUE(form_->HangupModem1->isEnabled());
}

// No port is opened in this fixture, so the test checks what can be seen: one red line in the
// console when the button is clicked.
TEST_F(NodeWinTest, TransferCancelRaisesThePortAbort) {
  form_->bXferCancel->click();
  EXPECT_EQ(ConsoleLines(), std::vector<std::string>{"** Signal File Transfer Cancel **"});
  EXPECT_EQ(ColourOfLine("** Signal File Transfer Cancel **"), 0x0000FFu);
}

// ---- manual poll and boss poll ----

struct PollCall {
  // Holds the host node number (10 in these tests), not the line number 1.
  int16_t line;
  TFtnAddr addr;
  bool rewrite, mail, immed, prio, first;
};

// Replaces the nodelist and the poll queue with functions that a test steers through flags_ and
// queueOk_. The calls that reach the queue are kept in calls_.
class NodeWinPollTest : public NodeWinTest {
 protected:
  void SetUp() override {
    // The base set-up must run first, because it creates the window whose hooks are replaced here.
    NodeWinTest::SetUp();
    form_->FindNode = [this](const std::string& a, TNodelistRec& e) {
      ++lookups_;
      // Only 2:200/2 is listed; any other address counts as not found.
      if (a != "2:200/2") return false;
      std::memset(static_cast<void*>(&e), 0, sizeof e);
      e.Zone = 2;
      e.Net = 200;
      e.Node = 2;
      e.NodeFlags = flags_;
      return true;
    };
    form_->QueuePoll = [this](int16_t line, const TFtnAddr& a, bool rw, bool mail, bool immed, bool prio, bool first) {
      calls_.push_back({line, a, rw, mail, immed, prio, first});
      return queueOk_;
    };
  }
  // The name is net and node in four hexadecimal digits each: 200 is 00C8 and 2 is 0002.
  fs::path Req() { return dir_ / "WORK" / "00C80002.REQ"; }
  fs::path Fat() { return dir_ / "WORK" / "00C80002.FAT"; }

  uint16_t flags_ = 0;
  bool queueOk_ = true;
  int lookups_ = 0;
  std::vector<PollCall> calls_;
};

// A poll passes the lookup, the hold/down check, the question about file requests and the queue,
// and a refusal at any step ends it. The question comes only when both no-request flags are set
// and files are asked for: one flag, or an empty request, goes straight to the queue.
TEST_F(NodeWinPollTest, ManualPollCases) {
  struct Case {
    const char* name;
    uint16_t flags;
    const char* address;
    const char* request;
    bool answer, queueOk, sendAll, priority;
    bool queued;
    const char* box;
    int beeps;
  } cases[] = {
      {"not listed", 0, "1:2/3", "x.txt", false, true, true, true, false, "Node Entry Not Found : \"1:2/3\"", 0},
      {"hold/down", kNlHold, "2:200/2", "x.txt", false, true, true, true, false,
       "Node marked as hold/down. Cannot poll", 1},
      {"no request flags, answered No", kNlNoWazooFreq | kNlNoBarkFreq, "2:200/2", "x.txt", false, true, true, true,
       false,
       "Node 2:200/2 indicates no file requesting capabilities.\r\rDo you wish to continue with the poll?", 1},
      {"no request flags, answered Yes", kNlNoWazooFreq | kNlNoBarkFreq, "2:200/2", "x.txt", true, true, false,
       false, true,
       "Node 2:200/2 indicates no file requesting capabilities.\r\rDo you wish to continue with the poll?", 1},
      {"one flag only asks nothing", kNlNoWazooFreq, "2:200/2", "x.txt", false, true, true, true, true, "", 0},
      {"no request flags without files asks nothing", kNlNoWazooFreq | kNlNoBarkFreq, "2:200/2", "", false, true, true,
       false, true, "", 0},
      {"queue refuses", 0, "2:200/2", "x.txt", false, false, true, true, false,
       "Poll Entry Not Created for Address: 2:200/2", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flags_ = c.flags;
    queueOk_ = c.queueOk;
    answer_ = c.answer;
    calls_.clear();
    boxes_.clear();
    beeps_ = 0;
    // Removes what the case before wrote, because a refused poll is expected to leave no request
    // file.
    fs::remove(Req());
    Posted();
    TManualPollChoice choice{c.address, c.request, "", c.sendAll, c.priority};
    EXPECT_EQ(form_->ManualPollAccepted(choice), c.queued);
    // Only the first box is compared; no box at all counts as an empty text.
    EXPECT_EQ(boxes_.empty() ? std::string() : boxes_.front(), c.box);
    EXPECT_EQ(beeps_, c.beeps);
    // The queue is called in two kinds of case: when the poll is accepted, and when the queue
    // itself refuses it. The refusal is known by the start of its message.
    const bool reached = std::string(c.box).rfind("Poll Entry", 0) == 0 || c.queued;
    // Stops before calls_[0] is read if the queue was not called.
    ASSERT_EQ(calls_.size(), reached ? 1u : 0u);
    if (reached) {
      EXPECT_EQ(calls_[0].line, 10);
      EXPECT_EQ(AddrToStr(calls_[0].addr), "2:200/2");
      EXPECT_TRUE(calls_[0].rewrite);
      EXPECT_TRUE(calls_[0].immed);
      EXPECT_EQ(calls_[0].mail, c.sendAll);
      EXPECT_EQ(calls_[0].prio, c.priority);
      // Priority sets two arguments of the queue: the poll is marked as priority and also placed
      // first.
      EXPECT_EQ(calls_[0].first, c.priority);
    }
    // The request file depends on the queue's answer as well: in the "queue refuses" case files
    // were asked for, and still none may exist.
    EXPECT_EQ(fs::exists(Req()), c.queued && c.request[0] != '\0');
    EXPECT_FALSE(fs::exists(Fat()));
    // Expiring the poll timer makes the line look at its queue now. After a refusal there is
    // nothing new to look for, so no command is posted.
    EXPECT_EQ(Posted(), c.queued ? std::vector<TLineCommand>{TLineCommand::ExpirePollTimer}
                                 : std::vector<TLineCommand>{});
  }
}

TEST_F(NodeWinPollTest, RequestAndAttachFiles) {
  // An empty list deletes what an earlier poll of the node left.
  { std::ofstream(Req()) << "OLD.TXT\r\n"; }
  { std::ofstream(Fat()) << "/tmp/old\r\n"; }
  EXPECT_TRUE(form_->ManualPollAccepted({"2:200/2", "", "", true, true}));
  EXPECT_FALSE(fs::exists(Req()));
  EXPECT_FALSE(fs::exists(Fat()));
  EXPECT_TRUE(form_->ManualPollAccepted({"2:200/2", "hello.txt\nFILES", "/tmp/a.zip", true, true}));
  // The line feeds of the text field become CR LF, and the last line gets one too although the
  // field did not end with it.
  EXPECT_EQ(ReadAll(Req()), "hello.txt\r\nFILES\r\n");
  EXPECT_EQ(ReadAll(Fat()), "/tmp/a.zip\r\n");
  // Only blank lines: nothing is written or deleted.
  EXPECT_TRUE(form_->ManualPollAccepted({"2:200/2", "\n\n", "", true, true}));
  EXPECT_EQ(ReadAll(Req()), "hello.txt\r\nFILES\r\n");
}

TEST_F(NodeWinPollTest, TheDialogFeedsThePoll) {
  bool shown = false;
  // Takes the place of showing the dialog: it fills in the fields as an operator would, and
  // returning true means OK.
  form_->RunPollForm = [&](TManualPollForm& f) {
    shown = true;
    EXPECT_TRUE(f.eAddress->text().isEmpty());
    EXPECT_TRUE(f.cbSendAllMail->isChecked());
    EXPECT_TRUE(f.cbPriority->isChecked());
    f.eAddress->setText("2:200/2");
    f.meRequest->setPlainText("hello.txt");
    // Clears just the priority box, so the check on prio below shows that the dialog's setting,
    // not its default, reaches the queue.
    f.cbPriority->setChecked(false);
    return true;
  };
  EXPECT_TRUE(form_->ManualPollDialog());
  EXPECT_TRUE(shown);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_FALSE(calls_[0].prio);
  EXPECT_EQ(ReadAll(Req()), "hello.txt\r\n");
  // Cancel ends it; an inactive line shows no dialog.
  form_->RunPollForm = [](TManualPollForm&) { return false; };
  EXPECT_FALSE(form_->ManualPollDialog());
  // Set without publishing, and the dialog is refused all the same: the window takes this flag
  // from the record itself.
  rec_->LineActive = false;
  shown = false;
  // Returns true as well, so if the dialog were run by mistake both checks below would fail.
  form_->RunPollForm = [&](TManualPollForm&) { return shown = true; };
  EXPECT_FALSE(form_->ManualPollDialog());
  EXPECT_FALSE(shown);
}

TEST_F(NodeWinPollTest, BossPoll) {
  // No boss: the log says so; the box only while the window is hidden.
  form_->PollBossAddress();
  EXPECT_EQ(ConsoleLines().back(), "No Boss Address Defined");
  // The window has not been shown yet, so its console line could go unseen and a box is needed as
  // well. Once the window is visible, the line alone is enough.
  EXPECT_EQ(boxes_, std::vector<std::string>{"No Boss Address Defined\r\rCheck CONFIGURATION"});
  form_->show();
  boxes_.clear();
  form_->PollBossAddress();
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(calls_.empty());

  rec_->Cfg.SecondAddr.address = TFtnAddr{2, 200, 1, 0};
  // The boss address is read from the published configuration. Without this call the window would
  // still find no boss.
  rec_->PublishSnapshot();
  form_->PollBossAddress();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(AddrToStr(calls_[0].addr), "2:200/1");
  // A boss poll asks the operator nothing, so all five settings are on.
  EXPECT_TRUE(calls_[0].rewrite && calls_[0].mail && calls_[0].immed && calls_[0].prio && calls_[0].first);
  EXPECT_EQ(ConsoleLines().back(), "Poll Boss Node");
  EXPECT_EQ(ColourOfLine("Poll Boss Node"), 0xFFFF00u);
  EXPECT_EQ(Posted(), std::vector<TLineCommand>{TLineCommand::ExpirePollTimer});
  // When the queue refuses, the operator is told in the console and the log file. The file is
  // checked too because the window writes this line itself.
  queueOk_ = false;
  form_->PollBossAddress();
  EXPECT_EQ(ConsoleLines().back(), "Cannot Poll Boss. Check Poll Queue");
  EXPECT_NE(ReadAll(dir_ / "KZW10.LOG").find("Cannot Poll Boss. Check Poll Queue"), std::string::npos);
}

}  // namespace

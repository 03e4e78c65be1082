// The main window's decisions without Qt: over line records set up by hand,
// a recording view and a fixed clock.
#include "controller/ctlcore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "common/cfglib.h"
#include "mailer/apmem.h"
#include "mailer/apport.h"
#include "mailer/comlib.h"
#include "mailer/linesink.h"
#include "platform/registry.h"

namespace fs = std::filesystem;

namespace {

// Stands in for the main window: it records what the core asks of it and answers from fields that
// a test sets beforehand. Its defaults are a "yes" to the close question and a window for each
// line.
class TFakeView : public TControllerView {
 public:
  void ShowRow(int line, const std::array<std::string, kRowColumns>& texts) override { rows[line] = texts; }
  bool QueryShutDown(const std::string& text, const std::string& caption, int32_t colour) override {
    // Text, caption and colour are joined with '|', so one string comparison checks all three.
    asked.push_back(text + "|" + caption + "|" + std::to_string(colour));
    return answer;
  }
  void Message(const std::string& text) override { messages.push_back(text); }
  void CloseWindow() override { ++closes; }
  bool HasLineWindow(int line) override { return line <= windows; }
  // The count test comes first because operator[] would add an entry for a line the test did not
  // name.
  bool LineWindowVisible(int line) override { return visible.count(line) != 0 && visible[line]; }
  std::string LineWindowCaption(int line) override {
    // The title a line has until a test sets another, such as "Node 10 Activity Window"; the
    // shutdown test relies on it being taken as the default.
    return captions.count(line) ? captions[line] : "Node " + std::to_string(LineRec(line).HostNode) + " Activity Window";
  }
  void FreeLineWindow(int) override { ++freed; }
  void SaveWindowPositions() override { ++placesSaved; }

  std::map<int, std::array<std::string, kRowColumns>> rows;
  std::vector<std::string> asked, messages;
  std::map<int, bool> visible;
  std::map<int, std::string> captions;
  bool answer = true;
  int closes = 0, freed = 0, placesSaved = 0, windows = kMaxLines;
};

// Gives each test a core over the global line records, with a private directory and a clock that
// moves only when told to. Lines has to be called before a test uses the records' sinks; Posted
// and Logged then show what the core sent to a line.
class ControllerCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line records are global and outlast a test, so each one starts by clearing them.
    ClearLineArray();
    // The process id and the test name keep runs at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("kz_ctlcore_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    core_ = std::make_unique<ControllerCore>(view_);
    // The clock counts seconds and Sleep takes milliseconds: a Sleep of 500 moves now_ by 0.5 and
    // returns at once, so waits cost no real time.
    core_->Now = [this] { return now_; };
    core_->Sleep = [this](int ms) { now_ += ms / 1000.0; };
    core_->SemaphoreDir = dir_.string();
  }
  void TearDown() override {
    // Goes over the whole array, not just LineCount. The sinks belong to the fixture and end with
    // it, so no global record may keep a pointer to one.
    for (int l = 1; l <= kMaxLines; ++l) {
      LineRec(l).AttachSink(nullptr);
      std::vector<TLineCommand> drop;
      // Commands left in a mailbox would otherwise show up in the next test's Posted.
      LineRec(l).Mailbox.TakeAll(drop);
    }
    ClearLineArray();
    fs::remove_all(dir_);
  }
  // Lines 1..n with host nodes 10, 11, ..., each with a recording sink.
  void Lines(int n) {
    LineCount.store(static_cast<uint16_t>(n));
    for (int l = 1; l <= n; ++l) {
      TNodeRec& rec = LineRec(l);
      rec.LineNo = static_cast<uint16_t>(l);
      rec.HostNode = 9 + l;
      rec.LineActive = true;
      sinks_.push_back(std::make_unique<TRecordingLineSink>(l));
      // The record gets a plain pointer while sinks_ keeps the ownership, one entry per line in
      // line order.
      rec.AttachSink(sinks_.back().get());
    }
  }
  // Taking the commands empties the mailbox, so each call shows what was posted since the last
  // one.
  std::vector<TLineCommand> Posted(int line) {
    std::vector<TLineCommand> out;
    LineRec(line).Mailbox.TakeAll(out);
    return out;
  }
  // Lines count from 1 and sinks_ from 0; at() throws for a line that Lines did not set up.
  std::vector<std::string> Logged(int line) { return sinks_.at(static_cast<size_t>(line - 1))->LogTexts(); }

  TFakeView view_;
  std::unique_ptr<ControllerCore> core_;
  std::vector<std::unique_ptr<TRecordingLineSink>> sinks_;
  fs::path dir_;
  double now_ = 1'000'000;
};

// The three cases cover each wording: none, exactly one, and the counted text from two on. The
// colour changes from 0x8000 to 255 as soon as one line is busy.
TEST(ControllerCoreTables, CloseQuestionByBusyLines) {
  struct Case {
    int busy;
    const char* text;
    int32_t colour;
  } cases[] = {
      {0, "No Active Sessions. Ok to Shutdown", 0x8000},
      {1, "Warning! There is 1 active session.", 255},
      {2, "Warning! There are 2 Active session(s)", 255},
  };
  for (const Case& c : cases) {
    const TCloseQuestion q = CloseQuestionFor(c.busy);
    EXPECT_EQ(q.Text, c.text) << c.busy;
    EXPECT_EQ(q.Colour, c.colour) << c.busy;
  }
}

// A field counts only if its whole text is a number that fits: "1.5" and "12a" begin with digits
// and still give 30, and 99999999999 is too large for 32 bits. The two port buffers fall back to
// -1.
TEST(ControllerCoreTables, CommPropsNonNumbersGiveDefaults) {
  TCommPropsText t;
  t.CharReadySleep = "x";
  t.NoAbortSleep = "";
  t.ReceiveSleep = "1.5";
  t.TransmitSleep = "12a";
  t.RxBuffer = "-";
  t.TxBuffer = "99999999999";
  t.PortRxBuffer = " ";
  t.PortTxBuffer = "ten";
  const TCommProps p = ReadCommProps(t);
  EXPECT_EQ(std::vector<int32_t>({p.CharReadySleep, p.NoAbortSleep, p.ReceiveSleep, p.TransmitSleep, p.RxBuffer,
                                  p.TxBuffer, p.PortRxBuffer, p.PortTxBuffer}),
            std::vector<int32_t>({30, -1, 30, 30, 4096, 2048, -1, -1}));
  // "0" is a valid number, so NoAbortSleep has to become 0 and not its default of -1.
  t = TCommPropsText{"5", "0", "7", "8", "1024", "512", "8192", "16384", true};
  const TCommProps q = ReadCommProps(t);
  EXPECT_EQ(std::vector<int32_t>({q.CharReadySleep, q.NoAbortSleep, q.ReceiveSleep, q.TransmitSleep, q.RxBuffer,
                                  q.TxBuffer, q.PortRxBuffer, q.PortTxBuffer}),
            std::vector<int32_t>({5, 0, 7, 8, 1024, 512, 8192, 16384}));
  EXPECT_TRUE(q.ShowPortInfo);
}

// First the operator refuses, then a forced close goes through with the same refusal still set.
TEST_F(ControllerCoreTest, CloseQueryAsksWithTheBusyCountUnlessForced) {
  Lines(3);
  LineRec(1).LineBusy = true;
  LineRec(3).LineBusy = true;
  LineRec(1).PublishRow();
  LineRec(3).PublishRow();
  view_.answer = false;
  EXPECT_FALSE(core_->CloseQuery());
  EXPECT_FALSE(core_->CloseAccepted);
  ASSERT_EQ(view_.asked.size(), 1u);
  EXPECT_EQ(view_.asked[0], "Warning! There are 2 Active session(s)|KZ Online Controller|255");

  core_->CloseRequest();  // 0x858
  // The fake view just counts the call and does not ask back, so the test calls CloseQuery itself
  // next.
  EXPECT_EQ(view_.closes, 1);
  // view_.answer is still false here, so a true result can't have come from the operator.
  EXPECT_TRUE(core_->CloseQuery());
  EXPECT_TRUE(core_->CloseAccepted);
  EXPECT_EQ(view_.asked.size(), 1u) << "a forced close asks nothing";
}

// Checks which popup items show, are enabled or are ticked. Hangup needs a busy line and release
// one that is not busy; opening a trace needs an open port without a trace, and the other trace
// items need a running one.
TEST_F(ControllerCoreTest, PopupRules) {
  Lines(1);
  TNodeRec& rec = LineRec(1);
  struct Case {
    const char* name;
    bool active, busy, released, verbose, backup;
    TRowWindowState win;
    bool activeItems, hangup, releaseEnabled, openTrace, traceItems;
    const char* pause;
  } cases[] = {
      {"active idle, no port", true, false, false, false, false, {true, false, false, false, false},
       true, false, true, false, false, "&Resume Trace"},
      {"inactive line", false, false, true, true, true, {false, false, false, false, false},
       false, false, true, false, false, "&Resume Trace"},
      {"open port, not tracing", true, false, false, false, false, {false, true, false, false, false},
       true, false, true, true, false, "&Resume Trace"},
      {"tracing", true, false, false, false, false, {false, true, true, false, true},
       true, false, true, false, true, "&Pause Trace"},
      {"tracing and paused", true, false, false, false, false, {false, true, true, true, false},
       true, false, true, false, true, "&Resume Trace"},
      {"busy line", true, true, false, true, false, {false, true, false, false, false},
       true, true, false, true, false, "&Resume Trace"},
  };
  for (const Case& c : cases) {
    rec.LineActive = c.active;
    rec.LineBusy = c.busy;
    rec.ReleasedByOperator = c.released;
    rec.VerboseLog = c.verbose;
    rec.Cfg.BackupPackets = c.backup ? 1 : 0;
    // Two more flags borrow existing columns: NoAnswer follows busy and MailerOnly follows
    // released. The last two checks of the loop compare against the same columns.
    rec.NoAnswer = c.busy;
    rec.MailerOnly = c.released;
    // The popup state is worked out from the row copy, so the flags set above count only once they
    // are published.
    rec.PublishRow();
    const TPopupState s = PopupStateOf(RowCopy(1).State, rec.LineActive, c.win);
    // A failed check names the case, as the line number is the same for all of them.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.ActivityChecked, c.win.WindowVisible);
    EXPECT_EQ(s.ActiveItemsVisible, c.activeItems);
    EXPECT_EQ(s.HangupEnabled, c.hangup);
    EXPECT_EQ(s.ReleaseEnabled, c.releaseEnabled);
    EXPECT_EQ(s.ReleaseChecked, c.released);
    EXPECT_EQ(s.OpenTraceEnabled, c.openTrace);
    EXPECT_EQ(s.TraceWindowEnabled, c.traceItems);
    EXPECT_EQ(s.CloseTraceEnabled, c.traceItems);
    EXPECT_EQ(s.PauseTraceEnabled, c.traceItems);
    EXPECT_EQ(s.TraceWindowChecked, c.win.TraceWindowVisible);
    EXPECT_EQ(s.PauseTraceCaption, c.pause);
    EXPECT_EQ(s.VerboseChecked, c.verbose);
    EXPECT_EQ(s.BackupChecked, c.backup);
    EXPECT_EQ(s.NoAnswerChecked, c.busy);
    EXPECT_EQ(s.MailerOnlyChecked, c.released);
  }
}

TEST_F(ControllerCoreTest, RowTimerTexts) {
  Lines(2);
  // 2 h, 3 min and 4 s before the fixed clock, which must read "02:03:04".
  LineRec(1).StateTime = now_ - (2 * 3600 + 3 * 60 + 4);
  LineRec(1).PublishRow();
  // UCS counts columns from 1 and the view's array from 0, so columns 1 and 3 turn up at indexes 0
  // and 2.
  UCS(1, 1, "10");
  UCS(1, 3, "Waiting for call");
  // Line 2 is in a host session: time, activity and user from the host.
  LineRec(2).HostSession = true;
  LineRec(2).PublishRow();
  int asked = 0;
  core_->NodeInfo = [&](int32_t node, TNodeInfo& info) {
    ++asked;
    EXPECT_EQ(node, 11);
    // Zeroing the record first leaves the fields that the test doesn't fill in at a known value.
    std::memset(&info, 0, sizeof info);
    info.Time228 = 0x01D0000000000000ull;
    // The times are in units of 100 ns, 10,000,000 to the second. Only the difference matters:
    // 3600 + 61 s gives "01:01:01", whatever the start value.
    info.Time236 = info.Time228 + 10'000'000ull * (3600 + 61);
    std::strcpy(info.Activity, "Reading Messages");
    std::strcpy(info.User.Name, "Mira Solberg");
    return true;
  };
  core_->TimerTick();
  EXPECT_EQ(view_.rows[1][0], "10");
  EXPECT_EQ(view_.rows[1][1], "02:03:04");
  EXPECT_EQ(view_.rows[1][2], "Waiting for call");
  EXPECT_EQ(view_.rows[2][1], "01:01:01");
  EXPECT_EQ(view_.rows[2][2], "User: Mira Solberg");
  EXPECT_EQ(view_.rows[2][3], "Reading Messages");
  EXPECT_EQ(asked, 1);

  // A status that cannot be read leaves the texts as they were.
  core_->NodeInfo = [](int32_t, TNodeInfo&) { return false; };
  now_ += 5;
  core_->TimerTick();
  EXPECT_EQ(view_.rows[1][1], "02:03:09");
  EXPECT_EQ(view_.rows[2][1], "01:01:01");

  // Before the line's thread set its state time the row counts nothing (not the
  // time since 1970).
  LineRec(1).StateTime = 0;
  LineRec(1).PublishRow();
  core_->TimerTick();
  EXPECT_EQ(view_.rows[1][1], "00:00:00");
}

// Each menu item has to reach the line as a command in its mailbox, with Hangup the one item that
// posts none.
TEST_F(ControllerCoreTest, EachMenuItemPostsItsCommand) {
  Lines(1);
  struct Case {
    TRowCommand item;
    std::vector<TLineCommand> posted;
  } cases[] = {
      {TRowCommand::NoAnswer, {TLineCommand::NoAnswer}},
      {TRowCommand::MailerOnly, {TLineCommand::MailerOnly}},
      {TRowCommand::ResetEvent, {TLineCommand::ResetEvent}},
      {TRowCommand::MakeModemBusy, {TLineCommand::MakeBusy}},
      {TRowCommand::ResetModem, {TLineCommand::ResetModem}},
      {TRowCommand::VerboseLog, {TLineCommand::VerboseLog}},
      {TRowCommand::BackupPackets, {TLineCommand::BackupPackets}},
      {TRowCommand::CheckNextPoll, {TLineCommand::ExpirePollTimer}},
      {TRowCommand::TossPacket, {TLineCommand::TossPackets}},
      {TRowCommand::HangupModem, {}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(core_->Command(1, c.item));
    // Reading the mailbox also empties it, so each case sees its own command alone.
    EXPECT_EQ(Posted(1), c.posted) << static_cast<int>(c.item);
  }
  // Nothing of the record itself was written by the window.
  EXPECT_FALSE(LineRec(1).NoAnswer);
  // The menu commands wait in the mailbox for the line to carry out, so both flags must still be
  // as they were.
  EXPECT_FALSE(LineRec(1).VerboseLog);
  // Hangup is the line's own step, raised at once, and logged.
  EXPECT_TRUE(LineRec(1).HangupRequest.load());
  // The other nine items ran before it on the same sink, so a single entry also shows that they
  // logged nothing.
  EXPECT_EQ(Logged(1), std::vector<std::string>{"*** FORCE HANGUP ****"});

  // Release Port twice: release, then unrelease.
  core_->Command(1, TRowCommand::ReleasePort);
  // No line has handled the first command yet, so the second choice must turn into an unrelease
  // without waiting for the line to act.
  core_->Command(1, TRowCommand::ReleasePort);
  EXPECT_EQ(Posted(1), (std::vector<TLineCommand>{TLineCommand::ReleasePort, TLineCommand::UnreleasePort}));
  // Mailer Only without the host posts nothing.
  LineRec(1).HostAvailable = false;
  EXPECT_FALSE(core_->Command(1, TRowCommand::MailerOnly));
  EXPECT_TRUE(Posted(1).empty());
  // No line, no command.
  EXPECT_FALSE(core_->Command(2, TRowCommand::ResetModem));
  // Lines(1) makes 1 the one valid number, so 2 and 0 test both sides of the range.
  EXPECT_FALSE(core_->Command(0, TRowCommand::ResetModem));
}

// Both lines get the same values, but only the one in nsWaiting is told to reopen its port.
TEST_F(ControllerCoreTest, CommPropsAcceptedWhileWaitingReopens) {
  Lines(2);
  LineRec(1).State = nsWaiting;
  LineRec(2).State = nsReinit;
  TCommProps p;
  p.ReceiveSleep = 11;
  p.TransmitSleep = 12;
  p.RxBuffer = 1024;
  // 9999 is replaced by 2048, while the 1024 for receiving is within bounds and is kept.
  p.TxBuffer = 9999;  // beyond the port's buffers: the default
  p.ShowPortInfo = true;
  core_->ApplyCommProps(1, p);
  core_->ApplyCommProps(2, p);
  EXPECT_EQ(Posted(1), std::vector<TLineCommand>{TLineCommand::CommReopen});
  EXPECT_TRUE(Posted(2).empty());
  EXPECT_EQ(LineRec(1).ReceiveSleep, 11);
  EXPECT_EQ(LineRec(1).TransmitSleep, 12);
  EXPECT_EQ(LineRec(1).RxBufSize, 1024);
  EXPECT_EQ(LineRec(1).TxBufSize, 2048);
  EXPECT_TRUE(LineRec(1).ShowPortInfo);
  // These two belong to the whole process and not to a line record, so ClearLineArray doesn't
  // reset them for later tests.
  CharReadySleep.store(30);
  NoAbortSleep.store(-1);
}

TEST_F(ControllerCoreTest, WindowMessagesReachEveryLine) {
  Lines(2);
  view_.windows = 1;  // line 2 has no window (yet)
  EXPECT_EQ(core_->StopRequest(), 1);
  EXPECT_EQ(Logged(1), std::vector<std::string>{"Application Shut Down Request"});
  EXPECT_TRUE(Logged(2).empty());
  // The request appears in the row's third column as well as in the log.
  EXPECT_EQ(RowText(1, 3), "Application Shut Down Request");

  view_.windows = 2;
  core_->QueryEndSession();
  EXPECT_EQ(Logged(2), std::vector<std::string>{"Windows System END SESSION Request"});

  core_->TimeChange();
  EXPECT_EQ(Logged(2).back(), "System Time Change - Reset Events");
  // A time change both logs and posts, so that each line works out its events again.
  EXPECT_EQ(Posted(1), std::vector<TLineCommand>{TLineCommand::ResetEvent});
  EXPECT_EQ(Posted(2), std::vector<TLineCommand>{TLineCommand::ResetEvent});
}

TEST_F(ControllerCoreTest, LocalLoginReportsAStartError) {
  // The directory was made empty for this test, so the program can't exist and the start has to
  // fail.
  core_->LocalCmd = (dir_ / "no-such-local-program").string();
  core_->LocalLogin();
  ASSERT_EQ(view_.messages.size(), 1u);
  // rfind with position 0 tests for a beginning. The error number that follows is not compared.
  EXPECT_EQ(view_.messages[0].rfind("Error (", 0), 0u) << view_.messages[0];
  EXPECT_NE(view_.messages[0].find(") starting \"" + core_->LocalCmd + "\""), std::string::npos) << view_.messages[0];
  core_->LocalCmd = "   ";
  core_->LocalLogin();
  // A command of blanks counts as none: nothing is started and the message count stays at 1.
  EXPECT_EQ(view_.messages.size(), 1u);
}

// Looks for each name anywhere in a file name, so the test doesn't depend on how the rest of the
// name is built.
TEST_F(ControllerCoreTest, SemaphoresOfTheDebugMenu) {
  EXPECT_TRUE(core_->WriteSemaphore("TOSS"));
  EXPECT_TRUE(core_->WriteSemaphore("NET"));
  int found = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string n = e.path().filename().string();
    if (n.find("TOSS") != std::string::npos || n.find("NET") != std::string::npos) ++found;
  }
  EXPECT_EQ(found, 2);
}

// ---- shutdown ----

uint32_t Dword(const std::string& key, const std::string& name, bool* present) {
  // A missing value also returns 0, so a caller that expects 0 has to look at present to tell the
  // two apart.
  plat::RegKey k;
  uint32_t v = 0;
  *present = k.Open(plat::HKEY_LOCAL_MACHINE, key) == 0 && plat::RegGetDword(k.Handle(), name, &v) == 0;
  return v;
}
std::string Str(const std::string& key, const std::string& name, bool* present) {
  plat::RegKey k;
  std::string v;
  *present = k.Open(plat::HKEY_LOCAL_MACHINE, key) == 0 && plat::RegGetString(k.Handle(), name, &v) == 0;
  return v;
}
std::vector<std::string> ValueNames(const std::string& key) {
  plat::RegKey k;
  std::vector<std::string> names;
  // A missing key gives an empty list, which then fails a comparison with the expected names.
  if (k.Open(plat::HKEY_LOCAL_MACHINE, key) != 0) return names;
  std::string n;
  for (uint32_t i = 0; plat::RegEnumValue(k.Handle(), i, &n) == 0; ++i) names.push_back(n);
  // Sorted so that the comparisons don't depend on the order in which the registry lists the
  // values.
  std::sort(names.begin(), names.end());
  return names;
}

// Compares whole lists of value names, so a value too many fails as surely as one too few.
TEST_F(ControllerCoreTest, ShutdownSavesExactlyTheListedValues) {
  Lines(2);
  LineRec(1).TransmitSleep = 21;
  LineRec(1).FaxRecExt = "fax.sh";
  view_.visible[1] = true;
  view_.captions[2] = "Dial-out line";
  core_->ToolBar = true;
  core_->MinimizeStartup = false;
  core_->AutoStart = false;
  core_->Shutdown();

  EXPECT_EQ(view_.freed, 2);
  EXPECT_EQ(view_.placesSaved, 1);
  EXPECT_FALSE(core_->LinesLeft);
  // The shutdown notice must be the first entry in each line's log.
  for (int l = 1; l <= 2; ++l) EXPECT_EQ(Logged(l).front(), "Shutdown in progress") << l;
  EXPECT_EQ(ValueNames(kControllerKey), (std::vector<std::string>{"AutoStart", "MinimizeStartup", "ToolBar"}));
  bool present = false;
  EXPECT_EQ(Dword(kControllerKey, "ToolBar", &present), 1u);
  EXPECT_EQ(Dword(kControllerKey, "AutoStart", &present), 0u);
  // Each line has its own key, named after the host node and not the line number.
  const std::string node10 = std::string(kControllerKey) + "\\node10";
  EXPECT_EQ(ValueNames(node10),
            (std::vector<std::string>{"CharReadySleep", "EchoScanWaitSecs", "ExtBBSCmd", "ExtBBSMode", "MaxMsgSize",
                                      "MaxPktSize", "NetScanWaitSecs", "NoAbortSleep", "PortRXBuffer", "PortTXBuffer",
                                      "RXBuffer", "ReceiveSleep", "ShowPortInfo", "ShowWindow", "TXBuffer",
                                      "TransmitSleep", "UseAllocateNode", "UseSoundEvents"}))
      << "the default title is not written";
  EXPECT_EQ(Dword(node10, "TransmitSleep", &present), 21u);
  EXPECT_EQ(Dword(node10, "ShowWindow", &present), 1u);
  // The fax settings go to a subkey of the node, which is why none of them is in the list above.
  EXPECT_EQ(ValueNames(node10 + "\\Fax"), (std::vector<std::string>{"FaxClass1Detect", "FaxClass2Detect",
                                                                     "FaxModemAnswer", "FaxRecExt", "FaxRecMode"}));
  EXPECT_EQ(Str(node10 + "\\Fax", "FaxRecExt", &present), "fax.sh");
  const std::string node11 = std::string(kControllerKey) + "\\node11";
  EXPECT_EQ(Str(node11, "Title", &present), "Dial-out line");
  EXPECT_EQ(Dword(node11, "ShowWindow", &present), 0u);

  std::ifstream dwn(dir_ / "KZONLINE.DWN");
  std::stringstream all;
  all << dwn.rdbuf();
  // The whole file is compared, so it must hold this one line with its CR and LF and nothing more.
  EXPECT_EQ(all.str(), "--\r\n");
}

// After a manual start the stored AutoStart has to survive a shutdown.
TEST_F(ControllerCoreTest, ShutdownAfterManualLeavesAutoStart) {
  {
    plat::RegKey k;
    ASSERT_EQ(k.Create(plat::HKEY_LOCAL_MACHINE, kControllerKey), 0u);
    // The stored 1 differs from the core's false below, so writing the setting at shutdown would
    // show up as 0.
    ASSERT_EQ(plat::RegSetDword(k.Handle(), "AutoStart", 1), 0u);
  }
  core_->ManualStart = true;
  core_->AutoStart = false;
  core_->Shutdown();
  bool present = false;
  EXPECT_EQ(Dword(kControllerKey, "AutoStart", &present), 1u);
  EXPECT_TRUE(present);
}

}  // namespace

/*
 * Carries out what the controller window asks for and keeps its rows up to date, while the drawing
 * and the dialogs are left to the view. Lines run on their own threads, so the rows are read from
 * published copies, and most commands are posted to the line, which takes them later. A timer tick
 * refreshes the time, user and activity columns. Closing goes through CloseQuery, which asks the
 * operator unless ForceClose is set; Shutdown then wraps each line and its windows for the
 * shutdown run and notes whether lines are left.
 */
#include "controller/ctlcore.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "common/cfglib.h"
#include "common/datelib.h"
#include "common/execlib.h"
#include "common/kzdlglib.h"
#include "common/semalib.h"
#include "common/strlib.h"
#include "common/verlib.h"
#include "hostclient/qosrvsite.h"
#include "mailer/apport.h"
#include "mailer/controller.h"
#include "mailer/linelog.h"
#include "mailer/lineport.h"
#include "mailer/linesink.h"
#include "platform/clock.h"
#include "platform/registry.h"

namespace {

constexpr uint32_t kRed = 0x0000FF;

// Reads a fixed-size character field that need not end in a zero: the scan stops at n at the
// latest.
std::string Field(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return StrTrimBoth(std::string(p, len));
}

// A whole decimal number, or the default.
int32_t NumberOr(const std::string& text, int32_t def) {
  const std::string t = StrTrimBoth(text);
  // strtol would turn an empty text into 0, so the default has to be given here.
  if (t.empty()) return def;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(t.c_str(), &end, 10);
  // Text with anything after the number, such as 30ms, gives the default rather than 30. The range
  // test matters where long is wider than 32 bits, since strtol then accepts values the cast could
  // not hold.
  if (errno != 0 || end == nullptr || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return def;
  return static_cast<int32_t>(v);
}

}  // namespace

// The trace items are set only for a line that has a port; otherwise they keep their initial
// values. Hangup and release exclude each other: a busy line can be hung up but not released.
TPopupState PopupStateOf(const TRowState& rec, bool lineActive, const TRowWindowState& win) {
  TPopupState s;
  s.ActivityChecked = win.WindowVisible;
  s.NoAnswerChecked = rec.NoAnswer;
  s.MailerOnlyChecked = rec.MailerOnly;
  s.HangupEnabled = rec.LineBusy;
  s.ActiveItemsVisible = lineActive;
  if (win.HasPort) {
    s.OpenTraceEnabled = !win.Tracing;
    s.TraceWindowEnabled = s.CloseTraceEnabled = s.PauseTraceEnabled = win.Tracing;
    s.TraceWindowChecked = win.TraceWindowVisible;
    s.PauseTraceCaption = win.Tracing && !win.TracePaused ? "&Pause Trace" : "&Resume Trace";
  }
  s.VerboseChecked = rec.VerboseLog;
  s.BackupChecked = rec.BackupPackets;
  s.ReleaseEnabled = !rec.LineBusy;
  s.ReleaseChecked = rec.ReleasedByOperator;
  return s;
}

// A field that is empty or not a whole number falls back to its own default, so a typing error
// never stops the dialog. Sizes are not limited here; ApplyCommProps does that.
TCommProps ReadCommProps(const TCommPropsText& t) {
  TCommProps p;
  p.CharReadySleep = NumberOr(t.CharReadySleep, 30);
  p.NoAbortSleep = NumberOr(t.NoAbortSleep, -1);
  p.ReceiveSleep = NumberOr(t.ReceiveSleep, 30);
  p.TransmitSleep = NumberOr(t.TransmitSleep, 30);
  p.RxBuffer = NumberOr(t.RxBuffer, 4096);
  p.TxBuffer = NumberOr(t.TxBuffer, 2048);
  p.PortRxBuffer = NumberOr(t.PortRxBuffer, -1);
  p.PortTxBuffer = NumberOr(t.PortTxBuffer, -1);
  p.ShowPortInfo = t.ShowPortInfo;
  return p;
}

// The first two values belong to the whole program and not to the line, so the dialog shows the
// same ones for every line.
TCommPropsText CommPropsTextOf(const TNodeRec& rec) {
  TCommPropsText t;
  t.CharReadySleep = std::to_string(CharReadySleep.load());
  t.NoAbortSleep = std::to_string(NoAbortSleep.load());
  t.ReceiveSleep = std::to_string(rec.ReceiveSleep);
  t.TransmitSleep = std::to_string(rec.TransmitSleep);
  t.RxBuffer = std::to_string(rec.RxBufSize);
  t.TxBuffer = std::to_string(rec.TxBufSize);
  t.PortRxBuffer = std::to_string(rec.PortRxQueue);
  t.PortTxBuffer = std::to_string(rec.PortTxQueue);
  t.ShowPortInfo = rec.ShowPortInfo;
  return t;
}

// The busy count selects both text and colour: 0 gives the plain question, 1 the singular warning
// and 3 "There are 3 Active session(s)". The 255 of the warnings is the same value as kRed.
TCloseQuestion CloseQuestionFor(int busy) {
  if (busy <= 0) return {"No Active Sessions. Ok to Shutdown", 0x8000};
  if (busy == 1) return {"Warning! There is 1 active session.", 255};
  return {"Warning! There are " + std::to_string(busy) + " Active session(s)", 255};
}

ControllerCore::ControllerCore(TControllerView& view) : view_(view) {
  NodeInfo = [](int32_t node, TNodeInfo& info) { return GetNodeInfo(node, &info) != 0; };
  Now = [] { return static_cast<double>(plat::UnixNow()); };
  // The run flags are shared and not simply a member: the functions made by WrapLineProc hold them
  // too, so a line thread that ends after this object is gone still has a valid flag to clear.
  runs_ = std::make_shared<std::array<std::atomic<int>, kMaxLines + 1>>();
  for (auto& r : *runs_) r.store(0);
  LineRuns = [runs = runs_](int line) {
    return line >= 1 && line <= kMaxLines && (*runs)[static_cast<size_t>(line)].load() != 0;
  };
  // Waiting handles the window's messages first, so a loop that waits through this hook does not
  // freeze the window.
  Sleep = [this](int ms) {
    view_.ProcessMessages();
    plat::SleepMs(static_cast<uint32_t>(ms));
  };
}

// The flag is up exactly while proc runs and is lowered on an exception as well; otherwise
// LineRuns would report a dead line as running. A line number above kMaxLines uses slot 0, which
// LineRuns never looks at.
TLineProc ControllerCore::WrapLineProc(TLineProc proc) {
  return [runs = runs_, proc = std::move(proc)](TNodeRec& rec) {
    std::atomic<int>& flag = (*runs)[rec.LineNo <= kMaxLines ? rec.LineNo : 0];
    flag.store(1);
    try {
      if (proc) proc(rec);
    } catch (...) {
      flag.store(0);
      throw;
    }
    flag.store(0);
  };
}

std::string ControllerCore::ElapsedText(double stateTime) const {
  // A line whose thread has not set its state time yet has been in no state.
  if (stateTime <= 0) return "00:00:00";
  // With Now() at 1000 and a stateTime of 935 the line has been in its state for 65 seconds. Any
  // fraction is dropped.
  return SecsToHMSStr(static_cast<int64_t>(Now() - stateTime));
}

void ControllerCore::TimerTick() {
  const int count = LineCount.load();
  for (int l = 1; l <= count; ++l) {
    // The line's published state, never its live record.
    const TRowState st = RowCopy(l).State;
    if (!st.HostSession) {
      // Forgetting the name between host sessions lets the next caller's name be read afresh;
      // otherwise the test below would keep the previous one.
      hostUser_[static_cast<size_t>(l)].clear();
      UCS(l, 2, ElapsedText(st.StateTime));
    } else {
      TNodeInfo info{};
      // HostNode is set before the line's thread starts and never changes.
      if (NodeInfo && NodeInfo(LineRec(l).HostNode, info)) {
        UCS(l, 2, SecsToHMSStr(FileTimeDiffSecs(info.Time228, info.Time236)));
        UCS(l, 4, Field(info.Activity, sizeof info.Activity));
        // The user's name is the window's own copy: the line owns HostUserName.
        std::string& user = hostUser_[static_cast<size_t>(l)];
        // The name is written once per session, not at each tick, so a later text in column 3 is
        // not overwritten. While the name is still empty, each tick tries again.
        if (user.empty()) {
          user = Field(info.User.Name, sizeof info.User.Name);
          if (!user.empty()) UCS(l, 3, "User: " + user);
        }
      }
    }
    // The row is copied again because the copy taken above is older than the column texts just
    // set.
    view_.ShowRow(l, RowCopy(l).Column);
  }
}

// True means that the command was handed over, not that the line has carried it out. False comes
// back for a line number out of range or a command the line cannot take.
bool ControllerCore::Command(int line, TRowCommand c) {
  if (line < 1 || line > LineCount.load()) return false;
  TNodeRec& rec = LineRec(line);
  switch (c) {
    case TRowCommand::NoAnswer: rec.PostCommand(TLineCommand::NoAnswer); return true;
    case TRowCommand::MailerOnly:
      // A line without the host takes every caller as a mailer anyway.
      if (!rec.HostAvailable) return false;
      rec.PostCommand(TLineCommand::MailerOnly);
      return true;
    case TRowCommand::ResetEvent: rec.PostCommand(TLineCommand::ResetEvent); return true;
    case TRowCommand::MakeModemBusy: rec.PostCommand(TLineCommand::MakeBusy); return true;
    case TRowCommand::ResetModem: rec.PostCommand(TLineCommand::ResetModem); return true;
    case TRowCommand::HangupModem:
      // The hangup is requested directly and does not wait in the mailbox behind other commands.
      rec.RequestHangup();
      if (rec.LineSink != nullptr) rec.LineSink->LogLine(kLogWindowAndFile, kRed, "*** FORCE HANGUP ****");
      return true;
    case TRowCommand::VerboseLog: rec.PostCommand(TLineCommand::VerboseLog); return true;
    case TRowCommand::BackupPackets: rec.PostCommand(TLineCommand::BackupPackets); return true;
    case TRowCommand::ReleasePort:
    {
      // The toggle as the operator sees it: from the line's own mark, or from
      // the last command while the line has not taken it yet.
      bool& shown = releaseShown_[static_cast<size_t>(line)];
      // Two quick clicks show why the last command counts: with the mark off, the first click sets
      // shown to true and posts ReleasePort. If that is still in the mailbox at the second click,
      // the mark is still off, but shown turns to false and UnreleasePort follows.
      shown = !(rec.Mailbox.Empty() ? RowCopy(line).State.ReleasedByOperator : shown);
    }
      rec.PostCommand(releaseShown_[static_cast<size_t>(line)] ? TLineCommand::ReleasePort
                                                               : TLineCommand::UnreleasePort);
      return true;
    case TRowCommand::CheckNextPoll: rec.PostCommand(TLineCommand::ExpirePollTimer); return true;
    case TRowCommand::TossPacket: rec.PostCommand(TLineCommand::TossPackets); return true;
  }
  return false;
}

void ControllerCore::ApplyCommProps(int line, const TCommProps& p) {
  if (line < 1 || line > LineCount.load()) return;
  TNodeRec& rec = LineRec(line);
  // The line is parked while the dialog is up: its own fields are safe to set.
  CharReadySleep.store(p.CharReadySleep);
  NoAbortSleep.store(p.NoAbortSleep);
  rec.ReceiveSleep = p.ReceiveSleep;
  rec.TransmitSleep = p.TransmitSleep;
  // The limits are checked before the cast because 16 bits would turn 70000 into 4464. A value out
  // of range becomes 4096 for receiving but 2048 for sending, so 5000 in both fields gives 4096
  // and 2048.
  rec.RxBufSize = static_cast<uint16_t>(p.RxBuffer < 0 || p.RxBuffer > 4096 ? 4096 : p.RxBuffer);
  rec.TxBufSize = static_cast<uint16_t>(p.TxBuffer < 0 || p.TxBuffer > 4096 ? 2048 : p.TxBuffer);
  rec.PortRxQueue = p.PortRxBuffer;
  rec.PortTxQueue = p.PortTxBuffer;
  rec.ShowPortInfo = p.ShowPortInfo;
  // Only a waiting line is told to reopen its port, as doing so during a session would cut it off.
  if (rec.State == nsWaiting) rec.PostCommand(TLineCommand::CommReopen);
}

// A blank command does nothing. The path macros are expanded before the launch, so the error
// message shows the command as it was really tried.
void ControllerCore::LocalLogin() {
  if (StrTrimBoth(LocalCmd).empty()) return;
  const std::string cmd = ExpandPathMacros(LocalCmd);
  const int32_t rc = LaunchProgram(cmd, 1);
  if (rc != 0) view_.Message("Error (" + std::to_string(rc) + ") starting \"" + cmd + "\"");
}

void ControllerCore::About(const std::string& programFile) {
  TAboutData d;
  std::memset(static_cast<void*>(&d), 0, sizeof d);
  d.HelpContext = 60400;
  d.Product = "Vantorim Ravelo/Win/Brakken5!";
  d.Version = "3.0pr";
  d.Build = FileVersionText(programFile);
  InitAboutData(d);
  ShowAboutData(d);
}

bool ControllerCore::WriteSemaphore(const std::string& name) {
  // The leading :: selects the free function, which the method of the same name hides here.
  return ::WriteSemaphore(SemaphoreDir, 0, name);
}

// Lines without a window or a log sink are left out altogether, so their column 3 keeps its text
// too.
void ControllerCore::LogToLines(const std::string& text, uint32_t colour) {
  const int count = LineCount.load();
  for (int l = 1; l <= count; ++l) {
    TNodeRec& rec = LineRec(l);
    if (!view_.HasLineWindow(l) || rec.LineSink == nullptr) continue;
    rec.LineSink->LogLine(kLogWindowAndFile, colour, text);
    UCS(l, 3, text);
  }
}

intptr_t ControllerCore::StopRequest() {
  LogToLines("Application Shut Down Request", kRed);
  return 1;
}

void ControllerCore::CloseRequest() {
  // Has to be set before the window is asked to close, because CloseQuery reads it to accept
  // without a question.
  ForceClose = true;
  view_.CloseWindow();
}

// Only logs. Unlike LogToLines it needs no line window and leaves the row texts alone.
void ControllerCore::QueryEndSession() {
  const int count = LineCount.load();
  for (int l = 1; l <= count; ++l) {
    TNodeRec& rec = LineRec(l);
    if (rec.LineSink != nullptr) rec.LineSink->LogLine(kLogWindowAndFile, kRed, "Windows System END SESSION Request");
  }
}

void ControllerCore::TimeChange() {
  LogToLines("System Time Change - Reset Events", kRed);
  const int count = LineCount.load();
  // Goes to all lines, including those LogToLines passed over for want of a window.
  for (int l = 1; l <= count; ++l) LineRec(l).PostCommand(TLineCommand::ResetEvent);
}

// The answer is also kept in CloseAccepted, for a forced close as well as for one the operator
// confirmed. Busy lines are counted from the published rows, so the number is that of the moment
// of asking.
bool ControllerCore::CloseQuery() {
  if (ForceClose) {
    CloseAccepted = true;
    return true;
  }
  int busy = 0;
  const int count = LineCount.load();
  for (int l = 1; l <= count; ++l)
    if (RowCopy(l).State.LineBusy) ++busy;
  const TCloseQuestion q = CloseQuestionFor(busy);
  CloseAccepted = view_.QueryShutDown(q.Text, kCloseCaption, q.Colour);
  return CloseAccepted;
}

TControllerSettings ControllerCore::Settings() const {
  TControllerSettings s;
  s.ToolBar = ToolBar;
  s.AutoStart = AutoStart;
  s.ManualStart = ManualStart;
  s.MinimizeStartup = MinimizeStartup;
  return s;
}

void ControllerCore::Shutdown() {
  // owned keeps the wrappers alive while lines holds bare pointers to them for the shutdown
  // object. It is declared first and so destroyed after that object.
  std::vector<std::unique_ptr<TNodeShutdownLine>> owned;
  std::vector<IShutdownLine*> lines;
  const int count = LineCount.load();
  std::unique_ptr<TController> none;
  // Without a controller an empty one takes its place, since each wrapper needs a reference to
  // one.
  if (Ctl == nullptr) none = std::make_unique<TController>(TControllerHooks{});
  TController& ctl = Ctl != nullptr ? *Ctl : *none;
  for (int l = 1; l <= count; ++l) {
    auto line = std::make_unique<TNodeShutdownLine>(ctl, LineRec(l));
    // The line number is captured by value: the hooks run after the loop has moved on.
    line->WindowExists = [this, l] { return view_.HasLineWindow(l); };
    line->WindowVisible = [this, l] { return view_.LineWindowVisible(l); };
    line->WindowCaption = [this, l] { return view_.LineWindowCaption(l); };
    line->DestroyWindow = [this, l] { view_.FreeLineWindow(l); };
    line->FreeTraceWindow = [this, l] { view_.FreeTraceWindow(l); };
    lines.push_back(line.get());
    owned.push_back(std::move(line));
  }
  TShutdownHooks hooks;
  hooks.Pump = [this] { view_.ProcessMessages(); };
  // Goes through the Sleep member, so a replaced hook also applies during the shutdown.
  hooks.Sleep = [this](uint32_t ms) { Sleep(static_cast<int>(ms)); };
  hooks.SaveWindowPositions = [this] { view_.SaveWindowPositions(); };
  hooks.Message = [this](const std::string& t) { view_.Message(t); };
  TControllerShutdown shutdown(std::move(lines), SemaphoreDir, std::move(hooks));
  const TControllerSettings settings = Settings();
  LinesLeft = shutdown.Run(&settings) > 0;
}

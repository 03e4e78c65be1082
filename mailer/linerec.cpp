/*
 * Keeps the state of the lines in a fixed array and carries requests from other threads to the
 * thread that runs a line. A poster stores its data, puts a command into the lock-free mailbox and
 * wakes the line. The line takes the commands in StepBoundary, applies them in the order posted
 * and then publishes its state. What threads share has its own lock: PortLock for the port
 * pointer, LineArrayLock for the row texts, and separate ones for the snapshot, the pending
 * request and the session table.
 */
#include "mailer/linerec.h"

#include <chrono>
#include <map>
#include <mutex>

#include "common/strlib.h"
#include "mailer/linesink.h"
#include "mailer/rcvdmail.h"
#include "mailer/tossnet.h"

// ---- mailbox -----------------------------------------------------------------

const char* LineCommandName(TLineCommand c) {
  switch (c) {
    case TLineCommand::ResetModem: return "Reset Modem";
    case TLineCommand::MakeBusy: return "Make Modem Busy";
    case TLineCommand::ReleasePort: return "Release Port";
    case TLineCommand::UnreleasePort: return "Unrelease Port";
    case TLineCommand::ResetEvent: return "Reset Event";
    case TLineCommand::NoAnswer: return "No Answer";
    case TLineCommand::MailerOnly: return "Mailer Only";
    case TLineCommand::VerboseLog: return "Verbose Log";
    case TLineCommand::BackupPackets: return "Backup Packets";
    case TLineCommand::ExpirePollTimer: return "Check for Next Poll";
    case TLineCommand::CommReopen: return "Comm Properties";
    case TLineCommand::TossPackets: return "Toss Packet";
    case TLineCommand::ProcessRequest: return "Process Request";
    case TLineCommand::KeepPortOpen: return "Keep Port Open";
  }
  return "?";
}

// Frees the commands nobody took. No thread may still be posting by then.
TLineMailbox::~TLineMailbox() {
  Node* n = head_.exchange(nullptr);
  while (n != nullptr) {
    Node* next = n->Next;
    delete n;
    n = next;
  }
}

void TLineMailbox::Post(TLineCommand c) {
  Node* n = new Node{c, head_.load(std::memory_order_relaxed)};
  // The body is empty because a failed exchange loads the current head into n->Next, ready for the
  // next try. The release order makes the command visible to the acquire in TakeAll.
  while (!head_.compare_exchange_weak(n->Next, n, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

// Taking the whole list in one exchange means no node is ever unlinked singly while others post,
// so a reused node address cannot confuse the list. The commands are appended to out, which is not
// cleared.
size_t TLineMailbox::TakeAll(std::vector<TLineCommand>& out) {
  // The list holds the newest first: take it whole, then turn it round.
  Node* n = head_.exchange(nullptr, std::memory_order_acquire);
  // Posts A, B, C leave the list as C, B, A; moving each node to the front of a second list gives
  // A, B, C again.
  Node* oldestFirst = nullptr;
  while (n != nullptr) {
    Node* next = n->Next;
    n->Next = oldestFirst;
    oldestFirst = n;
    n = next;
  }
  size_t count = 0;
  while (oldestFirst != nullptr) {
    out.push_back(oldestFirst->Command);
    Node* next = oldestFirst->Next;
    delete oldestFirst;
    oldestFirst = next;
    ++count;
  }
  return count;
}

// True when woken, false when the time ran out. Comparing a count instead of a flag sends a
// spurious wakeup back to waiting, and lets several sleepers notice the same wake without one
// clearing it for the others.
bool TLineWaker::Sleep(uint32_t ms) {
  std::unique_lock<std::mutex> lock(m_);
  const uint64_t seen = wakes_;
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return wakes_ != seen; });
}

void TLineWaker::Wake() {
  {
    // The count changes under the lock, so a sleeper cannot miss it between testing the count and
    // starting to wait.
    std::lock_guard<std::mutex> lock(m_);
    ++wakes_;
  }
  cv_.notify_all();
}

// ---- the record ----------------------------------------------------------------

TNodeRec::TNodeRec() {
  TransmitSleep = 30;
  ReceiveSleep = 30;
}

namespace {
// The systems the lines of this process hold sessions with, by line. Never
// destroyed: the static line records end after every other static.
struct TSessions {
  std::mutex Mu;
  std::map<const TNodeRec*, std::string> With;
};
TSessions& Sessions() {
  static TSessions* sessions = new TSessions;
  return *sessions;
}
}  // namespace

// The session table is keyed by the record's address. Without this, InSessionOnAnotherLine could
// follow a pointer to a record that has ended.
TNodeRec::~TNodeRec() { NoteSessionWith(""); }

void TNodeRec::NoteSessionWith(const std::string& addrList) {
  TSessions& s = Sessions();
  std::lock_guard<std::mutex> g(s.Mu);
  if (addrList.empty())
    s.With.erase(this);
  else
    s.With[this] = addrList;
}

// Gives the HostNode of a line other than self whose noted address list contains addr, or 0 when
// there is none. The table lock is held throughout, so a record cannot leave the table while it is
// being read.
int32_t InSessionOnAnotherLine(const TNodeRec& self, const TFtnAddr& addr) {
  TSessions& s = Sessions();
  std::lock_guard<std::mutex> g(s.Mu);
  for (const auto& [line, list] : s.With)
    if (line != &self && AddrInList(addr, list, false)) return line->HostNode;
  return 0;
}

void TNodeRec::RefreshTransferPaths() {
  InboundPath = Cfg.InboundPath.str();
  TTransferLine::WorkPath = Cfg.WorkPath.str();
  EchoInPath = Cfg.EchoInPath.str();
  TicsInPath = Cfg.TicsInPath.str();
  TTransferLine::ZedZapEnabled = Cfg.Zmodem8K != 0;
  AskResume = Cfg.ZmodemRecovery != 0;
  TTransferLine::XferLogFlag = Cfg.TransferLogs;
  const std::string sys = SystemDir();
  // An empty system directory gives an empty path, not the bare directory name, which would be
  // taken relative to the current directory.
  ReceivedMailDir = sys.empty() ? std::string() : AddBackSlash(sys) + kReceivedMailDirName;
}

// The sink is not owned, and the callback keeps the bare pointer. Attach nullptr before the sink
// is destroyed, which also clears the callback.
void TNodeRec::AttachSink(TLineSink* sink) {
  LineSink = sink;
  TSessionLine::Sink = sink;
  TTransferLine::Sink = sink;
  if (sink != nullptr) {
    StatusMsg = [sink](int32_t level, uint32_t colour, const std::string& text) { sink->LogLine(level, colour, text); };
  } else {
    StatusMsg = nullptr;
  }
}

void TNodeRec::PostCommand(TLineCommand c) {
  // The abort of a reset reaches at once a running session, and through the
  // port's abort any wait on the port (a dial's wait for the modem may last a
  // minute); the rest waits for the line's next step, whose re-initialisation
  // clears the port's abort.
  if (c == TLineCommand::ResetModem || c == TLineCommand::MakeBusy) {
    AbortRequest.store(true);
    // Holding PortLock keeps the port from being closed under this write, because CloseNodePort
    // must get through SetPort before it closes.
    std::lock_guard<std::mutex> lock(PortLock);
    if (Port != nullptr) Port->AbortRequest.store(1);
  }
  // Posted before the wake, so the line finds the command in its mailbox when it gets up.
  Mailbox.Post(c);
  Waker.Wake();
}

// There is room for one request. A second one posted before the line's next step replaces the
// first, and both commands then copy the second.
void TNodeRec::PostProcessRequest(const std::array<uint8_t, 826>& request) {
  {
    std::lock_guard<std::mutex> lock(requestLock_);
    pendingRequest_ = request;
  }
  ProcessPending.store(true);
  PostCommand(TLineCommand::ProcessRequest);
}

// The flags are raised before the wake, so the line sees them when it gets up; the port's abort
// ends a wait that the waker does not reach.
void TNodeRec::RequestStop() {
  TerminateThread.store(true);
  ThreadRunning.store(false);
  AbortRequest.store(true);
  {
    std::lock_guard<std::mutex> lock(PortLock);
    if (Port != nullptr) Port->AbortRequest.store(1);
  }
  Waker.Wake();
}

// Unlike RequestStop, this leaves AbortRequest and the thread flags alone.
void TNodeRec::RequestHangup() {
  HangupRequest.store(true);
  {
    std::lock_guard<std::mutex> lock(PortLock);
    if (Port != nullptr) Port->AbortRequest.store(1);
  }
  Waker.Wake();
}

void TNodeRec::CancelTransfer() {
  std::lock_guard<std::mutex> lock(PortLock);
  if (Port != nullptr) Port->AbortRequest.store(1);
}

void TNodeRec::Resume() {
  ParkRequest.store(false);
  Waker.Wake();
}

// Only swaps the pointer. Closing the previous port is left to the caller.
void TNodeRec::SetPort(TPortRec* port) {
  std::lock_guard<std::mutex> lock(PortLock);
  Port = port;
}

// The mailbox is emptied before the first command is applied, so one posted meanwhile waits for
// the next call. Commands are appended to taken, if given.
size_t TNodeRec::ApplyCommands(std::vector<TLineCommand>* taken) {
  std::vector<TLineCommand> cmds;
  Mailbox.TakeAll(cmds);
  for (TLineCommand c : cmds) ApplyCommand(c);
  if (taken != nullptr) taken->insert(taken->end(), cmds.begin(), cmds.end());
  return cmds.size();
}

// Changes State, the switches and Cfg without a lock, so it belongs on the line's own thread;
// other threads go through PostCommand.
void TNodeRec::ApplyCommand(TLineCommand c) {
  switch (c) {
    case TLineCommand::ResetModem:
      AbortRequest.store(true);
      break;
    case TLineCommand::MakeBusy:
      AbortRequest.store(true);
      MakeBusyRequest = true;
      break;
    case TLineCommand::ReleasePort:
      // Works as a toggle: the first command releases the port, the next sends the line to
      // re-initialisation. UnreleasePort goes there in either case.
      ReleasedByOperator = !ReleasedByOperator;
      State = ReleasedByOperator ? nsReleasePort : nsReinit;
      break;
    case TLineCommand::UnreleasePort:
      ReleasedByOperator = false;
      State = nsReinit;
      break;
    case TLineCommand::ResetEvent:
      ReturnState = State;
      State = nsSelectEvents;
      break;
    case TLineCommand::NoAnswer:
      NoAnswer = !NoAnswer;
      if (LineNo >= 1 && LineNo <= kMaxLines) UCS(LineNo, 3, IdleStatusText(NoAnswer, MailerOnly));
      break;
    case TLineCommand::MailerOnly:
      // Without a host the switch stays as it is, though the status text is written again.
      if (HostAvailable) MailerOnly = !MailerOnly;
      if (LineNo >= 1 && LineNo <= kMaxLines) UCS(LineNo, 3, IdleStatusText(NoAnswer, MailerOnly));
      break;
    case TLineCommand::VerboseLog:
      VerboseLog = !VerboseLog;
      break;
    case TLineCommand::BackupPackets:
      Cfg.BackupPackets = Cfg.BackupPackets != 0 ? 0 : 1;
      break;
    case TLineCommand::ExpirePollTimer:
      ExpireTimerNow(PollTimer);
      break;
    case TLineCommand::CommReopen:
      // Offered while the line waits for a call; a line that is busy by now
      // reopens at its next re-initialisation.
      ReopenPort = true;
      if (State == nsWaiting) AbortRequest.store(true);
      break;
    case TLineCommand::TossPackets:
      TossRcvdPackets("", *this);
      break;
    case TLineCommand::KeepPortOpen:
      Cfg.AlwaysReopenPort = 0;
      break;
    case TLineCommand::ProcessRequest: {
      // The lock keeps the copy from mixing the bytes of two requests when another is being
      // posted.
      std::lock_guard<std::mutex> lock(requestLock_);
      ProcessRequest = pendingRequest_;
      ProcessPending.store(true);
      break;
    }
  }
}

void TNodeRec::PublishRow() {
  if (LineNo < 1 || LineNo > kMaxLines) return;
  // The row state is gathered first, so the lock shared by all rows is held just for one
  // assignment.
  TRowState st;
  st.StateTime = StateTime;
  st.HostSession = HostSession;
  st.LineBusy = LineBusy;
  st.NoAnswer = NoAnswer;
  st.MailerOnly = MailerOnly;
  st.ReleasedByOperator = ReleasedByOperator;
  st.VerboseLog = VerboseLog;
  st.BackupPackets = Cfg.BackupPackets != 0;
  std::lock_guard<std::mutex> lock(LineArrayLock);
  ColumnText[LineNo].State = st;
}

void TNodeRec::PublishSnapshot() {
  std::lock_guard<std::mutex> lock(snapshotLock_);
  snapshot_.Cfg = Cfg;
  snapshot_.HostNode = HostNode;
  snapshot_.LocalEmsi = LocalEmsi;
  // Cleared under the same lock as the copy, so no reader of the snapshot ever sees the session
  // password.
  snapshot_.LocalEmsi.Password.clear();
}

TLineSnapshot TNodeRec::Snapshot() const {
  std::lock_guard<std::mutex> lock(snapshotLock_);
  return snapshot_;
}

// Called by the line between steps; false tells it to end. While a park is requested the loop
// stays here but goes on applying commands and publishing, at each wake or at least about once a
// second.
bool TNodeRec::StepBoundary(std::vector<TLineCommand>* taken) {
  for (;;) {
    if (Stopping()) return false;
    ApplyCommands(taken);
    Publish();
    if (!ParkRequest.load()) {
      Parked.store(false);
      // Asked again because a stop may have come in while the commands were being applied.
      return !Stopping();
    }
    Parked.store(true);
    Waker.Sleep(1000);
  }
}

void TNodeRec::LineSleep(uint32_t ms) {
  if (Stopping() || !Mailbox.Empty()) return;
  Waker.Sleep(ms);
}

// ---- the line array -------------------------------------------------------------

namespace {
// The records themselves: static storage, never allocated or freed while the
// program runs. Index 0 is unused.
std::array<TNodeRec, kMaxLines + 1>& Records() {
  static std::array<TNodeRec, kMaxLines + 1> records;
  return records;
}
}  // namespace

// The cast turns a negative number into a huge index, so at() throws for it just as for one above
// kMaxLines.
TNodeRec& LineRec(int line) { return Records().at(static_cast<size_t>(line)); }

std::atomic<uint16_t> LineCount{0};
std::mutex LineArrayLock;
std::array<TRowTexts, kMaxLines + 1> ColumnText;

// The records hold mutexes and atomics, which cannot be assigned, so each is destroyed and rebuilt
// in place. References from LineRec keep their address, but no line thread may be running and no
// other thread may be using a record meanwhile.
void ClearLineArray() {
  auto& recs = Records();
  for (auto& r : recs) {
    r.~TNodeRec();
    new (&r) TNodeRec();
  }
  LineCount.store(0);
  std::lock_guard<std::mutex> lock(LineArrayLock);
  for (auto& row : ColumnText) row = TRowTexts{};
}

void UCS(int Line, int Column, const std::string& Text) {
  if (Line < 1 || Line > kMaxLines || Column < 1 || Column > kRowColumns)
    throw EUpdateLabelException("UCS(" + Text + "): line " + std::to_string(Line) + " column " +
                                std::to_string(Column) + " out of range");
  std::lock_guard<std::mutex> lock(LineArrayLock);
  // Columns count from 1, so column 3 is stored at index 2. Text beyond 255 bytes is cut off.
  ColumnText[static_cast<size_t>(Line)].Column[static_cast<size_t>(Column - 1)] = Text.substr(0, 255);
}

// Where UCS throws for a line or column out of range, reading answers an empty string.
std::string RowText(int Line, int Column) {
  if (Line < 1 || Line > kMaxLines || Column < 1 || Column > kRowColumns) return {};
  std::lock_guard<std::mutex> lock(LineArrayLock);
  return ColumnText[static_cast<size_t>(Line)].Column[static_cast<size_t>(Column - 1)];
}

TRowTexts RowCopy(int Line) {
  if (Line < 1 || Line > kMaxLines) return {};
  std::lock_guard<std::mutex> lock(LineArrayLock);
  return ColumnText[static_cast<size_t>(Line)];
}

// With both switches on the text is "No Answer Mode (Mailer Only)".
std::string IdleStatusText(bool noAnswer, bool mailerOnly) {
  std::string s = noAnswer ? "No Answer Mode" : "Waiting for call";
  if (mailerOnly) s += " (Mailer Only)";
  return s;
}

bool NodeAbortRequested(const TNodeRec& rec) { return rec.AbortRequest.load(); }

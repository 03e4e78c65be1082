// linerec: the line record. KZONLINE drives up to 16 modem lines, one per
// front-end node of the host; everything a line knows lives in one TNodeRec of
// a fixed array. The record is built on the line parts that the sessions, the
// transfers and the modem routines take (TSessionLine, TTransferLine,
// TModemLine): a field two parts carry is held once (TLineCore), so those
// routines run on the record as they are.
//
// Who writes what: the line's own thread owns the record. The controller and
// the windows never store into it while the thread runs; they post commands
// into the line's mailbox (TLineMailbox), which the thread applies between its
// steps, never inside a session. Only four things reach a running session at
// once, because a session must be able to stop at any point: TerminateThread,
// AbortRequest, the hang-up request and the port's own abort flag; all four
// are atomics. Row texts go through UCS/RowText under LineArrayLock, so a
// reader never sees a torn text. What the windows show or test of a line
// beyond its texts (the row's state and flags, the configuration a test
// request runs with) the line publishes as copies (PublishRow,
// PublishSnapshot); the windows read only those. The record lives in memory
// only.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/aptimer.h"
#include "common/cfglib.h"
#include "common/querecs.h"
#include "ftn/eventlib.h"
#include "hostclient/qorecords.h"
#include "mailer/emsifunc.h"
#include "mailer/modemlib.h"
#include "mailer/sesshand.h"
#include "mailer/sessline.h"
#include "mailer/transfer.h"

class TLineSink;
class TLineLog;

// The values of TNodeRec::State. Any other value is left alone: the thread
// only sleeps and looks again.
enum TNodeState : int16_t {
  nsReinit = 1,           // reset and initialise the modem
  nsEnterWait = 3,        // status texts, host node status
  nsWaiting = 5,          // waiting for a call, polls, events, re-initialisation, IDLE, process requests
  nsAnswer = 6,
  nsReadConnect = 7,
  nsAnswerResult = 8,
  nsDialResult = 9,
  nsConnected = 10,
  nsOutbound = 11,
  nsInbound = 12,
  nsProcessRequest = 15,
  nsHostHandOff = 20,
  nsConnectedNoAnswer = 21,
  nsFax = 30,
  nsExternal = 41,
  nsPollPrepared = 530,
  nsDial = 540,
  nsNodelistLookup = 550,
  nsIdleTest = 560,
  nsSelectEvents = 570,
  nsAfterSession = 700,
  nsReleasePort = 9000,
  nsPortReleased = 9001,
  nsModemFailure = 9997,
};

// What the port looked like after it opened: the stand-in of the Win32
// COMMPROP, COMMTIMEOUTS and DCB, taken from termios and the port record.
// Values without a Linux counterpart are 0.
struct TPortProperties {
  // COMMPROP
  uint32_t ProvSubType = 0;   // PST_RS232 (1) for a serial device, 0 else
  uint32_t ProvCapabilities = 0;
  uint32_t MaxBaud = 0;       // the BAUD_USER mark (0x10000000) when any speed can be set
  uint32_t MaxTxQueue = 0;
  uint32_t MaxRxQueue = 0;
  uint32_t CurrentTxQueue = 0;
  uint32_t CurrentRxQueue = 0;
  // COMMTIMEOUTS (reads return at once: interval MAXDWORD, the rest 0)
  uint32_t ReadIntervalTimeout = 0;
  uint32_t ReadTotalTimeoutMultiplier = 0;
  uint32_t ReadTotalTimeoutConstant = 0;
  uint32_t WriteTotalTimeoutMultiplier = 0;
  uint32_t WriteTotalTimeoutConstant = 0;
  // DCB
  uint32_t BaudRate = 0;
  uint32_t DcbFlags = 0;      // fBinary 0x1, fOutxCtsFlow 0x4, fDtrControl 0x10, fRtsControl 0x1000 / 0x2000
};

// The commands a controller or window posts to a line (the fields the GUI wrote).
enum class TLineCommand : uint8_t {
  ResetModem,      // AbortRequest (posting also raises it at once)
  MakeBusy,        // AbortRequest and MakeBusyRequest
  ReleasePort,     // toggle ReleasedByOperator; State 9000 when set, 1 when cleared
  UnreleasePort,   // ReleasedByOperator cleared, State 1
  ResetEvent,      // ReturnState := State; State := 570
  NoAnswer,        // toggle NoAnswer
  MailerOnly,      // toggle MailerOnly (only while HostAvailable)
  VerboseLog,      // toggle VerboseLog
  BackupPackets,   // toggle the configuration's backup-packets byte
  ExpirePollTimer, // look into the poll queue now
  CommReopen,      // while waiting: AbortRequest and ReopenPort
  TossPackets,     // toss the packets of the work directory
  ProcessRequest,  // run the pending process request (state 15)
  KeepPortOpen,    // the port is traced: the always-reopen option goes off
};
const char* LineCommandName(TLineCommand c);

// A multi-producer mailbox of commands: any thread posts without waiting for
// the line (a lock-free list); the line takes everything posted, oldest first.
class TLineMailbox {
 public:
  TLineMailbox() = default;
  ~TLineMailbox();
  TLineMailbox(const TLineMailbox&) = delete;
  TLineMailbox& operator=(const TLineMailbox&) = delete;

  void Post(TLineCommand c);
  // Appends every posted command to out in the order posted (per poster) and
  // returns how many.
  size_t TakeAll(std::vector<TLineCommand>& out);
  bool Empty() const { return head_.load(std::memory_order_acquire) == nullptr; }

 private:
  struct Node {
    TLineCommand Command;
    Node* Next;
  };
  std::atomic<Node*> head_{nullptr};
};

// Wakes a line that sleeps between its steps (or is parked) at once.
class TLineWaker {
 public:
  // Sleeps up to ms; returns early (true) when woken.
  bool Sleep(uint32_t ms);
  void Wake();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t wakes_ = 0;
};

constexpr int kMaxLines = 16;
constexpr int kRowColumns = 4;  // 1 "#", 2 "Time", 3 "Status", 4 "Activity"

// What the controller's row and its menus read of a line beside the row
// texts: the line's own values as its thread last published them.
struct TRowState {
  double StateTime = 0;      // the Time column counts from it
  bool HostSession = false;  // a caller is in the host: Time and Activity come from the host
  bool LineBusy = false;
  bool NoAnswer = false;
  bool MailerOnly = false;
  bool ReleasedByOperator = false;
  bool VerboseLog = false;
  bool BackupPackets = false;
};

// What the line window's tools read of a line's configuration (the test file
// request, the manual poll): a copy the line's thread publishes between steps.
struct TLineSnapshot {
  TKZConfig Cfg{};
  int32_t HostNode = 0;
  TEmsiData LocalEmsi{};  // as last presented, without the session password
};

// A file that the last session's send list left unsent, as the transfer
// left it.
struct TLeftFile {
  std::string Path;        // without the session-only "#"
  uint16_t Status = 0;     // its transfer status (fsMissing, fsSkipped, ...)
  bool HeldBack = false;   // it goes only behind files of the list that did not go
  // A file the session made for itself (a packet): what it carried stays
  // queued and is packed anew. Any other file left is queued mail kept back.
  bool SessionOnly = false;
};

// A file as a waiting poll saw it.
struct TFileLook {
  bool Readable = false;   // there and open for reading
  uint64_t Size = 0;
  int64_t MTimeNs = 0;
  bool operator==(const TFileLook&) const = default;
};

// A poll whose last call ended well but could leave only what no call can
// send now (files missing, locked, unreadable, too large or refused by the
// remote). The line does not call it again until one of those files changes,
// mail not on that call's list is queued for the remote, or an event starts.
struct TPollWait {
  int32_t EntryId = 0;
  TFtnAddr Addr{};
  std::string RemoteList;  // the remote's addresses in that call
  bool SendMail = true;    // the poll's send-mail flag
  std::vector<std::pair<std::string, TFileLook>> Files;
  // What was queued for the remote both when the call began and after it,
  // each by what it is (QueuedFor): anything else is new mail.
  std::vector<std::string> Known;
};

struct TNodeRec : TSessionLine, TTransferLine, TModemLine {
  TNodeRec();
  ~TNodeRec();
  TNodeRec(const TNodeRec&) = delete;
  TNodeRec& operator=(const TNodeRec&) = delete;

  // ---- the line and its thread ----
  uint16_t LineNo = 0;                      // equal to the array index
  std::atomic<bool> ThreadRunning{false};   // set by the thread while it runs
  bool LineActive = false;                  // port opened and thread created at start-up
  // State (int16, TNodeState) is the session part's field.
  int16_t ReturnState = 0;
  bool LineBusy = false;
  bool HostSession = false;                 // StateTime, HostSession and the flags of TRowState
                                            // reach the windows through PublishRow
  std::string HostUserName;                 // 70
  bool ReopenPort = false;
  bool ShowWindow = false;
  std::atomic<bool> TerminateThread{false}; // leave at once (tested before every step and in waits)
  bool HostAvailable = true;
  double StateTime = 0;
  bool NeedLogSeparator = false;
  bool ReleasedByOperator = false;
  // HostNode, Cfg: the shared and session parts.
  std::string PortName;                     // 255
  int32_t Baud = 19200;
  // CallerIdEnabled: the modem part.
  bool BusyOnExit = false;
  // Port: the shared part.
  uint64_t ThreadId = 0;
  TPortProperties PortProps;                // CommProps, CommTimeouts, CommDcb
  uint16_t TxBufSize = 2048;
  uint16_t RxBufSize = 4096;
  uint16_t PortOptions = 10;
  // When not 0, every port the line opens keeps a trace of this many entries,
  // written to COMTRACE.<node> in the root when the port is closed.
  uint32_t TraceEntries = 0;
  bool ShowPortInfo = false;
  int32_t PortTxQueue = 4096;
  int32_t PortRxQueue = 4096;
  // TransmitSleep, ReceiveSleep: the transfer part.
  int32_t MaxPktSize = 0;
  int32_t MaxMsgSize = 0;
  int16_t IsdnMode = -1;
  std::string LongDialPrefix;               // 60
  std::string LocalDialPrefix;              // 60
  int32_t EchoScanWaitSecs = 20;
  int32_t NetScanWaitSecs = 10;
  bool UseAllocateNode = false;
  bool UseSoundEvents = false;
  int32_t FaxRecMode = 0;
  std::string FaxRecExt;                    // 80
  std::string FaxModemAnswer;               // 60
  // FaxClass1Detect (30), FaxClass2Detect (40): the modem part.
  std::string ExtBBSCmd;                    // 80
  int32_t ExtBBSMode = 0;
  bool SessionNetmailForwarded = false;
  // The remote's addresses of this session and this system's addresses as
  // presented to it (blank-separated address texts); the outbound selection
  // and the netmail packet read them.
  std::string RemoteAddrList;
  std::string OwnAkaList;
  TNodeInfo HostNodeInfo{};
  // AbortRequest: the session part's atomic.
  bool MakeBusyRequest = false;
  std::atomic<bool> HangupRequest{false};   // Hangup Modem: carried out by the line's own thread
  bool QuietInit = false;
  bool PollHeld = false;
  TPollQueRec PollEntry{};
  uint8_t DialFailKind = 0;
  uint16_t DialTry = 0;
  TTickTimer PollTimer, IdleCheckTimer, ReinitTimer;
  bool PollSendMail = true;
  bool SessionSentMail = false;
  // What the sessions' send lists left unsent (FinishSessionOutbound); the
  // line clears it before each call.
  std::vector<TLeftFile> SessionLeftFiles;
  // The polls this line does not call for now (see TPollWait).
  std::vector<TPollWait> PollWaits;
  // Everything queued when the line's last call began (QueuedFor): mail
  // queued during the call was not on its list.
  std::vector<std::string> QueuedAtCall;
  // Polls past the event's dial attempts: passed over, said once an event.
  std::vector<int32_t> DialLimitSaid;
  // Polls of a system another line holds a session with: passed over, said
  // once while that lasts.
  std::vector<int32_t> InSessionSaid;
  // XferList: the transfer part.
  bool CallConnected = false;
  TTickTimer RingTimer;
  std::array<uint8_t, 1764> FeConnectRec{};
  int32_t FeConnectResult = 0;
  int32_t CallCount = 0;
  int32_t CallCostTotal = 0;
  // PollAddress: the session part.
  std::string DialNumber;                   // 80
  // Dialing: the session part. ModemResult: the modem part.
  std::string ActivityText;                 // 255
  TTickTimer CallTimer;
  int32_t CallSecs = 0;
  int32_t CallCost = 0;
  int32_t CostPerMinute = 0;
  TTickTimer EventCheckTimer, EventEndTimer;
  bool NoAnswer = false;
  bool MailerOnly = false;
  int32_t MinConnectRate = 0;
  bool TossInSession = false;
  // FreqAllowed, PresentAkas: the session part.
  bool SendEchoMail = true;
  bool SendAttaches = true;
  bool NextEventSlides = false;
  bool PickUpMail = true;
  int32_t PollCostMin = 0;
  int32_t PollCostMax = -1;
  uint16_t MaxDialTries = 9;
  uint16_t MaxBusy = 6;
  uint16_t MaxNoConnect = 3;
  uint16_t MaxSessionErrors = 2;
  uint16_t UnreliableLimit = 0;
  TEventRec CurEvent{}, NextEvent{}, DefaultEvent{};
  // The current event's log trim days, read by the line that trims every log.
  std::atomic<int32_t> LogTrimDays{4};
  int32_t EventEndSecs = 0;
  int32_t EventCheckSecs = 0;
  // The window of the current event as selected: the local day and second it
  // began; Fallback when no event was current and event 0 stands in.
  struct TEventWindow {
    uint16_t EventNr = 0;
    TDayNum Day = 0;
    int32_t Start = 0;
    bool Fallback = false;
    bool operator==(const TEventWindow&) const = default;
  };
  TEventWindow CurWindow;
  // The windows whose start actions this line has run, so that a second
  // selection inside one window (a clock change, a reset) runs them no more.
  std::vector<TEventWindow> StartedWindows;
  // What the event timers were computed against: the zone offset and the
  // count of clock steps at the selection; either changing means a new one.
  bool EventsSelected = false;
  long EventZoneOffset = 0;
  uint64_t EventClockSteps = 0;
  TTickTimer EventClockTimer;
  bool RingBeep = false;
  bool FaxAllowed = false;
  std::array<uint8_t, 826> ProcessRequest{};
  // Set when a process request is posted, cleared when the line has run it;
  // the dispatcher queues no second request meanwhile.
  std::atomic<bool> ProcessPending{false};
  // ConnectRate, ConnectText: the shared part. CallerId: the modem part.
  std::string DetectedText;
  // The steps the sessions hand over to; nullptr: the suite's (tests give a double).
  ISessionHandOver* HandOver = nullptr;
  // RemoteKind and the session work area: the session part.

  // ---- the line window, the sink and the mailbox ----
  std::string Title;                        // the line window's caption
  std::string LogFileName;                  // KZW<n>.LOG; empty: no file log
  TLineSink* LineSink = nullptr;            // log, status and row texts of the line
  TLineMailbox Mailbox;
  TLineWaker Waker;
  std::atomic<bool> ParkRequest{true};      // parked until resumed (lines start parked)
  std::atomic<bool> Parked{false};          // the thread is parked at a step boundary

  // Configuration paths the transfer part keeps as text, refreshed from Cfg.
  void RefreshTransferPaths();
  // Replaces the open port (the line's thread, or the controller before the
  // thread runs); other threads reach the port only under PortLock.
  void SetPort(TPortRec* port);
  // Routes the three parts' outputs to one sink.
  void AttachSink(TLineSink* sink);
  // The system this line holds a session with now (its addresses, blank-
  // separated, as the session has them; empty: none). Another line of this
  // process does not call it meanwhile: the remote would hand us in a second
  // session what it holds for us and is still sending in this one.
  void NoteSessionWith(const std::string& addrList);

  // ---- commands (any thread) ----
  // Posts a command and wakes the line; the urgent part of a command (the
  // abort of Reset and Make Busy) is raised at once.
  void PostCommand(TLineCommand c);
  // Stop: the thread leaves at once; whatever it waits on wakes.
  void RequestStop();
  // Hangup Modem: the line's thread drops the call (the port's abort ends what runs).
  void RequestHangup();
  // The transfer page's Cancel: the port's abort flag ends the transfer that runs.
  void CancelTransfer();
  // The dispatcher's process request: the record is copied in when the line
  // applies the command.
  void PostProcessRequest(const std::array<uint8_t, 826>& request);
  void Park() { ParkRequest.store(true); }
  void Resume();

  // ---- the line's own thread (or the controller before the thread runs) ----
  // Copies StateTime, HostSession and the row's flags to the row's state.
  void PublishRow();
  // Copies what the line window's tools read (TLineSnapshot).
  void PublishSnapshot();
  // Both; StepBoundary calls it after the commands, and the line after
  // setting StateTime or HostSession where a long wait follows.
  void Publish() {
    PublishRow();
    PublishSnapshot();
  }

  // ---- any thread ----
  // The copy the line last published (an empty one before it ever did).
  TLineSnapshot Snapshot() const;

  // ---- the line's own thread ----
  // Applies every posted command, oldest first; the number applied (appended
  // to taken when given). Call between steps only.
  size_t ApplyCommands(std::vector<TLineCommand>* taken = nullptr);
  // Applies one command (the line thread; tests drive it).
  void ApplyCommand(TLineCommand c);
  // True when the thread should stop.
  bool Stopping() const { return TerminateThread.load(); }
  // Between steps: applies commands (appended to taken when given), then
  // waits while parked; false when stopping.
  bool StepBoundary(std::vector<TLineCommand>* taken = nullptr);
  // Sleeps up to ms between steps, woken by a stop or a command.
  void LineSleep(uint32_t ms);

  std::mutex PortLock;

 private:
  std::mutex requestLock_;  // guards pendingRequest_
  std::array<uint8_t, 826> pendingRequest_{};
  mutable std::mutex snapshotLock_;  // guards snapshot_
  TLineSnapshot snapshot_;
};

// ---- the line array ---------------------------------------------------------

// The record of line 1 to 16 (static storage; 0 is unused). A line's record
// exists for the whole run.
TNodeRec& LineRec(int line);
extern std::atomic<uint16_t> LineCount;
// Clears every record and row text and sets LineCount to 0 (before any line is
// built, while no line thread runs).
void ClearLineArray();
// Guards the row texts of every line.
extern std::mutex LineArrayLock;

// The row texts of a line, one per column (1 to 4); copied under LineArrayLock.
struct TRowTexts {
  std::array<std::string, kRowColumns> Column;
  TRowState State;
};
// Row texts by line number (1 to 16), kept apart from the records so that a
// reader never touches a record that its thread writes.
extern std::array<TRowTexts, kMaxLines + 1> ColumnText;

// Copies Text (up to 255 characters) into column Column (1 to 4) of line Line.
// Throws EUpdateLabelException for a line or column out of range.
void UCS(int Line, int Column, const std::string& Text);
// A copy of one column of a line's row, read under the lock.
std::string RowText(int Line, int Column);
// A copy of a line's whole row (texts and state), read under the lock; an
// empty row for a line out of range.
TRowTexts RowCopy(int Line);
class EUpdateLabelException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "No Answer Mode" or "Waiting for call", + " (Mailer Only)".
std::string IdleStatusText(bool noAnswer, bool mailerOnly);

// The line's abort request (sessions and transfers test it).
bool NodeAbortRequested(const TNodeRec& rec);

// The node number of another line than SELF that holds a session with ADDR
// now (NoteSessionWith); 0 when none does.
int32_t InSessionOnAnotherLine(const TNodeRec& self, const TFtnAddr& addr);

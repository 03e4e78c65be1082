// transfer: how a session moves files. RunTransfer creates the ZModem or
// XModem engine on the line's port, installs this system's hooks (routing of
// received files into the inbound directories, the list of files to send, the
// per-file results, the status block the line window shows, the idle wait and
// the abort test), runs it and disposes of it. WriteTransferLog reports every
// file to the line window and appends the good ones to XFERMAIL.LOG and
// XFERFILE.LOG.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/llistlib.h"
#include "mailer/apabspcl.h"
#include "mailer/linecore.h"

// Status words of the file lists. Failed is a transfer that broke off at the
// file; Unreadable and TooLarge (past what the protocols carry) are files the
// driver passed over before any transfer, which calling again cannot change.
constexpr uint16_t fsNoAttempt = 0, fsSent = 1, fsSkipped = 2, fsMissing = 3, fsAborted = 4, fsFailed = 5,
                   fsLocked = 6, fsUnreadable = 7, fsTooLarge = 8, fsLastAttempt = 98;
std::string FileStatusWord(uint16_t status);

// The transfer status block of a line (shown by its window).
struct TTransferStatus {
  std::string Title;
  std::string FileName;
  std::string EstimateFile;
  std::string Elapsed;
  std::string EstimateLeft;
  std::string FileSizeText;
  std::string BytesDoneText;
  std::string BytesLeftText;
  std::string ExpectedCps;
  std::string ActualCps;
  std::string Efficiency;
  int32_t PercentDone = 0;
  int16_t LastStatus = -1;
  std::string StatusText;
  uint8_t Active = 0;
};

// Where the line's log and error lines go (the line window).
class TTransferSink {
 public:
  virtual ~TTransferSink() = default;
  virtual void LogLine(int32_t level, uint32_t colour, const std::string& text) = 0;
  virtual void ErrorLine(const std::string& text) = 0;
  // The status block after every status call, with the Activity column's text
  // (the line window shows the latest; nothing by default).
  virtual void TransferShown(const TTransferStatus& status, const std::string& activity) {
    (void)status;
    (void)activity;
  }
};

// Whether a send list's file went out (sent, with its throughput recorded:
// a file sent with no byte to move still counts 1).
bool ItemWent(const TStrNode* n);

// What the transfer driver reads and writes of a line.
// Port, HostNode, ConnectRate, VerboseLog, SpecialInbound, RemoteZedZap,
// RemoteAddrText and ReceivedPkt are the line's shared fields.
struct TTransferLine : virtual TLineCore {
  // From the line's configuration copy.
  std::string InboundPath, WorkPath, EchoInPath, TicsInPath;
  bool ZedZapEnabled = false;
  // A broken receive keeps what arrived and takes it up when the same offer
  // (name, size, time, remote) returns: its work file belongs to that offer
  // alone, so nothing is ever glued to another file.
  bool KeepPartial = true;
  // Our sends ask the receiver to take up what it kept of a file ("Use
  // Zmodem Recovery"): the receiver then judges what it holds, so this is
  // the operator's choice.
  bool AskResume = false;
  bool RtsLowOnWrite = false;
  bool NewerOnly = false;
  bool Different = false;
  uint8_t XferLogFlag = 0;
  // Session state.
  std::string RemoteMailerName;  // of the remote EMSI data
  int32_t TransmitSleep = -1;
  int32_t ReceiveSleep = -1;
  bool ReceivedBundle = false, ReceivedTic = false, ReceivedOther = false;
  int32_t FilesReceived = 0;  // whole files received since the session began
  // The request files (.REQ) received in this session, as written: whatever
  // their name, they are the remote's requests, never ours to send.
  std::vector<std::string> ReceivedRequests;
  // A caller whose password failed: everything it sends, packets and
  // requests included, goes into SpecialInbound and nowhere else.
  bool LimitedReceive = false;
  TStrList* XferList = nullptr;
  // The end of the last transfer: its port status, whether the line was gone
  // by then, and its list (the report of its files says why one failed).
  uint16_t LastStatus = 0;
  bool LastCarrierLost = false;
  const TStrList* LastList = nullptr;
  TTransferStatus XferStatus;
  std::string Activity;  // the Activity column of the line's row
  TTransferSink* Sink = nullptr;
  // Where XFERMAIL.LOG and XFERFILE.LOG are written ("" is the current directory).
  std::string LogDir;
  // Where each file the remote confirms is recorded before the next one
  // starts ("" none): the session mail's send sets it, so that a session
  // killed before its after-send pass is settled from the record (sentrec).
  std::string SentRecordPath;
  // The record of mail received whole (rcvdmail); "" keeps none.
  std::string ReceivedMailDir;
  // What broken receives may keep for a resume, per remote and in all.
  uint64_t KeptPartialsPerRemote = kKeptPartialsPerRemote;
  uint64_t KeptPartialsTotal = kKeptPartialsTotal;
  // Called after each step of a session's bookkeeping of what it sent (a
  // confirmed file recorded, a file settled, a queue entry changed); the
  // tests that kill a line between any two of its writes stop it there.
  std::function<void(const char* step)> StepHook;
  void Step(const char* step) const {
    if (StepHook) StepHook(step);
  }
};

struct TTransferRequest {
  uint8_t Protocol = 0;  // 0 XModem, 6 ZModem
  uint8_t Direction = 0;  // 1 send, 2 receive
  TStrList* FileList = nullptr;
  int32_t ConnectRate = 0;
  uint8_t ZedZap = 0;
  uint8_t ForceOverwrite = 0, NewerOrLonger = 0, NewerOnly = 0, Different = 0, Protect = 0;
  uint8_t KeepPartial = 0;
  uint8_t AskResume = 0;  // a ZModem send asks the receiver to resume
  uint8_t XmodemOneK = 0, XmodemStreaming = 0;
  uint8_t RtsLowOnWrite = 0;
  std::string TargetDir;
  uint16_t CloseWaitSecs = 0;
  uint8_t CloseTries = 0;
  uint8_t XmodemMode = 0;
  uint8_t XmodemBatch = 0;
};

// Runs one transfer; the port status (the request's list holds the received files).
uint16_t RunTransfer(TTransferLine& line, TTransferRequest& req, const std::string& name);
// What ended the last transfer, plainly: "Remote Carrier Dropped" when the
// line was gone, else the text of its status (a failed call of the port's
// device, which has no text of its own, with the system's error).
std::string TransferFailureText(const TTransferLine& line);
// Reports and logs a list: Direction 2 received, else sent.
void WriteTransferLog(TTransferLine& line, uint8_t writeLog, int32_t task, uint8_t direction, TStrList*& list,
                      const std::string& remoteAddr);

// The pieces, for the sessions and the tests.
bool TransferAbortTest(TPortRec* p);
// The extension class of a file name: 'P' packet, 'R' request, 'B' bundle, 'T' TIC, 0 other.
char FileKindOf(const std::string& name);
// The size of a transfer list item, whole beyond 2 GiB (Long1 keeps the low
// 32 bits, Word1 the next 16).
void SetItemSize(TStrNode* n, uint64_t size);
uint64_t ItemSize(const TStrNode* n);
// The directory a received file goes to.
std::string RouteDirectory(const TTransferLine& line, const std::string& receivedPath);

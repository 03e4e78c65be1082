// linethread: the thread of one mailer line. A loop around the line's state
// word: at each step it sleeps, applies what the controller posted, does the
// work of the state (a session, a dial wait, a hand-off may take minutes) and
// writes the next state. Every wait ends on a stop.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TNodeRec;
struct TPollQueRec;
struct TQueuedMail;

// What the thread keeps for itself between steps.
struct TLineThreadVars {
  uint32_t Interval = 1000;   // ms before the next step
  int32_t RingCount = 0;      // rings of the current burst
  bool CallerIdShown = false;
  bool FirstPass = true;      // the first re-initialisation is followed by an event selection
  bool RelogAfterHost = false;
  bool HostContext = false;   // the thread logged into the host
  bool SkipAbortTest = false; // set by a step that ends the loop's abort test
  bool ThreadEnd = false;     // the port could not be reopened: the thread leaves
  bool StartRecovery = false; // after the first event selection: RecoverLineStart
  std::string IdleIgnored;    // a non-file under the IDLE semaphore's name, said once
};

// The steps the line thread hands calls to; tests replace them.
struct TLineThreadHooks {
  std::function<void(TNodeRec&)> Answer;      // the answering session (RemoteKind afterwards)
  std::function<int32_t(TNodeRec&)> Call;     // the calling session: -3, -2, -1 or 1
};
// Replaces the hooks (empty members: the sessions of the suite).
void SetLineThreadHooks(TLineThreadHooks hooks);

// The thread procedure of a line. While it runs the line holds its mark
// (mailer/linemark), and after its first event selection it recovers what the
// line's last run left (RecoverLineStart). A line whose mark another process
// holds does not run: it says so and the thread ends.
void NodeLineThread(TNodeRec& rec);
// What a line whose process ended mid-work left is taken up when it starts
// again: its poll entries and queue entries still locked are released, and
// the packets, bundles and TIC files its sessions received whole are passed
// on as after a session. Only for the holder of the line's mark.
void RecoverLineStart(TNodeRec& rec);
// One step of the state word (tests drive the thread step by step).
void NodeLineStep(TNodeRec& rec, TLineThreadVars& v);

// How a calling session (CallSession's result R and what it noted on the
// line) ends its poll; an answered session that reached its end is judged
// with R 1, so a caller ends our polls for it only as a call of ours would. Delivered: all it had went, and the poll is Sent.
// LeftOnly: all that could go went and nothing failed, but it kept queued
// mail back (a file missing, locked or unreadable at its turn, even one back
// by the end, too large or refused, or a netmail whose attach is missing):
// the round ends without a failure, and the poll waits or calls again.
// Stopped: this system ended the call (its lines stopped or restarted, the
// operator's reset, Make Busy, hang-up or transfer cancel) before it had
// delivered all: no fault of the remote or the link, so it counts no failure
// and uses up no dial attempt; the poll is released for the next call.
// Failed: anything else, counted against the poll's limits.
enum class TCallEnd { Failed, Delivered, LeftOnly, Stopped };
TCallEnd CallEndOf(const TNodeRec& rec, int32_t r);

// Everything queued as a call begins (QueuedAtCall): mail queued while it
// runs was not on its list.
void NoteQueuedAtCall(TNodeRec& rec);
// The mail for the remote (its addresses in RemoteList) that a call of it
// would take (SendMail: hold mail too) and that was queued after the line's
// call began. A call that delivered all it had ends no poll of the remote
// while there is any: the call that mail asked for met one of them.
std::vector<TQueuedMail> MailQueuedDuringCall(const TNodeRec& rec, const std::string& remoteList, bool sendMail);
// After a call that delivered all it had and found no such mail (ours,
// CALLED being the poll it had, already written back Sent, or the
// remote's): every poll of the remote ends. Mail queued for it since then
// that such a poll would carry gets a poll again: the called poll's system,
// or each system of a caller's mail as the queue scanner polls it; where no
// poll ended, only Crash or Immed mail does.
void EndRemotePolls(TNodeRec& rec, const std::string& remoteList, const TPollQueRec* called);
// The end of a caller's call that delivered all it had: its polls end
// (EndRemotePolls) unless mail for it came during the call.
void SettleCallerPolls(TNodeRec& rec, const std::string& remoteList);

// Takes the line's host node (its number, 32, "OPEN") on the thread's host
// context; a refusal is logged on the line with the host's reason.
void AllocateLineNode(TNodeRec& rec);

// The modem settings of the line's configuration into the modem part.
void FillModemStrings(TNodeRec& rec);

// The 1,764-byte hand-off record of a human caller.
void FillFeConnectRec(TNodeRec& rec, int portFd);
int32_t FeConnectRecInt(const TNodeRec& rec, size_t offset);

// The rate in the first word of a connect text (words end at a blank or "/").
int32_t ConnectRateOf(const std::string& text);
// (secs div 60 + 1) x the rate per minute.
int32_t CallCostOf(int32_t secs, int32_t centsPerMinute);
// The dial string: the number and suffix, prefixed unless it starts with "AT".
std::string DialCommandOf(const std::string& number, const std::string& suffix, bool local,
                          const std::string& localPrefix, const std::string& longPrefix);

// The routines the thread runs for a call that is not a mail session.
// A human caller handed to the operator's program (ExtBBSCmd).
void RunSubProcess(TNodeRec& rec);
// The fax library's result record: faxes (int32 at 16), pages (int32 at 20),
// the remote's phone (short string at 25) and name (short string at 126).
constexpr size_t kFaxResultSize = 528;
// FaxRecMode 1: the fax library on the open port; 2: the operator's program
// (FaxRecExt).
void ReceiveFax(TNodeRec& rec);
void RunExternCaller(TNodeRec& rec);
void RunExternAnswer(TNodeRec& rec);
void DialOutFaxDetected(TNodeRec& rec);
void SignalNodeEvent(TNodeRec& rec);
// Tells the host front end what the node does (and the host the node's
// activity, when the thread's context holds a node). Only while the front end
// answers, unless Force: once it fails, "! QOONLINE Not Available." is logged
// (not while QuietInit) and the line becomes mailer-only.
void SetHostNodeStatus(TNodeRec& rec, bool force, int32_t status, const std::string& text);

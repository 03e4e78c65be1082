// sesshand: what the answering and the calling session share once the
// handshake is done: the steps they hand over to (session mail, the FTS-0001
// sessions, the request processor), the addresses a remote has proven, the
// ZFIN ending when nothing is sent, and the normal end of a session.
#pragma once
#include <cstdint>
#include <string>

#include "common/llistlib.h"

struct TNodeRec;
struct TSessionLine;

// The steps a session hands over to. A line without its own (tests give a
// double) uses the suite's, SuiteHandOver.
class ISessionHandOver {
 public:
  virtual ~ISessionHandOver() = default;
  // Sends everything due to the remote; false when nothing was on the list.
  virtual bool SendSessionMail(TNodeRec& line) = 0;
  // The answering side's FTS-0001 session, after the start of the caller's packet.
  virtual bool FtscAnswerSession(TNodeRec& line) = 0;
  // The calling side's FTS-0001 session; true when our mail went out.
  virtual bool FtscSendMail(TNodeRec& line) = 0;
  // Serves one request file the called system left: adds the files found and
  // the report netmail to list.
  virtual void ServeRequestFile(TNodeRec& line, const std::string& requestFile, TStrList*& list) = 0;
};
ISessionHandOver& SuiteHandOver();
ISessionHandOver& HandOverOf(TNodeRec& line);

// After the password check passed: keeps in RemoteEmsi.AddressList only the
// addresses the remote proved, those whose node-book session password, where
// one is set, is the one it presented (of that password, the first Width
// characters: what its handshake carries), and, of the others, those in the
// node book or the nodelist, or the address this line dialled. Each dropped
// address is logged. The main address is the first of what is left
// (RemoteAddrText follows it). RemoteProven tells whether any is left: only
// proven addresses get their mail or end their polls.
void KeepProvenAddresses(TSessionLine& line, const std::string& presented, size_t width = 20);

// The session's address lists for the outbound selection and the packets:
// RemoteAddrList from RemoteEmsi, OwnAkaList from LocalEmsi.
void PublishSessionAddresses(TNodeRec& line);

// The hex ZModem ZFIN header, and the starts of a hex ZRINIT and ZFIN header.
inline constexpr char kZfinHeader[] = "**\x18" "B0800000000022d\r\x8a";
inline constexpr char kZrinitStart[] = "**\x18" "B01";
inline constexpr char kZfinStart[] = "**\x18" "B08";

// The ending when nothing is sent, for up to 30 s while carrier is up and no
// abort is requested: a ZRINIT start is answered with ZFIN, the remote's ZFIN
// with "OO". sendFirst: our ZFIN goes out at once. True when the remote's
// ZFIN came.
bool NothingToSendWait(TSessionLine& line, bool sendFirst);

// After a mail session, before this side drops the line: our last bytes
// (the closing "OO" of our last batch) leave the port first (at most 10 s),
// then the remote gets up to 2 s to end the call itself, what it still sends
// being taken and dropped. A remote whose last ZModem exchange is cut off
// counts the session failed and calls again.
void LetTheRemoteEndTheCall(TSessionLine& line);

// "Normal Session Termination" padded with "-" to 65 characters.
std::string NormalTerminationText();
// The closing line of a session that failed: "! Session Failed: " + why.
std::string FailedTerminationText(const std::string& why);
// The session's closing line, to the log and the window's status: the failed
// one when a failure was noted (SessionFailure), else the normal one.
void LogSessionEnd(TNodeRec& line);
// The line was lost: "! Remote Carrier Dropped (R)" or "(C)" (the answering
// or the calling side), the failure noted with what it happened in (when
// nothing more precise is known already) and the closing line.
void LogCarrierLost(TNodeRec& line, bool answering, const std::string& during = "");

// "Nothing to Send from <own address> to <remote>".
std::string NothingToSendText(const TSessionLine& line);

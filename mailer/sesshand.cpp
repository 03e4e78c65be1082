/*
 * Narrows a remote's addresses to the proven ones, hands them on, and closes the session on the
 * wire and in the log. The line record carries the state: KeepProvenAddresses rewrites
 * RemoteEmsi.AddressList and PublishSessionAddresses copies it, so publishing first would pass on
 * unproven addresses. The two waits read with short time-outs against a tick timer and leave early
 * on lost carrier or abort. LogSessionEnd picks its text from SessionFailure, so a failure must be
 * noted before it is called.
 */
#include "mailer/sesshand.h"

#include "common/aptimer.h"
#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "mailer/apcom.h"
#include "mailer/freqlib.h"
#include "mailer/ftsc1.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/outfuncs.h"
#include "mailer/sessline.h"

ISessionHandOver& HandOverOf(TNodeRec& line) {
  return line.HandOver != nullptr ? *line.HandOver : SuiteHandOver();
}

// A node-book entry decides alone: with a wrong password, neither the nodelist nor the dialled
// address can still prove the address. Only addresses without an entry get those two chances. The
// stored password is cut to width but the presented one is not: with width 8, "LONGSECRET" is
// compared as "LONGSECR". Without a directory the list stays whole and RemoteProven follows
// PasswordFailed.
void KeepProvenAddresses(TSessionLine& line, const std::string& presented, size_t width) {
  line.RemoteProven = !line.PasswordFailed;
  if (line.Directory == nullptr) return;
  const std::string given = StrUpCase(presented);
  const std::string all = line.RemoteEmsi.AddressList.str();
  const TFtnAddr dialled = StrToAddr(StripDomain(line.PollAddress));
  std::string kept;
  for (int i = 1;; ++i) {
    const std::string word = StrExtractWord(i, all, kBlankSet);
    if (word.empty()) break;
    const std::string bare = StripDomain(word);
    TNodeBookInfo info;
    TNodelistIdent entry;
    bool proven = false;
    if (line.Directory->LookupNodeBook(bare, info))
      proven = info.SessionPassword.empty() || StrUpCase(info.SessionPassword.substr(0, width)) == given;
    else
      proven = (line.Dialing && !line.PollAddress.empty() && StrToAddr(bare) == dialled) ||
               line.Directory->FindNodelistEntry(bare, entry);
    if (!proven) {
      line.Status("! Address Not Proven, Left Out of the Session: " + word, kClRed);
      continue;
    }
    if (!kept.empty()) kept += ' ';
    // The lookups use the bare address, but the word is kept as the remote gave it, domain
    // included.
    kept += word;
  }
  line.RemoteProven = !line.PasswordFailed && !kept.empty();
  if (kept == all) return;
  line.RemoteEmsi.AddressList = kept;
  const std::string main = StripDomain(StrExtractWord(1, kept, kBlankSet));
  // With nothing left, main is empty and the old address text stays; RemoteProven is then already
  // false.
  if (!main.empty() && main != line.RemoteAddrText) {
    line.RemoteAddrText = main.substr(0, 60);
    StrToAddr(line.RemoteAddrText, line.RemoteAddr);
    // Derived from the parsed address, so it has to follow StrToAddr whenever the main address
    // changes.
    line.RemoteHexName = WordToHex(line.RemoteAddr.net) + WordToHex(line.RemoteAddr.node);
  }
}

void PublishSessionAddresses(TNodeRec& line) {
  line.RemoteAddrList = line.RemoteEmsi.AddressList.str();
  line.OwnAkaList = line.LocalEmsi.AddressList.str();
  line.NoteSessionWith(line.RemoteAddrList);
}

bool NothingToSendWait(TSessionLine& line, bool sendFirst) {
  const std::string zfin(kZfinHeader, sizeof kZfinHeader - 1);
  if (sendFirst) SessSend(line, zfin);
  TMatchPattern zrinit(std::string(kZrinitStart, sizeof kZrinitStart - 1), false);
  TMatchPattern remoteZfin(std::string(kZfinStart, sizeof kZfinStart - 1), false);
  TTickTimer wait;
  NewTimerSecs(wait, 30);
  while (!TimerExpired(wait)) {
    // Short reads: the 30 s are counted on the tick clock, not in the wait.
    const int c = SessReadByte(line, 2);
    if (c == kReadNoCarrier || c == kReadAborted) return false;
    if (c == kReadTimeout) continue;
    const auto b = static_cast<uint8_t>(c);
    // Both patterns must see every byte, so this match is stored before the ZFIN test can return.
    const bool isZrinit = zrinit.Next(b);
    if (remoteZfin.Next(b)) {
      SessSend(line, "OO");
      return true;
    }
    if (isZrinit) SessSend(line, zfin);
  }
  return false;
}

// The output is drained before the grace timer starts; otherwise the 2 s could pass while our last
// bytes still wait in the port.
void LetTheRemoteEndTheCall(TSessionLine& line) {
  if (line.Port == nullptr || !line.Carrier()) return;
  PortWaitOutput(line.Port, SecsToTicks(10));
  TTickTimer grace;
  NewTimerSecs(grace, 2);
  while (!TimerExpired(grace)) {
    const int c = SessReadByte(line, 2);
    if (c == kReadNoCarrier || c == kReadAborted) return;
  }
}

std::string NormalTerminationText() {
  std::string s = "Normal Session Termination";
  // The text has 26 characters, so 39 dashes are added.
  s.resize(65, '-');
  return s;
}

std::string FailedTerminationText(const std::string& why) { return "! Session Failed: " + why; }

void LogSessionEnd(TNodeRec& line) {
  const bool failed = !line.SessionFailure.empty();
  const std::string text = failed ? FailedTerminationText(line.SessionFailure) : NormalTerminationText();
  if (failed)
    line.Error(text);
  else
    line.Status(text, kClWhite);
  if (line.LineSink != nullptr) line.LineSink->StatusText(0, text);
}

// during is joined with one blank and needs none of its own: "in the batch" gives "Remote Carrier
// Dropped in the batch".
void LogCarrierLost(TNodeRec& line, bool answering, const std::string& during) {
  line.Error(answering ? "! Remote Carrier Dropped (R)" : "! Remote Carrier Dropped (C)");
  NoteSessionFailure(line, during.empty() ? "Remote Carrier Dropped" : "Remote Carrier Dropped " + during);
  LogSessionEnd(line);
}

std::string NothingToSendText(const TSessionLine& line) {
  return "Nothing to Send from " + line.OwnAddressText + " to " + line.RemoteAddrText;
}

namespace {

// The suite's hand-over: session mail (outfuncs), the FTS-0001 sessions
// (ftsc1) and the request processor (freqlib).
class TSuiteHandOver : public ISessionHandOver {
 public:
  // The "::" selects the free function; without it this method would call itself without end.
  bool SendSessionMail(TNodeRec& line) override { return ::SendSessionMail(line); }
  bool FtscAnswerSession(TNodeRec& line) override { return ::FtscAnswerSession(line); }
  bool FtscSendMail(TNodeRec& line) override { return ::FTSC_SendMail(line); }
  void ServeRequestFile(TNodeRec& line, const std::string& requestFile, TStrList*& list) override {
    std::string respFile;
    ProcessFileRequest(line, requestFile, list, respFile);
    if (!respFile.empty())
      CreateResponseNetmail(line, list, "Vantorim Ravelo", respFile, "File Request Report");
  }
};

}  // namespace

ISessionHandOver& SuiteHandOver() {
  // Built on the first call and shared by all lines that have no hand-over of their own; it has no
  // fields, so they share no session state through it.
  static TSuiteHandOver handOver;
  return handOver;
}

/*
 * Answers an incoming call: greets the caller, finds out whether a mailer, a person or something
 * else is on the line, and runs the matching handshake. The answering session is a state machine
 * kept in the line's State field: each step handles one state and names the next, and a loop
 * around it watches for the end state 9998, a lost carrier and an abort. An EMSI or YooHoo/ZModem
 * caller is first received from and then sent to, while an FTS-0001 caller is handed over whole.
 * RemoteKind carries the verdict out to the code that answers the line. The password result of the
 * handshake decides later what may be received, tossed and sent.
 */
#include "mailer/rcvdemsi.h"

#include <initializer_list>
#include <string>

#include "common/aptimer.h"
#include "common/kzcidapi.h"
#include "common/qoapi.h"
#include "common/strlib.h"
#include "mailer/apcom.h"
#include "mailer/comlib.h"
#include "mailer/emsifunc.h"
#include "mailer/ftsc6.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/linethread.h"
#include "mailer/sesshand.h"
#include "mailer/tossnet.h"
#include "mailer/xferfunc.h"
#include "ftn/polllib.h"
#include "mailer/sessline.h"

namespace {

std::string Cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// Adds the carriage return that ends a sequence. A failed send is at most logged, and not even
// that when what is null; nothing is returned, so callers notice a dead line at their next read.
void SendSequence(TSessionLine& line, std::string_view seq, int32_t ticks, const char* what) {
  if (!SessSend(line, std::string(seq) + "\r", ticks) && what != nullptr)
    line.Error("! Async Error (" + std::to_string(line.Port != nullptr ? line.Port->Status : 0) + ") Sending " +
               what);
}

// State 200: the caller's identity is in RemoteEmsi. False when the session ends here.
bool CheckCaller(TSessionLine& line) {
  // Cleared before anything can return, so a refused caller leaves no verdict of an earlier
  // handshake behind.
  line.PasswordFailed = false;
  line.RemoteListed = false;
  line.LimitedSession = false;
  line.RemoteProven = false;
  ++line.SessionCounter;
  LogRemoteIdent(line, line.VerboseLog, kClWhite);
  DeriveRemoteFields(line);
  // The nodelist is searched only on a secured system. Elsewhere RemoteListed stays false even for
  // a listed node, so false does not mean unlisted.
  if (line.SecureNodelist()) {
    if (line.Directory == nullptr || !line.Directory->FindNodelistEntry(line.RemoteAddrText, line.NodelistEntry)) {
      line.Status("Unlisted node. Secured system", kClRed);
      line.Status("Session Terminated", kClRed);
      return false;
    }
    line.RemoteListed = true;
  }
  // Emptied before the lookup: when no node book entry is found, both stay empty, which means no
  // password is demanded and no special inbound exists.
  line.SessionPassword.clear();
  line.SpecialInbound.clear();
  if (line.Directory != nullptr &&
      line.Directory->LookupNodeBook(line.RemoteEmsi.AddressList.str(), line.RemoteNodeBook)) {
    line.SessionPassword = Cut(line.RemoteNodeBook.SessionPassword, 20);
    line.SpecialInbound = Cut(line.RemoteNodeBook.SpecialInbound, 80);
  }
  const std::string& presented = line.RemotePassword;
  if (line.VerboseLog) LogPasswordPair(line, presented, line.SessionPassword);
  // A password we did not expect is logged but does not fail the session; only a mismatch with a
  // password of our own does.
  if (!presented.empty() && line.SessionPassword.empty()) {
    line.Status("! Remote Presented Unexpected Password: \"" + MaskPassword(presented) + "\"", kClRed);
  } else if (!line.SessionPassword.empty()) {
    // Both sides are upper-cased, so "secret" matches "SECRET". An empty presented password fails
    // here too when the node book holds one.
    if (StrUpCase(presented) == StrUpCase(line.SessionPassword)) {
      line.Status("Password-Protected Session", kClWhite);
    } else {
      LogPasswordMismatch(line, line.SessionPassword, presented);
      // A wrong password does not return false. EmsiAnswer still sends our identification and then
      // ends the call, or goes on with a limited session if the node has a special inbound.
      line.PasswordFailed = true;
      line.LimitedSession = true;
    }
  }
  if (!line.PasswordFailed) KeepProvenAddresses(line, line.RemotePassword);
  for (int i = 0; i < 2; ++i) SendSequence(line, kEmsiAck, 91, "EMSI ACK");
  return true;
}

}  // namespace

// Works in two halves: get the caller's EMSI_DAT and judge it with CheckCaller, then send ours
// until it is acknowledged. Done lets the session go on, Redetect sends the caller back to
// protocol detection, and Failed and Terminated both end the session. The global timer belongs to
// the caller of this function and was started before detection, so time spent there counts here.
TEmsiAnswerResult EmsiAnswer(TSessionLine& line, const TTickTimer& global) {
  line.State = 45;
  line.RemoteKind = 5;
  // The caller's EMSI_DAT replaces whatever identity came before.
  line.RemoteProven = false;
  line.Status("EMSI Session", kClWhite);
  SendSequence(line, kEmsiReq, 182, nullptr);
  line.Status("Receiving Remote System Identification", kClWhite);

  // States 46, 130 and 140: ask for the caller's EMSI_DAT.
  bool received = false;
  // Up to four rounds. Only a damaged EMSI_DAT costs a round; hearing no EMSI_DAT at all leaves at
  // once with Redetect.
  for (int round = 1; !received; ++round) {
    line.State = 46;
    if (TimerExpired(global)) {
      line.Error("! EMSI Protocol Timeout (Global Timeout)");
      line.RemoteKind = 0;
      return TEmsiAnswerResult::Failed;
    }
    if (round > 4) {
      line.RemoteKind = 0;
      return TEmsiAnswerResult::Failed;
    }
    line.State = 130;
    TTickTimer dat;
    NewTimerSecs(dat, 5);
    TMatchPattern datPattern(std::string(kEmsiDat), true);
    bool matched = false;
    while (!matched) {
      const int c = SessReadByte(line, 2);
      if (c == kReadNoCarrier || c == kReadAborted) return TEmsiAnswerResult::Failed;
      if (c == kReadTimeout) {
        if (!TimerExpired(dat)) continue;
        line.Error("! EMSI Protocol Timeout (Waiting for EMSI Data)");
        return TEmsiAnswerResult::Redetect;
      }
      matched = datPattern.Next(static_cast<uint8_t>(c));
    }
    // The match loop has consumed the input up to the end of the EMSI_DAT marker, so
    // ReceiveEmsiDat starts with what follows it.
    line.State = 140;
    if (ReceiveEmsiDat(line)) {
      // Data that arrived intact but cannot be used ends the call; asking again would bring the
      // same data.
      if (!RemoteEmsiUsable(line)) {
        line.RemoteKind = 0;
        return TEmsiAnswerResult::Terminated;
      }
      received = true;
    } else {
      if (!line.Carrier()) return TEmsiAnswerResult::Failed;
      line.Error("! Asking For Remote System Information Again");
      SendSequence(line, kEmsiNak, 182, nullptr);
    }
  }

  line.State = 200;
  if (!CheckCaller(line)) return TEmsiAnswerResult::Terminated;
  StrToAddr(line.RemoteAddrText, line.RemoteAddr);
  // Net and node only, so net 1, node 1 gives "00010001" in whatever zone or point. That is why
  // files under this name need a proven address.
  line.RemoteHexName = WordToHex(line.RemoteAddr.net) + WordToHex(line.RemoteAddr.node);
  TTickTimer t2;
  // T2 limits all the sends together, T1 below a single one. With a silent caller T1 runs out
  // after about 20 and 40 seconds, each time causing a resend, and at 60 seconds T2, tested first,
  // ends the handshake. The limit of six sends is therefore reached only when the caller's NAKs
  // speed up the resends.
  NewTimerSecs(t2, 60);

  // States 220 and 150: send ours until the caller acknowledges.
  for (int sends = 1;; ++sends) {
    line.State = 220;
    line.Status("Sending Your System Identification", kClWhite);
    if (sends > 6) {
      line.Error("! Sending System Information Attempted Exhausted");
      return TEmsiAnswerResult::Failed;
    }
    const std::string dat = BuildEmsiDat(line, line.PasswordFailed, line.RemoteAddrText);
    if (!SessSend(line, dat, 182))
      line.Error("! Async Error (" + std::to_string(line.Port != nullptr ? line.Port->Status : 0) +
                 ") Sending EMSI DAT");
    // The refused caller has already been sent our EMSI_DAT. The output is drained and its ACK
    // awaited before the session ends, so that hanging up does not cut the data short.
    if (line.PasswordFailed && line.SpecialInbound.empty()) {
      WaitOutputDrained(line.Port);
      WaitForPortString(line.Port, std::string(kEmsiAck), 5, true);
      line.Status("Session Terminated", kClRed);
      return TEmsiAnswerResult::Terminated;
    }
    line.State = 150;
    TTickTimer t1;
    NewTimerSecs(t1, 20);
    TMatchPattern ack(std::string(kEmsiAck), true), hbt(std::string(kEmsiHbt), true),
        req(std::string(kEmsiReq), true), nak(std::string(kEmsiNak), true);
    for (;;) {
      const int c = SessReadByte(line, 4);
      if (c == kReadNoCarrier || c == kReadAborted) return TEmsiAnswerResult::Failed;
      if (c == kReadTimeout) {
        if (TimerExpired(t2)) {
          line.Error("! Timeout Waiting for EMSI ACK (T2)");
          return TEmsiAnswerResult::Failed;
        }
        if (TimerExpired(t1)) {
          line.Error("! Timeout Waiting for EMSI ACK (T1)");
          // Leaves only the inner loop; the outer one then sends our EMSI_DAT again, as it does
          // after a NAK.
          break;
        }
        continue;
      }
      const auto b = static_cast<uint8_t>(c);
      // All four matchers are fed before any result is tested, so none misses a byte. HBT and REQ
      // are merely logged and do not trigger a resend.
      const bool isAck = ack.Next(b), isHbt = hbt.Next(b), isReq = req.Next(b), isNak = nak.Next(b);
      if (isAck) {
        if (line.VerboseLog) line.Status("EMSI ACK RECEIVED", kClWhite);
        return TEmsiAnswerResult::Done;
      }
      if (isHbt && line.VerboseLog) line.Status("EMSI HBT RECEIVED", kClWhite);
      if (isReq && line.VerboseLog) line.Status("EMSI REQ RECEIVED", kClWhite);
      if (isNak) {
        if (line.VerboseLog) line.Status("EMSI NAK RECEIVED", kClWhite);
        break;
      }
    }
  }
}

// ---- the answering session --------------------------------------------------

namespace {

constexpr uint8_t kSoh = 0x01, kEot = 0x04, kSyn = 0x16, kEsc = 0x1B, kTab = 0x09, kCr = 0x0D;

// Silence before the banner goes out again. A YooHoo or FTS-0001 caller sends
// its first YOOHOO or TSYNC only once our greeting has stopped for a while
// (ifcico waits 4 s); a banner every 3 s would never leave it that gap.
constexpr int kSilenceSecs = 5;

const std::string kBanner = std::string(kOwnMailerName) + " v" + std::string(kOwnMailerVersion) + "/\r\n";

std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// The detection rows of state 5, one matcher per pattern.
struct TDetectRows {
  TMatchPattern Navigator[4] = {
      TMatchPattern(Bytes({0x7E, 0xDF, 0x23, 0xC0, 0x21}), false),
      TMatchPattern(Bytes({0x7E, 0xDF, 0x03, 0xC0, 0x21}), false),
      TMatchPattern(Bytes({0x7E, 0xFF, 0x03, 0xC0, 0x21}), false),
      TMatchPattern(Bytes({0x7E, 0xFF, 0x23, 0xC0, 0x21}), false),
  };
  TMatchPattern Ppp{Bytes({0x7E, 0xFF, 0x7D, 0x23, 0xC0}), false};
  TMatchPattern Rip{"RIPSCRIP", false};
  TMatchPattern Ansi{Bytes({kEsc, '['}), false};
  TMatchPattern EscEsc{Bytes({kEsc, kEsc}), false};
  TMatchPattern TabTab{Bytes({kTab, kTab}), false};
  TMatchPattern CrCr{Bytes({kCr, kCr}), false};
  TMatchPattern Inq{std::string(kEmsiInq), true};
  TMatchPattern Hbt{std::string(kEmsiHbt), true};

  // Forgets half-finished matches. Without it an Escape from before a restart and one after it
  // would count as a double Escape.
  void Reset() {
    for (auto& m : Navigator) m.Reset();
    for (TMatchPattern* m : {&Ppp, &Rip, &Ansi, &EscEsc, &TabTab, &CrCr, &Inq, &Hbt}) m->Reset();
  }
};

// Lives for one call. The state sits in the line record and not in this object, because the
// handshake functions set it as well. The object keeps only the timers, the counters and what
// detection needs.
class TAnswerSession {
 public:
  explicit TAnswerSession(TNodeRec& line) : L(line) {}
  void Run();

 private:
  // kEnd makes Run return at once, without the closing log or the settling of polls. A session
  // that ran to its end sets State to 9998 and returns kGoOn instead.
  enum TStep { kGoOn, kEnd };
  TStep Step();
  TStep Detect();       // state 5
  TStep CheckCallerIdThenGo();  // state 13
  TStep Emsi();         // 45 to 150
  TStep Wazoo();        // 50
  TStep FtsWaitPacket();  // 61 and 62
  TStep Receive();      // 270 to 300
  TStep Send();         // 250 and 290
  void RowText(const std::string& text);
  void WindowStatus(const std::string& text);
  void Hangup();

  TNodeRec& L;
  TDetectRows rows_;
  // autoBbs_ and global_ start once per call and keep running through every retry. silence_
  // restarts with each received byte, and tsync_ limits the wait for an FTS-0001 packet.
  TTickTimer autoBbs_{}, global_{}, silence_{}, tsync_{};
  bool autoBbsOn_ = false;
  // Asked for only when human callers are admitted; it then selects the logo or the down file, and
  // later the prompt text.
  bool hostIdle_ = true;
  bool responseBatch_ = false;  // receiving the caller's answer to our request
  int rounds_ = 0;
};

uint16_t AutoBbsSecs(const TKZConfig& cfg) {
  return cfg.AutoDropSecs;
}

void TAnswerSession::RowText(const std::string& text) {
  if (L.LineSink != nullptr) L.LineSink->RowText(3, text);
}

void TAnswerSession::WindowStatus(const std::string& text) {
  if (L.LineSink != nullptr) L.LineSink->StatusText(0, text);
}

void TAnswerSession::Hangup() {
  if (L.Port != nullptr) PortHangup(L.Port);
}

// Resets what the line remembers of the previous call, greets the caller, turns away one that
// connected too slowly, and then runs Step until the session ends. On return RemoteKind tells what
// was found.
void TAnswerSession::Run() {
  L.Status("Detecting Connection Protocol", kClWhite);
  L.State = 1;
  L.RefreshTransferPaths();  // the transfers' settings, for every send and receive
  L.RemoteKind = 0;
  L.ReceivedBundle = L.ReceivedTic = L.ReceivedPkt = L.ReceivedOther = false;
  L.LimitedReceive = false;
  L.HadOutbound = L.SessionSentMail = false;
  L.FilesReceived = 0;
  L.SessionFailure.clear();
  // What an earlier call left must not decide this one's polls.
  L.SessionLeftFiles.clear();
  L.PasswordFailed = L.LimitedSession = L.RemoteProven = false;
  const bool humans = L.AllowHumans() && !L.MailerOnly;
  if (humans) {
    hostIdle_ = HostNodeIdle(L.HostNode);
    if (hostIdle_) {
      SendFileToPort(L.Port, L.Cfg.LogoFile.str());
    } else {
      L.Status("Host Down for Maintenance. Mailer Session Only", kClWhite);
      SendFileToPort(L.Port, L.Cfg.DownFile.str());
    }
  }
  SessSend(L, kBanner);
  if (L.MinConnectRate > L.ConnectRate) {
    const std::string text =
        "A MINIMUM CONNECT RATE OF " + std::to_string(L.MinConnectRate) + " IS REQUIRED DURING THIS TIME";
    SessSend(L, text + "\r\n");
    L.Status(text, kClWhite);
    SessSend(L, "Disconnecting (click).\r\n");
    L.Status("Disconnecting (click).", kClWhite);
    WaitOutputDrained(L.Port);
    TTickTimer grace;
    // Gives the caller a few seconds to take in the text or hang up itself. Whatever it sends
    // meanwhile is read and dropped.
    NewTimerSecs(grace, 5);
    while (!TimerExpired(grace) && L.Carrier() && !L.Aborted()) SessReadByte(L, 2);
    Hangup();
    L.RemoteKind = 0;
    return;
  }
  // With no mailer session to offer, detection is skipped and kind 12 is left for the code that
  // called.
  if (!L.AnswerMailer()) {
    L.RemoteKind = 12;
    return;
  }
  for (;;) {
    if (Step() == kEnd) return;
    // Tested before the carrier, so a caller that hangs up right after a finished session is not
    // logged as a lost carrier.
    if (L.State == 9998) {
      LogSessionEnd(L);
      // Only a caller that proved its addresses may cancel their polls
      // (unlisted, refused or cut off before its proof, it proved nothing),
      // and only when what we had for it went, judged as a call of ours is:
      // queued mail kept back (a file missing at its turn, a netmail whose
      // attach is missing) leaves the poll for a call, which then waits on
      // that file.
      if (CallEndOf(L, 1) == TCallEnd::Delivered) SettleCallerPolls(L, L.RemoteEmsi.AddressList.str());
      return;
    }
    if (!L.Carrier()) {
      // Before a mailer was detected there is no session to close.
      if (L.RemoteKind >= 2 && L.RemoteKind <= 5)
        LogCarrierLost(L, true);
      else
        L.Error("! Remote Carrier Dropped (R)");
      return;
    }
    if (L.Aborted()) return;
  }
}

TAnswerSession::TStep TAnswerSession::Step() {
  switch (L.State) {
    case 1: {
      L.Dialing = false;
      L.RemoteAddrText.clear();
      // The address list later selects which polls are settled, so one from an earlier call must
      // not survive until a new handshake fills it.
      L.RemoteEmsi.AddressList = "";
      L.RemoteProven = false;
      rounds_ = 0;
      const uint16_t autoSecs = AutoBbsSecs(L.Cfg);
      autoBbsOn_ = autoSecs != 0;
      if (autoBbsOn_) NewTimerSecs(autoBbs_, autoSecs);
      NewTimerSecs(global_, 60);
      // The first sequence resets the text attributes. The optional ones are questions: a RIP
      // terminal answers with text starting RIPSCRIP, and an ANSI terminal reports its cursor
      // position in a reply starting with Escape and "[", which the Rip and Ansi rows look for.
      std::string probes = Bytes({kEsc, '[', '0', 'm', kCr});
      if (L.Cfg.DetectRip != 0) probes += Bytes({kEsc, '[', '!', kCr});
      if (L.Cfg.DetectAnsi != 0) probes += Bytes({kEsc, '[', '6', 'n', kCr});
      SessSend(L, probes);
      L.State = 100;
      return kGoOn;
    }
    case 100:
      // Six prompts go out and the seventh try gives up. At five seconds of silence each, a mute
      // caller is dropped after about 30 seconds, well before the global limit of 60. An auto BBS
      // start must be set shorter than that to take effect on a mute line.
      if (++rounds_ > 6) {
        L.Error("! Remote Protocol Detection Timeout (Tries)");
        L.RemoteKind = 0;
        return kEnd;
      }
      L.State = 101;
      return kGoOn;
    case 101: {
      std::string text;
      if (L.EmsiAllowed) text += std::string(kEmsiReq) + "\r";
      if (L.AllowHumans() && !L.MailerOnly) {
        text += hostIdle_ ? "Press [ESCape] or [Tab] twice for BBS\r" : "Host Down for Maintenance. Mailer Session Only\r";
      } else {
        text += "Automatic Mailer Session Only. No Human Callers Allowed\r";
      }
      SessSend(L, text);
      L.State = 3;
      return kGoOn;
    }
    // Starts listening afresh without a new prompt and without counting a try. A heartbeat and a
    // failed wait for EMSI data come back here.
    case 3:
      rows_.Reset();
      NewTimerSecs(silence_, kSilenceSecs);
      L.RemoteKind = 0;
      L.State = 5;
      return kGoOn;
    case 5:
      return Detect();
    case 13:
      return CheckCallerIdThenGo();
    case 45:
      return Emsi();
    case 50:
      return Wazoo();
    case 61:
    case 62:
      return FtsWaitPacket();
    case 60:
      L.RefreshTransferPaths();  // the caller's packet lands in this line's directories
      // This call covers the rest of the session, so the receive and send states used after the
      // other handshakes are skipped.
      HandOverOf(L).FtscAnswerSession(L);
      L.State = 9998;
      return kGoOn;
    case 270:
    case 280:
    case 300:
      return Receive();
    case 250:
    case 290:
      return Send();
    default:
      L.Error("! Answer Session: Unknown State " + std::to_string(L.State));
      return kEnd;
  }
}

// Takes at most one byte per call and returns, so that Run can check carrier and abort between
// bytes. The timeouts are looked at when no byte is waiting.
TAnswerSession::TStep TAnswerSession::Detect() {
  TPortRec* p = L.Port;
  if (!PortDriverTable.DrvByteWaiting(p)) {
    if (L.Aborted() || !L.Carrier()) return kGoOn;
    if (autoBbsOn_ && TimerExpired(autoBbs_)) {
      L.Status("** Timeout. Auto Start BBS ***", kClWhite);
      L.RemoteKind = 11;
      return kEnd;
    }
    if (TimerExpired(global_)) {
      L.Error("! Remote Protocol Detection Timeout (Global)");
      L.RemoteKind = 0;
      return kEnd;
    }
    if (TimerExpired(silence_)) {
      L.State = 100;
      if (L.VerboseLog) L.Status("! Remote Silence Timeout (Tries: " + std::to_string(rounds_) + ")", kClWhite);
    }
    return kGoOn;
  }
  uint8_t c = 0;
  PortDriverTable.DrvTakeByte(p, c);
  // After a port error the byte is not shown to the matchers, and the rest of the input is
  // discarded with it.
  if (p->Status != 0) {
    L.Error("! Async Error (" + std::to_string(p->Status) + ") Receiving (D1)");
    p->Status = 0;
    PortDiscardInput(p);
    return kGoOn;
  }
  NewTimerSecs(silence_, kSilenceSecs);
  // Every matcher sees every character; the row order decides between them.
  bool navigator = false;
  for (auto& m : rows_.Navigator) navigator = m.Next(c) || navigator;
  const bool ppp = rows_.Ppp.Next(c);
  const bool rip = rows_.Rip.Next(c);
  const bool ansi = rows_.Ansi.Next(c);
  // The single bar is deliberate: with a double one, TabTab would not see the byte that completes
  // EscEsc.
  const bool human = rows_.EscEsc.Next(c) | rows_.TabTab.Next(c);
  const bool crcr = rows_.CrCr.Next(c);
  const bool inq = rows_.Inq.Next(c);
  const bool hbt = rows_.Hbt.Next(c);
  const TKZConfig& cfg = L.Cfg;
  if (cfg.DetectNavigator != 0 && navigator) {
    L.Status("Brakken Navigator Detected", kClWhite);
    L.RemoteKind = 9;
    return kEnd;
  }
  if (cfg.DetectNavigator != 0 && ppp) {
    L.Status("PPP Connection Detected", kClWhite);
    L.RemoteKind = 14;
    return kEnd;
  }
  if (cfg.DetectRip != 0 && rip) {
    L.Status("RIP Detected", kClWhite);
    RowText("RIP Detected");
    L.RemoteKind = 7;
    return kEnd;
  }
  if (cfg.DetectAnsi != 0 && ansi) {
    L.Status("ANSI Detected", kClWhite);
    RowText("ANSI Detected");
    L.RemoteKind = 8;
    return kEnd;
  }
  if (human) {
    L.RemoteKind = 11;
    return kEnd;
  }
  // Two carriage returns bring the prompt back at once instead of after the silence, but use up
  // one of the six tries.
  if (crcr) {
    L.State = 100;
    return kGoOn;
  }
  // The three mailer protocols share one path: ReturnState names the handshake and state 13 goes
  // there once the caller ID check has passed. YooHoo and TSYNC are single bytes, so they are
  // compared directly and need no matcher.
  if (L.EmsiAllowed && inq) {
    L.RemoteKind = 5;
    L.ReturnState = 45;
    L.State = 13;
  } else if (L.WazooAllowed && c == kYooHoo) {
    L.RemoteKind = 3;
    L.ReturnState = 50;
    L.State = 13;
  } else if (L.FtsAllowed && c == kTsync) {
    NewTimerSecs(tsync_, 20);
    L.RemoteKind = 2;
    L.ReturnState = 61;
    L.State = 13;
  } else if (L.EmsiAllowed && hbt) {
    L.State = 3;
    if (L.VerboseLog) L.Status("EMSI HEARTBEAT", kClWhite);
  }
  return kGoOn;
}

TAnswerSession::TStep TAnswerSession::CheckCallerIdThenGo() {
  L.State = L.ReturnState;
  // A mask test: a setting of 4 or 6 turns the check on, 3 does not. A call without a caller ID
  // passes. A true result means the number is bad for this kind of session.
  if ((L.Cfg.CallerIdChecks & 4) != 0 && !L.CallerId.empty() && CheckCallerId(L.RemoteKind, L.CallerId)) {
    L.Error("Bad FTN CallerID Detected..Disconnecting");
    L.RemoteKind = 0;
    Hangup();
    return kEnd;
  }
  return kGoOn;
}

TAnswerSession::TStep TAnswerSession::Emsi() {
  RowText("EMSI Detected");
  switch (EmsiAnswer(L, global_)) {
    case TEmsiAnswerResult::Done:
      break;
    case TEmsiAnswerResult::Redetect:
      L.State = 3;
      return kGoOn;
    case TEmsiAnswerResult::Failed:
      // Logged here because kEnd bypasses the carrier check in Run.
      if (!L.Carrier()) LogCarrierLost(L, true, "During the Handshake");
      return kEnd;
    case TEmsiAnswerResult::Terminated:
      return kEnd;
  }
  const std::string fido = "Fido: " + L.RemoteAddrText;
  RowText(fido);
  WindowStatus("KZ/" + fido);
  if (L.LineSink != nullptr) L.LineSink->LastCaller(L.RemoteAddrText + ", " + L.RemoteEmsi.Sysop.str());
  PublishSessionAddresses(L);
  L.State = 270;
  return kGoOn;
}

TAnswerSession::TStep TAnswerSession::Wazoo() {
  uint8_t verdict = WazooAnswer(L);
  L.RemoteKind = verdict;
  if (!L.Carrier()) {
    LogCarrierLost(L, true, "During the Handshake");
    return kEnd;
  }
  if (L.PasswordFailed && L.SpecialInbound.empty()) {
    L.Status("Session Terminated", kClRed);
    return kEnd;
  }
  // The caller settled on ZModem, but this line does not offer it for answering. The session falls
  // back to the FTS-0001 path, and RemoteKind is set again to agree.
  if (verdict == kWazooZmodem && (L.AnswerSessionTypes() & kStWazoo) == 0) verdict = kWazooDietIfna;
  L.RemoteKind = verdict;
  NewTimerSecs(tsync_, 20);
  if (verdict == kWazooFts || verdict == kWazooDietIfna) {
    L.State = 61;
  } else if (verdict == kWazooZmodem) {
    PublishSessionAddresses(L);
    L.State = 270;
  } else {
    // Whatever the Hello claimed stays unproven for the rest of the call.
    L.RemoteProven = false;
    L.Error("! Wazoo Handshaking failed. Retry Detection");
    // Goes straight to state 5, so no prompt is sent and no try counted. State 3 is skipped, which
    // is why the timer and the matchers are set here.
    NewTimerSecs(silence_, 4);
    rows_.Reset();
    L.State = 5;
  }
  return kGoOn;
}

// State 61 means a "C" is due, 62 that one was sent and an answer is awaited. A "C" goes out about
// every second, or at once on a TSYNC, until the first byte of a packet appears or the 20 seconds
// of tsync_ are over.
TAnswerSession::TStep TAnswerSession::FtsWaitPacket() {
  int yoohoos = 0;
  TTickTimer cTimer;
  for (;;) {
    if (L.State == 61) {
      L.State = 62;
      NewTimerSecs(cTimer, 1);
      yoohoos = 0;
      SessSend(L, "C");
    }
    // Only peeked at, since a packet's first byte must still be there for the receiver. Other
    // bytes are taken out further down.
    const int c = SessPeekByte(L, 2);
    if (c == kReadNoCarrier || c == kReadAborted) return kGoOn;
    if (c == kReadTimeout) {
      if (TimerExpired(tsync_)) {
        L.Error("! Remote Protocol Detection Timeout (TSYNC)");
        return kEnd;
      }
      if (TimerExpired(cTimer)) L.State = 61;
      continue;
    }
    const auto b = static_cast<uint8_t>(c);
    if (b == kSoh || b == kEot || b == kSyn) {
      L.State = 60;  // the packet transfer begins: the byte stays for the receiver
      return kGoOn;
    }
    SessReadByte(L, 1);
    if (b == kTsync) {
      L.State = 61;
    } else if (b == kYooHoo) {
      // A single YooHoo could be a stray byte, so two are needed before going back to the Wazoo
      // handshake. The count restarts with every "C", so both must come between two of them.
      if (++yoohoos >= 2 && (L.AnswerSessionTypes() & kStWazoo) != 0) {
        L.State = 50;
        return kGoOn;
      }
    }
  }
}

// State 270 only announces the wait. State 280 does the work, and is entered a second time when
// the caller answers our file request.
TAnswerSession::TStep TAnswerSession::Receive() {
  if (L.State == 270) {
    L.Status("Waiting to receive...", kClWhite);
    if (!L.SpecialInbound.empty()) L.Status("! Special Inbound Directory: " + L.SpecialInbound, kClWhite);
    L.State = 280;
    return kGoOn;
  }
  L.State = 300;
  L.RefreshTransferPaths();
  // Set just around ReceiveFiles, so the restriction for a failed password does not stay on the
  // line after the batch.
  L.LimitedReceive = L.PasswordFailed;
  if (!ReceiveFiles(L)) L.Status("Nothing Received", kClWhite);
  L.LimitedReceive = false;
  // Only the first batch clears the flag. The response batch adds to it, so netmail forwarded from
  // the first batch is not forgotten.
  if (!responseBatch_) L.SessionNetmailForwarded = false;
  // What a caller that failed its password sent stays in its special inbound.
  if (L.ReceivedPkt && !L.PasswordFailed)
    L.SessionNetmailForwarded = TossRcvdPackets(L.TTransferLine::WorkPath, L) || L.SessionNetmailForwarded;
  // After the caller's answer to our request the session is over.
  L.State = responseBatch_ ? 9998 : 250;
  return kGoOn;
}

TAnswerSession::TStep TAnswerSession::Send() {
  if (L.State == 250) {
    // The normal outcome, set in advance; the cases below replace it when nothing was sent or a
    // response is still to come.
    L.State = 9998;
    // A caller that failed its password gets nothing for the node it claims.
    const bool sent = L.Carrier() && !L.PasswordFailed && HandOverOf(L).SendSessionMail(L);
    if (!sent) {
      L.State = 290;
    } else if (L.SessionSentRequest && L.Carrier()) {
      // Our request went in our batch: the caller answers it in a batch of
      // its own, which we receive before the session ends.
      L.Status("Waiting for the File Request Response", kClWhite);
      // Makes Receive finish with 9998 instead of returning to 250, so there is one extra batch at
      // most and nothing is sent twice.
      responseBatch_ = true;
      L.State = 280;
    }
    return kGoOn;
  }
  L.Status(NothingToSendText(L), kClWhite);
  L.State = 9998;
  NothingToSendWait(L, true);
  return kGoOn;
}

}  // namespace

// Kinds 2 to 5 are the mailer sessions, and there the remote is left to end the call. For the
// others the function returns directly, with RemoteKind telling the caller what was detected.
void AnswerSession(TNodeRec& Line) {
  TAnswerSession session(Line);
  session.Run();
  if (Line.RemoteKind >= 2 && Line.RemoteKind <= 5) LetTheRemoteEndTheCall(Line);
}

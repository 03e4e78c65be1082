/*
 * Runs a dialled call from the first wake-up characters to the hang-up. CallSession builds a
 * TCallSession, whose Run loop dispatches on the line's State: 70 wakes the remote, 71 to 76 find
 * out which handshake it speaks, 45, 50 and 60 carry out EMSI, WaZOO and FTS-0001, 250 to 300
 * send, receive and answer requests, and 9998 ends the session. A step names its successor by
 * writing State, or returns false to stop with result_. The 60 s handshake timer started before
 * the wake-up goes on running inside EmsiCall.
 */
#include "mailer/callemsi.h"

#include <filesystem>
#include <string>

#include "common/aptimer.h"
#include "common/ftnaddr.h"
#include "common/kzfuncs.h"
#include "common/strlib.h"
#include "mailer/apcom.h"
#include "mailer/comlib.h"
#include "mailer/emsifunc.h"
#include "mailer/comlib.h"
#include "mailer/ftsc6.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/outfuncs.h"
#include "mailer/sesshand.h"
#include "mailer/sessout.h"
#include "mailer/tossnet.h"
#include "mailer/xferfunc.h"
#include "mailer/sessline.h"

namespace {

constexpr uint8_t kXon = 0x11;

void SendSequence(TSessionLine& line, std::string_view seq) { SessSend(line, std::string(seq) + "\r", 91); }

}  // namespace

// Alternates poking and listening: a poke goes out only while no byte waits, then bytes are read
// until the line is quiet for a second. EMSI_REQ returns 2 at once. A finished line of text
// returns 1 only when the reading stops, so a request printed behind a banner is still found.
int32_t WakeUpRemote(TSessionLine& line) {
  TTickTimer whole;
  NewTimerSecs(whole, 30);
  SessSend(line, std::string(1, static_cast<char>(kXon)));
  TMatchPattern req(std::string(kEmsiReq), true);
  int round = 0;
  bool textLineSeen = false;
  bool sentVt = false;
  while (!TimerExpired(whole) && line.Carrier() && !line.Aborted()) {
    if (!PortDriverTable.DrvByteWaiting(line.Port)) {
      ++round;
      // The first round sends XON and CR, the second a CR alone, and later rounds a space.
      if (round == 1) SessSend(line, std::string(1, static_cast<char>(kXon)));
      SessSend(line, round <= 2 ? "\r" : " ");
    }
    bool printable = false;
    bool textOnLine = false;
    bool atLineStart = true;
    for (;;) {
      const int c = SessReadByte(line, SecsToTicks(1));
      if (c < 0) break;  // quiet for 1 s, carrier gone or abort
      const auto b = static_cast<uint8_t>(c);
      if (req.Next(b)) return 2;
      if (b >= 0x20) {
        printable = true;
        // A space that opens a line is not text: an echo of one of our spaces followed by CR gives
        // " \r", which sets printable but does not count as a line from the remote.
        if (!(b == ' ' && atLineStart)) textOnLine = true;
        atLineStart = false;
      }
      if (b == '\r' && printable) {
        // VT goes out once, at the end of the first line of real text; sentVt keeps later banner
        // lines from triggering it again.
        if (!textLineSeen && textOnLine && !sentVt) {
          SessSend(line, "\x0B");
          sentVt = true;
        }
        textLineSeen = textLineSeen || textOnLine;
        textOnLine = false;
        atLineStart = true;
        // Without EMSI there is no request worth reading on for, so the first finished line ends
        // the listening.
        if (!line.EmsiAllowed) break;
      }
    }
    if (textLineSeen) return 1;
  }
  return 0;
}

// A state machine whose state is mirrored in line.State. Our EMSI_DAT goes out and must be
// acknowledged before the remote's is awaited, and only a remote that passes the password check
// gets our EMSI_ACK.
int32_t EmsiCall(TSessionLine& line, const TTickTimer& t1) {
  line.State = 45;
  line.RemoteKind = 5;
  line.Status("EMSI Session", kClWhite);
  line.State = 210;
  SendSequence(line, kEmsiInq);

  enum { kSendDat = 220, kWaitAck = 150, kWaitDat = 170, kReceive = 130, kAskAgain = 140, kCheck = 200 };
  int state = kSendDat;
  TTickTimer t2;
  for (;;) {
    // Carrier and abort are tested before every state, so the states below can just break out of a
    // read and leave the choice between -1 and -2 to these two tests.
    if (!line.Carrier()) {
      line.Error("! Remote Carrier Dropped (C)");
      return -1;
    }
    if (line.Aborted()) return -2;
    line.State = static_cast<int16_t>(state);
    switch (state) {
      case kSendDat: {
        line.Status("Sending Your System Identification", kClWhite);
        const std::string dat = BuildEmsiDat(line, false, line.PollAddress);
        if (!SessSend(line, dat, 91)) {
          line.Error("! Async Error (" + std::to_string(line.Port != nullptr ? line.Port->Status : 0) +
                     ") Sending EMSI DATA");
          return -2;
        }
        NewTimerSecs(t2, 20);
        state = kWaitAck;
        break;
      }
      case kWaitAck: {
        TMatchPattern ack(std::string(kEmsiAck), true), nak(std::string(kEmsiNak), true);
        for (;;) {
          const int c = SessReadByte(line, 4);
          // The state stays kWaitAck here; the tests at the top of the outer loop then end the
          // call.
          if (c == kReadNoCarrier || c == kReadAborted) break;
          if (c == kReadTimeout) {
            // T1 is tested before T2: when both have run out the call ends instead of sending
            // EMSI_DAT once more.
            if (TimerExpired(t1)) {
              line.Error("! Timeout Waiting for EMSI WAIT ACK (T1)");
              return -2;
            }
            if (TimerExpired(t2)) {
              line.Error("! Timeout Waiting for EMSI WAIT ACK (T2)");
              state = kSendDat;
              break;
            }
            continue;
          }
          const auto b = static_cast<uint8_t>(c);
          // Both matchers take the byte before either result is tested, so neither loses its place
          // in the stream.
          const bool isAck = ack.Next(b), isNak = nak.Next(b);
          if (isAck) {
            state = kWaitDat;
            break;
          }
          if (isNak) {
            if (line.VerboseLog) line.Status("EMSI NAK RECEIVED", kClWhite);
            state = kSendDat;
            break;
          }
        }
        break;
      }
      case kWaitDat: {
        if (TimerExpired(t1)) {
          line.Error("! Timeout Waiting for EMSI Protocol HandShake (T1)");
          return -2;
        }
        // The wait consumes input up to and including the marker, so ReceiveEmsiDat starts reading
        // directly behind it. Five seconds without the marker lead to a NAK.
        state = WaitForPortString(line.Port, std::string(kEmsiDat), 5, true) ? kReceive : kAskAgain;
        break;
      }
      case kReceive:
        line.Status("Receiving Remote System Identification", kClWhite);
        if (!ReceiveEmsiDat(line)) {
          state = kAskAgain;
        } else if (!RemoteEmsiUsable(line)) {
          return -2;
        } else {
          state = kCheck;
        }
        break;
      case kAskAgain:
        line.Error("! Asking For Remote System Information Again");
        SendSequence(line, kEmsiNak);
        // Going back through kWaitDat brings each repeat past the T1 test, which ends an exchange
        // that keeps failing.
        state = kWaitDat;
        break;
      case kCheck: {
        // Run starts with RemoteProven true for the dialled address. The remote has now identified
        // itself, so that assumption is dropped before its password is compared.
        line.PasswordFailed = false;
        line.RemoteListed = true;
        line.LimitedSession = false;
        line.RemoteProven = false;
        LogRemoteIdent(line, line.VerboseLog, kClWhite);
        DeriveRemoteFields(line);
        // A remote that refuses our password says so in its system name, so the text is searched
        // for there, in any case of letters.
        if (StrUpCase(line.RemoteEmsi.SystemName.view()).find("INVALID SESSION PASSWORD!") != std::string::npos) {
          line.Error(line.SessionPassword.empty() ? "! Remote has indicated a password is required"
                                                  : "! Remote has indicated an invalid password was sent");
          if (!line.VerboseLog) LogRemoteAkas(line);
          line.PasswordFailed = true;
          line.LimitedSession = true;
          return -3;
        }
        const std::string& presented = line.RemotePassword;
        // "Password-Protected Session" only for a password that matched: a
        // mismatch is never announced as a protected session first.
        if (StrUpCase(presented) != StrUpCase(line.SessionPassword)) {
          LogPasswordMismatch(line, line.SessionPassword, presented);
          line.PasswordFailed = true;
          line.LimitedSession = true;
          // A called system that did not prove itself gets nothing and
          // gives nothing, whatever EndOnBadPassword says.
          return -3;
        }
        if (!presented.empty()) line.Status("Password-Protected Session", kClWhite);
        KeepProvenAddresses(line, presented);
        // The ACK waits until here because each refusal above must return without having accepted
        // the remote's data.
        for (int i = 0; i < 2; ++i) SendSequence(line, kEmsiAck);
        StrToAddr(line.RemoteAddrText, line.RemoteAddr);
        line.RemoteHexName = WordToHex(line.RemoteAddr.net) + WordToHex(line.RemoteAddr.node);
        return 1;
      }
    }
  }
}

// ---- the calling session ----------------------------------------------------

namespace {

constexpr uint8_t kNak = 0x15, kEnq = 0x05, kCr = 0x0D;

// One object serves one call: Run does not reset the timers, counters and flags below, so a second
// call needs a new object.
class TCallSession {
 public:
  explicit TCallSession(TNodeRec& line) : L(line) {}
  int32_t Run();

 private:
  // Each answers whether the session goes on; result_ holds the answer.
  bool WakeUp();       // 70
  bool Synchronise();  // 71 to 76
  bool Emsi();         // 45 to 200
  bool Wazoo();        // 50
  bool Send();         // 250, 290
  bool Receive();      // 270, 280, 300
  void ServeRequests();
  void RowAndWindow();
  // Takes the byte looked at; a running confirmation timer starts again.
  void Take();

  TNodeRec& L;
  // Starts as "no session", so an abort during the handshake or a failed FTS-0001 transfer returns
  // -2 without setting it.
  int32_t result_ = -2;
  // t1_ bounds the handshake, xon_ triggers an XON after 20 s without a byte, sync_ tells when the
  // next YOOHOO/TSYNC is due, and confirm_ is the 10 ticks (about half a second) that must pass
  // before a further NAK or 'C' counts.
  TTickTimer t1_{}, xon_{}, sync_{}, confirm_{};
  bool confirmStarted_ = false;
  // NAKs or 'C's seen after confirm_ ran out; one that comes too early sets it back to 0.
  int confirmCount_ = 0;
  int attempts_ = 0;
  int crCount_ = 0;
  // Once set, an ENQ may be an answer to our YOOHOO, and state 76 must let late answers die down
  // before EMSI starts.
  bool syncSent_ = false;
  TMatchPattern req_{std::string(kEmsiReq), true};
  // True while the bytes taken so far form the beginning of EMSI_REQ; state 72 then sends the next
  // byte straight to the matcher in state 75.
  bool partialReq_ = false;
};

void TCallSession::Take() {
  SessReadByte(L, 1);
  // Only a timer still running starts again. An expired one stays expired, so the next NAK or 'C'
  // is counted in state 73.
  if (confirmStarted_ && !TimerExpired(confirm_)) NewTimer(confirm_, 10);
}

void TCallSession::RowAndWindow() {
  const std::string fido = "Fido: " + L.RemoteAddrText;
  if (L.LineSink != nullptr) {
    L.LineSink->RowText(3, fido);
    L.LineSink->StatusText(0, "KZ/" + fido);
  }
}

// Loops until a step returns false, State reaches 9998, the carrier is lost or the line is
// aborted. LogSessionEnd is called here only on the 9998 way out; a step that returns false does
// its own closing.
int32_t TCallSession::Run() {
  L.State = 70;
  L.FilesReceived = 0;
  L.SessionFailure.clear();
  // The remote is the address this line dialled until it says otherwise.
  L.PasswordFailed = L.LimitedSession = false;
  L.RemoteProven = true;
  // The transfers take ZedZap and the transfer logs from the line's settings:
  // a caller sends before it receives anything.
  L.RefreshTransferPaths();
  for (;;) {
    bool goOn = true;
    switch (L.State) {
      case 70: goOn = WakeUp(); break;
      case 71: case 72: case 73: case 74: case 75: case 76: goOn = Synchronise(); break;
      case 45: goOn = Emsi(); break;
      case 50: goOn = Wazoo(); break;
      case 60: {
        L.CallConnected = true;
        L.RefreshTransferPaths();  // the pickup lands in this line's directories
        const bool sent = HandOverOf(L).FtscSendMail(L);
        if (L.PasswordFailed) {
          // The called system's mail packet did not prove it: a refused
          // call, as when its Hello or EMSI_DAT shows the wrong password.
          L.LimitedSession = true;
          result_ = -3;
          L.State = 9998;
          break;
        }
        if (!sent) {
          // Nothing crossed: a failed call, whose poll stays for the retry.
          L.Error("! FTS-0001 Session Failed");
          return result_;
        }
        result_ = 1;
        L.State = 9998;
        break;
      }
      case 250: case 290: goOn = Send(); break;
      case 270: case 280: case 300: goOn = Receive(); break;
      default:
        L.Error("! Call Session: Unknown State " + std::to_string(L.State));
        return -2;
    }
    if (!goOn) return result_;
    // Tested before the carrier, so a finished session is not logged as a lost one when the remote
    // has already hung up.
    if (L.State == 9998) {
      LogSessionEnd(L);
      return result_;
    }
    // State 300 is exempt because it works on files already received: they are still tossed when
    // the remote drops right after its last file.
    if (!L.Carrier() && L.State != 300) {
      // Before the handshake there is no session to close.
      if (L.CallConnected)
        LogCarrierLost(L, false);
      else
        L.Error("! Remote Carrier Dropped (C)");
      return -1;
    }
    if (L.Aborted()) return result_;
  }
}

bool TCallSession::WakeUp() {
  L.Dialing = true;
  L.Status("Waking up Remote", kClWhite);
  // Started before the wake-up, which may use 30 of these 60 seconds; the handshake has what is
  // left.
  NewTimerSecs(t1_, 60);
  const int32_t woke = WakeUpRemote(L);
  if (woke == 0) {
    if (!L.Carrier()) L.Error("! No Carrier");
    L.Error("! Cannot Wake Up Remote");
    result_ = -2;
    return false;
  }
  NewTimerSecs(xon_, 20);
  // With EMSI allowed the remote gets two seconds to show an EMSI_REQ before the first
  // YOOHOO/TSYNC goes out. Otherwise the timer is expired at once and the sync is due immediately.
  if (L.EmsiAllowed) {
    NewTimerSecs(sync_, 2);
  } else {
    ExpireTimerNow(sync_);
  }
  L.Status("Synchronizing Mailer Protocol", kClWhite);
  if (L.VerboseLog) L.Status("Trying " + SessionTypesToStr(L.CallSessionTypes), kClWhite);
  L.State = (L.EmsiAllowed && woke == 2) ? 45 : 71;
  return true;
}

// State 71 sends and state 72 looks. Bytes are peeked at first and taken only once their meaning
// is settled, because a NAK or 'C' must stay in the input for the FTS-0001 sender and a '*' for
// the EMSI_REQ matcher.
bool TCallSession::Synchronise() {
  for (;;) {
    // True only hands control back: Run does the carrier and abort handling.
    if (!L.Carrier() || L.Aborted()) return true;
    switch (L.State) {
      case 71: {
        L.State = 72;
        if (TimerExpired(t1_)) {
          L.Error("! Protocol Handshake Failure (T1 Timeout)");
          result_ = -2;
          return false;
        }
        // A waiting byte is looked at before anything is sent, since sending discards the input
        // and could throw away the remote's answer.
        if (PortDriverTable.DrvByteWaiting(L.Port)) break;
        if (TimerExpired(sync_)) {
          PortDiscardInput(L.Port);
          std::string sync;
          if (L.WazooAllowed) sync += static_cast<char>(kYooHoo);
          if (L.FtsAllowed) sync += static_cast<char>(kTsync);
          SessSend(L, sync);
          // Ten syncs get their three seconds for an answer; the eleventh goes out and the
          // handshake fails at once.
          if (++attempts_ > 10) {
            L.Error("! Protocol Handshake Failure (Attempts Exhausted)");
            result_ = -2;
            return false;
          }
          syncSent_ = true;
          NewTimerSecs(sync_, 3);
        }
        break;
      }
      case 72: {
        const int c = SessPeekByte(L, 1);
        if (c < 0) {
          if (c == kReadTimeout && TimerExpired(xon_)) {
            SessSend(L, "\x11");
            NewTimerSecs(xon_, 20);
          }
          L.State = 71;
          break;
        }
        NewTimerSecs(xon_, 20);
        // In the middle of a possible EMSI_REQ the byte belongs to the matcher, even if it is a
        // 'C' or another character with a meaning of its own below.
        if (partialReq_) {
          L.State = 75;
          break;
        }
        L.State = 71;
        const auto b = static_cast<uint8_t>(c);
        if (b == kNak || b == 'C') {
          L.State = 73;
        } else if (b == '*' && L.EmsiAllowed) {
          L.State = 75;
        } else if (b == kCr) {
          // A second CR before our first sync makes that sync due now instead of after the
          // remaining grace time.
          if (++crCount_ >= 2 && !syncSent_) ExpireTimerNow(sync_);
          Take();
        } else if (b == kEnq) {
          // An ENQ before our first YOOHOO cannot be an answer to it, so it only makes the sync
          // due at once.
          if (!syncSent_) {
            ExpireTimerNow(sync_);
            Take();
          } else if (L.WazooAllowed) {
            // The remote answered our YOOHOO: the ENQ is taken here, and the
            // Hello goes out without another YOOHOO, which the remote would
            // answer with an ENQ of its own behind our Hello.
            SessReadByte(L, 1);
            L.State = 50;
            return true;
          } else {
            Take();
          }
        } else {
          Take();
        }
        break;
      }
      case 73:
        // Tells a steady NAK or 'C' from a burst or a letter in a banner. The first one starts the
        // timer and is dropped; one that follows while the timer runs restarts it and clears the
        // count; one after it ran out is counted.
        if (!confirmStarted_ || !TimerExpired(confirm_)) {
          confirmCount_ = 0;
          confirmStarted_ = true;
          NewTimer(confirm_, 10);
          SessReadByte(L, 1);
          for (int i = 0; i < 2 && PortDriverTable.DrvByteWaiting(L.Port); ++i) SessReadByte(L, 1);
          L.State = 71;
        } else {
          ++confirmCount_;
          L.State = 74;
        }
        break;
      case 74:
        L.State = 71;
        // With WaZOO allowed, NAKs 20 ticks apart give: the first starts the timer, the second
        // makes the count 1 and is taken, the third makes it 2 and selects FTS-0001. Without WaZOO
        // the second is enough.
        if (!L.WazooAllowed || confirmCount_ >= 2) {
          L.RemoteKind = 2;
          L.State = 60;  // the NAK or 'C' stays for the packet sender
          return true;
        }
        Take();
        break;
      case 75: {
        const int c = SessPeekByte(L, 1);
        if (c < 0) {
          L.State = 71;
          break;
        }
        if (req_.Next(static_cast<uint8_t>(c))) {
          SessReadByte(L, 1);
          partialReq_ = false;
          L.State = 76;
          break;
        }
        // Puts off the next sync, which would otherwise discard the input while an EMSI_REQ is
        // arriving.
        NewTimerSecs(sync_, 3);
        L.State = 72;
        // A byte that fits the pattern is taken; one that breaks it stays unread, and state 72
        // judges it afresh as a possible NAK, 'C' or ENQ.
        partialReq_ = req_.Index() > 0;
        if (partialReq_) SessReadByte(L, 1);
        break;
      }
      case 76: {
        // Answers to a sync already sent may still be on their way, so EMSI starts only after
        // three seconds without a byte. Other bytes are dropped and start the three seconds again.
        if (syncSent_) {
          L.Status("Waiting for called system to quiet", kClWhite);
          bool interrupted = false;
          for (;;) {
            TTickTimer quiet;
            NewTimerSecs(quiet, 3);
            int c = kReadTimeout;
            while (!TimerExpired(quiet) && (c = SessPeekByte(L, 1)) == kReadTimeout) {
            }
            if (c == kReadNoCarrier || c == kReadAborted) return true;
            if (c == kReadTimeout) break;
            const auto b = static_cast<uint8_t>(c);
            // These bytes may open a handshake, so the byte is left unread, the matcher starts
            // over and state 72 decides again.
            if (b == 'C' || b == kNak || b == kEnq || b == '*') {
              req_.Reset();
              NewTimerSecs(sync_, 3);
              L.State = 72;
              interrupted = true;
              break;
            }
            SessReadByte(L, 1);
          }
          if (interrupted) break;
        }
        L.State = 45;
        return true;
      }
      default:
        return true;
    }
  }
}

// Maps the EMSI result onto the session: 1 goes on to sending, and any other value becomes the
// result of the call.
bool TCallSession::Emsi() {
  const int32_t r = EmsiCall(L, t1_);
  if (r != 1) {
    result_ = r;
    if (!L.Carrier()) {
      // EmsiCall said that the line dropped; the session is closed here.
      NoteSessionFailure(L, "Remote Carrier Dropped During the Handshake");
      LogSessionEnd(L);
    }
    return false;
  }
  L.CallConnected = true;
  RowAndWindow();
  PublishSessionAddresses(L);
  L.State = 250;
  return true;
}

bool TCallSession::Wazoo() {
  L.State = 50;
  uint8_t verdict = WazooCall(L);
  L.RemoteKind = verdict;
  if (!L.Carrier()) {
    LogCarrierLost(L, false, "During the Handshake");
    return false;
  }
  if (L.PasswordFailed) {
    // Nothing moves with a called system that did not prove itself.
    L.LimitedSession = true;
    result_ = -3;
    return false;
  }
  // A Zmodem verdict is lowered when this call's session types do not include WaZOO; the session
  // then goes through state 60 like the other FTS-0001 kinds.
  if (verdict == kWazooZmodem && (L.CallSessionTypes & kStWazoo) == 0) verdict = kWazooDietIfna;
  L.RemoteKind = verdict;
  if (verdict == kWazooZmodem) {
    L.CallConnected = true;
    PublishSessionAddresses(L);
    RowAndWindow();
    L.State = 250;
    return true;
  }
  if (verdict == kWazooFts || verdict == kWazooDietIfna) {
    PublishSessionAddresses(L);
    L.State = 60;
    return true;
  }
  result_ = -2;
  return false;
}

bool TCallSession::Send() {
  if (L.State == 250) {
    L.CallConnected = true;
    if (L.LimitedSession) L.Error("! Limited Netmail Operations Only");
    // False means that nothing was sent, and state 290 then decides whether to wait for the
    // remote's files all the same.
    L.State = HandOverOf(L).SendSessionMail(L) ? 270 : 290;
    return true;
  }
  L.Status(NothingToSendText(L), kClWhite);
  result_ = 1;
  L.State = 9998;
  // The session is set to end successfully first; this overrides the end when there is still
  // reason to wait for the remote.
  if (NothingToSendWait(L, false)) L.State = 270;
  return true;
}

bool TCallSession::Receive() {
  switch (L.State) {
    case 270:
      if (L.PasswordFailed) {
        result_ = 1;
        L.Status("Session Terminated", kClRed);
        return false;
      }
      L.Status("Waiting to receive...", kClWhite);
      if (!L.SpecialInbound.empty()) L.Status("! Special Inbound Directory: " + L.SpecialInbound, kClWhite);
      L.State = 280;
      return true;
    case 280:
      // Set before the transfer so that a carrier lost during it does not stop Run: whenever
      // ReceiveFiles returns true, state 300 still handles the files.
      L.State = 300;
      L.RefreshTransferPaths();
      if (!ReceiveFiles(L)) {
        L.Status("Nothing Received", kClWhite);
        result_ = 1;
        L.State = 9998;
      }
      return true;
    default:
      result_ = 1;
      L.State = 9998;
      L.SessionNetmailForwarded = false;
      // Tossing comes before the requests are served, and only when a packet arrived; the flag is
      // cleared first so that it cannot keep an earlier session's value.
      if (L.ReceivedPkt) L.SessionNetmailForwarded = TossRcvdPackets(L.TTransferLine::WorkPath, L);
      ServeRequests();
      return true;
  }
}

// Collects the answers to the request files in one list, sends them as a single batch and then
// cleans up.
void TCallSession::ServeRequests() {
  if (L.VerboseLog) L.Status("Checking for File Requests", kClWhite);
  // Stays null when no request file was served, hence the test before sending.
  TStrList* list = nullptr;
  // Named for this system's addresses, or sent under another name (the
  // remote's own address): left here, the next session would send it back.
  for (const std::string& reqFile : InboundRequestFiles(L)) {
    if (!std::filesystem::is_regular_file(reqFile)) continue;
    if (!L.FreqEnabled() || !L.FreqAllowed) {
      L.Error("! Inbound File Request Not Accepted");
      std::error_code ec;
      std::filesystem::remove(reqFile, ec);
      if (ec) L.Error("! Cannot Delete " + reqFile + ": " + ec.message());
      break;
    }
    HandOverOf(L).ServeRequestFile(L, reqFile, list);
  }
  if (list != nullptr && list->Count > 0) {
    SendFiles(L, list, "");
    WriteTransferLog(L, L.TTransferLine::XferLogFlag, L.HostNode, 1, list, L.RemoteAddrText);
  }
  // Copies of host files and the report packets were made for this answer only.
  DeleteSessionCopies(L, list);
  DisposeStrList(list);
}

}  // namespace

// The hang-up follows every outcome, but the remote is given the chance to end the call itself
// only when a session was established.
int32_t CallSession(TNodeRec& Line) {
  TCallSession session(Line);
  const int32_t result = session.Run();
  if (Line.CallConnected) LetTheRemoteEndTheCall(Line);
  if (Line.Port != nullptr) PortHangup(Line.Port);
  return result;
}

#include "mailer/rcvdemsi.h"

#include <string>

#include "common/aptimer.h"
#include "common/strlib.h"
#include "mailer/apcom.h"
#include "mailer/comlib.h"
#include "mailer/emsifunc.h"
#include "mailer/sessline.h"

namespace {

std::string Cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

void SendSequence(TSessionLine& line, std::string_view seq, int32_t ticks, const char* what) {
  if (!SessSend(line, std::string(seq) + "\r", ticks) && what != nullptr)
    line.Error("! Async Error (" + std::to_string(line.Port != nullptr ? line.Port->Status : 0) + ") Sending " +
               what);
}

// State 200: the caller's identity is in RemoteEmsi. False when the session ends here.
bool CheckCaller(TSessionLine& line) {
  line.PasswordFailed = false;
  line.RemoteListed = false;
  line.LimitedSession = false;
  ++line.SessionCounter;
  LogRemoteIdent(line, line.VerboseLog, kClWhite);
  DeriveRemoteFields(line);
  if (line.SecureNodelist()) {
    if (line.Directory == nullptr || !line.Directory->FindNodelistEntry(line.RemoteAddrText, line.NodelistEntry)) {
      line.Status("Unlisted node. Secured system", kClRed);
      line.Status("Session Terminated", kClRed);
      return false;
    }
    line.RemoteListed = true;
  }
  line.SessionPassword.clear();
  line.SpecialInbound.clear();
  if (line.Directory != nullptr &&
      line.Directory->LookupNodeBook(line.RemoteEmsi.AddressList.str(), line.RemoteNodeBook)) {
    line.SessionPassword = Cut(line.RemoteNodeBook.SessionPassword, 20);
    line.SpecialInbound = Cut(line.RemoteNodeBook.SpecialInbound, 80);
  }
  const std::string& presented = line.RemotePassword;
  if (line.VerboseLog) LogPasswordPair(line, presented, line.SessionPassword);
  if (!presented.empty() && line.SessionPassword.empty()) {
    line.Status("! Remote Presented Unexpected Password: \"" + MaskPassword(presented) + "\"", kClRed);
  } else if (!line.SessionPassword.empty()) {
    if (StrUpCase(presented) == StrUpCase(line.SessionPassword)) {
      line.Status("Password-Protected Session", kClWhite);
    } else {
      LogPasswordMismatch(line, line.SessionPassword, presented);
      line.PasswordFailed = true;
      line.LimitedSession = true;
    }
  }
  for (int i = 0; i < 2; ++i) SendSequence(line, kEmsiAck, 91, "EMSI ACK");
  return true;
}

}  // namespace

TEmsiAnswerResult EmsiAnswer(TSessionLine& line, const TTickTimer& global) {
  line.RemoteKind = 5;
  line.Status("EMSI Session", kClWhite);
  SendSequence(line, kEmsiReq, 182, nullptr);
  line.Status("Receiving Remote System Identification", kClWhite);

  // States 46, 130 and 140: ask for the caller's EMSI_DAT.
  bool received = false;
  for (int round = 1; !received; ++round) {
    if (TimerExpired(global)) {
      line.Error("! EMSI Protocol Timeout (Global Timeout)");
      return TEmsiAnswerResult::Failed;
    }
    if (round > 4) return TEmsiAnswerResult::Failed;
    TTickTimer dat;
    NewTimerSecs(dat, 5);
    TMatchPattern datPattern(std::string(kEmsiDat), true);
    bool matched = false;
    while (!matched) {
      const int c = SessReadByte(line, std::max<int32_t>(RemainingTicks(dat), 1));
      if (c == kReadNoCarrier || c == kReadAborted) return TEmsiAnswerResult::Failed;
      if (c == kReadTimeout) {
        line.Error("! EMSI Protocol Timeout (Waiting for EMSI Data)");
        return TEmsiAnswerResult::Redetect;
      }
      matched = datPattern.Next(static_cast<uint8_t>(c));
    }
    if (ReceiveEmsiDat(line)) {
      received = true;
    } else {
      if (!line.Carrier()) return TEmsiAnswerResult::Failed;
      line.Error("! Asking For Remote System Information Again");
      SendSequence(line, kEmsiNak, 182, nullptr);
    }
  }

  if (!CheckCaller(line)) return TEmsiAnswerResult::Terminated;
  StrToAddr(line.RemoteAddrText, line.RemoteAddr);
  line.RemoteHexName = WordToHex(line.RemoteAddr.net) + WordToHex(line.RemoteAddr.node);
  TTickTimer t2;
  NewTimerSecs(t2, 60);

  // States 220 and 150: send ours until the caller acknowledges.
  for (int sends = 1;; ++sends) {
    line.Status("Sending Your System Identification", kClWhite);
    if (sends > 6) {
      line.Error("! Sending System Information Attempted Exhausted");
      return TEmsiAnswerResult::Failed;
    }
    const std::string dat = BuildEmsiDat(line, line.PasswordFailed, line.RemoteAddrText);
    if (!SessSend(line, dat, 182))
      line.Error("! Async Error (" + std::to_string(line.Port != nullptr ? line.Port->Status : 0) +
                 ") Sending EMSI DAT");
    if (line.PasswordFailed && line.SpecialInbound.empty()) {
      WaitOutputDrained(line.Port);
      WaitForPortString(line.Port, std::string(kEmsiAck), 5, true);
      line.Status("Session Terminated", kClRed);
      return TEmsiAnswerResult::Terminated;
    }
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
          break;
        }
        continue;
      }
      const auto b = static_cast<uint8_t>(c);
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

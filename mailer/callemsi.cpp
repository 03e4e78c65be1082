#include "mailer/callemsi.h"

#include <string>

#include "common/aptimer.h"
#include "common/strlib.h"
#include "mailer/apcom.h"
#include "mailer/comlib.h"
#include "mailer/emsifunc.h"
#include "mailer/sessline.h"

namespace {

constexpr uint8_t kXon = 0x11;

void SendSequence(TSessionLine& line, std::string_view seq) { SessSend(line, std::string(seq) + "\r", 91); }

}  // namespace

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
        if (!(b == ' ' && atLineStart)) textOnLine = true;
        atLineStart = false;
      }
      if (b == '\r' && printable) {
        if (!textLineSeen && textOnLine && !sentVt) {
          SessSend(line, "\x0B");
          sentVt = true;
        }
        textLineSeen = textLineSeen || textOnLine;
        textOnLine = false;
        atLineStart = true;
        if (!line.EmsiAllowed) break;
      }
    }
    if (textLineSeen) return 1;
  }
  return 0;
}

int32_t EmsiCall(TSessionLine& line, const TTickTimer& t1) {
  line.RemoteKind = 5;
  line.Status("EMSI Session", kClWhite);
  SendSequence(line, kEmsiInq);  // state 210

  enum { kSendDat = 220, kWaitAck = 150, kWaitDat = 170, kReceive = 130, kAskAgain = 140, kCheck = 200 };
  int state = kSendDat;
  TTickTimer t2;
  for (;;) {
    if (!line.Carrier()) {
      line.Error("! Remote Carrier Dropped (C)");
      return -1;
    }
    if (line.Aborted()) return -2;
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
          if (c == kReadNoCarrier || c == kReadAborted) break;
          if (c == kReadTimeout) {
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
        state = WaitForPortString(line.Port, std::string(kEmsiDat), 5, true) ? kReceive : kAskAgain;
        break;
      }
      case kReceive:
        line.Status("Receiving Remote System Identification", kClWhite);
        state = ReceiveEmsiDat(line) ? kCheck : kAskAgain;
        break;
      case kAskAgain:
        line.Error("! Asking For Remote System Information Again");
        SendSequence(line, kEmsiNak);
        state = kWaitDat;
        break;
      case kCheck: {
        line.PasswordFailed = false;
        line.RemoteListed = true;
        line.LimitedSession = false;
        LogRemoteIdent(line, line.VerboseLog, kClWhite);
        DeriveRemoteFields(line);
        if (StrUpCase(line.RemoteEmsi.SystemName.view()).find("INVALID SESSION PASSWORD!") != std::string::npos) {
          line.Error(line.SessionPassword.empty() ? "! Remote has indicated a password is required"
                                                  : "! Remote has indicated an invalid password was sent");
          if (!line.VerboseLog) LogRemoteAkas(line);
          line.PasswordFailed = true;
          line.LimitedSession = true;
          return -3;
        }
        const std::string& presented = line.RemotePassword;
        if (!presented.empty() && !line.SessionPassword.empty()) line.Status("Password-Protected Session", kClWhite);
        if (StrUpCase(presented) != StrUpCase(line.SessionPassword)) {
          LogPasswordMismatch(line, line.SessionPassword, presented);
          line.PasswordFailed = true;
          line.LimitedSession = true;
          if (line.EndOnBadPassword()) return -3;
        }
        for (int i = 0; i < 2; ++i) SendSequence(line, kEmsiAck);
        StrToAddr(line.RemoteAddrText, line.RemoteAddr);
        line.RemoteHexName = WordToHex(line.RemoteAddr.net) + WordToHex(line.RemoteAddr.node);
        return 1;
      }
    }
  }
}

#include "mailer/ftsc6.h"

#include <cstring>

#include "common/aptimer.h"
#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "common/tpzcrc.h"
#include "mailer/apcom.h"
#include "mailer/comlib.h"
#include "mailer/emsifunc.h"
#include "mailer/sesshand.h"
#include "mailer/sessline.h"

namespace {

constexpr uint8_t kEnq = 0x05;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kHelloStart = 0x1F;
constexpr int32_t kTicks10s = 182;

uint16_t HelloCrc(const uint8_t* hello) {
  uint16_t crc = 0;
  for (int i = 0; i < 128; ++i) crc = Crc16Update(crc, hello[i]);
  return crc;
}

THelloPacket HelloOf(const uint8_t* bytes) {
  THelloPacket h;
  std::memcpy(&h, bytes, sizeof h);
  return h;
}

// Text of a zero-terminated field.
std::string FieldText(const char* chars, size_t size) { return CharArrayToStr(chars, size); }

void Disconnected(TSessionLine& line, const char* where) {
  if (!line.HelloDropLogged) {
    line.Status(std::string("WAZOO: Remote has disconnected (") + where + ")", kClRed);
    line.HelloDropLogged = true;
  }
}

std::string Cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

}  // namespace

std::string HelloCapsText(uint16_t caps) {
  std::string s;
  if (caps & kHelloDietIfna) s += " DIETIFNA,";
  if (caps & kHelloFtb) s += " FTB,";
  if (caps & kHelloZed) s += " ZED,";
  if (caps & kHelloZap) s += " ZAP,";
  if (caps & kHelloIanus) s += " IANUS,";
  if (caps & kHelloDomain) s += " DOMAIN,";
  if (caps & kHelloFreq) s += " FREQ";
  if (!s.empty() && s.back() == ',') s.pop_back();
  return StrTrimLead(s);
}

std::string HelloCompatCodes(uint16_t caps) {
  std::string s = "ARC XMA FNC";
  if (caps & kHelloDietIfna) s += " DIETIFNA";
  if (caps & kHelloZed) s += " ZMO";
  if (caps & kHelloZap) s += " ZAP";
  if (caps & kHelloIanus) s += " JAN";
  if (!(caps & kHelloFreq)) s += " NRQ";
  return StrTrimLead(s);
}

void FillHelloOut(TSessionLine& line, bool calling) {
  InitHelloPacket(line.HelloOut, line.GenericHello);
  THelloPacket h = HelloOf(line.HelloOut);
  const std::string sysop = Cut(line.Cfg.SysopName.str(), 18);
  std::memcpy(h.SysopName, sysop.data(), sysop.size());

  // The AKA of the remote's zone, when ours differs.
  if (line.Directory != nullptr) {
    TFullAddr aka{};
    bool found = false;
    if (calling) {
      const uint16_t zone = line.NodelistEntry.Zone;
      if (zone != 0 && zone != line.OwnAddress.address.zone) found = line.Directory->FindAkaForZone(zone, "", aka);
    } else {
      const uint16_t zone = line.RemoteHelloAddr.address.zone;
      if (zone != 0 && zone != line.OwnAddress.address.zone)
        found = line.Directory->FindAkaForZone(zone, FullAddrDomain(line.RemoteHelloAddr), aka);
    }
    if (found) {
      line.OwnAddress = aka;
      line.Status("Using AKA: " + FullAddrToStr(aka), kClWhite);
    }
  }
  const TFtnAddr own = line.OwnAddress.address;
  h.Zone = own.zone;
  h.Net = own.net;
  h.Node = own.node;
  h.Point = own.point;
  line.OwnAddressText = Cut(FullAddrToStr(line.OwnAddress), 60);
  StrToAddr(line.OwnAddressText, line.OwnFtnAddr);
  const std::string domain = Cut(FullAddrDomain(line.OwnAddress), 20);

  // On the answering side the rest of the session presents the main address
  // again (the Hello already carries the chosen AKA).
  if (!line.Dialing) BuildLocalEmsi(line, line.RemoteAddrText, false);

  uint16_t caps = 0;
  if (calling) {
    const uint8_t t = line.CallSessionTypes;
    if (!domain.empty()) caps |= kHelloDomain;
    if (t & kStWazoo) caps |= kHelloZed;
    if ((t & kStWazoo) && line.ZedZapEnabled()) caps |= kHelloZap;
    if (line.FreqAllowed) caps |= kHelloFreq;
    if (t & (kStAll | kStDietIfna)) caps |= kHelloDietIfna;
  } else {
    const uint16_t remote = HelloOf(line.HelloIn).Capabilities;
    const uint8_t t = line.AnswerSessionTypes();
    if (line.FreqAllowed) caps |= kHelloFreq;
    if ((remote & kHelloZed) && (t & (kStAll | kStWazoo))) caps |= kHelloZed;
    if ((remote & kHelloZap) && line.ZedZapEnabled() && (t & (kStAll | kStWazoo))) caps |= kHelloZap;
    if ((remote & kHelloDomain) && !domain.empty()) caps |= kHelloDomain;
    if ((remote & kHelloDietIfna) && (t & (kStAll | kStDietIfna))) caps |= kHelloDietIfna;
  }
  h.Capabilities = caps;

  std::string name = line.Cfg.SystemName.str();
  if (line.GenericHello) {
    std::string suffix = " (Mailer: KZ/Win v3.0pr)";
    if (caps & kHelloDomain) suffix += std::string(1, '\0') + domain;
    if (name.size() + suffix.size() < 59) {
      name += suffix;
    } else {
      const int room = 58 - static_cast<int>(suffix.size());
      name = StrEllipsis(name, room > 0 ? room : 0) + suffix;
    }
  } else if (caps & kHelloDomain) {
    name += std::string(1, '\0') + domain;
  }
  if (line.PasswordFailed) {
    name = "** INVALID SESSION PASSWORD! **";
  } else {
    const std::string pw = StrLoCase(Cut(line.SessionPassword, 8));
    std::memcpy(h.Password, pw.data(), pw.size());
  }
  name = Cut(name, 58);
  std::memcpy(h.MyName, name.data(), name.size());
  std::memcpy(line.HelloOut, &h, sizeof h);
}

namespace {

// How a sent Hello was answered.
enum class THelloAnswer { kAcked, kAgain, kFailed };

// A remote that keeps asking for our Hello gets at most this many copies, as
// a receiver takes at most ten bad packets.
constexpr int kMaxHelloCopies = 10;
// The quiet that confirms an ENQ as a request for our Hello: longer than a
// round trip of a slow link and the remote's check of our Hello, after which
// the ACK of a Hello that crossed an old ENQ has arrived.
constexpr int32_t kEnqQuietTicks = 36;  // 2 s

// Waits for the remote's answer to our Hello (within T): ACK, '?', or an ENQ
// that the line's quiet confirms. An ENQ may answer what the remote read
// before our Hello (a YOOHOO of ours already answered, or noise), with the
// ACK of our Hello right behind it; that ACK is taken, not asked away.
THelloAnswer AwaitHelloAnswer(TSessionLine& line, const TTickTimer& t) {
  bool enqSeen = false;
  for (;;) {
    const int32_t left = RemainingTicks(t);
    const int c = SessReadByte(line, enqSeen ? std::min(left, kEnqQuietTicks) : left);
    if (c == kReadNoCarrier) {
      Disconnected(line, "SendHello");
      return THelloAnswer::kFailed;
    }
    if (c == kReadAborted) return THelloAnswer::kFailed;
    if (c == kReadTimeout) {
      if (TimerExpired(t)) return THelloAnswer::kFailed;
      if (enqSeen) return THelloAnswer::kAgain;  // the ENQ stood alone: send again
      continue;
    }
    if (c == kAck) return THelloAnswer::kAcked;
    if (c == '?') return THelloAnswer::kAgain;
    if (c == kEsc) {
      PortHangup(line.Port);
      return THelloAnswer::kFailed;
    }
    // An ENQ starts the wait for quiet; anything else while it runs starts it again.
    if (c == kEnq) enqSeen = true;
    if (TimerExpired(t)) return THelloAnswer::kFailed;
  }
}

}  // namespace

bool SendHello(TSessionLine& line, bool calling) {
  line.Status("Sending Your System Information (Wazoo)", kClWhite);
  for (int copy = 1;; ++copy) {
    FillHelloOut(line, calling);
    std::string frame(1, static_cast<char>(kHelloStart));
    frame.append(reinterpret_cast<const char*>(line.HelloOut), 128);
    if (!line.Carrier()) {
      Disconnected(line, "SendHello");
      return false;
    }
    if (!SessSend(line, frame, kTicks10s)) return false;
    const uint16_t crc = HelloCrc(line.HelloOut);
    // Before our first CRC the remote cannot have acknowledged anything: what
    // waits is left from before (an ENQ answering an earlier YOOHOO). Once a
    // CRC of ours is out, the input may hold the ACK of that copy.
    if (copy == 1) PortDiscardInput(line.Port);
    const char crcBytes[2] = {static_cast<char>(crc >> 8), static_cast<char>(crc & 0xFF)};
    if (!SessSend(line, std::string_view(crcBytes, 2), kTicks10s)) return false;
    TTickTimer t;
    NewTimerSecs(t, 40);
    switch (AwaitHelloAnswer(line, t)) {
      case THelloAnswer::kAcked:
        return true;
      case THelloAnswer::kFailed:
        return false;
      case THelloAnswer::kAgain:
        if (copy >= kMaxHelloCopies) {
          line.Status("! Remote Asked for Our Hello " + std::to_string(copy) + " Times", kClRed);
          return false;
        }
        break;
    }
  }
}

bool AcceptHello(TSessionLine& line, bool calling) {
  // The Hello replaces the remote's identity: proven only once checked.
  line.RemoteProven = false;
  const THelloPacket h = HelloOf(line.HelloIn);
  const uint16_t caps = h.Capabilities;
  if (line.VerboseLog) line.Status("WAZOO Capabilities: " + HelloCapsText(caps), kClWhite);

  TFtnAddr a{};
  a.zone = h.Zone;
  a.net = h.Net;
  a.node = h.Node;
  a.point = h.Point;
  std::string domain;
  if (caps & kHelloDomain) {
    const void* zero = std::memchr(h.MyName, 0, 59);
    if (zero != nullptr) {
      const size_t at = static_cast<const char*>(zero) - h.MyName + 1;
      domain = Cut(FieldText(h.MyName + at, sizeof h.MyName - at), 25);
    }
  }
  line.RemoteAddr = a;
  MakeFullAddr(a, domain, line.RemoteHelloAddr);
  TFullAddr plain{};
  MakeFullAddr(a, "", plain);
  line.RemoteAddrText = Cut(FullAddrToStr(plain), 60);

  TEmsiData& e = line.RemoteEmsi;
  e = TEmsiData{};
  e.Kind = 3;
  e.AddressList = FullAddrToStr(line.RemoteHelloAddr);
  const std::string remotePw = StrTrimBoth(FieldText(h.Password, 8));
  e.Password = remotePw;
  line.RemotePassword = remotePw;
  e.ProductCode = WordToHex(h.Product);
  e.MailerName = FtscProductName(h.Product);
  e.MailerVersion = std::to_string(h.ProductMajor) + "." + std::to_string(h.ProductMinor);
  e.CompatCodes = HelloCompatCodes(caps);
  e.SystemName = FieldText(h.MyName, sizeof h.MyName);
  e.Sysop = FieldText(h.SysopName, sizeof h.SysopName);
  e.City = "(Location)";
  e.Phone = "(Phone)";
  e.Baud = line.ConnectText;

  if (!calling) line.GenericHello = h.Product == 0x1B && h.ProductMajor == 2 && h.ProductMinor == 60;

  const std::string compat = e.CompatCodes.str();
  line.RemoteAcceptsFreq = compat.find("NRQ") == std::string::npos;
  line.RemoteZedZap = compat.find("ZAP") != std::string::npos;
  line.RemoteSameProduct = e.ProductCode == kOwnProductCode;
  line.RemoteHexName = WordToHex(a.net) + WordToHex(a.node);

  if (calling) {
    line.RemoteListed = true;
  } else {
    line.RemoteListed =
        line.Directory != nullptr && line.Directory->FindNodelistEntry(line.RemoteAddrText, line.NodelistEntry);
  }
  if (line.RemoteListed && !calling) {
    e.City = line.NodelistEntry.Location;
    e.Phone = line.NodelistEntry.Phone;
  }
  LogRemoteIdent(line, line.VerboseLog, kClWhite);

  if (calling) {
    if (StrUpCase(e.SystemName.view()).find("INVALID SESSION PASSWORD!") != std::string::npos) {
      line.Status(line.SessionPassword.empty() ? "! Remote has indicated a password is required"
                                               : "! Remote has indicated an invalid password was sent",
                  kClRed);
      line.PasswordFailed = true;
      line.LimitedSession = true;
      return false;
    }
    if (!line.SessionPassword.empty()) {
      // The Hello carries 8 characters: that much of ours is compared. A
      // called system that shows none has not proved itself either, as in
      // EMSI. A mismatch is never announced as a protected session first.
      if (StrUpCase(remotePw) != StrUpCase(Cut(line.SessionPassword, 8))) {
        LogPasswordMismatch(line, line.SessionPassword, remotePw);
        line.PasswordFailed = true;
        line.LimitedSession = true;
        if (line.EndOnBadPassword()) return false;
      } else {
        line.Status("Password-Protected Session", kClWhite);
      }
    }
    if (!line.PasswordFailed) KeepProvenAddresses(line, remotePw, 8);
    return true;
  }

  line.SessionPassword.clear();
  line.SpecialInbound.clear();
  if (line.Directory != nullptr && line.Directory->LookupNodeBook(line.RemoteAddrText, line.RemoteNodeBook)) {
    line.SessionPassword = Cut(line.RemoteNodeBook.SessionPassword, 20);
    line.SpecialInbound = Cut(line.RemoteNodeBook.SpecialInbound, 80);
  }
  if (line.VerboseLog) LogPasswordPair(line, remotePw, line.SessionPassword);
  if (line.SecureNodelist() && !line.RemoteListed) {
    line.Status("Unlisted Node. Secured System", kClRed);
    line.Status("Session Terminated", kClRed);
    return false;
  }
  if (!remotePw.empty() && line.SessionPassword.empty()) {
    line.Status("! Remote Presented Unexpected Password: \"" + MaskPassword(remotePw) + "\"", kClRed);
  } else if (!line.SessionPassword.empty()) {
    if (StrUpCase(remotePw) == StrUpCase(Cut(line.SessionPassword, 8))) {
      line.Status("Password-Protected Session", kClWhite);
    } else {
      LogPasswordMismatch(line, line.SessionPassword, remotePw);
      line.PasswordFailed = true;
      line.LimitedSession = true;
    }
  }
  if (!line.PasswordFailed) KeepProvenAddresses(line, remotePw, 8);
  return true;
}

bool RcvdHello(TSessionLine& line, bool calling) {
  line.Status("Receiving Remote System Information (Wazoo)", kClWhite);
  const char* where = "RcvdHello";
  const std::string enq(1, static_cast<char>(kEnq));
  if (!SessSend(line, enq)) return false;
  TTickTimer wait;
  NewTimerSecs(wait, 20);
  int bad = 0;
  bool noiseTimerStarted = false;

  auto badPacket = [&]() -> bool {
    if (++bad >= 10) {
      PortHangup(line.Port);
      return false;
    }
    PortDiscardInput(line.Port);
    SessSend(line, "?");
    return true;
  };

  for (;;) {
    const int c = SessReadByte(line, RemainingTicks(wait));
    if (c == kReadNoCarrier) {
      Disconnected(line, where);
      return false;
    }
    if (c == kReadAborted || c == kReadTimeout) return false;
    if (c == kEsc) {
      PortHangup(line.Port);
      return false;
    }
    if (c != kHelloStart) {
      // Noise: read on until the line is quiet (or 10 s), then ask again.
      if (!noiseTimerStarted) {
        NewTimerSecs(wait, 10);
        noiseTimerStarted = true;
      }
      bool helloStart = false;
      for (;;) {
        const int n = SessReadByte(line, 2);
        if (n == kReadNoCarrier) {
          Disconnected(line, where);
          return false;
        }
        if (n == kReadAborted) return false;
        if (n == kHelloStart) {
          helloStart = true;  // the Hello follows the noise: read it
          break;
        }
        if (n == kReadTimeout || TimerExpired(wait)) break;
      }
      if (!helloStart) {
        if (TimerExpired(wait)) return false;
        // The line was quiet: nothing is discarded, since a Hello that
        // starts now is the answer wanted.
        if (!SessSend(line, enq)) return false;
        continue;
      }
    }
    // A Hello: 128 bytes and the CRC within 30 s, each byte within 10 s.
    std::memset(line.HelloIn, 0, sizeof line.HelloIn);
    TTickTimer whole;
    NewTimerSecs(whole, 30);
    uint8_t buf[130];
    bool complete = true;
    for (int i = 0; i < 130; ++i) {
      const int b = SessReadByte(line, std::min<int32_t>(kTicks10s, std::max<int32_t>(RemainingTicks(whole), 1)));
      if (b == kReadNoCarrier) {
        Disconnected(line, where);
        return false;
      }
      if (b == kReadAborted) return false;
      if (b < 0) {
        complete = false;
        break;
      }
      buf[i] = static_cast<uint8_t>(b);
    }
    NewTimerSecs(wait, 20);
    if (!complete) {
      if (!badPacket()) return false;
      continue;
    }
    std::memcpy(line.HelloIn, buf, 128);
    const uint16_t calc = HelloCrc(buf);
    const uint16_t rcvd = static_cast<uint16_t>(buf[128] << 8 | buf[129]);
    if (calc != rcvd) {
      line.Status("CRC ERROR RCVD: " + WordToHex(rcvd) + " CALC: " + WordToHex(calc), kClRed);
      if (!badPacket()) return false;
      continue;
    }
    if (!AcceptHello(line, calling)) return false;
    PortDiscardInput(line.Port);
    return SessSend(line, std::string(1, static_cast<char>(kAck)));
  }
}

uint8_t WazooVerdict(const TSessionLine& line) {
  const uint16_t caps = HelloOf(line.HelloIn).Capabilities;
  if ((caps & kHelloZed) || ((caps & kHelloZap) && line.ZedZapEnabled())) return kWazooZmodem;
  if (caps & kHelloDietIfna) return kWazooDietIfna;
  return kWazooFts;
}

uint8_t WazooAnswer(TSessionLine& line) {
  line.GenericHello = line.GenericHelloCfg();
  line.HelloDropLogged = false;
  line.Status("WAZOO Session", kClWhite);
  PortPurgeInput(line.Port);
  PortPurgeOutput(line.Port);
  if (!RcvdHello(line, false)) return kWazooFailed;
  const std::string yoohoo(1, static_cast<char>(kYooHoo));
  if (!SessSend(line, yoohoo)) return kWazooFailed;
  int tries = 0;
  TTickTimer t;
  NewTimerSecs(t, 20);
  for (;;) {
    const int c = SessReadByte(line, RemainingTicks(t));
    if (c == kReadNoCarrier) {
      Disconnected(line, "Receiver");
      return kWazooFailed;
    }
    if (c == kReadAborted) return kWazooFailed;
    if (c == kEnq) break;
    if (c == kReadTimeout) {
      if (++tries > 3) return kWazooFailed;
      PortDiscardInput(line.Port);
      if (!SessSend(line, yoohoo)) return kWazooFailed;
      NewTimerSecs(t, 20);
    }
  }
  if (!SendHello(line, false)) return kWazooFailed;
  return WazooVerdict(line);
}

uint8_t WazooCall(TSessionLine& line) {
  line.GenericHello = line.GenericHelloCfg();
  line.HelloDropLogged = false;
  line.Status("WAZOO Session", kClWhite);
  // The remote answered our YOOHOO with ENQ and waits for our Hello: an XON
  // or another YOOHOO now would reach it as noise, answered by another ENQ
  // that crosses our Hello.
  if (!SendHello(line, true)) {
    if (!line.Carrier()) Disconnected(line, "Sender");
    return kWazooFailed;
  }
  TTickTimer wait;
  NewTimerSecs(wait, 30);
  for (;;) {
    const int c = SessReadByte(line, RemainingTicks(wait));
    if (c == kReadNoCarrier) {
      Disconnected(line, "Sender");
      return kWazooFailed;
    }
    if (c == kReadAborted || c == kReadTimeout) return kWazooFailed;
    if (c == kYooHoo) break;
  }
  if (!RcvdHello(line, true)) return kWazooFailed;
  if (line.VerboseLog) line.Status("YOOHOO/2U2", kClWhite);
  return WazooVerdict(line);
}

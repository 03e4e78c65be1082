#include "mailer/ftsc1.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/aptimer.h"
#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "ftn/pktlib.h"
#include "mailer/apcom.h"
#include "mailer/apxmodem.h"
#include "mailer/barklib.h"
#include "mailer/emsifunc.h"
#include "mailer/freqlib.h"
#include "mailer/linerec.h"
#include "mailer/outfuncs.h"
#include "mailer/sesshand.h"
#include "mailer/sessout.h"
#include "mailer/tossnet.h"
#include "mailer/xferfunc.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kTsync = 0xAE, kNak = 0x15, kAck = 0x06, kEnq = 0x05, kEot = 0x04, kSyn = 0x16, kCan = 0x18,
                  kSub = 0x1A, kSoh = 0x01, kStx = 0x02;

void SendByte(TNodeRec& line, uint8_t c) { SessSend(line, std::string(1, static_cast<char>(c))); }

void Discard(TNodeRec& line) {
  if (line.Port != nullptr) PortDiscardInput(line.Port);
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The byte waiting on the line, left there; -1 when none waits.
int LookByte(TNodeRec& line) {
  TPortRec* p = line.Port;
  if (p == nullptr || !(p->Options & ptBufferedInput) || PortInWaiting(p) == 0) return -1;
  const uint16_t status = p->Status;
  uint8_t c = 0;
  PortDriverTable.DrvLookByte(p, c);
  p->Status = status;
  return p->InCount > 0 ? c : -1;
}

// Drops input until nothing came for QuietMs (at most MaxMs in all). A block
// waiting at the front is the sender's next file and stays; so does an ENQ:
// the sender's batch is over and it invites file requests.
void WaitQuiet(TNodeRec& line, int quietMs, int maxMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  auto quietFrom = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end && line.Carrier() && !line.Aborted()) {
    if (line.Port != nullptr && PortInWaiting(line.Port) > 0) {
      const int c = LookByte(line);
      if (c == kSoh || c == kStx || c == kSyn || c == kEnq) return;
      Discard(line);
      quietFrom = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quietFrom >= std::chrono::milliseconds(quietMs)) {
      return;
    }
    Sleep(10);
  }
}

// The Bark requests of a session are served by the line's lookup, else by the
// file request processor.
class TBarkScope {
 public:
  explicit TBarkScope(TNodeRec& line) : line_(line), xfer_(line), saved_(line.Requests), lookup_(line) {
    if (line_.Requests == nullptr) line_.Requests = &lookup_;
  }
  ~TBarkScope() { line_.Requests = saved_; }
  TXmodemBarkTransfer& Xfer() { return xfer_; }

 private:
  TNodeRec& line_;
  TXmodemBarkTransfer xfer_;
  IRequestLookup* saved_;
  TFreqRequestLookup lookup_;
};

void BeginStatus(TNodeRec& line) {
  line.Status(line.RemoteKind == 4 ? "Begin FTS-0001 Compatible Fallback Session (DietIFNA)"
                                   : "Begin FTS-0001 Compatible Session");
}
void EndStatus(TNodeRec& line) {
  line.Status(line.RemoteKind == 4 ? "End of DietIFNA compatible session" : "End of FTS-0001 compatible session");
}

void KeepPacket(TNodeRec& line, const std::string& packet) {
  if (!DisposeMailPacket(packet, true)) line.Error("Cannot keep " + packet + " as a .PK_ packet");
}

// The remote's identity from the header of its first packet.
void RemoteEmsiFromPktHeader(TNodeRec& line, const TPktHeader& h) {
  std::string text;
  if (h.Baud == 2) {
    const char* d = reinterpret_cast<const char*>(&h) + 38;
    text = FormatAddr(h.OrigZone, h.OrigNet, h.OrigNode, 0, std::string(d, strnlen(d, 8)));
  } else {
    text = FormatAddr(h.OrigZone, h.OrigNet, h.OrigNode, h.OrigPoint, "");
  }
  line.RemoteAddrText = text.substr(0, 60);
  StrToAddr(line.RemoteAddrText, line.RemoteAddr);
  line.RemoteEmsi.AddressList = line.RemoteAddrText;
  line.RemoteEmsi.Password = PktPassword(h).substr(0, 8);
  line.RemoteHexName = WordToHex(h.OrigNet) + WordToHex(h.OrigNode);
  line.RemoteEmsi.ProductCode = WordToHex(h.ProductLo);
  if (line.RemoteEmsi.MailerName.empty())
    line.RemoteEmsi.MailerName =
        (FtscProductName(h.ProductLo) + " Product Code: " + WordToHex(h.ProductLo)).substr(0, 80);
  line.RemoteEmsi.Kind = 2;
}

// Tosses the work directory's packets into the host when the session
// received one. A packet the toss left stays for the next toss.
void TossReceived(TNodeRec& line) {
  if (!line.ReceivedPkt) return;
  line.SessionNetmailForwarded = TossRcvdPackets(AddBackSlash(line.Cfg.WorkPath.str()), line) || line.SessionNetmailForwarded;
  line.ReceivedPkt = false;
}

// Identity and password of the caller from its packet. True when the session
// must end (the packet is then kept).
bool CheckPacketIdentity(TNodeRec& line, const std::string& packet, TPktHeader raw) {
  // The packet's origin becomes the remote: proven only once checked.
  line.RemoteProven = false;
  const uint16_t mainZone = line.Cfg.MainAddr.address.zone;
  if (raw.OrigZone == 0) {
    raw.OrigZone = mainZone;
    line.Status("! Originating zone adjusted to zone " + std::to_string(mainZone));
  }
  if (raw.DestZone == 0) {
    raw.DestZone = mainZone;
    line.Status("! Destination zone adjusted to zone " + std::to_string(mainZone));
  }
  RemoteEmsiFromPktHeader(line, raw);
  line.RemoteEmsi.Baud = std::to_string(line.ConnectRate);
  line.RemoteEmsi.Flags.clear();
  const bool answering = !line.Dialing;
  line.RemoteListed = line.Dialing;
  if (answering && line.Directory != nullptr) {
    TNodelistIdent entry;
    line.RemoteListed = line.Directory->FindNodelistEntry(line.RemoteAddrText, entry);
    if (line.RemoteListed) line.NodelistEntry = entry;
  }
  if (line.RemoteListed) {
    line.RemoteEmsi.SystemName = line.NodelistEntry.SystemName;
    line.RemoteEmsi.City = line.NodelistEntry.Location;
    line.RemoteEmsi.Sysop = line.NodelistEntry.Sysop;
    line.RemoteEmsi.Phone = line.NodelistEntry.Phone;
  }
  if (answering) {
    line.SessionPassword.clear();
    line.SpecialInbound.clear();
    TNodeBookInfo info;
    if (line.Directory != nullptr && line.Directory->LookupNodeBook(line.RemoteEmsi.AddressList.str(), info)) {
      line.RemoteNodeBook = info;
      line.SessionPassword = info.SessionPassword.substr(0, 20);
      line.SpecialInbound = info.SpecialInbound;
      // The session directory's node book answer carries no sysop name, so
      // an unlisted caller is shown without one.
      if (!line.RemoteListed) {
        line.RemoteEmsi.SystemName.clear();
        line.RemoteEmsi.City.clear();
        line.RemoteEmsi.Phone.clear();
        line.RemoteEmsi.Sysop.clear();
      }
    }
  }
  LogRemoteIdent(line, false, kClWhite);
  if (answering) BuildLocalEmsi(line, line.RemoteAddrText, false);
  if (!line.RemoteListed && line.SecureNodelist()) {
    line.Status("Unlisted Node. Secured Nodelist System", kClRed);
    line.Status("Session Terminated", kClRed);
    NoteSessionFailure(line, "Unlisted Node. Secured Nodelist System");
    KeepPacket(line, packet);
    return true;
  }
  const std::string given = StrUpCase(PktPassword(raw));
  const std::string expected = StrUpCase(line.SessionPassword.substr(0, 8));
  if (!expected.empty() && given != expected) {
    LogPasswordMismatch(line, expected, given);
    line.PasswordFailed = true;
    NoteSessionFailure(line, "Session Level Password Mismatch");
    KeepPacket(line, packet);
    return true;
  }
  if (!expected.empty()) {
    line.Status("Password-Protected FTS-0001 Session");
    // The packet keeps the session password: the tosser takes it by the note.
    NoteSessionProvedPacket(line, packet, line.RemoteAddrText);
  } else if (!given.empty()) {
    // The password itself stays out of the log.
    line.Status("Unexpected Password: \"" + MaskPassword(given) + "\"");
  }
  KeepProvenAddresses(line, given, 8);
  return false;
}

}  // namespace

bool DisposeMailPacket(const std::string& path, bool keep) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  if (!keep) return fs::remove(path, ec);
  // An earlier kept packet of that name stays; this one gets a free name.
  const std::string base = path.substr(0, path.size() - fs::path(path).extension().string().size());
  for (int n = 0; n < 10000; ++n) {
    const std::string target = n == 0 ? base + ".PK_" : base + "_" + std::to_string(n) + ".PK_";
    const uint32_t rc = plat::RenameNoReplace(path, target);
    if (rc != 183) return rc == 0;
  }
  return false;
}

bool FTSC_RecvMail(TNodeRec& line) {
  line.Status("Receiving Inbound Mail/Files");
  if (!line.Carrier()) {
    line.Status("Remote Carrier Drop [FTSC_RECVMAIL]", kClRed);
    NoteSessionFailure(line, "Remote Carrier Dropped [FTSC_RECVMAIL]");
    Discard(line);
    return true;
  }
  TTransferLine& xfer = line;
  std::string packet;
  if (line.RemoteKind == 2 || line.RemoteKind == 4) {
    line.Status("Inbound Mail Packet");
    const std::string name = LongToHex(static_cast<uint32_t>(CurrentTicks())) + ".PKT";
    // The packet alone: the files that may follow in the sender's batch come
    // only after the caller's identity and password were checked.
    if (!ReceiveXmodem(xfer, name, packet, line.BatchMode3 ? hmSohBlock : hmTelink, kXmFirstOfBatch))
      packet.clear();
  }
  if (!packet.empty() && !fs::exists(packet)) {
    // The same packet arrived in a session that died before the sender heard
    // of it, and has been tossed since: there is nothing to read or toss.
    line.Status("Mail packet received before: " + packet);
    packet.clear();
  }
  if (!packet.empty()) {
    TPktHeader hdr{}, raw{};
    int64_t size = 0;
    bool hasMsg = false;
    if (const int32_t rc = ReadPktHeader(packet, hdr, size, hasMsg, &raw); rc != 0) {
      line.Status("Read PacketID I/O Error " + std::to_string(rc) + " " + packet, kClRed);
      NoteSessionFailure(line, "Read PacketID I/O Error " + std::to_string(rc));
      KeepPacket(line, packet);
      return true;
    }
    if (line.RemoteKind == 2 && CheckPacketIdentity(line, packet, raw)) return true;
    line.SessionNetmailForwarded = false;
    if (hasMsg && line.ReceivedPkt) {
      TossReceived(line);
      if (fs::exists(packet)) line.Status("Packet kept for the next toss: " + packet);
    } else if (!hasMsg && !DisposeMailPacket(packet, false)) {
      line.Error("Cannot delete " + packet);
    }
  }
  // What is left of the packet's transfer (a repeated EOT) would end the
  // batch before it began: the line must be quiet for 250 ms first.
  WaitQuiet(line, 250, 3000);
  std::string first;
  const bool files = ReceiveXmodem(xfer, "", first, hmTelinkOrModem7, kXmBatch);
  const bool end = !line.Carrier();
  if (files) TossReceived(line);
  line.Status("End of Inbound Mail/Files");
  // The remote's invitation to make file requests, where it ended the batch,
  // is the calling side's to answer.
  if (LookByte(line) != kEnq) Discard(line);
  return end;
}

bool SendFtscMail(TNodeRec& line) {
  if (line.Carrier() && !SendSessionMail(line)) line.Status("Nothing send to " + line.RemoteAddrText);
  if (!line.Carrier()) return false;
  SendByte(line, kEot);
  return true;
}

bool FTSC_SendMail(TNodeRec& line) {
  BeginStatus(line);
  TBarkScope bark(line);
  const bool sent = SendFtscMail(line);
  if (sent) {
    line.Status("Waiting to Receive Mail/Files");
    TTickTimer whole, idle;
    NewTimerSecs(whole, 45);
    NewTimerSecs(idle, 10);
    bool answeredEot = false, received = false, done = false;
    while (!done) {
      if (line.Aborted()) break;
      if (!line.Carrier()) {
        Discard(line);
        line.Status("Remote Carrier Dropped [FTSC_SendMail]", kClRed);
        break;
      }
      if (TimerExpired(whole) || TimerExpired(idle)) {
        if (!received) FTSC_RecvMail(line);
        break;
      }
      const int c = SessReadByte(line, 1);
      if (c == kReadTimeout) continue;
      if (c < 0) continue;  // carrier and abort are looked at above
      NewTimerSecs(idle, 10);
      switch (c) {
        case kEot:
          // After its batch our answerer closes with an EOT and then invites
          // or sends Bark requests; on a busy line that EOT can come after
          // the batch's end was cleared here. Its SYN or ENQ comes at once.
          if (received) {
            NewTimerSecs(idle, 2);
            break;
          }
          done = true;
          break;
        case kEnq:
          BarkSender(line, bark.Xfer());
          done = true;
          break;
        case kAck:
          if (answeredEot) NewTimerSecs(whole, 45);
          break;
        case kNak:
        case 'C':
          Discard(line);
          SendByte(line, kEot);
          answeredEot = true;
          NewTimerSecs(whole, 45);
          break;
        case kSyn:
          if (line.PickUpMail) {
            BarkReceiver(line, bark.Xfer());
          } else {
            SendByte(line, kCan);
            line.Status("Refusing Remote Bark File Request", kClRed);
          }
          NewTimerSecs(whole, 45);
          break;
        case kTsync:
          if (FTSC_RecvMail(line)) {
            done = true;
          } else {
            // The remote's requests come after its batch: its silence is
            // counted from there, not from the batch's start.
            received = true;
            NewTimerSecs(whole, 45);
            NewTimerSecs(idle, 10);
          }
          break;
        default:
          Discard(line);
          SendByte(line, kSub);
      }
    }
  }
  Sleep(1000);
  EndStatus(line);
  if (sent && line.HadOutbound && !line.SessionSentMail && line.FilesReceived == 0) {
    line.Status("! No mail or file crossed in this session", kClRed);
    return false;
  }
  return sent;
}

bool FtscAnswerSession(TNodeRec& line) {
  BeginStatus(line);
  TBarkScope bark(line);
  auto finish = [&](bool r) {
    EndStatus(line);
    return r;
  };
  if (FTSC_RecvMail(line)) return finish(false);

  line.Status("Checking outbound mail/files for " + line.RemoteAddrText);
  if (line.RemoteAddrList.empty()) line.RemoteAddrList = line.RemoteEmsi.AddressList.str();
  line.NoteSessionWith(line.RemoteAddrList);
  int32_t count = CountSessionNetmail(line) + CountSessionAttaches(line) +
                  CountSessionBundles(line.RemoteAddrList, line.Dialing, line.PollSendMail);
  const std::string work = AddBackSlash(line.Cfg.WorkPath.str());
  const std::string remoteBase = line.RemoteHexName.substr(0, 8);
  for (const char* ext : {".AF$", ".FF$", ".FAT"})
    if (plat::FindNameNoCase(work.empty() ? "." : work, remoteBase + ext)) ++count;
  if (plat::FindNameNoCase(work.empty() ? "." : work, AddrHexBase(line.OwnAddressText) + ".REQ")) ++count;

  if (count == 0) {
    line.Status("Nothing to Send from " + line.OwnAddressText + " to " + line.RemoteAddrText);
  } else {
    line.Status("Estimated total mail/files to send: " + std::to_string(count));
    line.Status("Waiting for remote to receive");
    TTickTimer wait;
    NewTimerSecs(wait, 30);
    bool over = false;
    while (!over && !TimerExpired(wait) && line.Carrier()) {
      SendByte(line, kTsync);
      TTickTimer look;
      NewTimerSecs(look, 3);
      while (!TimerExpired(look)) {
        if (line.Aborted()) {
          line.Status("Aborting Outbound Process", kClRed);
          return finish(true);
        }
        const int c = SessPeekByte(line, 1);
        if (c == kReadTimeout) continue;
        if (c == kReadNoCarrier) {
          over = true;
          break;
        }
        if (c == kNak || c == 'C') {
          // The receiver's start character is left for the XModem sender.
          SendFtscMail(line);
          over = true;
          break;
        }
        SessReadByte(line, 1);
        if (c == kCan) {
          line.Status("Remote Refused Pickup", kClRed);
          over = true;
          break;
        }
      }
    }
  }

  if (line.Carrier() && line.RemoteKind != 4) {
    // Named by net and node only: sent only to a remote that proved the address.
    if (fs::exists(BarkRequestFileName(line)) && SessionProvedAddress(line, line.RemoteAddrText)) {
      TTickTimer wait;
      NewTimerSecs(wait, 30);
      bool over = false;
      while (!over && !TimerExpired(wait) && line.Carrier()) {
        SendByte(line, kSyn);
        TTickTimer look;
        NewTimerSecs(look, 5);
        while (!TimerExpired(look)) {
          if (line.Aborted()) {
            line.Status("Aborting Bark Sender File Request", kClRed);
            return finish(true);
          }
          const int c = SessReadByte(line, 1);
          if (c == kReadTimeout) continue;
          if (c == kReadNoCarrier) {
            over = true;
            break;
          }
          if (c == kEnq) {
            BarkSender(line, bark.Xfer());
            over = true;
            break;
          }
          if (c == kNak || c == 'C') SendByte(line, kEot);
          if (c == kSub) break;  // answered with SYN by the next round
          if (c == kCan) {
            over = true;
            break;
          }
        }
      }
    }
    if (line.FreqAllowed && line.Carrier()) BarkReceiver(line, bark.Xfer());
  }
  return finish(true);
}

/*
 * Runs the two sides of a Bark file request session over a TSessionLine. The serving side,
 * BarkReceiver, invites with ENQ, takes a checked packet, turns it into a request line, looks up
 * matches and sends them by XModem. The asking side, BarkSender, reads request lines from a .REQ
 * file and passes them one by one to SendBarkRequest, which sends the packet, receives the files
 * and waits for the next ENQ. ETB from the asking side ends the exchange. File transfer goes
 * through IBarkTransfer, implemented here on top of the XModem engine.
 */
#include "mailer/barklib.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "common/aptimer.h"
#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "common/tpzcrc.h"
#include "common/llistlib.h"
#include "mailer/apcom.h"
#include "mailer/apxmodem.h"
#include "mailer/sessline.h"
#include "mailer/transfer.h"
#include "mailer/xferfunc.h"
#include "platform/clock.h"

namespace {

constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kEnq = 0x05;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kEtb = 0x17;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1A;
// These read timeouts count timer ticks, not milliseconds; SendBarkRequest passes SecsToTicks(5)
// in the same place.
constexpr int32_t kTicks2s = 36;
constexpr int32_t kTicks75ms = 2;

std::string Cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// The result of SessSend is dropped here; callers learn of a lost line from their next read or
// Carrier() check.
void SendByte(TSessionLine& line, uint8_t c) { SessSend(line, std::string(1, static_cast<char>(c))); }

std::string Word(const std::string& s, int n) { return StrExtractWord(n, s, kBlankSet); }

}  // namespace

uint16_t BarkCrc(const std::string& text) {
  uint16_t crc = 0;
  for (char c : text) crc = Crc16Update(crc, static_cast<uint8_t>(c));
  return crc;
}

// The fields are positional, so a missing time is sent as "0"; otherwise the password would be
// read as the second word. "FILES" with neither becomes ACK, "FILES 0", ETX, CRC. The CRC covers
// the text alone, not the ACK or ETX.
std::string BuildBarkRequest(const std::string& name, const std::string& password, const std::string& time) {
  std::string text = name + " " + (time.empty() ? std::string("0") : time);
  if (!password.empty()) text += " " + password;
  const uint16_t crc = BarkCrc(text);
  std::string packet(1, static_cast<char>(kAck));
  packet += text;
  packet += static_cast<char>(kEtx);
  // Low byte first, the order in which ReadBarkPacket puts it together again.
  packet += static_cast<char>(crc & 0xFF);
  packet += static_cast<char>(crc >> 8);
  return packet;
}

// Reduces a requested name to its last path component: "../x/ABC.ZIP" gives "ABC.ZIP", and "dir/"
// gives nothing. An empty result means refused, which also covers "." and "..", a leading '-' and
// control characters.
std::string BareRequestName(const std::string& name) {
  const size_t slash = name.find_last_of("/\\");
  std::string bare = slash == std::string::npos ? name : name.substr(slash + 1);
  if (bare.empty() || bare == "." || bare == ".." || bare[0] == '-') return "";
  for (unsigned char c : bare)
    if (c < 0x20 || c == 0x7F) return "";
  return bare;
}

std::string BarkToReqLine(const std::string& text) {
  const std::string name = BareRequestName(Cut(Word(text, 1), 80));
  if (name.empty()) return "";
  std::string time = Cut(Word(text, 2), 20);
  std::string password = Cut(Word(text, 3), 20);
  // A sender that still puts "!" before the password is understood too.
  if (!password.empty() && password[0] == '!') password.erase(0, 1);
  if (time == "0") time.clear();
  std::string line = name;
  if (!password.empty()) line += " !" + password;
  if (!time.empty()) line += " +" + time;
  return Cut(line, 80);
}

namespace {

// One packet's text; ended is set when ETB comes where a text should start
// (an XModem receiver's ACK of the last EOT looked like the start of a request).
std::string ReadBarkPacket(TSessionLine& line, bool& ended) {
  ended = false;
  std::string text;
  uint16_t crc = 0;
  // A requester that falls silent without hanging up is given up after 20 s.
  TTickTimer silence;
  // Restarted after each byte below, so it limits silence, not the length of the whole packet.
  NewTimerSecs(silence, 20);
  while (line.Carrier() && !line.Aborted()) {
    const int c = SessReadByte(line, kTicks2s);
    if (c == kReadTimeout) {
      if (TimerExpired(silence)) return "";
      plat::SleepMs(75);
      continue;
    }
    NewTimerSecs(silence, 20);
    if (c < 0) return "";
    // The ACK that opens a packet may be repeated, and BarkReceiver has already consumed the
    // first; neither belongs to the text or its CRC.
    if (c == kAck || c == kXon) continue;  // XON is flow control, never text
    if (c == kSub) return "";
    if (c == kEtb && text.empty()) {
      ended = true;
      return "";
    }
    if (c == kEtx) {
      // The two CRC bytes are taken raw, since they can have any value, including that of a
      // control code. A timeout or lost line gives a negative value, which must be ruled out
      // before the bytes are combined: 34 then 12 (hex) makes 0x1234.
      const int lo = SessReadByte(line, kTicks2s);
      const int hi = SessReadByte(line, kTicks2s);
      if (lo >= 0 && hi >= 0 && static_cast<uint16_t>(lo | hi << 8) == crc) return text;
      line.Error("!Bad crc - trying again");
      return "";
    }
    if (text.size() < 80) {
      text += static_cast<char>(c);
      crc = Crc16Update(crc, static_cast<uint8_t>(c));
    }
  }
  return "";
}

}  // namespace

// Without the ended flag, an ETB and a failed packet look alike to the caller: both are an empty
// string.
std::string ReadBarkRequest(TSessionLine& line) {
  bool ended = false;
  return ReadBarkPacket(line, ended);
}

namespace {

// Empty covers a bad packet, a refused name and an ETB; ended alone tells the last apart, and
// BarkReceiver needs that to choose between inviting again and finishing.
std::string ReceiveBarkRequest(TSessionLine& line, bool& ended) {
  const std::string text = ReadBarkPacket(line, ended);
  if (text.empty()) return "";
  const std::string req = BarkToReqLine(text);
  if (req.empty()) line.Error("! Bark Receiver: Refusing unsafe request name: " + Word(text, 1));
  return req;
}

}  // namespace

std::string ReceiveBarkRequest(TSessionLine& line) {
  bool ended = false;
  return ReceiveBarkRequest(line, ended);
}

namespace {

// Writes the response of one request into the work directory's "$resp.tmp".
void WriteResponse(TSessionLine& line, const std::vector<std::string>& lines) {
  const std::string name = line.WorkPath() + "$resp.tmp";
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  for (const auto& l : lines) out << l << "\r\n";
  // Flushed before the test so that errors from buffered data show up in the stream state.
  out.flush();
  if (!out) line.Error("! Bark Receiver: cannot write " + name + ": " + std::strerror(errno));
}

// Tells BarkReceiver how to go on: Next starts a new invitation, Timeout ends the session with -3,
// and Done ends it with the plain result.
enum class Step { Next, Done, Timeout, Dropped };

Step ServeOne(TSessionLine& line, IBarkTransfer& xfer, const std::string& request) {
  // Step 5: ACK and wait for the requester's receiver ('C' or NAK).
  SendByte(line, kAck);
  TTickTimer whole;
  // Not restarted by incoming bytes, so a requester that keeps sending something else still runs
  // out of time after 15 seconds.
  NewTimerSecs(whole, 15);
  for (;;) {
    if (TimerExpired(whole)) return Step::Timeout;
    // Only peeked: the 'C' or NAK stays in the input for the XModem sender, which starts on it.
    const int c = SessPeekByte(line, kTicks2s);
    if (c == kReadNoCarrier) return Step::Timeout;
    if (c == kReadAborted) return Step::Done;
    if (c == kReadTimeout) {
      // Silence may mean that the first ACK was lost, so it is repeated at each read timeout.
      SendByte(line, kAck);
      continue;
    }
    if (c == 'C' || c == kNak) break;
    // Anything else is what is left of the request (a repeated packet):
    // dropped, so that the receiver's 'C' or NAK behind it is seen.
    SessReadByte(line, 1);
  }
  // Step 6: serve it.
  line.Status("Bark Receiver: File Requested: " + StrUpCase(request), kClWhite);
  std::vector<std::string> files;
  std::vector<std::string> response;
  // A session without a request handler answers like one that found nothing.
  const bool found = line.Requests != nullptr && line.Requests->FindRequest(request, files, response);
  if (!found || files.empty()) {
    response.push_back("File Requested Not Found");
    line.Status("File Requested Not Found: " + request, kClRed);
  }
  WriteResponse(line, response);
  if (!files.empty() && xfer.SendXmodem(line, files))
    line.Status("Bark Receiver: " + std::to_string(files.size()) + " Matching Files Sent", kClWhite);
  // Sent whether or not files went out; with no match, it is all that the waiting requester
  // receives.
  SendByte(line, kEot);
  return Step::Next;
}

}  // namespace

// Returns 0 after a normal end, a refusal or an abort, -9 when the carrier drops while inviting,
// and -3 when no request comes within 20 seconds or ServeOne times out. ServeOne reports a lost
// carrier as a timeout too, so that case also gives -3.
int32_t BarkReceiver(TSessionLine& line, IBarkTransfer& xfer) {
  int32_t result = 0;
  for (;;) {
    // Step 1 and 2.
    if (line.FreqMinRate() > line.ConnectRate && line.FreqAllowed) {
      line.Status("Bark Receiver: Minimum Connect Rate of " + std::to_string(line.FreqMinRate()) +
                      " Required for File Requesting",
                  kClRed);
      // Leads straight into the refusal below, and the flag stays cleared on the line afterwards.
      line.FreqAllowed = false;
    }
    if (!line.FreqAllowed) {
      SendByte(line, kCan);
      line.Status("Bark Receiver: Refusing inbound file requests", kClRed);
      return 0;
    }
    // Step 3 and 4: invite a request.
    line.Status("Bark Receiver: Inbound File Requests", kClWhite);
    SendByte(line, kEnq);
    TTickTimer shortT, longT;
    NewTimerSecs(shortT, 2);
    // Set anew for each invitation but not by single bytes, unlike shortT, which any byte puts
    // back and which only paces the repeated ENQ.
    NewTimerSecs(longT, 20);
    std::string request;
    bool ended = false;
    while (request.empty() && !ended) {
      if (line.Aborted()) return result;
      if (!line.Carrier()) {
        line.Status("Bark Receiver: Remote Carrier Dropped", kClRed);
        return -9;
      }
      if (TimerExpired(longT)) return -3;
      const int c = SessReadByte(line, kTicks75ms);
      if (c == kReadTimeout) {
        if (TimerExpired(shortT)) {
          PortDiscardInput(line.Port);
          SendByte(line, kEnq);
          NewTimerSecs(shortT, 2);
        }
        continue;
      }
      if (c == kReadNoCarrier) continue;  // reported above
      if (c == kReadAborted) return result;
      NewTimerSecs(shortT, 2);
      if (c == kEnq) {
        SendByte(line, kEtb);  // both sides are inviting
      } else if (c == kAck) {
        bool etb = false;
        request = ReceiveBarkRequest(line, etb);
        if (etb) {
          ended = true;
        } else if (request.empty()) {
          // Leaves request empty, so the test after the loop restarts the outer one with a new ENQ
          // and fresh timers.
          break;  // back to step 1
        }
      } else if (c == kEtb) {
        ended = true;
      }
    }
    // Must be tested before the empty request, because an ETB leaves request empty as well and
    // would otherwise cause another invitation.
    if (ended) break;
    if (request.empty()) continue;
    const Step s = ServeOne(line, xfer, request);
    if (s == Step::Timeout) {
      if (!line.Carrier()) line.Status("Bark Receiver: Remote Carrier Dropped", kClRed);
      return -3;
    }
    if (s == Step::Done) return result;
  }
  if (line.FreqAllowed) line.Status("Bark Receiver: End of Inbound File Requests", kClWhite);
  return result;
}

// Makes one request and returns once the server invites the next, or when the attempt fails. An
// empty name requests nothing and sends the closing ETB.
void SendBarkRequest(TSessionLine& line, IBarkTransfer& xfer, const std::string& name, const std::string& password,
                     const std::string& time) {
  SendByte(line, kXon);
  if (name.empty()) {
    SendByte(line, kEtb);
    return;
  }
  line.Status("Making Bark File Request: " + name + (password.empty() ? "" : " " + MaskPassword(password)) + " " +
                  time,
              kClWhite);
  const std::string packet = BuildBarkRequest(name, password, time);
  int repeats = 0;
  for (;;) {
    if (!SessSend(line, packet)) return;
    TTickTimer wait;
    NewTimerSecs(wait, 10);
    int c;
    // The server's ENQ (its invitation, crossing our packet) and XON are no
    // answer: waiting goes on, so the request is not sent twice.
    do {
      // At least one tick is asked for, even when the timer has just run out.
      c = SessReadByte(line, std::max<int32_t>(RemainingTicks(wait), 1));
    } while ((c == kEnq || c == kXon) && !TimerExpired(wait));
    if (c == kReadNoCarrier) {
      line.Status("Bark Sender: Remote Carrier Dropped", kClRed);
      return;
    }
    if (c == kReadAborted) return;
    if (c == kAck) break;
    // The sixth failure makes repeats 6 and gives up, so the packet goes out at most six times,
    // with up to 10 seconds of waiting after each.
    if (++repeats > 5) {
      SendByte(line, kEtb);
      return;
    }
    // Clears leftover input so that an old byte is not taken for the answer to the repeated
    // packet.
    PortDiscardInput(line.Port);
  }
  xfer.ReceiveXmodem(line);
  // Wait for the server's ENQ, which invites the next request.
  TTickTimer whole;
  NewTimerSecs(whole, 45);
  while (!TimerExpired(whole)) {
    // Waits in slices of at most 5 seconds so that a SUB can be sent at each silent one, while the
    // last slice shrinks to fit the 45 seconds.
    const int c = SessReadByte(line, std::min<int32_t>(SecsToTicks(5), std::max<int32_t>(RemainingTicks(whole), 1)));
    if (c == kReadNoCarrier) {
      line.Status("Bark Sender: Remote Carrier Dropped", kClRed);
      return;
    }
    if (c == kReadAborted) return;
    if (c == kReadTimeout) {
      SendByte(line, kSub);
      continue;
    }
    if (c == kEnq) return;
  }
}

// Named after the remote's net and node in hex; its zone and point play no part.
std::string BarkRequestFileName(const TSessionLine& line) {
  const TFtnAddr a = StrToAddr(line.RemoteAddrText);
  return line.WorkPath() + WordToHex(a.net) + WordToHex(a.node) + ".REQ";
}

// Returns true once at least one request line was attempted, whether or not a file arrived.
bool BarkSender(TSessionLine& line, IBarkTransfer& xfer) {
  const std::string name = BarkRequestFileName(line);
  bool sent = false;
  std::ifstream in(name, std::ios::binary);
  if (!in.is_open()) {
    if (errno != ENOENT && ::access(name.c_str(), F_OK) == 0) {
      line.Status("Bark Sender: Start Outbound file request", kClWhite);
      line.Error("Bark Sender: File Request I/O Error " + std::to_string(errno) + ", " + name);
      line.Status("Bark Sender: End of Outbound file request", kClWhite);
    } else {
      line.Status("Bark Sender: No outgoing file requests for " + line.RemoteAddrText, kClWhite);
    }
    // Even with nothing to ask for, the ETB must be sent, or the other side would go on inviting
    // until its own timeout.
    SendBarkRequest(line, xfer, "", "", "");
    return false;
  }
  line.Status("Bark Sender: Start Outbound file request", kClWhite);
  std::string text;
  while (std::getline(in, text)) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    text = StrTrimBoth(text);
    if (text.empty() || text[0] == ';') continue;
    const std::string file = Cut(Word(text, 1), 50);
    std::string w2 = Cut(Word(text, 2), 20);
    std::string w3 = Cut(Word(text, 3), 20);
    std::string password, time;
    // The password is the word that starts with "!", the time the one after it
    // (or the second word when there is no password); both lose their marks.
    if (!w2.empty() && w2[0] == '!') {
      password = w2.substr(1);
      time = w3;
    } else {
      time = w2;
    }
    // "A.ZIP !PW +1700000000" thus yields password "PW" and time "1700000000"; BuildBarkRequest
    // sends both without marks.
    if (!time.empty() && time[0] == '+') time.erase(0, 1);
    SendBarkRequest(line, xfer, file, password, time);
    sent = true;
    if (!line.Carrier() || line.Aborted()) break;
  }
  in.close();
  if (std::remove(name.c_str()) != 0) line.Error("! Bark Sender: cannot delete " + name + ": " + std::strerror(errno));
  line.Status("Bark Sender: End of Outbound file request", kClWhite);
  SendBarkRequest(line, xfer, "", "", "");
  return sent;
}

// Copies the names into a list for the XModem engine. The log also reads that list, so it is
// disposed of last; the log is written for failed transfers too.
bool TXmodemBarkTransfer::SendXmodem(TSessionLine& line, const std::vector<std::string>& files) {
  TStrList* list = NewStrList();
  for (const auto& f : files) StrListAdd(StrNewCopy(f), list, nullptr, nullptr, 0);
  const bool ok = ::SendXmodem(xfer_, list, "", hmTelinkOrModem7);
  WriteTransferLog(xfer_, line.XferLogFlag() ? 1 : 0, line.HostNode, 1, list, line.RemoteAddrText);
  DisposeStrList(list);
  return ok;
}

bool TXmodemBarkTransfer::ReceiveXmodem(TSessionLine&) {
  std::string first;
  // The leading :: is needed because the member of the same name hides the engine's function.
  return ::ReceiveXmodem(xfer_, "", first, hmTelinkOrModem7, kXmBatch);
}

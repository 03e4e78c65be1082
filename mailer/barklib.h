// barklib: Bark file requests (FTS-0008) of FTS-0001 sessions. BarkReceiver
// serves the remote's requests, BarkSender sends this system's requests that
// are queued for the remote in its request file.
//
// A request packet on the line: ACK, the text "name time[ password]", ETX, and
// the CRC-16/XMODEM of the text low byte first. The time is "0" when none.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <string_view>

struct TSessionLine;

// The XModem transfers that answer a request (the transfer driver's batch send
// and receive); set on the line by whoever runs the session.
class IBarkTransfer {
 public:
  virtual ~IBarkTransfer() = default;
  // Sends the files as an XModem batch (TeLink); true when all went.
  virtual bool SendXmodem(TSessionLine& line, const std::vector<std::string>& files) = 0;
  // Receives an XModem batch into the inbound; true when a file arrived.
  virtual bool ReceiveXmodem(TSessionLine& line) = 0;
};

struct TTransferLine;
// The Bark transfers over the transfer driver's XModem (TeLink batch); the
// files sent are written to the transfer log.
class TXmodemBarkTransfer : public IBarkTransfer {
 public:
  explicit TXmodemBarkTransfer(TTransferLine& xfer) : xfer_(xfer) {}
  bool SendXmodem(TSessionLine& line, const std::vector<std::string>& files) override;
  bool ReceiveXmodem(TSessionLine& line) override;

 private:
  TTransferLine& xfer_;
};

// The request packet for one file (see above).
std::string BuildBarkRequest(const std::string& name, const std::string& password, const std::string& time);
// CRC of a request text.
uint16_t BarkCrc(const std::string& text);
// A packet's text as a request line: "name[ !password][ +time]", at most 80
// characters; a time of "0" counts as none. The name is reduced to a bare file
// name; "" when nothing safe is left.
std::string BarkToReqLine(const std::string& text);
// A requested name reduced to a bare name: the part after the last "/" or "\",
// refused ("") when empty, "." or "..", holding a control character or starting with "-".
std::string BareRequestName(const std::string& name);

// The raw text of one packet; "" on SUB, a bad CRC or nothing read.
std::string ReadBarkRequest(TSessionLine& line);
// One request line, "" when the requester sent SUB, the CRC was bad or nothing came.
std::string ReceiveBarkRequest(TSessionLine& line);

// Serves the remote's requests: 0 when the requester ended (ETB) or requests
// are refused, -3 on a time-out, -9 on carrier loss.
int32_t BarkReceiver(TSessionLine& line, IBarkTransfer& xfer);
// Sends one request and receives its files; an empty name sends ETB.
void SendBarkRequest(TSessionLine& line, IBarkTransfer& xfer, const std::string& name, const std::string& password,
                     const std::string& time);
// Sends the requests of the remote's request file; true when there was one.
bool BarkSender(TSessionLine& line, IBarkTransfer& xfer);
// The request file of this system for the remote: work directory + net and
// node of RemoteAddrText in hexadecimal + ".REQ".
std::string BarkRequestFileName(const TSessionLine& line);

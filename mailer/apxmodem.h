// ApXmodem: XModem (checksum), XModem-CRC, XModem-1K and the streaming
// XModem-1K-G, with the file headers that FTS-0001 sessions need: the TeLink
// block 0 (led by SYN, checksum), a block 0 led by SOH in the same layout, and
// the MODEM7 file-name exchange.
//
// Header block (block 0), 128 data bytes:
//   0  4  file size, little-endian
//   4  4  file date, seconds since 1970 of the local clock, little-endian
//   8 16  file name, NUL-terminated
//  24  1  0
//  25 16  sending program name, NUL-terminated
//  40  3  0,1,0 (TeLink) or 1,0,1 (SOH block)
//  43 85  0
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "mailer/apabspcl.h"

constexpr uint8_t xmSOH = 0x01, xmSTX = 0x02, xmEOT = 0x04, xmENQ = 0x05, xmACK = 0x06, xmNAK = 0x15,
                  xmCAN = 0x18, xmSYN = 0x16, xmSUB = 0x1A;

// Header modes.
constexpr uint8_t hmNone = 0, hmTelinkOrModem7 = 1, hmTelink = 2, hmSohBlock = 3;

struct TXmodemRec : TProtocolRec {
  uint8_t OneK = 0;
  int32_t BlockWait = 91;
  uint8_t MaxBlockErrors = 5;
  uint8_t Streaming = 0;
  int32_t EotWait = 182;
  uint8_t HeaderMode = hmNone;
  std::string SenderName;
  uint8_t HeaderExpected = 0;
  uint8_t HeaderSeen = 0;
  uint8_t FirstBlock = 1;
  uint8_t Block[1029] = {};
  uint8_t EotCount = 0;
  uint8_t CanCount = 0;
  uint16_t NakCount = 0;
  uint16_t NameRounds = 0;
  std::string Modem7Name;
  uint8_t Modem7Sum = 0;
  // The program name that the sender wrote into its header block.
  std::string RemoteProgram;
  // The lead byte of the next file's first block, read where a repeated EOT
  // was awaited (-1: none): a sender that took its first EOT as final goes
  // straight on with the next file of its batch.
  int NextFileLead = -1;
  // Receive: only the first file; the batch's end (EOT) is taken when it
  // follows, a next file's block is left on the line for the next receive.
  // Send: the files go without the batch's end; more files follow.
  uint8_t FirstFileOnly = 0;
  // Send: the number of the block the receiver last acknowledged (-1: none),
  // whose echo may follow that ACK.
  int LastAckNumber = -1;
  // Send: whether the receiver follows its ACKs with that echo (-1: not
  // known yet, 0: no, 1: yes).
  int8_t AckEcho = -1;
  // Receive: the EOT that ended the file is answered only once the file has
  // its name, so the sender never counts sent a file that is not here.
  bool EotAckDue = false;
  // Receive, for a file named by a header block: the CRC-32 of its bytes
  // (without the padding past the announced size), and the record of a
  // commit of this very offer that the sender never heard of, when one is
  // kept. Equal bytes are the same file sent again.
  uint32_t DataCrc = 0xFFFFFFFFu;
  std::optional<TReceivedOffer> Held;
};

uint16_t CreateXmodem(TXmodemRec& x, TPortRec* port, bool oneK, bool streaming);
void FreeXmodem(TXmodemRec& x);
void SetXmodemMode(TXmodemRec& x, uint8_t headerMode, bool batch, const std::string& senderName);
void SetBlockWait(TXmodemRec& x, int32_t ticks);
void XmodemTransmit(TXmodemRec& x);
void XmodemReceive(TXmodemRec& x);

// The process-wide option word that XModem engines are created with.
extern uint16_t DefProtocolOptions;

// Header pieces (used by the engine and its tests).
// The 128 data bytes of a header block.
void BuildHeaderBlock(uint8_t out[128], uint32_t size, int64_t mtimeUtc, const std::string& name,
                      const std::string& program, bool telink);
// The MODEM7 name (11 characters) of a file name, and its checksum.
std::string Modem7Name(const std::string& fileName);
uint8_t Modem7Checksum(const std::string& name11);
// A file name from a MODEM7 name ("README  TXT" gives "README.TXT").
std::string Modem7ToFileName(const std::string& name11);
// The block check: 8-bit sum or CRC-16 (XModem-CRC).
uint8_t BlockChecksum(const uint8_t* data, size_t len);
uint16_t BlockCrc16(const uint8_t* data, size_t len);

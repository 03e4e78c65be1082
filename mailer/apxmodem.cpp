#include "mailer/apxmodem.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "common/tpzcrc.h"
#include "mailer/apcom.h"

uint16_t DefProtocolOptions = 0xE000;

namespace {

// How long the sender waits for the ACK of the EOT that ends its batch.
constexpr int32_t kBatchEndAckTicks = 2 * kTicksPerSecond + 1;

void Report(TXmodemRec& x, int event) {
  TakeFileElapsed(x);
  if (x.FileLogHook) x.FileLogHook(x, event);
}

// Our cancel: three CANs, then the line is drained for one block's time.
void Cancel(TXmodemRec& x, uint16_t status = psCancelRequested) {
  ProtoPurgeOutput(x);
  const uint8_t cans[3] = {xmCAN, xmCAN, xmCAN};
  ProtoWrite(x, cans, 3);
  ProtoWaitOutput(x, 0, 3);
  int32_t ticks = 9;
  if (x.ExpectedCps != 0) {
    const int32_t secs = static_cast<int32_t>(x.BlockSize / x.ExpectedCps);
    if (secs > 0) ticks = SecsToTicks(secs);
  }
  TTickTimer t;
  NewTimer(t, ticks);
  while (!TimerExpired(t))
    if (ProtoReadByte(x, std::max<int32_t>(RemainingTicks(t), 1)) < 0) break;
  if (ProtoStatus(x) == 0 || ProtoStatus(x) % 10000 == psCancelRequested) SetProtoStatus(x, status);
}

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// ---- sending ------------------------------------------------------------------

// The receiver's next answer. A receiver that follows each ACK with the block
// number and its complement, where this sender does not read them, leaves
// those two bytes ahead of its next answer: they are passed over. Whether the
// receiver echoes is learnt from the first answers, so that one without the
// echo is not waited on when an answer equals the number last acknowledged.
int ReadAnswer(TXmodemRec& x, int32_t ticks) {
  for (;;) {
    const int c = ProtoReadByte(x, ticks);
    if (c < 0 || x.LastAckNumber < 0) return c;
    const int acked = std::exchange(x.LastAckNumber, -1);
    if (c != acked) {
      if (c == xmACK && x.AckEcho < 0) x.AckEcho = 0;  // an ACK straight after an ACK
      return c;
    }
    if (x.AckEcho == 0) return c;
    // The complement comes with the number; a receiver without the echo
    // sends nothing more now.
    const int d = ProtoReadByte(x, 2);
    if (d == 255 - c) {
      x.AckEcho = 1;
      continue;
    }
    if (d >= 0 && !ProtoUnreadByte(x, static_cast<uint8_t>(d))) ++x.TotalErrors;
    return c;
  }
}

// Waits for the receiver's start character. 0 and the choice made, or a status.
uint16_t WaitStart(TXmodemRec& x, int& startChar) {
  uint16_t tries = 0;
  for (;;) {
    const int c = ReadAnswer(x, x.HandshakeTicks);
    if (c == -2) return ProtoStatus(x);
    if (c == -1) {
      if (++tries >= x.HandshakeTries) return 10000 + 2923;
      continue;
    }
    switch (c) {
      case xmNAK:
        x.CheckKind = bcChecksum;
        startChar = c;
        SetProtoStatus(x, 0);  // earlier noise is forgotten
        return 0;
      case 'C':
        x.CheckKind = bcCrc16;
        startChar = c;
        SetProtoStatus(x, 0);
        return 0;
      case 'G':
        x.CheckKind = bcCrc16;
        x.Streaming = 1;
        x.OneK = 1;
        x.MaxBlockErrors = 0;
        startChar = c;
        SetProtoStatus(x, 0);
        return 0;
      case xmCAN:
        return psXmInitCancelled;
      default:
        ++x.TotalErrors;
        SetProtoStatus(x, psUnexpectedChar);
        if (++tries >= x.HandshakeTries) return 10000 + 2923;
        break;
    }
  }
}

size_t BuildBlock(TXmodemRec& x, uint8_t lead, uint8_t number, const uint8_t* data, size_t len, bool checksum) {
  uint8_t* b = x.Block;
  b[0] = lead;
  b[1] = number;
  b[2] = static_cast<uint8_t>(255 - number);
  std::memcpy(b + 3, data, len);
  if (checksum) {
    b[3 + len] = BlockChecksum(data, len);
    return 4 + len;
  }
  const uint16_t crc = BlockCrc16(data, len);
  b[3 + len] = static_cast<uint8_t>(crc >> 8);
  b[4 + len] = static_cast<uint8_t>(crc);
  return 5 + len;
}

// Reads the block number and complement that a mode-3 receiver sends after ACK.
bool CheckAckNumber(TXmodemRec& x, uint8_t number) {
  const int a = ProtoReadByte(x, x.BlockWait);
  const int b = ProtoReadByte(x, x.BlockWait);
  return a == number && b == 255 - number;
}

enum class HdrResult { Sent, Restart, Skip, Failed };

HdrResult SendHeaderBlock(TXmodemRec& x, bool telink) {
  uint8_t data[128];
  BuildHeaderBlock(data, static_cast<uint32_t>(x.FileSize), x.FileDate, NamePart(x.FilePath), x.SenderName, telink);
  const size_t n = BuildBlock(x, telink ? xmSYN : xmSOH, 0, data, 128, telink || x.CheckKind == bcChecksum);
  for (int sent = 0; sent < 2; ++sent) {
    ProtoPurgeInput(x);
    if (!ProtoWrite(x, x.Block, n)) return HdrResult::Failed;
    ProtoWaitOutput(x, 1, x.ReplyTicks);
    int cans = 0;
    for (;;) {
      const int c = ReadAnswer(x, x.HandshakeTicks);
      if (c == -2) return HdrResult::Failed;
      if (c == -1) break;  // time-out: send it again
      if (c == xmACK) {
        if (x.HeaderMode == hmSohBlock && !CheckAckNumber(x, 0)) return HdrResult::Restart;
        x.LastAckNumber = x.HeaderMode == hmSohBlock ? -1 : 0;
        return HdrResult::Sent;
      }
      if (c == xmCAN) {
        if (++cans >= 2) {
          SetProtoStatus(x, psCancelRequested);
          return HdrResult::Failed;
        }
        continue;
      }
      return HdrResult::Restart;  // NAK or anything else: from the start character again
    }
  }
  return HdrResult::Skip;  // sent twice without success: the data start without it
}

enum class NameResult { Sent, EndFile, Rejected, Failed };

NameResult SendModem7Name(TXmodemRec& x) {
  const std::string name = Modem7Name(NamePart(x.FilePath));
  const uint8_t sum = Modem7Checksum(name);
  for (x.NameRounds = 0; x.NameRounds <= 20; ++x.NameRounds) {
    bool again = false;
    for (size_t i = 0; i < name.size() && !again; ++i) {
      if (!ProtoWriteByte(x, static_cast<uint8_t>(name[i]))) return NameResult::Failed;
      const int c = ProtoReadByte(x, x.ReplyTicks);
      if (c == -2) return NameResult::Failed;
      if (c == xmEOT || c == xmCAN) return NameResult::EndFile;
      if (c != xmACK) {
        ProtoWriteByte(x, 'u');
        again = true;
      }
    }
    if (again) continue;
    ProtoWriteByte(x, xmSUB);
    const int c = ProtoReadByte(x, 2 * kTicksPerSecond + 1);
    if (c == -2) return NameResult::Failed;
    if (c == sum) {
      ProtoWriteByte(x, xmACK);
      return NameResult::Sent;
    }
    ProtoWriteByte(x, 'u');
  }
  SetProtoStatus(x, 10000 + psFileRejected);
  return NameResult::Rejected;
}

// Sends the data blocks and the EOT. Status 9908 on success.
void SendDataBlocks(TXmodemRec& x) {
  x.BlockNumber = 1;
  uint64_t pos = 0;
  x.BlockSize = x.OneK ? 1024 : 128;
  uint16_t errors = 0;
  for (;;) {
    if (ProtoAborted(x)) return;
    StatusCheck(x);
    x.BlockPos = pos;
    const uint8_t* blk = nullptr;
    uint32_t len = x.BlockSize;
    if (x.FileSize == pos) break;
    ReadBlock(x, blk, len);
    if (ProtoStatus(x) != 0) return;
    // A short last block goes with its padding of 0x1A; 128-byte blocks once
    // it fits, so the padding stays small.
    uint16_t size = x.BlockSize;
    if (size == 1024 && len <= 896 && !x.Streaming) size = 128;
    const uint32_t take = std::min<uint32_t>(len, size);
    uint8_t data[1024];
    std::memcpy(data, blk, take);
    std::memset(data + take, xmSUB, size - take);
    const size_t n = BuildBlock(x, size == 1024 ? xmSTX : xmSOH, static_cast<uint8_t>(x.BlockNumber), data, size,
                                x.CheckKind == bcChecksum);
    int cans = 0;
    bool smaller = false;
    for (;;) {
      if (!ProtoWrite(x, x.Block, n)) return;
      if (x.Streaming) break;
      ProtoWaitOutput(x, 1, x.ReplyTicks);
      const int c = ReadAnswer(x, x.BlockWait);
      if (c == -2) return;
      if (c == xmACK) {
        if (x.HeaderMode == hmSohBlock && !CheckAckNumber(x, static_cast<uint8_t>(x.BlockNumber))) {
          ++errors;
        } else {
          if (x.HeaderMode != hmSohBlock) x.LastAckNumber = static_cast<uint8_t>(x.BlockNumber);
          break;
        }
      } else if (c == xmCAN) {
        if (++cans >= 2) {
          SetProtoStatus(x, psCancelRequested);
          return;
        }
        continue;
      } else {
        ++errors;
        ++x.TotalErrors;
      }
      if (errors > x.MaxBlockErrors) {
        if (x.BlockSize == 1024) {
          x.BlockSize = 128;  // go on with small blocks
          errors = 0;
          smaller = true;
          break;
        }
        SetProtoStatus(x, psTooManyErrors);
        return;
      }
    }
    if (smaller) continue;  // the same data again in 128-byte blocks
    pos += take;
    x.BytesDoneCount = pos;
    ++x.BlockNumber;
  }
  // End of file.
  ProtoWaitOutput(x, 1, std::max<int32_t>(36, static_cast<int32_t>(2 * SecsToTicks(1))));
  int naks = 0;
  errors = 0;
  for (;;) {
    if (!ProtoWriteByte(x, xmEOT)) return;
    const int c = ReadAnswer(x, x.BlockWait + (x.Streaming ? x.EotWait : 0));
    if (c == -2) return;
    if (c == xmACK) {
      if (x.HeaderMode == hmSohBlock && !CheckAckNumber(x, static_cast<uint8_t>(x.BlockNumber))) {
        ++errors;
      } else {
        if (x.HeaderMode != hmSohBlock) x.LastAckNumber = static_cast<uint8_t>(x.BlockNumber);
        SetProtoStatus(x, psEndOfFile);
        return;
      }
    } else if (c == xmNAK) {
      if (++naks > 2) ++errors;
    } else if (c == xmCAN) {
      SetProtoStatus(x, psCancelRequested);
      return;
    } else {
      ++errors;
    }
    if (errors > x.MaxBlockErrors) {
      SetProtoStatus(x, psTooManyErrors);
      return;
    }
  }
}

// One file; false when the transfer ends.
bool TransmitOneFile(TXmodemRec& x) {
  ResetFileCounters(x);
  OpenForSend(x);
  if (ProtoStatus(x) != 0 || !x.FileIsOpen) {
    // In a batch a file that cannot be opened is passed over before the
    // receiver hears of it; a single file ends the transfer.
    if (x.HeaderMode == hmNone) return false;
    Report(x, lfTransmitFail);
    SetProtoStatus(x, 0);
    return true;
  }
  StartFileClock(x);
  Report(x, lfTransmitStart);
  x.FirstBlock = x.HeaderMode != hmNone ? 0 : 1;
  int w = ProtoLookByte(x);
  if (w >= 0 && w == x.LastAckNumber) {
    // The echo of the last ACK of the file before: passed over, not purged
    // with the start character that may follow it.
    w = ReadAnswer(x, 1);
    if (w >= 0 && !ProtoUnreadByte(x, static_cast<uint8_t>(w))) w = -1;
  }
  if (w >= 0 && w != xmNAK && w != 'C' && w != 'G') ProtoPurgeInput(x);
  bool headerDone = x.HeaderMode == hmNone;
  uint16_t status = 0;
  for (;;) {
    int start = 0;
    status = WaitStart(x, start);
    if (status != 0) break;
    if (headerDone) {
      SendDataBlocks(x);
      status = ProtoStatus(x);
      break;
    }
    const bool modem7 = x.HeaderMode == hmTelinkOrModem7 && start == xmNAK;
    if (modem7) {
      const NameResult r = SendModem7Name(x);
      if (r == NameResult::Failed) {
        status = ProtoStatus(x) != 0 ? ProtoStatus(x) : static_cast<uint16_t>(psCancelRequested);
        break;
      }
      if (r == NameResult::Rejected) {
        status = 10000 + psFileRejected;
        break;
      }
      if (r == NameResult::EndFile) {
        status = psCancelRequested;
        break;
      }
      headerDone = true;
      continue;  // the receiver asks for the data next
    }
    const bool telink = x.HeaderMode != hmSohBlock;
    const HdrResult r = SendHeaderBlock(x, telink);
    if (r == HdrResult::Failed) {
      status = ProtoStatus(x) != 0 ? ProtoStatus(x) : static_cast<uint16_t>(psCancelRequested);
      break;
    }
    if (r == HdrResult::Restart) continue;
    headerDone = true;
    SendDataBlocks(x);
    status = ProtoStatus(x);
    break;
  }
  TakeFileElapsed(x);
  CloseSend(x);
  const uint16_t code = status % 10000;
  if (code == psEndOfFile) {
    SetProtoStatus(x, 0);
    Report(x, lfTransmitOk);
    return true;
  }
  SetProtoStatus(x, status);
  Report(x, lfTransmitFail);
  if (code == psCancelRequested && ProtoStatus(x) != 0 && x.Port->AbortTest && x.Port->AbortTest(x.Port)) return false;
  return !(code == psTooManyErrors || code == 2923 || code == psCancelRequested);
}

// ---- receiving ----------------------------------------------------------------

enum class BlockResult { Data, Eot, Cancel, Error, Aborted, TimedOut, Modem7 };

// Reads one block after its first character; checks it.
BlockResult ReadBlockBody(TXmodemRec& x, uint8_t lead, uint8_t& number, const uint8_t*& data, size_t& len) {
  const bool telink = lead == xmSYN;
  len = lead == xmSTX ? 1024 : 128;
  const bool checksum = telink || x.CheckKind == bcChecksum;
  const size_t total = 2 + len + (checksum ? 1 : 2);
  uint8_t* b = x.Block + 1;
  for (size_t i = 0; i < total; ++i) {
    const int c = ProtoReadByte(x, x.BlockWait);
    if (c == -2) return BlockResult::Aborted;
    if (c == -1) {
      SetProtoStatus(x, 10000 + 2923);
      return BlockResult::TimedOut;
    }
    b[i] = static_cast<uint8_t>(c);
  }
  number = b[0];
  data = b + 2;
  if (b[0] != static_cast<uint8_t>(255 - b[1])) {
    SetProtoStatus(x, psWrongBlockNumber);
    return BlockResult::Cancel;
  }
  bool good;
  if (checksum) {
    good = BlockChecksum(data, len) == b[2 + len];
  } else {
    const uint16_t crc = BlockCrc16(data, len);
    good = (crc >> 8) == b[2 + len] && (crc & 0xFF) == b[3 + len];
  }
  if (!good) {
    SetProtoStatus(x, 10000 + psBadCheck);
    return BlockResult::Error;
  }
  return BlockResult::Data;
}

void SendAnswer(TXmodemRec& x, uint8_t answer, uint8_t number) {
  if (x.HeaderMode == hmSohBlock) {
    const uint8_t b[3] = {answer, number, static_cast<uint8_t>(255 - number)};
    ProtoWrite(x, b, 3);
  } else {
    ProtoWriteByte(x, answer);
  }
}

// Opens the file named by a header (block 0 or MODEM7 name); false when refused.
bool OpenNamedFile(TXmodemRec& x, const std::string& rawName) {
  auto bare = SafeBareName(rawName);
  std::string dir = DirPart(x.FilePath);
  if (dir.empty()) dir = x.ReceiveDir;
  x.FilePath = JoinPath(dir, UpperStr(bare ? *bare : std::string()));
  Report(x, lfReceiveStart);
  if (!bare || (x.AcceptHook && !x.AcceptHook(x))) {
    SetProtoStatus(x, 10000 + psFileRejected);
    return false;
  }
  OpenForReceive(x);
  if (ProtoStatus(x) != 0) return false;
  return true;
}

// The MODEM7 name exchange as the receiver, after its first character C.
bool ReceiveModem7Name(TXmodemRec& x, int c, std::string& fileName) {
  for (int round = 0; round <= 20; ++round) {
    std::string name;
    while (name.size() < 11) {
      if (c < 0) return false;
      if (c == 'u') {
        name.clear();
      } else if (c == xmEOT || c == xmCAN) {
        return false;
      } else {
        name.push_back(static_cast<char>(c));
        ProtoWriteByte(x, xmACK);
      }
      if (name.size() == 11) break;
      c = ProtoReadByte(x, x.ReplyTicks);
    }
    c = ProtoReadByte(x, x.ReplyTicks);
    if (c != xmSUB) {
      c = ProtoReadByte(x, x.ReplyTicks);
      continue;
    }
    ProtoWriteByte(x, Modem7Checksum(name));
    c = ProtoReadByte(x, x.ReplyTicks);
    if (c == xmACK) {
      fileName = Modem7ToFileName(name);
      return true;
    }
    c = ProtoReadByte(x, x.ReplyTicks);
  }
  return false;
}

// Whether C, where the next file's header is awaited, says that the sender's
// batch is over already: a TeLink sender that took our NAK of its EOT for the
// request of its next header answered it with the batch's end, and its ENQ
// (the invitation to make file requests) now belongs to the session.
bool BatchOverAt(const TXmodemRec& x, int c) {
  return c == xmENQ && x.HeaderMode != hmNone && !x.HeaderSeen && !x.FileIsOpen;
}

// Adds the block's bytes up to the announced size (the padding of the last
// block never reaches the file) to the CRC of the file's bytes.
void CountBytes(TXmodemRec& x, const uint8_t* data, size_t len) {
  uint64_t keep = len;
  if (x.SizeKnown)
    keep = x.AnnouncedSize > x.BytesDoneCount ? std::min<uint64_t>(len, x.AnnouncedSize - x.BytesDoneCount) : 0;
  x.DataCrc = Crc32Block(x.DataCrc, data, static_cast<size_t>(keep));
}

// Whether the file just received is the one a commit the sender never heard
// of took: the same offer with the same bytes. A record that does not carry
// the CRC is held against the file it names, while that is there.
bool ArrivedBefore(TXmodemRec& x) {
  if (!x.Held) return false;
  const uint64_t length = x.SizeKnown ? std::min(x.BytesDoneCount, x.AnnouncedSize) : x.BytesDoneCount;
  if (length != x.Held->length) return false;
  if (x.Held->crc) return *x.Held->crc == x.DataCrc;
  if (FileSizeOf(x.Held->taken) != static_cast<int64_t>(length)) return false;
  const uint16_t st = ProtoStatus(x);
  SetProtoStatus(x, 0);
  const uint32_t crc = FileCrc32(x, x.Held->taken, length);
  const bool read = ProtoStatus(x) == 0;
  SetProtoStatus(x, st);
  return read && crc == x.DataCrc;
}

// Receives one file (header, data, EOT). Returns the end status: 9908 for a
// file received, 0 with NoFile set when an EOT ended the batch, or when the
// sender has gone on with the session (its byte then stays on the line).
uint16_t ReceiveOneFile(TXmodemRec& x, bool& noFile) {
  noFile = false;
  ResetFileCounters(x);
  x.HeaderExpected = x.HeaderMode != hmNone ? 1 : 0;
  x.HeaderSeen = 0;
  x.SizeKnown = false;
  x.AnnouncedSize = 0;
  x.FileDate = 0;
  x.BlockNumber = 1;
  x.EotCount = 0;
  x.BlockSize = x.OneK ? 1024 : 128;
  x.EotAckDue = false;
  x.RememberCommits = false;
  x.CommitCrc.reset();
  x.DataCrc = 0xFFFFFFFFu;
  x.Held.reset();
  if (!x.HeaderExpected) {
    if (x.FilePath.empty()) return psNoFilename;
    if (DirPart(x.FilePath).empty()) x.FilePath = JoinPath(x.ReceiveDir, x.FilePath);
    Report(x, lfReceiveStart);
    if (x.AcceptHook && !x.AcceptHook(x)) return 10000 + psFileRejected;
    OpenForReceive(x);
    if (ProtoStatus(x) != 0) return ProtoStatus(x);
  }
  StartFileClock(x);
  uint8_t startChar = x.Streaming ? 'G' : (x.CheckKind == bcChecksum ? xmNAK : 'C');
  int cTries = 0;
  uint16_t waits = 0;
  bool started = false;
  int cans = 0;
  // A sender that already answered an earlier start character (the session's
  // own, before it handed the line over) has its block on the way: another
  // start character now would reach it as the answer to that block.
  const int waiting = x.NextFileLead >= 0 ? x.NextFileLead : ProtoLookByte(x);
  if (BatchOverAt(x, waiting)) {
    ForgetCommit(x);
    noFile = true;
    return 0;
  }
  if (waiting != xmSOH && waiting != xmSTX && waiting != xmSYN) ProtoWriteByte(x, startChar);
  for (;;) {
    if (ProtoAborted(x)) return psCancelRequested;
    StatusCheck(x);
    const int c = x.NextFileLead >= 0 ? std::exchange(x.NextFileLead, -1) : ProtoReadByte(x, x.HandshakeTicks);
    if (c == -2) return psCancelRequested;
    if (c == -1) {
      if (++waits > x.MaxBlockErrors && (x.MaxBlockErrors != 0 || started)) return 10000 + 2923;
      if (!started && startChar == 'C' && ++cTries > 3) {
        // No answer to "C": fall back to the checksum.
        x.CheckKind = bcChecksum;
        startChar = xmNAK;
      }
      ProtoWriteByte(x, started ? xmNAK : startChar);
      continue;
    }
    if (c == xmCAN) {
      if (++cans >= 3) return psCancelRequested;
      continue;
    }
    cans = 0;
    if (!started && BatchOverAt(x, c)) {
      if (!ProtoUnreadByte(x, static_cast<uint8_t>(c))) ++x.TotalErrors;
      ForgetCommit(x);
      noFile = true;
      return 0;
    }
    if (c == xmEOT) {
      if (!x.FileIsOpen && !x.HeaderSeen && x.HeaderExpected) {
        ProtoWriteByte(x, xmACK);
        ForgetCommit(x);  // the batch's end: the sender heard of every file
        noFile = true;
        return 0;
      }
      if (x.EotCount++ < x.EotNaks) {
        SendAnswer(x, xmNAK, static_cast<uint8_t>(x.BlockNumber));
        // The EOT again confirms it; silence ends the file all the same. A
        // sender that does not repeat it may instead start its next file at
        // once: that block belongs to the next file and the EOT needs no ACK
        // (one now would answer the new block). Noise is passed over.
        TTickTimer t;
        NewTimer(t, x.BlockWait);
        for (;;) {
          const int d = ProtoReadByte(x, std::max<int32_t>(RemainingTicks(t), 1));
          if (d == -2) return psCancelRequested;
          if (d == xmSOH || d == xmSTX || d == xmSYN) {
            if (!ProtoUnreadByte(x, static_cast<uint8_t>(d))) x.NextFileLead = d;
            return psEndOfFile;
          }
          if (d == xmEOT || d == -1 || TimerExpired(t)) break;
        }
      }
      x.EotAckDue = true;  // once the file has its name
      return psEndOfFile;
    }
    if (c != xmSOH && c != xmSTX && c != xmSYN) {
      if (x.HeaderExpected && !x.HeaderSeen && startChar == xmNAK && c >= 0x20 && c < 0x7F) {
        std::string name;
        if (!ReceiveModem7Name(x, c, name)) return psCancelRequested;
        ForgetCommit(x);  // the sender went on with its next file
        x.HeaderSeen = 1;
        if (!OpenNamedFile(x, name)) return ProtoStatus(x);
        ProtoWriteByte(x, startChar);
        started = false;
        continue;
      }
      ++x.TotalErrors;
      SetProtoStatus(x, psUnexpectedChar);
      continue;
    }
    started = true;
    waits = 0;
    uint8_t number = 0;
    const uint8_t* data = nullptr;
    size_t len = 0;
    const BlockResult r = ReadBlockBody(x, static_cast<uint8_t>(c), number, data, len);
    if (r == BlockResult::Aborted) return psCancelRequested;
    if (r == BlockResult::TimedOut || r == BlockResult::Error) {
      if (x.Streaming) {
        Cancel(x, ProtoStatus(x));
        return ProtoStatus(x);
      }
      ++x.TotalErrors;
      if (++x.BlockErrors > x.MaxBlockErrors) return psTooManyErrors;
      ProtoPurgeInput(x);
      SendAnswer(x, xmNAK, static_cast<uint8_t>(x.BlockNumber));
      continue;
    }
    if (r == BlockResult::Cancel) {
      const uint16_t st = ProtoStatus(x);
      Cancel(x, st);
      return st;
    }
    ForgetCommit(x);  // a block of the next file: the sender heard of the last one
    if (number == 0 && x.HeaderExpected && !x.HeaderSeen) {
      x.HeaderSeen = 1;
      const uint32_t size = GetLE32(data);
      const uint32_t date = GetLE32(data + 4);
      std::string name;
      for (size_t i = 8; i < (c == xmSYN ? 24u : 25u) && data[i] != 0; ++i) name.push_back(static_cast<char>(data[i]));
      x.RemoteProgram.clear();
      for (size_t i = 25; i < 41 && data[i] != 0; ++i) x.RemoteProgram.push_back(static_cast<char>(data[i]));
      x.AnnouncedSize = size;
      x.SizeKnown = true;
      x.FileSize = size;
      x.FileDate = date != 0 ? LocalSecondsToUtc(date) : 0;
      if (!OpenNamedFile(x, name)) {
        const uint16_t st = ProtoStatus(x);
        Cancel(x, st);
        Report(x, lfReceiveSkip);
        return 0xFFFF;  // reported already
      }
      // Named, sized and dated, the file can be known again when a sender
      // that never heard of its commit sends it once more. It cannot be
      // refused without failing the batch, so it is received all the same.
      x.RememberCommits = true;
      x.Held = FindReceivedOffer(CurrentOffer(x));
      SendAnswer(x, xmACK, 0);
      continue;
    }
    if (number == static_cast<uint8_t>(x.BlockNumber - 1)) {
      SetProtoStatus(x, 10000 + psDuplicateBlock);
      SendAnswer(x, xmACK, number);
      continue;
    }
    if (number != static_cast<uint8_t>(x.BlockNumber)) {
      SetProtoStatus(x, psWrongBlockNumber);
      Cancel(x, psWrongBlockNumber);
      return psWrongBlockNumber;
    }
    if (!x.FileIsOpen) {
      // Data without a header in a header mode: open by the name set, if any.
      if (x.HeaderExpected && !x.HeaderSeen) {
        if (x.FilePath.empty() || DirPart(x.FilePath) == x.FilePath) {
          Cancel(x, psNoFilename);
          return psNoFilename;
        }
        x.HeaderSeen = 1;
        Report(x, lfReceiveStart);
        OpenForReceive(x);
        if (ProtoStatus(x) != 0) return ProtoStatus(x);
      }
    }
    x.BlockPos = x.BytesDoneCount;
    if (WriteBlock(x, data, static_cast<uint32_t>(len))) {
      const uint16_t st = ProtoStatus(x);
      Cancel(x, st);
      return st;
    }
    if (x.RememberCommits) CountBytes(x, data, len);
    x.BytesDoneCount += len;
    x.BlockErrors = 0;
    SetProtoStatus(x, 0);
    ++x.BlockNumber;
    if (!x.Streaming) SendAnswer(x, xmACK, number);
  }
}

// After the one file wanted: a sender with file headers ends even a single
// file with the batch's end, asked for by the next start character, which is
// taken here. A sender that goes on with its next file keeps that block on the
// line for the receive that follows, one that has gone on with the session
// its ENQ.
void TakeBatchEnd(TXmodemRec& x) {
  if (x.HeaderMode == hmNone) return;
  // Each answer but silence shows that the sender heard of the file.
  int c = x.NextFileLead >= 0 ? x.NextFileLead : ProtoLookByte(x);
  if (c == xmSOH || c == xmSTX || c == xmSYN || c == xmENQ) {
    ForgetCommit(x);
    return;
  }
  ProtoWriteByte(x, x.Streaming ? 'G' : (x.CheckKind == bcChecksum ? xmNAK : 'C'));
  c = ProtoReadByte(x, x.HandshakeTicks);
  if (c == xmEOT || c == xmSOH || c == xmSTX || c == xmSYN || c == xmENQ) ForgetCommit(x);
  if (c == xmEOT) {
    ProtoWriteByte(x, xmACK);
  } else if (c == xmSOH || c == xmSTX || c == xmSYN) {
    if (!ProtoUnreadByte(x, static_cast<uint8_t>(c))) x.NextFileLead = c;  // this record's next receive gets it
  } else if (c == xmENQ) {
    ProtoUnreadByte(x, xmENQ);  // the batch was over: the session's
  }
}

}  // namespace

// ---- pieces -------------------------------------------------------------------

void BuildHeaderBlock(uint8_t out[128], uint32_t size, int64_t mtimeUtc, const std::string& name,
                      const std::string& program, bool telink) {
  std::memset(out, 0, 128);
  PutLE32(out, size);
  PutLE32(out + 4, mtimeUtc != 0 ? static_cast<uint32_t>(UtcToLocalSeconds(mtimeUtc)) : 0);
  // Names longer than 16 characters are cut: the field ends before offset 24.
  const std::string n = name.substr(0, 16);
  std::memcpy(out + 8, n.data(), n.size());
  out[24] = 0;
  const std::string prog = program.substr(0, 15);
  std::memcpy(out + 25, prog.data(), prog.size());
  out[40] = telink ? 0 : 1;
  out[41] = telink ? 1 : 0;
  out[42] = telink ? 0 : 1;
}

std::string Modem7Name(const std::string& fileName) {
  std::string base = fileName, ext;
  const size_t dot = fileName.rfind('.');
  if (dot != std::string::npos) {
    base = fileName.substr(0, dot);
    ext = fileName.substr(dot + 1);
  }
  base = UpperStr(base.substr(0, 8));
  ext = UpperStr(ext.substr(0, 3));
  base.resize(8, ' ');
  ext.resize(3, ' ');
  return base + ext;
}

uint8_t Modem7Checksum(const std::string& name11) {
  unsigned sum = 26;
  for (unsigned char c : name11) sum += c;
  return static_cast<uint8_t>(sum & 0xFF);
}

std::string Modem7ToFileName(const std::string& name11) {
  std::string base = name11.substr(0, 8), ext = name11.size() > 8 ? name11.substr(8) : std::string();
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? base : base + "." + ext;
}

uint8_t BlockChecksum(const uint8_t* data, size_t len) {
  unsigned sum = 0;
  for (size_t i = 0; i < len; ++i) sum += data[i];
  return static_cast<uint8_t>(sum);
}

uint16_t BlockCrc16(const uint8_t* data, size_t len) {
  uint16_t crc = 0;
  for (size_t i = 0; i < len; ++i) crc = Crc16Update(crc, data[i]);
  return crc;
}

// ---- the engine ---------------------------------------------------------------

uint16_t CreateXmodem(TXmodemRec& x, TPortRec* port, bool oneK, bool streaming) {
  const uint16_t st = InitProtocolRec(x, port, DefProtocolOptions);
  if (st != 0) return st;
  x.Streaming = streaming ? 1 : 0;
  x.OneK = (oneK || streaming) ? 1 : 0;
  x.Kind = x.Streaming ? kXmodem1KG : (x.OneK ? kXmodem1K : kXmodem);
  x.BlockSize = x.OneK ? 1024 : 128;
  x.BlockWait = 91;
  x.MaxBlockErrors = 5;
  x.EotWait = 182;
  x.EotNaks = x.Streaming ? 0 : 1;
  x.CheckKind = bcCrc16;
  x.BlockOverhead = 5;
  x.TurnaroundMs = x.Streaming ? 0 : 1000;
  x.SenderName = "KZ/Win v3.0pr";
  return 0;
}

void FreeXmodem(TXmodemRec& x) { x.FileBuffer.reset(); }

void SetXmodemMode(TXmodemRec& x, uint8_t headerMode, bool batch, const std::string& senderName) {
  x.HeaderMode = headerMode == 4 ? hmTelink : headerMode;
  x.Batch = batch ? 1 : 0;
  x.SenderName = senderName.substr(0, 15);
  x.CheckKind = bcCrc16;
}

void SetBlockWait(TXmodemRec& x, int32_t ticks) { x.BlockWait = ticks; }

void XmodemTransmit(TXmodemRec& x) {
  x.Direction = 1;
  x.LastAckNumber = -1;
  x.AckEcho = -1;
  SetProtoStatus(x, 0);
  EnterTransfer(x);
  bool any = false;
  for (;;) {
    std::string name;
    if (!x.NextFileHook || !x.NextFileHook(x, name)) break;
    any = true;
    x.FilePath = name;
    if (!TransmitOneFile(x)) break;
    if (x.HeaderMode == hmNone) {
      // Without a header one file ends the transfer.
      break;
    }
  }
  if (any && x.FirstFileOnly && ProtoStatus(x) == 0 && x.LastAckNumber >= 0 && x.AckEcho != 0) {
    // The next send on the line is a new start: the echo of the last ACK, when
    // the receiver sends one, is taken now, and what follows it stays.
    const int c = ProtoReadByte(x, 2);
    if (c >= 0) {
      const int d = c == x.LastAckNumber ? ProtoReadByte(x, 2) : -1;
      if (d != 255 - c) {
        if (d >= 0) ProtoUnreadByte(x, static_cast<uint8_t>(d));
        ProtoUnreadByte(x, static_cast<uint8_t>(c));
      }
    }
  }
  if (any && x.HeaderMode != hmNone && ProtoStatus(x) == 0 && !x.FirstFileOnly) {
    // End of the batch: the receiver asks for the next header, the answer is EOT.
    const int c = ReadAnswer(x, x.HandshakeTicks);
    if (c == xmNAK || c == 'C' || c == 'G') {
      ProtoWriteByte(x, xmEOT);
      // Its ACK is taken so that it does not reach the session, but it is an
      // immediate answer: a receiver that sends none (ifcico) is not waited
      // on for a block's time, and what it sends instead (the TSYNC of its
      // pickup) is the session's.
      const int a = ProtoReadByte(x, kBatchEndAckTicks);
      if (a >= 0 && a != xmACK) ProtoUnreadByte(x, static_cast<uint8_t>(a));
    }
    SetProtoStatus(x, 0);
  }
  LeaveTransfer(x);
}

void XmodemReceive(TXmodemRec& x) {
  x.Direction = 2;
  x.CommitRecord.clear();  // only this transfer's next file or end tells of it
  SetProtoStatus(x, 0);
  EnterTransfer(x);
  // Each file of a batch starts from the directory given, not from where the
  // accept hook routed the one before.
  const std::string startDir = DirPart(x.FilePath);
  for (;;) {
    bool noFile = false;
    const uint16_t st = ReceiveOneFile(x, noFile);
    if (noFile) {
      SetProtoStatus(x, 0);
      break;
    }
    if (st == 0xFFFF) {  // refused file: reported as skipped
      if (!x.Batch) break;
      x.FilePath = startDir;
      continue;
    }
    TakeFileElapsed(x);
    if (st % 10000 == psEndOfFile) {
      x.BlockPos = x.BytesDoneCount;
      // A duplicate block's status from before the EOT is no failure, and
      // must not stand in for one of the commit.
      SetProtoStatus(x, 0);
      if (ArrivedBefore(x)) {
        // The copy goes; the file is reported under the name it took then,
        // and its record stays until the sender shows it heard of it.
        DropReceive(x);
        x.FilePath = x.Held->taken;
        x.FileSize = x.Held->length;
        x.CommitRecord = x.Held->record;
        x.FileComplete = 1;
      } else {
        if (x.RememberCommits) x.CommitCrc = x.DataCrc;
        CloseReceive(x, true);
      }
      if (ProtoStatus(x) != 0) {
        // The file is not here: the sender must not count it sent.
        if (x.EotAckDue) Cancel(x, ProtoStatus(x));
        Report(x, lfReceiveFail);
        break;
      }
      if (x.EotAckDue) SendAnswer(x, xmACK, static_cast<uint8_t>(x.BlockNumber));
      Report(x, lfReceiveOk);
      if (x.FirstFileOnly) {
        TakeBatchEnd(x);
        break;
      }
      if (x.Batch && x.HeaderMode != hmNone) {
        x.FilePath = startDir;
        continue;
      }
      break;
    }
    DropReceive(x);  // an XModem file cannot be resumed
    SetProtoStatus(x, st);
    Report(x, lfReceiveFail);
    break;
  }
  LeaveTransfer(x);
}

#include "mailer/apzmodem.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/tpzcrc.h"
#include "mailer/apcom.h"
#include "platform/clock.h"

namespace {

constexpr uint16_t kMaxDataErrors = 20;
constexpr int32_t kFirstRinitDelay = 9;
constexpr size_t kGarbageLimit = 32768;
constexpr uint8_t XON = 0x11, XOFF = 0x13, CAN = 0x18, BS = 0x08;

// Results of the readers besides bytes and frame types.
enum : int {
  rTimeout = -1,
  rAbort = -2,
  rCancel = -3,
  rBadCrc = -5,
  rGarbage = -6,
  rLong = -7,
  rNone = -8,         // no header read yet
  rFrameEnd = 0x100,  // | the frame end character
};

const char kHex[] = "0123456789abcdef";

uint32_t Pos32(const uint8_t d[4]) {
  return static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 | static_cast<uint32_t>(d[2]) << 16 |
         static_cast<uint32_t>(d[3]) << 24;
}

void SetPos(uint8_t d[4], uint32_t pos) {
  d[0] = static_cast<uint8_t>(pos);
  d[1] = static_cast<uint8_t>(pos >> 8);
  d[2] = static_cast<uint8_t>(pos >> 16);
  d[3] = static_cast<uint8_t>(pos >> 24);
}

// Escape classes: 1 always, 2 only after '@' (CR), 0 never.
void BuildEscTable(uint8_t table[256], bool escapeAll) {
  for (int c = 0; c < 256; ++c) {
    uint8_t e = 0;
    switch (c) {
      case ZDLE: case 0x10: case 0x11: case 0x13: case 0x90: case 0x91: case 0x93:
        e = 1;
        break;
      case 0x0D: case 0x8D:
        e = 2;
        break;
      default:
        break;
    }
    if (escapeAll && ((c & 0x60) == 0)) e = 1;
    table[c] = e;
  }
}

const uint8_t* StaticEscTable(bool escapeAll) {
  static const auto tables = [] {
    std::array<std::array<uint8_t, 256>, 2> t{};
    BuildEscTable(t[0].data(), false);
    BuildEscTable(t[1].data(), true);
    return t;
  }();
  return tables[escapeAll ? 1 : 0].data();
}

// Appends bytes with escaping; Last is the previous byte sent (for CR after '@').
inline void PutEsc(std::vector<uint8_t>& out, const uint8_t* table, uint8_t c, uint8_t& last) {
  const uint8_t e = table[c];
  if (e == 1 || (e == 2 && (last & 0x7F) == '@')) {
    out.push_back(ZDLE);
    out.push_back(static_cast<uint8_t>(c ^ 0x40));
  } else {
    out.push_back(c);
  }
  last = c;
}

void PutHexByte(std::vector<uint8_t>& out, uint8_t b) {
  out.push_back(static_cast<uint8_t>(kHex[b >> 4]));
  out.push_back(static_cast<uint8_t>(kHex[b & 15]));
}

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- the engine's line work ----------------------------------------------------

bool Send(TZmodemRec& z, const std::vector<uint8_t>& v) { return ProtoWrite(z, v.data(), v.size()); }

void SendHex(TZmodemRec& z, uint8_t type, const uint8_t d[4]) {
  std::vector<uint8_t> v;
  ZBuildHexHeader(v, type, d);
  Send(z, v);
}

void SendHexPos(TZmodemRec& z, uint8_t type, uint32_t pos) {
  uint8_t d[4];
  SetPos(d, pos);
  SendHex(z, type, d);
}

void SendBin(TZmodemRec& z, uint8_t type, const uint8_t d[4]) {
  std::vector<uint8_t> v;
  ZBuildBinHeader(v, type, d, z.UseCrc32 != 0, z.EscapeAll != 0);
  Send(z, v);
}

// Our own cancel: purge, 8 CAN and 10 BS, status 9902 unless Keep is set.
void SendCancel(TZmodemRec& z, uint16_t keep = 0) {
  ProtoPurgeOutput(z);
  uint8_t seq[18];
  std::memset(seq, CAN, 8);
  std::memset(seq + 8, BS, 10);
  ProtoWrite(z, seq, sizeof seq);
  SetProtoStatus(z, keep != 0 ? keep : psCancelRequested);
}

// A raw byte for the header reader: XON/XOFF dropped, CANs counted.
int RawByte(TZmodemRec& z, int32_t ticks) {
  for (;;) {
    const int c = ProtoReadByte(z, ticks);
    if (c < 0) return c;
    if ((c & 0x7F) == XON || (c & 0x7F) == XOFF) continue;
    if (c == CAN) {
      if (++z.CanCount >= 5) return rCancel;
    } else {
      z.CanCount = 0;
    }
    return c;
  }
}

// One byte of an escaped stream: data byte, rFrameEnd | end, or a negative result.
inline int EscByte(TZmodemRec& z, int32_t ticks) {
  for (;;) {
    int c = RawByte(z, ticks);
    if (c < 0) return c;
    if (c != ZDLE) return c;
    // After ZDLE: CANs in a row run into the cancel count.
    for (;;) {
      c = RawByte(z, ticks);
      if (c < 0) return c;
      if (c != CAN) break;
    }
    switch (c) {
      case ZCRCE: case ZCRCG: case ZCRCQ: case ZCRCW:
        return rFrameEnd | c;
      case ZRUB0:
        return 0x7F;
      case ZRUB1:
        return 0xFF;
      default:
        if ((c & 0x60) == 0x40) return c ^ 0x40;
        return rGarbage;
    }
  }
}

// Takes the next byte when it is C (either parity), waiting briefly for it.
void TakeIfNext(TZmodemRec& z, uint8_t c) {
  TTickTimer t;
  NewTimer(t, 2);
  for (;;) {
    const int b = ProtoLookByte(z);
    if (b >= 0) {
      if ((b & 0x7F) == c) ProtoReadByte(z, 1);
      return;
    }
    if (TimerExpired(t)) return;
    PortIdleWaitInput(z.Port, 10);
  }
}

// Reads a header. HavePad: a ZPAD was already taken from the line.
int GetHeader(TZmodemRec& z, int32_t ticks, bool havePad = false) {
  size_t garbage = 0;
  TTickTimer t;
  NewTimer(t, ticks);
  int c = havePad ? ZPAD : -1;
  for (;;) {
    if (c != ZPAD) {
      const int32_t left = std::max<int32_t>(RemainingTicks(t), 0);
      c = RawByte(z, left);
      if (c < 0) return c;
      if (c != ZPAD) {
        if (++garbage > kGarbageLimit) return rGarbage;
        if (TimerExpired(t)) return rTimeout;
        continue;
      }
    }
    // ZPAD seen: more pads, then ZDLE.
    do {
      c = RawByte(z, ticks);
      if (c < 0) return c;
    } while (c == ZPAD);
    if (c != ZDLE) {
      ++garbage;
      continue;
    }
    c = RawByte(z, ticks);
    if (c < 0) return c;
    uint8_t hdr[7];
    if (c == ZHEX) {
      for (int i = 0; i < 7; ++i) {
        const int h1 = RawByte(z, ticks);
        if (h1 < 0) return h1;
        const int h2 = RawByte(z, ticks);
        if (h2 < 0) return h2;
        const int v1 = HexValue(h1), v2 = HexValue(h2);
        if (v1 < 0 || v2 < 0) return rGarbage;
        hdr[i] = static_cast<uint8_t>(v1 << 4 | v2);
      }
      uint16_t crc = 0;
      for (int i = 0; i < 7; ++i) crc = Crc16Update(crc, hdr[i]);
      if (crc != 0) return rBadCrc;
      // The CR and LF after a hex header are taken (a data subpacket may
      // follow at once); anything else stays on the line.
      TakeIfNext(z, 0x0D);
      TakeIfNext(z, 0x0A);
      z.HeaderType = hdr[0];
      std::memcpy(z.HeaderData, hdr + 1, 4);
      z.UseCrc32 = z.Direction == 2 ? 0 : z.UseCrc32;
      return hdr[0];
    }
    if (c == ZBIN || c == ZBIN32) {
      const bool c32 = c == ZBIN32;
      const int n = c32 ? 9 : 7;
      uint8_t b[9];
      for (int i = 0; i < n; ++i) {
        const int v = EscByte(z, ticks);
        if (v < 0) return v;
        if (v & rFrameEnd) return rGarbage;
        b[i] = static_cast<uint8_t>(v);
      }
      if (c32) {
        uint32_t crc = 0xFFFFFFFFu;
        for (int i = 0; i < 5; ++i) crc = Crc32Update(crc, b[i]);
        crc = ~crc;
        if (crc != (static_cast<uint32_t>(b[5]) | static_cast<uint32_t>(b[6]) << 8 |
                    static_cast<uint32_t>(b[7]) << 16 | static_cast<uint32_t>(b[8]) << 24))
          return rBadCrc;
      } else {
        uint16_t crc = 0;
        for (int i = 0; i < 7; ++i) crc = Crc16Update(crc, b[i]);
        if (crc != 0) return rBadCrc;
      }
      // The receiver checks the data that follow with the CRC of this header.
      if (z.Direction == 2) z.UseCrc32 = c32 ? 1 : 0;
      z.HeaderType = b[0];
      std::memcpy(z.HeaderData, b + 1, 4);
      return b[0];
    }
    ++garbage;
  }
}

// What each byte is worth in the escaped stream outside a ZDLE pair: 1 for data
// as it stands, 0 for ZDLE (also CAN) and for XON/XOFF with either parity,
// which the stream never carries as themselves.
constexpr std::array<uint8_t, 256> kPlain = [] {
  std::array<uint8_t, 256> t{};
  t.fill(1);
  t[ZDLE] = t[XON] = t[XOFF] = t[XON | 0x80] = t[XOFF | 0x80] = 0;
  return t;
}();

// The data byte a ZDLE pair with this second byte stands for, and whether the
// second byte makes no such pair (a frame end, a CAN, the odd).
constexpr bool PairsToData(int d) { return (d & 0x60) == 0x40 || d == ZRUB0 || d == ZRUB1; }

constexpr std::array<uint8_t, 256> kPairData = [] {
  std::array<uint8_t, 256> t{};
  for (int d = 0; d < 256; ++d) t[d] = static_cast<uint8_t>(d == ZRUB0 ? 0x7F : d == ZRUB1 ? 0xFF : d ^ 0x40);
  return t;
}();

constexpr std::array<uint8_t, 256> kNoPair = [] {
  std::array<uint8_t, 256> t{};
  for (int d = 0; d < 256; ++d) t[d] = PairsToData(d) ? 0 : 1;
  return t;
}();

// Decodes from the input ring, in place of the byte-wise path, what needs no
// waiting and no judgement: plain bytes, XON/XOFF (dropped) and ZDLE pairs
// that stand for one data byte. It stops before a frame end, a CAN run, a
// ZDLE whose partner has not arrived, or anything odd, which the byte-wise
// path then takes as before. A pair's place in the stream follows no pattern,
// so the loop decides by table and select, not by branch: each byte is stored
// and counted by its worth.
void TakePlainRun(TZmodemRec& z, uint8_t* buf, size_t max, size_t& len) {
  for (;;) {
    const uint8_t* in = nullptr;
    const size_t n = PortInputSpan(z.Port, in);
    // A byte gives at most one data byte, so this many fit without a check.
    const size_t end = std::min(n, max - len);
    size_t i = 0, o = len;
    unsigned pair = 0;  // the byte before was a ZDLE: 0 or 1
    for (; i < end; ++i) {
      const uint8_t c = in[i];
      if (pair & kNoPair[c]) break;
      // Masks, not a branch: the pair's byte or the byte itself.
      const auto m = static_cast<uint8_t>(0u - pair);
      buf[o] = static_cast<uint8_t>(c ^ ((c ^ kPairData[c]) & m));
      o += pair | kPlain[c];
      pair = (pair ^ 1u) & static_cast<unsigned>(c == ZDLE);
    }
    if (pair) --i;  // the ZDLE stays for the byte-wise path
    if (i == 0) return;
    PortTakeSpan(z.Port, i);
    if (o > len) z.CanCount = 0;
    len = o;
    if (i < n || len >= max) return;  // stopped inside the span: the byte-wise path goes on
  }
}

// Reads a data subpacket into Buf (at most Max bytes): the frame end, or a
// negative result. Len gets the bytes read.
int ReadData(TZmodemRec& z, uint8_t* buf, size_t max, size_t& len) {
  len = 0;
  const int32_t ticks = z.HandshakeTicks;
  for (;;) {
    TakePlainRun(z, buf, max, len);
    const int c = EscByte(z, ticks);
    if (c < 0) return c;
    if (c & rFrameEnd) {
      const uint8_t fe = static_cast<uint8_t>(c & 0xFF);
      if (z.UseCrc32) {
        uint32_t crc = Crc32Block(0xFFFFFFFFu, buf, len);
        crc = Crc32Update(crc, fe);
        uint8_t r[4];
        for (int i = 0; i < 4; ++i) {
          const int v = EscByte(z, ticks);
          if (v < 0) return v;
          if (v & rFrameEnd) return rGarbage;
          r[i] = static_cast<uint8_t>(v);
        }
        if (~crc != (static_cast<uint32_t>(r[0]) | static_cast<uint32_t>(r[1]) << 8 |
                     static_cast<uint32_t>(r[2]) << 16 | static_cast<uint32_t>(r[3]) << 24))
          return rBadCrc;
      } else {
        uint16_t crc = 0;
        for (size_t i = 0; i < len; ++i) crc = Crc16Update(crc, buf[i]);
        crc = Crc16Update(crc, fe);
        for (int i = 0; i < 2; ++i) {
          const int v = EscByte(z, ticks);
          if (v < 0) return v;
          if (v & rFrameEnd) return rGarbage;
          crc = Crc16Update(crc, static_cast<uint8_t>(v));
        }
        if (crc != 0) return rBadCrc;
      }
      return fe;
    }
    if (len >= max) return rLong;
    buf[len++] = static_cast<uint8_t>(c);
  }
}

void Report(TZmodemRec& z, int event) {
  TakeFileElapsed(z);
  if (z.FileLogHook) z.FileLogHook(z, event);
}

int64_t FreeSpace(const std::string& dir) {
  struct statvfs vs {};
  if (::statvfs(dir.empty() ? "." : dir.c_str(), &vs) != 0) return 0;
  return static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize);
}

// ---- receiving ------------------------------------------------------------------

enum class RxFile { Done, Skipped, Failed, BadHeader };

void SendRinit(TZmodemRec& z) {
  uint8_t d[4] = {0, 0, 0, static_cast<uint8_t>(CANFDX | CANOVIO | CANBRK | CANFC32)};
  SendHex(z, ZRINIT, d);
}

void SendAttnAndRpos(TZmodemRec& z, uint32_t pos) {
  if (!z.Attention.empty()) ProtoWrite(z, z.Attention.data(), z.Attention.size());
  SendHexPos(z, ZRPOS, pos);
}

// Closes an unfinished received file: its work file is kept for a resume,
// else removed.
void AbortReceivedFile(TZmodemRec& z) {
  if (!z.FileIsOpen) return;
  const uint16_t st = ProtoStatus(z);
  if (z.ForceResume) CloseReceive(z, false);
  else DropReceive(z);
  SetProtoStatus(z, st);
  Report(z, lfReceiveFail);
}

// Opens the announced file; 0, or the skip status 9932/9933, or another status
// that cancels. A file that exists is never truncated, appended to or skipped
// on the sender's say-so: the data go to a work file of their own that takes
// a free name when whole. Only the skip rules set here (own management) skip,
// and only a work file this receiver left for the same name, size, time and
// remote is taken up on a resume.
uint16_t OpenZmodemFile(TZmodemRec& z, uint64_t& start) {
  start = 0;
  z.ExistingFileRule = efRename;
  if (z.OwnManagement) {
    struct stat st {};
    const bool exists = ::stat(z.FilePath.c_str(), &st) == 0;
    const uint8_t rule = z.Management & 7;
    if ((z.Management & ZMSKNOLOC) && !exists) return psZNoSuchFile;
    if (exists && !ZRuleAccepts(rule, true, static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, z.AnnouncedSize,
                                z.FileDate))
      return psZNoOverwrite;
    if (rule == ZMCLOB) z.ExistingFileRule = efOverwrite;
  }
  const bool resume = z.ForceResume || (z.Conversion & 3) == ZCRESUM;
  uint64_t have = 0;
  if (!OpenWorkFile(z, resume ? z.AnnouncedSize : 0, have)) return ProtoStatus(z);
  start = have;
  return 0;
}

RxFile ReceiveFile(TZmodemRec& z) {
  // The file information subpacket.
  size_t len = 0;
  const int fe = ReadData(z, z.DataBuffer.data(), z.DataBuffer.size(), len);
  if (fe == rAbort) return RxFile::Failed;
  if (fe == rCancel) {
    SetProtoStatus(z, psCancelRequested);
    return RxFile::Failed;
  }
  if (fe < 0) return RxFile::BadHeader;
  z.Conversion = z.HeaderData[ZF0];
  z.Transport = z.HeaderData[ZF2];
  if (!z.OwnManagement) z.Management = z.HeaderData[ZF1] == 0 ? ZMNEW : z.HeaderData[ZF1];
  std::string name;
  uint64_t size = 0;
  int64_t mtime = 0;
  ZParseFileInfo(z.DataBuffer.data(), len, name, size, mtime);
  ResetFileCounters(z);
  z.FileSize = size;
  z.AnnouncedSize = size;
  z.SizeKnown = size != 0;
  // No date at all: now; a date that reads as 0: the file keeps the time it is written.
  z.FileDate = mtime < 0 ? plat::UnixNow() : mtime;
  bool refused = false;
  z.FilePath = ZReceivePath(z.ReceiveDir, name, (z.ProtoOptions & apZmodemKeepPath) != 0, refused);
  z.BytesLeftCount = size;
  Report(z, lfReceiveStart);
  if (refused || (z.AcceptHook && !z.AcceptHook(z))) {
    SetProtoStatus(z, 10000 + psFileRejected);
    SendHexPos(z, ZSKIP, 0);
    Report(z, lfReceiveSkip);
    SetProtoStatus(z, 0);
    return RxFile::Skipped;
  }
  const std::string target = z.FilePath;
  uint64_t start = 0;
  // This very offer was committed before and the sender never heard of it
  // (the line died before our ZRINIT reached it): the file is here already,
  // maybe tossed since. Asked for its last byte only, the sender ends the
  // file at once and counts it sent; nothing new is written. (The last byte,
  // not the end: a sender asked for a position at its file's end may fail
  // the file, as ifcico does.)
  bool held = false;
  uint64_t heldLength = 0;
  if (const auto before = FindReceivedOffer(CurrentOffer(z)); before && before->length <= 0xFFFFFFFFu) {
    held = true;
    heldLength = before->length;
    z.CommitRecord = before->record;
    z.FilePath = before->taken;
    start = heldLength > 0 ? heldLength - 1 : 0;
  } else {
    const uint16_t st = OpenZmodemFile(z, start);
    if (st == psZNoSuchFile || st == psZNoOverwrite) {
      SetProtoStatus(z, st);
      CallStatusHook(z, false, false);
      SendHexPos(z, ZSKIP, 0);
      Report(z, lfReceiveSkip);
      SetProtoStatus(z, 0);
      return RxFile::Skipped;
    }
    if (st != 0) {
      SendCancel(z, st);
      Report(z, lfReceiveFail);
      return RxFile::Failed;
    }
  }
  z.StartOffset = start;
  z.Resumed = !held && start > 0;
  z.BytesDoneCount = start;
  StartFileClock(z);
  CallStatusHook(z, false, false);

  uint32_t expected = static_cast<uint32_t>(start);
  SendHexPos(z, ZRPOS, expected);
  z.Errors = 0;
  // Data past the end of the file the record names: the sender has more than
  // arrived then, so the offer is received like any other after all. (The
  // bytes before that end are taken as they come and dropped.)
  auto receiveAfterAll = [&]() -> bool {
    held = false;
    z.CommitRecord.clear();
    z.FilePath = target;
    uint64_t from = 0;
    const uint16_t st = OpenZmodemFile(z, from);
    if (st != 0) {
      SendCancel(z, st);
      Report(z, lfReceiveFail);
      return false;
    }
    expected = static_cast<uint32_t>(from);
    z.StartOffset = from;
    z.Resumed = from > 0;
    z.BytesDoneCount = from;
    StartFileClock(z);  // what came before was dropped: the file starts over here
    SendAttnAndRpos(z, expected);
    return true;
  };
  auto error = [&](uint16_t status) -> bool {
    ++z.TotalErrors;
    if (++z.Errors > kMaxDataErrors) {
      AbortReceivedFile(z);
      SendCancel(z, status);
      return false;
    }
    SendAttnAndRpos(z, expected);
    return true;
  };
  for (;;) {
    if (ProtoAborted(z)) {
      AbortReceivedFile(z);
      return RxFile::Failed;
    }
    StatusCheck(z);
    const int h = GetHeader(z, z.HandshakeTicks);
    switch (h) {
      case ZDATA: {
        if (Pos32(z.HeaderData) != expected) {
          if (!error(psTooManyErrors)) return RxFile::Failed;
          continue;
        }
        bool more = true;
        // The line's abort test costs system calls (the carrier): at a fast
        // link it is asked once a tick, or every eight subpackets, not at each.
        TTickTimer abortCheck;
        NewTimer(abortCheck, 1);
        int sinceCheck = 0;
        while (more) {
          size_t n = 0;
          const int r = ReadData(z, z.DataBuffer.data(), z.DataBuffer.size(), n);
          if (r < 0) {
            if (r == rAbort) {
              AbortReceivedFile(z);
              return RxFile::Failed;
            }
            if (r == rCancel) {
              AbortReceivedFile(z);
              SetProtoStatus(z, psCancelRequested);
              return RxFile::Failed;
            }
            if (!error(r == rGarbage ? psZGarbage : (r == rLong ? psLongPacket : psTooManyErrors)))
              return RxFile::Failed;
            break;
          }
          if (held && expected + n > heldLength) {
            if (!receiveAfterAll()) return RxFile::Failed;
            break;
          }
          z.BlockPos = expected;
          if (!held && WriteBlock(z, z.DataBuffer.data(), static_cast<uint32_t>(n))) {
            const uint16_t ds = ProtoStatus(z);
            AbortReceivedFile(z);
            SendCancel(z, ds);
            return RxFile::Failed;
          }
          expected += static_cast<uint32_t>(n);
          z.BytesDoneCount = expected;
          z.Errors = 0;
          switch (r) {
            case ZCRCW:
              SendHexPos(z, ZACK, expected);
              more = false;
              break;
            case ZCRCQ:
              SendHexPos(z, ZACK, expected);
              break;
            case ZCRCE:
              more = false;
              break;
            default:
              break;
          }
          StatusCheck(z);
          // A stream of ZCRCG subpackets may carry a whole file: look for a
          // cancel (carrier, the window's abort) while it runs.
          if (++sinceCheck >= 8 || TimerExpired(abortCheck)) {
            sinceCheck = 0;
            NewTimer(abortCheck, 1);
            if (ProtoAborted(z)) {
              AbortReceivedFile(z);
              return RxFile::Failed;
            }
          }
        }
        break;
      }
      case ZEOF:
        if (Pos32(z.HeaderData) != expected) continue;  // an old ZEOF: the data follow
        if (held && expected != heldLength) {
          // Shorter than what arrived then: another file after all.
          if (!receiveAfterAll()) return RxFile::Failed;
          break;
        }
        if (held) {
          // Reported as received, under the name it took then.
          z.FileSize = expected;
          TakeFileElapsed(z);
          Report(z, lfReceiveOk);
          return RxFile::Done;
        }
        z.BlockPos = expected;
        CloseReceive(z, true);
        if (ProtoStatus(z) != 0) {
          const uint16_t st2 = ProtoStatus(z);
          Report(z, lfReceiveFail);
          SendCancel(z, st2);
          return RxFile::Failed;
        }
        TakeFileElapsed(z);
        Report(z, lfReceiveOk);
        return RxFile::Done;
      case ZFILE: {
        // The sender missed our ZRPOS: drop its subpacket and say it again.
        size_t n = 0;
        ReadData(z, z.WorkBuffer.data(), z.WorkBuffer.size(), n);
        SendHexPos(z, ZRPOS, expected);
        break;
      }
      case ZCAN:
      case ZABORT:
      case rCancel:
        AbortReceivedFile(z);
        SetProtoStatus(z, psCancelRequested);
        return RxFile::Failed;
      case ZFIN:
        AbortReceivedFile(z);
        SetProtoStatus(z, psCancelRequested);
        z.SessionEnded = 1;
        return RxFile::Failed;
      case rAbort:
        AbortReceivedFile(z);
        return RxFile::Failed;
      default:  // time-out, bad CRC, garbage, ZNAK ...
        if (!error(h == rGarbage ? psZGarbage : psTooManyErrors)) return RxFile::Failed;
        break;
    }
  }
}

void EndExchange(TZmodemRec& z) {
  z.SessionEnded = 1;
  for (uint8_t tries = 0; tries < std::max<uint8_t>(z.FinishTries, 1); ++tries) {
    SendHexPos(z, ZFIN, 0);
    int os = 0;
    TTickTimer t;
    NewTimer(t, z.FinishTicks);
    while (!TimerExpired(t)) {
      const int c = ProtoReadByte(z, std::max<int32_t>(RemainingTicks(t), 1));
      if (c == -2) return;  // the line is gone: nobody is left to answer
      if (c < 0) break;
      if (c == 'O') {
        if (++os >= 2) return;
      } else if (c == ZPAD) {
        const int h = GetHeader(z, z.FinishTicks, true);
        if (h != ZFIN) return;
        break;  // the sender repeated ZFIN: answer again
      }
    }
    if (os > 0) return;
  }
}

// The wait before the first ZRINIT gives a sender that is still starting
// the time to listen. A sender whose header arrives meanwhile is listening
// already: that header is returned (and answered at once by the caller)
// instead of sleeping out the rest. Damaged bytes only keep the wait going.
int AwaitSenderBeforeRinit(TZmodemRec& z) {
  TTickTimer t;
  NewTimer(t, kFirstRinitDelay);
  for (;;) {
    const int32_t left = RemainingTicks(t);
    if (left <= 0) return rTimeout;
    const int h = GetHeader(z, left);
    if (h >= 0 || h == rCancel || h == rAbort) return h;
    if (TimerExpired(t)) return rTimeout;
  }
}

// True when the input that the receiver is about to purge holds the start of
// a hex ZRQINIT: that sender is listening already and is answered at once
// (its bytes are purged all the same).
bool SenderAskedBeforeWeStarted(TZmodemRec& z) {
  if (!PortFillInput(z.Port)) return false;
  return PortPendingInput(z.Port).find("*\x18" "B00") != std::string::npos;
}

void RunReceiver(TZmodemRec& z) {
  const bool asked = SenderAskedBeforeWeStarted(z);
  ProtoPurgeInput(z);
  int pending = asked ? static_cast<int>(ZRQINIT) : AwaitSenderBeforeRinit(z);
  if (pending == rTimeout) {
    SendRinit(z);
    pending = rNone;
  }
  uint16_t tries = 0;
  for (;;) {
    if (ProtoAborted(z)) return;
    StatusCheck(z);
    const int h = pending != rNone ? pending : GetHeader(z, z.HandshakeTicks);
    pending = rNone;
    switch (h) {
      case ZRQINIT:
        SendRinit(z);
        break;
      case ZSINIT: {
        size_t n = 0;
        const int r = ReadData(z, z.DataBuffer.data(), z.DataBuffer.size(), n);
        if (r < 0) {
          SendHexPos(z, ZNAK, 0);
          break;
        }
        z.Attention.assign(reinterpret_cast<const char*>(z.DataBuffer.data()),
                           strnlen(reinterpret_cast<const char*>(z.DataBuffer.data()), std::min<size_t>(n, 32)));
        if (z.HeaderData[ZF0] & TESCCTL) z.EscapeAll = 1;
        SendHexPos(z, ZACK, 1);
        break;
      }
      case ZFREECNT: {
        const int64_t free = FreeSpace(z.ReceiveDir);
        SendHexPos(z, ZACK, static_cast<uint32_t>(std::min<int64_t>(free, 0xFFFFFFFF)));
        break;
      }
      case ZCOMMAND:
        SendHexPos(z, ZNAK, 0);
        break;
      case ZFIN:
      case ZCOMPL:
        // The sender ends only when it heard of every file.
        ForgetCommit(z);
        EndExchange(z);
        // Every file is in: a sender that hangs up during the closing
        // handshake (as most do right after their "OO") fails nothing.
        SetProtoStatus(z, 0);
        return;
      case ZFILE: {
        // The sender offers its next file only when it heard of the last one.
        ForgetCommit(z);
        const RxFile r = ReceiveFile(z);
        if (r == RxFile::BadHeader) {
          // A broken file header: ask for it again.
          if (++tries > z.HandshakeTries) {
            SetProtoStatus(z, psZNoHandshake);
            return;
          }
          SendRinit(z);
          break;
        }
        if (r == RxFile::Failed) {
          if (z.FileIsOpen) AbortReceivedFile(z);
          if (ProtoStatus(z) == 0 && !z.SessionEnded) SetProtoStatus(z, psCancelRequested);
          return;
        }
        tries = 0;
        SendRinit(z);
        break;
      }
      case ZCAN:
      case ZABORT:
      case rCancel:
        SetProtoStatus(z, psCancelRequested);
        return;
      case rAbort:
        return;
      default:
        if (++tries > z.HandshakeTries) {
          SetProtoStatus(z, psZNoHandshake);
          return;
        }
        SendRinit(z);
        break;
    }
  }
}

// ---- sending ----------------------------------------------------------------------

enum class TxFile { Sent, Skipped, Failed };

uint16_t FullBlock(const TZmodemRec& z) { return z.BlockClass ? 8192 : 1024; }

void SendFileHeader(TZmodemRec& z) {
  uint8_t d[4] = {0, 0, 0, 0};
  d[ZF0] = z.ForceResume ? ZCRESUM : 0;
  d[ZF1] = z.Management;
  SendBin(z, ZFILE, d);
  std::string name = (z.ProtoOptions & apZmodemSendPath) ? z.FilePath : NamePart(z.FilePath);
  for (auto& ch : name) {
    if (ch == '\\') ch = '/';
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  std::string info = name;
  info.push_back('\0');
  info += std::to_string(z.FileSize);
  if (z.FileDate != 0) {
    info.push_back(' ');
    info += IntToOctal(static_cast<uint32_t>(z.FileDate));
  }
  info.push_back('\0');
  std::vector<uint8_t> v;
  ZBuildData(v, reinterpret_cast<const uint8_t*>(info.data()), info.size(), ZCRCW, z.UseCrc32 != 0,
             z.EscapeAll != 0);
  Send(z, v);
}

// Streams the file from Pos; returns when ZEOF was answered, or on failure.
TxFile SendData(TZmodemRec& z, uint32_t pos) {
  std::vector<uint8_t>& out = z.WorkBuffer;
  bool newFrame = true;
  uint32_t eofErrors = 0;
  // The line's abort test costs system calls (the carrier): while subpackets
  // stream it is asked once a tick, or every eight subpackets, not at each.
  TTickTimer abortCheck;
  NewTimer(abortCheck, 1);
  int sinceCheck = 0;
  for (;;) {
    if (newFrame || ++sinceCheck >= 8 || TimerExpired(abortCheck)) {
      sinceCheck = 0;
      NewTimer(abortCheck, 1);
      if (ProtoAborted(z)) return TxFile::Failed;
    }
    if (newFrame) {
      uint8_t d[4];
      SetPos(d, pos);
      SendBin(z, ZDATA, d);
      z.BytesSinceW = 0;
      newFrame = false;
    }
    if (z.IdleHook) z.IdleHook(z);
    z.BlockPos = pos;
    const uint8_t* blk = nullptr;
    uint32_t len = z.BlockSize;
    const bool last = ReadBlock(z, blk, len);
    if (ProtoStatus(z) != 0) {
      SendCancel(z, ProtoStatus(z));
      return TxFile::Failed;
    }
    uint8_t fe = ZCRCG;
    if (last) fe = ZCRCE;
    else if (z.ReceiverBuffer != 0 && z.BytesSinceW + len >= z.ReceiverBuffer) fe = ZCRCW;
    // Built in place: the buffer keeps its size from block to block, so no
    // block pays for clearing it first.
    if (out.size() < ZDataRoom(len)) out.resize(ZDataRoom(len));
    const size_t n = ZPutData(out.data(), blk, len, fe, z.UseCrc32 != 0, z.EscapeAll != 0);
    if (!ProtoWrite(z, out.data(), n)) return TxFile::Failed;
    pos += len;
    z.BytesDoneCount = pos;
    z.BytesSinceW += len;
    if (z.SlowStart && ++z.GoodBlocks >= 5) {
      z.SlowStart = 0;
      z.BlockSize = FullBlock(z);
    }
    StatusCheck(z);

    // Replies: waited for after ZCRCW, looked at in passing while streaming.
    bool wantAck = fe == ZCRCW;
    bool reposition = false;
    for (;;) {
      int h;
      if (wantAck) {
        h = GetHeader(z, z.ReplyTicks);
      } else {
        const int c = ProtoPeekByte(z);
        if (c < 0) break;
        if (c != ZPAD && c != CAN) continue;
        if (c == CAN && ++z.CanCount < 5) continue;
        h = c == CAN ? rCancel : GetHeader(z, z.HandshakeTicks, true);
      }
      switch (h) {
        case ZACK:
          if (wantAck) wantAck = false;
          continue;
        case ZRPOS: {
          pos = Pos32(z.HeaderData);
          z.LastPosition = pos;
          if (z.BlockSize > 256) z.BlockSize = static_cast<uint16_t>(z.BlockSize / 2);
          z.SlowStart = 1;
          z.GoodBlocks = 0;
          ++z.TotalErrors;
          ProtoPurgeOutput(z);
          reposition = true;
          wantAck = false;
          break;
        }
        case ZABORT:
        case ZCAN:
        case ZFIN:
        case rCancel:
          SetProtoStatus(z, psCancelRequested);
          return TxFile::Failed;
        case rAbort:
          return TxFile::Failed;
        case ZRINIT:
        case ZSKIP:
          if (!wantAck) continue;
          wantAck = false;
          continue;
        case rTimeout:
          if (++z.Errors > kMaxDataErrors) {
            SendCancel(z, psTooManyErrors);
            return TxFile::Failed;
          }
          reposition = true;  // send again from the acknowledged position
          pos = z.LastPosition;
          wantAck = false;
          break;
        default: {
          uint8_t d[4] = {0, 0, 0, 0};
          SendBin(z, ZNAK, d);
          continue;
        }
      }
      break;
    }
    if (reposition) {
      newFrame = true;
      continue;
    }
    if (!last) continue;

    // End of file: ZEOF and its answer.
    for (;;) {
      uint8_t eofPos[4];
      SetPos(eofPos, pos);
      SendBin(z, ZEOF, eofPos);
      if (!ProtoWaitOutput(z, 0, z.ReplyTicks)) {
        if (ProtoStatus(z) == 0) SetProtoStatus(z, 10000 + 2923);
        return TxFile::Failed;
      }
      const int h = GetHeader(z, z.FinishTicks);
      if (h == ZRINIT || h == ZSKIP) return TxFile::Sent;
      if (h == ZRPOS) {
        pos = Pos32(z.HeaderData);
        if (z.BlockSize > 256) z.BlockSize = static_cast<uint16_t>(z.BlockSize / 2);
        z.SlowStart = 1;
        z.GoodBlocks = 0;
        newFrame = true;
        break;
      }
      if (h == ZABORT || h == ZCAN || h == rCancel) {
        SetProtoStatus(z, psCancelRequested);
        return TxFile::Failed;
      }
      if (h == rAbort) return TxFile::Failed;
      if (h == ZACK) continue;
      if (h >= 0) {
        uint8_t d[4] = {0, 0, 0, 0};
        SendBin(z, ZNAK, d);
      }
      if (++eofErrors > kMaxDataErrors) {
        SendCancel(z, psTooManyErrors);
        return TxFile::Failed;
      }
    }
  }
}

TxFile TransmitFile(TZmodemRec& z) {
  SendFileHeader(z);
  uint16_t tries = 0;
  for (;;) {
    if (ProtoAborted(z)) return TxFile::Failed;
    const int h = GetHeader(z, z.HandshakeTicks);
    switch (h) {
      case ZSKIP:
        SetProtoStatus(z, psZSkipFile);
        CallStatusHook(z, false, false);
        SetProtoStatus(z, 0);
        return TxFile::Skipped;
      case ZCRC: {
        const uint32_t crc = FileCrc32(z, z.FilePath, Pos32(z.HeaderData));
        SendHexPos(z, ZCRC, crc);
        break;
      }
      case ZRPOS: {
        const uint32_t pos = Pos32(z.HeaderData);
        z.StartOffset = pos;
        z.Resumed = pos > 0;  // the receiver holds the start from an earlier try
        z.LastPosition = pos;
        z.BytesDoneCount = pos;
        z.BlockSize = FullBlock(z);
        z.SlowStart = 0;
        z.Errors = 0;
        StartFileClock(z);
        return SendData(z, pos);
      }
      case ZCAN:
      case ZABORT:
      case rCancel:
        SetProtoStatus(z, psCancelRequested);
        return TxFile::Failed;
      case rAbort:
        return TxFile::Failed;
      case ZRINIT:
      case ZNAK:
      case rTimeout:
      case rBadCrc:
      default:
        if (h == ZRINIT && tries == 0) {
          // A ZRINIT that crossed our ZFILE: wait once more before repeating.
          ++tries;
          break;
        }
        if (++tries > z.HandshakeTries) {
          SetProtoStatus(z, 10000 + 2923);
          return TxFile::Failed;
        }
        SendFileHeader(z);
        break;
    }
  }
}

bool SenderHandshake(TZmodemRec& z) {
  z.Attention = "rz\r";
  ProtoWrite(z, z.Attention.data(), z.Attention.size());
  uint8_t zero[4] = {0, 0, 0, 0};
  SendHex(z, ZRQINIT, zero);
  uint16_t tries = 0;
  for (;;) {
    if (ProtoAborted(z)) return false;
    const int h = GetHeader(z, z.HandshakeTicks);
    switch (h) {
      case ZRINIT:
        z.ReceiverBuffer = static_cast<uint16_t>(z.HeaderData[ZP0] | z.HeaderData[ZP1] << 8);
        z.UseCrc32 = (z.HeaderData[ZF0] & CANFC32) ? 1 : 0;
        z.CheckKind = z.UseCrc32 ? bcCrc32 : bcCrc16;
        if (z.HeaderData[ZF0] & ESCCTL) z.EscapeAll = 1;
        return true;
      case ZCHALLENGE:
        SendHex(z, ZACK, z.HeaderData);
        break;
      case ZCAN:
      case ZABORT:
      case rCancel:
        SetProtoStatus(z, psCancelRequested);
        return false;
      case rAbort:
        return false;
      case rTimeout:
      case rBadCrc:
      case rGarbage:
        if (++tries > z.HandshakeTries) {
          SetProtoStatus(z, psZNoHandshake);
          return false;
        }
        SendHex(z, ZRQINIT, zero);
        break;
      default:
        SendHex(z, ZNAK, zero);
        break;
    }
  }
}

void SenderFinish(TZmodemRec& z) {
  uint8_t zero[4] = {0, 0, 0, 0};
  for (uint8_t tries = 0; tries < std::max<uint8_t>(z.FinishTries, 1); ++tries) {
    SendHex(z, ZFIN, zero);
    TTickTimer t;
    NewTimer(t, z.FinishTicks);
    // A receiver that sent ZRINIT unasked and again for our ZRQINIT (an
    // empty batch reaches here with the second still on the way) answers
    // our ZFIN after it: that ZRINIT is passed over. Ending without "OO"
    // would leave the remote's ZFIN to open our next receive, which would
    // take it for a sender with nothing to send.
    int h = rTimeout;
    do {
      h = GetHeader(z, std::max<int32_t>(RemainingTicks(t), 1));
    } while (h == ZRINIT && !TimerExpired(t));
    if (h == ZFIN) {
      ProtoWrite(z, "OO", 2);
      ProtoWaitOutput(z, 0, 18);
      SetProtoStatus(z, 0);
      return;
    }
    if (h != rTimeout && h != ZRINIT) break;
  }
  SetProtoStatus(z, 0);
}

void RunSender(TZmodemRec& z) {
  if (!SenderHandshake(z)) return;
  for (;;) {
    std::string name;
    if (!z.NextFileHook || !z.NextFileHook(z, name)) {
      if (ProtoStatus(z) != 0) return;
      break;
    }
    z.FilePath = name;
    ResetFileCounters(z);
    OpenForSend(z);
    if (ProtoStatus(z) != 0 || !z.FileIsOpen) {
      // A file that cannot be opened (gone or changed since the next-file
      // hook looked at it) is passed over before the remote hears of it:
      // the rest of the list still goes.
      Report(z, lfTransmitFail);
      SetProtoStatus(z, 0);
      continue;
    }
    StartFileClock(z);
    Report(z, lfTransmitStart);
    const TxFile r = TransmitFile(z);
    TakeFileElapsed(z);
    CloseSend(z);
    if (r == TxFile::Sent) {
      Report(z, lfTransmitOk);
      continue;
    }
    if (r == TxFile::Skipped) {
      Report(z, lfTransmitSkip);
      continue;
    }
    if (ProtoStatus(z) == 0) SetProtoStatus(z, psCancelRequested);
    Report(z, lfTransmitFail);
    ProtoPurgeOutput(z);
    return;
  }
  SenderFinish(z);
}

}  // namespace

// ---- framing helpers -------------------------------------------------------------

void ZBuildHexHeader(std::vector<uint8_t>& out, uint8_t type, const uint8_t data[4]) {
  out.push_back(ZPAD);
  out.push_back(ZPAD);
  out.push_back(ZDLE);
  out.push_back(ZHEX);
  uint16_t crc = Crc16Update(0, type);
  PutHexByte(out, type);
  for (int i = 0; i < 4; ++i) {
    PutHexByte(out, data[i]);
    crc = Crc16Update(crc, data[i]);
  }
  PutHexByte(out, static_cast<uint8_t>(crc >> 8));
  PutHexByte(out, static_cast<uint8_t>(crc));
  out.push_back(0x0D);
  out.push_back(0x8A);
  if (type != ZACK && type != ZFIN) out.push_back(XON);
}

void ZBuildBinHeader(std::vector<uint8_t>& out, uint8_t type, const uint8_t data[4], bool crc32, bool escapeAll) {
  const uint8_t* table = StaticEscTable(escapeAll);
  uint8_t last = 0;
  out.push_back(ZPAD);
  out.push_back(ZDLE);
  out.push_back(crc32 ? ZBIN32 : ZBIN);
  if (crc32) {
    uint32_t crc = Crc32Update(0xFFFFFFFFu, type);
    PutEsc(out, table, type, last);
    for (int i = 0; i < 4; ++i) {
      crc = Crc32Update(crc, data[i]);
      PutEsc(out, table, data[i], last);
    }
    crc = ~crc;
    for (int i = 0; i < 4; ++i) PutEsc(out, table, static_cast<uint8_t>(crc >> (8 * i)), last);
  } else {
    uint16_t crc = Crc16Update(0, type);
    PutEsc(out, table, type, last);
    for (int i = 0; i < 4; ++i) {
      crc = Crc16Update(crc, data[i]);
      PutEsc(out, table, data[i], last);
    }
    PutEsc(out, table, static_cast<uint8_t>(crc >> 8), last);
    PutEsc(out, table, static_cast<uint8_t>(crc), last);
  }
}

void ZBuildData(std::vector<uint8_t>& out, const uint8_t* data, size_t len, uint8_t frameEnd, bool crc32,
                bool escapeAll) {
  const size_t base = out.size();
  out.resize(base + ZDataRoom(len));
  const size_t n = ZPutData(out.data() + base, data, len, frameEnd, crc32, escapeAll);
  out.resize(base + n);
}

size_t ZPutData(uint8_t* dst, const uint8_t* data, size_t len, uint8_t frameEnd, bool crc32, bool escapeAll) {
  const uint8_t* table = StaticEscTable(escapeAll);
  uint8_t* o = dst;
  uint8_t last = 0;
  auto put = [&](uint8_t c) {
    const uint8_t e = table[c];
    if (e == 1 || (e == 2 && (last & 0x7F) == '@')) {
      *o++ = ZDLE;
      *o++ = static_cast<uint8_t>(c ^ 0x40);
    } else {
      *o++ = c;
    }
    last = c;
  };
  // The data without a branch a byte: both bytes of an escaped pair are
  // stored and the pointer moves on one or two. File data escapes at random
  // places, which a branch a byte mispredicts: this took less than half the
  // time of the byte-wise form in a transfer.
  auto putData = [&] {
    uint8_t* q = o;
    uint8_t prev = last;
    for (size_t i = 0; i < len; ++i) {
      const uint8_t c = data[i];
      const uint8_t e = table[c];
      const unsigned esc = (e & 1u) | ((e >> 1) & static_cast<unsigned>((prev & 0x7F) == '@'));
      q[0] = esc ? ZDLE : c;
      q[1] = static_cast<uint8_t>(c ^ 0x40);
      q += 1 + esc;
      prev = c;
    }
    o = q;
    last = prev;
  };
  if (crc32) {
    uint32_t crc = Crc32Block(0xFFFFFFFFu, data, len);
    putData();
    crc = Crc32Update(crc, frameEnd);
    *o++ = ZDLE;
    *o++ = frameEnd;
    crc = ~crc;
    for (int i = 0; i < 4; ++i) put(static_cast<uint8_t>(crc >> (8 * i)));
  } else {
    uint16_t crc = Crc16Block(0, data, len);
    putData();
    crc = Crc16Update(crc, frameEnd);
    *o++ = ZDLE;
    *o++ = frameEnd;
    put(static_cast<uint8_t>(crc >> 8));
    put(static_cast<uint8_t>(crc));
  }
  // XON after a ZCRCW subpacket lets a sender that was stopped go on.
  if (frameEnd == ZCRCW) *o++ = XON;
  return static_cast<size_t>(o - dst);
}

std::string ZReceivePath(const std::string& receiveDir, std::string name, bool keepPath, bool& refused) {
  for (auto& ch : name)
    if (ch == '/') ch = '\\';
  name = UpperStr(name);
  refused = false;
  if (keepPath) {
    // Only for a trusted set-up: the name is still made safe part by part.
    std::string path;
    size_t b = 0;
    while (b <= name.size()) {
      size_t e = name.find('\\', b);
      if (e == std::string::npos) e = name.size();
      auto part = SafeBareName(name.substr(b, e - b));
      // The receiver's own work directory is no place a sender may name.
      if (part && strcasecmp(part->c_str(), kWorkDirName) == 0) {
        path.clear();
        break;
      }
      if (part) path = path.empty() ? *part : path + "/" + *part;
      b = e + 1;
    }
    if (!path.empty()) return JoinPath(receiveDir, path);
  } else if (auto bare = SafeBareName(name)) {
    return JoinPath(receiveDir, *bare);
  }
  // Only shown in the log of the refusal; nothing is opened under it.
  refused = true;
  return JoinPath(receiveDir, name.empty() ? std::string("?") : NamePart(name));
}

bool ZParseFileInfo(const uint8_t* data, size_t len, std::string& name, uint64_t& size, int64_t& mtime) {
  name.clear();
  size = 0;
  mtime = 0;
  size_t i = 0;
  while (i < len && data[i] != 0) name.push_back(static_cast<char>(data[i++]));
  if (i >= len) return !name.empty();
  ++i;
  std::string rest;
  while (i < len && data[i] != 0) rest.push_back(static_cast<char>(data[i++]));
  // Fields: size (decimal), mtime (octal), mode, serial, files left, bytes left.
  size_t p = 0;
  auto word = [&]() {
    while (p < rest.size() && rest[p] == ' ') ++p;
    const size_t b = p;
    while (p < rest.size() && rest[p] != ' ') ++p;
    return rest.substr(b, p - b);
  };
  const std::string s = word();
  bool digits = !s.empty();
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') {
      digits = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  size = digits ? v : 0;
  const std::string date = word();
  mtime = date.empty() ? -1 : static_cast<int64_t>(OctalToInt(date));
  return !name.empty();
}

bool ZRuleAccepts(uint8_t rule, bool exists, uint64_t localSize, int64_t localDate, uint64_t remoteSize,
                  int64_t remoteDate) {
  if (!exists) return true;
  switch (rule & 7) {
    case 0: case 3: case 4:
      return true;
    case 1:
      return remoteDate > localDate || localSize < remoteSize;
    case 2: case 5:
      return remoteDate > localDate;
    case 6:
      return remoteDate != localDate || remoteSize != localSize;
    case 7:
    default:
      return false;
  }
}

// ---- the engine -------------------------------------------------------------------

uint16_t CreateZmodem(TZmodemRec& z, TPortRec* port, uint16_t options) {
  const uint16_t st = InitProtocolRec(z, port, options);
  if (st != 0) return st;
  z.Kind = kZmodem;
  z.CheckKind = bcCrc32;
  z.HandshakeTicks = 1092;
  z.BlockSize = 1024;
  z.BigBlocks = (options & apZmodem8K) ? 1 : 0;
  z.BlockClass = 0;
  z.BlockOverhead = 20;
  z.TurnaroundMs = 0;
  z.Management = ZMNEW;
  try {
    z.DataBuffer.assign(z.BigBlocks ? 8192 : 1024, 0);
    z.WorkBuffer.reserve(z.BigBlocks ? 16384 + 64 : 2048 + 64);
    z.WorkBuffer.assign(z.BigBlocks ? 16384 : 2048, 0);
  } catch (const std::bad_alloc&) {
    SetProtoStatus(z, psOutOfMemory);
    return psOutOfMemory;
  }
  return 0;
}

void FreeZmodem(TZmodemRec& z) {
  z.DataBuffer.clear();
  z.DataBuffer.shrink_to_fit();
  z.WorkBuffer.clear();
  z.WorkBuffer.shrink_to_fit();
  z.FileBuffer.reset();
}

void SetFileManagement(TZmodemRec& z, bool own, bool skipMissing, uint8_t rule) {
  z.OwnManagement = own ? 1 : 0;
  z.Management = static_cast<uint8_t>((skipMissing ? ZMSKNOLOC : 0) | (rule & 7));
}

void SetForceResume(TZmodemRec& z, bool on) { z.ForceResume = on ? 1 : 0; }

void UseBigBlocks(TZmodemRec& z, bool on) {
  if (!z.BigBlocks) return;
  z.BlockClass = on ? 1 : 0;
  z.BlockSize = on ? 8192 : 1024;
}

void SetFinishWait(TZmodemRec& z, int32_t ticks, uint8_t tries) {
  if (ticks != 0) z.FinishTicks = ticks;
  z.FinishTries = tries;
}

void ZmodemReceive(TZmodemRec& z) {
  z.Direction = 2;
  z.SessionEnded = 0;
  z.CanCount = 0;
  z.RememberCommits = true;
  z.CommitRecord.clear();  // only this transfer's next file or end tells of it
  if (z.Port != nullptr) z.Port->SplitStatus = 1;
  SetProtoStatus(z, 0);
  EnterTransfer(z);
  RunReceiver(z);
  if (z.FileIsOpen) AbortReceivedFile(z);
  if (z.SessionEnded && ProtoStatus(z) == psCancelRequested) SetProtoStatus(z, 0);
  LeaveTransfer(z);
  if (z.Port != nullptr) z.Port->SplitStatus = 0;
}

void ZmodemTransmit(TZmodemRec& z) {
  z.Direction = 1;
  z.CanCount = 0;
  if (z.Port != nullptr) z.Port->SplitStatus = 1;
  SetProtoStatus(z, 0);
  EnterTransfer(z);
  RunSender(z);
  if (z.FileIsOpen) {
    CloseSend(z);
    Report(z, lfTransmitFail);
    ProtoPurgeOutput(z);
  }
  LeaveTransfer(z);
  if (z.Port != nullptr) z.Port->SplitStatus = 0;
}

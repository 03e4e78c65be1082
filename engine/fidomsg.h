// The stored message file (*.MSG): one netmail message in a file of its own,
// named by its decimal number + ".msg", in the netmail directory. A 190-byte
// FTS-0001 header, then the text (kludge lines first), then one zero byte.
// This unit holds the header record, its attribute texts, the reader and the
// tosser's numbered copy writer; MakeFidoMsg (makefido.h) writes new messages.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/datelib.h"
#include "common/ftnaddr.h"

static_assert(std::endian::native == std::endian::little, "records are little-endian");

#pragma pack(push, 1)
// The 190-byte header, cleared to zero before it is filled. Zones, points and
// domains are not held here: they travel in the INTL/TOPT/FMPT kludge lines.
//
//   0 from name (36)    36 to name (36)     72 subject (72)    144 date text (20)
// 164 times read       166 dest node       168 orig node      170 cost
// 172 orig net         174 dest net        176 date written   180 date arrived
// 184 reply to         186 attribute       188 next reply
struct TFidoMsgHeader {
  char FromName[36];   // zero-terminated unless full
  char ToName[36];
  char Subject[72];    // a full subject has no zero of its own
  char DateTime[20];   // "dd mmm YY  HH:MM:SS"
  uint16_t TimesRead;
  uint16_t DestNode;
  uint16_t OrigNode;
  uint16_t Cost;
  uint16_t OrigNet;
  uint16_t DestNet;
  TMsgStamp DateWritten;  // packed DOS date-time, date in the low word
  TMsgStamp DateArrived;
  uint16_t ReplyTo;
  uint16_t Attribute;
  uint16_t NextReply;
};
#pragma pack(pop)
static_assert(sizeof(TFidoMsgHeader) == 190);
static_assert(offsetof(TFidoMsgHeader, FromName) == 0);
static_assert(offsetof(TFidoMsgHeader, ToName) == 36);
static_assert(offsetof(TFidoMsgHeader, Subject) == 72);
static_assert(offsetof(TFidoMsgHeader, DateTime) == 144);
static_assert(offsetof(TFidoMsgHeader, TimesRead) == 164);
static_assert(offsetof(TFidoMsgHeader, DestNode) == 166);
static_assert(offsetof(TFidoMsgHeader, OrigNode) == 168);
static_assert(offsetof(TFidoMsgHeader, Cost) == 170);
static_assert(offsetof(TFidoMsgHeader, OrigNet) == 172);
static_assert(offsetof(TFidoMsgHeader, DestNet) == 174);
static_assert(offsetof(TFidoMsgHeader, DateWritten) == 176);
static_assert(offsetof(TFidoMsgHeader, DateArrived) == 180);
static_assert(offsetof(TFidoMsgHeader, ReplyTo) == 184);
static_assert(offsetof(TFidoMsgHeader, Attribute) == 186);
static_assert(offsetof(TFidoMsgHeader, NextReply) == 188);

// FTS-0001 attribute bits of the header word at 186.
enum : uint16_t {
  kMsgPrivate = 0x0001,
  kMsgCrash = 0x0002,
  kMsgReceived = 0x0004,
  kMsgSent = 0x0008,
  kMsgFileAttach = 0x0010,
  kMsgInTransit = 0x0020,
  kMsgOrphan = 0x0040,
  kMsgKillSent = 0x0080,
  kMsgLocal = 0x0100,
  kMsgHold = 0x0200,
  kMsgUnused = 0x0400,
  kMsgFileRequest = 0x0800,
  kMsgReturnReceiptReq = 0x1000,
  kMsgIsReturnReceipt = 0x2000,
  kMsgAuditRequest = 0x4000,
  kMsgFileUpdateReq = 0x8000,
};

constexpr size_t kFidoMsgHeaderSize = sizeof(TFidoMsgHeader);
// Stored message numbers are 16-bit.
constexpr uint32_t kMaxFidoMsgNumber = 65535;
// A text longer than this is cut by the reader (TFidoMsg::TextCut).
constexpr size_t kMaxFidoMsgText = size_t{1} << 20;

// The short texts of the set bits in bit order, blank-separated ("pvt cra loc").
std::string FidoMsgAttrText(uint16_t attribute);

// A header text field as a string: up to its first zero, never past the field.
std::string FidoMsgField(const char* field, size_t size);
// Copies TEXT into a header field: cut to the field, zero-filled behind it (a
// text that fills the field has no zero of its own).
void SetFidoMsgField(char* field, size_t size, std::string_view text);

// What the readers take from the kludge lines right after the header.
struct TFidoMsgKludges {
  std::vector<std::string> Lines;  // every leading kludge line, without ^A and line end
  bool HasIntl = false;
  TFtnAddr IntlDest{};  // INTL: destination first, then origin
  TFtnAddr IntlOrig{};
  bool HasTopt = false;
  uint16_t DestPoint = 0;
  bool HasFmpt = false;
  uint16_t OrigPoint = 0;
  bool HasFlags = false;  // a FLAG(S) line; its words in any order
  bool Direct = false;
  bool Immediate = false;
  bool KillFile = false;
  std::string MsgId;  // value of "MSGID:", trimmed; empty when none
};

// Reads the kludge lines at the start of a message text: lines that start with
// ^A, ended by CR, LF, CR LF or NUL; the scan stops at the first line that does
// not start with ^A, at an empty line, at a NUL and at the end of the text.
// Returns the offset of the first byte after the kludge lines.
size_t ScanFidoMsgKludges(std::string_view text, TFidoMsgKludges& k);

// One stored message as read.
struct TFidoMsg {
  TFidoMsgHeader Header{};
  std::string Text;   // the bytes after the header, up to the first zero byte
  bool Terminated = false;  // the text ended in its zero byte
  bool TextCut = false;     // the text was longer than the reader's limit
  TFidoMsgKludges Kludges;
};

// Parses a whole *.MSG image. 0, or 100 when it is shorter than the header.
uint32_t ParseFidoMsg(std::string_view data, TFidoMsg& msg, size_t maxText = kMaxFidoMsgText);
// Reads a *.MSG file (opened shared for reading). 0, 100 for a file shorter than
// the header, or the Windows error of the open or read.
uint32_t ReadFidoMsg(const std::string& fileName, TFidoMsg& msg, size_t maxText = kMaxFidoMsgText);

// Reads the header alone: Header is zero-filled first; true only when all 190
// bytes were read; TextSize := the file's size minus the header.
bool ReadMsgHeader(const std::string& fileName, TFidoMsgHeader& header, int64_t& textSize);
// Rewrites the 190 bytes at offset 0 of an existing file; the text is untouched.
bool WriteMsgHeader(const std::string& fileName, const TFidoMsgHeader& header);

// The file name of message NUMBER in DIR: DIR (a separator added) + number + ".msg".
std::string FidoMsgFileName(std::string_view dir, uint32_t number);
// True when DIR holds message NUMBER as N.msg or N.MSG (writers differ).
bool FidoMsgNumberTaken(std::string_view dir, uint32_t number);

// Writes a stored message (header, the text's LEN bytes when LEN > 0, one zero
// byte) into DIR under the first number above COUNTER whose file does not exist
// yet (as N.msg or N.MSG); an earlier file is never replaced. When no number up to 65535 is free,
// the free numbers from 1 on are taken. COUNTER and PATH are set to what was
// written. 0, 80 when every number is taken, or the Windows error of the create
// or write (a half-written file is removed).
uint32_t WriteFidoMsgNew(std::string_view dir, uint32_t& counter, const TFidoMsgHeader& header, const char* text,
                         int32_t len, std::string& path);

// Replaces, removes or adds the kludge line that starts with KLUDGE (^A and its
// name) in TEXT. Found: the line up to its end (NUL, CR, LF or the end of the
// text) gives way to NEWLINE, the line end staying; an empty NEWLINE takes the
// line end (CR, LF or CR LF) with it; true. Not found: with ADDIFMISSING a
// non-empty NEWLINE goes to the very start of the text, CR LF appended when it
// holds no CR; false.
bool SetMsgKludge(std::string& text, std::string_view kludge, bool addIfMissing, std::string_view newLine);

// Rewrites a stored message for new addresses and outbound flags: HEADER at the
// start, and in the text the INTL line (kept or added when the zones differ), the
// FMPT and TOPT lines of the points, the FLAGS line (KFS DIR IMM of flags 32, 4
// and 2, removed when none) and the origin of the MSGID line (its serial stays).
// The new file is written beside the old one and renamed over it, so a crash
// leaves the old or the new message whole. False when the message cannot be read
// whole or the new file cannot be written, with the old file untouched.
bool UpdateMsgFile(const std::string& fileName, const TFidoMsgHeader& header, const TFtnAddr& fromAddr,
                   uint32_t flags, const TFtnAddr& toAddr);

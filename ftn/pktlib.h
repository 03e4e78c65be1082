// pktlib: FTN packets (types 2, 2+ and 2.2): the 58-byte header, the packed
// message, the reader TPktFile that hands out one message (or one piece of a long
// text) at a time, and the writers that build messages with their control lines.
//
// A packet file:
//   TPktHeader (58 bytes)
//   { TPackedMsgHeader (14) | date NUL | to NUL | from NUL | subject NUL | text NUL } ...
//   0x0000
// All integers little-endian; texts are bytes as received (never converted).
#pragma once
#include <sys/types.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/basclass.h"
#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "platform/files.h"

static_assert(std::endian::native == std::endian::little, "packets are little-endian");

#pragma pack(push, 1)
// The packet header. Offsets 4..15 and 38..57 mean different things per type:
//
//  off  type 2 (FTS-0001)   type 2+ (FSC-0039/48)        type 2.2 (FSC-0045)
//    0  orig node           orig node                    orig node
//    2  dest node           dest node                    dest node
//    4  year                year                         orig point
//    6  month (0 = Jan)     month                        dest point
//  8-15 day hour min sec    day hour min sec             reserved
//   16  baud (0)            baud (0)                     sub-version 2
//   18  packet type 2       packet type 2                packet type 2
//   20  orig net            orig net (-1: aux net at 38) orig net
//   22  dest net            dest net                     dest net
//   24  product code        product code, low byte       product code
//   25  serial number       revision major               product revision
//   26  password[8], NUL-padded, no terminator
//   34  orig zone           orig zone                    orig zone
//   36  dest zone           dest zone                    dest zone
//   38  fill                aux net                      orig domain[8] (38..45)
//   40  fill                capability word, swapped     (domain)
//   42  fill                product code, high byte      (domain)
//   43  fill                revision minor               (domain)
//   44  fill                capability word (bit 0: 2+)  (domain)
//   46  fill                orig zone                    dest domain[8] (46..53)
//   48  fill                dest zone                    (domain)
//   50  fill                orig point                   (domain)
//   52  fill                dest point                   (domain)
//   54  fill                product data (0)             product data
struct TPktHeader {
  uint16_t OrigNode;
  uint16_t DestNode;
  uint16_t Year;
  uint16_t Month;
  uint16_t Day;
  uint16_t Hour;
  uint16_t Minute;
  uint16_t Second;
  uint16_t Baud;
  uint16_t PktType;
  uint16_t OrigNet;
  uint16_t DestNet;
  uint8_t ProductLo;
  uint8_t RevMajor;
  char Password[8];
  uint16_t OrigZone;
  uint16_t DestZone;
  uint16_t AuxNet;
  uint16_t CapWordSwapped;
  uint8_t ProductHi;
  uint8_t RevMinor;
  uint16_t CapWord;
  uint16_t OrigZone2;
  uint16_t DestZone2;
  uint16_t OrigPoint;
  uint16_t DestPoint;
  uint8_t ProductData[4];
};
static_assert(sizeof(TPktHeader) == 58);
static_assert(offsetof(TPktHeader, DestNode) == 2);
static_assert(offsetof(TPktHeader, Year) == 4);
static_assert(offsetof(TPktHeader, Month) == 6);
static_assert(offsetof(TPktHeader, Day) == 8);
static_assert(offsetof(TPktHeader, Second) == 14);
static_assert(offsetof(TPktHeader, Baud) == 16);
static_assert(offsetof(TPktHeader, PktType) == 18);
static_assert(offsetof(TPktHeader, OrigNet) == 20);
static_assert(offsetof(TPktHeader, DestNet) == 22);
static_assert(offsetof(TPktHeader, ProductLo) == 24);
static_assert(offsetof(TPktHeader, RevMajor) == 25);
static_assert(offsetof(TPktHeader, Password) == 26);
static_assert(offsetof(TPktHeader, OrigZone) == 34);
static_assert(offsetof(TPktHeader, DestZone) == 36);
static_assert(offsetof(TPktHeader, AuxNet) == 38);
static_assert(offsetof(TPktHeader, CapWordSwapped) == 40);
static_assert(offsetof(TPktHeader, ProductHi) == 42);
static_assert(offsetof(TPktHeader, RevMinor) == 43);
static_assert(offsetof(TPktHeader, CapWord) == 44);
static_assert(offsetof(TPktHeader, OrigZone2) == 46);
static_assert(offsetof(TPktHeader, DestZone2) == 48);
static_assert(offsetof(TPktHeader, OrigPoint) == 50);
static_assert(offsetof(TPktHeader, DestPoint) == 52);
static_assert(offsetof(TPktHeader, ProductData) == 54);

// Opens every packed message: type (2), orig node, dest node, orig net, dest net,
// attribute, cost.
struct TPackedMsgHeader {
  uint16_t MsgType;
  uint16_t OrigNode;
  uint16_t DestNode;
  uint16_t OrigNet;
  uint16_t DestNet;
  uint16_t Attr;
  uint16_t Cost;
};
static_assert(sizeof(TPackedMsgHeader) == 14);
static_assert(offsetof(TPackedMsgHeader, OrigNode) == 2);
static_assert(offsetof(TPackedMsgHeader, DestNode) == 4);
static_assert(offsetof(TPackedMsgHeader, OrigNet) == 6);
static_assert(offsetof(TPackedMsgHeader, DestNet) == 8);
static_assert(offsetof(TPackedMsgHeader, Attr) == 10);
static_assert(offsetof(TPackedMsgHeader, Cost) == 12);

// The areafix/filefix request record that leads a reply work file (583 bytes).
struct TFixRequestRec {
  uint32_t Reserved0;
  uint32_t Mark;        // kFixRequestMark when a record is present
  uint32_t RecSize;     // 583
  TFtnAddr PktOrig;     // reply origin
  TFtnAddr PktDest;     // reply destination: the node that sent the packet
  uint8_t Zero28[29];
  char FromName[151];   // NUL-terminated
  char ToName[151];
  char Subject[151];
  TFtnAddr MsgOrig;     // the own address (AKA of the requester's zone)
  TFtnAddr MsgDest;     // the requesting node
  uint32_t OutFlags;    // outbound flag word of the reply
  uint8_t Zero530[3];
  uint16_t Attr;        // FTN attribute word
  char Password[48];    // packet password, NUL-terminated
};
static_assert(sizeof(TFixRequestRec) == 583);
static_assert(offsetof(TFixRequestRec, Mark) == 4);
static_assert(offsetof(TFixRequestRec, RecSize) == 8);
static_assert(offsetof(TFixRequestRec, PktOrig) == 12);
static_assert(offsetof(TFixRequestRec, PktDest) == 20);
static_assert(offsetof(TFixRequestRec, Zero28) == 28);
static_assert(offsetof(TFixRequestRec, FromName) == 57);
static_assert(offsetof(TFixRequestRec, ToName) == 208);
static_assert(offsetof(TFixRequestRec, Subject) == 359);
static_assert(offsetof(TFixRequestRec, MsgOrig) == 510);
static_assert(offsetof(TFixRequestRec, MsgDest) == 518);
static_assert(offsetof(TFixRequestRec, OutFlags) == 526);
static_assert(offsetof(TFixRequestRec, Zero530) == 530);
static_assert(offsetof(TFixRequestRec, Attr) == 533);
static_assert(offsetof(TFixRequestRec, Password) == 535);
#pragma pack(pop)

constexpr uint32_t kFixRequestMark = 0x12345678u;

// ---------------------------------------------------------------------------
// Header helpers

enum class TPktKind { Type2, Type2Plus, Type22 };

// The product code of every header MakePktHeader builds: low byte 17 (offset
// 24), high byte 1 (offset 42). The FTS-0001 identification packet alone
// carries the default code 254/0, stamped into its own header: a process-wide
// switch would reach the packets the other lines write meanwhile.
constexpr uint8_t kPktProductLo = 17;
constexpr uint8_t kPktProductHi = 1;
constexpr uint8_t kPktProductDefaultLo = 254;
constexpr uint8_t kPktProductDefaultHi = 0;
// Revision word (process-wide, 0 until set): high byte major (offset 25), low
// byte minor (offset 43). The mailer, KZMAIL and the data processor set
// kPktSuiteRevision (3.0) at start.
constexpr uint16_t kPktSuiteRevision = 0x0300;
void SetPktRevision(uint16_t revision);
uint16_t PktRevision();

// The variant of a header as read: 2.2 when the word at 16 is 2; 2+ when the
// capability word has bit 0 set and equals its swapped copy; else type 2.
TPktKind PktKindOf(const TPktHeader& hdr);
bool IsType2Plus(const TPktHeader& hdr);

// Normalises a header in place so that every variant is read the same way:
// zone 34/36, net 20/22, node 0/2, point 50/52. Type 2+: zones from 46/48, an
// origin net of 65535 becomes the aux net. Type 2.2: points from 4/6 (the domains
// stay readable from the header as read). Type 2: no points. Returns the kind.
TPktKind NormalizePktHeader(TPktHeader& hdr);
// Domain texts of a type 2.2 header as read (up to the first NUL, 8 at most);
// empty for the other types.
std::string PktOrigDomain(const TPktHeader& raw);
std::string PktDestDomain(const TPktHeader& raw);

// A type 2+ header from Orig to Dest stamped with the local date and time.
void MakePktHeader(const TFtnAddr& dest, const TFtnAddr& orig, TPktHeader& hdr);
void MakePktHeaderStr(std::string_view destText, std::string_view origText, TPktHeader& hdr);
void GetPktAddrs(const TPktHeader& hdr, TFtnAddr& orig, TFtnAddr& dest);
// The 8 password characters, cut at the first NUL.
std::string PktPassword(const TPktHeader& hdr);
void SetPktPassword(TPktHeader& hdr, std::string_view password);

// 0; -2 when the file holds fewer than 58 bytes; else the open or read error.
// HasMsg: a packed message (word 2) follows the header. Raw (when given) gets the
// header as read, before normalisation.
int32_t ReadPktHeader(const std::string& fileName, TPktHeader& hdr, int64_t& fileSize, bool& hasMsg,
                      TPktHeader* raw = nullptr);
// "FTSC Code 0111 Rev 3.0 Type 2+" and the like.
std::string PktTypeStr(const TPktHeader& hdr);
// Kind, " Orig " address, " Dest " address, and " Pwd ********" when the header
// carries a password: the password itself is never shown. Takes the header as read.
std::string PktHeaderStr(const TPktHeader& hdr);
constexpr std::string_view kPwdMask = "********";

// ---------------------------------------------------------------------------
// Text helpers

// Offset of the last occurrence of Text (at most 80 characters) that starts a
// line (offset 0 or after LF, CR or soft CR 141); -1 when none.
int32_t FindLineText(std::string_view text, const char* buf, int32_t len);
// Offset of the last "---" at a line start whose fifth character is not a dash
// (not tested at offset 0); -1 when none.
int32_t FindTearLine(const char* buf, int32_t len);
// " * Origin: " + Origin + " (" + AddrText + ")", Origin cut so that the line is
// at most MaxLen characters.
std::string MakeOriginLine(uint8_t maxLen, std::string_view origin, std::string_view addrText);
// Value of the first ^A kludge Name in the text (up to NUL, CR or LF, one ":"
// dropped, trimmed, cut to MaxLen).
bool GetKludge(const char* text, int32_t len, std::string_view name, size_t maxLen, std::string& value);
// True at the first ^APATH entry (net/node, or a node of the last net) that
// matches one of the blank-separated masks.
bool AddrInPath(const char* text, int32_t len, std::string_view masks);
// The first line that is not a kludge (at most 255 characters), empty when none.
std::string NextTextLine(const char* text, int32_t len);
bool IsMsgTextEmpty(const char* text, int32_t len);
// For the host: CR and soft CR become LF (an LF right after them is dropped),
// colour codes "@X" + two upper-case hex digits become "@hh@" when asked, lines
// longer than MaxLine (^A not counted) wrap at their last blank or, without one,
// before the character that overflows. Control lines (^A first) are never wrapped.
void PrepareMsgText(std::string& text, uint8_t maxLine, bool convertColour);

// ---------------------------------------------------------------------------
// PKTDEBUG.LOG: a trace of the packet writer, off unless a program switches it
// on (KZMAIL /PKTLOG). It goes to the log directory (default: the current one).
extern bool PktDebugEnabled;
void SetPktDebugDir(std::string_view dir);
std::string PktDebugFileName();
void PktDebugRaw(std::string_view s);
void PktDebugLine(std::string_view s);
void PktDebugFmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// Writing

// The message record the scanners and sessions fill (cleared first).
struct TPktMsgRec {
  ShortStr<79> PktDir;
  uint8_t MailerData[84];     // the mailer's second directory and a value; not read here
  TFullAddr PktOrig;
  TFullAddr PktDest;
  uint8_t CallerData[182];    // callers' own data; not read here
  ShortStr<80> ExtraLine;
  ShortStr<79> TextFile;
  ShortStr<79> PktFile;
  TPktHeader OrigPktHdr;
  TPktHeader PktHdr;
  TFtnAddr MsgOrigAddr;
  TFtnAddr MsgDestAddr;
  TPackedMsgHeader MsgHdr;
  char DateTime[20];
  ShortStr<35> ToName;
  ShortStr<35> FromName;
  ShortStr<72> Subject;
  char* TextBuf;              // owned by the caller
  int32_t TextLen;
  ShortStr<72> SubjLine;
  ShortStr<80> Origin;
  TFullAddr EchoAddr;
  TFullAddr GateAddr;
  uint8_t Unused;
  ShortStr<50> EchoTag;
  bool PassThru;
  uint8_t IdKind;             // 1: IdLine is a PID line; 2: a TID line
  bool AddSeenBy;
  bool AddPath;
  bool AddIntl;
  bool AddTear;
  bool AddMsgId;
  bool AddTopt;
  bool AddFmpt;
  bool AddTzUtc;
  bool AddOrigin;
  bool SplitLong;
  ShortStr<80> IdLine;
  ShortStr<80> TearLine;
};
static_assert(std::is_trivially_copyable_v<TPktMsgRec>);

void ClearPktMsgRec(TPktMsgRec& msg);

// The bytes AddPSToPKT writes for one message (header through the closing NUL).
// A writer sending one message to several places passes `msgIdSerial`, empty
// at first: the MSGID serial is made once and every copy carries the same.
std::string BuildPackedMsg(TPktMsgRec& msg, std::optional<uint32_t>* msgIdSerial = nullptr);
// MSGID serial of a message: the CRC-32 of names, subject and date; a serial
// already given out in this run is moved on to the next free value.
uint32_t MsgIdSerial(std::string_view toName, std::string_view fromName, std::string_view subject,
                     std::string_view dateTime);

// Opens a packet to add messages. An empty FileName becomes Dir + 8 hex digits +
// ".PKT", a name no other file has (created exclusively). 0: an existing packet,
// positioned over its closing zero word; 2: a new file, write the 58-byte header
// first; else the Windows error (206 when the name is longer than 79).
int32_t OpenPktAppend(std::string_view dir, plat::File& f, std::string& fileName);
int32_t ClosePktFile(plat::File& f);
// Writes one message at the position of F. 0, or the write error (the packet is
// then cut back to where the message started).
int32_t AddPSToPKT(plat::File& f, TPktMsgRec& msg);
// Open (header when new), message, closing zero word, close.
int32_t WritePktMsgFile(std::string_view dir, TPktMsgRec& msg);

// What WriteNetmailPkt is given; named fields so that no two texts get swapped.
struct TNetmailPktParams {
  std::string TextFile;
  std::string DestAddr;
  std::string OrigAddr;
  std::string ToName;
  std::string FromName;
  std::string Subject;
  uint16_t Attr = 0;
  std::string Password;   // packet password
  uint16_t Cost = 0;
  std::string PktDir;     // directory for a named packet when PktFile is empty
  std::string PktFile;    // in: packet to add to (empty: a new name); out: the name used
  bool Split = false;
  std::string EchoTag;    // empty: netmail
  std::string Origin;     // origin text of echomail
  std::string IdLine;     // complete PID (netmail) or TID (echomail) line with its line end
  std::string TearLine;
  std::string ExtraText;  // a ready line written after the kludges
  int32_t Result = 0;     // WritePktFromTextFile's result
};
// One message (or its parts) from a text file, optionally led by a request
// record, whose addresses, names, subject, attribute word and password (when
// it holds one) replace the given ones. True when written.
bool WriteNetmailPkt(TNetmailPktParams& p);
// -1 no text file named, -2 the text file cannot be opened, -3 no memory or the
// packet cannot be opened, -4 a write to the packet failed, 0 done.
int32_t WritePktFromTextFile(TPktMsgRec& msg);

constexpr int32_t kNetmailTextMax = 13883;
constexpr int32_t kNetmailSplitAt = 13629;

// Request records in text work files: the 583 bytes as they are. 0, 100 when the
// file ends first, else the Windows error.
int32_t WriteRequestRec(plat::File& f, const TFixRequestRec& rec);
int32_t ReadRequestRec(plat::File& f, TFixRequestRec& rec);

// ---------------------------------------------------------------------------
// Reading

// Whole-file reading applies up to this size; larger packets slide a buffer.
constexpr int64_t kPktWholeFileMax = int64_t{64} << 20;
constexpr int32_t kPktSlideBufSize = 1 << 20;

// ReadMsg Status values.
enum : int32_t {
  kPktMsgOk = 0,
  kPktMsgBadType = -1,     // a message type other than 0 or 2: stop reading
  kPktMsgBadDate = -2,     // the message is complete otherwise
  kPktMsgCutHeader = -3,   // the packet ends inside the header or before the addressee
  kPktMsgCutTo = -4,       // ... inside the addressee (before the sender)
  kPktMsgCutFrom = -5,     // ... inside the sender (before the subject)
  kPktMsgCutText = -6,     // ... before or inside the text
  kPktMsgBadField = -7,    // a name or the subject has no NUL within its limit
};
// A clear text for a ReadMsg status or an open error code.
std::string PktStatusText(int32_t status);
std::string PktOpenErrorText(int32_t errorCode);

class TPktFile : public TBasicProcessClass {
 public:
  // TextBufSize 0: a text buffer per message and the whole file read at once (up
  // to kPktWholeFileMax); else texts longer than TextBufSize come in pieces and
  // the read buffer holds ReadBufSize bytes (0: the whole file).
  TPktFile(const std::string& fileName, int32_t textBufSize, int32_t readBufSize);
  ~TPktFile() override;

  // Next message or piece. False at the end of the packet (Status 0) ; true with
  // Status 0 or -2 for a message; true with another negative Status for damage
  // (the messages before it were good).
  bool ReadMsg(int32_t& Status);
  bool Rewind();
  // Positions the reader on the message that begins at file offset Offset (a
  // MsgStartPos or FilePos seen before), with MsgCount as it was before that
  // message was read. Within the buffer this moves the read position only.
  bool SeekMsg(int64_t offset, int32_t msgCount);
  int32_t RoomLeft() const { return ReadLen > ReadPos ? ReadLen - ReadPos : 0; }
  bool FillBuffer();

  // Writes the current message (or piece) to OutDir + CRC-32 of the echo tag +
  // ".PKT"; true when that started a new packet file (and an index line was
  // appended to OutDir + IndexName). A failure is left in OutError and reported
  // through WriteError; the message is then not in the output packet.
  bool WriteMsg(const std::string& indexName, const std::string& outDir);
  // The output packet WriteMsg writes the current message to in OutDir.
  std::string OutPktNameIn(const std::string& outDir) const;
  // The state of output packet NAME when this reader holds it open (the
  // current one or one parked): its inode, size and last two bytes, read
  // through the open file. False when it does not hold it.
  bool HeldOutState(const std::string& name, uint64_t& inode, uint64_t& size, uint8_t tail[2]) const;
  // Appends the current message, read in one piece, to FileName (created with
  // the input header when missing). False on failure (OutError holds why).
  bool AppendMsg(const std::string& fileName);
  // Closes the output packet with its zero word. 0 or the error. The destructor
  // does it too, but a destructor cannot reach a subclass's hooks: an owner that
  // wants a close failure logged calls this (or Destroy) before deleting.
  // Closes the output packet and those of other areas kept open (see
  // ParkedOut) with their zero words.
  uint32_t CloseOutPkt();
  // Output packets handed on from one packet's reader to the next, so that a
  // run of packets writes into them without opening and locking them again
  // each time: the current one (when its last message is whole) and those
  // kept open beside it, still open and locked, without their end words.
  // An output packet held open, with what its writer knows of the file: its
  // inode and, once this run wrote into it, where its data ends and the last
  // two bytes there (so the toss journal's notes need no look at the file).
  struct THeldOut {
    std::string Name;
    plat::File File;
    uint64_t Inode = 0;
    uint64_t End = 0;
    uint8_t Tail[2] = {0, 0};
    bool Known = false;
  };
  // A list: handing them on, and taking one out of the middle, moves no
  // open file (a run of one-message packets does both for every packet).
  using OpenOutputs = std::list<THeldOut>;
  OpenOutputs TakeOutputs();
  // Takes outputs another reader handed on as its own, kept open beside the
  // current one (the oldest closed beyond kParkedOutMax).
  void AdoptOutputs(OpenOutputs&& outs);
  // Closes handed-on outputs with their end words: 0, or the first error
  // with the failed packets named in WHY.
  static uint32_t CloseOutputs(OpenOutputs& outs, std::string& why);
  void Destroy() {
    CloseOutPkt();
    TBasicProcessClass::Destroy();
  }

  // Header and description of the input packet.
  std::string HeaderStr() const { return PktHeaderStr(PktHdrRaw); }
  // File offset of the next unread byte.
  int64_t FilePos() const { return BufFileOffset + ReadPos; }

  // ---- state, named as the callers know it --------------------------------
  int32_t ReadBufWanted = 0;
  int32_t ReadBufSize = 0;
  int32_t TextBufMax = 0;
  int32_t TextBufSize = 0;
  bool HeaderWritten = false;
  bool InKludges = true;
  bool IsType2Plus = false;
  std::string OutPktName;
  std::string OutIndexName;
  plat::File OutFile;
  // Output packets of other areas kept open (by name), oldest first, while
  // the current one is written; at most kParkedOutMax.
  static constexpr size_t kParkedOutMax = 32;
  OpenOutputs ParkedOut;
  // What is known of OutFile, as THeldOut keeps it for a parked one.
  uint64_t OutInode = 0;
  uint64_t OutEnd = 0;
  uint8_t OutTail[2] = {0, 0};
  bool OutKnown = false;
  plat::File InFile;
  bool NoPacket = true;
  bool InOpen = false;
  int32_t ErrorCode = 0;
  TPktHeader PktHdr{};     // normalised
  TPktHeader PktHdrRaw{};  // as read; written to output packets unchanged
  TPktKind Kind = TPktKind::Type2;
  int32_t MsgCount = 0;
  std::string NewPktName;
  bool MsgComplete = false;
  TFullAddr OrigAddr{};
  TFullAddr DestAddr{};
  std::string IntlLine;   // 80
  std::string MsgId;      // 80
  std::string ReplyId;    // 80
  std::string FatLine;    // 80
  std::string SubjLine;   // 72
  std::string PidLine;    // 80
  std::string TidLine;    // 80
  std::string TzUtc;      // 50
  TPackedMsgHeader MsgHdr{};
  char DateTime[20] = {};
  char ToName[36] = {};
  char FromName[36] = {};
  char Subject[72] = {};
  std::string EchoTag;    // 50
  int32_t TextLen = 0;
  int32_t TextTotal = 0;
  int32_t LineCount = 0;
  int32_t LineTotal = 0;
  char* TextBuf = nullptr;  // TextLen bytes, always followed by a NUL
  int32_t TextStart = 0;  // offset in the whole text just behind the AREA line
  bool Continued = false;
  int32_t ReadPos = 0;
  int32_t ReadLen = 0;
  uint16_t ShiftCount = 0;
  uint16_t FillCount = 0;
  int32_t FmptValue = 0;
  int32_t ToptValue = 0;
  bool CheckDate = false;
  bool SplitAllowed = false;
  int32_t TextSlack = 500;
  // Beyond the classic fields:
  std::string FileName;
  int64_t FileSize = 0;
  // Modification time the open saw (seconds and nanoseconds since 1970).
  int64_t FileMtimeSec = 0;
  int64_t FileMtimeNsec = 0;
  // Device and inode of the open file: whether its name still stands for it.
  uint64_t FileDev = 0;
  uint64_t FileIno = 0;
  int64_t MsgStartPos = 0;   // file offset where the current message begins
  bool TextCut = false;      // the text did not fit and splitting was off: its tail was dropped
  uint32_t OutError = 0;     // last failure of WriteMsg/AppendMsg/CloseOutPkt
  // Mode of a packet WriteMsg or AppendMsg creates. The input header goes into
  // it byte for byte, packet password included: readable by the owner only.
  mode_t OutMode = 0600;

 private:
  bool EnsureByte();
  // The field's length, or -1 when no NUL ends it within MaxLen characters.
  int ReadField(int maxLen, char* dst);
  bool TakeBytes(void* dst, int n);
  bool GrowTextBuf(int64_t need);
  void ExamineLine(const char* line, int len);
  void ResetMessage();
  uint32_t OpenOutPkt(const std::string& name, bool& created);
  void ParkOutPkt();
  bool TakeParkedOutPkt(const std::string& name);
  uint32_t CloseParked(THeldOut& p);
  void ParkCurrent();
  uint32_t CloseCurrentOutPkt();
  // Writes the current message (its packed header first when asked); LAST
  // receives the last two bytes written.
  uint32_t WriteCurrent(plat::File& f, bool withHeader, size_t* written = nullptr, uint8_t* last = nullptr);
  void FailOutput(uint32_t err, const std::string& what);

  uint8_t* ReadBuf = nullptr;
  int64_t BufFileOffset = 0;   // file offset of ReadBuf[0]
  bool InFileEof = false;
  char CurLine[256];
  int CurLineLen = 0;
  int64_t OutMsgStart = -1;    // where the current message began in the output packet
 private:
  // The reader sets the thread's default zone and net to each message's
  // origin; what was there before comes back when the reader goes.
  uint16_t savedDefaultZone_ = DefaultZone;
  uint16_t savedDefaultNet_ = DefaultNet;
};

// nldb: the compiled nodelist in the nodelist directory: KZNLDAT.DAT, a flat
// file of variable-length node entries, and KZNLIDX, an ISAM database whose two
// indexes (address, sysop name) hold byte offsets into KZNLDAT.DAT.
//
// KZNLDAT.DAT: 20 zero bytes, then entries back to back. An entry is a 20-byte
// header (TNlEntryHeader) followed by the sysop name, phone, system name and
// location, each exactly its length (no length byte, no terminator):
//
//   0 reserved (0)   4 zone  6 net  8 node  10 point  12 node flags
//   14 modem flags   16 len sysop  17 len phone  18 len system  19 len location
//
// KZNLIDX: 56-byte records (reference 1 holds TNlIdxRec); index 1 the 8-byte
// address key (zone, net, node, point, each high byte first, unique), index 2
// the 12-byte packed sysop key name (duplicates).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/dbglob.h"
#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "platform/files.h"

// Node flags of an entry (offset 12).
enum : uint16_t {
  kNlHub = 0x0001, kNlHost = 0x0002, kNlRegion = 0x0004, kNlZone = 0x0008, kNlCM = 0x0010,
  kNlPvt = 0x0020, kNlHold = 0x0040, kNlMO = 0x0080, kNlLO = 0x0100, kNlUUCP = 0x0200,
  kNlNoBarkUpd = 0x0800, kNlPoint = 0x1000, kNlNoWazooFreq = 0x2000, kNlNoBarkFreq = 0x4000,
  kNlNoWazooUpd = 0x8000,
  kNlDefaultFlags = 0xE800,  // no X flag: none of the four request kinds
};
// Modem flags of an entry (offset 14).
enum : uint16_t { kNlHST = 0x0001, kNlISDN = 0x0002, kNlTCP = 0x0004, kNlV32 = 0x0020, kNlV32B = 0x0040, kNlV34 = 0x0080 };

constexpr uint32_t kNlEntryHeaderLen = 20;
constexpr uint32_t kNlFirstEntry = 20;
constexpr int32_t kNlIdxRecLen = 56;

#pragma pack(push, 1)
struct TNlEntryHeader {
  uint32_t Reserved;   // 0
  uint16_t Zone;       // 4
  uint16_t Net;        // 6
  uint16_t Node;       // 8
  uint16_t Point;      // 10
  uint16_t NodeFlags;  // 12
  uint16_t ModemFlags; // 14
  uint8_t SysopLen;    // 16
  uint8_t PhoneLen;    // 17
  uint8_t SystemLen;   // 18
  uint8_t LocationLen; // 19
};
static_assert(sizeof(TNlEntryHeader) == kNlEntryHeaderLen);
static_assert(offsetof(TNlEntryHeader, Zone) == 4);
static_assert(offsetof(TNlEntryHeader, NodeFlags) == 12);
static_assert(offsetof(TNlEntryHeader, ModemFlags) == 14);
static_assert(offsetof(TNlEntryHeader, SysopLen) == 16);
static_assert(offsetof(TNlEntryHeader, LocationLen) == 19);

// Record 1 of KZNLIDX.DAT, the index header.
struct TNlIdxRec {
  uint32_t Reserved;    // 0
  uint16_t Version;     // 4: 256
  uint16_t Mark;        // 6: $1234
  int32_t HeaderLen;    // 8: 20
  uint16_t TextFields;  // 12: 4
  uint8_t Zero[42];     // 14
};
static_assert(sizeof(TNlIdxRec) == kNlIdxRecLen);
static_assert(offsetof(TNlIdxRec, Version) == 4);
static_assert(offsetof(TNlIdxRec, Mark) == 6);
static_assert(offsetof(TNlIdxRec, HeaderLen) == 8);
static_assert(offsetof(TNlIdxRec, TextFields) == 12);

// A node as the lookup returns it (1,041 bytes).
struct TNodelistRec {
  uint16_t Zone;              // 0
  uint16_t Net;               // 2
  uint16_t Node;              // 4
  uint16_t Point;             // 6
  uint16_t NodeFlags;         // 8
  uint16_t ModemFlags;        // 10
  uint16_t Cost;              // 12: mailer cost of a call (filled by the lookup)
  uint16_t UserFee;           // 14: user fee of a call (filled by the lookup)
  ShortStr<255> Sysop;        // 16: "_" shown as blanks
  ShortStr<255> Phone;        // 272
  ShortStr<255> Location;     // 528: "_" shown as blanks
  ShortStr<255> SystemName;   // 784: "_" shown as blanks
  uint8_t LongDistOff;        // 1040: the matching dial translation switches the prefix off
};
static_assert(sizeof(TNodelistRec) == 1041);
static_assert(offsetof(TNodelistRec, NodeFlags) == 8);
static_assert(offsetof(TNodelistRec, ModemFlags) == 10);
static_assert(offsetof(TNodelistRec, Cost) == 12);
static_assert(offsetof(TNodelistRec, UserFee) == 14);
static_assert(offsetof(TNodelistRec, Sysop) == 16);
static_assert(offsetof(TNodelistRec, Phone) == 272);
static_assert(offsetof(TNodelistRec, Location) == 528);
static_assert(offsetof(TNodelistRec, SystemName) == 784);
static_assert(offsetof(TNodelistRec, LongDistOff) == 1040);
#pragma pack(pop)

// The sysop key name of the compiled nodelist (compiler and lookup alike):
// upper case; "SMITH, JOHN" loses the comma before its blank ("SMITH JOHN"),
// another name with a comma stays as it is; a name without a comma is rebuilt
// last word first ("JOHN Q SMITH" gives "SMITH JOHN Q").
std::string SysopKeyName(std::string_view name);
// Index keys of the compiled nodelist.
std::string NlAddrKey(uint16_t zone, uint16_t net, uint16_t node, uint16_t point);
std::string NlSysopKey(std::string_view sysopName);  // SysopKeyName packed into 12 bytes

class TNLbase : public TFileBlock {
 public:
  // dir ends in a separator. Opens dir + "KZNLIDX" and, unless indexOnly, the
  // data file dir + "KZNLDAT.DAT" (read-only, shared): when that is missing
  // CreateFailed is set and IsamError is 10410.
  TNLbase(const std::string& dir, bool indexOnly, bool saveMode, bool net);
  // The same on other names in dir (the writer builds under work names).
  TNLbase(const std::string& dir, const std::string& indexName, const std::string& dataName, bool indexOnly,
          bool saveMode, bool net);
  ~TNLbase() override;

  void DescribeFile(uint16_t& recLen, int32_t& numKeys, TIsamKeyDescs& keys) override;

  // Reads the entry at offset into entry (zero-filled first): 0, or the I/O
  // error (38 for an entry cut short by the end of the file).
  uint16_t ReadNodeData(uint32_t offset, TNodelistRec& entry);

  bool DataOpen() const { return dataOpen_; }

 private:
  void Init(const std::string& dir, const std::string& indexName, const std::string& dataName, bool indexOnly,
            bool saveMode, bool net);

  plat::File data_;
  bool dataOpen_ = false;
  uint32_t headerSize_ = kNlEntryHeaderLen;
};

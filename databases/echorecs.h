// The records of the mail echo database KZMECHO.DAT (291 bytes) and of the file
// echo database KZFECHO.DAT (275 bytes).
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/strlib.h"
#include "databases/seclib.h"

constexpr uint16_t kNoConference = 0xFFFF;  // passthru echo: no host conference / file area

#pragma pack(push, 1)
struct TMailEchoRec {
  uint8_t Engine[4];         // 0: the ISAM engine's
  uint8_t Inactive;          // 4: 1 = switched off
  uint16_t Conference;       // 5: host conference, 65535 = none
  ShortStr<15> NetName;      // 7
  ShortStr<80> Tag;          // 23
  ShortStr<60> Origin;       // 104
  uint16_t Aka;              // 165: own-address number, 0 / 65535 = main address
  TSecurityRec Security;     // 167: what a node needs to link it by areafix
  uint8_t PassThru;          // 184
  uint8_t KeepSeenBy;        // 185
  uint8_t KeepPath;          // 186
  uint8_t DupeChecks;        // 187: 2 CRC, 4 MSGID, 8 PATH, 1 = all three
  uint8_t PrivateMail;       // 188: 0 as the conference, 1 allowed, 2 not
  uint8_t Attachments;       // 189: 0 as the conference, 1 allowed, 2 not
  uint8_t ConvertColours;    // 190
  uint8_t CapitaliseExport;  // 191
  uint8_t ImportNames;       // 192: 0 unchanged, 1 capitalised, 2 upper case
  uint16_t Deny;             // 193: 1 no import, 2 no export
  uint32_t FixFlags;         // 195: 1 hidden, 2 forced, 4 no mixed network, 8 %RESCAN
  int32_t SelectMark;        // 199: the echo managers' selection stamp
  uint8_t Keep203[88];       // 203: not interpreted
};
static_assert(sizeof(TMailEchoRec) == 291);
static_assert(offsetof(TMailEchoRec, Inactive) == 4);
static_assert(offsetof(TMailEchoRec, Conference) == 5);
static_assert(offsetof(TMailEchoRec, NetName) == 7);
static_assert(offsetof(TMailEchoRec, Tag) == 23);
static_assert(offsetof(TMailEchoRec, Origin) == 104);
static_assert(offsetof(TMailEchoRec, Aka) == 165);
static_assert(offsetof(TMailEchoRec, Security) == 167);
static_assert(offsetof(TMailEchoRec, PassThru) == 184);
static_assert(offsetof(TMailEchoRec, KeepSeenBy) == 185);
static_assert(offsetof(TMailEchoRec, KeepPath) == 186);
static_assert(offsetof(TMailEchoRec, DupeChecks) == 187);
static_assert(offsetof(TMailEchoRec, PrivateMail) == 188);
static_assert(offsetof(TMailEchoRec, Attachments) == 189);
static_assert(offsetof(TMailEchoRec, ConvertColours) == 190);
static_assert(offsetof(TMailEchoRec, CapitaliseExport) == 191);
static_assert(offsetof(TMailEchoRec, ImportNames) == 192);
static_assert(offsetof(TMailEchoRec, Deny) == 193);
static_assert(offsetof(TMailEchoRec, FixFlags) == 195);
static_assert(offsetof(TMailEchoRec, SelectMark) == 199);
static_assert(offsetof(TMailEchoRec, Keep203) == 203);

struct TFileEchoRec {
  uint8_t Engine[4];        // 0: the ISAM engine's
  uint8_t Inactive;         // 4
  uint16_t Conference;      // 5: host file area, 65535 = none
  ShortStr<15> NetName;     // 7
  ShortStr<80> Tag;         // 23
  TSecurityRec Security;    // 104: what a node needs to link it by filefix
  uint8_t PassThru;         // 121
  ShortStr<50> PassThruDir; // 122
  uint16_t Aka;             // 173
  uint32_t FixFlags;        // 175: 1 hidden, 2 forced, 4 no mixed network
  uint8_t Keep179[14];      // 179: not interpreted
  int32_t SelectMark;       // 193: the echo managers' selection stamp
  uint8_t Keep197[78];      // 197: not interpreted
};
static_assert(sizeof(TFileEchoRec) == 275);
static_assert(offsetof(TFileEchoRec, Inactive) == 4);
static_assert(offsetof(TFileEchoRec, Conference) == 5);
static_assert(offsetof(TFileEchoRec, NetName) == 7);
static_assert(offsetof(TFileEchoRec, Tag) == 23);
static_assert(offsetof(TFileEchoRec, Security) == 104);
static_assert(offsetof(TFileEchoRec, PassThru) == 121);
static_assert(offsetof(TFileEchoRec, PassThruDir) == 122);
static_assert(offsetof(TFileEchoRec, Aka) == 173);
static_assert(offsetof(TFileEchoRec, FixFlags) == 175);
static_assert(offsetof(TFileEchoRec, Keep179) == 179);
static_assert(offsetof(TFileEchoRec, SelectMark) == 193);
static_assert(offsetof(TFileEchoRec, Keep197) == 197);
#pragma pack(pop)

// emsifunc: the identity of one side of a mailer session (TEmsiData), the EMSI
// packets that carry it (EMSI_DAT and the fixed sequences), the YooHoo Hello
// filler, and the routines the line thread and the sessions use to prepare,
// log and check it.
//
// EMSI_DAT on the wire:
//
//   "**EMSI_DAT" LLLL "{EMSI}{addresses}{password}{link}{compat}{product}
//   {name}{version}{serial}{IDENT}{[system][city][sysop][phone][baud][flags]}" CCCC CR
//
// LLLL is the length of the data in 4 upper-case hexadecimal digits, CCCC the
// CRC-16/XMODEM of everything after "**" up to the data's end. Field texts are
// escaped as FTN practice has it: "}" doubled, "]" doubled, "\" doubled, and
// bytes below 0x20 and from 0x7F as "\xx"; length and CRC are over the escaped
// text, and the parser takes both hexadecimal cases back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/strlib.h"

#pragma pack(push, 1)
// One side's identity, 1,045 bytes.
struct TEmsiData {
  uint8_t Kind;                  // 0 cleared, 2 preset / FTS-0001 header, 3 Hello, 5 EMSI_DAT
  ShortStr<255> AddressList;     // addresses separated by one blank; the first is the main one
  ShortStr<10> Password;         // the EMSI field (the whole password is kept beside it)
  ShortStr<80> LinkCodes;
  ShortStr<80> CompatCodes;
  ShortStr<5> ProductCode;
  ShortStr<80> MailerName;
  ShortStr<20> MailerVersion;
  ShortStr<20> MailerSerial;
  ShortStr<80> SystemName;       // IDENT fields from here
  ShortStr<80> City;
  ShortStr<80> Sysop;
  ShortStr<80> Phone;
  ShortStr<80> Baud;
  ShortStr<80> Flags;
};
#pragma pack(pop)
static_assert(sizeof(TEmsiData) == 1045);
static_assert(offsetof(TEmsiData, Kind) == 0);
static_assert(offsetof(TEmsiData, AddressList) == 1);
static_assert(offsetof(TEmsiData, Password) == 257);
static_assert(offsetof(TEmsiData, LinkCodes) == 268);
static_assert(offsetof(TEmsiData, CompatCodes) == 349);
static_assert(offsetof(TEmsiData, ProductCode) == 430);
static_assert(offsetof(TEmsiData, MailerName) == 436);
static_assert(offsetof(TEmsiData, MailerVersion) == 517);
static_assert(offsetof(TEmsiData, MailerSerial) == 538);
static_assert(offsetof(TEmsiData, SystemName) == 559);
static_assert(offsetof(TEmsiData, City) == 640);
static_assert(offsetof(TEmsiData, Sysop) == 721);
static_assert(offsetof(TEmsiData, Phone) == 802);
static_assert(offsetof(TEmsiData, Baud) == 883);
static_assert(offsetof(TEmsiData, Flags) == 964);
static_assert(std::is_trivially_copyable_v<TEmsiData>);

// The fixed sequences (with their CRCs) and the two that are matched by prefix.
inline constexpr std::string_view kEmsiReq = "**EMSI_REQA77E";
inline constexpr std::string_view kEmsiInq = "**EMSI_INQC816";
inline constexpr std::string_view kEmsiAck = "**EMSI_ACKA490";
inline constexpr std::string_view kEmsiNak = "**EMSI_NAKEEC3";
inline constexpr std::string_view kEmsiHbt = "**EMSI_HBT";
inline constexpr std::string_view kEmsiDat = "**EMSI_DAT";

// This system's product code, mailer name and version as EMSI and Hello show them.
inline constexpr std::string_view kOwnProductCode = "KZ";
inline constexpr std::string_view kOwnMailerName = "Vantorim Ravelo/Win/Brakken5!";
inline constexpr std::string_view kOwnMailerVersion = "3.0pr";
// What the serial field of our EMSI_DAT says: the build of this port.
inline constexpr std::string_view kOwnMailerSerial = "Linux";
inline constexpr uint16_t kOwnFtscProduct = 0x111;
inline constexpr std::string_view kBadPasswordName = "*** INVALID SESSION PASSWORD! ***";

// Colours of status lines (Windows COLORREF values).
inline constexpr int32_t kClWhite = 0xFFFFFF;
inline constexpr int32_t kClRed = 0x0000FF;
inline constexpr int32_t kClAqua = 0xFFFF00;
inline constexpr int32_t kClYellow = 0x00FFFF;

// The 16-bit CRC of the EMSI sequences and packets (CRC-16/XMODEM) of a text.
uint16_t EmsiCrc(std::string_view text);
// "**" + name + 4 upper-case hex digits of the CRC of name ("EMSI_INQ" -> "**EMSI_INQC816").
std::string EmsiSequence(std::string_view name);

// Escapes one field text for EMSI_DAT (see the header comment).
std::string EmsiEscape(std::string_view text);
// Takes the escapes back: "}}", "]]", "\\" and "\xx" in either hex case. A "\"
// that starts no escape stays as it is.
std::string EmsiUnescape(std::string_view text);

// The whole EMSI_DAT packet for an identity, ending in CR. fullPassword, when
// given, is sent in place of the 10-character Password field, so a longer
// session password reaches the remote whole.
std::string MakeEmsiDatPacket(const TEmsiData& emsi, const std::string* fullPassword = nullptr);

// Parses the data part of EMSI_DAT (what follows the 4 length digits) into
// emsi: the record is cleared, Kind 5. Brace fields are read up to an unpaired
// "}", "{EMSI}" takes the next eight, "{IDENT}" the six bracket fields of the
// next, and any other field name (an extra field) is skipped. fullPassword,
// when given, gets the whole password, trailing blanks removed.
void ParseEmsiDat(const void* data, size_t length, TEmsiData& emsi, std::string* fullPassword = nullptr);

// "! Timeout: Receiving Remote EMSI Data" for the port layer's time-out, else
// "! Timeout (<code>) Receiving Remote EMSI Data".
std::string EmsiTimeoutText(uint32_t code);

// How a password appears in a log line or a debug copy: never in the clear.
std::string MaskPassword(std::string_view password);

// The name of an FTSC product code: 0x111 is this system; others from
// FTSCPROD.DAT of the system directory (lines "code,name,..." with the code in
// hexadecimal, "$" allowed); the default "(UnKnown FTSC Product Code XXXX)".
std::string FtscProductName(uint16_t code);
// The same over a named file (FtscProductName reads SystemDir()/FTSCPROD.DAT).
std::string FtscProductNameFrom(const std::string& fileName, uint16_t code);

// Hello packet of YooHoo (FTS-0006), 128 bytes, little-endian words.
#pragma pack(push, 1)
struct THelloPacket {
  uint16_t Signal;          // 0: 'o'
  uint16_t HelloVersion;    // 2: 1
  uint16_t Product;         // 4
  uint16_t ProductMajor;    // 6
  uint16_t ProductMinor;    // 8
  char MyName[60];          // 10: system name, zero-terminated; with DOMAIN the domain follows
  char SysopName[20];       // 70
  uint16_t Zone;            // 90
  uint16_t Net;             // 92
  uint16_t Node;            // 94
  uint16_t Point;           // 96
  char Password[8];         // 98
  uint8_t Reserved2[8];     // 106
  uint16_t Capabilities;    // 114
  uint8_t Reserved3[12];    // 116
};
#pragma pack(pop)
static_assert(sizeof(THelloPacket) == 128);
static_assert(offsetof(THelloPacket, HelloVersion) == 2);
static_assert(offsetof(THelloPacket, Product) == 4);
static_assert(offsetof(THelloPacket, ProductMajor) == 6);
static_assert(offsetof(THelloPacket, ProductMinor) == 8);
static_assert(offsetof(THelloPacket, MyName) == 10);
static_assert(offsetof(THelloPacket, SysopName) == 70);
static_assert(offsetof(THelloPacket, Zone) == 90);
static_assert(offsetof(THelloPacket, Net) == 92);
static_assert(offsetof(THelloPacket, Node) == 94);
static_assert(offsetof(THelloPacket, Point) == 96);
static_assert(offsetof(THelloPacket, Password) == 98);
static_assert(offsetof(THelloPacket, Reserved2) == 106);
static_assert(offsetof(THelloPacket, Capabilities) == 114);
static_assert(offsetof(THelloPacket, Reserved3) == 116);

// Capability bits of the Hello.
enum : uint16_t {
  kHelloDietIfna = 0x0001,
  kHelloFtb = 0x0002,
  kHelloZed = 0x0004,
  kHelloZap = 0x0008,
  kHelloIanus = 0x0010,
  kHelloDomain = 0x4000,
  kHelloFreq = 0x8000,
};
inline constexpr uint16_t kGenericFtscProduct = 0xFE;

// Zeroes the 128 bytes and sets signal, version, product code (0x111, or 0xFE
// when generic) and the version words 3 and 0.
void InitHelloPacket(void* hello, bool generic);

// ---- the session routines (over the session part of a line) -------------------
struct TSessionLine;

// Before a call: the remote's identity as far as the nodelist tells it.
void PresetRemoteEmsi(TSessionLine& line, const std::string& address, const std::string& password);
// At every line reset.
void ClearSessionData(TSessionLine& line);
void ResetOwnAddress(TSessionLine& line);
// A types byte of 0 becomes 31 first.
void SetSessionTypes(TSessionLine& line, uint8_t& types);
// This system's identity for a remote.
void BuildLocalEmsi(TSessionLine& line, const std::string& remoteAddress, bool badPassword);
// BuildLocalEmsi, then the EMSI_DAT packet of LocalEmsi (with the session
// password whole unless badPassword).
std::string BuildEmsiDat(TSessionLine& line, bool badPassword, const std::string& remoteAddress);
// After "**EMSI_DAT" was matched: reads the rest, checks the CRC and parses it
// into RemoteEmsi (and RemotePassword). False after logging why.
bool ReceiveEmsiDat(TSessionLine& line);
// After ReceiveEmsiDat: false (logged) when the remote's EMSI_DAT held no
// address (no {EMSI} field, or an empty list): the session ends.
bool RemoteEmsiUsable(TSessionLine& line);
// What both sessions derive from RemoteEmsi after a good receipt:
// RemoteAddrText, RemoteAcceptsFreq, RemoteZedZap, RemoteSameProduct,
// RemoteAddr and RemoteHexName.
void DeriveRemoteFields(TSessionLine& line);
void LogRemoteIdent(TSessionLine& line, bool showAkas, int32_t colour);
void LogRemoteAkas(TSessionLine& line);
// The passwords appear masked.
void LogPasswordMismatch(TSessionLine& line, const std::string& expected, const std::string& presented);
// The verbose pair "Caller Password  : ..." and "Expected Password: ...", masked.
void LogPasswordPair(TSessionLine& line, const std::string& caller, const std::string& expected);

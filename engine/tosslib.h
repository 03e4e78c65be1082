// tosslib: the packet tosser's own routines. This part holds the checks that
// need only a packet header, the message fields and the configuration: the dupe
// key, the packet password, zone and security tests, old mail, the MSGID serial,
// the user ban list, the SEEN-BY and PATH cuts, the private and attachment
// choices, the bad-mail places and the order of bundles and packets.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/datelib.h"
#include "common/ftnaddr.h"
#include "engine/fidomsg.h"
#include "ftn/pktlib.h"

// Result of tossing one packet. The packet-level refusals are kept apart from
// the reader's open and header errors, whose numbers (system I/O codes, 8, 11,
// 100) may coincide with theirs.
enum class TTossResultKind {
  Tossed,            // 0: tossed (also when every message went to bad mail)
  Damaged,           // 1: a damaged message stopped the packet
  OriginUnknown,     // 2: origin not in the node book
  DestNotOwn,        // 3: destination not an own address
  PasswordMismatch,  // 4: packet password mismatch
  HeaderError,       // the packet could not be opened or its header read (Code)
};
struct TTossResult {
  TTossResultKind Kind = TTossResultKind::Tossed;
  int32_t Code = 0;  // the reader's error code for HeaderError
  bool operator==(const TTossResult&) const = default;
};
// The number the programs print: 0..4, or the header error code (1 when it is 0).
int32_t TossResultNumber(const TTossResult& r);
// Extension of a packet set aside whole: "BPO", "BPD", "BPP" (unsecured, to the
// unsecure directory) or "BAD" (damaged or unreadable, to bad mail); empty for Tossed.
std::string_view TossResultExtension(const TTossResult& r);
bool TossResultUnsecured(const TTossResult& r);

// Dupe key of an echomail message: CrcOfStrUpper32 of From + To + subject + the
// date text as it came in the packet + the echo tag, cut to 255 characters.
uint32_t EchoDupeKey(std::string_view fromName, std::string_view toName, std::string_view subject,
                     std::string_view dateText, std::string_view echoTag);
// The key's second check, kept beside it in the dupe base: a 64-bit hash of
// the same text, independent of the CRC (FNV-1a over the upper-cased text, its
// bits spread by a final mix), so that two messages whose keys agree by chance
// are told apart. Never 0 (the dupe base's "not known").
uint64_t EchoDupeCheck(std::string_view fromName, std::string_view toName, std::string_view subject,
                       std::string_view dateText, std::string_view echoTag);
// Both of one message, its text made once.
void EchoDupeKeys(std::string_view fromName, std::string_view toName, std::string_view subject,
                  std::string_view dateText, std::string_view echoTag, uint32_t& key, uint64_t& check);

// Packet password check. A node without a packet password, or an origin that
// is not in the node book, passes. PROVIDED is the header's 8-character field,
// trimmed; the comparison ignores case.
bool PktPasswordAccepted(bool nodeKnown, std::string_view nodePassword, const TPktHeader& hdr);
// The log lines of a mismatch. The passwords themselves are never logged: both
// appear as a mask.
std::vector<std::string> PktPasswordMismatchLines();

// Zones of 0 in the header take the main address's zone; a log line per change.
void AdjustPktZones(TPktHeader& hdr, uint16_t mainZone, std::vector<std::string>& log);
// The two log lines of the header description: "- " + the part before "Orig",
// and "- " + at most 80 characters from "Orig" on.
std::vector<std::string> PktHeaderLogLines(const TPktHeader& hdr);
// Address texts of the header (no domain), at most 30 characters.
std::string PktOrigText(const TPktHeader& hdr);
std::string PktDestText(const TPktHeader& hdr);

// The own address list of a run: the main address text, a blank and the AKA
// list, trailing blanks removed.
std::string OwnAddressList(const TFullAddr& mainAddr, std::string_view akaList);

// Security of a packet, tested at its first echomail message whatever came
// before it: Tossed when accepted, else OriginUnknown or DestNotOwn with the
// log lines of the refusal.
TTossResult PktSecurityCheck(bool nodeBookOnly, bool nodeKnown, bool ownDestOnly, const TPktHeader& hdr,
                             std::string_view ownAddresses, std::vector<std::string>& log);

// Age of a message in days (today minus the day of the date written), signed.
// Dates the day-number range cannot hold give 0 (never old).
int32_t OldMailAge(TDayNum today, TMsgStamp dateWritten);
// True when OldMailDays is above 0 and the age is greater than it.
bool IsOldMail(TDayNum today, TMsgStamp dateWritten, uint16_t oldMailDays, int32_t& age);

// The serial of a MSGID value ("address serial"): its second blank-separated
// word read as 32-bit hexadecimal; -1 for text that is not one (and for FFFFFFFF).
int64_t MsgIdSerialOf(std::string_view msgId);

// One entry of the user ban list KZUSRBAN.TXT: an echo tag ("*" for every echo)
// and a user name, both upper case.
struct TBanEntry {
  std::string Tag;
  std::string Name;
};
// Reads the ban list lines: empty lines and lines starting with ";" or ":" are
// skipped; a line is trimmed, its first word is the tag, the rest (leading
// blanks removed) the name.
std::vector<TBanEntry> ParseBanList(std::string_view text);
// Loads SysDir's KZUSRBAN.TXT; an empty list when the file is missing or holds no entry.
std::vector<TBanEntry> LoadBanList(const std::string& fileName);
// True when an entry for "*" or for TAG names the From name (upper-cased, at most 35).
bool IsBannedUser(const std::vector<TBanEntry>& list, std::string_view tag, std::string_view fromName);

// The text cut at the first ^APATH: kludge (unless the echo imports PATH lines).
void CutPathLines(std::string& text);
// The text cut before the first SEEN-BY line: at the very start the text
// becomes empty; after a CR the text ends before it; after an LF the text ends
// before the CR LF pair; elsewhere the search goes on behind it.
void CutSeenByLines(std::string& text);

// Private flag of a tossed echomail message: echo setting 1 private, 2 public,
// 0 the conference decides (mode 2 private, 1 public, 0 the message's bit 0x0001).
bool EchoMsgPrivate(uint8_t echoPrivate, int32_t confPrivateMode, uint16_t msgAttr);
// Attachments: echo setting 1 allowed, 2 refused, 0 the conference's permission.
bool EchoAttachAllowed(uint8_t echoAttach, int32_t confAttachAllowed);

// Bad mail: the reasons a message is set aside, their extensions and places.
enum class TBadMailReason { BadDate, OldMail, DupeMsgId, DupePath, DupeCrc, EchoRefused, NetmailRefused,
                            NoImport, AreafixSecurity, HeldEchomail };
struct TBadMailPlace {
  std::string_view Ext;  // "BMD" ...
  enum Dir { BadMail, UnSecure, EchoIn } Where;
};
TBadMailPlace BadMailPlaceOf(TBadMailReason reason);
// The packet base of a tossed packet's bad-mail files: 8 upper-case hex digits.
std::string PktBaseName(uint32_t tick);
// The per-echo name of .BRO and .BAF files: 8 hex digits of CrcOfStrUpper32(tag) + tick.
std::string EchoBadMailBase(std::string_view tag, uint32_t tick);

// Bundle names: the weekday extensions SU MO TU WE TH FR SA with any last character.
bool IsBundleName(std::string_view name);
// Sort key of a bundle: its file time as "YYYYMMDDHHMMSS" + path (oldest first; the
// year in four digits so that bundles around 2000 keep their order).
std::string BundleSortKey(TDosPacked fileTime, std::string_view path);
// Sort key of a packet taken from bundles: the header date as 14 digits (year in
// 4, then month + 1, day, hour, minute, second) + path.
std::string PktDateSortKey(const TPktHeader& hdr, std::string_view path);

// The stored-message copy of a packet message (the tosser's MsgCopy, also what
// its *.MSG copies hold): names, subject and the date text as they came, the
// packed header's nodes and nets, date written parsed from the date text, date
// arrived ARRIVED, the packed attribute word with 0x0100 (local) cleared unless
// ForwardNetmail; every other byte zero. False when the date text is no date:
// date written is then ARRIVED too.
bool FillMsgCopy(const TPackedMsgHeader& packed, std::string_view dateText, std::string_view toName,
                 std::string_view fromName, std::string_view subject, bool forwardNetmail, TMsgStamp arrived,
                 TFidoMsgHeader& copy);

// kzfuncs: small look-ups and texts over the configuration program's data files
// in the system directory: the netmail conference of a zone (KZZONE.TXT), dial
// translation (KZTRANS.DAT) and call cost (KZCOST.DAT), the texts of the outbound
// flags and session types, moving arrived nodelists and echo lists out of the
// secure inbound, the network definitions (KZMNET.DAT, KZFNET.DAT) and uploader
// names (KZUPLDNM.DAT), and two record helpers of the packet classes.
// A file that cannot be opened gives each operation's nothing-found answer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/attrlib.h"
#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/strlib.h"

#pragma pack(push, 1)
// KZTRANS.DAT, 198 bytes: one dial translation, in matching order.
//
//   0  4 reserved              66 String[60] new phone      148 long distance
//   4  1 not in use            127 String[20] comment        149 49 reserved
//   5 String[60] phone prefix or node address
struct TDialTransRec {
  uint8_t Reserved0[4];        // 0: kept as read
  uint8_t NotInUse;            // 4: the dialling code skips the entry; kept as read
  ShortStr<60> PhoneOrAddr;    // 5: "Phone or  Node Address"
  ShortStr<60> NewPhone;       // 66: "New Phone Number" (a length byte above 60 reads as 60)
  ShortStr<20> Comment;        // 127: "Comment"
  uint8_t UseLongDistPrefix;   // 148: "Use Long Distance Modem Prefix"
  uint8_t Reserved149[49];     // 149: kept as read
};
static_assert(sizeof(TDialTransRec) == 198);
static_assert(offsetof(TDialTransRec, NotInUse) == 4);
static_assert(offsetof(TDialTransRec, PhoneOrAddr) == 5);
static_assert(offsetof(TDialTransRec, NewPhone) == 66);
static_assert(offsetof(TDialTransRec, Comment) == 127);
static_assert(offsetof(TDialTransRec, UseLongDistPrefix) == 148);
static_assert(offsetof(TDialTransRec, Reserved149) == 149);

// KZCOST.DAT, 171 bytes: the call cost of a phone prefix; the last match decides.
//
//   0  4 reserved   5 String[60] phone spec   66 int16 mailer cost   68 int16 user fee
//   4  1 not in use                           70 String[50] comment  121 50 reserved
struct TCostRec {
  uint8_t Reserved0[4];      // 0: 0 in new records
  uint8_t NotInUse;          // 4: the lookup skips the record; kept as read
  ShortStr<60> PhoneSpec;    // 5: prefix, empty = any number
  int16_t MailerCost;        // 66: "Mailer Cost"
  int16_t UserFee;           // 68: "User Fee"
  ShortStr<50> Comment;      // 70: "Comment"
  uint8_t Reserved121[50];   // 121
};
static_assert(sizeof(TCostRec) == 171);
static_assert(offsetof(TCostRec, NotInUse) == 4);
static_assert(offsetof(TCostRec, PhoneSpec) == 5);
static_assert(offsetof(TCostRec, MailerCost) == 66);
static_assert(offsetof(TCostRec, UserFee) == 68);
static_assert(offsetof(TCostRec, Comment) == 70);
static_assert(offsetof(TCostRec, Reserved121) == 121);

// KZNLDEF.DAT, 169 bytes: where a network's raw nodelists live and how they arrive.
struct TNlDefRec {
  uint8_t Reserved0[4];      // 0
  uint8_t NotInUse;          // 4: the compiler skips the definition; kept on edit
  ShortStr<8> NodelistName;  // 5: "Raw List File", base name of the nodelist
  ShortStr<8> DiffName;      // 14: "Raw Diff File", base name of the nodediff; may be empty
  ShortStr<15> NetName;      // 23: "Domain Name"
  ShortStr<79> Dir;          // 39: "Raw Directory"
  uint8_t DeleteNewDiff;     // 119: "Delete New Raw Diff File "
  uint8_t DeleteOldList;     // 120: "Delete Old Raw List File"
  uint32_t CompiledStamp;    // 121: date-time of the raw list last compiled or patched
                             //      (packed DOS date-time, date in the low half); the
                             //      compiler writes it, an edit sets it to 0
  uint8_t MoveInbound;       // 125: 1 the mailer moves arriving lists into Dir, 0 the TIC processor
  uint8_t CompressNewList;   // 126: "Compress New Raw List"
  ShortStr<3> ArchiverTag;   // 127: archiver that compresses it ("" means ZIP)
  uint8_t Reserved131[38];   // 131
};
static_assert(sizeof(TNlDefRec) == 169);
static_assert(offsetof(TNlDefRec, NotInUse) == 4);
static_assert(offsetof(TNlDefRec, NodelistName) == 5);
static_assert(offsetof(TNlDefRec, DiffName) == 14);
static_assert(offsetof(TNlDefRec, NetName) == 23);
static_assert(offsetof(TNlDefRec, Dir) == 39);
static_assert(offsetof(TNlDefRec, DeleteNewDiff) == 119);
static_assert(offsetof(TNlDefRec, DeleteOldList) == 120);
static_assert(offsetof(TNlDefRec, CompiledStamp) == 121);
static_assert(offsetof(TNlDefRec, MoveInbound) == 125);
static_assert(offsetof(TNlDefRec, CompressNewList) == 126);
static_assert(offsetof(TNlDefRec, ArchiverTag) == 127);
static_assert(offsetof(TNlDefRec, Reserved131) == 131);

// The version mark and size that every TNetworkRec written by this suite carries.
constexpr uint32_t kNetworkRecMark = 0x12340200;
constexpr uint16_t kNetworkRecSize = 559;

// KZMNET.DAT and KZFNET.DAT, 559 bytes: mail and file echo networks. Byte 4 is
// the readers' not-in-use mark; the network manager writes 0 in new records and
// keeps it as read.
struct TNetworkRec {
  uint8_t Reserved0[4];          // 0: zero when created, kept
  uint8_t NotInUse;              // 4: readers skip the network
  uint32_t VersionMark;          // 5: kNetworkRecMark
  uint16_t RecordSize;           // 9: kNetworkRecSize
  uint32_t NaTime;               // 11: stamp of the NA file last read; 0 = not read
  uint32_t NoTime;               // 15: stamp of the NO file last read
  ShortStr<50> Description;      // 19: "Network Description"
  uint8_t Reserved70[49];        // 70: zero when created, kept
  TFtnAddr Uplink;               // 119: "Hub/Uplink Address"; zone 0 = no uplink
  ShortStr<15> Name;             // 127: "Network Name", upper case
  ShortStr<50> NaFile;           // 143: raw NA file ("NA" added when it has no extension)
  ShortStr<50> NoFile;           // 194: raw NO file ("NO" added likewise)
  ShortStr<20> UplinkProgram;    // 245: the uplink's areafix or filefix manager
  ShortStr<10> UplinkPassword;   // 266: its password
  uint8_t UplinkRequests;        // 277: "Forward Request to Uplink"
  uint16_t UplinkFlags;          // 278: netmail flags of forwarded requests
  uint16_t NeedLevel;            // 280: "Network Security Level"
  uint32_t NeedFlags;            // 282: security flags a node needs
  uint8_t AutoUpdate;            // 286: "Auto Update Newly Arrived Raw NA/NO Files"
  uint8_t Reserved287[51];       // 287: zero when created, kept
  ShortStr<50> PassThruPath;     // 338: "Default Passthru Base Path" (file networks)
  uint16_t Zone;                 // 389: "Network Zone"
  uint16_t DefaultAka;           // 391: "Your Address (AKA)"; 0xFFFF and 0 = the primary address
  ShortStr<65> Origin;           // 393: "Default Origin Line:" (mail networks)
  uint8_t MoveLists;             // 459: "Auto Update: Move to NANO Directory"
  ShortStr<12> ExportNaFile;     // 460: export NA file name
  ShortStr<12> ExportNoFile;     // 473: export NO file name
  uint8_t DeleteVanished;        // 486: removed echoes deleted (1) or moved to VanishedTo (0)
  ShortStr<15> VanishedTo;       // 487: orphan network; empty when deleting
  uint16_t ReportConference;     // 503: host conference of the update report; 65535 none
  uint8_t PostReports;           // 505: "Report Update Post Conference #"
  uint8_t Reserved506[53];       // 506: zero when created, kept
};
static_assert(sizeof(TNetworkRec) == 559);
static_assert(offsetof(TNetworkRec, NotInUse) == 4);
static_assert(offsetof(TNetworkRec, VersionMark) == 5);
static_assert(offsetof(TNetworkRec, RecordSize) == 9);
static_assert(offsetof(TNetworkRec, NaTime) == 11);
static_assert(offsetof(TNetworkRec, NoTime) == 15);
static_assert(offsetof(TNetworkRec, Description) == 19);
static_assert(offsetof(TNetworkRec, Reserved70) == 70);
static_assert(offsetof(TNetworkRec, Uplink) == 119);
static_assert(offsetof(TNetworkRec, Name) == 127);
static_assert(offsetof(TNetworkRec, NaFile) == 143);
static_assert(offsetof(TNetworkRec, NoFile) == 194);
static_assert(offsetof(TNetworkRec, UplinkProgram) == 245);
static_assert(offsetof(TNetworkRec, UplinkPassword) == 266);
static_assert(offsetof(TNetworkRec, UplinkRequests) == 277);
static_assert(offsetof(TNetworkRec, UplinkFlags) == 278);
static_assert(offsetof(TNetworkRec, NeedLevel) == 280);
static_assert(offsetof(TNetworkRec, NeedFlags) == 282);
static_assert(offsetof(TNetworkRec, AutoUpdate) == 286);
static_assert(offsetof(TNetworkRec, Reserved287) == 287);
static_assert(offsetof(TNetworkRec, PassThruPath) == 338);
static_assert(offsetof(TNetworkRec, Zone) == 389);
static_assert(offsetof(TNetworkRec, DefaultAka) == 391);
static_assert(offsetof(TNetworkRec, Origin) == 393);
static_assert(offsetof(TNetworkRec, MoveLists) == 459);
static_assert(offsetof(TNetworkRec, ExportNaFile) == 460);
static_assert(offsetof(TNetworkRec, ExportNoFile) == 473);
static_assert(offsetof(TNetworkRec, DeleteVanished) == 486);
static_assert(offsetof(TNetworkRec, VanishedTo) == 487);
static_assert(offsetof(TNetworkRec, ReportConference) == 503);
static_assert(offsetof(TNetworkRec, PostReports) == 505);
static_assert(offsetof(TNetworkRec, Reserved506) == 506);

// KZUPLDNM.DAT, 164 bytes: the uploader name recorded for files from an address.
struct TUploaderRec {
  uint8_t Reserved0[4];       // 0
  uint8_t Reserved4;          // 4
  TFtnAddr Addr;              // 5: "Original Address"
  ShortStr<50> Name;          // 13: "Uploader Name"
  uint8_t Reserved64[100];    // 64
};
static_assert(sizeof(TUploaderRec) == 164);
static_assert(offsetof(TUploaderRec, Reserved4) == 4);
static_assert(offsetof(TUploaderRec, Addr) == 5);
static_assert(offsetof(TUploaderRec, Name) == 13);
static_assert(offsetof(TUploaderRec, Reserved64) == 64);

// KZTICANN.DAT, 442 bytes: one file announcement rule.
struct TTicAnnounceRec {
  uint8_t Reserved0[4];
  uint8_t Reserved4;           // 4: kept on edit
  ShortStr<80> EchoTag;        // 5: "*" = every echo of the network
  uint16_t Conference;         // 86: host conference to post in; 0xFFFF none
  uint8_t AutoPost;            // 88: 1 = announced after the TIC run (.AFA), 0 = later (.DFA)
  uint8_t IgnoreMsgAnnounce;   // 89: "Ignore TIC MsgAnnounce Keyword"
  uint8_t Private;             // 90
  ShortStr<70> ToName;         // 91: empty = "All"
  ShortStr<70> FromName;       // 162: empty = the sysop name
  ShortStr<70> Subject;        // 233: empty = "New File(s) Announcement"
  TFtnAddr NetmailAddr;        // 304: all zero = no netmail
  uint16_t NetmailFlags;       // 312: outbound flag word
  ShortStr<12> HeaderTpl;      // 314: empty = "TANN.TPL"
  ShortStr<12> FooterTpl;      // 327: empty = "FANN.TPL"
  int16_t Aka;                 // 340: alias number; 0 or -1 = the default address
  ShortStr<12> FileTpl;        // 342: empty = "ANN.TPL"
  uint8_t Reserved355;         // 355
  ShortStr<15> Network;        // 356: "*" = every network; empty = the TIC's network
  uint32_t Created;            // 372: packed DOS date-time
  ShortStr<4> Group;           // 376: "Conference Group Tag"
  uint8_t Reserved381[61];     // 381
};
static_assert(sizeof(TTicAnnounceRec) == 442);
static_assert(offsetof(TTicAnnounceRec, EchoTag) == 5);
static_assert(offsetof(TTicAnnounceRec, Conference) == 86);
static_assert(offsetof(TTicAnnounceRec, AutoPost) == 88);
static_assert(offsetof(TTicAnnounceRec, IgnoreMsgAnnounce) == 89);
static_assert(offsetof(TTicAnnounceRec, Private) == 90);
static_assert(offsetof(TTicAnnounceRec, ToName) == 91);
static_assert(offsetof(TTicAnnounceRec, FromName) == 162);
static_assert(offsetof(TTicAnnounceRec, Subject) == 233);
static_assert(offsetof(TTicAnnounceRec, NetmailAddr) == 304);
static_assert(offsetof(TTicAnnounceRec, NetmailFlags) == 312);
static_assert(offsetof(TTicAnnounceRec, HeaderTpl) == 314);
static_assert(offsetof(TTicAnnounceRec, FooterTpl) == 327);
static_assert(offsetof(TTicAnnounceRec, Aka) == 340);
static_assert(offsetof(TTicAnnounceRec, FileTpl) == 342);
static_assert(offsetof(TTicAnnounceRec, Network) == 356);
static_assert(offsetof(TTicAnnounceRec, Created) == 372);
static_assert(offsetof(TTicAnnounceRec, Group) == 376);
#pragma pack(pop)

// ---- file request tables (KZFREQ.DAT, KZMAGIC.DAT) --------------------------
// Fixed records without a header, in the order the operator listed them. The
// request processor passes over records whose skip mark is set; it never looks
// at TMagicRec.Status, which only the magic-name utility uses.
inline constexpr const char* kFreqDirFile = "KZFREQ.DAT";
inline constexpr const char* kMagicFile = "KZMAGIC.DAT";
// TFreqDirRec.FileArea of a record that searches its file mask.
constexpr uint16_t kFreqUseFileSpec = 0xFFFF;
// TMagicRec.Status of a record the magic-name utility made inactive.
constexpr int32_t kMagicInactive = -1;

#pragma pack(push, 1)
// KZFREQ.DAT, 302 bytes: where requested files may be searched.
struct TFreqDirRec {
  uint8_t Reserved0[4];       // 0
  uint8_t Skip;               // 4: not 0 = ignored
  uint8_t SecuredOnly;        // 5: password-secured sessions only
  uint8_t MemberOnly;         // 6: callers of this system's own kind only
  ShortStr<25> GroupAddr;     // 7: address pattern of the nodes allowed; "WORLD" all
  ShortStr<10> Password;      // 33: empty = none; else sent as "NAME!PASSWORD"
  uint16_t FileArea;          // 44: host file area, kFreqUseFileSpec = FileSpec
  ShortStr<255> FileSpec;     // 46: path with wildcards
};
static_assert(sizeof(TFreqDirRec) == 302);
static_assert(offsetof(TFreqDirRec, Skip) == 4);
static_assert(offsetof(TFreqDirRec, SecuredOnly) == 5);
static_assert(offsetof(TFreqDirRec, MemberOnly) == 6);
static_assert(offsetof(TFreqDirRec, GroupAddr) == 7);
static_assert(offsetof(TFreqDirRec, Password) == 33);
static_assert(offsetof(TFreqDirRec, FileArea) == 44);
static_assert(offsetof(TFreqDirRec, FileSpec) == 46);

// KZMAGIC.DAT, 316 bytes: a magic name stands for a list of files.
struct TMagicRec {
  int32_t Status;             // 0: 0 live, kMagicInactive
  uint8_t Skip;               // 4: not 0 = ignored by the request processor
  uint8_t SecuredOnly;        // 5
  uint8_t MemberOnly;         // 6
  ShortStr<20> GroupAddr;     // 7
  uint8_t NewestOnly;         // 28: a wildcard mask sends its newest file
  uint8_t Reserved29[4];      // 29
  ShortStr<10> Password;      // 33
  ShortStr<15> MagicName;     // 44: upper case, compared whole
  ShortStr<255> FileSpec;     // 60: blank-separated file masks
};
static_assert(sizeof(TMagicRec) == 316);
static_assert(offsetof(TMagicRec, Skip) == 4);
static_assert(offsetof(TMagicRec, SecuredOnly) == 5);
static_assert(offsetof(TMagicRec, MemberOnly) == 6);
static_assert(offsetof(TMagicRec, GroupAddr) == 7);
static_assert(offsetof(TMagicRec, NewestOnly) == 28);
static_assert(offsetof(TMagicRec, Reserved29) == 29);
static_assert(offsetof(TMagicRec, Password) == 33);
static_assert(offsetof(TMagicRec, MagicName) == 44);
static_assert(offsetof(TMagicRec, FileSpec) == 60);

// KZEFSEMA.DAT, 238 bytes, no header: a file semaphore. While a file matching
// TriggerFile exists, the mailer runs Process on one of its lines.
struct TEventSemaRec {
  uint8_t Reserved0[4];        // 0: kept as read
  uint8_t Inactive;            // 4: not 0 = skipped
  int16_t Task;                // 5: the host node of the line; 0 = the first free line
  ShortStr<79> TriggerFile;    // 7: full name, wildcards allowed; empty = skipped
  ShortStr<50> Process;        // 87: command line
  uint8_t FreePort;            // 138: the line gives up its port while it runs
  uint8_t ModemBusy;           // 139: the modem is off hook while it runs
  uint8_t Minimised;           // 140
  uint8_t Wait;                // 141: wait for the process to end
  uint8_t DeleteTrigger;       // 142: the line deletes the trigger file
  ShortStr<50> Comment;        // 143: shown for the run; empty shows Process
  uint8_t OnlyWhenLineFree;    // 194: not checked while every line is busy
  uint8_t Reserved195[43];     // 195: kept as read
};
static_assert(sizeof(TEventSemaRec) == 238);
static_assert(offsetof(TEventSemaRec, Inactive) == 4);
static_assert(offsetof(TEventSemaRec, Task) == 5);
static_assert(offsetof(TEventSemaRec, TriggerFile) == 7);
static_assert(offsetof(TEventSemaRec, Process) == 87);
static_assert(offsetof(TEventSemaRec, FreePort) == 138);
static_assert(offsetof(TEventSemaRec, ModemBusy) == 139);
static_assert(offsetof(TEventSemaRec, Minimised) == 140);
static_assert(offsetof(TEventSemaRec, Wait) == 141);
static_assert(offsetof(TEventSemaRec, DeleteTrigger) == 142);
static_assert(offsetof(TEventSemaRec, Comment) == 143);
static_assert(offsetof(TEventSemaRec, OnlyWhenLineFree) == 194);
static_assert(offsetof(TEventSemaRec, Reserved195) == 195);
#pragma pack(pop)
inline constexpr const char* kEventSemaFile = "KZEFSEMA.DAT";

// Outbound flag word bits: those of attrlib, under the shorter names some callers use.
constexpr uint32_t kMailFreq = kMailFileReq;
constexpr uint32_t kMailAttach = kMailFileAttach;
constexpr uint32_t kMailUpdReq = kMailUpdateReq;

// The host conference that holds netmail for zone (KZZONE.TXT); 65535 when none.
int32_t GetZoneNetmailConference(uint16_t zone);

// Translates a phone number (or a node address) by KZTRANS.DAT. newPhone starts
// as phone; longDistOff is left alone when the table cannot be opened.
void DialTranslate(std::string_view phone, std::string_view nodeAddr, bool& longDistOff, std::string& newPhone);

// Cost and fee of a call by KZCOST.DAT: the last matching record decides; 0 and 0 else.
void CostLookup(std::string_view phone, uint16_t& cost, uint16_t& fee);

// "Crash Immed Hold Direct KillFile KillMsg Trunc Locked Sent" of the set bits.
std::string MailFlagsToStr(uint32_t flags);
// "EMSI, Wazoo, DietIFNA, FTS-0001" of the set session-type bits.
std::string SessionTypesToStr(uint8_t types);

// Moves nodelists and nodediffs named by the active nodelist definitions
// (KZNLDEF.DAT) from dir into their nodelist directories, when their move switch
// is on. Only the secure inbound (the configuration's InboundPath) is a source:
// lists that arrived from unchecked callers are never installed. True when any
// file matched, moved or not.
bool MoveInboundNodelists(const TKZConfig& cfg, std::string_view dir);
// The same nodelists and nodediffs (those MoveInboundNodelists would install)
// moved from the secure inbound dir to toDir instead: what an unprotected
// session brought is kept apart, so a later protected session never installs
// it. True when any file was moved.
bool MoveInboundNodelistsAside(const TKZConfig& cfg, std::string_view dir, std::string_view toDir);

// Moves the NA and NO list files of the mail and file networks that update
// automatically from fromDir to toDir; fromDir must be the secure inbound (as
// above). True when any file was moved.
bool MoveEchoListFiles(const TKZConfig& cfg, std::string_view fromDir, std::string_view toDir);

// Without a directory for them (UnSecurePath), the nodelists, nodediffs and
// NA/NO files that an unprotected session brought into the secure inbound are
// deleted, so that no later session installs them; their names go to Refused.
// True when any file was deleted.
bool RefuseInboundLists(const TKZConfig& cfg, std::string_view dir, std::vector<std::string>* refused);

// Network record by exact name: kind 1 mail (KZMNET.DAT), 2 file (KZFNET.DAT).
bool FindNetworkRec(int kind, std::string_view name, TNetworkRec& rec);

// Uploader name configured for an address (all four parts equal); "" when none.
std::string UploaderNameOf(const TFtnAddr& addr);

// Packet password field: 8 zero bytes, then at most 8 characters of s.
void StrToChar8(char (&dest)[8], std::string_view s);

// Reads a 583-byte record at the file position (zeros first): 0, the Windows
// error of the read, or 100 when fewer than 583 bytes were there.
int32_t ReadRecord583(int fd, uint8_t (&rec)[583]);

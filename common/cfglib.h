// cfglib: the main configuration record TKZConfig (KZCFG.<ext>, 4,317 bytes),
// its reader, upgrade and writer, the root and system directories, and the
// configured paths with their macros.
//
// Paths in the record are this system's paths ("/var/lib/kz/INBOUND/") in the
// same 50-character fields. A path that would not fit its field is refused with
// a message, never cut. Macros (%root% ...) and the kz:/kzs: prefixes are found
// without regard to case; the rest of a path keeps its case.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "common/ftnaddr.h"
#include "common/strlib.h"

constexpr size_t kKZConfigSize = 4317;
constexpr uint16_t kConfigRevision = 3;
constexpr uint16_t kConfigMark = 512;

#pragma pack(push, 1)
// Fields named "Setting..." belong to the programs of other subsystems (mailer,
// fax, terminal, processors); "Keep..." ranges are not interpreted by anyone here
// and are written back exactly as read.
struct TKZConfig {
  int32_t FormatMark;              // 0: 512
  uint8_t Reserved4[21];           // 4
  uint8_t Reserved25[4];           // 25
  ShortStr<50> HostMainDir;        // 29: main directory of the host server
  ShortStr<50> InboundPath;        // 80   %inbound%
  ShortStr<50> EchoInPath;         // 131  %echoin%
  ShortStr<50> EchoOutPath;        // 182  %echoout%
  ShortStr<50> TicsInPath;         // 233  %ticin%
  ShortStr<50> TicsOutPath;        // 284  %ticout%
  ShortStr<50> PassThruPath;       // 335  %passthru%
  ShortStr<50> PreTossPath;        // 386  %pretoss%
  ShortStr<50> BadMailPath;        // 437  %badmail%
  ShortStr<50> BadTicsPath;        // 488  %badtic%
  ShortStr<50> SemaphorePath;      // 539  %sema%
  ShortStr<50> WorkPath;           // 590  %work%
  ShortStr<50> UnSecurePath;       // 641  %unsecure%
  ShortStr<50> NetmailPath;        // 692  %sdm%: the stored-message netmail directory
  ShortStr<50> NaNoPath;           // 743  %nano%
  ShortStr<50> FilesPath;          // 794  %files%
  uint8_t Setting845[102];         // 845
  ShortStr<50> LogoFile;           // 947: shown to callers at logo time
  ShortStr<50> WelcomeFile;        // 998
  ShortStr<50> DownFile;           // 1049: while the system is down
  ShortStr<50> MailerFile;         // 1100: display file of the mailer
  uint8_t Setting1151[4];          // 1151
  uint8_t DetectNavigator;         // 1155
  uint8_t Iemsi;                   // 1156
  uint8_t Setting1157[3];          // 1157
  uint8_t DetectAnsi;              // 1160
  uint8_t DetectRip;               // 1161
  uint16_t AutoDropSecs;           // 1162: an idle caller is dropped after this
  uint8_t Setting1164[98];         // 1164
  uint8_t ModemFromHostProfile;    // 1262
  uint8_t Setting1263[12];         // 1263
  uint16_t ModemSetting1275;       // 1275
  int32_t ModemSpeed;              // 1277
  ShortStr<10> ModemReset;         // 1281
  ShortStr<60> ModemInit;          // 1292
  ShortStr<60> ModemAnswer;        // 1353
  ShortStr<60> ModemOffHook;       // 1414
  ShortStr<60> CallerIdPrefix;     // 1475
  uint16_t RingWindowSecs;         // 1536
  uint16_t ModemWaitSecs;          // 1538
  uint16_t RingsToAnswer;          // 1540
  uint16_t BusyLimit;              // 1542
  uint8_t AnswerMode;              // 1544
  uint8_t Setting1545;             // 1545
  uint16_t Setting1546;            // 1546
  uint8_t Setting1548[4];          // 1548
  ShortStr<30> RingText;           // 1552
  ShortStr<30> ConnectText;        // 1583
  ShortStr<30> BusyText;           // 1614
  ShortStr<30> NoCarrierText;      // 1645
  ShortStr<30> NoDialToneText;     // 1676
  ShortStr<30> VoiceText;          // 1707
  uint8_t Setting1738;             // 1738
  uint8_t Setting1739;             // 1739
  ShortStr<10> AreaCode;           // 1740
  ShortStr<30> DialString;         // 1751
  ShortStr<30> DialCommand;        // 1782
  uint16_t DialRetrySecs;          // 1813
  uint8_t Setting1815[7];          // 1815
  uint8_t AlwaysReopenPort;        // 1822
  uint8_t CallerIdOn;              // 1823
  uint16_t ReinitSecs;             // 1824
  uint16_t DialFailLimit;          // 1826
  uint16_t BadConnectLimit;        // 1828
  uint16_t UnreliableLimit;        // 1830: the first + 2
  uint8_t Setting1832[6];          // 1832
  TFullAddr MainAddr;              // 1838
  TFullAddr SecondAddr;            // 1872
  ShortStr<35> SysopName;          // 1906
  ShortStr<50> SystemName;         // 1942
  ShortStr<50> Location;           // 1993
  ShortStr<25> Phone;              // 2044
  ShortStr<60> OriginText;         // 2070: system name, second copy
  ShortStr<50> NodelistFlags;      // 2131
  uint8_t EnableMailer;            // 2182: mailers are answered
  uint8_t AllowHumans;             // 2183: human callers go on to the host
  uint8_t SecuredSystem;           // 2184: nodelisted callers only
  uint8_t PresentAkas;             // 2185: every alias address is presented
  uint8_t ForceAreafixPwd;         // 2186
  uint8_t ForceFilefixPwd;         // 2187
  uint8_t CreateResponseCopies;    // 2188: session responses tossed locally as well
  uint8_t Setting2189;             // 2189
  uint8_t MatchAkas;               // 2190: the remote's zone picks the address presented
  uint8_t Zmodem8K;                // 2191: ZedZap's 8K blocks
  uint8_t ZmodemRecovery;          // 2192
  uint8_t OverwriteNewer;          // 2193: an existing file is replaced by a newer one
  uint8_t OverwriteDifferent;      // 2194: an existing file is replaced by a different one
  uint8_t TransferLogs;            // 2195: XFERMAIL.LOG and XFERFILE.LOG
  uint16_t PollQueueSecs;          // 2196
  uint16_t SemaphoreSecs;          // 2198
  uint8_t FatAttach;               // 2200: attach the files FAT kludges name
  uint8_t HandshakeMethods;        // 2201
  uint8_t BatchMode3;              // 2202
  uint8_t XferOption2;             // 2203
  uint8_t XferOption3;             // 2204
  uint8_t UseUnknownWazooCode;     // 2205: the generic product code in WaZOO hellos
  uint8_t ForceSessionPwd;         // 2206
  uint8_t CallerIdChecks;          // 2207: 2 human callers, 4 FTN callers checked against bad numbers
  uint8_t Keep2208[88];            // 2208 .. 2295
  ShortStr<50> TermUpDir;          // 2296
  ShortStr<50> TermDownDir;        // 2347
  uint8_t Setting2398;             // 2398
  uint8_t Setting2399;             // 2399
  uint8_t Keep2400[108];           // 2400 .. 2507
  ShortStr<149> TermModemString;   // 2508: commands separated by "|"
  int16_t NetmailConference;       // 2658: -1 none
  uint8_t ForcePrivate;            // 2660: imported netmail made private
  uint8_t KillEmptyNetmail;        // 2661
  uint8_t SetDeleteWhenSent;       // 2662: sent netmail marked deleted in the host
  uint8_t ForwardAttach;           // 2663: file attachments may be forwarded
  uint8_t ForceIntl;               // 2664: "Force INTL control line"
  uint16_t NetFlags;               // 2665: the door's default flags, NETFLAGS on the host
  uint8_t DoorAskCrash;            // 2667: the door asks for crash or immediate mail
  uint8_t ForwardNetmail;          // 2668: netmail for others may be forwarded
  uint8_t DoorAskDest;              // 2669: the door asks for the destination name
  uint8_t NetmailMsgCopy;          // 2670: a *.MSG copy of imported netmail
  uint16_t ForwardFlags;           // 2671
  int16_t MaxRouteCost;            // 2673: the cost up to which netmail goes direct; -1 no check
  uint16_t NetmailLine;            // 2675
  uint8_t DoorAskSubject;          // 2677: the door asks for the subject
  uint8_t BounceUnknown;           // 2678: bounce undeliverable netmail
  uint8_t ConvertNetmailAttach;    // 2679
  uint8_t SubjectAttach;           // 2680: "Use Subject for Brakken! File Attachments"
  uint8_t NetmailHeaderCase;       // 2681
  uint8_t CapitalizeHeaders;       // 2682
  uint8_t Keep2683[116];           // 2683 .. 2798
  ShortStr<50> FaxQueueDir;        // 2799
  ShortStr<50> FaxBadDir;          // 2850
  ShortStr<50> FaxHoldDir;         // 2901
  int16_t FaxSetting2952;          // 2952
  int16_t FaxSetting2954;          // 2954
  ShortStr<150> FaxHeader;         // 2956
  ShortStr<50> FaxCoverFile;       // 3107
  uint8_t Setting3158;             // 3158
  ShortStr<50> FaxReset;           // 3159
  ShortStr<50> FaxString;          // 3210
  ShortStr<50> FaxRcvdDir;         // 3261
  ShortStr<3> FaxSetting3312;      // 3312
  ShortStr<3> FaxSetting3316;      // 3316
  ShortStr<4> Printer;             // 3320
  ShortStr<50> FaxAnswer;          // 3325
  uint8_t Setting3376;             // 3376
  uint8_t Keep3377[9];             // 3377 .. 3385
  uint8_t Setting3386;             // 3386
  uint8_t Setting3387;             // 3387
  ShortStr<36> FaxDial;            // 3388
  uint8_t AllowFileRequests;       // 3425
  int32_t FreqSessionFiles;        // 3426
  int32_t FreqSessionBytes;        // 3430
  int32_t FreqDailyFiles;          // 3434
  int32_t FreqDailyBytes;          // 3438
  int32_t FreqMinSpeed;            // 3442
  uint8_t SendRequestReports;      // 3446
  uint8_t SearchMultiplePaths;     // 3447
  uint8_t AllowWildcardRequests;   // 3448
  uint8_t Keep3449[50];            // 3449 .. 3498
  uint8_t AutoScan;                // 3499
  uint8_t IncBundleExt;            // 3500
  int32_t ExportMinDisk;           // 3501
  int32_t MaxBundleSize;           // 3505
  uint16_t MsgsPerPacket;          // 3509
  uint16_t OutboundSampleMins;     // 3511
  uint8_t BundleAgeDays;           // 3513: bundle age limit
  uint8_t Setting3514;             // 3514
  uint16_t EchomailLine;           // 3515
  uint8_t CapitalizeNewEchoes;     // 3517
  uint8_t NoTimeZone;              // 3518: "Do not add Time Zone Information"
  uint8_t StrictSeenBy;            // 3519: "Strict Seen-by Checking"
  uint8_t Keep3520[93];            // 3520 .. 3612
  uint8_t TossAfterSessions;       // 3613
  uint8_t KillOrphans;             // 3614: mail for no known area
  uint8_t KillUnreadable;          // 3615
  uint8_t NodeBookOnly;            // 3616: packets from node book nodes only
  uint8_t DetailLog;               // 3617: detailed tosser log
  uint8_t DupeSwitches;            // 3618: dupe check bits; bit 1 means all
  uint8_t CorrectDates;            // 3619: correct bad message dates
  int32_t ImportMinDisk;           // 3620
  int32_t MaxDupes;                // 3624: the dupe base size
  uint16_t InboundSampleMins;      // 3628
  uint8_t BackupPackets;           // 3630
  uint16_t OldestMailDays;         // 3631
  uint8_t OwnDestOnly;             // 3633: packets addressed to this system only
  uint8_t KillBadDates;            // 3634
  uint8_t KillOld;                 // 3635: mail older than OldestMailDays
  uint8_t KillDupes;               // 3636
  uint8_t KillUnsecure;            // 3637
  uint8_t KillRefused;             // 3638: mail the host refuses
  uint8_t CheckPktPassword;        // 3639
  uint8_t TossCommand[13];         // 3640 .. 3652: not interpreted here
  uint8_t HeaderCaseOnImport;      // 3653
  uint8_t Keep3654[76];            // 3654 .. 3729
  ShortStr<50> NodeListPath;       // 3730  %nodelist%
  uint8_t AutoCompile;             // 3781
  uint8_t CreateSysopIndex;        // 3782
  uint8_t Keep3783;                // 3783
  ShortStr<60> ExcludeZones;       // 3784: "Zones to Exclude", zone numbers blank-separated
  ShortStr<30> IntlPrefix;         // 3845
  ShortStr<30> CountryPrefix;      // 3876
  uint8_t NodeDiffCrcCheck;        // 3907: compare a patched nodelist's CRC (0 no)
  uint8_t Keep3908[99];            // 3908 .. 4006
  // The TIC settings block, 4007 .. 4116, copied whole into the TIC processor.
  uint8_t TicKillBadTics;          // 4007: "Kill bad TICS"
  uint8_t TicKillBadPasswords;     // 4008: "Kill bad passwords"
  uint8_t TicKillOrphans;          // 4009: "Kill Orphans"
  uint8_t TicKillDupeFiles;        // 4010: "Kill duplicate files"
  uint8_t TicCheckDupes;           // 4011: "Check for duplicate files"
  int32_t TicMaxDupes;             // 4012: "Max dupe to check"
  uint8_t TicAutoAdd;              // 4016: "Auto Add Unknowns (Orphans)"
  uint8_t TicAfterSessions;        // 4017: "Process new TIC arrivals"
  ShortStr<50> AutoAddPath;        // 4018  %autoadd%, "Passthru File Base Path"
  uint8_t Keep4069[2];             // 4069 .. 4070
  uint16_t TicDefaultLevel;        // 4071: "Default Security" level
  int32_t TicDefaultFlags;         // 4073: "Default Security" flags
  uint8_t TicSystemDate;           // 4077: "Import using System Date/Time"
  uint8_t TicCheckAllTics;         // 4078: "Check for ALLTICS.XXX"
  uint8_t TicCreateKztsLst;        // 4079: "Create KZTS.LST file"
  ShortStr<25> TicCommand;         // 4080: the mailer's command after received TICs
  int16_t TicLine;                 // 4106: "Node to handle TIC Polls"
  uint8_t Keep4108;                // 4108
  uint8_t TicUploaderName;         // 4109: "Use TIC UploaderName keyword"
  uint8_t TicMsgAnnounce;          // 4110: "Use TIC MsgAnnounce keyword"
  uint8_t TicKillPassthruNoLinks;  // 4111: "Kill Passthrus with no links"
  uint8_t LongDirNames;            // 4112: echo tags as directory names are not cut to 8.3
  uint8_t Keep4113[4];             // 4113 .. 4116
  ShortStr<30> DialPrefix;         // 4117
  uint16_t CapBit2Line;            // 4148: polls nodes with nodelist capability bit 2
  uint16_t CapBit4Line;            // 4150: polls nodes with nodelist capability bit 4
  uint8_t Setting4152[161];        // 4152
  uint16_t Revision;               // 4313: 3
  uint16_t ClosingMark;            // 4315: 512
};
#pragma pack(pop)

static_assert(sizeof(TKZConfig) == kKZConfigSize);
static_assert(std::is_trivially_copyable_v<TKZConfig>);
#define KZCFG_AT(field, off) static_assert(offsetof(TKZConfig, field) == (off), #field)
KZCFG_AT(FormatMark, 0); KZCFG_AT(Reserved4, 4); KZCFG_AT(Reserved25, 25); KZCFG_AT(HostMainDir, 29);
KZCFG_AT(InboundPath, 80); KZCFG_AT(EchoInPath, 131); KZCFG_AT(EchoOutPath, 182); KZCFG_AT(TicsInPath, 233);
KZCFG_AT(TicsOutPath, 284); KZCFG_AT(PassThruPath, 335); KZCFG_AT(PreTossPath, 386); KZCFG_AT(BadMailPath, 437);
KZCFG_AT(BadTicsPath, 488); KZCFG_AT(SemaphorePath, 539); KZCFG_AT(WorkPath, 590); KZCFG_AT(UnSecurePath, 641);
KZCFG_AT(NetmailPath, 692); KZCFG_AT(NaNoPath, 743); KZCFG_AT(FilesPath, 794); KZCFG_AT(Setting845, 845);
KZCFG_AT(LogoFile, 947); KZCFG_AT(WelcomeFile, 998); KZCFG_AT(DownFile, 1049); KZCFG_AT(MailerFile, 1100);
KZCFG_AT(Setting1151, 1151); KZCFG_AT(DetectNavigator, 1155); KZCFG_AT(Iemsi, 1156); KZCFG_AT(Setting1157, 1157);
KZCFG_AT(DetectAnsi, 1160); KZCFG_AT(DetectRip, 1161); KZCFG_AT(AutoDropSecs, 1162); KZCFG_AT(Setting1164, 1164);
KZCFG_AT(ModemFromHostProfile, 1262); KZCFG_AT(Setting1263, 1263); KZCFG_AT(ModemSetting1275, 1275);
KZCFG_AT(ModemSpeed, 1277); KZCFG_AT(ModemReset, 1281); KZCFG_AT(ModemInit, 1292); KZCFG_AT(ModemAnswer, 1353);
KZCFG_AT(ModemOffHook, 1414); KZCFG_AT(CallerIdPrefix, 1475); KZCFG_AT(RingWindowSecs, 1536);
KZCFG_AT(ModemWaitSecs, 1538); KZCFG_AT(RingsToAnswer, 1540); KZCFG_AT(BusyLimit, 1542); KZCFG_AT(AnswerMode, 1544);
KZCFG_AT(Setting1545, 1545); KZCFG_AT(Setting1546, 1546); KZCFG_AT(Setting1548, 1548); KZCFG_AT(RingText, 1552);
KZCFG_AT(ConnectText, 1583); KZCFG_AT(BusyText, 1614); KZCFG_AT(NoCarrierText, 1645);
KZCFG_AT(NoDialToneText, 1676); KZCFG_AT(VoiceText, 1707); KZCFG_AT(Setting1738, 1738);
KZCFG_AT(Setting1739, 1739); KZCFG_AT(AreaCode, 1740); KZCFG_AT(DialString, 1751); KZCFG_AT(DialCommand, 1782);
KZCFG_AT(DialRetrySecs, 1813); KZCFG_AT(Setting1815, 1815); KZCFG_AT(AlwaysReopenPort, 1822);
KZCFG_AT(CallerIdOn, 1823); KZCFG_AT(ReinitSecs, 1824); KZCFG_AT(DialFailLimit, 1826);
KZCFG_AT(BadConnectLimit, 1828); KZCFG_AT(UnreliableLimit, 1830); KZCFG_AT(Setting1832, 1832);
KZCFG_AT(MainAddr, 1838); KZCFG_AT(SecondAddr, 1872); KZCFG_AT(SysopName, 1906); KZCFG_AT(SystemName, 1942);
KZCFG_AT(Location, 1993); KZCFG_AT(Phone, 2044); KZCFG_AT(OriginText, 2070); KZCFG_AT(NodelistFlags, 2131);
KZCFG_AT(EnableMailer, 2182); KZCFG_AT(AllowHumans, 2183); KZCFG_AT(SecuredSystem, 2184);
KZCFG_AT(PresentAkas, 2185); KZCFG_AT(ForceAreafixPwd, 2186); KZCFG_AT(ForceFilefixPwd, 2187);
KZCFG_AT(CreateResponseCopies, 2188); KZCFG_AT(Setting2189, 2189); KZCFG_AT(MatchAkas, 2190); KZCFG_AT(Zmodem8K, 2191);
KZCFG_AT(ZmodemRecovery, 2192); KZCFG_AT(OverwriteNewer, 2193); KZCFG_AT(OverwriteDifferent, 2194);
KZCFG_AT(TransferLogs, 2195); KZCFG_AT(PollQueueSecs, 2196); KZCFG_AT(SemaphoreSecs, 2198); KZCFG_AT(FatAttach, 2200);
KZCFG_AT(HandshakeMethods, 2201); KZCFG_AT(BatchMode3, 2202); KZCFG_AT(XferOption2, 2203); KZCFG_AT(XferOption3, 2204);
KZCFG_AT(UseUnknownWazooCode, 2205); KZCFG_AT(ForceSessionPwd, 2206);
KZCFG_AT(CallerIdChecks, 2207); KZCFG_AT(Keep2208, 2208); KZCFG_AT(TermUpDir, 2296); KZCFG_AT(TermDownDir, 2347); KZCFG_AT(Setting2398, 2398);
KZCFG_AT(Setting2399, 2399); KZCFG_AT(Keep2400, 2400); KZCFG_AT(TermModemString, 2508);
KZCFG_AT(NetmailConference, 2658); KZCFG_AT(ForcePrivate, 2660); KZCFG_AT(KillEmptyNetmail, 2661);
KZCFG_AT(SetDeleteWhenSent, 2662); KZCFG_AT(ForwardAttach, 2663); KZCFG_AT(ForceIntl, 2664); KZCFG_AT(NetFlags, 2665);
KZCFG_AT(DoorAskCrash, 2667); KZCFG_AT(ForwardNetmail, 2668); KZCFG_AT(DoorAskDest, 2669);
KZCFG_AT(NetmailMsgCopy, 2670); KZCFG_AT(ForwardFlags, 2671); KZCFG_AT(MaxRouteCost, 2673);
KZCFG_AT(NetmailLine, 2675); KZCFG_AT(DoorAskSubject, 2677); KZCFG_AT(BounceUnknown, 2678);
KZCFG_AT(ConvertNetmailAttach, 2679); KZCFG_AT(SubjectAttach, 2680); KZCFG_AT(NetmailHeaderCase, 2681);
KZCFG_AT(CapitalizeHeaders, 2682); KZCFG_AT(Keep2683, 2683); KZCFG_AT(FaxQueueDir, 2799); KZCFG_AT(FaxBadDir, 2850);
KZCFG_AT(FaxHoldDir, 2901); KZCFG_AT(FaxSetting2952, 2952); KZCFG_AT(FaxSetting2954, 2954);
KZCFG_AT(FaxHeader, 2956); KZCFG_AT(FaxCoverFile, 3107); KZCFG_AT(Setting3158, 3158); KZCFG_AT(FaxReset, 3159);
KZCFG_AT(FaxString, 3210); KZCFG_AT(FaxRcvdDir, 3261); KZCFG_AT(FaxSetting3312, 3312);
KZCFG_AT(FaxSetting3316, 3316); KZCFG_AT(Printer, 3320); KZCFG_AT(FaxAnswer, 3325); KZCFG_AT(Setting3376, 3376);
KZCFG_AT(Keep3377, 3377); KZCFG_AT(Setting3386, 3386); KZCFG_AT(Setting3387, 3387); KZCFG_AT(FaxDial, 3388);
KZCFG_AT(AllowFileRequests, 3425); KZCFG_AT(FreqSessionFiles, 3426); KZCFG_AT(FreqSessionBytes, 3430);
KZCFG_AT(FreqDailyFiles, 3434); KZCFG_AT(FreqDailyBytes, 3438); KZCFG_AT(FreqMinSpeed, 3442);
KZCFG_AT(SendRequestReports, 3446); KZCFG_AT(SearchMultiplePaths, 3447);
KZCFG_AT(AllowWildcardRequests, 3448); KZCFG_AT(Keep3449, 3449); KZCFG_AT(AutoScan, 3499); KZCFG_AT(IncBundleExt, 3500);
KZCFG_AT(ExportMinDisk, 3501); KZCFG_AT(MaxBundleSize, 3505); KZCFG_AT(MsgsPerPacket, 3509);
KZCFG_AT(OutboundSampleMins, 3511); KZCFG_AT(BundleAgeDays, 3513); KZCFG_AT(Setting3514, 3514);
KZCFG_AT(EchomailLine, 3515); KZCFG_AT(CapitalizeNewEchoes, 3517); KZCFG_AT(NoTimeZone, 3518);
KZCFG_AT(StrictSeenBy, 3519); KZCFG_AT(Keep3520, 3520); KZCFG_AT(TossAfterSessions, 3613);
KZCFG_AT(KillOrphans, 3614); KZCFG_AT(KillUnreadable, 3615); KZCFG_AT(NodeBookOnly, 3616);
KZCFG_AT(DetailLog, 3617); KZCFG_AT(DupeSwitches, 3618); KZCFG_AT(CorrectDates, 3619); KZCFG_AT(ImportMinDisk, 3620); KZCFG_AT(MaxDupes, 3624);
KZCFG_AT(InboundSampleMins, 3628); KZCFG_AT(BackupPackets, 3630); KZCFG_AT(OldestMailDays, 3631);
KZCFG_AT(OwnDestOnly, 3633); KZCFG_AT(KillBadDates, 3634); KZCFG_AT(KillOld, 3635);
KZCFG_AT(KillDupes, 3636); KZCFG_AT(KillUnsecure, 3637); KZCFG_AT(KillRefused, 3638);
KZCFG_AT(CheckPktPassword, 3639); KZCFG_AT(TossCommand, 3640); KZCFG_AT(HeaderCaseOnImport, 3653); KZCFG_AT(Keep3654, 3654);
KZCFG_AT(NodeListPath, 3730); KZCFG_AT(AutoCompile, 3781); KZCFG_AT(CreateSysopIndex, 3782); KZCFG_AT(Keep3783, 3783);
KZCFG_AT(ExcludeZones, 3784); KZCFG_AT(IntlPrefix, 3845); KZCFG_AT(CountryPrefix, 3876);
KZCFG_AT(NodeDiffCrcCheck, 3907); KZCFG_AT(Keep3908, 3908); KZCFG_AT(TicKillBadTics, 4007);
KZCFG_AT(TicKillBadPasswords, 4008); KZCFG_AT(TicKillOrphans, 4009); KZCFG_AT(TicKillDupeFiles, 4010);
KZCFG_AT(TicCheckDupes, 4011); KZCFG_AT(TicMaxDupes, 4012); KZCFG_AT(TicAutoAdd, 4016);
KZCFG_AT(TicAfterSessions, 4017); KZCFG_AT(AutoAddPath, 4018); KZCFG_AT(Keep4069, 4069);
KZCFG_AT(TicDefaultLevel, 4071); KZCFG_AT(TicDefaultFlags, 4073); KZCFG_AT(TicSystemDate, 4077);
KZCFG_AT(TicCheckAllTics, 4078); KZCFG_AT(TicCreateKztsLst, 4079); KZCFG_AT(TicCommand, 4080);
KZCFG_AT(TicLine, 4106); KZCFG_AT(Keep4108, 4108); KZCFG_AT(TicUploaderName, 4109);
KZCFG_AT(TicMsgAnnounce, 4110); KZCFG_AT(TicKillPassthruNoLinks, 4111); KZCFG_AT(LongDirNames, 4112);
KZCFG_AT(Keep4113, 4113);
KZCFG_AT(DialPrefix, 4117); KZCFG_AT(CapBit2Line, 4148); KZCFG_AT(CapBit4Line, 4150); KZCFG_AT(Setting4152, 4152);
KZCFG_AT(Revision, 4313); KZCFG_AT(ClosingMark, 4315);
#undef KZCFG_AT

// ---- field table (for dumps and editors) ------------------------------------

// One member of TKZConfig: kind 'S' short string, 'b' byte, 'w' word, 'i' int16,
// 'l' int32, 'a' TFullAddr, 'x' bytes. The table covers the record without gaps.
// Caption: the dialog and control that edit the field ("" for fields no dialog of
// the configuration program shows).
struct ConfigFieldInfo {
  const char* name;
  uint16_t offset;
  uint16_t width;
  char kind;
  const char* caption;
};
extern const ConfigFieldInfo kConfigFields[];
extern const size_t kConfigFieldCount;

// ---- root and system directories (process-wide) ----------------------------

constexpr size_t kMaxRootDirLen = 90;

// Root: the installation's root, ending in "/". System: ROOT/SYSTEM/.
std::string RootDir();
std::string SystemDir();
// Set both from a root (a "/" is added); false when it exceeds 90 characters.
bool SetRootDir(std::string_view root);
// Set the system directory alone; false when it exceeds 90 characters.
bool SetSystemDir(std::string_view dir);

// Root := the current directory with "/", system := root + "SYSTEM/" (case kept).
void InitSystemDir();
// InitSystemDir, then true when the system directory is there. Outside an
// installation it is not: false after reporting "No System Directory: "..."",
// and the caller stops. Nothing is made here, so a program started in the
// wrong folder leaves no empty SYSTEM/ behind.
bool CheckSystemDir();
// InitSystemDir, then create the system directory when missing, for the
// programs that make an installation; false after reporting "Error Creating
// Directory: "..."" when that fails. The caller stops.
bool MakeSystemDir();
// Root := the parent of the system directory (when a root is set).
void InitRootDir();

// Where cfglib's operator messages go (default: standard error). The caller
// ends the program after a false answer of Check/MakeSystemDir / CheckConfigPath(s).
using ConfigMessageHook = std::function<void(const std::string&)>;
void SetConfigMessageHook(ConfigMessageHook hook);

// ---- the record -------------------------------------------------------------

// Fills the default column: every listed field gets its default, every other
// byte 0. Paths are root + the directory name ("/var/lib/kz/" + "INBOUND/").
// False with *why set when a default path does not fit its 50-character field.
bool FillConfigDefaults(TKZConfig& cfg, std::string_view root, std::string* why = nullptr);

// Brings an older record to revision 3; true when anything changed.
bool UpgradeConfig(TKZConfig& cfg);

// Reads the 4,317-byte record under the file's lock, upgrades it and writes an
// upgraded record back. False when the file cannot be opened or read whole.
bool ReadConfigRec(const std::string& fileName, TKZConfig& cfg, std::string* why = nullptr);

// ReadConfigRec, then expands the 17 path fields in memory (the file keeps the
// macros). False, with the reason, when a path refers to itself or its
// expansion does not fit its field.
bool LoadConfig(const std::string& fileName, TKZConfig& cfg, std::string* why = nullptr);

// Writes the record (revision 3, closing mark 512) under the file's lock,
// creating the file when missing.
bool WriteConfigFile(const std::string& fileName, TKZConfig& cfg, std::string* why = nullptr);

// "Path too long (at most N characters): " + text: the refusal of a path (or
// file name) that does not fit its field, as the configuration's editors show it.
std::string PathTooLongText(size_t capacity, std::string_view text);

// Stores a path in a 50-character field; false (field unchanged, *why set)
// when it does not fit.
bool SetConfigPath(ShortStr<50>& field, std::string_view path, std::string_view label, std::string* why = nullptr);

// ---- configured paths and macros ---------------------------------------------

// "." relative paths are taken from the root; "kzs:" and "kz:" prefixes (any
// case) stand for the system and the root directory. Backslashes become "/".
std::string ResolvePath(std::string_view path);
// ResolvePath with a closing "/".
std::string ResolveDirPath(std::string_view path);
// Replaces the first occurrence of each record macro (table order, any case) by
// its value while the result stays within 255 characters.
std::string ExpandConfigMacros(const TKZConfig& cfg, std::string_view text);
// ResolveDirPath, then ExpandConfigMacros.
std::string ExpandConfigPath(const TKZConfig& cfg, std::string_view path);

// The record macros in the order they are tried, with the field they stand for
// (nullptr for %root% and %system%).
struct ConfigMacro {
  const char* name;
  ShortStr<50> TKZConfig::*field;
};
extern const ConfigMacro kConfigMacros[19];

// Empty path: "<Label> IS NOT DEFINED!" when mustExist, false. Otherwise the
// directory is created with its parents when missing; false after reporting
// "I/O ERROR <n> Problem with creating <Label> [<Path>]" when that fails.
bool CheckConfigPath(std::string_view label, std::string_view path, bool mustExist);
// CheckConfigPath for the 16 directories; stops at the first failure.
bool CheckConfigPaths(const TKZConfig& cfg);

// "[NAME]" to its value (KZSYS, SYSPATH, QO5PATH, EXEPATH, CURPATH, WINDIR, TEMP,
// NAME= for an environment variable), cut to maxLen; false for an unknown name.
bool ExpandPathMacro(std::string_view token, std::string& value, size_t maxLen);
// Expands every known bracketed macro of text (see above); stops at an unknown one.
std::string ExpandPathMacros(std::string_view text);
// The host server's main directory that [QO5PATH] gives: every program that
// expands it sets the host home directory stored on this computer at start
// (empty until one does).
void SetHostHomeDir(std::string_view dir);

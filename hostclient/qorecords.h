// The host's records as they cross the host interface: flat little-endian
// blocks of fixed size that the caller allocates. Booleans are int32 (-1 is
// written for true, any non-zero value reads as true); character arrays hold
// NUL-terminated text of at most their width minus one; dates are FILETIMEs.
// Fields the suite does not interpret keep their widths and travel unchanged.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "host records are little-endian blocks");

#pragma pack(push, 1)

// FILETIME: 100-ns units since 1601-01-01 UTC; on the wire the low half comes
// first, which is a little-endian uint64 (the same type as common/datelib's).
using TFileTime = uint64_t;

// An FTN address as the host keeps it in a message header: four int16.
struct THostFtnAddr {
  // Each part is signed and two bytes wide, so 32767 is the largest value it holds, and its low
  // byte comes first: a Net of 280 (0x0118) is stored as 18 01.
  int16_t Zone;
  int16_t Net;
  int16_t Node;
  int16_t Point;
};
static_assert(sizeof(THostFtnAddr) == 8);

// The client's identity for server events (procedures 8 and 9).
struct TClientGuid {
  // The first three parts are integers and therefore little-endian in memory, while Data4 is a
  // plain run of bytes: a Data1 of 0x11223344 is stored as 44 33 22 11, but Data4 keeps its
  // written order.
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(TClientGuid) == 16);

// A server event (procedure 9): only the counted data bytes travel.
struct TServerEvent {
  int32_t Field1;
  int32_t Field2;
  int16_t Field3;
  uint16_t DataLen;  // 0 to 500
  // The data starts at offset 12, so an event with a DataLen of 20 has 32 meaningful bytes. What
  // lies behind them in the block is not part of the event.
  uint8_t Data[500];
};
static_assert(sizeof(TServerEvent) == 512);
static_assert(offsetof(TServerEvent, Field3) == 8);
static_assert(offsetof(TServerEvent, DataLen) == 10);
static_assert(offsetof(TServerEvent, Data) == 12);
// Equals the width of Data and is the bound for DataLen, which as a uint16 could count up to 65535
// by itself. Raising it means widening Data too, and that breaks the 512-byte check above.
constexpr uint16_t kServerEventMaxData = 500;

// ---- discovery -----------------------------------------------------------------

struct DiscoveryRequest {
  // Room for 15 characters and the NUL. The other computer names in these records (TNodeConfig,
  // TComputerConfig, TConnectionInfo) have the same width, so a name can be copied between them
  // without being cut.
  char ComputerName[16];
  uint32_t ProcessId;
};
static_assert(sizeof(DiscoveryRequest) == 20);
static_assert(offsetof(DiscoveryRequest, ProcessId) == 16);

// Three texts back to back, 16 + 52 + 64 = 132 bytes, with no length fields: a reader finds each
// text by its offset and its end by the NUL. The longest Binding is therefore 63 characters.
struct ServerAdvert {
  char Name[16];
  char Description[52];
  char Binding[64];
};
static_assert(sizeof(ServerAdvert) == 132);
static_assert(offsetof(ServerAdvert, Description) == 16);
static_assert(offsetof(ServerAdvert, Binding) == 68);

// ---- users -----------------------------------------------------------------------

struct TUserNameRec {
  // This block is embedded in TUserRecord, TFileRecord, TNodeInfo and TConnectionInfo, and twice
  // in TMsgHeader. A new width here moves whatever follows it in each of them and trips their
  // checks.
  int32_t UserId;
  char Name[72];
  char Title[12];
};
static_assert(sizeof(TUserNameRec) == 88);
static_assert(offsetof(TUserNameRec, Name) == 4);
static_assert(offsetof(TUserNameRec, Title) == 76);

// The whole account in one block: texts, int32 values and FILETIMEs follow one another without
// gaps. A field can only be added by taking its bytes from a reserved one, since both the total
// and the offsets behind it are fixed.
struct TUserRecord {
  int32_t Reserved0;
  TUserNameRec User;
  char From[32];
  char Password[32];
  // Row i starts at 156 + 24 * i: the first secondary profile is at 180 and the last at 372,
  // ending at 396 where the next field begins. The row is as wide as a profile name,
  // kProfileNameSize.
  char Security[10][24];  // [0] primary, [1..9] secondary
  // When a record is read, changed and sent back, carry the reserved fields along as received;
  // building a fresh record with zeros in them would replace values that this client does not
  // interpret.
  int32_t Reserved396;
  int32_t MultipleLogins;
  int32_t Reserved404;
  char FullName[72];
  char VoicePhone[16];
  char Company[32];
  char Address1[32];
  char Address2[32];
  char City[32];
  char State[16];
  char PostalCode[12];
  char Country[32];
  int32_t Sex;
  int32_t Editor;
  int32_t HelpLevel;
  int32_t Reserved696;
  int32_t ScreenDisplay;
  int32_t FileListDisplay;
  int32_t MessageDisplay;
  int32_t Reserved712;
  int32_t LinesPerPage;
  int32_t HotKeys;
  int32_t QuoteOnReply;
  int32_t SortedListings;
  int32_t ChatAvailable;
  int32_t EraseMore;
  int32_t Reserved740;
  // These 12 bytes, the same width as TLanguageInfo::Name, put the next field at 756, which is not
  // a multiple of 8. Without the byte packing a compiler that aligns uint64_t to 8 would insert
  // four bytes here and shift the rest of the record.
  char Language[12];
  // The five times lie at 756, 764, 772, 780 and 788, none of them 8-byte aligned. Read them
  // through the struct or with memcpy; a plain uint64_t pointer to one of them promises an
  // alignment it does not have.
  TFileTime LastCall;
  TFileTime NewFilesSince;
  TFileTime Expiry;
  TFileTime FirstCall;
  TFileTime BirthDate;
  int32_t Conference;
  int32_t MessagesWritten;
  int32_t UploadFiles;
  int32_t UploadKb;
  int32_t DownloadFiles;
  int32_t DownloadKb;
  int32_t DownloadFilesToday;
  int32_t DownloadKbToday;
  int32_t TotalCalls;
  int32_t TimeLeft;
  int32_t MinutesLogged;
  int32_t SubscriptionBalance;
  int32_t NetmailBalance;
  int32_t LockedOut;
  int32_t Reserved852;
  int32_t Reserved856;
  uint8_t Reserved860[36];
};
// The total closes the proof that there is no gap or overlap: the last field starts at 860, and
// its 36 bytes end at 896.
static_assert(sizeof(TUserRecord) == 896);
static_assert(offsetof(TUserRecord, User) == 4);
// offsetof is added up over both levels for nested blocks: User starts at 4 and Name at 4 within
// it, giving 8. The sum also catches a change made inside TUserNameRec.
static_assert(offsetof(TUserRecord, User) + offsetof(TUserNameRec, Name) == 8);
static_assert(offsetof(TUserRecord, User) + offsetof(TUserNameRec, Title) == 80);
static_assert(offsetof(TUserRecord, From) == 92);
static_assert(offsetof(TUserRecord, Password) == 124);
static_assert(offsetof(TUserRecord, Security) == 156);
// Checks the last row rather than only the first, so a change in the row width is noticed as well:
// 156 + 9 * 24 = 372.
static_assert(offsetof(TUserRecord, Security) + 9 * 24 == 372);
static_assert(offsetof(TUserRecord, Reserved396) == 396);
static_assert(offsetof(TUserRecord, MultipleLogins) == 400);
static_assert(offsetof(TUserRecord, Reserved404) == 404);
static_assert(offsetof(TUserRecord, FullName) == 408);
static_assert(offsetof(TUserRecord, VoicePhone) == 480);
static_assert(offsetof(TUserRecord, Company) == 496);
static_assert(offsetof(TUserRecord, Address1) == 528);
static_assert(offsetof(TUserRecord, Address2) == 560);
static_assert(offsetof(TUserRecord, City) == 592);
static_assert(offsetof(TUserRecord, State) == 624);
static_assert(offsetof(TUserRecord, PostalCode) == 640);
static_assert(offsetof(TUserRecord, Country) == 652);
static_assert(offsetof(TUserRecord, Sex) == 684);
static_assert(offsetof(TUserRecord, Editor) == 688);
static_assert(offsetof(TUserRecord, HelpLevel) == 692);
static_assert(offsetof(TUserRecord, Reserved696) == 696);
static_assert(offsetof(TUserRecord, ScreenDisplay) == 700);
static_assert(offsetof(TUserRecord, FileListDisplay) == 704);
static_assert(offsetof(TUserRecord, MessageDisplay) == 708);
static_assert(offsetof(TUserRecord, Reserved712) == 712);
static_assert(offsetof(TUserRecord, LinesPerPage) == 716);
static_assert(offsetof(TUserRecord, HotKeys) == 720);
static_assert(offsetof(TUserRecord, QuoteOnReply) == 724);
static_assert(offsetof(TUserRecord, SortedListings) == 728);
static_assert(offsetof(TUserRecord, ChatAvailable) == 732);
static_assert(offsetof(TUserRecord, EraseMore) == 736);
static_assert(offsetof(TUserRecord, Reserved740) == 740);
static_assert(offsetof(TUserRecord, Language) == 744);
static_assert(offsetof(TUserRecord, LastCall) == 756);
static_assert(offsetof(TUserRecord, NewFilesSince) == 764);
static_assert(offsetof(TUserRecord, Expiry) == 772);
static_assert(offsetof(TUserRecord, FirstCall) == 780);
static_assert(offsetof(TUserRecord, BirthDate) == 788);
static_assert(offsetof(TUserRecord, Conference) == 796);
static_assert(offsetof(TUserRecord, MessagesWritten) == 800);
static_assert(offsetof(TUserRecord, UploadFiles) == 804);
static_assert(offsetof(TUserRecord, UploadKb) == 808);
static_assert(offsetof(TUserRecord, DownloadFiles) == 812);
static_assert(offsetof(TUserRecord, DownloadKb) == 816);
static_assert(offsetof(TUserRecord, DownloadFilesToday) == 820);
static_assert(offsetof(TUserRecord, DownloadKbToday) == 824);
static_assert(offsetof(TUserRecord, TotalCalls) == 828);
static_assert(offsetof(TUserRecord, TimeLeft) == 832);
static_assert(offsetof(TUserRecord, MinutesLogged) == 836);
static_assert(offsetof(TUserRecord, SubscriptionBalance) == 840);
static_assert(offsetof(TUserRecord, NetmailBalance) == 844);
static_assert(offsetof(TUserRecord, LockedOut) == 848);
static_assert(offsetof(TUserRecord, Reserved852) == 852);
static_assert(offsetof(TUserRecord, Reserved856) == 856);
static_assert(offsetof(TUserRecord, Reserved860) == 860);

// ---- messages ----------------------------------------------------------------------

// FTN flags of a message header (offset 332).
enum : int32_t {
  // Single bits, joined with | and tested with &; they belong in FidoFlags, not in MessageFlags at
  // 388. A crash message with a file attached has 0x0400 | 0x0100 = 0x0500. The bit 0x0200 has no
  // name here, so change flags by setting or clearing named bits instead of rebuilding the value.
  kMsgFtnHold = 0x0001,
  kMsgFtnImmediate = 0x0002,
  kMsgFtnDirect = 0x0004,
  kMsgFtnImported = 0x0008,
  kMsgFtnKillSent = 0x0010,
  kMsgFtnKillFile = 0x0020,
  kMsgFtnLocked = 0x0040,
  kMsgFtnFileRequest = 0x0080,
  kMsgFtnFileAttach = 0x0100,
  kMsgFtnCrash = 0x0400,
  kMsgFtnSent = 0x0800,
  kMsgFtnForward = 0x1000,
  kMsgFtnOrphan = 0x2000,
  kMsgFtnTruncFile = 0x4000,
};

// A return receipt comes from the system's mail room (user id 0), not from
// the reader who sent it: the mail reader posts it, the server takes it as
// given only when it is a true receipt.
inline constexpr const char* kReturnReceiptFrom = "Vantorim Ravelo Mail Room";
// Both receipt texts fit a header's 72-byte name and subject fields with their NUL: the sender
// takes 25 characters and this subject 14. A replacement may have at most 71.
inline constexpr const char* kReturnReceiptSubject = "Return Receipt";

// The header alone, 512 bytes; the message text is not in it. The two name blocks take 16 to 192,
// the subject runs to 264 and the three times to 288, after which int32 values follow up to the
// FTN addresses.
struct TMsgHeader {
  // Key and Conference, together with MessageFlags, are what UpdateMessageFlags reads out of the
  // caller's header and sends. Its reply overwrites the header, so these are to be filled in
  // before the call.
  int32_t Key;
  int32_t Conference;
  int32_t MessageId;
  int32_t MessageNumber;
  TUserNameRec From;
  TUserNameRec To;
  char Subject[72];
  TFileTime ServerTime264;
  TFileTime MessageTime;
  TFileTime ServerTime280;
  int32_t Private;
  int32_t Received;
  int32_t ReceiptRequested;
  int32_t Deleted;
  int32_t Tagged;
  int32_t Reference;
  int32_t Server312;
  // The two addresses take 8 bytes each, 316 to 324 and 324 to 332, and so end exactly where
  // FidoFlags begins. Their int16 parts are the only 16-bit values in this record.
  THostFtnAddr FtnOrig;
  THostFtnAddr FtnDest;
  int32_t FidoFlags;
  int32_t MsgSize;
  int32_t LinkedId;
  int32_t Server344;
  char Network[12];
  char Attachment[16];
  int32_t Unused376;
  int32_t Unused380;
  int32_t Unused384;
  // Separate from the FTN flags at 332. UpdateMessageFlags sends this field and leaves FidoFlags
  // out of its request.
  int32_t MessageFlags;
  uint8_t Reserved392[120];
};
static_assert(sizeof(TMsgHeader) == 512);
static_assert(offsetof(TMsgHeader, Conference) == 4);
static_assert(offsetof(TMsgHeader, MessageId) == 8);
static_assert(offsetof(TMsgHeader, MessageNumber) == 12);
static_assert(offsetof(TMsgHeader, From) == 16);
static_assert(offsetof(TMsgHeader, From) + offsetof(TUserNameRec, Name) == 20);
static_assert(offsetof(TMsgHeader, From) + offsetof(TUserNameRec, Title) == 92);
static_assert(offsetof(TMsgHeader, To) == 104);
static_assert(offsetof(TMsgHeader, To) + offsetof(TUserNameRec, Name) == 108);
static_assert(offsetof(TMsgHeader, To) + offsetof(TUserNameRec, Title) == 180);
static_assert(offsetof(TMsgHeader, Subject) == 192);
static_assert(offsetof(TMsgHeader, ServerTime264) == 264);
static_assert(offsetof(TMsgHeader, MessageTime) == 272);
static_assert(offsetof(TMsgHeader, ServerTime280) == 280);
static_assert(offsetof(TMsgHeader, Private) == 288);
static_assert(offsetof(TMsgHeader, Received) == 292);
static_assert(offsetof(TMsgHeader, ReceiptRequested) == 296);
static_assert(offsetof(TMsgHeader, Deleted) == 300);
static_assert(offsetof(TMsgHeader, Tagged) == 304);
static_assert(offsetof(TMsgHeader, Reference) == 308);
static_assert(offsetof(TMsgHeader, Server312) == 312);
static_assert(offsetof(TMsgHeader, FtnOrig) == 316);
static_assert(offsetof(TMsgHeader, FtnDest) == 324);
static_assert(offsetof(TMsgHeader, FidoFlags) == 332);
static_assert(offsetof(TMsgHeader, MsgSize) == 336);
static_assert(offsetof(TMsgHeader, LinkedId) == 340);
static_assert(offsetof(TMsgHeader, Server344) == 344);
static_assert(offsetof(TMsgHeader, Network) == 348);
static_assert(offsetof(TMsgHeader, Attachment) == 360);
static_assert(offsetof(TMsgHeader, Unused376) == 376);
static_assert(offsetof(TMsgHeader, MessageFlags) == 388);
static_assert(offsetof(TMsgHeader, Reserved392) == 392);

// ---- conferences, groups, file areas ---------------------------------------------

struct TConfDesc {
  // Two int32 values lead the record, which puts Name at 8. TGroupDesc and TFileArea start the
  // same way, but their names are 32 bytes wide against 60 here, so a conference name copied into
  // one of them may have to be cut to 31 characters.
  int32_t Unused0;
  int32_t Unused4;
  char Name[60];
  char Unused68[16];
  char Unused84[28];
  char Unused112[64];
  char Unused176[72];
  char Unused248[72];
  int32_t MailType;  // 0 per message, 1 public, 2 private, 3 FTN netmail
  int32_t Unused324[6];
  // The six int32 values before this one fill 324 to 348, and the seven after it run from 352 to
  // 380. Giving one of them a name means splitting its array so that the neighbours stay in place.
  int32_t AttachmentsAllowed;
  int32_t Unused352[7];
  uint8_t Reserved380[104];
};
static_assert(sizeof(TConfDesc) == 484);
static_assert(offsetof(TConfDesc, Name) == 8);
static_assert(offsetof(TConfDesc, Unused68) == 68);
static_assert(offsetof(TConfDesc, Unused84) == 84);
static_assert(offsetof(TConfDesc, Unused112) == 112);
static_assert(offsetof(TConfDesc, Unused176) == 176);
static_assert(offsetof(TConfDesc, Unused248) == 248);
static_assert(offsetof(TConfDesc, MailType) == 320);
static_assert(offsetof(TConfDesc, Unused324) == 324);
static_assert(offsetof(TConfDesc, AttachmentsAllowed) == 348);
static_assert(offsetof(TConfDesc, Unused352) == 352);
static_assert(offsetof(TConfDesc, Reserved380) == 380);

// 8 + 32 + 24 = 64 bytes. In an array of these records, entry n begins at 64 * n with no padding
// between entries.
struct TGroupDesc {
  int32_t Unused0;
  int32_t Unused4;
  char Name[32];
  uint8_t Reserved40[24];
};
static_assert(sizeof(TGroupDesc) == 64);
static_assert(offsetof(TGroupDesc, Name) == 8);
static_assert(offsetof(TGroupDesc, Reserved40) == 40);

struct TFileArea {
  int32_t Unused0;
  int32_t Unused4;
  char Name[32];
  int32_t Unused40;
  int32_t Unused44;
  char Unused48[32];
  // Four bytes that bring the record to 84. With packing on, the compiler adds no tail padding, so
  // leaving them out would give a stride of 80 and misplace the second and later entries of an
  // array.
  uint8_t Reserved80[4];
};
static_assert(sizeof(TFileArea) == 84);
static_assert(offsetof(TFileArea, Name) == 8);
static_assert(offsetof(TFileArea, Unused40) == 40);
static_assert(offsetof(TFileArea, Unused48) == 48);
static_assert(offsetof(TFileArea, Reserved80) == 80);

// ---- file records --------------------------------------------------------------------

struct TFileRecord {
  // Has to stay the first member: GetFullFileRec takes the first four bytes of the record as the
  // id that it sends.
  int32_t RecordId;
  int32_t Area;
  // IncrementDownloadCount names a file by Area and this text, and reads at most these 16 bytes
  // when looking for the NUL.
  char FileName[16];
  char Description[76];
  char Password[32];
  int32_t Unused132;
  // A signed 32-bit size ends at 2147483647 bytes, one short of 2 GiB. TQoFindData is the record
  // here that carries a 64-bit file size.
  int32_t Size;
  TFileTime FileTime;
  TFileTime UploadTime;
  int32_t Server156;
  int32_t Server160;
  int32_t Server164;
  int32_t CopyBeforeSend;
  int32_t Offline;
  int32_t FailedScan;
  int32_t Server180;
  int32_t Server184;
  int32_t Server188;
  // The name block starts at 192, so the uploader's id is there, the name at 196 and the title at
  // 268; the 88 bytes end at 280.
  TUserNameRec Uploader;
  int32_t Unused280;
  int32_t HasLongDescription;
  uint8_t Reserved288[44];
};
static_assert(sizeof(TFileRecord) == 332);
static_assert(offsetof(TFileRecord, Area) == 4);
static_assert(offsetof(TFileRecord, FileName) == 8);
static_assert(offsetof(TFileRecord, Description) == 24);
static_assert(offsetof(TFileRecord, Password) == 100);
static_assert(offsetof(TFileRecord, Unused132) == 132);
static_assert(offsetof(TFileRecord, Size) == 136);
static_assert(offsetof(TFileRecord, FileTime) == 140);
static_assert(offsetof(TFileRecord, UploadTime) == 148);
static_assert(offsetof(TFileRecord, Server156) == 156);
static_assert(offsetof(TFileRecord, CopyBeforeSend) == 168);
static_assert(offsetof(TFileRecord, Offline) == 172);
static_assert(offsetof(TFileRecord, FailedScan) == 176);
static_assert(offsetof(TFileRecord, Server180) == 180);
static_assert(offsetof(TFileRecord, Server188) == 188);
static_assert(offsetof(TFileRecord, Uploader) == 192);
static_assert(offsetof(TFileRecord, Uploader) + offsetof(TUserNameRec, Name) == 196);
static_assert(offsetof(TFileRecord, Uploader) + offsetof(TUserNameRec, Title) == 268);
static_assert(offsetof(TFileRecord, Unused280) == 280);
static_assert(offsetof(TFileRecord, HasLongDescription) == 284);
static_assert(offsetof(TFileRecord, Reserved288) == 288);

// Begins with a complete TFileRecord, so the short record can be read from or copied into the
// front of the long one. The 260 bytes after it put the description at 332 + 260 = 592.
struct TFullFileRecord {
  TFileRecord File;
  char Unused332[260];
  // Fifteen lines of up to 79 characters, each with its own NUL; it is not one running text of
  // 1200 bytes. Line i starts at 592 + 80 * i, so the last one is at 1712 and ends the record at
  // 1792.
  char LongDescription[15][80];
};
static_assert(sizeof(TFullFileRecord) == 1792);
static_assert(offsetof(TFullFileRecord, Unused332) == 332);
static_assert(offsetof(TFullFileRecord, LongDescription) == 592);
static_assert(offsetof(TFullFileRecord, LongDescription) + 14 * 80 == 1712);

// ---- doors, languages, modem profiles, nodes -----------------------------------------

struct TDoorInfo {
  // No member of this record is interpreted here; the widths alone matter: 4 + 40 + 16 + 16 + 16 +
  // 36 = 128. The host fills whole blocks, so the caller has to allocate all 128 bytes even if it
  // wants none of them.
  int32_t Unused0;
  char Unused4[40];
  char Unused44[16];
  char Unused60[16];
  int32_t Unused76[4];
  uint8_t Reserved92[36];
};
static_assert(sizeof(TDoorInfo) == 128);
static_assert(offsetof(TDoorInfo, Unused44) == 44);
static_assert(offsetof(TDoorInfo, Unused60) == 60);
static_assert(offsetof(TDoorInfo, Unused76) == 76);
static_assert(offsetof(TDoorInfo, Reserved92) == 92);

struct TLanguageInfo {
  // Unlike the conference, group and area records, this one has no leading integers: the name is
  // at offset 0.
  char Name[12];
  char Unused12[72];
  char Unused84[100];
  uint8_t Reserved184[72];
};
static_assert(sizeof(TLanguageInfo) == 256);
static_assert(offsetof(TLanguageInfo, Unused12) == 12);
static_assert(offsetof(TLanguageInfo, Unused84) == 84);
static_assert(offsetof(TLanguageInfo, Reserved184) == 184);

// One bit, number 5. Test it with & rather than ==, since other bits may be set beside it.
constexpr int32_t kNodeFrontEnd = 0x20;

struct TNodeConfig {
  // The texts that follow start at 36 - 32 = 4, right behind this field, and end at 68. Flags is a
  // set of bits in an int32, so keep the bits you do not know when writing it back.
  int32_t Flags;
  char ModemProfile[32];
  char Computer[16];
  char Port[16];
  int32_t Unused68;
  char Unused72[8];
  uint8_t Reserved80[48];
};
static_assert(sizeof(TNodeConfig) == 128);
static_assert(offsetof(TNodeConfig, ModemProfile) == 4);
static_assert(offsetof(TNodeConfig, Computer) == 36);
static_assert(offsetof(TNodeConfig, Port) == 52);
static_assert(offsetof(TNodeConfig, Unused68) == 68);
static_assert(offsetof(TNodeConfig, Unused72) == 72);
static_assert(offsetof(TNodeConfig, Reserved80) == 80);

// 2048 bytes: a block of settings up to 88, then fixed 64-byte texts broken by ten int32 values at
// 1240, then 256 bytes of text and the reserved tail from 1920.
struct TModemProfile {
  int32_t Unused0;
  int32_t Unused4;
  char Unused8[32];
  int32_t PortSpeed;
  int32_t Unused44;
  int32_t Unused48;
  int32_t LineOption52;
  int32_t Unused56[6];
  int32_t AnswerMode;  // 0 ring response, 1 ring detect, 2 auto answer
  int32_t LineOption84;
  // The 64-byte texts run without a gap from here: 88, 152, 216, 280, 344, 408 and on to 600 + 10
  // * 64 = 1240. Each holds at most 63 characters, and their order is part of the layout.
  char Command88[64];
  char AnswerCommand[64];
  char Unused216[64];
  char OffHookCommand[64];
  char Unused344[64];
  char Command408[64];
  char Unused472[2][64];
  char Unused600[10][64];
  // Ten int32 values take 40 bytes, so the texts resume at 1280. Turning one of them into a 64-bit
  // value would shift the commands behind it.
  int32_t Unused1240[10];
  char Unused1280[64];
  char Command1344[64];
  char Unused1408[64];
  char Unused1472[3][64];
  char Unused1664[256];
  uint8_t Reserved1920[128];
};
static_assert(sizeof(TModemProfile) == 2048);
static_assert(offsetof(TModemProfile, Unused8) == 8);
static_assert(offsetof(TModemProfile, PortSpeed) == 40);
static_assert(offsetof(TModemProfile, LineOption52) == 52);
static_assert(offsetof(TModemProfile, Unused56) == 56);
static_assert(offsetof(TModemProfile, AnswerMode) == 80);
static_assert(offsetof(TModemProfile, LineOption84) == 84);
static_assert(offsetof(TModemProfile, Command88) == 88);
static_assert(offsetof(TModemProfile, AnswerCommand) == 152);
static_assert(offsetof(TModemProfile, Unused216) == 216);
static_assert(offsetof(TModemProfile, OffHookCommand) == 280);
static_assert(offsetof(TModemProfile, Unused344) == 344);
static_assert(offsetof(TModemProfile, Command408) == 408);
static_assert(offsetof(TModemProfile, Unused472) == 472);
static_assert(offsetof(TModemProfile, Unused600) == 600);
static_assert(offsetof(TModemProfile, Unused1240) == 1240);
static_assert(offsetof(TModemProfile, Unused1280) == 1280);
static_assert(offsetof(TModemProfile, Command1344) == 1344);
static_assert(offsetof(TModemProfile, Unused1408) == 1408);
static_assert(offsetof(TModemProfile, Unused1472) == 1472);
static_assert(offsetof(TModemProfile, Unused1664) == 1664);
static_assert(offsetof(TModemProfile, Reserved1920) == 1920);

// A node's state with its user embedded: the name block fills 60 to 148. GetNodeInfos returns
// these records back to back, and SetNodeInfo sends a whole one, so fill in all the members before
// calling it.
struct TNodeInfo {
  int32_t Unused0;
  int32_t Status;  // 0 idle
  int32_t Unused8;
  char Unused12[48];
  TUserNameRec User;
  char Unused148[32];
  int32_t Unused180;
  int32_t Unused184;
  char Activity[32];
  char Unused220[8];
  // Starts at 228, four bytes past a multiple of 8, so this time and the next at 236 depend on the
  // byte packing as well and need the same care with pointers as the times in TUserRecord.
  TFileTime Time228;
  TFileTime Time236;
  int32_t Unused244[3];
};
static_assert(sizeof(TNodeInfo) == 256);
static_assert(offsetof(TNodeInfo, Status) == 4);
static_assert(offsetof(TNodeInfo, Unused12) == 12);
static_assert(offsetof(TNodeInfo, User) == 60);
static_assert(offsetof(TNodeInfo, User) + offsetof(TUserNameRec, Name) == 64);
static_assert(offsetof(TNodeInfo, User) + offsetof(TUserNameRec, Title) == 136);
static_assert(offsetof(TNodeInfo, Unused148) == 148);
static_assert(offsetof(TNodeInfo, Unused180) == 180);
static_assert(offsetof(TNodeInfo, Activity) == 188);
static_assert(offsetof(TNodeInfo, Unused220) == 220);
static_assert(offsetof(TNodeInfo, Time228) == 228);
static_assert(offsetof(TNodeInfo, Time236) == 236);
static_assert(offsetof(TNodeInfo, Unused244) == 244);

// ---- host configuration ----------------------------------------------------------------

struct TMakebrakBlockA {
  // The numbers in the names count from the start of this block, not from the record around it:
  // L80 is at 1312 + 80 = 1392 in TMakebrak. Two int16 values lead the block, and together they
  // keep the int32 values on multiples of 4.
  int16_t W0[2];
  int32_t L4[6];
  char S28[52];
  int32_t L80[3];
  char S92[52];
  int32_t L144[5];
  char S164[12];
};
static_assert(sizeof(TMakebrakBlockA) == 176);
static_assert(offsetof(TMakebrakBlockA, L4) == 4);
static_assert(offsetof(TMakebrakBlockA, S28) == 28);
static_assert(offsetof(TMakebrakBlockA, L80) == 80);
static_assert(offsetof(TMakebrakBlockA, S92) == 92);
static_assert(offsetof(TMakebrakBlockA, L144) == 144);
static_assert(offsetof(TMakebrakBlockA, S164) == 164);

// 4 + 8 + 100 = 112 bytes. It opens with the same two int16 values as the blocks before and after
// it but differs from them in what follows, so the three types are not interchangeable.
struct TMakebrakBlockB {
  int16_t W0[2];
  int32_t L4[2];
  char S12[100];
};
static_assert(sizeof(TMakebrakBlockB) == 112);
static_assert(offsetof(TMakebrakBlockB, S12) == 12);

// 4 + 28 + 92 = 124 bytes, which takes the outer record from 1600 to 1724.
struct TMakebrakBlockC {
  int16_t W0[2];
  int32_t L4[7];
  char S32[92];
};
static_assert(sizeof(TMakebrakBlockC) == 124);
static_assert(offsetof(TMakebrakBlockC, S32) == 32);

// The largest record here, 2008 bytes. The four named texts lie near its front, between 4 and 144;
// the rest is kept by width so that the total and the blocks' places are right.
struct TMakebrak {
  int32_t Unused0;
  char SystemName[52];
  char SysopName[28];
  char Location[32];
  char Phone[28];
  char Unused144[28];
  char Unused172[12];
  char Unused184[8];
  int32_t Unused192[7];
  char Unused220[24];
  char Unused244[4];
  char Unused248[16];
  char Unused264[260];
  int32_t Unused524;
  char Unused528[784];
  // The three blocks follow one another directly: 1312 + 176 = 1488, 1488 + 112 = 1600, 1600 + 124
  // = 1724. A size change in one moves the later ones, which the offset checks below report.
  TMakebrakBlockA BlockA;
  TMakebrakBlockB BlockB;
  TMakebrakBlockC BlockC;
  uint8_t Unused1724[28];
  int32_t Unused1752[40];
  int32_t Unused1912[2];
  char Unused1920[16];
  char Unused1936[64];
  int32_t Unused2000[2];
};
static_assert(sizeof(TMakebrak) == 2008);
static_assert(offsetof(TMakebrak, SystemName) == 4);
static_assert(offsetof(TMakebrak, SysopName) == 56);
static_assert(offsetof(TMakebrak, Location) == 84);
static_assert(offsetof(TMakebrak, Phone) == 116);
static_assert(offsetof(TMakebrak, Unused144) == 144);
static_assert(offsetof(TMakebrak, Unused172) == 172);
static_assert(offsetof(TMakebrak, Unused184) == 184);
static_assert(offsetof(TMakebrak, Unused192) == 192);
static_assert(offsetof(TMakebrak, Unused220) == 220);
static_assert(offsetof(TMakebrak, Unused244) == 244);
static_assert(offsetof(TMakebrak, Unused248) == 248);
static_assert(offsetof(TMakebrak, Unused264) == 264);
static_assert(offsetof(TMakebrak, Unused524) == 524);
static_assert(offsetof(TMakebrak, Unused528) == 528);
static_assert(offsetof(TMakebrak, BlockA) == 1312);
static_assert(offsetof(TMakebrak, BlockB) == 1488);
static_assert(offsetof(TMakebrak, BlockC) == 1600);
static_assert(offsetof(TMakebrak, Unused1724) == 1724);
static_assert(offsetof(TMakebrak, Unused1752) == 1752);
static_assert(offsetof(TMakebrak, Unused1912) == 1912);
static_assert(offsetof(TMakebrak, Unused1920) == 1920);
static_assert(offsetof(TMakebrak, Unused1936) == 1936);
static_assert(offsetof(TMakebrak, Unused2000) == 2000);

struct TComputerConfig {
  char ComputerName[16];
  // Both paths have 260 bytes, the Windows MAX_PATH, which counts the NUL: 259 characters at most.
  // They end at 276 and 536.
  char Path16[260];
  char Path276[260];
  int32_t Unused536[2];
  char Unused544[80];
  int32_t Unused624;
  uint8_t Unused628[396];
};
static_assert(sizeof(TComputerConfig) == 1024);
static_assert(offsetof(TComputerConfig, Path16) == 16);
static_assert(offsetof(TComputerConfig, Path276) == 276);
static_assert(offsetof(TComputerConfig, Unused536) == 536);
static_assert(offsetof(TComputerConfig, Unused544) == 544);
static_assert(offsetof(TComputerConfig, Unused624) == 624);
static_assert(offsetof(TComputerConfig, Unused628) == 628);

// ---- remote files ------------------------------------------------------------------------

struct TQoFindData {
  // Follows the Win32 WIN32_FIND_DATAA field order. There a FILETIME is two 32-bit halves and may
  // start at 4; here it is a uint64_t, so the byte packing is what keeps CreationTime at 4 instead
  // of 8.
  uint32_t FileAttributes;
  TFileTime CreationTime;
  TFileTime LastAccessTime;
  TFileTime LastWriteTime;
  // The high half comes first, so the pair cannot be read as one little-endian uint64. Widen
  // before shifting: (uint64_t(FileSizeHigh) << 32) | FileSizeLow. High 1 and low 0 mean
  // 4294967296 bytes.
  uint32_t FileSizeHigh;
  uint32_t FileSizeLow;
  uint32_t Reserved0;
  uint32_t Reserved1;
  char FileName[260];
  // Room for a short 8.3 name: 8 + 1 + 3 characters and the NUL make 13 of the 14 bytes.
  char AlternateFileName[14];
  // Written out because packing suppresses the compiler's own tail padding: the alternate name
  // ends at 318 and the block has to be 320.
  uint8_t Padding[2];
};
static_assert(sizeof(TQoFindData) == 320);
static_assert(offsetof(TQoFindData, CreationTime) == 4);
static_assert(offsetof(TQoFindData, LastAccessTime) == 12);
static_assert(offsetof(TQoFindData, LastWriteTime) == 20);
static_assert(offsetof(TQoFindData, FileSizeHigh) == 28);
static_assert(offsetof(TQoFindData, FileSizeLow) == 32);
static_assert(offsetof(TQoFindData, Reserved0) == 36);
static_assert(offsetof(TQoFindData, Reserved1) == 40);
static_assert(offsetof(TQoFindData, FileName) == 44);
static_assert(offsetof(TQoFindData, AlternateFileName) == 304);
static_assert(offsetof(TQoFindData, Padding) == 318);

// ---- security --------------------------------------------------------------------------------

struct TSecurityObject {
  // The three int32 values put Name at 12. GetMultipleObjectsById hands over an array of these
  // records, so the caller needs 272 bytes for each id it asks for.
  int32_t Field0;
  int32_t Field4;
  int32_t Field8;
  char Name[260];
};
static_assert(sizeof(TSecurityObject) == 272);
static_assert(offsetof(TSecurityObject, Name) == 12);

// Name leads the record and is as wide as a row of TUserRecord::Security, so a profile name from a
// user record fits here and the other way round.
struct TSecurityProfile {
  char Name[24];
  char Unused24[24];
  char Unused48[16];
  char Unused64[24];
  char Unused88[16];
  int32_t Unused104[13];
  char Unused156[64];
  int32_t Unused220;
  uint8_t Reserved224[32];
};
static_assert(sizeof(TSecurityProfile) == 256);
static_assert(offsetof(TSecurityProfile, Unused24) == 24);
static_assert(offsetof(TSecurityProfile, Unused48) == 48);
static_assert(offsetof(TSecurityProfile, Unused64) == 64);
static_assert(offsetof(TSecurityProfile, Unused88) == 88);
static_assert(offsetof(TSecurityProfile, Unused104) == 104);
static_assert(offsetof(TSecurityProfile, Unused156) == 156);
static_assert(offsetof(TSecurityProfile, Unused220) == 220);
static_assert(offsetof(TSecurityProfile, Reserved224) == 224);

// Counts the NUL, so a name has at most 23 characters. The arrays above spell the 24 out
// themselves; changing this constant alone does not resize them.
constexpr int kProfileNameSize = 24;

// ---- logs, spell checking, services, administration --------------------------------------------

struct TSpellSuggestions {
  // Ten fixed slots of 32 bytes, with no count in the record. Slot i starts at 32 * i and holds a
  // word of at most 31 characters.
  char Word[10][32];
};
static_assert(sizeof(TSpellSuggestions) == 320);

// The same number as kServerEventMaxData but a limit of its own, with a 32-bit type; changing one
// does not change the other.
constexpr uint32_t kChannelMaxData = 500;

struct TServiceInfo {
  char Text0[64];
  char Text64[64];
  int32_t Value128;
  // Being in network order, the first octet is the lowest byte of this value on a little-endian
  // machine; convert it before comparing ranges or printing it as a number. FillServiceAddress in
  // hostclient/qosite.cpp replaces the 0 for callers.
  uint32_t Address;  // IPv4, network byte order; 0 = the server's own
  int32_t Value136;
};
static_assert(sizeof(TServiceInfo) == 140);
static_assert(offsetof(TServiceInfo, Text64) == 64);
static_assert(offsetof(TServiceInfo, Value128) == 128);
static_assert(offsetof(TServiceInfo, Address) == 132);
static_assert(offsetof(TServiceInfo, Value136) == 136);

// Mixes numbers, texts and the nested name block: 20 bytes of integers, texts up to 116, a
// 260-byte path from 120 to 380, then the user at 384 and three more integers at 472.
struct TConnectionInfo {
  int32_t Values0[5];
  char Text20[80];
  char ComputerName[16];
  int32_t Value116;
  char Path120[260];
  int32_t Value380;
  TUserNameRec User;
  int32_t Values472[3];
  uint8_t Reserved484[100];
};
static_assert(sizeof(TConnectionInfo) == 584);
static_assert(offsetof(TConnectionInfo, Text20) == 20);
static_assert(offsetof(TConnectionInfo, ComputerName) == 100);
static_assert(offsetof(TConnectionInfo, Value116) == 116);
static_assert(offsetof(TConnectionInfo, Path120) == 120);
static_assert(offsetof(TConnectionInfo, Value380) == 380);
static_assert(offsetof(TConnectionInfo, User) == 384);
static_assert(offsetof(TConnectionInfo, User) + offsetof(TUserNameRec, Name) == 388);
static_assert(offsetof(TConnectionInfo, User) + offsetof(TUserNameRec, Title) == 460);
static_assert(offsetof(TConnectionInfo, Values472) == 472);
static_assert(offsetof(TConnectionInfo, Reserved484) == 484);

// An integer, two texts and a closing integer: 4 + 16 + 80 + 4 = 104 bytes. SetServerState does
// not take this record; it sends a text and a number as separate arguments.
struct TServerState {
  int32_t Value0;
  char Text4[16];
  char Text20[80];
  int32_t Value100;
};
static_assert(sizeof(TServerState) == 104);
static_assert(offsetof(TServerState, Text4) == 4);
static_assert(offsetof(TServerState, Text20) == 20);
static_assert(offsetof(TServerState, Value100) == 100);

// Six int32 values and 100 bytes kept by width only, 124 in total.
struct TBrakkenServerInfo {
  int32_t Values[6];
  uint8_t Reserved24[100];
};
static_assert(sizeof(TBrakkenServerInfo) == 124);
static_assert(offsetof(TBrakkenServerInfo, Reserved24) == 24);

#pragma pack(pop)

// ticlib: the TIC processor's frame. A file echo delivers each file with a TIC
// file of keyword lines; ReadTicFile parses one into the in-memory TicRecord,
// WriteTicFile writes the TIC that goes with the file to one downlink, and
// TTicProcessor holds what a run needs (directories, the TIC settings block of
// the configuration, the file echo and network of the TIC in hand) with the
// virtual methods a host-bound descendant fills in (qoticlib).
//
// The announcement half of the unit (ticann.cpp) collects accepted files in
// work files TIC<conference>_<group>.AFA/.DFA, turns each into one message
// built from templates, and posts the "File Echo Notification Report".
//
// Values from a TIC come from outside: FILE and REPLACES are kept as bare file
// names (the last path component, refused when still unsafe); only a TIC read
// from the hatch directory keeps FILE's path and may set HATCH.
//
// The KZTIC and KZECHO programs differ in two points, which are settings of
// one processor (TTicBuild), never copies of its code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/basclass.h"
#include "common/cfglib.h"
#include "common/datelib.h"
#include "common/ftnaddr.h"
#include "common/kzfuncs.h"
#include "common/llistlib.h"
#include "common/querecs.h"
#include "common/strlib.h"
#include "databases/echorecs.h"
#include "databases/masterdb.h"
#include "ftn/bundlib.h"

#pragma pack(push, 1)
// The configuration's TIC settings block (record offsets 4007 .. 4116), copied
// whole into the processor; offsets here count from the block's start.
struct TTicSettings {
  uint8_t KillBadTics;          // 0   (4007)
  uint8_t KillBadPasswords;     // 1   (4008)
  uint8_t KillOrphans;          // 2   (4009)
  uint8_t KillDupeFiles;        // 3   (4010)
  uint8_t CheckDupes;           // 4   (4011)
  int32_t MaxDupes;             // 5   (4012)
  uint8_t AutoAdd;              // 9   (4016)
  uint8_t AfterSessions;        // 10  (4017)
  ShortStr<50> PassthruBase;    // 11  (4018)
  uint8_t Keep62[2];            // 62  (4069)
  uint16_t DefaultLevel;        // 64  (4071)
  int32_t DefaultFlags;         // 66  (4073)
  uint8_t SystemDate;           // 70  (4077)
  uint8_t CheckAllTics;         // 71  (4078)
  uint8_t CreateKztsLst;        // 72  (4079)
  ShortStr<25> Command;         // 73  (4080)
  int16_t TicLine;              // 99  (4106)
  uint8_t Keep101;              // 101 (4108)
  uint8_t UseUploaderName;      // 102 (4109)
  uint8_t UseMsgAnnounce;       // 103 (4110)
  uint8_t KillPassthruNoLinks;  // 104 (4111)
  uint8_t LongDirNames;         // 105 (4112)
  uint8_t Keep106[4];           // 106 (4113)
};
static_assert(sizeof(TTicSettings) == 110);
#define KZ_TIC_AT(f, cf, off)                                                                   \
  static_assert(offsetof(TTicSettings, f) == (off) - 4007, "TIC settings offset of " #f); \
  static_assert(offsetof(TKZConfig, cf) == (off), "configuration offset of " #cf)
KZ_TIC_AT(KillBadTics, TicKillBadTics, 4007);
KZ_TIC_AT(KillBadPasswords, TicKillBadPasswords, 4008);
KZ_TIC_AT(KillOrphans, TicKillOrphans, 4009);
KZ_TIC_AT(KillDupeFiles, TicKillDupeFiles, 4010);
KZ_TIC_AT(CheckDupes, TicCheckDupes, 4011);
KZ_TIC_AT(MaxDupes, TicMaxDupes, 4012);
KZ_TIC_AT(AutoAdd, TicAutoAdd, 4016);
KZ_TIC_AT(AfterSessions, TicAfterSessions, 4017);
KZ_TIC_AT(PassthruBase, AutoAddPath, 4018);
KZ_TIC_AT(DefaultLevel, TicDefaultLevel, 4071);
KZ_TIC_AT(DefaultFlags, TicDefaultFlags, 4073);
KZ_TIC_AT(SystemDate, TicSystemDate, 4077);
KZ_TIC_AT(CheckAllTics, TicCheckAllTics, 4078);
KZ_TIC_AT(CreateKztsLst, TicCreateKztsLst, 4079);
KZ_TIC_AT(Command, TicCommand, 4080);
KZ_TIC_AT(TicLine, TicLine, 4106);
KZ_TIC_AT(UseUploaderName, TicUploaderName, 4109);
KZ_TIC_AT(UseMsgAnnounce, TicMsgAnnounce, 4110);
KZ_TIC_AT(KillPassthruNoLinks, TicKillPassthruNoLinks, 4111);
KZ_TIC_AT(LongDirNames, LongDirNames, 4112);
#undef KZ_TIC_AT

// What DoPostMessage posts (1,129 bytes as the original laid it out).
struct TTicPostRequest {
  int32_t Conference;
  ShortStr<80> PostFile;  // text file holding the message body
  char ToName[256];       // nul-terminated
  char FromName[256];
  char Subject[256];
  TFtnAddr FromAddr;
  TFtnAddr ToAddr;
  uint8_t Private;
  uint16_t Attributes;    // outbound flag word
  char Network[256];
  uint8_t ConvertText;    // normalise the text for the host before posting
};
static_assert(sizeof(TTicPostRequest) == 1129);
static_assert(offsetof(TTicPostRequest, PostFile) == 4);
static_assert(offsetof(TTicPostRequest, ToName) == 85);
static_assert(offsetof(TTicPostRequest, FromName) == 341);
static_assert(offsetof(TTicPostRequest, Subject) == 597);
static_assert(offsetof(TTicPostRequest, FromAddr) == 853);
static_assert(offsetof(TTicPostRequest, ToAddr) == 861);
static_assert(offsetof(TTicPostRequest, Private) == 869);
static_assert(offsetof(TTicPostRequest, Attributes) == 870);
static_assert(offsetof(TTicPostRequest, Network) == 872);
static_assert(offsetof(TTicPostRequest, ConvertText) == 1128);
#pragma pack(pop)

// Copies text into a nul-terminated request field, cut to fit.
template <size_t N>
void SetRequestText(char (&field)[N], std::string_view text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, N - n);
}

constexpr int kTicMaxLDesc = 15;

// One parsed TIC; lives in memory only (it holds three list pointers).
struct TicRecord {
  bool Hatch;
  bool Update;   // enter the file in the host file base; false after NOUPDATE
  bool PostMsg;  // announce; false after NOPOSTMSG
  bool Export;   // forward; false after NOEXPORT
  ShortStr<80> Area;
  TFtnAddr Origin;
  TFtnAddr From;
  ShortStr<70> ToName;
  TFtnAddr ToAddr;
  ShortStr<79> File;      // bare name as read; the full path once found
  ShortStr<79> Replaces;
  ShortStr<255> Desc;
  uint16_t LDescCount;
  ShortStr<80> LDesc[kTicMaxLDesc];
  uint32_t Crc;
  TStrList* PathList;         // key: PATH value, tag 0
  TStrList* SeenByList;       // key: SEENBY value, tag 0
  TStrList* MsgAnnounceList;  // key: mail echo tag upper-cased; tag 1 from MSGANNOUNCE, 0 from the rules
  ShortStr<15> Pw;
  ShortStr<80> Created;
  ShortStr<70> UploaderName;
  ShortStr<79> StorePath;     // directory the file was stored in, with a trailing separator
  TFileTime FileTime;
  int32_t FileSize;
  bool DescWrapped;           // the long description was made by wrapping Desc
  ShortStr<80> EchoDesc;
  ShortStr<80> Network;
  ShortStr<80> NetworkDesc;
};

// One TFA block read back from an announcement work file, sorted by Key.
struct TTicSortObject {
  std::string Key;
  TicRecord Tic;
};

// Where a TIC comes from: only the hatch directory may hatch.
enum class TTicSource { Inbound, Hatch };

// A TIC larger than this is no TIC: it is refused unread.
inline constexpr uint64_t kTicMaxSize = 1u << 20;
// ReadTicFile's answer for a TIC over that size.
inline constexpr int32_t kTicTooLarge = 3;

// What a forwarded TIC may name as its file: never a TIC, an ALLTICS archive,
// a mail packet or a mail bundle, which belong to other TICs or to the mailer
// and the tosser.
bool IsTicReservedName(std::string_view name);

// The progress of one TIC whose file was stored, kept in a journal until the
// TIC is done, so that a run killed after the import finishes the
// forwarding once instead of losing it (or doing it twice).
struct TTicJournalState {
  bool Stored = false;
  std::string File, StorePath;
  TFileTime FileTime = 0;
  int32_t FileSize = 0;
  uint32_t Crc = 0;
  bool DescWrapped = false;
  TFtnAddr Origin{};
  std::vector<std::string> LDesc;
  bool DeleteSource = false;  // the received file is still to be deleted
  // Stored copies the run began to write (before STORED): a killed run's
  // handle on one may still be open at the host for a moment.
  std::vector<std::string> Storing;
  // Per downlink (address text): the TIC path chosen, whether it was written
  // whole, and whether its attach entry was queued.
  std::vector<std::pair<std::string, std::string>> TicPaths;
  std::vector<std::string> Written, Queued;
  bool Announced = false;
  bool Recorded = false;  // the dupe value was saved
  // The TIC's echo is one this TIC made (auto-add), and its list lines
  // (KZFILES.LST, KZTS.LST) are written.
  bool AutoAdd = false;
  bool Listed = false;
};

// The hatch directory below the TIC inbound; received files never reach it.
inline constexpr const char* kTicHatchDir = "HATCH/";
// ImportTicFile's answer when the stored copy is held open elsewhere: the TIC
// and its file stay in the inbound for the next run.
inline constexpr int32_t kTicImportBusy = -5;
// ImportTicFile's answer when the file was stored but its journal could not
// say so: the TIC and its received file stay, and the next run stores it again.
inline constexpr int32_t kTicImportKept = -6;

// The two programs' differences (settings, never copies).
enum class TTicBuild {
  KzTic,   // pass-through: the tag directory also below an echo's own path; %fdesc wrap 78 - P
  KzEcho,  // pass-through: an echo's own path as it is; %fdesc wrap 70, then 70 - P
};

// One downlink as the forwarding writes it a TIC.
struct TTicDownlink {
  TFtnAddr Addr;          // the downlink
  TFtnAddr OwnAddr;       // the own address used toward it
  std::string SysopName;  // empty: "To " + address only
  std::string Password;   // its TIC password (may be empty)
};

class TTicProcessor : public TBasicProcessClass {
 public:
  static constexpr const char* kProgramName = "KZTIC";
  static constexpr const char* kVersion = "3.0pr";
  static constexpr const char* kCreatedBy = "KZTIC/Win";
  static constexpr const char* kNotice = "(C) Tarnhaven FTN suite";

  // Create: the directories with a trailing separator, the TIC settings block,
  // and the address parser's default zone and net 0 for the calling thread
  // (until the processor is destroyed).
  TTicProcessor(uint16_t task, const TKZConfig& cfg, TTicBuild build = TTicBuild::KzTic);
  ~TTicProcessor() override;

  // Hook on the TIC file's full path before its file is imported; 0 goes on.
  virtual int32_t ScanReceivedFile(const std::string& fileName);
  // Unpacks FileName into OutPath (only FileSpec when not empty); 0 on success.
  virtual int32_t DecompressFile(const std::string& fileName, const std::string& fileSpec,
                                 const std::string& outPath);
  // Stores the received file and enters it in the host file base; 0 on success.
  virtual int32_t ImportTicFile(const std::string& ticPath);
  // Posts PostRequest: the message number (0 or more) or a negative answer.
  virtual int32_t DoPostMessage();

  // Parses TicInPath + FileName (TicInPath + "HATCH/" + FileName for the hatch
  // directory) into Tic: 0 when read, 2 when the file could not be opened,
  // kTicTooLarge when it is larger than kTicMaxSize (nothing of it is read).
  // HatchIgnored tells that a HATCH line outside the hatch directory was dropped;
  // UnsafeNames that a FILE or REPLACES value could not be made a bare name;
  // TicSize holds the SIZE line's value.
  int32_t ReadTicFile(const std::string& fileName, TTicSource source = TTicSource::Inbound);
  // Frees the three lists of Tic.
  void FreeTicLists();

  // Writes the TIC of the current record for one downlink to Path; Downlinks
  // are every downlink of the echo in list order (their SeenBy lines). False
  // with the system's error in LastWriteError when the file could not be written.
  bool WriteTicFile(const std::string& path, const TTicDownlink& downlink,
                    const std::vector<TFtnAddr>& downlinks);
  uint32_t LastWriteError = 0;

  // ---- processing and forwarding (ticproc.cpp) ----

  // Unpacks the ALLTICS archives (when set), then handles every TIC of the TIC
  // inbound and after them every TIC of the hatch directory; posts the
  // announcements at once when a TIC was accepted. True when one was.
  // One run at a time per installation: a second one waits up to
  // RunLockWaitSecs for the first, then says so and leaves the TICs.
  bool ProcessTicFiles();
  int32_t RunLockWaitSecs = 30;
  // The journal folder was refused (a link, another user's, open to every
  // user): the TICs wait for a later run, and the log says why.
  bool JournalDirRefused = false;
  // The hatch folder was refused (a link, another user's, open to every
  // user): its TICs were left unread, and the log says why.
  bool HatchDirRefused = false;
  // The book of forwarded TIC names could not be read: no TIC was taken (a
  // TIC taken then could not be forwarded), and the log says why.
  bool NameBookRefused = false;
  // A TIC was kept for a later run: its journal could not be begun, its
  // stored copy was busy, or a downlink's TIC could not be named, written or
  // queued, or its announcement or dupe value written (the log says which,
  // with the error). The next run finishes it from its journal, doing nothing
  // twice.
  bool WorkLeft = false;
  // How long a stored copy that a killed run was writing may stay busy at the
  // host (its dead connection not yet noticed) before the TIC is left.
  int32_t StoreReleaseWaitSecs = 60;
  // Handles the TIC TicName (no directory) of Source, which ReadTicFile has just
  // read into Tic: true when it was accepted. A rejected TIC is moved to the bad
  // TIC directory or deleted; one whose stored file was busy stays. A TIC
  // whose journal says its file was stored already is finished from there.
  bool ProcessTic(const std::string& ticName, TTicSource source = TTicSource::Inbound);
  // Rejects the current TIC: moved to the bad TIC directory with extension Ext
  // ("BAD" for ""), or deleted when Kill is set, it is no hatch and its sender
  // passed the node-book and password checks; its file is deleted with it only
  // when the file is the TIC's own (found, and its CRC as the TIC gives it).
  void BadTic(std::string_view ext, bool kill);
  // Moves Source into the bad TIC directory as Base (a free name beside it
  // when Base is taken), owner-readable only; the target, or "" (logged).
  std::string MoveToBadTics(const std::string& source, const std::string& base);
  // True when the hatch folder is this user's alone and may be read; false
  // when it is missing or refused (said in the log, HatchDirRefused set).
  bool HatchDirUsable();
  // The downlinks of Tic.Area: key "address own-address" (the node's TIC AKA,
  // empty when none), data the sysop name, tag the TIC attach flag word.
  void BuildDownlinkList(TStrList*& list);
  // An active file echo whose tag equals Tag (upper-cased) exactly.
  bool FindFileEcho(std::string_view tag, TFileEchoRec& rec);
  bool FindFileMasterEcho(std::string_view tag, TMasterEchoRec& rec);
  // Tic.NetworkDesc and Tic.EchoDesc from the network and file master lists.
  void LoadNetworkInfo();
  // Moves (replacing Target) with a log line either way; 0 or the error code.
  int32_t MoveTicFile(const std::string& source, const std::string& target);
  // Creates a pass-through file echo for the orphan TIC at TicPath and stores
  // its file there; true when stored, the TIC then done (its list lines, its
  // dupe value, the TIC deleted). Journaled as an import is: a run killed in
  // it is finished by the next, the file stored once.
  bool AutoAddFileEcho(const std::string& ticPath);
  // A test seam: called at each step of the auto-add that changes a file or
  // a database (the kill tests end the run there).
  std::function<void(const char* step)> StepHook;
  // A test seam: asked before each write that forwarding a TIC needs ("names"
  // the name book, "tic" a TIC file, "queue" KZOBFAT.DAT, "journal" the
  // journal, "announce" an announcement block, "dupe" TICCRC.DUP); an errno
  // makes that write fail with it, 0 lets it go.
  std::function<int(const char* write)> WriteFault;
  // Appends Rec to KZOBFAT.DAT with the current TIC's attach group.
  bool QueueTicAttach(TFatQueRec& rec);

  // ImportTicFile calls this once the file is in storage, before it deletes
  // the received file (DeleteSource): from here on a killed run is finished
  // by the next one from the journal. False when the journal cannot be written
  // (the import then keeps the received file and answers kTicImportKept);
  // true outside a TIC run, which has no journal.
  bool JournalStored(bool deleteSource);
  // ImportTicFile calls this before it writes the stored copy Target.
  bool JournalStoring(const std::string& target);
  // True when a killed run of this TIC was writing the stored copy Target.
  bool StoreInterrupted(const std::string& target) const;

  // The current TIC: its name, where it came from, and the value recorded in
  // TICCRC.DUP when it is accepted (-1: none).
  std::string TicName;
  TTicSource TicSource = TTicSource::Inbound;
  int64_t DupeValue = -1;
  // Entries of one TIC share one attach group, chosen with the first entry.
  TAttachGroup AttachGroup;

  // ---- announcements and notifications (ticann.cpp) ----
  // Appends the TIC's announcement blocks; false (logged) when one could not
  // be written (a block written whole is found again by a resumed TIC).
  bool QueueAnnouncements();
  void AddAnnounceTags();
  std::string MailEchoTagOfConf(uint16_t confNo);
  bool AppendTfaBlock(const std::string& workFile);
  std::string AnnounceWorkName(const TTicAnnounceRec& rec) const;
  static void ParseAnnounceWorkName(std::string_view name, int32_t& conf, std::string& group);
  bool FindAnnounceRec(int32_t conf, std::string_view group, TTicAnnounceRec& rec);
  bool PostFileAnnouncements(bool immediate);
  bool ExpandHeaderTemplate(const std::string& outFile, const std::string& tpl, bool rewrite, bool writePid,
                            const TTicAnnounceRec& rec);
  bool ExpandTfaFile(const std::string& outFile, const std::string& workFile, const std::string& fileTpl);
  bool ExpandFileTemplate(const std::string& outFile, const std::string& tpl);
  static std::string FileTimeToHexDate(TFileTime ft);
  static TFileTime HexDateToFileTime(std::string_view text);
  // Reads the TFA blocks of a work file (false when it cannot be opened).
  bool ReadTfaBlocks(const std::string& workFile, std::vector<TTicSortObject>& out);
  bool FileEchoNotify();

  // The announcement rules of KZTICANN.DAT (empty when it cannot be read).
  std::vector<TTicAnnounceRec> ReadAnnounceRules();

  std::string LogLine;
  TFtnAddr AnnounceAddr{};
  uint8_t Flag = 0;
  TTicPostRequest PostRequest{};
  TicRecord Tic{};
  uint16_t Task = 0;
  TFullAddr MainAddr{};
  std::string TicInPath, InboundPath, WorkPath, TicOutPath, BadTicPath, FilesPath;
  ShortStr<35> SysopName;
  TTicSettings Options{};
  std::string SystemLocation, SystemPhone, SystemName;
  uint16_t NetmailConf = 0;
  TFileEchoRec FileEchoRec{};
  TNetworkRec NetworkRec{};
  bool MessagePosted = false;

  TTicBuild Build;
  bool HatchIgnored = false;
  bool UnsafeNames = false;
  // The SIZE line of the TIC read last (peers add it beside CRC): the file's
  // size in bytes, -1 without one (or one that is no number, SizeUnreadable).
  int64_t TicSize = -1;
  bool SizeUnreadable = false;

 protected:
  // The from address toward a zone: the given AKA number's address, else the
  // main address or the first AKA of that zone when the zones differ.
  TFtnAddr OwnAddrFor(uint16_t akaNumber, uint16_t zone) const;
  // A serial for MSGID lines and work file names, unique in this process.
  static uint32_t NextSerial();
  // Writes the TIC and the attach entry of each downlink of the list (those
  // the journal of a resumed TIC shows done are passed over). False when a
  // downlink's TIC could not be named, written or queued: the TIC stays for
  // the next run, which makes only what is missing.
  bool ForwardTic(const TStrList* downlinks);

 private:
  // What follows the import: forwarding, announcements, the dupe value, and
  // the TIC and its journal deleted; what could not be written keeps the TIC
  // and its journal for the next run (WorkLeft). True.
  bool FinishTic(const std::string& ticPath);
  // Finishes a TIC from its journal (the import was done by an earlier run,
  // killed or kept).
  bool ResumeTic(const std::string& ticPath);
  // What follows the auto-add's store: list lines, dupe value, the TIC and
  // its journal deleted. True.
  bool FinishAutoAdd(const std::string& ticPath);
  void AutoAddStep(const char* step) {
    if (StepHook) StepHook(step);
  }
  // The journal of the current TIC and its parts.
  std::string JournalDir() const;
  std::string JournalPath() const;
  bool JournalBegin(const std::string& ticPath);
  bool JournalAppend(const std::string& text);
  void JournalWriteError(const std::string& path, int err);
  bool JournalRead(const std::string& ticPath, TTicJournalState& state);
  void JournalEnd();
  // Journals whose TIC is gone (done, or taken away) are removed.
  void JournalSweep();
  // True when KZOBFAT.DAT holds an entry whose files begin with ticPath (or
  // are ticPath alone, once the mailer sent the rest).
  bool AttachQueued(const std::string& ticPath);
  // The file's size and CRC against the TIC's; false (logged) when the file is
  // not the one the TIC describes or cannot be read. A received TIC without CRC
  // is taken, with a line saying that its file was not checked.
  bool CheckFileCrc(const std::string& file);

  // The current TIC's value in TICCRC.DUP, and its saving there (when checking is on).
  int64_t TicDupeValue() const;
  // False (logged) when the list could not be saved.
  bool RecordDupe();
  // The errno the test seam makes the write fail with, 0 for none.
  int InjectedFault(const char* write) const { return WriteFault ? WriteFault(write) : 0; }

  bool senderVerified_ = false;  // the sender passed the node-book and password checks
  bool fileOwned_ = false;       // Tic.File is the file this TIC brought
  bool fileForeign_ = false;     // Tic.File exists but is not the file the TIC describes
  bool journalOpen_ = false;
  bool journalStored_ = false;
  TTicJournalState resume_;      // the journal of a TIC being finished
  bool resuming_ = false;
  // A kept TIC's announcement blocks are written but its journal could not
  // say so: posted now, they could be written again by the next run.
  bool holdPosting_ = false;
  // The current TIC was kept for the next run (not rejected) by the auto-add.
  bool kept_ = false;
  bool autoAddResume_ = false;  // a killed run auto-added this TIC's echo before its file was stored
  std::vector<std::string> interruptedStores_;  // Storing of this TIC's last journal
  uint16_t savedZone_ = 0, savedNet_ = 0;
};

// The lines of a text file, each ended by CR, LF or CR LF (as the original's
// text files read), each cut to MaxLen characters; false when it cannot be read.
bool ReadTextLines(const std::string& path, std::vector<std::string>& lines, size_t maxLen = std::string::npos);
// Transfer time of Size bytes at BitsPerSecond as "m:ss" (minutes unpadded).
std::string SecsToMinSec(int64_t size, int32_t bitsPerSecond);
// A directory name made from an echo tag: cut to 8.3 form unless longNames.
std::string TagDirName(std::string_view tag, bool longNames);

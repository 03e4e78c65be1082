// ApAbsPcl: what the XModem and ZModem engines share. The protocol record with
// its settings, counters and hooks, the waits on the line (each ends as soon as
// a byte arrives, and calls the idle hook while nothing does), the choice of the
// next file to send, reading and writing files through one 8 KB buffer, the
// statistics, the names of received files and the header conversions.
//
// Statuses go into the port (class x 10000 + code). File dates are kept as
// Unix seconds (UTC) inside the engines; each protocol converts to what its
// wire format carries.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/aptimer.h"
#include "mailer/apport.h"

// Protocol statuses (the code part).
constexpr uint16_t psFileNotFound = 2;
constexpr uint16_t psAccessDenied = 5;
constexpr uint16_t psOutOfMemory = 8;
constexpr uint16_t psDiskFull = 101;
constexpr uint16_t psFileNotOpen = 103;
constexpr uint16_t psXmInitCancelled = 9901;
constexpr uint16_t psCancelRequested = 9902;
constexpr uint16_t psDuplicateBlock = 9903;
constexpr uint16_t psWrongBlockNumber = 9904;
constexpr uint16_t psDirNotFound = 9905;
constexpr uint16_t psNoMatchingFiles = 9906;
constexpr uint16_t psLongPacket = 9907;
constexpr uint16_t psEndOfFile = 9908;
constexpr uint16_t psFileRenamed = 9910;
constexpr uint16_t psFileExists = 9911;
constexpr uint16_t psUnexpectedChar = 9914;
constexpr uint16_t psBadCheck = 9915;
constexpr uint16_t psNoSearchMask = 9916;
constexpr uint16_t psNoFilename = 9917;
constexpr uint16_t psFileRejected = 9919;
constexpr uint16_t psTooManyErrors = 9920;
constexpr uint16_t psNoEndOfList = 9921;
constexpr uint16_t psZGarbage = 9929;
constexpr uint16_t psZSkipFile = 9930;
constexpr uint16_t psZNoSuchFile = 9932;
constexpr uint16_t psZNoOverwrite = 9933;
constexpr uint16_t psZNoHandshake = 9934;
constexpr uint16_t psZHeaderComplete = 9937;
constexpr uint16_t psZHeaderIncomplete = 9938;

// Kinds of transfer.
constexpr uint8_t kXmodem = 0;
constexpr uint8_t kXmodemCrc = 1;
constexpr uint8_t kXmodem1K = 2;
constexpr uint8_t kXmodem1KG = 3;
constexpr uint8_t kZmodem = 6;
// Block checks.
constexpr uint8_t bcChecksum = 1;
constexpr uint8_t bcCrc16 = 3;
constexpr uint8_t bcCrc32 = 4;
// Protocol option bits.
constexpr uint16_t apZmodemSendPath = 0x0001;
constexpr uint16_t apZmodemKeepPath = 0x0002;
constexpr uint16_t apRtsLowForWrite = 0x0004;
constexpr uint16_t apFixedOptions = 0xE000;
constexpr uint16_t apZmodem8K = 0x8000;
// Per-file log events.
constexpr int lfReceiveStart = 0;
constexpr int lfReceiveOk = 1;
constexpr int lfReceiveFail = 2;
constexpr int lfReceiveSkip = 3;
constexpr int lfTransmitStart = 5;
constexpr int lfTransmitOk = 6;
constexpr int lfTransmitFail = 7;
constexpr int lfTransmitSkip = 8;
// What a received file does with a file of its name that exists.
constexpr uint8_t efRefuse = 0;
constexpr uint8_t efRename = 1;
constexpr uint8_t efOverwrite = 2;

constexpr uint32_t kFileBufferSize = 8192;
// A file being sent is read this much at a time: one read per eight ZedZap
// blocks rather than one per block.
constexpr uint32_t kSendReadSize = 64 * 1024;
// Received data is gathered to this size before it is written: one write per
// eight ZedZap blocks rather than one per block.
constexpr uint32_t kReceiveBufferSize = 64 * 1024;
// Ticks are 55 ms.
constexpr int32_t kTicksPerSecond = 18;

// A source of files to send. The engines read local files; the transfer driver
// puts another source in for host paths ("QO:\..."), which the host's file
// interface serves.
class TSendSource {
 public:
  virtual ~TSendSource() = default;
  // Opens Path for reading: 0 or a status (2 not found ...).
  virtual uint16_t Open(const std::string& path, uint64_t& size, int64_t& mtimeUtc) = 0;
  // Reads up to Len bytes at Offset: bytes read, -1 with the status in Status.
  virtual long ReadAt(uint64_t offset, void* buf, size_t len, uint16_t& status) = 0;
  virtual void Close() = 0;
};
std::unique_ptr<TSendSource> NewLocalSendSource();

struct TKYFindData;
struct TProtocolRec;
using TStatusHook = std::function<void(TProtocolRec&, bool starting, bool ending)>;
using TNextFileHook = std::function<bool(TProtocolRec&, std::string& name)>;
using TFileLogHook = std::function<void(TProtocolRec&, int event)>;
using TAcceptHook = std::function<bool(TProtocolRec&)>;
using TIdleHook = std::function<void(TProtocolRec&)>;
using TSendSourceFactory = std::function<std::unique_ptr<TSendSource>(const std::string& path)>;

struct TProtocolRec {
  virtual ~TProtocolRec();

  TPortRec* Port = nullptr;
  uint8_t Kind = 0;
  uint64_t FileSize = 0;
  // Unix seconds (UTC) of the current file; 0 when it has none.
  int64_t FileDate = 0;
  TStatusHook StatusHook;
  uint8_t Batch = 0;
  uint8_t CheckKind = bcCrc16;
  int32_t HandshakeTicks = 182;
  uint16_t HandshakeTries = 10;
  uint16_t BlockSize = 128;
  uint16_t BlockNumber = 0;
  uint16_t ProtoOptions = 0;
  int32_t ReplyTicks = 1092;
  uint64_t StartOffset = 0;
  // The current file was taken up where an earlier try stopped (at StartOffset).
  bool Resumed = false;
  std::string FilePath;
  TNextFileHook NextFileHook;
  std::string SendMask;
  uint8_t SearchPending = 0;
  std::shared_ptr<TKYFindData> Search;
  uint16_t ListIndex = 0;
  std::string ReceiveDir;
  std::string NodeInboundDir;
  TFileLogHook FileLogHook;
  TAcceptHook AcceptHook;
  TIdleHook IdleHook;
  uint64_t BytesLeftCount = 0;
  uint64_t BytesDoneCount = 0;
  uint16_t BlockErrors = 0;
  uint16_t TotalErrors = 0;
  TTickTimer FileTimer;
  int32_t ElapsedCount = 0;
  // The same on the monotonic clock, to the nanosecond: the throughput of a
  // file that took less than a tick is measured on it.
  std::chrono::steady_clock::time_point FileStart{};
  double FileSeconds = 0;
  uint8_t ActiveDepth = 0;
  uint8_t EotNaks = 1;
  uint32_t ExpectedCps = 0;
  uint16_t BlockOverhead = 0;
  uint16_t TurnaroundMs = 0;
  TTickTimer StatusTimer;
  int32_t StatusTicks = 91;
  uint8_t StatusDue = 0;
  // Where files to send come from (local files unless the driver says else).
  TSendSourceFactory SendSourceFactory;
  // The file being read or written.
  std::unique_ptr<TSendSource> Source;
  int Fd = -1;
  std::unique_ptr<uint8_t[]> FileBuffer;
  uint64_t BufferStart = 0;
  uint64_t BufferEnd = 0;
  uint64_t LastBlockPos = 0;
  uint64_t BlockPos = 0;
  uint64_t EndPos = 0;
  uint8_t EndSeen = 0;
  uint8_t ExistingFileRule = efRefuse;
  uint8_t FileIsOpen = 0;
  uint8_t Direction = 0;
  void* Line = nullptr;  // the line record of the transfer driver
  uint8_t FileComplete = 0;
  // The size announced by the sender (receiving); 0 when none was announced.
  uint64_t AnnouncedSize = 0;
  bool SizeKnown = false;
  // A file being received is written under PartPath (a work file of the
  // receiver's own, below) and takes its name only when whole; a name that
  // was taken by then is reported here (the name the sender gave) and to the
  // status hook.
  std::string PartPath;
  std::string RenamedFrom;
  // The remote's address as the session knows it ("" when it does not); a
  // work file is taken up again only for the same remote.
  std::string RemoteAddress;
  // A receiver that learns when the sender has heard of a file (ZModem: its
  // next file or its end) keeps a record of each commit until then, so an
  // offer the sender repeats because a line died in between is known as
  // received (see FindReceivedOffer). CommitRecord is the record the sender
  // has not yet shown it heard of.
  bool RememberCommits = false;
  std::string CommitRecord;
  // The CRC-32 of the bytes being committed, when the receiver counted them:
  // the record then tells a repeated offer's bytes from other ones even when
  // the file itself has been tossed or moved since.
  std::optional<uint32_t> CommitCrc;
  // For a packet or bundle of a remote the session proved, the directory of
  // the record of mail received whole (see rcvdmail), set by the accept hook
  // ("" for other files): a copy of one that arrived before is known at its
  // commit and dropped instead of kept again.
  std::string ReceivedMailDir;
  // Set by a commit that found the file received before: the name the remote
  // offered and when the first copy came (FilePath then names the first copy).
  std::string ReceivedBefore;
  int64_t ReceivedBeforeAt = 0;
  // Why the commit could not record the file it kept ("" when it did).
  std::string ReceivedMailError;
};

// Sets the defaults on a fresh record: clears the port's status and abort
// request and takes the expected rate from the port's baud.
uint16_t InitProtocolRec(TProtocolRec& p, TPortRec* port, uint16_t options);

void SetStatusHook(TProtocolRec& p, TStatusHook h);
void SetNextFileHook(TProtocolRec& p, TNextFileHook h);
void SetFileLogHook(TProtocolRec& p, TFileLogHook h);
void SetAcceptHook(TProtocolRec& p, TAcceptHook h);
void SetIdleHook(TProtocolRec& p, TIdleHook h);
void SetSendMask(TProtocolRec& p, const std::string& mask);
void SetReceiveDir(TProtocolRec& p, const std::string& dir);
void SetReceiveName(TProtocolRec& p, const std::string& name);
void SetHandshakeLimits(TProtocolRec& p, int32_t ticks, uint16_t retries);
void SetExistingFileRule(TProtocolRec& p, uint8_t rule);
void SetLineRate(TProtocolRec& p, uint32_t bps);
void AddProtocolOptions(TProtocolRec& p, uint16_t bits);
void RemoveProtocolOptions(TProtocolRec& p, uint16_t bits);
std::string CurrentPathname(const TProtocolRec& p);
std::string CurrentFileName(const TProtocolRec& p);
uint64_t CurrentFileSize(const TProtocolRec& p);
uint64_t BytesDone(const TProtocolRec& p);
uint64_t BytesLeft(const TProtocolRec& p);
uint64_t BlocksDone(const TProtocolRec& p);
int32_t FileTicks(const TProtocolRec& p);
uint64_t ResumeOffset(const TProtocolRec& p);
// Starts the current file's clocks (FileTimer and FileStart): at its start,
// and again where it starts over at an offset (a resume).
void StartFileClock(TProtocolRec& p);
// Takes the time the current file has taken so far into ElapsedCount (ticks)
// and FileSeconds.
void TakeFileElapsed(TProtocolRec& p);
// The current file's throughput in bytes per second: the bytes moved since
// its clock started (those from its start offset on: a resume counts only
// what crossed this time) over FileSeconds; 0 when no time was taken.
uint32_t FileThroughput(const TProtocolRec& p);
uint8_t ProtocolKind(const TProtocolRec& p);
uint16_t CurrentBlockSize(const TProtocolRec& p);
uint32_t EstimateSeconds(const TProtocolRec& p, uint64_t bytes);
void ResetFileCounters(TProtocolRec& p);
void EnterTransfer(TProtocolRec& p);
void LeaveTransfer(TProtocolRec& p);
// CRC-32 (no final inversion) of the first Length bytes of a file (0: all).
uint32_t FileCrc32(TProtocolRec& p, const std::string& name, uint64_t length);
// The same of an open file; false (errno set) when it cannot be read.
bool Crc32OfFd(int fd, uint64_t length, uint32_t& crc);

// ---- status and the line ----------------------------------------------------

uint16_t ProtoStatus(const TProtocolRec& p);
void SetProtoStatus(TProtocolRec& p, uint16_t status);
// Calls the status hook, hiding the in-between header statuses and putting the
// port status back afterwards.
void CallStatusHook(TProtocolRec& p, bool starting, bool ending);
// Calls the status hook when its timer expired or StatusDue was set.
void StatusCheck(TProtocolRec& p);
// True (with 9902 set) when the port's abort test answers true.
bool ProtoAborted(TProtocolRec& p);
// One byte within Ticks: the byte, -1 on time-out, -2 when the transfer was
// aborted (status 9902). Calls the idle hook while it waits.
int ProtoReadByte(TProtocolRec& p, int32_t ticks);
// The byte waiting, taken from the line, or -1 at once when none waits.
int ProtoPeekByte(TProtocolRec& p);
// The byte waiting, left on the line, or -1 at once when none waits.
int ProtoLookByte(TProtocolRec& p);
// Puts back the byte just taken, so that the next read (of this transfer or
// of the next one on the port) gets it again. False when the port keeps no
// input ring or the byte is no longer there.
bool ProtoUnreadByte(TProtocolRec& p, uint8_t c);
// Writes all bytes; false with the port's status when the line failed.
bool ProtoWrite(TProtocolRec& p, const void* buf, size_t len);
bool ProtoWriteByte(TProtocolRec& p, uint8_t b);
// Waits until at most Level bytes wait in the output (false on time-out/abort).
bool ProtoWaitOutput(TProtocolRec& p, uint32_t level, int32_t ticks);
void ProtoPurgeInput(TProtocolRec& p);
void ProtoPurgeOutput(TProtocolRec& p);

// ---- files ------------------------------------------------------------------

bool DefaultNextFile(TProtocolRec& p, std::string& name);
void OpenForSend(TProtocolRec& p);
// The block of Len bytes at BlockPos: a pointer into the file buffer, the
// length cut to the bytes left; true for the last block. The buffer past the
// file's end holds 0x1A.
bool ReadBlock(TProtocolRec& p, const uint8_t*& block, uint32_t& len);
void CloseSend(TProtocolRec& p);
// Opens a file to receive as FilePath: refused (status set) when the rule is
// efRefuse and FilePath exists, else written from 0 into a work file (below).
void OpenForReceive(TProtocolRec& p);

// Work files of received files. They live in a private directory beside the
// target (kWorkDirName, mode 0700), under names the receiver makes up, so no
// name a sender gives can reach or plant one. Each work file "ID.part" has a
// record "ID.rec" of the offer it belongs to: the target's name, the size and
// time the sender announced and the remote's address. Only an offer equal in
// all four takes up what an earlier try left.
constexpr const char* kWorkDirName = ".kzpart";
struct TReceiveOffer {
  std::string target;  // the path the file is to take when whole
  uint64_t size = 0;
  int64_t date = 0;
  std::string remote;
};
// The current offer of a receiving transfer (FilePath, AnnouncedSize,
// FileDate, RemoteAddress).
TReceiveOffer CurrentOffer(const TProtocolRec& p);
// The private directory of the work files of targets in Target's directory.
std::string WorkDirOf(const std::string& target);
// The work file an earlier try left for the offer; "" when there is none.
std::string FindWorkFile(const TReceiveOffer& offer);
// Opens the work file of the current offer for writing. One that an earlier
// try left for the same offer is continued when it is shorter than
// ResumeBelow (Have = its length), else emptied; one that a live transfer
// holds is left alone and a new one made. Work files that waited longer than
// kWorkFileKeepSeconds for their offer to return are given up first. False on
// failure (status set).
constexpr int64_t kWorkFileKeepSeconds = 14 * 24 * 3600;
bool OpenWorkFile(TProtocolRec& p, uint64_t resumeBelow, uint64_t& have);
// What broken receives keep for a resume is bounded in space as well as in
// age: a remote that offers many large files and breaks off each cannot fill
// the disk.
constexpr uint64_t kKeptPartialsPerRemote = uint64_t{1} << 30;  // 1 GiB
constexpr uint64_t kKeptPartialsTotal = uint64_t{4} << 30;      // 4 GiB
struct TGivenUpPartial {
  std::string target;  // the path the file was to take
  uint64_t size = 0;   // what was kept of it
  std::string remote;
  std::string reason;
};
// Gives up, in the private work directories of the receive directories Dirs,
// the work files that waited longer than kWorkFileKeepSeconds; then, oldest
// first, those of each remote beyond PerRemote bytes; then those of all
// beyond Total bytes. A work file a live transfer holds stays (and counts).
// What was given up, in that order. A work directory that is a link,
// another user's or open to every user is left alone, and its problem added
// to Refused.
std::vector<TGivenUpPartial> BoundKeptPartials(const std::vector<std::string>& dirs, uint64_t perRemote,
                                               uint64_t total, std::vector<std::string>* refused = nullptr);
// True on failure (status set).
bool WriteBlock(TProtocolRec& p, const uint8_t* block, uint32_t len);
// Flushes and closes; Complete marks the file received (date set, size taken)
// and gives it its name: FilePath when free (or replaced under efOverwrite),
// else a free name with the same extension; FilePath is then the name taken.
// Without Complete the work file stays for a resume.
void CloseReceive(TProtocolRec& p, bool complete);
// Closes and removes an unfinished work file.
void DropReceive(TProtocolRec& p);

// Records of committed files. With RememberCommits, a commit first writes
// "ID.done" beside its work file: the offer's record, the name the file took,
// its length and, with CommitCrc, the CRC-32 of its bytes. It says "this very offer arrived" until the sender shows it
// heard of it (ForgetCommit); a record older than kCommitRecordSeconds is
// dropped.
constexpr int64_t kCommitRecordSeconds = 4 * 24 * 3600;
struct TReceivedOffer {
  std::string record;  // the record's path
  std::string taken;   // the path the file took
  uint64_t length = 0;
  std::optional<uint32_t> crc;  // when the commit counted its bytes
};
// The record of a commit of this very offer, when one is kept. The file may
// have been moved or tossed since: the record alone answers. A record whose
// work file is still there was written by a commit that never happened.
std::optional<TReceivedOffer> FindReceivedOffer(const TReceiveOffer& offer);
// Removes the record in CommitRecord (the sender heard of that file).
void ForgetCommit(TProtocolRec& p);
// Writes what the buffer holds up to BlockPos; false on failure (status set).
bool FlushReceiveBuffer(TProtocolRec& p);

// ---- names, dates, numbers --------------------------------------------------

// A name from outside reduced to a bare file name: the part after the last
// '/' or '\', without control characters and leading '-'; nullopt when nothing
// safe is left ("", ".", "..").
std::optional<std::string> SafeBareName(const std::string& name);
// Dir + Name when Dir + Name is free, else a free name in Dir with the same
// extension ("$0001234.PKT", then "0001234_1.PKT" ...), its stem shortened
// where the number would make the name longer than a directory takes.
// Creates nothing.
std::string FreeFileName(const std::string& dir, const std::string& name);
// Joins a directory and a name with one '/'.
std::string JoinPath(const std::string& dir, const std::string& name);
// The directory part of a path with its trailing separator ("" when none).
std::string DirPart(const std::string& path);
// The name part of a path (after the last '/' or '\').
std::string NamePart(const std::string& path);
std::string UpperStr(std::string s);

uint32_t OctalToInt(const std::string& s);
std::string IntToOctal(uint32_t v);
// Local-clock seconds since 1970 (the clock taken as it is) of a UTC moment,
// and back; TeLink headers carry these.
int64_t UtcToLocalSeconds(int64_t utc);
int64_t LocalSecondsToUtc(int64_t local);
// Modification time (Unix seconds) of a file, -1 when it cannot be read.
int64_t FileMtime(const std::string& path);
// Size of a file, -1 when it does not exist.
int64_t FileSizeOf(const std::string& path);

// Internal state of the ISAM engine shared by its implementation files.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/isam/filer.h"
#include "platform/files.h"

namespace isam_internal {

constexpr uint32_t kTag = 0x11195851;
constexpr int kMaxItems = 62;
constexpr int kMaxDepth = 8;
constexpr int kLockStepMs = 64;
constexpr int kReadLockMs = 768;
constexpr int kWriteLockMs = 4 * 768;
constexpr uint64_t kRegistrationBase = 0x7FFFFFFF;
constexpr uint64_t kExclusiveOffset = 0x7FFF0001;
constexpr uint64_t kExclusiveLength = 65535;
constexpr size_t kMaxPathLen = 64;
constexpr int kDataHeaderLen = 21;
constexpr int kIndexHeaderLen = 28;
constexpr uint16_t kAreaMark = 2000;
// The area's mark while a committed batch is being written into the files: a
// station that finds it knows the writer died there and replays the journal.
constexpr uint16_t kApplyMark = 2001;
constexpr uint16_t kLogHeaderType = 1000;

// Frame flags of the entry check.
constexpr unsigned kFlagWrites = 0x800;
constexpr unsigned kFlagNeedsWriteLock = 0x100;
constexpr unsigned kFlagReads = 0x200;
constexpr unsigned kFlagIndex = 0x400;

struct Item {
  // The first eight key bytes as a big-endian number, zeros after a shorter
  // key: where two prefixes differ they order the keys as the bytes do, so a
  // search compares one word per item.
  uint64_t pre;
  int32_t ref;
  int32_t page;
  uint8_t len;
  uint8_t key[kIsamMaxKeyLen];
};

inline uint64_t KeyPrefix(const uint8_t* key, int len) {
  uint8_t b[8] = {};
  for (int i = 0; i < len && i < 8; ++i) b[i] = key[i];
  uint64_t v = 0;
  for (uint8_t c : b) v = v << 8 | c;
  return v;
}

struct PathEntry {
  int32_t page;
  int item;
};

struct KeyInfo {
  // both
  int32_t freeHead = -1, freeCount = 0, allocated = 0;
  bool dirty = false, written = false;
  // data file
  int32_t recLen = 0;
  // index
  int32_t keys = 0, pageSize = 0, root = 0;
  int ipp = kMaxItems;
  uint16_t ippRaw = kMaxItems;
  uint8_t dups = 0, reserved = 0;
  int keyLen = 0;
  int64_t section = 0;
  bool seqAccess = true;
  bool curValid = false;
  int depth = 0;
  PathEntry path[kMaxDepth]{};
  // The page cache's buffer of each page of this index (nullptr: not cached),
  // by page number: a lookup is one load.
  std::vector<struct PageBuf*> cached;
};

// The batch journal of a writable shared fileblock (<name>.JNL). A batch's
// changes stay in memory (changed pages in the cache, records and evicted
// pages here) until the unlock, which appends them to the journal, flushes it
// once and only then writes them into the files; the files are flushed and the
// journal emptied every few megabytes. A batch is thus either whole in the
// files or absent after a kill or a power loss, and one device flush commits it.
struct JournalUnit {
  std::vector<uint8_t> bytes;  // empty while the unit lies in the journal
  int64_t at = -1;             // payload offset in the journal when spilled
  uint32_t len = 0;
};

// Which file a journal belongs to.
struct FileId {
  uint64_t dev = 0, ino = 0, birth = 0;
  bool operator==(const FileId&) const = default;
};

struct Journal {
  plat::File f;
  std::string path;
  bool on = false;
  FileId datId, ixId;
  // Whole records (data file) and whole pages (index file) the batch changed,
  // by file offset.
  std::unordered_map<int64_t, JournalUnit> dat, ix;
  // Page sets the batch added to the index file (offset, length): zeros that
  // a power loss may take back, journaled before the pages in them.
  std::vector<std::pair<int64_t, uint32_t>> grown;
  size_t heldBytes = 0;  // bytes of units held in memory
  // Where this batch's spilled frames begin (-1: none spilled yet) and end.
  int64_t batchStart = -1, spillEnd = 0;
  uint32_t salt = 0;
  uint64_t seq = 0;  // of the header read at the batch's start
  uint32_t spilledFrames = 0;
};

struct NetInfo {
  bool writeLocked = false, readLocked = false, tempLock = false, noLock = false;
  bool refreshAll = false, rewritePending = false;
  int64_t areaSize = 0;
  uint16_t slotSize = 1, station = 0, stations = 0;
};

}  // namespace isam_internal

struct TIsamFileBlock {
  uint32_t tag = 0;
  plat::File dat, ix, dia;
  std::string datPath, ixPath, diaPath;
  int numKeys = 0;
  int64_t setSize = 0;
  int32_t pageSets = 0;
  std::vector<isam_internal::KeyInfo> ki;
  bool modified = false, readOnly = false, saveMode = false, allReadOnly = false;
  bool netInEffect = false;
  std::unique_ptr<isam_internal::NetInfo> net;
  TIsamFileBlock* next = nullptr;
  // Save mode: the log of the operation under way.
  struct SaveOp {
    bool active = false;
    bool flushed = true;             // the log on disk holds every image appended
    int64_t logEnd = 1;              // next append offset in the dialog file
    std::vector<std::pair<int, int32_t>> pages;  // (index, page) logged
    uint32_t headers = 0;            // bit k: header k logged
  } sop;
  isam_internal::Journal jnl;
};

namespace isam_internal {

struct PageBuf {
  TIsamFileBlock* owner = nullptr;
  int index = 0;
  int32_t page = 0;
  bool dirty = false;
  int pins = 0;
  // Set by each use; the eviction sweep clears it and passes a buffer over
  // once, so it takes one that was not used for a whole round (a clock
  // standing in for the use order: a hit writes only its own buffer).
  bool used = false;
  PageBuf* nextFree = nullptr;  // the free list
  bool listedFree = false;
  int count = 0;
  int32_t lower = 0;
  Item it[kMaxItems + 2];  // items 1..count
};

// The page cache grows on demand up to its limit, so a program that reads
// small databases never holds more buffers than their pages. A deque keeps
// every buffer in place while more are added (pinned handles point at them).
struct Engine {
  std::mutex mu;
  bool started = false;
  uint8_t netMode = 0;
  bool singleUser = true;
  std::deque<PageBuf> bufs;
  size_t bufLimit = 0;
  size_t hand = 0;  // the eviction sweep's next buffer
  PageBuf* freeList = nullptr;
  TIsamFileBlock* openList = nullptr;
  std::string callTrail;
  int32_t closeError = 0;
  std::mt19937 rng;
  bool seeded = false;
};

Engine& E();

// Status.
void SetErr(int32_t code);
// SetErr with what the engine found (IsamErrorReason).
void SetErrBecause(int32_t code, std::string reason);
void SetOsErr(uint32_t winErr, int32_t fallback);

// File primitives (set the status on failure).
bool FRead(plat::File& f, int64_t off, void* buf, size_t n);
bool FWrite(plat::File& f, int64_t off, const void* buf, size_t n);
// Flushes F's data to the device; false with the engine's error 10140 set.
bool SyncChecked(plat::File& f);

// Pinned page handle: a pinned buffer is never evicted.
class Pg {
 public:
  Pg() = default;
  explicit Pg(PageBuf* b) : b_(b) {
    if (b_) ++b_->pins;
  }
  Pg(const Pg&) = delete;
  Pg& operator=(const Pg&) = delete;
  Pg(Pg&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  Pg& operator=(Pg&& o) noexcept {
    Release();
    b_ = o.b_;
    o.b_ = nullptr;
    return *this;
  }
  ~Pg() { Release(); }
  void Release() {
    if (b_) --b_->pins;
    b_ = nullptr;
  }
  PageBuf* operator->() const { return b_; }
  PageBuf* get() const { return b_; }
  explicit operator bool() const { return b_ != nullptr; }

 private:
  PageBuf* b_ = nullptr;
};

Pg GetPage(TIsamFileBlock* fb, int k, int32_t page);
Pg NewPage(TIsamFileBlock* fb, int k, int32_t page);
void MarkDirty(PageBuf* b);
void ReleasePageBuf(TIsamFileBlock* fb, int k, int32_t page);
void DropPages(TIsamFileBlock* fb, int k);  // k < 0: every index
bool WriteBackPages(TIsamFileBlock* fb);
int64_t PageOffset(TIsamFileBlock* fb, int k, int32_t page);
// The page in its file layout at p (room for the page size); returns the
// bytes that carry its items (the rest is zero on disk).
size_t PageImage(const PageBuf* b, uint8_t* p);

// Headers.
bool ReadDataHeader(TIsamFileBlock* fb);
void DataHeaderImage(TIsamFileBlock* fb, uint8_t inUse, uint8_t* h);  // kDataHeaderLen bytes
void IndexHeaderImage(TIsamFileBlock* fb, int k, uint8_t* h);         // kIndexHeaderLen bytes
bool WriteDataHeader(TIsamFileBlock* fb, uint8_t inUse);
bool ReadIndexHeader(TIsamFileBlock* fb, int k);
bool WriteIndexHeader(TIsamFileBlock* fb, int k);
bool MarkModified(TIsamFileBlock* fb);
// Writes the in-use mark back to 0 once every changed page and header is on
// the device (the mark is the only sign of an unfinished change after a
// machine crash).
bool ClearInUseMark(TIsamFileBlock* fb);

// Header counts that a file of the given size cannot hold (a damaged or
// foreign header): the reason, or "" when they fit. Checked at open so that no
// count sends the engine past the file's end or into work without bound.
std::string DataHeaderFault(int32_t freeHead, int32_t freeCount, int32_t allocated, int32_t recLen, int64_t fileSize);
std::string IndexHeaderFault(int32_t freeHead, int32_t freeCount, int32_t allocated, int32_t root, int32_t keys,
                             int64_t setSize, int64_t fileSize);

// Save mode. Touch logs a page before its first change in an operation and
// marks it dirty; LogHeader does the same for a header (link: the free-list
// link of an entry the change takes from a free list, else -2).
bool Touch(PageBuf* b);
bool HeaderLogged(TIsamFileBlock* fb, int k);
bool LogHeader(TIsamFileBlock* fb, int k, int32_t link);
void NoteNewPage(TIsamFileBlock* fb, int k, int32_t page);
bool SaveOpBegin(TIsamFileBlock* fb);
// Ends the operation: on success everything is written and the log cut back;
// on failure the log is replayed and rollbackErr reported.
void SaveOpEnd(TIsamFileBlock* fb, int32_t rollbackErr);
// RAII form of the two.
class SaveScope {
 public:
  SaveScope(TIsamFileBlock* fb, int32_t rollbackErr) : fb_(fb), err_(rollbackErr) { ok_ = SaveOpBegin(fb); }
  ~SaveScope() { SaveOpEnd(fb_, err_); }
  bool ok() const { return ok_; }

 private:
  TIsamFileBlock* fb_;
  int32_t err_;
  bool ok_;
};

// Batch journal (filer_jnl.cpp).
std::string JournalPathOf(const std::string& datPath);
// Opens (creates) the journal of a writable shared fileblock.
bool JournalAttach(TIsamFileBlock* fb);
// True while the fileblock's changes go to its batch instead of its files.
inline bool Batching(const TIsamFileBlock* fb) { return fb->jnl.on && fb->net && fb->net->writeLocked; }
// Record and page reads and writes: through the batch while one runs.
// Records are whole units at ref x record length; pages at PageOffset.
bool DataRead(TIsamFileBlock* fb, int32_t ref, int within, void* buf, size_t n);
bool DataWrite(TIsamFileBlock* fb, int32_t ref, int within, const void* buf, size_t n);
// fromBatch (may be null) tells that the page came from the batch's memory.
bool IndexRead(TIsamFileBlock* fb, int k, int32_t page, int within, void* buf, size_t n, bool* fromBatch);
bool IndexWrite(TIsamFileBlock* fb, int k, int32_t page, int within, const void* buf, size_t n);
// Moves the batch's held units into the journal when they grow large.
bool JournalSpillIfLarge(TIsamFileBlock* fb);
// Commits the batch: journal, one flush, then the files (at unlock).
bool JournalCommit(TIsamFileBlock* fb);
// Drops what the batch holds in memory (a fileblock closed without commit).
void JournalDiscard(TIsamFileBlock* fb);
// Flushes the files and empties the journal; the caller holds the write lock.
bool JournalCheckpoint(TIsamFileBlock* fb);
// True when the journal holds batches since its last checkpoint.
bool JournalHoldsBatches(TIsamFileBlock* fb);
// Writes the committed batches of the journal at jnlPath into the files and
// empties it, with handles of its own (so read-only openers can recover too).
// The caller keeps every other station away. replayed: batches written back.
bool RecoverJournal(const TIsamPaths& paths, int& replayed);
// True when the journal at path holds at least one frame of its generation.
bool JournalNeedsRecovery(const std::string& jnlPath);
// Tests: the held bytes at which a batch moves into the journal and the
// journal size that empties it (0: the defaults, 4 MiB each).
void JournalSetLimits(size_t spillBytes, int64_t checkpointBytes);

// Network.
bool LockPrim(TIsamFileBlock* fb, uint64_t off, uint64_t len, int totalMs);
bool UnlockPrim(TIsamFileBlock* fb, uint64_t off, uint64_t len);
// Whether another handle holds any of the bytes, asked without taking them:
// a look that took them for a moment would refuse a station its registration
// meanwhile. A question that fails answers true.
bool HeldElsewherePrim(TIsamFileBlock* fb, uint64_t off, uint64_t len);
bool TakeTempReadLock(TIsamFileBlock* fb);
bool ReleaseTempReadLock(TIsamFileBlock* fb);
bool ReleaseWriteLock(TIsamFileBlock* fb);  // write back, publish, unlock
bool ReplaySaveLog(TIsamFileBlock* fb);

// Call frame: holds the engine mutex for one public call.
class Frame {
 public:
  Frame(TIsamFileBlock* fb, unsigned flags);
  ~Frame();
  bool ok() const { return ok_; }
  // The fileblock was freed by the call: the exit step must not touch it.
  void Forget() { fb_ = kIsamNoFileBlock; }

 private:
  std::unique_lock<std::mutex> lk_;
  std::unique_lock<std::mutex>* prev_;
  TIsamFileBlock* fb_;
  bool ok_ = false;
};

extern thread_local std::unique_lock<std::mutex>* t_frameLock;
extern thread_local int t_lockTries;

inline void Put32(uint8_t* p, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}
inline int32_t Get32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace isam_internal

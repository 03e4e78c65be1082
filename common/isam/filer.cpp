// ISAM engine: engine state, call frame, page cache, files and fileblocks.
#include "common/isam/filer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "common/isam/btferror.h"
#include "common/isam/filer_impl.h"
#include "common/isam/isamio.h"
#include "platform/clock.h"
#include "platform/errors.h"

// The outcome of the last call is kept per thread, so a failure in one thread does not disturb
// another that is testing its own result. Read it before the next engine call on the same thread,
// because each Frame resets it.
constinit thread_local bool IsamOK = true;
constinit thread_local int32_t IsamError = 0;
constinit thread_local uint32_t IsamOsError = 0;

namespace {
// A string needs construction at run time, so it sits inside a function and is built when a thread
// first asks for it.
std::string& ReasonSlot() {
  thread_local std::string reason;
  return reason;
}
}  // namespace

// The reference points at the thread's own slot, which the next Frame clears; copy the text to
// keep it longer.
const std::string& IsamErrorReason() { return ReasonSlot(); }

namespace isam_internal {

// Points at the lock of the frame now running on this thread, or is null outside a call. Frame
// saves the earlier value and puts it back.
thread_local std::unique_lock<std::mutex>* t_frameLock = nullptr;
thread_local int t_lockTries = 0;

// The engine state shared by all threads, guarded by its member mu. It is created on first use.
Engine& E() {
  static Engine* e = new Engine;  // never destroyed: fileblocks may be closed at exit
  return *e;
}

// Sets the pair together so that IsamOK and IsamError cannot disagree. It leaves IsamOsError and
// the reason text as they are.
void SetErr(int32_t code) {
  IsamOK = code == 0;
  IsamError = code;
}

// The number is what callers test; the reason adds the details, such as which header field is out
// of range.
void SetErrBecause(int32_t code, std::string reason) {
  SetErr(code);
  ReasonSlot() = std::move(reason);
}

// Keeps the raw system error in IsamOsError and reports an engine number: 9904 for a bad handle,
// otherwise the caller's fallback.
void SetOsErr(uint32_t winErr, int32_t fallback) {
  IsamOsError = winErr;
  SetErr(winErr == plat::ERROR_INVALID_HANDLE ? 9904 : fallback);
}

// A failed read with a system error becomes 10140 or 9904; one without a system error becomes
// 10070. On false the error state is already set, so callers just return.
bool FRead(plat::File& f, int64_t off, void* buf, size_t n) {
  uint32_t err = 0;
  if (isamio::ReadAt(f, off, buf, n, err)) return true;
  if (err != 0)
    SetOsErr(err, 10140);
  else
    SetErr(10070);
  return false;
}

// Mirrors FRead, with 10075 for a write that fails without a system error.
bool FWrite(plat::File& f, int64_t off, const void* buf, size_t n) {
  uint32_t err = 0;
  if (isamio::WriteAt(f, off, buf, n, err)) return true;
  if (err != 0)
    SetOsErr(err, 10140);
  else
    SetErr(10075);
  return false;
}

// ---------------------------------------------------------------- page cache

int64_t PageOffset(TIsamFileBlock* fb, int k, int32_t page) {
  // The index file is a row of page sets, each holding one page per key. With a set size of 3000
  // and a key section at 1000, page 2 starts at 2 * 3000 + 1000 = 7000. The product is taken in 64
  // bits so that large files do not overflow.
  return static_cast<int64_t>(page) * fb->setSize + fb->ki[k].section;
}

// Lays a page out as on disk: count in two bytes, lower in four, then the items, each with a fixed
// stride of keyLen + 9. Returns the bytes covered: three items with a key length of 10 take 6 + 3
// * 19 = 63. Item numbers start at 1, and the buffer must have room for them all.
size_t PageImage(const PageBuf* b, uint8_t* p) {
  const KeyInfo& x = b->owner->ki[static_cast<size_t>(b->index)];
  Put16(p, static_cast<uint16_t>(b->count));
  Put32(p + 2, b->lower);
  const int stride = x.keyLen + 9;
  for (int i = 1; i <= b->count; ++i) {
    uint8_t* q = p + 6 + (i - 1) * stride;
    const Item& it = b->it[i];
    Put32(q, it.ref);
    Put32(q + 4, it.page);
    q[8] = it.len;
    // Only the used part of the key is copied; the rest of its field keeps what the caller's
    // buffer held, which is why WritePageBuf clears the buffer first.
    std::memcpy(q + 9, it.key, it.len);
  }
  return 6 + static_cast<size_t>(b->count) * static_cast<size_t>(stride);
}

namespace {

// A scratch page per thread, reused so that page reads and writes need no new allocation each
// time. Its content does not outlast the next page read or write.
thread_local std::vector<uint8_t> t_pageBytes;

// Writes the whole page, unused tail included. The dirty mark goes only after success, so a failed
// page can be written again.
bool WritePageBuf(PageBuf* b) {
  TIsamFileBlock* fb = b->owner;
  const KeyInfo& x = fb->ki[b->index];
  t_pageBytes.assign(static_cast<size_t>(x.pageSize), 0);
  PageImage(b, t_pageBytes.data());
  if (!IndexWrite(fb, b->index, b->page, 0, t_pageBytes.data(), t_pageBytes.size())) return false;
  b->dirty = false;
  return true;
}

// Fills b from disk but does not enter it in the cache: that is Claim's job once this succeeds.
// After a failure b may be half filled and must not be used as a page.
bool ReadPageBuf(PageBuf* b, TIsamFileBlock* fb, int k, int32_t page, bool& fromBatch) {
  const KeyInfo& x = fb->ki[k];
  t_pageBytes.resize(static_cast<size_t>(x.pageSize));
  uint8_t* p = t_pageBytes.data();
  if (!IndexRead(fb, k, page, 0, p, t_pageBytes.size(), &fromBatch)) return false;
  int count = Get16(p);
  // The count comes from the file and bounds the loop over b->it, so it is checked before an item
  // is read.
  if (count > x.ipp) {
    SetErr(10170);
    return false;
  }
  b->count = count;
  b->lower = Get32(p + 2);
  const int stride = x.keyLen + 9;
  for (int i = 1; i <= count; ++i) {
    const uint8_t* q = p + 6 + (i - 1) * stride;
    Item& it = b->it[i];
    it.ref = Get32(q);
    it.page = Get32(q + 4);
    it.len = q[8];
    // A length beyond keyLen would make the copy below read into the next item, so it is refused
    // as a damaged fileblock.
    if (it.len > x.keyLen) {
      SetErr(10170);
      return false;
    }
    std::memcpy(it.key, q + 9, it.len);
    // The prefix is not stored in the file and has to be rebuilt from the key on each load.
    it.pre = KeyPrefix(it.key, it.len);
  }
  return true;
}

// The cache entry for a page, found by direct index. The table grows to at least double: with 8
// entries, asking for page 8 makes it max(9, 16) = 16. The reference holds only until the table
// grows again, and page must not be negative.
PageBuf*& Slot(TIsamFileBlock* fb, int k, int32_t page) {
  std::vector<PageBuf*>& v = fb->ki[static_cast<size_t>(k)].cached;
  if (static_cast<size_t>(page) >= v.size()) v.resize(std::max<size_t>(static_cast<size_t>(page) + 1, v.size() * 2), nullptr);
  return v[static_cast<size_t>(page)];
}

// Discards the page without writing it, so changes still marked dirty are lost. The buffer must
// have an owner, since its cache entry is cleared through it.
void Free(PageBuf* b) {
  Engine& e = E();
  Slot(b->owner, b->index, b->page) = nullptr;
  b->owner = nullptr;
  b->dirty = false;
  b->used = false;
  b->nextFree = e.freeList;
  b->listedFree = true;
  e.freeList = b;
}

// A buffer for a new owner: a free one first, then a new one while the cache
// is below its limit, else an unpinned one not used since the sweep last
// passed it.
PageBuf* TakeBuffer() {
  Engine& e = E();
  // A buffer given up while still pinned (a page dropped under a running
  // call) leaves the list here and is taken by the sweep once unpinned.
  while (PageBuf* b = e.freeList) {
    // Unlinked before the pin test, so a pinned buffer leaves the list as well and the loop moves
    // on to the next.
    e.freeList = b->nextFree;
    b->nextFree = nullptr;
    b->listedFree = false;
    if (b->pins == 0) return b;
  }
  if (e.bufs.size() < e.bufLimit) return &e.bufs.emplace_back();
  // Two rounds find a buffer unless all are pinned.
  PageBuf* best = nullptr;
  const size_t n = e.bufs.size();
  // The first round may do no more than clear the used marks; the second then finds one of those
  // buffers. The hand stays where it stopped, so the next search goes on from there and does not
  // wear out the same buffers.
  for (size_t step = 0; step < 2 * n && !best; ++step) {
    PageBuf& b = e.bufs[e.hand];
    e.hand = (e.hand + 1) % n;
    if (b.pins > 0) continue;
    if (!b.owner) {
      // A buffer still on the free list is passed over, because taking it here would let the list
      // hand it out a second time.
      if (!b.listedFree) best = &b;
      continue;
    }
    if (b.used)
      b.used = false;
    else
      best = &b;
  }
  if (!best) {
    SetErr(10000);
    return nullptr;
  }
  if (!best->owner) return best;
  // A logged page may reach its file only after the log is on disk.
  TIsamFileBlock* o = best->owner;
  // If the page went out first and the machine stopped, the file would hold a change with no
  // record of the old content to roll it back. The flushed mark spares further evictions the flush
  // until SaveAppend adds to the log.
  if (best->dirty && o->saveMode && o->sop.active && !o->sop.flushed) {
    uint32_t err = o->dia.Flush();
    if (err != 0) {
      SetOsErr(err, 10140);
      return nullptr;
    }
    o->sop.flushed = true;
  }
  // A failed write leaves the page cached and dirty under its owner, so nothing is lost by giving
  // up here.
  if (best->dirty && !WritePageBuf(best)) return nullptr;
  Slot(best->owner, best->index, best->page) = nullptr;
  best->owner = nullptr;
  return best;
}

// Finding a page also marks it used, which gives it one more pass of the sweep in TakeBuffer.
PageBuf* Lookup(TIsamFileBlock* fb, int k, int32_t page) {
  const std::vector<PageBuf*>& v = fb->ki[static_cast<size_t>(k)].cached;
  if (page < 0 || static_cast<size_t>(page) >= v.size()) return nullptr;
  PageBuf* b = v[static_cast<size_t>(page)];
  if (b) b->used = true;
  return b;
}

// Enters the buffer in the cache. TakeBuffer has already cut its ties to an earlier page.
void Claim(PageBuf* b, TIsamFileBlock* fb, int k, int32_t page) {
  b->owner = fb;
  b->index = k;
  b->page = page;
  b->dirty = false;
  b->used = true;
  Slot(fb, k, page) = b;
}

}  // namespace

// Returns a handle to the page, from the cache or read from the file, or an empty one with the
// error set. Numbering starts at 1 because set 0 of the index file holds the headers.
Pg GetPage(TIsamFileBlock* fb, int k, int32_t page) {
  const KeyInfo& x = fb->ki[k];
  if (page < 1 || page > x.allocated) {
    SetErr(10170);
    return Pg();
  }
  if (PageBuf* b = Lookup(fb, k, page)) return Pg(b);
  PageBuf* b = TakeBuffer();
  if (!b) return Pg();
  bool fromBatch = false;
  if (!ReadPageBuf(b, fb, k, page, fromBatch)) {
    // The unclaimed buffer goes back on the free list; without this it would be out of use until
    // the sweep came upon it.
    b->nextFree = E().freeList;
    b->listedFree = true;
    E().freeList = b;
    return Pg();
  }
  Claim(b, fb, k, page);
  // A page the batch changed and the cache gave up is the batch's again.
  b->dirty = fromBatch;
  return Pg(b);
}

// Gives an empty page without reading the file. A copy already cached is reused, so a page number
// never has two buffers.
Pg NewPage(TIsamFileBlock* fb, int k, int32_t page) {
  PageBuf* b = Lookup(fb, k, page);
  if (!b) {
    b = TakeBuffer();
    if (!b) return Pg();
    Claim(b, fb, k, page);
  }
  b->count = 0;
  b->lower = 0;
  b->dirty = true;
  // Tells save mode that the page has no earlier content to log.
  NoteNewPage(fb, k, page);
  return Pg(b);
}

// Marks the page for writing but logs nothing; Touch is the variant that first saves the old
// content in save mode.
void MarkDirty(PageBuf* b) { b->dirty = true; }

// Gives up the cached copy, if there is one, with its unwritten changes. The bounds are tested
// first so that asking does not grow the table as Slot would.
void ReleasePageBuf(TIsamFileBlock* fb, int k, int32_t page) {
  if (PageBuf* b = page >= 0 && static_cast<size_t>(page) < fb->ki[static_cast<size_t>(k)].cached.size()
                       ? fb->ki[static_cast<size_t>(k)].cached[static_cast<size_t>(page)]
                       : nullptr)
    Free(b);
}

// A negative k drops the pages of all indexes of fb. Nothing is written back, so a caller that
// wants the changes must call WriteBackPages first.
void DropPages(TIsamFileBlock* fb, int k) {
  Engine& e = E();
  for (PageBuf& b : e.bufs)
    if (b.owner == fb && (k < 0 || b.index == k)) Free(&b);
}

// The pages stay cached and lose their dirty mark one by one. After a failure the pages not yet
// reached are still dirty, so a later call can go on with them.
bool WriteBackPages(TIsamFileBlock* fb) {
  // In page order, so the index file is written front to back.
  std::vector<PageBuf*> dirty;
  for (PageBuf& b : E().bufs)
    if (b.owner == fb && b.dirty) dirty.push_back(&b);
  std::sort(dirty.begin(), dirty.end(), [fb](PageBuf* a, PageBuf* b) {
    return PageOffset(fb, a->index, a->page) < PageOffset(fb, b->index, b->page);
  });
  for (PageBuf* b : dirty)
    if (!WritePageBuf(b)) return false;
  return true;
}

// ---------------------------------------------------------------- headers

bool ReadDataHeader(TIsamFileBlock* fb) {
  // The counts are taken as they stand here; IsamOpenFileBlock checks them with DataHeaderFault
  // before it uses the file.
  uint8_t h[kDataHeaderLen];
  if (!FRead(fb->dat, 0, h, sizeof h)) return false;
  KeyInfo& d = fb->ki[0];
  d.freeHead = Get32(h);
  d.freeCount = Get32(h + 4);
  d.allocated = Get32(h + 8);
  d.recLen = Get32(h + 12);
  d.dirty = false;
  return true;
}

// Byte 20 is the in-use mark that MarkModified sets on its own; it is a parameter so that a header
// write does not clear it by accident.
void DataHeaderImage(TIsamFileBlock* fb, uint8_t inUse, uint8_t* h) {
  const KeyInfo& d = fb->ki[0];
  Put32(h, d.freeHead);
  Put32(h + 4, d.freeCount);
  Put32(h + 8, d.allocated);
  Put32(h + 12, d.recLen);
  Put32(h + 16, fb->numKeys);
  h[20] = inUse;
}

bool WriteDataHeader(TIsamFileBlock* fb, uint8_t inUse) {
  uint8_t h[kDataHeaderLen];
  DataHeaderImage(fb, inUse, h);
  if (!FWrite(fb->dat, 0, h, sizeof h)) return false;
  fb->ki[0].dirty = false;
  fb->ki[0].written = true;
  return true;
}

// Reads only the fields that change as the index is used. Page size, duplicate flag and items per
// page come from ReadIndexShape, which also sets x.section, needed here.
bool ReadIndexHeader(TIsamFileBlock* fb, int k) {
  uint8_t h[kIndexHeaderLen];
  KeyInfo& x = fb->ki[k];
  if (!FRead(fb->ix, x.section, h, sizeof h)) return false;
  x.freeHead = Get32(h);
  x.freeCount = Get32(h + 4);
  x.allocated = Get32(h + 8);
  x.root = Get32(h + 16);
  x.keys = Get32(h + 22);
  x.dirty = false;
  return true;
}

// The offsets must match ReadIndexHeader and ReadIndexShape. The stored items-per-page value is
// written back raw, so a 0 in the file stays 0 even though it is used as kMaxItems.
void IndexHeaderImage(TIsamFileBlock* fb, int k, uint8_t* h) {
  const KeyInfo& x = fb->ki[static_cast<size_t>(k)];
  Put32(h, x.freeHead);
  Put32(h + 4, x.freeCount);
  Put32(h + 8, x.allocated);
  Put32(h + 12, x.pageSize);
  Put32(h + 16, x.root);
  h[20] = x.dups;
  h[21] = x.reserved;
  Put32(h + 22, x.keys);
  Put16(h + 26, x.ippRaw);
}

bool WriteIndexHeader(TIsamFileBlock* fb, int k) {
  uint8_t h[kIndexHeaderLen];
  KeyInfo& x = fb->ki[k];
  IndexHeaderImage(fb, k, h);
  if (!FWrite(fb->ix, x.section, h, sizeof h)) return false;
  x.dirty = false;
  x.written = true;
  return true;
}

bool SyncChecked(plat::File& f) {
  uint32_t err = 0;
  if (isamio::SyncData(f, err)) return true;
  SetOsErr(err, 10140);
  return false;
}

// Call before the first change reaches the files. The flag is set only after the mark is written
// and synced, so a failed attempt is made again on the next call.
bool MarkModified(TIsamFileBlock* fb) {
  if (fb->modified) return true;
  // A journaled fileblock touches its files only after a batch's commit is on
  // the device: no mark is needed for it.
  if (!fb->saveMode && !fb->jnl.on) {
    // The mark reaches the device before any change does, so a machine crash
    // in the middle of the batch leaves a file that refuses to open.
    const uint8_t one = 1;
    if (!FWrite(fb->dat, 20, &one, 1) || !SyncChecked(fb->dat)) return false;
  }
  fb->modified = true;
  return true;
}

// Both files are synced before the mark is cleared. In the other order a machine stop could leave
// a file that looks properly closed but lacks some of its changes.
bool ClearInUseMark(TIsamFileBlock* fb) {
  if (fb->ix.IsOpen() && !SyncChecked(fb->ix)) return false;
  if (!SyncChecked(fb->dat)) return false;
  const uint8_t zero = 0;
  return FWrite(fb->dat, 20, &zero, 1);
}

// Returns the first contradiction between the header and the file size, or an empty string. The
// record length is tested first because the slot count divides by it.
std::string DataHeaderFault(int32_t freeHead, int32_t freeCount, int32_t allocated, int32_t recLen, int64_t fileSize) {
  if (recLen < kDataHeaderLen) return "record length " + std::to_string(recLen) + " is below " + std::to_string(kDataHeaderLen);
  if (recLen > fileSize)
    return "record length " + std::to_string(recLen) + " is longer than the file (" + std::to_string(fileSize) + " bytes)";
  // Slot 0 holds the header, so 1000 bytes with records of 100 hold 10 - 1 = 9 records. A partial
  // record at the end is rounded away.
  const int64_t slots = fileSize / recLen - 1;
  if (allocated < 0 || allocated > slots)
    return "header counts " + std::to_string(allocated) + " records, the file holds " + std::to_string(slots);
  if (freeCount < 0 || freeCount > allocated)
    return "header counts " + std::to_string(freeCount) + " free records of " + std::to_string(allocated);
  // -1 ends the free list, so it is allowed along with the numbers of existing records.
  if (freeHead != -1 && (freeHead < 1 || freeHead > allocated))
    return "first free record " + std::to_string(freeHead) + " is out of range";
  return "";
}

// The same kind of check for one index. Four pages with a set size of 1000 need (4 + 1) * 1000 =
// 5000 bytes, the extra set being the one that holds the headers.
std::string IndexHeaderFault(int32_t freeHead, int32_t freeCount, int32_t allocated, int32_t root, int32_t keys,
                             int64_t setSize, int64_t fileSize) {
  // A page set is added to the file whole when its first page is taken.
  if (allocated < 0 || (static_cast<int64_t>(allocated) + 1) * setSize > fileSize)
    return "header counts " + std::to_string(allocated) + " pages, the file holds " +
           std::to_string(setSize > 0 ? fileSize / setSize - 1 : 0);
  if (freeCount < 0 || freeCount > allocated)
    return "header counts " + std::to_string(freeCount) + " free pages of " + std::to_string(allocated);
  if (freeHead != -1 && (freeHead < 1 || freeHead > allocated))
    return "first free page " + std::to_string(freeHead) + " is out of range";
  // Root 0 is accepted: it is what a newly made index has, with no pages allocated.
  if (root < 0 || root > allocated) return "root page " + std::to_string(root) + " is out of range";
  if (keys < 0 || static_cast<int64_t>(keys) > static_cast<int64_t>(allocated) * kMaxItems)
    return "header counts " + std::to_string(keys) + " keys in " + std::to_string(allocated) + " pages";
  return "";
}

// ---------------------------------------------------------------- call frame

namespace {

// Compares addresses without reading through fb, so it can be asked about a handle that was closed
// long ago.
bool OnOpenList(TIsamFileBlock* fb) {
  for (TIsamFileBlock* p = E().openList; p; p = p->next)
    if (p == fb) return true;
  return false;
}

}  // namespace

// Opens an engine call: takes the engine mutex for the life of the frame, clears the thread's
// error state and checks that the call is allowed. ok_ is set only where the checks succeed; on a
// refusal IsamError tells why, and the caller must test ok() before it touches the fileblock.
Frame::Frame(TIsamFileBlock* fb, unsigned flags) : lk_(E().mu), prev_(t_frameLock), fb_(fb) {
  t_frameLock = &lk_;
  IsamOK = true;
  IsamError = 0;
  IsamOsError = 0;
  ReasonSlot().clear();
  Engine& e = E();
  if (!e.started) {
    SetErr(10455);
    return;
  }
  if (fb == nullptr) {
    SetErr(10445);
    return;
  }
  // Calls that work without a fileblock need only a started engine, so the remaining checks are
  // skipped.
  if (fb == kIsamNoFileBlock) {
    ok_ = true;
    return;
  }
  // The list is searched first, so the tag is read only from a fileblock that still exists.
  if (!OnOpenList(fb) || fb->tag != kTag) {
    SetErr(10445);
    return;
  }
  if ((flags & kFlagWrites) && fb->readOnly) {
    SetErr(10065);
    return;
  }
  if ((flags & kFlagNeedsWriteLock) && fb->net && !fb->net->writeLocked) {
    SetErr(10398);
    return;
  }
  if (flags & kFlagIndex) {
    // The low byte of the flags carries the index number, which starts at 1 because entry 0 of ki
    // describes the data file.
    int k = static_cast<int>(flags & 0xFF);
    if (k == 0 || k > fb->numKeys) {
      SetErr(10164);
      return;
    }
  }
  if (fb->net) {
    fb->net->tempLock = false;
    // A read on a shared fileblock without a lock of its own gets one for this call; tempLock
    // tells the destructor to give it back.
    if ((flags & kFlagReads) && !fb->net->writeLocked && !fb->net->readLocked && !fb->net->noLock) {
      if (!TakeTempReadLock(fb)) {
        if (IsamError == 10140) SetErr(10399);
        return;
      }
      fb->net->tempLock = true;
    }
  }
  ok_ = true;
}

Frame::~Frame() {
  Engine& e = E();
  // After 10445 the handle may point to freed memory, so it must not be looked into.
  if (e.started && IsamError != 10445 && fb_ != kIsamNoFileBlock && fb_ != nullptr) {
    if (IsamError == 10140 && (fb_->readOnly || fb_->net)) SetErr(10397);
    if (fb_->net && fb_->net->tempLock) {
      fb_->net->tempLock = false;
      // Giving the lock back can overwrite the error state, so the call's own result is saved and
      // restored. If the release fails, 10341 replaces it.
      int32_t keep = IsamError;
      uint32_t keepOs = IsamOsError;
      if (!ReleaseTempReadLock(fb_)) {
        SetErr(10341);
      } else {
        SetErr(keep);
        IsamOsError = keepOs;
      }
    }
  }
  // The mutex is a member and is released after this body, so the steps above still run under it.
  t_frameLock = prev_;
}

}  // namespace isam_internal

using namespace isam_internal;

// ---------------------------------------------------------------- engine

uint32_t BTInitIsam(uint8_t netMode, int32_t pageMemory) {
  // Chooses the size of the page cache and marks the engine started. Returns the number of
  // buffers, or 0 when it is already started or the mode is not valid.
  Frame f(kIsamNoFileBlock, 0);
  Engine& e = E();
  // The frame refuses calls before the start; this one is the start.
  SetErr(0);
  if (e.started) {
    SetErr(10450);
    return 0;
  }
  if (netMode != kIsamNetModeSingle && netMode != kIsamNetModeNetwork) {
    SetErr(10310);
    return 0;
  }
  if (pageMemory < 0) pageMemory = 0;
  size_t n;
  // A value of 0x40000000 or more asks for the default number of buffers; a smaller one is a byte
  // count, divided by the size of a buffer and capped at 65535.
  if (pageMemory >= 0x40000000)
    n = kIsamDefaultPageBuffers;
  else
    n = std::min<size_t>(65535, static_cast<size_t>(pageMemory) / sizeof(PageBuf));
  // Fewer than 8 buffers are refused with 10000, though the number is still returned. A negative
  // memory size was turned into 0 and ends here too.
  if (n < 8) {
    SetErr(10000);
    return static_cast<uint32_t>(n);
  }
  e.bufs.clear();
  e.bufLimit = n;
  e.hand = 0;
  e.freeList = nullptr;
  e.netMode = netMode;
  e.singleUser = netMode == kIsamNetModeSingle;
  e.started = true;
  e.closeError = 0;
  return static_cast<uint32_t>(n);
}

bool IsamEngineStarted() {
  std::lock_guard<std::mutex> g(E().mu);
  return E().started;
}

void IsamExitEngine() {
  {
    // The lock is held only for this test: closing the fileblocks takes the same mutex again, and
    // a std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> g(E().mu);
    if (!E().started) {
      IsamOsError = 0;
      SetErr(10455);
      return;
    }
  }
  IsamCloseAllFileBlocks();
  // If a close reported an error, the engine stays started and the error is left for the caller.
  // Fileblocks closed so far stay closed, so a second call may finish the stop.
  if (!IsamOK) return;
  std::lock_guard<std::mutex> g(E().mu);
  Engine& e = E();
  e.started = false;
  e.bufs.clear();
  e.bufLimit = 0;
  e.hand = 0;
  e.freeList = nullptr;
}

int IsamErrorClass() { return IsamErrorClassOf(IsamError); }

// Closes from the head of the list until it is empty, carrying on past errors, and reports the
// first one at the end.
void IsamCloseAllFileBlocks() {
  int32_t first = 0;
  for (;;) {
    TIsamFileBlock* fb;
    {
      std::lock_guard<std::mutex> g(E().mu);
      fb = E().openList;
    }
    if (!fb) break;
    // Passes the local pointer by reference: a close that took the fileblock off the list sets it
    // to null, and the test below relies on that.
    IsamCloseFileBlock(fb);
    if (!IsamOK && first == 0) first = IsamError;
    if (fb) {
      // A close that could not even take the fileblock off the list: stop.
      break;
    }
  }
  SetErr(first);
}

// ---------------------------------------------------------------- names

bool IsamSplitFileBlockName(const std::string& name, TIsamPaths& paths) {
  // Up to three names are separated by semicolons, for the data, index and dialog files. "a/b;c"
  // gives a/b.DAT, c.IX and c.DIA.
  std::string parts[3];
  size_t a = name.find(';');
  if (a == std::string::npos) {
    parts[0] = name;
  } else {
    parts[0] = name.substr(0, a);
    std::string rest = name.substr(a + 1);
    size_t b = rest.find(';');
    if (b == std::string::npos) {
      parts[1] = rest;
    } else {
      parts[1] = rest.substr(0, b);
      parts[2] = rest.substr(b + 1);
    }
  }
  // An empty part takes the name before it. The loop runs upwards, so a single name spreads to all
  // three.
  for (int i = 1; i < 3; ++i)
    if (parts[i].empty()) parts[i] = parts[i - 1];
  static const char* const kExt[3] = {"DAT", "IX", "DIA"};
  paths.jnl.clear();
  std::string* out[3] = {&paths.dat, &paths.ix, &paths.dia};
  bool fits = true;
  for (int i = 0; i < 3; ++i) {
    std::string p = parts[i];
    size_t dot = p.find_last_of('.');
    size_t sep = p.find_last_of("/\\");
    // A dot counts as the start of an extension only after the last separator: "cust.old" becomes
    // "cust.DAT", while "data.v1/cust" becomes "data.v1/cust.DAT".
    if (dot != std::string::npos && (sep == std::string::npos || dot > sep))
      p = p.substr(0, dot + 1) + kExt[i];
    else
      p += std::string(".") + kExt[i];
    if (p.size() > kMaxPathLen) fits = false;
    *out[i] = p;
  }
  paths.jnl = JournalPathOf(paths.dat);
  // The paths are filled in even when false is returned for a name that is empty or too long, so
  // callers must test the result.
  return fits && !parts[0].empty();
}

namespace {

int32_t OpenError(uint32_t err, const std::string& path) {
  switch (err) {
    case plat::ERROR_FILE_NOT_FOUND:
    case plat::ERROR_PATH_NOT_FOUND:
      // Tells a missing file in an existing directory (9903) from a missing directory (9900).
      return isamio::ParentExists(path) ? 9903 : 9900;
    case plat::ERROR_TOO_MANY_OPEN_FILES:
      return 9901;
    case plat::ERROR_INVALID_HANDLE:
      return 9904;
    default:
      return 10140;
  }
}

// Missing-path errors always mean 9900 here, since a file that is about to be created cannot
// itself be the missing part.
bool CreateFileChecked(plat::File& f, const std::string& path, mode_t perm = 0644) {
  uint32_t err = isamio::Create(f, path, perm);
  if (err == 0) return true;
  IsamOsError = err;
  if (err == plat::ERROR_FILE_NOT_FOUND || err == plat::ERROR_PATH_NOT_FOUND)
    SetErr(9900);
  else if (err == plat::ERROR_TOO_MANY_OPEN_FILES)
    SetErr(9901);
  else
    SetErr(10140);
  return false;
}

bool OpenFileChecked(plat::File& f, const std::string& path, bool write, bool shared) {
  uint32_t err = isamio::Open(f, path, write, shared);
  if (err == 0) return true;
  IsamOsError = err;
  SetErr(OpenError(err, path));
  return false;
}

// True (in inUse) when another handle holds a registration byte of the dialog file.
bool DialogInUseElsewhere(const std::string& diaPath, bool& inUse) {
  inUse = false;
  if (!isamio::Exists(diaPath)) return true;
  plat::File f;
  uint32_t err = isamio::Open(f, diaPath, true, true);
  if (err != 0) {
    if (err == plat::ERROR_SHARING_VIOLATION) {
      inUse = true;
      return true;
    }
    IsamOsError = err;
    SetErr(OpenError(err, diaPath));
    return false;
  }
  // Asked, not taken: a station registering meanwhile is not refused.
  bool held = true;
  // A probe that fails counts as in use, because IsamMakeFileBlock deletes the files on the
  // strength of a no.
  if (f.LockedByOther(kExclusiveOffset, kExclusiveLength, &held) != 0 || held) inUse = true;
  return true;
}

// True when another handle has the file open (an exclusive open is refused).
bool FileInUseElsewhere(const std::string& path) {
  if (!isamio::Exists(path)) return false;
  plat::File f;
  // Only a sharing violation means in use; other open errors answer false here.
  return isamio::Open(f, path, true, false) == plat::ERROR_SHARING_VIOLATION;
}

}  // namespace

// ---------------------------------------------------------------- make

void IsamMakeFileBlock(const std::string& name, int32_t recLen, int16_t numKeys, const TIsamKeyDescs& keys,
                       uint32_t mode) {
  // Checks all arguments before it looks at the disk, then replaces the old files with an empty
  // data file and, if there are keys, an index file of one header set. The fileblock is not
  // opened.
  Frame f(kIsamNoFileBlock, 0);
  if (!f.ok()) return;
  if (recLen < kDataHeaderLen) return SetErr(10020);
  if (numKeys < 0 || numKeys > kIsamMaxKeys) return SetErr(10050);
  for (int k = 0; k < numKeys; ++k)
    if (keys[static_cast<size_t>(k)].KeyLen == 0 || keys[static_cast<size_t>(k)].KeyLen > kIsamMaxKeyLen)
      return SetErr(10055);
  TIsamPaths paths;
  if (!IsamSplitFileBlockName(name, paths)) return SetErr(9900);
  // Linux lets open files be deleted: never replace a database in use.
  bool inUse = false;
  if (!DialogInUseElsewhere(paths.dia, inUse)) return;
  if (inUse || FileInUseElsewhere(paths.dat) || FileInUseElsewhere(paths.ix)) return SetErr(10360);

  // The old index, dialog file and journal go too, so that nothing left from the earlier fileblock
  // is applied to the new one.
  isamio::Delete(paths.ix);
  isamio::Delete(paths.dia);
  isamio::Delete(paths.jnl);
  isamio::Delete(paths.dat);

  auto cleanup = [&]() {
    isamio::Delete(paths.ix);
    isamio::Delete(paths.dat);
  };
  {
    plat::File dat;
    if (!CreateFileChecked(dat, paths.dat, mode_t(mode & 0666))) return;
    // Record 0 is the header, padded to a full record so that record n starts at n * recLen. Free
    // count, record count and in-use mark stay 0 from the fill.
    std::vector<uint8_t> rec0(static_cast<size_t>(recLen), 0);
    Put32(rec0.data(), -1);
    Put32(rec0.data() + 12, recLen);
    Put32(rec0.data() + 16, numKeys);
    if (!FWrite(dat, 0, rec0.data(), rec0.size())) {
      dat.Close();
      // A failure leaves neither file behind, so a half-made fileblock cannot be opened later.
      return cleanup();
    }
  }
  if (numKeys > 0) {
    plat::File ix;
    if (!CreateFileChecked(ix, paths.ix, mode_t(mode & 0666))) return cleanup();
    int64_t setSize = 0;
    std::vector<int32_t> sizes;
    for (int k = 0; k < numKeys; ++k) {
      // Each item needs its key plus 9 bytes, for two 4-byte numbers and a length byte, and each
      // page 6 more for its head. ReadIndexShape runs this backwards to get the key length.
      int32_t ps = (keys[static_cast<size_t>(k)].KeyLen + 9) * kMaxItems + 6;
      sizes.push_back(ps);
      setSize += ps;
    }
    std::vector<uint8_t> set0(static_cast<size_t>(setSize), 0);
    int64_t off = 0;
    for (int k = 0; k < numKeys; ++k) {
      uint8_t* h = set0.data() + off;
      // -1 marks an empty free list; root, page count and key count stay 0.
      Put32(h, -1);
      Put32(h + 12, sizes[static_cast<size_t>(k)]);
      h[20] = keys[static_cast<size_t>(k)].AllowDups ? 1 : 0;
      Put16(h + 26, kMaxItems);
      off += sizes[static_cast<size_t>(k)];
    }
    if (!FWrite(ix, 0, set0.data(), set0.size())) {
      ix.Close();
      return cleanup();
    }
  }
}

// ---------------------------------------------------------------- open

namespace {

// Discards whatever is unwritten, so a normal close must write back first. The pages are dropped
// before the delete because their buffers point to fb.
void FreeFileBlock(TIsamFileBlock* fb) {
  DropPages(fb, -1);
  JournalDiscard(fb);
  fb->jnl.f.Close();
  fb->ix.Close();
  fb->dat.Close();
  fb->dia.Close();
  fb->tag = 0;
  delete fb;
}

// Derives the layout of each index from set 0. A header's place depends on the page sizes before
// it, so the indexes must be read in order.
bool ReadIndexShape(TIsamFileBlock* fb) {
  int64_t off = 0;
  int32_t maxPages = 0;
  for (int k = 1; k <= fb->numKeys; ++k) {
    KeyInfo& x = fb->ki[static_cast<size_t>(k)];
    uint8_t h[kIndexHeaderLen];
    if (!FRead(fb->ix, off, h, sizeof h)) return false;
    x.section = off;
    x.pageSize = Get32(h + 12);
    x.dups = h[20];
    x.reserved = h[21];
    x.ippRaw = Get16(h + 26);
    x.ipp = x.ippRaw == 0 ? kMaxItems : x.ippRaw;
    if (x.ipp > kMaxItems) return SetErr(10122), false;
    if (x.pageSize <= 6 || (x.pageSize - 6) % x.ipp != 0) return SetErr(10120), false;
    // With a page size of 196 and 10 items per page, (196 - 6) / 10 - 9 gives a key length of 10.
    // The test above makes sure the division leaves no remainder.
    int kl = (x.pageSize - 6) / x.ipp - 9;
    if (kl < 1 || kl > kIsamMaxKeyLen) return SetErr(10121), false;
    x.keyLen = kl;
    if (!ReadIndexHeader(fb, k)) return false;
    x.curValid = false;
    x.depth = 0;
    off += x.pageSize;
  }
  fb->setSize = off;
  uint32_t err = 0;
  const int64_t size = isamio::FileSize(fb->ix, err);
  if (size < 0) return SetOsErr(err, 10140), false;
  // A second loop is needed because the check uses the size of the whole set, known only after the
  // last index.
  for (int k = 1; k <= fb->numKeys; ++k) {
    const KeyInfo& x = fb->ki[static_cast<size_t>(k)];
    const std::string fault = IndexHeaderFault(x.freeHead, x.freeCount, x.allocated, x.root, x.keys, fb->setSize, size);
    if (!fault.empty()) return SetErrBecause(10170, "index " + std::to_string(k) + " of " + fb->ixPath + ": " + fault), false;
    maxPages = std::max(maxPages, x.allocated);
  }
  fb->pageSets = maxPages;
  return true;
}

// Bytes per station, growing with the keys: 6 keys give 7 / 8 + 1 = 1 and 7 keys give 8 / 8 + 1 =
// 2.
uint16_t SlotSizeOf(int numKeys) { return static_cast<uint16_t>((numKeys + 1) / 8 + 1); }

// Writes a fresh coordination area: the mark, every other slot all ones and
// the own slot zero, so every station re-reads everything.
bool WriteFreshArea(TIsamFileBlock* fb, uint16_t stations, uint16_t slotSize, uint16_t own) {
  // Slot 0 comes before the station slots, hence the extra one. With 3 stations, slots of 2 bytes
  // and own slot 1, the buffer has 3 + 8 = 11 bytes and bytes 5 and 6 are zero.
  size_t areaSize = static_cast<size_t>(stations + 1) * slotSize;
  std::vector<uint8_t> buf(3 + areaSize, 0xFF);
  buf[0] = 0;
  Put16(buf.data() + 1, kAreaMark);
  std::fill(buf.begin() + 3 + static_cast<long>(own) * slotSize,
            buf.begin() + 3 + static_cast<long>(own + 1) * slotSize, 0);
  // Byte 0 is left alone. The truncation afterwards cuts off whatever an older, longer dialog file
  // still holds.
  if (!FWrite(fb->dia, 1, buf.data() + 1, buf.size() - 1)) return false;
  uint32_t err = 0;
  if (!isamio::Truncate(fb->dia, static_cast<int64_t>(buf.size()), err)) {
    SetOsErr(err, 10140);
    return false;
  }
  return true;
}

// Claims a station number by locking its registration byte; the lock itself is the claim, so it
// must be held until the close.
bool RegisterStation(TIsamFileBlock* fb) {
  NetInfo& ni = *fb->net;
  if (ni.stations == 0) return SetErr(10306), false;
  Engine& e = E();
  if (!e.seeded) {
    e.rng.seed(static_cast<uint32_t>(plat::GetTickCount64() ^ static_cast<uint64_t>(plat::UnixNow())));
    e.seeded = true;
  }
  int n = ni.stations;
  // Starts at a random station and walks down with wrap-around, so stations that open together
  // seldom try the same byte. With 5 stations and a start at 2 the order is 2, 1, 5, 4, 3.
  int s = static_cast<int>(e.rng() % static_cast<uint32_t>(n)) + 1;
  for (int step = 0; step < n; ++step) {
    int st = s - step;
    if (st < 1) st += n;
    if (LockPrim(fb, kRegistrationBase - static_cast<uint64_t>(st), 1, 0)) {
      ni.station = static_cast<uint16_t>(st);
      return true;
    }
  }
  SetErr(10306);
  return false;
}

}  // namespace

void IsamOpenFileBlock(TIsamFileBlock*& fbOut, const std::string& name, bool readOnly, bool allReadOnly,
                       bool saveMode, bool net) {
  // Opens the files in a fixed order: dialog file, open lock, journal recovery, data file, index
  // file, then registration. fbOut is assigned only at the very end, so a failed open leaves it
  // unchanged.
  Frame f(kIsamNoFileBlock, 0);
  if (!f.ok()) return;
  Engine& e = E();
  if (allReadOnly) readOnly = true;
  if (readOnly) saveMode = false;
  // On an engine started for a single user the net wish has no effect, and the files are opened
  // unshared.
  const bool netEffect = net && !e.singleUser;
  const bool useLocks = netEffect && !allReadOnly;
  const bool createDia = (net && !allReadOnly) || (!net && saveMode);

  TIsamPaths paths;
  if (!IsamSplitFileBlockName(name, paths)) return SetErr(9900);

  auto fb = new TIsamFileBlock;
  fb->datPath = paths.dat;
  fb->ixPath = paths.ix;
  fb->diaPath = paths.dia;
  fb->readOnly = readOnly;
  fb->allReadOnly = allReadOnly;
  fb->saveMode = saveMode;
  fb->netInEffect = netEffect;
  bool openLocked = false;
  bool diaExisted = isamio::Exists(paths.dia);
  bool registered = false;

  auto fail = [&]() {
    // Saved first, because unlocking and freeing can overwrite the error that is to be reported.
    int32_t err = IsamError;
    uint32_t os = IsamOsError;
    // The flags say how far the open got, so only locks really taken are given back, and before
    // FreeFileBlock closes the file they are on.
    if (registered) fb->dia.Unlock(kRegistrationBase - fb->net->station, 1);
    if (openLocked) fb->dia.Unlock(3, 1);
    FreeFileBlock(fb);
    // A system failure of a shared open is taken for another station's hold on
    // the files, unless the system said something no wait can change.
    if (net && err == 10140 && !IsamOsErrorIsLasting(os)) err = 10355;
    SetErr(err);
    IsamOsError = os;
  };

  // 2. dialog file
  // Writable whenever the open may have to repair it (always, since it is opened with locks).
  const bool diaWrite = useLocks || !readOnly;
  if (diaExisted) {
    if (!OpenFileChecked(fb->dia, paths.dia, diaWrite, netEffect)) return fail();
  } else if (createDia) {
    if (readOnly) return SetErr(10440), fail();
    {
      // The dialog file takes the data file's mode, as the journal does.
      struct stat datSt {};
      const mode_t perm = ::stat(paths.dat.c_str(), &datSt) == 0 ? (datSt.st_mode & 0666) : 0644;
      plat::File nf;
      if (!CreateFileChecked(nf, paths.dia, perm)) return fail();
      const uint8_t zero = 0;
      // The file is now one byte long, which step 7 below reads as a dialog file whose area has
      // yet to be written.
      if (!FWrite(nf, 0, &zero, 1)) return fail();
    }
    if (!OpenFileChecked(fb->dia, paths.dia, true, netEffect)) return fail();
  }
  if (netEffect) {
    fb->net = std::make_unique<NetInfo>();
    fb->net->noLock = allReadOnly;
  }
  // 3. open lock
  if (useLocks) {
    if (!LockPrim(fb, 3, 1, kWriteLockMs)) return SetErr(10355), fail();
    openLocked = true;
  }
  // 3b. A journal that still holds batches (a writer was killed, or the
  // machine stopped) is written back by the first station to open the files;
  // while others have them open, a batch left half written is marked in the
  // area and the next lock writes it back.
  bool alone = !netEffect;
  if (useLocks) {
    // Asked under the open lock, so no other station can open or register between the answer and
    // the recovery. The probe's own error state is then cleared.
    alone = !HeldElsewherePrim(fb, kExclusiveOffset, kExclusiveLength);
    SetErr(0);
    IsamOsError = 0;
  }
  if (!allReadOnly && alone && JournalNeedsRecovery(paths.jnl)) {
    int replayed = 0;
    // Must come before the data file is read, or the headers below would be those from before the
    // replay.
    if (!RecoverJournal(paths, replayed)) return fail();
  }
  // 4. data file
  if (!OpenFileChecked(fb->dat, paths.dat, !readOnly, netEffect)) return fail();
  fb->ki.resize(1);
  {
    uint8_t h[kDataHeaderLen];
    // h is kept beyond the header fields because its byte 20, the in-use mark, is tested after the
    // index has been read.
    if (!FRead(fb->dat, 0, h, sizeof h)) return fail();
    int32_t nk = Get32(h + 16);
    if (nk < 0 || nk > kIsamMaxKeys) return SetErr(10060), fail();
    fb->numKeys = nk;
    // Entry 0 is the data file and 1 to nk are the indexes. The references into ki below are taken
    // after this resize, which may move the entries.
    fb->ki.resize(static_cast<size_t>(nk) + 1);
    if (!ReadDataHeader(fb)) return fail();
    const KeyInfo& d = fb->ki[0];
    if (d.recLen < kDataHeaderLen) return SetErr(10020), fail();
    uint32_t err = 0;
    const int64_t size = isamio::FileSize(fb->dat, err);
    if (size < 0) return SetOsErr(err, 10140), fail();
    const std::string fault = DataHeaderFault(d.freeHead, d.freeCount, d.allocated, d.recLen, size);
    if (!fault.empty()) return SetErrBecause(10170, "data file " + paths.dat + ": " + fault), fail();
    // 5. index file
    if (nk > 0) {
      if (!OpenFileChecked(fb->ix, paths.ix, !readOnly, netEffect)) {
        // An index that cannot be opened is reported as repairable by reindexing, except when the
        // cause is a lack of handles or a drive that is not ready.
        if (IsamError != 9901 && IsamError != 10110) SetErr(10010);
        return fail();
      }
      if (!ReadIndexShape(fb)) return fail();
    }
    // 6. in-use flag
    if (h[20] != 0) return SetErr(10010), fail();
  }
  // 7. dialog check
  bool diaNew = false, diaDamaged = false, applyMark = false;
  uint16_t slotSize = SlotSizeOf(fb->numKeys);
  uint16_t stations = 0;
  if (fb->dia.IsOpen()) {
    uint32_t err = 0;
    int64_t size = isamio::FileSize(fb->dia, err);
    if (size < 0) return SetOsErr(err, 10140), fail();
    if (size <= 1) {
      diaNew = true;
    } else {
      uint8_t m[3] = {0, 0, 0};
      bool readOk = size >= 3 && FRead(fb->dia, 0, m, 3);
      // A failed read only makes the area count as damaged, so its error is cleared.
      SetErr(0);
      int64_t j = size >= 3 ? (size - 3) / slotSize : 0;
      // The size must fit whole slots: slot 0 alone is enough for an unshared open, while a shared
      // one needs a station slot as well.
      bool shapeOk = size >= 3 && (size - 3) % slotSize == 0 && (netEffect ? j >= 2 : j >= 1);
      const uint16_t mark = readOk ? Get16(m + 1) : 0;
      if ((mark == kAreaMark || mark == kApplyMark) && shapeOk) {
        // With slots of 2 bytes a file of 23 bytes has 20 / 2 = 10 slots, one of them slot 0, so 9
        // stations. The cap keeps stations + 1 within 16 bits.
        stations = static_cast<uint16_t>(std::min<int64_t>(j - 1, 65534));
        applyMark = mark == kApplyMark;
      } else {
        diaDamaged = true;
      }
    }
    if ((diaNew || diaDamaged) && (createDia || diaExisted)) {
      // A damaged area is repaired from its save log: no repair read-only.
      if (readOnly) return SetErr(diaDamaged ? 10430 : 10440), fail();
      // Without locks the dialog file was opened exclusively: nobody else has it.
      bool inUse = false;
      if (useLocks) {
        inUse = HeldElsewherePrim(fb, kExclusiveOffset, kExclusiveLength);
      }
      if (inUse) return SetErr(10360), fail();
    }
  }
  // 8. network record, station, repair, fresh area
  if (fb->net) fb->net->slotSize = slotSize;
  if (diaNew || diaDamaged) stations = e.singleUser ? 0 : kIsamMaxStations;
  if (fb->net) {
    fb->net->stations = stations;
    fb->net->areaSize = static_cast<int64_t>(stations + 1) * slotSize;
    if (useLocks) {
      if (!RegisterStation(fb)) return fail();
      registered = true;
    }
  }
  if (diaDamaged && fb->dia.IsOpen()) {
    // The save log lies in the same file from byte 1 on, so it has to be replayed before
    // WriteFreshArea overwrites it.
    if (!ReplaySaveLog(fb)) return fail();
  }
  if ((diaNew || diaDamaged) && fb->dia.IsOpen() && !readOnly) {
    uint16_t own = fb->net ? fb->net->station : 0;
    if (!WriteFreshArea(fb, stations, slotSize, own)) return fail();
  } else if (applyMark && alone && useLocks) {
    // The journal was written back above: a fresh area ends the mark.
    uint16_t own = fb->net ? fb->net->station : 0;
    if (!WriteFreshArea(fb, stations, slotSize, own)) return fail();
  }
  // 8b. the journal of a writable shared fileblock
  if (fb->net && !readOnly && !saveMode && !JournalAttach(fb)) return fail();
  // 9. release the open lock; drop a dialog file nobody needs
  if (openLocked) {
    if (!UnlockPrim(fb, 3, 1)) return SetErr(10342), fail();
    // Cleared so that fail would not unlock the byte a second time.
    openLocked = false;
  }
  if (fb->dia.IsOpen() && !netEffect && !saveMode) {
    fb->dia.Close();
    if (diaExisted && !readOnly) isamio::Delete(paths.dia);
  }
  // 10. on the list
  fb->next = nullptr;
  // Appended at the end, so IsamCloseAllFileBlocks closes fileblocks in the order in which they
  // were opened.
  TIsamFileBlock** tail = &e.openList;
  while (*tail) tail = &(*tail)->next;
  *tail = fb;
  fb->tag = kTag;
  fbOut = fb;
}

// ---------------------------------------------------------------- close

void IsamCloseFileBlock(TIsamFileBlock*& fbRef) {
  // Closes even when a step fails: the first error is remembered, the other steps still run, and
  // the fileblock is freed in the end.
  TIsamFileBlock* fb = fbRef;
  Frame f(fb, 0);
  if (!f.ok()) return;
  Engine& e = E();
  TIsamFileBlock** link = &e.openList;
  while (*link && *link != fb) link = &(*link)->next;
  if (!*link) return SetErr(10080);
  int32_t first = 0;
  auto note = [&](int32_t code) {
    if (first == 0) first = code;
  };
  if (fb->net) {
    if (fb->net->writeLocked) {
      if (!ReleaseWriteLock(fb)) note(10322);
    } else if (fb->net->readLocked) {
      NetInfo& ni = *fb->net;
      // The station's read lock covers its own slot: station 2 with slots of 2 bytes locks bytes 7
      // and 8.
      if (!UnlockPrim(fb, 3 + static_cast<uint64_t>(ni.station) * ni.slotSize, ni.slotSize)) note(10322);
      ni.readLocked = false;
    }
    // Batches left in the journal are flushed into the files when the lock is
    // free at once, so the next open finds nothing to write back.
    NetInfo& ni = *fb->net;
    // The lock is tried with a wait of 0, so a close does not hang on busy stations; the batches
    // then simply stay in the journal.
    if (fb->jnl.on && !ni.writeLocked && JournalHoldsBatches(fb) &&
        LockPrim(fb, 3, static_cast<uint64_t>(ni.areaSize), 0)) {
      if (!JournalCheckpoint(fb)) note(IsamError);
      UnlockPrim(fb, 3, static_cast<uint64_t>(ni.areaSize));
    }
  }
  if (!fb->net && !fb->saveMode && !fb->readOnly) {
    bool ok = WriteBackPages(fb);
    for (int k = 1; ok && k <= fb->numKeys; ++k)
      if (fb->ki[static_cast<size_t>(k)].dirty) ok = WriteIndexHeader(fb, k);
    // The header goes out with the in-use mark still set. ClearInUseMark removes it only after the
    // pages and headers before it have been synced.
    if (ok) ok = WriteDataHeader(fb, fb->modified ? 1 : 0);
    if (ok && fb->modified) ok = ClearInUseMark(fb);
    if (!ok) note(IsamError);
  }
  if (fb->net && fb->net->station != 0) {
    if (!UnlockPrim(fb, kRegistrationBase - fb->net->station, 1)) note(10341);
  }
  *link = fb->next;
  FreeFileBlock(fb);
  fbRef = nullptr;
  // The fileblock is deleted by now, and the frame's destructor would otherwise look into it.
  f.Forget();
  if (first != 0) {
    // The caller sees 10160 for any failed close; the underlying number is kept in closeError.
    e.closeError = first;
    SetErr(10160);
  } else {
    SetErr(0);
  }
}

// ---------------------------------------------------------------- small calls

std::string IsamFileBlockName(TIsamFileBlock* fb) {
  // Gives the data file's path with its extension, not the name passed to the open.
  Frame f(fb, 0);
  if (!f.ok() || fb == kIsamNoFileBlock) return "";
  return fb->datPath;
}

bool IsamIsNetFileBlock(TIsamFileBlock* fb) {
  // The question leaves the thread's error state as it was, so it can be asked while handling an
  // earlier error. A refused handle is the exception: its error stays set.
  bool ok = IsamOK;
  int32_t err = IsamError;
  uint32_t os = IsamOsError;
  bool result = false;
  {
    Frame f(fb, 0);
    if (!f.ok() || fb == kIsamNoFileBlock) return false;
    result = fb->net != nullptr;
  }
  // Restored after the inner block, when the frame's destructor has already run and can no longer
  // change these values.
  IsamOK = ok;
  IsamError = err;
  IsamOsError = os;
  return result;
}

int32_t IsamRecordLength(TIsamFileBlock* fb) {
  Frame f(fb, 0);
  if (!f.ok() || fb == kIsamNoFileBlock) return 0;
  return fb->ki[0].recLen;
}

int IsamNumberOfKeys(TIsamFileBlock* fb) {
  Frame f(fb, 0);
  if (!f.ok() || fb == kIsamNoFileBlock) return 0;
  return fb->numKeys;
}

int IsamKeyLength(TIsamFileBlock* fb, int index) {
  Frame f(fb, kFlagIndex | (static_cast<unsigned>(index) & 0xFF));
  if (!f.ok() || fb == kIsamNoFileBlock) return 0;
  return fb->ki[static_cast<size_t>(index)].keyLen;
}

bool IsamKeyAllowsDups(TIsamFileBlock* fb, int index) {
  Frame f(fb, kFlagIndex | (static_cast<unsigned>(index) & 0xFF));
  if (!f.ok() || fb == kIsamNoFileBlock) return false;
  return fb->ki[static_cast<size_t>(index)].dups != 0;
}

void IsamSetCallTrail(const std::string& text) {
  std::lock_guard<std::mutex> g(E().mu);
  E().callTrail = text.substr(0, 255);
}

std::string IsamGetCallTrail() {
  std::lock_guard<std::mutex> g(E().mu);
  return E().callTrail;
}

void IsamPushCallTrail(const std::string& name) {
  std::lock_guard<std::mutex> g(E().mu);
  std::string& t = E().callTrail;
  // Pushing "Load" on "Main" gives "Main.Load". The trail is cut at 255 characters from the left,
  // so the newest names are the ones lost when it is full.
  t = (t.empty() ? name : t + "." + name).substr(0, 255);
}

void IsamPopCallTrail() {
  std::lock_guard<std::mutex> g(E().mu);
  std::string& t = E().callTrail;
  size_t dot = t.find_last_of('.');
  // Cuts at the last dot: "Main.Load" becomes "Main", and a single name leaves the trail empty.
  t = dot == std::string::npos ? std::string() : t.substr(0, dot);
}

int IsamLastLockTries() { return t_lockTries; }

// ---------------------------------------------------------------- save mode

namespace isam_internal {

namespace {

bool SaveAppend(TIsamFileBlock* fb, const uint8_t* p, size_t n) {
  // logEnd moves only after a full write, so a failed record is overwritten by the next one.
  // Clearing flushed makes TakeBuffer flush the log again before it writes out a changed page.
  if (!FWrite(fb->dia, fb->sop.logEnd, p, n)) return false;
  fb->sop.logEnd += static_cast<int64_t>(n);
  fb->sop.flushed = false;
  return true;
}

bool FlushFile(plat::File& f) {
  uint32_t err = f.Flush();
  if (err == 0) return true;
  SetOsErr(err, 10140);
  return false;
}

}  // namespace

// Call before changing a page: in save mode it logs the content as it is at this moment, which is
// what a rollback brings back. On false the old content is not in the log, so the change must not
// go ahead.
bool Touch(PageBuf* b) {
  TIsamFileBlock* fb = b->owner;
  b->dirty = true;
  if (!fb->saveMode || !fb->sop.active) return true;
  auto key = std::make_pair(b->index, b->page);
  // The first image is the one from before the operation; a later one would already contain
  // changes.
  for (const auto& p : fb->sop.pages)
    if (p == key) return true;
  if (b->count < 1) {  // nothing to restore (a page made in this operation)
    fb->sop.pages.push_back(key);
    return true;
  }
  const KeyInfo& x = fb->ki[static_cast<size_t>(b->index)];
  const int stride = x.keyLen + 9;
  // The record is the page's items between a head of 6 bytes and a tail of 8 with page number and
  // lower. Three items with a key length of 10 take 6 + 57 + 8 = 71 bytes.
  std::vector<uint8_t> rec(6 + static_cast<size_t>(b->count * stride) + 8, 0);
  Put16(rec.data(), static_cast<uint16_t>(b->count));
  Put16(rec.data() + 2, static_cast<uint16_t>(b->index));
  for (int i = 1; i <= b->count; ++i) {
    uint8_t* q = rec.data() + 6 + (i - 1) * stride;
    Put32(q, b->it[i].ref);
    Put32(q + 4, b->it[i].page);
    q[8] = b->it[i].len;
    std::memcpy(q + 9, b->it[i].key, b->it[i].len);
  }
  Put32(rec.data() + 6 + b->count * stride, b->page);
  Put32(rec.data() + 6 + b->count * stride + 4, b->lower);
  if (!SaveAppend(fb, rec.data(), rec.size())) return false;
  fb->sop.pages.push_back(key);
  return true;
}

// Entered as already logged, so that a later Touch does not save the operation's own content as
// the old state.
void NoteNewPage(TIsamFileBlock* fb, int k, int32_t page) {
  if (fb->saveMode && fb->sop.active) fb->sop.pages.push_back({k, page});
}

// Bit k of headers stands for one header, with bit 0 for the data file.
bool HeaderLogged(TIsamFileBlock* fb, int k) { return fb->saveMode && fb->sop.active && (fb->sop.headers >> k) & 1; }

// Saves a header as it was, once per operation, so it must run before a field changes. The record
// has 36 bytes: type and index number, the header from byte 4, and link at byte 32.
bool LogHeader(TIsamFileBlock* fb, int k, int32_t link) {
  if (!fb->saveMode || !fb->sop.active || ((fb->sop.headers >> k) & 1)) return true;
  uint8_t rec[36] = {};
  Put16(rec, kLogHeaderType);
  Put16(rec + 2, static_cast<uint16_t>(k));
  const KeyInfo& x = fb->ki[static_cast<size_t>(k)];
  uint8_t* h = rec + 4;
  Put32(h, x.freeHead);
  Put32(h + 4, x.freeCount);
  Put32(h + 8, x.allocated);
  if (k == 0) {
    Put32(h + 12, x.recLen);
    Put32(h + 16, fb->numKeys);
    h[20] = static_cast<uint8_t>(fb->numKeys);
  } else {
    Put32(h + 12, x.pageSize);
    Put32(h + 16, x.root);
    h[20] = x.dups;
    h[21] = x.reserved;
    Put32(h + 22, x.keys);
    Put16(h + 26, x.ippRaw);
  }
  Put32(rec + 32, link);
  if (!SaveAppend(fb, rec, sizeof rec)) return false;
  fb->sop.headers |= 1u << k;
  return true;
}

bool SaveOpBegin(TIsamFileBlock* fb) {
  if (!fb->saveMode) return true;
  TIsamFileBlock::SaveOp& s = fb->sop;
  s = TIsamFileBlock::SaveOp{};
  uint32_t err = 0;
  // Drops the log of the operation before, leaving one byte, the same length that a successful
  // SaveOpEnd leaves.
  if (!isamio::Truncate(fb->dia, 1, err)) {
    SetOsErr(err, 10140);
    return false;
  }
  s.active = true;
  return true;
}

// Commits or rolls back, depending on IsamOK at the time of the call, so nothing may reset the
// error state between the operation and this. rollbackErr is what the caller gets to see after a
// clean rollback.
void SaveOpEnd(TIsamFileBlock* fb, int32_t rollbackErr) {
  if (!fb->saveMode || !fb->sop.active) return;
  TIsamFileBlock::SaveOp& s = fb->sop;
  s.active = false;
  // An operation that changed nothing returns here with its result, good or bad, untouched.
  const bool changed = s.logEnd > 1 || !s.pages.empty();
  if (!changed) return;
  const bool single = !fb->net;
  bool ok = IsamOK;
  if (ok) {
    uint8_t end[2];
    Put16(end, kAreaMark);
    // The log with its end mark is on disk before the files are touched, so a stop in the middle
    // of the writes below can still be undone.
    ok = SaveAppend(fb, end, 2) && FlushFile(fb->dia);
    if (ok) s.flushed = true;
    if (ok) ok = WriteBackPages(fb);
    for (int k = 1; ok && k <= fb->numKeys; ++k)
      if (fb->ki[static_cast<size_t>(k)].dirty) ok = WriteIndexHeader(fb, k);
    if (ok && fb->ki[0].dirty) ok = WriteDataHeader(fb, 0);
    if (ok && single) ok = FlushFile(fb->dat) && (!fb->ix.IsOpen() || FlushFile(fb->ix));
    uint32_t err = 0;
    // Cutting the log is the last step: until then it is the only way back, and a failure up to
    // this point leads into the rollback.
    if (ok && !isamio::Truncate(fb->dia, 1, err)) {
      SetOsErr(err, 10140);
      ok = false;
    }
    if (ok) return;
  }
  // Roll the files back to their state before the operation.
  DropPages(fb, -1);
  bool replayed = ReplaySaveLog(fb);
  // The headers in memory were changed too and are read again from the restored files. The current
  // position of each index is invalidated, as its path may lead through pages that have changed.
  bool reread = ReadDataHeader(fb);
  for (int k = 1; reread && k <= fb->numKeys; ++k) {
    reread = ReadIndexHeader(fb, k);
    fb->ki[static_cast<size_t>(k)].curValid = false;
  }
  if (replayed && reread && single) {
    FlushFile(fb->dat);
    if (fb->ix.IsOpen()) FlushFile(fb->ix);
  }
  // 10180 says that the files could not be restored, which outranks the error that caused the
  // rollback.
  SetErr(replayed && reread ? rollbackErr : 10180);
}

}  // namespace isam_internal

namespace {

// A program that ends with fileblocks open gets them written back and closed.
struct CloseAtExit {
  // Runs when static objects are destroyed; E() still works then because the engine is never
  // deleted. The mutex is released before the close, which locks it again.
  ~CloseAtExit() {
    bool started;
    {
      std::lock_guard<std::mutex> g(isam_internal::E().mu);
      started = isam_internal::E().started;
    }
    if (started) IsamCloseAllFileBlocks();
  }
} g_closeAtExit;

}  // namespace

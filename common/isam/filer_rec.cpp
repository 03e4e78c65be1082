// ISAM engine: fixed-length record slots and their free chain.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/isam/filer_impl.h"

using namespace isam_internal;

namespace {

// Reads the first 4 bytes of a slot.
bool SlotWord(TIsamFileBlock* fb, int32_t ref, int32_t& word) {
  uint8_t b[4];
  if (!DataRead(fb, ref, 0, b, 4)) return false;
  // Zero marks a slot in use. A free slot holds the number of the next free one, or -1 at the end
  // of the chain, so a live record must begin with four zero bytes.
  word = Get32(b);
  return true;
}

// A caller's record buffer holds a whole record of the file.
bool FitsBuffer(TIsamFileBlock* fb, size_t recSize) {
  return static_cast<int64_t>(fb->ki[0].recLen) <= static_cast<int64_t>(std::min<size_t>(recSize, INT64_MAX));
}

// Gives one more than the number of significant bits, leaving room for a sign: 5 gives 4, 1 gives
// 2, and zero or less gives 0.
int BitLength(int64_t v) {
  if (v <= 0) return 0;
  int n = 0;
  while (v > 0) {
    ++n;
    v >>= 1;
  }
  return n + 1;
}

// Scan for a slot in use from ref in steps of dir (+1 / -1).
void ScanInUse(TIsamFileBlock* fb, int32_t& ref, int dir) {
  const int32_t allocated = fb->ki[0].allocated;
  for (int32_t r = ref; r >= 1 && r <= allocated; r += dir) {
    int32_t word;
    if (!SlotWord(fb, r, word)) {
      if (IsamError == 10140) SetErr(10390);
      else if (IsamError != 9904) SetErr(10275);
      return;
    }
    if (word == 0) {
      ref = r;
      return;
    }
  }
  SetErr(10275);
}

}  // namespace

void IsamAddRec(TIsamFileBlock* fb, int32_t& ref, const void* rec, size_t recSize) {
  Frame f(fb, kFlagWrites | kFlagNeedsWriteLock);
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  if (!FitsBuffer(fb, recSize)) return SetErr(10170);
  if (!MarkModified(fb)) return;
  SaveScope save(fb, 10001);
  if (!save.ok()) return;
  KeyInfo& d = fb->ki[0];
  const int32_t oldHead = d.freeHead, oldCount = d.freeCount, oldAlloc = d.allocated;
  int32_t slot;
  // The slot freed last is reused first. With head 7 linking to 4, the record goes into slot 7 and
  // the head becomes 4. With an empty chain and 9 slots allocated, the file grows to slot 10.
  if (d.freeHead != -1) {
    int32_t h = d.freeHead;
    int32_t link;
    if (h < 1 || h > d.allocated) return SetErr(10170);
    if (!SlotWord(fb, h, link)) return;
    // A zero link would mean that the head of the chain is in use, so the chain is damaged and
    // nothing is written.
    if (link == 0 || link < -1 || link > d.allocated) return SetErr(10170);
    // The header must be logged before its fields change, since the logged free head names the
    // slot that gets its link back on replay.
    if (!LogHeader(fb, 0, link)) return;
    d.freeHead = link;
    --d.freeCount;
    slot = h;
  } else {
    if (!LogHeader(fb, 0, -2)) return;
    slot = d.allocated + 1;
    d.allocated = slot;
  }
  if (!DataWrite(fb, slot, 0, rec, static_cast<size_t>(d.recLen))) {
    // Undoes the change in memory, so that a failed write neither loses a free slot nor counts a
    // new one.
    d.freeHead = oldHead;
    d.freeCount = oldCount;
    d.allocated = oldAlloc;
    return;
  }
  d.dirty = true;
  ref = slot;
}

// The slot joins the head of the free chain and the file does not shrink. Only the first four
// bytes of the record are overwritten.
void IsamDeleteRec(TIsamFileBlock* fb, int32_t ref) {
  Frame f(fb, kFlagWrites | kFlagNeedsWriteLock);
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  KeyInfo& d = fb->ki[0];
  if (ref < 1 || ref > d.allocated) return SetErr(10135);
  // A slot already on the chain would make the chain a loop.
  int32_t word;
  if (!SlotWord(fb, ref, word)) return;
  if (word != 0) return SetErr(10135);
  if (!MarkModified(fb)) return;
  SaveScope save(fb, 10002);
  if (!save.ok() || !LogHeader(fb, 0, -2)) return;
  uint8_t b[4];
  Put32(b, d.freeHead);
  // Written before the header fields change, so a failure here leaves the chain in memory as it
  // was.
  if (!DataWrite(fb, ref, 0, b, 4)) return;
  d.freeHead = ref;
  ++d.freeCount;
  d.dirty = true;
}

// noLockCheck drops only the demand for a write lock; the range and in-use checks still apply.
void IsamPutRec(TIsamFileBlock* fb, int32_t ref, const void* rec, size_t recSize, bool noLockCheck) {
  Frame f(fb, kFlagWrites | (noLockCheck ? 0 : kFlagNeedsWriteLock));
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  if (!FitsBuffer(fb, recSize)) return SetErr(10170);
  KeyInfo& d = fb->ki[0];
  if (ref < 1 || ref > d.allocated) return SetErr(10130);
  int32_t word;
  if (!SlotWord(fb, ref, word)) return;
  if (word != 0) return SetErr(10130);  // a free slot: writing it would cut the chain
  if (!MarkModified(fb)) return;
  DataWrite(fb, ref, 0, rec, static_cast<size_t>(d.recLen));
}

// A free slot is not refused here: the caller gets its chain link in the first four bytes.
void IsamGetRec(TIsamFileBlock* fb, int32_t ref, void* rec, size_t recSize, bool noRefresh) {
  Frame f(fb, noRefresh ? 0 : kFlagReads);
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  if (!FitsBuffer(fb, recSize)) return SetErr(10170);
  DataRead(fb, ref, 0, rec, static_cast<size_t>(fb->ki[0].recLen));
}

int32_t IsamUsedRecs(TIsamFileBlock* fb) {
  Frame f(fb, kFlagReads);
  if (!f.ok() || fb == kIsamNoFileBlock) return 0;
  return fb->ki[0].allocated - fb->ki[0].freeCount;
}

// Direction 0 only tests that ref is in use. Otherwise the search includes ref itself, after
// pulling it into range: with 10 slots, ref 15 and a negative direction start at 10.
void IsamGetRecRef(TIsamFileBlock* fb, int32_t& ref, int32_t direction) {
  Frame f(fb, kFlagReads);
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  const int32_t allocated = fb->ki[0].allocated;
  if (direction == 0) {
    if (ref < 1 || ref > allocated) return SetErr(10275);
    int32_t word;
    if (!SlotWord(fb, ref, word)) {
      if (IsamError == 10140) SetErr(10390);
      else if (IsamError != 9904) SetErr(10275);
      return;
    }
    if (word != 0) SetErr(10275);
    return;
  }
  int32_t r = direction > 0 ? std::max(ref, 1) : std::min(ref, allocated);
  ScanInUse(fb, r, direction > 0 ? 1 : -1);
  if (IsamOK) ref = r;
}

void IsamNextRecRef(TIsamFileBlock* fb, int32_t& ref) {
  Frame f(fb, kFlagReads);
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  // Starting with ref 0 finds the first record in use.
  int32_t r = std::max(ref + 1, 1);
  ScanInUse(fb, r, 1);
  if (IsamOK) ref = r;
}

void IsamPrevRecRef(TIsamFileBlock* fb, int32_t& ref) {
  Frame f(fb, kFlagReads);
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  int32_t r = std::min(ref - 1, fb->ki[0].allocated);
  ScanInUse(fb, r, -1);
  if (IsamOK) ref = r;
}

// Maps ref to 0..scale by its share of the slots, free ones included. With 99 slots, scale 100 and
// ref 50, this is 101 * 50 / 100 = 50; a ref past the end gives 101 and is capped at 100.
void IsamRecRelPos(TIsamFileBlock* fb, uint16_t& pos, uint16_t scale, int32_t ref) {
  Frame f(fb, kFlagReads);
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  if (scale == 0) return SetErr(10425);
  int64_t c = int64_t{fb->ki[0].allocated} + 1;
  int64_t r = std::clamp<int64_t>(ref, 0, c);
  int64_t s = int64_t{scale} + 1;
  int sum = BitLength(r) + BitLength(s);
  if (sum >= 32) {
    // Both values lose the same number of bits, which keeps their ratio nearly the same and the
    // product small. For ref 10000000 and scale 100 the sum is 25 + 8 = 33, a shift by 2.
    r >>= (sum - 31);
    c >>= (sum - 31);
  }
  int64_t p = c == 0 ? 0 : s * r / c;
  pos = static_cast<uint16_t>(std::min<int64_t>(p, scale));
}

// Estimates a slot near the middle of the step. With 999 slots, scale 99 and pos 50, l is 10 and t
// is 500, giving 10 + 500 - 5 = 505. The slot may be free, and a file with fewer slots than steps
// gives 0 for pos 0.
void IsamRecAtRelPos(TIsamFileBlock* fb, uint16_t pos, uint16_t scale, int32_t& ref) {
  Frame f(fb, kFlagReads);
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  if (scale == 0 || pos > scale) return SetErr(10420);
  int64_t c = int64_t{fb->ki[0].allocated} + 1;
  int64_t s = int64_t{scale} + 1;
  int64_t l = c / s;
  int64_t t = BitLength(c) + BitLength(pos) < 32 ? c * pos / s : int64_t{pos} * l;
  ref = static_cast<int32_t>(l + t - l / 2);
}

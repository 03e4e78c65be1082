// ISAM engine: network sharing through byte-range locks and change marks in
// the dialog file, and the replay of a save log found there.
#include <algorithm>
#include <cstring>

#include "common/isam/filer_impl.h"
#include "common/isam/isamio.h"
#include "platform/clock.h"

namespace isam_internal {

// Makes at least one attempt, then retries every kLockStepMs until totalMs is used up, so totalMs
// 0 means a single try without sleeping. Failure leaves only IsamOsError set; the caller picks the
// engine error. In single-user mode nothing is locked and t_lockTries stays 0.
bool LockPrim(TIsamFileBlock* fb, uint64_t off, uint64_t len, int totalMs) {
  t_lockTries = 0;
  if (E().singleUser) return true;
  int spent = 0;
  for (;;) {
    ++t_lockTries;
    uint32_t err = fb->dia.Lock(off, len);
    if (err == 0) return true;
    IsamOsError = err;
    spent += kLockStepMs;
    if (spent >= totalMs) return false;
    // Other threads may use the engine while this one waits for the lock.
    if (t_frameLock) t_frameLock->unlock();
    plat::SleepMs(kLockStepMs);
    if (t_frameLock) t_frameLock->lock();
  }
}

bool UnlockPrim(TIsamFileBlock* fb, uint64_t off, uint64_t len) {
  if (E().singleUser) return true;
  uint32_t err = fb->dia.Unlock(off, len);
  if (err == 0) return true;
  IsamOsError = err;
  return false;
}

// A failed query is answered with true, so a caller treats a range it cannot ask about as taken.
bool HeldElsewherePrim(TIsamFileBlock* fb, uint64_t off, uint64_t len) {
  if (E().singleUser) return false;
  bool held = true;
  const uint32_t err = fb->dia.LockedByOther(off, len, &held);
  if (err != 0) {
    IsamOsError = err;
    return true;
  }
  return held;
}

namespace {

// Byte 0 stays outside the area, bytes 1 and 2 hold the mark, and the slots follow from offset 3.
// With slotSize 2, station 4 has its slot at 3 + 4 * 2 = 11.
uint64_t SlotOffset(const NetInfo& ni, int station) { return 3 + static_cast<uint64_t>(station) * ni.slotSize; }

// Bit 0 of a slot stands for the data header, bits 1 to numKeys for the indexes, and bit numKeys +
// 1 says that there is a change at all. Bit 9 is bit 1 of byte 1.
bool BitSet(const std::vector<uint8_t>& set, int i) { return (set[static_cast<size_t>(i / 8)] >> (i % 8)) & 1; }
void SetBit(std::vector<uint8_t>& set, int i) { set[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8)); }

// Re-reads the headers whose bits are set; an index also loses its cursor and
// its cached pages.
bool ReloadEntries(TIsamFileBlock* fb, const std::vector<uint8_t>& set) {
  if (BitSet(set, 0) && !ReadDataHeader(fb)) return false;
  for (int k = 1; k <= fb->numKeys; ++k) {
    if (!BitSet(set, k)) continue;
    if (!ReadIndexHeader(fb, k)) return false;
    KeyInfo& x = fb->ki[static_cast<size_t>(k)];
    x.curValid = false;
    // pageSets has to cover the index with the most allocated pages, so it is raised here and
    // never lowered.
    fb->pageSets = std::max(fb->pageSets, x.allocated);
    DropPages(fb, k);
  }
  return true;
}

// Locks (or unlocks) every slot but the own one, one try each.
bool LockOtherSlots(TIsamFileBlock* fb, bool lock) {
  NetInfo& ni = *fb->net;
  uint64_t own = SlotOffset(ni, ni.station);
  uint64_t end = 3 + static_cast<uint64_t>(ni.areaSize);
  uint64_t ranges[2][2] = {{3, own - 3}, {own + ni.slotSize, end - (own + ni.slotSize)}};
  bool first = false;
  for (auto& r : ranges) {
    if (r[1] == 0) continue;
    bool ok = lock ? LockPrim(fb, r[0], r[1], 0) : UnlockPrim(fb, r[0], r[1]);
    if (!ok) {
      // The first range is given back when the second cannot be had, so a failed call leaves no
      // lock behind.
      if (lock && first) UnlockPrim(fb, ranges[0][0], ranges[0][1]);
      return false;
    }
    first = true;
  }
  return true;
}

bool WriteArea(TIsamFileBlock* fb, const std::vector<uint8_t>& set, bool allOnes);

// The mark is gone: replay what the dialog file holds as a save log (or,
// where a writer died writing a committed batch, the batch journal), re-read
// everything and write a fresh area.
bool RepairArea(TIsamFileBlock* fb, bool underWriteLock, uint16_t mark) {
  // A reader holds just its own slot at this point. Repair rewrites files that everyone uses, so
  // it needs the other slots as well, which together amount to the write range.
  if (!underWriteLock && !LockOtherSlots(fb, true)) {
    SetErr(10330);
    return false;
  }
  bool ok;
  if (mark == kApplyMark) {
    TIsamPaths paths{fb->datPath, fb->ixPath, fb->diaPath, JournalPathOf(fb->datPath)};
    int replayed = 0;
    ok = RecoverJournal(paths, replayed);
  } else {
    ok = ReplaySaveLog(fb);
  }
  if (ok) {
    // The files may have changed in any part, so every header is read again and every page cache
    // dropped, whatever the own slot said.
    std::vector<uint8_t> all(fb->net->slotSize, 0xFF);
    ok = ReloadEntries(fb, all);
  }
  if (ok) {
    if (fb->saveMode && underWriteLock) {
      // In save mode the dialog file is about to serve as the save log, so the area is not written
      // now. ReleaseWriteLock sees this flag and writes it with all bits set.
      fb->net->rewritePending = true;
    } else {
      std::vector<uint8_t> all(fb->net->slotSize, 0xFF);
      ok = WriteArea(fb, all, true);
    }
  }
  if (!underWriteLock) {
    int32_t err = IsamError;
    LockOtherSlots(fb, false);
    if (!ok) SetErr(err);
  }
  return ok;
}

// Refresh at a read lock (taken here) or under a new write lock.
bool Refresh(TIsamFileBlock* fb, bool underWriteLock) {
  NetInfo& ni = *fb->net;
  const uint16_t slot = ni.slotSize;
  const uint64_t ownOff = SlotOffset(ni, ni.station);
  if (!underWriteLock) {
    if (!LockPrim(fb, ownOff, slot, kReadLockMs)) {
      SetErr(10140);
      return false;
    }
  }
  auto failOut = [&]() {
    if (!underWriteLock) {
      int32_t err = IsamError;
      // UnlockPrim may overwrite IsamOsError, so both codes are saved and put back for the caller.
      uint32_t os = IsamOsError;
      UnlockPrim(fb, ownOff, slot);
      SetErr(err);
      IsamOsError = os;
    }
    return false;
  };
  std::vector<uint8_t> own(slot, 0);
  uint16_t mark = 0;
  // The mark and the own slot come in one read when they end within 512 bytes: station 3 with
  // slotSize 2 needs 3 + 4 * 2 = 11. This is done only under the write lock, since the read
  // crosses slots that other stations may otherwise hold locked.
  size_t oneRead = 3 + static_cast<size_t>(ni.station + 1) * slot;
  if (underWriteLock && oneRead <= 512) {
    uint8_t buf[512];
    if (!FRead(fb->dia, 0, buf, oneRead)) return failOut();
    mark = Get16(buf + 1);
    std::memcpy(own.data(), buf + ownOff, slot);
  } else {
    uint8_t m[3];
    if (!FRead(fb->dia, 0, m, 3)) return failOut();
    mark = Get16(m + 1);
    if (mark == kAreaMark && !FRead(fb->dia, static_cast<int64_t>(ownOff), own.data(), slot)) return failOut();
  }
  if (mark != kAreaMark) {
    if (!RepairArea(fb, underWriteLock, mark)) return failOut();
    return true;
  }
  // An earlier refresh failed after it may already have cleared the slot, so its change bits
  // cannot be relied on. Everything counts as changed this time.
  if (ni.refreshAll) {
    std::fill(own.begin(), own.end(), 0xFF);
    ni.refreshAll = false;
  }
  // Without this bit the cached headers and pages are still current. With three indexes, a change
  // to index 2 alone shows as bits 2 and 4, or 0x14.
  if (BitSet(own, fb->numKeys + 1)) {
    // The slot is cleared before the reload. No mark can slip in between, because a writer needs
    // the whole area and this station holds its slot. A read-only station cannot clear its slot
    // and therefore reloads at each refresh until the slot changes.
    if (!fb->readOnly) {
      std::vector<uint8_t> zero(slot, 0);
      if (!FWrite(fb->dia, static_cast<int64_t>(ownOff), zero.data(), slot)) {
        ni.refreshAll = true;
        return failOut();
      }
    }
    if (!ReloadEntries(fb, own)) {
      // The marks on disk are already gone here, so the debt is remembered in memory and the next
      // refresh reloads everything.
      ni.refreshAll = true;
      return failOut();
    }
  }
  return true;
}

// Publishes a change set into every other station's slot.
bool WriteArea(TIsamFileBlock* fb, const std::vector<uint8_t>& set, bool allOnes) {
  NetInfo& ni = *fb->net;
  const size_t slot = ni.slotSize;
  const size_t area = static_cast<size_t>(ni.areaSize);
  std::vector<uint8_t> buf(2 + area);
  Put16(buf.data(), kAreaMark);
  uint8_t* slots = buf.data() + 2;
  // With allOnes the old content is not read, as the file may hold a save log or nothing at all in
  // place of the area.
  if (allOnes) {
    std::fill(slots, slots + area, 0xFF);
  } else {
    for (size_t off = 0; off < area; off += 512) {
      size_t n = std::min<size_t>(512, area - off);
      if (!FRead(fb->dia, static_cast<int64_t>(3 + off), slots + off, n)) return false;
    }
    // The new bits are added to the old ones, because a station that has not refreshed since an
    // earlier write still needs those marks.
    for (size_t s = 0; s * slot < area; ++s)
      for (size_t i = 0; i < slot; ++i) slots[s * slot + i] |= set[i];
  }
  // This station made the changes or has just reloaded everything, so its own slot starts empty.
  std::fill(slots + ni.station * slot, slots + (ni.station + 1) * slot, 0);
  // The first piece carries the mark.
  size_t first = std::min<size_t>(512, area);
  // An area of 1100 bytes goes out as 514 bytes at offset 1, 512 at 515 and 76 at 1027.
  if (!FWrite(fb->dia, 1, buf.data(), 2 + first)) return false;
  for (size_t off = first; off < area; off += 512) {
    size_t n = std::min<size_t>(512, area - off);
    if (!FWrite(fb->dia, static_cast<int64_t>(3 + off), slots + off, n)) return false;
  }
  return true;
}

}  // namespace

bool TakeTempReadLock(TIsamFileBlock* fb) { return Refresh(fb, false); }

bool ReleaseTempReadLock(TIsamFileBlock* fb) {
  NetInfo& ni = *fb->net;
  return UnlockPrim(fb, SlotOffset(ni, ni.station), ni.slotSize);
}

// Changes reach the files first, then the marks are published, and only then is the range
// unlocked, so no station can see a mark for data that is not yet written. On failure before the
// unlock, writeLocked and modified keep their values and the lock is still held.
bool ReleaseWriteLock(TIsamFileBlock* fb) {
  NetInfo& ni = *fb->net;
  bool ok = true;
  if (fb->modified || fb->saveMode || ni.rewritePending) {
    std::vector<uint8_t> set(ni.slotSize, 0);
    bool allOnes = fb->saveMode || ni.rewritePending;
    if (allOnes) {
      std::fill(set.begin(), set.end(), 0xFF);
    } else if (fb->jnl.on) {
      SetBit(set, fb->numKeys + 1);
      ok = JournalCommit(fb);
      for (int k = 0; ok && k <= fb->numKeys; ++k)
        if (fb->ki[static_cast<size_t>(k)].written) SetBit(set, k);
    } else {
      // Set even if no header bit follows, since Refresh looks at this bit first and ignores the
      // others without it.
      SetBit(set, fb->numKeys + 1);
      ok = WriteBackPages(fb);
      for (int k = 1; ok && k <= fb->numKeys; ++k) {
        KeyInfo& x = fb->ki[static_cast<size_t>(k)];
        if (x.dirty) ok = WriteIndexHeader(fb, k);
        if (x.written) SetBit(set, k);
      }
      if (ok) {
        KeyInfo& d = fb->ki[0];
        if (d.dirty || d.written) {
          ok = WriteDataHeader(fb, fb->modified ? 1 : 0);
          SetBit(set, 0);
        }
        // The in-use mark is cleared last, after pages and headers, so a release that stops
        // halfway does not leave the file marked as cleanly written.
        if (ok && fb->modified) ok = ClearInUseMark(fb);
      }
    }
    if (ok) ok = WriteArea(fb, set, allOnes);
    if (ok) ni.rewritePending = false;
  }
  if (!ok) return false;
  if (!UnlockPrim(fb, 3, static_cast<uint64_t>(ni.areaSize))) return false;
  ni.writeLocked = false;
  fb->modified = false;
  return true;
}

// ---------------------------------------------------------------- save log

// Replays a save log from offset 1 of the dialog file: page images and
// header images go back to their files. Every record is checked against the
// fileblock's shape first, so a damaged area is never written into the data.
bool ReplaySaveLog(TIsamFileBlock* fb) {
  if (fb->readOnly) {
    SetErr(10430);
    return false;
  }
  uint32_t err = 0;
  int64_t size = isamio::FileSize(fb->dia, err);
  if (size < 0) return SetOsErr(err, 10140), false;
  std::vector<uint8_t> log(static_cast<size_t>(std::max<int64_t>(size, 1)));
  if (size > 0 && !FRead(fb->dia, 0, log.data(), static_cast<size_t>(size))) return false;
  struct Write {
    plat::File* f;
    int64_t off;
    std::vector<uint8_t> bytes;
  };
  // Writes are collected first and carried out after the whole log has been checked, so a bad
  // record near the end still leaves the files untouched.
  std::vector<Write> writes;
  size_t pos = 1;
  auto bad = [&]() {
    SetErr(10180);
    return false;
  };
  while (pos + 2 <= log.size()) {
    uint16_t type = Get16(&log[pos]);
    if (type == kAreaMark) break;
    if (type == kLogHeaderType) {
      // A header record takes 36 bytes: type, index number, 28 bytes of header and the link of the
      // entry taken from the free list.
      if (pos + 36 > log.size()) break;  // a log that simply ends is complete
      const uint8_t* r = &log[pos];
      int k = Get16(r + 2);
      if (k > fb->numKeys) return bad();
      int32_t link = Get32(r + 32);
      std::vector<uint8_t> hdr(r + 4, r + 32);
      // The entry the operation took from its free list gets its link back.
      int32_t taken = Get32(hdr.data());
      std::vector<uint8_t> lb(4);
      Put32(lb.data(), link);
      if (k == 0) {
        hdr.resize(kDataHeaderLen);
        // The logged image has the same form for data and index headers. In the data file, offset
        // 16 holds the number of indexes and byte 20 the in-use flag, so both are set here.
        hdr[20] = 0;
        Put32(hdr.data() + 16, fb->numKeys);
        // A link of -2 means no free entry was taken. If an add took slot 7, whose link was 4, the
        // header image has 7 as its free head and 4 is written back into slot 7.
        if (link != -2) {
          if (taken < 1) return bad();
          writes.push_back({&fb->dat, static_cast<int64_t>(taken) * fb->ki[0].recLen, lb});
        }
        writes.push_back({&fb->dat, 0, hdr});
      } else {
        if (link != -2) {
          if (taken < 1) return bad();
          writes.push_back({&fb->ix, PageOffset(fb, k, taken), lb});
        }
        writes.push_back({&fb->ix, fb->ki[static_cast<size_t>(k)].section, hdr});
      }
      pos += 36;
    } else if (type >= 1 && type <= kMaxItems) {
      if (pos + 6 > log.size()) break;
      int k = Get16(&log[pos + 2]);
      if (k < 1 || k > fb->numKeys) return bad();
      const KeyInfo& x = fb->ki[static_cast<size_t>(k)];
      if (type > x.ipp) return bad();
      size_t items = static_cast<size_t>(type) * static_cast<size_t>(x.keyLen + 9);
      if (pos + 6 + items + 8 > log.size()) break;
      int32_t page = Get32(&log[pos + 6 + items]);
      int32_t lower = Get32(&log[pos + 6 + items + 4]);
      if (page < 1) return bad();
      std::vector<uint8_t> img(static_cast<size_t>(x.pageSize), 0);
      Put16(img.data(), type);
      Put32(img.data() + 2, lower);
      std::memcpy(img.data() + 6, &log[pos + 6], items);
      // Byte 8 of an item is its key length; a larger value than keyLen would reach into the next
      // item.
      for (int i = 0; i < type; ++i)
        if (img[6 + static_cast<size_t>(i) * static_cast<size_t>(x.keyLen + 9) + 8] > x.keyLen) return bad();
      writes.push_back({&fb->ix, PageOffset(fb, k, page), img});
      pos += 6 + items + 8;
    } else {
      return bad();
    }
  }
  for (const Write& w : writes)
    if (!FWrite(*w.f, w.off, w.bytes.data(), w.bytes.size())) return false;
  if (!writes.empty()) {
    if (!ReadDataHeader(fb)) return false;
    for (int k = 1; k <= fb->numKeys; ++k) {
      if (!ReadIndexHeader(fb, k)) return false;
      DropPages(fb, k);
      fb->pageSets = std::max(fb->pageSets, fb->ki[static_cast<size_t>(k)].allocated);
    }
  }
  // The log is cut off only after every write succeeded. If one failed, the log is still there for
  // another replay.
  if (!isamio::Truncate(fb->dia, 1, err)) return SetOsErr(err, 10140), false;
  return true;
}

}  // namespace isam_internal

using namespace isam_internal;

void IsamLockFileBlock(TIsamFileBlock* fb) {
  Frame f(fb, 0);
  if (!f.ok() || fb == kIsamNoFileBlock || !fb->net || fb->net->noLock || fb->net->writeLocked) return;
  NetInfo& ni = *fb->net;
  // The write range covers the own slot, so the read lock has to go first. Another station may
  // write in the gap; the Refresh below picks that up.
  if (ni.readLocked) {
    if (!UnlockPrim(fb, SlotOffset(ni, ni.station), ni.slotSize)) return SetErr(10340);
    ni.readLocked = false;
  }
  if (!LockPrim(fb, 3, static_cast<uint64_t>(ni.areaSize), kWriteLockMs)) return SetErr(10330);
  if (!Refresh(fb, true)) {
    int32_t err = IsamError;
    UnlockPrim(fb, 3, static_cast<uint64_t>(ni.areaSize));
    return SetErr(err);
  }
  // Cutting the area away removes the mark and leaves room for the save log from offset 1. If this
  // station dies before ReleaseWriteLock writes the area again, the next one misses the mark and
  // replays the log.
  if (fb->saveMode) {
    uint32_t err = 0;
    isamio::Truncate(fb->dia, 1, err);
  }
  ni.writeLocked = true;
  fb->modified = false;
  // ReleaseWriteLock turns these flags into change bits, so they must cover this lock period
  // alone.
  for (KeyInfo& x : fb->ki) x.written = false;
}

void IsamReadLockFileBlock(TIsamFileBlock* fb) {
  Frame f(fb, 0);
  if (!f.ok() || fb == kIsamNoFileBlock || !fb->net || fb->net->noLock || fb->net->readLocked) return;
  NetInfo& ni = *fb->net;
  // Going from write to read lock publishes the changes first. The step is not atomic, and Refresh
  // fetches what others wrote in between.
  if (ni.writeLocked && !ReleaseWriteLock(fb)) return SetErr(10340);
  // Refresh reports a lock it could not get as 10140, which callers of this function see as 10332.
  if (!Refresh(fb, false)) return SetErr(IsamError == 10140 ? 10332 : IsamError);
  ni.readLocked = true;
}

void IsamUnlockFileBlock(TIsamFileBlock* fb) {
  Frame f(fb, 0);
  if (!f.ok() || fb == kIsamNoFileBlock || !fb->net) return;
  NetInfo& ni = *fb->net;
  if (ni.writeLocked) {
    if (!ReleaseWriteLock(fb)) return SetErr(10340);
  } else if (ni.readLocked) {
    if (!UnlockPrim(fb, SlotOffset(ni, ni.station), ni.slotSize)) return SetErr(10340);
    ni.readLocked = false;
  }
}

bool IsamFileBlockIsLocked(TIsamFileBlock* fb) {
  Frame f(fb, 0);
  return f.ok() && fb != kIsamNoFileBlock && fb->net && fb->net->writeLocked;
}

bool IsamFileBlockIsReadLocked(TIsamFileBlock* fb) {
  Frame f(fb, 0);
  return f.ok() && fb != kIsamNoFileBlock && fb->net && fb->net->readLocked;
}

// The result 0 also stands for a block without network state or a call that could not enter its
// frame.
int IsamStationNumber(TIsamFileBlock* fb) {
  Frame f(fb, 0);
  if (!f.ok() || fb == kIsamNoFileBlock || !fb->net) return 0;
  return fb->net->station;
}

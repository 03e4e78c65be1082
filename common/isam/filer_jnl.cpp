// ISAM engine: the batch journal of shared fileblocks.
//
// A batch (the changes made under one write lock) is committed at the unlock
// by appending its changed records, pages and headers to <name>.JNL and
// flushing that file once; only then are they written into the data and index
// files, without a flush. Every few megabytes the files are flushed and the
// journal starts a new generation. After a kill or a power loss the committed
// batches still in the journal are written again (each frame holds the whole
// unit, so writing them twice is harmless) and a batch without its commit
// frame is dropped: the files hold every committed batch and nothing of one
// that was not.
//
// <name>.JNL
//   header, in two slots of 96 bytes at offsets 0 and 512 (the valid one of
//   the higher sequence counts, so a header torn by a power loss leaves the
//   other):
//     0  8  "KZISAMJ2"
//     8  8  sequence, written alternately into slot sequence mod 2
//    16  4  salt of the generation (frames of an older one do not match)
//    20  4  0
//    24  8  end: the offset after the last committed batch (1024 when empty)
//    32  8  data file device   40  8  inode   48  8  birth time (ns, 0 unknown)
//    56  8  index file device  64  8  inode   72  8  birth time (0s without indexes)
//    80 12  0
//    92  4  CRC-32 of bytes 0-91
//   frames from offset 1024, each 40 bytes followed by its payload:
//     0  4  salt
//     4  1  kind: 1 data file bytes, 2 index file bytes, 3 commit
//     5  3  0
//     8  4  payload length
//    12  4  span: bytes written at the offset, the payload then zeros
//             (commit: the number of frames of the batch)
//    16  8  offset in the file (commit: 0)
//    24  8  batch: the journal offset of the batch's first frame
//    32  4  CRC-32 of bytes 0-31 and the payload, started from the salt
//    36  4  0
// The files' device, inode and birth time tie a journal to its files: a
// journal left beside files that were replaced (a rebuild) is never written
// into them.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "common/isam/filer_impl.h"
#include "common/isam/isamio.h"
#include "common/tpzcrc.h"

namespace isam_internal {

namespace {

constexpr char kMagic[8] = {'K', 'Z', 'I', 'S', 'A', 'M', 'J', '2'};
constexpr size_t kSlotLen = 96;
constexpr int64_t kSlotStride = 512;
constexpr int64_t kHeaderLen = 1024;  // the frames start here
constexpr size_t kFrameLen = 40;
constexpr uint8_t kKindData = 1, kKindIndex = 2, kKindCommit = 3;
// The journal is emptied (the files flushed) once it grows past this.
constexpr int64_t kDefaultCheckpointBytes = int64_t{4} << 20;
int64_t kCheckpointBytes = kDefaultCheckpointBytes;
// A batch that holds more than this in memory moves it into the journal.
constexpr size_t kDefaultSpillBytes = size_t{4} << 20;
size_t kSpillBytes = kDefaultSpillBytes;
// No unit is longer: a frame that says more is damage.
constexpr uint32_t kMaxPayload = uint32_t{1} << 26;

struct Header {
  uint64_t seq = 0;
  uint32_t salt = 0;
  int64_t end = kHeaderLen;
  FileId dat, ix;
};

void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<int32_t>(static_cast<uint32_t>(v)));
  Put32(p + 4, static_cast<int32_t>(static_cast<uint32_t>(v >> 32)));
}
uint64_t Get64(const uint8_t* p) {
  return static_cast<uint64_t>(static_cast<uint32_t>(Get32(p))) |
         static_cast<uint64_t>(static_cast<uint32_t>(Get32(p + 4))) << 32;
}

uint32_t NewSalt() {
  // Called inside the engine's call frame (its mutex held).
  static std::mt19937 rng{std::random_device{}()};
  uint32_t s;
  do s = static_cast<uint32_t>(rng()); while (s == 0);
  return s;
}

bool Identity(plat::File& f, FileId& id) {
  id = FileId{};
  if (!f.IsOpen()) return true;
  struct statx st {};
  if (::statx(f.Fd(), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) {
    SetOsErr(5, 10140);
    return false;
  }
  id.dev = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  id.ino = st.stx_ino;
  // A new file may get the inode number of one just deleted; not its birth.
  if (st.stx_mask & STATX_BTIME)
    id.birth = static_cast<uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec;
  return true;
}

// The header of the higher sequence of the two slots; valid false when
// neither holds one (h.seq is then the highest sequence seen, 0 for none).
// False with the status set for a failed read.
bool ReadHeader(plat::File& f, Header& h, bool& valid) {
  valid = false;
  h = Header{};
  uint8_t b[kSlotStride + kSlotLen] = {};
  size_t got = 0;
  const uint32_t err = f.ReadAt(0, b, sizeof b, &got);
  if (err != 0) {
    SetOsErr(err, 10140);
    return false;
  }
  for (int slot = 0; slot < 2; ++slot) {
    const uint8_t* p = b + slot * kSlotStride;
    if (got < static_cast<size_t>(slot * kSlotStride) + kSlotLen) continue;
    if (std::memcmp(p, kMagic, 8) != 0 || static_cast<uint32_t>(Get32(p + 92)) != Crc32Block(0, p, 92)) continue;
    const uint64_t seq = Get64(p + 8);
    const int64_t end = static_cast<int64_t>(Get64(p + 24));
    if (valid && seq <= h.seq) continue;
    if (end < kHeaderLen) continue;
    h.seq = seq;
    h.salt = static_cast<uint32_t>(Get32(p + 16));
    h.end = end;
    h.dat = {Get64(p + 32), Get64(p + 40), Get64(p + 48)};
    h.ix = {Get64(p + 56), Get64(p + 64), Get64(p + 72)};
    valid = true;
  }
  return true;
}

// Writes h into slot h.seq mod 2.
bool WriteHeader(plat::File& f, const Header& h) {
  uint8_t b[kSlotLen] = {};
  std::memcpy(b, kMagic, 8);
  Put64(b + 8, h.seq);
  Put32(b + 16, static_cast<int32_t>(h.salt));
  Put64(b + 24, static_cast<uint64_t>(h.end));
  Put64(b + 32, h.dat.dev);
  Put64(b + 40, h.dat.ino);
  Put64(b + 48, h.dat.birth);
  Put64(b + 56, h.ix.dev);
  Put64(b + 64, h.ix.ino);
  Put64(b + 72, h.ix.birth);
  Put32(b + 92, static_cast<int32_t>(Crc32Block(0, b, 92)));
  return FWrite(f, static_cast<int64_t>(h.seq % 2) * kSlotStride, b, sizeof b);
}

// A new generation of the journal of these files, after the one read.
bool StartGeneration(plat::File& f, const Header& read, const FileId& dat, const FileId& ix) {
  Header h;
  h.seq = read.seq + 1;
  h.salt = NewSalt();
  h.dat = dat;
  h.ix = ix;
  return WriteHeader(f, h);
}

// Once the files hold every batch on disk, the journal keeps nothing of them:
// a new generation, and the frames cut away (they hold whole records, the
// passwords of a node book among them).
bool EmptyJournal(plat::File& f, const Header& read, const FileId& dat, const FileId& ix) {
  if (!StartGeneration(f, read, dat, ix)) return false;
  uint32_t err = 0;
  if (!isamio::Truncate(f, kHeaderLen, err)) return SetOsErr(err, 10140), false;
  return true;
}

struct FrameHead {
  uint32_t salt = 0;
  uint8_t kind = 0;
  uint32_t len = 0, span = 0;
  int64_t off = 0, batch = 0;
  uint32_t crc = 0;
};

// Appends a frame to out; its CRC covers the head and the payload.
void AppendFrame(std::vector<uint8_t>& out, uint32_t salt, uint8_t kind, int64_t off, uint32_t span,
                 int64_t batch, const uint8_t* payload, uint32_t len) {
  const size_t at = out.size();
  out.resize(at + kFrameLen + len);
  uint8_t* h = out.data() + at;
  std::memset(h, 0, kFrameLen);
  Put32(h, static_cast<int32_t>(salt));
  h[4] = kind;
  Put32(h + 8, static_cast<int32_t>(len));
  Put32(h + 12, static_cast<int32_t>(span));
  Put64(h + 16, static_cast<uint64_t>(off));
  Put64(h + 24, static_cast<uint64_t>(batch));
  if (len > 0) std::memcpy(h + kFrameLen, payload, len);
  uint32_t crc = Crc32Block(salt, h, 32);
  crc = Crc32Block(crc, h + kFrameLen, len);
  Put32(h + 32, static_cast<int32_t>(crc));
}

FrameHead ParseFrame(const uint8_t* h) {
  FrameHead f;
  f.salt = static_cast<uint32_t>(Get32(h));
  f.kind = h[4];
  f.len = static_cast<uint32_t>(Get32(h + 8));
  f.span = static_cast<uint32_t>(Get32(h + 12));
  f.off = static_cast<int64_t>(Get64(h + 16));
  f.batch = static_cast<int64_t>(Get64(h + 24));
  f.crc = static_cast<uint32_t>(Get32(h + 32));
  return f;
}

// Reads the frame at pos of the generation salt; false at the journal's end
// (a short read, another generation, damage).
bool NextFrame(plat::File& f, int64_t pos, uint32_t salt, FrameHead& fh, std::vector<uint8_t>& payload) {
  uint8_t h[kFrameLen];
  uint32_t err = 0;
  if (!isamio::ReadAt(f, pos, h, sizeof h, err)) return false;
  fh = ParseFrame(h);
  if (fh.salt != salt || fh.kind < kKindData || fh.kind > kKindCommit || fh.len > kMaxPayload) return false;
  if (fh.kind == kKindCommit ? fh.len != 0 : (fh.span < fh.len || fh.off < 0 || fh.span > kMaxPayload)) return false;
  payload.resize(fh.len);
  if (fh.len > 0 && !isamio::ReadAt(f, pos + static_cast<int64_t>(kFrameLen), payload.data(), fh.len, err))
    return false;
  uint32_t crc = Crc32Block(salt, h, 32);
  crc = Crc32Block(crc, payload.data(), fh.len);
  return crc == fh.crc;
}

// The journal's header for this batch: read, or made anew for a journal that
// is empty, damaged or left by other files.
bool CurrentHeader(TIsamFileBlock* fb, Header& h) {
  Journal& j = fb->jnl;
  bool valid = false;
  if (!ReadHeader(j.f, h, valid)) return false;
  if (valid && h.dat == j.datId && h.ix == j.ixId) return true;
  if (!StartGeneration(j.f, h, j.datId, j.ixId)) return false;
  return ReadHeader(j.f, h, valid);
}

bool BeginBatchFrames(TIsamFileBlock* fb) {
  Journal& j = fb->jnl;
  if (j.batchStart >= 0) return true;
  Header h;
  if (!CurrentHeader(fb, h)) return false;
  j.salt = h.salt;
  j.seq = h.seq;
  j.batchStart = h.end;
  j.spillEnd = h.end;
  j.spilledFrames = 0;
  return true;
}

bool UnitRead(TIsamFileBlock* fb, const JournalUnit& u, int within, void* buf, size_t n) {
  if (static_cast<size_t>(within) + n > u.len) return SetErr(10170), false;
  if (!u.bytes.empty()) {
    std::memcpy(buf, u.bytes.data() + within, n);
    return true;
  }
  return FRead(fb->jnl.f, u.at + within, buf, n);
}

bool Spill(TIsamFileBlock* fb);

bool UnitWrite(TIsamFileBlock* fb, std::unordered_map<int64_t, JournalUnit>& units, plat::File& file, int64_t base,
               uint32_t unitLen, int within, const void* buf, size_t n) {
  if (static_cast<size_t>(within) + n > unitLen) return SetErr(10170), false;
  Journal& j = fb->jnl;
  auto [it, fresh] = units.try_emplace(base);
  JournalUnit& u = it->second;
  if (u.bytes.empty()) {
    std::vector<uint8_t> cur(unitLen);
    bool ok = true;
    if (within == 0 && n == unitLen) {
      // written whole: nothing to read
    } else if (!fresh) {
      ok = FRead(j.f, u.at, cur.data(), unitLen);
    } else {
      ok = FRead(file, base, cur.data(), unitLen);
    }
    if (!ok) {
      if (fresh) units.erase(it);
      return false;
    }
    u.bytes = std::move(cur);
    u.at = -1;
    u.len = unitLen;
    j.heldBytes += unitLen;
  }
  std::memcpy(u.bytes.data() + within, buf, n);
  return j.heldBytes < kSpillBytes || Spill(fb);
}

// Frames of every unit held in memory go to the journal (not flushed: the
// commit flushes them with itself); the units are read back from there.
bool Spill(TIsamFileBlock* fb) {
  Journal& j = fb->jnl;
  if (!BeginBatchFrames(fb)) return false;
  thread_local std::vector<uint8_t> out;
  out.clear();
  struct Moved {
    JournalUnit* u;
    size_t at;
  };
  std::vector<Moved> moved;
  for (const auto& [off, len] : j.grown) AppendFrame(out, j.salt, kKindIndex, off, len, j.batchStart, nullptr, 0);
  const uint32_t grownFrames = static_cast<uint32_t>(j.grown.size());
  for (auto* units : {&j.dat, &j.ix}) {
    const uint8_t kind = units == &j.dat ? kKindData : kKindIndex;
    for (auto& [off, u] : *units) {
      if (u.bytes.empty()) continue;
      moved.push_back({&u, out.size() + kFrameLen});
      AppendFrame(out, j.salt, kind, off, u.len, j.batchStart, u.bytes.data(), u.len);
    }
  }
  if (out.empty()) return true;
  if (!FWrite(j.f, j.spillEnd, out.data(), out.size())) return false;
  for (const Moved& m : moved) {
    m.u->at = j.spillEnd + static_cast<int64_t>(m.at);
    std::vector<uint8_t>().swap(m.u->bytes);
  }
  j.spillEnd += static_cast<int64_t>(out.size());
  j.spilledFrames += static_cast<uint32_t>(moved.size()) + grownFrames;
  j.grown.clear();
  j.heldBytes = 0;
  return true;
}

}  // namespace

void JournalSetLimits(size_t spillBytes, int64_t checkpointBytes) {
  kSpillBytes = spillBytes ? spillBytes : kDefaultSpillBytes;
  kCheckpointBytes = checkpointBytes ? checkpointBytes : kDefaultCheckpointBytes;
}

std::string JournalPathOf(const std::string& datPath) {
  if (datPath.size() >= 4 && datPath.compare(datPath.size() - 4, 4, ".DAT") == 0)
    return datPath.substr(0, datPath.size() - 3) + "JNL";
  return datPath + ".JNL";
}

bool JournalAttach(TIsamFileBlock* fb) {
  Journal& j = fb->jnl;
  j.path = JournalPathOf(fb->datPath);
  // The journal holds the records of its data file: the same permissions.
  struct stat st {};
  const mode_t mode = ::fstat(fb->dat.Fd(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  uint32_t err = j.f.OpenRegular(j.path, plat::kAccessReadWrite, plat::kShareReadWrite, plat::FileCreate::OpenAlways, mode);
  if (err != 0) {
    SetOsErr(err, 10140);
    return false;
  }
  if (!Identity(fb->dat, j.datId) || !Identity(fb->ix, j.ixId)) return false;
  j.on = true;
  return true;
}

bool DataRead(TIsamFileBlock* fb, int32_t ref, int within, void* buf, size_t n) {
  const int64_t base = static_cast<int64_t>(ref) * fb->ki[0].recLen;
  if (!fb->jnl.dat.empty()) {
    auto it = fb->jnl.dat.find(base);
    if (it != fb->jnl.dat.end()) return UnitRead(fb, it->second, within, buf, n);
  }
  return FRead(fb->dat, base + within, buf, n);
}

bool DataWrite(TIsamFileBlock* fb, int32_t ref, int within, const void* buf, size_t n) {
  const int64_t base = static_cast<int64_t>(ref) * fb->ki[0].recLen;
  if (!Batching(fb)) return FWrite(fb->dat, base + within, buf, n);
  return UnitWrite(fb, fb->jnl.dat, fb->dat, base, static_cast<uint32_t>(fb->ki[0].recLen), within, buf, n);
}

bool IndexRead(TIsamFileBlock* fb, int k, int32_t page, int within, void* buf, size_t n, bool* fromBatch) {
  if (fromBatch) *fromBatch = false;
  const int64_t base = PageOffset(fb, k, page);
  Journal& j = fb->jnl;
  if (!j.ix.empty()) {
    auto it = j.ix.find(base);
    if (it != j.ix.end()) {
      if (!UnitRead(fb, it->second, within, buf, n)) return false;
      if (fromBatch) {
        // The cache holds the page from now on, dirty.
        *fromBatch = true;
        if (!it->second.bytes.empty()) j.heldBytes -= it->second.len;
        j.ix.erase(it);
      }
      return true;
    }
  }
  return FRead(fb->ix, base + within, buf, n);
}

bool IndexWrite(TIsamFileBlock* fb, int k, int32_t page, int within, const void* buf, size_t n) {
  const int64_t base = PageOffset(fb, k, page);
  if (!Batching(fb)) return FWrite(fb->ix, base + within, buf, n);
  return UnitWrite(fb, fb->jnl.ix, fb->ix, base, static_cast<uint32_t>(fb->ki[static_cast<size_t>(k)].pageSize), within,
                   buf, n);
}

bool JournalSpillIfLarge(TIsamFileBlock* fb) { return fb->jnl.heldBytes < kSpillBytes || Spill(fb); }

void JournalDiscard(TIsamFileBlock* fb) {
  Journal& j = fb->jnl;
  j.dat.clear();
  j.ix.clear();
  j.grown.clear();
  j.heldBytes = 0;
  j.batchStart = -1;
  j.spilledFrames = 0;
}

bool JournalCommit(TIsamFileBlock* fb) {
  Journal& j = fb->jnl;
  // What the batch changed: (kind, offset) -> image. Pages in the cache are
  // newer than the same pages given up to the batch earlier.
  struct Img {
    uint8_t kind;
    int64_t off;
    uint32_t span, len;
    size_t arena;    // payload in the arena, or
    int64_t at;      // in the journal (spilled), or
    const uint8_t* p;  // in a held unit
  };
  thread_local std::vector<uint8_t> arena;
  arena.clear();
  std::vector<Img> imgs;
  imgs.reserve(j.dat.size() + j.ix.size() + 64);
  for (auto* units : {&j.dat, &j.ix}) {
    const uint8_t kind = units == &j.dat ? kKindData : kKindIndex;
    for (const auto& [off, u] : *units)
      imgs.push_back({kind, off, u.len, u.len, 0, u.bytes.empty() ? u.at : -1, u.bytes.empty() ? nullptr : u.bytes.data()});
  }
  std::vector<PageBuf*> pages;
  for (PageBuf& b : E().bufs)
    if (b.owner == fb && b.dirty) pages.push_back(&b);
  size_t arenaNeed = 0;
  for (PageBuf* b : pages) arenaNeed += static_cast<size_t>(fb->ki[static_cast<size_t>(b->index)].pageSize);
  arena.resize(arenaNeed + static_cast<size_t>(fb->numKeys) * kIndexHeaderLen + kDataHeaderLen);
  size_t used = 0;
  for (PageBuf* b : pages) {
    const uint32_t len = static_cast<uint32_t>(PageImage(b, arena.data() + used));
    imgs.push_back({kKindIndex, PageOffset(fb, b->index, b->page),
                    static_cast<uint32_t>(fb->ki[static_cast<size_t>(b->index)].pageSize), len, used, -1, nullptr});
    used += len;
  }
  for (int k = 1; k <= fb->numKeys; ++k) {
    KeyInfo& x = fb->ki[static_cast<size_t>(k)];
    if (!x.dirty) continue;
    IndexHeaderImage(fb, k, arena.data() + used);
    imgs.push_back({kKindIndex, x.section, kIndexHeaderLen, kIndexHeaderLen, used, -1, nullptr});
    used += kIndexHeaderLen;
  }
  if (fb->ki[0].dirty) {
    DataHeaderImage(fb, 0, arena.data() + used);
    imgs.push_back({kKindData, 0, kDataHeaderLen, kDataHeaderLen, used, -1, nullptr});
    used += kDataHeaderLen;
  }
  if (imgs.empty() && j.grown.empty() && j.batchStart < 0) return true;
  for (Img& m : imgs)
    if (!m.p && m.at < 0) m.p = arena.data() + m.arena;
  // Later entries of the same unit win: sort stably, keep the last of each.
  std::stable_sort(imgs.begin(), imgs.end(),
                   [](const Img& a, const Img& b) { return a.kind != b.kind ? a.kind < b.kind : a.off < b.off; });
  {
    std::vector<Img> last;
    last.reserve(imgs.size());
    for (const Img& m : imgs) {
      if (!last.empty() && last.back().kind == m.kind && last.back().off == m.off)
        last.back() = m;
      else
        last.push_back(m);
    }
    imgs.swap(last);
  }

  // A station that finds this mark knows that a writer died while writing a
  // committed batch into the files, and writes the journal back.
  uint8_t mark[2];
  Put16(mark, kApplyMark);
  if (!FWrite(fb->dia, 1, mark, 2)) return false;
  if (!BeginBatchFrames(fb)) return false;
  thread_local std::vector<uint8_t> out;
  out.clear();
  uint32_t frames = j.spilledFrames;
  // Added page sets first: the pages written into them come after.
  for (const auto& [off, len] : j.grown) {
    AppendFrame(out, j.salt, kKindIndex, off, len, j.batchStart, nullptr, 0);
    ++frames;
  }
  for (const Img& m : imgs) {
    if (!m.p) continue;  // spilled: in the journal already
    AppendFrame(out, j.salt, m.kind, m.off, m.span, j.batchStart, m.p, m.len);
    ++frames;
  }
  AppendFrame(out, j.salt, kKindCommit, 0, frames, j.batchStart, nullptr, 0);
  if (!FWrite(j.f, j.spillEnd, out.data(), out.size()) || !SyncChecked(j.f)) return false;
  // Committed.
  const int64_t end = j.spillEnd + static_cast<int64_t>(out.size());
  j.batchStart = -1;
  j.spilledFrames = 0;
  Header h;
  h.seq = j.seq + 1;
  h.salt = j.salt;
  h.end = end;
  h.dat = j.datId;
  h.ix = j.ixId;
  if (!WriteHeader(j.f, h)) return false;

  // Into the files, neighbours in one write each.
  thread_local std::vector<uint8_t> run;
  for (size_t i = 0; i < imgs.size();) {
    const uint8_t kind = imgs[i].kind;
    const int64_t start = imgs[i].off;
    run.clear();
    size_t n = i;
    while (n < imgs.size() && imgs[n].kind == kind && imgs[n].off == start + static_cast<int64_t>(run.size())) {
      const Img& m = imgs[n];
      const size_t at = run.size();
      run.resize(at + m.span, 0);
      if (m.p) {
        std::memcpy(run.data() + at, m.p, m.len);
      } else if (!FRead(j.f, m.at, run.data() + at, m.len)) {
        return false;
      }
      ++n;
    }
    if (!FWrite(kind == kKindData ? fb->dat : fb->ix, start, run.data(), run.size())) return false;
    i = n;
  }
  for (PageBuf* b : pages) b->dirty = false;
  for (int k = 0; k <= fb->numKeys; ++k) {
    KeyInfo& x = fb->ki[static_cast<size_t>(k)];
    if (x.dirty) x.written = true;
    x.dirty = false;
  }
  JournalDiscard(fb);
  if (end > kCheckpointBytes) return JournalCheckpoint(fb);
  return true;
}

bool JournalCheckpoint(TIsamFileBlock* fb) {
  Journal& j = fb->jnl;
  if (fb->ix.IsOpen() && !SyncChecked(fb->ix)) return false;
  if (!SyncChecked(fb->dat)) return false;
  Header h;
  bool valid = false;
  return ReadHeader(j.f, h, valid) && EmptyJournal(j.f, h, j.datId, j.ixId);
}

bool JournalHoldsBatches(TIsamFileBlock* fb) {
  Header h;
  bool valid = false;
  return ReadHeader(fb->jnl.f, h, valid) && valid && h.end > kHeaderLen;
}

bool JournalNeedsRecovery(const std::string& jnlPath) {
  if (!isamio::Exists(jnlPath)) return false;
  plat::File f;
  if (isamio::Open(f, jnlPath, false, true) != 0) return true;  // let the recovery say why
  Header h;
  bool valid = false;
  if (!ReadHeader(f, h, valid) || !valid) return false;
  FrameHead fh;
  std::vector<uint8_t> payload;
  return NextFrame(f, kHeaderLen, h.salt, fh, payload);
}

bool RecoverJournal(const TIsamPaths& paths, int& replayed) {
  replayed = 0;
  auto open = [&paths](plat::File& f, const std::string& path) {
    uint32_t err = isamio::Open(f, path, true, true);
    if (err == 0) return true;
    SetOsErr(err, 10140);
    SetErrBecause(IsamError, "the journal " + paths.jnl + " holds changes that cannot be written back: " + path +
                                 " cannot be opened for writing");
    return false;
  };
  plat::File jf, dat, ix;
  if (!open(jf, paths.jnl) || !open(dat, paths.dat)) return false;
  if (isamio::Exists(paths.ix) && !open(ix, paths.ix)) return false;
  Header h;
  bool valid = false;
  if (!ReadHeader(jf, h, valid)) return false;
  FileId datId, ixId;
  if (!Identity(dat, datId) || !Identity(ix, ixId)) return false;
  const bool ours = valid && h.dat == datId && h.ix == ixId;
  if (ours) {
    struct Pending {
      uint8_t kind;
      int64_t off, at;
      uint32_t len, span;
    };
    std::vector<Pending> pending;
    int64_t batch = -1;
    FrameHead fh;
    std::vector<uint8_t> payload;
    int64_t pos = kHeaderLen;
    while (NextFrame(jf, pos, h.salt, fh, payload)) {
      const int64_t at = pos + static_cast<int64_t>(kFrameLen);
      pos = at + fh.len;
      if (fh.kind == kKindCommit) {
        if (fh.batch == batch && fh.span == pending.size()) {
          for (const Pending& p : pending) {
            plat::File& f = p.kind == kKindData ? dat : ix;
            if (!f.IsOpen()) return SetErrBecause(10180, "the journal " + paths.jnl + " names an index file that is missing"), false;
            payload.assign(p.span, 0);
            if (!FRead(jf, p.at, payload.data(), p.len) || !FWrite(f, p.off, payload.data(), payload.size())) return false;
          }
          ++replayed;
        }
        pending.clear();
        batch = -1;
        continue;
      }
      if (fh.batch != batch) {
        pending.clear();
        batch = fh.batch;
      }
      pending.push_back({fh.kind, fh.off, at, fh.len, fh.span});
    }
    if (replayed > 0 && ((ix.IsOpen() && !SyncChecked(ix)) || !SyncChecked(dat))) return false;
  }
  return EmptyJournal(jf, h, datId, ixId);
}

}  // namespace isam_internal

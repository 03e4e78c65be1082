/*
 * Checks a database by reading its data and index files directly, without opening a fileblock. The
 * check locks the dialog area against other stations, writes back a pending journal, and then
 * builds a map of the slots in use. The free chain and each index tree are compared with that map
 * and with the header counts. Findings are collected as text, so a true result means that the
 * check ran, not that the database is sound. A second entry point reads just the record length and
 * the key definitions, and takes no lock.
 */
#include "common/isam/isamcheck.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "common/isam/filer.h"
#include "common/isam/filer_impl.h"
#include "common/isam/isamio.h"
#include "platform/clock.h"
#include "platform/errors.h"

using isam_internal::Get16;
using isam_internal::Get32;

namespace {

// Pages of all indexes are interleaved in sets. Page p of an index lies at p * setSize + section,
// and set 0 holds the headers.
struct IxDef {
  int64_t section = 0;
  int32_t pageSize = 0, freeHead = -1, freeCount = 0, allocated = 0, root = 0, keys = 0;
  int ipp = 62, keyLen = 0;
  bool dups = false;
};

std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

bool ReadAll(plat::File& f, int64_t off, void* buf, size_t n) {
  uint32_t err = 0;
  return isamio::ReadAt(f, off, buf, n, err);
}

// Each header sits where the previous index's page size ends, so the headers must be read in
// order. Page sizes of 1246 and 1804 put index 2 at 1246 and make setSize 3050; page 3 of index 2
// is then at 3 * 3050 + 1246 = 10396.
bool ReadIndexDefs(plat::File& ix, int numKeys, std::vector<IxDef>& defs, std::vector<std::string>& problems,
                   int64_t& setSize) {
  int64_t off = 0;
  defs.assign(static_cast<size_t>(numKeys) + 1, IxDef{});
  for (int k = 1; k <= numKeys; ++k) {
    uint8_t h[28];
    if (!ReadAll(ix, off, h, sizeof h)) {
      problems.push_back("index " + std::to_string(k) + ": header cannot be read");
      return false;
    }
    IxDef& d = defs[static_cast<size_t>(k)];
    d.section = off;
    d.freeHead = Get32(h);
    d.freeCount = Get32(h + 4);
    d.allocated = Get32(h + 8);
    d.pageSize = Get32(h + 12);
    d.root = Get32(h + 16);
    d.dups = h[20] != 0;
    d.keys = Get32(h + 22);
    uint16_t ipp = Get16(h + 26);
    // A stored 0 means 62 items per page; replacing it also keeps the divisions below from
    // dividing by zero.
    d.ipp = ipp == 0 ? 62 : ipp;
    if (d.ipp > 62 || d.pageSize <= 6 || (d.pageSize - 6) % d.ipp != 0 || (d.pageSize - 6) / d.ipp - 9 < 1 ||
        (d.pageSize - 6) / d.ipp - 9 > 80) {
      problems.push_back("index " + std::to_string(k) + ": page size " + std::to_string(d.pageSize) +
                         " does not fit " + std::to_string(d.ipp) + " items per page");
      return false;
    }
    // The key length is not stored but follows from the page size: a 6-byte page head, then per
    // item 9 bytes plus the key. For 1246 bytes and 62 items this is 1240 / 62 - 9 = 11.
    d.keyLen = (d.pageSize - 6) / d.ipp - 9;
    off += d.pageSize;
  }
  setSize = off;
  return true;
}

// lower is the child with the keys before the first item, and each item's page is the child with
// the keys after that item. In a leaf they are all 0.
struct PageImage {
  int count = 0;
  int32_t lower = 0;
  struct It {
    int32_t ref, page;
    std::string key;
  };
  std::vector<It> items;
};

// On failure, why gets the end of a sentence that the caller starts with the page number.
bool ReadPage(plat::File& ix, const IxDef& d, int64_t setSize, int32_t page, PageImage& img, std::string& why) {
  std::vector<uint8_t> buf(static_cast<size_t>(d.pageSize));
  if (!ReadAll(ix, static_cast<int64_t>(page) * setSize + d.section, buf.data(), buf.size())) {
    why = "cannot be read";
    return false;
  }
  img.count = Get16(buf.data());
  img.lower = Get32(buf.data() + 2);
  // This limit also keeps the loop below inside buf, because exactly ipp items fit into a page.
  if (img.count > d.ipp) {
    why = "holds " + std::to_string(img.count) + " items, more than " + std::to_string(d.ipp);
    return false;
  }
  img.items.clear();
  const int stride = d.keyLen + 9;
  for (int i = 0; i < img.count; ++i) {
    const uint8_t* q = buf.data() + 6 + i * stride;
    // A longer key would be copied from the next item or from beyond the buffer.
    if (q[8] > d.keyLen) {
      why = "item " + std::to_string(i + 1) + " has a key longer than " + std::to_string(d.keyLen);
      return false;
    }
    img.items.push_back({Get32(q), Get32(q + 4), std::string(reinterpret_cast<const char*>(q + 9), q[8])});
  }
  return true;
}

// Compares bytes as unsigned, and a key that is the start of another sorts before it. The record
// number decides between equal keys only if duplicates are allowed; otherwise equal keys give 0,
// which Visit reports.
int CmpPair(const std::string& ak, int32_t ar, const std::string& bk, int32_t br, bool dups) {
  int c = std::memcmp(ak.data(), bk.data(), std::min(ak.size(), bk.size()));
  if (c != 0) return c < 0 ? -1 : 1;
  if (ak.size() != bk.size()) return ak.size() < bk.size() ? -1 : 1;
  if (!dups) return 0;
  return ar < br ? -1 : (ar > br ? 1 : 0);
}

// Walks one index in key order and remembers the previous key, so each key is compared with just
// one other. One object serves one index; seen and keys are read again after the walk for the page
// and key counts.
struct TreeWalk {
  plat::File* ix;
  const IxDef* d;
  int64_t setSize;
  int k;
  const std::vector<uint8_t>* inUse;  // per slot: 1 in use
  std::set<int32_t> seen;
  std::vector<std::string>* problems;
  int32_t keys = 0;
  // Set by the first leaf reached, and every later leaf must match it. It stays -1 for an empty
  // tree, so the reported depth is 0.
  int leafDepth = -1;
  bool havePrev = false;
  std::string prevKey;
  int32_t prevRef = 0;

  void Problem(const std::string& s) {
    // The list is shared by the whole check, and the limit keeps a badly damaged index from
    // flooding it.
    if (problems->size() < 200) problems->push_back("index " + std::to_string(k) + ": " + s);
  }

  void Visit(const std::string& key, int32_t ref) {
    ++keys;
    if (havePrev && CmpPair(prevKey, prevRef, key, ref, d->dups) >= 0)
      Problem("key " + Hex(key) + " (record " + std::to_string(ref) + ") out of order after " + Hex(prevKey) +
              " (record " + std::to_string(prevRef) + ")");
    if (ref < 1 || ref >= static_cast<int32_t>(inUse->size()) || !(*inUse)[static_cast<size_t>(ref)])
      Problem("key " + Hex(key) + " refers to record " + std::to_string(ref) + ", which is not in use");
    // The key becomes the new reference even when it was out of order, so one misplaced key does
    // not make all later ones look wrong.
    havePrev = true;
    prevKey = key;
    prevRef = ref;
  }

  // The depth, range and seen tests come before the read and end the recursion even if damaged
  // links form a loop. Faults in a readable page's contents are reported, and the walk goes on.
  void Walk(int32_t page, int depth, bool isRoot) {
    if (depth >= 8) return Problem("tree deeper than 8 levels at page " + std::to_string(page));
    if (page < 1 || page > d->allocated) return Problem("page reference " + std::to_string(page) + " out of range");
    if (!seen.insert(page).second) return Problem("page " + std::to_string(page) + " is reached twice");
    PageImage img;
    std::string why;
    if (!ReadPage(*ix, *d, setSize, page, img, why)) return Problem("page " + std::to_string(page) + " " + why);
    if (img.count == 0) Problem("page " + std::to_string(page) + " is empty");
    // Pages other than the root must be at least half full: 31 items when 62 fit.
    if (!isRoot && img.count < d->ipp / 2)
      Problem("page " + std::to_string(page) + " holds " + std::to_string(img.count) + " items, below half");
    bool leaf = img.lower == 0;
    for (const auto& it : img.items)
      if ((it.page == 0) != leaf) Problem("page " + std::to_string(page) + " mixes leaf and inner items");
    if (leaf) {
      if (leafDepth < 0) leafDepth = depth;
      else if (leafDepth != depth) Problem("leaf page " + std::to_string(page) + " at another depth");
      for (const auto& it : img.items) Visit(it.key, it.ref);
      return;
    }
    // The lower child comes first, then each item followed by its own child. Visit relies on this
    // order to see the keys ascending.
    Walk(img.lower, depth + 1, false);
    for (const auto& it : img.items) {
      Visit(it.key, it.ref);
      if (it.page != 0) Walk(it.page, depth + 1, false);
    }
  }
};

// Holds the write lock range of a valid dialog area while the check reads.
struct DialogLock {
  plat::File f;
  uint64_t len = 0;
  // This body runs before f is destroyed, so the file is still open for the unlock. A zero len
  // means that no lock was taken.
  ~DialogLock() {
    if (len) f.Unlock(3, len);
  }
};

// Returns true without a lock when there is no dialog file, it cannot be opened, or it holds no
// area. It returns false only when the lock could not be had.
bool LockDialog(const std::string& diaPath, int numKeys, DialogLock& dl, std::vector<std::string>& problems) {
  if (!isamio::Exists(diaPath)) return true;
  if (isamio::Open(dl.f, diaPath, true, true) != 0) return true;  // nobody shares it then
  uint32_t err = 0;
  int64_t size = isamio::FileSize(dl.f, err);
  uint8_t m[3];
  // A valid area, or one a writer left while writing a committed batch.
  if (size < 3 || !ReadAll(dl.f, 0, m, 3) || (Get16(m + 1) != isam_internal::kAreaMark && Get16(m + 1) != isam_internal::kApplyMark))
    return true;
  // One bit for the data file, one per index and one for any change: seven indexes need nine bits
  // and so two bytes.
  uint64_t slot = static_cast<uint64_t>((numKeys + 1) / 8 + 1);
  uint64_t area = static_cast<uint64_t>(size - 3);
  // Only whole slots count: with 17 bytes after the mark and slots of 2, the range is 16 bytes.
  area -= area % slot;
  if (area == 0) return true;
  // This is the range a writer locks, and it covers the readers' slots too, so the check waits for
  // both. 48 tries with 64 ms between them last about three seconds.
  for (int tries = 0; tries < 48; ++tries) {
    if (dl.f.Lock(3, area) == 0) {
      dl.len = area;
      return true;
    }
    plat::SleepMs(64);
  }
  problems.push_back("the database is locked by another station; try again later");
  return false;
}

}  // namespace

bool IsamCheckDatabase(const std::string& name, TIsamCheckResult& r) {
  r = TIsamCheckResult{};
  TIsamPaths paths;
  if (!IsamSplitFileBlockName(name, paths)) {
    r.problems.push_back("name does not give paths of at most 64 characters: " + name);
    return false;
  }
  plat::File dat;
  if (isamio::Open(dat, paths.dat, false, true) != 0) {
    r.problems.push_back("cannot open " + paths.dat);
    return false;
  }
  uint8_t h[21];
  if (!ReadAll(dat, 0, h, sizeof h)) {
    r.problems.push_back("cannot read the header of " + paths.dat);
    return false;
  }
  int32_t freeHead = Get32(h), freeCount = Get32(h + 4), allocated = Get32(h + 8), recLen = Get32(h + 12);
  const int32_t numKeys = Get32(h + 16);
  r.recordLength = recLen;
  r.recordsAllocated = allocated;
  r.inUseFlag = h[20] != 0;
  // numKeys must be plausible before LockDialog works out the slot size from it.
  if (recLen < 21 || numKeys < 0 || numKeys > 10) {
    r.problems.push_back("data header damaged (record length " + std::to_string(recLen) + ", " +
                         std::to_string(numKeys) + " indexes)");
    return false;
  }
  // Stays in scope until the function returns, so the lock covers every read that follows.
  DialogLock dl;
  if (!LockDialog(paths.dia, numKeys, dl, r.problems)) return false;
  if (isam_internal::JournalNeedsRecovery(paths.jnl)) {
    // The replay runs with the engine's mutex held, so other threads of this process stay out of
    // the engine meanwhile.
    std::lock_guard<std::mutex> g(isam_internal::E().mu);
    if (!isam_internal::RecoverJournal(paths, r.journalBatches)) {
      r.problems.push_back("the journal " + paths.jnl + " cannot be written back: " +
                           (IsamErrorReason().empty() ? "engine error " + std::to_string(IsamError) : IsamErrorReason()));
      return false;
    }
  }
  if (!ReadAll(dat, 0, h, sizeof h)) return false;  // again, under the lock
  freeHead = Get32(h);
  freeCount = Get32(h + 4);
  allocated = Get32(h + 8);
  r.recordsAllocated = allocated;
  // The lock range and the slot positions depend on these two values, which were first read
  // without the lock.
  if (Get32(h + 12) != recLen || Get32(h + 16) != numKeys) {
    r.problems.push_back("the data header changed while the check began");
    return false;
  }
  // Only this second reading, taken after any replay, counts as a problem. r.inUseFlag also keeps
  // a flag seen in the first one.
  if (h[20] != 0) {
    r.inUseFlag = true;
    r.problems.push_back("in-use flag set: the database was not closed cleanly and must be rebuilt");
  }
  uint32_t err = 0;
  int64_t size = isamio::FileSize(dat, err);
  // Counts the file cannot hold would send the walk far past its end.
  const std::string fault = isam_internal::DataHeaderFault(freeHead, freeCount, allocated, recLen, size);
  if (size < 0 || !fault.empty()) {
    r.problems.push_back(size < 0 ? "cannot take the size of " + paths.dat : "data header: " + fault);
    return true;
  }
  // Slots: 1 in use, 0 free.
  std::vector<uint8_t> inUse(static_cast<size_t>(allocated) + 1, 0);
  std::vector<uint8_t> block(static_cast<size_t>(recLen));
  for (int32_t s = 1; s <= allocated; ++s) {
    uint8_t w[4];
    // Slot s starts at s * recLen; the space of slot 0 belongs to the header.
    if (!ReadAll(dat, static_cast<int64_t>(s) * recLen, w, 4)) {
      r.problems.push_back("record " + std::to_string(s) + " cannot be read");
      return true;
    }
    inUse[static_cast<size_t>(s)] = Get32(w) == 0;
  }
  // The free chain.
  std::set<int32_t> chain;
  // Follows the links from the header until -1. Range, loop and in-use tests come before the next
  // read, so a damaged link cannot lead outside the file or round forever.
  for (int32_t p = freeHead; p != -1;) {
    if (p < 1 || p > allocated) {
      r.problems.push_back("free chain link " + std::to_string(p) + " out of range");
      break;
    }
    if (!chain.insert(p).second) {
      r.problems.push_back("free chain loops at record " + std::to_string(p));
      break;
    }
    if (inUse[static_cast<size_t>(p)]) {
      r.problems.push_back("free chain holds record " + std::to_string(p) + ", which is in use");
      break;
    }
    uint8_t w[4];
    ReadAll(dat, static_cast<int64_t>(p) * recLen, w, 4);
    p = Get32(w);
  }
  // A walk that broke off early normally shows up here too, as a count that is too low.
  if (static_cast<int32_t>(chain.size()) != freeCount)
    r.problems.push_back("free chain holds " + std::to_string(chain.size()) + " records, the header counts " +
                         std::to_string(freeCount));
  // Each slot must be either in use or on the chain; one that is neither can never be reused.
  for (int32_t s = 1; s <= allocated; ++s) {
    if (inUse[static_cast<size_t>(s)]) ++r.recordsInUse;
    else if (!chain.count(s) && r.problems.size() < 200)
      r.problems.push_back("record " + std::to_string(s) + " is neither in use nor on the free chain");
  }
  r.recordsFree = static_cast<int32_t>(chain.size());
  if (numKeys == 0) return true;

  plat::File ix;
  if (isamio::Open(ix, paths.ix, false, true) != 0) {
    r.problems.push_back("cannot open " + paths.ix);
    return true;
  }
  std::vector<IxDef> defs;
  int64_t setSize = 0;
  if (!ReadIndexDefs(ix, numKeys, defs, r.problems, setSize)) return true;
  const int64_t ixSize = isamio::FileSize(ix, err);
  for (int k = 1; k <= numKeys; ++k) {
    const IxDef& d = defs[static_cast<size_t>(k)];
    const std::string ixFault =
        isam_internal::IndexHeaderFault(d.freeHead, d.freeCount, d.allocated, d.root, d.keys, setSize, ixSize);
    if (!ixFault.empty()) {
      r.problems.push_back("index " + std::to_string(k) + " header: " + ixFault);
      // Zeros are added for a skipped index, so that position k - 1 in both lists still belongs to
      // index k.
      r.keysPerIndex.push_back(0);
      r.depthPerIndex.push_back(0);
      continue;
    }
    TreeWalk w;
    w.ix = &ix;
    w.d = &d;
    w.setSize = setSize;
    w.k = k;
    w.inUse = &inUse;
    w.problems = &r.problems;
    // A root of 0 is an empty tree, which is valid and gives 0 keys and depth 0.
    if (d.root != 0) w.Walk(d.root, 0, true);
    r.keysPerIndex.push_back(w.keys);
    r.depthPerIndex.push_back(w.leafDepth + 1);
    if (w.keys != d.keys)
      w.Problem("tree holds " + std::to_string(w.keys) + " keys, the header counts " + std::to_string(d.keys));
    std::set<int32_t> freePages;
    for (int32_t p = d.freeHead; p != -1;) {
      if (p < 1 || p > d.allocated) {
        w.Problem("free page link " + std::to_string(p) + " out of range");
        break;
      }
      if (!freePages.insert(p).second) {
        w.Problem("free page chain loops at page " + std::to_string(p));
        break;
      }
      // Reported without leaving the loop, since the link of a page that is also in the tree is
      // still bounded by the tests above.
      if (w.seen.count(p)) w.Problem("page " + std::to_string(p) + " is both in the tree and free");
      uint8_t b[4];
      if (!ReadAll(ix, static_cast<int64_t>(p) * setSize + d.section, b, 4)) {
        w.Problem("free page " + std::to_string(p) + " cannot be read");
        break;
      }
      p = Get32(b);
    }
    if (static_cast<int32_t>(freePages.size()) != d.freeCount)
      w.Problem("free page chain holds " + std::to_string(freePages.size()) + " pages, the header counts " +
                std::to_string(d.freeCount));
    // Every allocated page has to be in the tree or free. With 10 allocated, 7 in the tree and 2
    // free, one page is lost; a page in both places is counted twice.
    if (static_cast<int32_t>(w.seen.size() + freePages.size()) != d.allocated)
      w.Problem(std::to_string(d.allocated) + " pages allocated, " + std::to_string(w.seen.size()) +
                " in the tree and " + std::to_string(freePages.size()) + " free");
  }
  return true;
}

// Neither locks the dialog file nor replays a journal, as it reads just the fixed definitions in
// the headers. On failure, why tells the reason and shape may be partly filled.
bool IsamReadShape(const std::string& name, TIsamShape& shape, std::string& why) {
  shape = TIsamShape{};
  TIsamPaths paths;
  if (!IsamSplitFileBlockName(name, paths)) {
    why = "name does not give paths of at most 64 characters: " + name;
    return false;
  }
  plat::File dat;
  uint32_t err = isamio::Open(dat, paths.dat, false, true);
  if (err != 0) {
    why = "cannot open " + paths.dat + " (" + plat::WinErrorText(err) + ")";
    return false;
  }
  uint8_t h[21];
  if (!ReadAll(dat, 0, h, sizeof h)) {
    why = "cannot read the header of " + paths.dat;
    return false;
  }
  shape.recordLength = Get32(h + 12);
  const int32_t numKeys = Get32(h + 16);
  if (shape.recordLength < 21 || numKeys < 0 || numKeys > 10) {
    why = "data header of " + paths.dat + " damaged (record length " + std::to_string(shape.recordLength) + ", " +
          std::to_string(numKeys) + " indexes)";
    return false;
  }
  shape.numKeys = numKeys;
  if (numKeys == 0) return true;
  plat::File ix;
  err = isamio::Open(ix, paths.ix, false, true);
  if (err != 0) {
    why = "cannot open " + paths.ix + " (" + plat::WinErrorText(err) + ")";
    return false;
  }
  std::vector<IxDef> defs;
  std::vector<std::string> problems;
  int64_t setSize = 0;
  if (!ReadIndexDefs(ix, numKeys, defs, problems, setSize)) {
    why = problems.empty() ? "cannot read " + paths.ix : problems.front();
    return false;
  }
  for (int k = 1; k <= numKeys; ++k) {
    // defs counts indexes from 1 and shape.keys from 0. ReadIndexDefs lets only key lengths from 1
    // to 80 through, so the narrowing loses nothing.
    shape.keys[static_cast<size_t>(k - 1)].KeyLen = static_cast<uint8_t>(defs[static_cast<size_t>(k)].keyLen);
    shape.keys[static_cast<size_t>(k - 1)].AllowDups = defs[static_cast<size_t>(k)].dups ? 1 : 0;
  }
  return true;
}

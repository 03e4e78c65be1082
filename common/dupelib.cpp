#include "common/dupelib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>

#include "common/cfgio.h"

namespace {

// Open-addressing table of the used values: for each, how many entries hold
// it (a file may hold a value twice) and the ring position of the newest of
// them. 0 never is a used entry, so it marks an empty slot. The table is sized
// for the values it holds, not for the list's capacity: a list is loaded and
// merged a few times a run, and a table for 65,535 values is megabytes zeroed
// (every page touched) each time, more than a small run's lookups cost.
class DupeIndex {
 public:
  // Eight bytes: a list holds at most 65,535 entries, so both the count and
  // a ring position fit in 16 bits.
  struct Slot {
    uint32_t value = 0;
    uint16_t count = 0;
    uint16_t newest = 0;  // ring position of the newest entry holding the value
  };
  static_assert(kMaxDupeListSize <= 0xFFFF, "counts and ring positions are 16-bit");
  void Reset(uint32_t expected) {
    size_ = 0;
    slots_.clear();
    mask_ = 0;
    Reserve(expected);
  }
  // Room for N values without a rehash.
  void Reserve(size_t n) {
    size_t slots = 16;
    while (slots < n * 2 + 2) slots <<= 1;
    if (slots > slots_.size()) Rehash(slots);
  }
  void Clear() {
    std::vector<Slot>().swap(slots_);
    mask_ = size_ = 0;
  }
  const Slot* Find(uint32_t v) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = Hash(v) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].value == v) return &slots_[i];
      if (slots_[i].value == 0) return nullptr;
    }
  }
  // One more entry holds V, the newest at ring position POS.
  void Add(uint32_t v, uint32_t pos) {
    // At most half full, so probe chains stay short.
    if ((size_ + 1) * 2 > slots_.size()) Rehash(slots_.empty() ? 16 : slots_.size() * 2);
    size_t i = Hash(v) & mask_;
    while (slots_[i].value != 0 && slots_[i].value != v) i = (i + 1) & mask_;
    if (slots_[i].value == 0) ++size_;
    slots_[i].value = v;
    ++slots_[i].count;
    slots_[i].newest = static_cast<uint16_t>(pos);
  }
  // The oldest entry holding V is gone.
  void Remove(uint32_t v) {
    if (slots_.empty()) return;
    size_t i = Hash(v) & mask_;
    while (slots_[i].value != v) {
      if (slots_[i].value == 0) return;
      i = (i + 1) & mask_;
    }
    if (--slots_[i].count != 0) return;
    --size_;
    // Backward-shift deletion keeps every probe chain unbroken without tombstones.
    size_t hole = i;
    for (size_t j = (hole + 1) & mask_; slots_[j].value != 0; j = (j + 1) & mask_) {
      size_t home = Hash(slots_[j].value) & mask_;
      bool movable = (hole <= j) ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{};
  }

 private:
  static size_t Hash(uint32_t v) {
    // CRCs are well spread already; the multiply spreads other values too.
    return static_cast<size_t>((static_cast<uint64_t>(v) * 0x9E3779B97F4A7C15ull) >> 32);
  }
  void Rehash(size_t count) {
    std::vector<Slot> slots(count);
    const size_t mask = count - 1;
    for (const Slot& s : slots_) {
      if (s.value == 0) continue;
      size_t i = Hash(s.value) & mask;
      while (slots[i].value != 0) i = (i + 1) & mask;
      slots[i] = s;
    }
    slots_.swap(slots);
    mask_ = mask;
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;  // distinct values held
};

// The list: a ring of capacity entries, `used` of them from `head`, oldest first.
// The ring grows as values come until it holds capacity of them; only then does
// the oldest make room (head moves), so until then head is 0 and the next value
// goes at its end. Each entry may carry a second check of what the value was
// made from (0: none known): a value found with other checks only is no match.
std::atomic<bool> g_growthFails{false};

class DupeList {
 public:
  bool Init(uint32_t capacity) {
    if (g_growthFails.load(std::memory_order_relaxed)) return false;
    try {
      ring_.clear();
      checks_.clear();
      index_.Reset(0);
    } catch (const std::bad_alloc&) {
      Free();
      return false;
    }
    cap_ = capacity;
    head_ = used_ = 0;
    added_.clear();
    addedChecks_.clear();
    addedBefore_ = 0;
    loaded_ = true;
    return true;
  }
  void Free() {
    std::vector<uint32_t>().swap(ring_);
    std::vector<uint64_t>().swap(checks_);
    std::deque<uint32_t>().swap(added_);
    std::deque<uint64_t>().swap(addedChecks_);
    addedBefore_ = 0;
    index_.Clear();
    cap_ = head_ = used_ = 0;
    loaded_ = false;
  }
  bool Loaded() const { return loaded_; }
  uint32_t Capacity() const { return cap_; }

  // Takes the values read from a file, with their checks (0 where none; a
  // shorter list of checks leaves the rest at 0): the used entries end at the
  // first 0.
  void Fill(const std::vector<uint32_t>& values, const std::vector<uint64_t>& checks = {}) {
    size_t n = 0;
    while (n < values.size() && n < cap_ && values[n] != 0) ++n;
    ring_.reserve(used_ + n);
    checks_.reserve(used_ + n);
    index_.Reserve(used_ + n);
    for (size_t k = 0; k < n && used_ < cap_; ++k) Put(values[k], k < checks.size() ? checks[k] : 0);
  }

  // With check 0 the value alone decides, as it always did. With a check, a
  // value that is there counts only when one of its entries has that check or
  // has none known (an entry of an older file, or of a caller without checks).
  bool Check(uint32_t value, uint64_t check, bool add, bool remember) {
    if (value == 0) {
      // The scan stops at the first unused entry, which equals 0.
      if (used_ < cap_) return true;
      if (add && cap_ > 0) DropOldest();  // the 0 stored last is an unused entry
      return false;
    }
    if (const DupeIndex::Slot* s = index_.Find(value)) {
      const uint64_t newest = checks_[s->newest];
      // The newest entry decides at once; a value held more than once (two
      // messages alike by chance, or an older file's) has its others looked at.
      if (check == 0 || newest == 0 || newest == check || (s->count > 1 && AnyEntry(value, check))) return true;
    }
    if (add && cap_ > 0) {
      if (used_ == cap_) DropOldest();
      Put(value, check);
      if (remember) {
        added_.push_back(value);
        addedChecks_.push_back(check);
        // Only the newest capacity of them can outlive a merge into a list
        // of that capacity: the older ones go, and a packet of a million
        // messages holds no more than a list's worth.
        if (added_.size() > cap_) {
          added_.pop_front();
          addedChecks_.pop_front();
          ++addedBefore_;
        }
      }
    }
    return false;
  }

  std::vector<uint32_t> Entries() const {
    std::vector<uint32_t> out;
    out.reserve(used_);
    for (uint32_t i = 0; i < used_; ++i) out.push_back(ring_[(head_ + i) % cap_]);
    return out;
  }
  std::vector<uint64_t> Checks() const {
    std::vector<uint64_t> out;
    out.reserve(used_);
    for (uint32_t i = 0; i < used_; ++i) out.push_back(checks_[(head_ + i) % cap_]);
    return out;
  }
  const std::deque<uint32_t>& Added() const { return added_; }
  const std::deque<uint64_t>& AddedChecks() const { return addedChecks_; }
  uint64_t AddedBefore() const { return addedBefore_; }
  // The values added (with their checks) handed over, or given back.
  void SwapAdded(std::deque<uint32_t>& added, std::deque<uint64_t>& checks, uint64_t& before) {
    added_.swap(added);
    addedChecks_.swap(checks);
    std::swap(addedBefore_, before);
  }
  // The used entries, oldest first: entry I's value and check.
  uint32_t Used() const { return used_; }
  uint32_t ValueAt(uint32_t i) const { return ring_[(head_ + i) % cap_]; }
  uint64_t CheckAt(uint32_t i) const { return checks_[(head_ + i) % cap_]; }

 private:
  // Stores V behind the newest entry.
  void Put(uint32_t v, uint64_t check) {
    if (g_growthFails.load(std::memory_order_relaxed)) throw std::bad_alloc();
    const size_t pos = (head_ + used_) % cap_;
    if (pos < ring_.size()) {
      ring_[pos] = v;
      checks_[pos] = check;
    } else {
      // Still growing: pos is the ring's end. Never past the capacity, nor
      // twice what it holds at a step.
      if (ring_.size() == ring_.capacity()) {
        const size_t room = std::min<size_t>(cap_, std::max<size_t>(16, ring_.size() * 2));
        ring_.reserve(room);
        checks_.reserve(room);
      }
      ring_.push_back(v);
      checks_.push_back(check);
    }
    ++used_;
    index_.Add(v, static_cast<uint32_t>(pos));
  }
  void DropOldest() {
    if (ring_[head_] != 0) index_.Remove(ring_[head_]);
    ring_[head_] = 0;
    checks_[head_] = 0;
    head_ = (head_ + 1) % cap_;
    --used_;
  }
  // An entry of VALUE whose check is CHECK or not known.
  bool AnyEntry(uint32_t value, uint64_t check) const {
    for (uint32_t i = 0; i < used_; ++i) {
      const size_t pos = (head_ + i) % cap_;
      if (ring_[pos] == value && (checks_[pos] == 0 || checks_[pos] == check)) return true;
    }
    return false;
  }

  std::vector<uint32_t> ring_;
  std::vector<uint64_t> checks_;       // beside ring_
  // Values this process added since the load, and their checks: a packet of
  // a hub adds 100,000 and more between two writes, so they grow in pieces,
  // never copied whole to grow.
  std::deque<uint32_t> added_;
  std::deque<uint64_t> addedChecks_;  // beside added_
  uint64_t addedBefore_ = 0;          // added, and gone from added_ as newer came
  DupeIndex index_;
  uint32_t cap_ = 0, head_ = 0, used_ = 0;
  bool loaded_ = false;
};

// Reads at most capacity entries from the start of an open file.
bool ReadEntries(int fd, std::vector<uint32_t>& out, uint32_t capacity, std::string& why, const std::string& name) {
  long long size = cfgio::FileSize(fd, why, name);
  if (size < 0) return false;
  uint64_t count = static_cast<uint64_t>(size) / 4;
  if (count > capacity) count = capacity;
  std::vector<unsigned char> buf(count * 4);
  long got = cfgio::ReadAt(fd, buf.data(), buf.size(), 0, why, name);
  if (got < 0) return false;
  out.resize(static_cast<size_t>(got) / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char* p = buf.data() + i * 4;
    out[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  return true;
}

// All N entries (unused ones as 0), written through a work file. Only the
// holder of the lock writes it, so one left by a killed run is overwritten.
bool WriteEntries(const std::string& name, const DupeList& list, std::string& why) {
  uint32_t i = 0;
  return cfgio::ReplaceFilePieces(
      name,
      [&](unsigned char* p, size_t cap) {
        size_t n = 0;
        for (; n + 4 <= cap && i < list.Capacity(); ++i, n += 4) {
          const uint32_t v = i < list.Used() ? list.ValueAt(i) : 0;
          for (int b = 0; b < 4; ++b) p[n + b] = static_cast<unsigned char>(v >> (8 * b));
        }
        return n;
      },
      why);
}

// The file of second checks beside a list: "KZDX", then for each used entry,
// oldest first, its value (32 bits) and its check (64 bits), little-endian.
// It is written under the list's lock just before the list, so it names the
// list's entries in the same order; one left newer or older than the list by a
// kill, or by a program that wrote the list alone, is matched by value.
constexpr char kChecksMagic[4] = {'K', 'Z', 'D', 'X'};
constexpr size_t kChecksRecord = 12;

uint32_t RecordValue(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t RecordCheck(const unsigned char* p) {
  uint64_t c = 0;
  for (int b = 7; b >= 0; --b) c = c << 8 | p[4 + b];
  return c;
}

// The records of the file of checks for a list of CAPACITY entries (read as
// far as that fits, as the list is); none when it is missing or not such a file.
std::vector<unsigned char> ReadChecks(const std::string& name, uint32_t capacity) {
  std::vector<unsigned char> data;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return data;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return data;
  }
  data.resize(sizeof kChecksMagic + size_t(capacity) * kChecksRecord);
  std::string why;
  const long got = cfgio::ReadAt(fd, data.data(), data.size(), 0, why, name);
  ::close(fd);
  data.resize(got < 0 ? 0 : size_t(got));
  if (data.size() < sizeof kChecksMagic || std::memcmp(data.data(), kChecksMagic, sizeof kChecksMagic) != 0)
    data.clear();
  else
    data.erase(data.begin(), data.begin() + sizeof kChecksMagic);
  return data;
}

// The checks of the list's values from the records of the file of checks:
// the record at the same place when it holds the same value, else the one
// check the file holds for that value (0 when it holds none, or several).
std::vector<uint64_t> MatchChecks(const std::vector<uint32_t>& values, const std::vector<unsigned char>& records) {
  std::vector<uint64_t> checks(values.size(), 0);
  const size_t n = records.size() / kChecksRecord;
  std::unordered_map<uint32_t, uint64_t> byValue;
  bool aligned = true;
  for (size_t i = 0; i < values.size() && values[i] != 0; ++i) {
    if (aligned && i < n && RecordValue(records.data() + i * kChecksRecord) == values[i]) {
      checks[i] = RecordCheck(records.data() + i * kChecksRecord);
      continue;
    }
    if (aligned) {
      aligned = false;
      for (size_t k = 0; k < n; ++k) {
        const unsigned char* p = records.data() + k * kChecksRecord;
        auto [it, fresh] = byValue.emplace(RecordValue(p), RecordCheck(p));
        if (!fresh && it->second != RecordCheck(p)) it->second = 0;
      }
    }
    auto it = byValue.find(values[i]);
    if (it != byValue.end()) checks[i] = it->second;
  }
  return checks;
}

bool WriteChecks(const std::string& name, const DupeList& list, std::string& why) {
  bool magic = false;
  uint32_t i = 0;
  return cfgio::ReplaceFilePieces(
      name,
      [&](unsigned char* p, size_t cap) {
        size_t n = 0;
        if (!magic) {
          std::memcpy(p, kChecksMagic, sizeof kChecksMagic);
          n = sizeof kChecksMagic;
          magic = true;
        }
        for (; n + kChecksRecord <= cap && i < list.Used(); ++i, n += kChecksRecord) {
          const uint32_t v = list.ValueAt(i);
          const uint64_t c = list.CheckAt(i);
          for (int b = 0; b < 4; ++b) p[n + b] = static_cast<unsigned char>(v >> (8 * b));
          for (int b = 0; b < 8; ++b) p[n + 4 + b] = static_cast<unsigned char>(c >> (8 * b));
        }
        return n;
      },
      why);
}

// Removes from VALUES (with CHECKS beside them, up to the first unused
// entry) every entry that one of the ADDED values stands for: the same value
// with the same check, or with a check not known on either side. The merge
// puts the additions behind what is left, so each is the newest there as in
// the list that added it; and when only the newest of the additions are kept
// (TDupeList::Added), none of them lands behind an older copy of itself.
void DropAdded(std::vector<uint32_t>& values, std::vector<uint64_t>& checks, const std::deque<uint32_t>& added,
               const std::deque<uint64_t>& addedChecks) {
  if (added.empty()) return;
  std::vector<std::pair<uint32_t, uint64_t>> sorted;
  sorted.reserve(added.size());
  for (size_t i = 0; i < added.size(); ++i) sorted.emplace_back(added[i], addedChecks[i]);
  std::sort(sorted.begin(), sorted.end());
  size_t kept = 0;
  for (size_t i = 0; i < values.size() && values[i] != 0; ++i) {
    bool same = false;
    for (auto it = std::lower_bound(sorted.begin(), sorted.end(), std::pair<uint32_t, uint64_t>(values[i], 0));
         !same && it != sorted.end() && it->first == values[i]; ++it)
      same = checks[i] == 0 || it->second == 0 || it->second == checks[i];
    if (same) continue;
    values[kept] = values[i];
    checks[kept] = checks[i];
    ++kept;
  }
  values.resize(kept);
  checks.resize(kept);
}

}  // namespace

struct TDupeList::Impl {
  DupeList list;
};

TDupeList::TDupeList() : impl_(std::make_unique<Impl>()) {}
TDupeList::~TDupeList() = default;

int32_t TDupeList::Load(const std::string& fileName, uint32_t capacity, const std::string& checksName) {
  if (capacity > kMaxDupeListSize) capacity = kMaxDupeListSize;
  checksName_ = checksName;
  failed_ = false;
  std::string why;
  cfgio::LockedFile file;
  if (!file.Open(fileName, true, why)) {
    error_ = why;
    return -1;
  }
  std::vector<uint32_t> values;
  bool read = ReadEntries(file.fd(), values, capacity, why, fileName);
  // Read under the list's lock, which its writer holds too.
  std::vector<uint64_t> checks;
  if (read && !checksName.empty()) checks = MatchChecks(values, ReadChecks(checksName, capacity));
  file.Close();
  if (!read) {
    error_ = why;
    return -1;
  }
  try {
    if (!impl_->list.Init(capacity)) throw std::bad_alloc();
    impl_->list.Fill(values, checks);
  } catch (const std::bad_alloc&) {
    impl_->list.Free();
    error_ = "no memory for the dupe list";
    return -3;
  }
  error_.clear();
  return 0;
}

bool TDupeList::Check(uint32_t value, bool add) { return Check(value, 0, add); }

bool TDupeList::Check(uint32_t value, uint64_t check, bool add) {
  if (!impl_->list.Loaded()) return false;
  try {
    return impl_->list.Check(value, check, add, true);
  } catch (const std::bad_alloc&) {
    // Half added, the list is not to be trusted: it is given up, and the
    // caller learns from Failed() that its answer means nothing.
    impl_->list.Free();
    failed_ = true;
    error_ = "no memory for the dupe list";
    return false;
  }
}

bool TDupeList::Flush(const std::string& fileName) {
  if (!impl_->list.Loaded()) return false;
  DupeList& list = impl_->list;
  std::string why;
  cfgio::LockedFile file;
  if (!file.Open(fileName, false, why)) {
    error_ = why;
    return false;
  }
  std::vector<uint32_t> onDisk;
  bool ok = ReadEntries(file.fd(), onDisk, list.Capacity(), why, fileName);
  if (ok) {
    // What is in the file now (other processes may have saved since our load),
    // then what this list added, in the order it added them. The list itself
    // goes first: only its additions are needed, and two whole lists at once
    // would double what a run holds at its peak.
    const uint32_t capacity = list.Capacity();
    std::deque<uint32_t> added;
    std::deque<uint64_t> addedChecks;
    uint64_t addedBefore = 0;
    list.SwapAdded(added, addedChecks, addedBefore);
    list.Free();
    DupeList merged;
    bool noMemory = false;
    try {
      if (!merged.Init(capacity)) throw std::bad_alloc();
      {
        std::vector<uint64_t> checks =
            checksName_.empty() ? std::vector<uint64_t>() : MatchChecks(onDisk, ReadChecks(checksName_, capacity));
        checks.resize(onDisk.size(), 0);
        DropAdded(onDisk, checks, added, addedChecks);
        merged.Fill(onDisk, checks);
      }
      std::vector<uint32_t>().swap(onDisk);
      for (size_t i = 0; i < added.size(); ++i) merged.Check(added[i], addedChecks[i], true, false);
      // The checks first: a kill between the two leaves them naming a newer
      // list, whose entries the older one still finds by value.
      ok = (checksName_.empty() || WriteChecks(checksName_, merged, why)) && WriteEntries(fileName, merged, why);
    } catch (const std::bad_alloc&) {
      // Our own list is gone already: nothing is checked until a new load.
      merged.Free();
      noMemory = true;
      failed_ = true;
      why = "no memory for the dupe list while writing " + fileName;
      ok = false;
    }
    // Continue from the merged list; after a failed write our additions are
    // still to be written.
    if (!ok && !noMemory) merged.SwapAdded(added, addedChecks, addedBefore);
    list = std::move(merged);
  }
  file.Close();  // releases the lock
  error_ = ok ? std::string() : why;
  return ok;
}

void TDupeList::Free() { impl_->list.Free(); }
bool TDupeList::Loaded() const { return impl_->list.Loaded(); }
uint32_t TDupeList::Capacity() const { return impl_->list.Capacity(); }
std::vector<uint32_t> TDupeList::Entries() const { return impl_->list.Entries(); }
std::vector<uint64_t> TDupeList::Checks() const { return impl_->list.Checks(); }
const std::deque<uint32_t>& TDupeList::Added() const { return impl_->list.Added(); }
const std::deque<uint64_t>& TDupeList::AddedChecks() const { return impl_->list.AddedChecks(); }
uint64_t TDupeList::AddedBefore() const { return impl_->list.AddedBefore(); }

namespace {

std::mutex g_mutex;
uint32_t g_size = 0;
TDupeList g_list;

}  // namespace

void SetDupeListGrowthFails(bool fails) { g_growthFails = fails; }

void SetDupeListSize(uint32_t n) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_size = n > kMaxDupeListSize ? kMaxDupeListSize : n;
}

uint32_t DupeListSize() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_size;
}

int32_t LoadDupeList(const std::string& fileName) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_list.Load(fileName, g_size);
}

bool DupeCheck(uint32_t value, bool add) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_list.Check(value, add);
}

bool FlushDupeList(const std::string& fileName) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_list.Flush(fileName);
}

bool SaveDupeList(const std::string& fileName) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_list.Loaded()) return false;
  bool ok = g_list.Flush(fileName);
  g_list.Free();
  return ok;
}

void FreeDupeList() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_list.Free();
}

bool DupeListLoaded() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_list.Loaded();
}

std::vector<uint32_t> DupeListEntries() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_list.Entries();
}

std::string DupeListError() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_list.Error();
}

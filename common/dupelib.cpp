#include "common/dupelib.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "common/cfgio.h"

namespace {

// Open-addressing set of the used keys with a count per key (a file may hold
// a key twice). A key for which Traits::Empty is true never is a used entry,
// so it marks an empty slot. The table is sized for the keys it holds, not for
// the list's capacity: a list is loaded and merged a few times a run, and a
// table for 65,535 keys is megabytes zeroed (every page touched) each time,
// more than a small run's lookups cost.
template <class K, class Traits>
class DupeIndex {
 public:
  void Reset(uint32_t expected) {
    size_ = 0;
    keys_.clear();
    counts_.clear();
    mask_ = 0;
    Reserve(expected);
  }
  // Room for N keys without a rehash.
  void Reserve(size_t n) {
    size_t slots = 16;
    while (slots < n * 2 + 2) slots <<= 1;
    if (slots > keys_.size()) Rehash(slots);
  }
  void Clear() {
    std::vector<K>().swap(keys_);
    std::vector<uint32_t>().swap(counts_);
    mask_ = size_ = 0;
  }
  bool Contains(const K& v) const {
    if (keys_.empty()) return false;
    for (size_t i = Traits::Hash(v) & mask_;; i = (i + 1) & mask_) {
      if (keys_[i] == v) return true;
      if (Traits::Empty(keys_[i])) return false;
    }
  }
  void Add(const K& v) {
    // At most half full, so probe chains stay short.
    if ((size_ + 1) * 2 > keys_.size()) Rehash(keys_.empty() ? 16 : keys_.size() * 2);
    size_t i = Traits::Hash(v) & mask_;
    while (!Traits::Empty(keys_[i]) && !(keys_[i] == v)) i = (i + 1) & mask_;
    if (Traits::Empty(keys_[i])) ++size_;
    keys_[i] = v;
    ++counts_[i];
  }
  void Remove(const K& v) {
    if (keys_.empty()) return;
    size_t i = Traits::Hash(v) & mask_;
    while (!(keys_[i] == v)) {
      if (Traits::Empty(keys_[i])) return;
      i = (i + 1) & mask_;
    }
    if (--counts_[i] != 0) return;
    --size_;
    // Backward-shift deletion keeps every probe chain unbroken without tombstones.
    size_t hole = i;
    for (size_t j = (hole + 1) & mask_; !Traits::Empty(keys_[j]); j = (j + 1) & mask_) {
      size_t home = Traits::Hash(keys_[j]) & mask_;
      bool movable = (hole <= j) ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        keys_[hole] = keys_[j];
        counts_[hole] = counts_[j];
        hole = j;
      }
    }
    keys_[hole] = K{};
    counts_[hole] = 0;
  }

 private:
  void Rehash(size_t slots) {
    std::vector<K> keys(slots, K{});
    std::vector<uint32_t> counts(slots, 0);
    const size_t mask = slots - 1;
    for (size_t j = 0; j < keys_.size(); ++j) {
      if (Traits::Empty(keys_[j])) continue;
      size_t i = Traits::Hash(keys_[j]) & mask;
      while (!Traits::Empty(keys[i])) i = (i + 1) & mask;
      keys[i] = keys_[j];
      counts[i] = counts_[j];
    }
    keys_.swap(keys);
    counts_.swap(counts);
    mask_ = mask;
  }
  std::vector<K> keys_;
  std::vector<uint32_t> counts_;
  size_t mask_ = 0;
  size_t size_ = 0;  // distinct keys held
};

struct ValueTraits {
  static bool Empty(uint32_t v) { return v == 0; }
  // CRCs are well spread already; the multiply spreads other values too.
  static size_t Hash(uint32_t v) { return static_cast<size_t>((static_cast<uint64_t>(v) * 0x9E3779B97F4A7C15ull) >> 32); }
};

// A value with its second check (never 0 here: 0 is "not known").
struct Pair {
  uint32_t value = 0;
  uint64_t check = 0;
  bool operator==(const Pair& o) const { return value == o.value && check == o.check; }
};
struct PairTraits {
  static bool Empty(const Pair& p) { return p.value == 0; }
  static size_t Hash(const Pair& p) {
    return static_cast<size_t>(((p.check ^ p.value) * 0x9E3779B97F4A7C15ull) >> 32);
  }
};

// The list: a ring of capacity entries, `used` of them from `head`, oldest first.
// The ring grows as values come until it holds capacity of them; only then does
// the oldest make room (head moves), so until then head is 0 and the next value
// goes at its end. Each entry may carry a second check of what the value was
// made from (0: none known): a value found with other checks only is no match.
class DupeList {
 public:
  bool Init(uint32_t capacity) {
    try {
      ring_.clear();
      checks_.clear();
      index_.Reset(0);
      unchecked_.Reset(0);
      pairs_.Reset(0);
    } catch (const std::bad_alloc&) {
      Free();
      return false;
    }
    cap_ = capacity;
    head_ = used_ = 0;
    added_.clear();
    addedChecks_.clear();
    loaded_ = true;
    return true;
  }
  void Free() {
    std::vector<uint32_t>().swap(ring_);
    std::vector<uint64_t>().swap(checks_);
    std::vector<uint32_t>().swap(added_);
    std::vector<uint64_t>().swap(addedChecks_);
    index_.Clear();
    unchecked_.Clear();
    pairs_.Clear();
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
    if (index_.Contains(value) &&
        (check == 0 || unchecked_.Contains(value) || pairs_.Contains(Pair{value, check})))
      return true;
    if (add && cap_ > 0) {
      if (used_ == cap_) DropOldest();
      Put(value, check);
      if (remember) {
        added_.push_back(value);
        addedChecks_.push_back(check);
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
  const std::vector<uint32_t>& Added() const { return added_; }
  const std::vector<uint64_t>& AddedChecks() const { return addedChecks_; }

 private:
  // Stores V behind the newest entry.
  void Put(uint32_t v, uint64_t check) {
    const size_t pos = (head_ + used_) % cap_;
    if (pos < ring_.size()) {
      ring_[pos] = v;
      checks_[pos] = check;
    } else {
      ring_.push_back(v);  // still growing: pos is the ring's end
      checks_.push_back(check);
    }
    ++used_;
    index_.Add(v);
    if (check == 0)
      unchecked_.Add(v);
    else
      pairs_.Add(Pair{v, check});
  }
  void DropOldest() {
    const uint32_t v = ring_[head_];
    if (v != 0) {
      index_.Remove(v);
      if (checks_[head_] == 0)
        unchecked_.Remove(v);
      else
        pairs_.Remove(Pair{v, checks_[head_]});
    }
    ring_[head_] = 0;
    checks_[head_] = 0;
    head_ = (head_ + 1) % cap_;
    --used_;
  }

  std::vector<uint32_t> ring_;
  std::vector<uint64_t> checks_;       // beside ring_
  std::vector<uint32_t> added_;        // values this process added since the load
  std::vector<uint64_t> addedChecks_;  // beside added_
  DupeIndex<uint32_t, ValueTraits> index_;      // every value
  DupeIndex<uint32_t, ValueTraits> unchecked_;  // values of entries without a check
  DupeIndex<Pair, PairTraits> pairs_;           // entries with a check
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
bool WriteEntries(const std::string& name, const std::vector<uint32_t>& used, uint32_t capacity, std::string& why) {
  std::vector<unsigned char> buf(static_cast<size_t>(capacity) * 4, 0);
  for (size_t i = 0; i < used.size(); ++i) {
    unsigned char* p = buf.data() + i * 4;
    p[0] = static_cast<unsigned char>(used[i]);
    p[1] = static_cast<unsigned char>(used[i] >> 8);
    p[2] = static_cast<unsigned char>(used[i] >> 16);
    p[3] = static_cast<unsigned char>(used[i] >> 24);
  }
  return cfgio::ReplaceFile(name, buf.data(), buf.size(), why);
}

// The file of second checks beside a list: "KZDX", then for each used entry,
// oldest first, its value (32 bits) and its check (64 bits), little-endian.
// It is written under the list's lock just before the list, so it names the
// list's entries in the same order; one left newer or older than the list by a
// kill, or by a program that wrote the list alone, is matched by value.
constexpr char kChecksMagic[4] = {'K', 'Z', 'D', 'X'};
constexpr size_t kChecksRecord = 12;

struct CheckedValue {
  uint32_t value;
  uint64_t check;
};

// What the file holds; empty when it is missing or not such a file.
std::vector<CheckedValue> ReadChecks(const std::string& name) {
  std::vector<CheckedValue> out;
  std::vector<unsigned char> data;
  std::string why;
  if (!cfgio::ReadWholeFile(name, data, why) || data.size() < sizeof kChecksMagic ||
      std::memcmp(data.data(), kChecksMagic, sizeof kChecksMagic) != 0)
    return out;
  const size_t n = (data.size() - sizeof kChecksMagic) / kChecksRecord;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* p = data.data() + sizeof kChecksMagic + i * kChecksRecord;
    uint64_t c = 0;
    for (int b = 7; b >= 0; --b) c = c << 8 | p[4 + b];
    out.push_back({uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24, c});
  }
  return out;
}

// The checks of the list's values: the file's entry at the same place when it
// holds the same value, else the one check the file holds for that value (0
// when it holds none, or several).
std::vector<uint64_t> MatchChecks(const std::vector<uint32_t>& values, const std::vector<CheckedValue>& file) {
  std::vector<uint64_t> checks(values.size(), 0);
  std::unordered_map<uint32_t, uint64_t> byValue;
  bool aligned = true;
  for (size_t i = 0; i < values.size() && values[i] != 0; ++i) {
    if (aligned && i < file.size() && file[i].value == values[i]) {
      checks[i] = file[i].check;
      continue;
    }
    if (aligned) {
      aligned = false;
      for (const CheckedValue& e : file) {
        auto [it, fresh] = byValue.emplace(e.value, e.check);
        if (!fresh && it->second != e.check) it->second = 0;
      }
    }
    auto it = byValue.find(values[i]);
    if (it != byValue.end()) checks[i] = it->second;
  }
  return checks;
}

bool WriteChecks(const std::string& name, const std::vector<uint32_t>& values, const std::vector<uint64_t>& checks,
                 std::string& why) {
  std::vector<unsigned char> buf(sizeof kChecksMagic + values.size() * kChecksRecord);
  std::memcpy(buf.data(), kChecksMagic, sizeof kChecksMagic);
  for (size_t i = 0; i < values.size(); ++i) {
    unsigned char* p = buf.data() + sizeof kChecksMagic + i * kChecksRecord;
    for (int b = 0; b < 4; ++b) p[b] = static_cast<unsigned char>(values[i] >> (8 * b));
    const uint64_t c = i < checks.size() ? checks[i] : 0;
    for (int b = 0; b < 8; ++b) p[4 + b] = static_cast<unsigned char>(c >> (8 * b));
  }
  return cfgio::ReplaceFile(name, buf.data(), buf.size(), why);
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
  if (read && !checksName.empty()) checks = MatchChecks(values, ReadChecks(checksName));
  file.Close();
  if (!read) {
    error_ = why;
    return -1;
  }
  if (!impl_->list.Init(capacity)) {
    error_ = "no memory for the dupe list";
    return -3;
  }
  impl_->list.Fill(values, checks);
  error_.clear();
  return 0;
}

bool TDupeList::Check(uint32_t value, bool add) { return Check(value, 0, add); }

bool TDupeList::Check(uint32_t value, uint64_t check, bool add) {
  if (!impl_->list.Loaded()) return false;
  return impl_->list.Check(value, check, add, true);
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
    // then what this list added, in the order it added them.
    DupeList merged;
    if (!merged.Init(list.Capacity())) {
      why = "no memory for the dupe list";
      ok = false;
    } else {
      std::vector<uint64_t> checks;
      if (!checksName_.empty()) checks = MatchChecks(onDisk, ReadChecks(checksName_));
      merged.Fill(onDisk, checks);
      const std::vector<uint32_t>& added = list.Added();
      const std::vector<uint64_t>& addedChecks = list.AddedChecks();
      for (size_t i = 0; i < added.size(); ++i) merged.Check(added[i], addedChecks[i], true, false);
      const std::vector<uint32_t> entries = merged.Entries();
      checks = merged.Checks();
      // The checks first: a kill between the two leaves them naming a newer
      // list, whose entries the older one still finds by value.
      ok = (checksName_.empty() || WriteChecks(checksName_, entries, checks, why)) &&
           WriteEntries(fileName, entries, merged.Capacity(), why);
      if (ok) {
        // Continue from the merged list; our additions are in the file now.
        list.Init(merged.Capacity());
        list.Fill(entries, checks);
      }
    }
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
const std::vector<uint32_t>& TDupeList::Added() const { return impl_->list.Added(); }
const std::vector<uint64_t>& TDupeList::AddedChecks() const { return impl_->list.AddedChecks(); }

namespace {

std::mutex g_mutex;
uint32_t g_size = 0;
TDupeList g_list;

}  // namespace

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

#include "common/dupelib.h"

#include <mutex>
#include <new>

#include "common/cfgio.h"

namespace {

// Open-addressing set of the used values with a count per value (a file may hold
// a value twice). 0 never is a used entry, so it marks an empty slot. The table
// is sized for the values it holds, not for the list's capacity: a list is
// loaded and merged a few times a run, and a table for 65,535 values is 2 MB
// zeroed (every page touched) each time, more than a small run's lookups cost.
class DupeIndex {
 public:
  void Reset(uint32_t expected) {
    size_ = 0;
    keys_.clear();
    counts_.clear();
    mask_ = 0;
    Reserve(expected);
  }
  // Room for N values without a rehash.
  void Reserve(size_t n) {
    size_t slots = 16;
    while (slots < n * 2 + 2) slots <<= 1;
    if (slots > keys_.size()) Rehash(slots);
  }
  void Clear() {
    std::vector<uint32_t>().swap(keys_);
    std::vector<uint32_t>().swap(counts_);
    mask_ = size_ = 0;
  }
  bool Contains(uint32_t v) const {
    if (keys_.empty()) return false;
    for (size_t i = Hash(v) & mask_;; i = (i + 1) & mask_) {
      if (keys_[i] == v) return true;
      if (keys_[i] == 0) return false;
    }
  }
  void Add(uint32_t v) {
    // At most half full, so probe chains stay short.
    if ((size_ + 1) * 2 > keys_.size()) Rehash(keys_.empty() ? 16 : keys_.size() * 2);
    size_t i = Hash(v) & mask_;
    while (keys_[i] != 0 && keys_[i] != v) i = (i + 1) & mask_;
    if (keys_[i] == 0) ++size_;
    keys_[i] = v;
    ++counts_[i];
  }
  void Remove(uint32_t v) {
    if (keys_.empty()) return;
    size_t i = Hash(v) & mask_;
    while (keys_[i] != v) {
      if (keys_[i] == 0) return;
      i = (i + 1) & mask_;
    }
    if (--counts_[i] != 0) return;
    --size_;
    // Backward-shift deletion keeps every probe chain unbroken without tombstones.
    size_t hole = i;
    for (size_t j = (hole + 1) & mask_; keys_[j] != 0; j = (j + 1) & mask_) {
      size_t home = Hash(keys_[j]) & mask_;
      bool movable = (hole <= j) ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        keys_[hole] = keys_[j];
        counts_[hole] = counts_[j];
        hole = j;
      }
    }
    keys_[hole] = 0;
    counts_[hole] = 0;
  }

 private:
  static size_t Hash(uint32_t v) {
    // CRCs are well spread already; the multiply spreads other values too.
    return static_cast<size_t>((static_cast<uint64_t>(v) * 0x9E3779B97F4A7C15ull) >> 32);
  }
  void Rehash(size_t slots) {
    std::vector<uint32_t> keys(slots, 0), counts(slots, 0);
    const size_t mask = slots - 1;
    for (size_t j = 0; j < keys_.size(); ++j) {
      if (keys_[j] == 0) continue;
      size_t i = Hash(keys_[j]) & mask;
      while (keys[i] != 0) i = (i + 1) & mask;
      keys[i] = keys_[j];
      counts[i] = counts_[j];
    }
    keys_.swap(keys);
    counts_.swap(counts);
    mask_ = mask;
  }
  std::vector<uint32_t> keys_;
  std::vector<uint32_t> counts_;
  size_t mask_ = 0;
  size_t size_ = 0;  // distinct values held
};

// The list: a ring of capacity entries, `used` of them from `head`, oldest first.
// The ring grows as values come until it holds capacity of them; only then does
// the oldest make room (head moves), so until then head is 0 and the next value
// goes at its end.
class DupeList {
 public:
  bool Init(uint32_t capacity) {
    try {
      ring_.clear();
      index_.Reset(0);
    } catch (const std::bad_alloc&) {
      Free();
      return false;
    }
    cap_ = capacity;
    head_ = used_ = 0;
    added_.clear();
    loaded_ = true;
    return true;
  }
  void Free() {
    std::vector<uint32_t>().swap(ring_);
    std::vector<uint32_t>().swap(added_);
    index_.Clear();
    cap_ = head_ = used_ = 0;
    loaded_ = false;
  }
  bool Loaded() const { return loaded_; }
  uint32_t Capacity() const { return cap_; }

  // Takes the values read from a file: the used entries end at the first 0.
  void Fill(const std::vector<uint32_t>& values) {
    size_t n = 0;
    while (n < values.size() && n < cap_ && values[n] != 0) ++n;
    ring_.reserve(used_ + n);
    index_.Reserve(used_ + n);
    for (size_t k = 0; k < n && used_ < cap_; ++k) {
      Put(values[k]);
      index_.Add(values[k]);
    }
  }

  bool Check(uint32_t value, bool add, bool remember) {
    if (value == 0) {
      // The scan stops at the first unused entry, which equals 0.
      if (used_ < cap_) return true;
      if (add && cap_ > 0) DropOldest();  // the 0 stored last is an unused entry
      return false;
    }
    if (index_.Contains(value)) return true;
    if (add && cap_ > 0) {
      if (used_ == cap_) DropOldest();
      Put(value);
      index_.Add(value);
      if (remember) added_.push_back(value);
    }
    return false;
  }

  std::vector<uint32_t> Entries() const {
    std::vector<uint32_t> out;
    out.reserve(used_);
    for (uint32_t i = 0; i < used_; ++i) out.push_back(ring_[(head_ + i) % cap_]);
    return out;
  }
  const std::vector<uint32_t>& Added() const { return added_; }

 private:
  // Stores V behind the newest entry.
  void Put(uint32_t v) {
    const size_t pos = (head_ + used_) % cap_;
    if (pos < ring_.size())
      ring_[pos] = v;
    else
      ring_.push_back(v);  // still growing: pos is the ring's end
    ++used_;
  }
  void DropOldest() {
    index_.Remove(ring_[head_]);
    ring_[head_] = 0;
    head_ = (head_ + 1) % cap_;
    --used_;
  }

  std::vector<uint32_t> ring_;
  std::vector<uint32_t> added_;  // values this process added since the load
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

}  // namespace

struct TDupeList::Impl {
  DupeList list;
};

TDupeList::TDupeList() : impl_(std::make_unique<Impl>()) {}
TDupeList::~TDupeList() = default;

int32_t TDupeList::Load(const std::string& fileName, uint32_t capacity) {
  if (capacity > kMaxDupeListSize) capacity = kMaxDupeListSize;
  std::string why;
  cfgio::LockedFile file;
  if (!file.Open(fileName, true, why)) {
    error_ = why;
    return -1;
  }
  std::vector<uint32_t> values;
  bool read = ReadEntries(file.fd(), values, capacity, why, fileName);
  file.Close();
  if (!read) {
    error_ = why;
    return -1;
  }
  if (!impl_->list.Init(capacity)) {
    error_ = "no memory for the dupe list";
    return -3;
  }
  impl_->list.Fill(values);
  error_.clear();
  return 0;
}

bool TDupeList::Check(uint32_t value, bool add) {
  if (!impl_->list.Loaded()) return false;
  return impl_->list.Check(value, add, true);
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
      merged.Fill(onDisk);
      for (uint32_t v : list.Added()) merged.Check(v, true, false);
      ok = WriteEntries(fileName, merged.Entries(), merged.Capacity(), why);
      if (ok) {
        // Continue from the merged list; our additions are in the file now.
        std::vector<uint32_t> entries = merged.Entries();
        list.Init(merged.Capacity());
        list.Fill(entries);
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
const std::vector<uint32_t>& TDupeList::Added() const { return impl_->list.Added(); }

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

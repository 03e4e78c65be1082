#include "common/dupelib.h"

#include <mutex>
#include <new>

#include "common/cfgio.h"

namespace {

// Open-addressing set of the used values with a count per value (a file may hold
// a value twice). 0 never is a used entry, so it marks an empty slot.
class DupeIndex {
 public:
  void Reset(uint32_t capacity) {
    size_t slots = 16;
    while (slots < static_cast<size_t>(capacity) * 2 + 2) slots <<= 1;
    keys_.assign(slots, 0);
    counts_.assign(slots, 0);
    mask_ = slots - 1;
  }
  void Clear() {
    keys_.clear();
    counts_.clear();
    mask_ = 0;
  }
  bool Contains(uint32_t v) const {
    if (keys_.empty()) return false;
    for (size_t i = Hash(v) & mask_;; i = (i + 1) & mask_) {
      if (keys_[i] == v) return true;
      if (keys_[i] == 0) return false;
    }
  }
  void Add(uint32_t v) {
    size_t i = Hash(v) & mask_;
    while (keys_[i] != 0 && keys_[i] != v) i = (i + 1) & mask_;
    keys_[i] = v;
    ++counts_[i];
  }
  void Remove(uint32_t v) {
    size_t i = Hash(v) & mask_;
    while (keys_[i] != v) {
      if (keys_[i] == 0) return;
      i = (i + 1) & mask_;
    }
    if (--counts_[i] != 0) return;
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
  std::vector<uint32_t> keys_;
  std::vector<uint32_t> counts_;
  size_t mask_ = 0;
};

// The list: a ring of capacity entries, `used` of them from `head`, oldest first.
class DupeList {
 public:
  bool Init(uint32_t capacity) {
    try {
      ring_.assign(capacity, 0);
      index_.Reset(capacity);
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
    for (uint32_t v : values) {
      if (v == 0 || used_ == cap_) break;
      ring_[(head_ + used_) % cap_] = v;
      ++used_;
      index_.Add(v);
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
      ring_[(head_ + used_) % cap_] = value;
      ++used_;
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

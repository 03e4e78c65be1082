#include "common/taglib.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/cfgio.h"
#include "platform/errors.h"

const std::unordered_map<uint64_t, int32_t>& TTagList::Index() {
  if (!indexed_) {
    index_.clear();
    index_.reserve(items_.size());
    for (size_t i = 0; i < items_.size(); ++i)
      index_.emplace(Key(items_[i].Number, items_[i].MessageId), static_cast<int32_t>(i));  // the first stays
    indexed_ = true;
  }
  return index_;
}

bool TTagList::Delete(int index) {
  if (index < 0 || index >= Count()) return false;
  items_.erase(items_.begin() + index);
  Moved();
  cursor_ = -1;
  return true;
}

int32_t TTagList::GetError() {
  const int32_t e = error_;
  error_ = 0;
  return e;
}

void TTagList::Clear() {
  items_.clear();
  Moved();
  cursor_ = -1;
}

bool TTagList::Find(const TagRecord& rec, int& index) {
  cursor_ = -1;
  index = -1;
  const auto& ix = Index();
  const auto it = ix.find(Key(rec.Number, rec.MessageId));
  if (it == ix.end()) return false;
  index = cursor_ = it->second;
  return true;
}

bool TTagList::FindNext(TagRecord& rec) {
  if (items_.empty()) return false;
  int32_t next = cursor_ < 0 ? 0 : cursor_ + 1;
  if (next >= Count()) return false;
  cursor_ = next;
  rec = items_[static_cast<size_t>(cursor_)].Rec();
  return true;
}

bool TTagList::FindPrev(TagRecord& rec) {
  if (items_.empty() || cursor_ <= 0) return false;
  // A cursor left past the end (SetCursor) steps back onto the last entry.
  cursor_ = std::min(cursor_ - 1, Count() - 1);
  rec = items_[static_cast<size_t>(cursor_)].Rec();
  return true;
}

bool TTagList::Add(const TagRecord& rec, bool sort) {
  Index();
  if (!index_.emplace(Key(rec.Number, rec.MessageId), Count()).second) return false;
  items_.push_back(TTagItem::Of(rec));
  if (sort) {
    // Compared, never subtracted: a difference of two int32 values can overflow.
    std::sort(items_.begin(), items_.end(), [](const TTagItem& a, const TTagItem& b) {
      return a.Number != b.Number ? a.Number < b.Number : a.MessageId < b.MessageId;
    });
    Moved();
  }
  cursor_ = -1;
  return true;
}

int32_t TTagList::SaveToFile(const std::string& fileName) {
  std::vector<TagRecord> buf;
  buf.reserve(items_.size());
  for (const TTagItem& it : items_) buf.push_back(it.Rec());
  std::string why;
  const uint32_t rc =
      cfgio::ReplaceFileThrough(fileName, fileName + ".tmp", buf.data(), buf.size() * sizeof(TagRecord), why);
  if (rc != 0) error_ = static_cast<int32_t>(rc);
  return static_cast<int32_t>(rc);
}

bool TTagList::LoadFromFile(const std::string& fileName) {
  std::vector<unsigned char> data;
  std::string why;
  if (!cfgio::ReadWholeFile(fileName, data, why)) {
    const uint32_t rc = plat::WinErrorFromErrno(errno);
    error_ = static_cast<int32_t>(rc != 0 ? rc : plat::ERROR_READ_FAULT);
    return false;
  }
  const size_t n = data.size() / sizeof(TagRecord);
  items_.reserve(items_.size() + n);
  for (size_t i = 0; i < n; ++i) {
    TagRecord r;
    std::memcpy(&r, data.data() + i * sizeof(TagRecord), sizeof r);
    items_.push_back(TTagItem::Of(r));
  }
  Moved();
  cursor_ = -1;
  return true;
}

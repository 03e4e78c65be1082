#include "libs/holdsvc/holdlist.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/cfgio.h"
#include "common/datelib.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace {

// Conference, then id, compared as signed values (a difference of two int32 can
// overflow, and held ids use all 32 bits).
bool Before(const HoldMailRecord& a, const HoldMailRecord& b) {
  const int32_t ca = a.Conference, cb = b.Conference;
  if (ca != cb) return ca < cb;
  const int32_t ia = a.MailId, ib = b.MailId;
  return ia < ib;
}

}  // namespace

bool THoldList::Listed(int32_t mailId) const {
  for (const auto& it : items_)
    if (it->Rec.MailId == mailId) return true;
  return false;
}

int32_t THoldList::NewHoldId() const {
  uint32_t id = static_cast<uint32_t>(UnixTimeNow()) + plat::GetTickCount() + static_cast<uint32_t>(items_.size()) + 1;
  // Two saves in one tick, or an id freed by a deletion, never share an id.
  while (id == 0 || Listed(static_cast<int32_t>(id))) ++id;
  return static_cast<int32_t>(id);
}

bool THoldList::AddItem(const HoldMailRecord& rec) {
  const int32_t id = rec.MailId;
  if (Listed(id)) return false;
  auto item = std::make_unique<THoldItem>();
  item->Rec = rec;
  // Appended, then the whole list sorted: an index read in another order (written
  // elsewhere) comes into order at the first insertion.
  items_.push_back(std::move(item));
  std::stable_sort(items_.begin(), items_.end(), [](const auto& a, const auto& b) { return Before(a->Rec, b->Rec); });
  FindCursor = -1;
  Dirty = true;
  return true;
}

int THoldList::FindId(int32_t mailId) {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->Rec.MailId == mailId) {
      FindCursor = static_cast<int32_t>(i);
      return FindCursor;
    }
  }
  return -1;
}

bool THoldList::FindNext(HoldMailRecord& rec) {
  const int32_t next = FindCursor < 0 ? 0 : FindCursor + 1;
  if (next >= Count()) return false;
  FindCursor = next;
  rec = items_[static_cast<size_t>(next)]->Rec;
  return true;
}

void THoldList::Delete(int index) {
  items_.erase(items_.begin() + index);
  FindCursor = -1;
  Dirty = true;
}

int32_t THoldList::SaveToFile(const std::string& name) {
  if (unreadable_ != 0) {
    // Writing now would replace records that were never read.
    LastError = unreadable_;
    return LastError;
  }
  std::vector<HoldMailRecord> buf;
  buf.reserve(items_.size());
  for (const auto& it : items_) buf.push_back(it->Rec);
  std::string why;
  const uint32_t rc = cfgio::ReplaceFileThrough(name, name + ".tmp", buf.data(), buf.size() * sizeof(HoldMailRecord), why);
  LastError = static_cast<int32_t>(rc);
  if (rc == 0) Dirty = false;
  return LastError;
}

void THoldList::LoadFromFile(const std::string& name) {
  std::vector<unsigned char> data;
  std::string why;
  if (!cfgio::ReadWholeFile(name, data, why)) {
    const int err = errno;
    uint32_t rc = plat::WinErrorFromErrno(err);
    if (rc == 0) rc = plat::ERROR_READ_FAULT;
    LastError = static_cast<int32_t>(rc);
    if (err != ENOENT) unreadable_ = LastError;
    return;
  }
  const size_t n = data.size() / sizeof(HoldMailRecord);
  for (size_t i = 0; i < n; ++i) {
    auto item = std::make_unique<THoldItem>();
    std::memcpy(&item->Rec, data.data() + i * sizeof(HoldMailRecord), sizeof(HoldMailRecord));
    items_.push_back(std::move(item));
  }
  LastError = 0;
}

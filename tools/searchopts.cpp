/*
 * Keeps the conferences a mail search can run over, each with a tag. Fill builds the rows and
 * resets the name cache to match; Toggle, TagAll and EnsureTagged then change the tags, and Tagged
 * reads them out.
 */
#include "tools/searchopts.h"

#include <cstring>

#include "hostclient/qosrvdata.h"

void TSearchConfList::Fill(int32_t current, TEventPump* pump) {
  entries_.clear();
  const int32_t count = GetEffectiveConferenceCount(0, 0);
  if (count > 0) entries_.reserve(size_t(count));
  for (int32_t c = GetFirstConference(0, 0); c >= 0; c = GetNextConference(0, 0, c)) {
    entries_.push_back({int32_t(entries_.size()) + 1, c, c == current});
    if (pump) pump->Tick();
  }
  // The current conference is always searchable, also when the operator reads
  // one of another group: it gets a row of its own at the end.
  if (current >= 0 && IndexOf(current) < 0) entries_.push_back({int32_t(entries_.size()) + 1, current, true});
  // Comes after the extra row is added, so that the cache counts it too: Name asks for names by
  // row index.
  names_.Reset(entries_.size());
}

int TSearchConfList::IndexOf(int32_t conference) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].Conference == conference) return int(i);
  return -1;
}

// INDEX counts from 0 but Row from 1: Toggle(2) flips the entry whose Row is 3. An index outside
// the list changes nothing.
void TSearchConfList::Toggle(int index) {
  if (index >= 0 && index < Count()) entries_[size_t(index)].Tag = !entries_[size_t(index)].Tag;
}

void TSearchConfList::TagAll(bool tag) {
  for (TSearchConfEntry& e : entries_) e.Tag = tag;
}

// A single tag anywhere ends this early; otherwise CURRENT is tagged if it has a row.
void TSearchConfList::EnsureTagged(int32_t current) {
  for (const TSearchConfEntry& e : entries_)
    if (e.Tag) return;
  int i = IndexOf(current);
  if (i >= 0) entries_[size_t(i)].Tag = true;
}

std::vector<int32_t> TSearchConfList::Tagged() const {
  std::vector<int32_t> out;
  for (const TSearchConfEntry& e : entries_)
    if (e.Tag) out.push_back(e.Conference);
  return out;
}

std::optional<std::string> TSearchConfList::Name(int index) {
  if (index < 0 || index >= Count()) return std::nullopt;
  return names_.Name(size_t(index), entries_[size_t(index)].Conference);
}

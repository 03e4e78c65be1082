/*
 * Keeps a grid of conference marks between two rounds of host calls. Fill reads the flags and has
 * to run first, since it builds the entries and sizes the name cache to them. Toggle and SetMarked
 * then change marks in memory only, and WriteBack sends the outcome to the host.
 */
#include "tools/confflags.h"

#include <cstring>

#include "hostclient/qosrvdata.h"
#include "platform/lasterror.h"

void TConfFlagGrid::Fill(int32_t userId, TEventPump* pump) {
  entries_.clear();
  fillFailures_.clear();
  search_.clear();
  for (int32_t conf : EffectiveConferences()) {
    TConfFlagEntry e;
    e.Row = int32_t(entries_.size()) + 1;
    e.Conference = conf;
    int32_t flags = GetUserConfFlags(userId, conf);
    if ((flags & 0x0F) == 0x0F) {
      flags = (flags & ~0x0F) | 3;
      // A refused write does not stop the filling: the entry still carries the 3, and WriteBack
      // lists the refusal first.
      if (!SetUserConfFlags(userId, conf, flags)) fillFailures_.push_back({conf, plat::GetLastError()});
    }
    const int32_t low = flags & 0x0F;
    e.SelectedFlags = flags;
    e.Marked = low != 0;
    e.WasOne = low == 1;
    e.WasTwo = low == 2;
    entries_.push_back(e);
    if (pump) pump->Tick();
  }
  names_.Reset(entries_.size());
}

void TConfFlagGrid::Toggle(int index) {
  if (index >= 0 && index < Count()) entries_[size_t(index)].Marked = !entries_[size_t(index)].Marked;
}

void TConfFlagGrid::SetMarked(int index, bool marked) {
  if (index >= 0 && index < Count()) entries_[size_t(index)].Marked = marked;
}

int32_t TConfFlagGrid::FlagsToWrite(const TConfFlagEntry& e) {
  // A word of 2 starts out marked, so it is written as 3 if left alone and as 2 once unmarked.
  if (e.Marked) return 3;
  if (e.WasOne) return 1;
  if (e.WasTwo) return 2;
  return 0;
}

std::vector<TConfFlagFailure> TConfFlagGrid::WriteBack(int32_t userId) const {
  std::vector<TConfFlagFailure> failed = fillFailures_;
  for (const TConfFlagEntry& e : entries_)
    if (!SetUserConfFlags(userId, e.Conference, FlagsToWrite(e))) failed.push_back({e.Conference, plat::GetLastError()});
  return failed;
}

std::optional<std::string> TConfFlagGrid::Name(int index) {
  if (index < 0 || index >= Count()) return std::nullopt;
  return names_.Name(size_t(index), entries_[size_t(index)].Conference);
}

int TConfFlagGrid::TypeKey(char key) {
  if (key < '0' || key > '9') {
    search_.clear();
    return -1;
  }
  // With conferences 5, 12 and 120, typing 1, 2, 0 finds 12, 12, then 120; a further 7 matches
  // nothing and empties the text.
  if (search_.size() < 15) search_ += key;
  for (int i = 0; i < Count(); ++i)
    if (std::to_string(entries_[size_t(i)].Conference).rfind(search_, 0) == 0) return i;
  search_.clear();
  return -1;
}

/*
 * Lists a group's conferences and answers for the text of their cells, asking the host as late as
 * it can. Build makes entries whose counts are -1, the count methods fill them on first use, and
 * Refresh sets them back to -1 when they may be out of date. CellText checks the index before it
 * calls the count methods, which index the entries unchecked. TypeKey keeps its search state
 * between keys, and Build clears it.
 */
#include "tools/joinconfmodel.h"

#include <algorithm>
#include <cstring>

#include "hostclient/qosrvdata.h"

std::vector<TJoinGroupItem> TJoinConfModel::ReadGroups() {
  std::vector<TJoinGroupItem> out;
  const int32_t n = GetConferenceGroupCount();
  for (int32_t i = 0; i < n; ++i) {
    TGroupDesc g{};
    if (!GetConferenceGroup(i, &g)) continue;
    // The name may fill its field without a NUL, so its length is bounded by the field size.
    out.push_back({i, std::to_string(i) + " - " + std::string(g.Name, strnlen(g.Name, sizeof g.Name))});
  }
  return out;
}

void TJoinConfModel::Build(bool& selected, TEventPump* pump) {
  entries_.clear();
  typed_.clear();
  lastMatch_ = -1;
  // Forgets the cached description, so that a rebuild asks for it again even for the same
  // conference.
  descConf_ = -1;
  const int32_t count = GetEffectiveConferenceCount(group_, 0);
  std::vector<int32_t> all;
  if (count > 0) all.reserve(size_t(count));
  // The walk ends at a negative number, as 0 is a valid conference; the count above only sizes the
  // vector.
  for (int32_t c = GetFirstConference(group_, 0); c >= 0; c = GetNextConference(group_, 0, c)) {
    all.push_back(c);
    if (pump) pump->Tick();
  }
  std::vector<int32_t> taken;
  if (selected) {
    for (int32_t c : all) {
      if (GetUserConfFlags(userId_, c) & 0x0F) taken.push_back(c);
      if (pump) pump->Tick();
    }
    if (taken.empty()) selected = false;
  }
  if (!selected) taken = std::move(all);
  for (int32_t c : taken) {
    TJoinEntry e;
    e.Row = int32_t(entries_.size()) + 1;
    e.Conference = c;
    entries_.push_back(e);
  }
  lastTotal_ = GetTotalMessages();
  rebuild_ = false;
}

void TJoinConfModel::Refresh() {
  const int32_t total = GetTotalMessages();
  for (TJoinEntry& e : entries_) {
    // With the total unchanged, only the current conference is asked again, as reading there can
    // change the new and first unread values without changing the total.
    if (total != lastTotal_ || e.Conference == current_) {
      e.TotalEst = e.NewEst = e.FirstUnread = -1;
      e.FirstUnreadNumber = 0;
    }
  }
  lastTotal_ = total;
}

void TJoinConfModel::Show(bool& selected, TEventPump* pump) {
  if (NeedsRebuild())
    Build(selected, pump);
  else
    Refresh();
}

int TJoinConfModel::CurrentIndex() const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].Conference == current_) return int(i);
  return 0;
}

int32_t TJoinConfModel::ConferenceAt(int index) const {
  return index >= 0 && index < Count() ? entries_[size_t(index)].Conference : -1;
}

std::optional<TConfDesc> TJoinConfModel::Description(int index) {
  if (index < 0 || index >= Count()) return std::nullopt;
  const int32_t c = entries_[size_t(index)].Conference;
  if (c != descConf_) {
    // Noted before the host is asked, so a failed answer is cached too and the other cells of the
    // row do not repeat the question.
    descConf_ = c;
    TConfDesc d{};
    desc_ = GetConfDesc(c, &d) ? std::optional<TConfDesc>(d) : std::nullopt;
  }
  return desc_;
}

int32_t TJoinConfModel::TotalEst(int index) {
  TJoinEntry& e = entries_[size_t(index)];
  if (e.TotalEst == -1) {
    const int32_t low = GetLowMessageNumber(e.Conference);
    // Messages 101 to 150 give 150 - 101 + 1 = 50. Gaps in the numbering are counted too, and a
    // negative result becomes 0, which also keeps it apart from the -1 mark.
    e.TotalEst = low == 0 ? 0 : GetHighMessageNumber(e.Conference) - low + 1;
    if (e.TotalEst < 0) e.TotalEst = 0;
  }
  return e.TotalEst;
}

int32_t TJoinConfModel::NewEst(int index) {
  TJoinEntry& e = entries_[size_t(index)];
  if (e.NewEst == -1) {
    const int32_t high = GetHighMessageNumber(e.Conference);
    const int32_t lastRead = GetUserLastRead(userId_, e.Conference);
    // The last read mark is an id and must be turned into a number before subtracting: high 500
    // and read number 480 give 20. Without a mark the result is the high number itself.
    const int32_t readNumber = lastRead ? GetMsgNumberFromId(e.Conference, lastRead) : 0;
    e.NewEst = high - readNumber;
    if (e.NewEst < 0) e.NewEst = 0;
  }
  return e.NewEst;
}

int32_t TJoinConfModel::FirstUnreadNumber(int index) {
  TJoinEntry& e = entries_[size_t(index)];
  if (e.FirstUnread == -1) {
    if (std::find(noneSeen_.begin(), noneSeen_.end(), index) != noneSeen_.end()) return 0;
    // The host's first unread message starts the chain of messages to the user;
    // its link names the next one, which counts while it is not received.
    int32_t result = 0, number = 0;
    TMsgHeader start{}, linked{};
    const int32_t first = GetUserFirstUnread(userId_, e.Conference);
    if (first && GetMessageById(e.Conference, first, &start) && start.LinkedId &&
        GetMessageById(e.Conference, start.LinkedId, &linked) && !linked.Received) {
      result = linked.MessageId;
      number = linked.MessageNumber;
    }
    if (result == 0) {  // asked again at the next drawing
      noneSeen_.push_back(index);
      return 0;
    }
    e.FirstUnread = result;
    e.FirstUnreadNumber = number;
  }
  return e.FirstUnreadNumber;
}

std::string TJoinConfModel::CellText(int index, int column) {
  if (index < 0 || index >= Count()) return {};
  std::optional<TConfDesc> d = Description(index);
  if (!d) return {};
  switch (column) {
    case 0:
      return std::to_string(entries_[size_t(index)].Conference);
    case 1:
      return std::string(d->Name, strnlen(d->Name, sizeof d->Name));
    case 2:
      return std::to_string(TotalEst(index));
    case 3: {
      const int32_t n = NewEst(index);
      return n >= 1 ? std::to_string(n) : std::string();
    }
    case 4: {
      const int32_t n = FirstUnreadNumber(index);
      return n > 0 ? std::to_string(n) : std::string();
    }
  }
  return {};
}

int TJoinConfModel::FindFrom(int start, const std::string& prefix) const {
  // rfind from position 0 tests the start only: "12" finds 12 and 120 but not 312. A start past
  // the end finds nothing.
  for (int i = start; i < Count(); ++i)
    if (std::to_string(entries_[size_t(i)].Conference).rfind(prefix, 0) == 0) return i;
  return -1;
}

int TJoinConfModel::TypeKey(char key) {
  if (key < '0' || key > '9') {
    typed_.clear();
    lastMatch_ = -1;
    return -1;
  }
  if (typed_.size() < 15) typed_ += key;
  // With conferences 1, 10, 12 and 2, the key 1 selects 1 and the key 2 then makes "12", found
  // further down. Another 2 makes "122", which fails, so the search restarts with "2" alone and
  // finds 2. A 1 after that finds nothing below and wraps to the top.
  int match = FindFrom(lastMatch_ + 1, typed_);
  if (match < 0) {
    typed_.clear();
    match = FindFrom(lastMatch_ + 1, std::string(1, key));
    if (match < 0) match = FindFrom(0, std::string(1, key));
  }
  if (match < 0) return -1;
  lastMatch_ = match;
  // The whole matched number replaces the typed digits: if 1 lands on 10, a following 5 looks for
  // "105".
  typed_ = std::to_string(entries_[size_t(match)].Conference);
  return match;
}

/*
 * Thins out repeated refusal lines: one is logged at once while its key and all callers together
 * are under their limits, and otherwise only counted. Say picks the key's entry, or a shared one
 * when the table is full, and passes it to Refusal. Held counts come out with a later line, in
 * Sweep or in Flush, all under mu_.
 */
#include "hostserver/refusals.h"

#include "hostserver/hostserver.h"
#include "platform/clock.h"

namespace qohost {

// A caller that prints a held line passes count - 1, so five held refusals give the last one and
// "(4 more refused".
std::string RefusalLog::Counted(const std::string& line, size_t more, const std::string& who) {
  if (more == 0) return line;
  return line + " (" + std::to_string(more) + " more refused to " + who + " since the last such line)";
}

void RefusalLog::Refusal(Held& h, bool fresh, uint32_t now, const std::string& who, const std::string& line,
                         size_t burst) {
  // Unsigned subtraction survives a tick wrap. The count is kept across periods, to go out with
  // the next line said.
  if (fresh || now - h.since >= kPeriodMs) {
    h.since = now;
    h.said = 0;
  }
  if (now - linesSince_ >= kPeriodMs) {
    linesSince_ = now;
    lines_ = 0;
  }
  if (h.said >= burst || lines_ >= kLinesAtOnce) {
    ++h.count;
    h.last = line;
    return;
  }
  Log(Counted(line, h.count, who));
  ++h.said;
  ++lines_;
  h.count = 0;
  h.last.clear();
}

void RefusalLog::Sweep(uint32_t now) {
  sweptAt_ = now;
  for (auto it = table_.begin(); it != table_.end();) {
    Held& h = it->second;
    if (now - h.since < kPeriodMs) {
      ++it;
      continue;
    }
    // The latest held refusal is said with the count of the others.
    if (h.count) Log(Counted(h.last, h.count - 1, h.who));
    it = table_.erase(it);
  }
  if (othersUsed_ && now - others_.since >= kPeriodMs) {
    if (others_.count) Log(Counted(others_.last, others_.count - 1, others_.who));
    others_ = Held{};
    othersUsed_ = false;
  }
}

void RefusalLog::Say(const std::string& key, const std::string& who, const std::string& line, size_t burst) {
  const uint32_t now = plat::GetTickCount();
  std::lock_guard lk(mu_);
  auto it = table_.find(key);
  if (it != table_.end()) {
    Refusal(it->second, false, now, who, line, burst);
  } else {
    if (table_.size() >= kCallers && now != sweptAt_) Sweep(now);  // at most once a tick
    if (table_.size() < kCallers) {
      Held& h = table_[key];
      h.who = who;
      Refusal(h, true, now, who, line, burst);
    } else {
      const bool fresh = !othersUsed_;
      othersUsed_ = true;
      others_.who = "other callers";
      Refusal(others_, fresh, now, others_.who, line, burst);
    }
  }
  // Comes after Refusal, which restarts an expired period, so the entry just used is not swept.
  if (now - sweptAt_ >= kPeriodMs) Sweep(now);
}

// Ignores periods and the line limit.
void RefusalLog::Flush() {
  std::lock_guard lk(mu_);
  for (auto& [key, h] : table_)
    if (h.count) Log(Counted(h.last, h.count - 1, h.who));
  table_.clear();
  if (others_.count) Log(Counted(others_.last, others_.count - 1, others_.who));
  others_ = Held{};
  othersUsed_ = false;
}

}  // namespace qohost

/*
 * Collects the conferences of the user's groups and looks their names up lazily, remembering
 * failures as well as names so that neither is asked of the host again until Reset.
 */
#include "tools/confnames.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "hostclient/qosrvdata.h"

std::optional<std::string> TConfNameCache::Name(size_t index, int32_t conference) {
  if (index >= state_.size()) return std::nullopt;
  if (state_[index] == kUnknown) {
    TConfDesc d{};
    if (GetConfDesc(conference, &d)) {
      names_[index].assign(d.Name, strnlen(d.Name, sizeof d.Name));
      state_[index] = kKnown;
    } else {
      state_[index] = kMissing;
    }
  }
  if (state_[index] == kMissing) return std::nullopt;
  return names_[index];
}

std::vector<int32_t> EffectiveConferences(TEventPump* pump) {
  std::vector<int32_t> list;
  std::set<int32_t> seen;
  const int32_t groups = std::max(GetEffectiveConferenceGroupCount(), 1);
  for (int32_t g = 0; g < groups; ++g) {
    for (int32_t c = GetFirstConference(g, 0); c >= 0; c = GetNextConference(g, 0, c)) {
      // If group 0 lists 1 and 2 and group 1 lists 2 and 5, the result is 1, 2, 5: the first
      // appearance sets the order.
      if (seen.insert(c).second) list.push_back(c);
      if (pump) pump->Tick();
    }
  }
  return list;
}

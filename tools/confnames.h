// TConfNameCache: the names of a list's conferences, each asked of the host once
// while the list lives (GetConfDesc); a conference the host does not describe has
// no name. EffectiveConferences: the conferences such a list shows.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/eventpump.h"

// Every conference of the user's effective list, group by group (every group
// the host gives the user, at least group 0), each once: a conference of a
// second group is listed too. The pump gets a tick per conference.
std::vector<int32_t> EffectiveConferences(TEventPump* pump = nullptr);

class TConfNameCache {
 public:
  void Reset(size_t count) {
    state_.assign(count, kUnknown);
    names_.assign(count, std::string());
  }
  std::optional<std::string> Name(size_t index, int32_t conference);

 private:
  enum : uint8_t { kUnknown, kKnown, kMissing };
  std::vector<uint8_t> state_;
  std::vector<std::string> names_;
};

#include "tools/confnames.h"

#include <cstring>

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

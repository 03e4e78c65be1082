// TConfNameCache: the names of a list's conferences, each asked of the host once
// while the list lives (GetConfDesc); a conference the host does not describe has
// no name.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

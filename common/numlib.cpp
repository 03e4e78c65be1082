/*
 * Wraps numbers into an inclusive range by one step of its width, and formats durations.
 */
#include "common/numlib.h"

#include <cstdio>

int32_t WrapInRange(int32_t value, int32_t lo, int32_t hi) {
  // 64 bits, so that a wide range cannot overflow the step.
  const int64_t v = value, l = lo, h = hi, span = h - l + 1;
  if (v < l) {
    const int64_t w = v + span;
    return static_cast<int32_t>(w < l ? h : w);
  }
  if (v > h) {
    // With 1..7 the span is 7: 9 gives 2, but 20 gives 13, still too high, so 1 is returned.
    const int64_t w = v - span;
    return static_cast<int32_t>(w > h ? l : w);
  }
  return value;
}

std::string SecsToMinSecStr(int64_t secs) {
  if (secs < 0) secs = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%5lld:%02lld", static_cast<long long>(secs / 60), static_cast<long long>(secs % 60));
  return buf;
}

// NumLib: the range wrap of the event schedule and bundle names, and the word
// swap between packed DOS date-times and message stamps.
#pragma once

#include <cstdint>
#include <string>

// Value when it lies in Lo..Hi. Below Lo: Value + (Hi - Lo + 1), or Hi when that
// is still below Lo. Above Hi: Value - (Hi - Lo + 1), or Lo when that is still
// above Hi. So WrapInRange(9, 1, 7) is 2 and WrapInRange(-20, 1, 7) is 7.
int32_t WrapInRange(int32_t value, int32_t lo, int32_t hi);

// The value with its 16-bit halves exchanged.
constexpr uint32_t SwapWords(uint32_t value) { return (value << 16) | (value >> 16); }

// A duration as minutes right-aligned in five places, ":", two-digit seconds
// (75 gives "    1:15"); a negative count shows as 0.
std::string SecsToMinSecStr(int64_t secs);

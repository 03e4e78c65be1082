// base36: two- and three-digit base-36 numbers of generated file names
// (bundles, packets, address keys). Digits 0-9 then A-Z.
#pragma once

#include <cstdint>
#include <string>

// 2 digits of Value mod 1296, high digit first: 280 -> "7S".
std::string Base36Str2(uint16_t value);
// 3 digits of Value mod 46656, high digit first: 46655 -> "ZZZ".
std::string Base36Str3(uint16_t value);

/*
 * Writes numbers in base 36 at a fixed width, zero-filled, keeping the low digits.
 */
#include "common/base36.h"

namespace {

constexpr char kBase36Digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string Base36(uint32_t value, int digits) {
  std::string out(static_cast<std::size_t>(digits), '0');
  // Fills from the right: 280 leaves 28, S, then 7.
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kBase36Digits[value % 36];
    value /= 36;
  }
  return out;
}

}  // namespace

std::string Base36Str2(uint16_t value) { return Base36(value % 1296u, 2); }
std::string Base36Str3(uint16_t value) { return Base36(value % 46656u, 3); }

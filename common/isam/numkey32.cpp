/*
 * Turns texts and 16-bit numbers into index keys whose byte order gives the sort order.
 */
#include "common/isam/numkey32.h"

uint8_t KeyCharCode(uint8_t ch) {
  // "A" (65) and "a" (97) both give 33.
  if (ch >= 33 && ch <= 95) return static_cast<uint8_t>(ch - 32);
  if (ch >= 97 && ch <= 122) return static_cast<uint8_t>(ch - 64);
  return 0;
}

void PackKeyUpper6(const std::string& text, uint8_t len, std::string& key) {
  key.assign(len, '\0');
  size_t out = 0;
  uint32_t bits = 0;
  int nbits = 0;
  for (unsigned char ch : text) {
    if (out >= len) break;
    bits = (bits << 6) | KeyCharCode(ch);
    nbits += 6;
    // "AB" has codes 33 and 34, bits 100001 100010: the first byte is 0x86, and the remaining 0010
    // is filled up to 0x20.
    if (nbits >= 8) {
      nbits -= 8;
      key[out++] = static_cast<char>((bits >> nbits) & 0xFF);
      // Drops the bits already written out, so bits stays small.
      bits &= (1u << nbits) - 1;
    }
  }
  // A partly filled byte is completed with zero bits.
  if (out < len && nbits > 0) key[out] = static_cast<char>((bits << (8 - nbits)) & 0xFF);
}

void WordToKey(uint16_t value, std::string& key) {
  key.assign(2, '\0');
  key[0] = static_cast<char>(value >> 8);
  key[1] = static_cast<char>(value & 0xFF);
}

uint16_t KeyToWord(const std::string& key) {
  if (key.size() < 2) return 0;
  return static_cast<uint16_t>((static_cast<uint8_t>(key[0]) << 8) | static_cast<uint8_t>(key[1]));
}

// Password forms shared by the client library and the host server stand-in:
// the challenge response text and the host's 14-character password hash.
// Both sides compute them from this one header, so they always agree.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qopw {

// "<" + MD5 of the bytes as 32 upper-case hex digits + ">": 34 characters.
std::string Md5HexText(const void* data, size_t len);
inline std::string Md5HexText(const std::string& s) { return Md5HexText(s.data(), s.size()); }

// True for exactly 34 characters "<", 32 of 0-9 A-F, ">".
bool IsResponseForm(const std::string& s);

// The host's alternate password form: a 14-byte shift register fed with the
// password's bits (last byte first, lowest bit first), each register byte
// written as 0x40 + its low six bits. The empty password gives the empty text.
inline constexpr uint8_t kHash14Fill[14] = {0x5A, 0x13, 0xC7, 0x2E, 0x91, 0x6B, 0xF0,
                                            0x38, 0xA4, 0x0D, 0x7E, 0xB2, 0x45, 0xE9};
inline constexpr uint8_t kHash14Mask[14] = {0xB7, 0x2C, 0x61, 0xDA, 0x0F, 0x93, 0x4E,
                                            0xC5, 0x78, 0x1B, 0xE6, 0x52, 0x9D, 0x34};
inline constexpr int kHash14TapByte = 6;  // the tap: bit 3 of register byte 6
inline constexpr int kHash14TapBit = 3;

inline std::string HashPassword14(const void* password, size_t len) {
  if (len == 0) return {};
  const uint8_t* p = static_cast<const uint8_t*>(password);
  uint8_t reg[14];
  for (int i = 0; i < 14; ++i) reg[i] = kHash14Fill[i];
  for (size_t k = len; k-- > 0;) {
    for (int bit = 0; bit < 8; ++bit) {
      uint8_t in = uint8_t((p[k] >> bit) & 1);
      for (int i = 13; i > 0; --i) reg[i] = uint8_t((reg[i] >> 1) | ((reg[i - 1] & 1) << 7));
      reg[0] = uint8_t(reg[0] >> 1);
      uint8_t fb = uint8_t(in ^ ((reg[kHash14TapByte] >> kHash14TapBit) & 1));
      if (fb)
        for (int i = 0; i < 14; ++i) reg[i] ^= kHash14Mask[i];
    }
  }
  std::string out(14, '\0');
  for (int i = 0; i < 14; ++i) out[size_t(i)] = char(0x40 + (reg[i] & 0x3F));
  return out;
}
inline std::string HashPassword14(const std::string& s) { return HashPassword14(s.data(), s.size()); }

}  // namespace qopw

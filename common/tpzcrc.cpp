#include "common/tpzcrc.h"

namespace {

constexpr std::array<std::array<uint32_t, 256>, 8> kCrc32Slices = [] {
  std::array<std::array<uint32_t, 256>, 8> t{};
  t[0] = Crc32Table;
  for (size_t i = 0; i < 256; ++i)
    for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}();

// Slice k: a byte followed by k zero bytes.
constexpr std::array<std::array<uint16_t, 256>, 8> kCrc16Slices = [] {
  std::array<std::array<uint16_t, 256>, 8> t{};
  t[0] = Crc16Table;
  for (size_t i = 0; i < 256; ++i)
    for (size_t k = 1; k < 8; ++k) t[k][i] = Crc16Update(t[k - 1][i], 0);
  return t;
}();

}  // namespace

uint16_t Crc16Block(uint16_t crc, const uint8_t* p, size_t n) {
  const auto& t = kCrc16Slices;
  for (; n >= 8; n -= 8, p += 8)
    crc = static_cast<uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^ t[4][p[3]] ^
                                t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
  for (; n > 0; --n) crc = Crc16Update(crc, *p++);
  return crc;
}

uint32_t Crc32Block(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t = kCrc32Slices;
  for (; n >= 8; n -= 8, p += 8) {
    const uint32_t lo = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; --n) crc = Crc32Update(crc, *p++);
  return crc;
}

// The CRC tables and one-byte steps of the transfer protocols and the session code.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace tpzcrc_detail {

constexpr std::array<uint16_t, 256> MakeTable16() {
  std::array<uint16_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t crc = n << 8;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    t[n] = static_cast<uint16_t>(crc);
  }
  return t;
}

constexpr std::array<uint32_t, 256> MakeTable32() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t crc = n;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? ((crc >> 1) ^ 0xEDB88320u) : (crc >> 1);
    t[n] = crc;
  }
  return t;
}

}  // namespace tpzcrc_detail

// CRC-16/CCITT, polynomial 0x1021, not reflected.
inline constexpr std::array<uint16_t, 256> Crc16Table = tpzcrc_detail::MakeTable16();
// The reflected CRC-32 of ZIP and ZModem-32, polynomial 0xEDB88320.
inline constexpr std::array<uint32_t, 256> Crc32Table = tpzcrc_detail::MakeTable32();
static_assert(Crc16Table[1] == 0x1021 && Crc16Table[2] == 0x2042);
static_assert(Crc32Table[1] == 0x77073096);

// The plain CRC-16/XMODEM step.
constexpr uint16_t Crc16Update(uint16_t crc, uint8_t b) {
  return static_cast<uint16_t>(Crc16Table[((crc >> 8) ^ b) & 0xFF] ^ (crc << 8));
}
// The augmented step: the byte enters at the low end (equal to the plain CRC only after
// two zero bytes have been fed).
constexpr uint16_t Crc16UpdateAug(uint16_t crc, uint8_t b) {
  return static_cast<uint16_t>(Crc16Table[crc >> 8] ^ (crc << 8) ^ b);
}
// The reflected CRC-32 step.
constexpr uint32_t Crc32Update(uint32_t crc, uint8_t b) { return Crc32Table[(crc ^ b) & 0xFF] ^ (crc >> 8); }
// The plain CRC-16/XMODEM over n bytes, eight bytes a step: nodelist lines
// are checked in bulk.
uint16_t Crc16Block(uint16_t crc, const uint8_t* p, size_t n);
// The reflected CRC-32 over n bytes, eight bytes a step (slicing by eight): a
// fraction of the byte-wise table walk for subpackets and journal frames.
uint32_t Crc32Block(uint32_t crc, const uint8_t* p, size_t n);

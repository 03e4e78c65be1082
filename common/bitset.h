// BitSet: flag words of records and bit arrays (the map of used message numbers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// True when Mask is not 0 and every bit of Mask is set in Flags.
constexpr bool WordHasFlags(uint16_t mask, uint16_t flags) { return mask != 0 && (flags & mask) == mask; }
constexpr bool LongHasFlags(uint32_t mask, uint32_t flags) { return mask != 0 && (flags & mask) == mask; }
// True when Mask and Flags share a bit.
constexpr bool LongAnyFlag(uint32_t mask, uint32_t flags) { return (flags & mask) != 0; }
// True when some bit of Mask is not set in Flags (false for a zero Mask).
constexpr bool LongLacksFlags(uint32_t mask, uint32_t flags) { return (flags & mask) != mask; }

// Flags with the Mask bits set (On) or cleared. The value form suits members of
// packed records, which cannot be passed by reference.
template <typename T>
constexpr T FlagsWith(T flags, T mask, bool on) {
  return on ? static_cast<T>(flags | mask) : static_cast<T>(flags & static_cast<T>(~mask));
}
inline void SetByteFlags(uint8_t& flags, uint8_t mask, bool on) { flags = FlagsWith(flags, mask, on); }
inline void SetWordFlags(uint16_t& flags, uint16_t mask, bool on) { flags = FlagsWith(flags, mask, on); }
inline void SetLongFlags(uint32_t& flags, uint32_t mask, bool on) { flags = FlagsWith(flags, mask, on); }

// A TBitSet is the caller's array of bytes: bit N lives in byte N div 8 as the
// value 1 shl (N mod 8). The message-number map is 4,096 bytes (bits 0..32767).
inline constexpr std::size_t kMsgNumMapSize = 4096;

struct TBitPosition {
  uint16_t ByteNo;  // 1-based
  uint8_t BitNo;    // 0..7
};
constexpr TBitPosition BitPosition(uint16_t n) {
  return TBitPosition{static_cast<uint16_t>(n / 8 + 1), static_cast<uint8_t>(n % 8)};
}

// A bit beyond the end of the set is ignored (SetBitOn) or reads as clear (BitIsSet).
inline void SetBitOn(std::span<uint8_t> set, uint32_t n) {
  if (n / 8 < set.size()) set[n / 8] = static_cast<uint8_t>(set[n / 8] | (1u << (n % 8)));
}
inline bool BitIsSet(std::span<const uint8_t> set, uint32_t n) {
  return n / 8 < set.size() && ((set[n / 8] >> (n % 8)) & 1) != 0;
}

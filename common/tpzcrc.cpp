#include "common/tpzcrc.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#endif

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

uint16_t Crc16Slices(uint16_t crc, const uint8_t* p, size_t n) {
  const auto& t = kCrc16Slices;
  for (; n >= 8; n -= 8, p += 8)
    crc = static_cast<uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^ t[4][p[3]] ^
                                t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
  for (; n > 0; --n) crc = Crc16Update(crc, *p++);
  return crc;
}

#if defined(__x86_64__) && defined(__GNUC__)
// x^n mod the CRC-16 polynomial: the factors that move a block of bits past
// the ones behind it without changing its remainder.
constexpr uint64_t XPowMod16(unsigned n) {
  uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x11021;
  }
  return r;
}

#define KZ_CLMUL __attribute__((target("pclmul,ssse3")))

// 16 bytes as a 128-bit number, the first byte's top bit the highest.
KZ_CLMUL inline __m128i LoadMsbFirst(const uint8_t* at) {
  const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), swap);
}

// a * x^d brought below 128 bits: a's high half times k's high quadword
// (x^(d+64) mod P), its low half times k's low one (x^d mod P).
KZ_CLMUL inline __m128i Fold(__m128i a, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

// A nodelist is megabytes: with carry-less multiplication four 16-byte lanes
// are folded a step, each into itself 512 bits further on, then the lanes into
// one, whose 16 bytes the table finishes with the tail. Needs n >= 64.
KZ_CLMUL uint16_t Crc16Folded(uint16_t crc, const uint8_t* p, size_t n) {
  constexpr long long kX576 = XPowMod16(576), kX512 = XPowMod16(512), kX192 = XPowMod16(192), kX128 = XPowMod16(128);
  const __m128i k512 = _mm_set_epi64x(kX576, kX512);
  const __m128i k128 = _mm_set_epi64x(kX192, kX128);
  // The register so far enters as the first 16 bits of the data.
  __m128i a0 = _mm_xor_si128(LoadMsbFirst(p), _mm_slli_si128(_mm_cvtsi32_si128(crc), 14));
  __m128i a1 = LoadMsbFirst(p + 16), a2 = LoadMsbFirst(p + 32), a3 = LoadMsbFirst(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    a0 = _mm_xor_si128(Fold(a0, k512), LoadMsbFirst(p));
    a1 = _mm_xor_si128(Fold(a1, k512), LoadMsbFirst(p + 16));
    a2 = _mm_xor_si128(Fold(a2, k512), LoadMsbFirst(p + 32));
    a3 = _mm_xor_si128(Fold(a3, k512), LoadMsbFirst(p + 48));
  }
  __m128i a = _mm_xor_si128(Fold(a0, k128), a1);
  a = _mm_xor_si128(Fold(a, k128), a2);
  a = _mm_xor_si128(Fold(a, k128), a3);
  for (; n >= 16; n -= 16, p += 16) a = _mm_xor_si128(Fold(a, k128), LoadMsbFirst(p));
  alignas(16) uint8_t rest[16];
  const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(a, swap));
  return Crc16Slices(Crc16Slices(0, rest, 16), p, n);
}
#undef KZ_CLMUL

// Asked on first use, not by a constructor at every program's start.
bool HaveClmul() {
  static const bool have = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_PCLMUL) != 0 && (c & bit_SSSE3) != 0;
  }();
  return have;
}
#endif

}  // namespace

uint16_t Crc16Block(uint16_t crc, const uint8_t* p, size_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (n >= 256 && HaveClmul()) return Crc16Folded(crc, p, n);
#endif
  return Crc16Slices(crc, p, n);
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

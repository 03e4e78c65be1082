// The byte image of an on-disk record, put together from a format's offset
// table (little-endian numbers, short strings as a length byte and the
// characters), for golden-bytes tests of the packed record structs.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kztest {

class RecImage {
 public:
  explicit RecImage(size_t size) : bytes_(size, '\0') {}

  RecImage& U8(size_t off, uint8_t v) { return Num(off, v, 1); }
  RecImage& U16(size_t off, uint16_t v) { return Num(off, v, 2); }
  RecImage& U32(size_t off, uint32_t v) { return Num(off, v, 4); }
  // A short string: the length byte, then the characters (the rest stays 0).
  RecImage& Str(size_t off, std::string_view s) {
    bytes_.at(off) = static_cast<char>(s.size());
    bytes_.replace(off + 1, s.size(), s);
    return *this;
  }
  // Zone, net, node and point.
  RecImage& Addr(size_t off, uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
    return U16(off, zone).U16(off + 2, net).U16(off + 4, node).U16(off + 6, point);
  }
  // Every byte of a range (reserved areas kept as read).
  RecImage& Fill(size_t off, size_t n, uint8_t v) {
    bytes_.replace(off, n, std::string(n, static_cast<char>(v)));
    return *this;
  }

  const std::string& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  RecImage& Num(size_t off, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.at(off + size_t(i)) = static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  std::string bytes_;
};

// The bytes a record struct holds.
template <typename Rec>
std::string BytesOf(const Rec& r) {
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// The first offset at which two images differ (or the shorter size), for messages.
inline size_t FirstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

}  // namespace kztest

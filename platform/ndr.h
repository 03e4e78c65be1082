// NDR 2.0 transfer syntax: the marshalling of the host interface's arguments.
//
// Only what the host procedures use: scalars (uint8, int16, int32), conformant
// varying strings of 8-bit characters, conformant and conformant varying arrays,
// fixed blocks (records, context handles). Alignment is counted from the start
// of the stub data, as NDR requires; a fragment header of 24 bytes keeps that
// equal to the alignment within the PDU.
//
// The writer always writes little-endian (our data representation mark 0x10).
// The reader takes either byte order and fails "stickily": after the first
// read past the end or the first bound violated, every further read returns
// zeros and ok() stays false, so a caller checks once at the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace plat::ndr {

// First byte of the data representation label: little-endian integers, ASCII.
constexpr uint8_t kDrepLittleEndian = 0x10;

class Writer {
 public:
  // Appends to out; alignment counts from out's size at construction.
  explicit Writer(std::vector<uint8_t>& out) : out_(out), base_(out.size()) {}

  void Align(size_t n) {
    size_t pad = (n - (out_.size() - base_) % n) % n;
    out_.insert(out_.end(), pad, 0);
  }
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    Align(2);
    out_.push_back(uint8_t(v));
    out_.push_back(uint8_t(v >> 8));
  }
  void U32(uint32_t v) {
    Align(4);
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    out_.insert(out_.end(), b, b + 4);
  }
  void I16(int16_t v) { U16(uint16_t(v)); }
  void I32(int32_t v) { U32(uint32_t(v)); }
  void Raw(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  // Conformant varying string ([string] char*): maximum count, offset 0, actual
  // count, the characters and the NUL. The counts include the NUL.
  void String(const char* s) {
    uint32_t n = uint32_t(std::strlen(s)) + 1;
    U32(n);
    U32(0);
    U32(n);
    Raw(s, n);
  }
  // Conformant varying array header: maximum count, offset, actual count.
  void VaryingHeader(uint32_t maxCount, uint32_t actual) {
    U32(maxCount);
    U32(0);
    U32(actual);
  }
  size_t Size() const { return out_.size() - base_; }

 private:
  std::vector<uint8_t>& out_;
  size_t base_;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n, bool bigEndian = false) : p_(p), n_(n), big_(bigEndian) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return pos_ == n_; }
  size_t Remaining() const { return ok_ ? n_ - pos_ : 0; }
  size_t Position() const { return pos_; }
  bool BigEndian() const { return big_; }
  void Fail() { ok_ = false; }

  bool Align(size_t a) {
    size_t pad = (a - pos_ % a) % a;
    if (!ok_ || pad > n_ - pos_) return Failed();
    pos_ += pad;
    return true;
  }
  uint8_t U8() {
    if (!ok_ || n_ - pos_ < 1) return Failed(), 0;
    return p_[pos_++];
  }
  uint16_t U16() {
    if (!Align(2) || n_ - pos_ < 2) return Failed(), 0;
    const uint8_t* b = p_ + pos_;
    pos_ += 2;
    return big_ ? uint16_t(b[0] << 8 | b[1]) : uint16_t(b[1] << 8 | b[0]);
  }
  uint32_t U32() {
    if (!Align(4) || n_ - pos_ < 4) return Failed(), 0;
    const uint8_t* b = p_ + pos_;
    pos_ += 4;
    return big_ ? (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3])
                : (uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0]);
  }
  int16_t I16() { return int16_t(U16()); }
  int32_t I32() { return int32_t(U32()); }

  // Points at the next n bytes and steps over them; null when fewer remain.
  const uint8_t* Take(size_t n) {
    if (!ok_ || n > n_ - pos_) return Failed(), nullptr;
    const uint8_t* r = p_ + pos_;
    pos_ += n;
    return r;
  }
  bool Raw(void* dst, size_t n) {
    const uint8_t* s = Take(n);
    if (!s) return false;
    if (n) std::memcpy(dst, s, n);
    return true;
  }

  // Conformant varying string of at most maxChars characters (the NUL not
  // counted). The offset must be 0, the actual count at least 1 and not above
  // the maximum count, and the last character the NUL.
  bool String(std::string& out, uint32_t maxChars) {
    uint32_t max = U32();
    uint32_t offset = U32();
    uint32_t actual = U32();
    if (!ok_ || offset != 0 || actual == 0 || actual > max || actual - 1 > maxChars)
      return Failed();
    const uint8_t* s = Take(actual);
    if (!s || s[actual - 1] != 0) return Failed();
    out.assign(reinterpret_cast<const char*>(s), std::strlen(reinterpret_cast<const char*>(s)));
    return true;
  }
  // Conformant varying array header: the maximum count must equal `expectMax`
  // (the capacity that was sent), the offset 0, the actual count not above it.
  bool VaryingHeader(uint32_t expectMax, uint32_t& actual) {
    uint32_t max = U32();
    uint32_t offset = U32();
    actual = U32();
    if (!ok_ || max != expectMax || offset != 0 || actual > max) return Failed();
    return true;
  }

 private:
  bool Failed() {
    ok_ = false;
    return false;
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool big_;
  bool ok_ = true;
};

}  // namespace plat::ndr

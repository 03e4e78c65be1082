// Helpers of the ftn tests: a system directory in a temporary directory, a fixed
// clock, byte images built from offsets, and typed queue files.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/tests/test_util.h"
#include "platform/clock.h"

namespace ftntest {

// A temporary system directory, set as SystemDir() for the test's life.
class SysDir {
 public:
  SysDir() : old_(SystemDir()) { EXPECT_TRUE(SetSystemDir(dir_.path() + "/")); }
  ~SysDir() { SetSystemDir(old_); }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  std::string old_;
  kztest::TempDir dir_;
};

// Fixes the clock (local time "YYYY-MM-DDTHH:MM:SS") for the scope.
class FakeClock {
 public:
  explicit FakeClock(const char* iso) { Set(iso); }
  ~FakeClock() { plat::SetFakeTime(std::nullopt); }
  void Set(const char* iso) {
    auto t = plat::ParseIsoTime(iso);
    ASSERT_TRUE(t.has_value()) << iso;
    plat::SetFakeTime(*t);
  }
};

// A byte image: zeros, then values put at offsets, little-endian.
class Image {
 public:
  explicit Image(size_t size) : bytes_(size, 0) {}
  Image& U8(size_t off, uint8_t v) { return Put(off, v, 1); }
  Image& U16(size_t off, uint16_t v) { return Put(off, v, 2); }
  Image& U32(size_t off, uint32_t v) { return Put(off, v, 4); }
  Image& Addr(size_t off, uint16_t z, uint16_t n, uint16_t f, uint16_t p) {
    return U16(off, z).U16(off + 2, n).U16(off + 4, f).U16(off + 6, p);
  }
  // Length byte, characters, zero fill to the capacity.
  Image& Str(size_t off, const std::string& s) {
    bytes_.at(off) = static_cast<uint8_t>(s.size());
    for (size_t i = 0; i < s.size(); ++i) bytes_.at(off + 1 + i) = static_cast<uint8_t>(s[i]);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  Image& Put(size_t off, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) bytes_.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

template <class T>
std::vector<uint8_t> BytesOf(const T& rec) {
  std::vector<uint8_t> v(sizeof(T));
  std::memcpy(v.data(), &rec, sizeof(T));
  return v;
}

template <class T>
void WriteEntries(const std::string& path, const std::vector<T>& recs) {
  std::string data(sizeof(T) * recs.size(), '\0');
  if (!recs.empty()) std::memcpy(data.data(), recs.data(), data.size());
  kztest::WriteFile(path, data);
}

template <class T>
std::vector<T> ReadEntries(const std::string& path) {
  std::string data = kztest::ReadFile(path);
  std::vector<T> recs(data.size() / sizeof(T));
  if (!recs.empty()) std::memcpy(static_cast<void*>(recs.data()), data.data(), recs.size() * sizeof(T));
  return recs;
}

}  // namespace ftntest

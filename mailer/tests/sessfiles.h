// Files of the session tests: what a test sends (a byte pattern), reading and
// writing whole files, and whether one arrived with exactly the bytes sent.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sesstest {

// N bytes that differ from file to file (SEED) and cover every byte value.
inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
  return s;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// Whether a file holds exactly the bytes expected (said briefly when not).
inline ::testing::AssertionResult HoldsBytes(const std::string& path, const std::string& expected) {
  if (!std::filesystem::exists(path)) return ::testing::AssertionFailure() << path << " is missing";
  const std::string got = ReadAll(path);
  if (got == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << ": " << got.size() << " bytes, expected " << expected.size();
}

}  // namespace sesstest

// Runs a fuzz target's check over its saved corpus inside the normal tests, so every
// input that once found a fault, and the seeds, stay covered without libFuzzer.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kzfuzz {

using CorpusCheck = bool (*)(const uint8_t* data, size_t size, std::string& why);

// Corpus is the folder below the source tree; fewer than MinInputs files means the
// seeds were lost.
inline void CheckCorpus(const char* Corpus, CorpusCheck Check, size_t MinInputs) {
  const std::filesystem::path dir = std::filesystem::path(KZ_REPO_DIR) / Corpus;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string why;
    EXPECT_TRUE(Check(reinterpret_cast<const uint8_t*>(data.data()), data.size(), why))
        << e.path().filename() << ": " << why;
    ++n;
  }
  EXPECT_GE(n, MinInputs) << "the corpus lost its seeds";
}

}  // namespace kzfuzz

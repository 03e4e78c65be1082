// The TIC reader's fuzz check over the saved corpus (fuzz/tic_reader/corpus):
// every input that once found a fault, and the seeds, stay covered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/tic_reader/tic_reader_fuzz.h"

TEST(TicFuzzCorpus, EveryInputKeepsTheReadersPromises) {
  const std::filesystem::path dir = std::filesystem::path(KZ_REPO_DIR) / "fuzz/tic_reader/corpus";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string why;
    EXPECT_TRUE(TicReaderCheck(reinterpret_cast<const uint8_t*>(data.data()), data.size(), why))
        << e.path().filename() << ": " << why;
    ++n;
  }
  EXPECT_GE(n, 10u) << "the corpus lost its seeds";
}

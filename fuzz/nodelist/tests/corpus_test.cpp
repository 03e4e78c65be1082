// Pass 1 of the nodelist compile over the saved corpus (fuzz/nodelist/corpus):
// every input that once found a fault, and the seeds, stay covered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/nodelist/nodelist_fuzz.h"

TEST(NodelistFuzzCorpus, EveryInputCompilesConsistently) {
  const std::filesystem::path dir = std::filesystem::path(KZ_REPO_DIR) / "fuzz/nodelist/corpus";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string why;
    EXPECT_TRUE(NodelistPass1Check(reinterpret_cast<const uint8_t*>(data.data()), data.size(), why))
        << e.path().filename() << ": " << why;
    ++n;
  }
  EXPECT_GE(n, 5u) << "the corpus lost its seeds";
}

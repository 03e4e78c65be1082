// Every input of the EMSI_DAT fuzz corpus (seeds and kept findings), run
// through the parser's check in the normal build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/emsi_dat/emsi_dat_fuzz.h"

TEST(EmsiDatCorpus, EverySavedInputPassesTheCheck) {
  const std::filesystem::path dir = std::filesystem::path(KZ_REPO_DIR) / "fuzz/emsi_dat/corpus";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string why;
    EXPECT_TRUE(EmsiDatCheck(reinterpret_cast<const uint8_t*>(data.data()), data.size(), why))
        << e.path().filename() << ": " << why;
    ++n;
  }
  EXPECT_GE(n, 8u) << "the corpus lost its seeds";
}

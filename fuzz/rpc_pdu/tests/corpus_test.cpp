// Every input of the fuzz corpus, run through the reader in the normal build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/rpc_pdu/rpc_pdu_fuzz.h"

TEST(RpcPduCorpus, EveryInputIsReadSafely) {
  std::filesystem::path dir = std::filesystem::path(KZ_REPO_DIR) / "fuzz/rpc_pdu/corpus";
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(e.path().filename().string());
    EXPECT_EQ(RpcPduFuzzOne(data.data(), data.size()), 0);
    ++count;
  }
  EXPECT_GE(count, 8) << "the corpus is missing";
}

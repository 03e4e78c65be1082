// Shared set-up of the ISAM tests: a temporary directory and a started engine.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/isam/filer.h"
#include "common/isam/filer_impl.h"

inline std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "isamtest.XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return "";
  return buf.data();
}

inline void StartEngine(uint8_t mode = kIsamNetModeNetwork) {
  if (IsamEngineStarted()) return;
  BTInitIsam(mode, 0x40007530);
}

// Page memory for the smallest cache the engine accepts (8 buffers), under
// which a tree of a few hundred keys keeps evicting dirty pages.
inline int32_t EightBufferPageMemory() { return static_cast<int32_t>(8 * sizeof(isam_internal::PageBuf)); }

// Restarts the engine with the given page memory for one test and back with
// the default at its end.
class EngineCacheScope {
 public:
  explicit EngineCacheScope(int32_t pageMemory) {
    IsamExitEngine();
    started_ = BTInitIsam(kIsamNetModeNetwork, pageMemory) != 0 && IsamOK;
  }
  ~EngineCacheScope() {
    IsamCloseAllFileBlocks();
    IsamExitEngine();
    BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  }
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

class IsamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    StartEngine();
    ASSERT_TRUE(IsamEngineStarted());
  }
  void TearDown() override {
    IsamCloseAllFileBlocks();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Makes NAME with the given record length and (key length, dups) pairs.
  void Make(const std::string& name, int32_t recLen, std::vector<std::pair<int, bool>> keys) {
    TIsamKeyDescs d{};
    for (size_t i = 0; i < keys.size(); ++i)
      d[i] = TIsamKeyDesc{static_cast<uint8_t>(keys[i].first), static_cast<uint8_t>(keys[i].second ? 1 : 0)};
    IsamMakeFileBlock(Path(name), recLen, static_cast<int16_t>(keys.size()), d);
    ASSERT_TRUE(IsamOK) << IsamError;
  }
  TIsamFileBlock* Open(const std::string& name, bool net = true, bool readOnly = false) {
    TIsamFileBlock* fb = nullptr;
    IsamOpenFileBlock(fb, Path(name), readOnly, false, false, net);
    EXPECT_TRUE(IsamOK) << IsamError;
    return fb;
  }

  std::string dir_;
};

// Save mode: every change is logged in the dialog file first, so a change cut
// short is rolled back and the files stay consistent.
#include <filesystem>
#include <optional>
#include <random>

#include "child.h"
#include "common/isam/isamcheck.h"
#include "isam_fixture.h"

namespace {

const std::string kStation = std::string(KZ_BIN_DIR) + "/isam_helper_station";

// With the default cache and with the smallest one, where logged pages are
// evicted while the operation is under way (the log is flushed first).
class SaveMode : public IsamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SaveMode, OperationsLeaveAnEmptyLogAndConsistentFiles) {
  std::optional<EngineCacheScope> small;
  if (GetParam()) {
    small.emplace(EightBufferPageMemory());
    ASSERT_TRUE(small->started()) << IsamError;
  }
  Make("SV", 32, {{8, false}, {4, true}});
  TIsamFileBlock* fb = nullptr;
  IsamOpenFileBlock(fb, Path("SV"), false, false, true, false);
  ASSERT_TRUE(IsamOK) << IsamError;
  uint8_t rec[32] = {};
  for (int i = 0; i < 120; ++i) {
    int32_t ref;
    IsamAddRec(fb, ref, rec, sizeof rec);
    ASSERT_TRUE(IsamOK);
    char key[9];
    std::snprintf(key, sizeof key, "%08d", i * 7 % 120);
    IsamAddKey(fb, 1, ref, key);
    ASSERT_TRUE(IsamOK);
    IsamAddKey(fb, 2, ref, std::string(key, 2));
    ASSERT_TRUE(IsamOK);
    EXPECT_EQ(std::filesystem::file_size(Path("SV.DIA")), 1u);
    if (i % 4 == 0) {
      IsamDeleteKey(fb, 2, ref, std::string(key, 2));
      ASSERT_TRUE(IsamOK);
    }
  }
  IsamAddKey(fb, 1, 1, "00000000");
  EXPECT_EQ(IsamError, 10230) << "a change that never started is no rollback";
  // Every operation wrote its pages and headers: the files are complete
  // without the close.
  const std::string copy = Path("COPY");
  for (const char* ext : {".DAT", ".IX"})
    std::filesystem::copy_file(Path(std::string("SV") + ext), copy + ext);
  IsamCloseFileBlock(fb);
  EXPECT_TRUE(IsamOK);
  TIsamCheckResult r;
  ASSERT_TRUE(IsamCheckDatabase(copy, r));
  for (auto& p : r.problems) ADD_FAILURE() << p;
  EXPECT_EQ(r.keysPerIndex[0], 120);
  EXPECT_GE(r.depthPerIndex[0], 2);
}

TEST_P(SaveMode, KilledMidOperationIsRolledBackAtOpen) {
  std::mt19937 rng(99);
  int logsFound = 0;
  for (int round = 0; round < 4; ++round) {
    const std::string name = "SK" + std::to_string(round);
    Make(name, 32, {{8, false}, {4, true}});
    Child kid;
    ASSERT_TRUE(kid.Start({kStation, GetParam() ? "saveadds:8" : "saveadds", Path(name)}));
    ASSERT_EQ(kid.ReadLine(), "adding");
    usleep(static_cast<useconds_t>(rng() % 20000));
    kid.Kill();
    kid.Wait();
    if (std::filesystem::file_size(Path(name + ".DIA")) > 1) ++logsFound;
    // Any open replays the log: in save mode, without it, or shared.
    const int mode = round % 3;
    TIsamFileBlock* fb = nullptr;
    IsamOpenFileBlock(fb, Path(name), false, false, mode == 0, mode == 2);
    ASSERT_TRUE(IsamOK) << IsamError;
    if (mode == 1)
      EXPECT_FALSE(std::filesystem::exists(Path(name + ".DIA"))) << "not needed without save mode";
    else
      EXPECT_EQ(std::filesystem::file_size(Path(name + ".DIA")), 3u + 251u)
          << "the log was replayed and a fresh area written";
    IsamCloseFileBlock(fb);
    TIsamCheckResult r;
    ASSERT_TRUE(IsamCheckDatabase(Path(name), r));
    for (auto& p : r.problems) ADD_FAILURE() << p;
    EXPECT_GE(r.keysPerIndex[0], 20);
  }
  // Most of an operation's time goes to flushing its log and files, so kills
  // land inside operations.
  EXPECT_GE(logsFound, 1);
}

INSTANTIATE_TEST_SUITE_P(Cache, SaveMode, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("EightBuffers") : std::string("Default"); });

}  // namespace

// Two processes share a database through the dialog file's locks.
#include <filesystem>

#include "child.h"
#include "common/dbglob.h"
#include "common/isam/isamcheck.h"
#include "isam_fixture.h"

namespace {

const std::string kStation = std::string(KZ_BIN_DIR) + "/isam_helper_station";
const std::string kTool = std::string(KZ_BIN_DIR) + "/isamtool";

class Sharing : public IsamTest {
 protected:
  void SetUp() override {
    IsamTest::SetUp();
    Make("NET", 32, {{8, false}, {4, true}});
  }
};

TEST_F(Sharing, LockedOutAfterCountedTriesAndChangesSeenBothWays) {
  TIsamFileBlock* fb = Open("NET");
  ASSERT_NE(fb, nullptr);
  // The other station adds; this one sees it.
  Child add;
  ASSERT_TRUE(add.Start({kStation, "add", Path("NET"), "FROMKID1"}));
  EXPECT_EQ(add.ReadLine(), "1");
  EXPECT_EQ(add.Wait(), 0);
  int32_t ref = 0;
  IsamFindKey(fb, 1, ref, "FROMKID1");
  EXPECT_TRUE(IsamOK) << IsamError;
  EXPECT_EQ(ref, 1);
  EXPECT_EQ(IsamUsedRecs(fb), 1);
  // This one adds; the other sees it.
  IsamLockFileBlock(fb);
  uint8_t rec[32] = {};
  IsamAddRec(fb, ref, rec, sizeof rec);
  IsamAddKey(fb, 1, ref, "FROMTEST");
  IsamUnlockFileBlock(fb);
  ASSERT_TRUE(IsamOK);
  Child find;
  ASSERT_TRUE(find.Start({kStation, "find", Path("NET"), "FROMTEST"}));
  EXPECT_EQ(find.ReadLine(), std::to_string(ref));
  EXPECT_EQ(find.Wait(), 0);

  // While the other holds the write lock, reads and locks here give up after
  // their tries.
  Child hold;
  ASSERT_TRUE(hold.Start({kStation, "hold", Path("NET")}));
  ASSERT_EQ(hold.ReadLine(), "locked");
  uint8_t buf[32];
  IsamGetRec(fb, 1, buf, sizeof buf, false);
  EXPECT_EQ(IsamError, 10399);
  EXPECT_EQ(IsamErrorClass(), 2);
  EXPECT_EQ(IsamLastLockTries(), 12);
  IsamLockFileBlock(fb);
  EXPECT_EQ(IsamError, 10330);
  EXPECT_EQ(IsamLastLockTries(), 48);
  // A read without the temporary read lock is not held up.
  IsamGetRec(fb, 1, buf, sizeof buf, true);
  EXPECT_TRUE(IsamOK);
  hold.Say("go");
  EXPECT_EQ(hold.Wait(), 0);
  IsamGetRec(fb, 1, buf, sizeof buf, false);
  EXPECT_TRUE(IsamOK);
  EXPECT_EQ(IsamLastLockTries(), 1);
}

TEST_F(Sharing, ChangeMarksReachOtherStations) {
  TIsamFileBlock* a = Open("NET");
  TIsamFileBlock* b = Open("NET");
  ASSERT_NE(IsamStationNumber(a), IsamStationNumber(b));
  // b caches index 2's pages.
  int32_t ref;
  IsamFindKey(b, 2, ref, "none");
  IsamLockFileBlock(a);
  uint8_t rec[32] = {};
  IsamAddRec(a, ref, rec, sizeof rec);
  IsamAddKey(a, 2, ref, "grp2");
  IsamUnlockFileBlock(a);
  auto dia = [&]() {
    std::FILE* f = std::fopen(Path("NET.DIA").c_str(), "rb");
    std::vector<uint8_t> d(4096);
    d.resize(std::fread(d.data(), 1, d.size(), f));
    std::fclose(f);
    return d;
  };
  auto d = dia();
  const int sa = IsamStationNumber(a), sb = IsamStationNumber(b);
  EXPECT_EQ(d[static_cast<size_t>(3 + sa)], 0) << "own slot stays zero";
  // bits 0 (data header), 2 (index 2) and 3 (anything) in every other slot.
  EXPECT_EQ(d[static_cast<size_t>(3 + sb)], 0x0D);
  IsamFindKey(b, 2, ref, "grp2");
  EXPECT_TRUE(IsamOK) << "b re-read index 2 and dropped its pages";
  EXPECT_EQ(dia()[static_cast<size_t>(3 + sb)], 0) << "b cleared its slot";
}

TEST_F(Sharing, TheTwoHundredFiftyFirstStationIsRefused) {
  std::vector<TIsamFileBlock*> fbs;
  for (int i = 0; i < kIsamMaxStations; ++i) {
    TIsamFileBlock* fb = nullptr;
    IsamOpenFileBlock(fb, Path("NET"), false, false, false, true);
    ASSERT_TRUE(IsamOK) << i << " " << IsamError;
    fbs.push_back(fb);
  }
  TIsamFileBlock* extra = nullptr;
  IsamOpenFileBlock(extra, Path("NET"), false, false, false, true);
  EXPECT_EQ(IsamError, 10306);
  EXPECT_EQ(extra, nullptr);
  IsamCloseFileBlock(fbs.back());
  IsamOpenFileBlock(extra, Path("NET"), false, false, false, true);
  EXPECT_TRUE(IsamOK);
}

TEST_F(Sharing, DialogFileStatesAtOpen) {
  // Read-only on a new dialog file cannot set it up.
  TIsamFileBlock* fb = nullptr;
  IsamOpenFileBlock(fb, Path("NET"), true, false, false, true);
  EXPECT_EQ(IsamError, 10440);
  fb = Open("NET");
  // Truncated to one byte while a station is open: another open is refused.
  std::filesystem::resize_file(Path("NET.DIA"), 1);
  TIsamFileBlock* other = nullptr;
  IsamOpenFileBlock(other, Path("NET"), false, false, false, true);
  EXPECT_EQ(IsamError, 10360);
  IsamCloseFileBlock(fb);
  std::filesystem::resize_file(Path("NET.DIA"), 1);
  IsamOpenFileBlock(other, Path("NET"), false, false, false, true);
  EXPECT_TRUE(IsamOK) << "rebuilt when nobody has it open";
  EXPECT_EQ(std::filesystem::file_size(Path("NET.DIA")), 3u + 251u);
  // Making a database somebody has open is refused.
  TIsamKeyDescs k{};
  k[0] = {8, 0};
  IsamMakeFileBlock(Path("NET"), 32, 1, k);
  EXPECT_EQ(IsamError, 10360);
  IsamCloseFileBlock(other);
  // A non-network open is exclusive and drops the dialog file it does not need.
  fb = Open("NET", false);
  EXPECT_FALSE(std::filesystem::exists(Path("NET.DIA")));
  IsamOpenFileBlock(other, Path("NET"), false, false, false, true);
  EXPECT_EQ(IsamError, 10355);
}

// A station killed in the middle of a batch loses that batch and nothing
// else: the next open writes back the committed ones from the journal, and
// the files need no rebuild.
TEST_F(Sharing, KilledWhileLockedLosesOnlyTheOpenBatch) {
  for (const char* cmd : {"batches", "batches:8"}) {
    SCOPED_TRACE(cmd);
    Make("NET", 32, {{8, false}, {4, true}});
    Child kid;
    ASSERT_TRUE(kid.Start({kStation, cmd, Path("NET"), "5", "200"}));
    for (int b = 0; b < 5; ++b) ASSERT_EQ(kid.ReadLine(), "batch " + std::to_string(b));
    ASSERT_EQ(kid.ReadLine(), "adding");
    kid.Kill();
    int status = kid.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));

    TIsamFileBlock* fb = Open("NET");
    ASSERT_NE(fb, nullptr);
    for (int b = 0; b <= 5; ++b) {
      for (int i = 0; i < 200; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "%04d%04d", b, i);
        int32_t ref;
        IsamFindKey(fb, 1, ref, key);
        ASSERT_EQ(IsamOK, b < 5) << key;
        if (b == 5) continue;
        uint8_t rec[32];
        IsamGetRec(fb, ref, rec, sizeof rec, false);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(rec + 4), 8), key);
      }
    }
    EXPECT_EQ(IsamUsedRecs(fb), 1000);
    EXPECT_EQ(IsamUsedKeys(fb, 1), 1000);
    EXPECT_EQ(IsamUsedKeys(fb, 2), 1000);
    IsamCloseFileBlock(fb);
    auto run = [](const std::string& cmd, std::string& out) {
      std::FILE* p = popen(cmd.c_str(), "r");
      char buf[512];
      out.clear();
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      int st = pclose(p);
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    std::string out;
    EXPECT_EQ(run(kTool + " check " + Path("NET"), out), 0) << out;
  }
}

}  // namespace

// The bundle decompressor of kzmail's tosser: the archiver found by the
// bundle's signature unpacks it into the target directory; unknown formats and
// failed archivers are told apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/cfglib.h"
#include "common/execlib.h"
#include "console/kzmail/mailprocs.h"
#include "databases/kzinit.h"
#include "hostserver/tests/hosttest.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

class UnpackArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // kzmail's log lines go to the current directory, as the program's go to ROOT.
    oldDir = fs::current_path();
    fs::current_path(root.path());
    ASSERT_TRUE(SetRootDir(root.path()));
    fs::create_directories(SystemDir());
    std::string why;
    ASSERT_TRUE(CreateDefaultArchivers(SystemDir() + kArchiverFileName, &why)) << why;
    fs::create_directories(out);
    kztest::WriteFile(root / "a.pkt", std::string(100, 'a'));
    kztest::WriteFile(root / "b.pkt", std::string(200, 'b'));
    hosttest::RunResult r =
        hosttest::RunProgram({"/usr/bin/zip", "-q", "-j", root / "0000ABCD.MO0", root / "a.pkt", root / "b.pkt"}, {});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  void TearDown() override { fs::current_path(oldDir); }
  fs::path oldDir;
  kztest::TempDir root{"kzunpack"};
  std::string out = root / "work";
};

TEST_F(UnpackArchiveTest, TheMatchingArchiverUnpacksIntoTheTarget) {
  EXPECT_EQ(UnpackArchive(root / "0000ABCD.MO0", "", out, 0), 0);
  EXPECT_EQ(kztest::ReadFile(out + "/a.pkt"), std::string(100, 'a'));
  EXPECT_EQ(kztest::ReadFile(out + "/b.pkt"), std::string(200, 'b'));
}

TEST_F(UnpackArchiveTest, ParametersNameOneMember) {
  EXPECT_EQ(UnpackArchive(root / "0000ABCD.MO0", "b.pkt", out, 0), 0);
  EXPECT_FALSE(fs::exists(out + "/a.pkt"));
  EXPECT_TRUE(fs::exists(out + "/b.pkt"));
}

TEST_F(UnpackArchiveTest, UnknownFormatAndFailedArchiverAreToldApart) {
  kztest::WriteFile(root / "plain.MO1", "no archive here");
  EXPECT_EQ(UnpackArchive(root / "plain.MO1", "", out, 0), -1);
  // A zip signature on a broken archive: the archiver runs and fails.
  std::string broken = kztest::ReadFile(root / "0000ABCD.MO0").substr(0, 40);
  kztest::WriteFile(root / "broken.MO2", broken);
  const int32_t rc = UnpackArchive(root / "broken.MO2", "", out, 0);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -1);
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_NE(kztest::ReadFile(root / "KZMAIL.LOG").find("Decompress Error"), std::string::npos);
  // A member name from outside must be a bare name.
  EXPECT_EQ(UnpackArchive(root / "0000ABCD.MO0", "../a.pkt", out, 0), kExecUnsafeValue);
}

}  // namespace

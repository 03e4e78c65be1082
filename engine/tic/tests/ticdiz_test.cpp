// FILE_ID.DIZ of archives made by Debian's zip, read during an import.
#include <gtest/gtest.h>
#include <unistd.h>

#include "databases/kzinit.h"
#include "engine/tic/tests/tichost.h"
#include <cstdlib>

using namespace tictest;

namespace {

// The tests below zip a small archive straight into the TIC inbound, import it through a TIC that
// names it, and then compare the processor's log, the host's file record and the work directory.
// The archive has to be unpacked during the import, so SetUp also creates the archiver table.
class TicDiz : public TicHost {
 protected:
  void SetUp() override {
    TicHost::SetUp();
    // Sys() is built from root, which the base SetUp fills, so this call has to come second.
    ASSERT_TRUE(CreateDefaultArchivers(Sys() + "KZARCH.DAT"));
  }
  // Runs Debian's zip in Dir with the given arguments (temporary paths, no quotes in them).
  void Zip(const std::string& dir, const std::vector<std::string>& args) {
    std::string cmd = "cd '" + dir + "' && zip";
    for (const auto& a : args) cmd += " '" + a + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // rfind with position 0 is a prefix test: a name beginning with "fileid." in WORK counts as an
  // extraction that was not cleaned up.
  bool ExtractionLeft() const {
    for (const auto& e : std::filesystem::directory_iterator(root + "WORK"))
      if (e.path().filename().string().rfind("fileid.", 0) == 0) return true;
    return false;
  }
};

TEST_F(TicDiz, TwentyLinesStoreFifteenAndLogTheLimitOnce) {
  kztest::TempDir src("dizsrc");
  std::string diz;
  for (int i = 1; i <= 20; ++i) diz += "Diz line " + std::to_string(i) + "\r\n";
  kztest::WriteFile(src.path() + "/FILE_ID.DIZ", diz);
  kztest::WriteFile(src.path() + "/prog.exe", "binary");
  Zip(src.path(), {"-q", TicIn() + "PROG.ZIP", "FILE_ID.DIZ", "prog.exe"});

  auto p = Processor();
  p->FileEchoRec.Conference = kArea;
  ASSERT_NO_FATAL_FAILURE(Receive(*p, "PROG.ZIP", kztest::ReadFile(TicIn() + "PROG.ZIP"),
                                  "AREA A\r\nFILE PROG.ZIP\r\nDESC A program\r\n"));
  ASSERT_EQ(p->ImportTicFile(TicIn() + "in.tic"), 0) << p->All();
  int limits = 0;
  // The comparison is with the whole line and adds 0 or 1, so five surplus lines that each logged
  // the limit would give 5 here.
  for (const auto& l : p->Log) limits += l == "! Too many lines in DIZ. Limit is 15";
  EXPECT_EQ(limits, 1) << p->All();
  EXPECT_TRUE(p->Logged("- FILE_ID.DIZ file extracted (lines: 15)")) << p->All();
  TFullFileRecord full{};
  ASSERT_TRUE(ReadRecord("PROG.ZIP", full));
  EXPECT_EQ(full.File.HasLongDescription, -1);
  EXPECT_STREQ(full.LongDescription[0], "Diz line 1");
  EXPECT_STREQ(full.LongDescription[14], "Diz line 15");
  EXPECT_FALSE(ExtractionLeft());
  p->Destroy();
}

TEST_F(TicDiz, ALinkedDizGivesNothingFromItsTarget) {
  kztest::TempDir outside("dizoutside");
  kztest::WriteFile(outside.path() + "/secret.txt", "SECRET LINE\n");
  kztest::TempDir src("dizsrc");
  ASSERT_EQ(::symlink((outside.path() + "/secret.txt").c_str(), (src.path() + "/FILE_ID.DIZ").c_str()), 0);
  // With -y zip stores the link itself; without it the target's text would be packed as an
  // ordinary FILE_ID.DIZ and the test would prove nothing.
  Zip(src.path(), {"-q", "-y", TicIn() + "LINK.ZIP", "FILE_ID.DIZ"});

  auto p = Processor();
  p->FileEchoRec.Conference = kArea;
  ASSERT_NO_FATAL_FAILURE(Receive(*p, "LINK.ZIP", kztest::ReadFile(TicIn() + "LINK.ZIP"),
                                  "AREA A\r\nFILE LINK.ZIP\r\nDESC Linked\r\n"));
  // An unusable DIZ does not fail the import: the file is stored with its DESC alone.
  ASSERT_EQ(p->ImportTicFile(TicIn() + "in.tic"), 0) << p->All();
  EXPECT_TRUE(p->Logged("- No FILE_ID.DIZ available")) << p->All();
  EXPECT_EQ(p->Tic.LDescCount, 0);
  TFullFileRecord full{};
  ASSERT_TRUE(ReadRecord("LINK.ZIP", full));
  EXPECT_EQ(full.File.HasLongDescription, 0);
  EXPECT_STREQ(full.LongDescription[0], "");
  EXPECT_EQ(kztest::ReadFile(outside.path() + "/secret.txt"), "SECRET LINE\n");
  EXPECT_FALSE(ExtractionLeft());
  p->Destroy();
}

}  // namespace

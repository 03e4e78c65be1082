// Sound playback through a recording stand-in of the player, and the string lists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/lasterror.h"
#include "tests/support/kztest.h"
#include "tools/classes2.h"
#include "tools/wavlib.h"

namespace {

// An "aplay" first on PATH that records its arguments and exits with $APLAY_EXIT.
class Player : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null for an unset variable, which must not reach a std::string.
    const char* p = std::getenv("PATH");
    oldPath_ = p ? p : "";
    const std::string script = dir / "aplay";
    // Puts each argument on its own line, quoted, so a path with spaces stays one argument. Lines
    // are appended, and the exit status is 0 unless APLAY_EXIT is set.
    kztest::WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> \"" + Record() +
                                  "\"\nexit ${APLAY_EXIT:-0}\n");
    ::chmod(script.c_str(), 0755);
    // The test's directory goes first so that the script is found before an installed player.
    setenv("PATH", (dir.path() + ":" + oldPath_).c_str(), 1);
    unsetenv("APLAY_EXIT");
  }
  void TearDown() override {
    // The environment belongs to the whole process and would otherwise leak into later tests.
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("APLAY_EXIT");
  }
  std::string Record() const { return dir / "played.txt"; }

  kztest::TempDir dir{"wavlib"};
  std::string oldPath_;
};

TEST_F(Player, PlaysThroughTheSystemPlayer) {
  const std::string wav = dir / "ring.wav";
  kztest::WriteFile(wav, "RIFF");
  EXPECT_EQ(PlayWaveFile(wav), 0);
  EXPECT_EQ(kztest::ReadFile(Record()), "-q\n" + wav + "\n");
  setenv("APLAY_EXIT", "3", 1);
  // The player's exit status comes back unchanged.
  EXPECT_EQ(PlayWaveFile(wav), 3);
}

TEST_F(Player, MissingFileStartsNothing) {
  for (const std::string& name : {std::string(), dir / "none.wav", dir.path()}) {
    // Cleared so that the 2 below must come from this call.
    plat::SetLastError(0);
    EXPECT_EQ(PlayWaveFile(name), 2) << name;
    EXPECT_EQ(plat::GetLastError(), 2u) << name;
  }
  // The script creates this file when it runs, so its absence shows that no player was started.
  EXPECT_FALSE(std::filesystem::exists(Record()));
}

TEST(StringLists, TextForms) {
  TmyStringList my;
  my.Add("a");
  my.Add("b");
  EXPECT_EQ(my.Text(), "a\nb\n");
  TStringList plain;
  plain.SetText("x\r\ny\nz");
  EXPECT_EQ(plain.Count(), 3);
  EXPECT_EQ(plain.Text(), "x\r\ny\r\nz\r\n");
  plain.Insert(1, "w");
  plain.Delete(0);
  EXPECT_EQ(plain.Text(), "w\r\ny\r\nz\r\n");
  // The reader's list, saved, keeps its bare line feeds.
  kztest::TempDir dir("classes2");
  // Saving through the base type must still use the derived list's line ends.
  TStringList* list = &my;
  ASSERT_TRUE(list->SaveToFile(dir / "t.txt"));
  EXPECT_EQ(kztest::ReadFile(dir / "t.txt"), "a\nb\n");
  TStringList back;
  ASSERT_TRUE(back.LoadFromFile(dir / "t.txt"));
  EXPECT_EQ(back.Lines(), my.Lines());
  EXPECT_FALSE(back.LoadFromFile(dir / "none.txt"));
  // A failed load leaves the two lines already there.
  EXPECT_EQ(back.Count(), 2);
}

}  // namespace

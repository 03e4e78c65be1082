// The optional spell checker bound for each check: a stand-in library with and
// without its export, and none at all.
#include <gtest/gtest.h>

#include <string>

#include "common/xmplib.h"
#include "platform/lasterror.h"
#include "tests/support/kztest.h"
#include "tools/kzspelllib.h"

namespace {

const std::string kDir = KZ_SPELL_DIR;

class Spell : public ::testing::Test {
 protected:
  void Use(const std::string& dir) { SetLibraryDir(dir); }
  void TearDown() override {
    UnloadSpellLibrary();
    SetLibraryDir("");
  }
};

// The checked text is the library's; it must survive the unload that follows.
TEST_F(Spell, CheckedTextReplacesAndOutlivesTheLibrary) {
  Use(kDir + "/full");
  std::string text = "teh quick\r\nfox";
  EXPECT_TRUE(CallPerformSpellCheck(text, false));
  EXPECT_EQ(text, "0:TEH QUICK\r\nFOX");
  EXPECT_FALSE(SpellLibraryLoaded()) << "unloaded after each check";
  text = "auto";
  EXPECT_TRUE(CallPerformSpellCheck(text, true));
  EXPECT_EQ(text, "1:AUTO");
  text = "ok as it is";
  EXPECT_FALSE(CallPerformSpellCheck(text, false)) << "the checker's own answer";
  EXPECT_EQ(text, "ok as it is");
}

// Without the library or its export the check is skipped: true, text unchanged,
// the reason in the last error.
TEST_F(Spell, MissingLibraryOrExportSkipsTheCheck) {
  struct Case {
    std::string Dir;
    bool Held;
    uint32_t Error;
  };
  kztest::TempDir empty("kzspell");
  for (const Case& c : {Case{empty.path(), false, 1157}, Case{kDir + "/noexport", true, 127}}) {
    SCOPED_TRACE(c.Dir);
    Use(c.Dir);
    EXPECT_EQ(LoadSpellLibrary(), c.Held);
    EXPECT_EQ(plat::GetLastError(), c.Error);
    UnloadSpellLibrary();
    std::string text = "teh";
    EXPECT_TRUE(CallPerformSpellCheck(text, true));
    EXPECT_EQ(text, "teh");
    EXPECT_FALSE(SpellLibraryLoaded());
  }
}

}  // namespace

// libkzdlgs.so loaded through common/kzdlglib, offscreen, answered by the test seams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/kzdlglib.h"
#include "gui/tests/guiapp.h"
#include "tests/support/kztest.h"

namespace {

class KzDlgs : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    QApplication::setApplicationDisplayName("KZ Test Program");
    setenv("KZ_TEST_DIALOGS", (dir / "dialogs.log").c_str(), 1);
    if (const char* shots = getenv("KZ_TEST_SHOTS_KEEP")) setenv("KZ_TEST_SHOTS", shots, 1);
  }
  void TearDown() override {
    unsetenv("KZ_TEST_DIALOGS");
    unsetenv("KZ_TEST_ANSWERS");
    unsetenv("KZ_TEST_SHOTS");
    ReleaseDlgLib();
  }
  std::string Log() { return kztest::ReadFile(dir / "dialogs.log"); }
  kztest::TempDir dir{"kzdlgs"};
};

TEST_F(KzDlgs, AboutDataMatchesTheGoldenImage) {
  TAboutData d;
  std::memset(static_cast<void*>(&d), 0xAA, sizeof d);
  ASSERT_TRUE(InitAboutData(d)) << "libkzdlgs.so beside the test program";
  uint8_t golden[1033] = {};
  const int32_t help = 60400;
  std::memcpy(golden, &help, 4);
  auto put = [&](size_t at, const std::string& s) {
    golden[at] = uint8_t(s.size());
    std::memcpy(golden + at + 1, s.data(), s.size());
  };
  put(4, "Vantorim Ravelo/Win/Brakken5!");
  put(260, "3.0pr");
  // The build is the library's version record: the project version, four parts.
  std::string build = d.Build.str();
  ASSERT_EQ(std::count(build.begin(), build.end(), '.'), 3) << build;
  put(516, build);
  EXPECT_EQ(std::memcmp(static_cast<const void*>(&d), golden, sizeof golden), 0);
}

TEST_F(KzDlgs, ShutDownQuestionTexts) {
  setenv("KZ_TEST_ANSWERS", "OK,Abort", 1);
  EXPECT_TRUE(QueryShutDown("", "", 0x00FFFF));
  EXPECT_FALSE(QueryShutDown("Lines are busy", "KZONLINE", 0x0000FF));
  std::string log = Log();
  EXPECT_NE(log.find("KZ Test Program | Ok to Shutdown\\nShutdown KZ Test Program? | OK\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("KZ Test Program | Lines are busy\\nShutdown KZONLINE? | Abort\n"), std::string::npos) << log;
  EXPECT_FALSE(DlgLibLoaded()) << "released after the question";
}

TEST_F(KzDlgs, SplashAndAbout) {
  ASSERT_TRUE(LoadDlgLib());
  // The export itself, before any splash exists: nothing happens, 0.
  EXPECT_TRUE(ActionSplash("too early"));
  EXPECT_TRUE(SplashAvailable());
  EXPECT_TRUE(CreateSplash());
  EXPECT_TRUE(DisplaySplash(false, ""));
  EXPECT_TRUE(ActionSplash("Loading nodelist..."));
  EXPECT_TRUE(DisplaySplash(true, "Registration expired"));
  EXPECT_TRUE(ActionSplash("after the modal display: no splash"));
  EndSplash();
  TAboutData d;
  InitAboutData(d);
  d.Build = "";
  EXPECT_TRUE(ShowAboutData(d));
  std::string log = Log();
  EXPECT_NE(log.find("Splash | Registration expired | OK\n"), std::string::npos) << log;
  EXPECT_NE(log.find("About  | Vantorim Ravelo/Win/Brakken5!\\nVersion 3.0pr\\n | OK\n"), std::string::npos) << log;
}

}  // namespace

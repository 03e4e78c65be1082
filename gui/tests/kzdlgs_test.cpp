// libkzdlgs.so loaded through common/kzdlglib, offscreen, answered by the test seams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <dlfcn.h>
#include <string>

#include "common/kzdlglib.h"
#include "common/xmplib.h"
#include "gui/tests/guiapp.h"
#include "tests/support/kztest.h"

namespace {

// The binding and the dlopen call in SplashAndAbout both start from this one string, so they name
// the same library file.
const std::string kLibDir = std::string(KZ_BIN_DIR) + "/../lib";

// Each test gets its own directory for the dialog log and the pictures, and the environment
// variables that make dialogs answer themselves. TearDown clears them again, because the
// environment is shared by all tests in the process.
class KzDlgs : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    // The library directory of the build (see libs/kzdlgs).
    SetLibraryDir(kLibDir);
    QApplication::setApplicationDisplayName("KZ Test Program");
    setenv("KZ_TEST_DIALOGS", (dir / "dialogs.log").c_str(), 1);
    // SaveTestShot does not create its directory. Without this step each picture would fail to be
    // written.
    std::filesystem::create_directories(dir / "shots");
    setenv("KZ_TEST_SHOTS", (dir / "shots").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KZ_TEST_DIALOGS");
    unsetenv("KZ_TEST_ANSWERS");
    unsetenv("KZ_TEST_SHOTS");
    ReleaseDlgLib();
    SetLibraryDir("");
    // The pictures are copied out while dir, a member of the fixture, still exists. Without
    // overwrite_existing, copy_file would throw when an earlier run left a picture of the same
    // name.
    if (const char* keep = getenv("KZ_GUI_SHOTS_DIR")) {
      for (const auto& e : std::filesystem::directory_iterator(dir / "shots"))
        std::filesystem::copy_file(e.path(), std::string(keep) + "/" + e.path().filename().string(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
  }
  // The name given here is the one after SafeName, with other characters turned into underscores:
  // "KZ Test Program" is looked up as "KZ_Test_Program".
  bool Shot(const std::string& name) { return std::filesystem::exists(dir / ("shots/" + name + ".png")); }
  std::string Log() { return kztest::ReadFile(dir / "dialogs.log"); }
  kztest::TempDir dir{"kzdlgs"};
};

TEST_F(KzDlgs, AboutDataMatchesTheGoldenImage) {
  TAboutData d;
  // The struct starts full of 0xAA, so a byte that InitAboutData leaves untouched differs from the
  // zeroed golden image.
  std::memset(static_cast<void*>(&d), 0xAA, sizeof d);
  ASSERT_TRUE(InitAboutData(d)) << "libkzdlgs.so beside the test program";
  uint8_t golden[1033] = {};
  const int32_t help = 60400;
  std::memcpy(golden, &help, 4);
  // Writes a string as a length byte followed by its characters, with no terminator. "3.0pr" at
  // 260 puts 5 at offset 260 and the text at 261 to 265; the rest of the field stays zero.
  auto put = [&](size_t at, const std::string& s) {
    golden[at] = uint8_t(s.size());
    std::memcpy(golden + at + 1, s.data(), s.size());
  };
  put(4, "Vantorim Ravelo/Win/Brakken5!");
  put(260, "3.0pr");
  // The build is the library's version record: the project version, four parts.
  std::string build = d.Build.str();
  // The golden image takes the build text from the struct itself, so its form is checked here:
  // three dots separate four parts.
  ASSERT_EQ(std::count(build.begin(), build.end(), '.'), 3) << build;
  put(516, build);
  EXPECT_EQ(std::memcmp(static_cast<const void*>(&d), golden, sizeof golden), 0);
}

TEST_F(KzDlgs, ShutDownQuestionTexts) {
  // The answers are used up in order: the first question gets OK, the second Abort. The empty
  // arguments of the first one bring out the default question and the application's display name.
  setenv("KZ_TEST_ANSWERS", "OK,Abort", 1);
  EXPECT_TRUE(QueryShutDown("", "", 0x00FFFF));
  EXPECT_FALSE(QueryShutDown("Lines are busy", "KZONLINE", 0x0000FF));
  std::string log = Log();
  // The log keeps each dialog on one line, so a line break in the text is searched for as a
  // backslash followed by n.
  EXPECT_NE(log.find("KZ Test Program | Ok to Shutdown\\nShutdown KZ Test Program? | OK\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("KZ Test Program | Lines are busy\\nShutdown KZONLINE? | Abort\n"), std::string::npos) << log;
  EXPECT_FALSE(DlgLibLoaded()) << "released after the question";
  EXPECT_TRUE(Shot("KZ_Test_Program"));
}

TEST_F(KzDlgs, SplashAndAbout) {
  ASSERT_TRUE(LoadDlgLib());
  // The export itself, before any splash exists: nothing happens, 0.
  void* lib = dlopen((kLibDir + "/libkzdlgs.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD returns a handle only for a library that is already loaded, so a non-null result
  // proves that LoadDlgLib loaded this very file.
  ASSERT_NE(lib, nullptr) << "the binding loaded it";
  auto action = reinterpret_cast<TActionKZOnlineSplash>(dlsym(lib, "ActionKZOnlineSplash"));
  ASSERT_NE(action, nullptr);
  const ShortStr<255> early("too early");
  EXPECT_EQ(action(&early), 0);
  EXPECT_NE(dlsym(lib, "InitAboutMeData"), nullptr);
  EXPECT_NE(dlsym(lib, "InitABoutMeData"), nullptr);
  EXPECT_EQ(dlsym(lib, "FillOwnAboutData"), nullptr) << "only the C exports leave the library";
  dlclose(lib);
  // The result is true although no splash exists yet, so it does not tell whether a text was
  // shown.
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
  EXPECT_TRUE(Shot("Splash")) << "the splash shown without waiting";
  EXPECT_TRUE(Shot("Splash-2")) << "the modal splash";
  // The caption is "About " with a trailing space, which becomes the underscore in the file name.
  EXPECT_TRUE(Shot("About_")) << log;
  EXPECT_NE(log.find("About  | Vantorim Ravelo/Win/Brakken5!\\nVersion 3.0pr\\n | OK\n"), std::string::npos) << log;
}

TEST(KzDlgsMissing, NeutralAnswers) {
  // A copy of the test helper in a directory without the library.
  kztest::TempDir dir("kzdlgsmissing");
  const std::string prog = dir / "dlgcheck";
  std::filesystem::copy_file(std::string(KZ_BIN_DIR) + "/gui_helper_dlgcheck", prog);
  // KZ_LIB_DIR names a directory that holds only the copied program, while LD_LIBRARY_PATH still
  // leads to the build's binaries.
  const std::string cmd = "LD_LIBRARY_PATH=" KZ_BIN_DIR " KZ_LIB_DIR=" + dir.path() + " " + prog;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(pclose(p), 0) << out;
  // A missing library answers the shutdown question with yes, so a program without it can still be
  // ended.
  EXPECT_EQ(out, "SplashAvailable=0 QueryShutDown=1 loaded=0\n");
  // With the library the same program finds it; without a QApplication it still
  // answers as if the library were missing, and makes no window.
  FILE* q = popen(("KZ_LIB_DIR=" + kLibDir + " " KZ_BIN_DIR "/gui_helper_dlgcheck").c_str(), "r");
  ASSERT_NE(q, nullptr);
  out.clear();
  while (fgets(buf, sizeof buf, q)) out += buf;
  EXPECT_EQ(pclose(q), 0) << out;
  EXPECT_EQ(out, "SplashAvailable=1 QueryShutDown=1 loaded=0\n");
}

}  // namespace

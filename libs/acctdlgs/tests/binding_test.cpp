// The run-time binding acctdlglib with libraries built by the tests (a missing
// file, one that is no library, one without PerformUserLogin, one whose
// PerformUserLogin refuses) and with the real library, load after load.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "common/xmplib.h"
#include "libs/acctdlgs/binding/acctdlglib.h"
#include "libs/acctdlgs/tests/acctenv.h"

using namespace accttest;

namespace {

// Whether the process holds a library of that name now (the probe's own
// reference is given back at once).
bool Held() {
  // RTLD_NOLOAD finds only a library that is already in the process and brings none in, so asking
  // cannot change the answer. A hit does add a reference, and without the dlclose the library
  // would stay loaded through the probe itself.
  void* h = dlopen("libacctdlgs.so", RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return true;
}

class Binding : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Held()) << "a test before left the library loaded"; }
  // The binding's reference goes first, then Held() is asked. Loaded libraries belong to the
  // process and not to the fixture, so one left here would also fail the next test's SetUp.
  void TearDown() override {
    UnloadAcctDialogs();
    SetLibraryDir("");
    EXPECT_FALSE(Held());
  }
  kztest::TempDir dir{"acctbind"};
};

struct FailCase {
  const char* what;
  std::string libDir;
  int32_t error;
  std::string message;
  // Expected right after the call, both of the binding's own view and of the process.
  bool staysLoaded;
};

TEST_F(Binding, FailuresAndWhatTheCallerShows) {
  // This file makes dir itself the "not a library" case, while dir / "nothing-here" is never
  // created and so stays the missing one.
  kztest::WriteFile(dir / "libacctdlgs.so", "not a library\n");
  const std::vector<FailCase> cases = {
      {"no file", dir / "nothing-here", 1157, "DLL NOT FOUND: libacctdlgs.so", false},
      {"not a library", dir.path(), 193, "DLL libacctdlgs.so LOAD ERROR 193", false},
      {"no PerformUserLogin", kStandins + "/noperform", 127, "DLL libacctdlgs.so LOAD ERROR 127", true},
      {"a refusing PerformUserLogin", kStandins + "/refusing", 0, "", false},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetLibraryDir(c.libDir);
    TLoginData login{};
    EXPECT_FALSE(CallPerformUserLogin("Tarnhaven Login", login, true));
    EXPECT_EQ(GetAcctDlgsError(), c.error) << AcctDlgsLoaderMessage();
    EXPECT_EQ(AcctDlgsErrorText(GetAcctDlgsError()), c.message);
    EXPECT_EQ(AcctDlgsLoaded(), c.staysLoaded);
    EXPECT_EQ(Held(), c.staysLoaded);
    // A refusal and a failed load both return false. Error 0 together with the mark in the record,
    // zeroed anew for each case, shows that the export was reached.
    if (c.error == 0) {
      EXPECT_EQ(login.Reserved1225[0], 1) << "the export ran";
    }
    // The third case leaves its library loaded, and a loaded one of the same name could answer the
    // fourth case in place of the file in its directory.
    UnloadAcctDialogs();
    EXPECT_FALSE(Held());
  }
}

TEST_F(Binding, EachCallLoadsAndUnloads) {
  SetLibraryDir(kStandins + "/refusing");
  // One record serves both calls, so the mark reads 1 after the first and 2 after the second,
  // though the library was unloaded in between.
  TLoginData login{};
  for (int i = 1; i <= 2; ++i) {
    EXPECT_FALSE(CallPerformUserLogin("", login, false));
    EXPECT_EQ(login.Reserved1225[0], i);
    EXPECT_EQ(GetAcctDlgsError(), 0);
    EXPECT_FALSE(AcctDlgsLoaded());
    EXPECT_FALSE(Held());
  }
  EXPECT_EQ(AcctDlgsFileName(), "libacctdlgs.so");
}

TEST_F(Binding, ALibraryTheProcessHeldBeforeStaysLoaded) {
  void* own = dlopen((kStandins + "/refusing/libacctdlgs.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(own, nullptr) << dlerror();
  SetLibraryDir(dir / "empty");  // found among the loaded ones, not on disk
  TLoginData login{};
  EXPECT_FALSE(CallPerformUserLogin("", login, false));
  EXPECT_EQ(login.Reserved1225[0], 1);
  EXPECT_EQ(GetAcctDlgsError(), 0);
  EXPECT_TRUE(Held()) << "another part of the process holds it";
  EXPECT_FALSE(AcctDlgsLoaded()) << "the binding keeps no reference of its own";
  // This gives back the test's one reference. Had the binding kept another, Held() would still be
  // true below.
  dlclose(own);
  EXPECT_FALSE(Held());
}

TEST_F(Binding, TheRealLibraryTwentyTimesLeavesNoWindow) {
  TestApp();
  SetLibraryDir(kLibDir);
  SetPresets("", "");
  setenv("KZ_TEST_DIALOGS", (dir / "dialogs.log").c_str(), 1);
  setenv("KZ_TEST_ANSWERS", "Cancel", 1);
  // Compared as a difference, since the shared application may already own windows.
  const int windowsBefore = int(QApplication::topLevelWidgets().size());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    TLoginData login{};
    EXPECT_FALSE(CallPerformUserLogin("Tarnhaven Login", login, false));
    EXPECT_EQ(GetAcctDlgsError(), 0) << AcctDlgsLoaderMessage();
    EXPECT_FALSE(Held());
    QApplication::processEvents();
    EXPECT_EQ(int(QApplication::topLevelWidgets().size()), windowsBefore);
  }
  unsetenv("KZ_TEST_ANSWERS");
  unsetenv("KZ_TEST_DIALOGS");
  // Each load asked once: the dialog, answered Cancel.
  std::string want;
  for (int i = 0; i < 20; ++i) want += "Tarnhaven Login | User Name:  | Cancel\n";
  EXPECT_EQ(kztest::ReadFile(dir / "dialogs.log"), want);
}

}  // namespace

#include "platform/dynlib.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/tests/test_util.h"

using namespace plat;
using kztest::TempDir;

namespace {
using SetFn = void(uint32_t);
using GetFn = uint32_t();
}  // namespace

TEST(DynLib, FileNames) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"kzcid", "libkzcid.so"},     {"kzcid.dll", "libkzcid.so"},  {"KZFAX.DLL", "libKZFAX.so"},
      {"libfoo", "libfoo.so"},      {"libfoo.so", "libfoo.so"},    {"bar.so", "bar.so"},
  };
  for (auto& c : cases) EXPECT_EQ(LibraryFileName(c.name), c.want) << c.name;
}

// The library and the program that loads it read and write one last-error value.
TEST(DynLib, LibraryAndProgramShareTheLastError) {
  DynLib lib;
  ASSERT_EQ(lib.Open("kzlasterrtest", {KZ_BIN_DIR, ""}), 0u) << lib.ErrorText();
  auto set = lib.Function<SetFn>("KzTestSetLastError");
  auto get = lib.Function<GetFn>("KzTestGetLastError");
  ASSERT_TRUE(set && get) << lib.ErrorText();
  set(1722);
  EXPECT_EQ(GetLastError(), 1722u);
  SetLastError(158);
  EXPECT_EQ(get(), 158u);
  // Each thread still has its own value.
  std::thread([&] {
    EXPECT_EQ(get(), 0u);
    set(33);
    EXPECT_EQ(GetLastError(), 33u);
  }).join();
  EXPECT_EQ(get(), 158u);
}

TEST(DynLib, SearchOrderAndNeutralAnswers) {
  TempDir prog, libs, cwd;
  std::string built = std::string(KZ_BIN_DIR) + "/libkzlasterrtest.so";
  ASSERT_EQ(CopyFileWhole(built, libs / "libkzcid.so", true), 0u);
  ASSERT_EQ(CopyFileWhole(built, cwd / "libkzonly.so", true), 0u);
  kztest::WriteFile(prog / "libbroken.so", "not a library");

  DynLib lib;
  // Found in the library directory, the name as a Windows program writes it.
  ASSERT_EQ(lib.Open("KZCID.DLL", {prog.path(), libs.path()}), 0u) << lib.ErrorText();
  EXPECT_EQ(lib.Path(), libs / "libkzcid.so");
  // A missing export: a null function and 127.
  EXPECT_EQ(lib.Function<GetFn>("CheckCallerId"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_NE(lib.ErrorText(), "");
  // The program directory comes first.
  ASSERT_EQ(CopyFileWhole(built, prog / "libkzcid.so", true), 0u);
  ASSERT_EQ(lib.Open("kzcid", {prog.path(), libs.path()}), 0u);
  EXPECT_EQ(lib.Path(), prog / "libkzcid.so");

  // Never the current directory, never a relative path.
  char before[4096];
  ASSERT_TRUE(getcwd(before, sizeof before));
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  EXPECT_EQ(lib.Open("kzonly", {"", ""}), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(lib.Open("kzonly", {".", "."}), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(lib.Open("./libkzonly.so", {prog.path(), libs.path()}), ERROR_INVALID_NAME);
  ASSERT_EQ(chdir(before), 0);
  EXPECT_FALSE(lib.IsOpen());
  EXPECT_EQ(lib.Function<GetFn>("KzTestGetLastError"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  // A file that is no library; an absolute path as given.
  EXPECT_EQ(lib.Open("broken", {prog.path(), ""}), ERROR_BAD_EXE_FORMAT);
  EXPECT_NE(lib.ErrorText(), "");
  EXPECT_EQ(lib.Open(cwd / "libkzonly.so", {}), 0u);
  EXPECT_EQ(lib.Open(cwd / "nothere.so", {}), ERROR_MOD_NOT_FOUND);
}

TEST(DynLib, OpenIfLoaded) {
  TempDir dir;
  ASSERT_EQ(CopyFileWhole(std::string(KZ_BIN_DIR) + "/libkzlasterrtest.so", dir / "libkzfax.so", true), 0u);
  LibrarySearch s{dir.path(), ""};
  DynLib probe;
  EXPECT_EQ(probe.OpenIfLoaded("kzfax", s), ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(probe.IsOpen());
  DynLib held;
  ASSERT_EQ(held.Open("kzfax", s), 0u);
  EXPECT_EQ(probe.OpenIfLoaded("kzfax", s), 0u);
  EXPECT_NE(probe.Function<GetFn>("KzTestGetLastError"), nullptr);
  // A copy the process holds is found by its file name whatever folder it came
  // from (a library linked through the run path, a library directory elsewhere).
  TempDir elsewhere;
  DynLib byName;
  EXPECT_EQ(byName.OpenIfLoaded("KZFAX.DLL", LibrarySearch{elsewhere.path(), ""}), 0u);
  EXPECT_EQ(byName.Path(), held.Path());
  EXPECT_EQ(byName.OpenIfLoaded("kzcid", LibrarySearch{elsewhere.path(), ""}), ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(byName.IsOpen());
}

#include "platform/names.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/kztest.h"

namespace {

// Names made this way are stored (the received-mail record's entries): the
// hash is FNV-1a of 64 bits, the published test values.
TEST(Names, HashNameIsFnv1a64InHex) {
  const struct {
    const char* text;
    const char* name;
  } cases[] = {{"", "cbf29ce484222325"}, {"a", "af63dc4c8601ec8c"}, {"foobar", "85944171f73967e8"}};
  for (const auto& c : cases) EXPECT_EQ(plat::HashName(c.text), c.name) << '"' << c.text << '"';
}

TEST(Names, ComputerNameIsTheHostNameBeforeItsFirstDotCutTo15) {
  struct {
    const char* host;
    const char* name;
  } cases[] = {
      {"tarnhaven", "tarnhaven"},
      {"tarnhaven.example.org", "tarnhaven"},
      {"averyveryverylonghostname.example", "averyveryverylo"},
      {"exactly15chars1.lan", "exactly15chars1"},
      {".leadingdot", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::ComputerNameOf(c.host), c.name) << c.host;
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(plat::ComputerName(), plat::ComputerNameOf(host));
  EXPECT_FALSE(plat::ComputerName().empty());
}

TEST(Names, UserAndProgram) {
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(plat::UserName(), pw->pw_name);
  EXPECT_EQ(plat::ProgramName(), "platform_tests");
  EXPECT_EQ(plat::ProgramDir() + plat::ProgramName(), plat::ProgramPath());
  EXPECT_EQ(plat::ProgramPath().front(), '/');
  EXPECT_EQ(plat::ProgramDir(), std::string(KZ_BIN_DIR) + "/");
}

// An installed program (PREFIX/bin beside PREFIX/share/kz) finds what ships
// with it in PREFIX; a build tree is no installation. Its libraries come from
// the lib/ beside its folder wherever that exists: PREFIX/lib of an
// installation and build/lib of the build tree alike.
TEST(Names, AnInstalledProgramFindsItsShareAndLibraryDirectories) {
  namespace fs = std::filesystem;
  EXPECT_EQ(plat::InstalledShareDir(), "") << "the build tree is no installation";
  EXPECT_EQ(plat::ProgramLibraryDir(), fs::weakly_canonical(std::string(KZ_BIN_DIR) + "/../lib").string() + "/");

  kztest::TempDir dir("kzprefix");
  const std::string prefix = dir.path() + "/opt kz";
  fs::create_directories(prefix + "/bin");
  for (const char* f : {"platform_helper_regtool", "libkzplatform.so"})
    fs::copy_file(std::string(KZ_BIN_DIR) + "/" + f, prefix + "/bin/" + f);
  auto run = [&] {
    std::string out;
    FILE* p = popen(("'" + prefix + "/bin/platform_helper_regtool' installed").c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(p ? pclose(p) : -1, 0);
    return out;
  };
  EXPECT_EQ(run(), "\n\n");
  fs::create_directories(prefix + "/lib");
  EXPECT_EQ(run(), "\n" + prefix + "/lib/\n");
  fs::create_directories(prefix + "/share/kz");
  EXPECT_EQ(run(), prefix + "/share/kz/\n" + prefix + "/lib/\n");
}

}  // namespace

#include "platform/names.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace {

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

}  // namespace

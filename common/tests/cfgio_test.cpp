// The reader of small plain files: only a regular file at the name itself,
// under the limit, is read; each refusal says which it was.
#include "common/cfgio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/kztest.h"

namespace {

TEST(ReadPlainFile, OnlyASmallRegularFileAtTheNameIsRead) {
  kztest::TempDir dir("cfgio");
  kztest::WriteFile(dir / "small", "key=value\n");
  kztest::WriteFile(dir / "big", std::string(64, 'x'));
  ASSERT_EQ(::symlink((dir / "small").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  struct Case {
    const char* name;
    size_t limit;
    int err;
    const char* text;
  } cases[] = {
      {"small", 64, 0, "key=value\n"},
      {"big", 65, 0, nullptr},
      {"big", 64, EFBIG, ""},
      {"missing", 64, ENOENT, ""},
      {"link", 64, ELOOP, ""},
      {"fifo", 64, EINVAL, ""},  // must not wait for a writer either
      {"dir", 64, EINVAL, ""},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(cfgio::ReadPlainFile(dir / c.name, c.limit, out), c.err) << c.name << " limit " << c.limit;
    EXPECT_EQ(out, c.text ? std::string(c.text) : std::string(64, 'x')) << c.name;
  }
}

}  // namespace

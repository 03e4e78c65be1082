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

// A private directory is made 0700, or taken (and narrowed to 0700) when it
// is already one of this user's; a link in its place (even spelt with a "/")
// or a file is refused.
TEST(MakePrivateDir, OnlyADirectoryOfThisUserIsTaken) {
  kztest::TempDir dir("cfgio");
  ASSERT_EQ(::mkdir((dir / "own").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "own").c_str(), (dir / "link").c_str()), 0);
  kztest::WriteFile(dir / "file", "x");
  // Open to every user's writing (even with the sticky bit): refused as it
  // is, not narrowed into looking like ours.
  for (const char* name : {"open", "sticky"}) ASSERT_EQ(::mkdir((dir / name).c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir / "sticky").c_str(), 01777), 0);
  const struct {
    std::string path;
    int result;
  } cases[] = {
      {dir / "new", 0}, {dir / "own/", 0}, {dir / "link/", -1}, {dir / "link", -1}, {dir / "file", -1},
      {dir / "missing/new", ENOENT}, {dir / "open", cfgio::kOpenToEveryone}, {dir / "sticky/", cfgio::kOpenToEveryone},
  };
  // Checked only: nothing is made or narrowed.
  for (const auto& c : cases)
    EXPECT_EQ(cfgio::CheckPrivateDir(c.path), c.result == 0 && c.path != dir / "own/" ? ENOENT : c.result) << c.path;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "own").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  for (const auto& c : cases) EXPECT_EQ(cfgio::MakePrivateDir(c.path), c.result) << c.path;
  // Made private, and one of this user's that others could enter narrowed.
  for (const char* name : {"new", "own"}) {
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
  }
  ASSERT_EQ(::stat((dir / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u) << "left for the operator to look at";
  EXPECT_EQ(cfgio::CheckPrivateDir(dir / "new"), 0);
  EXPECT_NE(cfgio::PrivateDirProblem("/x", -1).find("/x is not a folder of this user"), std::string::npos);
  EXPECT_NE(cfgio::PrivateDirProblem("/x", cfgio::kOpenToEveryone).find("/x is open to every user's writing"),
            std::string::npos);
}

// Another user's folder is refused, whatever its mode; root only can give
// one away to try it.
TEST(MakePrivateDir, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  kztest::TempDir dir("cfgio");
  for (const mode_t mode : {0700, 0755}) {
    const std::string other = dir / ("other" + std::to_string(mode));
    ASSERT_EQ(::mkdir(other.c_str(), mode), 0);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    EXPECT_EQ(cfgio::CheckPrivateDir(other), cfgio::kNotOurDir) << mode;
    EXPECT_EQ(cfgio::MakePrivateDir(other), cfgio::kNotOurDir) << mode;
    struct stat st {};
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << "another user's folder was changed";
  }
}

}  // namespace

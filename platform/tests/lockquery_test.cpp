// Asking whether a range is locked elsewhere (File::LockedByOther): the
// answer of a lock another process or handle holds, and a look that never
// keeps a holder from its lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/tests/test_util.h"

using namespace plat;
using kztest::Child;
using kztest::TempDir;

namespace {

std::string Helper() { return std::string(KZ_BIN_DIR) + "/platform_helper_filelock"; }

}  // namespace

TEST(FilesLockQuery, AnswersForOtherHolders) {
  TempDir dir;
  const std::string path = dir / "KZONLINE.LCK";
  Child other({Helper(), path});
  ASSERT_EQ(other.ReadLine(), "0");
  File mine, second;
  ASSERT_EQ(mine.Open(path, kAccessRead, kShareReadWrite, FileCreate::OpenExisting), 0u);
  ASSERT_EQ(second.Open(path, kAccessReadWrite, kShareReadWrite, FileCreate::OpenExisting), 0u);
  ASSERT_EQ(other.Ask("lock 5 1"), "0");
  ASSERT_EQ(second.Lock(9, 1), 0u);
  ASSERT_EQ(mine.Lock(20, 1), 0u);
  const struct {
    uint64_t off, len;
    bool held;
  } cases[] = {
      {5, 1, true},           // the other process's byte
      {4, 1, false},          // the byte before it
      {1, 1u << 31, true},    // every line's byte at once
      {9, 1, true},           // another handle of this process
      {20, 1, false},         // this handle's own byte
      {6, 3, false},          // between them
      {21, 1000, false},
  };
  for (const auto& c : cases) {
    bool held = !c.held;
    EXPECT_EQ(mine.LockedByOther(c.off, c.len, &held), 0u) << c.off << "+" << c.len;
    EXPECT_EQ(held, c.held) << c.off << "+" << c.len;
  }
  // The other process asks as well: this process's two handles both count.
  EXPECT_EQ(other.Ask("held 9 1"), "held");
  EXPECT_EQ(other.Ask("held 20 1"), "held");
  EXPECT_EQ(other.Ask("held 5 1"), "free") << "its own byte";
  EXPECT_EQ(other.Ask("held 30 1"), "free");

  // A look takes nothing: the holder's byte stays its own, and a byte looked
  // at is still free to the next taker.
  bool held = false;
  EXPECT_EQ(mine.LockedByOther(40, 1, &held), 0u);
  EXPECT_EQ(other.Ask("lock 40 1"), "0");
  EXPECT_EQ(mine.LockCount(), 1u);
  EXPECT_EQ(other.Ask("unlock 5 1"), "0");
  EXPECT_EQ(mine.LockedByOther(5, 1, &held), 0u);
  EXPECT_FALSE(held) << "released";

  const struct {
    uint64_t off, len;
  } bad[] = {{0, 0}, {kShareLockBase - 1, 2}, {kShareLockBase, 1}};
  for (const auto& b : bad) EXPECT_EQ(mine.LockedByOther(b.off, b.len, &held), ERROR_INVALID_PARAMETER) << b.off;
  File closed;
  EXPECT_EQ(closed.LockedByOther(1, 1, &held), ERROR_INVALID_HANDLE);
  EXPECT_EQ(other.Finish(), 0);
}

// Asking whether the file is open elsewhere (File::OpenedByOther): every
// opener with access counts, whatever it shares, and the look is no opener
// itself: an open that shares nothing still gets the file while it looks.
TEST(FilesLockQuery, OpenedByOtherAsksWithoutOpening) {
  TempDir dir;
  const std::string path = dir / "TARGET.ZIP.kzcopy";
  { File make; ASSERT_EQ(make.Open(path, kAccessReadWrite, kShareNone, FileCreate::CreateNew), 0u); }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  File look;
  look.Adopt(fd, kAccessNone, path);
  bool held = true;
  EXPECT_EQ(look.OpenedByOther(&held), 0u);
  EXPECT_FALSE(held) << "nobody has it open";
  const struct {
    const char* what;
    uint32_t access, share;
    bool held;
  } cases[] = {
      {"a writer that shares nothing", kAccessReadWrite, kShareNone, true},
      {"a reader that shares everything", kAccessRead, kShareReadWrite, true},
      {"a writer that shares reading", kAccessWrite, kShareRead, true},
      {"an opener for attributes only", kAccessNone, kShareReadWrite, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      File other;
      ASSERT_EQ(other.Open(path, c.access, c.share), 0u) << "the look refused an opener";
      held = !c.held;
      EXPECT_EQ(look.OpenedByOther(&held), 0u);
      EXPECT_EQ(held, c.held);
    }
    EXPECT_EQ(look.OpenedByOther(&held), 0u);
    EXPECT_FALSE(held) << "closed again";
  }
  File closed;
  EXPECT_EQ(closed.OpenedByOther(&held), ERROR_INVALID_HANDLE);
}

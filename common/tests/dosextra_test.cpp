/*
 * Checks directory searches, file copies and moves, directory creation, message number scans and
 * path joining, for the most part against real files in temporary directories. Searches with an
 * expected set of names go through one helper, which runs the find-first/find-next loop and holds
 * it against DirNames, so such an expectation covers both ways of listing. Results are compared as
 * plain numbers: 0 is success, 2 a missing file, 3 a missing path, 18 the end of a search and 183
 * a name already taken. Within a test the steps build on files left by earlier ones, so their
 * order matters.
 */
#include "common/dosextra.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "common/bitset.h"
#include "common/dirlib.h"
#include "common/fnamelib.h"
#include "common/tests/test_util.h"

namespace {

using kztest::TempDir;

// What a search finds; DirNames, which looks at no entry the directory types,
// must give the same names in the same order.
std::set<std::string> Search(const std::string& mask, uint32_t attr) {
  // The vector keeps the search order for the comparison with DirNames; the returned set drops it,
  // so callers need not know the order of the directory.
  std::vector<std::string> found;
  TKYFindData f;
  for (uint32_t rc = DirFindFirst(mask, attr, f); rc == 0; rc = DirFindNext(f)) found.push_back(f.Name);
  // The loop closes nothing itself, so a search that ran out or found nothing must have given its
  // handle back.
  EXPECT_EQ(-1, f.FindHandle);
  EXPECT_EQ(found, DirNames(mask, attr)) << mask << " " << attr;
  return std::set<std::string>(found.begin(), found.end());
}

TEST(DirLib, AttributeMasksAndCase) {
  TempDir dir;
  kztest::WriteFile(dir / "A.PKT", "1");
  kztest::WriteFile(dir / "b.pkt", "22");
  kztest::WriteFile(dir / ".hidden", "");
  mkdir((dir / "SUB").c_str(), 0755);
  using S = std::set<std::string>;
  EXPECT_EQ((S{".hidden", "A.PKT", "b.pkt"}), Search(dir / "*.*", kFaFilesOnly));
  // The 16 lets the directory SUB in. Without the 4 the dot names stay out; the next search adds
  // it and gets .hidden, "." and ".." as well. "*.*" also matches SUB, which has no dot.
  EXPECT_EQ((S{"A.PKT", "SUB", "b.pkt"}), Search(dir / "*.*", 16 + 128 + 32));
  EXPECT_EQ((S{".", "..", ".hidden", "A.PKT", "SUB", "b.pkt"}), Search(dir / "*.*", 16 + 4 + 128 + 32));
  EXPECT_EQ((S{"A.PKT", "b.pkt"}), Search(dir / "*.Pkt", kFaFilesOnly));
  EXPECT_EQ((S{"b.pkt"}), Search(dir / "B.PKT", kFaFilesOnly));
  TKYFindData f;
  // 2 means that the directory is there but nothing matches, 3 that the directory itself is
  // missing.
  EXPECT_EQ(2u, DirFindFirst(dir / "*.zip", kFaFilesOnly, f));
  EXPECT_EQ(3u, DirFindFirst(dir / "nope/*.*", kFaFilesOnly, f));
  ASSERT_EQ(0u, DirFindFirst(dir / "b.pkt", kFaFilesOnly, f));
  EXPECT_EQ(2u, f.Size);
  EXPECT_EQ(32u, f.Attr);
  EXPECT_EQ(FileDateByName(dir / "b.pkt"), f.Time);
  EXPECT_NE(0u, f.Time);
  // The mask is a plain name with one match, so the next step already ends the search.
  EXPECT_EQ(18u, DirFindNext(f));
}

TEST(DirLib, ReadOnlyFilesAndLinks) {
  TempDir dir;
  TempDir outside;
  kztest::WriteFile(dir / "ro.txt", "x");
  chmod((dir / "ro.txt").c_str(), 0444);
  kztest::WriteFile(outside / "secret", "s");
  ASSERT_EQ(0, symlink((outside / "secret").c_str(), (dir / "out.lnk").c_str()));
  ASSERT_EQ(0, symlink((dir / "ro.txt").c_str(), (dir / "in.lnk").c_str()));
  TKYFindData f;
  ASSERT_EQ(0u, DirFindFirst(dir / "ro.txt", kFaFilesOnly, f));
  // 33 is the 32 of an ordinary file plus 1 for read-only, which comes from the mode 0444.
  EXPECT_EQ(33u, f.Attr);
  // A link out of the searched directory is not followed: it is no ordinary file.
  EXPECT_EQ((std::set<std::string>{"in.lnk", "ro.txt"}), Search(dir / "*", kFaFilesOnly));
  // With all attribute bits admitted the link does turn up, but with 4 alone and without the 32 of
  // an ordinary file.
  ASSERT_EQ(0u, DirFindFirst(dir / "out.lnk", 0xFF, f));
  EXPECT_EQ(4u, f.Attr);
}

TEST(DosExtra, CopyAndMove) {
  TempDir dir;
  kztest::WriteFile(dir / "src", std::string(1500, 'x'));
  // A fixed time far in the past: a copy stamped with the current time would fail the date
  // comparisons below.
  struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, (dir / "src").c_str(), ts, 0);
  EXPECT_EQ(1, CopyFileBlocks(dir / "src", dir / "dst"));
  EXPECT_EQ(std::string(1500, 'x'), kztest::ReadFile(dir / "dst"));
  EXPECT_EQ(FileDateByName(dir / "src"), FileDateByName(dir / "dst"));
  kztest::WriteFile(dir / "empty", "");
  utimensat(AT_FDCWD, (dir / "empty").c_str(), ts, 0);
  // 0 is a good result for an empty file, so only the last I/O error tells it from trouble; the
  // failures below are negative, -2 for the source and -4 for the destination.
  EXPECT_EQ(0, FileCopyKB(dir / "empty", dir / "empty2"));
  EXPECT_EQ(0, DosExtraLastIOError());
  EXPECT_EQ(FileDateByName(dir / "empty"), FileDateByName(dir / "empty2"));
  EXPECT_EQ(-2, CopyFileBlocks(dir / "missing", dir / "dst3"));
  EXPECT_EQ(2, DosExtraLastIOError());
  EXPECT_FALSE(FileFound(dir / "dst3"));
  EXPECT_EQ(-4, CopyFileBlocks(dir / "src", dir / "nodir/dst"));

  // Without ForceCopy a move never replaces the destination.
  kztest::WriteFile(dir / "a.pkt", "A");
  kztest::WriteFile(dir / "b.pkt", "B");
  EXPECT_EQ(183u, MoveFileTo(dir / "a.pkt", dir / "b.pkt", false));
  EXPECT_EQ("A", kztest::ReadFile(dir / "a.pkt"));
  EXPECT_EQ("B", kztest::ReadFile(dir / "b.pkt"));
  mkdir((dir / "out").c_str(), 0755);
  EXPECT_EQ(0u, MoveFileTo(dir / "a.pkt", dir / "out/a.pkt", false));
  EXPECT_FALSE(FileFound(dir / "a.pkt"));
  EXPECT_EQ("A", kztest::ReadFile(dir / "out/a.pkt"));
  // With ForceCopy it replaces it and removes the source only after the copy.
  EXPECT_EQ(0u, MoveFileTo(dir / "out/a.pkt", dir / "b.pkt", true));
  EXPECT_EQ("A", kztest::ReadFile(dir / "b.pkt"));
  EXPECT_FALSE(FileFound(dir / "out/a.pkt"));
  // A forced move with no source must fail before it touches the destination, which still holds
  // "A" afterwards.
  EXPECT_EQ(2u, MoveFileTo(dir / "gone", dir / "b.pkt", true));
  EXPECT_EQ("A", kztest::ReadFile(dir / "b.pkt"));
  // Both names one file: done, and the file stays.
  const std::string same = dir / "b.pkt";
  // A hard link makes a second name that no comparison of paths can recognise as the same file;
  // the ".." spellings below need the directory out to exist.
  link(same.c_str(), (dir / "out/hard.pkt").c_str());
  for (const std::string& other : {same, dir / "out/../b.pkt", dir / "./out/../b.pkt", dir / "out/hard.pkt"})
    for (bool force : {true, false}) {
      SCOPED_TRACE(other + (force ? " forced" : ""));
      // Removing the source after a copy would destroy the only contents here, so the move is
      // tried in both directions and the file read after each.
      EXPECT_EQ(0u, MoveFileTo(same, other, force));
      EXPECT_EQ("A", kztest::ReadFile(dir / "b.pkt"));
      EXPECT_EQ(0u, MoveFileTo(other, same, force));
      EXPECT_EQ("A", kztest::ReadFile(dir / "b.pkt"));
    }
}

TEST(DosExtra, DirectoriesAndSpace) {
  TempDir dir;
  EXPECT_EQ(0u, ForceDirs(dir / "KZ/INBOUND/SEMA/"));
  EXPECT_TRUE(DirExists(dir / "KZ/INBOUND/SEMA"));
  EXPECT_EQ(0u, ForceDirs("/"));
  EXPECT_EQ(0u, ForceDirs(""));
  // A directory that already exists counts as made; a plain file of that name does not and gives
  // 183.
  EXPECT_EQ(0u, MakeDir(dir / "KZ"));
  EXPECT_EQ(3u, MakeDir(dir / "NOPE/X"));
  kztest::WriteFile(dir / "file", "");
  EXPECT_EQ(183u, MakeDir(dir / "file"));
  EXPECT_TRUE(DirExists(""));
  EXPECT_FALSE(DirExists(dir / "file"));
  EXPECT_TRUE(EnoughDiskSpace(0, "X:/"));
  EXPECT_TRUE(EnoughDiskSpace(1, dir / "not/yet/made"));
  EXPECT_FALSE(EnoughDiskSpace(INT64_MAX, dir.path()));
}

TEST(DosExtra, FindLoadAndAppend) {
  TempDir dir;
  EXPECT_EQ(0u, FileTimeByName(dir / "missing"));
  EXPECT_EQ(-1, FileSizeByName(dir / "missing"));
  kztest::WriteFile(dir / "empty", "");
  EXPECT_EQ(0, FileSizeByName(dir / "empty"));
  kztest::WriteFile(dir / "ten", "0123456789");
  std::vector<char> buf;
  size_t size = 0, count = 0;
  ASSERT_TRUE(LoadFileBuf(dir / "ten", buf, size, count));
  // The size includes a closing zero byte after the data: ten characters give count 10 and size
  // 11.
  EXPECT_EQ(11u, size);
  EXPECT_EQ(10u, count);
  EXPECT_EQ('\0', buf[10]);
  EXPECT_FALSE(LoadFileBuf(dir / "missing", buf, size, count));
  EXPECT_TRUE(AppendLine(dir / "new.log", "first"));
  EXPECT_TRUE(AppendLine(dir / "new.log", "second"));
  EXPECT_EQ("first\r\nsecond\r\n", kztest::ReadFile(dir / "new.log"));
  EXPECT_FALSE(AppendLine(dir / "nodir/x.log", "x"));
  // Mixed line ends and a last line without one: each of the three lines must arrive ending in CR
  // LF.
  kztest::WriteFile(dir / "src.txt", "a\nb\r\nc");
  EXPECT_EQ(0u, AppendTextFile(dir / "src.txt", dir / "new.log"));
  EXPECT_EQ("first\r\nsecond\r\na\r\nb\r\nc\r\n", kztest::ReadFile(dir / "new.log"));
  EXPECT_EQ(2u, AppendTextFile(dir / "missing", dir / "new.log"));
  EXPECT_TRUE(EmptyFile(dir / "new.log"));
  EXPECT_EQ("", kztest::ReadFile(dir / "new.log"));
  EXPECT_FALSE(EmptyFile(""));
  EXPECT_FALSE(EmptyFile(dir / "missing"));
}

TEST(DosExtra, MessageNumberScans) {
  TempDir dir;
  uint32_t low, high, count;
  MsgNumberRange(dir / "*.MSG", low, high, count);
  // With nothing found low stays at 9999 and high at 0, so low means something only when count is
  // not 0.
  EXPECT_EQ(9999u, low);
  EXPECT_EQ(0u, high);
  EXPECT_EQ(0u, count);
  for (const char* n : {"1.MSG", "7.MSG", "README.MSG"}) kztest::WriteFile(dir / n, "");
  std::filesystem::create_directories(dir / "9.MSG");  // a directory is no message
  MsgNumberRange(dir / "*.MSG", low, high, count);
  EXPECT_EQ(1u, low);
  EXPECT_EQ(7u, high);
  // README.MSG is counted although it has no number and moves neither bound; the directory 9.MSG
  // would have raised high to 9.
  EXPECT_EQ(3u, count);
  // Numbers above 9999 are found, also as the lowest.
  TempDir big;
  for (const char* n : {"12345.msg", "65535.MSG", "40000.MSG"}) kztest::WriteFile(big / n, "");
  // The map starts full of ones, so bits that the scan fails to clear show up in the checks below.
  std::vector<uint8_t> map(kMsgNumMapBytes, 0xFF);
  MsgNumberMap(map, big / "*.MSG", low, count, high);
  EXPECT_EQ(12345u, low);
  EXPECT_EQ(65535u, high);
  EXPECT_EQ(3u, count);
  EXPECT_TRUE(BitIsSet(map, 65535));
  EXPECT_TRUE(BitIsSet(map, 40000));
  EXPECT_FALSE(BitIsSet(map, 1));
  // The three numbers are too far apart to share a byte, so three non-zero bytes mean the rest was
  // cleared.
  EXPECT_EQ(3, std::count_if(map.begin(), map.end(), [](uint8_t b) { return b != 0; }));
}

TEST(DosExtra, DeleteFilesExceptKeepsTheUpperCasedName) {
  TempDir dir;
  kztest::WriteFile(dir / "KEEP.ME", "");
  // Two names that differ only in case: the name to keep is upper-cased before the comparison, so
  // this file goes although it is spelled exactly as the caller wrote it.
  kztest::WriteFile(dir / "keep.me", "");
  kztest::WriteFile(dir / "other", "");
  kztest::WriteFile(dir / ".dot", "");
  EXPECT_TRUE(DeleteFilesExcept(dir.path(), "*.*", "keep.me"));
  EXPECT_TRUE(ShortFileExists(dir / "KEEP.ME"));
  EXPECT_FALSE(ShortFileExists(dir / "keep.me"));
  EXPECT_FALSE(ShortFileExists(dir / "other"));
  EXPECT_TRUE(FileExistsShort(dir / ".dot"));
  EXPECT_TRUE(DeleteFilesExcept(dir.path(), "*.zzz", "x"));
}

TEST(FnameLib, JoinPath) {
  EXPECT_EQ("/a/b.txt", JoinPath("/a/", "/b.txt"));
  EXPECT_EQ("C:/A/B.TXT", JoinPath("C:\\A\\", "\\B.TXT"));
  EXPECT_EQ("C:/A/B.TXT", JoinPath("C:/A", "B.TXT"));
  // An empty side adds no separator; otherwise "B" would become the absolute path "/B".
  EXPECT_EQ("B", JoinPath("", "B"));
  EXPECT_EQ("/a", JoinPath("/a", ""));
  EXPECT_EQ("/x/", AddBackSlashL("/x"));
  EXPECT_EQ("", AddBackSlashL(""));
}

}  // namespace

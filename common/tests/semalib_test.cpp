/*
 * Checks semaphore files, list files shared between processes, and log trimming, all on real files
 * in temporary directories. Semaphores are small files whose name carries the node number, and
 * they are written, tested and taken away by name. List files get a line only when it is not there
 * yet, even with two processes writing at once. Trimming drops the old runs from the front of a
 * log by the dates in its separator lines, so those tests fix today's date first.
 */
#include "common/semalib.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <sstream>
#include <vector>

#include "common/tests/test_util.h"
#include "common/tpdate.h"
#include "platform/clock.h"

// POSIX leaves this declaration to the program. Spawn hands it on, so the child gets the
// environment of the test.
extern char** environ;

namespace {

using kztest::TempDir;

// A separator is added only when the directory is not empty and does not end in one. The node
// number is added unless the name itself has a dot, as EXIT.ALL does. The dot in the directory
// /kz.d does not count.
TEST(SemaLib, FileNames) {
  EXPECT_EQ("/kzw/sema/$TOSS.0", SemaphoreFileName("/kzw/sema", 0, "TOSS"));
  EXPECT_EQ("/kzw/sema/$IDLEACK.3", SemaphoreFileName("/kzw/sema/", 3, "IDLEACK"));
  EXPECT_EQ("$TOSS.0", SemaphoreFileName("", 0, "TOSS"));
  EXPECT_EQ("/s/$TOSS.65535", SemaphoreFileName("/s", 65535, "TOSS"));
  EXPECT_EQ("/s/$EXIT.ALL", SemaphoreFileName("/s", 7, "EXIT.ALL"));
  EXPECT_EQ("/kz.d/$TOSS.1", SemaphoreFileName("/kz.d", 1, "TOSS"));
}

TEST(SemaLib, WriteAndTest) {
  TempDir dir;
  EXPECT_TRUE(WriteSemaphore(dir.path(), 0, "TOSS"));
  // The second write appends to the file, so two lines are expected below.
  EXPECT_TRUE(WriteSemaphore(dir.path(), 0, "TOSS"));
  EXPECT_EQ("-Empty-\r\n-Empty-\r\n", kztest::ReadFile(dir / "$TOSS.0"));
  EXPECT_TRUE(WriteSemaphoreText(dir.path(), 0, "TRIMLOG", "14"));
  EXPECT_EQ("14\r\n", kztest::ReadFile(dir / "$TRIMLOG.0"));
  // The last argument says whether to remove the semaphore once it is found. With false it stays
  // for the next call, with true it is found once more and is then gone.
  EXPECT_TRUE(TestSemaphore(dir.path(), 0, "TOSS", false));
  EXPECT_TRUE(TestSemaphore(dir.path(), 0, "TOSS", true));
  EXPECT_FALSE(TestSemaphore(dir.path(), 0, "TOSS", true));
  // Only $TRIMLOG.0 exists, so asking for node 1 must not find it.
  EXPECT_FALSE(TestSemaphore(dir.path(), 1, "TRIMLOG", false));
  // A semaphore that cannot be written is a failure, and leaves no file.
  EXPECT_FALSE(WriteSemaphore(dir / "missing", 0, "TOSS"));
  // Opening /dev/full works but writing to it fails with a full disk, so the link tests a failure
  // after the open. The check is left out where the device is missing.
  if (access("/dev/full", W_OK) == 0) {
    TempDir d2;
    ASSERT_EQ(0, symlink("/dev/full", (d2 / "$FULL.0").c_str()));
    EXPECT_FALSE(WriteSemaphore(d2.path(), 0, "FULL"));
  }
}

TEST(SemaLib, ListFileSkipsLinesAlreadyThere) {
  TempDir dir;
  std::string list = dir / "send.lst";
  EXPECT_TRUE(AppendLineToFile(list, "c:\\in\\a.pkt"));
  EXPECT_EQ("c:\\in\\a.pkt\r\n", kztest::ReadFile(list));
  // The list ends in a line without a line end. The entry is found in spite of its case and
  // nothing is written, not even the missing line end.
  kztest::WriteFile(list, "C:\\IN\\A.PKT\r\nb");
  EXPECT_TRUE(AppendLineToFile(list, "c:\\in\\a.pkt"));
  EXPECT_EQ("C:\\IN\\A.PKT\r\nb", kztest::ReadFile(list));
  EXPECT_TRUE(AppendLineToFile(list, "c:\\in\\a.pk"));  // whole lines compare, length included
  // Before the new line goes in, the unfinished b gets its line end, or the two would run
  // together.
  EXPECT_EQ("C:\\IN\\A.PKT\r\nb\r\nc:\\in\\a.pk\r\n", kztest::ReadFile(list));
  EXPECT_FALSE(AppendLineToFile(dir / "nodir/x.lst", "x"));
}

// Starts a program by its full path, since posix_spawn does not search PATH. The pointers refer to
// the strings in args, which outlive the call, and the list has to end in a null pointer. Gives -1
// when the start fails.
pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Two processes append 1,000 lines each (900 of their own, 100 that both write in
// different case): every line is there once, whole.
TEST(SemaLib, TwoProcessesAppendToOneListFile) {
  TempDir dir;
  std::string list = dir / "files.lst";
  std::string helper = std::string(KZ_BIN_DIR) + "/common_helper_appender";
  // Both are started before either is waited for, so that their writes can overlap.
  pid_t a = Spawn({helper, list, "alpha", "900", "100"});
  pid_t b = Spawn({helper, list, "BRAVO", "900", "100"});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  int sa = 0, sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  std::string data = kztest::ReadFile(list);
  std::map<std::string, int> seen;
  std::istringstream in(data);
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) {
    ASSERT_FALSE(line.empty());
    // getline takes away the line feed, so a whole line still ends in its carriage return.
    ASSERT_EQ('\r', line.back()) << "torn line: " << line;
    line.pop_back();
    ++seen[line];
    ++lines;
  }
  // 900 from each process and the 100 shared lines once: 1,900.
  EXPECT_EQ(1900u, lines);
  // Each line has a tag, a number and 100 copies of the tag's first letter, long enough to show a
  // mixed-up write.
  for (const char* tag : {"alpha", "BRAVO"})
    for (int i = 0; i < 900; ++i)
      EXPECT_EQ(1, seen[std::string(tag) + " " + std::to_string(i) + " " + std::string(100, tag[0])]) << tag << i;
  // Whichever process came first decides the case of a shared line, so the counts of both
  // spellings add up to 1.
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(1, seen["shared " + std::to_string(i)] + seen["SHARED " + std::to_string(i)]) << i;
}

// Holds the date at 15 March 2026 for one test. The destructor gives the real clock back even when
// an ASSERT leaves the test early.
struct FakeToday {
  FakeToday() { plat::SetFakeTime(plat::ParseIsoTime("2026-03-15T12:00:00")); }
  ~FakeToday() { plat::SetFakeTime(std::nullopt); }
};

// Makes the separator line that starts a run: 70 dashes, a blank and the date. With the date held
// by FakeToday, Sep(5) ends in 03/10/26.
std::string Sep(int daysAgo) {
  return std::string(70, '-') + " " + FormatDatePic("mm/dd/yy", static_cast<TDayNum>(TodayNum() - daysAgo));
}

// With 7 days to keep, the run of 03/05/26 goes. The copy starts at the separator of 03/10/26 and
// takes everything behind it, the later separator included.
TEST(SemaLib, TrimLogKeepsRecentRuns) {
  FakeToday today;
  TempDir dir;
  std::string log = dir / "KZMAIL.LOG";
  std::string kept = Sep(5) + "\r\n12:00:00 - five\r\n\r\n" + Sep(1) + "\r\n12:00:00 - one\r\n";
  kztest::WriteFile(log, "\r\n" + Sep(10) + "\r\n12:00:00 - ten\r\n\r\n" + kept);
  EXPECT_EQ(0, TrimLogFile(log, 7, 0));
  EXPECT_EQ(kept, kztest::ReadFile(log));
  EXPECT_FALSE(access((dir / "KZMAIL.TMP").c_str(), F_OK) == 0);
  // No recent separator: the log ends up empty.
  kztest::WriteFile(log, Sep(10) + "\r\nold\r\n");
  EXPECT_EQ(0, TrimLogFile(log, 7, 0));
  EXPECT_EQ("", kztest::ReadFile(log));
  // Start-line rules.
  struct Case {
    std::string first;
    bool starts;
  } cases[] = {
      {"- 13/40/26 bad date counts as recent", true},
      {"--------", false},
      {"-03/14/26", false},  // no blank: its own first 8 characters, "-03/14/2"
      {"x " + FormatDatePic("mm/dd/yy", TodayNum()), false},
      {"-------- " + FormatDatePic("mm/dd/yy", TodayNum()), true},
      {"- " + FormatDatePic("mm/dd/yy", static_cast<TDayNum>(TodayNum() - 7)), true},
      {"- " + FormatDatePic("mm/dd/yy", static_cast<TDayNum>(TodayNum() - 8)), false},
  };
  for (const auto& c : cases) {
    kztest::WriteFile(log, c.first + "\nrest\n");
    EXPECT_EQ(0, TrimLogFile(log, 7, 0));
    EXPECT_EQ(c.starts ? c.first + "\nrest\n" : "", kztest::ReadFile(log)) << c.first;
  }
}

TEST(SemaLib, TrimLogSizesAndErrors) {
  FakeToday today;
  TempDir dir;
  std::string log = dir / "BIG.LOG";
  std::string body = Sep(30) + "\r\n" + std::string(50000, 'x') + "\r\n";
  kztest::WriteFile(log, body);
  // The last argument is a size below which the log is left alone. This one has 81 + 50,002 =
  // 50,083 bytes, under 100,000, so even a run 30 days old stays.
  EXPECT_EQ(0, TrimLogFile(log, 7, 100000));
  EXPECT_EQ(body, kztest::ReadFile(log));
  // The size limit also covers a missing file, which counts as nothing to trim. With a limit of 0
  // the same file gives error 2.
  EXPECT_EQ(0, TrimLogFile(dir / "missing.log", 7, 100000));
  EXPECT_EQ(2, TrimLogFile(dir / "missing.log", 7, 0));
  // Lines longer than 255 characters are kept whole.
  std::string longRun = Sep(0) + "\r\n" + std::string(1000, 'y') + "\r\n";
  kztest::WriteFile(log, Sep(30) + "\r\nold\r\n" + longRun);
  EXPECT_EQ(0, TrimLogFile(log, 7, 0));
  EXPECT_EQ(longRun, kztest::ReadFile(log));
  // The trimmed copy cannot be made (its name would be too long): the log stays.
  std::string body2 = Sep(30) + "\r\nold\r\n";
  // 250 letters and .LOG make 254 characters, which still fits the usual limit of 255 for a file
  // name.
  const std::string longLog = dir / (std::string(250, 'L') + ".LOG");
  kztest::WriteFile(longLog, body2);
  EXPECT_NE(0, TrimLogFile(longLog, 7, 0));
  EXPECT_EQ(body2, kztest::ReadFile(longLog));
  // The directory holds BIG.LOG and the long name, two entries, so one is left after the
  // subtraction. A forgotten work file would make it two.
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.path()), {}) - 1) << "no work file left";
}

TEST(SemaLib, TrimmedLogKeepsItsMode) {
  FakeToday today;
  TempDir dir;
  // Three different modes are tried, so a fixed mode given to every new file could not pass.
  for (mode_t mode : {0600, 0640, 0644}) {
    SCOPED_TRACE(mode);
    std::string log = dir / "PRIVATE.LOG";
    kztest::WriteFile(log, Sep(30) + "\r\nold\r\n" + Sep(0) + "\r\nnew\r\n");
    ASSERT_EQ(0, chmod(log.c_str(), mode));
    // Somebody's link where the old work file name was is not written through.
    symlink("/nonexistent/target", (dir / "PRIVATE.TMP").c_str());
    EXPECT_EQ(0, TrimLogFile(log, 7, 0));
    EXPECT_EQ(Sep(0) + "\r\nnew\r\n", kztest::ReadFile(log));
    struct stat st {};
    ASSERT_EQ(0, stat(log.c_str(), &st));
    EXPECT_EQ(mode, st.st_mode & 0777);
  }
}

}  // namespace

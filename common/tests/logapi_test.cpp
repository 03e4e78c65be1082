/*
 * Checks how log lines are classed, stamped, written to a file and shown on the console or through
 * a sink. Log name, sink, console switch and clock are set through free functions and outlive a
 * single test, so the fixture restores them when a test ends. With the clock held at one moment,
 * whole files can be compared byte for byte. A test sets the log name before writing when it wants
 * to inspect the file, and the first line written to it is preceded by a separator.
 */
#include "common/logapi.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "common/semalib.h"
#include "common/tests/test_util.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/names.h"

namespace {

using kztest::TempDir;

struct LogFixture : ::testing::Test {
  LogFixture() { plat::SetFakeTime(plat::ParseIsoTime("2026-03-15T08:09:10")); }
  ~LogFixture() override {
    // This body runs before dir is destroyed, so the log name is dropped while the directory
    // object still exists.
    plat::SetFakeTime(std::nullopt);
    SetLogFileName("");
    SetLogSink(nullptr);
    SetLogConsole(false);
  }
  TempDir dir;
};

// The separator begins with an empty line and carries the date of the held clock as month, day and
// year.
const std::string kSep = "\r\n" + std::string(70, '-') + " 03/15/26\r\n";

TEST(LogApi, ClassCharacters) {
  // These thirteen characters are kept as the class of a line when they come first. Any other
  // start, even '%' or no text at all, gets "- " in front.
  for (const char* keep : {"-x", "=x", "*x", "$x", "#x", "|x", "<x", ">x", "+x", "^x", "&x", "!x", "?x"})
    EXPECT_EQ(keep, LogLineText(keep));
  EXPECT_EQ("- x", LogLineText("x"));
  EXPECT_EQ("- %trace", LogLineText("%trace"));
  EXPECT_EQ("- ", LogLineText(""));
}

TEST_F(LogFixture, RunSeparatorAndLines) {
  std::string log = dir / "KZMAIL.LOG";
  kztest::WriteFile(log, "earlier\r\n");
  SetLogFileName(log);
  EXPECT_TRUE(WriteLogLine("Tossing"));
  EXPECT_TRUE(WriteLogLine("+ done"));
  EXPECT_TRUE(WriteErrorLogLine("no host"));
  EXPECT_EQ("earlier\r\n" + kSep + "08:09:10 - Tossing\r\n08:09:10 + done\r\n08:09:10 ? no host\r\n",
            kztest::ReadFile(log));
  // A log deleted meanwhile (trimmed away, say) starts again with the separator.
  unlink(log.c_str());
  EXPECT_TRUE(WriteLogLine("again"));
  EXPECT_EQ(kSep + "08:09:10 - again\r\n", kztest::ReadFile(log));
  // The separator is a start line for log trimming.
  EXPECT_EQ(0, TrimLogFile(log, 7, 0));
  // Trimming drops the empty line that led the separator, so the file now begins with the dashes.
  EXPECT_EQ(std::string(70, '-') + " 03/15/26\r\n08:09:10 - again\r\n", kztest::ReadFile(log));
}

TEST_F(LogFixture, ConsoleSinkAndSwitches) {
  std::vector<std::string> shown;
  SetLogSink([&](const std::string& l) { shown.push_back(l); });
  ConLogQuery("Delete?");
  ConLogBanner("KZMAIL");
  ConLogLine("plain");
  EXPECT_EQ((std::vector<std::string>{"? Delete?", "$ KZMAIL", "- plain"}), shown);
  SetLogSink(nullptr);
  SetLogConsole(true);
  testing::internal::CaptureStdout();
  ConLogQuery("Delete?");
  ConLogBanner("KZMAIL");
  ConLogLine("plain");
  // The console shows the line without the time that the file gets.
  WriteLogLine("to console");
  EXPECT_EQ("? Delete?\n$ KZMAIL\n- plain\n- to console\n", testing::internal::GetCapturedStdout());
  SetLogConsole(false);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(WriteLogLine("file only"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  ConLogInit();
  EXPECT_EQ(plat::ProgramPath() + ".LOG", LogFileName());
}

TEST_F(LogFixture, KeepsTheLastErrorAndReportsFailures) {
  // The directory nodir is never created, so opening the log fails on each write.
  SetLogFileName(dir / "nodir/x.log");
  plat::SetLastError(1234);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteLogLine("lost"));
  EXPECT_FALSE(WriteLogLine("lost too"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1234u, plat::GetLastError());
  EXPECT_NE(std::string::npos, err.find("cannot write the log " + (dir / "nodir/x.log")));
  // The first and the last occurrence coincide, so the message appears just once for two failed
  // writes; the check above rules out that it is absent.
  EXPECT_EQ(err.find("cannot write"), err.rfind("cannot write"));  // said once
  SetLogFileName(dir / "ok.log");
  plat::SetLastError(77);
  EXPECT_TRUE(WriteLogLine("fine"));
  EXPECT_EQ(77u, plat::GetLastError());
}

TEST_F(LogFixture, ThreadsWriteWholeLines) {
  std::string log = dir / "KZW1.LOG";
  SetLogFileName(log);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) WriteLogLine("t" + std::to_string(t) + " " + std::string(150, 'a' + t));
    });
  for (auto& th : threads) th.join();
  std::istringstream in(kztest::ReadFile(log));
  std::string line;
  int lines = 0;
  // The file starts with the separator, an empty line and the dashes, and neither belongs to the 4
  // * 200 = 800 lines counted.
  std::getline(in, line);  // empty line
  std::getline(in, line);  // separator
  while (std::getline(in, line)) {
    // Time 8, blank 1, class 2, thread tag 3, filler 150 and the carriage return that getline
    // leaves make 165. Lines mixed by two threads would generally miss this length.
    ASSERT_EQ(8 + 1 + 2 + 3 + 150 + 1, line.size()) << line;
    ++lines;
  }
  EXPECT_EQ(800, lines);
}

}  // namespace

// KZECHO.LOG and the console lines.
#include <gtest/gtest.h>

#include "common/semalib.h"
#include "dataproc/tests/dpfakes.h"
#include "platform/clock.h"

using namespace dptest;

namespace {

// Checks the exact text the log writer sends to the file and to the console, with RecConsole
// gathering the console output in one string. Each test uses its own temporary directory, and the
// last one starts two fake processors to see which sampler lines they print. Tests that depend on
// the date set a fake clock and clear it before their final comparisons, since it would stay in
// force for later tests.
struct RecConsole : TLogConsole {
  std::string text;
  void Write(const std::string& t) override { text += t; }
};

TEST(EchoLog, EmptyTextWritesAnEmptyFileLineOnly) {
  TempDir dir;
  RecConsole con;
  TEchoLog log(con, dir.Path());
  ASSERT_EQ(log.OpenLogFile(), 0u);
  // Drops whatever opening printed, so that only the two LogLine calls are measured.
  con.text.clear();
  log.LogLine("");
  log.LogLine("+ one");
  log.CloseLogFile();
  // The time varies, so the length is compared: 8 for the time, 6 for " + one" and 2 for the line
  // end make 16. Output for the empty text would make it longer.
  EXPECT_EQ(con.text.size(), std::string("hh:mm:ss + one\r\n").size());
  EXPECT_EQ(con.text.substr(8), " + one\r\n");
  const auto lines = Lines(ReadFile(dir.Path() + "KZECHO.LOG"));
  ASSERT_EQ(lines.size(), 3u);  // separator, empty line, the text
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "+ one");
}

TEST(EchoLog, ConsoleLineAlsoForEmptyText) {
  TempDir dir;
  RecConsole con;
  TEchoLog log(con, dir.Path());
  log.ConsoleLine("");
  // 8 for the time, 1 for the space and 2 for the line end.
  EXPECT_EQ(con.text.size(), 11u);
  EXPECT_FALSE(Exists(dir.Path() + "KZECHO.LOG"));
}

TEST(EchoLog, FailingWriteSaysSoOnTheConsole) {
  TempDir dir;
  RecConsole con;
  TEchoLog log(con, dir.Path());
  ASSERT_EQ(log.OpenLogFile(), 0u);
  log.FailWrites = true;
  con.text.clear();
  log.LogLine("# step");
  EXPECT_NE(con.text.find("# step\r\n"), std::string::npos);
  EXPECT_NE(con.text.find("\r\n! Exception error writing to log file\r\n"), std::string::npos);
}

TEST(EchoLog, OpenWritesSeparatorsAndReopens) {
  TempDir dir;
  RecConsole con;
  plat::SetFakeTime(plat::ParseIsoTime("2026-07-04T09:08:07"));
  {
    TEchoLog log(con, dir.Path());
    ASSERT_EQ(log.OpenLogFile(), 0u);
    log.LogLine("* first");
    log.FlushLogFile();
    log.LogLine("* after flush");
  }
  {
    // The first log has gone out of scope and released the file; while it was held, this open
    // would return 32, as the next test shows.
    TEchoLog log(con, dir.Path());
    ASSERT_EQ(log.OpenLogFile(), 0u);
  }
  plat::SetFakeTime(std::nullopt);
  const std::string sep = std::string(65, '-') + " 07/04/26";
  // The blank line comes from the second open, which sets its separator apart from existing text.
  // The first open found no file and writes none.
  EXPECT_EQ(ReadFile(dir.Path() + "KZECHO.LOG"), sep + "\n09:08:07 * first\n09:08:07 * after flush\n\n" + sep + "\n");
}

TEST(EchoLog, HeldByAnotherOpenIsError32) {
  TempDir dir;
  RecConsole con;
  TEchoLog first(con, dir.Path());
  ASSERT_EQ(first.OpenLogFile(), 0u);
  TEchoLog second(con, dir.Path());
  EXPECT_EQ(second.OpenLogFile(), 32u);
}

TEST(EchoLog, TrimReadsTheSeparatorBack) {
  TempDir dir;
  RecConsole con;
  const std::string path = dir.Path() + "KZECHO.LOG";
  // Each pass is a run of its own, because opening the log writes the dated separator. Log lines
  // carry only a time, so a line's age can come only from the separator above it.
  for (int day : {1, 10, 19}) {
    plat::SetFakeTime(plat::ParseIsoTime(
        ("2026-03-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T10:00:00").c_str()));
    TEchoLog log(con, dir.Path());
    ASSERT_EQ(log.OpenLogFile(), 0u);
    log.LogLine("* day " + std::to_string(day));
  }
  plat::SetFakeTime(plat::ParseIsoTime("2026-03-20T10:00:00"));
  // Seen from day 20 with 15 days kept, day 1 is 19 days old and goes, while days 10 and 19 are 10
  // and 1 days old and stay.
  ASSERT_EQ(TrimLogFile(path, 15, 0), 0);
  plat::SetFakeTime(std::nullopt);
  const auto lines = Lines(ReadFile(path));
  EXPECT_FALSE(Contains(lines, "* day 1"));
  EXPECT_TRUE(Contains(lines, "* day 10"));
  EXPECT_TRUE(Contains(lines, "* day 19"));
}

TEST(EchoLog, NoSamplersHideTheTimersItem) {
  TempDir dir;
  TRecView view;
  TFakeProcessor dp(view, dir.Path());
  ASSERT_TRUE(dp.OpenLogFile());
  dp.Cfg.InboundSampleMins = 0;
  dp.Cfg.OutboundSampleMins = 0;
  dp.CompleteStartup();
  EXPECT_FALSE(view.timersItem);
  EXPECT_FALSE(dp.InboundTimer->Enabled());
  const auto lines = Lines(ReadFile(dir.Path() + "KZECHO.LOG"));
  for (const auto& l : lines) EXPECT_EQ(l.find("Sampler"), std::string::npos) << l;
  EXPECT_TRUE(Contains(lines, TDataProcessor::kReadyLine));
  EXPECT_TRUE(dp.SemaphoreTimer->Enabled());

  TRecView view2;
  TFakeProcessor dp2(view2, dir.Path() + "b/");
  dp2.Cfg.InboundSampleMins = 3;
  dp2.CompleteStartup();
  EXPECT_TRUE(view2.timersItem);
  // 3 minutes of 60 seconds in milliseconds.
  EXPECT_EQ(dp2.InboundTimer->Interval(), 180000);
  EXPECT_NE(view2.console.find("+ Inbound Sampler Enabled (3 mins)"), std::string::npos);
}

}  // namespace

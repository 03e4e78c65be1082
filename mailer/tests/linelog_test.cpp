// The line log: its lines and separator, the level table, and the lock that
// keeps writers and a trim apart.
#include "mailer/linelog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/semalib.h"
#include "mailer/linesink.h"
#include "platform/clock.h"
#include "tests/support/kztest.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

class FixedClock {
 public:
  explicit FixedClock(const char* iso) { plat::SetFakeTime(plat::ParseIsoTime(iso)); }
  ~FixedClock() { plat::SetFakeTime(std::nullopt); }
};

TEST(LineLog, LinesAndSeparatorOnAFixedClock) {
  kztest::TempDir dir;
  FixedClock clock("2026-03-01T09:05:07");
  const std::string log = dir / LineLogName(4);
  EXPECT_EQ(LineLogName(4), "KZW4.LOG");
  ASSERT_TRUE(WrtLogSeparator(log));
  ASSERT_TRUE(WriteNodeLog(log, "Vantorim Ravelo/Win/Brakken5! 3.0pr"));
  EXPECT_TRUE(WriteNodeLog("", "nowhere"));
  EXPECT_EQ(kztest::ReadFile(log), "\r\n" + std::string(65, '-') + " 03/01/26\r\n" +
                                       "09:05:07 Vantorim Ravelo/Win/Brakken5! 3.0pr\r\n");
  // A directory that does not exist: the write fails and says so.
  EXPECT_FALSE(WriteNodeLog(dir / "missing/KZW1.LOG", "x"));
}

TEST(LineLog, LevelTable) {
  struct Case {
    int32_t level;
    uint32_t colour;
    bool routed, window, file, error;
    uint32_t shown;
  } cases[] = {
      {0, kColAqua, true, true, false, false, kColAqua},
      {50000, kColAqua, true, true, true, false, kColAqua},
      {70000, kColRed, true, true, true, false, kColYellow},
      {80000, kColWhite, true, true, true, true, kColRed},
      {90000, kColWhite, true, true, true, true, kColRed},
      {12345, kColWhite, false, false, false, false, 0},
      {-1, kColWhite, false, false, false, false, 0},
  };
  for (const auto& c : cases) {
    TLogRoute r;
    SCOPED_TRACE(c.level);
    EXPECT_EQ(NodeLogRoute(c.level, c.colour, r), c.routed);
    EXPECT_EQ(r.Window, c.window);
    EXPECT_EQ(r.File, c.file);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Colour, c.shown);
  }
}

// The sink applies the table: what reaches the window queue and what the file.
TEST(LineLog, SinkWritesByTheTable) {
  kztest::TempDir dir;
  const std::string log = dir / "KZW7.LOG";
  TStatusSink window;
  TLineSink sink(0, log, &window);
  sink.LogLine(70000, kColRed, "seventy");
  sink.LogLine(12345, kColWhite, "never");
  sink.LogLine(0, kColAqua, "window only");
  sink.LogLine(90000, kColWhite, "an error");
  sink.Status("status line", static_cast<int32_t>(kColAqua));
  std::vector<TStatusMsgRec> recs;
  window.Take(recs);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].Text.str(), "seventy");
  EXPECT_EQ(recs[0].SecondValue, static_cast<int32_t>(kColYellow));
  EXPECT_EQ(recs[1].Text.str(), "window only");
  EXPECT_EQ(recs[1].Value, 0);
  EXPECT_EQ(recs[2].SecondValue, static_cast<int32_t>(kColRed));
  EXPECT_EQ(recs[3].Value, 50000);
  auto lines = Lines(kztest::ReadFile(log));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" seventy"), std::string::npos);
  EXPECT_NE(lines[1].find(" an error"), std::string::npos);
  EXPECT_NE(lines[2].find(" status line"), std::string::npos);
}

// A record holds 255 bytes: a longer line (a wait naming files deep in a
// folder tree) reaches the window in pieces, each after the first marked as
// continuing it, and the file whole; nothing of it is cut off.
TEST(LineLog, ALongLineReachesTheWindowAndTheFileWhole) {
  struct Case {
    size_t size;
    size_t records;
  } cases[] = {{0, 1}, {255, 1}, {256, 2}, {600, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    kztest::TempDir dir;
    const std::string log = dir / "KZW7.LOG";
    TStatusSink window;
    TLineSink sink(0, log, &window);
    std::string text;
    for (size_t i = 0; i < c.size; ++i) text += static_cast<char>('a' + i % 26);
    sink.LogLine(50000, kColYellow, text);
    std::vector<TStatusMsgRec> recs;
    window.Take(recs);
    ASSERT_EQ(recs.size(), c.records);
    std::string joined;
    for (size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].TextKind, i == 0 ? 0 : kLogTextContinued) << i;
      EXPECT_EQ(recs[i].Value, 50000);
      EXPECT_EQ(recs[i].SecondValue, static_cast<int32_t>(kColYellow));
      joined += recs[i].Text.str();
    }
    EXPECT_EQ(joined, text);
    const auto lines = Lines(kztest::ReadFile(log));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(9), text);
    TRecordingLineSink recording;
    recording.LogLine(50000, kColYellow, "before");
    recording.LogLine(50000, kColYellow, text);
    recording.LogLine(50000, kColYellow, "after");
    EXPECT_EQ(recording.LogTexts(), (std::vector<std::string>{"before", text, "after"}));
  }
}

// A trim holds the log's lock: a line written meanwhile waits and lands after
// the trimmed runs, not in the copy the trim drops.
TEST(LineLog, ALineWrittenDuringATrimWaitsAndLandsAfterIt) {
  kztest::TempDir dir;
  const std::string log = dir / "KZW2.LOG";
  {
    FixedClock old("2026-01-01T10:00:00");
    WrtLogSeparator(log);
    WriteNodeLog(log, "old run");
  }
  FixedClock now("2026-03-01T10:00:00");
  WrtLogSeparator(log);
  WriteNodeLog(log, "new run");

  std::atomic<bool> written{false};
  std::thread writer;
  {
    // What TrimLineLog does, split so that the writer starts inside the trim.
    std::lock_guard<std::mutex> trim(LineLogLock(log));
    writer = std::thread([&] {
      WriteNodeLog(log, "written during the trim");
      written = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(written.load());
    EXPECT_EQ(TrimLogFile(log, 30, 0), 0);
  }
  writer.join();
  const auto lines = Lines(kztest::ReadFile(log));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(kztest::ReadFile(log).find("old run"), std::string::npos);
  EXPECT_NE(lines[lines.size() - 2].find("new run"), std::string::npos);
  EXPECT_NE(lines.back().find("written during the trim"), std::string::npos);
  // And through the routine itself.
  EXPECT_EQ(TrimLineLog(log, 30, 0), 0);
  EXPECT_NE(kztest::ReadFile(log).find("written during the trim"), std::string::npos);
}

TEST(LineLog, TwoWritersOfAThousandLinesEachLoseAndTearNone) {
  kztest::TempDir dir;
  const std::string log = dir / "KZW3.LOG";
  ASSERT_TRUE(WrtLogSeparator(log));  // today's run: a trim keeps it
  auto writer = [&](char tag) {
    for (int i = 0; i < 1000; ++i) WriteNodeLog(log, std::string(1, tag) + std::to_string(i) + std::string(120, tag));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  // A third thread trims now and then; nothing recent is dropped.
  std::thread t([&] {
    for (int i = 0; i < 20; ++i) {
      TrimLineLog(log, 30, 0);
      std::this_thread::sleep_for(1ms);
    }
  });
  a.join();
  b.join();
  t.join();
  const std::regex line(R"(\d\d:\d\d:\d\d ([ab])(\d+)([ab]{120}))");
  std::set<std::string> seen;
  const auto lines = Lines(kztest::ReadFile(log));
  for (const std::string& l : lines) {
    if (l.empty() || l[0] == '-') continue;  // the run's separator
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(m[3].str(), std::string(120, m[1].str()[0]));
    EXPECT_TRUE(seen.insert(m[1].str() + m[2].str()).second) << "twice: " << l;
  }
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace

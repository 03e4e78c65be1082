// The trace formatter and the port layer's locked copy of the trace ring.
#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/tracewin.h"
#include "gui/bconsole.h"
#include "gui/testseams.h"
#include "gui/tests/guiapp.h"

namespace {

// Writes "<colour>{text}" whenever the colour changes, then the text.
class Recorder : public TTraceOutput {
 public:
  void SetTextColor(uint32_t c) override {
    char b[16];
    std::snprintf(b, sizeof b, "<%06X>", c);
    out += b;
  }
  void Write(const std::string& t) override { out += t; }
  std::string out;
};

std::unique_ptr<TPortRec> TracedPort(uint32_t entries) {
  auto p = std::make_unique<TPortRec>();
  EXPECT_TRUE(InitPortTrace(p.get(), entries));
  return p;
}

}  // namespace

TEST(TraceFormatter, BytesAndKindsAsTheWindowShowsThem) {
  struct Case {
    std::vector<TTraceEntry> entries;
    std::string shown;
  } cases[] = {
      {{{'R', ' '}}, "<FFFFFF><008000>[20]<FFFFFF>"},
      {{{'T', 'A'}, {'T', 'T'}}, "AT"},  // yellow is the colour to start with
      {{{'R', 'O'}, {'R', 'K'}, {'R', 13}, {'R', 10}}, "<FFFFFF>OK\r\n"},
      {{{'T', 0}, {'T', 9}, {'T', 11}, {'T', 12}, {'T', 31}, {'T', 33}, {'T', 255}},
       "<008000>[00]<00FFFF><008000>[09]<00FFFF><008000>[0B]<00FFFF><008000>[0C]<00FFFF><008000>[1F]<00FFFF>!\xFF"},
      {{{'X', 'a'}, {'E', 'b'}, {'R', 'c'}, {'T', 'd'}}, "<FFFFFF>c<00FFFF>d"},  // other kinds skipped
  };
  for (const auto& c : cases) {
    auto p = TracedPort(100);
    for (const auto& e : c.entries) AddTraceEntry(p.get(), e.Kind, e.Byte);
    Recorder r;
    TraceFormatter f(r);
    f.Show(p.get());
    EXPECT_EQ(r.out, c.shown);
    EXPECT_EQ(f.NextIndex(), c.entries.size());
  }
}

TEST(TraceFormatter, ShowsOnlyNewEntriesAndRestartsWhenTheRingDoes) {
  auto p = TracedPort(8);
  Recorder r;
  TraceFormatter f(r);
  for (char c : std::string("ABC")) AddTraceEntry(p.get(), 'T', static_cast<uint8_t>(c));
  f.Show(p.get());
  EXPECT_EQ(r.out, "ABC");
  for (char c : std::string("DE")) AddTraceEntry(p.get(), 'T', static_cast<uint8_t>(c));
  f.Show(p.get());
  EXPECT_EQ(r.out, "ABCDE");
  // The ring wraps: its index (2) is below the next index (5): shown again from 0.
  for (char c : std::string("FGHIJ")) AddTraceEntry(p.get(), 'T', static_cast<uint8_t>(c));
  r.out.clear();
  f.Show(p.get());
  EXPECT_EQ(r.out, "IJ");
  EXPECT_EQ(f.NextIndex(), 2);
  // Tracing off: nothing.
  StopPortTrace(p.get());
  AddTraceEntry(p.get(), 'T', 'Z');
  r.out.clear();
  f.Show(p.get());
  EXPECT_EQ(r.out, "");
}

TEST(TraceFormatter, RingGoneShowsIndexError) {
  TPortRec p;
  p.Tracing = 1;  // tracing claimed, but no ring
  Recorder r;
  TraceFormatter f(r);
  f.Show(&p);
  EXPECT_EQ(r.out, "*** INDEX ERROR ***");
}

// Lap n writes kind 'R' or 'T' by its parity and byte (position + n) mod 251 at every
// position: a torn or reordered entry breaks the pattern.
TEST(TraceCopy, CopyWhileTheLineThreadAddsHoldsWholeEntriesInOrder) {
  constexpr uint32_t kRing = 1000;
  constexpr int kLaps = 200;
  auto p = TracedPort(kRing);
  std::atomic<bool> done{false};
  std::thread line([&] {
    for (int lap = 0; lap < kLaps; ++lap)
      for (uint32_t pos = 0; pos < kRing; ++pos)
        AddTraceEntry(p.get(), lap % 2 ? 'T' : 'R', static_cast<uint8_t>((pos + lap) % 251));
    done = true;
  });
  int copies = 0;
  uint32_t from = 0;
  while (!done || copies < 10) {
    std::vector<TTraceEntry> got;
    uint32_t index = 0;
    ASSERT_TRUE(CopyTraceEntries(p.get(), from, got, index));
    const uint32_t start = from > index ? 0 : from;
    ASSERT_EQ(got.size(), index - start);
    int prevLap = 1 << 30;
    for (size_t k = 0; k < got.size(); ++k) {
      const uint32_t pos = start + static_cast<uint32_t>(k);
      const int lap = static_cast<int>((got[k].Byte + 251 - pos % 251) % 251);
      ASSERT_EQ(got[k].Kind, lap % 2 ? 'T' : 'R') << "entry " << pos;
      ASSERT_LE(lap, prevLap) << "entry " << pos;  // later positions are from the same or an older lap
      prevLap = lap;
    }
    from = index;
    ++copies;
  }
  line.join();
}

TEST(TraceWindow, ShowsTheRingInTheConsole) {
  TestApp();
  auto p = TracedPort(100);
  p->Name = "COM1";
  for (char c : std::string("ATZ\r")) AddTraceEntry(p.get(), 'T', static_cast<uint8_t>(c));
  for (char c : std::string("\r\nOK\r\n")) AddTraceEntry(p.get(), 'R', static_cast<uint8_t>(c));
  TTraceWinForm w(p.get());
  w.show();
  w.Timer1Timer();
  const ConsoleModel& m = w.QOC->Model();
  // CR and LF each end a line in this console.
  EXPECT_EQ(m.RowText(0).substr(0, 4), "ATZ ");
  EXPECT_EQ(m.RowText(3).substr(0, 3), "OK ");
  EXPECT_EQ(m.AttrAt(0, 0), m.AttrAt(1, 0));
  EXPECT_NE(m.AttrAt(0, 0), m.AttrAt(0, 3));  // yellow sent, white received
  if (const char* dir = std::getenv("KZ_CONTROLLER_SHOTS")) {
    setenv("KZ_TEST_SHOTS", dir, 1);
    SaveTestShot(&w, "tracewin");
    unsetenv("KZ_TEST_SHOTS");
  }
}

// Characters per second through the terminal emulator into the console model, for a
// 1 MB stream of text, colour changes, cursor moves and line ends.
#include <benchmark/benchmark.h>

#include <string>

#include "controller/termemul.h"
#include "gui/bconsolemodel.h"

namespace {

class FixedMetrics : public TMetricsSource {
 public:
  // The font spec is ignored: each cell is 8 by 16, with Ascent 12 and Descent 4 adding up to
  // Height.
  TFontMetricsInfo Measure(const TFontSpec&) override {
    TFontMetricsInfo m;
    m.AveCharWidth = m.MaxCharWidth = 8;
    m.Height = 16;
    m.Ascent = 12;
    m.Descent = 4;
    m.FixedPitch = true;
    return m;
  }
};

std::string AnsiStream() {
  std::string s;
  int i = 0;
  // The size is tested before a whole line is added, so the stream may pass 1 MiB slightly but
  // ends on a complete CR LF, with no escape sequence cut between iterations.
  while (s.size() < (1u << 20)) {
    s += "\x1b[1;3" + std::to_string(i % 8) + "mNode 2:250/" + std::to_string(i) + " \x1b[0mconnected at 33600 ";
    // Rows stay in 1 to 25 and columns in 1 to 60: i = 30 gives row 6, column 31.
    if (i % 5 == 0) s += "\x1b[" + std::to_string(1 + i % 25) + ";" + std::to_string(1 + i % 60) + "H";
    if (i % 7 == 0) s += "\x1b[K";
    s += "\r\n";
    ++i;
  }
  return s;
}

void BM_TermEmulatorIntoConsole(benchmark::State& state) {
  const std::string stream = AnsiStream();
  FixedMetrics metrics;
  ConsoleModel model(&metrics, true);
  model.SetCols(80);
  model.SetRows(400);
  model.SetLineBreak(TBConsoleLineBreak::CRLF);
  TModelTermConsole con(model);
  std::string replies;
  TermEmulator emu(con, [&](const std::string& s) { replies += s; });
  // Model and emulator outlive the iterations, so later passes write into a console that already
  // holds text.
  for (auto _ : state) emu.TermProcess(stream.data(), stream.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
  state.counters["chars/s"] =
      benchmark::Counter(static_cast<double>(stream.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TermEmulatorIntoConsole)->Unit(benchmark::kMillisecond);

}  // namespace

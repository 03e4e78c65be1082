// The console's writing speed: a 1 MB burst of log lines with colour changes (time
// grey, class character and text in the colour of the line's class), through WriteBuf
// of the model alone and through an offscreen TBColorConsole with lazy write, where
// the event loop runs every 64 lines as a busy program's would. Printed as characters
// per second ("chars/s").
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <QApplication>

#include "gui/bconsole.h"
#include "gui/bconsolemodel.h"

namespace {

struct Piece {
  uint32_t colour;
  std::string text;
};

// About 1 MB of pieces: "hh:mm:ss " in grey, then the class character and text.
const std::vector<Piece>& Burst() {
  static const std::vector<Piece> burst = [] {
    const uint32_t colours[] = {0x80FF80, 0xFFC080, 0xE0E0E0, 0x40FFFF, 0x4040FF, 0xFF80FF};
    const char classes[] = "+#-*!%";
    std::vector<Piece> v;
    size_t total = 0;
    for (int i = 0; total < (1u << 20); ++i) {
      char time[16];
      snprintf(time, sizeof time, "%02d:%02d:%02d ", (i / 3600) % 24, (i / 60) % 60, i % 60);
      v.push_back({0x808080, time});
      std::string text = std::string(1, classes[i % 6]) + " Tossed message " + std::to_string(i) +
                         " into area FIDO.TEST from 2:250/" + std::to_string(i % 977) + "\r\n";
      v.push_back({colours[i % 6], text});
      total += v[v.size() - 2].text.size() + text.size();
    }
    return v;
  }();
  return burst;
}

size_t BurstChars() {
  size_t n = 0;
  for (const Piece& p : Burst()) n += p.text.size();
  return n;
}

class FixedMetrics : public TMetricsSource {
 public:
  TFontMetricsInfo Measure(const TFontSpec& f) override {
    TFontMetricsInfo m;
    m.AveCharWidth = m.MaxCharWidth = 8 * f.Size / 10;
    m.Height = 16 * f.Size / 10;
    m.Ascent = 12 * f.Size / 10;
    m.Descent = m.Height - m.Ascent;
    m.FixedPitch = true;
    return m;
  }
};

void BM_ModelWriteBuf(benchmark::State& state) {
  FixedMetrics metrics;
  ConsoleModel con(&metrics, true);
  con.SetClientSize(80 * 8, 25 * 16);
  TFontSpec f = con.Font();
  const size_t chars = BurstChars();
  for (auto _ : state) {
    for (const Piece& p : Burst()) {
      f.Color = p.colour;
      con.SetFont(f);
      con.WriteBuf(p.text.data(), p.text.size());
    }
  }
  state.counters["chars/s"] = benchmark::Counter(double(chars) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModelWriteBuf)->Unit(benchmark::kMillisecond);

QApplication* App() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench_console_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return app;
}

void BM_ColorConsoleLazyWrite(benchmark::State& state) {
  App();
  TBColorConsole con;
  con.show();
  const TCellMetrics& c = con.Model().Cell();
  con.resize(c.Width * 80, c.Height * 25);
  QApplication::processEvents();
  TBFixedFont f = con.Font();
  const size_t chars = BurstChars();
  for (auto _ : state) {
    int lines = 0;
    for (const Piece& p : Burst()) {
      f.Color = p.colour;
      con.SetFont(f);
      con.WriteStr(p.text);
      if (p.text.back() == '\n' && ++lines % 64 == 0) QApplication::processEvents();
    }
    QApplication::processEvents();
  }
  state.counters["chars/s"] = benchmark::Counter(double(chars) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["scrolls"] = con.ScrollCount();
  state.counters["paints"] = con.PaintCount();
}
BENCHMARK(BM_ColorConsoleLazyWrite)->Unit(benchmark::kMillisecond);

}  // namespace

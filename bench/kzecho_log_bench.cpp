// KZECHO's log: lines per second through LogLine into KZECHO.LOG and an
// offscreen colour console, with the window's event loop run after every line
// (as a processor's WriteLog once did) and at most once per 50 ms (as it does
// now). Printed as "lines/s"; the ratio of the two is the cost of the loop.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/benchtemp.h"
#include "dataproc/dataproc.h"
#include "gui/bconsole.h"

namespace {

QApplication* App() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench_kzecho_log_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return app;
}

class ConsoleView : public TDataProcView {
 public:
  explicit ConsoleView(TBColorConsole& con) : con_(con) {}
  void Write(const std::string& text) override { con_.WriteStr(text); }
  void ProcessMessages() override { QApplication::processEvents(); }
  bool AskYesNo(const std::string&) override { return true; }
  bool AskWarningYesNo(const std::string&) override { return true; }
  void ShowMessage(const std::string&) override {}
  bool QueryShutDown(const std::string&, const std::string&, int32_t) override { return true; }
  void CloseWindow() override {}

 private:
  TBColorConsole& con_;
};

struct Setup {
  std::string dir;
  TBColorConsole con;
  ConsoleView view{con};
  std::unique_ptr<TDataProcessor> dp;
  Setup() {
    char tmpl[] = "/tmp/kzecho_bench.XXXXXX";
    dir = BenchMkdtemp(tmpl);
    TBFixedFont f = con.Font();
    f.Color = 0x00FFFF;
    f.BkColor = 0;
    con.SetFont(f);
    con.SetRows(500);
    con.show();
    const TCellMetrics& c = con.Model().Cell();
    con.resize(c.Width * 80, c.Height * 25);
    dp = std::make_unique<TDataProcessor>(view, dir);
    dp->OpenLogFile();
    QApplication::processEvents();
  }
  ~Setup() {
    dp.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string Line(int64_t i) {
  return "- Tossed message " + std::to_string(i) + " into FIDO.TEST from 2:250/" + std::to_string(i % 977);
}

void BM_LogLinePumpEveryLine(benchmark::State& state) {
  App();
  Setup s;
  int64_t n = 0;
  for (auto _ : state) {
    s.dp->LogLine(Line(n++));
    QApplication::processEvents();
  }
  state.counters["lines/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogLinePumpEveryLine)->MinTime(2.0);

void BM_LogLinePumpEvery50ms(benchmark::State& state) {
  App();
  Setup s;
  int64_t n = 0;
  for (auto _ : state) s.dp->LogAndPump(Line(n++));
  QApplication::processEvents();
  state.counters["lines/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogLinePumpEvery50ms)->MinTime(2.0);

}  // namespace

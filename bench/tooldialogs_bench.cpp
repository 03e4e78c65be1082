// The reader's dialogs against the host server stand-in on loopback, offscreen:
// opening the message list of a 10,000-message conference and scrolling it from
// end to end a page at a time (each page drawn once), and opening the join dialog
// over 200 conferences with every visible row's counts drawn. Each prints the time
// and the host calls it took (the client's own counter, QosrvCallCount).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>

#include <cstring>
#include <string>
#include <vector>

#include "bench/benchhost.h"
#include "hostclient/proctable.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "tools/editglob.h"
#include "tools/joinconf.h"
#include "tools/selmail.h"
#include "tools/toolgrid.h"

namespace {

constexpr int kConferences = 200;
constexpr int kMessages = 10000;

std::string Seed() {
  std::string s = R"("conference_groups": [{"number": 0, "name": "Main"}], "conferences": [)";
  for (int i = 0; i < kConferences; ++i)
    s += (i ? "," : "") + std::string("{\"number\": ") + std::to_string(i) + ", \"name\": \"Conference " +
         std::to_string(i) + "\", \"group\": 0}";
  return s + "]";
}

std::string PostAll() {
  std::vector<TMsgHeader> headers(qoproc::kAddBatchMessages);
  std::vector<const char*> texts(headers.size(), "A message of the benchmark.\r\n");
  std::vector<uint32_t> lengths(headers.size(), uint32_t(std::strlen(texts[0])));
  std::vector<uint32_t> statuses(headers.size());
  for (int done = 0; done < kMessages;) {
    const int n = std::min(int(headers.size()), kMessages - done);
    for (int i = 0; i < n; ++i) {
      TMsgHeader& h = headers[size_t(i)];
      h = TMsgHeader{};
      h.Conference = 0;
      std::strcpy(h.From.Name, "Bench Writer");
      std::strcpy(h.To.Name, "All");
      std::snprintf(h.Subject, sizeof h.Subject, "Message %d", done + i + 1);
    }
    if (AddMessages(n, headers.data(), texts.data(), lengths.data(), statuses.data()) != 1) return "posting failed";
    done += n;
  }
  return {};
}

bool Ready(benchmark::State& state) {
  static const std::string error = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "tooldialogs_bench";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    std::string e = benchhost::Start("kztooldlg", Seed());
    if (e.empty() && (!BrakkenServerCreateContext() || !LoginSystem())) e = "no host login";
    if (e.empty()) e = PostAll();
    EditorOptions.UserName.UserId = 1;
    return e;
  }();
  if (!error.empty()) state.SkipWithError(error.c_str());
  return error.empty();
}

// Draws every page of the grid once, from the top to the end.
int ScrollEndToEnd(TToolGrid* grid) {
  QScrollBar* bar = grid->verticalScrollBar();
  int pages = 0;
  for (int at = 0;; at += std::max(1, bar->pageStep())) {
    bar->setValue(std::min(at, bar->maximum()));
    grid->viewport()->repaint();
    ++pages;
    if (at >= bar->maximum()) break;
  }
  return pages;
}

void BM_MessageList10000OpenAndScroll(benchmark::State& state) {
  if (!Ready(state)) return;
  uint64_t calls = 0;
  int pages = 0, rows = 0;
  for (auto _ : state) {
    const uint64_t before = benchhost::AllCalls();
    TSelectMailForm f(1);
    f.SetConference(0);
    f.resize(640, 480);
    f.show();
    QApplication::processEvents();  // shown and laid out, as after the window's first paint
    rows = f.Model().Count();
    pages = ScrollEndToEnd(f.Grid);
    f.reject();
    calls += benchhost::AllCalls() - before;
  }
  state.counters["host_calls"] = double(calls) / double(state.iterations());
  state.counters["rows"] = double(rows);
  state.counters["pages"] = double(pages);
}
BENCHMARK(BM_MessageList10000OpenAndScroll)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_JoinDialog200Open(benchmark::State& state) {
  if (!Ready(state)) return;
  uint64_t calls = 0;
  int rows = 0;
  for (auto _ : state) {
    const uint64_t before = benchhost::AllCalls();
    TJoinConfForm f(EditorOptions);  // a new window: the list is built
    f.SetCurrentConference(0);
    f.resize(480, 480);
    f.show();
    QApplication::processEvents();  // the first paint draws every visible row's counts
    rows = f.Model().Count();
    f.reject();
    calls += benchhost::AllCalls() - before;
  }
  state.counters["host_calls"] = double(calls) / double(state.iterations());
  state.counters["conferences"] = double(rows);
}
BENCHMARK(BM_JoinDialog200Open)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

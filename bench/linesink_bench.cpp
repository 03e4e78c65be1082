// The line sink: records per second from eight line threads through the
// window half (each line's queue drained into its offscreen line window by
// the GUI thread's event loop) and through the headless sink (the queues
// drained by a plain loop, as kzonline --headless does), with the deepest
// queue the windows' side took at once and the records a full queue dropped.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/nloglib.h"
#include "controller/nodewin.h"
#include "mailer/linelog.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"

namespace {

constexpr int kLines = 8;

// Built on the first call and kept for the life of the process. The platform variable must be set
// before the constructor reads it, and argc and argv are static because QApplication keeps
// referring to them.
QApplication* App() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench_linesink_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return app;
}

// Line l, counted from 1, uses element l - 1 of both vectors. Each sink holds a raw pointer to its
// queue, so queues is declared first and therefore destroyed last.
struct Lines {
  std::vector<std::unique_ptr<TStatusSink>> queues;
  std::vector<std::unique_ptr<TLineSink>> sinks;
  Lines() {
    ClearLineArray();
    LineCount.store(kLines);
    for (int l = 1; l <= kLines; ++l) {
      queues.push_back(std::make_unique<TStatusSink>());
      sinks.push_back(std::make_unique<TLineSink>(l, "", queues.back().get()));
      LineRec(l).LineNo = static_cast<uint16_t>(l);
      LineRec(l).AttachSink(sinks.back().get());
    }
  }
  ~Lines() {
    // The line records outlive this struct, so they let go of the sinks before the members are
    // destroyed.
    for (int l = 1; l <= kLines; ++l) LineRec(l).AttachSink(nullptr);
    ClearLineArray();
  }
  // Every line's thread writes perLine log lines, one transfer status in ten.
  std::vector<std::thread> Start(int perLine, std::atomic<int>& running) {
    std::vector<std::thread> threads;
    // Set before the first thread starts: a thread that finished early would otherwise have its
    // decrement overwritten, and the caller's wait would not end.
    running = kLines;
    for (int l = 0; l < kLines; ++l)
      threads.emplace_back([this, l, perLine, &running] {
        TTransferStatus st;
        st.Title = "Receiving File(s)";
        st.Active = 1;
        for (int i = 0; i < perLine; ++i) {
          sinks[static_cast<size_t>(l)]->LogLine(kLogWindowOnly, 0xFFFFFF, "Line record number " + std::to_string(i));
          // With 20000 lines a thread adds 2000 statuses, their percentages running 0, 10, ... 90
          // and then from 0 again.
          if (i % 10 == 0) {
            st.PercentDone = i % 100;
            sinks[static_cast<size_t>(l)]->TransferShown(st, "Receiving  0.50");
          }
        }
        // Counted down after the last record is handed over, so zero means nothing more will come,
        // though queues may still hold records.
        --running;
      });
    return threads;
  }
  size_t Dropped() const {
    size_t n = 0;
    for (const auto& q : queues) n += q->Dropped();
    return n;
  }
};

void BM_WindowSink(benchmark::State& state) {
  App();
  const int perLine = static_cast<int>(state.range(0));
  size_t deepest = 0, dropped = 0;
  for (auto _ : state) {
    // Declared before the windows, so the windows go first, while their queues and line records
    // still exist.
    Lines lines;
    std::vector<std::unique_ptr<TNodeWinForm>> windows;
    for (int l = 1; l <= kLines; ++l)
      windows.push_back(std::make_unique<TNodeWinForm>(&LineRec(l), lines.queues[static_cast<size_t>(l - 1)].get()));
    std::atomic<int> running{0};
    std::vector<std::thread> threads = lines.Start(perLine, running);
    while (running.load() > 0) QApplication::processEvents(QEventLoop::AllEvents, 5);
    for (auto& t : threads) t.join();
    // Takes what arrived after the last run of the event loop; the joined threads can add no more.
    for (auto& w : windows) w->DrainQueue();
    for (auto& w : windows) deepest = std::max(deepest, w->DeepestQueue());
    dropped += lines.Dropped();
  }
  // Counts log lines only: 20000 x 8 = 160000 an iteration, without the 16000 transfer statuses.
  state.SetItemsProcessed(state.iterations() * perLine * kLines);
  state.counters["deepest_queue"] = static_cast<double>(deepest);
  state.counters["dropped"] = static_cast<double>(dropped);
}

void BM_HeadlessSink(benchmark::State& state) {
  const int perLine = static_cast<int>(state.range(0));
  size_t deepest = 0, dropped = 0;
  for (auto _ : state) {
    Lines lines;
    std::atomic<int> running{0};
    std::vector<std::thread> threads = lines.Start(perLine, running);
    std::vector<TStatusMsgRec> recs;
    // The vector is emptied before each queue, so its size is that one queue's batch; its storage
    // is reused.
    auto drain = [&] {
      for (auto& q : lines.queues) {
        recs.clear();
        q->Take(recs);
        deepest = std::max(deepest, recs.size());
        benchmark::DoNotOptimize(recs.data());
      }
    };
    while (running.load() > 0) {
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& t : threads) t.join();
    drain();
    // Summed over all iterations, whereas deepest keeps the largest single batch.
    dropped += lines.Dropped();
  }
  state.SetItemsProcessed(state.iterations() * perLine * kLines);
  state.counters["deepest_queue"] = static_cast<double>(deepest);
  state.counters["dropped"] = static_cast<double>(dropped);
}

// Wall time is the measure, as the records are written on other threads, whose CPU time the main
// thread's clock leaves out.
BENCHMARK(BM_WindowSink)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeadlessSink)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

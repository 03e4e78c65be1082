// Speed of the text routines on the tosser's and session code's hot paths:
// the kludge search in message texts, sorted list inserts, padding of log and
// report columns. Run: build/bin/bench_strlib
#include <benchmark/benchmark.h>

#include <string>

#include "common/llistlib.h"
#include "common/strlib.h"

namespace {

// A 64 KB echomail text whose PATH kludge sits at its end.
std::string MessageText() {
  std::string text;
  while (text.size() < 65536) text += "Some quoted text of an echomail message, line after line.\r";
  text += "\x01SEEN-BY: 280/1 2 3\r\x01PATH: 280/1\r";
  return text;
}

void BM_MemPosPathKludge(benchmark::State& state) {
  const std::string text = MessageText();
  const std::string pattern = "\x01PATH:";
  for (auto _ : state) {
    benchmark::DoNotOptimize(MemPos(text.data(), text.size(), pattern.data(), pattern.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MemPosPathKludge);

void BM_SortedStrListAdd(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TStrList* list = NewStrList();
    for (int i = 0; i < n; ++i) {
      const std::string key = "ECHO." + std::to_string((i * 7919) % n);
      StrListAdd(StrNewCopy(key), list, nullptr, StrListKeyLess, 0);
    }
    DisposeStrList(list);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_SortedStrListAdd)->Arg(100)->Arg(1000);

void BM_ReportColumns(benchmark::State& state) {
  int32_t v = 0;
  for (auto _ : state) {
    ++v;
    std::string line = StrPad("AREA.TAG", 30) + IntToStrPad(v, 7) + " " + LongToHex(static_cast<uint32_t>(v));
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_ReportColumns);

}  // namespace

// CRC throughput: the byte steps sit on the transfer protocols' path and the file CRC
// checks every TIC file, so both should run at memory-like speed.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "common/crclib.h"

// Measures how fast CRCs are worked out over bytes in memory and over an 8 MiB temporary file.
// RandomBytes seeds its generator with the constant 42, so runs of the same size checksum the same
// data. The buffers and the file are made before the timing loops, and the byte count given to the
// library turns the times into a throughput.
static std::string RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

static void BM_Crc32OfStr(benchmark::State& state) {
  std::string s = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(CrcOfStr(32, s));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32OfStr)->Arg(64)->Arg(64 * 1024);

static void BM_Crc16OfBuffer(benchmark::State& state) {
  std::string s = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Crc16OfBuffer(s.data(), s.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16OfBuffer)->Arg(1024)->Arg(64 * 1024);

static void BM_CrcOfFile32(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kzcrcbench.XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  std::string s = RandomBytes(8 << 20);
  // There is no return here: after SkipWithError the timed loop runs no iterations, and control
  // still reaches the close and the unlink.
  if (write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) state.SkipWithError("write failed");
  close(fd);
  for (auto _ : state) benchmark::DoNotOptimize(CrcOfFile32(tmpl));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
  unlink(tmpl.c_str());
}
BENCHMARK(BM_CrcOfFile32)->Unit(benchmark::kMillisecond);

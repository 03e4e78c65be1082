// ZedZap throughput: 16 MiB from our sender into lrzsz's rz and from sz into
// our receiver, beside sz into rz, each over a socketpair behind socat (ours on
// the pseudo-terminal; sz and rz talk through socat over socketpairs alone).
// Reports MB/s and the CPU seconds of our process and of the peer side (socat,
// the shell and lrzsz), and what the pseudo-terminal line carries raw.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "mailer/apcom.h"
#include "mailer/apzmodem.h"
#include "mailer/tests/peerline.h"

using namespace kztest;

namespace {

// 16 MiB; KZ_BENCH_MIB changes it.
const size_t kSize = [] {
  const char* e = std::getenv("KZ_BENCH_MIB");
  const long mib = e != nullptr ? std::atol(e) : 16;
  return static_cast<size_t>(mib > 0 ? mib : 16) << 20;
}();

double CpuSeconds(int who) {
  struct rusage ru {};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Work {
  std::string dir, peerDir, ourDir, data;
  bool Make() {
    dir = MakeTempDir("kzzbench");
    if (dir.empty()) return false;
    peerDir = dir + "/peer";
    ourDir = dir + "/ours";
    if (::mkdir(peerDir.c_str(), 0755) != 0 || ::mkdir(ourDir.c_str(), 0755) != 0) return false;
    data = TestBytes(kSize, 1);
    return true;
  }
  ~Work() { RemoveTree(dir); }
};

void Report(benchmark::State& state, double secs, double ourCpu, double peerCpu, bool ok) {
  if (!ok) {
    state.SkipWithError("the transfer failed or the file differs");
    return;
  }
  state.SetIterationTime(secs);
  state.counters["MB/s"] = static_cast<double>(kSize) / 1e6 / secs;
  state.counters["cpu_ours_s"] = ourCpu;
  state.counters["cpu_peer_s"] = peerCpu;
}

// Runs one transfer (timed) and then checks the file that arrived (not timed).
template <class F>
void Timed(benchmark::State& state, F run, const std::string& arrived, const std::string& data) {
  for (auto _ : state) {
    ::unlink(arrived.c_str());
    const double self0 = CpuSeconds(RUSAGE_SELF), child0 = CpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = run();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double ours = CpuSeconds(RUSAGE_SELF) - self0, peer = CpuSeconds(RUSAGE_CHILDREN) - child0;
    ok = ok && ReadFileBytes(arrived) == data;
    Report(state, secs, ours, peer, ok);
  }
}

void BM_OursToRz(benchmark::State& state) {
  Work w;
  if (!w.Make()) return state.SkipWithError("no work directory");
  WriteFileBytes(w.ourDir + "/big.bin", w.data);
  Timed(state, [&] {
    TPeerLine peer;
    TPortRec* port = nullptr;
    if (!peer.Start(w.peerDir, "rz -q") || !peer.Open(port)) return false;
    TZmodemRec z;
    CreateZmodem(z, port, apZmodem8K);
    UseBigBlocks(z, true);
    SetHandshakeLimits(z, 182, 5);
    SetFinishWait(z, 182, 3);
    bool given = false;
    const std::string src = w.ourDir + "/big.bin";
    SetNextFileHook(z, [&](TProtocolRec&, std::string& name) {
      if (given) return false;
      given = true;
      name = src;
      return true;
    });
    ZmodemTransmit(z);
    state.counters["errors"] = z.TotalErrors;
    const bool ok = ProtoStatus(z) == 0 && peer.PeerResult(30000) == 0;
    ClosePort(port);
    peer.WaitEnd(5000);
    peer.Close();
    return ok;
  }, w.peerDir + "/big.bin", w.data);
}

void BM_SzToOurs(benchmark::State& state) {
  Work w;
  if (!w.Make()) return state.SkipWithError("no work directory");
  WriteFileBytes(w.peerDir + "/big.bin", w.data);
  Timed(state, [&] {
    TPeerLine peer;
    TPortRec* port = nullptr;
    if (!peer.Start(w.peerDir, "sz -q -8 big.bin") || !peer.Open(port)) return false;
    TZmodemRec z;
    CreateZmodem(z, port, apZmodem8K);
    UseBigBlocks(z, true);
    SetReceiveDir(z, w.ourDir);
    SetHandshakeLimits(z, 182, 5);
    SetFinishWait(z, 36, 2);
    ZmodemReceive(z);
    state.counters["errors"] = z.TotalErrors;
    const bool ok = ProtoStatus(z) == 0 && peer.PeerResult(30000) == 0;
    ClosePort(port);
    peer.WaitEnd(5000);
    peer.Close();
    return ok;
  }, w.ourDir + "/BIG.BIN", w.data);
}

void BM_SzToRz(benchmark::State& state) {
  Work w;
  if (!w.Make()) return state.SkipWithError("no work directory");
  WriteFileBytes(w.peerDir + "/big.bin", w.data);
  Timed(state, [&] {
    TSocat socat;
    if (!socat.Start("SYSTEM:cd " + w.peerDir + " && sz -q -8 big.bin", "SYSTEM:cd " + w.ourDir + " && rz -q", {}))
      return false;
    const bool ended = socat.Wait(60000);
    return ended;
  }, w.ourDir + "/big.bin", w.data);
}

// What the line itself carries: the same bytes written raw through the port
// layer into the pseudo-terminal and socat to "cat", no protocol.
void BM_RawPtyLine(benchmark::State& state) {
  Work w;
  if (!w.Make()) return state.SkipWithError("no work directory");
  Timed(state, [&] {
    TPeerLine peer;
    TPortRec* port = nullptr;
    if (!peer.Start(w.peerDir, "head -c " + std::to_string(kSize) + " > raw.bin") || !peer.Open(port)) return false;
    bool ok = true;
    for (size_t off = 0; off < kSize && ok; off += 32768) {
      uint16_t written = 0;
      PortSendBlock(port, w.data.data() + off, 32768, written);
      ok = written == 32768;
    }
    ok = ok && peer.PeerResult(30000) == 0;
    ClosePort(port);
    peer.WaitEnd(5000);
    peer.Close();
    return ok;
  }, w.peerDir + "/raw.bin", w.data);
}

BENCHMARK(BM_OursToRz)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SzToOurs)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SzToRz)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPtyLine)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

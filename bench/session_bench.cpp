// One whole EMSI/ZedZap session that moves 16 MiB each way: our calling end
// (CallSession, on the pseudo-terminal of socat) against ifcico answering on
// socat's other side, beside ifcico calling ifcico through socat on loopback
// TCP. Reports seconds and MB/s (both directions together) for each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bench/benchtemp.h"
#include "bench/ifcicoline.h"
#include "bench/paired.h"
#include "mailer/apcom.h"
#include "mailer/apterm.h"
#include "mailer/callemsi.h"
#include "mailer/comlib.h"
#include "mailer/emsifunc.h"
#include "mailer/linerec.h"
#include "mailer/tests/ifcicopeer.h"
#include "mailer/tests/peerline.h"
#include "mailer/tests/sessdouble.h"

namespace fs = std::filesystem;
using namespace ifcicotest;

namespace {

// 16 MiB; KZ_BENCH_MIB changes it.
const size_t kSize = paired::EnvCount("KZ_BENCH_MIB", 16) << 20;

// Hands one session's time to the library, or an error in place of a speed when the session
// failed, so a broken transfer never shows up as a fast one.
void Report(benchmark::State& state, double secs, bool ok) {
  if (!ok) {
    state.SkipWithError("the session failed or a file differs");
    return;
  }
  state.SetIterationTime(secs);
  state.counters["seconds"] = secs;
  // Twice kSize because a file of that size goes each way. MB here is 10^6 bytes: at 16 MiB that
  // is 33.55 MB, so a session of 10 seconds shows 3.36 MB/s.
  state.counters["MB/s"] = 2.0 * static_cast<double>(kSize) / 1e6 / secs;
}

// ifcico's hold mail for a node: one file by an attach list of that flavour.
void HoldFile(const std::string& outbound, const std::string& hexName, const std::string& file) {
  fs::create_directories(outbound);
  // The list's name is the net and node of the receiver, four hex digits each: 011815b3 is 0x0118
  // = 280 and 0x15b3 = 5555, the node 280/5555. Its single line is the path of the file to send.
  kztest::WriteFileBytes(outbound + "/" + hexName + ".hlo", file + "\n");
}

void BM_OursCallsIfcico(benchmark::State& state) {
  if (!PeerInstalled()) return state.SkipWithError("ifcico or socat missing");
  InstallTermiosPortDriver();
  for (auto _ : state) {
    const std::string dir = BenchTracked(kztest::MakeTempDir("kzsessbench"));
    for (const char* d : {"/work", "/in"}) fs::create_directories(dir + d);
    // Each direction has its own contents, kept in memory to compare with what arrives at the
    // other end.
    const std::string up = kztest::TestBytes(kSize, 1), down = kztest::TestBytes(kSize, 2);
    kztest::WriteFileBytes(dir + "/up.bin", up);
    IfcicoPeer peer(dir + "/peer");
    IfcicoSettings s;
    s.PasswordForUs = "SECRET";
    std::string why;
    if (!peer.Configure(s, why)) return state.SkipWithError(why.c_str());
    kztest::WriteFileBytes(peer.Public() + "/down.bin", down);
    // The outbound's suffix is the zone in hex, so .002 with this name holds the file for
    // 2:280/5555. Held mail waits for that node to call, which is what our side does here.
    HoldFile(peer.Outbound() + ".002", "011815b3", peer.Public() + "/down.bin");
    // The answering side must be up first, since the port opened below is the link it provides.
    if (!peer.StartAnswering({"-r0"}, why)) return state.SkipWithError(why.c_str());

    auto line = std::make_unique<TNodeRec>();
    LineLog log;
    FakeDirectory dirs;
    RecordingHandOver handOver;
    handOver.ToSend = {dir + "/up.bin"};
    TNodeRec& l = *line;
    PrepareCallToIfcico(l, dir, log, dirs, handOver);
    TPortRec* port = nullptr;
    if (OpenComPort(port, peer.Link(), 38400, 16384, 16384, 0) != 0) return state.SkipWithError("no pty");
    l.Port = port;
    // The clock covers CallSession alone; making the files, starting the peer and opening the port
    // are left out.
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t r = CallSession(l);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The record lets go of the port before it is closed, so it is not left with a pointer to a
    // closed port.
    l.Port = nullptr;
    ClosePort(port);
    // The peer is stopped before its inbound folder is read, so the comparison does not run beside
    // a process still at work there.
    peer.Stop();
    const std::string got = FindNoCase(peer.Inbound(), "up.bin");
    // A good return code is not enough: both files must match byte for byte. Ours is looked up as
    // DOWN.BIN, in capitals, while the peer's copy is found whatever its letter case.
    const bool ok = r == 1 && kztest::ReadFileBytes(dir + "/in/DOWN.BIN") == down && kztest::ReadFileBytes(got) == up;
    Report(state, secs, ok);
    kztest::RemoveTree(dir);
  }
}

// The yardstick for the run above: the same sizes and contents each way, with ifcico at both ends.
// The called side holds down.bin and the caller brings up.bin, so one call moves both.
void BM_IfcicoCallsIfcico(benchmark::State& state) {
  if (!PeerInstalled()) return state.SkipWithError("ifcico or socat missing");
  for (auto _ : state) {
    const std::string dir = BenchTracked(kztest::MakeTempDir("kzsessbench"));
    const std::string up = kztest::TestBytes(kSize, 1), down = kztest::TestBytes(kSize, 2);
    // The called ifcico (1:153/7715) answers behind socat on a loopback port.
    IfcicoPeer called(dir + "/called");
    IfcicoSettings cs;
    cs.PasswordForUs = "SECRET";
    std::string why;
    if (!called.Configure(cs, why)) return state.SkipWithError(why.c_str());
    kztest::WriteFileBytes(called.Public() + "/down.bin", down);
    HoldFile(called.Outbound() + ".002", "011815b3", called.Public() + "/down.bin");
    // The calling ifcico (2:280/5555) sends up.bin.
    IfcicoPeer caller(dir + "/caller");
    IfcicoSettings ks;
    // Address is the configured ifcico's own and OurAddress that of the other end, so the caller
    // names itself 2:280/5555 and the called system 1:153/7715.
    ks.Address = "2:280/5555";
    ks.OurAddress = "1:153/7715";
    ks.PasswordForUs = "SECRET";
    ks.Name = "Tarnhaven";
    if (!caller.Configure(ks, why)) return state.SkipWithError(why.c_str());
    kztest::WriteFileBytes(caller.Public() + "/up.bin", up);
    fs::create_directories(caller.Outbound() + ".001");
    // The caller's list is named after the called node: 0x0099 = 153 and 0x1e23 = 7715, in the
    // outbound for zone 1.
    kztest::WriteFileBytes(caller.Outbound() + ".001/00991e23.flo", caller.Public() + "/up.bin\n");
    // Port 0 lets the system choose a free port, so runs do not collide on a fixed one. Without
    // socat's fork option the listener takes one connection, runs ifcico on it and then ends.
    pid_t server = Spawn({kSocat, "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr",
                          std::string("EXEC:") + kIfcico + " -I " + called.Config() + " -r0"},
                         dir + "/server.err");
    const int port = WaitListeningPort(server);
    if (port <= 0) return state.SkipWithError(("socat did not listen: " + ReadAll(dir + "/server.err")).c_str());
    // Unlike the run above, this time includes starting the calling ifcico, its TCP connect and
    // its exit, as well as the start of the answering ifcico, which socat launches on connection.
    const auto t0 = std::chrono::steady_clock::now();
    pid_t client = Spawn({kIfcico, "-I", caller.Config(), "-a", "127.0.0.1:" + std::to_string(port),
                          IfcicoPeer::NodeDomain("1:153/7715")},
                         dir + "/client.err");
    const int rc = WaitChild(client, std::chrono::seconds(600));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Outside the measured time, the answering side gets up to ten seconds to finish before its
    // inbound is compared.
    WaitChild(server, std::chrono::seconds(10));
    const bool ok = rc == 0 && kztest::ReadFileBytes(FindNoCase(called.Inbound(), "up.bin")) == up &&
                    kztest::ReadFileBytes(FindNoCase(caller.Inbound(), "down.bin")) == down;
    Report(state, secs, ok);
    kztest::RemoveTree(dir);
  }
}

}  // namespace

// Manual time makes the library use the seconds passed to SetIterationTime, so the set-up and the
// file comparison inside the loop do not count.
BENCHMARK(BM_OursCallsIfcico)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IfcicoCallsIfcico)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

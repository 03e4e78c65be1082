// Messages per second that kzmail's tosser (its console and log lines, echo
// lookups in the echo base with their cache, the pre-toss copy of every
// echomail message) tosses into a host server stand-in in this process
// (loopback RPC), for one large packet and for many small ones.
// items_per_second is the figure; host_calls_per_msg counts the host calls the
// tosser made per message (name lookup, conference description, add). The
// console goes to /dev/null, KZMAIL.LOG to the benchmark's directory.
//
// Sizes: KZ_TOSS_BENCH_MSGS (default 10000 messages in one packet) and
// KZ_TOSS_BENCH_PKTS (default 1000 packets of one message).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/benchhost.h"
#include "common/cfglib.h"
#include "common/isam/btinit.h"
#include "common/qoapi.h"
#include "console/kzmail/mailprocs.h"
#include "console/kzmail/mailrun.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "engine/tosspkt.h"
#include "ftn/pktlib.h"
#include "hostclient/qosrv.h"
#include "hostserver/hostserver.h"
#include "platform/registry.h"

namespace fs = std::filesystem;

namespace {

const std::string& g_dir = benchhost::Dir();
uint64_t g_serial = 0;

int EnvInt(const char* name, int def) {
  const char* v = getenv(name);
  return v && *v ? std::max(1, atoi(v)) : def;
}

bool StartOnce() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    const std::string error = benchhost::Start(
        "kztossbench", R"("users": [{"id": 1, "name": "Sys Op", "password": "x", "security": "Sysop"}],
        "conferences": [{"number": 0, "name": "Netmail", "mail_type": 3},
                        {"number": 1, "name": "Bench Echo", "mail_type": 1}])");
    if (!error.empty()) std::fprintf(stderr, "toss_bench: %s\n", error.c_str());
    ok = error.empty() && BrakkenServerCreateContext() && LoginSystem();
    for (const char* d : {"SYSTEM", "ECHOIN", "BAD", "UNSECURE", "WORK", "PRETOSS"})
      fs::create_directories(g_dir + "/" + d);
    ok = ok && SetSystemDir(g_dir + "/SYSTEM/");
    // kzmail's databases: the node book and the echo base with the bench's echo.
    if (ok && !BtInitStart()) {
      std::fprintf(stderr, "toss_bench: the database engine did not start (%d)\n", int(BtInitError));
      ok = false;
    }
    if (ok) {
      TMailEchoBase echoes(g_dir + "/SYSTEM/");
      TMailEchoRec e{};
      e.Tag = "BENCH.ECHO";
      e.Conference = 1;
      e.DupeChecks = 2;
      int32_t ref = 0;
      ok = echoes.IsOpen && echoes.AddEcho(ref, e) > 0;
      if (!ok) std::fprintf(stderr, "toss_bench: the echo base could not be made\n");
    }
    // KZMAIL.LOG goes to the benchmark's directory.
    ok = ok && ::chdir(g_dir.c_str()) == 0;
  });
  return ok;
}

TKZConfig Config() {
  TKZConfig cfg{};
  SetConfigPath(cfg.EchoInPath, g_dir + "/ECHOIN/", "echo inbound");
  SetConfigPath(cfg.BadMailPath, g_dir + "/BAD/", "bad mail");
  SetConfigPath(cfg.UnSecurePath, g_dir + "/UNSECURE/", "unsecure");
  SetConfigPath(cfg.WorkPath, g_dir + "/WORK/", "work");
  cfg.MainAddr = StrToFullAddr("2:5020/1");
  cfg.NetmailConference = 0;
  cfg.MaxDupes = 60000;
  cfg.DupeSwitches = 2;
  SetConfigPath(cfg.PreTossPath, g_dir + "/PRETOSS/", "pre-toss");
  return cfg;
}

// A packet of N echomail messages of about 1,500 bytes, each unique.
void WriteBenchPacket(const std::string& path, int n) {
  TPktHeader hdr{};
  MakePktHeader(TFtnAddr{2, 5020, 1, 0}, TFtnAddr{2, 5020, 9, 0}, hdr);
  plat::File f;
  std::string name = path;
  if (OpenPktAppend("", f, name) != 2) return;
  std::string out(reinterpret_cast<const char*>(&hdr), sizeof hdr);
  std::string text(1500, 'x');
  for (size_t i = 60; i < text.size(); i += 61) text[i] = '\r';
  for (int i = 0; i < n; ++i) {
    TPktMsgRec r;
    ClearPktMsgRec(r);
    r.PktHdr = r.OrigPktHdr = hdr;
    r.MsgOrigAddr = TFtnAddr{2, 5020, 9, 0};
    r.MsgDestAddr = TFtnAddr{2, 5020, 1, 0};
    r.MsgHdr = TPackedMsgHeader{2, 9, 1, 5020, 5020, 0, 0};
    std::memcpy(r.DateTime, "01 Mar 26  10:00:00", 19);
    r.ToName = "All";
    r.FromName = "Bench Writer";
    r.Subject = "Bench message " + std::to_string(++g_serial);
    r.TextBuf = text.data();
    r.TextLen = static_cast<int32_t>(text.size());
    r.EchoTag = "BENCH.ECHO";
    r.AddSeenBy = r.AddPath = true;
    r.PktOrig.address = r.MsgOrigAddr;
    r.PktDest.address = r.MsgDestAddr;
    out += BuildPackedMsg(r);
  }
  out += std::string(2, '\0');
  f.Write(out.data(), out.size());
  ClosePktFile(f);
}

// Standard output to /dev/null for a scope: the tosser's console lines are
// written as they are for an operator, without filling the benchmark's output.
struct TQuietConsole {
  int saved = -1;
  TQuietConsole() {
    std::fflush(stdout);
    saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::close(null);
    }
  }
  ~TQuietConsole() {
    std::fflush(stdout);
    if (saved >= 0) {
      ::dup2(saved, 1);
      ::close(saved);
    }
  }
};

void RunToss(benchmark::State& state, int packets, int perPacket) {
  if (!StartOnce()) {
    state.SkipWithError("no host server or databases");
    return;
  }
  TNBBase nodes(g_dir + "/SYSTEM/");
  TMailEchoBase echoes(g_dir + "/SYSTEM/");
  if (!nodes.IsOpen || !echoes.IsOpen) {
    state.SkipWithError("the databases did not open");
    return;
  }
  TMailRun run;
  run.SysDir = g_dir + "/SYSTEM/";
  run.Cfg = Config();
  run.NodeBook = &nodes;
  run.EchoBase = &echoes;
  uint64_t calls = 0, msgs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int p = 0; p < packets; ++p) {
      char name[32];
      std::snprintf(name, sizeof name, "%08X.PKT", p);
      WriteBenchPacket(g_dir + "/ECHOIN/" + name, perPacket);
    }
    // As kzmail TOSS reads packets: through the sliding buffer.
    TmyTossPacket t(run);
    t.PktBufSize = kPktSlideBufSize;
    t.MsgBufSize = 64 * 1024;
    state.ResumeTiming();
    {
      TQuietConsole quiet;
      t.TossPktDir(g_dir + "/ECHOIN/", "*.PKT", true);
    }
    state.PauseTiming();
    if (t.Stats.EchoCount != packets * perPacket) state.SkipWithError("not every message was posted");
    calls += t.HostCalls;
    msgs += uint64_t(t.Stats.EchoCount);
    t.Destroy();
    fs::remove_all(g_dir + "/PRETOSS");
    fs::create_directories(g_dir + "/PRETOSS");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(msgs));
  state.counters["host_calls_per_msg"] = msgs ? double(calls) / double(msgs) : 0;
}

void BM_TossOneLargePacket(benchmark::State& state) { RunToss(state, 1, EnvInt("KZ_TOSS_BENCH_MSGS", 10000)); }
void BM_TossManySmallPackets(benchmark::State& state) { RunToss(state, EnvInt("KZ_TOSS_BENCH_PKTS", 1000), 1); }

BENCHMARK(BM_TossOneLargePacket)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TossManySmallPackets)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

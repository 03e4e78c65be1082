// Messages per second that TTossPacket tosses into a host server stand-in in
// this process (loopback RPC), for one large packet and for many small ones.
// items_per_second is the figure; host_calls_per_msg counts the host calls the
// tosser made per message (name lookup, conference description, add).
//
// Sizes: KZ_TOSS_BENCH_MSGS (default 10000 messages in one packet) and
// KZ_TOSS_BENCH_PKTS (default 1000 packets of one message).
#include <benchmark/benchmark.h>
#include <stdlib.h>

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
#include "common/qoapi.h"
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
    for (const char* d : {"SYSTEM", "ECHOIN", "BAD", "UNSECURE", "WORK"}) fs::create_directories(g_dir + "/" + d);
    ok = ok && SetSystemDir(g_dir + "/SYSTEM/");
  });
  return ok;
}

class BenchToss : public TTossPacket {
 public:
  using TTossPacket::TTossPacket;
  void WriteLog(const std::string&) override {}
  bool FindEcho(const std::string& tag, TMailEchoRec& rec) override {
    std::memset(static_cast<void*>(&rec), 0, sizeof rec);
    rec.Conference = 1;
    rec.Tag = tag;
    rec.DupeChecks = 2;
    return true;
  }
};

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

void RunToss(benchmark::State& state, int packets, int perPacket) {
  if (!StartOnce()) {
    state.SkipWithError("no host server");
    return;
  }
  uint64_t calls = 0, msgs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int p = 0; p < packets; ++p) {
      char name[32];
      std::snprintf(name, sizeof name, "%08X.PKT", p);
      WriteBenchPacket(g_dir + "/ECHOIN/" + name, perPacket);
    }
    BenchToss t(g_dir + "/SYSTEM/", Config());
    state.ResumeTiming();
    t.TossPktDir(g_dir + "/ECHOIN/", "*.PKT", true);
    state.PauseTiming();
    if (t.Stats.EchoCount != packets * perPacket) state.SkipWithError("not every message was posted");
    calls += t.HostCalls;
    msgs += uint64_t(t.Stats.EchoCount);
    t.Destroy();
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

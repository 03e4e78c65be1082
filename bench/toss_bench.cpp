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

#include "common/cfglib.h"
#include "common/qoapi.h"
#include "engine/tosspkt.h"
#include "ftn/pktlib.h"
#include "hostclient/qosrv.h"
#include "hostserver/hostserver.h"
#include "platform/registry.h"

namespace fs = std::filesystem;

namespace {

std::string g_dir;
std::unique_ptr<qohost::HostServer> g_server;
uint64_t g_serial = 0;

void RemoveData() {
  if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
  if (g_server) g_server->Stop();
  g_server.reset();
  if (!g_dir.empty()) fs::remove_all(g_dir);
}

int EnvInt(const char* name, int def) {
  const char* v = getenv(name);
  return v && *v ? std::max(1, atoi(v)) : def;
}

bool StartOnce() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    char tmpl[] = "/tmp/kztossbench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    g_dir = tmpl;
    std::atexit(RemoveData);
    setenv("KZ_REGISTRY_DIR", (g_dir + "/reg").c_str(), 1);
    setenv("KZ_RPC_DIR", (g_dir + "/rpc").c_str(), 1);
    plat::HKEY k;
    if (plat::RegCreateKey(plat::HKEY_CURRENT_USER, "Software\\QDL\\Brakken", &k) != 0) return;
    plat::RegSetString(k, "SystemPassword", "bench-secret");
    plat::RegCloseKey(k);
    std::ofstream(g_dir + "/secret.txt") << "bench-secret\n";
    std::ofstream(g_dir + "/seed.json") << R"({"system": {"secret_file": "secret.txt"},
        "users": [{"id": 1, "name": "Sys Op", "password": "x", "security": "Sysop"}],
        "conferences": [{"number": 0, "name": "Netmail", "mail_type": 3},
                        {"number": 1, "name": "Bench Echo", "mail_type": 1}]})";
    qohost::Options o;
    o.dataDir = g_dir + "/data";
    o.seedFile = g_dir + "/seed.json";
    o.port = 0;
    o.discoveryPort = -1;
    o.localEndpoint = "";
    g_server = std::make_unique<qohost::HostServer>(o);
    std::string error;
    if (!g_server->Start(error)) {
      std::fprintf(stderr, "toss_bench: %s\n", error.c_str());
      return;
    }
    const std::string binding = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(g_server->TcpPort()) + "]";
    ok = QosrvConnectBinding(nullptr, binding.c_str()) == 1 && BrakkenServerCreateContext() && LoginSystem();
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

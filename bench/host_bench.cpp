// AddMessage calls per second through libqosrv.so to a host server stand-in
// on loopback, on 1 and 8 threads (each thread its own context, as the
// tosser's threads have). items_per_second is the figure.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "hostclient/qosrv.h"
#include "hostserver/hostserver.h"
#include "platform/lasterror.h"
#include "platform/registry.h"

namespace {

std::string g_dir;
std::unique_ptr<qohost::HostServer> g_server;
std::atomic<uint64_t> g_serial{0};

void RemoveData() {
  if (g_server) g_server->Stop();
  g_server.reset();
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
}

// One seeded server for the whole run, and the client connected to it.
bool StartOnce(benchmark::State& state) {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [&] {
    char tmpl[] = "/tmp/kzhostbench.XXXXXX";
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
    std::ofstream(g_dir + "/seed.json")
        << R"({"system": {"secret_file": "secret.txt"},
               "conferences": [{"number": 0, "name": "Bench", "attachments": true}]})";
    qohost::Options o;
    o.dataDir = g_dir + "/data";
    o.seedFile = g_dir + "/seed.json";
    o.port = 0;
    o.discoveryPort = -1;
    o.localEndpoint = "";
    g_server = std::make_unique<qohost::HostServer>(o);
    std::string error;
    if (!g_server->Start(error)) {
      std::fprintf(stderr, "host_bench: %s\n", error.c_str());
      return;
    }
    std::string binding = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(g_server->TcpPort()) + "]";
    ok = QosrvConnectBinding(nullptr, binding.c_str()) == 1;
  });
  if (!ok) state.SkipWithError("no host server");
  return ok;
}

void BM_AddMessage(benchmark::State& state) {
  if (!StartOnce(state)) return;
  if (!BrakkenServerCreateContext() || !LoginSystem()) {
    state.SkipWithError("no context or login");
    return;
  }
  const std::string text(1500, 'x');  // a typical echomail text
  TMsgHeader base{};
  std::strcpy(base.From.Name, "Bench Writer");
  std::strcpy(base.To.Name, "All");
  std::strcpy(base.Network, "KZTOSS");
  for (auto _ : state) {
    TMsgHeader h = base;
    uint64_t n = ++g_serial;
    std::snprintf(h.Subject, sizeof h.Subject, "Bench message %llu", static_cast<unsigned long long>(n));
    h.MessageTime = 133000000000000000ull + n;
    if (!AddMessage(&h, text.c_str())) {
      state.SkipWithError("AddMessage failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  BrakkenServerDeleteContext();
}
BENCHMARK(BM_AddMessage)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

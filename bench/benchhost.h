// The host server of the benchmarks that talk to a host: one per run, in this
// process, in a fresh directory that also holds the registry and the local
// endpoints, with this process's client connected to it; removed at exit.
#pragma once
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/benchtemp.h"
#include "hostclient/qosrv.h"
#include "hostserver/hostserver.h"
#include "platform/registry.h"

namespace benchhost {

inline std::string& Dir() {
  static std::string dir;
  return dir;
}

inline std::unique_ptr<qohost::HostServer>& Server() {
  static std::unique_ptr<qohost::HostServer> server;
  return server;
}

inline void Remove() {
  if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
  if (Server()) Server()->Stop();
  Server().reset();
  if (!Dir().empty()) std::filesystem::remove_all(Dir());
}

// Starts the host in /tmp/NAME.XXXXXX seeded with the system secret and
// SEEDMEMBERS (the JSON members that follow "system", without a leading comma),
// and connects the client. Empty when it runs, else what failed.
inline std::string Start(const std::string& name, const std::string& seedMembers) {
  std::string tmpl = "/tmp/" + name + ".XXXXXX";
  if (!BenchMkdtemp(tmpl.data())) return "no temporary directory";
  Dir() = tmpl;
  // Both statics exist before Remove is registered, so they outlive it at exit.
  Server().reset();
  std::atexit(Remove);
  setenv("KZ_REGISTRY_DIR", (Dir() + "/reg").c_str(), 1);
  setenv("KZ_RPC_DIR", (Dir() + "/rpc").c_str(), 1);
  plat::HKEY k;
  if (plat::RegCreateKey(plat::HKEY_CURRENT_USER, "Software\\QDL\\Brakken", &k) != 0) return "no registry";
  plat::RegSetString(k, "SystemPassword", "bench-secret");
  plat::RegCloseKey(k);
  std::ofstream(Dir() + "/secret.txt") << "bench-secret\n";
  std::ofstream(Dir() + "/seed.json") << R"({"system": {"secret_file": "secret.txt"}, )" << seedMembers << "}";
  qohost::KeepFreedMemory();  // as the server program does
  qohost::Options o;
  o.dataDir = Dir() + "/data";
  o.seedFile = Dir() + "/seed.json";
  o.port = 0;
  o.discoveryPort = -1;
  o.localEndpoint = "";
  Server() = std::make_unique<qohost::HostServer>(o);
  std::string error;
  if (!Server()->Start(error)) return error;
  const std::string binding = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(Server()->TcpPort()) + "]";
  if (QosrvConnectBinding(nullptr, binding.c_str()) != 1) return "no connection to the host";
  return {};
}

// The calls this process has made to the host, of every procedure (the client's counter).
inline uint64_t AllCalls() {
  uint64_t calls = 0;
  for (int op = 0; op < 256; ++op) calls += QosrvCallCount(op);
  return calls;
}

}  // namespace benchhost

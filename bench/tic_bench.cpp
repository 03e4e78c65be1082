// TICs per second through the kztic program: 1,000 received TICs with small
// files (KZ_TIC_BENCH_TICS) in an installation made by kzinit, each stored in a
// host file area and forwarded to two downlinks, processed by one `kztic TICS`
// against a host server in this process. host_calls_per_tic counts the
// procedure calls the host received per TIC.
//
// The CRC-32 of a 256 MiB hatched file (KZ_TIC_BENCH_MIB) is what a hatch
// without CRC costs; zlib's crc32 over the same file is the peer, and
// ratio_ours_to_zlib is our speed over its speed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/benchtemp.h"
#include "common/cfglib.h"
#include "common/crclib.h"
#include "common/strlib.h"
#include "hostserver/hostserver.h"
#include "platform/registry.h"

namespace fs = std::filesystem;

namespace {

// An unset or empty variable gives def; anything else is raised to at least 1, so "0" or text
// without a leading number gives 1.
int EnvInt(const char* name, int def) {
  const char* v = getenv(name);
  return v && *v ? std::max(1, atoi(v)) : def;
}

// The folder of the running executable, with a closing slash so that a program name can be
// appended; kzinit, kzdbtool and kztic are run from there.
std::string BinDir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string() + "/";
}

// The temporary stream closes at the end of the statement, so the text is written out before
// another program is started to read it.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The host, the installation and its databases, made once per run.
struct Setup {
  std::string dir, root, env;
  std::unique_ptr<qohost::HostServer> server;
  // Empty means the setup succeeded. The constructor returns at the first failure with the reason
  // here, and the benchmark tests it before using any other field.
  std::string error;

  Setup() {
    std::string tmpl = "/tmp/kzticbench.XXXXXX";
    if (!BenchMkdtemp(tmpl.data())) {
      error = "no temporary directory";
      return;
    }
    dir = tmpl;
    root = dir + "/kz";
    // Set before the first registry call and the host's start; programs started by Run inherit
    // both variables.
    setenv("KZ_REGISTRY_DIR", (dir + "/reg").c_str(), 1);
    setenv("KZ_RPC_DIR", (dir + "/rpc").c_str(), 1);
    plat::HKEY k;
    if (plat::RegCreateKey(plat::HKEY_CURRENT_USER, "Software\\QDL\\Brakken", &k) != 0) {
      error = "no registry";
      return;
    }
    // The same string goes into secret.txt, which the seed names as secret_file; change the two
    // together.
    plat::RegSetString(k, "SystemPassword", "bench-secret");
    plat::RegSetString(k, "UpdWaitSecs", "1");
    plat::RegCloseKey(k);
    WriteFile(dir + "/secret.txt", "bench-secret\n");
    WriteFile(dir + "/seed.json", R"({"system": {"name": "Bench", "sysop": "Sys Op", "secret_file": "secret.txt"},
      "users": [{"id": 1, "name": "Sys Op", "password": "x", "security": "Sysop"}],
      "conference_groups": [{"number": 0, "name": "Main"}],
      "conferences": [{"number": 0, "name": "Netmail", "mail_type": 3, "group": 0}],
      "file_groups": [{"number": 0, "name": "Files"}],
      "file_areas": [{"number": 0, "name": "Bench", "dir": "areas/bench", "group": 0}]})");
    qohost::Options o;
    o.dataDir = dir + "/data";
    o.seedFile = dir + "/seed.json";
    o.port = 0;
    o.discoveryPort = 0;
    o.name = "kzticbench";
    o.localEndpoint = "";
    server = std::make_unique<qohost::HostServer>(o);
    if (!server->Start(error)) return;
    fs::create_directories(dir + "/data/files/areas/bench");
    // Built after Start because the discovery port was given as 0 and is asked of the running
    // server; Run puts these assignments before each command.
    env = "BrakkenServer=kzticbench BrakkenServerIP=127.0.0.1 KZ_DISCOVERY_PORT=" +
          std::to_string(server->DiscoveryPort());
    if (!Run(BinDir() + "kzinit " + root)) return;
    const std::string db = BinDir() + "kzdbtool --dir " + root + "/SYSTEM ";
    // Node 77 is the sender named in the TICs; 8 and 9 are the downlinks. The nodes and the echo
    // are added before the links that refer to them.
    for (const std::string& args :
         {std::string("nodes add 2:250/77 tic-pwd=UPPW"), std::string("nodes add 2:250/8 tic-pwd=EIGHT"),
          std::string("nodes add 2:250/9 tic-pwd=NINE"), std::string("--file echoes add BENCH area=0 net=FIDONET"),
          std::string("--file links add 2:250/8 BENCH"), std::string("--file links add 2:250/9 BENCH")})
      if (!Run(db + args)) return;
    const std::string cfgFile = root + "/SYSTEM/KZCFG.STD";
    // The record is changed and saved first, then loaded into a second one, from which the TIC
    // paths are taken.
    TKZConfig c{};
    if (!ReadConfigRec(cfgFile, c, &error)) return;
    c.MainAddr.address = TFtnAddr{2, 250, 1, 0};
    c.TicCheckDupes = 1;
    c.TicMaxDupes = 20000;
    if (!WriteConfigFile(cfgFile, c, &error)) return;
    TKZConfig expanded{};
    if (!LoadConfig(cfgFile, expanded, &error)) return;
    ticIn = AddBackSlash(expanded.TicsInPath.view());
    ticOut = AddBackSlash(expanded.TicsOutPath.view());
  }
  ~Setup() {
    // The host stops before its data folder is removed. The error_code form keeps a failed removal
    // from throwing out of the destructor.
    if (server) server->Stop();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  bool Run(const std::string& cmd) {
    // When kzinit runs, root need not exist yet, so the shell falls back to dir. The status tested
    // is that of the last command, not of cd; its output is discarded, so error holds only the
    // command.
    const std::string line = "cd " + root + " 2>/dev/null || cd " + dir + "; env " + env + " " + cmd + " >/dev/null 2>&1";
    if (std::system(line.c_str()) == 0) return true;
    error = "failed: " + cmd;
    return false;
  }
  std::string ticIn, ticOut;
};

Setup& TheSetup() {
  // Built on the first call and kept until exit; a failed setup is not tried again.
  static Setup s;
  return s;
}

// Never reset, so file names and contents stay unique across batches while the duplicate check is
// on.
uint64_t g_serial = 0;

void BM_TicsThroughKztic(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const int tics = EnvInt("KZ_TIC_BENCH_TICS", 1000);
  uint64_t calls = 0, done = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < tics; ++i) {
      const std::string name = "F" + std::to_string(++g_serial) + ".TXT";
      const std::string body = "small file " + std::to_string(g_serial) + "\n";
      WriteFile(s.ticIn + name, body);
      // For serial 1 this is T1.TIC describing F1.TXT. The Crc line carries the complement of what
      // CrcOfStr returns, and Pw must match the tic-pwd set for node 77.
      WriteFile(s.ticIn + "T" + std::to_string(g_serial) + ".TIC",
                "Area BENCH\r\nOrigin 2:250/77\r\nFrom 2:250/77\r\nFile " + name + "\r\nDesc Bench file\r\nCrc " +
                    LongToHex(~CrcOfStr(32, body)) + "\r\nPw UPPW\r\n");
    }
    // The server's count is cumulative, so the difference around the run gives this batch's calls:
    // 5000 before and 9000 after add 4000.
    const uint64_t before = s.server->RequestsServed();
    state.ResumeTiming();
    if (!s.Run(BinDir() + "kztic TICS /Q")) state.SkipWithError(s.error.c_str());
    state.PauseTiming();
    calls += s.server->RequestsServed() - before;
    done += uint64_t(tics);
    // A TIC still in the inbound was not processed, and the rate would count work that was not
    // done.
    size_t left = 0;
    for (const auto& e : fs::directory_iterator(s.ticIn))
      if (e.path().extension() == ".TIC") ++left;
    if (left != 0) state.SkipWithError("TICs were left in the inbound");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(s.ticOut, ec)) fs::remove(e.path(), ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(done));
  state.counters["host_calls_per_tic"] = done ? double(calls) / double(done) : 0;
}
// One iteration is a whole batch. Real time is used because the work is done in a child process,
// whose CPU time is not this thread's.
BENCHMARK(BM_TicsThroughKztic)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The hatched file, written once.
const std::string& BigFile() {
  static std::string path;
  static std::once_flag once;
  std::call_once(once, [] {
    path = "/tmp/kzticbench-crc." + std::to_string(getpid());
    std::ofstream f(path, std::ios::binary);
    // The fixed seed gives the same bytes in each run.
    std::mt19937_64 rng(7);
    // 2^17 values of 8 bytes make 1 MiB, so the loop below writes exactly mib MiB.
    std::vector<uint64_t> block(1 << 17);
    const int mib = EnvInt("KZ_TIC_BENCH_MIB", 256);
    for (int i = 0; i < mib; ++i) {
      for (auto& v : block) v = rng();
      f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * sizeof(uint64_t)));
    }
    // Registered after path was constructed, so the handler runs before that string is destroyed.
    std::atexit([] { std::remove(path.c_str()); });
  });
  return path;
}

uint32_t ZlibCrcOfFile(const std::string& file) {
  std::vector<unsigned char> buf(1 << 16);
  uLong crc = crc32(0L, Z_NULL, 0);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // Each call continues from the CRC so far, so the 64 KiB pieces give the CRC of the whole file.
  // A read error ends the loop just as the end of the file does.
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) crc = crc32(crc, buf.data(), uInt(n));
  ::close(fd);
  return uint32_t(crc);
}

// Both CRCs of the same file in each iteration; the ratio is ours / zlib in speed.
void BM_HatchCrc(benchmark::State& state) {
  // Fetched before the loop, so writing the file is not timed.
  const std::string& file = BigFile();
  const double mib = double(fs::file_size(file)) / (1024.0 * 1024.0);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t a = CrcOfFile32(file);
    const auto t1 = std::chrono::steady_clock::now();
    const uint32_t b = ZlibCrcOfFile(file);
    const auto t2 = std::chrono::steady_clock::now();
    // Compared after t2, so the check falls in neither measured span.
    if (a != b) state.SkipWithError("the two CRCs differ");
    ours += std::chrono::duration<double>(t1 - t0).count();
    peer += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = double(state.iterations());
  state.counters["ours_MiB_per_s"] = ours > 0 ? n * mib / ours : 0;
  state.counters["zlib_MiB_per_s"] = peer > 0 ? n * mib / peer : 0;
  // Both times cover the same bytes, so speed ratio is the inverse of time ratio: 0.5 s for ours
  // and 1.0 s for zlib give 2.
  state.counters["ratio_ours_to_zlib"] = ours > 0 ? peer / ours : 0;
}

}  // namespace

BENCHMARK(BM_HatchCrc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

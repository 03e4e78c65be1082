// What the mail benchmarks share: a real installation (qoserver as a child on
// loopback, kzinit's ROOT, kzdbtool for nodes, echoes and links), the packet
// writer of the tests, runs of a program as a child with its wall time, CPU
// time and peak memory, the CPU a running process used, and medians. The
// peers (crashmail) run the same way, so both sides are measured alike.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "bench/benchtemp.h"
#include "bench/readfile.h"
#include "bench/childrun.h"
#include "bench/paired.h"
#include "common/cfglib.h"
#include "databases/kzinit.h"
#include "platform/registry.h"

extern char** environ;

namespace mailbench {

namespace fs = std::filesystem;

using TRun = childrun::TRun;

// Runs argv in dir with its output to LOG (or /dev/null).
inline TRun Timed(const std::string& dir, const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  const TRun r = childrun::Run(argv, &fa);
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

inline std::string ReadFile(const std::string& path) { return BenchReadFile(path); }

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string TempRoot(const char* stem) {
  std::string t = (fs::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
  return BenchMkdtemp(t.data()) ? t : std::string();
}

// Whether kzinit takes PATH as a root: it must fit the fields of every
// directory made below it (kzinit refuses a longer one before making any).
inline bool FitsKzinitRoot(const std::string& path) {
  TKZConfig probe{};
  return path.size() + 1 <= kMaxRootDirLen && FillDefaultPaths(path, probe);
}

// The benchmark's work folder, made so that kzinit takes the folder INSTALL
// below it (the longest root the benchmark makes there) as a root: under the
// temporary directory when that leaves room, else under /tmp, said on
// standard output. Registered for removal however the benchmark ends. Empty,
// with the reason in ERROR, when neither leaves room or the folder cannot be
// made.
inline std::string WorkRoot(const char* stem, const std::string& install, std::string& error) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  std::vector<std::string> bases;
  if (!ec) bases.push_back(temp.string());
  if (ec || temp != "/tmp") bases.push_back("/tmp");
  for (const std::string& base : bases) {
    std::string t = (fs::path(base) / (std::string(stem) + ".XXXXXX")).string();
    if (!FitsKzinitRoot(t + install)) continue;
    if (BenchMkdtemp(t.data()) == nullptr) {
      error = "cannot make " + t + ": " + std::strerror(errno);
      return std::string();
    }
    if (base != bases.front())
      std::printf("work folder %s: the temporary directory %s leaves kzinit no room for %s below it\n", t.c_str(),
                  bases.front().c_str(), install.c_str());
    return t;
  }
  error = "no temporary directory leaves kzinit room for " + install + " below it (" +
          (ec ? ec.message() : temp.string()) + ")";
  return std::string();
}

// Removes the directory when the benchmark leaves, however it leaves main.
struct TRemoveAtEnd {
  std::string dir;
  ~TRemoveAtEnd() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// CPU seconds (user + system) a running process has used so far, threads
// that ended included; -1 when gone. Read from the process's CPU clock (to the
// nanosecond): /proc's figure is in clock ticks of 10 ms, as coarse as a
// host's whole share of a short run.
inline double ProcessCpu(pid_t pid) {
  clockid_t clock;
  struct timespec ts {};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0)
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  std::vector<std::string> f;
  size_t at = close + 2;
  while (at < stat.size() && f.size() < 13) {
    const size_t sp = stat.find(' ', at);
    f.push_back(stat.substr(at, sp - at));
    at = sp == std::string::npos ? stat.size() : sp + 1;
  }
  if (f.size() < 13) return -1;
  const double tick = double(sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / tick;
}

// Peak resident memory of a running process (VmHWM), in MB; -1 when gone.
inline double ProcessPeakMb(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stod(status.substr(at + 6)) / 1024.0;
}

using paired::Median;

// Messages in the bytes of one or more packets laid end to end (a bundle's
// members as `unzip -p` gives them); -1 for bytes that are not packets.
inline int PacketMessages(const std::string& b) {
  int n = 0;
  size_t at = 0;
  while (at < b.size()) {
    if (b.size() - at < 60) return -1;
    at += 58;  // the packet header
    for (;;) {
      if (at + 2 > b.size()) return -1;
      const int type = static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8;
      if (type == 0) {
        at += 2;
        break;
      }
      if (type != 2 || at + 34 > b.size()) return -1;
      at += 14 + 20;  // header and date
      for (int field = 0; field < 4; ++field) {  // to, from, subject, text
        const size_t nul = b.find('\0', at);
        if (nul == std::string::npos) return -1;
        at = nul + 1;
      }
      ++n;
    }
  }
  return n;
}

// Messages in the packets of a zip bundle, unpacked with unzip; -1 when it
// cannot be unpacked or holds no packets.
inline int BundleMessages(const std::string& bundle, const std::string& work) {
  const std::string out = work + "/bundle.bytes";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"/usr/bin/unzip", "-p", bundle.c_str(), nullptr};
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  const int n = PacketMessages(ReadFile(out));
  fs::remove(out);
  return n;
}

inline std::string Bin(const std::string& program) { return std::string(KZ_BIN_DIR) + "/" + program; }

// The test packet writer: COUNT messages spread over the echoes, each with a
// text of about SIZE bytes, from 99:1/1 (password PKTPW) to 99:1/999.
inline bool MakePacket(const std::string& path, const std::vector<std::string>& echoes, int count, int size) {
  std::vector<std::string> argv{Bin("kzmail_helper_mkpkt"), path, "99:1/1", "99:1/999", "--password", "PKTPW",
                                "--size", std::to_string(size)};
  for (size_t i = 0; i < echoes.size(); ++i) {
    const int n = count / int(echoes.size()) + (int(i) < count % int(echoes.size()) ? 1 : 0);
    argv.push_back("echo:" + echoes[i] + ":" + std::to_string(n));
  }
  return Timed(".", argv).exitCode == 0;
}

// A server started in the background: no input, its log (stderr) to LOG.
// Its pid, or -1 when it could not be started.
inline pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// qoserver as a child on loopback with its own data directory, seeded with the
// system, the scanner's account and the conferences 1..CONFS; the environment
// of this process (and so of every program it starts) finds it. PROGRAM is
// another qoserver to run (another build of it, to compare).
class THost {
 public:
  ~THost() { Stop(); }
  bool Start(const std::string& dir, int confs, std::string& error, const std::string& program = Bin("qoserver")) {
    fs::create_directories(dir);
    setenv("KZ_REGISTRY_DIR", (dir + "/reg").c_str(), 1);
    setenv("KZ_RPC_DIR", (dir + "/rpc").c_str(), 1);
    plat::HKEY k;
    if (plat::RegCreateKey(plat::HKEY_CURRENT_USER, "Software\\QDL\\Brakken", &k) != 0) return Fail("no registry", error);
    plat::RegSetString(k, "SystemPassword", "bench-secret");
    plat::RegSetString(k, "UpdWaitSecs", "1");
    plat::RegCloseKey(k);
    WriteFile(dir + "/secret.txt", "bench-secret\n");
    std::string seed = R"({"system": {"name": "Bench", "sysop": "Sys Op", "secret_file": "secret.txt"},
  "users": [{"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"},
            {"id": 7, "name": "Z!KZ Z!LASTREAD", "password": "scan-only"}],
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 0, "name": "General", "mail_type": 0, "group": 0})";
    for (int c = 1; c <= confs; ++c)
      seed += ",\n    {\"number\": " + std::to_string(c) + ", \"name\": \"Echo " + std::to_string(c) +
              "\", \"mail_type\": 0, \"group\": 0}";
    seed += "]}\n";
    WriteFile(dir + "/seed.json", seed);
    const std::string name = "kzbench" + std::to_string(getpid());
    const std::vector<std::string> argv{program, "--data", dir + "/data", "--seed", dir + "/seed.json",
                                        "--port", "0", "--discovery-port", "0", "--name", name, "--local-endpoint", ""};
    // Its log goes to a file; the start line names both ports.
    const std::string log = dir + "/qoserver.log";
    pid_ = SpawnLogged(argv, log);
    if (pid_ <= 0) return Fail("qoserver did not start", error);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::smatch tcp, udp;
    const std::regex tcpRe("TCP port ([0-9]+)"), udpRe("discovery UDP port ([0-9]+)");
    std::string out;
    for (;;) {
      out = ReadFile(log);
      if (std::regex_search(out, tcp, tcpRe) && std::regex_search(out, udp, udpRe) && out.back() == '\n') break;
      if (std::chrono::steady_clock::now() > end || waitpid(pid_, nullptr, WNOHANG) == pid_)
        return Fail("qoserver said: " + out, error);
      usleep(20000);
    }
    port_ = std::stoi(tcp[1].str());
    setenv("BrakkenServer", name.c_str(), 1);
    setenv("BrakkenServerIP", "127.0.0.1", 1);
    setenv("KZ_DISCOVERY_PORT", udp[1].str().c_str(), 1);
    return true;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }

 private:
  static bool Fail(const std::string& why, std::string& error) {
    error = why;
    return false;
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

// kzinit's ROOT with the uplink 99:1/1 and, for each echo I (conference I + 1),
// the echo linked to the uplink and to the DOWNLINKS nodes 99:2/1.. .
inline bool MakeInstallation(const std::string& root, const std::vector<std::string>& echoes, int downlinks,
                             std::string& error) {
  auto run = [&](std::vector<std::string> argv) {
    const std::string log = fs::path(root).parent_path() / "setup.log";
    if (Timed(".", argv, log).exitCode == 0) return true;
    error = argv[0] + " " + (argv.size() > 3 ? argv[3] + " " + argv[4] : "") + ": " + ReadFile(log);
    return false;
  };
  if (!run({Bin("kzinit"), root})) return false;
  auto db = [&](std::vector<std::string> a) {
    a.insert(a.begin(), {Bin("kzdbtool"), "--dir", root + "/SYSTEM"});
    return run(a);
  };
  if (!db({"nodes", "add", "99:1/1", "sysop=Uplink Sysop", "packet-pwd=PKTPW"})) return false;
  for (int d = 1; d <= downlinks; ++d)
    if (!db({"nodes", "add", "99:2/" + std::to_string(d), "sysop=Downlink " + std::to_string(d)})) return false;
  for (size_t i = 0; i < echoes.size(); ++i) {
    if (!db({"echoes", "add", echoes[i], "conf=" + std::to_string(i + 1), "dupes=15"})) return false;
    if (!db({"links", "add", "99:1/1", echoes[i]})) return false;
    for (int d = 1; d <= downlinks; ++d)
      if (!db({"links", "add", "99:2/" + std::to_string(d), echoes[i]})) return false;
  }
  return true;
}

}  // namespace mailbench

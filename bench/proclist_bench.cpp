// The process list: IsProgramRunning calls per second with 500 more processes
// of this user running (copies of /bin/sleep, one of them named KzEcho), for a
// name that runs (found part way through the scan) and one that does not (the
// whole list read). The peer is procps's pgrep for this user, started as
// KZSTART would otherwise have to, once per question. Prints calls/s and the
// ratio ours : peer.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/benchtemp.h"
#include "platform/process.h"
#include "startup/proclist.h"

namespace {

constexpr int kProcesses = 500;

// Calls per second of FN over about SECONDS.
double Rate(const std::function<bool()>& fn, bool expect, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  long calls = 0;
  double elapsed = 0;
  do {
    if (fn() != expect) {
      std::fprintf(stderr, "proclist_bench: a call answered %s\n", expect ? "false" : "true");
      return -1;
    }
    ++calls;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return calls / elapsed;
}

bool Pgrep(const std::string& name) {
  int code = -1;
  std::string out;
  plat::RunAndWait({"/usr/bin/pgrep", "-i", "-x", "-u", std::to_string(geteuid()), name}, {}, 10000, &code, &out);
  return code == 0;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/proclist_bench.XXXXXX";
  if (!BenchMkdtemp(tmpl)) {
    std::perror("proclist_bench: mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string echo = dir + "/KzEcho";
  std::filesystem::copy_file("/bin/sleep", echo);
  std::vector<plat::Process> procs(kProcesses);
  for (int i = 0; i < kProcesses; ++i) {
    const std::string prog = i == kProcesses / 2 ? echo : "/bin/sleep";
    if (uint32_t e = procs[i].Start({prog, "600"}); e != 0) {
      std::fprintf(stderr, "proclist_bench: starting process %d failed: error %u\n", i, e);
      return 1;
    }
  }
  // Until the copy has executed, its process still carries the starter's name.
  for (int i = 0; i < 1000 && !IsProgramRunning("KZECHO.EXE"); ++i) usleep(10000);
  const size_t mine = TProcessMonitor().Entries().size();

  const double found = Rate([] { return IsProgramRunning("KZECHO.EXE"); }, true, 3.0);
  const double missing = Rate([] { return IsProgramRunning("NOSUCH.EXE"); }, false, 3.0);
  const double peerFound = Rate([] { return Pgrep("kzecho"); }, true, 3.0);
  const double peerMissing = Rate([] { return Pgrep("nosuch"); }, false, 3.0);

  for (auto& p : procs) p.Kill(true);
  for (auto& p : procs) p.Wait(10000);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (found < 0 || missing < 0 || peerFound < 0 || peerMissing < 0) return 1;

  std::printf("processes of this user in each snapshot: %zu\n", mine);
  std::printf("%-34s %12s %12s %8s\n", "question", "ours/s", "pgrep/s", "ratio");
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "IsProgramRunning(\"KZECHO.EXE\")", found, peerFound, found / peerFound);
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "IsProgramRunning(\"NOSUCH.EXE\")", missing, peerMissing,
              missing / peerMissing);
  return 0;
}

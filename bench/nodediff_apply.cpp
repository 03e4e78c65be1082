// The nodediff apply: `kznlist --diff` applying a 2,000-change nodediff to a
// generated 150,000-line list beside ifmail's nlpatch on the same pair (given
// the diff without its final Ctrl-Z, which nlpatch refuses), each as a child
// process, in paired rounds alternating which runs first. Both outputs reach
// the device: kznlist flushes its new list before it takes its name, and the
// peer's is flushed by the bench as soon as nlpatch ends, inside its time.
// The flush's CPU counts for the peer as kznlist's own flush counts for ours.
// Every round checks that both wrote the list the generator made (ours apart
// from its final Ctrl-Z), byte for byte; the peak memory of each comes from
// one more run started through GNU time. KZ_BENCH_LINES changes the list;
// KZ_BENCH_KEEP keeps the installation root for a profiler.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "bench/nlbench.h"
#include "bench/paired.h"

using namespace nlbench;

namespace {

// A failed step or check: inside a round it fails the measure, which is
// still printed with the rest; before the rounds it ends the run.
[[noreturn]] void Die(const std::string& why) { throw paired::TCheckFailed(why); }

int Main();

}  // namespace

int main() {
  try {
    return Main();
  } catch (const paired::TCheckFailed& e) {
    std::fprintf(stderr, "nodediff_apply: %s\n", e.what());
    return 1;
  }
}

namespace {

int Main() {
  const char* e = std::getenv("KZ_BENCH_LINES");
  const int lines = e ? std::max(1000, std::atoi(e)) : 150000;
  const std::string nlpatch = "/usr/lib/ifmail/nlpatch";
  const std::string kznlist = std::string(KZ_BIN_DIR) + "/kznlist";
  if (access(nlpatch.c_str(), X_OK) != 0) Die(nlpatch + " is missing (scripts/deps.sh installs ifmail)");
  const std::string root = TempRoot("kzndbench");
  if (root.empty() || !MakeRoot(root)) Die("cannot make the installation root");
  const std::string gen = root + "/gen";
  fs::create_directories(gen);
  const std::string raw = root + "/RAW/";
  if (!Generate({"list", raw + "NODELIST.100", "--day", "100", "--nodes", std::to_string(lines), "--zones", "5",
                 "--seed", "11"}) ||
      !Generate({"next", raw + "NODELIST.100", gen + "/NODELIST.107", "--day", "107", "--changes", "2000"}) ||
      !Generate({"diff", raw + "NODELIST.100", gen + "/NODELIST.107", raw + "NODEDIFF.107"}))
    Die("the generator failed");
  const std::string want = ReadFile(gen + "/NODELIST.107");
  std::string wantPeer = want;
  if (!wantPeer.empty() && wantPeer.back() == '\x1A') wantPeer.pop_back();
  const std::string peerDir = root + "/ifmail";
  fs::create_directories(peerDir);
  fs::copy_file(raw + "NODELIST.100", peerDir + "/NODELIST.100");
  {
    std::string d = ReadFile(raw + "NODEDIFF.107");
    if (!d.empty() && d.back() == '\x1A') d.pop_back();
    std::ofstream(peerDir + "/NODEDIFF.107", std::ios::binary) << d;
  }
  WriteIfmailConfig(peerDir, peerDir + "/nodelist");
  const std::string diff = ReadFile(raw + "NODEDIFF.107");

  const std::vector<std::string> oursArgv{kznlist, "--diff", "/AH", "107"};
  const std::vector<std::string> peerArgv{nlpatch, "-I", peerDir + "/config", peerDir + "/NODELIST.100",
                                          peerDir + "/NODEDIFF.107"};
  paired::Header(("nodediff apply: a " + std::to_string(lines) +
                  "-line list and a 2,000-change diff, kznlist --diff against nlpatch, both outputs flushed")
                     .c_str());
  const paired::TPair p = paired::Run(
      [&] {
        fs::remove(raw + "NODELIST.107");
        // kznlist deletes an applied diff when its definition says so: each
        // round starts from the same pair.
        if (!fs::exists(raw + "NODEDIFF.107")) std::ofstream(raw + "NODEDIFF.107", std::ios::binary) << diff;
        const TRun o = Timed(root, oursArgv);
        if (o.exitCode != 0 || !fs::exists(raw + "NODELIST.107")) Die("kznlist --diff failed (" + std::to_string(o.exitCode) + ")");
        if (ReadFile(raw + "NODELIST.107") != want) Die("kznlist's list differs from the generator's");
        return paired::TSample{o.secs, o.cpuSecs};
      },
      [&] {
        fs::remove(peerDir + "/NODELIST.107");
        const auto t0 = std::chrono::steady_clock::now();
        const TRun r = Timed(peerDir, peerArgv);
        if (r.exitCode != 0) Die("nlpatch failed (" + std::to_string(r.exitCode) + ")");
        // The flush is the peer's work, as ours is kznlist's: its CPU counts too.
        const double flushCpu0 = paired::ProcessCpu();
        const int fd = ::open((peerDir + "/NODELIST.107").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fdatasync(fd) != 0) Die("nlpatch's list cannot be flushed");
        ::close(fd);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double flushCpu = paired::ProcessCpu() - flushCpu0;
        if (ReadFile(peerDir + "/NODELIST.107") != wantPeer) Die("nlpatch's list differs from the generator's");
        return paired::TSample{secs, r.cpuSecs + flushCpu};
      },
      paired::Rounds(), "nodediff apply");
  paired::RowHeader("nlpatch");
  paired::Row("nodediff apply, seconds", p, 1.0, "s", false, 1.0);
  // One more run of each, untimed, for its memory.
  fs::remove(raw + "NODELIST.107");
  if (!fs::exists(raw + "NODEDIFF.107")) std::ofstream(raw + "NODEDIFF.107", std::ios::binary) << diff;
  const double oursRss = PeakRssMb(root, oursArgv);
  fs::remove(peerDir + "/NODELIST.107");
  const double peerRss = PeakRssMb(peerDir, peerArgv);
  std::printf("%-50s kznlist %.1f MB, nlpatch %.1f MB\n", "peak memory", oursRss, peerRss);
  paired::Footer();
  BenchKeepOrRemove(root);
  return paired::ExitCode();
}

}  // namespace

// The nodelist compile: `kznlist --compile` over a generated 150,000-line
// FTS-5000 list (five zones, no duplicate addresses) beside ifmail's ifindex
// on the same list, each as a child process, in paired rounds alternating
// which runs first. Every round checks its result: ours must install the
// compiled set and find the list's first, middle and last node through it
// (`kzdbtool nodelist find`), ifindex must end well and leave its index.
// Prints the medians of both, nodes per second, the ratio against the goal
// and the peak resident memory of one more run of each.
//
//   KZ_BENCH_LINES   lines of the list (default 150000)
//   KZ_BENCH_ROUNDS  rounds (at least 5)
//   KZ_BENCH_KEEP    keep the installation root (for a profiler's run)
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "bench/nlbench.h"
#include "bench/paired.h"

using namespace nlbench;

namespace {

[[noreturn]] void Die(const std::string& why) { throw paired::TCheckFailed(why); }

// The node addresses of an FTS-5000 list, in its order (points are not
// listed in it).
std::vector<std::string> Addresses(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  unsigned zone = 0, net = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == ';' || line[0] == '\x1A') continue;
    const size_t c1 = line.find(',');
    if (c1 == std::string::npos) continue;
    const std::string kw = line.substr(0, c1);
    const unsigned num = static_cast<unsigned>(std::atoi(line.c_str() + c1 + 1));
    if (kw == "Zone") {
      zone = net = num;
      out.push_back(std::to_string(zone) + ":" + std::to_string(net) + "/0");
    } else if (kw == "Region" || kw == "Host") {
      net = num;
      out.push_back(std::to_string(zone) + ":" + std::to_string(net) + "/0");
    } else if (kw != "Down") {
      out.push_back(std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(num));
    }
  }
  return out;
}

int Main() {
  const char* e = std::getenv("KZ_BENCH_LINES");
  const int lines = e ? std::max(1000, std::atoi(e)) : 150000;
  const std::string ifindex = "/usr/lib/ifmail/ifindex";
  const std::string kznlist = std::string(KZ_BIN_DIR) + "/kznlist";
  const std::string kzdbtool = std::string(KZ_BIN_DIR) + "/kzdbtool";
  if (access(ifindex.c_str(), X_OK) != 0) Die(ifindex + " is missing (scripts/deps.sh installs ifmail)");
  const std::string root = TempRoot("kznlbench");
  if (root.empty() || !MakeRoot(root)) Die("cannot make the installation root");
  const std::string list = root + "/RAW/NODELIST.100";
  if (!Generate({"list", list, "--day", "100", "--nodes", std::to_string(lines), "--zones", "5", "--seed", "11"}))
    Die("the generator failed");
  const std::vector<std::string> nodes = Addresses(ReadFile(list));
  if (nodes.size() < 3) Die("the generated list holds no nodes");
  const std::string peerDir = root + "/ifmail";
  fs::create_directories(peerDir);
  fs::copy_file(list, peerDir + "/nodelist.100");
  WriteIfmailConfig(peerDir, peerDir + "/nodelist");

  const std::vector<std::string> oursArgv{kznlist, "--compile"};
  const std::vector<std::string> peerArgv{ifindex, "-I", peerDir + "/config"};
  paired::Header(("nodelist compile: a " + std::to_string(lines) + "-line list (" + std::to_string(nodes.size()) +
                  " node entries), kznlist --compile against ifindex")
                     .c_str());
  const paired::TPair p = paired::Run(
      [&] {
        fs::remove_all(root + "/NODELIST");
        const TRun o = Timed(root, oursArgv);
        if (o.exitCode != 0) Die("kznlist --compile failed (" + std::to_string(o.exitCode) + ")");
        for (const std::string& want : {nodes.front(), nodes[nodes.size() / 2], nodes.back()}) {
          const std::string out = root + "/find.out";
          const TRun f = Timed(root, {kzdbtool, "nodelist", "find", want, "--nldir", root + "/NODELIST"}, out);
          if (f.exitCode != 0 || ReadFile(out).find(want) == std::string::npos)
            Die("the compiled list does not find " + want + ": " + ReadFile(out));
        }
        return paired::TSample{o.secs, o.cpuSecs};
      },
      [&] {
        for (const auto& f : fs::directory_iterator(peerDir))
          if (f.path().filename().string().rfind("nodelist.", 0) != 0 && f.path().filename() != "config")
            fs::remove_all(f.path());
        const TRun r = Timed(peerDir, peerArgv);
        if (r.exitCode != 0) Die("ifindex failed (" + std::to_string(r.exitCode) + ")");
        const std::string log = ReadFile(peerDir + "/iflog");
        if (log.rfind("rc=0") == std::string::npos) Die("ifindex did not finish its index: " + log);
        return paired::TSample{r.secs, r.cpuSecs};
      },
      paired::Rounds(), "nodelist compile");
  paired::RowHeader("ifindex");
  paired::Row("nodelist compile, nodes/s", p, double(nodes.size()), "nodes/s", true, 5.0);
  if (p.failed.empty()) {
    const double oursRss = PeakRssMb(root, oursArgv), peerRss = PeakRssMb(peerDir, peerArgv);
    std::printf("%-50s kznlist %.1f MB, ifindex %.1f MB\n", "peak memory", oursRss, peerRss);
  }
  paired::Footer();
  BenchKeepOrRemove(root);
  return paired::ExitCode();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::puts("usage: bench_nodelist_compile   (KZ_BENCH_LINES, KZ_BENCH_ROUNDS, KZ_BENCH_KEEP)");
    return 0;
  }
  try {
    return Main();
  } catch (const paired::TCheckFailed& e) {
    std::fprintf(stderr, "nodelist_compile: %s\n", e.what());
    return 1;
  }
}

// The nodelist compile: `kznlist --compile` over a generated 150,000-line
// FTS-5000 list (five zones, no duplicate addresses) beside ifmail's ifindex
// on the same list, each as a child process, best of three runs. Prints the
// seconds, nodes per second and maximum resident memory of both and the ratio.
// KZ_BENCH_LINES changes the size of the list.
#include <algorithm>
#include <cstdio>

#include "bench/nlbench.h"

using namespace nlbench;

int main() {
  const char* e = std::getenv("KZ_BENCH_LINES");
  const int lines = e ? std::max(1000, std::atoi(e)) : 150000;
  const std::string ifindex = "/usr/lib/ifmail/ifindex";
  const std::string kznlist = std::string(KZ_BIN_DIR) + "/kznlist";
  const std::string root = TempRoot("kznlbench");
  if (root.empty() || !MakeRoot(root)) return std::fprintf(stderr, "cannot make the installation root\n"), 1;
  const std::string list = root + "/RAW/NODELIST.100";
  if (!Generate({"list", list, "--day", "100", "--nodes", std::to_string(lines), "--zones", "5", "--seed", "11"}))
    return std::fprintf(stderr, "the generator failed\n"), 1;
  size_t nodes = 0;
  {
    const std::string text = ReadFile(list);
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      const std::string_view l(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
      if (!l.empty() && l[0] != ';' && l[0] != '\x1A' && l.rfind("Down,", 0) != 0) ++nodes;
      at = end == std::string::npos ? text.size() : end + 1;
    }
  }
  const std::string peerDir = root + "/ifmail";
  fs::create_directories(peerDir);
  fs::copy_file(list, peerDir + "/nodelist.100");
  WriteIfmailConfig(peerDir, peerDir + "/nodelist");

  TRun ours{-1, 1e9, 0}, peer{-1, 1e9, 0};
  const bool havePeer = access(ifindex.c_str(), X_OK) == 0;
  for (int i = 0; i < 3; ++i) {
    const TRun o = Timed(root, {kznlist, "--compile"});
    if (o.exitCode != 0) return std::fprintf(stderr, "kznlist --compile failed (%d)\n", o.exitCode), 1;
    if (o.secs < ours.secs) ours = o;
    if (havePeer) {
      const TRun p = Timed(peerDir, {ifindex, "-I", peerDir + "/config"});
      if (p.exitCode != 0) return std::fprintf(stderr, "ifindex failed (%d)\n", p.exitCode), 1;
      if (p.secs < peer.secs) peer = p;
    }
  }
  // The memory of one more run of each, started through GNU time.
  const double oursRss = PeakRssMb(root, {kznlist, "--compile"});
  const double peerRss = havePeer ? PeakRssMb(peerDir, {ifindex, "-I", peerDir + "/config"}) : 0;
  std::printf("nodelist compile: %d lines, %zu node entries (best of 3)\n", lines, nodes);
  std::printf("  %-22s %8.3f s  %10.0f nodes/s  %7.1f MB max resident\n", "kznlist --compile", ours.secs,
              nodes / ours.secs, oursRss);
  if (havePeer) {
    std::printf("  %-22s %8.3f s  %10.0f nodes/s  %7.1f MB max resident\n", "ifindex", peer.secs, nodes / peer.secs,
                peerRss);
    std::printf("  ratio ifindex/kznlist time: %.2f (above 1: kznlist is faster)\n", peer.secs / ours.secs);
  } else {
    std::printf("  %s is not installed: no comparison\n", ifindex.c_str());
  }
  fs::remove_all(root);
  return 0;
}

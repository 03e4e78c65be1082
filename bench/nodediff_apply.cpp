// The nodediff apply: `kznlist --diff` applying a 2,000-change nodediff to a
// generated 150,000-line list beside ifmail's nlpatch on the same pair (given
// the diff without its final Ctrl-Z, which nlpatch refuses), each as a child
// process, best of three runs. Checks that both write the same list (ours
// apart from its final Ctrl-Z) and prints seconds, memory and the ratio.
// KZ_BENCH_LINES changes the size of the list.
#include <algorithm>
#include <cstdio>

#include "bench/nlbench.h"

using namespace nlbench;

int main() {
  const char* e = std::getenv("KZ_BENCH_LINES");
  const int lines = e ? std::max(1000, std::atoi(e)) : 150000;
  const std::string nlpatch = "/usr/lib/ifmail/nlpatch";
  const std::string kznlist = std::string(KZ_BIN_DIR) + "/kznlist";
  const std::string root = TempRoot("kzndbench");
  if (root.empty() || !MakeRoot(root)) return std::fprintf(stderr, "cannot make the installation root\n"), 1;
  const std::string gen = root + "/gen";
  fs::create_directories(gen);
  const std::string raw = root + "/RAW/";
  if (!Generate({"list", raw + "NODELIST.100", "--day", "100", "--nodes", std::to_string(lines), "--zones", "5",
                 "--seed", "11"}) ||
      !Generate({"next", raw + "NODELIST.100", gen + "/NODELIST.107", "--day", "107", "--changes", "2000"}) ||
      !Generate({"diff", raw + "NODELIST.100", gen + "/NODELIST.107", raw + "NODEDIFF.107"}))
    return std::fprintf(stderr, "the generator failed\n"), 1;
  const std::string peerDir = root + "/ifmail";
  fs::create_directories(peerDir);
  fs::copy_file(raw + "NODELIST.100", peerDir + "/NODELIST.100");
  {
    std::string d = ReadFile(raw + "NODEDIFF.107");
    if (!d.empty() && d.back() == '\x1A') d.pop_back();
    std::ofstream(peerDir + "/NODEDIFF.107", std::ios::binary) << d;
  }
  WriteIfmailConfig(peerDir, peerDir + "/nodelist");
  const bool havePeer = access(nlpatch.c_str(), X_OK) == 0;

  TRun ours{-1, 1e9, 0}, peer{-1, 1e9, 0};
  for (int i = 0; i < 3; ++i) {
    fs::remove(raw + "NODELIST.107");
    const TRun o = Timed(root, {kznlist, "--diff", "/AH", "107"});
    if (o.exitCode != 0 || !fs::exists(raw + "NODELIST.107"))
      return std::fprintf(stderr, "kznlist --diff failed (%d)\n", o.exitCode), 1;
    if (o.secs < ours.secs) ours = o;
    if (havePeer) {
      fs::remove(peerDir + "/NODELIST.107");
      const TRun p = Timed(peerDir, {nlpatch, "-I", peerDir + "/config", peerDir + "/NODELIST.100",
                                     peerDir + "/NODEDIFF.107"});
      if (p.exitCode != 0) return std::fprintf(stderr, "nlpatch failed (%d)\n", p.exitCode), 1;
      if (p.secs < peer.secs) peer = p;
    }
  }
  std::string mine = ReadFile(raw + "NODELIST.107");
  const bool sameAsGenerator = mine == ReadFile(gen + "/NODELIST.107");
  if (!mine.empty() && mine.back() == '\x1A') mine.pop_back();
  std::printf("nodediff apply: %d-line list, 2000 changes (best of 3)\n", lines);
  std::printf("  %-22s %8.3f s  %7.1f MB max resident  (list %s the generator's)\n", "kznlist --diff", ours.secs,
              ours.maxRssMb, sameAsGenerator ? "equals" : "DIFFERS FROM");
  int rc = sameAsGenerator ? 0 : 1;
  if (havePeer) {
    const bool same = mine == ReadFile(peerDir + "/NODELIST.107");
    std::printf("  %-22s %8.3f s  %7.1f MB max resident  (outputs %s)\n", "nlpatch", peer.secs, peer.maxRssMb,
                same ? "agree" : "DIFFER");
    std::printf("  ratio nlpatch/kznlist time: %.2f (above 1: kznlist is faster)\n", peer.secs / ours.secs);
    if (!same) rc = 1;
  } else {
    std::printf("  %s is not installed: no comparison\n", nlpatch.c_str());
  }
  fs::remove_all(root);
  return rc;
}

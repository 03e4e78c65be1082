// The echomail toss as an operator runs it: `kzmail TOSS /ND` (dupe checking
// on) of one packet of 10,000 messages in 5 echoes into a fresh qoserver,
// beside Debian's crashmail tossing the same packet into *.MSG areas with its
// dupe checking on. Several rounds, each on fresh bases; prints the medians of
// messages per second, CPU seconds (kzmail and qoserver together against
// crashmail) and peak memory, and the ratios. Then the peak memory of kzmail
// for packets of longer texts and of more messages (it should not grow with
// the packet).
//
//   KZ_BENCH_MSGS   messages in the packet (default 10000)
//   KZ_BENCH_ROUNDS rounds (default 5)
//   KZ_BENCH_SIZE   text bytes of each message (default 300)
#include <cstdio>
#include <cstdlib>

#include "bench/mailbench.h"

using namespace mailbench;

namespace {

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1, std::atoi(v)) : def;
}

const std::vector<std::string> kEchoes{"BENCH.ONE", "BENCH.TWO", "BENCH.THREE", "BENCH.FOUR", "BENCH.FIVE"};

struct TTossRun {
  TRun run;
  double hostCpu = 0;
  double hostPeakMb = 0;
  bool ok = false;
};

// One kzmail toss of PACKET into a fresh installation under DIR.
TTossRun TossOurs(const std::string& dir, const std::string& packet, std::string& error) {
  TTossRun t;
  THost host;
  if (!host.Start(dir + "/host", int(kEchoes.size()), error)) return t;
  const std::string root = dir + "/kz";
  if (!MakeInstallation(root, kEchoes, 0, error)) return t;
  fs::copy_file(packet, root + "/INBOUND/ECHO/00000001.PKT");
  const double cpu0 = ProcessCpu(host.Pid());
  t.run = Timed(root, {Bin("kzmail"), "TOSS", "/ND"}, dir + "/kzmail.out");
  t.hostCpu = ProcessCpu(host.Pid()) - cpu0;
  t.hostPeakMb = ProcessPeakMb(host.Pid());
  if (t.run.exitCode != 0) {
    error = "kzmail TOSS failed: " + ReadFile(dir + "/kzmail.out");
    return t;
  }
  if (fs::exists(root + "/INBOUND/ECHO/00000001.PKT")) {
    error = "kzmail TOSS left the packet";
    return t;
  }
  t.ok = true;
  return t;
}

// One crashmail toss of PACKET into fresh *.MSG areas under DIR.
TRun TossPeer(const std::string& dir, const std::string& packet, std::string& error) {
  for (const char* sub : {"in", "out", "tmp", "msg/netmail", "msg/bad"}) fs::create_directories(dir + "/" + sub);
  std::string prefs = "SYSOP \"Sys Op\"\nLOGFILE \"" + dir + "/crashmail.log\"\nLOGLEVEL 3\nDUPEFILE \"" + dir +
                      "/crashmail.dupes\" 100000\nDUPEMODE KILL\nLOOPMODE IGNORE\nDEFAULTZONE 99\nINBOUND \"" + dir +
                      "/in\"\nOUTBOUND \"" + dir + "/out\"\nTEMPDIR \"" + dir + "/tmp\"\nCREATEPKTDIR \"" + dir +
                      "/tmp\"\nPACKETDIR \"" + dir + "/tmp\"\nSTATSFILE \"" + dir +
                      "/crashmail.stats\"\nAKA 99:1/999\nDOMAIN \"FidoNet\"\nNODE 99:1/1 \"\" \"PKTPW\"\n"
                      "NETMAIL \"NETMAIL\" 99:1/999 MSG \"" + dir + "/msg/netmail\"\nAREA \"BAD\" 99:1/999 MSG \"" +
                      dir + "/msg/bad\"\n";
  for (const std::string& e : kEchoes) {
    fs::create_directories(dir + "/msg/" + e);
    prefs += "AREA \"" + e + "\" 99:1/999 MSG \"" + dir + "/msg/" + e + "\"\nEXPORT 99:1/1\n";
  }
  WriteFile(dir + "/crashmail.prefs", prefs);
  fs::copy_file(packet, dir + "/in/00000001.pkt");
  TRun r = Timed(dir, {"/usr/bin/crashmail", "SETTINGS", dir + "/crashmail.prefs", "TOSS"}, dir + "/crashmail.out");
  if (r.exitCode != 0) error = "crashmail TOSS failed: " + ReadFile(dir + "/crashmail.out");
  return r;
}

size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--help") {
    std::puts("usage: bench_toss_vs_crashmail   (KZ_BENCH_MSGS, KZ_BENCH_ROUNDS, KZ_BENCH_SIZE)");
    return 0;
  }
  const int msgs = EnvInt("KZ_BENCH_MSGS", 10000);
  const int rounds = EnvInt("KZ_BENCH_ROUNDS", 5);
  const int size = EnvInt("KZ_BENCH_SIZE", 300);
  const bool havePeer = access("/usr/bin/crashmail", X_OK) == 0;
  const std::string root = TempRoot("kztossbench");
  if (root.empty()) return std::fprintf(stderr, "no temporary directory\n"), 1;
  TRemoveAtEnd cleanup{root};
  const std::string packet = root + "/bench.pkt";
  if (!MakePacket(packet, kEchoes, msgs, size)) return std::fprintf(stderr, "the packet writer failed\n"), 1;
  std::printf("toss: one packet of %d messages in %zu echoes (%.1f MB), dupe checking on, %d rounds\n", msgs,
              kEchoes.size(), double(fs::file_size(packet)) / 1e6, rounds);

  std::vector<double> ourRate, ourCpu, tosserCpu, hostCpu, ourRss, hostRss, peerRate, peerCpu, peerRss;
  std::string error;
  for (int r = 0; r < rounds; ++r) {
    const std::string dir = root + "/ours" + std::to_string(r);
    TTossRun t = TossOurs(dir, packet, error);
    if (!t.ok) return std::fprintf(stderr, "round %d: %s\n", r + 1, error.c_str()), 1;
    ourRate.push_back(msgs / t.run.secs);
    ourCpu.push_back(t.run.cpuSecs + t.hostCpu);
    tosserCpu.push_back(t.run.cpuSecs);
    hostCpu.push_back(t.hostCpu);
    ourRss.push_back(t.run.maxRssMb);
    hostRss.push_back(t.hostPeakMb);
    fs::remove_all(dir);
    if (havePeer) {
      const std::string pdir = root + "/peer" + std::to_string(r);
      TRun p = TossPeer(pdir, packet, error);
      if (p.exitCode != 0) return std::fprintf(stderr, "round %d: %s\n", r + 1, error.c_str()), 1;
      size_t tossed = 0;
      for (const std::string& e : kEchoes) tossed += FilesIn(pdir + "/msg/" + e);
      if (tossed != size_t(msgs))
        return std::fprintf(stderr, "crashmail tossed %zu of %d messages\n", tossed, msgs), 1;
      peerRate.push_back(msgs / p.secs);
      peerCpu.push_back(p.cpuSecs);
      peerRss.push_back(p.maxRssMb);
      fs::remove_all(pdir);
    }
  }
  if (!havePeer) std::puts("crashmail is missing (scripts/deps.sh installs it): the peer's figures are 0");
  Row("toss messages/s (median)", Median(ourRate), Median(peerRate), "msg/s", true);
  Row("toss CPU s, kzmail+qoserver (median)", Median(ourCpu), Median(peerCpu), "s", false);
  Row("toss peak RSS of the tosser (median)", Median(ourRss), Median(peerRss), "MB", false);
  std::printf("%-44s kzmail %.2f s, qoserver %.2f s\n", "toss CPU apart (median)", Median(tosserCpu),
              Median(hostCpu));
  std::printf("%-44s %10.2f MB\n", "qoserver peak RSS (median)", Median(hostRss));

  // Peak memory against packet size: the same messages with longer texts,
  // then four times as many messages.
  std::printf("toss peak RSS by packet size:\n");
  struct TSize {
    int msgs, textSize;
  };
  for (const TSize sz : {TSize{msgs, 300}, TSize{msgs, 1700}, TSize{msgs, 5300}, TSize{4 * msgs, 300}}) {
    const std::string p = root + "/size.pkt";
    if (!MakePacket(p, kEchoes, sz.msgs, sz.textSize)) return std::fprintf(stderr, "the packet writer failed\n"), 1;
    const double mb = double(fs::file_size(p)) / 1e6;
    TTossRun t = TossOurs(root + "/size", p, error);
    if (!t.ok) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    double peer = 0;
    if (havePeer) {
      TRun c = TossPeer(root + "/sizepeer", p, error);
      if (c.exitCode != 0) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
      peer = c.maxRssMb;
      fs::remove_all(root + "/sizepeer");
    }
    std::printf("  packet %6.1f MB (%6d messages of %4d bytes): kzmail %6.1f MB, crashmail %6.1f MB\n", mb, sz.msgs,
                sz.textSize, t.run.maxRssMb, peer);
    fs::remove_all(root + "/size");
    fs::remove(p);
  }
  return 0;
}

// The echomail toss as an operator's system meets it, `kzmail TOSS /ND`
// (dupe checking on) into a fresh qoserver beside Debian's crashmail tossing
// the same packets into *.MSG areas with its dupe checking on:
//   - a hub's packet: 10,000 echomail of 300-5,000 bytes in 20 areas,
//     interleaved as the hub received them, one netmail in 50 among them;
//   - the same messages sorted by area;
//   - 1,000 packets of one message each (the same shape).
// Rounds pair ours and crashmail, alternating which runs first. Every run is
// checked: ours by counting the messages of each conference through the host
// interface (`qohost confs`), crashmail by counting the *.MSG files of each
// area. Prints medians of messages per second, CPU (kzmail and qoserver
// together against crashmail) and peak memory, the ratios, and then the peak
// memory of both tossers and of qoserver for hub packets of 1,000 to 100,000
// messages.
//
//   KZ_BENCH_MSGS        messages of the hub packet (default 10000)
//   KZ_BENCH_SMALL       one-message packets (default 1000)
//   KZ_BENCH_MEMORY_MAX  largest packet of the memory series (default 100000;
//                        1000000 gives the row of a million messages)
//   KZ_BENCH_MEMORY_BYTES largest message of the memory series (default the hub
//                        shape's 5000; a million of those make a 2.6 GB packet)
//   KZ_BENCH_ROUNDS      rounds (at least 5)
//   KZ_BENCH_KEEP        keep the work folder
//
// The work folder is made under TMPDIR when kzinit takes the installations
// below it as roots (their directories must fit its fields), else under /tmp.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>

#include "bench/hubpkt.h"
#include "bench/mailbench.h"
#include "bench/paired.h"

using namespace mailbench;

namespace {

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1, std::atoi(v)) : def;
}

constexpr int kAreas = 20;
const std::string kUplink = "99:1/1", kOurs = "99:1/999", kSysop = "Sys Op";

std::vector<std::string> Tags() {
  std::vector<std::string> t;
  for (int a = 0; a < kAreas; ++a) t.push_back("HUB.AREA" + std::to_string(a + 1));
  return t;
}

// A set of packets to toss, written once and copied into each run.
struct TLoad {
  std::string name;
  std::vector<std::string> packets;  // paths
  std::map<int, int> counts;         // messages per area (-1: netmail)
  int messages = 0;
};

TLoad MakeLoad(const std::string& dir, const std::string& name, const std::vector<hubpkt::TMsg>& msgs, bool onePerPacket) {
  TLoad l;
  l.name = name;
  l.counts = hubpkt::Counts(msgs);
  l.messages = static_cast<int>(msgs.size());
  fs::create_directories(dir);
  hubpkt::TWriter w(kUplink, kOurs, "PKTPW", kSysop);
  const std::vector<std::string> tags = Tags();
  char file[32];
  if (!onePerPacket) {
    std::snprintf(file, sizeof file, "/%08X.PKT", 1u);
    l.packets.push_back(dir + file);
    if (!w.Write(l.packets.back(), msgs, tags)) l.packets.clear();
    return l;
  }
  for (size_t i = 0; i < msgs.size(); ++i) {
    std::snprintf(file, sizeof file, "/%08zX.PKT", i + 1);
    l.packets.push_back(dir + file);
    if (!w.Write(l.packets.back(), {msgs[i]}, tags)) {
      l.packets.clear();
      return l;
    }
  }
  return l;
}

struct TToss {
  paired::TSample sample;  // wall; CPU of the tosser (and the host for ours)
  double tosserCpu = 0, hostCpu = 0, tosserPeakMb = 0, hostPeakMb = 0;
};

// A failed run or check: it fails the measure it belongs to (see paired::Checked);
// the host of the run is stopped on the way out.
[[noreturn]] void Die(const std::string& why) { throw paired::TCheckFailed(why); }

// Messages of each conference, counted by the host through its interface.
std::map<int, int> HostCounts(const std::string& dir) {
  const TRun r = Timed(dir, {Bin("qohost"), "confs"}, dir + "/confs.out");
  const std::string out = ReadFile(dir + "/confs.out");
  if (r.exitCode != 0) Die("qohost confs failed: " + out);
  std::map<int, int> c;
  const std::regex line(R"(\((\d+)\) [^\n]*, (\d+) message\(s\))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    c[std::stoi((*it)[1].str())] = std::stoi((*it)[2].str());
  return c;
}

// The messages the tosser set aside as dupes of its CRC base ("! DUPE CRC"
// in its log). The messages of every load are all different, so each one is
// a message lost.
int CrcDupes(const std::string& log) {
  const std::string text = ReadFile(log);
  int n = 0;
  for (size_t at = text.find("! DUPE CRC"); at != std::string::npos; at = text.find("! DUPE CRC", at + 1)) ++n;
  return n;
}

size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// One kzmail toss of the load into a fresh installation under DIR, removed
// on the way out however the run ends; the tosser must set no message aside
// as a dupe and the host must hold every message in its conference (area a
// in a + 1, netmail in kAreas + 1).
TToss TossOurs(const std::string& dir, const TLoad& load) {
  const TRemoveAtEnd gone{dir};
  std::string error;
  THost host;
  if (!host.Start(dir + "/host", kAreas + 1, error)) Die(error);
  const std::string root = dir + "/kz";
  const std::vector<std::string> tags = Tags();
  if (!MakeInstallation(root, tags, 0, error)) Die(error);
  // Netmail of zone 99 goes to the conference after the echoes.
  WriteFile(root + "/SYSTEM/KZZONE.TXT", "ZONE 99 hubnet " + std::to_string(kAreas + 1) + "\r\n");
  for (const std::string& p : load.packets) fs::copy_file(p, root + "/INBOUND/ECHO/" + fs::path(p).filename().string());
  // The host's peak memory is counted from here.
  WriteFile("/proc/" + std::to_string(host.Pid()) + "/clear_refs", "5");
  const double host0 = ProcessCpu(host.Pid());
  const TRun run = Timed(root, {Bin("kzmail"), "TOSS", "/ND"}, dir + "/kzmail.out");
  TToss t;
  t.hostCpu = ProcessCpu(host.Pid()) - host0;
  t.hostPeakMb = ProcessPeakMb(host.Pid());
  t.tosserCpu = run.cpuSecs;
  t.tosserPeakMb = run.maxRssMb;
  t.sample = {run.secs, run.cpuSecs + t.hostCpu};
  if (run.exitCode != 0) Die("kzmail TOSS failed: " + ReadFile(dir + "/kzmail.out"));
  if (FilesIn(root + "/INBOUND/ECHO") != 0) Die("kzmail TOSS left packets in the inbound");
  if (const int dupes = CrcDupes(root + "/KZMAIL.LOG"))
    Die(load.name + ": kzmail TOSS set aside " + std::to_string(dupes) +
        " message(s) of all different ones as dupes (\"! DUPE CRC\" in KZMAIL.LOG)");
  const std::map<int, int> got = HostCounts(dir);
  for (const auto& [area, n] : load.counts) {
    const int conf = area < 0 ? kAreas + 1 : area + 1;
    const auto it = got.find(conf);
    if (it == got.end() || it->second != n)
      Die(load.name + ": conference " + std::to_string(conf) + " holds " +
          (it == got.end() ? std::string("nothing") : std::to_string(it->second)) + " messages, not " +
          std::to_string(n));
  }
  return t;
}

// One crashmail toss of the load into fresh *.MSG areas under DIR, removed
// on the way out however the run ends; every area must hold its messages.
TToss TossPeer(const std::string& dir, const TLoad& load) {
  const TRemoveAtEnd gone{dir};
  const std::vector<std::string> tags = Tags();
  for (const char* sub : {"in", "out", "tmp", "msg/netmail", "msg/bad"}) fs::create_directories(dir + "/" + sub);
  std::string prefs = "SYSOP \"" + kSysop + "\"\nLOGFILE \"" + dir + "/crashmail.log\"\nLOGLEVEL 3\nDUPEFILE \"" +
                      dir + "/crashmail.dupes\" 200000\nDUPEMODE KILL\nLOOPMODE IGNORE\nDEFAULTZONE 99\nINBOUND \"" +
                      dir + "/in\"\nOUTBOUND \"" + dir + "/out\"\nTEMPDIR \"" + dir + "/tmp\"\nCREATEPKTDIR \"" + dir +
                      "/tmp\"\nPACKETDIR \"" + dir + "/tmp\"\nSTATSFILE \"" + dir + "/crashmail.stats\"\nAKA " + kOurs +
                      "\nDOMAIN \"FidoNet\"\nNODE " + kUplink + " \"\" \"PKTPW\"\nNETMAIL \"NETMAIL\" " + kOurs +
                      " MSG \"" + dir + "/msg/netmail\"\nAREA \"BAD\" " + kOurs + " MSG \"" + dir + "/msg/bad\"\n";
  for (const std::string& e : tags) {
    fs::create_directories(dir + "/msg/" + e);
    prefs += "AREA \"" + e + "\" " + kOurs + " MSG \"" + dir + "/msg/" + e + "\"\nEXPORT " + kUplink + "\n";
  }
  WriteFile(dir + "/crashmail.prefs", prefs);
  for (const std::string& p : load.packets) {
    std::string name = fs::path(p).filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fs::copy_file(p, dir + "/in/" + name);
  }
  const TRun run = Timed(dir, {"/usr/bin/crashmail", "SETTINGS", dir + "/crashmail.prefs", "TOSS"}, dir + "/crashmail.out");
  if (run.exitCode != 0) Die("crashmail TOSS failed: " + ReadFile(dir + "/crashmail.out"));
  for (const auto& [area, n] : load.counts) {
    const std::string where = dir + "/msg/" + (area < 0 ? std::string("netmail") : tags[static_cast<size_t>(area)]);
    if (FilesIn(where) != static_cast<size_t>(n))
      Die(load.name + ": crashmail put " + std::to_string(FilesIn(where)) + " messages into " + where + ", not " +
          std::to_string(n));
  }
  TToss t;
  t.sample = {run.secs, run.cpuSecs};
  t.tosserCpu = run.cpuSecs;
  t.tosserPeakMb = run.maxRssMb;
  return t;
}

struct TSide {
  std::vector<TToss> runs;
  double Med(double TToss::*m) const {
    std::vector<double> v;
    for (const TToss& t : runs) v.push_back(t.*m);
    return paired::Median(v);
  }
};

}  // namespace

namespace {
int Main();
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--help") {
    std::puts(
        "usage: bench_toss_vs_crashmail   (KZ_BENCH_MSGS, KZ_BENCH_SMALL, KZ_BENCH_MEMORY_MAX, KZ_BENCH_MEMORY_BYTES, "
        "KZ_BENCH_ROUNDS, KZ_BENCH_KEEP)");
    return 0;
  }
  // A failure outside a measure (the set-up) ends the run; what it started
  // ends with it.
  try {
    return Main();
  } catch (const paired::TCheckFailed& e) {
    std::fprintf(stderr, "toss_vs_crashmail: %s\n", e.what());
    return 1;
  }
}

namespace {

int Main() {
  if (access("/usr/bin/crashmail", X_OK) != 0) Die("crashmail is missing (scripts/deps.sh installs it)");
  const int msgs = EnvInt("KZ_BENCH_MSGS", 10000);
  const int small = EnvInt("KZ_BENCH_SMALL", 1000);
  const int memoryMax = EnvInt("KZ_BENCH_MEMORY_MAX", 100000);
  const int memoryBytes = EnvInt("KZ_BENCH_MEMORY_BYTES", hubpkt::TShape{}.maxSize);
  std::string error;
  const std::string root = WorkRoot("kztoss", "/run/ours/kz", error);
  if (root.empty()) Die(error);
  // KZ_BENCH_KEEP leaves the folder (the last run's installation and logs)
  // for a look after the run.
  const bool keep = std::getenv("KZ_BENCH_KEEP") != nullptr;
  TRemoveAtEnd cleanup{keep ? std::string() : root};
  if (keep) {
    BenchKeepDir(root);
    std::printf("kept: %s\n", root.c_str());
  }

  hubpkt::TShape shape;
  shape.messages = msgs;
  const std::vector<hubpkt::TMsg> stream = hubpkt::Stream(shape);
  std::vector<TLoad> loads;
  loads.push_back(MakeLoad(root + "/load/hub", "hub packet, areas interleaved", stream, false));
  loads.push_back(MakeLoad(root + "/load/sorted", "the same, sorted by area", hubpkt::Sorted(stream), false));
  hubpkt::TShape smallShape = shape;
  smallShape.messages = small;
  smallShape.seed = 54;
  loads.push_back(MakeLoad(root + "/load/small", "one-message packets", hubpkt::Stream(smallShape), true));
  for (const TLoad& l : loads)
    if (l.packets.empty()) Die("the packet writer failed for " + l.name);

  paired::Header(("toss: a hub's packet of " + std::to_string(msgs) + " messages (" +
                  std::to_string(shape.minSize) + "-" + std::to_string(shape.maxSize) + " bytes, " +
                  std::to_string(kAreas) + " areas interleaved, 1 netmail in " + std::to_string(shape.netmailEvery) +
                  ", " + std::to_string(fs::file_size(loads[0].packets[0]) / 1000000) + " MB), the same sorted, and " +
                  std::to_string(small) + " one-message packets; kzmail TOSS /ND into qoserver against crashmail")
                     .c_str());

  std::vector<TSide> ours(loads.size()), peer(loads.size());
  std::vector<paired::TPair> pairs(loads.size());
  for (int r = 0; r < paired::Rounds(); ++r) {
    for (size_t l = 0; l < loads.size(); ++l) {
      const std::string dir = root + "/run";
      paired::Checked(pairs[l], loads[l].name.c_str(), [&] {
        auto runOurs = [&] { return TossOurs(dir + "/ours", loads[l]); };
        auto runPeer = [&] { return TossPeer(dir + "/peer", loads[l]); };
        TToss o, p;
        if (r % 2 == 0) {
          o = runOurs();
          p = runPeer();
        } else {
          p = runPeer();
          o = runOurs();
        }
        ours[l].runs.push_back(o);
        pairs[l].ours.push_back(o.sample);
        peer[l].runs.push_back(p);
        pairs[l].peer.push_back(p.sample);
      });
    }
  }
  paired::RowHeader("crashmail");
  paired::Row("hub packet, messages/s", pairs[0], msgs, "msg/s", true, 1.5, 1.0);
  paired::Row("the same sorted by area, messages/s", pairs[1], msgs, "msg/s", true, 1.5, 1.0);
  paired::Row("one-message packets, packets/s", pairs[2], small, "pkt/s", true, 1.2, 1.0);
  if (pairs[0].failed.empty() && pairs[1].failed.empty()) {
    std::vector<double> r;
    for (size_t i = 0; i < pairs[0].ours.size(); ++i) r.push_back(pairs[0].ours[i].wall / pairs[1].ours[i].wall);
    const double sortedOverHub = paired::Median(r);
    std::printf("%-50s %10.2f %10.2f %-6s %6.2f %6s  >= 1.00: %s\n", "ours: sorted against interleaved, msg/s",
                msgs / pairs[1].OursWall(), msgs / pairs[0].OursWall(), "msg/s", sortedOverHub, "-",
                sortedOverHub >= 1.0 ? "met" : "NOT met");
  }
  for (size_t l = 0; l < loads.size(); ++l)
    if (pairs[l].failed.empty())
      std::printf("%-50s kzmail %.2f s + qoserver %.2f s; crashmail %.2f s\n", (loads[l].name + ", CPU").c_str(),
                  ours[l].Med(&TToss::tosserCpu), ours[l].Med(&TToss::hostCpu), peer[l].Med(&TToss::tosserCpu));
  if (pairs[0].failed.empty()) {
    const double kzPeak = ours[0].Med(&TToss::tosserPeakMb), hostPeak = ours[0].Med(&TToss::hostPeakMb);
    std::printf("%-50s kzmail %.1f MB (<= 8: %s), qoserver %.1f MB (<= 16: %s); crashmail %.1f MB\n",
                "peak memory, hub packet", kzPeak, kzPeak <= 8 ? "met" : "NOT met", hostPeak,
                hostPeak <= 16 ? "met" : "NOT met", peer[0].Med(&TToss::tosserPeakMb));
  }
  paired::Footer();

  // Peak memory against the packet's size, hub packets of the same shape.
  std::printf("\npeak memory by packet size (hub shape, messages of at most %d bytes):\n", memoryBytes);
  for (int n = 1000; n <= memoryMax; n *= 10) {
    const std::string work = "  peak memory, " + std::to_string(n) + " messages";
    paired::TPair one;
    paired::Checked(one, work.c_str(), [&] {
      hubpkt::TShape s = shape;
      s.messages = n;
      s.seed = 55;
      s.maxSize = memoryBytes;
      s.minSize = std::min(s.minSize, memoryBytes);
      const TLoad l = MakeLoad(root + "/load/mem", std::to_string(n) + " messages", hubpkt::Stream(s), false);
      if (l.packets.empty()) Die("the packet writer failed");
      const double mb = double(fs::file_size(l.packets[0])) / 1e6;
      const TToss o = TossOurs(root + "/run/ours", l);
      const TToss p = TossPeer(root + "/run/peer", l);
      fs::remove_all(root + "/load/mem");
      std::printf("%s (%.1f MB): kzmail %.1f MB, qoserver %.1f MB, crashmail %.1f MB; %s; kzmail <= 8: %s\n",
                  work.c_str(), mb, o.tosserPeakMb, o.hostPeakMb, p.tosserPeakMb, paired::Load().c_str(),
                  o.tosserPeakMb <= 8 ? "met" : "NOT met");
    });
    if (!one.failed.empty()) paired::FailedRow(work.c_str(), one.failed);
  }
  return paired::ExitCode();
}

}  // namespace

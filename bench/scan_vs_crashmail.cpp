// The echomail export as an operator runs it: `kzmail SCAN` of 10,000 new
// host messages of one echo linked to 50 nodes, from a running qoserver, beside
// Debian's crashmail SCAN of the same messages as *.MSG files of one area
// exported to 50 nodes. Both pack a zip bundle per node with the same zip,
// storing the packets without compression: deflating them is the same child
// program's work on both sides and no part of the scan (KZ_BENCH_COMPRESS=1
// has zip compress as it does by default). Rounds pair ours and crashmail,
// alternating which runs first, each on fresh bases; every bundle is unpacked
// and its messages counted. Prints the medians of messages per second, CPU
// seconds (kzmail and qoserver together against crashmail, zip included on
// both sides), and the ratios (bench_scan_bench counts the host calls per
// message).
//
//   KZ_BENCH_MSGS     messages (default 10000)
//   KZ_BENCH_LINKS    linked nodes (default 50)
//   KZ_BENCH_ROUNDS   rounds (at least 5)
//   KZ_BENCH_COMPRESS 1: zip compresses the bundles (default: stored)
//
// The work folder is made under TMPDIR when kzinit takes the installation
// below it as a root (its directories must fit its fields), else under /tmp.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/mailbench.h"
#include "common/archlib.h"
#include "databases/kzinit.h"
#include "engine/fidomsg.h"
#include "hostclient/qosrv.h"
#include "platform/lasterror.h"

using namespace mailbench;

namespace {

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1, std::atoi(v)) : def;
}

const char* const kEcho = "BENCH.SCAN";

// Whether the bundles are compressed (zip's default) or stored (zip -0).
bool Compress() {
  const char* v = std::getenv("KZ_BENCH_COMPRESS");
  return v != nullptr && std::string(v) == "1";
}

// Our installation's zip archiver, storing when the bundles are not compressed.
bool StoreBundles(const std::string& root, std::string& error) {
  if (Compress()) return true;
  TArchiverRec rec;
  DefaultZipArchiver(rec);
  rec.CompressCmd = "zip -q -0 -j %f %s";
  std::ofstream f(root + "/SYSTEM/" + kArchiverFileName, std::ios::binary | std::ios::trunc);
  if (f.write(reinterpret_cast<const char*>(&rec), sizeof rec).flush()) return true;
  error = "cannot write " + root + "/SYSTEM/" + kArchiverFileName;
  return false;
}

std::string Body(int n) {
  std::string text = "Message " + std::to_string(n) + " written on this system for every link.\r";
  while (text.size() < 280) text += "Filler text to make the message a typical size, at " + std::to_string(text.size()) + ".\r";
  return text;
}

struct TScanRun {
  TRun run;
  double hostCpu = 0;
  bool ok = false;
};

// Posts MSGS messages into conference 1 through the client library.
bool Post(const THost& host, int msgs, std::string& error) {
  const std::string binding = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(host.Port()) + "]";
  if (QosrvConnectBinding(nullptr, binding.c_str()) != 1 || !BrakkenServerCreateContext() || !LoginSystem()) {
    error = "no host login (" + std::to_string(plat::GetLastError()) + ")";
    return false;
  }
  bool ok = true;
  for (int n = 1; n <= msgs && ok; ++n) {
    TMsgHeader h{};
    h.Conference = 1;
    std::strcpy(h.From.Name, "Sys Op");
    std::strcpy(h.To.Name, "All");
    std::snprintf(h.Subject, sizeof h.Subject, "Scan bench %d", n);
    h.MessageTime = 134000000000000000ull + uint64_t(n) * 10000000ull;
    const std::string text = Body(n);
    h.MsgSize = int32_t(text.size());
    ok = AddMessage(&h, text.c_str()) == 1;
    if (!ok) error = "AddMessage failed (" + std::to_string(plat::GetLastError()) + ")";
  }
  BrakkenServerDeleteContext();
  QosrvDisconnect();
  return ok;
}

// kzmail SCAN of MSGS new messages from a fresh qoserver; the run and the
// host's CPU during it.
TScanRun ScanOurs(const std::string& dir, int msgs, int links, std::string& error) {
  TScanRun t;
  THost host;
  if (!host.Start(dir + "/host", 1, error)) return t;
  const std::string root = dir + "/kz";
  if (!MakeInstallation(root, {kEcho}, links - 1, error) || !StoreBundles(root, error)) return t;
  if (!Post(host, msgs, error)) return t;
  const double cpu0 = ProcessCpu(host.Pid());
  t.run = Timed(root, {Bin("kzmail"), "SCAN"}, dir + "/kzmail.out");
  t.hostCpu = ProcessCpu(host.Pid()) - cpu0;
  const std::string out = ReadFile(dir + "/kzmail.out");
  if (t.run.exitCode != 0) {
    error = "kzmail SCAN failed: " + out;
    return t;
  }
  const std::string packed = "Msgs Packed: " + std::to_string(msgs);
  if (out.find(packed) == std::string::npos) {
    error = "kzmail SCAN did not pack every message: " + out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    return t;
  }
  t.ok = true;
  return t;
}

void Put(char* dst, size_t n, const std::string& s) { std::memcpy(dst, s.data(), std::min(n - 1, s.size())); }

TRun ScanPeer(const std::string& dir, int msgs, int links, std::string& error) {
  for (const char* sub : {"in", "out", "tmp", "msg/netmail", "msg/bad", "msg/echo"})
    fs::create_directories(dir + "/" + sub);
  std::string prefs = "SYSOP \"Sys Op\"\nLOGFILE \"" + dir + "/crashmail.log\"\nLOGLEVEL 3\nDUPEFILE \"" + dir +
                      "/crashmail.dupes\" 100000\nDUPEMODE KILL\nLOOPMODE IGNORE\nDEFAULTZONE 99\nINBOUND \"" + dir +
                      "/in\"\nOUTBOUND \"" + dir + "/out\"\nTEMPDIR \"" + dir + "/tmp\"\nCREATEPKTDIR \"" + dir +
                      "/tmp\"\nPACKETDIR \"" + dir + "/tmp\"\nSTATSFILE \"" + dir +
                      "/crashmail.stats\"\nPACKER \"ZIP\" \"/usr/bin/zip -q " + (Compress() ? "" : "-0 ") +
                      "-j %a %f\" \"/usr/bin/unzip -j %a\" \"PK\"\nAKA 99:1/999\nDOMAIN \"FidoNet\"\n";
  std::string exports = "EXPORT";
  for (int d = 0; d < links; ++d) {
    const std::string node = d == 0 ? "99:1/1" : "99:2/" + std::to_string(d);
    prefs += "NODE " + node + " \"ZIP\" \"\"\n";
    exports += " " + node;
  }
  prefs += "NETMAIL \"NETMAIL\" 99:1/999 MSG \"" + dir + "/msg/netmail\"\nAREA \"BAD\" 99:1/999 MSG \"" + dir +
           "/msg/bad\"\nAREA \"" + kEcho + "\" 99:1/999 MSG \"" + dir + "/msg/echo\"\n" + exports + "\n";
  WriteFile(dir + "/crashmail.prefs", prefs);
  // 1.msg is the area's high-water mark for crashmail: the messages start at 2.
  for (int n = 1; n <= msgs; ++n) {
    TFidoMsgHeader h{};
    Put(h.FromName, sizeof h.FromName, "Sys Op");
    Put(h.ToName, sizeof h.ToName, "All");
    Put(h.Subject, sizeof h.Subject, "Scan bench " + std::to_string(n));
    Put(h.DateTime, sizeof h.DateTime, "13 Dec 26  05:00:00");
    h.OrigNet = 1;
    h.OrigNode = 999;
    h.Attribute = 0x0100;  // local: written here, to be exported
    std::string file(reinterpret_cast<const char*>(&h), sizeof h);
    file += Body(n) + "--- bench\r * Origin: Bench (99:1/999)\r";
    file.push_back('\0');
    WriteFile(dir + "/msg/echo/" + std::to_string(n + 1) + ".msg", file);
  }
  TRun r = Timed(dir, {"/usr/bin/crashmail", "SETTINGS", dir + "/crashmail.prefs", "SCAN"}, dir + "/crashmail.out");
  if (r.exitCode != 0) error = "crashmail SCAN failed: " + ReadFile(dir + "/crashmail.out");
  return r;
}

// The bundles a scan left in an outbound tree (files with a day-of-week
// extension such as .MO0, .TU1).
std::vector<std::string> Bundles(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file()) continue;
    const std::string ext = it->path().extension().string();
    if (ext.size() == 4 && std::isdigit(static_cast<unsigned char>(ext[3]))) v.push_back(it->path().string());
  }
  return v;
}

// Every bundle unpacked and its messages counted: each link must get every
// message once.
void CheckBundles(const std::string& who, const std::string& dir, const std::string& outbound, int msgs, int links) {
  const std::vector<std::string> bundles = Bundles(outbound);
  long total = 0;
  for (const std::string& b : bundles) {
    const int n = BundleMessages(b, dir);
    if (n < 0) throw paired::TCheckFailed(who + ": the bundle " + b + " cannot be unpacked and read");
    total += n;
  }
  if (bundles.size() < size_t(links) || total != long(msgs) * links)
    throw paired::TCheckFailed(who + ": " + std::to_string(bundles.size()) + " bundles for " + std::to_string(links) +
                               " links hold " + std::to_string(total) + " messages, not " +
                               std::to_string(long(msgs) * links));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--help") {
    std::puts("usage: bench_scan_vs_crashmail   (KZ_BENCH_MSGS, KZ_BENCH_LINKS, KZ_BENCH_ROUNDS)");
    return 0;
  }
  const int msgs = EnvInt("KZ_BENCH_MSGS", 10000);
  const int links = std::max(2, EnvInt("KZ_BENCH_LINKS", 50));
  if (access("/usr/bin/crashmail", X_OK) != 0)
    return std::fprintf(stderr, "crashmail is missing (scripts/deps.sh installs it)\n"), 1;
  std::string error;
  const std::string root = WorkRoot("kzscan", "/ours/kz", error);
  if (root.empty()) return std::fprintf(stderr, "scan_vs_crashmail: %s\n", error.c_str()), 1;
  const TRemoveAtEnd cleanup{root};
  paired::Header(("scan: " + std::to_string(msgs) + " new messages of one echo to " + std::to_string(links) +
                  " linked nodes, a zip bundle each (" + (Compress() ? "compressed" : "stored, zip -0") +
                  " on both sides); every bundle unpacked and its messages counted")
                     .c_str());
  std::vector<double> hostCpu, kzmailCpu;
  // Each run's folder goes however the run ends (a failed check included), so
  // that the next round starts on fresh bases.
  const paired::TPair p = paired::Run(
      [&] {
        const std::string dir = root + "/ours";
        const TRemoveAtEnd gone{dir};
        TScanRun t = ScanOurs(dir, msgs, links, error);
        if (!t.ok) throw paired::TCheckFailed(error);
        CheckBundles("kzmail SCAN", dir, dir + "/kz", msgs, links);
        hostCpu.push_back(t.hostCpu);
        kzmailCpu.push_back(t.run.cpuSecs);
        return paired::TSample{t.run.secs, t.run.cpuSecs + t.hostCpu};
      },
      [&] {
        const std::string dir = root + "/peer";
        const TRemoveAtEnd gone{dir};
        TRun r = ScanPeer(dir, msgs, links, error);
        if (r.exitCode != 0) throw paired::TCheckFailed(error);
        CheckBundles("crashmail SCAN", dir, dir, msgs, links);
        return paired::TSample{r.secs, r.cpuSecs};
      },
      paired::Rounds(), "scan");
  paired::RowHeader("crashmail");
  // The goal is judged with stored bundles: deflating is zip's work on both sides.
  if (Compress())
    paired::Row("scan, compressed bundles, msg/s (CPU: kz+host)", p, msgs, "msg/s", true, 0);
  else
    paired::Row("goal: scan, stored bundles, msg/s (CPU: kz+host)", p, msgs, "msg/s", true, 2.0);
  if (p.failed.empty())
    std::printf("%-50s kzmail %.2f s (zip included) + qoserver %.2f s; crashmail %.2f s\n", "CPU (medians)",
                paired::Median(kzmailCpu), paired::Median(hostCpu), p.PeerCpu());
  paired::Footer();
  return paired::ExitCode();
}

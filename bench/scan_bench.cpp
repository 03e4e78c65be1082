// Echo scanner export speed: 10,000 host messages of one conference exported to
// 50 downlinks (packets written, SEEN-BY and PATH built, messages marked Sent),
// against a host server stand-in on loopback. msgs_per_sec is the figure,
// host_calls_per_msg the requests the host served per message exported; the
// bundling step is left out (it runs the archiver once per downlink).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/benchhost.h"
#include "common/cfglib.h"
#include "common/datelib.h"
#include "common/isam/filer.h"
#include "databases/elinkdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "engine/echoscan.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/hostserver.h"
#include "platform/lasterror.h"
#include "platform/registry.h"

namespace fs = std::filesystem;

namespace {

const std::string& g_dir = benchhost::Dir();

// Error texts go to stderr under the bench's name, so they do not mix with the result table that
// Google Benchmark prints on stdout.
class QuietScanner : public TEchoScanner {
 public:
  using TEchoScanner::TEchoScanner;
  void WriteError(const std::string& text) override { std::fprintf(stderr, "scan_bench: %s\n", text.c_str()); }
};

// A host with the scanner's account and conference CONF, and the echo, node and
// link databases for DOWNLINKS nodes linked to the echo of that conference.
std::string SetUp(int conf, int downlinks, TKZConfig& cfg) {
  // An empty string means success all through SetUp; any other text is the reason, which the
  // caller hands to SkipWithError.
  const std::string error = benchhost::Start(
      "kzscanbench", R"("users": [{"id": 3, "name": "Z!KZ Z!LASTREAD", "password": "scanner"}],
     "conference_groups": [{"number": 0, "name": "Main"}],
     "conferences": [{"number": )" + std::to_string(conf) +
                         R"(, "name": "Bench", "mail_type": 1, "attachments": false, "group": 0}])");
  if (!error.empty()) return error;
  if (!BrakkenServerCreateContext() || !LoginSystem()) return "no host login";

  // The engine is started only when it is not running yet, and before the bases below are opened.
  if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  for (const char* sub : {"SYSTEM", "work", "out"}) fs::create_directories(g_dir + "/" + sub);
  // This has to come before the bases are built, because each of them takes its path from
  // SystemDir().
  SetSystemDir(g_dir + "/SYSTEM/");
  cfg = TKZConfig{};
  cfg.WorkPath = g_dir + "/work/";
  cfg.EchoOutPath = g_dir + "/out/";
  cfg.MainAddr.address = StrToAddr("2:5020/9");
  cfg.OriginText = "Scanner bench";
  TMailEchoBase echoes(SystemDir());
  TEchoLinkBase links(SystemDir() + "KZMLINK.DAT");
  TNBBase nodes(SystemDir());
  if (!echoes.IsOpen || !links.IsOpen || !nodes.IsOpen) return "databases not opened";
  TMailEchoRec e{};
  e.Conference = static_cast<uint16_t>(conf);
  e.NetName = "FIDONET";
  e.Tag = "BENCH.ECHO";
  int32_t ref = 0;
  if (echoes.AddEcho(ref, e) <= 0) return "echo not added";
  for (int i = 0; i < downlinks; ++i) {
    TNodeBookRec n{};
    // Every downlink gets its own address, ten to a net: i = 0 gives 2:5000/100 and i = 49 gives
    // 2:5004/149.
    n.Addr = TFtnAddr{2, static_cast<uint16_t>(5000 + i / 10), static_cast<uint16_t>(100 + i), 0};
    n.MailArchiver = "ZIP";
    if (nodes.AddNode(ref, n) <= 0) return "node not added";
    // NetName and Tag repeat those of the echo record and Node the address just added; the link
    // ties the two together by these values.
    TEchoLinkRec l{};
    l.NetName = "FIDONET";
    l.Tag = "BENCH.ECHO";
    l.Node = n.Addr;
    if (links.AddLink(l) <= 0) return "link not added";
  }
  return {};
}

// Stops at the first message the host does not take and returns false; those posted before it stay
// in the conference. The body is built once and shared, so only the subject number and the time
// differ.
bool PostMessages(int conf, int count) {
  std::string text;
  for (int line = 0; line < 20; ++line) text += "A line of an ordinary echomail message, line " + std::to_string(line) + ".\n";
  for (int i = 0; i < count; ++i) {
    TMsgHeader h{};
    h.Conference = conf;
    std::strcpy(h.From.Name, "Bench Writer");
    std::strcpy(h.To.Name, "All");
    std::snprintf(h.Subject, sizeof h.Subject, "Message %d", i);
    h.MessageTime = NowFileTime();
    if (AddMessage(&h, text.c_str()) != 1) return false;
  }
  return true;
}

void BM_ExportConference(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0)), downlinks = static_cast<int>(state.range(1));
  TKZConfig cfg;
  const std::string error = SetUp(1, downlinks, cfg);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Both totals run over all iterations, and the counters are worked out from them after the loop.
  int64_t exported = 0;
  uint64_t calls = 0;
  for (auto _ : state) {
    // Emptying the work folder and posting the messages are preparation and stay off the clock.
    state.PauseTiming();
    fs::remove_all(g_dir + "/work");
    fs::create_directories(g_dir + "/work");
    const bool posted = PostMessages(1, messages);
    state.ResumeTiming();
    // Checked only after ResumeTiming, so that the pause is closed on the failing path too.
    if (!posted) {
      state.SkipWithError("messages not posted");
      return;
    }
    QuietScanner scanner(0, cfg);
    scanner.CompressAfterScan = false;
    // RequestsServed is a running total that already includes the posting; the difference leaves
    // only the requests made during the scan.
    const uint64_t calls0 = benchhost::Server()->RequestsServed();
    scanner.ScanEchoMail("", "", "-1");
    calls += benchhost::Server()->RequestsServed() - calls0;
    exported += scanner.MsgsPacked;
    scanner.Destroy();
  }
  state.counters["msgs_per_sec"] = benchmark::Counter(static_cast<double>(exported), benchmark::Counter::kIsRate);
  // With nothing exported the figure is 0 instead of a division by zero.
  state.counters["host_calls_per_msg"] = exported ? double(calls) / double(exported) : 0;
  // A message counts once in exported however many nodes receive it, hence the factor: 10,000
  // messages to 50 downlinks are 500,000 copies.
  state.counters["copies_per_sec"] =
      benchmark::Counter(static_cast<double>(exported) * downlinks, benchmark::Counter::kIsRate);
}

}  // namespace

// The fixed iteration count keeps the library from calling the function again with growing counts,
// which would run SetUp and add the same echo, nodes and links again. Real time is used because
// the scan waits for the host, and the CPU time of this thread would miss that.
BENCHMARK(BM_ExportConference)->Args({10000, 50})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What one mailer session costs on the outbound side: selecting the remote's
// entries of the three queues, packing 1,000 host netmails and 1,000 stored
// messages into one packet, and the after-send pass that marks them sent. The
// queues hold 10,000 entries each, most of them for other nodes; the host is
// the host server stand-in in this process (loopback RPC).
//
// Beside it, Debian's crashmail exports the same 1,000 stored messages into a
// packet (SCAN, one process run): stored_ratio is crashmail's time over ours
// for that part.
//
// Sizes: KZ_SESSOUT_BENCH_HOST and KZ_SESSOUT_BENCH_STORED (default 1000 each),
// KZ_SESSOUT_BENCH_QUEUE (default 10000 entries per queue).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench/benchhost.h"
#include "common/attrlib.h"
#include "common/cfglib.h"
#include "common/qoapi.h"
#include "engine/fidomsg.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "mailer/linerec.h"
#include "mailer/sessout.h"
#include "mailer/transfer.h"

// Prepare builds the host's messages, the stored message files and in-memory images of the three
// queue files once, and g_dir and those images are shared by the rest. Each timed iteration first
// puts the queue files back, then counts, packs, marks the list as sent and finishes it, using the
// record that Line fills in. The phases are timed with their own clock readings, because the
// library reports a single time per iteration. After the loop the stored messages are packed once
// more by themselves, to be set against a crashmail run over equal messages. Prepare must have
// succeeded before Line, RestoreQueues or CrashmailScan is used, since they build their paths from
// g_dir.
extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// An unset or empty variable gives DEF. Anything else is raised to at least 1, so "0", "-5" and
// text that atoi reads as 0 all give 1.
int EnvInt(const char* name, int def) {
  const char* v = getenv(name);
  return v && *v ? std::max(1, atoi(v)) : def;
}

const int kHost = EnvInt("KZ_SESSOUT_BENCH_HOST", 1000);
const int kStored = EnvInt("KZ_SESSOUT_BENCH_STORED", 1000);
// The queue must hold at least the remote's own netmails: with 1000 + 1000 of them, a setting of
// 500 becomes 2000 and the netmail queue then has no foreign entries. kHost and kStored must stay
// defined above this line, as they are initialized in order.
const int kQueue = std::max(EnvInt("KZ_SESSOUT_BENCH_QUEUE", 10000), kHost + kStored);
constexpr int32_t kNetConf = 0;

std::string g_dir;
std::string g_net, g_mail, g_fat;  // the queue files as built, restored before each run

// At least 600 bytes long for any I. CrashmailScan multiplies that floor by the message count to
// judge its output, so change both together.
std::string Text(int i) {
  std::string t = "Netmail number " + std::to_string(i) + " of the session benchmark.\r";
  while (t.size() < 600) t += "A line of ordinary netmail text to give the message its usual size.\r";
  return t;
}

template <class T>
std::string Bytes(const std::vector<T>& v) {
  // Copies the records' raw memory, so T must be a plain struct without pointers or owning
  // members. A queue file is written as these records back to back, with no header.
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

bool WriteAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// The header carries net and node but not the zone, so zone 99 travels in the INTL line at the
// start of the text. The closing NUL is appended as a one-character string, because a "\0" literal
// would add nothing.
void WriteStored(const std::string& path, int number) {
  TFidoMsgHeader h{};
  SetFidoMsgField(h.FromName, sizeof h.FromName, "Bench Writer");
  SetFidoMsgField(h.ToName, sizeof h.ToName, "Far Reader");
  SetFidoMsgField(h.Subject, sizeof h.Subject, "Stored " + std::to_string(number));
  SetFidoMsgField(h.DateTime, sizeof h.DateTime, "02 Mar 26  10:00:00");
  h.DestNet = 1;
  h.DestNode = 1;
  h.OrigNet = 9;
  h.OrigNode = 9;
  h.Attribute = kAttrLocal | kAttrPrivate;
  WriteAll(path,
           std::string(reinterpret_cast<const char*>(&h), sizeof h) + "\x01INTL 99:1/1 99:9/9\r" + Text(number) +
               std::string(1, '\0'));
}

// The host, the stored messages and the three queues.
bool Prepare() {
  static std::once_flag once;
  static bool ok = false;
  // The setup runs once even if it fails: an early return leaves ok false, and later calls report
  // that same failure without trying again.
  std::call_once(once, [] {
    const std::string error = benchhost::Start(
        "kzsessoutbench", R"("users": [{"id": 1, "name": "Sys Op", "password": "x", "security": "Sysop"}],
        "conferences": [{"number": 0, "name": "Netmail", "mail_type": 3}])");
    if (!error.empty()) {
      std::fprintf(stderr, "session_outbound: %s\n", error.c_str());
      return;
    }
    g_dir = benchhost::Dir();
    if (!BrakkenServerCreateContext() || !LoginSystem()) {
      std::fprintf(stderr, "session_outbound: no host login\n");
      return;
    }
    for (const char* d : {"SYSTEM", "NETMAIL", "OUTB", "FILES", "IN", "WORK", "SEMA"}) fs::create_directories(g_dir + "/" + d);
    if (!SetSystemDir(g_dir + "/SYSTEM/")) return;

    std::vector<TNetQueRec> net;
    for (int i = 0; i < kHost; ++i) {
      TMsgHeader h{};
      h.Conference = kNetConf;
      std::strncpy(h.From.Name, "Sys Op", sizeof h.From.Name - 1);
      std::strncpy(h.To.Name, "Far Away", sizeof h.To.Name - 1);
      std::strncpy(h.Subject, ("Host " + std::to_string(i)).c_str(), sizeof h.Subject - 1);
      h.FtnDest = THostFtnAddr{99, 1, 1, 0};
      h.FtnOrig = THostFtnAddr{99, 9, 9, 0};
      h.MessageTime = 134000000000000000ULL + uint64_t(i) * 10000000ULL;
      if (AddMessage(&h, Text(i).c_str()) != 1) {
        std::fprintf(stderr, "session_outbound: the host did not take message %d\n", i);
        return;
      }
      TNetQueRec r{};
      // Read after AddMessage, which was given h by pointer; nothing here sets the number itself.
      r.MsgNum = h.MessageNumber;
      r.Dest = StrToAddr("99:1/1");
      r.Orig = StrToAddr("99:9/9");
      r.InHost = 1;
      r.HasConference = 1;
      r.Conference = kNetConf;
      net.push_back(r);
    }
    for (int i = 1; i <= kStored; ++i) {
      WriteStored(g_dir + "/NETMAIL/" + std::to_string(i) + ".MSG", i);
      // InHost stays 0 here, unlike in the entries above, and MsgNum is the number in the .MSG
      // file's name.
      TNetQueRec r{};
      r.MsgNum = i;
      r.Dest = StrToAddr("99:1/1");
      r.Orig = StrToAddr("99:9/9");
      net.push_back(r);
    }
    // The rest of every queue is for other nodes; a few bundles and attaches
    // are the remote's.
    for (int i = static_cast<int>(net.size()); i < kQueue; ++i) {
      TNetQueRec r{};
      r.MsgNum = 70000 + i;
      r.Dest = StrToAddr("99:2/" + std::to_string(i));
      r.Orig = StrToAddr("99:9/9");
      net.push_back(r);
    }
    std::vector<TMailQueRec> mail(static_cast<size_t>(kQueue));
    std::vector<TFatQueRec> fat(static_cast<size_t>(kQueue));
    for (int i = 0; i < kQueue; ++i) {
      // Entry 0 and each thousandth after it, so 10,000 entries hold 10 bundles and 10 attaches
      // for the remote. These alone get a real file on disk.
      const bool ours = i % 1000 == 0;
      TMailQueRec& m = mail[static_cast<size_t>(i)];
      char name[16];
      // Eight hex digits and the extension take 13 bytes with the NUL: entry 1000 becomes
      // 000003E8.MO1.
      std::snprintf(name, sizeof name, "%08X.MO1", i);
      m.BundleName.assign(name);
      m.Dest = StrToAddr(ours ? "99:1/1" : "99:3/" + std::to_string(i));
      m.Mark = kQueMark;
      if (ours) WriteAll(g_dir + "/OUTB/" + name, "bundle");
      TFatQueRec& f = fat[static_cast<size_t>(i)];
      f.Dest = StrToAddr(ours ? "99:1/1" : "99:4/" + std::to_string(i));
      f.Files.assign(g_dir + "/FILES/file" + std::to_string(i) + ".zip");
      f.Mark = kQueMark;
      if (ours) WriteAll(f.Files.str(), "file");
    }
    g_net = Bytes(net);
    g_mail = Bytes(mail);
    g_fat = Bytes(fat);
    ok = true;
  });
  return ok;
}

// The after-send pass works on the queues, so each run needs them rewritten whole. Host messages,
// .MSG files and bundles are not put back. The request file bears the line's RemoteHexName; the
// error code keeps its absence from throwing.
void RestoreQueues() {
  WriteAll(g_dir + "/SYSTEM/" + kNetQueueFile, g_net);
  WriteAll(g_dir + "/SYSTEM/" + kMailQueueFile, g_mail);
  WriteAll(g_dir + "/SYSTEM/" + kFatQueueFile, g_fat);
  std::error_code ec;
  fs::remove(g_dir + "/WORK/00010001.REQ", ec);
}

TNodeRec& Line() {
  TNodeRec& line = LineRec(1);
  line.LineNo = 1;
  line.HostNode = 5;
  line.Cfg.MainAddr = StrToFullAddr("99:9/9@benchnet");
  line.Cfg.NetmailConference = kNetConf;
  line.Cfg.NetmailPath.assign(g_dir + "/NETMAIL/");
  line.Cfg.EchoOutPath.assign(g_dir + "/OUTB/");
  line.Cfg.FilesPath.assign(g_dir + "/FILES/");
  line.Cfg.InboundPath.assign(g_dir + "/IN/");
  line.Cfg.WorkPath.assign(g_dir + "/WORK/");
  line.Cfg.SemaphorePath.assign(g_dir + "/SEMA/");
  line.Cfg.ForceIntl = 1;
  // Must match the Dest of the entries Prepare made for the remote, or nothing is selected.
  line.RemoteAddrList = "99:1/1";
  line.OwnAkaList = "99:9/9";
  line.OwnAddress = StrToFullAddr("99:9/9@benchnet");
  // Net 1 and node 1 as four hex digits each.
  line.RemoteHexName = "00010001";
  line.SessionPassword = "pw";
  return line;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Crashmail's SCAN of the stored messages into a packet for 99:1/1; seconds,
// or a negative value when crashmail is missing or failed.
double CrashmailScan() {
  const std::string cm = g_dir + "/cm";
  std::error_code ec;
  // Output left by an earlier scan would otherwise count towards the size check below.
  fs::remove_all(cm, ec);
  for (const char* sub : {"in", "outbound", "tmp", "netmail"}) fs::create_directories(cm + "/" + sub);
  // The same messages, not yet sent. Crashmail keeps 1.msg as its high-water
  // mark and exports from 2.msg on.
  WriteStored(cm + "/netmail/1.msg", 0);
  for (int i = 1; i <= kStored; ++i) WriteStored(cm + "/netmail/" + std::to_string(i + 1) + ".msg", i);
  // The addresses and packet password equal those of our own stored-only packing, and the paths
  // all lie below cm.
  WriteAll(cm + "/crashmail.prefs",
           "SYSOP \"Bench\"\nLOGFILE \"" + cm + "/crashmail.log\"\nLOGLEVEL 1\nDUPEFILE \"" + cm +
               "/dupes\" 200\nDUPEMODE IGNORE\nLOOPMODE IGNORE\nDEFAULTZONE 99\nINBOUND \"" + cm + "/in\"\nOUTBOUND \"" +
               cm + "/outbound\"\nTEMPDIR \"" + cm + "/tmp\"\nCREATEPKTDIR \"" + cm + "/tmp\"\nPACKETDIR \"" + cm +
               "/tmp\"\nSTATSFILE \"" + cm + "/stats\"\nAKA 99:9/9\nDOMAIN \"benchnet\"\nNODE 99:1/1 \"\" \"pw\"\nROUTE 99:1/1 99:1/1 99:9/9\n"
               "NETMAIL \"NETMAIL\" 99:9/9 MSG \"" + cm + "/netmail\"\n");
  std::vector<std::string> args = {"crashmail", "SETTINGS", cm + "/crashmail.prefs", "SCAN"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in this order in the child: stdout goes to /dev/null first, then stderr is
  // made a copy of it. The directory change leaves our own process where it is.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cm.c_str());
  // Started before the spawn, so the time includes crashmail's start and exit.
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  // Taken before the directory walk, which is not part of crashmail's work.
  const double took = Seconds(t0, Clock::now());
  // It counts only when the messages went out.
  uintmax_t written = 0;
  for (const auto& e : fs::recursive_directory_iterator(cm + "/outbound", ec))
    if (e.is_regular_file(ec)) written += e.file_size(ec);
  // With 1000 messages, less than 600,000 bytes means that some did not go out, and a short run
  // would flatter crashmail's time.
  if (written < static_cast<uintmax_t>(kStored) * 600) {
    std::fprintf(stderr, "session_outbound: crashmail exported %ju bytes only\n", written);
    return -1;
  }
  return took;
}

void BM_SessionOutbound(benchmark::State& state) {
  if (!Prepare()) {
    state.SkipWithError("no host");
    return;
  }
  TNodeRec& line = Line();
  double select = 0, pack = 0, finish = 0, storedOnly = 0;
  int64_t packed = 0, runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RestoreQueues();
    state.ResumeTiming();

    const auto t0 = Clock::now();
    TStrList* list = nullptr;
    const int32_t counted = CountSessionNetmail(line) + CountSessionBundles(line.RemoteAddrList, false, true) +
                            CountSessionAttaches(line);
    const auto t1 = Clock::now();
    int32_t attaches = 0;
    const int32_t n = PackSessionNetmail(list, line, attaches);
    AddSessionBundles(true, list, static_cast<int16_t>(line.HostNode), true, false, line.RemoteAddrList,
                      line.Cfg.EchoOutPath.str());
    AddSessionAttaches(list, line);
    const auto t2 = Clock::now();
    state.PauseTiming();
    // counted also includes bundles and attaches, so it may exceed n but must not fall below it.
    if (n != kHost + kStored || counted < n) {
      state.SkipWithError(("packed " + std::to_string(n) + " of " + std::to_string(kHost + kStored)).c_str());
      DisposeStrList(list);
      return;
    }
    // Nothing is transmitted here, so the entries are marked sent by hand, off the clock, to give
    // the finishing pass a full list to work through.
    for (TStrNode* node = list->Head; node != nullptr; node = node->Next) {
      node->Word2 = fsSent;
      node->Tag = 10000;
    }
    state.ResumeTiming();
    const auto t3 = Clock::now();
    FinishSessionOutbound(line, list);
    const auto t4 = Clock::now();
    DisposeStrList(list);
    select += Seconds(t0, t1);
    pack += Seconds(t1, t2);
    finish += Seconds(t3, t4);
    packed += n;
    ++runs;
  }
  // The stored part alone, ours beside crashmail's SCAN.
  {
    RestoreQueues();
    TPktTarget t;
    t.WorkDir = g_dir + "/OUT5/";
    t.OwnAddress = StrToFullAddr("99:9/9@benchnet");
    t.PktDest = t.Dest = StrToAddr("99:1/1");
    t.Orig = StrToAddr("99:9/9");
    t.Password = "pw";
    std::string pkt;
    const auto s0 = Clock::now();
    // pkt is handed from call to call and afterwards names the packet to delete.
    for (int i = 1; i <= kStored; ++i) AddMsgFileToPkt(t, g_dir + "/NETMAIL/" + std::to_string(i) + ".MSG", pkt);
    storedOnly = Seconds(s0, Clock::now());
    std::error_code ec;
    fs::remove(pkt, ec);
  }
  const double peer = CrashmailScan();
  if (runs > 0) {
    state.counters["select_ms"] = 1000 * select / static_cast<double>(runs);
    state.counters["pack_ms"] = 1000 * pack / static_cast<double>(runs);
    state.counters["finish_ms"] = 1000 * finish / static_cast<double>(runs);
    // Selection time is left out: 6000 messages over three runs with 0.5 s of packing and
    // finishing give 12,000 a second.
    state.counters["msgs_per_s"] = static_cast<double>(packed) / (pack + finish);
  }
  state.counters["stored_ms"] = 1000 * storedOnly;
  // Without a valid crashmail time both counters are left out. A ratio above 1 means ours was
  // faster: 0.2 s against 0.05 s gives 4.
  if (peer > 0) {
    state.counters["crashmail_scan_ms"] = 1000 * peer;
    state.counters["stored_ratio"] = peer / storedOnly;
  }
}
// The fixed count keeps the library from choosing its own number of these costly runs. Real time
// also counts the waits for the host's replies, which CPU time would miss.
BENCHMARK(BM_SessionOutbound)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

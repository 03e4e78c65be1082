// What the host stand-in spends storing a hub's echomail: a fresh qoserver
// (a child on loopback, as in the toss benchmark) gets the messages of a
// hub's packet (20 areas interleaved, 300-5,000 bytes, one netmail in 50)
// posted as the tosser posts them, 100 to an AddMessages call, from this
// process. Each round counts qoserver's own CPU from the first post until it
// is idle after the last answer (its last commits and checkpoints included),
// and then checks that every conference holds its messages.
// Prints the medians: qoserver CPU per 10,000 messages, messages a second and
// this process's own CPU (the client side of the calls).
//
//   KZ_BENCH_MSGS    messages a round (default 10000)
//   KZ_BENCH_ROUNDS  rounds (at least 5)
//   KZ_BENCH_PEER    another qoserver (another build): each round runs both,
//                    the order alternating, and the ratio of their CPU is printed
//   KZ_BENCH_PACE    messages a second at most (a tosser's pace; default: as
//                    fast as the server answers)
//   KZ_BENCH_BATCH   messages a call (default 100, the tosser's batch)
//   KZ_BENCH_BASE    messages the host holds before the round (default 0):
//                    an operator's host is not empty, and its indexes are larger
//   KZ_BENCH_PERF    a file name: the first round runs under
//                    `perf record --call-graph dwarf -p <qoserver>` into it
//   KZ_BENCH_LOG     a file name: each round's qoserver log is added to it
//
// Each round also times the fixed cost of a call: 10,000 calls that store
// nothing (GetBrakkenServerContextHandle: the context looked up, no database),
// the CPU of both sides per call.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "bench/hubpkt.h"
#include "bench/mailbench.h"
#include "bench/paired.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"

using namespace mailbench;

namespace {

constexpr int kAreas = 20;
// Messages a call: the tosser's batch, or KZ_BENCH_BATCH (1: one-message packets).
int Batch() {
  const char* b = std::getenv("KZ_BENCH_BATCH");
  return b && std::atoi(b) > 0 ? std::min(std::atoi(b), 256) : 100;
}
const int kBatch = Batch();

// A failed step or check ends the benchmark; the host of the round is
// stopped on the way out (main catches it).
[[noreturn]] void Die(const std::string& why) { throw paired::TCheckFailed(why); }

// A tossed echomail's text as the host gets it: kludges, the body, tear line,
// origin and the SEEN-BY and PATH lines.
std::string Text(const hubpkt::TMsg& m) {
  std::string t = "\x01MSGID: 99:1/1 " + std::to_string(0x10000000 + m.number) + "\r\x01PID: hub\r";
  static const std::string line = "The quick brown fox jumps over the lazy dog, and again, and again. ";
  while (int(t.size()) < m.size) t += line.substr(0, std::min(line.size(), size_t(m.size) - t.size())) + "\r";
  t += "--- hub\r * Origin: A hub (99:1/1)\r SEEN-BY: 1/1 999\r\x01PATH: 1/1\r";
  return t;
}

TMsgHeader Header(const hubpkt::TMsg& m) {
  TMsgHeader h{};
  h.Conference = m.area < 0 ? kAreas + 1 : m.area + 1;
  std::snprintf(h.From.Name, sizeof h.From.Name, "Writer %d", m.number % 97);
  std::snprintf(h.To.Name, sizeof h.To.Name, "%s", m.area < 0 ? "Sys Op" : "All");
  std::snprintf(h.Subject, sizeof h.Subject, "Hub message %d", m.number);
  h.MessageTime = 133000000000000000ull + uint64_t(m.number) * 10000000ull;
  std::snprintf(h.Network, sizeof h.Network, "HUBNET");
  h.FtnOrig = {99, 1, 1, 0};
  h.FtnDest = {99, 1, 999, 0};
  return h;
}

struct TRound {
  double hostCpu = 0, clientCpu = 0, secs = 0;
  double bareHostUs = 0, bareClientUs = 0;  // a call that stores nothing, per call
};

constexpr int kBareCalls = 10000;

// This process's CPU: the client library's share of each call (marshalling,
// transport) besides building the messages, which costs the same in every build.
double OwnCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Posts the messages, 100 to a call, at most one each `perMessage` seconds on
// average (0: as fast as the host answers); every one must be stored.
void Post(const std::vector<hubpkt::TMsg>& msgs, double perMessage) {
  std::vector<TMsgHeader> headers(kBatch);
  std::vector<std::string> texts(kBatch);
  std::vector<const char*> p(kBatch);
  std::vector<uint32_t> lengths(kBatch), statuses(kBatch);
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t at = 0; at < msgs.size(); at += kBatch) {
    const int n = int(std::min(msgs.size() - at, size_t(kBatch)));
    for (int i = 0; i < n; ++i) {
      headers[size_t(i)] = Header(msgs[at + size_t(i)]);
      texts[size_t(i)] = Text(msgs[at + size_t(i)]);
      p[size_t(i)] = texts[size_t(i)].c_str();
      lengths[size_t(i)] = uint32_t(texts[size_t(i)].size());
    }
    if (perMessage > 0)
      std::this_thread::sleep_until(t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(perMessage * double(at))));
    if (AddMessages(n, headers.data(), p.data(), lengths.data(), statuses.data()) != 1) Die("AddMessages failed");
    for (int i = 0; i < n; ++i)
      if (statuses[size_t(i)] != 0) Die("a message was refused: " + std::to_string(statuses[size_t(i)]));
  }
}

TRound Round(const std::string& dir, const std::string& program, const std::vector<hubpkt::TMsg>& before,
             const std::vector<hubpkt::TMsg>& msgs, const std::string& perfOut) {
  std::string error;
  THost host;
  if (!host.Start(dir + "/host", kAreas + 1, error, program)) Die(error);
  const std::string binding = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(host.Port()) + "]";
  if (QosrvConnectBinding(nullptr, binding.c_str()) != 1 || !BrakkenServerCreateContext() || !LoginSystem())
    Die("no connection to qoserver");
  if (!before.empty()) {
    Post(before, 0);
    sleep(2);  // its commits and checkpoints are over before the round counts
  }
  pid_t perf = -1;
  if (!perfOut.empty()) {
    const std::string pid = std::to_string(host.Pid());
    const char* argv[] = {"perf", "record", "-q", "-F", "2000", "--call-graph", "dwarf,32768", "-p", pid.c_str(),
                          "-o", perfOut.c_str(), nullptr};
    if (posix_spawnp(&perf, "perf", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) Die("no perf");
    usleep(500000);  // perf attaches
  }
  const double cpu0 = ProcessCpu(host.Pid());
  const double own0 = OwnCpu();
  const char* pace = std::getenv("KZ_BENCH_PACE");
  const auto t0 = std::chrono::steady_clock::now();
  Post(msgs, pace && std::atof(pace) > 0 ? 1.0 / std::atof(pace) : 0);
  TRound r;
  r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.clientCpu = OwnCpu() - own0;
  // The work an answer does not wait for (the last commits, checkpoints) is
  // the store's too: counted until the server has been idle for a moment.
  double cpu = ProcessCpu(host.Pid());
  for (int quiet = 0, wait = 0; quiet < 2 && wait < 40; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double now = ProcessCpu(host.Pid());
    quiet = now - cpu < 0.005 ? quiet + 1 : 0;
    cpu = now;
  }
  r.hostCpu = cpu - cpu0;
  if (perf > 0) {
    kill(perf, SIGINT);
    waitpid(perf, nullptr, 0);
  }
  const double bare0 = ProcessCpu(host.Pid()), bareOwn0 = OwnCpu();
  for (int i = 0; i < kBareCalls; ++i)
    if (GetBrakkenServerContextHandle() == 0) Die("GetBrakkenServerContextHandle failed");
  r.bareHostUs = (ProcessCpu(host.Pid()) - bare0) * 1e6 / kBareCalls;
  r.bareClientUs = (OwnCpu() - bareOwn0) * 1e6 / kBareCalls;
  std::map<int, int> counts = hubpkt::Counts(msgs);
  for (const auto& [area, n] : hubpkt::Counts(before)) counts[area] += n;
  for (const auto& [area, n] : counts) {
    const int conf = area < 0 ? kAreas + 1 : area + 1;
    const int32_t count = GetTotalMessagesInConference(conf);
    if (count != n)
      Die("conference " + std::to_string(conf) + " holds " + std::to_string(count) + " messages, not " +
          std::to_string(n));
  }
  BrakkenServerDeleteContext();
  QosrvDisconnect();
  host.Stop();
  if (const char* log = std::getenv("KZ_BENCH_LOG"); log && *log)
    std::ofstream(log, std::ios::app) << ReadFile(dir + "/host/qoserver.log");
  return r;
}

int Main();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--help") {
    std::puts(
        "usage: bench_host_store   (KZ_BENCH_MSGS, KZ_BENCH_ROUNDS, KZ_BENCH_PEER, KZ_BENCH_PACE, KZ_BENCH_BATCH, KZ_BENCH_BASE, KZ_BENCH_PERF, KZ_BENCH_LOG)");
    return 0;
  }
  try {
    return Main();
  } catch (const paired::TCheckFailed& e) {
    std::printf("host store failed: %s\n", e.what());
    return 1;
  }
}

namespace {

int Main() {
  const char* m = std::getenv("KZ_BENCH_MSGS");
  hubpkt::TShape shape;
  shape.messages = m && *m ? std::max(kBatch, std::atoi(m)) : 10000;
  const char* perf = std::getenv("KZ_BENCH_PERF");
  const char* peer = std::getenv("KZ_BENCH_PEER");
  const std::string root = TempRoot("kzhoststore");
  if (root.empty()) Die("no temporary directory");
  TRemoveAtEnd cleanup{root};
  const char* b = std::getenv("KZ_BENCH_BASE");
  hubpkt::TShape baseShape = shape;
  baseShape.messages = b && *b ? std::max(0, std::atoi(b)) : 0;
  baseShape.seed = 56;
  // Numbered after the measured ones: no subject repeats.
  const std::vector<hubpkt::TMsg> before = hubpkt::Stream(baseShape, shape.messages + 1);
  const std::vector<hubpkt::TMsg> msgs = hubpkt::Stream(shape);
  std::printf("host store: %d messages of a hub's packet (%d areas interleaved, %d-%d bytes), %d to a call, into a "
              "host holding %d; %s\n",
              shape.messages, kAreas, shape.minSize, shape.maxSize, kBatch, baseShape.messages, paired::Load().c_str());
  struct TSide {
    std::string name, program;
    std::vector<double> cpu, rate, client, bareHost, bareClient;
  };
  std::vector<TSide> sides{{"qoserver", Bin("qoserver"), {}, {}, {}, {}, {}}};
  if (peer && *peer) sides.push_back({peer, peer, {}, {}, {}, {}, {}});
  std::vector<double> ratios;
  for (int r = 0; r < paired::Rounds(); ++r) {
    for (size_t k = 0; k < sides.size(); ++k) {
      TSide& side = sides[(k + size_t(r)) % sides.size()];  // the order alternates
      const TRound t = Round(root + "/run", side.program, before, msgs, r == 0 && &side == &sides[0] && perf ? perf : "");
      fs::remove_all(root + "/run");
      side.cpu.push_back(t.hostCpu * 10000.0 / shape.messages);
      side.rate.push_back(shape.messages / t.secs);
      side.client.push_back(t.clientCpu * 10000.0 / shape.messages);
      side.bareHost.push_back(t.bareHostUs);
      side.bareClient.push_back(t.bareClientUs);
      std::printf("  round %d, %s: %.3f s CPU, %.0f messages/s; client %.3f s CPU; a bare call %.1f + %.1f us\n",
                  r + 1, side.name.c_str(), t.hostCpu, side.rate.back(), t.clientCpu, t.bareHostUs, t.bareClientUs);
    }
    if (sides.size() == 2) ratios.push_back(sides[1].cpu.back() / sides[0].cpu.back());
  }
  for (const TSide& side : sides)
    std::printf("%s: CPU per 10,000 messages (median) %.3f s; messages/s %.0f; client CPU per 10,000 %.3f s\n",
                side.name.c_str(), Median(side.cpu), Median(side.rate), Median(side.client));
  for (const TSide& side : sides)
    std::printf("%s: a call that stores nothing (median), CPU per call: server %.1f us, client %.1f us\n",
                side.name.c_str(), Median(side.bareHost), Median(side.bareClient));
  if (!ratios.empty()) std::printf("CPU of the other build against this one (median of the rounds): %.2f\n", Median(ratios));
  std::printf("%s\n", paired::Load().c_str());
  return 0;
}

}  // namespace

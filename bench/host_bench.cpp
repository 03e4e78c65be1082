// AddMessage calls per second through libqosrv.so to a host server stand-in
// on loopback, on 1 and 8 threads (each thread its own context, as the
// tosser's threads have). items_per_second is the figure; at the end the
// rates and the ratio of 8 threads to one are printed, beside those of a bare
// loopback TCP echo of the same sizes: what this machine's loopback allows
// 8 threads at best.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchhost.h"
#include "hostclient/qosrv.h"
#include "hostserver/hostserver.h"
#include "hostserver/msgbase.h"
#include "platform/lasterror.h"
#include "platform/registry.h"

namespace {

std::atomic<uint64_t> g_serial{0};

// One seeded server for the whole run, and the client connected to it.
bool StartOnce(benchmark::State& state) {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [&] {
    const std::string error = benchhost::Start(
        "kzhostbench", R"("conferences": [{"number": 0, "name": "Bench", "attachments": true}])");
    if (!error.empty()) std::fprintf(stderr, "host_bench: %s\n", error.c_str());
    ok = error.empty();
  });
  if (!ok) state.SkipWithError("no host server");
  return ok;
}

void BM_AddMessage(benchmark::State& state) {
  if (!StartOnce(state)) return;
  if (!BrakkenServerCreateContext() || !LoginSystem()) {
    state.SkipWithError("no context or login");
    return;
  }
  const std::string text(1500, 'x');  // a typical echomail text
  TMsgHeader base{};
  std::strcpy(base.From.Name, "Bench Writer");
  std::strcpy(base.To.Name, "All");
  std::strcpy(base.Network, "KZTOSS");
  for (auto _ : state) {
    TMsgHeader h = base;
    uint64_t n = ++g_serial;
    std::snprintf(h.Subject, sizeof h.Subject, "Bench message %llu", static_cast<unsigned long long>(n));
    h.MessageTime = 133000000000000000ull + n;
    if (!AddMessage(&h, text.c_str())) {
      state.SkipWithError("AddMessage failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  BrakkenServerDeleteContext();
}
BENCHMARK(BM_AddMessage)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// The tosser's way: messages posted 100 to a call (AddMessages), one commit
// each call; items are messages.
void BM_AddMessagesBatched(benchmark::State& state) {
  if (!StartOnce(state)) return;
  if (!BrakkenServerCreateContext() || !LoginSystem()) {
    state.SkipWithError("no context or login");
    return;
  }
  constexpr int kBatch = 100;
  const std::string text(1500, 'x');
  std::vector<TMsgHeader> headers(kBatch);
  std::vector<const char*> texts(kBatch, text.c_str());
  std::vector<uint32_t> lengths(kBatch, uint32_t(text.size())), statuses(kBatch);
  for (auto _ : state) {
    for (TMsgHeader& h : headers) {
      h = TMsgHeader{};
      std::strcpy(h.From.Name, "Bench Writer");
      std::strcpy(h.To.Name, "All");
      std::strcpy(h.Network, "KZTOSS");
      uint64_t n = ++g_serial;
      std::snprintf(h.Subject, sizeof h.Subject, "Bench message %llu", static_cast<unsigned long long>(n));
      h.MessageTime = 133000000000000000ull + n;
    }
    if (AddMessages(kBatch, headers.data(), texts.data(), lengths.data(), statuses.data()) != 1 ||
        std::any_of(statuses.begin(), statuses.end(), [](uint32_t st) { return st != 0; })) {
      state.SkipWithError("AddMessages failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  BrakkenServerDeleteContext();
}
BENCHMARK(BM_AddMessagesBatched)->UseRealTime()->MinTime(2.0);

// What limits one thread: a host call that touches no table (the loopback
// round trip of a request and its answer) ...
void BM_RoundTrip(benchmark::State& state) {
  if (!StartOnce(state)) return;
  if (!BrakkenServerCreateContext() || !LoginSystem()) {
    state.SkipWithError("no context or login");
    return;
  }
  for (auto _ : state) {
    if (GetBrakkenServerContextHandle() == 0) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  BrakkenServerDeleteContext();
}
BENCHMARK(BM_RoundTrip)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

// ... and the message base's own add, in this thread without any call: the
// message stored in the open transaction and written to the redo log, the
// group commits (WAL, synchronous=NORMAL) shared among the messages.
void BM_MessageBaseAdd(benchmark::State& state) {
  const std::string dir = benchhost::Dir().empty() ? std::string("/tmp") : benchhost::Dir();
  const std::string db = dir + "/floor.db";
  for (const char* end : {"", "-wal", "-shm", "-redo"}) std::filesystem::remove(db + end);
  qohost::KeepFreedMemory();  // as the server program does
  {
    qohost::MsgBase base;
    std::string error;
    qohost::ConferenceRow c;
    c.number = 0;
    c.name = "Floor";
    if (!base.Open(db, error) || !base.AddConference(c, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const std::string text(1500, 'x');
    uint64_t n = 0;
    for (auto _ : state) {
      TMsgHeader h{};
      std::strcpy(h.From.Name, "Bench Writer");
      std::strcpy(h.To.Name, "All");
      std::snprintf(h.Subject, sizeof h.Subject, "Floor message %llu", static_cast<unsigned long long>(++n));
      h.MessageTime = 133000000000000000ull + n;
      if (base.Add(h, text) != 0) {
        state.SkipWithError("Add failed");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations());
  }
  // The base (and its checkpoint thread) is gone before its files are.
  std::filesystem::remove(db);
  std::filesystem::remove(db + "-wal");
  std::filesystem::remove(db + "-shm");
  std::filesystem::remove(db + "-redo");
}
BENCHMARK(BM_MessageBaseAdd)->UseRealTime()->MinTime(1.0);

// ---- The peer: a bare loopback TCP echo ---------------------------------------

// The sizes of one AddMessage call of the benchmark above on the wire: the
// request (PDU header, context handle, message header, the 1,500-byte text as
// a counted string) and the answer (PDU header, message header, result).
constexpr size_t kPduHeader = 24, kContextHandle = 20, kCountedString = 12;
constexpr size_t kEchoRequest = kPduHeader + kContextHandle + sizeof(TMsgHeader) + kCountedString + 1501;
constexpr size_t kEchoAnswer = kPduHeader + sizeof(TMsgHeader) + 4;

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool RecvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Listens on loopback for the whole run; one thread per connection reads a
// request whole and answers it, as the host server's connection threads do.
// Returns the port, or 0 with the failure written to stderr.
uint16_t EchoPort() {
  static const uint16_t port = [] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::fprintf(stderr, "host_bench: echo peer: %s\n", std::strerror(errno));
      if (fd >= 0) close(fd);
      return uint16_t(0);
    }
    std::thread([fd] {
      for (;;) {
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          std::fprintf(stderr, "host_bench: echo peer accept: %s\n", std::strerror(errno));
          return;
        }
        NoDelay(c);
        std::thread([c] {
          std::vector<char> request(kEchoRequest), answer(kEchoAnswer, 'a');
          while (RecvAll(c, request.data(), request.size()) && SendAll(c, answer.data(), answer.size())) {
          }
          close(c);
        }).detach();
      }
    }).detach();
    return ntohs(a.sin_port);
  }();
  return port;
}

void BM_LoopbackEcho(benchmark::State& state) {
  const uint16_t port = EchoPort();
  if (port == 0) {
    state.SkipWithError("no echo peer");
    return;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const std::string error = std::string("echo connect: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    state.SkipWithError(error.c_str());
    return;
  }
  NoDelay(fd);
  std::vector<char> request(kEchoRequest, 'r'), answer(kEchoAnswer);
  for (auto _ : state) {
    if (!SendAll(fd, request.data(), request.size()) || !RecvAll(fd, answer.data(), answer.size())) {
      state.SkipWithError("echo round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
}
BENCHMARK(BM_LoopbackEcho)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

// Keeps the rate of every run beside the usual console lines.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;  // run name -> calls per second
  std::map<std::string, double> items;  // run name -> items per second
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.real_accumulated_time <= 0) continue;
      rates[r.benchmark_name()] = double(r.iterations) / r.real_accumulated_time;
      if (const auto it = r.counters.find("items_per_second"); it != r.counters.end())
        items[r.benchmark_name()] = double(it->second);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto rate = [&](const std::string& prefix) {
    for (const auto& [name, r] : reporter.rates)
      if (name.rfind(prefix, 0) == 0) return r;
    return 0.0;
  };
  const double one = rate("BM_AddMessage/min_time:2.000/real_time/threads:1");
  const double eight = rate("BM_AddMessage/min_time:2.000/real_time/threads:8");
  std::printf("AddMessage over loopback, 1 thread: %.0f/s against the goal 10000/s: ratio %.2f\n", one, one / 10000.0);
  std::printf("AddMessage over loopback, 8 threads: %.0f/s, %.2fx one thread against the goal 4x\n", eight,
              one > 0 ? eight / one : 0.0);
  double batched = 0;
  for (const auto& [name, r] : reporter.items)
    if (name.rfind("BM_AddMessagesBatched", 0) == 0) batched = r;
  std::printf("AddMessages, 100 messages a call, 1 thread: %.0f messages/s against the goal 10000/s: ratio %.2f\n",
              batched, batched / 10000.0);
  const double trip1 = rate("BM_RoundTrip/min_time:1.000/real_time/threads:1");
  const double trip8 = rate("BM_RoundTrip/min_time:1.000/real_time/threads:8");
  std::printf("limits of one thread: host round trip %.0f/s, message base add alone %.0f/s\n", trip1,
              rate("BM_MessageBaseAdd"));
  std::printf("limit of 8 threads: host round trips %.0f/s, %.2fx one thread\n", trip8,
              trip1 > 0 ? trip8 / trip1 : 0.0);
  const double echo1 = rate("BM_LoopbackEcho/min_time:1.000/real_time/threads:1");
  const double echo8 = rate("BM_LoopbackEcho/min_time:1.000/real_time/threads:8");
  const double echoScale = echo1 > 0 ? echo8 / echo1 : 0.0;
  std::printf("peer: bare loopback TCP echo (%zu-byte request, %zu-byte answer): 1 thread %.0f/s, 8 threads %.0f/s, "
              "%.2fx one thread\n",
              kEchoRequest, kEchoAnswer, echo1, echo8, echoScale);
  // Both ways: the scaling, and the rate of 8 threads itself (the bare
  // echo's single thread waits mostly on the wake-up of the other side, which
  // 8 threads hide, so its scaling can exceed 8).
  auto against = [&](const char* what, double one, double eight) {
    const double scale = one > 0 ? eight / one : 0.0;
    std::printf("8-thread scaling, %s : bare echo = %.2f : %.2f, ratio %.2f; 8-thread rate %.0f/s : %.0f/s, ratio %.2f\n",
                what, scale, echoScale, echoScale > 0 ? scale / echoScale : 0.0, eight, echo8,
                echo8 > 0 ? eight / echo8 : 0.0);
  };
  against("host round trip", trip1, trip8);
  against("AddMessage", one, eight);
  return 0;
}

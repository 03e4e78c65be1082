// Fill time of each queue manager page for 10,000 entries, and of the bad-mail
// manager's MAIL page for 1,000 set-aside packets (half of them logged orphans).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/benchtemp.h"
#include "dataproc/baddata.h"
#include "dataproc/quemgr.h"
#include "ftn/pktlib.h"

namespace {

// Builds queue files of made-up records in a temporary directory and times the page fills over
// them. One Fixture, made on first use, serves all four page kinds, which the benchmark argument
// selects. The bad-mail benchmark builds its own directory tree, packets and orphan log before its
// loop and removes them after it. Both loops keep the row count of their last fill for the label.
std::string TempDirectory(const char* stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
  if (!BenchMkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  return tmpl;
}

void Write(const std::string& path, const void* data, size_t size) {
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Writes the records as one raw array with nothing before them, so the file is 10,000 times
// sizeof(T) bytes. MAKE is a plain function pointer, so the lambdas passed in cannot capture.
template <class T>
void FillQueue(const std::string& path, void (*make)(T&, uint16_t)) {
  std::vector<T> recs(10000);
  for (size_t i = 0; i < recs.size(); ++i) make(recs[i], static_cast<uint16_t>(i));
  Write(path, recs.data(), recs.size() * sizeof(T));
}

// Packed as MS-DOS time and date fields with the time in the upper half: 14:05:00, and 13 December
// of 1980 + 46 = 2026.
constexpr uint32_t kStamp = (uint32_t{(14u << 11) | (5u << 5)} << 16) | ((46u << 9) | (12u << 5) | 13u);

struct Fixture {
  std::string dir = TempDirectory("kzquebench");
  Fixture() {
    FillQueue<TPollQueRec>(dir + "/" + kPollQueueFile, [](TPollQueRec& r, uint16_t i) {
      r.EntryId = i + 1;
      // Addresses stay unique, 500 nodes to a net: entry 1234 becomes 2:202/235.
      r.Addr = TFtnAddr{2, static_cast<uint16_t>(200 + i / 500), static_cast<uint16_t>(i % 500 + 1), 0};
      r.Flags = (i % 3) ? 96 : 2;
      r.SentAt = (i % 3) ? 0 : kStamp;
    });
    FillQueue<TNetQueRec>(dir + "/" + kNetQueueFile, [](TNetQueRec& r, uint16_t i) {
      r.MsgNum = i + 1;
      r.Orig = TFtnAddr{2, 200, 1, 0};
      // Starting at node 2 keeps each destination different from the origin 2:200/1.
      r.Dest = TFtnAddr{2, 200, static_cast<uint16_t>(i + 2), 0};
      r.Flags = 1024;
    });
    FillQueue<TMailQueRec>(dir + "/" + kMailQueueFile, [](TMailQueRec& r, uint16_t i) {
      // Zones cycle 1 to 4, so 2,500 of the records lie in zone 2.
      r.Dest = TFtnAddr{static_cast<uint16_t>(1 + i % 4), 200, static_cast<uint16_t>(i + 1), 0};
      r.BundleName = "0000FFFF.SU0";
      r.EntryDate = kStamp;
    });
    FillQueue<TFatQueRec>(dir + "/" + kFatQueueFile, [](TFatQueRec& r, uint16_t i) {
      r.Dest = TFtnAddr{2, 200, static_cast<uint16_t>(i + 1), 0};
      r.AppTag = "TIC";
      // Four consecutive records share a group: entries 0 to 3 get 1, and entry 9999 gets 2500.
      r.Group = i / 4 + 1;
      r.EntryDate = kStamp;
    });
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& Queues() {
  static Fixture f;
  return f;
}

void BM_FillPage(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string spec = kind == kQueEcho ? "2:*" : "ALL";
  size_t rows = 0;
  for (auto _ : state) {
    TQuePage page = FillQuePage(kind, Queues().dir, spec);
    rows = page.Rows.size();
    benchmark::DoNotOptimize(page);
  }
  state.SetLabel(std::string(QueTitle(kind)) + ", " + std::to_string(rows) + " rows of 10000 entries");
}
BENCHMARK(BM_FillPage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_FillBadMail(benchmark::State& state) {
  const std::string root = TempDirectory("kzbadbench");
  TBadDirs dirs;
  for (const char* d : {"bad", "badtic", "unsec", "pretoss", "pass", "echoin", "ticin"})
    std::filesystem::create_directory(root + "/" + d);
  // The trailing slashes matter: file names are appended to these paths directly.
  dirs = {root + "/bad/", root + "/badtic/", root + "/unsec/", root + "/pretoss/", root + "/pass/",
          root + "/echoin/", root + "/ticin/"};
  TPktHeader h{};
  h.OrigZone = h.DestZone = 2;
  h.OrigNet = h.DestNet = 200;
  h.PktType = 2;
  std::string orphans;
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    // The index in hex keeps names unique: 10 gives 0000000A.ORP and 11 gives 0000000B.BDM.
    std::snprintf(name, sizeof name, "%08X.%s", i, i % 2 ? "BDM" : "ORP");
    Write(dirs.BadMail + name, &h, sizeof h);
    // Only the even, ORP packets are logged, 500 lines in all.
    if (i % 2 == 0) orphans += "SOME.ECHO " + dirs.BadMail + name + "\r\n";
  }
  Write(dirs.BadMail + "$ORPHAN.LOG", orphans.data(), orphans.size());
  size_t rows = 0;
  for (auto _ : state) {
    TBadLogMarks marks;
    auto list = FillBadMail(dirs, marks);
    rows = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.SetLabel("MAIL page, " + std::to_string(rows) + " packets");
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_FillBadMail)->Unit(benchmark::kMillisecond);

}  // namespace

// Packets: messages per second (wall clock) written (AddPSToPKT with the control lines of
// echomail) and read (TPktFile, whole file and sliding buffer) for a 50 MB packet.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "bench/benchtemp.h"
#include "common/strlib.h"
#include "ftn/pktlib.h"

namespace {

// 64-bit because the byte totals multiply it by the iteration count: at 52,428,800 bytes a packet,
// 41 iterations already pass 2^31.
constexpr int64_t kPacketBytes = int64_t{50} << 20;

// The work directory, removed with its packets when the program ends.
struct WorkDirHolder {
  std::string path;
  WorkDirHolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kzpktbench.XXXXXX").string();
    if (BenchMkdtemp(tmpl.data()) == nullptr) abort();
    path = tmpl;
  }
  ~WorkDirHolder() {
    // The error_code overload reports a failed removal through ec; an exception leaving a
    // destructor would end the program through std::terminate.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& WorkDir() {
  static WorkDirHolder dir;
  return dir.path;
}

// Writes a packet of about 50 MB; the number of messages written.
int64_t WritePacket(const std::string& name) {
  // BM_PacketWrite passes the same name in every iteration, and the file is opened for appending:
  // without the removal each run would start from the previous packet. Any open result but 2
  // aborts.
  std::filesystem::remove(name);
  plat::File f;
  std::string fileName = name;
  if (OpenPktAppend("", f, fileName) != 2) abort();
  TPktHeader hdr;
  MakePktHeader(TFtnAddr{2, 5020, 1, 0}, TFtnAddr{2, 5020, 9, 0}, hdr);
  if (f.Write(&hdr, sizeof hdr) != 0) abort();
  std::string body;
  for (int i = 0; i < 14; ++i) body += "This is line " + std::to_string(i) + " of a typical echomail message text.\r";
  TPktMsgRec m;
  ClearPktMsgRec(m);
  m.EchoTag = "BENCH.ECHO";
  m.MsgOrigAddr = TFtnAddr{2, 5020, 9, 0};
  m.MsgDestAddr = TFtnAddr{2, 5020, 1, 0};
  m.PktHdr = hdr;
  m.MsgHdr = TPackedMsgHeader{2, 9, 1, 5020, 5020, 0, 0};
  std::memcpy(m.DateTime, "12 Dec 26  19:40:46", 19);
  m.ToName = "All";
  m.FromName = "Bench Writer";
  m.Origin = "Benchmark";
  m.TearLine = "--- KZ";
  m.AddSeenBy = m.AddPath = m.AddTear = m.AddOrigin = m.AddMsgId = m.AddTzUtc = true;
  // Points into body without a copy made here, so body must stay unchanged until the last
  // AddPSToPKT.
  m.TextBuf = body.data();
  m.TextLen = static_cast<int32_t>(body.size());
  int64_t n = 0;
  // The size is asked for only after every 512th message, to keep that call out of most
  // iterations. The packet therefore ends on a multiple of 512 messages and may pass kPacketBytes
  // by up to one such batch; the body alone is 718 bytes a message, about 360 KB a batch.
  for (uint64_t size = 0; size < static_cast<uint64_t>(kPacketBytes);) {
    m.Subject = "Message number " + std::to_string(n);
    if (AddPSToPKT(f, m) != 0) abort();
    if (++n % 512 == 0 && f.Size(&size) != 0) abort();
  }
  // A zero word in place of another message header ends an FTN packet.
  if (f.Write("\0\0", 2) != 0 || ClosePktFile(f) != 0) abort();
  return n;
}

// The packet is written once, on the first call, which BM_PacketRead makes before its timed loop;
// later runs with other buffer sizes read the same file.
const std::string& ReadSample() {
  static std::string name = [] {
    std::string n = WorkDir() + "/READ.PKT";
    WritePacket(n);
    return n;
  }();
  return name;
}

void BM_PacketWrite(benchmark::State& state) {
  const std::string name = WorkDir() + "/WRITE.PKT";
  int64_t msgs = 0;
  for (auto _ : state) msgs += WritePacket(name);
  state.counters["msgs_per_sec"] = benchmark::Counter(static_cast<double>(msgs), benchmark::Counter::kIsRate);
  // Counts the nominal 50 MB per iteration, not the slightly larger real size.
  state.counters["MB_per_sec"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPacketBytes) / 1048576.0, benchmark::Counter::kIsRate);
}

void BM_PacketRead(benchmark::State& state) {
  const std::string& name = ReadSample();
  const auto textBuf = static_cast<int32_t>(state.range(0));
  const auto readBuf = static_cast<int32_t>(state.range(1));
  int64_t msgs = 0;
  for (auto _ : state) {
    TPktFile p(name, textBuf, readBuf);
    if (p.NoPacket) abort();
    int32_t st = 0;
    while (p.ReadMsg(st)) {
      if (st != 0) abort();
      // A return with Continued set adds nothing, so a message delivered in several pieces is not
      // counted once per piece.
      if (!p.Continued) ++msgs;
    }
  }
  state.counters["msgs_per_sec"] = benchmark::Counter(static_cast<double>(msgs), benchmark::Counter::kIsRate);
  state.counters["MB_per_sec"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPacketBytes) / 1048576.0, benchmark::Counter::kIsRate);
}

}  // namespace

// UseRealTime makes the kIsRate counters divide by wall time, so waiting on the disk counts too.
BENCHMARK(BM_PacketWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
// Whole file at once; a fixed 16 KB text buffer with a 64 KB sliding read buffer.
BENCHMARK(BM_PacketRead)->Args({0, 0})->Args({16384, 65536})->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

/*
 * Compiles arbitrary bytes as a raw nodelist and compares what reached the disk with what the pass
 * reported. The pass hands its entries to a writer, whose Install must succeed before the data
 * file is read back and walked entry by entry. The work directory is shared by all inputs of the
 * process and emptied before each one.
 */
#include "fuzz/nodelist/nodelist_fuzz.h"

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "common/isam/btinit.h"
#include "databases/nlwrite.h"
#include "nodelist/nlcompile.h"
#include "tests/support/kztest.h"

namespace {

// The process's work directory (with a trailing separator); the database
// engine started with it.
const std::string& WorkDir() {
  static const kztest::TempDir work("kznlfuzz");
  // The initialiser uses work, so work must be declared first. Being static, it starts the engine
  // once per process.
  static const std::string dir = [] {
    BtInitStart();
    return work.path() + "/";
  }();
  return dir;
}

}  // namespace

bool NodelistPass1Check(const uint8_t* data, size_t size, std::string& why) {
  const std::string dir = WorkDir();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove(e.path(), ec);
  TNodelistWriter w(dir);
  // The comma expression stores the reason in WHY and then returns false; the checks below use the
  // same form.
  if (!w.Begin()) return why = "writer: " + w.Error(), false;
  TCompileSink sink;
  std::atomic<bool> cancel{false};
  TPass1Options opt;
  // The walk over the written entries relies on this zone: finding a 3 there means the exclusion
  // failed.
  opt.ExcludeZones = "3";
  opt.IntlDial = "011-";
  TNlPass1 p(w, sink, cancel, [](const std::string&) {}, opt);
  p.ReadRawText(std::string_view(reinterpret_cast<const char*>(data), size));
  const TCompileCounters c = p.Counters();
  if (!p.WriterOk()) return why = "the writer refused an entry: " + w.Error(), false;
  if (c.Compiled > c.TotalNodes) return why = "more compiled than nodes", false;
  if (w.Entries() != c.Compiled) return why = "entries differ from the compiled count", false;
  if (!w.Install()) return why = "install: " + w.Error(), false;
  // Every entry well formed, in bounds and back to back.
  std::ifstream f(dir + "KZNLDAT.DAT", std::ios::binary);
  const std::string d((std::istreambuf_iterator<char>(f)), {});
  size_t at = kNlFirstEntry, n = 0;
  std::set<std::string> addrs;
  while (at < d.size()) {
    // The header must fit before it is copied out. memcpy is used because entries vary in length
    // and may start at any offset.
    if (at + sizeof(TNlEntryHeader) > d.size()) return why = "entry header cut short", false;
    TNlEntryHeader h;
    std::memcpy(&h, d.data() + at, sizeof h);
    at += sizeof h + h.SysopLen + h.PhoneLen + h.SystemLen + h.LocationLen;
    if (at > d.size()) return why = "entry texts cut short", false;
    if (h.Zone == 3) return why = "an excluded zone was compiled", false;
    addrs.insert(NlAddrKey(h.Zone, h.Net, h.Node, h.Point));
    ++n;
  }
  if (n != c.Compiled) return why = "data file entries differ from the count", false;
  // With 5 entries of which 2 share an address, the set holds 4 keys and the writer must report 1
  // duplicate.
  if (w.DuplicateAddresses() + addrs.size() != n) return why = "address keys do not cover every address once", false;
  return true;
}

#ifdef KZ_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  if (!NodelistPass1Check(data, size, why)) {
    std::fprintf(stderr, "nodelist: %s\n", why.c_str());
    abort();
  }
  return 0;
}
#endif

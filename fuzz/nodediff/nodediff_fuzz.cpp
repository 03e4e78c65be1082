#include "fuzz/nodediff/nodediff_fuzz.h"

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/strlib.h"
#include "nodelist/nodediff.h"

namespace fs = std::filesystem;

namespace {

const std::string kFirst = ";A FidoNet Nodelist for Friday, April 10, 2026 -- Day number 100 : 12345";

std::string OldList() {
  std::string s = kFirst + "\r\n";
  for (int i = 1; i <= 11; ++i) s += std::to_string(i) + ",Sys_" + std::to_string(i) + ",Loc,Sysop_X,-Unpublished-,9600,CM\r\n";
  return s + "\x1A";
}

// Lines as a text file gives them: CR LF, CR or LF end a line, Ctrl-Z ends the text.
std::vector<std::string> Lines(const std::string& t) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < t.size() && t[i] != '\x1A') {
    size_t j = i;
    while (j < t.size() && t[j] != '\r' && t[j] != '\n' && t[j] != '\x1A') ++j;
    out.push_back(t.substr(i, j - i));
    if (j < t.size() && t[j] == '\r') {
      ++j;
      if (j < t.size() && t[j] == '\n') ++j;
    } else if (j < t.size() && t[j] == '\n') {
      ++j;
    }
    i = j;
  }
  return out;
}

std::string Model(const std::string& diff, const std::string& old) {
  const std::vector<std::string> d = Lines(diff), o = Lines(old);
  std::string out;
  size_t di = 1, oi = 0;
  while (di < d.size()) {
    const std::string cmd = d[di++];
    if (cmd.empty()) continue;
    const int64_t n = StrToLongInt(StrTrimBoth(cmd.substr(1)));
    for (int64_t k = 0; k < n; ++k) {
      if (cmd[0] == 'A' && di < d.size()) out += d[di++] + "\r\n";
      else if (cmd[0] == 'C' && oi < o.size()) out += o[oi++] + "\r\n";
      else if (cmd[0] == 'D' && oi < o.size()) ++oi;
      else break;
    }
  }
  return out + "\x1A";
}

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A private installation root for the process, removed at its end.
struct TWorkRoot {
  std::string dir;
  TWorkRoot() {
    std::string t = (fs::temp_directory_path() / "kzndfuzz.XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) std::abort();
    fs::create_directories(t + "/SYSTEM");
    fs::create_directories(t + "/RAW");
    dir = t + "/";
  }
  ~TWorkRoot() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const std::string& Root() {
  static const TWorkRoot root;
  return root.dir;
}

}  // namespace

bool NodeDiffApplyCheck(const uint8_t* data, size_t size, std::string& why) {
  const std::string root = Root(), raw = root + "RAW/";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(raw, ec)) fs::remove(e.path(), ec);
  TNlDefRec def{};
  def.NodelistName = "NODELIST";
  def.DiffName = "NODEDIFF";
  def.NetName = "FUZZNET";
  def.Dir = raw;
  std::ofstream(root + "SYSTEM/KZNLDEF.DAT", std::ios::binary).write(reinterpret_cast<const char*>(&def), sizeof def);
  const std::string old = OldList();
  std::ofstream(raw + "NODELIST.100", std::ios::binary) << old;
  const std::string diff = kFirst + "\r\n" + std::string(reinterpret_cast<const char*>(data), size);
  std::ofstream(raw + "NODEDIFF.107", std::ios::binary) << diff;

  TKZConfig cfg{};
  cfg.NodeDiffCrcCheck = 1;
  TCompileSink sink;
  std::atomic<bool> cancel{false};
  TNodeDiffUpdate u(cfg, root + "SYSTEM/", root + "KZNDIFF.LOG", sink, cancel);
  u.AdjustedHigh = 107;
  const uint8_t state = u.NodeDiffCheckAll();
  fs::remove(root + "KZNDIFF.LOG", ec);
  if (!fs::exists(raw + "NODELIST.107")) return why = "no new list", false;
  const std::string got = Read(raw + "NODELIST.107");
  if (got != Model(diff, old)) return why = "the new list differs from the model", false;
  if (state == kDiffNothing) return why = "an applied diff reported nothing done", false;
  if (Read(raw + "NODELIST.100") != old) return why = "the old list changed", false;
  for (const auto& e : fs::directory_iterator(raw, ec))
    if (e.path().filename().string()[0] == '.') return why = "a work file was left: " + e.path().string(), false;
  return true;
}

#ifdef KZ_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  if (!NodeDiffApplyCheck(data, size, why)) {
    std::fprintf(stderr, "nodediff: %s\n", why.c_str());
    abort();
  }
  return 0;
}
#endif

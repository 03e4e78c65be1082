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
#include "nodelist/nlfiles.h"
#include "nodelist/nodediff.h"

namespace fs = std::filesystem;

namespace {

// The old list is whole: its CRC matches, so the check of lists received whole
// (on for odd input sizes) passes it.
const std::string kFirst = ";A FidoNet Nodelist for Friday, April 10, 2026 -- Day number 100 : 42833";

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

// The list the A, C and D commands make, and whether every count was met (a
// command that runs past the end of the diff or of the old list is damage).
std::string Model(const std::string& diff, const std::string& old, bool& whole) {
  const std::vector<std::string> d = Lines(diff), o = Lines(old);
  std::string out;
  size_t di = 1, oi = 0;
  whole = true;
  while (di < d.size() && whole) {
    const std::string cmd = d[di++];
    if (cmd.empty()) continue;
    const int64_t n = StrToLongInt(StrTrimBoth(cmd.substr(1)));
    for (int64_t k = 0; k < n && whole; ++k) {
      if (cmd[0] == 'A' && di < d.size()) out += d[di++] + "\r\n";
      else if (cmd[0] == 'C' && oi < o.size()) out += o[oi++] + "\r\n";
      else if (cmd[0] == 'D' && oi < o.size()) ++oi;
      else if (cmd[0] == 'A' || cmd[0] == 'C' || cmd[0] == 'D') whole = false;
      else break;
    }
  }
  return out + "\x1A";
}

// FTS-5000: the number ending the first line against the CRC-16/CCITT of the
// other lines, each with its CR LF.
bool CrcMatches(const std::string& list) {
  const std::vector<std::string> l = Lines(list);
  if (l.empty()) return false;
  const std::string& first = l[0];
  const size_t end = first.find_last_not_of(' ');
  std::string last;
  if (end != std::string::npos) {
    const size_t blank = first.find_last_of(' ', end);
    last = first.substr(blank == std::string::npos ? 0 : blank + 1, end + 1 - (blank == std::string::npos ? 0 : blank + 1));
  }
  uint16_t crc = 0;
  for (size_t i = 1; i < l.size(); ++i) {
    for (unsigned char c : l[i] + "\r\n") {
      crc ^= uint16_t(c << 8);
      for (int b = 0; b < 8; ++b) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return StrToWord(last) == crc;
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
  cfg.NodeDiffCrcCheck = size % 2;  // the list a diff makes is checked either way
  TCompileSink sink;
  std::atomic<bool> cancel{false};
  TNodeDiffUpdate u(cfg, root + "SYSTEM/", root + "KZNDIFF.LOG", sink, cancel);
  u.AdjustedHigh = 107;
  const uint8_t state = u.NodeDiffCheckAll();
  fs::remove(root + "KZNDIFF.LOG", ec);
  bool whole = true;
  const std::string model = Model(diff, old, whole);
  if (Read(raw + "NODELIST.100") != old) return why = "the old list changed", false;
  for (const auto& e : fs::directory_iterator(raw, ec))
    if (e.path().filename().string()[0] == '.') return why = "a work file was left: " + e.path().string(), false;
  if (whole && CrcMatches(model)) {
    if (!fs::exists(raw + "NODELIST.107")) return why = "no new list", false;
    if (Read(raw + "NODELIST.107") != model) return why = "the new list differs from the model", false;
    if (state != kDiffUpdated) return why = "an applied diff was not reported", false;
    return true;
  }
  // Damaged: nothing is made of it, the old list stays the newest, the diff goes aside.
  if (fs::exists(raw + "NODELIST.107")) return why = "a damaged diff made a list", false;
  if (NewestNodelistDay(raw + "NODELIST.*") != 100) return why = "the old list is no longer the newest", false;
  if (state != kDiffCrcError || u.Damaged() != 1) return why = "the damage was not reported", false;
  if (fs::exists(raw + "NODEDIFF.107") || Read(raw + "NODEDIFF_107.BAD") != diff)
    return why = "the damaged diff was not set aside", false;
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

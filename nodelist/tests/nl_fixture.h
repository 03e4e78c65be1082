// What the nodelist compiler's tests share: an installation root with its
// configuration, nodelist definitions and archiver table in a temporary
// directory, a sink that records what a window would show, the test nodelist
// generator, and running programs with the root as their current directory.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "databases/kzinit.h"
#include "databases/nldb.h"
#include "nodelist/nlsink.h"
#include "platform/files.h"
#include "tests/support/kztest.h"

#include "common/isam/btinit.h"

extern char** environ;

namespace nltest {

// The database engine runs for the whole test program.
class TEngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(BtInitStart()) << BtInitError; }
  void TearDown() override { BtInitStop(); }
};
inline ::testing::Environment* const kEngine = ::testing::AddGlobalTestEnvironment(new TEngineEnvironment);

namespace fs = std::filesystem;

// What a window would show, recorded.
class TRecordSink : public TCompileSink {
 public:
  void PassState(int pass, const std::string& state) override {
    passStates.push_back(std::to_string(pass) + state);
    if (onPass) onPass(pass, state);
  }
  void Status(const std::string& text) override { statuses.push_back(text); }
  void Counters(const TCompileCounters& c) override { counters = c; }
  void Message(const std::string& text) override { messages.push_back(text); }
  void LogLine(const std::string& text) override { log.push_back(text); }
  void DiffLine(const std::string& text) override { diff.push_back(text); }
  void DiffProgress(int percent) override {
    if (onDiffProgress) onDiffProgress(percent);
  }

  bool HasStatus(const std::string& s) const { return std::find(statuses.begin(), statuses.end(), s) != statuses.end(); }
  bool HasStatusStarting(const std::string& s) const {
    return std::any_of(statuses.begin(), statuses.end(), [&](const std::string& t) { return t.rfind(s, 0) == 0; });
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& s) {
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  }
  static bool HasPrefix(const std::vector<std::string>& lines, const std::string& s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& t) { return t.rfind(s, 0) == 0; });
  }

  std::vector<std::string> passStates, statuses, messages, log, diff;
  TCompileCounters counters;
  std::function<void(int, const std::string&)> onPass;
  std::function<void(int)> onDiffProgress;
};

// An installation root: ROOT/SYSTEM/KZCFG.STD (nodelist directory ROOT/NODELIST/,
// work directory ROOT/WORK/), KZARCH.DAT with zip, and one definition FIDONET
// (NODELIST/NODEDIFF in ROOT/RAW/) unless the test writes others.
class TNlRoot {
 public:
  TNlRoot() : dir_("kznl") {
    root = dir_.path() + "/";
    sys = root + "SYSTEM/";
    raw = root + "RAW/";
    nl = root + "NODELIST/";
    fs::create_directories(sys);
    fs::create_directories(raw);
    EXPECT_TRUE(SetRootDir(root));
    std::string why;
    EXPECT_TRUE(SetConfigDefaults(root, cfg, nullptr, &why)) << why;
    cfg.NodeListPath = nl;
    cfg.WorkPath = root + "WORK/";
    cfg.IntlPrefix = "";
    cfg.CountryPrefix = "";
    SaveConfig();
    EXPECT_TRUE(CreateDefaultArchivers(sys + "KZARCH.DAT", &why)) << why;
    TNlDefRec d{};
    d.NodelistName = "NODELIST";
    d.DiffName = "NODEDIFF";
    d.NetName = "FIDONET";
    d.Dir = raw;
    d.DeleteOldList = 1;
    WriteDefs({d});
  }
  void SaveConfig() {
    std::string why;
    EXPECT_TRUE(WriteConfigFile(sys + "KZCFG.STD", cfg, &why)) << why;
  }
  void WriteDefs(const std::vector<TNlDefRec>& defs) {
    std::string bytes;
    for (const TNlDefRec& d : defs) bytes.append(reinterpret_cast<const char*>(&d), sizeof d);
    kztest::WriteFile(sys + "KZNLDEF.DAT", bytes);
  }
  std::vector<TNlDefRec> ReadDefs() const {
    const std::string bytes = kztest::ReadFile(sys + "KZNLDEF.DAT");
    std::vector<TNlDefRec> out(bytes.size() / sizeof(TNlDefRec));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(TNlDefRec));
    return out;
  }
  const std::string& Root() const { return dir_.path(); }

  std::string root, sys, raw, nl;
  TKZConfig cfg{};

 private:
  kztest::TempDir dir_;
};

// Sets a file's last-write time (seconds from now; negative: in the past).
inline void SetAge(const std::string& path, int secondsFromNow) {
  const auto t = fs::file_time_type::clock::now() + std::chrono::seconds(secondsFromNow);
  fs::last_write_time(path, t);
}

// Writes a raw list of the given body lines (CR LF ended, ^Z at the end).
inline void WriteRaw(const std::string& path, const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  kztest::WriteFile(path, s + "\x1A");
}

struct TRunResult {
  int exitCode = -1;
  std::string out, err;
};

// Runs argv[0] (a path) with argv in dir; standard output and error captured.
inline TRunResult RunIn(const std::string& dir, const std::vector<std::string>& argv) {
  TRunResult r;
  kztest::TempDir tmp("kznlrun");
  const std::string outPath = tmp / "out", errPath = tmp / "err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = kztest::ReadFile(outPath);
  r.err = kztest::ReadFile(errPath);
  return r;
}

inline std::string Generator() { return std::string(KZ_REPO_DIR) + "/testdata/nodelist/gen_nodelist.py"; }

// Runs the test nodelist generator with its arguments; true when it succeeded.
inline bool Generate(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", Generator()};
  argv.insert(argv.end(), args.begin(), args.end());
  const TRunResult r = RunIn(".", argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.exitCode == 0;
}

// NODELIST.100 from the generator (200 nodes, aged a week) and NODEDIFF.107
// that adds 7:700/77; gen holds the list the diff makes.
inline void MakeListAndDiff(TNlRoot& r, const kztest::TempDir& gen) {
  ASSERT_TRUE(Generate({"list", r.raw + "NODELIST.100", "--day", "100", "--nodes", "200"}));
  std::string list = kztest::ReadFile(r.raw + "NODELIST.100");
  list.pop_back();  // ^Z
  list.replace(list.find("Day number 100"), 14, "Day number 107");
  list += "Zone,7,Zone_Seven,Far,Zs_Person,-Unpublished-,9600,\r\nHost,700,Net_700,Far,Nh_Person,-Unpublished-,9600,"
          "\r\n,77,Newcomer_BBS,Far,New_Comer,-Unpublished-,9600,CM\r\n\x1A";
  kztest::WriteFile(gen / "NODELIST.107", list);
  ASSERT_TRUE(Generate({"crc", gen / "NODELIST.107", "--day", "107"}));
  ASSERT_TRUE(Generate({"diff", r.raw + "NODELIST.100", gen / "NODELIST.107", r.raw + "NODEDIFF.107"}));
  SetAge(r.raw + "NODELIST.100", -7 * 86400);
}

// A good diff damaged as a transfer or a sender damages one; Log is the line
// that names the damage (nullptr: a CRC mismatch or a command cut short,
// whichever the cut makes).
struct TDamagedDiff {
  const char* what;
  std::string diff;
  const char* log;
};
inline std::vector<TDamagedDiff> DamagedDiffs(const std::string& good) {
  // One byte of a line the last A command adds.
  std::string changed = good;
  size_t cmd = changed.rfind("\r\nA");
  while (cmd != std::string::npos && !std::isdigit(static_cast<unsigned char>(changed[cmd + 3])))
    cmd = changed.rfind("\r\nA", cmd - 1);
  const size_t line = cmd == std::string::npos ? std::string::npos : changed.find("\r\n", cmd + 2) + 2;
  EXPECT_NE(line, std::string::npos) << "no A command in the diff";
  if (line != std::string::npos) changed[line + 1] = changed[line + 1] == 'X' ? 'Y' : 'X';
  const std::string body = good.substr(0, good.size() - 1);  // without its ^Z
  return {
      {"cut in half", good.substr(0, good.size() / 2), nullptr},
      {"one changed byte", changed, " ! WARNING. CRC MISMATCH!"},
      {"counts past the end", body + "A9\r\n;S only one line\r\n\x1A",
       " ! DAMAGED DIFF: the diff ends inside its command \"A9\""},
      {"past the old list", body + "C5\r\n\x1A", " ! DAMAGED DIFF: the old list ends inside the command \"C5\""},
      {"empty", "", " ! DAMAGED DIFF: the diff is empty"},
      {"only its end mark", "\x1A", " ! DAMAGED DIFF: the diff is empty"},
      {"no day number", "garbage\r\nA1\r\n;S one line\r\n\x1A", " ! DAMAGED DIFF: no day number in its first line"},
  };
}

// The compiler's fixture list: zones, a host, down, private, hold and an
// unknown keyword, a Boss point, another zone. Hand-made: its first line
// carries no CRC.
inline const std::vector<std::string> kFixtureList = {
    ";A Compiler fixture list, Day number 100",
    "Zone,2,Zone_Two,Europe,Zc_Person,49-1-1,9600,CM",
    "Host,250,Net_250,Oslo,Nc_Person,47-2-2,9600,CM,XA",
    ",1,Smiths_BBS,Oslo,John_Smith,-Unpublished-,9600,CM,XA",
    "Down,2,Gone_BBS,Oslo,Gone_Person,-Unpublished-,9600,CM",
    "Pvt,3,Private_BBS,Oslo,Pat_Private,-Unpublished-,9600,XW",
    "Hold,4,Held_BBS,Oslo,Hal_Held,47-5-5,9600,V32B",
    "XYZ,4,Odd_BBS,Oslo,Odd_Person,47-6-6,9600,",
    "Boss,2:250/1",
    ",1,Point_One,Oslo,Pete_Point,-Unpublished-,9600,",
    "Zone,3,Zone_Three,Asia,Zt_Person,-Unpublished-,9600,CM",
    ",1,Node_Three,Tokyo,Taro_Node,-Unpublished-,9600,",
};

// Log lines with the date line, durations and the rate made constant.
inline std::vector<std::string> Normalized(const std::string& log, const std::string& root) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  const std::regex date("^-{56} \\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d$");
  const std::regex dur("^( - (Pass \\d|Total Time).*: ) *\\d+:\\d\\d$");
  const std::regex rate("^( - Nodes per Second     : )\\d+$");
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = std::regex_replace(line, date, std::string(56, '-') + " DATE");
    line = std::regex_replace(line, dur, "$1DURATION");
    line = std::regex_replace(line, rate, "$1RATE");
    for (size_t at; (at = line.find(root)) != std::string::npos;) line.replace(at, root.size(), "ROOT/");
    out.push_back(line);
  }
  return out;
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline std::string Bin(const std::string& name) { return std::string(KZ_BIN_DIR) + "/" + name; }

// The entries of a KZNLDAT.DAT, in file order.
struct TRawEntry {
  TNlEntryHeader h{};
  std::string sysop, phone, system, location;
};
inline std::vector<TRawEntry> ReadEntries(const std::string& path) {
  const std::string d = kztest::ReadFile(path);
  std::vector<TRawEntry> out;
  size_t at = kNlFirstEntry;
  while (at + sizeof(TNlEntryHeader) <= d.size()) {
    TRawEntry e;
    std::memcpy(&e.h, d.data() + at, sizeof e.h);
    at += sizeof e.h;
    auto take = [&](uint8_t n) {
      std::string s = d.substr(at, n);
      at += n;
      return s;
    };
    e.sysop = take(e.h.SysopLen);
    e.phone = take(e.h.PhoneLen);
    e.system = take(e.h.SystemLen);
    e.location = take(e.h.LocationLen);
    out.push_back(e);
  }
  return out;
}

}  // namespace nltest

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
  };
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

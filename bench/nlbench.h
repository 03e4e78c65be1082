// What the nodelist benchmarks share: an installation root for kznlist, the
// test nodelist generator, and timed runs of a program as a child process
// (wall seconds and maximum resident memory), so that ours and the peer are
// measured alike.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/benchtemp.h"
#include "bench/readfile.h"
#include "bench/childrun.h"
#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "databases/kzinit.h"

extern char** environ;

namespace nlbench {

namespace fs = std::filesystem;

using TRun = childrun::TRun;

// Runs argv in dir with its output to LOG (or /dev/null).
inline TRun Timed(const std::string& dir, const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  const TRun r = childrun::Run(argv, &fa);
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

inline std::string ReadFile(const std::string& path) { return BenchReadFile(path); }

// The peak resident memory of one more run of argv in dir, in MB (0 when it
// could not be had), for benches whose timed runs are not the ones measured.
inline double PeakRssMb(const std::string& dir, const std::vector<std::string>& argv) {
  const TRun r = Timed(dir, argv);
  return r.exitCode == 0 && r.maxRssMb > 0 ? r.maxRssMb : 0;
}

inline bool Generate(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(KZ_REPO_DIR) + "/testdata/nodelist/gen_nodelist.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Timed(".", argv).exitCode == 0;
}

// ROOT/SYSTEM/KZCFG.STD, KZARCH.DAT and one definition FIDONET (NODELIST and
// NODEDIFF in ROOT/RAW/, nothing deleted); the compiled list goes to ROOT/NODELIST/.
inline bool MakeRoot(const std::string& root) {
  fs::create_directories(root + "/SYSTEM");
  fs::create_directories(root + "/RAW");
  TKZConfig cfg{};
  std::string why;
  if (!SetConfigDefaults(root + "/", cfg, nullptr, &why)) return std::fprintf(stderr, "%s\n", why.c_str()), false;
  cfg.NodeListPath = root + "/NODELIST/";
  cfg.WorkPath = root + "/WORK/";
  cfg.IntlPrefix = "";
  if (!WriteConfigFile(root + "/SYSTEM/KZCFG.STD", cfg, &why)) return std::fprintf(stderr, "%s\n", why.c_str()), false;
  if (!CreateDefaultArchivers(root + "/SYSTEM/KZARCH.DAT", &why)) return false;
  TNlDefRec d{};
  d.NodelistName = "NODELIST";
  d.DiffName = "NODEDIFF";
  d.NetName = "FIDONET";
  d.Dir = root + "/RAW/";
  std::ofstream(root + "/SYSTEM/KZNLDEF.DAT", std::ios::binary).write(reinterpret_cast<const char*>(&d), sizeof d);
  return true;
}

// A configuration for ifmail's programs that keeps everything in dir.
inline void WriteIfmailConfig(const std::string& dir, const std::string& nodelistBase) {
  std::ofstream(dir + "/config") << "logfile " << dir << "/iflog\ndebugfile " << dir << "/ifdebug\naddress 1:100/1\n"
                                 << "nodelist " << nodelistBase << "\ninbound " << dir << "\noutbound " << dir
                                 << "\ndatabase " << dir << "/db\nsequencer " << dir << "/seq\npublic " << dir << "\n";
}

inline std::string TempRoot(const char* stem) {
  std::string t = (fs::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
  return BenchMkdtemp(t.data()) ? t : std::string();
}

}  // namespace nlbench

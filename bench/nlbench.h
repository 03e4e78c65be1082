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
#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "databases/kzinit.h"

extern char** environ;

namespace nlbench {

namespace fs = std::filesystem;

struct TRun {
  int exitCode = -1;
  double secs = 0;
  double maxRssMb = 0;  // not the program's own: see PeakRssMb
  double cpuSecs = 0;   // user + system of the child
};

// Runs argv in dir with its output to /dev/null.
inline TRun Timed(const std::string& dir, const std::vector<std::string>& argv) {
  TRun r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ) == 0) {
    int status = 0;
    struct rusage ru {};
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.maxRssMb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    r.cpuSecs = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The peak resident memory of one run of argv in dir, in MB (0 when it could
// not be had). A child this process spawns starts its count with this
// process's own peak, which holds the lists the bench compares, so the run
// is started from GNU time's small process and the figure is the program's.
inline double PeakRssMb(const std::string& dir, const std::vector<std::string>& argv) {
  const std::string time = "/usr/bin/time";
  if (access(time.c_str(), X_OK) != 0) return 0;
  std::string out = (fs::temp_directory_path() / "kznlbench-rss.XXXXXX").string();
  const int fd = ::mkstemp(out.data());
  if (fd < 0) return 0;
  ::close(fd);
  std::vector<std::string> args{time, "-f", "%M", "-o", out};
  args.insert(args.end(), argv.begin(), argv.end());
  const TRun r = Timed(dir, args);
  const std::string kb = ReadFile(out);
  ::unlink(out.c_str());
  return r.exitCode == 0 ? std::atof(kb.c_str()) / 1024.0 : 0;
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

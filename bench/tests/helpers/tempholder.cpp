// Stands for a benchmark that is ended by a signal: makes its temporary folder
// with BenchMkdtemp below BASE, fills it with a tree (subfolders, more entries
// than one directory read returns, a link to OUTSIDE that must not be
// followed), writes the folder's path on standard output and waits; with
// "exit", gives up at once as a benchmark does on an error (std::exit(1));
// with "keep", ends at once keeping its folder as a benchmark asked to keep
// it does (BenchKeepDir, exit 0).
// Usage: tempholder BASE OUTSIDE [exit|keep]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/benchtemp.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: tempholder BASE OUTSIDE [exit|keep]\n");
    return 2;
  }
  std::string dir = std::string(argv[1]) + "/bench.XXXXXX";
  if (BenchMkdtemp(dir.data()) == nullptr) {
    std::perror("tempholder: mkdtemp");
    return 1;
  }
  std::string deep = dir;
  for (const char* part : {"/a", "/b", "/c"}) {
    deep += part;
    if (mkdir(deep.c_str(), 0700) != 0) {
      std::perror("tempholder: mkdir");
      return 1;
    }
  }
  for (int i = 0; i < 300; ++i) std::ofstream(dir + "/a/file" + std::to_string(i) + ".pkt") << "packet " << i;
  std::ofstream(deep + "/last") << "x";
  if (symlink(argv[2], (dir + "/outside").c_str()) != 0) {
    std::perror("tempholder: symlink");
    return 1;
  }
  std::printf("%s\n", dir.c_str());
  std::fflush(stdout);
  if (argc == 4 && std::string(argv[3]) == "keep") {
    BenchKeepDir(dir);
    std::exit(0);
  }
  if (argc == 4 && std::string(argv[3]) == "exit") {
    std::fprintf(stderr, "tempholder: giving up\n");
    std::exit(1);
  }
  for (;;) pause();
}

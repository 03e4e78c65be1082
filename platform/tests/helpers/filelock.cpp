// Holds a plat::File open on the file named by argv[1] and runs commands from
// standard input, one per line, answering each with the Windows code it got:
//   lock OFFSET LENGTH | unlock OFFSET LENGTH | quit
// and "held OFFSET LENGTH", answered "held" or "free" (or the code).
// Lets the lock tests put a second process against the first.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/files.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: %s FILE  (commands on stdin: lock|unlock|held OFFSET LENGTH, quit)\n",
                 argv[0]);
    return argc == 2 ? 0 : 2;
  }
  plat::File f;
  uint32_t rc = f.Open(argv[1], plat::kAccessReadWrite, plat::kShareReadWrite, plat::FileCreate::OpenAlways);
  std::printf("%u\n", rc);
  std::fflush(stdout);
  if (rc != 0) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    uint64_t off = 0, len = 0;
    in >> cmd >> off >> len;
    if (cmd == "quit") break;
    if (cmd == "held") {
      bool held = false;
      rc = f.LockedByOther(off, len, &held);
      if (rc == 0) {
        std::printf("%s\n", held ? "held" : "free");
        std::fflush(stdout);
        continue;
      }
    } else if (cmd == "lock") {
      rc = f.Lock(off, len);
    } else if (cmd == "unlock") {
      rc = f.Unlock(off, len);
    } else {
      rc = 87;
    }
    std::printf("%u\n", rc);
    std::fflush(stdout);
  }
  return 0;
}

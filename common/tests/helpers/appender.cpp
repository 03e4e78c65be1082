// Appends lines to a list file, as a second process of the list-file tests.
// Usage: appender FILE TAG COUNT SHARED
//   COUNT lines "TAG <n> <padding>" of its own, then SHARED lines "shared <n>" in the
//   case given by TAG's first letter (lower for 'a', upper otherwise).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/semalib.h"
#include "platform/lasterror.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: appender FILE TAG COUNT SHARED\n");
    return 2;
  }
  std::string file = argv[1], tag = argv[2];
  int count = std::atoi(argv[3]), shared = std::atoi(argv[4]);
  std::string pad(100, tag[0]);
  for (int i = 0; i < count + shared; ++i) {
    std::string line = i < count ? tag + " " + std::to_string(i) + " " + pad
                                 : (tag[0] == 'a' ? "shared " : "SHARED ") + std::to_string(i - count);
    if (!AppendLineToFile(file, line)) {
      std::fprintf(stderr, "appender %s: line %d failed, error %u\n", tag.c_str(), i, plat::GetLastError());
      return 1;
    }
  }
  return 0;
}

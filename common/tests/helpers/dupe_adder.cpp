// Adds values FIRST .. FIRST+COUNT-1 to a dupe base in ROUNDS load/add/save rounds,
// so two copies of this program interleave their saves on one file.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/dupelib.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: dupe_adder FILE LISTSIZE FIRST COUNT ROUNDS\n");
    return 2;
  }
  std::string file = argv[1];
  uint32_t size = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  uint32_t first = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  uint32_t count = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  uint32_t rounds = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
  SetDupeListSize(size);
  uint32_t per = (count + rounds - 1) / rounds;
  for (uint32_t done = 0; done < count;) {
    if (LoadDupeList(file) != 0) {
      std::fprintf(stderr, "load failed: %s\n", DupeListError().c_str());
      return 1;
    }
    for (uint32_t i = 0; i < per && done < count; ++i, ++done) DupeCheck(first + done, true);
    if (!SaveDupeList(file)) {
      std::fprintf(stderr, "save failed: %s\n", DupeListError().c_str());
      return 1;
    }
  }
  return 0;
}

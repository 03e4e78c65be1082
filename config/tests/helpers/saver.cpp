// Saves 3 and 7 dial translation records into FILE in turn until it is killed:
// the test kills it at random points and looks at FILE.
#include <cstdio>
#include <string>
#include <vector>

#include "common/kzfuncs.h"
#include "config/core/cfgfile.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: saver FILE\n");
    return 2;
  }
  std::vector<TDialTransRec> recs;
  for (int i = 0; i < 7; ++i) {
    TDialTransRec r{};
    r.PhoneOrAddr = "rec" + std::to_string(i);
    recs.push_back(r);
  }
  const std::vector<TDialTransRec> three(recs.begin(), recs.begin() + 3);
  for (unsigned n = 0;; ++n) {
    const TRecordSaveResult r = SaveRecordFile(argv[1], n % 2 ? three : recs);
    if (!r.Ok) {
      std::fprintf(stderr, "saver: %s\n", r.Why.c_str());
      return 1;
    }
  }
}

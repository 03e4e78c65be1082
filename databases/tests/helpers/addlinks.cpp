// Adds COUNT links to the link database FILE as process number N (0 or 1):
// node 2:(100+N)/(i/10), echo ECHO.(i%10). Exit 0 when every add succeeded.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/isam/filer.h"
#include "databases/elinkdb.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: addlinks FILE N COUNT\n");
    return 2;
  }
  const int n = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  TEchoLinkBase db(argv[1]);
  if (!db.IsOpen) {
    std::fprintf(stderr, "open failed: %d\n", IsamError);
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    TEchoLinkRec r{};
    r.Node = TFtnAddr{2, static_cast<uint16_t>(100 + n), static_cast<uint16_t>(i / 10), 0};
    r.Tag = "ECHO." + std::to_string(i % 10);
    r.NetName = n ? "NETB" : "NETA";
    if (db.AddLink(r) <= 0) {
      std::fprintf(stderr, "link %d not added: %d\n", i, IsamError);
      return 1;
    }
  }
  return 0;
}

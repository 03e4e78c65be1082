// Holds the mail echo database of the system directory argv[1] open, as a
// running tosser would, until standard input ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "common/isam/filer.h"
#include "databases/mechodb.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  if (!IsamOK) return 3;
  {
    TMailEchoBase db(argv[1]);
    if (!db.IsOpen) return 4;
    std::cout << "open" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  }
  IsamExitEngine();
  return 0;
}

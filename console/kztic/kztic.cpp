// kztic: the console TIC processor (see kzticrun.h and KZTIC.TXT).
#include <iostream>

#include "common/cmdlib.h"
#include "console/kztic/kzticrun.h"

int main(int argc, char** argv) {
  CmdLineInit(argc, argv);
  return KzTicMain(std::cout, ConsolePagerWait);
}

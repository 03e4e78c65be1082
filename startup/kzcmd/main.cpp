// kzcmd: the stop utility (see startup/kzcmd.h).
#include <iostream>

#include "common/cmdlib.h"
#include "startup/kzcmd.h"

int main(int argc, char** argv) {
  CmdLineInit(argc, argv);
  const int code = kzcmd::Run(std::cout, std::cerr);
  std::cout.flush();
  return code;
}

// Connects to an unusable binding and reports what the library did: the
// previous error mode, the last error; debug lines and message texts go to
// standard output and standard error as the library writes them.
#include <cstdio>
#include <cstdlib>

#include "hostclient/qosrv.h"
#include "platform/lasterror.h"

int main(int argc, char** argv) {
  if (argc > 1) std::printf("previous=%d\n", SetBrakkenErrorMode(std::atoi(argv[1])));
  std::fflush(stdout);
  int32_t r = QosrvConnectBinding(nullptr, "nonsense");
  std::printf("result=%d error=0x%08x\n", r, plat::GetLastError());
  return 0;
}

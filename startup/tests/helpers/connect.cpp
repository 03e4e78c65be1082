// Connects to the host server as the environment says and prints the result.
// Arguments: "once" turns the service's endless search off first (as KZSTART
// does); "handler" installs a SIGTERM handler of its own first, which says
// when it ran.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "hostclient/qosrv.h"
#include "platform/lasterror.h"

namespace {
volatile sig_atomic_t g_term = 0;
void OnTerm(int) { g_term = 1; }
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "once") == 0) QosrvSetServiceRetry(0);
    if (std::strcmp(argv[i], "handler") == 0) {
      struct sigaction sa {};
      sa.sa_handler = OnTerm;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGTERM, &sa, nullptr);
    }
  }
  const int32_t rc = BrakkenServerConnect(nullptr);
  std::printf("connect=%d error=0x%08X\n", int(rc), unsigned(plat::GetLastError()));
  std::printf("own handler %s\n", g_term ? "ran" : "did not run");
  std::fflush(stdout);
  return rc == 1 ? 0 : 1;
}

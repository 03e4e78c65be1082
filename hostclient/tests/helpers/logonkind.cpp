// Prints what the process kind test says about this process.
#include <cstdio>

#include "hostclient/qosrv.h"

int main() {
  int32_t service = -1, interactive = -1;
  uint32_t rc = GetProcessLogonKind(nullptr, &service, &interactive);
  std::printf("service=%d interactive=%d\n", service, interactive);
  return rc == 0 ? 0 : 1;
}

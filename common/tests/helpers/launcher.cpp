// Starts one program with LaunchProgram, as the mailer and the controller do,
// then stays until a signal ends it (a second process of the execlib tests).
// Usage: launcher COMMAND
#include <unistd.h>

#include <cstdio>

#include "common/execlib.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: launcher COMMAND\n");
    return 2;
  }
  const int32_t rc = LaunchProgram(argv[1], 10);
  if (rc != 0) {
    std::fprintf(stderr, "launcher: LaunchProgram answered %d\n", rc);
    return 1;
  }
  for (;;) pause();
}

/* Test stand-in of the caller-id library: refuses "666", remembers the system path. */
#include <stdint.h>
#include <string.h>

static char sysPath[256];
const char* TestCidSysPath(void) { return sysPath; }

uint8_t CheckCallerId(const uint8_t* path, uint8_t kind, const uint8_t* id) {
  memcpy(sysPath, path + 1, path[0]);
  sysPath[path[0]] = 0;
  return kind == 0 && id[0] == 3 && memcmp(id + 1, "666", 3) == 0;
}

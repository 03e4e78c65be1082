/* Test stand-in of the caller-id library for the answering session: refuses
   the number "555-0666" and appends every question ("kind id") to CIDCHECK.TXT
   in the system directory it is given. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

uint8_t CheckCallerId(const uint8_t* path, uint8_t kind, const uint8_t* id) {
  char file[300];
  snprintf(file, sizeof file, "%.*s/CIDCHECK.TXT", (int)path[0], (const char*)path + 1);
  FILE* f = fopen(file, "a");
  if (f != NULL) {
    fprintf(f, "%u %.*s\n", (unsigned)kind, (int)id[0], (const char*)id + 1);
    fclose(f);
  }
  return id[0] == 8 && memcmp(id + 1, "555-0666", 8) == 0;
}

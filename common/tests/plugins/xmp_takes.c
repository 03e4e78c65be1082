/* Test plug-in: takes the message before it is tossed and keeps it quiet. */
#include <stdint.h>
#include <string.h>

int32_t XMPInit(void) { return 0x05500066; }

/* Answers "not tossed" and leaves the answer empty. */
int32_t XMPProcess(void* param, void* msg) {
  (void)param;
  memset((char*)msg + 12, 0, 356);
  return 0x055000CB;
}

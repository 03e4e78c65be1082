/* Test plug-in: exports XMPInit only, which reports a general failure. */
#include <stdint.h>

int32_t XMPInit(void) { return 0x05500065; }

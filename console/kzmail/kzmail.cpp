// kzmail: the console mail processor. Run with the installation's root as the
// current directory: TOSS tosses inbound packets and bundles into the host,
// SCAN exports new host echomail to the linked nodes, PASSTHRU exports the
// pass-through and pre-toss packets.
#include <malloc.h>

#include "console/kzmail/mailrun.h"

int main(int argc, char** argv) {
  // A toss allocates and frees the same buffers (texts, batches) message
  // after message: freed memory is kept for the next rather than handed back
  // to the system and faulted in again each time. Blocks up to twice the
  // largest batch stay on the heap for the same reason; larger ones (the dupe
  // base's tables, which grow a few times a run) are handed back when freed,
  // or each step of their growth would stay in the peak.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 512 << 10);
  return KzMailMain(argc, argv);
}

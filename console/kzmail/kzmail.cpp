// kzmail: the console mail processor. Run with the installation's root as the
// current directory: TOSS tosses inbound packets and bundles into the host,
// SCAN exports new host echomail to the linked nodes, PASSTHRU exports the
// pass-through and pre-toss packets.
#include "console/kzmail/mailrun.h"

int main(int argc, char** argv) { return KzMailMain(argc, argv); }

/*
 * Passes the command line to KzNetMain, whose return value becomes the exit code.
 */
#include "console/kznet/netcmds.h"

int main(int argc, char** argv) { return KzNetMain(argc, argv); }

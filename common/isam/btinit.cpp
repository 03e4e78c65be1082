/*
 * Starts the engine with fixed settings and keeps the outcome in two globals, which decide whether
 * the stop has anything to do.
 */
#include "common/isam/btinit.h"

#include "common/isam/filer.h"

bool BtInitOK = false;
int32_t BtInitError = 0;

bool BtInitStart() {
  BTInitIsam(kBtInitNetMode, kBtInitPageMemory);
  BtInitOK = IsamOK;
  BtInitError = IsamError;
  return BtInitOK;
}

void BtInitStop() {
  if (BtInitOK) IsamExitEngine();
  BtInitOK = false;
}

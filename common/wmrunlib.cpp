/*
 * Passes the single-instance check to the platform layer and copies its answer field by field.
 */
#include "common/wmrunlib.h"

TRunningInstance CheckRunningInstance(const std::string& ClassName, bool Restore) {
  plat::InstanceCheck c = plat::CheckSingleInstance(ClassName, Restore);
  TRunningInstance r;
  r.AnotherCopy = c.anotherCopy;
  r.Window = c.window;
  r.Error = c.error;
  return r;
}

// A tiny library for the dynlib tests: it reads and writes the thread's last
// error through libkzplatform.so, as the suite's libraries do.
#include <cstdint>

#include "platform/lasterror.h"

extern "C" {
__attribute__((visibility("default"))) void KzTestSetLastError(uint32_t code) { plat::SetLastError(code); }
__attribute__((visibility("default"))) uint32_t KzTestGetLastError() { return plat::GetLastError(); }
}

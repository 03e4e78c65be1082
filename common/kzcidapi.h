// kzcidapi: binding of the caller-id library kzcid (libkzcid.so), bound once and
// never unloaded. Without it no caller is refused.
#pragma once
#include <cstdint>
#include <string>

#include "common/strlib.h"

extern "C" {
// The export: the system directory (short string), the caller-id kind and the
// caller-id text; non-zero refuses the caller.
typedef uint8_t (*TCheckCallerId)(const ShortStr<255>* sysPath, uint8_t kind, const ShortStr<255>* callerId);
}

// Binds the library (at program start; later calls do nothing). True when bound.
bool InitCallerIdApi();
bool CallerIdApiBound();
// True when the library refuses the caller; false when it accepts or is not bound.
// The system path passed is the suite's system directory.
bool CheckCallerId(uint8_t Kind, const std::string& CallerId);

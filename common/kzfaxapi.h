// kzfaxapi: binding of the fax library kzfax (libkzfax.so). It is bound only when
// the process already holds the library at start (never loaded here).
#pragma once
#include <cstdint>

#include "common/strlib.h"

constexpr int32_t kFaxNotInstalled = 0x40000001;

extern "C" {
typedef int32_t (*TKZProcessFax)(uint16_t line, uint8_t flag, void* params, void* result);
typedef int32_t (*TKZFaxVersion)(void);
typedef int32_t (*TKZFaxSetSysPath)(const ShortStr<255>* sysPath);
}

// Looks for the library among the loaded ones and binds its three exports.
// True when KZProcessFax is bound. Later calls look again.
bool InitFaxApi();
bool FaxApiBound();
// The export's answer; kFaxNotInstalled with last error 1 when not bound.
int32_t CallKZProcessFax(uint16_t Line, uint8_t Flag, void* Params, void* Result);

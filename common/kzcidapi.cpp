/*
 * Asks an external library whether a caller is to be refused. The first call of either entry point
 * binds the library under a once flag, and later calls use the result, so a failed bind is not
 * tried again. The check passes its texts as short strings that live until the call returns.
 */
#include "common/kzcidapi.h"

#include <mutex>

#include "common/cfglib.h"
#include "common/xmplib.h"
#include "platform/dynlib.h"
#include "platform/names.h"

namespace {

std::once_flag gOnce;
plat::DynLib* gLib = nullptr;
TCheckCallerId gCheck = nullptr;

void Bind() {
  plat::LibrarySearch search = SuiteLibrarySearch();
  auto* lib = new plat::DynLib;
  // A copy already in the process is preferred to opening another.
  if (lib->OpenIfLoaded("kzcid.dll", search) != 0 && lib->Open("kzcid.dll", search) != 0) {
    delete lib;
    return;
  }
  // Bound for the rest of the process.
  lib->Keep();
  gLib = lib;
  gCheck = lib->Function<uint8_t(const ShortStr<255>*, uint8_t, const ShortStr<255>*)>("CheckCallerId");
}

}  // namespace

bool InitCallerIdApi() {
  std::call_once(gOnce, Bind);
  // Goes by the export, not the library: a library that opened without CheckCallerId counts as not
  // bound.
  return gCheck != nullptr;
}

bool CallerIdApiBound() { return InitCallerIdApi(); }

bool CheckCallerId(uint8_t Kind, const std::string& CallerId) {
  if (!InitCallerIdApi()) return false;
  ShortStr<255> sysPath(DelBackSlash(SystemDir()));
  ShortStr<255> id(CallerId);
  return gCheck(&sysPath, Kind, &id) != 0;
}

/*
 * Forwards fax calls to an already loaded library, with the binding shared under one mutex. The
 * first call binds if InitFaxApi has not run; a failed search is remembered, so only InitFaxApi
 * looks again.
 */
#include "common/kzfaxapi.h"

#include <mutex>

#include "common/xmplib.h"
#include "platform/dynlib.h"
#include "platform/errors.h"
#include "platform/lasterror.h"
#include "platform/names.h"

namespace {

std::mutex gMutex;
plat::DynLib gLib;
bool gInitDone = false;
TKZProcessFax gProcess = nullptr;
TKZFaxVersion gVersion = nullptr;
TKZFaxSetSysPath gSetSysPath = nullptr;

// The caller holds gMutex. Clearing the pointers first means a failed search leaves none from an
// earlier binding; the result depends on KZProcessFax alone.
bool BindLocked() {
  gInitDone = true;
  gProcess = nullptr;
  gVersion = nullptr;
  gSetSysPath = nullptr;
  gLib.Close();
  plat::LibrarySearch search = SuiteLibrarySearch();
  if (gLib.OpenIfLoaded("kzfax.dll", search) != 0) return false;
  gProcess = gLib.Function<int32_t(uint16_t, uint8_t, void*, void*)>("KZProcessFax");
  gVersion = gLib.Function<int32_t()>("KZFaxVersion");
  gSetSysPath = gLib.Function<int32_t(const ShortStr<255>*)>("KZFaxSetSysPath");
  return gProcess != nullptr;
}

}  // namespace

bool InitFaxApi() {
  std::lock_guard<std::mutex> lock(gMutex);
  return BindLocked();
}

bool FaxApiBound() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gProcess != nullptr;
}

int32_t CallKZProcessFax(uint16_t Line, uint8_t Flag, void* Params, void* Result) {
  TKZProcessFax process;
  {
    // The pointer is copied under the lock but called after its release, so a long call does not
    // block FaxApiBound.
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gInitDone) BindLocked();
    process = gProcess;
  }
  if (!process) {
    plat::SetLastError(plat::ERROR_INVALID_FUNCTION);
    return kFaxNotInstalled;
  }
  return process(Line, Flag, Params, Result);
}

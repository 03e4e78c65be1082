/*
 * Forwards calls to functions looked up by name in two libraries that are bound on first use. Each
 * public function runs its library's binder first, then tests the global pointer; a null one
 * yields the not-installed result or false. The pointers are written only inside call_once, so
 * reads after it need no lock.
 */
#include "mailer/frontapi.h"

#include <mutex>

#include "common/xmplib.h"
#include "platform/dynlib.h"
#include "platform/names.h"

namespace {

struct TBound {
  std::once_flag once;
  plat::DynLib* lib = nullptr;
};

// Opens the library for the rest of the process; nullptr when it is not there.
plat::DynLib* Bind(const char* name) {
  plat::LibrarySearch search = SuiteLibrarySearch();
  auto* lib = new plat::DynLib;
  // Zero is success for both calls: Open is tried only after OpenIfLoaded fails.
  if (lib->OpenIfLoaded(name, search) != 0 && lib->Open(name, search) != 0) {
    delete lib;
    return nullptr;
  }
  lib->Keep();
  return lib;
}

TBound gFront, gScript;
TFeConnect gFeConnect = nullptr;
TFeSetStatus gFeSetStatus = nullptr;
TProcessKZCScript gScriptRun = nullptr;

void BindFront() {
  // A failed bind uses up the flag too, so a library absent at the first call is not looked for
  // again in this process.
  std::call_once(gFront.once, [] {
    gFront.lib = Bind("qofront.dll");
    if (gFront.lib == nullptr) return;
    gFeConnect = gFront.lib->Function<int32_t(int32_t, uint8_t*)>("FeConnect");
    gFeSetStatus = gFront.lib->Function<int32_t(int32_t, int32_t, const ShortStr<255>*)>("FeSetStatus");
  });
}

void BindScript() {
  std::call_once(gScript.once, [] {
    gScript.lib = Bind("kzscript.dll");
    if (gScript.lib == nullptr) return;
    gScriptRun = gScript.lib->Function<int32_t(const ShortStr<255>*, int32_t, uint8_t*)>("ProcessKZCScript");
  });
}

}  // namespace

bool FrontApiBound() {
  BindFront();
  return gFeConnect != nullptr && gFeSetStatus != nullptr;
}

bool ScriptApiBound() {
  BindScript();
  return gScriptRun != nullptr;
}

int32_t FeConnect(int32_t hostNode, uint8_t* feConnectRec) {
  BindFront();
  if (gFeConnect == nullptr) return kFrontNotInstalled;
  return gFeConnect(hostNode, feConnectRec);
}

int32_t FeSetStatus(int32_t hostNode, int32_t status, const std::string& text) {
  BindFront();
  if (gFeSetStatus == nullptr) return kFrontNotInstalled;
  ShortStr<255> t(text);
  return gFeSetStatus(hostNode, status, &t);
}

int32_t ProcessKZCScript(const std::string& script, int32_t hostNode, uint8_t* processRequest) {
  BindScript();
  if (gScriptRun == nullptr) return kScriptNotInstalled;
  // Lives on this stack frame, so the pointer passed below is valid only until the call returns.
  ShortStr<255> s(script);
  return gScriptRun(&s, hostNode, processRequest);
}

/*
 * Keeps one process-wide binding to the shared library, guarded by a mutex, and runs its exports
 * through it. The Call... wrappers pass CallExport a member pointer and a lambda; it loads the
 * library, counts the call as active, runs the export with the mutex free and then releases.
 * Whether the process already held the library decides how the handle goes back and whether the
 * last error survives that. Error and loader message belong to the shared binding, so read them
 * before another call replaces them.
 */
#include "libs/acctdlgs/binding/acctdlglib.h"

#include <dlfcn.h>

#include <mutex>

#include "common/xmplib.h"
#include "platform/dynlib.h"
#include "platform/errors.h"
#include "platform/names.h"

namespace {

constexpr const char* kFileName = "libacctdlgs.so";

struct AcctBinding {
  // Recursive because CallExport holds it while LoadAcctDialogs locks it again, as
  // ReleaseAcctDialogs does around UnloadAcctDialogs.
  std::recursive_mutex mutex;
  void* handle = nullptr;
  int32_t lastError = 0;
  bool loadedByOthers = false;
  int activeCalls = 0;  // calls into the library that have not returned
  std::string loaderMessage;
  TUserDatabaseViewerFn viewer = nullptr;
  TUserDatabaseEditorFn editor = nullptr;
  TSelectUserAccessFn selectAccess = nullptr;
  TPerformUserLoginFn performLogin = nullptr;
  TPrepareLoginDataFn prepareLogin = nullptr;

  // Handle and entry pointers go together, since the addresses are dead once the library is
  // unmapped. lastError and loaderMessage are left alone here.
  void Forget() {
    handle = nullptr;
    loadedByOthers = false;
    viewer = nullptr;
    editor = nullptr;
    selectAccess = nullptr;
    performLogin = nullptr;
    prepareLogin = nullptr;
  }
};

AcctBinding& B() {
  static AcctBinding b;
  return b;
}

// MISSING is only ever set, not cleared, so one flag can collect the outcome of a whole series of
// lookups.
template <class F>
F Lookup(void* handle, const char* name, bool& missing) {
  void* p = dlsym(handle, name);
  if (!p) missing = true;
  return reinterpret_cast<F>(p);
}

// Gives the library back; false (handle kept) when the loader refused.
bool FreeHandle(AcctBinding& b) {
  if (!b.handle) return true;
  if (dlclose(b.handle) != 0) {
    const char* msg = dlerror();
    b.loaderMessage = msg ? msg : "dlclose failed";
    b.lastError = plat::ERROR_INVALID_HANDLE;
    return false;
  }
  b.Forget();
  return true;
}

// Runs CALL on the bound export after LoadAcctDialogs, then releases the library.
template <class F, class Call>
bool CallExport(F AcctBinding::*entry, Call&& call) {
  auto& b = B();
  F fn = nullptr;
  {
    // Loading and counting happen under one lock, so no ReleaseAcctDialogs can unload the library
    // between the lookup and the call.
    std::lock_guard<std::recursive_mutex> lock(b.mutex);
    if (!LoadAcctDialogs() || !(b.*entry)) return false;
    fn = b.*entry;
    ++b.activeCalls;
  }
  // Runs without the mutex, so other threads can use the binding meanwhile; activeCalls keeps
  // ReleaseAcctDialogs from closing the library under it. With two overlapping calls the first to
  // return finds the count at 1 and leaves the unloading to the second.
  const bool result = call(fn);
  {
    std::lock_guard<std::recursive_mutex> lock(b.mutex);
    --b.activeCalls;
  }
  ReleaseAcctDialogs();
  return result;
}

}  // namespace

bool LoadAcctDialogs() {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  b.lastError = 0;
  if (b.handle) return true;
  b.loaderMessage.clear();
  // By its name alone the loader finds a copy the process holds, wherever from.
  void* h = dlopen(kFileName, RTLD_NOW | RTLD_NOLOAD);
  const bool others = h != nullptr;
  if (!h) {
    const plat::LibrarySearch search = SuiteLibrarySearch();
    const auto path = plat::FindLibrary(kFileName, search);
    if (!path) {
      b.lastError = plat::ERROR_DLL_NOT_FOUND;
      b.loaderMessage = std::string(kFileName) + " is neither beside the program nor in the library directory";
      return false;
    }
    // Discards any older loader error, so the text read after a failed dlopen belongs to this
    // attempt.
    dlerror();
    // RTLD_NOW makes unresolved symbols fail here, where they can be reported, and not in the
    // middle of a call.
    h = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* msg = dlerror();
      b.lastError = plat::ERROR_BAD_EXE_FORMAT;
      b.loaderMessage = msg ? msg : "cannot load " + *path;
      return false;
    }
  }
  bool missing = false;
  b.viewer = Lookup<TUserDatabaseViewerFn>(h, "UserDatabaseViewer", missing);
  b.editor = Lookup<TUserDatabaseEditorFn>(h, "UserDatabaseEditor", missing);
  b.selectAccess = Lookup<TSelectUserAccessFn>(h, "SelectUserAccess", missing);
  b.performLogin = Lookup<TPerformUserLoginFn>(h, "PerformUserLogin", missing);
  b.prepareLogin = Lookup<TPrepareLoginDataFn>(h, "PrepareLoginData", missing);
  b.handle = h;
  b.loadedByOthers = others;
  // A missing export does not fail the load: CallExport tests its own entry, so the exports that
  // were found stay usable.
  b.lastError = missing ? int32_t(plat::ERROR_PROC_NOT_FOUND) : 0;
  return true;
}

bool UnloadAcctDialogs() {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  b.lastError = 0;
  FreeHandle(b);
  return false;
}

bool ReleaseAcctDialogs() {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  if (b.activeCalls > 0) return false;  // a call into it has not returned yet
  if (b.loadedByOthers) {
    // The process held the library before: only the reference taken here goes
    // back, the library stays.
    const int32_t keep = b.lastError;
    // FreeHandle may overwrite lastError when dlclose fails; the value from before is put back.
    FreeHandle(b);
    b.lastError = keep;
    return false;
  }
  UnloadAcctDialogs();
  return b.handle == nullptr;
}

bool AcctDlgsLoaded() {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  return b.handle != nullptr;
}

void* GetAcctDlgsHandle() {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  return b.handle;
}

int32_t GetAcctDlgsError() {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  return b.lastError;
}

std::string AcctDlgsLoaderMessage() {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  return b.loaderMessage;
}

std::string AcctDlgsFileName() { return kFileName; }

std::string AcctDlgsErrorText(int32_t error) {
  if (error == 0) return {};
  if (error == int32_t(plat::ERROR_DLL_NOT_FOUND)) return "DLL NOT FOUND: " + AcctDlgsFileName();
  return "DLL " + AcctDlgsFileName() + " LOAD ERROR " + std::to_string(error);
}

bool CallUserDatabaseEditor(TUserRecord& user) {
  return CallExport(&AcctBinding::editor, [&](TUserDatabaseEditorFn f) { return f(&user) != 0; });
}

bool CallPerformUserLogin(const std::string& title, TLoginData& login, bool keepUser) {
  const ShortStr<255> t(title);
  return CallExport(&AcctBinding::performLogin,
                    [&](TPerformUserLoginFn f) { return f(&t, &login, keepUser ? 1 : 0) != 0; });
}

bool CallUserDatabaseViewer() {
  return CallExport(&AcctBinding::viewer, [](TUserDatabaseViewerFn f) { return f() != 0; });
}

bool CallSelectUserAccess(std::string& name, int32_t capacity) {
  name.clear();
  ShortStr<255> buf;
  // Clamps to what the buffer holds: 300 becomes 255 and -5 becomes 0.
  const int32_t cap = capacity < 0 ? 0 : capacity > 255 ? 255 : capacity;
  const bool r = CallExport(&AcctBinding::selectAccess, [&](TSelectUserAccessFn f) { return f(&buf.len, cap) != 0; });
  name = buf.str();
  return r;
}

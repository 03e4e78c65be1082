/*
 * Forwards splash, about box and shut-down calls to a dialogs library that is loaded on demand.
 * One process-wide binding holds the library, its entry points and the last error, all guarded by
 * one mutex. Each wrapper that calls an export keeps the mutex from the load until the export
 * returns, so another thread cannot unload the code under it. Some wrappers leave the library open
 * for the next call, while others release it before returning.
 */
#include "common/kzdlglib.h"

#include <mutex>

#include "common/xmplib.h"
#include "platform/dynlib.h"
#include "platform/errors.h"
#include "platform/lasterror.h"
#include "platform/names.h"

namespace {

// Process-wide binding state.
struct DlgBinding {
  // Recursive because the wrappers hold it while they call LoadDlgLib and ReleaseDlgLib, which
  // lock it again.
  std::recursive_mutex mutex;
  plat::DynLib lib;
  uint32_t lastError = 0;
  TActionKZOnlineSplash action = nullptr;
  TCreateKZOnlineSplash create = nullptr;
  TDisplayKZOnlineSplash display = nullptr;
  TRemoveKZOnlineSplash remove = nullptr;
  TShutDownAppQuery shutDown = nullptr;
  TShowAboutMe showAbout = nullptr;
  TInitABoutMeData initAbout = nullptr;
  TShowAboutMeData showAboutData = nullptr;

  // Must go with every close: the pointers lead into the library's code and are no longer valid
  // once it is unloaded.
  void ClearEntries() {
    action = nullptr;
    create = nullptr;
    display = nullptr;
    remove = nullptr;
    shutDown = nullptr;
    showAbout = nullptr;
    initAbout = nullptr;
    showAboutData = nullptr;
  }
};

DlgBinding& B() {
  static DlgBinding b;
  return b;
}

constexpr const char* kDlgLibName = "kzdlgs.dll";

}  // namespace

bool LoadDlgLib() {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  b.lastError = 0;
  // An open library skips the lookups, so an export found missing stays null until the library is
  // released and loaded again.
  if (!b.lib.IsOpen()) {
    plat::LibrarySearch search = SuiteLibrarySearch();
    if (b.lib.OpenIfLoaded(kDlgLibName, search) != 0 && b.lib.Open(kDlgLibName, search) != 0) {
      // Fetched before any other call can change the platform's last error.
      b.lastError = plat::GetLastError();
      b.ClearEntries();
      return false;
    }
    b.action = b.lib.Function<int32_t(const ShortStr<255>*)>("ActionKZOnlineSplash");
    b.create = b.lib.Function<int32_t()>("CreateKZOnlineSplash");
    b.display = b.lib.Function<int32_t(uint8_t, const ShortStr<255>*)>("DisplayKZOnlineSplash");
    b.remove = b.lib.Function<int32_t()>("RemoveKZOnlineSplash");
    b.shutDown = b.lib.Function<uint8_t(const ShortStr<255>*, const ShortStr<255>*, int32_t)>("ShutDownAppQuery");
    b.showAbout = b.lib.Function<void()>("ShowAboutMe");
    // The binding names the export "InitABoutMeData", the library "InitAboutMeData".
    b.initAbout = b.lib.Function<void(TAboutData*)>("InitABoutMeData");
    // The second spelling is tried only when the first is not found, so either library can serve.
    if (!b.initAbout) b.initAbout = b.lib.Function<void(TAboutData*)>("InitAboutMeData");
    b.showAboutData = b.lib.Function<void(TAboutData*)>("ShowAboutMeData");
    // A missing export is no failure of the load, so whatever error the lookups left behind is
    // cleared.
    plat::SetLastError(plat::ERROR_SUCCESS);
  }
  return true;
}

void UnloadDlgLib() {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  b.lastError = 0;
  if (b.lib.IsOpen()) b.lib.Close();
  b.ClearEntries();
}

bool ReleaseDlgLib() {
  UnloadDlgLib();
  return !DlgLibLoaded();
}

bool DlgLibLoaded() {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  return b.lib.IsOpen();
}

uint32_t DlgLibLastError() {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  return b.lastError;
}

std::string DlgLibFileName() { return kDlgLibName; }

bool SplashAvailable() {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  if (!LoadDlgLib()) return false;
  if (!b.create) {
    // Without the create export there is no splash to show, so the library is not kept open. When
    // the answer is true it stays loaded for the calls that follow.
    ReleaseDlgLib();
    return false;
  }
  return true;
}

bool CreateSplash() {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  // The order matters: the load fills in the pointer that is tested next. The export's own result
  // is not passed on, so true says only that it was called.
  if (!LoadDlgLib() || !b.create) return false;
  b.create();
  return true;
}

bool ActionSplash(const std::string& Text) {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  if (!LoadDlgLib() || !b.action) return false;
  // A named local, because the export takes an address; it has to last until the call returns.
  ShortStr<255> text(Text);
  b.action(&text);
  return true;
}

bool DisplaySplash(bool Modal, const std::string& Text) {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  if (!LoadDlgLib() || !b.display) return false;
  ShortStr<255> text(Text);
  b.display(Modal ? 1 : 0, &text);
  return true;
}

bool RemoveSplash() {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  if (!LoadDlgLib() || !b.remove) return false;
  b.remove();
  return true;
}

// RemoveSplash comes first because it loads the library when it is not open; the release then
// closes it in either case.
void EndSplash() {
  RemoveSplash();
  ReleaseDlgLib();
}

bool QueryShutDown(const std::string& Text, const std::string& Caption, int32_t Colour) {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  // Stands when the question cannot be put, so a missing library does not block the shut-down.
  bool answer = true;
  if (LoadDlgLib() && b.shutDown) {
    ShortStr<255> text(Text), caption(Caption);
    answer = b.shutDown(&text, &caption, Colour) != 0;
  }
  // The answer is already copied, and the mutex is still held. The release also happens when a
  // splash call had loaded the library; the next wrapper then loads it afresh.
  ReleaseDlgLib();
  return answer;
}

// On success the library stays loaded, so a following ShowAboutData finds the same copy and then
// releases it.
bool InitAboutData(TAboutData& Data) {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  if (!LoadDlgLib() || !b.initAbout) return false;
  b.initAbout(&Data);
  return true;
}

bool ShowAboutData(TAboutData& Data) {
  auto& b = B();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  bool shown = false;
  if (LoadDlgLib() && b.showAboutData) {
    b.showAboutData(&Data);
    shown = true;
  }
  // Runs whether or not the box was shown, so a library that lacks the export is not left open
  // either.
  ReleaseDlgLib();
  return shown;
}

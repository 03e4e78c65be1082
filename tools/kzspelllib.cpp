/*
 * Binds a library's single export for one call and lets it go again afterwards. One function-local
 * binding holds the library and the function pointer, and its mutex guards each access.
 * CallPerformSpellCheck loads, takes the pointer, calls it, copies the answer into Text and
 * unloads.
 */
#include "tools/kzspelllib.h"

#include <mutex>
#include <vector>

#include "common/xmplib.h"
#include "platform/dynlib.h"
#include "platform/lasterror.h"
#include "platform/names.h"

namespace {

constexpr const char* kSpellLibName = "kzspell.dll";
constexpr uint32_t kErrLibraryMissing = 1157;
constexpr uint32_t kErrProcNotFound = 127;

struct SpellBinding {
  std::mutex mu;
  plat::DynLib lib;
  TPerformSpellCheckFn* check = nullptr;
};

SpellBinding& S() {
  static SpellBinding s;
  return s;
}

}  // namespace

bool LoadSpellLibrary() {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.lib.IsOpen()) {
    plat::LibrarySearch search = SuiteLibrarySearch();
    if (s.lib.OpenIfLoaded(kSpellLibName, search) != 0) {
      const uint32_t rc = s.lib.Open(kSpellLibName, search);
      if (rc != 0) {
        s.check = nullptr;
        // Code 126 is reported as 1157; other codes pass unchanged, so 193 stays 193.
        plat::SetLastError(rc == 126 ? kErrLibraryMissing : rc);
        return false;
      }
    }
  }
  s.check = s.lib.Function<TPerformSpellCheckFn>("PerformSpellCheck");
  plat::SetLastError(s.check ? 0 : kErrProcNotFound);
  return true;
}

void UnloadSpellLibrary() {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.check = nullptr;
  s.lib.Close();
}

bool SpellLibraryLoaded() {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return s.lib.IsOpen();
}

bool CallPerformSpellCheck(std::string& Text, bool Flag) {
  if (!LoadSpellLibrary()) return true;
  TPerformSpellCheckFn* check;
  {
    // This lock must end with its block: UnloadSpellLibrary takes the same mutex, which is not
    // recursive.
    std::lock_guard<std::mutex> g(S().mu);
    check = S().check;
  }
  if (!check) {
    UnloadSpellLibrary();
    return true;
  }
  // The export needs writable, zero-terminated text, so it gets a copy; Text changes only on a
  // non-zero answer.
  std::vector<char> buf(Text.begin(), Text.end());
  buf.push_back('\0');
  char* p = buf.data();
  const bool changed = check(&p, Flag ? 1 : 0) != 0;
  // The returned text lives in the library: copied before it is unloaded.
  if (changed && p) Text.assign(p);
  UnloadSpellLibrary();
  return changed;
}

/*
 * Binds two optional host library functions by name and uses one of them to search the server's
 * connections for a program. A lookup object reports whether the library is loaded, its build and
 * its symbols; Bind turns that into slots, and EntryPoints keeps the result for the life of the
 * process. The free wrappers and IsProgramConnected all go through those slots, so a library
 * loaded after the first EntryPoints call is not noticed.
 */
#include "startup/qoentry.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "common/xmplib.h"
#include "platform/dynlib.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

namespace qoentry {
namespace {

// The host library as this process loaded it; never loaded here.
class LoadedHostLibrary : public HostLibraryLookup {
 public:
  LoadedHostLibrary() {
    // EntryPoints destroys this object once Bind returns but goes on calling the bound pointers,
    // so the library must stay loaded beyond lib_.
    if (lib_.OpenIfLoaded("qosrv", SuiteLibrarySearch()) == 0) lib_.Keep();
  }
  bool Loaded() override { return lib_.IsOpen(); }
  int32_t Build() override {
    auto* build = lib_.Function<int32_t()>("GetBrakkenBuild");
    return build ? build() : 0;
  }
  void* Symbol(const char* name) override { return lib_.Symbol(name); }

 private:
  plat::DynLib lib_;
};

int32_t Unbound() {
  plat::SetLastError(plat::ERROR_INVALID_FUNCTION);
  return 0;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The text after the last separator.
std::string_view LeafOf(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  return path.substr(i);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters because tolower is undefined for negative char values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A program file name without a trailing ".EXE" (any case).
std::string_view WithoutExe(std::string_view name) {
  // A name that is just ".exe" is kept whole, so stripping never leaves an empty name.
  if (name.size() > 4 && EqualsNoCase(name.substr(name.size() - 4), ".exe")) name.remove_suffix(4);
  return name;
}

// The text of a zero-terminated field of N bytes.
template <size_t N>
std::string_view Field(const char (&field)[N]) {
  // A field filled to its last byte has no terminator; strnlen then stops at N.
  return std::string_view(field, strnlen(field, N));
}

}  // namespace

THostEntryPoints THostEntryPoints::Bind(HostLibraryLookup& lookup) {
  THostEntryPoints e;
  if (!lookup.Loaded()) return e;
  const int32_t build = lookup.Build();
  if (build >= kConnectionInfoBuild) {
    if (void* p = lookup.Symbol("GetConnectionInfo")) {
      e.getConnectionInfo_ = reinterpret_cast<int32_t (*)(int32_t, TConnectionInfo*)>(p);
    }
  }
  if (build >= kErrorModeBuild) {
    if (void* p = lookup.Symbol("SetBrakkenErrorMode")) {
      e.setBrakkenErrorMode_ = reinterpret_cast<int32_t (*)(int32_t)>(p);
    }
  }
  return e;
}

int32_t THostEntryPoints::GetConnectionInfo(int32_t index, TConnectionInfo* info) const {
  return getConnectionInfo_ ? getConnectionInfo_(index, info) : Unbound();
}

int32_t THostEntryPoints::SetBrakkenErrorMode(int32_t mode) const {
  return setBrakkenErrorMode_ ? setBrakkenErrorMode_(mode) : Unbound();
}

const THostEntryPoints& EntryPoints() {
  // The static is initialized once, on first use, so a caller running before g_boundAtStart still
  // gets bound slots.
  static const THostEntryPoints entries = [] {
    LoadedHostLibrary lib;
    return THostEntryPoints::Bind(lib);
  }();
  return entries;
}

namespace {
// Bound while the program starts, before main.
[[maybe_unused]] const bool g_boundAtStart = (EntryPoints(), true);
}  // namespace

int32_t GetConnectionInfo(int32_t index, TConnectionInfo* info) { return EntryPoints().GetConnectionInfo(index, info); }

int32_t SetBrakkenErrorMode(int32_t mode) { return EntryPoints().SetBrakkenErrorMode(mode); }

bool IsProgramConnected(std::string_view name) { return IsProgramConnected(name, EntryPoints()); }

bool IsProgramConnected(std::string_view name, const THostEntryPoints& entries) {
  const std::string_view program = WithoutExe(LeafOf(name));
  if (program.empty()) return false;
  // For "\\PC1\QOONLINE.EXE" the leaf is 12 characters long, leaving "\\PC1\", which the loops
  // trim to "PC1". A bare file name leaves this empty and matches any computer.
  std::string_view computer = name.substr(0, name.size() - LeafOf(name).size());
  while (!computer.empty() && IsSeparator(computer.front())) computer.remove_prefix(1);
  while (!computer.empty() && IsSeparator(computer.back())) computer.remove_suffix(1);
  for (int32_t index = 0; index < INT32_MAX; ++index) {
    // A fresh zeroed record each round keeps one connection's fields from leaking into the next
    // comparison.
    TConnectionInfo info{};
    info.Values0[0] = index;
    // An unbound slot also answers 0, so the walk then ends at index 0.
    if (entries.GetConnectionInfo(index, &info) == 0) return false;
    if (!EqualsNoCase(WithoutExe(LeafOf(Field(info.Path120))), program)) continue;
    if (!computer.empty() && !EqualsNoCase(Field(info.ComputerName), computer)) continue;
    return true;
  }
  return false;
}

}  // namespace qoentry

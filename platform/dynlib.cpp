/*
 * Finds shared libraries by a Windows-style name, loads them with dlopen and hands out their
 * exports. FindLibrary() turns a name into an absolute path, and DynLib::Load(), which serves both
 * Open() and OpenIfLoaded(), passes that path to dlopen. Results go out twice, as a return value
 * and as the last error, while a text for people stays in error_. Symbol() needs the handle of an
 * earlier successful load.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/lasterror.h"

namespace plat {
namespace {

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && NameEqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path of a library the process has loaded whose file name is FILE (ASCII
// case ignored), wherever it was loaded from; empty when none is.
std::string LoadedLibraryPath(const std::string& file) {
  struct Walk {
    const std::string* file;
    std::string found;
  } walk{&file, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* w = static_cast<Walk*>(data);
        const std::string_view path = info->dlpi_name ? info->dlpi_name : "";
        const size_t slash = path.rfind('/');
        if (path.empty() || slash == std::string_view::npos) return 0;
        if (!NameEqualsNoCase(path.substr(slash + 1), *w->file)) return 0;
        w->found = std::string(path);
        // A nonzero return ends dl_iterate_phdr, so the first match wins.
        return 1;
      },
      &walk);
  return walk.found;
}

}  // namespace

// The order of the steps matters: a ".dll" ending goes first, then a name ending in ".so" returns
// before the "lib" test. So "kzcid.so" stays without a prefix, while "libkzcid.dll" becomes
// "libkzcid" and then "libkzcid.so".
std::string LibraryFileName(std::string_view name) {
  std::string n(name);
  if (EndsWithNoCase(n, ".dll")) n.resize(n.size() - 4);
  if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0) return n;
  if (n.compare(0, 3, "lib") != 0) n = "lib" + n;
  return n + ".so";
}

std::optional<std::string> FindLibrary(std::string_view name, const LibrarySearch& search) {
  if (name.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return std::nullopt;
  }
  if (name.front() == '/') {
    std::string path(name);
    if (IsRegularFile(path)) {
      SetLastError(ERROR_SUCCESS);
      return path;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return std::nullopt;
  }
  if (name.find('/') != std::string_view::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  std::string file = LibraryFileName(name);
  for (const std::string* dir : {&search.programDir, &search.libraryDir}) {
    if (dir->empty() || dir->front() != '/') continue;  // never relative to the current directory
    // The path is built from the spelling found in the folder, since the file may be stored as
    // "libkzcid.so" when "libKZCID.so" was asked for.
    if (auto found = FindNameNoCase(*dir, file)) {
      std::string path = *dir + (dir->back() == '/' ? "" : "/") + *found;
      if (IsRegularFile(path)) {
        SetLastError(ERROR_SUCCESS);
        return path;
      }
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return std::nullopt;
}

DynLib::~DynLib() { Close(); }

// The member initialisers have already set handle_ to null, so the Close() inside the assignment
// has nothing to unload.
DynLib::DynLib(DynLib&& other) noexcept { *this = std::move(other); }

DynLib& DynLib::operator=(DynLib&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    keep_ = other.keep_;
    path_ = std::move(other.path_);
    error_ = std::move(other.error_);
    // The source gives up the handle, so its destructor does not dlclose it a second time.
    other.handle_ = nullptr;
    other.keep_ = false;
  }
  return *this;
}

void DynLib::Close() {
  if (handle_ && !keep_) dlclose(handle_);
  handle_ = nullptr;
  keep_ = false;
  path_.clear();
}

uint32_t DynLib::Load(std::string_view name, const LibrarySearch& search, int extraFlags) {
  Close();
  error_.clear();
  auto path = FindLibrary(name, search);
  if (!path) {
    uint32_t code = GetLastError();
    error_ = "library " + LibraryFileName(name) + " not found";
    return code;
  }
  // Drops any older message, so that the one read after dlopen belongs to this call.
  dlerror();
  void* h = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL | extraFlags);
  if (!h) {
    const char* msg = dlerror();
    // With RTLD_NOLOAD a null handle is the ordinary answer for a library the process does not
    // hold, hence 126 and not 193.
    if (extraFlags & RTLD_NOLOAD) {
      error_ = "library " + *path + " is not loaded";
      SetLastError(ERROR_MOD_NOT_FOUND);
      return ERROR_MOD_NOT_FOUND;
    }
    error_ = msg ? msg : "cannot load " + *path;
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return ERROR_BAD_EXE_FORMAT;
  }
  // dlopen counts a reference under RTLD_NOLOAD too, so the dlclose in Close() is balanced for
  // both ways of opening.
  handle_ = h;
  path_ = *path;
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

uint32_t DynLib::Open(std::string_view name, const LibrarySearch& search) {
  return Load(name, search, 0);
}

uint32_t DynLib::OpenIfLoaded(std::string_view name, const LibrarySearch& search) {
  if (Load(name, search, RTLD_NOLOAD) == ERROR_SUCCESS) return ERROR_SUCCESS;
  if (name.empty() || name.find('/') != std::string_view::npos) return GetLastError();
  // A module the process holds, by its file name alone, wherever the loader took
  // it from (a library linked through the run path among them). RTLD_NOLOAD never
  // loads anything, so no folder is searched here.
  const std::string path = LoadedLibraryPath(LibraryFileName(name));
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return ERROR_MOD_NOT_FOUND;
  }
  // An absolute path takes the first branch of FindLibrary(), which ignores the search folders, so
  // an empty LibrarySearch is enough.
  return Load(path, LibrarySearch{}, RTLD_NOLOAD);
}

void* DynLib::Symbol(const char* name) {
  if (!handle_) {
    error_ = std::string("no library open for ") + name;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  dlerror();
  void* p = dlsym(handle_, name);
  if (!p) {
    const char* msg = dlerror();
    // An export may exist with the value null; dlerror then has no message and the text is made
    // here.
    error_ = msg ? msg : std::string(name) + " is null in " + path_;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return p;
}

}  // namespace plat

// Optional libraries and plug-ins, bound at run time by absolute path.
//
// A library is named as the Windows programs name it ("kzcid", "kzcid.dll",
// "KZFAX.DLL"); its file here is lib<name>.so ("libkzcid.so"). It is looked for
// beside the program first, then in the configured library directory, and never
// in the current directory or through the loader's own search. A missing library
// or a missing export is an ordinary answer (126 / 127, and a null function), so
// each caller falls back to the neutral behaviour it documents.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

struct LibrarySearch {
  std::string programDir;  // directory of the running program
  std::string libraryDir;  // configured library directory ("" for none)
};

// "kzcid" -> "libkzcid.so"; "KZCID.DLL" -> "libKZCID.so" (a ".dll" ending is
// dropped, case kept; the file lookup ignores ASCII case); names already
// starting with "lib" or ending in ".so" are kept as they are.
std::string LibraryFileName(std::string_view name);

// The absolute path of library NAME by the search order above, or nullopt (last
// error 126). A NAME that is an absolute path is taken as it is; one holding a
// '/' otherwise is refused (123).
std::optional<std::string> FindLibrary(std::string_view name, const LibrarySearch& search);

// A loaded library. Movable, not copyable; the destructor unloads it unless
// Keep() was called (libraries whose functions stay bound for the whole run).
class DynLib {
 public:
  DynLib() = default;
  ~DynLib();
  DynLib(DynLib&& other) noexcept;
  DynLib& operator=(DynLib&& other) noexcept;
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;

  // Finds and loads NAME (all symbols resolved at once, kept local). 0, or 126
  // when no such library is found, 123 for a relative path, 193 when the file
  // cannot be loaded (not a library, a missing dependency: ErrorText() says why).
  uint32_t Open(std::string_view name, const LibrarySearch& search);
  // Takes NAME only when the process has loaded it already (GetModuleHandle):
  // the copy the search finds, else any loaded library of that file name; 126
  // when the process holds none.
  uint32_t OpenIfLoaded(std::string_view name, const LibrarySearch& search);
  // Unloads (or forgets, after Keep) the library.
  void Close();
  // Leaves the library loaded for the rest of the process.
  void Keep() { keep_ = true; }

  bool IsOpen() const { return handle_ != nullptr; }
  const std::string& Path() const { return path_; }
  // The loader's message of the last failed Open or Symbol ("" when none).
  const std::string& ErrorText() const { return error_; }

  // The address of export NAME, or nullptr with last error 127 (also when no
  // library is open).
  void* Symbol(const char* name);
  // The export as a function pointer of type F (a C function type), or nullptr.
  template <class F>
  F* Function(const char* name) {
    return reinterpret_cast<F*>(Symbol(name));
  }

 private:
  uint32_t Load(std::string_view name, const LibrarySearch& search, int extraFlags);

  void* handle_ = nullptr;
  bool keep_ = false;
  std::string path_;
  std::string error_;
};

}  // namespace plat

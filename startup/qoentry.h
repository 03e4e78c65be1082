// qoentry: the host library's optional entry points and the check that a
// program is connected to the host server.
//
// GetConnectionInfo (the programs connected to the host server) exists from host
// library build 419 on, SetBrakkenErrorMode (whether the library shows its own
// error messages) from build 422 on. Neither is imported: at program start,
// before main, they are bound by name from the host library the process has
// already loaded (it is never loaded for this), when its build is high enough.
// The wrappers below answer for a missing entry point as the library would for
// a failed call: 0 with last error 1 (invalid function).
//
// The wrappers live in namespace qoentry because the host library exports the
// same C names, and a program such as KZSTART links both.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>

#include "hostclient/qorecords.h"

namespace qoentry {

using GetConnectionInfoFn = std::function<int32_t(int32_t index, TConnectionInfo* info)>;
using SetBrakkenErrorModeFn = std::function<int32_t(int32_t mode)>;

// What the binding asks of the host library the process has loaded.
class HostLibraryLookup {
 public:
  virtual ~HostLibraryLookup() = default;
  // True when the host library is loaded in this process.
  virtual bool Loaded() = 0;
  // Its GetBrakkenBuild.
  virtual int32_t Build() = 0;
  // The export NAME, or null when the library has none.
  virtual void* Symbol(const char* name) = 0;
};

// The first builds that export each entry point.
constexpr int32_t kConnectionInfoBuild = 419;
constexpr int32_t kErrorModeBuild = 422;

// Two entry-point slots, empty until bound.
class THostEntryPoints {
 public:
  THostEntryPoints() = default;
  // Binds by the library's build: above 418 GetConnectionInfo, above 421
  // SetBrakkenErrorMode; a name the library does not export stays unbound.
  // Nothing is bound when the library is not loaded.
  static THostEntryPoints Bind(HostLibraryLookup& lookup);
  // Slots given directly (tests with fake connections).
  THostEntryPoints(GetConnectionInfoFn getConnectionInfo, SetBrakkenErrorModeFn setBrakkenErrorMode)
      : getConnectionInfo_(std::move(getConnectionInfo)), setBrakkenErrorMode_(std::move(setBrakkenErrorMode)) {}

  bool HasGetConnectionInfo() const { return static_cast<bool>(getConnectionInfo_); }
  bool HasSetBrakkenErrorMode() const { return static_cast<bool>(setBrakkenErrorMode_); }

  // The library's answer, or 0 with last error 1 when unbound.
  int32_t GetConnectionInfo(int32_t index, TConnectionInfo* info) const;
  int32_t SetBrakkenErrorMode(int32_t mode) const;

 private:
  GetConnectionInfoFn getConnectionInfo_;
  SetBrakkenErrorModeFn setBrakkenErrorMode_;
};

// The process's entry points, bound before main from the host library the
// process has loaded (libqosrv.so, wherever the loader took it from: beside the
// program in a build tree, PREFIX/lib installed).
const THostEntryPoints& EntryPoints();

// The wrappers over EntryPoints().
int32_t GetConnectionInfo(int32_t index, TConnectionInfo* info);
int32_t SetBrakkenErrorMode(int32_t mode);

// True when the host server lists a connection of the program NAME, written
// "\\" + computer + "\" + program file name; the computer part may be left out
// ("QOONLINE.EXE" alone matches that program from any computer). Computer names
// and program file names are compared without regard to case, and a trailing
// ".EXE" on either side is ignored ("QOONLINE.EXE" matches the program file
// /opt/host/qoonline). The walk asks connection 0, 1, 2 ... until the library
// answers 0; without GetConnectionInfo nothing is ever connected.
bool IsProgramConnected(std::string_view name);
bool IsProgramConnected(std::string_view name, const THostEntryPoints& entries);

}  // namespace qoentry

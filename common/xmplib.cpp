/*
 * Binds message plug-ins: LoadXmpPlugin resets the record, looks up the library name in XMP.INI
 * and lets LoadXmpLibrary load it and resolve both exports. Handle and entry points are kept in
 * the packed record as 64-bit integers, which the Call functions cast back before use. The numeric
 * statuses are then mapped to tosser actions by XmpInitAction and XmpProcessAction. The library
 * directory is shared by the whole process and guarded by a mutex.
 */
#include "common/xmplib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/inilib.h"
#include "platform/dynlib.h"
#include "platform/errors.h"
#include "platform/lasterror.h"
#include "platform/names.h"

namespace {

// Made at first use: programs ask for it before main (the host library's
// optional entry points are bound then).
struct LibDirState {
  // Held for every access to set and dir.
  std::mutex mutex;
  bool set = false;
  std::string dir;
};
LibDirState& LibDirs() {
  static LibDirState state;
  return state;
}

extern "C" void XmpNoCallback(uint32_t) {}

// Zeroes the whole record first, reserved areas included, so the header fields must be written
// after the memset.
template <class T>
void InitRecord(T& rec, uint16_t size) {
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  rec.Size = size;
  rec.Version = kXmpVersion;
  rec.Trailer = 0;
}

uint64_t PtrBits(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

std::string LibraryDir() {
  LibDirState& s = LibDirs();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The flag, not an empty dir, marks the choice as made, so SetLibraryDir("") sticks and the
  // environment is no longer consulted.
  if (!s.set) {
    // The lib/ beside the program's folder (the install's and the build tree's)
    // unless told otherwise.
    const char* env = getenv("KZ_LIB_DIR");
    // A relative value is ignored, since it would depend on the current directory.
    if (env && env[0] == '/') s.dir = env;
    else s.dir = plat::ProgramLibraryDir();
    s.set = true;
  }
  return s.dir;
}

plat::LibrarySearch SuiteLibrarySearch() { return plat::LibrarySearch{plat::ProgramDir(), LibraryDir()}; }

void SetLibraryDir(const std::string& dir) {
  LibDirState& s = LibDirs();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.dir = dir;
  s.set = true;
}

void InitXmpParams(XmpParamRec& Rec) { InitRecord(Rec, sizeof(XmpParamRec)); }

void InitXmpMsgRec(XmpMsgRec& Rec) { InitRecord(Rec, sizeof(XmpMsgRec)); }

void InitXmpPlugin(XmpPluginRec& Rec) {
  InitRecord(Rec, sizeof(XmpPluginRec));
  TXmpCallbackProc cb = &XmpNoCallback;
  Rec.CallbackEntry = PtrBits(reinterpret_cast<const void*>(cb));
}

// fieldSize must be at least 1. An 81-byte field takes up to 80 characters; the rest is zeroed, so
// no earlier text remains behind a shorter one.
void XmpSetText(char* field, size_t fieldSize, const std::string& text) {
  size_t n = text.size() < fieldSize - 1 ? text.size() : fieldSize - 1;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, fieldSize - n);
}

// A field filled to its end without a zero is returned whole instead of being read past.
std::string XmpGetText(const char* field, size_t fieldSize) {
  const void* nul = std::memchr(field, 0, fieldSize);
  return std::string(field, nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : fieldSize);
}

void XmpSetTextPtr(XmpParamRec& Rec, const void* text, uint32_t len) {
  Rec.TextLen = len;
  Rec.TextPtr32 = 0;
  Rec.TextPtr64 = PtrBits(text);
}

const void* XmpTextPtr(const XmpParamRec& Rec) {
  uint64_t p = Rec.TextPtr64;
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(p));
}

int32_t LoadXmpLibrary(const std::string& Library, XmpPluginRec& Plugin) {
  XmpSetText(Plugin.Library, sizeof Plugin.Library, Library);
  plat::LibrarySearch search = SuiteLibrarySearch();
  // Once opened, the object belongs to the record's ModuleHandle and lives until FreeLibraryHandle
  // deletes it.
  auto* lib = new plat::DynLib;
  if (lib->Open(Library, search) != 0) {
    // Taken before the delete, so that cleaning up cannot replace the error.
    Plugin.LastError = plat::GetLastError();
    delete lib;
    return -2;
  }
  Plugin.ModuleHandle = PtrBits(lib);
  Plugin.ThreadHandle = static_cast<uint32_t>(gettid());
  void* init = lib->Symbol("XMPInit");
  Plugin.XMPInitEntry = PtrBits(init);
  // Without XMPInit the second lookup is skipped and its entry stays 0, so CallXmpProcess answers
  // -1.
  void* process = init ? lib->Symbol("XMPProcess") : nullptr;
  Plugin.XMPProcessEntry = PtrBits(process);
  Plugin.LastError = plat::GetLastError();
  return init && process ? 0 : -3;
}

// Makes the same checks as LoadXmpPlugin up to the library name, but leaves out the loading.
bool XmpPluginNamed(const std::string& Dir, const std::string& Name) {
  if (Name.empty()) return false;
  const std::string iniName = Dir + "XMP.INI";
  struct stat st;
  if (stat(iniName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !TPrivateIniFile(iniName).ReadString(Name, "Library", "").empty();
}

int32_t LoadXmpPlugin(const std::string& Dir, const std::string& Name, XmpPluginRec& Plugin) {
  // This wipes any handle still in the record, so release an earlier library before binding again.
  InitXmpPlugin(Plugin);
  if (Name.empty()) return -1;
  std::string iniName = Dir + "XMP.INI";
  struct stat st;
  if (stat(iniName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  TPrivateIniFile ini(iniName);
  std::string library = ini.ReadString(Name, "Library", "");
  if (library.empty()) {
    Plugin.LastError = plat::GetLastError();
    return -1;
  }
  int32_t rc = LoadXmpLibrary(library, Plugin);
  // Result -3 gets these values too, because the library is loaded then and only an export is
  // missing.
  if (rc != -2) {
    // RegKey and Data are taken once the library is loaded.
    XmpSetText(Plugin.RegKey, sizeof Plugin.RegKey, ini.ReadString(Name, "RegKey", ""));
    XmpSetText(Plugin.Data, sizeof Plugin.Data, ini.ReadString(Name, "Data", ""));
  }
  return rc;
}

// Zeroing the caller's variable makes a second call return false instead of deleting twice. The
// entry points in the record are not cleared and must not be called afterwards.
bool FreeLibraryHandle(uint64_t& Handle) {
  if (Handle == 0) return false;
  delete reinterpret_cast<plat::DynLib*>(static_cast<uintptr_t>(Handle));
  Handle = 0;
  return true;
}

// Takes four bits at a time from the top: net 250 is 0x00FA, so shifts 12, 8, 4 and 0 give 0, 0, F
// and A.
std::string XmpNetNodeHex(const XmpParamRec& Rec) {
  static const char hex[] = "0123456789ABCDEF";
  TFtnAddr a = Rec.PktOrig;
  std::string out;
  for (uint16_t v : {a.net, a.node})
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(v >> shift) & 15];
  return out;
}

int32_t CallXmpInit(const XmpPluginRec& Plugin) {
  uint64_t e = Plugin.XMPInitEntry;
  if (e == 0) return -1;
  return reinterpret_cast<TXmpInitProc>(static_cast<uintptr_t>(e))();
}

int32_t CallXmpProcess(const XmpPluginRec& Plugin, XmpParamRec& Param, XmpMsgRec& Msg) {
  uint64_t e = Plugin.XMPProcessEntry;
  if (e == 0) return -1;
  return reinterpret_cast<TXmpProcessProc>(static_cast<uintptr_t>(e))(&Param, &Msg);
}

// A status outside the list means NotCalled, whereas 0 counts as SeeAfter.
TXmpInitAction XmpInitAction(int32_t status) {
  switch (status) {
    case kXmpInitFailure: return TXmpInitAction::Failure;
    case kXmpInitTakeBefore: return TXmpInitAction::TakeBefore;
    case kXmpInitSeeBefore: return TXmpInitAction::SeeBefore;
    case 0:
    case kXmpInitSeeAfter: return TXmpInitAction::SeeAfter;
    default: return TXmpInitAction::NotCalled;
  }
}

// Any status not listed, 0 included, lets the message be tossed.
TXmpProcessAction XmpProcessAction(int32_t status) {
  switch (status) {
    case kXmpLogNoToss: return TXmpProcessAction::LogNoToss;
    case kXmpLogToss: return TXmpProcessAction::LogToss;
    case kXmpNoToss: return TXmpProcessAction::NoToss;
    default: return TXmpProcessAction::Toss;
  }
}

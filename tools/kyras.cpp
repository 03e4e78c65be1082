/*
 * Forwards the dial-up calls to whichever backend is bound, either libkzras.so through TRasLibrary
 * or one handed over in the process. A single TRasBinding, guarded by its mutex, holds the backend
 * and whether it is complete. BindRasApi and UseRasBackend fill it; each call-through then fetches
 * the backend by way of Backend, which also checks that the function is there, and falls to
 * Unbound when it is not. A backend can thus be bound and partly callable while RasApiAvailable is
 * false.
 */
#include "tools/kyras.h"

#include <cstdio>
#include <mutex>

#include "common/xmplib.h"
#include "platform/dynlib.h"
#include "platform/errors.h"
#include "platform/lasterror.h"
#include "platform/names.h"

namespace {

// libkzras.so as a backend: one pointer per export, bound in order.
class TRasLibrary : public TRasBackend {
 public:
  explicit TRasLibrary(plat::DynLib lib) : lib_(std::move(lib)) {}

  // Binds the exports up to the first missing one; true when all are bound.
  bool Bind() {
    // Ties an export to the member that receives its address; the table keeps the order of
    // TRasFunction.
    struct Export {
      const char* name;
      const char* missing;  // what is said when it is missing
      void** slot;
    };
    const Export exports[kRasFunctionCount] = {
        {"RasDialA", "rasdial not defined ", reinterpret_cast<void**>(&dial_)},
        {"RasEnumEntriesA", "_RASEnumEntries not defined ", reinterpret_cast<void**>(&enumEntries_)},
        {"RasEnumConnectionsA", "_RASEnumConnections not defined ", reinterpret_cast<void**>(&enumConnections_)},
        {"RasHangUpA", "_RASHangUp not defined ", reinterpret_cast<void**>(&hangUp_)},
        {"RasGetConnectStatusA", "_RASGetConnectStatus not defined ", reinterpret_cast<void**>(&connectStatus_)},
        {"RasGetErrorStringA", "_RASGetErrorString not defined ", reinterpret_cast<void**>(&errorString_)},
        {"RasGetEntryDialParamsA", "_RASGetEntryDialParams not defined ",
         reinterpret_cast<void**>(&entryDialParams_)},
        {"RasGetProjectionInfoA", "_RASGetProjectionInfo not defined ", reinterpret_cast<void**>(&projectionInfo_)},
    };
    for (const Export& e : exports) {
      *e.slot = lib_.Symbol(e.name);
      // Stopping here leaves this slot and the later ones null. If RasHangUpA is missing, the
      // first three functions stay usable and the other five are reported as absent by Has.
      if (!*e.slot) {
        std::printf("%s%u\n", e.missing, plat::GetLastError());
        // Flushed so that the line appears at once even when standard output is buffered.
        std::fflush(stdout);
        return false;
      }
    }
    return true;
  }

  std::string Name() const override { return lib_.Path(); }
  bool Has(TRasFunction f) const override {
    switch (f) {
      case TRasFunction::Dial: return dial_ != nullptr;
      case TRasFunction::EnumEntries: return enumEntries_ != nullptr;
      case TRasFunction::EnumConnections: return enumConnections_ != nullptr;
      case TRasFunction::HangUp: return hangUp_ != nullptr;
      case TRasFunction::GetConnectStatus: return connectStatus_ != nullptr;
      case TRasFunction::GetErrorString: return errorString_ != nullptr;
      case TRasFunction::GetEntryDialParams: return entryDialParams_ != nullptr;
      case TRasFunction::GetProjectionInfo: return projectionInfo_ != nullptr;
    }
    return false;
  }
  uint32_t Dial(const void* extensions, const char* phonebook, TRasDialParams* params, TRasDialNotify notify,
                void* window, uint32_t* conn) override {
    // Neither this nor the other forwarding methods test their pointer; the caller must have asked
    // Has first, as Backend does.
    return dial_(extensions, phonebook, params, notify, window, conn);
  }
  uint32_t EnumEntries(const char* reserved, const char* phonebook, TRasEntryName* entries, uint32_t* bytes,
                       uint32_t* count) override {
    return enumEntries_(reserved, phonebook, entries, bytes, count);
  }
  uint32_t EnumConnections(TRasConn* conns, uint32_t* bytes, uint32_t* count) override {
    return enumConnections_(conns, bytes, count);
  }
  uint32_t HangUp(uint32_t conn) override { return hangUp_(conn); }
  uint32_t GetConnectStatus(uint32_t conn, TRasConnStatus* status) override { return connectStatus_(conn, status); }
  uint32_t GetErrorString(uint32_t code, char* buffer, uint32_t size) override {
    return errorString_(code, buffer, size);
  }
  uint32_t GetEntryDialParams(const char* phonebook, TRasDialParams* params, int32_t* passwordFound) override {
    return entryDialParams_(phonebook, params, passwordFound);
  }
  uint32_t GetProjectionInfo(uint32_t conn, uint32_t projection, void* info, uint32_t* size) override {
    return projectionInfo_(conn, projection, info, size);
  }

 private:
  // Held as long as the pointers below, which point into this library.
  plat::DynLib lib_;
  TRasDialFn dial_ = nullptr;
  TRasEnumEntriesFn enumEntries_ = nullptr;
  TRasEnumConnectionsFn enumConnections_ = nullptr;
  TRasHangUpFn hangUp_ = nullptr;
  TRasGetConnectStatusFn connectStatus_ = nullptr;
  TRasGetErrorStringFn errorString_ = nullptr;
  TRasGetEntryDialParamsFn entryDialParams_ = nullptr;
  TRasGetProjectionInfoFn projectionInfo_ = nullptr;
};

// mu guards both other fields. ready is kept apart from backend because a backend lacking some
// functions is still bound.
struct TRasBinding {
  std::mutex mu;
  std::shared_ptr<TRasBackend> backend;
  bool ready = false;
};

TRasBinding& B() {
  // Built on first use, which the language makes thread-safe, so the binding can be used at any
  // point of start-up.
  static TRasBinding b;
  return b;
}

constexpr const char* kRasLibName = "kzras";

// The backend when it has F; read under the lock, called outside it (a dial's
// progress may ask again from the backend's thread).
std::shared_ptr<TRasBackend> Backend(TRasFunction f) {
  // The returned shared_ptr keeps the backend alive during the call, even if another thread
  // replaces or releases it meanwhile.
  std::lock_guard<std::mutex> g(B().mu);
  if (B().backend && B().backend->Has(f)) return B().backend;
  return nullptr;
}

uint32_t Unbound() {
  plat::SetLastError(plat::ERROR_INVALID_FUNCTION);
  return 1;
}

}  // namespace

bool BindRasApi() {
  auto& b = B();
  std::lock_guard<std::mutex> g(b.mu);
  // A backend already bound, from the library or handed over, is kept and its earlier result
  // repeated. A failed load leaves none, so a later call tries again.
  if (b.backend) return b.ready;
  const plat::LibrarySearch search = SuiteLibrarySearch();
  plat::DynLib lib;
  if (lib.OpenIfLoaded(kRasLibName, search) != 0) {
    const uint32_t rc = lib.Open(kRasLibName, search);
    // Absence is reported only through the last error; other load failures also write a line to
    // standard error.
    if (rc == plat::ERROR_MOD_NOT_FOUND) {
      // The usual case here: no backend installed.
      plat::SetLastError(plat::ERROR_DLL_NOT_FOUND);
      return false;
    }
    if (rc != 0) {
      // A file that is there but cannot be loaded is the operator's to mend.
      std::fprintf(stderr, "libkzras.so: %s\n", lib.ErrorText().c_str());
      plat::SetLastError(rc);
      return false;
    }
  }
  auto backend = std::make_shared<TRasLibrary>(std::move(lib));
  // What was bound before a missing export stays callable, as the call-throughs
  // answer per function; dial-up as a whole is unavailable.
  b.ready = backend->Bind();
  b.backend = std::move(backend);
  return b.ready;
}

void UseRasBackend(std::shared_ptr<TRasBackend> backend) {
  auto& b = B();
  std::lock_guard<std::mutex> g(b.mu);
  b.ready = false;
  if (backend) {
    b.ready = true;
    for (int i = 0; i < kRasFunctionCount; ++i)
      if (!backend->Has(static_cast<TRasFunction>(i))) b.ready = false;
  }
  // This may drop the last reference to the former backend and destroy it with the lock held, so a
  // backend's destructor must not call the functions of this API.
  b.backend = std::move(backend);
}

// A call still running holds its own reference, so the library goes only after that call returns.
// BindRasApi can bind again afterwards.
void ReleaseRasApi() { UseRasBackend(nullptr); }

bool RasApiAvailable() {
  std::lock_guard<std::mutex> g(B().mu);
  return B().backend && B().ready;
}

std::string RasBackendName() {
  std::lock_guard<std::mutex> g(B().mu);
  // Name runs under the lock and so must not call back into this API. An incompletely bound
  // library still gives its path here, not "none".
  return B().backend ? B().backend->Name() : std::string("none");
}

uint32_t RasDial(const void* extensions, const char* phonebook, TRasDialParams* params, TRasDialNotify notify,
                 void* window, uint32_t* conn) {
  auto b = Backend(TRasFunction::Dial);
  // The local b holds the backend until the call has returned; the lock is already released by
  // then, so a progress callback may use this API.
  return b ? b->Dial(extensions, phonebook, params, notify, window, conn) : Unbound();
}

uint32_t RasEnumEntries(const char* reserved, const char* phonebook, TRasEntryName* entries, uint32_t* bytes,
                        uint32_t* count) {
  auto b = Backend(TRasFunction::EnumEntries);
  return b ? b->EnumEntries(reserved, phonebook, entries, bytes, count) : Unbound();
}

uint32_t RasEnumConnections(TRasConn* conns, uint32_t* bytes, uint32_t* count) {
  auto b = Backend(TRasFunction::EnumConnections);
  return b ? b->EnumConnections(conns, bytes, count) : Unbound();
}

uint32_t RasHangUp(uint32_t conn) {
  auto b = Backend(TRasFunction::HangUp);
  return b ? b->HangUp(conn) : Unbound();
}

uint32_t RasGetConnectStatus(uint32_t conn, TRasConnStatus* status) {
  auto b = Backend(TRasFunction::GetConnectStatus);
  // A result of 1 can also be the backend's own; only Unbound sets the last error here.
  return b ? b->GetConnectStatus(conn, status) : Unbound();
}

uint32_t RasGetErrorString(uint32_t code, char* buffer, uint32_t size) {
  auto b = Backend(TRasFunction::GetErrorString);
  return b ? b->GetErrorString(code, buffer, size) : Unbound();
}

uint32_t RasGetEntryDialParams(const char* phonebook, TRasDialParams* params, int32_t* passwordFound) {
  auto b = Backend(TRasFunction::GetEntryDialParams);
  // When the function is not bound, params and passwordFound stay untouched, so the result must be
  // looked at before them.
  return b ? b->GetEntryDialParams(phonebook, params, passwordFound) : Unbound();
}

uint32_t RasGetProjectionInfo(uint32_t conn, uint32_t projection, void* info, uint32_t* size) {
  // This is the last export in binding order, so with libkzras.so it is present only when all
  // eight are.
  auto b = Backend(TRasFunction::GetProjectionInfo);
  return b ? b->GetProjectionInfo(conn, projection, info, size) : Unbound();
}

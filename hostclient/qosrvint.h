// Inside libqosrv.so: what the exports of every family share.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "hostclient/proctable.h"
#include "hostclient/qosrv.h"
#include "platform/rpc.h"

// The library's thread context: the server's context handle. A deleted
// context keeps its object with a null handle, since a thread it was granted
// to may still hold the pointer; the server then refuses the null handle.
struct QoContext {
  plat::rpc::ContextHandle handle;
};

namespace qosrv {

// The context rule: the calling thread's context, else one granted to it
// (taken over); else null with last error 0x20000002.
QoContext* TakeContext();

// The process binding; null before a connection.
std::shared_ptr<plat::rpc::Binding> CurrentBinding();

// One procedure on the process binding. Returns its status: 0, a host status,
// or the transport's Windows status (1702 when not connected).
uint32_t Call(uint16_t opnum, plat::rpc::ContextHandle* ctx, std::initializer_list<qoproc::ArgRef> args);

// An export's call with the status rule: true for status 0; else the status
// goes to the last-error value. CtxCall applies the context rule first and
// sends nothing without a context.
bool CtxCall(uint16_t opnum, std::initializer_list<qoproc::ArgRef> args);
bool FreeCall(uint16_t opnum, std::initializer_list<qoproc::ArgRef> args);

// Debug output: formatted into at most 1,023 characters; written to standard
// output as it stands when BrakkenDebug was set (there is no debugger channel).
void Debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool DebugSwitch();

// Shows a discovery or connection failure (only when the error mode is on):
// through the registered hook, else on standard error.
void ShowError(void* owner, const char* text);
int32_t ErrorMode();

// This process's identity for server events.
TClientGuid ClientGuid();

// Registered client libraries, in order.
int RegisteredLibraryCount();
void* RegisteredLibrary(int i);

// The grant list, for tests: entries and capacity.
int32_t GrantCount();
int32_t GrantCapacity();

// The callback table: insert, remove, look up (sorted by connection id).
struct CallbackEntry {
  uint32_t connectionId;
  THostContext context;
  TBrakkenCallback callback;
  int32_t userData;
};
bool InsertCallback(const CallbackEntry& e);
void RemoveCallbacks(uint32_t connectionId, THostContext context);
bool LookupCallback(uint32_t connectionId, CallbackEntry& out);
int CallbackCount();

// Sets the thread's context slot (the callback thread borrows contexts).
void SetSlot(QoContext* ctx);
QoContext* Slot();

}  // namespace qosrv

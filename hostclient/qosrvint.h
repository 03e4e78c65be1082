// Inside libqosrv.so: what the exports of every family share.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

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
// A context of the library's own, and its end: FreeContext drops the grants
// that still name it and frees it (a pointer the library did not make is
// left alone).
QoContext* NewContext(const plat::rpc::ContextHandle& handle);
void FreeContext(QoContext* ctx);

// Binds to a string binding and checks the server (listening, client
// libraries, version); serverName is what the failure texts and
// GetConnectedServer show. 1, or 0 with the status.
int32_t ConnectNamed(void* owner, const std::string& binding, const std::string& serverName);
// Disconnected; the callback thread stays for the next connect.
void Unbind();
// The connected server's IPv4 address (network order; 127.0.0.1 when local).
uint32_t ServerAddress();
std::string ConnectedServer();

// The server a search chose: its advert and the binding to use, which may be
// longer than the advert's 64-byte field when a preferred address replaced
// the advertised one.
struct LocatedServer {
  ServerAdvert advert;
  std::string binding;
};
// The search for a server (owner: for message boxes; wanted: empty for any).
// True with the chosen server; false with last error 0x20000002.
bool LocateServer(void* owner, const std::string& wanted, LocatedServer& out);
// The UDP port of discovery requests: $KZ_DISCOVERY_PORT (tests), else 4012.
uint16_t DiscoveryPort();
// A service's shutdown event: the file "<executable path, '/' as '_'>.ServiceShutdown"
// in the runtime directory; it is signalled when the file exists.
std::string ServiceShutdownEventName();
bool ServiceShutdownSignalled();

// The system-login response for the calling thread's context: MD5 of the
// challenge joined with the system secret. False (with the last error) when
// there is no secret, no context or no challenge, or the server is not the
// user's own (a local server of another uid).
bool MakeSystemResponse(std::string& response);

// The process binding; null before a connection.
std::shared_ptr<plat::rpc::Binding> CurrentBinding();

// Counts one call of procedure opnum sent by this process (every transport of the
// library calls it before the request goes out).
void CountCall(uint16_t opnum);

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

// A refusal that keeps the program from a server it must not trust: shown
// like a failure when the error mode is on, else still written to standard
// error (the operator has to learn what to change).
void ShowRefusal(void* owner, const char* text);

// A server on this machine is trusted only when run by this user or by root:
// another user's server would receive our logins' responses and data.
bool LocalServerUserAccepted(int64_t uid);
// The line that refuses such a server (of a binding that was refused).
std::string LocalServerRefusal(const std::string& serverName, int64_t uid);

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

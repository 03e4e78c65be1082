// libqosrv.so: the suite's only road to the host server. C exports, one per
// remote procedure and the library's own. A failing export returns 0 (or -1
// for handles and positions) and leaves the host status or Windows error in
// the thread's last-error value (plat::GetLastError), which a successful call
// never clears.
#pragma once
#include <cstdint>

#include "hostclient/qorecords.h"

extern "C" {

// The host server's context of one thread; opaque.
typedef struct QoContext* THostContext;

// A server event callback: user data and the event.
typedef void (*TBrakkenCallback)(int32_t userData, const TServerEvent* event);

// ---- frame: thread contexts, grants, error mode, client libraries ----

THostContext GetBrakkenThreadContext(void);
int32_t SetBrakkenThreadContext(THostContext context);
int32_t GrantThreadAccess(uint32_t threadId);
THostContext GetGrantedContext(void);
int32_t SetBrakkenErrorMode(int32_t mode);
int32_t QosrvRegisterDll(void* module);

// Calls of procedure opnum that this process has sent to a host server since it
// started or since the last reset (every thread, every context); 0 for a number
// outside the table. Benchmarks and tests count their host round trips with it.
uint64_t QosrvCallCount(int32_t opnum);
void QosrvResetCallCounts(void);

// The process kind: a service, an interactive process, or neither. Result 0.
// On Linux: a process with a controlling terminal is interactive; one without
// that the service manager started (INVOCATION_ID set by systemd, or a parent
// of pid 1) is a service; one without a terminal but on a desktop session
// (DISPLAY or WAYLAND_DISPLAY) is interactive; anything else (a cron job, a
// batch run) is neither, so it fails at once instead of waiting like a service.
uint32_t GetProcessLogonKind(const char* serviceName, int32_t* service, int32_t* interactive);

// The thread id GrantThreadAccess takes (the kernel's id of the calling thread).
uint32_t QosrvCurrentThreadId(void);

// Message boxes below the GUI go to standard error; a GUI program registers
// a hook that shows them in a window.
typedef void (*TQosrvMessageHook)(void* owner, const char* caption, const char* text);
void QosrvSetMessageHook(TQosrvMessageHook hook);
// The choice among the servers found, where an interactive GUI program shows the
// selection dialog (several servers, or one that is not the preferred one). The hook
// gets the list, the preferred name (may be empty) and the error mode; it stores a
// choice to be remembered itself, and answers the index of the chosen server or -1
// when the operator cancelled. Without a hook the preferred server or nothing is taken.
typedef int32_t (*TQosrvChooserHook)(void* owner, const ServerAdvert* servers, int32_t count,
                                     const char* preferred, int32_t errorMode);
void QosrvSetChooserHook(TQosrvChooserHook hook);

// ---- connection and contexts ----

int32_t GetBrakkenVersion(void);
int32_t GetBrakkenBuild(void);

// Binds to a string binding ("ncacn_ip_tcp:127.0.0.1[4011]", "ncalrpc:[Brakken]"),
// checks that the server listens and speaks version 1 build 447 (procedures 0
// and 1), and starts the callback thread on a connection of its own. 1, or 0
// with 0x20000002 (no server, or a transport failure during the version check)
// or 0x20000001 (another version; the connection is kept when QODLLMMOK is set).
int32_t QosrvConnectBinding(void* owner, const char* stringBinding);
// Stops the callback thread and frees the binding.
void QosrvDisconnect(void);
// A time limit for the host calls of the calling thread, in milliseconds; 0
// (the default) lets each call wait for its answer however long the server
// takes. Under a limit every call of the thread (the search's look at the
// local endpoint, the connect and its checks, each procedure) must be answered
// within it; one that is not fails with 1460 (ERROR_TIMEOUT) in the last
// error, and so does BrakkenServerConnect when the server it found does not
// answer in time (a server that hangs is not taken for a missing one). Other
// threads keep their own limit. Returns the limit before.
uint32_t QosrvSetCallLimit(uint32_t ms);
// Waits until the host server that holds the calling thread's context is gone
// (stopped, killed, or replaced by another that does not know the context):
// the callback thread's held event call notices a lost connection at once, and
// a call on the context then tells a server that went from one that only
// closed that connection. 1 when it is gone; 0 when WAKEFD (-1: none) became
// readable first; -1 with the last error when the thread holds no context or
// the process is not connected.
int32_t QosrvWaitServerGone(int32_t wakeFd);

// A process that runs as a service (no terminal, and started by a service
// manager or with pid 1 as its parent) asks again, once a second, until a
// server answers or it is told to stop (its shutdown event, or SIGTERM, which
// then reaches the program's own disposition when the search has ended); it
// says on standard error that it waits. A program that waits for its server
// in its own way (counting its tries, with a Cancel) turns that off with 0:
// its searches then make one pass whatever kind of process runs them. 1 when
// the retry was on before, else 0.
int32_t QosrvSetServiceRetry(int32_t retry);

// Finds the server (broadcast or directed discovery, the local endpoint, the
// preferred server), binds and checks it. The name: empty or null for any.
int32_t BrakkenServerConnectSpecific(void* owner, const char* serverName);
// The same with the name from the environment variable BrakkenServer.
int32_t BrakkenServerConnect(void* owner);
// Runs the search alone; the buffer holds the wanted name on entry and the
// chosen server's name on success (122 when it does not fit).
int32_t BrakkenServerDialog(void* owner, char* buffer, uint32_t size);
int32_t GetConnectedServer(char* buffer, uint32_t size);

int32_t BrakkenServerCreateContext(void);
int32_t BrakkenServerCreateContextFromHandle(int32_t handle);
int32_t BrakkenServerCreateContextFromChallenge(const char* challenge);
int32_t GetBrakkenServerContextHandle(void);
int32_t BrakkenServerDeleteContext(void);
int32_t SetupBrakkenCallback(TBrakkenCallback callback, int32_t userData);
int32_t RemoveBrakkenCallback(void);

// ---- login ----

int32_t GetChallengeString(char* buffer, int32_t size);
int32_t LoginSystem(void);
int32_t LoginUser(int32_t userId, const char* password, TUserRecord* user);
int32_t LoginUserEx(int32_t userId, const char* password, int32_t value, const char* text, TUserRecord* user);
int32_t LogoutUser(void);
int32_t BrakkenLoggedIn(TUserRecord* user);

// ---- node and system services ----

int32_t GetNode(void);
int32_t SetNodeStatus(int32_t status);
int32_t GetMakebrak(TMakebrak* record);
int32_t GetComputerConfig(TComputerConfig* record);
// A name of 16 characters or more is refused with 87 (it does not fit the
// 16-byte field); nothing is sent then.
int32_t GetComputerConfigEx(const char* computerName, TComputerConfig* record);
int32_t LookupName(const char* name, TUserNameRec* record);
int32_t AllocateNode(int32_t node, int32_t value, const char* text);
int32_t GetUsersOnline(void);
int32_t GetProfileObjectFlags(const char* profile, int32_t objectId);
int32_t GetConnectionId(void);

}  // extern "C"

// The data families: files, conferences, messages, users, lists, logs.
#include "hostclient/qosrvdata.h"

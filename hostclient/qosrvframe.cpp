// The library frame: thread context slot, grants, error mode, debug output,
// message boxes, client library registration and the process kind test.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "hostclient/qosrvint.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/random.h"

namespace qosrv {
namespace {

// Keeps the calling thread's server context and the process-wide tables around it. A thread's
// context sits in a thread-local slot; when that is empty, TakeContext claims a grant another
// thread left for this thread's kernel id and moves it into the slot. Grants, made contexts and
// callbacks live in one State object, where grantLock guards the first two and callbackLock the
// last. Error reporting, debug output, call counters and the process kind test are independent of
// the contexts.
thread_local QoContext* t_slot = nullptr;

struct Grant {
  uint32_t threadId;
  QoContext* context;
};

constexpr int32_t kGrantStep = 16;

struct State {
  std::mutex grantLock;
  std::vector<Grant> grants;
  std::unordered_set<QoContext*> made;  // contexts this library made and has not freed (under grantLock)
  int32_t grantCapacity = kGrantStep;

  std::mutex callbackLock;
  std::vector<CallbackEntry> callbacks;  // sorted by connection id

  std::vector<void*> libraries;
  TClientGuid guid{};
  std::atomic<int32_t> errorMode{1};
  bool debug = false;
  std::atomic<TQosrvMessageHook> hook{nullptr};

  State() {
    grants.reserve(kGrantStep);
    callbacks.reserve(256);
    TClientGuid g{};
    std::string why;
    if (plat::RandomBytes(&g, sizeof g, why)) {
      // Only the version and variant bits are forced, the rest stays random: 0xABCD in Data3
      // becomes 0x4BCD, and 0xFF in Data4[0] becomes 0xBF.
      g.Data3 = uint16_t((g.Data3 & 0x0FFF) | 0x4000);  // a random (version 4) UUID
      g.Data4[0] = uint8_t((g.Data4[0] & 0x3F) | 0x80);
    } else {
      g = TClientGuid{};
      g.Data1 = uint32_t(getpid());
      uint32_t tick = plat::GetTickCount();
      std::memcpy(&g.Data2, &tick, 4);
    }
    guid = g;
    const char* d = std::getenv("BrakkenDebug");
    // Any non-empty value switches debugging on, even "0"; the variable is read once, when State
    // is built.
    debug = d && *d;
  }
};

State& S() {
  static State* s = new State();  // lives to the end of the process: threads may end after exit begins
  return *s;
}

uint32_t ThreadId() { return uint32_t(syscall(SYS_gettid)); }

// Signal 0 delivers nothing and only tests that the thread exists in this process. Only ESRCH
// counts as dead, so any other error keeps the grant.
bool ThreadAlive(uint32_t tid) {
  return !(syscall(SYS_tgkill, getpid(), pid_t(tid), 0) == -1 && errno == ESRCH);
}

// Drops every grant addressed to a thread: at its end, all of them, not only
// the newest one.
void DropGrantsOf(uint32_t tid) {
  State& s = S();
  std::lock_guard lk(s.grantLock);
  std::erase_if(s.grants, [tid](const Grant& g) { return g.threadId == tid; });
}

// Its destructor runs when the thread ends, so a later thread that gets the same kernel id does
// not inherit unclaimed grants.
struct ThreadEnd {
  uint32_t tid = ThreadId();
  ~ThreadEnd() { DropGrantsOf(tid); }
};

// The thread_local object is built the first time a thread passes here, which is what arms the
// cleanup; entry points that deal in grants therefore call this first.
void TouchThread() {
  thread_local ThreadEnd end;
  (void)end;
}

}  // namespace

void SetSlot(QoContext* ctx) { t_slot = ctx; }

QoContext* NewContext(const plat::rpc::ContextHandle& handle) {
  auto* ctx = new QoContext{handle};
  State& s = S();
  std::lock_guard lk(s.grantLock);
  s.made.insert(ctx);
  return ctx;
}

// Grants go first, even for a pointer this library did not make. Erasing from the made set decides
// who deletes: a second call with the same pointer finds nothing there and returns. The two locks
// are taken one after the other, never nested. Thread slots are not touched here.
void FreeContext(QoContext* ctx) {
  State& s = S();
  {
    std::lock_guard lk(s.grantLock);
    std::erase_if(s.grants, [ctx](const Grant& g) { return g.context == ctx; });
    if (!s.made.erase(ctx)) return;  // a pointer the caller made: not ours to free
  }
  {
    std::lock_guard lk(s.callbackLock);  // no callback may run on it afterwards
    std::erase_if(s.callbacks, [ctx](const CallbackEntry& e) { return e.context == ctx; });
  }
  delete ctx;
}
QoContext* Slot() { return t_slot; }

// A filled slot wins and leaves pending grants unclaimed. With neither slot nor grant, the result
// is null and the last error is set, so callers only need to pass the failure on.
QoContext* TakeContext() {
  TouchThread();
  if (t_slot) return t_slot;
  if (QoContext* g = reinterpret_cast<QoContext*>(GetGrantedContext())) return g;
  plat::SetLastError(qoproc::kContextNotInitialized);
  return nullptr;
}

void Debug(const char* fmt, ...) {
  if (!S().debug) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::fputs(buf, stdout);
  std::fflush(stdout);
}

bool DebugSwitch() { return S().debug; }

void ShowError(void* owner, const char* text) {
  if (S().errorMode.load() == 0) return;
  if (TQosrvMessageHook h = S().hook.load()) {
    h(owner, "Error", text);
    return;
  }
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

int32_t ErrorMode() { return S().errorMode.load(); }

// Unlike ShowError, error mode 0 does not silence this: the text then skips the hook and goes to
// standard error.
void ShowRefusal(void* owner, const char* text) {
  if (S().errorMode.load() != 0) {
    ShowError(owner, text);
    return;
  }
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

// The effective user id is widened to 64 bits, so a negative uid, which stands for an unknown
// user, can never match.
bool LocalServerUserAccepted(int64_t uid) { return uid == int64_t(geteuid()) || uid == 0; }

std::string LocalServerRefusal(const std::string& serverName, int64_t uid) {
  char msg[256];
  if (uid < 0)
    std::snprintf(msg, sizeof msg,
                  "Brakken! server on computer %s is on this machine, and its Unix user cannot be told: refused.",
                  serverName.c_str());
  else
    std::snprintf(msg, sizeof msg,
                  "Brakken! server on computer %s runs on this machine as Unix user %lld, "
                  "not as this user (%u) or root: refused.",
                  serverName.c_str(), static_cast<long long>(uid), unsigned(geteuid()));
  return msg;
}

TClientGuid ClientGuid() { return S().guid; }

int RegisteredLibraryCount() { return int(S().libraries.size()); }
void* RegisteredLibrary(int i) { return S().libraries[size_t(i)]; }

int32_t GrantCount() {
  std::lock_guard lk(S().grantLock);
  return int32_t(S().grants.size());
}

int32_t GrantCapacity() {
  std::lock_guard lk(S().grantLock);
  return S().grantCapacity;
}

// Returns false once 256 entries are held. The order by connection id must hold, since
// LookupCallback searches by halving: with ids 3, 7, 9, another 7 goes between 7 and 9.
bool InsertCallback(const CallbackEntry& e) {
  State& s = S();
  std::lock_guard lk(s.callbackLock);
  if (s.callbacks.size() >= 256) return false;
  // After every entry whose id is not above the new one: same ids keep their order.
  auto it = std::upper_bound(s.callbacks.begin(), s.callbacks.end(), e.connectionId,
                             [](uint32_t id, const CallbackEntry& x) { return id < x.connectionId; });
  s.callbacks.insert(it, e);
  return true;
}

void RemoveCallbacks(uint32_t connectionId, THostContext context) {
  State& s = S();
  std::lock_guard lk(s.callbackLock);
  std::erase_if(s.callbacks, [&](const CallbackEntry& x) {
    return x.connectionId == connectionId && x.context == context;
  });
}

// Among entries with the same id the one inserted first is found. It is copied out under the lock,
// so the caller does not depend on the vector afterwards.
bool LookupCallback(uint32_t connectionId, CallbackEntry& out) {
  State& s = S();
  std::lock_guard lk(s.callbackLock);
  auto it = std::lower_bound(s.callbacks.begin(), s.callbacks.end(), connectionId,
                             [](const CallbackEntry& x, uint32_t id) { return x.connectionId < id; });
  if (it == s.callbacks.end() || it->connectionId != connectionId) return false;
  out = *it;
  return true;
}

int CallbackCount() {
  std::lock_guard lk(S().callbackLock);
  return int(S().callbacks.size());
}

// Calls sent by this process, per procedure number (the table's numbers stay
// below 256). Relaxed counters: a reader wants totals, not an order.
std::atomic<uint64_t> g_callCounts[256];

// Numbers from 256 up are not counted, which matches the 0 that QosrvCallCount answers for them.
void CountCall(uint16_t opnum) {
  if (opnum < 256) g_callCounts[opnum].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qosrv

using namespace qosrv;

extern "C" {

THostContext GetBrakkenThreadContext(void) { return TakeContext(); }

// The pointer is stored unchecked. Null empties the slot, so the next TakeContext looks for a
// grant again.
int32_t SetBrakkenThreadContext(THostContext context) {
  TouchThread();
  t_slot = context;
  return 1;
}

int32_t GrantThreadAccess(uint32_t threadId) {
  QoContext* ctx = TakeContext();
  if (!ctx) return 0;
  State& s = S();
  std::lock_guard lk(s.grantLock);
  // Grants to threads that ended without taking them are dropped here too:
  // a thread that never called the library has no end hook of ours.
  std::erase_if(s.grants, [](const Grant& g) { return !ThreadAlive(g.threadId); });
  // Capacity grows in steps of 16 and never shrinks: with 16 live grants, the next one raises it
  // to 32.
  if (int32_t(s.grants.size()) >= s.grantCapacity) {
    s.grantCapacity += kGrantStep;
    s.grants.reserve(size_t(s.grantCapacity));
  }
  s.grants.push_back({threadId, ctx});
  return 1;
}

// Takes one grant per call, the newest first, and removes it, so each grant serves once. A found
// context replaces whatever the slot held; without one the slot stays as it was.
THostContext GetGrantedContext(void) {
  TouchThread();
  State& s = S();
  uint32_t me = ThreadId();
  QoContext* found = nullptr;
  {
    std::lock_guard lk(s.grantLock);
    for (size_t i = s.grants.size(); i-- > 0;) {
      if (s.grants[i].threadId == me) {
        found = s.grants[i].context;
        s.grants.erase(s.grants.begin() + ptrdiff_t(i));
        break;
      }
    }
  }
  if (found) t_slot = found;
  return found;
}

// Returns the previous mode, so a caller can restore it later.
int32_t SetBrakkenErrorMode(int32_t mode) { return S().errorMode.exchange(mode); }

uint64_t QosrvCallCount(int32_t opnum) {
  if (opnum < 0 || opnum >= 256) return 0;
  return qosrv::g_callCounts[opnum].load(std::memory_order_relaxed);
}

void QosrvResetCallCounts(void) {
  for (auto& c : qosrv::g_callCounts) c.store(0, std::memory_order_relaxed);
}

// The result is the count after the call; once 256 modules are held, further ones are not stored
// and the answer stays 256.
int32_t QosrvRegisterDll(void* module) {
  State& s = S();
  if (s.libraries.size() < 256) s.libraries.push_back(module);
  return int32_t(s.libraries.size());
}

uint32_t QosrvCurrentThreadId(void) {
  TouchThread();
  return ThreadId();
}

void QosrvSetMessageHook(TQosrvMessageHook hook) { S().hook.store(hook); }

uint32_t GetProcessLogonKind(const char* /*serviceName*/, int32_t* service, int32_t* interactive) {
  if (!service || !interactive) return qoproc::kErrorInvalidParameter;
  *service = 0;
  *interactive = 0;
  // Opening /dev/tty succeeds only with a controlling terminal, even when the standard streams are
  // redirected. It is tested first, so a program run from a shell inside a service's environment
  // still counts as interactive.
  int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    ::close(tty);
    *interactive = 1;
    return 0;
  }
  const char* inv = std::getenv("INVOCATION_ID");
  if ((inv && *inv) || getppid() == 1) {
    *service = 1;
    return 0;
  }
  // Reached only when the service test failed, so a service with DISPLAY set stays a service. With
  // neither variable set, both outputs remain 0.
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((x && *x) || (w && *w)) *interactive = 1;
  return 0;
}

}  // extern "C"

// The connection to the host server, the calls of every export, the context
// exports (procedures 2 to 8) and the callback thread (procedure 9).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "hostclient/qosrvint.h"
#include "platform/errors.h"
#include "platform/lasterror.h"
#include "platform/names.h"

namespace qosrv {
namespace {

using plat::rpc::Binding;
using plat::rpc::ClientConnection;
using plat::rpc::ContextHandle;
using qoproc::ArgRef;

// The callback thread: waits for server events with procedure 9 on a
// connection of its own, so that shutting that connection down ends a held
// call at once. One per process: a reconnect hands it the new binding (the
// old binding stays alive as long as a call on another thread holds it).
class CallbackThread {
 public:
  explicit CallbackThread(std::shared_ptr<Binding> binding) : binding_(std::move(binding)) {
    thread_ = std::thread([this] { Run(); });
    // Named by its creator, so that the name is there as soon as the connect returns
    // (a look at the process, top -H or /proc, tells it apart).
    pthread_setname_np(thread_.native_handle(), "qosrv-callback");
  }
  ~CallbackThread() {
    Stop();
    if (breakFd_ >= 0) ::close(breakFd_);
  }
  // Readable once the held event call lost its connection, or a new one could
  // not be opened: the server may be gone (QosrvWaitServerGone looks).
  int BreakFd() const { return breakFd_; }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      if (channel_) channel_->Shutdown();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Follows another binding (null: idle until the next connect).
  void Rebind(std::shared_ptr<Binding> binding) {
    {
      std::lock_guard lk(mu_);
      binding_ = std::move(binding);
      if (channel_) channel_->Shutdown();
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    const qoproc::Proc* p9 = qoproc::FindProc(9);
    const TClientGuid guid = ClientGuid();
    for (;;) {
      std::shared_ptr<Binding> b;
      ClientConnection* ch;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stop_ || binding_; });
        if (stop_) return;
        b = binding_;
        ch = channel_.get();
      }
      if (!ch) {
        std::unique_ptr<ClientConnection> c;
        uint32_t st = b->OpenChannel(c);
        std::unique_lock lk(mu_);
        if (stop_) return;
        if (st != 0) {
          NoteBreak();
          cv_.wait_for(lk, std::chrono::milliseconds(1000), [this] { return stop_; });
          continue;
        }
        if (binding_ != b) continue;  // rebound meanwhile: this channel is of the old server
        channel_ = std::move(c);
        continue;
      }
      int32_t connection = 0;
      TServerEvent event{};
      ArgRef args[3];
      args[0].in = &guid;
      args[1].out = &connection;
      args[2].out = &event;
      qoproc::Transport t = [ch](uint16_t op, std::span<const uint8_t> req, plat::rpc::Reply& reply) {
        CountCall(op);
        return ch->Call(op, req, reply);
      };
      uint32_t st = qoproc::ClientCall(*p9, t, nullptr, args);
      {
        std::unique_lock lk(mu_);
        if (stop_) return;
        if (ch->Broken()) {
          channel_.reset();
          NoteBreak();
        }
        if (st != 0) {
          cv_.wait_for(lk, std::chrono::milliseconds(1000), [this] { return stop_; });
          continue;
        }
      }
      if (connection == 0) continue;
      CallbackEntry e;
      if (!LookupCallback(uint32_t(connection), e)) continue;
      SetSlot(reinterpret_cast<QoContext*>(e.context));
      e.callback(e.userData, &event);
      SetSlot(nullptr);
    }
  }

  void NoteBreak() {
    const uint64_t one = 1;
    const ssize_t n = ::write(breakFd_, &one, sizeof one);
    (void)n;  // a counter already at its top has been noted anyway
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Binding> binding_;
  bool stop_ = false;
  const int breakFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::unique_ptr<ClientConnection> channel_;
  std::thread thread_;
};

struct Connection {
  std::mutex mu;
  std::shared_ptr<Binding> binding;
  std::unique_ptr<CallbackThread> callbacks;
  uint32_t serverAddress = htonl(INADDR_LOOPBACK);
  std::string serverName;

  ~Connection() { Drop(); }
  // Disconnected, callback thread ended (unload, QosrvDisconnect).
  void Drop() {
    std::unique_ptr<CallbackThread> cb;
    {
      std::lock_guard lk(mu);
      cb = std::move(callbacks);
      binding.reset();
    }
    cb.reset();  // stops and joins outside the lock
  }
  // Disconnected; the callback thread stays for the next connect.
  void Unbind() {
    std::lock_guard lk(mu);
    binding.reset();
    if (callbacks) callbacks->Rebind(nullptr);
  }
};

Connection& Conn() {
  static Connection c;
  return c;
}

std::string UserName() {
  std::string n = plat::UserName();
  if (n.size() > 79) n.resize(79);
  return n.empty() ? "(unknown)" : n;
}

std::string ProgramName() {
  std::string n = plat::ProgramName();
  return n.empty() ? "(unknown)" : n;
}

const char* kNoPermission =
    "This computer does not have permission to access the Brakken! server.\n"
    "Check Security/Network in qoConfig or ask your network administrator for help.";

// Procedures 2, 3 and 4: a new context for the calling thread.
int32_t CreateContext(uint16_t opnum, bool failIfExistsWithStatus, std::initializer_list<ArgRef> extra) {
  // A context of its own, or one granted to it (taken over by the look).
  if (Slot() != nullptr || GetGrantedContext() != nullptr) {
    if (failIfExistsWithStatus) plat::SetLastError(0x20000023);
    return 0;
  }
  std::string user = UserName(), computer = plat::ComputerName(), program = ProgramName();
  std::vector<ArgRef> args(3);
  args[0].in = user.c_str();
  args[1].in = computer.c_str();
  args[2].in = program.c_str();
  args.insert(args.end(), extra.begin(), extra.end());
  ContextHandle h;
  const qoproc::Proc* p = qoproc::FindProc(opnum);
  std::shared_ptr<Binding> b = CurrentBinding();
  uint32_t st;
  if (!b) {
    st = plat::rpc::kRpcInvalidBinding;
  } else {
    qoproc::Transport t = [&b](uint16_t op, std::span<const uint8_t> req, plat::rpc::Reply& reply) {
      CountCall(op);
      return b->Call(op, req, reply);
    };
    st = qoproc::ClientCall(*p, t, &h, args);
  }
  if (st == 0 && !h.IsNull()) {
    SetSlot(NewContext(h));
    return 1;
  }
  SetSlot(nullptr);
  if (st == 0) st = plat::rpc::kRpcBadStubData;  // a server that answers success with no context
  if (st == 0x20000015 && opnum == 2) ShowError(nullptr, kNoPermission);
  plat::SetLastError(st);
  return 0;
}

}  // namespace

std::shared_ptr<Binding> CurrentBinding() {
  std::lock_guard lk(Conn().mu);
  return Conn().binding;
}

uint32_t Call(uint16_t opnum, ContextHandle* ctx, std::initializer_list<ArgRef> args) {
  const qoproc::Proc* p = qoproc::FindProc(opnum);
  if (!p) return plat::rpc::kRpcProcnumOutOfRange;
  std::shared_ptr<Binding> b = CurrentBinding();
  if (!b) return plat::rpc::kRpcInvalidBinding;
  qoproc::Transport t = [&b](uint16_t op, std::span<const uint8_t> req, plat::rpc::Reply& reply) {
    CountCall(op);
    return b->Call(op, req, reply);
  };
  return qoproc::ClientCall(*p, t, ctx, std::span<const ArgRef>(args.begin(), args.size()));
}

bool CtxCall(uint16_t opnum, std::initializer_list<ArgRef> args) {
  QoContext* ctx = TakeContext();
  if (!ctx) return false;
  uint32_t st = Call(opnum, &ctx->handle, args);
  if (st != 0) plat::SetLastError(st);
  return st == 0;
}

bool FreeCall(uint16_t opnum, std::initializer_list<ArgRef> args) {
  uint32_t st = Call(opnum, nullptr, args);
  if (st != 0) plat::SetLastError(st);
  return st == 0;
}

}  // namespace qosrv

using namespace qosrv;

extern "C" {

int32_t GetBrakkenVersion(void) { return qoproc::kInterfaceVersion; }
int32_t GetBrakkenBuild(void) { return qoproc::kInterfaceBuild; }

void QosrvDisconnect(void) { Conn().Drop(); }

uint32_t QosrvSetCallLimit(uint32_t ms) { return plat::rpc::SetThreadCallLimit(ms); }

int32_t QosrvWaitServerGone(int32_t wakeFd) {
  if (GetBrakkenThreadContext() == nullptr) {
    plat::SetLastError(qoproc::kContextNotInitialized);
    return -1;
  }
  int breakFd = -1;
  {
    std::lock_guard lk(Conn().mu);
    if (Conn().callbacks) breakFd = Conn().callbacks->BreakFd();
  }
  if (breakFd < 0) {
    plat::SetLastError(plat::rpc::kRpcInvalidBinding);
    return -1;
  }
  for (;;) {
    pollfd p[2] = {{breakFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(p, wakeFd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      plat::SetLastErrorFromErrno(errno);
      return -1;
    }
    if (wakeFd >= 0 && p[1].revents != 0) return 0;
    if (p[0].revents == 0) continue;
    uint64_t breaks = 0;
    const ssize_t n = ::read(breakFd, &breaks, sizeof breaks);
    (void)n;
    // The event connection alone may have been closed (the server makes room,
    // a reconnect): the server is there as long as it answers on this
    // thread's context.
    int32_t connection = 0;
    qoproc::ArgRef a;
    a.out = &connection;
    if (!CtxCall(45, {a})) return 1;
  }
}

int32_t QosrvConnectBinding(void* owner, const char* stringBinding) {
  std::string text = stringBinding ? stringBinding : "";
  std::string name;
  if (auto sb = plat::rpc::StringBinding::Parse(text))
    name = sb->protseq == "ncalrpc" ? plat::ComputerName() : sb->address;
  return qosrv::ConnectNamed(owner, text, name);
}

}  // extern "C"

namespace qosrv {

void Unbind() { Conn().Unbind(); }

uint32_t ServerAddress() {
  std::lock_guard lk(Conn().mu);
  return Conn().serverAddress;
}

std::string ConnectedServer() {
  std::lock_guard lk(Conn().mu);
  return Conn().serverName;
}

int32_t ConnectNamed(void* owner, const std::string& text, const std::string& serverName) {
  Connection& c = Conn();
  c.Unbind();
  Debug("RPC Binding : %s\n\r", text.c_str());
  plat::rpc::ClientOptions opts;
  opts.interface = qoproc::kInterface;
  opts.acceptLocalPeer = LocalServerUserAccepted;
  std::unique_ptr<Binding> made;
  if (Binding::Create(text, opts, made) != 0) {
    char msg[512];
    std::snprintf(msg, sizeof msg, "The string binding \"%s\" could not be converted to a binding handle.",
                  text.c_str());
    ShowError(owner, msg);
    plat::SetLastError(qoproc::kContextNotInitialized);
    return 0;
  }
  std::shared_ptr<Binding> b(std::move(made));
  Debug("Successful RPC bind\n\r");
  if (uint32_t st = b->Ping(); st == plat::rpc::kRpcAccessDenied) {
    ShowRefusal(owner, LocalServerRefusal(serverName, b->PeerUid()).c_str());
    plat::SetLastError(st);
    return 0;
  } else if (st != 0) {
    char msg[512];
    if (st == plat::rpc::kRpcTimedOut)
      std::snprintf(msg, sizeof msg, "Error (%u) Brakken! server on computer %s does not answer.", st,
                    serverName.c_str());
    else
      std::snprintf(msg, sizeof msg, "Error (%u) Brakken! server on computer %s not found.", st, serverName.c_str());
    ShowError(owner, msg);
    // A server that is there but does not answer in time is told apart.
    plat::SetLastError(st == plat::rpc::kRpcTimedOut ? st : qoproc::kContextNotInitialized);
    return 0;
  }
  Debug("Remote server is listening\n\r");
  uint32_t address = htonl(INADDR_LOOPBACK);
  if (b->Target().protseq == "ncacn_ip_tcp") {
    in_addr a{};
    if (inet_pton(AF_INET, b->Target().address.c_str(), &a) == 1 && a.s_addr != 0 && a.s_addr != INADDR_NONE)
      address = a.s_addr;
  }

  // Client libraries are told about the binding; one that refuses stops the connect.
  for (int i = 0; i < RegisteredLibraryCount(); ++i) {
    using InitFn = int32_t (*)(const char*, uint32_t);
    auto init = reinterpret_cast<InitFn>(dlsym(RegisteredLibrary(i), "BrakkenDllInitialize"));
    if (init && init(text.c_str(), 0) == 0) {
      ShowError(owner, "One or more of the requested client DLLs could not be initialized.");
      plat::SetLastError(qoproc::kContextNotInitialized);
      return 0;
    }
  }

  // Version check. A transport failure here has no status of its own: it is
  // reported as a failed connection.
  qoproc::Transport t = [&b](uint16_t op, std::span<const uint8_t> req, plat::rpc::Reply& reply) {
    CountCall(op);
    return b->Call(op, req, reply);
  };
  int32_t version = 0, build = 0;
  ArgRef va[1], ba[1];
  va[0].out = &version;
  ba[0].out = &build;
  uint32_t checked = qoproc::ClientCall(*qoproc::FindProc(0), t, nullptr, va);
  if (checked == 0) checked = qoproc::ClientCall(*qoproc::FindProc(1), t, nullptr, ba);
  if (checked != 0) {
    const bool late = checked == plat::rpc::kRpcTimedOut;
    char msg[512];
    std::snprintf(msg, sizeof msg, late ? "Error (%u) Brakken! server on computer %s does not answer."
                                        : "Error (%u) Brakken! server on computer %s not found.",
                  unsigned(late ? checked : plat::rpc::kRpcServerUnavailable), serverName.c_str());
    ShowError(owner, msg);
    plat::SetLastError(late ? checked : qoproc::kContextNotInitialized);
    return 0;
  }
  if (version != qoproc::kInterfaceVersion || build != qoproc::kInterfaceBuild) {
    char msg[256];
    std::snprintf(msg, sizeof msg, "Client/Server version mismatch:\nServer=%d.%d\nClient=%d.%d.", version, build,
                  qoproc::kInterfaceVersion, qoproc::kInterfaceBuild);
    ShowError(owner, msg);
    plat::SetLastError(qoproc::kUnsupportedVersion);
    const char* ok = std::getenv("QODLLMMOK");
    if (!(ok && *ok)) return 0;
  }

  std::lock_guard lk(c.mu);
  c.binding = b;
  c.serverAddress = address;
  c.serverName = serverName;
  if (c.callbacks)
    c.callbacks->Rebind(b);
  else
    c.callbacks = std::make_unique<CallbackThread>(b);
  return 1;
}

}  // namespace qosrv

extern "C" {

int32_t BrakkenServerCreateContext(void) { return qosrv::CreateContext(2, true, {}); }

int32_t BrakkenServerCreateContextFromHandle(int32_t handle) {
  ArgRef h;
  h.i = handle;
  return qosrv::CreateContext(3, false, {h});
}

int32_t BrakkenServerCreateContextFromChallenge(const char* challenge) {
  ArgRef c;
  c.in = challenge;
  return qosrv::CreateContext(4, false, {c});
}

int32_t GetBrakkenServerContextHandle(void) {
  int32_t handle = 0;
  ArgRef a;
  a.out = &handle;
  return CtxCall(5, {a}) ? handle : 0;
}

int32_t BrakkenServerDeleteContext(void) {
  QoContext* ctx = TakeContext();
  if (!ctx) return 0;
  int32_t connection = 0;
  ArgRef a;
  a.out = &connection;
  const uint32_t looked = Call(45, &ctx->handle, {a});
  if (looked != 0) connection = 0;
  // Closed whatever the answer; a server that did not answer in time is not
  // asked again (it runs the context down with the connection this closed).
  if (!ctx->handle.IsNull() && looked != plat::rpc::kRpcTimedOut) Call(7, &ctx->handle, {});
  ctx->handle = ContextHandle{};
  SetSlot(nullptr);
  if (connection != 0) RemoveCallbacks(uint32_t(connection), ctx);
  FreeContext(ctx);
  return 1;
}

int32_t SetupBrakkenCallback(TBrakkenCallback callback, int32_t userData) {
  QoContext* ctx = TakeContext();
  if (!ctx) return 0;
  if (!callback) return 1;
  int32_t connection = 0;
  ArgRef a;
  a.out = &connection;
  if (Call(45, &ctx->handle, {a}) != 0) return 1;
  if (InsertCallback({uint32_t(connection), ctx, callback, userData})) {
    TClientGuid g = ClientGuid();
    ArgRef ga;
    ga.in = &g;
    Call(8, &ctx->handle, {ga});  // its status is not checked
  }
  return 1;
}

int32_t RemoveBrakkenCallback(void) {
  QoContext* ctx = TakeContext();
  if (!ctx) return 0;
  int32_t connection = 0;
  ArgRef a;
  a.out = &connection;
  if (Call(45, &ctx->handle, {a}) != 0) return 1;
  TClientGuid nil{};
  ArgRef ga;
  ga.in = &nil;
  Call(8, &ctx->handle, {ga});
  RemoveCallbacks(uint32_t(connection), ctx);
  return 1;
}

}  // extern "C"

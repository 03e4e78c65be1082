// The call limit of a thread: a server that stops answering at any stage
// (after the connect, inside a call, while the request is still going out)
// ends the call with kRpcTimedOut instead of holding the thread for ever; the
// thread's limit is its own, and a connection a call gave up on is not used
// again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/rpc.h"

using namespace plat::rpc;

namespace {

const SyntaxId kIface = {*ParseUuid("678dc7f0-f277-11cd-96ca-00801387253e"), 1, 0};
// A limit short enough for a test, long enough for a server that answers.
constexpr uint32_t kLimitMs = 300;
// How long a test waits for a call that must end: far beyond any limit here.
constexpr auto kMustEndWithin = std::chrono::seconds(60);

ClientOptions Opts() {
  ClientOptions o;
  o.interface = kIface;
  return o;
}

std::string TcpBinding(int port) { return "ncacn_ip_tcp:127.0.0.1[" + std::to_string(port) + "]"; }

// A TCP socket that listens on loopback and, unless told to, never accepts:
// the kernel completes the connect, and nothing ever answers the bind (a
// server stopped with SIGSTOP looks so).
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    port = ntohs(sa.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// A server that binds like any other, then reads nothing more: a large
// request fills the socket and would wait there for ever.
struct DeafServer {
  Listener listener;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int conn = -1;
  DeafServer() {
    thread = std::thread([this] {
      const int c = ::accept(listener.fd, nullptr, nullptr);
      if (c < 0) return;
      {
        std::lock_guard lk(mu);
        conn = c;
      }
      uint8_t buf[1024];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);  // the bind, whole in one go
      if (n >= 16) {
        uint32_t callId = 0;
        std::memcpy(&callId, buf + 12, 4);
        const auto ack = EncodeBindAck(kBindAck, callId, kDefaultFragment, kDefaultFragment, 7, "",
                                       {ContextResult{0, 0, kNdrSyntax}});
        (void)::send(c, ack.data(), ack.size(), MSG_NOSIGNAL);
      }
      std::unique_lock lk(mu);
      cv.wait(lk, [this] { return done; });
    });
  }
  ~DeafServer() {
    {
      std::lock_guard lk(mu);
      done = true;
      if (conn >= 0) ::shutdown(conn, SHUT_RDWR);
    }
    cv.notify_all();
    ::shutdown(listener.fd, SHUT_RDWR);
    thread.join();
    if (conn >= 0) ::close(conn);
  }
};

// A server whose procedure 1 waits until it is released, saying when a call
// has come in; procedure 2 echoes at once.
struct HeldServer {
  std::unique_ptr<Server> server;
  int port = 0;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool released = false;
  HeldServer() {
    ServerOptions o;
    o.interface = kIface;
    server = std::make_unique<Server>(o, [this](const CallInfo& ci, std::span<const uint8_t> in,
                                                std::vector<uint8_t>& out) -> uint32_t {
      if (ci.opnum == 1) {
        std::unique_lock lk(mu);
        ++arrived;
        cv.notify_all();
        cv.wait(lk, [this] { return released; });
      }
      out.assign(in.rbegin(), in.rend());
      return 0;
    });
    port = server->ListenTcp("127.0.0.1", 0);
    server->Start();
  }
  ~HeldServer() {
    Release();
    server->Stop();
  }
  bool WaitArrived(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kMustEndWithin, [&] { return arrived >= n; });
  }
  void Release() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// Runs Fn on a thread of its own under the call limit; its status, or a
// failure when it has not ended long after the limit (Unstick then frees it).
uint32_t UnderLimit(uint32_t limitMs, const std::function<uint32_t()>& fn, const std::function<void()>& unstick) {
  auto done = std::async(std::launch::async, [&] {
    SetThreadCallLimit(limitMs);
    return fn();
  });
  if (done.wait_for(kMustEndWithin) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not end under a limit of " << limitMs << " ms";
    unstick();
  }
  return done.get();
}

}  // namespace

TEST(RpcCallLimit, AServerThatDoesNotAnswerEndsTheCallAtEachStage) {
  {
    SCOPED_TRACE("nothing answers the bind");
    auto listener = std::make_unique<Listener>();
    ASSERT_GT(listener->port, 0);
    std::unique_ptr<Binding> b;
    ASSERT_EQ(Binding::Create(TcpBinding(listener->port), Opts(), b), 0u);
    const auto unstick = [&] { listener.reset(); };
    EXPECT_EQ(UnderLimit(kLimitMs, [&] { return b->Ping(); }, unstick), uint32_t(kRpcTimedOut));
    EXPECT_EQ(UnderLimit(
                  kLimitMs, [&] { Reply r; return b->Call(2, std::vector<uint8_t>{1}, r); }, unstick),
              uint32_t(kRpcTimedOut));
    std::unique_ptr<ClientConnection> channel;
    EXPECT_EQ(UnderLimit(kLimitMs, [&] { return b->OpenChannel(channel); }, unstick), uint32_t(kRpcTimedOut));
  }
  {
    SCOPED_TRACE("the call is never answered");
    HeldServer held;
    std::unique_ptr<Binding> b;
    ASSERT_EQ(Binding::Create(TcpBinding(held.port), Opts(), b), 0u);
    EXPECT_EQ(UnderLimit(
                  kLimitMs, [&] { Reply r; return b->Call(1, std::vector<uint8_t>{1, 2}, r); },
                  [&] { held.Release(); }),
              uint32_t(kRpcTimedOut));
  }
  {
    SCOPED_TRACE("the request is never read");
    DeafServer deaf;
    ASSERT_GT(deaf.listener.port, 0);
    std::unique_ptr<Binding> b;
    ASSERT_EQ(Binding::Create(TcpBinding(deaf.listener.port), Opts(), b), 0u);
    const std::vector<uint8_t> big(kDefaultMaxStub - 64, 0x5A);  // far more than a socket holds
    EXPECT_EQ(UnderLimit(
                  kLimitMs, [&] { Reply r; return b->Call(1, big, r); },
                  [&] { ::shutdown(deaf.conn, SHUT_RDWR); }),
              uint32_t(kRpcTimedOut));
  }
}

// The limit is the calling thread's: another thread's call on the same
// binding waits for its answer however long it takes. The connection of the
// call that gave up is dropped, so the answer that comes late is never taken
// for a later call's.
TEST(RpcCallLimit, TheLimitIsTheThreadsOwnAndALateAnswerIsNeverTakenForALaterOne) {
  EXPECT_EQ(ThreadCallLimit(), 0u);  // the default: no limit
  HeldServer held;
  std::unique_ptr<Binding> b;
  ASSERT_EQ(Binding::Create(TcpBinding(held.port), Opts(), b), 0u);
  // A thread without a limit: its call is held at the server first.
  std::atomic<uint32_t> patientStatus{~0u};
  Reply patientReply;
  std::thread patient([&] {
    patientStatus = b->Call(1, std::vector<uint8_t>{1, 2, 3}, patientReply);
  });
  if (!held.WaitArrived(1)) {
    held.Release();
    patient.join();
    FAIL() << "the first call never reached the server";
  }
  // A limited call is held too, and gives up.
  EXPECT_EQ(UnderLimit(
                kLimitMs, [&] { Reply r; return b->Call(1, std::vector<uint8_t>{4, 5}, r); },
                [&] { held.Release(); }),
            uint32_t(kRpcTimedOut));
  // (It reached the server, whose answer to it is still to come.)
  EXPECT_TRUE(held.WaitArrived(2));
  // The server answers both only now: the patient thread has its answer.
  held.Release();
  patient.join();
  EXPECT_EQ(patientStatus.load(), 0u);
  EXPECT_EQ(patientReply.stub, (std::vector<uint8_t>{3, 2, 1}));
  // A later call gets its own answer, not the late one.
  Reply r;
  EXPECT_EQ(UnderLimit(
                60000, [&] { return b->Call(2, std::vector<uint8_t>{7, 8, 9}, r); }, [] {}),
            0u);
  EXPECT_EQ(r.stub, (std::vector<uint8_t>{9, 8, 7}));
}

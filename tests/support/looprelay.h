// The plumbing of a test's TCP relay on loopback: it listens on 127.0.0.1 at
// an ephemeral port and, for each connection it accepts, connects to a target
// port on loopback and hands both sockets to the relay built on it, which
// carries (and spoils, delays or cuts) what passes between them.
//
// A relay built on it calls Start() at the end of its constructor (the
// accepting thread calls its hooks, so it must be whole by then) and Stop()
// first in its destructor (so no hook runs while its members go away). Its
// pumps poll StopFd() beside their sockets: it turns readable once the relay
// stops.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace looprelay {

class LoopRelay {
 public:
  LoopRelay(const LoopRelay&) = delete;
  LoopRelay& operator=(const LoopRelay&) = delete;

  // 0 when the relay could not listen.
  int Port() const { return port_; }

  // Writes with MSG_NOSIGNAL until all of B went; false when the socket
  // failed or was closed.
  static bool SendAll(int fd, const char* b, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      b += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

 protected:
  // TARGET: the loopback port each accepted connection is carried to.
  // BACKLOG: the listen queue. IDLE_MS: how often, with no connection
  // coming, the accepting thread calls Idle() (-1: never).
  explicit LoopRelay(int target, int backlog = 4, int idleMs = -1)
      : target_(target), backlog_(backlog), idleMs_(idleMs) {}
  virtual ~LoopRelay() {
    // Only a relay that forgot Stop() gets here still accepting; this at
    // least does not leave the thread running past the object.
    Stop();
    for (int fd : {listen_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }

  // A connection was accepted and its target reached: CALLER is the accepted
  // socket, FAR the one to the target. The relay owns both from here on.
  // Runs on the accepting thread.
  virtual void Connected(int caller, int far) = 0;
  // Called on the accepting thread before each wait for the next connection.
  virtual void Idle() {}

  // Opens the listener and starts accepting; Port() stays 0 when it fails.
  void Start() {
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, backlog_) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }

  // Tells every pump and the accepting thread to end (StopFd turns readable).
  void SignalStop() {
    if (stop_[1] >= 0 && !signalled_) {
      signalled_ = true;
      (void)!::write(stop_[1], "x", 1);
    }
  }
  // Waits for the accepting thread and for every pump started by Spawn.
  void JoinAll() {
    if (accepter_.joinable()) accepter_.join();
    // No Spawn can come now: only the accepting thread spawns.
    for (std::thread& t : pumps_)
      if (t.joinable()) t.join();
  }
  void Stop() {
    SignalStop();
    JoinAll();
  }

  int StopFd() const { return stop_[0]; }

  // Runs PUMP on a thread of its own, joined by JoinAll. For use from
  // Connected.
  void Spawn(std::function<void()> pump) { pumps_.emplace_back(std::move(pump)); }

 private:
  void Accept() {
    for (;;) {
      pollfd p[2] = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      if (::poll(p, 2, idleMs_) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[0].revents) return;
      Idle();
      if (!(p[1].revents & POLLIN)) continue;
      const int caller = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (caller < 0) continue;
      const int far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (far < 0 || ::connect(far, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // The target is not there: the caller sees its call hung up.
        ::close(caller);
        if (far >= 0) ::close(far);
        continue;
      }
      Connected(caller, far);
    }
  }

  int target_;
  int backlog_;
  int idleMs_;
  int stop_[2] = {-1, -1};
  int listen_ = -1;
  int port_ = 0;
  bool signalled_ = false;
  std::thread accepter_;
  std::vector<std::thread> pumps_;
};

}  // namespace looprelay

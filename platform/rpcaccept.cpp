// The RPC server's accept stage: one thread accepts on every listener and
// holds each new connection, without a thread of its own, until its first PDU
// (the bind) has arrived whole; only then does the connection get the thread
// that serves it (platform/rpc.cpp). A connection that sends nothing, or
// stops inside its first PDU, costs a descriptor and a few bytes for at most
// the bind time-out, and a source (a client address; on this machine a Unix
// user, platform/rpc.h) holds only so many of them: a burst of connections
// from one client neither stalls the accepts of others nor makes the server
// start thousands of threads.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/rpc.h"
#include "platform/rpcconn.h"

namespace plat::rpc {

namespace {

constexpr uint64_t kWakeTag = 1ull << 63;
constexpr uint64_t kListenerTag = 1ull << 62;
constexpr int kAcceptBatch = 64;  // accepts in a row before reads get their turn

}  // namespace

// The connections accepted and not yet bound, oldest first.
class Server::Acceptor {
 public:
  Acceptor(Server& server, std::vector<Listener> listeners) : s_(server), listeners_(std::move(listeners)) {}
  ~Acceptor() {
    while (!pending_.empty()) Drop(pending_.begin());
    if (ep_ >= 0) ::close(ep_);
  }

  void Run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
      s_.Log(6, std::string("cannot accept connections: epoll: ") + std::strerror(errno));
      return;
    }
    if (s_.wakeFd_ >= 0) Watch(s_.wakeFd_, kWakeTag);
    for (size_t i = 0; i < listeners_.size(); ++i) {
      const int fl = fcntl(listeners_[i].fd, F_GETFL);
      fcntl(listeners_[i].fd, F_SETFL, fl | O_NONBLOCK);
      Watch(listeners_[i].fd, kListenerTag | i);
    }
    epoll_event events[64];
    for (;;) {
      // Without the wake-up descriptor the loop looks at the stop flag each second.
      int wait = s_.wakeFd_ >= 0 ? -1 : 1000;
      if (!pending_.empty() && s_.options_.bindTimeoutMs != 0) {
        const int64_t left = std::max<int64_t>(0, pending_.front().since + s_.options_.bindTimeoutMs - SteadyMs());
        wait = wait < 0 ? int(left) : int(std::min<int64_t>(wait, left));
      }
      const int n = epoll_wait(ep_, events, 64, wait);
      if (s_.stopping_) return;
      if (n < 0 && errno != EINTR) {
        s_.Log(6, std::string("accepting connections failed: epoll: ") + std::strerror(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) return;  // stopping
        if (tag & kListenerTag) {
          Accept(size_t(tag & ~kListenerTag));
        } else {
          auto it = byFd_.find(int(tag));
          if (it != byFd_.end()) Feed(it->second);
        }
      }
      Expire();
    }
  }

 private:
  struct Pending {
    int fd;
    size_t listener;
    Source source;  // its key counts against the source's share
    int64_t since;
    std::vector<uint8_t> bytes;  // what has arrived of the first PDU
  };
  using Iter = std::list<Pending>::iterator;

  void Watch(int fd, uint64_t tag) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = tag;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }

  // Forgets a pending connection: closed, or handed on (CLOSE false).
  void Drop(Iter it, bool close = true) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, it->fd, nullptr);
    if (close) ::close(it->fd);
    auto src = perSource_.find(it->source.key);
    if (src != perSource_.end() && --src->second == 0) perSource_.erase(src);
    byFd_.erase(it->fd);
    pending_.erase(it);
    --s_.unboundCount_;
  }

  void Accept(size_t index) {
    for (int k = 0; k < kAcceptBatch; ++k) {
      const int fd = ::accept4(listeners_[index].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: the oldest connection that has not bound
          // (another host's first) gives its own back, else we try again in
          // a moment.
          if (!pending_.empty()) {
            const Iter oldest = RoomFrom(true);
            const std::string key = oldest->source.key;
            if (Evict(oldest))
              s_.Log(5, "out of descriptors: the oldest connection that has not bound closed (" + key + ")");
          } else {
            usleep(50000);
          }
        }
        return;  // EAGAIN: all taken; anything else: the listener says again
      }
      Take(fd, index);
    }
  }

  void Take(int fd, size_t listener) {
    Source source = SourceOf(fd, listeners_[listener].local);
    const std::string& key = source.key;
    const ServerOptions& o = s_.options_;
    // A cap of 0 is no cap.
    if (o.maxUnboundPerSource != 0 && perSource_[key] >= o.maxUnboundPerSource) {
      for (Iter it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->source.key != key) continue;
        if (Evict(it))
          s_.Log(3, key + " holds " + std::to_string(o.maxUnboundPerSource) +
                        " connections that have not bound: the oldest of them closed");
        break;
      }
    }
    if (o.maxUnbound != 0 && pending_.size() >= o.maxUnbound && !pending_.empty()) {
      const Iter oldest = RoomFrom(source.thisMachine);
      if (oldest == pending_.end()) {
        ::close(fd);
        s_.Log(11, "a connection of " + key + " closed: " + std::to_string(o.maxUnbound) +
                       " connections have not bound, all of this machine, which give way to no other host");
        return;
      }
      const std::string victim = oldest->source.key;
      if (Evict(oldest))
        s_.Log(4, std::to_string(o.maxUnbound) + " connections have not bound: the oldest closed (" + victim + ")");
    }
    ++perSource_[key];
    pending_.push_back(Pending{fd, listener, std::move(source), SteadyMs(), {}});
    Iter it = std::prev(pending_.end());
    byFd_[fd] = it;
    ++s_.unboundCount_;
    Watch(fd, uint64_t(uint32_t(fd)));
    Feed(it);  // a client sends its bind at once: it is often here already
  }

  // The connection that goes to make room for a newcomer (HERE: of this
  // machine): the oldest of another host; this machine's oldest only for a
  // newcomer of this machine; the end when none may go.
  Iter RoomFrom(bool here) {
    for (Iter it = pending_.begin(); it != pending_.end(); ++it)
      if (!it->source.thisMachine) return it;
    return here ? pending_.begin() : pending_.end();
  }

  // Makes room by a pending connection: it goes, unless what has come of it
  // meanwhile and was not read yet is its whole first PDU (its wake-up may
  // still wait behind the accepts of a burst): then it is served. True when
  // it was closed for room.
  bool Evict(Iter it) {
    const int fd = it->fd;
    Feed(it);
    if (!byFd_.count(fd)) return false;  // served, or gone by itself
    Drop(byFd_[fd]);
    return true;
  }

  // Reads what has come of the first PDU; hands the connection on once the
  // PDU is whole.
  void Feed(Iter it) {
    const uint16_t maxFrag = s_.options_.maxFrag;
    for (;;) {
      uint16_t need = kCommonHeaderSize;
      if (it->bytes.size() >= kCommonHeaderSize) {
        const HeaderVerdict v = FragmentLengthOf(it->bytes.data(), maxFrag, need);
        if (v == HeaderVerdict::kMalformed) return Drop(it);
        if (v == HeaderVerdict::kTooLong) {
          RefuseTooLong(it->fd, it->bytes.data());
          return Drop(it);
        }
        if (it->bytes.size() >= need) return Hand(it);
      }
      const size_t have = it->bytes.size();
      it->bytes.resize(need);
      const ssize_t r = ::recv(it->fd, it->bytes.data() + have, need - have, MSG_DONTWAIT);
      it->bytes.resize(have + (r > 0 ? size_t(r) : 0));
      if (r > 0) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      return Drop(it);  // closed by the peer, or broken
    }
  }

  void Hand(Iter it) {
    const int fd = it->fd;
    const size_t listener = it->listener;
    std::vector<uint8_t> first = std::move(it->bytes);
    Source source = it->source;  // a copy: Drop counts it off its source's share
    Drop(it, false);
    const int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);  // served with blocking reads and their time-outs
    s_.Admit(fd, listeners_[listener], std::move(first), std::move(source));
  }

  void Expire() {
    const uint32_t limit = s_.options_.bindTimeoutMs;
    if (limit == 0) return;
    const int64_t now = SteadyMs();
    while (!pending_.empty() && now - pending_.front().since >= int64_t(limit)) {
      const std::string key = pending_.front().source.key;
      if (Evict(pending_.begin()))
        s_.Log(7, "a connection of " + key + " closed: not bound within " + std::to_string(limit) + " ms");
    }
  }

  Server& s_;
  std::vector<Listener> listeners_;
  int ep_ = -1;
  std::list<Pending> pending_;
  std::unordered_map<int, Iter> byFd_;
  std::map<std::string, size_t> perSource_;
};

void Server::AcceptLoop() {
  std::vector<Listener> listeners;
  {
    std::lock_guard lk(mu_);
    listeners = listeners_;
  }
  Acceptor(*this, std::move(listeners)).Run();
}

}  // namespace plat::rpc

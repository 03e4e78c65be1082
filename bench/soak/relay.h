// The soak's loopback relay between a caller and the peer it calls. Each
// connection gets a plan drawn from a seeded generator: pass untouched,
// delay every piece by some tens of milliseconds, and/or cut the call once a
// number of bytes (both ways together) has passed. While calm it draws no
// plans, and while a rate is set the calls it connects pass no more bytes a
// second each way (a call made long on purpose). It keeps what each
// connection came to, so a poll that ends at its limits can be laid beside
// the cuts made in a row.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/looprelay.h"

namespace soak {

class Relay : public looprelay::LoopRelay {
 public:
  struct Plan {
    int delayMs = 0;         // each piece waits this long before it is passed on
    size_t cutAt = 0;        // 0: never cut; else the call is cut at this many bytes
    size_t bytesPerSec = 0;  // 0: as fast as the sockets go; else at most this each way
  };
  struct Outcome {
    Plan plan;
    bool cut = false;      // the cut took place (the call was still running there)
    bool stopped = false;  // the call was running when its caller was stopped
    size_t bytes = 0;
  };

  // TARGET: the loopback port called; SEED: the plans' generator; CUT and
  // DELAY: the share of connections cut and delayed; no call is planned to
  // be cut while MAXINAROW calls in a row were (or may be) cut already.
  Relay(int target, uint64_t seed, double cut, double delay, int maxInARow = 1 << 30)
      // The accepting thread reaps the calls that ended at least each second.
      : LoopRelay(target, 8, 1000), rng_(seed), cutShare_(cut), delayShare_(delay), maxInARow_(maxInARow) {
    Start();
  }
  ~Relay() {
    Stop();
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_) {
      ::shutdown(c->caller, SHUT_RDWR);
      ::shutdown(c->far, SHUT_RDWR);
    }
    for (auto& c : conns_) Join(*c);
  }
  // Connections ended, in the order they ended.
  std::vector<Outcome> Ended() {
    Reap();
    std::lock_guard<std::mutex> g(mu_);
    return ended_;
  }
  // Calls cut since the last call that was not (a call running is not
  // counted; one that has just ended is).
  int CutsInARow() {
    Reap();
    std::lock_guard<std::mutex> g(mu_);
    return cutsInARow_;
  }
  // Calls cut or stopped (MarkStopped) since the last call that was neither.
  int LostInARow() {
    Reap();
    std::lock_guard<std::mutex> g(mu_);
    return lostInARow_;
  }
  // The calls running now are about to end because their caller is stopped.
  void MarkStopped() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_) c->stopped = true;
  }
  int Running() const {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& c : conns_) n += !c->done.load();
    return n;
  }
  // The bytes the calls still running have passed so far (0: none runs).
  size_t RunningBytes() const {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const auto& c : conns_)
      if (!c->done.load()) n += c->bytes.load();
    return n;
  }
  // While calm no plans are drawn: the calls connected meanwhile pass
  // untouched (but for the rate below), and none counts toward a cut row.
  void Calm(bool on = true) {
    std::lock_guard<std::mutex> g(mu_);
    calm_ = on;
  }
  // The calls connected from now on pass at most BPS bytes a second each
  // way (0: no limit); the calls running keep theirs.
  void Throttle(size_t bps) {
    std::lock_guard<std::mutex> g(mu_);
    rate_ = bps;
  }

 private:
  struct Conn {
    int caller = -1, far = -1;
    Plan plan;
    std::atomic<size_t> bytes{0};
    std::atomic<bool> cut{false}, done{false}, stopped{false};
    std::thread up, down;
  };

  Plan Draw() {
    std::lock_guard<std::mutex> g(mu_);
    Plan p;
    p.bytesPerSec = rate_;
    if (calm_) return p;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (u(rng_) < delayShare_) p.delayMs = std::uniform_int_distribution<int>(10, 80)(rng_);
    // The calls still running that may yet be cut count as cut.
    int row = cutsInARow_;
    for (const auto& c : conns_) row += c->plan.cutAt > 0 && !c->done.load();
    const bool cut = u(rng_) < cutShare_;
    // Log-uniform from 300 bytes (in the handshake) to 300 KB (well into a file).
    if (cut && row < maxInARow_) p.cutAt = static_cast<size_t>(std::exp(std::log(300.0) + u(rng_) * std::log(1000.0)));
    return p;
  }

  void Idle() override { Reap(); }

  void Connected(int caller, int far) override {
    auto c = std::make_shared<Conn>();
    c->caller = caller;
    c->far = far;
    c->plan = Draw();
    std::lock_guard<std::mutex> g(mu_);
    conns_.push_back(c);
    Conn* raw = c.get();
    c->up = std::thread([this, raw] { Pump(*raw, raw->caller, raw->far); });
    c->down = std::thread([this, raw] { Pump(*raw, raw->far, raw->caller); });
  }

  // One direction of a call until either side ends it or the cut.
  void Pump(Conn& c, int from, int to) {
    char buf[16384];
    const auto began = std::chrono::steady_clock::now();
    size_t passed = 0;  // this way
    for (;;) {
      pollfd p[2] = {{StopFd(), POLLIN, 0}, {from, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[0].revents) break;
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (c.plan.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.plan.delayMs));
      size_t pass = static_cast<size_t>(n);
      const size_t before = c.bytes.fetch_add(pass);
      if (c.plan.cutAt > 0 && before + pass >= c.plan.cutAt) {
        pass = before < c.plan.cutAt ? c.plan.cutAt - before : 0;
        c.cut = true;
      }
      if (pass > 0 && !SendAll(to, buf, pass)) break;
      if (c.cut) break;
      passed += pass;
      // At the planned rate: the next piece waits until what went so far is due.
      if (c.plan.bytesPerSec > 0)
        std::this_thread::sleep_until(began + std::chrono::microseconds(passed * 1000000 / c.plan.bytesPerSec));
    }
    // Either end's hang-up (or the cut) ends the call for both.
    ::shutdown(c.caller, SHUT_RDWR);
    ::shutdown(c.far, SHUT_RDWR);
  }

  static void Join(Conn& c) {
    if (c.up.joinable()) c.up.join();
    if (c.down.joinable()) c.down.join();
    if (c.caller >= 0) ::close(c.caller);
    if (c.far >= 0) ::close(c.far);
    c.caller = c.far = -1;
  }

  // Records and frees the calls whose both directions have ended (from the
  // accepting thread, and before a count is read).
  void Reap() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      Conn& c = **it;
      // Both pumps shut both sockets down before they end; a socket shut
      // down both ways polls as hung up.
      pollfd p[2] = {{c.caller, POLLIN, 0}, {c.far, POLLIN, 0}};
      ::poll(p, 2, 0);
      const bool over = (p[0].revents & (POLLHUP | POLLERR)) && (p[1].revents & (POLLHUP | POLLERR));
      if (!over) {
        ++it;
        continue;
      }
      Join(c);
      Outcome o;
      o.plan = c.plan;
      o.cut = c.cut.load();
      o.stopped = c.stopped.load();
      o.bytes = c.bytes.load();
      ended_.push_back(o);
      cutsInARow_ = o.cut ? cutsInARow_ + 1 : 0;
      lostInARow_ = o.cut || o.stopped ? lostInARow_ + 1 : 0;
      c.done = true;
      it = conns_.erase(it);
    }
  }

  std::mt19937_64 rng_;
  double cutShare_, delayShare_;
  int maxInARow_;
  bool calm_ = false;
  size_t rate_ = 0;
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Conn>> conns_;
  std::vector<Outcome> ended_;
  int cutsInARow_ = 0, lostInARow_ = 0;
};

}  // namespace soak

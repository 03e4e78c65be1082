// A TCP relay on loopback between our mailer's modem and ifcico's answerer,
// which can spoil what the caller sends: stop reading it, answer it with
// noise, or cut the call at the caller's first file header; or hold a call
// still, both ways, at a point of its transfers.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/looprelay.h"

namespace ifcicorelay {

class Relay : public looprelay::LoopRelay {
 public:
  enum class Spoil {
    kNone,     // all passes
    kStall,    // our data is no longer read: ifcico hears nothing more
    // A noisy line: our data no longer arrives, and each piece of it is
    // answered with a header that fails its check.
    kNoise,
    // The line drops as our first file (a ZModem ZFILE header) starts: what
    // came before it passes, the header never does.
    kCutAtFile,
    // Once AFTER bytes passed (both ways together), nothing passes either
    // way until Release; then all passes again.
    kPause,
  };
  // Every connection passes untouched until one is armed (Arm).
  explicit Relay(int target) : LoopRelay(target) { Start(); }
  // The first connection spoiled by SPOIL once AFTER bytes of ours passed.
  Relay(int target, Spoil spoil, size_t after) : LoopRelay(target) {
    armed_ = Plan{spoil, after, false};
    Start();
  }
  ~Relay() {
    SignalStop();
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    JoinAll();
    for (int fd : fds_) ::close(fd);
  }
  int Connections() const { return connections_.load(); }
  // Bytes of ours the first connection spoiled (kStall: 1 once it stalled).
  size_t Spoiled() const { return spoiled_.load(); }

  // The next connection is cut at our first file header. With HOLD the
  // relay carries nothing more from there until Release, then cuts.
  void ArmCutAtFile(bool hold) {
    std::lock_guard<std::mutex> g(mu_);
    armed_ = Plan{Spoil::kCutAtFile, 0, hold};
    reached_ = released_ = false;
  }
  // The next connection pauses once BYTES passed both ways together, until
  // Release (WaitCutReached tells when it paused).
  void ArmPause(size_t bytes) {
    std::lock_guard<std::mutex> g(mu_);
    armed_ = Plan{Spoil::kPause, bytes, true};
    reached_ = released_ = false;
  }
  // The armed connection reached our file header (and holds, when armed so),
  // or paused.
  bool WaitCutReached(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, limit, [&] { return reached_; });
  }
  // The held connection is cut now.
  void Release() {
    {
      std::lock_guard<std::mutex> g(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Connections cut at a file header.
  int Cuts() const { return cuts_.load(); }

 private:
  struct Plan {
    Spoil spoil;
    size_t after;
    bool hold;
  };

  void Connected(int caller, int far) override {
    connections_.fetch_add(1);
    std::lock_guard<std::mutex> g(mu_);
    const std::optional<Plan> plan = armed_;
    armed_.reset();
    fds_.push_back(caller);
    fds_.push_back(far);
    Spawn([this, caller, far, plan] { Pump(caller, far, plan); });
  }

  // Where a ZModem ZFILE header (hex, 16-bit or 32-bit binary) starts in
  // SEEN, or npos.
  static size_t FileHeaderAt(const std::string& seen) {
    size_t at = std::string::npos;
    static const std::string kHeaders[] = {std::string("*\x18" "B04"), std::string("*\x18" "A\x04"),
                                           std::string("*\x18" "C\x04")};
    for (const std::string& h : kHeaders) at = std::min(at, seen.find(h));
    return at;
  }

  // Holds until released (or the relay stops), when the plan says so.
  void Hold(bool hold) {
    std::unique_lock<std::mutex> g(mu_);
    reached_ = true;
    cv_.notify_all();
    if (hold) cv_.wait(g, [&] { return released_ || stopping_; });
  }

  // Carries both ways until either side closes; the caller's bytes spoiled
  // by PLAN.
  void Pump(int caller, int far, std::optional<Plan> plan) {
    const Spoil spoil = plan ? plan->spoil : Spoil::kNone;
    const size_t after = plan ? plan->after : 0;
    const bool hold = plan && plan->hold;
    size_t up = 0;
    size_t both = 0;        // bytes carried either way
    bool paused = false;
    // A paused call holds here, carrying nothing until released.
    auto pauseAt = [&](ssize_t n) {
      both += static_cast<size_t>(n);
      if (spoil != Spoil::kPause || paused || both < after) return;
      paused = true;
      Hold(true);
    };
    std::string tail;  // the last bytes of ours, for a header split between reads
    char buf[16384];
    for (;;) {
      // Stalled: the caller's bytes stay in the socket, which fills; its
      // hang-up still ends the call.
      const bool stalled = spoil == Spoil::kStall && up >= after;
      pollfd p[3] = {{StopFd(), POLLIN, 0}, {caller, static_cast<short>(stalled ? POLLRDHUP : POLLIN), 0}, {far, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[0].revents) break;
      if (p[2].revents) {
        const ssize_t n = ::recv(far, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!SendAll(caller, buf, static_cast<size_t>(n))) break;
        pauseAt(n);
      }
      if (stalled && p[1].revents) break;
      if (p[1].revents && !stalled) {
        const size_t room = spoil == Spoil::kStall && up < after ? std::min(sizeof buf, after - up) : sizeof buf;
        const ssize_t n = ::recv(caller, buf, room, 0);
        if (n <= 0) break;
        if (spoil == Spoil::kCutAtFile) {
          const std::string seen = tail + std::string(buf, static_cast<size_t>(n));
          const size_t at = FileHeaderAt(seen);
          if (at != std::string::npos) {
            // What came before the header still goes; then the line drops.
            if (at > tail.size() && !SendAll(far, buf, at - tail.size())) break;
            Hold(hold);
            cuts_.fetch_add(1);
            break;
          }
          tail = seen.substr(seen.size() - std::min<size_t>(seen.size(), 4));
        }
        if (spoil == Spoil::kNoise && up + static_cast<size_t>(n) > after) {
          // What passed before the point still goes; the rest is lost, and
          // the caller hears noise: a hex header whose check is wrong.
          const size_t pass = up < after ? after - up : 0;
          up += static_cast<size_t>(n);
          ++spoiled_;
          static const char kNoiseHeader[] = "**\x18" "B0900000000" "0000\r\n\x11";
          if (!SendAll(far, buf, pass) || !SendAll(caller, kNoiseHeader, sizeof kNoiseHeader - 1)) break;
          continue;
        }
        up += static_cast<size_t>(n);
        if (spoil == Spoil::kStall && up >= after) spoiled_ = 1;
        if (!SendAll(far, buf, static_cast<size_t>(n))) break;
        pauseAt(n);
      }
    }
    ::shutdown(caller, SHUT_RDWR);
    ::shutdown(far, SHUT_RDWR);
  }

  std::atomic<int> connections_{0};
  std::atomic<size_t> spoiled_{0};
  std::atomic<int> cuts_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Plan> armed_;
  bool reached_ = false, released_ = false, stopping_ = false;
  std::vector<int> fds_;
};

}  // namespace ifcicorelay

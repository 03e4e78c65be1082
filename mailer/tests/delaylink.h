// Test helper: a link on loopback that holds one side's bytes back, as a slow
// line between two mailers does. A TCP relay listens on a port of its own and,
// for each connection it accepts, connects to a target port; what comes from
// the held side (the accepted one or the target) reaches the other side in
// bursts, in order: the first byte DELAY after it came, with every byte that
// followed it meanwhile (as a link that buffers does: two answers a few
// milliseconds apart land together); its hang-up, too, comes DELAY late. The
// other direction passes at once.
// It keeps the first bytes of each direction with their times, for the
// message of a failed test.
#pragma once
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "tests/support/looprelay.h"

namespace delaylink {

class DelayRelay : public looprelay::LoopRelay {
 public:
  enum class Held { kAccepted, kTarget };
  DelayRelay(int target, Held held, std::chrono::milliseconds delay)
      : LoopRelay(target), held_(held), delay_(delay) {
    Start();
  }
  ~DelayRelay() { Stop(); }

  // What crossed so far, one line per piece: milliseconds since the
  // connection, "held>" (from the delayed side, at its delivery) or "<free"
  // (from the other side), and the bytes in hex.
  std::string Transcript() {
    std::lock_guard<std::mutex> g(mu_);
    return transcript_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Piece {
    Clock::time_point due;
    std::string bytes;  // empty: the delayed side hung up
  };

  void Connected(int accepted, int target) override {
    Spawn([this, accepted, target] {
      if (held_ == Held::kAccepted)
        Pump(accepted, target);
      else
        Pump(target, accepted);
      ::close(accepted);
      ::close(target);
    });
  }

  void Note(Clock::time_point start, const char* dir, const char* b, size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    if (transcript_.size() > 16384) return;
    char head[48];
    std::snprintf(head, sizeof head, "%6lld %s",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()),
                  dir);
    transcript_ += head;
    static const char d[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n && i < 160; ++i) {
      transcript_ += ' ';
      transcript_ += d[static_cast<uint8_t>(b[i]) >> 4];
      transcript_ += d[static_cast<uint8_t>(b[i]) & 15];
    }
    if (n > 160) transcript_ += " ... (" + std::to_string(n) + " bytes)";
    transcript_ += '\n';
  }

  // Carries both ways until either side has hung up (the held side's
  // hang-up once its last bytes are delivered) or the relay ends.
  void Pump(int held, int free) {
    const Clock::time_point start = Clock::now();
    std::deque<Piece> queue;
    bool heldOpen = true;
    char buf[16384];
    for (;;) {
      int timeout = -1;
      if (!queue.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
      pollfd p[3] = {{StopFd(), POLLIN, 0}, {held, static_cast<short>(heldOpen ? POLLIN : 0), 0}, {free, POLLIN, 0}};
      if (::poll(p, 3, timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[0].revents) break;
      bool done = false;
      while (!queue.empty() && queue.front().due <= Clock::now()) {
        const Piece piece = std::move(queue.front());
        queue.pop_front();
        if (piece.bytes.empty() || !SendAll(free, piece.bytes.data(), piece.bytes.size())) {
          done = true;
          break;
        }
        Note(start, "held>", piece.bytes.data(), piece.bytes.size());
      }
      if (done) break;
      if (heldOpen && p[1].revents) {
        const ssize_t n = ::recv(held, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // Its hang-up, too, reaches the other side only after the delay.
          heldOpen = false;
          queue.push_back(Piece{Clock::now() + delay_, std::string()});
        } else if (!queue.empty() && !queue.back().bytes.empty()) {
          queue.back().bytes.append(buf, static_cast<size_t>(n));  // joins the burst on its way
        } else {
          queue.push_back(Piece{Clock::now() + delay_, std::string(buf, static_cast<size_t>(n))});
        }
      }
      if (p[2].revents) {
        const ssize_t n = ::recv(free, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        Note(start, "<free", buf, static_cast<size_t>(n));
        if (!SendAll(held, buf, static_cast<size_t>(n))) break;
      }
    }
    ::shutdown(held, SHUT_RDWR);
    ::shutdown(free, SHUT_RDWR);
  }

  Held held_;
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::string transcript_;
};

}  // namespace delaylink

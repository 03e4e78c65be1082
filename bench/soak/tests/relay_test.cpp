#include "bench/soak/relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A loopback peer that keeps what each of two callers sends, and with ECHO
// sends it back.
class EchoPeer {
 public:
  explicit EchoPeer(bool echo) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, echo] {
      for (int calls = 0; calls < 2; ++calls) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[8192];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
          got_[calls].append(buf, static_cast<size_t>(n));
          if (echo && ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(c);
        ended_ = calls + 1;
      }
    });
  }
  ~EchoPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  // What the peer's call N (0 or 1) received, once it ended (bounded, for a
  // loaded machine).
  std::string Got(int call) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ended_.load() <= call && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ended_.load() > call ? got_[call] : "(the call never ended)";
  }

 private:
  int fd_ = -1, port_ = 0;
  std::string got_[2];
  std::atomic<int> ended_{0};
  std::thread thread_;
};

int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends BYTES while reading the echo (BACK: as many bytes are awaited); what
// came back before the relay or the peer ended the call.
std::string Exchange(int fd, const std::string& bytes, size_t expect) {
  std::string back;
  size_t sent = 0;
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    if (p.revents & POLLIN) {
      char buf[8192];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      back.append(buf, static_cast<size_t>(n));
      if (back.size() == expect) break;
    }
    if ((p.revents & POLLOUT) && sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, std::min<size_t>(4096, bytes.size() - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (p.revents & (POLLHUP | POLLERR)) break;
    if (sent == bytes.size() && back.size() == expect) break;
  }
  ::close(fd);
  return back;
}

// Waits (bounded, for a loaded machine) until the relay recorded N ended calls.
bool Ended(soak::Relay& r, size_t n) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (r.Ended().size() < n && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return r.Ended().size() >= n;
}

std::string Bytes(size_t n) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 131 + i / 251);
  return b;
}

// A call planned to be cut ends once its bytes reach the plan, not one byte
// later, and counts as cut in a row; after Calm the next call passes whole
// and ends the row. A call of a relay that cuts none passes everything.
TEST(SoakRelay, CutsAtThePlannedByteAndPassesWholeOtherwise) {
  const std::string bytes = Bytes(1u << 20);  // past the largest cut planned
  for (const double cut : {1.0, 0.0}) {
    SCOPED_TRACE(cut);
    EchoPeer peer(false);
    soak::Relay relay(peer.Port(), 42, cut, 0.0);
    ASSERT_GT(relay.Port(), 0);
    Exchange(Dial(relay.Port()), bytes, 0);
    ASSERT_TRUE(Ended(relay, 1));
    const soak::Relay::Outcome first = relay.Ended()[0];
    if (cut > 0) {
      ASSERT_TRUE(first.cut);
      EXPECT_GE(first.plan.cutAt, 300u);
      const std::string got = peer.Got(0);
      EXPECT_EQ(got.size(), first.plan.cutAt);
      EXPECT_TRUE(got == bytes.substr(0, got.size())) << "the bytes passed are not the caller's";
      EXPECT_EQ(relay.CutsInARow(), 1);
      relay.Calm();
    } else {
      EXPECT_FALSE(first.cut);
      const std::string got = peer.Got(0);
      EXPECT_EQ(got.size(), bytes.size());
      EXPECT_TRUE(got == bytes) << "the bytes passed are not the caller's";
      EXPECT_EQ(relay.CutsInARow(), 0);
    }
    // A second call: cut by neither relay now.
    Exchange(Dial(relay.Port()), bytes, 0);
    ASSERT_TRUE(Ended(relay, 2));
    EXPECT_FALSE(relay.Ended()[1].cut);
    const std::string got = peer.Got(1);
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes) << "the bytes passed are not the caller's";
    EXPECT_EQ(relay.CutsInARow(), 0);
  }
}

// With at most one cut in a row, a relay that would cut every call passes
// the call after a cut whole, and cuts the one after that again.
TEST(SoakRelay, NoMoreCutsInARowThanAllowed) {
  const std::string bytes = Bytes(1u << 20);
  EchoPeer peer(false);
  soak::Relay relay(peer.Port(), 42, 1.0, 0.0, 1);
  for (size_t call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    Exchange(Dial(relay.Port()), bytes, 0);
    ASSERT_TRUE(Ended(relay, call + 1));
    EXPECT_EQ(relay.Ended()[call].cut, call != 1);
    EXPECT_EQ(relay.CutsInARow(), call != 1 ? 1 : 0);
  }
}

// A delayed call holds each piece back by its plan's tens of milliseconds
// each way, and delivers it unchanged.
TEST(SoakRelay, ADelayedCallHoldsEachPieceBackAndPassesItWhole) {
  EchoPeer peer(true);
  soak::Relay relay(peer.Port(), 7, 0.0, 1.0);
  const auto before = Clock::now();
  const std::string back = Exchange(Dial(relay.Port()), "x", 1);
  const auto took = Clock::now() - before;
  ASSERT_TRUE(Ended(relay, 1));
  const soak::Relay::Outcome o = relay.Ended()[0];
  EXPECT_EQ(back, "x");
  ASSERT_GE(o.plan.delayMs, 10);
  EXPECT_LE(o.plan.delayMs, 80);
  EXPECT_GE(took, std::chrono::milliseconds(2 * o.plan.delayMs));
}

// A call that is running when its caller is stopped counts as lost in a row
// beside the cuts, not as a cut; a call that ends whole ends both rows.
TEST(SoakRelay, ACallRunningWhenItsCallerStopsIsLostButNotCut) {
  EchoPeer peer(true);
  soak::Relay relay(peer.Port(), 9, 0.0, 0.0);
  const int fd = Dial(relay.Port());
  ASSERT_GE(fd, 0);
  // Running once its first byte came back through the relay.
  ASSERT_EQ(::send(fd, "a", 1, MSG_NOSIGNAL), 1);
  char c = 0;
  ASSERT_EQ(::recv(fd, &c, 1, 0), 1);
  relay.MarkStopped();
  ::close(fd);
  ASSERT_TRUE(Ended(relay, 1));
  EXPECT_TRUE(relay.Ended()[0].stopped);
  EXPECT_EQ(relay.CutsInARow(), 0);
  EXPECT_EQ(relay.LostInARow(), 1);
  EXPECT_EQ(Exchange(Dial(relay.Port()), "b", 1), "b");
  ASSERT_TRUE(Ended(relay, 2));
  EXPECT_FALSE(relay.Ended()[1].stopped);
  EXPECT_EQ(relay.LostInARow(), 0);
}

}  // namespace

// A relay throttled passes the calls connected meanwhile whole, no faster
// than its rate (the probe's long call); RunningBytes tells a call under way.
// Calm holds back the cuts of a relay that cuts every call until it ends.
TEST(SoakRelay, AThrottledCallPassesWholeAtItsRateAndCalmOnlyHoldsCutsBack) {
  const std::string bytes = Bytes(200000);
  EchoPeer peer(false);
  soak::Relay relay(peer.Port(), 5, 1.0, 0.0);
  relay.Calm();
  relay.Throttle(400000);
  const int fd = Dial(relay.Port());
  ASSERT_GE(fd, 0);
  const auto before = Clock::now();
  ASSERT_TRUE(looprelay::LoopRelay::SendAll(fd, bytes.data(), 100000));
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (relay.RunningBytes() == 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(relay.RunningBytes(), 0u);
  Exchange(fd, bytes.substr(100000), 0);
  const std::string got = peer.Got(0);
  const auto took = Clock::now() - before;
  ASSERT_TRUE(Ended(relay, 1));
  EXPECT_FALSE(relay.Ended()[0].cut);
  EXPECT_EQ(relay.Ended()[0].plan.bytesPerSec, 400000u);
  EXPECT_TRUE(got == bytes) << "the bytes passed are not the caller's (" << got.size() << " of " << bytes.size() << ")";
  EXPECT_GE(took, std::chrono::milliseconds(450)) << "200,000 bytes at 400,000 a second";
  EXPECT_EQ(relay.RunningBytes(), 0u);

  relay.Throttle(0);
  relay.Calm(false);
  Exchange(Dial(relay.Port()), Bytes(1u << 20), 0);
  ASSERT_TRUE(Ended(relay, 2));
  EXPECT_EQ(relay.Ended()[1].plan.bytesPerSec, 0u);
  EXPECT_TRUE(relay.Ended()[1].cut) << "the relay stayed calm";
}

// What the two halves of the RPC server (platform/rpc.cpp, which serves a
// connection, and platform/rpcaccept.cpp, which accepts it) share. Not for
// use outside them.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/rpc.h"

namespace plat::rpc {

// Milliseconds of the steady clock.
inline int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What a PDU's 16-byte common header at H says of its length (LEN): it
// fits within maxFrag, it is longer, or the header is no header of ours.
enum class HeaderVerdict { kFits, kTooLong, kMalformed };
HeaderVerdict FragmentLengthOf(const uint8_t* h, uint16_t maxFrag, uint16_t& len);
// Answers a PDU that announced more than we take, by the call id of its
// HEADER, with the fault that ends the connection (the caller closes it).
void RefuseTooLong(int fd, const uint8_t* header);

// A served connection as the accept loop and the eviction see it.
struct Server::Conn {
  int fd = -1;
  Source source;
  std::atomic<int64_t> lastActive{0};  // steady ms of its last PDU or answer
  std::atomic<uint32_t> group{0};      // its association group once bound
  std::atomic<bool> trusted{false};    // a logged-in client called on it
  uint64_t owner = 0;                  // whose login it earned its trust with; under mu_
  bool evicted = false;                // under mu_
  // Under mu_: while anonymous, its place among its source's anonymous
  // connections, and when it was admitted (Server::admitted_).
  bool anonymous = false;
  std::list<Conn*>::iterator anonymousAt;
  uint64_t admitted = 0;
};

}  // namespace plat::rpc

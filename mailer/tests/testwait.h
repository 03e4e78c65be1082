// Test helper: waits of a test on another thread, a peer or a child. A loaded
// machine (two cores, load average 30) can hold a thread back for seconds, so
// every such wait is bounded by tens of seconds, never by a short wall-clock
// time; it ends as soon as the condition holds, so a quick run stays quick.
#pragma once
#include <chrono>
#include <thread>

namespace testwait {

inline constexpr std::chrono::milliseconds kLoaded{30000};

// Polls Done every Poll until it answers true (true) or Limit has passed (false).
template <class Pred>
bool Until(Pred done, std::chrono::milliseconds limit = kLoaded,
           std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace testwait

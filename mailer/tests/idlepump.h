// Test helper: moves a manual tick clock for a session on an in-memory port
// pair only while the session waits on an empty line and the scripted remote
// has answered everything it was sent (each such wait moves the clock one
// step, on the session's own thread). A session or a remote held back by a
// loaded machine so never finds a timer run out while a byte waits to be
// judged or answered: the clock follows the session, not the wall.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "mailer/apmem.h"
#include "platform/clock.h"

class TIdlePump {
 public:
  // RemoteIdle answers whether the remote has answered everything (none: always).
  TIdlePump(plat::ManualTickClock& clock, std::shared_ptr<TMemPortPair> pair, std::function<bool()> remoteIdle = {})
      : clock_(clock), pair_(std::move(pair)), remoteIdle_(std::move(remoteIdle)) {}
  ~TIdlePump() { Stop(); }
  TIdlePump(const TIdlePump&) = delete;
  TIdlePump& operator=(const TIdlePump&) = delete;

  // Each empty wait from now on moves the clock StepMs, at most MaxSteps times
  // (0: no limit), and none once Until (when given) holds.
  void Start(uint64_t stepMs, uint64_t maxSteps = 0, std::function<bool()> until = {}) {
    steps_ = 0;
    pair_->OnDteEmptyWait([this, stepMs, maxSteps, until = std::move(until)] {
      if (maxSteps != 0 && steps_ >= maxSteps) return;
      if (remoteIdle_ && !remoteIdle_()) return;
      if (until && until()) return;
      clock_.Advance(stepMs);
      ++steps_;
    });
  }
  // No step after this returns.
  void Stop() { pair_->OnDteEmptyWait(nullptr); }
  uint64_t Steps() const { return steps_; }

 private:
  plat::ManualTickClock& clock_;
  std::shared_ptr<TMemPortPair> pair_;
  std::function<bool()> remoteIdle_;
  std::atomic<uint64_t> steps_{0};
};

// walkpace: how a long walk of the configuration program (the security
// re-application, the global node change, the links dialog over every echo)
// keeps its window alive: the window processes its events at most once per
// 50 ms of work, not once per record, so a walk of 50,000 records is not slowed
// by 50,000 event loops.
#pragma once
#include <cstdint>
#include <functional>
#include <utility>

#include "platform/clock.h"

class TWalkPacer {
 public:
  static constexpr uint32_t kEveryMs = 50;

  // Pump: what lets the window process its events (may be empty: nothing).
  explicit TWalkPacer(std::function<void()> pump, uint32_t everyMs = kEveryMs)
      : pump_(std::move(pump)), everyMs_(everyMs), last_(plat::GetTickCount()) {}

  // Called per record: pumps when everyMs have passed since the last pump.
  void Tick() {
    if (!pump_) return;
    const uint32_t now = plat::GetTickCount();  // wraps; the difference does not
    if (now - last_ < everyMs_) return;
    last_ = now;
    ++pumps_;
    pump_();
  }
  int Pumps() const { return pumps_; }

 private:
  std::function<void()> pump_;
  uint32_t everyMs_;
  uint32_t last_;
  int pumps_ = 0;
};

// TEventPump: lets a long fill hand the window's message loop a turn at most once
// per 50 ms of work (not once per record), so a window stays alive while it fills
// a list from the host without the loop's cost on every row.
#pragma once
#include <cstdint>
#include <functional>
#include <utility>

#include "platform/clock.h"

class TEventPump {
 public:
  explicit TEventPump(std::function<void()> pump = {}, uint32_t everyMs = 50)
      : pump_(std::move(pump)), every_(everyMs), last_(plat::GetTickCount()) {}
  // Runs the loop's turn when the interval has passed since the last one.
  void Tick() {
    if (!pump_) return;
    const uint32_t now = plat::GetTickCount();
    if (now - last_ < every_) return;
    last_ = now;
    pump_();
    ++turns_;
  }
  int Turns() const { return turns_; }

 private:
  std::function<void()> pump_;
  uint32_t every_;
  uint32_t last_;
  int turns_ = 0;
};

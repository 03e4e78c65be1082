// TEventPump: lets a window's events run from inside a long piece of work on
// the GUI thread, at most once per interval of work (50 ms), so that the work
// is not slowed by painting after every record while the window stays painted
// and its Cancel button is seen within the interval.
#pragma once
#include <chrono>

class TEventPump {
 public:
  explicit TEventPump(std::chrono::milliseconds Interval = std::chrono::milliseconds(50)) : interval_(Interval) {}
  // Runs the pending events when the interval has passed since the last run.
  void Idle();
  // Runs them now.
  void Pump();
  void SetInterval(std::chrono::milliseconds Interval) { interval_ = Interval; }

 private:
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_{};
};

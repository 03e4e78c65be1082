// The suite's one source of time. Tests fix the wall clock with the environment
// variable KZ_FAKE_TIME ("2026-03-01T12:00:00" local time, or with a trailing "Z"
// for UTC) or in-process with SetFakeTime; the tick counters always run.
#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

namespace plat {

using SysTime = std::chrono::system_clock::time_point;

// Current wall-clock time (fixed when a fake time is set).
SysTime Now();
// Current time as Unix seconds (64-bit).
int64_t UnixNow();
// Current local time, broken down.
std::tm LocalNow();
// Broken-down local time of a Unix time.
std::tm LocalTimeOf(int64_t unixSeconds);

// Fixes the wall clock for this process (overrides KZ_FAKE_TIME); nullopt restores it.
// Each call counts as a step of the clock (WallClockSteps).
void SetFakeTime(std::optional<SysTime> t);
// How often the wall clock was set (stepped) since the process began, as far
// as this process has seen: timers counted in ticks that were computed from
// the wall clock are to be computed again when it changes. Only steps that
// move it by kMinClockStepNs or more count (TClockStepWatch).
uint64_t WallClockSteps();

// A virtual machine's host may set the guest's clock several times a second by
// a few milliseconds; that changes no event and must not reset one each time.
// A step counts once the wall clock has moved this far against the monotonic
// clock since the last step that counted, in either direction, at once or bit
// by bit.
constexpr int64_t kMinClockStepNs = 1'000'000'000;

// The wall clock's distance from the monotonic clock, in nanoseconds: it
// changes only when the wall clock is set.
int64_t WallClockOffsetNs();

// Watches the wall clock for steps. Fd() becomes readable when the clock is set
// (-1 when the system cannot tell); Stepped() then says whether that counts.
class TClockStepWatch {
 public:
  using OffsetFn = int64_t (*)();
  explicit TClockStepWatch(OffsetFn offset = WallClockOffsetNs);
  ~TClockStepWatch();
  TClockStepWatch(const TClockStepWatch&) = delete;
  TClockStepWatch& operator=(const TClockStepWatch&) = delete;
  int Fd() const { return fd_; }
  // Takes what the descriptor holds and arms it again: true when the clock was
  // set since the last call and a step counts.
  bool Stepped();
  // Whether the clock's offset now makes a step, measured from the last step
  // that counted (which this one then becomes).
  bool Counts(int64_t offsetNs);

 private:
  int fd_ = -1;
  OffsetFn offset_;
  int64_t base_;
};
// Parses "YYYY-MM-DD[T ]HH:MM:SS[Z]"; local time unless "Z". nullopt when malformed.
std::optional<SysTime> ParseIsoTime(const char* text);

// Milliseconds since an arbitrary start, monotonic, wrapping at 2^32 like GetTickCount.
uint32_t GetTickCount();
uint64_t GetTickCount64();
// The 55 ms timer tick of the original platform (18.2 ticks per second).
uint32_t TickCount55();
constexpr uint32_t kMsPerTick = 55;

// Tests: a manual tick counter. While one is set, GetTickCount and TickCount55 (the
// timers of ports, lines and sessions) read it instead of the monotonic clock;
// // GetTickCount64 (waits on processes, sockets and directories) keeps running. The
// manual counter moves only by AdvanceManualTicks, so time-outs of lines and
// sessions expire when a test says so. nullopt restores the monotonic clock.
void SetManualTicks(std::optional<uint64_t> ms);
void AdvanceManualTicks(uint64_t ms);
bool ManualTicksSet();

// Sets a manual tick counter for a scope (starting at Start ms) and restores the
// monotonic clock after it.
class ManualTickClock {
 public:
  explicit ManualTickClock(uint64_t start = 1000) { SetManualTicks(start); }
  ~ManualTickClock() { SetManualTicks(std::nullopt); }
  ManualTickClock(const ManualTickClock&) = delete;
  ManualTickClock& operator=(const ManualTickClock&) = delete;
  void Advance(uint64_t ms) { AdvanceManualTicks(ms); }
};

// Sleeps the calling thread.
void SleepMs(uint32_t ms);

}  // namespace plat

/*
 * Measures time against a tick count that the caller or CurrentTicks() supplies. NewTimerAt stores
 * start and expiry; the other At functions compare a later count with them, and take a count below
 * StartTicks as a sign that the counter has wrapped. Start a timer before querying it.
 */
#include "common/aptimer.h"

#include <algorithm>

#include "platform/clock.h"

int32_t CurrentTicks() {
  // Signed view of the counter, truncated toward zero like the original.
  return static_cast<int32_t>(plat::GetTickCount()) / 55;
}

// 1675/92 is about 18.2 ticks a second; 1 second gives 18.
int32_t SecsToTicks(int32_t secs) {
  return static_cast<int32_t>(static_cast<int64_t>(secs) * 1675 / 92);
}

// Adding 9, about half a second, rounds to the nearest: 18 ticks give 27 * 92 / 1675 = 1, where 18
// * 92 / 1675 would be 0.
int32_t TicksToSecs(int32_t ticks) {
  return static_cast<int32_t>((static_cast<int64_t>(ticks) + 9) * 92 / 1675);
}

void NewTimerAt(TTickTimer& t, int32_t ticks, int32_t now) {
  t.StartTicks = now;
  // Wrapping add: a timer started near the top of the range may expire past it.
  t.ExpireTicks = static_cast<int32_t>(static_cast<uint32_t>(now) +
                                       static_cast<uint32_t>(std::min(ticks, kTickWrap)));
}

// The tick equal to ExpireTicks still counts as running. After a wrap, with expiry 39045500, a
// count of -39044900 stands for 39045414: not expired.
bool TimerExpiredAt(const TTickTimer& t, int32_t now) {
  if (now > t.ExpireTicks) return true;
  if (now >= t.StartTicks) return false;
  return static_cast<int64_t>(now) + kTickWrap > t.ExpireTicks;
}

int32_t ElapsedTicksAt(const TTickTimer& t, int32_t now) {
  if (now >= t.StartTicks) return static_cast<int32_t>(static_cast<int64_t>(now) - t.StartTicks);
  return static_cast<int32_t>(static_cast<int64_t>(now) + (kTickWrap - static_cast<int64_t>(t.StartTicks)));
}

int32_t RemainingTicksAt(const TTickTimer& t, int32_t now) {
  int64_t r = now >= t.StartTicks ? static_cast<int64_t>(t.ExpireTicks) - now
                                  : static_cast<int64_t>(t.ExpireTicks) - kTickWrap - now;
  return r < 0 ? 0 : static_cast<int32_t>(r);
}

void NewTimer(TTickTimer& t, int32_t ticks) { NewTimerAt(t, ticks, CurrentTicks()); }
void NewTimerSecs(TTickTimer& t, int32_t secs) { NewTimer(t, SecsToTicks(secs)); }
void ExpireTimerNow(TTickTimer& t) { t.ExpireTicks = CurrentTicks(); }
bool TimerExpired(const TTickTimer& t) { return TimerExpiredAt(t, CurrentTicks()); }
int32_t ElapsedTicks(const TTickTimer& t) { return ElapsedTicksAt(t, CurrentTicks()); }
int32_t ElapsedSecs(const TTickTimer& t) { return TicksToSecs(ElapsedTicks(t)); }
int32_t RemainingTicks(const TTickTimer& t) { return RemainingTicksAt(t, CurrentTicks()); }
int32_t RemainingSecs(const TTickTimer& t) { return TicksToSecs(RemainingTicks(t)); }

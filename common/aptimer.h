// aptimer: timers counted in the 55 ms ticks of the port and transfer layer.
// A tick count is the millisecond counter taken as a signed 32-bit value and
// divided by 55; when the counter passes 2^31 ms the tick count drops by
// kTickWrap, and every test below corrects for one such drop.
#pragma once
#include <cstdint>

struct TTickTimer {
  int32_t StartTicks = 0;
  int32_t ExpireTicks = 0;
};

// 2^32 div 55: how far the tick count drops when the millisecond counter wraps.
constexpr int32_t kTickWrap = 78090314;

// The current tick count.
int32_t CurrentTicks();

int32_t SecsToTicks(int32_t secs);
int32_t TicksToSecs(int32_t ticks);

void NewTimer(TTickTimer& t, int32_t ticks);
void NewTimerSecs(TTickTimer& t, int32_t secs);
void ExpireTimerNow(TTickTimer& t);
bool TimerExpired(const TTickTimer& t);
int32_t ElapsedTicks(const TTickTimer& t);
int32_t ElapsedSecs(const TTickTimer& t);
int32_t RemainingTicks(const TTickTimer& t);
int32_t RemainingSecs(const TTickTimer& t);

// The same, at a given tick count (the forms above pass CurrentTicks()).
void NewTimerAt(TTickTimer& t, int32_t ticks, int32_t now);
bool TimerExpiredAt(const TTickTimer& t, int32_t now);
int32_t ElapsedTicksAt(const TTickTimer& t, int32_t now);
int32_t RemainingTicksAt(const TTickTimer& t, int32_t now);

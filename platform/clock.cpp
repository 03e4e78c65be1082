/*
 * Provides wall-clock time that can be fixed, millisecond timers that can be driven by hand, and a
 * count of how often the wall clock was set. Now tries the in-process fake time, then the
 * environment, then the system clock; UnixNow and LocalNow build on it. GetTickCount and
 * TickCount55 read through TimerMs, which prefers the manual counter, while GetTickCount64
 * bypasses it. State shared between threads is file-level and kept behind a mutex or in an atomic.
 */
#include "platform/clock.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace plat {

namespace {

std::mutex g_fakeMutex;
std::optional<SysTime> g_fake;  // set by SetFakeTime
// Lets Now skip the mutex while no fake time is set; it changes only together with g_fake, under
// g_fakeMutex.
std::atomic<bool> g_fakeSet{false};

std::optional<SysTime> EnvFakeTime() {
  const char* env = std::getenv("KZ_FAKE_TIME");
  if (env == nullptr || *env == '\0') return std::nullopt;
  return ParseIsoTime(env);
}

}  // namespace

std::optional<SysTime> ParseIsoTime(const char* text) {
  if (text == nullptr) return std::nullopt;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char sep = 0;
  int consumed = 0;
  // The %n is not among the 7 conversions counted; it records where the seconds ended, so that
  // only a Z may follow.
  if (std::sscanf(text, "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &consumed) != 7)
    return std::nullopt;
  if (sep != 'T' && sep != ' ') return std::nullopt;
  bool utc = false;
  const char* rest = text + consumed;
  if (*rest == 'Z' || *rest == 'z') {
    utc = true;
    ++rest;
  }
  if (*rest != '\0') return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Minus one makes mktime work out from the time zone whether daylight saving applies on that
  // date.
  tm.tm_isdst = -1;
  time_t t = utc ? timegm(&tm) : mktime(&tm);
  // Minus one is the error result but also a real time, 1969-12-31T23:59:59Z, so that date is let
  // through.
  if (t == static_cast<time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

namespace {
std::atomic<uint64_t> g_fakeSteps{0};
std::mutex g_stepMutex;
std::optional<TClockStepWatch> g_stepWatch;
uint64_t g_steps = 0;

// Arms the descriptor so that a step of the clock cancels it.
bool ArmStepFd(int fd) {
  itimerspec far{};
  far.it_value.tv_sec = std::numeric_limits<time_t>::max() / 2;
  return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) == 0;
}

int64_t ClockNs(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

int64_t WallClockOffsetNs() { return ClockNs(CLOCK_REALTIME) - ClockNs(CLOCK_MONOTONIC); }

// The base is taken before the timer is armed, so a step falling between the two still shows in
// the next offset measured.
TClockStepWatch::TClockStepWatch(OffsetFn offset) : offset_(offset), base_(offset()) {
  fd_ = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd_ >= 0 && !ArmStepFd(fd_)) {
    ::close(fd_);
    fd_ = -1;
  }
}

TClockStepWatch::~TClockStepWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool TClockStepWatch::Stepped() {
  if (fd_ < 0) return false;
  uint64_t n = 0;
  // The descriptor does not block: with no step the read fails with EAGAIN, and only ECANCELED
  // means that the clock was set.
  if (::read(fd_, &n, sizeof n) >= 0 || errno != ECANCELED) return false;
  // A step cancels the timer; it is armed again for the next.
  ArmStepFd(fd_);
  return Counts(offset_());
}

// Small moves add up because the base stays put until one counts: offsets of 400, 800 and 1200 ms
// from the base give false, false, true, and 1200 ms becomes the new base.
bool TClockStepWatch::Counts(int64_t offsetNs) {
  const int64_t moved = offsetNs - base_;
  if (moved > -kMinClockStepNs && moved < kMinClockStepNs) return false;
  base_ = offsetNs;
  return true;
}

void SetFakeTime(std::optional<SysTime> t) {
  {
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    g_fake = t;
    g_fakeSet.store(t.has_value());
  }
  // Counted after the new time is stored, so a caller that sees the count change reads the new
  // time from Now.
  g_fakeSteps.fetch_add(1);
}

uint64_t WallClockSteps() {
  std::lock_guard<std::mutex> lock(g_stepMutex);
  if (!g_stepWatch) g_stepWatch.emplace();
  if (g_stepWatch->Stepped()) ++g_steps;
  return g_steps + g_fakeSteps.load();
}

SysTime Now() {
  if (g_fakeSet.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    // Tested again under the lock, since the fake time may have been cleared after the flag was
    // read.
    if (g_fake) return *g_fake;
  }
  if (auto env = EnvFakeTime()) return *env;
  return std::chrono::system_clock::now();
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

std::tm LocalTimeOf(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::tm LocalNow() { return LocalTimeOf(UnixNow()); }

namespace {
// The manual counter; kNoManual while the monotonic clock runs.
constexpr uint64_t kNoManual = ~uint64_t{0};
std::atomic<uint64_t> g_manualTicks{kNoManual};
}  // namespace

void SetManualTicks(std::optional<uint64_t> ms) { g_manualTicks.store(ms ? *ms : kNoManual); }

void AdvanceManualTicks(uint64_t ms) {
  uint64_t cur = g_manualTicks.load();
  // A failed exchange reloads cur, so concurrent advances all add up and a counter switched off
  // meanwhile stays off.
  while (cur != kNoManual && !g_manualTicks.compare_exchange_weak(cur, cur + ms)) {
  }
}

bool ManualTicksSet() { return g_manualTicks.load() != kNoManual; }

uint64_t GetTickCount64() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace {
uint64_t TimerMs() {
  const uint64_t manual = g_manualTicks.load(std::memory_order_relaxed);
  return manual != kNoManual ? manual : GetTickCount64();
}
}  // namespace

uint32_t GetTickCount() { return static_cast<uint32_t>(TimerMs()); }

// Divides the 64-bit count before narrowing it, so the wrap of GetTickCount at 2^32 ms causes no
// jump here; 1000 ms gives tick 18.
uint32_t TickCount55() { return static_cast<uint32_t>(TimerMs() / kMsPerTick); }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace plat

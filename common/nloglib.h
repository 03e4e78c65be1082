// nloglib: status records from the mailer's line threads to their windows.
//
// A record is delivered as a copy through a TStatusSink: the line thread queues
// it and goes on at once, the window takes the copies when it runs. A sender is
// never held up by a slow window; when a window has fallen so far behind that
// its queue is full, the newest record is dropped and counted.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/strlib.h"

constexpr uint32_t kWmStatusMsg = 1024 + 140;  // WM_USER+140

#pragma pack(push, 1)
struct TStatusMsgRec {
  int32_t Kind;           // 0: 1 log line, 4 transfer status, 5 host node status
  int32_t Value;          // 4
  uint8_t ValueFlag;      // 8: 1 when Value is not 0 (kind 1)
  int32_t SecondValue;    // 9
  ShortStr<255> Text;     // 13
  int32_t TextKind;       // 269
  uint32_t Thread;        // 273: the sending thread's id
  uint8_t FreeFlag;       // 277: 0, the receiver gets its own copy
};
#pragma pack(pop)
static_assert(sizeof(TStatusMsgRec) == 278);
static_assert(offsetof(TStatusMsgRec, Value) == 4);
static_assert(offsetof(TStatusMsgRec, ValueFlag) == 8);
static_assert(offsetof(TStatusMsgRec, SecondValue) == 9);
static_assert(offsetof(TStatusMsgRec, Text) == 13);
static_assert(offsetof(TStatusMsgRec, TextKind) == 269);
static_assert(offsetof(TStatusMsgRec, Thread) == 273);
static_assert(offsetof(TStatusMsgRec, FreeFlag) == 277);

// A window's queue of status records. Post never waits for the window.
class TStatusSink {
 public:
  explicit TStatusSink(size_t capacity = 4096);
  ~TStatusSink();
  TStatusSink(const TStatusSink&) = delete;
  TStatusSink& operator=(const TStatusSink&) = delete;

  // Queues a copy; false (and counted) when the queue is full.
  bool Post(const TStatusMsgRec& rec);
  // Moves every queued record into OUT (appended) and returns how many.
  size_t Take(std::vector<TStatusMsgRec>& out);
  // A descriptor that is readable while records are queued (an event loop
  // watches it); Take resets it.
  int Fd() const { return eventFd_; }
  size_t Dropped() const;
  size_t Capacity() const { return capacity_; }

 private:
  mutable std::mutex mutex_;
  std::deque<TStatusMsgRec> queue_;
  size_t capacity_;
  size_t dropped_ = 0;
  int eventFd_ = -1;
};

// A kind-1 record (flag 1 when Value is not 0): true when queued.
bool SendStatusMsg(TStatusSink* Wnd, int32_t Value, int32_t SecondValue, const std::string& Text);
// A kind-5 record with Value as its second value, text kind 0.
bool PostStatusText(TStatusSink* Wnd, int32_t Value, const std::string& Text);
// The same with text kind 1.
bool PostStatusTextFlag(TStatusSink* Wnd, int32_t Value, const std::string& Text);

/*
 * Carries status records from sending threads to a receiver through a bounded queue guarded by a
 * mutex. The send functions fill a record and post it, which stores a copy and then raises an
 * eventfd; the receiver takes the whole queue in one go. A null sink makes the send functions
 * return false.
 */
#include "common/nloglib.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// A capacity of 0 becomes 1, since otherwise each post would be refused.
TStatusSink::TStatusSink(size_t capacity) : capacity_(capacity ? capacity : 1) {
  // Without an eventfd (descriptor limit) the window still takes records on its timer.
  eventFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

TStatusSink::~TStatusSink() {
  if (eventFd_ >= 0) close(eventFd_);
}

bool TStatusSink::Post(const TStatusMsgRec& rec) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(rec);
  }
  // Signalled after the record is queued, so a receiver woken by it finds the record there.
  if (eventFd_ >= 0) {
    uint64_t one = 1;
    // A full counter (EAGAIN) still reads as "records waiting".
    ssize_t n = write(eventFd_, &one, sizeof one);
    (void)n;
  }
  return true;
}

size_t TStatusSink::Take(std::vector<TStatusMsgRec>& out) {
  if (eventFd_ >= 0) {
    uint64_t v;
    // The counter is reset before the queue is emptied. A post in between then causes at most a
    // wake-up that finds nothing; in the reverse order its signal could be wiped while its record
    // stayed queued.
    ssize_t n = read(eventFd_, &v, sizeof v);
    (void)n;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = queue_.size();
  out.insert(out.end(), queue_.begin(), queue_.end());
  queue_.clear();
  return n;
}

size_t TStatusSink::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

namespace {

TStatusMsgRec Make(int32_t kind, int32_t value, uint8_t flag, int32_t second, const std::string& text,
                   int32_t textKind) {
  TStatusMsgRec r;
  // Clears the whole record first, so text bytes left unused do not start out with old stack
  // contents.
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  r.Kind = kind;
  r.Value = value;
  r.ValueFlag = flag;
  r.SecondValue = second;
  r.Text = text;
  r.TextKind = textKind;
  r.Thread = static_cast<uint32_t>(gettid());
  r.FreeFlag = 0;
  return r;
}

}  // namespace

bool SendStatusMsg(TStatusSink* Wnd, int32_t Value, int32_t SecondValue, const std::string& Text) {
  if (!Wnd) return false;
  return Wnd->Post(Make(1, Value, Value != 0 ? 1 : 0, SecondValue, Text, 0));
}

bool PostStatusText(TStatusSink* Wnd, int32_t Value, const std::string& Text) {
  if (!Wnd) return false;
  return Wnd->Post(Make(5, 0, 0, Value, Text, 0));
}

bool PostStatusTextFlag(TStatusSink* Wnd, int32_t Value, const std::string& Text) {
  if (!Wnd) return false;
  return Wnd->Post(Make(5, 0, 0, Value, Text, 1));
}

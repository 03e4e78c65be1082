// Test helper: a scripted modem or remote on the DCE end of an in-memory port
// pair. It answers CR-ended command lines through a responder, and answers byte
// patterns anywhere in the stream with scripted bytes (a remote that speaks when
// spoken to), optionally dropping carrier once it has answered.
#pragma once
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mailer/apmem.h"
#include "mailer/apport.h"

class FakeDce {
 public:
  // respond gets each command line (without CR) and answers what to send back.
  using Responder = std::function<std::string(const std::string& line)>;
  FakeDce(std::shared_ptr<TMemPortPair> pair, Responder respond)
      : pair_(std::move(pair)), respond_(std::move(respond)), thread_([this] { Run(); }) {}
  // One scripted step: when Pattern has arrived (bytes, anywhere in the stream,
  // after the previous step matched), Reply is sent; with DropCarrier the
  // carrier then goes down. Steps are taken in order, each once.
  struct Step {
    std::string Pattern;
    std::string Reply;
    bool DropCarrier = false;
  };
  void Script(std::vector<Step> steps) {
    std::lock_guard<std::mutex> g(lock_);
    script_.insert(script_.end(), steps.begin(), steps.end());
  }
  // Steps not yet matched.
  size_t StepsLeft() {
    std::lock_guard<std::mutex> g(lock_);
    return script_.size() - next_;
  }
  // Raises carrier (with CTS and DSR) or drops it now.
  void Carrier(bool on) { pair_->SetDceLines(on ? (msCTS | msDSR | msDCD) : (msCTS | msDSR)); }
  // Sends bytes now, unasked.
  void Send(const std::string& bytes) { pair_->DceWrite(bytes.data(), bytes.size()); }
  ~FakeDce() {
    stop_ = true;
    thread_.join();
  }
  std::string Received() {
    std::lock_guard<std::mutex> g(lock_);
    return received_;
  }
  // Milliseconds since start at which each byte arrived.
  std::vector<int64_t> Times() {
    std::lock_guard<std::mutex> g(lock_);
    return times_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  // Nothing the port layer wrote waits for this end, and nothing is being
  // answered now: whatever this end had to say is on the line.
  bool Idle() const { return !busy_ && pair_->DceInWaiting() == 0; }

 private:
  void Run() {
    const auto start = std::chrono::steady_clock::now();
    std::string line;
    while (!stop_) {
      pollfd p{pair_->DceEventFd(), POLLIN, 0};
      ::poll(&p, 1, 10);
      busy_ = true;
      pair_->DceDrainEvents();
      uint8_t buf[256];
      size_t n;
      while ((n = pair_->DceRead(buf, sizeof buf)) > 0) {
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        for (size_t i = 0; i < n; ++i) {
          {
            std::lock_guard<std::mutex> g(lock_);
            received_.push_back(static_cast<char>(buf[i]));
            times_.push_back(ms);
          }
          RunScript();
          if (buf[i] == '\r') {
            {
              std::lock_guard<std::mutex> g(lock_);
              lines_.push_back(line);
            }
            std::string reply = respond_ ? respond_(line) : std::string();
            if (!reply.empty()) pair_->DceWrite(reply.data(), reply.size());
            line.clear();
          } else {
            line.push_back(static_cast<char>(buf[i]));
          }
        }
      }
      busy_ = false;
    }
  }
  // Matches the next step against what arrived since the last match.
  void RunScript() {
    Step step;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (next_ >= script_.size()) return;
      const Step& s = script_[next_];
      if (s.Pattern.empty() || received_.size() < scriptFrom_ + s.Pattern.size()) return;
      if (received_.compare(received_.size() - s.Pattern.size(), s.Pattern.size(), s.Pattern) != 0) return;
      step = s;
      ++next_;
      scriptFrom_ = received_.size();
    }
    if (!step.Reply.empty()) pair_->DceWrite(step.Reply.data(), step.Reply.size());
    if (step.DropCarrier) Carrier(false);
  }
  std::shared_ptr<TMemPortPair> pair_;
  Responder respond_;
  std::vector<Step> script_;
  size_t next_ = 0;
  size_t scriptFrom_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> busy_{false};
  std::mutex lock_;
  std::string received_;
  std::vector<int64_t> times_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

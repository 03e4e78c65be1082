// Test helper: a scripted modem on the DCE end of an in-memory port pair.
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

class FakeDce {
 public:
  // respond gets each command line (without CR) and answers what to send back.
  using Responder = std::function<std::string(const std::string& line)>;
  FakeDce(std::shared_ptr<TMemPortPair> pair, Responder respond)
      : pair_(std::move(pair)), respond_(std::move(respond)), thread_([this] { Run(); }) {}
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

 private:
  void Run() {
    const auto start = std::chrono::steady_clock::now();
    std::string line;
    while (!stop_) {
      pollfd p{pair_->DceEventFd(), POLLIN, 0};
      ::poll(&p, 1, 10);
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
    }
  }
  std::shared_ptr<TMemPortPair> pair_;
  Responder respond_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::string received_;
  std::vector<int64_t> times_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

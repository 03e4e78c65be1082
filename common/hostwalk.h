// hostwalk: the messages of a host conference after a given one, read many
// in one host call (headers, and texts where asked for) where the host has
// the batch call, one call a message where it has not. The echo scanner, the
// reader's message list and its long walks (search, marking) use it.
#pragma once
#include <cstdint>
#include <vector>

#include "hostclient/qorecords.h"

class THostMsgWalk {
 public:
  // Walks conference CONF from the message after id AFTER; with texts the
  // batch calls carry each message's text.
  void Start(int32_t conf, int32_t after, bool withTexts);
  // The next message's header: false at the end of the conference (the last
  // error 0x20000014) or when the host failed (its status in the last error).
  bool Next(TMsgHeader& h);
  // The text of the message Next gave last, when its batch carried it;
  // null otherwise (read it with GetText).
  const char* Text(uint32_t& len) const;
  // False once the host answered that it does not have the batch call.
  bool Batches() const { return batches_; }
  // Host calls made (tests and benchmarks).
  uint64_t Calls() const { return calls_; }

 private:
  int32_t conf_ = 0, after_ = 0;
  bool withTexts_ = false, ended_ = false, batches_ = true;
  std::vector<TMsgHeader> headers_;
  std::vector<uint32_t> lengths_;
  std::vector<size_t> offsets_;
  std::vector<char> texts_;
  int32_t count_ = 0, pos_ = 0;
  bool haveText_ = false;
  uint32_t textLen_ = 0;
  size_t textAt_ = 0;
  uint64_t calls_ = 0;
};

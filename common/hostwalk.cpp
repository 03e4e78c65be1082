/*
 * Hands out message headers one by one from a buffer that GetMessages refills, and changes to
 * GetNextMessage for good once the batch call answers a negative value. Start must come before
 * Next; after_ holds the last id given, from which either call goes on.
 */
#include "common/hostwalk.h"

#include "hostclient/proctable.h"
#include "hostclient/qosrvdata.h"
#include "platform/lasterror.h"

namespace {

constexpr uint32_t kStNoMoreMessages = 0x20000014;

}  // namespace

void THostMsgWalk::Start(int32_t conf, int32_t after, bool withTexts) {
  conf_ = conf;
  after_ = after;
  withTexts_ = withTexts;
  // batches_ is left alone, so a walk started again does not ask a host without the batch call a
  // second time.
  ended_ = haveText_ = false;
  count_ = pos_ = 0;
  if (headers_.empty()) {
    headers_.resize(qoproc::kGetBatchMessages);
    lengths_.resize(qoproc::kGetBatchMessages);
    offsets_.resize(qoproc::kGetBatchMessages);
  }
  // Room for a batch's texts beside its headers.
  const size_t textRoom = qoproc::kGetBatchBytes - qoproc::kGetBatchMessages * (sizeof(TMsgHeader) + 4);
  if (withTexts && texts_.size() < textRoom) texts_.resize(textRoom);
}

bool THostMsgWalk::Next(TMsgHeader& h) {
  haveText_ = false;
  if (pos_ == count_ && !ended_ && batches_) {
    int32_t n = 0;
    ++calls_;
    const int32_t r = GetMessages(conf_, after_, int32_t(qoproc::kGetBatchMessages), withTexts_ ? 1 : 0,
                                  headers_.data(), withTexts_ ? texts_.data() : nullptr,
                                  withTexts_ ? uint32_t(texts_.size()) : 0, lengths_.data(), &n);
    // A failed call leaves the position as it was, so another Next asks again from the same
    // message.
    if (r == 0) return false;
    if (r < 0) {
      batches_ = false;
    } else {
      count_ = n;
      pos_ = 0;
      size_t at = 0;
      for (int32_t i = 0; i < n; ++i) {
        offsets_[size_t(i)] = at;
        // The texts lie end to end, so offsets are running sums; a text that was not sent takes no
        // room.
        if (lengths_[size_t(i)] != qoproc::kTextNotSent) at += lengths_[size_t(i)];
      }
      if (n == 0) ended_ = true;
    }
  }
  if (pos_ < count_) {
    const size_t i = size_t(pos_++);
    h = headers_[i];
    after_ = h.MessageId;
    if (withTexts_ && lengths_[i] != qoproc::kTextNotSent) {
      haveText_ = true;
      textLen_ = lengths_[i];
      textAt_ = offsets_[i];
    }
    return true;
  }
  if (ended_ || batches_) {
    plat::SetLastError(kStNoMoreMessages);
    return false;
  }
  // A host without the batch call: one call a message.
  TMsgHeader x{};
  x.Conference = conf_;
  x.Key = after_;
  ++calls_;
  if (!GetNextMessage(&x)) return false;
  h = x;
  after_ = h.MessageId;
  return true;
}

const char* THostMsgWalk::Text(uint32_t& len) const {
  if (!haveText_) return nullptr;
  len = textLen_;
  // Points into the batch buffer, which a later Next may overwrite.
  return texts_.data() + textAt_;
}

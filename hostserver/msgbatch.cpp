#include "hostserver/msgbatch.h"

#include <cstring>
#include <string>

namespace qohost {

using qoproc::HandlerResult;
using qoproc::ServerCall;

namespace {

HandlerResult St(uint32_t status) { return {status, 0}; }

// One entry of a GetMessages answer: the header, the text's length, the text.
constexpr size_t kEntryHead = sizeof(TMsgHeader) + 4;

}  // namespace

void RegisterMessageBatches(MsgBase& m, const std::function<void(uint16_t, DataFamilies::Fn)>& add) {
  add(203, [&m](const DataCaller& d, ServerCall& c) {
    const int32_t conf = c.args[0].i, flags = c.args[2].i, max = c.args[3].i;
    auto& out = c.args[4];
    out.filled = 0;
    c.args[5].i = 0;
    if (max < 1 || uint32_t(max) > qoproc::kGetBatchMessages) return St(qoproc::kErrorInvalidParameter);
    const bool withTexts = (flags & qoproc::kGetWithTexts) != 0;
    // The texts take what the batch leaves beside the heads of max entries.
    const size_t heads = size_t(max) * kEntryHead;
    const size_t textRoom = out.capacity > heads ? out.capacity - heads : 0;
    size_t at = 0, textBytes = 0;
    int32_t after = c.args[1].i;
    std::string text;
    for (int32_t n = 0; n < max; ++n) {
      TMsgHeader h{};
      const uint32_t st = m.Next(conf, after, d.rights, h);
      // The end of the conference ends the batch; a failure is answered as
      // such only when nothing came before it (the caller asks again there).
      if (st == kStRecordNotFound) break;
      if (st != 0) {
        if (n == 0) return St(st);
        break;
      }
      if (out.capacity - at < kEntryHead) break;
      uint32_t len = qoproc::kTextNotSent;
      if (withTexts) {
        const uint32_t tst = m.Text(conf, h.MessageId, d.rights, text);
        if (tst != 0) {
          if (n == 0) return St(tst);
          break;
        }
        if (!text.empty() && text.back() == 26) text.pop_back();  // Ctrl-Z marks the end
        if (textRoom - textBytes >= text.size()) {
          len = uint32_t(text.size());
          textBytes += len;
        } else if (n > 0) {
          break;  // the next batch begins with it
        }
      }
      std::memcpy(out.data.data() + at, &h, sizeof h);
      std::memcpy(out.data.data() + at + sizeof h, &len, 4);
      at += kEntryHead;
      if (len != qoproc::kTextNotSent && len > 0) {
        std::memcpy(out.data.data() + at, text.data(), len);
        at += len;
      }
      after = h.MessageId;
    }
    out.filled = uint32_t(at);
    c.args[5].i = int32_t(at);
    return St(0);
  });
  add(204, [&m](const DataCaller& d, ServerCall& c) {
    const int32_t conf = c.args[0].i, n = c.args[1].i;
    auto& statuses = c.args[3];
    for (int32_t k = 0; k < n; ++k) {
      int32_t id = 0;
      std::memcpy(&id, c.args[2].data.data() + size_t(k) * 4, 4);
      TMsgHeader h{};
      // Refusals are the message base's to log.
      const uint32_t st = m.MarkSent(conf, id, d.rights, h);
      std::memcpy(statuses.data.data() + size_t(k) * 4, &st, 4);
    }
    statuses.filled = uint32_t(n);
    return St(0);
  });
}

}  // namespace qohost

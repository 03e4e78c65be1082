/*
 * Reads single bytes from a line's port and sends blocks to it, with log output and abort and
 * carrier checks. Taking and peeking share one polling loop.
 */
#include "mailer/sessline.h"

#include <algorithm>

#include "common/aptimer.h"
#include "mailer/apcom.h"

void TSessionLine::Status(const std::string& text, int32_t colour) {
  if (Sink != nullptr) Sink->Status(text, colour);
}

void TSessionLine::Error(const std::string& text) {
  if (Sink != nullptr) Sink->Error(text);
}

bool TSessionLine::Aborted() const {
  return AbortRequest.load() || (Port != nullptr && Port->AbortRequest.load() != 0);
}

bool TSessionLine::Carrier() const { return Port != nullptr && PortCarrier(Port); }

namespace {

// Waits in short steps so that a dropped carrier or an abort ends the wait early.
int WaitByte(TSessionLine& line, int32_t ticks, bool take) {
  TPortRec* p = line.Port;
  if (p == nullptr) return kReadNoCarrier;
  TTickTimer t;
  NewTimer(t, ticks);
  for (;;) {
    // Looked at before abort and carrier, so bytes that came in before the carrier dropped are
    // still handed out.
    if (PortDriverTable.DrvByteWaiting(p)) {
      uint8_t c = 0;
      if (take) {
        PortDriverTable.DrvTakeByte(p, c);
      } else {
        PortDriverTable.DrvLookByte(p, c);
      }
      // The byte is 0 to 255, so it never collides with the negative answers.
      if (p->Status == 0) return c;
      p->Status = 0;
    }
    if (line.Aborted()) return kReadAborted;
    if (!line.Carrier()) return kReadNoCarrier;
    if (TimerExpired(t)) return kReadTimeout;
  }
}

}  // namespace

int SessReadByte(TSessionLine& line, int32_t ticks) { return WaitByte(line, ticks, true); }

int SessPeekByte(TSessionLine& line, int32_t ticks) { return WaitByte(line, ticks, false); }

bool SessSend(TSessionLine& line, std::string_view bytes, int32_t ticks) {
  TPortRec* p = line.Port;
  if (p == nullptr) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // The count is 16 bits wide: 10000 bytes go as 4096, 4096 and 1808 if each write is complete,
    // with ticks applying to each write anew.
    const uint16_t chunk = static_cast<uint16_t>(std::min<size_t>(bytes.size() - done, 4096));
    uint16_t written = 0;
    PortWriteBlock(p, bytes.data() + done, chunk, ticks, written);
    if (p->Status != 0) return false;
    done += written;
    // A write that takes nothing without an error would otherwise repeat forever.
    if (written == 0) return false;
  }
  return true;
}

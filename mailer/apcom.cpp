/*
 * Moves bytes and control signals between callers and a port through the driver table, and finds a
 * string in a stream one byte at a time. The calls that read, write or wait for a string return no
 * result; their outcome stays in the port's Status, which the next such call usually clears, so it
 * has to be looked at in between. Block and string versions are built on the single-byte ones,
 * whose waits share one loop that ends on success, time-out or abort. A null port is accepted by
 * the reading and writing calls and does nothing.
 */
#include "mailer/apcom.h"

#include <cctype>

#include "common/aptimer.h"
#include "platform/clock.h"

// ---- matcher ---------------------------------------------------------------

TMatchPattern::TMatchPattern(const std::string& pattern, bool ignoreCase)
    : pattern_(pattern), ignoreCase_(ignoreCase) {
  // The pattern is folded once here and each input byte in Next, so both sides compare in upper
  // case.
  if (ignoreCase_)
    for (auto& ch : pattern_) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // fail_[i]: length of the longest proper border of the first i+1 characters.
  fail_.assign(pattern_.size(), 0);
  size_t k = 0;
  // Standard prefix table of the Knuth-Morris-Pratt search: "abab" gives 0, 0, 1, 2. Starting at 1
  // keeps the whole string from counting as its own border.
  for (size_t i = 1; i < pattern_.size(); ++i) {
    while (k > 0 && pattern_[i] != pattern_[k]) k = fail_[k - 1];
    if (pattern_[i] == pattern_[k]) ++k;
    fail_[i] = static_cast<uint16_t>(k);
  }
}

uint8_t TMatchPattern::Fold(uint8_t c) const {
  return ignoreCase_ ? static_cast<uint8_t>(std::toupper(c)) : c;
}

// Returns true on the byte that completes the pattern. On a mismatch the table shortens the
// matched prefix instead of rereading input: with "aab" and the input "aaab", the third 'a' drops
// the index from 2 to 1 and then raises it to 2 again, so the 'b' completes the match.
bool TMatchPattern::Next(uint8_t c) {
  if (pattern_.empty()) return false;
  const char ch = static_cast<char>(Fold(c));
  while (index_ > 0 && pattern_[index_] != ch) index_ = fail_[index_ - 1];
  if (pattern_[index_] == ch) ++index_;
  if (index_ == pattern_.size()) {
    // Starting over from nothing means overlapping matches are not reported: "aa" is found once in
    // "aaa". It also keeps index_ inside the pattern for the next call.
    index_ = 0;
    return true;
  }
  return false;
}

// Keeps the search state in the caller's index alone, so a matcher is built anew for each byte. An
// index outside the pattern counts as 0.
bool MatchNextChar(int& index, uint8_t c, const std::string& s, bool ignoreCase) {
  if (s.empty()) {
    index = 0;
    return false;
  }
  TMatchPattern m(s, ignoreCase);
  // Replay the matched prefix to restore the state; patterns are short.
  int start = index < 0 ? 0 : (static_cast<size_t>(index) >= s.size() ? 0 : index);
  // Feeding the first start characters of s leaves the matcher at exactly start; it cannot
  // complete, because start is below the pattern's length.
  for (int i = 0; i < start; ++i) m.Next(static_cast<uint8_t>(s[static_cast<size_t>(i)]));
  bool done = m.Next(c);
  index = static_cast<int>(m.Index());
  return done;
}

// ---- helpers ---------------------------------------------------------------

namespace {

void Clear(TPortRec* p) { p->Status = 0; }

uint16_t Raise(TPortRec* p, uint16_t status) { return PortDriverTable.DrvRaise(p, status); }

bool Aborted(TPortRec* p) { return p->AbortTest != nullptr && p->AbortTest(p); }

// Waits until cond() holds; false (with 12923 or 12926 raised) when it did not.
template <class Cond>
bool WaitFor(TPortRec* p, int32_t ticks, Cond cond) {
  TTickTimer t;
  NewTimer(t, ticks);
  for (;;) {
    // Tested before the timer and the abort test, so a condition that already holds succeeds even
    // with 0 ticks.
    if (cond()) return true;
    if (TimerExpired(t)) {
      Raise(p, kClassPort + ecTimeout);
      return false;
    }
    if (Aborted(p)) {
      Raise(p, kClassPort + ecUserAbort);
      return false;
    }
  }
}

bool Failed(TPortRec* p) { return p->Status != 0; }

}  // namespace

// ---- reading ---------------------------------------------------------------

void PortReadChar(TPortRec* p, uint8_t& c, int32_t ticks) {
  // Stays 255 when nothing could be read. As 255 is also a valid byte, only Status tells the two
  // apart.
  c = 255;
  if (p == nullptr) return;
  Clear(p);
  if (PortDriverTable.DrvByteWaiting(p) ||
      WaitFor(p, ticks, [p] { return PortDriverTable.DrvByteWaiting(p); })) {
    if (p->Status == 0) PortDriverTable.DrvTakeByte(p, c);
  }
}

void PortReadString(TPortRec* p, std::string& s, uint8_t capacity, uint8_t maxLen, const TCharSet& delims,
                    int32_t ticksPerChar) {
  s.clear();
  if (p == nullptr) return;
  Clear(p);
  // With neither a delimiter nor a length, nothing but a failure or a full string would end the
  // read.
  if (delims.none() && maxLen == 0) {
    Raise(p, kClassPort + ecBadArgument);
    return;
  }
  const size_t limit = std::min<size_t>(capacity == 0 ? 255 : capacity, 255);
  for (;;) {
    uint8_t c;
    PortReadChar(p, c, ticksPerChar);
    if (Failed(p)) return;  // a time-out keeps what was read
    // Checked after the read, so the byte that does not fit has already left the line. With
    // capacity 4 and maxLen 0, the fifth byte raises the overrun, even if it is a delimiter.
    if (s.size() >= limit) {
      Raise(p, kClassPort + ecStringOverrun);
      return;
    }
    const bool delim = delims.test(c);
    // A delimiter is taken from the line either way; the option only decides whether the caller
    // sees it.
    if (!delim || (p->Options & ptKeepDelimiter)) s.push_back(static_cast<char>(c));
    if (delim) return;
    if (maxLen != 0 && s.size() >= maxLen) return;
  }
}

void PortReadBlock(TPortRec* p, uint8_t* buf, uint16_t maxLen, int32_t ticksPerChar, const TCharSet& delims,
                   uint16_t& count) {
  count = 0;
  if (p == nullptr) return;
  Clear(p);
  if (delims.none() && maxLen == 0) {
    Raise(p, kClassPort + ecBadArgument);
    return;
  }
  for (;;) {
    uint8_t c;
    PortReadChar(p, c, ticksPerChar);
    // On a time-out or abort, count and buf keep what arrived before it.
    if (Failed(p)) return;
    const bool delim = delims.test(c);
    if (!delim || (p->Options & ptKeepDelimiter)) buf[count++] = c;
    if (delim) return;
    if (maxLen != 0 && count >= maxLen) return;
  }
}

void PortDiscardInput(TPortRec* p) {
  if (p == nullptr) return;
  Clear(p);
  uint8_t c;
  while (PortDriverTable.DrvByteWaiting(p)) {
    PortDriverTable.DrvTakeByte(p, c);
    if (Failed(p)) return;
  }
}

// ---- writing ---------------------------------------------------------------

void PortWriteChar(TPortRec* p, uint8_t c, int32_t ticks) {
  if (p == nullptr) return;
  Clear(p);
  if (!PortDriverTable.DrvRoomToSend(p)) {
    if (Failed(p)) return;
    bool room = WaitFor(p, ticks, [p] {
      // A driver failure also ends the wait, so its status is not replaced by a time-out; the
      // check after the wait then stops the send.
      if (PortDriverTable.DrvRoomToSend(p) || Failed(p)) return true;
      plat::SleepMs(5);  // the device is draining at line speed; do not spin
      return false;
    });
    if (!room || Failed(p)) return;
  }
  PortDriverTable.DrvSendByte(p, c);
}

void PortPutString(TPortRec* p, const std::string& s) {
  if (p == nullptr) return;
  Clear(p);
  // All or nothing: without enough room no byte is sent. The room is a 16-bit number, so a string
  // above 65535 bytes needs ptNoRoomCheck.
  if (!(p->Options & ptNoRoomCheck) && PortOutRoom(p) < s.size()) {
    Raise(p, kClassPort + ecBufferIsFull);
    return;
  }
  Clear(p);
  for (unsigned char c : s) {
    PortDriverTable.DrvSendByte(p, c);
    if (Failed(p)) return;
  }
}

void PortWriteString(TPortRec* p, const std::string& s, int32_t ticks) {
  if (p == nullptr) return;
  for (unsigned char c : s) {
    // The ticks apply to each byte, so the whole string may take up to its length times that. An
    // empty string leaves Status as it was.
    PortWriteChar(p, c, ticks);
    if (Failed(p)) return;
  }
}

void PortSendBlock(TPortRec* p, const void* buf, uint16_t len, uint16_t& written) {
  written = 0;
  if (p == nullptr) return;
  Clear(p);
  if (len == 0) {
    Raise(p, kClassPort + ecBadArgument);
    return;
  }
  if (!(p->Options & ptNoRoomCheck) && PortOutRoom(p) < len) {
    Raise(p, kClassPort + ecBufferIsFull);
    return;
  }
  Clear(p);
  // The driver's block write traces every byte it moves.
  PortDriverTable.DrvSendBlock(p, buf, len, written);
}

void PortWriteBlock(TPortRec* p, const void* buf, uint16_t len, int32_t ticks, uint16_t& written) {
  written = 0;
  if (p == nullptr) return;
  const auto* b = static_cast<const uint8_t*>(buf);
  for (uint16_t i = 0; i < len; ++i) {
    PortWriteChar(p, b[i], ticks);
    if (Failed(p)) return;
    // Counted only after the byte went without a failure, so on an early return written is the
    // number of bytes that succeeded.
    ++written;
  }
}

// ---- levels and lines ------------------------------------------------------

void PortPurgeInput(TPortRec* p) {
  if (p == nullptr) return;
  Clear(p);
  PortDriverTable.DrvPurge(p, true, false);
}

void PortPurgeOutput(TPortRec* p) {
  if (p == nullptr) return;
  Clear(p);
  PortDriverTable.DrvPurge(p, false, true);
}

namespace {
struct Levels {
  uint16_t inFree = 0, outFree = 0, inUsed = 0, outUsed = 0;
};
// Asks the driver for all four levels at once; each query below returns one of them. It clears
// Status first, so reading a level loses an earlier outcome. A null port yields zeros.
Levels QueueLevels(TPortRec* p) {
  Levels l;
  if (p == nullptr) return l;
  Clear(p);
  PortDriverTable.DrvQueueLevels(p, l.inFree, l.outFree, l.inUsed, l.outUsed);
  return l;
}
}  // namespace

uint16_t PortInWaiting(TPortRec* p) { return QueueLevels(p).inUsed; }
uint16_t PortOutWaiting(TPortRec* p) { return QueueLevels(p).outUsed; }
uint16_t PortInRoom(TPortRec* p) { return QueueLevels(p).inFree; }
uint16_t PortOutRoom(TPortRec* p) { return QueueLevels(p).outFree; }

uint16_t PortWaitOutput(TPortRec* p, int32_t /*ticks*/) {
  // Writes complete before they return: there is no queue of our own to wait for.
  if (p != nullptr) Clear(p);
  return 0;
}

void PortFlowOn(TPortRec* p, uint16_t fullLevel, uint16_t resumeLevel, uint16_t flowOptions) {
  if (p == nullptr) return;
  Clear(p);
  PortDriverTable.DrvHardFlow(p, true, fullLevel, resumeLevel, flowOptions);
}

void PortRTS(TPortRec* p, bool on) {
  if (p == nullptr) return;
  Clear(p);
  bool dtr, rts;
  // The driver sets both lines in one call, so DTR is read first and written back unchanged.
  PortDriverTable.DrvReadControls(p, dtr, rts);
  PortDriverTable.DrvWriteControls(p, dtr, on);
}

uint8_t PortModemBits(TPortRec* p, uint8_t mask) {
  if (p == nullptr) return 0;
  Clear(p);
  uint8_t bits = PortDriverTable.DrvModemBits(p);
  // The mask limits only what is stored in ModemStatus; the caller gets all the bits.
  p->ModemStatus = static_cast<uint8_t>(bits & mask);
  return bits;
}

bool PortCTS(TPortRec* p) { return (PortModemBits(p, 0xFF) & msCTS) != 0; }
bool PortDSR(TPortRec* p) { return (PortModemBits(p, 0xFF) & msDSR) != 0; }
bool PortCarrier(TPortRec* p) { return (PortModemBits(p, 0xFF) & msDCD) != 0; }

bool PortLineBit(TPortRec* p) {
  if (p == nullptr) return false;
  Clear(p);
  return (PortDriverTable.DrvLineBits(p) & lsTxEmpty) != 0;
}

void PortWaitString(TPortRec* p, const std::string& s, int32_t ticks) {
  if (p == nullptr) return;
  Clear(p);
  TMatchPattern m(s, (p->Options & ptIgnoreCase) != 0);
  bool seen = false;
  // Takes waiting bytes until the string is complete, and leaves those after it on the line for
  // the next read. Returning true on a failure ends the wait with the driver's status intact.
  auto drain = [&]() -> bool {
    while (!seen && PortDriverTable.DrvByteWaiting(p)) {
      uint8_t c = 0;
      PortDriverTable.DrvTakeByte(p, c);
      if (Failed(p)) return true;
      if (p->CharHook != nullptr) p->CharHook(p, c, p->CharHookData);
      if (m.Next(c)) seen = true;
    }
    return seen;
  };
  if (drain()) return;
  WaitFor(p, ticks, drain);
}

void PortSetAbortTest(TPortRec* p, TAbortTestFunc f) {
  // A null function restores the default test rather than turning the abort check off.
  if (p != nullptr) p->AbortTest = f == nullptr ? portdrv::DefaultAbortTest : f;
}

uint16_t PortStatusOf(TPortRec* p) { return p == nullptr ? 0 : p->Status; }
void PortStatusSet(TPortRec* p, uint16_t status) {
  if (p != nullptr) p->Status = status;
}
uint8_t PortShareMode(TPortRec* p) { return p == nullptr ? 0 : p->FileShareMode; }

void SetPortTimeouts(TPortRec* p) {
  if (p == nullptr) return;
  Clear(p);
  if (!p->Device->ApplyTimeouts()) Raise(p, kClassPort + ecSerialApiFailed);
}

bool PortIdleWaitInput(TPortRec* p, int32_t ms) {
  if (p == nullptr || !p->Device) return false;
  // Bytes already counted in the port are no longer the device's to report, so waiting on the
  // device first could sleep while data is at hand.
  if (p->InCount > 0) return true;
  if (ms < 0) return false;
  return p->Device->WaitReadable(ms) > 0;
}

bool PortIdleWaitRoom(TPortRec* p, int32_t ms) {
  if (p == nullptr || !p->Device) return false;
  if (ms < 0) return false;
  return p->Device->WaitWritable(ms) > 0;
}

int PortDescriptor(TPortRec* p) { return p == nullptr || !p->Device ? -1 : p->Device->Descriptor(); }

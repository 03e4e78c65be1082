/*
 * Wraps the port driver for the code that runs a line: opening with flow control, hanging up,
 * draining, waiting for text and sending files. Functions that take an existing port accept null
 * and then do nothing or report failure. Failures show in port->Status, which the loops check
 * after a transfer. WaitForPortString sleeps in PortAwaitInput between bursts, in short slices so
 * that it notices a lost carrier or an abort.
 */
#include "mailer/comlib.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <vector>

#include "common/aptimer.h"
#include "mailer/apcom.h"
#include "platform/clock.h"

// The low bound is excluded and the high one included: with 0 and 100, a value of 0 gives the
// default and 100 is kept.
int32_t RangeOrDefault(int32_t value, int32_t low, int32_t high, int32_t def) {
  return (value > low && value <= high) ? value : def;
}

uint16_t OpenComPort(TPortRec*& port, const std::string& name, int32_t baud, uint16_t inSize,
                     uint16_t outSize, uint16_t options) {
  port = nullptr;
  try {
    uint16_t st = PortDriverTable.DrvOpen(port, name, static_cast<uint32_t>(baud), 0, 8, 1, inSize, outSize,
                                          ptDefaultOptions + ptBufferedInput);
    if (st != 0) return st;
    // Both levels are drawn from the input size, the buffer the levels guard,
    // so the setting is always in range.
    const auto full = static_cast<uint16_t>(std::lround(inSize * 0.9));
    const auto resume = static_cast<uint16_t>(std::lround(inSize * 0.1));
    PortFlowOn(port, full, resume, options);
    PortDriverTable.DrvWriteControls(port, true, true);
    port->Status = 0;
    return 0;
  } catch (const std::exception&) {
    // An allocation failing inside the driver: report it as the open's failure.
    if (port != nullptr) PortDriverTable.DrvClose(port);
    return ecOpenCrashed;
  }
}

void ClosePort(TPortRec*& port) {
  if (port == nullptr) return;
  PortDriverTable.DrvClose(port);
  // Clearing the caller's pointer makes a second ClosePort harmless.
  port = nullptr;
}

// The port stays open afterwards; releasing it is left to ClosePort.
void PortHangup(TPortRec* port) {
  if (port == nullptr) return;
  PortDriverTable.DrvPulseDTR(port);
  PortDriverTable.DrvBreakOn(port);
  plat::SleepMs(500);
  PortDriverTable.DrvBreakOff(port);
}

void PurgePort(TPortRec* port) {
  if (port == nullptr) return;
  PortPurgeInput(port);
  PortPurgeOutput(port);
}

void WaitOutputDrained(TPortRec* port) {
  if (port == nullptr) return;
  PortWaitOutput(port, SecsToTicks(10));
  TTickTimer t;
  NewTimerSecs(t, 10);
  // The output wait is followed by polling the line bit every 10 ms, under a timer of its own; an
  // error status ends it early.
  while (!PortLineBit(port)) {
    if (port->Status != 0 || TimerExpired(t)) return;
    plat::SleepMs(10);
  }
}

void PortAwaitInput(TPortRec* port, const TTickTimer& timer, int32_t capMs) {
  if (port == nullptr) return;
  // The timer counts 55 ms ticks and expires after its last tick has passed.
  const int64_t left = (static_cast<int64_t>(RemainingTicks(timer)) + 1) * 55;
  // Three ticks left give 220 ms, which a cap of 50 cuts to 50. The lower bound of 1 ms keeps a
  // cap of zero from turning the caller's loop into a spin.
  const int32_t ms = static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(left, capMs)));
  const auto start = std::chrono::steady_clock::now();
  if (PortIdleWaitInput(port, ms)) {
    // Readable: unless a byte is really there, the rest of the wait is slept.
    const uint16_t status = port->Status;
    const bool there = PortInWaiting(port) > 0;
    port->Status = status;
    if (there) return;
  }
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // If the port woke after 12 of 50 ms without a byte, the other 38 are slept here.
  if (spent < ms) plat::SleepMs(static_cast<uint32_t>(ms - spent));
}

bool WaitForPortString(TPortRec* port, const std::string& text, int32_t secs, bool needCarrier) {
  bool sawAlso = false;
  return WaitForPortString(port, text, secs, needCarrier, "", sawAlso);
}

bool WaitForPortString(TPortRec* port, const std::string& text, int32_t secs, bool needCarrier,
                       const std::string& also, bool& sawAlso) {
  if (port == nullptr) return false;
  TMatchPattern m(text, true);
  TMatchPattern other(also, true);
  TTickTimer t;
  NewTimerSecs(t, secs);
  // The port's abort flag (a stop or hang-up of the line) ends the wait too.
  auto aborted = [port] { return port->AbortRequest.load() != 0; };
  while (!TimerExpired(t) && !aborted()) {
    if (needCarrier && !PortCarrier(port)) return false;
    bool took = false;
    while (!aborted() && PortDriverTable.DrvByteWaiting(port)) {
      uint8_t c = 0;
      PortDriverTable.DrvTakeByte(port, c);
      if (port->Status != 0) return false;
      // Tested before the main text, so a match of both on the same byte still reports it. sawAlso
      // is only ever set here; the caller must clear it beforehand.
      if (!also.empty() && other.Next(c)) sawAlso = true;
      // Bytes behind the match stay in the port for the next reader, which EmsiCall relies on.
      if (m.Next(c)) return true;
      took = true;
    }
    if (!took) PortAwaitInput(port, t, kWatchSliceMs);
  }
  return false;
}

bool SendFileToPort(TPortRec* port, const std::string& fileName) {
  if (port == nullptr || fileName.empty()) return false;
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The block length is passed as 16 bits, so 65535 is the largest read that fits: a 100000-byte
  // file goes out as 65535 and 34465 bytes.
  std::vector<uint8_t> buf(65535);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // A file longer than one block goes out block after block.
    uint16_t written = 0;
    PortSendBlock(port, buf.data(), static_cast<uint16_t>(n), written);
    // A short write counts as a failure too, and an empty file sends nothing and succeeds.
    if (port->Status != 0 || written != n) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

int32_t ReadCharWait(TPortRec* port, uint16_t secs) {
  if (port == nullptr) return -1;
  // 255 marks "nothing read", which is why a real byte of that value cannot be told apart from a
  // time-out.
  uint8_t c = 255;
  PortReadChar(port, c, SecsToTicks(secs));
  if (port->Status != 0 || c == 255) return -1;
  return c;
}

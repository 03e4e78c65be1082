// Test helper: a scripted ZModem receiver for our sender, written byte by
// byte on the other end of a line (a pty pair), so a test can answer, stop
// or reposition the sender at any point of a file.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "mailer/apcom.h"
#include "mailer/apzmodem.h"

namespace kztest {

// A scripted receiver: it answers the handshake, asks for the data and
// follows the sender's frames.
class ScriptedReceiver {
 public:
  explicit ScriptedReceiver(TPortRec* p) : p_(p) {}
  int Raw() {
    for (;;) {
      uint8_t c;
      PortReadChar(p_, c, 91);
      if (p_->Status != 0) return -1;
      if (c == 0x11 || c == 0x13 || c == 0x91 || c == 0x93) continue;
      return c;
    }
  }
  // An escaped byte, or 0x100 | frame end.
  int Esc() {
    const int c = Raw();
    if (c != ZDLE) return c;
    const int d = Raw();
    if (d == ZCRCE || d == ZCRCG || d == ZCRCQ || d == ZCRCW) return 0x100 | d;
    return d ^ 0x40;
  }
  void Hex(uint8_t type, uint32_t pos) {
    const uint8_t d[4] = {static_cast<uint8_t>(pos), static_cast<uint8_t>(pos >> 8), static_cast<uint8_t>(pos >> 16),
                          static_cast<uint8_t>(pos >> 24)};
    std::vector<uint8_t> v;
    ZBuildHexHeader(v, type, d);
    uint16_t w = 0;
    PortSendBlock(p_, v.data(), static_cast<uint16_t>(v.size()), w);
  }
  // Skips to the bytes "**\x18B" + hex type; false on time-out.
  bool WaitHex(uint8_t type) {
    const std::string want = std::string("**\x18" "B") + "0" + static_cast<char>('0' + type);
    size_t m = 0;
    for (;;) {
      const int c = Raw();
      if (c < 0) return false;
      m = (static_cast<char>(c) == want[m]) ? m + 1 : (c == '*' ? 1 : 0);
      if (m == want.size()) return true;
    }
  }
  // Skips to a CRC-32 binary header of TYPE at POS (data are all 'A', so the
  // signature cannot come from them) and past its CRC; false on time-out.
  bool WaitBin(uint8_t type, uint32_t pos) {
    const uint8_t sig[] = {'*', ZDLE, 'C', type, static_cast<uint8_t>(pos), static_cast<uint8_t>(pos >> 8),
                           static_cast<uint8_t>(pos >> 16), static_cast<uint8_t>(pos >> 24)};
    return SkipTo(sig, sizeof sig) && Skip(4);
  }
  bool WaitData(uint32_t pos) { return WaitBin(ZDATA, pos); }
  // Skips past a CRC-32 binary header of TYPE, whatever its data.
  bool WaitBin(uint8_t type) {
    const uint8_t sig[] = {'*', ZDLE, 'C', type};
    return SkipTo(sig, sizeof sig) && Skip(8);
  }
  // Our ZRINIT: full duplex, overlapped I/O, CRC-32.
  void Zrinit() {
    const uint8_t flags[4] = {0, 0, 0, CANFDX | CANOVIO | CANFC32};
    std::vector<uint8_t> v;
    ZBuildHexHeader(v, ZRINIT, flags);
    uint16_t w = 0;
    PortSendBlock(p_, v.data(), static_cast<uint16_t>(v.size()), w);
  }
  // Eight CANs: the sender stops.
  void Cancel() {
    const uint8_t cans[8] = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18};
    uint16_t w = 0;
    PortSendBlock(p_, cans, 8, w);
  }
  // The length of the next subpacket (its CRC skipped); -1 on failure.
  int Subpacket() {
    int n = 0;
    for (;;) {
      const int c = Esc();
      if (c < 0) return -1;
      if (c & 0x100) break;
      ++n;
    }
    for (int i = 0; i < 4; ++i) Esc();
    return n;
  }

 private:
  bool SkipTo(const uint8_t* sig, size_t len) {
    size_t m = 0;
    while (m < len) {
      const int c = Raw();
      if (c < 0) return false;
      m = (c == sig[m]) ? m + 1 : (c == '*' ? 1 : 0);
    }
    return true;
  }
  bool Skip(int escaped) {
    for (int i = 0; i < escaped; ++i)
      if (Esc() < 0) return false;
    return true;
  }
  TPortRec* p_;
};

// Reads the line on another thread while it lives, so that a sender we
// stopped is never stuck on a full line.
class LineDrain {
 public:
  explicit LineDrain(TPortRec* p)
      : t_([this, p] {
          while (!done_) {
            uint8_t c;
            PortReadChar(p, c, 2);
          }
        }) {}
  ~LineDrain() {
    done_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread t_;
};

}  // namespace kztest

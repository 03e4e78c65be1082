// FTSC6: the WaZOO/YooHoo handshake (FTS-0006): this system's Hello packet,
// the exchange on both sides, the checks on the remote's Hello and the verdict
// that says which transfer follows.
//
// On the line a Hello is 0x1F, the 128 bytes, and the CRC-16/XMODEM of the 128
// bytes high byte first; the receiver answers ACK or '?'.
#pragma once
#include <cstdint>
#include <string>

struct TSessionLine;

// Handshake verdicts (kept by the sessions in RemoteKind).
enum : uint8_t { kWazooFailed = 0, kWazooFts = 2, kWazooZmodem = 3, kWazooDietIfna = 4 };

inline constexpr uint8_t kYooHoo = 0xF1;
inline constexpr uint8_t kTsync = 0xAE;

// " DIETIFNA, FTB, ..." for the capability bits; leading blanks and a final comma removed.
std::string HelloCapsText(uint16_t caps);
// The remote's CompatCodes from its capability word: "ARC XMA FNC" ... " NRQ".
std::string HelloCompatCodes(uint16_t caps);

// Fills HelloOut for the remote (steps of SendHello before the send): AKA
// choice, capabilities, system name, password.
void FillHelloOut(TSessionLine& line, bool calling);
// Takes the remote's Hello from HelloIn into RemoteEmsi and the remote's
// fields and makes the password checks; false when the Hello is refused.
bool AcceptHello(TSessionLine& line, bool calling);

// Sends our Hello until the remote acknowledges it: true on its ACK. A '?',
// or an ENQ followed by a quiet line, asks for it again (at most ten
// copies); an ENQ with the ACK behind it answered something older.
bool SendHello(TSessionLine& line, bool calling);
bool RcvdHello(TSessionLine& line, bool calling);
// The answering side, after the caller's YOOHOO.
uint8_t WazooAnswer(TSessionLine& line);
// The calling side, once the remote answered our YOOHOO with ENQ and that
// ENQ was taken: our Hello goes out at once, then the remote's is received.
uint8_t WazooCall(TSessionLine& line);
// The verdict from the remote's capability word.
uint8_t WazooVerdict(const TSessionLine& line);

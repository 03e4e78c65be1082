// ComLib: opening and closing a line's port with the fixed line settings and
// flow control, hang-up, purge, waiting for output to drain, waiting for a text,
// reading one character and sending a file.
#pragma once
#include <cstdint>
#include <string>

#include "common/aptimer.h"
#include "mailer/apport.h"

// Value when Low < Value <= High, else Default.
int32_t RangeOrDefault(int32_t value, int32_t low, int32_t high, int32_t def);

// Opens the port 8N1 with the layer's default options (0x0077 + 0x1000),
// enables hardware flow control by Options and raises DTR and RTS.
// 0 on success, else the open's status (8900 when the open itself broke down).
uint16_t OpenComPort(TPortRec*& port, const std::string& name, int32_t baud, uint16_t inSize,
                     uint16_t outSize, uint16_t options);
void ClosePort(TPortRec*& port);
// DTR off 500 ms, on, 200 ms; then a 500 ms break.
void PortHangup(TPortRec* port);
void PurgePort(TPortRec* port);
// Returns when everything written has left the device, or after 10 seconds.
void WaitOutputDrained(TPortRec* port);
// Waits up to Secs for Text (case ignored); with NeedCarrier gives up when the
// carrier drops. A raised port abort flag ends the wait with false.
bool WaitForPortString(TPortRec* port, const std::string& text, int32_t secs, bool needCarrier);
// The same; SawAlso is set when the text Also passed by meanwhile (a ring
// while the modem answers a command).
bool WaitForPortString(TPortRec* port, const std::string& text, int32_t secs, bool needCarrier,
                       const std::string& also, bool& sawAlso);
// The idle wait of the loops that read the modem's answer: waits on the port
// until a byte arrives, TIMER runs out or CAPMS pass, whichever comes first.
// It never returns at once while nothing arrived (even when the byte-waiting
// test is set not to wait, or the device reports itself readable without a
// byte, as a hung-up one does), so such a loop does not spin; callers that must
// watch something besides the port (the carrier, the abort flag) pass a small CAPMS.
void PortAwaitInput(TPortRec* port, const TTickTimer& timer, int32_t capMs);
// The longest single wait of such a loop, and of one that also watches the
// carrier or the abort flag (neither wakes a wait on every device).
constexpr int32_t kAwaitSliceMs = 250;
constexpr int32_t kWatchSliceMs = 50;
// Sends a file's contents; false when it cannot be read or a send failed.
bool SendFileToPort(TPortRec* port, const std::string& fileName);
// One byte within Secs, or -1 (time-out, failure, or a received 255).
int32_t ReadCharWait(TPortRec* port, uint16_t secs);

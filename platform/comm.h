// Serial devices under termios: real ports (/dev/ttyS*, /dev/ttyUSB*) and
// pseudo-terminals. Descriptors are non-blocking and close-on-exec; every call
// that fails sets the thread's last error (Windows code) and says so by its result.
//
// Pseudo-terminals have no modem lines: for them "carrier" means "the other end
// is open", and dropping DTR is done by the caller by closing the descriptor.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// Modem status bits as the port layer stores them.
constexpr uint8_t kCommCts = 0x10;
constexpr uint8_t kCommDsr = 0x20;
constexpr uint8_t kCommRing = 0x40;
constexpr uint8_t kCommDcd = 0x80;

// Opens a serial device for reading and writing, raw 8N1, receiver on, modem
// control lines ignored by the kernel (we read carrier ourselves). -1 on failure.
int CommOpen(const std::string& path);
void CommClose(int fd);

// True when the device has modem lines (TIOCMGET works); false for a pty.
bool CommHasModemLines(int fd);

// Line settings. Parity 0 none, 1 odd, 2 even; stopBits 1 or 2.
bool CommSetLine(int fd, uint32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits);
bool CommGetLine(int fd, uint32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits);
// Applies "a read returns at once with what is waiting" (VMIN 0, VTIME 0).
bool CommSetImmediateReads(int fd);

bool CommSetDtr(int fd, bool on);
bool CommSetRts(int fd, bool on);
// Modem status as kComm* bits; for a pty kCommDcd|kCommDsr|kCommCts while the
// other end is open, 0 when it has closed. -1 on failure.
int CommModemBits(int fd);
// The same for a descriptor known to have no modem lines (a pty), with one
// call instead of a failed modem-line query first.
int CommPtyModemBits(int fd);
// RTS/CTS hardware flow control on or off.
bool CommSetHardFlow(int fd, bool rtsCts);

// Waits until the descriptor is readable (or its peer hung up) or writable.
// timeoutMs < 0 waits without limit. 1 ready, 0 timed out, -1 error.
int CommWaitReadable(int fd, int timeoutMs);
int CommWaitWritable(int fd, int timeoutMs);
// True when the other end of a pty has gone (poll reports a hang-up).
bool CommPeerGone(int fd);

// Non-blocking read: bytes read, 0 when nothing waits, -1 on failure.
long CommRead(int fd, void* buf, size_t len);
// Writes all of buf, waiting for room up to timeoutMs in all (< 0: no limit).
// Returns the bytes written; fewer than len means failure or time-out (the last
// error says which: ERROR_TIMEOUT for a time-out).
size_t CommWrite(int fd, const void* buf, size_t len, int timeoutMs);

// Bytes waiting in the input and output queues of the device.
bool CommQueues(int fd, uint32_t& inQueue, uint32_t& outQueue);
// Bytes waiting in the input queue alone: one call where both take two.
bool CommInQueue(int fd, uint32_t& inQueue);
// True when everything written has left the device (transmitter empty).
bool CommTxEmpty(int fd);
bool CommPurge(int fd, bool input, bool output);
bool CommBreak(int fd, bool on);

// Opens a new pseudo-terminal pair: the master descriptor (non-blocking,
// close-on-exec) and the path of its slave. The slave is set raw. -1 on failure.
int CommOpenPty(std::string& slavePath);

}  // namespace plat

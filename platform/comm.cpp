/*
 * Opens, configures, reads and writes serial ports and pseudo-terminals through termios, ioctl and
 * poll. CommOpen puts the device in raw mode; the later setters read the current termios, change
 * their own part and write it back, so line format and flow control can be set independently. The
 * waits and CommWrite share PollOne, and modem status falls back to the state of the other end
 * where a device has no modem lines. No state is kept here between calls beyond the descriptor the
 * caller holds.
 */
#include "platform/comm.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

#include "platform/errors.h"
#include "platform/lasterror.h"

namespace plat {

namespace {

// Reads errno, so it must directly follow the call that failed, with nothing between that could
// overwrite it.
bool Fail() {
  SetLastErrorFromErrno(errno);
  return false;
}

struct BaudMap {
  uint32_t baud;
  speed_t code;
};

constexpr BaudMap kBauds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

// Leaves code unset when the rate is not in the table, so the result must be checked before code
// is used.
bool SpeedCode(uint32_t baud, speed_t& code) {
  for (const auto& b : kBauds)
    if (b.baud == baud) {
      code = b.code;
      return true;
    }
  return false;
}

// Gives 0 for a speed that the table does not hold.
uint32_t SpeedOf(speed_t code) {
  for (const auto& b : kBauds)
    if (b.code == code) return b.baud;
  return 0;
}

int PollOne(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r >= 0) {
      // poll counts a closed descriptor as a ready one, so without this test an invalid handle
      // would be reported as 1.
      if (r > 0 && (p.revents & POLLNVAL)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
      }
      return r > 0 ? 1 : 0;
    }
    if (errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return -1;
    }
  }
}

}  // namespace

int CommOpen(const std::string& path) {
  // O_NOCTTY keeps the device from becoming the process's controlling terminal, and O_NONBLOCK
  // also keeps the open itself from waiting for carrier.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return -1;
  }
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    // Saved first because close may change errno.
    int err = errno;
    ::close(fd);
    SetLastErrorFromErrno(err == ENOTTY ? EINVAL : err);
    return -1;
  }
  ::cfmakeraw(&t);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cflag &= ~HUPCL;  // closing must not hang up on its own: DTR is ours to drive
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    int err = errno;
    ::close(fd);
    SetLastErrorFromErrno(err);
    return -1;
  }
  return fd;
}

void CommClose(int fd) {
  if (fd >= 0) ::close(fd);
}

bool CommHasModemLines(int fd) {
  int bits = 0;
  return ::ioctl(fd, TIOCMGET, &bits) == 0;
}

bool CommSetLine(int fd, uint32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return Fail();
  speed_t code;
  // Checked before anything is applied, so an unsupported rate leaves the device as it was.
  if (!SpeedCode(baud, code)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  ::cfsetispeed(&t, code);
  ::cfsetospeed(&t, code);
  // The CS values share one field rather than being separate bits, so the old size must be cleared
  // before a new one is combined in. Even parity with 7 data bits and 1 stop bit then sets just
  // PARENB and CS7.
  t.c_cflag &= ~(PARENB | PARODD | CSIZE | CSTOPB);
  if (parity == 1) t.c_cflag |= PARENB | PARODD;
  if (parity == 2) t.c_cflag |= PARENB;
  switch (dataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    // Any size other than 5, 6 or 7 is taken as 8.
    default: t.c_cflag |= CS8; break;
  }
  if (stopBits == 2) t.c_cflag |= CSTOPB;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return Fail();
  return true;
}

// Reverses the mapping of CommSetLine, reporting the output speed as the baud rate. The results
// are written only after the settings were read, so a failure leaves them untouched.
bool CommGetLine(int fd, uint32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return Fail();
  baud = SpeedOf(::cfgetospeed(&t));
  parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 1 : 2) : 0;
  switch (t.c_cflag & CSIZE) {
    case CS5: dataBits = 5; break;
    case CS6: dataBits = 6; break;
    case CS7: dataBits = 7; break;
    default: dataBits = 8; break;
  }
  stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
  return true;
}

bool CommSetImmediateReads(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return Fail();
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return Fail();
  return true;
}

static bool ModemLine(int fd, int bit, bool on) {
  // These requests set or clear just the bits given, so changing DTR leaves RTS alone and the
  // other way round.
  if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) return Fail();
  return true;
}

bool CommSetDtr(int fd, bool on) { return ModemLine(fd, TIOCM_DTR, on); }
bool CommSetRts(int fd, bool on) { return ModemLine(fd, TIOCM_RTS, on); }

bool CommPeerGone(int fd) {
  // No events are asked for, since poll reports hang-up, error and invalid descriptor regardless;
  // waiting data therefore does not affect the answer.
  pollfd p{fd, 0, 0};
  int r = ::poll(&p, 1, 0);
  return r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int CommPtyModemBits(int fd) {
  // The other end open stands for carrier and the other lines.
  return CommPeerGone(fd) ? 0 : (kCommDcd | kCommDsr | kCommCts);
}

int CommModemBits(int fd) {
  int bits = 0;
  if (::ioctl(fd, TIOCMGET, &bits) != 0) {
    // A pty (EIO once its other end has gone).
    if (errno == ENOTTY || errno == EINVAL || errno == EIO) return CommPtyModemBits(fd);
    SetLastErrorFromErrno(errno);
    return -1;
  }
  int out = 0;
  // Translates the kernel's bits into the port layer's: CTS and carrier together give 0x10 | 0x80
  // = 0x90.
  if (bits & TIOCM_CTS) out |= kCommCts;
  if (bits & TIOCM_DSR) out |= kCommDsr;
  if (bits & TIOCM_RI) out |= kCommRing;
  if (bits & TIOCM_CD) out |= kCommDcd;
  return out;
}

bool CommSetHardFlow(int fd, bool rtsCts) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return Fail();
  if (rtsCts)
    t.c_cflag |= CRTSCTS;
  else
    t.c_cflag &= ~CRTSCTS;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return Fail();
  return true;
}

int CommWaitReadable(int fd, int timeoutMs) { return PollOne(fd, POLLIN, timeoutMs); }
int CommWaitWritable(int fd, int timeoutMs) { return PollOne(fd, POLLOUT, timeoutMs); }

// A result of 0 does not tell whether the other end is still there; CommPeerGone answers that.
long CommRead(int fd, void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    SetLastErrorFromErrno(errno);
    return -1;
  }
}

// A full device that a fast reader drains is waited for with short naps. A
// writer waiting on the device itself is woken at nearly every piece the
// reader takes (a pseudo-terminal: each 4 KB read), and those wake-ups slow
// the reader down, which sets the pace. A nap is taken only while the one
// before it let a good piece through, so a slow or stalled line is waited for
// on the device, one wake-up per change, as before.
constexpr long kWriteNapNs = 20'000;
constexpr ssize_t kWriteNapWorth = 1024;

// Tries a write first, then waits by a nap or by poll before the next try. If a write after a nap
// takes 4096 bytes, another nap may follow; if it takes 500 or finds the device full, the next
// wait is a poll, after which naps are allowed again. Even with a time-out of 0 one write is
// attempted.
size_t CommWrite(int fd, const void* buf, size_t len, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  bool napped = false, napAgain = true;
  while (done < len) {
    ssize_t n = ::write(fd, p + done, len - done);
    // Leaves napped as it is, so the repeated write still decides whether the nap paid off.
    if (n < 0 && errno == EINTR) continue;
    if (napped) napAgain = n >= kWriteNapWorth;
    napped = false;
    if (n > 0) {
      done += static_cast<size_t>(n);
      // A short write took what the device had room for: wait for room
      // instead of trying again at once for an EAGAIN.
      if (done == len) break;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      SetLastErrorFromErrno(errno);
      return done;
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      // Whole milliseconds are counted, so less than 1 ms left already ends the wait as a
      // time-out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        SetLastError(ERROR_TIMEOUT);
        return done;
      }
      wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    if (napAgain) {
      struct timespec nap {0, kWriteNapNs};
      ::nanosleep(&nap, nullptr);
      napped = true;
      continue;
    }
    napAgain = true;
    int r = PollOne(fd, POLLOUT, wait);
    // A poll that timed out is not handled here: the loop writes once more, and the deadline test
    // then reports ERROR_TIMEOUT.
    if (r < 0) return done;
  }
  return done;
}

bool CommInQueue(int fd, uint32_t& inQueue) {
  int in = 0;
  if (::ioctl(fd, FIONREAD, &in) != 0) return Fail();
  inQueue = static_cast<uint32_t>(in < 0 ? 0 : in);
  return true;
}

// Fills both results only when both queries succeed.
bool CommQueues(int fd, uint32_t& inQueue, uint32_t& outQueue) {
  uint32_t in = 0;
  if (!CommInQueue(fd, in)) return false;
  int out = 0;
  if (::ioctl(fd, TIOCOUTQ, &out) != 0) return Fail();
  inQueue = in;
  outQueue = static_cast<uint32_t>(out < 0 ? 0 : out);
  return true;
}

// Asks the transmitter itself where the driver can, because the queue may be empty while the last
// byte is still being shifted out; otherwise an empty queue has to do. False can also mean that
// the query failed.
bool CommTxEmpty(int fd) {
  int lsr = 0;
  if (::ioctl(fd, TIOCSERGETLSR, &lsr) == 0) return (lsr & TIOCSER_TEMT) != 0;
  int out = 0;
  if (::ioctl(fd, TIOCOUTQ, &out) != 0) return Fail();
  return out == 0;
}

bool CommPurge(int fd, bool input, bool output) {
  int what = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
  // Must come before the flush: with neither side asked for, what holds TCOFLUSH and pending
  // output would be discarded.
  if (!input && !output) return true;
  if (::tcflush(fd, what) != 0) return Fail();
  return true;
}

bool CommBreak(int fd, bool on) {
  if (::ioctl(fd, on ? TIOCSBRK : TIOCCBRK, 0) != 0) {
    // A pty has no break condition to set; that is not a failure of the caller.
    if (errno == ENOTTY || errno == EINVAL) return true;
    return Fail();
  }
  return true;
}

// The slave is closed again at once and only its path handed out, so until somebody opens that
// path CommPeerGone reports the other end as gone. On failure slavePath is unchanged.
int CommOpenPty(std::string& slavePath) {
  int master = -1, slave = -1;
  char name[128] = {0};
  termios t{};
  ::cfmakeraw(&t);
  t.c_cflag |= CREAD | CLOCAL | CS8;
  if (::openpty(&master, &slave, name, &t, nullptr) != 0) {
    SetLastErrorFromErrno(errno);
    return -1;
  }
  ::close(slave);
  int flags = ::fcntl(master, F_GETFL);
  ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  slavePath = name;
  return master;
}

}  // namespace plat

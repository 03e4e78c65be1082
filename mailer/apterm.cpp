/*
 * Puts a termios descriptor behind the TPortDevice interface and installs the open procedure that
 * creates it. An open takes the port record first, then the descriptor, and leaves the rest to the
 * shared driver code. On a pseudo-terminal the descriptor can be -1 while the port stays open,
 * because SetControls closes it when DTR drops; the methods have their own answers for that state.
 * Line settings and flow control are remembered here so that reopening can restore them.
 */
#include "mailer/apterm.h"

#include "mailer/apport.h"
#include "platform/clock.h"
#include "platform/comm.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

namespace {

class TTermiosDevice final : public TPortDevice {
 public:
  TTermiosDevice(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
    // Asked once, while the descriptor is open: SetControls still needs the answer when fd_ is -1.
    modemLines_ = plat::CommHasModemLines(fd_);
  }
  ~TTermiosDevice() override { plat::CommClose(fd_); }

  long Read(void* buf, size_t len) override {
    if (fd_ < 0) return 0;
    long n = plat::CommRead(fd_, buf, len);
    // A pty whose other end closed reads as an error: that is carrier loss,
    // seen through the modem bits, not a read failure.
    if (n < 0 && !modemLines_ && plat::CommPeerGone(fd_)) return 0;
    return n;
  }
  int WaitReadable(int ms) override {
    if (fd_ < 0) {
      // Sleeps the full time, so a caller that polls with a time-out does not spin on a closed
      // device.
      plat::SleepMs(static_cast<uint32_t>(ms));
      return 0;
    }
    return plat::CommWaitReadable(fd_, ms);
  }
  int WaitWritable(int ms) override {
    if (fd_ < 0) {
      plat::SleepMs(static_cast<uint32_t>(ms));
      return 0;
    }
    return plat::CommWaitWritable(fd_, ms);
  }
  size_t Write(const void* buf, size_t len, int ms) override {
    if (fd_ < 0) {
      plat::SetLastError(plat::ERROR_INVALID_HANDLE);
      return 0;
    }
    return plat::CommWrite(fd_, buf, len, ms);
  }
  bool Queues(uint32_t& in, uint32_t& out) override {
    // If the query fails, both counts become 0, and EmptyForGood decides whether that counts as
    // success.
    if (fd_ >= 0 && plat::CommQueues(fd_, in, out)) return true;
    in = out = 0;
    return EmptyForGood();
  }
  bool InQueue(uint32_t& in) override {
    if (fd_ >= 0 && plat::CommInQueue(fd_, in)) return true;
    in = 0;
    return EmptyForGood();
  }
  // After a failed queue query: a closed device, or a pseudo-terminal whose
  // other side is gone, holds nothing and that is an answer, not a failure.
  bool EmptyForGood() const { return fd_ < 0 || (!modemLines_ && plat::CommPeerGone(fd_)); }
  bool SetLine(uint32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) override {
    // Stored before the descriptor is looked at: a rate set while the pty is closed reports
    // success and is applied when DTR rises.
    baud_ = baud;
    parity_ = parity;
    dataBits_ = dataBits;
    stopBits_ = stopBits;
    haveLine_ = true;
    return fd_ < 0 || plat::CommSetLine(fd_, baud, parity, dataBits, stopBits);
  }
  bool GetLine(uint32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits) override {
    if (fd_ < 0) {
      baud = baud_;
      parity = parity_;
      dataBits = dataBits_;
      stopBits = stopBits_;
      return true;
    }
    return plat::CommGetLine(fd_, baud, parity, dataBits, stopBits);
  }
  bool SetControls(bool dtr, bool rts) override {
    if (modemLines_) return plat::CommSetDtr(fd_, dtr) && plat::CommSetRts(fd_, rts);
    // A pty: DTR down closes our end, DTR up opens it again.
    if (!dtr) {
      if (fd_ >= 0) {
        plat::CommClose(fd_);
        fd_ = -1;
      }
      return true;
    }
    // Raising DTR again on an open pty must not open a second descriptor, which would leak the
    // first.
    if (fd_ >= 0) return true;
    int fd = plat::CommOpen(path_);
    if (fd < 0) return false;
    fd_ = fd;
    if (haveLine_ && !plat::CommSetLine(fd_, baud_, parity_, dataBits_, stopBits_)) return false;
    if (hardFlow_ && !plat::CommSetHardFlow(fd_, true)) return false;
    return true;
  }
  int ModemBits() override {
    // No bits means no carrier, so a port closed by its own DTR drop reads as hung up.
    if (fd_ < 0) return 0;
    // Asked for the carrier while a transfer streams: a pty is asked with one call.
    return modemLines_ ? plat::CommModemBits(fd_) : plat::CommPtyModemBits(fd_);
  }
  bool TxEmpty() override { return fd_ < 0 || plat::CommTxEmpty(fd_); }
  bool Purge(bool input, bool output) override {
    if (fd_ < 0) return true;
    if (plat::CommPurge(fd_, input, output)) return true;
    return !modemLines_ && plat::CommPeerGone(fd_);
  }
  bool Break(bool on) override { return fd_ < 0 || plat::CommBreak(fd_, on); }
  bool HardFlow(bool rtsCts) override {
    hardFlow_ = rtsCts;
    return fd_ < 0 || plat::CommSetHardFlow(fd_, rtsCts);
  }
  bool ApplyTimeouts() override { return fd_ < 0 || plat::CommSetImmediateReads(fd_); }
  int Descriptor() const override { return fd_; }

 private:
  std::string path_;
  int fd_;
  bool modemLines_ = false;
  bool haveLine_ = false;
  bool hardFlow_ = false;
  uint32_t baud_ = 0;
  uint8_t parity_ = 0, dataBits_ = 8, stopBits_ = 1;
};

uint16_t TermiosOpenDevice(TPortRec*& p, const std::string& name, uint16_t inSize, uint16_t outSize,
                           uint16_t options) {
  uint16_t st = portdrv::NewPort(p, name, inSize, outSize, options);
  if (st != 0) return st;
  int fd = plat::CommOpen(name);
  if (fd < 0) {
    // Read before FreePort, whose cleanup could overwrite the last error.
    uint32_t err = plat::GetLastError();
    portdrv::FreePort(p);
    // The status has 16 bits and 0 means success: an error of 65536 would be cut to 0 and pass for
    // an open port, so it becomes ERROR_GEN_FAILURE, while 2 stays 2.
    return static_cast<uint16_t>(err == 0 || err > 0xFFFF ? plat::ERROR_GEN_FAILURE : err);
  }
  // The record owns the device from here on; FinishOpen needs it attached.
  p->Device = std::make_unique<TTermiosDevice>(name, fd);
  return portdrv::FinishOpen(p);
}

}  // namespace

void InstallTermiosPortDriver() {
  TPortDriverTable t = portdrv::SharedTable();
  t.DrvOpenDevice = TermiosOpenDevice;
  PortDriverTable = t;
}

void InstallWin32PortDriver() { InstallTermiosPortDriver(); }

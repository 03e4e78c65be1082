// The ZModem benchmark's fast partner: our ZedZap sender or receiver on the
// descriptor it is given as standard input and output (the far end of a
// pseudo-terminal pair, which has no name to open), started like sz and rz.
//
//   bench_helper_zmodem_partner send FILE   sends FILE
//   bench_helper_zmodem_partner recv        receives into the current folder
//
// Against lrzsz the side under test runs at its partner's pace (sz and rz spend
// more CPU than either of ours), so the benchmark also pairs both sides with
// this one, which leaves the side under test to set the pace.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/zmodem_ends.h"
#include "mailer/apcom.h"
#include "mailer/apport.h"
#include "mailer/comlib.h"
#include "mailer/transfer.h"
#include "platform/comm.h"

namespace {

// The line on an open descriptor. The pty's settings belong to its terminal
// end (the side under test sets them), so line settings and controls are
// accepted as they are; carrier is the terminal end still being open.
class TDescriptorDevice final : public TPortDevice {
 public:
  explicit TDescriptorDevice(int fd) : fd_(fd) {}
  long Read(void* buf, size_t len) override {
    const long n = plat::CommRead(fd_, buf, len);
    return n < 0 && plat::CommPeerGone(fd_) ? 0 : n;
  }
  int WaitReadable(int ms) override { return plat::CommWaitReadable(fd_, ms); }
  int WaitWritable(int ms) override { return plat::CommWaitWritable(fd_, ms); }
  size_t Write(const void* buf, size_t len, int ms) override { return plat::CommWrite(fd_, buf, len, ms); }
  bool Queues(uint32_t& in, uint32_t& out) override {
    if (plat::CommQueues(fd_, in, out)) return true;
    in = out = 0;
    return plat::CommPeerGone(fd_);
  }
  bool InQueue(uint32_t& in) override {
    if (plat::CommInQueue(fd_, in)) return true;
    in = 0;
    return plat::CommPeerGone(fd_);
  }
  bool SetLine(uint32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) override {
    baud_ = baud, parity_ = parity, dataBits_ = dataBits, stopBits_ = stopBits;
    return true;
  }
  bool GetLine(uint32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits) override {
    baud = baud_, parity = parity_, dataBits = dataBits_, stopBits = stopBits_;
    return true;
  }
  bool SetControls(bool, bool) override { return true; }
  int ModemBits() override { return plat::CommModemBits(fd_); }
  bool TxEmpty() override { return plat::CommTxEmpty(fd_) || plat::CommPeerGone(fd_); }
  bool Purge(bool input, bool output) override {
    return plat::CommPurge(fd_, input, output) || plat::CommPeerGone(fd_);
  }
  bool Break(bool) override { return true; }
  bool HardFlow(bool) override { return true; }
  bool ApplyTimeouts() override { return true; }
  int Descriptor() const override { return fd_; }

 private:
  int fd_;
  uint32_t baud_ = 115200;
  uint8_t parity_ = 0, dataBits_ = 8, stopBits_ = 1;
};

uint16_t OpenStandardInput(TPortRec*& p, const std::string& name, uint16_t inSize, uint16_t outSize,
                           uint16_t options) {
  const uint16_t st = portdrv::NewPort(p, name, inSize, outSize, options);
  if (st != 0) return st;
  p->Device = std::make_unique<TDescriptorDevice>(0);
  return portdrv::FinishOpen(p);
}

}  // namespace

int main(int argc, char** argv) {
  const bool send = argc == 3 && std::strcmp(argv[1], "send") == 0;
  const bool recv = argc == 2 && std::strcmp(argv[1], "recv") == 0;
  if (!send && !recv) {
    const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    std::fprintf(help ? stdout : stderr,
                 "usage: bench_helper_zmodem_partner send FILE | recv\n"
                 "ZedZap (8K blocks) on standard input and output, the far end of a pty pair;\n"
                 "recv writes into the current folder. Exit code 0 when the transfer succeeded.\n");
    return help ? 0 : 2;
  }
  // The descriptor's reads must not wait: the driver waits with poll.
  const int flags = ::fcntl(0, F_GETFL);
  if (flags < 0 || ::fcntl(0, F_SETFL, flags | O_NONBLOCK) != 0) {
    std::perror("bench_helper_zmodem_partner: standard input");
    return 1;
  }
  TPortDriverTable t = portdrv::SharedTable();
  t.DrvOpenDevice = OpenStandardInput;
  PortDriverTable = t;
  TPortRec* port = nullptr;
  if (const uint16_t st = OpenComPort(port, "standard input", 115200, 16414, 16414, 0); st != 0) {
    std::fprintf(stderr, "bench_helper_zmodem_partner: cannot open the line (status %u)\n", st);
    return 1;
  }
  PortSetAbortTest(port, TransferAbortTest);
  const int status = recv ? zbench::Receive(port, ".") : zbench::Transmit(port, argv[2]);
  ClosePort(port);
  if (status != 0) {
    std::fprintf(stderr, "bench_helper_zmodem_partner: the transfer ended with status %d\n", status);
    return 1;
  }
  return 0;
}

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <poll.h>
#include <unistd.h>

#include "mailer/apcom.h"
#include "mailer/apport.h"
#include "mailer/apterm.h"
#include "mailer/comlib.h"
#include "platform/comm.h"

namespace {

bool MasterSeesHangUp(int master) {
  pollfd p{master, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

// Our port at 57600 on the terminal end of a new pty pair; master is the far end.
TPortRec* OpenPtyPort(int& master) {
  InstallTermiosPortDriver();
  std::string slave;
  master = plat::CommOpenPty(slave);
  TPortRec* p = nullptr;
  if (master < 0 || OpenComPort(p, slave, 57600, 4096, 2048, 10) != 0) return nullptr;
  return p;
}

TEST(TermiosDriver, OpenFailureLeavesNoRecord) {
  InstallTermiosPortDriver();
  const int before = OpenPortCount();
  TPortRec* p = reinterpret_cast<TPortRec*>(1);
  EXPECT_EQ(OpenComPort(p, "/nonexistent/ttyS7", 38400, 4096, 2048, 10), 2);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(OpenPortCount(), before);
}

TEST(TermiosDriver, DtrOnAPtyClosesAndReopensOurEnd) {
  int master = -1;
  TPortRec* p = OpenPtyPort(master);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Baud, 57600u);
  EXPECT_FALSE(MasterSeesHangUp(master));
  EXPECT_TRUE(PortCarrier(p));
  EXPECT_GE(PortDescriptor(p), 0);

  PortDriverTable.DrvWriteControls(p, false, true);
  EXPECT_TRUE(MasterSeesHangUp(master));  // the modem's side sees DTR drop
  EXPECT_FALSE(PortCarrier(p));
  PortDriverTable.DrvWriteControls(p, true, true);
  EXPECT_EQ(p->Status, 0);
  EXPECT_FALSE(MasterSeesHangUp(master));
  uint32_t baud;
  uint8_t parity, data, stop;
  PortDriverTable.DrvReadLine(p, baud, parity, data, stop, true);
  EXPECT_EQ(baud, 57600u);  // the line settings came back with the reopen

  ASSERT_EQ(::write(master, "OK\r\n", 4), 4);
  EXPECT_TRUE(WaitForPortString(p, "OK", 2, true));
  PortPutString(p, "ATZ\r");
  // The pty may hand the four bytes over in more than one read.
  std::string got;
  while (got.size() < 4 && plat::CommWaitReadable(master, 30000) == 1) {
    char buf[8];
    int n = plat::CommRead(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
  }
  EXPECT_EQ(got, "ATZ\r");

  ::close(master);  // the far end hangs up
  PortPurgeInput(p);  // drops the CR LF after OK
  EXPECT_EQ(p->Status, 0);
  EXPECT_FALSE(PortCarrier(p));
  uint8_t c;
  PortReadChar(p, c, 2);  // reads on a hung-up pty wait and time out, they do not fail
  EXPECT_EQ(p->Status, 12923);
  ClosePort(p);
  EXPECT_EQ(p, nullptr);
}

// A hang-up wakes a wait for input without a byte: the caller hears of it at
// once, so that its carrier test can end a transfer, and a caller that keeps
// asking still waits out each wait instead of spinning.
TEST(TermiosDriver, AHangUpEndsTheFirstWaitAtOnceAndLaterOnesStillWait) {
  int master = -1;
  TPortRec* p = OpenPtyPort(master);
  ASSERT_NE(p, nullptr);
  const int32_t oldSleep = CharReadySleep.load();
  using Clock = std::chrono::steady_clock;
  auto msOf = [](Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  };
  ::close(master);
  CharReadySleep = 60000;
  auto t0 = Clock::now();
  EXPECT_FALSE(PortDriverTable.DrvByteWaiting(p));
  EXPECT_LT(msOf(t0), 30000);
  CharReadySleep = 300;
  t0 = Clock::now();
  EXPECT_FALSE(PortDriverTable.DrvByteWaiting(p));
  EXPECT_GE(msOf(t0), 250);
  CharReadySleep = oldSleep;
  ClosePort(p);
}

}  // namespace

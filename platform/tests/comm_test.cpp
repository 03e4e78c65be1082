#include "platform/comm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/errors.h"
#include "platform/lasterror.h"

namespace {

TEST(Comm, PtyPairCarriesBytesAndReportsPeerAsCarrier) {
  std::string slave;
  int master = plat::CommOpenPty(slave);
  ASSERT_GE(master, 0);
  int fd = plat::CommOpen(slave);
  ASSERT_GE(fd, 0) << plat::GetLastError();
  EXPECT_FALSE(plat::CommHasModemLines(fd));
  EXPECT_EQ(plat::CommModemBits(fd) & plat::kCommDcd, plat::kCommDcd);

  char buf[16] = {0};
  EXPECT_EQ(plat::CommRead(fd, buf, sizeof buf), 0);  // nothing waits, no block
  EXPECT_EQ(plat::CommWaitReadable(fd, 10), 0);
  ASSERT_EQ(::write(master, "AT\r", 3), 3);
  EXPECT_EQ(plat::CommWaitReadable(fd, 1000), 1);
  uint32_t in = 0, out = 0;
  ASSERT_TRUE(plat::CommQueues(fd, in, out));
  EXPECT_EQ(in, 3u);
  EXPECT_EQ(plat::CommRead(fd, buf, sizeof buf), 3);
  EXPECT_EQ(std::memcmp(buf, "AT\r", 3), 0);

  EXPECT_EQ(plat::CommWrite(fd, "OK", 2, 1000), 2u);
  EXPECT_TRUE(plat::CommTxEmpty(fd));
  EXPECT_EQ(plat::CommWaitReadable(master, 1000), 1);
  EXPECT_EQ(plat::CommRead(master, buf, sizeof buf), 2);

  // A pty keeps the speed and stop bits; it always runs 8 bits without parity.
  EXPECT_TRUE(plat::CommSetLine(fd, 38400, 0, 8, 2));
  uint32_t baud = 0;
  uint8_t parity = 0, data = 0, stop = 0;
  ASSERT_TRUE(plat::CommGetLine(fd, baud, parity, data, stop));
  EXPECT_EQ(baud, 38400u);
  EXPECT_EQ(parity, 0);
  EXPECT_EQ(data, 8);
  EXPECT_EQ(stop, 2);
  EXPECT_FALSE(plat::CommSetLine(fd, 12345, 0, 8, 1));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(plat::CommBreak(fd, true));
  EXPECT_TRUE(plat::CommBreak(fd, false));

  ::close(master);
  EXPECT_TRUE(plat::CommPeerGone(fd));
  EXPECT_EQ(plat::CommModemBits(fd), 0);
  plat::CommClose(fd);
}

TEST(Comm, OpenFailuresCarryTheWindowsError) {
  EXPECT_EQ(plat::CommOpen("/nonexistent/ttyS99"), -1);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
  char dir[] = "/tmp/kzcommXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/plain";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(plat::CommOpen(file), -1);  // not a terminal
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
  ::unlink(file.c_str());
  ::rmdir(dir);
}

}  // namespace

#include "platform/comm.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// The times this thread has slept so far.
long Sleeps() {
  struct rusage ru {};
  ::getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

// A write larger than a pty holds, read on the far side in pieces of Piece
// bytes with Pause between them: every byte arrives in order, and the writer
// sleeps about once per piece the reader takes, not once per short nap while a
// slow reader drains the line.
TEST(Comm, AWriteLargerThanTheLineHoldsWaitsForTheReaderWithoutSpinning) {
  struct TCase {
    const char* name;
    size_t piece;
    int pauseUs;
    size_t size;
  };
  const TCase cases[] = {
      {"fast reader", 4096, 0, 1 << 20},
      {"slow reader", 128, 2000, 24 << 10},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string slave;
    const int master = plat::CommOpenPty(slave);
    ASSERT_GE(master, 0);
    const int fd = plat::CommOpen(slave);
    ASSERT_GE(fd, 0) << plat::GetLastError();
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    std::string got;
    long reads = 0;
    std::thread reader([&] {
      std::vector<char> buf(c.piece);
      while (got.size() < data.size()) {
        if (plat::CommWaitReadable(master, 5000) != 1) break;
        const long n = plat::CommRead(master, buf.data(), buf.size());
        if (n < 0) break;
        got.append(buf.data(), static_cast<size_t>(n));
        ++reads;
        if (c.pauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(c.pauseUs));
      }
    });
    const long before = Sleeps();
    EXPECT_EQ(plat::CommWrite(fd, data.data(), data.size(), 20000), data.size());
    const long slept = Sleeps() - before;
    reader.join();
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, or in another order";
    // Each of the reader's pieces may wake the writer once, and a nap may come
    // before each such wait.
    EXPECT_LE(slept, 2 * reads + 10) << reads << " reads";
    plat::CommClose(fd);
    ::close(master);
  }
}

// A line nobody reads: the write gives up at its time limit, says so, and
// waited on the device meanwhile rather than napping over and over.
TEST(Comm, AWriteToAStalledLineEndsAtItsTimeLimit) {
  std::string slave;
  const int master = plat::CommOpenPty(slave);
  ASSERT_GE(master, 0);
  const int fd = plat::CommOpen(slave);
  ASSERT_GE(fd, 0) << plat::GetLastError();
  const std::string data(256 << 10, 'x');
  const long before = Sleeps();
  const auto t0 = std::chrono::steady_clock::now();
  const size_t written = plat::CommWrite(fd, data.data(), data.size(), 300);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  const long slept = Sleeps() - before;
  EXPECT_LT(written, data.size());
  EXPECT_GT(written, 0u);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_TIMEOUT);
  EXPECT_GE(ms, 290);
  EXPECT_LT(ms, 3000);
  EXPECT_LE(slept, 10);
  plat::CommClose(fd);
  ::close(master);
}

}  // namespace

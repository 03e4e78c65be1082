// Host files past 2 GiB and 4 GiB (sparse files, so no test writes them
// whole): the 64-bit size and file pointer calls give and reach every
// position, reads there give the file's bytes, while the 32-bit calls refuse
// what their int32 answer cannot hold and leave the position as it was. A
// host without the 64-bit calls is asked with the 32-bit ones, which reach
// INT32_MAX and refuse beyond.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"

using namespace hosttest;

namespace {

const std::string kWork = MakeHostTestDir();

constexpr int64_t kGiB = int64_t(1) << 30;

// Marks a sparse file carries at its places; the rest reads as zeros.
struct Mark {
  int64_t at;
  const char* bytes;
};
const Mark kMarks[] = {{0, "head"}, {2 * kGiB + 5, "past2"}, {4 * kGiB + 7, "past4"}, {5 * kGiB, "tail"}};
constexpr int64_t kBigSize = 5 * kGiB + 4;  // ends with "tail"

class LargeHostFiles : public ::testing::Test {
 protected:
  void Start(std::vector<uint16_t> without = {}) {
    (void)kWork;
    s_.opt.withoutProcedures = std::move(without);
    SetRegistryText("SystemPassword", "tarn-secret");
    ASSERT_EQ(s_.Start(), "");
    const std::string binding = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(s_.server->TcpPort()) + "]";
    ASSERT_EQ(QosrvConnectBinding(nullptr, binding.c_str()), 1) << std::hex << plat::GetLastError();
    SetBrakkenThreadContext(nullptr);
    ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
    ASSERT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
    // The big file, sparse, with its marks.
    const std::string path = s_.dir + "/data/files/big.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (const Mark& m : kMarks)
      ASSERT_EQ(::pwrite(fd, m.bytes, std::strlen(m.bytes), m.at), ssize_t(std::strlen(m.bytes)));
    ASSERT_EQ(::close(fd), 0);
    WriteFile(s_.dir + "/data/files/small.txt", "0123456789");
  }
  void TearDown() override {
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    SetBrakkenThreadContext(nullptr);
    QosrvDisconnect();
  }
  static std::string ReadHere(int32_t h, size_t n) {
    std::string out(n, '\0');
    int32_t got = 0;
    if (QoReadFile(h, out.data(), int32_t(n), &got) != 1) return "(read failed " + std::to_string(plat::GetLastError()) + ")";
    out.resize(size_t(got));
    return out;
  }
  LocalServer s_;
};

TEST_F(LargeHostFiles, SizeSeekAndReadPast2And4GiB) {
  Start();
  const int32_t h = QoCreateFile("qo:\\big.bin", int32_t(0x80000000u), 1, 3);
  ASSERT_NE(h, -1) << plat::GetLastError();
  int64_t size = 0;
  ASSERT_EQ(QoGetFileSizeEx(h, &size), 1) << plat::GetLastError();
  EXPECT_EQ(size, kBigSize);
  // The 32-bit answer cannot hold it: refused, as before.
  EXPECT_EQ(QoGetFileSize(h), -1);
  EXPECT_EQ(plat::GetLastError(), 87u);

  // Each mark reached from the start, from where the file stands and from its end.
  int64_t pos = -1;
  for (const Mark& m : kMarks) {
    SCOPED_TRACE(m.bytes);
    const std::string want = m.bytes;
    ASSERT_EQ(QoSetFilePointerEx(h, m.at, &pos, 0), 1) << plat::GetLastError();
    EXPECT_EQ(pos, m.at);
    EXPECT_EQ(ReadHere(h, want.size()), want);
    ASSERT_EQ(QoSetFilePointerEx(h, -int64_t(want.size()), &pos, 1), 1) << plat::GetLastError();
    EXPECT_EQ(pos, m.at);
    EXPECT_EQ(ReadHere(h, want.size()), want);
    ASSERT_EQ(QoSetFilePointerEx(h, m.at - kBigSize, &pos, 2), 1) << plat::GetLastError();
    EXPECT_EQ(pos, m.at);
    EXPECT_EQ(ReadHere(h, want.size()), want);
  }
  // Reads go on across 4 GiB; at the end a read gives nothing.
  ASSERT_EQ(QoSetFilePointerEx(h, 4 * kGiB - 2, &pos, 0), 1);
  EXPECT_EQ(ReadHere(h, 11), std::string(9, '\0') + "pa");
  ASSERT_EQ(QoSetFilePointerEx(h, 0, &pos, 2), 1);
  EXPECT_EQ(pos, kBigSize);
  EXPECT_EQ(ReadHere(h, 8), "");

  // Refusals leave the position where it was.
  ASSERT_EQ(QoSetFilePointerEx(h, 4 * kGiB + 7, &pos, 0), 1);
  struct Refused {
    const char* name;
    int64_t distance;
    int32_t method;
    uint32_t status;
  };
  for (const Refused& r : {Refused{"before the start", -(4 * kGiB + 8), 1, 131}, Refused{"bad method", 0, 3, 87},
                           Refused{"past INT64_MAX", INT64_MAX, 2, 87}}) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(QoSetFilePointerEx(h, r.distance, &pos, r.method), 0);
    EXPECT_EQ(plat::GetLastError(), r.status);
    EXPECT_EQ(ReadHere(h, 5), "past4");
    ASSERT_EQ(QoSetFilePointerEx(h, -5, &pos, 1), 1);
  }
  // The 32-bit pointer call cannot answer a position past INT32_MAX: refused, unmoved.
  EXPECT_EQ(QoSetFilePointer(h, 0, 1), -1);
  EXPECT_EQ(plat::GetLastError(), 87u);
  EXPECT_EQ(QoSetFilePointer(h, 0, 2), -1);
  EXPECT_EQ(plat::GetLastError(), 87u);
  EXPECT_EQ(ReadHere(h, 5), "past4");
  EXPECT_EQ(QoSetFilePointer(h, 4, 0), 4);
  QoCloseHandle(h);

  // A handle that is not open, and a message text (a handle of the server's memory).
  EXPECT_EQ(QoGetFileSizeEx(h, &size), 0);
  EXPECT_EQ(plat::GetLastError(), 6u);
  EXPECT_EQ(QoSetFilePointerEx(h, 0, &pos, 0), 0);
  EXPECT_EQ(plat::GetLastError(), 6u);
}

// A host without procedures 205 and 206: the 64-bit calls fall back on the
// 32-bit ones, which serve a small file whole and refuse the big one's size
// and any position past INT32_MAX with 87.
TEST_F(LargeHostFiles, AHostWithoutTheWideCallsIsAskedWithTheNarrowOnes) {
  Start({205, 206});
  const int32_t small = QoCreateFile("qo:\\small.txt", int32_t(0x80000000u), 1, 3);
  ASSERT_NE(small, -1);
  int64_t size = 0, pos = 0;
  ASSERT_EQ(QoGetFileSizeEx(small, &size), 1) << plat::GetLastError();
  EXPECT_EQ(size, 10);
  ASSERT_EQ(QoSetFilePointerEx(small, -3, &pos, 2), 1) << plat::GetLastError();
  EXPECT_EQ(pos, 7);
  EXPECT_EQ(ReadHere(small, 3), "789");
  QoCloseHandle(small);

  const int32_t h = QoCreateFile("qo:\\big.bin", int32_t(0x80000000u), 1, 3);
  ASSERT_NE(h, -1);
  EXPECT_EQ(QoGetFileSizeEx(h, &size), 0);
  EXPECT_EQ(plat::GetLastError(), 87u);
  EXPECT_EQ(QoSetFilePointerEx(h, 2 * kGiB + 5, &pos, 0), 0);
  EXPECT_EQ(plat::GetLastError(), 87u);
  ASSERT_EQ(QoSetFilePointerEx(h, INT32_MAX - 1, &pos, 0), 1);
  EXPECT_EQ(pos, INT32_MAX - 1);
  EXPECT_EQ(ReadHere(h, 2), std::string(2, '\0'));
  QoCloseHandle(h);
}

}  // namespace

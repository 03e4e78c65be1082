// The front-end binding against the stand-in libqofront.so: a caller is
// greeted, echoed and let go at "BYE"; wrong records are refused.
#include "mailer/frontapi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "mailer/linerec.h"
#include "mailer/linethread.h"

namespace {

// Matches only within the bytes of this call: whatever the same read brings after the text is
// returned too and is gone for the next call. End of file or a read error returns what came so
// far, so the result still needs checking.
std::string ReadUntil(int fd, const std::string& text) {
  std::string got;
  char buf[256];
  while (got.find(text) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace

TEST(FrontApi, StandInGreetsEchoesAndRefuses) {
  ASSERT_TRUE(FrontApiBound()) << "libqofront.so beside the test program";
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  TNodeRec rec;
  rec.ConnectText = "28800/ARQ";
  FillFeConnectRec(rec, sv[0]);
  std::string seen;
  // The caller talks from its own thread because FeConnect holds this one until the session ends.
  std::thread caller([&] {
    seen = ReadUntil(sv[1], "node 3\r\n");
    ASSERT_EQ(7, ::write(sv[1], "hello\r\n", 7));
    seen += ReadUntil(sv[1], "hello\r\n");
    ASSERT_EQ(5, ::write(sv[1], "BYE\r\n", 5));
    seen += ReadUntil(sv[1], "Goodbye\r\n");
  });
  EXPECT_EQ(0, FeConnect(3, rec.FeConnectRec.data()));
  caller.join();
  EXPECT_NE(std::string::npos, seen.find("Welcome to "));
  EXPECT_NE(std::string::npos, seen.find(", node 3\r\n"));
  EXPECT_NE(std::string::npos, seen.find("hello\r\n"));

  // A caller that hangs up ends the hand-off as well.
  std::thread hangup([&] {
    // Waiting for the greeting puts the hang-up inside the session; shutdown leaves the descriptor
    // open for the close at the end.
    ReadUntil(sv[1], "node 4\r\n");
    ::shutdown(sv[1], SHUT_RDWR);
  });
  EXPECT_EQ(0, FeConnect(4, rec.FeConnectRec.data()));
  hangup.join();

  EXPECT_EQ(3, FeConnect(0, rec.FeConnectRec.data()));
  FillFeConnectRec(rec, 9999);
  EXPECT_EQ(2, FeConnect(3, rec.FeConnectRec.data()));
  // The copy still carries descriptor 9999, so result 1 instead of 2 shows that the first byte is
  // judged before the descriptor.
  std::array<uint8_t, 1764> wrong = rec.FeConnectRec;
  wrong[0] ^= 0xFF;
  EXPECT_EQ(1, FeConnect(3, wrong.data()));
  EXPECT_EQ(0, FeSetStatus(3, 1, "KZ: Waiting For Call"));
  EXPECT_EQ(3, FeSetStatus(0, 1, ""));
  ::close(sv[0]);
  ::close(sv[1]);
}

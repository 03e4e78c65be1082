// Discovery requests at a host that other hosts reach (qoserver --listen
// 0.0.0.0): a flood from 200 addresses of the network is held to the
// strangers' limit, while this machine's own programs asking amid it are
// each answered. Inside a private network namespace (hostserver/tests/netns.h),
// so that the strangers come from addresses that are not this machine's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "hostclient/qosrvdata.h"
#include "hostserver/tests/netns.h"
#include "hostserver/tests/rawclient.h"

using namespace hosttest;

namespace {

void Flood();

constexpr char kOwnAddress[] = "10.77.250.250";

const bool kRegistered = RegisterInside("HostDiscoveryInside", {{"Flood", Flood}});

// A UDP socket bound to ADDRESS; -1 when it cannot be had.
int UdpFrom(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  if (fd < 0 || inet_pton(AF_INET, address.c_str(), &self.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void Ask(int fd, const std::string& to, int port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, to.c_str(), &peer.sin_addr);
  DiscoveryRequest req{};
  std::snprintf(req.ComputerName, sizeof req.ComputerName, "ASKER");
  ::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
}

// Whole adverts read from FD: the first within MS, the rest as long as they
// are there (at most LIMIT).
int Adverts(int fd, int ms, int limit) {
  int n = 0;
  uint8_t buf[256];
  while (n < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, n == 0 ? ms : 0) <= 0) return n;
    if (::recv(fd, buf, sizeof buf, 0) == ssize_t(sizeof(ServerAdvert))) ++n;
  }
  return n;
}

// 20 rounds: 20 strangers' requests, then one of this machine's (from
// loopback, and from the server's own address), each waited for. The
// strangers get about their burst of 40; every request of ours an answer.
void Flood() {
  ASSERT_NO_FATAL_FAILURE(Network());
  if (testing::Test::IsSkipped()) return;
  // An address of this machine's own that is not loopback.
  const RunResult own = RunProgram({"/bin/sh", "-c", std::string("PATH=/usr/sbin:/sbin:$PATH ip addr add ") +
                                                         kOwnAddress + "/32 dev lo"},
                                   {}, 30000);
  ASSERT_EQ(own.exitCode, 0) << own.output;
  ServerProgram server(MakeTempDir(), "", "", {"--listen", "0.0.0.0"});
  ASSERT_TRUE(server.Ok()) << server.Why();
  std::smatch m;
  const std::string log = server.Log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("discovery UDP port ([0-9]+)"))) << log;
  const int port = std::stoi(m[1].str());

  std::vector<int> strangers;
  for (int i = 0; i < 200; ++i) {
    strangers.push_back(UdpFrom(Stranger(0, i)));
    ASSERT_GE(strangers.back(), 0) << Stranger(0, i);
  }
  struct Ours {
    const char* from;
    const char* to;
  } ours[] = {{"127.0.0.1", "127.0.0.1"}, {kOwnAddress, kServerAddress}};
  int answered[2] = {0, 0};
  int asked = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 20; ++i) Ask(strangers[size_t(asked++) % strangers.size()], kServerAddress, port);
    for (size_t k = 0; k < 2; ++k) {
      const int fd = UdpFrom(ours[k].from);
      ASSERT_GE(fd, 0) << ours[k].from;
      Ask(fd, ours[k].to, port);
      answered[k] += Adverts(fd, 5000, 1);
      ::close(fd);
    }
  }
  int strangersAnswered = 0;
  for (int fd : strangers) {
    strangersAnswered += Adverts(fd, 0, 1000);
    ::close(fd);
  }
  EXPECT_EQ(answered[0], 20) << "from loopback";
  EXPECT_EQ(answered[1], 20) << "from an address of this machine's own";
  // 40 at once and 20 a second after them, however long a loaded machine took.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(strangersAnswered, 0);
  EXPECT_LE(strangersAnswered, int(40 + 20 * secs) + 2) << "of " << asked << " in " << secs << " s";
  EXPECT_LT(strangersAnswered, asked / 2) << "in " << secs << " s";
}

}  // namespace

TEST(HostStrangers, DiscoveryFloodLeavesThisMachinesProgramsAnswered) {
  (void)kRegistered;
  RunInNamespace("HostDiscoveryInside.Flood");
}

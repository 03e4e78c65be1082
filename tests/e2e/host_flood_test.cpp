// The host stand-in under a connection flood on loopback: while 600 idle
// connections and 400 that try to send 4 MiB requests without logging in are
// held, `qohost ping` and a `kzmail TOSS` of a small packet succeed and
// qoserver stays small. Bounded in count and time; it stops by itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mailenv.h"
#include "hostclient/proctable.h"
#include "platform/rpc.h"
#include "tests/support/kztest.h"

using hosttest::RunResult;

namespace {

const std::string& kWork = mailenv::WorkRoot();

constexpr int kIdle = 600;
constexpr int kSenders = 400;
constexpr size_t kSendBytes = 4u << 20;

// Resident memory of a process in kB; -1 when it cannot be read.
long ResidentKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int ConnectNonBlocking(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// The flood: idle connections that send nothing, and senders that bind and
// then stream request fragments towards 4 MiB. Runs on its own thread until
// stopped or its time is up; the connections stay open until then.
class Flood {
 public:
  explicit Flood(int port) : port_(port) {
    plat::rpc::ContextElement e{0, qoproc::kInterface, {plat::rpc::kNdrSyntax}};
    bind_ = plat::rpc::EncodeBind(plat::rpc::kBind, 1, 4280, 4280, 0, {e});
    // One 4 MiB request (procedure 2), in fragments; the last one is never sent.
    for (auto& f : plat::rpc::EncodeFragments(plat::rpc::kRequest, 2, 0, 2, std::vector<uint8_t>(kSendBytes, 0x41),
                                              4280))
      stream_.insert(stream_.end(), f.begin(), f.end());
    stream_.resize(stream_.size() - 4280);
  }
  ~Flood() { Stop(); }

  // The idle connections first, so that they fill the server's table before
  // the senders come; each group established before the next step.
  void Start() {
    for (int i = 0; i < kIdle; ++i) idle_.push_back(ConnectNonBlocking(port_));
    Established(idle_);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<int> fds;
    for (int i = 0; i < kSenders; ++i) fds.push_back(ConnectNonBlocking(port_));
    Established(fds);
    for (int fd : fds) senders_.push_back({fd, 0});
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : idle_)
      if (fd >= 0) close(fd);
    for (auto& s : senders_)
      if (s.fd >= 0) close(s.fd);
    idle_.clear();
    senders_.clear();
  }
  int Opened() const {
    int n = 0;
    for (int fd : idle_) n += fd >= 0;
    for (auto& s : senders_) n += s.fd >= 0;
    return n;
  }
  size_t BytesSent() const { return sent_.load(); }

 private:
  // Waits (at most 10 s) until every connect has completed one way or the other.
  static void Established(const std::vector<int>& fds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int fd : fds) {
      if (fd < 0) continue;
      pollfd p{fd, POLLOUT, 0};
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                         .count());
      if (left > 0) poll(&p, 1, left);
    }
  }
  struct Sender {
    int fd;
    size_t pos;  // in bind_ + stream_
  };
  void Run() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<pollfd> p;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      p.clear();
      for (auto& s : senders_)
        if (s.fd >= 0 && s.pos < bind_.size() + stream_.size()) p.push_back({s.fd, POLLOUT, 0});
      if (p.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      for (const pollfd& q : p) {
        if (!(q.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        for (auto& s : senders_) {
          if (s.fd != q.fd) continue;
          const uint8_t* data;
          size_t left;
          if (s.pos < bind_.size()) {
            data = bind_.data() + s.pos;
            left = bind_.size() - s.pos;
          } else {
            data = stream_.data() + (s.pos - bind_.size());
            left = stream_.size() - (s.pos - bind_.size());
          }
          ssize_t n = send(s.fd, data, std::min<size_t>(left, 65536), MSG_NOSIGNAL);
          if (n > 0) {
            s.pos += size_t(n);
            sent_ += size_t(n);
          } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            s.pos = bind_.size() + stream_.size();  // the server closed it: held, but done
          }
        }
      }
    }
  }
  int port_;
  std::vector<uint8_t> bind_, stream_;
  std::vector<int> idle_;
  std::vector<Sender> senders_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
};

TEST(HostFlood, AGoodClientWorksWhileIdleAndLargeUnknownConnectionsAreHeld) {
  (void)kWork;
  // The flood needs more descriptors than the usual 1024.
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 4096) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  if (rl.rlim_cur < 2048) GTEST_SKIP() << "only " << rl.rlim_cur << " descriptors may be open";

  mailenv::Installation inst;
  ASSERT_TRUE(inst.Start()) << inst.Why();
  for (const std::vector<std::string>& a : std::vector<std::vector<std::string>>{
           {"nodes", "add", "99:1/1", "sysop=Uplink Sysop", "packet-pwd=PKTPW"},
           {"echoes", "add", "FIDO_SYSOP", "conf=2", "dupes=15"},
           {"links", "add", "99:1/1", "FIDO_SYSOP"}}) {
    RunResult r = inst.DbTool(a);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  RunResult pk = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt",
                                       inst.Path("INBOUND/ECHO/00000001.PKT"), "99:1/1", "99:1/999", "--password",
                                       "PKTPW", "--first", "1", "echo:FIDO_SYSOP:3"},
                                      {}, 30000);
  ASSERT_EQ(pk.exitCode, 0) << pk.output;

  const pid_t server = inst.ServerPid();
  ASSERT_GT(server, 0);
  const long before = ResidentKb(server);
  ASSERT_GT(before, 0);

  Flood flood(inst.TcpPort());
  flood.Start();

  ASSERT_EQ(flood.Opened(), kIdle + kSenders);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the flood reach the server
  long during = ResidentKb(server);

  RunResult ping = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/qohost", "ping"}, inst.Env(), 30000);
  EXPECT_EQ(ping.exitCode, 0) << ping.output;
  during = std::max(during, ResidentKb(server));
  RunResult toss = inst.Mail({"TOSS"});
  EXPECT_EQ(toss.exitCode, 0) << toss.output;
  during = std::max(during, ResidentKb(server));

  flood.Stop();
  EXPECT_GT(flood.BytesSent(), 0u);
  EXPECT_LT(during, 200 * 1024) << "qoserver held " << during << " kB (" << before << " kB before the flood)";
  EXPECT_EQ(inst.Messages(2).size(), 3u);
}

}  // namespace

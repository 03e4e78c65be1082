// The host stand-in under a connection flood on loopback: while 600 idle
// connections and 400 that try to send 4 MiB requests without logging in come
// at it, `qohost ping` and a `kzmail TOSS` of a small packet succeed and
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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mailenv.h"
#include "hostclient/proctable.h"
#include "hostclient/qosrvint.h"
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

// The uplink, its echo and a packet of three messages waiting in the echo
// inbound, for a `kzmail TOSS` during a flood.
void PrepareToss(mailenv::Installation& inst) {
  ASSERT_NO_FATAL_FAILURE(inst.DbTools({
      {"nodes", "add", "99:1/1", "sysop=Uplink Sysop", "packet-pwd=PKTPW"},
      {"echoes", "add", "FIDO_SYSOP", "conf=2", "dupes=15"},
      {"links", "add", "99:1/1", "FIDO_SYSOP"}}));
  RunResult pk = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt",
                                       inst.Path("INBOUND/ECHO/00000001.PKT"), "99:1/1", "99:1/999", "--password",
                                       "PKTPW", "--first", "1", "echo:FIDO_SYSOP:3"},
                                      {}, 30000);
  ASSERT_EQ(pk.exitCode, 0) << pk.output;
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

  // The idle connections first, before the senders come (the server keeps
  // only a few of one address until they bind); each group established before
  // the next step.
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
  ASSERT_NO_FATAL_FAILURE(PrepareToss(inst));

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

// A raw connection that binds into GROUP; its bind answer in PDU. -1 when the
// connection or the answer failed.
int BindInto(int port, uint32_t group, plat::rpc::Pdu& answer, std::vector<uint8_t>& bytes) {
  int fd = ConnectNonBlocking(port);
  if (fd < 0) return -1;
  pollfd p{fd, POLLOUT, 0};
  plat::rpc::ContextElement e{0, qoproc::kInterface, {plat::rpc::kNdrSyntax}};
  const auto bind = plat::rpc::EncodeBind(plat::rpc::kBind, 1, 4280, 4280, group, {e});
  if (poll(&p, 1, 10000) <= 0 || send(fd, bind.data(), bind.size(), MSG_NOSIGNAL) != ssize_t(bind.size()) ||
      !hosttest::ReadPdu(fd, bytes, 30000) || !plat::rpc::ParsePdu(bytes.data(), bytes.size(), answer)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds until the server closed FD, -1 when it did not before DEADLINE.
int64_t ClosedAfter(int fd, std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const int left = int(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char b[4096];
    const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  }
}

}  // namespace

// One ordinary user who has logged in once floods the server: raw connections
// that bind into its own association group (its id is in every bind_ack it
// gets) as long as the server takes them, half of them streaming a 4 MiB
// request that never ends, and idle connections that never bind (the server
// keeps only a few of them). The group's cap refuses the surplus clearly; the joined connections
// earn nothing from the group's login, so they stay small and go at the idle
// time-out; the system, a second user and kzmail work all the while.
TEST(HostFlood, AUserFloodingItsOwnGroupLocksNobodyOut) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 4096) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  if (rl.rlim_cur < 2048) GTEST_SKIP() << "only " << rl.rlim_cur << " descriptors may be open";

  constexpr int kIdleSecs = 5;
  constexpr size_t kTable = 300;
  constexpr size_t kGroupCap = 64;
  mailenv::Installation inst;
  inst.SeedUsers = R"(,
    {"id": 20, "name": "Flood User", "password": "floodpw"},
    {"id": 21, "name": "Other User", "password": "otherpw"})";
  inst.ServerArgs = {"--idle-secs", std::to_string(kIdleSecs), "--max-connections", std::to_string(kTable),
                     "--max-group-connections", std::to_string(kGroupCap)};
  ASSERT_TRUE(inst.Start()) << inst.Why();
  ASSERT_NO_FATAL_FAILURE(PrepareToss(inst));
  const pid_t server = inst.ServerPid();
  ASSERT_GT(server, 0);

  // The flooding user logs in once, as any client would; its group's id is
  // what its bind_ack said.
  ASSERT_EQ(QosrvConnectBinding(nullptr, inst.Binding().c_str()), 1) << std::hex << plat::GetLastError();
  ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
  TUserRecord me{};
  ASSERT_EQ(LoginUser(20, "floodpw", &me), 1) << std::hex << plat::GetLastError();
  ASSERT_NE(GetBrakkenServerContextHandle(), 0);
  const uint32_t group = qosrv::CurrentBinding()->AssocGroup();
  ASSERT_NE(group, 0u);

  // Idle connections that never bind ...
  std::vector<int> flood;
  for (size_t i = 0; i < kTable - kGroupCap - 4; ++i) flood.push_back(ConnectNonBlocking(inst.TcpPort()));
  // ... and raw connections into the user's group until the server refuses one.
  std::vector<int> joined;
  plat::rpc::Pdu answer;
  std::vector<uint8_t> bytes;
  bool refused = false;
  for (size_t i = 0; i < 4 * kGroupCap && !refused; ++i) {
    const int fd = BindInto(inst.TcpPort(), group, answer, bytes);
    ASSERT_GE(fd, 0) << "connection " << i << " into the group got no answer";
    if (answer.header.type == plat::rpc::kBindNak) {
      EXPECT_EQ(answer.rejectReason, 2) << "a limit of the server, not a group that is gone";
      refused = true;
      close(fd);
    } else {
      ASSERT_EQ(answer.header.type, plat::rpc::kBindAck);
      EXPECT_EQ(answer.assocGroup, group);
      joined.push_back(fd);
    }
  }
  EXPECT_TRUE(refused) << joined.size() << " connections joined the group";
  EXPECT_LT(joined.size(), kGroupCap);
  EXPECT_GT(joined.size(), kGroupCap / 2);
  EXPECT_TRUE(inst.ServerSaid("holds 64 connections: a further bind refused", 10000)) << inst.ServerLog();
  const auto flooded = std::chrono::steady_clock::now();

  // Half of the joined stream a request of 4 MiB that never ends.
  std::vector<uint8_t> stream;
  for (auto& f : plat::rpc::EncodeFragments(plat::rpc::kRequest, 2, 0, 5, std::vector<uint8_t>(kSendBytes, 0x41),
                                            4280))
    stream.insert(stream.end(), f.begin(), f.end());
  stream.resize(stream.size() - 4280);
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::thread senders([&] {
    std::vector<size_t> pos(joined.size() / 2, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop && std::chrono::steady_clock::now() < end) {
      bool any = false;
      for (size_t i = 0; i < pos.size(); ++i) {
        if (pos[i] >= stream.size()) continue;
        any = true;
        const ssize_t n =
            send(joined[i], stream.data() + pos[i], std::min<size_t>(stream.size() - pos[i], 65536), MSG_NOSIGNAL);
        if (n > 0) {
          pos[i] += size_t(n);
          sent += size_t(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          pos[i] = stream.size();  // the server closed it
        }
      }
      if (!any) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long most = ResidentKb(server);
  std::map<std::string, std::string> env = inst.Env();
  RunResult ping = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/qohost", "ping"}, env, 30000);
  EXPECT_EQ(ping.exitCode, 0) << ping.output;
  RunResult system = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/qohost", "login"}, env, 30000);
  EXPECT_EQ(system.exitCode, 0) << system.output;
  most = std::max(most, ResidentKb(server));
  env["QOHOST_PASSWORD"] = "otherpw";
  RunResult other =
      hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/qohost", "login", "--user", "Other User"}, env, 30000);
  EXPECT_EQ(other.exitCode, 0) << other.output;
  EXPECT_NE(other.output.find("user Other User (id 21) logged in"), std::string::npos) << other.output;
  RunResult toss = inst.Mail({"TOSS"});
  EXPECT_EQ(toss.exitCode, 0) << toss.output;
  most = std::max(most, ResidentKb(server));
  stop = true;
  senders.join();
  EXPECT_GT(sent.load(), 0u);
  EXPECT_LT(most, 200 * 1024) << "qoserver held " << most << " kB";
  BrakkenServerDeleteContext();  // its connection may have made room for others: the answer does not matter
  SetBrakkenThreadContext(nullptr);
  QosrvDisconnect();
  EXPECT_EQ(inst.Messages(2).size(), 3u);

  // Every connection of the flood is gone by the idle time-out (with room for
  // a loaded machine), whether the server closed it as idle, for its request
  // or to make room.
  const auto deadline = flooded + std::chrono::seconds(kIdleSecs + 30);
  size_t open = 0;
  for (int fd : joined) {
    if (ClosedAfter(fd, flooded, deadline) < 0) ++open;
    close(fd);
  }
  for (int fd : flood) {
    if (fd >= 0 && ClosedAfter(fd, flooded, deadline) < 0) ++open;
    if (fd >= 0) close(fd);
  }
  EXPECT_EQ(open, 0u);
}

// The qoserver program under one client's abuse: find handles over a large
// file area, a burst of connections that never bind, and wrong passwords from
// one client address. Each is bounded in count and time and stops by itself.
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hostclient/proctable.h"
#include "hostclient/qopassword.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"
#include "platform/rpc.h"

using namespace hosttest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kIncorrectPassword = 0x20000005;
constexpr uint32_t kAccountLockedOut = 0x2000001F;

const std::string kWork = MakeHostTestDir();

// A status line of a process: VmHWM (its peak) or VmRSS, in kB; -1 when unread.
long StatusKb(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// Raises this process's descriptor limit to at least N; false when it cannot.
bool Descriptors(rlim_t n) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= n) return true;
  if (rl.rlim_max < n) return false;
  rl.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// qoserver started as a program on DIR's seed, and this process's client
// connected to it.
class ServerProgram {
 public:
  ServerProgram(const std::string& dir, const std::string& users, const std::string& more = "") {
    WriteFile(dir + "/secret.txt", "tarn-secret\n");
    WriteFile(dir + "/seed.json", R"({
  "system": {"name": "Tarnhaven test", "sysop": "Sys Op", "secret_file": "secret.txt"},
  "users": [{"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"})" +
                                      users + R"(]
  )" + more + R"(
})");
    std::string why;
    ok_ = StartServerProgram({std::string(KZ_BIN_DIR) + "/qoserver", "--data", dir + "/data", "--seed",
                              dir + "/seed.json", "--port", "0", "--discovery-port", "0", "--local-endpoint", "",
                              "--name", "abuse"},
                             &child_, &ports_, &why);
    why_ = why;
  }
  ~ServerProgram() {
    if (child_) {
      child_->Term();
      child_->Finish(10000);
    }
  }
  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }
  const std::string& Binding() const { return ports_.binding; }
  int Port() const { return std::stoi(ports_.binding.substr(ports_.binding.rfind('[') + 1)); }
  pid_t Pid() const { return child_ ? child_->Pid() : -1; }
  bool Said(const std::string& text, int ms) { return child_ && child_->WaitFor(text, ms); }
  std::string Log() const { return child_ ? child_->Output() : std::string(); }

 private:
  std::unique_ptr<Child> child_;
  ServerPorts ports_;
  bool ok_ = false;
  std::string why_;
};

// This thread's own connection and context, logged in as USER.
void ConnectAs(const std::string& binding, int32_t user, const char* password) {
  SetBrakkenErrorMode(0);
  SetBrakkenThreadContext(nullptr);
  ASSERT_EQ(QosrvConnectBinding(nullptr, binding.c_str()), 1) << std::hex << plat::GetLastError();
  ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
  TUserRecord rec{};
  ASSERT_EQ(LoginUser(user, password, &rec), 1) << std::hex << plat::GetLastError();
}

void Disconnect() {
  if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
  SetBrakkenThreadContext(nullptr);
  QosrvDisconnect();
}

}  // namespace

// A plain user opens 128 find handles on a file area of 40,000 long names and
// keeps them: each holds its place in the listing, not the listing, so the
// server stays small; each handle still gives the area's entries in order.
TEST(HostAbuse, FindHandlesOnALargeAreaHoldLittleMemory) {
  constexpr int kFiles = 40000;
  constexpr int kHandles = 128;
  constexpr long kLimitKb = 64 * 1024;
  const std::string dir = MakeTempDir();
  const std::string area = dir + "/data/files/areas/big";
  std::filesystem::create_directories(area);
  auto name = [](int i) {
    char head[8];
    std::snprintf(head, sizeof head, "F%05d", i);
    return std::string(head) + std::string(157, 'x');  // 163 characters
  };
  for (int i = 0; i < kFiles; ++i) {
    const int fd = ::open((area + "/" + name(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << i;
    ::close(fd);
  }
  ServerProgram server(dir, R"(, {"id": 2, "name": "Plain User", "password": "plainpw", "security": "Users"})",
                       R"(, "file_areas": [{"number": 0, "name": "Big", "dir": "areas/big"}])");
  ASSERT_TRUE(server.Ok()) << server.Why();
  ASSERT_NO_FATAL_FAILURE(ConnectAs(server.Binding(), 2, "plainpw"));

  std::vector<int32_t> handles;
  for (int i = 0; i < kHandles; ++i) {
    TQoFindData fd{};
    const int32_t h = QoFindFirstFile("qo:\\file\\area(0)\\*", &fd);
    ASSERT_NE(h, -1) << "handle " << i << ": " << plat::GetLastError();
    EXPECT_EQ(std::string(fd.FileName), name(0));
    handles.push_back(h);
    // Checked as it grows, so that a server that copies listings fails here
    // before it takes the machine's memory.
    const long peak = StatusKb(server.Pid(), "VmHWM:");
    ASSERT_GT(peak, 0);
    ASSERT_LT(peak, kLimitKb) << "after " << i + 1 << " handles";
  }
  // One handle read on across several readings of the directory.
  TQoFindData fd{};
  for (int i = 1; i < 1000; ++i) {
    ASSERT_EQ(QoFindNextFile(handles[5], &fd), 1) << i;
    ASSERT_EQ(std::string(fd.FileName), name(i));
  }
  const long peak = StatusKb(server.Pid(), "VmHWM:");
  EXPECT_LT(peak, kLimitKb) << "qoserver's peak with " << kHandles << " handles open";
  for (int32_t h : handles) EXPECT_EQ(QoFindClose(h), 1);
  Disconnect();
}

// 3,000 connections from one client in three seconds, none of which binds
// (idle, a bind's first bytes, a bind announcing 65,535 bytes): another
// user's login goes through at once all the while. The issue's figure is two
// seconds; a loaded machine may need longer for any login, so the limit is
// that or five times this machine's login before the burst, whichever is more.
TEST(HostAbuse, ABurstOfConnectionsThatNeverBindKeepsNobodyWaiting) {
  constexpr int kBurst = 3000;
  constexpr auto kSpread = std::chrono::milliseconds(3000);
  if (!Descriptors(kBurst + 1024)) GTEST_SKIP() << "this process may not hold " << kBurst + 1024 << " descriptors";
  ServerProgram server(MakeTempDir(), R"(, {"id": 2, "name": "Other User", "password": "otherpw"})");
  ASSERT_TRUE(server.Ok()) << server.Why();

  // A login from nothing: connect, context, the user's login.
  auto login = [&server]() -> Clock::duration {
    const auto start = Clock::now();
    ConnectAs(server.Binding(), 2, "otherpw");
    const auto took = Clock::now() - start;
    Disconnect();
    return took;
  };
  Clock::duration before{};
  for (int i = 0; i < 3; ++i) before = std::max(before, login());
  ASSERT_FALSE(HasFatalFailure());

  std::atomic<int> opened{0};
  std::atomic<bool> allOpened{false}, release{false};
  std::atomic<int> refused{0};  // the error of a connect that failed
  std::thread burst([&] {
    std::vector<int> fds;
    plat::rpc::ContextElement e{0, qoproc::kInterface, {plat::rpc::kNdrSyntax}};
    std::vector<uint8_t> announced = plat::rpc::EncodeBind(plat::rpc::kBind, 1, 4280, 4280, 0, {e});
    announced[8] = announced[9] = 0xFF;  // 65,535 bytes to come
    const auto start = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
      std::this_thread::sleep_until(start + kSpread * i / kBurst);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(server.Port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        refused = errno;
        continue;
      }
      if (i % 3 == 1) ::send(fd, announced.data(), 4, MSG_NOSIGNAL);
      if (i % 3 == 2) ::send(fd, announced.data(), 20, MSG_NOSIGNAL);
      fds.push_back(fd);
      ++opened;
    }
    allOpened = true;
    for (int waited = 0; !release && waited < 60000; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int fd : fds) ::close(fd);
  });

  while (opened < kBurst / 10 && !allOpened) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<Clock::duration> during;
  while (!allOpened) during.push_back(login());
  during.push_back(login());  // with the whole burst held
  release = true;
  burst.join();
  const int made = opened;

  const auto ms = [](Clock::duration d) { return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  const long limit = std::max(2000L, 5 * ms(before));
  std::string all;
  Clock::duration worst{};
  for (auto d : during) {
    all += std::to_string(ms(d)) + " ";
    worst = std::max(worst, d);
  }
  EXPECT_GE(made, kBurst * 9 / 10) << "the burst could not open its connections: " << std::strerror(refused);
  EXPECT_LE(ms(worst), limit) << "logins during the burst (ms): " << all << "; before it: " << ms(before);
  EXPECT_TRUE(server.Said("connections that have not bound: the oldest of them closed", 10000)) << server.Log();
}

namespace {

// A client of the host interface from another address of this machine's
// loopback: raw RPC over a socket bound to ADDRESS, each procedure marshalled
// as the client library marshals it.
class ClientFrom {
 public:
  ClientFrom(const char* address, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{}, to{};
    self.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, address, &self.sin_addr);
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    plat::rpc::ContextElement e{0, qoproc::kInterface, {plat::rpc::kNdrSyntax}};
    const auto bind = plat::rpc::EncodeBind(plat::rpc::kBind, 1, 4280, 4280, 0, {e});
    std::vector<uint8_t> pdu;
    plat::rpc::Pdu p;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
          ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && SendAll(bind) && Read(pdu) &&
          plat::rpc::ParsePdu(pdu.data(), pdu.size(), p) && p.header.type == plat::rpc::kBindAck;
  }
  ~ClientFrom() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }
  // A procedure on this client's context (procedure 2 makes it).
  uint32_t Call(uint16_t op, std::initializer_list<qoproc::ArgRef> args) {
    qoproc::Transport t = [this](uint16_t opnum, std::span<const uint8_t> request, plat::rpc::Reply& reply) {
      for (const auto& f :
           plat::rpc::EncodeFragments(plat::rpc::kRequest, ++callId_, 0, opnum, request, plat::rpc::kMinFragment))
        if (!SendAll(f)) return uint32_t(plat::rpc::kRpcCallFailed);
      reply.stub.clear();
      for (;;) {
        std::vector<uint8_t> pdu;
        plat::rpc::Pdu p;
        if (!Read(pdu) || !plat::rpc::ParsePdu(pdu.data(), pdu.size(), p)) return uint32_t(plat::rpc::kRpcCallFailed);
        if (p.header.type == plat::rpc::kFault) return plat::rpc::StatusOfFault(p.status);
        reply.stub.insert(reply.stub.end(), p.stub.begin(), p.stub.end());
        if (p.header.flags & plat::rpc::kPfcLastFrag) return uint32_t(0);
      }
    };
    return qoproc::ClientCall(*qoproc::FindProc(op), t, &ctx_, std::span<const qoproc::ArgRef>(args.begin(), args.size()));
  }
  // One login as the client library makes it: the password's answer, and on
  // a refusal the answer of its 14-character form.
  uint32_t LoginUser(int32_t user, const std::string& password) {
    TUserRecord rec{};
    uint32_t st = 0;
    for (const std::string& secret : {password, qopw::HashPassword14(password)}) {
      char challenge[80] = {};
      if (Call(15, {qoproc::Out(challenge), qoproc::I(sizeof challenge)}) != 0) return plat::rpc::kRpcCallFailed;
      const std::string answer = qopw::Md5HexText(challenge + secret);
      st = Call(19, {qoproc::I(user), qoproc::In(answer.c_str()), qoproc::Out(&rec)});
      if (st != kIncorrectPassword) break;
    }
    return st;
  }

 private:
  bool SendAll(const std::vector<uint8_t>& b) {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
  }
  bool Read(std::vector<uint8_t>& pdu) { return ReadPdu(fd_, pdu, 30000); }

  int fd_ = -1;
  bool ok_ = false;
  uint32_t callId_ = 1;
  plat::rpc::ContextHandle ctx_;
};

}  // namespace

// Five wrong passwords for the sysop from one client address lock the sysop
// out for that address alone, each refusal a little slower than the one
// before: the sysop's own login from another address goes through, and the
// log names the address that failed.
TEST(HostAbuse, WrongPasswordsLockTheAccountOnlyForTheClientThatSentThem) {
  (void)kWork;
  LocalServer s;
  s.opt.lockoutFailures = 5;
  ASSERT_EQ(s.Start(), "");
  testing::internal::CaptureStderr();
  ClientFrom guesser("127.0.0.2", s.server->TcpPort());
  ASSERT_TRUE(guesser.Ok());
  ASSERT_EQ(guesser.Call(2, {qoproc::In("guesser"), qoproc::In("ELSEWHERE"), qoproc::In("guess")}), 0u);
  const auto start = Clock::now();
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(guesser.LoginUser(1, "guess" + std::to_string(i)), kIncorrectPassword) << i;
  // The fifth locks: its second answer, and the right password after it, find the lock.
  EXPECT_EQ(guesser.LoginUser(1, "guess5"), kAccountLockedOut);
  const auto spent = Clock::now() - start;
  EXPECT_EQ(guesser.LoginUser(1, "hello"), kAccountLockedOut);
  EXPECT_GE(spent, std::chrono::milliseconds(100 + 200 + 300 + 400 + 500)) << "each refusal waits longer";

  // The sysop, from this machine's own address.
  SetBrakkenErrorMode(0);
  SetBrakkenThreadContext(nullptr);
  ASSERT_EQ(QosrvConnectBinding(nullptr, ("ncacn_ip_tcp:127.0.0.1[" + std::to_string(s.server->TcpPort()) + "]").c_str()),
            1);
  ASSERT_EQ(BrakkenServerCreateContext(), 1);
  EXPECT_EQ(LoginUser(1, "wrong", nullptr), 0);  // one failure of its own: counted apart
  EXPECT_EQ(plat::GetLastError(), kIncorrectPassword);
  EXPECT_EQ(LoginUser(1, "hello", nullptr), 1) << std::hex << plat::GetLastError();
  Disconnect();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("login of user 1 refused (127.0.0.2 uid "), std::string::npos) << log;
  EXPECT_NE(log.find("user 1 locked out for 127.0.0.2 uid "), std::string::npos) << log;
  EXPECT_EQ(log.find("locked out for 127.0.0.1"), std::string::npos) << log;
}

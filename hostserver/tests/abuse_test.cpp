// The qoserver program under one client's abuse: find handles over a large
// file area, a burst of connections that never bind, wrong passwords from
// many addresses of this machine, contexts that nobody logs in on. Each is
// bounded in count and time and stops by itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostclient/proctable.h"
#include "hostclient/qopassword.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/rawclient.h"
#include "platform/lasterror.h"
#include "platform/rpc.h"

using namespace hosttest;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kWork = MakeHostTestDir();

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
// keeps them: each holds its directory and its place in it, not the listing,
// so the server stays small; each handle gives the area's entries, each once.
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
  std::string first;  // the directory's first entry: every handle starts there
  for (int i = 0; i < kHandles; ++i) {
    TQoFindData fd{};
    const int32_t h = QoFindFirstFile("qo:\\file\\area(0)\\*", &fd);
    ASSERT_NE(h, -1) << "handle " << i << ": " << plat::GetLastError();
    if (i == 0) first = fd.FileName;
    EXPECT_EQ(std::string(fd.FileName), first);
    handles.push_back(h);
    // Checked as it grows, so that a server that copies listings fails here
    // before it takes the machine's memory.
    const long peak = StatusKb(server.Pid(), "VmHWM:");
    ASSERT_GT(peak, 0);
    ASSERT_LT(peak, kLimitKb) << "after " << i + 1 << " handles";
  }
  // One handle read on across several readings of the directory: names of
  // the area, none twice.
  std::set<std::string> seen{first};
  TQoFindData fd{};
  for (int i = 1; i < 1000; ++i) {
    ASSERT_EQ(QoFindNextFile(handles[5], &fd), 1) << i;
    const std::string n = fd.FileName;
    ASSERT_EQ(n.size(), name(0).size()) << n;
    ASSERT_TRUE(seen.insert(n).second) << n << " came twice";
    ASSERT_LT(std::stoi(n.substr(1, 5)), kFiles) << n;
  }
  const long peak = StatusKb(server.Pid(), "VmHWM:");
  EXPECT_LT(peak, kLimitKb) << "qoserver's peak with " << kHandles << " handles open";
  for (int32_t h : handles) EXPECT_EQ(QoFindClose(h), 1);
  Disconnect();
}

// 3,000 connections from one client in three seconds, none of which binds
// (idle, a bind's first bytes, a bind announcing 65,535 bytes): another
// user's login goes through at once all the while. At once means within two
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

// One Unix user guesses the sysop's password from 200 addresses of this
// machine's loopback, five wrong passwords from each. Every such address is
// that user: the fifth answer checked (the first of the third login, each
// login answering twice) locks the account for it, and each later guess is
// refused unchecked, the right password from a fresh address too; each of
// the first five refusals waits longer than the one before. The system login
// of the same user still goes through, the sysop logs in as another Unix
// user of the machine (where the test may run a program as one), and the log
// names the user.
TEST(HostAbuse, WrongPasswordsFromAnyLoopbackAddressCountAgainstTheirUnixUser) {
  (void)kWork;
  LocalServer s;
  s.opt.lockoutFailures = 5;
  ASSERT_EQ(s.Start(), "");
  testing::internal::CaptureStderr();
  const std::string uid = "uid " + std::to_string(geteuid());
  auto address = [](int a) { return "127.0." + std::to_string(1 + a / 200) + "." + std::to_string(2 + a % 200); };
  int checked = 0, locked = 0;
  const auto start = Clock::now();
  Clock::duration firstFive{};
  for (int a = 0; a < 200; ++a) {
    ClientFrom guesser(address(a), s.server->TcpPort());
    ASSERT_TRUE(guesser.Ok()) << address(a);
    ASSERT_EQ(guesser.MakeContext(), 0u) << address(a);
    for (int i = 0; i < 5; ++i) {
      const uint32_t st = guesser.LoginUser(1, "guess" + std::to_string(a * 5 + i));
      if (st == kIncorrectPassword)
        ++checked;
      else if (st == kAccountLockedOut)
        ++locked;
      else
        ADD_FAILURE() << address(a) << ": 0x" << std::hex << st;
    }
    if (a == 0) firstFive = Clock::now() - start;
  }
  // Two logins of two answers each, then the fifth answer locks; its own
  // second answer finds the lock already.
  EXPECT_EQ(checked, 2);
  EXPECT_EQ(locked, 998);
  EXPECT_GE(firstFive, std::chrono::milliseconds(100 + 200 + 300 + 400 + 500)) << "each refusal waits longer";
  ClientFrom owner(address(200), s.server->TcpPort());
  ASSERT_TRUE(owner.Ok());
  ASSERT_EQ(owner.MakeContext(), 0u);
  EXPECT_EQ(owner.LoginUser(1, "hello"), kAccountLockedOut);
  EXPECT_EQ(owner.LoginSystem("tarn-secret"), 0u);
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0) {
    const std::string other = MakeTempDir();
    ASSERT_EQ(chmod(other.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((other + "/reg").c_str(), 0700), 0);
    ASSERT_EQ(chown((other + "/reg").c_str(), 65534, 65534), 0);
    const RunResult r = RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    std::string(KZ_BIN_DIR) + "/qohost", "login", "--user", "Sys Op"},
                                   {{"BrakkenServer", s.opt.name},
                                    {"BrakkenServerIP", "127.0.0.1"},
                                    {"KZ_DISCOVERY_PORT", std::to_string(s.server->DiscoveryPort())},
                                    {"KZ_REGISTRY_DIR", other + "/reg"},
                                    {"KZ_RPC_DIR", other + "/rpc"},
                                    {"QOHOST_PASSWORD", "hello"}});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("user Sys Op (id 1) logged in"), std::string::npos) << r.output;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("login of user 1 refused (127.0.1.2 " + uid + ")"), std::string::npos) << log;
  EXPECT_NE(log.find("user 1 locked out for " + uid + " for 300 s"), std::string::npos) << log;
  EXPECT_EQ(log.find("locked out for 127."), std::string::npos) << log;
}

// A stranger makes contexts on one connection and never logs in on any:
// 100,000 calls of procedure 2. Past 64 each is refused with 1723 and the
// refusal logged; the server stays small, and another client's login goes
// through. The source (this machine's Unix user, whatever its address) holds
// 256 at most; a context given back makes room for one more.
TEST(HostAbuse, ContextsNobodyLogsInOnAreCappedPerConnectionAndSource) {
  constexpr int kCalls = 100000;
  constexpr long kLimitKb = 64 * 1024;
  constexpr long kGrowthKb = 8 * 1024;
  constexpr uint32_t kTooBusy = plat::rpc::kRpcServerTooBusy;
  ServerProgram server(MakeTempDir(), R"(, {"id": 2, "name": "Other User", "password": "otherpw"})");
  ASSERT_TRUE(server.Ok()) << server.Why();
  const std::string uid = "uid " + std::to_string(geteuid());
  auto args = {qoproc::In("stranger"), qoproc::In("ELSEWHERE"), qoproc::In("flood")};
  auto count = [](const std::vector<uint32_t>& v, uint32_t st) { return std::count(v.begin(), v.end(), st); };

  ClientFrom stranger("127.0.0.9", server.Port());
  ASSERT_TRUE(stranger.Ok());
  ASSERT_EQ(stranger.MakeContext(), 0u);  // one it keeps a handle of
  const long before = StatusKb(server.Pid(), "VmHWM:");
  ASSERT_GT(before, 0);
  const std::vector<uint32_t> made = stranger.CallMany(2, args, kCalls - 1);
  ASSERT_EQ(made.size(), size_t(kCalls - 1));
  EXPECT_EQ(count(made, 0), 63);
  EXPECT_EQ(count(made, kTooBusy), kCalls - 64);
  const long peak = StatusKb(server.Pid(), "VmHWM:");
  if (kPeaksMeasurable) {
    EXPECT_LT(peak, kLimitKb) << "qoserver's peak after " << kCalls << " contexts asked for";
    // What 64 contexts take; 100,000 took some 45 MB.
    EXPECT_LT(peak - before, kGrowthKb) << "qoserver grew from " << before << " kB to " << peak << " kB";
  }
  EXPECT_TRUE(server.Said("a context of 127.0.0.9 " + uid + " refused: 64 made on its connection and 64 from " +
                              uid + " have nobody logged in",
                          10000))
      << server.Log();

  // Meanwhile a client of the same user logs in ...
  ASSERT_NO_FATAL_FAILURE(ConnectAs(server.Binding(), 2, "otherpw"));
  Disconnect();
  // ... and other connections of that user fill the source's share.
  std::vector<std::unique_ptr<ClientFrom>> more;
  for (int c = 0; c < 4; ++c) {
    more.push_back(std::make_unique<ClientFrom>("127.0.0." + std::to_string(10 + c), server.Port()));
    ASSERT_TRUE(more.back()->Ok());
    EXPECT_EQ(count(more.back()->CallMany(2, args, 80), 0), c < 3 ? 64 : 0) << "connection " << c;
  }
  EXPECT_EQ(stranger.Call(7, {}), 0u);  // one given back ...
  EXPECT_EQ(more.back()->MakeContext(), 0u);  // ... is one more for the source
  EXPECT_EQ(more.back()->MakeContext(), kTooBusy);
}

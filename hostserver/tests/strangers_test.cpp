// Strangers at a host that other hosts reach (qoserver --listen 0.0.0.0) from
// many addresses: floods of connections that bind and never log in (with
// this machine's clients logging in amid them) or never bind, and password
// guesses spread over 200 addresses. They run in a private network
// namespace (unshare -rn) whose lo takes every address of 10.77.0.0/16, so
// that the strangers come from addresses that are not this machine's
// loopback. Each outer test starts this program again inside such a
// namespace with KZ_HOST_STRANGERS set, which registers the inner tests:
// they need the namespace and exist only there. Bounded in count and time.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/rawclient.h"
#include "platform/lasterror.h"

using namespace hosttest;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kWork = MakeHostTestDir();
constexpr char kInside[] = "KZ_HOST_STRANGERS";
constexpr char kServerAddress[] = "10.77.0.1";

// Runs the inner test NAME in a private network namespace and reports its
// result; skipped where this system gives no such namespace.
void Flood();
void Guess();
void Logins();
void Room();
void Unbound();

// The inner tests, registered only inside the namespace.
const bool kRegistered = [] {
  if (!std::getenv(kInside)) return false;
  for (auto [name, fn] : {std::pair<const char*, void (*)()>{"Flood", Flood}, {"Guess", Guess}, {"Logins", Logins},
                          {"Room", Room}, {"Unbound", Unbound}}) {
    testing::RegisterTest("HostStrangersInside", name, nullptr, nullptr, __FILE__, __LINE__, [fn = fn]() -> testing::Test* {
      struct Inner : testing::Test {
        void (*body)();
        explicit Inner(void (*b)()) : body(b) {}
        void TestBody() override { body(); }
      };
      return new Inner(fn);
    });
  }
  return true;
}();

void RunInside(const std::string& name) {
  (void)kWork;
  (void)kRegistered;
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string test = "HostStrangersInside." + name;
  RunResult r = RunProgram({"/usr/bin/unshare", "-rn", self, "--gtest_filter=" + test, "--gtest_color=no"},
                           {{kInside, "1"}}, 300000);
  if (r.output.find("[ RUN      ] " + test) == std::string::npos || r.output.find("[  SKIPPED ]") != std::string::npos)
    GTEST_SKIP() << "no private network namespace here (unshare -rn, or ip inside it, failed): " << r.output;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("[       OK ] " + test), std::string::npos) << r.output;
}

// Inside: lo up, and every address of 10.77.0.0/16 this machine's own.
void Network() {
  std::string ip;
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) ip = p;
  if (ip.empty()) GTEST_SKIP() << "no ip program";
  const RunResult r = RunProgram({"/bin/sh", "-c", ip + " link set lo up && " + ip + " route replace local 10.77.0.0/16 dev lo"},
                                 {}, 30000);
  if (r.exitCode != 0) GTEST_SKIP() << "cannot set up lo: " << r.output;
}

// The address of stranger I: 10.77.(1 + I / 250).(1 + I % 250), from BASE on.
std::string Stranger(int base, int i) {
  const int k = base + i;
  return "10.77." + std::to_string(1 + k / 250) + "." + std::to_string(1 + k % 250);
}

// A context of this thread logged in as USER with PASSWORD; null on failure.
THostContext LoggedIn(int32_t user, const char* password) {
  SetBrakkenThreadContext(nullptr);
  if (BrakkenServerCreateContext() != 1) return nullptr;
  TUserRecord rec{};
  if (LoginUser(user, password, &rec) != 1) return nullptr;
  return GetBrakkenThreadContext();
}

// Whether CTX is still logged in as USER and its next call that needs the
// login succeeds.
void StillLoggedIn(THostContext ctx, int32_t user, const std::string& when) {
  SetBrakkenThreadContext(ctx);
  TUserRecord rec{};
  EXPECT_EQ(BrakkenLoggedIn(&rec), 1) << "user " << user << " " << when << ": 0x" << std::hex << plat::GetLastError();
  EXPECT_EQ(rec.User.UserId, user) << when;
  TUserRecord self{};
  int32_t pos = 0;
  EXPECT_EQ(GetUserById(user, &self, &pos), 1) << "user " << user << " " << when << ": 0x" << std::hex
                                                 << plat::GetLastError();
}

// COUNT connections from ADDRESSES in turn, each sending a bind and reading
// its answer, kept open; the descriptors (-1 for a connection that failed).
// EACH is told how many were made after each one.
std::vector<int> Burst(const std::vector<std::string>& addresses, int count, int port, int& acked,
                       const std::function<void(int made)>& each = {}) {
  plat::rpc::ContextElement e{0, qoproc::kInterface, {plat::rpc::kNdrSyntax}};
  const auto bind = plat::rpc::EncodeBind(plat::rpc::kBind, 1, 4280, 4280, 0, {e});
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectFrom(addresses[size_t(i) % addresses.size()], kServerAddress, port);
    std::vector<uint8_t> pdu;
    plat::rpc::Pdu p;
    if (fd >= 0 && ::send(fd, bind.data(), bind.size(), MSG_NOSIGNAL) == ssize_t(bind.size()) &&
        ReadPdu(fd, pdu, 30000) && plat::rpc::ParsePdu(pdu.data(), pdu.size(), p) &&
        p.header.type == plat::rpc::kBindAck)
      ++acked;
    fds.push_back(fd);
    if (each) each(i + 1);
  }
  return fds;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  fds.clear();
}

// A user and the sysop sit logged in and idle on this machine; a client of
// its own address has bound and not logged in yet. 3,000 connections from
// one address bind and never log in, then 3,000 from 300 addresses: the
// first address is held to its share, the second burst fills the table and
// makes room among the strangers alone. Both logins stand, their next calls
// succeed, the waiting client is kept, and the closings are logged.
void Flood() {
  ASSERT_TRUE(Descriptors(8192)) << "this process may not hold 8,192 descriptors";
  ASSERT_NO_FATAL_FAILURE(Network());
  if (testing::Test::IsSkipped()) return;
  ServerProgram server(MakeTempDir(), R"(, {"id": 2, "name": "Plain User", "password": "plainpw"})", "",
                       {"--listen", "0.0.0.0"});
  ASSERT_TRUE(server.Ok()) << server.Why();
  SetBrakkenErrorMode(0);
  ASSERT_EQ(QosrvConnectBinding(nullptr, server.Binding().c_str()), 1) << std::hex << plat::GetLastError();
  const THostContext user = LoggedIn(2, "plainpw");
  ASSERT_NE(user, nullptr) << std::hex << plat::GetLastError();
  const THostContext sysop = LoggedIn(1, "hello");
  ASSERT_NE(sysop, nullptr) << std::hex << plat::GetLastError();
  ClientFrom waiting("10.77.200.1", server.Port(), kServerAddress);
  ASSERT_TRUE(waiting.Ok());

  int acked = 0;
  std::vector<int> one = Burst({Stranger(0, 0)}, 3000, server.Port(), acked);
  EXPECT_EQ(acked, 3000) << "each bind is answered; the oldest of the address's go";
  EXPECT_TRUE(server.Said(Stranger(0, 0) + " holds 64 connections on which nobody has logged in: the oldest of them closed",
                          10000))
      << server.Log();
  StillLoggedIn(user, 2, "after 3,000 binds from one address");
  StillLoggedIn(sysop, 1, "after 3,000 binds from one address");

  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back(Stranger(1, i));
  acked = 0;
  std::vector<int> spread = Burst(many, 3000, server.Port(), acked);
  EXPECT_EQ(acked, 3000);
  EXPECT_TRUE(server.Said("512 connections served: the oldest of 10.77.", 10000)) << server.Log();
  StillLoggedIn(user, 2, "after 3,000 binds from 300 addresses");
  StillLoggedIn(sysop, 1, "after 3,000 binds from 300 addresses");
  EXPECT_EQ(waiting.MakeContext(), 0u) << "the client that held one connection of its address was kept";
  EXPECT_EQ(server.Log().find("refused: all 512 connections served"), std::string::npos) << server.Log();

  CloseAll(one);
  CloseAll(spread);
  for (THostContext c : {user, sysop}) {
    SetBrakkenThreadContext(c);
    EXPECT_EQ(BrakkenServerDeleteContext(), 1);
  }
  SetBrakkenThreadContext(nullptr);
  QosrvDisconnect();
}

// Wrong passwords for the sysop from elsewhere: twenty addresses, one each,
// reach the account's ceiling; past it, attempts from elsewhere are checked
// one at a time with a delay that doubles, so 200 addresses five guesses
// each get a handful checked and the rest refused unchecked. The sysop at
// this machine's console logs in all the while, which ends the count; the
// system login from elsewhere was never held up. Each new delay is logged.
void Guess() {
  ASSERT_NO_FATAL_FAILURE(Network());
  if (testing::Test::IsSkipped()) return;
  ServerProgram server(MakeTempDir(), "", "", {"--listen", "0.0.0.0"});
  ASSERT_TRUE(server.Ok()) << server.Why();
  const int port = server.Port();
  auto attempt = [port](const std::string& from, const std::string& password) -> uint32_t {
    ClientFrom c(from, port, kServerAddress);
    if (!c.Ok() || c.MakeContext() != 0) return plat::rpc::kRpcCallFailed;
    return c.LoginUser(1, password);
  };

  Clock::time_point began;  // of the last attempt
  for (int a = 0; a < 20; ++a) {
    began = Clock::now();
    EXPECT_EQ(attempt(Stranger(0, a), "guess"), kIncorrectPassword) << a;
  }
  // The next three are each checked no sooner than the delay after the one
  // before was (so answered no sooner than that after it began), and each
  // doubles the delay.
  int next = 20;
  for (const int wait : {500, 1000, 2000}) {
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(attempt(Stranger(0, next++), "guess"), kIncorrectPassword) << wait;
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(wait - 5)) << "the attempt after a delay of " << wait
                                                                         << " ms";
    began = start;
  }
  EXPECT_TRUE(server.Said("user 1: 20 failed logins from all sources; attempts from elsewhere are now taken one every "
                          "0.5 s",
                          10000))
      << server.Log();
  for (const char* delay : {"one every 1 s", "one every 2 s", "one every 4 s"})
    EXPECT_TRUE(server.Said(delay, 10000)) << delay << "\n" << server.Log();

  // 200 addresses, five guesses each, 20 at a time.
  std::atomic<int> checked{0}, refused{0}, other{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([&, t] {
      for (int a = t; a < 200; a += 20)
        for (int i = 0; i < 5; ++i) {
          const uint32_t st = attempt(Stranger(100, a), "guess" + std::to_string(i));
          (st == kIncorrectPassword ? checked : st == kAccountLockedOut ? refused : other)++;
        }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Turns come 4 s, 8 s, 16 s ... apart (2 s of hold besides): in SECS at
  // most this many of them, however the guesses were spread.
  const int turns = 1 + int(std::log2(1.0 + (secs + 2.0) / 4.0));
  EXPECT_EQ(other.load(), 0);
  EXPECT_LE(checked.load(), turns) << "of 1,000 guesses in " << secs << " s";
  EXPECT_EQ(checked + refused, 1000);
  EXPECT_TRUE(server.Said("attempts from elsewhere are taken one every", 10000)) << server.Log();

  // The owner at this machine's console, and the system login from elsewhere.
  SetBrakkenErrorMode(0);
  SetBrakkenThreadContext(nullptr);
  ASSERT_EQ(QosrvConnectBinding(nullptr, server.Binding().c_str()), 1);
  ASSERT_EQ(BrakkenServerCreateContext(), 1);
  TUserRecord rec{};
  EXPECT_EQ(LoginUser(1, "hello", &rec), 1) << std::hex << plat::GetLastError();
  BrakkenServerDeleteContext();
  SetBrakkenThreadContext(nullptr);
  QosrvDisconnect();
  ClientFrom system(Stranger(400, 0), port, kServerAddress);
  ASSERT_TRUE(system.Ok());
  ASSERT_EQ(system.MakeContext(), 0u);
  EXPECT_EQ(system.LoginSystem("tarn-secret"), 0u);
  // The owner's login ended the count: from elsewhere the right password goes through.
  EXPECT_EQ(attempt(Stranger(400, 1), "hello"), 0u);
}

// 3,000 connections from 3,000 addresses, one each, bind and stay, while a
// user of this machine logs in 20 times through the client library, each
// login amid the flood once the table of 512 is full: none fails, for the
// table makes room among the other hosts alone, never by a client of this
// machine that has just connected to log in.
void Logins() {
  ASSERT_TRUE(Descriptors(8192)) << "this process may not hold 8,192 descriptors";
  ASSERT_NO_FATAL_FAILURE(Network());
  if (testing::Test::IsSkipped()) return;
  ServerProgram server(MakeTempDir(), R"(, {"id": 2, "name": "Plain User", "password": "plainpw"})", "",
                       {"--listen", "0.0.0.0"});
  ASSERT_TRUE(server.Ok()) << server.Why();
  SetBrakkenErrorMode(0);
  std::vector<std::string> addresses;
  for (int i = 0; i < 3000; ++i) addresses.push_back(Stranger(0, i));

  // Login K starts once 600 + 100 K connections are in; the flood goes on
  // meanwhile and waits at 650 + 100 K until that login is over.
  constexpr int kLogins = 20;
  std::mutex mu;
  std::condition_variable cv;
  int made = 0, loginsOver = 0, acked = 0;
  std::vector<int> fds;
  std::thread flood([&] {
    fds = Burst(addresses, 3000, server.Port(), acked, [&](int n) {
      std::unique_lock lk(mu);
      made = n;
      cv.notify_all();
      const int k = (n - 650) / 100;
      if (n >= 650 && (n - 650) % 100 == 0 && k < kLogins)
        cv.wait_for(lk, std::chrono::seconds(60), [&] { return loginsOver > k; });
    });
  });
  std::vector<std::string> failures;
  for (int k = 0; k < kLogins; ++k) {
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(60), [&] { return made >= 600 + 100 * k; });
    }
    SetBrakkenThreadContext(nullptr);
    const bool ok = QosrvConnectBinding(nullptr, server.Binding().c_str()) == 1 && BrakkenServerCreateContext() == 1 &&
                    LoginUser(2, "plainpw", nullptr) == 1;
    if (!ok) {
      std::ostringstream why;
      why << "login " << k << ": 0x" << std::hex << plat::GetLastError();
      failures.push_back(why.str());
    }
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    SetBrakkenThreadContext(nullptr);
    QosrvDisconnect();
    std::lock_guard lk(mu);
    loginsOver = k + 1;
    cv.notify_all();
  }
  flood.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kLogins << " failed, the first " << failures[0]
                                << "\n" << server.Log();
  EXPECT_EQ(acked, 3000);
  EXPECT_TRUE(server.Said("512 connections served: the oldest of 10.77.", 10000)) << server.Log();
  EXPECT_EQ(server.Log().find("the oldest of uid"), std::string::npos) << server.Log();
  CloseAll(fds);
}

// A table of four connections. A newcomer from another host makes room by
// another host's oldest, however old this machine's are; a newcomer of this
// machine by another host's too, and by this machine's oldest only when no
// other host's is left; when only this machine's remain, another host's
// newcomer is refused and that is logged.
void Room() {
  ASSERT_NO_FATAL_FAILURE(Network());
  if (testing::Test::IsSkipped()) return;
  ServerProgram server(MakeTempDir(), "", "", {"--listen", "0.0.0.0", "--max-connections", "4"});
  ASSERT_TRUE(server.Ok()) << server.Why();
  const int port = server.Port();
  std::vector<std::unique_ptr<ClientFrom>> here, there;
  auto fromHere = [&] {
    here.push_back(std::make_unique<ClientFrom>("127.0.0.1", port));
    return here.back()->Ok();
  };
  auto fromThere = [&] {
    there.push_back(std::make_unique<ClientFrom>(Stranger(0, int(there.size())), port, kServerAddress));
    return there.back()->Ok();
  };
  // Which of them are still served: '+' served, '-' closed.
  auto served = [](const std::vector<std::unique_ptr<ClientFrom>>& clients) {
    std::string s;
    for (auto& c : clients) s += c->MakeContext() == 0 ? '+' : '-';
    return s;
  };

  ASSERT_TRUE(fromHere());
  ASSERT_TRUE(fromHere());
  ASSERT_TRUE(fromThere());
  ASSERT_TRUE(fromThere());
  ASSERT_TRUE(fromThere()) << "another host's newcomer is taken";
  EXPECT_EQ(served(here), "++") << "this machine's two, though the oldest, are kept";
  EXPECT_EQ(served(there), "-++") << "another host's oldest went";
  ASSERT_TRUE(fromHere());
  EXPECT_EQ(served(there), "--+") << "a newcomer of this machine takes another host's place first";
  ASSERT_TRUE(fromHere());
  EXPECT_EQ(served(there), "---");
  EXPECT_EQ(served(here), "++++");
  EXPECT_FALSE(fromThere()) << "only this machine's are left: another host's newcomer is refused";
  EXPECT_TRUE(server.Said("a connection of " + Stranger(0, 3) +
                              " refused: all 4 connections served are of logged-in clients or of this machine",
                          10000))
      << server.Log();
  EXPECT_EQ(served(here), "++++");
  ASSERT_TRUE(fromHere()) << "a newcomer of this machine takes the place of this machine's oldest";
  EXPECT_EQ(served(here), "-++++");
}

// A client of this machine that has connected and not yet sent its bind
// outlasts 300 connections from 300 other addresses that never bind: the
// server holds 256 unbound connections and makes room among the other
// hosts' alone.
void Unbound() {
  ASSERT_TRUE(Descriptors(2048)) << "this process may not hold 2,048 descriptors";
  ASSERT_NO_FATAL_FAILURE(Network());
  if (testing::Test::IsSkipped()) return;
  ServerProgram server(MakeTempDir(), "", "", {"--listen", "0.0.0.0"});
  ASSERT_TRUE(server.Ok()) << server.Why();
  const int mine = ConnectFrom("127.0.0.1", "127.0.0.1", server.Port());
  ASSERT_GE(mine, 0);
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(ConnectFrom(Stranger(0, i), kServerAddress, server.Port()));
  EXPECT_TRUE(server.Said("256 connections have not bound: the oldest closed (10.77.", 10000)) << server.Log();
  plat::rpc::ContextElement e{0, qoproc::kInterface, {plat::rpc::kNdrSyntax}};
  const auto bind = plat::rpc::EncodeBind(plat::rpc::kBind, 1, 4280, 4280, 0, {e});
  std::vector<uint8_t> pdu;
  plat::rpc::Pdu p;
  ASSERT_EQ(::send(mine, bind.data(), bind.size(), MSG_NOSIGNAL), ssize_t(bind.size()));
  ASSERT_TRUE(ReadPdu(mine, pdu, 30000)) << "this machine's connection was closed\n" << server.Log();
  ASSERT_TRUE(plat::rpc::ParsePdu(pdu.data(), pdu.size(), p));
  EXPECT_EQ(p.header.type, plat::rpc::kBindAck);
  EXPECT_EQ(server.Log().find("(uid "), std::string::npos) << server.Log();
  ::close(mine);
  CloseAll(silent);
}

}  // namespace

TEST(HostStrangers, BoundAnonymousFloodsLogNobodyOut) { RunInside("Flood"); }

TEST(HostStrangers, AFloodFromManyAddressesClosesNoLoginOfThisMachine) { RunInside("Logins"); }

TEST(HostStrangers, AFullTableMakesRoomAmongOtherHostsFirst) { RunInside("Room"); }

TEST(HostStrangers, UnboundConnectionsOfThisMachineOutlastOtherHosts) { RunInside("Unbound"); }

TEST(HostStrangers, GuessesFromManyAddressesAreSlowedPerAccount) { RunInside("Guess"); }

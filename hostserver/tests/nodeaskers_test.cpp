// Strangers that ask the host for any node and ask again whenever they hold
// none: from 400 addresses of other hosts (qoserver --listen 0.0.0.0), and as
// two other Unix users of this machine (without --listen). Meanwhile the
// account dialogs' login (node 0 first, then the user login, the password
// upper-cased as the dialogs send it) gets a node every time, and no stranger
// ever holds one. In a private network namespace (hostserver/tests/netns.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/netns.h"
#include "hostserver/tests/rawclient.h"
#include "platform/lasterror.h"

using namespace hosttest;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kWork = MakeHostTestDir();

void Askers();
void ManyAddresses();
void LocalUsers();

const bool kRegistered =
    RegisterInside("HostNodeAskersInside", {{"Askers", Askers}, {"ManyAddresses", ManyAddresses}, {"LocalUsers", LocalUsers}});

void RunInside(const std::string& name) {
  (void)kWork;
  (void)kRegistered;
  RunInNamespace("HostNodeAskersInside." + name);
}

// What the askers are told: the server's port and address, and the
// addresses they come from ("" for any: this machine's loopback).
constexpr char kPortVariable[] = "KZ_ASKERS_PORT";
constexpr char kToVariable[] = "KZ_ASKERS_TO";
constexpr char kFromVariable[] = "KZ_ASKERS_FROM";  // FIRST,COUNT of Stranger(FIRST, i), or "here"
constexpr int kThreads = 20;

// The strangers: a client for each address, each with one context nobody
// logs in on, spread over 20 threads. Each thread goes round its clients
// again and again: a client that holds no node asks for any node. After
// each round a thread prints "round THREAD N"; a client that finds itself
// holding a node prints "held ADDRESS NODE". Ends when its parent ends it,
// or after three minutes.
void Askers() {
  const char* port = std::getenv(kPortVariable);
  const char* to = std::getenv(kToVariable);
  const char* from = std::getenv(kFromVariable);
  ASSERT_TRUE(port && to && from) << "started by the outer tests only";
  std::vector<std::string> addresses;
  if (std::string(from) == "here") {
    addresses.push_back("");
  } else {
    int first = 0, count = 0;
    ASSERT_EQ(std::sscanf(from, "%d,%d", &first, &count), 2) << from;
    for (int i = 0; i < count; ++i) addresses.push_back(Stranger(first, i));
  }
  auto print = [](const std::string& line) {
    const std::string l = line + "\n";
    EXPECT_EQ(::write(1, l.data(), l.size()), ssize_t(l.size()));  // one write per line: lines never mix
  };
  print("asker uid " + std::to_string(geteuid()));
  const auto end = Clock::now() + std::chrono::minutes(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads && size_t(t) < addresses.size(); ++t)
    threads.emplace_back([&, t] {
      std::map<size_t, std::unique_ptr<ClientFrom>> clients;
      for (long round = 1; Clock::now() < end; ++round) {
        for (size_t i = size_t(t); i < addresses.size(); i += kThreads) {
          auto& c = clients[i];
          if (!c) {
            c = std::make_unique<ClientFrom>(addresses[i], std::atoi(port), to);
            if (!c->Ok() || c->MakeContext() != 0) {
              c.reset();  // closed to make room, or refused: again in the next round
              continue;
            }
          }
          int32_t node = -1;
          if (c->Call(10, {qoproc::Out(&node)}) != 0) {
            c.reset();
            continue;
          }
          if (node > 0) {
            print("held " + (addresses[i].empty() ? std::string("here") : addresses[i]) + " " + std::to_string(node));
            continue;
          }
          if (c->Call(18, {qoproc::I(0), qoproc::I(1), qoproc::In("")}) == plat::rpc::kRpcCallFailed) c.reset();
        }
        print("round " + std::to_string(t) + " " + std::to_string(round));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // 20 threads do not spin
      }
    });
  for (auto& th : threads) th.join();
}

// The askers started as a child of this test, as user UID where this test may
// become one (else as this test's own user); FROM as kFromVariable.
struct AskerChild {
  AskerChild(int port, const std::string& to, const std::string& from, long long uid) {
    char self[PATH_MAX] = {};
    EXPECT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::vector<std::string> argv;
    if (uid >= 0)
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
    argv.insert(argv.end(), {self, "--gtest_filter=HostNodeAskersInside.Askers", "--gtest_color=no"});
    child = std::make_unique<Child>(argv, std::map<std::string, std::string>{{kInsideVariable, "1"},
                                                                              {kPortVariable, std::to_string(port)},
                                                                              {kToVariable, to},
                                                                              {kFromVariable, from}});
  }
  ~AskerChild() {
    child->Kill();
    child->Finish(10000);
  }
  // Waits until each of THREADS threads has gone round its clients once more
  // than when last asked (a round: every client asked that held no node).
  bool NextRound(int threads) {
    std::map<int, long> now;
    const bool ok = child->WaitUntil(
        [&](const std::string& out) {
          now.clear();
          std::istringstream in(out);
          for (std::string line; std::getline(in, line);) {
            int t = 0;
            long r = 0;
            if (std::sscanf(line.c_str(), "round %d %ld", &t, &r) == 2) now[t] = r;
          }
          if (int(now.size()) < threads) return false;
          for (auto& [t, r] : now)
            if (r <= seen[t]) return false;
          return true;
        },
        60000);
    if (ok) seen = now;
    return ok;
  }
  std::string Output() const { return child->Output(); }

  std::unique_ptr<Child> child;
  std::map<int, long> seen;
};

// The account dialogs' login as the client library makes it, on a fresh
// context: any node, the name looked up, the user logged in with the
// upper-cased password. The node it holds then, or the status that refused it.
std::string DialogLogin(const std::string& binding) {
  std::ostringstream why;
  SetBrakkenThreadContext(nullptr);
  TUserNameRec who{};
  TUserRecord rec{};
  if (QosrvConnectBinding(nullptr, binding.c_str()) != 1 || BrakkenServerCreateContext() != 1 ||
      AllocateNode(0, 1, "") != 1 || LookupName("PLAIN USER", &who) != 1 || LoginUser(who.UserId, "PLAINPW", &rec) != 1) {
    why << "refused 0x" << std::hex << plat::GetLastError();
  } else {
    why << "node " << GetNode();
  }
  if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
  SetBrakkenThreadContext(nullptr);
  QosrvDisconnect();
  return why.str();
}

// The same login from another host, on a raw connection of its own.
std::string DialogLoginFrom(const std::string& address, int port) {
  ClientFrom c(address, port, kServerAddress);
  if (!c.Ok() || c.MakeContext() != 0) return "no connection";
  std::ostringstream why;
  uint32_t st = c.Call(18, {qoproc::I(0), qoproc::I(1), qoproc::In("")});
  if (st == 0) st = c.LoginUser(2, "PLAINPW");
  int32_t node = 0;
  if (st == 0) st = c.Call(10, {qoproc::Out(&node)});
  if (st != 0) {
    why << "refused 0x" << std::hex << st;
  } else {
    why << "node " << node;
  }
  return why.str();
}

constexpr char kUsers[] = R"(, {"id": 2, "name": "Plain User", "password": "plainpw"})";
constexpr char kNodes[] = R"(, "nodes": [1, 2])";

// 400 addresses of other hosts ask for node 0 again and again; between
// rounds of theirs, 15 dialog logins, by turns from this machine and from
// another host, each get a node (and give it back with their context).
void ManyAddresses() {
  ASSERT_TRUE(Descriptors(4096)) << "this process may not hold 4,096 descriptors";
  ASSERT_NO_FATAL_FAILURE(Network());
  if (testing::Test::IsSkipped()) return;
  ServerProgram server(MakeTempDir(), kUsers, kNodes, {"--listen", "0.0.0.0"});
  ASSERT_TRUE(server.Ok()) << server.Why();
  SetBrakkenErrorMode(0);
  const long long uid = geteuid() == 0 && UidMapped(65534) ? 65534 : -1;
  AskerChild askers(server.Port(), kServerAddress, "0,400", uid);
  std::vector<std::string> failures;
  for (int k = 0; k < 15; ++k) {
    ASSERT_TRUE(askers.NextRound(kThreads)) << "login " << k << ": the askers went no further\n" << askers.Output();
    const std::string got = k % 2 == 0 ? DialogLogin(server.Binding()) : DialogLoginFrom(Stranger(1000, k), server.Port());
    if (got.rfind("node ", 0) != 0 || got == "node 0") failures.push_back("login " + std::to_string(k) + ": " + got);
  }
  ASSERT_TRUE(askers.NextRound(kThreads)) << askers.Output();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of 15 got no node, the first " << failures[0] << "\n"
                                << server.Log();
  EXPECT_EQ(askers.Output().find("held "), std::string::npos) << "a stranger held a node:\n" << askers.Output();
  EXPECT_NE(askers.Output().find("asker uid " + std::to_string(uid >= 0 ? uid : geteuid())), std::string::npos);
}

// Without --listen, two other Unix users of this machine hold one connection
// each and ask for node 0 again and again; 10 dialog logins of this test's
// user each get a node.
void LocalUsers() {
  ASSERT_NO_FATAL_FAILURE(Network());
  if (testing::Test::IsSkipped()) return;
  if (geteuid() != 0 || !UidMapped(65534) || !UidMapped(65533))
    GTEST_SKIP() << "becoming two other Unix users needs root with them mapped";
  ServerProgram server(MakeTempDir(), kUsers, kNodes);
  ASSERT_TRUE(server.Ok()) << server.Why();
  SetBrakkenErrorMode(0);
  AskerChild nobody(server.Port(), "127.0.0.1", "here", 65534);
  AskerChild other(server.Port(), "127.0.0.1", "here", 65533);
  std::vector<std::string> failures;
  for (int k = 0; k < 10; ++k) {
    ASSERT_TRUE(nobody.NextRound(1)) << nobody.Output();
    ASSERT_TRUE(other.NextRound(1)) << other.Output();
    const std::string got = DialogLogin(server.Binding());
    if (got.rfind("node ", 0) != 0 || got == "node 0") failures.push_back("login " + std::to_string(k) + ": " + got);
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of 10 got no node, the first " << failures[0] << "\n"
                                << server.Log();
  for (AskerChild* a : {&nobody, &other}) {
    EXPECT_EQ(a->Output().find("held "), std::string::npos) << "a local user held a node:\n" << a->Output();
  }
  EXPECT_NE(nobody.Output().find("asker uid 65534"), std::string::npos) << nobody.Output();
  EXPECT_NE(other.Output().find("asker uid 65533"), std::string::npos) << other.Output();
}

}  // namespace

TEST(HostNodeAskers, StrangersOnManyAddressesKeepNoDialogLoginFromANode) { RunInside("ManyAddresses"); }

TEST(HostNodeAskers, OtherLocalUsersKeepNoDialogLoginFromANode) { RunInside("LocalUsers"); }

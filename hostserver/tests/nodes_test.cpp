// The host's nodes against a client that has no account: contexts nobody has
// logged in on ask for nodes by number and for any node, and keep asking;
// the mailer's line and the sysop still take theirs, the operator's check
// names who holds each node, and the refusals are logged. The server runs in
// this process on the manual tick clock, so that a hold's grace ends when the
// test says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "hostclient/qosrv.h"
#include "hostserver/tests/rawclient.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/names.h"

using namespace hosttest;

namespace {

const std::string kWork = MakeHostTestDir();

constexpr uint32_t kNotLoggedIn = 0x20000006;
constexpr uint32_t kNodeInUse = 0x20000016;
constexpr uint32_t kNoNodesAvailable = 0x20000024;

// A client of another program that has no account: a raw connection of its
// own with one context, which it never logs in on (until a test says so).
struct Stranger {
  explicit Stranger(int port) : client("", port) {
    EXPECT_TRUE(client.Ok());
    EXPECT_EQ(client.MakeContext(), 0u);
  }
  uint32_t Allocate(int32_t node) { return client.Call(18, {qoproc::I(node), qoproc::I(0), qoproc::In("x")}); }
  int32_t Node() {
    int32_t n = -1;
    const uint32_t st = client.Call(10, {qoproc::Out(&n)});
    return st == 0 ? n : -int32_t(st);
  }
  ClientFrom client;
};

// A context of this thread logged in as USER (0: the system); left current.
THostContext LoggedIn(int32_t user = 0, const char* password = nullptr) {
  SetBrakkenThreadContext(nullptr);
  EXPECT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
  TUserRecord rec{};
  if (user == 0)
    EXPECT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
  else
    EXPECT_EQ(LoginUser(user, password, &rec), 1) << std::hex << plat::GetLastError();
  return GetBrakkenThreadContext();
}

class HostNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kWork;
    UseStandardDiscovery();  // the operator's check finds the server
    SetRegistryText("SystemPassword", "tarn-secret");
    SetBrakkenErrorMode(0);
    WriteFile(server_.dir + "/secret.txt", "tarn-secret\n");
    WriteFile(server_.dir + "/seed.json", R"({
  "system": {"name": "Tarnhaven test", "sysop": "Sys Op", "secret_file": "secret.txt"},
  "users": [{"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"},
            {"id": 2, "name": "Plain User", "password": "plainpw"}],
  "nodes": [1, 2, 3]
})");
    ASSERT_EQ(server_.Start(), "");
    const std::string binding = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(server_.server->TcpPort()) + "]";
    ASSERT_EQ(QosrvConnectBinding(nullptr, binding.c_str()), 1) << std::hex << plat::GetLastError();
  }
  void TearDown() override {
    for (THostContext c : contexts_) {
      SetBrakkenThreadContext(c);
      BrakkenServerDeleteContext();
    }
    SetBrakkenThreadContext(nullptr);
    QosrvDisconnect();
  }
  // What `qohost nodes` says of the host's nodes.
  std::string Nodes() {
    const RunResult r = RunProgram({std::string(KZ_BIN_DIR) + "/qohost", "nodes"},
                                   {{"BrakkenServer", server_.opt.name},
                                    {"BrakkenServerIP", "127.0.0.1"},
                                    {"KZ_DISCOVERY_PORT", std::to_string(server_.server->DiscoveryPort())}});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  }
  THostContext Keep(THostContext c) {
    contexts_.push_back(c);
    return c;
  }
  void Forget(THostContext c) {
    SetBrakkenThreadContext(c);
    EXPECT_EQ(BrakkenServerDeleteContext(), 1);
    contexts_.erase(std::find(contexts_.begin(), contexts_.end(), c));
  }

  plat::ManualTickClock clock_;
  LocalServer server_{"nodes"};
  std::vector<THostContext> contexts_;
};

}  // namespace

TEST_F(HostNodes, NobodyLoggedInHoldsOneNodeOnProbationAndTheLineAndTheSysopTakeTheirs) {
  const std::string here = "127.0.0.1 uid " + std::to_string(getuid());
  const std::string computer = plat::ComputerName().substr(0, 15);
  testing::internal::CaptureStderr();
  std::vector<std::unique_ptr<Stranger>> strangers;
  for (int i = 0; i < 5; ++i) strangers.push_back(std::make_unique<Stranger>(server_.server->TcpPort()));

  // By number never, defined or not; any node: one for the source, the rest refused.
  for (auto& s : strangers)
    for (int32_t n : {1, 2, 3, 9}) EXPECT_EQ(s->Allocate(n), kNotLoggedIn) << "node " << n;
  Stranger& first = *strangers[0];
  EXPECT_EQ(first.Allocate(0), 0u);
  EXPECT_EQ(first.Node(), 1);
  for (size_t i = 1; i < strangers.size(); ++i) EXPECT_EQ(strangers[i]->Allocate(0), kNoNodesAvailable) << i;
  std::string nodes = Nodes();
  EXPECT_NE(nodes.find("host node 1: nobody logged in (probe on ELSEWHERE, " + here + ")\n"), std::string::npos)
      << nodes;
  EXPECT_NE(nodes.find("host node 2: -\n"), std::string::npos) << nodes;

  // The mailer's line logs in as the system and takes its node by number,
  // as does the sysop: a hold on probation gives way.
  const THostContext line = Keep(LoggedIn());
  EXPECT_EQ(AllocateNode(1, 32, "OPEN"), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(GetNode(), 1);
  EXPECT_EQ(first.Node(), 0);
  EXPECT_EQ(first.Allocate(0), 0u);
  EXPECT_EQ(first.Node(), 2);
  const THostContext sysop = Keep(LoggedIn(1, "hello"));
  EXPECT_EQ(AllocateNode(2, 0, ""), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(first.Node(), 0);

  // Held by asking for it every so often, the node goes once the grace ends.
  Stranger& second = *strangers[1];
  EXPECT_EQ(second.Allocate(0), 0u);
  EXPECT_EQ(second.Node(), 3);
  EXPECT_EQ(strangers[2]->Allocate(0), kNoNodesAvailable) << "one node a source";
  for (int i = 0; i < 29; ++i) {
    clock_.Advance(1000);
    ASSERT_EQ(second.Node(), 3) << "after " << i + 1 << " s";
  }
  clock_.Advance(1000);
  EXPECT_EQ(second.Node(), 0);
  nodes = Nodes();
  EXPECT_NE(nodes.find("host node 1: the system login (hostserver_tests on " + computer + ", " + here + ")\n"),
            std::string::npos)
      << nodes;
  EXPECT_NE(nodes.find("host node 2: Sys Op\n"), std::string::npos) << nodes;
  EXPECT_NE(nodes.find("host node 3: -\n"), std::string::npos) << nodes;

  // A login that follows keeps the node.
  Stranger& third = *strangers[2];
  EXPECT_EQ(third.Allocate(0), 0u);
  EXPECT_EQ(third.client.LoginUser(2, "plainpw"), 0u);
  clock_.Advance(60000);
  EXPECT_EQ(third.Node(), 3);
  EXPECT_NE(Nodes().find("host node 3: Plain User\n"), std::string::npos);

  // A logged-in context's "any node" takes the longest held on probation
  // when every node is held; one logged in keeps its node against others.
  Forget(sysop);
  Stranger& fourth = *strangers[3];
  EXPECT_EQ(fourth.Allocate(0), 0u);
  EXPECT_EQ(fourth.Node(), 2);
  Keep(LoggedIn(2, "plainpw"));
  EXPECT_EQ(AllocateNode(0, 7, "account"), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(GetNode(), 2);
  EXPECT_EQ(fourth.Node(), 0);
  Keep(LoggedIn());
  EXPECT_EQ(AllocateNode(1, 32, "OPEN"), 0);
  EXPECT_EQ(plat::GetLastError(), kNodeInUse);
  SetBrakkenThreadContext(line);
  EXPECT_EQ(GetNode(), 1);
  EXPECT_EQ(strangers[4]->Allocate(3), kNotLoggedIn);

  // Each refusal and each node taken away is logged; a stranger's refusals
  // at most every few seconds, with a count of those held back.
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string nobody = "a context nobody has logged in on (" + here + ")";
  for (const std::string& line :
       {"a node refused to " + nobody + ": node 1 asked for by number before a login\n",
        "node 1 taken from " + nobody + ": given to the system login (" + here + ")\n",
        "node 2 taken from " + nobody + ": given to user 1 (" + here + ")\n",
        "node 3 taken from " + nobody + ": nobody logged in on it within 30 s\n",
        "node 2 taken from " + nobody + ": given to user 2 (" + here + ")\n",
        "a node refused to the system login (" + here + "): node 1 is held by the system login (" + here + ")\n",
        "a node refused to " + nobody + ": node 3 asked for by number before a login (24 more refused to uid " +
            std::to_string(getuid()) + " since the last such line)\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

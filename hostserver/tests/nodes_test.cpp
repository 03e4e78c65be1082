// The host's nodes against clients that hold no right to them: contexts
// nobody has logged in on ask for nodes by number and for any node, and keep
// asking; an ordinary user asks on every context it can make. The mailer's
// line and the sysop still take theirs, a login that follows "any node"
// takes its node, the operator's check names who holds each node, and the
// refusals are logged. The server runs in this process on the manual tick
// clock, so that a hold's grace ends when the test says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostclient/qosrv.h"
#include "hostclient/qosrvsite.h"
#include "hostserver/tests/rawclient.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/names.h"

using namespace hosttest;

namespace {

const std::string kWork = MakeHostTestDir();

constexpr uint32_t kNotLoggedIn = 0x20000006;
constexpr uint32_t kAccessDenied = 0x20000015;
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
  // The logged-in flag of its context (1: somebody is logged in on it).
  int32_t LoggedIn() {
    TUserRecord rec{};
    int32_t flag = -1;
    const uint32_t st = client.Call(22, {qoproc::Out(&rec), qoproc::Out(&flag)});
    return st == 0 ? flag : -int32_t(st);
  }
  uint32_t Logout() { return client.Call(21, {}); }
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
            {"id": 2, "name": "Plain User", "password": "plainpw"},
            {"id": 3, "name": "Case Sysop", "password": "casepw", "security": "sYSOP"}],
  "nodes": [{"number": 1, "flags": 32}, 2, 3]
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


// Node 1 is the line a front-end mailer answers; 2 and 3 are for local
// logins. A context nobody has logged in on holds no node, however many ask:
// its "any node" is answered, and the login that follows takes the node, as
// the account dialogs' login does (node 0 first, then the user login).
TEST_F(HostNodes, ContextsNobodyLogsInOnHoldNoNodeAndTheLoginThatFollowsTakesOne) {
  const std::string here = "127.0.0.1 uid " + std::to_string(getuid());
  const std::string computer = plat::ComputerName().substr(0, 15);
  testing::internal::CaptureStderr();
  std::vector<std::unique_ptr<Stranger>> strangers;
  for (int i = 0; i < 5; ++i) strangers.push_back(std::make_unique<Stranger>(server_.server->TcpPort()));

  // By number never, defined or not; any node: answered, nothing held.
  for (auto& s : strangers)
    for (int32_t n : {1, 2, 3, 9}) EXPECT_EQ(s->Allocate(n), kNotLoggedIn) << "node " << n;
  for (auto& s : strangers) {
    EXPECT_EQ(s->Allocate(0), 0u);
    EXPECT_EQ(s->Allocate(0), 0u) << "asked again";
    EXPECT_EQ(s->Node(), 0);
  }
  std::string nodes = Nodes();
  for (int n = 1; n <= 3; ++n)
    EXPECT_NE(nodes.find("host node " + std::to_string(n) + ": -\n"), std::string::npos) << nodes;

  // The mailer's line logs in as the system and takes its node by number;
  // the sysop's "any node" takes a node for local logins.
  const THostContext line = Keep(LoggedIn());
  EXPECT_EQ(AllocateNode(1, 32, "OPEN"), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(GetNode(), 1);
  const THostContext sysop = Keep(LoggedIn(1, "hello"));
  EXPECT_EQ(AllocateNode(0, 0, ""), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(GetNode(), 2);

  // The login that follows "any node" takes the last one, and keeps it.
  Stranger& first = *strangers[0];
  EXPECT_EQ(first.client.LoginUser(2, "plainpw"), 0u);
  EXPECT_EQ(first.Node(), 3);
  clock_.Advance(60000);
  EXPECT_EQ(first.Node(), 3);
  nodes = Nodes();
  EXPECT_NE(nodes.find("host node 1: the system login (hostserver_tests on " + computer + ", " + here + ")\n"),
            std::string::npos)
      << nodes;
  EXPECT_NE(nodes.find("host node 2: Sys Op\n"), std::string::npos) << nodes;
  EXPECT_NE(nodes.find("host node 3: Plain User\n"), std::string::npos) << nodes;

  // Every node held by a login: "any node" is refused at once, and the
  // login that follows takes none. One asked while a node was free whose
  // login comes after the node was taken is refused that login, and stays
  // without one; its ask stands for the next.
  Stranger& second = *strangers[1];
  clock_.Advance(10000);  // the source's refusals are logged again
  EXPECT_EQ(second.Allocate(0), kNoNodesAvailable);
  EXPECT_EQ(strangers[3]->Allocate(0), kNoNodesAvailable);
  Forget(sysop);
  EXPECT_EQ(strangers[3]->client.LoginUser(3, "casepw"), 0u);
  EXPECT_EQ(strangers[3]->Node(), 0) << "its last ask was refused";
  EXPECT_EQ(second.Allocate(0), 0u);
  const THostContext sysop2 = Keep(LoggedIn(1, "hello"));
  EXPECT_EQ(AllocateNode(0, 0, ""), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(GetNode(), 2);
  clock_.Advance(10000);
  EXPECT_EQ(second.client.LoginUser(3, "casepw"), kNoNodesAvailable);
  EXPECT_EQ(second.LoggedIn(), 0);
  EXPECT_EQ(second.Node(), 0);

  // Logged out, the node is kept on probation for the grace, then it goes.
  EXPECT_EQ(first.Logout(), 0u);
  for (int i = 0; i < 29; ++i) {
    clock_.Advance(1000);
    ASSERT_EQ(first.Node(), 3) << "after " << i + 1 << " s";
  }
  EXPECT_EQ(first.Allocate(0), 0u) << "it holds one: asking again does not lengthen the grace";
  clock_.Advance(1000);
  EXPECT_EQ(first.Node(), 0);
  EXPECT_NE(Nodes().find("host node 3: -\n"), std::string::npos);

  // A hold on probation gives way to the login of a context that asked,
  // and to a logged-in context's "any node", the longest held first.
  Stranger& third = *strangers[2];
  EXPECT_EQ(third.Allocate(0), 0u);
  EXPECT_EQ(third.client.LoginUser(2, "plainpw"), 0u);
  EXPECT_EQ(third.Node(), 3);
  EXPECT_EQ(third.Logout(), 0u);
  EXPECT_EQ(second.client.LoginUser(3, "casepw"), 0u) << "its ask stood";
  EXPECT_EQ(second.Node(), 3);
  EXPECT_EQ(third.Node(), 0);
  EXPECT_EQ(second.Logout(), 0u);
  EXPECT_EQ(third.client.LoginUser(2, "plainpw"), 0u);
  EXPECT_EQ(third.Node(), 0) << "it had not asked for one";
  EXPECT_EQ(third.Allocate(0), 0u);
  EXPECT_EQ(third.Node(), 3);
  EXPECT_EQ(second.Node(), 0);

  // One logged in keeps its node against others.
  Keep(LoggedIn());
  EXPECT_EQ(AllocateNode(1, 32, "OPEN"), 0);
  EXPECT_EQ(plat::GetLastError(), kNodeInUse);
  SetBrakkenThreadContext(line);
  EXPECT_EQ(GetNode(), 1);
  SetBrakkenThreadContext(sysop2);
  EXPECT_EQ(GetNode(), 2);
  EXPECT_EQ(strangers[4]->Allocate(3), kNotLoggedIn);

  // Each refusal and each node taken away is logged; a stranger's refusals
  // at most every few seconds, with a count of those held back.
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string nobody = "a context nobody has logged in on (" + here + ")";
  for (const std::string& line :
       {"a node refused to " + nobody + ": node 1 asked for by number before a login\n",
        "a node refused to " + nobody + ": every node is held (19 more refused to uid " + std::to_string(getuid()) +
            " since the last such line)\n",
        "a node refused to " + nobody +
            ": a login of user 3 after its context asked for a node: every node is held (1 more refused to uid " +
            std::to_string(getuid()) + " since the last such line)\n",
        "node 3 taken from " + nobody + ": nobody logged in on it within 30 s\n",
        "node 3 taken from " + nobody + ": given to user 3 (" + here + ")\n",
        "node 3 taken from " + nobody + ": given to user 2 (" + here + ")\n",
        "a node refused to the system login (" + here + "): node 1 is held by the system login (" + here + ")\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// An ordinary user holds one node at most, on all its contexts together:
// those made from its context's handle, a second login of its own (it may
// log in twice), a context that holds a node when the user logs in on it.
// The mailer's line and the sysop take theirs; a sysop, of the profile in
// any case, holds as many as it asks for.
TEST_F(HostNodes, AnOrdinaryUserHoldsOneNodeOnAllItsContexts) {
  const std::string here = "127.0.0.1 uid " + std::to_string(getuid());
  testing::internal::CaptureStderr();
  const THostContext mine = Keep(LoggedIn(2, "plainpw"));
  const int32_t handle = GetBrakkenServerContextHandle();
  ASSERT_NE(handle, 0) << std::hex << plat::GetLastError();
  std::vector<THostContext> made;
  for (int i = 0; i < 3; ++i) {
    SetBrakkenThreadContext(nullptr);
    ASSERT_EQ(BrakkenServerCreateContextFromHandle(handle), 1) << std::hex << plat::GetLastError();
    made.push_back(Keep(GetBrakkenThreadContext()));
    TUserRecord rec{};
    EXPECT_EQ(BrakkenLoggedIn(&rec), 1);
    EXPECT_EQ(rec.User.UserId, 2);
  }
  // The first "any node" takes a node for local logins, not the line.
  SetBrakkenThreadContext(made[0]);
  EXPECT_EQ(AllocateNode(0, 1, ""), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(GetNode(), 2);
  for (THostContext c : {made[1], made[2], mine}) {
    SetBrakkenThreadContext(c);
    for (int32_t n : {0, 1, 3}) {
      EXPECT_EQ(AllocateNode(n, 1, ""), 0) << "node " << n;
      EXPECT_EQ(plat::GetLastError(), kNoNodesAvailable) << "node " << n;
    }
    EXPECT_EQ(GetNode(), 0);
  }
  SetBrakkenThreadContext(made[0]);
  EXPECT_EQ(AllocateNode(2, 1, ""), 1) << "its own node, asked by number";
  EXPECT_EQ(AllocateNode(0, 1, ""), 1) << "it holds one";

  // A second login of its own: neither after "any node" nor on a context
  // that holds one.
  Stranger second(server_.server->TcpPort());
  EXPECT_EQ(second.Allocate(0), 0u);
  EXPECT_EQ(second.client.LoginUser(2, "plainpw"), kNoNodesAvailable);
  EXPECT_EQ(second.LoggedIn(), 0);
  EXPECT_EQ(second.Node(), 0);
  {
    Stranger system(server_.server->TcpPort());
    EXPECT_EQ(system.client.LoginSystem("tarn-secret"), 0u);
    EXPECT_EQ(system.Allocate(3), 0u);
    EXPECT_EQ(system.client.LoginUser(2, "plainpw"), kNoNodesAvailable);
    EXPECT_EQ(system.LoggedIn(), 1) << "still the system login";
    EXPECT_EQ(system.Node(), 3);
  }
  // Its node goes with its connection, once the server has seen it close.
  bool freed = false;
  for (int i = 0; i < 300 && !(freed = Nodes().find("host node 3: -\n") != std::string::npos); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(freed) << Nodes();

  // The mailer's line and the sysop take theirs.
  const THostContext line = Keep(LoggedIn());
  EXPECT_EQ(AllocateNode(1, 32, "OPEN"), 1) << std::hex << plat::GetLastError();
  Keep(LoggedIn(1, "hello"));
  EXPECT_EQ(AllocateNode(0, 0, ""), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(GetNode(), 3);
  std::string nodes = Nodes();
  EXPECT_NE(nodes.find("host node 2: Plain User\n"), std::string::npos) << nodes;
  EXPECT_NE(nodes.find("host node 3: Sys Op\n"), std::string::npos) << nodes;

  // The user's node goes with its context; another of its contexts may then take one.
  Forget(made[0]);
  SetBrakkenThreadContext(made[1]);
  EXPECT_EQ(AllocateNode(0, 1, ""), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(GetNode(), 2);

  // A sysop holds as many as it asks for.
  Forget(line);
  Forget(made[1]);
  Keep(LoggedIn(3, "casepw"));
  EXPECT_EQ(AllocateNode(0, 0, ""), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(GetNode(), 2);
  Keep(LoggedIn(3, "casepw"));
  EXPECT_EQ(AllocateNode(1, 0, ""), 1) << std::hex << plat::GetLastError();
  nodes = Nodes();
  EXPECT_NE(nodes.find("host node 1: Case Sysop\n"), std::string::npos) << nodes;
  EXPECT_NE(nodes.find("host node 2: Case Sysop\n"), std::string::npos) << nodes;

  const std::string log = testing::internal::GetCapturedStderr();
  for (const std::string& line :
       {"a node refused to user 2 (" + here + "): the user holds node 2 on another context, and may hold one\n",
        "a node refused to a context nobody has logged in on (" + here +
            "): a login of user 2 that would hold a node: the user holds node 2 on another context, and may hold "
            "one\n",
        "a node refused to the system login (" + here +
            "): a login of user 2 that would hold a node: the user holds node 2 on another context, and may hold "
            "one\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The connection list names every client's address, Unix user and login:
// the system login and the sysop see it, an ordinary user is refused (and
// that is logged), a context nobody has logged in on too.
TEST_F(HostNodes, TheConnectionListIsForTheSystemLoginAndTheSysop) {
  const std::string here = "127.0.0.1 uid " + std::to_string(getuid());
  testing::internal::CaptureStderr();
  struct Case {
    const char* who;
    int32_t user;  // 0: the system login
    const char* password;
    uint32_t status;
  };
  for (const Case& c : {Case{"the system login", 0, nullptr, 0}, Case{"the sysop", 1, "hello", 0},
                        Case{"the sysop profile in another case", 3, "casepw", 0},
                        Case{"an ordinary user", 2, "plainpw", kAccessDenied}}) {
    Keep(LoggedIn(c.user, c.password));
    TConnectionInfo info{};
    plat::SetLastError(0);
    const int32_t ok = GetConnectionInfo(0, &info);
    EXPECT_EQ(ok ? 0u : plat::GetLastError(), c.status) << c.who;
    if (c.status == 0) {
      EXPECT_NE(std::string(info.Text20).find("uid"), std::string::npos) << c.who;
    }
  }
  Stranger nobody(server_.server->TcpPort());
  TConnectionInfo info{};
  EXPECT_EQ(nobody.client.Call(186, {qoproc::I(0), qoproc::Out(&info)}), kNotLoggedIn);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string line =
      "the connection list refused to user 2 (" + here + "): only the system login and the sysop may see it\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

// Node 1 is the mailer's line. An ordinary user asking it by number is
// refused (and that is logged), so the line still gets it; the system login
// and the sysop take it by number. "Any node" hands out a node held on
// probation before the line, and the line only to the system login and the
// sysop, when nothing else is left.
TEST_F(HostNodes, TheMailersLineIsTakenByNumberOnlyByTheSystemAndTheSysop) {
  const std::string here = "127.0.0.1 uid " + std::to_string(getuid());
  testing::internal::CaptureStderr();
  struct Case {
    const char* who;
    int32_t user;  // 0: the system login
    const char* password;
    uint32_t status;
  };
  for (const Case& c : {Case{"an ordinary user", 2, "plainpw", kAccessDenied}, Case{"the sysop", 1, "hello", 0},
                        Case{"the sysop profile in another case", 3, "casepw", 0},
                        Case{"the system login", 0, nullptr, 0}}) {
    SCOPED_TRACE(c.who);
    const THostContext ctx = Keep(LoggedIn(c.user, c.password));
    plat::SetLastError(0);
    const int32_t ok = AllocateNode(1, c.user == 0 ? 32 : 0, c.user == 0 ? "OPEN" : "");
    EXPECT_EQ(ok ? 0u : plat::GetLastError(), c.status);
    EXPECT_EQ(GetNode(), c.status == 0 ? 1 : 0);
    Forget(ctx);  // its node goes with it
  }

  // The user stays logged in, holding no node; the line takes its node.
  const THostContext user = Keep(LoggedIn(2, "plainpw"));
  EXPECT_EQ(AllocateNode(1, 0, ""), 0);
  EXPECT_EQ(plat::GetLastError(), kAccessDenied);
  EXPECT_EQ(AllocateNode(2, 0, ""), 1) << "a node for local logins, by number" << std::hex << plat::GetLastError();
  const THostContext line = Keep(LoggedIn());
  EXPECT_EQ(AllocateNode(1, 32, "OPEN"), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(GetNode(), 1);
  Forget(line);
  Forget(user);

  // Node 2 held by the sysop, node 3 on probation after a logout, node 1
  // free: "any node" gives node 3, before the line.
  Keep(LoggedIn(1, "hello"));
  EXPECT_EQ(AllocateNode(2, 0, ""), 1) << std::hex << plat::GetLastError();
  Stranger gone(server_.server->TcpPort());
  EXPECT_EQ(gone.Allocate(0), 0u);
  EXPECT_EQ(gone.client.LoginUser(2, "plainpw"), 0u);
  ASSERT_EQ(gone.Node(), 3);
  EXPECT_EQ(gone.Logout(), 0u);
  Keep(LoggedIn(3, "casepw"));
  EXPECT_EQ(AllocateNode(0, 0, ""), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(GetNode(), 3) << "the node on probation";
  EXPECT_EQ(gone.Node(), 0);
  // A login after "any node" likewise.
  Forget(contexts_.back());
  EXPECT_EQ(gone.client.LoginUser(2, "plainpw"), 0u);
  EXPECT_EQ(gone.Allocate(0), 0u);
  EXPECT_EQ(gone.Node(), 3);
  EXPECT_EQ(gone.Logout(), 0u);
  Stranger next(server_.server->TcpPort());
  EXPECT_EQ(next.Allocate(0), 0u);
  EXPECT_EQ(next.client.LoginUser(3, "casepw"), 0u);
  EXPECT_EQ(next.Node(), 3) << "the node on probation";
  EXPECT_EQ(gone.Node(), 0);
  // Nothing else left: the line is not handed to an ordinary user, nor to a
  // context before its login; the system login gets it.
  EXPECT_EQ(gone.Allocate(0), kNoNodesAvailable);
  EXPECT_EQ(gone.client.LoginUser(2, "plainpw"), 0u);
  EXPECT_EQ(gone.Node(), 0);
  {
    const THostContext plain = Keep(LoggedIn(2, "plainpw"));
    EXPECT_EQ(AllocateNode(0, 0, ""), 0);
    EXPECT_EQ(plat::GetLastError(), kNoNodesAvailable);
    EXPECT_EQ(GetNode(), 0);
    Forget(plain);
  }
  Keep(LoggedIn());
  EXPECT_EQ(AllocateNode(0, 0, ""), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(GetNode(), 1);

  const std::string log = testing::internal::GetCapturedStderr();
  const std::string refused = "a node refused to user 2 (" + here +
                              "): node 1 asked for by number: a front-end mailer's line, taken by number only by the "
                              "system login and the sysop\n";
  EXPECT_NE(log.find(refused), std::string::npos) << log;
}

// However a context came by the mailer's line (node 1), an ordinary user
// logging in on it does not keep it: the login exchanges it for a node for
// local logins, or is refused as any login that finds every node held, and
// the line then takes its node. The sysop and the system login keep it.
// Nodes 2 and 3 are held by system logins; node 3 comes free where a case
// says so.
TEST_F(HostNodes, AnOrdinaryUserNeverHoldsTheMailersLineHoweverItsContextCameByIt) {
  const std::string here = "127.0.0.1 uid " + std::to_string(getuid());
  testing::internal::CaptureStderr();
  enum Way { kSystemAnyNode, kSystemByNumber, kAdoptedSystemAnyNode, kSysopLoggedOut, kAfterWrongPassword };
  struct Case {
    const char* way_text;
    Way way;
    int32_t user;  // who logs in on it (0: the system login)
    const char* password;
    bool nodeThreeFree;
    uint32_t status;  // of that login
    int32_t node;     // the context's node afterwards
  };
  const Case cases[] = {
      {"the system login's any node, another node free", kSystemAnyNode, 2, "plainpw", true, 0, 3},
      {"the system login's any node, every other node held", kSystemAnyNode, 2, "plainpw", false, kNoNodesAvailable, 1},
      {"the system login's by number, another node free", kSystemByNumber, 2, "plainpw", true, 0, 3},
      {"the system login's by number, every other node held", kSystemByNumber, 2, "plainpw", false,
       kNoNodesAvailable, 1},
      {"adopted from the system login, another node free", kAdoptedSystemAnyNode, 2, "plainpw", true, 0, 3},
      {"adopted from the system login, every other node held", kAdoptedSystemAnyNode, 2, "plainpw", false,
       kNoNodesAvailable, 1},
      {"a sysop's kept over a logout, another node free", kSysopLoggedOut, 2, "plainpw", true, 0, 3},
      {"a sysop's kept over a logout, every other node held", kSysopLoggedOut, 2, "plainpw", false,
       kNoNodesAvailable, 1},
      {"after a wrong password, another node free", kAfterWrongPassword, 2, "plainpw", true, 0, 3},
      {"after a wrong password, every other node held", kAfterWrongPassword, 2, "plainpw", false, kNoNodesAvailable,
       1},
      {"the system login's any node, then the sysop", kSystemAnyNode, 1, "hello", true, 0, 1},
      {"a sysop's kept over a logout, then another sysop", kSysopLoggedOut, 3, "casepw", true, 0, 1},
      {"a sysop's kept over a logout, then the system login", kSysopLoggedOut, 0, nullptr, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way_text);
    Keep(LoggedIn());
    ASSERT_EQ(AllocateNode(2, 0, ""), 1) << std::hex << plat::GetLastError();
    const THostContext three = Keep(LoggedIn());
    ASSERT_EQ(AllocateNode(3, 0, ""), 1) << std::hex << plat::GetLastError();

    THostContext ctx = Keep(LoggedIn(c.way == kSysopLoggedOut ? 1 : 0, c.way == kSysopLoggedOut ? "hello" : nullptr));
    if (c.way == kAdoptedSystemAnyNode) {
      const int32_t handle = GetBrakkenServerContextHandle();
      ASSERT_NE(handle, 0) << std::hex << plat::GetLastError();
      SetBrakkenThreadContext(nullptr);
      ASSERT_EQ(BrakkenServerCreateContextFromHandle(handle), 1) << std::hex << plat::GetLastError();
      ctx = Keep(GetBrakkenThreadContext());
    }
    ASSERT_EQ(AllocateNode(c.way == kSystemByNumber ? 1 : 0, c.way == kSystemByNumber ? 32 : 1, ""), 1)
        << std::hex << plat::GetLastError();
    ASSERT_EQ(GetNode(), 1);
    if (c.way == kSysopLoggedOut) {
      ASSERT_EQ(LogoutUser(), 1) << std::hex << plat::GetLastError();
    }
    TUserRecord rec{};
    if (c.way == kAfterWrongPassword) {
      EXPECT_EQ(LoginUser(c.user, "wrong", &rec), 0);
      EXPECT_EQ(plat::GetLastError(), 0x20000005u);
      EXPECT_EQ(GetNode(), 1) << "a refused login changes nothing";
    }
    if (c.nodeThreeFree) Forget(three);

    SetBrakkenThreadContext(ctx);
    plat::SetLastError(0);
    const int32_t ok = c.user == 0 ? LoginSystem() : LoginUser(c.user, c.password, &rec);
    EXPECT_EQ(ok ? 0u : plat::GetLastError(), c.status);
    EXPECT_EQ(GetNode(), c.node);
    rec = {};
    if (c.status != 0) {
      // Refused: the context stays as it was; its node goes with it (as the
      // account dialogs let it go).
      EXPECT_EQ(BrakkenLoggedIn(&rec), c.way == kSysopLoggedOut ? 0 : 1);
      EXPECT_EQ(rec.User.UserId, 0);
      Forget(ctx);
    } else {
      EXPECT_EQ(BrakkenLoggedIn(&rec), 1);
      EXPECT_EQ(rec.User.UserId, c.user);
    }
    if (c.user == 2) {
      // The line takes its node, while the user stays logged in on its own.
      const THostContext line = Keep(LoggedIn());
      EXPECT_EQ(AllocateNode(1, 32, "OPEN"), 1) << std::hex << plat::GetLastError();
      EXPECT_EQ(GetNode(), 1);
      if (c.status == 0) {
        SetBrakkenThreadContext(ctx);
        EXPECT_EQ(GetNode(), c.node);
      }
      Forget(line);
    }
    for (THostContext left : std::vector<THostContext>(contexts_)) Forget(left);
  }

  // Node 1 on probation after the sysop's logout, every other node held: an
  // ordinary user's "any node", logged in or before its login, does not get it.
  Keep(LoggedIn());
  ASSERT_EQ(AllocateNode(2, 0, ""), 1) << std::hex << plat::GetLastError();
  Keep(LoggedIn());
  ASSERT_EQ(AllocateNode(3, 0, ""), 1) << std::hex << plat::GetLastError();
  const THostContext sysop = Keep(LoggedIn(1, "hello"));
  ASSERT_EQ(AllocateNode(1, 0, ""), 1) << std::hex << plat::GetLastError();
  ASSERT_EQ(LogoutUser(), 1);
  Keep(LoggedIn(2, "plainpw"));
  EXPECT_EQ(AllocateNode(0, 1, ""), 0);
  EXPECT_EQ(plat::GetLastError(), kNoNodesAvailable);
  EXPECT_EQ(GetNode(), 0);
  Forget(contexts_.back());
  Stranger before(server_.server->TcpPort());
  EXPECT_EQ(before.Allocate(0), kNoNodesAvailable);
  EXPECT_EQ(before.client.LoginUser(2, "plainpw"), 0u);
  EXPECT_EQ(before.Node(), 0);
  SetBrakkenThreadContext(sysop);
  EXPECT_EQ(GetNode(), 1) << "still on probation";
  // The sysop's own "any node" takes it.
  Keep(LoggedIn(3, "casepw"));
  EXPECT_EQ(AllocateNode(0, 0, ""), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(GetNode(), 1);

  const std::string log = testing::internal::GetCapturedStderr();
  for (const std::string& line :
       {"node 1, a front-end mailer's line, given up by the system login (" + here +
            ") at a login of user 2, who takes node 3\n",
        "node 1, a front-end mailer's line, given up by a context nobody has logged in on (" + here +
            ") at a login of user 2, who takes node 3\n",
        "a node refused to the system login (" + here +
            "): a login of user 2 on a context holding node 1, a front-end mailer's line that only the system login "
            "and the sysop hold: every other node is held\n",
        "a node refused to a context nobody has logged in on (" + here +
            "): a login of user 2 on a context holding node 1, a front-end mailer's line that only the system login "
            "and the sysop hold: every other node is held\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "hostclient/qopassword.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvint.h"
#include "hostserver/hostdb.h"
#include "hostserver/json.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"
#include "platform/names.h"

using namespace hosttest;

namespace {

constexpr uint32_t kNoContext = 0x20000002;
constexpr uint32_t kUnsupportedVersion = 0x20000001;
constexpr uint32_t kNotLoggedIn = 0x20000006;

// One registry and one local endpoint directory for this test program (and
// the programs it starts), set before the library first reads them.
const std::string kWork = [] {
  std::string d = MakeHostTestDir();
  unsetenv("BrakkenServer");
  unsetenv("BrakkenServerIP");
  unsetenv("QODLLMMOK");
  return d;
}();

std::string Bin(const char* name) { return std::string(KZ_BIN_DIR) + "/" + name; }

// Every test starts disconnected, with no context, the error mode off and
// the standard settings: a one-second discovery wait and the seed's secret.
class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBrakkenErrorMode(0);
    SetBrakkenThreadContext(nullptr);
    UseStandardDiscovery();
    SetRegistryText("SystemPassword", "tarn-secret");
  }
  void TearDown() override {
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
    unsetenv("BrakkenServer");
    unsetenv("BrakkenServerIP");
    unsetenv("KZ_DISCOVERY_PORT");
    unsetenv("QODLLMMOK");
  }
  // Directed discovery of the server by its name on loopback.
  void Aim(LocalServer& s) {
    setenv("BrakkenServer", s.opt.name.c_str(), 1);
    setenv("BrakkenServerIP", "127.0.0.1", 1);
    setenv("KZ_DISCOVERY_PORT", std::to_string(s.server->DiscoveryPort()).c_str(), 1);
  }
  void ConnectWithContext(LocalServer& s) {
    Aim(s);
    ASSERT_EQ(BrakkenServerConnect(nullptr), 1) << std::hex << plat::GetLastError();
    ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
  }
  std::map<std::string, std::string> ChildEnv(LocalServer& s) {
    return {{"BrakkenServer", s.opt.name},
            {"BrakkenServerIP", "127.0.0.1"},
            {"KZ_DISCOVERY_PORT", std::to_string(s.server->DiscoveryPort())}};
  }
};

// A host status of a raw procedure call on the thread's context.
uint32_t RawCall(uint16_t opnum, std::initializer_list<qoproc::ArgRef> args) {
  QoContext* ctx = qosrv::TakeContext();
  return ctx ? qosrv::Call(opnum, &ctx->handle, args) : kNoContext;
}

uint32_t LastError() { return plat::GetLastError(); }

}  // namespace

// ---- password forms --------------------------------------------------------------------

TEST(PasswordForms, Md5ResponseTexts) {
  EXPECT_EQ(qopw::Md5HexText(std::string("abc")), "<900150983CD24FB0D6963F7D28E17F72>");
  EXPECT_EQ(qopw::Md5HexText(std::string()), "<D41D8CD98F00B204E9800998ECF8427E>");
  EXPECT_TRUE(qopw::IsResponseForm("<900150983CD24FB0D6963F7D28E17F72>"));
  EXPECT_FALSE(qopw::IsResponseForm("<900150983cd24fb0d6963f7d28e17f72>"));  // lower case is a password
  EXPECT_FALSE(qopw::IsResponseForm("<900150983CD24FB0D6963F7D28E17F7>"));
  EXPECT_FALSE(qopw::IsResponseForm("900150983CD24FB0D6963F7D28E17F72>>"));
}

TEST(PasswordForms, HashPassword14) {
  EXPECT_EQ(qopw::HashPassword14(std::string()), "");
  std::string a = qopw::HashPassword14(std::string("oldpass"));
  ASSERT_EQ(a.size(), 14u);
  for (char c : a) EXPECT_TRUE(uint8_t(c) >= 0x40 && uint8_t(c) <= 0x7F) << a;
  EXPECT_EQ(a, qopw::HashPassword14(std::string("oldpass")));
  // Every bit of the password counts: one changed bit, another form.
  EXPECT_NE(a, qopw::HashPassword14(std::string("oldpasr")));
  EXPECT_NE(a, qopw::HashPassword14(std::string("Oldpass")));
  EXPECT_NE(qopw::HashPassword14(std::string("a")), qopw::HashPassword14(std::string("aa")));
}

// ---- the seed ----------------------------------------------------------------------------

TEST(Seed, JsonErrorsNameTheLine) {
  qojson::Value v;
  std::string e;
  EXPECT_TRUE(qojson::Parse(R"({"a": [1, -2, "x\u00e9\n"], "b": {"c": true, "d": null}})", v, e)) << e;
  EXPECT_EQ(v.Find("a")->a[1].n, -2);
  EXPECT_EQ(v.Find("a")->a[2].s, "x\xc3\xa9\n");
  const char* bad[] = {"{\"a\": 1,\n}", "{\"a\": 1.5}", "[1 2]", "{\"a\": \"open}", "{} x", "[[[[", ""};
  for (const char* t : bad) {
    EXPECT_FALSE(qojson::Parse(t, v, e)) << t;
    EXPECT_EQ(e.rfind("line ", 0), 0u) << e;
  }
}

TEST(Seed, BadSeedsAreRefusedWhole) {
  struct Case {
    const char* seed;
    const char* says;
  } cases[] = {
      {R"({"users": [{"id": 1, "name": "A"}]})", "either \"password\" or \"password14\""},
      {R"({"users": [{"id": 1, "name": "A", "password": "x", "password14": "ABCDEFGHIJKLMN"}]})", "either"},
      {R"({"users": [{"id": 1, "name": "A", "password14": "short"}]})", "\"password14\" must be 14"},
      {R"({"users": [{"id": 1, "name": "A", "pasword": "x"}]})", "unknown member \"pasword\""},
      {R"({"users": [{"id": 1, "name": "A", "password": "x"}, {"id": 2, "name": " a ", "password": "y"}]})",
       "user 2: \"a\" is the name of user 1"},
      {R"({"users": [{"id": 1, "name": "A", "password": "x"}, {"id": 1, "name": "B", "password": "y"}]})",
       "UNIQUE"},
      {R"({"system": {"secret_file": "missing.txt"}})", "cannot read the system secret file"},
      {R"({"nodes": [0]})", "node numbers"},
      {R"({"wombats": []})", "unknown member \"wombats\""},
  };
  for (const Case& c : cases) {
    std::string dir = MakeTempDir();
    qohost::HostDb db;
    std::string e;
    ASSERT_TRUE(db.Open(dir + "/data", e)) << e;
    qojson::Value v;
    ASSERT_TRUE(qojson::Parse(c.seed, v, e)) << e;
    EXPECT_FALSE(db.Seed(v, dir, e)) << c.seed;
    EXPECT_NE(e.find(c.says), std::string::npos) << e;
    EXPECT_TRUE(db.Empty()) << c.seed;  // nothing of a refused seed is kept
  }
}

TEST(Seed, DatabaseIsPrivateAndSeedsOnlyOnce) {
  LocalServer s;
  ASSERT_EQ(s.Start(), "");
  struct stat st;
  // The database, the message texts (private mail among them) and the redo log.
  for (const char* file : {"/host.db", "/host.db-texts", "/host.db-redo"}) {
    ASSERT_EQ(stat((s.opt.dataDir + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  ASSERT_EQ(stat(s.opt.dataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  s.server->Stop();
  qohost::HostServer again(s.opt);
  std::string e;
  EXPECT_FALSE(again.Start(e));
  EXPECT_NE(e.find("--seed loads only an empty one"), std::string::npos) << e;
}

// ---- discovery and connection ---------------------------------------------------------

TEST_F(Host, DirectedDiscoveryOnLoopbackBindsOverTcp) {
  LocalServer s("other");
  ASSERT_EQ(s.Start(), "");
  Aim(s);
  ASSERT_EQ(BrakkenServerConnect(nullptr), 1) << std::hex << LastError();
  char name[16] = {};
  ASSERT_EQ(GetConnectedServer(name, sizeof name), 1);
  EXPECT_STREQ(name, "other");
  EXPECT_EQ(qosrv::CurrentBinding()->Target().protseq, "ncacn_ip_tcp");
  EXPECT_EQ(qosrv::CurrentBinding()->Target().endpoint, std::to_string(s.server->TcpPort()));

  // Context-free procedures on a thread without a context.
  std::thread([] {
    TMakebrak mk{};
    EXPECT_EQ(GetMakebrak(&mk), 1);
    EXPECT_STREQ(mk.SystemName, "Tarnhaven test");
    EXPECT_STREQ(mk.SysopName, "Sys Op");
    plat::SetLastError(0);
    EXPECT_EQ(GetUsersOnline(), 0);
    EXPECT_EQ(LastError(), 0u);
  }).join();

  char small[4] = "abc";
  EXPECT_EQ(GetConnectedServer(small, sizeof small), 0);
  EXPECT_EQ(LastError(), 122u);
  EXPECT_STREQ(small, "abc");

  // The dialog export runs the search alone.
  char buf[16] = "OTHER";
  EXPECT_EQ(BrakkenServerDialog(nullptr, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "other");
}

TEST_F(Host, AnAdvertOfAnotherNameIsNotTakenAndTheWaitIsBounded) {
  LocalServer s("other");
  ASSERT_EQ(s.Start(), "");
  Aim(s);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(BrakkenServerConnectSpecific(nullptr, "nobody"), 0);
  EXPECT_EQ(LastError(), kNoContext);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(qosrv::CurrentBinding(), nullptr);
}

TEST_F(Host, LocalServerIsFoundWithoutTheNetworkUnlessAnotherIsPinned) {
  LocalServer s("whatever", /*localEndpoint=*/true);
  ASSERT_EQ(s.Start(), "");
  SetRegistryText("UpdWaitSecs", "0");  // no datagram at all
  ASSERT_EQ(BrakkenServerConnectSpecific(nullptr, ""), 1) << std::hex << LastError();
  char name[16] = {};
  GetConnectedServer(name, sizeof name);
  EXPECT_EQ(name, plat::ComputerName());
  EXPECT_EQ(qosrv::CurrentBinding()->Target().protseq, "ncalrpc");
  ASSERT_EQ(BrakkenServerCreateContext(), 1);
  EXPECT_EQ(LoginSystem(), 1) << std::hex << LastError();  // the local server runs as this user
  char tiny[1] = "";  // any server; its name does not fit
  EXPECT_EQ(BrakkenServerDialog(nullptr, tiny, sizeof tiny), 0);
  EXPECT_EQ(LastError(), 122u);

  // The operator pinned another server: the local one is not taken silently.
  SetRegistryText("PreferredServer", "elsewhere");
  EXPECT_EQ(BrakkenServerConnectSpecific(nullptr, ""), 0);
  EXPECT_EQ(LastError(), kNoContext);
  EXPECT_EQ(qosrv::CurrentBinding(), nullptr);
}

TEST_F(Host, BuildMismatchFailsUnlessAllowed) {
  LocalServer s;
  s.opt.answerBuild = 446;
  ASSERT_EQ(s.Start(), "");
  Aim(s);
  EXPECT_EQ(BrakkenServerConnect(nullptr), 0);
  EXPECT_EQ(LastError(), kUnsupportedVersion);
  setenv("QODLLMMOK", "1", 1);
  plat::SetLastError(0);
  EXPECT_EQ(BrakkenServerConnect(nullptr), 1);
  EXPECT_EQ(LastError(), kUnsupportedVersion);
}

// ---- login ------------------------------------------------------------------------------

TEST_F(Host, SystemLoginNeedsTheConfiguredSecret) {
  LocalServer s;
  ASSERT_EQ(s.Start(), "");
  ConnectWithContext(s);
  plat::SetLastError(0);
  EXPECT_EQ(BrakkenLoggedIn(nullptr), 0);
  EXPECT_EQ(LastError(), 0u);

  SetRegistryText("SystemPassword", "not-the-secret");
  EXPECT_EQ(LoginSystem(), 0);
  EXPECT_EQ(LastError(), kIncorrectPassword);
  // No secret at all: no computer-name fallback unless the operator opted in.
  DeleteRegistryValue("SystemPassword");
  EXPECT_EQ(LoginSystem(), 0);
  EXPECT_EQ(LastError(), kIncorrectPassword);

  SetRegistryText("SystemPassword", "tarn-secret");
  EXPECT_EQ(LoginSystem(), 1) << std::hex << LastError();
  EXPECT_EQ(BrakkenLoggedIn(nullptr), 1);
}

TEST_F(Host, UserLoginsAndThe14CharacterRetry) {
  LocalServer s;
  ASSERT_EQ(s.Start(), "");
  ConnectWithContext(s);
  TUserNameRec who{};
  ASSERT_EQ(LookupName("sys op", &who), 1);  // names match without regard to case
  EXPECT_EQ(who.UserId, 1);
  EXPECT_STREQ(who.Name, "Sys Op");
  EXPECT_EQ(LookupName("nobody", &who), 0);
  EXPECT_EQ(LastError(), 0x20000004u);

  TUserRecord rec{};
  std::memset(rec.Password, 'x', sizeof rec.Password);
  ASSERT_EQ(LoginUser(1, "hello", &rec), 1) << std::hex << LastError();
  EXPECT_STREQ(rec.User.Name, "Sys Op");
  EXPECT_EQ(rec.Password[0], 0);  // the server never sends a password
  EXPECT_EQ(GetUsersOnline(), 1);
  EXPECT_EQ(LogoutUser(), 1);
  EXPECT_EQ(GetUsersOnline(), 0);
  EXPECT_EQ(LoginUser(1, "HELLO", nullptr), 1);  // the upper-cased form counts too
  EXPECT_EQ(LogoutUser(), 1);

  // A user held only in the 14-character form: the first form is refused ...
  char challenge[80] = {};
  ASSERT_EQ(GetChallengeString(challenge, sizeof challenge), 1);
  std::string first = qopw::Md5HexText(std::string(challenge) + "oldpass");
  qoproc::ArgRef a[3];
  a[0].i = 2;
  a[1].in = first.c_str();
  a[2].out = &rec;
  EXPECT_EQ(RawCall(19, {a[0], a[1], a[2]}), kIncorrectPassword);
  // ... and the library's retry with the hashed form logs in.
  EXPECT_EQ(LoginUser(2, "oldpass", &rec), 1) << std::hex << LastError();
  EXPECT_STREQ(rec.User.Name, "Old User");
}

// Every answer the server checks is a try: a wrong LoginUser costs two (the
// typed and the 14-character form), so five tries are two and a half logins.
TEST_F(Host, RepeatedFailedLoginsLockTheAccount) {
  LocalServer s;
  s.opt.lockoutFailures = 5;
  ASSERT_EQ(s.Start(), "");
  ConnectWithContext(s);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(LoginUser(1, "wrong", nullptr), 0);
    EXPECT_EQ(LastError(), kIncorrectPassword) << i;
  }
  ASSERT_EQ(LoginUser(1, "hello", nullptr), 1) << std::hex << LastError();  // 4 of 5: still open
  ASSERT_EQ(LogoutUser(), 1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(LoginUser(1, "wrong", nullptr), 0);  // the good login cleared the count
  EXPECT_EQ(LastError(), kIncorrectPassword);
  EXPECT_EQ(LoginUser(1, "wrong", nullptr), 0);  // its first answer, the 5th, locks; its second finds the lock ...
  EXPECT_EQ(LastError(), 0x2000001Fu);
  EXPECT_EQ(LoginUser(1, "hello", nullptr), 0);  // ... and so does the right password
  EXPECT_EQ(LastError(), 0x2000001Fu);
  EXPECT_EQ(LoginUser(2, "oldpass", nullptr), 1);  // another account is not touched
}

// Raw answers on one context, each right after a refused one (where the
// client library sends its second form): every one is counted.
TEST_F(Host, RawAnswersEachCount) {
  LocalServer s;  // locks after 3 failures
  ASSERT_EQ(s.Start(), "");
  ConnectWithContext(s);
  TUserRecord rec{};
  for (int i = 0; i < 6; ++i) {
    char challenge[80] = {};
    ASSERT_EQ(GetChallengeString(challenge, sizeof challenge), 1);
    std::string answer = qopw::Md5HexText(std::string(challenge) + "guess" + std::to_string(i));
    qoproc::ArgRef a[3];
    a[0].i = 1;
    a[1].in = answer.c_str();
    a[2].out = &rec;
    EXPECT_EQ(RawCall(19, {a[0], a[1], a[2]}), i < 3 ? kIncorrectPassword : 0x2000001Fu) << i;
  }
}

// A context logged in as a user cannot log in again; a user whose record
// forbids multiple logins is refused on a second context while the first holds it.
TEST_F(Host, AlreadyLoggedInAndSingleLoginUsers) {
  LocalServer s;
  WriteFile(s.dir + "/seed.json", R"({
  "system": {"name": "Tarnhaven test", "secret_file": "secret.txt"},
  "users": [
    {"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"},
    {"id": 3, "name": "Solo User", "password": "solo", "multiple_logins": false}
  ]
})");
  ASSERT_EQ(s.Start(), "");
  ConnectWithContext(s);
  THostContext a = GetBrakkenThreadContext();
  ASSERT_EQ(LoginUser(1, "hello", nullptr), 1);
  EXPECT_EQ(LoginUser(1, "hello", nullptr), 0);
  EXPECT_EQ(LastError(), 0x2000000Fu);  // ALREADY_LOGGED_IN
  ASSERT_EQ(LogoutUser(), 1);
  ASSERT_EQ(LoginUser(3, "solo", nullptr), 1);

  SetBrakkenThreadContext(nullptr);
  ASSERT_EQ(BrakkenServerCreateContext(), 1);
  THostContext b = GetBrakkenThreadContext();
  EXPECT_EQ(LoginUser(3, "solo", nullptr), 0);
  EXPECT_EQ(LastError(), 0x20000017u);  // USER_ALREADY_LOGGED_IN
  EXPECT_EQ(GetUsersOnline(), 1);
  EXPECT_EQ(LoginUser(1, "hello", nullptr), 1);  // multiple logins allowed for this one
  EXPECT_EQ(GetUsersOnline(), 2);
  ASSERT_EQ(LogoutUser(), 1);

  SetBrakkenThreadContext(a);
  ASSERT_EQ(LogoutUser(), 1);
  SetBrakkenThreadContext(b);
  EXPECT_EQ(LoginUser(3, "solo", nullptr), 1) << std::hex << LastError();  // free again
  BrakkenServerDeleteContext();
  SetBrakkenThreadContext(a);
}

// Trust is the connection's own: a connection of a logged-in client's group
// on which that client never called is closed when idle, and one user's
// client holds only so many trusted connections; a call beyond is refused
// with 1723 and logged.
TEST_F(Host, TrustIsEarnedPerConnectionAndCappedPerUser) {
  LocalServer s;
  s.opt.idleTimeoutMs = 1000;
  s.opt.maxUserConnections = 3;
  ASSERT_EQ(s.Start(), "");
  ConnectWithContext(s);
  ASSERT_EQ(LoginUser(1, "hello", nullptr), 1) << std::hex << LastError();  // its connection: trusted (1)
  std::shared_ptr<plat::rpc::Binding> b = qosrv::CurrentBinding();
  ASSERT_TRUE(b);
  plat::rpc::ContextHandle ctx = qosrv::TakeContext()->handle;
  // A logged-in call on a connection of its own.
  auto callOn = [&ctx](plat::rpc::ClientConnection& c) {
    qoproc::Transport t = [&c](uint16_t op, std::span<const uint8_t> req, plat::rpc::Reply& reply) {
      return c.Call(op, req, reply);
    };
    int32_t number = 0;
    qoproc::ArgRef a = qoproc::Out(&number);
    return qoproc::ClientCall(*qoproc::FindProc(5), t, &ctx, std::span<const qoproc::ArgRef>(&a, 1));
  };
  std::unique_ptr<plat::rpc::ClientConnection> c1, c2, c3, idle;
  ASSERT_EQ(b->OpenChannel(c1), 0u);
  ASSERT_EQ(b->OpenChannel(c2), 0u);
  ASSERT_EQ(b->OpenChannel(c3), 0u);
  ASSERT_EQ(b->OpenChannel(idle), 0u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(callOn(*c1), 0u);  // 2
  EXPECT_EQ(callOn(*c2), 0u);  // 3
  EXPECT_EQ(callOn(*c3), uint32_t(plat::rpc::kRpcServerTooBusy));
  // The group's login did not make the others trusted: they go when idle,
  // the trusted ones stay.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((!idle->PeerGone() || !c3->PeerGone()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(idle->PeerGone());
  EXPECT_TRUE(c3->PeerGone());
  EXPECT_FALSE(c1->PeerGone());
  EXPECT_EQ(callOn(*c1), 0u);
  EXPECT_NE(log.find("a call of user 1 refused (127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("the user holds 3 connections already"), std::string::npos) << log;
  // One of the user's trusted connections goes: its place is free again.
  c2.reset();
  std::unique_ptr<plat::rpc::ClientConnection> c4;
  ASSERT_EQ(b->OpenChannel(c4), 0u);
  uint32_t st = 1;
  for (int i = 0; i < 100 && st != 0; ++i) {
    st = callOn(*c4);
    if (st != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(LogoutUser(), 1);
}

// Guessed handle numbers: each failure waits longer, the third ends the
// connection, and each is logged; a real adoption still works afterwards.
TEST_F(Host, AdoptionGuessesAreSlowedAndEndTheConnection) {
  LocalServer s;
  ASSERT_EQ(s.Start(), "");
  ConnectWithContext(s);
  ASSERT_EQ(LoginSystem(), 1);
  const int32_t h = GetBrakkenServerContextHandle();
  ASSERT_GT(h, 0);
  testing::internal::CaptureStderr();
  std::vector<uint32_t> statuses;
  const auto start = std::chrono::steady_clock::now();
  std::thread([&] {
    for (int i = 1; i <= 3; ++i) {
      SetBrakkenThreadContext(nullptr);
      EXPECT_EQ(BrakkenServerCreateContextFromHandle(h ^ (0x1000 * i)), 0);
      statuses.push_back(LastError());
    }
  }).join();
  const auto spent = std::chrono::steady_clock::now() - start;
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0], 0x20000018u);
  EXPECT_EQ(statuses[1], 0x20000018u);
  EXPECT_NE(statuses[2], 0x20000018u);  // the connection ended instead of an answer
  EXPECT_GE(spent, std::chrono::milliseconds(500));  // 100 + 200 + 300 ms
  EXPECT_NE(log.find("context adoption refused (127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("closed after 3 failed adoptions"), std::string::npos) << log;
  std::thread([h] {
    SetBrakkenThreadContext(nullptr);
    ASSERT_EQ(BrakkenServerCreateContextFromHandle(h), 1) << std::hex << LastError();
    EXPECT_EQ(BrakkenLoggedIn(nullptr), 1);
    BrakkenServerDeleteContext();
  }).join();
}

// Wrong system logins count against the uid that sent them: another user's
// programs on the same machine still log in. Needs root to run a child as
// another uid.
TEST_F(Host, SystemLoginFailuresLockOnlyTheirUid) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to run a client as another uid";
  LocalServer s;  // locks a source after 3 failures
  ASSERT_EQ(s.Start(), "");
  // The other uid's registry: a wrong SystemPassword.
  const std::string other = MakeTempDir();
  ASSERT_EQ(chmod(other.c_str(), 0755), 0);
  const std::string reg = other + "/reg";
  const std::string ours = getenv("KZ_REGISTRY_DIR");
  setenv("KZ_REGISTRY_DIR", reg.c_str(), 1);
  SetRegistryText("SystemPassword", "not-the-secret");
  setenv("KZ_REGISTRY_DIR", ours.c_str(), 1);
  RunResult own = RunProgram({"/bin/chown", "-R", "65534:65534", reg}, {});
  ASSERT_EQ(own.exitCode, 0) << own.output;

  std::map<std::string, std::string> env = ChildEnv(s);
  env["KZ_REGISTRY_DIR"] = reg;
  env["KZ_RPC_DIR"] = other + "/rpc";
  testing::internal::CaptureStderr();
  std::string last;
  for (int i = 0; i < 4; ++i) {
    RunResult r = RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Bin("qohost"),
                              "login"},
                             env);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    last = r.output;
  }
  EXPECT_NE(last.find("host status 0x2000001F"), std::string::npos) << last;  // locked after 3

  // Our own uid over the same loopback address logs in at once.
  ConnectWithContext(s);
  EXPECT_EQ(LoginSystem(), 1) << std::hex << LastError();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("system login locked for uid 65534 for 300 s after 3 failures"), std::string::npos) << log;
}

TEST_F(Host, ContextNotLoggedInGetsNoData) {
  LocalServer s;
  ASSERT_EQ(s.Start(), "");
  ConnectWithContext(s);
  int32_t count = 0;
  qoproc::ArgRef out;
  out.out = &count;
  EXPECT_EQ(RawCall(62, {out}), kNotLoggedIn);   // GetConferenceCount
  EXPECT_EQ(RawCall(200, {qoproc::ArgRef{}, qoproc::ArgRef{}}), kNotLoggedIn);
  plat::SetLastError(0);
  EXPECT_GT(GetConnectionId(), 0);               // allowed before a login
  ASSERT_EQ(LoginSystem(), 1);
  EXPECT_EQ(RawCall(62, {out}), 0u);             // past the login check
  EXPECT_EQ(RawCall(200, {qoproc::ArgRef{}, qoproc::ArgRef{}}), 120u);
}

TEST_F(Host, ContextAdoptedByHandleTakesItsLogin) {
  LocalServer s;
  ASSERT_EQ(s.Start(), "");
  ConnectWithContext(s);
  ASSERT_EQ(LoginSystem(), 1);
  int32_t h = GetBrakkenServerContextHandle();
  ASSERT_GT(h, 0);
  std::thread([h] {
    EXPECT_EQ(BrakkenServerCreateContextFromHandle(h ^ 0x5A5A), 0);
    EXPECT_EQ(LastError(), 0x20000018u);
    SetBrakkenThreadContext(nullptr);
    ASSERT_EQ(BrakkenServerCreateContextFromHandle(h), 1);
    EXPECT_EQ(BrakkenLoggedIn(nullptr), 1);
    EXPECT_NE(GetConnectionId(), 0);
    BrakkenServerDeleteContext();
  }).join();
}

// The users online are the contexts a user is logged in on, counted as
// logins come and go: adopted contexts of a user count, the system login
// does not, a second login on a context counts once, and a context closed
// with its client's connection counts no more.
TEST_F(Host, UsersOnlineFollowLoginsAdoptionsAndClosedContexts) {
  LocalServer s;
  ASSERT_EQ(s.Start(), "");
  ConnectWithContext(s);
  THostContext user = GetBrakkenThreadContext();
  EXPECT_EQ(GetUsersOnline(), 0);
  ASSERT_EQ(LoginUser(1, "hello", nullptr), 1);
  EXPECT_EQ(LoginUser(1, "hello", nullptr), 0);  // already logged in
  EXPECT_EQ(LoginUser(1, "wrong", nullptr), 0);
  EXPECT_EQ(GetUsersOnline(), 1);
  const int32_t handle = GetBrakkenServerContextHandle();
  std::thread([handle] {
    ASSERT_EQ(BrakkenServerCreateContext(), 1);
    ASSERT_EQ(LoginSystem(), 1);
    EXPECT_EQ(GetUsersOnline(), 1) << "the system login is no user";
    BrakkenServerDeleteContext();
    ASSERT_EQ(BrakkenServerCreateContextFromHandle(handle), 1);
    EXPECT_EQ(GetUsersOnline(), 2) << "a context adopted from a user's is the user's";
    ASSERT_EQ(LogoutUser(), 1);
    EXPECT_EQ(GetUsersOnline(), 1);
    ASSERT_EQ(LoginUser(1, "hello", nullptr), 1);
    EXPECT_EQ(GetUsersOnline(), 2);
    BrakkenServerDeleteContext();
    EXPECT_EQ(GetUsersOnline(), 1);
  }).join();
  // The client goes without closing its context: run down with its connection.
  ASSERT_EQ(GetBrakkenThreadContext(), user);
  SetBrakkenThreadContext(nullptr);
  QosrvDisconnect();
  ASSERT_EQ(BrakkenServerConnect(nullptr), 1) << std::hex << plat::GetLastError();
  int32_t online = -1;
  for (int i = 0; i < 1000 && (online = GetUsersOnline()) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(online, 0);
  EXPECT_EQ(s.server->ContextCount(), 0u);
}

// ---- nodes and system services -------------------------------------------------------

TEST_F(Host, NodesAreTakenOnceAndFreedWithTheirContext) {
  LocalServer s;  // nodes 1 and 2
  ASSERT_EQ(s.Start(), "");
  ConnectWithContext(s);
  ASSERT_EQ(LoginSystem(), 1) << std::hex << LastError();
  EXPECT_EQ(SetNodeStatus(1), 0);
  EXPECT_EQ(LastError(), 0x20000003u);
  ASSERT_EQ(AllocateNode(1, 32, "OPEN"), 1) << std::hex << LastError();
  EXPECT_EQ(GetNode(), 1);
  EXPECT_EQ(SetNodeStatus(1), 1);
  std::thread([] {
    ASSERT_EQ(BrakkenServerCreateContext(), 1);
    ASSERT_EQ(LoginSystem(), 1) << std::hex << LastError();
    EXPECT_EQ(AllocateNode(1, 32, "OPEN"), 0);
    EXPECT_EQ(LastError(), 0x20000016u);
    EXPECT_EQ(AllocateNode(9, 32, "OPEN"), 0);
    EXPECT_EQ(LastError(), 0x20000003u);
    EXPECT_EQ(AllocateNode(0, 7, "account"), 1);
    EXPECT_EQ(GetNode(), 2);
    std::thread([] {
      ASSERT_EQ(BrakkenServerCreateContext(), 1);
      EXPECT_EQ(AllocateNode(0, 7, "account"), 0);
      EXPECT_EQ(LastError(), 0x20000024u);
      EXPECT_EQ(AllocateNode(2, 7, "account"), 0);  // by number only after a login
      EXPECT_EQ(LastError(), 0x20000006u);
      BrakkenServerDeleteContext();
    }).join();
    BrakkenServerDeleteContext();
  }).join();
  EXPECT_EQ(s.server->NodeHolder(2), 0);  // freed when its context was deleted
  EXPECT_NE(s.server->NodeHolder(1), 0);
}

TEST_F(Host, ComputerConfigAndProfileFlags) {
  LocalServer s;
  ASSERT_EQ(s.Start(), "");
  ConnectWithContext(s);
  TComputerConfig cc{};
  EXPECT_EQ(GetComputerConfigEx("station1", &cc), 1);
  EXPECT_STREQ(cc.ComputerName, "STATION1");
  EXPECT_STREQ(cc.Path16, "/srv/host");
  EXPECT_EQ(GetComputerConfigEx("unknown", &cc), 0);
  EXPECT_EQ(LastError(), 0x20000014u);
  std::memset(&cc, 0x55, sizeof cc);
  EXPECT_EQ(GetComputerConfigEx("SIXTEEN-LETTERS!", &cc), 0);  // refused before anything is sent
  EXPECT_EQ(LastError(), 87u);
  EXPECT_EQ(uint8_t(cc.ComputerName[0]), 0x55);

  EXPECT_EQ(GetProfileObjectFlags("sysop", 0x0100001B), 7);
  plat::SetLastError(0);
  EXPECT_EQ(GetProfileObjectFlags("sysop", 0x0100000B), 0);
  EXPECT_EQ(LastError(), 0u);
}

TEST_F(Host, ServerEventsReachTheCallbackOnTheRegisteringContext) {
  LocalServer s;
  s.opt.eventHoldMs = 60000;  // an event must end the held call, not the hold time
  ASSERT_EQ(s.Start(), "");
  ConnectWithContext(s);
  static std::atomic<int> got{0};
  static std::atomic<THostContext> seen{nullptr};
  got = 0;
  ASSERT_EQ(SetupBrakkenCallback(
                [](int32_t user, const TServerEvent* e) {
                  seen = GetBrakkenThreadContext();
                  if (user == 99 && e->DataLen == 3 && std::memcmp(e->Data, "hey", 3) == 0) got++;
                },
                99),
            1);
  int32_t id = GetConnectionId();
  TServerEvent ev{};
  ev.DataLen = 3;
  std::memcpy(ev.Data, "hey", 3);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ASSERT_TRUE(s.server->PostEvent(uint32_t(id), ev));
  while (got == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(seen.load(), GetBrakkenThreadContext());
  EXPECT_EQ(RemoveBrakkenCallback(), 1);
  EXPECT_FALSE(s.server->PostEvent(uint32_t(id), ev));  // nobody listens for it now
}

// ---- programs ---------------------------------------------------------------------------

TEST_F(Host, KilledClientNoLongerHoldsItsNode) {
  LocalServer s;
  s.opt.eventHoldMs = 600000;  // the dead client's held event call must not keep its node
  ASSERT_EQ(s.Start(), "");
  Child c({Bin("qohost"), "nodes", "--allocate", "1", "--hold", "600"}, ChildEnv(s));
  ASSERT_TRUE(c.Started());
  ASSERT_TRUE(c.WaitFor("node 1 on other", 20000)) << c.Output();
  EXPECT_NE(s.server->NodeHolder(1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its event call is held by now
  c.Kill();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (s.server->NodeHolder(1) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s.server->NodeHolder(1), 0);
  ConnectWithContext(s);
  ASSERT_EQ(LoginSystem(), 1) << std::hex << LastError();
  EXPECT_EQ(AllocateNode(1, 32, "OPEN"), 1) << std::hex << LastError();
}

TEST_F(Host, ClientExitsWhileTheServerHoldsItsEventCall) {
  LocalServer s;
  s.opt.eventHoldMs = 600000;  // ten minutes
  ASSERT_EQ(s.Start(), "");
  // The second's wait lets the callback thread's call reach the server first.
  auto t0 = std::chrono::steady_clock::now();
  RunResult r = RunProgram({Bin("qohost"), "nodes", "--hold", "1"}, ChildEnv(s), 30000);
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

// A service asks again, once a second, until a server answers or its
// shutdown event is signalled; then it fails silently.
TEST_F(Host, ServiceRetriesCalmlyUntilItsShutdownEvent) {
  SetRegistryText("UpdWaitSecs", "0");
  std::string run = MakeTempDir();
  mkdir((run + "/kz").c_str(), 0700);
  Udp closed;  // a port where nobody answers
  Child c({Bin("qohost"), "ping"},
          {{"INVOCATION_ID", "test"},
           {"BrakkenDebug", "1"},
           {"BrakkenServer", "nobody"},
           {"BrakkenServerIP", "127.0.0.1"},
           {"KZ_DISCOVERY_PORT", std::to_string(ntohs(closed.self.sin_port))},
           {"XDG_RUNTIME_DIR", run}},
          /*newSession=*/true);
  ASSERT_TRUE(c.Started());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::string event = Bin("qohost");
  std::replace(event.begin(), event.end(), '/', '_');
  WriteFile(run + "/kz/" + event + ".ServiceShutdown", "");
  RunResult r = c.Finish(10000);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  size_t passes = 0;
  for (size_t p = 0; (p = r.output.find("Start Remote Server Broadcast", p)) != std::string::npos; ++p) ++passes;
  EXPECT_GE(passes, 2u) << r.output;
  EXPECT_LE(passes, 5u) << r.output;
  EXPECT_EQ(r.output.find("There are no Brakken! servers available."), std::string::npos) << r.output;
}

TEST(Programs, QoserverAndQohostEndToEnd) {
  // qohost reads this process's registry: a search, whatever a test before left.
  UseStandardDiscovery();
  std::string dir = MakeTempDir();
  WriteFile(dir + "/seed.json", StandardSeed(dir, qopw::HashPassword14(std::string("oldpass"))));
  Child server({Bin("qoserver"), "--data", dir + "/h", "--seed", dir + "/seed.json", "--port", "0",
                "--discovery-port", "0", "--name", "other", "--local-endpoint", ""},
               {});
  ASSERT_TRUE(server.WaitFor("discovery UDP port", 20000)) << server.Output();
  ASSERT_TRUE(server.WaitFor("\n", 1000));
  std::smatch m;
  std::string log = server.Output();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("discovery UDP port ([0-9]+)"))) << log;
  std::map<std::string, std::string> env = {
      {"BrakkenServer", "other"}, {"BrakkenServerIP", "127.0.0.1"}, {"KZ_DISCOVERY_PORT", m[1].str()}};

  RunResult r = RunProgram({Bin("qohost"), "ping"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("server other: interface 1.447, system \"Tarnhaven test\""), std::string::npos)
      << r.output;

  // The configured secret, then another one (a registry of its own).
  std::string reg = dir + "/reg";
  mkdir(reg.c_str(), 0700);
  auto registry = [&](const std::string& secret) {
    WriteFile(reg + "/HKEY_CURRENT_USER.reg",
              "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\QDL\\Brakken]\n\"UpdWaitSecs\"=\"1\"\n"
              "\"SystemPassword\"=\"" + secret + "\"\n");
  };
  env["KZ_REGISTRY_DIR"] = reg;
  registry("tarn-secret");
  r = RunProgram({Bin("qohost"), "login"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("system login accepted by other"), std::string::npos) << r.output;
  registry("guessed");
  r = RunProgram({Bin("qohost"), "login"}, env);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("host status 0x20000005"), std::string::npos) << r.output;

  env["QOHOST_PASSWORD"] = "oldpass";
  r = RunProgram({Bin("qohost"), "login", "--user", "old user"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("(id 2) logged in"), std::string::npos) << r.output;

  // The log shows the refused system login but never a secret or password.
  server.Term();
  RunResult end = server.Finish(10000);
  EXPECT_NE(end.output.find("system login refused"), std::string::npos) << end.output;
  EXPECT_EQ(end.output.find("tarn-secret"), std::string::npos);
  EXPECT_EQ(end.output.find("oldpass"), std::string::npos);

  EXPECT_EQ(RunProgram({Bin("qoserver"), "--help"}, {}).exitCode, 0);
  EXPECT_EQ(RunProgram({Bin("qohost"), "--help"}, {}).exitCode, 0);
  EXPECT_EQ(RunProgram({Bin("qoserver"), "--no-such-option"}, {}).exitCode, 2);
}

// The rules that tell this machine's users from other hosts go by IPv4
// addresses: an address of any other form is refused before the server
// starts, with the reason.
TEST(Programs, QoserverListensOnlyOnAnIPv4Address) {
  const std::string dir = MakeTempDir();
  for (const char* address : {"::", "::1", "::ffff:127.0.0.1", "localhost", "127.1", ""}) {
    const RunResult r = RunProgram({Bin("qoserver"), "--data", dir + "/h", "--port", "0", "--no-discovery",
                                    "--local-endpoint", "", "--listen", address},
                                   {});
    EXPECT_EQ(r.exitCode, 2) << address << ": " << r.output;
    EXPECT_NE(r.output.find("qoserver: --listen takes an IPv4 address in dotted form"), std::string::npos)
        << address << ": " << r.output;
    EXPECT_EQ(r.output.find("listening"), std::string::npos) << address << ": " << r.output;
  }
}

TEST(Programs, BroadcastDiscoveryInAPrivateNetworkNamespace) {
  std::string dir = MakeTempDir();
  WriteFile(dir + "/seed.json", StandardSeed(dir, qopw::HashPassword14(std::string("oldpass"))));
  RunResult r = RunProgram({"/usr/bin/unshare", "-rn", "/bin/sh", std::string(KZ_TEST_SOURCE_DIR) + "/broadcast.sh",
                     KZ_BIN_DIR, dir, dir + "/seed.json"},
                    {}, 60000);
  if (r.exitCode != 0 && r.output.find("== none preferred") == std::string::npos) {
    GTEST_SKIP() << "no private network namespace here (unshare -rn or the broadcast route failed): "
                 << r.output;
  }
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto section = [&](const std::string& name) {
    size_t a = r.output.find("== " + name);
    size_t b = r.output.find("== ", a + 3);
    return a == std::string::npos ? std::string() : r.output.substr(a, b - a);
  };
  std::string none = section("none preferred");
  EXPECT_NE(none.find("No preferred server has been set."), std::string::npos) << r.output;
  EXPECT_NE(none.find("rc=1"), std::string::npos) << r.output;
  std::string beta = section("preferred beta");
  EXPECT_TRUE(std::regex_search(beta, std::regex("server (Beta|BETA): interface 1.447"))) << r.output;
  EXPECT_NE(beta.find("rc=0"), std::string::npos) << r.output;
  std::string alpha = section("wanted alpha");
  EXPECT_NE(alpha.find("server alpha: interface 1.447"), std::string::npos) << r.output;
  std::string gamma = section("wanted gamma");
  EXPECT_NE(gamma.find("There are no Brakken! servers available."), std::string::npos) << r.output;
  EXPECT_NE(gamma.find("rc=1"), std::string::npos) << r.output;
}

// ---- discovery datagrams ----------------------------------------------------------------


TEST(Discovery, ServerAnswersOnlyWholeRequestsAndLimitsItsRate) {
  LocalServer s("other");
  ASSERT_EQ(s.Start(), "");
  Udp u;
  uint8_t req[21] = "ME";
  uint8_t buf[300];
  u.SendTo(s.server->DiscoveryPort(), req, 19);
  u.SendTo(s.server->DiscoveryPort(), req, 21);
  EXPECT_EQ(u.Receive(buf, sizeof buf, 500), -1);
  u.SendTo(s.server->DiscoveryPort(), req, 20);
  ASSERT_EQ(u.Receive(buf, sizeof buf, 2000), ssize_t(sizeof(ServerAdvert)));
  ServerAdvert a;
  std::memcpy(&a, buf, sizeof a);
  EXPECT_STREQ(a.Name, "other");
  EXPECT_STREQ(a.Description, "Tarnhaven test");
  EXPECT_EQ(std::string(a.Binding), "ncacn_ip_tcp:127.0.0.1[" + std::to_string(s.server->TcpPort()) + "]");

  // A burst from this machine's own programs is answered far beyond the 40
  // that strangers get at once (their limit is tested from other addresses
  // in HostStrangers), and still not without bound.
  for (int i = 0; i < 150; ++i) u.SendTo(s.server->DiscoveryPort(), req, 20);
  int answers = 0;
  while (u.Receive(buf, sizeof buf, 300) == ssize_t(sizeof(ServerAdvert))) ++answers;
  EXPECT_GT(answers, 100);
  for (int i = 0; i < 600; ++i) {
    u.SendTo(s.server->DiscoveryPort(), req, 20);
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // room in the server's buffer
  }
  answers = 0;
  while (u.Receive(buf, sizeof buf, 300) == ssize_t(sizeof(ServerAdvert))) ++answers;
  EXPECT_LT(answers, 500);
}

// A request that goes unanswered (lost, or a busy server's) is sent again
// within the wait, and the answer to a later one is taken.
TEST_F(Host, AnUnansweredRequestIsAskedAgainWithinTheWait) {
  LocalServer s("other");
  ASSERT_EQ(s.Start(), "");
  Udp fake;
  std::atomic<int> seen{0};
  std::thread responder([&] {
    uint8_t req[64];
    sockaddr_in from{};
    while (fake.Receive(req, sizeof req, 10000, &from) == 20)
      if (++seen == 3) break;  // the first two go unanswered
    if (seen < 3) return;
    ServerAdvert good{};
    std::snprintf(good.Name, sizeof good.Name, "other");
    std::snprintf(good.Binding, sizeof good.Binding, "ncacn_ip_tcp:127.0.0.1[%d]", s.server->TcpPort());
    sendto(fake.fd, &good, sizeof good, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  });
  setenv("BrakkenServer", "other", 1);
  setenv("BrakkenServerIP", "127.0.0.1", 1);
  setenv("KZ_DISCOVERY_PORT", std::to_string(ntohs(fake.self.sin_port)).c_str(), 1);
  SetRegistryText("UpdWaitSecs", "2");
  qosrv::LocatedServer found;
  const bool ok = qosrv::LocateServer(nullptr, "other", found);
  const uint32_t error = LastError();
  // Unblocks a responder still waiting when the search gave up.
  for (int i = seen.load(); i < 3; ++i) fake.SendTo(ntohs(fake.self.sin_port), "end", 3);
  responder.join();
  EXPECT_TRUE(ok) << std::hex << error;
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(found.binding, "ncacn_ip_tcp:127.0.0.1[" + std::to_string(s.server->TcpPort()) + "]");
}

// A responder of our own answers the client's request with bad adverts
// first; only the well-formed one that follows is taken.
TEST_F(Host, MalformedAdvertsAreDropped) {
  LocalServer s("other");
  ASSERT_EQ(s.Start(), "");
  Udp fake;
  std::thread responder([&] {
    uint8_t req[64];
    sockaddr_in from{};
    if (fake.Receive(req, sizeof req, 10000, &from) != 20) return;
    auto reply = [&](const void* p, size_t n) {
      sendto(fake.fd, p, n, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    };
    ServerAdvert good{};
    std::snprintf(good.Name, sizeof good.Name, "other");
    std::snprintf(good.Binding, sizeof good.Binding, "ncacn_ip_tcp:127.0.0.1[%d]", s.server->TcpPort());
    ServerAdvert bad = good;
    std::memset(bad.Name, 'o', sizeof bad.Name);  // no NUL
    reply(&bad, sizeof bad);
    bad = good;
    std::snprintf(bad.Binding, sizeof bad.Binding, "ncacn_np:127.0.0.1[\\pipe\\x]");
    reply(&bad, sizeof bad);
    reply(&good, sizeof good - 1);  // short
    uint8_t longer[sizeof good + 1] = {};
    std::memcpy(longer, &good, sizeof good);
    reply(longer, sizeof longer);
    std::snprintf(bad.Binding, sizeof bad.Binding, "ncacn_ip_tcp:127.0.0.1[1]");  // a trap, well formed
    std::memcpy(bad.Name, "OTHER", 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reply(&good, sizeof good);
    reply(&bad, sizeof bad);  // after the wanted one: never read
  });
  setenv("BrakkenServer", "other", 1);
  setenv("BrakkenServerIP", "127.0.0.1", 1);
  setenv("KZ_DISCOVERY_PORT", std::to_string(ntohs(fake.self.sin_port)).c_str(), 1);
  qosrv::LocatedServer found;
  EXPECT_TRUE(qosrv::LocateServer(nullptr, "other", found)) << std::hex << LastError();
  responder.join();
  EXPECT_EQ(found.binding, "ncacn_ip_tcp:127.0.0.1[" + std::to_string(s.server->TcpPort()) + "]");
}

TEST_F(Host, PreferredAddressReplacesTheAdvertisedOne) {
  LocalServer s("other");
  ASSERT_EQ(s.Start(), "");
  Aim(s);
  SetRegistryText("PreferredServer", "other");
  SetRegistryText("PreferredServerAddress", "localhost");
  qosrv::LocatedServer found;
  ASSERT_TRUE(qosrv::LocateServer(nullptr, "other", found));
  EXPECT_EQ(found.binding, "ncacn_ip_tcp:localhost[" + std::to_string(s.server->TcpPort()) + "]");
}

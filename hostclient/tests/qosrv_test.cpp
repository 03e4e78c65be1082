/*
 * Runs the client library's exported calls against an in-process TestServer and checks return
 * values, last-error codes and what reached the server. A typical test connects a binding, creates
 * a context for its own thread, makes calls through an export or qosrv::CtxCall, and then reads
 * the server's counters or captured data. The context belongs to a thread, while the connection,
 * grant list, registrations and error mode are shared by the process, so the fixture resets what
 * it can around each test. Helper programs cover behaviour that needs a new process.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "hostclient/qosrv.h"
#include "hostclient/qosrvint.h"
#include "hostclient/qosrvsite.h"
#include "hostclient/tests/testserver.h"
#include "platform/lasterror.h"

using kztest::TestServer;
using qoproc::ArgRef;

namespace {

// The last-error code for a call on a thread without a context. A connect that cannot reach its
// server, or that gets an unusable binding string, leaves the same code.
constexpr uint32_t kNoContext = 0x20000002;

// Each test starts disconnected, without a context, with the error mode off
// (failures would only print).
class Qosrv : public ::testing::Test {
 protected:
  // Setting the mode returns the previous one, which is kept so that TearDown can put it back. The
  // context slot belongs to the thread running the tests and would otherwise carry over from one
  // test to the next.
  void SetUp() override {
    prevMode_ = SetBrakkenErrorMode(0);
    SetBrakkenThreadContext(nullptr);
  }
  // Runs after tests that never connected too, so QosrvDisconnect must cope with having no
  // connection. Clearing the slot matters for tests that stored the address of a local variable as
  // their context.
  void TearDown() override {
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
    SetBrakkenErrorMode(prevMode_);
  }
  // The binding has to come first, because creating a context is a call to the server. The context
  // is set for the calling thread alone; a thread started later begins with an empty slot.
  void Connect(TestServer& s) {
    ASSERT_EQ(QosrvConnectBinding(nullptr, s.Binding().c_str()), 1) << plat::GetLastError();
    ASSERT_EQ(BrakkenServerCreateContext(), 1) << plat::GetLastError();
  }
  int32_t prevMode_ = 1;
};

// LookupName through the table (its export comes with the node family).
bool LookupName(const char* name, TUserNameRec& rec) {
  // Arguments go in procedure order, inputs through in and results through out. The context is not
  // among them: CtxCall takes it from the calling thread and fails with kNoContext if there is
  // none.
  ArgRef a[2];
  a[0].in = name;
  a[1].out = &rec;
  return qosrv::CtxCall(17, {a[0], a[1]});
}

}  // namespace

TEST_F(Qosrv, ThreadWithoutContextGets20000002AndTheServerIsNotCalled) {
  TestServer s;
  Connect(s);
  // Taken after Connect, so that calls made while connecting are not counted against the new
  // thread. Comparing sums is enough because the counters are only expected to stand still.
  int before = s.calls[17].load() + s.calls[5].load() + s.calls[7].load() + s.calls[45].load();
  std::thread t([] {
    TUserNameRec rec{};
    // Cleared before each failing call, so the code seen afterwards must have been set by that
    // call and not left by the one before.
    plat::SetLastError(0);
    EXPECT_FALSE(LookupName("x", rec));
    EXPECT_EQ(plat::GetLastError(), kNoContext);
    plat::SetLastError(0);
    EXPECT_EQ(GetBrakkenServerContextHandle(), 0);
    EXPECT_EQ(plat::GetLastError(), kNoContext);
    plat::SetLastError(0);
    EXPECT_EQ(BrakkenServerDeleteContext(), 0);
    EXPECT_EQ(plat::GetLastError(), kNoContext);
    EXPECT_EQ(GetBrakkenThreadContext(), nullptr);
    EXPECT_EQ(SetupBrakkenCallback(nullptr, 0), 0);
  });
  t.join();
  EXPECT_EQ(s.calls[17].load() + s.calls[5].load() + s.calls[7].load() + s.calls[45].load(), before);
}

// The exports with a local step check the context before anything else:
// null arguments and the system response come after it.
TEST_F(Qosrv, TheContextRuleComesBeforeLocalChecks) {
  TestServer s;
  // The main thread is connected and has a context, so the failures below can come only from the
  // new thread's empty slot.
  Connect(s);
  std::thread t([] {
    TFullFileRecord full{};
    TUserRecord user{};
    const uint8_t block[16] = {};
    struct Case {
      const char* what;
      // std::function lets lambdas with and without captures share one array.
      std::function<int32_t()> call;
    } cases[] = {
        {"UpdateMessageFlags", [] { return UpdateMessageFlags(nullptr); }},
        {"GetFullFileRec", [&] { return GetFullFileRec(nullptr, &full); }},
        {"IncrementDownloadCount", [] { return IncrementDownloadCount(nullptr); }},
        {"LoginRadiusUser", [&] { return LoginRadiusUser(0, 0, block, 0, block, &user); }},
    };
    for (const Case& c : cases) {
      plat::SetLastError(0);
      EXPECT_EQ(c.call(), 0) << c.what;
      EXPECT_EQ(plat::GetLastError(), kNoContext) << c.what;
    }
  });
  t.join();
}

TEST_F(Qosrv, GrantsHandAContextToAnotherThread) {
  int dummy = 0;
  // The address serves as a recognisable context value. No server is involved here; the pointer
  // just passes through the thread slot and the grant list and is compared.
  THostContext mine = reinterpret_cast<THostContext>(&dummy);
  SetBrakkenThreadContext(mine);
  std::atomic<uint32_t> tid{0};
  std::atomic<int> step{0};
  std::thread b([&] {
    // Publishes the id the main thread needs for its grant. The thread then waits for step, since
    // asking before the grant is in the list would return null.
    tid = QosrvCurrentThreadId();
    while (step.load() == 0) std::this_thread::yield();
    // Taking a grant removes it from the list and stores the context in this thread's slot. That
    // is why the second call finds nothing while GetBrakkenThreadContext still returns the
    // context.
    EXPECT_EQ(GetGrantedContext(), mine);
    EXPECT_EQ(GetGrantedContext(), nullptr);  // taken; the slot keeps it
    EXPECT_EQ(GetBrakkenThreadContext(), mine);
  });
  while (tid.load() == 0) std::this_thread::yield();
  EXPECT_EQ(GrantThreadAccess(tid), 1);
  step = 1;
  b.join();
  EXPECT_EQ(GetBrakkenThreadContext(), mine);  // the granting thread keeps it
  EXPECT_EQ(qosrv::GrantCount(), 0);

  // Without a context there is nothing to grant.
  SetBrakkenThreadContext(nullptr);
  // The target thread has ended by now, but the code reported is the one for the caller's missing
  // context.
  plat::SetLastError(0);
  EXPECT_EQ(GrantThreadAccess(tid), 0);
  EXPECT_EQ(plat::GetLastError(), kNoContext);
}

TEST_F(Qosrv, ThirtyThreeGrantsGrowTheListTwice) {
  int dummy = 0;
  SetBrakkenThreadContext(reinterpret_cast<THostContext>(&dummy));
  ASSERT_EQ(qosrv::GrantCount(), 0);
  // The list starts at 16 entries and grows by 16 when a grant no longer fits: the 17th makes it
  // 32, the 33rd makes it 48. Filling it exactly does not grow it.
  ASSERT_EQ(qosrv::GrantCapacity(), 16);
  uint32_t me = QosrvCurrentThreadId();
  // Granting to oneself is allowed, and repeated grants to one thread are separate entries, not
  // merged.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(GrantThreadAccess(me), 1);
  EXPECT_EQ(qosrv::GrantCapacity(), 16);
  ASSERT_EQ(GrantThreadAccess(me), 1);
  EXPECT_EQ(qosrv::GrantCapacity(), 32);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(GrantThreadAccess(me), 1);
  EXPECT_EQ(qosrv::GrantCount(), 33);
  EXPECT_EQ(qosrv::GrantCapacity(), 48);
  // Each call takes one entry, and null means none is left for this thread. Emptying the list also
  // keeps these grants out of later tests.
  while (GetGrantedContext()) {
  }
  EXPECT_EQ(qosrv::GrantCount(), 0);
}

TEST_F(Qosrv, GrantsToAThreadThatEndsAreAllDropped) {
  int dummy = 0;
  SetBrakkenThreadContext(reinterpret_cast<THostContext>(&dummy));
  // A thread that knows the library: both grants go when it ends.
  {
    std::atomic<uint32_t> tid{0};
    std::atomic<bool> go{false};
    std::thread b([&] {
      // Asking the library for the id is what makes the thread known to it, so that its end can be
      // noticed. The thread stays alive until go is set, so both grants are counted first.
      tid = QosrvCurrentThreadId();
      while (!go) std::this_thread::yield();
    });
    while (tid.load() == 0) std::this_thread::yield();
    ASSERT_EQ(GrantThreadAccess(tid), 1);
    ASSERT_EQ(GrantThreadAccess(tid), 1);
    EXPECT_EQ(qosrv::GrantCount(), 2);
    go = true;
    b.join();
    EXPECT_EQ(qosrv::GrantCount(), 0);
  }
  // A thread that never called the library: its grant goes at the next grant.
  {
    std::atomic<uint32_t> tid{0};
    // The id comes straight from the kernel, so the library does not learn of this thread and
    // cannot notice its end.
    std::thread b([&] { tid = uint32_t(syscall(SYS_gettid)); });
    b.join();
    // join returns when the thread has ended, but the kernel may keep its task a
    // moment longer; wait until the id is really gone.
    for (int i = 0; i < 2000 && !(syscall(SYS_tgkill, getpid(), pid_t(tid.load()), 0) == -1 && errno == ESRCH); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(GrantThreadAccess(tid), 1);  // the thread is gone already
    // This grant first drops the entry of the ended thread and then adds its own, which leaves a
    // count of 1 instead of 2.
    ASSERT_EQ(GrantThreadAccess(QosrvCurrentThreadId()), 1);
    EXPECT_EQ(qosrv::GrantCount(), 1);
    // Takes the remaining grant so the list is empty again for the tests that follow.
    EXPECT_NE(GetGrantedContext(), nullptr);
  }
}

TEST_F(Qosrv, ErrorModeAndRegistrations) {
  EXPECT_EQ(SetBrakkenErrorMode(5), 0);  // the fixture set 0
  EXPECT_EQ(SetBrakkenErrorMode(0), 5);
  // With a null name dlopen returns a handle to the running program, a valid handle without
  // needing a separate library.
  void* self = dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(self, nullptr);
  // Registrations last for the whole process, so the loop starts from the present count instead of
  // assuming 0.
  int start = qosrv::RegisteredLibraryCount();
  // Registering the same handle again still adds an entry, and the result is the new count. At 256
  // the list is full; further calls return 256 without counting on.
  for (int i = start + 1; i <= 256; ++i) ASSERT_EQ(QosrvRegisterDll(self), i);
  EXPECT_EQ(QosrvRegisterDll(self), 256);
  EXPECT_EQ(QosrvRegisterDll(self), 256);
  EXPECT_EQ(GetBrakkenVersion(), 1);
  EXPECT_EQ(GetBrakkenBuild(), 447);
}

TEST_F(Qosrv, VersionCheckOnConnect) {
  {
    TestServer s;
    // One below the client's own build, 447, which is enough to be refused with 0x20000001.
    s.build = 446;
    plat::SetLastError(0);
    EXPECT_EQ(QosrvConnectBinding(nullptr, s.Binding().c_str()), 0);
    EXPECT_EQ(plat::GetLastError(), 0x20000001u);
    setenv("QODLLMMOK", "1", 1);
    EXPECT_EQ(QosrvConnectBinding(nullptr, s.Binding().c_str()), 1);
    // The last error was not cleared after the refused attempt, so a successful return here does
    // not mean a zero code. Callers must go by the return value.
    EXPECT_EQ(plat::GetLastError(), 0x20000001u);
    // The environment belongs to the process; left set, the variable would let later mismatched
    // connects through.
    unsetenv("QODLLMMOK");
  }
  {
    // A server that cannot answer procedure 0: the connect failed.
    TestServer s(false);
    plat::SetLastError(0);
    EXPECT_EQ(QosrvConnectBinding(nullptr, s.Binding().c_str()), 0);
    EXPECT_EQ(plat::GetLastError(), kNoContext);
  }
  int port;
  {
    TestServer s;
    // Remembers a port that was just in use. The server is destroyed at the end of this block, so
    // the connect below finds nobody listening there.
    port = s.port;
  }
  std::string gone = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(port) + "]";
  plat::SetLastError(0);
  EXPECT_EQ(QosrvConnectBinding(nullptr, gone.c_str()), 0);
  EXPECT_EQ(plat::GetLastError(), kNoContext);
  EXPECT_EQ(QosrvConnectBinding(nullptr, "no binding"), 0);
  EXPECT_EQ(plat::GetLastError(), kNoContext);
}

TEST_F(Qosrv, ContextsAreCreatedOncePerThreadAndDeleted) {
  TestServer s;
  Connect(s);
  THostContext first = GetBrakkenThreadContext();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(s.server->Contexts().Count(), 1u);
  // A second create on the same thread is refused with 0x20000023 and leaves the existing context
  // in place.
  plat::SetLastError(0);
  EXPECT_EQ(BrakkenServerCreateContext(), 0);
  EXPECT_EQ(plat::GetLastError(), 0x20000023u);
  EXPECT_EQ(GetBrakkenThreadContext(), first);
  // From handle / challenge on a thread that has one: 0, last error untouched.
  plat::SetLastError(55);
  EXPECT_EQ(BrakkenServerCreateContextFromHandle(1234), 0);
  EXPECT_EQ(BrakkenServerCreateContextFromChallenge("abc"), 0);
  EXPECT_EQ(plat::GetLastError(), 55u);
  EXPECT_EQ(GetBrakkenServerContextHandle(), 1234);

  // A thread granted a context takes it over when it asks for its own.
  uint32_t tid = 0;
  std::atomic<int> phase{0};
  std::thread b([&] {
    // tid is a plain variable; the atomic phase orders the accesses. It is written before phase
    // becomes 1 and read by the main thread after it has seen 1.
    tid = QosrvCurrentThreadId();
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    plat::SetLastError(0);
    // The pending grant is taken first, so the thread then has a context and the create is refused
    // like any second one. The result is 0 although the slot has been filled.
    EXPECT_EQ(BrakkenServerCreateContext(), 0);
    EXPECT_EQ(plat::GetLastError(), 0x20000023u);
    EXPECT_EQ(GetBrakkenThreadContext(), first);
    // The slot must be emptied first, or the create from a challenge would return 0 as it did on
    // the main thread. This does not delete the shared context on the server.
    SetBrakkenThreadContext(nullptr);
    EXPECT_EQ(BrakkenServerCreateContextFromChallenge("abc"), 1);  // a context of its own
    EXPECT_NE(GetBrakkenThreadContext(), first);
    EXPECT_EQ(BrakkenServerDeleteContext(), 1);
  });
  while (phase.load() != 1) std::this_thread::yield();
  ASSERT_EQ(GrantThreadAccess(tid), 1);
  phase = 2;
  b.join();

  // The other thread deleted its own context, so removing this one brings the server's count to 0.
  EXPECT_EQ(BrakkenServerDeleteContext(), 1);
  EXPECT_EQ(GetBrakkenThreadContext(), nullptr);
  EXPECT_EQ(s.server->Contexts().Count(), 0u);
}

TEST_F(Qosrv, DeadServerGivesRpcStatusAndLeavesOutRecordsUntouched) {
  auto s = std::make_unique<TestServer>();
  Connect(*s);
  TUserNameRec rec;
  // A fill pattern unlike any expected answer, so that bytes written by a call can be told from
  // bytes left alone.
  std::memset(&rec, 0xAB, sizeof rec);
  ASSERT_TRUE(LookupName("sysop", rec));
  EXPECT_EQ(rec.UserId, 42);
  std::memset(&rec, 0xAB, sizeof rec);
  s.reset();
  plat::SetLastError(0);
  EXPECT_FALSE(LookupName("sysop", rec));
  // 1722 is the Windows RPC status for an unavailable server. It is passed on as it is, not turned
  // into one of the library's 0x2000xxxx codes.
  EXPECT_EQ(plat::GetLastError(), 1722u);
  TUserNameRec untouched;
  std::memset(&untouched, 0xAB, sizeof untouched);
  EXPECT_EQ(std::memcmp(&rec, &untouched, sizeof rec), 0);
  // Deleting the context still succeeds and clears the slot.
  EXPECT_EQ(BrakkenServerDeleteContext(), 1);
  EXPECT_EQ(GetBrakkenThreadContext(), nullptr);
}

TEST_F(Qosrv, OutRecordTakesTheServersCopyWithAStatus) {
  TestServer s;
  Connect(s);
  TUserNameRec rec;
  std::memset(&rec, 0xAB, sizeof rec);
  plat::SetLastError(0);
  // The server answers with an error status and a record. The call reports failure, yet the record
  // is copied out, unlike after a transport failure, where the caller's bytes stay as they were.
  EXPECT_FALSE(LookupName("nobody", rec));
  EXPECT_EQ(plat::GetLastError(), 0x20000004u);
  EXPECT_EQ(rec.UserId, -7);
  EXPECT_STREQ(rec.Name, "nobody");
  // The buffer held 0xAB before the call, so a zero here was written by the call.
  EXPECT_EQ(rec.Title[0], 0);
}

TEST_F(Qosrv, LongTextAndLargeBuffersTravelWhole) {
  TestServer s;
  Connect(s);
  std::string text(300, 'x');
  // A repeating alphabet instead of one letter, so that lost or reordered pieces change the text.
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  TMsgHeader h{};
  h.Conference = 3;
  ArgRef a[2];
  a[0].out = &h;
  a[1].in = text.c_str();
  ASSERT_TRUE(qosrv::CtxCall(106, {a[0], a[1]}));
  EXPECT_EQ(s.lastText, text);
  EXPECT_EQ(h.MsgSize, 300);
  EXPECT_EQ(h.MessageId, 1001);
  EXPECT_EQ(h.Conference, 3);

  // 30,000 bytes each way: several fragments of 4,280 bytes.
  std::vector<uint8_t> buf(30000, 0);
  // Holds the buffer size going in and the number of bytes read coming out.
  int32_t count = 30000;
  ArgRef r[3];
  r[0].i = 5;
  r[1].out = buf.data();
  r[2].out = &count;
  ASSERT_TRUE(qosrv::CtxCall(38, {r[0], r[1], r[2]}));
  EXPECT_EQ(count, 30000);
  // The pattern wraps at 256: index 36 gives 36 * 7 + 5 = 257, stored as 1. A missing or misplaced
  // fragment shows up at the first wrong index.
  for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], uint8_t(i * 7 + 5)) << i;

  std::vector<uint8_t> out(30000);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 3);
  int32_t written = 0;
  ArgRef w[4];
  w[0].i = 5;
  w[1].in = out.data();
  w[2].i = 30000;
  w[3].out = &written;
  ASSERT_TRUE(qosrv::CtxCall(44, {w[0], w[1], w[2], w[3]}));
  EXPECT_EQ(written, 30000);
  EXPECT_EQ(s.lastWrite, out);
}

TEST_F(Qosrv, CallbacksRunOnTheCallbackThreadWithTheRegisteringContext) {
  TestServer s;
  Connect(s);
  // Static because the callback is a plain function pointer: a lambda can convert to one only
  // without captures, and statics need no capture. got is reset below since statics survive a
  // repeated run.
  static std::atomic<int> got{0};
  static std::atomic<THostContext> seen{nullptr};
  static std::atomic<int32_t> user{0};
  got = 0;
  auto cb = [](int32_t u, const TServerEvent* e) {
    user = u;
    seen = GetBrakkenThreadContext();
    // Counted last, so once the waiting thread sees got at 1, user and seen have already been
    // stored.
    if (e->DataLen == 3 && std::memcmp(e->Data, "abc", 3) == 0) got++;
  };
  ASSERT_EQ(SetupBrakkenCallback(cb, 99), 1);
  EXPECT_EQ(qosrv::CallbackCount(), 1);
  TClientGuid g = qosrv::ClientGuid();
  {
    // The server's own threads write lastGuid, so it is read under the server's mutex.
    std::lock_guard lk(s.mu);
    EXPECT_EQ(std::memcmp(&s.lastGuid, &g, sizeof g), 0);
  }
  TServerEvent e{};
  e.DataLen = 3;
  std::memcpy(e.Data, "abc", 3);
  s.Post(77, e);
  // Delivery is asynchronous; waits up to 300 * 10 ms, three seconds, and stops as soon as the
  // event arrives.
  for (int i = 0; i < 300 && got.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(user.load(), 99);
  EXPECT_EQ(seen.load(), GetBrakkenThreadContext());
  ASSERT_EQ(RemoveBrakkenCallback(), 1);
  EXPECT_EQ(qosrv::CallbackCount(), 0);
  TClientGuid nil{};
  // Declared after the server, so the lock is released before the server is destroyed.
  std::lock_guard lk(s.mu);
  EXPECT_EQ(std::memcmp(&s.lastGuid, &nil, sizeof nil), 0);
}

TEST_F(Qosrv, DisconnectEndsAHeldEventCallAtOnce) {
  TestServer s;
  // Procedure 9 held for a long time.
  s.handlers[9] = [](const plat::rpc::CallInfo&, qoproc::ServerCall&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return qoproc::HandlerResult{};
  };
  ASSERT_EQ(QosrvConnectBinding(nullptr, s.Binding().c_str()), 1);
  // Connecting alone starts the event call, without a context. The pause gives it time to reach
  // the handler, so that the disconnect meets a call in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  QosrvDisconnect();
  // About 1.4 seconds of the handler's sleep remain when the disconnect starts. A disconnect that
  // waited for the reply would exceed the one-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST_F(Qosrv, ProcessKindRule) {
  // An empty INVOCATION_ID counts as not set, and without a display the process is then neither a
  // service nor interactive.
  struct Case {
    const char* env;
    const char* expect;
  } cases[] = {
      {"INVOCATION_ID=abc", "service=1 interactive=0"},
      {"INVOCATION_ID=", "service=0 interactive=0"},
      {"DISPLAY=:0", "service=0 interactive=1"},
  };
  for (const auto& c : cases) {
    // setsid: a new session without a controlling terminal.
    std::string cmd = std::string("setsid -w env -u INVOCATION_ID -u DISPLAY -u WAYLAND_DISPLAY ") + c.env + " " +
                      KZ_BIN_DIR "/hostclient_helper_logonkind";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr) << cmd;
    EXPECT_EQ(pclose(p), 0);
    std::string got(line);
    while (!got.empty() && got.back() == '\n') got.pop_back();
    EXPECT_EQ(got, c.expect) << c.env;
  }
}

namespace {
// Collects the command's standard output; standard error is included only if the command redirects
// it. The exit status is dropped, and a failed start gives an empty string, which fails the
// searches for expected text.
std::string RunHelper(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}
}  // namespace

// A new process: the error mode starts at 1; with 0 a failure is silent but
// still leaves 0x20000002; debug lines appear only with a non-empty BrakkenDebug.
TEST(QosrvProcess, ErrorModeAndDebugSwitch) {
  std::string helper = KZ_BIN_DIR "/hostclient_helper_connectfail";
  std::string shown = RunHelper("env -u BrakkenDebug " + helper + " 2>&1");
  EXPECT_NE(shown.find("The string binding \"nonsense\" could not be converted to a binding handle.\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("result=0 error=0x20000002"), std::string::npos) << shown;

  // The argument 0 is the error mode the helper sets; it prints the mode it replaced, which shows
  // the starting value of 1.
  std::string silent = RunHelper("env -u BrakkenDebug " + helper + " 0 2>&1");
  EXPECT_NE(silent.find("previous=1\n"), std::string::npos) << silent;
  EXPECT_EQ(silent.find("could not be converted"), std::string::npos) << silent;
  EXPECT_NE(silent.find("result=0 error=0x20000002"), std::string::npos) << silent;

  // Standard error is thrown away here, so the debug line must come from standard output.
  std::string debug = RunHelper("BrakkenDebug=1 " + helper + " 0 2>/dev/null");
  EXPECT_NE(debug.find("RPC Binding : nonsense\n\r"), std::string::npos) << debug;
  std::string empty = RunHelper("BrakkenDebug= " + helper + " 0 2>/dev/null");
  EXPECT_EQ(empty.find("RPC Binding"), std::string::npos) << empty;
}

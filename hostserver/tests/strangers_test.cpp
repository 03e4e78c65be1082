// Strangers at a host that other hosts reach (qoserver --listen 0.0.0.0) from
// many addresses: floods of connections that bind and never log in (with
// this machine's clients logging in amid them) or never bind, and password
// guesses spread over 200 addresses. They run in a private network
// namespace (hostserver/tests/netns.h), so that the strangers come from
// addresses that are not this machine's loopback. Bounded in count and time.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostclient/qopassword.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/netns.h"
#include "hostserver/tests/rawclient.h"
#include "platform/lasterror.h"

using namespace hosttest;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kWork = MakeHostTestDir();

void Flood();
void Ceiling();
void Crowd();
void Hammer();
void Guesser();
void Logins();
void Room();
void Unbound();

// The inner tests, registered only inside the namespace.
const bool kRegistered = RegisterInside("HostStrangersInside", {{"Flood", Flood},
                                                                {"Ceiling", Ceiling},
                                                                {"Crowd", Crowd},
                                                                {"Hammer", Hammer},
                                                                {"Guesser", Guesser},
                                                                {"Logins", Logins},
                                                                {"Room", Room},
                                                                {"Unbound", Unbound}});

void RunInside(const std::string& name) {
  (void)kWork;
  (void)kRegistered;
  RunInNamespace("HostStrangersInside." + name);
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
  // No idle limit: on a slow machine the bursts outlast it, and what is
  // tested is the room made in a full table, not the limit.
  ServerProgram server(MakeTempDir(), R"(, {"id": 2, "name": "Plain User", "password": "plainpw"})", "",
                       {"--listen", "0.0.0.0", "--idle-secs", "0"});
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

// One answer as a raw call on C's context: a challenge, then SECRET's answer
// (no second form).
uint32_t Answer(ClientFrom& c, int32_t user, const std::string& secret) {
  char challenge[80] = {};
  if (c.Call(15, {qoproc::Out(challenge), qoproc::I(sizeof challenge)}) != 0) return plat::rpc::kRpcCallFailed;
  const std::string answer = qopw::Md5HexText(challenge + secret);
  TUserRecord rec{};
  return c.Call(19, {qoproc::I(user), qoproc::In(answer.c_str()), qoproc::Out(&rec)});
}

// The ceiling of an account, step by step (--login-ceiling 4; the default
// lockout, 5 failures of a source lock it for 300 s). Every answer checked
// counts, the second form of a login too. Past the ceiling a source that
// has not failed is checked at once, so the owner and the system login from
// fresh addresses get in, while a source that failed waits its own turn,
// even with the right password; the owner's logins end nothing. A user held in the
// 14-character form, whose every login answers wrongly first, is not counted
// towards the ceiling by its own logins.
void Ceiling() {
  ASSERT_NO_FATAL_FAILURE(Network());
  if (testing::Test::IsSkipped()) return;
  ServerProgram server(MakeTempDir(),
                       R"(, {"id": 2, "name": "Old User", "password14": ")" +
                           qopw::HashPassword14(std::string("oldpass")) + R"("})",
                       "", {"--listen", "0.0.0.0", "--login-ceiling", "4"});
  ASSERT_TRUE(server.Ok()) << server.Why();
  const int port = server.Port();
  // A client from ADDRESS with a context of its own.
  auto from = [port](const std::string& address) {
    auto c = std::make_unique<ClientFrom>(address, port, kServerAddress);
    EXPECT_TRUE(c->Ok()) << address;
    if (c->Ok()) {
      EXPECT_EQ(c->MakeContext(), 0u) << address;
    }
    return c;
  };

  // Two wrong logins of two answers each reach the ceiling of 4.
  for (const char* a : {"10.77.1.1", "10.77.1.2"}) EXPECT_EQ(from(a)->LoginUser(1, "guess"), kIncorrectPassword) << a;
  EXPECT_TRUE(server.Said("user 1: a source elsewhere that fails now waits 0.5 s before its next attempt is checked "
                          "(4 failed logins from all sources)",
                          10000))
      << server.Log();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(from(Stranger(10, i))->LoginSystem("guess"), kIncorrectPassword) << i;
  EXPECT_TRUE(server.Said("the system login: a source elsewhere that fails now waits 0.5 s", 10000)) << server.Log();

  // Past it, sources that have not failed are checked at once, each failure
  // doubling the wait up to the lockout's 300 s.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Answer(*from(Stranger(20, i)), 1, "guess"), kIncorrectPassword) << i;
    EXPECT_EQ(from(Stranger(40, i))->LoginSystem("guess"), kIncorrectPassword) << i;
  }
  for (const std::string who : {"user 1", "the system login"})
    EXPECT_TRUE(server.Said(who + ": a source elsewhere that fails now waits 300 s", 10000)) << who << server.Log();

  // A source that failed waits its turn, the right password too ...
  EXPECT_EQ(from("10.77.1.1")->LoginUser(1, "hello"), kAccountLockedOut);
  EXPECT_EQ(from(Stranger(10, 0))->LoginSystem("tarn-secret"), kAccountLockedOut);
  EXPECT_TRUE(server.Said("a login of user 1 refused (10.77.1.1): its source failed last", 10000)) << server.Log();
  // ... while the owner and the system login from elsewhere get in.
  EXPECT_EQ(from("10.77.250.1")->LoginUser(1, "hello"), 0u);
  EXPECT_EQ(from("10.77.250.2")->LoginSystem("tarn-secret"), 0u);
  // Those logins ended nothing: a source that failed still waits, and a
  // fresh one has one login checked, then waits too.
  EXPECT_EQ(from("10.77.1.2")->LoginUser(1, "guess2"), kAccountLockedOut);
  EXPECT_EQ(from(Stranger(10, 1))->LoginSystem("guess2"), kAccountLockedOut);
  {
    auto fresh = from("10.77.3.1");
    EXPECT_EQ(fresh->LoginUser(1, "guess3"), kIncorrectPassword);
    EXPECT_EQ(fresh->LoginUser(1, "guess4"), kAccountLockedOut);
  }

  // Old User's first answer is always refused; its five logins from
  // elsewhere leave its account below the ceiling of 4, which a guess then
  // finds so (the line of a ceiling comes before the refusal that reached it).
  for (int i = 0; i < 5; ++i) EXPECT_EQ(from("10.77.4.1")->LoginUser(2, "oldpass"), 0u) << i;
  EXPECT_EQ(from("10.77.4.2")->LoginUser(2, "guess"), kIncorrectPassword);
  EXPECT_TRUE(server.Said("login of user 2 refused (10.77.4.2)", 10000)) << server.Log();
  EXPECT_EQ(server.Log().find("user 2: a source elsewhere"), std::string::npos) << server.Log();
}

// The places of an account's failed sources (--ceiling-sources 4; the
// ceiling of 1 reached, and the wait made 300 s long, by failures of this
// machine, which is never slowed and takes no place). Four sources that fail
// take the four places and keep their waits, however many sources fail after
// them: those without a place share one wait, fresh ones too, so the places
// never grow past four and no source is checked sooner than the rules allow.
// This machine still gets in.
void Crowd() {
  ASSERT_NO_FATAL_FAILURE(Network());
  if (testing::Test::IsSkipped()) return;
  ServerProgram server(MakeTempDir(), "", "",
                       {"--listen", "0.0.0.0", "--login-ceiling", "1", "--ceiling-sources", "4", "--lockout", "100,300"});
  ASSERT_TRUE(server.Ok()) << server.Why();
  const int port = server.Port();
  // One answer of a client from ADDRESS (empty: this machine) with a context of its own.
  auto answer = [port](const std::string& address, const std::string& secret) {
    ClientFrom c(address, port, address.empty() ? "127.0.0.1" : kServerAddress);
    if (!c.Ok() || c.MakeContext() != 0) return uint32_t(plat::rpc::kRpcCallFailed);
    return Answer(c, 1, secret);
  };
  for (int i = 0; i < 11; ++i) ASSERT_EQ(answer("", "guess"), kIncorrectPassword) << i;
  ASSERT_TRUE(server.Said("user 1: a source elsewhere that fails now waits 300 s", 10000)) << server.Log();

  for (int i = 0; i < 4; ++i) EXPECT_EQ(answer(Stranger(60, i), "guess"), kIncorrectPassword) << "place " << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answer(Stranger(60, i), "hello"), kAccountLockedOut) << "place " << i;
  // The fifth finds no place: checked in the shared turn, whose wait then
  // holds every source without a place.
  EXPECT_EQ(answer(Stranger(60, 4), "guess"), kIncorrectPassword);
  EXPECT_TRUE(server.Said("user 1: 4 sources elsewhere are in their wait; the sources without a place of their own "
                          "share one wait",
                          10000))
      << server.Log();
  for (int i = 4; i < 8; ++i) EXPECT_EQ(answer(Stranger(60, i), "guess"), kAccountLockedOut) << "source " << i;
  EXPECT_EQ(answer(Stranger(60, 8), "hello"), kAccountLockedOut) << "a fresh source with the right password";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answer(Stranger(60, i), "hello"), kAccountLockedOut) << "place " << i << " kept";
  EXPECT_EQ(answer("", "hello"), 0u) << "this machine";
}

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

constexpr char kPortVariable[] = "KZ_STRANGER_PORT";
constexpr int kGuessers = 200;

// The stranger of Hammer: one thread for each of 200 addresses from
// 10.77.1.1 on, each on a connection and a context of its own, guessing by
// turns the sysop's password as the client library does (the typed form,
// and on a refusal the 14-character one) and the system secret. Each answer
// is printed as a line: "answer ACCOUNT SOURCE LOGIN FORM STATUS SENT
// ANSWERED" (ACCOUNT u for the sysop, s for the system login; the times in
// steady microseconds). It ends when its parent ends it, or after three
// minutes.
void Guesser() {
  const char* port = std::getenv(kPortVariable);
  ASSERT_NE(port, nullptr) << "started by Hammer only";
  const auto end = Clock::now() + std::chrono::minutes(3);
  auto print = [](const std::string& line) {
    const std::string l = line + "\n";
    // One write per line: the threads' lines never mix.
    EXPECT_EQ(::write(1, l.data(), l.size()), ssize_t(l.size()));
  };
  print("guesser uid " + std::to_string(geteuid()));
  std::vector<std::thread> threads;
  for (int i = 0; i < kGuessers; ++i)
    threads.emplace_back([&, i] {
      std::unique_ptr<ClientFrom> c;
      bool system = i % 2 == 1;
      for (long login = 1; Clock::now() < end; ++login, system = !system) {
        if (!c) {
          c = std::make_unique<ClientFrom>(Stranger(0, i), std::atoi(port), kServerAddress);
          if (!c->Ok() || c->MakeContext() != 0) {
            print("failed " + std::to_string(i) + " connecting");
            return;
          }
        }
        uint32_t st = 0;
        for (int form = 1; form <= (system ? 1 : 2); ++form) {
          const std::string guess = "guess" + std::to_string(login);
          const int64_t sent = NowUs();
          char challenge[80] = {};
          st = c->Call(15, {qoproc::Out(challenge), qoproc::I(sizeof challenge)});
          if (st == 0) {
            const std::string secret = form == 1 ? guess : qopw::HashPassword14(guess);
            const std::string answer = qopw::Md5HexText(challenge + secret);
            TUserRecord rec{};
            st = system ? c->Call(16, {qoproc::In(answer.c_str())})
                        : c->Call(19, {qoproc::I(1), qoproc::In(answer.c_str()), qoproc::Out(&rec)});
          }
          char line[160];
          std::snprintf(line, sizeof line, "answer %c %d %ld %d %x %lld %lld", system ? 's' : 'u', i, login, form,
                        unsigned(st), (long long)sent, (long long)NowUs());
          print(line);
          if (st != kIncorrectPassword) break;
        }
        if (st == plat::rpc::kRpcCallFailed) c.reset();
        // A refusal unchecked comes back at once: the next try a little
        // later, so that 200 threads do not spin.
        if (st != kIncorrectPassword) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  for (auto& t : threads) t.join();
}

// The answers the stranger's output holds, read on from where the last
// reading stopped.
struct Tally {
  struct Answered {
    char account = 0;
    int source = 0;
    long login = 0;
    int form = 0;
    uint32_t status = 0;
    int64_t sent = 0, answered = 0;
  };
  size_t parsed = 0;
  std::vector<Answered> all;
  std::map<char, int> checked;  // answers checked, by account
  std::vector<std::string> other;  // lines of failure

  void Read(const std::string& out) {
    const size_t end = out.rfind('\n');
    if (end == std::string::npos || end < parsed) return;
    std::istringstream in(out.substr(parsed, end + 1 - parsed));
    parsed = end + 1;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("failed ", 0) == 0) other.push_back(line);
      if (line.rfind("answer ", 0) != 0) continue;
      Answered a;
      unsigned st = 0;
      long long sent = 0, answered = 0;
      if (std::sscanf(line.c_str(), "answer %c %d %ld %d %x %lld %lld", &a.account, &a.source, &a.login, &a.form, &st,
                      &sent, &answered) != 7) {
        other.push_back(line);
        continue;
      }
      a.status = st;
      a.sent = sent;
      a.answered = answered;
      all.push_back(a);
      if (st == kIncorrectPassword) ++checked[a.account];
      else if (st != kAccountLockedOut) other.push_back(line);
    }
  }
};

// A stranger, another Unix user where this test may run one (as root; else
// this test's own user, whose addresses count as strangers' all the same),
// guesses the sysop's password and the system secret from 200 addresses of
// 10.77.0.0/16 at once, past both ceilings (--lockout 5,4: a failed source
// waits up to 4 s). Meanwhile the sysop logs in from 10.77.250.1, and the
// system login from 10.77.250.2, three times each: every one is accepted
// within twice that wait. Each of the stranger's sources has its checked
// logins at least the wait apart once the wait is at its longest, before,
// between and after the owner's logins: they end no count.
void Hammer() {
  constexpr int64_t kWaitUs = 4 * 1000000LL;
  constexpr int kRounds = 3;
  constexpr int kProgress = 200;  // checked answers of each account between two rounds
  ASSERT_TRUE(Descriptors(4096)) << "this process may not hold 4,096 descriptors";
  ASSERT_NO_FATAL_FAILURE(Network());
  if (testing::Test::IsSkipped()) return;
  ServerProgram server(MakeTempDir(), "", "", {"--listen", "0.0.0.0", "--lockout", "5,4"});
  ASSERT_TRUE(server.Ok()) << server.Why();
  const int port = server.Port();
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::vector<std::string> argv;
  const bool otherUser = geteuid() == 0 && UidMapped(65534);
  if (otherUser) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.insert(argv.end(), {self, "--gtest_filter=HostStrangersInside.Guesser", "--gtest_color=no"});
  Child stranger(argv, {{kInsideVariable, "1"}, {kPortVariable, std::to_string(port)}});
  ASSERT_TRUE(stranger.Started());

  // The server's log is read on by a thread of its own (a log left unread
  // would stop the server once its pipe is full), which notes when each
  // account's wait reached its longest: from then on each source's checked
  // logins are that far apart.
  const std::map<char, std::string> longestSaid = {
      {'u', "user 1: a source elsewhere that fails now waits 4 s"},
      {'s', "the system login: a source elsewhere that fails now waits 4 s"}};
  std::map<char, std::atomic<int64_t>> longest;
  longest['u'] = 0;
  longest['s'] = 0;
  struct Reader {
    std::atomic<bool> stop{false};
    std::thread thread;
    ~Reader() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  };
  auto reader = std::make_unique<Reader>();
  reader->thread = std::thread([&, r = reader.get()] {
    while (!r->stop) {
      server.Said("\n-never said-\n", 100);
      const std::string log = server.Log();
      for (auto& [account, text] : longestSaid)
        if (longest[account] == 0 && log.find(text) != std::string::npos) longest[account] = NowUs();
    }
  });
  // The log once its reader has stopped.
  auto finalLog = [&] {
    reader.reset();
    return server.Log();
  };
  Tally tally;
  const bool past = stranger.WaitUntil(
      [&](const std::string& out) {
        tally.Read(out);
        return longest['u'] != 0 && longest['s'] != 0;
      },
      60000);
  ASSERT_TRUE(past) << "the stranger's guesses did not reach the longest wait: " << tally.checked['u'] << " and "
                    << tally.checked['s'] << " checked\n"
                    << finalLog() << stranger.Output();
  auto progress = [&](int more) {
    const int u = tally.checked['u'] + more, s = tally.checked['s'] + more;
    return stranger.WaitUntil(
        [&](const std::string& out) {
          tally.Read(out);
          return tally.checked['u'] >= u && tally.checked['s'] >= s;
        },
        120000);
  };
  std::vector<int64_t> ownerLogins;  // when each was answered
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_TRUE(progress(kProgress)) << "round " << round << ": " << tally.checked['u'] << " and "
                                     << tally.checked['s'] << " checked";
    for (const bool system : {false, true}) {
      const int64_t start = NowUs();
      ClientFrom owner(system ? "10.77.250.2" : "10.77.250.1", port, kServerAddress);
      ASSERT_TRUE(owner.Ok());
      ASSERT_EQ(owner.MakeContext(), 0u);
      EXPECT_EQ(system ? owner.LoginSystem("tarn-secret") : owner.LoginUser(1, "hello"), 0u)
          << (system ? "the system login" : "the sysop") << ", round " << round;
      ownerLogins.push_back(NowUs());
      EXPECT_LE(ownerLogins.back() - start, 2 * kWaitUs)
          << (system ? "the system login" : "the sysop") << ", round " << round;
    }
  }
  EXPECT_TRUE(progress(2 * kProgress)) << "after the owner's logins";
  stranger.Kill();
  stranger.Finish(10000);
  tally.Read(stranger.Output());
  reader.reset();
  EXPECT_NE(stranger.Output().find("guesser uid " + std::to_string(otherUser ? 65534 : geteuid())), std::string::npos);
  EXPECT_TRUE(tally.other.empty()) << tally.other.front();

  for (const char account : {'u', 's'}) {
    // Each source's checked logins in order: the first answer's sending and
    // answer, the last checked answer's sending (its failure came later).
    struct Login {
      int64_t sent, answered, lastSent;
    };
    std::map<int, std::map<long, Login>> bySource;
    for (const auto& a : tally.all) {
      if (a.account != account || a.status != kIncorrectPassword) continue;
      auto [it, fresh] = bySource[a.source].try_emplace(a.login, Login{a.sent, a.answered, a.sent});
      if (!fresh) it->second.lastSent = std::max(it->second.lastSent, a.sent);
    }
    int pairs = 0, before = 0, after = 0;
    std::string tooSoon;
    for (const auto& [source, logins] : bySource) {
      const Login* last = nullptr;
      for (const auto& [n, l] : logins) {
        if (l.sent < longest[account]) continue;
        before += l.answered < ownerLogins.front();
        after += l.sent > ownerLogins.back();
        if (last) {
          ++pairs;
          if (l.answered - last->lastSent < kWaitUs && tooSoon.size() < 2000)
            tooSoon += Stranger(0, source) + " login " + std::to_string(n) + ": " +
                       std::to_string((l.answered - last->lastSent) / 1000) + " ms after the one before\n";
        }
        last = &l;
      }
    }
    EXPECT_EQ(tooSoon, "") << account << ": checked sooner than the wait after the source's last failure";
    EXPECT_GT(pairs, 0) << account;
    EXPECT_GT(before, 0) << account << ": no login checked before the owner's";
    EXPECT_GT(after, 0) << account << ": no login checked after the owner's";
  }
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
  // No idle limit: on a slow machine the bursts outlast it, and what is
  // tested is the room made in a full table, not the limit.
  ServerProgram server(MakeTempDir(), R"(, {"id": 2, "name": "Plain User", "password": "plainpw"})", "",
                       {"--listen", "0.0.0.0", "--idle-secs", "0"});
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

TEST(HostStrangers, PastTheCeilingEachSourceWaitsAfterItsOwnFailures) { RunInside("Ceiling"); }

TEST(HostStrangers, AStrangerHammeringFromManyAddressesKeepsNoOwnerOut) { RunInside("Hammer"); }

TEST(HostStrangers, PastTheCeilingTheWaitsOfFailedSourcesAreKept) { RunInside("Crowd"); }

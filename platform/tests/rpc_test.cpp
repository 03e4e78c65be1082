#include "platform/rpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/ndr.h"

using namespace plat::rpc;

namespace {

const SyntaxId kIface = {*ParseUuid("678dc7f0-f277-11cd-96ca-00801387253e"), 1, 0};

// An echo server: opnum 1 returns the request stub reversed; opnum 2 returns
// a stub of the length the request asks for; opnum 3 creates a context in
// the caller's group, opnum 4 checks one; opnum 5 earns its connection trust;
// opnum 6 tells the caller's source.
struct EchoServer {
  std::unique_ptr<Server> server;
  int port = 0;
  std::atomic<int> rundowns{0};

  explicit EchoServer(ServerOptions opts = {}) {
    opts.interface = kIface;
    server = std::make_unique<Server>(opts, [this](const CallInfo& ci, std::span<const uint8_t> in,
                                                   std::vector<uint8_t>& out) -> uint32_t {
      switch (ci.opnum) {
        case 1:
          out.assign(in.rbegin(), in.rend());
          return 0;
        case 2: {
          plat::ndr::Reader r(in.data(), in.size(), ci.bigEndian);
          uint32_t n = r.U32();
          out.resize(n);
          for (uint32_t i = 0; i < n; ++i) out[i] = uint8_t(i * 7);
          return 0;
        }
        case 3: {
          ContextHandle h = server->Contexts().Create(ci.assocGroup, std::make_shared<int>(5));
          out.assign(h.bytes.begin(), h.bytes.end());
          return 0;
        }
        case 4: {
          ContextHandle h;
          if (in.size() != 20) return kNcaFaultNdr;
          std::memcpy(h.bytes.data(), in.data(), 20);
          if (!server->Contexts().Find(ci.assocGroup, h)) return kNcaContextMismatch;
          out = {1, 0, 0, 0};
          return 0;
        }
        case 5: {
          // A logged-in call: its connection earns trust for the owner the
          // request names; the answer says whether it has it.
          uint32_t owner = 0;
          if (in.size() >= 4) std::memcpy(&owner, in.data(), 4);
          out = {uint8_t(ci.earnTrust && ci.earnTrust(owner) ? 1 : 0), 0, 0, 0};
          return 0;
        }
        case 6:  // who calls: its source's key, and whether it is this machine
          out.assign(ci.source.key.begin(), ci.source.key.end());
          out.push_back(ci.source.thisMachine ? '+' : '-');
          return 0;
        default:
          return kNcaOpRangeError;
      }
    });
    server->OnGroupClosed([this](uint32_t, std::vector<ContextTable::Object>& objs) { rundowns += int(objs.size()); });
    port = server->ListenTcp("127.0.0.1", 0);
    server->Start();
  }
  std::string Binding() const { return "ncacn_ip_tcp:127.0.0.1[" + std::to_string(port) + "]"; }
};

ClientOptions Opts() {
  ClientOptions o;
  o.interface = kIface;
  return o;
}

}  // namespace

TEST(RpcPdu, UuidTextRoundTripsAndTravelsLittleEndian) {
  auto u = ParseUuid("678dc7f0-f277-11cd-96ca-00801387253e");
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)[0], 0xf0);
  EXPECT_EQ((*u)[3], 0x67);
  EXPECT_EQ((*u)[4], 0x77);
  EXPECT_EQ((*u)[8], 0x96);
  EXPECT_EQ(UuidText(*u), "678dc7f0-f277-11cd-96ca-00801387253e");
  EXPECT_FALSE(ParseUuid("678dc7f0-f277-11cd-96ca-00801387253"));
  EXPECT_FALSE(ParseUuid("678dc7f0xf277-11cd-96ca-00801387253e"));
}

TEST(RpcPdu, StringBindings) {
  struct Case {
    const char* text;
    bool ok;
    const char* protseq;
    const char* address;
    const char* endpoint;
  } cases[] = {
      {"ncacn_ip_tcp:127.0.0.1[4011]", true, "ncacn_ip_tcp", "127.0.0.1", "4011"},
      {"ncalrpc:[Brakken]", true, "ncalrpc", "", "Brakken"},
      {"ncacn_ip_tcp:host[endpoint=2011,Security=x]", true, "ncacn_ip_tcp", "host", "2011"},
      {"678dc7f0-f277-11cd-96ca-00801387253e@ncacn_ip_tcp:h[1]", true, "ncacn_ip_tcp", "h", "1"},
      {"ncacn_ip_tcp", false, "", "", ""},
      {"ncacn_ip_tcp:h[1", false, "", "", ""},
      {"bad@ncacn_ip_tcp:h[1]", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto b = StringBinding::Parse(c.text);
    ASSERT_EQ(bool(b), c.ok) << c.text;
    if (!b) continue;
    EXPECT_EQ(b->protseq, c.protseq);
    EXPECT_EQ(b->address, c.address);
    EXPECT_EQ(b->endpoint, c.endpoint);
  }
  EXPECT_EQ(StringBinding::Parse("ncacn_ip_tcp:h[1]")->Compose(), "ncacn_ip_tcp:h[1]");
  EXPECT_FALSE(LocalEndpointPath("../x"));
  EXPECT_FALSE(LocalEndpointPath("a/b"));
}

TEST(RpcPdu, EncodedPdusParseBack) {
  ContextElement e{0, kIface, {kNdrSyntax}};
  auto bind = EncodeBind(kBind, 7, 4280, 4280, 0x1234, {e});
  Pdu p;
  ASSERT_TRUE(ParsePdu(bind.data(), bind.size(), p));
  EXPECT_EQ(p.header.type, kBind);
  EXPECT_EQ(p.header.callId, 7u);
  EXPECT_EQ(p.assocGroup, 0x1234u);
  ASSERT_EQ(p.contexts.size(), 1u);
  EXPECT_EQ(p.contexts[0].abstract, kIface);
  EXPECT_EQ(p.contexts[0].transfers[0], kNdrSyntax);

  auto ack = EncodeBindAck(kBindAck, 7, 4280, 4280, 99, "4011", {ContextResult{0, 0, kNdrSyntax}});
  ASSERT_TRUE(ParsePdu(ack.data(), ack.size(), p));
  EXPECT_EQ(p.secondaryAddress, "4011");
  ASSERT_EQ(p.results.size(), 1u);
  EXPECT_EQ(p.results[0].transfer, kNdrSyntax);

  // Fragments: none longer than asked, stub parts of whole multiples of 8, flags right.
  std::vector<uint8_t> stub(10000);
  for (size_t i = 0; i < stub.size(); ++i) stub[i] = uint8_t(i);
  auto frags = EncodeFragments(kRequest, 3, 0, 17, stub, 1432);
  ASSERT_GT(frags.size(), 6u);
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < frags.size(); ++i) {
    ASSERT_LE(frags[i].size(), 1432u);
    ASSERT_TRUE(ParsePdu(frags[i].data(), frags[i].size(), p));
    EXPECT_EQ(p.opnum, 17);
    EXPECT_EQ((p.header.flags & kPfcFirstFrag) != 0, i == 0);
    EXPECT_EQ((p.header.flags & kPfcLastFrag) != 0, i + 1 == frags.size());
    if (i + 1 < frags.size()) {
      EXPECT_EQ(p.stub.size() % 8, 0u);
    }
    joined.insert(joined.end(), p.stub.begin(), p.stub.end());
  }
  EXPECT_EQ(joined, stub);

  // Malformed: a fragment length that disagrees, authentication data, a count past the end.
  auto bad = bind;
  bad[8] ^= 1;
  EXPECT_FALSE(ParsePdu(bad.data(), bad.size(), p));
  bad = bind;
  bad[10] = 8;
  EXPECT_FALSE(ParsePdu(bad.data(), bad.size(), p));
  bad = bind;
  bad[24] = 200;  // context elements that are not there
  EXPECT_FALSE(ParsePdu(bad.data(), bad.size(), p));
}

TEST(RpcTransport, CallsTravelWholeBothWaysWhenFragmented) {
  EchoServer s;
  std::unique_ptr<Binding> b;
  ASSERT_EQ(Binding::Create(s.Binding(), Opts(), b), 0u);
  std::vector<uint8_t> big(30000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13 + 1);
  Reply r;
  ASSERT_EQ(b->Call(1, big, r), 0u);
  ASSERT_EQ(r.stub.size(), big.size());
  EXPECT_TRUE(std::equal(big.rbegin(), big.rend(), r.stub.begin()));

  std::vector<uint8_t> ask(4);
  uint32_t n = 100000;
  std::memcpy(ask.data(), &n, 4);
  ASSERT_EQ(b->Call(2, ask, r), 0u);
  ASSERT_EQ(r.stub.size(), n);
  EXPECT_EQ(r.stub[99999], uint8_t(99999 * 7));
}

// Calls and answers of hundreds of fragments go out in several writes, each
// of which the socket may take only in part; every byte must arrive in order.
TEST(RpcTransport, CallsOfHundredsOfFragmentsArriveWholeAndInOrder) {
  EchoServer s;
  struct Case {
    uint16_t frag;
    size_t request, answer;
  };
  for (const Case c : {Case{1432, 700000, 1500000}, Case{4280, 1200000, 3000000}, Case{1432, 8, 0}}) {
    SCOPED_TRACE("fragment " + std::to_string(c.frag) + ", request " + std::to_string(c.request));
    ClientOptions o = Opts();
    o.maxFrag = c.frag;
    std::unique_ptr<Binding> b;
    ASSERT_EQ(Binding::Create(s.Binding(), o, b), 0u);
    Reply r;
    const uint32_t owner = 7;  // large requests need a trusted connection
    ASSERT_EQ(b->Call(5, std::span(reinterpret_cast<const uint8_t*>(&owner), 4), r), 0u);
    ASSERT_EQ(r.stub[0], 1);
    std::vector<uint8_t> big(c.request);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13 + i / 4099);
    ASSERT_EQ(b->Call(1, big, r), 0u);
    ASSERT_EQ(r.stub.size(), big.size());
    EXPECT_TRUE(std::equal(big.rbegin(), big.rend(), r.stub.begin()));

    std::vector<uint8_t> ask(4);
    const uint32_t n = uint32_t(c.answer);
    std::memcpy(ask.data(), &n, 4);
    ASSERT_EQ(b->Call(2, ask, r), 0u);
    ASSERT_EQ(r.stub.size(), n);
    size_t wrong = 0;
    for (uint32_t i = 0; i < n; ++i) wrong += r.stub[i] != uint8_t(i * 7);
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(RpcTransport, FaultsAndUnknownInterfaceBecomeStatuses) {
  EchoServer s;
  std::unique_ptr<Binding> b;
  ASSERT_EQ(Binding::Create(s.Binding(), Opts(), b), 0u);
  Reply r;
  EXPECT_EQ(b->Call(99, {}, r), uint32_t(kRpcProcnumOutOfRange));
  // The connection stays usable after a fault.
  EXPECT_EQ(b->Call(1, std::vector<uint8_t>{1, 2}, r), 0u);

  ClientOptions other = Opts();
  other.interface.major = 2;
  std::unique_ptr<Binding> b2;
  ASSERT_EQ(Binding::Create(s.Binding(), other, b2), 0u);
  EXPECT_EQ(b2->Call(1, {}, r), uint32_t(kRpcUnknownIf));

  std::unique_ptr<Binding> b3;
  EXPECT_EQ(Binding::Create("nonsense", Opts(), b3), uint32_t(kRpcInvalidStringBinding));
  EXPECT_EQ(Binding::Create("ncacn_np:x[\\pipe\\y]", Opts(), b3), uint32_t(kRpcProtseqNotSupported));
}

TEST(RpcTransport, DeadServerGivesServerUnavailable) {
  auto s = std::make_unique<EchoServer>();
  std::unique_ptr<Binding> b;
  ASSERT_EQ(Binding::Create(s->Binding(), Opts(), b), 0u);
  Reply r;
  ASSERT_EQ(b->Call(1, std::vector<uint8_t>{1}, r), 0u);
  s.reset();  // its connections close; the port is free
  EXPECT_EQ(b->Call(1, std::vector<uint8_t>{1}, r), uint32_t(kRpcServerUnavailable));
}

// Sources are IPv4 addresses or this machine's users: a listener on an IPv6
// address, where this machine's clients would come as ::ffff:127.0.0.1
// strangers, is refused, and so is any address not in dotted IPv4 form.
TEST(RpcTransport, TcpListensOnIPv4AddressesAlone) {
  for (const char* address : {"::", "::1", "::ffff:127.0.0.1", "localhost", "127.1", ""}) {
    Server server(ServerOptions{}, {});
    errno = 0;
    EXPECT_EQ(server.ListenTcp(address, 0), -1) << address;
    EXPECT_EQ(errno, EINVAL) << address;
  }
  Server server(ServerOptions{}, {});
  EXPECT_GT(server.ListenTcp("127.0.0.1", 0), 0);
}

TEST(RpcTransport, ConnectionsOfOneBindingShareAGroupAndContextsRunDownWithIt) {
  EchoServer s;
  std::unique_ptr<Binding> b;
  ASSERT_EQ(Binding::Create(s.Binding(), Opts(), b), 0u);
  Reply r;
  ASSERT_EQ(b->Call(3, {}, r), 0u);
  std::vector<uint8_t> handle = r.stub;
  // A second connection of the same binding (a dedicated channel) is in the
  // same group: the handle is valid there.
  std::unique_ptr<ClientConnection> ch;
  ASSERT_EQ(b->OpenChannel(ch), 0u);
  EXPECT_EQ(ch->AssocGroup(), b->AssocGroup());
  EXPECT_EQ(ch->Call(4, handle, r), 0u);
  // Another client (another group) cannot use it.
  std::unique_ptr<Binding> other;
  ASSERT_EQ(Binding::Create(s.Binding(), Opts(), other), 0u);
  EXPECT_EQ(other->Call(4, handle, r), uint32_t(kRpcContextMismatch));
  EXPECT_NE(other->AssocGroup(), b->AssocGroup());
  // The group's last connection closes: its context is run down.
  ch.reset();
  b.reset();
  for (int i = 0; i < 200 && s.rundowns.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.rundowns.load(), 1);
  EXPECT_EQ(s.server->Contexts().Count(), 0u);
}

TEST(RpcTransport, ShutdownEndsAHeldCallAtOnce) {
  ServerOptions o;
  o.interface = kIface;
  std::atomic<bool> release{false};
  Server server(o, [&](const CallInfo&, std::span<const uint8_t>, std::vector<uint8_t>&) -> uint32_t {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  });
  int port = server.ListenTcp("127.0.0.1", 0);
  server.Start();
  std::unique_ptr<Binding> b;
  ASSERT_EQ(Binding::Create("ncacn_ip_tcp:127.0.0.1[" + std::to_string(port) + "]", Opts(), b), 0u);
  std::unique_ptr<ClientConnection> ch;
  ASSERT_EQ(b->OpenChannel(ch), 0u);
  std::atomic<uint32_t> st{0};
  auto t0 = std::chrono::steady_clock::now();
  std::thread caller([&] {
    Reply r;
    st = ch->Call(9, {}, r);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ch->Shutdown();
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(st.load(), uint32_t(kRpcCallFailed));
  release = true;
}

TEST(RpcTransport, LocalEndpointOverUnixSocket) {
  char tmpl[] = "/tmp/kzrpcXXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = std::string(tmpl) + "/rpc";
  setenv("KZ_RPC_DIR", dir.c_str(), 1);
  {
    ServerOptions o;
    o.interface = kIface;
    std::atomic<int64_t> uid{-2};
    std::string key;
    bool here = false;
    Server server(o, [&](const CallInfo& ci, std::span<const uint8_t> in, std::vector<uint8_t>& out) -> uint32_t {
      uid = ci.source.uid;
      key = ci.source.key;
      here = ci.source.thisMachine;
      out.assign(in.begin(), in.end());
      return 0;
    });
    ASSERT_TRUE(server.ListenLocal("Brakken")) << strerror(errno);
    server.Start();
    std::unique_ptr<Binding> b;
    ASSERT_EQ(Binding::Create("ncalrpc:[Brakken]", Opts(), b), 0u);
    Reply r;
    ASSERT_EQ(b->Call(1, std::vector<uint8_t>{9, 8, 7}, r), 0u);
    EXPECT_EQ(r.stub, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(uid.load(), int64_t(geteuid()));
    EXPECT_EQ(key, "uid " + std::to_string(geteuid()));  // the same source as over loopback TCP
    EXPECT_TRUE(here);
    EXPECT_EQ(b->PeerUid(), int64_t(geteuid()));
    // A second server cannot take over a live endpoint.
    Server second(o, [](const CallInfo&, std::span<const uint8_t>, std::vector<uint8_t>&) { return 0u; });
    EXPECT_FALSE(second.ListenLocal("Brakken"));
  }
  unsetenv("KZ_RPC_DIR");
  std::string cmd = "rm -rf " + std::string(tmpl);
  ASSERT_EQ(system(cmd.c_str()), 0);
}

// A server on this machine reached over TCP is told by the Unix user that
// owns its end, and the client's check of it stops every connection it
// refuses before any call goes out.
TEST(RpcTransport, TcpServerOnThisMachineIsToldByItsUnixUser) {
  EchoServer s;
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    ClientOptions o = Opts();
    std::vector<int64_t> asked;
    o.acceptLocalPeer = [&](int64_t uid) {
      asked.push_back(uid);
      return accept;
    };
    std::unique_ptr<Binding> b;
    ASSERT_EQ(Binding::Create(s.Binding(), o, b), 0u);
    Reply r;
    EXPECT_EQ(b->Call(1, std::vector<uint8_t>{1, 2}, r), accept ? 0u : uint32_t(kRpcAccessDenied));
    EXPECT_EQ(b->Ping(), accept ? 0u : uint32_t(kRpcAccessDenied));
    std::unique_ptr<ClientConnection> channel;
    EXPECT_EQ(b->OpenChannel(channel), accept ? 0u : uint32_t(kRpcAccessDenied));
    EXPECT_EQ(channel != nullptr, accept);
    EXPECT_TRUE(b->PeerOnThisMachine());
    EXPECT_EQ(b->PeerUid(), int64_t(geteuid()));
    ASSERT_FALSE(asked.empty());
    for (int64_t uid : asked) EXPECT_EQ(uid, int64_t(geteuid()));
    // A refused connection is never pooled: each try asks again.
    EXPECT_EQ(asked.size(), accept ? 2u : 3u);
  }
}

// A server listening on both IP versions holds an IPv4 connection in an
// IPv6 socket under the mapped address: its user is told all the same (else it
// could not be told, and a server here that cannot be told is refused).
TEST(RpcTransport, TcpServerOnBothIpVersionsIsToldByItsUnixUser) {
  EchoServer s;
  // A relay on [::] (IPv4 too) in front of the echo server.
  const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  int off = 0;
  ASSERT_EQ(setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof any;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&any), &len), 0);
  std::thread relay([&] {
    const int in = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) return;
    const int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(s.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
      char buf[4096];
      for (bool open = true; open && poll(p, 2, -1) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          if (p[i].revents == 0) continue;
          const ssize_t n = read(p[i].fd, buf, sizeof buf);
          open = n > 0 && write(p[1 - i].fd, buf, size_t(n)) == n;
        }
      }
    }
    close(out);
    close(in);
  });
  ClientOptions o = Opts();
  std::vector<int64_t> asked;
  o.acceptLocalPeer = [&](int64_t uid) {
    asked.push_back(uid);
    return true;
  };
  std::unique_ptr<Binding> b;
  ASSERT_EQ(Binding::Create("ncacn_ip_tcp:127.0.0.1[" + std::to_string(ntohs(any.sin6_port)) + "]", o, b), 0u);
  Reply r;
  EXPECT_EQ(b->Call(1, std::vector<uint8_t>{3}, r), 0u);
  EXPECT_TRUE(b->PeerOnThisMachine());
  EXPECT_EQ(b->PeerUid(), int64_t(geteuid()));
  EXPECT_EQ(asked, std::vector<int64_t>{int64_t(geteuid())});
  b.reset();                       // the relay ends with the connection
  shutdown(listener, SHUT_RDWR);  // or, never reached, its wait
  relay.join();
  close(listener);
}

TEST(RpcTransport, AddressesOfThisMachineAreLoopbackAndItsInterfaces) {
  struct Case {
    int family;
    const char* text;
    bool mine;
  };
  for (const Case& c : {Case{AF_INET, "127.0.0.1", true}, Case{AF_INET, "127.200.3.4", true},
                        Case{AF_INET6, "::1", true}, Case{AF_INET, "192.0.2.1", false},
                        Case{AF_INET6, "2001:db8::1", false}, Case{AF_INET, "0.0.0.0", false}}) {
    in6_addr a{};
    ASSERT_EQ(inet_pton(c.family, c.text, &a), 1) << c.text;
    EXPECT_EQ(AddressOfThisMachine(c.family, &a), c.mine) << c.text;
  }
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    EXPECT_TRUE(AddressOfThisMachine(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr))
        << i->ifa_name;
  }
  freeifaddrs(list);
}

// Bounds: a fragment longer than negotiated, a request above the cap.
TEST(RpcTransport, OversizedFragmentsAndRequestsAreRefusedAndCloseTheConnection) {
  ServerOptions o;
  o.maxRequest = 8192;
  EchoServer s(o);
  std::unique_ptr<Binding> b;
  ASSERT_EQ(Binding::Create(s.Binding(), Opts(), b), 0u);
  Reply r;
  std::vector<uint8_t> big(9000, 1);
  EXPECT_EQ(b->Call(1, big, r), uint32_t(kRpcBadStubData));
  EXPECT_EQ(b->Call(1, std::vector<uint8_t>(100, 2), r), 0u);  // a new connection serves again

  // Raw: a bound connection that sends a fragment longer than 4280.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread t([&] { s.server->ServeConnection(sv[1], true); });
  ContextElement e{0, kIface, {kNdrSyntax}};
  auto bind = EncodeBind(kBind, 1, 4280, 4280, 0, {e});
  ASSERT_EQ(write(sv[0], bind.data(), bind.size()), ssize_t(bind.size()));
  uint8_t buf[8192];
  ASSERT_GT(read(sv[0], buf, sizeof buf), 0);
  auto frags = EncodeFragments(kRequest, 2, 0, 1, std::vector<uint8_t>(6000, 3), 8000);
  ASSERT_EQ(frags.size(), 1u);
  ASSERT_EQ(write(sv[0], frags[0].data(), 16), 16);  // the header is enough to refuse it
  ssize_t n = read(sv[0], buf, sizeof buf);
  ASSERT_GE(n, 32);
  Pdu p;
  ASSERT_TRUE(ParsePdu(buf, size_t(n), p));
  EXPECT_EQ(p.header.type, kFault);
  EXPECT_EQ(p.status, uint32_t(kNcaFaultNdr));
  t.join();  // the server ended the connection without waiting for the rest
  close(sv[0]);
  close(sv[1]);
}

namespace {

// A raw TCP connection to a local port.
// A raw connection to PORT on loopback, from the loopback address FROM when given.
int RawConnect(int port, const char* from = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in self{};
    self.sin_family = AF_INET;
    inet_pton(AF_INET, from, &self.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds from `start` until the server closes the connection; -1 when
// it does not within the limit.
int MsUntilClosed(int fd, int limitMs,
                  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) {
  for (;;) {
    int left = limitMs - int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
    if (left <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    uint8_t b[256];
    if (read(fd, b, sizeof b) <= 0)
      return int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                     .count());
  }
}

}  // namespace

namespace {

// Reads whole PDUs off a raw stream, however the bytes come.
bool ReadRawPdu(int fd, std::vector<uint8_t>& pdu) {
  pdu.resize(16);
  size_t have = 0;
  auto fill = [&](size_t want) {
    while (have < want) {
      ssize_t n = read(fd, pdu.data() + have, want - have);
      if (n <= 0) return false;
      have += size_t(n);
    }
    return true;
  };
  if (!fill(16)) return false;
  const size_t len = size_t(pdu[8]) | size_t(pdu[9]) << 8;
  pdu.resize(len);
  return fill(len);
}

}  // namespace

// The server reads what arrives, not a PDU per read: requests that come in one
// piece together are answered in order, one that comes a byte at a time as well.
TEST(RpcTransport, RequestsArrivingTogetherOrByteByByteAreEachAnswered) {
  EchoServer s;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread t([&] { s.server->ServeConnection(sv[1], true); });
  ContextElement e{0, kIface, {kNdrSyntax}};
  std::vector<uint8_t> together = EncodeBind(kBind, 1, 4280, 4280, 0, {e});
  // Three requests behind the bind, the second in two fragments.
  const std::vector<std::vector<uint8_t>> stubs = {{1, 2, 3}, std::vector<uint8_t>(3000, 9), {7}};
  uint32_t callId = 2;
  for (const auto& stub : stubs)
    for (const auto& f : EncodeFragments(kRequest, callId++, 0, 1, stub, 1432)) together.insert(together.end(), f.begin(), f.end());
  ASSERT_EQ(write(sv[0], together.data(), together.size()), ssize_t(together.size()));
  std::vector<uint8_t> pdu;
  ASSERT_TRUE(ReadRawPdu(sv[0], pdu));
  Pdu p;
  ASSERT_TRUE(ParsePdu(pdu.data(), pdu.size(), p));
  EXPECT_EQ(p.header.type, kBindAck);
  for (size_t i = 0; i < stubs.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> got;
    for (;;) {
      ASSERT_TRUE(ReadRawPdu(sv[0], pdu));
      ASSERT_TRUE(ParsePdu(pdu.data(), pdu.size(), p));
      ASSERT_EQ(p.header.type, kResponse);
      EXPECT_EQ(p.header.callId, uint32_t(2 + i));
      got.insert(got.end(), p.stub.begin(), p.stub.end());
      if (p.header.flags & kPfcLastFrag) break;
    }
    EXPECT_EQ(got, std::vector<uint8_t>(stubs[i].rbegin(), stubs[i].rend()));
  }
  // One more request, a byte at a time.
  auto frags = EncodeFragments(kRequest, 9, 0, 1, std::vector<uint8_t>{4, 5}, 4280);
  ASSERT_EQ(frags.size(), 1u);
  for (uint8_t byte : frags[0]) {
    ASSERT_EQ(write(sv[0], &byte, 1), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(ReadRawPdu(sv[0], pdu));
  ASSERT_TRUE(ParsePdu(pdu.data(), pdu.size(), p));
  EXPECT_EQ(p.header.callId, 9u);
  EXPECT_EQ(std::vector<uint8_t>(p.stub.begin(), p.stub.end()), (std::vector<uint8_t>{5, 4}));
  shutdown(sv[0], SHUT_RDWR);
  t.join();
  close(sv[0]);
  close(sv[1]);
}

// A client reads answers however they arrive: a server that sends its
// response a byte at a time, and one that sends an answer in many fragments.
TEST(RpcTransport, AClientTakesAnAnswerThatArrivesInPieces) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  std::thread peer([&] {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<uint8_t> pdu;
    auto dribble = [&](const std::vector<uint8_t>& bytes) {
      for (uint8_t byte : bytes) {
        if (write(fd, &byte, 1) != 1) return;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    };
    if (ReadRawPdu(fd, pdu)) {
      Pdu p;
      ParsePdu(pdu.data(), pdu.size(), p);
      dribble(EncodeBindAck(kBindAck, p.header.callId, 4280, 4280, 77, "", {ContextResult{0, 0, kNdrSyntax}}));
    }
    if (ReadRawPdu(fd, pdu)) {
      Pdu p;
      ParsePdu(pdu.data(), pdu.size(), p);
      std::vector<uint8_t> all;
      for (const auto& f : EncodeFragments(kResponse, p.header.callId, 0, 0, std::vector<uint8_t>(5000, 6), 1432))
        all.insert(all.end(), f.begin(), f.end());
      dribble(std::vector<uint8_t>(all.begin(), all.begin() + 40));
      if (write(fd, all.data() + 40, all.size() - 40) < 0) return;
    }
    uint8_t b;
    while (read(fd, &b, 1) > 0) {
    }
    close(fd);
  });
  std::unique_ptr<Binding> b;
  ASSERT_EQ(Binding::Create("ncacn_ip_tcp:127.0.0.1[" + std::to_string(ntohs(a.sin_port)) + "]", Opts(), b), 0u);
  Reply r;
  EXPECT_EQ(b->Call(1, std::vector<uint8_t>{1}, r), 0u);
  EXPECT_EQ(r.stub, std::vector<uint8_t>(5000, 6));
  b.reset();
  peer.join();
  close(lfd);
}

namespace {

// Trust for a connection: the answer of the echo server's opnum 5.
bool EarnTrust(Binding& b, uint32_t owner = 0) {
  Reply r;
  std::vector<uint8_t> stub(4);
  std::memcpy(stub.data(), &owner, 4);
  return b.Call(5, stub, r) == 0 && !r.stub.empty() && r.stub[0] == 1;
}

// A raw connection (from FROM, a loopback address) that binds into GROUP (0:
// a new one); the answer's type in TYPE and its reason in REASON (bind_nak);
// -1 when it cannot connect.
int RawBind(int port, uint32_t group, uint8_t* type = nullptr, uint16_t* reason = nullptr,
            const char* from = nullptr) {
  int fd = RawConnect(port, from);
  if (fd < 0) return -1;
  ContextElement e{0, kIface, {kNdrSyntax}};
  auto bind = EncodeBind(kBind, 1, 4280, 4280, group, {e});
  std::vector<uint8_t> pdu;
  Pdu p;
  if (write(fd, bind.data(), bind.size()) != ssize_t(bind.size()) || !ReadRawPdu(fd, pdu) ||
      !ParsePdu(pdu.data(), pdu.size(), p)) {
    close(fd);
    return -1;
  }
  if (type) *type = p.header.type;
  if (reason) *reason = p.rejectReason;
  return fd;
}

}  // namespace

// Peers that send nothing, or stop inside a PDU, are not waited for: before
// their bind (the bind time-out), nor after it (the idle and read time-outs).
// Trust is the connection's own: a connection that binds into a group whose
// client logged in is closed when idle all the same, while the connection on
// which the logged-in client called stays.
TEST(RpcTransport, IdleAndStalledPeersAreClosedButTrustedConnectionsStay) {
  ServerOptions o;
  o.idleTimeoutMs = 300;
  o.readTimeoutMs = 300;
  o.bindTimeoutMs = 300;
  EchoServer s(o);

  const auto start = std::chrono::steady_clock::now();
  int idle = RawConnect(s.port);
  ASSERT_GE(idle, 0);
  int stalled = RawConnect(s.port);
  ASSERT_GE(stalled, 0);
  ContextElement e{0, kIface, {kNdrSyntax}};
  auto bind = EncodeBind(kBind, 1, 4280, 4280, 0, {e});
  ASSERT_EQ(write(stalled, bind.data(), 5), 5);  // a header begun, never finished
  int stalledInCall = RawBind(s.port, 0);
  ASSERT_GE(stalledInCall, 0);
  const auto request = EncodeFragments(kRequest, 2, 0, 1, std::vector<uint8_t>{1, 2, 3}, 4280);
  ASSERT_EQ(write(stalledInCall, request[0].data(), 20), 20);  // a request begun, never finished
  for (int fd : {idle, stalled, stalledInCall}) {
    const int ms = MsUntilClosed(fd, 10000, start);
    EXPECT_GE(ms, 250);
    EXPECT_NE(ms, -1);
    close(fd);
  }

  std::unique_ptr<Binding> b;
  ASSERT_EQ(Binding::Create(s.Binding(), Opts(), b), 0u);
  Reply r;
  ASSERT_EQ(b->Call(3, {}, r), 0u);  // a context in its group
  ASSERT_TRUE(EarnTrust(*b));
  const uint32_t group = b->AssocGroup();
  const auto joined = std::chrono::steady_clock::now();
  uint8_t type = 0;
  int intruder = RawBind(s.port, group, &type);
  ASSERT_GE(intruder, 0);
  EXPECT_EQ(type, kBindAck);  // the group's id is enough to join it ...
  const int intruderMs = MsUntilClosed(intruder, 10000, joined);
  EXPECT_GE(intruderMs, 250);  // ... but not to be kept
  EXPECT_NE(intruderMs, -1);
  close(intruder);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(b->Call(1, std::vector<uint8_t>{1, 2}, r), 0u);
  EXPECT_EQ(b->AssocGroup(), group);  // the same group: its trusted connection was kept
  EXPECT_EQ(s.rundowns.load(), 0);
}

// What the server logs, kept for a test.
struct Said {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& t) {
      std::lock_guard lk(mu);
      lines.push_back(t);
    };
  }
  bool Has(const std::string& text) {
    std::lock_guard lk(mu);
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// A full table makes room only among the connections on which nobody has
// logged in: the oldest of them goes (logged), while a trusted one, idle the
// longest, stays with its group's context. When every connection is trusted,
// a newcomer's bind is refused: the client's 1723, logged.
TEST(RpcTransport, AFullTableMakesRoomOnlyAmongConnectionsNobodyLoggedInOn) {
  Said said;
  ServerOptions o;
  o.maxConnections = 3;
  o.log = said.Sink();
  EchoServer s(o);
  const std::string me = "uid " + std::to_string(geteuid());

  std::unique_ptr<Binding> trusted;
  ASSERT_EQ(Binding::Create(s.Binding(), Opts(), trusted), 0u);
  ASSERT_TRUE(EarnTrust(*trusted));
  Reply r;
  ASSERT_EQ(trusted->Call(3, {}, r), 0u);  // a context, run down if its connection went
  const std::vector<uint8_t> context = r.stub;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the trusted one is the idlest
  int older = RawBind(s.port, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int newer = RawBind(s.port, 0);
  ASSERT_GE(older, 0);
  ASSERT_GE(newer, 0);
  for (int i = 0; i < 1000 && s.server->ConnectionCount() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(s.server->ConnectionCount(), 3u);

  std::unique_ptr<Binding> other;
  ASSERT_EQ(Binding::Create(s.Binding(), Opts(), other), 0u);
  EXPECT_EQ(other->Call(1, std::vector<uint8_t>{7}, r), 0u);  // admitted
  EXPECT_NE(MsUntilClosed(older, 10000), -1);
  EXPECT_EQ(MsUntilClosed(newer, 200), -1);
  EXPECT_EQ(trusted->Call(4, context, r), 0u) << "the trusted client's context stands";
  EXPECT_EQ(s.rundowns.load(), 0);
  EXPECT_TRUE(said.Has("3 connections served: the oldest of " + me +
                       " on which nobody has logged in closed to make room (" + me + " came)"));

  // Every place taken by a trusted connection: a newcomer is refused.
  close(newer);
  ASSERT_TRUE(EarnTrust(*other));
  for (int i = 0; i < 1000 && s.server->ConnectionCount() > 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::unique_ptr<Binding> third;
  ASSERT_EQ(Binding::Create(s.Binding(), Opts(), third), 0u);
  ASSERT_TRUE(EarnTrust(*third));
  std::unique_ptr<Binding> late;
  ASSERT_EQ(Binding::Create(s.Binding(), Opts(), late), 0u);
  EXPECT_EQ(late->Call(1, std::vector<uint8_t>{1}, r), uint32_t(kRpcServerTooBusy));
  EXPECT_TRUE(said.Has("a connection of " + me + " refused: all 3 connections served are of logged-in clients"));
  EXPECT_EQ(trusted->Call(4, context, r), 0u);
  close(older);
}

// A source holds only so many connections on which nobody has logged in: a
// newcomer beyond them closes its oldest (logged). Every loopback address is
// the same source, this machine's user; a trusted connection does not count.
TEST(RpcTransport, ASourceHoldsOnlySoManyConnectionsNobodyLoggedInOn) {
  Said said;
  ServerOptions o;
  o.maxAnonymousPerSource = 2;
  o.log = said.Sink();
  EchoServer s(o);
  std::unique_ptr<Binding> trusted;
  ASSERT_EQ(Binding::Create(s.Binding(), Opts(), trusted), 0u);
  ASSERT_TRUE(EarnTrust(*trusted));
  const int a = RawBind(s.port, 0, nullptr, nullptr, "127.0.0.2");
  ASSERT_GE(a, 0);
  const int b = RawBind(s.port, 0, nullptr, nullptr, "127.0.0.3");
  ASSERT_GE(b, 0);
  EXPECT_EQ(MsUntilClosed(a, 200), -1);
  const int c = RawBind(s.port, 0);
  ASSERT_GE(c, 0);
  EXPECT_NE(MsUntilClosed(a, 10000), -1);
  EXPECT_EQ(MsUntilClosed(b, 200), -1);
  EXPECT_EQ(MsUntilClosed(c, 200), -1);
  EXPECT_TRUE(said.Has("uid " + std::to_string(geteuid()) +
                       " holds 2 connections on which nobody has logged in: the oldest of them closed"));
  Reply r;
  EXPECT_EQ(trusted->Call(1, std::vector<uint8_t>{1}, r), 0u);
  for (int fd : {a, b, c}) close(fd);
}

// Over TCP from any address of 127.0.0.0/8 the source is this machine's user
// who connects, not the address.
TEST(RpcTransport, EveryLoopbackAddressIsTheSourceOfItsUser) {
  EchoServer s;
  const std::string want = "uid " + std::to_string(geteuid()) + "+";
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.9.8.7"}) {
    const int fd = RawBind(s.port, 0, nullptr, nullptr, from);
    ASSERT_GE(fd, 0) << from;
    for (const auto& f : EncodeFragments(kRequest, 2, 0, 6, {}, 4280))
      ASSERT_EQ(write(fd, f.data(), f.size()), ssize_t(f.size()));
    std::vector<uint8_t> pdu;
    Pdu p;
    ASSERT_TRUE(ReadRawPdu(fd, pdu));
    ASSERT_TRUE(ParsePdu(pdu.data(), pdu.size(), p));
    EXPECT_EQ(std::string(p.stub.begin(), p.stub.end()), want) << from;
    close(fd);
  }
}

// Large requests: only on a trusted connection (not on one that merely joined
// a trusted group), and all of them together within the budget.
TEST(RpcTransport, LargeRequestsNeedATrustedConnectionAndRoomInTheBudget) {
  ServerOptions o;
  o.maxUntrustedRequest = 1024;
  o.maxLargeRequestBytes = 1500;
  EchoServer s(o);
  std::unique_ptr<Binding> b;
  ASSERT_EQ(Binding::Create(s.Binding(), Opts(), b), 0u);
  Reply r;
  EXPECT_EQ(b->Call(1, std::vector<uint8_t>(2000, 1), r), uint32_t(kRpcBadStubData));
  ASSERT_TRUE(EarnTrust(*b));
  EXPECT_EQ(b->Call(1, std::vector<uint8_t>(2000, 1), r), 0u);
  EXPECT_EQ(r.stub.size(), 2000u);
  EXPECT_EQ(b->Call(1, std::vector<uint8_t>(2400, 1), r), 0u);  // 1,376 beyond: within the budget

  // A raw connection in the trusted group: its large request is refused.
  uint8_t type = 0;
  int raw = RawBind(s.port, b->AssocGroup(), &type);
  ASSERT_GE(raw, 0);
  ASSERT_EQ(type, kBindAck);
  for (const auto& f : EncodeFragments(kRequest, 2, 0, 1, std::vector<uint8_t>(2000, 5), 4280))
    ASSERT_EQ(write(raw, f.data(), f.size()), ssize_t(f.size()));
  std::vector<uint8_t> pdu;
  ASSERT_TRUE(ReadRawPdu(raw, pdu));
  Pdu p;
  ASSERT_TRUE(ParsePdu(pdu.data(), pdu.size(), p));
  EXPECT_EQ(p.header.type, kFault);
  EXPECT_EQ(p.status, uint32_t(kNcaFaultNdr));
  EXPECT_NE(MsUntilClosed(raw, 10000), -1);
  close(raw);

  EXPECT_EQ(b->Call(1, std::vector<uint8_t>(3000, 1), r), uint32_t(kRpcBadStubData));  // 1,976 beyond: not
  ASSERT_TRUE(EarnTrust(*b));  // on the connection that replaced the closed one
  EXPECT_EQ(b->Call(1, std::vector<uint8_t>(2400, 1), r), 0u);  // what the refused one held is free again
}

// Connections per group and trusted connections per owner are capped: a bind
// beyond the first is refused (the client's 1723); trust beyond the second
// is not given until a trusted connection of that owner closes. Owner 0 has
// no cap.
TEST(RpcTransport, GroupsAndOwnersHoldOnlySoManyConnections) {
  ServerOptions o;
  o.maxPerGroup = 3;
  o.maxPerOwner = 2;
  EchoServer s(o);
  std::unique_ptr<Binding> b;
  ASSERT_EQ(Binding::Create(s.Binding(), Opts(), b), 0u);
  ASSERT_TRUE(EarnTrust(*b, 7));  // connection 1 of the group
  const uint32_t group = b->AssocGroup();
  std::unique_ptr<ClientConnection> second, third, fourth;
  ASSERT_EQ(b->OpenChannel(second), 0u);
  ASSERT_EQ(b->OpenChannel(third), 0u);
  EXPECT_EQ(b->OpenChannel(fourth), uint32_t(kRpcServerTooBusy));
  uint8_t type = 0;
  uint16_t reason = 0;
  int raw = RawBind(s.port, group, &type, &reason);
  ASSERT_GE(raw, 0);
  EXPECT_EQ(type, kBindNak);
  EXPECT_EQ(reason, 2);
  close(raw);

  auto earn = [](ClientConnection& c, uint32_t owner) {
    Reply r;
    std::vector<uint8_t> stub(4);
    std::memcpy(stub.data(), &owner, 4);
    return c.Call(5, stub, r) == 0 && !r.stub.empty() && r.stub[0] == 1;
  };
  EXPECT_TRUE(earn(*second, 7));
  EXPECT_FALSE(earn(*third, 7));  // owner 7 holds two
  EXPECT_TRUE(earn(*third, 8));   // another owner's login is another matter
  second.reset();                 // one of owner 7's closes ...
  for (int i = 0; i < 1000 && s.server->ConnectionCount() > 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::unique_ptr<ClientConnection> again;
  ASSERT_EQ(b->OpenChannel(again), 0u);
  EXPECT_TRUE(earn(*again, 7));  // ... and its place is free again
  EXPECT_EQ(b->AssocGroup(), group);
}

namespace {

// Waits (at most 10 s) until the server holds N connections that have not bound.
bool UnboundBecomes(Server& server, size_t n) {
  for (int i = 0; i < 1000 && server.UnboundCount() != n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return server.UnboundCount() == n;
}

}  // namespace

// Connections that have not bound are held without a thread, a few per
// source: a newcomer beyond its source's share closes that source's oldest,
// from whichever loopback address it comes; a client that binds is served at
// once all the while.
TEST(RpcTransport, ConnectionsThatHaveNotBoundAreFewPerSourceAndTakeNoThread) {
  ServerOptions o;
  o.maxUnboundPerSource = 4;
  o.maxUnbound = 6;
  o.bindTimeoutMs = 60000;
  EchoServer s(o);
  // Connections that bound take nothing of the share once they are served.
  std::vector<int> bound;
  for (int i = 0; i < 5; ++i) {
    bound.push_back(RawBind(s.port, 0));
    ASSERT_GE(bound.back(), 0);
  }
  std::vector<int> burst;
  for (int i = 0; i < 10; ++i) {
    burst.push_back(RawConnect(s.port));
    ASSERT_GE(burst.back(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // in this order at the server
  }
  ASSERT_TRUE(UnboundBecomes(*s.server, 4)) << s.server->UnboundCount();
  EXPECT_EQ(s.server->ConnectionCount(), bound.size());
  for (int i = 0; i < 6; ++i) EXPECT_NE(MsUntilClosed(burst[size_t(i)], 10000), -1) << "connection " << i;
  for (int i = 6; i < 10; ++i) EXPECT_EQ(MsUntilClosed(burst[size_t(i)], 100), -1) << "connection " << i;

  // Another loopback address is the same user: its connections take the
  // place of that user's oldest.
  std::vector<int> other;
  for (int i = 0; i < 2; ++i) {
    other.push_back(RawConnect(s.port, "127.0.0.2"));
    ASSERT_GE(other.back(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(MsUntilClosed(burst[6], 10000), -1);
  EXPECT_NE(MsUntilClosed(burst[7], 10000), -1);
  EXPECT_EQ(MsUntilClosed(burst[8], 100), -1);
  ASSERT_TRUE(UnboundBecomes(*s.server, 4));

  std::unique_ptr<Binding> b;
  ASSERT_EQ(Binding::Create(s.Binding(), Opts(), b), 0u);
  Reply r;
  EXPECT_EQ(b->Call(1, std::vector<uint8_t>{1, 2}, r), 0u);
  EXPECT_EQ(r.stub, (std::vector<uint8_t>{2, 1}));
  EXPECT_EQ(s.server->ConnectionCount(), bound.size() + 1);
  for (int fd : burst) close(fd);
  for (int fd : other) close(fd);
  for (int fd : bound) close(fd);
  EXPECT_TRUE(UnboundBecomes(*s.server, 0)) << "a connection the peer closed is forgotten";
}

// All sources together hold only so many unbound connections: beyond them the
// oldest of all goes.
TEST(RpcTransport, UnboundConnectionsOfAllSourcesAreCappedTogether) {
  ServerOptions o;
  o.maxUnboundPerSource = 0;  // no share per source
  o.maxUnbound = 6;
  o.bindTimeoutMs = 60000;
  EchoServer s(o);
  std::vector<int> burst;
  for (int i = 0; i < 9; ++i) {
    burst.push_back(RawConnect(s.port));
    ASSERT_GE(burst.back(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(UnboundBecomes(*s.server, 6)) << s.server->UnboundCount();
  for (int i = 0; i < 3; ++i) EXPECT_NE(MsUntilClosed(burst[size_t(i)], 10000), -1) << "connection " << i;
  for (int i = 3; i < 9; ++i) EXPECT_EQ(MsUntilClosed(burst[size_t(i)], 100), -1) << "connection " << i;
  for (int fd : burst) close(fd);
}

// Interoperation with an independent DCE/RPC implementation (impacket), both
// ways, and the dissection of a capture by tshark where it is installed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hostclient/proctable.h"
#include "hostclient/qorecords.h"
#include "hostclient/tests/testserver.h"

using kztest::TestServer;
using qoproc::ArgRef;

namespace {

const char* kPython = "/usr/bin/python3";

bool HaveImpacket() {
  std::string cmd = std::string(kPython) + " -c 'import impacket' 2>/dev/null";
  // The import is tried in the very interpreter the tests run, since another one might have
  // different packages. The access check comes first, so no shell is started when the file is not
  // executable.
  return access(kPython, X_OK) == 0 && system(cmd.c_str()) == 0;
}

// One script plays both roles; its first argument, "client" or "server", selects which.
std::string Peer() { return std::string(KZ_TEST_SOURCE_DIR) + "/impacket_peer.py"; }

// Reads to the end of the output before pclose, so a chatty child cannot block on a full pipe.
// status is pclose's wait status, not an exit code: exit 1 shows as 256. Only standard output is
// caught, so callers add 2>&1 where they want errors too.
std::string RunAll(const std::string& cmd, int& status) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (!p) {
    status = -1;
    return out;
  }
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  status = pclose(p);
  return out;
}

}  // namespace

TEST(Interop, ImpacketClientCallsOurServer) {
  if (!HaveImpacket()) GTEST_SKIP() << "python3-impacket is not installed (scripts/deps.sh installs it)";
  TestServer s;
  int status = 0;
  // The time limit turns a hung peer into a nonzero status, so the test run cannot stall here.
  std::string out = RunAll("timeout 60 " + std::string(kPython) + " " + Peer() + " client " +
                               std::to_string(s.port) + " 2>&1",
                           status);
  EXPECT_EQ(status, 0) << out;
  // The newline is part of the pattern, so a longer number such as 4470 would not match.
  EXPECT_NE(out.find("version=1 build=447\n"), std::string::npos) << out;
  EXPECT_NE(out.find("create status=0 null=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("lookup status=0 id=42 name=sysop\n"), std::string::npos) << out;
  EXPECT_NE(out.find("delete status=0 null=1\n"), std::string::npos) << out;
  EXPECT_EQ(s.lastText, "sysop");
  // The peer's delete must also have removed the context on the server, not just nulled the
  // client's handle.
  EXPECT_EQ(s.server->Contexts().Count(), 0u);
}

TEST(Interop, OurBareClientCallsAnImpacketServer) {
  if (!HaveImpacket()) GTEST_SKIP() << "python3-impacket is not installed (scripts/deps.sh installs it)";
  std::string cmd = "timeout 60 " + std::string(kPython) + " " + Peer() + " server";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {};
  // Waiting for this line also orders the two processes: no connection is tried before the peer
  // has named its port.
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  int port = 0;
  ASSERT_EQ(sscanf(line, "port=%d", &port), 1) << line;

  plat::rpc::ClientOptions opts;
  opts.interface = qoproc::kInterface;
  auto sb = plat::rpc::StringBinding::Parse("ncacn_ip_tcp:127.0.0.1[" + std::to_string(port) + "]");
  ASSERT_TRUE(sb);
  std::unique_ptr<plat::rpc::ClientConnection> conn;
  ASSERT_EQ(plat::rpc::ClientConnection::Open(*sb, opts, 0, conn), 0u);
  // Adapts the connection to the transport ClientCall expects. It captures conn by reference, so
  // it must not be called after conn.reset() below.
  qoproc::Transport t = [&](uint16_t op, std::span<const uint8_t> req, plat::rpc::Reply& reply) {
    return conn->Call(op, req, reply);
  };
  int32_t version = 0, build = 0;
  ArgRef v[1], b[1];
  v[0].out = &version;
  b[0].out = &build;
  EXPECT_EQ(qoproc::ClientCall(*qoproc::FindProc(0), t, nullptr, v), 0u);
  EXPECT_EQ(qoproc::ClientCall(*qoproc::FindProc(1), t, nullptr, b), 0u);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(build, 447);

  plat::rpc::ContextHandle ctx;
  // One nonzero byte makes the handle non-null; a null one would be refused with 1775 before
  // anything was sent.
  ctx.bytes[4] = 0x42;
  TUserNameRec rec{};
  ArgRef l[2];
  l[0].in = "sysop";
  l[1].out = &rec;
  EXPECT_EQ(qoproc::ClientCall(*qoproc::FindProc(17), t, &ctx, l), 0u);
  EXPECT_EQ(rec.UserId, 42);
  EXPECT_STREQ(rec.Name, "sysop");
  EXPECT_STREQ(rec.Title, "Sysop");
  // A status travels back with the record.
  TUserNameRec other{};
  l[0].in = "nobody";
  l[1].out = &other;
  EXPECT_EQ(qoproc::ClientCall(*qoproc::FindProc(17), t, &ctx, l), 0x20000004u);
  EXPECT_STREQ(other.Name, "nobody");
  // Closed before the loop that reads the rest of the output, because that loop ends only when the
  // peer closes its end, and an open connection could keep it serving.
  conn.reset();

  std::string rest;
  while (fgets(line, sizeof line, p)) rest += line;
  EXPECT_EQ(pclose(p), 0) << rest;
  // Four calls were made above: version, build and two lookups.
  EXPECT_NE(rest.find("served=4"), std::string::npos) << rest;
}

// tshark's DCE/RPC dissector reads a capture of a session with our server
// (bind, fragmented request and response, fault) without complaint.
TEST(Interop, TsharkDecodesACaptureWithoutMalformedPackets) {
  if (system("command -v tshark >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "tshark is not installed; the capture check is skipped";
  if (system("command -v dumpcap >/dev/null 2>&1") != 0 || geteuid() != 0)
    GTEST_SKIP() << "capturing on the loopback needs dumpcap and root; skipped";
  // Has to be a writable array, as mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/kzcapXXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  std::string pcap = dir + "/rpc.pcapng";
  TestServer s;
  // Runs in the background, and echo prints its process id for the later kill. With its output
  // redirected, dumpcap does not hold the pipe open, so RunAll returns at once. The duration ends
  // the capture even if the test stops early.
  std::string cap = "dumpcap -q -i lo -f 'tcp port " + std::to_string(s.port) + "' -w " + pcap +
                    " -a duration:20 >/dev/null 2>&1 & echo $!";
  int status = 0;
  std::string pid = RunAll(cap, status);
  sleep(2);  // dumpcap needs a moment before it captures
  {
    // The block ends the binding, and its connection, while the capture still runs.
    plat::rpc::ClientOptions opts;
    opts.interface = qoproc::kInterface;
    std::unique_ptr<plat::rpc::Binding> b;
    ASSERT_EQ(plat::rpc::Binding::Create(s.Binding(), opts, b), 0u);
    qoproc::Transport t = [&](uint16_t op, std::span<const uint8_t> req, plat::rpc::Reply& reply) {
      return b->Call(op, req, reply);
    };
    int32_t version = 0;
    ArgRef v[1];
    v[0].out = &version;
    EXPECT_EQ(qoproc::ClientCall(*qoproc::FindProc(0), t, nullptr, v), 0u);
    plat::rpc::ContextHandle ctx;
    ArgRef c[3];
    c[0].in = "u";
    c[1].in = "c";
    c[2].in = "p";
    EXPECT_EQ(qoproc::ClientCall(*qoproc::FindProc(2), t, &ctx, c), 0u);
    std::vector<uint8_t> buf(30000);
    // count carries the buffer's room in and the returned length out, so it must be set before the
    // call.
    int32_t count = 30000;
    ArgRef r[3];
    r[0].i = 1;
    r[1].out = buf.data();
    r[2].out = &count;
    EXPECT_EQ(qoproc::ClientCall(*qoproc::FindProc(38), t, &ctx, r), 0u);
    plat::rpc::Reply reply;
    // Number 250 lies past the table's last row, 206, so ClientCall has no row for it and the
    // binding is used directly.
    b->Call(250, {}, reply);  // a fault
  }
  sleep(1);
  RunAll("kill " + pid + " 2>/dev/null; sleep 1", status);
  // The server's port is not one tshark links with DCE/RPC, so -d names the protocol; -V prints
  // the full dissection, where a malformed packet would be marked.
  std::string out = RunAll("tshark -r " + pcap + " -d tcp.port==" + std::to_string(s.port) +
                               ",dcerpc -V 2>&1",
                           status);
  EXPECT_EQ(status, 0) << out.substr(0, 2000);
  EXPECT_NE(out.find("Bind_ack"), std::string::npos) << out.substr(0, 2000);
  size_t bad = out.find("Malformed");
  // The message is built only on failure, when bad is a real position; it shows up to 500
  // characters before the mark.
  EXPECT_EQ(bad, std::string::npos) << out.substr(bad > 500 ? bad - 500 : 0, 1500);
  RunAll("rm -rf " + dir, status);
}

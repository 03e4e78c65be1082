/*
 * Sends arbitrary bytes into one of four wire readers. RpcPduFuzzOne takes the first byte modulo 4
 * as the choice and hands on the rest; the two stub readers spend further bytes on the procedure,
 * the byte order and, for a client, the buffer capacity. Parse results are not compared with
 * anything, so a fault has to show itself as a crash, a hang or a sanitizer report.
 */
#include "fuzz/rpc_pdu/rpc_pdu_fuzz.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "hostclient/proctable.h"
#include "platform/rpc.h"

namespace {

using namespace qoproc;

// The modulo turns any byte into a valid index: with 10 procedures, byte 23 picks entry 3. The
// table must not be empty.
const Proc& PickProc(uint8_t b) {
  auto procs = Procedures();
  return procs[b % procs.size()];
}

// A server connection reading the bytes as a client's stream; a second
// thread writes them and drains whatever the server answers.
void ServeStream(const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  static const Handler handler = [](const plat::rpc::CallInfo&, ServerCall& c) {
    if (c.proc->ctx == Ctx::Creates) c.ctx.bytes[4] = 1;
    for (auto& a : c.args) a.filled = a.capacity;
    return HandlerResult{};
  };
  plat::rpc::ServerOptions o;
  o.interface = kInterface;
  o.maxRequest = 1 << 20;
  plat::rpc::Server server(o, MakeDispatcher([](uint16_t) { return &handler; }));
  std::thread peer([&] {
    size_t off = 0;
    while (off < size) {
      // The server may stop reading early; MSG_NOSIGNAL makes that a failed send instead of a
      // SIGPIPE that ends the process.
      ssize_t n = send(sv[0], data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    // Closing only the write side gives the server its end of stream while its answers can still
    // be drained.
    shutdown(sv[0], SHUT_WR);
    char buf[65536];
    while (read(sv[0], buf, sizeof buf) > 0) {
    }
  });
  server.ServeConnection(sv[1], true);
  // Ends the peer's read loop; without it join() could wait forever on a socket that is still
  // open.
  shutdown(sv[1], SHUT_RDWR);
  peer.join();
  close(sv[0]);
  close(sv[1]);
}

// A client reading the bytes as the response to a call with caller buffers
// of the capacities the bytes choose.
void ClientReads(const uint8_t* data, size_t size) {
  if (size < 3) return;
  const Proc& p = PickProc(data[0]);
  bool big = data[1] & 1;
  uint32_t cap = data[2];
  std::vector<ArgRef> refs(p.argCount);
  std::vector<std::vector<uint8_t>> store(p.argCount);
  for (int k = 0; k < p.argCount; ++k) {
    const Arg& a = p.args[k];
    size_t n = 4;
    if (a.kind == Kind::Record || a.kind == Kind::Event) n = a.size;
    if (a.kind == Kind::Bytes) n = cap;
    if (a.kind == Kind::Int32Array) n = size_t(cap) * 4;
    if (a.kind == Kind::RecordArray) n = size_t(cap) * a.size;
    // The extra byte keeps data() non-null when the capacity is 0.
    store[k].assign(n + 1, 0);
    refs[k].i = int32_t(cap);
    refs[k].in = a.kind == Kind::Text ? static_cast<const void*>("t") : store[k].data();
    refs[k].out = store[k].data();
    if (a.kind == Kind::Int32) std::memcpy(store[k].data(), &cap, 4);
  }
  plat::rpc::Reply r;
  r.stub.assign(data + 3, data + size);
  r.bigEndian = big;
  plat::rpc::ContextHandle ctx;
  UnmarshalResponse(p, r, &ctx, refs);
}

void ServerReads(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const Proc& p = PickProc(data[0]);
  ServerCall call;
  // Only a request that unmarshals completely has a call worth marshalling a response from.
  if (UnmarshalRequest(p, std::span<const uint8_t>(data + 2, size - 2), data[1] & 1, call)) {
    std::vector<uint8_t> out;
    MarshalResponse(call, 0, out);
  }
}

}  // namespace

int RpcPduFuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* rest = data + 1;
  size_t n = size - 1;
  switch (data[0] % 4) {
    case 0: {
      plat::rpc::Pdu pdu;
      plat::rpc::ParsePdu(rest, n, pdu);
      break;
    }
    case 1:
      ServeStream(rest, n);
      break;
    case 2:
      ClientReads(rest, n);
      break;
    case 3:
      ServerReads(rest, n);
      break;
  }
  return 0;
}

#ifdef KZ_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return RpcPduFuzzOne(data, size); }
#endif

// A client of the host interface over a raw socket, bound to an address of
// its choosing: each procedure marshalled as the client library marshals it.
// Free of the test framework, so that the benchmarks use it too.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "hostclient/proctable.h"
#include "hostclient/qopassword.h"
#include "hostclient/qorecords.h"
#include "platform/rpc.h"

namespace hosttest {

constexpr uint32_t kIncorrectPassword = 0x20000005;

// Reads one whole RPC PDU off a raw connection within TIMEOUTMS; false when
// none came.
inline bool ReadPdu(int fd, std::vector<uint8_t>& pdu, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pdu.assign(16, 0);
  size_t have = 0, want = 16;
  while (have < want) {
    const int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    const ssize_t n = read(fd, pdu.data() + have, want - have);
    if (n <= 0) return false;
    have += size_t(n);
    if (have == 16 && want == 16) {
      want = size_t(pdu[8]) | size_t(pdu[9]) << 8;
      if (want < 16) return false;
      pdu.resize(want);
    }
  }
  return true;
}

// A raw TCP connection from ADDRESS (a local address; empty: any) to TO:PORT;
// -1 when it cannot be made.
inline int ConnectFrom(const std::string& address, const std::string& to, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in self{}, peer{};
  self.sin_family = peer.sin_family = AF_INET;
  peer.sin_port = htons(uint16_t(port));
  if (fd < 0 || inet_pton(AF_INET, to.c_str(), &peer.sin_addr) != 1 ||
      (!address.empty() && (inet_pton(AF_INET, address.c_str(), &self.sin_addr) != 1 ||
                            ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A client of the host interface from ADDRESS: raw RPC over a socket bound to
// it, each procedure marshalled as the client library marshals it.
class ClientFrom {
 public:
  ClientFrom(const std::string& address, int port, const std::string& to = "127.0.0.1") {
    fd_ = ConnectFrom(address, to, port);
    plat::rpc::ContextElement e{0, qoproc::kInterface, {plat::rpc::kNdrSyntax}};
    const auto bind = plat::rpc::EncodeBind(plat::rpc::kBind, 1, 4280, 4280, 0, {e});
    std::vector<uint8_t> pdu;
    plat::rpc::Pdu p;
    ok_ = fd_ >= 0 && SendAll(bind) && Read(pdu) && plat::rpc::ParsePdu(pdu.data(), pdu.size(), p) &&
          p.header.type == plat::rpc::kBindAck;
  }
  ~ClientFrom() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClientFrom(const ClientFrom&) = delete;
  ClientFrom& operator=(const ClientFrom&) = delete;
  bool Ok() const { return ok_; }
  int Fd() const { return fd_; }

  // A procedure on this client's context (procedure 2 makes it).
  uint32_t Call(uint16_t op, std::initializer_list<qoproc::ArgRef> args) {
    qoproc::Transport t = [this](uint16_t opnum, std::span<const uint8_t> request, plat::rpc::Reply& reply) {
      if (!Send(opnum, request)) return uint32_t(plat::rpc::kRpcCallFailed);
      return Answer(reply);
    };
    return qoproc::ClientCall(*qoproc::FindProc(op), t, &ctx_, std::span<const qoproc::ArgRef>(args.begin(), args.size()));
  }

  // N calls of one procedure without a context of their own (procedure 2:
  // each makes one), WINDOW of them sent before their answers are read; the
  // status of each. The contexts made are not kept.
  std::vector<uint32_t> CallMany(uint16_t op, std::initializer_list<qoproc::ArgRef> args, size_t n,
                                 size_t window = 64) {
    const qoproc::Proc& p = *qoproc::FindProc(op);
    const std::span<const qoproc::ArgRef> a(args.begin(), args.size());
    std::vector<uint8_t> request;
    std::vector<uint32_t> statuses;
    if (qoproc::MarshalRequest(p, nullptr, a, request) != 0) return statuses;
    while (statuses.size() < n) {
      const size_t batch = std::min(window, n - statuses.size());
      for (size_t i = 0; i < batch; ++i)
        if (!Send(op, request)) return statuses;
      for (size_t i = 0; i < batch; ++i) {
        plat::rpc::Reply reply;
        uint32_t st = Answer(reply);
        plat::rpc::ContextHandle made;
        if (st == 0) st = qoproc::UnmarshalResponse(p, reply, &made, a);
        statuses.push_back(st);
      }
    }
    return statuses;
  }

  // One login as the client library makes it: the password's answer, and on
  // a refusal the answer of its 14-character form.
  uint32_t LoginUser(int32_t user, const std::string& password) {
    TUserRecord rec{};
    uint32_t st = 0;
    for (const std::string& secret : {password, qopw::HashPassword14(password)}) {
      char challenge[80] = {};
      if (Call(15, {qoproc::Out(challenge), qoproc::I(sizeof challenge)}) != 0) return plat::rpc::kRpcCallFailed;
      const std::string answer = qopw::Md5HexText(challenge + secret);
      st = Call(19, {qoproc::I(user), qoproc::In(answer.c_str()), qoproc::Out(&rec)});
      if (st != kIncorrectPassword) break;
    }
    return st;
  }
  // The system login with SECRET.
  uint32_t LoginSystem(const std::string& secret) {
    char challenge[80] = {};
    if (Call(15, {qoproc::Out(challenge), qoproc::I(sizeof challenge)}) != 0) return plat::rpc::kRpcCallFailed;
    const std::string answer = qopw::Md5HexText(challenge + secret);
    return Call(16, {qoproc::In(answer.c_str())});
  }
  // A context of its own (procedure 2).
  uint32_t MakeContext() {
    return Call(2, {qoproc::In("stranger"), qoproc::In("ELSEWHERE"), qoproc::In("probe")});
  }

 private:
  bool SendAll(const std::vector<uint8_t>& b) {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
  }
  bool Send(uint16_t opnum, std::span<const uint8_t> request) {
    for (const auto& f :
         plat::rpc::EncodeFragments(plat::rpc::kRequest, ++callId_, 0, opnum, request, plat::rpc::kMinFragment))
      if (!SendAll(f)) return false;
    return true;
  }
  // The answer of the next call sent: 0 with its stub, a fault's status, or a failure.
  uint32_t Answer(plat::rpc::Reply& reply) {
    reply.stub.clear();
    for (;;) {
      std::vector<uint8_t> pdu;
      plat::rpc::Pdu p;
      if (!Read(pdu) || !plat::rpc::ParsePdu(pdu.data(), pdu.size(), p)) return plat::rpc::kRpcCallFailed;
      if (p.header.type == plat::rpc::kFault) return plat::rpc::StatusOfFault(p.status);
      reply.stub.insert(reply.stub.end(), p.stub.begin(), p.stub.end());
      if (p.header.flags & plat::rpc::kPfcLastFrag) return 0;
    }
  }
  bool Read(std::vector<uint8_t>& pdu) { return ReadPdu(fd_, pdu, 30000); }

  int fd_ = -1;
  bool ok_ = false;
  uint32_t callId_ = 1;
  plat::rpc::ContextHandle ctx_;
};

}  // namespace hosttest

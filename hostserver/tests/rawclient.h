// What the tests of strangers at the host share: the qoserver program on a
// seed of its own, a client of the host interface that connects from an
// address of its choosing (raw RPC, each procedure marshalled as the client
// library marshals it), and the process figures they watch.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hostclient/proctable.h"
#include "hostclient/qopassword.h"
#include "hostserver/tests/hosttest.h"
#include "platform/rpc.h"
#include "platform/sanitizers.h"

namespace hosttest {

constexpr uint32_t kIncorrectPassword = 0x20000005;
constexpr uint32_t kAccountLockedOut = 0x2000001F;

// AddressSanitizer holds freed memory back for a while (its quarantine): a
// server that allocates and frees per call grows there by what the sanitizer
// keeps, so peaks are judged only in the tree built without it.
constexpr bool kPeaksMeasurable = !plat::kAddressSanitizer;

// A status line of a process: VmHWM (its peak) or VmRSS, in kB; -1 when unread.
inline long StatusKb(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// Raises this process's descriptor limit to at least N; false when it cannot.
inline bool Descriptors(rlim_t n) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= n) return true;
  if (rl.rlim_max < n) return false;
  rl.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// qoserver started as a program on DIR's seed (the sysop, user 1 "Sys Op"
// with the password "hello", and USERS, JSON objects each after a comma; MORE:
// further members after a comma), with ARGS besides its own.
class ServerProgram {
 public:
  ServerProgram(const std::string& dir, const std::string& users, const std::string& more = "",
                const std::vector<std::string>& args = {}) {
    WriteFile(dir + "/secret.txt", "tarn-secret\n");
    WriteFile(dir + "/seed.json", R"({
  "system": {"name": "Tarnhaven test", "sysop": "Sys Op", "secret_file": "secret.txt"},
  "users": [{"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"})" +
                                      users + R"(]
  )" + more + R"(
})");
    std::vector<std::string> argv = {std::string(KZ_BIN_DIR) + "/qoserver", "--data", dir + "/data", "--seed",
                                     dir + "/seed.json", "--port", "0", "--discovery-port", "0", "--local-endpoint",
                                     "", "--name", "abuse"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string why;
    ok_ = StartServerProgram(argv, &child_, &ports_, &why);
    why_ = why;
  }
  ~ServerProgram() {
    if (child_) {
      child_->Term();
      child_->Finish(10000);
    }
  }
  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }
  const std::string& Binding() const { return ports_.binding; }
  int Port() const { return std::stoi(ports_.binding.substr(ports_.binding.rfind('[') + 1)); }
  pid_t Pid() const { return child_ ? child_->Pid() : -1; }
  bool Said(const std::string& text, int ms) { return child_ && child_->WaitFor(text, ms); }
  std::string Log() const { return child_ ? child_->Output() : std::string(); }

 private:
  std::unique_ptr<Child> child_;
  ServerPorts ports_;
  bool ok_ = false;
  std::string why_;
};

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

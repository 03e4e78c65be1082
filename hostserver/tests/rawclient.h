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
#include "hostserver/tests/rawrpc.h"
#include "platform/rpc.h"
#include "platform/sanitizers.h"

namespace hosttest {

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

}  // namespace hosttest

// A whole installation for tests that run the real programs: qoserver on
// loopback with a temporary data directory and a seeded host, kzinit's ROOT,
// kzdbtool for nodes, echoes and links, and the programs (kzmail, kzonline ...)
// run with ROOT as their current directory. The test process itself connects
// to the same host to read what the programs left there.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"

namespace mailenv {

// Set before anything reads the registry: the children and this process share it.
// Removed with everything in it when the test program ends.
inline const std::string& WorkRoot() {
  struct Root {
    std::string dir = hosttest::MakeTempDir();
    Root() {
      setenv("KZ_REGISTRY_DIR", (dir + "/reg").c_str(), 1);
      setenv("KZ_RPC_DIR", (dir + "/rpc").c_str(), 1);
      unsetenv("BrakkenServer");
      unsetenv("BrakkenServerIP");
    }
    ~Root() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  static const Root root;
  return root.dir;
}

// The runtime directory of window messages that this process shares with the
// programs it starts (so that it finds their windows): below WorkRoot(), owner
// only, and set in this process's environment.
inline const std::string& SharedRuntimeDir() {
  static const std::string dir = [] {
    const std::string d = WorkRoot() + "/run";
    std::filesystem::create_directories(d);
    std::filesystem::permissions(d, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

constexpr uint32_t kEndOfConference = 0x20000014;

// One conference of the seeded host.
struct SeedConf {
  int number;
  std::string name;
  int mailType;  // 0 public, 1 local, 3 netmail
  bool attachments = false;  // messages may carry an attachment
};

inline std::vector<SeedConf> DefaultConfs() {
  return {{0, "General", 0}, {1, "Fido Netmail", 3}, {2, "Fido Sysops", 0}, {3, "Fido Chat", 0}, {4, "Fido Tech", 0}};
}

// A message of a conference as the host keeps it.
struct HostMsg {
  int32_t number = 0;
  int32_t id = 0;
  std::string from, to, subject, network;
};

class Installation {
 public:
  explicit Installation(std::vector<SeedConf> confs = DefaultConfs()) : confs_(std::move(confs)) {
    dir_ = WorkRoot() + "/" + std::to_string(++Counter());
    std::filesystem::create_directories(dir_);
    root_ = dir_ + "/kz";
  }
  ~Installation() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the host and makes ROOT; false with a reason in Why().
  bool Start(bool withScannerUser = true) {
    hosttest::UseStandardDiscovery();
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    hosttest::WriteFile(dir_ + "/secret.txt", "tarn-secret\n");
    std::string seed = R"({
  "system": {"name": "Tarnhaven test", "sysop": "Sys Op", "secret_file": "secret.txt"},
  "users": [
    {"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"})";
    if (withScannerUser) seed += R"(,
    {"id": 7, "name": "Z!KZ Z!LASTREAD", "password": "scan-only"})";
    seed += SeedUsers;
    seed += R"(
  ],
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [)";
    for (size_t i = 0; i < confs_.size(); ++i) {
      seed += (i ? ",\n    " : "\n    ");
      seed += "{\"number\": " + std::to_string(confs_[i].number) + ", \"name\": \"" + confs_[i].name +
              "\", \"mail_type\": " + std::to_string(confs_[i].mailType) + ", \"group\": 0" +
              (confs_[i].attachments ? ", \"attachments\": true}" : "}");
    }
    seed += "\n  ]" + SeedExtra + "\n}\n";
    hosttest::WriteFile(dir_ + "/seed.json", seed);
    name_ = "kzmailtest" + std::to_string(Counter());
    if (!StartServer(true, "0", "0")) return false;
    hosttest::RunResult r = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/kzinit", root_}, Env(), 60000);
    if (r.exitCode != 0) return Fail("kzinit: " + r.output);
    return true;
  }

  // Kills qoserver with SIGKILL (the test's own connection goes with it).
  void KillServer() {
    DropConnection();
    if (!server_) return;
    server_->Kill();
    server_->Finish(10000);
    server_.reset();
  }
  // Starts qoserver again on the same data, ports and name; false with a
  // reason in Why().
  bool RestartServer() {
    const std::string port = std::to_string(TcpPort()), discovery = discovery_;
    return StartServer(false, port, discovery);
  }

  void Stop() {
    DropConnection();
    if (server_) {
      server_->Term();
      server_->Finish(10000);
      server_.reset();
    }
  }

  // The environment the programs find the host with.
  std::map<std::string, std::string> Env() const {
    return {{"BrakkenServer", name_}, {"BrakkenServerIP", "127.0.0.1"}, {"KZ_DISCOVERY_PORT", discovery_}};
  }

  // More members of the seed object (each after a comma), e.g. file areas.
  std::string SeedExtra;
  // More users (JSON objects, each after a comma).
  std::string SeedUsers;
  // More arguments of qoserver (its limits and time-outs).
  std::vector<std::string> ServerArgs;

  // Before Start: ROOT is made so long that with its closing "/" it has
  // WithSlash characters (tests of paths near their fields' limits).
  void UseRootLength(size_t withSlash) {
    if (withSlash >= dir_.size() + 3) root_ = dir_ + "/" + std::string(withSlash - dir_.size() - 2, 'r');
  }

  const std::string& Root() const { return root_; }
  // The server's TCP port and process (tests of the server itself).
  int TcpPort() const { return std::stoi(binding_.substr(binding_.rfind('[') + 1)); }
  pid_t ServerPid() const { return server_ ? server_->Pid() : -1; }
  // Waits until qoserver's log holds TEXT; false when it did not in time.
  bool ServerSaid(const std::string& text, int timeoutMs) { return server_ && server_->WaitFor(text, timeoutMs); }
  std::string ServerLog() const { return server_ ? server_->Output() : std::string(); }
  std::string Binding() const { return binding_; }
  std::string Sys() const { return root_ + "/SYSTEM"; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  const std::string& Why() const { return why_; }

  hosttest::RunResult DbTool(std::vector<std::string> args) {
    args.insert(args.begin(), {std::string(KZ_BIN_DIR) + "/kzdbtool", "--dir", Sys()});
    return hosttest::RunProgram(args, Env(), 30000);
  }
  // Runs kzdbtool once for each of COMMANDS, in order; a failure names the command.
  void DbTools(const std::vector<std::vector<std::string>>& commands) {
    for (const std::vector<std::string>& c : commands) {
      const hosttest::RunResult r = DbTool(c);
      ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(c) << ": " << r.output;
    }
  }

  // kzmail with ROOT as its current directory.
  std::vector<std::string> MailArgv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/env", "-C", root_, std::string(KZ_BIN_DIR) + "/kzmail"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  hosttest::RunResult Mail(const std::vector<std::string>& args, int timeoutMs = 60000) {
    return hosttest::RunProgram(MailArgv(args), Env(), timeoutMs);
  }

  // This process's own connection, for reading the host.
  void Connect() {
    if (connected_) return;
    ASSERT_EQ(QosrvConnectBinding(nullptr, binding_.c_str()), 1) << std::hex << plat::GetLastError();
    ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
    ASSERT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
    connected_ = true;
  }

  // Every message of a conference, in number order.
  std::vector<HostMsg> Messages(int32_t conf) {
    std::vector<HostMsg> out;
    Connect();
    plat::SetLastError(0);
    const int32_t low = GetLowMessageNumber(conf);
    if (low <= 0) return out;
    const int32_t id = GetMsgIdFromNumber(conf, low);
    TMsgHeader h{};
    if (!SearchMessageById(conf, id, &h)) {
      EXPECT_EQ(plat::GetLastError(), kEndOfConference);
      return out;
    }
    do {
      HostMsg m;
      m.number = h.MessageNumber;
      m.id = h.MessageId;
      m.from.assign(h.From.Name, strnlen(h.From.Name, sizeof h.From.Name));
      m.to.assign(h.To.Name, strnlen(h.To.Name, sizeof h.To.Name));
      m.subject.assign(h.Subject, strnlen(h.Subject, sizeof h.Subject));
      m.network.assign(h.Network, strnlen(h.Network, sizeof h.Network));
      out.push_back(m);
    } while (GetNextMessage(&h));
    EXPECT_EQ(plat::GetLastError(), kEndOfConference);
    return out;
  }

 private:
  void DropConnection() {
    if (!connected_) return;
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    SetBrakkenThreadContext(nullptr);
    QosrvDisconnect();
    connected_ = false;
  }
  bool StartServer(bool seed, const std::string& port, const std::string& discoveryPort) {
    std::vector<std::string> argv{std::string(KZ_BIN_DIR) + "/qoserver", "--data", dir_ + "/data", "--port", port,
                                  "--discovery-port", discoveryPort, "--name", name_, "--local-endpoint", ""};
    if (seed) argv.insert(argv.end(), {"--seed", dir_ + "/seed.json"});
    argv.insert(argv.end(), ServerArgs.begin(), ServerArgs.end());
    server_ = std::make_unique<hosttest::Child>(argv, std::map<std::string, std::string>{});
    if (!server_->Started()) return Fail("qoserver did not start");
    hosttest::ServerPorts ports;
    std::string why;
    if (!hosttest::WaitForServerPorts(*server_, &ports, &why)) return Fail(why);
    binding_ = ports.binding;
    discovery_ = ports.discovery;
    return true;
  }
  static int& Counter() {
    static int n = 0;
    return n;
  }
  bool Fail(const std::string& why) {
    why_ = why;
    return false;
  }
  std::vector<SeedConf> confs_;
  std::string dir_, root_, name_, binding_, discovery_, why_;
  std::unique_ptr<hosttest::Child> server_;
  bool connected_ = false;
};

}  // namespace mailenv

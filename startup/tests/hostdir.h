// A host directory as KZSTART finds it: qoserver started from it without
// --data (so it serves that directory) on loopback with ephemeral ports, a
// seeded host whose system secret is in the registry, and the environment the
// host's programs find it with.
#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostserver/tests/hosttest.h"

namespace startuptest {

class HostDir {
 public:
  HostDir() {
    dir_ = hosttest::MakeHostTestDir();
    host_ = dir_ + "/host";
    mkdir(host_.c_str(), 0700);
  }
  ~HostDir() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the server; false with the reason in Why(). With LocalEndpoint it
  // also listens on the local endpoint "Brakken" (in the test's KZ_RPC_DIR),
  // where the search finds a server of this computer.
  bool Start(bool localEndpoint = false) {
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    hosttest::WriteFile(host_ + "/seed.json", hosttest::StandardSeed(host_, qopw::HashPassword14(std::string("oldpass"))));
    static int counter = 0;
    name_ = "kzstart" + std::to_string(getpid() % 100000) + "x" + std::to_string(++counter);
    hosttest::ServerPorts ports;
    std::string why;
    if (!hosttest::StartServerProgram({"/usr/bin/env", "-C", host_, std::string(KZ_BIN_DIR) + "/qoserver", "--seed",
                                       host_ + "/seed.json", "--port", "0", "--discovery-port", "0", "--name", name_,
                                       "--local-endpoint", localEndpoint ? "Brakken" : ""},
                                      &server_, &ports, &why))
      return Fail(why);
    binding_ = ports.binding;
    discovery_ = ports.discovery;
    return true;
  }
  void Stop() {
    if (server_) {
      Resume();  // a paused server hears the request only once it goes on
      server_->Term();
      server_->Finish(10000);
      server_.reset();
    }
  }
  // Ends the server as a crash would (SIGKILL).
  void Kill() {
    if (server_) {
      server_->Kill();
      server_->Finish(10000);
      server_.reset();
    }
  }

  // Stops the server as SIGSTOP does (it answers nothing, its sockets stay
  // open), once every thread of it has stopped; Resume lets it go on. False
  // when it could not be stopped.
  bool Pause() {
    if (!server_ || ::kill(server_->Pid(), SIGSTOP) != 0) return false;
    const std::string tasks = "/proc/" + std::to_string(server_->Pid()) + "/task";
    for (;;) {
      bool all = true;
      std::error_code ec;
      for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
        const std::string stat = kztest::ReadFile(t.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        const char state = close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
        if (state != 'T' && state != 't') all = false;
      }
      if (ec) return false;
      if (all) return true;
      usleep(10000);
    }
  }
  void Resume() {
    if (server_) ::kill(server_->Pid(), SIGCONT);
  }

  std::map<std::string, std::string> Env() const {
    return {{"BrakkenServer", name_}, {"BrakkenServerIP", "127.0.0.1"}, {"KZ_DISCOVERY_PORT", discovery_}};
  }
  // A program of the bin directory started with the host directory as its
  // current directory, as KZSTART starts the host's programs.
  std::unique_ptr<hosttest::Child> StartProgram(const std::string& program) const {
    return std::make_unique<hosttest::Child>(
        std::vector<std::string>{"/usr/bin/env", "-C", host_, std::string(KZ_BIN_DIR) + "/" + program}, Env());
  }

  const std::string& Path() const { return host_; }
  const std::string& Binding() const { return binding_; }
  const std::string& Why() const { return why_; }

 private:
  bool Fail(const std::string& why) {
    why_ = why;
    return false;
  }
  std::string dir_, host_, name_, binding_, discovery_, why_;
  std::unique_ptr<hosttest::Child> server_;
};

}  // namespace startuptest

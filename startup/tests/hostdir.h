// A host directory as KZSTART finds it: qoserver started from it without
// --data (so it serves that directory) on loopback with ephemeral ports, a
// seeded host whose system secret is in the registry, and the environment the
// host's programs find it with.
#pragma once
#include <sys/stat.h>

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

  // Starts the server; false with the reason in Why().
  bool Start() {
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    hosttest::WriteFile(host_ + "/seed.json", hosttest::StandardSeed(host_, qopw::HashPassword14(std::string("oldpass"))));
    static int counter = 0;
    name_ = "kzstart" + std::to_string(getpid() % 100000) + "x" + std::to_string(++counter);
    hosttest::ServerPorts ports;
    std::string why;
    if (!hosttest::StartServerProgram({"/usr/bin/env", "-C", host_, std::string(KZ_BIN_DIR) + "/qoserver", "--seed",
                                       host_ + "/seed.json", "--port", "0", "--discovery-port", "0", "--name", name_,
                                       "--local-endpoint", ""},
                                      &server_, &ports, &why))
      return Fail(why);
    binding_ = ports.binding;
    discovery_ = ports.discovery;
    return true;
  }
  void Stop() {
    if (server_) {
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

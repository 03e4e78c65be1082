// The host search of a program that runs as a service (no terminal, started
// by a service manager): it waits for a server, says so on standard error,
// finds one that starts meanwhile and ends when it is told to stop, whatever
// the program does with SIGTERM; a program that waits in its own way (KZSTART)
// makes one pass.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hostserver/tests/hosttest.h"

namespace {

const std::string kHelper = KZ_BIN_DIR "/startup_helper_connect";
constexpr const char* kWaiting = "no Brakken! server answers: waiting for one";

// A discovery port that hears requests and answers none; counts them.
class SilentPort {
 public:
  SilentPort() {
    reader_ = std::thread([this] {
      uint8_t buf[64];
      while (!stop_) {
        if (udp_.Receive(buf, sizeof buf, 100) == 20) ++heard_;
      }
    });
  }
  ~SilentPort() {
    stop_ = true;
    reader_.join();
  }
  int Port() const { return ntohs(udp_.self.sin_port); }
  int Heard() const { return heard_; }
  // True once more than N requests came; false after a minute.
  bool HeardMoreThan(int n) const {
    for (int i = 0; i < 600 && heard_ <= n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return heard_ > n;
  }

 private:
  hosttest::Udp udp_;
  std::atomic<bool> stop_{false};
  std::atomic<int> heard_{0};
  std::thread reader_;
};

// What a service manager gives a program: its invocation id, no terminal and
// no display; the host named and pinned to loopback on PORT.
std::map<std::string, std::string> ServiceEnv(int port) {
  return {{"INVOCATION_ID", "kz-service-search-test"},
          {"BrakkenServer", "svchost"},
          {"BrakkenServerIP", "127.0.0.1"},
          {"KZ_DISCOVERY_PORT", std::to_string(port)},
          {"DISPLAY-", ""},
          {"WAYLAND_DISPLAY-", ""}};
}

class ServiceSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = hosttest::MakeHostTestDir();
    hosttest::UseStandardDiscovery();
  }
  std::string dir_;
};

}  // namespace

// Told to stop while it waits: the search ends and says so, and the signal
// then does what the program made of it: the default ends the process, a
// handler of the program's own runs, a signal the program blocks for its own
// wait (the host's online program) stays for it.
TEST_F(ServiceSearch, WaitsSaysSoAndEndsWhenToldToStop) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string after;  // in the output once it ended
    bool signalled;     // ended by the signal itself
  } cases[] = {
      {"default disposition", {kHelper}, "", true},
      {"a handler of its own", {kHelper, "handler"}, "connect=0 error=0x20000002\nown handler ran", false},
      {"SIGTERM blocked for sigwait", {KZ_BIN_DIR "/qoonline"}, "connecting to the host server", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilentPort port;
    hosttest::Child child(c.argv, ServiceEnv(port.Port()), /*newSession=*/true);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitFor(kWaiting, 60000)) << child.Output();
    // It goes on asking: requests of later passes arrive.
    const int before = port.Heard();
    EXPECT_TRUE(port.HeardMoreThan(before + 3)) << "requests heard: " << port.Heard();
    child.Term();
    const hosttest::RunResult r = child.Finish(60000);
    EXPECT_FALSE(r.timedOut) << r.output;
    EXPECT_NE(r.output.find("the search ends: the program was told to stop"), std::string::npos) << r.output;
    if (c.signalled)
      EXPECT_EQ(r.exitCode, -1) << r.output;
    else
      EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(c.after), std::string::npos) << r.output;
  }
}

TEST_F(ServiceSearch, FindsAServerThatStartsWhileItWaits) {
  int port = 0;
  std::unique_ptr<SilentPort> silent = std::make_unique<SilentPort>();
  port = silent->Port();
  hosttest::Child child({kHelper}, ServiceEnv(port), /*newSession=*/true);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitFor(kWaiting, 60000)) << child.Output();
  silent.reset();  // the port is free for the server
  hosttest::LocalServer server("svchost");
  server.opt.discoveryPort = port;
  ASSERT_EQ(server.Start(), "");
  const hosttest::RunResult r = child.Finish(60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("a Brakken! server answered after"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("connect=1"), std::string::npos) << r.output;
}

// KZSTART's way: with the retry off, a service's search makes one pass and
// fails as a shell's would, saying nothing of a wait.
TEST_F(ServiceSearch, AProgramThatWaitsInItsOwnWayMakesOnePass) {
  SilentPort port;
  hosttest::Child child({kHelper, "once"}, ServiceEnv(port.Port()), /*newSession=*/true);
  ASSERT_TRUE(child.Started());
  const hosttest::RunResult r = child.Finish(60000);
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("connect=0 error=0x20000002"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(kWaiting), std::string::npos) << r.output;
}

// KZSTART's host calls against a real qoserver that stops answering (SIGSTOP:
// its sockets stay open and take connections, nothing answers): each call
// ends within the call limit with the status that says so, a server that
// does not answer is not taken for a missing one, and one that goes on again
// is used again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostclient/qosrv.h"
#include "platform/lasterror.h"
#include "startup/kzstarthost.h"
#include "startup/tests/hostdir.h"

namespace {

// The environment a test sets for itself, put back at its end.
class ScopedEnv {
 public:
  void Set(const std::string& name, const char* value) {
    if (!saved_.count(name)) {
      const char* v = getenv(name.c_str());
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    if (value)
      setenv(name.c_str(), value, 1);
    else
      unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Far beyond the limit of one second that the stopped phase uses.
constexpr auto kMustEndWithin = std::chrono::seconds(120);

}  // namespace

// The server is found through the local endpoint, as on a computer that runs
// its own host (no datagram search). Each call below is made while it is
// stopped, on a thread whose limit is one second.
TEST(StartupHostLibrary, AServerThatStopsAnsweringEndsEachCallWithinTheLimit) {
  startuptest::HostDir host;
  ASSERT_TRUE(host.Start(/*localEndpoint=*/true)) << host.Why();
  ScopedEnv env;
  env.Set("BrakkenServer", nullptr);
  env.Set("BrakkenServerIP", nullptr);
  // The registry is shared by the tests of this program: the search as they
  // expect it afterwards, whatever happens here.
  struct Discovery {
    Discovery() { hosttest::SetRegistryText("UpdWaitSecs", "0"); }
    ~Discovery() { hosttest::UseStandardDiscovery(); }
  } discovery;

  struct Outcome {
    std::string what;
    bool answer;
    uint32_t error;
  };
  // What each call gives: the server up, then stopped, then going on again.
  auto run = std::async(std::launch::async, [&host]() -> std::vector<Outcome> {
    std::vector<Outcome> out;
    TStartupHostLibrary lib;
    uint32_t error = 0;
    const auto note = [&](const std::string& what, bool answer) {
      out.push_back({what, answer, error});
      error = 0;
    };
    lib.SetCallLimit(600);  // the server answers: however loaded the machine, it does so within this
    note("connect, up", lib.ServerConnect(error));
    note("login, up", lib.Login(error));
    note("connections, up", lib.IsProgramConnected("QOONLINE.EXE", error));
    note(lib.Hangs() ? "hangs, up" : "answers, up", true);
    if (!host.Pause()) return out;
    lib.SetCallLimit(1);
    note("connections, stopped", lib.IsProgramConnected("QOONLINE.EXE", error));
    note("login, stopped", lib.Login(error));
    note("connect, stopped", lib.ServerConnect(error));
    note(lib.Hangs() ? "hangs, stopped" : "answers, stopped", true);
    host.Resume();
    lib.SetCallLimit(600);
    note("connect, going on", lib.ServerConnect(error));
    note("login, going on", lib.Login(error));
    lib.Logout();
    QosrvDisconnect();
    return out;
  });
  if (run.wait_for(kMustEndWithin) != std::future_status::ready) {
    ADD_FAILURE() << "a call to the stopped server did not end";
    host.Resume();  // lets the calls end
  }
  const std::vector<Outcome> outcomes = run.get();
  const std::vector<Outcome> want = {
      {"connect, up", true, 0},
      {"login, up", true, 0},
      {"connections, up", false, 0},  // nothing runs QOONLINE: asked and answered
      {"answers, up", true, 0},
      {"connections, stopped", false, kHostCallTimedOut},
      {"login, stopped", false, kHostCallTimedOut},
      {"connect, stopped", false, kHostCallTimedOut},  // not "no server"
      {"hangs, stopped", true, 0},
      {"connect, going on", true, 0},
      {"login, going on", true, 0},
  };
  ASSERT_EQ(outcomes.size(), want.size()) << "the server could not be stopped";
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].what);
    EXPECT_EQ(outcomes[i].what, want[i].what);
    EXPECT_EQ(outcomes[i].answer, want[i].answer);
    EXPECT_EQ(outcomes[i].error, want[i].error);
  }
}

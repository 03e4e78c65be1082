// Which host the suite's programs reach: answers for the host's name that
// disagree about where it is are never taken silently, an address pinned by
// the operator reaches the host, and a server on this machine is trusted only
// when this user or root runs it. The real programs (qoserver, qohost), in
// network namespaces of their own or on loopback.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostclient/qopassword.h"
#include "tests/support/mailenv.h"

using hosttest::RunResult;

namespace {

std::string Bin(const std::string& name) { return std::string(KZ_BIN_DIR) + "/" + name; }

// A seed in a folder of its own with SECRET as the system secret.
std::string SeedIn(const std::string& dir, const std::string& secret) {
  hosttest::WriteFile(dir + "/seed.json", hosttest::StandardSeed(dir, qopw::HashPassword14(std::string("oldpass"))));
  hosttest::WriteFile(dir + "/secret.txt", secret + "\n");
  return dir + "/seed.json";
}

// A user other than this one, to run a server as; -1 when this process may
// not change its user.
int64_t OtherUser() {
  if (geteuid() != 0) return -1;
  const passwd* pw = getpwnam("nobody");
  return pw ? int64_t(pw->pw_uid) : -1;
}

// The part of a run's output under "== NAME", up to the next section.
std::string Section(const std::string& output, const std::string& name) {
  const size_t a = output.find("== " + name + "\n");
  if (a == std::string::npos) return {};
  const size_t b = output.find("\n== ", a + 3);
  return output.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Lines of one server's log, as the script prints them ("NAME: line").
std::string LogOf(const std::string& output, const std::string& name) {
  std::string lines;
  const std::string logs = Section(output, "logs");
  for (size_t p = 0; p < logs.size();) {
    size_t e = logs.find('\n', p);
    if (e == std::string::npos) e = logs.size();
    const std::string line = logs.substr(p, e - p);
    if (line.rfind(name + ": ", 0) == 0) lines += line + "\n";
    p = e + 1;
  }
  return lines;
}

TEST(HostDiscovery, AnswersFromTwoAddressesAreRefusedAndAPinnedAddressReachesTheHost) {
  const std::string work = hosttest::MakeTempDir();
  const std::string hostDir = work + "/hostseed", strangerDir = work + "/strangerseed";
  mkdir(hostDir.c_str(), 0700);
  mkdir(strangerDir.c_str(), 0755);
  const std::string hostSeed = SeedIn(hostDir, "tarn-secret");
  const std::string strangerSeed = SeedIn(strangerDir, "stranger-secret");
  const int64_t other = OtherUser();
  std::vector<std::string> argv{"/usr/bin/unshare", "-nm"};
  if (geteuid() != 0) argv.push_back("-r");
  for (const std::string& a : {std::string("/bin/sh"), std::string(KZ_TEST_SOURCE_DIR) + "/host_discovery.sh",
                               std::string(KZ_BIN_DIR), work, hostSeed, strangerSeed,
                               other >= 0 ? std::to_string(other) : std::string()})
    argv.push_back(a);
  const RunResult r = hosttest::RunProgram(argv, {}, 120000);
  if (r.exitCode != 0 && r.output.find("== wanted by broadcast") == std::string::npos)
    GTEST_SKIP() << "no private network namespaces here (unshare -nm, ip netns, a bridge): " << r.output;
  ASSERT_FALSE(r.timedOut) << r.output;
  ASSERT_EQ(r.exitCode, 0) << r.output;

  // Without a pin, a wanted name and a preferred one alike: neither answer is
  // taken, and the line says what to set.
  for (const char* name : {"wanted by broadcast", "preferred by broadcast"}) {
    const std::string s = Section(r.output, name);
    SCOPED_TRACE(name);
    EXPECT_NE(s.find("Brakken! server Tarnhaven answered from more than one address ("), std::string::npos) << s;
    EXPECT_NE(s.find("10.77.0.2"), std::string::npos) << s;
    EXPECT_NE(s.find("10.77.0.3"), std::string::npos) << s;
    EXPECT_NE(s.find("Pin the host's address: BrakkenServerIP"), std::string::npos) << s;
    EXPECT_EQ(s.find("accepted"), std::string::npos) << s;
    EXPECT_NE(s.find("rc=1"), std::string::npos) << s;
  }
  // A pinned address reaches the host; so does a search once the host
  // answers alone.
  for (const char* name : {"preferred with its address", "pinned", "host alone"}) {
    const std::string s = Section(r.output, name);
    SCOPED_TRACE(name);
    EXPECT_NE(s.find("system login accepted by Tarnhaven"), std::string::npos) << s;
    EXPECT_NE(s.find("rc=0"), std::string::npos) << s;
  }
  // The stranger never saw a login.
  const std::string stranger = LogOf(r.output, "stranger");
  EXPECT_NE(stranger.find("listening"), std::string::npos) << r.output;
  EXPECT_EQ(stranger.find("login"), std::string::npos) << stranger;

  if (other < 0) {
    std::printf("another user's server on this machine left out: the test does not run as root\n");
    return;
  }
  // Another user's server on an address of this machine that is not loopback.
  const std::string s = Section(r.output, "another user's");
  EXPECT_NE(s.find("Brakken! server on computer Neighbour runs on this machine as Unix user " + std::to_string(other) +
                   ", not as this user (" + std::to_string(geteuid()) + ") or root: refused."),
            std::string::npos)
      << r.output;
  EXPECT_NE(s.find("rc=1"), std::string::npos) << s;
  const std::string neighbour = LogOf(r.output, "client");
  EXPECT_NE(neighbour.find("listening"), std::string::npos) << r.output;
  EXPECT_EQ(neighbour.find("login"), std::string::npos) << neighbour;
}

// On loopback: another user's server holding a host's ports is refused before
// anything of a login reaches it; this user's own is accepted.
TEST(HostDiscovery, LoopbackServerOfAnotherUnixUserIsRefusedAndOurOwnAccepted) {
  const int64_t other = OtherUser();
  if (other < 0) GTEST_SKIP() << "a server of another Unix user needs a test run as root";
  const std::string work = hosttest::MakeTempDir();
  ASSERT_EQ(chmod(work.c_str(), 0711), 0);  // the other user reaches its own folder inside
  struct Case {
    const char* name;
    bool asOther;
  };
  for (const Case& c : {Case{"neighbour", true}, Case{"own", false}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = work + "/" + c.name;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string seed = SeedIn(dir, "tarn-secret");
    if (c.asOther) {
      const std::vector<std::string> files = {dir, seed, dir + "/secret.txt"};
      for (const std::string& f : files) ASSERT_EQ(chown(f.c_str(), uid_t(other), gid_t(-1)), 0) << f;
    }
    std::vector<std::string> argv;
    if (c.asOther)
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(other), "--regid=" + std::to_string(other),
              "--clear-groups"};
    for (const std::string& a : {Bin("qoserver"), std::string("--data"), dir + "/data", std::string("--seed"), seed,
                                 std::string("--port"), std::string("0"), std::string("--discovery-port"),
                                 std::string("0"), std::string("--name"), std::string(c.name),
                                 std::string("--local-endpoint"), std::string("")})
      argv.push_back(a);
    std::unique_ptr<hosttest::Child> server;
    hosttest::ServerPorts ports;
    std::string why;
    ASSERT_TRUE(hosttest::StartServerProgram(argv, &server, &ports, &why)) << why;
    const std::string reg = dir + "/reg";
    ASSERT_EQ(mkdir(reg.c_str(), 0700), 0);
    hosttest::WriteFile(reg + "/HKEY_CURRENT_USER.reg",
                        "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\QDL\\Brakken]\n\"UpdWaitSecs\"=\"1\"\n"
                        "\"SystemPassword\"=\"tarn-secret\"\n");
    const std::map<std::string, std::string> env = {{"BrakkenServer", c.name},
                                                    {"BrakkenServerIP", "127.0.0.1"},
                                                    {"KZ_DISCOVERY_PORT", ports.discovery},
                                                    {"KZ_REGISTRY_DIR", reg},
                                                    {"KZ_RPC_DIR", dir + "/rpc"}};
    const RunResult r = hosttest::RunProgram({Bin("qohost"), "login"}, env);
    if (c.asOther) {
      EXPECT_EQ(r.exitCode, 1) << r.output;
      EXPECT_NE(r.output.find("Brakken! server on computer neighbour runs on this machine as Unix user " +
                              std::to_string(other) + ", not as this user (0) or root: refused."),
                std::string::npos)
          << r.output;
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.output;
      EXPECT_NE(r.output.find("system login accepted by own"), std::string::npos) << r.output;
    }
    server->Term();
    const RunResult end = server->Finish(10000);
    if (c.asOther) {
      EXPECT_EQ(end.output.find("login"), std::string::npos) << end.output;
    }
  }
}

// The suite's programs started one after another, as a scheduler or a script
// starts them: 100 lookups of a host pinned to loopback by separate
// processes, faster than the limit the host keeps against floods from the
// network, each find the host.
TEST(HostDiscovery, QuickLookupsOfAPinnedLocalHostByManyProcessesAllFindIt) {
  const std::string dir = hosttest::MakeTempDir();
  const std::string seed = SeedIn(dir, "tarn-secret");
  std::unique_ptr<hosttest::Child> server;
  hosttest::ServerPorts ports;
  std::string why;
  ASSERT_TRUE(hosttest::StartServerProgram({Bin("qoserver"), "--data", dir + "/data", "--seed", seed, "--port", "0",
                                            "--discovery-port", "0", "--name", "quick", "--local-endpoint", ""},
                                           &server, &ports, &why))
      << why;
  const std::string reg = dir + "/reg";
  ASSERT_EQ(mkdir(reg.c_str(), 0700), 0);
  hosttest::WriteFile(reg + "/HKEY_CURRENT_USER.reg",
                      "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\QDL\\Brakken]\n\"UpdWaitSecs\"=\"2\"\n");
  const std::map<std::string, std::string> env = {{"BrakkenServer", "quick"},
                                                  {"BrakkenServerIP", "127.0.0.1"},
                                                  {"KZ_DISCOVERY_PORT", ports.discovery},
                                                  {"KZ_REGISTRY_DIR", reg},
                                                  {"KZ_RPC_DIR", dir + "/rpc"}};
  std::string failed;
  for (int i = 1; i <= 100; ++i) {
    const RunResult r = hosttest::RunProgram({Bin("qohost"), "ping"}, env);
    if (r.exitCode != 0) failed += "run " + std::to_string(i) + ": " + r.output + "\n";
  }
  EXPECT_EQ(failed, "");
  server->Term();
  server->Finish(10000);
}

}  // namespace

// PerformUserLogin end to end: acctdlgrun loads the library through the binding
// and logs users in on its context against a seeded qoserver; the refusals come
// from the host itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/xmplib.h"
#include "libs/acctdlgs/binding/acctdlglib.h"
#include "libs/acctdlgs/tests/acctenv.h"

using namespace accttest;

namespace {

class LoginE2e : public ::testing::Test {
 protected:
  void SetUp() override { SetPresets("", ""); }
  void Begin(const std::vector<std::string>& serverArgs = {}) { ASSERT_TRUE(host.Start(AcctSeed(), serverArgs)) << host.Why(); }
  HostEnv host;
};

TEST_F(LoginE2e, PresetsLogInWithoutADialogAndTheContextReturnsToTheSystem) {
  Begin();
  SetPresets("Jane Doe", "secret");
  hosttest::RunResult r = host.Run({"login"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Out(r.output, "result"), "1");
  EXPECT_EQ(Out(r.output, "name"), "JANE DOE");
  EXPECT_EQ(Out(r.output, "password-bytes"), "zero");
  EXPECT_EQ(Out(r.output, "name-record"), "2 Jane Doe");
  EXPECT_EQ(Out(r.output, "user-record"), "2 Jane Doe");
  EXPECT_EQ(Out(r.output, "rights"), "0 0 0");
  // The system login again: the host's flag is set, it names no user, no node.
  EXPECT_EQ(Out(r.output, "context-logged-in"), "1");
  EXPECT_EQ(Out(r.output, "context-user"), "-");
  EXPECT_EQ(Out(r.output, "context-node"), "0");
  EXPECT_EQ(Out(r.output, "library-loaded"), "0");
  EXPECT_EQ(host.Log(), "") << "no dialog, no message";

  SetPresets("Sys Op", "hello");
  r = host.Run({"login"});
  EXPECT_EQ(Out(r.output, "result"), "1") << r.output;
  EXPECT_EQ(Out(r.output, "rights"), "1 1 1");
  EXPECT_EQ(Out(r.output, "context-user"), "-");
}

TEST_F(LoginE2e, AKeptLoginHoldsALocalNode) {
  Begin();
  SetPresets("Jane Doe", "secret");
  hosttest::Child kept(host.RunArgv({"--keep", "--hold", "login"}), host.RunEnv({}));
  ASSERT_TRUE(kept.WaitFor("held\n", 60000)) << kept.Output();
  EXPECT_EQ(Out(kept.Output(), "context-user"), "Jane Doe");
  EXPECT_NE(Out(kept.Output(), "context-node"), "0");
  hosttest::RunResult nodes =
      hosttest::RunProgram({kBinDir + "/qohost", "nodes"}, host.Env(), 30000);
  EXPECT_EQ(nodes.exitCode, 0) << nodes.output;
  EXPECT_NE(nodes.output.find(": Jane Doe\n"), std::string::npos) << nodes.output;
  kept.Term();
  const hosttest::RunResult end = kept.Finish(30000);
  EXPECT_EQ(end.exitCode, 0) << end.output;
}

TEST_F(LoginE2e, TheSwitchesAndAPasswordTakenOutOfTheCommandLine) {
  Begin();
  // A second load of the library reads the switches again, and still finds the password.
  hosttest::Child child(host.RunArgv({"--hold", "--again", "login", "/USER", "Jane", "Doe", "/PWD", "secret"}),
                        host.RunEnv({}));
  ASSERT_TRUE(child.WaitFor("held\n", 60000)) << child.Output();
  std::ifstream f("/proc/" + std::to_string(child.Pid()) + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string cmdline = ss.str();
  EXPECT_NE(cmdline.find("/PWD"), std::string::npos);
  EXPECT_NE(cmdline.find(std::string("Doe\0/PWD\0******\0", 16)), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("secret"), std::string::npos) << "the password is no longer listed";
  EXPECT_EQ(Out(child.Output(), "result"), "1");
  EXPECT_EQ(Out(child.Output(), "name"), "JANE DOE");
  EXPECT_EQ(Out(child.Output(), "again-result"), "1");
  EXPECT_EQ(Out(child.Output(), "again-name"), "JANE DOE");
  child.Term();
  const hosttest::RunResult end = child.Finish(30000);
  EXPECT_EQ(end.exitCode, 0) << end.output;
}

// A stop signal runs its handler on whichever thread does not block it: one
// that lands on the host library's callback thread still ends the hold (the
// main thread once slept on for ever when it did).
TEST_F(LoginE2e, AStopTakenByAnotherThreadEndsTheHold) {
  Begin();
  SetPresets("Jane Doe", "secret");
  hosttest::Child child(host.RunArgv({"--hold", "login"}), host.RunEnv({}));
  ASSERT_TRUE(child.WaitFor("held\n", 60000)) << child.Output();
  pid_t other = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(child.Pid()) + "/task"))
    if (const pid_t tid = pid_t(std::stol(e.path().filename().string())); tid != child.Pid()) other = tid;
  ASSERT_NE(other, 0) << "acctdlgrun runs no thread beside its main one";
  ASSERT_EQ(syscall(SYS_tgkill, child.Pid(), other, SIGTERM), 0) << std::strerror(errno);
  const hosttest::RunResult end = child.Finish(30000);
  EXPECT_EQ(end.exitCode, 0) << end.output;
}

// The refusal of one login as the dialogs log shows it: the beep, then the box.
std::string Refusal(const std::string& text, const std::string& program = "acctdlgrun") {
  return "(beep)\n" + program + " | " + text + " | OK\n";
}

TEST_F(LoginE2e, UnknownNameAndWrongPassword) {
  Begin();
  SetPresets("Nobody", "x");
  hosttest::RunResult r = host.Run({"login"});
  EXPECT_EQ(Out(r.output, "result"), "0");
  EXPECT_EQ(Out(r.output, "binding-error"), "0") << "a refusal is no load error";
  EXPECT_EQ(Out(r.output, "context-node"), "0");
  EXPECT_EQ(Out(r.output, "password-bytes"), "zero");
  EXPECT_EQ(host.Log(), Refusal("Login User Name \"NOBODY\" Not found"));

  host.ClearLog();
  SetPresets("John Smith", "wrong");
  r = host.Run({"login"});
  EXPECT_EQ(Out(r.output, "result"), "0");
  EXPECT_EQ(Out(r.output, "context-node"), "0");
  EXPECT_EQ(host.Log(), Refusal("INCORRECT PASSWORD"));
}

TEST_F(LoginE2e, NoLocalNodeFree) {
  Begin();
  // Two other programs hold the host's two nodes.
  hosttest::Child a({kBinDir + "/qohost", "nodes", "--allocate", "0", "--hold", "120"}, host.Env());
  ASSERT_TRUE(a.WaitFor("node 1 on", 30000)) << a.Output();
  hosttest::Child b({kBinDir + "/qohost", "nodes", "--allocate", "0", "--hold", "120"}, host.Env());
  ASSERT_TRUE(b.WaitFor("node 2 on", 30000)) << b.Output();
  SetPresets("Jane Doe", "secret");
  const hosttest::RunResult r = host.Run({"login"});
  EXPECT_EQ(Out(r.output, "result"), "0") << r.output;
  EXPECT_EQ(Out(r.output, "context-node"), "0");
  EXPECT_EQ(host.Log(), Refusal("No local nodes available for local login!"));
  a.Kill();
  b.Kill();
}

// Node 1 is the line a front-end mailer answers, node 2 is held by another
// user's kept login (as KZTOOLS' Editor keeps it). The dialogs' login runs on
// the program's system context, whose "any node" may take the line: an
// ordinary user is refused as when no node is free, and the line then takes
// its node; the sysop keeps the node it got. Each login is kept, as the
// Editor keeps it.
TEST_F(LoginE2e, AnOrdinaryUserNeverHoldsTheMailersLine) {
  std::string seed = AcctSeed();
  const std::string nodes = R"("nodes": [1, 2])";
  ASSERT_NE(seed.find(nodes), std::string::npos);
  seed.replace(seed.find(nodes), nodes.size(), R"("nodes": [{"number": 1, "flags": 32}, 2])");
  ASSERT_TRUE(host.Start(seed)) << host.Why();
  hosttest::Child jane(host.RunArgv({"--keep", "--hold", "login", "/USER", "Jane", "Doe", "/PWD", "secret"}),
                       host.RunEnv({}));
  ASSERT_TRUE(jane.WaitFor("held\n", 60000)) << jane.Output();
  ASSERT_EQ(Out(jane.Output(), "context-node"), "2") << jane.Output();

  struct Case {
    const char* who;
    std::vector<std::string> login;
    const char* result;
    const char* node;
    std::string dialogs;
  };
  const Case cases[] = {
      {"an ordinary user", {"/USER", "John", "Smith", "/PWD", "smith"}, "0", "0",
       Refusal("No local nodes available for local login!")},
      {"the sysop", {"/USER", "Sys", "Op", "/PWD", "hello"}, "1", "1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    host.ClearLog();
    std::vector<std::string> args{"--keep", "--hold", "login"};
    args.insert(args.end(), c.login.begin(), c.login.end());
    hosttest::Child kept(host.RunArgv(args), host.RunEnv({}));
    ASSERT_TRUE(kept.WaitFor("held\n", 60000)) << kept.Output();
    EXPECT_EQ(Out(kept.Output(), "result"), c.result) << kept.Output();
    EXPECT_EQ(Out(kept.Output(), "context-node"), c.node) << kept.Output();
    EXPECT_EQ(host.Log(), c.dialogs);
    // The line's own request by number, while the login is kept.
    const hosttest::RunResult line =
        hosttest::RunProgram({kBinDir + "/qohost", "nodes", "--allocate", "1"}, host.Env(), 30000);
    if (std::string(c.node) == "1") {
      EXPECT_NE(line.exitCode, 0) << line.output;
      EXPECT_NE(line.output.find("0x20000016"), std::string::npos) << line.output;
    } else {
      EXPECT_EQ(line.exitCode, 0) << line.output;
      EXPECT_NE(line.output.find("node 1 on"), std::string::npos) << line.output;
    }
    kept.Term();
    const hosttest::RunResult end = kept.Finish(30000);
    EXPECT_EQ(end.exitCode, std::string(c.result) == "1" ? 0 : 1) << end.output;
  }
  jane.Term();
  EXPECT_EQ(jane.Finish(30000).exitCode, 0);
}

TEST_F(LoginE2e, AUserWhoMayNotBeLoggedInTwice) {
  Begin();
  host.Connect();
  TUserNameRec jane{};
  ASSERT_EQ(LookupName("Jane Doe", &jane), 1);
  ASSERT_EQ(LogoutUser(), 0);  // the system login: nobody to log out
  ASSERT_EQ(LoginUser(jane.UserId, "secret", nullptr), 1) << std::hex << plat::GetLastError();
  SetPresets("Jane Doe", "secret");
  const hosttest::RunResult r = host.Run({"login"});
  EXPECT_EQ(Out(r.output, "result"), "0") << r.output;
  EXPECT_EQ(Out(r.output, "context-node"), "0");
  EXPECT_EQ(host.Log(), Refusal("USER \"JANE DOE\" ALREADY LOGGED"));
}

TEST_F(LoginE2e, RepeatedWrongPasswordsLockTheAccount) {
  Begin({"--lockout", "3,300"});
  SetPresets("John Smith", "wrong");
  for (int i = 0; i < 3; ++i) {
    const hosttest::RunResult r = host.Run({"login"});
    EXPECT_EQ(Out(r.output, "result"), "0") << r.output;
  }
  host.ClearLog();
  SetPresets("John Smith", "smith");  // even the right password now
  const hosttest::RunResult r = host.Run({"login"});
  EXPECT_EQ(Out(r.output, "result"), "0") << r.output;
  EXPECT_EQ(Out(r.output, "context-node"), "0");
  EXPECT_EQ(host.Log(), Refusal("ACCOUNT LOCKED OUT.\\r\\rCAN NOT LOGIN AS THIS USER: \"JOHN SMITH\""));
}

TEST_F(LoginE2e, RepeatedFailuresInOneProgramNeverUseUpTheNodes) {
  Begin({"--lockout", "100,300"});
  TestApp();
  SetLibraryDir(kLibDir);
  setenv("KZ_TEST_DIALOGS", host.DialogLog().c_str(), 1);
  host.Connect();
  SetPresets("Jane Doe", "wrong");
  // The host has two nodes: a third failure would find none if they were kept.
  for (int i = 0; i < 3; ++i) {
    TLoginData login{};
    EXPECT_FALSE(CallPerformUserLogin("", login, true));
    EXPECT_EQ(GetAcctDlgsError(), 0);
    plat::SetLastError(0);
    EXPECT_EQ(GetNode(), 0);
  }
  EXPECT_EQ(host.Log(), std::string(Refusal("INCORRECT PASSWORD", "gui_tests")) + Refusal("INCORRECT PASSWORD", "gui_tests") +
                            Refusal("INCORRECT PASSWORD", "gui_tests"));
  SetPresets("Jane Doe", "secret");
  TLoginData login{};
  EXPECT_TRUE(CallPerformUserLogin("", login, true));
  EXPECT_GT(GetNode(), 0);
  unsetenv("KZ_TEST_DIALOGS");
  SetLibraryDir("");
}

TEST_F(LoginE2e, WithoutADisplayCompletePresetsStillLogIn) {
  Begin();
  SetPresets("Jane Doe", "secret");
  hosttest::RunResult r = host.Run({"--no-gui", "login"});
  EXPECT_EQ(Out(r.output, "result"), "1") << r.output;
  SetPresets("Jane Doe", "");
  r = host.Run({"--no-gui", "login"});
  EXPECT_EQ(Out(r.output, "result"), "0") << r.output;
  EXPECT_NE(r.output.find("there is no display to ask"), std::string::npos) << r.output;
  r = host.Run({"--no-gui", "viewer"});
  EXPECT_EQ(Out(r.output, "result"), "0") << r.output;
}

}  // namespace

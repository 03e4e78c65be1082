// The host's resident program stand-ins against qoserver run from a host
// directory, seen through the connection check.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hostclient/qosrv.h"
#include "platform/lasterror.h"
#include "platform/names.h"
#include "startup/kzstarthost.h"
#include "startup/qoentry.h"
#include "startup/tests/hostdir.h"

namespace {

// Polls the connection check until it gives WANT (the server lists a
// connection once its context exists, and drops it once it is deleted).
bool ConnectedBecomes(const std::string& name, bool want) {
  for (int i = 0; i < 200; ++i) {
    if (qoentry::IsProgramConnected(name) == want) return true;
    usleep(50000);
  }
  return false;
}

}  // namespace

TEST(HostPrograms, HelpAndArguments) {
  for (const char* prog : {"qoonline", "qomail", "qouucp", "qosmtp"}) {
    hosttest::RunResult help = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/" + prog, "--help"}, {}, 10000);
    EXPECT_EQ(help.exitCode, 0) << prog;
    EXPECT_NE(help.output.find(std::string("Usage: ") + prog), std::string::npos) << help.output;
    hosttest::RunResult bad = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/" + prog, "/BOGUS"}, {}, 10000);
    EXPECT_EQ(bad.exitCode, 2) << prog;
    EXPECT_NE(bad.output.find("unknown argument /BOGUS"), std::string::npos) << bad.output;
  }
}

TEST(HostPrograms, OnlineProgramIsConnectedUntilSigterm) {
  startuptest::HostDir host;
  ASSERT_TRUE(host.Start()) << host.Why();
  // Started without --data from the host directory, the server keeps its data there.
  struct stat st;
  EXPECT_EQ(stat((host.Path() + "/host.db").c_str(), &st), 0);

  auto online = host.StartProgram("qoonline");
  auto smtp = host.StartProgram("qosmtp");
  ASSERT_TRUE(online->WaitFor("running until SIGTERM", 20000)) << online->Output();
  ASSERT_TRUE(smtp->WaitFor("running until SIGTERM", 20000)) << smtp->Output();

  ASSERT_EQ(QosrvConnectBinding(nullptr, host.Binding().c_str()), 1) << std::hex << plat::GetLastError();
  ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
  ASSERT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();

  const std::string here = "\\\\" + plat::ComputerName() + "\\";
  EXPECT_TRUE(ConnectedBecomes(here + "QOONLINE.EXE", true));
  EXPECT_TRUE(qoentry::IsProgramConnected("QOSMTP.EXE"));
  EXPECT_FALSE(qoentry::IsProgramConnected("\\\\NOSUCHSTATION\\QOONLINE.EXE"));
  EXPECT_FALSE(qoentry::IsProgramConnected(here + "QOMAIL.EXE"));

  online->Term();
  hosttest::RunResult r = online->Finish(20000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("qoonline: stopping"), std::string::npos) << r.output;
  EXPECT_TRUE(ConnectedBecomes(here + "QOONLINE.EXE", false));
  EXPECT_TRUE(qoentry::IsProgramConnected(here + "QOSMTP.EXE"));

  BrakkenServerDeleteContext();
  QosrvDisconnect();
}

// A host program outlives nothing of its server: stopped or killed, the
// server takes its programs with it, so that none is left to stand for the
// online program of the next server (which KZSTART would wait on for ever).
TEST(HostPrograms, EndWhenTheirServerIsGone) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "server killed" : "server stopped");
    startuptest::HostDir host;
    ASSERT_TRUE(host.Start()) << host.Why();
    auto online = host.StartProgram("qoonline");
    auto mail = host.StartProgram("qomail");
    ASSERT_TRUE(online->WaitFor("running until SIGTERM", 60000)) << online->Output();
    ASSERT_TRUE(mail->WaitFor("running until SIGTERM", 60000)) << mail->Output();
    if (crash)
      host.Kill();
    else
      host.Stop();
    for (auto* program : {online.get(), mail.get()}) {
      hosttest::RunResult r = program->Finish(60000);
      EXPECT_EQ(r.exitCode, 1) << r.output;
      EXPECT_NE(r.output.find(": the host server is gone; ending"), std::string::npos) << r.output;
    }
  }
}

TEST(HostPrograms, NoLoginWithoutTheSystemSecret) {
  startuptest::HostDir host;
  ASSERT_TRUE(host.Start()) << host.Why();
  hosttest::SetRegistryText("SystemPassword", "wrong-secret");
  auto mail = host.StartProgram("qomail");
  hosttest::RunResult r = mail->Finish(30000);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("qomail: the system login failed: host status"), std::string::npos) << r.output;
}

// A run of KZSTART's window that stopped early keeps its login; the next run
// (after the operator's questions, or Edit Startup) logs in anew instead of
// failing on the context it still holds.
TEST(StartupHostLibrary, ARunAfterOneThatStoppedEarlyLogsInAnew) {
  startuptest::HostDir host;
  ASSERT_TRUE(host.Start()) << host.Why();
  std::map<std::string, std::string> saved;
  for (const auto& [name, value] : host.Env()) {
    if (const char* v = getenv(name.c_str())) saved[name] = v;
    setenv(name.c_str(), value.c_str(), 1);
  }
  TStartupHostLibrary lib;
  uint32_t error = 0;
  EXPECT_TRUE(lib.Login(error)) << std::hex << error;
  const void* first = GetBrakkenThreadContext();
  EXPECT_NE(first, nullptr);
  EXPECT_TRUE(lib.Login(error)) << "a second run: " << std::hex << error;
  EXPECT_NE(GetBrakkenThreadContext(), nullptr);
  lib.Logout();
  EXPECT_EQ(GetBrakkenThreadContext(), nullptr);
  // A refusal comes back with the host's status, which the run reads to stop
  // trying (each further try would count towards a lockout).
  hosttest::SetRegistryText("SystemPassword", "wrong-secret");
  EXPECT_FALSE(lib.Login(error));
  EXPECT_EQ(error, 0x20000005u);
  QosrvDisconnect();
  for (const auto& [name, value] : host.Env()) {
    if (saved.count(name))
      setenv(name.c_str(), saved[name].c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

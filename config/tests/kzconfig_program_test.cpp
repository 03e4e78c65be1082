// The kzconfig program itself, offscreen with the test seams, in a kzinit
// installation against qoserver: its start and host log line, one copy only,
// the end of the session by SIGTERM (which writes nothing not saved), and a
// start without a host.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "common/cfglib.h"
#include "tests/support/kztest.h"
#include "tests/support/mailenv.h"

namespace fs = std::filesystem;
using hosttest::RunResult;

namespace {

class KzConfigProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    mailenv::SharedRuntimeDir();
    shots = scratch / "shots";
    fs::create_directories(shots);
  }
  void TearDown() override {
    if (config) {
      config->Kill();
      config->Finish(10000);
    }
  }
  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& host) {
    auto env = host;
    for (const auto& [k, v] : seams) env[k] = v;
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["KZ_TEST_DIALOGS"] = scratch / "dialogs.txt";
    env["KZ_TEST_SHOTS"] = shots;
    env["XDG_RUNTIME_DIR"] = mailenv::SharedRuntimeDir();
    return env;
  }
  std::vector<std::string> Argv(const std::string& root) {
    return {"/usr/bin/env", "-C", root, std::string(KZ_BIN_DIR) + "/kzconfig"};
  }
  std::string HostLog() { return kztest::ReadFile(inst.Root() + "/../data/logs/BRAKKEN.LOG"); }
  std::string Dialogs() { return kztest::ReadFile(scratch / "dialogs.txt"); }
  // Polls for a condition for tens of seconds at most.
  static bool WaitFor(const std::function<bool()>& done, int ms = 30000) {
    for (int waited = 0; waited < ms; waited += 50) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
  void StartFirst() {
    ASSERT_TRUE(inst.Start()) << inst.Why();
    config = std::make_unique<hosttest::Child>(Argv(inst.Root()), Env(inst.Env()));
    ASSERT_TRUE(config->Started());
    ASSERT_TRUE(WaitFor([this] { return fs::exists(shots + "/kzconfig_ready.png"); })) << config->Output();
  }

  // What a save writes, by name with its bytes: every file of the installation,
  // the host's KZDATA folder (KZ.INI) and the registry (the host's home path).
  std::map<std::string, std::string> SavedFiles() {
    std::map<std::string, std::string> out;
    const auto take = [&](const fs::path& top, bool kzdataOnly) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(top, ec)) {
        const std::string path = e.path().string();
        if (e.is_regular_file() && (!kzdataOnly || path.find("/KZDATA/") != std::string::npos))
          out[path] = kztest::ReadFile(path);
      }
    };
    take(inst.Root(), false);
    take(fs::path(inst.Root()).parent_path(), true);
    if (const char* reg = std::getenv("KZ_REGISTRY_DIR")) take(reg, false);
    return out;
  }

  mailenv::Installation inst;
  std::map<std::string, std::string> seams;  // more test seams for the program
  kztest::TempDir scratch{"kzconfig"};
  std::string shots;
  std::unique_ptr<hosttest::Child> config;
};

TEST_F(KzConfigProgram, OneCopyLogsInAndEndsTheSessionOnSigterm) {
  StartFirst();
  EXPECT_NE(HostLog().find("KZConfig Startup"), std::string::npos) << HostLog();

  // A second copy brings the first forward and ends at once.
  RunResult second = hosttest::RunProgram(Argv(inst.Root()), Env(inst.Env()), 30000);
  EXPECT_EQ(second.exitCode, 0) << second.output;
  size_t logins = 0;
  for (size_t at = 0; (at = HostLog().find("KZConfig Startup", at)) != std::string::npos; ++at) ++logins;
  EXPECT_EQ(logins, 1u);

  // SIGTERM: no setup warning (kzinit's record has no netmail conference),
  // nothing written of an unchanged configuration, the host logged out.
  const std::string stdFile = inst.Sys() + "/KZCFG.STD";
  TKZConfig cfg{};
  ASSERT_TRUE(ReadConfigRec(stdFile, cfg));
  ASSERT_EQ(cfg.NetmailConference, -1);
  const std::string before = kztest::ReadFile(stdFile);
  const auto stamp = fs::last_write_time(stdFile);
  config->Term();
  RunResult r = config->Finish(30000);
  config.reset();
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(kztest::ReadFile(stdFile), before);
  EXPECT_EQ(fs::last_write_time(stdFile), stamp);
  EXPECT_EQ(r.output.find("session ended"), std::string::npos) << r.output;
  EXPECT_EQ(Dialogs().find("Netmail Conference"), std::string::npos) << Dialogs();
  EXPECT_NE(HostLog().find("KZCONFIG END SESSION SHUTDOWN"), std::string::npos) << HostLog();
  EXPECT_EQ(HostLog().find("KZConfig ShutDown"), std::string::npos);
  EXPECT_TRUE(fs::exists(shots + "/kzconfig_closed.png"));
}

// A setting changed in "General Setup" and left unsaved, then SIGTERM or
// SIGHUP: the signal makes no file of the installation, of the host's KZDATA
// or of the registry change, and standard error says what was not written.
TEST_F(KzConfigProgram, ASignalWritesNothingTheOperatorDidNotSave) {
  ASSERT_TRUE(inst.Start()) << inst.Why();
  seams = {{"KZ_TEST_CLICKS", "General Options..."}, {"KZ_TEST_FIELDS", "eAutoDropTime=77"}, {"KZ_TEST_ANSWERS", "OK"}};
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGHUP");
    fs::remove(scratch / "dialogs.txt");
    fs::remove(shots + "/kzconfig_ready.png");
    config = std::make_unique<hosttest::Child>(Argv(inst.Root()), Env(inst.Env()));
    ASSERT_TRUE(config->Started());
    // The dialog was answered with OK: the record in memory holds the change.
    ASSERT_TRUE(WaitFor([this] { return Dialogs().find("General Setup |") != std::string::npos; }))
        << config->Output() << Dialogs();
    const auto before = SavedFiles();
    ASSERT_EQ(::kill(config->Pid(), sig), 0);
    RunResult r = config->Finish(30000);
    config.reset();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("kzconfig: session ended: the changes to " + inst.Sys() + "/KZCFG.STD were not saved"),
              std::string::npos)
        << r.output;
    const auto after = SavedFiles();
    std::string changed;
    for (const auto& [name, bytes] : after)
      if (!before.count(name) || before.at(name) != bytes) changed += name + "\n";
    for (const auto& [name, bytes] : before)
      if (!after.count(name)) changed += name + " (gone)\n";
    EXPECT_EQ(changed, "");
  }
  EXPECT_NE(HostLog().find("KZCONFIG END SESSION SHUTDOWN"), std::string::npos) << HostLog();
}

// A system directory that cannot be made ends the start with a box the
// operator sees at the desktop, not only a line on standard error.
TEST_F(KzConfigProgram, ASystemDirectoryThatCannotBeMadeIsShownInABox) {
  ASSERT_TRUE(inst.Start()) << inst.Why();
  kztest::TempDir root("kzconfignosys");
  kztest::WriteFile(root.path() + "/SYSTEM", "a file where the system directory belongs\n");
  RunResult r = hosttest::RunProgram(Argv(root.path()), Env(inst.Env()), 60000);
  EXPECT_NE(r.exitCode, 0) << r.output;
  const std::string seen = Dialogs();
  const std::string system = fs::canonical(root.path()).string() + "/SYSTEM/";
  EXPECT_NE(seen.find("KZ System Directory | Error Creating Directory: \"" + system + "\" | OK"), std::string::npos)
      << seen << r.output;
}

TEST_F(KzConfigProgram, WithoutAHostItShowsTheLoginFailureAndEndsNonZero) {
  hosttest::UseStandardDiscovery();
  kztest::TempDir root("kzconfignohost");
  fs::create_directories(root.path() + "/SYSTEM");
  RunResult r = hosttest::RunProgram(
      Argv(root.path()),
      Env({{"BrakkenServer", "nohost"}, {"BrakkenServerIP", "127.0.0.1"}, {"KZ_DISCOVERY_PORT", "9"}}), 60000);
  EXPECT_NE(r.exitCode, 0) << r.output;
  const std::string seen = Dialogs();
  EXPECT_NE(seen.find("Brakkn! Server Login Failure."), std::string::npos) << seen;
  EXPECT_TRUE(std::regex_search(seen, std::regex(R"(Server Error \( *[0-9A-F]{1,8}\) \S)"))) << seen;
  const size_t at = seen.find("Server Error (");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(seen.find(')', at) - (at + 14), 8u);  // the code right-aligned in 8 places
  EXPECT_NE(seen.find("Check to see if QOSERVER is loaded"), std::string::npos) << seen;
}

}  // namespace

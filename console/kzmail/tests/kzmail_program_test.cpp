// kzmail as operators run it: usage, the start-up failures with their exit
// codes, and a run against a seeded host that runs no command.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "console/kzmail/mailrun.h"
#include "tests/support/mailenv.h"
#include "tests/support/kztest.h"

using hosttest::RunResult;
namespace fs = std::filesystem;

namespace {

// Common parent of the directories usage, noconfig and nohost; each test has its own, so a log or
// configuration left by one cannot affect another.
const std::string& kWork = mailenv::WorkRoot();

// Settings under which no host answers, so a run that gets as far as the login fails there.
std::map<std::string, std::string> NoHostEnv() {
  return {{"BrakkenServer", "nobody-here"}, {"BrakkenServerIP", "127.0.0.1"}, {"KZ_DISCOVERY_PORT", "9"}};
}

// Runs kzmail through env -C, which changes to DIR first, because the program looks for SYSTEM/
// and writes KZMAIL.LOG below its current directory.
RunResult MailIn(const std::string& dir, std::vector<std::string> args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{"/usr/bin/env", "-C", dir, std::string(KZ_BIN_DIR) + "/kzmail"};
  argv.insert(argv.end(), args.begin(), args.end());
  return hosttest::RunProgram(argv, env, 60000);
}

TEST(KzMailProgram, UsageForNoArgumentsAndHelpRequests) {
  const std::string dir = kWork + "/usage";
  fs::create_directories(dir);
  // The first case is an empty argument list: no arguments at all also ask for the usage.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"/?"}, {"/H"}, {"?"}, {"--help"}}) {
    RunResult r = MailIn(dir, args, NoHostEnv());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // rfind with position 0 can match only at the very start, so nothing may be printed ahead of
    // the usage text.
    EXPECT_EQ(r.output.rfind("KZMAIL [commands] [options]\nCommands:\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("  /PKTLOG             Export Detail Log information\n"), std::string::npos);
  }
  // A usage request ends before anything is logged.
  EXPECT_FALSE(fs::exists(dir + "/KZMAIL.LOG"));
}

TEST(KzMailProgram, NoConfigurationSaysWhereItLooked) {
  const std::string dir = kWork + "/noconfig";
  fs::create_directories(dir);
  RunResult r = MailIn(dir, {"TOSS"}, NoHostEnv());
  // This is kMailExitNoConfig. The configuration is looked for before the login, so the
  // unreachable host does not turn it into 2.
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("No Configuration File Found in " + dir + "/SYSTEM/"), std::string::npos) << r.output;
}

TEST(KzMailProgram, NoHostEndsWithItsOwnExitCode) {
  const std::string root = kWork + "/nohost";
  // kzinit creates the configuration first; without it the run would end with exit code 1 and
  // never try the login.
  RunResult init = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/kzinit", root}, NoHostEnv(), 60000);
  ASSERT_EQ(init.exitCode, 0) << init.output;
  RunResult r = MailIn(root, {"TOSS"}, NoHostEnv());
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_NE(r.output.find("! No host login"), std::string::npos) << r.output;
  // The reason has to reach the log as well as the console.
  EXPECT_NE(kztest::ReadFile(root + "/KZMAIL.LOG").find("! No host login"), std::string::npos);
}

TEST(KzMailProgram, LowerCaseSlashHIsNoHelpAndRunsNothing) {
  mailenv::Installation inst;
  ASSERT_TRUE(inst.Start()) << inst.Why();
  // Only upper-case /H asks for the usage. The lower-case form is not refused either, so the run
  // goes through start-up and ends with 0.
  RunResult r = inst.Mail({"/h"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.find("KZMAIL [commands]"), std::string::npos) << r.output;
  // Logged in, opened the databases, ran no command: nothing to log.
  EXPECT_FALSE(fs::exists(inst.Path("KZMAIL.LOG")));
  EXPECT_TRUE(fs::exists(inst.Sys() + "/KZMECHO.DAT"));
  EXPECT_TRUE(fs::exists(inst.Sys() + "/KZMLINK.DAT"));
}

}  // namespace

namespace {

TEST(KzMailHostContext, AThreadLeftWithoutAContextIsLoggedInAgain) {
  mailenv::Installation inst;
  ASSERT_TRUE(inst.Start()) << inst.Why();
  inst.Connect();
  ASSERT_NE(GetBrakkenThreadContext(), nullptr);
  // True here means that there was nothing to do.
  EXPECT_TRUE(EnsureHostContext());  // a context in place is kept
  // What a post that ends in "no context" leaves behind.
  ASSERT_EQ(BrakkenServerDeleteContext(), 1);
  // Makes sure the context is really gone; otherwise the next call could succeed just by finding
  // the old one.
  ASSERT_EQ(GetBrakkenThreadContext(), nullptr);
  ASSERT_TRUE(EnsureHostContext());
  ASSERT_NE(GetBrakkenThreadContext(), nullptr);
  TConfDesc desc{};
  // A context pointer alone does not show a working login, so a real host call is made with it. On
  // failure the message gives the last error in hexadecimal.
  EXPECT_EQ(GetConfDesc(2, &desc), 1) << std::hex << plat::GetLastError();
}

}  // namespace

namespace {

// The host is up, so the login succeeds and the run fails only at the databases, with
// kMailExitDatabase.
TEST(KzMailProgram, ADatabaseThatCannotOpenEndsTheRunWithItsExitCode) {
  mailenv::Installation inst;
  ASSERT_TRUE(inst.Start()) << inst.Why();
  // A node book that is no database file at all.
  kztest::WriteFile(inst.Sys() + "/KZNODE.DAT", std::string(300, '\x5a'));
  RunResult r = inst.Mail({"TOSS"});
  EXPECT_EQ(r.exitCode, 3) << r.output;
  // The message carries the full path, which tells the operator which file to look at.
  EXPECT_NE(r.output.find("! Error Opening Node Book DataBase: " + inst.Sys() + "/KZNODE.DAT"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("! IsamError ("), std::string::npos) << r.output;
  EXPECT_NE(kztest::ReadFile(inst.Path("KZMAIL.LOG")).find("! Error Opening Node Book DataBase"), std::string::npos);
  // No command ran.
  EXPECT_EQ(r.output.find("BEGIN MAIL ECHO TOSSER"), std::string::npos) << r.output;
}

}  // namespace

// The programs' command lines, run in a folder that is no installation: a
// switch a program does not take ends it with the exit code its help gives
// for a refused command line (a mistyped switch never runs the program as if
// it were absent), and no program leaves a SYSTEM folder where it was started.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/mailenv.h"

namespace {

namespace fs = std::filesystem;

struct TRun {
  std::vector<std::string> args;  // the program first
  int exit;
  std::string says;  // a piece of its output
};

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    mailenv::SharedRuntimeDir();  // registry, RPC and window folders of this test program
    dir_ = hosttest::MakeTempDir();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the table in the empty folder; nothing may be left in it but what
  // a case names in Leaves.
  void RunTable(const std::vector<TRun>& runs, const std::vector<std::string>& leaves = {}) {
    // No host answers: a program that got past its command line would say so.
    const std::map<std::string, std::string> env = {{"BrakkenServer", "nobody-here"},
                                                    {"BrakkenServerIP", "127.0.0.1"},
                                                    {"KZ_DISCOVERY_PORT", "9"},
                                                    {"QT_QPA_PLATFORM", "offscreen"}};
    for (const TRun& r : runs) {
      SCOPED_TRACE(::testing::PrintToString(r.args));
      std::vector<std::string> argv{"/usr/bin/env", "-C", dir_, std::string(KZ_BIN_DIR) + "/" + r.args[0]};
      argv.insert(argv.end(), r.args.begin() + 1, r.args.end());
      const hosttest::RunResult got = hosttest::RunProgram(argv, env, 60000);
      EXPECT_EQ(got.exitCode, r.exit) << got.output;
      EXPECT_NE(got.output.find(r.says), std::string::npos) << got.output;
      for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string name = e.path().filename().string();
        EXPECT_NE(std::find(leaves.begin(), leaves.end(), name), leaves.end()) << "left " << name;
        if (name == "SYSTEM" || name == "-x") ADD_FAILURE() << "made " << name;
      }
    }
  }

  std::string dir_;
};

TEST_F(CommandLine, AnUnknownSwitchEndsEachProgramWithItsDocumentedCode) {
  RunTable({
      {{"kztic", "/BOGUS"}, 4, "! UNKNOWN SWITCH /BOGUS"},
      {{"kztic", "TICS", "/Q", "-qq"}, 4, "! UNKNOWN SWITCH -QQ"},
      {{"kzmail", "TOSS", "/NDD"}, 4, "! unknown switch /NDD"},
      {{"kzfix", "/BOGUS"}, 4, "unknown switch /BOGUS"},
      {{"kzsend", "1:2/3", "/BOGUS", "/S", "a", "/srv/file"}, 2, "! unknown switch /BOGUS"},
      {{"kzutils", "/BOGUS"}, 2, "! INCORRECT COMMAND"},
      {{"kzrepair", "/ALL", "/BOGUS"}, 4, "kzrepair: unknown switch /BOGUS"},
      {{"kznlist", "--compile", "--bogus"}, 2, "kznlist: unknown switch --bogus"},
      {{"kznlistw", "/AUTO", "/BOGUS"}, 2, "kznlistw: unknown switch /BOGUS"},
      // Refused before any program is asked to stop.
      {{"kzcmd", "/STOPALL", "/BOGUS"}, 2, "kzcmd: unknown switch /BOGUS"},
      {{"fatshow", "/PACK", "/BOGUS"}, 2, "! unknown switch /BOGUS"},
      {{"outshow", "/PACK", "/BOGUS"}, 2, "! unknown switch /BOGUS"},
      {{"pollshow", "/ADD", "1:2/3", "/T", "1", "/BOGUS"}, 2, "! unknown switch /BOGUS"},
      {{"netshow", "1:*", "/BOGUS"}, 1, "! unknown switch /BOGUS"},
      {{"kzmagic", "FILES", "/DEL", "/BOGUS"}, 2, "! unknown switch /BOGUS"},
      {{"kzinit", "-x"}, 2, "kzinit: unknown switch -x"},
      {{"kzonline", "--headless", "/BOGUS"}, 1, "kzonline: unknown switch /BOGUS"},
      {{"kzonline", "/BOGUS"}, 1, "kzonline: unknown switch /BOGUS"},
      {{"kzecho", "/BOGUS"}, 1, "kzecho: unknown switch /BOGUS"},
      {{"kzconfig", "/BOGUS"}, 1, "kzconfig: unknown switch /BOGUS"},
      {{"kzstart", "/BOGUS"}, 1, "kzstart: unknown switch /BOGUS"},
  });
}

TEST_F(CommandLine, NoProgramLeavesASystemFolderOutsideAnInstallation) {
  RunTable(
      {
          {{"kzfix"}, 1, "No System Directory"},
          // Without an installation its message goes to net/, which is not there either.
          {{"kzsend", "1:2/3", "/Y", "1:2/4", "/O", "Ada", "/S", "hello"}, 4, "! Non-KZ operations"},
          {{"kzutils", "REPORT", "MNET", "FIDO", "BYTAG"}, 3, "No System Directory"},
          {{"kzrepair", "/ALL"}, 3, "No System Directory"},
          {{"kztic", "TICS"}, 1, "No Configuration File Found"},
          {{"kzmail", "TOSS"}, 1, "No Configuration File Found"},
          {{"fatshow"}, 1, ""},
          {{"outshow"}, 1, ""},
          {{"pollshow"}, 1, ""},
          {{"netshow"}, 1, "No Configuration File Found"},
          {{"kzmagic", "FILES"}, 1, ""},
          {{"kznlist", "--compile"}, 1, ""},
      },
      // The logs some of them write where they run.
      {"KZUTILS.LOG", "KZNLIST.LOG"});
}

}  // namespace

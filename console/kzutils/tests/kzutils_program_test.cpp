// The kzutils program as the operator runs it, with ROOT (made by kzinit) as
// its current directory.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/kzfuncs.h"
#include "tests/support/kztest.h"

namespace {

// rc stays -1 when popen fails or the shell does not exit normally, so no expected exit code from
// 0 to 3 can match by accident.
struct ProgRun {
  int rc = -1;
  std::string out;
};

// env goes between the cd and the program path, so a NAME=value pair there holds for this one run.
// dir is quoted but args is not: the shell splits args into words, and a test that needs a literal
// star must quote it itself. Standard input is /dev/null, so a read meets end of file instead of
// blocking the test, and stderr is merged into out.
ProgRun Program(const std::string& dir, const std::string& args, const std::string& env = "") {
  const std::string cmd = "cd '" + dir + "' && " + env + " '" KZ_BIN_DIR "/kzutils' " + args + " </dev/null 2>&1";
  ProgRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 512> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // pclose returns a wait status, not the exit code: on Linux an exit with 2 arrives as 512, and
  // WEXITSTATUS turns it back into 2. The pipe is read to its end first, so the program can't
  // block on a full pipe.
  const int status = pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

class UtilsProgram : public ::testing::Test {
 protected:
  // kzinit must run first, since it makes the SYSTEM directory the network record is written to.
  // Its registry is pointed into the same temporary directory, so runs do not share one.
  void SetUp() override {
    root_ = dir_.path() + "/root";
    const std::string cmd = "KZ_REGISTRY_DIR='" + dir_.path() + "/reg' '" KZ_BIN_DIR "/kzinit' '" + root_ + "' >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    // The record is written byte for byte, so it is zeroed first. NaFile and NoFile stay empty,
    // which the "names no NA or NO file" case below depends on.
    TNetworkRec net{};
    net.Name = "FIDONET";
    net.Zone = 1;
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // test starts the program.
    std::ofstream(root_ + "/SYSTEM/KZMNET.DAT", std::ios::binary)
        .write(reinterpret_cast<const char*>(&net), sizeof net);
  }
  kztest::TempDir dir_;
  std::string root_;
};

TEST_F(UtilsProgram, CommandLineErrorsPrintTheirTextAndFail) {
  const std::pair<const char*, const char*> cases[] = {
      {"FOO", "! INCORRECT COMMAND"},
      {"IMPORT", "! NO NETWORK TYPE PROVIDED, FNET or MNET is required"},
      {"IMPORT MNET", "! NO NETWORK NAME PROVIDED"},
      {"REPORT MNET FIDONET", "! BYTAG or BYNODE required for REPORT command"},
      {"EXPORT MNET FIDONET X", "! NANO, AREASBBS or FILEFWD required for IMPORT or EXPORT command"},
      {"IMPORT MNET FIDONET AREASBBS none.bbs", "! IMPORT FILE MISSING"},
  };
  for (const auto& [args, text] : cases) {
    const ProgRun r = Program(root_, args);
    EXPECT_EQ(r.rc, 2) << args;
    // rfind with position 0 can match only at the start, so this checks that the banner and the
    // message are the first output, with nothing before them.
    EXPECT_EQ(r.out.rfind("KZUTILS v3.0pr\n\n" + std::string(text) + "\n\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit codes:"), std::string::npos) << "the shipped help text follows";
  }
  // No arguments is a request for help, not an error: the banner is followed directly by the help
  // text and the exit code is 0, against 2 for the cases above.
  const ProgRun none = Program(root_, "");
  EXPECT_EQ(none.rc, 0);
  EXPECT_EQ(none.out.rfind("KZUTILS v3.0pr\n\nKZUTILS COMMAND", 0), 0u) << none.out;
  EXPECT_EQ(Program(root_, "--help").rc, 0);
}

TEST_F(UtilsProgram, ImportAndExportFromRootWithItsLog) {
  // The first line is skipped as a title. The short nodes build on the one before: 4 becomes
  // 1:2/4, .1 becomes 1:2/4.1 and 5/6 becomes 1:5/6, which is the address looked for in the log.
  std::ofstream(root_ + "/a.bbs") << "title\nP TAG 1:2/3 4 .1 5/6\n";
  ProgRun r = Program(root_, "import mnet fidonet areasbbs a.bbs");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("$ KZUTILS v3.0pr\n+ Importing Network FIDONET  Zone: 1\n# Echo TAG Added\n"), std::string::npos)
      << r.out;
  // The star is quoted so that the shell passes it on instead of replacing it with the file names
  // in ROOT. With no file named, the output is NETNAME.bbs in the current directory.
  r = Program(root_, "export mnet '*' areasbbs");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(ReadFile(root_ + "/FIDONET.bbs"), "NETWORK: FIDONET\n;\nP      TAG                    1:2/3 4 .1 5/6\n");
  const std::string log = ReadFile(root_ + "/KZUTILS.LOG");
  EXPECT_NE(log.find(" + New Echo Link Created: 1:5/6"), std::string::npos) << log;
  EXPECT_NE(log.find(" + Exporting Network FIDONET  Zone: 1  Output: FIDONET.bbs"), std::string::npos) << log;

  r = Program(root_, "export mnet nonet areasbbs");
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("! Mail Network NONET not defined"), std::string::npos) << r.out;
  // An unknown node is an answer, not a failure: the exit code is 0, while the unknown network
  // just above gives 1.
  r = Program(root_, "report mnet fidonet bynode 1:9/9");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("Node Address \"1:9/9\" not found\n"), std::string::npos) << r.out;
}

// A command that finds nothing to work on says so and fails, instead of
// printing a report of nothing.
TEST_F(UtilsProgram, UpdateAndReportSayWhatTheyCannotDo) {
  const std::string netFile = root_ + "/SYSTEM/KZMNET.DAT";
  const std::pair<const char*, std::string> cases[] = {
      {"update mnet fidonet", "! Mail Network FIDONET names no NA or NO file: nothing to update\n"},
      {"update mnet fidonett", "! Mail Network FIDONETT not defined in " + netFile + "\n"},
      {"report mnet fidonett bytag", "! Mail Network FIDONETT not defined in " + netFile + "\n"},
      {"report mnet fidonett bynode 1:2/3", "! Mail Network FIDONETT not defined in " + netFile + "\n"},
      // kzinit makes KZFNET.DAT empty: no file network is defined in it.
      {"update fnet fidonet", "! File Network FIDONET not defined in " + root_ + "/SYSTEM/KZFNET.DAT\n"},
  };
  // Exit code 1 means the command line was well formed but the work could not be done, which keeps
  // it apart from 2 for a bad command line.
  for (const auto& [args, line] : cases) {
    const ProgRun r = Program(root_, args);
    EXPECT_EQ(r.rc, 1) << args << "\n" << r.out;
    EXPECT_NE(r.out.find(line), std::string::npos) << args << "\n" << r.out;
  }
  // The right name still reports.
  EXPECT_EQ(Program(root_, "report mnet fidonet bytag").rc, 0);
}

TEST_F(UtilsProgram, WithoutConfigurationItSaysSoAndFails) {
  // Removed after SetUp, so the rest of ROOT is intact and exit code 3 can come from the absent
  // configuration alone.
  std::remove((root_ + "/SYSTEM/KZCFG.STD").c_str());
  const ProgRun r = Program(root_, "report mnet fidonet bytag");
  EXPECT_EQ(r.rc, 3);
  EXPECT_NE(r.out.find("Missing KZCFG.STD configuration File. Run KZCONFIG"), std::string::npos) << r.out;
}

}  // namespace

// kzfreq on a fixture system: the response and the files for a request.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// Runs the built kzfreq as a child process on a temporary system directory and checks its exit
// code and printed text. SetUp writes the configuration, response template, nodelist and magic
// name that the tests rely on, and Run returns standard output and standard error merged in one
// string. An rc of -1 means no exit code was obtained.
struct RunResult {
  int rc = -1;
  std::string out;
};

class KzFreq : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() + "/";
    for (const char* d : {"SYSTEM", "WORK", "NL"}) fs::create_directories(root + d);
    TKZConfig cfg{};
    cfg.MainAddr = StrToFullAddr("2:240/1");
    cfg.SysopName.assign("Ola Sysop");
    cfg.SystemName.assign("Tarnhaven");
    cfg.WorkPath.assign(root + "WORK/");
    cfg.AllowFileRequests = 1;
    std::string why;
    ASSERT_TRUE(WriteConfigFile(root + "SYSTEM/KZCFG.STD", cfg, &why)) << why;
    kztest::WriteFile(root + "SYSTEM/FREQRESP.TPL", "Hello %rsysop\r\n%result\r\nBye\r\n");
    // These 12 bytes are the size the first test expects in the response line.
    kztest::WriteFile(root + "NL/NODELIST.130", "the nodelist");
    TMagicRec m{};
    m.MagicName.assign("NODELIST");
    m.FileSpec.assign(root + "NL/NODELIST.*");
    // The table is the record's raw bytes, so this file holds exactly one entry.
    kztest::WriteFile(root + "SYSTEM/KZMAGIC.DAT", std::string(reinterpret_cast<const char*>(&m), sizeof m));
  }

  RunResult Run(const std::vector<std::string>& args) {
    const std::string bin = std::string(KZ_BIN_DIR) + "/kzfreq";
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      ::close(out[1]);
      // The child starts in the fixture's root, where SYSTEM lies. Codes 126 and 127 keep a failed
      // start apart from kzfreq's own 0 to 2.
      if (::chdir(root.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv{const_cast<char*>(bin.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    RunResult r;
    char buf[4096];
    // Reads to the end before waiting, because a child blocked on a full pipe would never exit.
    // The end is seen only because the parent closed its own write end above.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    // A child ended by a signal has no exit code, so rc stays -1.
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.rc = WEXITSTATUS(status);
    return r;
  }

  kztest::TempDir dir{"kzfreqcli"};
  std::string root;
};

TEST_F(KzFreq, PrintsTheResponseAndTheFilesFound) {
  const RunResult r = Run({"--node", "2", "--from", "2:240/5", "NODELIST"});
  EXPECT_EQ(r.rc, 0) << r.out;
  // The template's CR LF ends come out as plain line feeds, since kzfreq prints each response line
  // with its own "\n".
  EXPECT_NE(r.out.find("Hello Test Sysop Name\nNODELIST               NODELIST.130 12\nBye\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("file: " + root + "NL/NODELIST.130\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(root + "WORK")) << "kzfreq left work files";
}

TEST_F(KzFreq, NothingFoundUsageAndHelp) {
  RunResult r = Run({"--node", "2", "NOTHERE"});
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("NOTHERE                File Requested Not Found"), std::string::npos) << r.out;
  // Without --node the node number stays -1, which is refused as a usage error.
  r = Run({"NODELIST"});
  EXPECT_EQ(r.rc, 2);
  r = Run({"--node", "x", "NODELIST"});
  EXPECT_EQ(r.rc, 2);
  EXPECT_NE(r.out.find("--node takes a host node number"), std::string::npos);
  r = Run({"--help"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("usage: kzfreq --node N"), std::string::npos);
}

}  // namespace

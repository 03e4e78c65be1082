// The answering session asks the caller-ID library about a detected mailer:
// session_runner answers on a pseudo-terminal whose other side this test
// holds, with a library built for the test (it refuses one number and notes
// every question in the system directory). The library binds once per
// process, so each case runs in its own session_runner.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/cfglib.h"
#include "hostserver/tests/hosttest.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The master side of a fresh pseudo-terminal; the slave's path in Slave.
int OpenPty(std::string& slave) {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname(fd) == nullptr) {
    ::close(fd);
    return -1;
  }
  slave = ::ptsname(fd);
  return fd;
}

void Drain(int fd) {
  pollfd p{fd, POLLIN, 0};
  char buf[512];
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0 && ::read(fd, buf, sizeof buf) > 0) {
  }
}

// Every case calls in as an EMSI mailer from a number; the session either
// refuses the call at detection or goes on into the EMSI handshake (the test
// then drops the line).
TEST(AnswerCallerId, TheLibraryDecidesForADetectedMailer) {
  kztest::TempDir dir("kzcallerid");
  const std::string root = dir / "kz", sys = root + "/SYSTEM/";
  hosttest::RunResult init = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/kzinit", root}, {}, 60000);
  ASSERT_EQ(init.exitCode, 0) << init.output;
  struct Case {
    const char* what;
    const char* callerId;
    bool checks;   // bit value 4 of the caller-ID checks
    bool library;  // the library is there
    bool refused;
  };
  const Case cases[] = {
      {"a refused number", "555-0666", true, true, true},
      {"another number", "555-0100", true, true, false},
      {"checks off", "555-0666", false, true, false},
      {"no library: nothing is refused", "555-0666", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TKZConfig cfg{};
    std::string why;
    ASSERT_TRUE(ReadConfigRec(sys + "KZCFG.STD", cfg, &why)) << why;
    cfg.EnableMailer = 1;  // answer mailers
    cfg.AllowHumans = 0;  // no human callers
    cfg.HandshakeMethods = 31;
    cfg.CallerIdChecks = static_cast<uint8_t>(c.checks ? (cfg.CallerIdChecks | 4) : (cfg.CallerIdChecks & ~4));
    ASSERT_TRUE(WriteConfigFile(sys + "KZCFG.STD", cfg, &why)) << why;
    fs::remove(sys + "CIDCHECK.TXT");

    std::string slave;
    const int master = OpenPty(slave);
    ASSERT_GE(master, 0);
    hosttest::Child runner({std::string(KZ_BIN_DIR) + "/session_runner", "--root", root, "--port", slave, "--answer",
                            "--caller-id", c.callerId, "--verbose"},
                           {{"KZ_LIB_DIR", c.library ? KZ_MAILER_CIDLIB_DIR : "/nonexistent"}});
    ASSERT_TRUE(runner.Started());
    // The caller's EMSI_INQ goes out until the session decided.
    int seen = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen < 0 && std::chrono::steady_clock::now() < end) {
      const std::string inq = "**EMSI_INQC816\r";
      ASSERT_EQ(::write(master, inq.data(), inq.size()), static_cast<ssize_t>(inq.size()));
      Drain(master);
      seen = runner.WaitForAny({"Verdict:", "EMSI Session"}, 300);
    }
    ::close(master);  // carrier gone
    const hosttest::RunResult r = runner.Finish(30000);
    ASSERT_GE(seen, 0) << r.output;
    const bool refused = r.output.find("Bad FTN CallerID Detected..Disconnecting") != std::string::npos;
    EXPECT_EQ(refused, c.refused) << r.output;
    EXPECT_EQ(r.output.find("EMSI Session") == std::string::npos, c.refused) << r.output;
    if (c.refused) {
      EXPECT_NE(r.output.find("Verdict: 0"), std::string::npos) << r.output;
    }
    // The library is asked with the caller kind of an EMSI mailer and the number.
    const std::string asked = ReadAll(sys + "CIDCHECK.TXT");
    EXPECT_EQ(asked, c.checks && c.library ? "5 " + std::string(c.callerId) + "\n" : "") << r.output;
  }
}

}  // namespace

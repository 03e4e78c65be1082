// kzutils UPDATE run as the operator runs it, against a host server in this
// process: the listings beside the NA file and the report posted by a poster
// that logs in itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/kzfuncs.h"
#include "common/qoapi.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"
#include "tests/support/kztest.h"

using namespace hosttest;

namespace {

// Set during static initialisation, so the call has run before a fixture builds its LocalServer.
const std::string kWork = MakeHostTestDir();
constexpr int64_t kT0 = 1767261600;  // 2026-01-01 10:00 UTC

struct ProgOut {
  int rc = -1;
  std::string out;
};

// The redirections are added at the end and so bind to the last command of a chain: in "cd ROOT &&
// kzutils" they apply to kzutils. The result keeps rc at -1 if popen fails or the shell does not
// exit normally.
ProgOut Shell(const std::string& cmd) {
  ProgOut r;
  FILE* p = popen((cmd + " </dev/null 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 512> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class UtilsUpdate : public ::testing::Test {
 protected:
  // The order matters: registry values and the seed file come before the server starts, its port
  // can be asked for only afterwards, and the variables must be set before the programs run.
  void SetUp() override {
    SetRegistryText("UpdWaitSecs", "1");
    SetRegistryText("SystemPassword", "tarn-secret");
    std::string seed = StandardSeed(s.dir, qopw::HashPassword14(std::string("oldpass")));
    // The last closing brace ends the seed's JSON object. The text goes in just before it and
    // opens with a comma, so the groups and conferences become further members of that object.
    seed.insert(seed.rfind('}'), R"(,
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 0, "name": "Echo Reports", "mail_type": 1, "group": 0}]
)");
    WriteFile(s.dir + "/seed.json", seed);
    ASSERT_EQ(s.Start(), "");
    // These change the environment of this process, and the programs started through popen inherit
    // it. That is how they learn the name, address and port of this server.
    setenv("BrakkenServer", s.opt.name.c_str(), 1);
    setenv("BrakkenServerIP", "127.0.0.1", 1);
    setenv("KZ_DISCOVERY_PORT", std::to_string(s.server->DiscoveryPort()).c_str(), 1);
    root = tmp.path() + "/root";
    const ProgOut init = Shell("'" KZ_BIN_DIR "/kzinit' '" + root + "'");
    ASSERT_EQ(init.rc, 0) << init.out;
    nano = root + "/NANO/";
    ASSERT_TRUE(std::filesystem::is_directory(nano));
    TNetworkRec net{};
    net.Name = "FIDONET";
    net.Zone = 2;
    // The lists are named without their extension: the test writes FIDONET.NA and FIDONET.NO into
    // the NANO directory. ReportConference 0 matches the conference seeded above.
    net.NaFile = "FIDONET";
    net.NoFile = "FIDONET";
    net.AutoUpdate = 1;
    net.ReportConference = 0;
    net.PostReports = 1;
    WriteFile(root + "/SYSTEM/KZMNET.DAT", std::string(reinterpret_cast<const char*>(&net), sizeof net));
  }
  // Subject uses the host client inside this process, so its context and connection are let go
  // here, while the server is still alive: members are destroyed after TearDown. The thread's
  // context pointer is cleared last.
  void TearDown() override {
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
  }
  // Sets the file time outright, so the second list is an hour newer than the first however fast
  // the test runs.
  void List(const std::string& name, const std::string& text, int64_t mtime) {
    kztest::WriteFile(nano + name, text);
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (nano + name).c_str(), ts, 0), 0);
  }
  // Reads the message back from the host to show that it was really stored. The checks are EXPECT
  // because ASSERT can't be used in a function that returns a value.
  std::string Subject(int32_t number) {
    EXPECT_TRUE(HostLogin(""));
    const int32_t id = GetMsgIdFromNumber(0, number);
    TMsgHeader h;
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    EXPECT_TRUE(GetMessageById(0, id, &h)) << std::hex << plat::GetLastError();
    HostLogout("");
    // The subject is a fixed field that may fill its whole length without a closing zero, so
    // strnlen bounds the copy.
    return std::string(h.Subject, strnlen(h.Subject, sizeof h.Subject));
  }
  // Collects the number after each posting mark in the program's output. atoi stops at the first
  // character that is no digit, so the rest of the line does no harm.
  static std::vector<int32_t> Posted(const std::string& out) {
    std::vector<int32_t> nums;
    const std::string mark = "- Message Posted in Conf# 0 Msg# ";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
      nums.push_back(std::atoi(out.c_str() + at + mark.size()));
    return nums;
  }

  LocalServer s;
  kztest::TempDir tmp{"kzutilsupd"};
  std::string root, nano;
};

TEST_F(UtilsUpdate, WritesTheListingsAndPostsTheReport) {
  // In this first run there are no earlier listings in NANO, and the echoes are reported as added
  // in FIDONET.ADD.
  List("FIDONET.NA", "FIDO_SYSOP Sysops of Fidonet\nOLD_ECHO Going away\n", kT0);
  List("FIDONET.NO", "FIDO_TECH Technical talk\n", kT0);
  ProgOut r = Shell("cd '" + root + "' && '" KZ_BIN_DIR "/kzutils' update mnet fidonet");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(std::filesystem::exists(nano + "FIDONET.ADD")) << r.out;
  std::vector<int32_t> posted = Posted(r.out);
  ASSERT_EQ(posted.size(), 1u) << r.out;
  EXPECT_EQ(Subject(posted[0]), "Mail Network Update Report");

  // OLD_ECHO is gone from the newer list while the NO file stays as it was, so the second run must
  // name it in FIDONET.REM.
  List("FIDONET.NA", "FIDO_SYSOP Sysops of Fidonet\n", kT0 + 3600);
  r = Shell("cd '" + root + "' && '" KZ_BIN_DIR "/kzutils' UPDATE MNET FIDONET");
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_TRUE(std::filesystem::exists(nano + "FIDONET.REM")) << r.out;
  EXPECT_NE(kztest::ReadFile(nano + "FIDONET.REM").find("OLD_ECHO"), std::string::npos);
  // r.out holds the second run alone, so a size of 1 means one new report and not the first one
  // counted again.
  posted = Posted(r.out);
  ASSERT_EQ(posted.size(), 1u) << r.out;
  EXPECT_EQ(Subject(posted[0]), "Mail Network Update Report");
  EXPECT_NE(kztest::ReadFile(root + "/KZUTILS.LOG").find("Message Posted in Conf# 0"), std::string::npos);
}

}  // namespace

// kzmail TOSS end to end with a folder of the tosser's own that is not its
// alone: the echo inbound's unpack folder (a link to another folder, another
// user's, or open to every user) or the toss journals' folder (a link). The
// run touches nothing there, tosses nothing from it, leaves the inbound's
// mail for later, says why and exits 4; mended, the next run tosses the mail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/kztest.h"
#include "tests/support/mailenv.h"
#include "tests/support/notours.h"

namespace fs = std::filesystem;
using hosttest::RunResult;
using kztest::TreeOf;

namespace {

const std::string& kWork = mailenv::WorkRoot();
const char* const kUplink = "99:1/1";
const char* const kOurs = "99:1/999";

void MakePkt(const std::string& path, int first, const std::vector<std::string>& specs) {
  std::vector<std::string> argv{std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt", path, kUplink, kOurs,
                                "--password", "PKTPW", "--first", std::to_string(first)};
  argv.insert(argv.end(), specs.begin(), specs.end());
  RunResult r = hosttest::RunProgram(argv, {}, 30000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

void Zip(const std::string& bundle, const std::string& file) {
  RunResult r = hosttest::RunProgram({"/usr/bin/zip", "-q", "-j", bundle, file}, {}, 30000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

class KzMailPrivateFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inst.Start()) << inst.Why();
    ASSERT_NO_FATAL_FAILURE(inst.DbTools({
        {"nodes", "add", kUplink, "sysop=Uplink Sysop", "packet-pwd=PKTPW"},
        {"echoes", "add", "FIDO_SYSOP", "conf=2", "dupes=15"},
        {"links", "add", kUplink, "FIDO_SYSOP"}}));
    echoIn = inst.Path("INBOUND/ECHO");
  }
  std::map<std::string, int> Subjects() {
    std::map<std::string, int> out;
    for (const mailenv::HostMsg& m : inst.Messages(2)) ++out[m.subject];
    return out;
  }
  mailenv::Installation inst;
  std::string echoIn;
  kztest::TempDir scratch{"kzmailpriv"};
};

TEST_F(KzMailPrivateFolders, AFolderNotOursAloneStopsTheTossWithItsReasonAndLosesNothing) {
  struct Case {
    const char* name;
    const char* folder;  // below ROOT
    const char* line;
    std::function<void(const std::string& path, const std::string& elsewhere)> make;
  };
  const auto link = [](const std::string& path, const std::string& elsewhere) {
    fs::create_directory_symlink(elsewhere, path);
  };
  const std::vector<Case> cases = {
      {"the unpack folder as a link", "INBOUND/ECHO/.kzunpack", "is not a folder of this user", link},
      {"the unpack folder as another user's", "INBOUND/ECHO/.kzunpack", "is not a folder of this user",
       [](const std::string& path, const std::string& elsewhere) {
         fs::rename(elsewhere, path);
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       }},
      {"the unpack folder open to every user", "INBOUND/ECHO/.kzunpack", "is open to every user's writing",
       [](const std::string& path, const std::string& elsewhere) {
         fs::rename(elsewhere, path);
         ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
       }},
      {"the toss journals' folder as a link", "SYSTEM/TOSSJRN", "is not a folder of this user", link},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name).find("another user") != std::string::npos && ::geteuid() != 0) continue;
    ++n;
    const std::string path = inst.Path(c.folder);
    const std::string elsewhere = scratch / ("else" + std::to_string(n));
    // What a killed unpack would leave (and the recovery would delete or
    // toss), and a journal the sweep would remove.
    fs::create_directories(elsewhere + "/V.SU0.1.part");
    kztest::WriteFile(elsewhere + "/V.SU0.1.part/keep.txt", "half");
    kztest::WriteFile(elsewhere + "/V.SU0.1.bdl.new", "cut short");
    fs::create_directories(elsewhere + "/W.MO0.2.ok");
    MakePkt(elsewhere + "/W.MO0.2.ok/00000001.PKT", 1000 * n, {"echo:FIDO_SYSOP:1"});
    kztest::WriteFile(elsewhere + "/W.MO0.2.bdl", echoIn + "/W.MO0\n1\n1.0\n");
    kztest::WriteFile(elsewhere + "/00000001.JRN", "");
    // The mail that waits: a bundle, and a loose packet.
    MakePkt(scratch / "b.pkt", 100 * n, {"echo:FIDO_SYSOP:1"});
    Zip(echoIn + "/0000ABC" + std::to_string(n) + ".MO0", scratch / "b.pkt");
    MakePkt(echoIn + "/0000000" + std::to_string(n) + ".PKT", 100 * n + 50, {"echo:FIDO_SYSOP:1"});
    if (HasFatalFailure()) return;
    fs::remove_all(path);  // the private folder the last mended run made
    c.make(path, elsewhere);
    if (HasFatalFailure()) return;
    const std::string planted = fs::is_symlink(path) ? elsewhere : path;
    const std::vector<std::string> before = TreeOf(planted);
    const std::map<std::string, int> subjectsBefore = Subjects();

    RunResult r = inst.Mail({"TOSS"});
    EXPECT_EQ(r.exitCode, 4) << r.output;
    EXPECT_NE(r.output.find(path), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Completing the unpacked bundle"), std::string::npos) << r.output;
    EXPECT_EQ(TreeOf(planted), before) << "what the folder holds was changed";
    // Nothing from the folder; a loose packet goes all the same unless the
    // journals' folder is the refused one.
    std::map<std::string, int> want = subjectsBefore;
    const bool unpackFolder = std::string(c.folder).find(".kzunpack") != std::string::npos;
    if (unpackFolder) ++want["FIDO_SYSOP message " + std::to_string(100 * n + 50)];
    EXPECT_EQ(Subjects(), want);
    const std::string log = kztest::ReadFile(inst.Path("KZMAIL.LOG"));
    EXPECT_NE(log.find(path), std::string::npos) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;

    // Mended: the operator sets the folder aside; the next run tosses what waited.
    fs::rename(path, scratch / ("aside" + std::to_string(n)));
    r = inst.Mail({"TOSS"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    want["FIDO_SYSOP message " + std::to_string(100 * n)] = 1;
    want["FIDO_SYSOP message " + std::to_string(100 * n + 50)] = 1;
    EXPECT_EQ(Subjects(), want);
    for (const std::string& left : TreeOf(echoIn)) EXPECT_EQ(left, ".kzunpack/") << "left in the inbound";
  }
}

}  // namespace

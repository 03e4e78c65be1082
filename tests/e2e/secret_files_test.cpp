// After a whole run of an installation, no file that holds a password is
// readable by anyone but its owner: nodes with every kind of password, a
// password-protected session with Debian's ifcico (its echomail bundle and
// TICs arrive, one with a wrong password), kzmail TOSS, kztic TICS (the file
// forwarded to a downlink, the bad TIC set aside), kzmail SCAN (a bundle for
// the downlink) and kzrepair /ALL. Every file below ROOT (and every member of
// its archives) is searched for the passwords; each that holds one must be
// mode 0600, once after the session and once at the end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/crclib.h"
#include "common/strlib.h"
#include "tests/e2e/ifcicoinst.h"

namespace {

namespace fs = std::filesystem;
using hosttest::RunResult;
using namespace ifcicoinst;

const std::string& kWork = mailenv::WorkRoot();
constexpr const char* kDownlink = "2:280/100";

// Every password the run handles; what the uplink sends is in capitals as typed.
const std::vector<std::string> kSecrets = {kPassword,  "UPPKTPW",  "UPTICPW",  "UPAFIXPW", "UPFFIXPW", "WRONGTPW",
                                           "DNSESSPW", "DNPKTPW",  "DNTICPW",  "DNAFIXPW", "DNFFIXPW"};

class SecretFiles : public IfcicoInstallation {
 protected:
  std::string ExtraSeed() const override {
    return R"(,
  "file_groups": [{"number": 0, "name": "Files"}],
  "file_areas": [{"number": 0, "name": "Nodelists", "dir": "areas/nodelists", "group": 0}])";
  }
  void SetUp() override {
    (void)kWork;
    IfcicoInstallation::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(inst_.Root() + "/../data/files/areas/nodelists");
    {
      TNBBase nb(inst_.Sys() + "/");
      ASSERT_TRUE(nb.IsOpen);
      TNodeBookRec r{};
      const int32_t ref = nb.FindNode(kIfcicoAddr, r);
      ASSERT_GT(ref, 0);
      r.PacketPwd = "UPPKTPW";
      r.TicPwd = "UPTICPW";
      r.AreafixSec.Password = "UPAFIXPW";
      r.FilefixSec.Password = "UPFFIXPW";
      ASSERT_EQ(nb.ChangeNode(ref, r), ref);
    }
    for (const std::vector<std::string>& a : std::vector<std::vector<std::string>>{
             {"nodes", "add", kDownlink, "sysop=Down Link", "session-pwd=DNSESSPW", "packet-pwd=DNPKTPW",
              "tic-pwd=DNTICPW", "areafix-pwd=DNAFIXPW", "filefix-pwd=DNFFIXPW"},
             {"echoes", "add", "FIDO_SYSOP", "conf=2", "dupes=15"},
             {"links", "add", kIfcicoAddr, "FIDO_SYSOP"},
             {"links", "add", kDownlink, "FIDO_SYSOP"},
             {"--file", "echoes", "add", "NODEDIFF", "area=0", "net=FIDONET"},
             {"--file", "links", "add", kIfcicoAddr, "NODEDIFF"},
             {"--file", "links", "add", kDownlink, "NODEDIFF"}}) {
      RunResult r = inst_.DbTool(a);
      ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(a) << r.output;
    }
  }
  void TearDown() override {
    if (online_) {
      online_->Kill();
      online_->Finish(5000);
    }
    IfcicoInstallation::TearDown();
  }

  // ifcico's mail for us: an echomail bundle with our packet password and two
  // TICs with their files, the second with a password the node book does not have.
  void UplinkMail() {
    const std::string pub = peer_->Dir() + "/pub/", out = peer_->Outbound() + ".002/";
    fs::create_directories(pub);
    fs::create_directories(out);
    RunResult mk = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt", pub + "0000abcd.pkt",
                                         kIfcicoAddr, kOurAddr, "--password", "UPPKTPW", "echo:FIDO_SYSOP:2"},
                                        {}, 30000);
    ASSERT_EQ(mk.exitCode, 0) << mk.output;
    RunResult zip = hosttest::RunProgram({"/usr/bin/zip", "-q", "-j", pub + "0000abcd.mo0", pub + "0000abcd.pkt"}, {},
                                         30000);
    ASSERT_EQ(zip.exitCode, 0) << zip.output;
    std::string flo = pub + "0000abcd.mo0\n";
    for (const auto& [name, pw] : std::vector<std::pair<std::string, std::string>>{{"GOOD", "UPTICPW"}, {"BAD", "WRONGTPW"}}) {
      const std::string body = "Contents of " + name + "\r\n";
      kztest::WriteFile(pub + name + "FILE.ZIP", body);
      kztest::WriteFile(pub + name + ".TIC", "Area NODEDIFF\r\nOrigin 1:153/7715\r\nFrom 1:153/7715\r\nTo Ada Lovelace, " +
                                                 std::string(kOurAddr) + "\r\nFile " + name + "FILE.ZIP\r\nDesc " + name +
                                                 " file\r\nCrc " + LongToHex(~CrcOfStr(32, body)) + "\r\nSize " +
                                                 std::to_string(body.size()) + "\r\nPath 1:153/7715 1 x\r\nSeenby " +
                                                 "1:153/7715\r\nPw " + pw + "\r\n");
      flo += pub + name + "FILE.ZIP\n" + pub + name + ".TIC\n";
    }
    kztest::WriteFile(out + "011815b3.flo", flo);
  }

  // ifcico calls line 1 and the session ends; kzonline is stopped again.
  void Session() {
    const int port = StartModem(modem1_, "modem1");
    ASSERT_GT(port, 0);
    StartModem(modem2_, "modem2");
    std::map<std::string, std::string> env = inst_.Env();
    env["XDG_RUNTIME_DIR"] = RuntimeDir();
    online_ = std::make_unique<hosttest::Child>(kzonlineinst::OnlineArgv(inst_, {"--headless"}), env);
    ASSERT_TRUE(online_->Started());
    ASSERT_TRUE(online_->WaitFor("[1] ", 30000)) << online_->Output();
    ASSERT_TRUE(WaitOutput("Waiting for call", 0, 90000)) << online_->Output();
    EXPECT_EQ(IfcicoCalls(port, std::chrono::seconds(120)), 0) << peer_->Log() << kztest::ReadFile(inst_.Path("KZW1.LOG"));
    ASSERT_TRUE(WaitOutput("CONNECT", 0, 30000)) << online_->Output() << peer_->Log();
    const size_t connect = online_->Output().find("CONNECT");
    EXPECT_TRUE(WaitOutput("Waiting for call", connect, 60000)) << online_->Output();
    online_->Term();
    const RunResult r = online_->Finish(40000);
    online_.reset();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(kztest::ReadFile(inst_.Path("KZW1.LOG")).find("Password-Protected Session"), std::string::npos);
  }
  bool WaitOutput(const std::string& text, size_t from, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (online_->Output().find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      online_->WaitFor("\x01never\x01", 200);
    }
    return true;
  }

  RunResult Program(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "-C", inst_.Root(), std::string(KZ_BIN_DIR) + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = inst_.Env();
    for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env[display] = "";
    return hosttest::RunProgram(argv, env, 120000);
  }

  // The files below ROOT that hold a password (an archive's members count),
  // each with the passwords found and its mode; every one must be the owner's.
  std::map<std::string, std::pair<std::set<std::string>, mode_t>> FilesWithSecrets(const std::string& when) {
    std::map<std::string, std::pair<std::set<std::string>, mode_t>> found;
    for (const auto& e : fs::recursive_directory_iterator(inst_.Root())) {
      if (!e.is_regular_file(/*follows links*/) || e.is_symlink()) continue;
      const std::string path = e.path().string();
      std::string bytes = kztest::ReadFile(path);
      if (bytes.rfind("PK\x03\x04", 0) == 0) bytes += hosttest::RunProgram({"/usr/bin/unzip", "-p", path}, {}, 30000).output;
      std::set<std::string> held;
      for (const std::string& s : kSecrets)
        if (bytes.find(s) != std::string::npos) held.insert(s);
      if (held.empty()) continue;
      struct stat st {};
      EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
      found[path] = {held, st.st_mode & 0777};
      EXPECT_EQ(st.st_mode & 077, 0u) << when << ": " << path << " holds " << *held.begin()
                                      << " and is readable by others";
    }
    return found;
  }
  bool Holds(const std::map<std::string, std::pair<std::set<std::string>, mode_t>>& found, const std::string& dir,
             const std::string& secret) {
    for (const auto& [path, what] : found)
      if (path.rfind(inst_.Path(dir), 0) == 0 && what.first.count(secret)) return true;
    return false;
  }

  std::unique_ptr<hosttest::Child> online_;
};

TEST_F(SecretFiles, NoFileThatHoldsAPasswordIsReadableByOthers) {
  UplinkMail();
  ASSERT_FALSE(HasFatalFailure());
  Session();
  ASSERT_FALSE(HasFatalFailure());
  // What arrived waits in the inbound: the bundle with our packet password,
  // the TICs with theirs.
  auto found = FilesWithSecrets("after the session");
  EXPECT_TRUE(Holds(found, "INBOUND", "UPPKTPW")) << peer_->Log();
  EXPECT_TRUE(Holds(found, "INBOUND", "UPTICPW"));
  EXPECT_TRUE(Holds(found, "SYSTEM/KZNODE", "DNAFIXPW"));

  RunResult r = Program("kzmail", {"TOSS", "/ND"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(inst_.Messages(2).size(), 2u) << r.output;
  r = Program("kztic", {"TICS"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const std::string ticLog = kztest::ReadFile(inst_.Path("KZTIC.LOG"));
  EXPECT_NE(ticLog.find("! PASSWORD MISMATCH"), std::string::npos) << ticLog;
  {
    const std::string text = scratch_.path() + "/post.txt";
    kztest::WriteFile(text, "Hello to the downlink\n");
    RunResult post = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/qohost", "post", "2", text, "--from",
                                           "Ada Lovelace", "--to", "All", "--subject", "For the downlink"},
                                          inst_.Env(), 30000);
    ASSERT_EQ(post.exitCode, 0) << post.output;
  }
  r = Program("kzmail", {"SCAN"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  r = Program("kzrepair", {"/ALL"});
  EXPECT_EQ(r.exitCode, 0) << r.output;

  found = FilesWithSecrets("at the end");
  // The run went where the passwords go: the rejected TIC, the TIC forwarded
  // to the downlink, the downlink's bundle, the node book.
  EXPECT_TRUE(Holds(found, "BAD", "WRONGTPW")) << ticLog;
  EXPECT_TRUE(Holds(found, "OUTBOUND", "DNTICPW")) << ticLog;
  EXPECT_TRUE(Holds(found, "OUTBOUND", "DNPKTPW"));
  EXPECT_TRUE(Holds(found, "SYSTEM/KZNODE", "UPFFIXPW"));
  std::string all;
  for (const auto& [path, what] : found) all += path + "\n";
  SCOPED_TRACE(all);
  // No log holds one.
  for (const auto& [path, what] : found) EXPECT_EQ(path.find(".LOG"), std::string::npos) << path;
}

}  // namespace

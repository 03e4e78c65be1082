// kzinit as operators run it: a child process on a temporary root, with and
// without a host server (one in this process on ephemeral ports).
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/cfgio.h"
#include "common/cfglib.h"
#include "common/hosthome.h"
#include "common/qoapi.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"
#include "tests/support/notours.h"

using namespace hosttest;
namespace fs = std::filesystem;

namespace {

const std::string kWork = [] {
  std::string d = MakeHostTestDir();
  unsetenv("BrakkenServer");
  unsetenv("BrakkenServerIP");
  return d;
}();

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Every file below ROOT with its bytes and modification time.
std::map<std::string, std::pair<std::vector<uint8_t>, int64_t>> Snapshot(const std::string& root) {
  std::map<std::string, std::pair<std::vector<uint8_t>, int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out[e.path().string()] = {e.is_regular_file() ? ReadAll(e.path().string()) : std::vector<uint8_t>{}, mtime};
  }
  return out;
}

class KzInit : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRegistryText("UpdWaitSecs", "1");
    SetRegistryText("SystemPassword", "tarn-secret");
    root = MakeTempDir() + "/kz";
  }
  void TearDown() override {
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    fs::remove_all(fs::path(root).parent_path());
  }
  RunResult Run(const std::map<std::string, std::string>& env) {
    Child c({std::string(KZ_BIN_DIR) + "/kzinit", root}, env);
    return c.Finish(60000);
  }
  std::map<std::string, std::string> NoHostEnv() {
    // A name no server answers to, looked for on loopback only.
    return {{"BrakkenServer", "nobody-here"}, {"BrakkenServerIP", "127.0.0.1"}, {"KZ_DISCOVERY_PORT", "9"}};
  }
  std::map<std::string, std::string> HostEnv(LocalServer& s) {
    return {{"BrakkenServer", s.opt.name},
            {"BrakkenServerIP", "127.0.0.1"},
            {"KZ_DISCOVERY_PORT", std::to_string(s.server->DiscoveryPort())}};
  }
  void Aim(LocalServer& s) {
    for (const auto& [k, v] : HostEnv(s)) setenv(k.c_str(), v.c_str(), 1);
  }
  TKZConfig Config() {
    TKZConfig cfg;
    std::vector<uint8_t> bytes = ReadAll(root + "/SYSTEM/KZCFG.STD");
    EXPECT_EQ(bytes.size(), sizeof cfg);
    std::memcpy(static_cast<void*>(&cfg), bytes.data(), std::min(bytes.size(), sizeof cfg));
    return cfg;
  }
  std::string root;
};

TEST_F(KzInit, HelpAnswers) {
  Child c({std::string(KZ_BIN_DIR) + "/kzinit", "--help"}, {});
  RunResult r = c.Finish(10000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("kzinit ROOT"), std::string::npos) << r.output;
}

// A word written as a switch is refused before anything is made, also one
// that starts with "/" (a mistyped /HELP is no folder to make at the top of
// the disk); /HELP itself answers with the help, which says how a folder
// right below / is written.
TEST_F(KzInit, AWordWrittenAsASwitchIsRefusedAndMakesNothing) {
  struct Case {
    std::string arg;
    int exit;
    std::string says;
  } cases[] = {
      {"/BOGUS", 2, "kzinit: unknown switch /BOGUS (a folder right below / is written /BOGUS/)"},
      {"/kzinit-probe", 2, "kzinit: unknown switch /kzinit-probe (a folder right below / is written /kzinit-probe/)"},
      {"-x", 2, "kzinit: unknown switch -x"},
      {"/HELP", 0, "kzinit ROOT"},
      {"/help", 0, "kzinit ROOT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // Only a word that names nothing yet: a broken refusal must not touch what is there.
    if (c.arg[0] == '/' && fs::exists(c.arg)) {
      std::cout << c.arg << " exists on this computer: not tried\n";
      continue;
    }
    Child child({std::string(KZ_BIN_DIR) + "/kzinit", c.arg}, NoHostEnv());
    RunResult r = child.Finish(60000);
    EXPECT_EQ(r.exitCode, c.exit) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    if (c.arg[0] == '/' && fs::exists(c.arg)) {
      ADD_FAILURE() << "made " << c.arg;
      if (fs::exists(c.arg + "/SYSTEM/KZCFG.STD")) fs::remove_all(c.arg);
    }
  }
  // The help names the form of a folder right below /.
  Child help({std::string(KZ_BIN_DIR) + "/kzinit", "--help"}, {});
  EXPECT_NE(help.Finish(10000).output.find("kzinit /kz/"), std::string::npos);
}

TEST_F(KzInit, WithoutHostSaysSoAndASecondRunChangesNothing) {
  RunResult r = Run(NoHostEnv());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("No host server answered"), std::string::npos) << r.output;
  TKZConfig cfg = Config();
  // Without a host the sysop is the login name, and kzinit says so.
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(cfg.SysopName.str(), std::string(pw->pw_name).substr(0, 35));
  EXPECT_NE(r.output.find("Sysop name \"" + cfg.SysopName.str() + "\" taken from the login name (no host server to ask)"),
            std::string::npos)
      << r.output;
  EXPECT_TRUE(cfg.SystemName.empty());
  EXPECT_TRUE(cfg.HostMainDir.empty()) << cfg.HostMainDir.str();  // no host home directory stored
  EXPECT_EQ(cfg.InboundPath.str(), root + "/INBOUND/");
  EXPECT_EQ(ReadAll(root + "/SYSTEM/KZNLDEF.DAT").size(), 338u);
  EXPECT_EQ(ReadAll(root + "/SYSTEM/KZEVTS.DAT").size(), 24038u);
  EXPECT_EQ(ReadAll(root + "/SYSTEM/KZARCH.DAT").size(), 278u);
  // The announcement templates a rule uses when it names none.
  for (const char* t : {"TANN.TPL", "ANN.TPL", "FANN.TPL"}) EXPECT_FALSE(ReadAll(root + "/SYSTEM/" + t).empty()) << t;
  for (const char* d : {"INBOUND/ECHO", "INBOUND/SEMA", "INBOUND/TICS", "OUTBOUND", "WORK/PASSTHRU", "WORK/PRETOSS",
                        "BAD/MAIL", "BAD/TICS", "BAD/UNSECURE", "NETSDM", "NANO", "FILES"})
    EXPECT_TRUE(fs::is_directory(root + "/" + d)) << d;
  // The hatch folder is the operator's alone, as the TIC run requires of it.
  const std::string hatch = root + "/INBOUND/TICS/HATCH";
  struct stat st {};
  ASSERT_EQ(::lstat(hatch.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(cfgio::CheckPrivateDir(hatch), 0);
  EXPECT_NE(r.output.find("Ready " + hatch + "/ (hatch TICs; this user's alone)"), std::string::npos) << r.output;
  const auto before = Snapshot(root);
  r = Run(NoHostEnv());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Snapshot(root), before);
}

// A hatch folder that is there already: the operator's own is kept with what
// it holds (narrowed to the operator when it was open to reading); a link,
// another user's or one every user may write into is refused with the reason,
// and nothing in it or behind it is touched.
TEST_F(KzInit, AHatchFolderThereAlreadyIsKeptWhenOursAndRefusedOtherwise) {
  const std::string hatch = root + "/INBOUND/TICS/HATCH";
  fs::create_directories(hatch);
  ASSERT_EQ(::chmod(hatch.c_str(), 0755), 0);
  kztest::WriteFile(hatch + "/WAITING.TIC", "Hatch\r\n");
  RunResult r = Run(NoHostEnv());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(fs::status(hatch).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(kztest::ReadFile(hatch + "/WAITING.TIC"), "Hatch\r\n");

  int n = 0;
  for (const kztest::NotOurs& k : kztest::NotOursKinds()) {
    SCOPED_TRACE(k.name);
    if (!k.Possible()) continue;
    const std::string aside = root + "/ASIDE" + std::to_string(++n);
    fs::rename(hatch, aside);
    const std::string in = k.make(hatch, root + "/ELSEWHERE" + std::to_string(n));
    kztest::WriteFile(in + "/PLANTED.TIC", "Hatch\r\n");
    struct stat was {};
    ASSERT_EQ(::stat(in.c_str(), &was), 0);
    const std::vector<std::string> tree = kztest::TreeOf(in);
    r = Run(NoHostEnv());
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("kzinit: " + hatch + " " + k.line), std::string::npos) << r.output;
    EXPECT_EQ(kztest::TreeOf(in), tree);
    struct stat now {};
    ASSERT_EQ(::stat(in.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode, was.st_mode);
    EXPECT_EQ(now.st_uid, was.st_uid);
    // Set aside, the next run makes the operator's own.
    fs::rename(hatch, root + "/REFUSED" + std::to_string(n));
    r = Run(NoHostEnv());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(cfgio::CheckPrivateDir(hatch), 0);
  }
}

// The record's host main directory is the host home directory this computer
// stored, as [QO5PATH] gives it.
TEST_F(KzInit, TheStoredHostHomeIsTheHostMainDirectory) {
  ASSERT_TRUE(WriteHostHomeDir("/srv/qo5"));
  const RunResult r = Run(NoHostEnv());
  ASSERT_TRUE(WriteHostHomeDir(""));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Config().HostMainDir.str(), "/srv/qo5/");
}

// A root whose closing "/" makes it 36 characters long fits every field the
// directories made from it go into; a longer one is refused before anything
// is made.
TEST_F(KzInit, ARootWhosePathsDoNotFitIsRefusedBeforeAnythingIsMade) {
  const std::string base = fs::path(root).parent_path().string();
  auto rootOf = [&](size_t withSlash) { return base + "/" + std::string(withSlash - base.size() - 2, 'r'); };
  root = rootOf(37);
  RunResult r = Run(NoHostEnv());
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("kzinit: the root " + root + "/ is too long: PassThruPath does not fit its 50-character "
                          "field (51 characters)"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(root));
  root = rootOf(36);
  r = Run(NoHostEnv());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Config().PassThruPath.str(), root + "/WORK/PASSTHRU/");
  EXPECT_EQ(Config().EchoOutPath.str(), root + "/OUTBOUND/");
}

// The data files that start empty are there for the programs that need them
// (kzmagic adds to KZMAGIC.DAT, it never creates it); those with passwords are
// this user's alone; one the operator has already, even a link, stays as it is.
TEST_F(KzInit, MakesTheEmptyDataFilesAndKeepsTheOperators) {
  fs::create_directories(root + "/SYSTEM");
  const std::string mine = "operator's magic names";
  {
    std::ofstream f(root + "/SYSTEM/KZMAGIC.DAT", std::ios::binary);
    f << mine;
  }
  fs::create_symlink(root + "/elsewhere.dat", root + "/SYSTEM/KZCOST.DAT");
  RunResult r = Run(NoHostEnv());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("KZFREQ.DAT"), std::string::npos) << r.output;
  const struct {
    const char* name;
    fs::perms mode;
  } expected[] = {
      {"KZALIAS.DAT", fs::perms(0644)},  {"KZTRANS.DAT", fs::perms(0644)},  {"KZFREQ.DAT", fs::perms(0600)},
      {"KZMNET.DAT", fs::perms(0600)},   {"KZFNET.DAT", fs::perms(0600)},   {"KZDSECV.DAT", fs::perms(0644)},
      {"KZTICANN.DAT", fs::perms(0644)}, {"KZUPLDNM.DAT", fs::perms(0644)}, {"KZEFSEMA.DAT", fs::perms(0644)},
      {"KZPOLL.DAT", fs::perms(0644)},   {"KZROUTE.DAT", fs::perms(0644)},
  };
  for (const auto& e : expected) {
    const std::string path = root + "/SYSTEM/" + e.name;
    ASSERT_TRUE(fs::is_regular_file(path)) << e.name;
    EXPECT_EQ(fs::file_size(path), 0u) << e.name;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, e.mode) << e.name;
  }
  const std::vector<uint8_t> kept = ReadAll(root + "/SYSTEM/KZMAGIC.DAT");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), mine);
  EXPECT_TRUE(fs::is_symlink(root + "/SYSTEM/KZCOST.DAT"));
  EXPECT_FALSE(fs::exists(root + "/elsewhere.dat")) << "a file was made through the link";

  // kzmagic adds a name to the table of a fresh installation.
  const std::string fresh = fs::path(root).parent_path().string() + "/fresh";
  Child init({std::string(KZ_BIN_DIR) + "/kzinit", fresh}, NoHostEnv());
  ASSERT_EQ(init.Finish(60000).exitCode, 0);
  Child magic({"/usr/bin/env", "-C", fresh, std::string(KZ_BIN_DIR) + "/kzmagic", "NODELIST", "/ADD",
               fresh + "/NODELIST/NODELIST.*"},
              {});
  const RunResult added = magic.Finish(30000);
  EXPECT_EQ(added.exitCode, 0) << added.output;
  EXPECT_NE(added.output.find("New Magic Name & File specification Added"), std::string::npos) << added.output;
  EXPECT_EQ(fs::file_size(fresh + "/SYSTEM/KZMAGIC.DAT"), 316u);
}

TEST_F(KzInit, WithHostFillsHostFieldsAndWritesKzIni) {
  LocalServer s;
  ASSERT_EQ(s.Start(), "");
  Aim(s);
  // An older, longer KZ.INI is on the host already.
  ASSERT_TRUE(HostLogin("")) << std::hex << plat::GetLastError();
  QoCreateDirectory("QO:\\KZDATA");
  int32_t h = QoCreateFile("QO:\\KZDATA\\KZ.INI", int32_t(0x40000000u), 0, 2);
  ASSERT_NE(h, -1) << std::hex << plat::GetLastError();
  const std::string old(3000, 'o');
  int32_t written = 0;
  ASSERT_TRUE(QoWriteFile(h, old.data(), int32_t(old.size()), &written));
  QoCloseHandle(h);

  RunResult r = Run(HostEnv(s));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  TKZConfig cfg = Config();
  EXPECT_EQ(cfg.SysopName.str(), "Sys Op");
  EXPECT_EQ(cfg.SystemName.str(), "Tarnhaven test");
  EXPECT_EQ(cfg.OriginText.str(), "Tarnhaven test");

  std::vector<char> buf(8192);
  uint32_t len = 0;
  ASSERT_TRUE(GetText("QO:\\KZDATA\\KZ.INI", buf.data(), uint32_t(buf.size()), &len)) << std::hex
                                                                                        << plat::GetLastError();
  const std::string text(buf.data(), len);
  const std::string sys = root + "/SYSTEM/";
  EXPECT_EQ(text, "[Global]\r\nSYSPATH=" + sys + "\r\nNODELIST=" + root + "/NODELIST/\r\nADDRESS=99:1/999\r\n" +
                      "NETFLAGS=1044\r\nSEMAPATH=" + root + "/INBOUND/SEMA/\r\n");

  // A second run with the host changes nothing either.
  const auto before = Snapshot(root);
  r = Run(HostEnv(s));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Snapshot(root), before);
  len = 0;
  ASSERT_TRUE(GetText("QO:\\KZDATA\\KZ.INI", buf.data(), uint32_t(buf.size()), &len));
  EXPECT_EQ(std::string(buf.data(), len), text);
  HostLogout("");
}

}  // namespace

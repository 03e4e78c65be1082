// kzdbtool as a script uses it: a node with passwords, an echo and a link.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "tests/support/addrcases.h"

namespace {

struct ToolRun {
  int rc;
  std::string out;
};

ToolRun Tool(const std::string& args, const std::string& prefix = "") {
  const std::string cmd = prefix + "'" KZ_BIN_DIR "/kzdbtool' " + args + " 2>&1";
  ToolRun r{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 512> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class KzDbTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kzdbtool.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl + "/";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ToolRun Db(const std::string& args) { return Tool("--dir " + dir_ + " " + args); }
  std::string dir_;
};

TEST_F(KzDbTool, ScriptSetsUpANodeAnEchoAndALink) {
  {
    std::ofstream(dir_ + "pw") << "Sess1on\n";
  }
  ToolRun r = Db("nodes add 2:250/1 'sysop=John Smith' session-pwd=@" + dir_ + "pw packet-pwd=PKTPW areafix-level=20 mail-flags=Crash,Hold");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(Db("nodes add 2:250/1").rc, 1);
  r = Db("nodes find 2:250/1@fidonet");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("sysop: \"John Smith\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("session-pwd: ********"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mail-flags: 1025"), std::string::npos) << r.out;
  const std::string list = Db("nodes list").out;
  for (const char* secret : {"Sess1on", "PKTPW"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(list.find(secret), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "KZNODE.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(Db("echoes add fido_sysop conf=5 net=FIDONET level=10").rc, 0);
  ASSERT_EQ(Db("links add 2:250/1 FIDO_SYSOP").rc, 0);  // network from the echo
  r = Db("links find 2:250/1 fido_sysop");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "2:250/1  FIDO_SYSOP  net=FIDONET\n");
  EXPECT_EQ(Db("links add 2:250/1 FIDO_SYSOP").rc, 1);
  EXPECT_EQ(Db("links add 2:250/1 UNKNOWN").rc, 2);  // no echo, no net=
  ASSERT_EQ(Db("master add FIDO_SYSOP net=FIDONET 'desc=Sysops only'").rc, 0);
  EXPECT_NE(Db("master list").out.find("FIDO_SYSOP  net=FIDONET  desc=\"Sysops only\""), std::string::npos);

  ASSERT_EQ(Db("links del 2:250/1 FIDO_SYSOP").rc, 0);
  EXPECT_EQ(Db("links del 2:250/1 FIDO_SYSOP").rc, 1);
  ASSERT_EQ(Db("echoes del FIDO_SYSOP").rc, 0);
  ASSERT_EQ(Db("nodes del 2:250/1").rc, 0);
  EXPECT_EQ(Db("nodes find 2:250/1").rc, 1);
}

// A link is made only for a node the node book holds: one for an address it
// does not hold (never added, gone, or moved by a node change, which moves
// the node's links with it) would never carry its echo. Refused with the
// reason, exit code 1, nothing added, and no node book made on the way.
TEST_F(KzDbTool, LinksOnlyForNodesTheNodeBookHolds) {
  ASSERT_EQ(Db("echoes add FIDO_SYSOP conf=5 net=FIDONET").rc, 0);
  ASSERT_EQ(Db("--file echoes add NODEDIFF area=0 net=FIDONET").rc, 0);
  struct Case {
    const char* files;  // "" or "--file "
    const char* tag;
  } cases[] = {{"", "FIDO_SYSOP"}, {"--file ", "NODEDIFF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    const std::string add = std::string(c.files) + "links add 2:250/7 " + c.tag;
    ToolRun r = Db(add);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "kzdbtool: link 2:250/7 " + std::string(c.tag) +
                         " not added: the node book holds no node 2:250/7: add the node first (a node that moved is "
                         "linked at its new address)\n");
    if (c.files[0] == '\0') {
      EXPECT_FALSE(std::filesystem::exists(dir_ + "KZNODE.DAT"));
    }
    ASSERT_EQ(Db("nodes add 2:250/8").rc, 0);
    EXPECT_EQ(Db(add + " net=FIDONET").rc, 1);
    ASSERT_EQ(Db("nodes add 2:250/7").rc, 0);
    r = Db(add);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, "added link 2:250/7 " + std::string(c.tag) + "\n");
    ASSERT_EQ(Db(std::string(c.files) + "links del 2:250/7 " + c.tag).rc, 0);
    ASSERT_EQ(Db("nodes del 2:250/7").rc, 0);
    EXPECT_EQ(Db(add).rc, 1);
    EXPECT_EQ(Db(std::string(c.files) + "links list").out, "");
    ASSERT_EQ(Db("nodes del 2:250/8").rc, 0);
  }
}

// Run from an installation's root, a nodelist look-up reads the nodelist
// folder of the main configuration; --nldir still names another.
TEST_F(KzDbTool, NodelistLookUpsReadTheConfiguredNodelistFolder) {
  const std::string root = dir_ + "root";
  std::filesystem::create_directories(root + "/SYSTEM");
  std::filesystem::create_directories(root + "/NL");
  TKZConfig cfg{};
  ASSERT_TRUE(FillConfigDefaults(cfg, root + "/"));
  cfg.NodeListPath = root + "/NL/";
  ASSERT_TRUE(WriteConfigFile(root + "/SYSTEM/KZCFG.STD", cfg));
  struct Case {
    std::string args, where;
  } cases[] = {
      {"nodelist find 1:153/7715", root + "/NL/"},
      {"nodelist find 1:153/7715 --nldir " + dir_, dir_},
      {"--dir " + dir_ + " nodelist find 1:153/7715", dir_},  // no configuration there
  };
  for (const Case& c : cases) {
    const ToolRun r = Tool(c.args, "cd '" + root + "' && ");
    EXPECT_EQ(r.rc, 2) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find("nodelist in " + c.where + ": 10410"), std::string::npos) << c.args << ": " << r.out;
  }
}

// A node added without mail-flags gets KillFile, as areafix's nodes do, so
// that its sent bundles are deleted and marked delivered; given flags hold.
TEST_F(KzDbTool, NewNodesGetKillFileUnlessFlagsAreGiven) {
  const struct {
    const char* args;
    const char* flags;
  } cases[] = {
      {"nodes add 2:250/2", "mail-flags: 32"},
      {"nodes add 2:250/3 mail-flags=0", "mail-flags: 0"},
      {"nodes add 2:250/4 mail-flags=Crash", "mail-flags: 1024"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Db(c.args).rc, 0) << c.args;
    const std::string addr = std::string(c.args).substr(10, 7);
    const ToolRun r = Db("nodes find " + addr);
    EXPECT_NE(r.out.find(std::string(c.flags) + "\n"), std::string::npos) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find("tic-flags: 0\n"), std::string::npos) << r.out;
  }
  EXPECT_NE(Tool("--help").out.find("a new\n  node gets mail-flags=KillFile"), std::string::npos);
}

TEST_F(KzDbTool, BadArgumentsFail) {
  EXPECT_EQ(Tool("--help").rc, 0);
  EXPECT_EQ(Db("nodes add notanaddress").rc, 2);
  ToolRun r = Db("nodes add 2:250/1 session-pwd=TOOLONGPASSWORD");
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.out.find("TOOLONGPASSWORD"), std::string::npos) << r.out;
  EXPECT_EQ(Db("nodes add 2:250/1 colour=blue").rc, 2);
  // The special inbound directory is a name inside the inbound, never a path.
  for (const char* dir : {"../x", "..", "a/b", "TOOLONGNAME"})
    EXPECT_EQ(Db(std::string("nodes add 2:250/1 special-dir=") + dir).rc, 2) << dir;
  // An echo tag that is a path or holds a blank is refused; nothing is stored.
  for (const char* tag : {"'../../ETC'", "'A B'", "'..\\WIN'"}) {
    const ToolRun r = Db(std::string("echoes add ") + tag + " conf=1");
    EXPECT_EQ(r.rc, 1) << tag;
    EXPECT_NE(r.out.find("kzdbtool: echo tag "), std::string::npos) << r.out;
  }
  EXPECT_EQ(Db("echoes list").out, "");
  EXPECT_EQ(Db("nodes list").out, "");
  EXPECT_EQ(Db("nodes frobnicate 2:250/1").rc, 2);
}

// Every address of the table through "nodes add": a bad one is refused with
// the parser's message and no node is stored; a good one is found again.
TEST_F(KzDbTool, NodeAddressesAreReadByTheOneParser) {
  for (const kztest::TAddrCase& c : kztest::kAddrCases) {
    const ToolRun r = Db(std::string("nodes add '") + c.Text + "'");
    if (!c.Good) {
      EXPECT_EQ(r.rc, 2) << c.Text << ": " << r.out;
      EXPECT_EQ(r.out, "kzdbtool: " + FtnAddrProblem(c.Text) + "\n") << c.Text;
      continue;
    }
    ASSERT_EQ(r.rc, 0) << c.Text << ": " << r.out;
    const std::string want = AddrToStr(TFtnAddr{c.Zone, c.Net, c.Node, c.Point});
    EXPECT_EQ(Db("nodes find " + want).rc, 0) << c.Text;
  }
  // Only the good ones are in the node book.
  const std::string got = Db("nodes list").out;
  size_t lines = 0, good = 0;
  for (char ch : got) lines += ch == '\n';
  for (const kztest::TAddrCase& c : kztest::kAddrCases) good += c.Good;
  EXPECT_EQ(lines, good) << got;
}

// A listing that meets an unreadable record fails and says so; a database file
// that is a directory fails the command at once with the system's cause.
TEST_F(KzDbTool, DatabaseFailuresFailTheCommand) {
  ASSERT_EQ(Db("echoes add AAA conf=1 net=FIDONET").rc, 0);
  ASSERT_EQ(Db("echoes add BBB conf=2 net=FIDONET").rc, 0);
  // BBB's bytes are lost from the end of the data file.
  const std::string dat = dir_ + "KZMECHO.DAT";
  const auto size = std::filesystem::file_size(dat);
  ASSERT_EQ(size % 3, 0u);  // the header record and two echoes
  std::filesystem::resize_file(dat, size / 3 * 2);
  // The header counts a record the file no longer holds: refused at open.
  ToolRun r = Db("echoes list");
  EXPECT_EQ(r.rc, 2) << r.out;
  EXPECT_EQ(r.out.find("AAA"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kzdbtool: cannot open " + dat + ": 10170 Consistency of Fileblock endangered"),
            std::string::npos)
      << r.out;
  // With the engine's own reason, not a system text of no error.
  EXPECT_NE(r.out.find("endangered (data file " + dat + ": header counts 2 records, the file holds 1)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("completed successfully"), std::string::npos) << r.out;
  EXPECT_EQ(std::filesystem::file_size(dat), size / 3 * 2) << "a refused open changes nothing";

  ASSERT_TRUE(std::filesystem::create_directory(dir_ + "KZNODE.DAT"));
  r = Db("nodes list");
  EXPECT_EQ(r.rc, 2) << r.out;
  EXPECT_NE(r.out.find("kzdbtool: cannot open " + dir_ + "KZNODE.DAT: 10140 Access not possible, undefined error "
                       "(Access is denied.)"),
            std::string::npos)
      << r.out;

  // A FIFO or a device named like the database is refused at once, never
  // waited on (the time-out only keeps a hang from holding the test).
  std::filesystem::remove(dir_ + "KZNODE.DAT");
  ASSERT_EQ(mkfifo((dir_ + "KZNODE.DAT").c_str(), 0600), 0);
  std::filesystem::remove(dir_ + "KZMECHO.DAT");
  ASSERT_EQ(symlink("/dev/zero", (dir_ + "KZMECHO.DAT").c_str()), 0);
  struct Case {
    const char* command;
    std::string file;
    const char* what;
  };
  for (const Case& c : {Case{"nodes list", dir_ + "KZNODE.DAT", "a FIFO"},
                        Case{"echoes list", dir_ + "KZMECHO.DAT", "a device"}}) {
    SCOPED_TRACE(c.command);
    r = Tool("--dir " + dir_ + " " + c.command, "timeout 60 ");
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_NE(r.out.find(c.file + " is " + c.what + ", not a regular file"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kzdbtool: cannot open " + c.file), std::string::npos) << r.out;
  }
}

// The node book rebuilt through its class keeps its address keys (four
// words high byte first) and its mode.
TEST_F(KzDbTool, RebuildKeepsEveryKeyAndTheMode) {
  ASSERT_EQ(Db("nodes add 2:250/1 'sysop=John Smith' session-pwd=SECRET").rc, 0);
  ASSERT_EQ(Db("nodes add 2:250/300 sysop=Jane").rc, 0);
  ToolRun r = Db("nodes rebuild");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("2 records read, 2 added, 0 dropped"), std::string::npos) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "KZNODE.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "KZNODE.IX").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Db("nodes find 2:250/1").rc, 0);
  EXPECT_EQ(Db("nodes find 2:250/300").rc, 0);
  r = Db("echoes rebuild");
  EXPECT_EQ(r.rc, 2) << "no database to rebuild";
  EXPECT_NE(r.out.find("cannot find " + dir_ + "KZMECHO.DAT"), std::string::npos) << r.out;
}

// Another user who may not read the node book gets an error and leaves it
// as it is: the open failure is no "missing database" to be made anew.
TEST_F(KzDbTool, UserWhoMayNotReadTheNodeBookLeavesItAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a command as nobody";
  if (std::system("setpriv --reuid=nobody --regid=nogroup --clear-groups true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "setpriv cannot run a command as nobody here";
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(Db("nodes add 2:250/" + std::to_string(i)).rc, 0);
  std::filesystem::remove(dir_ + "KZNODE.DIA");
  // The directory is open to everybody, the node book is root's (0600).
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const std::string before = Db("nodes list").out;
  ToolRun r = Tool("--dir " + dir_ + " nodes list", "setpriv --reuid=nobody --regid=nogroup --clear-groups ");
  EXPECT_EQ(r.rc, 2) << r.out;
  EXPECT_NE(r.out.find("Access is denied"), std::string::npos) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "KZNODE.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Db("nodes list").out, before);
  EXPECT_NE(before.find("2:250/3"), std::string::npos) << before;
}

}  // namespace

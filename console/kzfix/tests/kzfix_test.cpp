// kzfix driven through its standard input: node selection, requests, the
// response file and its packet (tossed by Debian's crashmail), and the console
// colours on a terminal but not through a pipe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/isam/filer.h"
#include "console/kzfix/myfixmgr.h"
#include "databases/elinkdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "ftn/tests/crashmail_util.h"
#include "tests/support/kztest.h"

namespace {

struct RunResult {
  std::string out;
  // Stays -1 when the pipe or terminal cannot be made or the child is ended by a signal, so a
  // check for any real exit code fails.
  int rc = -1;
};

// Builds an installation root with a configuration, one echo, two nodes and an empty link base,
// then runs the real kzfix binary in it as a child process. Tests judge the run by its output, its
// exit code and the files and links it leaves.
class KzFix : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() + "/";
    sys = root + "SYSTEM/";
    std::filesystem::create_directories(sys);
    TKZConfig cfg;
    ASSERT_TRUE(FillConfigDefaults(cfg, root));
    // The main address becomes the packet's origin. The second one is the node kzfix selects at
    // start, and it is deliberately not added to the node book.
    StrToFullAddr("2:200/1", cfg.MainAddr);
    StrToFullAddr("2:200/9", cfg.SecondAddr);
    cfg.SysopName = "Our Sysop";
    ASSERT_TRUE(WriteConfigFile(sys + "KZCFG.STD", cfg));
    std::filesystem::create_directories(cfg.WorkPath.str());
    // The engine belongs to the test process and may still run from an earlier test, hence the
    // check. The child starts its own with the same arguments.
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    ASSERT_TRUE(IsamEngineStarted());
    {
      TMailEchoBase echoes(sys);
      ASSERT_TRUE(echoes.IsOpen);
      TMailEchoRec e{};
      e.Tag = "TEST.ECHO";
      e.NetName = "FIDONET";
      e.Conference = 1;
      int32_t ref = 0;
      ASSERT_GT(echoes.AddEcho(ref, e), 0);
    }
    // Flags 0b101 show as "A-C" in the node information. The next node has its inactive byte set
    // to 1, so it is in the book but refused by FindNodeRecord.
    AddNode("2:200/2", "Their Sysop", 0, 0b101);
    AddNode("2:200/3", "Sleeping Sysop", 1, 0);
    TEchoLinkBase links(sys + "KZMLINK");  // created empty, as the configuration program leaves it
    ASSERT_TRUE(links.IsOpen);
  }

  void AddNode(const std::string& addr, const std::string& sysop, uint8_t inactive, uint32_t flags) {
    TNBBase db(sys);
    ASSERT_TRUE(db.IsOpen);
    TNodeBookRec r{};
    r.Addr = StrToAddr(addr);
    r.Sysop = sysop;
    r.AreafixSec.Level = 10;
    r.AreafixSec.Flags = flags;
    // A recognisable password, so that tests can search the output and the response file for it
    // and expect no match.
    r.AreafixSec.Password = "SECRET";
    r.Inactive = inactive;
    int32_t ref = 0;
    ASSERT_GT(db.AddNode(ref, r), 0);
  }
  // Opens the link base anew and looks for the pair of node and tag, so it sees what a finished
  // kzfix run left on disk.
  bool Linked(const std::string& addr, const std::string& tag) {
    TEchoLinkBase db(sys + "KZMLINK");
    TEchoLinkRec r{};
    r.Node = StrToAddr(addr);
    r.Tag = tag;
    return db.FindLink(r) >= 0;
  }

  // Runs kzfix in the root with INPUT on its standard input; output through a
  // pipe, or through a pseudo-terminal with Terminal set.
  RunResult Run(const std::string& input, bool terminal = false) {
    const std::string bin = std::string(KZ_BIN_DIR) + "/kzfix";
    const std::string inFile = root + "input.txt";
    kztest::WriteFile(inFile, input);
    // Either way out[0] is the end the test reads and out[1] the end the child writes: the
    // terminal's master and slave, or the pipe's two ends.
    int out[2] = {-1, -1};
    if (terminal) {
      if (::openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0) return {};
    } else if (::pipe(out) != 0) {
      return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Standard input is a plain file even in terminal mode, so the keys are not echoed into the
      // output and the program meets the end of input after the last line.
      const int in = ::open(inFile.c_str(), O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      ::close(out[1]);
      // The codes 126 and 127 lie outside kzfix's own 0 to 4, so a failed start cannot pass for
      // one of its results.
      if (::chdir(root.c_str()) != 0) ::_exit(126);
      ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    RunResult r;
    char buf[4096];
    // Reads to the end before waiting: a child blocked on a full pipe would never exit. The pipe
    // ends with 0, while a Linux terminal master gives an error once the slave is closed; both
    // stop the loop.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.rc = WEXITSTATUS(status);
    return r;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  kztest::TempDir dir{"kzfix"};
  std::string root, sys;  // both end in "/"
};

TEST(SecFlagsText, LettersOfTheSetBits) {
  EXPECT_EQ(SecFlagsText(0b101), "A-C" + std::string(29, '-'));
  EXPECT_EQ(SecFlagsText(0), std::string(32, '-'));
  EXPECT_EQ(SecFlagsText(0xFFFFFFFFu), "ABCDEFGHIJKLMNOPQRSTUVWXYZ123456");
  // Bit 31 alone lands at the last index, after 31 dashes.
  EXPECT_EQ(SecFlagsText(0x80000000u), std::string(31, '-') + "6");
}

TEST_F(KzFix, RequestReportAndPacketTossedByCrashmail) {
  // T comes before O, so its answer is on the screen. Both S reports go to VIEWFIX.LOG, the second
  // replacing the first, and P packs that one.
  auto r = Run("N\n2:200/2\nT\n+TEST.ECHO\nO\nS\nS\nP\n0\n");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Found : 2:200/2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("AreaFix Sec/Flags : 10 A-C" + std::string(29, '-') + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TEST.ECHO"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Output will be sent to VIEWFIX.LOG\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Netmail response VIEWFIX.PKT created\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SECRET"), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);  // a pipe gets no sequences
  // Checked in the database itself, since the text of an answer does not prove that the link was
  // stored.
  EXPECT_TRUE(Linked("2:200/2", "TEST.ECHO"));

  // Only the last response: one links report, not two.
  const std::string log = kztest::ReadFile(root + "VIEWFIX.LOG");
  EXPECT_EQ(Count(log, "CURRENT MAIL ECHO LINKS FOR 2:200/2"), 1u) << log;
  EXPECT_NE(log.find("TEST.ECHO"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos);

  // Any result from 0 up will do here, as this call only shows that the program can be run; the
  // toss below must return exactly 0.
  ASSERT_TRUE(crashtest::RunPeer({"crashmail", "VERSION"}, root, root + "v.log") >= 0)
      << "crashmail is missing: run scripts/deps.sh";
  const std::string cm = root + "cm";
  for (const char* sub : {"in", "outbound", "tmp", "msg/netmail", "msg/bad"})
    std::filesystem::create_directories(cm + "/" + sub);
  std::string prefs = kztest::ReadFile(std::string(KZ_REPO_DIR) + "/testdata/crashmail/crashmail.prefs");
  ASSERT_FALSE(prefs.empty());
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    // Continues after the inserted text, so a replacement that contained the searched text could
    // not loop for ever.
    for (size_t at = 0; (at = prefs.find(from, at)) != std::string::npos; at += to.size())
      prefs.replace(at, from.size(), to);
  };
  // Crashmail is the node 2:200/2; we are 2:200/1.
  replaceAll("@DIR@", cm);
  // This is plain text replacement: a longer address such as 2:5020/10 in the template would be
  // changed as well.
  replaceAll("2:5020/1", "2:200/2");
  replaceAll("2:5020/9", "2:200/1");
  kztest::WriteFile(cm + "/crashmail.prefs", prefs);
  // Crashmail tosses only names of 8 hexadecimal digits + ".pkt".
  std::filesystem::copy_file(root + "VIEWFIX.PKT", cm + "/in/0000abcd.pkt");
  ASSERT_EQ(crashtest::RunPeer({"crashmail", "SETTINGS", cm + "/crashmail.prefs", "TOSS"}, cm, cm + "/run.log"), 0)
      << kztest::ReadFile(cm + "/run.log");
  const auto msgs = crashtest::MsgFiles(cm + "/msg/netmail");
  // The packet is addressed to the selected node, whose address crashmail has here, so the report
  // must arrive as exactly one netmail.
  ASSERT_EQ(msgs.size(), 1u) << kztest::ReadFile(cm + "/crashmail.log");
  const auto m = crashtest::ParseMsgFile(msgs[0]);
  EXPECT_EQ(m.subject, "FIX REPORT");
  EXPECT_EQ(m.from, "KZ FIX MANAGER");
  // The addressee is the sysop name that the N command loaded from the node book.
  EXPECT_EQ(m.to, "Their Sysop");
  EXPECT_NE(m.text.find("CURRENT MAIL ECHO LINKS FOR 2:200/2"), std::string::npos) << m.text;
  EXPECT_NE(m.text.find("\x01PID: KZ/Win v3.0pr"), std::string::npos) << m.text;
}

TEST_F(KzFix, NodesNotInTheBookAreHandledAsTypedIn) {
  // At start the second address, not in the node book, is "BossMan".
  auto r = Run("n\n2:200/3\nSome Sysop\n5\n?\n0\n");
  // Lower-case keys work because the loop converts them. After the refused address the next two
  // lines answer the sysop and security prompts, and "?" then shows the typed record.
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Node Address      : 2:200/9\nSysop Node        : BossMan\n"), std::string::npos) << r.out;
  // An inactive node is found, then treated as not found.
  EXPECT_NE(r.out.find("Found : 2:200/3\n********* ADDRESS NOT IN NODE BOOK **************\n"), std::string::npos)
      << r.out;
  // The prompts stand side by side because neither ends its line and the input is not echoed.
  EXPECT_NE(r.out.find("enter sysop name : enter security  : "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Node Address      : 2:200/3\nSysop Node        : Some Sysop\nAreaFix Sec/Flags : 5 "),
            std::string::npos)
      << r.out;
  // The typed record starts blank, so the inactive mark of the book's record must not show
  // through.
  EXPECT_EQ(r.out.find("NOTE: ACCOUNT IS GLOBALLY SET AS INACTIVE."), std::string::npos);
}

TEST_F(KzFix, OutputToggleFileModeAndEndOfInput) {
  // O twice: the responses are on the screen again, and P makes nothing.
  auto r = Run("o\no\nq\np\nf\n");  // no "0": the end of input ends the program
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Output will be sent to VIEWFIX.LOG\n"), std::string::npos);
  EXPECT_NE(r.out.find("Output will be sent to Screen\n"), std::string::npos);
  EXPECT_NE(r.out.find("TEST.ECHO"), std::string::npos) << r.out;  // the query on the screen
  EXPECT_FALSE(std::filesystem::exists(root + "VIEWFIX.LOG"));
  EXPECT_FALSE(std::filesystem::exists(root + "VIEWFIX.PKT"));
  EXPECT_NE(r.out.find("----------------[  FILEFIX MANAGER ]---------------"), std::string::npos) << r.out;
  // Five keys give five prompts, and the sixth is the one that meets the end of input.
  EXPECT_EQ(Count(r.out, ">> Enter Command (? for Help) : "), 6u);

  // Two commands into the file leave the second alone; "0" ends at once.
  r = Run("n\n2:200/2\no\nq\ns\n0\nq\n");
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string log = kztest::ReadFile(root + "VIEWFIX.LOG");
  EXPECT_NE(log.find("CURRENT MAIL ECHO LINKS FOR 2:200/2"), std::string::npos) << log;
  // The keys n, o, q, s and 0 make five; the address is read under its own prompt, and the q after
  // 0 is never read.
  EXPECT_EQ(Count(r.out, ">> Enter Command (? for Help) : "), 5u);
}

TEST_F(KzFix, ColoursOnATerminalOnly) {
  // A terminal may turn a line feed into two characters, so the texts expected from it stay within
  // one line.
  auto tty = Run("?\n0\n", true);
  ASSERT_EQ(tty.rc, 0) << tty.out;
  EXPECT_NE(tty.out.find("\x1b[2J\x1b[H"), std::string::npos);  // the menu clears the screen
  // 15 is 8 + 7: the 8 adds ";1" and the 7 maps to ANSI 7, giving 37. Likewise 13 is 8 + 5, giving
  // 35. With no background bits set, no 40s code follows.
  EXPECT_NE(tty.out.find("\x1b[0;1;37m>> Enter Command"), std::string::npos) << tty.out;  // colour 15
  EXPECT_NE(tty.out.find("\x1b[0;1;35m----------------[  AREAFIX MANAGER ]"), std::string::npos);  // colour 13
  auto pipe = Run("?\n0\n");
  ASSERT_EQ(pipe.rc, 0);
  EXPECT_EQ(pipe.out.find('\x1b'), std::string::npos);
}

TEST_F(KzFix, RefusesWithoutConfigurationOrDatabases) {
  // A damaged link database: its data file is not one the engine can open.
  kztest::WriteFile(sys + "KZMLINK.DAT", "not a database");
  auto r = Run("0\n");
  EXPECT_NE(r.rc, 0) << r.out;
  // The message tells this refusal from the other ways to end with a code that is not zero.
  EXPECT_NE(r.out.find("! Cannot open the areafix databases in "), std::string::npos) << r.out;

  // The link base is still damaged, but the configuration is loaded before the databases are
  // opened, so this refusal comes first.
  std::filesystem::remove(sys + "KZCFG.STD");
  r = Run("0\n");
  EXPECT_EQ(r.rc, 1);
  // The whole output is compared: the mouse sequence that ConInit asks for must not reach a pipe
  // either.
  EXPECT_EQ(r.out, "No Standard Configuration File Found\n");
}

}  // namespace

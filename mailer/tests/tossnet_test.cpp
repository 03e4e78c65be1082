// The session tosser against a host server in this process, with packets
// written by Debian's crashwrite into a line's work directory.
#include "mailer/tossnet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "common/qoapi.h"
#include "common/semalib.h"
#include "databases/elinkdb.h"
#include "databases/masterdb.h"
#include "databases/mechodb.h"
#include "common/isam/filer.h"
#include "databases/nbdb.h"
#include "engine/tests/hostmsgs.h"
#include "engine/tests/tosspkt_support.h"
#include "hostserver/tests/hosttest.h"
#include "mailer/linelog.h"
#include "mailer/linerec.h"
#include "mailer/linethread.h"
#include "mailer/linesink.h"
#include "tests/support/kztest.h"

namespace {

namespace fs = std::filesystem;
using namespace tosstest;

// Runs during static initialisation, before any test body: it makes the host test directory and
// clears both environment variables, so values inherited from the calling shell do not reach the
// code under test.
const std::string kWork = [] {
  std::string d = hosttest::MakeHostTestDir();
  unsetenv("BrakkenServer");
  unsetenv("BrakkenServerIP");
  return d;
}();

// Returns an empty string on success and "exit N: output" otherwise, so a test compares with ""
// and gtest prints the reason. N is the raw status of pclose, not the exit code: a command that
// exits with 1 shows as 256. Arguments are wrapped in single quotes, so spaces pass unchanged, but
// neither they nor cwd may hold a single quote.
std::string Shell(const std::vector<std::string>& args, const std::string& cwd) {
  std::string cmd = "cd '" + cwd + "' &&";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  const int st = pclose(p);
  return st == 0 ? std::string() : "exit " + std::to_string(st) + ": " + out;
}

// Subdirectories are left out, so a folder inside the work directory does not count as a file. The
// sort is needed because directory_iterator gives no fixed order, and tests compare whole lists. A
// missing directory throws.
std::vector<std::string> FilesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class TossNet : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLineArray();
    // If the server or the login fails, SetUp returns here; gtest then skips the test body but
    // still runs TearDown.
    ASSERT_NO_FATAL_FAILURE(StartHostAndLogIn(s, sys.Sys()));
    fs::create_directories(tmp / "SEMA");
    fs::create_directories(tmp / "WORK/NODE5");
    rec.LineNo = 1;
    rec.HostNode = 5;
    // The whole configuration is assigned first, and the two paths after it; the other way round,
    // this assignment would overwrite them.
    rec.Cfg = sys.cfg;
    SetConfigPath(rec.Cfg.SemaphorePath, tmp / "SEMA/", "semaphore");
    SetConfigPath(rec.Cfg.WorkPath, tmp / "WORK/NODE5/", "work");
    rec.LogFileName = tmp / "KZW5.LOG";
    rec.RemoteHexName = "13A0000A";
    rec.OwnAddressText = "2:5020/1";
    rec.AttachSink(&sink);
  }
  // The packet hook outlives a test, so it is reset here even when a test left early. The line
  // array is cleared while the sink member still exists, since members are destroyed only after
  // TearDown.
  void TearDown() override {
    SetTossNetPacketHook(nullptr);
    DropHostConnection();
    ClearLineArray();
  }
  std::string Work() const { return tmp / "WORK/NODE5/"; }
  // A crashwrite packet into the work directory under the name given.
  void Crashwrite(const std::string& name, const std::string& area, const std::string& to,
                  const std::string& subject, const std::string& text) {
    // Shell drops the output of a command that succeeds, so "" means the tool was found. A failed
    // ASSERT in this helper leaves only the helper, not the calling test.
    ASSERT_EQ(Shell({"sh", "-c", "command -v crashwrite"}, tmp.path()), "")
        << "crashwrite is missing: run scripts/deps.sh";
    kztest::WriteFile(tmp / "text.txt", text);
    fs::create_directories(tmp / "cw");
    std::vector<std::string> args = {"crashwrite", "DIR", tmp / "cw", "FROMNAME", "Crash Writer", "FROMADDR",
                                     "2:5020/9", "TONAME", to, "TOADDR", "2:5020/1", "SUBJECT", subject,
                                     "ORIGIN", "Crash origin", "TEXT", tmp / "text.txt"};
    // Without an area the message is netmail; with one it is echomail for that tag.
    if (!area.empty()) {
      args.push_back("AREA");
      args.push_back(area);
    }
    ASSERT_EQ(Shell(args, tmp.path()), "");
    // The tool chooses the packet's file name itself, so the test takes the only file in cw. The
    // rename empties cw again, which lets the next call rely on finding exactly one file.
    auto files = FilesOf(tmp / "cw");
    ASSERT_EQ(files.size(), 1u);
    fs::rename(tmp / ("cw/" + files[0]), Work() + name);
  }
  // True only if one logged text contains the wanted words and the log file contains them too. The
  // file is written by the sink, so pass one that was built with the log's name.
  bool InSinkAndLogOf(TRecordingLineSink& which, const std::string& text) {
    bool inSink = false;
    for (const auto& t : which.LogTexts())
      if (t.find(text) != std::string::npos) inSink = true;
    return inSink && kztest::ReadFile(rec.LogFileName).find(text) != std::string::npos;
  }

  // Declaration order matters: sys is built from the path of tmp, so tmp must come before it.
  hosttest::LocalServer s;
  kztest::TempDir tmp;
  System sys{tmp.path()};
  TNodeRec& rec = LineRec(1);
  TRecordingLineSink sink{1, ""};
};

TEST_F(TossNet, NetmailLandsInTheHostAndEchomailIsHeldForTheDataProcessor) {
  Crashwrite("00000001.PKT", "", "Sys Op", "Session netmail", "Netmail of a session\n");
  Crashwrite("00000002.PKT", "ECHO.TWO", "All", "Session echo", "Echo of a session\n");
  // The sink writes the file: give it the line's log.
  TRecordingLineSink fileSink(1, rec.LogFileName);
  rec.AttachSink(&fileSink);
  // With an empty directory argument the toss works on the line's own work directory, where both
  // packets lie.
  TossRcvdPackets("", rec);

  auto net = HostMessages(kNetConf);
  ASSERT_EQ(net.size(), 1u);
  EXPECT_STREQ(net[0].hdr.To.Name, "Sys Op");
  EXPECT_EQ(net[0].hdr.To.UserId, 1);
  EXPECT_NE(net[0].text.find("Netmail of a session"), std::string::npos);
  EXPECT_TRUE(HostMessages(kEchoTwoConf).empty());  // held, not tossed
  bool held = false;
  for (const auto& f : FilesOf(sys.EchoIn()))
    if (f.size() > 4 && f.substr(f.size() - 4) == ".EMP") held = true;
  EXPECT_TRUE(held);
  EXPECT_TRUE(fs::exists(tmp / "SEMA/$TOSSEMP.0"));
  EXPECT_TRUE(FilesOf(Work()).empty());  // tossed packets are deleted
  // Every log line reaches the window queue and the line log.
  const auto texts = fileSink.LogTexts();
  ASSERT_FALSE(texts.empty());
  const std::string log = kztest::ReadFile(rec.LogFileName);
  // The leading space and the CR LF tie the match to the end of a log line, so a text that was cut
  // short or run into the next one would fail.
  for (const auto& t : texts) EXPECT_NE(log.find(" " + t + "\r\n"), std::string::npos) << t;
}

// What a session received whole is tossed whatever its end: a line killed
// mid-session leaves its packet, bundle and TIC file behind, and the line's
// next start passes them on (the packet into the host, TOSS and TIC for the
// data processor); after a session that failed, the after-session step does.
TEST_F(TossNet, WhatASessionLeftIsTossedAtTheLinesStartAndAfterAFailedSession) {
  rec.Cfg.TossAfterSessions = 1;
  rec.Cfg.TicAfterSessions = 1;
  rec.TossInSession = true;
  fs::create_directories(tmp / "TICS");
  SetConfigPath(rec.Cfg.TicsInPath, tmp / "TICS/", "tics");
  fs::create_directories(sys.EchoIn());
  Crashwrite("0000DEAD.PKT", "", "Sys Op", "Left by a killed session", "Received whole, never tossed\n");
  kztest::WriteFile(sys.EchoIn() + "0000BEEF.MO0", "bundle");
  kztest::WriteFile(tmp / "TICS/LEFT.TIC", "Area TEST\r\n");
  // Must survive the recovery: the check below expects it to be the one file left in the work
  // directory.
  kztest::WriteFile(Work() + "0000BEEF.PKT.PART", "a partial packet waits for its resume");
  RecoverLineStart(rec);
  auto net = HostMessages(kNetConf);
  ASSERT_EQ(net.size(), 1u);
  EXPECT_STREQ(net[0].hdr.Subject, "Left by a killed session");
  EXPECT_TRUE(fs::exists(tmp / "SEMA/$TOSS.0"));
  EXPECT_TRUE(fs::exists(tmp / "SEMA/$TIC.0"));
  EXPECT_EQ(FilesOf(Work()), (std::vector<std::string>{"0000BEEF.PKT.PART"}));
  bool said = false;
  for (const auto& t : sink.LogTexts()) said |= t == "! Packets received before the line stopped: tossing them now";
  EXPECT_TRUE(said);

  // A failed session: the session's own toss never ran.
  Crashwrite("0000F00D.PKT", "", "Sys Op", "Left by a failed session", "Received whole\n");
  // One step of the line is run by hand in the after-session state, without a line thread. The
  // host still holds the first message, hence two in all, with the new one at index 1.
  TLineThreadVars v;
  rec.State = nsAfterSession;
  NodeLineStep(rec, v);
  net = HostMessages(kNetConf);
  ASSERT_EQ(net.size(), 2u);
  EXPECT_STREQ(net[1].hdr.Subject, "Left by a failed session");
  EXPECT_FALSE(fs::exists(Work() + "0000F00D.PKT"));
}

// The folder of the session's proof notes is the line's own: one that is a
// link is refused, and no file of the folder it names is taken for a stale
// note (removed) or written.
TEST_F(TossNet, AProofNoteFolderThatIsALinkIsRefusedAndWhatItNamesIsLeftWhole) {
  fs::create_directories(tmp / "ELSE");
  kztest::WriteFile(tmp / "ELSE/keep.txt", "someone else's");
  kztest::WriteFile(tmp / "ELSE/00000001.PKT", "not a note");
  const std::string notes = SessionProofDir(Work());
  // The folder name comes with a trailing slash, which is cut off because the link itself must be
  // created under the bare name.
  fs::create_directory_symlink(tmp / "ELSE", notes.substr(0, notes.size() - 1));
  kztest::WriteFile(Work() + "00000001.PKT", "a received packet");
  EXPECT_FALSE(NoteSessionProvedPacket(rec, Work() + "00000001.PKT", "2:5020/9"));
  // With the packet gone the toss has nothing to deliver, so its false result and the second
  // refusal in the log come from the folder check alone.
  fs::remove(Work() + "00000001.PKT");
  EXPECT_FALSE(TossRcvdPackets("", rec));
  EXPECT_EQ(FilesOf(tmp / "ELSE"), (std::vector<std::string>{"00000001.PKT", "keep.txt"}));
  EXPECT_EQ(kztest::ReadFile(tmp / "ELSE/00000001.PKT"), "not a note");
  size_t refused = 0;
  for (const auto& t : sink.LogTexts()) refused += t.find("is not a folder of this user") != std::string::npos;
  EXPECT_EQ(refused, 2u) << "the note and the toss each say it";

  // Its own folder, made by the note, is private.
  fs::remove(notes.substr(0, notes.size() - 1));
  kztest::WriteFile(Work() + "00000002.PKT", "a received packet");
  EXPECT_TRUE(NoteSessionProvedPacket(rec, Work() + "00000002.PKT", "2:5020/9"));
  EXPECT_EQ(fs::status(notes).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(TossNet, AnEmptyDirectoryTossesNothingAndWritesNoSemaphore) {
  EXPECT_FALSE(TossRcvdPackets(Work(), rec));
  EXPECT_FALSE(fs::exists(tmp / "SEMA/$TOSSEMP.0"));
  EXPECT_TRUE(HostMessages(kNetConf).empty());
}

// Installed as the packet hook, it makes a toss fail while a packet is in hand.
void Throw(const std::string&) { throw std::runtime_error("broken on purpose"); }

TEST_F(TossNet, AnExceptionIsLoggedWithThePacketAndThePacketStays) {
  Crashwrite("0000ABCD.PKT", "", "Sys Op", "Never", "Not tossed\n");
  TRecordingLineSink fileSink(1, rec.LogFileName);
  rec.AttachSink(&fileSink);
  SetTossNetPacketHook(Throw);
  EXPECT_FALSE(TossRcvdPackets("", rec));
  EXPECT_TRUE(InSinkAndLogOf(fileSink, "! TossNet Exception Error"));
  EXPECT_TRUE(InSinkAndLogOf(fileSink, "! Last Packet: "));
  bool named = false;
  for (const auto& t : fileSink.LogTexts())
    if (t.rfind("! Last Packet: ", 0) == 0 && t.find("0000ABCD.PKT") != std::string::npos) named = true;
  EXPECT_TRUE(named);
  EXPECT_TRUE(fs::exists(Work() + "0000ABCD.PKT"));
  // The next toss takes it: the operator's Toss Packet, applied by the line.
  SetTossNetPacketHook(nullptr);
  // The command is only queued here; ApplyCommands runs it on the calling thread and returns how
  // many it applied. The hook has to be cleared first, or this toss would throw as well.
  rec.PostCommand(TLineCommand::TossPackets);
  EXPECT_EQ(rec.ApplyCommands(), 1u);
  EXPECT_EQ(HostMessages(kNetConf).size(), 1u);
  EXPECT_FALSE(fs::exists(Work() + "0000ABCD.PKT"));
}

// An areafix request of a session from a linked node: the node gets its link,
// and the reply waits in the work directory under the remote's hex name, for
// the session to send.
TEST_F(TossNet, AnAreafixRequestLeavesItsReplyUnderTheRemotesHexName) {
  // The engine is shared by the whole process, so it is started only if no earlier test has done
  // so.
  if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  {
    // The inner block closes these three databases before the toss runs. They supply what the
    // request needs: the echo, its master entry, and a node whose address equals the packet's
    // sender, 2:5020/9.
    TMailEchoBase echoes(sys.Sys());
    TMailEchoRec e{};
    e.Tag = "ECHO.ONE";
    e.NetName = "FIDONET";
    e.Conference = kEchoOneConf;
    int32_t ref = 0;
    ASSERT_GT(echoes.AddEcho(ref, e), 0);
    TMasterEchoBase master(sys.Sys() + "KZMNETDB.DAT");
    TMasterEchoRec m{};
    m.Tag = "ECHO.ONE";
    m.NetName = "FIDONET";
    m.Description = "The first echo";
    ASSERT_GT(master.AddEcho(m), 0);
    TNBBase nb(sys.Sys());
    TNodeBookRec n{};
    n.Addr = TFtnAddr{2, 5020, 9, 0};
    n.Sysop = "Crash Writer";
    n.AreafixSec.Password = "RIGHTPW";
    ASSERT_GT(nb.AddNode(ref, n), 0);
  }
  // The subject carries the password and the text the command. The password is stored in capitals
  // and sent in small letters, so the link also shows that case does not matter.
  Crashwrite("0000F00D.PKT", "", "AreaFix", "rightpw", "+ECHO.ONE\n");
  TossRcvdPackets("", rec);
  const std::string reply = Work() + "13A0000A.AF$";
  ASSERT_TRUE(fs::exists(reply)) << kztest::ReadFile(rec.LogFileName);
  const std::string text = kztest::ReadFile(reply);
  EXPECT_NE(text.find("CONNECTED. PREPARE TO RECEIVE."), std::string::npos) << text;
  EXPECT_EQ(text.find("RIGHTPW"), std::string::npos);
  EXPECT_EQ(fs::status(reply).permissions() & fs::perms::others_read, fs::perms::none);
  TEchoLinkBase links(sys.Sys() + "KZMLINK.DAT");
  TEchoLinkRec r{};
  r.Node = StrToAddr("2:5020/9");
  r.Tag = "ECHO.ONE";
  EXPECT_GE(links.FindLink(r), 0);
  EXPECT_FALSE(fs::exists(Work() + "0000F00D.PKT"));
}

// A packet and a text file do not count, while TH0 and su9, two weekday letters and a digit, do.
// The directory may be given with or without a trailing slash, and a missing one yields false.
TEST(ArcMailExists, WeekdayBundlesInAnyCase) {
  kztest::TempDir dir;
  EXPECT_FALSE(ArcMailExists(dir.path()));
  kztest::WriteFile(dir / "0000FFFF.PKT", "x");
  kztest::WriteFile(dir / "README.TXT", "x");
  EXPECT_FALSE(ArcMailExists(dir.path()));
  kztest::WriteFile(dir / "BUNDLE.TH0", "x");
  EXPECT_TRUE(ArcMailExists(dir.path()));
  kztest::TempDir lower;
  kztest::WriteFile(lower / "00ab12cd.su9", "x");
  EXPECT_TRUE(ArcMailExists(lower.path() + "/"));
  EXPECT_FALSE(ArcMailExists(dir / "missing"));
}

}  // namespace

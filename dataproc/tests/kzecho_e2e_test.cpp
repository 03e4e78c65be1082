// kzecho end to end: the real program offscreen on an installation made by
// kzinit against a running qoserver. Semaphore files start its runs; window
// messages, "$EXIT.ALL" and SIGTERM stop it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QPushButton>
#include <QTableWidget>

#include "common/cfglib.h"
#include "common/crclib.h"
#include "common/qscanlib.h"
#include "common/querecs.h"
#include "common/strlib.h"
#include "common/isam/btinit.h"
#include "common/isam/filer.h"
#include "databases/mechodb.h"
#include "dataproc/baddatamgr.h"
#include "gui/tests/guiapp.h"
#include "tests/support/mailenv.h"
#include "hostclient/qosrvsite.h"
#include "platform/registry.h"
#include "platform/winmsg.h"
#include "tests/support/kztest.h"
#include "tests/support/notfixedfont.h"
#include "tests/support/onenode.h"

namespace fs = std::filesystem;
using hosttest::RunResult;

namespace {

// Runs the real program as a child process and judges it from outside, by its log, the host's log
// and messages, the queue files and the databases. A typical test prepares mail, calls Start() to
// wait for the ready line, drops a semaphore file, waits for the run's END line and then inspects
// the results. The log only grows during a test, so a wait for a run starts at a size noted before
// the semaphore was dropped; otherwise an earlier run's END line would satisfy it. A child that a
// test leaves running is killed by TearDown.
const char* const kUplink = "99:1/1";

// Gives each test a new installation with one uplink linked to two echoes. FIDO_SYSOP belongs to
// host conference 2 and FIDO_CHAT to conference 3, and these are the numbers that Messages() and
// Post() are given.
class KzEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    mailenv::SharedRuntimeDir();
    // Starts with a comma because it continues the members of the host's JSON seed. It must be set
    // before inst.Start, which seeds the host.
    inst.SeedExtra = R"(,
  "file_groups": [{"number": 0, "name": "Files"}],
  "file_areas": [{"number": 0, "name": "Nodelists", "dir": "areas/nodelists", "group": 0}])";
    ASSERT_TRUE(inst.Start(withScannerUser)) << inst.Why();
    fs::create_directories(inst.Root() + "/../data/files/areas/nodelists");
    // A failed ASSERT inside DbTools only leaves DbTools; the wrapper makes SetUp stop as well.
    // The nodes and echoes come before the links that name them.
    ASSERT_NO_FATAL_FAILURE(inst.DbTools({
        {"nodes", "add", kUplink, "sysop=Uplink Sysop", "packet-pwd=PKTPW", "mail-flags=1024", "notify-areafix=1",
        "tic-pwd=UPPW", "filefix-level=10"},
        {"--file", "echoes", "add", "NODEDIFF", "area=0", "net=FIDONET"},
        {"echoes", "add", "FIDO_SYSOP", "conf=2", "dupes=15"},
        {"echoes", "add", "FIDO_CHAT", "conf=3", "dupes=15"},
        {"links", "add", kUplink, "FIDO_SYSOP"},
        {"links", "add", kUplink, "FIDO_CHAT"}}));
    // The netmail conference of the reports.
    TKZConfig cfg{};
    // The record is read, changed in one field and written back, so the other settings made by the
    // installation stay as they were.
    ASSERT_TRUE(ReadConfigRec(inst.Sys() + "/KZCFG.STD", cfg));
    cfg.NetmailConference = 1;
    ASSERT_TRUE(WriteConfigFile(inst.Sys() + "/KZCFG.STD", cfg));
    // A pass every second.
    plat::HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, "Software\\Quillbrook\\Vantorim Ravelo\\KZEcho", &key), 0u);
    ASSERT_EQ(plat::RegSetDword(key, "SemaphoreTimer", 1), 0u);
    plat::RegCloseKey(key);
    // The trailing slash is needed, since file names are simply appended to this string.
    sema = inst.Path("INBOUND/SEMA/");
    logPath = inst.Path("KZECHO.LOG");
    shots = scratch / "shots";
    fs::create_directories(shots);
  }
  void TearDown() override {
    // Tests that have already seen the program end reset the pointer, so only a child still
    // running, for example after a failed assertion, is killed here.
    if (echo) {
      echo->Kill();
      echo->Finish(10000);
    }
  }

  // Built anew at each launch, so a test fills extraEnv before it calls Start(). Those entries are
  // copied last and replace a variable of the same name set here.
  std::map<std::string, std::string> Env() {
    auto env = inst.Env();
    env["QT_QPA_PLATFORM"] = "offscreen";
    // The program records its message boxes in this file, one per line, and the tests read it to
    // see what an operator would have been shown.
    env["KZ_TEST_DIALOGS"] = scratch / "dialogs.txt";
    env["KZ_TEST_SHOTS"] = shots;
    env["XDG_RUNTIME_DIR"] = mailenv::SharedRuntimeDir();
    for (const auto& [k, v] : extraEnv) env[k] = v;
    return env;
  }
  // A TIC from the uplink for FILE with BODY, in the TIC inbound.
  void DropTic(const std::string& ticName, const std::string& file, const std::string& body) {
    const std::string in = inst.Path("INBOUND/TICS/");
    // The file goes in before its TIC, so that a pass never meets a TIC whose file is still
    // missing.
    kztest::WriteFile(in + file, body);
    // The checksum is computed from BODY, so a test may pass any content and the TIC still
    // matches. The password differs in letter case from the one in the node record, so a
    // successful import also shows that case is ignored.
    kztest::WriteFile(in + ticName, "Area NODEDIFF\r\nOrigin 99:1/1\r\nFrom 99:1/1\r\nFile " + file +
                                        "\r\nDesc Weekly nodediff\r\nCrc " + LongToHex(~CrcOfStr(32, body)) +
                                        "\r\nPath 99:1/1 1772366400 Sun Mar 01 12:00:00 2026 UTC\r\nPw uppw\r\n");
  }
  // The bundles of the outbound unpacked and tossed by Debian's crashmail as the
  // uplink: the message must land in the area TAG with our origin line.
  void TossWithCrashmail(const std::string& tag, const std::string& subject) {
    const std::string cm = scratch / "crashmail";
    for (const char* sub : {"in", "outbound", "tmp", "msg/netmail", "msg/bad", "msg/echo"})
      fs::create_directories(cm + "/" + sub);
    // The roles are reversed: crashmail plays the uplink and our system is its only node, with the
    // packet password given in SetUp. TAG is the only echo area besides BAD, so the check at the
    // end that BAD is empty catches mail that crashmail could not place.
    kztest::WriteFile(cm + "/crashmail.prefs",
                      "SYSOP \"Uplink Sysop\"\nLOGFILE \"" + cm + "/crashmail.log\"\nLOGLEVEL 6\nDUPEFILE \"" + cm +
                          "/dupes\" 200\nDUPEMODE IGNORE\nLOOPMODE IGNORE\nDEFAULTZONE 99\nINBOUND \"" + cm +
                          "/in\"\nOUTBOUND \"" + cm + "/outbound\"\nTEMPDIR \"" + cm + "/tmp\"\nCREATEPKTDIR \"" + cm +
                          "/tmp\"\nPACKETDIR \"" + cm + "/tmp\"\nSTATSFILE \"" + cm +
                          "/stats\"\nIMPORTSEENBY\nAKA 99:1/1\nDOMAIN \"FidoNet\"\nNODE 99:1/999 \"\" \"PKTPW\"\n"
                          "NETMAIL \"NETMAIL\" 99:1/1 MSG \"" +
                          cm + "/msg/netmail\"\nAREA \"BAD\" 99:1/1 MSG \"" + cm + "/msg/bad\"\nAREA \"" + tag +
                          "\" 99:1/1 MSG \"" + cm + "/msg/echo\"\nEXPORT 99:1/999\n");
    const std::string unpacked = cm + "/unpacked";
    fs::create_directories(unpacked);
    // The bundles queued for the uplink.
    int bundles = 0;
    const std::string queue = kztest::ReadFile(inst.Sys() + "/" + kMailQueueFile);
    // The queue is a plain array of fixed-size records. The condition stops before an incomplete
    // record at the end, so the copy below never reads past the data.
    for (size_t at = 0; at + sizeof(TMailQueRec) <= queue.size(); at += sizeof(TMailQueRec)) {
      TMailQueRec q{};
      // Copied rather than read through a cast pointer, because the bytes of a string need not be
      // aligned for the record.
      std::memcpy(static_cast<void*>(&q), queue.data() + at, sizeof q);
      if (AddrToStr(q.Dest) != kUplink) continue;
      ++bundles;
      // The directory is stored with its closing slash, so the two parts join without one.
      const std::string bundle = q.BundleDir.str() + q.BundleName.str();
      // unzip would ask before overwriting a file and nobody could answer, so -o is given; -j
      // drops directories, so that the packets lie directly where the loop below looks.
      ASSERT_EQ(hosttest::RunProgram({"/usr/bin/unzip", "-o", "-j", bundle, "-d", unpacked}, {}, 30000).exitCode, 0);
    }
    // Stops here when nothing was queued for the uplink. Without it the test would fail further
    // down with a missing message and hide the cause.
    ASSERT_GE(bundles, 1);
    for (const auto& p : fs::directory_iterator(unpacked)) {
      RunResult r = hosttest::RunProgram(
          {"/usr/bin/crashmail", "SETTINGS", cm + "/crashmail.prefs", "TOSSFILE", p.path().string()}, {}, 30000);
      ASSERT_EQ(r.exitCode, 0) << r.output << kztest::ReadFile(cm + "/crashmail.log");
    }
    std::string found;
    // Each message is a file of its own. They are joined because only the presence of the texts
    // matters, not which file holds them.
    for (const auto& e : fs::directory_iterator(cm + "/msg/echo")) found += kztest::ReadFile(e.path().string());
    EXPECT_NE(found.find(subject), std::string::npos) << kztest::ReadFile(cm + "/crashmail.log");
    EXPECT_NE(found.find("* Origin: "), std::string::npos);
    // The origin line must end in our own address, as the message was written at this host.
    EXPECT_NE(found.find("(99:1/999)"), std::string::npos) << found;
    EXPECT_TRUE(fs::is_empty(cm + "/msg/bad"));
  }
  // Asks the host's file database instead of trusting the log. Area 0 is the file area seeded in
  // SetUp and the one NODEDIFF is tied to.
  bool Imported(const std::string& name) {
    inst.Connect();
    TFileRecord rec{};
    int32_t pos = 0;
    return GetFileRecByAreaName(0, name.c_str(), &rec, &pos) != 0;
  }
  // env -C makes the installation root the working directory of the program. The tests look for
  // its window under the same path.
  std::vector<std::string> Argv() { return {"/usr/bin/env", "-C", inst.Root(), std::string(KZ_BIN_DIR) + "/kzecho"}; }

  // Returns after the ready line, so that a semaphore dropped next meets a running program. The
  // log is searched from its beginning, so a second successful start in one test would be
  // satisfied by the first one's line.
  void Start() {
    echo = std::make_unique<hosttest::Child>(Argv(), Env());
    ASSERT_TRUE(echo->Started());
    ASSERT_TRUE(WaitLog("******* DATA PROCESSOR READY ********", 30000)) << Log() << echo->Output();
  }
  std::string Log() { return kztest::ReadFile(logPath); }
  std::string HostLog() { return kztest::ReadFile(inst.Root() + "/../data/logs/BRAKKEN.LOG"); }
  // Reads the whole log again every 50 ms. MS counts only the pauses, so a slow read makes the
  // real wait longer. FROM is a byte offset, normally Log().size() taken before the action whose
  // line is awaited.
  bool WaitLog(const std::string& text, int ms, size_t from = 0) {
    for (int waited = 0; waited < ms; waited += 50) {
      const std::string log = Log();
      if (log.size() > from && log.find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Drop(const std::string& name) { kztest::WriteFile(sema + name, "-Empty-\r\n"); }
  std::string LastLine() {
    std::string log = Log();
    while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
    // With a single line rfind finds nothing and returns npos; adding 1 wraps to 0, so the whole
    // text is returned.
    return log.substr(log.rfind('\n') + 1);
  }
  // Only waits for the end and checks its traces; the caller must already have asked the program
  // to stop, or Finish runs into its limit. The child is released here, so TearDown has nothing
  // left to kill.
  void ExpectOrderlyEnd() {
    RunResult r = echo->Finish(30000);
    echo.reset();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(kztest::ReadFile(sema + "KZECHO.DWN"), "--\r\n");
    // The first 9 characters are the time, hh:mm:ss, and the space after it.
    EXPECT_EQ(LastLine().substr(9), "DATA PROCESSOR SHUTDOWN " + std::string(28, '-'));
    EXPECT_NE(HostLog().find("KZEcho Shutdown"), std::string::npos) << HostLog();
  }
  // Puts the message into the host with the qohost tool, so the echo scanner finds it as mail
  // written at the host. The tool has ended when Post returns, so the same text file can be used
  // for the next message.
  void Post(int conf, const std::string& subject) {
    const std::string file = scratch / "post.txt";
    kztest::WriteFile(file, "Hello from the host: " + subject + "\n");
    RunResult r = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/qohost", "post", std::to_string(conf), file,
                                        "--from", "Sys Op", "--to", "All", "--subject", subject},
                                       inst.Env(), 30000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  bool withScannerUser = true;  // the host's special user of the echo scanner
  mailenv::Installation inst;
  kztest::TempDir scratch{"kzecho"};
  std::string sema, logPath, shots;
  // Declared after inst and scratch and therefore destroyed before them, so the child object goes
  // before the host and the directories it uses.
  std::unique_ptr<hosttest::Child> echo;
  std::map<std::string, std::string> extraEnv;
};

TEST_F(KzEcho, StartsOnceAndStopsOnTheWindowMessages) {
  Start();
  // Kept for the comparison further down: a second copy must leave the log exactly as it is here.
  const std::string log = Log();
  EXPECT_NE(log.find("Vantorim Ravelo/Win/Brakken5! Data Processor 3.0pr"), std::string::npos) << log;
  EXPECT_NE(HostLog().find("KZEcho Startup"), std::string::npos) << HostLog();
  // The picture is taken right after the ready line.
  for (int i = 0; i < 100 && !fs::exists(shots + "/kzecho_ready.png"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(shots + "/kzecho_ready.png")) << echo->Output();

  // A second copy ends without a line.
  RunResult second = hosttest::RunProgram(Argv(), Env(), 30000);
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_EQ(Log(), log);

  plat::HWND w = plat::FindWindow("TProcessServerForm", inst.Root());
  // Starts at 0, so the 1 expected below can only be the window's answer.
  intptr_t result = 0;
  // Waits up to 20 seconds for the reply. This message is answered and logged while the program
  // keeps running; the 0x858 posted afterwards is what ends it.
  ASSERT_TRUE(plat::SendMessageTimeout(w, 0x857, 0, 0, 20000, &result)) << plat::GetLastError();
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(WaitLog("! Application END SESSION Request", 5000));
  EXPECT_TRUE(plat::PostMessage(w, 0x858, 0, 0));
  ExpectOrderlyEnd();
}

// Under a font setup whose fixed fonts Qt reports as not fixed-pitch the program
// starts, shows its window and stops as always.
// A host without the scanner's special user: KZECHO refuses to start with the
// text operators know and, after it, how to add the user on this system; once
// the operator has added it to the running host as told, KZECHO starts.
class KzEchoWithoutScanner : public KzEcho {
 protected:
  // Set in the constructor because SetUp hands the value to inst.Start; after that the host
  // already has its users.
  KzEchoWithoutScanner() { withScannerUser = false; }
};

TEST_F(KzEchoWithoutScanner, SaysHowToAddTheSpecialUserAndStartsOnceItIsAdded) {
  RunResult refused = hosttest::RunProgram(Argv(), Env(), 60000);
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  const std::string box = kztest::ReadFile(scratch / "dialogs.txt");
  // A box is recorded as caption, text and button with bars between them. Carriage returns are
  // written out as a backslash and an r, which keeps each box on one line.
  const std::string told =
      "KZECHO | Vantorim Ravelo User Account Z!KZ Z!LASTREAD Not Found. Please Create Special KZ User Account Before "
      "Continuing.\\r\\rTo add it to the running host: qohost user add \"Z!KZ Z!LASTREAD\" --password-file FILE "
      "(the first line of FILE is its password). | OK\n";
  EXPECT_EQ(box, told);
  // The user is looked for before the log is opened, so a refused start leaves no log behind.
  EXPECT_FALSE(fs::exists(logPath)) << "no run began";

  // As the box says.
  const std::string pw = scratch / "scanner.pw";
  // The tool takes only the first line of this file as the password, so the line end does not
  // become part of it.
  kztest::WriteFile(pw, "scan-only\n");
  RunResult added = hosttest::RunProgram(
      {std::string(KZ_BIN_DIR) + "/qohost", "user", "add", "Z!KZ Z!LASTREAD", "--password-file", pw}, inst.Env(), 30000);
  ASSERT_EQ(added.exitCode, 0) << added.output;
  // The host has not been restarted since the refusal, so this also shows that adding the user to
  // a running host is enough.
  Start();
  Drop("$EXIT.ALL");
  ASSERT_TRUE(WaitLog("Semaphore Triggered Shutdown", 20000)) << Log();
  ExpectOrderlyEnd();
  EXPECT_EQ(kztest::ReadFile(scratch / "dialogs.txt"), told) << "no further box";
}

TEST_F(KzEcho, StartsAndStopsWhenNoFontIsReportedFixed) {
  // Must be set before Start(), which passes the environment to the child.
  extraEnv["FONTCONFIG_FILE"] = kztest::WriteNotFixedFontconfig(scratch.path());
  Start();
  for (int i = 0; i < 100 && !fs::exists(shots + "/kzecho_ready.png"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(shots + "/kzecho_ready.png")) << echo->Output();
  Drop("$EXIT.ALL");
  ASSERT_TRUE(WaitLog("Semaphore Triggered Shutdown", 20000)) << Log();
  ExpectOrderlyEnd();
}

TEST_F(KzEcho, ExitAllSemaphoreClosesAndStays) {
  Start();
  Drop("$EXIT.ALL");
  ASSERT_TRUE(WaitLog("Semaphore Triggered Shutdown", 20000)) << Log();
  ExpectOrderlyEnd();
  // The program leaves this semaphore in place, unlike $NET.0, which is gone once its run has
  // started.
  EXPECT_TRUE(fs::exists(sema + "$EXIT.ALL"));
}

TEST_F(KzEcho, SigtermEndsTheSession) {
  Start();
  echo->Term();
  // Finished by hand, because this kind of end is recognised by other lines in the two logs than
  // those ExpectOrderlyEnd looks for.
  RunResult r = echo->Finish(30000);
  echo.reset();
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(Log().find("! System Wide END SESSION Request"), std::string::npos) << Log();
  EXPECT_NE(HostLog().find("! Data Process END SESSION Shutdown"), std::string::npos) << HostLog();
  EXPECT_EQ(kztest::ReadFile(sema + "KZECHO.DWN"), "--\r\n");
}

TEST_F(KzEcho, TossScanAndNotifyThroughSemaphores) {
  Start();
  // A packet and a bundle from the uplink.
  std::vector<std::string> mk{std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt",
                              scratch / "0000b001.pkt",
                              kUplink,
                              "99:1/999",
                              "--password",
                              "PKTPW",
                              "echo:FIDO_CHAT:2"};
  ASSERT_EQ(hosttest::RunProgram(mk, {}, 30000).exitCode, 0);
  // This packet goes in zipped and the next one bare, so a single toss has to handle both and must
  // log a decompression for this one.
  ASSERT_EQ(
      hosttest::RunProgram(
          {"/usr/bin/zip", "-q", "-j", inst.Path("INBOUND/ECHO/0000ABCD.MO0"), scratch / "0000b001.pkt"}, {}, 30000)
          .exitCode,
      0);
  mk = {std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt",
        inst.Path("INBOUND/ECHO/00000001.PKT"),
        kUplink,
        "99:1/999",
        "--password",
        "PKTPW",
        "--first",
        "10",
        "echo:FIDO_SYSOP:3"};
  ASSERT_EQ(hosttest::RunProgram(mk, {}, 30000).exitCode, 0);
  // And one written by Debian's crashwrite for a node without a packet password.
  ASSERT_EQ(inst.DbTool({"nodes", "add", "99:1/5", "sysop=Crash Writer"}).exitCode, 0);
  // The link gives the second node access to the echo its packet is addressed to; the links made
  // in SetUp are those of the uplink only.
  ASSERT_EQ(inst.DbTool({"links", "add", "99:1/5", "FIDO_CHAT"}).exitCode, 0);
  kztest::WriteFile(scratch / "text.txt", "First line\nSecond line\n");
  RunResult cw =
      hosttest::RunProgram({"/usr/bin/crashwrite", "DIR", inst.Path("INBOUND/ECHO"), "FROMNAME", "Crash Writer",
                            "FROMADDR", "99:1/5", "TONAME", "All", "TOADDR", "99:1/999", "SUBJECT", "Written by crash",
                            "ORIGIN", "Crash origin", "TEXT", scratch / "text.txt", "AREA", "FIDO_CHAT"},
                           {}, 30000);
  ASSERT_EQ(cw.exitCode, 0) << cw.output;
  // Noted before the drop. The program makes a pass every second, and a size read afterwards could
  // already lie behind the END line, so that the wait would never find it.
  size_t mark = Log().size();
  Drop("$TOSS.0");
  ASSERT_TRUE(WaitLog("END MAIL ECHO TOSSER", 60000, mark)) << Log();
  const std::string toss = Log().substr(mark);
  EXPECT_NE(toss.find("BEGIN MAIL ECHO TOSSER"), std::string::npos) << toss;
  EXPECT_NE(toss.find("- Decompressing "), std::string::npos) << toss;
  // The three messages of the bare packet. FIDO_CHAT also ends up with three, but from two
  // sources: two out of the bundle and one from crashwrite.
  EXPECT_EQ(inst.Messages(2).size(), 3u);
  const auto chat = inst.Messages(3);
  ASSERT_EQ(chat.size(), 3u) << toss;
  // Counted over the whole conference, because the order in which the packets are tossed is not
  // part of the test.
  int crash = 0;
  for (const auto& m : chat) crash += m.subject == "Written by crash";
  EXPECT_EQ(crash, 1);

  // Host mail goes out.
  Post(2, "Written at the host");
  mark = Log().size();
  Drop("$SCAN.0");
  ASSERT_TRUE(WaitLog("END ECHO SCANNER", 60000, mark)) << Log();
  EXPECT_GT(kztest::ReadFile(inst.Sys() + "/" + kMailQueueFile).size(), 0u) << Log().substr(mark);
  TossWithCrashmail("FIDO_SYSOP", "Written at the host");

  // The notification report of the uplink.
  const size_t before = inst.Messages(1).size();
  mark = Log().size();
  Drop("$ANOTIFY.0");
  // Waits for the line about the posted message rather than for the end of the run, since the
  // message is what gets checked next.
  ASSERT_TRUE(WaitLog("# Netmail Message Posted Msg# ", 30000, mark)) << Log().substr(mark);
  const auto net = inst.Messages(1);
  ASSERT_EQ(net.size(), before + 1);
  EXPECT_EQ(net.back().subject, "Mail Echo Notification Report");

  plat::HWND w = plat::FindWindow("TProcessServerForm", inst.Root());
  EXPECT_TRUE(plat::PostMessage(w, 0x858, 0, 0));
  ExpectOrderlyEnd();
}

TEST_F(KzEcho, CrashNetmailGetsItsQueueEntryAndPoll) {
  // The uplink is listed with continuous mail: its poll says so.
  TKZConfig cfg{};
  ASSERT_TRUE(ReadConfigRec(inst.Sys() + "/KZCFG.STD", cfg));
  // Answers an error text, so an empty string means success. The CM flag has to be in the nodelist
  // before the netmail run, because the poll's ContinuousMail is expected to be taken from there.
  ASSERT_EQ(kztest::ListOneNode(cfg.NodeListPath.str(), kUplink, kNlDefaultFlags | kNodeFlagCM), "");
  // The netmail is written while KZECHO is not running, so the scan has to find it waiting in the
  // host.
  RunResult sent = hosttest::RunProgram({"/usr/bin/env", "-C", inst.Root(), std::string(KZ_BIN_DIR) + "/kzsend",
                                         kUplink, "/S", "Crash hello", "/F", "PC"},
                                        inst.Env(), 30000);
  ASSERT_EQ(sent.exitCode, 0) << sent.output;
  Start();
  const size_t mark = Log().size();
  Drop("$NET.0");
  ASSERT_TRUE(WaitLog("END NETMAIL SCANNER", 60000, mark)) << Log();
  const std::string net = kztest::ReadFile(inst.Sys() + "/" + kNetQueueFile);
  // A remainder would mean that the file is not made of whole TNetQueRec records, and the
  // comparison below would then say nothing about their number.
  ASSERT_EQ(net.size() % sizeof(TNetQueRec), 0u);
  EXPECT_EQ(net.size(), sizeof(TNetQueRec)) << Log().substr(mark);
  const std::string polls = kztest::ReadFile(inst.Sys() + "/" + kPollQueueFile);
  // Asserted and not just expected, because the copy below reads a full record from this text.
  ASSERT_EQ(polls.size(), sizeof(TPollQueRec)) << Log().substr(mark);
  TPollQueRec poll{};
  std::memcpy(static_cast<void*>(&poll), polls.data(), sizeof poll);
  EXPECT_EQ(AddrToStr(poll.Addr), kUplink);
  EXPECT_EQ(poll.ContinuousMail, 1) << "the poll was queued without the nodelist";

  // The run's semaphore was taken before the run, so a new one is a new request.
  ASSERT_FALSE(fs::exists(sema + "$NET.0")) << Log();
  // A busy netmail queue holds the next run back.
  kztest::WriteFile(sema + "%NETBUSY.3", "");
  const size_t mark2 = Log().size();
  Drop("$NET.0");
  ASSERT_TRUE(WaitLog("! Netmail Queue Busy. Temporarily disabled", 20000, mark2)) << Log();
  // The busy line has been seen by now, so the pass has made its decision, and no run may have
  // begun since mark2.
  EXPECT_EQ(Log().find("BEGIN NETMAIL SCANNER", mark2), std::string::npos);
  EXPECT_NE(Log().find(sema + "%NETBUSY.3 holds the netmail queue", mark2), std::string::npos) << Log().substr(mark2);
  // The skipped run is owed: it runs once the mark is gone, with no new $NET.
  ASSERT_FALSE(fs::exists(sema + "$NET.0"));
  fs::remove(sema + "%NETBUSY.3");
  // Searching from mark2 is still right: no run has begun since then, so the first END line after
  // it belongs to the run that was held back.
  ASSERT_TRUE(WaitLog("END NETMAIL SCANNER", 60000, mark2)) << Log().substr(mark2);
  EXPECT_NE(Log().find("+ Netmail queue free again: the netmail run that waited starts", mark2), std::string::npos);

  plat::HWND w = plat::FindWindow("TProcessServerForm", inst.Root());
  EXPECT_TRUE(plat::PostMessage(w, 0x858, 0, 0));
  ExpectOrderlyEnd();
}

TEST_F(KzEcho, AreafixReplyThenScanStillReachesTheHost) {
  kztest::WriteFile(inst.Sys() + "/KZZONE.TXT", "ZONE 99 testnet 1\r\n");
  ASSERT_EQ(inst.DbTool({"echoes", "add", "FIDO_TECH", "conf=4"}).exitCode, 0);
  // The node is removed and added again to give it an areafix password and level, which the record
  // made in SetUp lacks.
  ASSERT_EQ(inst.DbTool({"nodes", "del", kUplink}).exitCode, 0);
  RunResult d = inst.DbTool({"nodes", "add", kUplink, "sysop=Uplink Sysop", "packet-pwd=PKTPW", "areafix-pwd=FIXPW",
                             "areafix-level=100", "mail-flags=1024"});
  ASSERT_EQ(d.exitCode, 0) << d.output;
  // A netmail to AreaFix. The subject carries the areafix password and the text asks for
  // FIDO_TECH, an echo that exists but to which the uplink has no link yet.
  std::vector<std::string> argv{std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt",
                                inst.Path("INBOUND/ECHO/00000001.PKT"),
                                kUplink,
                                "99:1/999",
                                "--password",
                                "PKTPW",
                                "--subject",
                                "FIXPW",
                                "--text",
                                "+FIDO_TECH|---",
                                "net:AreaFix:1"};
  ASSERT_EQ(hosttest::RunProgram(argv, {}, 30000).exitCode, 0);
  Start();
  size_t mark = Log().size();
  Drop("$TOSS.0");
  ASSERT_TRUE(WaitLog("END MAIL ECHO TOSSER", 60000, mark)) << Log();
  RunResult links = inst.DbTool({"links", "list", "FIDO_TECH"});
  EXPECT_NE(links.output.find(kUplink), std::string::npos) << links.output << Log().substr(mark);
  // At least the request itself and the reply to it.
  EXPECT_GE(inst.Messages(1).size(), 2u) << Log().substr(mark);

  // Posted after the toss has written its own reply into the host, so the scan shows that the same
  // process can still work with the host afterwards.
  Post(2, "Written after the reply");
  mark = Log().size();
  Drop("$SCAN.0");
  ASSERT_TRUE(WaitLog("END ECHO SCANNER", 60000, mark)) << Log();
  const std::string scan = Log().substr(mark);
  // Searched in the whole log and not only in the scan, since a failed login during the toss would
  // count as well.
  EXPECT_EQ(Log().find("Host login failed"), std::string::npos) << Log();
  // Only the message just posted is due: the areafix mail is netmail, which the echo scanner does
  // not pack.
  EXPECT_NE(scan.find("Msgs Packed: 1"), std::string::npos) << scan;

  plat::HWND w = plat::FindWindow("TProcessServerForm", inst.Root());
  EXPECT_TRUE(plat::PostMessage(w, 0x858, 0, 0));
  ExpectOrderlyEnd();
}

TEST_F(KzEcho, LockedLogEndsWithTheReason) {
  // O_CREAT because no run has made the log yet. O_CLOEXEC keeps the descriptor out of the child,
  // which would otherwise share the very lock it is supposed to run into.
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Zeroed because an F_OFD_SETLK request requires l_pid to be 0. The length of 0 makes the lock
  // reach to the end of the file, however far it grows.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  // The lock belongs to this open descriptor, so it holds until the close, which comes only after
  // the program has ended.
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lk), 0);
  RunResult r = hosttest::RunProgram(Argv(), Env(), 30000);
  ::close(fd);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("KZECHO.LOG is held by another process"), std::string::npos) << r.output;
  // The refused program has not written even a separator into the log it could not get.
  EXPECT_EQ(kztest::ReadFile(logPath), "");
}

// A directory the configuration leaves undefined stops the start with a box
// the operator sees at the desktop, not only a line on standard error.
TEST_F(KzEcho, AnUndefinedDirectoryIsShownInABox) {
  TKZConfig cfg{};
  ASSERT_TRUE(ReadConfigRec(inst.Sys() + "/KZCFG.STD", cfg));
  // Only this directory is emptied, so the box can name no other setting.
  cfg.WorkPath = "";
  ASSERT_TRUE(WriteConfigFile(inst.Sys() + "/KZCFG.STD", cfg));
  RunResult r = hosttest::RunProgram(Argv(), Env(), 30000);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  const std::string dialogs = kztest::ReadFile(scratch / "dialogs.txt");
  EXPECT_NE(dialogs.find("KZ System Directory | WorkPath IS NOT DEFINED! | OK"), std::string::npos) << dialogs << r.output;
}

TEST_F(KzEcho, TicImportAndTheFileScanner) {
  const std::string tools = scratch / "tools";
  fs::create_directories(tools);
  // Points the program at a tool directory that is still empty, so the first TIC is imported
  // without a scan. It has to be set before Start().
  extraEnv["KZ_TOOL_DIR"] = tools;
  Start();
  DropTic("IN1.TIC", "NODEDIFF.A12", "diff body");
  size_t mark = Log().size();
  Drop("$TIC.0");
  ASSERT_TRUE(WaitLog("END TIC PROCESSOR", 60000, mark)) << Log();
  EXPECT_TRUE(Imported("NODEDIFF.A12")) << Log().substr(mark);

  // A scanner that removes the file: refused, nothing imported.
  kztest::WriteFile(tools + "/KZFSCAN.BAT", "rm -f \"$3\"\n");
  // The scanner was put in place while the program was running, so it must be looked for at each
  // received file and not once at the start. Another file name and body keep this TIC apart from
  // the one already imported.
  DropTic("IN2.TIC", "NODEDIFF.A13", "diff body two");
  mark = Log().size();
  Drop("$TIC.0");
  ASSERT_TRUE(WaitLog("END TIC PROCESSOR", 60000, mark)) << Log();
  const std::string run = Log().substr(mark);
  EXPECT_NE(run.find("- File Scan: KZFSCAN.BAT"), std::string::npos) << run;
  EXPECT_NE(run.find("! FAILED FILE SCAN"), std::string::npos) << run;
  EXPECT_FALSE(Imported("NODEDIFF.A13"));

  plat::HWND w = plat::FindWindow("TProcessServerForm", inst.Root());
  EXPECT_TRUE(plat::PostMessage(w, 0x858, 0, 0));
  ExpectOrderlyEnd();
}

}  // namespace

namespace {

// Collects the messages instead of showing them. A modal box would keep click() from returning,
// with nobody there to close it.
class E2EBadMgr : public TBadDataMgrForm {
 public:
  using TBadDataMgrForm::TBadDataMgrForm;
  std::vector<std::string> shown;
  void ShowMessage(const std::string& text) override { shown.push_back(text); }
};

}  // namespace

TEST_F(KzEcho, OrphanedEchoMailIsReprocessedFromTheBadMailManager) {
  // This test creates windows in its own process, next to the child, and they need a QApplication
  // first.
  TestApp();
  Start();
  kztest::WriteFile(scratch / "text.txt", "Orphaned line\n");
  // The packet comes from a known node with its right password, so the missing echo FIDO_TECH is
  // the only thing that can send it to the bad mail directory.
  RunResult cw = hosttest::RunProgram(
      {"/usr/bin/crashwrite", "DIR", inst.Path("INBOUND/ECHO"), "FROMNAME", "Uplink Sysop", "FROMADDR", kUplink,
       "TONAME", "All", "TOADDR", "99:1/999", "SUBJECT", "Before its echo", "ORIGIN", "Uplink", "TEXT",
       scratch / "text.txt", "AREA", "FIDO_TECH", "PASSWORD", "PKTPW"},
      {}, 30000);
  ASSERT_EQ(cw.exitCode, 0) << cw.output;
  size_t mark = Log().size();
  Drop("$TOSS.0");
  ASSERT_TRUE(WaitLog("END MAIL ECHO TOSSER", 60000, mark)) << Log();
  EXPECT_NE(Log().find("ORPHAN/UNKNOWN ECHO (FIDO_TECH)", mark), std::string::npos) << Log().substr(mark);
  TKZConfig cfg{};
  ASSERT_TRUE(ReadConfigRec(inst.Sys() + "/KZCFG.STD", cfg));
  // Adds the closing slash that the form and the checks below rely on when they append file names.
  // An empty path stays empty, as a lone slash would mean the root directory.
  auto dir = [](const std::string& p) { return p.empty() || p.back() == '/' ? p : p + "/"; };
  TBadDirs dirs{dir(cfg.BadMailPath.str()), dir(cfg.BadTicsPath.str()), dir(cfg.UnSecurePath.str()),
                dir(cfg.PreTossPath.str()), dir(cfg.PassThruPath.str()), dir(cfg.EchoInPath.str()),
                dir(cfg.TicsInPath.str())};
  const std::string orphanLog = kztest::ReadFile(dirs.BadMail + "$ORPHAN.LOG");
  // The log of orphans starts its line with the tag. It must exist here, so that its absence at
  // the end means something.
  ASSERT_EQ(orphanLog.rfind("FIDO_TECH ", 0), 0u) << orphanLog;
  EXPECT_TRUE(inst.Messages(4).empty());

  // The echo and its link are made only after the first toss, so that the same packet that failed
  // before can now be accepted.
  ASSERT_EQ(inst.DbTool({"echoes", "add", "FIDO_TECH", "conf=4", "dupes=15"}).exitCode, 0);
  ASSERT_EQ(inst.DbTool({"links", "add", kUplink, "FIDO_TECH"}).exitCode, 0);
  // The echo database is opened here as kzecho opens it, shared with the tools.
  if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  TReprocessHooks hooks;
  // Opens the echo database for each question and closes it on return, so it is not held open
  // between calls while the tools and the child use it. A database that cannot be opened gives the
  // same answer as a missing echo.
  hooks.EchoExists = [&](const std::string& tag) {
    TMailEchoBase echoes(inst.Sys() + "/");
    TMailEchoRec rec{};
    return echoes.IsOpen && echoes.FindEcho(tag, rec) > 0;
  };
  {
    E2EBadMgr form(dirs, hooks);
    form.ShowPage(0);
    form.show();
    QApplication::processEvents();
    ASSERT_EQ(form.MailRows().size(), 1u);
    EXPECT_EQ(form.MailGrid()->item(0, 4)->text().toStdString(), "ORPHAN: FIDO_TECH");
    EXPECT_EQ(form.MailGrid()->item(0, 2)->text().toStdString(), kUplink);
    form.grab().save(QString::fromStdString(shots + "/baddata_orphan.png"), "PNG");
    std::string caption;
    std::vector<std::string> lines;
    ASSERT_TRUE(BadMailDetails(dirs, form.MailRows()[0], caption, lines));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ECHO TAG: FIDO_TECH"), lines.end());
    // The details show that the packet has a password but put asterisks in its place.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Packet Password: ********"), lines.end());
    TBadDetailsForm details(caption, lines);
    details.show();
    QApplication::processEvents();
    // When this process was given a directory for pictures, the details picture goes there instead
    // of into the test's scratch directory.
    const char* keep = std::getenv("KZ_TEST_SHOTS");
    details.grab().save(QString::fromStdString((keep ? std::string(keep) : shots) + "/baddata_details_packet.png"),
                        "PNG");
    // The button works on the selected row, so the selection has to come before the click.
    form.MailGrid()->selectRow(0);
    QPushButton* reprocess = form.findChild<QPushButton*>("bMailReprocess");
    ASSERT_NE(reprocess, nullptr);
    EXPECT_EQ(reprocess->text().toStdString(), "&Reprocess");
    reprocess->click();
    // The click runs its handler before it returns, so the message is already in the list.
    ASSERT_EQ(form.shown.size(), 1u);
    EXPECT_EQ(form.shown[0].rfind("PKT FILE MOVE TO ECHO INBOUND.", 0), 0u) << form.shown[0];
    form.accept();
  }
  // The only orphan has gone back to the inbound, so its log is removed and not left behind empty.
  EXPECT_FALSE(fs::exists(dirs.BadMail + "$ORPHAN.LOG"));

  // Noted again, since the first toss has already written an END line that the wait must pass
  // over.
  mark = Log().size();
  Drop("$TOSS.0");
  ASSERT_TRUE(WaitLog("END MAIL ECHO TOSSER", 60000, mark)) << Log();
  const auto tech = inst.Messages(4);
  // Exactly one: the packet moved back by the manager was tossed once, now that its echo exists.
  ASSERT_EQ(tech.size(), 1u) << Log().substr(mark);
  EXPECT_EQ(tech[0].subject, "Before its echo");
  EXPECT_EQ(tech[0].from, "Uplink Sysop");
}

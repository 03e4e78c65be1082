// kzmail SCAN end to end: mail written in the host goes out to the linked
// node as a bundle with its queue entry and poll; tossed mail never goes back
// out; a second scan finds nothing new; TOSS and SCAN in one run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/qscanlib.h"
#include "common/querecs.h"
#include "ftn/kzquelib.h"
#include "ftn/tests/crashmail_util.h"
#include "tests/support/mailenv.h"
#include "ftn/tests/pkt_test_util.h"
#include "tests/support/kztest.h"
#include "tests/support/onenode.h"

namespace fs = std::filesystem;
using hosttest::RunResult;

namespace {

const std::string& kWork = mailenv::WorkRoot();
// The installation itself is 99:1/999: the test packets below are made from this address to that
// one, so mail tossed from them counts as the uplink's own.
const char* const kUplink = "99:1/1";

// Each test gets a fresh installation with two echoes, in conferences 2 and 3, both linked to the
// one uplink. Tests drive the programs from outside and judge them by their output, the files in
// the outbound and the raw queue files, so nothing here depends on state inside kzmail.
class KzMailScan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inst.Start()) << inst.Why();
    ASSERT_NO_FATAL_FAILURE(inst.DbTools({
        // Crash mail: its bundles get a poll at once.
        {"nodes", "add", kUplink, "sysop=Uplink Sysop", "packet-pwd=PKTPW", "mail-flags=1024"},
        {"echoes", "add", "FIDO_SYSOP", "conf=2", "dupes=15"},
        {"echoes", "add", "FIDO_CHAT", "conf=3", "dupes=15"},
        {"links", "add", kUplink, "FIDO_SYSOP"},
        {"links", "add", kUplink, "FIDO_CHAT"}}));
  }

  // The subject also goes into the message text. Every call overwrites the same post.txt, which
  // works because RunProgram has the exit code of qohost before Post returns, so two posts never
  // share the file.
  void Post(int conf, const std::string& subject) {
    const std::string file = scratch / "post.txt";
    kztest::WriteFile(file, "Hello from the host: " + subject + "\n");
    RunResult r = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/qohost", "post", std::to_string(conf), file,
                                        "--from", "Sys Op", "--to", "All", "--subject", subject},
                                       inst.Env(), 30000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  // Every message of every bundle in the outbound, unpacked into scratch.
  std::vector<pkttest::ReadResult> Outbound(std::vector<std::string>* bundles = nullptr) {
    std::vector<pkttest::ReadResult> all;
    // A new folder for each call: if the folder were reused, a second call would count the packets
    // left by the first one again.
    const std::string unpacked = scratch / ("unpacked" + std::to_string(++unpackRound));
    fs::create_directories(unpacked);
    for (const auto& e : fs::directory_iterator(inst.Path("OUTBOUND"))) {
      // The extension includes its dot, so a bundle such as 0000ABC1.MO0 gives ".MO0", four
      // characters, and is taken. A file without an extension gives zero and is passed over.
      if (!e.is_regular_file() || e.path().extension().string().size() != 4) continue;
      if (bundles) bundles->push_back(e.path().filename().string());
      // With -o unzip overwrites without asking, as nobody is there to answer a prompt; -j drops
      // folder names, so the packets lie directly where the loop below looks for them.
      RunResult r = hosttest::RunProgram({"/usr/bin/unzip", "-o", "-j", e.path().string(), "-d", unpacked}, {}, 30000);
      // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
      // in a function that returns a vector.
      EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    for (const auto& p : fs::directory_iterator(unpacked))
      for (auto& m : pkttest::ReadAllMsgs(p.path().string(), 0, 0)) all.push_back(m);
    return all;
  }

  // Reads the queue file as it lies on disk, a plain run of fixed-size records without a header,
  // so the number of records returned is the number of bundles queued.
  std::vector<TMailQueRec> MailQueue() {
    std::vector<TMailQueRec> out;
    const std::string bytes = kztest::ReadFile(inst.Sys() + "/" + kMailQueueFile);
    // Only whole records are taken: a file of two and a half records gives two, and the rest is
    // ignored. An empty file gives an empty vector.
    for (size_t at = 0; at + sizeof(TMailQueRec) <= bytes.size(); at += sizeof(TMailQueRec)) {
      TMailQueRec r;
      // Copying the bytes avoids reading a record through a pointer into a string buffer that need
      // not be aligned for it. The cast to void* tells the compiler that overwriting the object as
      // raw bytes is intended.
      std::memcpy(static_cast<void*>(&r), bytes.data() + at, sizeof r);
      out.push_back(r);
    }
    return out;
  }

  mailenv::Installation inst;
  kztest::TempDir scratch{"kzmailscan"};
  int unpackRound = 0;
};

TEST_F(KzMailScan, HostMailGoesOutAsABundleWithItsQueueEntryAndPoll) {
  // The uplink is listed with continuous mail: its poll says so.
  TKZConfig cfg{};
  // The configuration is read only to learn where the nodelist belongs. The node must be listed
  // before the scan runs, since the scan queues the poll whose ContinuousMail is checked at the
  // end.
  ASSERT_TRUE(ReadConfigRec(inst.Sys() + "/KZCFG.STD", cfg));
  ASSERT_EQ(kztest::ListOneNode(cfg.NodeListPath.str(), kUplink, kNlDefaultFlags | kNodeFlagCM), "");
  Post(2, "First from the host");
  Post(3, "Chat from the host");
  RunResult r = inst.Mail({"SCAN", "/V"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("BEGIN ECHO SCANNER -------------------------------"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("+ Confs scanned: 2  Msgs scanned: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("# Checking Queues for Outgoing Polls"), std::string::npos) << r.output;

  std::vector<std::string> bundles;
  std::vector<pkttest::ReadResult> msgs = Outbound(&bundles);
  // Two echoes but one destination: both messages share a single bundle, and so a single queue
  // entry and a single poll.
  ASSERT_EQ(bundles.size(), 1u) << r.output;
  // A set, so the check does not depend on which echo is scanned first.
  std::set<std::string> subjects;
  for (const auto& m : msgs) subjects.insert(m.subject);
  EXPECT_EQ(subjects, (std::set<std::string>{"First from the host", "Chat from the host"}));

  std::vector<TMailQueRec> queue = MailQueue();
  ASSERT_EQ(queue.size(), 1u);
  const TFtnAddr dest = queue[0].Dest;
  EXPECT_EQ(AddrToStr(dest), kUplink);
  EXPECT_EQ(queue[0].BundleName.str(), bundles[0]);
  const std::string polls = kztest::ReadFile(inst.Sys() + "/" + kPollQueueFile);
  // The size of exactly one record shows that two messages for the same node still queue one poll.
  ASSERT_EQ(polls.size(), sizeof(TPollQueRec)) << r.output;
  TPollQueRec poll{};
  std::memcpy(static_cast<void*>(&poll), polls.data(), sizeof poll);
  EXPECT_EQ(AddrToStr(poll.Addr), kUplink);
  EXPECT_EQ(poll.ContinuousMail, 1) << "the poll was queued without the nodelist";

  // Nothing new: the next scan exports nothing.
  r = inst.Mail({"SCAN"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Msgs Packed: 0"), std::string::npos) << r.output;
  // The entry of the first bundle is still waiting; a second entry would mean the same mail was
  // bundled twice.
  EXPECT_EQ(MailQueue().size(), 1u);
}

TEST_F(KzMailScan, TossThenScanInOneRunNeverSendsTossedMailBack) {
  // Three echo messages from the uplink, placed straight into the echo inbound as a loose packet.
  std::vector<std::string> argv{std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt",
                                inst.Path("INBOUND/ECHO/00000001.PKT"), kUplink, "99:1/999", "--password", "PKTPW",
                                "echo:FIDO_SYSOP:3"};
  ASSERT_EQ(hosttest::RunProgram(argv, {}, 30000).exitCode, 0);
  Post(2, "Written here");
  // The commands are given in lower case and in the reverse order on purpose: the positions
  // compared below show that the order of the arguments does not decide the order of the work.
  // Were SCAN to run first, it would miss the case tested here, as the tossed mail would not be in
  // the host yet.
  RunResult r = inst.Mail({"scan", "toss"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // TOSS ran first, SCAN after it.
  const size_t toss = r.output.find("END MAIL ECHO TOSSER");
  const size_t scan = r.output.find("BEGIN ECHO SCANNER");
  ASSERT_NE(toss, std::string::npos) << r.output;
  ASSERT_NE(scan, std::string::npos) << r.output;
  EXPECT_LT(toss, scan);
  // Three tossed and one posted. All four are in the conference the scan reads, yet only the
  // posted one may leave, since the other three came from the very node that is linked.
  EXPECT_EQ(inst.Messages(2).size(), 4u);
  std::vector<pkttest::ReadResult> msgs = Outbound();
  ASSERT_EQ(msgs.size(), 1u) << r.output;
  EXPECT_EQ(msgs[0].subject, "Written here");
}

TEST_F(KzMailScan, AnAreafixRequestTossedThenTheScanInTheSameRun) {
  // The uplink asks for FIDO_TECH; the reply is posted as netmail, and the scan
  // after it still reaches the host.
  kztest::WriteFile(inst.Sys() + "/KZZONE.TXT", "ZONE 99 testnet 1\r\n");
  // Added without a link, so the uplink can show up in the list of FIDO_TECH further down only
  // through its own request.
  ASSERT_EQ(inst.DbTool({"echoes", "add", "FIDO_TECH", "conf=4"}).exitCode, 0);
  // The node from SetUp has no areafix password, so it is deleted and added again with one. The
  // last checks count on its FIDO_SYSOP link still working after this.
  RunResult d = inst.DbTool({"nodes", "del", kUplink});
  ASSERT_EQ(d.exitCode, 0) << d.output;
  d = inst.DbTool({"nodes", "add", kUplink, "sysop=Uplink Sysop", "packet-pwd=PKTPW", "areafix-pwd=FIXPW",
                   "areafix-level=100", "mail-flags=1024"});
  ASSERT_EQ(d.exitCode, 0) << d.output;
  // The subject carries the password and must match areafix-pwd above; the text holds the request
  // itself.
  std::vector<std::string> argv{std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt",
                                inst.Path("INBOUND/ECHO/00000001.PKT"), kUplink, "99:1/999", "--password", "PKTPW",
                                "--subject", "FIXPW", "--text", "+FIDO_TECH|---", "net:AreaFix:1"};
  ASSERT_EQ(hosttest::RunProgram(argv, {}, 30000).exitCode, 0);
  Post(2, "Written here");
  RunResult r = inst.Mail({"TOSS", "SCAN", "/ND"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.find("Host login failed"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("+ Confs scanned: "), std::string::npos) << r.output;
  RunResult links = inst.DbTool({"links", "list", "FIDO_TECH"});
  EXPECT_NE(links.output.find(kUplink), std::string::npos) << links.output << r.output;
  // The request and the reply are both in the netmail conference.
  EXPECT_GE(inst.Messages(1).size(), 2u) << r.output;
  std::vector<pkttest::ReadResult> msgs = Outbound();
  // The netmail reply is not among the bundled messages: only the echo message posted in the host
  // goes out.
  ASSERT_EQ(msgs.size(), 1u) << r.output;
  EXPECT_EQ(msgs[0].subject, "Written here");
}

TEST_F(KzMailScan, WithoutTheScannerAccountTheScanSaysSo) {
  // An installation of its own, because the fixture's has already been started with the default
  // setup.
  mailenv::Installation bare;
  ASSERT_TRUE(bare.Start(false)) << bare.Why();
  RunResult r = bare.Mail({"SCAN"});
  // The missing account is reported on the output and in KZERROR.LOG, but the command still exits
  // 0, unlike an unreadable echo record, which gives 4.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Z!KZ Z!LASTREAD Not Found"), std::string::npos) << r.output;
  EXPECT_NE(kztest::ReadFile(bare.Path("KZERROR.LOG")).find("Z!KZ Z!LASTREAD Not Found"), std::string::npos);
}

TEST_F(KzMailScan, PassThroughMailGoesToTheOtherDownlinksOnly) {
  ASSERT_NO_FATAL_FAILURE(inst.DbTools({
      {"nodes", "add", "99:1/2", "sysop=Downlink Sysop", "packet-pwd=DOWNPW"},
      {"echoes", "add", "PASS_ECHO", "passthru=1"},
      {"links", "add", kUplink, "PASS_ECHO"},
      {"links", "add", "99:1/2", "PASS_ECHO"}}));
  // The packet comes from the uplink, one of the two nodes linked to PASS_ECHO, so only 99:1/2 is
  // left to receive its three messages.
  std::vector<std::string> argv{std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt",
                                inst.Path("INBOUND/ECHO/00000001.PKT"), kUplink, "99:1/999", "--password", "PKTPW",
                                "echo:PASS_ECHO:3"};
  ASSERT_EQ(hosttest::RunProgram(argv, {}, 30000).exitCode, 0);
  RunResult r = inst.Mail({"TOSS", "/ND"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // PASS_ECHO was added without a conference, so tossing it must put nothing into the host; 2 and
  // 3 are the conferences of the echoes from SetUp.
  for (int conf : {0, 2, 3}) EXPECT_TRUE(inst.Messages(conf).empty()) << conf;
  // This file carries the mail from the TOSS run to the PASSTHRU run. It has to exist between the
  // two and be gone after the second, or the same mail would be there to send again.
  EXPECT_TRUE(fs::exists(inst.Path("WORK/PASSTHRU/$PASSTHR.LOG"))) << r.output;

  r = inst.Mail({"PASSTHRU"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::vector<pkttest::ReadResult> msgs = Outbound();
  // Three and not six: six would mean that the uplink got its own messages back as well.
  ASSERT_EQ(msgs.size(), 3u) << r.output;
  for (const auto& m : msgs) EXPECT_EQ(m.echoTag, "PASS_ECHO");
  std::vector<TMailQueRec> queue = MailQueue();
  ASSERT_EQ(queue.size(), 1u) << r.output;
  const TFtnAddr dest = queue[0].Dest;
  EXPECT_EQ(AddrToStr(dest), "99:1/2");
  EXPECT_FALSE(fs::exists(inst.Path("WORK/PASSTHRU/$PASSTHR.LOG"))) << r.output;
}

TEST_F(KzMailScan, PassthruWithNothingWaitingRunsClean) {
  RunResult r = inst.Mail({"PASSTHRU"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("BEGIN PASSTHRU/PRETOSS SCAN ----------------------"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("END PASSTHRU/PRETOSS SCAN ------------------------"), std::string::npos) << r.output;
}

// An echo record that cannot be read stops the scan there and fails the command.
TEST_F(KzMailScan, AnUnreadableEchoRecordFailsTheScan) {
  // There is mail to export, so the scan has real work when it meets the damaged record.
  Post(2, "First from the host");
  // The last echo's bytes are lost and the header no longer counts it (so
  // the database still opens), but its keys remain: reading it fails.
  const std::string dat = inst.Sys() + "/KZMECHO.DAT";
  // One byte less is enough: the last record is no longer complete, while the records before it
  // stay whole.
  fs::resize_file(dat, fs::file_size(dat) - 1);
  {
    // Opening with both in and out keeps the contents; out alone would empty the file. The
    // enclosing block closes the stream, so the changed header is on disk before kzmail opens the
    // database.
    std::fstream f(dat, std::ios::binary | std::ios::in | std::ios::out);
    int32_t allocated = 0;
    f.seekg(8);
    f.read(reinterpret_cast<char*>(&allocated), 4);
    --allocated;
    // The read left the position at 12. Going back to 8 puts the new count over the old one, and a
    // file stream needs such a repositioning between reading and writing anyway.
    f.seekp(8);
    f.write(reinterpret_cast<const char*>(&allocated), 4);
  }
  RunResult r = inst.Mail({"SCAN"});
  // The failure shows in the exit code and the error line, yet the scanner still prints its
  // closing line, so it ends in order and does not break off.
  EXPECT_EQ(r.exitCode, 4) << r.output;
  EXPECT_NE(r.output.find("! Scan IsamError"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("END ECHO SCANNER"), std::string::npos) << r.output;
}

}  // namespace

namespace {

// A root whose closing "/" makes it 36 characters long, the longest whose
// directories fit the configuration's fields: its echo outbound (45
// characters) does not fit a downlink record's or a queue entry's 40. The
// scan still bundles into that outbound, queues the bundle (its entry names
// no directory: the echo outbound) and polls the node, and crashmail as the
// node tosses what it gets.
TEST(KzMailScanLongRoot, BundlesGoIntoTheOutboundQueuedAndTossedByCrashmail) {
  mailenv::Installation inst;
  // Has to come before Start, which creates the root; the check after it confirms the length,
  // because a shorter root would let the outbound fit and test nothing.
  inst.UseRootLength(36);
  ASSERT_TRUE(inst.Start()) << inst.Why();
  ASSERT_EQ(inst.Root().size() + 1, 36u) << inst.Root();
  ASSERT_NO_FATAL_FAILURE(inst.DbTools({
      {"nodes", "add", kUplink, "sysop=Uplink Sysop", "mail-flags=1024"},
      {"echoes", "add", "FIDO_SYSOP", "conf=2", "dupes=15"},
      {"links", "add", kUplink, "FIDO_SYSOP"}}));
  kztest::TempDir scratch("kzmaillong");
  kztest::WriteFile(scratch / "post.txt", "Hello from a long root\n");
  RunResult posted = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/qohost", "post", "2", scratch / "post.txt",
                                           "--from", "Sys Op", "--to", "All", "--subject", "Long root"},
                                          inst.Env(), 30000);
  ASSERT_EQ(posted.exitCode, 0) << posted.output;

  RunResult r = inst.Mail({"SCAN"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.find("Error Adding Record to Echo Queue"), std::string::npos) << r.output;
  std::vector<std::string> bundles;
  // No filter on the extension here, unlike Outbound above: any other file left in the outbound
  // makes the count fail.
  for (const auto& e : fs::directory_iterator(inst.Path("OUTBOUND"))) bundles.push_back(e.path().filename());
  ASSERT_EQ(bundles.size(), 1u) << r.output;
  // Not "<root>/OUTBOUND<bundle>", as a directory cut to 40 characters made it.
  for (const auto& e : fs::directory_iterator(inst.Root()))
    EXPECT_FALSE(e.is_regular_file() && e.path().filename().string().rfind("OUTBOUND", 0) == 0) << e.path();
  const std::string queue = kztest::ReadFile(inst.Sys() + "/" + kMailQueueFile);
  ASSERT_EQ(queue.size(), sizeof(TMailQueRec)) << r.output;
  TMailQueRec q;
  std::memcpy(static_cast<void*>(&q), queue.data(), sizeof q);
  EXPECT_EQ(q.BundleName.str(), bundles[0]);
  EXPECT_EQ(q.BundleDir.str(), "");
  // With an empty BundleDir the path is built from the outbound handed in, which is how a reader
  // of the queue finds a bundle whose folder did not fit the record.
  EXPECT_EQ(MailBundlePath(inst.Path("OUTBOUND/"), q), inst.Path("OUTBOUND/") + bundles[0]);
  EXPECT_EQ(kztest::ReadFile(inst.Sys() + "/" + kPollQueueFile).size(), sizeof(TPollQueRec)) << r.output;

  // Crashmail as 99:1/1 tosses the bundle's packet.
  const std::string cm = scratch / "cm";
  for (const char* sub : {"in", "outbound", "tmp", "msg/netmail", "msg/bad", "msg/echo"})
    fs::create_directories(cm + "/" + sub);
  // The template's addresses, echo name and folders are replaced by this test's. The search
  // resumes behind each inserted text: "2:5020/1" found at 10 becomes the six characters "99:1/1"
  // and the search goes on at 16, so inserted text is never searched again for the same pattern.
  std::string prefs = kztest::ReadFile(std::string(KZ_REPO_DIR) + "/testdata/crashmail/crashmail.prefs");
  ASSERT_FALSE(prefs.empty());
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"@DIR@", cm}, {"2:5020/1", kUplink}, {"2:5020/9", "99:1/999"}, {"DEFAULTZONE 2", "DEFAULTZONE 99"},
           {"\"MY.ECHO\"", "\"FIDO_SYSOP\""}, {"msg/myecho", "msg/echo"}})
    for (size_t at = 0; (at = prefs.find(from, at)) != std::string::npos; at += to.size()) prefs.replace(at, from.size(), to);
  kztest::WriteFile(cm + "/crashmail.prefs", prefs);
  RunResult unzip = hosttest::RunProgram(
      {"/usr/bin/unzip", "-o", "-j", inst.Path("OUTBOUND/") + bundles[0], "-d", scratch / "unpacked"}, {}, 30000);
  ASSERT_EQ(unzip.exitCode, 0) << unzip.output;
  int n = 0;
  for (const auto& p : fs::directory_iterator(scratch / "unpacked")) {
    char name[16];
    // Eight hex digits, ".pkt" and the closing zero take 13 of the 16 bytes; the first packet
    // becomes 00000001.pkt.
    std::snprintf(name, sizeof name, "%08x.pkt", ++n);
    fs::copy_file(p.path(), cm + "/in/" + name);
  }
  // One message for one node makes one packet, so anything else in the bundle stops the test
  // before crashmail runs.
  ASSERT_EQ(n, 1);
  ASSERT_EQ(crashtest::RunPeer({"crashmail", "SETTINGS", cm + "/crashmail.prefs", "TOSS"}, cm, cm + "/run.log"), 0)
      << kztest::ReadFile(cm + "/run.log");
  std::vector<std::string> subjects;
  for (const auto& f : crashtest::MsgFiles(cm + "/msg/echo")) subjects.push_back(crashtest::ParseMsgFile(f).subject);
  // Comparing whole vectors checks the count as well: a message that is lost, doubled or put
  // elsewhere by crashmail fails here.
  EXPECT_EQ(subjects, std::vector<std::string>{"Long root"}) << kztest::ReadFile(cm + "/crashmail.log");
}

}  // namespace

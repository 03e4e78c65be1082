// kzmail TOSS end to end: packets and bundles written by the suite's packet
// writer are tossed by the real program into a running qoserver; a second toss
// of the same mail adds nothing; and a toss killed at random points, then run
// again (with PASSTHRU runs between), leaves every message in the host and at
// the downlink exactly once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/cfglib.h"
#include "common/crclib.h"
#include "common/strlib.h"
#include "ftn/tests/pkt_test_util.h"
#include "tests/support/mailenv.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;
using hosttest::RunResult;

namespace {

const std::string& kWork = mailenv::WorkRoot();
const char* const kUplink = "99:1/1";
const char* const kOurs = "99:1/999";

// Writes a packet from the uplink to us with the suite's packet writer.
void MakePkt(const std::string& path, int first, const std::vector<std::string>& specs, int size = 0) {
  std::vector<std::string> argv{std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt", path, kUplink, kOurs,
                                "--password", "PKTPW", "--first", std::to_string(first)};
  if (size > 0) argv.insert(argv.end(), {"--size", std::to_string(size)});
  argv.insert(argv.end(), specs.begin(), specs.end());
  RunResult r = hosttest::RunProgram(argv, {}, 30000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

void Zip(const std::string& bundle, const std::vector<std::string>& files) {
  std::vector<std::string> argv{"/usr/bin/zip", "-q", "-j", bundle};
  argv.insert(argv.end(), files.begin(), files.end());
  RunResult r = hosttest::RunProgram(argv, {}, 30000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

// Files of a directory whose upper-cased name matches one of the extensions.
std::vector<std::string> FilesWith(const std::string& dir, const std::set<std::string>& exts) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    for (char& c : ext) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (exts.empty() || exts.count(ext)) out.push_back(e.path().filename().string());
  }
  return out;
}

// How often each subject is in the host, over the given conferences; every
// message there must carry the tosser's network word.
std::map<std::string, int> SubjectCounts(mailenv::Installation& inst, const std::vector<int>& confs) {
  std::map<std::string, int> counts;
  for (int c : confs)
    for (const mailenv::HostMsg& m : inst.Messages(c)) {
      ++counts[m.subject];
      EXPECT_EQ(m.network, "KZTOSS") << m.subject;
    }
  return counts;
}

class KzMailToss : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inst.Start()) << inst.Why();
    ASSERT_NO_FATAL_FAILURE(inst.DbTools({
        {"nodes", "add", kUplink, "sysop=Uplink Sysop", "packet-pwd=PKTPW"},
        {"echoes", "add", "FIDO_SYSOP", "conf=2", "dupes=15"},
        {"echoes", "add", "FIDO_CHAT", "conf=3", "dupes=15"},
        {"echoes", "add", "FIDO_TECH", "conf=4", "dupes=15"},
        {"links", "add", kUplink, "FIDO_SYSOP"},
        {"links", "add", kUplink, "FIDO_CHAT"},
        {"links", "add", kUplink, "FIDO_TECH"}}));
    echoIn = inst.Path("INBOUND/ECHO");
  }
  mailenv::Installation inst;
  std::string echoIn;
  kztest::TempDir scratch{"kzmailpkt"};
};

TEST_F(KzMailToss, PacketsAndBundlesGoIntoTheirConferencesOnce) {
  MakePkt(echoIn + "/00000001.PKT", 1, {"echo:FIDO_SYSOP:3", "echo:FIDO_CHAT:2", "echo:NO_SUCH_ECHO:1"});
  fs::copy_file(echoIn + "/00000001.PKT", scratch / "again.pkt");
  MakePkt(scratch / "0000b001.pkt", 100, {"echo:FIDO_SYSOP:2", "echo:FIDO_TECH:1"});
  Zip(echoIn + "/0000ABCD.MO0", {scratch / "0000b001.pkt"});

  RunResult r = inst.Mail({"TOSS", "/ND"});
  ASSERT_EQ(r.exitCode, 0) << r.output;

  std::map<std::string, int> want{{"FIDO_SYSOP message 1", 1},   {"FIDO_SYSOP message 2", 1},
                                  {"FIDO_SYSOP message 3", 1},   {"FIDO_SYSOP message 100", 1},
                                  {"FIDO_SYSOP message 101", 1}};
  EXPECT_EQ(SubjectCounts(inst, {2}), want);
  EXPECT_EQ(SubjectCounts(inst, {3}), (std::map<std::string, int>{{"FIDO_CHAT message 4", 1}, {"FIDO_CHAT message 5", 1}}));
  EXPECT_EQ(SubjectCounts(inst, {4}), (std::map<std::string, int>{{"FIDO_TECH message 102", 1}}));
  EXPECT_TRUE(inst.Messages(0).empty());
  EXPECT_TRUE(FilesWith(echoIn, {".PKT", ".PKS", ".MO0"}).empty());
  // The message of an echo we do not carry is kept as bad mail.
  EXPECT_FALSE(FilesWith(inst.Path("BAD/MAIL"), {}).empty());

  const std::string log = kztest::ReadFile(inst.Path("KZMAIL.LOG"));
  EXPECT_NE(log.find(std::string(70, '-') + " "), std::string::npos);
  EXPECT_NE(log.find(" BEGIN MAIL ECHO TOSSER ---------------------------\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" END MAIL ECHO TOSSER -----------------------------\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("- Decompressing "), std::string::npos) << log;
  EXPECT_NE(log.find("# Processing Mail Bundle: "), std::string::npos) << log;

  // The same packet again, with dupe checking: the dupe base knows every
  // message, so nothing new reaches the host (nor is offered to it).
  fs::copy_file(scratch / "again.pkt", echoIn + "/00000002.PKT");
  r = inst.Mail({"toss", "-nd"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("! DUPE CRC ("), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("DUPLICATE_RECORD"), std::string::npos) << r.output;
  EXPECT_EQ(SubjectCounts(inst, {2}), want);
  EXPECT_EQ(inst.Messages(3).size(), 2u);
  EXPECT_TRUE(FilesWith(echoIn, {".PKT"}).empty());
}

// Echo tags longer than the tag key: each echo's mail lands in its own
// conference, and mail for a third tag with the same prefix is an orphan.
// (Within one network the echo base refuses a second tag with the same key, so
// the two carried echoes are of two networks.)
TEST_F(KzMailToss, LongTagsSharingTheirKeyPrefixAreToldApart) {
  const std::string prefix = "ZZ.VERY.LONG.ECHO.TAG.NAME.SHARED.PREFIX.";  // 41 characters
  ASSERT_NO_FATAL_FAILURE(inst.DbTools({
      {"echoes", "add", prefix + "ONE", "conf=3", "dupes=15", "net=NETONE"},
      {"echoes", "add", prefix + "TWO", "conf=4", "dupes=15", "net=NETTWO"}}));
  MakePkt(echoIn + "/00000001.PKT", 1,
          {"echo:" + prefix + "TWO:1", "echo:" + prefix + "ONE:1", "echo:" + prefix + "THREE:1"});
  RunResult r = inst.Mail({"TOSS", "/ND"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(SubjectCounts(inst, {3}), (std::map<std::string, int>{{prefix + "ONE message 2", 1}})) << r.output;
  EXPECT_EQ(SubjectCounts(inst, {4}), (std::map<std::string, int>{{prefix + "TWO message 1", 1}})) << r.output;
  EXPECT_NE(r.output.find("! ORPHAN/UNKNOWN ECHO (" + prefix + "THREE)"), std::string::npos) << r.output;
}

TEST_F(KzMailToss, WithoutNdDupeCheckingIsOff) {
  MakePkt(echoIn + "/00000001.PKT", 1, {"echo:FIDO_SYSOP:1"});
  RunResult r = inst.Mail({"TOSS", "/V"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("- Dupe Checking is Disabled"), std::string::npos) << r.output;
  EXPECT_EQ(inst.Messages(2).size(), 1u);
  EXPECT_FALSE(fs::exists(inst.Sys() + "/CRC.DUP"));
  MakePkt(echoIn + "/00000002.PKT", 2, {"echo:FIDO_SYSOP:1"});
  r = inst.Mail({"TOSS", "/ND"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(fs::exists(inst.Sys() + "/CRC.DUP"));
  EXPECT_EQ(inst.Messages(2).size(), 2u);
}

TEST_F(KzMailToss, TestModeAndUnsecuredMail) {
  // /NA: the messages are named in the log, the host gets none.
  MakePkt(echoIn + "/00000001.PKT", 1, {"echo:FIDO_SYSOP:2"});
  RunResult r = inst.Mail({"TOSS", "/NA"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("! TEST ONLY"), std::string::npos) << r.output;
  EXPECT_TRUE(inst.Messages(2).empty());

  // A packet with the wrong password is set aside; with /US it is tossed.
  std::vector<std::string> argv{std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt", echoIn + "/00000002.PKT", kUplink,
                                kOurs, "--password", "WRONG", "--first", "10", "echo:FIDO_SYSOP:1"};
  ASSERT_EQ(hosttest::RunProgram(argv, {}, 30000).exitCode, 0);
  r = inst.Mail({"TOSS"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(inst.Messages(2).empty());
  std::vector<std::string> aside = FilesWith(inst.Path("BAD/UNSECURE"), {".BPP"});
  ASSERT_EQ(aside.size(), 1u) << r.output;
  EXPECT_EQ(r.output.find("WRONG"), std::string::npos) << "a packet password in the log: " << r.output;

  fs::rename(inst.Path("BAD/UNSECURE/" + aside[0]), echoIn + "/00000003.PKT");
  r = inst.Mail({"TOSS", "/US"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::vector<mailenv::HostMsg> msgs = inst.Messages(2);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].subject, "FIDO_SYSOP message 10");
}

// A packet the run could not finish (here its pre-toss copy cannot be written:
// a foreign file holds the copy's name) stays in the inbound, and the run says
// so and fails, rather than ending as if all were done; the next run finishes it.
TEST_F(KzMailToss, APacketLeftUnfinishedFailsTheRun) {
  const std::string copy = inst.Path("WORK/PRETOSS/" + LongToHex(CrcOfStr(32, "FIDO_SYSOP")) + ".PKT");
  fs::create_directories(inst.Path("WORK/PRETOSS"));
  kztest::WriteFile(copy, "not a packet");
  MakePkt(echoIn + "/00000001.PKT", 1, {"echo:FIDO_SYSOP:2"});
  RunResult r = inst.Mail({"TOSS", "/ND"});
  EXPECT_NE(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("1 packet(s) left in the inbound unfinished"), std::string::npos) << r.output;
  EXPECT_EQ(FilesWith(echoIn, {".PKT"}), std::vector<std::string>{"00000001.PKT"});

  fs::remove(copy);
  r = inst.Mail({"TOSS", "/ND"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.find("left in the inbound"), std::string::npos) << r.output;
  EXPECT_TRUE(FilesWith(echoIn, {".PKT"}).empty());
  EXPECT_EQ(inst.Messages(2).size(), 2u);
}

// Every message of every packet of every bundle in the outbound (the bundles
// unpacked into DIR), by subject.
std::map<std::string, int> OutboundSubjects(const std::string& outbound, const std::string& dir) {
  std::map<std::string, int> counts;
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(outbound)) {
    if (!e.is_regular_file()) continue;
    RunResult r = hosttest::RunProgram({"/usr/bin/unzip", "-o", "-qq", e.path().string(), "-d", dir}, {}, 30000);
    EXPECT_EQ(r.exitCode, 0) << e.path() << ": " << r.output;
  }
  for (const auto& p : fs::directory_iterator(dir))
    for (const auto& m : pkttest::ReadAllMsgs(p.path().string(), 0, 0)) ++counts[m.subject];
  return counts;
}

// A toss killed at random points and run again, with a PASSTHRU run between
// each kill and the rerun: every message ends in the host once, and its
// pre-toss copy goes to the downlink once, however the kills fell between a
// copy's write and the toss's note of it.
TEST_F(KzMailToss, KilledAtRandomPointsEveryMessageEndsInTheHostOnce) {
  // Netmail of our zone goes to conference 1.
  kztest::WriteFile(inst.Sys() + "/KZZONE.TXT", "ZONE 99 testnet 1\r\n");
  // A downlink of the three echoes: PASSTHRU sends it the pre-toss copies.
  ASSERT_NO_FATAL_FAILURE(inst.DbTools({
      {"nodes", "add", "99:1/2", "sysop=Downlink Sysop"},
      {"links", "add", "99:1/2", "FIDO_SYSOP"},
      {"links", "add", "99:1/2", "FIDO_CHAT"},
      {"links", "add", "99:1/2", "FIDO_TECH"}}));
  int waited = 0;  // PASSTHRU runs that left a packet to its interrupted toss
  // Loose packets and a bundle of three packets: echomail in three echoes and netmail.
  std::set<std::string> expected;
  int first = 1;
  auto add = [&](const std::string& path) {
    const int start = first;
    std::vector<std::string> specs;
    for (const auto& [tag, n] : std::vector<std::pair<std::string, int>>{
             {"FIDO_SYSOP", 40}, {"FIDO_CHAT", 30}, {"FIDO_TECH", 25}}) {
      specs.push_back("echo:" + tag + ":" + std::to_string(n));
      for (int k = 0; k < n; ++k) expected.insert(tag + " message " + std::to_string(first++));
    }
    specs.push_back("net:Sys Op:5");
    for (int k = 0; k < 5; ++k) expected.insert("Netmail " + std::to_string(first++));
    MakePkt(path, start, specs, 400);
  };
  for (int p = 0; p < 8; ++p) add(echoIn + "/0000100" + std::to_string(p) + ".PKT");
  // Three bundles: one with two packets, two with one each.
  const std::vector<std::string> bundles{"0000ABC1.TU0", "0000ABC2.TU0", "0000ABC3.TU0"};
  std::vector<std::string> two{scratch / "0000b001.pkt", scratch / "0000b002.pkt"};
  for (const std::string& p : two) add(p);
  Zip(echoIn + "/" + bundles[0], two);
  for (int b = 1; b < 3; ++b) {
    const std::string p = scratch / ("0000c00" + std::to_string(b) + ".pkt");
    add(p);
    Zip(echoIn + "/" + bundles[b], {p});
  }
  ASSERT_EQ(expected.size(), 1200u);
  auto bundlesLeft = [&] {
    for (const std::string& b : bundles)
      if (fs::exists(echoIn + "/" + b)) return true;
    return false;
  };

  unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* s = std::getenv("KZ_KILL_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  SCOPED_TRACE("KZ_KILL_SEED=" + std::to_string(seed));

  // Kill points: shortly after a bundle's unpacking starts, somewhere in the
  // posting of a packet, just after a netmail message, or anywhere at all.
  std::map<std::string, int> kills;
  // KZ_KEEP_FAILED=DIR keeps a failed run's installation in DIR, with the
  // output of every run in DIR/runs.txt: the kills are timed at random, so
  // the seed alone may not show the same run again.
  std::string trail;
  struct KeepOnFailure {
    const mailenv::Installation& inst;
    const std::string& trail;
    ~KeepOnFailure() {
      const char* dir = std::getenv("KZ_KEEP_FAILED");
      if (dir == nullptr || !::testing::Test::HasFailure()) return;
      std::error_code ec;
      fs::copy(inst.Root(), dir, fs::copy_options::recursive, ec);
      kztest::WriteFile(std::string(dir) + "/runs.txt", trail);
    }
  } keep{inst, trail};
  for (int round = 0; round < 30; ++round) {
    hosttest::Child c(inst.MailArgv({"TOSS", "/ND"}), inst.Env());
    ASSERT_TRUE(c.Started());
    std::string where;
    // The bundles are all unpacked before any packet is tossed: while one is
    // left, the rounds aim at the unpacking (a dozen at most).
    // A bundle whose unpacking an earlier round finished is not unpacked again:
    // the run then goes straight to its packets, and the round aims at those.
    const int mode = bundlesLeft() && kills["unpacking"] < 12 ? 0 : 1 + round % 3;
    const int first = mode == 0 ? c.WaitForAny({"- Decompressing ", "Processing Mail Packet"}, 5000) : -1;
    if (first == 0) {
      where = "unpacking";
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 10000));
    } else if ((mode == 0 && first == 1) || (mode == 1 && c.WaitFor("Processing Mail Packet", 5000))) {
      where = "posting";
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15000));
    } else if (mode == 2 && c.WaitFor("+ New Netmail From", 5000)) {
      where = "netmail";
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    } else {
      where = "anywhere";
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    }
    c.Kill();
    RunResult r = c.Finish(30000);
    if (r.exitCode == 0) break;  // it finished before the kill: nothing left to interrupt
    ++kills[where];
    trail += "==== round " + std::to_string(round) + " killed " + where + "\n" + r.output;
    // The pre-toss copies go out before the rerun: only what the killed toss settled.
    RunResult pass = inst.Mail({"PASSTHRU"});
    trail += "==== passthru\n" + pass.output;
    ASSERT_EQ(pass.exitCode, 0) << pass.output;
    if (pass.output.find("an interrupted toss has not settled") != std::string::npos) ++waited;
  }
  RunResult last = inst.Mail({"TOSS", "/ND"});
  trail += "==== last\n" + last.output;
  ASSERT_EQ(last.exitCode, 0) << last.output;
  RunResult pass = inst.Mail({"PASSTHRU"});
  trail += "==== last passthru\n" + pass.output;
  ASSERT_EQ(pass.exitCode, 0) << pass.output;
  EXPECT_EQ(pass.output.find("has not settled"), std::string::npos) << pass.output;
  EXPECT_TRUE(FilesWith(inst.Path("WORK/PRETOSS"), {".PKT"}).empty()) << pass.output;
  std::map<std::string, int> sent = OutboundSubjects(inst.Path("OUTBOUND"), scratch / "sent");
  for (const std::string& subject : expected) {
    if (subject.rfind("Netmail", 0) == 0) continue;
    EXPECT_EQ(sent[subject], 1) << subject << " to the downlink";
  }
  for (const auto& [subject, n] : sent) EXPECT_TRUE(expected.count(subject)) << "unexpected " << subject;
  EXPECT_GT(kills["unpacking"], 0);
  EXPECT_GT(kills["posting"], 0);
  EXPECT_GT(kills["netmail"], 0);

  std::map<std::string, int> counts = SubjectCounts(inst, {1, 2, 3, 4});
  for (const std::string& subject : expected) EXPECT_EQ(counts[subject], 1) << subject;
  for (const auto& [subject, n] : counts) EXPECT_TRUE(expected.count(subject)) << "unexpected " << subject;
  EXPECT_TRUE(FilesWith(echoIn, {".PKT", ".PKS", ".TU0"}).empty());
  std::cout << "kills while unpacking " << kills["unpacking"] << ", posting " << kills["posting"] << ", netmail "
            << kills["netmail"] << ", anywhere "
            << kills["anywhere"] << " (seed " << seed << "); PASSTHRU left a packet to its toss " << waited
            << " times; bad mail:";
  for (const std::string& f : FilesWith(inst.Path("BAD/MAIL"), {})) std::cout << " " << f;
  std::cout << "\n";
}

// A run of 1,000 one-message packets killed at random points and run again:
// every message ends in the host once, and the dupe base kept the key of
// every message tossed, so the same messages in new packets are all dupes.
TEST_F(KzMailToss, ManySmallPacketsKilledAtRandomPointsKeepTheDupeBase) {
  constexpr int kPackets = 1000;
  std::set<std::string> expected;
  const fs::path made = scratch / "small";
  fs::create_directories(made);
  for (int i = 1; i <= kPackets; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%08X.PKT", static_cast<unsigned>(i));
    ASSERT_NO_FATAL_FAILURE(MakePkt((made / name).string(), i, {"echo:FIDO_SYSOP:1"}, 300));
    expected.insert("FIDO_SYSOP message " + std::to_string(i));
  }
  for (const auto& e : fs::directory_iterator(made)) fs::copy_file(e.path(), echoIn + "/" + e.path().filename().string());

  unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* s = std::getenv("KZ_KILL_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  SCOPED_TRACE("KZ_KILL_SEED=" + std::to_string(seed));
  int kills = 0;
  for (int round = 0; round < 15; ++round) {
    hosttest::Child c(inst.MailArgv({"TOSS", "/ND"}), inst.Env());
    ASSERT_TRUE(c.Started());
    if (c.WaitFor("Processing Mail Packet", 10000))
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400000));
    c.Kill();
    RunResult r = c.Finish(30000);
    if (r.exitCode == 0) break;  // nothing left to interrupt
    ++kills;
  }
  RunResult last = inst.Mail({"TOSS", "/ND"}, 300000);
  ASSERT_EQ(last.exitCode, 0) << last.output;
  EXPECT_GT(kills, 0);
  EXPECT_TRUE(FilesWith(echoIn, {".PKT"}).empty());
  std::map<std::string, int> counts = SubjectCounts(inst, {2});
  for (const std::string& subject : expected) EXPECT_EQ(counts[subject], 1) << subject;
  EXPECT_EQ(counts.size(), expected.size());

  // The same messages again, in packets of other names: the dupe base knows each.
  for (const auto& e : fs::directory_iterator(made))
    fs::copy_file(e.path(), echoIn + "/1" + e.path().filename().string().substr(1));
  RunResult again = inst.Mail({"TOSS", "/ND"}, 300000);
  ASSERT_EQ(again.exitCode, 0) << again.output;
  size_t dupes = 0;
  for (size_t at = again.output.find("! DUPE CRC"); at != std::string::npos; at = again.output.find("! DUPE CRC", at + 1))
    ++dupes;
  EXPECT_EQ(dupes, expected.size()) << "kills " << kills;
  counts = SubjectCounts(inst, {2});
  for (const std::string& subject : expected) EXPECT_EQ(counts[subject], 1) << subject;
  // What the killed runs left of their journals is swept by the next run that
  // tosses a packet (spares, empty journals, and the journals of packets
  // deleted before their journals could be), and that run leaves none of its
  // own.
  for (const auto& e : fs::directory_iterator(inst.Sys() + "/TOSSJRN")) {
    std::error_code ec;
    ADD_FAILURE() << e.path().filename().string() << " (" << fs::file_size(e.path(), ec) << " bytes) left";
  }
}

// Two tosses of one inbound at once (a second operator, or a scheduler that
// starts one while the last still runs): each packet is tossed by one of
// them, what one leaves the next run takes, and every message ends in the
// host once, with no journal left behind.
TEST_F(KzMailToss, TwoTossesAtOnceTossEveryMessageOnce) {
  constexpr int kPackets = 600;
  std::set<std::string> expected;
  for (int i = 1; i <= kPackets; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%08X.PKT", static_cast<unsigned>(i));
    ASSERT_NO_FATAL_FAILURE(MakePkt(echoIn + "/" + name, i, {"echo:FIDO_SYSOP:1"}, 300));
    expected.insert("FIDO_SYSOP message " + std::to_string(i));
  }
  hosttest::Child first(inst.MailArgv({"TOSS", "/ND"}), inst.Env());
  hosttest::Child second(inst.MailArgv({"TOSS", "/ND"}), inst.Env());
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(second.Started());
  RunResult a = first.Finish(300000), b = second.Finish(300000);
  RunResult last = inst.Mail({"TOSS", "/ND"}, 300000);
  ASSERT_EQ(last.exitCode, 0) << last.output;
  EXPECT_TRUE(FilesWith(echoIn, {".PKT"}).empty());
  std::map<std::string, int> counts = SubjectCounts(inst, {2});
  for (const std::string& subject : expected) EXPECT_EQ(counts[subject], 1) << subject;
  EXPECT_EQ(counts.size(), expected.size()) << a.output.substr(0, 2000) << b.output.substr(0, 2000);
  for (const auto& e : fs::directory_iterator(inst.Sys() + "/TOSSJRN")) {
    std::error_code ec;
    ADD_FAILURE() << e.path().filename().string() << " (" << fs::file_size(e.path(), ec) << " bytes) left";
  }
}

// The host itself killed (SIGKILL) in the middle of a toss, then started
// again on its data: the tosser's next run leaves every message in the host
// exactly once. What the host acknowledged before the kill survived it, and
// what it did not acknowledge is posted again.
TEST_F(KzMailToss, HostKilledDuringATossEveryMessageEndsInTheHostOnce) {
  kztest::WriteFile(inst.Sys() + "/KZZONE.TXT", "ZONE 99 testnet 1\r\n");
  std::set<std::string> expected;
  int first = 1;
  for (int p = 0; p < 6; ++p) {
    const int start = first;
    std::vector<std::string> specs;
    for (const auto& [tag, n] : std::vector<std::pair<std::string, int>>{
             {"FIDO_SYSOP", 120}, {"FIDO_CHAT", 100}, {"FIDO_TECH", 75}}) {
      specs.push_back("echo:" + tag + ":" + std::to_string(n));
      for (int k = 0; k < n; ++k) expected.insert(tag + " message " + std::to_string(first++));
    }
    specs.push_back("net:Sys Op:5");
    for (int k = 0; k < 5; ++k) expected.insert("Netmail " + std::to_string(first++));
    MakePkt(echoIn + "/0000200" + std::to_string(p) + ".PKT", start, specs, 300);
  }
  ASSERT_EQ(expected.size(), 1800u);

  unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* s = std::getenv("KZ_KILL_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  SCOPED_TRACE("KZ_KILL_SEED=" + std::to_string(seed));
  int killed = 0, stopped = 0;
  for (int round = 0; round < 4; ++round) {
    hosttest::Child c(inst.MailArgv({"TOSS", "/ND"}), inst.Env());
    ASSERT_TRUE(c.Started());
    if (!c.WaitFor("Processing Mail Packet", 10000)) {
      ASSERT_EQ(c.Finish(30000).exitCode, 0);
      break;  // nothing left to toss
    }
    // Well inside the toss of a round: batched posting takes all 1,800
    // messages in about 150 ms here.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    inst.KillServer();
    RunResult r = c.Finish(60000);
    ++killed;
    // A tosser that lost its host stops the packet; none of it is bad mail.
    if (r.output.find("! QOServer unreachable (") != std::string::npos) ++stopped;
    EXPECT_EQ(r.output.find("AddMessage Error"), std::string::npos) << r.output;
    ASSERT_TRUE(inst.RestartServer()) << inst.Why();
  }
  RunResult last = inst.Mail({"TOSS", "/ND"}, 120000);
  ASSERT_EQ(last.exitCode, 0) << last.output;
  EXPECT_GT(killed, 0);
  EXPECT_GT(stopped, 0);
  EXPECT_TRUE(FilesWith(inst.Path("BAD/MAIL"), {}).empty());

  std::map<std::string, int> counts = SubjectCounts(inst, {1, 2, 3, 4});
  for (const std::string& subject : expected) EXPECT_EQ(counts[subject], 1) << subject;
  for (const auto& [subject, n] : counts) EXPECT_TRUE(expected.count(subject)) << "unexpected " << subject;
  EXPECT_TRUE(FilesWith(echoIn, {".PKT", ".PKS"}).empty());
}

}  // namespace

// Without a netmail conference a netmail cannot reach the host: it is kept as
// a stored message where the log says, until the operator posts it, and the
// run says by its exit code that mail was set aside. A netmail scan of the same
// directory leaves it, also one for another node that came with the sender's
// Local and Kill/Sent bits (forwarding on: the scan would send it on and kill
// it, though it never went to the host), and so does a later toss once a
// conference is set.
TEST_F(KzMailToss, NetmailWithoutAConferenceIsKeptWhereTheLogSays) {
  const std::string cfgFile = inst.Sys() + "/KZCFG.STD";
  TKZConfig cfg{};
  ASSERT_TRUE(ReadConfigRec(cfgFile, cfg));
  ASSERT_EQ(cfg.NetmailConference, -1);
  cfg.ForwardNetmail = 1;
  ASSERT_TRUE(WriteConfigFile(cfgFile, cfg));
  // Two for us, one for a node of our net.
  for (const auto& [pkt, dest, first, count] : std::vector<std::tuple<std::string, std::string, int, int>>{
           {"00000001.PKT", kOurs, 1, 2}, {"00000002.PKT", "99:1/77", 3, 1}}) {
    std::vector<std::string> argv{std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt",
                                  echoIn + "/" + pkt,
                                  kUplink,
                                  dest,
                                  "--password",
                                  "PKTPW",
                                  "--first",
                                  std::to_string(first),
                                  "--attr",
                                  "0x181",
                                  "net:Sys Op:" + std::to_string(count)};
    ASSERT_EQ(hosttest::RunProgram(argv, {}, 30000).exitCode, 0);
  }
  RunResult r = inst.Mail({"TOSS"});
  EXPECT_EQ(r.exitCode, 5) << r.output;
  EXPECT_TRUE(FilesWith(echoIn, {".PKT"}).empty()) << r.output;
  EXPECT_NE(r.output.find("! 3 netmail message(s) kept for the operator"), std::string::npos) << r.output;
  std::map<std::string, std::string> kept;  // path -> contents
  std::set<std::string> subjects;
  for (size_t at = r.output.find("! Netmail kept in "); at != std::string::npos;
       at = r.output.find("! Netmail kept in ", at + 1)) {
    const size_t from = at + std::strlen("! Netmail kept in "), end = r.output.find(" until it is posted", from);
    ASSERT_NE(end, std::string::npos) << r.output;
    const std::string path = r.output.substr(from, end - from);
    kept[path] = kztest::ReadFile(path);
    for (int n = 1; n <= 3; ++n)
      if (kept[path].find("Netmail " + std::to_string(n)) != std::string::npos) subjects.insert(std::to_string(n));
  }
  ASSERT_EQ(kept.size(), 3u) << r.output;
  EXPECT_EQ(subjects, (std::set<std::string>{"1", "2", "3"}));
  for (const auto& [path, text] : kept) EXPECT_EQ(AddBackSlash(FilePathOf(path)), AddBackSlash(inst.Path("NETSDM"))) << path;

  RunResult scan = hosttest::RunProgram({"/usr/bin/env", "-C", inst.Root(), std::string(KZ_BIN_DIR) + "/kznet", "/SCAN"},
                                        inst.Env(), 60000);
  EXPECT_EQ(scan.exitCode, 0) << scan.output;
  EXPECT_NE(scan.output.find("# Total: 0 "), std::string::npos) << scan.output;

  cfg.NetmailConference = 1;
  ASSERT_TRUE(WriteConfigFile(cfgFile, cfg));
  MakePkt(echoIn + "/00000003.PKT", 10, {"net:Sys Op:1"});
  r = inst.Mail({"TOSS"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(inst.Messages(1).size(), 1u) << r.output;
  for (const auto& [path, text] : kept) EXPECT_EQ(kztest::ReadFile(path), text) << path;
}

// The session packet and the after-send pass over host netmail, against a host
// server in this process.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/attrlib.h"
#include "common/qoapi.h"
#include "common/qofileio.h"
#include "engine/tests/netscan_support.h"
#include "ftn/tests/crashmail_util.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/sessout.h"
#include "mailer/transfer.h"
#include "platform/lasterror.h"

using namespace hosttest;
using namespace netscantest;
namespace fs = std::filesystem;

namespace {

// Runs a host server inside the test process, posts netmail to it, and follows that mail through
// one mailer session. The tests share a path: a scan of the conference fills the netmail queue,
// PackSessionNetmail turns the queue into a send list, the test writes outcomes into the list
// nodes as a transfer would, and FinishSessionOutbound settles host messages, queue entries and
// files from them. The fixture's server, queue directory, line record and recording sink are the
// state they share. The order matters: nothing can be packed before a scan, and the list must live
// until the after-send pass has read it.
constexpr int32_t kNetConf = 5;

// Each part is cast to int16_t, so a zone, net, node or point above 32767 would not keep its
// value. "99:1/1.5" becomes {99, 1, 1, 5}.
THostFtnAddr HostAddr(const std::string& text) {
  TFtnAddr a = StrToAddr(text);
  return THostFtnAddr{int16_t(a.zone), int16_t(a.net), int16_t(a.node), int16_t(a.point)};
}

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa". An empty needle gives the length of hay plus one.
size_t CountOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class SessOutHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLineArray();
    SetRegistryText("UpdWaitSecs", "1");
    SetRegistryText("SystemPassword", "tarn-secret");
    std::string seed = StandardSeed(srv.dir, qopw::HashPassword14(std::string("oldpass")));
    // The text goes in just before the last closing brace of the seed, so it must begin with a
    // comma to continue the members of the outer object.
    seed.insert(seed.rfind('}'), R"(,
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 0, "name": "Main Board", "mail_type": 1, "group": 0},
                  {"number": 5, "name": "Netmail", "mail_type": 3, "group": 0, "attachments": true}]
)");
    WriteFile(srv.dir + "/seed.json", seed);
    ASSERT_EQ(srv.Start(), "");
    // These variables describe the server just started, including the discovery port it reports,
    // so they are set after Start and before HostLogin.
    setenv("BrakkenServer", srv.opt.name.c_str(), 1);
    setenv("BrakkenServerIP", "127.0.0.1", 1);
    setenv("KZ_DISCOVERY_PORT", std::to_string(srv.server->DiscoveryPort()).c_str(), 1);
    ASSERT_TRUE(HostLogin("")) << std::hex << plat::GetLastError();
    // The address and conference are set in sys.cfg before line.Cfg is assigned from it below. The
    // scanner is given sys.cfg while the packer uses line.Cfg, so both have to agree on them; the
    // paths set afterwards belong to the line alone.
    sys.cfg.MainAddr = StrToFullAddr("99:9/9@testnet");
    sys.cfg.NetmailConference = kNetConf;
    for (const char* d : {"OUT", "FILES", "IN", "WORK", "SEMA"}) fs::create_directories(sys.root / d);
    line.LineNo = 1;
    line.HostNode = 5;
    line.Cfg = sys.cfg;
    line.Cfg.EchoOutPath.assign(sys.root / "OUT/");
    line.Cfg.FilesPath.assign(sys.root / "FILES/");
    line.Cfg.InboundPath.assign(sys.root / "IN/");
    line.Cfg.WorkPath.assign(sys.root / "WORK/");
    line.Cfg.SemaphorePath.assign(sys.root / "SEMA/");
    line.Cfg.ForceIntl = 1;
    line.RemoteAddrList = "99:1/1";
    line.OwnAkaList = "99:9/9";
    line.OwnAddress = StrToFullAddr("99:9/9@testnet");
    line.RemoteHexName = "00010001";
    line.SessionPassword = "pw";
    line.AttachSink(&sink);
  }
  // GoogleTest runs this even when an assertion in SetUp failed, so there may be no login yet;
  // hence the check for a thread context. The context is deleted while the connection still
  // stands, and the line array is cleared while the sink the line was given still exists.
  void TearDown() override {
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
    ClearLineArray();
  }

  // Posts one crash netmail and returns its message number. The message id, which attachment paths
  // need, is a different value and comes back through id. Both are read from the header after
  // AddMessage. The failure check is an EXPECT because GoogleTest's ASSERT macros cannot be used
  // in a function that returns a value.
  int32_t Post(const std::string& dest, const std::string& orig, const std::string& subject, const std::string& text,
               const std::string& attachment = "", int32_t* id = nullptr) {
    TMsgHeader h{};
    // The header starts zeroed and strncpy copies at most one byte less than the field, so a long
    // value is cut but stays terminated. The other text fields follow the same rule.
    std::strncpy(h.Attachment, attachment.c_str(), sizeof h.Attachment - 1);
    h.Conference = kNetConf;
    std::strncpy(h.From.Name, "Sys Op", sizeof h.From.Name - 1);
    std::strncpy(h.To.Name, "Far Away", sizeof h.To.Name - 1);
    std::strncpy(h.Subject, subject.c_str(), sizeof h.Subject - 1);
    h.FtnDest = HostAddr(dest);
    h.FtnOrig = HostAddr(orig);
    h.FidoFlags = int32_t(kMailCrash);
    // The time counts 100-nanosecond units from 1601, so 10000000 is one second. The counter is
    // raised first: the first message of a test gets base plus one second, the second base plus
    // two, and no two share a time.
    h.MessageTime = 134000000000000000ULL + uint64_t(++posted_) * 10000000ULL;
    EXPECT_TRUE(AddMessage(&h, text.c_str())) << std::hex << plat::GetLastError();
    if (id != nullptr) *id = h.MessageId;
    return h.MessageNumber;
  }

  // Gives host message Id the attachment Data (the host keeps it beside the message).
  void Attach(int32_t id, const std::string& data) {
    // The same local file is overwritten for every attachment. A failed assertion here leaves only
    // this helper, and the calling test goes on.
    const std::string local = sys.root / "attach.src";
    kztest::WriteFile(local, data);
    ASSERT_TRUE(HostFileCopy(local, HostAttachPath(kNetConf, static_cast<uint32_t>(id)))) << plat::GetLastError();
  }
  // Searches everything the sink has recorded since the test began, so a match does not tell which
  // step logged it.
  bool Logged(const std::string& text) {
    for (const auto& t : sink.LogTexts())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }

  LocalServer srv;
  NetSystem sys;
  // This is a reference to a record that outlives the fixture, so what one test leaves in it would
  // reach the next without the clearing in SetUp and TearDown.
  TNodeRec& line = LineRec(1);
  TRecordingLineSink sink{1, ""};
  int posted_ = 0;
};

// Restores the time zone of the process when the test leaves.
struct ZoneForTest {
  explicit ZoneForTest(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
    // had flag keeps a variable that was unset apart from one that was set but empty.
    if (const char* old = getenv("TZ")) saved = old, had = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneForTest() {
    if (had)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved;
  bool had = false;
};

TEST_F(SessOutHost, HostNetmailIsPackedAndMarkedSentOnce) {
  // The message date is the host's creation time in local time, with the
  // TZUTC of that zone.
  ZoneForTest zone("XYZ-5:30");
  // In a POSIX zone string a minus sign means east of Greenwich, so XYZ-5:30 is five and a half
  // hours ahead of UTC. The three messages differ in one respect each: one goes to a point, one
  // brings its own tear line, and one comes from a foreign address and is merely passing through.
  const int32_t own = Post("99:1/1.5", "99:9/9", "To a point", "No tear here\r");
  const int32_t torn = Post("99:1/1", "99:9/9", "Torn", "Has its own\r--- Other tosser\r");
  const int32_t transit = Post("99:1/1", "99:4/4", "Passing", "From afar\r");
  LoggedScanner scanner(1, sys.cfg);
  TNetScanStats stats;
  ASSERT_TRUE(scanner.ScanNetmailConf(kNetConf, stats)) << scanner.All();
  ASSERT_EQ(sys.Queue().size(), 3u) << scanner.All();

  TStrList* list = nullptr;
  int32_t attaches = 0;
  ASSERT_EQ(PackSessionNetmail(list, line, attaches), 3);
  ASSERT_NE(list, nullptr);
  // The head of the list is the packet. Its key carries a leading "#" that is not part of the
  // path, so it is cut off before the file is read.
  const std::string pkt = list->Head->KeyStr().substr(1);
  const std::string bytes = kztest::ReadFile(pkt);
  EXPECT_EQ(CountOf(bytes, "\x01MSGID: "), 3u);
  EXPECT_EQ(CountOf(bytes, "\x01INTL "), 3u);
  EXPECT_EQ(CountOf(bytes, "\x01TOPT 5"), 1u);
  EXPECT_EQ(CountOf(bytes, "\x01" "FMPT"), 0u);
  // Two of the three get our tear line, since the message "Torn" already had one. The Via line
  // counted below appears once, for the message in transit.
  EXPECT_EQ(CountOf(bytes, "--- Vantorim Ravelo/Win/Brakken5! v3.0pr"), 2u);
  EXPECT_EQ(CountOf(bytes, "--- Other tosser"), 1u);
  EXPECT_EQ(CountOf(bytes, "\x01Via Vantorim Ravelo/Win/Brakken5! v3.0pr (99:9/9@testnet) "), 1u);
  EXPECT_GT(bytes.find("\x01Via"), bytes.find("From afar"));
  // The password field is eight bytes at offset 26 of the packet header, padded with NULs. The
  // explicit length keeps those NULs in the expected string.
  EXPECT_EQ(bytes.substr(26, 8), std::string("pw\0\0\0\0\0\0", 8));
  // The first message was made at 14:13:21 UTC on 18 Aug 2025 (its date text
  // goes in the two-second steps of a DOS date).
  EXPECT_EQ(bytes.substr(58 + 14, 20), std::string("18 Aug 25  19:43:20\0", 20));
  EXPECT_EQ(CountOf(bytes, "\x01TZUTC: 0530\r"), 3u);

  for (TStrNode* n = list->Head; n != nullptr; n = n->Next) {
    // Plays the transfer driver: the packet went, at 900 cps. The speed must not be zero, because
    // an item marked fsSent with Tag 0 does not count as sent.
    n->Word2 = fsSent;
    n->Tag = 900;
  }
  FinishSessionOutbound(line, list);
  DisposeStrList(list);
  for (int32_t number : {own, torn, transit}) {
    TMsgHeader h{};
    ASSERT_TRUE(GetMessageById(kNetConf, GetMsgIdFromNumber(kNetConf, number), &h));
    EXPECT_NE(h.Received, 0) << number;
    EXPECT_NE(h.FidoFlags & int32_t(kMailSent), 0) << number;
  }
  for (const auto& r : sys.Queue()) EXPECT_EQ(r.Status, kQueDeleted);
  EXPECT_FALSE(fs::exists(pkt));
  EXPECT_EQ(PackSessionNetmail(list, line, attaches), 0);
}


// Three attachment names, two of which reduce to the same bare name: "../../x" and "..\x" both
// become "x", as slash and backslash both separate. ".." leaves no name at all and is refused.
TEST_F(SessOutHost, HostAttachmentsAreCopiedIntoTheLinesOutDirectoryUnderBareNames) {
  int32_t idX = 0, idTaken = 0, idUnsafe = 0;
  Post("99:1/1", "99:9/9", "First", "one\r", "../../x", &idX);
  Post("99:1/1", "99:9/9", "Second", "two\r", "..\\x", &idTaken);
  Post("99:1/1", "99:9/9", "Third", "three\r", "..", &idUnsafe);
  Attach(idX, "first attachment");
  Attach(idTaken, "second attachment");
  LoggedScanner scanner(1, sys.cfg);
  TNetScanStats stats;
  ASSERT_TRUE(scanner.ScanNetmailConf(kNetConf, stats)) << scanner.All();
  ASSERT_EQ(sys.Queue().size(), 3u) << scanner.All();

  TStrList* list = nullptr;
  int32_t attaches = 0;
  // All three messages are packed although only two files go: a refused host attachment name does
  // not hold its message back, unlike a refused file named in a FileAttach subject. The list then
  // holds the packet and two copies.
  ASSERT_EQ(PackSessionNetmail(list, line, attaches), 3);
  EXPECT_EQ(attaches, 2);
  std::vector<std::string> keys;
  for (const TStrNode* n = list->Head; n != nullptr; n = n->Next) keys.push_back(n->KeyStr());
  ASSERT_EQ(keys.size(), 3u);
  const std::string out = sys.root / "OUT5/";
  EXPECT_EQ(keys[1], "#" + out + "x");
  EXPECT_EQ(kztest::ReadFile(out + "x"), "first attachment");
  // The second "x" may not replace the first: it gets a directory of its own.
  ASSERT_EQ(keys[2].substr(0, 1 + out.size()), "#" + out);
  EXPECT_EQ(fs::path(keys[2]).filename(), "x");
  EXPECT_EQ(kztest::ReadFile(keys[2].substr(1)), "second attachment");
  EXPECT_TRUE(Logged("Host attachment name refused: .."));
  EXPECT_TRUE(fs::is_empty(sys.root / "WORK")) << "a copy lies among the received files";

  for (TStrNode* n = list->Head; n != nullptr; n = n->Next) {
    n->Word2 = fsSent;
    n->Tag = 900;
  }
  FinishSessionOutbound(line, list);
  DisposeStrList(list);
  // Packet, both copies and the extra directory made for the second "x" must all be gone, as
  // is_empty would also notice a leftover empty directory.
  EXPECT_TRUE(fs::is_empty(out)) << "a session copy outlived the session";
  // The host keeps its attachment.
  char buf[64];
  uint32_t len = 0;
  // The text is taken by the returned length, so the check does not depend on a terminator in buf.
  ASSERT_EQ(GetText(HostAttachPath(kNetConf, static_cast<uint32_t>(idX)).c_str(), buf, sizeof buf, &len), 1);
  EXPECT_EQ(std::string(buf, len), "first attachment");
}

// One session packet holding host netmail queued by the netmail scanner and a
// long stored message, tossed by Debian's crashmail as the remote 99:1/1.
TEST_F(SessOutHost, OnePacketOfHostAndStoredNetmailTossedByCrashmail) {
  const std::string root = sys.root.path();
  // Only shows that the program can be started: a negative result means it could not be run, while
  // its exit code for this call does not matter.
  ASSERT_TRUE(crashtest::RunPeer({"crashmail", "VERSION"}, root, root + "/v.log") >= 0)
      << "crashmail is missing: run scripts/deps.sh";
  // With this set, the attachment's name takes the place of the subject and the old subject moves
  // into a SUBJ kludge; both are checked after the toss.
  line.Cfg.SubjectAttach = 1;
  line.VerboseLog = true;
  int32_t pointId = 0;
  const int32_t toPoint = Post("99:1/1.5", "99:9/9", "To the point", "No tear here\r", "report.txt", &pointId);
  Attach(pointId, "the report");
  const int32_t transit = Post("99:1/1", "99:4/4", "Passing", "From afar\r--- Other tosser\r");

  std::string longText;
  // Whole numbered lines are added until the text reaches 40000 bytes. Since the lines differ, a
  // lost or repeated stretch would break the later search for the complete text.
  for (int i = 0; longText.size() < 40000; ++i) longText += "Line " + std::to_string(i) + " of a long stored message.\r";
  {
    // Only nets and nodes are set, and the text has no INTL line. The log line expected below
    // still shows both addresses in zone 99, the zone of the main address.
    TFidoMsgHeader h{};
    SetFidoMsgField(h.FromName, sizeof h.FromName, "Stored Writer");
    SetFidoMsgField(h.ToName, sizeof h.ToName, "Far Reader");
    SetFidoMsgField(h.Subject, sizeof h.Subject, "Long stored");
    SetFidoMsgField(h.DateTime, sizeof h.DateTime, "02 Mar 26  10:00:00");
    h.DestNet = 1;
    h.DestNode = 1;
    h.OrigNet = 9;
    h.OrigNode = 9;
    h.Attribute = kAttrLocal | kAttrPrivate;
    const std::string text = "\x01MSGID: 99:9/9 0badcafe\r\x01PID: Writer 1\r" + longText;
    kztest::WriteFile(sys.netmail + "/8.MSG",
                      std::string(reinterpret_cast<const char*>(&h), sizeof h) + text + std::string(1, '\0'));
  }
  LoggedScanner scanner(1, sys.cfg);
  TNetScanStats stats;
  ASSERT_TRUE(scanner.ScanMsgDir(stats)) << scanner.All();
  ASSERT_TRUE(scanner.ScanNetmailConf(kNetConf, stats)) << scanner.All();
  ASSERT_EQ(sys.Queue().size(), 3u) << scanner.All();

  TStrList* list = nullptr;
  int32_t attaches = 0;
  ASSERT_EQ(PackSessionNetmail(list, line, attaches), 3);
  EXPECT_EQ(attaches, 1);
  const std::string pkt = list->Head->KeyStr().substr(1);
  char num[16];
  // The log pads the number to four places and adds W for a host message or F for a stored one, so
  // host message 1 would read "#   1W".
  std::snprintf(num, sizeof num, "%4d", toPoint);
  EXPECT_TRUE(Logged(std::string("Netmail #") + num + "W Flags: "));
  EXPECT_TRUE(Logged("Netmail #   8F Flags: 00000000 OAddr: 99:9/9 DAddr: 99:1/1")) << ::testing::PrintToString(sink.LogTexts());
  EXPECT_TRUE(Logged("Host attachment: report.txt as " + root + "/OUT5/report.txt"));

  const std::string cm = root + "/cm";
  for (const char* sub : {"in", "outbound", "tmp", "msg/netmail", "msg/bad"}) fs::create_directories(cm + "/" + sub);
  std::string prefs = kztest::ReadFile(std::string(KZ_REPO_DIR) + "/testdata/crashmail/crashmail.prefs");
  ASSERT_FALSE(prefs.empty());
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    // The search continues behind the inserted text, so a replacement that contains its own
    // pattern is not replaced again. The pattern must not be empty, or the loop would never end.
    for (size_t at = 0; (at = prefs.find(from, at)) != std::string::npos; at += to.size()) prefs.replace(at, from.size(), to);
  };
  // Crashmail is the remote 99:1/1 (and its point 5); we are 99:9/9 with the
  // session password as the packet password.
  replaceAll("@DIR@", cm);
  replaceAll("DEFAULTZONE 2", "DEFAULTZONE 99");
  replaceAll("AKA 2:5020/1", "AKA 99:1/1\nAKA 99:1/1.5");
  // The replacements of whole settings come before the two bare addresses below. The other way
  // round, the address in this line would already have changed, the pattern would not match, and
  // the node would be left without the packet password.
  replaceAll("NODE 2:5020/9 \"\" \"\"", "NODE 99:9/9 \"\" \"pw\"");
  replaceAll("2:5020/1", "99:1/1");
  replaceAll("2:5020/9", "99:9/9");
  kztest::WriteFile(cm + "/crashmail.prefs", prefs);
  // Crashmail tosses only names of 8 hexadecimal digits + ".pkt".
  fs::copy_file(pkt, cm + "/in/0000beef.pkt");
  ASSERT_EQ(crashtest::RunPeer({"crashmail", "SETTINGS", cm + "/crashmail.prefs", "TOSS"}, cm, cm + "/run.log"), 0)
      << kztest::ReadFile(cm + "/run.log");
  const auto files = crashtest::MsgFiles(cm + "/msg/netmail");
  ASSERT_EQ(files.size(), 3u) << kztest::ReadFile(cm + "/crashmail.log");
  std::vector<crashtest::StoredMsg> msgs;
  for (const auto& f : files) msgs.push_back(crashtest::ParseMsgFile(f));
  // Returns a pointer into msgs, which stays valid because the vector no longer changes. A null
  // result is caught by the assertion below before anything is dereferenced.
  auto find = [&](const std::string& needle) -> const crashtest::StoredMsg* {
    for (const auto& m : msgs)
      if (m.text.find(needle) != std::string::npos) return &m;
    return nullptr;
  };
  const crashtest::StoredMsg* point = find("No tear here");
  const crashtest::StoredMsg* passing = find("From afar");
  const crashtest::StoredMsg* stored = find("Line 0 of a long");
  ASSERT_TRUE(point && passing && stored) << kztest::ReadFile(cm + "/crashmail.log");

  // The host netmails: INTL, MSGID, TOPT only to the point, our tear line only
  // where the text had none, no FMPT; the attachment's name as the subject and
  // the former subject in SUBJ.
  for (const auto* m : {point, passing}) {
    EXPECT_NE(m->text.find("\x01INTL "), std::string::npos) << m->text;
    EXPECT_NE(m->text.find("\x01MSGID: "), std::string::npos) << m->text;
    EXPECT_EQ(m->text.find("\x01" "FMPT"), std::string::npos) << m->text;
    EXPECT_EQ(m->from, "Sys Op");
    EXPECT_EQ(m->to, "Far Away");
  }
  EXPECT_NE(point->text.find("\x01TOPT 5"), std::string::npos) << point->text;
  EXPECT_EQ(passing->text.find("\x01TOPT"), std::string::npos) << passing->text;
  EXPECT_NE(point->text.find("--- Vantorim Ravelo/Win/Brakken5! v3.0pr"), std::string::npos) << point->text;
  EXPECT_EQ(passing->text.find("--- Vantorim"), std::string::npos) << passing->text;
  EXPECT_NE(passing->text.find("--- Other tosser"), std::string::npos);
  EXPECT_EQ(point->subject, "report.txt");
  EXPECT_NE(point->text.find("\x01SUBJ: To the point"), std::string::npos) << point->text;
  EXPECT_EQ(passing->subject, "Passing");
  // Our Via only on the message in transit.
  EXPECT_NE(passing->text.find("\x01Via Vantorim Ravelo/Win/Brakken5! v3.0pr (99:9/9@testnet) "), std::string::npos)
      << passing->text;
  // The program name followed by " (" occurs in the Via line but not in the tear line, so this
  // rules out a Via while the tear line found above may stay.
  EXPECT_EQ(point->text.find("Vantorim Ravelo/Win/Brakken5! v3.0pr ("), std::string::npos);
  EXPECT_EQ(stored->text.find("Vantorim"), std::string::npos) << "our Via or tear line on the stored message";

  // The stored message: its names, subject and own kludges, and its text whole.
  EXPECT_EQ(stored->from, "Stored Writer");
  EXPECT_EQ(stored->to, "Far Reader");
  EXPECT_EQ(stored->subject, "Long stored");
  EXPECT_NE(stored->text.find("\x01MSGID: 99:9/9 0badcafe"), std::string::npos);
  EXPECT_NE(stored->text.find("\x01PID: Writer 1"), std::string::npos);
  EXPECT_NE(stored->text.find(longText), std::string::npos) << "the long text arrived cut";
  EXPECT_EQ(stored->text.find("--- "), std::string::npos);

  // Delivered: everything Sent once, the stored message marked.
  for (TStrNode* n = list->Head; n != nullptr; n = n->Next) {
    n->Word2 = fsSent;
    n->Tag = 900;
  }
  FinishSessionOutbound(line, list);
  DisposeStrList(list);
  // Comparing the two masked bits with kMailSent checks both at once: Sent is set and Locked is
  // cleared.
  for (const auto& r : sys.Queue()) EXPECT_EQ(r.Flags & (kMailSent | kMailLocked), kMailSent) << r.MsgNum;
  TFidoMsgHeader after{};
  const std::string storedBytes = kztest::ReadFile(sys.netmail + "/8.MSG");
  ASSERT_GE(storedBytes.size(), sizeof after);
  std::memcpy(&after, storedBytes.data(), sizeof after);
  EXPECT_NE(after.Attribute & kAttrSent, 0);
  (void)transit;
}


// FileAttach words of host netmail name files chosen by the message's writer:
// only files of the inbound, files and outbound directories go out (and only
// those are killed). A message whose file is refused or missing does not go
// at all (the remote would wait for a file that never comes): it stays queued
// with an error line, every session.
TEST_F(SessOutHost, HostFileAttachWordsOutsideTheSuitesDirectoriesAreRefused) {
  const std::string files = sys.root / "FILES/";
  const std::string elsewhere = sys.root / "ELSE/";
  fs::create_directories(elsewhere);
  kztest::WriteFile(files + "ok.zip", "ok");
  kztest::WriteFile(elsewhere + "secret", "secret");
  // The link's name lies in an allowed directory but its target does not, so a check of the path
  // text alone would let it through.
  fs::create_symlink(elsewhere + "secret", files + "link.zip");
  auto post = [&](const std::string& subject) {
    TMsgHeader h{};
    h.Conference = kNetConf;
    std::strncpy(h.From.Name, "Sys Op", sizeof h.From.Name - 1);
    std::strncpy(h.To.Name, "Far Away", sizeof h.To.Name - 1);
    // The subject is a full path here. A cut one would name another file and spoil the test, so
    // the length is asserted instead of truncating as Post does.
    ASSERT_LT(subject.size(), sizeof h.Subject);
    std::memcpy(h.Subject, subject.c_str(), subject.size());
    h.FtnDest = HostAddr("99:1/1");
    h.FtnOrig = HostAddr("99:9/9");
    h.FidoFlags = int32_t(kMailCrash | kMailFileAttach | kMailKillFile);
    h.MessageTime = 134000000000000000ULL + uint64_t(++posted_) * 10000000ULL;
    ASSERT_TRUE(AddMessage(&h, "See the file\r")) << std::hex << plat::GetLastError();
  };
  post(files + "ok.zip");
  post(elsewhere + "secret");
  post(files + "link.zip");
  post(files + "gone.zip");
  LoggedScanner scanner(1, sys.cfg);
  TNetScanStats stats;
  ASSERT_TRUE(scanner.ScanNetmailConf(kNetConf, stats)) << scanner.All();
  ASSERT_EQ(sys.Queue().size(), 4u) << scanner.All();

  TStrList* list = nullptr;
  int32_t attaches = 0;
  // Of the four, only the message with ok.zip is packed, so the list holds the packet and that one
  // file. The file is listed under its own path without "#", since it is the original and not a
  // session copy.
  ASSERT_EQ(PackSessionNetmail(list, line, attaches), 1);
  EXPECT_EQ(attaches, 1);
  ASSERT_EQ(list->Head->Next != nullptr ? list->Head->Next->KeyStr() : "", files + "ok.zip");
  EXPECT_EQ(list->Head->Next->Next, nullptr);
  EXPECT_TRUE(Logged("Attach refused (not a file of the inbound, files or outbound directory): " + elsewhere + "secret"));
  EXPECT_TRUE(Logged("Attach refused (not a file of the inbound, files or outbound directory): " + files + "link.zip"));
  EXPECT_TRUE(Logged("Attach missing: " + files + "gone.zip"));
  for (TStrNode* n = list->Head; n != nullptr; n = n->Next) {
    n->Word2 = fsSent;
    n->Tag = 900;
  }
  FinishSessionOutbound(line, list);
  DisposeStrList(list);
  EXPECT_FALSE(fs::exists(files + "ok.zip")) << "the accepted KillFile attach was kept";
  EXPECT_EQ(kztest::ReadFile(elsewhere + "secret"), "secret");
  // is_symlink looks at the link itself, where exists would follow it to the target and miss the
  // question.
  EXPECT_TRUE(fs::is_symlink(files + "link.zip"));
  const auto queue = sys.Queue();
  ASSERT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue[0].Flags & (kMailSent | kMailLocked), kMailSent);
  // The queue keeps the order of posting, so entry 0 is ok.zip and entries 1 to 3 are the ones
  // held back: live, and neither locked nor sent.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(queue[i].Status, kQueLive) << i;
    EXPECT_EQ(queue[i].Flags & (kMailSent | kMailLocked), 0u) << i;
  }
  EXPECT_EQ(PackSessionNetmail(list, line, attaches), 0) << "a message went out twice, or one with a refused file";
  DisposeStrList(list);
}

}  // namespace
